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

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string SignalDescription(int signal);

}  // namespace utils
