/*
 * Runs a table scan that keeps going past a damaged store file, and gathers what was lost into one
 * warning. scan_rows steps the main SELECT and keeps each row that has an id; a damage error or a
 * row without an id sends the partial result through recover, which fills the gaps by id. Callers
 * pass each result to DamageReport::add, which collects the losses until report or the destructor
 * logs them. Errors that are not damage leave scan_rows as exceptions, and the rows read so far go
 * with them.
 */
#include "vorna/storage/sqlite_scan.h"

#include <algorithm>
#include <unordered_set>

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::storage {

namespace {

// Gives an empty string for a column out of range or a value with no text form, so comparing and
// sorting never need a null case.
std::string id_of(const SqlRow& row, std::size_t column) {
  return column < row.size() ? sql_as_text(row[column]).value_or("") : std::string();
}

bool has_id(const SqlRow& row, std::size_t column) { return column < row.size() && !sql_is_null(row[column]); }

void run(Connection& conn, bool cached, const std::string& sql, const SqlParams& params,
         const Connection::RowSink& on_row) {
  if (cached) {
    conn.execute_each(sql, params, on_row);
  } else {
    conn.execute_each_uncached(sql, params, on_row);
  }
}

// After damage: reads, one by one, the rows the id index lists that the scan
// did not give, and names those that cannot be read.
void recover(Connection& conn, const RowScan& scan, ScannedRows& out) {
  // Ids the interrupted scan already delivered, so only the gaps are read again.
  std::unordered_set<std::string> have;
  for (const SqlRow& row : out.rows) have.insert(id_of(row, scan.id_column));

  std::vector<std::string> missing;
  const std::string& id_filter = scan.id_filter.empty() ? scan.filter : scan.id_filter;
  try {
    // Binds the same params as the main scan, so id_filter must take the same placeholders in the
    // same order as filter.
    run(conn, scan.cached, "SELECT id FROM " + scan.table + id_filter, scan.params, [&](SqlRow&& row) {
      if (!has_id(row, 0)) return;
      std::string id = id_of(row, 0);
      if (!have.contains(id)) missing.push_back(std::move(id));
    });
  } catch (const SqliteError& error) {
    if (!is_damage_error(error)) throw;
    // The ids listed before the break are still worth reading, so recovery goes on with them.
    out.listing_cut = true;
  }

  const std::string point = "SELECT " + scan.columns + " FROM " + scan.table + " WHERE id = ?";
  for (std::string& id : missing) {
    bool read = false;
    try {
      run(conn, scan.cached, point, sql_params(id), [&](SqlRow&& row) {
        // Takes at most one row per id; a damage error raised after that row arrived does not make
        // the id lost.
        if (read || !has_id(row, scan.id_column)) return;
        read = true;
        out.rows.push_back(std::move(row));
      });
    } catch (const SqliteError& error) {
      // Damage here costs only this id, and the loop moves on to the next.
      if (!is_damage_error(error)) throw;
    }
    if (!read) out.lost_ids.push_back(std::move(id));
  }

  // Recovered rows were appended at the end, so sorting puts them back among the others. This
  // replaces whatever order the filter asked for.
  std::sort(out.rows.begin(), out.rows.end(), [&](const SqlRow& a, const SqlRow& b) {
    return id_of(a, scan.id_column) < id_of(b, scan.id_column);
  });
  std::sort(out.lost_ids.begin(), out.lost_ids.end());
}

}  // namespace

ScannedRows scan_rows(Connection& conn, const RowScan& scan) {
  ScannedRows out;
  std::int64_t nameless = 0;
  try {
    run(conn, scan.cached, "SELECT " + scan.columns + " FROM " + scan.table + scan.filter, scan.params,
        [&](SqlRow&& row) {
          // Every stored row has an id: one without is a damaged page read
          // back as zeros, never a record.
          if (!has_id(row, scan.id_column)) {
            ++nameless;
            return;
          }
          out.rows.push_back(std::move(row));
        });
  } catch (const SqliteError& error) {
    if (!is_damage_error(error)) throw;
    out.damage = error.what();
  }
  // An error text from SQLite takes precedence. Without one, two rows lacking an id give "2 row(s)
  // read back without an id", which is enough to start recovery.
  if (out.damage.empty() && nameless > 0) out.damage = std::to_string(nameless) + " row(s) read back without an id";
  if (out.damaged()) recover(conn, scan, out);

  for (const SqlRow& row : out.rows) out.last_id = std::max(out.last_id, id_of(row, scan.id_column));
  // lost_ids is sorted, so its back is the greatest. Counting it lets a keyset walk step past an
  // unreadable row instead of meeting it again.
  if (!out.lost_ids.empty()) out.last_id = std::max(out.last_id, out.lost_ids.back());
  return out;
}

// ---- DamageReport ------------------------------------------------------------------

DamageReport::DamageReport(std::shared_ptr<spdlog::logger> logger, std::string store_path,
                           std::function<void(std::int64_t)> count_lost)
    : _logger(std::move(logger)), _store_path(std::move(store_path)), _count_lost(std::move(count_lost)) {}

DamageReport::~DamageReport() { report(); }

void DamageReport::add(std::string_view table, const ScannedRows& scanned) {
  if (!scanned.damaged()) return;
  if (_damage.empty()) _damage = scanned.damage;
  for (const std::string& id : scanned.lost_ids) _lost_ids.push_back(std::string(table) + " " + utf8_sanitize(id));
  _listing_cut = _listing_cut || scanned.listing_cut;
}

void DamageReport::report() noexcept {
  if (_damage.empty()) return;
  try {
    const std::size_t lost = _lost_ids.size();
    std::string named;
    for (std::size_t i = 0; i < lost && i < DAMAGE_IDS_NAMED; ++i) {
      if (i > 0) named += ", ";
      named += _lost_ids[i];
    }
    // With 103 lost ids, the first 100 are named and " and 3 more" follows.
    if (lost > DAMAGE_IDS_NAMED) named += fmt::format(" and {} more", lost - DAMAGE_IDS_NAMED);
    const char* past = _listing_cut ? "; rows past the damage could not even be listed and are lost unnamed" : "";
    if (lost == 0) {
      _logger->warn("{}: the store file is damaged ({}); every row was still read{}", _store_path, _damage, past);
    } else {
      _logger->warn("{}: the store file is damaged ({}); {} row(s) could not be read and were skipped: {}{}",
                    _store_path, _damage, lost, named, past);
    }
    if (lost > 0 && _count_lost) _count_lost(static_cast<std::int64_t>(lost));
  } catch (...) {
    // Logging must not fail a read that already kept what it could.
  }
  // Clearing makes a second call return at once, so the destructor repeats nothing after an
  // explicit report.
  _damage.clear();
  _lost_ids.clear();
  _listing_cut = false;
}

}  // namespace vorna::storage
