/*
 * Serves the current web settings and applies them to requests. A look at the store takes its
 * mutex, compares fresh file stamps with the remembered ones and, on a difference, loads
 * everything again before handing out a shared pointer to an immutable settings object. Loading
 * builds the new object aside and swaps it in as the last step, so a failure leaves the old one in
 * place. The handler wrapper takes one such pointer per request and uses it for both the limiter
 * and the reply headers.
 */
#include "platform/http/web_config_store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/http/tls_context.h"

namespace platform::http {

namespace asio = boost::asio;

RequestRateLimit::RequestRateLimit(RateLimitConfig config, Clock::time_point now)
    : config_(config), tokens_(static_cast<double>(config.burst)), last_(now) {}

bool RequestRateLimit::Allow(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Callers read the clock before taking the lock, so an earlier `now` can arrive second. It earns
  // nothing and `last_` does not move back, or the same time would be credited twice.
  if (now > last_) {
    using Seconds = std::chrono::duration<double>;
    // Fractions count: with an interval of 2 s, 3 s earn 1.5 tokens. One request then leaves 0.5,
    // which stays in the bucket.
    const double earned = Seconds(now - last_) / Seconds(config_.interval);
    tokens_ = std::min(static_cast<double>(config_.burst), tokens_ + earned);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

namespace {

WebConfigStore::Stamp StampOf(const std::string& path) {
  struct stat st {};
  // A file that stays missing keeps an equal, all-zero stamp, so it counts as unchanged until it
  // appears.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The order must match slots 1 to 3 of Stamps.
std::array<std::string, 3> NamedFiles(const WebConfig& config) {
  if (!config.tls) return {};
  return {config.tls->cert_file, config.tls->key_file, config.tls->client_ca_file};
}

}  // namespace

WebConfigStore::WebConfigStore(std::string path, Logs logs, BasicAuth::Limits auth_limits)
    : path_(std::move(path)),
      logs_(std::move(logs)),
      auth_(std::make_shared<BasicAuth>(std::map<std::string, std::string>{}, auth_limits)) {}

Result<std::shared_ptr<WebConfigStore>> WebConfigStore::Open(std::string path, Logs logs,
                                                             BasicAuth::Limits auth_limits) {
  // The constructor is private, out of reach of std::make_shared.
  std::shared_ptr<WebConfigStore> store(
      new WebConfigStore(std::move(path), std::move(logs), auth_limits));
  std::lock_guard lock(store->mu_);
  if (auto r = store->LoadLocked(); !r) return Fail(r.error());
  return store;
}

WebConfigStore::Stamps WebConfigStore::StampFiles() const {
  return {StampOf(path_), StampOf(named_[0]), StampOf(named_[1]), StampOf(named_[2])};
}

// Stamps are taken before reading, so a file written again while it is being
// read is read once more at the next look.
Result<void> WebConfigStore::LoadLocked() {
  const bool first = current_ == nullptr;
  // Stored before anything can fail, so a bad version is not loaded again by each request.
  stamps_ = StampFiles();
  auto config = LoadWebConfig(path_);
  if (!config) return Fail(config.error());
  const std::array<std::string, 3> named = NamedFiles(*config);
  // The stamps above were taken under the previous names. Kept, they would differ at the next
  // handshake and cause a needless load.
  if (named != named_) {
    named_ = named;
    stamps_ = StampFiles();
  }
  const bool tls = config->tls.has_value();
  if (!first && tls != serves_tls_) {
    return Fail(
        "web config file {}: tls_server_config: the server was started {} TLS; {} it "
        "takes a restart",
        path_, serves_tls_ ? "with" : "without", serves_tls_ ? "removing" : "adding");
  }
  auto settings = std::make_shared<WebSettings>();
  if (tls) {
    auto ctx = MakeTlsContext(*config->tls);
    if (!ctx) return Fail(ctx.error().Wrap(fmt::format("web config file {}", path_)));
    settings->tls = std::move(*ctx);
  }
  if (config->rate_limit.enabled()) {
    // A new bucket starts full, so making one on each load would grant a fresh burst.
    if (current_ && current_->limiter && current_->limiter->config() == config->rate_limit) {
      settings->limiter = current_->limiter;  // an unrelated edit keeps the bucket's state
    } else {
      settings->limiter =
          std::make_shared<RequestRateLimit>(config->rate_limit, RequestRateLimit::Clock::now());
    }
  }
  // Changes the shared authenticator in place, hence after the last step that can fail: a refused
  // file leaves the users alone.
  auth_->SetUsers(config->basic_auth_users);
  for (const std::string& warning : config->warnings) {
    if (logs_.warning) logs_.warning(warning);
  }
  // Moved from last, since the steps above still read it.
  settings->config = std::move(*config);
  current_ = std::move(settings);
  serves_tls_ = tls;
  if (!first) {
    ++reloads_;
    if (logs_.info) logs_.info(fmt::format("web config file {} loaded again", path_));
  }
  return {};
}

std::shared_ptr<const WebSettings> WebConfigStore::ForRequest() {
  std::lock_guard lock(mu_);
  // Only slot 0 is compared; a renewed certificate alone is noticed by ForHandshake().
  if (StampOf(path_) == stamps_[0]) return current_;
  if (auto r = LoadLocked(); !r && logs_.error) {
    logs_.error(
        fmt::format("web config file changed but cannot be loaded; keeping the previous "
                    "settings: {}",
                    r.error()));
  }
  return current_;
}

std::shared_ptr<const WebSettings> WebConfigStore::ForHandshake() {
  std::lock_guard lock(mu_);
  if (StampFiles() == stamps_) return current_;
  if (auto r = LoadLocked(); !r && logs_.error) {
    logs_.error(
        fmt::format("web config file changed but cannot be loaded; keeping the previous "
                    "settings: {}",
                    r.error()));
  }
  return current_;
}

Result<void> WebConfigStore::Reload() {
  std::lock_guard lock(mu_);
  // Skips the stamp comparison, and a success counts in `reloads_` even if no file changed.
  return LoadLocked();
}

unsigned WebConfigStore::reloads() const {
  std::lock_guard lock(mu_);
  return reloads_;
}

namespace {

asio::awaitable<Response> Guarded(std::shared_ptr<WebConfigStore> store,
                                  std::shared_ptr<const Handler> next, const Request& r) {
  // Held until the reply is done, so a reload meanwhile cannot mix two versions.
  const std::shared_ptr<const WebSettings> settings = store->ForRequest();
  Response res;
  // Comes before authentication, so a request over the limit costs no password check.
  if (settings->limiter && !settings->limiter->Allow(RequestRateLimit::Clock::now())) {
    res = ErrorReply("Too Many Requests", 429);
  } else if (store->auth()->has_users()) {
    const BasicAuth::Verdict verdict =
        co_await store->auth()->Check(std::string(r.Header("Authorization")), r.client_closed);
    if (verdict == BasicAuth::Verdict::kAllowed) {
      res = co_await (*next)(r);
    } else if (verdict == BasicAuth::Verdict::kBusy) {
      res = ErrorReply("Too Many Requests", 429);
    } else {
      res = ErrorReply("Unauthorized", 401);
      res.header.set(boost::beast::http::field::www_authenticate, "Basic");
    }
  } else {
    res = co_await (*next)(r);
  }
  for (const auto& [name, value] : settings->config.http.headers) {
    // A blank value leaves the header out, as the format has it.
    if (!value.empty() && res.header.find(name) == res.header.end()) res.header.set(name, value);
  }
  co_return res;
}

}  // namespace

Handler Protect(std::shared_ptr<WebConfigStore> store, Handler next) {
  // Shared so that each coroutine holds the handler by pointer, without copying it, and keeps it
  // alive while suspended.
  auto inner = std::make_shared<const Handler>(std::move(next));
  return [store = std::move(store), inner = std::move(inner)](const Request& r) {
    return Guarded(store, inner, r);
  };
}

}  // namespace platform::http
