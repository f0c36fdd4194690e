#include "platform/mysql/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/mysql/one_shot.h"

namespace platform::mysql {

namespace asio = boost::asio;
using Wakeup = OneShot<bool>;

struct Pool::Lease::State {
  asio::any_io_executor executor;
  Settings settings;
  int max_open = 0;
  int max_handshakes = 0;

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> free;
  int open = 0;        // open or logging in: what max_open counts
  int handshakes = 0;  // logging in
  bool closed = false;
  std::deque<std::shared_ptr<Wakeup>> waiters;
  std::shared_ptr<Wakeup> logins_done;  // Close waits on it for logins in flight

  // Wakes the longest waiter: one connection or login slot came free, and
  // every waiter wants the same thing, so one is enough. Called locked.
  void WakeOneLocked() {
    if (waiters.empty()) return;
    waiters.front()->Set(true);
    waiters.pop_front();
  }

  // A login ended; the last one of a closed pool lets Close finish.
  void LoginEndedLocked() {
    --handshakes;
    if (handshakes == 0 && logins_done) logins_done->Set(true);
  }
};

namespace {

asio::awaitable<void> CloseDetached(std::unique_ptr<Connection> connection) {
  co_await connection->Close();
}

}  // namespace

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
  bool closed = false;
  {
    std::lock_guard lock(pool_->mutex);
    closed = pool_->closed;
    if (!closed && !connection->broken()) {
      pool_->free.push_back(std::move(connection));
    } else {
      --pool_->open;
    }
    pool_->WakeOneLocked();
  }
  if (!connection) return;
  // Dropped: a broken one without a word (its destructor), a healthy one
  // returned after Close with COM_QUIT.
  if (closed && !connection->broken()) {
    asio::co_spawn(pool_->executor, CloseDetached(std::move(connection)), asio::detached);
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
  for (auto& waiter : waiters) waiter->Set(false);
}

Pool::Counts Pool::counts() const {
  std::lock_guard lock(state_->mutex);
  return {state_->open, static_cast<int>(state_->free.size()), state_->handshakes};
}

asio::awaitable<Result<Pool::Lease>> Pool::Acquire() {
  const auto closed_error = [] { return Fail("connection pool is closed"); };
  // Held for the whole call: a waiting Acquire must survive the Pool object.
  const std::shared_ptr<Lease::State> shared = state_;
  auto& state = *shared;
  bool retry = false;
  for (;;) {
    auto waiter = std::make_shared<Wakeup>();
    {
      std::lock_guard lock(state.mutex);
      if (state.closed) co_return closed_error();
      if (!state.free.empty()) {
        auto connection = std::move(state.free.back());
        state.free.pop_back();
        co_return Lease(shared, std::move(connection));
      }
      const bool may_open = state.max_open <= 0 || state.open < state.max_open;
      const bool may_log_in = state.max_handshakes <= 0 || state.handshakes < state.max_handshakes;
      if (may_open && may_log_in) {
        ++state.open;
        ++state.handshakes;
        break;
      }
      // A waiter that lost its turn to a newcomer keeps its place in front.
      if (retry) {
        state.waiters.push_front(waiter);
      } else {
        state.waiters.push_back(waiter);
      }
    }
    co_await waiter->Wait();
    retry = true;
  }

  auto opened = co_await Connection::Open(state.executor, state.settings);
  bool closed = false;
  {
    std::lock_guard lock(state.mutex);
    closed = state.closed;
    if (!opened || !closed) {
      state.LoginEndedLocked();
      if (!opened) --state.open;
      // A login slot came free (and an open slot, if the login failed).
      state.WakeOneLocked();
    }
  }
  if (!opened) co_return Fail(opened.error());
  if (!closed) co_return Lease(shared, std::move(*opened));

  // The pool closed while this login ran: the new connection says goodbye
  // before Close may finish.
  co_await (*opened)->Close();
  {
    std::lock_guard lock(state.mutex);
    --state.open;
    state.LoginEndedLocked();
  }
  co_return closed_error();
}

asio::awaitable<Result<void>> Pool::Ping() {
  auto lease = co_await Acquire();
  if (!lease) co_return Fail(lease.error());
  co_return co_await (*lease)->Ping();
}

asio::awaitable<void> Pool::Close() {
  std::vector<std::unique_ptr<Connection>> free;
  std::deque<std::shared_ptr<Wakeup>> waiters;
  std::shared_ptr<Wakeup> logins_done;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    free.swap(state_->free);
    state_->open -= static_cast<int>(free.size());
    waiters.swap(state_->waiters);
    if (state_->handshakes > 0) {
      if (!state_->logins_done) state_->logins_done = std::make_shared<Wakeup>();
      logins_done = state_->logins_done;
    }
  }
  for (auto& waiter : waiters) waiter->Set(false);
  for (auto& connection : free) co_await connection->Close();
  if (logins_done) co_await logins_done->Wait();
}

}  // namespace platform::mysql
