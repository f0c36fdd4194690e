#pragma once

// The keys under which a collector's scrapes share counts under way and file
// counts for reuse.

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// The database a scrape counts in: the server, the account and the schema.
struct Database {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string schema;
};

// The key under which overlapping scrapes share the count of `table`: only a
// count of the same table in the same schema, on the same server and for the
// same account, is shared. Every part is length-prefixed, so no two
// different databases or tables give one key.
std::string CountKey(const Database& database, std::string_view table);
// The part of every CountKey that names the database.
std::string DatabaseKey(const Database& database);
// CountKey from the database's DatabaseKey (made once for many tables) into
// `key`, whose room is reused from one table to the next.
void AssignCountKey(std::string& key, std::string_view database_key, std::string_view table);

}  // namespace metrics
