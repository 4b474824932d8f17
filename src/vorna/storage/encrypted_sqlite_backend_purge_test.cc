// Tests of the encrypted store's purge of damaged records and its safety rules.

#include <latch>
#include <thread>

#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/storage/health.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;

// Damages sealed rows, or swaps them for plaintext, behind the store's back, then reads them
// through the store and checks what was answered, what moved to the quarantine table, what stayed
// and what was logged. A read that meets a damaged record answers without it and moves the row, a
// node together with its edges, while rows that may not be damage are spared and only reported.
// Each purge adds to counters shared by the whole process; a summary logs and clears them, so a
// test without the fixture resets them before it relies on their values. The last tests cover the
// summary's log level, purges on a closed store and a close that must wait for a running read.
bool has_record(const LogCapture& logs, std::string_view level, std::string_view message) {
  for (const auto& r : logs.records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

// In this triangle each node touches two of the three edges. Losing one node therefore takes two
// edges along and leaves the one between the other two, which is where the edge counts of 2 and 1
// below come from.
class EncryptedPurgeTest : public EncryptedStoreTest {
 protected:
  // Three nodes a, b, c with edges a-b, b-c and c-a.
  void three_linked_nodes() {
    // ASSERT_TRUE needs a void function, and a failure leaves only this helper, not the test that
    // called it.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id, std::string("text of ") + id)));
    ASSERT_TRUE(_store->save_edge(edge("ab", "a", "b")));
    ASSERT_TRUE(_store->save_edge(edge("bc", "b", "c")));
    ASSERT_TRUE(_store->save_edge(edge("ca", "c", "a")));
  }
};

TEST_F(EncryptedPurgeTest, ATamperedNodeAmongGoodOnesIsQuarantinedWithItsEdgesAndNamed) {
  three_linked_nodes();
  tamper_node("b");
  LogCapture logs;
  // Damage to one record is no exception for the caller: load_node catches the decryption error,
  // hands the row to the purge and answers null.
  EXPECT_EQ(_store->load_node("b"), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE id = 'b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 1);  // only c-a is left
  // The message is checked in two pieces because the line number of the call site stands between
  // them, and it shifts with edits to the reads file.
  EXPECT_TRUE(logs.contains("[QUARANTINE] node b and 2 edge(s) moved to the quarantine table: its record does not "
                            "open under the data key (found by encrypted_sqlite_backend_reads.cc:"));
  EXPECT_TRUE(logs.contains(" in load_node). Its raw bytes are kept there"));
  // The raw bytes are kept, the edges with them, and the health report names it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE kind = 'node' AND id = 'b' AND data IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE kind = 'edge'"), 2);
  StoreHealth health = measure_store_health(path());
  EXPECT_EQ(health.node_count, 2);
  EXPECT_EQ(health.quarantined_nodes, 1);
  EXPECT_EQ(health.quarantined_edges, 2);
  EXPECT_EQ(health.quarantined_node_ids, std::vector<std::string>{"b"});
  EXPECT_NE(format_report(health).find("[QUARANTINE] 1 node(s) and 2 edge(s) did not open"), std::string::npos);
  EXPECT_EQ(_store->count_nodes(), 2);
  // Nodes come first, then edges; edges that leave with their node are counted too.
  EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{1, 2}));
  ASSERT_NE(_store->load_node("a"), nullptr);

  // A single read makes no summary; the next one reports and clears the counters.
  EncryptedSQLiteBackend::_log_purge_summary(true);
  // Passing true asks for the line at INFO even for a single node; unforced, so low a count is
  // logged at DEBUG.
  EXPECT_TRUE(logs.contains("[QUARANTINE] 1 damaged node(s) and 2 edge(s) moved to the quarantine table"));
  EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{0, 0}));
}

