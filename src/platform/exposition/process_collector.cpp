/*
 * Reports the running process's CPU time, memory, descriptors and start time as metrics, read from
 * a proc file tree. The Parse functions work on text alone, and ReadProcessSample feeds them the
 * files. The start time is worked out once in the constructor; the other figures are read anew for
 * each Collect, which hands the file reading to reader_ and awaits the answer through a shared
 * OneShot. A figure that cannot be read or parsed is left out of the output, and no error is
 * reported to the sink.
 */
#include "platform/exposition/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/one_shot.h"
#include "platform/core/text.h"

namespace platform::exposition {

namespace {

// Field numbers of /proc/<pid>/stat (proc(5) counts from 1, the pid); the
// state, field 3, is the first after the command name.
constexpr size_t kUtime = 14;
constexpr size_t kStime = 15;
constexpr size_t kStartTime = 22;
constexpr size_t kVsize = 23;
constexpr size_t kRss = 24;
// Turns a field number into an index into the split fields: utime, field 14, is at index 11.
constexpr size_t kFirstAfterName = 3;

// Accepts nothing but a complete run of decimal digits. Empty text, a sign, a trailing character
// as in "12x" and a value too large for uint64_t all fail; `what` names the source in the message.
Result<uint64_t> Unsigned(std::string_view text, std::string_view what) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("{}: not a number: \"{}\"", what, text);
  }
  return value;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Entries of the descriptor folder, without the one this count opens.
std::optional<double> CountOpenFds(const std::filesystem::path& fd_dir) {
  DIR* dir = ::opendir(fd_dir.c_str());
  // No value, rather than a count of zero, makes Collect leave the metric out.
  if (dir == nullptr) return std::nullopt;
  // Entries are named by descriptor number, so the stream's own number is compared as text.
  const std::string own = std::to_string(::dirfd(dir));
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view line, long ticks_per_second, long page_size) {
  // The command name may itself contain spaces and parentheses, so the split starts after the last
  // ')'. In "7 (a) b) S 1" the first ')' would leave "b)" in the place of the state and shift
  // every later field.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return Fail("stat: no command name");
  std::vector<std::string_view> fields;
  // Trimming also removes the newline at the end of the line, which would otherwise stick to the
  // last field.
  std::string_view rest = TrimAsciiSpace(line.substr(name_end + 1));
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest = rest.substr(space + 1);
  }
  const auto field = [&](size_t number) -> Result<uint64_t> {
    const size_t index = number - kFirstAfterName;
    // A short line becomes an error here instead of a read past the vector. The message adds 2 for
    // the pid and the command name, which were cut off before the split.
    if (index >= fields.size())
      return Fail("stat: {} fields, field {} missing", fields.size() + 2, number);
    return Unsigned(fields[index], fmt::format("stat field {}", number));
  };
  const auto utime = field(kUtime);
  const auto stime = field(kStime);
  const auto start = field(kStartTime);
  const auto vsize = field(kVsize);
  const auto rss = field(kRss);
  // Every field must have parsed before any is dereferenced below; the first failure in this order
  // is the one returned.
  for (const auto* r : {&utime, &stime, &start, &vsize, &rss}) {
    if (!*r) return Fail(r->error());
  }
  const double ticks = static_cast<double>(ticks_per_second);
  // CPU times and the start time are in clock ticks, the resident size in pages, the virtual size
  // already in bytes. With 100 ticks a second and 4096-byte pages, utime 250 and stime 50 give 3
  // seconds, and rss 1000 gives 4096000 bytes.
  return ProcStat{.cpu_seconds = static_cast<double>(*utime + *stime) / ticks,
                  .resident_bytes = static_cast<double>(*rss) * static_cast<double>(page_size),
                  .virtual_bytes = static_cast<double>(*vsize),
                  .start_after_boot_s = static_cast<double>(*start) / ticks};
}

