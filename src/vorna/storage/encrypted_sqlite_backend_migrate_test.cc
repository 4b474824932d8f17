// Tests of the encrypted store's opening-time upkeep: the sealed column migration and the plaintext self-heal.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/core/graph.h"
#include "vorna/storage/boot_stub_scan.h"
#include "vorna/storage/plaintext_heal_scan.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;

// The accented letters are multi-byte UTF-8, so comparing the loaded content also checks that
// non-ASCII bytes survive sealing. The leak check searches raw files for the ASCII part "canary"
// alone, so that prefix must stay in the value.
const std::string kCanary = "canary-\xc3\xa9t\xc3\xa9-7f3a";

// GoogleTest builds a new fixture object for each test, so each one gets its own directory and
// store file. Tests that loop over cases share a fixture and must clear the directory themselves
// between cases.
class EncryptedUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override { _reset_purge_bookkeeping_for_tests(); }
  std::string path() const { return (_dir / "store.db").string(); }
  // Leaves the test's directory empty, for the next case of a table.
  void empty_dir() {
    // This removes the directory itself along with its contents, so it has to be created again
    // before a store can be opened in it. Callers close their store first.
    fs::remove_all(_dir.path());
    fs::create_directories(_dir.path());
  }

  // A store of the oldest layout: the seven base node columns, optionally a
  // legacy fingerprint column, and `n` rows sealed by `manager` with their
  // vectors inside the record; row "n3" is damaged.
  void write_old_store(StorageEncryptionManager& manager, int n, bool fingerprints = false) {
    Connection db = Connection::open(path(), 5.0);
    db.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    db.exec(std::string("CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
                        "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL") +
            (fingerprints ? ", content_fingerprint TEXT)" : ")"));
    // A version below 2.1.0, on a table without the newer columns, is what makes the next open run
    // the full column migration.
    db.run("INSERT INTO metadata VALUES ('schema_version', '1.2.0')");
    db.run("INSERT INTO metadata VALUES ('created_at', '2025-01-01T00:00:00+00:00')");
    for (int i = 0; i < n; ++i) {
      const std::string id = "n" + std::to_string(i);
      auto record = node(id, "old memory " + std::to_string(i));
      // The first component is the row number, so a vector read back tells which row it came from:
      // "n2" carries {2.0, 0.5}.
      record->content_embedding = std::vector<float>{static_cast<float>(i), 0.5f};
      // 0.25 here and 7 below differ from the column defaults of 1.0 and 0, so a backfilled row
      // can be told from one that was skipped.
      record->accessibility = 0.25;
      record->temporal.access_count = 7;
      Json map = record->to_dict();
      // The record is sealed under its table name and row id. Whoever opens it passes the same
      // pair, so the id here must match the one inserted below.
      std::string sealed = manager.encrypt_record(json_dump(map), "nodes", id);
      // Overwriting the first four characters keeps the length but stops the record from opening.
      // It needs at least four rows: with n = 10 nine records open, while with n = 3 the ids end
      // at "n2" and nothing is damaged.
      if (i == 3) sealed = "AAAA" + sealed.substr(4);
      db.run("INSERT INTO nodes (id, content, data) VALUES (?, '[ENCRYPTED]', ?)", sql_params(id, sealed));
      // Any non-null value would do; the count of blanked fingerprints that a test expects is then
      // equal to `n`.
      if (fingerprints) db.run("UPDATE nodes SET content_fingerprint = 'md5' WHERE id = ?", sql_params(id));
    }
  }
  // Reads the column names through a connection of its own, so it also works after the store is
  // closed or when its open has thrown. In a table_info row, index 1 is the column's name.
  std::vector<std::string> node_columns() {
    Connection db = Connection::open(path(), 5.0);
    std::vector<std::string> out;
    for (const auto& row : db.execute("PRAGMA table_info(nodes)")) out.push_back(*sql_as_text(row.at(1)));
    return out;
  }

  vorna::testing::TempDir _dir;
};

