// Opening-time upkeep of the encrypted store: the sealed column migration and the self-heal of plaintext rows.

#include <sqlite3.h>

#include <iterator>
#include <string>
#include <vector>

#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/plaintext_heal_scan.h"
#include "vorna/storage/sqlite_range_scan.h"
#include "vorna/storage/sqlite_schema.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& encrypted_sqlite_backend_migrate_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
}

std::string text_of(const SqlValue& value) { return sql_as_text(value).value_or(std::string()); }

// A JSON scalar as a column value; null (and any container) as NULL.
SqlValue json_to_sql(const Json& value) {
  if (value.is_boolean()) return SqlValue(static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
  if (value.is_number_integer()) return SqlValue(value.get<std::int64_t>());
  if (value.is_number()) return SqlValue(value.get<double>());
  if (value.is_string()) return SqlValue(value.get<std::string>());
  return SqlValue(std::monostate{});
}

// The member's value when present (null included), else `fallback`.
SqlValue member_or(const Json& map, const char* key, const SqlValue& fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : json_to_sql(*it);
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The vector of a record's content_embedding: nothing when it is missing,
// not a list, empty, or holds anything but numbers.
std::optional<std::vector<float>> record_vector(const Json& map) {
  auto it = map.find("content_embedding");
  if (it == map.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    if (!element.is_number() || element.is_boolean()) return std::nullopt;
    out.push_back(element.get<float>());
  }
  return out;
}

// The id as the heal names a row: its first 8 characters.
std::string short_id8(const std::string& id) { return id.empty() ? "(empty)" : short_id(id); }

// Rows of a backfill between two looks at the interrupt request.
constexpr std::int64_t kRowsBetweenInterruptChecks = 256;
// Rows of a backfill between two writes of its changed pages to the log
// (a multiple of the above).
constexpr std::int64_t kRowsBetweenCacheFlushes = 1024;

constexpr const char* kStampSql = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";

}  // namespace

// ---- column migration -----------------------------------------------------------

void EncryptedSQLiteBackend::_migrate_schema() {
  LockScope lock(db_lock());
  _migrate_schema_locked();
}

void EncryptedSQLiteBackend::_migrate_schema_locked() {
  const auto present = _get_existing_columns("nodes");
  std::vector<std::string> added;
  for (const auto& column : schema::MIGRATED_NODE_COLUMNS) {
    if (present.count(std::string(column.name)) == 0) added.emplace_back(column.name);
  }

  if (present.count("content_fingerprint") != 0) {
    // Digests of the plaintext let anyone holding the file confirm guesses.
    const std::int64_t blanked =
        conn().run("UPDATE nodes SET content_fingerprint = NULL WHERE content_fingerprint IS NOT NULL");
    if (blanked > 0) {
      encrypted_sqlite_backend_migrate_logger()->warn(
          "[i-0118] blanked {} plaintext content_fingerprint value(s) (S1515: offline-guessable md5 of "
          "pre-encryption content). Stop the daemon and run sqlite3 <store> \"PRAGMA wal_checkpoint(TRUNCATE); "
          "VACUUM;\" to also checkpoint the WAL and VACUUM -- until then the old values persist in freed pages.",
          blanked);
      if (!is_memory()) conn().execute_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }

  if (added.empty()) {
    auto stored = conn().query_value("SELECT value FROM metadata WHERE key = 'schema_version'");
    const std::string current = stored && !sql_is_null(*stored) ? text_of(*stored) : std::string("0.0.0");
    if (current >= std::string(SCHEMA_VERSION)) return;
    encrypted_sqlite_backend_migrate_logger()->info(
        "MS-1 encrypted: version catch-up {} -> {} (skipping the blocking full-decrypt rebackfill; stub columns "
        "self-heal on save, blob is source of truth)",
        current, SCHEMA_VERSION);
    conn().run(kStampSql, sql_params("schema_version", SCHEMA_VERSION));
    return;
  }

  // Columns, indexes, backfill and stamp form one transaction: a failure
  // leaves the store as it was, and the next open migrates again. So may an
  // interrupt, at any of its statements. The backfill writes its pages to
  // the log as it goes, so that the commit has little left to write; the
  // commit and the checkpoint after it run no progress handler, so the
  // watch stops them from outside (a commit not yet begun is not made; a
  // checkpoint cut short leaves the rest to a later one).
  InterruptibleSteps interruptible;
  InterruptWatch stop_commit([this] { conn().interrupt_running(); });
  _transaction([&](Connection& cursor) {
    for (const auto& column : schema::MIGRATED_NODE_COLUMNS) {
      if (present.count(std::string(column.name)) != 0) continue;
      cursor.exec("ALTER TABLE nodes ADD COLUMN " + std::string(column.name) + " " + std::string(column.sql));
    }
    encrypted_sqlite_backend_migrate_logger()->info("MS-1 encrypted schema migration: added columns {}",
                                                    python_repr(Json(added)));
    for (auto index : schema::MIGRATION_INDEXES) cursor.exec(index);
    cursor.run(kStampSql, sql_params("schema_version", SCHEMA_VERSION));

    auto count_value = cursor.query_value("SELECT COUNT(*) FROM nodes");
    const std::int64_t count = count_value ? sql_as_int(*count_value).value_or(0) : 0;
    if (count > 0) {
      encrypted_sqlite_backend_migrate_logger()->info("  Backfilling {} encrypted nodes (decrypt + extract)...", count);
      std::vector<std::string> spec_fields = core::get_node_class().SPEC_FIELD_NAMES;
      spec_fields.emplace_back("spec");
      std::int64_t backfilled = 0;
      std::int64_t embedded = 0;
      for (const auto& row : cursor.execute_uncached("SELECT id, data FROM nodes")) {
        // Each row's writes are short statements, which end before the
        // library looks at the interrupt request: it is looked at here.
        // The pages written so far go to the log here too, where an
        // interrupt still ends the migration, so that the commit has
        // little left to write.
        if (backfilled % kRowsBetweenInterruptChecks == 0) {
          step_interruption_point();
          if (backfilled % kRowsBetweenCacheFlushes == 0) cursor.flush_cache();
        }
        const std::string id = text_of(row.at(0));
        Json map;
        try {
          map = json_parse(_enc->decrypt_record(text_of(row.at(1)), "nodes", id).get_str());
        } catch (const StorageEncryptionError& error) {
          if (error.kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw;
        } catch (const ParseError&) {
        } catch (const core::SecureContentError&) {
        }
        // A row that does not open, parse or form a map keeps the defaults
        // until its node is saved again; it never fails the open.
        if (!map.is_object()) {
          encrypted_sqlite_backend_migrate_logger()->debug("  Skip backfill for {} (decrypt/parse failed)", id);
          continue;
        }
        const Json salience = map.contains("salience") ? map["salience"] : Json::object();
        const Json temporal = map.contains("temporal") ? map["temporal"] : Json::object();
        const bool temporal_map = temporal.is_object();
        bool has_spec = false;
        for (const auto& field : spec_fields) {
          auto it = map.find(field);
          has_spec = has_spec || (it != map.end() && !it->is_null());
        }
        SqlParams values{
            member_or(map, "accessibility", SqlValue(1.0)),
            salience.is_object() ? member_or(salience, "score", SqlValue(0.5)) : SqlValue(0.5),
            member_or(map, "cluster_id", SqlValue(std::monostate{})),
            SqlValue(static_cast<std::int64_t>(map.contains("is_gateway") && truthy(map["is_gateway"]) ? 1 : 0)),
            temporal_map ? member_or(temporal, "last_accessed", SqlValue(std::monostate{}))
                         : SqlValue(std::monostate{}),
            temporal_map ? member_or(temporal, "access_count", SqlValue(std::int64_t{0})) : SqlValue(std::int64_t{0}),
            member_or(map, "superseded_by", SqlValue(std::monostate{})),
            member_or(map, "supersedes", SqlValue(std::monostate{})),
            SqlValue(static_cast<std::int64_t>(map.contains("significant") && truthy(map["significant"]) ? 1 : 0)),
            member_or(map, "decay_resistance", SqlValue(1.0)),
            SqlValue(static_cast<std::int64_t>(has_spec ? 1 : 0)),
            member_or(map, "sensitivity", SqlValue(std::monostate{})),
            temporal_map ? member_or(temporal, "consolidated_at", SqlValue(std::monostate{}))
                         : SqlValue(std::monostate{}),
            SqlValue(id)};
        cursor.run(
            "UPDATE nodes SET accessibility = ?, salience_score = ?, cluster_id = ?, is_gateway = ?, "
            "last_accessed = ?, access_count = ?, superseded_by = ?, supersedes = ?, significant = ?, "
            "decay_resistance = ?, has_spec = ?, sensitivity = ?, consolidated_at = ? WHERE id = ?",
            values);
        if (auto vector = record_vector(map)) {
          if (auto blob = _pack_embedding(vector, id)) {
            cursor.run("UPDATE nodes SET embedding = ? WHERE id = ?", sql_params(SqlBlob{std::move(*blob)}, id));
            ++embedded;
          }
        }
        ++backfilled;
      }
      encrypted_sqlite_backend_migrate_logger()->info("  Backfilled {}/{} nodes ({} embeddings)", backfilled, count,
                                                      embedded);
    }
    step_interruption_point();
    cursor.flush_cache();
    step_interruption_point();
    cursor.run(kStampSql, sql_params("schema_version", SCHEMA_VERSION));
  });
  encrypted_sqlite_backend_migrate_logger()->info("MS-1 encrypted schema migration complete (v{})", SCHEMA_VERSION);
}

void EncryptedSQLiteBackend::_add_content_tag_column() {
  _set_aside_older_content_tag_check();
  LockScope lock(db_lock());
  const bool present = _get_existing_columns("nodes").count("content_tag") != 0;
  const bool indexed =
      conn().query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_nodes_content_tag'").has_value();
  const bool guarded = conn()
                           .query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                      sql_params(std::string(NODES_CONTENT_TAG_STALE_TRIGGER)))
                           .has_value();
  bool entered_kept = conn()
                          .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                     sql_params(std::string(ENTERED_CONTENT_TAGS_TABLE)))
                          .has_value();
  for (const std::string_view trigger : ENTERED_CONTENT_TAGS_TRIGGER_NAMES) {
    entered_kept = entered_kept && conn()
                                       .query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                                  sql_params(std::string(trigger)))
                                       .has_value();
  }
  const std::string insert_trigger(ENTERED_CONTENT_TAGS_TRIGGER_NAMES[0]);
  const bool insert_guarded =
      !conn()
           .query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ? AND instr(sql, ?) = 0",
                      sql_params(insert_trigger, std::string(ENTERED_CONTENT_TAGS_INSERT_GUARD)))
           .has_value();
  if (present && indexed && guarded && entered_kept && insert_guarded) return;
  // The index is built over every row of the table, in the transaction
  // below: an interrupt ends it at once, rolled back, and the next open
  // adds it again.
  InterruptibleSteps interruptible;
  // The rows a store had before the column get NULL: not entered yet, so
  // the look-up refuses until complete_content_lookup has entered them. A
  // store tagged before the trigger keeps its tags, but its check row holds
  // the bare check, not content_tag_stamp's: the walk checks every tag
  // against its record before the look-up answers from them.
  _transaction([&](Connection& cursor) {
    if (!present) cursor.exec("ALTER TABLE nodes ADD COLUMN content_tag BLOB");
    cursor.exec(CREATE_IDX_NODES_CONTENT_TAG);
    cursor.exec(CREATE_TRIGGER_NODES_CONTENT_TAG_STALE);
    cursor.exec(CREATE_ENTERED_CONTENT_TAGS);
    // One an earlier build made fires for every insert: made again with its guard.
    if (!insert_guarded) cursor.exec("DROP TRIGGER IF EXISTS " + insert_trigger);
    for (const std::string_view trigger : CREATE_ENTERED_CONTENT_TAGS_TRIGGERS) cursor.exec(trigger);
  });
  if (!present && !_tables_made_now) {
    encrypted_sqlite_backend_migrate_logger()->info("encrypted schema migration: added column content_tag");
  }
}

