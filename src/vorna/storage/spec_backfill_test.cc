/*
 * Runs the backfill on SQLite stores in a temporary directory and checks the report, the marker
 * and the log lines against each other. The tests fill the store through its normal writers, then
 * use raw SQL or a trigger to create states those writers would not leave, such as a stale flag or
 * a damaged record. has_spec reads the flag column directly, to show what a run did to the row
 * itself.
 */
#include "vorna/storage/spec_backfill.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;

NodePtr spec_node(const std::string& id, const std::string& kind = "task") {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = "memory " + id;
  n->spec = core::NodeSpec{};
  n->spec->kind = kind;
  return n;
}

class SpecBackfillTest : public ::testing::Test {
 protected:
  // Held as a shared pointer because the graph in the stub test takes the store that way.
  void SetUp() override { _store = std::shared_ptr<SQLiteBackend>(SQLiteBackend::open(_dir / "store.db")); }

  // Ids count up from s1000, so they keep one width and sort as text in the order they were made:
  // 120 nodes run from s1000 to s1119. A failed assertion here leaves only this helper, not the
  // calling test.
  void store_spec_nodes(int count) {
    std::vector<NodePtr> nodes;
    for (int i = 0; i < count; ++i) nodes.push_back(spec_node("s" + std::to_string(1000 + i)));
    ASSERT_EQ(_store->save_nodes_bulk(nodes), count);
  }
  // Gives -1 when the column holds no integer; an unknown id throws at the row lookup.
  std::int64_t has_spec(const std::string& id) {
    auto rows = _store->execute_raw("SELECT has_spec FROM nodes WHERE id = ?", sql_params(id));
    return sql_as_int(rows.at(0).at(0)).value_or(-1);
  }

  // Declared before the store: members are destroyed in reverse order, so the store goes before
  // its directory.
  TempDir _dir;
  std::shared_ptr<SQLiteBackend> _store;
};

TEST_F(SpecBackfillTest, ChunksReportProgressAndACompleteRunWritesTheMarker) {
  store_spec_nodes(120);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  SpecBackfillOptions options;
  // The default chunk size of 50 splits 120 ids into 50, 50 and 20, which gives the three calls
  // expected below.
  options.on_chunk = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  LogCapture capture;
  Json report = run_spec_backfill(*_store, nullptr, options);

  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 120}, {100, 120}, {120, 120}}));
  EXPECT_TRUE(report["complete"].get<bool>());
  EXPECT_EQ(report["verified"], 120);
  EXPECT_EQ(report["saved"], 120);
  EXPECT_TRUE(capture.contains("[spec-backfill] COMPLETE: 120/120 verified (0 multi-spec, 0 stale-column corrected)"));
  auto marker = _store->get_meta_value(MARKER_KEY);
  ASSERT_TRUE(marker);
  // A search limited to position 0 tests for a prefix; the finishing time that follows differs
  // from run to run.
  EXPECT_EQ(marker->rfind("{\"total\": 120, \"verified\": 120, \"multi_spec_count\": 0, \"multi_spec\": [], "
                          "\"column_corrected\": 0, \"finished_at\": \"",
                          0),
            0u)
      << *marker;

  progress.clear();
  Json again = run_spec_backfill(*_store, nullptr, options);
  // The report carries the marker as a string, not as a parsed object, so its JSON text is encoded
  // a second time here.
  EXPECT_EQ(json_dump(again), "{\"skipped\": true, \"complete\": true, \"marker\": " + json_dump(Json(*marker)) + "}");
  EXPECT_TRUE(progress.empty());
}

TEST_F(SpecBackfillTest, AStopBeforeTheLastChunkLeavesNoMarker) {
  store_spec_nodes(120);
  int polls = 0;
  std::vector<std::int64_t> done;
  SpecBackfillOptions options;
  // The third poll comes before the third chunk, when two chunks of 50 are done, hence 100 saved
  // and the stop logged at 100/120.
  options.should_stop = [&] { return ++polls == 3; };
  options.on_chunk = [&](std::int64_t d, std::int64_t) { done.push_back(d); };
  LogCapture capture;
  Json report = run_spec_backfill(*_store, nullptr, options);
  EXPECT_FALSE(report["complete"].get<bool>());
  EXPECT_EQ(report["saved"], 100);
  EXPECT_EQ(done, (std::vector<std::int64_t>{50, 100}));
  EXPECT_TRUE(capture.contains("[spec-backfill] Stopped (shutdown) at 100/120"));
  EXPECT_TRUE(capture.contains("[spec-backfill] INCOMPLETE (aborted=True): 100/120 verified, 0 load / 0 save / 0 "
                               "verify failures -- marker NOT written, will re-run next boot. Failed ids (first "
                               "200): []"));
  EXPECT_FALSE(_store->get_meta_value(MARKER_KEY));
}

