#include "platform/mysql/connection.h"

#include <errmsg.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/one_shot.h"
#include "platform/mysql/address.h"
#include "platform/mysql/handle.h"
#include "platform/mysql/int64_exchange.h"
#include "platform/mysql/text_column_exchange.h"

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

// What can be refused before any traffic; the error carries its own context.
Result<void> CheckSettings(const Settings& settings, const std::string& context) {
  if (!settings.socket.empty()) {
    // Host and port are not used, so not checked.
  } else if (auto checked = CheckAddress(settings.host, settings.port); !checked) {
    // A host that is not one is quoted in the message rather than repeated raw.
    const bool host_ok = CheckAddress(settings.host, 1).has_value();
    return Fail(checked.error().Wrap(host_ok ? context : std::string("connect")));
  }
  if (settings.user.empty()) {
    // The connector would send the operating system's login name instead.
    return Fail(Error("an empty user name cannot be sent").Wrap(context));
  }
  return {};
}

// The TLS handshake of a login cannot run in steps on the io_context: the
// connector (Connector/C 3.3, libmariadb3) waits inside its call until the
// server has answered. Once TCP is connected it turns the socket blocking
// (pvio_socket_connect, and ma_net_init again), and ma_tls_connect runs
// SSL_connect on the descriptor itself, waiting through the socket plugin's
// own poll() (pvio->methods->wait_io_or_timeout) instead of
// ma_pvio_wait_io_or_timeout, the one wait that yields to the caller of a
// _start/_cont call; no option or hook changes that, and the io_wait hook is
// a blocking wait too. Its TLS reads that follow (ma_tls_read_async) yield
// only on SSL_ERROR_WANT_READ, which a blocking socket never gives, so the
// rest of the login blocks the same way. So the calls of a TLS login run on
// threads of their own, made on the first such login and shared by every
// pool of the process (a login blocks one of them at most until its
// connect timeout), and the socket is made non-blocking again once the login
// is done: every later exchange waits on the io_context as a plain one does.
asio::thread_pool& HandshakeThreads() {
  static asio::thread_pool threads(4);
  return threads;
}

// Cuts a blocked login short at its deadline: the socket is shut down, so the
// connector's wait on it ends and the call fails. Disarmed, under the lock,
// before the socket can be closed and its number reused.
struct DeadlineCut {
  std::mutex mutex;
  int fd = -1;
  bool fired = false;
};

// Runs `call` on a handshake thread and returns its wait mask.
template <class Call>
asio::awaitable<int> OnHandshakeThread(Call& call, MYSQL* mysql, Deadline* deadline) {
  auto done = std::make_shared<OneShot<int>>();
  auto cut = std::make_shared<DeadlineCut>();
  cut->fd = static_cast<int>(mysql_get_socket(mysql));
  const auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  if (deadline != nullptr && cut->fd >= 0 &&
      deadline->at != std::chrono::steady_clock::time_point::max()) {
    timer.emplace(executor, deadline->at);
    timer->async_wait([cut](const boost::system::error_code& ec) {
      std::lock_guard lock(cut->mutex);
      if (ec || cut->fd < 0) return;
      cut->fired = true;
      ::shutdown(cut->fd, SHUT_RDWR);
    });
  }
  asio::post(HandshakeThreads(), [done, &call] { done->Set(call()); });
  const int status = co_await done->Wait();
  {
    std::lock_guard lock(cut->mutex);
    cut->fd = -1;
    if (cut->fired) deadline->expired = true;
  }
  if (timer) timer->cancel();
  co_return status;
}

// One login call of the connector run to its end, as RunAsync runs one, but
// with every step of the connector's own on a handshake thread.
template <class Start, class Cont>
asio::awaitable<void> RunOffIoThreads(MYSQL* mysql, SocketWatch& watch, Start start, Cont cont,
                                      Deadline* deadline) {
  int status = co_await OnHandshakeThread(start, mysql, deadline);
  while (status != 0) {
    int events = co_await watch.Wait(mysql, status, deadline);
    auto resume = [&] { return cont(events); };
    status = co_await OnHandshakeThread(resume, mysql, deadline);
  }
}