TEST_F(EncryptedUpkeepTest, MigrationBackfillsTheColumnsOfEveryRecordThatOpens) {
  auto manager = passphrase_manager();
  write_old_store(*manager, 10);
  // The capture has to exist before the open, because the migration logs its lines while the store
  // is being opened.
  LogCapture logs;
  auto store = EncryptedSQLiteBackend::open(path(), manager);
  EXPECT_TRUE(logs.contains("MS-1 encrypted schema migration: added columns ['accessibility', 'salience_score', "
                            "'cluster_id', 'is_gateway', 'last_accessed', 'access_count', 'superseded_by', "
                            "'supersedes', 'significant', 'decay_resistance', 'has_spec', 'sensitivity', "
                            "'embedding', 'consolidated_at']"));
  EXPECT_TRUE(logs.contains("  Backfilling 10 encrypted nodes (decrypt + extract)..."));
  // Ten rows are tried and "n3" does not open, which leaves nine. Each of those nine has a vector,
  // hence nine embeddings too.
  EXPECT_TRUE(logs.contains("  Backfilled 9/10 nodes (9 embeddings)"));
  EXPECT_TRUE(logs.contains("MS-1 encrypted schema migration complete (v2.1.0)"));
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.1.0");
  // The columns are read with raw SQL rather than through load_node, so the values can only come
  // from what the backfill wrote and not from the sealed record.
  SqlRow good = store->execute_raw("SELECT accessibility, access_count, has_spec FROM nodes WHERE id = 'n1'").at(0);
  EXPECT_EQ(good[0], SqlValue(0.25));
  EXPECT_EQ(sql_as_int(good[1]), 7);
  EXPECT_EQ(sql_as_int(good[2]), 0);
  // The damaged row keeps the defaults of the added columns and gets no embedding; it does not
  // make the migration fail.
  SqlRow skipped = store->execute_raw("SELECT accessibility, access_count, embedding FROM nodes WHERE id = 'n3'").at(0);
  EXPECT_EQ(skipped[0], SqlValue(1.0));
  EXPECT_EQ(sql_as_int(skipped[1]), 0);
  EXPECT_TRUE(sql_is_null(skipped[2]));
  // The vector now comes from the sealed column.
  store->execute_raw("UPDATE nodes SET data = ? WHERE id = 'n2'",
                     sql_params(manager->encrypt_record("{\"id\": \"n2\", \"content\": \"x\"}", "nodes", "n2")));
  NodePtr two = store->load_node("n2");
  ASSERT_NE(two, nullptr);
  ASSERT_TRUE(two->content_embedding.has_value());
  EXPECT_EQ(*two->content_embedding, (std::vector<float>{2.0f, 0.5f}));
  // A record that cannot be opened is skipped, not deleted.
  EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM nodes WHERE id = 'n3'").at(0).at(0), SqlValue(std::int64_t{1}));
  store->close();
}

