#include "platform/http/session.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "platform/core/no_throw.h"
#include "platform/http/close_watch.h"
#include "platform/http/request.h"
#include "platform/http/request_parser.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// How long a closing connection keeps reading what the peer still sends, so
// that our close does not reset the connection before the peer has read the
// last reply.
constexpr auto kLinger = std::chrono::milliseconds(500);
using platform::kNoThrow;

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

// The header of a handler's reply as it goes on the wire.
bhttp::response_header<> ReplyHeader(bhttp::fields fields, int status, std::size_t body_size,
                                     bool keep_alive, unsigned request_version) {
  bhttp::response_header<> header(std::move(fields));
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
template <class Stream>
asio::awaitable<void> WritePlain(Stream& stream, unsigned status, std::string_view text) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.set(bhttp::field::date, HttpDate());
  res.body() = text;
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, kNoThrow);
}

// Whether a read error is the peer's malformed request (answered 400) rather
// than the connection going away.
bool IsBadRequest(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A request read whole, with whether its client wants the connection kept.
struct Incoming {
  Request request;
  bool keep_alive = false;
};
// A request refused while reading it, with the reply the connection gives.
struct Refusal {
  unsigned status;
  std::string_view text;
};
// The connection went away, or failed, before a request was read whole.
struct Lost {};

constexpr Refusal kBadRequest{400, "400 Bad Request"};
constexpr std::string_view kHttpToHttpsText = "Client sent an HTTP request to an HTTPS server.\n";

// Reads one request, its body read and dropped.
template <class Stream>
asio::awaitable<std::variant<Incoming, Refusal, Lost>> ReadRequest(Stream& stream,
                                                                   beast::flat_buffer& buffer,
                                                                   const std::string& remote) {
  RequestParser parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);

  auto [header_ec, header_bytes] =
      co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
  if (header_ec == bhttp::error::header_limit) {
    co_return Refusal{431, "431 Request Header Fields Too Large"};
  }
  if (header_ec == bhttp::error::bad_version) {
    // The parser refuses every version but 1.0 and 1.1 alike; a well-formed
    // one is a version we do not speak, anything else a malformed request.
    // The refused request line is still in the buffer.
    const auto data = buffer.cdata();
    const auto named =
        RequestLineVersion(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (named && *named != 10 && *named != 11) {
      co_return Refusal{505, "505 HTTP Version Not Supported: unsupported protocol version"};
    }
    co_return kBadRequest;
  }
  if (IsBadRequest(header_ec)) co_return kBadRequest;
  if (header_ec) co_return Lost{};

  const unsigned version = parser.version();
  auto& fields = parser.fields();
  if (version == 11 && fields.find(bhttp::field::host) == fields.end()) {
    co_return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  auto target = ParseTarget(parser.method(), parser.target());
  if (!target) co_return kBadRequest;

  if (!parser.is_done()) {
    // A client that waits for permission before sending its body gets it:
    // the body is read (and dropped) before the handler runs.
    if (version == 11 && beast::iequals(fields[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return Lost{};
    }
    auto [body_ec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    if (IsBadRequest(body_ec)) co_return kBadRequest;
    if (body_ec) co_return Lost{};
  }

  Incoming in;
  in.request.method = parser.method();
  in.request.target = parser.target();
  in.request.path = std::move(target->path);
  in.request.raw_query = std::move(target->raw_query);
  in.request.version = version;
  in.request.remote_addr = remote;
  in.keep_alive = parser.keep_alive();
  in.request.headers = std::move(fields);
  co_return in;
}

// Runs the handler; nothing when it threw, which is logged.
asio::awaitable<std::optional<Response>> Handle(const SessionShared& shared, const Request& req) {
  try {
    co_return co_await shared.handler(req);
  } catch (const std::exception& e) {
    shared.LogError(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
  } catch (...) {
    shared.LogError(fmt::format("http: panic serving {}: unknown exception", req.remote_addr));
  }
  co_return std::nullopt;
}

// Sends a handler's reply; false when the connection failed.
template <class Stream>
asio::awaitable<bool> WriteResponse(Stream& stream, Response res, const Request& req,
                                    bool keep_alive) {
  auto header =
      ReplyHeader(std::move(res.header), res.status, res.body.size(), keep_alive, req.version);
  error_code ec;
  if (req.method == "HEAD" || !StatusHasBody(header.result_int())) {
    // Headers as for GET, Content-Length included, but no body.
    bhttp::response<bhttp::empty_body> msg(std::move(header));
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, msg, kNoThrow);
  } else {
    bhttp::response<bhttp::string_body> msg(std::move(header), std::move(res.body));
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, msg, kNoThrow);
  }
  co_return !ec;
}

// One exchange on the connection: read a request, handle it, write the reply.
template <class Stream>
asio::awaitable<Next> ServeOne(Stream& stream, const std::shared_ptr<Connection>& conn,
                               beast::flat_buffer& buffer, const std::string& remote,
                               SessionShared& shared) {
  auto read = co_await ReadRequest(stream, buffer, remote);
  if (const auto* refusal = std::get_if<Refusal>(&read)) {
    co_await WritePlain(stream, refusal->status, refusal->text);
    co_return Next::kCloseUnread;
  }
  auto* incoming = std::get_if<Incoming>(&read);
  if (incoming == nullptr) co_return Next::kAbort;

  auto closed = CloseSignal::New();
  incoming->request.client_closed = closed;
  std::optional<Response> res;
  {
    CloseWatch watch(conn, closed);
    res = co_await Handle(shared, incoming->request);
  }
  if (!res) co_return Next::kAbort;

  const bool keep_alive =
      incoming->keep_alive && !AsksToClose(res->header) && !shared.connections.shutting_down();
  const bool written =
      co_await WriteResponse(stream, std::move(*res), incoming->request, keep_alive);
  if (!written) co_return Next::kAbort;
  co_return keep_alive ? Next::kKeepAlive : Next::kClose;
}

// A plain connection: the socket is the stream.
class PlainTransport {
 public:
  explicit PlainTransport(tcp::socket& socket) : socket_(socket) {}

  tcp::socket& stream() { return socket_; }

  // Waits for the first bytes of the next request; false when the connection
  // ended first (the peer closed it, or a shutdown did).
  asio::awaitable<bool> AwaitRequest(beast::flat_buffer&) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
    co_return !ec;
  }

  // Nothing to say before the connection closes.
  asio::awaitable<void> Goodbye() { co_return; }

  // Whether input may wait where the socket's count of readable bytes does
  // not show it.
  static constexpr bool kHidesInput = false;

 private:
  tcp::socket& socket_;
};

// A TLS connection over the session's socket. The socket stays the
// connection's own, so a shutdown closes it the same way as a plain one.
class TlsTransport {
 public:
  // The TLS layer writes one record per buffer it is given; flattening the
  // reply's header and body into one buffer saves a record and a system call
  // per reply.
  using Stream = beast::flat_stream<ssl::stream<tcp::socket&>>;

  TlsTransport(tcp::socket& socket, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(socket, *ctx_) {}

  Stream& stream() { return stream_; }

  asio::awaitable<error_code> Handshake() {
    auto [ec] = co_await stream_.next_layer().async_handshake(ssl::stream_base::server, kNoThrow);
    co_return ec;
  }

  // Records already received may be waiting inside the TLS layer, where a
  // wait on the socket would not see them; so the idle wait is a read, which
  // returns them at once. What it reads begins the next request.
  asio::awaitable<bool> AwaitRequest(beast::flat_buffer& buffer) {
    auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(kTlsRecordSize), kNoThrow);
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // Sends close_notify so that the client can tell our close from a cut
  // connection, without waiting for its own: many clients never send one.
  asio::awaitable<void> Goodbye() {
    SSL_set_shutdown(stream_.next_layer().native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await stream_.next_layer().async_shutdown(kNoThrow);
  }

  static constexpr bool kHidesInput = true;

 private:
  static constexpr std::size_t kTlsRecordSize = 16 * 1024;

  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  Stream stream_;
};

// Says goodbye at the protocol's level, stops sending and closes. Closing
// with unread input makes the system reset the connection, which can destroy
// our last reply before the peer reads it; so when input may be pending,
// first read and drop what the peer still sends until it closes or the linger
// time runs out (not while shutting down). The linger time bounds the
// goodbye as well, as a peer that reads nothing could hold it up for ever.
template <class Transport>
asio::awaitable<void> CloseGracefully(std::shared_ptr<Connection> conn, SessionShared& shared,
                                      Transport& transport, bool unread_input) {
  if (!shared.connections.SetLingering(*conn)) co_return;  // the server closed it
  const bool shutting_down = shared.connections.shutting_down();
  asio::steady_timer timer(conn->socket.get_executor(), kLinger);
  timer.async_wait([conn](error_code timer_ec) {
    error_code ignored;
    if (!timer_ec) conn->socket.cancel(ignored);
  });
  if (!shutting_down) co_await transport.Goodbye();

  error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  bool linger = !ec && !shutting_down;
  if (linger && !unread_input) linger = conn->socket.available(ec) > 0 && !ec;
  if (linger) {
    std::array<char, 4096> sink;
    for (;;) {
      auto [read_ec, n] = co_await conn->socket.async_read_some(asio::buffer(sink), kNoThrow);
      if (read_ec) break;
    }
  }
  timer.cancel();
  conn->socket.close(ec);
}

// Serves requests until the connection ends. The connection is idle (a
// shutdown may close it) only while it waits for the next request.
template <class Transport>
asio::awaitable<void> ServeRequests(std::shared_ptr<Connection> conn, SessionShared& shared,
                                    Transport& transport, const std::string& remote) {
  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for the first byte of the next request is the idle state that
    // a shutdown may cut short; once bytes arrive the request runs to its end.
    if (buffer.size() == 0 && !co_await transport.AwaitRequest(buffer)) break;
    if (!shared.connections.SetActive(*conn)) co_return;

    const Next next = co_await ServeOne(transport.stream(), conn, buffer, remote, shared);
    if (next == Next::kAbort) break;
    if (next != Next::kKeepAlive || !shared.connections.SetIdle(*conn)) {
      const bool unread = next == Next::kCloseUnread || buffer.size() > 0 || Transport::kHidesInput;
      co_await CloseGracefully(conn, shared, transport, unread);
      co_return;
    }
  }
  error_code ignored;
  conn->socket.close(ignored);
}

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// A connection to the TLS port. The first byte is looked at without taking
// it: a client speaking plain HTTP gets a reply it can read instead of a TLS
// alert it cannot.
asio::awaitable<void> ServeTls(std::shared_ptr<Connection> conn, SessionShared& shared,
                               const std::string& remote) {
  unsigned char first = 0;
  auto [peek_ec, peeked] = co_await conn->socket.async_receive(asio::buffer(&first, 1),
                                                               tcp::socket::message_peek, kNoThrow);
  if (peek_ec || peeked == 0) {
    error_code ignored;
    conn->socket.close(ignored);
    co_return;
  }
  if (!shared.connections.SetActive(*conn)) co_return;

  if (first != kTlsHandshakeRecord) {
    PlainTransport plain(conn->socket);
    co_await WritePlain(conn->socket, 400, kHttpToHttpsText);
    co_await CloseGracefully(conn, shared, plain, true);
    co_return;
  }

  // Rotated certificate files are picked up here, by the next handshake.
  TlsTransport tls(conn->socket, shared.web->ForHandshake()->tls);
  if (const error_code ec = co_await tls.Handshake()) {
    // Scanners and health checks that only connect fail here all day long.
    shared.LogDebug(fmt::format("http: TLS handshake error from {}: {}", remote, ec.message()));
    error_code ignored;
    conn->socket.close(ignored);
    co_return;
  }
  if (!shared.connections.SetIdle(*conn)) {
    co_await CloseGracefully(conn, shared, tls, true);
    co_return;
  }
  co_await ServeRequests(conn, shared, tls, remote);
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
  if (shared->tls()) {
    co_await ServeTls(conn, *shared, remote);
  } else {
    PlainTransport plain(conn->socket);
    co_await ServeRequests(conn, *shared, plain, remote);
  }
}

}  // namespace platform::http
