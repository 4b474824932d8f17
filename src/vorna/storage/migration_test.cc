/*
 * Drives the store migrations on real SQLite files: sealing, verifying, decrypting, both upgrades,
 * and the probes and column helpers they share. Two checks recur: a text snapshot of the tables,
 * compared before and after a refused or failing run, and a load of all nodes and edges through
 * the engine's backends, compared with a baseline from the plaintext store. Tests copy a fixture,
 * break it with raw SQL where a bad state is wanted, and compare error texts. The post-quantum
 * library is switched between absent and a test double, so the order of those switches matters.
 */
#include "vorna/storage/migration.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/pq_test_support.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/migration_toolkit.h"
#include "vorna/storage/unlock.h"

namespace vorna::storage {
namespace {

using crypto::PasswordInput;
using vorna::testing::TempDir;
namespace fs = std::filesystem;

const std::string kPassword = "correct horse battery";
// Fixed bytes do where a test hands the fingerprint in itself. The post-quantum upgrade test uses
// this machine's own instead, because it also unlocks from the stored metadata alone.
const std::string kFingerprint(32, '\x5a');
const std::string kUuid = "5b1f0a56-1d7e-4c43-9a39-0d3c5a8f2e11";
// The ASCII head "canary" is what the round-trip test looks for in the raw files: it reads the
// same whether JSON escapes the accented letters or not.
const std::string kCanary = "canary-\xc3\xa9t\xc3\xa9-7f3a";

PasswordInput pw(const std::string& text = kPassword) { return PasswordInput::text(text); }

// Gives "" when nothing is thrown, so a comparison with an expected message also fails if the call
// wrongly succeeds. Something thrown that is not a std::exception passes through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every row of the record and metadata tables as text, for "unchanged" checks.
std::string snapshot(const fs::path& path, bool with_salt = true) {
  Connection conn = Connection::open(path.string(), 1.0);
  std::string out;
  // Sorted by id and key because INSERT OR REPLACE removes and re-inserts a row, which can change
  // the unsorted order. Other tables, such as the counter of the failing-write test, are not
  // compared.
  for (const char* sql : {"SELECT * FROM nodes ORDER BY id", "SELECT * FROM edges ORDER BY id",
                          "SELECT key, value FROM metadata ORDER BY key"}) {
    for (const auto& row : conn.execute_uncached(sql)) {
      // A failed encryption keeps the salt row it created, so that test leaves this row out of its
      // comparison.
      if (!with_salt && sql_as_text(row.at(0)) == "encryption_salt") continue;
      for (const auto& value : row) {
        // Blobs are written as hex behind an "x", so vectors take part in the comparison whether
        // they are sealed or plain.
        if (const auto* blob = std::get_if<SqlBlob>(&value)) {
          out += "x" + hex_encode(blob->bytes);
        } else {
          out += sql_as_text(value).value_or("NULL");
        }
        out += "|";
      }
      out += "\n";
    }
  }
  return out;
}

// Opens a connection of its own, so it sees committed rows and not those of another connection's
// open transaction. An absent row and an empty value both answer "".
std::string meta(const fs::path& path, const std::string& key) {
  Connection conn = Connection::open(path.string(), 1.0);
  return _get_metadata_value(conn, key);
}

// The connection is a temporary that closes at the end of the statement, so it does not hold the
// file when a migration opens it next.
void exec(const fs::path& path, const std::string& sql) { Connection::open(path.string(), 1.0).exec(sql); }

// A plaintext store as the plain engine writes it: non-ASCII text and a
// canary in a long content, a vector holding NaN, a node without a vector, and
// two edges.
void build_plain_store(const fs::path& path) {
  // Sets the counts that the tests expect: three nodes, two of them with a vector, and two edges.
  auto store = SQLiteBackend::open(path);
  auto node = [](const std::string& id, const std::string& content, std::optional<std::vector<float>> vector) {
    auto n = std::make_shared<core::MemoryNode>();
    n->id = id;
    n->content = content;
    n->content_embedding = std::move(vector);
    return n;
  };
  auto edge = [](const std::string& id, const std::string& source, const std::string& target) {
    auto e = std::make_shared<core::MemoryEdge>(source, target);
    e->id = id;
    return e;
  };
  // NaN does not equal itself, so stores holding it are compared as dumped text and not float by
  // float.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Long enough to spill into overflow pages, which a rewrite frees.
  std::string long_text;
  // One round adds 17 bytes of canary, a four-byte emoji and two spaces, 23 in all. 400 rounds
  // make 9200 bytes, more than two of SQLite's default 4096-byte pages.
  for (int i = 0; i < 400; ++i) long_text += kCanary + " \xf0\x9f\x98\x80 ";
  // A failed ASSERT leaves this function and not its caller, which would go on with an incomplete
  // store.
  ASSERT_TRUE(store->save_node(node("a", long_text, std::vector<float>{0.5f, nan, -2.0f})));
  ASSERT_TRUE(store->save_node(node("b", "second \xe2\x82\xac", std::vector<float>{1.0f, 2.0f, 3.0f})));
  ASSERT_TRUE(store->save_node(node("c", "third, no vector", std::nullopt)));
  ASSERT_TRUE(store->save_edge(edge("e1", "a", "b")));
  ASSERT_TRUE(store->save_edge(edge("e2", "b", "c")));
  store->close();
}

// Nodes and edges as their maps write them, by id.
using Loaded = std::map<std::string, std::string>;
// Serves the plain and the encrypted backend alike, so both sides of a comparison are made by the
// same code. The "node " and "edge " prefixes keep equal ids of the two kinds apart in one map.
template <class Store>
Loaded load_everything(Store& store) {
  Loaded out;
  for (const auto& n : store.load_all_nodes()) out["node " + n->id] = json_dump(n->to_dict());
  for (const auto& e : store.load_all_edges()) out["edge " + e->id] = json_dump(e->to_dict());
  return out;
}

Loaded load_plain(const fs::path& path) {
  auto store = SQLiteBackend::open(path);
  Loaded out = load_everything(*store);
  store->close();
  return out;
}

// Unlocks from nothing but the stored rows, kPassword and the fingerprint, so a matching load also
// proves that the metadata is complete. It fits stores sealed under kPassword.
Loaded load_sealed(const fs::path& path, ByteView fingerprint = kFingerprint) {
  UnlockMetadata stored = read_unlock_metadata(path.string());
  auto manager = std::make_shared<StorageEncryptionManager>();
  manager->unlock_from_password(pw(), ByteView(stored.salt), fingerprint, ByteView(stored.wrapped_dek), stored.pq);
  auto store = EncryptedSQLiteBackend::open(path, manager);
  Loaded out = load_everything(*store);
  store->close();
  return out;
}

// Seals a plaintext store the way the older password-keyed scheme did:
// records and vectors directly under the passphrase's record key, stamp "1.0".
void seal_password_keyed(const fs::path& path, const std::string& salt, const std::string& password = kPassword) {
  // Builds the input for the "1.0" tests by hand, since the migrations themselves do not write
  // that form. No wrapped key and no fingerprint row are added: the passphrase and the salt row
  // are enough to open it.
  StorageEncryptionManager v1;
  install_password_key(v1, pw(password), salt);
  Connection conn = Connection::open(path.string(), 1.0);
  for (const auto& row : conn.execute_uncached("SELECT id, content, data, embedding FROM nodes")) {
    const std::string id = *sql_as_text(row[0]);
    Json data = json_parse(*sql_as_text(row[2]));
    // Folds the column in when the record lacks the member, the same rule that encrypt_database
    // keeps, so a later load can match the baseline.
    if (!data.contains("content")) data["content"] = *sql_as_text(row[1]);
    conn.run("UPDATE nodes SET data = ?, content = ? WHERE id = ?",
             sql_params(v1.encrypt_record(json_dump(data), "nodes", id), "[ENCRYPTED]", id));
    // Gives nothing for the node without a vector, whose column stays NULL. The null manager marks
    // the stored vector as plain.
    if (auto vector = unpack_embedding(sql_as_text(row[3]), nullptr, id)) {
      conn.run("UPDATE nodes SET embedding = ? WHERE id = ?",
               sql_params(SqlBlob{pack_embedding(std::span<const float>(*vector), &v1, id)}, id));
    }
  }
  for (const auto& row : conn.execute_uncached("SELECT id, data FROM edges")) {
    const std::string id = *sql_as_text(row[0]);
    conn.run("UPDATE edges SET data = ? WHERE id = ?", sql_params(v1.encrypt_record(*sql_as_text(row[1]), "edges", id), id));
  }
  // The key was derived from the raw salt while the row holds its hex form: the 16 bytes
  // "0123456789abcdef" become 32 digits.
  for (const auto& [k, v] : MetadataEntries{{"encrypted", "true"}, {"encryption_version", "1.0"},
                                             {"encryption_salt", hex_encode(salt)}}) {
    conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(k, v));
  }
}

// Fixture stores are built once per test binary (each sealing runs
// Argon2id) and copied for every test.
class Fixtures {
 public:
  // A local static is built at the first call and not at program start, so a run of other tests
  // does not pay for the key derivation.
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }
  const fs::path& plain() const { return _plain; }
  const fs::path& sealed() const { return _sealed; }
  const Loaded& baseline() const { return _baseline; }

