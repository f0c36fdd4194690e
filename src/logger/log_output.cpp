#include <unistd.h>

#include <cerrno>

#include "logger/logger.h"

namespace logger {

void LogOutputText(std::string_view text) {
  // Standard output gets the text exactly; a failed write there is not worth
  // reporting, the log line below still carries it.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  Printf("{}", text);
}

}  // namespace logger
