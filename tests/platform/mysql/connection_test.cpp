/*
 * Drives single connections through login, queries, time limits and failures, against a real MySQL
 * server and against fake servers that follow a script. Most tests hand a coroutine to
 * WithConnection, which opens the connection, runs the coroutine and closes again; tests about
 * refused logins use TryOpen. Expected errors travel back as Result values and are checked by
 * their text. Much of the checking is about what a failure leaves behind: a refused statement
 * keeps the connection usable, while a timeout or a lost stream marks it broken. Tests that create
 * databases or accounts drop them before their fatal assertions.
 */
#include "platform/mysql/connection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "fake_server.h"
#include "support/result_matchers.h"
#include "test_server.h"

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Env;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunCoroutine;
using ::testing::StartsWith;

class ConnectionTest : public testing::ServerTest {};

// Opens a connection, runs `body` on it, closes it.
template <class T, class Body>
Result<T> WithConnection(Settings settings, Body body) {
  // RunCoroutine hands back the coroutine's result, so the references captured here outlive their
  // use. A failed login returns its error and `body` never runs.
  return RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<T>> {
    auto connection = co_await Connection::Open(executor, settings);
    if (!connection) co_return Fail(connection.error());
    // The result is kept rather than returned at once, so that Close() also runs when `body`
    // reports an error.
    Result<T> result = co_await body(**connection);
    co_await (*connection)->Close();
    co_return result;
  });
}

// For tests where only the login matters: a refusal comes back with its message unchanged, and a
// login that works is closed again and reported as success.
Result<void> TryOpen(const Settings& settings) {
  return RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<void>> {
    auto connection = co_await Connection::Open(executor, settings);
    if (!connection) co_return Fail(connection.error());
    co_await (*connection)->Close();
    co_return Result<void>{};
  });
}

TEST_F(ConnectionTest, LogsInOverTcpWithUtf8mb4AndThePacketLimit) {
  // Read from the server rather than written down, so the test holds for whatever packet limit
  // that server is configured with.
  const int64_t server_limit = std::stoll(Admin("SELECT @@global.max_allowed_packet"));
  // "localhost" and the empty host (the local system) still go over TCP.
  for (std::string host : {"127.0.0.1", "localhost", ""}) {
    SCOPED_TRACE(host);
    Settings settings = NativeAccount();
    settings.host = host;
    struct Seen {
      int64_t packet_limit, collation, over_tcp;
      std::vector<std::optional<std::string>> cipher;
    };
    auto seen = WithConnection<Seen>(settings, [](Connection& c) -> asio::awaitable<Result<Seen>> {
      if (auto ping = co_await c.Ping(); !ping) co_return Fail(ping.error());
      // Turns the session's collation name into its numeric id, which is compared with 45 below,
      // the id of utf8mb4_general_ci.
      auto collation = co_await c.QueryInt64(
          "SELECT id FROM information_schema.collations WHERE collation_name = "
          "@@collation_connection");
      // The process list shows a login over the local socket as plain localhost. The count is
      // therefore 1 only if this connection is listed under another host, and 0 otherwise.
      auto over_tcp = co_await c.QueryInt64(
          "SELECT COUNT(*) FROM information_schema.processlist WHERE id = CONNECTION_ID() "
          "AND host NOT LIKE 'localhost%'");
      auto cipher = co_await c.QueryTextColumn(
          "SELECT variable_value FROM information_schema.session_status WHERE variable_name = ?",
          "Ssl_cipher");
      // One check for all three queries. The message does not say which one failed, but
      // SCOPED_TRACE names the host.
      if (!collation || !over_tcp || !cipher) co_return Fail("a query failed");
      co_return Seen{c.max_allowed_packet(), *collation, *over_tcp, cipher->values};
    });
    ASSERT_THAT(seen, platform::testing::IsOk());
    EXPECT_EQ(seen->packet_limit, server_limit);
    EXPECT_EQ(seen->collation, 45);
    EXPECT_EQ(seen->over_tcp, 1);
    EXPECT_THAT(seen->cipher, ::testing::ElementsAre(std::optional<std::string>("")));
  }
}

