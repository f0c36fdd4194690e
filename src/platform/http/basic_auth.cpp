#include "platform/http/basic_auth.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>

namespace platform::http {

namespace asio = boost::asio;

namespace {

// Remembered results beyond this many are forgotten all at once; a scraper
// that finds itself forgotten pays one bcrypt again.
constexpr std::size_t kMaxRemembered = 1024;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base 64 with padding.
bool DecodeBase64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      if (c == '=' && last && j >= 2 && (j == 3 || in[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[j] = Base64Value(c);
      if (v[j] < 0) return false;
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) | (static_cast<unsigned>(v[2]) << 6) |
                          static_cast<unsigned>(v[3]);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

BasicAuth::Digest Sha256(std::string_view text) {
  BasicAuth::Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

bool ParseBasicCredentials(std::string_view value, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  std::string decoded;
  if (!DecodeBase64(value.substr(kScheme.size()), decoded)) return false;
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

namespace {

// Salt and hash of a bcrypt string that no password is expected to match,
// under the cost of the check it stands in for.
constexpr std::string_view kStandInTail = "kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu";

std::string StandInHash(int cost) { return fmt::format("$2b${:02}${}", cost, kStandInTail); }

// The cost written in a hash that the web configuration already checked.
int CostOf(std::string_view hash) {
  if (hash.size() < 7) return 4;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

std::string DigestKey(const BasicAuth::Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Limits limits) : limits_(limits) {
  SetUsers(std::move(users));
  for (int i = 0; i < std::max(limits_.threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

BasicAuth::~BasicAuth() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Checks still queued never ran; their callers end with the server.
  queue_.clear();
}

void BasicAuth::SetUsers(std::map<std::string, std::string> users) {
  std::lock_guard lock(mu_);
  users_ = std::move(users);
  max_cost_ = 4;
  for (const auto& [user, hash] : users_) max_cost_ = std::max(max_cost_, CostOf(hash));
  for (auto it = remembered_.begin(); it != remembered_.end();) {
    const auto user = users_.find(it->first);
    const std::string now = user == users_.end() ? "" : user->second;
    if (now == it->second.hash) {
      ++it;
      continue;
    }
    remembered_count_ -= it->second.by_digest.size();
    it = remembered_.erase(it);
  }
}

bool BasicAuth::has_users() const {
  std::lock_guard lock(mu_);
  return !users_.empty();
}

bool BasicAuth::Verify(const Job& job) {
  // crypt_data is large (tens of kilobytes); one per hashing thread.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ++hashes_;
  const char* out = crypt_r(job.password.c_str(), job.hash.c_str(), data.get());
  work_ += 1ULL << CostOf(job.hash);
  // A password with a NUL byte would be cut short by crypt: never a match.
  const bool whole = job.password.find('\0') == std::string::npos;
  const bool same = out != nullptr && std::strlen(out) == job.hash.size() &&
                    CRYPTO_memcmp(out, job.hash.data(), job.hash.size()) == 0;
  // bcrypt's work doubles with each step of cost, so hashing once at each
  // cost from the user's up to the highest makes up the difference.
  for (int cost = CostOf(job.hash); cost < job.cost; ++cost) {
    crypt_r("", StandInHash(cost).c_str(), data.get());
    work_ += 1ULL << cost;
  }
  return job.known && whole && same;
}

bool BasicAuth::Enqueue(Job& job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= limits_.queued) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void BasicAuth::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.closed && job.closed->closed()) {
      ++dropped_;
      job.done(std::nullopt);
      continue;
    }
    job.done(Verify(job));
  }
}

// The outcome of a hashing job: nothing when the queue was full; an empty
// result when it was dropped.
asio::awaitable<std::optional<std::optional<bool>>> BasicAuth::Hash(Job job) {
  using Outcome = std::optional<std::optional<bool>>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [this](auto handler, Job pending) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The caller's executor, kept busy until the answer is back.
        auto executor = asio::prefer(asio::get_associated_executor(*shared),
                                     asio::execution::outstanding_work.tracked);
        auto reply = [shared, executor](Outcome outcome) {
          asio::post(executor, [shared, outcome] { std::move (*shared)(outcome); });
        };
        pending.done = [reply](std::optional<bool> result) { reply(Outcome(result)); };
        if (!Enqueue(pending)) reply(std::nullopt);
      },
      asio::use_awaitable, std::move(job));
}

asio::awaitable<BasicAuth::Verdict> BasicAuth::Check(std::string value,
                                                     std::shared_ptr<const CloseSignal> closed) {
  std::string user, password;
  if (!ParseBasicCredentials(value, user, password)) co_return Verdict::kRefused;
  Job job;
  const std::string digest = DigestKey(Sha256(password));
  {
    std::lock_guard lock(mu_);
    const auto known = users_.find(user);
    job.known = known != users_.end();
    job.cost = max_cost_;
    job.hash = job.known ? known->second : StandInHash(max_cost_);
    if (const auto it = remembered_.find(user); it != remembered_.end()) {
      if (const auto result = it->second.by_digest.find(digest);
          result != it->second.by_digest.end()) {
        co_return result->second ? Verdict::kAllowed : Verdict::kRefused;
      }
    }
  }
  const std::string hash = job.known ? job.hash : std::string();
  job.password = std::move(password);
  job.closed = std::move(closed);
  const auto outcome = co_await Hash(std::move(job));
  if (!outcome) co_return Verdict::kBusy;
  if (!*outcome) co_return Verdict::kRefused;
  const bool ok = **outcome;
  {
    std::lock_guard lock(mu_);
    // Remembered only against the hash the user still has.
    const auto now = users_.find(user);
    if ((now == users_.end() ? std::string() : now->second) == hash) {
      if (remembered_count_ >= kMaxRemembered) {
        remembered_.clear();
        remembered_count_ = 0;
      }
      Remembered& entry = remembered_[user];
      entry.hash = hash;
      if (entry.by_digest.emplace(digest, ok).second) ++remembered_count_;
    }
  }
  co_return ok ? Verdict::kAllowed : Verdict::kRefused;
}

namespace {

// A coroutine of its own rather than a lambda's: it holds what it uses by
// value, so it needs nothing of the function object that started it.
asio::awaitable<Response> AuthenticateThen(std::shared_ptr<BasicAuth> auth,
                                           std::shared_ptr<const Handler> next, const Request& r) {
  const BasicAuth::Verdict verdict =
      co_await auth->Check(std::string(r.Header("Authorization")), r.client_closed);
  if (verdict == BasicAuth::Verdict::kAllowed) co_return co_await (*next)(r);
  if (verdict == BasicAuth::Verdict::kBusy) co_return ErrorReply("Too Many Requests", 429);
  Response refused = ErrorReply("Unauthorized", 401);
  refused.header.set(boost::beast::http::field::www_authenticate, "Basic");
  co_return refused;
}

}  // namespace

Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next) {
  auto inner = std::make_shared<const Handler>(std::move(next));
  return [auth = std::move(auth), inner = std::move(inner)](const Request& r) {
    return AuthenticateThen(auth, inner, r);
  };
}

}  // namespace platform::http
