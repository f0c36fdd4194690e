/*
 * Fixes the exact text of a log file line and of the timestamp inside it. Both depend on the local
 * time zone, so each test sets TZ through a TzScope before it formats anything. The line test
 * holds the time still and varies level, message, fields and caller; the timestamp test varies
 * zone and fraction.
 */
#include "logger/file_format.h"

#include <gtest/gtest.h>

#include "logger/time_format.h"
#include "test_support.h"

namespace logger {
namespace {

using logger_test::TzScope;
using logger_test::UtcTime;

// 2024-05-01T10:20:30.5 at +08:00.
const Time kTime = UtcTime(2024, 5, 1, 2, 20, 30, 500'000'000);
// Must be changed together with kTime, and holds only under the zone "CST-8": POSIX zone strings
// count west as positive, so -8 means eight hours ahead of UTC.
constexpr std::string_view kStamp = "2024-05-01T10:20:30.5+08:00";

TEST(FileLineTest, Lines) {
  const TzScope tz("CST-8");
  const Caller caller{"/work/src/server/server.cpp", 118};
  // The error entry must not appear in the file line, and the quotes and line feed in "raw" must
  // come out as they are, unlike on the console.
  const Fields mixed{{"method", std::string("GET")},
                     {"error", platform::Error("broken pipe")},
                     {"n", int64_t{7}},
                     {"ok", false},
                     {"raw", std::string("a \"b\"\n")}};
  const Fields with_time{{"at", kTime}};
  const Fields errors_only{{"error", platform::Error("x")}};
  // A "%extends%" inside a value takes the next replacement, as the
  // template's first-occurrence rule says.
  const Fields tricky{{"a", std::string("1%extends%2")}, {"b", std::string("3")}};
  // Ends in two spaces; the bracketed caller comes next, or the colon at once when there is none.
  const std::string head = "[INFO] " + std::string(kStamp) + "  ";
  struct Case {
    std::string name;
    Level level;
    std::string message;
    const Fields* fields;
    const Caller* caller;
    std::string want;
  };
  // Each field is followed by a space and the message by its own leading one, hence two spaces
  // before "m". In the tricky row, field a leaves "a=1%extends%2 %extends%"; b then fills the
  // first placeholder and leaves a new one behind it, and the final clearing removes that one, so
  // the last stays in the line. Placeholders in a message are left as written.
  const Case cases[] = {
      {"caller", Level::kInfo, "Server is running on 127.0.0.1:8080", nullptr, &caller,
       head + "[/work/src/server/server.cpp:118]:  Server is running on 127.0.0.1:8080\n"},
      {"no caller", Level::kInfo, "m", nullptr, nullptr, head + ":  m\n"},
      {"fields, error left out", Level::kInfo, "m", &mixed, &caller,
       head + "[/work/src/server/server.cpp:118]: method=GET n=7 ok=false raw=a \"b\"\n  m\n"},
      {"only an error field", Level::kInfo, "m", &errors_only, nullptr, head + ":  m\n"},
      {"time field", Level::kInfo, "m", &with_time, nullptr,
       head + ": at=2024-05-01 10:20:30.5 +0800 CST  m\n"},
      {"trailing line feed kept", Level::kInfo, "x\n", nullptr, nullptr, head + ":  x\n\n"},
      {"placeholders in message", Level::kInfo, "%time% %extends% %message% %levelname% %lineno%",
       nullptr, &caller,
       head + "[/work/src/server/server.cpp:118]:  %time% %extends% %message% %levelname% "
              "%lineno%\n"},
      {"placeholder in value", Level::kInfo, "m", &tricky, nullptr,
       head + ": a=1b=3 2 %extends% m\n"},
      {"warning", Level::kWarning, "w", nullptr, nullptr,
       "[WARNING] " + std::string(kStamp) + "  :  w\n"},
      {"outside the scale", static_cast<Level>(7), "u", nullptr, nullptr,
       "[UNKNOWN] " + std::string(kStamp) + "  :  u\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendFileLine(out, Record{c.level, kTime, c.message, c.fields, c.caller});
    EXPECT_EQ(out, c.want);
  }
}

TEST(TimestampTest, FractionAndOffset) {
  struct Case {
    const char* tz;
    Time time;
    std::string want;
  };
  // Trailing zeros of the fraction are dropped, and a zero fraction loses its point too:
  // 60'000'000 ns prints as .06. A zero offset prints as Z. The last two rows cross the year's
  // end, forward and back, so the date must follow the local zone as well.
  const Case cases[] = {
      {"CST-8", kTime, std::string(kStamp)},
      {"UTC0", UtcTime(2024, 5, 1, 2, 20, 30), "2024-05-01T02:20:30Z"},
      {"UTC0", UtcTime(2024, 5, 1, 2, 20, 30, 123'456'789), "2024-05-01T02:20:30.123456789Z"},
      {"UTC0", UtcTime(2024, 5, 1, 2, 20, 30, 100), "2024-05-01T02:20:30.0000001Z"},
      {"IST-5:30", UtcTime(2023, 12, 31, 20, 0, 0), "2024-01-01T01:30:00+05:30"},
      {"EST5", UtcTime(2024, 1, 1, 3, 4, 5, 60'000'000), "2023-12-31T22:04:05.06-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Set anew for each row, and before the call, because the offset comes from the zone in force.
    const TzScope tz(c.tz);
    std::string out;
    AppendTimestamp(out, c.time);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace logger
