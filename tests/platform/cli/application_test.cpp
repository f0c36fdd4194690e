/*
 * Drives the command-line parser through Parse, which takes a program name and a list of arguments
 * and returns an Outcome whose kind says what happened and whose text carries the error message,
 * help page or other output. Declaring a flag hands back a reference to a cell, and a successful
 * Parse later fills that cell with the given value or the default, so flags are declared first,
 * then parsed, then read. Tests of the exporter's own options declare them through
 * DeclaredOptions, while the others declare a few flags of their own to isolate one rule. Most
 * expectations compare whole messages, so a change of wording in the parser shows up here.
 */
#include "platform/cli/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/declared_options.h"

namespace platform::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

class ExporterCommandLine : public ::testing::Test {
 protected:
  // Passes a full path as the program name; the help tests expect just its last part,
  // "tablerow_exporter", in the usage line.
  Outcome Parse(const Args& args) { return app_.Parse("/usr/bin/tablerow_exporter", args); }

  // Must stand before opts_: members are constructed in declaration order, and opts_ declares its
  // flags on this object.
  Application app_;
  support::DeclaredOptions opts_{app_};
};

TEST_F(ExporterCommandLine, CellsHoldEmptyValuesUntilParsedThenDefaults) {
  EXPECT_EQ(opts_.config, "");
  EXPECT_EQ(opts_.rate_limit_interval, 0s);
  EXPECT_EQ(opts_.rate_limit_size, 0);

  // Defaults appear only through Parse, even with no arguments: rate_limit_size goes from 0 to 100
  // here. Code that reads a cell too early sees the empty value, not the default.
  ASSERT_EQ(Parse({}).kind, Outcome::Kind::kOk);
  EXPECT_EQ(opts_.scrape_uri, "");
  EXPECT_FALSE(opts_.insecure);
  EXPECT_EQ(opts_.config, "/etc/velmo-exporter/tablerow-exporter.yaml");
  EXPECT_EQ(opts_.rate_limit_interval, 1s);
  EXPECT_EQ(opts_.rate_limit_size, 100);
  EXPECT_FALSE(opts_.use_ratelimit);

  // The program may overwrite a cell, as the scrape URI check does.
  opts_.scrape_uri = "reset";
  EXPECT_EQ(opts_.scrape_uri, "reset");
}

