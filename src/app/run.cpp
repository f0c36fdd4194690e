#include "app/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/options.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "platform/core/one_shot.h"
#include "platform/exposition/registry.h"
#include "platform/mysql/open_file_limit.h"
#include "server/server.h"

namespace app {

namespace net = boost::asio;

namespace {

// The io threads, a small fixed number independent of the number of
// connections or tables, which are coroutines. TLS handshakes are the one
// CPU-heavy work of the server: with TLS a thread per core (2 to 4) shares
// them. Without it, everything waits on sockets, and a second thread would
// only add a hand-off between the two on every reply, costing CPU without
// saving time.
unsigned IoThreads(bool tls) {
  return tls ? std::clamp(std::thread::hardware_concurrency(), 2u, 4u) : 1u;
}

// How the serving task ended: its error, if any, once it has.
using ServingEnded = platform::OneShot<std::optional<platform::Error>>;

// The text of an exception that left the serving task.
platform::Error thrownError(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return platform::Error(fmt::format("the server stopped on an exception: {}", e.what()));
  } catch (...) {
  }
  return platform::Error("the server stopped on an unknown exception");
}

// The serving task's failure: logged, kept for the exit status, and told.
void servingFailed(server::Server& server, ServingEnded& ended, const platform::Error& error) {
  logger::Errorf("Run error: {}", error);
  server.Error = error;
  ended.Set(error);
}

// The serving task: serves until the server stops, then says how it ended
// and closes the exit signal.
net::awaitable<void> serve(server::Server& server, std::shared_ptr<ServingEnded> ended) {
  if (auto r = co_await server.Run(); !r) {
    servingFailed(server, *ended, r.error());
  } else {
    ended->Set(std::nullopt);
  }
  server.Exit();
}

// Starts the serving task. A throw out of it must still close the exit
// signal, or the process would wait for a signal that may never come.
void startServing(net::io_context& io, server::Server& server,
                  const std::shared_ptr<ServingEnded>& ended) {
  net::co_spawn(io, serve(server, ended), [&server, ended](std::exception_ptr thrown) {
    if (!thrown) return;
    // Ignored by `ended` when the task had already said how it ended.
    servingFailed(server, *ended, thrownError(thrown));
    server.Exit();
  });
}

// Hands what `from` gets on to `to`.
net::awaitable<void> relay(std::shared_ptr<ServingEnded> from, std::shared_ptr<ServingEnded> to) {
  // Named, not a temporary in the call, which GCC 12 frees twice.
  std::optional<platform::Error> error = co_await from->Wait();
  to->Set(std::move(error));
}

// The serving task's error, waiting up to `patience` for it to end. It ends
// as soon as the shutdown has begun; if it has not (a listener failing at
// that very moment), its error is not waited for.
net::awaitable<std::optional<platform::Error>> servingError(
    const std::shared_ptr<ServingEnded>& ended, std::chrono::milliseconds patience) {
  auto late = std::make_shared<ServingEnded>();
  // Whichever comes first answers: the task's end or the timer.
  net::co_spawn(co_await net::this_coro::executor, relay(ended, late), net::detached);
  net::steady_timer timer(co_await net::this_coro::executor, patience);
  timer.async_wait([late](const boost::system::error_code&) { late->Set(std::nullopt); });
  std::optional<platform::Error> error = co_await late->Wait();
  timer.cancel();
  co_return error;
}

// The stop, one step after another on the io threads: the collectors' lines
// so far, the HTTP shutdown with its deadline, the serving task's end, the
// scrapes cut short, the last line. Then the io threads are let go.
// `ended` and `failure` must outlive the io_context's run.
net::awaitable<void> stop(server::Server& server, const std::shared_ptr<ServingEnded>& ended,
                          std::optional<platform::Error>& failure) {
  exporter::Registry& collectors = exporter::ProcessRegistry();
  // Lines of scrapes that ended before the signal go out ahead of the
  // shutdown line, as they would have without the background writer.
  (void)co_await collectors.Flush(std::chrono::milliseconds(200));
  co_await server.Stop();
  std::optional<platform::Error> served = co_await servingError(ended, std::chrono::seconds(1));
  failure = std::move(served);
  // Scrapes still under way are cut short while the threads still run: a
  // count waiting on the server ends at once, free connections say goodbye.
  // One that takes longer than the grace is left to end with the process.
  if (const size_t cut = co_await collectors.Stop(std::chrono::milliseconds(500)); cut > 0) {
    logger::Warnf("Abandoned {} scrape(s) still under way at the stop", cut);
  }
  logger::Infof("Exit exporter server completed");
}

}  // namespace

platform::Result<void> Run(std::string name, std::string version, int argc,
                           const char* const* argv) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";

  net::io_context io;
  server::Server server(io, std::move(name), std::move(version),
                        std::make_shared<platform::exposition::Registry>());
  server.PrintVersion();

  if (auto r = server.SetUp(argc, argv, ParseCommandLine); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }
  // Counting a thousand tables needs a thousand descriptors; without the
  // raise, large schemas fail their counts, so say so now.
  if (auto raised = platform::mysql::RaiseOpenFileLimit(); !raised) {
    logger::Warnf("Could not raise the open-file limit: {}", raised.error());
  }

  // The main thread is an io thread too.
  const unsigned io_threads = IoThreads(server.ServesTls());
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

  auto ended = std::make_shared<ServingEnded>();
  startServing(io, server, ended);
  std::optional<platform::Error> failure;
  // Closed once, by the signal watcher or the serving task, on an io thread.
  server.ExitSignal.OnClose([&] {
    net::co_spawn(io, stop(server, ended, failure), [&](std::exception_ptr thrown) {
      if (thrown) logger::Errorf("The stop failed: {}", thrownError(thrown));
      work.reset();
      io.stop();
    });
  });

  io.run();
  for (auto& t : threads) t.join();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace app
