// The physical limits of one scrape: list the base tables of a schema and
// count the rows of each over K connections with the connector's blocking
// API, K threads sharing one work queue. By default the connections are
// opened beforehand and a timed run is the listing plus the counts; with
// LOGIN set to 1, each run also logs in (each thread opens its own
// connection, all at once, and closes it at the end), as every scrape of ours
// must. Starting the threads is never timed.
//
//   count_baseline HOST PORT USER PASSWORD SCHEMA K [RUNS [LOGIN [MODE]]]
//
// MODE is how the counts go to the server:
//   single    one statement per table, SELECT COUNT(*) FROM `t` (the default)
//   batch:N   statements of up to N selects joined by UNION ALL, each select
//             naming its table by its index in the listing:
//             SELECT 0,COUNT(*) FROM `a` UNION ALL SELECT 1,COUNT(*) FROM `b`
//   multi     every count of a connection's share in one multi-statement
//             query (CLIENT_MULTI_STATEMENTS), its answers read one after
//             another: no round trip between two counts at all
// Every value is checked: each table counted exactly once (batch: each index
// once, in range), or the run fails.
//
// K = 0 opens one connection per table. One untimed warm-up run, then RUNS
// timed runs (default 5). Prints each run and a summary line, with the CPU
// time of a run (median, all threads), the server's CPU time of a run
// (median; with SERVER_PID set in the environment, the run time of all of
// that process's threads from /proc/PID/task/*/schedstat, else 0) and the
// time the K connections took to open one after another (not part of a run):
//   median_ms=<ms> cpu_ms=<ms> server_cpu_ms=<ms> runs=<n> connections=<k> tables=<n>
//   rows=<sum> connect_ms=<ms>

#include <dirent.h>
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
#include <fstream>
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

enum class Mode { kSingle, kBatch, kMulti };

[[noreturn]] void Die(const std::string& what, MYSQL* mysql) {
  std::fputs(fmt::format("count_baseline: {}: {}\n", what, mysql ? mysql_error(mysql) : "").c_str(),
             stderr);
  std::exit(1);
}

