#pragma once

// Test support for the encrypted store: managers unlocked the ways the
// daemon unlocks them, node and edge builders, a peer that reaches the
// store's internals, and a statement counter on its connection.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {

class EncryptedSQLiteBackendTestPeer {
 public:
  explicit EncryptedSQLiteBackendTestPeer(EncryptedSQLiteBackend& backend) : _b(backend) {}
  Connection& conn() { return _b.conn(); }
  void set_before_purge_hook(std::function<void(const std::string&)> hook) {
    _b._before_purge_hook = std::move(hook);
  }
  // Called by each purge right before its search of the store's file.
  void set_before_erased_search(std::function<void()> hook) { _b._before_erased_search = std::move(hook); }
  void purge_node(const std::string& id) { _b._quarantine_node(id); }
  void purge_edge(const std::string& id) { _b._quarantine_edge(id); }
  std::string resolve(const std::string& id, const SqlValue& raw) { return _b._resolve_node_data(id, raw); }
  bool closing() {
    std::lock_guard lock(_b._calls_mutex);
    return _b._closing;
  }
  // Turns the boot's reads in rowid parts on or off; on, tables are cut
  // into parts of at least `min_rowids_per_part` rowids.
  void set_ranged(bool on, std::int64_t min_rowids_per_part = 1) {
    _b._ranged_reads = on;
    _b._range_min_rowids_per_part = min_rowids_per_part;
  }
  // Turns the boot's reads started at its start (index fields, edges) on or off.
  void set_boot_reads_ahead(bool on) { _b._boot_reads_ahead = on; }
  // Turns the batch reads on connections of their own (beside writes) on or off.
  void set_reads_beside_writes(bool on) { _b._reads_beside_writes = on; }
  // The log's size in frames from which a counter write copies it back.
  void set_checkpoint_frames(std::int64_t frames) { _b._checkpoint_frames = frames; }
  // Off, the log is copied back beside the writes but never begun again.
  void set_log_restarts(bool on) { _b._log_restarts = on ? SQLiteBackend::LogRestarts::AS_DESCRIBED : SQLiteBackend::LogRestarts::NEVER; }
  // Begins the log again as an earlier build did (the benchmark's baseline).
  void set_earlier_log_restarts() { _b._log_restarts = SQLiteBackend::LogRestarts::EARLIER; }
  // Writes `node` as a build without the content tag column wrote it: the
  // plain store's upsert of its 21 columns, the body sealed, the row's tag
  // left as it was.
  void save_node_without_tag(const core::MemoryNode& node) {
    SqlParams row = _b._node_row(node);
    row.pop_back();
    LockScope lock(_b.db_lock());
    _b.conn().run(EncryptedSQLiteBackend::_NODE_UPSERT_SQL, row);
  }
  // Holds one call in flight on the calling thread until destroyed.
  std::unique_ptr<EncryptedSQLiteBackend::CallScope> enter() {
    return std::make_unique<EncryptedSQLiteBackend::CallScope>(_b);
  }

 private:
  EncryptedSQLiteBackend& _b;
};

namespace enc_testing {

using crypto::PasswordInput;
namespace fs = std::filesystem;

inline const std::string kPassphrase = "correct horse";
inline const std::string kSalt = "0123456789abcdef";
inline const std::string kFingerprint(32, 'f');

// The rows of one first boot, made once per process.
inline const FirstBootResult& first_boot() {
  static const FirstBootResult result = [] {
    StorageEncryptionManager boot;
    return boot.first_boot_setup(PasswordInput::text(kPassphrase), kSalt, kFingerprint, "off");
  }();
  return result;
}

// A manager unlocked by passphrase, as the daemon unlocks an existing store:
// it holds the master key, so damaged records are purged.
inline std::shared_ptr<StorageEncryptionManager> passphrase_manager() {
  auto m = std::make_shared<StorageEncryptionManager>();
  m->unlock_from_password(PasswordInput::text(kPassphrase), kSalt, kFingerprint,
                          base64_decode(first_boot().wrapped_dek).value());
  return m;
}

// A manager fresh from a first boot: it holds no master key, so nothing is purged.
inline std::shared_ptr<StorageEncryptionManager> first_boot_manager() {
  auto m = std::make_shared<StorageEncryptionManager>();
  m->first_boot_setup(PasswordInput::text(kPassphrase), kSalt, kFingerprint, "off");
  return m;
}

inline NodePtr node(const std::string& id, const std::string& content) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  return n;
}

inline EdgePtr edge(const std::string& id, const std::string& source, const std::string& target) {
  auto e = std::make_shared<core::MemoryEdge>(source, target);
  e->id = id;
  e->weight.current = 0.75;
  return e;
}

// Counts the statements run on a connection whose text begins with `prefix`.
class StatementCounter {
 public:
  StatementCounter(Connection& conn, std::string prefix) : _db(conn.get()), _prefix(std::move(prefix)) {
    sqlite3_trace_v2(_db, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(_db, 0, nullptr, nullptr); }
  int count() const { return _count; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* counter = static_cast<StatementCounter*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql).starts_with(counter->_prefix)) ++counter->_count;
    return 0;
  }
  sqlite3* _db;
  std::string _prefix;
  int _count = 0;
};

// A store opened with a passphrase-unlocked manager in a temp directory.
class EncryptedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _reset_purge_bookkeeping_for_tests();
    _manager = passphrase_manager();
    _store = EncryptedSQLiteBackend::open(path(), _manager);
  }
  void TearDown() override {
    if (_store) _store->close();
    _reset_purge_bookkeeping_for_tests();
  }
  std::string path() const { return (_dir / "db" / "store.db").string(); }
  SqlRow raw(const std::string& sql, const SqlParams& params = {}) { return _store->execute_raw(sql, params).at(0); }
  std::int64_t count(const std::string& sql) { return sql_as_int(raw(sql)[0]).value_or(-1); }
  void tamper_node(const std::string& id) {
    _store->execute_raw("UPDATE nodes SET data = 'AAAA' || substr(data, 5) WHERE id = ?", sql_params(id));
  }
  void tamper_edge(const std::string& id) {
    _store->execute_raw("UPDATE edges SET data = 'AAAA' || substr(data, 5) WHERE id = ?", sql_params(id));
  }
  EncryptedSQLiteBackendTestPeer peer() { return EncryptedSQLiteBackendTestPeer(*_store); }

  vorna::testing::TempDir _dir;
  std::shared_ptr<StorageEncryptionManager> _manager;
  std::unique_ptr<EncryptedSQLiteBackend> _store;
};

}  // namespace enc_testing
}  // namespace vorna::storage