 private:
  Fixtures() {
    build_plain_store(_plain);
    _baseline = load_plain(_plain);
    // Copying this one file is enough once the store is closed, because SQLite folds the WAL into
    // the database when the last connection closes.
    fs::copy_file(_plain, _sealed);
    // Classical: no liboqs during the build.
    TempDir empty;
    // Reset on both sides of the sealing, so that neither an earlier probe nor the one made here
    // against the empty directory carries over.
    crypto::testing_support::reset_pq();
    crypto::testing_support::ScopedEnv no_oqs("OQS_INSTALL_PATH", empty.path().string());
    // Verification is left out to spare another key derivation; the tests verify their own copies.
    // The fixed instance id makes the stored row predictable.
    encrypt_database(_sealed.string(), pw(), kFingerprint, kUuid, /*verify_after=*/false);
    crypto::testing_support::reset_pq();
  }
  // Must stay first: members are initialised in the order of declaration, and both paths below are
  // built from it.
  TempDir _dir;
  fs::path _plain = _dir / "plain.db";
  fs::path _sealed = _dir / "sealed.db";
  Loaded _baseline;
};

// Tests run with liboqs absent (classical envelopes) unless they switch to the double.
class StoreMigrationTest : public crypto::testing_support::PqFixture {
 protected:
  void SetUp() override {
    // Comes before use_absent because the first call runs the constructor, which resets the
    // post-quantum state and could undo a set-up made earlier.
    Fixtures::get();
    use_absent(_empty.path());
  }
  // With the default name a second call puts a fresh copy at the same path, so tests call it again
  // to restore the store and keep using their `path`. A second store in one test needs a name of
  // its own.
  fs::path copy_of(const fs::path& fixture, const std::string& name = "store.db") {
    fs::path to = _dir / name;
    fs::copy_file(fixture, to, fs::copy_options::overwrite_existing);
    return to;
  }
  TempDir _dir;
  TempDir _empty;
};

// ---- Toolkit ----

