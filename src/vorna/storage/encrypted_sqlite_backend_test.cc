/*
 * Runs an SQLite store that keeps node and edge records sealed, against real files in temporary
 * directories. Most tests write through the store's own methods, then look at the bare rows with
 * SQL, so what is stored can be told apart from what a read gives back. Others damage, swap or
 * archive rows by SQL, reopen a file under the same or another data key, or feed the same records
 * to a plain store and compare. Test and store share one key manager, and closing the store locks
 * it, so a test that reopens with the same key copies that key out before the close.
 */
#include "vorna/storage/encrypted_sqlite_backend.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/spec_backfill.h"
#include "vorna/storage/storage.h"

namespace vorna::storage {
namespace {

using crypto::PasswordInput;
using vorna::testing::TempDir;
namespace fs = std::filesystem;

// The file scans look for the ASCII part "canary"; the two-byte UTF-8 letters make the round trips
// cover non-ASCII text too. A hex escape swallows every hex digit that follows it, so the 't' and
// the '-' after the escapes matter: a letter from a to f there would change the bytes.
const std::string kCanary = "canary-\xc3\xa9t\xc3\xa9-7f3a";

NodePtr node(const std::string& id, const std::string& content) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  return n;
}

// The id is set by the caller, so a test can save the same edge twice or look it up by name.
EdgePtr edge(const std::string& id, const std::string& source, const std::string& target) {
  auto e = std::make_shared<core::MemoryEdge>(source, target);
  e->id = id;
  e->weight.current = 0.75;
  return e;
}

// A first-booted manager (one Argon2id run).
std::shared_ptr<StorageEncryptionManager> unlocked_manager() {
  auto m = std::make_shared<StorageEncryptionManager>();
  // The inputs are the same at each call, yet two calls give managers with different data keys:
  // the tests that expect a refusal under another key rely on this. To open a store again under
  // its own key, copy the key with activate_dek instead of calling this again.
  m->first_boot_setup(PasswordInput::text("correct horse"), std::string("0123456789abcdef"), std::string(32, 'f'), "off");
  return m;
}

// GoogleTest builds a new fixture for each test, so no rows, files or keys pass from one test to
// the next.
class EncryptedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _manager = unlocked_manager();
    _store = EncryptedSQLiteBackend::open(path(), _manager);
  }
  void TearDown() override {
    // A test may have reset the store already, hence the null check. One that closed it without a
    // reset gets a second close here, which must do no harm.
    if (_store) _store->close();
  }
  // The fixture does not make the "db" directory itself, so opening the store has to create the
  // parents of the file.
  std::string path() const { return (_dir / "db" / "store.db").string(); }
  // For queries that give at least one row: at(0) throws on an empty result. Statements without a
  // result row go through execute_raw directly.
  SqlRow raw(const std::string& sql) { return _store->execute_raw(sql).at(0); }

  // Members are destroyed in reverse order, so the store goes first, then the manager, and last
  // the directory that holds the store's file. Keep this order when adding members.
  TempDir _dir;
  std::shared_ptr<StorageEncryptionManager> _manager;
  std::unique_ptr<EncryptedSQLiteBackend> _store;
};

