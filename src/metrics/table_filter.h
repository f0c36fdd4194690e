#pragma once

#include <memory>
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
  // Admits every table.
  TableFilter() = default;

  // Compiles the two patterns; an empty one is left out. Error: "invalid
  // db_tables_include \"<pattern>\": <what is wrong>" (or db_tables_exclude).
  [[nodiscard]] static platform::Result<TableFilter> Make(const std::string& include,
                                                          const std::string& exclude);

  bool Admits(std::string_view table) const;

  // True when every table is admitted.
  bool AdmitsAll() const { return !include_ && !exclude_; }

 private:
  std::shared_ptr<const re2::RE2> include_;
  std::shared_ptr<const re2::RE2> exclude_;
};

}  // namespace metrics
