/*
 * Checks platform::ReadFile against real files: the exact text on success, and on failure a
 * message that starts with the failed step and the path. The fixture gives each test its own
 * temporary directory for the files it makes, and the outcome is read from the returned Result.
 */
#include "platform/core/input_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

using ::testing::StrEq;

class InputFileTest : public ::testing::Test {
 protected:
  support::TempDir temp_;
  // Refers into temp_, so temp_ must stay declared first: members are initialised in declaration
  // order.
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(InputFileTest, ReadsTheWholeFile) {
  const std::string path = dir_ / "big.yaml";
  const std::string content = std::string(40000, 'x') + "\nend";  // several reads
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadFile opens it.
  std::ofstream(path) << content;
  auto text = platform::ReadFile(path);
  ASSERT_THAT(text, platform::testing::IsOk());
  EXPECT_EQ(*text, content);
}

TEST_F(InputFileTest, ErrorsNameTheStepAndPath) {
  const std::string missing = dir_ / "missing.yaml";
  auto text = platform::ReadFile(missing);
  EXPECT_THAT(
      text, platform::testing::HasError(StrEq("open " + missing + ": No such file or directory")));

  // A directory opens but cannot be read.
  text = platform::ReadFile(dir_.string());
  EXPECT_THAT(text,
              platform::testing::HasError(StrEq("read " + dir_.string() + ": Is a directory")));
}

TEST_F(InputFileTest, OnlySmallRegularFilesAreReadAndNothingBlocks) {
  const std::string fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait forever
  const std::string zero = dir_ / "zero.yaml";
  // The link is judged by its target, a character device, while the message names the link's own
  // path.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string huge = dir_ / "huge.yaml";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, 50'000'000);
  const std::string limit = dir_ / "limit.yaml";
  std::ofstream(limit) << std::string(platform::kMaxFileSize, '#');
  const std::string over = dir_ / "over.yaml";
  std::ofstream(over) << std::string(platform::kMaxFileSize + 1, '#');

  struct Case {
    std::string path;
    std::string error;  // empty: read whole
  };
  // The limit is spelled out in this text, so it must change along with kMaxFileSize. The bound is
  // inclusive: a file of exactly kMaxFileSize bytes is read, and one byte more is refused.
  const std::string too_large =
      ": the file is larger than 1048576 bytes, the most a configuration file may hold";
  const Case cases[] = {
      {fifo, "open " + fifo + ": not a regular file (a named pipe)"},
      {zero, "open " + zero + ": not a regular file (a character device)"},
      {"/dev/null", "open /dev/null: not a regular file (a character device)"},
      {huge, "open " + huge + too_large},
      {over, "open " + over + too_large},
      {limit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = platform::ReadFile(c.path);
    if (c.error.empty()) {
      ASSERT_THAT(text, platform::testing::IsOk());
      EXPECT_EQ(text->size(), platform::kMaxFileSize);
    } else {
      EXPECT_THAT(text, platform::testing::HasError(c.error));
    }
  }
}

}  // namespace
