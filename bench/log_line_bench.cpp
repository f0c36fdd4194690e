// Cost of one log line at threshold info, written through a FileRotator in a
// scratch directory with the default limits (10MB, 168h), so the figure
// includes its share of rotations. The line is formatted on the calling thread
// and written by the logger's own; the loop outruns the file, so the queue
// fills and the figure is the steady rate of format and write together.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logger/file_rotator.h"
#include "logger/logger.h"

namespace {

using namespace std::chrono_literals;

class ScratchLog {
 public:
  ScratchLog() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "log_line_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    logger::Init(logger::NewFileRotator((dir_ / "exporter.log").string(), 10'000'000, 168h),
                 "info");
  }
  ~ScratchLog() {
    logger::InitDefaultLog();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

void BM_FileLine(benchmark::State& state) {
  ScratchLog log;
  for (auto _ : state) logger::Infof("Server is running on {}:{}", "127.0.0.1", 8080);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine);

void BM_FileLineWithFields(benchmark::State& state) {
  ScratchLog log;
  for (auto _ : state) {
    logger::WithFields({{"method", std::string("GET")},
                        {"path", std::string("/metrics")},
                        {"error", platform::Error("write tcp: broken pipe")}})
        .Error({"Failed to encode healthz response: ", platform::Error("broken pipe")});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLineWithFields);

// A line below the threshold: the check alone.
void BM_FilteredLine(benchmark::State& state) {
  ScratchLog log;
  for (auto _ : state) logger::Debugf("scrape of {} took {}", "db1", 12);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine);

}  // namespace

BENCHMARK_MAIN();
