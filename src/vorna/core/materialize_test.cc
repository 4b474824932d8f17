#include "vorna/core/materialize.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_fixtures.h"

#include "vorna/core/engine_node.h"

namespace vorna::core {
namespace {

using ::testing::ElementsAre;

using vorna::testing::make_node;

// A graph whose lookups return prepared nodes and remember the ids asked for.
class FakeGraph : public NodeLookup {
 public:
  std::shared_ptr<MemoryNode> get_node(std::string_view id) override {
    asked.emplace_back(id);
    if (fail) throw std::runtime_error("storage unavailable");
    auto it = held.find(std::string(id));
    return it == held.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<MemoryNode>> held;
  std::vector<std::string> asked;
  bool fail = false;
};

TEST(IsUnreadableTest, TellsSealedEmptyAndMissingFromReadable) {
  struct Case {
    std::string_view content;
    bool expected;
  };
  const Case cases[] = {
      {"", true},
      {" ", false},
      {" \n\t\r\n", false},
      {"[ENCRYPTED]", true},
      {" [ENCRYPTED]", false},
      {"[ENCRYPTED] ", false},
      {"[ENCRYPTED]\n", false},
      {"\n[ENCRYPTED]", false},
      {"[encrypted]", false},
      {"[ENCRYPTED]x", false},
      {"[ENCRYPTED:", true},
      {"[ENCRYPTED:3f2a-node]", true},
      {"[ENCRYPTED:3f2a-node", true},  // unclosed still counts as sealed
      {" [ENCRYPTED:3f2a-node]", false},
      {"note [ENCRYPTED:3f2a-node]", false},
      {"[ENCRYPTED", false},
      {"plain text", false},
      {std::string_view("\0", 1), false},  // one character, not empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.content)));
    EXPECT_EQ(is_unreadable(c.content), c.expected);
  }
  EXPECT_TRUE(is_unreadable(std::nullopt));
  EXPECT_TRUE(is_unreadable(std::optional<std::string>()));
  EXPECT_FALSE(is_unreadable(std::optional<std::string>("ok")));
  EXPECT_TRUE(is_unreadable(std::optional<std::string_view>("[ENCRYPTED]")));
}

TEST(ReadableContentTest, ReadableContentNeverTouchesTheGraph) {
  FakeGraph graph;
  MaterializeStats stats;
  auto node = make_node("n1", "hello");
  EXPECT_EQ(readable_content(*node, &graph, &stats), "hello");
  EXPECT_TRUE(graph.asked.empty());
  EXPECT_EQ(stats, (MaterializeStats{1, 0, 0, DEFAULT_MATERIALIZE_BUDGET}));
}

TEST(ReadableContentTest, SealedContentIsMaterializedThroughTheGraph) {
  struct Case {
    const char* label;
    std::optional<std::string> held_content;  // what get_node returns; none: no node
    bool with_graph;
    std::int64_t budget;
    std::optional<std::string> expected;
    MaterializeStats after;
  };
  const Case cases[] = {
      {"materialized text", "the real text", true, 5, "the real text", {1, 0, 1, 5}},
      {"no graph", "the real text", false, 5, std::nullopt, {1, 1, 0, 5}},
      {"budget 0", "the real text", true, 0, std::nullopt, {1, 1, 0, 0}},
      {"negative budget", "the real text", true, -1, std::nullopt, {1, 1, 0, -1}},
      {"graph holds nothing", std::nullopt, true, 5, std::nullopt, {1, 1, 1, 5}},
      {"still a stub", "[ENCRYPTED]", true, 5, std::nullopt, {1, 1, 1, 5}},
      {"still sealed in memory", "[ENCRYPTED:n1]", true, 5, std::nullopt, {1, 1, 1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeGraph graph;
    if (c.held_content) graph.held["n1"] = make_node("n1", *c.held_content);
    auto sealed = make_node("n1", "[ENCRYPTED]");
    MaterializeStats stats{0, 0, 0, c.budget};
    EXPECT_EQ(readable_content(*sealed, c.with_graph ? &graph : nullptr, &stats), c.expected);
    EXPECT_EQ(stats, c.after);
    EXPECT_EQ(sealed->content, "[ENCRYPTED]");  // the node passed in is never changed
  }
}

TEST(ReadableContentTest, TheBudgetStopsMaterializingAfterTwoOfThreeSealedNodes) {
  FakeGraph graph;
  std::vector<std::shared_ptr<MemoryNode>> sealed;
  for (std::string id : {"a", "b", "c"}) {
    graph.held[id] = make_node(id, "text of " + id);
    sealed.push_back(make_node(id, "[ENCRYPTED:" + id + "]"));
  }
  MaterializeStats stats{.budget = 2};
  std::vector<std::optional<std::string>> got;
  for (const auto& node : sealed) got.push_back(readable_content(*node, &graph, &stats));
  EXPECT_THAT(got, ElementsAre("text of a", "text of b", std::nullopt));
  EXPECT_THAT(graph.asked, ElementsAre("a", "b"));  // the third never reached the graph
  EXPECT_EQ(stats, (MaterializeStats{3, 1, 2, 2}));
  EXPECT_EQ(stats.describe(), "3 read, 1 unreadable (33.3%), 2 materialized -- PROVISIONAL");
}

TEST(ReadableContentTest, WithoutStatsEverySealedNodeIsMaterialized) {
  FakeGraph graph;
  graph.held[""] = make_node("", "found under the empty id");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(readable_content(*make_node("", ""), &graph), "found under the empty id");
  }
  EXPECT_EQ(graph.asked.size(), 30u);
  EXPECT_EQ(graph.asked.front(), "");
}

TEST(ReadableContentTest, GraphErrorsPassThroughAfterCounting) {
  FakeGraph graph;
  graph.fail = true;
  MaterializeStats stats;
  EXPECT_THROW(readable_content(*make_node("x", ""), &graph, &stats), std::runtime_error);
  EXPECT_EQ(stats, (MaterializeStats{1, 0, 1, DEFAULT_MATERIALIZE_BUDGET}));
}

TEST(MaterializeStatsTest, ShareProvisionalMarkAndText) {
  struct Case {
    MaterializeStats stats;
    double share;
    bool provisional;
    const char* text;
  };
  const Case cases[] = {
      {{}, 0.0, false, "0 read, 0 unreadable (0.0%), 0 materialized"},
      {{0, 3, 0}, 0.0, false, "0 read, 3 unreadable (0.0%), 0 materialized"},
      {{50, 1, 0}, 0.02, false, "50 read, 1 unreadable (2.0%), 0 materialized"},
      {{49, 1, 0}, 1.0 / 49, true, "49 read, 1 unreadable (2.0%), 0 materialized -- PROVISIONAL"},
      {{200, 5, 12}, 0.025, true,
       "200 read, 5 unreadable (2.5%), 12 materialized -- PROVISIONAL"},
      {{3, 1, 1}, 1.0 / 3, true, "3 read, 1 unreadable (33.3%), 1 materialized -- PROVISIONAL"},
      {{1234567, 0, 0}, 0.0, false, "1234567 read, 0 unreadable (0.0%), 0 materialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(c.stats.unreadable_share(), c.share);
    EXPECT_EQ(c.stats.provisional(), c.provisional);
    EXPECT_EQ(c.stats.describe(), c.text);
  }
  EXPECT_EQ(MaterializeStats().budget, 25000);
}

}  // namespace
}  // namespace vorna::core
