#include "platform/mysql/pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <limits>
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

// How long a pool keeps its last connection idle while other pools wait for
// the budget: a scrape goes from its ping to its listing and on to its
// counts on one connection, and should not queue again at each step; a
// scrape that waits for counts of others, though, needs it no more.
constexpr auto kIdleGrace = std::chrono::milliseconds(50);

// With a budget, how long a closing connection waits for the server to end
// its session before the slot goes on: a server slow to end it would
// otherwise count it beside the login that took its slot (and may refuse
// that login at MAX_USER_CONNECTIONS).
constexpr auto kServerEndWait = std::chrono::milliseconds(500);

struct Pool::Lease::State final : ConnectionBudget::Member,
                                  std::enable_shared_from_this<Pool::Lease::State> {
  ~State() override {
    // Whatever it still holds goes back, so the budget never loses slots to
    // a pool that is gone.
    if (budget) budget->Give(this, std::numeric_limits<int>::max());
    if (budget && slot_queued) (void)budget->Leave(this);
  }

  asio::any_io_executor io_executor;
  Settings settings;
  int max_open = 0;
  int max_handshakes = 0;
  // Shared with the other pools of the database; null: no limit beyond
  // max_open. Each connection open (or logging in) holds one of its slots.
  std::shared_ptr<ConnectionBudget> budget;

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> free;
  // On loan, for Interrupt: from the moment a connection is handed out until
  // it comes back (a connection handed straight to a waiter stays in it).
  std::unordered_set<Connection*> lent;
  // Taken over from kept connections and not used since: the next Ping
  // checks each.
  std::unordered_set<Connection*> adopted;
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
  // Queued in the budget for a slot (until the slot arrives or it leaves).
  bool slot_queued = false;
  std::unique_ptr<asio::steady_timer> idle_timer;  // for kIdleGrace
  bool idle_timer_armed = false;

  const asio::any_io_executor& executor() const override { return io_executor; }

  bool MayOpenLocked() const {
    return !at_server_limit && (max_open <= 0 || open < max_open) &&
           (max_handshakes <= 0 || handshakes < max_handshakes);
  }

  // A slot of the budget for one more connection, when there is no budget
  // or one is free for the taking. Called locked.
  bool TakeSlotLocked() { return !budget || budget->TryTake(shared_from_this()); }

  // `n` connections fewer open. Their slots go back to the budget only once
  // they are closed (GiveSlots), so that a login that takes a slot never
  // overlaps, at the server, the session that had it. Called locked.
  void DropOpenLocked(int n = 1) { open -= n; }
  void GiveSlots(int n = 1) {
    if (budget && n > 0) budget->Give(this, n);
  }
  // How long closing a connection waits for the server to end the session.
  Duration ServerEndWait() const { return budget ? Duration(kServerEndWait) : Duration::zero(); }

  // Queues for a slot of the budget while a waiter could open a connection
  // but for the budget, and leaves the queue once none could. Called locked,
  // after every change to the waiters or to what may open.
  void SyncSlotQueueLocked() {
    if (!budget) return;
    const bool wants = !closed && !waiters.empty() && MayOpenLocked();
    if (wants && !slot_queued) {
      slot_queued = true;
      budget->Queue(shared_from_this());
    } else if (!wants && slot_queued && budget->Leave(this)) {
      slot_queued = false;
    }
  }

  // Hands the slots that came free to the oldest waiters, each to open a
  // connection of its own. Called locked.
  void GrantOpeningsLocked() {
    // With none of its own left to share, the pool tries a login again.
    if (at_server_limit && open == 0) at_server_limit = false;
    while (!waiters.empty() && MayOpenLocked() && TakeSlotLocked()) {
      ++open;
      ++handshakes;
      waiters.front()->Set(Grant{.connection = nullptr, .may_open = true});
      waiters.pop_front();
    }
    SyncSlotQueueLocked();
  }

  // The slot queued for has come: the oldest waiter logs in on it, or, when
  // none can use it any more, it goes back.
  void SlotGranted() override {
    std::lock_guard lock(mutex);
    slot_queued = false;
    if (!closed && !waiters.empty() && MayOpenLocked()) {
      ++open;
      ++handshakes;
      waiters.front()->Set(Grant{.connection = nullptr, .may_open = true});
      waiters.pop_front();
    } else {
      budget->Give(this);
    }
    GrantOpeningsLocked();
  }

  // Other pools wait for the budget: the free connections go, but for one
  // kept a moment (kIdleGrace) when none is in use.
  void SlotsWanted() override {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mutex);
      idle = ShedIdleLocked(lent.empty() && handshakes == 0 ? 1 : 0);
    }
    CloseIdle(std::move(idle));
  }

  // While the budget is wanted, takes all but `keep` free connections out,
  // their slots given back, for the caller to close; arms the grace timer
  // for any left. Called locked.
  std::vector<std::unique_ptr<Connection>> ShedIdleLocked(size_t keep) {
    std::vector<std::unique_ptr<Connection>> idle;
    if (closed || !budget || !budget->Wanted()) return idle;
    while (free.size() > keep) {
      idle.push_back(std::move(free.back()));
      free.pop_back();
      DropOpenLocked();  // its slot goes back once it is closed
    }
    if (!free.empty()) ArmIdleTimerLocked();
    return idle;
  }

  void ArmIdleTimerLocked() {
    if (idle_timer_armed) return;
    if (!idle_timer) idle_timer = std::make_unique<asio::steady_timer>(io_executor);
    idle_timer_armed = true;
    idle_timer->expires_after(kIdleGrace);
    idle_timer->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      auto self = weak.lock();
      if (!self || error) return;
      std::vector<std::unique_ptr<Connection>> idle;
      {
        std::lock_guard lock(self->mutex);
        self->idle_timer_armed = false;
        // Still nothing in use after the grace: the scrape waits elsewhere.
        if (self->lent.empty() && self->handshakes == 0) idle = self->ShedIdleLocked(0);
      }
      self->CloseIdle(std::move(idle));
    });
  }

  void CloseIdle(std::vector<std::unique_ptr<Connection>> idle);
  // Says goodbye on a connection no longer counted as open, then gives its
  // slot back.
  static asio::awaitable<void> CloseDetached(std::shared_ptr<State> pool,
                                             std::unique_ptr<Connection> connection);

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

}  // namespace

