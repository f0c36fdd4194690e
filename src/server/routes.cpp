// The HTTP stage and the handlers of the four routes.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "config/options.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "platform/exposition/encode.h"
#include "platform/http/clean_path.h"
#include "platform/http/close_signal.h"
#include "platform/http/web_config_store.h"
#include "server/exporter_metrics.h"
#include "server/favicon.h"
#include "server/healthz_response.h"
#include "server/landpage.h"
#include "server/options.h"
#include "server/ratelimit_step.h"
#include "server/server.h"

namespace server {

namespace net = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kHealthzPath = "/healthz";
constexpr std::string_view kLandingPath = "/";
constexpr std::string_view kFaviconPath = "/favicon.ico";

// The metrics path shares the multiplexer with three fixed routes, so a value
// that would take one of them is refused here, as is a path the multiplexer
// would clean: every request for it would be redirected to the cleaned path,
// which no route serves. A value that does not begin with "/" is left to the
// multiplexer, which refuses it.
platform::Result<void> CheckMetricsPath(std::string_view path) {
  if (path == kHealthzPath || path == kLandingPath || path == kFaviconPath) {
    return platform::Fail("invalid metrics path \"{}\": taken by another route", path);
  }
  if (path.starts_with('/')) {
    if (const std::string clean = http::CleanPath(path); clean != path) {
      return platform::Fail(
          "invalid metrics path \"{}\": not in canonical form, requests would be redirected to "
          "\"{}\"",
          path, clean);
    }
  }
  return {};
}

http::Response Bytes(std::string_view content_type, const std::string& body) {
  http::Response res;
  res.header.set(boost::beast::http::field::content_type, content_type);
  res.body = body;
  return res;
}

// The landing page answers "/" itself and 404 for every path nobody else takes.
http::Response LandingPage(const http::Request& r, const std::string& page) {
  if (r.path != kLandingPath) return http::ErrorReply("404 page not found", 404);
  return Bytes("text/html; charset=UTF-8", page);
}

http::Response FromExposition(platform::exposition::Reply reply) {
  http::Response res;
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.header.set(name, value);
  res.body = std::move(reply.body);
  return res;
}

// Reads the web configuration file and loads its certificate and key, so that
// a file that cannot serve fails the start-up rather than the first client.
// Later versions that do not load are reported here; the server keeps
// serving the last good one.
platform::Result<std::shared_ptr<http::WebConfigStore>> LoadWebConfig(const std::string& path) {
  if (path.empty()) return nullptr;
  return http::WebConfigStore::Open(
      path, {.error = [](std::string_view line) { logger::Errorf("{}", line); },
             .warning = [](std::string_view line) { logger::Warnf("{}", line); },
             .info = [](std::string_view line) { logger::Infof("{}", line); }});
}

}  // namespace

platform::Result<void> Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);
  if (config::EnableExporterMetricsOption()) {
    if (auto r = RegisterExporterMetrics(*promReg, Version); !r) return r;
  }
  auto mux = std::make_shared<http::ServeMux>();
  if (auto r = addServiceRoutes(*mux); !r) return r;
  setupRateLimit();

  auto web_config = LoadWebConfig(WebConfigFileOption());
  if (!web_config) return platform::Fail(web_config.error());
  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  const std::shared_ptr<http::WebConfigStore>& web = *web_config;
  auto record = newServerRecord(address, mux, web);
  if (web) reload_web_config_ = [web] { return web->Reload(); };
  tls_ = web && web->serves_tls();
  if (auto r = addPageRoutes(*mux); !r) return r;
  server_ = std::move(record);
  logger::Infof("Server is running on {}", address);
  return {};
}

platform::Result<void> Server::addServiceRoutes(http::ServeMux& mux) {
  if (auto r =
          mux.Handle(std::string(kHealthzPath),
                     [this](const http::Request& req) { return http::Ready(healthzHandler(req)); });
      !r) {
    return r;
  }
  const std::string& metrics_path = CommonConfig.MetricsPath;
  if (auto r = CheckMetricsPath(metrics_path); !r) return r;
  if (auto r =
          mux.Handle(metrics_path, [this](const http::Request& req) { return ServeHTTP(req); });
      !r) {
    return platform::Fail("invalid metrics path \"{}\": {}", metrics_path, r.error());
  }
  return {};
}