// A store this open makes logs the column migration's two lines, naming
// all fourteen columns, as its log always has, and nothing of the content
// tag's column or of plaintext rows indexed; its next open logs no
// migration at all. It has every column an old store is migrated to.
TEST_F(EncryptedUpkeepTest, ANewStoreLogsTheColumnMigrationAlone) {
  // `added` is only the start of the first expected line, to which the column list is appended;
  // `complete` is the whole of the second.
  struct Case {
    const char* name;
    bool encrypted;
    const char* added;
    const char* complete;
  };
  // The order counts, since the log line is compared as a whole. It is the same order an old
  // store's migration reports.
  const std::string columns =
      "['accessibility', 'salience_score', 'cluster_id', 'is_gateway', 'last_accessed', 'access_count', "
      "'superseded_by', 'supersedes', 'significant', 'decay_resistance', 'has_spec', 'sensitivity', 'embedding', "
      "'consolidated_at']";
  const Case kCases[] = {
      {"encrypted", true, "MS-1 encrypted schema migration: added columns ",
       "MS-1 encrypted schema migration complete (v2.1.0)"},
      {"plain", false, "MS-1 schema migration: added columns ", "MS-1 schema migration complete (v2.0.0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    // The first pass creates the file and the second reopens it, so the directory must not be
    // emptied between the two.
    for (int open = 1; open <= 2; ++open) {
      SCOPED_TRACE(open == 1 ? "made" : "opened again");
      LogCapture logs;
      // The base class pointer holds either kind of store, so the rest of the loop is the same for
      // both.
      std::shared_ptr<SQLiteBackend> store;
      if (c.encrypted) {
        store = EncryptedSQLiteBackend::open(path(), passphrase_manager());
      } else {
        store = SQLiteBackend::open(path());
      }
      // Closing before the messages are read puts whatever the close logs under the same checks.
      store->close();
      std::vector<std::string> migration_lines;
      for (const std::string& message : logs.messages()) {
        EXPECT_EQ(message.find("added column content_tag"), std::string::npos) << message;
        EXPECT_EQ(message.find("indexed the plaintext rows"), std::string::npos) << message;
        EXPECT_EQ(message.find("Backfill"), std::string::npos) << message;
        // The messages keep the order in which they were logged, so the comparison below also
        // requires the "added columns" line to come before the "complete" line.
        if (message.find("migration") != std::string::npos) migration_lines.push_back(message);
      }
      if (open == 1) {
        EXPECT_EQ(migration_lines, (std::vector<std::string>{c.added + columns, c.complete}));
      } else {
        EXPECT_THAT(migration_lines, ::testing::IsEmpty());
      }
    }
    // From here to the end of the loop body this list hides the expected text of the same name
    // declared outside the loop.
    const std::vector<std::string> columns = node_columns();
    // A sample of the fourteen: the first one and the last two.
    for (const char* column : {"accessibility", "embedding", "consolidated_at"}) {
      EXPECT_NE(std::find(columns.begin(), columns.end(), column), columns.end()) << column;
    }
    // Comparing presence with the flag checks both directions: the encrypted store must have the
    // column and the plain one must not.
    EXPECT_EQ(std::find(columns.begin(), columns.end(), "content_tag") != columns.end(), c.encrypted);
  }
}

// An open that fails halfway must leave the file as it was. Columns, backfilled values and version
// have to be undone together, or the next open would find new columns on a store still marked with
// the old version.
TEST_F(EncryptedUpkeepTest, AFaultMidBackfillKeepsTheOldSchema) {
  auto manager = passphrase_manager();
  write_old_store(*manager, 10);
  {
    Connection db = Connection::open(path(), 5.0);
    // The trigger aborts the update of a single row. "n6" has an intact record, so the backfill
    // does get to write it; the damaged "n3" would not serve, since it is skipped.
    db.exec("CREATE TRIGGER boom BEFORE UPDATE ON nodes WHEN NEW.id = 'n6' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
  EXPECT_THROW(EncryptedSQLiteBackend::open(path(), manager), SqliteError);
  // Seven is the base layout of write_old_store: id, content, memory_kind,
  // epistemic_classification, state, created_at and data.
  EXPECT_EQ(node_columns().size(), 7u);
  Connection db = Connection::open(path(), 5.0);
  EXPECT_EQ(sql_as_text(*db.query_value("SELECT value FROM metadata WHERE key = 'schema_version'")), "1.2.0");
}

TEST_F(EncryptedUpkeepTest, LegacyFingerprintsAreBlankedOnce) {
  auto manager = passphrase_manager();
  // Three rows stay below the index of the damaged one, so all the records here open and the
  // expected count is exactly three.
  write_old_store(*manager, 3, /*fingerprints=*/true);
  {
    LogCapture logs;
    auto store = EncryptedSQLiteBackend::open(path(), manager);
    EXPECT_TRUE(logs.contains("[i-0118] blanked 3 plaintext content_fingerprint value(s)"));
    // In SQLite, overwritten values can linger in the write-ahead log and in freed pages, so
    // clearing the column alone does not remove them from disk. The log line quotes the commands
    // that do.
    EXPECT_TRUE(logs.contains("\"PRAGMA wal_checkpoint(TRUNCATE); VACUUM;\""));
    EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM nodes WHERE content_fingerprint IS NOT NULL").at(0).at(0),
              SqlValue(std::int64_t{0}));
    store->close();
  }
  auto again = passphrase_manager();
  // Make the schema look incomplete again so the migration runs once more.
  {
    Connection db = Connection::open(path(), 5.0);
    // Only the version is set back; the added columns stay in place. The next open therefore takes
    // the version catch-up path instead of the full migration.
    db.exec("UPDATE metadata SET value = '2.0.0' WHERE key = 'schema_version'");
  }
  LogCapture logs;
  auto store = EncryptedSQLiteBackend::open(path(), again);
  // The first open left no non-null fingerprint, so there is nothing to blank and no line may be
  // logged.
  EXPECT_FALSE(logs.contains("[i-0118]"));
  EXPECT_TRUE(logs.contains("MS-1 encrypted: version catch-up 2.0.0 -> 2.1.0 (skipping the blocking full-decrypt "
                            "rebackfill; stub columns self-heal on save, blob is source of truth)"));
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.1.0");
  store->close();
}

TEST_F(EncryptedUpkeepTest, APlaintextStoreIsSealedOnOpenKeepingEveryEdge) {
  {
    auto plain = SQLiteBackend::open(path());
    auto a = node("a", kCanary + " alpha");
    // Both numbers are exact in binary floating point, so the vector can be compared with plain
    // equality after the round trip.
    a->content_embedding = std::vector<float>{0.5f, -1.0f};
    ASSERT_TRUE(plain->save_node(a));
    ASSERT_TRUE(plain->save_node(node("b", kCanary + " beta")));
    ASSERT_TRUE(plain->save_edge(edge("ab", "a", "b")));
    // An edge from a node to itself. It must come back once, not once per end: for "b" the store
    // answers "ab" and "bb", two edges and not three.
    ASSERT_TRUE(plain->save_edge(edge("bb", "b", "b")));
    plain->close();
  }
  LogCapture logs;
  auto store = EncryptedSQLiteBackend::open(path(), first_boot_manager());
  EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted 2 plaintext nodes on boot"));
  EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted 2 plaintext edges on boot"));
  EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM nodes WHERE content = '[ENCRYPTED]'").at(0).at(0),
            SqlValue(std::int64_t{2}));
  NodePtr a = store->load_node("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->content, kCanary + " alpha");
  EXPECT_EQ(*a->content_embedding, (std::vector<float>{0.5f, -1.0f}));
  // Sealing rewrites both node rows as well as the edges; these counts show that no edge was lost
  // on the way.
  EXPECT_EQ(store->load_all_edges().size(), 2u);
  EXPECT_EQ(store->load_edges_for_node("b").size(), 2u);
  EXPECT_EQ(store->get_meta_value("encrypted"), "true");
  ASSERT_GT(store->archive_node("b"), 0);  // the sidecar holds only sealed text
  // The close comes before the files are read, so the search sees what the store finally leaves on
  // disk.
  store->close();
  for (const std::string& file : {path(), path() + "-wal", path() + ".cold"}) {
    // SQLite normally deletes the write-ahead log when the last connection closes, so a missing
    // file is no failure.
    if (!fs::exists(file)) continue;
    // The search runs over the raw bytes of the file and not over query results, so old plaintext
    // left behind in freed pages would be found as well.
    EXPECT_EQ(vorna::testing::read_file(file).find("canary"), std::string::npos) << file;
  }
}

TEST_F(EncryptedUpkeepTest, ARowThatCannotBeHealedIsNamedAndKept) {
  auto manager = first_boot_manager();
  auto again = std::make_shared<StorageEncryptionManager>();
  // `again` is a separate manager holding the same key bytes, as after a restart. Without them the
  // second open could not work with what the first one made.
  EncryptionManagerInternals::activate_dek(*again, EncryptionManagerInternals::dek_bytes(*manager));
  {
    // This open and close only creates the tables, so that the rows below can be inserted with raw
    // SQL.
    auto store = EncryptedSQLiteBackend::open(path(), manager);
    store->close();
  }
  {
    Connection db = Connection::open(path(), 5.0);
    db.run("INSERT INTO nodes (id, content, data) VALUES ('first', 'one', '{\"id\": \"first\"}')");
    // This row sits between two that can be healed, which shows that a failure does not stop the
    // rows after it. Its data does not begin with a brace as theirs does.
    db.run("INSERT INTO nodes (id, content, data) VALUES ('abcdefghijk', 'two', 'bm90IGpzb24=')");
    db.run("INSERT INTO nodes (id, content, data) VALUES ('third', 'three', '{\"id\": \"third\"}')");
  }
  LogCapture logs;
  auto store = EncryptedSQLiteBackend::open(path(), again);
  EXPECT_TRUE(logs.contains("[SEC-HEAL] Failed to encrypt plaintext node abcdefgh: "));
  // Only the first eight characters of an id may reach the log: "abcdefgh" is allowed, and a ninth
  // character is already too many.
  EXPECT_FALSE(logs.contains("abcdefghi"));
  EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted 2 plaintext nodes on boot"));
  // The failed row keeps its data exactly as it was, so nothing is lost.
  EXPECT_EQ(sql_as_text(store->execute_raw("SELECT data FROM nodes WHERE id = 'abcdefghijk'").at(0).at(0)),
            "bm90IGpzb24=");
  // The row's data held nothing but an id, so the text "one" comes from the content column. The
  // heal has to carry that column into what it seals.
  EXPECT_EQ(store->load_node("first")->content, "one");
  store->close();
}

// A store large enough to be read in several rowid parts: the plain rows of
// every part are sealed, the sealed ones are left as they are, and the rows
// that cannot be healed are named in row order (not id order).
// The names of the plaintext-row indexes the file at `path` holds.
std::set<std::string> plaintext_indexes(const std::string& path) {
  // Opened read-only, so looking at the file cannot change it.
  Connection db = Connection::open_read_only(path, 5.0);
  std::set<std::string> names;
  // In LIKE an underscore stands for any single character, so the pattern is a little wider than
  // the literal prefix.
  const char* sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_plaintext_%'";
  for (const auto& row : db.execute(sql)) {
    names.insert(*sql_as_text(row.at(0)));
  }
  return names;
}

// The heal finds the same plain rows through the indexes the store keeps
// as by reading a file without them whole (split in parts), and the open
// puts missing indexes back.
TEST_F(EncryptedUpkeepTest, AHealOverAStoreReadInPartsSealsThePlainRowsOfEveryPart) {
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "through the indexes" : "read whole");
    empty_dir();
    auto manager = first_boot_manager();
    auto again = std::make_shared<StorageEncryptionManager>();
    EncryptionManagerInternals::activate_dek(*again, EncryptionManagerInternals::dek_bytes(*manager));
    {
      auto store = EncryptedSQLiteBackend::open(path(), manager);
      store->close();
    }
    const std::set<std::string> both = {PLAINTEXT_NODE_INDEX, PLAINTEXT_EDGE_INDEX};
    // Checks that a new encrypted store already has both indexes; otherwise the "through the
    // indexes" case would not exercise them.
    ASSERT_EQ(plaintext_indexes(path()), both);
    if (!indexed) {
      Connection db = Connection::open(path(), 5.0);
      db.exec(std::string("DROP INDEX ") + PLAINTEXT_NODE_INDEX);
      db.exec(std::string("DROP INDEX ") + PLAINTEXT_EDGE_INDEX);
    }
    constexpr int kRows = 12000;  // more rows than one part of the smallest size holds
    // The first row, the last row and two in between, so a read that loses rows at either end of
    // the table or in the middle is noticed.
    const std::set<int> plain = {0, 4500, 8999, kRows - 1};
    // The ids sort the other way round from the rows: "zz-not-json-1" is row 4400 and
    // "aa-not-json-2" is row 9100. Failures reported in id order would thus come out reversed.
    const std::map<int, std::string> unhealable = {{4400, "zz-not-json-1"}, {9100, "aa-not-json-2"}};
    std::string kept_edge;
    {
      Connection db = Connection::open(path(), 5.0);
      // One transaction around the whole loop replaces a commit for each of the many thousand
      // inserts, which would be far slower.
      db.exec("BEGIN");
      for (int i = 0; i < kRows; ++i) {
        // Starting at 100000 keeps the numbers six digits wide, from "r100000" to "r111999", so
        // text order and row order agree for these ids.
        const std::string id = "r" + std::to_string(100000 + i);
        if (plain.contains(i)) {
          db.run("INSERT INTO nodes (id, content, data) VALUES (?, 'plain', ?)",
                 sql_params(id, "{\"id\": \"" + id + "\"}"));
          db.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, 'a', 'b', ?)",
                 sql_params(id, "{\"id\": \"" + id + "\", \"source_node\": \"a\", \"target_node\": \"b\"}"));
        } else if (auto bad = unhealable.find(i); bad != unhealable.end()) {
          // These two rows exist only as nodes. They have no edge of the same number, so no edge
          // fails to heal.
          db.run("INSERT INTO nodes (id, content, data) VALUES (?, 'plain', 'bm90IGpzb24=')", sql_params(bad->second));
        } else {
          db.run("INSERT INTO nodes (id, content, data) VALUES (?, '[ENCRYPTED]', ?)",
                 sql_params(id, again->encrypt_record("{\"id\": \"" + id + "\"}", "nodes", id)));
          db.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, 'a', 'b', ?)",
                 sql_params(id, again->encrypt_record("{\"id\": \"" + id + "\"}", "edges", id)));
        }
      }
      db.exec("COMMIT");
      // Row 6000 is sealed already. Its exact text is kept to show after the open that the heal
      // did not write it again.
      kept_edge = *sql_as_text(db.query_value("SELECT data FROM edges WHERE id = 'r106000'").value());
    }
    LogCapture logs;
    auto store = EncryptedSQLiteBackend::open(path(), again);
    EXPECT_EQ(sql_as_text(store->execute_raw("SELECT data FROM edges WHERE id = 'r106000'").at(0).at(0)), kept_edge);
    EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted 4 plaintext nodes on boot"));
    EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted 4 plaintext edges on boot"));
    std::vector<std::string> failures;
    for (const std::string& message : logs.messages()) {
      if (message.starts_with("[SEC-HEAL] Failed to encrypt plaintext node ")) failures.push_back(message);
    }
    ASSERT_EQ(failures.size(), 2U);
    // The log cuts ids to eight characters, so "zz-not-j" is all that can be looked for.
    EXPECT_NE(failures[0].find("zz-not-j"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("aa-not-j"), std::string::npos) << failures[1];
    // The two rows left are the unhealable ones, whose content is still in plain form.
    EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM nodes WHERE content != '[ENCRYPTED]'").at(0).at(0),
              SqlValue(std::int64_t{2}));
    EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM edges WHERE substr(data, 1, 1) = '{'").at(0).at(0),
              SqlValue(std::int64_t{0}));
    for (int i : plain) {
      const std::string id = "r" + std::to_string(100000 + i);
      SCOPED_TRACE(id);
      EXPECT_EQ(store->load_node(id)->id, id);
      const std::string sealed =
          *sql_as_text(store->execute_raw("SELECT data FROM edges WHERE id = ?", sql_params(id)).at(0).at(0));
      // An edge's data is sealed as the very text it had, so opening it must give back the same
      // characters, key order and spacing included.
      EXPECT_EQ(again->decrypt_record(sealed, "edges", id).get_str(),
                "{\"id\": \"" + id + "\", \"source_node\": \"a\", \"target_node\": \"b\"}");
    }
    store->close();
    // Checked after the close and in both cases: where the indexes had been dropped, the open has
    // created them again.
    EXPECT_EQ(plaintext_indexes(path()), both);
  }
}

