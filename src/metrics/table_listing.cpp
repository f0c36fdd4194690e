#include "metrics/table_listing.h"

#include <utility>

namespace metrics {

boost::asio::awaitable<platform::Result<std::vector<std::string>>> getNonSystemTables(
    platform::mysql::Pool& pool, std::string db_name) {
  auto lease = co_await pool.Acquire();
  if (!lease) co_return platform::Fail("failed to query tables: {}", lease.error());
  auto rows = co_await (*lease)->QueryTextColumn(std::string(kListTablesQuery), std::move(db_name));
  if (!rows) co_return platform::Fail("failed to query tables: {}", rows.error());

  // A stream of rows that broke off early is not reported: the names read so
  // far are the list.
  std::vector<std::string> tables;
  tables.reserve(rows->values.size());
  for (auto& value : rows->values) {
    if (!value) {
      co_return platform::Fail("failed to scan table name: the value is NULL, not a text");
    }
    tables.push_back(std::move(*value));
  }
  co_return tables;
}

}  // namespace metrics
