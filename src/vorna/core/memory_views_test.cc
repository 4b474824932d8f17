/*
 * Builds small in-memory graphs through a test host, runs the text views and the deep recall
 * helpers on them, and compares the replies, mostly as whole strings, so a change of wording or
 * spacing fails here. A host owns its graph and answers lookups straight from it; nodes are edited
 * through the shared pointer after being added, which relies on the graph keeping that same
 * record. Time budgets run on a scripted clock, so no test waits. The recursive retriever factory
 * is process-wide state: the deep recall fixture registers a fake before its test and must
 * unregister it afterwards.
 */
#include "vorna/core/memory_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/base/format.h"
#include "vorna/base/numbers.h"
#include "vorna/base/text.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::core {
namespace {

using graph_testing::make_edge;
using graph_testing::make_node;
using graph_testing::make_stub;

// `times` counts pieces, not bytes: a two-byte character repeated 16384 times gives 32768 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Timestamp at(const char* iso) { return parse_iso(iso).value(); }

// A host over one graph; get_node answers from the held records.
class TestHost : public ViewHost {
 public:
  MemoryGraph graph_;
  // Overrides node_count() when set. A value of 0 drives the views down their empty-graph path;
  // reset() goes back to counting the graph's nodes.
  std::optional<std::int64_t> count;

  MemoryGraph& graph() override { return graph_; }
  std::shared_ptr<MemoryNode> get_node(const std::string& node_id) override {
    return graph_.get_node_thin(node_id);
  }
  std::int64_t node_count() override {
    return count ? *count : static_cast<std::int64_t>(graph_.all_nodes().size());
  }
  retrieval::GossipRetriever* retriever() override { return nullptr; }

  // Returns the record just handed to the graph so that a test can go on setting its times,
  // confidence or provenance.
  std::shared_ptr<MemoryNode> add(const std::string& id, const std::string& content,
                                  NodeState state = NodeState::ACTIVE) {
    auto node = make_node(id, content, state);
    graph_.add_node(node, true);
    return node;
  }
};

// Answers scripted monotonic readings, one per call.
class ScriptedClock : public Clock {
 public:
  // `readings` must hold at least one value, because monotonic() indexes the vector without
  // checking for an empty one.
  explicit ScriptedClock(std::vector<double> readings) : _readings(std::move(readings)) {}
  Timestamp now() const override { return at("2026-01-01T00:00:00Z"); }
  double monotonic() const override {
    // Once the script runs out, the last reading repeats: with {0, 5, 11}, the fourth call answers
    // 11 again. The counter still advances, so calls() also reveals reads beyond the script.
    const double value = _readings[std::min(_calls, _readings.size() - 1)];
    ++_calls;
    return value;
  }
  std::size_t calls() const { return _calls; }

