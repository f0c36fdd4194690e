#include "platform/mysql/handle.h"

#include <errmsg.h>
#include <mariadb_version.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// The connector's hook into every read and write of every connection (the
// protocol-trace plugins use it). Exported by the library, not declared in
// its headers.
// NOLINTNEXTLINE(readability-identifier-naming): the connector's own name.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback_function)(int mode, MYSQL* mysql,
                                                                   const unsigned char* buffer,
                                                                   size_t length));

namespace platform::mysql {

bool IsClientError(unsigned int number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) ||
         (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
}

Error FormatError(unsigned int number, const char* message) {
  // The connector's own text for this one prints a dangling pointer.
  if (number == CR_PLUGIN_NOT_ALLOWED) {
    return Error(
        fmt::format("Error {}: the server asked for an authentication method this client refuses "
                    "(allowed: {})",
                    number, kAllowedAuthMethods));
  }
  // The server's or the account's connection limit: a connection already
  // open may serve instead.
  const bool busy = number == 1040 || number == 1203 || number == 1226;
  return Error(fmt::format("Error {}: {}", number, message),
               busy ? ErrorCode::kBusy : ErrorCode::kUnknown);
}

void Abandon(MYSQL* mysql) {
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  mysql_close(mysql);
}

namespace {

// The server name in force on this thread (ServerName::Scope).
thread_local ServerName* current_server_name = nullptr;

}  // namespace

ServerName::Scope::Scope(ServerName* name) : previous_(current_server_name) {
  current_server_name = name;
}

ServerName::Scope::~Scope() { current_server_name = previous_; }

// Called by the connector after each read and write, on the thread of the
// call. The connector sets its host from the one it was handed once the
// greeting is read; its first write after that asks the server for TLS, and
// the handshake, with its check of the certificate against the host,
// follows within the same call, before anything else is sent.
void TakeServerName(int mode, MYSQL* mysql, const unsigned char*, size_t) {
  ServerName* name = current_server_name;
  if (name == nullptr || name->taken_ || mode != 1 || mysql != name->mysql_ ||
      mysql->host == nullptr) {
    return;
  }
  // Allocated as the connector allocates its host, which it frees at close.
  char* copy = strdup(name->name_.c_str());
  if (copy == nullptr) return;  // not taken: the login fails
  std::free(mysql->host);
  mysql->host = copy;
  name->taken_ = true;
}

namespace {

// The connector walks its list of hooks without a lock at every read and
// write, so ours goes in with the first handle, before any connection exists.
void HookServerName() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { ma_pvio_register_callback(1, TakeServerName); });
}

// The connector starts OpenSSL with its first handle, to hash and encrypt
// passwords at login; it never shows OpenSSL's own error texts, whose table is
// most of the memory that start touches. Started here first, OpenSSL leaves
// the table out. A process serving TLS has started it already, texts
// included, for its handshake errors; this then changes nothing.
void StartOpenSslWithoutErrorTexts() {
  static std::once_flag started;
  std::call_once(started,
                 [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr); });
}

}  // namespace

// The TLS options; with kDisabled none is set, as any of them turns TLS on.
bool SetTlsOptions(MYSQL* mysql, const TlsSettings& tls) {
  if (tls.mode == TlsMode::kDisabled) return false;
  my_bool enforce = 1;
  // The name is checked by the connector only when asked to; the chain
  // whenever a CA is given.
  my_bool verify_name = tls.mode == TlsMode::kVerifyIdentity ? 1 : 0;
  const bool verify_chain = tls.mode != TlsMode::kRequired;
  const auto path = [](const std::shared_ptr<const PemFile>& file) {
    return file ? file->path().c_str() : nullptr;
  };
  return mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce) ||
         mysql_optionsv(mysql, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3") ||
         mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_name) ||
         (verify_chain && !tls.ca && !tls.ca_directory.empty() &&
          mysql_optionsv(mysql, MYSQL_OPT_SSL_CAPATH, tls.ca_directory.c_str())) ||
         (verify_chain && (tls.ca || tls.ca_directory.empty()) &&
          mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, path(tls.ca))) ||
         (tls.cert && mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, path(tls.cert))) ||
         (tls.key && mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, path(tls.key)));
}

Result<Handle> NewHandle(const TlsSettings& tls, bool unix_socket) {
  StartOpenSslWithoutErrorTexts();
  HookServerName();
  Handle handle(mysql_init(nullptr), &Abandon);
  if (!handle) return Fail("out of memory for a connection handle");
  MYSQL* mysql = handle.get();
  // Must come before the first _start call, which would crash without it.
  size_t stack_size = kConnectorStackSize;
  unsigned int protocol = unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  unsigned int local_infile = 0;
  my_bool reconnect = 0;
  if (mysql_optionsv(mysql, MYSQL_OPT_NONBLOCK, &stack_size) ||
      mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol) ||
      // "utf8mb4" announces collation 45, utf8mb4_general_ci.
      mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") ||
      mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile) ||
      mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect) ||
      mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthMethods) ||
      // Authentication plugins come from the connector's own directory, never
      // from one that $MARIADB_PLUGIN_DIR names.
      mysql_optionsv(mysql, MYSQL_PLUGIN_DIR, MARIADB_PLUGINDIR) || SetTlsOptions(mysql, tls)) {
    return Fail(FormatError(mysql_errno(mysql), mysql_error(mysql)));
  }
  return handle;
}

}  // namespace platform::mysql
