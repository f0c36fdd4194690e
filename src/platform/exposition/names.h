#pragma once

#include <string>
#include <string_view>

namespace platform::exposition {

// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*. Only these names are accepted, so
// every name reads the same under each name-escaping scheme a scraper asks for.
bool IsValidMetricName(std::string_view name);

// Label names: [a-zA-Z_][a-zA-Z0-9_]*.
bool IsValidLabelName(std::string_view name);

// Joins the non-empty parts with "_": ("tablerow", "", "mysql_up") gives
// "tablerow_mysql_up".
std::string BuildFQName(std::string_view namespace_, std::string_view subsystem,
                        std::string_view name);

}  // namespace platform::exposition
