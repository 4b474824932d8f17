#pragma once

// Store health: a read-only measurement of how the bytes of a store's nodes
// table are spread over its nodes, its text report and its command.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "vorna/base/json.h"

namespace vorna::storage {

class Connection;

// Fraction of a size list that forms its top (never fewer than one node).
inline constexpr double TOP_FRACTION = 0.001;
// Share of the active bytes held by the top of the active nodes at which the
// store is alarming (reached at exactly this value).
inline constexpr double CONCENTRATION_ALARM_PCT = 25.0;
// Fewest active nodes whose concentration is judged: the largest of fewer
// holds at least CONCENTRATION_ALARM_PCT of their bytes however evenly
// they are sized, so such a store never alarms.
inline constexpr std::int64_t MIN_ACTIVE_TO_JUDGE = static_cast<std::int64_t>(100.0 / CONCENTRATION_ALARM_PCT) + 1;
// Size at or above which a node counts as oversized.
inline constexpr std::int64_t NODE_SIZE_ALARM_BYTES = 1000000;

// One oversized row: its id, the size of its data, and its state ("?" when
// the row had none).
struct StoreHealthEntry {
  std::string node_id;
  std::int64_t size = 0;
  std::string state;
  bool operator==(const StoreHealthEntry&) const = default;
};

// The figures of one measurement. A plain value: every field has a default,
// and the empty record is that of an empty store. Sizes are bytes of stored
// `data` values; "MB" is 1,000,000 bytes.
struct StoreHealth {
  std::int64_t node_count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t active_count = 0;
  std::int64_t active_bytes = 0;
  double concentration_pct = 0.0;
  double concentration_all_pct = 0.0;
  std::int64_t largest_active_bytes = 0;
  std::int64_t median_bytes = 0;
  std::int64_t p99_bytes = 0;
  std::vector<StoreHealthEntry> largest;
  std::int64_t over_alarm_count = 0;
  std::int64_t active_over_alarm_count = 0;
  std::int64_t historical_count = 0;
  std::int64_t historical_bytes = 0;
  std::int64_t historical_over_alarm_count = 0;
  std::int64_t historical_over_alarm_bytes = 0;
  // Rows moved to the quarantine table because their sealed record did not
  // open: never memories, reported so they are not forgotten.
  std::int64_t quarantined_nodes = 0;
  std::int64_t quarantined_edges = 0;
  std::vector<std::string> quarantined_node_ids;  // the first `top_n`, by id
  double elapsed_s = 0.0;

  // Whether the store has active nodes, but fewer than MIN_ACTIVE_TO_JUDGE.
  bool too_small_to_judge() const;
  // Whether `concentration_pct` reached CONCENTRATION_ALARM_PCT in a store
  // not too small to judge.
  bool alarming() const;
  // The one-line concentration verdict.
  std::string verdict() const;
  // The one-line verdict on retained history.
  std::string retention_verdict() const;
  // The 17 figures as a map, in a fixed order, then "quarantined_nodes" and
  // "quarantined_edges"; MB figures and percentages rounded half to even.
  Json as_dict() const;
};

// Sweeps the store file at `db_path`, opened read-only (never created,
// never written, nothing made beside it, no lock of the store engine
// taken), and returns its figures; `largest` keeps at most `top_n` entries.
// Throws SqliteError when the store cannot be opened or has no nodes table
// with a state column, StateError when a write-ahead log lies beside it
// without its index.
StoreHealth measure_store_health(const std::string& db_path, std::int64_t top_n = 10);

// The quarantine table's figures of the store open on `conn` into `h` (none
// when the table is absent); at most `top_n` node ids, in id order. Reads
// only; throws SqliteError when the table cannot be read.
void _read_quarantine(Connection& conn, StoreHealth& h, std::int64_t top_n);

// The text report of one measurement: lines joined by "\n", none after the last.
std::string format_report(const StoreHealth& h);

// The store-health command. `argv` holds the arguments after the program
// name: a store path and an optional "--top N". Prints the report on `out`
// and returns 1 when the store is alarming, else 0; help goes to `out` with
// 0, argument errors with the usage to `err` with 2; a measurement that fails
// prints "[error] ..." on `err` and returns 3.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace vorna::storage
