#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Callers decide on the kind of an error however deep it was wrapped, and
// the text shows every context.
TEST(Error, WrappingKeepsTheKindAndPrefixesTheContext) {
  const Error cause = Fail(ErrorCode::kTimedOut, "no answer within {}", "1.2s").error();
  const Error wrapped = cause.Wrap("count orders").Wrap("scrape");
  EXPECT_EQ(wrapped.message(), "scrape: count orders: no answer within 1.2s");
  EXPECT_EQ(wrapped.code(), ErrorCode::kTimedOut);
  EXPECT_EQ(Fail("plain {}", 1).error().code(), ErrorCode::kUnknown);
  EXPECT_NE(Error("same", ErrorCode::kIo), Error("same", ErrorCode::kClosed));
}

}  // namespace
}  // namespace platform