TEST_F(ExporterCommandLine, AcceptsEveryValueForm) {
  // Its initial values repeat the exporter's defaults, so a case names just the fields its
  // arguments change, and the remaining options are still checked against their defaults.
  struct Want {
    std::string scrape_uri{};
    bool insecure = false;
    std::string config = "/etc/velmo-exporter/tablerow-exporter.yaml";
    Duration interval = 1s;
    std::int64_t size = 100;
    bool use_ratelimit = false;
  };
  struct Case {
    Args args;
    Want want;
  };
  // A long option is split at its first "=", which keeps "a=b" whole inside the URI. Numbers may
  // be decimal or in exponent form and are cut towards zero: 2.9 gives 2, -7.9 gives -7 and 1e3
  // gives 1000. A negative number needs the "=" form, since a separate word with a leading dash is
  // not taken as a value.
  const Case cases[] = {
      {{"--scrape_uri=http://h/m?a=b"}, {.scrape_uri = "http://h/m?a=b"}},
      {{"--scrape_uri", "http://h"}, {.scrape_uri = "http://h"}},
      {{"-s", "http://h"}, {.scrape_uri = "http://h"}},
      {{"-shttp://h"}, {.scrape_uri = "http://h"}},
      {{"-c", "-"}, {.config = "-"}},  // a lone dash is a value, not an option
      // The text of a value, even when it names a hidden option.
      {{"--config=--completion-bash"}, {.config = "--completion-bash"}},
      {{"-c--completion-bash"}, {.config = "--completion-bash"}},
      {{"--config="}, {.config = ""}},
      {{"--config", ""}, {.config = ""}},
      {{"--insecure", "--use_ratelimit"}, {.insecure = true, .use_ratelimit = true}},
      {{"--no-insecure", "--no-use_ratelimit"}, {}},
      {{"--rate_limit_size=2.9"}, {.size = 2}},
      {{"--rate_limit_size", "1e3"}, {.size = 1000}},
      {{"--rate_limit_size=-7.9"}, {.size = -7}},
      {{"--rate_limit_size=0"}, {.size = 0}},
      {{"--rate_limit_interval=1h30m"}, {.interval = 90min}},
      {{"--rate_limit_interval", "0"}, {.interval = 0s}},
      {{"--rate_limit_interval=0.5s"}, {.interval = 500ms}},
      {{"--use_ratelimit", "--rate_limit_interval=2s", "--rate_limit_size=5", "-c", "/x.yaml"},
       {.config = "/x.yaml", .interval = 2s, .size = 5, .use_ratelimit = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new parser and new cells for each case, so a value left by one row cannot make the next
    // one pass.
    Application app;
    support::DeclaredOptions opts(app);
    const Outcome got = app.Parse("prog", c.args);
    // Stops the whole test at the first row that fails to parse, because the cells would then hold
    // no values worth comparing; the parser's message is printed with the failure.
    ASSERT_EQ(got.kind, Outcome::Kind::kOk) << got.text;
    EXPECT_EQ(opts.scrape_uri, c.want.scrape_uri);
    EXPECT_EQ(opts.insecure, c.want.insecure);
    EXPECT_EQ(opts.config, c.want.config);
    EXPECT_EQ(opts.rate_limit_interval, c.want.interval);
    EXPECT_EQ(opts.rate_limit_size, c.want.size);
    EXPECT_EQ(opts.use_ratelimit, c.want.use_ratelimit);
  }
}

TEST_F(ExporterCommandLine, ReportsEachErrorWithItsMessageAndLeavesCellsAlone) {
  struct Case {
    Args args;
    std::string message;
  };
  // Only switches have a "--no-" form, so "--no-config" is unknown, and a value joined to a switch
  // is reported as a stray argument, as in "unexpected true". In "-hx" the h is accepted and the x
  // is refused. The two bytes C3 A9 are one UTF-8 character and are reported together. A repeat is
  // named without dashes because "--config" and "-c" count as the same flag.
  const Case cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-rate_limit_size=3"}, "unknown long flag '--no-rate_limit_size'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"-c", "--insecure"}, "expected argument for flag '-c'"},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"--scrape_uri", "--"}, "expected argument for flag '--scrape_uri'"},
      {{"stray"}, "unexpected stray"},
      {{"-"}, "unexpected -"},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--", "@/nonexistent/args"}, "unexpected @/nonexistent/args"},
      // After "--" a completion request is positional too, wherever it stands.
      {{"--", "--completion-bash"}, "unexpected --completion-bash"},
      {{"--insecure", "--", "-c", "--completion-bash"}, "unexpected -c"},
      {{"--insecure=true"}, "unexpected true"},
      {{"--no-insecure=false"}, "unexpected false"},
      {{"--config", "a", "-c", "b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--rate_limit_interval=5"}, "invalid duration \"5\": missing unit"},
      {{"--rate_limit_size=abc"}, "invalid number \"abc\": expected a decimal number"},
      {{"--rate_limit_size=0x10"}, "invalid number \"0x10\": expected a decimal number"},
      {{"--rate_limit_size="}, "invalid number \"\": expected a decimal number"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": No such file or directory"},
      {{"@/"}, "failed to read arguments from \"/\": Is a directory"},
      // Help does not excuse a malformed command line.
      {{"-h", "--bogus"}, "unknown long flag '--bogus'"},
      {{"--help", "extra"}, "unexpected extra"},
      {{"--help", "-h"}, "flag 'help' cannot be repeated"},
      {{"-h", "-c"}, "expected argument for flag '-c'"},
      // The first problem in argument order is the one reported.
      {{"--config", "a", "--bogus", "--config", "b"}, "unknown long flag '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The rows share one Application, so this also checks that Parse starts its count of repeats
    // anew: the row that repeats config comes before one that begins with "--config a" and must
    // still fail on "--bogus".
    const Outcome got = Parse(c.args);
    EXPECT_EQ(got.kind, Outcome::Kind::kError);
    EXPECT_EQ(got.text, c.message);
    // The cells keep their empty values from before parsing, not the defaults, even when a valid
    // "--config a" came ahead of the error. An option is therefore not stored as soon as it is
    // read.
    EXPECT_EQ(opts_.config, "");
    EXPECT_EQ(opts_.rate_limit_size, 0);
  }
}

