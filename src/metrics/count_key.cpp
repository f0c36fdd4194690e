#include "metrics/count_key.h"

#include <fmt/format.h>

#include <algorithm>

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
  // Sized once and filled in place: a handful of appends, each checking
  // the room, would cost more than the copying itself.
  key.resize(length.size() + table.size() + database_key.size() + 2);
  char* at = key.data();
  at = std::copy_n(length.data(), length.size(), at);
  *at++ = ':';
  at = std::copy_n(table.data(), table.size(), at);
  *at++ = '|';
  std::copy_n(database_key.data(), database_key.size(), at);
}

}  // namespace metrics
