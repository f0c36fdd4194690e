#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform::mysql {

// One row of a result of two integer columns.
using Int64Pair = std::pair<int64_t, int64_t>;

// The exchange of a query whose result has two signed 64-bit integer columns
// and any number of rows: the query, then the whole result read at once (a
// few hundred rows of two numbers at most), as one chain of the connector's
// calls in one coroutine. The rows are then taken from memory: each one read
// from the connection by a non-blocking call of its own would cost a switch
// into the connector's context per row. A value that cannot be read fails
// the whole result; the connection stays usable.
class Int64PairsExchange {
 public:
  // `sql` must outlive the exchange.
  Int64PairsExchange(MYSQL* mysql, const std::string& sql) : mysql_(mysql), sql_(sql) {}

  int Start() { return Next(mysql_real_query_start(&result_, mysql_, sql_.data(), sql_.size())); }

  int Continue(int events) {
    switch (step_) {
      case Step::kQuery:
        return Next(mysql_real_query_cont(&result_, mysql_, events));
      case Step::kStore:
        return Next(mysql_store_result_cont(&rows_, mysql_, events));
      case Step::kDone:
        break;
    }
    return 0;
  }

  // The query failed, or it gave no result set.
  bool failed() const { return result_ != 0; }
  bool had_result() const { return had_result_; }
  // The rows in the order they came, or why a value could not be read.
  Result<std::vector<Int64Pair>>& rows() { return pairs_; }

 private:
  enum class Step { kQuery, kStore, kDone };

  int Next(int status);
  // Takes the rows of the result read into `pairs_`, and frees it.
  void ReadRows();

  MYSQL* mysql_;
  const std::string& sql_;
  Step step_ = Step::kQuery;
  int result_ = 0;
  bool had_result_ = false;
  MYSQL_RES* rows_ = nullptr;
  Result<std::vector<Int64Pair>> pairs_;
};

}  // namespace platform::mysql
