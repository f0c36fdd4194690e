/*
 * Checks the two ways of reading the exporter's YAML file: LoadConfig, which overlays a file on a
 * common record and logs the outcome, and Unpack, which fills a settings record and returns its
 * failure. Each test writes small files into a temporary directory of its own and compares the
 * whole record and the exact log lines. Case tables drive most tests, and each round expects
 * Lines() to give only what was logged since the previous call. A theme throughout is that a
 * failed read leaves the target record as it was.
 */
#include "exporter/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/capture_log.h"
#include "config/settings.h"
#include "support/result_matchers.h"

namespace exporter {
// Readable failure output.
void PrintTo(const Config& c, std::ostream* out) {
  *out << "{log: {" << c.Logging.Level << ", " << c.Logging.LogPath << ", " << c.Logging.MaxSize
       << ", " << c.Logging.MaxAge.count() << "ns}, " << c.Address << ", " << c.Port << ", "
       << c.MetricsPath << "}";
}
}  // namespace exporter

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;

// Gives each test a fresh directory and a log capture. The capture is set to "debug" so that debug
// lines, such as the one for a missing file in Unpack, can be checked too.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which
    // afterwards holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "exporter_config_XXXXXX").string();
    // A fatal failure in SetUp keeps the test body from running without a directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwrites the same file on every call, so the cases of a table replace each other. The
  // temporary stream is closed at the end of its statement, which puts the content on disk before
  // the path is returned.
  std::string Write(const std::string& content) {
    const std::string path = dir_ / "exporter.yaml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::filesystem::path dir_;
  config_test::CaptureLog log_{"debug"};
};

