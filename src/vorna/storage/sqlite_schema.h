#pragma once

#include <array>
#include <string_view>

// Every definition of the SQLite store file, in one place. The schema step,
// the migration and the bulk-load window take their statements from here.
namespace vorna::storage::schema {

inline constexpr std::string_view CREATE_METADATA =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)";

// The node table's seven defined columns; the migration adds the rest.
inline constexpr std::string_view CREATE_NODES =
    "CREATE TABLE IF NOT EXISTS nodes ("
    "id TEXT PRIMARY KEY, "
    "content TEXT NOT NULL, "
    "memory_kind TEXT, "
    "epistemic_classification TEXT, "
    "state TEXT, "
    "created_at TEXT, "
    "data JSON NOT NULL)";

inline constexpr std::string_view CREATE_EDGES =
    "CREATE TABLE IF NOT EXISTS edges ("
    "id TEXT PRIMARY KEY, "
    "source_node TEXT NOT NULL, "
    "target_node TEXT NOT NULL, "
    "relationship_type TEXT, "
    "weight REAL, "
    "data JSON NOT NULL, "
    "FOREIGN KEY (source_node) REFERENCES nodes(id) ON DELETE CASCADE, "
    "FOREIGN KEY (target_node) REFERENCES nodes(id) ON DELETE CASCADE)";

inline constexpr std::string_view CREATE_STAGING_QUEUE =
    "CREATE TABLE IF NOT EXISTS staging_queue ("
    "id TEXT PRIMARY KEY, "
    "priority INTEGER NOT NULL DEFAULT 0, "
    "insertion_order INTEGER NOT NULL, "
    "task_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL)";

inline constexpr std::string_view CREATE_TOMBSTONES =
    "CREATE TABLE IF NOT EXISTS tombstones ("
    "node_id TEXT PRIMARY KEY, "
    "forgotten_at TEXT NOT NULL)";

inline constexpr std::string_view CREATE_IDX_NODES_KIND =
    "CREATE INDEX IF NOT EXISTS idx_nodes_kind ON nodes(memory_kind)";
inline constexpr std::string_view CREATE_IDX_NODES_STATE =
    "CREATE INDEX IF NOT EXISTS idx_nodes_state ON nodes(state)";
inline constexpr std::string_view CREATE_IDX_NODES_CLASSIFICATION =
    "CREATE INDEX IF NOT EXISTS idx_nodes_classification ON nodes(epistemic_classification)";
inline constexpr std::string_view CREATE_IDX_STAGING_PRIORITY_ORDER =
    "CREATE INDEX IF NOT EXISTS idx_staging_priority_order ON staging_queue(priority, insertion_order)";
// These two follow the migration: superseded_by is a migrated column.
inline constexpr std::string_view CREATE_IDX_NODES_SUPERSEDED_BY =
    "CREATE INDEX IF NOT EXISTS idx_nodes_superseded_by ON nodes(superseded_by)";
inline constexpr std::string_view CREATE_IDX_NODES_CREATED_AT =
    "CREATE INDEX IF NOT EXISTS idx_nodes_created_at ON nodes(created_at DESC)";

struct NamedStatement {
  std::string_view name;
  std::string_view sql;
};

// The edge indexes, which a bulk-load window drops and rebuilds.
inline constexpr std::array<NamedStatement, 3> EDGE_INDEXES = {{
    {"idx_edges_source", "CREATE INDEX IF NOT EXISTS idx_edges_source ON edges(source_node)"},
    {"idx_edges_target", "CREATE INDEX IF NOT EXISTS idx_edges_target ON edges(target_node)"},
    {"idx_edges_type", "CREATE INDEX IF NOT EXISTS idx_edges_type ON edges(relationship_type)"},
}};

// Objects whose presence makes a store complete (with "created_at" and a
// current "schema_version").
inline constexpr std::array<std::string_view, 13> SCHEMA_OBJECTS = {
    "metadata",           "nodes",
    "edges",              "staging_queue",
    "idx_nodes_kind",     "idx_nodes_state",
    "idx_nodes_classification", "idx_nodes_superseded_by",
    "idx_nodes_created_at", "idx_edges_source",
    "idx_edges_target",   "idx_edges_type",
    "idx_staging_priority_order",
};

// The node columns that the migration adds, in table order, with their definitions.
inline constexpr std::array<NamedStatement, 14> MIGRATED_NODE_COLUMNS = {{
    {"accessibility", "REAL DEFAULT 1.0"},
    {"salience_score", "REAL DEFAULT 0.5"},
    {"cluster_id", "TEXT"},
    {"is_gateway", "INTEGER DEFAULT 0"},
    {"last_accessed", "TEXT"},
    {"access_count", "INTEGER DEFAULT 0"},
    {"superseded_by", "TEXT"},
    {"supersedes", "TEXT"},
    {"significant", "INTEGER DEFAULT 0"},
    {"decay_resistance", "REAL DEFAULT 1.0"},
    {"has_spec", "INTEGER DEFAULT 0"},
    {"sensitivity", "TEXT"},
    {"embedding", "BLOB"},
    {"consolidated_at", "TEXT"},
}};

// The indexes over migrated columns, made by a migration that added a column.
inline constexpr std::array<std::string_view, 3> MIGRATION_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_nodes_has_spec ON nodes(has_spec)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_is_gateway ON nodes(is_gateway)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_cluster ON nodes(cluster_id)",
};

// The store's own tables: the only names PRAGMA table_info is run on.
inline constexpr std::array<std::string_view, 5> OWN_TABLES = {
    "metadata", "nodes", "edges", "staging_queue", "tombstones"};

}  // namespace vorna::storage::schema
