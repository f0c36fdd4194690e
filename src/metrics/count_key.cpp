#include "metrics/count_key.h"

#include <fmt/format.h>

namespace metrics {

std::string DatabaseKey(const Database& database) {
  return fmt::format("{}:{}|{}|{}:{}|{}:{}", database.host.size(), database.host, database.port,
                     database.user.size(), database.user, database.schema.size(), database.schema);
}

std::string CountKey(const Database& database, std::string_view table) {
  std::string key;
  AssignCountKey(key, DatabaseKey(database), table);
  return key;
}

void AssignCountKey(std::string& key, std::string_view database_key, std::string_view table) {
  // Made once per table and scrape: appended, not formatted. The table comes
  // first: the keys under way then differ within their first bytes, not
  // after a database part they all share.
  const fmt::format_int length(table.size());
  key.clear();
  key.reserve(database_key.size() + length.size() + table.size() + 2);
  key.append(length.data(), length.size())
      .append(":")
      .append(table)
      .append("|")
      .append(database_key);
}

}  // namespace metrics