TEST(EncryptedBackendOpenTest, LockedManagerIsRefusedBeforeAnyFile) {
  TempDir dir;
  auto locked = std::make_shared<StorageEncryptionManager>();
  try {
    EncryptedSQLiteBackend::open(dir / "sub" / "store.db", locked);
    FAIL() << "expected StorageEncryptionError";
  } catch (const StorageEncryptionError& e) {
    EXPECT_STREQ(e.what(), "StorageEncryptionManager must be unlocked before creating EncryptedSQLiteBackend");
  }
  // Looking for the parent directory is stricter than looking for the file: an open that made
  // directories first and checked the manager afterwards would fail here.
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST_F(EncryptedBackendTest, StampsMetadataAndReportsIt) {
  EXPECT_EQ(_store->get_meta_value("encrypted"), "true");
  EXPECT_EQ(_store->get_meta_value("encryption_version"), "2.0");
  EXPECT_EQ(_store->get_meta_value("schema_version"), "2.1.0");
  EXPECT_TRUE(_store->is_encrypted_database());
  StorageMetadata meta = _store->get_metadata();
  EXPECT_EQ(meta.backend_type, "sqlite");
  EXPECT_EQ(meta.version, "2.1.0");
  EXPECT_EQ(meta.extra.at("encrypted"), "true");
  EXPECT_EQ(meta.extra.at("encryption_version"), "2.0");
  EXPECT_EQ(meta.extra.at("journal_mode"), "WAL");
  EXPECT_EQ(_store->cold_path(), path() + ".cold");
  // Just the exact text "true" marks the store as encrypted; a different case or another truthy
  // word does not. Each value is set on the open store and seen at once, so the answer follows the
  // stored value, not one remembered from open.
  for (const char* value : {"TRUE", "1", "yes"}) {
    SCOPED_TRACE(value);
    _store->set_meta_value("encrypted", value);
    EXPECT_FALSE(_store->is_encrypted_database());
  }
}

TEST_F(EncryptedBackendTest, NodesAndEdgesRoundTripSealed) {
  auto a = node("a", kCanary + " \xf0\x9f\x98\x80");
  // These values are exact in binary floating point, so the vectors can be compared for equality
  // after the round trip.
  a->content_embedding = std::vector<float>{0.5f, -1.25f, 3.0f};
  // Empty content is a case of its own: its content column must still show the marker, so the
  // column does not reveal that there is no text, and the read must give back an empty string.
  auto b = node("b", "");
  ASSERT_TRUE(_store->save_node(a));
  ASSERT_TRUE(_store->save_node(b));
  ASSERT_TRUE(_store->save_edge(edge("e1", "a", "b")));
  // Saving the same id again succeeds and replaces the row: the edge count below stays at 1.
  ASSERT_TRUE(_store->save_edge(edge("e1", "a", "b")));
  // An edge whose target is not stored is reported by a false return, not by an exception.
  EXPECT_FALSE(_store->save_edge(edge("e2", "a", "missing")));

  SqlRow row = raw("SELECT content, data, embedding FROM nodes WHERE id = 'a'");
  EXPECT_EQ(sql_as_text(row[0]), "[ENCRYPTED]");
  EXPECT_EQ(sql_as_text(row[1])->find("canary"), std::string::npos);
  EXPECT_EQ(sql_as_text(raw("SELECT content FROM nodes WHERE id = 'b'")[0]), "[ENCRYPTED]");
  EXPECT_EQ(sql_as_int(raw("SELECT COUNT(*) FROM edges")[0]), 1);
  EXPECT_EQ(sql_as_text(raw("SELECT relationship_type FROM edges")[0]).has_value(), true);

  NodePtr back = _store->load_node("a");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->content, a->content);
  ASSERT_TRUE(back->content_embedding.has_value());
  EXPECT_EQ(*back->content_embedding, *a->content_embedding);
  EXPECT_EQ(_store->load_node("b")->content, "");
  EXPECT_EQ(_store->load_node("none"), nullptr);
  EXPECT_EQ(_store->load_all_nodes().size(), 2u);
  // Four ids give two results: the repeated "a" comes back once and the unknown "zz" is left out
  // without an error.
  EXPECT_EQ(_store->load_nodes_batch({"b", "a", "a", "zz"}).size(), 2u);
  ASSERT_NE(_store->load_edge("e1"), nullptr);
  EXPECT_EQ(_store->load_edge("e1")->source_node, "a");
  // "b" is the target of e1, so the lookup must match either end of an edge.
  EXPECT_EQ(_store->load_edges_for_node("b").size(), 1u);
  EXPECT_EQ(_store->load_all_edges().size(), 1u);

  // No canary in the store file or its log.
  _store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has moved the logged pages into the main file, so its scan covers all rows
  // written so far. The log may be gone or empty by now, hence the existence test.
  for (const std::string& file : {path(), path() + "-wal"}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(vorna::testing::read_file(file).find("canary"), std::string::npos) << file;
  }
}

