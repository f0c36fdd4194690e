#pragma once

// The shared descriptor capture, under the name these tests use.

#include "support/capture_fd.h"

namespace metrics_test {
using support::CaptureFd;
}  // namespace metrics_test