void EncryptedSQLiteBackend::_set_aside_older_content_tag_check() {
  // A check row other than this build's stamp is most often an older
  // build's: that build answers its look-up from its tags alone while every
  // row has one and the row names its key, and it looks for a tag as it
  // stores them, bare, so it would miss each row this build writes (with
  // its fresh bytes) and call a held content new. The row goes before this
  // build writes anything, in a commit of its own, so that at whatever
  // point this start is cut short the older build's look-up cannot tell
  // (and reads the records) rather than answer wrongly. This build checks
  // every tag again before it trusts them whatever the row held, and its
  // walk stamps the row once they are all right.
  try {
    const std::string stamp = content_tag_stamp(_enc->content_tag_check());
    const std::string key(CONTENT_TAG_CHECK_KEY);
    constexpr const char* kOlderCheck = "SELECT 1 FROM metadata WHERE key = ? AND value IS NOT ?";
    {
      LockScope lock(db_lock());
      if (!conn().query_one(kOlderCheck, sql_params(key, stamp))) return;
    }
    _transaction([&](Connection& cursor) {
      cursor.run("DELETE FROM metadata WHERE key = ? AND value IS NOT ?", sql_params(key, stamp));
    });
  } catch (const SqliteError& error) {
    // A store this process cannot write (a read-only file or folder) gets
    // no row of this build's either; any other failure ends the open, as a
    // migration step's does, before this build has written a row.
    if (error.code() != SQLITE_READONLY) throw;
    encrypted_sqlite_backend_migrate_logger()->debug("older content look-up check not set aside: {}", error.what());
  }
}