TEST_F(EncryptedBackendTest, SwappedOrTamperedRecordsReadAsAbsentAndStay) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  ASSERT_TRUE(_store->save_node(node("c", "gamma")));
  // a's record under b's id fails authentication; c is tampered.
  _store->execute_raw("UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'a') WHERE id = 'b'");
  // substr counts from 1, so the first four characters become AAAA and the rest stays: "WXYZrest"
  // turns into "AAAArest". The length does not change, so the record cannot be rejected for its
  // size.
  _store->execute_raw("UPDATE nodes SET data = 'AAAA' || substr(data, 5) WHERE id = 'c'");
  // The capture has to start before the first load, because the message checked below comes from
  // that single load of "b".
  LogCapture capture;
  EXPECT_EQ(_store->load_node("b"), nullptr);
  // One bad record must not spoil a batch: "a" is still returned, while "b" and "c" are dropped
  // from the result.
  auto batch = _store->load_nodes_batch({"a", "b", "c"});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first, "a");
  EXPECT_EQ(_store->load_all_nodes().size(), 1u);
  // A first-booted manager holds no master key: nothing is purged.
  EXPECT_TRUE(capture.contains("[QUARANTINE] load_node: kept 1 record(s) that did not open"));
  // Reading as absent is not deletion: all three rows are still in the table after the failed
  // loads.
  EXPECT_EQ(sql_as_int(raw("SELECT COUNT(*) FROM nodes")[0]), 3);
}

TEST_F(EncryptedBackendTest, ArchivedNodeReadsItsPayloadFromTheColdTier) {
  ASSERT_TRUE(_store->save_node(node("a", "archived memory")));
  const std::string sealed = *sql_as_text(raw("SELECT data FROM nodes WHERE id = 'a'")[0]);
  // Archiving by hand: the sealed text goes to the cold tier as it stands, then the row's data
  // becomes a sentinel built from the same id. A load follows the sentinel and opens the payload
  // it finds there.
  _store->cold().put("a", sealed);
  _store->execute_raw("UPDATE nodes SET data = ? WHERE id = 'a'", sql_params(make_cold_sentinel("a")));
  ASSERT_NE(_store->load_node("a"), nullptr);
  EXPECT_EQ(_store->load_node("a")->content, "archived memory");
  _store->cold().drop("a");
  // A lost archive payload raises, unlike a damaged record, which reads as null. The caller can
  // thus tell a node that is stored but out of reach from one that does not open.
  EXPECT_THROW(_store->load_node("a"), ColdPayloadMissing);
}

TEST_F(EncryptedBackendTest, CloseWipesTheManagerAndIsIdempotent) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  _store->close();
  _store->close();
  // The manager is the very object the store was given, so closing the store locks it for every
  // other holder as well.
  EXPECT_FALSE(_manager->is_unlocked());
  EXPECT_FALSE(_store->save_edge(edge("e", "a", "a")));
  // A counter batch that cannot be written raises, so the caller keeps the counters.
  EXPECT_THROW(_store->batch_update_counters({{"a", 1, ""}}), Error);
  // With the pointer empty, TearDown skips its own close.
  _store.reset();
}

TEST_F(EncryptedBackendTest, ReopeningAStampedStoreWritesNothing) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  const std::string sealed = *sql_as_text(raw("SELECT data FROM nodes")[0]);
  auto reopened_manager = std::make_shared<StorageEncryptionManager>();
  // Must run before the close below, which wipes the key from the first manager. The copy lets the
  // second manager open the same records.
  EncryptionManagerInternals::activate_dek(*reopened_manager, EncryptionManagerInternals::dek_bytes(*_manager));
  _store->close();
  _store = EncryptedSQLiteBackend::open(path(), reopened_manager);
  EXPECT_EQ(_store->load_node("a")->content, "alpha");
  // The row holds the same sealed text as before the close, so opening an already stamped store
  // did not rewrite it.
  EXPECT_EQ(*sql_as_text(raw("SELECT data FROM nodes")[0]), sealed);
  EXPECT_EQ(_store->get_meta_value("encryption_version"), "2.0");
}

}  // namespace
}  // namespace vorna::storage

