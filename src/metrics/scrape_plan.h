#pragma once

// Everything one scrape needs, planned once from the decoded settings.

#include <string>

#include "metrics/config.h"
#include "metrics/count_key.h"
#include "metrics/table_counts.h"
#include "platform/core/error.h"
#include "platform/mysql/settings.h"

namespace metrics {

struct ScrapePlan {
  // The login of every connection of the scrape's pool: the server, the
  // account, and the schema as the default database.
  platform::mysql::Settings connection;
  // The most connections open at once, by all the scrapes of the budget_key
  // together (and so by each); 0: no limit.
  int max_connections = 0;
  // The server (or its socket) and the account whose scrapes share
  // max_connections; the schema plays no part.
  std::string budget_key;
  // The database counted in: the server, the account and the schema whose
  // tables are listed. It keys the counts shared and kept for reuse.
  Database database;
  // How the listed tables are counted: limits, reuse and filters.
  CountOptions counting;
  // How long connections left idle stay logged in for the next scrape of
  // the same settings; 0: every scrape logs in anew.
  platform::Duration connection_keep{};
  // With connection_keep: the key of `connection` under which they are
  // kept (platform::mysql::SettingsKey). It holds the password: never log it.
  std::string keep_key;
};

// Plans a scrape from `config`. Every settings key this program adds beside
// the five database keys is checked here, and nowhere else, so that each
// error reaches the scraper the same way ("Error loading config: ..." and
// tablerow_mysql_up 0). Each key, or group of keys, is planned by a step of
// its own (see scrape_plan.cpp); a new key adds its field to Config, its
// line to YamlSchema, and one step. Reads the password file when
// db_password_file is set, so call it where file reads may block.
// Errors, for the first key that cannot be used: "invalid db_password: the
// value holds a NUL byte" (any text key), "invalid db_password_file: the
// password read holds a NUL byte", "invalid db_max_connections
// <n>: ...", "invalid db_count_timeout <d>: ...", "invalid
// db_tables_include \"<pattern>\": ...", "db_name and db_names are both
// set: ..." (or db_names_include), "invalid db_names_include \"<pattern>\":
// ...", "db_password and db_password_file
// are both set: ...", "failed to read db_password_file: ...", "invalid
// db_tls_mode: ...", "failed to read db_tls_ca_file: open <path>: ...",
// "invalid db_tls_cert_file <path>: ..." (and so for each TLS file),
// "invalid db_count_batch <n>: ...", "invalid db_connection_keep <d>: ...". Reads the TLS files
// too. The host is checked when the pool is opened, not here. With `filters`, the table filter
// comes from there, compiled once for as long as the patterns stay.
[[nodiscard]] platform::Result<ScrapePlan> PlanScrape(const Config& config,
                                                      TableFilterCache* filters = nullptr);

}  // namespace metrics
