#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "platform/core/error.h"
#include "platform/exposition/registry.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/http/web_config_store.h"
#include "server/exit_signal.h"
#include "server/request.h"

namespace server {

// The service object: one per process, built by app::Run.
class Server {
 public:
  Server(boost::asio::io_context& io, std::string name, std::string version,
         std::shared_ptr<platform::exposition::Registry> registry);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<platform::exposition::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  server::ExitSignal ExitSignal;
  std::optional<platform::Error> Error;
  config::Settings ExporterConfig;

  // The six start-up stages, in order, over the process's arguments; the
  // first failing one ends it.
  // `parse` reads the arguments into the process's options; it ends the
  // process itself on a usage error or a help request.
  using CommandLineParser = void (*)(int argc, const char* const* argv);
  [[nodiscard]] platform::Result<void> SetUp(int argc, const char* const* argv,
                                             CommandLineParser parse);
  // Starts the signal watcher, then listens and serves until the server stops.
  boost::asio::awaitable<platform::Result<void>> Run();
  // SIGHUP: reopens the log file and reads the web configuration file again
  // (the last good one stays when it fails); one info line says so. Runs on a
  // thread of the reload watcher's own.
  // `reload_web_config` reads the web configuration file again (empty without one).
  static void Reload(const std::function<platform::Result<void>()>& reload_web_config);
  // Closes ExitSignal; only the first call has an effect.
  void Exit();
  // Orderly shutdown within one second: stops listening, closes idle
  // connections and waits for the requests in progress, without holding a
  // thread.
  boost::asio::awaitable<void> Stop();
  void PrintVersion() const;
  // Whether the server speaks TLS (known once SetUp has succeeded).
  bool ServesTls() const { return tls_; }

  // Appends middleware steps to the metrics route's chain (start-up only).
  void Use(std::initializer_list<HandlerFunc> steps);

  // Handler of the metrics route.
  boost::asio::awaitable<platform::http::Response> ServeHTTP(const platform::http::Request& r);

 private:
  void loadConfig();
  [[nodiscard]] platform::Result<void> setupLog();
  [[nodiscard]] platform::Result<void> setupHttpServer();
  // The parts of the HTTP stage, in the order it runs them: the health and
  // metrics routes, the optional rate limiter, the server record (which
  // prints the listening line), then the landing page and the icon.
  [[nodiscard]] platform::Result<void> addServiceRoutes(platform::http::ServeMux& mux);
  void setupRateLimit();
  std::unique_ptr<platform::http::Server> newServerRecord(
      const std::string& address, std::shared_ptr<platform::http::ServeMux> mux,
      const std::shared_ptr<platform::http::WebConfigStore>& web);
  [[nodiscard]] platform::Result<void> addPageRoutes(platform::http::ServeMux& mux);
  platform::http::Response healthzHandler(const platform::http::Request& r) const;

  boost::asio::io_context& io_;
  std::once_flag callback_;
  std::unique_ptr<platform::http::Server> server_;
  std::shared_ptr<boost::asio::signal_set> signals_;
  std::shared_ptr<boost::asio::signal_set> reloads_;
  // Reads the web configuration file again and puts it in force; empty while
  // there is nothing to read again.
  std::function<platform::Result<void>()> reload_web_config_;
  bool tls_ = false;
};

}  // namespace server