namespace vorna::storage {
namespace {

TEST_F(EncryptedBackendTest, AStoreSealedUnderAnotherKeyIsRefusedUnchanged) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  ASSERT_TRUE(_store->save_edge(edge("e", "a", "b")));
  _store->close();
  // Both the close and the reset come before the file is read, so the bytes taken as reference are
  // those of a store at rest.
  _store.reset();
  const std::string before = vorna::testing::read_file(path());
  try {
    // This manager has the same password as the fixture's but its own data key, so a matching
    // password is not enough to open the store.
    EncryptedSQLiteBackend::open(path(), unlocked_manager());
    FAIL() << "expected StorageEncryptionError";
  } catch (const StorageEncryptionError& e) {
    EXPECT_NE(std::string(e.what()).find("opens under this data key"), std::string::npos) << e.what();
  }
  // A whole-file comparison: a refused open must not touch even a metadata row.
  EXPECT_EQ(vorna::testing::read_file(path()), before);
}

// An import writes exported records through the raw writers: the sealed
// store seals them as its own writes, so no text reaches the file in clear.
TEST_F(EncryptedBackendTest, RawWritersSealWhatTheyWrite) {
  // The vector is given as JSON numbers, not floats; 0.5 and 1.5 are exact in both forms, so the
  // loaded vector can be compared for equality.
  nlohmann::ordered_json a = {{"id", "raw"}, {"content", kCanary}, {"content_embedding", {0.5, 1.5}}};
  nlohmann::ordered_json b = {{"id", "other"}, {"content", "second"}};
  ASSERT_EQ(_store->save_nodes_raw_bulk({a, b}), 2);
  // The double braces matter: nlohmann reads a list of pairs as an object, while a lone
  // {"current", 0.5} would become a two-element array. The canary in the label makes the file scan
  // cover edge records as well as nodes.
  nlohmann::ordered_json link = {{"id", "e1"}, {"source_node", "raw"}, {"target_node", "other"},
                                 {"relationship", {{"type", "semantic"}, {"label", kCanary}}},
                                 {"weight", {{"current", 0.5}}}};
  ASSERT_EQ(_store->save_edges_raw_bulk({link}), 1);
  EXPECT_EQ(sql_as_text(raw("SELECT content FROM nodes WHERE id = 'raw'")[0]), "[ENCRYPTED]");
  NodePtr back = _store->load_node("raw");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->content, kCanary);
  ASSERT_TRUE(back->content_embedding.has_value());
  EXPECT_EQ(*back->content_embedding, (std::vector<float>{0.5f, 1.5f}));
  ASSERT_NE(_store->load_edge("e1"), nullptr);
  EXPECT_EQ(_store->load_edge("e1")->target_node, "other");
  _store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const std::string& file : {path(), path() + "-wal"}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(vorna::testing::read_file(file).find("canary"), std::string::npos) << file;
  }
}

// The counter write-back writes the counter columns only: no body is
// opened or re-sealed (an archived or damaged one included), and a read
// takes the columns over the body's older copy.
TEST_F(EncryptedBackendTest, CounterWriteBackWritesColumnsAndLeavesTheSealedBodies) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id, std::string("text ") + id)));
  // "b" gets a sentinel with nothing put in the cold tier, and "c" a damaged body. Neither can be
  // opened, so a write-back that needed the bodies could not update these two rows.
  _store->execute_raw("UPDATE nodes SET data = ? WHERE id = 'b'", sql_params(make_cold_sentinel("b")));
  _store->execute_raw("UPDATE nodes SET data = 'AAAA' || substr(data, 5) WHERE id = 'c'");
  const std::string sealed_a = *sql_as_text(raw("SELECT data FROM nodes WHERE id = 'a'")[0]);
  const std::string damaged = *sql_as_text(raw("SELECT data FROM nodes WHERE id = 'c'")[0]);
  const std::string when = "2026-01-02T03:04:05+00:00";
  // The fourth value, accessibility, is optional: "a" sets it, the others leave it out.
  std::vector<CounterUpdate> updates = {{"a", 7, when, 0.375}, {"b", 3, when}, {"c", 4, when}, {"zz", 1, when}};
  EXPECT_EQ(_store->batch_update_counters(updates), 3);  // every stored row; the absent id none
  EXPECT_EQ(sql_as_text(raw("SELECT data FROM nodes WHERE id = 'a'")[0]), sealed_a);
  // The body of "a" was sealed before the update, so the 7, the time and the 0.375 can come just
  // from the columns.
  NodePtr a = _store->load_node("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->temporal.access_count, 7);
  EXPECT_EQ(format_iso(a->temporal.last_accessed), when);
  EXPECT_DOUBLE_EQ(a->accessibility, 0.375);
  // The batch read is checked on its own, since it too must put the columns over the body.
  auto batch = _store->load_nodes_batch({"a"});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_DOUBLE_EQ(batch[0].second->accessibility, 0.375);
  EXPECT_EQ(batch[0].second->temporal.access_count, 7);
  EXPECT_EQ(sql_as_text(raw("SELECT data FROM nodes WHERE id = 'b'")[0]), make_cold_sentinel("b"));
  EXPECT_EQ(sql_as_int(raw("SELECT access_count FROM nodes WHERE id = 'b'")[0]), 3);
  EXPECT_EQ(sql_as_text(raw("SELECT data FROM nodes WHERE id = 'c'")[0]), damaged);
  EXPECT_EQ(sql_as_int(raw("SELECT access_count FROM nodes WHERE id = 'c'")[0]), 4);
  EXPECT_EQ(_store->batch_update_counters({}), 0);
}

