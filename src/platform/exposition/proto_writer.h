#pragma once

#include <string>

#include "platform/exposition/metric.h"

namespace platform::exposition {

// Appends the family's binary encoding preceded by its length as a varint, so
// that a stream of families can be split again.
void WriteDelimited(const MetricFamily& family, std::string& out);

// Appends the family in protobuf text format, one field per line.
void WriteProtoText(const MetricFamily& family, std::string& out);

// Appends the family in protobuf text format on one line, ended by a newline.
void WriteCompactText(const MetricFamily& family, std::string& out);

}  // namespace platform::exposition
