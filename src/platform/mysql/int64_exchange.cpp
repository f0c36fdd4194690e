#include "platform/mysql/int64_exchange.h"

#include <charconv>
#include <string_view>

#include "platform/core/quote.h"

namespace platform::mysql {
namespace {

// The first column of a result's first row as a signed 64-bit integer.
Result<int64_t> ReadInt64(MYSQL_RES* result, MYSQL_ROW row) {
  if (row == nullptr || mysql_num_fields(result) == 0) return Fail("no rows in result set");
  if (row[0] == nullptr) return Fail("the value is NULL, not an integer");
  const std::string_view text(row[0], mysql_fetch_lengths(result)[0]);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("cannot read {} as a signed 64-bit integer", Quote(text));
  }
  return value;
}

}  // namespace

int Int64Exchange::Next(int status) {
  while (status == 0) {
    switch (step_) {
      case Step::kQuery:
        step_ = Step::kDone;
        if (failed() || (rows_ = mysql_use_result(mysql_)) == nullptr) return 0;
        step_ = Step::kFetch;
        status = mysql_fetch_row_start(&row_, rows_);
        break;
      case Step::kFetch:
        // Read now: the row lives only until the result moves on.
        value_ = ReadInt64(rows_, row_);
        step_ = Step::kFree;
        status = mysql_free_result_start(rows_);
        break;
      case Step::kFree:
      case Step::kDone:
        step_ = Step::kDone;
        return 0;
    }
  }
  return status;
}

}  // namespace platform::mysql
