#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/storage/sqlite_util.h"

namespace spdlog {
class logger;
}

// Reads of stored rows that survive a damaged store file. A read steps its
// statement row by row; when SQLite reports the file damaged (or hands back a
// row without an id, which is how a page cut short reads), the rows already
// read are kept, the ids the table's id index still lists are read one by
// one, and the ids whose rows cannot be read are named as lost. One warning
// per read tells the store, the count and the ids.
namespace vorna::storage {

// One read of a store table: "SELECT <columns> FROM <table><filter>".
// Every text here is this program's own SQL, never outside input.
struct RowScan {
  std::string table;          // one of the store's tables that has an `id` column
  std::string columns;        // the selected columns, `id` among them
  std::size_t id_column = 0;  // where `id` sits among `columns`
  std::string filter;         // "", " WHERE id > ? ORDER BY id LIMIT ?", ...
  SqlParams params;           // bound to the filter's placeholders
  // The filter that lists the same ids from the id index alone; `filter`
  // when empty. Needed when `filter` tests a column the index lacks.
  std::string id_filter;
  bool cached = true;  // whether the statements go to the connection's cache
};

// What one scan read.
struct ScannedRows {
  // Every row read; after damage, sorted by id.
  std::vector<SqlRow> rows;
  // Ids the id index lists whose rows could not be read, sorted.
  std::vector<std::string> lost_ids;
  // The id index itself could not be read to its end: rows past that point
  // are lost without a name.
  bool listing_cut = false;
  // SQLite's report of the damage; empty when the file gave every row.
  std::string damage;
  // The greatest id read or listed; a keyset walk goes on after it.
  std::string last_id;

  bool damaged() const { return !damage.empty(); }
  // Whether anything was read or listed (a keyset walk ends on a page without).
  bool any() const { return !rows.empty() || !lost_ids.empty(); }
};

// Runs `scan` on `conn` as described above. The caller holds the store's
// lock. Errors other than damage (busy, a closed connection) propagate.
ScannedRows scan_rows(Connection& conn, const RowScan& scan);

// The damage the scans of one read met, told once: a warning at WARNING
// naming the store, the rows lost and their ids (the first
// DAMAGE_IDS_NAMED of them), and the count handed to `count_lost`. Logged
// by `report()` or, for a read given up early, on destruction. Not
// thread-safe: one read, one thread at a time.
class DamageReport {
 public:
  static constexpr std::size_t DAMAGE_IDS_NAMED = 100;

  DamageReport(std::shared_ptr<spdlog::logger> logger, std::string store_path,
               std::function<void(std::int64_t)> count_lost);
  ~DamageReport();
  DamageReport(const DamageReport&) = delete;
  DamageReport& operator=(const DamageReport&) = delete;

  // Takes the damage `scanned` met in `table`; nothing when it met none.
  void add(std::string_view table, const ScannedRows& scanned);
  // Logs and counts what was added since the last report; never throws.
  void report() noexcept;
  std::int64_t lost() const { return static_cast<std::int64_t>(_lost_ids.size()); }

 private:
  std::shared_ptr<spdlog::logger> _logger;
  std::string _store_path;
  std::function<void(std::int64_t)> _count_lost;
  std::string _damage;                 // the first report of damage, empty when none
  std::vector<std::string> _lost_ids;  // "<table> <id>" in the order met
  bool _listing_cut = false;
};

}  // namespace vorna::storage
