// Reads of the encrypted store: single records, batch and bulk loads, the index-field walk and the content search.
//
// Every read holds the store lock only for its statement and fetch; cold
// resolution, decryption, parsing and record building run after it is
// released, and purges take the lock again on their own.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <iterator>
#include <memory>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/listed_fields.h"
#include "vorna/storage/boot_profile.h"
#include "vorna/storage/boot_stub_scan.h"
#include "vorna/storage/counter_columns.h"
#include "vorna/storage/edge_body.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_range_scan.h"
#include "vorna/storage/index_body.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& encrypted_sqlite_backend_reads_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
}

using SteadyClock = std::chrono::steady_clock;

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

bool empty_data(const SqlValue& data) {
  if (sql_is_null(data)) return true;
  auto text = sql_as_text(data);
  return !text || text->empty();
}

std::string text_of(const SqlValue& value) { return sql_as_text(value).value_or(std::string()); }

// The text of a TEXT column where the statement holds it: valid until the
// statement steps on.
std::string_view column_text_view(sqlite3_stmt* stmt, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(size));
}

// The text of a TEXT column, copied once.
std::string column_text(sqlite3_stmt* stmt, int index) { return std::string(column_text_view(stmt, index)); }

// Why an opened record could not be read, without its text.
const char* unreadable_reason(const std::exception& error) {
  if (dynamic_cast<const ParseError*>(&error) != nullptr) return "not JSON";
  if (dynamic_cast<const core::SecureContentError*>(&error) != nullptr) return "not UTF-8";
  return "not a valid record";
}

// The records of a bulk load that opened but could not be read: skipped,
// named by id, never purged.
struct Unreadable {
  std::int64_t count = 0;
  void add(std::string_view kind, const std::string& id, const std::exception& error) {
    add_reason(kind, id, unreadable_reason(error));
  }
  void add_reason(std::string_view kind, const std::string& id, const char* reason) {
    ++count;
    encrypted_sqlite_backend_reads_logger()->warn("Skipping {} {}: its record opened but is {}", kind, id, reason);
  }
};

// The (id, data) pairs of node rows read as (id, data, embedding).
std::vector<std::pair<std::string, SqlValue>> id_data_pairs(const std::vector<SqlRow>& rows) {
  std::vector<std::pair<std::string, SqlValue>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(text_of(row.at(0)), row.at(1));
  return out;
}

// The scan of one keyset page of `table` after `last_id`.
RowScan keyset_page(const char* table, const char* columns, const std::string& last_id, std::int64_t batch) {
  RowScan scan;
  scan.table = table;
  scan.columns = columns;
  scan.filter = " WHERE id > ? ORDER BY id LIMIT ?";
  scan.params = sql_params(last_id, batch);
  return scan;
}

EdgePtr build_edge(const core::SecureContent& opened) {
  return core::MemoryEdge::from_dict(json_parse(opened.get_str()), core::ReadOptions{true});
}

}  // namespace

// ---- resolution and record building ------------------------------------------------

std::string EncryptedSQLiteBackend::_resolve_node_data(const std::string& node_id, const SqlValue& raw) {
  if (!is_cold_sentinel(raw)) return text_of(raw);
  const std::string pointed_at = sentinel_node_id(text_of(raw));
  if (pointed_at != node_id) {
    throw ColdPayloadMissing("archive pointer mismatch: row " + node_id + " points at " + pointed_at);
  }
  return cold().get(node_id);
}

std::vector<SealedRow> EncryptedSQLiteBackend::_resolve_node_rows(
    const std::vector<std::pair<std::string, SqlValue>>& rows) {
  std::vector<SealedRow> out;
  out.reserve(rows.size());
  for (const auto& [id, data] : rows) out.emplace_back(id, _resolve_node_data(id, data));
  return out;
}

NodePtr EncryptedSQLiteBackend::_build_node(const core::SecureContent& opened, const SqlValue& embedding) {
  return _node_from_opened_map(json_parse(opened.get_str()), embedding);
}

NodePtr EncryptedSQLiteBackend::_node_with_counters(const Json& map, const SqlRow& row) const {
  // Rows of "id, data, embedding" and the counter columns.
  NodePtr node = _node_from_opened_map(map, row.at(2));
  if (node) take_counter_columns(*node, row.at(3), row.at(4), row.at(5));
  return node;
}

NodePtr EncryptedSQLiteBackend::_node_from_opened_map(const Json& map, const SqlValue& embedding) const {
  core::ReadOptions options;
  options.lenient = true;  // rows this system wrote are never lost to a clamped range
  return _reattach_embedding(core::get_node_class().from_dict(map, options), embedding);
}

// ---- single reads -------------------------------------------------------------------

NodePtr EncryptedSQLiteBackend::load_node(const std::string& node_id) {
  CallScope scope(*this);
  // A page-in, under the graph mutex: read beside the writes, so that it
  // does not wait for a write's transaction with every graph user behind it.
  const std::string sql = "SELECT id, data, embedding, " + std::string(COUNTER_COLUMNS) + " FROM nodes WHERE id = ?";
  const std::optional<SqlRow> row = _row_beside_writes(sql, sql_params(node_id), [&] {
    LockScope lock(db_lock());
    try {
      return conn().query_one(sql, sql_params(node_id));
    } catch (const SqliteError& error) {
      if (is_damage_error(error)) _report_damaged_row("nodes", node_id, error);
      throw;
    }
  });
  if (!row) return nullptr;
  const std::string id = text_of(row->at(0));
  const std::string sealed = _resolve_node_data(id, row->at(1));
  std::optional<core::SecureContent> opened;
  try {
    opened.emplace(_enc->decrypt_record(sealed, "nodes", id));
  } catch (const StorageEncryptionError& error) {
    SpareCounts spared;
    _dispose_failed_row("nodes", id, error, row->at(1), spared);
    _report_spared("load_node", spared);
    return nullptr;
  }
  NodePtr node = _build_node(*opened, row->at(2));
  if (node) take_counter_columns(*node, row->at(3), row->at(4), row->at(5));
  return node;
}

