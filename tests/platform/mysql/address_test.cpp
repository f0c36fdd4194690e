/*
 * Checks which host and port pairs CheckAddress accepts, what its refusals say, and how
 * FormatAddress joins the two into one string.
 */
#include "platform/mysql/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace platform::mysql {
namespace {

TEST(CheckAddress, RefusesWhatTheConnectorWouldReadAsMoreThanAHost) {
  struct Case {
    std::string host;
    int64_t port;
    std::string error;  // empty: accepted
  };
  // Ports 1 and 65535 are the accepted limits, with 0 and 65536 just outside. The port is an
  // int64_t, so numbers too large for a TCP port reach the check unchanged. "::1" passes: a colon
  // is refused as part of "://", not by itself.
  const Case cases[] = {
      {"db.example.com", 3306, ""},
      {"", 3306, ""},
      {"::1", 1, ""},
      {"127.0.0.1", 65535, ""},
      {"127.0.0.1", 0, "invalid port 0: not a TCP port"},
      {"127.0.0.1", -1, "invalid port -1"},
      {"127.0.0.1", 65536, "invalid port 65536"},
      {"h;user=root", 3306, "invalid host \"h;user=root\": \";\" is not allowed"},
      {"host=h", 3306, "\"=\" is not allowed"},
      {"tcp://h", 3306, "\"://\" is not allowed"},
      {"a,b", 3306, "\",\" is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    auto checked = CheckAddress(c.host, c.port);
    if (c.error.empty()) {
      EXPECT_THAT(checked, platform::testing::IsOk());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error().message(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(FormatAddress, BracketsIpv6) {
  EXPECT_EQ(FormatAddress("db", 3306), "db:3306");
  // Formatting does not validate: port 0 is written out although CheckAddress refuses it.
  EXPECT_EQ(FormatAddress("", 0), ":0");
  EXPECT_EQ(FormatAddress("::1", 3306), "[::1]:3306");
}

}  // namespace
}  // namespace platform::mysql
