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

// Counts and places are short runs of digits: read here, without
// from_chars' generality, when they cannot overflow. False for any other
// text, which ParseInt64 then reads or refuses.
bool ParseDigits(const char* value, unsigned long length, int64_t& parsed) {
  if (value == nullptr || length == 0 || length > 18) return false;
  parsed = 0;
  for (unsigned long k = 0; k < length; ++k) {
    if (value[k] < '0' || value[k] > '9') return false;
    parsed = parsed * 10 + (value[k] - '0');
  }
  return true;
}

}  // namespace

void Int64PairsExchange::ReadRows() {
  if (mysql_num_fields(rows_) != 2) {
    pairs_ = Fail("the result has {} columns, not 2", mysql_num_fields(rows_));
  } else {
    pairs_->reserve(mysql_num_rows(rows_));
    // A stored result: each row comes from memory, without a wait.
    for (MYSQL_ROW row = mysql_fetch_row(rows_); row != nullptr; row = mysql_fetch_row(rows_)) {
      const unsigned long* lengths = mysql_fetch_lengths(rows_);
      int64_t k = 0;
      int64_t count = 0;
      if (ParseDigits(row[0], lengths[0], k) && ParseDigits(row[1], lengths[1], count)) {
        pairs_->emplace_back(k, count);
        continue;
      }
      Result<int64_t> first = ParseInt64(row[0], lengths[0]);
      Result<int64_t> second = ParseInt64(row[1], lengths[1]);
      if (!first || !second) {
        pairs_ = Fail(!first ? first.error() : second.error());
        break;
      }
      pairs_->emplace_back(*first, *second);
    }
  }
  mysql_free_result(rows_);
  rows_ = nullptr;
}

int Int64PairsExchange::Next(int status) {
  while (status == 0) {
    switch (step_) {
      case Step::kQuery:
        step_ = Step::kDone;
        if (failed()) return 0;
        step_ = Step::kStore;
        status = mysql_store_result_start(&rows_, mysql_);
        break;
      case Step::kStore:
        step_ = Step::kDone;
        if (rows_ == nullptr) return 0;  // no result set, or reading it failed
        had_result_ = true;
        ReadRows();
        return 0;
      case Step::kDone:
        return 0;
    }
  }
  return status;
}

}  // namespace platform::mysql
