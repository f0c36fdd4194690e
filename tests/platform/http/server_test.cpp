/*
 * Runs the HTTP server on loopback sockets and checks the replies, closes and errors that a client
 * or caller sees. The Server and ServerShutdown tests give a handler to a TestServer, which runs
 * it on two threads while the test body talks to it through a blocking Client; the ServerListen
 * tests use Server directly on a context that is not run. What a handler shares with the test body
 * is an atomic or a promise, declared before the server so that it outlives the server's threads.
 * A reply has to be read before ClosedByServer is asked, because bytes left in the client's buffer
 * make that return false.
 */
#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include "platform/http/test_server.h"
#include "support/wait_for.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::TestServer;
using ::testing::HasSubstr;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Suspends the coroutine and leaves the thread free for other connections; a blocking sleep would
// hold one of TestServer's two threads.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Echoes what the handler saw of the request.
Handler Echo() {
  return [](const Request& r) -> asio::awaitable<Response> {
    Response res;
    res.header.set("Content-Type", "text/plain");
    // The name is spelled x-THING while a request sends X-Thing, so a match shows that the lookup
    // ignores case. A missing header formats as nothing, which is why other tests expect a bare
    // "thing=". The version is major times ten plus minor: 11 for HTTP/1.1.
    res.body = fmt::format("{} {} path={} query={} v={} thing={}", r.method, r.target, r.path,
                           r.raw_query, r.version, r.Header("x-THING"));
    co_return res;
  };
}

TEST(Server, HandlerSeesTheParsedRequest) {
  TestServer server(Echo());
  Client client(server.port());
  // Send returns an error code, which converts to true on failure, so ASSERT_FALSE means that the
  // bytes were sent.
  ASSERT_FALSE(client.Send("PATCH /a%20b/c?x=1&y HTTP/1.1\r\nHost: h\r\nX-Thing: v\r\n\r\n"));
  auto res = client.Read();
  EXPECT_EQ(res.result_int(), 200u);
  // The target keeps the bytes as sent, while the path has %20 decoded to a space and ends before
  // the '?'. The query comes without the '?', and its valueless "y" is kept.
  EXPECT_EQ(res.body(), "PATCH /a%20b/c?x=1&y path=/a b/c query=x=1&y v=11 thing=v");
}

TEST(Server, KeepAliveServesSeveralRequestsAndEveryReplyHasLength) {
  TestServer server([](const Request& r) -> asio::awaitable<Response> {
    if (r.path == "/silent") co_return Response{};  // no status, no body: still 200
    Response res;
    res.body = "hello";
    co_return res;
  });
  Client client(server.port());
  auto first = client.Request("GET", "/");
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first.body(), "hello");
  EXPECT_EQ(first[bhttp::field::content_length], "5");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_FALSE(first[bhttp::field::date].empty());

  auto second = client.Request("GET", "/silent");
  EXPECT_EQ(second.result_int(), 200u);
  // The zero has to be sent: on a connection that stays open, a reply without a length would leave
  // the client waiting for the close to find the end of the body.
  EXPECT_EQ(second[bhttp::field::content_length], "0");

  // Two requests in one write come back in order.
  ASSERT_FALSE(
      client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /silent HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The first Read may take bytes of the second reply off the socket too; they stay in the
  // client's buffer and the next Read starts from them.
  EXPECT_EQ(client.Read().body(), "hello");
  EXPECT_EQ(client.Read().body(), "");
}

TEST(Server, HeadGetsTheHeadersOfGetWithoutTheBody) {
  TestServer server([](const Request&) -> asio::awaitable<Response> {
    Response res;
    res.header.set("Content-Type", "text/html");
    res.body = "<p>page</p>";
    co_return res;
  });
  Client client(server.port());
  // For HEAD, Request tells the parser to skip the body. Otherwise it would wait for the 11
  // announced bytes, which do not come.
  auto head = client.Request("HEAD", "/");
  EXPECT_EQ(head.result_int(), 200u);
  // "<p>page</p>" is 3 + 4 + 4 = 11 bytes, the length GET would announce.
  EXPECT_EQ(head[bhttp::field::content_length], "11");
  EXPECT_EQ(head[bhttp::field::content_type], "text/html");
  // No body bytes were sent: the next reply on the connection parses cleanly.
  auto get = client.Request("GET", "/");
  EXPECT_EQ(get.body(), "<p>page</p>");
}

