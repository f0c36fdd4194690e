#pragma once

// One write of a whole buffer to a file descriptor, as every line of the
// program's logs and standard streams needs it.

#include <cstddef>
#include <string_view>

namespace platform {

struct WriteAllResult {
  size_t written = 0;  // bytes that reached the descriptor
  int error = 0;       // errno of the write that failed; 0 when everything was written
};

// Writes all of `bytes`, resuming after partial writes and after interruption
// by a signal (EINTR). Stops at the first other failure.
WriteAllResult WriteAll(int fd, std::string_view bytes);

}  // namespace platform
