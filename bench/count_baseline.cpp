// The physical limit of one scrape: list the base tables of a schema and count
// the rows of each over K connections with the connector's blocking API, K
// threads sharing one work queue. By default the connections are opened
// beforehand and a timed run is the listing plus the counts; with LOGIN set
// to 1, each run also logs in (each thread opens its own connection, at once,
// and closes it at the end), as every scrape of ours must. Starting the
// threads is never timed.
//
//   count_baseline HOST PORT USER PASSWORD SCHEMA K [RUNS [LOGIN]]
//
// K = 0 opens one connection per table. One untimed warm-up run, then RUNS
// timed runs (default 5). Prints each run and a summary line, with the CPU
// time of a run (median, all threads) and the time the K connections took to
// open one after another (not part of a run):
//   median_ms=<ms> cpu_ms=<ms> runs=<n> connections=<k> tables=<n> rows=<sum> connect_ms=<ms>

#include <fmt/format.h>
#include <mysql.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Run {
  double ms = 0;
  double cpu_ms = 0;
  int64_t rows = 0;
};

// One timed run over `conns` (K of them, or, with `login`, K slots that each
// thread fills with a connection of its own and empties at the end).
Run RunOnce(const Target& t, std::vector<Connection>& conns, bool login, size_t expected_tables) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::string> tables;
  std::vector<int64_t> counts;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable listed_cv;
  bool listed = false;

  std::vector<std::thread> workers;
  workers.reserve(conns.size());
  for (size_t w = 0; w < conns.size(); ++w) {
    workers.emplace_back([&, w] {
      started.wait();
      if (login) conns[w] = Connect(t);
      MYSQL* mysql = conns[w].get();
      if (w == 0) {
        tables = ListTables(mysql, t.schema);
        counts.assign(tables.size(), 0);
        std::lock_guard lock(mutex);
        listed = true;
        listed_cv.notify_all();
      } else {
        std::unique_lock lock(mutex);
        listed_cv.wait(lock, [&] { return listed; });
      }
      for (size_t i = next.fetch_add(1); i < tables.size(); i = next.fetch_add(1)) {
        std::vector<std::string> v =
            Query(mysql, "SELECT COUNT(*) FROM " + QuoteIdentifier(tables[i]));
        counts[i] = std::strtoll(v.at(0).c_str(), nullptr, 10);
      }
      if (login) conns[w].reset();
    });
  }

  const double cpu_start = CpuMs();
  auto start = std::chrono::steady_clock::now();
  go.set_value();
  for (auto& w : workers) w.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = CpuMs() - cpu_start;

  if (tables.size() != expected_tables) {
    std::fputs(
        fmt::format("count_baseline: listed {} tables, then {}\n", expected_tables, tables.size())
            .c_str(),
        stderr);
    std::exit(1);
  }
  int64_t sum = 0;
  for (int64_t c : counts) sum += c;
  return {std::chrono::duration<double, std::milli>(elapsed).count(), cpu, sum};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fputs("usage: count_baseline HOST PORT USER PASSWORD SCHEMA K [RUNS [LOGIN]]\n", stderr);
    return 2;
  }
  Target t{argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4], argv[5]};
  long k = std::atol(argv[6]);
  int runs = argc > 7 ? std::max(1, std::atoi(argv[7])) : 5;
  const bool login = argc > 8 && std::atoi(argv[8]) == 1;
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
  if (login) {
    for (auto& c : conns) c.reset();
  }

  RunOnce(t, conns, login, tables);  // warm-up
  std::vector<double> times, cpu;
  int64_t rows = 0;
  for (int r = 0; r < runs; ++r) {
    Run run = RunOnce(t, conns, login, tables);
    times.push_back(run.ms);
    cpu.push_back(run.cpu_ms);
    rows = run.rows;
    std::printf("run %d: %.2f ms, cpu %.2f ms\n", r + 1, run.ms, run.cpu_ms);
  }
  std::printf(
      "median_ms=%.2f cpu_ms=%.2f runs=%d connections=%zu tables=%zu rows=%lld connect_ms=%.2f\n",
      Median(times), Median(cpu), runs, n, tables, static_cast<long long>(rows), connect_ms);
  conns.clear();
  mysql_library_end();
  return 0;
}
