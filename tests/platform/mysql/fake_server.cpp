/*
 * Plays the server side of the MySQL wire protocol from a script, on an io_context run by one
 * background thread. Accept takes connections and spawns a Serve coroutine for each; Serve greets
 * as the script says, then either hands login and commands to Answer or just records bytes until
 * the client hangs up. Answer reads requests through ReadPacket and sends through Reply, which
 * numbers its packets on from the request's. Tests read the counters and recorded bytes from their
 * own threads while the server runs, so both sides take the mutex in Impl.
 */
#include "fake_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::mysql::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// With this token an operation hands back its error code as the first tuple element, so a client
// that hangs up in the middle of an exchange is an ordinary branch here and not an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Frames a payload with its length in three bytes, lowest first, and the sequence number: 300
// bytes (0x12c) give 2c 01 00. Nothing is split, so a payload must stay below 2^24 bytes.
std::string Packet(uint8_t sequence, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>(sequence);
  out += payload;
  return out;
}

// A protocol-10 greeting naming `plugin` as the authentication method.
// `extra` adds capabilities (0x800: TLS).
std::string Greeting(std::string_view plugin, uint32_t extra = 0) {
  // The greeting carries this value in two halves around the character set and status. Without
  // `extra` it is 0x28a209, sent as 09 a2 and later 28 00; adding 0x800 turns the first pair into
  // 09 aa.
  const uint32_t caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x80000 | 0x200000 | extra;
  std::string g;
  g += '\x0a';
  // The explicit length keeps the terminating NUL in the greeting: 11 letters and the NUL make 12.
  g += std::string_view("5.7.99-fake\0", 12);
  g += std::string_view("\x07\0\0\0", 4);  // connection id
  g += "abcdefgh";
  g += '\0';
  g += static_cast<char>(caps & 0xff);
  g += static_cast<char>((caps >> 8) & 0xff);
  g += '\x2d';  // utf8mb4_general_ci
  g += std::string_view("\x02\0", 2);
  g += static_cast<char>((caps >> 16) & 0xff);
  g += static_cast<char>((caps >> 24) & 0xff);
  g += '\x15';  // scramble length 21
  g += std::string(10, '\0');
  // The rest of the scramble: 12 letters and a NUL, which with the 8 letters sent earlier make the
  // 21 bytes announced above. Both parts are fixed, so every connection gets the same challenge.
  g += std::string_view("ijklmnopqrst\0", 13);
  g += plugin;
  g += '\0';
  return g;
}

// A single length byte serves for texts up to 250 bytes; from 0xfb on the protocol gives that
// first byte other meanings. "quick" becomes 05 and its five letters, an empty text a lone zero
// byte.
std::string LengthEncoded(std::string_view text) {
  std::string out;
  out += static_cast<char>(text.size());  // the scripts send short texts only
  out += text;
  return out;
}

// An OK payload: no affected rows, no insert id, status 2 (autocommit), no warnings. It starts
// with a NUL, so without the length the string would come out empty.
std::string Ok() { return std::string("\0\0\0\x02\0\0\0", 7); }

std::string Eof() { return std::string("\xfe\0\0\x02\0", 5); }

// A row count in any of its forms: plain, or under a time limit.
bool IsCount(std::string_view query) {
  // Looks at the beginning alone: whatever starts with an optimizer hint or SET STATEMENT passes
  // for a count, no matter what it selects.
  return query.starts_with("SELECT COUNT(*)") || query.starts_with("SELECT /*+") ||
         query.starts_with("SET STATEMENT");
}

// The code goes out low byte first: 1064 is 0x428, sent as 28 04. The SQL state is HY000 whatever
// the code.
std::string Err(uint16_t code, std::string_view message) {
  std::string out = "\xff";
  out += static_cast<char>(code & 0xff);
  out += static_cast<char>(code >> 8);
  out += "#HY000";
  out += message;
  return out;
}

// A column definition of protocol 4.1; `type` 0x08 is BIGINT, 0xfd VARCHAR.
std::string Column(std::string_view name, char type) {
  std::string out = LengthEncoded("def") + LengthEncoded("") + LengthEncoded("") +
                    LengthEncoded("") + LengthEncoded(name) + LengthEncoded("");
  // The size of the fixed fields that follow: 2 for the character set, 4 for the length, 1 for the
  // type and 5 zero bytes make 12.
  out += '\x0c';
  out += std::string_view("\x2d\0", 2);      // utf8mb4_general_ci
  out += std::string_view("\0\x01\0\0", 4);  // length
  out += type;
  out += std::string(5, '\0');  // flags, decimals, filler
  return out;
}

}  // namespace