 private:
  std::vector<double> _readings;
  // Mutable because monotonic() is const in the Clock interface yet has to step through the
  // script.
  mutable std::size_t _calls = 0;
};

SearchViewOptions opts(bool case_sensitive, std::int64_t limit, std::optional<double> budget = std::nullopt,
                       const Clock* clock = nullptr) {
  SearchViewOptions out;
  out.case_sensitive = case_sensitive;
  out.limit = limit;
  out.time_budget_s = budget;
  out.clock = clock;
  return out;
}

TEST(ResolvePartialNodeIdTest, ResolvesPrefixesInGraphOrder) {
  TestHost host;
  host.add("ABcd1111", "one");
  host.add("abcd2222", "two");
  // Stripped and lower-cased, the text becomes "abcd2", which fits the second id alone.
  EXPECT_EQ(resolve_partial_node_id(host.graph(), "  ABCD2 "), "abcd2222");
  // Both ids start with "abcd" once lower-cased, so the first in graph order wins, and it comes
  // back in its stored case.
  EXPECT_EQ(resolve_partial_node_id(host.graph(), "abcd"), "ABcd1111");
  EXPECT_EQ(resolve_partial_node_id(host.graph(), "ffff"), std::nullopt);
  EXPECT_EQ(resolve_partial_node_id(host.graph(), "   "), std::nullopt);
  EXPECT_EQ(resolve_partial_node_id(host.graph(), ""), std::nullopt);
}

TEST(RenderContentTest, CutsAtTheLimit) {
  EXPECT_EQ(_render_content(""), "Content: ");
  // Two bytes per character: 16384 code points but 32768 bytes. A limit counted in bytes would cut
  // this text, which sits exactly at the bound and must come back whole.
  const std::string whole = repeat("\xc3\xa9", 16384);
  EXPECT_EQ(_render_content(whole), "Content: " + whole);
  // One code point over the limit: the "z" is dropped and the notice reports 16,384 of 16,385 with
  // 1 not shown.
  EXPECT_EQ(_render_content(whole + "z"),
            "Content: " + whole +
                "\n... [TRUNCATED] showing 16,384 of 16,385 characters; 1 not shown. The node is intact -- this view "
                "is bounded so the reply fits the daemon's 4 MB RPC cap and the reader's context window.");
}

// One node that fills the optional blocks of the show view, with list lengths and text sizes
// chosen just past the view's cut-offs.
class ShowViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = host.add("A1B2C3D4-main", "The main memory");
    node->epistemic.classification = EpistemicClassification::FACT;
    // Exactly representable in binary, so the percentage is a true tie: 87.5 prints as 88%. The
    // history test's 0.125 is 12.5 and prints as 12%, so ties go to the even number.
    node->epistemic.confidence = 0.875;
    node->provenance.origin_type = OriginType::USER;
    // The depth shown is the length of this chain: two entries print as "depth: 2".
    node->provenance.provenance_chain = {"x", "y"};
    node->sensitivity = "private";
    node->data_type_tags = {"pii", "email"};
    node->context.entities = {"Ann", "Bob"};
    node->context.domain = {"work"};
    node->validation.validated = true;
    // Seven flags, of which the view prints the first five, with no line for the other two.
    node->validation.flags = {"content_too_long", "null_bytes_found", "code_injection", "unicode_abuse",
                              "role_manipulation", "jailbreak_pattern", "control_chars_found"};
    // Six neighbours against a display limit of five, hence "... and 1 more". The first content
    // has 40 characters and stays whole; the second has 41 and is cut to 40 plus "...".
    const std::vector<std::string> contents = {repeat("n", 40), repeat("m", 41), "c", "d", "e", "f"};
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string id = "nb" + std::to_string(i);
      host.add(id, contents[i]);
      host.graph().add_edge(make_edge("e" + std::to_string(i), node->id, id));
    }
  }
  // Read from the node at call time, so the expected text follows the graph's own trust formula
  // instead of fixing a number here.
  std::string trust() const { return format_percent(node->get_trust_score(), 0); }

  TestHost host;
  std::shared_ptr<MemoryNode> node;
};

TEST_F(ShowViewTest, RendersEveryBlock) {
  const auto [text, id] = build_show_view(host, "a1b2");
  EXPECT_EQ(id, "A1B2C3D4-main");
  const std::string expected =
      "Node Details\n" + std::string(40, '=') +
      "\nID: A1B2C3D4-main\nContent: The main memory\n\nClassification: FACT\nConfidence: 88%\n"
      "Memory Kind: semantic\nState: active\nTrust Score: " +
      trust() +
      " (origin: user, depth: 2)\nSensitivity: PRIVATE\nData Types: PII, EMAIL\nEntities: Ann, Bob\nDomain: work\n\n"
      "Validation flags:\n  - Content Too Long\n  - Null Bytes Found\n  - Code Injection\n  - Unicode Abuse\n"
      "  - Role Manipulation\n\nConnections: 6\n  -> " +
      repeat("n", 40) + "\n  -> " + repeat("m", 40) + "...\n  -> c\n  -> d\n  -> e\n  ... and 1 more";
  EXPECT_EQ(text, expected);
}