// Marks the boundary between two kinds of error. "--rate_limit_interval=5" fails on its own for
// its missing unit, but gives way to a help request before or after it. An unknown flag, a missing
// argument or a repeat is still reported in spite of help, as the error table shows.
TEST_F(ExporterCommandLine, HelpWinsOverInvalidValues) {
  const Args cases[] = {
      {"-h"},
      {"--help"},
      {"--no-help"},
      {"-h", "--rate_limit_interval=5"},
      {"--rate_limit_size=abc", "--help", "--insecure"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome got = Parse(args);
    EXPECT_EQ(got.kind, Outcome::Kind::kHelp);
    EXPECT_THAT(got.text, ::testing::StartsWith("usage: tablerow_exporter [<flags>]\n"));
  }
}

// Help layout: rows in declaration order, hidden options left out, text
// wrapped into a second column, over-long forms pushing their text down.
TEST_F(ExporterCommandLine, HelpListsVisibleOptionsInTwoColumns) {
  ::setenv("COLUMNS", "80", 1);
  // COLUMNS is fixed just for this call, so the wrapping does not depend on the terminal, and it
  // is unset before the assertion below can leave the test.
  const Outcome got = Parse({"-h"});
  ::unsetenv("COLUMNS");
  ASSERT_EQ(got.kind, Outcome::Kind::kHelp);
  // The help text starts after 32 characters: the longest form that fits,
  // "--rate_limit_interval=1s", ends at 30 and two spaces follow. That leaves 48 of the 80
  // columns, so the first row breaks before "--help-long", which would make it 49 long. Forms
  // without a short name are indented to line up with the others.
  EXPECT_EQ(got.text,
            "usage: tablerow_exporter [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                    Show context-sensitive help (also try\n"
            "                                --help-long and --help-man).\n"
            "  -s, --scrape_uri=\"\"           Scrape URI\n"
            "      --insecure                Ignore server certificate if using https,\n"
            "                                Default: false.\n"
            "  -c, --config=\"/etc/velmo-exporter/tablerow-exporter.yaml\"\n"
            "                                Configuration file\n"
            "      --rate_limit_interval=1s  rate limit interval\n"
            "      --rate_limit_size=100     rate limit size\n"
            "      --use_ratelimit           use rate limit\n"
            "      --web.config.file=\"\"      Web configuration file that enables TLS and\n"
            "                                basic authentication; empty: plain HTTP\n");
}

// With 40 columns and the text starting after 14, 26 remain: "help (also try --help-long" fills
// them exactly, so an off-by-one in the wrapping shows here. A flag without a placeholder shows
// its name in capitals, as in WORKERS.
TEST(Help, WrapsToColumnsAndShowsPlaceholders) {
  Application app;
  (void)app.IntFlag({.name = "workers", .help = "Number of worker threads to start"});
  (void)app.TextFlag({.name = "out", .help = "Output", .placeholder = "FILE"});
  (void)app.BoolFlag({.name = "secret", .help = "Not listed", .hidden = true});

  ::setenv("COLUMNS", "40", 1);
  const Outcome got = app.Parse("demo", {"--help"});
  ::unsetenv("COLUMNS");
  EXPECT_EQ(got.text,
            "usage: demo [<flags>]\n"
            "\n"
            "Flags:\n"
            "  --help      Show context-sensitive\n"
            "              help (also try --help-long\n"
            "              and --help-man).\n"
            "  --workers=WORKERS\n"
            "              Number of worker threads\n"
            "              to start\n"
            "  --out=FILE  Output\n");
}

TEST(HiddenOptions, WriteTheirOutputInsteadOfParsing) {
  Application app;
  (void)app.BoolFlag({.name = "secret", .help = "Hidden from help", .hidden = true});
  (void)app.TextFlag({.name = "name", .help = "A name"});

  const Outcome long_help = app.Parse("demo", {"--help-long"});
  EXPECT_EQ(long_help.kind, Outcome::Kind::kOutput);
  EXPECT_THAT(long_help.text, HasSubstr("--help-man"));
  // The long help lists hidden flags too, unlike the short help checked next.
  EXPECT_THAT(long_help.text, HasSubstr("--secret"));
  EXPECT_THAT(app.Parse("demo", {"-h"}).text, Not(HasSubstr("--secret")));

  const Outcome man = app.Parse("demo", {"--help-man"});
  EXPECT_EQ(man.kind, Outcome::Kind::kOutput);
  EXPECT_THAT(man.text, ::testing::StartsWith(".TH"));
  // Dashes are escaped in the manual page, as roff needs for a literal minus sign.
  EXPECT_THAT(man.text, HasSubstr("\\-\\-name=NAME"));

  EXPECT_THAT(app.Parse("demo", {"--completion-script-bash"}).text, HasSubstr("complete "));
  EXPECT_THAT(app.Parse("demo", {"--completion-script-zsh"}).text, HasSubstr("compdef "));

  // Completion words need not be a valid command line.
  const Outcome completions = app.Parse("demo", {"--completion-bash", "--name", "x", "--bo"});
  EXPECT_EQ(completions.kind, Outcome::Kind::kOutput);
  // The list is not narrowed to the unfinished word "--bo". It leaves out "--name", which is
  // already on the line, and the hidden "--secret".
  EXPECT_EQ(completions.text, "--help\n");
}

TEST(ShortOptions, GroupAfterOneDash) {
  struct Case {
    Args args;
    bool a, b;
    std::string c;
  };
  // Switches take no value, so a group goes on until a letter that does: in "-abcvalue" the c
  // takes "value". When that letter ends the word, as in "-ac", the next argument is its value.
  const Case cases[] = {
      {{"-ab"}, true, true, ""},
      {{"-ba", "-cx"}, true, true, "x"},
      {{"-abcvalue"}, true, true, "value"},
      {{"-ac", "value"}, true, false, "value"},
      {{"-ca"}, false, false, "a"},  // the rest of the word is the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Application app;
    // These must be references: Parse writes to the cells after this point, and a copy would keep
    // the value from the declaration.
    const bool& a = app.BoolFlag({.name = "alpha", .short_name = 'a'});
    const bool& b = app.BoolFlag({.name = "beta", .short_name = 'b'});
    const std::string& text = app.TextFlag({.name = "city", .short_name = 'c'});
    const Outcome got = app.Parse("demo", c.args);
    ASSERT_EQ(got.kind, Outcome::Kind::kOk) << got.text;
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(text, c.c);
  }
  Application app;
  (void)app.BoolFlag({.name = "alpha", .short_name = 'a'});
  EXPECT_EQ(app.Parse("demo", {"-aa"}).text, "flag 'alpha' cannot be repeated");
}

TEST(ArgumentsFile, ExpandsLinesSkippingComments) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "cli_args.txt";
  {
    // The enclosing block closes the stream, so the text is on disk before Parse opens the file.
    std::ofstream out(path);
    // Each line is one argument, with no splitting at spaces or quotes needed: an option and its
    // value stand on two lines. The newline after the last line adds no further argument, which
    // would be reported as unexpected.
    out << "# connection\n--scrape_uri\nhttp://h/m\n#--insecure\n--rate_limit_size=7\n-c\n\n";
  }
  Application app;
  support::DeclaredOptions opts(app);
  const Outcome got = app.Parse("prog", {"@" + path.string(), "--use_ratelimit"});
  // Removed before the assertions, so a failed parse does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(got.kind, Outcome::Kind::kOk) << got.text;
  EXPECT_EQ(opts.scrape_uri, "http://h/m");
  EXPECT_FALSE(opts.insecure);
  EXPECT_EQ(opts.rate_limit_size, 7);
  EXPECT_EQ(opts.config, "");  // the empty line is an argument: an empty value
  EXPECT_TRUE(opts.use_ratelimit);
}