// A memory booted demand-paged from the sealed store: its stub takes the
// stored expiry, and an accessibility changed on the stub reaches the
// counter column, which a read and the next boot take.
TEST_F(EncryptedBackendTest, StubsCarryTheirExpiryAndTheirAccessibilityReachesTheStore) {
  const std::string when = "2026-03-04T05:06:07+00:00";
  auto expiring = node("expiring", "a memory with a date to go");
  expiring->set_expiration(*parse_iso(when), core::ExpirationPolicy::HARD_DELETE);
  ASSERT_TRUE(_store->save_node(expiring));
  ASSERT_TRUE(_store->save_node(node("lasting", "a memory without one")));
  DemandPagedOptions options;
  // With the extended warmup off, both nodes are expected to stay stubs, which the checks on
  // is_materialized depend on.
  options.extended_warmup = false;
  auto graph = _store->load_graph_demand_paged(options);
  {
    const auto stub = graph->get_node_thin("expiring");
    ASSERT_FALSE(stub->is_materialized());
    EXPECT_EQ(stub->temporal.expires_at, parse_iso(when));
    EXPECT_EQ(stub->get_expiration_policy(), core::ExpirationPolicy::HARD_DELETE);
    EXPECT_FALSE(graph->get_node_thin("lasting")->has_expiration());
  }
  // The change is made on the stub and stays in the graph until the flush; it must not pull the
  // body in.
  graph->update_node_accessibility("lasting", 0.25);
  EXPECT_THROW(graph->update_node_accessibility("ghost", 0.25), core::NotFoundError);
  EXPECT_FALSE(graph->get_node_thin("lasting")->is_materialized());
  // One node is flushed: "lasting". The refused update of "ghost" left nothing pending, and
  // "expiring" was not changed.
  EXPECT_EQ(graph->flush_access_counters(), 1);
  // std::get throws if the column holds another type, so this also checks that the value was
  // stored as a real number.
  EXPECT_DOUBLE_EQ(std::get<double>(raw("SELECT accessibility FROM nodes WHERE id = 'lasting'")[0]), 0.25);
  EXPECT_DOUBLE_EQ(_store->load_node("lasting")->accessibility, 0.25);
  EXPECT_EQ(_store->load_node("lasting")->content, "a memory without one");
  auto rebooted = _store->load_graph_demand_paged(options);
  EXPECT_DOUBLE_EQ(rebooted->get_node_thin("lasting")->accessibility, 0.25);
}

TEST_F(EncryptedBackendTest, RawMapSearchAndSecureDelete) {
  // With this setting on, SQLite overwrites deleted content with zeros instead of leaving the old
  // bytes in free space.
  EXPECT_EQ(sql_as_int(raw("PRAGMA secure_delete")[0]), 1);
  // This node has a capital É and the third one a small é, so the search below can show that case
  // is folded beyond ASCII.
  ASSERT_TRUE(_store->save_node(node("a", "Caf\xc3\x89 au lait")));
  ASSERT_TRUE(_store->save_node(node("b", "plain tea")));
  ASSERT_TRUE(_store->save_node(node("c", "caf\xc3\xa9 noir")));
  auto map = _store->load_node_raw_dict("a");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ((*map)["content"], "Caf\xc3\x89 au lait");
  EXPECT_FALSE(map->contains("content_embedding"));
  EXPECT_FALSE(_store->load_node_raw_dict("zz").has_value());
  _store->execute_raw("UPDATE nodes SET data = 'AAAA' || substr(data, 5) WHERE id = 'b'");
  // A record that does not open gives an empty result here, the same as an unknown id, and its row
  // stays.
  EXPECT_FALSE(_store->load_node_raw_dict("b").has_value());
  EXPECT_EQ(sql_as_int(raw("SELECT COUNT(*) FROM nodes")[0]), 3);

  // Finds "a" and "c". SQLite's built-in LIKE folds ASCII letters only and would not match É with
  // é.
  EXPECT_EQ(_store->search_nodes_by_content("CAF\xc3\x89").size(), 2u);
  EXPECT_EQ(_store->search_nodes_by_content("caf", 1).size(), 1u);
  // Two nodes contain "caf", yet a limit of 0 gives one result: it acts as a limit of 1, neither
  // as "none" nor as "no limit".
  EXPECT_EQ(_store->search_nodes_by_content("caf", 0).size(), 1u);
  // The marker text stands in the content column of every row, so a search of that column would
  // match here. No match means that the opened text is searched.
  EXPECT_TRUE(_store->search_nodes_by_content("ENCRYPTED").empty());
}

