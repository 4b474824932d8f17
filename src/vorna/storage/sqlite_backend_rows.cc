// Node and edge row writes and row deletions of SQLiteBackend.

#include <exception>
#include <optional>
#include <stdexcept>

#include <sqlite3.h>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/cold_tier.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/node_body.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_rows_logger() { return get_logger("vorna.storage.sqlite_backend"); }

// Fewest node rows a thread of the row build takes: below twice this a
// list builds on the calling thread alone.
constexpr std::size_t ROWS_PER_BUILD_THREAD = 32;

// A JSON member as a column value. Arrays, maps and integers too large for
// SQLite cannot be bound and are refused.
SqlValue json_to_sql(const Json& value, std::string_view member) {
  switch (value.type()) {
    case Json::value_t::null:
      return std::monostate{};
    case Json::value_t::boolean:
      return std::int64_t{value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) {
        throw InvalidValueError("Python int too large to convert to SQLite INTEGER");
      }
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      throw WrongTypeError("Error binding parameter " + std::string(member) +
                         ": type '" + std::string(value.type_name()) + "' is not supported");
  }
}

// The member `key` of `record`, or `fallback` when absent.
SqlValue member_or(const Json& record, const char* key, SqlValue fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  return json_to_sql(*it, key);
}

// A nested map member that stands for an empty map when absent or false; a
// true value that is not a map is refused.
const Json& sub_map(const Json& record, const char* key) {
  static const Json& empty = *new Json(Json::object());
  auto it = record.find(key);
  if (it == record.end() || !json_truthy(*it)) return empty;
  if (!it->is_object()) {
    throw WrongTypeError("'" + std::string(key) + "' member must be a map, got " +
                         std::string(it->type_name()));
  }
  return *it;
}

const Json& require_map(const Json& record) {
  if (!record.is_object()) {
    throw WrongTypeError("record must be a map, got " + std::string(record.type_name()));
  }
  return record;
}

SqlValue required_member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw MissingKeyError(python_repr(Json(key)));
  return json_to_sql(*it, key);
}

SqlValue opt_text(const std::optional<std::string>& value) {
  return value ? SqlValue(*value) : SqlValue(std::monostate{});
}

// The six values of an edge row with the edge's whole map as the body.
SqlParams plain_edge_row(const core::MemoryEdge& edge) {
  std::string data = json_dump(edge.to_dict());
  return sql_params(edge.id, edge.source_node, edge.target_node,
                    std::string(core::to_string(edge.relationship.type)), edge.weight.current,
                    std::move(data));
}

// json_dump of the object `record` with its member `key` erased (the same
// text when it has none), written without a copy of the record.
std::string dump_without_member(const Json& record, std::string_view key) {
  if (!record.contains(key)) return json_dump(record);
  const JsonFormat format;
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : record.get_ref<const Json::object_t&>()) {
    if (name == key) continue;
    if (!first) out += ", ";
    first = false;
    json_append_string(out, name, format.ensure_ascii);
    out += ": ";
    json_dump_append(out, value, format, 1);
  }
  out.push_back('}');
  return out;
}

// Records an exported row builder takes at a time from the shared list.
constexpr std::size_t RAW_ROWS_PER_CHUNK = 64;

// The rows of `records` built by `row_of` on every core, each record on one
// thread; the first refusal in record order ends the answer.
template <class RowOf>
RawRows build_raw_rows(std::span<const Json> records, RowOf&& row_of) {
  std::vector<SqlParams> rows(records.size());
  std::vector<std::exception_ptr> refusals(records.size());
  run_in_chunks(records.size(), all_core_slice_workers(), RAW_ROWS_PER_CHUNK, "vornarawrows",
                [&](std::size_t begin, std::size_t end) {
                  for (std::size_t i = begin; i < end; ++i) {
                    try {
                      rows[i] = row_of(records[i]);
                    } catch (...) {
                      refusals[i] = std::current_exception();
                    }
                  }
                });
  RawRows out;
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    if (refusals[i]) {
      rows.resize(i);
      out.refusal = refusals[i];
      break;
    }
  }
  out.rows = std::move(rows);
  return out;
}

