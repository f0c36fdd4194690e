#pragma once

// GoogleTest matchers for platform::Result, so that a test says which value
// or which error it expects and a failure prints what came instead:
//
//   EXPECT_THAT(ParseDuration("1s"), IsOkAndHolds(std::chrono::seconds(1)));
//   EXPECT_THAT(ParseTarget("GET", "/a%zz"), HasError(HasSubstr("invalid URL escape")));
//   EXPECT_THAT(pool.Acquire(), HasErrorCode(platform::ErrorCode::kClosed));

#include <gmock/gmock.h>

#include <ostream>

#include "platform/core/error.h"

namespace platform {

// Lets GoogleTest print errors in failure messages.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << '"' << error.message() << '"';
}

namespace testing {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(IsOkAndHolds, value_matcher, "succeeds with a value that matches") {
  if (!arg.has_value()) {
    *result_listener << "failed with \"" << arg.error().message() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

// The error's message matches `message_matcher` (a string or a matcher).
MATCHER_P(HasError, message_matcher,
          "fails with a message that " + ::testing::DescribeMatcher<std::string>(message_matcher)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(message_matcher, arg.error().message(), result_listener);
}

MATCHER_P(HasErrorCode, code, "fails with the given kind of error") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().code() == code) return true;
  *result_listener << "failed with another kind: \"" << arg.error().message() << "\"";
  return false;
}

}  // namespace testing
}  // namespace platform
