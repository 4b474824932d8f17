// The data-key rotation: open everything under the old key, make the new
// key, open each record again and seal and write it under the new one,
// commit once. Nothing opened is kept from one record to the next, so the
// rotation's memory does not grow with the store.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/base/fd.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/text.h"
#include "vorna/storage/cold_tier.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/migration_toolkit.h"
#include "vorna/storage/rotation_internal.h"

namespace vorna::storage {

namespace fs = std::filesystem;
using crypto::PasswordInput;

namespace {

// Rows read, opened or sealed between two looks at the interrupt: a few
// milliseconds of work even on a loaded machine.
constexpr std::int64_t READ_CHECK_ROWS = 64;

// Rows the re-sealing pass reads at a time (their sealed text only): it
// writes each back before it reads the next ones.
constexpr std::int64_t RESEAL_CHUNK_ROWS = 256;

// One stored row to seal again: its rowid, its id and its sealed text (for
// an archived node, the sentinel that points at its payload in the sidecar).
struct SealedRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string sealed;
  bool archived = false;
};

// The archived payloads of a store under rotation: read from its sidecar
// under the old key, written sealed under the new one into the re-sealed
// sidecar (cold_tier.h), which takes the old one's place once the new key
// is committed. Opens nothing until the first archived row asks.
class ArchiveRekeying {
 public:
  explicit ArchiveRekeying(std::string cold_path) : _cold_path(std::move(cold_path)) {}
  ~ArchiveRekeying() { close(); }
  ArchiveRekeying(const ArchiveRekeying&) = delete;
  ArchiveRekeying& operator=(const ArchiveRekeying&) = delete;

  // The sealed payload the archived row `id` (its data `sentinel`) stands
  // for, as the store's reads resolve it. Throws ColdPayloadMissing for a
  // sentinel naming another node or a payload the sidecar lacks.
  std::string payload(const std::string& id, const std::string& sentinel) {
    const std::string pointed_at = sentinel_node_id(sentinel);
    if (pointed_at != id) {
      throw ColdPayloadMissing("archive pointer mismatch: row " + id + " points at " + pointed_at);
    }
    std::error_code ec;
    std::optional<SqlRow> row;
    if (std::filesystem::exists(_cold_path, ec)) {
      if (!_old) _old = Connection::open_read_only(_cold_path, COLD_TIER_BUSY_TIMEOUT_S);
      row = _old->query_one("SELECT data, archived_at FROM cold_nodes WHERE id = ?", sql_params(id));
    }
    if (!row) {
      throw ColdPayloadMissing("node " + id + " is marked archived but has no payload in " + _cold_path +
                               "; nothing was changed");
    }
    _archived_at = sql_as_text(row->at(1)).value_or(std::string());
    return sql_as_text(row->at(0)).value_or(std::string());
  }

  // Writes `sealed` as the payload of `id` into the re-sealed sidecar, with
  // the archive time of the payload last read.
  void put(const std::string& id, const std::string& sealed) {
    if (!_rekeyed) {
      _rekeyed = create_rekeyed_cold_tier(_cold_path);
      _rekeyed->exec("BEGIN");
    }
    _rekeyed->run("INSERT INTO cold_nodes (id, data, bytes, archived_at) VALUES (?, ?, ?, ?)",
                  sql_params(id, sealed, static_cast<std::int64_t>(utf8_length(sealed)), _archived_at));
    ++_written;
  }

  // Whether any payload was written (a store with archived nodes).
  bool any() const { return _written > 0; }

  // Commits the re-sealed sidecar and makes it durable, before the new key
  // is committed. Throws SqliteError or Error.
  void finish() {
    if (!_rekeyed) return;
    _rekeyed->exec("COMMIT");
    _rekeyed->close();
    _rekeyed.reset();
    flush_folder_of(rekeyed_cold_path(_cold_path));
  }

  void close() noexcept {
    try {
      if (_old) _old->close();
      if (_rekeyed) _rekeyed->close();
    } catch (...) {
      // Closing only lets the files go; nothing of the rotation rests on it.
    }
    _old.reset();
    _rekeyed.reset();
  }