// The prepared statement and the plain text query read the same rows.
TEST_F(ConnectionTest, ReadsTextColumnsOfAnyLengthInOrder) {
  // The values cover lengths 0, 1, 256 and 257, a NULL, and 50000 two-byte characters, which is
  // 100000 bytes and more than a plain TEXT column holds. Row 7 has another tag and must not show
  // up in either result.
  const std::string db = UniqueName("tablerow_conn_rows");
  Admin("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
        "; CREATE TABLE t (id INT PRIMARY KEY, tag VARCHAR(8), v LONGTEXT);"
        " INSERT INTO t VALUES (1, 'a', ''), (2, 'a', 'x'), (3, 'a', REPEAT('y', 256)),"
        " (4, 'a', REPEAT('z', 257)), (5, 'a', NULL), (6, 'a', REPEAT('\xc3\xbc', 50000)),"
        " (7, 'b', 'other');");
  auto rows = WithConnection<std::pair<TextRows, TextRows>>(
      NativeAccount(db),
      [](Connection& c) -> asio::awaitable<Result<std::pair<TextRows, TextRows>>> {
        // The tag is bound as a parameter here and written into the SQL below. ORDER BY in both
        // makes the row order comparable.
        auto prepared =
            co_await c.QueryTextColumn("SELECT v FROM t WHERE tag = ? ORDER BY id", "a");
        auto plain = co_await c.QueryTextRows("SELECT v FROM t WHERE tag = 'a' ORDER BY id");
        if (!prepared) co_return Fail(prepared.error());
        if (!plain) co_return Fail(plain.error());
        co_return std::pair{std::move(*prepared), std::move(*plain)};
      });
  // Dropped before the assertions, since a failing ASSERT returns from the test and would leave
  // the database behind.
  Admin("DROP DATABASE " + db);
  ASSERT_THAT(rows, platform::testing::IsOk());
  std::string umlauts;
  for (int i = 0; i < 50000; ++i) umlauts += "\xc3\xbc";
  // Listed in id order. The NULL of row 5 has to arrive as nullopt, not as some text.
  const std::vector<std::optional<std::string>> want = {
      "", "x", std::string(256, 'y'), std::string(257, 'z'), std::nullopt, umlauts};
  for (const TextRows* got : {&rows->first, &rows->second}) {
    // Rows can arrive with an error beside them when the stream breaks off, so a complete read
    // also needs this to be unset.
    EXPECT_FALSE(got->stream_error.has_value());
    EXPECT_EQ(got->values, want);
  }
}

TEST_F(ConnectionTest, ListsBaseTablesWithTheCatalogueStatement) {
  // Awkward names on purpose: one with a space, one with a backtick (doubled inside the quotes)
  // and one of 64 characters, the longest MySQL allows. The view must be left out by the
  // table_type condition.
  const std::string db = UniqueName("tablerow_conn_list");
  Admin("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
        "; CREATE TABLE `with space` (i INT); CREATE TABLE `back``tick` (i INT);"
        " CREATE TABLE `" +
        std::string(64, 'n') + "` (i INT); CREATE VIEW v AS SELECT 1;");
  auto rows = WithConnection<TextRows>(NativeAccount(db), [&](Connection& c) {
    return c.QueryTextColumn(
        "\n\t\tSELECT table_name\n\t\tFROM information_schema.tables\n\t\tWHERE table_schema = "
        "?\n\t\t  AND table_type = 'BASE TABLE'\n\t",
        db);
  });
  Admin("DROP DATABASE " + db);
  ASSERT_THAT(rows, platform::testing::IsOk());
  // The statement has no ORDER BY, so the order of the names is not fixed.
  EXPECT_THAT(rows->values,
              ::testing::UnorderedElementsAre("with space", "back`tick", std::string(64, 'n')));
}

