/*
 * Expands "@file" arguments into the lines of the named files, keeping the order of the command
 * line. Each file is read whole and then split, and the first one that cannot be read fails the
 * entire expansion.
 */
#include "platform/cli/args_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/quote.h"

namespace platform::cli {
namespace {

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  // Takes ownership of fd; copying is deleted because two owners would close it twice. A negative
  // fd is left alone.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> ReadWhole(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail("failed to open arguments file {}: {}", Quote(path), std::strerror(errno));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return Fail("failed to read arguments from {}: {}", Quote(path), std::strerror(errno));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// Every line is one argument, the empty ones included; a final line feed does
// not start another line.
void AppendLines(std::string_view content, std::vector<std::string>& out) {
  // "a\n\n#b\nc\n" yields "a", "" and "c": after the last line feed is removed the content is
  // empty and the loop stops.
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    if (!line.starts_with('#')) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

}  // namespace

Result<std::vector<std::string>> ExpandArgsFiles(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool options_ended = false;
  for (const std::string& arg : args) {
    if (options_ended || !arg.starts_with('@')) {
      // The "--" itself is passed on, so the parser sees it too; later "@" arguments are then kept
      // literally.
      options_ended = options_ended || arg == "--";
      out.push_back(arg);
      continue;
    }
    if (arg.size() == 1) return Fail("expected @ file to expand arguments from");
    auto content = ReadWhole(arg.substr(1));
    if (!content) return std::unexpected(std::move(content.error()));
    // Marks where this file's lines begin, so that the search below covers only them.
    const size_t first = out.size();
    AppendLines(*content, out);
    // A "--" among the file's lines ends the options for what follows too.
    options_ended = std::find(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                              std::string("--")) != out.end();
  }
  return out;
}

}  // namespace platform::cli
