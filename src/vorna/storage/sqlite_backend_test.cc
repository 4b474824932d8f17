/*
 * Opens stores in temporary directories or in memory and checks what opening creates, repairs,
 * keeps or rejects, along with the guards on raw SQL and plaintext records. Many tests work in two
 * phases: a first store sets up or damages the file and goes out of scope, then a second open
 * shows how the store reacts. A fake clock makes creation times predictable. Some tests read or
 * set internal members directly, because the state they check is settled during the open.
 */
#include "vorna/storage/sqlite_backend.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::EngineTestBackend;
using testing::open_test_store;
using vorna::testing::TempDir;

std::string text_of(const SqlValue& v) { return sql_as_text(v).value_or("<null>"); }

std::string pragma(EngineTestBackend& store, const std::string& name) {
  auto rows = store.execute_raw("PRAGMA " + name);
  return rows.empty() ? "<no row>" : text_of(rows.at(0).at(0));
}

// Tables and indexes land in one set, so a single lookup serves for both kinds.
std::set<std::string> master_names(EngineTestBackend& store) {
  std::set<std::string> out;
  for (const auto& row : store.execute_raw("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')")) {
    out.insert(text_of(row.at(0)));
  }
  return out;
}

std::optional<std::string> meta(EngineTestBackend& store, const std::string& key) {
  return store.get_meta_value(key);
}

// The options carry a pointer to the fixture's clock, so a store must not outlive the fixture;
// stores held as locals of a test body meet this. The "db" directory does not exist at first:
// opening a store creates it, and tests that place a file there beforehand must create it
// themselves.
class SQLiteBackendTest : public ::testing::Test {
 protected:
  TempDir _dir;
  FakeClock _clock;
  SQLiteBackendOptions options() {
    SQLiteBackendOptions o;
    o.clock = &_clock;
    return o;
  }
  std::filesystem::path store_path() const { return _dir / "db" / "store.db"; }
};

TEST_F(SQLiteBackendTest, ConnectionSettingsOfFileAndMemoryStores) {
  auto o = options();
  o.timeout = 5.0;  // a file store overrides it with 30000 ms, a memory store keeps it
  // 1 << 20 is 1048576 bytes, the value the file store reports back in the last row below.
  o.mmap_size = 1 << 20;
  auto file = open_test_store(store_path(), o);
  auto memory = open_test_store(":memory:", o);
  struct Case {
    const char* pragma;
    const char* file;
    const char* memory;
  };
  // Where the two columns differ, the setting depends on having a file. The memory store's
  // busy_timeout shows the unit of the option: 5.0 seconds become 5000 ms. A negative cache_size
  // counts KiB rather than pages.
  const Case cases[] = {
      {"auto_vacuum", "2", "0"},       {"foreign_keys", "1", "1"},
      {"journal_mode", "wal", "memory"}, {"busy_timeout", "30000", "5000"},
      {"wal_autocheckpoint", "20000", "1000"}, {"cache_size", "-32000", "-32000"},
      {"synchronous", "1", "1"},        {"temp_store", "2", "2"},
      {"mmap_size", "1048576", "<no row>"},  // an in-memory database has no file to map
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    EXPECT_EQ(pragma(*file, c.pragma), c.file);
    EXPECT_EQ(pragma(*memory, c.pragma), c.memory);
  }
}