// Whether the open transaction survived a failed statement. SQLite rolls the
// whole transaction back on SQLITE_FULL, IOERR, NOMEM and the like; rows
// retried after that would land in autocommit, outside the caller's
// transaction.
bool transaction_survived(Connection& cursor) { return cursor.is_open() && cursor.in_transaction(); }

}  // namespace

const char* const SQLiteBackend::_NODE_UPSERT_SQL =
    "INSERT INTO nodes (id, content, memory_kind, epistemic_classification, state, created_at, data, "
    "accessibility, salience_score, cluster_id, is_gateway, last_accessed, access_count, superseded_by, "
    "supersedes, significant, decay_resistance, has_spec, sensitivity, embedding, consolidated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET "
    "content = excluded.content, "
    "memory_kind = excluded.memory_kind, "
    "epistemic_classification = excluded.epistemic_classification, "
    "state = excluded.state, "
    "created_at = excluded.created_at, "
    "data = excluded.data, "
    "accessibility = excluded.accessibility, "
    "salience_score = excluded.salience_score, "
    "cluster_id = excluded.cluster_id, "
    "is_gateway = excluded.is_gateway, "
    "last_accessed = excluded.last_accessed, "
    "access_count = excluded.access_count, "
    "superseded_by = excluded.superseded_by, "
    "supersedes = excluded.supersedes, "
    "significant = excluded.significant, "
    "decay_resistance = excluded.decay_resistance, "
    "has_spec = excluded.has_spec, "
    "sensitivity = excluded.sensitivity, "
    "embedding = excluded.embedding, "
    "consolidated_at = excluded.consolidated_at";

std::string SQLiteBackend::_node_upsert_sql_with(std::string_view column) {
  std::string sql = _NODE_UPSERT_SQL;
  const std::string name(column);
  const std::size_t values = sql.find(") VALUES (");
  sql.insert(values, ", " + name);
  sql.insert(sql.find(") ON CONFLICT", values), ", ?");
  return sql + ", " + name + " = excluded." + name;
}

