#include "metrics/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ::testing::StartsWith;
using ::testing::StrEq;

class MetricsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "metrics_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& content) {
    const std::string path = dir_ / "tablerow.yaml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(MetricsConfigTest, ReadsTheDatabaseKeys) {
  struct Case {
    const char* yaml;
    metrics::Config want;
  };
  const Case cases[] = {
      {"db_host: 127.0.0.1\ndb_port: 3306\ndb_username: exporter\ndb_password: \"s3cret\"\n"
       "db_name: shop\ndb_max_connections: 8\n",
       {.Host = "127.0.0.1",
        .Port = 3306,
        .Username = "exporter",
        .Password = "s3cret",
        .DBName = "shop",
        .MaxConnections = 8}},
      // Absent keys stay empty; the other records' keys (even ones they would
      // refuse) do not matter here.
      {"port: \"9100\"\nlog: {level: info}\ndb_name: shop\n", {.DBName = "shop"}},
      {"db_password: 12345\n", {.Password = "12345"}},
      {"", {}},
      {"# comment only\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = metrics::LoadConfig(Write(c.yaml));
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(*config, c.want);
  }
}

TEST_F(MetricsConfigTest, ReportsFilesThatCannotBeReadOrDecoded) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"db_host: db\ndb_port: \"3306\"\n",
       "failed to parse YAML: yaml: line 2: cannot decode quoted \"3306\" into db_port"},
      {"db_port: three\n",
       "failed to parse YAML: yaml: line 1: cannot decode \"three\" into db_port"},
      {"db_host: [\n", "failed to parse YAML: yaml: line 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = metrics::LoadConfig(Write(c.yaml));
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message(), StartsWith(c.error));
  }

  const std::string missing = dir_ / "missing.yaml";
  auto config = metrics::LoadConfig(missing);
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message(),
              StrEq("failed to read config file: open " + missing + ": No such file or directory"));
}

}  // namespace
