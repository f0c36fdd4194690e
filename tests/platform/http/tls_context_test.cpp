// What a TLS client meets at the server that a web configuration sets up:
// versions, suites, groups and their order, ALPN and client certificates, each
// seen from a real handshake.
#include "platform/http/tls_context.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/http/test_pki.h"
#include "platform/http/test_server.h"
#include "platform/http/web_config_store.h"
#include "support/temp_dir.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using test_support::TestServer;
using test_support::TlsClient;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives an empty string when the file cannot be opened.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A block scalar's lines.
std::string Indented(std::string_view text) {
  std::string out;
  // Takes one line per round and indents it by four spaces, deeper than the two of the key it
  // belongs to, as YAML needs. "a\nb" becomes "    a\n    b\n"; a final newline adds no empty
  // line, because the rest is then empty and the loop ends.
  while (!text.empty()) {
    const auto end = text.find('\n');
    out += "    " + std::string(text.substr(0, end)) + "\n";
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
  }
  return out;
}

// What the client asks for; empty fields leave the library's defaults (on
// this system: groups P-384, P-521, P-256, X25519 in that order).
struct ClientSide {
  std::string groups{};
  std::string tls12_suites{};  // and TLS 1.2 at most
  std::string alpn{};          // comma-separated
  std::string cert{};          // a certificate of the test directory, by name
};

// What the client saw.
struct Seen {
  // Separate from the fields below because a connection can fail late: a default Seen means that
  // the handshake failed, while false with a version filled in means that the client finished the
  // handshake but got no 200 reply.
  bool served = false;  // handshake and a request answered
  std::string version{}, suite{}, group{}, alpn{};
};

// Makes the certificates anew for each test, writes the server's configuration with Store and
// makes one client connection with Connect. Everything lives in one scratch directory, so
// certificates can be named by their bare file names.
class TlsContextTest : public ::testing::Test {
 protected:
  TlsContextTest() : dir_(scratch_.path()), pki_(dir_) {
    pki_.Issue("server", "server");
    // The common name "client" is not among the alternative names; a case below relies on that to
    // show that the common name does not count.
    pki_.Issue("client", "client", "DNS:scraper.example,email:ops@example.org,IP:10.1.2.3");
    // A second authority, which neither the client nor any server configuration is told to trust.
    // The object may go at the end of the constructor, as its files stay in the directory.
    http_test::TestPki other(dir_, "other");
    other.Issue("stranger", "stranger", "DNS:scraper.example");
  }

  // The server's web configuration: the certificate and key, then `more`.
  std::shared_ptr<WebConfigStore> Store(const std::string& more) {
    // Replaces the file of the previous case. The stream is a temporary, so the file is flushed
    // and closed at the end of this statement, before Open reads it. The test does not change into
    // the directory, so the bare certificate names have to be found relative to web.yml.
    std::ofstream(dir_ / "web.yml") << "tls_server_config:\n  cert_file: server.crt\n"
                                       "  key_file: server.key\n"
                                    << more;
    auto store = WebConfigStore::Open((dir_ / "web.yml").string(), {});
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? *store : nullptr;
  }

  // Uses a fresh context for each connection, so no setting carries over from one case to the
  // next. Returns what was learned up to the first failure and leaves it to the caller to say
  // whether a failure was expected.
  Seen Connect(unsigned short port, const ClientSide& c) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(pki_.ca_cert().string());
    // The server's certificate must come from the test authority, or the handshake fails and the
    // result stays empty.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX* native = ctx.native_handle();
    if (!c.groups.empty()) {
      EXPECT_EQ(SSL_CTX_set1_groups_list(native, c.groups.c_str()), 1);
    }
    if (!c.tls12_suites.empty()) {
      EXPECT_EQ(SSL_CTX_set_cipher_list(native, c.tls12_suites.c_str()), 1);
      // The cipher list governs TLS 1.2 and below. Without the cap both sides would agree on TLS
      // 1.3, whose suites are set elsewhere, and the list would have no effect.
      SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    }
    if (!c.alpn.empty()) {
      std::string wire;
      // Builds the wire form, in which one length byte precedes each name: "h2,http/1.1" becomes
      // 2, "h2", 8, "http/1.1", 12 bytes in all.
      for (std::string_view rest = c.alpn; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view one = rest.substr(0, comma);
        wire += static_cast<char>(one.size());
        wire += one;
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      }
      // OpenSSL copies the list, so `wire` may end with this block.
      SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    if (!c.cert.empty()) {
      ctx.use_certificate_chain_file((dir_ / (c.cert + ".crt")).string());
      ctx.use_private_key_file((dir_ / (c.cert + ".key")).string(), asio::ssl::context::pem);
    }
    TlsClient client(port, ctx);
    Seen seen;
    if (client.Handshake()) return seen;
    SSL* ssl = client.native();
    seen.version = SSL_get_version(ssl);
    seen.suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    const int group = SSL_get_negotiated_group(ssl);
    // Zero means that no group was negotiated and leaves the field empty. The short name can
    // differ from the one used to ask: "P-521" comes back as "secp521r1".
    if (group != 0) seen.group = OBJ_nid2sn(group & ~TLSEXT_nid_unknown);
    const unsigned char* alpn = nullptr;
    unsigned alpn_size = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
    // When the server selects no protocol the length is 0, and the field ends up empty.
    seen.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
    // A refused client certificate shows only at the first read in TLS 1.3.
    if (client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) return seen;
    // Reads here and not through the client's Read, which fails the test on any error; a refused
    // certificate is an expected result for some cases.
    bhttp::response_parser<bhttp::string_body> parser;
    beast::flat_buffer buffer;
    beast::error_code ec;
    bhttp::read(client.stream(), buffer, parser, ec);
    seen.served = !ec && parser.get().result_int() == 200;
    return seen;
  }

