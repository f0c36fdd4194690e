#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>

namespace utils {

// Body of the signal watcher: waits for the first signal of `signals`
// (SIGINT, SIGTERM), logs it and calls `action` once. The set stays
// subscribed afterwards, so a second signal during the stop is swallowed
// instead of ending the process half-way.
boost::asio::awaitable<void> HandleSignals(std::shared_ptr<boost::asio::signal_set> signals,
                                           std::function<void()> action);

// Body of the reload watcher: calls `reload` on every signal of `signals`
// (SIGHUP), one after the other, until its wait is cancelled or the set is
// destroyed. A
// signal that arrives while `reload` runs is taken after it returns.
// `reload` reads files, so it runs on a thread of the watcher's own, never on
// an io thread; it must not throw.
boost::asio::awaitable<void> HandleReloads(std::shared_ptr<boost::asio::signal_set> signals,
                                           std::function<void()> reload);

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP.
std::string SignalDescription(int signal);

}  // namespace utils