TEST_F(ConnectionTest, StatementErrorsAreReportedAndTheConnectionStaysUsable) {
  auto result = WithConnection<int64_t>(
      NativeAccount(), [](Connection& c) -> asio::awaitable<Result<int64_t>> {
        // The condition `1 = ?` is there to give the statement a parameter to bind; it does not
        // affect the error.
        auto bad = co_await c.QueryTextColumn("SELECT no_such_column FROM dual WHERE 1 = ?", "1");
        if (bad) co_return Fail("the bad statement succeeded");
        EXPECT_THAT(bad.error().message(), StartsWith("Error 1054: Unknown column"));
        // Valid SQL that the server accepts, so this refusal is about the shape of the result and
        // carries no server error number.
        auto wrong_shape = co_await c.QueryTextColumn("SELECT 1, 2 FROM dual WHERE 1 = ?", "1");
        if (wrong_shape) co_return Fail("a two-column statement succeeded");
        EXPECT_THAT(wrong_shape.error().message(), HasSubstr("returns 2 columns, not 1"));
        // The same through plain text queries, and one without a result.
        struct Case {
          const char* sql;
          const char* error;
        };
        // The UNION would return two rows of two columns. The query after each refusal only gets
        // its own answer if nothing of the refused one is left unread.
        for (const Case& plain : {Case{"SELECT no_such_column", "Error 1054: Unknown column"},
                                  Case{"SELECT 1, 2 UNION SELECT 3, 4", "returns 2 columns, not 1"},
                                  Case{"DO 1", "no result set"}}) {
          auto refused = co_await c.QueryTextRows(plain.sql);
          if (refused) co_return Fail("a plain query succeeded: {}", plain.sql);
          EXPECT_THAT(refused.error().message(), HasSubstr(plain.error)) << plain.sql;
        }
        EXPECT_FALSE(c.broken());
        // A last round trip shows that the connection really works, beyond what broken() claims:
        // 41 + 1 must come back as 42.
        co_return co_await c.QueryInt64("SELECT 41 + 1");
      });
  ASSERT_THAT(result, platform::testing::IsOk());
  EXPECT_EQ(*result, 42);
}

