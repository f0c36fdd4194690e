#include "platform/http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

namespace platform::http {

namespace asio = boost::asio;

namespace {

// Remembered successes beyond this many are forgotten all at once; a scraper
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

std::string RememberKey(std::string_view user, const BasicAuth::Digest& digest) {
  std::string key(user);
  key += '\0';
  key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return key;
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

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  // A name that is no user is checked against a real user's hash, so it
  // costs what that user's wrong password costs; the outcome is thrown away.
  if (!users_.empty()) dummy_hash_ = users_.begin()->second;
}

BasicAuth::~BasicAuth() { hashing_.join(); }

bool BasicAuth::Verify(const std::string& user, const std::string& password) {
  const auto it = users_.find(user);
  const bool known = it != users_.end();
  const std::string& hash = known ? it->second : dummy_hash_;
  // crypt_data is large (tens of kilobytes); one per hashing thread.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ++hashes_;
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A password with a NUL byte would be cut short by crypt: never a match.
  const bool whole = password.find('\0') == std::string::npos;
  const bool same = out != nullptr && std::strlen(out) == hash.size() &&
                    CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  return known && whole && same;
}

asio::awaitable<bool> BasicAuth::VerifyOnPool(std::string user, std::string password) {
  co_return Verify(user, password);
}

asio::awaitable<bool> BasicAuth::Check(std::string value) {
  std::string user, password;
  if (!ParseBasicCredentials(value, user, password)) co_return false;
  const std::string key = RememberKey(user, Sha256(password));
  {
    std::lock_guard lock(mu_);
    if (remembered_.contains(key)) co_return true;
  }
  const bool ok = co_await asio::co_spawn(
      hashing_, VerifyOnPool(std::move(user), std::move(password)), asio::use_awaitable);
  if (ok) {
    std::lock_guard lock(mu_);
    if (remembered_.size() >= kMaxRemembered) remembered_.clear();
    remembered_.insert(key);
  }
  co_return ok;
}

namespace {

// A coroutine of its own rather than a lambda's: it holds what it uses by
// value, so it needs nothing of the function object that started it.
asio::awaitable<Response> AuthenticateThen(std::shared_ptr<BasicAuth> auth,
                                           std::shared_ptr<const Handler> next, const Request& r) {
  if (co_await auth->Check(std::string(r.Header("Authorization")))) co_return co_await (*next)(r);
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
