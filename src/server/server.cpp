#include "server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "config/check_options.h"
#include "config/options.h"
#include "exporter/options.h"
#include "logger/logger.h"
#include "logger/setup_log.h"
#include "platform/systemd/notify.h"
#include "server/options.h"
#include "utils/signal_watcher.h"

namespace server {

namespace net = boost::asio;

Server::Server(net::io_context& io, std::string name, std::string version,
               std::shared_ptr<platform::exposition::Registry> registry)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(exporter::kDefaultConfig),
      promReg(std::move(registry)),
      io_(io) {}

void Server::PrintVersion() const { logger::Infof("{} version: {}\n", Name, Version); }

platform::Result<void> Server::SetUp(int argc, const char* const* argv, CommandLineParser parse) {
  // Stage 1: the parser ends the process itself on a usage error or a help request.
  parse(argc, argv);
  config::CheckOptions(config::ScrapeUriOption(), config::InsecureOption());

  // Stage 2.
  loadConfig();

  // Stages 3 and 4 may fail the start-up.
  if (auto r = setupLog(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }
  if (auto r = setupHttpServer(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }

  // Stage 5: a settings file that cannot be unpacked leaves the settings as they are.
  if (auto r = exporter::Unpack(exporter::ConfigFileOption(), ExporterConfig); !r) {
    logger::At().Error({"Failed to unpack config: ", r.error()});
    logger::Infof("Use default config");
  }

  // Stage 6: the command line always decides the scrape URI.
  logger::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = config::ScrapeUriOption();
  return {};
}

void Server::loadConfig() {
  exporter::LoadConfig(exporter::ConfigFileOption(), CommonConfig);
  ApplyListenAddressOption(CommonConfig);
}

platform::Result<void> Server::setupLog() { return logger::SetupLog(CommonConfig.Logging); }

net::awaitable<platform::Result<void>> Server::Run() {
  signals_ = std::make_shared<net::signal_set>(io_, SIGINT, SIGTERM);
  net::co_spawn(io_, utils::HandleSignals(signals_, [this] { Exit(); }), net::detached);
  // SIGHUP, the service manager's reload, would otherwise end the process.
  reloads_ = std::make_shared<net::signal_set>(io_, SIGHUP);
  // The reload runs on the watcher's own thread, which may outlive this
  // object at the very end of the process: it holds what it needs itself.
  net::co_spawn(
      io_,
      utils::HandleReloads(reloads_, [reload_web = reload_web_config_] { Reload(reload_web); }),
      net::detached);

  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);

  if (auto listening = server_->Listen(); !listening) {
    logger::Errorf("ListenAndServe Error: {}\n", listening.error());
    co_return listening;
  }
  // Under systemd, `systemctl start` returns from here on.
  if (auto r = platform::systemd::NotifyReady(); !r) logger::Warnf("{}", r.error());
  auto served = co_await server_->Serve();
  if (!served && platform::http::IsServerClosed(served.error())) co_return platform::Result<void>{};
  if (!served) logger::Errorf("ListenAndServe Error: {}\n", served.error());
  co_return served;
}

void Server::Exit() {
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

void Server::Reload(const std::function<platform::Result<void>()>& reload_web_config) {
  if (auto r = platform::systemd::NotifyReloading(); !r) logger::Warnf("{}", r.error());
  // First, so that the lines below already go to the reopened file.
  logger::ReopenOutput();
  std::string web = "no web configuration file";
  if (reload_web_config) {
    web = "web configuration file read again";
    if (auto r = reload_web_config(); !r) {
      logger::Errorf("Failed to reload the web configuration, the last good one stays: {}",
                     r.error());
      web = "last good web configuration kept";
    }
  }
  logger::Infof("Reloaded on SIGHUP: log file reopened, {}", web);
  if (auto r = platform::systemd::NotifyReady(); !r) logger::Warnf("{}", r.error());
}

net::awaitable<void> Server::Stop() {
  if (auto r = platform::systemd::NotifyStopping(); !r) logger::Warnf("{}", r.error());
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto result = co_await server_->Shutdown(deadline);
  if (result) {
    logger::Infof("Server gracefully stopped");
  } else if (result.error().code() == platform::ErrorCode::kTimedOut) {
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", result.error());
  }
}

void Server::Use(std::initializer_list<HandlerFunc> steps) {
  // Steps run in the order they were added. Requests view this vector through a span, which a
  // reallocation here would leave dangling.
  handlers.insert(handlers.end(), steps.begin(), steps.end());
}

}  // namespace server