// ---- plaintext self-heal ------------------------------------------------------------

void EncryptedSQLiteBackend::_auto_encrypt_plaintext_nodes() {
  std::vector<SqlRow> nodes;
  std::vector<SqlRow> edges;
  // A read of the file started before the open (while the key was derived)
  // stands for this one when nothing was committed to the file since.
  std::optional<PlaintextRows> ahead;
  if (std::shared_ptr<PlaintextHealScan> scan = std::exchange(_heal_scan_ahead, nullptr)) ahead = scan->take();
  if (ahead) {
    nodes = std::move(ahead->nodes);
    edges = std::move(ahead->edges);
  } else {
    _read_plaintext_rows(nodes, edges);
  }
  _seal_plaintext_rows(nodes, edges);
}

void EncryptedSQLiteBackend::_read_plaintext_rows(std::vector<SqlRow>& nodes, std::vector<SqlRow>& edges) {
  {
    LockScope lock(db_lock());
    if (std::optional<PlaintextRows> indexed = read_plaintext_rows_by_index(conn())) {
      nodes = std::move(indexed->nodes);
      edges = std::move(indexed->edges);
      return;
    }
  }
  const std::string plain_node = plaintext_node_condition();
  const std::string plain_edge = plaintext_edge_condition();
  // Without the indexes both tables are read whole, most often to find
  // nothing: the read is split over rowid ranges on several threads when
  // the store can read so, and the parts give the rows in the order one
  // scan gives.
  auto gather_ranged = [this](std::vector<SqlRow>& into, const char* table, const char* columns,
                              const std::string& where) {
    RangeScan scan{table, columns};
    scan.where = where;
    read_balanced(scan, default_slice_workers());
    std::vector<PartState<std::vector<SqlRow>>> parts(scan.parts);
    const bool read = _scan_ranges(scan, [&parts](std::size_t at, sqlite3_stmt* stmt) {
      parts[at]->push_back(row_values(stmt));
      return true;
    });
    if (!read) return false;
    into = join_parts(parts, [](PartState<std::vector<SqlRow>>& part) -> auto& { return *part; });
    return true;
  };
  const auto [nodes_read, edges_read] =
      read_both_tables([&] { return gather_ranged(nodes, "nodes", PLAINTEXT_NODE_COLUMNS, plain_node); },
                       [&] { return gather_ranged(edges, "edges", PLAINTEXT_EDGE_COLUMNS, plain_edge); });
  if (!nodes_read || !edges_read) {
    LockScope lock(db_lock());
    // A damaged store file ends a scan with the rows read so far: the
    // store's reads name what it lost; the open must not fail on it here.
    auto gather = [this](std::vector<SqlRow>& into, const std::string& sql) {
      into.clear();
      try {
        conn().execute_each(sql, {}, [&into](SqlRow&& row) { into.push_back(std::move(row)); });
      } catch (const SqliteError& error) {
        if (!is_damage_error(error)) throw;
      }
    };
    if (!nodes_read) gather(nodes, std::string("SELECT ") + PLAINTEXT_NODE_COLUMNS + " FROM nodes WHERE " + plain_node);
    if (!edges_read) gather(edges, std::string("SELECT ") + PLAINTEXT_EDGE_COLUMNS + " FROM edges WHERE " + plain_edge);
  }
}

