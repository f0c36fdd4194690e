/*
 * Compiles the include and exclude patterns into shared expressions and tests table names against
 * them, a null expression meaning no restriction.
 */
#include "metrics/table_filter.h"

#include <re2/re2.h>

#include "platform/core/quote.h"

namespace metrics {

namespace {

platform::Result<std::shared_ptr<const re2::RE2>> Compile(const char* key,
                                                          const std::string& pattern) {
  // Success holding a null pointer, not an error: Admits skips the test for it.
  if (pattern.empty()) return nullptr;
  if (pattern.size() > TableFilter::kMaxPatternBytes) {
    return platform::Fail("invalid {}: the pattern is {} bytes, more than the {} taken", key,
                          pattern.size(), TableFilter::kMaxPatternBytes);
  }
  RE2::Options options;
  options.set_log_errors(false);  // the error is reported once, by the caller
  auto compiled = std::make_shared<const re2::RE2>(pattern, options);
  if (!compiled->ok()) {
    return platform::Fail("invalid {} {}: {}", key, platform::Quote(pattern), compiled->error());
  }
  return compiled;
}

}  // namespace

platform::Result<TableFilter> TableFilter::Make(const std::string& include,
                                                const std::string& exclude) {
  TableFilter filter;
  // When both patterns are bad, only the include error is reported.
  auto included = Compile("db_tables_include", include);
  if (!included) return platform::Fail(included.error());
  auto excluded = Compile("db_tables_exclude", exclude);
  if (!excluded) return platform::Fail(excluded.error());
  filter.include_ = std::move(*included);
  filter.exclude_ = std::move(*excluded);
  return filter;
}

platform::Result<TableFilter> TableFilterCache::Make(const std::string& include,
                                                     const std::string& exclude) {
  std::lock_guard lock(mutex_);
  // The remembered strings start empty, so without the test of last_ a first call with two empty
  // patterns would dereference an empty optional.
  if (!last_ || include != include_ || exclude != exclude_) {
    // An error is kept too, so a bad pattern is not compiled again until either pattern changes.
    last_ = TableFilter::Make(include, exclude);
    include_ = include;
    exclude_ = exclude;
  }
  return *last_;
}

bool TableFilter::Admits(std::string_view table) const {
  const re2::StringPiece name(table.data(), table.size());
  if (include_ && !re2::RE2::FullMatch(name, *include_)) return false;
  // Exclusion wins: with include user.* and exclude user_tmp, users is admitted and user_tmp is
  // not; my_users already failed the include test.
  if (exclude_ && re2::RE2::FullMatch(name, *exclude_)) return false;
  return true;
}

}  // namespace metrics
