// Tests of the encrypted store's bulk state updates, cold archive and restore, node deletion and vacuum.

#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_storage.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;

class EncryptedWritesTest : public EncryptedStoreTest {
 protected:
  // Answers nullopt both when no row has the id and when the stored value is NULL, so a nullopt
  // alone doesn't prove the row exists. `name` is spliced into the SQL, because a column name
  // can't be bound as a parameter; pass literals only.
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    auto rows = _store->execute_raw("SELECT " + name + " FROM nodes WHERE id = ?", sql_params(id));
    if (rows.empty()) return std::nullopt;
    return sql_as_text(rows.at(0).at(0));
  }
};

TEST_F(EncryptedWritesTest, StateUpdatesTouchOnlyTheColumns) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  // Gives b a value first, so that the null in its update is seen to clear something and not just
  // to find the column empty.
  _store->execute_raw("UPDATE nodes SET superseded_by = 'x' WHERE id = 'b'");
  const auto sealed_before = column("a", "data");
  const auto a_class = column("a", "epistemic_classification");
  EXPECT_EQ(_store->update_node_states_bulk({}), 0);
  // The result is the number of updates handed in, not of rows changed: "missing" matches no row
  // and still counts, hence 3.
  EXPECT_EQ(_store->update_node_states_bulk({{"a", "historical", std::string("b"), std::nullopt},
                                             {"b", "active", std::nullopt, std::string("fact")},
                                             {"missing", "active", std::nullopt, std::nullopt}}),
            3);
  EXPECT_EQ(column("a", "state"), "historical");
  EXPECT_EQ(column("a", "superseded_by"), "b");
  EXPECT_EQ(column("a", "epistemic_classification"), a_class);  // null keeps the stored value
  EXPECT_EQ(column("b", "superseded_by"), std::nullopt);       // null clears
  EXPECT_EQ(column("b", "epistemic_classification"), "fact");
  EXPECT_EQ(column("a", "data"), sealed_before);
  EXPECT_EQ(_store->load_node("a")->state, core::NodeState::PENDING);  // the body keeps its state

  _store->close();
  // The failure on a closed store is caught inside the call and answered with 0. The counter
  // write-back differs here: it raises again.
  EXPECT_EQ(_store->update_node_states_bulk({{"a", "active", std::nullopt, std::nullopt}}), 0);
}

TEST_F(EncryptedWritesTest, ArchiveAndRestoreMoveOnlyTheSealedPayload) {
  auto a = node("a", "to be archived \xc3\xa9");
  a->content_embedding = std::vector<float>{0.25f};
  ASSERT_TRUE(_store->save_node(a));
  // The whole row is kept, so the loop below also notices a change in a column this test doesn't
  // name.
  const SqlRow before = raw("SELECT * FROM nodes WHERE id = 'a'");
  const std::string payload = *column("a", "data");

  // These three calls return before they reach the sidecar: two find no row, the third finds a row
  // whose data is no sentinel.
  EXPECT_EQ(_store->archive_node("missing"), 0);
  EXPECT_EQ(_store->restore_node("missing"), 0);
  EXPECT_EQ(_store->restore_node("a"), 0);
  EXPECT_FALSE(fs::exists(_store->cold_path()));  // nothing opened the sidecar yet

  const std::int64_t length = _store->archive_node("a");
  EXPECT_EQ(length, static_cast<std::int64_t>(payload.size()));  // base64: one byte per code point
  // A second archive has to stop at the sentinel. Storing it as a payload would overwrite the
  // sealed body in the sidecar, the only copy left.
  EXPECT_EQ(_store->archive_node("a"), 0);
  EXPECT_TRUE(_store->is_archived("a"));
  EXPECT_FALSE(_store->is_archived("missing"));
  EXPECT_EQ(column("a", "data"), make_cold_sentinel("a"));
  SqlRow archived = raw("SELECT * FROM nodes WHERE id = 'a'");
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (sql_as_text(before[i]) == payload) continue;  // the data column
    // The content tag, last: the same content's, with fresh bytes.
    if (i + 1 == before.size()) {
      ASSERT_TRUE(std::holds_alternative<SqlBlob>(archived[i]));
      // The first CONTENT_TAG_SIZE bytes of the old stored value are the tag itself; the new value
      // has to match that tag, though the full blobs differ below.
      EXPECT_TRUE(stored_content_tag_is(std::get<SqlBlob>(archived[i]).bytes,
                                        std::get<SqlBlob>(before[i]).bytes.substr(0, CONTENT_TAG_SIZE)));
      EXPECT_NE(archived[i], before[i]);
      continue;
    }
    EXPECT_EQ(archived[i], before[i]) << "column " << i;
  }
  EXPECT_EQ(_store->cold().get("a"), payload);

  // The sidecar copy is dropped only after the row has taken the payload back, so has() turns
  // false only once the hot row is whole.
  EXPECT_EQ(_store->restore_node("a"), length);
  EXPECT_EQ(column("a", "data"), payload);
  EXPECT_FALSE(_store->cold().has("a"));
  EXPECT_FALSE(_store->is_archived("a"));

  // A missing payload leaves the sentinel in place.
  ASSERT_GT(_store->archive_node("a"), 0);
  // Removes the payload directly, leaving a sentinel that points at nothing.
  _store->cold().drop("a");
  EXPECT_TRUE(_store->is_archived("a"));
  // The sidecar read throws before the transaction that would change the row begins.
  EXPECT_THROW(_store->restore_node("a"), ColdPayloadMissing);
  EXPECT_EQ(column("a", "data"), make_cold_sentinel("a"));
}