// A flipped byte in a sealed node, met at boot (the warm-up pages recent
// nodes in) or on the first read after it: the node leaves the graph with
// its links, so it is neither served nor counted, and its bytes wait in the
// quarantine table.
TEST_F(EncryptedPurgeTest, ADamagedNodeIsNotServedAfterABoot) {
  for (bool warm_up : {true, false}) {
    SCOPED_TRACE(warm_up ? "found by the boot's warm-up" : "found by the first read");
    // The DELETE below needs the table to exist, and on the first pass no purge has run yet. The
    // statement runs on both passes, so it has to tolerate a table that is already there.
    _store->execute_raw(std::string(CREATE_QUARANTINE_SQL));
    // Both passes use the same store, so everything is emptied to let the counts at the end speak
    // for one pass only.
    _store->execute_raw("DELETE FROM quarantine");
    _store->execute_raw("DELETE FROM edges");
    _store->execute_raw("DELETE FROM nodes");
    three_linked_nodes();
    tamper_node("b");
    LogCapture logs;
    auto graph = _store->load_graph_demand_paged({.extended_warmup = warm_up});
    if (warm_up) {
      EXPECT_FALSE(graph->has_node("b"));
      EXPECT_TRUE(logs.contains("Demand-paged: 1 node(s) left out: their records did not open and are quarantined"));
    }
    // Without the extended warm-up this read is what finds the damage, so the checks on has_node
    // and the counts must come after it.
    EXPECT_EQ(graph->get_node("b"), nullptr);
    EXPECT_FALSE(graph->has_node("b"));
    EXPECT_EQ(graph->node_count(), 2u);
    EXPECT_EQ(graph->edge_count(), 1u);  // c-a
    EXPECT_TRUE(graph->get_neighbors("a").size() == 1 && graph->get_neighbors("a")[0]->id == "c");
    EXPECT_FALSE(graph->has_pending_changes());  // nothing to write: the store moved it already
    ASSERT_NE(graph->get_node("a"), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE kind = 'node' AND id = 'b'"), 1);
  }
}

// The reads purge at different times: load_edge and load_edges_for_node as they meet the row,
// load_all_edges only after its last row. The outcome must be the same. Node b has edges ab and
// bc, so one is left for it, and two of three are left for the whole table.
TEST_F(EncryptedPurgeTest, ADamagedEdgeIsQuarantinedByEveryEdgeRead) {
  three_linked_nodes();
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"load_edge", [&] { EXPECT_EQ(_store->load_edge("bc"), nullptr); }},
      {"load_edges_for_node", [&] { EXPECT_EQ(_store->load_edges_for_node("b").size(), 1u); }},
      {"load_all_edges", [&] { EXPECT_EQ(_store->load_all_edges().size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has moved bc out of the table, so it is saved again before being damaged
    // again.
    ASSERT_TRUE(_store->save_edge(edge("bc", "b", "c")));
    tamper_edge("bc");
    c.read();
    EXPECT_EQ(count("SELECT COUNT(*) FROM edges WHERE id = 'bc'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 2);
    // The count stays 1 in every round although bc is quarantined three times, so entries for one
    // record do not pile up.
    EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE kind = 'edge' AND id = 'bc'"), 1);
  }
}

TEST_F(EncryptedPurgeTest, RowsThatAreNotDamagedSealedRecordsAreKept) {
  three_linked_nodes();
  // A plaintext body behind the sealed-content marker is not damage.
  _store->execute_raw("UPDATE nodes SET data = '{\"id\": \"b\"}' WHERE id = 'b'");
  _store->execute_raw("UPDATE edges SET data = '{\"id\": \"bc\"}' WHERE id = 'bc'");
  LogCapture logs;
  // Null looks the same for a spared row as for a purged one; only the row counts below tell them
  // apart.
  EXPECT_EQ(_store->load_node("b"), nullptr);
  EXPECT_EQ(_store->load_all_edges().size(), 2u);
  EXPECT_EQ(_store->load_all_nodes().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 3);
  // Each read keeps its own tally of spared rows, so this says 1 although load_node has already
  // spared the same row.
  EXPECT_TRUE(logs.contains("[QUARANTINE] load_all_nodes: kept 1 record(s) that did not open (1 plaintext, 0"));
  EXPECT_FALSE(logs.contains("moved to the quarantine table"));
}

TEST(EncryptedPurgeSafetyTest, AManagerWithoutTheMasterKeyNeverPurges) {
  // The counters outlive a single test, and the check for {0, 0} at the end needs a known start.
  _reset_purge_bookkeeping_for_tests();
  vorna::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  {
    auto store = EncryptedSQLiteBackend::open(path, passphrase_manager());
    ASSERT_TRUE(store->save_node(node("a", "alpha")));
    ASSERT_TRUE(store->save_node(node("b", "beta")));
    ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
    // SQLite's substr counts from 1, so this replaces the first four characters and keeps the
    // length.
    store->execute_raw("UPDATE nodes SET data = 'AAAA' || substr(data, 5) WHERE id = 'b'");
    store->close();
  }
  // First boot and recovery unlock both leave the manager without the master key.
  auto recovered = std::make_shared<StorageEncryptionManager>();
  recovered->unlock_from_recovery(first_boot().recovery_key_display,
                                  base64_decode(first_boot().wrapped_dek_recovery).value());
  // The whole test rests on this state: the data key is there, so node a still opens, but without
  // the master key a record that fails is not taken as proof of damage.
  ASSERT_FALSE(recovered->has_master_key());
  auto store = EncryptedSQLiteBackend::open(path, recovered);
  LogCapture logs;
  EXPECT_EQ(store->load_node("b"), nullptr);
  EXPECT_EQ(store->load_nodes_batch({"a", "b"}).size(), 1u);
  EXPECT_EQ(store->load_all_nodes().size(), 1u);
  // Three reads have met b by now and both rows are still there, as is the edge.
  EXPECT_EQ(sql_as_int(store->execute_raw("SELECT COUNT(*) FROM nodes").at(0).at(0)), 2);
  EXPECT_EQ(sql_as_int(store->execute_raw("SELECT COUNT(*) FROM edges").at(0).at(0)), 1);
  EXPECT_TRUE(logs.contains("load_node: kept 1 record(s) that did not open (0 plaintext, 1 while the key manager"));
  EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{0, 0}));
  store->close();
}

TEST_F(EncryptedPurgeTest, AManagerThatCannotOpenAnythingFailsTheReadAndDeletesNothing) {
  three_linked_nodes();
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(_store->save_node(node("n" + std::to_string(i), "filler")));
  _manager->lock();  // as if the key went away under a running load
  EXPECT_THROW(_store->load_node("a"), StorageEncryptionError);
  // The bulk loads look through all decryption results for a failure that is not about one record,
  // and throw it before the first row is purged. Otherwise a lost key would empty the table row by
  // row.
  EXPECT_THROW(_store->load_all_nodes(), StorageEncryptionError);
  EXPECT_THROW(_store->load_nodes_batch({"a", "b"}), StorageEncryptionError);
  EXPECT_THROW(_store->load_all_edges(), StorageEncryptionError);
  // 3 linked nodes and 70 fillers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 73);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 3);
}

TEST_F(EncryptedPurgeTest, ARowRewrittenBetweenReadAndPurgeSurvives) {
  three_linked_nodes();
  tamper_node("b");
  auto fresh = node("b", "rewritten meanwhile");
  // Sealed under the same table and id that load_node passes when it opens the row, so the
  // rewritten record can be read back later.
  const std::string sealed = _manager->encrypt_record("{\"id\": \"b\", \"content\": \"rewritten meanwhile\"}",
                                                      "nodes", "b");
  // The hook runs between the failed read and the purge, so the row changes in exactly the gap the
  // purge has to check for.
  peer().set_before_purge_hook([&](const std::string& id) {
    if (id == "b") _store->execute_raw("UPDATE nodes SET data = ? WHERE id = 'b'", sql_params(sealed));
  });
  LogCapture logs;
  // This call still answers null, as it decrypted the old bytes and does not read again; the next
  // load sees the new record.
  EXPECT_EQ(_store->load_node("b"), nullptr);
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  peer().set_before_purge_hook(nullptr);
  EXPECT_TRUE(logs.contains("[QUARANTINE] node b changed after it was read; left in place"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 3);
  NodePtr back = _store->load_node("b");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->content, "rewritten meanwhile");
  EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{0, 0}));
}

