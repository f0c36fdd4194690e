#include "platform/mysql/int64_pairs_exchange.h"

#include <charconv>
#include <string_view>

#include "platform/core/quote.h"

namespace platform::mysql {
namespace {

Result<int64_t> ParseInt64(const char* value, unsigned long length) {
  if (value == nullptr) return Fail("the value is NULL, not an integer");
  const std::string_view text(value, length);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("cannot read {} as a signed 64-bit integer", Quote(text));
  }
  return parsed;
}

}  // namespace

void Int64PairsExchange::ReadRow() {
  if (!pairs_) return;  // the first bad value stands; the rest are only read
  if (mysql_num_fields(rows_) != 2) {
    pairs_ = Fail("the result has {} columns, not 2", mysql_num_fields(rows_));
    return;
  }
  const unsigned long* lengths = mysql_fetch_lengths(rows_);
  Result<int64_t> first = ParseInt64(row_[0], lengths[0]);
  Result<int64_t> second = ParseInt64(row_[1], lengths[1]);
  if (!first) {
    pairs_ = Fail(first.error());
  } else if (!second) {
    pairs_ = Fail(second.error());
  } else {
    pairs_->emplace_back(*first, *second);
  }
}

int Int64PairsExchange::Next(int status) {
  while (status == 0) {
    switch (step_) {
      case Step::kQuery:
        step_ = Step::kDone;
        if (failed() || (rows_ = mysql_use_result(mysql_)) == nullptr) return 0;
        had_result_ = true;
        step_ = Step::kFetch;
        status = mysql_fetch_row_start(&row_, rows_);
        break;
      case Step::kFetch:
        if (row_ != nullptr) {
          // Read now: the row lives only until the result moves on.
          ReadRow();
          status = mysql_fetch_row_start(&row_, rows_);
          break;
        }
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