std::optional<Json> EncryptedSQLiteBackend::load_node_raw_dict(const std::string& node_id) {
  CallScope scope(*this);
  std::optional<SqlRow> row;
  {
    LockScope lock(db_lock());
    row = conn().query_one("SELECT id, data FROM nodes WHERE id = ?", sql_params(node_id));
  }
  if (!row || empty_data(row->at(1))) return std::nullopt;
  const std::string id = text_of(row->at(0));
  const std::string sealed = _resolve_node_data(id, row->at(1));
  try {
    return json_parse(_enc->decrypt_record(sealed, "nodes", id).get_str());
  } catch (const StorageEncryptionError& error) {
    if (error.kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw;
    return std::nullopt;
  } catch (const ParseError&) {
    return std::nullopt;
  } catch (const core::SecureContentError&) {
    return std::nullopt;
  }
}

EdgePtr EncryptedSQLiteBackend::load_edge(const std::string& edge_id) {
  CallScope scope(*this);
  std::optional<SqlRow> row;
  {
    LockScope lock(db_lock());
    try {
      row = conn().query_one("SELECT id, data FROM edges WHERE id = ?", sql_params(edge_id));
    } catch (const SqliteError& error) {
      if (is_damage_error(error)) _report_damaged_row("edges", edge_id, error);
      throw;
    }
  }
  if (!row) return nullptr;
  const std::string id = text_of(row->at(0));
  std::optional<core::SecureContent> opened;
  try {
    opened.emplace(_enc->decrypt_record(text_of(row->at(1)), "edges", id));
  } catch (const StorageEncryptionError& error) {
    SpareCounts spared;
    _dispose_failed_row("edges", id, error, row->at(1), spared);
    _report_spared("load_edge", spared);
    return nullptr;
  }
  return build_edge(*opened);
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_edges_for_node(const std::string& node_id) {
  CallScope scope(*this);
  auto damage = _damage_report(encrypted_sqlite_backend_reads_logger());
  RowScan scan;
  scan.table = "edges";
  scan.columns = "id, data";
  scan.filter = " WHERE source_node = ? OR target_node = ?";
  scan.params = sql_params(node_id, node_id);
  const std::vector<SqlRow> rows = _scan(scan, *damage).rows;
  std::vector<EdgePtr> out;
  SpareCounts spared;
  for (const auto& row : rows) {
    const std::string id = text_of(row.at(0));
    std::optional<core::SecureContent> opened;
    try {
      opened.emplace(_enc->decrypt_record(text_of(row.at(1)), "edges", id));
    } catch (const StorageEncryptionError& error) {
      _dispose_failed_row("edges", id, error, row.at(1), spared);
      continue;
    }
    out.push_back(build_edge(*opened));
  }
  _report_spared("load_edges_for_node", spared);
  return out;
}

std::vector<NodePtr> EncryptedSQLiteBackend::search_nodes_by_content(const std::string& query, std::int64_t limit) {
  CallScope scope(*this);
  const std::string needle = unicode_lower(query);
  std::vector<NodePtr> out;
  for (auto& node : load_all_nodes()) {
    if (unicode_lower(node->content).find(needle) == std::string::npos) continue;
    out.push_back(std::move(node));
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// ---- batch and bulk loads -----------------------------------------------------------

namespace {

// The per-call sums a load reports to the boot profile.
struct LoadSums {
  double sql_s = 0.0;
  double decrypt_s = 0.0;
  double json_ms = 0.0;
  double from_dict_ms = 0.0;
  std::int64_t rows = 0;
  std::int64_t purged = 0;

  void record(const std::string& phase, SteadyClock::time_point t0) const {
    boot_profile::Measurements m;
    m.sql_ms = sql_s * 1000.0;
    m.decrypt_ms = decrypt_s * 1000.0;
    m.json_ms = json_ms;
    m.from_dict_ms = from_dict_ms;
    m.total_ms = seconds(SteadyClock::now() - t0) * 1000.0;
    m.rows = rows;
    m.purged = purged;
    boot_profile::record(phase, m);
  }
};

// One row of an edge page, opened and read: the edge, why its opened record
// does not read, or why it did not open (a failure that is no vorna::Error
// escapes the load, as it would have from the row's own step).
template <class T>
struct BuiltEdge {
  std::optional<T> edge;
  const char* unreadable = nullptr;
  std::exception_ptr escaped;
  // The record did not open: the error of its decryption.
  std::optional<StorageEncryptionError> sealed_error;
  // The decryption itself failed in another way (raised for the page).
  std::exception_ptr open_failure;
};

// The place of a ranged row's edge when the row has none.
constexpr std::uint32_t NO_RANGED_EDGE = 0xFFFFFFFFU;

// The id an edge read from a row names.
const std::string& edge_id(const core::EdgeValues& edge) { return edge.id; }
const std::string& edge_id(const EdgePtr& edge) { return edge->id; }

// The times one row's opening took, in milliseconds.
struct RowTimes {
  double decrypt_ms = 0.0;
  double json_ms = 0.0;
  double from_dict_ms = 0.0;
};

// Opens one sealed edge record and reads it; the opened text is wiped once
// read. `build` is asked first with the record's text alone (no map) and
// may answer from it; otherwise the text is parsed and `build` asked again
// with the map. `open` opens a sealed record as the manager's
// decrypt_record does, given its text, type and id.
template <class T, class Open, class Build>
BuiltEdge<T> open_edge(Open& open, const std::string& id, std::string_view sealed, const Build& build,
                       RowTimes& times) {
  BuiltEdge<T> built;
  const auto d0 = SteadyClock::now();
  std::optional<core::SecureContent> opened;
  try {
    opened.emplace(open(sealed, "edges", id));
  } catch (const StorageEncryptionError& error) {
    built.sealed_error.emplace(error);
    return built;
  } catch (...) {
    built.open_failure = std::current_exception();
    return built;
  }
  const auto d1 = SteadyClock::now();
  times.decrypt_ms = seconds(d1 - d0) * 1000.0;
  try {
    // Read where the holder keeps it, which wipes it on leaving: no copy of
    // the plaintext outlives the row.
    const std::string_view text = opened->text();
    if ((built.edge = build(text, std::nullopt))) {
      times.from_dict_ms = seconds(SteadyClock::now() - d1) * 1000.0;
      return built;
    }
    const std::optional<Json> map = json_parse(text);
    const auto d2 = SteadyClock::now();
    built.edge = build(text, map);
    times.json_ms = seconds(d2 - d1) * 1000.0;
    times.from_dict_ms = seconds(SteadyClock::now() - d2) * 1000.0;
  } catch (const Error& error) {
    built.unreadable = unreadable_reason(error);
  } catch (...) {
    built.escaped = std::current_exception();
  }
  return built;
}

// As a decryption pass raises them, before any row is looked at: a failure
// of the decryption itself, then the first failure that is not about one
// record (the manager cannot open anything now).
template <class Rows, class Get>
void raise_open_failures(const Rows& rows, const Get& built_of) {
  for (const auto& row : rows) {
    if (built_of(row).open_failure) std::rethrow_exception(built_of(row).open_failure);
  }
  for (const auto& row : rows) {
    const auto& error = built_of(row).sealed_error;
    if (error && error->kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw *error;
  }
}

// Opens every row of `sealed` and reads each opened record (open_edge), on
// the decryption workers, so a page passes one barrier. The rows' times go
// into `sums` as sums over the rows.
template <class T, class Build>
std::vector<BuiltEdge<T>> open_edges(const StorageEncryptionManager& enc, const std::vector<SealedRow>& sealed,
                                     LoadSums& sums, const Build& build) {
  std::vector<BuiltEdge<T>> built(sealed.size());
  std::vector<RowTimes> times(sealed.size());
  const auto workers = static_cast<std::size_t>(std::max<std::int64_t>(1, _decrypt_worker_count()));
  run_in_slices(sealed.size(), workers, 64, "vorna-edges", [&](std::size_t begin, std::size_t end) {
    // Safe on several threads at once: the manager is only read.
    auto open = [&enc](std::string_view text, std::string_view type, std::string_view id) {
      return enc.decrypt_record(text, type, id);
    };
    for (std::size_t i = begin; i < end; ++i) {
      built[i] = open_edge<T>(open, sealed[i].first, sealed[i].second, build, times[i]);
    }
  });
  for (const RowTimes& t : times) {
    sums.decrypt_s += t.decrypt_ms / 1000.0;
    sums.json_ms += t.json_ms;
    sums.from_dict_ms += t.from_dict_ms;
  }
  raise_open_failures(built, [](const BuiltEdge<T>& row) -> const BuiltEdge<T>& { return row; });
  return built;
}

// One opened row of a bulk load: the record `build` makes of its parsed
// map, timed into `sums`; a record that opened but does not read is named in
// `unreadable` and gives null.
template <class Build>
auto build_opened_row(const DecryptOutcome& outcome, const char* kind, LoadSums& sums, Unreadable& unreadable,
                      Build&& build) -> decltype(build(std::declval<const Json&>())) {
  const auto d0 = SteadyClock::now();
  try {
    Json map = json_parse(outcome.opened->get_str());
    const auto d1 = SteadyClock::now();
    auto built = build(map);
    sums.json_ms += seconds(d1 - d0) * 1000.0;
    sums.from_dict_ms += seconds(SteadyClock::now() - d1) * 1000.0;
    return built;
  } catch (const Error& error) {
    unreadable.add(kind, outcome.id, error);
    return nullptr;
  }
}

// The one step of a bulk load for one decrypted row: a record that did not
// open goes to `dispose` (counted as quarantined when it answers true), one
// that opened is built by `build`.
template <class Dispose, class Build>
auto bulk_row_step(const DecryptOutcome& outcome, const char* kind, LoadSums& sums, Unreadable& unreadable,
                   Dispose&& dispose, Build&& build) -> decltype(build(std::declval<const Json&>())) {
  if (outcome.error) {
    if (dispose(*outcome.error)) ++sums.purged;
    return nullptr;
  }
  return build_opened_row(outcome, kind, sums, unreadable, build);
}

// Raises the first failure that is not about one record (the manager cannot
// open anything now), before any row of the batch is purged.
void raise_manager_failure(const std::vector<DecryptOutcome>& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.error && outcome.error->kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw *outcome.error;
  }
}

}  // namespace

std::vector<core::ListedFields> EncryptedSQLiteBackend::load_listed_fields(const std::vector<std::string>& node_ids) {
  CallScope scope(*this);
  auto damage = _damage_report(encrypted_sqlite_backend_reads_logger());
  std::vector<SealedRow> sealed;
  for (const auto& row : _node_rows_of_ids(node_ids, "id, data", detail::BATCH_MATERIALIZE_CHUNK, *damage)) {
    std::string data = text_of(row.at(1));
    // An archived record is opened by the full read, which fetches it.
    if (is_cold_sentinel(data)) continue;
    sealed.emplace_back(text_of(row.at(0)), std::move(data));
  }
  const std::vector<DecryptOutcome> outcomes = _parallel_decrypt_rows(*_enc, sealed, "nodes");
  raise_manager_failure(outcomes);
  std::unordered_map<std::string, core::ListedFields> found;
  for (const DecryptOutcome& outcome : outcomes) {
    if (!outcome.opened) continue;
    std::optional<core::ListedFields> fields;
    try {
      fields = core::read_listed_fields(outcome.opened->text());
    } catch (const Error&) {
      continue;  // not UTF-8: the full read says so
    }
    if (!fields) continue;
    fields->node_id = outcome.id;
    found.insert_or_assign(outcome.id, std::move(*fields));
  }
  return core::listed_in_asked_order(node_ids, found);
}

NodeBatch EncryptedSQLiteBackend::load_nodes_batch(const std::vector<std::string>& node_ids) {
  CallScope scope(*this);
  const CallSite here = CallSite::current();  // the quarantine names this read, not the lambda below
  std::vector<std::string> clean_ids;
  for (const auto& id : node_ids) {
    if (!id.empty()) clean_ids.push_back(id);
  }
  if (clean_ids.empty()) return {};
  const auto t0 = SteadyClock::now();
  LoadSums sums;
  SpareCounts spared;
  Unreadable unreadable;
  auto damage = _damage_report(encrypted_sqlite_backend_reads_logger());
  std::unordered_map<std::string, NodePtr> found;
  for (std::size_t start = 0; start < clean_ids.size(); start += detail::BATCH_MATERIALIZE_CHUNK) {
    const std::size_t end = std::min(clean_ids.size(), start + detail::BATCH_MATERIALIZE_CHUNK);
    std::string sql = " WHERE id IN (";
    SqlParams params;
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(clean_ids[i]);
    }
    sql += ")";
    const auto c0 = SteadyClock::now();
    RowScan scan;
    scan.table = "nodes";
    scan.columns = "id, data, embedding, " + std::string(COUNTER_COLUMNS);
    scan.filter = std::move(sql);
    scan.params = std::move(params);
    scan.cached = false;
    // A page-in (a recall's, with the graph let go) does not hold the
    // store's lock against writes while it reads.
    const std::vector<SqlRow> rows = _scan_beside_writes(scan, *damage).rows;
    sums.sql_s += seconds(SteadyClock::now() - c0);
    sums.rows += static_cast<std::int64_t>(rows.size());

    const auto c2 = SteadyClock::now();
    std::vector<DecryptOutcome> outcomes = _parallel_decrypt_rows(*_enc, _resolve_node_rows(id_data_pairs(rows)), "nodes");
    sums.decrypt_s += seconds(SteadyClock::now() - c2);
    raise_manager_failure(outcomes);

    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (NodePtr node = bulk_row_step(
              outcomes[i], "node", sums, unreadable,
              [&](const StorageEncryptionError& error) {
                return _dispose_failed_row("nodes", outcomes[i].id, error, rows[i].at(1), spared, here) ==
                       FailureAction::QUARANTINE;
              },
              [&](const Json& map) { return _node_with_counters(map, rows[i]); })) {
        found[outcomes[i].id] = std::move(node);
      }
    }
  }
  sums.record("load_nodes_batch", t0);
  _report_spared("load_nodes_batch", spared);
  _log_purge_summary(false);

  NodeBatch out;
  for (const auto& id : clean_ids) {
    auto it = found.find(id);
    if (it == found.end() || !it->second) continue;
    out.emplace_back(id, std::move(it->second));
    it->second = nullptr;  // an id asked twice appears once
  }
  return out;
}

std::vector<NodePtr> EncryptedSQLiteBackend::load_all_nodes() {
  CallScope scope(*this);
  const CallSite here = CallSite::current();  // the quarantine names this read, not the lambda below
  const auto t0 = SteadyClock::now();
  LoadSums sums;
  auto damage = _damage_report(encrypted_sqlite_backend_reads_logger());
  RowScan scan;
  scan.table = "nodes";
  scan.columns = "id, data, embedding, " + std::string(COUNTER_COLUMNS);
  const std::vector<SqlRow> rows = _scan(scan, *damage).rows;
  sums.sql_s = seconds(SteadyClock::now() - t0);
  sums.rows = static_cast<std::int64_t>(rows.size());

  const auto c2 = SteadyClock::now();
  std::vector<DecryptOutcome> outcomes = _parallel_decrypt_rows(*_enc, _resolve_node_rows(id_data_pairs(rows)), "nodes");
  sums.decrypt_s = seconds(SteadyClock::now() - c2);
  raise_manager_failure(outcomes);

  std::vector<NodePtr> out;
  out.reserve(outcomes.size());
  SpareCounts spared;
  Unreadable unreadable;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    NodePtr node = bulk_row_step(
        outcomes[i], "node", sums, unreadable,
        [&](const StorageEncryptionError& error) {
          return _dispose_failed_row("nodes", outcomes[i].id, error, rows[i].at(1), spared, here) ==
                 FailureAction::QUARANTINE;
        },
        [&](const Json& map) { return _node_with_counters(map, rows[i]); });
    if (node) out.push_back(std::move(node));
  }
  sums.record("load_all_nodes", t0);
  _report_spared("load_all_nodes", spared);
  _log_purge_summary(true);
  return out;
}

template <class T, class Build>
std::vector<std::vector<T>> EncryptedSQLiteBackend::_load_every_edge(Build build, const CallSite& here) {
  CallScope scope(*this);
  const auto t0 = SteadyClock::now();
  LoadSums sums;
  SpareCounts spared;
  Unreadable unreadable;
  std::vector<std::vector<T>> out;
  // (id, data as read, error) of the rows whose record did not open; purged after the last page.
  std::vector<std::tuple<std::string, SqlValue, StorageEncryptionError>> corrupt;
  auto damage = _damage_report(encrypted_sqlite_backend_reads_logger());
  // The rows whose record did not open are quarantined, then the load is
  // reported.
  auto finish = [&]() -> std::vector<std::vector<T>> {
    for (const auto& [id, data, error] : corrupt) {
      if (_dispose_failed_row("edges", id, error, data, spared, here) == FailureAction::QUARANTINE) ++sums.purged;
    }
    sums.record("load_all_edges", t0);
    _report_spared("load_all_edges", spared);
    _log_purge_summary(true);
    return std::move(out);
  };
  // What follows from one opened row, in id order: the list, the
  // quarantine (after the last row, so no page is read past a change), the
  // warnings.
  auto take = [&](const std::string& id, BuiltEdge<T>& row, const SqlValue& data, std::vector<T>& into) {
    if (row.sealed_error) {
      corrupt.emplace_back(id, data, *row.sealed_error);
      return;
    }
    if (row.escaped) std::rethrow_exception(row.escaped);
    if (row.unreadable != nullptr) {
      unreadable.add_reason("edge", id, row.unreadable);
      return;
    }
    if (row.edge) into.push_back(std::move(*row.edge));
  };

  // The whole table at once in rowid parts on several threads, each with a
  // connection of its own, every row opened on its part's thread; then in
  // id order, as the keyset pages below give them: the parts as they are
  // when their rows follow in id order (as rows written in id order do),
  // else one part of them all, sorted. Nothing when the parts' read gave up
  // (see _scan_ranges) or an id is one the pages would not reach as text.
  // A row that reads as a plain edge of its own id keeps only the place of
  // its edge in its part's edges, which are handed on as they are, and is
  // known by that edge's id; any other row keeps its id, and a row that did
  // not read as an edge keeps what follows from it.
  struct OtherRow {
    BuiltEdge<T> built;
    SqlValue data;  // as read, kept only for a row whose record did not open
  };
  struct RangedRow {
    std::uint32_t part = 0;
    std::uint32_t edge = NO_RANGED_EDGE;  // its edge's place in its part's edges
    std::unique_ptr<std::string> id;      // none when its edge's id is its id
    std::unique_ptr<OtherRow> other;
  };
  struct RangedParts {
    std::vector<std::vector<RangedRow>> rows;
    std::vector<std::vector<T>> edges;  // of each part of `rows`, in row order
    std::vector<std::string> first_ids, last_ids;  // of each part's rows
    // The id of `row`, one of this part's rows.
    const std::string& id_of(const RangedRow& row) const {
      return row.id ? *row.id : edge_id(edges[row.part][row.edge]);
    }
  };
  auto by_range = [&]() -> std::optional<RangedParts> {
    RangeScan scan{"edges", "id, data"};
    // The edges are read beside the boot's stub admission and outlast it,
    // with every core to themselves by then.
    read_balanced(scan, all_core_slice_workers());
    // What each part gathers while it is read.
    struct PartRead {
      std::vector<RangedRow> rows;
      std::vector<T> edges;  // in row order
      std::string first_id, last_id;
      RowTimes times;
      // Each part opens its rows with an opener of its own, keyed once.
      std::optional<RecordOpener> opener;
      bool in_order = true;
    };
    std::vector<PartState<PartRead>> reads(scan.parts);
    scan.on_part = [&](std::size_t at, std::int64_t rowids) {
      reserve_for_part(reads[at]->rows, rowids);
      reserve_for_part(reads[at]->edges, rowids);
    };
    const auto c0 = SteadyClock::now();
    const bool read = _scan_ranges(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
      if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || sqlite3_column_bytes(stmt, 0) == 0) return false;
      PartRead& part = *reads[at];
      RangedRow& row = part.rows.emplace_back();
      const std::string_view row_id = column_text_view(stmt, 0);
      row.part = static_cast<std::uint32_t>(at);
      std::string& last_id = part.last_id;
      if (part.rows.size() == 1) {
        part.first_id.assign(row_id);
      } else if (row_id < std::string_view(last_id)) {
        part.in_order = false;
      }
      // The statement's text of the id is kept for the row's opening and
      // the next row's order check: it lasts only until the next step.
      last_id.assign(row_id);
      const std::string& id = last_id;
      RowTimes times;
      std::optional<RecordOpener>& opener = part.opener;
      if (!opener) opener.emplace(*_enc);
      auto open = [&opener](std::string_view text, std::string_view type, std::string_view id) {
        return opener->open(text, type, id);
      };
      // Text is opened where the statement holds it; only the text of a
      // record that did not open is kept.
      const bool is_text = sqlite3_column_type(stmt, 1) == SQLITE_TEXT;
      std::optional<SqlValue> data;
      if (!is_text) data = column_value(stmt, 1);
      BuiltEdge<T> built = open_edge<T>(open, id, is_text ? column_text_view(stmt, 1) : text_of(*data), build, times);
      if (is_text && built.sealed_error) data = column_value(stmt, 1);
      if (!is_text && !built.sealed_error) data.reset();
      if (built.sealed_error || built.escaped || built.unreadable != nullptr || built.open_failure) {
        row.other = std::make_unique<OtherRow>(OtherRow{std::move(built), data ? std::move(*data) : SqlValue{}});
      } else if (built.edge) {
        row.edge = static_cast<std::uint32_t>(part.edges.size());
        part.edges.push_back(std::move(*built.edge));
      }
      if (row.edge == NO_RANGED_EDGE || edge_id(part.edges[row.edge]) != id) {
        row.id = std::make_unique<std::string>(id);
      }
      part.times.decrypt_ms += times.decrypt_ms;
      part.times.json_ms += times.json_ms;
      part.times.from_dict_ms += times.from_dict_ms;
      return true;
    });
    if (!read) return std::nullopt;
    sums.sql_s += seconds(SteadyClock::now() - c0);
    RangedParts ranged;
    std::vector<std::vector<RangedRow>>& parts = ranged.rows;
    std::vector<char> in_order;
    for (PartState<PartRead>& state : reads) {
      PartRead& part = *state;
      sums.decrypt_s += part.times.decrypt_ms / 1000.0;
      sums.json_ms += part.times.json_ms;
      sums.from_dict_ms += part.times.from_dict_ms;
      parts.push_back(std::move(part.rows));
      ranged.edges.push_back(std::move(part.edges));
      ranged.first_ids.push_back(std::move(part.first_id));
      ranged.last_ids.push_back(std::move(part.last_id));
      in_order.push_back(part.in_order ? 1 : 0);
    }
    reads.clear();
    // Empty parts go, each with its edges (an empty part has none).
    std::size_t kept = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (parts[p].empty()) continue;
      if (kept != p) {
        parts[kept] = std::move(parts[p]);
        ranged.edges[kept] = std::move(ranged.edges[p]);
        ranged.first_ids[kept] = std::move(ranged.first_ids[p]);
        ranged.last_ids[kept] = std::move(ranged.last_ids[p]);
        in_order[kept] = in_order[p];
        for (RangedRow& row : parts[kept]) row.part = static_cast<std::uint32_t>(kept);
      }
      ++kept;
    }
    parts.resize(kept);
    ranged.edges.resize(kept);
    ranged.first_ids.resize(kept);
    ranged.last_ids.resize(kept);
    in_order.resize(kept);
    bool ordered = std::find(in_order.begin(), in_order.end(), 0) == in_order.end();
    for (std::size_t i = 1; ordered && i < parts.size(); ++i) {
      ordered = !(ranged.first_ids[i] < ranged.last_ids[i - 1]);
    }
    if (ordered) return ranged;
    // One part of all rows in id order, its edges in that order too.
    std::vector<RangedRow> rows = join_parts(parts);
    auto by_id = [&ranged](const RangedRow& a, const RangedRow& b) { return ranged.id_of(a) < ranged.id_of(b); };
    std::stable_sort(rows.begin(), rows.end(), by_id);
    std::vector<T> edges;
    for (RangedRow& row : rows) {
      if (row.edge != NO_RANGED_EDGE) {
        T& moved = ranged.edges[row.part][row.edge];
        row.edge = static_cast<std::uint32_t>(edges.size());
        edges.push_back(std::move(moved));
      }
      row.part = 0;
    }
    RangedParts sorted;
    sorted.rows.push_back(std::move(rows));
    sorted.edges.push_back(std::move(edges));
    return sorted;
  };
  if (std::optional<RangedParts> ranged = by_range()) {
    std::vector<std::vector<RangedRow>>& parts = ranged->rows;
    // The parts on all cores, each on one thread: the places of the
    // failures that raise_open_failures would raise and the rows that are
    // not plain edges (each has what follows from it below, in id order).
    // Only the part's own rows are touched.
    struct Sorted {
      std::optional<std::size_t> open_failure;
      std::optional<std::size_t> manager_failure;
      std::vector<std::size_t> others;
    };
    std::vector<Sorted> sorted(parts.size());
    const std::size_t cores = all_core_slice_workers();
    run_in_chunks(parts.size(), cores, 1, "vorna-edge-take", [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        Sorted& into = sorted[p];
        for (std::size_t i = 0; i < parts[p].size(); ++i) {
          if (!parts[p][i].other) continue;
          const BuiltEdge<T>& built = parts[p][i].other->built;
          if (built.open_failure && !into.open_failure) into.open_failure = i;
          if (built.sealed_error && built.sealed_error->kind() != StorageEncryptionErrorKind::RECORD_FAILURE &&
              !into.manager_failure) {
            into.manager_failure = i;
          }
          if (built.sealed_error || built.escaped || built.unreadable != nullptr) into.others.push_back(i);
        }
      }
    });
    for (std::size_t p = 0; p < parts.size(); ++p) {
      sums.rows += static_cast<std::int64_t>(parts[p].size());
      if (sorted[p].open_failure) std::rethrow_exception(parts[p][*sorted[p].open_failure].other->built.open_failure);
    }
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (sorted[p].manager_failure) throw *parts[p][*sorted[p].manager_failure].other->built.sealed_error;
    }
    std::vector<T> none;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      for (std::size_t i : sorted[p].others) {
        RangedRow& row = parts[p][i];
        take(*row.id, row.other->built, row.other->data, none);
      }
    }
    for (std::vector<T>& edges : ranged->edges) {
      if (!edges.empty()) out.push_back(std::move(edges));
    }
    // The rows go back on a thread of their own: the edges need not wait.
    _released_rows.release(std::move(ranged->rows));
    ranged.reset();
    return finish();
  }

  // One keyset page after `after`, with the seconds its query took.
  auto fetch = [this, &damage](const std::string& after) {
    const auto c0 = SteadyClock::now();
    ScannedRows page = _scan(keyset_page("edges", "id, data", after, detail::EDGE_LOAD_CHUNK), *damage);
    return std::make_pair(std::move(page), seconds(SteadyClock::now() - c0));
  };
  // The query of the next page, run while the current one is opened.
  std::future<std::pair<ScannedRows, double>> ahead;
  std::string last_id;
  out.emplace_back();
  std::pair<ScannedRows, double> fetched = fetch(last_id);
  while (true) {
    ScannedRows page = std::move(fetched.first);
    sums.sql_s += fetched.second;
    if (!page.any()) break;
    // A page that does not move past the id before it (a damaged id index
    // can answer so) is the last one read.
    const bool stalled = page.last_id <= last_id;
    last_id = std::move(page.last_id);
    if (!stalled) {
      try {
        ahead = std::async(std::launch::async, [&fetch, after = last_id] {
          set_thread_name("vorna-edge-scan");
          return fetch(after);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the next page is read after this one.
      }
    }
    const std::vector<SqlRow> rows = std::move(page.rows);
    sums.rows += static_cast<std::int64_t>(rows.size());

    std::vector<SealedRow> sealed;
    sealed.reserve(rows.size());
    for (const auto& row : rows) sealed.emplace_back(text_of(row.at(0)), text_of(row.at(1)));
    // Each row's edge or failure is kept in its place; what follows from
    // them (the list, the quarantine, the warnings) happens below in row
    // order.
    std::vector<BuiltEdge<T>> built = open_edges<T>(*_enc, sealed, sums, build);
    for (std::size_t i = 0; i < built.size(); ++i) take(sealed[i].first, built[i], rows[i].at(1), out.front());
    if (stalled) break;
    fetched = ahead.valid() ? ahead.get() : fetch(last_id);
  }
  return finish();
}

std::vector<std::vector<core::EdgeValues>> EncryptedSQLiteBackend::load_edge_value_parts() {
  return _load_every_edge<core::EdgeValues>(
      [](std::string_view text, const std::optional<Json>& map) -> std::optional<core::EdgeValues> {
        // An opened record in the form this system writes reads straight
        // into values (the same values as the validated reading gives);
        // any other form goes through validated reading.
        if (!map) return read_edge_body(text);
        if (EdgePtr edge = core::MemoryEdge::from_dict(*map, core::ReadOptions{true})) {
          return core::EdgeValues::of(*edge);
        }
        return std::nullopt;
      },
      CallSite::current());
}

std::optional<std::vector<BootStub>> EncryptedSQLiteBackend::load_boot_stubs(const core::NodeClass& node_class) {
  std::shared_ptr<BootStubScan> ahead = _take_stub_scan_ahead();
  // The read begun before the open stands for this one when the store would
  // read over rowid ranges now and nothing was committed since it began.
  if (ahead && _can_scan_ranges()) {
    if (std::optional<BootStubRead> read = ahead->take(node_class)) return _boot_stubs_of(std::move(*read));
    encrypted_sqlite_backend_reads_logger()->debug("The stubs read before the open do not stand for a read now");
  }
  return SQLiteBackend::load_boot_stubs(node_class);
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_all_edges() {
  std::vector<std::vector<EdgePtr>> parts = _load_every_edge<EdgePtr>(
      [](std::string_view, const std::optional<Json>& map) -> std::optional<EdgePtr> {
        if (!map) return std::nullopt;
        if (EdgePtr edge = core::MemoryEdge::from_dict(*map, core::ReadOptions{true})) return edge;
        return std::nullopt;
      },
      CallSite::current());
  if (parts.size() == 1) return std::move(parts.front());
  return join_parts(parts);
}

// ---- index-field walk -----------------------------------------------------------

namespace {

// The walk of iter_node_index_fields: one keyset page at a time; while the
// walk hands out the rows of one page, the next page is read and opened on
// a thread of its own (only one page ahead). Each page's query and the
// opening of its rows run inside a call scope of the backend, so a close
// waits for them; the walk holds nothing between pages but the fields it
// has not handed out yet and the page ahead. A row's error is raised when
// the walk reaches that row, and a page's query error when the walk reaches
// that page, as if the rows were opened one by one.
class SealedIndexFieldCursor final : public RowCursor<IndexFieldRow> {
 public:
  // One row of a page, opened: its fields (nothing when unreadable) or the
  // error its opening let out.
  struct OpenedRow {
    std::string id;
    std::optional<IndexFieldRow> fields;
    std::exception_ptr error;
  };
  using OpenPage = std::function<std::vector<OpenedRow>(const std::vector<SqlRow>& rows)>;
  using Fetch = std::function<ScannedRows(const std::string& last_id)>;

  SealedIndexFieldCursor(Fetch fetch, OpenPage open, std::shared_ptr<DamageReport> damage)
      : _fetch(std::move(fetch)), _open(std::move(open)), _damage(std::move(damage)) {}
  // A walk over rows already read and opened, in id order: it hands them
  // out as one page and reads nothing more.
  SealedIndexFieldCursor(std::vector<OpenedRow> rows, std::shared_ptr<DamageReport> damage)
      : _damage(std::move(damage)), _page(std::move(rows)), _stalled(true) {}

  // The page ahead is waited for before the walk's functions go.
  ~SealedIndexFieldCursor() override {
    if (_ahead.valid()) _ahead.wait();
  }

  std::optional<IndexFieldRow> next() override {
    while (true) {
      if (_pos < _page.size()) {
        OpenedRow& row = _page[_pos++];
        if (row.error) std::rethrow_exception(row.error);
        if (row.fields) return std::move(row.fields);
        ++_failures;
        return IndexFieldRow{row.id, std::nullopt, std::nullopt, std::nullopt};
      }
      if (_done) return std::nullopt;
      // A page that did not move past the id before it (a damaged id index
      // can answer so) was the last: the walk must end.
      Page page;
      if (_ahead.valid()) {
        page = _ahead.get();
      } else if (!_stalled) {
        page = _read(_last_id);
      }
      _stalled = page.last_id <= _last_id;
      _page = std::move(page.rows);
      _pos = 0;
      if (!page.any) {
        _done = true;
        _damage->report();
        if (_failures > 0) {
          encrypted_sqlite_backend_reads_logger()->warn(
              "[IBA-24] {} node rows were unreadable during blob-index harvest; their domain/project entries stay "
              "absent (rows left intact -- an index build does not purge)",
              _failures);
        }
        return std::nullopt;
      }
      _last_id = std::move(page.last_id);
      if (!_stalled) {
        try {
          _ahead = std::async(std::launch::async, [this, after = _last_id] {
            set_thread_name("vorna-idx-read");
            return _read(after);
          });
        } catch (const std::system_error&) {
          // No thread to be had: the next page is read when it is needed.
        }
      }
    }
  }

 private:
  // A page read and opened.
  struct Page {
    bool any = false;
    std::string last_id;
    std::vector<OpenedRow> rows;
  };

  Page _read(const std::string& after) const {
    ScannedRows scanned = _fetch(after);
    Page page;
    page.any = scanned.any();
    page.last_id = std::move(scanned.last_id);
    if (page.any) page.rows = _open(scanned.rows);
    return page;
  }

  Fetch _fetch;
  OpenPage _open;
  std::shared_ptr<DamageReport> _damage;
  std::string _last_id;
  std::vector<OpenedRow> _page;
  std::future<Page> _ahead;
  std::size_t _pos = 0;
  std::int64_t _failures = 0;
  bool _stalled = false;
  bool _done = false;
};

// The rows of a ranged read's parts, where `rows_of(part)` is the vector of
// a part's rows, as one list in the order of their `id`s, which are all
// different (the table's key): each row is moved once, to its place. The
// order is found on small keys that hold the first 16 bytes of each id,
// read as unsigned bytes as a text comparison reads them, and the whole
// ids are compared only where those are the same: a sort of the rows
// themselves moved every row many times and compared their ids through
// pointers to all over the heap, the longest step of the read.
template <typename Part, typename RowsOf>
auto join_parts_by_id(std::vector<Part>& parts, RowsOf rows_of) {
  using Rows = std::remove_reference_t<decltype(rows_of(parts.front()))>;
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t part = 0;
    std::uint32_t at = 0;
  };
  const auto prefix = [](std::string_view id, std::size_t from) {
    std::uint64_t out = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
      out = (out << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
    }
    return out;
  };
  std::vector<Key> keys;
  std::size_t total = 0;
  for (Part& part : parts) total += rows_of(part).size();
  keys.reserve(total);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Rows& own = rows_of(parts[p]);
    for (std::size_t i = 0; i < own.size(); ++i) {
      const std::string_view id = own[i].id;
      keys.push_back(Key{prefix(id, 0), prefix(id, 8), static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(i)});
    }
  }
  const auto id_of = [&](const Key& key) -> const std::string& { return rows_of(parts[key.part])[key.at].id; };
  const auto before = [&](const Key& a, const Key& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return id_of(a) < id_of(b);
  };
  if (!std::is_sorted(keys.begin(), keys.end(), before)) std::sort(keys.begin(), keys.end(), before);
  Rows rows;
  rows.reserve(total);
  for (const Key& key : keys) rows.push_back(std::move(rows_of(parts[key.part])[key.at]));
  for (Part& part : parts) rows_of(part) = Rows();
  return rows;
}

}  // namespace

