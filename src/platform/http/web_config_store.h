#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/basic_auth.h"
#include "platform/http/response.h"
#include "platform/http/web_config.h"

namespace platform::http {

// The rate_limit of a web configuration: a token bucket over every request,
// full at the start, one token more each interval, at most `burst`. Take
// never blocks. Safe from any thread.
class RequestRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RequestRateLimit(RateLimitConfig config, Clock::time_point now);

  // Whether a request arriving at `now` may pass; takes its token.
  bool Allow(Clock::time_point now);
  const RateLimitConfig& config() const { return config_; }

 private:
  const RateLimitConfig config_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

// One loaded version of the web configuration file.
struct WebSettings {
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // empty: plain HTTP
  std::shared_ptr<RequestRateLimit> limiter;       // empty: no rate_limit
};

// The web configuration file, kept in step with the file itself and the
// certificate, key and CA files it names, so that users, headers, the rate
// limit and TLS settings change without a restart.
//
// ForRequest() compares the file's device, inode, size, modification and
// change times with those of the last look (one stat call); ForHandshake()
// does the same for the files it names too. When one changed, the whole file
// is loaded again: a request or handshake from then on gets the new settings,
// those under way keep theirs. A version that does not load (bad YAML, a key
// that no longer matches its certificate half-way through a rotation) is
// logged once and the last good settings stay in use; the files are tried
// again when they change again. Whether the server speaks TLS at all is fixed
// by the first version: a file that adds or removes TLS later is refused.
// Bcrypt results remembered for a user whose hash changed are dropped.
class WebConfigStore {
 public:
  using Log = std::function<void(std::string_view)>;
  struct Logs {
    Log error;    // a changed file that does not load
    Log warning;  // keys served otherwise than they say (min_version TLS10)
    Log info;     // a changed file loaded
  };

  // Loads the file once; the error names the file and the key:
  // "web config file /etc/web.yml: tls_server_config.key_file: ...". The
  // warnings of this first version go to `logs.warning` before it returns.
  [[nodiscard]] static Result<std::shared_ptr<WebConfigStore>> Open(
      std::string path, Logs logs, BasicAuth::Limits auth_limits = {});

  // The settings for a request starting now. Safe from any thread.
  std::shared_ptr<const WebSettings> ForRequest();
  // The settings for a TLS handshake starting now (the named files looked at
  // too). Safe from any thread.
  std::shared_ptr<const WebSettings> ForHandshake();

  // Loads the file now, changed or not (as on SIGHUP). An error is returned,
  // not logged, and the current settings stay.
  [[nodiscard]] Result<void> Reload();

  bool serves_tls() const { return serves_tls_; }
  const std::shared_ptr<BasicAuth>& auth() const { return auth_; }
  const std::string& path() const { return path_; }
  // How many times a changed file was loaded successfully.
  unsigned reloads() const;

  // Identifies one version of a file; all zero when it cannot be read.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_sec = 0;
    long mtime_nsec = 0;
    long ctime_sec = 0;
    long ctime_nsec = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  // The configuration file, then its certificate, key and client CA files.
  using Stamps = std::array<Stamp, 4>;

 private:
  WebConfigStore(std::string path, Logs logs, BasicAuth::Limits auth_limits);
  Stamps StampFiles() const;
  Result<void> LoadLocked();

  const std::string path_;
  const Logs logs_;
  bool serves_tls_ = false;
  std::shared_ptr<BasicAuth> auth_;
  mutable std::mutex mu_;
  std::shared_ptr<const WebSettings> current_;
  std::array<std::string, 3> named_{};  // the files the last readable version named
  Stamps stamps_{};                     // of the last attempt, good or not
  unsigned reloads_ = 0;
};

// Wraps `next` with what the web configuration asks of every request, in
// this order: the rate limit (429), basic authentication (401, or 429 when
// the hashing queue is full), then the configured headers on every reply,
// refusals included, where the reply does not set them itself.
Handler Protect(std::shared_ptr<WebConfigStore> store, Handler next);

}  // namespace platform::http