void Pool::Lease::State::CloseIdle(std::vector<std::unique_ptr<Connection>> idle) {
  for (auto& connection : idle) {
    asio::co_spawn(io_executor, CloseDetached(shared_from_this(), std::move(connection)),
                   asio::detached);
  }
}

asio::awaitable<void> Pool::Lease::State::CloseDetached(std::shared_ptr<State> pool,
                                                        std::unique_ptr<Connection> connection) {
  co_await connection->Close(pool->ServerEndWait());
  connection.reset();
  pool->GiveSlots();
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::Lease::State::LoginOnGrantedSlot() {
  auto opened = co_await Connection::Open(io_executor, settings);
  bool was_closed = false;
  {
    std::lock_guard lock(mutex);
    was_closed = closed;
    ++(opened ? logins_made : logins_refused);
    if (!opened && opened.error().code() == ErrorCode::kBusy) at_server_limit = true;
    if (opened && !was_closed) lent.insert(opened->get());
    if (!opened || !was_closed) {
      LoginEndedLocked();
      if (!opened) {
        DropOpenLocked();
        GiveSlots();
      }
      // A login slot came free (and an open slot, if the login failed).
      GrantOpeningsLocked();
    }
  }
  if (!opened) co_return Fail(opened.error());
  if (!was_closed) co_return std::move(*opened);

  // The pool closed while this login ran: the new connection says goodbye
  // before Close may finish.
  co_await (*opened)->Close(ServerEndWait());
  {
    std::lock_guard lock(mutex);
    DropOpenLocked();
    GiveSlots();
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
    discard_ = other.discard_;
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
    pool.adopted.erase(connection.get());
    if (!pool.closed && !discard_ && !connection->broken() && connection->unanswered() == 0) {
      if (!pool.waiters.empty()) {  // it stays lent
        // Straight to the oldest waiter: it resumes holding the connection,
        // with no race for it against newcomers.
        pool.waiters.front()->Set(Grant{.connection = std::move(connection), .may_open = false});
        pool.waiters.pop_front();
        pool.SyncSlotQueueLocked();
        return;
      }
      if (pool.budget && pool.budget->Wanted()) {
        // Others wait for the budget: only the pool's last connection stays,
        // for the scrape's next step, and only a moment if it is not taken.
        if (pool.lent.size() == 1 && pool.handshakes == 0 && pool.free.empty()) {
          pool.lent.erase(connection.get());
          pool.free.push_back(std::move(connection));
          pool.ArmIdleTimerLocked();
          return;
        }
      } else if (static_cast<int>(pool.free.size()) < kMaxIdleConnections) {
        pool.lent.erase(connection.get());
        pool.free.push_back(std::move(connection));
        return;
      }
    }
    pool.lent.erase(connection.get());
    pool.DropOpenLocked();
    pool.GrantOpeningsLocked();
  }
  // Dropped: a broken or discarded one without a word (its destructor), a
  // healthy one (returned after Close, or one more than the pool keeps) with
  // COM_QUIT.
  if (!connection->broken() && !discard_) {
    asio::co_spawn(pool.io_executor, State::CloseDetached(pool_, std::move(connection)),
                   asio::detached);
  } else {
    connection.reset();
    pool.GiveSlots();
  }
}

Pool::Pool(asio::any_io_executor executor, Settings settings, int max_open, int max_handshakes,
           std::shared_ptr<ConnectionBudget> budget)
    : state_(std::make_shared<Lease::State>()) {
  state_->io_executor = std::move(executor);
  state_->settings = std::move(settings);
  state_->max_open = max_open;
  state_->max_handshakes = max_handshakes;
  state_->budget = std::move(budget);
}

Pool::~Pool() {
  std::vector<std::unique_ptr<Connection>> dropped;
  std::deque<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->free);
    state_->DropOpenLocked(static_cast<int>(dropped.size()));
    waiters.swap(state_->waiters);
    state_->SyncSlotQueueLocked();
  }
  for (auto& waiter : waiters) waiter->Set(Grant{});
  const int closed = static_cast<int>(dropped.size());
  dropped.clear();
  state_->GiveSlots(closed);
}

