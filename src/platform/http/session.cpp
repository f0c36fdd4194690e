#include "platform/http/session.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <string>

#include "platform/http/request.h"
#include "platform/http/request_parser.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// How long a closing connection keeps reading what the peer still sends, so
// that our close does not reset the connection before the peer has read the
// last reply.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

enum class Next {
  kKeepAlive,    // wait for the next request
  kClose,        // the request was read whole; close after the reply
  kCloseUnread,  // refused part way through the request; close after the reply
  kAbort,        // close now, no reply
};

std::string EndpointText(const tcp::socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted at most once a second per thread.
std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    std::array<char, 32> text{};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    const auto end =
        fmt::format_to_n(cache.text.data(), cache.text.size(),
                         "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = end.size;
    cache.second = now;
  }
  return {cache.text.data(), cache.size};
}

bool StatusHasBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

bool AsksToClose(const bhttp::fields& header) {
  auto it = header.find(bhttp::field::connection);
  return it != header.end() && beast::iequals(it->value(), "close");
}

// Turns the handler's buffered reply into the message to send.
bhttp::response_header<> ReplyHeader(ResponseWriter& w, std::size_t body_size, bool keep_alive,
                                     unsigned request_version) {
  bhttp::response_header<> header(std::move(w.Header()));
  int status = w.status() == 0 ? 200 : w.status();
  if (status < 100 || status > 999) status = 500;
  header.version(11);
  header.result(static_cast<unsigned>(status));
  if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) {
    header.reason(fmt::format("status code {}", status));
  }
  header.erase(bhttp::field::transfer_encoding);
  if (StatusHasBody(static_cast<unsigned>(status))) {
    header.set(bhttp::field::content_length, std::to_string(body_size));
  } else {
    header.erase(bhttp::field::content_length);
  }
  if (header.find(bhttp::field::date) == header.end()) {
    header.set(bhttp::field::date, HttpDate());
  }
  if (!keep_alive) {
    header.set(bhttp::field::connection, "close");
  } else if (request_version == 10) {
    header.set(bhttp::field::connection, "keep-alive");
  }
  return header;
}

// A reply the connection gives on its own (bad request and the like); the
// connection closes after it.
asio::awaitable<bool> WritePlain(tcp::socket& socket, unsigned status, std::string_view text) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.set(bhttp::field::date, HttpDate());
  res.body() = text;
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(socket, res, kNoThrow);
  co_return !ec;
}