TEST_F(StoreMigrationTest, ProbesReadOnlyTheExactForms) {
  fs::path path = _dir / "probe.db";
  exec(path, "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
  Connection conn = Connection::open(path.string(), 1.0);
  // With no rows at all the probes answer plainly and do not throw: not encrypted, version "0",
  // empty value.
  EXPECT_FALSE(_is_encrypted(conn));
  EXPECT_EQ(_get_encryption_version(conn), "0");
  EXPECT_EQ(_get_metadata_value(conn, "wrapped_dek"), "");
  EXPECT_FALSE(_has_key_hierarchy(conn));
  struct Case {
    const char* value;
    bool encrypted;
    bool hierarchy;
  };
  // The two probes differ on purpose in these cases. "TRUE", "1" and "yes" do not count as
  // encrypted, yet they count as a key hierarchy, so encrypt_database refuses such a store and
  // does not seal it a second time.
  for (const Case& c : {Case{"true", true, true}, Case{"TRUE", false, true}, Case{"1", false, true},
                        Case{"yes", false, true}, Case{"", false, false}, Case{"false", false, false}}) {
    SCOPED_TRACE(c.value);
    conn.run("INSERT OR REPLACE INTO metadata VALUES ('encrypted', ?)", sql_params(c.value));
    EXPECT_EQ(_is_encrypted(conn), c.encrypted);
    EXPECT_EQ(_has_key_hierarchy(conn), c.hierarchy);
  }
  // A NULL marker must read as not encrypted rather than fail.
  conn.run("INSERT OR REPLACE INTO metadata VALUES ('encrypted', NULL)");
  EXPECT_FALSE(_is_encrypted(conn));
  // A wrapped key alone is enough, even though the marker is NULL at this point.
  conn.run("INSERT INTO metadata VALUES ('wrapped_dek', 'AAAA')");
  EXPECT_TRUE(_has_key_hierarchy(conn));
}

TEST_F(StoreMigrationTest, SaltIsCreatedOnceAndCommittedAlone) {
  fs::path path = _dir / "salt.db";
  exec(path, "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
  StorageEncryptionManager manager;
  std::string first;
  {
    Connection conn = Connection::open(path.string(), 1.0);
    first = _get_or_create_salt(conn, manager);
    // 16 raw bytes are returned, while the row holds them as 32 hex digits.
    EXPECT_EQ(first.size(), 16u);
    // The salt is committed on its own, ahead of the migration's transaction. That is why a failed
    // encryption still leaves a salt row behind.
    EXPECT_FALSE(conn.in_transaction());
  }
  const std::string stored = meta(path, "encryption_salt");
  EXPECT_TRUE(is_hex(stored, 32));
  EXPECT_EQ(stored, hex_encode(first));
  Connection conn = Connection::open(path.string(), 1.0);
  // A second connection gets the stored salt back and not a new one, which would derive another
  // key from the same passphrase.
  EXPECT_EQ(_get_or_create_salt(conn, manager), first);
  // A damaged salt must raise an error and must not be replaced, since records may already depend
  // on the original value.
  conn.run("UPDATE metadata SET value = 'zz' WHERE key = 'encryption_salt'");
  EXPECT_THROW(_get_or_create_salt(conn, manager), EncodingError);
}

TEST_F(StoreMigrationTest, EnvelopeRowsJoinTheCallersTransaction) {
  fs::path path = _dir / "env.db";
  exec(path, "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT); INSERT INTO metadata VALUES ('encrypted', 'x')");
  FirstBootResult boot;
  boot.wrapped_dek = "W";
  boot.wrapped_dek_recovery = "R";
  boot.hw_fingerprint_hash = "ab";
  Connection conn = Connection::open(path.string(), 1.0);
  // The helper neither begins nor commits. encrypt_database relies on this to have the envelope
  // rows and the sealed records appear together.
  conn.exec("BEGIN");
  _store_envelope_metadata(conn, boot, kUuid);
  EXPECT_EQ(meta(path, "encrypted"), "x");  // nothing visible before the commit
  conn.exec("COMMIT");
  // Rowid order shows the rows in the order of writing. With just the classical fields set the
  // stamp comes out as "2.0".
  auto rows = conn.execute_uncached("SELECT key, value FROM metadata ORDER BY rowid");
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(*sql_as_text(r[0]) + "=" + *sql_as_text(r[1]));
  EXPECT_EQ(keys, (std::vector<std::string>{"encrypted=true", "encryption_version=2.0", "wrapped_dek=W",
                                            "wrapped_dek_recovery=R", "hw_fingerprint_hash=ab",
                                            "schema_version=1.2.0", "instance_uuid=" + kUuid}));
}

TEST_F(StoreMigrationTest, EmbeddingColumnSealsOnlyPlainNonEmptyBlobs) {
  fs::path path = _dir / "emb.db";
  exec(path, "CREATE TABLE nodes (id TEXT PRIMARY KEY, embedding BLOB)");
  StorageEncryptionManager manager;
  install_password_key(manager, pw(), "0123456789abcdef");
  const std::string plain = pack_embedding(std::vector<float>{1.0f, 2.0f});
  const std::string sealed = pack_embedding(std::vector<float>{3.0f}, &manager, "s");
  Connection conn = Connection::open(path.string(), 1.0);
  // One row for each state of the column: plain, already sealed, empty and NULL. Just the plain
  // one is to be sealed, hence the count of 1 below.
  conn.run("INSERT INTO nodes VALUES ('p', ?), ('s', ?), ('e', ?), ('n', NULL)",
           sql_params(SqlBlob{plain}, SqlBlob{sealed}, SqlBlob{""}));
  EXPECT_EQ(_encrypt_embedding_column(conn, manager), 1);
  auto blob = [&](const char* id) {
    return *sql_as_text(*conn.query_value("SELECT embedding FROM nodes WHERE id = ?", sql_params(id)));
  };
  // Byte for byte the same: a vector sealed twice would no longer open in one step.
  EXPECT_EQ(blob("s"), sealed);
  EXPECT_EQ(blob("e"), "");
  EXPECT_EQ(*unpack_embedding(blob("p"), &manager, "p"), (std::vector<float>{1.0f, 2.0f}));
  // Sealed for one node: it does not open as another's.
  EXPECT_THROW(manager.decrypt_blob(blob("p").substr(8), EMBEDDING_AAD_RECORD_TYPE, "s"), StorageEncryptionError);

  // Two, because "p" was sealed above and "s" was sealed from the start; the empty and NULL rows
  // are not counted.
  EXPECT_EQ(_decrypt_embedding_column(conn, manager), 2);
  EXPECT_EQ(blob("p"), plain);
  EXPECT_EQ(blob("s"), pack_embedding(std::vector<float>{3.0f}));

  // A node table without the column is accepted: the helpers answer 0 and do not fail on an
  // unknown column.
  exec(_dir / "old.db", "CREATE TABLE nodes (id TEXT PRIMARY KEY, data TEXT)");
  Connection old = Connection::open((_dir / "old.db").string(), 1.0);
  EXPECT_FALSE(_has_embedding_column(old));
  EXPECT_EQ(_encrypt_embedding_column(old, manager), 0);
  EXPECT_EQ(_decrypt_embedding_column(old, manager), 0);
}

// ---- Encrypt, verify, decrypt ----

TEST_F(StoreMigrationTest, EncryptVerifyLoadDecryptRoundTrip) {
  fs::path path = copy_of(Fixtures::get().plain());
  EncryptDatabaseResult result = encrypt_database(path.string(), pw(), kFingerprint, kUuid);
  EXPECT_EQ(result.nodes_encrypted, 3);
  EXPECT_EQ(result.embeddings_encrypted, 2);
  EXPECT_EQ(result.edges_encrypted, 2);
  EXPECT_EQ(result.salt_hex, meta(path, "encryption_salt"));
  EXPECT_FALSE(result.recovery_key_display.empty());
  EXPECT_EQ(result.instance_uuid, kUuid);
  // The default call verifies after sealing, and this flag is true if the sampled records opened
  // through a fresh unlock.
  EXPECT_TRUE(result.verified);
  Json dict = result.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  // The order is part of the check: the dictionary keeps the order in which to_dict adds its
  // members.
  EXPECT_EQ(keys, (std::vector<std::string>{"nodes_encrypted", "embeddings_encrypted", "edges_encrypted", "salt_hex",
                                            "recovery_key_display", "instance_uuid", "verified"}));

  EXPECT_EQ(meta(path, "encrypted"), "true");
  EXPECT_EQ(meta(path, "encryption_version"), "2.0");
  EXPECT_EQ(meta(path, "schema_version"), "1.2.0");
  EXPECT_EQ(meta(path, "instance_uuid"), kUuid);
  // Empty because the fixture keeps liboqs absent, so the new envelope is classical.
  EXPECT_EQ(meta(path, "kem_algorithm"), "");
  // Searches the raw bytes, not the rows: an UPDATE alone can leave the old text in freed pages or
  // in the WAL, and the long content of node "a" takes up several. The WAL may be gone once the
  // connections are closed.
  for (const fs::path& file : {path, fs::path(path.string() + "-wal")}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(vorna::testing::read_file(file).find("canary"), std::string::npos) << file;
  }
  {
    Connection conn = Connection::open(path.string(), 1.0);
    for (const auto& row : conn.execute_uncached("SELECT content FROM nodes")) EXPECT_EQ(sql_as_text(row[0]), "[ENCRYPTED]");
  }

  // The default sample of 10 exceeds the 3 nodes and 2 edges, so all of them are drawn and the
  // random choice cannot change the counts.
  VerifyDatabaseResult verified = verify_database(path.string(), pw(), kFingerprint);
  EXPECT_EQ(json_dump(verified.to_dict()),
            "{\"total_nodes\": 3, \"total_edges\": 2, \"nodes_sampled\": 3, \"edges_sampled\": 2, \"nodes_ok\": 3, "
            "\"nodes_failed\": 0, \"edges_ok\": 2, \"edges_failed\": 0, \"all_passed\": true, "
            "\"encryption_version\": \"2.0\"}");

  EXPECT_EQ(load_sealed(path), Fixtures::get().baseline());

  DecryptDatabaseResult back = decrypt_database(path.string(), pw(), kFingerprint);
  EXPECT_EQ(json_dump(back.to_dict()), "{\"nodes_decrypted\": 3, \"embeddings_decrypted\": 2, \"edges_decrypted\": 2}");
  EXPECT_EQ(meta(path, "encrypted"), "false");
  EXPECT_EQ(meta(path, "schema_version"), "1.0.0");
  // The version stamp and the salt survive, so the stamp alone does not tell whether a store is
  // sealed; "encrypted" does. A later encryption finds this salt and uses it again.
  EXPECT_EQ(meta(path, "encryption_version"), "2.0");
  EXPECT_FALSE(meta(path, "encryption_salt").empty());
  for (const char* gone : {"wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash", "instance_uuid"}) {
    EXPECT_EQ(meta(path, gone), "") << gone;
  }
  // Equal to the baseline taken before sealing, so content, which the sealed store had replaced by
  // a marker, came back from the records.
  EXPECT_EQ(load_plain(path), Fixtures::get().baseline());
}

TEST_F(StoreMigrationTest, NodeRecordTextTakesTheContentColumnOnlyWhenItFits) {
  fs::path path = _dir / "rows.db";
  exec(path,
       "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT);"
       "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT, data TEXT);"
       "CREATE TABLE edges (id TEXT PRIMARY KEY, data TEXT);"
       "INSERT INTO nodes VALUES ('add', 'caf\xc3\xa9', '{\"id\": \"add\",\"n\":1.0}');"
       "INSERT INTO nodes VALUES ('has', 'column', '{\"content\":  \"own\"}');"
       "INSERT INTO nodes VALUES ('list', 'column', '[1, 2]');"
       "INSERT INTO nodes VALUES ('text', 'column', 'not json');"
       "INSERT INTO nodes VALUES ('null', NULL, '{\"a\": 1}');"
       "INSERT INTO edges VALUES ('e', 'raw edge text');");
  // No verification here: it parses what it opens and would count rows such as 'not json' as
  // failed.
  encrypt_database(path.string(), pw(), kFingerprint, kUuid, /*verify_after=*/false);
  StorageEncryptionManager m;
  UnlockMetadata stored = read_unlock_metadata(path.string());
  m.unlock_from_password(pw(), ByteView(stored.salt), kFingerprint, ByteView(stored.wrapped_dek));
  Connection conn = Connection::open(path.string(), 1.0);
  std::map<std::string, std::string> opened;
  for (const auto& row : conn.execute_uncached("SELECT id, data, content FROM nodes")) {
    // The marker goes into the column of all rows, including the one whose content was NULL.
    EXPECT_EQ(sql_as_text(row[2]), "[ENCRYPTED]");
    opened[*sql_as_text(row[0])] = m.decrypt_record(*sql_as_text(row[1]), "nodes", *sql_as_text(row[0])).get_str();
  }
  // Adding a member means parsing and writing the record again: the missing space after "n":
  // appears and the accented letter becomes an escape.
  EXPECT_EQ(opened["add"], "{\"id\": \"add\", \"n\": 1.0, \"content\": \"caf\\u00e9\"}");
  // Two spaces after the colon survive, which shows that a record with its own "content" is sealed
  // as stored and not written anew.
  EXPECT_EQ(opened["has"], "{\"content\":  \"own\"}");
  EXPECT_EQ(opened["list"], "[1, 2]");
  EXPECT_EQ(opened["text"], "not json");
  EXPECT_EQ(opened["null"], "{\"a\": 1}");
  auto edge = conn.query_one("SELECT data FROM edges");
  EXPECT_EQ(m.decrypt_record(*sql_as_text(edge->at(0)), "edges", "e").get_str(), "raw edge text");
}

TEST_F(StoreMigrationTest, EncryptRefusesUnfitStoresAndLeavesThemUnchanged) {
  fs::path path = copy_of(Fixtures::get().plain());
  const std::string before = snapshot(path);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string fingerprint;
    std::string error;
  };
  const std::string already = "Database is already encrypted. Use decrypt_database() first.";
  // Three ways a store can look sealed. The marker '1' is not "encrypted" to the strict probe and
  // is refused through the key hierarchy probe.
  const Case cases[] = {
      {"marked true", [&] { exec(path, "INSERT OR REPLACE INTO metadata VALUES ('encrypted', 'true')"); },
       kFingerprint, already},
      {"marker 1 without a key", [&] { exec(path, "INSERT OR REPLACE INTO metadata VALUES ('encrypted', '1')"); },
       kFingerprint, already},
      {"a wrapped key", [&] { exec(path, "INSERT OR REPLACE INTO metadata VALUES ('wrapped_dek', 'AAAA')"); },
       kFingerprint, already},
      {"empty fingerprint", [] {}, "",
       "Refusing to encrypt with an empty hw_fingerprint: the store could never be unlocked on any machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is not needed: the copy lands on the default name, which `path` already points
    // to.
    copy_of(Fixtures::get().plain());
    c.setup();
    // Taken after the set-up, so it holds the prepared damage. The salt row is included, which
    // shows that a refused run does not create one.
    const std::string prepared = snapshot(path);
    EXPECT_EQ(error_of([&] { encrypt_database(path.string(), pw(), c.fingerprint); }), c.error);
    EXPECT_EQ(snapshot(path), prepared);
  }

  // A 7-character passphrase: refused before the store is opened.
  copy_of(Fixtures::get().plain());
  // "seven77" has 7 characters against the minimum of 8.
  EXPECT_EQ(error_of([&] { encrypt_database(path.string(), pw("seven77"), kFingerprint); }),
            "Password must be at least 8 characters");
  EXPECT_EQ(snapshot(path), before);
}

TEST_F(StoreMigrationTest, PassphraseCrossCheckRefusesBeforeOpening) {
  fs::path missing = _dir / "never.db";
  ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", "p\xc3\xa4ssword!");
  // The message counts code points and not bytes: the variable's text has 9 characters in 10
  // bytes, and the backslash makes the given passphrase 10 characters.
  EXPECT_EQ(error_of([&] { encrypt_database(missing.string(), pw("p\xc3\xa4ssword\\!"), kFingerprint); }),
            "Password mismatch: the provided password (10 chars) differs from VORNA_STORAGE_PASSWORD env var (9 "
            "chars). This may indicate shell escape corruption (e.g. bash history expansion turning '!' into '\\!'). "
            "Aborting to prevent encrypting with a password that configs cannot reproduce.");
  // Opening would have created the file, so its absence proves that the check ran first.
  EXPECT_FALSE(fs::exists(missing));

  // The same text, or an empty variable, passes the check.
  fs::path path = copy_of(Fixtures::get().plain());
  env.set("VORNA_STORAGE_PASSWORD", kPassword);
  EXPECT_EQ(encrypt_database(path.string(), pw(), kFingerprint, "", false).nodes_encrypted, 3);
  // An empty variable counts as unset, so the passphrase is compared with nothing.
  env.set("VORNA_STORAGE_PASSWORD", "");
  path = copy_of(Fixtures::get().plain());
  EncryptDatabaseResult result = encrypt_database(path.string(), pw(), kFingerprint, "", false);
  EXPECT_FALSE(result.verified);
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens. An empty argument makes
  // encrypt_database create one.
  EXPECT_EQ(result.instance_uuid.size(), 36u);
  EXPECT_EQ(meta(path, "instance_uuid"), result.instance_uuid);
}

TEST_F(StoreMigrationTest, AVerificationThatThrowsStillHandsBackTheRecoveryKey) {
  fs::path path = copy_of(Fixtures::get().plain());
  // The replaced verifier outlasts this call, so it has to be cleared again before other tests
  // encrypt.
  testing_hooks::set_post_encrypt_verifier(
      [](const std::string&, const PasswordInput&, ByteView) -> VerifyDatabaseResult {
        throw StorageEncryptionError("verification exploded");
      });
  EncryptDatabaseResult result;
  EXPECT_NO_THROW(result = encrypt_database(path.string(), pw(), kFingerprint, kUuid));
  // Reached even if the line above fails, because EXPECT_NO_THROW records the failure and goes on.
  testing_hooks::set_post_encrypt_verifier(nullptr);
  EXPECT_FALSE(result.verified);
  EXPECT_FALSE(result.recovery_key_display.empty());
  EXPECT_EQ(meta(path, "encrypted"), "true");
  // The returned key opens the store.
  StorageEncryptionManager m;
  // Neither the passphrase nor the fingerprint is involved, so the returned text alone is shown to
  // open the stored recovery wrapping.
  m.unlock_from_recovery(result.recovery_key_display, *read_unlock_metadata(path.string()).wrapped_dek_recovery);
  EXPECT_TRUE(m.is_unlocked());
}

TEST_F(StoreMigrationTest, AFailingWriteLeavesTheStoreAsItWas) {
  // Refuses the third UPDATE of a node row, whichever migration makes it.
  auto arm = [](const fs::path& path) {
    // The trigger first adds a row to `hits` and then counts: updates one and two see 1 and 2 and
    // pass, the third sees 3 and aborts. By then two rows have been changed inside the
    // transaction, which makes the rollback worth checking.
    exec(path,
         "CREATE TABLE hits (n INTEGER);"
         "CREATE TRIGGER refuse_third BEFORE UPDATE ON nodes BEGIN INSERT INTO hits VALUES (1);"
         " SELECT RAISE(ABORT, 'third update refused') WHERE (SELECT COUNT(*) FROM hits) >= 3; END;");
  };
  fs::path path = copy_of(Fixtures::get().plain());
  arm(path);
  std::string before = snapshot(path);
  EXPECT_EQ(error_of([&] { encrypt_database(path.string(), pw(), kFingerprint); }),
            "Migration failed: third update refused");
  // Compared with the untouched fixture and without the salt, the one row that a failed encryption
  // may add.
  EXPECT_EQ(snapshot(path, false), snapshot(Fixtures::get().plain(), false));
  EXPECT_FALSE(meta(path, "encryption_salt").empty());

  path = copy_of(Fixtures::get().sealed());
  arm(path);
  before = snapshot(path);
  EXPECT_EQ(error_of([&] { decrypt_database(path.string(), pw(), kFingerprint); }),
            "Decryption migration failed: third update refused");
  EXPECT_EQ(snapshot(path), before);
  try {
    // Fails at the same update again because the rollback also took back the rows in `hits`, so
    // the count restarts from zero.
    decrypt_database(path.string(), pw(), kFingerprint);
    ADD_FAILURE() << "expected a failure";
  } catch (const StorageEncryptionError& e) {
    // The cause is kept.
    EXPECT_THROW(std::rethrow_if_nested(e), SqliteError);
  }

  path = copy_of(Fixtures::get().plain());
  // The trigger is armed after this sealing, whose own updates would otherwise set it off.
  seal_password_keyed(path, "0123456789abcdef");
  arm(path);
  before = snapshot(path);
  EXPECT_EQ(error_of([&] { upgrade_to_envelope(path.string(), pw(), kFingerprint); }),
            "Upgrade failed: third update refused");
  EXPECT_EQ(snapshot(path), before);
}

TEST_F(StoreMigrationTest, DecryptRefusalsLeaveTheStoreUnchanged) {
  fs::path path = copy_of(Fixtures::get().sealed());
  const std::string before = snapshot(path);
  struct Case {
    const char* name;
    std::string password;
    std::string fingerprint;
    std::string error;
  };
  // The short passphrase gets the length message and not the unwrap failure, so the length is
  // tested before the key is tried.
  const Case cases[] = {
      {"no fingerprint", kPassword, "", "Envelope-encrypted database requires hw_fingerprint for decryption"},
      {"wrong passphrase", "wrong horse battery", kFingerprint,
       "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
       "VORNA_RECOVERY_KEY env var to recover."},
      {"short passphrase", "seven77", kFingerprint, "Password must be at least 8 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { decrypt_database(path.string(), pw(c.password), c.fingerprint); }), c.error);
    EXPECT_EQ(snapshot(path), before);
  }
  // The SELECT names no order, so other nodes may already have been rewritten when "b" fails. The
  // equal snapshot shows that those writes were undone.
  exec(path, "UPDATE nodes SET data = '{}' WHERE id = 'b'");
  const std::string tampered = snapshot(path);
  // rfind with position 0 can match just at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(error_of([&] { decrypt_database(path.string(), pw(), kFingerprint); }).rfind("Decryption failed", 0), 0u);
  EXPECT_EQ(snapshot(path), tampered);

  fs::path plain = copy_of(Fixtures::get().plain(), "plain.db");
  EXPECT_EQ(error_of([&] { decrypt_database(plain.string(), pw(), kFingerprint); }),
            "Database is not encrypted. Nothing to decrypt.");
  // Opening creates the absent file, so the run gets as far as the missing table. verify_database,
  // tested below, fails at once and leaves no file.
  fs::path none = _dir / "none.db";
  EXPECT_EQ(error_of([&] { decrypt_database(none.string(), pw()); }),
            "Decryption migration failed: no such table: metadata");
}

TEST_F(StoreMigrationTest, VerifyCountsWhatOpens) {
  fs::path path = copy_of(Fixtures::get().sealed());
  // A sample of 0 still reports the totals, and with nothing failed the result counts as passed.
  VerifyDatabaseResult none = verify_database(path.string(), pw(), kFingerprint, 0);
  EXPECT_EQ(none.total_nodes, 3);
  EXPECT_EQ(none.nodes_sampled + none.edges_sampled, 0);
  EXPECT_TRUE(none.all_passed);

  // A refused unlock is returned as a result and not thrown: nothing was sampled, yet the failed
  // counts equal the totals, 3 and 2.
  VerifyDatabaseResult wrong = verify_database(path.string(), pw("wrong horse battery"), kFingerprint);
  EXPECT_EQ(json_dump(wrong.to_dict()),
            "{\"total_nodes\": 3, \"total_edges\": 2, \"nodes_sampled\": 0, \"edges_sampled\": 0, \"nodes_ok\": 0, "
            "\"nodes_failed\": 3, \"edges_ok\": 0, \"edges_failed\": 2, \"all_passed\": false, "
            "\"encryption_version\": \"2.0\"}");

  // The statements run in order: "a" receives the record of "b", then "b" that of "c". Both texts
  // are intact but sealed for another id, so two nodes fail and just "c" opens.
  exec(path,
       "UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'b') WHERE id = 'a';"
       "UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'c') WHERE id = 'b';");
  VerifyDatabaseResult swapped = verify_database(path.string(), pw(), kFingerprint);
  EXPECT_EQ(swapped.nodes_ok, 1);
  EXPECT_EQ(swapped.nodes_failed, 2);
  EXPECT_EQ(swapped.edges_ok, 2);
  EXPECT_FALSE(swapped.all_passed);

  EXPECT_EQ(error_of([&] { verify_database(path.string(), pw()); }),
            "Envelope-encrypted database requires hw_fingerprint for verification");
  EXPECT_THROW(verify_database(path.string(), pw(), kFingerprint, -1), InvalidValueError);
  EXPECT_EQ(error_of([&] { verify_database(Fixtures::get().plain().string(), pw(), kFingerprint); }),
            "Database is not encrypted");
  EXPECT_THROW(verify_database((_dir / "none.db").string(), pw(), kFingerprint), SqliteError);
  // Unlike the rewriting migrations, a check must not leave a new empty database behind.
  EXPECT_FALSE(fs::exists(_dir / "none.db"));
}

// ---- Password-keyed stores ----

TEST_F(StoreMigrationTest, PasswordKeyedStoreUpgradesToTheEnvelope) {
  fs::path path = copy_of(Fixtures::get().plain());
  const std::string salt = "0123456789abcdef";
  seal_password_keyed(path, salt);

  // It verifies and decrypts on its own key path.
  fs::path other = copy_of(path, "v1-copy.db");
  // No fingerprint is passed, since a password-keyed store is not bound to a machine.
  VerifyDatabaseResult v1 = verify_database(other.string(), pw());
  EXPECT_TRUE(v1.all_passed);
  EXPECT_EQ(v1.encryption_version, "1.0");
  // Turns the copy into a plaintext store, so `path` stays sealed for the upgrade below.
  EXPECT_EQ(decrypt_database(other.string(), pw()).embeddings_decrypted, 2);
  EXPECT_EQ(load_plain(other), Fixtures::get().baseline());

  LogCapture logs;
  UpgradeToEnvelopeResult result = upgrade_to_envelope(path.string(), pw(), kFingerprint, kUuid);
  // The four values are gathered in one array to check counts and versions together; the recovery
  // key and instance id are tested apart.
  EXPECT_EQ(json_dump(Json{result.to_dict()["nodes_upgraded"], result.to_dict()["edges_upgraded"],
                           result.to_dict()["from_version"], result.to_dict()["to_version"]}),
            "[3, 2, \"1.0\", \"2.0\"]");
  EXPECT_FALSE(result.recovery_key_display.empty());
  EXPECT_TRUE(logs.messages("vorna.storage.migration").empty());
  // The salt is carried over although the data key is new: the envelope is made from the same
  // passphrase and salt.
  EXPECT_EQ(meta(path, "encryption_salt"), hex_encode(salt));
  EXPECT_EQ(meta(path, "schema_version"), "1.2.0");
  EXPECT_EQ(meta(path, "instance_uuid"), kUuid);
  EXPECT_EQ(load_sealed(path), Fixtures::get().baseline());

  EXPECT_EQ(error_of([&] { upgrade_to_envelope(path.string(), pw(), kFingerprint); }),
            "Database is already at envelope encryption (version 2.0). No upgrade needed (V2 -> V3 uses "
            "upgrade_envelope_to_pq).");
}

TEST_F(StoreMigrationTest, UpgradeRefusalsLeaveTheStoreUnchanged) {
  fs::path path = copy_of(Fixtures::get().plain());
  seal_password_keyed(path, "0123456789abcdef");
  const std::string before = snapshot(path);
  // There is no wrapped key to test the passphrase against, so a wrong one shows up when the first
  // record fails to open, with a record error and not an unwrap error.
  EXPECT_EQ(error_of([&] { upgrade_to_envelope(path.string(), pw("wrong horse battery"), kFingerprint); })
                .rfind("Decryption failed (wrong key or corrupted data): ", 0),
            0u);
  EXPECT_EQ(snapshot(path), before);

  // A 7-character passphrase opens its records but gets no envelope.
  path = copy_of(Fixtures::get().plain());
  // The older scheme takes 7 characters, so the records open; the refusal comes from the minimum
  // of 8 that applies when the envelope is made.
  seal_password_keyed(path, "0123456789abcdef", "seven77");
  const std::string short_before = snapshot(path);
  EXPECT_EQ(error_of([&] { upgrade_to_envelope(path.string(), pw("seven77"), kFingerprint); }),
            "Password must be at least 8 characters");
  EXPECT_EQ(snapshot(path), short_before);

  fs::path plain = copy_of(Fixtures::get().plain(), "plain.db");
  EXPECT_EQ(error_of([&] { upgrade_to_envelope(plain.string(), pw(), kFingerprint); }),
            "Database is not encrypted. Use encrypt_database() for plaintext databases.");
  fs::path none = _dir / "none.db";
  EXPECT_EQ(error_of([&] { upgrade_to_envelope(none.string(), pw(), kFingerprint); }),
            "Upgrade failed: no such table: metadata");
}

// ---- Post-quantum envelope over the liboqs test double ----

TEST_F(StoreMigrationTest, ClassicalEnvelopeUpgradesToPostQuantum) {
  // Bound to this machine, so that the store also unlocks from its metadata.
  const std::string fingerprint = crypto::collect_and_hash(kUuid);
  fs::path path = copy_of(Fixtures::get().plain());
  // Sealed while liboqs is absent, which gives the classical envelope that the upgrade needs as
  // its starting point.
  EncryptDatabaseResult sealed = encrypt_database(path.string(), pw(), fingerprint, kUuid, false);
  ASSERT_EQ(meta(path, "encryption_version"), "2.0");
  // Kept to compare later: the upgrade changes the wrapping, and this key must stay the same or
  // the untouched records could not be opened.
  const SecureBytes dek_before = unlock_from_db_metadata(path.string(), pw())->get_dek_bytes();
  const std::string recovery_row = meta(path, "wrapped_dek_recovery");

  {
    // Without the post-quantum library: the opportunistic form says why and
    // changes nothing; the explicit one fails after the classical unlock.
    const std::string before = snapshot(path);
    LogCapture logs;
    EXPECT_FALSE(maybe_upgrade_envelope_to_pq(path.string(), pw(), fingerprint).has_value());
    EXPECT_EQ(logs.messages("vorna.storage.migration"),
              (std::vector<std::string>{"[SEC-PQ] store is V2 and PQ backend unavailable -- staying classical "
                                        "(install liboqs for the V3 hybrid envelope)"}));
    EXPECT_EQ(error_of([&] { upgrade_envelope_to_pq(path.string(), pw(), fingerprint); }),
              "Post-quantum backend unavailable (ML-KEM-1024 via liboqs) -- cannot create a V3 envelope");
    EXPECT_EQ(snapshot(path), before);
  }

  // From here on the test double answers for liboqs. The refusals above needed the library absent,
  // so this switch cannot move up.
  use_double();
  {
    const std::string before = snapshot(path);
    // A wrong passphrase fails at the classical unwrap, before a new envelope is made.
    EXPECT_EQ(error_of([&] { upgrade_envelope_to_pq(path.string(), pw("wrong horse battery"), fingerprint); }),
              "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
              "VORNA_RECOVERY_KEY env var to recover.");
    EXPECT_EQ(snapshot(path), before);
  }
  LogCapture logs;
  auto report = maybe_upgrade_envelope_to_pq(path.string(), pw(), fingerprint);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json_dump(report->to_dict()),
            "{\"from_version\": \"2.0\", \"to_version\": \"3.0\", \"kem_algorithm\": \"ML-KEM-1024\", "
            "\"records_sampled\": 3, \"verified\": true}");
  EXPECT_EQ(logs.messages("vorna.storage.migration"),
            (std::vector<std::string>{"[SEC-PQ] Storage envelope upgraded V2 -> V3 (hybrid X25519+ML-KEM-1024). "
                                      "Records untouched; recovery key UNCHANGED (your saved key still works)."}));
  EXPECT_EQ(meta(path, "encryption_version"), "3.0");
  for (std::string_view key : PQEnvelope::METADATA_KEYS) EXPECT_FALSE(meta(path, std::string(key)).empty()) << key;
  // The recovery wrapping is left as it was, byte for byte, which is why the key that the user
  // saved goes on working.
  EXPECT_EQ(meta(path, "wrapped_dek_recovery"), recovery_row);

  // The same data key through the "3.0" unwrap, and the old recovery key.
  EXPECT_TRUE(unlock_from_db_metadata(path.string(), pw())->get_dek_bytes() == dek_before);
  StorageEncryptionManager recovered;
  recovered.unlock_from_recovery(sealed.recovery_key_display, decode_stored_base64(recovery_row, "recovery"));
  EXPECT_TRUE(recovered.get_dek_bytes() == dek_before);

  logs.clear();
  EXPECT_EQ(error_of([&] { upgrade_envelope_to_pq(path.string(), pw(), fingerprint); }),
            "Database is already at the V3 post-quantum envelope");
  // On a "3.0" store the opportunistic form answers nothing and logs nothing, while the explicit
  // call above throws.
  EXPECT_FALSE(maybe_upgrade_envelope_to_pq(path.string(), pw(), fingerprint).has_value());
  EXPECT_TRUE(logs.messages("vorna.storage.migration").empty());

  // A "3.0" store verifies and decrypts through its envelope.
  EXPECT_TRUE(verify_database(path.string(), pw(), fingerprint).all_passed);
  EXPECT_EQ(decrypt_database(path.string(), pw(), fingerprint).nodes_decrypted, 3);
  EXPECT_EQ(load_plain(path), Fixtures::get().baseline());
  for (std::string_view key : PQEnvelope::METADATA_KEYS) EXPECT_EQ(meta(path, std::string(key)), "") << key;
}

TEST_F(StoreMigrationTest, PostQuantumRefusals) {
  use_double();
  fs::path path = copy_of(Fixtures::get().sealed());
  struct Case {
    const char* name;
    const char* sql;
    std::string error;
  };
  // The cases follow the checks in their order. The last one passes all metadata checks and fails
  // in the record sample, after the new envelope was made but before it is stored.
  const Case cases[] = {
      {"not encrypted", "UPDATE metadata SET value = 'false' WHERE key = 'encrypted'", "Database is not encrypted"},
      {"no stamp", "DELETE FROM metadata WHERE key = 'encryption_version'",
       "V2 -> V3 upgrade requires a V2 store (found version '0'; V1 stores go through upgrade_to_envelope first)"},
      {"password-keyed", "UPDATE metadata SET value = '1.0' WHERE key = 'encryption_version'",
       "V2 -> V3 upgrade requires a V2 store (found version '1.0'; V1 stores go through upgrade_to_envelope first)"},
      {"no wrapped key", "DELETE FROM metadata WHERE key = 'wrapped_dek'", "Missing V2 envelope metadata"},
      {"unreadable record", "UPDATE nodes SET data = '{}' WHERE id = 'a'", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_of(Fixtures::get().sealed());
    exec(path, c.sql);
    const std::string before = snapshot(path);
    std::string error = error_of([&] { upgrade_envelope_to_pq(path.string(), pw(), kFingerprint); });
    // "*" stands for a message whose tail is not fixed, so just its beginning is compared.
    if (std::string(c.error) == "*") {
      EXPECT_EQ(error.rfind("Decryption failed (wrong key or corrupted data): ", 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(snapshot(path), before);
  }
  // The opportunistic form turns a failure into a warning.
  LogCapture logs;
  // Works on the store that the last case left behind, with the broken record in node "a". Moving
  // that case up the list would change what is tested here.
  EXPECT_FALSE(maybe_upgrade_envelope_to_pq(path.string(), pw(), kFingerprint).has_value());
  auto lines = logs.messages("vorna.storage.migration");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[SEC-PQ] V2 -> V3 envelope upgrade skipped (store stays V2): Decryption failed", 0), 0u);
}

// Runs once per fresh process as its own ctest entry (see CMakeLists.txt):
// the first post-quantum probe of the process happens inside the
// migrations. Without OQS_INSTALL_PATH this machine as it is (no liboqs: a
// classical store that stays classical), with it the test double.
TEST(MigrationPqProcessTest, FirstProbeOfTheProcess) {
  // Skipped in the ordinary run, where earlier tests have already probed for the library and the
  // first probe could not be observed.
  if (!env_get("VORNA_PQ_PROCESS_TEST")) GTEST_SKIP() << "run by its own ctest entries";
  const bool expect_pq = env_get("OQS_INSTALL_PATH").has_value();
  TempDir dir;
  const fs::path path = dir / "store.db";
  build_plain_store(path);
  {
    // Encrypted before the probe decides, as a "2.0" store.
    Connection conn = Connection::open(path.string(), 1.0);
    StorageEncryptionManager manager;
    const std::string salt = _get_or_create_salt(conn, manager);
    // "off" keeps the envelope classical without asking for the library, so the first probe is
    // left to the upgrade below.
    FirstBootResult boot = manager.first_boot_setup(pw(), ByteView(salt), kFingerprint, "off");
    conn.exec("BEGIN");
    // Sealing the node records is enough here: the upgrade opens a sample of nodes and does not
    // read edges or vectors.
    for (const auto& row : conn.execute_uncached("SELECT id, data FROM nodes")) {
      conn.run("UPDATE nodes SET data = ? WHERE id = ?",
               sql_params(manager.encrypt_record(*sql_as_text(row[1]), "nodes", *sql_as_text(row[0])), row[0]));
    }
    _store_envelope_metadata(conn, boot, kUuid);
    conn.exec("COMMIT");
  }
  LogCapture logs;
  auto report = maybe_upgrade_envelope_to_pq(path.string(), pw(), kFingerprint);
  // The same test serves both ctest entries: with the double the store moves to "3.0", without it
  // the call answers nothing and the stamp stays "2.0".
  EXPECT_EQ(report.has_value(), expect_pq);
  EXPECT_EQ(meta(path, "encryption_version"), expect_pq ? "3.0" : "2.0");
  if (!expect_pq) {
    EXPECT_TRUE(logs.contains("[SEC-PQ] store is V2 and PQ backend unavailable -- staying classical"));
  }
}

}  // namespace
}  // namespace vorna::storage