// The ids of the plain rows of a table, in rowid order, as the heal reads them.
std::vector<std::string> plain_ids(const std::string& path, const std::string& table) {
  Connection db = Connection::open_read_only(path, 5.0);
  // Any table name other than "nodes" gets the edge condition, and the name goes straight into the
  // SQL, so callers pass only the literals "nodes" and "edges".
  const std::string where = table == "nodes" ? plaintext_node_condition() : plaintext_edge_condition();
  std::vector<std::string> ids;
  for (const auto& row : db.execute("SELECT id FROM " + table + " WHERE " + where + " ORDER BY rowid")) {
    ids.push_back(*sql_as_text(row.at(0)));
  }
  return ids;
}

// Expects the id in the first column of each row and non-null, since the text is dereferenced
// without a check.
std::vector<std::string> ids_of(const std::vector<SqlRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(*sql_as_text(row.at(0)));
  return ids;
}

// A sealed store of `rows` node and edge rows (enough for several parts of
// the ranged read) of which those at `plain` are plain.
void write_mixed_store(const std::string& path, StorageEncryptionManager& manager, int rows,
                       const std::set<int>& plain) {
  {
    // A throwaway manager creates the tables, while the rows below are sealed by the caller's
    // `manager`. A test that wants to load them must open the store with that manager's key.
    auto store = EncryptedSQLiteBackend::open(path, first_boot_manager());
    store->close();
  }
  Connection db = Connection::open(path, 5.0);
  db.exec("BEGIN");
  for (int i = 0; i < rows; ++i) {
    const std::string id = "r" + std::to_string(100000 + i);
    const std::string body = "{\"id\": \"" + id + "\"}";
    // The same positions are plain in both tables, so a set of three gives three plain nodes and
    // three plain edges.
    const bool is_plain = plain.contains(i);
    db.run("INSERT INTO nodes (id, content, data) VALUES (?, ?, ?)",
           sql_params(id, is_plain ? "plain" : "[ENCRYPTED]",
                      is_plain ? body : manager.encrypt_record(body, "nodes", id)));
    db.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, 'a', 'b', ?)",
           sql_params(id, is_plain ? body : manager.encrypt_record(body, "edges", id)));
  }
  db.exec("COMMIT");
}