SQLiteBackend::NodeRowStatements SQLiteBackend::_node_row_statements_of(std::string_view upsert) {
  constexpr std::string_view kInsert = "INSERT INTO nodes (";
  const std::size_t values = upsert.find(") VALUES (");
  const std::size_t conflict = upsert.find(" ON CONFLICT");
  if (!upsert.starts_with(kInsert) || values == std::string_view::npos || conflict == std::string_view::npos) {
    throw StateError("not a node upsert: " + std::string(upsert.substr(0, 60)));
  }
  NodeRowStatements out;
  out.insert = "INSERT OR IGNORE INTO nodes (" + std::string(upsert.substr(kInsert.size(), conflict - kInsert.size()));
  // The columns in the order of their values: the first is the id, which
  // the update finds its row by (?1).
  std::vector<std::string> columns;
  for (std::string_view rest = upsert.substr(kInsert.size(), values - kInsert.size()); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view column = rest.substr(0, comma);
    while (column.starts_with(' ')) column.remove_prefix(1);
    columns.emplace_back(column);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (columns.size() < 2 || columns.front() != "id") {
    throw StateError("not a node upsert: " + std::string(upsert.substr(0, 60)));
  }
  out.update = "UPDATE OR FAIL nodes SET ";
  for (std::size_t i = 1; i < columns.size(); ++i) {
    out.update += (i > 1 ? ", " : "") + columns[i] + " = ?" + std::to_string(i + 1);
  }
  out.update += " WHERE id = ?1";
  return out;
}

void SQLiteBackend::_write_node_row(Connection& cursor, const SqlParams& row) const {
  const NodeRowStatements* split = _node_row_statements();
  if (split != nullptr) {
    if (cursor.run(split->insert, row) > 0 || cursor.run(split->update, row) > 0) return;
  }
  // Where both left the row unwritten, a constraint refused it: the upsert
  // raises that refusal in SQLite's own words.
  cursor.run(_node_upsert_sql(), row);
}

const char* const SQLiteBackend::_EDGE_UPSERT_SQL =
    "INSERT OR REPLACE INTO edges\n"
    "(id, source_node, target_node, relationship_type, weight, data)\n"
    "VALUES (?, ?, ?, ?, ?, ?)";

const std::array<const char*, 19> SQLiteBackend::_STUB_COLUMNS = {
    "id",           "content",       "memory_kind",   "epistemic_classification",
    "state",        "created_at",    "accessibility", "salience_score",
    "cluster_id",   "is_gateway",    "last_accessed", "access_count",
    "superseded_by", "supersedes",   "significant",   "decay_resistance",
    "has_spec",     "sensitivity",   "consolidated_at",
};

// ---- row building ------------------------------------------------------------------

SqlParams SQLiteBackend::_node_column_values(const core::MemoryNode& node, const std::string& data) const {
  auto blob = _pack_embedding(node.content_embedding, node.id);
  SqlParams row;
  row.reserve(21);
  row.emplace_back(node.id);
  row.emplace_back(node.content);
  row.emplace_back(std::string(core::to_string(node.memory_kind)));
  row.emplace_back(std::string(core::to_string(node.epistemic.classification)));
  row.emplace_back(std::string(core::to_string(node.state)));
  row.emplace_back(format_iso(node.temporal.created_at));
  row.emplace_back(data);
  row.emplace_back(node.accessibility);
  row.emplace_back(node.salience.score);
  row.emplace_back(opt_text(node.cluster_id));
  row.emplace_back(std::int64_t{node.is_gateway ? 1 : 0});
  row.emplace_back(format_iso(node.temporal.last_accessed));
  row.emplace_back(node.temporal.access_count);
  row.emplace_back(opt_text(node.superseded_by));
  row.emplace_back(opt_text(node.supersedes));
  row.emplace_back(std::int64_t{node.significant ? 1 : 0});
  row.emplace_back(node.decay_resistance);
  row.emplace_back(std::int64_t{core::node_carries_spec(node) ? 1 : 0});
  row.emplace_back(opt_text(node.sensitivity));
  row.emplace_back(blob ? SqlValue(SqlBlob{std::move(*blob)}) : SqlValue(std::monostate{}));
  row.emplace_back(node.temporal.consolidated_at ? SqlValue(format_iso(*node.temporal.consolidated_at))
                                                 : SqlValue(std::monostate{}));
  return row;
}

SqlParams SQLiteBackend::_node_row(const core::MemoryNode& node) {
  return _node_column_values(node, node_body_json(node, /*with_content=*/false));
}

SqlParams SQLiteBackend::_edge_row(const core::MemoryEdge& edge) { return plain_edge_row(edge); }

SqlParams SQLiteBackend::_raw_node_columns(const Json& record, const std::string& data) const {
  require_map(record);
  const Json& temporal = sub_map(record, "temporal");
  const Json& salience = sub_map(record, "salience");
  const Json& epistemic = sub_map(record, "epistemic");

  SqlValue id = required_member(record, "id");
  std::string id_text = sql_as_text(id).value_or("");

  std::int64_t has_spec = 0;
  if (auto it = record.find("spec"); it != record.end() && !it->is_null()) {
    has_spec = 1;
  } else {
    for (const auto& name : core::get_node_class().SPEC_FIELD_NAMES) {
      auto field = record.find(name);
      if (field != record.end() && !field->is_null()) {
        has_spec = 1;
        break;
      }
    }
  }

  SqlValue embedding = std::monostate{};
  if (auto it = record.find("content_embedding"); it != record.end() && !it->is_null()) {
    if (!it->is_array()) throw WrongTypeError("content_embedding must be a list of numbers");
    std::vector<double> values;
    values.reserve(it->size());
    for (const auto& component : *it) {
      if (!component.is_number()) throw WrongTypeError("required argument is not a float");
      values.push_back(component.get<double>());
    }
    embedding = SqlBlob{pack_embedding(std::span<const double>(values), _embedding_enc(), id_text)};
  }

  SqlParams row;
  row.reserve(21);
  row.push_back(std::move(id));
  row.push_back(member_or(record, "content", std::string()));
  row.push_back(member_or(record, "memory_kind", std::monostate{}));
  row.push_back(member_or(epistemic, "classification", std::monostate{}));
  row.push_back(member_or(record, "state", std::monostate{}));
  row.push_back(member_or(temporal, "created_at", std::monostate{}));
  row.emplace_back(data);
  row.push_back(member_or(record, "accessibility", 1.0));
  row.push_back(member_or(salience, "score", 0.5));
  row.push_back(member_or(record, "cluster_id", std::monostate{}));
  row.emplace_back(std::int64_t{record.contains("is_gateway") && json_truthy(record["is_gateway"]) ? 1 : 0});
  row.push_back(member_or(temporal, "last_accessed", std::monostate{}));
  row.push_back(member_or(temporal, "access_count", std::int64_t{0}));
  row.push_back(member_or(record, "superseded_by", std::monostate{}));
  row.push_back(member_or(record, "supersedes", std::monostate{}));
  row.emplace_back(std::int64_t{record.contains("significant") && json_truthy(record["significant"]) ? 1 : 0});
  row.push_back(member_or(record, "decay_resistance", 1.0));
  row.emplace_back(has_spec);
  row.push_back(member_or(record, "sensitivity", std::monostate{}));
  row.push_back(std::move(embedding));
  row.push_back(member_or(temporal, "consolidated_at", std::monostate{}));
  return row;
}

// ---- node writes ------------------------------------------------------------------

bool SQLiteBackend::save_node(const NodePtr& node) {
  if (_incident_write_locked.load()) return false;
  _guard_plaintext_record_write("node");
  if (node && !node->_materialized) return true;
  if (!node) return false;
  require_storable_text(*node);
  try {
    _transaction([&](Connection& cursor) {
      _write_node_row(cursor, _node_row(*node));
      _update_last_modified();
    });
    return true;
  } catch (const std::exception& error) {
    note_refused_write(error);
    _log_failed_write("node save refused for " + short_id(node->id), error);
    return false;
  }
}

std::pair<std::int64_t, std::unordered_set<std::string>> SQLiteBackend::_insert_node_rows(
    Connection& cursor, const std::vector<NodePtr>& nodes) {
  std::unordered_set<std::string> unsaved;
  std::vector<const core::MemoryNode*> writable;
  writable.reserve(nodes.size());
  for (const auto& node : nodes) {
    if (node && node->_materialized) writable.push_back(node.get());
  }
  // Serialising and sealing the bodies is most of a row's cost, so a long
  // list builds its rows on several threads; they are written in list
  // order all the same. While the store has no dimension yet, rows are
  // built here up to the first vector that binds one, as one by one.
  std::vector<std::optional<SqlParams>> rows(writable.size());
  std::vector<std::string> refusals(writable.size());
  const auto build = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        rows[i] = _node_row(*writable[i]);
      } catch (const std::exception& error) {
        refusals[i] = cause_text(error);
      }
    }
  };
  std::size_t built = 0;
  for (; built < writable.size() && embedding_dimension() == 0; ++built) build(built, built + 1);
  run_in_slices(writable.size() - built, default_slice_workers(), ROWS_PER_BUILD_THREAD, "vornarows",
                [&](std::size_t begin, std::size_t end) { build(built + begin, built + end); });
  std::vector<std::pair<const core::MemoryNode*, SqlParams>> pending;
  pending.reserve(writable.size());
  for (std::size_t i = 0; i < writable.size(); ++i) {
    if (rows[i]) {
      pending.emplace_back(writable[i], std::move(*rows[i]));
      continue;
    }
    unsaved.insert(writable[i]->id);
    sqlite_backend_rows_logger()->warn("[i-0096] skipping unsavable node {}: {}", short_id(writable[i]->id),
                                       refusals[i]);
  }
  if (pending.empty()) return {0, unsaved};

  try {
    for (const auto& [node, row] : pending) _write_node_row(cursor, row);
    return {static_cast<std::int64_t>(pending.size()), unsaved};
  } catch (const std::exception&) {
    if (!transaction_survived(cursor)) throw;
  }
  // The batch failed on some row: write each row by itself so that only the
  // refused ones are left out. Rows the batch wrote already are rewritten,
  // which the upsert makes harmless.
  std::int64_t saved = 0;
  for (const auto& [node, row] : pending) {
    try {
      _write_node_row(cursor, row);
      ++saved;
    } catch (const std::exception& error) {
      if (!transaction_survived(cursor)) throw;
      unsaved.insert(node->id);
      sqlite_backend_rows_logger()->warn("[i-0096] skipping unsavable node {}: {}", short_id(node->id),
                                         cause_text(error));
    }
  }
  return {saved, unsaved};
}

