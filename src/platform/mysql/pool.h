#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "platform/core/error.h"
#include "platform/mysql/connection.h"
#include "platform/mysql/connection_budget.h"
#include "platform/mysql/kept_connections.h"
#include "platform/mysql/settings.h"

namespace platform::mysql {

// At most this many free connections wait in a pool for reuse; a connection
// returned beyond them, with nobody waiting for one, is closed at once. A
// burst of work that opened many connections thus leaves few behind, also
// while one long operation keeps the pool itself open.
inline constexpr int kMaxIdleConnections = 2;

// The most logins a pool has in flight at once, unless told otherwise.
inline constexpr int kMaxHandshakes = 64;

// The connections of one scrape, safe for concurrent use by any number of
// coroutines on any threads. A free connection is reused (up to kMaxIdleConnections are kept);
// otherwise a new one is opened, with at most `max_handshakes` logins in flight at once (a burst of
// thousands of connects overflows a server's accept backlog) and, when `max_open` > 0, at most
// `max_open` connections open: beyond it, Acquire waits for a free one. Waiters are served oldest
// first: a returned connection is handed straight to the oldest, and a slot to open one goes to the
// oldest too. Each login is bounded by the settings' connect_timeout; what runs on a connection
// once it is acquired (a count of a large table, say) has no time limit, and neither has the wait
// for a free connection. A login refused at the server's or the account's connection limit
// (ErrorCode::kBusy) opens no more: Acquire waits for a connection the pool already holds, and
// the pool tries a login again once it holds none; only an Acquire whose refused login leaves the
// pool with nothing open or logging in fails with the refusal.
//
// With a `budget`, shared by the pools of other scrapes of the same database, every connection
// open or logging in also holds a slot of it: a login waits for a slot (oldest first across the
// pools) while the pool's own connections are all in use, and a waiter is served by whichever
// comes first, a returned connection or a slot. A pool that holds a connection thus always gets on
// with its work on it. While other pools wait for the budget, a returned connection is closed
// unless it is the pool's last, and the last one too once it has stayed free for a moment; Close
// and Interrupt give up the pool's place in the queue, and every slot returns once its connection
// is closed and the server has closed its end (or a moment has passed), so that a login on it
// never meets the session it replaces at the server.
class Pool {
 public:
  // A connection on loan; it goes back to the pool when the lease ends.
  // A connection left broken by a failure is dropped instead of reused; one
  // returned when kMaxIdleConnections are free and nobody waits says goodbye
  // (COM_QUIT) and closes.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

    // The connection is not to be reused: it goes without a word when the
    // lease ends.
    void Discard() { discard_ = true; }

   private:
    friend class Pool;
    struct State;
    Lease(std::shared_ptr<State> pool, std::unique_ptr<Connection> connection);
    void Return();

    std::shared_ptr<State> pool_;
    std::unique_ptr<Connection> connection_;
    bool discard_ = false;
  };

  // No traffic until the first Acquire or Ping. max_open 0: no limit.
  // max_handshakes 0: no limit. budget null: none beyond max_open.
  Pool(boost::asio::any_io_executor executor, Settings settings, int max_open = 0,
       int max_handshakes = kMaxHandshakes, std::shared_ptr<ConnectionBudget> budget = nullptr);
  // Drops connections still open without COM_QUIT; await Close() first.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free connection, or a newly opened one; fails with the login's error,
  // or once the pool is closed.
  [[nodiscard]] boost::asio::awaitable<Result<Lease>> Acquire();

  // Starts logins in the background until `connections` are open (never more
  // than max_open, nor while anyone waits); each new connection goes to the
  // oldest waiter then, or else is kept free. A failed login is dropped
  // without a word: the Acquire that needs the connection opens it itself and
  // reports its own failure. For work known to come, so that its logins run
  // alongside what the pool does first.
  void OpenAhead(int connections);

  // COM_PING on one connection; the pool's first connection is opened for it.
  // `timeout` as for Connection::Ping (the login has its own). Connections
  // taken from `kept` (Adopt) and not used since are pinged all at once
  // instead, each failed one dropped without a word: one that passes answers
  // for the pool, and when none does, a new login is pinged, so that a kept
  // session the server ended meanwhile costs only a login.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Ping(Duration timeout = Duration::zero());

  // Takes over the connections `kept` holds for `key` (see SettingsKey) and
  // this pool's budget, as many as the pool may open (max_open, or else
  // kMaxIdleConnections), with their slots; they are free to Acquire and
  // checked by the next Ping. Any kept for other settings close. Before the
  // first Acquire.
  void Adopt(KeptConnections& kept, const std::string& key);

  // Hands the pool's free connections to `kept`, with their slots, to be
  // kept for `keep` under `key`; the pool then closes as Close does. The
  // pool's last step before Close.
  void Release(KeptConnections& kept, const std::string& key, Duration keep);

  // Closes every free connection with COM_QUIT, fails every waiting and later
  // Acquire, and waits for logins in flight to end (each closes its new
  // connection). A connection still on loan is closed when its lease ends.
  boost::asio::awaitable<void> Close();

  // For a process that stops: closes the pool as Close does, but without
  // waiting, and ends the work on every connection on loan at once (see
  // Connection::Interrupt), so each fails now and is dropped without COM_QUIT
  // when returned. Free connections stay for Close, which says goodbye on
  // each. Safe from any thread.
  void Interrupt();

  // How many connections are open (or logging in) and how many are free,
  // and how many logins the pool has made and seen refused (or fail on the
  // way) since it was made.
  struct Counts {
    int open = 0;
    int free = 0;
    int handshakes = 0;
    int64_t logins_made = 0;
    int64_t logins_refused = 0;
  };
  Counts counts() const;

  // The most connections open at once; 0: no limit.
  int max_open() const;

  // Where the pool's connections run their work.
  const boost::asio::any_io_executor& executor() const;

 private:
  std::shared_ptr<Lease::State> state_;
};

}  // namespace platform::mysql
