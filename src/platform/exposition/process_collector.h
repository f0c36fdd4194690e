#pragma once

// The standard process metrics, read from /proc: CPU time, resident and
// virtual memory, open and allowed file descriptors, and the start time,
// under the names and meanings every Prometheus client gives them, so that
// dashboards made for other processes work unchanged.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/core/background_queue.h"
#include "platform/core/error.h"
#include "platform/exposition/collector.h"

namespace platform::exposition {

// What /proc/<pid>/stat tells of a process, in the units the metrics use.
struct ProcStat {
  double cpu_seconds = 0;         // user and system time
  double resident_bytes = 0;      // resident set size
  double virtual_bytes = 0;       // size of the address space
  double start_after_boot_s = 0;  // when it started, counted from the boot
};

// Parses the one line of /proc/<pid>/stat. The command name may hold spaces
// and parentheses, so the fields are counted from its last ")". Error: a line
// too short or a field that is not a number.
[[nodiscard]] Result<ProcStat> ParseProcStat(std::string_view line, long ticks_per_second,
                                             long page_size);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
[[nodiscard]] Result<double> ParseBootTime(std::string_view proc_stat);
// The soft limit of "Max open files" in /proc/<pid>/limits; "unlimited"
// gives infinity.
[[nodiscard]] Result<double> ParseMaxOpenFiles(std::string_view limits);

// One reading of the process; a family whose file could not be read stays
// empty.
struct ProcessSample {
  std::optional<ProcStat> stat;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
};

// Reads the process below `proc_self` (normally /proc/self). Blocks on the
// file system: call it off the io threads.
ProcessSample ReadProcessSample(const std::filesystem::path& proc_self);

// Emits process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. The files are read on a thread of the
// collector's own, so a gathering never waits for /proc on an io thread; the
// thread ends once no gathering has come for a while. A family whose file
// cannot be read is left out of that gathering rather than failing it.
class ProcessCollector final : public Collector {
 public:
  // Reads the start time once, at once (it never changes): make it at
  // start-up, not on an io thread.
  explicit ProcessCollector(std::filesystem::path proc_root = "/proc");

  boost::asio::awaitable<void> Collect(MetricSink& out) override;

 private:
  struct Read {
    std::function<void()> run;
    size_t size() const { return 1; }
  };

  std::filesystem::path proc_self_;
  std::optional<double> start_time_s_;
  BackgroundQueue<Read> reader_;
};

}  // namespace platform::exposition