std::int64_t SQLiteBackend::save_nodes_bulk(const std::vector<NodePtr>& nodes) {
  last_unsaved_node_ids.clear();
  auto all_ids = [&] {
    std::unordered_set<std::string> ids;
    for (const auto& node : nodes) {
      if (node) ids.insert(node->id);
    }
    return ids;
  };
  if (nodes.empty()) return 0;
  if (_incident_write_locked.load()) {
    last_unsaved_node_ids = all_ids();
    return 0;
  }
  _guard_plaintext_record_write("node");
  // Checked for every node before the transaction: one bad text writes nothing.
  for (const auto& node : nodes) {
    if (node && node->_materialized) require_storable_text(*node);
  }
  std::int64_t saved = 0;
  std::unordered_set<std::string> unsaved;
  try {
    _transaction([&](Connection& cursor) {
      auto result = _insert_node_rows(cursor, nodes);
      saved = result.first;
      unsaved = std::move(result.second);
      _update_last_modified();
    });
  } catch (const std::exception& error) {
    last_unsaved_node_ids = all_ids();
    sqlite_backend_rows_logger()->error(
        "[i-0096] bulk node save transaction failed, {} node(s) rolled back and RETAINED dirty: {}", saved,
        cause_text(error));
    return 0;
  }
  last_unsaved_node_ids = std::move(unsaved);
  if (!last_unsaved_node_ids.empty()) {
    sqlite_backend_rows_logger()->warn(
        "[i-0096] bulk node save: {}/{} node(s) unsavable, RETAINED dirty for the next flush (S1482)",
        last_unsaved_node_ids.size(), nodes.size());
  }
  return saved;
}