TEST_F(EncryptedWritesTest, DeletingDropsTheColdPayloadFirstUnderAPermit) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id, id)));
  ASSERT_TRUE(_store->save_edge(edge("ab", "a", "b")));
  ASSERT_TRUE(_store->save_edge(edge("bc", "b", "c")));
  {
    LogCapture logs;
    EXPECT_TRUE(_store->delete_node("c"));
    EXPECT_FALSE(logs.contains("[HNA-1]"));
  }
  // Node c was not archived, but a delete drops the cold payload of whatever id it is given, and
  // that opens the sidecar.
  EXPECT_TRUE(fs::exists(_store->cold_path()));  // the first delete creates the sidecar
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 1);

  ASSERT_GT(_store->archive_node("b"), 0);
  {
    EncryptedSQLiteBackendTestPeer p = peer();
    // Installed on the store's own connection, so the delete of b runs with the guard in place.
    install_delete_guard(p.conn());
  }
  LogCapture logs;
  EXPECT_TRUE(_store->delete_node("b"));
  EXPECT_TRUE(logs.contains("[HNA-1] deleting ARCHIVED node b, called from "));
  EXPECT_FALSE(_store->cold().has("b"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE id = 'b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cold_delete_permit"), 0);
  // Only the archived b counted, not c. The count outlives a store, which is why the fixture
  // resets it around each test.
  EXPECT_EQ(_cold_delete_seen(), 1);

  // The permit is granted before the row is known to exist, so it has to be revoked after a delete
  // that found nothing too.
  EXPECT_FALSE(_store->delete_node("missing"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cold_delete_permit"), 0);
}

TEST(EncryptedDeleteTest, AnUnwritableSidecarKeepsTheHotRow) {
  _reset_purge_bookkeeping_for_tests();
  vorna::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  fs::create_directories(path + ".cold");  // the sidecar cannot be opened as a database
  auto store = EncryptedSQLiteBackend::open(path, first_boot_manager());
  ASSERT_TRUE(store->save_node(node("a", "alpha")));
  ASSERT_TRUE(store->save_node(node("b", "beta")));
  ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
  LogCapture logs;
  // The failed drop ends the call before a permit is granted or the row deletion starts, so the
  // node and its edge both stay.
  EXPECT_FALSE(store->delete_node("a"));
  EXPECT_TRUE(logs.contains("[HNA-1] could not drop the cold payload for a; NOT deleting the hot row"));
  EXPECT_NE(store->load_node("a"), nullptr);
  EXPECT_EQ(store->load_edges_for_node("a").size(), 1u);
  store->close();
}

TEST_F(EncryptedWritesTest, VacuumCompactsTheSidecarOnlyWhenThereIsOne) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  EXPECT_TRUE(_store->vacuum());
  EXPECT_FALSE(fs::exists(_store->cold_path()));
  ASSERT_GT(_store->archive_node("a"), 0);
  EXPECT_TRUE(_store->vacuum());
  // A sidecar file left by an earlier run is compacted too.
  _store->close();
  // Reopening gives a store that has not used its sidecar yet; only the file on disk shows there
  // is one.
  _store = EncryptedSQLiteBackend::open(path(), passphrase_manager());
  EXPECT_TRUE(_store->vacuum());
  // The node is still archived, so its content comes from the payload in the compacted sidecar.
  EXPECT_EQ(_store->load_node("a")->content, "alpha");
}

TEST(EncryptedCounterFlushTest, ARolledBackCounterBatchIsWrittenAtTheNextFlush) {
  vorna::testing::TempDir dir;
  std::shared_ptr<EncryptedSQLiteBackend> store = EncryptedSQLiteBackend::open(dir / "s.db", first_boot_manager());
  auto a = node("a", "alpha");
  ASSERT_TRUE(store->save_node(a));
  core::MemoryGraph graph;
  ASSERT_TRUE(graph.add_node(a));
  graph.set_graph_storage(store);
  graph.record_node_access("a");
  graph.record_node_access("a");
  const std::int64_t expected = a->temporal.access_count;

  // Makes each row update on nodes abort, so the counter batch fails while reads go on working.
  store->execute_raw("CREATE TRIGGER refuse BEFORE UPDATE ON nodes BEGIN SELECT RAISE(ABORT, 'busy'); END");
  EXPECT_THROW(graph.flush_access_counters(), Error);
  // Two accesses of one node leave one pending id, and the failed flush must keep it or both would
  // be lost.
  EXPECT_EQ(graph.get_dirty_access_counter_ids().size(), 1u);
  EXPECT_NE(store->load_node("a")->temporal.access_count, expected);

  store->execute_raw("DROP TRIGGER refuse");
  EXPECT_EQ(graph.flush_access_counters(), 1);
  EXPECT_EQ(store->load_node("a")->temporal.access_count, expected);
  // Reads the column itself, since the counter write leaves the sealed body alone and the loaded
  // node takes its count from the columns.
  EXPECT_EQ(sql_as_int(store->execute_raw("SELECT access_count FROM nodes WHERE id = 'a'").at(0).at(0)), expected);
  store->close();
}

}  // namespace
}  // namespace vorna::storage