Result<double> ParseBootTime(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    const size_t eol = proc_stat.find('\n');
    const std::string_view line = proc_stat.substr(0, eol);
    // Matched at the start of a line and with the space, so the word elsewhere in the text does
    // not count. The first such line decides, even if its number is malformed.
    if (line.starts_with("btime ")) {
      auto value = Unsigned(TrimAsciiSpace(line.substr(6)), "btime");
      if (!value) return Fail(value.error());
      return static_cast<double>(*value);
    }
    if (eol == std::string_view::npos) break;
    proc_stat = proc_stat.substr(eol + 1);
  }
  return Fail("no btime line");
}

Result<double> ParseMaxOpenFiles(std::string_view limits) {
  constexpr std::string_view kRow = "Max open files";
  const size_t at = limits.find(kRow);
  if (at == std::string_view::npos) return Fail("limits: no \"{}\" row", kRow);
  std::string_view rest = TrimAsciiSpace(limits.substr(at + kRow.size()));
  // The row goes on with the soft limit, the hard limit and the unit; the first column is the one
  // in force. A row holding 1024, 4096 and "files" gives 1024.
  const std::string_view soft = rest.substr(0, rest.find_first_of(" \t\n"));
  // FormatFloat writes this as "+Inf".
  if (soft == "unlimited") return std::numeric_limits<double>::infinity();
  auto value = Unsigned(soft, "limits: Max open files");
  if (!value) return Fail(value.error());
  return static_cast<double>(*value);
}

// The three sources are read independently: a missing or malformed file leaves its own member
// empty and the others still filled. Parse errors are dropped here.
ProcessSample ReadProcessSample(const std::filesystem::path& proc_self) {
  ProcessSample sample;
  if (const auto stat = Slurp(proc_self / "stat")) {
    if (auto parsed = ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE))) {
      sample.stat = *parsed;
    }
  }
  sample.open_fds = CountOpenFds(proc_self / "fd");
  if (const auto limits = Slurp(proc_self / "limits")) {
    if (auto parsed = ParseMaxOpenFiles(*limits)) sample.max_fds = *parsed;
  }
  return sample;
}

ProcessCollector::ProcessCollector(std::filesystem::path proc_root)
    : proc_self_(proc_root / "self"),
      reader_([](Read& read) { read.run(); }, {.idle = std::chrono::seconds(30)}) {
  const auto stat = Slurp(proc_self_ / "stat");
  const auto system = Slurp(proc_root / "stat");
  // Both files are needed, since one holds the start in ticks after boot and the other the boot
  // time in epoch seconds. A btime of 1700000000 and a start 12345 ticks after boot, at 100 a
  // second, give 1700000123.45.
  if (!stat || !system) return;
  auto parsed = ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  auto boot = ParseBootTime(*system);
  if (parsed && boot) start_time_s_ = *boot + parsed->start_after_boot_s;
}

boost::asio::awaitable<void> ProcessCollector::Collect(MetricSink& out) {
  auto read = std::make_shared<OneShot<ProcessSample>>();
  ProcessSample sample;
  // The job holds its own reference to the OneShot and its own copy of the path, so it needs
  // nothing from this coroutine's frame. When the push is refused nothing would ever set the
  // OneShot, so the wait is skipped and the sample stays empty.
  if (reader_.TryPush(Read{[read, path = proc_self_] { read->Set(ReadProcessSample(path)); }})) {
    sample = co_await read->Wait();
  }
  // Handles counters and gauges: any type but kCounter gets a GaugeValue, so another type passed
  // here would not match its value.
  const auto put = [&](const char* name, const char* help, MetricType type, double value) {
    out.Put(
        Metric{.name = name,
               .help = help,
               .type = type,
               .series = {.value = type == MetricType::kCounter ? SeriesValue(CounterValue{value})
                                                                : SeriesValue(GaugeValue{value})}});
  };
  if (sample.stat) {
    put("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::kCounter, sample.stat->cpu_seconds);
    put("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
        sample.stat->resident_bytes);
    put("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
        sample.stat->virtual_bytes);
  }
  if (sample.open_fds) {
    put("process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
        *sample.open_fds);
  }
  if (sample.max_fds) {
    put("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
        *sample.max_fds);
  }
  // Does not depend on the sample, so it is put out even when the read was refused.
  if (start_time_s_) {
    put("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::kGauge, *start_time_s_);
  }
}

}  // namespace platform::exposition