TEST(EncryptedBackendFactoryTest, FactoryBuildsTheEncryptedStore) {
  TempDir dir;
  StorageSettings settings{.path = (dir / "enc.db").string(), .mmap_size = std::int64_t{0},
                           .encryption_manager = unlocked_manager()};
  auto backend = create_storage_backend("encrypted_sqlite", settings);
  // The factory hands back a base pointer; the cast is what proves that the sealed class was built
  // and not the plain one.
  ASSERT_NE(std::dynamic_pointer_cast<EncryptedSQLiteBackend>(backend), nullptr);
  EXPECT_EQ(backend->get_metadata().extra.at("encrypted"), "true");
  backend->close();

  StorageSettings locked{.path = (dir / "other" / "enc.db").string(),
                         .encryption_manager = std::make_shared<StorageEncryptionManager>()};
  // The refusal of a locked manager holds through the factory too, again before any directory is
  // made.
  EXPECT_THROW(create_storage_backend("encrypted_sqlite", locked), StorageEncryptionError);
  EXPECT_FALSE(fs::exists(dir / "other"));
}


// Every writer and reader of the store keeps the record whole, and the
// readable columns are what the plain store writes.
TEST(EncryptedRoundTripTest, EveryWriterAndReaderAgreesWithThePlainStore) {
  TempDir dir;
  auto plain = SQLiteBackend::open(dir / "plain.db");
  auto sealed = EncryptedSQLiteBackend::open(dir / "sealed.db", unlocked_manager());
  auto make_nodes = [] {
    auto a = node("a", kCanary + " \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac");
    a->content_embedding = std::vector<float>{0.5f, -1.25f, 3.0f};
    a->salience.score = 0.125;
    a->context.domain = {"work"};
    // "b" starts without a vector and gets one later through update_embeddings_bulk, so that path
    // is tested on a node that had none.
    auto b = node("b", "");
    auto c = node("c", "third");
    c->spec = core::NodeSpec{};
    c->spec->kind = "task";
    return std::vector<NodePtr>{a, b, c};
  };
  const auto nodes = make_nodes();  // the same records (and times) go to both stores
  // All calls go through the base type, so sealing must also hold for code that knows nothing but
  // SQLiteBackend. Each record takes a different writer: single save, bulk save or session.
  for (SQLiteBackend* store : {static_cast<SQLiteBackend*>(plain.get()), static_cast<SQLiteBackend*>(sealed.get())}) {
    ASSERT_TRUE(store->save_node(nodes[0]));
    ASSERT_EQ(store->save_nodes_bulk({nodes[1]}), 1);
    store->bulk_write_session([&](BulkWriteSession& session) {
      // Nodes come before the edges that use them. The edge "self" joins "a" to itself, and "a"
      // was stored two steps earlier.
      session.write_nodes({nodes[2]});
      session.write_edges({edge("self", "a", "a")});
    });
    ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
    ASSERT_EQ(store->save_edges_bulk({edge("bc", "b", "c")}), 1);
    ASSERT_EQ(store->update_embeddings_bulk({{"b", {1.0f, 2.0f, 4.0f}}}), 1);
    ASSERT_EQ(store->batch_update_counters({{"c", 5, "2026-01-02T03:04:05+00:00"}}), 1);
  }
  // Leaves out content and data, which hold a marker and sealed text in one store and readable
  // values in the other.
  const std::string columns =
      "id, memory_kind, epistemic_classification, state, created_at, accessibility, salience_score, cluster_id, "
      "is_gateway, last_accessed, access_count, superseded_by, supersedes, significant, decay_resistance, has_spec, "
      "sensitivity, consolidated_at";
  // SQL promises no row order without ORDER BY, so the sort is needed for the two results to line
  // up.
  EXPECT_EQ(sealed->execute_raw("SELECT " + columns + " FROM nodes ORDER BY id"),
            plain->execute_raw("SELECT " + columns + " FROM nodes ORDER BY id"));
  EXPECT_EQ(sealed->execute_raw("SELECT id, source_node, target_node, relationship_type, weight FROM edges ORDER BY id"),
            plain->execute_raw("SELECT id, source_node, target_node, relationship_type, weight FROM edges ORDER BY id"));

  auto dump = [](const NodePtr& n) { return json_dump(n->to_dict()); };
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    // The reference is the record as the plain store loads it, not the node built above, since the
    // later bulk updates changed what is stored for "b" and "c".
    const std::string expected = dump(plain->load_node(id));
    EXPECT_EQ(dump(sealed->load_node(id)), expected);
    EXPECT_EQ(dump(sealed->load_nodes_batch({id}).at(0).second), expected);
  }
  EXPECT_EQ(sealed->load_all_nodes().size(), 3u);
  EXPECT_EQ(sealed->load_all_edges().size(), 3u);
  // The edges at "a" are "self" and "ab"; the loop has "a" at both ends but is counted once.
  EXPECT_EQ(sealed->load_edges_for_node("a").size(), 2u);
  EXPECT_EQ(sealed->load_node("c")->temporal.access_count, 5);
  auto embeddings = sealed->load_node_embeddings();
  int vectors = 0;
  while (auto entry = embeddings->next()) ++vectors;
  // "a" was saved with a vector and "b" got one from the bulk update; "c" has none.
  EXPECT_EQ(vectors, 2);

  // The spec backfill runs over the sealed store through its raw-map read.
  Json report = run_spec_backfill(*sealed, nullptr);
  // Just "c" carries a spec, so the other two nodes are not counted.
  EXPECT_EQ(report["total"], 1);
  EXPECT_EQ(report["verified"], 1);
  EXPECT_EQ(sealed->load_node("c")->spec->kind, "task");

  sealed->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const fs::path& file : {dir / "sealed.db", dir / "sealed.db-wal"}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(vorna::testing::read_file(file).find("canary"), std::string::npos) << file;
  }
  plain->close();
  sealed->close();
}

}  // namespace
}  // namespace vorna::storage