// Whether a read error is the peer's malformed request (answered 400) rather
// than the connection going away.
bool IsBadRequest(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Reads one request, runs the handler and writes its reply.
asio::awaitable<Next> ServeOne(tcp::socket& socket, beast::flat_buffer& buffer,
                               const std::string& remote, SessionShared& shared) {
  RequestParser parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);

  auto [header_ec, header_bytes] =
      co_await bhttp::async_read_header(socket, buffer, parser, kNoThrow);
  if (header_ec == bhttp::error::header_limit) {
    co_await WritePlain(socket, 431, "431 Request Header Fields Too Large");
    co_return Next::kCloseUnread;
  }
  if (header_ec == bhttp::error::bad_version) {
    // The parser refuses every version but 1.0 and 1.1 alike; a well-formed
    // one is a version we do not speak, anything else a malformed request.
    // The refused request line is still in the buffer.
    const auto data = buffer.cdata();
    const auto named =
        RequestLineVersion(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (named && *named != 10 && *named != 11) {
      co_await WritePlain(socket, 505,
                          "505 HTTP Version Not Supported: unsupported protocol version");
    } else {
      co_await WritePlain(socket, 400, "400 Bad Request");
    }
    co_return Next::kCloseUnread;
  }
  if (IsBadRequest(header_ec)) {
    co_await WritePlain(socket, 400, "400 Bad Request");
    co_return Next::kCloseUnread;
  }
  if (header_ec) co_return Next::kAbort;

  const unsigned version = parser.version();
  auto& fields = parser.fields();
  if (version == 11 && fields.find(bhttp::field::host) == fields.end()) {
    co_await WritePlain(socket, 400, "400 Bad Request: missing required Host header");
    co_return Next::kCloseUnread;
  }
  auto target = ParseTarget(parser.method(), parser.target());
  if (!target) {
    co_await WritePlain(socket, 400, "400 Bad Request");
    co_return Next::kCloseUnread;
  }

  if (!parser.is_done()) {
    // A client that waits for permission before sending its body gets it:
    // the body is read (and dropped) before the handler runs.
    if (version == 11 && beast::iequals(fields[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return Next::kAbort;
    }
    auto [body_ec, body_bytes] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
    if (IsBadRequest(body_ec)) {
      co_await WritePlain(socket, 400, "400 Bad Request");
      co_return Next::kCloseUnread;
    }
    if (body_ec) co_return Next::kAbort;
  }

  Request req;
  req.method = parser.method();
  req.target = parser.target();
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  req.version = version;
  req.remote_addr = remote;
  const bool wants_keep_alive = parser.keep_alive();
  req.headers = std::move(fields);

  ResponseWriter w;
  try {
    co_await shared.handler(w, req);
  } catch (const std::exception& e) {
    shared.LogError(fmt::format("http: panic serving {}: {}", remote, e.what()));
    co_return Next::kAbort;
  } catch (...) {
    shared.LogError(fmt::format("http: panic serving {}: unknown exception", remote));
    co_return Next::kAbort;
  }

  const bool keep_alive =
      wants_keep_alive && !AsksToClose(w.Header()) && !shared.connections.shutting_down();
  std::string body = w.TakeBody();
  auto header = ReplyHeader(w, body.size(), keep_alive, version);
  error_code write_ec;
  if (req.method == "HEAD" || !StatusHasBody(header.result_int())) {
    // Headers as for GET, Content-Length included, but no body.
    bhttp::response<bhttp::empty_body> res(std::move(header));
    auto [ec, n] = co_await bhttp::async_write(socket, res, kNoThrow);
    write_ec = ec;
  } else {
    bhttp::response<bhttp::string_body> res(std::move(header), std::move(body));
    auto [ec, n] = co_await bhttp::async_write(socket, res, kNoThrow);
    write_ec = ec;
  }
  if (write_ec) co_return Next::kAbort;
  co_return keep_alive ? Next::kKeepAlive : Next::kClose;
}

// Stops sending and closes. Closing with unread input makes the system reset
// the connection, which can destroy our last reply before the peer reads it;
// so when input may be pending, first read and drop what the peer still sends
// until it closes or the linger time runs out (not while shutting down).
asio::awaitable<void> CloseGracefully(std::shared_ptr<Connection> conn, SessionShared& shared,
                                      bool unread_input) {
  if (!shared.connections.SetLingering(*conn)) co_return;  // the server closed it
  error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  bool linger = !ec && !shared.connections.shutting_down();
  if (linger && !unread_input) linger = conn->socket.available(ec) > 0 && !ec;
  if (linger) {
    asio::steady_timer timer(conn->socket.get_executor(), kLinger);
    timer.async_wait([conn](error_code timer_ec) {
      error_code ignored;
      if (!timer_ec) conn->socket.cancel(ignored);
    });
    std::array<char, 4096> sink;
    for (;;) {
      auto [read_ec, n] = co_await conn->socket.async_read_some(asio::buffer(sink), kNoThrow);
      if (read_ec) break;
    }
    timer.cancel();
  }
  conn->socket.close(ec);
}

}  // namespace

asio::awaitable<void> RunSession(std::shared_ptr<Connection> conn,
                                 std::shared_ptr<SessionShared> shared) {
  struct Leave {
    SessionShared& shared;
    Connection& conn;
    ~Leave() { shared.connections.Remove(conn); }
  } leave{*shared, *conn};

  const std::string remote = EndpointText(conn->socket);
  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for the first byte of the next request is the idle state that
    // a shutdown may cut short; once bytes arrive the request runs to its end.
    if (buffer.size() == 0) {
      auto [ec] = co_await conn->socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (ec) break;
    }
    if (!shared->connections.SetActive(*conn)) co_return;

    const Next next = co_await ServeOne(conn->socket, buffer, remote, *shared);
    if (next == Next::kAbort) break;
    if (next != Next::kKeepAlive || !shared->connections.SetIdle(*conn)) {
      const bool unread = next == Next::kCloseUnread || buffer.size() > 0;
      co_await CloseGracefully(conn, *shared, unread);
      co_return;
    }
  }
  error_code ignored;
  conn->socket.close(ignored);
}

}  // namespace platform::http