TEST_F(SQLiteBackendTest, NewStoreHasTheWholeSchemaAndItsMetadata) {
  auto store = open_test_store(store_path(), options());
  auto names = master_names(*store);
  for (const char* name :
       {"metadata", "nodes", "edges", "staging_queue", "tombstones", "idx_nodes_kind", "idx_nodes_state",
        "idx_nodes_classification", "idx_nodes_superseded_by", "idx_nodes_created_at", "idx_edges_source",
        "idx_edges_target", "idx_edges_type", "idx_staging_priority_order", "idx_nodes_has_spec",
        "idx_nodes_is_gateway", "idx_nodes_cluster"}) {
    // Only presence is checked, so a further table or index does not fail this test, whereas the
    // column list below has to match exactly.
    EXPECT_EQ(names.count(name), 1u) << name;
  }

  std::vector<std::string> columns;
  for (const auto& row : store->execute_raw("PRAGMA table_info(nodes)")) columns.push_back(text_of(row.at(1)));
  // table_info lists columns in table order and the vectors compare in order, so a column added or
  // moved in the schema has to be placed at the same position here.
  const std::vector<std::string> expected = {
      "id", "content", "memory_kind", "epistemic_classification", "state", "created_at", "data",
      "accessibility", "salience_score", "cluster_id", "is_gateway", "last_accessed", "access_count",
      "superseded_by", "supersedes", "significant", "decay_resistance", "has_spec", "sensitivity",
      "embedding", "consolidated_at"};
  EXPECT_EQ(columns, expected);

  auto fks = store->execute_raw("PRAGMA foreign_key_list(edges)");
  // One row for each end of an edge. With both cascading, deleting a node also removes the edges
  // that start or finish at it.
  ASSERT_EQ(fks.size(), 2u);
  for (const auto& fk : fks) {
    EXPECT_EQ(text_of(fk.at(2)), "nodes");
    EXPECT_EQ(text_of(fk.at(6)), "CASCADE");  // on_delete
  }

  const std::string now = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(meta(*store, "created_at"), now);
  EXPECT_EQ(meta(*store, "schema_version"), "2.0.0");
  EXPECT_EQ(meta(*store, "tombstone_coverage_start"), now);
  // Creating a store stamps its creation time but does not count as a modification.
  EXPECT_EQ(meta(*store, "last_modified"), std::nullopt);
  // The open also keeps the parsed creation time in memory, and it has to agree with the stored
  // text.
  ASSERT_TRUE(store->_created_at.has_value());
  EXPECT_EQ(format_iso(*store->_created_at), now);
}

TEST_F(SQLiteBackendTest, ReopeningACompleteStoreWritesNothingAndKeepsItsCreationTime) {
  // Closing matters before the file is read: the last connection to close moves the WAL content
  // into the main file, so the bytes compared are complete.
  open_test_store(store_path(), options())->close();
  const std::string before = vorna::testing::read_file(store_path());
  // An hour passes so that a creation time stamped again on reopening would differ from the first
  // one.
  _clock.advance(3600);

  auto store = open_test_store(store_path(), options());
  // total_changes counts rows changed since this connection opened, so 0 covers the whole open.
  // The byte comparison below also catches writes that change no row.
  EXPECT_EQ(store->conn().total_changes(), 0);
  EXPECT_EQ(format_iso(*store->_created_at), "2026-01-01T00:00:00+00:00");
  store->close();
  EXPECT_EQ(vorna::testing::read_file(store_path()), before);
}

TEST_F(SQLiteBackendTest, AMissingRequiredObjectIsRecreatedAndRowsKept) {
  {
    auto store = open_test_store(store_path(), options());
    store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('n1', 'kept', '{}')");
    store->execute_raw("DROP INDEX idx_edges_type");
    // The stored schema version stays "2.0.0", so a version check alone would see nothing to do.
    // The open has to notice the missing objects themselves.
    store->execute_raw("DROP TABLE staging_queue");
  }
  auto store = open_test_store(store_path(), options());
  auto names = master_names(*store);
  EXPECT_EQ(names.count("idx_edges_type"), 1u);
  EXPECT_EQ(names.count("staging_queue"), 1u);
  EXPECT_EQ(store->count_nodes(), 1);
  EXPECT_EQ(meta(*store, "created_at"), "2026-01-01T00:00:00+00:00");
}

// The engine boots a graph only when this says the store holds a node: it
// must follow the count through every way a row comes and goes.
TEST_F(SQLiteBackendTest, HasAnyNodeFollowsTheNodeCount) {
  auto store = open_test_store(store_path(), options());
  struct Step {
    const char* sql;
    bool held;
  };
  // The steps build on one another in a single store. Deleting n1 cascades to e1 but leaves n2, so
  // the answer stays true until the last delete empties the table.
  const Step steps[] = {
      {nullptr, false},
      {"INSERT INTO nodes (id, content, data) VALUES ('n1', 'one', '{}')", true},
      {"INSERT INTO nodes (id, content, data) VALUES ('n2', 'two', '{}')", true},
      {"INSERT INTO edges (id, source_node, target_node, data) VALUES ('e1', 'n1', 'n2', '{}')", true},
      {"DELETE FROM nodes WHERE id = 'n1'", true},
      {"DELETE FROM nodes", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql != nullptr ? step.sql : "a new store");
    if (step.sql != nullptr) store->execute_raw(step.sql);
    EXPECT_EQ(store->has_any_node(), step.held);
    EXPECT_EQ(store->has_any_node(), store->count_nodes() > 0);
  }
}

