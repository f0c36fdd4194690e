#pragma once

#include <span>
#include <string>

#include "platform/exposition/metric.h"

namespace platform::exposition {

// Appends one family in the text exposition format 0.0.4: HELP and TYPE lines,
// then one line per sample (summaries and histograms spread over their
// derived series, with a +Inf bucket added when missing).
void WriteText(const MetricFamily& family, std::string& out);

std::string WriteText(std::span<const MetricFamily> families);

}  // namespace platform::exposition