// The read begun ahead finds the plain rows of every part in rowid order,
// hands them over once, and never hands over rows of a state the file has
// left: a commit after its read makes it answer nothing.
TEST_F(EncryptedUpkeepTest, AHealReadBegunAheadAnswersOnlyRowsTheFileStillHolds) {
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "through the indexes" : "read whole");
    empty_dir();
    auto manager = first_boot_manager();
    write_mixed_store(path(), *manager, 10000, {0, 4200, 9999});
    if (!indexed) {
      Connection db = Connection::open(path(), 5.0);
      // Dropping one index is enough, because the indexed read answers nothing once either of the
      // two is gone.
      db.exec(std::string("DROP INDEX ") + PLAINTEXT_EDGE_INDEX);
    }
    const std::vector<std::string> before = plain_ids(path(), "nodes");
    ASSERT_EQ(before.size(), 3U);
    {
      auto scan = PlaintextHealScan::start(path());
      std::optional<PlaintextRows> rows = scan->take();
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(ids_of(rows->nodes), before);
      EXPECT_EQ(ids_of(rows->edges), plain_ids(path(), "edges"));
      // The id comes first and the content second, which is the order ids_of and the next check
      // rely on.
      ASSERT_EQ(rows->nodes.at(0).size(), 4U);
      EXPECT_EQ(rows->nodes.at(0).at(1), SqlValue(std::string("plain")));
      // A second take answers nothing, even though the file has not changed.
      EXPECT_FALSE(scan->take().has_value());
    }
    {
      auto scan = PlaintextHealScan::start(path());
      // Without this wait the delete could land before the read, and the scan could then rightly
      // answer with the two rows left. Waiting makes sure the commit comes after the read.
      scan->wait_until_read();
      {
        Connection db = Connection::open(path(), 5.0);
        db.run("DELETE FROM nodes WHERE id = ?", sql_params(before.at(1)));
      }
      EXPECT_FALSE(scan->take().has_value());
    }
    {
      // Given up unread: the destructor stops and waits for its threads.
      auto scan = PlaintextHealScan::start(path());
    }
    const std::string missing = (_dir / "absent.db").string();
    // A missing file gives an empty answer rather than an exception, and the attempt must not
    // create the file.
    EXPECT_FALSE(PlaintextHealScan::start(missing)->take().has_value());
    EXPECT_FALSE(fs::exists(missing));
  }
}

