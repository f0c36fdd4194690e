#pragma once

// Text forms of a wall-clock time in the process's local time zone.

#include <string>

#include "logger/logger.h"

namespace logger {

// 2024-05-01T10:20:30.5+08:00: the fraction trimmed of trailing zeros (and
// left out when zero), "Z" for a zero offset.
void AppendTimestamp(std::string& out, Time t);

// 2024-05-01 10:20:30.5 +0800 CST: the form a date-time field value takes.
void AppendTimeValue(std::string& out, Time t);

}  // namespace logger
