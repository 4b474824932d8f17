// The encrypted store's quarantine of damaged records: the safety rules, the moves into the quarantine table, the
// process-wide counters and the summary.

#include <atomic>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {

namespace {

// Moves records that do not open out of the live tables into a quarantine table, and counts and
// logs the moves. A failed read enters at _dispose_failed_row, which lets _failure_action choose
// between moving the row, keeping it and rethrowing, and then calls the quarantine method for its
// table. Each move runs in one transaction, and the process-wide counters change only after it
// succeeded. _log_purge_summary reads and clears those counters, while kept rows are tallied in
// the caller's SpareCounts for _report_spared.
const std::shared_ptr<spdlog::logger>& encrypted_sqlite_backend_purge_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
}

// The purge counters of the process, shared by every backend. One mutex
// makes each increment, the loud-window read after it and the summary's
// read-and-reset atomic with respect to each other.
struct PurgeStats {
  std::mutex mutex;
  PurgeCounts counts;
};

PurgeStats& purge_stats() {
  static PurgeStats instance;
  return instance;
}

std::atomic<std::int64_t>& cold_delete_seen() {
  static std::atomic<std::int64_t> instance{0};
  return instance;
}

std::string shown_id(const std::string& id) { return id.empty() ? "(empty-id)" : id; }

// The bare function name of a compiler-rendered signature
// ("virtual std::vector<...> ns::Class::load_all_nodes()" -> "load_all_nodes").
std::string bare_function_name(std::string_view signature) {
  std::size_t depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    // Parentheses inside template arguments do not count: in "std::function<void(int)>
    // ns::C::run(int)" the first one sits at depth 1, so the head ends after run, and the cuts at
    // the last space and the last "::" leave "run".
    if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  std::string_view head = signature.substr(0, open);
  const std::size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  const std::size_t scope = head.rfind("::");
  if (scope != std::string_view::npos) head = head.substr(scope + 2);
  return std::string(head);
}

