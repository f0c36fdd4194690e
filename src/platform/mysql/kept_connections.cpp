/*
 * Holds idle logged-in connections under one settings key and one budget, so that a later caller
 * with the same pair can reuse them. Keep files them with an expiry and arms a timer; Take hands
 * them back, and expiry, a queue for slots or Close empties the store. These paths move
 * connections out of kept_ under the mutex, and a slot goes back to its budget only once its
 * connection has been closed and destroyed. The executor must be set before the first Keep, since
 * both the timer and the background closes run on it.
 */
#include "platform/mysql/kept_connections.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <string_view>
#include <utility>

namespace platform::mysql {

namespace asio = boost::asio;

namespace {

// As the pool waits: a slot goes on only once the server has ended the
// session, so that a login on it never meets the session it replaces.
constexpr auto kServerEndWait = std::chrono::milliseconds(500);

// Each field with its length ahead of it, so that no two settings run
// together into the same bytes.
class KeyBuilder {
 public:
  KeyBuilder& Add(std::string_view text) {
    // The cast picks the number overload, so "ab" becomes eight bytes holding 2 and then the two
    // letters.
    Add(static_cast<int64_t>(text.size()));
    key_.append(text);
    return *this;
  }
  KeyBuilder& Add(int64_t number) {
    key_.append(reinterpret_cast<const char*>(&number), sizeof number);
    return *this;
  }
  // The leading 1 or 0 keeps a missing file apart from an empty one: a null adds just 0, an empty
  // file adds 1 and then length 0. The contents go in rather than the path, so a file with new
  // contents gives a new key.
  KeyBuilder& Add(const std::shared_ptr<const PemFile>& file) {
    return file ? Add(int64_t{1}).Add(file->pem()) : Add(int64_t{0});
  }
  std::string Take() { return std::move(key_); }

 private:
  std::string key_;
};

}  // namespace

// A setting that affects the login must be added here, or connections made with its old value
// would be handed out under the new one.
std::string SettingsKey(const Settings& settings) {
  KeyBuilder key;
  key.Add(settings.host)
      .Add(settings.port)
      .Add(settings.socket)
      .Add(settings.user)
      .Add(settings.password)
      .Add(settings.database)
      .Add(static_cast<int64_t>(settings.connect_timeout.count()))
      .Add(int64_t{settings.read_packet_limit})
      .Add(static_cast<int64_t>(settings.tls.mode))
      .Add(settings.tls.ca)
      .Add(settings.tls.ca_directory)
      .Add(settings.tls.cert)
      .Add(settings.tls.key)
      .Add(settings.tls.server_name);
  return key.Take();
}

KeptConnections::~KeptConnections() {
  // Slots go back in one call, as no background close can start here: shared_from_this no longer
  // works in a destructor.
  if (budget_) budget_->Give(this, static_cast<int>(kept_.size()));
}

void KeptConnections::SetExecutor(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  if (!executor_) executor_ = std::move(executor);
}

// The slots are not given back here; the caller owes the budget one for each connection returned.
std::vector<std::unique_ptr<Connection>> KeptConnections::TakeAllLocked() {
  std::vector<std::unique_ptr<Connection>> taken;
  taken.reserve(kept_.size());
  for (Kept& kept : kept_) taken.push_back(std::move(kept.connection));
  kept_.clear();
  return taken;
}

void KeptConnections::Keep(const std::string& key, const std::shared_ptr<ConnectionBudget>& budget,
                           std::vector<std::unique_ptr<Connection>> connections, Duration keep,
                           size_t most) {
  std::vector<std::unique_ptr<Connection>> closing;
  std::shared_ptr<ConnectionBudget> closing_budget = budget;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || key != key_ || budget != budget_) {
      std::vector<std::unique_ptr<Connection>> old = TakeAllLocked();
      // Must come before budget_ is replaced: the old connections hold slots of the old budget,
      // not of the one passed in.
      if (!old.empty()) CloseInBackground(std::move(old), budget_);
      key_ = key;
      budget_ = budget;
    }
    const auto until = std::chrono::steady_clock::now() + keep;
    // Someone waits for a slot already: the slots go on now, as they would
    // have from the pool, instead of waiting out the time kept.
    const bool wanted = budget && budget->Wanted();
    for (auto& connection : connections) {
      // The limit counts what earlier calls left: with most at 4 and three kept, the first of two
      // new connections stays and the second closes.
      if (!closed_ && !wanted && kept_.size() < most) {
        kept_.push_back(Kept{.connection = std::move(connection), .until = until});
      } else {
        closing.push_back(std::move(connection));
      }
    }
    if (!kept_.empty()) ArmLocked();
  }
  if (!closing.empty()) CloseInBackground(std::move(closing), std::move(closing_budget));
}

