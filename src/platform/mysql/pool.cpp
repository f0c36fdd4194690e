#include "platform/mysql/pool.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/one_shot.h"

namespace platform::mysql {

namespace asio = boost::asio;

// What a waiting Acquire is woken with: a returned connection handed straight
// over, or a slot to open one in (already counted in `open` and
// `handshakes`), or neither: the pool closed.
struct Grant {
  std::unique_ptr<Connection> connection;
  bool may_open = false;
};
using Wakeup = OneShot<Grant>;

struct Pool::Lease::State {
  asio::any_io_executor executor;
  Settings settings;
  int max_open = 0;
  int max_handshakes = 0;

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> free;
  // On loan, for Interrupt: from the moment a connection is handed out until
  // it comes back (a connection handed straight to a waiter stays in it).
  std::unordered_set<Connection*> lent;
  int open = 0;        // open or logging in: what max_open counts
  int handshakes = 0;  // logging in
  int64_t logins_made = 0;
  int64_t logins_refused = 0;
  bool closed = false;
  // Set once a login was refused at the server's or the account's connection
  // limit: the pool opens no more connections and shares those it has.
  bool at_server_limit = false;
  std::deque<std::shared_ptr<Wakeup>> waiters;  // oldest first
  std::shared_ptr<OneShot<bool>> logins_done;   // Close waits on it for logins in flight

  bool MayOpenLocked() const {
    return !at_server_limit && (max_open <= 0 || open < max_open) &&
           (max_handshakes <= 0 || handshakes < max_handshakes);
  }

  // Hands the slots that came free to the oldest waiters, each to open a
  // connection of its own. Called locked.
  void GrantOpeningsLocked() {
    // With none of its own left to share, the pool tries a login again.
    if (at_server_limit && open == 0) at_server_limit = false;
    while (!waiters.empty() && MayOpenLocked()) {
      ++open;
      ++handshakes;
      waiters.front()->Set(Grant{.connection = nullptr, .may_open = true});
      waiters.pop_front();
    }
  }

  // A login ended; the last one of a closed pool lets Close finish.
  void LoginEndedLocked() {
    --handshakes;
    if (handshakes == 0 && logins_done) logins_done->Set(true);
  }

  // Logs in on a slot already counted in `open` and `handshakes`; the new
  // connection is lent. Fails with the login's error, or once the pool has
  // closed meanwhile (the new connection then says goodbye first). The
  // caller holds this state alive.
  asio::awaitable<Result<std::unique_ptr<Connection>>> LoginOnGrantedSlot();
};

namespace {

Error poolClosed() { return Error("connection pool is closed", ErrorCode::kClosed); }

asio::awaitable<void> CloseDetached(std::unique_ptr<Connection> connection) {
  co_await connection->Close();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::Lease::State::LoginOnGrantedSlot() {
  auto opened = co_await Connection::Open(executor, settings);
  bool was_closed = false;
  {
    std::lock_guard lock(mutex);
    was_closed = closed;
    ++(opened ? logins_made : logins_refused);
    if (!opened && opened.error().code() == ErrorCode::kBusy) at_server_limit = true;
    if (opened && !was_closed) lent.insert(opened->get());
    if (!opened || !was_closed) {
      LoginEndedLocked();
      if (!opened) --open;
      // A login slot came free (and an open slot, if the login failed).
      GrantOpeningsLocked();
    }
  }
  if (!opened) co_return Fail(opened.error());
  if (!was_closed) co_return std::move(*opened);

  // The pool closed while this login ran: the new connection says goodbye
  // before Close may finish.
  co_await (*opened)->Close();
  {
    std::lock_guard lock(mutex);
    --open;
    LoginEndedLocked();
  }
  co_return Fail(poolClosed());
}

Pool::Lease::Lease(std::shared_ptr<State> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Pool::Lease::~Lease() { Return(); }

void Pool::Lease::Return() {
  if (!connection_ || !pool_) return;
  std::unique_ptr<Connection> connection = std::move(connection_);
  State& pool = *pool_;
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.closed && !connection->broken() && connection->unanswered() == 0) {
      if (!pool.waiters.empty()) {  // it stays lent
        // Straight to the oldest waiter: it resumes holding the connection,
        // with no race for it against newcomers.
        pool.waiters.front()->Set(Grant{.connection = std::move(connection), .may_open = false});
        pool.waiters.pop_front();
        return;
      }
      if (static_cast<int>(pool.free.size()) < kMaxIdleConnections) {
        pool.lent.erase(connection.get());
        pool.free.push_back(std::move(connection));
        return;
      }
    }
    pool.lent.erase(connection.get());
    --pool.open;
    pool.GrantOpeningsLocked();
  }
  // Dropped: a broken one without a word (its destructor), a healthy one
  // (returned after Close, or one more than the pool keeps) with COM_QUIT.
  if (!connection->broken()) {
    asio::co_spawn(pool.executor, CloseDetached(std::move(connection)), asio::detached);
  }
}

Pool::Pool(asio::any_io_executor executor, Settings settings, int max_open, int max_handshakes)
    : state_(std::make_shared<Lease::State>()) {
  state_->executor = std::move(executor);
  state_->settings = std::move(settings);
  state_->max_open = max_open;
  state_->max_handshakes = max_handshakes;
}

Pool::~Pool() {
  std::vector<std::unique_ptr<Connection>> dropped;
  std::deque<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->free);
    state_->open -= static_cast<int>(dropped.size());
    waiters.swap(state_->waiters);
  }
  for (auto& waiter : waiters) waiter->Set(Grant{});
}

