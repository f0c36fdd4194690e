#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace platform::mysql {

// This is the exchange made for every table: the query (or, pipelined, only
// the reading of its answer's head), the reading of its first row straight
// from the connection, and the reading of whatever follows (the end of the
// rows) run as one chain of the connector's calls in one coroutine. Nothing
// of the result is stored beyond the row read.
class Int64Exchange {
 public:
  // Without `sql`, reads the answer to a query sent before.
  Int64Exchange(MYSQL* mysql, const std::optional<std::string>& sql) : mysql_(mysql), sql_(sql) {}

  int Start() {
    return Next(sql_ ? mysql_real_query_start(&result_, mysql_, sql_->data(), sql_->size())
                     : mysql_read_query_result_start(&read_failed_, mysql_));
  }

  int Continue(int events) {
    switch (step_) {
      case Step::kQuery:
        return Next(sql_ ? mysql_real_query_cont(&result_, mysql_, events)
                         : mysql_read_query_result_cont(&read_failed_, mysql_, events));
      case Step::kFetch:
        return Next(mysql_fetch_row_cont(&row_, rows_, events));
      case Step::kFree:
        return Next(mysql_free_result_cont(rows_, events));
      case Step::kDone:
        break;
    }
    return 0;
  }

  // The query, or the reading of its head, failed.
  bool failed() const { return result_ != 0 || read_failed_ != 0; }
  // The value read from the first row, if a row came.
  std::optional<Result<int64_t>>& value() { return value_; }

 private:
  enum class Step { kQuery, kFetch, kFree, kDone };

  // Takes the chain on to its next call each time one is done.
  int Next(int status);

  MYSQL* mysql_;
  const std::optional<std::string>& sql_;
  Step step_ = Step::kQuery;
  int result_ = 0;
  my_bool read_failed_ = 0;
  MYSQL_RES* rows_ = nullptr;
  MYSQL_ROW row_ = nullptr;
  std::optional<Result<int64_t>> value_;
};

}  // namespace platform::mysql