TEST_F(ShowViewTest, PlainNodeAndNotFound) {
  auto plain = host.add("zz-plain", "[ENCRYPTED]");
  // Validated with no flags gives the "OK (no issues)" line in place of a flag list.
  plain->validation.validated = true;
  const auto [text, id] = build_show_view(host, "ZZ");
  EXPECT_EQ(id, "zz-plain");
  EXPECT_EQ(text, "Node Details\n" + std::string(40, '=') +
                      "\nID: zz-plain\nContent: [ENCRYPTED]\n\nClassification: PENDING\nConfidence: 50%\n"
                      "Memory Kind: semantic\nState: active\nTrust Score: " +
                      format_percent(plain->get_trust_score(), 0) + " (origin: unknown)\nValidation: OK (no issues)");
  // The lookup strips the id, but the message echoes the argument as given, which is why the
  // expected text has two spaces before "Nope".
  const auto missing = build_show_view(host, " Nope ");
  EXPECT_EQ(missing.first, "Node not found:  Nope ");
  EXPECT_EQ(missing.second, std::nullopt);
}

TEST(HistoryViewTest, RendersTimelineSupersessionAndDerivation) {
  TestHost host;
  // One character over the 60 the history view prints, so the text is cut and gets "...". The bare
  // node below has exactly 60 and stays whole.
  auto node = host.add("abcdef0123", repeat("h", 61), NodeState::CONTESTED);
  // The fraction of a second is dropped: 05.678 prints as 05.
  node->temporal.created_at = at("2026-01-02T03:04:05.678Z");
  node->temporal.consolidated_at = at("2026-01-03T00:00:00Z");
  node->temporal.last_accessed = at("2026-02-01T10:00:00Z");
  node->temporal.access_count = 7;
  node->epistemic.verification_count = 2;
  node->epistemic.last_verified = at("2026-01-04T00:00:00Z");
  node->epistemic.verification_method = VerificationMethod::UNVERIFIED;
  node->epistemic.contradiction_count = 1;
  node->epistemic.last_contradiction = at("2026-01-05T00:00:00Z");
  node->epistemic.confidence = 0.125;
  node->superseded_by = "11111111-next";
  node->supersedes = "22222222-prev";
  // The chain length, here 1, opens the derivation block. The bare node has a source but no chain,
  // and its block is left out.
  node->provenance.provenance_chain = {"a"};
  // Four sources, of which the first three are printed, shortened to eight characters.
  node->provenance.derived_from = {"d1111111x", "d2222222x", "d3333333x", "d4444444x"};
  EXPECT_EQ(build_history_view(host, "ABCDEF"),
            "History for: abcdef01\n" + std::string(40, '=') + "\nContent: " + repeat("h", 60) +
                "...\n\nTimeline:\n  [CREATED] 2026-01-02 03:04:05\n  [CONSOLIDATED] 2026-01-03 00:00:00\n"
                "  [VERIFIED] 2026-01-04 00:00:00 via unverified\n            Verification count: 2\n"
                "  [CONTESTED] 2026-01-05 00:00:00\n              Contradiction count: 1\n"
                "  [ACCESSED] 2026-02-01 10:00:00 (total: 7x)\n\nCurrent State: CONTESTED\nClassification: PENDING\n"
                "Confidence: 12%\n\nSupersession:\n  Superseded by: 11111111\n\nSupersession:\n"
                "  Supersedes: 22222222\n\nDerivation depth: 1\n  Derived from: d1111111, d2222222, d3333333");

  auto bare = host.add("bare", repeat("b", 60));
  bare->temporal.created_at = at("2026-01-02T00:00:00Z");
  bare->temporal.last_accessed = at("2026-01-02T00:00:00Z");
  bare->epistemic.verification_count = 3;  // no time: no lines
  bare->provenance.derived_from = {"x"};   // depth 0: no lines
  EXPECT_EQ(build_history_view(host, "bare"),
            "History for: bare\n" + std::string(40, '=') + "\nContent: " + repeat("b", 60) +
                "\n\nTimeline:\n  [CREATED] 2026-01-02 00:00:00\n  [ACCESSED] 2026-01-02 00:00:00 (total: 1x)\n\n"
                "Current State: ACTIVE\nClassification: PENDING\nConfidence: 50%");
  EXPECT_EQ(build_history_view(host, "nothing"), "Node not found: nothing");
}

