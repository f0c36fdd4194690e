#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/http/response.h"

namespace platform::http {

// Checks "Authorization: Basic ..." against bcrypt hashes.
//
// bcrypt costs tens of milliseconds by design, so hashing runs on a thread of
// its own, never on the threads that serve connections; and a successful check
// is remembered by user and SHA-256 digest of the password (never the password
// itself), so a scraper that sends the same credentials every few seconds pays
// for one bcrypt only. A name that is not a user is hashed against a user's
// hash all the same, so that it takes as long as a wrong password; hash
// comparisons take the same time wherever they differ.
class BasicAuth {
 public:
  // `users` maps names to bcrypt hashes ($2a$, $2b$, $2y$); at least one.
  explicit BasicAuth(std::map<std::string, std::string> users);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Whether the value of an Authorization header names a user and that
  // user's password. Resumes on the caller's executor.
  boost::asio::awaitable<bool> Check(std::string value);

  // bcrypt runs so far (successful checks answered from memory do not count).
  unsigned long hashes() const { return hashes_.load(); }

  // The password digest a successful check is remembered by.
  using Digest = std::array<unsigned char, 32>;

 private:
  bool Verify(const std::string& user, const std::string& password);
  boost::asio::awaitable<bool> VerifyOnPool(std::string user, std::string password);

  std::map<std::string, std::string> users_;
  std::string dummy_hash_;
  boost::asio::thread_pool hashing_{1};
  std::mutex mu_;
  std::unordered_set<std::string> remembered_;  // user '\0' digest
  std::atomic<unsigned long> hashes_{0};
};

// Answers every request that does not carry the credentials of a user with
// 401 and "WWW-Authenticate: Basic", whatever was wrong (no header, another
// scheme, an unknown user, a wrong password); passes the others to `next`.
Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next);

// Decodes the credentials of a Basic authorization value ("Basic dXNlcjpwdw==").
// False when the scheme is not Basic or the rest is not base 64 of "user:password".
bool ParseBasicCredentials(std::string_view value, std::string& user, std::string& password);

}  // namespace platform::http