struct FakeServer::Impl {
  // Port 0 has the system pick a free port, so servers of parallel tests do not collide. The
  // acceptor listens from here on, and needs `io` to be declared, and so constructed, before it.
  explicit Impl(Script s)
      : script(s), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The coroutine owns the socket, so returning from it closes the connection. kSilent matches
  // none of the branches below and goes straight to the reading loop.
  asio::awaitable<void> Serve(tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++accepted;
      ++open;
      most = std::max(most, open);
    }
    if (script == Script::kStallsTls) {
      co_await asio::async_write(
          socket, asio::buffer(Packet(0, Greeting("mysql_native_password", 0x800))), kNoThrow);
    } else if (script == Script::kClearPasswordGreeting) {
      co_await asio::async_write(socket, asio::buffer(Packet(0, Greeting("mysql_clear_password"))),
                                 kNoThrow);
    } else if (script == Script::kSwitchToClearPassword) {
      co_await asio::async_write(socket, asio::buffer(Packet(0, Greeting("mysql_native_password"))),
                                 kNoThrow);
      // The client's reply, then a switch to the clear-text method.
      char header[4];
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
      if (!ec) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and spoil the length.
        const size_t length = static_cast<uint8_t>(header[0]) |
                              (static_cast<uint8_t>(header[1]) << 8) |
                              (static_cast<uint8_t>(header[2]) << 16);
        std::string body(length, '\0');
        co_await asio::async_read(socket, asio::buffer(body), kNoThrow);
        Record(std::string_view(header, 4));
        Record(body);
        std::string request = "\xfe";
        request += std::string_view("mysql_clear_password\0", 21);
        // The switch request continues the client's numbering: a reply numbered 1 is answered with
        // 2.
        co_await asio::async_write(
            socket, asio::buffer(Packet(static_cast<uint8_t>(header[3] + 1), request)), kNoThrow);
      }
    }
    if (script == Script::kPingHangs || script == Script::kListingHangs ||
        script == Script::kListingBreaksOff || script == Script::kListingFails ||
        script == Script::kNullTableName || script == Script::kOneCountHangs) {
      const bool quit = co_await Answer(socket);
      std::lock_guard lock(mutex);
      // `hung` also counts connections that the script itself broke off, since Answer returns
      // false for those too. The lock is taken after the co_await, so it is not held while Answer
      // is suspended.
      ++(quit ? quits : hung);
      --open;
      co_return;
    }
    // Whatever else comes, until the client hangs up.
    for (;;) {
      char buffer[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      Record(std::string_view(buffer, n));
    }
    std::lock_guard lock(mutex);
    --open;
  }

  // One packet: its sequence number and payload; nullopt once the client is gone.
  asio::awaitable<std::optional<std::pair<uint8_t, std::string>>> ReadPacket(tcp::socket& socket) {
    char header[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
    if (ec) co_return std::nullopt;
    const size_t length = static_cast<uint8_t>(header[0]) | (static_cast<uint8_t>(header[1]) << 8) |
                          (static_cast<uint8_t>(header[2]) << 16);
    std::string body(length, '\0');
    auto [body_ec, body_n] = co_await asio::async_read(socket, asio::buffer(body), kNoThrow);
    if (body_ec) co_return std::nullopt;
    // Recorded once the packet is complete, so one cut off halfway leaves no trace in `received`.
    Record(std::string_view(header, 4));
    Record(body);
    co_return std::make_pair(static_cast<uint8_t>(header[3]), std::move(body));
  }

  // Sends `payloads` as the reply to a request of sequence number `sequence`.
  static asio::awaitable<void> Reply(tcp::socket& socket, uint8_t sequence,
                                     const std::vector<std::string>& payloads) {
    // The number is raised before use: a request numbered 0 gets replies 1, 2, 3 and so on,
    // wrapping from 255 to 0. The packets are joined so that a reply goes out in one write.
    std::string out;
    for (const auto& payload : payloads) out += Packet(++sequence, payload);
    co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
  }

  // A result set of one column: the text protocol's, or the binary one of a
  // prepared statement (a nullopt value is NULL there).
  using Values = std::vector<std::optional<std::string>>;
  // Builds the payloads in protocol order: column count, definition, EOF, one per row, EOF. Text
  // rows must have a value, as only the binary branch checks for nullopt.
  static std::vector<std::string> ResultSet(std::string_view name, char type, const Values& rows,
                                            bool binary) {
    std::vector<std::string> out = {std::string("\x01"), Column(name, type), Eof()};
    for (const auto& value : rows) {
      if (!binary) {
        out.push_back(LengthEncoded(*value));
      } else if (value) {
        // A binary row opens with a zero byte and the NULL bitmap. One column and the two reserved
        // bits fit in one byte, zero here because the value is present.
        out.push_back(std::string("\0\0", 2) + LengthEncoded(*value));
      } else {
        out.push_back(std::string("\0\x04", 2));  // the NULL bitmap starts at bit 2
      }
    }
    out.push_back(Eof());
    return out;
  }

  // The listing's answer up to its first row, "quick"; the caller then ends
  // the connection.
  static asio::awaitable<void> BreakOff(tcp::socket& socket, uint8_t sequence, bool binary) {
    std::vector<std::string> reply = ResultSet("table_name", '\xfd', Values{"quick"}, binary);
    reply.pop_back();  // no end of the rows
    co_await Reply(socket, sequence, reply);
  }

  // Logs in whoever comes and answers commands; true when the client said
  // goodbye with COM_QUIT.
  asio::awaitable<bool> Answer(tcp::socket& socket) {
    co_await asio::async_write(socket, asio::buffer(Packet(0, Greeting("mysql_native_password"))),
                               kNoThrow);
    // The greeting was packet 0, so the login normally comes as 1 and the OK goes out as 2. The
    // account and password in it are not looked at, which lets anyone in.
    auto login = co_await ReadPacket(socket);
    if (!login) co_return false;
    const std::vector<std::string> ok{Ok()};
    co_await Reply(socket, login->first, ok);
    for (;;) {
      auto request = co_await ReadPacket(socket);
      // An empty payload has no command byte; stopping here keeps substr(1) and body[0] below
      // within bounds.
      if (!request || request->second.empty()) co_return false;
      const uint8_t sequence = request->first;
      const std::string& body = request->second;
      const std::string_view argument = std::string_view(body).substr(1);
      switch (body[0]) {
        case '\x01':  // COM_QUIT
          co_return true;
        case '\x0e': {  // COM_PING
          // This leaves the switch, not the loop: the client gets no reply, while the server reads
          // on and notices when it hangs up.
          if (script == Script::kPingHangs) break;
          const std::vector<std::string> reply{Ok()};
          co_await Reply(socket, sequence, reply);
          break;
        }
        case '\x03': {  // COM_QUERY
          {
            // Noted before any reply is chosen, so queries() also counts the ones left unanswered.
            // The block ends the lock before the co_awaits below.
            std::lock_guard lock(mutex);
            query_texts.emplace_back(argument);
          }
          std::vector<std::string> reply;
          if (script == Script::kListingBreaksOff &&
              argument.find("information_schema.tables") != std::string_view::npos) {
            co_await BreakOff(socket, sequence, false);
            co_return false;
          }
          if (argument == "SELECT @@max_allowed_packet") {
            reply = ResultSet("@@max_allowed_packet", '\x08', Values{"16777216"}, false);
          } else if (IsCount(argument) && !argument.ends_with("COUNT(*) FROM `stuck`")) {
            reply = ResultSet("COUNT(*)", '\x08', Values{"7"}, false);
          } else if (!IsCount(argument)) {  // the count of "stuck" is never answered
            reply.push_back(Err(1064, "not scripted"));
          }
          // An empty reply means the query hangs: nothing is sent and the loop waits for the next
          // packet.
          if (!reply.empty()) co_await Reply(socket, sequence, reply);
          break;
        }
        case '\x16': {  // COM_STMT_PREPARE: statement 1, one column, one parameter
          if (script == Script::kListingHangs) break;
          std::vector<std::string> reply;
          if (script == Script::kListingFails) {
            reply.push_back(Err(1105, "scripted listing failure"));
          } else {
            // Zero byte, statement id 1 in four bytes, column count and parameter count in two
            // each, a filler and two bytes of warnings: 12 in all. The parameter's definition must
            // precede the column's.
            reply.push_back(std::string("\0\x01\0\0\0\x01\0\x01\0\0\0\0", 12));
            reply.push_back(Column("?", '\xfd'));
            reply.push_back(Eof());
            reply.push_back(Column("table_name", '\xfd'));
            reply.push_back(Eof());
          }
          co_await Reply(socket, sequence, reply);
          break;
        }
        case '\x17': {  // COM_STMT_EXECUTE
          if (script == Script::kListingBreaksOff) {
            co_await BreakOff(socket, sequence, true);
            co_return false;
          }
          Values names;
          names.emplace_back(std::nullopt);
          if (script != Script::kNullTableName) {
            names.clear();
            names.emplace_back("quick");
            names.emplace_back("stuck");
          }
          const std::vector<std::string> reply = ResultSet("table_name", '\xfd', names, true);
          co_await Reply(socket, sequence, reply);
          break;
        }
        case '\x19':  // COM_STMT_CLOSE: no reply
          break;
        default: {
          const std::vector<std::string> reply{Err(1047, "unknown command")};
          co_await Reply(socket, sequence, reply);
        }
      }
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the mutex itself, so a caller must not hold it. Bytes of simultaneous connections end up
  // interleaved in the one string.
  void Record(std::string_view bytes) {
    std::lock_guard lock(mutex);
    received += bytes;
  }

  Script script;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  // Guards the counters and texts below. `script` is set once in the constructor and read without
  // it.
  mutable std::mutex mutex;
  int accepted = 0;
  int open = 0;
  int most = 0;
  int quits = 0;
  int hung = 0;
  std::string received;
  std::vector<std::string> query_texts;
};

// Accept is spawned before the thread starts because run() returns at once when the io_context has
// no work.
FakeServer::FakeServer(Script script) : impl_(std::make_unique<Impl>(script)) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() does not wait for clients to leave. Coroutines still suspended are destroyed with `io`,
// after the join, when no thread can resume them.
FakeServer::~FakeServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

int FakeServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FakeServer::most_at_once() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most;
}

int FakeServer::quits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->quits;
}

int FakeServer::hung_up() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hung;
}

int FakeServer::queries(const std::string& prefix) const {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  for (const auto& text : impl_->query_texts) n += text.starts_with(prefix) ? 1 : 0;
  return n;
}

std::string FakeServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace platform::mysql::testing