RawRows SQLiteBackend::raw_node_rows(std::span<const Json> records) const {
  return build_raw_rows(records, [this](const Json& record) {
    require_map(record);
    // The body is the record less its vector, written as json_dump writes
    // the record with that member erased, without a copy of the record.
    const std::string body = dump_without_member(record, "content_embedding");
    SqlParams row = _raw_node_columns(record, body);
    _seal_raw_node_row(row);
    return row;
  });
}

std::int64_t SQLiteBackend::_insert_raw_rows(Connection& cursor, const char* sql, const RawRows& rows) {
  // One statement for the whole list: the connection's cache would look the
  // text up again for every row.
  // The rows outlive each step, so their texts are bound where they are.
  Statement insert(cursor.get(), sql);
  for (const auto& row : rows.rows) {
    insert.bind_all_borrowed(row);
    insert.step();
    insert.reset();
  }
  if (rows.refusal) std::rethrow_exception(rows.refusal);
  return static_cast<std::int64_t>(rows.rows.size());
}

std::int64_t SQLiteBackend::_insert_raw_node_rows(Connection& cursor, const RawRows& rows) {
  const NodeRowStatements* split = _node_row_statements();
  if (split == nullptr) return _insert_raw_rows(cursor, _node_upsert_sql(), rows);
  // As _write_node_row, each statement made once for the whole list.
  Statement insert(cursor.get(), split->insert.c_str());
  Statement update(cursor.get(), split->update.c_str());
  const auto wrote = [&cursor](Statement& statement, const SqlParams& row) {
    statement.bind_all_borrowed(row);
    statement.step();
    statement.reset();
    return sqlite3_changes(cursor.get()) > 0;
  };
  for (const auto& row : rows.rows) {
    if (!wrote(insert, row) && !wrote(update, row)) cursor.run(_node_upsert_sql(), row);
  }
  if (rows.refusal) std::rethrow_exception(rows.refusal);
  return static_cast<std::int64_t>(rows.rows.size());
}

