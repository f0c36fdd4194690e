#include "platform/mysql/connection.h"

#include <errmsg.h>
#include <mariadb_version.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/core/quote.h"
#include "platform/mysql/address.h"

namespace platform::mysql {
namespace {

// A text result column read into `buffer`, reporting its full length, NULL and truncation.
MYSQL_BIND BindText(std::string& buffer, unsigned long& length, my_bool& is_null,
                    my_bool& truncated) {
  MYSQL_BIND bind{};
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = buffer.data();
  bind.buffer_length = buffer.size();
  bind.length = &length;
  bind.is_null = &is_null;
  bind.error = &truncated;
  return bind;
}

namespace asio = boost::asio;

// Values up to this many bytes are read in one go; longer ones are fetched
// again at their full length.
constexpr size_t kInitialValueSize = 256;

bool IsClientError(unsigned int number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) ||
         (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
}

Error FormatError(unsigned int number, const char* message) {
  // The connector's own text for this error prints a dangling pointer.
  if (number == CR_PLUGIN_NOT_ALLOWED) {
    return Error(
        fmt::format("Error {}: the server asked for an authentication method this client refuses "
                    "(allowed: {})",
                    number, kAllowedAuthMethods));
  }
  return Error(fmt::format("Error {}: {}", number, message));
}

// Frees a handle without a goodbye: the socket is shut down first, so the
// COM_QUIT that mysql_close tries fails at once instead of blocking.
void Abandon(MYSQL* mysql) {
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  mysql_close(mysql);
}

using Handle = std::unique_ptr<MYSQL, decltype(&Abandon)>;

// The connector starts OpenSSL with its first handle, to hash and encrypt
// passwords at login; it never shows OpenSSL's own error texts, whose table is
// most of the memory that start touches (about 0.6 MB of a scrape's peak).
// Started here first, OpenSSL leaves the table out. A process serving TLS has
// started it already, texts included, for its handshake errors; this then
// changes nothing.
void StartOpenSslWithoutErrorTexts() {
  static std::once_flag started;
  std::call_once(started,
                 [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr); });
}

// A handle with every option a login needs; no traffic yet.
Result<Handle> NewHandle() {
  StartOpenSslWithoutErrorTexts();
  Handle handle(mysql_init(nullptr), &Abandon);
  if (!handle) return Fail("out of memory for a connection handle");
  MYSQL* mysql = handle.get();
  // Must come before the first _start call, which would crash without it.
  size_t stack_size = kConnectorStackSize;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int local_infile = 0;
  my_bool reconnect = 0;
  if (mysql_optionsv(mysql, MYSQL_OPT_NONBLOCK, &stack_size) ||
      mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol) ||
      // "utf8mb4" announces collation 45, utf8mb4_general_ci.
      mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") ||
      mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile) ||
      mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect) ||
      mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthMethods) ||
      // Authentication plugins come from the connector's own directory, never
      // from one that $MARIADB_PLUGIN_DIR names.
      mysql_optionsv(mysql, MYSQL_PLUGIN_DIR, MARIADB_PLUGINDIR)) {
    return Fail(FormatError(mysql_errno(mysql), mysql_error(mysql)));
  }
  // No TLS option is set: any of them would turn TLS on.
  return handle;
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, MYSQL* mysql, SocketWatch watch,
                       Settings settings)
    : executor_(std::move(executor)),
      mysql_(mysql),
      watch_(std::move(watch)),
      settings_(std::move(settings)) {}

