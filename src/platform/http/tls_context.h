#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/web_config.h"

namespace platform::http {

// The TLS settings of a server, kept in step with the certificate, key and
// client CA files so that a certificate can be rotated without a restart.
//
// Each handshake asks for Current(), which compares the files' inode, size and
// modification time with those of the last load (three stat calls) and builds
// a new context when one changed. A new set of files that does not load (a
// key that no longer matches its certificate half-way through a rotation, a
// truncated file) is reported through the log and the last good context stays
// in use; the files are tried again when they change again. Connections keep
// the context they started with.
class TlsContextStore {
 public:
  using Log = std::function<void(std::string_view)>;

  // Loads the files once; an error names the key and the file:
  // "tls_server_config.key_file: /etc/x.key: ...".
  [[nodiscard]] static Result<std::shared_ptr<TlsContextStore>> New(TlsServerConfig config,
                                                                    Log error_log);

  // The context for a handshake starting now. Safe from any thread.
  std::shared_ptr<boost::asio::ssl::context> Current();

  // How many times a changed set of files was loaded successfully.
  unsigned reloads() const;

  // Identifies one version of a file; all zero when it cannot be read.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_sec = 0;
    long mtime_nsec = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  using Stamps = std::array<Stamp, 3>;  // certificate, key, client CA

 private:
  TlsContextStore(TlsServerConfig config, Log error_log)
      : config_(std::move(config)), error_log_(std::move(error_log)) {}
  Stamps StampFiles() const;

  TlsServerConfig config_;
  Log error_log_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamps stamps_{};  // of the last attempt, good or not
  unsigned reloads_ = 0;
};

// Builds a server context from the files named in `config`.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const TlsServerConfig& config);

}  // namespace platform::http
