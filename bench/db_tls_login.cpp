// What one login costs the connector alone, with its blocking API: no code
// of ours, no scrape. Logs in and closes COUNT times after one untimed
// warm-up, and prints the median and the fastest login, and the client's
// CPU time per login (this process, all threads):
//   median_ms=<ms> min_ms=<ms> cpu_ms=<ms> logins=<n> cipher=<name>
//
//   db_tls_login HOST PORT USER PASSWORD COUNT plain
//   db_tls_login HOST PORT USER PASSWORD COUNT tls [--ca FILE | --capath DIR]
//
// tls asks for TLS 1.2 or 1.3 as our logins do; with --ca or --capath the
// server's chain is checked against them (verify_ca), without either it is
// not (required, where the connector loads the system's default store).

#include <fmt/format.h>
#include <mysql.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || (std::strcmp(argv[6], "plain") != 0 && std::strcmp(argv[6], "tls") != 0)) {
    fmt::print(stderr,
               "usage: db_tls_login HOST PORT USER PASSWORD COUNT plain|tls "
               "[--ca FILE | --capath DIR]\n");
    return 2;
  }
  const char* host = argv[1];
  const unsigned port = static_cast<unsigned>(std::atoi(argv[2]));
  const char* user = argv[3];
  const char* password = argv[4];
  const int count = std::max(1, std::atoi(argv[5]));
  const bool tls = std::strcmp(argv[6], "tls") == 0;
  const char* ca = argc >= 9 && std::strcmp(argv[7], "--ca") == 0 ? argv[8] : nullptr;
  const char* capath = argc >= 9 && std::strcmp(argv[7], "--capath") == 0 ? argv[8] : nullptr;

  std::vector<double> times;
  std::string cipher = "-";
  double cpu = 0;
  for (int i = 0; i <= count; ++i) {
    MYSQL* mysql = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    if (tls) {
      my_bool enforce = 1;
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
      mysql_optionsv(mysql, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
      if (ca != nullptr) mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, ca);
      if (capath != nullptr) mysql_optionsv(mysql, MYSQL_OPT_SSL_CAPATH, capath);
    }
    const double cpu_start = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    if (mysql_real_connect(mysql, host, user, password, nullptr, port, nullptr, 0) == nullptr) {
      fmt::print(stderr, "db_tls_login: {}\n", mysql_error(mysql));
      return 1;
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (i > 0) {
      times.push_back(took.count());
      cpu += CpuMs() - cpu_start;
    }
    if (const char* name = mysql_get_ssl_cipher(mysql)) cipher = name;
    mysql_close(mysql);
  }
  std::sort(times.begin(), times.end());
  fmt::print("median_ms={:.2f} min_ms={:.2f} cpu_ms={:.2f} logins={} cipher={}\n",
             times[times.size() / 2], times.front(), cpu / count, count, cipher);
  return 0;
}