TEST_F(EncryptedPurgeTest, TwentyPurgesAreNamedThenOneBulkLineThenTheSummary) {
  for (int i = 0; i < 30; ++i) {
    // Starting at 100 gives n100 to n129, all of one length, so text order and number order agree.
    const std::string id = "n" + std::to_string(100 + i);
    ASSERT_TRUE(_store->save_node(node(id, "memory " + id)));
    // Tampers n100 to n124 and leaves five good nodes.
    if (i < 25) tamper_node(id);
  }
  LogCapture logs;
  EXPECT_EQ(_store->load_all_nodes().size(), 5u);
  int named = 0;
  int bulk = 0;
  for (const auto& line : logs.messages()) {
    if (line.find("moved to the quarantine table: its record") != std::string::npos) {
      ++named;
      // The call site is captured in load_all_nodes itself and passed on, so the message names
      // that method and not the lambda that starts the purge.
      EXPECT_NE(line.find("in load_all_nodes"), std::string::npos) << line;
    }
    if (line.find("more than 20 nodes quarantined in this process") != std::string::npos) ++bulk;
  }
  // Of the 25 purges the first 20 get a line each, the other five share one bulk line, and the
  // summary still counts all 25.
  EXPECT_EQ(named, 20);
  EXPECT_EQ(bulk, 1);
  EXPECT_TRUE(has_record(logs, "INFO", "[QUARANTINE] 25 damaged node(s) and 0 edge(s) moved to the quarantine table"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 5);
}

TEST_F(EncryptedPurgeTest, CountersAreSharedByEveryBackendOfTheProcess) {
  three_linked_nodes();
  tamper_node("c");
  EXPECT_EQ(_store->load_node("c"), nullptr);  // purges c and its two edges, no summary
  vorna::testing::TempDir other_dir;
  auto other = EncryptedSQLiteBackend::open((other_dir / "other.db").string(), passphrase_manager());
  LogCapture logs;
  // This store is empty and has purged nothing, but a full edge load always ends with a summary,
  // which reports and clears what the first store counted.
  EXPECT_TRUE(other->load_all_edges().empty());
  EXPECT_TRUE(logs.contains("[QUARANTINE] 1 damaged node(s) and 2 edge(s) moved to the quarantine table"));
  EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{0, 0}));
  other->close();
}

