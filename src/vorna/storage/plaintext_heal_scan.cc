/*
 * Collects a store's plain-text node and edge rows on background threads and hands them over only
 * if the file has not changed since. The read tries the partial indexes first, in one transaction,
 * and otherwise scans both tables side by side in rowid ranges. start() launches it, take() waits
 * and compares the file's data version with the one noted before the first row, and the destructor
 * stops and waits for a read nobody took. The same condition texts build the indexes and both
 * kinds of read, so they must stay identical.
 */
#include "vorna/storage/plaintext_heal_scan.h"

#include <iterator>
#include <system_error>
#include <utility>

#include "vorna/base/slices.h"
#include "vorna/base/thread.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/sqlite_range_scan.h"

namespace vorna::storage {

namespace {

// `text` as an SQL string literal.
std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // SQL escapes a quote by doubling it: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string plaintext_node_condition() {
  // Written in as a literal because a partial index's WHERE cannot hold a bound parameter, and
  // SQLite uses the index only when the query's condition implies the index's.
  return "content != " + sql_text_literal(core::ENCRYPTED_CONTENT_SENTINEL);
}

std::string plaintext_edge_condition() { return "substr(data, 1, 1) = '{'"; }

std::vector<PlaintextIndex> plaintext_indexes() {
  auto create = [](const char* name, const char* table, const std::string& where) {
    // IF NOT EXISTS goes by name alone, so a file that already has an index of this name keeps the
    // condition it was created with.
    return PlaintextIndex{name,
                          std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON " + table + "(id) WHERE " + where};
  };
  return {create(PLAINTEXT_NODE_INDEX, "nodes", plaintext_node_condition()),
          create(PLAINTEXT_EDGE_INDEX, "edges", plaintext_edge_condition())};
}

std::optional<PlaintextRows> read_plaintext_rows_by_index(Connection& db) {
  // INDEXED BY makes a query that cannot use its index fail to prepare
  // rather than read the table whole.
  auto select = [](const char* columns, const char* table, const char* index, const std::string& where) {
    // The index is ordered by id, so rowid order has to be asked for.
    return std::string("SELECT ") + columns + " FROM " + table + " INDEXED BY " + index + " WHERE " + where +
           " ORDER BY rowid";
  };
  PlaintextRows rows;
  try {
    // One transaction lets both queries see the same state of the file.
    db.exec("BEGIN");
    try {
      auto gather = [&db](std::vector<SqlRow>& into, const std::string& sql) {
        db.execute_each_uncached(sql, {}, [&into](SqlRow&& row) { into.push_back(std::move(row)); });
      };
      gather(rows.nodes, select(PLAINTEXT_NODE_COLUMNS, "nodes", PLAINTEXT_NODE_INDEX, plaintext_node_condition()));
      gather(rows.edges, select(PLAINTEXT_EDGE_COLUMNS, "edges", PLAINTEXT_EDGE_INDEX, plaintext_edge_condition()));
    } catch (const SqliteError&) {
      // Leaves the connection without an open transaction for the caller's fallback; should this
      // throw too, the outer catch answers nothing.
      db.exec("ROLLBACK");
      return std::nullopt;
    }
    // A read transaction left open would hold the connection on its old snapshot and hide later
    // commits from the version check in take().
    db.exec("COMMIT");
  } catch (const SqliteError&) {
    return std::nullopt;
  }
  return rows;
}

std::pair<bool, bool> read_both_tables(const std::function<bool()>& read_nodes, const std::function<bool()>& read_edges) {
  // Should read_nodes throw, the destructor of a future from std::async waits for its thread, so
  // the reference to read_edges stays valid until the thread is done.
  std::future<bool> edges_ahead;
  try {
    edges_ahead = std::async(std::launch::async, [&read_edges] {
      set_thread_name("vorna-heal-scan");
      return read_edges();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the edges are read after the nodes.
  }
  const bool nodes_read = read_nodes();
  const bool edges_read = edges_ahead.valid() ? edges_ahead.get() : read_edges();
  return {nodes_read, edges_read};
}

std::shared_ptr<PlaintextHealScan> PlaintextHealScan::start(const std::string& path) {
  std::shared_ptr<PlaintextHealScan> scan(new PlaintextHealScan(path));
  try {
    // The thread gets a raw pointer because a shared one would keep the scan alive and delay the
    // destructor that asks it to give up; that destructor waits, so the pointer cannot dangle.
    scan->_result = std::async(std::launch::async, [raw = scan.get()] {
      set_thread_name("vorna-heal-scan");
      return raw->_read();
    });
  } catch (const std::system_error&) {
    // No thread to be had: nothing to take, the open reads itself.
  }
  return scan;
}

PlaintextHealScan::PlaintextHealScan(std::string path) : _path(std::move(path)) {}

PlaintextHealScan::~PlaintextHealScan() {
  // Set before the wait, so range scans stop at their next row. The indexed read does not look at
  // the flag and is waited out.
  _give_up.store(true);
  if (_result.valid()) _result.wait();
}

std::optional<PlaintextRows> PlaintextHealScan::_read() {
  try {
    _control = Connection::open_read_only(_path, RangeScan{}.busy_timeout_s);
    // Noted before any row is read, so that a commit during the read shows as a change too.
    _version_before = data_version(_control);
  } catch (const SqliteError&) {
    return std::nullopt;
  }
  if (!_version_before) return std::nullopt;
  if (std::optional<PlaintextRows> indexed = read_plaintext_rows_by_index(_control)) return indexed;
  // Each table as the open's own read splits it, so the rows come in the
  // order one scan gives.
  auto gather = [this](std::vector<SqlRow>& into, const char* table, const char* columns, const std::string& where) {
    RangeScan scan{table, columns};
    scan.where = where;
    read_balanced(scan, default_slice_workers());
    // Each part fills its own vector, so the scanning threads need no lock, and joining by part
    // number keeps the rows in order.
    std::vector<PartState<std::vector<SqlRow>>> parts(scan.parts);
    const bool read = scan_rowid_ranges(_path, scan, [this, &parts](std::size_t at, sqlite3_stmt* stmt) {
      if (_give_up.load(std::memory_order_relaxed)) return false;
      parts[at]->push_back(row_values(stmt));
      return true;
    });
    if (!read) return false;
    into = join_parts(parts, [](PartState<std::vector<SqlRow>>& part) -> auto& { return *part; });
    return true;
  };
  PlaintextRows rows;
  // The two scans may see different states of the file; the version check in take() discards the
  // rows if a commit came between.
  const auto [nodes_read, edges_read] = read_both_tables(
      [&] { return gather(rows.nodes, "nodes", PLAINTEXT_NODE_COLUMNS, plaintext_node_condition()); },
      [&] { return gather(rows.edges, "edges", PLAINTEXT_EDGE_COLUMNS, plaintext_edge_condition()); });
  if (!nodes_read || !edges_read) return std::nullopt;
  return rows;
}

void PlaintextHealScan::wait_until_read() const {
  if (_result.valid()) _result.wait();
}

std::optional<PlaintextRows> PlaintextHealScan::take() {
  if (!_result.valid()) return std::nullopt;
  try {
    std::optional<PlaintextRows> rows = _result.get();
    // The connection may be used here because get() has returned and the reading thread is done
    // with it. A version of 7 before and 8 now discards the rows.
    if (!rows || data_version(_control) != _version_before) return std::nullopt;
    return rows;
  } catch (const std::exception&) {
    // Whatever stopped the read, the open's own read meets it again and
    // reports it as it always has.
    return std::nullopt;
  }
}

}  // namespace vorna::storage
