#pragma once

// A server on a loopback port and a small blocking client for tests.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace platform::http::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

// Serves `handler` on 127.0.0.1 (port 0) with two threads, as the program
// does, behind a web configuration when given one (over TLS when it serves
// TLS); shuts down and joins when destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::shared_ptr<WebConfigStore> web = nullptr)
      : server_(ctx_, "127.0.0.1:0", web ? Protect(web, std::move(handler)) : std::move(handler)) {
    server_.SetErrorLog([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
    server_.SetDebugLog([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      debug_log_.emplace_back(line);
    });
    if (web) server_.SetWebConfig(std::move(web));
    auto listening = server_.Listen();
    EXPECT_TRUE(listening.has_value()) << listening.error().message();
    served_ = asio::co_spawn(ctx_, server_.Serve(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  ~TestServer() {
    if (!shut_down_) (void)Shutdown(std::chrono::milliseconds(200));
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return server_.local_endpoint().port(); }

  Result<void> Shutdown(std::chrono::milliseconds deadline) {
    shut_down_ = true;
    return asio::co_spawn(ctx_, server_.Shutdown(std::chrono::steady_clock::now() + deadline),
                          asio::use_future)
        .get();
  }

  // What Serve returned; fails the test when it has not returned within 5 s.
  Result<void> ServeResult() {
    if (served_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      return Fail("Serve did not return");
    }
    return served_.get();
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  std::vector<std::string> debug_log() {
    std::lock_guard lock(log_mu_);
    return debug_log_;
  }

 private:
  asio::io_context ctx_;
  Server server_;
  std::future<Result<void>> served_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::string> debug_log_;
};

// One client connection over `Stream`. Every operation gives up after 5 s,
// so a server that fails to answer or to close fails the test instead of
// hanging it.
template <class Stream>
class BasicClient {
 public:
  // Sends raw bytes.
  beast::error_code Send(std::string_view raw) {
    Expire();
    beast::error_code result;
    asio::async_write(stream_, asio::buffer(raw),
                      [&](beast::error_code ec, std::size_t) { result = ec; });
    RunIo();
    return result;
  }

  // Reads one response; `head` for the reply to a HEAD request.
  Response Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    Expire();
    beast::error_code result;
    bhttp::async_read(stream_, buffer_, parser,
                      [&](beast::error_code ec, std::size_t) { result = ec; });
    RunIo();
    EXPECT_FALSE(result) << "read response: " << result.message();
    return parser.release();
  }

  Response Request(std::string_view method, std::string_view target) {
    EXPECT_FALSE(
        Send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    return Read(method == "HEAD");
  }

  // True when the server has closed the connection: no more bytes, then the
  // end of the stream (or a reset, or over TLS a close without close_notify).
  bool ClosedByServer() {
    if (buffer_.size() > 0) return false;
    char byte;
    Expire();
    beast::error_code result;
    stream_.async_read_some(asio::buffer(&byte, 1),
                            [&](beast::error_code ec, std::size_t) { result = ec; });
    RunIo();
    return result == asio::error::eof || result == asio::error::connection_reset ||
           result == asio::ssl::error::stream_truncated;
  }

 protected:
  static constexpr auto kTimeout = std::chrono::seconds(5);

  template <class... Extra>
  BasicClient(unsigned short port, Extra&... extra) : stream_(io_, extra...) {
    Expire();
    beast::error_code result;
    beast::get_lowest_layer(stream_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [&](beast::error_code ec) { result = ec; });
    RunIo();
    EXPECT_FALSE(result) << "connect: " << result.message();
  }

  void Expire() { beast::get_lowest_layer(stream_).expires_after(kTimeout); }
  void RunIo() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  Stream stream_;
  beast::flat_buffer buffer_;
};

class Client : public BasicClient<beast::tcp_stream> {
 public:
  explicit Client(unsigned short port) : BasicClient(port) {}
};

// A TLS client; `ctx` says what it trusts and which certificate it shows.
class TlsClient : public BasicClient<beast::ssl_stream<beast::tcp_stream>> {
 public:
  TlsClient(unsigned short port, asio::ssl::context& ctx) : BasicClient(port, ctx) {}

  // While corked, what is sent waits in the client's kernel and leaves in
  // one segment once uncorked: several TLS records arrive together.
  void Cork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(stream_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
  }

  SSL* native() { return stream_.native_handle(); }
  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

  beast::error_code Handshake() {
    Expire();
    beast::error_code result;
    stream_.async_handshake(asio::ssl::stream_base::client,
                            [&](beast::error_code ec) { result = ec; });
    RunIo();
    return result;
  }
};

}  // namespace platform::http::test_support
