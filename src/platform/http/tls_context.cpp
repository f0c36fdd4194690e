#include "platform/http/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/input_file.h"

namespace platform::http {

namespace ssl = boost::asio::ssl;

namespace {

// ECDHE with AEAD, AES-128 first as in the other exporters' defaults.
constexpr const char* kDefaultTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr Curve kDefaultCurves[] = {Curve::kX25519, Curve::kP256, Curve::kP384, Curve::kP521};

// The reason of the library's most recent error, or `fallback`.
std::string OpenSslReason(std::string_view fallback) {
  // Emptying the whole queue, not just the entry used, keeps a stale error of this thread from
  // explaining some later failure.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  // The library returns null for a code it has no text for.
  return reason != nullptr ? reason : std::string(fallback);
}

// A PEM input: a file named by `file_key`, or the text of `text_key`.
struct Pem {
  std::string key;    // the key it came from
  std::string where;  // the file, or "inline"
  std::string text;
};

Result<Pem> ReadPem(std::string_view file_key, const std::string& path, std::string_view text_key,
                    const std::string& text) {
  if (path.empty()) return Pem{std::string(text_key), "inline", text};
  auto read = platform::ReadFile(path);
  if (!read) return Fail(read.error().Wrap(fmt::format("tls_server_config.{}", file_key)));
  return Pem{std::string(file_key), path, std::move(*read)};
}

// Adds every certificate of a PEM bundle to the trust store and to the list
// of authorities the server names when it asks for a client certificate.
Result<void> UseClientCas(ssl::context& ctx, const Pem& pem) {
  const auto fail = [&pem](std::string_view why) {
    return Fail("tls_server_config.{}: {}: {}", pem.key, pem.where, why);
  };
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size()));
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

// The group's number on the wire and the library's identifier.
struct Group {
  std::uint16_t wire;
  int nid;
};
Group GroupOf(Curve c) {
  switch (c) {
    case Curve::kX25519:
      return {29, NID_X25519};
    case Curve::kP256:
      return {23, NID_X9_62_prime256v1};
    case Curve::kP384:
      return {24, NID_secp384r1};
    case Curve::kP521:
      return {25, NID_secp521r1};
  }
  return {0, 0};
}

// The server's order of groups, packed into the callback's argument (a byte
// per group, most preferred lowest, 0xFF ends), so that it needs no storage
// that must outlive the context.
std::uintptr_t PackCurves(const std::vector<Curve>& curves) {
  std::uintptr_t packed = ~std::uintptr_t{0};
  for (std::size_t i = curves.size(); i-- > 0;) {
    packed = (packed << 8) | static_cast<std::uintptr_t>(curves[i]);
  }
  return packed;
}

// Leaves the handshake one group: the server's most preferred among those
// the client lists, so that the server's order decides even when the
// client's key share is for another group (the library then asks for a new
// share). Clients that list no group known here keep the whole list.
int ChooseGroup(SSL* ssl, int* /*alert*/, void* arg) {
  const unsigned char* ext = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &size) != 1 || size < 2) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  const std::size_t list = (std::size_t{ext[0]} << 8) | ext[1];
  if (list + 2 > size) return SSL_CLIENT_HELLO_SUCCESS;
  for (auto packed = reinterpret_cast<std::uintptr_t>(arg); (packed & 0xFF) != 0xFF; packed >>= 8) {
    const Group want = GroupOf(static_cast<Curve>(packed & 0xFF));
    for (std::size_t i = 2; i + 1 < list + 2; i += 2) {
      if (((std::uint16_t{ext[i]} << 8) | ext[i + 1]) != want.wire) continue;
      SSL_set1_groups(ssl, &want.nid, 1);
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                 unsigned int in_size, void*) {
  for (unsigned int i = 0; i < in_size;) {
    const unsigned int n = in[i];
    if (i + 1 + n > in_size) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
      *out = in + i + 1;
      *out_size = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// How a client certificate is checked, kept with the context.
struct ClientCheck {
  bool verify = false;            // against the authorities
  std::vector<std::string> sans;  // one of these must be named; empty: any
};

void FreeClientCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientCheck*>(ptr);
}

int ClientCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeClientCheck);
  return index;
}

