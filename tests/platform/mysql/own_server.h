#pragma once

// A MariaDB server of one test, started by scripts/mariadb.sh with options of
// its own (TLS, a socket path, a connection limit), stopped when it goes.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TABLEROW_SOURCE_DIR
#error "TABLEROW_SOURCE_DIR must name the source tree"
#endif

namespace platform::mysql::testing {

class OwnServer {
 public:
  // `options` go to mariadbd, e.g. "--require-secure-transport=ON".
  explicit OwnServer(const std::vector<std::string>& options) {
    std::string command = fmt::format("bash '{}/scripts/mariadb.sh' start", TABLEROW_SOURCE_DIR);
    for (const auto& option : options) command += " '" + option + "'";
    // The export lines, evaluated by bash, give the values one a line.
    command +=
        " | bash -c 'eval \"$(cat)\"; printf \"%s\\n\" \"$TABLEROW_TEST_MYSQL_DIR\" "
        "\"$TABLEROW_TEST_MYSQL_PORT\" \"$TABLEROW_TEST_MYSQL_SOCKET\" "
        "\"$TABLEROW_TEST_MYSQL_USER\" \"$TABLEROW_TEST_MYSQL_PASSWORD\"'";
    std::istringstream lines(Output(command));
    std::string port;
    std::getline(lines, dir_);
    std::getline(lines, port);
    std::getline(lines, socket_);
    std::getline(lines, user_);
    std::getline(lines, password_);
    if (dir_.empty() || port.empty()) throw std::runtime_error("the server did not start");
    port_ = std::stoll(port);
  }
  ~OwnServer() {
    const std::string command = fmt::format(
        "bash '{}/scripts/mariadb.sh' stop '{}' >/dev/null 2>&1", TABLEROW_SOURCE_DIR, dir_);
    std::ignore = std::system(command.c_str());
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  int64_t port() const { return port_; }
  const std::string& socket() const { return socket_; }
  // The mysql_native_password account with every right.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Runs SQL as the server's administrator (over its socket); returns the
  // output, tab-separated rows without headers. Throws on failure.
  std::string Admin(const std::string& sql) const {
    const std::string file = dir_ + "/admin.sql";
    std::ofstream(file) << sql;
    return Output(
        fmt::format("mariadb --no-defaults --protocol=socket -S '{}' -u \"$(id -un)\" --batch "
                    "--skip-column-names < '{}'",
                    socket_, file));
  }

 private:
  static std::string Output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  std::string dir_;
  int64_t port_ = 0;
  std::string socket_;
  std::string user_;
  std::string password_;
};

}  // namespace platform::mysql::testing