std::int64_t SQLiteBackend::save_nodes_raw_bulk(const std::vector<Json>& records) {
  if (records.empty() || _incident_write_locked.load()) return 0;
  _guard_plaintext_record_write("node");
  const RawRows rows = raw_node_rows(records);
  return _transaction([&](Connection& cursor) {
    const std::int64_t count = _insert_raw_node_rows(cursor, rows);
    _update_last_modified();
    return count;
  });
}

// ---- edge writes ------------------------------------------------------------------

bool SQLiteBackend::save_edge(const EdgePtr& edge) {
  if (_incident_write_locked.load()) return false;
  _guard_plaintext_record_write("edge");
  if (!edge) return false;
  try {
    _transaction([&](Connection& cursor) {
      cursor.run(_EDGE_UPSERT_SQL, plain_edge_row(*edge));
      _update_last_modified();
    });
    return true;
  } catch (const std::exception& error) {
    _log_failed_write("edge save refused for " + short_id(edge->id), error);
    return false;
  }
}

std::pair<std::int64_t, std::vector<EdgeFailure>> SQLiteBackend::_insert_edge_rows(
    Connection& cursor, const std::vector<EdgePtr>& edges) {
  std::vector<EdgeFailure> failures;
  std::vector<std::pair<const EdgePtr*, SqlParams>> pending;
  pending.reserve(edges.size());
  for (const auto& edge : edges) {
    try {
      if (!edge) throw InvalidValueError("edge is null");
      pending.emplace_back(&edge, _edge_row(*edge));
    } catch (const std::exception& error) {
      failures.emplace_back(edge, cause_text(error));
    }
  }
  if (pending.empty()) return {0, failures};

  try {
    for (const auto& [edge, row] : pending) cursor.run(_EDGE_UPSERT_SQL, row);
    return {static_cast<std::int64_t>(pending.size()), failures};
  } catch (const std::exception&) {
    if (!transaction_survived(cursor)) throw;
  }
  std::int64_t saved = 0;
  for (const auto& [edge, row] : pending) {
    try {
      cursor.run(_EDGE_UPSERT_SQL, row);
      ++saved;
    } catch (const std::exception& error) {
      if (!transaction_survived(cursor)) throw;
      failures.emplace_back(*edge, cause_text(error));
    }
  }
  return {saved, failures};
}