TEST_F(ConfigFileTest, LoadConfigOverlaysTheFileOnTheDefaults) {
  struct Case {
    const char* yaml;
    void (*change)(exporter::Config&);  // what the file does to the defaults
  };
  // The cases pin down what counts as a change. A key with no value clears the field, "log: ~"
  // resets the whole section, but a section with one key keeps the defaults of the others. Port
  // 70000 is stored as given, so loading applies no range check. An empty or comment-only file
  // changes nothing and still counts as loaded.
  const Case cases[] = {
      {"port: 9100", [](exporter::Config& c) { c.Port = 9100; }},
      {"log:\n  level: info\n", [](exporter::Config& c) { c.Logging.Level = "info"; }},
      {"address:\n", [](exporter::Config& c) { c.Address = ""; }},
      {"port: 70000", [](exporter::Config& c) { c.Port = 70000; }},
      {"log: ~", [](exporter::Config& c) { c.Logging = {}; }},
      {"log:\n  max_age: 24h\n  max_size: 512\n",
       [](exporter::Config& c) {
         c.Logging.MaxAge = 24h;
         // The unquoted 512 arrives as text because MaxSize is a string. A bare number for max_age
         // counts nanoseconds, as the next case shows with 600.
         c.Logging.MaxSize = "512";
       }},
      {"log:\n  max_age: 600\n", [](exporter::Config& c) { c.Logging.MaxAge = 600ns; }},
      {"# nothing here\n", [](exporter::Config&) {}},
      {"", [](exporter::Config&) {}},
      // One file serves every record: the others' keys are ignored here.
      {"log:\n  level: warn\n  log_path: /tmp/x.log\n  max_size: 1MB\n  max_age: 1h30m\n"
       "address: 0.0.0.0\nport: 9104\nmetricsPath: /m\nMetricsPath: /ignored\n"
       "scrape_uri: http://x\ninsecure: true\ndb_host: db\ndb_port: \"3306\"\n",
       [](exporter::Config& c) {
         // Every field is set here, so the whole record is replaced; "1h30m" comes out as 90
         // minutes. Key names are case-sensitive: metricsPath counts and MetricsPath does not.
         c = {.Logging = {.Level = "warn",
                          .LogPath = "/tmp/x.log",
                          .MaxSize = "1MB",
                          .MaxAge = 90min},
              .Address = "0.0.0.0",
              .Port = 9104,
              .MetricsPath = "/m"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string path = Write(c.yaml);
    // The expected record is built from the defaults plus the one change, so a field altered by
    // accident also fails the comparison.
    exporter::Config want = exporter::kDefaultConfig;
    c.change(want);
    exporter::Config common = exporter::kDefaultConfig;
    exporter::LoadConfig(path, common);
    EXPECT_EQ(common, want);
    EXPECT_THAT(log_.Lines(),
                ElementsAre(StrEq("level=info msg=\"Loaded config file from: " + path + "\""),
                            StrEq("level=info msg=\"CommonConfig file loaded\"")));
  }
}

TEST_F(ConfigFileTest, LoadConfigKeepsTheDefaultsWhenTheFileFails) {
  struct Case {
    const char* yaml;  // nullptr: no file at all
    const char* error;
  };
  // In the second and third cases a valid address comes before the faulty line, so the check
  // against the defaults also proves that a partly decoded file is not applied. Quoted numbers are
  // refused for both port and max_age.
  const Case cases[] = {
      {nullptr, "level=error msg=\"Failed to read config file: open "},
      {"address: 0.0.0.0\nport: \"9100\"\n",
       "level=error msg=\"Failed to parse config file: yaml: line 2: cannot decode quoted"},
      {"address: 0.0.0.0\n  port: 1\n",
       "level=error msg=\"Failed to parse config file: yaml: line 2: "},
      {"log: info\n", "level=error msg=\"Failed to parse config file: yaml: line 1: "},
      {"log:\n  max_age: '5'\n", "Failed to parse config file: yaml: line 2: "},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE needs a real string, so the null entry is given a readable label.
    SCOPED_TRACE(c.yaml ? c.yaml : "no file");
    const std::string path = c.yaml ? Write(c.yaml) : (dir_ / "missing.yaml").string();
    exporter::Config common = exporter::kDefaultConfig;
    exporter::LoadConfig(path, common);
    EXPECT_EQ(common, exporter::kDefaultConfig);
    EXPECT_THAT(log_.Lines(),
                ElementsAre(HasSubstr(c.error), StrEq("level=info msg=\"Use default config\"")));
  }
}

// Neither a special file nor a huge one may block or exhaust the start-up: it
// is refused like any unreadable file, and an error quotes only a short
// excerpt of a file that does not decode.
TEST_F(ConfigFileTest, SpecialAndOversizedFilesAreRefusedAndTheDefaultsKept) {
  // Opening a named pipe for reading normally blocks until a writer comes, and none does here; a
  // loader that simply opened it would hang this test.
  const std::string fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir_ / "huge.yaml";
  std::ofstream(huge).close();
  // Extends the empty file to 50,000,000 bytes without writing them, far over the limit of
  // 1,048,576.
  std::filesystem::resize_file(huge, 50'000'000);
  const std::string garbage = dir_ / "garbage.yaml";
  // Exactly 1024 * 1024 = 1,048,576 bytes, the largest size still accepted, so this file gets past
  // the size check and fails in the decoder instead.
  std::ofstream(garbage) << std::string(1024 * 1024, 'z');
  struct Case {
    std::string path;
    std::string read_error;  // of LoadConfig, and Unpack's error
  };
  // The backslashes before the quotes in the last case belong to the expected text: the message
  // sits inside msg="...", where inner quotes are escaped. Just 64 of the file's characters are
  // quoted.
  const Case cases[] = {
      {"/dev/zero",
       "Failed to read config file: open /dev/zero: not a regular file (a character "
       "device)"},
      {fifo, "Failed to read config file: open " + fifo + ": not a regular file (a named pipe)"},
      {huge, "Failed to read config file: open " + huge +
                 ": the file is larger than 1048576 bytes, the most a configuration file may "
                 "hold"},
      {garbage, "Failed to parse config file: yaml: line 1: cannot decode \\\"" +
                    std::string(64, 'z') + "\\\"... (1048576 bytes) into the document (a mapping)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    exporter::Config common = exporter::kDefaultConfig;
    exporter::LoadConfig(c.path, common);
    EXPECT_EQ(common, exporter::kDefaultConfig);
    EXPECT_THAT(log_.Lines(), ElementsAre(StrEq("level=error msg=\"" + c.read_error + "\""),
                                          StrEq("level=info msg=\"Use default config\"")));

    config::Settings settings{.ScrapeUri = "kept"};
    // The same file goes through the second entry point, where only the failure, the untouched
    // record and the length of the message are checked.
    auto unpacked = exporter::Unpack(c.path, settings);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(settings.ScrapeUri, "kept");
    // The bound shows that the megabyte of content does not end up in the message.
    EXPECT_LT(unpacked.error().message().size(), 200u);
    log_.Lines();  // what Unpack logged
  }
}

TEST_F(ConfigFileTest, DefaultsAreTheBuiltInValues) {
  const exporter::Config& d = exporter::kDefaultConfig;
  EXPECT_EQ(d.Logging.Level, "debug");
  EXPECT_EQ(d.Logging.LogPath, "/var/log/exporter.log");
  EXPECT_EQ(d.Logging.MaxSize, "10MB");
  // 604,800,000,000,000 ns are 604,800 s, which is 7 days.
  EXPECT_EQ(d.Logging.MaxAge, std::chrono::nanoseconds(604800000000000));
  EXPECT_EQ(d.Address, "127.0.0.1");
  EXPECT_EQ(d.Port, 8080);
  EXPECT_EQ(d.MetricsPath, "/metrics");
}

TEST_F(ConfigFileTest, UnpackFillsTheSettingsFromTheSameFile) {
  // The common record refuses this file for its quoted port; the settings
  // record has no field for "port".
  const std::string path =
      Write("port: \"9100\"\nscrape_uri: https://db.example.com\ninsecure: Yes\n");
  config::Settings settings;
  auto unpacked = exporter::Unpack(path, settings);
  ASSERT_THAT(unpacked, platform::testing::IsOk());
  // The unquoted "Yes" is read as the boolean true.
  EXPECT_EQ(settings, (config::Settings{.ScrapeUri = "https://db.example.com", .Insecure = true}));
  // A successful Unpack logs nothing, whereas LoadConfig writes two info lines.
  EXPECT_THAT(log_.Lines(), ::testing::IsEmpty());
}

TEST_F(ConfigFileTest, UnpackReturnsFailuresAndLeavesTheRecordAlone) {
  const config::Settings before{.ScrapeUri = "http://kept", .Insecure = true};
  struct Case {
    const char* yaml;
    const char* error;
  };
  // An empty or comment-only file is an "EOF" error here, although LoadConfig accepts it. In the
  // third case scrape_uri is valid and comes before the bad line, yet the record must still equal
  // `before`.
  const Case cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"scrape_uri: http://x\ninsecure: maybe\n",
       "yaml: line 2: cannot decode \"maybe\" into insecure (a boolean)"},
      {"scrape_uri: [\n", "yaml: line 2: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    config::Settings settings = before;
    auto unpacked = exporter::Unpack(Write(c.yaml), settings);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_THAT(unpacked.error().message(), StrEq(c.error));
    EXPECT_EQ(settings, before);
    EXPECT_THAT(log_.Lines(), ::testing::IsEmpty());  // the caller logs these
  }
}

TEST_F(ConfigFileTest, UnpackOfAMissingFileLogsAndSucceeds) {
  // The parent directory is missing as well. Unpack treats a missing file as success: it logs the
  // fact and keeps the values already in the record.
  const std::string path = dir_ / "no" / "such.yaml";
  config::Settings settings{.ScrapeUri = "http://kept", .Insecure = false};
  auto unpacked = exporter::Unpack(path, settings);
  ASSERT_THAT(unpacked, platform::testing::IsOk());
  EXPECT_EQ(settings.ScrapeUri, "http://kept");
  EXPECT_THAT(log_.Lines(), ElementsAre(StrEq("level=error msg=\"" + path + " file not found\""),
                                        StrEq("level=debug msg=\"Use default config\"")));
}

TEST_F(ConfigFileTest, UnpackReportsAFileThatExistsButCannotBeRead) {
  // A socket exists but refuses to be opened, even for root.
  const std::string socket_path = dir_ / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket file at that path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  config::Settings settings;
  auto unpacked = exporter::Unpack(socket_path, settings);
  ::close(fd);
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error().message(), "open " + socket_path + ": No such device or address");
  // An open failure is both logged and returned, unlike the decoding errors above, which are left
  // to the caller to log.
  EXPECT_THAT(log_.Lines(),
              ElementsAre(StrEq("level=error msg=\"Failed to open config file: open " +
                                socket_path + ": No such device or address\"")));

  // A directory opens; reading it fails.
  unpacked = exporter::Unpack(dir_.string(), settings);
  ASSERT_FALSE(unpacked.has_value());
  // The prefix "read" instead of "open" shows which step failed.
  EXPECT_EQ(unpacked.error().message(), "read " + dir_.string() + ": Is a directory");
}

}  // namespace
