/*
 * Gives tests a store they can open, steer and inspect from outside. The factory at the end builds
 * the backend subclass, whose using-declarations make inner steps of the engine callable from a
 * test. Batches reach the two row-insert overrides, which write on the connection passed in and
 * answer with a saved count plus the refused rows. A test fills the set of refused ids beforehand
 * to force partial failure, then compares the answer with the row counts.
 */
#pragma once

// Test support for the SQLite store engine: a concrete store whose node and
// edge row operations are minimal raw inserts, so the engine (schema,
// transactions, sessions, reclaim, queue) can be exercised on its own.

#include <memory>
#include <stdexcept>
#include <string>

#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "graph_fixtures.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage::testing {

class EngineTestBackend : public SQLiteBackend {
 public:
  EngineTestBackend(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {}

  using SQLiteBackend::_detect_encrypted_marker;
  using SQLiteBackend::_ensure_tombstones;
  using SQLiteBackend::_get_existing_columns;
  using SQLiteBackend::_guard_plaintext_record_write;
  using SQLiteBackend::_is_new_database;
  using SQLiteBackend::_refuse_plaintext_records;
  using SQLiteBackend::_created_at;
  using SQLiteBackend::_tombstones_table_exists;
  using SQLiteBackend::_transaction;
  using SQLiteBackend::_update_last_modified;
  using SQLiteBackend::conn;

  // Node ids whose row insert is made to fail, as a refused row would.
  std::unordered_set<std::string> refuse_node_ids;

  // ---- the contract's row operations are not part of these tests ----
  bool save_node(const NodePtr&) override { throw unused(); }
  NodePtr load_node(const std::string&) override { throw unused(); }
  bool delete_node(const std::string&) override { throw unused(); }
  bool node_exists(const std::string&) override { throw unused(); }
  std::vector<NodePtr> load_all_nodes() override { throw unused(); }
  bool save_edge(const EdgePtr&) override { throw unused(); }
  EdgePtr load_edge(const std::string&) override { throw unused(); }
  bool delete_edge(const std::string&) override { throw unused(); }
  bool edge_exists(const std::string&) override { throw unused(); }
  std::vector<EdgePtr> load_all_edges() override { throw unused(); }
  std::vector<EdgePtr> load_edges_for_node(const std::string&) override { throw unused(); }
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>&) override { throw unused(); }
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>&) override { throw unused(); }

  std::int64_t count_nodes() override { return count("nodes"); }
  std::int64_t count_edges() override { return count("edges"); }

  // The table name is joined into the SQL because SQLite cannot bind an identifier, so pass only
  // fixed names. A missing table throws SqliteError; -1 would mean an unreadable count, distinct
  // from the 0 of an empty table.
  std::int64_t count(const std::string& table) {
    auto rows = execute_raw("SELECT COUNT(*) FROM " + table);
    return sql_as_int(rows.at(0).at(0)).value_or(-1);
  }

 protected:
  // One refused row does not end the batch. Given three nodes, one not materialized and one
  // refused, the answer is {1, {refused id}}: the skipped node appears in neither part.
  std::pair<std::int64_t, std::unordered_set<std::string>> _insert_node_rows(
      Connection& cursor, const std::vector<NodePtr>& nodes) override {
    std::int64_t saved = 0;
    std::unordered_set<std::string> unsaved;
    for (const auto& node : nodes) {
      // Tested before the refusal set, so an unmaterialized node is never reported as unsaved,
      // even when its id is listed there.
      if (!node->_materialized) continue;
      try {
        // Thrown before any SQL runs and caught just below; 19 is SQLITE_CONSTRAINT, so it takes
        // the same path as a real constraint failure.
        if (refuse_node_ids.count(node->id) != 0) {
          throw SqliteError(19, 19, "NOT NULL constraint failed: nodes.content");
        }
        cursor.run("INSERT INTO nodes (id, content, data) VALUES (?, ?, ?)",
                   sql_params(node->id, node->content, "{}"));
        ++saved;
      } catch (const SqliteError&) {
        // Being a set, it holds an id refused twice only once.
        unsaved.insert(node->id);
      }
    }
    return {saved, unsaved};
  }

  // Each edge ends up either counted or listed, so on return the count plus the number of failures
  // equals the batch size. Failures keep input order.
  std::pair<std::int64_t, std::vector<EdgeFailure>> _insert_edge_rows(
      Connection& cursor, const std::vector<EdgePtr>& edges) override {
    std::int64_t saved = 0;
    std::vector<EdgeFailure> failures;
    for (const auto& edge : edges) {
      try {
        cursor.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, ?, ?, '{}')",
                   sql_params(edge->id, edge->source_node, edge->target_node));
        ++saved;
      } catch (const SqliteError& error) {
        // The text carries the error's kind in front, such as "IntegrityError: " for a constraint
        // failure.
        failures.emplace_back(edge, cause_text(error));
      }
    }
    return {saved, failures};
  }

 private:
  static std::logic_error unused() { return std::logic_error("row operation not used by engine tests"); }
};

inline std::unique_ptr<EngineTestBackend> open_test_store(const std::filesystem::path& path,
                                                          const SQLiteBackendOptions& options = {}) {
  return SQLiteBackend::open<EngineTestBackend>(path, options);
}

inline EdgePtr make_edge(const std::string& id, const std::string& source, const std::string& target) {
  auto edge = std::make_shared<core::MemoryEdge>();
  edge->id = id;
  edge->source_node = source;
  edge->target_node = target;
  return edge;
}

using vorna::testing::make_node;

}  // namespace vorna::storage::testing
