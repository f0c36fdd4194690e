#pragma once

#include <mysql.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/mysql/tls.h"

namespace platform::mysql {

// The size of the connector's coroutine stack, on which every non-blocking
// call runs (logins of every allowed method, the RSA key exchange,
// statements, close). A quarter of the connector's default: a
// scrape holds one such stack per open connection, and the deepest call
// measured stays far below it (bench/RESULTS.md).
inline constexpr size_t kConnectorStackSize = 64 * 1024;

// The authentication methods a login may use. mysql_clear_password and
// mysql_old_password are refused before any password is sent.
inline constexpr const char* kAllowedAuthMethods =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

// Whether an error number is the client library's own (a lost connection, a
// timeout) rather than the server's answer.
bool IsClientError(unsigned int number);

// "Error <number>: <message>"; of kind kBusy for the refusals of a login at
// the server's or the account's connection limit (1040, 1203, 1226).
Error FormatError(unsigned int number, const char* message);

// Frees a handle without a goodbye: the socket is shut down first, so the
// COM_QUIT that mysql_close tries fails at once instead of blocking.
void Abandon(MYSQL* mysql);

using Handle = std::unique_ptr<MYSQL, decltype(&Abandon)>;

// A handle with every option a login needs: non-blocking, TCP (or the Unix
// socket with `unix_socket`), utf8mb4, no local files, no reconnect, only the
// allowed authentication methods, and the TLS that `tls` asks for (TLS 1.2 at
// the least). No traffic yet.
[[nodiscard]] Result<Handle> NewHandle(const TlsSettings& tls, bool unix_socket = false);

// The name a verify_identity login checks the server's certificate against.
// The connector checks the host it was handed, which is the address we
// resolved and chose; the name is handed over in its place between the
// server's greeting and the TLS handshake, so the connector's own check
// (before any password is sent) sees it, and so does its error on a
// mismatch. Each step of the login must run inside a Scope of it, on the
// thread that runs the step.
class ServerName {
 public:
  ServerName(MYSQL* mysql, std::string name) : mysql_(mysql), name_(std::move(name)) {}
  ServerName(const ServerName&) = delete;
  ServerName& operator=(const ServerName&) = delete;

  const std::string& name() const { return name_; }
  // Whether the connector took the name before its handshake.
  bool taken() const { return taken_; }

  // The name in force for the connector's calls made on this thread while
  // the scope lasts. A null `name` puts none in force.
  class Scope {
   public:
    explicit Scope(ServerName* name);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ServerName* previous_;
  };

 private:
  friend void TakeServerName(int mode, MYSQL* mysql, const unsigned char*, size_t);

  MYSQL* mysql_;
  std::string name_;
  bool taken_ = false;
};

}  // namespace platform::mysql