TEST(Server, Http10ClosesUnlessKeepAliveIsAsked) {
  TestServer server(Echo());
  {
    Client client(server.port());
    ASSERT_FALSE(client.Send("GET /x HTTP/1.0\r\n\r\n"));
    auto res = client.Read();
    // The request has no Host header and is still served: HTTP/1.0 does not require one, whereas
    // the same omission in HTTP/1.1 gets a 400 in the malformed cases.
    EXPECT_EQ(res.body(), "GET /x path=/x query= v=10 thing=");
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    Client client(server.port());
    // The second round uses the same connection, so it succeeds only if the server kept it open
    // after the first reply.
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(client.Send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto res = client.Read();
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res[bhttp::field::connection], "keep-alive");
    }
  }
  {
    Client client(server.port());
    // HTTP/1.1 connections persist by default, so here the header has the opposite job: it asks
    // for the close.
    ASSERT_FALSE(client.Send("GET /z HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.Read()[bhttp::field::connection], "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST(Server, MalformedRequestsGet400AndTheConnectionCloses) {
  std::atomic<int> calls{0};
  TestServer server([&calls](const Request&) -> asio::awaitable<Response> {
    ++calls;
    co_return Response{.status = 200, .header = {}, .body = "ok"};
  });
  // Each entry breaks one stage of reading: the request line, the length value, the required Host,
  // the percent-encoding of the target, and the chunk size, where "zz" is not hexadecimal. The
  // last has a valid header and fails in the body.
  const std::string_view requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
      "GET /x HTTP/1.1\r\n\r\n",  // no Host
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (auto raw : requests) {
    SCOPED_TRACE(raw);
    // A new connection for each case, since the server closes the one it answered with 400.
    Client client(server.port());
    ASSERT_FALSE(client.Send(raw));
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_THAT(res.body(), HasSubstr("400 Bad Request"));
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  // The handler has not run even for the request whose header was fine and whose chunked body was
  // not, so the body's framing is checked before the handler is called.
  EXPECT_EQ(calls, 0);
}

TEST(Server, WellFormedVersionsOtherThan10And11Get505MalformedOnes400) {
  std::atomic<int> calls{0};
  TestServer server([&calls](const Request&) -> asio::awaitable<Response> {
    ++calls;
    co_return Response{.status = 200, .header = {}, .body = "ok"};
  });
  // A version is well formed when it is "HTTP/", a digit, a dot and a digit; 1.2 is therefore a
  // 505 although its major number is known, while 1.x, 11 and 1.1.1 are 400s. The 0.9 and PRI
  // requests have no Host and still expect 505, so the version is judged before the missing
  // header. PRI is the start of the HTTP/2 connection preface.
  const struct {
    std::string_view request;
    unsigned status;
  } cases[] = {
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505}, {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", 505}, {"GET / HTTP/0.9\r\n\r\n", 505},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},  {"GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/11\r\nHost: h\r\n\r\n", 400},  {"GET / HTTP/1.1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    ASSERT_FALSE(client.Send(c.request));
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.status == 505
                              ? "505 HTTP Version Not Supported: unsupported protocol version"
                              : "400 Bad Request");
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(calls, 0);
}

TEST(Server, OversizedHeadersGet431AndTheConnectionCloses) {
  TestServer server(Echo());
  // The value alone is 1 << 20 = 1,048,576 bytes, so the name already takes the header over 1 MiB.
  const std::string one_field = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  std::string many_fields;  // each field fits, together over 1 MiB
  // 22 fields of 50,000 bytes make 1,100,000, above the 1,048,576 of 1 MiB.
  for (int i = 0; i < 22; ++i)
    many_fields += fmt::format("X-F{}: {}\r\n", i, std::string(50000, 'b'));
  // At about 70,000 bytes this header is far below the total limit, so it tests a limit on a
  // single field; the 50,000-byte fields of the fitting header stay under that one.
  const std::string long_value = "X-Long: " + std::string(70000, 'c') + "\r\n";
  for (const auto& fields : {one_field, many_fields, long_value}) {
    // Traces the size, as the text itself would put up to a megabyte into a failure message.
    SCOPED_TRACE(fields.size());
    Client client(server.port());
    ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n"));
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 431u);
    EXPECT_EQ(res.body(), "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.ClosedByServer());
  }

  // Just under 1 MiB in total is fine.
  std::string fitting;
  // 20 fields of 50,000 bytes, with names and line ends, come to 1,000,170 bytes: two fields fewer
  // than the refused header.
  for (int i = 0; i < 20; ++i) fitting += fmt::format("X-F{}: {}\r\n", i, std::string(50000, 'b'));
  Client client(server.port());
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n" + fitting + "\r\n"));
  EXPECT_EQ(client.Read().result_int(), 200u);
}

TEST(Server, RequestBodiesAreReadAwayAndTheConnectionStaysUsable) {
  TestServer server(Echo());
  const std::string large(3 << 20, 'b');  // bigger than any buffer the server keeps
  struct Case {
    std::string_view name;
    std::string request;
  };
  // Chunk sizes are hexadecimal: 300000 is 3,145,728, the size of `large` (3 << 20). Changing that
  // size means changing the literal in the chunked case as well, or the framing breaks.
  const Case cases[] = {
      {"length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(large.size()) +
                     "\r\n\r\n" + large},
      {"chunked",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n300000\r\n" +
           large + "\r\n0\r\n\r\n"},
      {"expect",
       "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
       "\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_FALSE(client.Send(c.request));
    // The client sends the body without waiting for permission, yet the server still sends the
    // interim 100 reply; it has to be read first, or it would be taken for the final one.
    if (c.name == "expect") {
      EXPECT_EQ(client.Read().result_int(), 100u);
    }
    EXPECT_EQ(client.Read().body(), "POST /p path=/p query= v=11 thing=");
    // Body bytes left unread would be parsed as the start of this request, so a correct echo shows
    // that the whole body was consumed.
    EXPECT_EQ(client.Request("GET", "/next").body(), "GET /next path=/next query= v=11 thing=");
  }
}

TEST(Server, HandlerExceptionClosesTheConnectionWithoutAReply) {
  TestServer server([](const Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // Not reached, but co_return makes the lambda a coroutine, so the exception is thrown while
    // the awaitable runs and not at the call that creates it.
    co_return Response{};
  });
  Client client(server.port());
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Nothing has been read before this, so true also means that not one byte of a reply arrived.
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_THAT(server.log(), ::testing::Contains(HasSubstr("boom")));
}

// A handler learns that its client has gone before the answer, so that its
// work can stop; bytes the client sends meanwhile (the next request of a
// pipeline) are not the end.
TEST(Server, TheHandlerLearnsWhenItsClientCloses) {
  std::atomic<int> running{0}, notified{0};
  std::atomic<bool> release{false};
  TestServer server([&](const Request& r) -> asio::awaitable<Response> {
    // Registered before `running` is raised: once the test sees the count, the callback is in
    // place and the client can close without racing it.
    auto watch = r.client_closed->OnClose([&] { ++notified; });
    ++running;
    while (!r.client_closed->closed() && !release) co_await Sleep(2ms);
    co_return Response{
        .status = 200, .header = {}, .body = r.client_closed->closed() ? "gone" : "here"};
  });

  {
    Client client(server.port());
    ASSERT_FALSE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(support::WaitFor([&] { return running == 1; }, 5s));
  }  // the client closes while the handler waits
  EXPECT_TRUE(support::WaitFor([&] { return notified == 1; }, 5s));

  Client client(server.port());
  ASSERT_FALSE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(support::WaitFor([&] { return running == 2; }, 5s));
  ASSERT_FALSE(client.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The expected outcome is a timeout: for 200 ms the count must stay at the 1 left by the first
  // client. Taking the pipelined bytes for a close would make it 2.
  EXPECT_FALSE(support::WaitFor([&] { return notified != 1; }, 200ms));
  // Stays true, so the handler of the waiting /next request skips its loop and answers at once.
  release = true;
  EXPECT_EQ(client.Read().body(), "here");
  EXPECT_EQ(client.Read().body(), "here");
  EXPECT_EQ(notified, 1);
}

TEST(ServerListen, ReportsAddressErrorsLikeTheSocketLayer) {
  // Nothing runs this context: Listen binds and reports its errors directly, without a coroutine.
  asio::io_context ctx;
  Server first(ctx, "127.0.0.1:0", Echo());
  ASSERT_TRUE(first.Listen().has_value());
  // Port 0 lets the system choose; the chosen port stays taken while `first` lives, which gives
  // the first case its conflict.
  const auto port = first.local_endpoint().port();

  struct Case {
    std::string address;
    std::string want;
  };
  // The bind failure names the address after "listen tcp", while the other three fail on the text
  // of the address and put the reason after the colon. An IPv6 address needs brackets to set its
  // port apart, as in "[::1]:0" below.
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", port),
       fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port)},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:no-such-port", "listen tcp: lookup tcp/no-such-port: unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server second(ctx, c.address, Echo());
    auto got = second.Listen();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ServerListen, AcceptsEveryAddressForm) {
  struct Case {
    std::string_view address, want_ip;
  };
  const Case cases[] = {
      {":0", "::"},  // every interface, dual-stack
      {"127.0.0.1:0", "127.0.0.1"},
      {"localhost:0", "127.0.0.1"},
      {"[::1]:0", "::1"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(ctx, std::string(c.address), Echo());
    auto got = server.Listen();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(server.local_endpoint().address().to_string(), c.want_ip);
    // The endpoint must report the port the system assigned, not the 0 that was asked for.
    EXPECT_NE(server.local_endpoint().port(), 0);
  }
}

TEST(ServerShutdown, ClosesIdleConnectionsAtOnceAndServeReturnsServerClosed) {
  TestServer server(Echo());
  Client idle(server.port());
  EXPECT_EQ(idle.Request("GET", "/").result_int(), 200u);
  Client fresh(server.port());  // connected, never sent a byte

  const auto started = std::chrono::steady_clock::now();
  auto done = server.Shutdown(5s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The bound lies below the 5 s deadline, so a shutdown that waited it out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // did not wait for the deadline
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(fresh.ClosedByServer());

  // ServeResult takes the value out of a future, so it can be called once per server.
  auto served = server.ServeResult();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(IsServerClosed(served.error()));
  EXPECT_EQ(served.error().message(), "http: Server closed");
}

TEST(ServerShutdown, RequestInProgressFinishesItsReplyThenCloses) {
  std::promise<void> entered;
  TestServer server([&entered](const Request&) -> asio::awaitable<Response> {
    // A promise can be set once, so this handler is good for a single request.
    entered.set_value();
    co_await Sleep(300ms);
    co_return Response{.status = 200, .header = {}, .body = "finished"};
  });
  Client client(server.port());
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Without this wait, Shutdown could find the connection still idle and close it before the
  // request reached the handler.
  entered.get_future().wait();

  auto done = server.Shutdown(5s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto res = client.Read();
  EXPECT_EQ(res.body(), "finished");
  // The request did not ask for a close; the shutdown that began while the handler slept turns the
  // reply into the connection's last.
  EXPECT_EQ(res[bhttp::field::connection], "close");
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_TRUE(IsServerClosed(server.ServeResult().error()));
}

TEST(ServerShutdown, RequestOutlastingTheDeadlineGivesTheTimeoutError) {
  std::promise<void> entered;
  TestServer server([&entered](const Request&) -> asio::awaitable<Response> {
    entered.set_value();
    co_await Sleep(3000ms);
    co_return Response{.status = 200, .header = {}, .body = "late"};
  });
  Client client(server.port());
  ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  auto done = server.Shutdown(1s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 1s);
  // The handler sleeps for 3 s, so an end between 1 s and 2.5 s can come only from the deadline.
  // The server's destructor then stops the context, so the test does not sit out the rest of the
  // sleep.
  EXPECT_LT(took, 2500ms);  // gave up at the deadline, not when the handler ended
  EXPECT_TRUE(IsServerClosed(server.ServeResult().error()));
}

}  // namespace
}  // namespace platform::http