TEST_F(ConnectionTest, QueryInt64ReadsOneValueOrSaysWhyNot) {
  const std::string db = UniqueName("tablerow_conn_count");
  Admin("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
        "; CREATE TABLE `my table` (i INT); INSERT INTO `my table` VALUES (1), (2), (3);"
        " CREATE TABLE empty (i INT);");
  // With `want` set the query must return that number. With nullopt it must fail with a message
  // that contains `error`.
  struct Case {
    std::string sql;
    std::optional<int64_t> want;
    std::string error;
  };
  // The largest signed value, 9223372036854775807, must be read exactly, while
  // 18446744073709551615 needs 64 unsigned bits and must be refused rather than wrapped to -1. No
  // row, a NULL and no result set are three separate errors.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM `my table`", 3, ""},
      {"SELECT COUNT(*) FROM empty", 0, ""},
      {"SELECT 9223372036854775807", INT64_MAX, ""},
      {"SELECT -5", -5, ""},
      {"SELECT COUNT(*) FROM missing", std::nullopt, "Error 1146: Table '" + db + ".missing'"},
      {"SELECT i FROM empty", std::nullopt, "no rows in result set"},
      {"SELECT NULL", std::nullopt, "NULL"},
      {"SELECT 'abc'", std::nullopt, "cannot read \"abc\" as a signed 64-bit integer"},
      {"SELECT 18446744073709551615", std::nullopt, "cannot read"},
      {"DO 1", std::nullopt, "no result set"},
  };
  // Each query on its own, then all of them sent before the first answer is
  // read: the answers pair up with their queries, refusals in the middle
  // included, and the connection stays usable.
  using Answers = std::vector<Result<int64_t>>;
  auto results = WithConnection<std::pair<Answers, Answers>>(
      NativeAccount(db),
      [&](Connection& c) -> asio::awaitable<Result<std::pair<Answers, Answers>>> {
        Answers one_by_one;
        for (const auto& each : cases) one_by_one.push_back(co_await c.QueryInt64(each.sql));
        // Nothing has been sent without being read at this point, so asking for an answer must
        // fail instead of waiting for one.
        EXPECT_THAT(co_await c.ReadInt64Answer(), Not(platform::testing::IsOk()));
        for (const auto& each : cases) {
          // Only sends. With ten cases, ten answers are outstanding after the loop, and
          // unanswered() has to say so.
          if (auto sent = co_await c.SendQuery(each.sql); !sent) co_return Fail(sent.error());
        }
        EXPECT_EQ(c.unanswered(), std::size(cases));
        // Its answer would be taken for the first one unread.
        auto out_of_turn = co_await c.QueryInt64("SELECT 1");
        if (out_of_turn) co_return Fail("a query was run while answers were unread");
        EXPECT_THAT(out_of_turn.error().message(), HasSubstr("still unread"));
        Answers pipelined;
        for (size_t i = 0; i < std::size(cases); ++i) {
          // Answers come in the order of sending, so the i-th one read belongs to cases[i]. A
          // refused query takes up its place like the others.
          pipelined.push_back(co_await c.ReadInt64Answer());
        }
        EXPECT_FALSE(c.broken());
        // Error answers must be counted off too. If they were not, the query below would still be
        // turned away as out of turn.
        EXPECT_EQ(c.unanswered(), 0u);
        EXPECT_EQ(co_await c.QueryInt64("SELECT 41 + 1"), 42);
        co_return std::pair{std::move(one_by_one), std::move(pipelined)};
      });
  Admin("DROP DATABASE " + db);
  ASSERT_THAT(results, platform::testing::IsOk());
  // Walks both result lists with one index. With ten cases, k = 13 means the pipelined answer to
  // case 3, `SELECT -5`.
  for (size_t k = 0; k < std::size(cases) * 2; ++k) {
    const bool pipelined = k >= std::size(cases);
    const size_t i = k % std::size(cases);
    SCOPED_TRACE(cases[i].sql);
    SCOPED_TRACE(pipelined ? "pipelined" : "one by one");
    const auto& got = pipelined ? results->second[i] : results->first[i];
    if (cases[i].want) {
      ASSERT_THAT(got, platform::testing::IsOk());
      EXPECT_EQ(*got, *cases[i].want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(cases[i].error));
    }
  }
}

TEST_F(ConnectionTest, RefusedLoginsSayWhy) {
  const std::string server = "connect to " + Env("TABLEROW_TEST_MYSQL_HOST") + ":" +
                             Env("TABLEROW_TEST_MYSQL_PORT") + ": ";
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string want;
  };
  // Each case changes fresh settings, so one change cannot leak into the next. A malformed host is
  // reported without a port, whereas a bad port is reported with the host and port it was meant
  // for.
  const std::vector<Case> cases = {
      {"wrong password", [](Settings& s) { s.password += "x"; },
       server + "Error 1045: Access denied for user"},
      {"unknown schema", [](Settings& s) { s.database = "no_such_schema"; },
       server + "Error 1049: Unknown database 'no_such_schema'"},
      {"closed port", [](Settings& s) { s.port = 1; },
       "connect to 127.0.0.1:1: Error 2002: Can't connect"},
      {"port 0", [](Settings& s) { s.port = 0; }, "connect to 127.0.0.1:0: invalid port 0"},
      {"port too big", [](Settings& s) { s.port = 65536; },
       "connect to 127.0.0.1:65536: invalid port 65536"},
      {"connection string", [](Settings& s) { s.host = "host=127.0.0.1;user=root"; },
       "connect: invalid host \"host=127.0.0.1;user=root\""},
      {"plugin address", [](Settings& s) { s.host = "mysql://127.0.0.1"; },
       "connect: invalid host \"mysql://127.0.0.1\""},
      {"host list", [](Settings& s) { s.host = "127.0.0.1,127.0.0.2"; },
       "connect: invalid host \"127.0.0.1,127.0.0.2\""},
      // Long enough for a resolver that has to time out first.
      {"unknown host",
       [](Settings& s) {
         // The .invalid domain is reserved and never resolves, so the lookup itself has to fail.
         s.host = "no-such-host.invalid";
         s.connect_timeout = 60s;
       },
       "connect to no-such-host.invalid:" + Env("TABLEROW_TEST_MYSQL_PORT") +
           ": lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = NativeAccount();
    c.change(settings);
    auto opened = TryOpen(settings);
    ASSERT_FALSE(opened.has_value());
    // Only the beginning is compared, because the rest of the text, such as the resolver's own
    // wording, can differ between systems.
    EXPECT_THAT(opened.error().message(), StartsWith(c.want));
  }
}

