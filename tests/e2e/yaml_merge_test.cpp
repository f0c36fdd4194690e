// Settings files built to multiply their YAML merge keys, read by the real
// binary: each level merges the level below ten times, so expanding alias by
// alias would take days at 12 levels. The common configuration, the
// collector's settings and the web configuration all decode through the
// one decoder, which resolves each merged mapping once.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"

namespace {

using ::testing::HasSubstr;

constexpr int kLevels = 12;

// Anchors l0 (holding `keys`, one "key: value" a line) to l<kLevels>, each
// merging the one before ten times, then "<<: *l<kLevels>" at the top.
std::string MergeBomb(const std::string& keys) {
  std::string yaml = "l0: &l0\n";
  for (const std::string& line : e2e::Lines(keys)) {
    if (!line.empty()) yaml += "  " + line + "\n";
  }
  for (int level = 1; level <= kLevels; ++level) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
    yaml += fmt::format("l{0}: &l{0} {{<<: [{1}]}}\n", level, refs);
  }
  return yaml + fmt::format("<<: *l{}\n", kLevels);
}

class YamlMergeTest : public metrics_test::CollectorTest {
 protected:
  YamlMergeTest() : CollectorTest(SettingsFile::kFixed) {}
};

// The metrics path comes through the common configuration's merges and the
// database keys through the collector's: the scrape at that path has the
// exact counts.
TEST_F(YamlMergeTest, MergeBombsInBothSettingsFilesDecodeAndTheScrapeIsExact) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2)");
  WriteSettings(MergeBomb(DbKeys()));
  e2e::Service service(
      e2e::ServiceOptions().Level("info").Yaml(MergeBomb("metricsPath: /merged\n")));
  ASSERT_TRUE(service.WaitReady());

  const e2e::CurlResult scraped = e2e::Curl({service.Url("/merged")});
  ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
  EXPECT_EQ(scraped.reply.status, 200);
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_mysql_up 1\n"));
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_tablerow{table=\"orders\"} 2\n"));
}

// The web configuration refuses keys it does not know; with the merges
// resolved once the refusal comes at once, not after expanding them.
TEST(YamlMergeWebConfig, MergeBombIsRefusedAtOnceWithItsUnknownKey) {
  e2e::TempDir dir;
  const std::string path = (dir.path() / "web.yml").string();
  std::ofstream(path) << MergeBomb("basic_auth_users: {}\n");
  e2e::Service service(e2e::ServiceOptions().Args({"--web.config.file", path}));
  const e2e::ExitStatus status = service.process().Wait();
  EXPECT_TRUE(status.exited && status.code == 1) << e2e::Describe(status);
  EXPECT_THAT(service.process().Stderr(),
              HasSubstr(fmt::format("web config file {}: yaml: line 1: unknown key \"l0\"", path)));
}

}  // namespace
