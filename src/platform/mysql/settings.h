#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/core/duration.h"
#include "platform/mysql/tls.h"

namespace platform::mysql {

// Where and as whom to log in. Every connection speaks TCP (also to
// "localhost") unless `socket` names a Unix socket, utf8mb4 (collation 45),
// without compression, and without TLS unless `tls` asks for it.
struct Settings {
  std::string host;  // a name or an address; empty means the local system
  int64_t port = 0;  // 0 is refused: no default port is put in
  // The path of the server's Unix socket; when set, host and port are not
  // used. The server then knows the peer's operating-system account, which
  // its unix_socket authentication accepts without a password.
  std::string socket;
  std::string user;  // must not be empty: the client library cannot send an empty name
  std::string password;
  std::string database;  // the default database named in the login; none when empty
  // Bounds each login as a whole: name resolution, TCP connect, handshake,
  // authentication and the packet-limit query. Zero or less: no bound.
  platform::Duration connect_timeout = std::chrono::seconds(10);
  // After the login, ask the server for max_allowed_packet and take it as
  // the limit of packets sent. Off for work whose statements are known to
  // stay small: the login then costs one round trip less.
  bool read_packet_limit = true;
  TlsSettings tls;
};

}  // namespace platform::mysql