std::int64_t SQLiteBackend::save_edges_bulk(const std::vector<EdgePtr>& edges) {
  last_unsaved_edge_ids.clear();
  if (edges.empty() || _incident_write_locked.load()) return 0;
  _guard_plaintext_record_write("edge");
  std::int64_t saved = 0;
  std::vector<EdgeFailure> failures;
  try {
    _transaction([&](Connection& cursor) {
      auto result = _insert_edge_rows(cursor, edges);
      saved = result.first;
      failures = std::move(result.second);
      _update_last_modified();
    });
  } catch (const std::exception& error) {
    for (const auto& edge : edges) {
      if (edge) last_unsaved_edge_ids.insert(edge->id);
    }
    sqlite_backend_rows_logger()->error("[i-0096] bulk edge save transaction failed, {} edge(s) rolled back: {}", saved,
                                        cause_text(error));
    return 0;
  }
  if (!failures.empty()) {
    for (const auto& [edge, cause] : failures) {
      if (edge) last_unsaved_edge_ids.insert(edge->id);
    }
    log_unsavable_edges(failures, static_cast<std::int64_t>(edges.size()), "bulk edge save");
  }
  return saved;
}

RawRows SQLiteBackend::raw_edge_rows(std::span<const Json> records) const {
  return build_raw_rows(records, [this](const Json& record) {
    require_map(record);
    SqlValue id = required_member(record, "id");
    std::string body = _seal_raw_edge_body(sql_as_text(id).value_or(""), json_dump(record));
    const Json& relationship = sub_map(record, "relationship");
    const Json& weight = sub_map(record, "weight");
    return SqlParams{std::move(id), required_member(record, "source_node"), required_member(record, "target_node"),
                     member_or(relationship, "type", std::monostate{}), member_or(weight, "current", 0.0),
                     std::move(body)};
  });
}

std::int64_t SQLiteBackend::save_edges_raw_bulk(const std::vector<Json>& records) {
  if (records.empty() || _incident_write_locked.load()) return 0;
  _guard_plaintext_record_write("edge");
  const RawRows rows = raw_edge_rows(records);
  return _transaction([&](Connection& cursor) {
    const std::int64_t count = _insert_raw_rows(cursor, _EDGE_UPSERT_SQL, rows);
    _update_last_modified();
    return count;
  });
}

// ---- deletions -------------------------------------------------------------------

bool SQLiteBackend::delete_edge(const std::string& edge_id) {
  try {
    return _transaction([&](Connection& cursor) {
      bool deleted = cursor.run("DELETE FROM edges WHERE id = ?", sql_params(edge_id)) > 0;
      if (deleted) _update_last_modified();
      return deleted;
    });
  } catch (const std::exception& error) {
    _log_failed_write("edge delete failed for " + short_id(edge_id), error);
    return false;
  }
}

std::int64_t SQLiteBackend::delete_edges_bulk(const std::vector<std::string>& edge_ids) {
  if (edge_ids.empty() || _incident_write_locked.load()) return 0;
  std::int64_t deleted = 0;
  std::vector<std::string> causes;
  try {
    _transaction([&](Connection& cursor) {
      for (const auto& id : edge_ids) {
        try {
          if (cursor.run("DELETE FROM edges WHERE id = ?", sql_params(id)) > 0) ++deleted;
        } catch (const std::exception& error) {
          if (!transaction_survived(cursor)) throw;
          causes.push_back(cause_text(error));
        }
      }
      if (deleted > 0) _update_last_modified();
    });
  } catch (const std::exception& error) {
    sqlite_backend_rows_logger()->error("[S1550b] bulk edge delete transaction failed, {} edge(s) rolled back: {}",
                                        deleted, cause_text(error));
    return 0;
  }
  if (!causes.empty()) {
    sqlite_backend_rows_logger()->warn("[S1550b] bulk edge delete: {} of {} id(s) failed; first: {}", causes.size(),
                                       edge_ids.size(), causes.front());
  }
  return deleted;
}

bool SQLiteBackend::delete_node(const std::string& node_id) {
  try {
    return _transaction([&](Connection& cursor) {
      cursor.run("DELETE FROM edges WHERE source_node = ? OR target_node = ?", sql_params(node_id, node_id));
      bool deleted = cursor.run("DELETE FROM nodes WHERE id = ?", sql_params(node_id)) > 0;
      if (deleted) _update_last_modified();
      return deleted;
    });
  } catch (const std::exception& error) {
    _log_failed_write("node delete failed for " + short_id(node_id), error);
    return false;
  }
}

}  // namespace vorna::storage