Pool::Counts Pool::counts() const {
  std::lock_guard lock(state_->mutex);
  return {state_->open, static_cast<int>(state_->free.size()), state_->handshakes,
          state_->logins_made, state_->logins_refused};
}

const asio::any_io_executor& Pool::executor() const { return state_->executor; }

int Pool::max_open() const { return state_->max_open; }

asio::awaitable<Result<Pool::Lease>> Pool::Acquire() {
  // Held for the whole call: a waiting Acquire must survive the Pool object.
  const std::shared_ptr<Lease::State> shared = state_;
  auto& state = *shared;
  // A login refused at the server's or the account's connection limit makes
  // the caller wait for a connection this pool already holds, as a cap on
  // open connections would: the work gets done on fewer connections. Only a
  // pool with none to share reports the refusal.
  for (;;) {
    std::shared_ptr<Wakeup> waiter;
    {
      std::lock_guard lock(state.mutex);
      if (state.closed) co_return Fail(poolClosed());
      if (!state.free.empty()) {
        auto connection = std::move(state.free.back());
        state.free.pop_back();
        state.lent.insert(connection.get());
        co_return Lease(shared, std::move(connection));
      }
      // Waiters come first: a slot that comes free goes to the oldest of them.
      if (state.waiters.empty() && state.MayOpenLocked()) {
        ++state.open;
        ++state.handshakes;
      } else {
        waiter = std::make_shared<Wakeup>();
        state.waiters.push_back(waiter);
      }
    }
    if (waiter) {
      Grant grant = co_await waiter->Wait();
      if (grant.connection) co_return Lease(shared, std::move(grant.connection));
      if (!grant.may_open) co_return Fail(poolClosed());
    }

    auto opened = co_await state.LoginOnGrantedSlot();
    if (opened) co_return Lease(shared, std::move(*opened));
    if (opened.error().code() != ErrorCode::kBusy) co_return Fail(opened.error());
    bool none_to_share = false;
    {
      // Nothing open and nothing logging in: no connection will come free,
      // and trying again would only be refused again.
      std::lock_guard lock(state.mutex);
      none_to_share = state.open == 0;
    }
    if (none_to_share) co_return Fail(opened.error());
  }
}

void Pool::OpenAhead(int connections) {
  int logins = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto& state = *state_;
    const int target = state.max_open > 0 ? std::min(connections, state.max_open) : connections;
    // Waiters come first, as in Acquire.
    while (!state.closed && state.waiters.empty() && state.open < target && state.MayOpenLocked()) {
      ++state.open;
      ++state.handshakes;
      ++logins;
    }
  }
  for (int i = 0; i < logins; ++i) {
    asio::co_spawn(
        state_->executor,
        [shared = state_]() -> asio::awaitable<void> {
          // Started from the io thread, the spawn would run the login's first
          // steps at once, ahead of what the caller sends next.
          co_await asio::post(shared->executor, asio::use_awaitable);
          auto opened = co_await shared->LoginOnGrantedSlot();
          // A failed login is left to the Acquire that would have opened
          // this connection: it tries again and reports its own failure.
          if (!opened) co_return;
          // Returned at once: to the oldest waiter, or to the free ones.
          Lease lease(shared, std::move(*opened));
        },
        asio::detached);
  }
}

void Pool::Interrupt() {
  std::deque<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    waiters.swap(state_->waiters);
    for (Connection* connection : state_->lent) connection->Interrupt();
  }
  for (auto& waiter : waiters) waiter->Set(Grant{});
}

asio::awaitable<Result<void>> Pool::Ping(Duration timeout) {
  auto lease = co_await Acquire();
  if (!lease) co_return Fail(lease.error());
  co_return co_await (*lease)->Ping(timeout);
}

asio::awaitable<void> Pool::Close() {
  std::vector<std::unique_ptr<Connection>> free;
  std::deque<std::shared_ptr<Wakeup>> waiters;
  std::shared_ptr<OneShot<bool>> logins_done;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    free.swap(state_->free);
    state_->open -= static_cast<int>(free.size());
    waiters.swap(state_->waiters);
    if (state_->handshakes > 0) {
      if (!state_->logins_done) state_->logins_done = std::make_shared<OneShot<bool>>();
      logins_done = state_->logins_done;
    }
  }
  for (auto& waiter : waiters) waiter->Set(Grant{});
  for (auto& connection : free) co_await connection->Close();
  if (logins_done) co_await logins_done->Wait();
}

}  // namespace platform::mysql