TEST(EncryptedPurgeSummaryTest, LevelFollowsTheNodeCountOrForce) {
  struct Case {
    PurgeCounts counts;
    bool force;
    const char* level;  // nullptr: nothing logged
  };
  // The two {3, 40} cases differ only in force. Unforced, 10 nodes reach INFO while 40 edges
  // beside 3 nodes stay at DEBUG, so edges do not raise the level. The exact limit between 3 and
  // 10 nodes is not pinned here.
  const Case cases[] = {
      {{0, 0}, true, nullptr}, {{3, 40}, false, "DEBUG"}, {{3, 40}, true, "INFO"},
      {{10, 0}, false, "INFO"}, {{0, 1}, false, "DEBUG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.counts.nodes) + "/" + std::to_string(c.counts.edges));
    _reset_purge_bookkeeping_for_tests();
    // Fill the counters through real purges on a scratch store.
    vorna::testing::TempDir dir;
    auto store = EncryptedSQLiteBackend::open((dir / "s.db").string(), passphrase_manager());
    EncryptedSQLiteBackendTestPeer peer(*store);
    // These ids do not exist, yet each call is counted: the counters follow completed purges, not
    // rows found.
    for (int i = 0; i < c.counts.nodes; ++i) peer.purge_node("missing-" + std::to_string(i));
    for (int i = 0; i < c.counts.edges; ++i) peer.purge_edge("missing-" + std::to_string(i));
    EXPECT_EQ(_purge_stats_snapshot(), c.counts);
    LogCapture logs;
    auto logger = get_logger("vorna.storage.encrypted_sqlite_backend");
    // The logger is shared by name across the process, so the level lowered to let DEBUG lines
    // through must be put back.
    const auto saved = logger->level();
    logger->set_level(spdlog::level::debug);
    EncryptedSQLiteBackend::_log_purge_summary(c.force);
    const std::string line = "[QUARANTINE] " + std::to_string(c.counts.nodes) + " damaged node(s) and " +
                             std::to_string(c.counts.edges) + " edge(s) moved to the quarantine table";
    if (c.level == nullptr) {
      EXPECT_FALSE(logs.contains("damaged node(s)"));
    } else {
      EXPECT_TRUE(has_record(logs, c.level, line));
    }
    logger->set_level(saved);
    // The counters are cleared at either level, and forcing makes no difference to that.
    EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{0, 0}));
    store->close();
  }
}