Connection::~Connection() {
  if (mysql_ != nullptr) Abandon(mysql_);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(
    asio::any_io_executor executor, Settings settings) {
  const std::string context =
      fmt::format("connect to {}", FormatAddress(settings.host, settings.port));
  auto fail = [&](const Error& cause) { return Fail(cause.Wrap(context)); };
  auto timed_out = [&] {
    return Fail(ErrorCode::kTimedOut, "{}: timed out after {}", context,
                FormatDuration(settings.connect_timeout));
  };

  if (auto checked = CheckAddress(settings.host, settings.port); !checked) {
    // A host that is not one is quoted in the message rather than repeated raw.
    const bool host_ok = CheckAddress(settings.host, 1).has_value();
    co_return Fail(checked.error().Wrap(host_ok ? context : std::string("connect")));
  }
  if (settings.user.empty()) {
    // The connector would send the operating system's login name instead.
    co_return fail(Error("an empty user name cannot be sent"));
  }

  Deadline deadline;
  if (settings.connect_timeout > Duration::zero()) {
    deadline.at = std::chrono::steady_clock::now() + settings.connect_timeout;
  }
  auto addresses = co_await Resolve(executor, settings.host, &deadline);
  if (!addresses) co_return deadline.expired ? timed_out() : fail(addresses.error());
  if (addresses->empty())
    co_return fail(Error(fmt::format("lookup {}: no address", settings.host)));

  std::unique_ptr<Connection> connection;
  Error last;
  for (const auto& address : *addresses) {
    auto handle = NewHandle();
    if (!handle) co_return fail(handle.error());
    MYSQL* mysql = handle->get();
    const std::string host = address.to_string();
    const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
    MYSQL* connected = nullptr;
    // Each address is a new socket, watched afresh.
    SocketWatch watch(executor);
    // The password is passed even when empty: a null one would make the
    // connector read $MYSQL_PWD.
    co_await RunAsync(
        mysql, watch,
        [&] {
          return mysql_real_connect_start(&connected, mysql, host.c_str(), settings.user.c_str(),
                                          settings.password.c_str(), database,
                                          static_cast<unsigned int>(settings.port), nullptr, 0);
        },
        [&](int events) { return mysql_real_connect_cont(&connected, mysql, events); }, &deadline);
    if (deadline.expired) co_return timed_out();
    if (connected != nullptr) {
      connection.reset(new Connection(executor, handle->release(), std::move(watch), settings));
      connection->socket_ = static_cast<int>(mysql_get_socket(mysql));
      if (const char* version = mysql_get_server_info(mysql)) connection->server_version_ = version;
      break;
    }
    const unsigned int number = mysql_errno(mysql);
    last = FormatError(number, mysql_error(mysql));
    // Only a failed TCP connect moves on to the host's next address.
    if (number != CR_CONNECTION_ERROR && number != CR_CONN_HOST_ERROR) co_return fail(last);
  }
  if (!connection) co_return fail(last);

  auto limit = co_await connection->QueryInt64Within("SELECT @@max_allowed_packet", &deadline);
  if (!limit || *limit <= 0) {
    if (deadline.expired) co_return timed_out();
    Error cause = limit ? Error(fmt::format("invalid value {}", *limit)) : limit.error();
    co_await connection->Close();
    co_return fail(cause.Wrap("read max_allowed_packet"));
  }
  // The option is read at login only, so the live limit is set as well.
  size_t packet_limit = static_cast<size_t>(*limit);
  mysql_optionsv(connection->mysql_, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet_limit);
  connection->mysql_->net.max_packet_size = static_cast<unsigned long>(packet_limit);
  connection->max_allowed_packet_ = *limit;
  co_return connection;
}

Error Connection::LastError() {
  const unsigned int number = mysql_errno(mysql_);
  if (IsClientError(number)) broken_ = true;
  return FormatError(number, mysql_error(mysql_));
}

Error Connection::StatementError(MYSQL_STMT* stmt) {
  const unsigned int number = mysql_stmt_errno(stmt);
  if (IsClientError(number)) broken_ = true;
  return FormatError(number, mysql_stmt_error(stmt));
}

asio::awaitable<Result<void>> Connection::Ping() {
  if (mysql_ == nullptr) co_return Fail(ErrorCode::kClosed, "connection is closed");
  int result = 0;
  co_await RunAsync(
      mysql_, watch_, [&] { return mysql_ping_start(&result, mysql_); },
      [&](int events) { return mysql_ping_cont(&result, mysql_, events); });
  if (result != 0) co_return Fail(LastError());
  co_return Result<void>{};
}

asio::awaitable<Result<int64_t>> Connection::QueryInt64(std::string sql, Duration timeout) {
  // Not a coroutine itself: a query without a time limit costs no frame of
  // its own here.
  if (timeout <= Duration::zero()) return QueryInt64Within(std::move(sql), nullptr);
  return QueryInt64Until(std::move(sql), timeout);
}

asio::awaitable<Result<void>> Connection::SendQuery(std::string_view sql) {
  if (mysql_ == nullptr) co_return Fail(ErrorCode::kClosed, "connection is closed");
  int result = 0;
  co_await RunAsync(
      mysql_, watch_,
      [&] { return mysql_send_query_start(&result, mysql_, sql.data(), sql.size()); },
      [&](int events) { return mysql_send_query_cont(&result, mysql_, events); });
  if (result != 0) {
    // Whatever was sent before is lost with the stream: nothing can be read
    // in step with it any more.
    broken_ = true;
    co_return Fail(LastError());
  }
  ++unanswered_;
  co_return Result<void>{};
}

asio::awaitable<Result<int64_t>> Connection::ReadInt64Answer(Duration timeout) {
  // Not a coroutine itself, as QueryInt64.
  if (timeout <= Duration::zero()) return QueryInt64Within(std::nullopt, nullptr);
  return QueryInt64Until(std::nullopt, timeout);
}

asio::awaitable<Result<int64_t>> Connection::QueryInt64Until(std::optional<std::string> sql,
                                                             Duration timeout) {
  Deadline deadline;
  deadline.at = std::chrono::steady_clock::now() + timeout;
  auto value = co_await QueryInt64Within(std::move(sql), &deadline);
  if (deadline.expired) {
    // The answer may still arrive; the connection's stream is in an unknown state.
    broken_ = true;
    co_return Fail(ErrorCode::kTimedOut, "no answer within {}", FormatDuration(timeout));
  }
  co_return value;
}

bool Connection::IsMariaDB() const { return server_version_.find("MariaDB") != std::string::npos; }

namespace {

// The first column of a result's first row as a signed 64-bit integer.
Result<int64_t> ReadInt64(MYSQL_RES* result, MYSQL_ROW row) {
  if (row == nullptr || mysql_num_fields(result) == 0) return Fail("no rows in result set");
  if (row[0] == nullptr) return Fail("the value is NULL, not an integer");
  const std::string_view text(row[0], mysql_fetch_lengths(result)[0]);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("cannot read {} as a signed 64-bit integer", Quote(text));
  }
  return value;
}

}  // namespace