namespace vorna::storage {
namespace {

// The key probe at open passes over plain edge rows (an older store's) to
// the sealed ones, however many come first: a store sealed under another
// key is still refused, and one under its own key opens.
TEST_F(EncryptedBackendTest, TheKeyProbeReachesSealedEdgesBehindManyPlainOnes) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  ASSERT_TRUE(_store->save_edge(edge("e-sealed", "a", "b")));
  // Keeps the sealed text so that the row can be put back unchanged after the delete below; the
  // text still opens because the edge returns under the same id.
  const std::string sealed = *sql_as_text(raw("SELECT data FROM edges WHERE id = 'e-sealed'")[0]);
  // No sealed node is left to probe (archived rows are not): only the edges can tell the key.
  for (const char* id : {"a", "b"}) {
    _store->execute_raw("UPDATE nodes SET data = ? WHERE id = ?", sql_params(make_cold_sentinel(id), id));
  }
  // Deleting the sealed edge and inserting it again after the 150 plain ones makes it the last row
  // in insertion order.
  _store->execute_raw("DELETE FROM edges");
  for (int i = 0; i < 150; ++i) {
    _store->execute_raw("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, 'a', 'b', ?)",
                        sql_params("plain-" + std::to_string(i), R"({"id": "plain", "weight": {"current": 0.5}})"));
  }
  _store->execute_raw("INSERT INTO edges (id, source_node, target_node, data) VALUES ('e-sealed', 'a', 'b', ?)",
                      sql_params(sealed));
  auto own_key = std::make_shared<StorageEncryptionManager>();
  // The key must be copied while the fixture's manager is still unlocked, that is, before the
  // close.
  EncryptionManagerInternals::activate_dek(*own_key, EncryptionManagerInternals::dek_bytes(*_manager));
  _store->close();
  _store.reset();
  const std::string before = vorna::testing::read_file(path());
  EXPECT_THROW(EncryptedSQLiteBackend::open(path(), unlocked_manager()), StorageEncryptionError);
  EXPECT_EQ(vorna::testing::read_file(path()), before);
  // This also shows that the refused open left the file usable. The store goes back into the
  // fixture, so TearDown closes it.
  _store = EncryptedSQLiteBackend::open(path(), own_key);
  EXPECT_NE(_store->load_edge("e-sealed"), nullptr);
}

}  // namespace
}  // namespace vorna::storage
