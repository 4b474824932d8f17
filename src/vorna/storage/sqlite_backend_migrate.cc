// Schema migration of SQLiteBackend.

#include <cmath>

#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_schema.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_migrate_logger() { return get_logger("vorna.storage.sqlite_backend"); }

// A spec-field name placed into the backfill's JSON paths: only plain
// identifiers, so no name can change what the statement does.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string spec_test_sql() {
  std::vector<std::string> names;
  for (const auto& name : core::get_node_class().SPEC_FIELD_NAMES) {
    if (is_plain_identifier(name)) names.push_back(name);
  }
  names.emplace_back("spec");
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " OR ";
    out += "json_extract(data, '$." + names[i] + "') IS NOT NULL";
  }
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// The vector of a stored JSON array, or nothing when the text is not a
// non-empty array of numbers.
std::optional<std::vector<double>> parse_vector(const std::string& text) {
  try {
    Json value = json_parse(text);
    if (!value.is_array() || value.empty()) return std::nullopt;
    std::vector<double> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      if (!element.is_number() || element.is_boolean()) return std::nullopt;
      out.push_back(element.get<double>());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void SQLiteBackend::_migrate_schema() {
  const auto present = _get_existing_columns("nodes");
  std::vector<std::string> added;
  for (const auto& column : schema::MIGRATED_NODE_COLUMNS) {
    if (present.count(std::string(column.name)) == 0) added.emplace_back(column.name);
  }
  if (added.empty()) return;

  // Columns, indexes, backfills and the version stamp form one transaction:
  // a failure leaves the store as it was, and the next open migrates again.
  // So may an interrupt, at any of its statements; the watch stops the
  // commit and the checkpoint after it, which run no progress handler.
  InterruptibleSteps interruptible;
  InterruptWatch stop_commit([this] { _conn.interrupt_running(); });
  _conn.exec("BEGIN IMMEDIATE");
  try {
    for (const auto& column : schema::MIGRATED_NODE_COLUMNS) {
      if (present.count(std::string(column.name)) != 0) continue;
      _conn.exec("ALTER TABLE nodes ADD COLUMN " + std::string(column.name) + " " + std::string(column.sql));
    }
    sqlite_backend_migrate_logger()->info("MS-1 schema migration: added columns {}", join_names(added));
    for (auto index : schema::MIGRATION_INDEXES) _conn.exec(index);

    auto count_value = _conn.query_value("SELECT COUNT(*) FROM nodes");
    const std::int64_t count = count_value ? sql_as_int(*count_value).value_or(0) : 0;
    if (count > 0) {
      sqlite_backend_migrate_logger()->info("  Backfilling {} nodes from JSON data...", count);
      // Rows whose body is not JSON (sealed by an encrypted store, or
      // damaged) are left out, so that one bad row neither blocks nor voids
      // the backfill of the others; their columns fill in when they are saved.
      auto bad = _conn.query_value("SELECT COUNT(*) FROM nodes WHERE NOT json_valid(data)");
      const std::int64_t invalid = bad ? sql_as_int(*bad).value_or(0) : 0;
      _conn.run(
          "UPDATE nodes SET "
          "accessibility = COALESCE(json_extract(data, '$.accessibility'), 1.0), "
          "salience_score = COALESCE(json_extract(data, '$.salience.score'), 0.5), "
          "cluster_id = json_extract(data, '$.cluster_id'), "
          "is_gateway = COALESCE(json_extract(data, '$.is_gateway'), 0), "
          "last_accessed = json_extract(data, '$.temporal.last_accessed'), "
          "access_count = COALESCE(json_extract(data, '$.temporal.access_count'), 0), "
          "superseded_by = json_extract(data, '$.superseded_by'), "
          "supersedes = json_extract(data, '$.supersedes'), "
          "significant = COALESCE(json_extract(data, '$.significant'), 0), "
          "decay_resistance = COALESCE(json_extract(data, '$.decay_resistance'), 1.0), "
          "sensitivity = json_extract(data, '$.sensitivity'), "
          "has_spec = CASE WHEN (" + spec_test_sql() + ") THEN 1 ELSE 0 END, "
          "consolidated_at = json_extract(data, '$.temporal.consolidated_at') "
          "WHERE json_valid(data)");
      if (invalid > 0) {
        sqlite_backend_migrate_logger()->warn(
            "  SQL backfill skipped (encrypted/non-JSON data). Indexed columns will populate on node save.");
      }

      auto rows = _conn.execute(
          "SELECT id, embedding_json FROM ("
          "SELECT id, CASE WHEN json_valid(data) THEN json_extract(data, '$.content_embedding') END "
          "AS embedding_json FROM nodes) WHERE embedding_json IS NOT NULL");
      std::int64_t embedded = 0;
      for (const auto& row : rows) {
        // The writes are short statements, which end before the library
        // looks at the interrupt request: it is looked at here.
        // The pages written so far go to the log there too, so that the
        // commit has little left to write.
        if (embedded % 256 == 0) {
          step_interruption_point();
          _conn.flush_cache();
        }
        auto text = sql_as_text(row.at(1));
        if (!text || text->empty()) continue;
        auto vector = parse_vector(*text);
        if (!vector) continue;
        _conn.run("UPDATE nodes SET embedding = ? WHERE id = ?",
                  sql_params(SqlBlob{pack_embedding(std::span<const double>(*vector))}, row.at(0)));
        ++embedded;
      }
      if (invalid > 0) {
        sqlite_backend_migrate_logger()->warn("  Embedding backfill skipped (encrypted/non-JSON data).");
      }
      sqlite_backend_migrate_logger()->info("  Backfilled {} embeddings to BLOB column", embedded);
    }
    step_interruption_point();
    _conn.flush_cache();
    step_interruption_point();
    _conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
              sql_params("schema_version", schema_version()));
    _conn.exec("COMMIT");
  } catch (...) {
    if (_conn.in_transaction()) _conn.exec("ROLLBACK");
    throw;
  }
  sqlite_backend_migrate_logger()->info("MS-1 schema migration complete (v{})", schema_version());
}

}  // namespace vorna::storage