// The indexed read answers each table's plain rows in rowid order, rows a
// writer that knows nothing of the indexes added included, and nothing
// once either index is gone.
TEST_F(EncryptedUpkeepTest, TheIndexedHealReadFindsThePlainRowsOfAnyWriterOrNothing) {
  auto manager = first_boot_manager();
  write_mixed_store(path(), *manager, 3000, {2999, 7, 1500});
  Connection db = Connection::open(path(), 5.0);
  // Turns a sealed row plain with ordinary SQL, as a writer that knows nothing of the indexes
  // would. SQLite keeps an index up to date for any writer, so the row must show up.
  db.run("UPDATE nodes SET content = 'plain again' WHERE id = 'r100042'");
  db.run("UPDATE edges SET data = '{\"id\": \"r100043\"}' WHERE id = 'r100043'");
  // Takes a plain node out of the answer by its content column alone. The edge "r101500" is not
  // touched and stays in the edge list below.
  db.run("UPDATE nodes SET content = '[ENCRYPTED]' WHERE id = 'r101500'");
  std::optional<PlaintextRows> rows = read_plaintext_rows_by_index(db);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(ids_of(rows->nodes), (std::vector<std::string>{"r100007", "r100042", "r102999"}));
  EXPECT_EQ(ids_of(rows->nodes), plain_ids(path(), "nodes"));
  EXPECT_EQ(ids_of(rows->edges), (std::vector<std::string>{"r100007", "r100043", "r101500", "r102999"}));
  EXPECT_EQ(ids_of(rows->edges), plain_ids(path(), "edges"));
  ASSERT_EQ(rows->nodes.at(1).size(), 4U);
  EXPECT_EQ(rows->nodes.at(1).at(1), SqlValue(std::string("plain again")));
  // The read must leave the caller's connection outside a transaction, both when it answers and,
  // as checked at the end, when it declines.
  EXPECT_FALSE(db.in_transaction());
  db.exec(std::string("DROP INDEX ") + PLAINTEXT_NODE_INDEX);
  EXPECT_FALSE(read_plaintext_rows_by_index(db).has_value());
  EXPECT_FALSE(db.in_transaction());
}

