#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// `s` with &, <, >, " and ' replaced by character references, safe as HTML
// text and as a quoted attribute value.
std::string HtmlEscape(std::string_view s);

}  // namespace platform::http