RowCursorPtr<IndexFieldRow> EncryptedSQLiteBackend::iter_node_index_fields(const WalkOptions& options) {
  const std::int64_t batch = options.batch_size;
  auto damage = _damage_report(encrypted_sqlite_backend_reads_logger());
  // Opens one sealed record into its index fields with `open` (the
  // manager's decrypt_record or an opener); nothing when it is unreadable.
  auto open_with = [](auto& open, const std::string& id, std::string_view sealed) -> std::optional<IndexFieldRow> {
    Json map;
    try {
      // Read in place; the holder wipes it on leaving.
      const core::SecureContent opened = open(sealed, "nodes", id);
      const std::string_view text = opened.text();
      // A record in the form this system writes gives its three fields
      // without a document being built; any other is parsed whole.
      if (std::optional<HarvestedIndexFields> fields = read_index_fields(text, ContentMember::READ)) {
        return IndexFieldRow{id, std::move(fields->domains), std::move(fields->source_project),
                             std::move(fields->content_fingerprint),
                             std::move(fields->expires_at), std::move(fields->expiration_policy),
                             fields->streaming_decay_rate, std::move(fields->derived_from)};
      }
      map = json_parse(text);
    } catch (const StorageEncryptionError& error) {
      if (error.kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw;
      return std::nullopt;
    } catch (const ParseError&) {
      return std::nullopt;
    } catch (const core::SecureContentError&) {
      return std::nullopt;
    }
    // A record that is JSON but not a map is as unreadable as one that is not JSON.
    if (!map.is_object()) return std::nullopt;
    HarvestedIndexFields fields = harvest_index_fields(map);
    return IndexFieldRow{id, std::move(fields.domains), std::move(fields.source_project),
                         std::move(fields.content_fingerprint),
                         std::move(fields.expires_at), std::move(fields.expiration_policy),
                         fields.streaming_decay_rate, std::move(fields.derived_from)};
  };
  // Safe on several threads at once: the manager is only read.
  auto open_one = [this, open_with](const std::string& id, const std::string& sealed) {
    auto open = [this](std::string_view text, std::string_view type, std::string_view record_id) {
      return _enc->decrypt_record(text, type, record_id);
    };
    return open_with(open, id, sealed);
  };
  // The whole table at once in rowid parts on several threads, each with a
  // connection of its own, every row opened on its part's thread; then in
  // id order, as the keyset walk below hands them out. Nothing when the
  // parts' read gave up (see _scan_ranges) or a row needs the walk: an
  // archived payload (the archive is read on one thread, in row order) or
  // an id the walk would not reach as text.
  auto by_range = [&]() -> std::optional<std::vector<SealedIndexFieldCursor::OpenedRow>> {
    using OpenedRow = SealedIndexFieldCursor::OpenedRow;
    CallScope scope(*this);
    RangeScan scan{"nodes", "id, data"};
    // The boot reads the fields after the edges, beside their admission,
    // which mostly takes one core.
    // In many parts a thread: each unmaps the file's pages it read once its
    // part ends, so the read holds a few parts' pages at once, not the file.
    read_balanced(scan, all_core_slice_workers());
    struct PartRead {
      std::vector<OpenedRow> rows;
      // Each part opens its rows with an opener of its own, keyed once.
      std::optional<RecordOpener> opener;
    };
    std::vector<PartState<PartRead>> parts(scan.parts);
    scan.on_part = [&](std::size_t at, std::int64_t rowids) { reserve_for_part(parts[at]->rows, rowids); };
    const bool read = _scan_ranges(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
      if (options.stop.stop_requested()) return false;
      if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || sqlite3_column_bytes(stmt, 0) == 0) return false;
      // Text is read where the statement holds it; any other value as a copy.
      std::optional<SqlValue> data;
      std::string_view sealed;
      if (sqlite3_column_type(stmt, 1) == SQLITE_TEXT) {
        sealed = column_text_view(stmt, 1);
        if (is_cold_sentinel(sealed)) return false;
      } else {
        data = column_value(stmt, 1);
        if (is_cold_sentinel(*data)) return false;
      }
      OpenedRow& row = parts[at]->rows.emplace_back();
      row.id = column_text(stmt, 0);
      if (data ? empty_data(*data) : sealed.empty()) return true;
      std::optional<RecordOpener>& opener = parts[at]->opener;
      if (!opener) opener.emplace(*_enc);
      auto open = [&opener](std::string_view text, std::string_view type, std::string_view id) {
        return opener->open(text, type, id);
      };
      try {
        row.fields = data ? open_with(open, row.id, text_of(*data)) : open_with(open, row.id, sealed);
      } catch (...) {
        row.error = std::current_exception();
      }
      return true;
    });
    if (!read) return std::nullopt;
    if (options.on_rows_opened) {
      // Handed on before the rows are put in order: a caller that needs
      // only some of them does not wait for the rest of the read.
      const bool failed = std::any_of(parts.begin(), parts.end(), [](const PartState<PartRead>& part) {
        return std::any_of(part->rows.begin(), part->rows.end(), [](const OpenedRow& row) { return row.error; });
      });
      if (!failed) {
        options.on_rows_opened([&parts](const std::function<void(const IndexFieldRow&)>& each) {
          for (const PartState<PartRead>& part : parts) {
            for (const OpenedRow& row : part->rows) {
              if (row.fields) each(*row.fields);
            }
          }
        });
      }
    }
    std::vector<OpenedRow> rows =
        join_parts_by_id(parts, [](PartState<PartRead>& part) -> std::vector<OpenedRow>& { return part->rows; });
    parts.clear();
    return rows;
  };
  if (auto ranged = by_range()) return std::make_unique<SealedIndexFieldCursor>(std::move(*ranged), damage);
  // A read given up at its caller's asking is not made again another way.
  if (options.stop.stop_requested()) {
    return std::make_unique<SealedIndexFieldCursor>(std::vector<SealedIndexFieldCursor::OpenedRow>(), damage);
  }
  return std::make_unique<SealedIndexFieldCursor>(
      [this, batch, damage](const std::string& last_id) {
        CallScope scope(*this);
        return _scan(keyset_page("nodes", "id, data", last_id, batch), *damage);
      },
      [this, open_one](const std::vector<SqlRow>& rows) {
        using OpenedRow = SealedIndexFieldCursor::OpenedRow;
        CallScope scope(*this);
        std::vector<OpenedRow> out(rows.size());
        // Archived payloads are fetched on this thread, in row order (the
        // archive's reader is not shared between threads); a pointer that
        // does not resolve (ColdPayloadMissing) is that row's error.
        std::vector<std::optional<std::string>> sealed(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          out[i].id = text_of(rows[i].at(0));
          if (empty_data(rows[i].at(1))) continue;
          try {
            sealed[i] = _resolve_node_data(out[i].id, rows[i].at(1));
          } catch (...) {
            out[i].error = std::current_exception();
          }
        }
        // Opening (decryption and JSON) is the long part: it runs on the
        // decryption workers, each row's outcome kept in its place.
        const auto workers = static_cast<std::size_t>(std::max<std::int64_t>(1, _decrypt_worker_count()));
        run_in_slices(rows.size(), workers, 64, "vorna-index", [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            if (out[i].error || !sealed[i]) continue;
            try {
              out[i].fields = open_one(out[i].id, *sealed[i]);
            } catch (...) {
              out[i].error = std::current_exception();
            }
          }
        });
        return out;
      },
      damage);
}

}  // namespace vorna::storage