TEST_F(SQLiteBackendTest, AnEmptyOrNullCreationTimeIsRewrittenWithAWarning) {
  // These are SQL literals pasted into the UPDATE, so NULL goes in as a real null and not as text.
  for (const char* stored : {"''", "NULL"}) {
    SCOPED_TRACE(stored);
    TempDir dir;
    {
      auto store = open_test_store(dir / "s.db", options());
      store->execute_raw(std::string("UPDATE metadata SET value = ") + stored + " WHERE key = 'created_at'");
    }
    // Moving the clock separates the reopening time from the original creation time; the rewritten
    // value must be the former.
    _clock.advance(60);
    LogCapture capture;
    auto store = open_test_store(dir / "s.db", options());
    EXPECT_EQ(meta(*store, "created_at"), format_iso(_clock.now()));
    EXPECT_EQ(format_iso(*store->_created_at), format_iso(_clock.now()));
    EXPECT_TRUE(capture.contains("created_at was empty"));
  }
}

TEST_F(SQLiteBackendTest, AnUnparsableCreationTimeFailsTheOpen) {
  {
    auto store = open_test_store(store_path(), options());
    store->execute_raw("UPDATE metadata SET value = 'yesterday' WHERE key = 'created_at'");
  }
  // Only an empty or null value is replaced. Text that is present but does not parse stops the
  // open, so it is not overwritten by a new time.
  EXPECT_THROW(open_test_store(store_path(), options()), ParseError);
}

TEST_F(SQLiteBackendTest, StoredVersionDecidesWhetherTheSchemaStepRuns) {
  struct Case {
    const char* stored;
    bool reruns;
  };
  // An equal or newer version skips the step. "2.0.0-rc1" has a part that is not an integer, so it
  // counts as older and the step runs.
  const Case cases[] = {{"2.0.0", false}, {"3.0.0", false}, {"1.0.0", true}, {"2.0.0-rc1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    {
      auto store = open_test_store(dir / "s.db", options());
      store->set_meta_value("schema_version", c.stored);
      // Only a run of the schema step stamps the coverage start again.
      store->execute_raw("DELETE FROM metadata WHERE key = 'tombstone_coverage_start'");
    }
    auto store = open_test_store(dir / "s.db", options());
    EXPECT_EQ(meta(*store, "tombstone_coverage_start").has_value(), c.reruns);
    // The step never overwrites the stored version, newer or older: every
    // node column exists, so no migration runs to raise it.
    EXPECT_EQ(meta(*store, "schema_version"), c.stored);
  }
}

TEST(VersionIsOlderTest, ComparesIntegerParts) {
  struct Case {
    std::optional<std::string> stored;
    const char* current;
    bool older;
  };
  // Parts compare as numbers, so 9 is below 10 although it sorts after it as text. A version that
  // runs out of parts first is older: "2.0" against "2.0.0". An absent or empty version, or one
  // with a part that is no integer, such as "2..0" or "2.x", answers true on either side, which
  // leads to a rerun of the schema step rather than a skipped one.
  const Case cases[] = {
      {std::nullopt, "2.0.0", true}, {"", "2.0.0", true},          {"1.0.0", "2.0.0", true},
      {"2.0", "2.0.0", true},        {"2.0.0", "2.0.0", false},    {"2.0.1", "2.0.0", false},
      {"10.0.0", "2.0.0", false},    {"9.0.0", "10.0.0", true},    {"2.0.0-rc1", "2.0.0", true},
      {"2..0", "2.0.0", true},       {"2.0.", "2.0.0", true},      {"2.1.0", "2.0.0", false},
      {"2.0.0", "2.x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>") + " vs " + c.current);
    EXPECT_EQ(_version_is_older(c.stored, c.current), c.older);
  }
}

TEST_F(SQLiteBackendTest, EncryptedMarkerArmsThePlaintextRefusal) {
  struct Case {
    const char* value;  // SQL literal
    bool refuses;
  };
  // Surrounding blanks and letter case do not matter, so ' TRUE ' arms the refusal. Other words,
  // 'on' among them, leave it off, as do an empty value and NULL.
  const Case cases[] = {{"'true'", true},  {"'1'", true},      {"'yes'", true},  {"' TRUE '", true},
                        {"'Yes'", true},   {"'false'", false}, {"'on'", false},  {"''", false},
                        {"NULL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    {
      auto store = open_test_store(dir / "s.db", options());
      store->execute_raw(std::string("INSERT INTO metadata (key, value) VALUES ('encrypted', ") + c.value + ")");
    }
    // A second open is needed because the flag is derived from the marker while a store opens; the
    // first store was already open when the row was written.
    auto store = open_test_store(dir / "s.db", options());
    EXPECT_EQ(store->_refuse_plaintext_records, c.refuses);
    store->set_meta_value("still", "allowed");  // metadata writes are never refused
  }
}