// An open given a read begun ahead seals what the file holds at the open:
// rows that came or went since the read are treated as the open's own read
// finds them (a removed row is not written back).
TEST_F(EncryptedUpkeepTest, AnOpenGivenAHealReadBegunAheadSealsWhatTheFileHoldsThen) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> between;  // run once the read is done
    std::int64_t nodes_sealed;
    std::set<std::string> absent;
  };
  // Two nodes are plain at first, rows 0 and 4200. One inserted makes three to seal, and removing
  // "r104200" leaves one.
  const Case cases[] = {
      {"nothing changed", [](Connection&) {}, 2, {}},
      {"a plain node came", [](Connection& db) {
         db.run("INSERT INTO nodes (id, content, data) VALUES ('late', 'plain', '{\"id\": \"late\"}')");
       }, 3, {}},
      {"a plain node went", [](Connection& db) { db.run("DELETE FROM nodes WHERE id = 'r104200'"); }, 1,
       {"r104200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    auto manager = first_boot_manager();
    auto again = std::make_shared<StorageEncryptionManager>();
    EncryptionManagerInternals::activate_dek(*again, EncryptionManagerInternals::dek_bytes(*manager));
    write_mixed_store(path(), *manager, 10000, {0, 4200});
    auto scan = PlaintextHealScan::start(path());
    // The change below must be committed after the read, or the case would not test a read that
    // has gone out of date.
    scan->wait_until_read();
    {
      Connection db = Connection::open(path(), 5.0);
      c.between(db);
    }
    LogCapture logs;
    auto store = EncryptedSQLiteBackend::open(path(), again, {}, scan);
    // The open uses up the read in all the cases, also where the file changed and the rows had to
    // be read anew.
    EXPECT_FALSE(scan->take().has_value());  // the open took it
    EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted " + std::to_string(c.nodes_sealed) +
                              " plaintext nodes on boot"));
    // The changes touch only the nodes table, so both plain edges are there to seal, including the
    // one numbered like the removed node.
    EXPECT_TRUE(logs.contains("[SEC-HEAL] Auto-encrypted 2 plaintext edges on boot"));
    EXPECT_TRUE(plain_ids(path(), "nodes").empty());
    EXPECT_TRUE(plain_ids(path(), "edges").empty());
    // Sealing from the outdated read could bring the deleted row back; a null load shows that it
    // did not.
    for (const std::string& id : c.absent) EXPECT_EQ(store->load_node(id), nullptr) << id;
    ASSERT_NE(store->load_node("r100000"), nullptr);
    store->close();
  }
}

