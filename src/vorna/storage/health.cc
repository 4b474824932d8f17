/*
 * Sweeps the `nodes` table of a SQLite store and reports how far its bytes are concentrated in a
 * few large nodes, and how much of it is retained history. main() parses the arguments, checks
 * that the path leads to a usable store and calls measure_store_health(), which fills one
 * StoreHealth from a single pass over the rows plus the quarantine table. The verdict, dictionary
 * and report functions then work from that filled struct alone and never touch the database. The
 * exit status carries the outcome: 0 for no alarm, 1 for an alarm, 2 for bad arguments, 3 when
 * nothing could be measured, and INTERRUPTED_STATUS after an interrupt.
 */
#include "vorna/storage/health.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "vorna/base/cli_options.h"
#include "vorna/base/error.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/text.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_file_check.h"

namespace vorna::storage {

namespace {

namespace fs = std::filesystem;

// How long the measurement waits for a store another process is writing.
constexpr double kHealthBusyTimeoutS = 5.0;

// Prefixes usage errors and feeds the version line. kUsage spells the same name out again, so the
// two have to change together.
constexpr const char* kProgram = "vorna-store-health";
constexpr const char* kUsage = "usage: vorna-store-health [-h] [--top TOP] db";
constexpr const char* kDescription = "Store health -- concentration (IBA-3).";

// The location of the retention policy that the retention verdict names.
constexpr const char* kRetentionDoc = "README.md, section \"Retention\"";

// Decimal megabytes, not 1048576-byte units: 2,500,000 bytes give 2.5.
double mb(std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// How many nodes count as "the top" among n. The product is truncated, then raised to at least 1,
// so a small store is still judged by its single largest node. With a fraction of 0.01, 250 nodes
// would give 2 and 40 nodes would give 1. verdict() calls this too, so the number it prints
// matches the number that was summed.
std::int64_t top_count(std::size_t n) {
  auto k = static_cast<std::int64_t>(static_cast<double>(n) * TOP_FRACTION);
  return std::max<std::int64_t>(1, k);
}

// Percentage of `total` held by the top of `sizes_desc` (largest first).
double _top_share_pct(const std::vector<std::int64_t>& sizes_desc, std::int64_t total) {
  // Guards the division below: a store whose values are all zero bytes long has sizes but a total
  // of 0.
  if (sizes_desc.empty() || total <= 0) return 0.0;
  // top_count() can return more than there are elements if the fraction is ever raised above 1;
  // the cap keeps the loop inside the vector.
  const auto k = std::min<std::size_t>(static_cast<std::size_t>(top_count(sizes_desc.size())), sizes_desc.size());
  std::int64_t top = 0;
  for (std::size_t i = 0; i < k; ++i) top += sizes_desc[i];
  // With sizes 60, 30 and 10, a total of 100 and k = 1, this gives 60.0.
  return 100.0 * static_cast<double>(top) / static_cast<double>(total);
}

std::int64_t sum(const std::vector<std::int64_t>& values) {
  std::int64_t out = 0;
  for (auto v : values) out += v;
  return out;
}

// The stored length of one row's data, from an incremental BLOB handle
// (which does not read the value); nothing when the handle cannot be opened.
std::optional<std::int64_t> data_size(sqlite3* db, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  // The 0 asks for a read-only handle. SQLite opens such handles only on BLOB or TEXT values, so a
  // row whose data is NULL or a number ends in the failure branch and yields nothing.
  int rc = sqlite3_blob_open(db, "main", "nodes", "data", rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    if (blob != nullptr) sqlite3_blob_close(blob);
    return std::nullopt;
  }
  std::int64_t size = sqlite3_blob_bytes(blob);
  sqlite3_blob_close(blob);
  return size;
}

// Python's int() of an argument: optional blanks and sign around digits.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string stripped = py_strip(text);
  std::string_view s = stripped;
  // std::from_chars accepts a leading minus but not a leading plus, so the plus is taken off by
  // hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be consumed: "12x" stops at the x and is refused, and a number too large
  // for 64 bits is refused through `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A read-only connection to the store at `db_path` that creates nothing
// beside it and writes nothing to it. A store in WAL mode that no program
// has open is read with its log, through an index of the log in memory (or
// as its main file alone when the log holds nothing): a plain read-only
// open would create its -wal and -shm, or rebuild an index a killed
// program left. Beside a log and the index a running program holds it
// opens read-only over them, so what is only in the log is measured too. A
// store in rollback mode opens read-only; a hot journal beside it is left
// for the engine to roll back, and the read then fails with SQLite's words
// for it.
Connection open_without_trace(const std::string& db_path) {
  const fs::path path(db_path);
  // Both main()'s preliminary look and the measurement itself open the store through this
  // function, so neither bypasses the choice made here between the WAL and the rollback route.
  if (header_says_wal(path)) return open_store_read_only(path, kHealthBusyTimeoutS);
  return Connection::open_uri_read_only(read_only_uri(path, /*immutable=*/false), kHealthBusyTimeoutS);
}

// Returns the exit status as well as printing, so that main() can report and leave in one
// statement.
int usage_error(std::ostream& err, const std::string& message) {
  err << kUsage << "\n" << kProgram << ": error: " << message << "\n";
  return 2;
}

}  // namespace

// Zero ACTIVE nodes does not count as too small: such a store falls through to the ordinary
// verdict with a concentration of 0.
bool StoreHealth::too_small_to_judge() const { return active_count > 0 && active_count < MIN_ACTIVE_TO_JUDGE; }

// A share exactly on the line already alarms. The size test matters because with very few nodes
// the largest one holds a big share whatever its size.
bool StoreHealth::alarming() const {
  return !too_small_to_judge() && concentration_pct >= CONCENTRATION_ALARM_PCT;
}

std::string StoreHealth::verdict() const {
  if (node_count == 0) return "[STORE-HEALTH] empty store";
  if (too_small_to_judge()) {
    return fmt::format(
        "[STORE-HEALTH] too small to judge -- {} ACTIVE node{} of {:.0f} MB: the largest of fewer than {} always "
        "holds {:.0f}% or more, so concentration is judged from {} on",
        active_count, active_count == 1 ? "" : "s", mb(active_bytes), MIN_ACTIVE_TO_JUDGE, CONCENTRATION_ALARM_PCT,
        MIN_ACTIVE_TO_JUDGE);
  }
  // The clamp stops a negative count from turning into a huge unsigned value in the cast.
  const std::int64_t k = top_count(static_cast<std::size_t>(std::max<std::int64_t>(0, active_count)));
  std::string head = fmt::format("CONCENTRATION {:.1f}% -- the largest {} of {} ACTIVE nodes hold {:.1f}% of {:.0f} MB",
                                 concentration_pct, k, active_count, concentration_pct, mb(active_bytes));
  if (alarming()) {
    return fmt::format(
        "[STORE-HEALTH ALARM] {}, past the {:.0f}% line. A few nodes holding most of the bytes is the "
        "S1480 signature: consolidation folding a cluster into one node, which grows, stays a merge "
        "candidate, and compounds. Node COUNT reads green throughout (it FALLS). Check the largest "
        "nodes below before the next merge cycle.",
        head, CONCENTRATION_ALARM_PCT);
  }
  return fmt::format("[STORE-HEALTH] {} (line {:.0f}%)", head, CONCENTRATION_ALARM_PCT);
}

std::string StoreHealth::retention_verdict() const {
  // Also keeps the division by historical_bytes below from dividing by zero. The test is on bytes,
  // so historical rows that are all empty get this answer too.
  if (historical_bytes == 0) return "[RETENTION] no retained history";
  const double share = 100.0 * static_cast<double>(historical_bytes) /
                       static_cast<double>(std::max<std::int64_t>(1, total_bytes));
  const double big_share =
      100.0 * static_cast<double>(historical_over_alarm_bytes) / static_cast<double>(historical_bytes);
  // For 300 MB of history in a 1200 MB store the share reads 25.0%. The ">= 1 MB" wording here and
  // in format_report() is fixed text, while the counters beside it are filled by comparing with
  // NODE_SIZE_ALARM_BYTES, so a change to that constant needs the texts changed as well.
  return fmt::format(
      "[RETENTION] history is {:.0f} MB of {:.0f} MB ({:.1f}% of the store) over {} nodes; {} of them are "
      ">= 1 MB and hold {:.1f}% of it. Retention acts on SIZE, never age -- see {}",
      mb(historical_bytes), mb(total_bytes), share, historical_count, historical_over_alarm_count, big_share,
      kRetentionDoc);
}

// The figures for a program to read. Megabyte values and percentages are rounded, while the median
// and p99 stay in exact bytes. The node lists, `largest` and `quarantined_node_ids`, are left out.
Json StoreHealth::as_dict() const {
  Json out = Json::object();
  out["node_count"] = node_count;
  out["total_mb"] = round_half_even(mb(total_bytes), 1);
  out["active_count"] = active_count;
  out["active_mb"] = round_half_even(mb(active_bytes), 1);
  out["concentration_pct"] = round_half_even(concentration_pct, 1);
  out["concentration_all_pct"] = round_half_even(concentration_all_pct, 1);
  out["largest_active_mb"] = round_half_even(mb(largest_active_bytes), 3);
  out["median_bytes"] = median_bytes;
  out["p99_bytes"] = p99_bytes;
  out["over_alarm_count"] = over_alarm_count;
  out["active_over_alarm_count"] = active_over_alarm_count;
  out["historical_count"] = historical_count;
  out["historical_mb"] = round_half_even(mb(historical_bytes), 1);
  out["historical_over_alarm_count"] = historical_over_alarm_count;
  out["historical_over_alarm_mb"] = round_half_even(mb(historical_over_alarm_bytes), 1);
  // Decided on the unrounded percentage, so concentration_pct may be shown as equal to the alarm
  // line while this is false.
  out["alarming"] = alarming();
  out["elapsed_s"] = round_half_even(elapsed_s, 2);
  out["quarantined_nodes"] = quarantined_nodes;
  out["quarantined_edges"] = quarantined_edges;
  return out;
}

void _read_quarantine(Connection& conn, StoreHealth& h, std::int64_t top_n) {
  // A store need not have this table, and a query on a missing table would fail and abort the
  // whole measurement; without it the quarantine counters are left as they are.
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='quarantine'")) return;
  for (const auto& row : conn.execute_uncached("SELECT kind, COUNT(*) FROM quarantine GROUP BY kind")) {
    const std::string kind = sql_as_text(row.at(0)).value_or(std::string());
    const std::int64_t count = sql_as_int(row.at(1)).value_or(0);
    // Kinds other than these two are ignored.
    if (kind == "node") h.quarantined_nodes += count;
    if (kind == "edge") h.quarantined_edges += count;
  }
  // SQLite reads a negative LIMIT as no limit at all, so a negative top_n has to stop here or it
  // would list every id. The counts above are already complete and do not depend on top_n.
  if (top_n <= 0) return;
  for (const auto& row : conn.execute_uncached("SELECT id FROM quarantine WHERE kind = 'node' ORDER BY id LIMIT ?",
                                               sql_params(top_n))) {
    h.quarantined_node_ids.push_back(sql_as_text(row.at(0)).value_or(std::string()));
  }
}

StoreHealth measure_store_health(const std::string& db_path, std::int64_t top_n) {
  const auto t0 = std::chrono::steady_clock::now();
  StoreHealth h;
  std::vector<std::int64_t> all_sizes;
  std::vector<std::int64_t> active_sizes;
  std::vector<StoreHealthEntry> oversized;
  {
    Connection conn = open_without_trace(db_path);
    // The data column is left out on purpose: selecting it would load every value, when
    // data_size() can get the length from a handle on the rowid.
    const auto rows = conn.execute_uncached("SELECT rowid, id, state FROM nodes");
    all_sizes.reserve(rows.size());
    for (const auto& row : rows) {
      const auto rowid = sql_as_int(row.at(0));
      if (!rowid) continue;
      const auto size = data_size(conn.get(), *rowid);
      // A row whose length cannot be had is left out of every figure, so node_count can be lower
      // than the number of rows in the table.
      if (!size) continue;
      all_sizes.push_back(*size);
      const std::string state = sql_as_text(row.at(2)).value_or(std::string());
      // States are compared without regard to case. A row in any other state, or in none, still
      // counts in the whole-store figures but in neither the active nor the historical ones.
      const std::string lowered = unicode_lower(state);
      const bool active = lowered == "active";
      const bool historical = lowered == "historical";
      if (active) active_sizes.push_back(*size);
      if (historical) {
        ++h.historical_count;
        h.historical_bytes += *size;
      }
      if (*size >= NODE_SIZE_ALARM_BYTES) {
        ++h.over_alarm_count;
        if (active) ++h.active_over_alarm_count;
        if (historical) {
          ++h.historical_over_alarm_count;
          h.historical_over_alarm_bytes += *size;
        }
        // Keeps the state as it was stored, not lowered, and shows "?" for an empty or NULL one.
        // Only nodes at or over the alarm size get here, so the report's list of largest nodes is
        // empty when none is that big.
        oversized.push_back(
            StoreHealthEntry{sql_as_text(row.at(1)).value_or(std::string()), *size, state.empty() ? "?" : state});
      }
    }
    _read_quarantine(conn, h, top_n);
  }
  // Everything below relies on largest-first order: _top_share_pct() sums from the front, front()
  // is the largest, and the median and p99 are picked by index.
  std::sort(all_sizes.begin(), all_sizes.end(), std::greater<>());
  std::sort(active_sizes.begin(), active_sizes.end(), std::greater<>());
  h.node_count = static_cast<std::int64_t>(all_sizes.size());
  h.total_bytes = sum(all_sizes);
  h.active_count = static_cast<std::int64_t>(active_sizes.size());
  h.active_bytes = sum(active_sizes);
  h.concentration_pct = _top_share_pct(active_sizes, h.active_bytes);
  h.concentration_all_pct = _top_share_pct(all_sizes, h.total_bytes);
  h.largest_active_bytes = active_sizes.empty() ? 0 : active_sizes.front();
  if (!all_sizes.empty()) {
    // With an even count this takes the smaller of the two middle values: 40, 30, 20, 10 gives
    // index 2, which is 20.
    h.median_bytes = all_sizes[all_sizes.size() / 2];
    // The order is descending, so the 99th percentile lies one hundredth of the way in: 250 sizes
    // give index 2, the third largest. Below 100 sizes the index is 0 and p99 equals the maximum.
    h.p99_bytes = all_sizes[all_sizes.size() / 100];
  }
  // Stable, so nodes of equal size stay in the order the sweep met them.
  std::stable_sort(oversized.begin(), oversized.end(),
                   [](const StoreHealthEntry& a, const StoreHealthEntry& b) { return a.size > b.size; });
  // Python's slice [:top_n]: a negative bound counts from the end.
  const auto n = static_cast<std::int64_t>(oversized.size());
  // With 5 oversized nodes, a top_n of 10 keeps 5, -2 keeps the first 3 and -9 keeps none. The
  // result never exceeds n, so the resize only shortens the list.
  const std::int64_t keep = top_n >= 0 ? std::min(top_n, n) : std::max<std::int64_t>(0, n + top_n);
  oversized.resize(static_cast<std::size_t>(keep));
  h.largest = std::move(oversized);
  h.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return h;
}

// The text form of a finished measurement, with the verdict as its first line. The quarantine and
// largest-nodes sections appear only when they have something to show, and the result has no
// trailing newline; main() adds it.
std::string format_report(const StoreHealth& h) {
  std::string out = h.verdict();
  out += fmt::format("\n  store: {} nodes holding {:.1f} MB | median {} B | p99 {} B | swept in {:.1f}s", h.node_count,
                     mb(h.total_bytes), h.median_bytes, h.p99_bytes, h.elapsed_s);
  out += fmt::format("\n  ACTIVE: {} nodes holding {:.1f} MB | largest {:.2f} MB | >= 1 MB: {}", h.active_count,
                     mb(h.active_bytes), mb(h.largest_active_bytes), h.active_over_alarm_count);
  out += fmt::format("\n  whole store incl. retained history: concentration {:.1f}% | >= 1 MB: {} nodes",
                     h.concentration_all_pct, h.over_alarm_count);
  out += "\n  " + h.retention_verdict();
  if (h.quarantined_nodes > 0 || h.quarantined_edges > 0) {
    out += fmt::format(
        "\n  [QUARANTINE] {} node(s) and {} edge(s) did not open under the data key and were moved to the "
        "quarantine table (raw bytes kept; not counted above)",
        h.quarantined_nodes, h.quarantined_edges);
    for (const auto& id : h.quarantined_node_ids) out += "\n    " + id;
  }
  if (!h.largest.empty()) {
    out += "\n  largest nodes:";
    for (const auto& entry : h.largest) {
      out += fmt::format("\n    {:>9.2f} MB  {}  {}", mb(entry.size), utf8_cut(entry.node_id, 8), entry.state);
    }
  }
  return out;
}

// `argv` holds only the arguments, without the program name, since the loop starts at 0. Arguments
// are handled left to right, so help or version ends the run at once unless an earlier argument
// was already refused.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::int64_t top = 10;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!options_done && (arg == "-h" || arg == "--help")) {
      out << kUsage << "\n\n"
          << kDescription << "\n\n"
          << "positional arguments:\n"
          << "  db          path to the SQLite store\n\n"
          << "options:\n"
          << "  -h, --help  show this help message and exit\n"
          << "  --version   show the program's version and exit\n"
          << "  --top TOP   oversized nodes to name\n";
      return 0;
    }
    if (!options_done && arg == "--version") {
      out << version_line(kProgram) << "\n";
      return 0;
    }
    if (!options_done && arg == "--") {
      // After "--" every argument is taken as the path, which allows a store whose name starts
      // with a dash.
      options_done = true;
      continue;
    }
    if (!options_done && (arg == "--top" || arg.rfind("--top=", 0) == 0)) {
      std::string value;
      if (arg == "--top") {
        if (i + 1 >= argv.size()) return usage_error(err, "argument --top: expected one argument");
        // Takes the next argument whatever it looks like, so "--top -3" is read as -3 and not as
        // an unknown option. If the option is repeated, the last value wins.
        value = argv[++i];
      } else {
        // Skips the six characters of "--top=", so "--top=25" leaves "25". An empty remainder is
        // refused by parse_int().
        value = arg.substr(6);
      }
      auto parsed = parse_int(value);
      if (!parsed) return usage_error(err, "argument --top: invalid int value: '" + value + "'");
      top = *parsed;
      continue;
    }
    // The length test lets a lone "-" through as a path.
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return usage_error(err, "unrecognized arguments: " + arg);
    }
    if (db) return usage_error(err, "unrecognized arguments: " + arg);
    db = arg;
  }
  if (!db) return usage_error(err, "the following arguments are required: db");
  // A path that names no store file is said as such, before SQLite's own
  // words for it ("unable to open database file") would be.
  const std::filesystem::path path(*db);
  std::error_code ec;
  const std::filesystem::file_status found = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(found)) {
    err << "[error] " << *db << ": no such file. Give the path of a store file (a data directory keeps it at "
        << "<data-dir>/db/vorna_memory.db).\n";
    return 3;
  }
  StoreHealth h;
  try {
    // The store is only read: a ^C ends the read where it is, and nothing
    // is left to undo.
    const InterruptibleSteps interruptible;
    check_store_file(path);
    try {
      // A store whose first start did not finish has no nodes table yet.
      if (std::filesystem::file_size(path, ec) == 0 ||
          !open_without_trace(*db).query_one(
              "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes'")) {
        err << "[error] " << *db << ": the store's first start did not finish, so it holds no memories yet and "
            << "there is nothing to measure. Starting Vorna on it completes it.\n";
        return 3;
      }
      h = measure_store_health(*db, top);
    } catch (const SqliteError&) {
      // What is thrown from here leaves the inner try and is sorted by the outer handlers, which
      // are tried in order; the general std::exception one has to stay last.
      rethrow_store_failure(path);
    }
  } catch (const InterruptedError&) {
    err << "[error] measurement interrupted; " << *db << " was only read, and nothing was changed.\n";
    return INTERRUPTED_STATUS;
  } catch (const StoreFileError& error) {
    err << "[error] " << error.what() << "\n";
    return 3;
  } catch (const std::exception& error) {
    err << "[error] could not measure the store " << *db << ": " << error.what() << "\n";
    return 3;
  }
  out << format_report(h) << "\n";
  // A store too small to judge returns 0, because alarming() is false for it.
  return h.alarming() ? 1 : 0;
}

}  // namespace vorna::storage