std::vector<std::unique_ptr<Connection>> KeptConnections::Take(
    const std::string& key, const std::shared_ptr<ConnectionBudget>& budget, size_t most) {
  std::vector<std::unique_ptr<Connection>> taken;
  std::vector<std::unique_ptr<Connection>> closing;
  std::shared_ptr<ConnectionBudget> closing_budget;
  {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return taken;
    closing_budget = budget_;
    if (closed_ || key != key_ || budget != budget_) {
      closing = TakeAllLocked();
    } else {
      // With A, B and C kept in that order and most at 2, C and B are taken and A closes. The
      // timer stays armed; Expire copes with finding nothing due.
      while (!kept_.empty() && (most == 0 || taken.size() < most)) {
        taken.push_back(std::move(kept_.back().connection));
        kept_.pop_back();
      }
      // More kept than the scrape may have open: they would only wait.
      closing = TakeAllLocked();
    }
  }
  if (!closing.empty()) CloseInBackground(std::move(closing), std::move(closing_budget));
  return taken;
}

asio::awaitable<void> KeptConnections::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::shared_ptr<ConnectionBudget> budget;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the store, so a Keep that runs later sees it and closes
    // what it was given.
    closed_ = true;
    closing = TakeAllLocked();
    budget = budget_;
    if (auto armed = timer_.lock()) armed->cancel();
    armed_for_.reset();
  }
  // Runs without the lock, which must not be held across a suspension. The caller keeps this
  // object alive until the coroutine ends.
  for (auto& connection : closing) {
    co_await connection->Close();
    connection.reset();
    if (budget) budget->Give(this);
  }
}

size_t KeptConnections::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

void KeptConnections::SlotGranted() {
  // Never queues; a slot that came all the same goes back.
  std::lock_guard lock(mutex_);
  if (budget_) budget_->Give(this);
}

void KeptConnections::SlotsWanted() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::shared_ptr<ConnectionBudget> budget;
  {
    std::lock_guard lock(mutex_);
    closing = TakeAllLocked();
    budget = budget_;
  }
  if (!closing.empty()) CloseInBackground(std::move(closing), std::move(budget));
}

void KeptConnections::CloseInBackground(std::vector<std::unique_ptr<Connection>> connections,
                                        std::shared_ptr<ConnectionBudget> budget) {
  for (auto& connection : connections) {
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), connection = std::move(connection),
         budget]() mutable -> asio::awaitable<void> {
          co_await connection->Close(budget ? Duration(kServerEndWait) : Duration::zero());
          connection.reset();
          if (budget) budget->Give(self.get());
        },
        asio::detached);
  }
}

void KeptConnections::ArmLocked() {
  // The order of arrival is not the order of expiry, as each Keep brings its own duration: one
  // kept for 10 s just after another kept for 60 s is due first. The list must not be empty, as
  // the result is dereferenced.
  const auto earliest =
      std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
        return a.until < b.until;
      })->until;
  // A timer set too early does no harm: Expire closes only what is due and arms again for the
  // rest.
  if (armed_for_ && *armed_for_ <= earliest) return;
  if (auto armed = timer_.lock()) armed->cancel();
  auto timer = std::make_shared<asio::steady_timer>(executor_, earliest);
  timer_ = timer;
  armed_for_ = earliest;
  // The handler holds the timer, which would otherwise be destroyed on return and its wait
  // cancelled. It holds this object only weakly, so a pending expiry does not prolong its life.
  timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->Expire();
  });
}

void KeptConnections::Expire() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::shared_ptr<ConnectionBudget> budget;
  {
    std::lock_guard lock(mutex_);
    // Without this, the time just passed would still count as armed and, being earlier than any
    // expiry left, would make ArmLocked return without a new timer.
    armed_for_.reset();
    const auto now = std::chrono::steady_clock::now();
    for (auto kept = kept_.begin(); kept != kept_.end();) {
      if (kept->until <= now) {
        closing.push_back(std::move(kept->connection));
        kept = kept_.erase(kept);
      } else {
        ++kept;
      }
    }
    budget = budget_;
    if (!kept_.empty()) ArmLocked();
  }
  if (!closing.empty()) CloseInBackground(std::move(closing), std::move(budget));
}

}  // namespace platform::mysql