TEST_F(ConnectionTest, EmptyUserIsRefusedBeforeAnyTraffic) {
  // The connector would log in as the operating system's user instead.
  FakeServer server(FakeServer::Script::kSilent);
  Settings settings = NativeAccount();
  settings.port = server.port();
  settings.user = "";
  auto opened = TryOpen(settings);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), HasSubstr("an empty user name cannot be sent"));
  // No accepted connection shows that the refusal came from the client before it connected, not
  // from a server's answer.
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(ConnectionTest, EmptyPasswordIsSentEmptyWhateverTheEnvironmentSays) {
  const std::string user = UniqueName("tablerow_nopw");
  Admin("DROP USER IF EXISTS '" + user + "'@'%'; CREATE USER '" + user + "'@'%';");
  Settings settings = NativeAccount();
  settings.user = user;
  settings.password = "";
  // MySQL client libraries may take a password from MYSQL_PWD when none is given. The new account
  // has no password, so sending this one would make the login fail.
  setenv("MYSQL_PWD", Env("TABLEROW_TEST_MYSQL_PASSWORD").c_str(), 1);
  // Likewise a default port taken from the environment. Port 1 would lead away from the test
  // server, so the login works only if settings.port wins.
  setenv("MYSQL_TCP_PORT", "1", 1);
  auto current = WithConnection<TextRows>(settings, [](Connection& c) {
    return c.QueryTextColumn("SELECT CURRENT_USER() FROM dual WHERE 1 = ?", "1");
  });
  // The environment belongs to the whole process, so both variables go before anything else
  // connects.
  unsetenv("MYSQL_PWD");
  unsetenv("MYSQL_TCP_PORT");
  Admin("DROP USER '" + user + "'@'%'");
  ASSERT_THAT(current, platform::testing::IsOk());
  // CURRENT_USER() names the account the server matched, with its host pattern, hence `@%` rather
  // than the client's address.
  EXPECT_THAT(current->values, ::testing::ElementsAre(user + "@%"));
}

TEST_F(ConnectionTest, Ed25519AccountLogsIn) {
  Settings settings = NativeAccount();
  settings.user = Env("TABLEROW_TEST_MYSQL_ED25519_USER");
  settings.password = Env("TABLEROW_TEST_MYSQL_ED25519_PASSWORD");
  // The ping after the login shows that the session is usable once the Ed25519 exchange is done.
  auto pinged = WithConnection<void>(settings, [](Connection& c) { return c.Ping(); });
  EXPECT_THAT(pinged, platform::testing::IsOk());
}

TEST_F(ConnectionTest, ClearTextPasswordIsNeverSent) {
  // The server can ask for the clear text method in its greeting or by a switch request later in
  // the login. Both ways have to be refused.
  for (auto script :
       {FakeServer::Script::kClearPasswordGreeting, FakeServer::Script::kSwitchToClearPassword}) {
    SCOPED_TRACE(static_cast<int>(script));
    FakeServer server(script);
    Settings settings = NativeAccount();
    settings.port = server.port();
    // A distinctive text, so that finding it among the bytes the server received can only mean the
    // password was sent.
    settings.password = "plain-secret-4711";
    settings.connect_timeout = 5s;
    auto opened = TryOpen(settings);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().message(),
                HasSubstr("Error 5010: the server asked for an authentication method this "
                          "client refuses"));
    EXPECT_THAT(server.received(), Not(HasSubstr("plain-secret-4711")));
  }
}

