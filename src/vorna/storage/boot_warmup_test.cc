#include "vorna/storage/boot_warmup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialization_release.h"

namespace vorna::storage {
namespace {

using core::MemoryGraph;
using core::MemoryNode;
using NodePtr = std::shared_ptr<MemoryNode>;

const Timestamp NOW = Timestamp::from_micros(1767225600000000);  // 2026-01-01T00:00:00Z
const Timestamp DAY_AGO = NOW.plus_seconds(-24 * 3600.0);

// The choice written the plain way: every node's record, a stable sort of
// all candidates by last access, newest first, then the first `limit`.
std::vector<std::string> reference_choice(const MemoryGraph& graph, const std::unordered_set<std::string>& never,
                                          Timestamp cutoff, std::size_t limit) {
  std::vector<std::pair<std::string, Timestamp>> candidates;
  graph.node_map().for_each([&](const std::string& id, const NodePtr& node) {
    if (graph.materialized_ids().contains(id) || !node || never.contains(id)) return;
    if (node->temporal.last_accessed > cutoff) candidates.emplace_back(id, node->temporal.last_accessed);
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(limit, candidates.size()); ++i) out.push_back(candidates[i].first);
  return out;
}

// A stub as the boot builds it, read `minutes` before NOW. Ids count
// down, so that their text order is the reverse of the map order.
NodePtr stub_read(int number, double minutes) {
  NodePtr node = core::node_from_stub(Json{{"id", "n" + std::to_string(900 - number)}, {"state", "active"}});
  node->temporal.last_accessed = NOW.plus_seconds(-60.0 * minutes);
  node->temporal.created_at = node->temporal.last_accessed;
  return node;
}

// A graph in the states the boot and later use leave nodes in, with last
// accesses drawn from a few values so that ties span every state:
// - stubs admitted together and folded into rows (most of the map);
// - records held by a caller, and stub records that no row can hold;
// - nodes paged in (materialized: never chosen), and nodes paged in and
//   released again, folded back into rows;
// - a removed node (a hole in the map order) and one admitted again after
//   its removal (so last in the map order);
// - nodes read at the cutoff or before it.
class WarmupChoiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<vorna::testing::FakeGraphStorage> storage = std::make_shared<vorna::testing::FakeGraphStorage>();
  MemoryGraph graph;
  std::vector<NodePtr> held;
  std::vector<std::string> ids;  // by number; the map order is 0..65 without 8 and 40, then 8

  static double minutes_of(int i) { return 10.0 * (i % 7); }
  const std::string& id(int i) const { return ids[static_cast<std::size_t>(i)]; }

  void SetUp() override {
    graph.set_graph_storage(storage);
    std::vector<NodePtr> stubs;
    for (int i = 0; i < 60; ++i) stubs.push_back(stub_read(i, minutes_of(i)));
    stubs.push_back(stub_read(60, 24 * 60));      // at the cutoff
    stubs.push_back(stub_read(61, 24 * 60 + 1));  // before it
    for (const NodePtr& node : stubs) ids.push_back(node->id);
    ASSERT_EQ(graph.admit_stored_nodes(stubs), stubs.size());
    stubs.clear();
    graph.clear_pending_changes();

    for (int i = 62; i < 66; ++i) {
      NodePtr odd = stub_read(i, minutes_of(i));
      odd->context.session_id = "session";  // a row cannot hold it
      ids.push_back(odd->id);
      graph.add_node(odd, /*skip_dedup=*/true, /*emit_created=*/false);
    }
    for (int i : {1, 15, 29}) held.push_back(graph.get_node_thin(id(i)));

    std::vector<std::string> paged;
    for (int i : {0, 7, 14, 21, 28, 35}) {
      auto full = vorna::testing::make_node(id(i));
      full->temporal.last_accessed = NOW.plus_seconds(-60.0 * minutes_of(i));
      storage->nodes[id(i)] = full;
      paged.push_back(id(i));
    }
    ASSERT_EQ(graph._batch_materialize(paged), 6);
    // The first three go back to stubs; the last three stay paged in.
    for (int i : {0, 7, 14}) graph.hot_cache().invalidate(id(i));
    for (int i : {21, 28, 35}) held.push_back(graph.get_node_thin(id(i)));
    core::MaterializationReleasePolicy release(graph, {.enabled = true});
    ASSERT_EQ(release.run().released, 3);
    graph.clear_pending_changes();
    for (int i : {0, 7, 14}) ASSERT_FALSE(graph.materialized_ids().contains(id(i)));
    for (int i : {21, 28, 35}) ASSERT_TRUE(graph.materialized_ids().contains(id(i)));

    ASSERT_NE(graph.remove_node(id(8)), nullptr);
    graph.add_node(stub_read(8, minutes_of(8)), /*skip_dedup=*/true, /*emit_created=*/false);
    ASSERT_NE(graph.remove_node(id(40)), nullptr);
    graph.clear_pending_changes();
    // Records: the four unfoldable ones and the six held.
    ASSERT_EQ(graph.node_map().record_count(), 10u);
  }
};

TEST_F(WarmupChoiceTest, EqualsThePlainChoiceAndBuildsNoRecord) {
  struct Case {
    const char* name;
    std::size_t limit;
    Timestamp cutoff;
    std::vector<int> never;  // numbers of the nodes stored without a last access
    int all_never_but = -1;  // or every node but this one
    std::size_t size;        // of the choice
  };
  // Inside the day: 0..59 and 62..65, less the paged-in 21, 28, 35 and the
  // removed 40 (60 at the cutoff is out): 60 candidates.
  const Case cases[] = {
      {"more candidates than the cap, the cap inside a tie", 12, DAY_AGO, {}, -1, 12},
      {"fewer candidates than the cap", 500, DAY_AGO, {}, -1, 60},
      {"as many candidates as the cap", 60, DAY_AGO, {}, -1, 60},
      {"a cap of one", 1, DAY_AGO, {}, -1, 1},
      {"a cap of nothing", 0, DAY_AGO, {}, -1, 0},
      {"never-accessed stubs among the newest", 9, DAY_AGO, {1, 14, 15, 62, 63}, -1, 9},
      {"every candidate never accessed but one", 500, DAY_AGO, {}, 5, 1},
      {"a narrow window", 500, NOW.plus_seconds(-60.0 * 25), {2}, -1, 26},
      {"a window nothing is in", 500, NOW, {}, -1, 0},
      {"a window over everything", 500, NOW.plus_seconds(-365 * 86400.0), {61}, -1, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unordered_set<std::string> never;
    for (int i : c.never) never.insert(id(i));
    if (c.all_never_but >= 0) {
      never.insert(ids.begin(), ids.end());
      never.erase(id(c.all_never_but));
    }
    const std::size_t records = graph.node_map().record_count();
    const std::vector<std::string> chosen = recent_warmup_candidates(graph, never, c.cutoff, c.limit);
    EXPECT_EQ(graph.node_map().record_count(), records);
    EXPECT_EQ(chosen.size(), c.size);
    EXPECT_EQ(chosen, reference_choice(graph, never, c.cutoff, c.limit));
    // The plain walk built records for the rows; they fold back as the boot
    // leaves them, for the next case.
    graph.clear_pending_changes();
  }
}

TEST_F(WarmupChoiceTest, TiesKeepMapOrderAcrossRowsRecordsAndReleasedNodes) {
  // Read now: the released 0, 7 and 14, the rows 42, 49 and 56 and the
  // unfoldable record 63 (21, 28 and 35 are paged in). Ten minutes ago: the
  // held records 1, 15 and 29, the rows between, the record 64 and last
  // the node 8, admitted again after its removal.
  std::vector<std::string> want;
  for (int i : {0, 7, 14, 42, 49, 56, 63, 1, 15, 22, 29, 36, 43, 50, 57, 64, 8}) want.push_back(id(i));
  EXPECT_EQ(recent_warmup_candidates(graph, {}, NOW.plus_seconds(-60.0 * 15), 500), want);
  want.resize(9);
  EXPECT_EQ(recent_warmup_candidates(graph, {}, NOW.plus_seconds(-60.0 * 15), 9), want);
}

// A map long enough to be walked in several runs at once: the runs' picks
// together are the whole walk's, ties across runs in map order.
TEST(WarmupChoiceLargeTest, AMapWalkedInRunsChoosesAsThePlainWayDoes) {
  MemoryGraph graph;
  std::vector<NodePtr> stubs;
  constexpr int COUNT = 140000;
  for (int i = 0; i < COUNT; ++i) {
    NodePtr node = core::node_from_stub(Json{{"id", "w" + std::to_string(i)}, {"state", "active"}});
    // Five times, each shared by nodes all over the map.
    node->temporal.last_accessed = NOW.plus_seconds(-60.0 * (i % 5));
    stubs.push_back(node);
  }
  ASSERT_EQ(graph.admit_stored_nodes(stubs), stubs.size());
  stubs.clear();
  graph.clear_pending_changes();
  ASSERT_NE(graph.remove_node("w70000"), nullptr);  // a hole in the map order
  const std::unordered_set<std::string> never = {"w0", "w5", "w131070", "w139995"};
  // 28000 nodes share each time: a cap past that reaches into the next one.
  for (std::size_t limit : {std::size_t{1}, std::size_t{100}, std::size_t{30000}, std::size_t{COUNT}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(recent_warmup_candidates(graph, never, DAY_AGO, limit), reference_choice(graph, never, DAY_AGO, limit));
    graph.clear_pending_changes();
  }
}

TEST(WarmupChoiceSealedTest, ASealedGraphChoosesAsThePlainWayDoes) {
  auto sealer = std::make_shared<core::testing::FakeSealer>();
  MemoryGraph graph(nullptr, sealer);
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    NodePtr node = stub_read(i, 10.0 * (i % 4));
    if (i % 3 == 0) node->sensitivity = "critical";
    ids.push_back(node->id);
    graph.add_node(node, /*skip_dedup=*/true, /*emit_created=*/false);
  }
  ASSERT_TRUE(graph.node_map().encrypted());
  const std::unordered_set<std::string> never = {ids[4], ids[8]};
  for (std::size_t limit : {std::size_t{5}, std::size_t{100}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(recent_warmup_candidates(graph, never, DAY_AGO, limit), reference_choice(graph, never, DAY_AGO, limit));
  }
}

}  // namespace
}  // namespace vorna::storage