void Server::setupRateLimit() {
  if (!UseRatelimitOption()) return;
  auto limiter = ratelimit::NewRateLimiter(io_.get_executor(), RateLimitIntervalOption(),
                                           RateLimitSizeOption());
  if (!limiter) {
    logger::Errorf("ratelimit middleware init error: {}", limiter.error());
  } else {
    Use({Ratelimit(*limiter)});
  }
}

std::unique_ptr<http::Server> Server::newServerRecord(
    const std::string& address, std::shared_ptr<http::ServeMux> mux,
    const std::shared_ptr<http::WebConfigStore>& web) {
  const std::string_view scheme = web && web->serves_tls() ? "https" : "http";
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name, scheme, address).c_str(),
             stdout);
  std::fflush(stdout);

  http::Handler handler = [mux = std::move(mux)](const http::Request& r) { return mux->Serve(r); };
  // Every route, the redirects of the multiplexer included, passes the web
  // configuration's rate limit and credentials first, so that nothing about
  // the server shows without them.
  if (web) handler = http::Protect(web, std::move(handler));
  auto record = std::make_unique<http::Server>(io_, address, std::move(handler));
  // What the server cannot return to anyone (accept errors, a handler that
  // threw) is logged, so that running out of descriptors is visible.
  record->SetErrorLog([](std::string_view line) { logger::Errorf("{}", line); });
  record->SetDebugLog([](std::string_view line) { logger::Debugf("{}", line); });
  if (web) record->SetWebConfig(web);
  return record;
}

platform::Result<void> Server::addPageRoutes(http::ServeMux& mux) {
  auto page = NewLandingPage("", Name,
                             {LandingPageLinks{CommonConfig.MetricsPath, "Metrics"},
                              LandingPageLinks{std::string(kHealthzPath), "Health Check"}},
                             Version);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error());
    return platform::Fail(page.error());
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(*page));
  if (auto r = mux.Handle(std::string(kLandingPath),
                          [landing](const http::Request& req) {
                            return http::Ready(LandingPage(req, landing->body()));
                          });
      !r) {
    return r;
  }
  if (auto r = mux.Handle(
          std::string(kFaviconPath),
          [](const http::Request&) { return http::Ready(Bytes("image/x-icon", FaviconBytes())); });
      !r) {
    return r;
  }
  return {};
}

net::awaitable<http::Response> Server::ServeHTTP(const http::Request& r) {
  Request request{.request = r, .response = {}, .Error = std::nullopt, .handlers = handlers};
  for (const HandlerFunc& step : request.handlers) {
    step(request);
    if (request.Error) co_return std::move(request.response);
  }
  // A client that leaves before the answer stops the work done for it.
  platform::exposition::MetricSink::AbandonWatch abandon;
  if (r.client_closed) {
    abandon = [closed = r.client_closed](std::function<void()> on_gone) -> std::shared_ptr<void> {
      return std::make_shared<http::CloseSignal::Subscription>(closed->OnClose(std::move(on_gone)));
    };
  }
  auto gathered = co_await promReg->Gather(std::move(abandon));
  if (config::EnableExporterMetricsOption()) {
    AddScrapeTimeout(gathered, r.Header("X-Prometheus-Scrape-Timeout-Seconds"));
  }
  co_return FromExposition(platform::exposition::Encode(gathered, r.HeaderList("Accept"),
                                                        r.HeaderList("Accept-Encoding")));
}

http::Response Server::healthzHandler(const http::Request&) const {
  const std::string message = fmt::format("{} is running normally.", Name);
  http::Response res;
  res.header.set(boost::beast::http::field::content_type, "application/json");
  res.body = EncodeHealthz("ok", message);
  return res;
}

}  // namespace server
