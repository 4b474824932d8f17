/*
 * Checks the lineage walk and its text against a small in-memory graph. Each test fills a Graph
 * with nodes and links, passes its view() to resolve_lineage and compares the ids, truncation
 * flags or rendered line. Predecessors can come from a node's own supersedes, from a scripted
 * finder answer or from a scan of superseded_by, which lets the tests set the sources against each
 * other. Some views are also built by hand to reach renderings without a walk.
 */
#include "vorna/core/lineage.h"

#include <map>

#include <gtest/gtest.h>

#include "vorna/core/engine_node.h"

#include "vorna/base/time.h"

namespace vorna::core {
namespace {

// A graph stand-in with an optional predecessor finder.
struct Graph {
  std::map<std::string, std::shared_ptr<MemoryNode>> nodes;
  // An entry here, even an empty one, replaces the scan over nodes for that id.
  std::map<std::string, std::vector<std::string>> predecessors;  // finder answers
  // Read when view() is called, so changing it does not affect a view made earlier.
  bool with_finder = true;

  // The returned reference stays good while later nodes are added, since the map holds shared
  // pointers. Adding the same id again replaces the node. The date must parse, because the result
  // is dereferenced unchecked.
  MemoryNode& add(const std::string& id, const std::string& content = "", NodeState state = NodeState::ACTIVE,
                  std::string_view created = "2024-01-01T00:00:00Z") {
    auto n = std::make_shared<MemoryNode>();
    n->id = id;
    n->content = content;
    n->state = state;
    n->temporal.created_at = *::vorna::parse_iso(created);
    nodes[id] = n;
    return *n;
  }
  // `newer` supersedes `older`.
  void supersede(const std::string& older, const std::string& newer) {
    // Both ids must have been added before, or at() throws. A node has one supersedes value, so a
    // second call with the same newer id overwrites that link, while the older nodes keep their
    // superseded_by.
    nodes.at(older)->superseded_by = newer;
    nodes.at(newer)->supersedes = older;
  }
  // The callables capture this Graph by pointer, so it must outlive the view; later changes to its
  // maps are seen through it.
  LineageGraph view() {
    LineageGraph g;
    g.get_node = [this](const std::string& id) -> std::shared_ptr<const MemoryNode> {
      auto it = nodes.find(id);
      return it == nodes.end() ? nullptr : it->second;
    };
    if (with_finder) {
      g.get_supersession_predecessors = [this](const std::string& id) {
        auto it = predecessors.find(id);
        if (it != predecessors.end()) return it->second;
        std::vector<std::string> out;
        // The scan answers in id order, as the map is sorted. After supersede() it reports the
        // same predecessor as supersedes does, so the walk has to merge the two.
        for (const auto& [other, n] : nodes) {
          if (n->superseded_by == id) out.push_back(other);
        }
        return out;
      };
    }
    return g;
  }
};

std::vector<std::string> ids(const std::vector<LineageHop>& hops) {
  std::vector<std::string> out;
  for (const auto& hop : hops) out.push_back(hop.node_id());
  return out;
}

using Ids = std::vector<std::string>;

TEST(LineageTest, ASupersessionChainIsResolvedAndFormattedBothWays) {
  Graph g;
  g.add("n0000000-start", "now");
  g.add("b7e41c09-0000", "The office moved to the third floor of the east building, next to the lab.",
        NodeState::ACTIVE, "2024-05-02T09:00:00Z");
  g.add("4c2d9e10-0000", "The office is on the second floor.", NodeState::HISTORICAL, "2023-11-20T10:00:00Z");
  // The links are set on the start node alone, so the neighbours have none of their own and both
  // walks end before the depth is used up.
  g.nodes.at("n0000000-start")->superseded_by = "b7e41c09-0000";
  g.nodes.at("n0000000-start")->supersedes = "4c2d9e10-0000";
  // The first id repeats the node's own supersedes and must be listed once; the second was never
  // added and must appear as unresolved.
  g.predecessors["n0000000-start"] = {"4c2d9e10-0000", "e93a0b55-gone"};
  g.predecessors["4c2d9e10-0000"] = {};

  auto view = resolve_lineage(g.view(), g.nodes.at("n0000000-start").get());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(format_lineage(*view),
            "lineage: superseded by [b7e41c09] 2024-05-02 \"The office moved to the third floor of the ea...\"; "
            "supersedes [4c2d9e10] 2023-11-20 HISTORICAL \"The office is on the second floor.\" > "
            "[e93a0b55] UNRESOLVED (node not in graph)");
  EXPECT_EQ(format_lineage(*view, true), "lin:>1<2!");
  EXPECT_FALSE(view->forward_truncated());
  EXPECT_FALSE(view->backward_truncated());
  EXPECT_EQ(view->backward()[1], LineageHop("e93a0b55-gone", false));
}

TEST(LineageTest, NothingToShow) {
  Graph g;
  MemoryNode& alone = g.add("alone");
  EXPECT_FALSE(resolve_lineage(g.view(), &alone).has_value());
  MemoryNode& a = g.add("a");
  g.add("b");
  // Gives a real successor to show, so the empty results below come from the depth, the null node
  // or the missing get_node rather than from a lack of neighbours.
  g.supersede("a", "b");
  EXPECT_FALSE(resolve_lineage(g.view(), &a, 0).has_value());
  EXPECT_FALSE(resolve_lineage(g.view(), &a, -1).has_value());
  EXPECT_FALSE(resolve_lineage(g.view(), nullptr).has_value());
  EXPECT_FALSE(resolve_lineage(LineageGraph{}, &a).has_value());
  // Truncation flags without hops must not produce any text.
  LineageView empty({}, {}, true, true);
  EXPECT_EQ(format_lineage(empty), "");
  EXPECT_EQ(format_lineage(empty, true), "");
  EXPECT_FALSE(empty.has_unresolved());
}

TEST(LineageTest, DepthAndTruncation) {
  struct Case {
    std::string name;
    std::int64_t depth;
    bool backward;  // walk the predecessor chain instead of the successor chain
    Ids expected;
    bool truncated;
  };
  // The chain from oldest to newest is P3, P2, P1, A, B, C, walked from A. Backward depth 2 stops
  // at P2 with P3 still unseen, so it is truncated. Depth 3 also uses up its levels, but P3 has no
  // predecessor, so nothing is left out.
  const Case cases[] = {
      {"forward depth 1", 1, false, {"B"}, true},
      {"forward depth 2", 2, false, {"B", "C"}, false},
      {"backward depth 2", 2, true, {"P1", "P2"}, true},
      {"backward depth 3", 3, true, {"P1", "P2", "P3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    for (const char* id : {"A", "B", "C", "P1", "P2", "P3"}) g.add(id);
    g.supersede("A", "B");
    g.supersede("B", "C");
    g.supersede("P1", "A");
    g.supersede("P2", "P1");
    g.supersede("P3", "P2");
    auto view = resolve_lineage(g.view(), g.nodes.at("A").get(), c.depth);
    ASSERT_TRUE(view.has_value());
    if (c.backward) {
      EXPECT_EQ(ids(view->backward()), c.expected);
      EXPECT_EQ(view->backward_truncated(), c.truncated);
    } else {
      EXPECT_EQ(ids(view->forward()), c.expected);
      EXPECT_EQ(view->forward_truncated(), c.truncated);
    }
  }
}

TEST(LineageTest, UnresolvedLoopsAndPredecessorOrder) {
  Graph g;
  MemoryNode& lost = g.add("lost");
  lost.superseded_by = "nowhere-123456";
  auto view = resolve_lineage(g.view(), &lost);
  ASSERT_TRUE(view.has_value());
  // A successor that cannot be resolved ends the chain; that is not the same as running out of
  // depth.
  EXPECT_FALSE(view->forward_truncated());
  EXPECT_EQ(format_lineage(*view), "lineage: superseded by [nowhere-] UNRESOLVED (node not in graph)");
  EXPECT_EQ(format_lineage(*view, true), "lin:>1<0!");

  MemoryNode& self = g.add("self");
  self.superseded_by = "self";
  view = resolve_lineage(g.view(), &self);
  // The default depth of 2 lists the looping node twice, and its link still points onward, hence
  // the truncation.
  EXPECT_EQ(ids(view->forward()), (Ids{"self", "self"}));
  EXPECT_TRUE(view->forward_truncated());

  // Own supersedes first, then the finder's ids without duplicates, empty
  // ids or the start node; the next level after the whole first one.
  MemoryNode& start = g.add("start");
  start.supersedes = "P";
  g.add("P");
  g.add("Q");
  g.add("R");
  // P comes first from supersedes. Of these answers only Q is new: the empty id and the repeats
  // are dropped while ids are gathered, and "start" is dropped because the walk has already seen
  // it. R follows from P on the second level.
  g.predecessors["start"] = {"Q", "", "P", "start", "Q"};
  g.predecessors["P"] = {"R"};
  g.predecessors["Q"] = {};
  g.predecessors["R"] = {};
  view = resolve_lineage(g.view(), &start);
  EXPECT_EQ(ids(view->backward()), (Ids{"P", "Q", "R"}));

  // The only predecessor unresolved: the walk ends with levels left.
  MemoryNode& orphan = g.add("orphan");
  orphan.supersedes = "ghost";
  g.predecessors["orphan"] = {};
  view = resolve_lineage(g.view(), &orphan, 3);
  EXPECT_EQ(ids(view->backward()), (Ids{"ghost"}));
  EXPECT_FALSE(view->backward_truncated());

  // Without a finder, supersedes alone.
  g.with_finder = false;
  view = resolve_lineage(g.view(), &start);
  // R is gone as well, since only the finder linked it to P.
  EXPECT_EQ(ids(view->backward()), (Ids{"P"}));
}

TEST(LineageTest, SnippetsAndRendering) {
  struct Case {
    std::string name;
    std::string content;
    NodeState state;
    std::string rendered;
  };
  const std::string forty_eight(48, 'x');
  // 44 + 2 + 3 = 49 characters. The cut after 45 falls just behind the space, which stays before
  // the dots because stripping happens before the cut.
  const std::string forty_nine = std::string(44, 'y') + " z" + "abc";
  const Case cases[] = {
      {"48 characters stay", forty_eight, NodeState::ACTIVE, "[next] 2024-01-01 \"" + forty_eight + "\""},
      {"49 characters are cut", forty_nine, NodeState::ACTIVE,
       "[next] 2024-01-01 \"" + std::string(44, 'y') + " ...\""},
      {"outer spaces and a line feed", "  two\nwords  ", NodeState::HISTORICAL,
       "[next] 2024-01-01 HISTORICAL \"two words\""},
      {"characters, not bytes", std::string(47, 'x') + "\u00e9\u00e9", NodeState::ACTIVE,
       "[next] 2024-01-01 \"" + std::string(45, 'x') + "...\""},
      {"empty content", "", NodeState::CONTESTED, "[next] 2024-01-01 CONTESTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    MemoryNode& a = g.add("a");
    g.add("next", c.content, c.state);
    g.supersede("a", "next");
    auto view = resolve_lineage(g.view(), &a);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(format_lineage(*view), "lineage: superseded by " + c.rendered);
  }
  // A resolved hop without date, state or snippet shows its id alone, with no stray spaces or
  // quotes.
  LineageView bare({LineageHop("abc", true)}, {}, false, false);
  EXPECT_EQ(format_lineage(bare), "lineage: superseded by [abc]");
  LineageView more({LineageHop("abc", true)}, {LineageHop("def", true)}, true, true);
  EXPECT_EQ(format_lineage(more), "lineage: superseded by [abc] (+more); supersedes [def] (+more)");
  EXPECT_EQ(format_lineage(more, true), "lin:>1<1");
}

}  // namespace
}  // namespace vorna::core
