#include "platform/mysql/text_column_exchange.h"

#include "platform/mysql/handle.h"

namespace platform::mysql {

int TextColumnExchange::Next(int status) {
  while (status == 0) {
    switch (step_) {
      case Step::kQuery:
        step_ = Step::kDone;
        if (failed() || (rows_ = mysql_use_result(mysql_)) == nullptr) return 0;
        had_result_ = true;
        columns_ = mysql_num_fields(rows_);
        step_ = Step::kFetch;
        status = mysql_fetch_row_start(&row_, rows_);
        break;
      case Step::kFetch:
        if (row_ != nullptr) {
          // Read now: the row lives only until the result moves on.
          if (columns_ == 1) {
            if (row_[0] == nullptr) {
              values_.emplace_back(std::nullopt);
            } else {
              values_.emplace_back(std::string(row_[0], mysql_fetch_lengths(rows_)[0]));
            }
          }
          status = mysql_fetch_row_start(&row_, rows_);
          break;
        }
        // No more rows: the end of the result, or an error that ended it.
        if (mysql_errno(mysql_) != 0) {
          cut_short_ = FormatError(mysql_errno(mysql_), mysql_error(mysql_));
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
