#pragma once

#include <string>
#include <string_view>

#include "platform/core/duration.h"

namespace metrics {

// The count of all rows of `table` (RowCountQuery) under a limit the server
// enforces itself: it stops the statement once it has run for `limit`, and
// the statement waits at most that long, rounded up to whole seconds, for a
// table lock. MariaDB and MySQL spell this differently, so the server's
// kind decides the form:
//   MariaDB: SET STATEMENT max_statement_time=0.5, lock_wait_timeout=1 FOR SELECT COUNT(*) ...
//   MySQL:   SELECT /*+ MAX_EXECUTION_TIME(500) SET_VAR(lock_wait_timeout=1) */ COUNT(*) ...
// A limit of 0 or less gives the plain count.
std::string TimeLimitedRowCountQuery(std::string_view table, platform::Duration limit,
                                     bool mariadb);
// The same for `table` of `schema` (AssignRowCountQuery with a schema).
std::string TimeLimitedRowCountQuery(std::string_view schema, std::string_view table,
                                     platform::Duration limit, bool mariadb);

// Any statement that begins with "SELECT " (a UNION ALL of counts, say) under
// `limit` as TimeLimitedRowCountQuery puts one count: the limit then holds
// for the statement as a whole.
std::string TimeLimitedSelect(std::string_view select, platform::Duration limit, bool mariadb);

// A table listing (a SELECT after any white space, which is dropped) under
// `limit` as TimeLimitedSelect puts it: so that the listing, held up by a
// schema change that has a table's metadata locked, waits no longer than a
// count does. A limit of 0 or less gives `listing` as it is.
std::string TimeLimitedListing(std::string_view listing, platform::Duration limit, bool mariadb);

// How long the client waits for a limited count before it gives up on the
// connection: a little longer than the limit, so that the server's own stop,
// with its error, normally comes first.
platform::Duration ClientCountDeadline(platform::Duration limit);

}  // namespace metrics