// Whether a stored value is a plain JSON object: a plaintext row, not a
// damaged sealed one.
bool is_plaintext_object(const SqlValue& data) {
  auto text = sql_as_text(data);
  // The first-character test spares other text a parse, and it also means that JSON with leading
  // white space is not taken as plaintext.
  if (!text || text->empty() || (*text)[0] != '{') return false;
  try {
    return json_parse(*text).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

PurgeCounts _purge_stats_snapshot() {
  auto& stats = purge_stats();
  std::lock_guard lock(stats.mutex);
  return stats.counts;
}

std::int64_t _cold_delete_seen() { return cold_delete_seen().load(); }

void _reset_purge_bookkeeping_for_tests() {
  {
    auto& stats = purge_stats();
    std::lock_guard lock(stats.mutex);
    stats.counts = {};
  }
  cold_delete_seen().store(0);
}

std::string _purge_caller(const CallSite& where) {
  try {
    const std::string function = bare_function_name(where.function_name());
    if (function.empty() || function == "_quarantine_node" || function == "_dispose_failed_row" ||
        function == "_purge_caller") {
      return "(caller not identifiable)";
    }
    std::string_view file = where.file_name();
    const std::size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file = file.substr(slash + 1);
    return std::string(file) + ":" + std::to_string(where.line()) + " in " + function;
  } catch (const std::exception&) {
    return "(caller unavailable)";
  }
}

void EncryptedSQLiteBackend::_log_purge_summary(bool force) {
  PurgeCounts counts;
  {
    auto& stats = purge_stats();
    std::lock_guard lock(stats.mutex);
    // Copying and clearing under one lock puts a concurrent increment into this summary or the
    // next, not both. Clearing also restarts the count that _quarantine_node compares with
    // PURGE_LOUD_LIMIT, so nodes are named one by one again.
    counts = stats.counts;
    stats.counts = {};
  }
  if (counts.nodes <= 0 && counts.edges <= 0) return;
  // Edges alone do not raise the level: 50 edges and no nodes log at debug unless force is set.
  const auto level = counts.nodes >= 10 || force ? spdlog::level::info : spdlog::level::debug;
  encrypted_sqlite_backend_purge_logger()->log(
      level, "[QUARANTINE] {} damaged node(s) and {} edge(s) moved to the quarantine table", counts.nodes,
      counts.edges);
}

namespace {

// The text stops at WHERE so that each caller adds its own condition; the reason and the time are
// bound first, then the condition's parameters.
constexpr const char* kQuarantineEdges =
    "INSERT OR REPLACE INTO quarantine (kind, id, data, embedding, source_node, target_node, reason, quarantined_at) "
    "SELECT 'edge', id, data, NULL, source_node, target_node, ?, ? FROM edges WHERE ";

}  // namespace

// Failures are logged and swallowed here, so the caller does not learn whether the node was moved.
// Without seen_data there is no comparison and the row is taken as it stands.
void EncryptedSQLiteBackend::_quarantine_node(const std::string& node_id, const std::optional<SqlValue>& seen_data,
                                              const CallSite& where) {
  std::int64_t edges = 0;
  try {
    const bool moved = _transaction([&](Connection& cursor) {
      if (_before_purge_hook) _before_purge_hook(node_id);
      if (seen_data) {
        // Another writer may have replaced the record since the read saw it.
        auto now = cursor.query_value("SELECT data FROM nodes WHERE id = ?", sql_params(node_id));
        // A row that is gone counts as changed too. Comparing inside the transaction that deletes
        // keeps a newly written record from being moved on the strength of an old read.
        if (!now || *now != *seen_data) return false;
      }
      const std::string at = format_iso(Timestamp::now());
      cursor.exec(std::string(CREATE_QUARANTINE_SQL));
      // Both copies must come before the deletes, since they select from the live tables.
      cursor.run(
          "INSERT OR REPLACE INTO quarantine (kind, id, data, embedding, source_node, target_node, reason, "
          "quarantined_at) SELECT 'node', id, data, embedding, NULL, NULL, ?, ? FROM nodes WHERE id = ?",
          sql_params("record does not open under the data key", at, node_id));
      // These edges go because their node goes, even if their own records open, hence the
      // different reason. The id is bound twice, once for each end.
      cursor.run(std::string(kQuarantineEdges) + "source_node = ? OR target_node = ?",
                 sql_params("edge of quarantined node " + node_id, at, node_id, node_id));
      // Edges first: the node row's cascade would otherwise remove them uncounted.
      edges = cursor.run("DELETE FROM edges WHERE source_node = ? OR target_node = ?", sql_params(node_id, node_id));
      cursor.run("DELETE FROM nodes WHERE id = ?", sql_params(node_id));
      return true;
    });
    if (!moved) {
      encrypted_sqlite_backend_purge_logger()->info("[QUARANTINE] node {} changed after it was read; left in place",
                                                    shown_id(node_id));
      return;
    }
  } catch (const std::exception& error) {
    encrypted_sqlite_backend_purge_logger()->error("[QUARANTINE] Failed to quarantine damaged node {}: {}", node_id,
                                                   error.what());
    return;
  }
  std::int64_t nodes = 0;
  {
    auto& stats = purge_stats();
    std::lock_guard lock(stats.mutex);
    // The number taken under the lock belongs to this call alone, so between two resets at most
    // one call sees PURGE_LOUD_LIMIT + 1 and logs the bulk warning; later ones are only counted.
    nodes = ++stats.counts.nodes;
    stats.counts.edges += edges;
  }
  if (nodes <= PURGE_LOUD_LIMIT) {
    encrypted_sqlite_backend_purge_logger()->warn(
        "[QUARANTINE] node {} and {} edge(s) moved to the quarantine table: its record does not open under the data "
        "key (found by {}). Its raw bytes are kept there; it is no longer served or counted.",
        shown_id(node_id), edges, _purge_caller(where));
  } else if (nodes == PURGE_LOUD_LIMIT + 1) {
    encrypted_sqlite_backend_purge_logger()->warn(
        "[QUARANTINE] more than {} nodes quarantined in this process; further ones are counted in the summary "
        "rather than named individually. A store that reaches this line is damaged in bulk and deserves "
        "investigating.",
        PURGE_LOUD_LIMIT);
  }
}

// Works as _quarantine_node does, with the same comparison and the same swallowed failures, but
// moves a single row, and its warning has no loud limit.
void EncryptedSQLiteBackend::_quarantine_edge(const std::string& edge_id, const std::optional<SqlValue>& seen_data) {
  try {
    const bool moved = _transaction([&](Connection& cursor) {
      if (_before_purge_hook) _before_purge_hook(edge_id);
      if (seen_data) {
        auto now = cursor.query_value("SELECT data FROM edges WHERE id = ?", sql_params(edge_id));
        if (!now || *now != *seen_data) return false;
      }
      cursor.exec(std::string(CREATE_QUARANTINE_SQL));
      cursor.run(std::string(kQuarantineEdges) + "id = ?",
                 sql_params("record does not open under the data key", format_iso(Timestamp::now()), edge_id));
      cursor.run("DELETE FROM edges WHERE id = ?", sql_params(edge_id));
      return true;
    });
    if (!moved) {
      encrypted_sqlite_backend_purge_logger()->info("[QUARANTINE] edge {} changed after it was read; left in place",
                                                    shown_id(edge_id));
      return;
    }
  } catch (const std::exception& error) {
    encrypted_sqlite_backend_purge_logger()->error("[QUARANTINE] Failed to quarantine damaged edge {}: {}", edge_id,
                                                   error.what());
    return;
  }
  {
    auto& stats = purge_stats();
    std::lock_guard lock(stats.mutex);
    ++stats.counts.edges;
  }
  encrypted_sqlite_backend_purge_logger()->warn(
      "[QUARANTINE] edge {} moved to the quarantine table: its record does not open under the data key",
      shown_id(edge_id));
}

// The order of the tests matters: a failure that does not concern the record leaves by exception
// before anything is moved, and plaintext is recognised before the key is looked at, so such a row
// counts as plaintext even without a master key.
EncryptedSQLiteBackend::FailureAction EncryptedSQLiteBackend::_failure_action(const StorageEncryptionError& error,
                                                                              const SqlValue& seen_data) const {
  // A manager that cannot open anything now says nothing about the record.
  if (error.kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw error;
  if (is_plaintext_object(seen_data)) return FailureAction::KEEP_PLAINTEXT;
  // Without the master key (first boot, recovery unlock) an older record
  // format cannot be told from damage: keep it.
  if (!_enc->has_master_key()) return FailureAction::KEEP_NO_MASTER_KEY;
  return FailureAction::QUARANTINE;
}

// Any table name other than "nodes" is handled as edges. A returned QUARANTINE is the decision,
// not proof of the move: the row may have changed since the read, or the transaction may have
// failed.
EncryptedSQLiteBackend::FailureAction EncryptedSQLiteBackend::_dispose_failed_row(
    std::string_view table, const std::string& id, const StorageEncryptionError& error, const SqlValue& seen_data,
    SpareCounts& spared, const CallSite& where) {
  const FailureAction action = _failure_action(error, seen_data);
  switch (action) {
    case FailureAction::QUARANTINE:
      if (table == "nodes") {
        _quarantine_node(id, seen_data, where);
      } else {
        _quarantine_edge(id, seen_data);
      }
      break;
    case FailureAction::KEEP_PLAINTEXT:
      ++spared.plaintext;
      break;
    case FailureAction::KEEP_NO_MASTER_KEY:
      ++spared.no_master_key;
      break;
  }
  return action;
}

void EncryptedSQLiteBackend::_report_spared(std::string_view operation, const SpareCounts& spared) {
  const std::int64_t total = spared.plaintext + spared.no_master_key;
  if (total == 0) return;
  encrypted_sqlite_backend_purge_logger()->warn(
      "[QUARANTINE] {}: kept {} record(s) that did not open ({} plaintext, {} while the key manager holds no "
      "master key); they read as absent and were not deleted",
      operation, total, spared.plaintext, spared.no_master_key);
}

// Returns 1 up to PURGE_LOUD_LIMIT for the first calls and 0 after that. A failed exchange reloads
// now, so when two threads both read 0, one returns 1 and the other retries and returns 2. The
// counter stops at the limit.
std::int64_t _cold_delete_announce() {
  auto& seen = cold_delete_seen();
  std::int64_t now = seen.load();
  while (now < PURGE_LOUD_LIMIT) {
    if (seen.compare_exchange_weak(now, now + 1)) return now + 1;
  }
  return 0;
}

}  // namespace vorna::storage
