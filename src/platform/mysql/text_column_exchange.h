#pragma once

#include <mysql.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace platform::mysql {

// The exchange of a plain text query whose result has one column: the query,
// every row read straight from the connection as it comes, and the end of the
// rows, as one chain of the connector's calls in one coroutine. Rows of a
// result with another number of columns are read to their end and dropped,
// so the connection stays usable.
class TextColumnExchange {
 public:
  // `sql` must outlive the exchange.
  TextColumnExchange(MYSQL* mysql, const std::string& sql) : mysql_(mysql), sql_(sql) {}

  int Start() { return Next(mysql_real_query_start(&result_, mysql_, sql_.data(), sql_.size())); }

  int Continue(int events) {
    switch (step_) {
      case Step::kQuery:
        return Next(mysql_real_query_cont(&result_, mysql_, events));
      case Step::kFetch:
        return Next(mysql_fetch_row_cont(&row_, rows_, events));
      case Step::kFree:
        return Next(mysql_free_result_cont(rows_, events));
      case Step::kDone:
        break;
    }
    return 0;
  }

  // The query failed.
  bool failed() const { return result_ != 0; }
  bool had_result() const { return had_result_; }
  unsigned int columns() const { return columns_; }
  // The error that ended the rows early, as the connector gave it at that
  // moment (freeing the result afterwards clears it); `values` holds the
  // rows read before it.
  const std::optional<Error>& cut_short() const { return cut_short_; }
  // The first column of each row, in the order the rows came; nullopt: NULL.
  std::vector<std::optional<std::string>>& values() { return values_; }

 private:
  enum class Step { kQuery, kFetch, kFree, kDone };

  int Next(int status);

  MYSQL* mysql_;
  const std::string& sql_;
  Step step_ = Step::kQuery;
  int result_ = 0;
  bool had_result_ = false;
  std::optional<Error> cut_short_;
  unsigned int columns_ = 0;
  MYSQL_RES* rows_ = nullptr;
  MYSQL_ROW row_ = nullptr;
  std::vector<std::optional<std::string>> values_;
};

}  // namespace platform::mysql