struct Closer {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
using Connection = std::unique_ptr<MYSQL, Closer>;

Connection Connect(const Target& t, Mode mode) {
  Connection c(mysql_init(nullptr));
  if (!c) Die("mysql_init", nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(c.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(c.get(), t.host.c_str(), t.user.c_str(), t.password.c_str(),
                          t.schema.c_str(), t.port, nullptr,
                          mode == Mode::kMulti ? CLIENT_MULTI_STATEMENTS : 0)) {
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

// Appends the rows of one answer of a multi-statement query; returns false
// when the server sent an error instead.
bool ReadMulti(MYSQL* mysql, std::vector<std::string>& values) {
  MYSQL_RES* res = mysql_store_result(mysql);
  if (!res) return false;
  while (MYSQL_ROW row = mysql_fetch_row(res)) values.emplace_back(row[0] ? row[0] : "");
  mysql_free_result(res);
  return true;
}

// One multi-statement query of every count of `names`; the counts in order.
std::vector<int64_t> CountMulti(MYSQL* mysql, const std::vector<const std::string*>& names) {
  std::string sql;
  for (const std::string* name : names) {
    if (!sql.empty()) sql += ';';
    sql += "SELECT COUNT(*) FROM " + QuoteIdentifier(*name);
  }
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) Die("multi-statement count", mysql);
  std::vector<std::string> values;
  for (;;) {
    if (!ReadMulti(mysql, values)) Die("multi-statement answer", mysql);
    const int more = mysql_next_result(mysql);
    if (more > 0) Die("multi-statement next answer", mysql);
    if (more < 0) break;
  }
  if (values.size() != names.size())
    Die(fmt::format("{} answers for {} counts", values.size(), names.size()), nullptr);
  std::vector<int64_t> counts;
  counts.reserve(values.size());
  for (const std::string& v : values) counts.push_back(std::strtoll(v.c_str(), nullptr, 10));
  return counts;
}

// One UNION ALL statement counting tables [first, first + n), each row its
// table's index and count, stored in `counts` (which must hold -1 there).
void CountBatch(MYSQL* mysql, const std::vector<std::string>& tables, size_t first, size_t n,
                std::vector<int64_t>& counts) {
  std::string sql;
  for (size_t i = first; i < first + n; ++i) {
    if (i != first) sql += " UNION ALL ";
    sql += fmt::format("SELECT {},COUNT(*) FROM {}", i, QuoteIdentifier(tables[i]));
  }
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) Die("batched count", mysql);
  MYSQL_RES* res = mysql_store_result(mysql);
  if (!res) Die("batched count", mysql);
  size_t rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const size_t i = std::strtoull(row[0], nullptr, 10);
    if (i < first || i >= first + n || counts[i] != -1)
      Die(fmt::format("batched count: index {} out of place", row[0]), nullptr);
    counts[i] = std::strtoll(row[1], nullptr, 10);
    ++rows;
  }
  mysql_free_result(res);
  if (rows != n) Die(fmt::format("batched count: {} rows for {} tables", rows, n), nullptr);
}

// The run time so far of every thread of process `pid`, in ms; 0 without one.
double ServerCpuMs(int pid) {
  if (pid <= 0) return 0;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return 0;
  double ns = 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + task->d_name + "/schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  closedir(tasks);
  return ns / 1e6;
}

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Run {
  double ms = 0;
  double cpu_ms = 0;
  double server_cpu_ms = 0;
  int64_t rows = 0;
};

struct How {
  Mode mode = Mode::kSingle;
  size_t batch = 1;  // selects per statement (kBatch)
  bool login = false;
  int server_pid = 0;
};

// One timed run over `conns` (K of them, or, with `login`, K slots that each
// thread fills with a connection of its own and empties at the end).
Run RunOnce(const Target& t, std::vector<Connection>& conns, const How& how,
            size_t expected_tables) {
  const bool login = how.login;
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
      if (login) conns[w] = Connect(t, how.mode);
      MYSQL* mysql = conns[w].get();
      if (w == 0) {
        tables = ListTables(mysql, t.schema);
        counts.assign(tables.size(), -1);
        std::lock_guard lock(mutex);
        listed = true;
        listed_cv.notify_all();
      } else {
        std::unique_lock lock(mutex);
        listed_cv.wait(lock, [&] { return listed; });
      }
      if (how.mode == Mode::kSingle) {
        for (size_t i = next.fetch_add(1); i < tables.size(); i = next.fetch_add(1)) {
          std::vector<std::string> v =
              Query(mysql, "SELECT COUNT(*) FROM " + QuoteIdentifier(tables[i]));
          counts[i] = std::strtoll(v.at(0).c_str(), nullptr, 10);
        }
      } else if (how.mode == Mode::kBatch) {
        for (size_t i = next.fetch_add(how.batch); i < tables.size();
             i = next.fetch_add(how.batch)) {
          CountBatch(mysql, tables, i, std::min(how.batch, tables.size() - i), counts);
        }
      } else {
        // Every connection takes an even share, all sent at once.
        const size_t share = (tables.size() + conns.size() - 1) / conns.size();
        const size_t first = std::min(tables.size(), w * share);
        const size_t end = std::min(tables.size(), first + share);
        std::vector<const std::string*> names;
        for (size_t i = first; i < end; ++i) names.push_back(&tables[i]);
        if (!names.empty()) {
          std::vector<int64_t> got = CountMulti(mysql, names);
          for (size_t i = first; i < end; ++i) counts[i] = got[i - first];
        }
      }
      if (login) conns[w].reset();
    });
  }

  const double cpu_start = CpuMs();
  const double server_start = ServerCpuMs(how.server_pid);
  auto start = std::chrono::steady_clock::now();
  go.set_value();
  for (auto& w : workers) w.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = CpuMs() - cpu_start;
  const double server_cpu = ServerCpuMs(how.server_pid) - server_start;

  if (tables.size() != expected_tables) {
    std::fputs(
        fmt::format("count_baseline: listed {} tables, then {}\n", expected_tables, tables.size())
            .c_str(),
        stderr);
    std::exit(1);
  }
  int64_t sum = 0;
  for (int64_t c : counts) {
    if (c < 0) Die("a table was not counted", nullptr);
    sum += c;
  }
  return {std::chrono::duration<double, std::milli>(elapsed).count(), cpu, server_cpu, sum};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fputs("usage: count_baseline HOST PORT USER PASSWORD SCHEMA K [RUNS [LOGIN [MODE]]]\n",
               stderr);
    return 2;
  }
  Target t{argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4], argv[5]};
  long k = std::atol(argv[6]);
  int runs = argc > 7 ? std::max(1, std::atoi(argv[7])) : 5;
  How how;
  how.login = argc > 8 && std::atoi(argv[8]) == 1;
  const std::string mode = argc > 9 ? argv[9] : "single";
  if (mode == "multi") {
    how.mode = Mode::kMulti;
  } else if (mode.starts_with("batch:")) {
    how.mode = Mode::kBatch;
    how.batch = std::max(1L, std::atol(mode.c_str() + 6));
  } else if (mode != "single") {
    std::fputs("count_baseline: MODE is single, batch:N or multi\n", stderr);
    return 2;
  }
  if (const char* pid = std::getenv("SERVER_PID")) how.server_pid = std::atoi(pid);
  const bool login = how.login;
  if (mysql_library_init(0, nullptr, nullptr) != 0) Die("mysql_library_init", nullptr);

  size_t tables = 0;
  {
    Connection probe = Connect(t, how.mode);
    tables = ListTables(probe.get(), t.schema).size();
  }
  size_t n = k <= 0 ? tables : static_cast<size_t>(k);
  n = std::max<size_t>(1, std::min(n, std::max<size_t>(tables, 1)));
  std::vector<Connection> conns;
  conns.reserve(n);
  auto connect_start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) conns.push_back(Connect(t, how.mode));
  double connect_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - connect_start)
          .count();
  if (login) {
    for (auto& c : conns) c.reset();
  }

  RunOnce(t, conns, how, tables);  // warm-up
  std::vector<double> times, cpu, server_cpu;
  int64_t rows = 0;
  for (int r = 0; r < runs; ++r) {
    Run run = RunOnce(t, conns, how, tables);
    times.push_back(run.ms);
    cpu.push_back(run.cpu_ms);
    server_cpu.push_back(run.server_cpu_ms);
    rows = run.rows;
    std::printf("run %d: %.2f ms, cpu %.2f ms\n", r + 1, run.ms, run.cpu_ms);
  }
  std::printf(
      "median_ms=%.2f cpu_ms=%.2f server_cpu_ms=%.2f runs=%d connections=%zu tables=%zu rows=%lld "
      "connect_ms=%.2f\n",
      Median(times), Median(cpu), Median(server_cpu), runs, n, tables, static_cast<long long>(rows),
      connect_ms);
  conns.clear();
  mysql_library_end();
  return 0;
}