TEST(SearchViewTest, CountsAndSnippets) {
  TestHost host;
  host.count = 0;
  // "(" is not a valid pattern, yet the reply is the empty-graph message: the count is checked
  // before the pattern is compiled.
  EXPECT_EQ(build_search_view(host, "("), "Memory graph is empty. Add memories first.");
  host.count.reset();
  host.add("n1aaaaaaaa", "The Cat sat");
  // The snippet keeps 20 characters before the match and 40 after it, with "..." on both sides
  // because text is lost at both ends.
  host.add("n2", repeat("x", 30) + "cat" + repeat("y", 60));  // 93 code points
  // The match starts at offset 10, inside the 20 characters of leading context, so the snippet
  // begins at the start of the text and has no leading "...".
  host.add("n3", repeat("x", 10) + "cat" + repeat("y", 68));  // 81, match near the start
  host.add("n4", repeat("z", 80));
  // Retracted nodes are neither matched nor counted. The active total of 6 is 4 scanned, 1
  // encrypted and 1 stub.
  host.add("n5", "retracted cat", NodeState::RETRACTED);
  host.add("n6", "[ENCRYPTED:abc]");
  host.graph().add_node(make_stub("n7"), true);
  EXPECT_TRUE(starts_with(build_search_view(host, "("), "Invalid regex pattern: "));
  EXPECT_EQ(build_search_view(host, "CAT", opts(true, 20)),
            "No matches found for: CAT\n" + _search_partial_line(4, 1, 1, 0));
  const std::string partial =
      "[PARTIAL] content scan covered 4 of 6 active nodes; 1 not yet warm (demand-paged), 1 encrypted -- results may "
      "be incomplete. A semantic recall covers all nodes; coverage grows as the graph warms.";
  EXPECT_EQ(build_search_view(host, "cat"),
            "Search: cat\nMatches: 3\n" + partial + "\n\n1. [n1aaaaaa] PENDING\n   The Cat sat\n2. [n2] PENDING\n   ..." +
                repeat("x", 20) + "cat" + repeat("y", 40) + "...\n3. [n3] PENDING\n   " + repeat("x", 10) + "cat" +
                repeat("y", 40) + "...");
  // An empty pattern matches the four scanned nodes. The limit shortens the listing but not the
  // count: 1 shown, 3 more announced.
  EXPECT_EQ(build_search_view(host, "", opts(false, 1)),
            "Search: \nMatches: 4\n" + partial + "\n\n1. [n1aaaaaa] PENDING\n   The Cat sat\n... and 3 more matches");
  EXPECT_EQ(build_search_view(host, "cat", opts(false, 0)),
            "Search: cat\nMatches: 3\n" + partial + "\n\n... and 3 more matches");
}

TEST(SearchViewTest, SearchStopsAtTheDeadlineAndSaysItIsPartial) {
  TestHost host;
  for (int i = 0; i < 2050; ++i) host.add("id" + std::to_string(i), "cat");
  // The deadline is 10; position 0 reads 5, position 2048 reads 11.
  ScriptedClock clock({0.0, 5.0, 11.0});
  const std::string reply = build_search_view(host, "cat", opts(false, 0, 10.0, &clock));
  // Three reads for 2050 nodes: one to set the deadline, then one at position 0 and one at
  // position 2048. The clock is polled at intervals, so a scan can overrun its budget by part of
  // an interval.
  EXPECT_EQ(clock.calls(), 3U);
  // Reading 11 is past the deadline of 10, so the scan stops before position 2048: 2048 nodes
  // scanned, 2 left over.
  EXPECT_EQ(reply, "Search: cat\nMatches: 2048\n" + _search_partial_line(2048, 0, 0, 2) + "\n\n... and 2048 more matches");
  // The total is the sum of the four counts: 5 + 2 + 3 + 4000 = 4010.
  EXPECT_EQ(_search_partial_line(5, 2, 3, 4000),
            "[PARTIAL] content scan covered 5 of 4010 active nodes; 3 not yet warm (demand-paged), 2 encrypted, 4000 "
            "beyond the time budget -- results may be incomplete. A semantic recall covers all nodes; coverage grows "
            "as the graph warms.");
  EXPECT_EQ(_search_partial_line(5, 0), "");

  // A negative budget counts as a budget, unlike 0. The deadline becomes 0 - 1 = -1, the first
  // check at reading 0 is already past it, and no node is scanned.
  ScriptedClock past({0.0, 0.0});
  EXPECT_EQ(build_search_view(host, "cat", opts(false, 20, -1.0, &past)),
            "No matches found for: cat\n" + _search_partial_line(0, 0, 0, 2050));
}

