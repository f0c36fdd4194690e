// The physical limit of one scrape: list the base tables of a schema and count
// the rows of each over K persistent connections with the connector's
// blocking API, K threads sharing one work queue. Connecting is not timed, nor
// is starting the threads: a timed run is the listing plus the counts.
//
//   count_baseline HOST PORT USER PASSWORD SCHEMA K [RUNS]
//
// K = 0 opens one connection per table. One untimed warm-up run, then RUNS
// timed runs (default 5). Prints each run and a summary line, with the time
// the K connections took to open one after another (not part of a run):
//   median_ms=<ms> runs=<n> connections=<k> tables=<n> rows=<sum> connect_ms=<ms>

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

struct Target {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string schema;
};

[[noreturn]] void Die(const std::string& what, MYSQL* mysql) {
  std::fputs(fmt::format("count_baseline: {}: {}\n", what, mysql ? mysql_error(mysql) : "").c_str(),
             stderr);
  std::exit(1);
}

struct Closer {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
using Connection = std::unique_ptr<MYSQL, Closer>;

Connection Connect(const Target& t) {
  Connection c(mysql_init(nullptr));
  if (!c) Die("mysql_init", nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(c.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(c.get(), t.host.c_str(), t.user.c_str(), t.password.c_str(),
                          t.schema.c_str(), t.port, nullptr, 0)) {
    Die("connect", c.get());
  }
  return c;
}

// Runs a statement and returns the first column of every row.
std::vector<std::string> Query(MYSQL* mysql, const std::string& sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) Die(sql, mysql);
  MYSQL_RES* res = mysql_store_result(mysql);
  if (!res) Die(sql, mysql);
  std::vector<std::string> values;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    values.emplace_back(row[0] ? std::string(row[0], lengths[0]) : std::string());
  }
  mysql_free_result(res);
  return values;
}

std::vector<std::string> ListTables(MYSQL* mysql, const std::string& schema) {
  std::string escaped(schema.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(mysql, escaped.data(), schema.data(), schema.size()));
  return Query(mysql, fmt::format("SELECT table_name FROM information_schema.tables WHERE "
                                  "table_schema = '{}' AND table_type = 'BASE TABLE'",
                                  escaped));
}

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + '`';
}

// One timed run over the open connections; returns milliseconds and the sum
// of the counts.
std::pair<double, int64_t> RunOnce(std::vector<Connection>& conns, const std::string& schema,
                                   size_t expected_tables) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::string> tables;
  std::vector<int64_t> counts;
  std::atomic<size_t> next{0};

  std::vector<std::thread> workers;
  workers.reserve(conns.size());
  for (auto& conn : conns) {
    workers.emplace_back([&, mysql = conn.get()] {
      started.wait();
      for (size_t i = next.fetch_add(1); i < tables.size(); i = next.fetch_add(1)) {
        std::vector<std::string> v = Query(mysql, "SELECT COUNT(*) FROM " + QuoteIdentifier(tables[i]));
        counts[i] = std::strtoll(v.at(0).c_str(), nullptr, 10);
      }
    });
  }

  auto start = std::chrono::steady_clock::now();
  tables = ListTables(conns.front().get(), schema);
  counts.assign(tables.size(), 0);
  go.set_value();
  for (auto& w : workers) w.join();
  auto elapsed = std::chrono::steady_clock::now() - start;

  if (tables.size() != expected_tables) {
    std::fputs(fmt::format("count_baseline: listed {} tables, then {}\n", expected_tables,
                           tables.size()).c_str(), stderr);
    std::exit(1);
  }
  int64_t sum = 0;
  for (int64_t c : counts) sum += c;
  return {std::chrono::duration<double, std::milli>(elapsed).count(), sum};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fputs("usage: count_baseline HOST PORT USER PASSWORD SCHEMA K [RUNS]\n", stderr);
    return 2;
  }
  Target t{argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4], argv[5]};
  long k = std::atol(argv[6]);
  int runs = argc > 7 ? std::max(1, std::atoi(argv[7])) : 5;
  if (mysql_library_init(0, nullptr, nullptr) != 0) Die("mysql_library_init", nullptr);

  size_t tables = 0;
  {
    Connection probe = Connect(t);
    tables = ListTables(probe.get(), t.schema).size();
  }
  size_t n = k <= 0 ? tables : static_cast<size_t>(k);
  n = std::max<size_t>(1, std::min(n, std::max<size_t>(tables, 1)));
  std::vector<Connection> conns;
  conns.reserve(n);
  auto connect_start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) conns.push_back(Connect(t));
  double connect_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - connect_start)
          .count();

  RunOnce(conns, t.schema, tables);  // warm-up
  std::vector<double> times;
  int64_t rows = 0;
  for (int r = 0; r < runs; ++r) {
    auto [ms, sum] = RunOnce(conns, t.schema, tables);
    times.push_back(ms);
    rows = sum;
    std::printf("run %d: %.2f ms\n", r + 1, ms);
  }
  std::sort(times.begin(), times.end());
  double median = times.size() % 2 ? times[times.size() / 2]
                                   : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("median_ms=%.2f runs=%d connections=%zu tables=%zu rows=%lld connect_ms=%.2f\n",
              median, runs, n, tables, static_cast<long long>(rows), connect_ms);
  conns.clear();
  mysql_library_end();
  return 0;
}
