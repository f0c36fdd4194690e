#pragma once

#include <mysql.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/mysql/async.h"
#include "platform/mysql/handle.h"
#include "platform/mysql/int64_pairs_exchange.h"
#include "platform/mysql/settings.h"

namespace platform::mysql {

// The rows of a one-column result, in the order the server sent them.
struct TextRows {
  std::vector<std::optional<std::string>> values;  // nullopt: SQL NULL
  // Set when an error ended the stream of rows early; `values` holds the rows
  // read before it.
  std::optional<Error> stream_error;
};

// One logged-in connection to a MySQL server, driven by the connector's
// non-blocking calls on Asio: no call blocks a thread. One operation at a
// time: callers must not overlap operations on one connection. Operations
// must not be cancelled half-way. Errors read "Error <number>: <message>" for
// the connector's and server's errors.
class Connection {
 public:
  // Logs in: resolves the host, connects over TCP, with settings.tls starts
  // TLS, authenticates, then (with settings.read_packet_limit) asks for
  // max_allowed_packet and takes it as the limit of packets sent. The whole login is bounded by
  // settings.connect_timeout. A TLS login runs the connector's steps on
  // threads of their own, as the connector blocks its thread for the
  // handshake; everything after the login waits on the io_context. Under
  // verify_identity the certificate must name settings.tls.server_name, or
  // the host as named when that is empty; the connection goes to the host's
  // addresses all the same.
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(
      boost::asio::any_io_executor executor, Settings settings);

  // Drops the connection without COM_QUIT if Close() was not awaited.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // COM_PING. With a positive `timeout`, a server that has not answered by
  // then fails the ping with "no answer within <timeout>" and leaves the
  // connection broken.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Ping(Duration timeout = Duration::zero());

  // A server-side prepared statement with one string parameter whose result
  // has one column, read in full as text (values of any length); the
  // statement is closed (COM_STMT_CLOSE) once read. With a positive
  // `timeout`, the whole exchange (prepare, execute, every row) must be done
  // by then, as for Ping.
  [[nodiscard]] boost::asio::awaitable<Result<TextRows>> QueryTextColumn(
      std::string sql, std::string param, Duration timeout = Duration::zero());

  // A plain text query (COM_QUERY) whose result has one column, read in full
  // as text, as QueryTextColumn reads its statement's: the same work in one
  // round trip instead of a prepare and an execute, for statements that
  // carry their values quoted in their text. `timeout` as for Ping. Not
  // while answers sent by SendQuery are unread.
  [[nodiscard]] boost::asio::awaitable<Result<TextRows>> QueryTextRows(
      std::string sql, Duration timeout = Duration::zero());

  // A plain text query (COM_QUERY) whose first column of its first row is read
  // as a signed 64-bit integer. With a positive `timeout`, a server that has
  // not answered in full by then fails the query with "no answer within
  // <timeout>" and leaves the connection broken.
  [[nodiscard]] boost::asio::awaitable<Result<int64_t>> QueryInt64(
      std::string sql, Duration timeout = Duration::zero());

  // Pipelining of such queries: SendQuery sends one without waiting for its
  // answer, and ReadInt64Answer reads the answer to the oldest one sent and
  // not read yet, as QueryInt64 reads its own, `timeout` counting from the
  // start of the read. The server runs them one after another in the order
  // sent, so it goes on to the next without waiting for our reply to the
  // last, and one wake-up here may find several answers. While answers are
  // unread, no other operation may be started; a connection returned to its
  // pool with answers unread is dropped.
  [[nodiscard]] boost::asio::awaitable<Result<void>> SendQuery(std::string_view sql);
  [[nodiscard]] boost::asio::awaitable<Result<int64_t>> ReadInt64Answer(
      Duration timeout = Duration::zero());
  // A plain text query whose result has two integer columns, every row read
  // as a pair of signed 64-bit integers, in the order the server sent them;
  // `timeout` as for QueryInt64. Not while answers sent by SendQuery are
  // unread.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<Int64Pair>>> QueryInt64Pairs(
      std::string sql, Duration timeout = Duration::zero());

  // Queries sent by SendQuery whose answers are not read yet.
  size_t unanswered() const { return unanswered_; }

