#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/close_signal.h"
#include "platform/http/response.h"

namespace platform::http {

// Checks "Authorization: Basic ..." against bcrypt hashes.
//
// bcrypt costs tens of milliseconds by design, so hashing runs on threads of
// its own, never on the threads that serve connections, and its work is
// bounded: a check that finds the queue full is answered at once as busy
// (the caller says 429), and a queued check whose client has closed its
// connection is dropped unhashed. Results are remembered by user, the user's
// hash and the SHA-256 digest of the password (never the password itself),
// successes and failures alike, so a scraper that sends the same credentials
// every few seconds pays for one bcrypt only and a flood of one wrong
// password for one.
//
// Every check that hashes costs what the most expensive user's hash costs: a
// name that is not a user is hashed at that cost, and a user whose hash is
// cheaper is followed by hashing that makes up the difference. So neither the
// time nor the thread's load tells whether a name is a user. Hash
// comparisons take the same time wherever they differ.
class BasicAuth {
 public:
  struct Limits {
    int threads = 2;         // hashing threads
    std::size_t queued = 8;  // checks waiting for a thread; more are busy
  };

  // `users` maps names to bcrypt hashes ($2a$, $2b$, $2y$).
  explicit BasicAuth(std::map<std::string, std::string> users) : BasicAuth(std::move(users), {}) {}
  BasicAuth(std::map<std::string, std::string> users, Limits limits);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Replaces the users, as a reloaded file does; remembered results of users
  // whose hash changed or who are gone are forgotten.
  void SetUsers(std::map<std::string, std::string> users);
  bool has_users() const;

  enum class Verdict {
    kAllowed,  // a user and that user's password
    kRefused,  // anything else: no header, another scheme, unknown user, wrong password
    kBusy,     // the hashing queue is full; nothing was checked
  };

  // Checks the value of an Authorization header. `closed`, when given, is
  // the client's connection: a check still queued when it closes is dropped
  // (kRefused). Resumes on the caller's executor.
  boost::asio::awaitable<Verdict> Check(std::string value,
                                        std::shared_ptr<const CloseSignal> closed = nullptr);

  // bcrypt runs so far (those that only make up a cheaper hash's cost and
  // checks answered from memory do not count).
  unsigned long hashes() const { return hashes_.load(); }
  // Queued checks dropped because their client had gone.
  unsigned long dropped() const { return dropped_.load(); }
  // The work of every bcrypt run so far, in runs of cost 0 (2^cost each), the
  // runs that make up a cheaper hash's cost included.
  unsigned long long work() const { return work_.load(); }

  // The password digest a result is remembered by.
  using Digest = std::array<unsigned char, 32>;

 private:
  struct Job {
    std::string password;
    std::string hash;  // the user's, or one at `cost` that matches nothing
    bool known = false;
    int cost = 0;  // what every check costs
    std::shared_ptr<const CloseSignal> closed;
    std::function<void(std::optional<bool>)> done;  // nothing: dropped
  };

  bool Enqueue(Job& job);
  void Work();
  bool Verify(const Job& job);
  boost::asio::awaitable<std::optional<std::optional<bool>>> Hash(Job job);

  // What a user's results were computed against, and the results.
  struct Remembered {
    std::string hash;
    std::unordered_map<std::string, bool> by_digest;
  };

  const Limits limits_;
  mutable std::mutex mu_;  // users_, max_cost_, remembered_, queue_, stopping_
  std::map<std::string, std::string> users_;
  int max_cost_ = 4;
  std::map<std::string, Remembered> remembered_;
  std::size_t remembered_count_ = 0;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned long> hashes_{0};
  std::atomic<unsigned long> dropped_{0};
  std::atomic<unsigned long long> work_{0};
};

// Answers every request that does not carry the credentials of a user with
// 401 and "WWW-Authenticate: Basic", whatever was wrong (no header, another
// scheme, an unknown user, a wrong password), and with 429 when the hashing
// queue is full; passes the others to `next`.
Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next);

// Decodes the credentials of a Basic authorization value ("Basic dXNlcjpwdw==").
// False when the scheme is not Basic or the rest is not base 64 of "user:password".
bool ParseBasicCredentials(std::string_view value, std::string& user, std::string& password);

}  // namespace platform::http