TEST_F(SQLiteBackendTest, RefusalNamesTheKindAndTheStore) {
  auto store = open_test_store(store_path(), options());
  // Setting the flag directly stands in for the marker row and the reopen.
  store->_refuse_plaintext_records = true;
  try {
    store->_guard_plaintext_record_write("edge");
    // Reached only if the guard returns normally; the catch is used instead of EXPECT_THROW so
    // that the full message can be compared.
    FAIL() << "no refusal";
  } catch (const PermanentPersistError& error) {
    const std::string expected =
        "Refusing to write a plaintext edge into encrypted DB '" + store_path().string() +
        "' with the PLAIN SQLite backend: the encrypted backend cannot decrypt it and purges "
        "undecryptable rows on boot (WGC ch.187 -- the i-0096 edge-loss cause). Route node/edge "
        "writes through the daemon or the 'encrypted_sqlite' backend with the unlocked "
        "StorageEncryptionManager. (Metadata reads/writes remain allowed.)";
    EXPECT_EQ(error.what(), expected);
  }
}

TEST_F(SQLiteBackendTest, ExecuteRawRunsInAutocommitAndLeavesNoTransactionOpen) {
  auto store = open_test_store(store_path(), options());
  store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)", sql_params("k", "v"));
  EXPECT_FALSE(store->conn().in_transaction());
  // Durable at once: a second connection sees it.
  auto other = open_test_store(store_path(), options());
  EXPECT_EQ(other->get_meta_value("k"), "v");

  // Leading blanks and lower case are covered too. Refusing these words keeps transaction state in
  // the hands of _transaction, and the check after each one shows that no transaction was started.
  for (const char* sql : {"BEGIN", " begin immediate", "COMMIT", "SAVEPOINT x", "ROLLBACK"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(store->execute_raw(sql), InvalidValueError);
    EXPECT_FALSE(store->conn().in_transaction());
  }
  // One placeholder with two parameters fails as a SqliteError, like the misspelled statement
  // below, which keeps both apart from the InvalidValueError of the guard.
  EXPECT_THROW(store->execute_raw("SELECT ?", sql_params(1, 2)), SqliteError);
  EXPECT_THROW(store->execute_raw("SELEC 1"), SqliteError);
}