TEST_F(EncryptedPurgeTest, PurgesOfEmptyIdsAndClosedStoresAreReportedNotRaised) {
  LogCapture logs;
  peer().purge_node("");
  EXPECT_TRUE(logs.contains("[QUARANTINE] node (empty-id) and 0 edge(s) moved"));
  _store->close();
  // Clears the count of the purge above, so the zeros at the end show that failed purges are not
  // counted.
  _reset_purge_bookkeeping_for_tests();
  peer().purge_node("gone");
  peer().purge_edge("");
  // On a closed store a read throws, but a purge only logs its failure.
  EXPECT_TRUE(logs.contains("[QUARANTINE] Failed to quarantine damaged node gone: "));
  EXPECT_TRUE(logs.contains("[QUARANTINE] Failed to quarantine damaged edge : "));
  EXPECT_EQ(_purge_stats_snapshot(), (PurgeCounts{0, 0}));
}

TEST(EncryptedPurgeCallerTest, NamesTheCallSiteOrFallsBack) {
  auto here = CallSite::current();
  const std::string text = _purge_caller(here);
  // The expected line number comes from the captured call site, so edits above do not break the
  // check.
  EXPECT_TRUE(text.starts_with("encrypted_sqlite_backend_purge_test.cc:" + std::to_string(here.line()) + " in "))
      << text;
  EXPECT_EQ(_purge_caller(CallSite()), "(caller not identifiable)");
}

TEST_F(EncryptedPurgeTest, CloseWaitsForACallInFlightAndLaterCallsFail) {
  three_linked_nodes();
  tamper_node("b");
  // One latch tells the test that the reader is inside a call, the other keeps it there until
  // close has begun.
  std::latch entered(1);
  std::latch release(1);
  std::size_t loaded = 0;
  std::thread reader([&] {
    // The scope is held until the lambda ends, which is why the nested load is still let in while
    // the store is closing.
    auto call = peer().enter();
    entered.count_down();
    release.wait();
    loaded = _store->load_all_nodes().size();  // the key is still there: close has not wiped it
  });
  entered.wait();
  std::thread closer([&] { _store->close(); });
  while (!peer().closing()) std::this_thread::yield();
  // Checked only once closing is seen; earlier, the key could be there simply because the closer
  // had not started.
  EXPECT_TRUE(_manager->is_unlocked());
  release.count_down();
  reader.join();
  closer.join();
  // Reading this plain variable is sound because the reader was joined first. The value is 2 since
  // b is damaged and left out.
  EXPECT_EQ(loaded, 2u);
  EXPECT_FALSE(_manager->is_unlocked());
  EXPECT_THROW(_store->load_all_nodes(), BackendClosedError);
  EXPECT_THROW(_store->load_node("a"), BackendClosedError);
  // A try block instead of EXPECT_THROW, because the message is checked as well and an encryption
  // error gets a failure text of its own.
  try {
    _store->load_all_edges();
    FAIL();
  } catch (const StorageEncryptionError&) {
    FAIL() << "a closed backend is not an encryption failure";
  } catch (const BackendClosedError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("backend is closed"));
  }
}

}  // namespace
}  // namespace vorna::storage