TEST_F(SpecBackfillTest, AStaleSpecFlagIsClearedAndAWrongKindFails) {
  store_spec_nodes(2);
  auto plain = std::make_shared<core::MemoryNode>();
  plain->id = "plain";
  plain->content = "no spec here";
  ASSERT_TRUE(_store->save_node(plain));
  // Sets the flag behind the writer's back, so the node is listed for the backfill though it has
  // no spec.
  _store->execute_raw("UPDATE nodes SET has_spec = 1 WHERE id = 'plain'");

  Json report = run_spec_backfill(*_store, nullptr);
  EXPECT_TRUE(report["complete"].get<bool>());
  EXPECT_EQ(report["column_corrected"], 1);
  // The two spec nodes and the corrected one: a cleared flag counts as verified too.
  EXPECT_EQ(report["verified"], 3);
  EXPECT_EQ(has_spec("plain"), 0);

  // A stored kind that differs from what the node resolves fails
  // verification; a forced incomplete run keeps the earlier marker.
  const auto marker = _store->get_meta_value(MARKER_KEY);
  // Changes the kind right after the row is updated, so the save succeeds and only the read-back
  // can notice. It depends on save_node updating the existing row, and its own inner update does
  // not fire it again, as SQLite leaves recursive triggers off by default.
  _store->execute_raw(
      "CREATE TRIGGER rewrite_kind AFTER UPDATE ON nodes WHEN NEW.id = 's1000' BEGIN "
      "UPDATE nodes SET data = json_set(data, '$.spec.kind', 'other') WHERE id = NEW.id; END");
  SpecBackfillOptions forced;
  // Needed because the first run stored its marker; without it this run would be skipped and the
  // trigger never reached.
  forced.force = true;
  report = run_spec_backfill(*_store, nullptr, forced);
  EXPECT_FALSE(report["complete"].get<bool>());
  EXPECT_EQ(report["verify_failed"], 1);
  EXPECT_EQ(report["failed_ids"], Json::array({"s1000"}));
  // An incomplete run leaves the marker alone: it neither replaces nor deletes the one from the
  // first run.
  EXPECT_EQ(_store->get_meta_value(MARKER_KEY), marker);
}

TEST_F(SpecBackfillTest, ANodeThatStaysAStubIsALoadFailure) {
  store_spec_nodes(2);
  // One stored record no longer validates, so paging it in fails and the
  // graph keeps its stub (which carries no spec of its own).
  _store->execute_raw(
      "UPDATE nodes SET data = '{\"spec\": {\"kind\": \"task\", \"data\": {}}, \"accessibility\": \"high\"}' "
      "WHERE id = 's1001'");
  core::MemoryGraph graph(nullptr, nullptr, _store);
  // The graph starts with stubs only, so the run has to page both records in itself.
  for (const auto& stub : _store->load_node_stubs()) ASSERT_TRUE(graph.add_node(core::node_from_stub(stub), true));

  Json report = run_spec_backfill(*_store, &graph);
  EXPECT_FALSE(report["complete"].get<bool>());
  // The bad node is still in the graph's map, so it is the check for a materialized node that
  // counts it, not a missing id.
  EXPECT_EQ(report["load_failed"], 1);
  EXPECT_EQ(report["verified"], 1);
  EXPECT_EQ(report["failed_ids"], Json::array({"s1001"}));
  // The row was not rewritten, so it keeps its flag and a later run will list it again.
  EXPECT_EQ(has_spec("s1001"), 1);
  EXPECT_FALSE(_store->get_meta_value(MARKER_KEY));
}

TEST_F(SpecBackfillTest, AStoreWithoutSpecRowsIsCompleteAtOnce) {
  bool polled = false;
  SpecBackfillOptions options;
  // Assigns and returns true, so a single poll would both be recorded and stop the run as
  // incomplete.
  options.should_stop = [&] { return polled = true; };
  LogCapture capture;
  Json report = run_spec_backfill(*_store, nullptr, options);
  EXPECT_TRUE(report["complete"].get<bool>());
  // The report leaves the key out while the marker below stores null for the same unset time.
  EXPECT_FALSE(report.contains("finished_at"));
  EXPECT_FALSE(polled);
  EXPECT_TRUE(capture.contains("[spec-backfill] Nothing to do (0 spec rows)"));
  // With no time in it the marker is fixed text, so it can be compared whole here.
  EXPECT_EQ(_store->get_meta_value(MARKER_KEY),
            "{\"total\": 0, \"verified\": 0, \"multi_spec_count\": 0, \"multi_spec\": [], \"column_corrected\": 0, "
            "\"finished_at\": null}");
}

}  // namespace
}  // namespace vorna::storage
