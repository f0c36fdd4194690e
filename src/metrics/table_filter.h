#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace re2 {
class RE2;
}

namespace metrics {

// Which listed tables a scrape counts: those whose whole name matches the
// include pattern (when there is one) and does not match the exclude pattern
// (when there is one). Patterns use RE2's syntax, matched in linear time, so
// no pattern can make a scrape hang. Copies share the compiled patterns.
class TableFilter {
 public:
  // The longest pattern taken, in bytes: compiling one takes time and memory
  // in proportion to its size, and a list of every table name of a large
  // schema fits well within it.
  static constexpr size_t kMaxPatternBytes = 32 * 1024;

  // Admits every table.
  TableFilter() = default;

  // Compiles the two patterns; an empty one is left out. Errors: "invalid
  // db_tables_include \"<pattern>\": <what is wrong>" (or db_tables_exclude),
  // and "invalid db_tables_include: the pattern is <n> bytes, more than the
  // 32768 taken" (the pattern itself left out of that one).
  [[nodiscard]] static platform::Result<TableFilter> Make(const std::string& include,
                                                          const std::string& exclude);

  bool Admits(std::string_view table) const;

  // True when every table is admitted.
  bool AdmitsAll() const { return !include_ && !exclude_; }

 private:
  std::shared_ptr<const re2::RE2> include_;
  std::shared_ptr<const re2::RE2> exclude_;
};

// The filter of the last patterns compiled, kept while they stay the same:
// the settings are read at every scrape but rarely change, and a large
// pattern takes a while to compile. Safe for concurrent use.
class TableFilterCache {
 public:
  // TableFilter::Make, or its result for the same patterns as last time.
  [[nodiscard]] platform::Result<TableFilter> Make(const std::string& include,
                                                   const std::string& exclude);

 private:
  std::mutex mutex_;
  std::string include_, exclude_;
  std::optional<platform::Result<TableFilter>> last_;
};

}  // namespace metrics