  // Sends COM_QUIT and frees the connection. Later operations fail. With
  // `wait_for_server_end`, waits up to that long for the server to close
  // its end, that is to end the session, first (a cap on sessions counts it
  // until then).
  boost::asio::awaitable<void> Close(Duration wait_for_server_end = Duration::zero());

  // Shuts the connection's socket down at once, from any thread: an operation
  // waiting on the server fails now (and leaves the connection broken), as
  // does every later one. Nothing is sent. The caller must make sure that the
  // connection is not being closed or destroyed meanwhile.
  void Interrupt();

  // The server's max_allowed_packet, read at login; 0 when the settings
  // left it unread.
  int64_t max_allowed_packet() const { return max_allowed_packet_; }

  // Whether the server is MariaDB rather than MySQL, from the version it
  // announced at login ("10.11.6-MariaDB-0+deb12u1"): their SQL differs in
  // places (statement time limits, for one).
  bool IsMariaDB() const;

  // True once a failure left the connection in an unknown state (a lost
  // connection, a timeout, a broken stream of rows): it must not be reused.
  bool broken() const { return broken_; }

 private:
  Connection(boost::asio::any_io_executor executor, MYSQL* mysql, SocketWatch watch,
             Settings settings);

  // Logs in at the first of the host's addresses that takes a TCP connection.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> LogIn(
      const boost::asio::any_io_executor& executor, const Settings& settings, Deadline* deadline);
  // Asks for max_allowed_packet and takes it as the limit of packets sent.
  boost::asio::awaitable<Result<void>> ReadPacketLimit(Deadline* deadline);

  // Checks that an answer may be read now: to a query about to be sent
  // (`send`), or to the oldest one SendQuery sent, which it then counts read.
  Result<void> BeginInt64Answer(bool send);
  // Sends `sql` and reads its answer; without `sql`, reads the answer to the
  // oldest query SendQuery sent.
  boost::asio::awaitable<Result<int64_t>> QueryInt64Within(std::optional<std::string> sql,
                                                           Deadline* deadline);
  boost::asio::awaitable<Result<int64_t>> QueryInt64Until(std::optional<std::string> sql,
                                                          Duration timeout);
  // The work of QueryTextColumn on a statement it opened and will close;
  // every wait gives up at `deadline` (none when null).
  boost::asio::awaitable<Result<TextRows>> ReadTextColumn(MYSQL_STMT* stmt, const std::string& sql,
                                                          std::string& param, Deadline* deadline);
  // Prepares `sql`, binds `param` and executes it.
  boost::asio::awaitable<Result<void>> ExecuteStatement(MYSQL_STMT* stmt, const std::string& sql,
                                                        std::string& param, Deadline* deadline);
  boost::asio::awaitable<Result<TextRows>> FetchTextRows(MYSQL_STMT* stmt, Deadline* deadline);
  // The current row's value of `length` bytes, longer than the first read took.
  Result<std::string> ReadWholeColumn(MYSQL_STMT* stmt, unsigned long length);
  boost::asio::awaitable<void> CloseStatement(MYSQL_STMT* stmt, Deadline* deadline);
  // A deadline `timeout` from now; none (null) for zero or less.
  static Deadline* StartDeadline(Deadline& deadline, Duration timeout);
  // After an exchange under `deadline`: when it passed, the connection is
  // broken (the answer may still arrive) and the error says so.
  Result<void> CheckDeadline(const Deadline* deadline, Duration timeout);

  // The connector's current error as "Error <number>: <message>"; marks the
  // connection broken when the error is the client's own.
  Error LastError();
  Error StatementError(MYSQL_STMT* stmt);

  boost::asio::any_io_executor executor_;
  MYSQL* mysql_;
  SocketWatch watch_;  // the socket's one registration with the reactor
  int socket_ = -1;    // the logged-in connection's socket, for Interrupt
  Settings settings_;
  int64_t max_allowed_packet_ = 0;
  std::string server_version_;  // as announced at login
  bool broken_ = false;
  size_t unanswered_ = 0;  // queries sent by SendQuery, their answers not read yet
};

}  // namespace platform::mysql
