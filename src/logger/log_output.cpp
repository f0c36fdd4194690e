#include <unistd.h>

#include "logger/logger.h"
#include "platform/core/write_all.h"

namespace logger {

void LogOutputText(std::string_view text) {
  // Standard output gets the text exactly; a failed write there is not worth
  // reporting, the log line below still carries it.
  (void)platform::WriteAll(STDOUT_FILENO, text);
  Printf("{}", text);
}

}  // namespace logger