// The subject alternative names of a certificate as text: DNS names, e-mail
// addresses, IP addresses (in their usual text form) and URIs.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    const auto text = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    switch (name->type) {
      case GEN_DNS:
        names.push_back(text(name->d.dNSName));
        break;
      case GEN_EMAIL:
        names.push_back(text(name->d.rfc822Name));
        break;
      case GEN_URI:
        names.push_back(text(name->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        char buf[INET6_ADDRSTRLEN] = {};
        const int family = ASN1_STRING_length(ip) == 4    ? AF_INET
                           : ASN1_STRING_length(ip) == 16 ? AF_INET6
                                                          : 0;
        if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(ip), buf, sizeof buf)) {
          names.emplace_back(buf);
        }
        break;
      }
      default:
        break;
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// Replaces the library's check of a client's chain: verifies it when the
// mode says so, then looks for an allowed name in the leaf.
int CheckClientChain(X509_STORE_CTX* store, void* arg) {
  const auto* check = static_cast<const ClientCheck*>(arg);
  if (check->verify && X509_verify_cert(store) <= 0) return 0;
  if (check->sans.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    for (const std::string& name : SubjectAltNames(leaf)) {
      if (std::find(check->sans.begin(), check->sans.end(), name) != check->sans.end()) return 1;
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Result<void> UseSuites(SSL_CTX* native, const TlsServerConfig& config) {
  std::string list;
  for (const CipherSuite& suite : config.cipher_suites) {
    if (suite.openssl.empty()) continue;
    if (!list.empty()) list += ':';
    list += suite.openssl;
  }
  if (list.empty()) list = kDefaultTls12Suites;
  if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1) ERR_clear_error();
  // A suite the library lacks, or has disabled, is left out silently above.
  STACK_OF(SSL_CIPHER)* have = SSL_CTX_get_ciphers(native);
  for (const CipherSuite& suite : config.cipher_suites) {
    if (suite.openssl.empty()) continue;
    bool found = false;
    for (int i = 0; have != nullptr && i < sk_SSL_CIPHER_num(have); ++i) {
      if (suite.openssl == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(have, i))) found = true;
    }
    if (!found) {
      return Fail("tls_server_config.cipher_suites: {} ({}) is not available in this OpenSSL",
                  suite.name, suite.openssl);
    }
  }
  if (SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
    return Fail("tls_server_config.cipher_suites: {}", OpenSslReason("cannot set TLS 1.3 suites"));
  }
  return {};
}

Result<void> UseCurves(SSL_CTX* native, const TlsServerConfig& config) {
  std::vector<Curve> curves = config.curve_preferences;
  if (curves.empty()) curves.assign(std::begin(kDefaultCurves), std::end(kDefaultCurves));
  std::vector<int> nids;
  for (Curve c : curves) {
    const int nid = GroupOf(c).nid;
    if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
  }
  if (SSL_CTX_set1_groups(native, nids.data(), static_cast<int>(nids.size())) != 1) {
    return Fail("tls_server_config.curve_preferences: {}",
                OpenSslReason("a curve is not available in this OpenSSL"));
  }
  SSL_CTX_set_client_hello_cb(native, &ChooseGroup,
                              reinterpret_cast<void*>(PackCurves(curves)));  // NOLINT
  return {};
}

Result<void> UseClientAuth(ssl::context& ctx, const TlsServerConfig& config) {
  SSL_CTX* native = ctx.native_handle();
  auto check = std::make_unique<ClientCheck>();
  check->sans = config.client_allowed_sans;
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      ctx.set_verify_mode(ssl::verify_none);
      return {};
    case ClientAuth::kRequestClientCert:
      ctx.set_verify_mode(ssl::verify_peer);
      break;
    case ClientAuth::kRequireAnyClientCert:
      ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      ctx.set_verify_mode(ssl::verify_peer);
      check->verify = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      check->verify = true;
      break;
  }
  if (!config.client_ca_file.empty() || !config.client_ca.empty()) {
    auto pem = ReadPem("client_ca_file", config.client_ca_file, "client_ca", config.client_ca);
    if (!pem) return Fail(pem.error());
    if (auto r = UseClientCas(ctx, *pem); !r) return Fail(r.error());
  } else if (check->verify) {
    // No authority named: the system's, as the other exporters do.
    if (SSL_CTX_set_default_verify_paths(native) != 1) ERR_clear_error();
  }
  ClientCheck* kept = check.release();
  SSL_CTX_set_ex_data(native, ClientCheckIndex(), kept);
  SSL_CTX_set_cert_verify_callback(native, &CheckClientChain, kept);
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsServerConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  if (config.prefer_server_cipher_suites) {
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  // TLS 1.0 and 1.1 are not offered whatever min_version says: the system's
  // OpenSSL refuses them at its default security level anyway.
  SSL_CTX_set_min_proto_version(native,
                                ProtocolVersion(std::max(config.min_version, TlsVersion::kTls12)));
  SSL_CTX_set_max_proto_version(native, ProtocolVersion(config.max_version));
  // Sessions may be resumed also when client certificates are verified.
  static constexpr unsigned char kSessionContext[] = "tablerow";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(native, &SelectHttp11, nullptr);

  boost::system::error_code ec;
  auto cert = ReadPem("cert_file", config.cert_file, "cert", config.cert);
  if (!cert) return Fail(cert.error());
  ctx->use_certificate_chain(boost::asio::buffer(cert->text), ec);
  if (ec) return Fail("tls_server_config.{}: {}: {}", cert->key, cert->where, ec.message());

  auto key = ReadPem("key_file", config.key_file, "key", config.key);
  if (!key) return Fail(key.error());
  ctx->use_private_key(boost::asio::buffer(key->text), ssl::context::pem, ec);
  if (ec) return Fail("tls_server_config.{}: {}: {}", key->key, key->where, ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail("tls_server_config.{}: {}: {}", key->key, key->where,
                OpenSslReason("does not match the certificate"));
  }

  if (auto r = UseSuites(native, config); !r) return Fail(r.error());
  if (auto r = UseCurves(native, config); !r) return Fail(r.error());
  if (auto r = UseClientAuth(*ctx, config); !r) return Fail(r.error());
  return ctx;
}

}  // namespace platform::http
