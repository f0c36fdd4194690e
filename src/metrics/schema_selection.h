#pragma once

// Which schemas a scrape counts in when the settings name more than one
// (db_names, db_names_include) rather than the one of db_name.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace re2 {
class RE2;
}

namespace metrics {

// The server's own schemas: never counted, whatever the settings name.
bool IsSystemSchema(std::string_view schema);

// Either the names of db_names or the pattern of db_names_include, matched
// against the whole schema name in RE2's syntax (linear time, as the table
// filters). Copies share the compiled pattern.
class SchemaSelection {
 public:
  // No selection: the scrape counts in the one schema of db_name.
  SchemaSelection() = default;

  // From the two keys; both empty gives no selection. Errors: "db_names and
  // db_names_include are both set: set only one", "invalid db_names: a name
  // is empty", "invalid db_names_include \"<pattern>\": <what is wrong>".
  [[nodiscard]] static platform::Result<SchemaSelection> Make(std::vector<std::string> names,
                                                              const std::string& include);

  // Whether the settings chose schemas this way at all.
  bool Chosen() const { return chosen_; }

  // Whether a schema the server listed is one to count in: named, or
  // matching, and never one of the server's own.
  bool Admits(std::string_view schema) const;

  // The one parameter of kListSchemaTablesQuery: a JSON array of the named
  // schemas, or with a pattern, of the server's own (which the query then
  // leaves out, and the pattern decides the rest).
  const std::string& ListingParameter() const { return parameter_; }
  // Whether the listing keeps the schemas of ListingParameter (names) or
  // leaves them out (pattern).
  bool ByName() const { return include_ == nullptr; }

  // Names this selection apart from any other in keys: the names, or the
  // pattern.
  std::string Key() const;

 private:
  bool chosen_ = false;
  std::vector<std::string> names_;  // sorted, each once, without the server's own
  std::shared_ptr<const re2::RE2> include_;
  std::string parameter_;
};

}  // namespace metrics
