#pragma once

// The SQLite store whose node and edge records and embeddings are sealed
// under the storage data key.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorna/storage/cold_tier.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

// The encrypted store: the plain engine's file, schema, lock, transactions
// and row layout, with the whole node record (less its vector) sealed into
// `data` under record type "nodes" and the node id, "[ENCRYPTED]" in
// `content`, the vector sealed in `embedding` ("nodes.embedding"), and the
// whole edge record sealed into the edge row's `data` ("edges"). The other
// columns stay readable so that indexes, filters and stubs work without
// the key. Reads open records after releasing the store lock; a record that
// does not open is reported as absent and left in place.
// Owns its connection; shares the key manager with the caller and wipes it
// on close. Thread-safety: as the plain store (every statement under the
// store lock); the manager is only read by the sealing and opening code.
class EncryptedSQLiteBackend : public SQLiteBackend {
 public:
  static constexpr const char* SCHEMA_VERSION = "2.1.0";

  // Opens (creating when needed) the store at `path` with an unlocked
  // manager, stamps its encryption metadata and switches the plain engine's
  // plaintext-write guard off. Throws StorageEncryptionError "StorageEncryptionManager
  // must be unlocked before creating EncryptedSQLiteBackend" before touching
  // any file when the manager is missing or locked; SqliteError and the like
  // from the open.
  static std::unique_ptr<EncryptedSQLiteBackend> open(const std::filesystem::path& path,
                                                      std::shared_ptr<StorageEncryptionManager> encryption_manager,
                                                      const SQLiteBackendOptions& options = {});

  const char* schema_version() const override { return SCHEMA_VERSION; }
  const std::shared_ptr<StorageEncryptionManager>& encryption_manager() const { return _enc; }
  // The sidecar path of the cold tier: the store path followed by ".cold".
  const std::string& cold_path() const { return _cold_path; }

  // The plain report with extra "encrypted" = "true" and "encryption_version"
  // (the manager's envelope version, "2.0" when it has none), version "2.1.0".
  StorageMetadata get_metadata() override;
  // Whether the "encrypted" metadata value is exactly "true".
  bool is_encrypted_database();
  // Wipes the manager (a failure is logged at debug level) and closes the
  // connection, both under the store lock. Idempotent.
  void close() override;

  // Seals and writes one edge in one transaction; false on any failure
  // (logged at debug level), never throws.
  bool save_edge(const EdgePtr& edge) override;

  // Reads: a record that does not open under the data key, or does not
  // parse, is logged by id and reported as absent; a closed backend or a
  // locked manager throws. An archived node's payload comes from the cold
  // tier; ColdPayloadMissing propagates when it is not there.
  NodePtr load_node(const std::string& node_id) override;
  // The opened stored map (no node built, no vector attached); nothing when
  // the row is absent or empty or its body does not open or parse.
  // ColdPayloadMissing and database errors propagate.
  std::optional<nlohmann::ordered_json> load_node_raw_dict(const std::string& node_id) override;
  // Nodes whose content contains `query` (Unicode lower-cased on both
  // sides), in load order, at most `limit` (at least one match is kept when
  // `limit` is below 1). Opens every node of the store.
  std::vector<NodePtr> search_nodes_by_content(const std::string& query, std::int64_t limit = 100) override;
  std::vector<NodePtr> load_all_nodes() override;
  NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override;
  EdgePtr load_edge(const std::string& edge_id) override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;
  std::vector<EdgePtr> load_all_edges() override;

  // Writes access counters: the two columns by SQL, then each sealed body
  // opened, its "temporal" counters set and sealed again, all in one
  // transaction stamped "last_modified". A body that does not sync keeps its
  // sealed text (logged by id at debug level); an archived node keeps its
  // sentinel and is not counted. Returns the updates whose row exists and is
  // not archived. A failure of the batch rolls it back, is logged and
  // propagates, so that the caller keeps the counters for its next flush.
  std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates) override;

  // The cold tier of this store, created on first use.
  ColdTier& cold();

 protected:
  EncryptedSQLiteBackend(const std::filesystem::path& path, std::shared_ptr<StorageEncryptionManager> manager,
                         const SQLiteBackendOptions& options);

  void initialize() override;
  // Before the schema set-up: turns secure_delete on for the connection, so
  // replaced sealed and plain text is overwritten in the file. Then, when the store holds sealed node rows (not
  // archived) or sealed edge rows, at least one of the first 16 of each
  // must open under the data key. Throws StorageEncryptionError otherwise,
  // having changed nothing: a store sealed under another key is never
  // migrated, stamped or written under this one.
  void _before_schema_setup() override;
  // Writes the three stamp rows when any of them differs; nothing otherwise.
  void _store_encryption_metadata();

  const BlobCipher* _embedding_enc() const override { return _enc.get(); }
  SqlParams _node_row(const core::MemoryNode& node) override;
  SqlParams _edge_row(const core::MemoryEdge& edge) override;

  // The node of one row (id, data, embedding), or null when its record does
  // not open or parse. Runs without the store lock.
  NodePtr _open_node(const std::string& node_id, const SqlValue& data, const SqlValue& embedding);
  EdgePtr _open_edge(const std::string& edge_id, const SqlValue& data);
  // The sealed text of a row's data: an archived node's payload from the cold tier.
  std::string _resolve_node_data(const std::string& node_id, const SqlValue& data);

  std::shared_ptr<StorageEncryptionManager> _enc;
  std::string _cold_path;

 private:
  std::mutex _cold_mutex;
  std::unique_ptr<ColdTier> _cold;
};

}  // namespace vorna::storage
