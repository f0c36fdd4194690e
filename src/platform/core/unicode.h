#pragma once

// Character classes and case mapping from the Unicode character database (as
// utf8proc ships it), so that nothing here keeps tables of its own.

#include <string>
#include <string_view>

namespace platform {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space:
// characters that print as themselves. Controls, format characters, other
// separators (U+00A0, U+2028, U+3000), surrogates, private use and unassigned
// code points are not.
bool IsPrintable(char32_t c);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, U+0085 and the space, line and paragraph separators.
bool IsSpace(char32_t c);

// A decimal digit of any script (general category Nd).
bool IsDecimalDigit(char32_t c);

// Lower-cases each character by its simple case mapping ("ԱԲ DEBUĞ Ǆ" becomes
// "աբ debuğ ǆ"). Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view text);

// Strips white space (as IsSpace) from both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace platform
