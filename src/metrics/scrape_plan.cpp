#include "metrics/scrape_plan.h"

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <string_view>
#include <utility>

#include "metrics/count_batch.h"
#include "platform/core/duration.h"
#include "platform/core/input_file.h"
#include "platform/core/quote.h"
#include "platform/mysql/kept_connections.h"
#include "platform/mysql/tls.h"
#include "platform/yaml/decoder.h"

namespace metrics {

namespace {

using platform::Result;

// A text that holds a NUL byte cannot be sent as it is: the connector stops
// at the NUL, and a password cut short there may still log in with its
// prefix. The error names the key, never its value.
Result<void> refuseNul(const char* key, const std::string& value, const char* what = "the value") {
  if (value.find('\0') == std::string::npos) return {};
  return platform::Fail("invalid {}: {} holds a NUL byte", key, what);
}

// Every text key that reaches the server or the file system.
Result<void> planTexts(const Config& config, ScrapePlan&, TableFilterCache*) {
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string&>{"db_host", config.Host},
        {"db_username", config.Username},
        {"db_password", config.Password},
        {"db_name", config.DBName},
        {"db_password_file", config.PasswordFile},
        {"db_names_include", config.db_names_include},
        {"db_tls_ca_file", config.tls_ca_file},
        {"db_tls_cert_file", config.tls_cert_file},
        {"db_tls_key_file", config.tls_key_file},
        {"db_tls_server_name", config.tls_server_name},
        {"db_socket", config.socket}}) {
    if (auto checked = refuseNul(key, value); !checked) return checked;
  }
  for (const std::string& name : config.db_names) {
    if (auto checked = refuseNul("db_names", name, "a name"); !checked) return checked;
  }
  return {};
}

// The five database keys, as they are: the server, the account, the schema.
Result<void> planDatabase(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  plan.connection.host = config.Host;
  plan.connection.port = config.Port;
  plan.connection.user = config.Username;
  plan.connection.password = config.Password;
  plan.connection.database = config.DBName;
  plan.database = Database{
      .host = config.Host, .port = config.Port, .user = config.Username, .schema = config.DBName};
  return {};
}

// db_password_file: the password is the file's content without one trailing
// line feed (an editor's, not the password's).
Result<void> planPasswordFile(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  if (config.PasswordFile.empty()) return {};
  if (!config.Password.empty()) {
    return platform::Fail("db_password and db_password_file are both set: set only one");
  }
  // The cause names the path and the step that failed, never any content.
  Result<std::string> secret = platform::ReadFile(config.PasswordFile);
  if (!secret) return platform::Fail(secret.error().Wrap("failed to read db_password_file"));
  if (auto checked = refuseNul("db_password_file", *secret, "the password read"); !checked) {
    return checked;
  }
  if (secret->ends_with("\r\n")) {
    secret->resize(secret->size() - 2);
  } else if (secret->ends_with('\n')) {
    secret->pop_back();
  }
  plan.connection.password = std::move(*secret);
  return {};
}

// db_max_connections.
Result<void> planConnectionLimit(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  if (config.MaxConnections < 0) {
    return platform::Fail("invalid db_max_connections {}: must be 0 (no limit) or more",
                          config.MaxConnections);
  }
  plan.max_connections =
      config.MaxConnections > INT_MAX ? 0 : static_cast<int>(config.MaxConnections);
  return {};
}

// db_count_timeout and db_count_reuse.
Result<void> planCountTimes(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  for (const auto& [key, value] : {std::pair{"db_count_timeout", config.CountTimeout},
                                   std::pair{"db_count_reuse", config.CountReuse}}) {
    if (value < platform::Duration::zero()) {
      return platform::Fail("invalid {} {}: must be 0 or more", key,
                            platform::FormatDuration(value));
    }
  }
  plan.counting.timeout = config.CountTimeout;
  plan.counting.reuse = config.CountReuse;
  return {};
}

// db_tables_include and db_tables_exclude.
Result<void> planTableFilter(const Config& config, ScrapePlan& plan, TableFilterCache* filters) {
  auto filter = filters != nullptr ? filters->Make(config.TablesInclude, config.TablesExclude)
                                   : TableFilter::Make(config.TablesInclude, config.TablesExclude);
  if (!filter) return platform::Fail(filter.error());
  plan.counting.filter = std::move(*filter);
  return {};
}