void EncryptedSQLiteBackend::_ensure_plaintext_indexes() {
  LockScope lock(db_lock());
  try {
    std::vector<std::string> missing;
    for (PlaintextIndex& index : plaintext_indexes()) {
      if (!conn().query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", sql_params(index.name))) {
        missing.push_back(std::move(index.create));
      }
    }
    if (missing.empty()) return;
    // Building them reads each table once; later opens read only its plain
    // rows. An interrupt ends the build rolled back, and the next open
    // builds them again.
    InterruptibleSteps interruptible;
    _transaction([&](Connection& cursor) {
      for (const std::string& statement : missing) cursor.exec(statement);
      return 0;
    });
    // A new store gets them with its tables: there are no rows to speak of.
    if (!_tables_made_now) {
      encrypted_sqlite_backend_migrate_logger()->info(
          "[SEC-HEAL] indexed the plaintext rows of the store ({} index(es) added)", missing.size());
    }
  } catch (const SqliteError& error) {
    encrypted_sqlite_backend_migrate_logger()->warn(
        "[SEC-HEAL] could not index the plaintext rows ({}); each open keeps reading both tables whole", error.what());
  }
}

void EncryptedSQLiteBackend::_seal_plaintext_rows(const std::vector<SqlRow>& nodes, const std::vector<SqlRow>& edges) {
  std::int64_t sealed_nodes = 0;
  for (const auto& row : nodes) {
    const std::string id = text_of(row.at(0));
    try {
      Json map = json_parse(text_of(row.at(2)));
      if (!map.is_object()) throw InvalidValueError("the row's data is not a map");
      if (!map.contains("content") && !sql_is_null(row.at(1))) map["content"] = text_of(row.at(1));
      core::ReadOptions options;
      options.lenient = true;
      NodePtr node = core::get_node_class().from_dict(map, options);
      if (!node->content_embedding && !sql_is_null(row.at(3))) node = _reattach_embedding(std::move(node), row.at(3));
      if (save_node(node)) {
        ++sealed_nodes;
      } else {
        encrypted_sqlite_backend_migrate_logger()->warn("[SEC-HEAL] Failed to encrypt plaintext node {}: {}",
                                                        short_id8(id), "the sealed save failed");
      }
    } catch (const ParseError& error) {
      encrypted_sqlite_backend_migrate_logger()->warn("[SEC-HEAL] Failed to encrypt plaintext node {}: {}",
                                                      short_id8(id), error.what());
    } catch (const Error&) {
      // Validation messages may quote the record: name the row only.
      encrypted_sqlite_backend_migrate_logger()->warn("[SEC-HEAL] Failed to encrypt plaintext node {}: {}",
                                                      short_id8(id), "not a valid node record");
    }
  }
  if (sealed_nodes > 0)
    encrypted_sqlite_backend_migrate_logger()->info("[SEC-HEAL] Auto-encrypted {} plaintext nodes on boot",
                                                    sealed_nodes);

  // Plain edge rows are sealed as stored (the text unchanged), so that the
  // edge loads do not meet them as damaged records.
  std::int64_t sealed_edges = 0;
  for (const auto& row : edges) {
    const std::string id = text_of(row.at(0));
    const std::string text = text_of(row.at(1));
    try {
      if (!json_parse(text).is_object()) continue;
      const std::string sealed = _enc->encrypt_record(text, "edges", id);
      sealed_edges += _transaction([&](Connection& cursor) {
        return cursor.run("UPDATE edges SET data = ? WHERE id = ? AND data = ?", sql_params(sealed, id, text));
      });
    } catch (const ParseError&) {
      continue;  // not plaintext: the edge reads decide what it is
    } catch (const std::exception& error) {
      encrypted_sqlite_backend_migrate_logger()->warn("[SEC-HEAL] Failed to encrypt plaintext edge {}: {}",
                                                      short_id8(id), error.what());
    }
  }
  if (sealed_edges > 0)
    encrypted_sqlite_backend_migrate_logger()->info("[SEC-HEAL] Auto-encrypted {} plaintext edges on boot",
                                                    sealed_edges);

  if ((sealed_nodes > 0 || sealed_edges > 0) && !is_memory()) {
    // The plain text lingers in the write-ahead log until it is checkpointed away.
    LockScope lock(db_lock());
    conn().execute_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
  }
}

}  // namespace vorna::storage
