#pragma once

// The private MariaDB server that scripts/mariadb.sh starts, and helpers to
// run coroutines against it. A test that finds no server configured fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/mysql/settings.h"

namespace platform::mysql::testing {

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TABLEROW_TEST_MYSQL_HOST").empty() || Env("TABLEROW_TEST_MYSQL_ADMIN").empty()) {
      GTEST_FAIL() << "TABLEROW_TEST_MYSQL_* is not set: start the test server with "
                      "`source scripts/mariadb.sh; mariadb_start` (scripts/test.sh does)";
    }
  }

  // The mysql_native_password account, with `database` as default database.
  static Settings NativeAccount(std::string database = "") {
    Settings s;
    s.host = Env("TABLEROW_TEST_MYSQL_HOST");
    s.port = std::stoll(Env("TABLEROW_TEST_MYSQL_PORT"));
    s.user = Env("TABLEROW_TEST_MYSQL_USER");
    s.password = Env("TABLEROW_TEST_MYSQL_PASSWORD");
    s.database = std::move(database);
    return s;
  }

  // Runs SQL as the server's administrator; returns the output (tab-separated
  // rows, no headers). A failure fails the test.
  static std::string Admin(const std::string& sql) {
    std::string path = (std::filesystem::temp_directory_path() / "tablerow-admin-XXXXXX").string();
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << sql;
    const std::string command =
        Env("TABLEROW_TEST_MYSQL_ADMIN") + " --batch --skip-column-names < " + path + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    unlink(path.c_str());
    EXPECT_EQ(status, 0) << "admin SQL failed: " << sql << "\n" << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  // A schema name of this test process, so tests running at once on one
  // server keep apart.
  static std::string UniqueName(const std::string& stem) {
    return stem + "_" + std::to_string(getpid());
  }
};

// Runs the coroutine that `make(executor)` returns on an io_context served
// by two threads, as in the program, and returns its result.
template <class F>
auto RunCoroutine(F make) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(io.get_executor()), boost::asio::use_future);
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

}  // namespace platform::mysql::testing