asio::awaitable<Result<int64_t>> Connection::QueryInt64Within(std::optional<std::string> sql,
                                                              Deadline* deadline) {
  if (mysql_ == nullptr) co_return Fail(ErrorCode::kClosed, "connection is closed");
  if (sql && unanswered_ != 0) {
    // Its answer would be taken for the first one unread.
    co_return Fail("answers to {} queries sent before are still unread", unanswered_);
  }
  if (!sql && unanswered_ == 0) co_return Fail("no query was sent whose answer is unread");
  if (!sql) {
    --unanswered_;  // read now, or lost with the connection
    // The connector clears its last error when it sends a command; an answer
    // read later would otherwise start with the error of the one before.
    mysql_->net.last_errno = 0;
    mysql_->net.last_error[0] = '\0';
    std::memcpy(mysql_->net.sqlstate, "00000", sizeof "00000");
  }
  // This is the exchange made for every table: the query (or, pipelined,
  // only the reading of its answer's head), the reading of its first row
  // straight from the connection, and the reading of whatever follows (the
  // end of the rows) run as one chain of the connector's calls in one
  // coroutine. Nothing of the result is stored beyond the row read.
  int result = 0;
  my_bool read_failed = 0;
  MYSQL_RES* rows = nullptr;
  MYSQL_ROW row = nullptr;
  enum class Step { kQuery, kFetch, kFree, kDone } step = Step::kQuery;
  std::optional<Result<int64_t>> read;
  // Takes the chain on to its next call each time one is done.
  const auto next = [&](int status) {
    while (status == 0) {
      switch (step) {
        case Step::kQuery:
          step = Step::kDone;
          if (result != 0 || read_failed != 0 || (rows = mysql_use_result(mysql_)) == nullptr) {
            return 0;
          }
          step = Step::kFetch;
          status = mysql_fetch_row_start(&row, rows);
          break;
        case Step::kFetch:
          // Read now: the row lives only until the result moves on.
          read = ReadInt64(rows, row);
          step = Step::kFree;
          status = mysql_free_result_start(rows);
          break;
        case Step::kFree:
        case Step::kDone:
          step = Step::kDone;
          return 0;
      }
    }
    return status;
  };
  co_await RunAsync(
      mysql_, watch_,
      [&] {
        return next(sql ? mysql_real_query_start(&result, mysql_, sql->data(), sql->size())
                        : mysql_read_query_result_start(&read_failed, mysql_));
      },
      [&](int events) {
        switch (step) {
          case Step::kQuery:
            return next(sql ? mysql_real_query_cont(&result, mysql_, events)
                            : mysql_read_query_result_cont(&read_failed, mysql_, events));
          case Step::kFetch:
            return next(mysql_fetch_row_cont(&row, rows, events));
          case Step::kFree:
            return next(mysql_free_result_cont(rows, events));
          case Step::kDone:
            break;
        }
        return 0;
      },
      deadline);
  // A row that could not be fetched, or rows after it that could not be
  // read to their end, fail the query as the connector saw it.
  if (result != 0 || read_failed != 0 || mysql_errno(mysql_) != 0) co_return Fail(LastError());
  if (read) co_return std::move(*read);
  co_return Fail("the statement returned no result set");
}

asio::awaitable<void> Connection::CloseStatement(MYSQL_STMT* stmt) {
  my_bool result = 0;
  co_await RunAsync(
      mysql_, watch_, [&] { return mysql_stmt_close_start(&result, stmt); },
      [&](int events) { return mysql_stmt_close_cont(&result, stmt, events); });
}

