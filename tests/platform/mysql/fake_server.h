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
    kStallsTls,              // greets offering TLS, then never answers the handshake
    kClearPasswordGreeting,  // greets asking for mysql_clear_password
    kSwitchToClearPassword,  // greets with mysql_native_password, then switches
    // The rest log in any account and answer the packet-limit query...
    kPingHangs,  // ...but never COM_PING
    // ...and COM_PING; a prepared statement (the table listing) then...
    kListingHangs,  // ...is never answered
    // ...sends "quick", then the connection ends; so does a plain text
    // listing (a COM_QUERY of information_schema.tables)
    kListingBreaksOff,
    kListingFails,   // ...is refused with error 1105
    kNullTableName,  // ...returns one row whose name is NULL
    kOneCountHangs,  // ...returns "quick" and "stuck"; the count of "stuck" is never answered
  };

  explicit FakeServer(Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const;
  int accepted() const;          // connections accepted so far
  int most_at_once() const;      // the most connections open at one time
  std::string received() const;  // every byte clients sent, all connections
  int quits() const;             // connections that ended with COM_QUIT
  int hung_up() const;           // connections that ended without it
  // How many COM_QUERY texts that begin with `prefix` arrived.
  int queries(const std::string& prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::mysql::testing
