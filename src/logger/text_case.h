#pragma once

// Letter case and white space for the texts a person writes in the
// configuration (level names, size units).

#include <string>
#include <string_view>

namespace logger {

// Lower-cases ASCII and the common alphabets (Latin, Greek, Cyrillic, full
// width), including the few non-ASCII letters whose lower case is an ASCII
// letter (U+0130 to "i", the Kelvin sign to "k"). Bytes that are not valid
// UTF-8 become U+FFFD.
std::string ToLower(std::string_view text);

// Strips Unicode white space from both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace logger
