/*
 * Fixes the exact bytes of the two console forms of a log record, plain key=value text and
 * coloured text, and of the value quoting seen in both. The quoting is tested first and alone,
 * then whole lines are built from a Record and compared. Records carry a time, yet neither form
 * prints it. Each row starts with a fresh string because the functions append to their output.
 */
#include "logger/console_format.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace logger {
namespace {

using logger_test::UtcTime;

// One character outside the bare set puts the whole value in quotes; an empty value stays bare.
TEST(ConsoleValueTest, QuotesAllButTheBareCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"x\n", R"("x\n")"},
      {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // printable non-ASCII stays
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},          // zero-width space
      {"pu\xf3\xb0\x80\x80", R"("pu\U000f0000")"},  // private use plane
      {"\xc2\x9b", R"("\u009b")"},                  // C1 control
      {"\xcd\xb8", R"("\u0378")"},                  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},      // format: language tag
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},  // no-break space
      {"a\xe3\x80\x80"
       "b",
       R"("a\u3000b")"},                                               // ideographic space
      {"\xd4\xb1\xd4\xb2 \xc7\x84", "\"\xd4\xb1\xd4\xb2 \xc7\x84\""},  // letters stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendConsoleValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ConsolePlainTest, Lines) {
  // Listed out of order on purpose of the check: the expected line has error, method, path, sorted
  // by key.
  const Fields request{{"path", std::string("/metrics")},
                       {"method", std::string("GET")},
                       {"error", platform::Error("write tcp: broken pipe")}};
  // An empty field still prints as "empty=", whereas an empty message drops "msg=" altogether.
  const Fields kinds{{"ok", true}, {"n", int64_t{-42}}, {"empty", std::string()}};
  struct Case {
    Level level;
    std::string message;
    const Fields* fields;
    std::string want;
  };
  // The plain form keeps a message's final line feed, escaped inside the quotes, and adds its own
  // to end the line. A level outside the enum must still give a line, with the name "unknown".
  const Case cases[] = {
      {Level::kInfo, "tablerow_exporter version: 1.0.0\n", nullptr,
       "level=info msg=\"tablerow_exporter version: 1.0.0\\n\"\n"},
      {Level::kDebug, "done", nullptr, "level=debug msg=done\n"},
      {Level::kWarning, "", nullptr, "level=warning\n"},
      {Level::kError, "Failed to encode", &request,
       "level=error msg=\"Failed to encode\" error=\"write tcp: broken pipe\" method=GET "
       "path=/metrics\n"},
      {Level::kInfo, "x", &kinds, "level=info msg=x empty= n=-42 ok=true\n"},
      {static_cast<Level>(9), "x", nullptr, "level=unknown msg=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendConsolePlain(out, Record{c.level, UtcTime(2024, 5, 1, 0, 0, 0), c.message, c.fields});
    EXPECT_EQ(out, c.want);
  }
}

TEST(ConsoleColourTest, Lines) {
  const Fields fields{{"path", std::string("/a b")}, {"error", platform::Error("boom")}};
  // Longer than the 44 columns a message is padded to, so it must come out uncut and with no
  // padding, only the separator.
  const std::string long_message(50, 'm');
  struct Case {
    Level level;
    std::string message;
    const Fields* fields;
    std::string want;
  };
  // Level names are cut to four letters, and the level's colour is used again for the field keys.
  // Each field brings its own leading space, so two spaces follow the padded "w": the separator
  // and the one before "error".
  const Case cases[] = {
      // The trailing line feed goes; 43 spaces pad "x" to 44, then the separator.
      {Level::kInfo, "x\n", nullptr, "\x1b[36mINFO\x1b[0m x" + std::string(43, ' ') + " \n"},
      {Level::kError, long_message, nullptr, "\x1b[31mERRO\x1b[0m " + long_message + " \n"},
      // Padding counts characters, not bytes.
      {Level::kDebug, "\xc3\xa9\xc3\xa9", nullptr,
       "\x1b[37mDEBU\x1b[0m \xc3\xa9\xc3\xa9" + std::string(42, ' ') + " \n"},
      {Level::kWarning, "w", &fields,
       "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') +
           "  \x1b[33merror\x1b[0m=boom \x1b[33mpath\x1b[0m=\"/a b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out;
    AppendConsoleColour(out, Record{c.level, UtcTime(2024, 5, 1, 0, 0, 0), c.message, c.fields});
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace logger
