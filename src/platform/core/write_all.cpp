#include "platform/core/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

WriteAllResult WriteAll(int fd, std::string_view bytes) {
  WriteAllResult result;
  while (result.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0) {  // nothing taken for a non-empty buffer: no progress is possible
      result.error = EIO;
      break;
    }
    result.written += static_cast<size_t>(n);
  }
  return result;
}

}  // namespace platform