  support::TempDir scratch_;
  fs::path dir_;  // scratch_'s
  http_test::TestPki pki_;
};

// The returned lambda is a plain function, not a coroutine: the response is there at once, and
// Ready turns it into what a Handler returns.
Handler Ok() {
  return [](const Request&) { return Ready(Response{.status = 200, .header = {}, .body = "ok"}); };
}

TEST_F(TlsContextTest, NegotiatesWhatTheFileAsksAndTheServersOrder) {
  struct Case {
    const char* what;
    // Appended below tls_server_config, so its keys are indented by two spaces and its last line
    // ends with a newline.
    std::string config;
    ClientSide client;
    // `{}` expects the handshake itself to fail. False with the other fields filled expects a TLS
    // 1.3 client that finishes its side and is then refused for its certificate.
    Seen want;
  };
  // The client's order puts a CBC suite first and AES128-GCM last. With the defaults the last one
  // wins, which shows that the server's order decides: by the client's, the first AEAD suite would
  // be CHACHA20.
  const std::string suites12 =
      "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES128-GCM-SHA256";
  // The first case needs an extra round trip: the client sends a key share for P-384, its first
  // group, and the server, preferring X25519, asks it to retry with that. The two cases with
  // CHACHA20 listed first differ just in prefer_server_cipher_suites, and so does their result:
  // CHACHA20 by the server's order, AES128-GCM by the client's. The stranger's certificate passes
  // because RequireAnyClientCert does not check who signed it, while its name still has to be
  // allowed.
  const Case cases[] = {
      {"defaults: X25519 although the client's key share is for P-384",
       "",
       {},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"defaults over TLS 1.2: an AEAD suite in the server's order, X25519",
       "",
       {.tls12_suites = suites12},
       {true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", ""}},
      {"defaults over TLS 1.2 refuse CBC",
       "",
       {.tls12_suites = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA"},
       {}},
      {"cipher_suites with a CBC suite",
       "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA]\n",
       {.tls12_suites = suites12},
       {true, "TLSv1.2", "ECDHE-ECDSA-AES128-SHA", "X25519", ""}},
      {"cipher_suites in the server's order",
       "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, "
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n",
       {.tls12_suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"},
       {true, "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305", "X25519", ""}},
      {"prefer_server_cipher_suites false: the client's order",
       "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, "
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n  prefer_server_cipher_suites: false\n",
       {.tls12_suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"},
       {true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", ""}},
      {"curve_preferences chosen in their order",
       "  curve_preferences: [CurveP521, X25519]\n",
       {.groups = "X25519:P-521"},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "secp521r1", ""}},
      {"curve_preferences the client lacks",
       "  curve_preferences: [CurveP256]\n",
       {.groups = "X25519:P-384"},
       {}},
      {"ALPN: http/1.1 among the client's",
       "",
       {.alpn = "h2,http/1.1"},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", "http/1.1"}},
      {"ALPN: h2 alone is served without ALPN",
       "",
       {.alpn = "h2"},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"min_version TLS10 still means TLS 1.2 at least",
       "  min_version: TLS10\n  max_version: TLS12\n",
       {},
       {true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", ""}},
      {"client_allowed_sans: a name of the certificate",
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
       "  client_allowed_sans: [other.example, 10.1.2.3]\n",
       {.cert = "client"},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"client_allowed_sans: none of the certificate's names",
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
       "  client_allowed_sans: [other.example, client]\n",
       {.cert = "client"},
       {false, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"client_allowed_sans without verification: any authority, the name decides",
       "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [scraper.example]\n",
       {.cert = "stranger"},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"VerifyClientCertIfGiven without an authority: no certificate is fine",
       "  client_auth_type: VerifyClientCertIfGiven\n",
       {},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"VerifyClientCertIfGiven without an authority: the system's do not know ours",
       "  client_auth_type: VerifyClientCertIfGiven\n",
       {.cert = "client"},
       {false, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
      {"inline client_ca",
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca: |\n" +
           Indented(ReadText(pki_.ca_cert())),
       {.cert = "client"},
       {true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "X25519", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = Store(c.config);
    // A null store would make TestServer serve without a web configuration, in plain HTTP, so the
    // case stops here.
    ASSERT_NE(store, nullptr);
    TestServer server(Ok(), store);
    const Seen seen = Connect(server.port(), c.client);
    // These are EXPECTs so that one failing case shows all its differences and the remaining cases
    // still run.
    EXPECT_EQ(seen.served, c.want.served);
    EXPECT_EQ(seen.version, c.want.version);
    EXPECT_EQ(seen.suite, c.want.suite);
    EXPECT_EQ(seen.group, c.want.group);
    EXPECT_EQ(seen.alpn, c.want.alpn);
  }
}

// Calls MakeTlsContext directly, with no YAML and no server, so each message comes from loading
// the certificates and keys.
TEST_F(TlsContextTest, FilesThatDoNotLoadAreRefusedNamingKeyAndFile) {
  const std::string dir = dir_.string();
  // Exists and can be read but holds no PEM block, which separates a failure to parse from a
  // failure to open.
  std::ofstream(dir_ / "garbage.pem") << "not a certificate\n";
  struct Case {
    const char* what;
    TlsServerConfig config;
    std::string error;
  };
  // Starts from a pair that loads and lets `change` spoil one thing, so the error can be traced to
  // that field. The paths are absolute because no web.yml gives them a directory.
  const auto with = [&](auto change) {
    TlsServerConfig c{.cert_file = dir + "/server.crt", .key_file = dir + "/server.key"};
    change(c);
    return c;
  };
  // The expected texts are prefixes. Those ending in ": " stop where the library's own reason
  // begins, whose wording the test leaves open.
  const Case cases[] = {
      {"missing certificate", with([&](TlsServerConfig& c) { c.cert_file = dir + "/none.crt"; }),
       "tls_server_config.cert_file: open " + dir + "/none.crt: No such file or directory"},
      {"certificate not PEM", with([&](TlsServerConfig& c) { c.cert_file = dir + "/garbage.pem"; }),
       "tls_server_config.cert_file: " + dir + "/garbage.pem: "},
      {"inline certificate not PEM", with([&](TlsServerConfig& c) {
         // The path is cleared so that the inline text is the one source of the certificate.
         c.cert_file.clear();
         c.cert = "junk";
       }),
       "tls_server_config.cert: inline: "},
      {"missing key", with([&](TlsServerConfig& c) { c.key_file = dir + "/none.key"; }),
       "tls_server_config.key_file: open " + dir + "/none.key: No such file or directory"},
      {"key of another certificate",
       with([&](TlsServerConfig& c) { c.key_file = dir + "/client.key"; }),
       "tls_server_config.key_file: " + dir + "/client.key: "},
      {"inline key of another certificate", with([&](TlsServerConfig& c) {
         c.key_file.clear();
         // A sound key that belongs to another certificate, so the error comes from comparing it
         // with server.crt and not from parsing it.
         c.key = ReadText(dir_ / "client.key");
       }),
       "tls_server_config.key: inline: "},
      {"client CA without certificates", with([&](TlsServerConfig& c) {
         // Asks for verified client certificates, the mode in which the authority file matters.
         c.client_auth = ClientAuth::kRequireAndVerifyClientCert;
         c.client_ca_file = dir + "/garbage.pem";
       }),
       "tls_server_config.client_ca_file: " + dir + "/garbage.pem: no certificate found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = MakeTlsContext(c.config);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_THAT(ctx.error().message(), StartsWith(c.error));
  }
  // The counterpart to the inline failures: a matching pair given as text loads, so those cases
  // fail for their content and not for being inline.
  auto inline_pair =
      MakeTlsContext({.cert = ReadText(dir_ / "server.crt"), .key = ReadText(dir_ / "server.key")});
  EXPECT_TRUE(inline_pair.has_value()) << inline_pair.error().message();
}

}  // namespace
}  // namespace platform::http
