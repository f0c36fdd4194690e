// The whole text reply of one scrape of the real binary, byte for byte,
// against tests/e2e/fixtures/scrape.txt: a small schema in the private
// MariaDB server, every family the default exporter serves. Lines that change
// from run to run are left out of both sides (kVolatile). After an intended
// change of the output, regenerate the fixture with
//
//   TABLEROW_UPDATE_FIXTURES=1 build-test/tests/e2e/e2e_golden_scrape_test
//
// (inside scripts/private-etc.sh, with the test server's address exported).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"

namespace {

// Series whose values are times or depend on the machine; none are in the
// default reply today, the rule is here for when one is.
const std::regex kVolatile(R"(^[a-z_]+_seconds(\{.*)? .*)");

std::string Stable(const std::string& text) {
  std::string kept;
  for (const std::string& line : e2e::Lines(text)) {
    if (!std::regex_match(line, kVolatile)) kept += line + "\n";
  }
  return kept;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class GoldenScrapeTest : public metrics_test::CollectorTest {
 protected:
  GoldenScrapeTest() : CollectorTest(SettingsFile::kFixed) {}
};

TEST_F(GoldenScrapeTest, TheTextReplyMatchesTheFixture) {
  // Names that need escaping or sort in surprising places, an empty table,
  // and a view, which is not counted.
  Admin("USE " + db_ +
        "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2), (3);"
        " CREATE TABLE `order lines` (id INT); INSERT INTO `order lines` VALUES (1);"
        " CREATE TABLE `Upper` (id INT); INSERT INTO `Upper` VALUES (1), (2);"
        " CREATE TABLE `quote\"back\\\\slash` (id INT); INSERT INTO `quote\"back\\\\slash` VALUES "
        "(1);"
        " CREATE TABLE `naïve` (id INT);"
        " CREATE TABLE empty (id INT);"
        " CREATE VIEW order_view AS SELECT * FROM orders");
  WriteSettings(DbKeys());
  e2e::Service service(e2e::ServiceOptions().Level("info"));
  ASSERT_TRUE(service.WaitReady());

  const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
  ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
  ASSERT_EQ(scraped.reply.status, 200);
  EXPECT_EQ(scraped.reply.Header("content-type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  const std::string got = Stable(scraped.reply.body);

  const std::string fixture = TABLEROW_E2E_FIXTURES "/scrape.txt";
  if (const char* update = std::getenv("TABLEROW_UPDATE_FIXTURES"); update && *update == '1') {
    std::ofstream(fixture, std::ios::binary | std::ios::trunc) << got;
    GTEST_SKIP() << "wrote " << fixture;
  }
  EXPECT_EQ(got, ReadWhole(fixture)) << "the reply as it came:\n" << scraped.reply.body;
}

}  // namespace