// One PEM file named by a TLS key, read and checked now: the connector
// would only find a bad file at the handshake, and then say less.
Result<std::shared_ptr<const platform::mysql::PemFile>> readPem(std::string_view key,
                                                                const std::string& path,
                                                                platform::mysql::PemKind kind) {
  Result<std::string> pem = platform::ReadFile(path);
  if (!pem) return platform::Fail(pem.error().Wrap(fmt::format("failed to read {}", key)));
  auto file = platform::mysql::PemFile::Make(*pem, kind);
  if (!file) return platform::Fail(file.error().Wrap(fmt::format("invalid {} {}", key, path)));
  return file;
}

// db_tls_mode, db_tls_ca_file, db_tls_cert_file, db_tls_key_file and
// db_tls_server_name. The files are read at every scrape, so a rotated
// certificate is used at the next one.
Result<void> planTls(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  using platform::mysql::PemKind;
  using platform::mysql::TlsMode;
  platform::mysql::TlsSettings& tls = plan.connection.tls;
  if (!config.tls_mode.empty()) {
    auto mode = platform::mysql::ParseTlsMode(config.tls_mode);
    if (!mode) return platform::Fail(mode.error().Wrap("invalid db_tls_mode"));
    tls.mode = *mode;
  }
  if (tls.mode == TlsMode::kDisabled) {
    // A file named for a connection that would not use it is a mistake the
    // operator should hear of, not a plain login.
    for (const auto& [key, path] : {std::pair{"db_tls_ca_file", &config.tls_ca_file},
                                    std::pair{"db_tls_cert_file", &config.tls_cert_file},
                                    std::pair{"db_tls_key_file", &config.tls_key_file},
                                    std::pair{"db_tls_server_name", &config.tls_server_name}}) {
      if (!path->empty()) {
        return platform::Fail("{} is set but TLS is disabled: set db_tls_mode as well", key);
      }
    }
    return {};
  }
  if (!config.tls_server_name.empty()) {
    // Only verify_identity checks a name; set with another mode, it would
    // protect nothing while seeming to.
    if (tls.mode != TlsMode::kVerifyIdentity) {
      return platform::Fail(
          "db_tls_server_name is set but db_tls_mode is {}: only verify_identity "
          "checks the name",
          config.tls_mode);
    }
    if (auto checked = platform::mysql::CheckServerName(config.tls_server_name); !checked) {
      return platform::Fail(checked.error().Wrap("invalid db_tls_server_name"));
    }
    tls.server_name = config.tls_server_name;
  }
  if (config.tls_cert_file.empty() != config.tls_key_file.empty()) {
    return platform::Fail("db_tls_cert_file and db_tls_key_file go together: set both or neither");
  }
  const bool verifies = tls.mode == TlsMode::kVerifyCa || tls.mode == TlsMode::kVerifyIdentity;
  if (!config.tls_ca_file.empty()) {
    auto ca = readPem("db_tls_ca_file", config.tls_ca_file, PemKind::kCertificates);
    if (!ca) return platform::Fail(ca.error());
    tls.ca = std::move(*ca);
  } else if (verifies) {
    // The system's store: its folder of hashed names where there is one, so
    // that a login reads the issuers it needs rather than the whole bundle.
    if (auto folder = platform::mysql::SystemCaDirectory()) {
      tls.ca_directory = std::move(*folder);
    } else {
      auto ca = readPem("the system's CA store (db_tls_ca_file is not set)",
                        platform::mysql::SystemCaFile(), PemKind::kCertificates);
      if (!ca) return platform::Fail(ca.error());
      tls.ca = std::move(*ca);
    }
  }
  if (!config.tls_cert_file.empty()) {
    auto cert = readPem("db_tls_cert_file", config.tls_cert_file, PemKind::kCertificates);
    if (!cert) return platform::Fail(cert.error());
    auto key = readPem("db_tls_key_file", config.tls_key_file, PemKind::kPrivateKey);
    if (!key) return platform::Fail(key.error());
    if (auto pair = platform::mysql::CheckKeyPair(**cert, **key); !pair) {
      return platform::Fail(
          pair.error().Wrap(fmt::format("invalid db_tls_key_file {}", config.tls_key_file)));
    }
    tls.cert = std::move(*cert);
    tls.key = std::move(*key);
  }

  return {};
}

