#include "app/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "exporter/registry.h"
#include "logger/logger.h"
#include "platform/exposition/registry.h"
#include "platform/mysql/open_file_limit.h"
#include "server/server.h"

namespace app {

namespace net = boost::asio;

namespace {

// The io threads, a small fixed number independent of the number of
// connections or tables, which are coroutines. TLS handshakes are the one
// CPU-heavy work of the server: with TLS a thread per core (2 to 4) shares
// them. Without it, everything waits on sockets, and a second thread only
// adds a hand-off between the two on every reply (a scrape of 1,000 tables
// takes about 40% more CPU with two than with one, in no less time).
unsigned IoThreads(bool tls) {
  return tls ? std::clamp(std::thread::hardware_concurrency(), 2u, 4u) : 1u;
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

  if (auto r = server.SetUp(argc, argv); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }
  // Counting a thousand tables needs a thousand descriptors; without the
  // raise, large schemas fail their counts, so say so now.
  if (auto raised = platform::mysql::RaiseOpenFileLimit(); !raised) {
    logger::Warnf("Could not raise the open-file limit: {}", raised.error());
  }

  // The main thread is an io thread too; the stop runs on a thread of its
  // own made when it begins, as its steps wait for the io threads.
  const unsigned io_threads = IoThreads(server.ServesTls());
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

  std::promise<std::optional<platform::Error>> served;
  auto serving_done = served.get_future();
  net::co_spawn(
      io,
      [&server, &served]() -> net::awaitable<void> {
        std::optional<platform::Error> failure;
        if (auto r = co_await server.Run(); !r) {
          logger::Errorf("Run error: {}", r.error());
          failure = r.error();
          server.Error = r.error();
        }
        served.set_value(failure);
        server.Exit();
      },
      // A throw out of the serving task must still end the wait below, or the
      // process would hang until a signal that may never come.
      [&server, &served](std::exception_ptr thrown) {
        if (!thrown) return;
        platform::Error error("the server stopped on an unknown exception");
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          error = platform::Error(fmt::format("the server stopped on an exception: {}", e.what()));
        } catch (...) {
        }
        logger::Errorf("Run error: {}", error);
        server.Error = error;
        try {
          served.set_value(error);
        } catch (const std::future_error&) {
          // The task had already reported how it ended.
        }
        server.Exit();
      });

  std::optional<platform::Error> failure;
  auto stop = [&] {
    // Lines of scrapes that ended before the signal go out ahead of the
    // shutdown line, as they would have without the background writer.
    (void)net::co_spawn(io, exporter::ProcessRegistry().Flush(std::chrono::milliseconds(200)),
                        net::use_future)
        .get();
    server.Stop();
    // The serving task ends as soon as the shutdown has begun; if it has not
    // (a listener failing at that very moment), its error is not waited for.
    if (serving_done.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
      failure = serving_done.get();
    }
    // Scrapes still under way are cut short while the threads still run: a
    // count waiting on the server ends at once, free connections say goodbye.
    // They take a few milliseconds to wind down; one that takes longer is left
    // to end with the process.
    const size_t cut =
        net::co_spawn(io, exporter::ProcessRegistry().Stop(std::chrono::milliseconds(500)),
                      net::use_future)
            .get();
    if (cut > 0) {
      logger::Warnf("Abandoned {} scrape(s) still under way at the stop", cut);
    }
    logger::Infof("Exit exporter server completed");
    work.reset();
    io.stop();
  };
  std::mutex stopper_mu;  // the stopper is made before the main thread joins it
  std::thread stopper;
  server.ExitSignal.OnClose([&] {
    std::lock_guard lock(stopper_mu);
    try {
      stopper = std::thread(stop);
    } catch (const std::system_error& e) {
      if (io_threads > 1) {
        // No thread to be had: the stop waits here, while the other threads serve.
        stop();
        return;
      }
      // The stop's steps need the one io thread, which is this one: without
      // a thread to run them, the process ends without them.
      logger::Errorf("Could not start the stop: {}", e.what());
      work.reset();
      io.stop();
    }
  });

  io.run();
  {
    std::lock_guard lock(stopper_mu);
    if (stopper.joinable()) stopper.join();
  }
  for (auto& t : threads) t.join();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace app