Pool::Counts Pool::counts() const {
  std::lock_guard lock(state_->mutex);
  return {state_->open, static_cast<int>(state_->free.size()), state_->handshakes,
          state_->logins_made, state_->logins_refused};
}

const asio::any_io_executor& Pool::executor() const { return state_->io_executor; }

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
      if (state.waiters.empty() && state.MayOpenLocked() && state.TakeSlotLocked()) {
        ++state.open;
        ++state.handshakes;
      } else {
        waiter = std::make_shared<Wakeup>();
        state.waiters.push_back(waiter);
        state.SyncSlotQueueLocked();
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
    // With a budget, only slots free for the taking: none past those queued.
    while (!state.closed && state.waiters.empty() && state.open < target && state.MayOpenLocked() &&
           state.TakeSlotLocked()) {
      ++state.open;
      ++state.handshakes;
      ++logins;
    }
  }
  for (int i = 0; i < logins; ++i) {
    asio::co_spawn(
        state_->io_executor,
        [shared = state_]() -> asio::awaitable<void> {
          // Started from the io thread, the spawn would run the login's first
          // steps at once, ahead of what the caller sends next.
          co_await asio::post(shared->io_executor, asio::use_awaitable);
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
    state_->SyncSlotQueueLocked();
    for (Connection* connection : state_->lent) connection->Interrupt();
  }
  for (auto& waiter : waiters) waiter->Set(Grant{});
}

void Pool::Adopt(KeptConnections& kept, const std::string& key) {
  auto& state = *state_;
  kept.SetExecutor(state.io_executor);
  const size_t most =
      static_cast<size_t>(state.max_open > 0 ? state.max_open : kMaxIdleConnections);
  std::vector<std::unique_ptr<Connection>> taken = kept.Take(key, state.budget, most);
  if (taken.empty()) return;
  std::lock_guard lock(state.mutex);
  if (state.budget) state.budget->Transfer(&kept, state_, static_cast<int>(taken.size()));
  for (auto& connection : taken) {
    ++state.open;
    state.adopted.insert(connection.get());
    state.free.push_back(std::move(connection));
  }
}

void Pool::Release(KeptConnections& kept, const std::string& key, Duration keep) {
  auto& state = *state_;
  kept.SetExecutor(state.io_executor);
  std::vector<std::unique_ptr<Connection>> leaving;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    leaving.swap(state.free);
    state.DropOpenLocked(static_cast<int>(leaving.size()));
    for (const auto& connection : leaving) state.adopted.erase(connection.get());
    if (state.budget && !leaving.empty()) {
      state.budget->Transfer(state_.get(), kept.shared_from_this(),
                             static_cast<int>(leaving.size()));
    }
  }
  const size_t most =
      static_cast<size_t>(state.max_open > 0 ? state.max_open : kMaxIdleConnections);
  kept.Keep(key, state.budget, std::move(leaving), keep, most);
}