namespace vorna::storage {

namespace {

// Ends an erasure's transaction when the store answered a step with a
// refusal rather than an error.
struct ErasureRefused {
  std::string what;
};

}  // namespace

std::optional<std::int64_t> SQLiteBackend::erase_nodes(const std::vector<std::string>& node_ids,
                                                       const std::vector<NodePtr>& repaired,
                                                       const std::vector<TombstoneEntry>& tombstones) {
  LockScope lock(*_db_lock);
  // Zeroed as they go, whatever a caller set on this connection before.
  if (!is_memory()) _conn.exec("PRAGMA secure_delete = ON");
  ErasedBytes captured;
  std::int64_t deleted = 0;
  std::vector<std::string> gone_ids;
  try {
    _transaction([&](Connection& cursor) {
      // A failed statement may end the whole transaction (SQLite does so on a
      // full disk): the steps after it must not go on in autocommit.
      const auto still_open = [&] {
        if (!transaction_survived(cursor)) throw ErasureRefused{"the store ended the erasure's transaction"};
      };
      for (const std::string& id : node_ids) {
        cursor.execute_each_uncached("SELECT content, data, embedding FROM nodes WHERE id = ?", sql_params(id),
                                     [&](SqlRow&& row) {
                                       const auto text = [&](std::size_t i) -> std::string {
                                         if (const auto* blob = std::get_if<SqlBlob>(&row.at(i))) return blob->bytes;
                                         return sql_as_text(row.at(i)).value_or("");
                                       };
                                       const std::string content = text(0);
                                       const bool sealed = content == core::ENCRYPTED_CONTENT_SENTINEL;
                                       if (!sealed) captured.add(content);
                                       // A sealed row's data is its whole record; a plain row's
                                       // data repeats the content beside fields every row shares.
                                       const std::string data = text(1);
                                       if (sealed && !data.starts_with(COLD_SENTINEL_PREFIX)) captured.add(data);
                                       captured.add(text(2));
                                       // The row's record holds its id followed at once by its
                                       // content: every older copy of the row, whose sealed data
                                       // was sealed anew at each write, holds that junction too,
                                       // and nothing else does (a tombstone or an index holds
                                       // the id before other bytes).
                                       if (id.size() >= 16) captured.add(id.substr(id.size() - 16) + content.substr(0, 16));
                                     });
        const bool gone = delete_node(id);
        still_open();
        if (gone) {
          ++deleted;
          gone_ids.push_back(id);
        } else if (node_exists(id)) {
          throw ErasureRefused{"the store kept " + short_id(id)};
        }
      }
      for (const NodePtr& node : repaired) {
        const bool saved = save_node(node);
        still_open();
        if (!saved) throw ErasureRefused{"the store did not write " + short_id(node->id)};
      }
      // The purge that makes the deletion final is owed from the moment the
      // rows go: recorded with them, so a crash or a full disk before it is
      // done leaves it to the next purge.
      if (!is_memory() && !gone_ids.empty()) {
        _add_pending_purge(cursor, gone_ids);
        still_open();
      }
      // The record of the forget commits with the deletion: a death at any
      // point leaves the rows whole with no tombstone, or gone with theirs.
      if (!tombstones.empty()) {
        _ensure_tombstones(cursor);
        _insert_tombstones(cursor, tombstones);
        _update_last_modified();
        still_open();
      }
    });
  } catch (const ErasureRefused& refusal) {
    sqlite_backend_rows_logger()->warn("erasure of {} node(s) refused, nothing changed: {}", node_ids.size(),
                                       refusal.what);
    return std::nullopt;
  }
  for (const std::string& value : captured.values()) _erased.add(value);
  _erased_ids.insert(gone_ids.begin(), gone_ids.end());
  return deleted;
}

}  // namespace vorna::storage
