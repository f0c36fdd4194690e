/*
 * Reads real files from a temporary folder made for each test and removed after it, checking both
 * the full content and the exact error text, which names the failed step, the path and the
 * system's reason.
 */
#include "platform/yaml/input_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ::testing::StrEq;

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir_ =
        std::filesystem::temp_directory_path() / ("input_file_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(InputFileTest, ReadsTheWholeFile) {
  const std::string path = dir_ / "big.yaml";
  const std::string content = std::string(40000, 'x') + "\nend";  // several reads
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path) << content;
  auto text = platform::yaml::ReadFile(path);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, content);
}

TEST_F(InputFileTest, ErrorsNameTheStepAndPath) {
  const std::string missing = dir_ / "missing.yaml";
  auto text = platform::yaml::ReadFile(missing);
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StrEq("open " + missing + ": No such file or directory"));

  // A directory opens but cannot be read.
  text = platform::yaml::ReadFile(dir_.string());
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StrEq("read " + dir_.string() + ": Is a directory"));
}

}  // namespace