TEST(NodesViewTest, FiltersAndLimits) {
  TestHost host;
  host.count = 0;
  // The empty-graph reply comes before the filter is checked, so an unknown filter raises no
  // complaint here.
  EXPECT_EQ(build_nodes_view(host, "bogus"), "Memory graph is empty.");
  host.count.reset();
  auto fact = make_node("fact0000-x", repeat("f", 51));
  fact->epistemic.classification = EpistemicClassification::FACT;
  fact->epistemic.confidence = 0.125;
  host.graph().add_node(fact, true);
  auto assumption = make_node("assu0000-x", repeat("a", 50));
  assumption->epistemic.classification = EpistemicClassification::ASSUMPTION;
  assumption->epistemic.confidence = 1.0;
  host.graph().add_node(assumption, true);
  // Unlike the search view, the nodes view lists retracted nodes and stubs, which brings the total
  // to 4.
  host.add("retr0000-x", "gone", NodeState::RETRACTED)->epistemic.confidence = 0.0;
  host.graph().add_node(make_stub("stub0000-x"), true);

  EXPECT_EQ(build_nodes_view(host, " Facts "), "Facts: 1\n\n[fact0000] FACT (12%): " + repeat("f", 50) + "...");
  EXPECT_EQ(build_nodes_view(host, "assumptions"), "Assumptions: 1\n\n[assu0000] ASSUMPTION (100%): " + repeat("a", 50));
  EXPECT_EQ(build_nodes_view(host, "speculations"), "Speculations: 0\n");
  // The singular form is not accepted, and the message repeats the filter unstripped, trailing
  // space included.
  EXPECT_EQ(build_nodes_view(host, "FACT "), "Unknown filter: FACT . Use: facts, assumptions, speculations");
  // A filter that is blank after stripping means no filter.
  const std::string all = build_nodes_view(host, "  ");
  EXPECT_EQ(all, build_nodes_view(host));
  EXPECT_TRUE(starts_with(all, "All Nodes: 4\n\n")) << all;
  EXPECT_NE(all.find("[retr0000] PENDING (0%): gone"), std::string::npos) << all;
  EXPECT_NE(all.find("[stub0000] PENDING (50%): "), std::string::npos) << all;
  EXPECT_EQ(build_nodes_view(host, std::nullopt, 0), "All Nodes: 4\n\n... and 4 more");
  EXPECT_EQ(build_nodes_view(host, std::nullopt, -3), "All Nodes: 4\n\n... and 4 more");
}

// Records what the factory was given and answers with a fixed result.
struct FactoryCall {
  retrieval::GossipRetriever* gossip = nullptr;
  MemoryGraph* graph = nullptr;
  llm::LLMProvider* provider = nullptr;
  llm::RateLimiter* limiter = nullptr;
  RecursiveRetrievalConfig config;
  std::string query;
};

// The fake factory stores its arguments in `call`, and the fake retriever adds the query when it
// runs, so a test can inspect both after run_recall_deep returns.
class RecallDeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_recursive_retriever_factory([this](retrieval::GossipRetriever* gossip, MemoryGraph& graph,
                                           llm::LLMProvider* provider, const RecursiveRetrievalConfig& config,
                                           llm::RateLimiter* limiter) {
      struct Fake : RecursiveRetriever {
        FactoryCall* call;
        RecursiveRetrievalResult retrieve(const std::string& query) override {
          call->query = query;
          RecursiveRetrievalResult result;
          result.total_passes = 1;
          return result;
        }
      };
      call = FactoryCall{gossip, &graph, provider, limiter, config, ""};
      auto fake = std::make_unique<Fake>();
      // The fake writes into the fixture's own record, so it must not outlive the fixture.
      fake->call = &call;
      return fake;
    });
  }
  // The registered lambda captures this fixture; left in place, it would dangle once the test
  // ends.
  void TearDown() override { set_recursive_retriever_factory(nullptr); }

  TestHost host;
  FactoryCall call;
};

