/*
 * Lifts the process's soft RLIMIT_NOFILE to its hard limit, which takes no privilege; equal limits
 * return early without a setrlimit, and a failing call yields an error with the errno text.
 */
#include "platform/mysql/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform::mysql {

Result<void> RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail("read the open file limit: {}", std::strerror(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail("raise the open file limit: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace platform::mysql
