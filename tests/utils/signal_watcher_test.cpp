/*
 * Raises real signals in the test process and drives an io_context by hand to see how
 * HandleSignals and HandleReloads react. The signal_set must exist before the first raise, because
 * its registration replaces the default action that would end the process. A signal raised before
 * the coroutine waits is queued by the set and delivered once the context runs.
 */
#include "utils/signal_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <exception>

namespace utils {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

TEST(SignalDescription, NamesTheSignalsTheServiceHandles) {
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGHUP), "hangup");
  // A signal without a name of its own falls back to its number; SIGUSR1 is 10 on Linux for x86
  // and ARM, but not on every platform.
  EXPECT_EQ(SignalDescription(SIGUSR1), "signal 10");
}

TEST(HandleSignals, TheFirstSignalActsOnceAndALaterOneIsSwallowed) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(SignalDescription(sig));
    net::io_context io;
    // The test keeps its own reference, so the subscription outlasts the coroutine and still
    // catches the second raise.
    auto signals = std::make_shared<net::signal_set>(io, SIGINT, SIGTERM);
    int actions = 0;
    net::co_spawn(io, HandleSignals(signals, [&] { ++actions; }), net::detached);
    ASSERT_EQ(::raise(sig), 0);
    io.run_for(10s);  // returns once the watcher has ended
    EXPECT_EQ(actions, 1);
    // Still subscribed: a second signal neither ends this process nor acts.
    ASSERT_EQ(::raise(sig), 0);
    // Running out of work leaves the context stopped, and poll() would return at once without this
    // call.
    io.restart();
    io.poll();
    EXPECT_EQ(actions, 1);
  }
}

TEST(HandleReloads, EverySignalReloadsOneAfterTheOtherOffTheIoThread) {
  net::io_context io;
  auto signals = std::make_shared<net::signal_set>(io, SIGHUP);
  // Atomic because the callback runs on another thread while this one reads the counter in its
  // loops.
  std::atomic<int> reloads = 0;
  std::atomic<bool> on_io_thread = false;
  net::co_spawn(io,
                HandleReloads(signals,
                              [&] {
                                if (io.get_executor().running_in_this_thread()) {
                                  on_io_thread = true;
                                }
                                // A signal raised during a reload is taken after it.
                                if (++reloads < 3) {
                                  ASSERT_EQ(::raise(SIGHUP), 0);
                                }
                              }),
                net::detached);
  ASSERT_EQ(::raise(SIGHUP), 0);
  // One deadline bounds both loops. The short run_one_for slices let the counter be checked again
  // even when no handler is ready.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reloads < 3 && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  EXPECT_EQ(reloads, 3);
  EXPECT_FALSE(on_io_thread);
  // Still waiting for the next one: a fourth signal does not end the process.
  ASSERT_EQ(::raise(SIGHUP), 0);
  while (reloads < 4 && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  EXPECT_EQ(reloads, 4);
}

}  // namespace
}  // namespace utils