TEST(ArgumentsFile, NotExpandedAfterTheOptionsEnd) {
  const auto dir = std::filesystem::path(::testing::TempDir());
  const auto ends = dir / "cli_args_ends.txt";
  const auto more = dir / "cli_args_more.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(ends) << "--insecure\n--\n";
  std::ofstream(more) << "--use_ratelimit\n";
  // A "--" read from a file ends the options for the arguments after it.
  Application app;
  support::DeclaredOptions opts(app);
  const Outcome got = app.Parse("prog", {"@" + ends.string(), "@" + more.string()});
  EXPECT_EQ(got.kind, Outcome::Kind::kError);
  // The second "@" word is reported as written. Had its file been expanded, the message would name
  // "--use_ratelimit" instead.
  EXPECT_EQ(got.text, "unexpected @" + more.string());
  std::filesystem::remove(ends);
  std::filesystem::remove(more);
}

TEST(Declaration, DuplicateNamesAbort) {
  // The block runs in a child process, so the abort does not end the test run, and the string is
  // matched against what the child writes to standard error. One declaration is enough here
  // because Application already has its own "help".
  EXPECT_DEATH(
      {
        Application app;
        (void)app.TextFlag({.name = "help"});
      },
      "declared twice");
  // Short letters must be unique as well, even when the long names differ.
  EXPECT_DEATH(
      {
        Application app;
        (void)app.TextFlag({.name = "one", .short_name = 'x'});
        (void)app.TextFlag({.name = "two", .short_name = 'x'});
      },
      "already used");
}

}  // namespace
}  // namespace platform::cli