namespace {

// One round of pings on connections taken over from kept ones.
struct PingRound {
  explicit PingRound(int connections) : left(connections) {}
  std::atomic<int> left;
  std::atomic<int> passed{0};
  OneShot<bool> done;
};

}  // namespace

asio::awaitable<Result<void>> Pool::Ping(Duration timeout) {
  std::vector<Lease> adopted;
  {
    std::lock_guard lock(state_->mutex);
    auto& state = *state_;
    for (auto connection = state.free.begin(); connection != state.free.end();) {
      if (!state.adopted.contains(connection->get())) {
        ++connection;
        continue;
      }
      state.adopted.erase(connection->get());
      state.lent.insert(connection->get());
      adopted.push_back(Lease(state_, std::move(*connection)));
      connection = state.free.erase(connection);
    }
  }
  if (!adopted.empty()) {
    auto round = std::make_shared<PingRound>(static_cast<int>(adopted.size()));
    for (Lease& lease : adopted) {
      asio::co_spawn(
          state_->io_executor,
          [round, timeout, lease = std::move(lease)]() mutable -> asio::awaitable<void> {
            {
              Lease pinged = std::move(lease);
              if (co_await pinged->Ping(timeout)) {
                ++round->passed;
              } else {
                pinged.Discard();
              }
            }
            if (--round->left == 0) round->done.Set(true);
          },
          asio::detached);
    }
    co_await round->done.Wait();
    if (round->passed > 0) co_return Result<void>{};
  }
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
    state_->DropOpenLocked(static_cast<int>(free.size()));
    waiters.swap(state_->waiters);
    state_->SyncSlotQueueLocked();
    if (state_->handshakes > 0) {
      if (!state_->logins_done) state_->logins_done = std::make_shared<OneShot<bool>>();
      logins_done = state_->logins_done;
    }
  }
  for (auto& waiter : waiters) waiter->Set(Grant{});
  for (auto& connection : free) {
    co_await connection->Close(state_->ServerEndWait());
    connection.reset();
    state_->GiveSlots();
  }
  if (logins_done) co_await logins_done->Wait();
}

}  // namespace platform::mysql
