#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::mysql::testing {

// A scripted stand-in for a MySQL server on 127.0.0.1, for what a real one
// cannot be made to do on demand. It plays one script on every connection
// and records what clients send.
class FakeServer {
 public:
  enum class Script {
    kSilent,                 // accepts and never greets
    kClearPasswordGreeting,  // greets asking for mysql_clear_password
    kSwitchToClearPassword,  // greets with mysql_native_password, then switches
  };

  explicit FakeServer(Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const;
  int accepted() const;          // connections accepted so far
  int most_at_once() const;      // the most connections open at one time
  std::string received() const;  // every byte clients sent, all connections

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::mysql::testing