// A loopback listener whose accept queue is full: the kernel drops further
// SYNs, so a TCP connect to it hangs like one to an address nothing answers,
// without depending on how the surrounding network treats unroutable addresses.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // `sa` points at `addr`, so getsockname() fills in the port the kernel chose for port 0, and
    // the connects below use that same address.
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (bind(listener_, sa, len) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, sa, &len) != 0) {
      // The ASSERT macros return from the function and cannot be used in a constructor, so the
      // failure is recorded and port_ stays 0.
      ADD_FAILURE() << "cannot set up the listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Connect until a handshake no longer completes: from then on the queue
    // is full (the kernel keeps backlog + 1 finished handshakes).
    const timeval wait{0, 200'000};
    // With a backlog of 0 the kernel keeps one finished handshake, so the second connect is
    // expected to run into the 200 ms send timeout. Four attempts leave some room.
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      // Stored before connecting, so the destructor closes the socket whether or not its handshake
      // completes.
      clients_.push_back(fd);
      // The way out on success: a connect that fails shows the queue is full. Running through the
      // whole loop is the error.
      if (connect(fd, sa, len) != 0) return;
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  ~FullBacklog() {
    for (int fd : clients_) close(fd);
    close(listener_);
  }
  int64_t port() const { return port_; }

 private:
  int listener_ = -1;
  int64_t port_ = 0;
  std::vector<int> clients_;
};

TEST_F(ConnectionTest, LoginsGiveUpAtTheConnectTimeout) {
  // A server that accepts but never greets, and one whose SYNs go unanswered.
  FakeServer silent(FakeServer::Script::kSilent);
  FullBacklog unanswered;
  struct Case {
    std::string host;
    int64_t port;
  };
  // The first login gets its TCP connection and then waits for a greeting; the second never gets
  // past the TCP connect. One timeout has to cover both stages.
  for (const Case& c : {Case{"127.0.0.1", silent.port()}, Case{"127.0.0.1", unanswered.port()}}) {
    SCOPED_TRACE(c.port);
    Settings settings = NativeAccount();
    settings.host = c.host;
    settings.port = c.port;
    settings.connect_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto opened = TryOpen(settings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(),
              fmt::format("connect to {}:{}: timed out after 300ms", c.host, c.port));
    // The lower bound rules out an early failure that merely looks like a timeout. The upper one
    // is generous, to allow for slow machines.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
}

// A server that has stopped answering: with a time limit the ping and the
// prepared statement give up at it, say so and leave the connection broken;
// a statement the server is still running gives up the same way.
TEST_F(ConnectionTest, PingsAndStatementsGiveUpAtTheirTimeLimit) {
  using Operation = std::function<asio::awaitable<Result<void>>(Connection&)>;
  const Operation ping = [](Connection& c) { return c.Ping(300ms); };
  const Operation statement = [](Connection& c) -> asio::awaitable<Result<void>> {
    // The sleep is far longer than the 300 ms limit and also longer than the 3 s allowed below, so
    // waiting for the server's answer would fail the test.
    auto rows = co_await c.QueryTextColumn("SELECT SLEEP(5) FROM dual WHERE 1 = ?", "1", 300ms);
    if (!rows) co_return Fail(rows.error());
    co_return Result<void>{};
  };
  FakeServer ping_hangs(FakeServer::Script::kPingHangs);
  FakeServer listing_hangs(FakeServer::Script::kListingHangs);
  struct Case {
    std::string name;
    int64_t port;  // 0: the real server
    Operation operation;
  };
  const Case cases[] = {
      {"ping never answered", ping_hangs.port(), ping},
      {"statement never prepared", listing_hangs.port(), statement},
      {"statement still running", 0, statement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = NativeAccount();
    // Port 0 keeps the real server's port, where the statement is prepared and then runs into its
    // SLEEP(5).
    if (c.port != 0) settings.port = c.port;
    const auto start = std::chrono::steady_clock::now();
    auto broken =
        WithConnection<bool>(settings, [&](Connection& conn) -> asio::awaitable<Result<bool>> {
          auto done = co_await c.operation(conn);
          if (done) co_return Fail("the operation succeeded");
          EXPECT_EQ(done.error().message(), "no answer within 300ms");
          EXPECT_EQ(done.error().code(), ErrorCode::kTimedOut);
          // Read before WithConnection closes the connection, so it shows the state the timeout
          // itself left.
          co_return conn.broken();
        });
    // The measured time includes login and close, so Close() on a broken connection must not wait
    // out the statement either.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(broken, platform::testing::IsOk());
    EXPECT_TRUE(*broken);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
}

// Rows that break off: both forms keep the rows read before, say why the
// rest is missing and leave the connection broken.
TEST_F(ConnectionTest, RowsThatBreakOffKeepWhatCameBefore) {
  // One fake server serves both forms, each over a connection of its own.
  FakeServer server(FakeServer::Script::kListingBreaksOff);
  Settings settings = NativeAccount();
  settings.port = server.port();
  using Read = std::function<asio::awaitable<Result<TextRows>>(Connection&)>;
  const Read forms[] = {
      [](Connection& c) {
        return c.QueryTextColumn("SELECT table_name FROM information_schema.tables WHERE 1 = ?",
                                 "1");
      },
      [](Connection& c) {
        return c.QueryTextRows("SELECT table_name FROM information_schema.tables");
      },
  };
  for (const Read& form : forms) {
    // The array holds two forms, so comparing the address with the first element is enough to name
    // the one being run.
    SCOPED_TRACE(&form == &forms[0] ? "prepared" : "plain");
    struct Seen {
      TextRows rows;
      bool broken;
    };
    auto seen = WithConnection<Seen>(settings, [&](Connection& c) -> asio::awaitable<Result<Seen>> {
      auto rows = co_await form(c);
      // Breaking off in the middle is not a failed Result: the call succeeds with the rows so far,
      // and the cause is in stream_error.
      if (!rows) co_return Fail(rows.error());
      co_return Seen{std::move(*rows), c.broken()};
    });
    ASSERT_THAT(seen, platform::testing::IsOk());
    EXPECT_THAT(seen->rows.values, ::testing::ElementsAre(std::optional<std::string>("quick")));
    ASSERT_TRUE(seen->rows.stream_error.has_value());
    // Matches the client side's error numbers, such as 2013 for a connection lost during a query,
    // without fixing which one is reported.
    EXPECT_THAT(seen->rows.stream_error->message(), StartsWith("Error 20"));
    EXPECT_TRUE(seen->broken);
  }
}

TEST_F(ConnectionTest, AConnectionKilledByTheServerIsBroken) {
  auto result =
      WithConnection<bool>(NativeAccount(), [](Connection& c) -> asio::awaitable<Result<bool>> {
        // The server's id for this session, needed to aim the KILL at this connection and no
        // other.
        auto id = co_await c.QueryInt64("SELECT CONNECTION_ID()");
        if (!id) co_return Fail(id.error());
        Admin("KILL " + std::to_string(*id));
        // The client has not used the connection since the KILL, so this ping is where it finds
        // out. The error must be a client one, numbered from 2000, and the connection must count
        // as broken afterwards.
        auto ping = co_await c.Ping();
        if (ping) co_return Fail("ping after KILL succeeded");
        EXPECT_THAT(ping.error().message(), StartsWith("Error 2"));
        co_return c.broken();
      });
  ASSERT_THAT(result, platform::testing::IsOk());
  EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace platform::mysql
