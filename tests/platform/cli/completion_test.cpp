/*
 * Checks the newline-separated list of candidates returned for a partly typed command line. A row
 * holds the words typed so far and the exact text expected back. An option drops out once it has
 * been used, whether it was given in long, short, joined or negated form. A pending option value,
 * a bare word or an earlier "--" gives an empty string instead of a list.
 */
#include "platform/cli/completion.h"

#include <gtest/gtest.h>

#include "platform/cli/application.h"
#include "support/declared_options.h"

namespace platform::cli {
namespace {

TEST(Completions, OffersLongOptionsNotGivenYet) {
  Application app;
  support::DeclaredOptions opts(app);
  // The comparison is exact and the order is not alphabetical, so a new or moved option changes
  // this text and the filtered rows below.
  const std::string all =
      "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
      "--use_ratelimit\n--web.config.file\n";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{}, all},
      {{""}, all},
      {{"-"}, all},
      {{"--rate"}, all},  // the shell narrows the list to the typed prefix
      {{"--insecure", "--no-use_ratelimit", "-"},
       "--help\n--scrape_uri\n--config\n--rate_limit_interval\n--rate_limit_size\n"
       "--web.config.file\n"},
      {{"-hs", "http://h", "--config=x", "--rate_limit_size", "3", ""},
       "--insecure\n--rate_limit_interval\n--use_ratelimit\n--web.config.file\n"},
      // A value is expected: the shell falls back to its own completion.
      {{"--config", ""}, ""},
      {{"-c", "/et"}, ""},
      {{"--config", "=", ""}, ""},
      {{"word"}, ""},
      {{"--", "-"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(Completions(app.flags(), c.words), c.want);
  }
}

}  // namespace
}  // namespace platform::cli