asio::awaitable<Result<TextRows>> Connection::QueryTextColumn(std::string sql, std::string param) {
  if (mysql_ == nullptr) co_return Fail(ErrorCode::kClosed, "connection is closed");
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Fail(LastError());
  Result<TextRows> rows = co_await ReadTextColumn(stmt, sql, param);
  // However that went, the statement is closed (COM_STMT_CLOSE) here.
  co_await CloseStatement(stmt);
  co_return rows;
}

asio::awaitable<Result<TextRows>> Connection::ReadTextColumn(MYSQL_STMT* stmt,
                                                             const std::string& sql,
                                                             std::string& param) {
  int result = 0;
  co_await RunAsync(
      mysql_, watch_,
      [&] { return mysql_stmt_prepare_start(&result, stmt, sql.data(), sql.size()); },
      [&](int events) { return mysql_stmt_prepare_cont(&result, stmt, events); });
  if (result != 0) co_return Fail(StatementError(stmt));
  if (mysql_stmt_param_count(stmt) != 1) {
    co_return Fail("the statement takes {} parameters, not 1", mysql_stmt_param_count(stmt));
  }
  if (mysql_stmt_field_count(stmt) != 1) {
    co_return Fail("the statement returns {} columns, not 1", mysql_stmt_field_count(stmt));
  }

  unsigned long param_length = param.size();
  MYSQL_BIND param_bind{};
  param_bind.buffer_type = MYSQL_TYPE_STRING;
  param_bind.buffer = param.data();
  param_bind.buffer_length = param_length;
  param_bind.length = &param_length;
  if (mysql_stmt_bind_param(stmt, &param_bind)) co_return Fail(StatementError(stmt));
  co_await RunAsync(
      mysql_, watch_, [&] { return mysql_stmt_execute_start(&result, stmt); },
      [&](int events) { return mysql_stmt_execute_cont(&result, stmt, events); });
  if (result != 0) co_return Fail(StatementError(stmt));

  std::string buffer(kInitialValueSize, '\0');
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
  MYSQL_BIND column = BindText(buffer, length, is_null, truncated);
  if (mysql_stmt_bind_result(stmt, &column)) co_return Fail(StatementError(stmt));

  // An error that ends the stream of rows early is kept beside the rows read
  // so far, and leaves the connection broken: the rest of the stream is in an
  // unknown state.
  TextRows rows;
  for (;;) {
    int fetched = 0;
    co_await RunAsync(
        mysql_, watch_, [&] { return mysql_stmt_fetch_start(&fetched, stmt); },
        [&](int events) { return mysql_stmt_fetch_cont(&fetched, stmt, events); });
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) {
      rows.stream_error = StatementError(stmt);
      broken_ = true;
      break;
    }
    if (is_null) {
      rows.values.emplace_back(std::nullopt);
      continue;
    }
    if (!truncated && length <= buffer.size()) {
      rows.values.emplace_back(buffer.substr(0, length));
      continue;
    }
    // Longer than the buffer: read the column of this row again, whole.
    std::string whole(length, '\0');
    unsigned long whole_length = 0;
    my_bool whole_null = 0;
    my_bool whole_truncated = 0;
    MYSQL_BIND again = BindText(whole, whole_length, whole_null, whole_truncated);
    if (mysql_stmt_fetch_column(stmt, &again, 0, 0) != 0 || whole_truncated) {
      rows.stream_error = StatementError(stmt);
      broken_ = true;
      break;
    }
    whole.resize(std::min<size_t>(whole_length, whole.size()));
    rows.values.emplace_back(std::move(whole));
  }
  co_return rows;
}

void Connection::Interrupt() {
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

asio::awaitable<void> Connection::Close() {
  MYSQL* mysql = std::exchange(mysql_, nullptr);
  if (mysql == nullptr) co_return;
  if (broken_ || unanswered_ != 0) {
    Abandon(mysql);
    watch_.Reset();
    co_return;
  }
  // COM_QUIT is one small write; the bound only matters for a peer that
  // stopped reading.
  Deadline deadline;
  if (settings_.connect_timeout > Duration::zero()) {
    deadline.at = std::chrono::steady_clock::now() + settings_.connect_timeout;
  }
  co_await RunAsync(
      mysql, watch_, [&] { return mysql_close_start(mysql); },
      [&](int events) { return mysql_close_cont(mysql, events); }, &deadline);
  // The connector closed its socket; ours goes too, so the server sees the end now.
  watch_.Reset();
}

}  // namespace platform::mysql