// A boot given the stub read begun before the open admits the nodes the file
// holds at the boot, as a boot that reads for itself does: the heal's
// sealing at the open, or a row written or removed after the read, makes it
// read again.
TEST_F(EncryptedUpkeepTest, ABootGivenAStubReadBegunAheadAdmitsTheNodesTheFileHoldsThen) {
  struct Case {
    const char* name;
    std::set<int> plain;
    std::function<void(Connection&, StorageEncryptionManager&)> between;  // run once the read is done
    std::size_t nodes;
  };
  // Each store starts with 50 nodes. Sealing rows 0 and 7 changes the file but not the number of
  // nodes, while a row inserted or deleted gives 51 or 49.
  const Case cases[] = {
      {"nothing changed", {}, [](Connection&, StorageEncryptionManager&) {}, 50},
      {"the heal seals rows at the open", {0, 7}, [](Connection&, StorageEncryptionManager&) {}, 50},
      {"a node came", {}, [](Connection& db, StorageEncryptionManager& manager) {
         db.run("INSERT INTO nodes (id, content, data) VALUES ('late', '[ENCRYPTED]', ?)",
                sql_params(manager.encrypt_record("{\"id\": \"late\"}", "nodes", "late")));
       }, 51},
      {"a node went", {}, [](Connection& db, StorageEncryptionManager&) {
         db.run("DELETE FROM nodes WHERE id = 'r100003'");
       }, 49},
  };
  // The ids are sorted before they are compared, so the check does not depend on the order in
  // which a graph lists them.
  auto sorted_ids = [](const core::MemoryGraph& graph) {
    std::vector<std::string> ids = graph.node_ids();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_dir();
    auto manager = first_boot_manager();
    // Each open gets a new manager with the first one's key bytes, as separate runs of a program
    // would.
    auto reopened = [&] {
      auto again = std::make_shared<StorageEncryptionManager>();
      EncryptionManagerInternals::activate_dek(*again, EncryptionManagerInternals::dek_bytes(*manager));
      return again;
    };
    write_mixed_store(path(), *manager, 50, c.plain);
    auto heal = PlaintextHealScan::start(path());
    auto stubs = BootStubScan::start(path());
    // Only the stub read is waited for. The change below and any sealing at the open then come
    // after it, which is the situation under test.
    stubs->wait_until_read();
    {
      Connection db = Connection::open(path(), 5.0);
      c.between(db, *manager);
    }
    std::vector<std::string> ahead;
    {
      auto store = EncryptedSQLiteBackend::open(path(), reopened(), {}, heal, stubs);
      std::unique_ptr<core::MemoryGraph> graph = store->load_graph_demand_paged();
      EXPECT_EQ(graph->node_count(), c.nodes);
      // The ids are copied out here because the graph is released before the store closes, and
      // they are needed for the comparison with the second boot.
      ahead = sorted_ids(*graph);
      graph.reset();
      store->close();
    }
    EXPECT_FALSE(stubs->take(core::get_node_class()).has_value());  // the boot took it
    // The second boot is given no earlier read and serves as the reference. Comparing the ids
    // catches a wrong node that a matching count would hide.
    auto store = EncryptedSQLiteBackend::open(path(), reopened());
    std::unique_ptr<core::MemoryGraph> graph = store->load_graph_demand_paged();
    EXPECT_EQ(ahead, sorted_ids(*graph));
    graph.reset();
    store->close();
  }
}

// A store closed before its boot gives the untaken read up.
TEST_F(EncryptedUpkeepTest, ACloseBeforeTheBootGivesTheStubReadUp) {
  auto manager = first_boot_manager();
  write_mixed_store(path(), *manager, 50, {});
  auto again = std::make_shared<StorageEncryptionManager>();
  EncryptionManagerInternals::activate_dek(*again, EncryptionManagerInternals::dek_bytes(*manager));
  std::shared_ptr<BootStubScan> stubs = BootStubScan::start(path());
  std::weak_ptr<BootStubScan> held = stubs;
  // The pointer is moved in so that the test keeps no owning reference. With a copy left here, the
  // weak pointer could not expire whatever the store did.
  auto store = EncryptedSQLiteBackend::open(path(), again, {}, nullptr, std::move(stubs));
  store->close();
  // `store` itself is still alive at this point, so it is the close, and not the destruction of
  // the store, that must have let the read go.
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace vorna::storage
