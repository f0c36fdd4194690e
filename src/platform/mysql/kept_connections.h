#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/mysql/connection.h"
#include "platform/mysql/connection_budget.h"
#include "platform/mysql/settings.h"

namespace platform::mysql {

// Everything in `settings` that shapes a login (the server or socket, the
// account and its password, the default database, TLS and the contents of
// its files, the server name, the login's own steps), as one text: two
// settings with the same key log in alike. It holds the password: never
// log it.
std::string SettingsKey(const Settings& settings);

// Logged-in connections that one scrape left idle, kept for the next scrape
// with the same settings so that it need not log in again: a login costs a
// scrape more than anything else before its first count. Each is kept for a
// time of its own and then closed with COM_QUIT by a timer. Kept connections
// hold their slots of the connection budget they came from; when anyone
// queues for a slot (SlotsWanted) they close and hand their slots on.
// Connections of other settings never meet: keeping or taking under a new
// key closes those kept under the old one. Safe for concurrent use.
class KeptConnections final : public ConnectionBudget::Member,
                              public std::enable_shared_from_this<KeptConnections> {
 public:
  KeptConnections() = default;
  // Drops what is still kept without COM_QUIT; await Close() first.
  ~KeptConnections() override;
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // Where the connections run and the timer fires; the first call sets it,
  // before any slot is handed over.
  void SetExecutor(boost::asio::any_io_executor executor);

  // Keeps `connections` (logged in with settings of `key`, each holding a
  // slot of `budget` already handed to this object, or none without a
  // budget) for `keep`, at most `most` kept in all; the others close. Those
  // kept under another key or budget close. After Close, all close.
  void Keep(const std::string& key, const std::shared_ptr<ConnectionBudget>& budget,
            std::vector<std::unique_ptr<Connection>> connections, Duration keep, size_t most);

  // Up to `most` (0: every one) connections kept under `key` and `budget`,
  // newest first; their slots stay with this object for the caller to take
  // over (ConnectionBudget::Transfer). Those kept under another key or
  // budget close; so do the ones beyond `most`.
  std::vector<std::unique_ptr<Connection>> Take(const std::string& key,
                                                const std::shared_ptr<ConnectionBudget>& budget,
                                                size_t most);

  // For a process that stops: every kept connection says goodbye (COM_QUIT)
  // now, and nothing is kept from then on.
  boost::asio::awaitable<void> Close();

  // How many are kept.
  size_t size() const;

  const boost::asio::any_io_executor& executor() const override { return executor_; }
  void SlotGranted() override;
  void SlotsWanted() override;

 private:
  struct Kept {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point until;
  };

  // Takes every kept connection out for the caller to close. Called locked.
  std::vector<std::unique_ptr<Connection>> TakeAllLocked();
  // Closes each with COM_QUIT, in the background, then gives its slot back.
  void CloseInBackground(std::vector<std::unique_ptr<Connection>> connections,
                         std::shared_ptr<ConnectionBudget> budget);
  // Arms the timer for the earliest expiry. Called locked.
  void ArmLocked();
  void Expire();

  mutable std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  std::string key_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::vector<Kept> kept_;  // oldest first
  // Owned by its wait, so that none outlives the io_context.
  std::weak_ptr<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> armed_for_;
  bool closed_ = false;
};

}  // namespace platform::mysql