TEST_F(RecallDeepTest, ClampsAndDropsTheProviderWithoutLlm) {
  // Made-up, distinct addresses that are compared but never dereferenced, so a swap of provider
  // and limiter would show.
  auto* provider = reinterpret_cast<llm::LLMProvider*>(0x10);
  auto* limiter = reinterpret_cast<llm::RateLimiter*>(0x20);
  struct Case {
    std::int64_t passes, limit;
    bool use_llm;
    std::int64_t want_passes, want_results;
  };
  // Covers both ends of the clamps: 0 and -3 passes become 1, 25 becomes 10, a limit of 0 becomes
  // 1 and 500 becomes 100. Values inside the ranges pass unchanged.
  const Case kCases[] = {{0, 0, false, 1, 1}, {25, 500, true, 10, 100}, {4, 15, false, 4, 15}, {-3, 7, true, 1, 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.passes);
    EXPECT_EQ(run_recall_deep(host, "q", c.passes, c.limit, c.use_llm, provider, limiter).total_passes, 1);
    EXPECT_EQ(call.query, "q");
    EXPECT_EQ(call.config.max_passes, c.want_passes);
    EXPECT_EQ(call.config.max_total_results, c.want_results);
    EXPECT_EQ(call.config.enable_llm_refinement, c.use_llm);
    EXPECT_EQ(call.provider, c.use_llm ? provider : nullptr);
    EXPECT_EQ(call.limiter, c.use_llm ? limiter : nullptr);
    EXPECT_EQ(call.graph, &host.graph());
  }
  set_recursive_retriever_factory(nullptr);
  EXPECT_THROW(run_recall_deep(host, "q"), NoRecursiveRetrieverError);
}

TEST(ParseIsoOrNoneTest, ReadsDatesAndZones) {
  EXPECT_EQ(parse_iso_or_none("2024-01-01T00:00:00Z"), at("2024-01-01T00:00:00+00:00"));
  EXPECT_EQ(parse_iso_or_none("2024-01-01"), at("2024-01-01T00:00:00+00:00"));
  // 05:00 at +05:00 is midnight UTC, so equality compares instants, not the written local time.
  EXPECT_EQ(parse_iso_or_none("2024-01-01T05:00:00+05:00"), at("2024-01-01T00:00:00+00:00"));
  EXPECT_EQ(parse_iso_or_none(""), std::nullopt);
  EXPECT_EQ(parse_iso_or_none("last week"), std::nullopt);
}