TEST_F(SQLiteBackendTest, ExecuteRawInsideATransactionJoinsIt) {
  auto store = open_test_store(store_path(), options());
  // The exception makes _transaction roll back and then reaches the caller. Had execute_raw
  // committed on its own, "k" would still be there afterwards.
  EXPECT_THROW(store->_transaction([&](Connection&) {
    store->execute_raw("INSERT INTO metadata (key, value) VALUES ('k', 'v')");
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  EXPECT_EQ(store->get_meta_value("k"), std::nullopt);
}

TEST_F(SQLiteBackendTest, StoreDirectoryAndFilesArePrivate) {
  auto store = open_test_store(_dir / "a" / "b" / "store.db", options());
  // The write puts content into the WAL, so that store.db-wal exists when its mode is read.
  store->set_meta_value("k", "v");
  struct stat st {};
  // Both directories are new, and each has to be private, not just the innermost one. The mask
  // 0777 drops the file type bits from st_mode.
  for (const auto& dir : {_dir / "a", _dir / "a" / "b"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  for (const char* name : {"store.db", "store.db-wal"}) {
    ASSERT_EQ(::stat((_dir / "a" / "b" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Transaction control cannot reach the store's connection behind a comment.
TEST_F(SQLiteBackendTest, ExecuteRawRefusesTransactionControlWhateverLeadsIt) {
  auto store = open_test_store(store_path(), options());
  // The cases cover block comments, a line comment ended by its newline, several in a row, and a
  // keyword that follows a comment with no blank between them.
  for (const char* sql : {"COMMIT", "  commit", "/* c */ COMMIT", "-- note\nBEGIN", "/* a */ -- b\n /**/ROLLBACK",
                          "\t/*x*/savepoint s"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(store->execute_raw(sql), InvalidValueError);
  }
  // A leading comment is no reason to refuse: what counts is the first word after it.
  EXPECT_NO_THROW(store->execute_raw("/* count */ SELECT COUNT(*) FROM nodes"));
}

TEST_F(SQLiteBackendTest, AnExistingStoreOpenToOthersIsTightenedOnOpen) {
  {
    auto store = open_test_store(store_path(), options());
    store->set_meta_value("k", "v");
    store->close();
  }
  ASSERT_EQ(::chmod(store_path().c_str(), 0644), 0);
  LogCapture logs;
  auto store = open_test_store(store_path(), options());
  // Writing again makes sure the -wal and -shm files are present while the store is open, so that
  // all three modes can be checked.
  store->set_meta_value("k", "w");
  struct stat st {};
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = store_path().string() + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_TRUE(logs.contains("Tightened the permissions of"));
}

TEST_F(SQLiteBackendTest, AFileThatIsNotADatabaseFailsTheOpenAndStaysAsItWas) {
  // A block of 4096 x bytes has no SQLite header. The open has to fail before it writes anything,
  // or the comparison at the end would differ.
  const std::string junk(4096, 'x');
  std::filesystem::create_directories(store_path().parent_path());
  vorna::testing::write_file(store_path(), junk);
  EXPECT_THROW(open_test_store(store_path(), options()), SqliteError);
  EXPECT_EQ(vorna::testing::read_file(store_path()), junk);
}

TEST_F(SQLiteBackendTest, ColumnListingTakesOnlyTheStoresOwnTables) {
  auto store = open_test_store(":memory:", options());
  EXPECT_EQ(store->_get_existing_columns("tombstones"), (std::set<std::string>{"node_id", "forgotten_at"}));
  // sqlite_master does exist, yet it is refused because it is not one of the store's own tables.
  // The second name would matter if it were pasted into a statement, and the count after the loop
  // shows that nodes is still there.
  for (const char* bad : {"sqlite_master", "nodes); DROP TABLE nodes; --", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(store->_get_existing_columns(bad), InvalidValueError);
  }
  EXPECT_EQ(store->count_nodes(), 0);
}

TEST_F(SQLiteBackendTest, NewDatabaseTestFollowsTheFile) {
  auto store = open_test_store(store_path(), options());
  EXPECT_FALSE(store->_is_new_database());
  // The check looks at the file on disk and not at the connection, so it still answers after
  // close. Cutting the file to zero bytes and removing it both make the store count as new.
  store->close();
  std::filesystem::resize_file(store_path(), 0);
  EXPECT_TRUE(store->_is_new_database());
  std::filesystem::remove(store_path());
  EXPECT_TRUE(store->_is_new_database());
}

TEST_F(SQLiteBackendTest, ZeroByteFileBecomesAnIncrementalStore) {
  std::filesystem::create_directories(store_path().parent_path());
  vorna::testing::write_file(store_path(), "");
  auto store = open_test_store(store_path(), options());
  EXPECT_EQ(pragma(*store, "auto_vacuum"), "2");
  EXPECT_EQ(meta(*store, "schema_version"), "2.0.0");
}

TEST(GraphStorageAdapterTest, TheGraphAsksTheStoreForSupersessionPredecessors) {
  std::shared_ptr<SQLiteBackend> store = SQLiteBackend::open(":memory:");
  // Stored but not held by the graph: only the store can name it.
  NodePtr retired = testing::make_node("retired-1", "the older belief");
  // The link is stored on the retired node and points forward, so finding predecessors means
  // searching the store for nodes that name the successor.
  retired->superseded_by = "successor";
  ASSERT_TRUE(store->save_node(retired));

  core::MemoryGraph graph(nullptr, nullptr, store);
  // A lookup that is not null shows that the graph's storage adapter offers the store's search;
  // the next two lines then use it through the graph, once with a match and once for an unknown
  // id, which gives an empty list.
  ASSERT_NE(graph.graph_storage()->supersession_predecessor_lookup(), nullptr);
  EXPECT_EQ(graph.get_supersession_predecessors("successor"), std::vector<std::string>{"retired-1"});
  EXPECT_TRUE(graph.get_supersession_predecessors("nobody").empty());
}

}  // namespace
}  // namespace vorna::storage
