#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/core/error.h"

namespace platform {

// The forms an integer may be written in besides a decimal number.
enum class IntegerForms {
  kDecimal,  // the command line: decimal numbers only
  // YAML 1.1 plain scalars as well: 0x hexadecimal, 0o or leading-zero octal,
  // 0b binary, and '_' separators anywhere.
  kYaml11,
};

enum class NumberError { kNotNumber, kOutOfRange };

// Reads an integer: a whole number exactly, or a decimal floating-point number
// ("2.9", "1e3", ".5", "7.") with its fraction dropped, so "2.9" gives 2 and a
// value too small to hold gives 0. Infinities, NaN, surrounding space and
// values outside the int64 range are refused.
[[nodiscard]] std::expected<std::int64_t, NumberError> ReadInteger(
    std::string_view text, IntegerForms forms = IntegerForms::kDecimal);

// ReadInteger with an error that names the text:
// "invalid number \"0x10\": expected a decimal number", "...: out of range".
[[nodiscard]] Result<std::int64_t> ParseInteger(std::string_view text,
                                                IntegerForms forms = IntegerForms::kDecimal);

}  // namespace platform