// db_count_batch.
Result<void> planCountBatch(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  if (config.count_batch < 0 || config.count_batch > static_cast<int64_t>(kMaxCountBatch)) {
    return platform::Fail("invalid db_count_batch {}: must be 0 (one table per statement) to {}",
                          config.count_batch, kMaxCountBatch);
  }
  plan.counting.batch = static_cast<size_t>(config.count_batch);
  // No statement of a batched scrape comes near the smallest packet limit a
  // server ships with (see kMaxCountBatch): each login skips asking for it.
  if (plan.counting.batch > 0) plan.connection.read_packet_limit = false;
  return {};
}

// db_socket: the server's Unix socket instead of TCP. Over it the server
// knows our operating-system account, so unix_socket authentication needs no
// password.
Result<void> planSocket(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  if (config.socket.empty()) return {};
  if (auto checked = refuseNul("db_socket", config.socket); !checked) return checked;
  if (!config.Host.empty() || config.Port != 0) {
    return platform::Fail(
        "db_socket is set with db_host or db_port: set either the socket or the host and port");
  }
  if (!config.socket.starts_with('/')) {
    return platform::Fail("invalid db_socket {}: must be an absolute path",
                          platform::Quote(config.socket));
  }
  if (plan.connection.tls.mode != platform::mysql::TlsMode::kDisabled) {
    return platform::Fail("db_tls_mode is set with db_socket: TLS is for TCP connections");
  }
  plan.connection.socket = config.socket;
  // Counts shared and kept are keyed by the path: no host name holds a "/".
  plan.database.host = config.socket;
  return {};
}

// db_names and db_names_include: the schemas are named in each count, so the
// connections log in without a default database.
Result<void> planSchemas(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  auto schemas = SchemaSelection::Make(config.db_names, config.db_names_include);
  if (!schemas) return platform::Fail(schemas.error());
  if (!schemas->Chosen()) return {};
  if (!config.DBName.empty()) {
    return platform::Fail("db_name and {} are both set: set only one",
                          config.db_names.empty() ? "db_names_include" : "db_names");
  }
  plan.connection.database.clear();
  plan.database.schema.clear();
  plan.counting.schemas = std::move(*schemas);
  return {};
}

// The connections of the process to one server and account are what the
// server and the account's MAX_USER_CONNECTIONS limit, whichever schema they
// count in. After planSocket, whose path stands for the host.
Result<void> planBudgetKey(const Config&, ScrapePlan& plan, TableFilterCache*) {
  plan.budget_key = DatabaseKey(Database{.host = plan.database.host,
                                         .port = plan.database.port,
                                         .user = plan.database.user,
                                         .schema = {}});
  return {};
}

// db_connection_keep. Last: the key covers every setting of the login.
Result<void> planConnectionKeep(const Config& config, ScrapePlan& plan, TableFilterCache*) {
  if (config.connection_keep < platform::Duration::zero()) {
    return platform::Fail(
        "invalid db_connection_keep {}: must be 0 (log in at every scrape) or more",
        platform::FormatDuration(config.connection_keep));
  }
  plan.connection_keep = config.connection_keep;
  if (plan.connection_keep > platform::Duration::zero()) {
    plan.keep_key = platform::mysql::SettingsKey(plan.connection);
  }
  return {};
}

// In the order their errors are reported; the database keys first, as the
// password file overrides their password.
constexpr Result<void> (*kSteps[])(const Config&, ScrapePlan&, TableFilterCache*) = {
    planTexts,        planDatabase,        planSchemas,     planCountTimes,
    planPasswordFile, planConnectionLimit, planTableFilter, planTls,
    planSocket,       planCountBatch,      planBudgetKey,   planConnectionKeep,
};

}  // namespace

Result<ScrapePlan> PlanScrape(const Config& config, TableFilterCache* filters) {
  ScrapePlan plan;
  for (const auto step : kSteps) {
    if (Result<void> planned = step(config, plan, filters); !planned) {
      return platform::Fail(planned.error());
    }
  }
  return plan;
}

}  // namespace metrics
