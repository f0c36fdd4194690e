#include "platform/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/buffer.hpp>

#include "platform/core/input_file.h"

namespace platform::http {

namespace ssl = boost::asio::ssl;

namespace {

// The reason of the library's most recent error, or `fallback`.
std::string OpenSslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

Result<std::string> ReadPem(std::string_view key, const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrap(fmt::format("tls_server_config.{}", key)));
  return text;
}

// Adds every certificate of a PEM bundle to the trust store and to the list
// of authorities the server names when it asks for a client certificate.
Result<void> UseClientCas(ssl::context& ctx, const std::string& path) {
  auto pem = ReadPem("client_ca_file", path);
  if (!pem) return Fail(pem.error());
  const auto fail = [&path](std::string_view why) {
    return Fail("tls_server_config.client_ca_file: {}: {}", path, why);
  };
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return fail(OpenSslReason("out of memory"));
  int count = 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const bool added = X509_STORE_add_cert(store, cert) == 1 &&
                       SSL_CTX_add_client_CA(ctx.native_handle(), cert) == 1;
    X509_free(cert);
    if (!added) {
      BIO_free(bio);
      return fail(OpenSslReason("cannot add certificate"));
    }
    ++count;
  }
  BIO_free(bio);
  // Reading stops with "no start line" at the end of the bundle; only an
  // empty bundle or a broken certificate is an error.
  const unsigned long last = ERR_peek_last_error();
  if (count == 0) return fail("no certificate found");
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return fail(OpenSslReason("bad certificate"));
  }
  ERR_clear_error();
  return {};
}

int ProtocolVersion(TlsVersion v) {
  return v == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

TlsContextStore::Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsServerConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(native, ProtocolVersion(config.min_version));
  SSL_CTX_set_max_proto_version(native,
                                config.max_version ? ProtocolVersion(*config.max_version) : 0);
  // Sessions may be resumed also when client certificates are verified.
  static constexpr unsigned char kSessionContext[] = "tablerow";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);

  boost::system::error_code ec;
  auto cert = ReadPem("cert_file", config.cert_file);
  if (!cert) return Fail(cert.error());
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return Fail("tls_server_config.cert_file: {}: {}", config.cert_file, ec.message());

  auto key = ReadPem("key_file", config.key_file);
  if (!key) return Fail(key.error());
  ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Fail("tls_server_config.key_file: {}: {}", config.key_file, ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail("tls_server_config.key_file: {}: {}", config.key_file,
                OpenSslReason("does not match the certificate"));
  }

  const auto accept_any = [](bool, ssl::verify_context&) { return true; };
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      ctx->set_verify_mode(ssl::verify_none);
      break;
    case ClientAuth::kRequestClientCert:
      ctx->set_verify_mode(ssl::verify_peer);
      ctx->set_verify_callback(accept_any);
      break;
    case ClientAuth::kRequireAnyClientCert:
      ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      ctx->set_verify_callback(accept_any);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      ctx->set_verify_mode(ssl::verify_peer);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      break;
  }
  if (!config.client_ca_file.empty()) {
    if (auto r = UseClientCas(*ctx, config.client_ca_file); !r) return Fail(r.error());
  }
  return ctx;
}

Result<std::shared_ptr<TlsContextStore>> TlsContextStore::New(TlsServerConfig config,
                                                              Log error_log) {
  std::shared_ptr<TlsContextStore> store(
      new TlsContextStore(std::move(config), std::move(error_log)));
  store->stamps_ = store->StampFiles();
  auto ctx = MakeTlsContext(store->config_);
  if (!ctx) return Fail(ctx.error());
  store->current_ = std::move(*ctx);
  return store;
}

TlsContextStore::Stamps TlsContextStore::StampFiles() const {
  return {StampOf(config_.cert_file), StampOf(config_.key_file), StampOf(config_.client_ca_file)};
}

std::shared_ptr<ssl::context> TlsContextStore::Current() {
  std::lock_guard lock(mu_);
  const Stamps now = StampFiles();
  if (now == stamps_) return current_;
  // Stamps are taken before reading, so a file written again while it is
  // being read is read once more at the next handshake.
  stamps_ = now;
  auto ctx = MakeTlsContext(config_);
  if (!ctx) {
    if (error_log_) {
      error_log_(fmt::format(
          "TLS files changed but cannot be loaded; keeping the previous ones: {}", ctx.error()));
    }
    return current_;
  }
  current_ = std::move(*ctx);
  ++reloads_;
  return current_;
}

unsigned TlsContextStore::reloads() const {
  std::lock_guard lock(mu_);
  return reloads_;
}

}  // namespace platform::http
