// The HTTP server over TLS: the same exchanges as over plain HTTP, data that
// waits inside the TLS layer between requests, and the shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/http/server.h"
#include "platform/http/test_pki.h"
#include "platform/http/test_server.h"
#include "support/temp_dir.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using test_support::Client;
using test_support::TestServer;
using test_support::TlsClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Replies with the method and target, so each body names the request it answers and a test can see
// that pipelined replies keep their order.
Handler Echo() {
  return [](const Request& r) -> asio::awaitable<Response> {
    co_return Response{.status = 200, .header = {}, .body = r.method + " " + r.target};
  };
}

// Gives each test its own directory with a CA, a server pair and a client context that trusts that
// CA. A test calls Store() to write web.yml there and hands the result to its TestServer.
class TlsServerTest : public ::testing::Test {
 protected:
  TlsServerTest() : dir_(scratch_.path()), pki_(dir_) {
    pki_.Issue("server", "server");
    client_ctx_.load_verify_file(pki_.ca_cert().string());
    client_ctx_.set_verify_mode(asio::ssl::verify_peer);
  }

  std::shared_ptr<WebConfigStore> Store(std::string_view min = "TLS12") const {
    const fs::path path = dir_ / "web.yml";
    // The temporary stream closes at the end of this statement, so the text is complete before
    // Open reads it. The relative names are found beside web.yml, in dir_.
    std::ofstream(path) << fmt::format(
        "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        "  min_version: {}\n",
        min);
    auto store = WebConfigStore::Open(path.string(), {});
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return *store;
  }

  // The order of these members matters: dir_ takes its path from scratch_, and pki_ is built from
  // dir_.
  support::TempDir scratch_;
  fs::path dir_;  // scratch_'s
  http_test::TestPki pki_;
  asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
};

TEST_F(TlsServerTest, ServesKeepAliveAndPipelinedRequestsLikePlainHttp) {
  TestServer server(Echo(), Store());
  TlsClient client(server.port(), client_ctx_);
  // A true result from Handshake() or Send() means failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(client.Handshake());
  for (const char* target : {"/one", "/two"}) {
    auto res = client.Request("GET", target);
    EXPECT_EQ(res.body(), std::string("GET ") + target);
    EXPECT_TRUE(res.keep_alive());
  }
  // Three requests, each a TLS record of its own, arrive together: after the
  // first reply the other two wait inside the TLS layer, where the socket
  // shows nothing to read.
  client.Cork(true);
  ASSERT_FALSE(client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_FALSE(client.Send("HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_FALSE(client.Send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  client.Cork(false);
  EXPECT_EQ(client.Read().body(), "GET /a");
  // The handler's text "HEAD /b" is seven bytes. A reply to HEAD announces that length but carries
  // no body.
  EXPECT_EQ(client.Read(true)[bhttp::field::content_length], "7");
  auto last = client.Read();
  EXPECT_EQ(last.body(), "GET /c");
  EXPECT_EQ(last[bhttp::field::connection], "close");
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_THAT(server.log(), IsEmpty());
}

TEST_F(TlsServerTest, PlainHttpGets400AndFailedHandshakesAreDebugLinesOnly) {
  TestServer server(Echo(), Store("TLS13"));
  {
    Client plain(server.port());
    auto res = plain.Request("GET", "/");
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(plain.ClosedByServer());
  }
  {
    asio::ssl::context old_client(asio::ssl::context::tls_client);
    // The server accepts only TLS 1.3 here, so a client capped at 1.2 shares no version with it.
    // This context does not verify certificates, so the missing CA cannot be what fails the
    // handshake.
    SSL_CTX_set_max_proto_version(old_client.native_handle(), TLS1_2_VERSION);
    TlsClient refused(server.port(), old_client);
    EXPECT_TRUE(refused.Handshake());
  }
  {
    Client silent(server.port());  // connects and closes without a byte
  }
  // The failed connections before this one must not stop the server from accepting the next.
  TlsClient fine(server.port(), client_ctx_);
  ASSERT_FALSE(fine.Handshake());
  EXPECT_EQ(fine.Request("GET", "/after").body(), "GET /after");

  EXPECT_THAT(server.log(), IsEmpty());
  EXPECT_THAT(server.debug_log(), Contains(HasSubstr("http: TLS handshake error from 127.0.0.1:")));
  // Three connections ended without a completed handshake, yet only one line is expected.
  EXPECT_EQ(server.debug_log().size(), 1u);
}

TEST_F(TlsServerTest, ShutdownClosesIdleConnectionsAndLetsARequestInProgressFinish) {
  // Declared before the server so that it outlives the handler that refers to it. set_value()
  // throws on a second call, so only one request may ask for /slow.
  std::promise<void> entered;
  TestServer server(
      [&entered](const Request& r) -> asio::awaitable<Response> {
        if (r.target == "/slow") {
          entered.set_value();
          // The timer suspends this coroutine without blocking its thread.
          asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return Response{.status = 200, .header = {}, .body = "done " + r.target};
      },
      Store());
  TlsClient idle(server.port(), client_ctx_);
  ASSERT_FALSE(idle.Handshake());
  EXPECT_EQ(idle.Request("GET", "/").body(), "done /");
  TlsClient shaken(server.port(), client_ctx_);  // handshake done, no request yet
  ASSERT_FALSE(shaken.Handshake());
  Client fresh(server.port());  // connected, never sent a byte
  TlsClient busy(server.port(), client_ctx_);
  ASSERT_FALSE(busy.Handshake());
  ASSERT_FALSE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Shutdown must begin while /slow is inside the handler; without this wait the request might not
  // have arrived yet.
  entered.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  auto done = server.Shutdown(5s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The handler needs about 300ms and the limit is 5s, so finishing within 4s shows that Shutdown
  // did not simply run out its time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(shaken.ClosedByServer());
  EXPECT_TRUE(fresh.ClosedByServer());
  // The request did not ask for the connection to close; the reply says so because of the
  // shutdown.
  auto res = busy.Read();
  EXPECT_EQ(res.body(), "done /slow");
  EXPECT_EQ(res[bhttp::field::connection], "close");
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(IsServerClosed(server.ServeResult().error()));
}

}  // namespace
}  // namespace platform::http
