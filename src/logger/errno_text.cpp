#include "logger/errno_text.h"

#include <fmt/format.h>
#include <string.h>

namespace logger {

std::string ErrnoText(int err) {
  // strerrordesc_np is thread-safe and ignores the locale, unlike strerror.
  if (const char* text = strerrordesc_np(err)) return text;
  return fmt::format("errno {}", err);
}

}  // namespace logger
