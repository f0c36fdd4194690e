/*
 * Coroutines that turn process signals into callbacks: one handles a single signal and finishes,
 * while the other loops and hands each callback to a one-thread pool, leaving its own executor
 * free meanwhile.
 */
#include "utils/signal_watcher.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "logger/logger.h"

namespace utils {

std::string SignalDescription(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return fmt::format("signal {}", signal);
  }
}

boost::asio::awaitable<void> HandleSignals(std::shared_ptr<boost::asio::signal_set> signals,
                                           std::function<void()> action) {
  // as_tuple delivers a cancelled wait as an error code instead of an exception, so the coroutine
  // ends quietly without calling action.
  auto [ec, signal] =
      co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  logger::Infof("service received signal: {}", SignalDescription(signal));
  action();
}

boost::asio::awaitable<void> HandleReloads(std::shared_ptr<boost::asio::signal_set> signals,
                                           std::function<void()> reload) {
  boost::asio::thread_pool worker(1);
  for (;;) {
    auto [ec, signal] =
        co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    // Awaiting the pool's coroutine suspends the loop until reload returns, so two reloads never
    // overlap and the lambda can capture reload by reference.
    co_await boost::asio::co_spawn(
        worker,
        [&reload]() -> boost::asio::awaitable<void> {
          reload();
          co_return;
        },
        boost::asio::use_awaitable);
  }
}

}  // namespace utils