// The name a verify_identity login checks the certificate against: the
// server name when set, else the host as the settings name it (the
// connector's own name for the local system when empty).
std::string IdentityName(const Settings& settings) {
  if (!settings.tls.server_name.empty()) return settings.tls.server_name;
  return settings.host.empty() ? "localhost" : settings.host;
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
  const std::string context = fmt::format(
      "connect to {}",
      settings.socket.empty() ? FormatAddress(settings.host, settings.port) : settings.socket);
  if (auto checked = CheckSettings(settings, context); !checked) co_return Fail(checked.error());

  Deadline deadline;
  if (settings.connect_timeout > Duration::zero()) {
    deadline.at = std::chrono::steady_clock::now() + settings.connect_timeout;
  }
  auto connection = co_await LogIn(executor, settings, &deadline);
  if (connection && settings.read_packet_limit) {
    if (auto limit = co_await (*connection)->ReadPacketLimit(&deadline); !limit) {
      if (!deadline.expired) co_await (*connection)->Close();
      connection = Fail(limit.error());
    }
  }
  if (deadline.expired) {
    co_return Fail(ErrorCode::kTimedOut, "{}: timed out after {}", context,
                   FormatDuration(settings.connect_timeout));
  }
  if (!connection) co_return Fail(connection.error().Wrap(context));
  co_return connection;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::LogIn(
    const asio::any_io_executor& executor, const Settings& settings, Deadline* deadline) {
  // The hosts handed to the connector, one login attempt each: a Unix
  // socket's one, or the addresses of the host.
  const bool unix_socket = !settings.socket.empty();
  std::vector<std::string> hosts;
  if (unix_socket) {
    hosts.emplace_back("localhost");
  } else {
    auto addresses = co_await Resolve(executor, settings.host, deadline);
    if (!addresses) co_return Fail(addresses.error());
    if (addresses->empty()) co_return Fail("lookup {}: no address", settings.host);
    for (const auto& address : *addresses) hosts.push_back(address.to_string());
  }

  Error last;
  for (const std::string& host : hosts) {
    auto handle = NewHandle(settings.tls, unix_socket);
    if (!handle) co_return Fail(handle.error());
    MYSQL* mysql = handle->get();
    const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
    MYSQL* connected = nullptr;
    // Each address is a new socket, watched afresh.
    SocketWatch watch(executor);
    // The connector is handed the address; the certificate must name the
    // server as the settings do.
    std::optional<ServerName> name;
    if (settings.tls.mode == TlsMode::kVerifyIdentity && IdentityName(settings) != host) {
      name.emplace(mysql, IdentityName(settings));
    }
    ServerName* const name_in_force = name ? &*name : nullptr;
    // The password is passed even when empty: a null one would make the
    // connector read $MYSQL_PWD.
    const auto start = [&] {
      ServerName::Scope scope(name_in_force);
      return mysql_real_connect_start(&connected, mysql, host.c_str(), settings.user.c_str(),
                                      settings.password.c_str(), database,
                                      static_cast<unsigned int>(unix_socket ? 0 : settings.port),
                                      unix_socket ? settings.socket.c_str() : nullptr, 0);
    };
    const auto resume = [&](int events) {
      ServerName::Scope scope(name_in_force);
      return mysql_real_connect_cont(&connected, mysql, events);
    };
    if (settings.tls.mode == TlsMode::kDisabled) {
      co_await RunAsync(mysql, watch, start, resume, deadline);
    } else {
      co_await RunOffIoThreads(mysql, watch, start, resume, deadline);
    }
    if (deadline->expired) co_return Fail(ErrorCode::kTimedOut, "timed out");
    if (connected != nullptr && name && !name->taken()) {
      // The certificate was checked against the address, not the name.
      co_return Fail("the connector did not take the server name {} for its check", name->name());
    }
    if (connected != nullptr) {
      std::unique_ptr<Connection> connection(
          new Connection(executor, handle->release(), std::move(watch), settings));
      connection->socket_ = static_cast<int>(mysql_get_socket(mysql));
      if (const char* version = mysql_get_server_info(mysql)) connection->server_version_ = version;
      if (settings.tls.mode != TlsMode::kDisabled) {
        const int flags = ::fcntl(connection->socket_, F_GETFL);
        if (flags < 0 || ::fcntl(connection->socket_, F_SETFL, flags | O_NONBLOCK) < 0) {
          co_return Fail("make the socket non-blocking: {}", std::strerror(errno));
        }
      }
      co_return connection;
    }
    const unsigned int number = mysql_errno(mysql);
    last = FormatError(number, mysql_error(mysql));
    // Only a failed TCP connect moves on to the host's next address.
    if ((number != CR_CONNECTION_ERROR && number != CR_CONN_HOST_ERROR) || unix_socket) {
      co_return Fail(last);
    }
  }
  co_return Fail(last);
}

asio::awaitable<Result<void>> Connection::ReadPacketLimit(Deadline* deadline) {
  auto limit = co_await QueryInt64Within("SELECT @@max_allowed_packet", deadline);
  if (!limit) co_return Fail(limit.error().Wrap("read max_allowed_packet"));
  if (*limit <= 0) co_return Fail("read max_allowed_packet: invalid value {}", *limit);
  // The option is read at login only, so the live limit is set as well.
  size_t packet_limit = static_cast<size_t>(*limit);
  mysql_optionsv(mysql_, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet_limit);
  mysql_->net.max_packet_size = static_cast<unsigned long>(packet_limit);
  max_allowed_packet_ = *limit;
  co_return Result<void>{};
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

Deadline* Connection::StartDeadline(Deadline& deadline, Duration timeout) {
  if (timeout <= Duration::zero()) return nullptr;
  deadline.at = std::chrono::steady_clock::now() + timeout;
  return &deadline;
}

Result<void> Connection::CheckDeadline(const Deadline* deadline, Duration timeout) {
  if (deadline == nullptr || !deadline->expired) return {};
  // The answer may still arrive; the connection's stream is in an unknown state.
  broken_ = true;
  return Fail(ErrorCode::kTimedOut, "no answer within {}", FormatDuration(timeout));
}

asio::awaitable<Result<void>> Connection::Ping(Duration timeout) {
  if (mysql_ == nullptr) co_return Fail(ErrorCode::kClosed, "connection is closed");
  Deadline limit;
  Deadline* deadline = StartDeadline(limit, timeout);
  int result = 0;
  co_await RunAsync(
      mysql_, watch_, [&] { return mysql_ping_start(&result, mysql_); },
      [&](int events) { return mysql_ping_cont(&result, mysql_, events); }, deadline);
  if (auto in_time = CheckDeadline(deadline, timeout); !in_time) co_return Fail(in_time.error());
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
  Deadline limit;
  Deadline* deadline = StartDeadline(limit, timeout);
  auto value = co_await QueryInt64Within(std::move(sql), deadline);
  if (auto in_time = CheckDeadline(deadline, timeout); !in_time) co_return Fail(in_time.error());
  co_return value;
}

asio::awaitable<Result<std::vector<Int64Pair>>> Connection::QueryInt64Pairs(std::string sql,
                                                                            Duration timeout) {
  if (auto begun = BeginInt64Answer(true); !begun) co_return Fail(begun.error());
  Deadline deadline;
  if (timeout > Duration::zero()) deadline.at = std::chrono::steady_clock::now() + timeout;
  Int64PairsExchange exchange(mysql_, sql);
  co_await RunAsync(
      mysql_, watch_, [&] { return exchange.Start(); },
      [&](int events) { return exchange.Continue(events); },
      timeout > Duration::zero() ? &deadline : nullptr);
  if (deadline.expired) {
    // The answer may still arrive; the connection's stream is in an unknown state.
    broken_ = true;
    co_return Fail(ErrorCode::kTimedOut, "no answer within {}", FormatDuration(timeout));
  }
  if (exchange.failed() || mysql_errno(mysql_) != 0) co_return Fail(LastError());
  if (!exchange.had_result()) co_return Fail("the statement returned no result set");
  co_return std::move(exchange.rows());
}

asio::awaitable<Result<TextRows>> Connection::QueryTextRows(std::string sql, Duration timeout) {
  if (auto begun = BeginInt64Answer(true); !begun) co_return Fail(begun.error());
  Deadline limit;
  Deadline* deadline = StartDeadline(limit, timeout);
  TextColumnExchange exchange(mysql_, sql);
  co_await RunAsync(
      mysql_, watch_, [&] { return exchange.Start(); },
      [&](int events) { return exchange.Continue(events); }, deadline);
  if (auto in_time = CheckDeadline(deadline, timeout); !in_time) co_return Fail(in_time.error());
  if (exchange.failed()) co_return Fail(LastError());
  if (!exchange.had_result()) co_return Fail("the statement returned no result set");
  if (exchange.columns() != 1) {
    co_return Fail("the statement returns {} columns, not 1", exchange.columns());
  }
  TextRows rows{.values = std::move(exchange.values()), .stream_error = std::nullopt};
  if (exchange.cut_short()) {
    // The rest of the stream is in an unknown state.
    rows.stream_error = *exchange.cut_short();
    broken_ = true;
  }
  co_return rows;
}

bool Connection::IsMariaDB() const { return server_version_.find("MariaDB") != std::string::npos; }

Result<void> Connection::BeginInt64Answer(bool send) {
  if (mysql_ == nullptr) return Fail(ErrorCode::kClosed, "connection is closed");
  if (send && unanswered_ != 0) {
    // Its answer would be taken for the first one unread.
    return Fail("answers to {} queries sent before are still unread", unanswered_);
  }
  if (send) return {};
  if (unanswered_ == 0) return Fail("no query was sent whose answer is unread");
  --unanswered_;  // read now, or lost with the connection
  // The connector clears its last error when it sends a command; an answer
  // read later would otherwise start with the error of the one before.
  mysql_->net.last_errno = 0;
  mysql_->net.last_error[0] = '\0';
  std::memcpy(mysql_->net.sqlstate, "00000", sizeof "00000");
  return {};
}

asio::awaitable<Result<int64_t>> Connection::QueryInt64Within(std::optional<std::string> sql,
                                                              Deadline* deadline) {
  if (auto begun = BeginInt64Answer(sql.has_value()); !begun) co_return Fail(begun.error());
  Int64Exchange exchange(mysql_, sql);
  co_await RunAsync(
      mysql_, watch_, [&] { return exchange.Start(); },
      [&](int events) { return exchange.Continue(events); }, deadline);
  // A row that could not be fetched, or rows after it that could not be
  // read to their end, fail the query as the connector saw it.
  if (exchange.failed() || mysql_errno(mysql_) != 0) co_return Fail(LastError());
  if (exchange.value()) co_return std::move(*exchange.value());
  co_return Fail("the statement returned no result set");
}

asio::awaitable<void> Connection::CloseStatement(MYSQL_STMT* stmt, Deadline* deadline) {
  my_bool result = 0;
  co_await RunAsync(
      mysql_, watch_, [&] { return mysql_stmt_close_start(&result, stmt); },
      [&](int events) { return mysql_stmt_close_cont(&result, stmt, events); }, deadline);
}

asio::awaitable<Result<TextRows>> Connection::QueryTextColumn(std::string sql, std::string param,
                                                              Duration timeout) {
  if (mysql_ == nullptr) co_return Fail(ErrorCode::kClosed, "connection is closed");
  Deadline limit;
  Deadline* deadline = StartDeadline(limit, timeout);
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Fail(LastError());
  Result<TextRows> rows = co_await ReadTextColumn(stmt, sql, param, deadline);
  // However that went, the statement is closed (COM_STMT_CLOSE) here; past
  // the deadline the connector only frees it.
  co_await CloseStatement(stmt, deadline);
  if (auto in_time = CheckDeadline(deadline, timeout); !in_time) co_return Fail(in_time.error());
  co_return rows;
}

asio::awaitable<Result<TextRows>> Connection::ReadTextColumn(MYSQL_STMT* stmt,
                                                             const std::string& sql,
                                                             std::string& param,
                                                             Deadline* deadline) {
  if (auto executed = co_await ExecuteStatement(stmt, sql, param, deadline); !executed) {
    co_return Fail(executed.error());
  }
  co_return co_await FetchTextRows(stmt, deadline);
}

asio::awaitable<Result<void>> Connection::ExecuteStatement(MYSQL_STMT* stmt, const std::string& sql,
                                                           std::string& param, Deadline* deadline) {
  int result = 0;
  co_await RunAsync(
      mysql_, watch_,
      [&] { return mysql_stmt_prepare_start(&result, stmt, sql.data(), sql.size()); },
      [&](int events) { return mysql_stmt_prepare_cont(&result, stmt, events); }, deadline);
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
      [&](int events) { return mysql_stmt_execute_cont(&result, stmt, events); }, deadline);
  if (result != 0) co_return Fail(StatementError(stmt));
  co_return Result<void>{};
}

asio::awaitable<Result<TextRows>> Connection::FetchTextRows(MYSQL_STMT* stmt, Deadline* deadline) {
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
        [&](int events) { return mysql_stmt_fetch_cont(&fetched, stmt, events); }, deadline);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) {
      // A lost connection is the handle's error, not the statement's.
      rows.stream_error = mysql_stmt_errno(stmt) != 0 ? StatementError(stmt) : LastError();
      broken_ = true;
      break;
    }
    if (is_null) {
      rows.values.emplace_back(std::nullopt);
    } else if (!truncated && length <= buffer.size()) {
      rows.values.emplace_back(buffer.substr(0, length));
    } else if (auto whole = ReadWholeColumn(stmt, length)) {
      rows.values.emplace_back(std::move(*whole));
    } else {
      rows.stream_error = whole.error();
      broken_ = true;
      break;
    }
  }
  co_return rows;
}

Result<std::string> Connection::ReadWholeColumn(MYSQL_STMT* stmt, unsigned long length) {
  // Longer than the buffer: the column of this row is read again, whole.
  std::string whole(length, '\0');
  unsigned long whole_length = 0;
  my_bool whole_null = 0;
  my_bool whole_truncated = 0;
  MYSQL_BIND again = BindText(whole, whole_length, whole_null, whole_truncated);
  if (mysql_stmt_fetch_column(stmt, &again, 0, 0) != 0 || whole_truncated) {
    return Fail(StatementError(stmt));
  }
  whole.resize(std::min<size_t>(whole_length, whole.size()));
  return whole;
}

void Connection::Interrupt() {
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

asio::awaitable<void> Connection::Close(Duration wait_for_server_end) {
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
  if (wait_for_server_end > Duration::zero()) {
    // The server closes its end once it has ended the session: our copy of
    // the socket then reads the end of the stream.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer bound(executor_, wait_for_server_end);
    std::ignore =
        co_await (watch_.WaitToRead() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // The connector closed its socket; ours goes too, so the server sees the end now.
  watch_.Reset();
}

}  // namespace platform::mysql
