#pragma once

// Counting several tables in one statement (db_count_batch): the server then
// pays its cost per statement once for many tables.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/count_worker.h"
#include "platform/core/duration.h"
#include "platform/mysql/pool.h"

namespace metrics {

// The most tables one statement counts. With schema and table names of 64
// characters, each of 4 bytes or a backtick, a statement of this many stays
// below 600 kB: under the
// smallest max_allowed_packet any server ships with (1 MB), so no statement
// needs the packet limit checked.
inline constexpr size_t kMaxCountBatch = 1000;

// A table of a batched statement: with a schema, named with it, so that
// tables of the same name in several schemas stay apart.
struct BatchTable {
  std::string_view schema;
  std::string_view table;
};

// The statement that counts `tables` at once, into `sql` (its room reused):
//   SELECT 0,COUNT(*) FROM `s`.`a` UNION ALL SELECT 1,COUNT(*) FROM `t`.`a` ...
// Each row names its table by its place in `tables`, unique across schemas,
// so no count is matched to a table by the order of the rows. With a positive `limit`, the limit
// holds for the statement as a whole (see TimeLimitedSelect).
void AssignBatchCountQuery(std::string& sql, const std::vector<BatchTable>& tables,
                           platform::Duration limit, bool mariadb);

// How many workers count `tables` tables in statements of up to `batch`:
// one per statement, all at once, without a limit on the pool's connections;
// with one, at most as many as connections.
size_t BatchWorkersFor(const platform::mysql::Pool& pool, size_t tables, size_t batch);

// Starts `counting->workers` workers on the pool's executor, each counting
// on one connection, one statement after another, up to
// `counting->options.batch` tables each (fewer near the end of the list, so
// the last statements of the workers end near each other), until no table is
// left. A statement that fails (a table dropped since the listing, a lock
// past the time limit, a missing right) is followed by one count per table of
// it, under the same limit, so a failure costs only its own table. Tables
// served from memory are not counted; a table whose count is under way
// elsewhere is joined, and the tables of a statement under way are joinable
// by others, as with one statement per table.
void StartBatchWorkers(std::shared_ptr<platform::mysql::Pool> pool,
                       std::shared_ptr<Counting> counting);

}  // namespace metrics