 private:
  std::string _cold_path;
  std::optional<Connection> _old;      // the sidecar, read-only
  std::optional<Connection> _rekeyed;  // the re-sealed sidecar, in one transaction
  std::string _archived_at;
  std::int64_t _written = 0;
};

// A key holder for the rotation's sealing under the new key, beside the
// store's manager, which keeps the old key until every record is sealed
// again; its key is wiped when the rotation ends, whatever the way.
struct NewKeySealer {
  StorageEncryptionManager manager;
  explicit NewKeySealer(const Clock& clock) : manager(clock) {}
  ~NewKeySealer() { manager.lock(); }
  NewKeySealer(const NewKeySealer&) = delete;
  NewKeySealer& operator=(const NewKeySealer&) = delete;
};

std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

}  // namespace

StorageRotationRecord RotationScheduler::rotate_dek(const std::string& reason,
                                                    const ProgressCallback& progress_callback) {
  // Set-up: errors here pass unchanged, nothing logged, no event.
  const std::string rotation_id = new_rotation_id();
  const double start_time = _clock->monotonic();
  const std::string now = format_iso(_clock->now());
  const SecureBytes old_dek = EncryptionManagerInternals::dek_bytes(*_enc);
  MigrationRunSettings settings;
  settings.failure_prefix = "DEK rotation failed: ";
  settings.foreign_keys = true;
  settings.scrub = true;
  settings.busy_timeout_s = rotation_busy_timeout_s();
  settings.wal = true;
  settings.immediate = true;
  // A rotation rolled back leaves a log as large as the store's records,
  // removed when the run's connection closes: its last close, which frees
  // it, is then a helper's (declared before the run, so it ends after it).
  std::optional<HandedRelease> log_release;
  MigrationRun run(_db_path, settings);

  // A failing progress printer never stops the rotation. An interrupt the
  // callback passes on does, up to the commit (rolled back below, so the
  // reading and sealing of a large store need not run to their end); once
  // committed, the rotation is done and the request stays with the caller.
  bool committed = false;
  const auto emit = [&](const char* phase, std::int64_t current = 0, std::int64_t total = 0) {
    if (!progress_callback) return;
    try {
      progress_callback(phase, current, total);
    } catch (const InterruptedError& error) {
      if (!committed) throw;
      rotation_logger()->debug("[SEC-14] progress_callback raised at phase={}; swallowing\n{}", phase,
                               exception_trace(error));
    } catch (const std::exception& error) {
      rotation_logger()->debug("[SEC-14] progress_callback raised at phase={}; swallowing\n{}", phase,
                               exception_trace(error));
    }
  };
  fs::path dir = fs::path(_db_path).parent_path();
  if (dir.empty()) dir = ".";
  const SiblingDecrypt open_sibling = [this](std::string_view type, std::string_view id, std::string_view stored) {
    // The prefix is cut without being compared: a value without it fails to open.
    return _enc->decrypt_record(utf8_substr(stored, SIB_PREFIX.size()), type, id).get_bytes();
  };
  const SiblingEncrypt seal_sibling = [this](std::string_view type, std::string_view id, std::string_view plaintext) {
    return std::string(SIB_PREFIX) + _enc->encrypt_record(plaintext, type, id);
  };

  std::optional<SiblingFieldStores> registry;
  std::unique_ptr<SiblingItems> sibling_items;
  std::vector<std::unique_ptr<SiblingConnection>> sibling_conns;
  std::size_t sibling_count = 0;
  std::optional<ArchiveRekeying> archive;
  StorageRotationRecord record;
  double duration = 0.0;
  try {
    Connection& conn = run.conn();
    // The write lock first: a writer arriving during the rotation waits
    // for the commit instead of adding a row that would stay on the old key.
    run.begin_writes();

    const auto salt_value = conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params("encryption_salt"));
    if (!salt_value || sql_is_null(*salt_value)) throw StorageEncryptionError("No encryption salt in metadata");
    const auto salt = hex_decode(sql_as_text(*salt_value).value_or(""));
    if (!salt) throw InvalidValueError("the stored encryption_salt is not hexadecimal text");
    if (!_enc->envelope_version()) refuse_manager_without_envelope_version();

    // A rotation killed after its commit may have left its re-sealed
    // archive beside the sidecar: put in place before it is read again.
    const std::string cold_path = _db_path + ".cold";
    const bool rekeyed_pending =
        conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(std::string(COLD_REKEYED_KEY)))
            .has_value();
    settle_rekeyed_cold_tier(cold_path, rekeyed_pending);
    if (rekeyed_pending) {
      conn.run("DELETE FROM metadata WHERE key = ?", sql_params(std::string(COLD_REKEYED_KEY)));
    }
    archive.emplace(cold_path);

    // Opening under the old key: every record of one table (a fixed name
    // of ours), with its progress phases, so that a record that does not
    // open stops the rotation before a new key is made. The rows are
    // stepped to one at a time rather than gathered first, so that an
    // interrupt is answered within READ_CHECK_ROWS rows of any point of the
    // read, and each opened record is let go at once: the sealing pass
    // below opens it again.
    RecordOpener opener(*_enc);
    const auto open_table = [&](const std::string& table) {
      const auto counted = conn.query_value("SELECT COUNT(*) FROM " + table);
      const std::int64_t n = counted ? sql_as_int(*counted).value_or(0) : 0;
      emit(("decrypt_" + table + "_begin").c_str(), 0, n);
      std::int64_t i = 0;
      conn.execute_each_uncached("SELECT id, data FROM " + table, {}, [&](SqlRow&& row) {
        if (i % READ_CHECK_ROWS == 0) interruption_point();
        const std::string id = sql_as_text(row.at(0)).value_or("");
        std::string sealed = sql_as_text(row.at(1)).value_or("");
        // An archived node's row holds a sentinel: its record is in the sidecar.
        if (table == "nodes" && is_cold_sentinel(row.at(1))) sealed = archive->payload(id, sealed);
        (void)opener.open(sealed, table, id);
        if (++i % PROGRESS_STRIDE == 0) emit(("decrypt_" + table).c_str(), i, n);
      });
      emit(("decrypt_" + table + "_done").c_str(), i, i);
      return i;
    };
    const std::int64_t node_count = open_table("nodes");
    const std::int64_t edge_count = open_table("edges");
    std::int64_t vector_count = 0;
    // The rows with a vector, once the reading pass has met them all: the
    // sealing pass's stride reports are out of them. The reading pass's are
    // out of the memories, which bound them (a count first would read the
    // table once more).
    std::int64_t vector_rows = 0;
    {
      std::int64_t i = 0;
      conn.execute_each_uncached(
          "SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL", {}, [&](SqlRow&& row) {
            // The vectors have no begin report; an interrupt is answered
            // between them, as between the records.
            if (i++ % READ_CHECK_ROWS == 0) interruption_point();
            if (i % PROGRESS_STRIDE == 0) emit("decrypt_embeddings", i, std::max(node_count, i));
            const auto blob = sql_as_text(row.at(1));
            if (!blob || !is_encrypted_embedding(*blob)) return;  // stored unsealed: left as it is
            const std::string id = sql_as_text(row.at(0)).value_or("");
            std::string raw = _enc->decrypt_blob(std::string_view(*blob).substr(EMBEDDING_ENVELOPE_MAGIC.size()),
                                                 EMBEDDING_AAD_RECORD_TYPE, id);
            SecureBytes::take(raw).wipe();
            ++vector_count;
          });
      emit("decrypt_embeddings_done", vector_count, i);
      vector_rows = i;
    }

    // Companion values, opened while the old key is in force.
    registry = current_sibling_field_stores();
    bool registry_available =
        registry && registry->collect_sibling_ciphertexts && registry->write_sibling_ciphertexts;
    if (registry_available) {
      try {
        sibling_items = registry->collect_sibling_ciphertexts(dir, open_sibling);
      } catch (const SiblingRegistryUnavailable&) {
        registry_available = false;
      }
    }
    if (registry_available) {
      sibling_count = sibling_items ? sibling_items->size() : 0;
      emit("decrypt_siblings_done", static_cast<std::int64_t>(sibling_count),
           static_cast<std::int64_t>(sibling_count));
      rotation_logger()->info("[SEC-14] sibling field-encrypted rows to re-key: {}", sibling_count);
    } else {
      sibling_items.reset();
      const auto found = _scan_for_sibling_ciphertext(fs::path(_db_path));
      if (!found.empty()) {
        std::int64_t total = 0;
        std::vector<std::string> keys;
        for (const auto& [key, count] : found) {
          total += count;
          keys.push_back(key);
        }
        throw StorageEncryptionError("[SEC-14] the sibling field-store registry could not be imported, but " +
                                     std::to_string(total) + " field-encrypted value(s) were found in " +
                                     list_text(keys) +
                                     ". Refusing to rotate: discarding the old DEK would make them permanently "
                                     "unreadable.");
      }
      rotation_logger()->info(
          "[SEC-14] no sibling field-store registry and no PAA-3 ciphertext found beside the store -- nothing to "
          "re-key (standalone engine)");
    }

    // The new key.
    emit("derive_new_dek");
    SecureBytes password = _password_provider();
    const std::string fingerprint = _hw_fingerprint_provider();
    const PasswordInput passphrase = PasswordInput::text(password.view().str());
    prove_current_key(conn, passphrase, fingerprint, old_dek);
    // Each key derivation runs to its end once begun; an interrupt that came
    // during the first is answered before the second starts.
    interruption_point();
    auto [result, new_dek] = _enc->prepare_dek_rotation(passphrase, ByteView(*salt), fingerprint);
    password.wipe();
    NewKeySealer sealer(*_clock);
    EncryptionManagerInternals::activate_dek(sealer.manager, new_dek);

    // Sealing under the new key, all in the one transaction: each stored
    // row is opened again under the old key, which the store's manager
    // keeps meanwhile, and written back sealed under the new one. Rows are
    // read RESEAL_CHUNK_ROWS at a time in rowid order, each chunk's
    // statement ended before its rows are written; the writes change no
    // rowid, and no other writer runs beside the rotation's write lock.
    const auto each_chunk = [&](const std::string& select, const std::function<void(const SealedRow&)>& reseal_row) {
      std::int64_t after = std::numeric_limits<std::int64_t>::min();
      std::vector<SealedRow> chunk;
      for (;;) {
        chunk.clear();
        conn.execute_each_uncached(select, sql_params(after, RESEAL_CHUNK_ROWS), [&](SqlRow&& row) {
          chunk.push_back(SealedRow{sql_as_int(row.at(0)).value_or(0), sql_as_text(row.at(1)).value_or(""),
                                    sql_as_text(row.at(2)).value_or(""), is_cold_sentinel(row.at(2))});
        });
        if (chunk.empty()) return;
        for (const SealedRow& row : chunk) reseal_row(row);
        after = chunk.back().rowid;
      }
    };
    // The nodes' content tags are keyed by the data key too: each is made
    // again under the new key from the record opened here, and the check
    // of the new key is written with them, so the content look-up answers
    // at once after the commit.
    bool content_tags = false;
    for (const auto& row : conn.execute_uncached("PRAGMA table_info(nodes)")) {
      if (row.size() > 1 && sql_as_text(row[1]) == "content_tag") content_tags = true;
    }
    const auto reseal = [&](const char* table, std::int64_t n, const char* begin, const char* stride,
                            const char* done) {
      emit(begin, 0, n);
      std::int64_t i = 0;
      const bool tagged = content_tags && std::string_view(table) == "nodes";
      const std::string update = std::string("UPDATE ") + table + " SET data = ?" +
                                 (tagged ? ", content_tag = ?" : "") + " WHERE rowid = ?";
      each_chunk(std::string("SELECT rowid, id, data FROM ") + table + " WHERE rowid > ? ORDER BY rowid LIMIT ?",
                 [&](const SealedRow& row) {
                   if (i % READ_CHECK_ROWS == 0) interruption_point();
                   if (row.archived && std::string_view(table) == "nodes") {
                     // The row keeps its sentinel; its payload is sealed
                     // again into the re-sealed sidecar.
                     const core::SecureContent plaintext =
                         opener.open(archive->payload(row.id, row.sealed), table, row.id);
                     archive->put(row.id, sealer.manager.encrypt_record(plaintext.view().str(), table, row.id));
                     if (tagged) {
                       conn.run("UPDATE nodes SET content_tag = ? WHERE rowid = ?",
                                sql_params(SqlBlob{stored_content_tag(
                                               content_tag_of_record(sealer.manager, plaintext.text()))},
                                           row.rowid));
                     }
                     if (++i % PROGRESS_STRIDE == 0) emit(stride, i, n);
                     return;
                   }
                   const core::SecureContent plaintext = opener.open(row.sealed, table, row.id);
                   std::string sealed = sealer.manager.encrypt_record(plaintext.view().str(), table, row.id);
                   if (tagged) {
                     conn.run(update,
                              sql_params(std::move(sealed),
                                         SqlBlob{stored_content_tag(
                                             content_tag_of_record(sealer.manager, plaintext.text()))},
                                         row.rowid));
                   } else {
                     conn.run(update, sql_params(std::move(sealed), row.rowid));
                   }
                   if (++i % PROGRESS_STRIDE == 0) emit(stride, i, n);
                 });
      emit(done, i, i);
    };
    reseal("nodes", node_count, "reencrypt_nodes_begin", "reencrypt_nodes", "reencrypt_nodes_done");
    reseal("edges", edge_count, "reencrypt_edges_begin", "reencrypt_edges", "reencrypt_edges_done");
    std::int64_t resealed = 0;
    each_chunk(
        "SELECT rowid, id, embedding FROM nodes WHERE embedding IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?",
        [&](const SealedRow& row) {
          if (resealed++ % READ_CHECK_ROWS == 0) interruption_point();
          if (resealed % PROGRESS_STRIDE == 0) emit("reencrypt_embeddings", resealed, std::max(vector_rows, resealed));
          if (!is_encrypted_embedding(row.sealed)) return;  // stored unsealed: left as it is
          std::string opened = _enc->decrypt_blob(std::string_view(row.sealed).substr(EMBEDDING_ENVELOPE_MAGIC.size()),
                                                  EMBEDDING_AAD_RECORD_TYPE, row.id);
          const SecureBytes raw = SecureBytes::take(opened);
          std::string sealed(EMBEDDING_ENVELOPE_MAGIC);
          sealed += sealer.manager.encrypt_blob(raw.view().str(), EMBEDDING_AAD_RECORD_TYPE, row.id);
          conn.run("UPDATE nodes SET embedding = ? WHERE rowid = ?", sql_params(SqlBlob{std::move(sealed)}, row.rowid));
        });
    emit("reencrypt_embeddings_done", vector_count, vector_count);

    // From here on the store's manager seals under the new key: the
    // companion values and the rows written below are sealed by it.
    EncryptionManagerInternals::activate_dek(*_enc, new_dek);
    new_dek.wipe();

    if (sibling_items && sibling_items->size() > 0) {
      sibling_conns = registry->write_sibling_ciphertexts(dir, *sibling_items, seal_sibling, open_sibling);
    }

    // The archive's payloads under the new key are on disk before the new
    // key is committed, and the commit names them.
    archive->finish();
    const bool rekeyed_archive = archive->any();
    emit("write_metadata");
    if (rekeyed_archive) {
      conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
               sql_params(std::string(COLD_REKEYED_KEY), std::string("1")));
    }
    if (content_tags) {
      conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
               sql_params(std::string(CONTENT_TAG_CHECK_KEY), content_tag_stamp(sealer.manager.content_tag_check())));
      conn.run("DELETE FROM metadata WHERE key = ?", sql_params(std::string(CONTENT_TAG_PROGRESS_KEY)));
    }
    for (const auto& [key, value] : result.metadata_entries()) {
      conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(key, value));
    }
    conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(META_DEK_ROTATED_AT, now));
    conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(META_DEK_CREATED_AT, now));

    duration = _clock->monotonic() - start_time;
    record.rotation_id = rotation_id;
    record.key_type = "dek";
    record.rotated_at = now;
    record.reason = reason;
    record.records_affected = node_count + edge_count + vector_count;
    record.duration_seconds = round_half_even(duration, 3);
    record.success = true;
    record.notes = "Recovery key fingerprint (SHA-256[:8]): " + _recovery_key_fingerprint(result.recovery_key_display);
    record.recovery_key_display = result.recovery_key_display;
    _append_rotation_history(conn, record);
    if (_recovery_key_notice) _recovery_key_notice(result.recovery_key_display);

    emit("commit");
    run.commit();
    committed = true;
    // The re-sealed archive takes the old one's place. A failure here leaves
    // it named in the committed metadata: the store's next open puts it in
    // place, so the rotation stands.
    archive->close();
    if (rekeyed_archive) {
      try {
        settle_rekeyed_cold_tier(_db_path + ".cold", true);
        conn.run("DELETE FROM metadata WHERE key = ?", sql_params(std::string(COLD_REKEYED_KEY)));
      } catch (const std::exception& error) {
        rotation_logger()->warn(
            "[SEC-14] the archive re-sealed under the new data key is not in place yet ({}); the store's next open "
            "puts it there",
            error.what());
      }
    }
    emit("committed");
  } catch (const std::exception& error) {
    if (!committed) {
      UniqueFd log(::open((_db_path + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (log) log_release.emplace(std::move(log));
    }
    run.rollback();
    for (auto& sibling : sibling_conns) sibling->close();
    if (archive && !committed) {
      archive->close();
      try {
        settle_rekeyed_cold_tier(_db_path + ".cold", false);
      } catch (const std::exception& cleanup) {
        // A re-sealed archive left behind is named by no metadata row: the
        // store's next open or rotation removes it.
        rotation_logger()->warn("[SEC-14] could not remove the re-sealed archive of the rolled back rotation: {}",
                                cleanup.what());
      }
    }
    try {
      EncryptionManagerInternals::activate_dek(*_enc, old_dek);
    } catch (const std::exception&) {
      rotation_logger()->error("[SEC-14] CRITICAL: Failed to re-activate old DEK after rotation failure");
    }
    // An interrupt is no failure of the rotation: rolled back, it reaches
    // the caller as it came.
    if (dynamic_cast<const InterruptedError*>(&error)) throw;
    const std::string text = error.what();
    rotation_logger()->error("[SEC-14] DEK rotation FAILED (rolled back): {}", text);
    Json data = Json::object();
    data["rotation_id"] = rotation_id;
    data["key_type"] = "dek";
    data["error"] = text;
    data["reason"] = reason;
    _emit_event("STORAGE_ROTATION_FAILED", data);
    if (dynamic_cast<const StorageEncryptionError*>(&error)) throw;
    std::throw_with_nested(StorageEncryptionError("DEK rotation failed: " + text));
  }

  // The store is committed on the new key; the companion stores follow. A
  // failure here cannot be rolled back, and the old key no longer opens the
  // store: the new key stays in force and the caller gets the record.
  if (!sibling_conns.empty()) {
    const auto k = static_cast<std::int64_t>(sibling_conns.size());
    emit("commit_siblings_begin", 0, k);
    std::optional<std::size_t> failed_at;
    std::string cause;
    for (std::size_t i = 0; i < sibling_conns.size(); ++i) {
      if (!failed_at) {
        try {
          sibling_conns[i]->commit();
        } catch (const std::exception& error) {
          failed_at = i;
          cause = error.what();
        }
      }
      sibling_conns[i]->close();
    }
    if (failed_at) {
      std::vector<std::string> left;
      for (std::size_t i = *failed_at; i < sibling_conns.size(); ++i) left.push_back(sibling_conns[i]->name());
      const std::string text = "DEK rotation committed under the new data key, but companion store '" + left.front() +
                               "' did not commit (" + cause + "); still on the old data key: " + list_text(left);
      rotation_logger()->error("[SEC-14] {}", text);
      Json data = Json::object();
      data["rotation_id"] = rotation_id;
      data["key_type"] = "dek";
      data["error"] = text;
      data["reason"] = reason;
      _emit_event("STORAGE_ROTATION_FAILED", data);
      throw SiblingCommitError(text, std::move(record), std::move(left));
    }
    emit("commit_siblings_done", k, k);
    rotation_logger()->info("[SEC-14] re-keyed {} sibling field-encrypted row(s) across {} store(s)", sibling_count,
                            sibling_conns.size());
  }
  rotation_logger()->info("[SEC-14] DEK rotation complete: {} records re-encrypted in {:.1f}s (rotation_id={})",
                          record.records_affected, duration, rotation_id);
  Json data = Json::object();
  data["rotation_id"] = rotation_id;
  data["records_affected"] = record.records_affected;
  data["duration_seconds"] = record.duration_seconds;
  data["reason"] = reason;
  _emit_event("STORAGE_DEK_ROTATED", data);
  return record;
}

}  // namespace vorna::storage