TEST(FilterRecallDeepTest, KeepsTheInclusiveWindow) {
  TestHost host;
  host.add("midnight", "a")->temporal.created_at = at("2024-03-01T00:00:00Z");
  host.add("morning", "b")->temporal.created_at = at("2024-03-01T08:00:00");
  host.add("evening", "c")->temporal.created_at = at("2024-03-01T20:00:00Z");
  auto make_result = [] {
    RecursiveRetrievalResult result;
    // "gone" is not in the host's graph, so its lookup finds no node.
    for (const char* id : {"midnight", "morning", "evening", "gone"}) result.nodes.push_back({id, "x", 0.5, {}});
    result.total_unique_nodes = 4;
    return result;
  };
  auto ids = [](const RecursiveRetrievalResult& result) {
    std::vector<std::string> out;
    for (const auto& entry : result.nodes) out.push_back(entry.node_id);
    return out;
  };
  struct Case {
    const char* from;
    const char* to;
    std::int64_t dropped;
    std::vector<std::string> kept;
  };
  // A bare date as upper bound means midnight, so it keeps "midnight" alone. 10:00+02:00 is 08:00
  // UTC, exactly the time of "morning", which stays whether it is the lower or the upper bound.
  // Two malformed bounds leave the window open but still cause the walk, which drops "gone"; two
  // empty ones skip it and keep "gone".
  const Case kCases[] = {
      {"", "", 0, {"midnight", "morning", "evening", "gone"}},
      {"", "2024-03-01", 3, {"midnight"}},
      {"2024-03-01T10:00:00+02:00", "", 2, {"morning", "evening"}},
      {"", "2024-03-01T10:00:00+02:00", 2, {"midnight", "morning"}},
      {"last week", "soon", 1, {"midnight", "morning", "evening"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " / " + c.to);
    auto result = make_result();
    EXPECT_EQ(filter_recall_deep_by_dates(host, result, c.from, c.to), c.dropped);
    EXPECT_EQ(ids(result), c.kept);
    // The filter shortens `nodes` but leaves the retriever's own total alone.
    EXPECT_EQ(result.total_unique_nodes, 4);
  }
}

TEST(FormatRecallDeepTest, BothLayoutsShowEveryRecalledNode) {
  TestHost host;
  auto fact = make_node("fact1234-aaaa", "the node's own text");
  fact->epistemic.classification = EpistemicClassification::ASSUMPTION;
  host.graph().add_node(fact, true);
  RecursiveRetrievalResult result;
  // The layouts print the graph node's text for this entry, not the recalled "[ENCRYPTED]".
  result.nodes = {{"fact1234-aaaa", "[ENCRYPTED]", 0.8734, std::vector<std::int64_t>{1, 3}},
                  {"gone5678-bbbb", repeat("g", 81), 0.5, {}},
                  {"third", "x", 0.1, {}}};
  result.total_passes = 2;
  result.total_unique_nodes = 3;
  result.clusters_covered = {"c1", "c2", "c3"};
  result.cluster_coverage = 0.456;
  result.topic_diversity = 0.5;
  result.termination_reason = "no_new_nodes";
  result.volume_achieved = 1.0;
  result.horn_triggered = true;
  result.passes = {{1, repeat("q", 51), std::nullopt, false, {"a", "b"}, 0},
                   {2, repeat("r", 50), std::string("broaden"), true, {}, 2}};
  const std::vector<std::string> header_extra = {"extra"};
  // The layout name is matched case-sensitively, so "COMPACT" gives the full layout. Both extra
  // lists are passed, but "extra" appears once, because the compact list is not used there.
  const auto [full, ids] = format_recall_deep_result(host, "where", result, 2, "COMPACT", &header_extra, &header_extra);
  EXPECT_EQ(ids, (std::vector<std::string>{"fact1234-aaaa", "gone5678-bbbb"}));
  EXPECT_EQ(full, "Query: where\nPasses: 2, Unique results: 3\nClusters: 3/46% coverage, Diversity: 0.50\n"
                  "Termination: no_new_nodes\nVolume: 1.00\nextra\n\nResults:\n"
                  "1. [fact1234] ASSUMPTION (pass 1,3) [0.873]\n   the node's own text\n"
                  "2. [gone5678] ? (?) [0.500]\n   " +
                      repeat("g", 77) + "...\n\nPass Summary:\n  Pass 1: '" + repeat("q", 50) +
                      "...' -> 2 new, 0 dup\n  Pass 2: '" + repeat("r", 50) +
                      "' -> 0 new, 2 dup [broaden] +LLM\n\n[Veroviv'a Vevo triggered: no_new_nodes]");
  // The header lines belong to the full layout, so "extra" is absent here. A limit above the
  // number of entries shows all three.
  const auto [compact, compact_ids] = format_recall_deep_result(host, "where", result, 5, "compact", &header_extra);
  EXPECT_EQ(compact_ids.size(), 3U);
  EXPECT_EQ(compact, "Q: where (2 passes, 3 unique, 46% coverage)\n1. [fact1234] ASSU [0.873] the node's own text\n"
                     "2. [gone5678] ? [0.500] " + repeat("g", 37) + "...\n3. [third] ? [0.100] x");
  result.horn_triggered = false;
  result.passes.clear();
  // With nothing to list, the "Results:" and "Pass Summary:" headings still appear.
  EXPECT_EQ(format_recall_deep_result(host, "q", result, 0, "").first,
            "Query: q\nPasses: 2, Unique results: 3\nClusters: 3/46% coverage, Diversity: 0.50\n"
            "Termination: no_new_nodes\nVolume: 1.00\n\nResults:\n\nPass Summary:");
}

}  // namespace
}  // namespace vorna::core
