#include "metrics/scrape_plan.h"

#include <climits>
#include <utility>

#include "platform/core/duration.h"
#include "platform/core/input_file.h"
#include "platform/yaml/decoder.h"

namespace metrics {

namespace {

using platform::Result;

// The five database keys, as they are: the server, the account, the schema.
Result<void> planDatabase(const Config& config, ScrapePlan& plan) {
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
Result<void> planPasswordFile(const Config& config, ScrapePlan& plan) {
  if (config.PasswordFile.empty()) return {};
  if (!config.Password.empty()) {
    return platform::Fail("db_password and db_password_file are both set: set only one");
  }
  // The cause names the path and the step that failed, never any content.
  Result<std::string> secret = platform::ReadFile(config.PasswordFile);
  if (!secret) return platform::Fail(secret.error().Wrap("failed to read db_password_file"));
  if (secret->ends_with("\r\n")) {
    secret->resize(secret->size() - 2);
  } else if (secret->ends_with('\n')) {
    secret->pop_back();
  }
  plan.connection.password = std::move(*secret);
  return {};
}

// db_max_connections.
Result<void> planConnectionLimit(const Config& config, ScrapePlan& plan) {
  if (config.MaxConnections < 0) {
    return platform::Fail("invalid db_max_connections {}: must be 0 (no limit) or more",
                          config.MaxConnections);
  }
  plan.max_connections =
      config.MaxConnections > INT_MAX ? 0 : static_cast<int>(config.MaxConnections);
  return {};
}

// db_count_timeout and db_count_reuse.
Result<void> planCountTimes(const Config& config, ScrapePlan& plan) {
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
Result<void> planTableFilter(const Config& config, ScrapePlan& plan) {
  auto filter = TableFilter::Make(config.TablesInclude, config.TablesExclude);
  if (!filter) return platform::Fail(filter.error());
  plan.counting.filter = std::move(*filter);
  return {};
}

// In the order their errors are reported; the database keys first, as the
// password file overrides their password.
constexpr Result<void> (*kSteps[])(const Config&, ScrapePlan&) = {
    planDatabase, planCountTimes, planPasswordFile, planConnectionLimit, planTableFilter,
};

}  // namespace

Result<ScrapePlan> PlanScrape(const Config& config) {
  ScrapePlan plan;
  for (const auto step : kSteps) {
    if (Result<void> planned = step(config, plan); !planned) {
      return platform::Fail(planned.error());
    }
  }
  return plan;
}

}  // namespace metrics
