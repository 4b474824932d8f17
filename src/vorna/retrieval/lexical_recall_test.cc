/*
 * Checks the BM25 recall from the bottom up: tokenizer, slots and postings, scoring, then
 * lexical_ids with its cache of one index per graph. The ranking tests compare top_ids with
 * full_sort, a plain sort of the non-zero scores, on hand-made ties and on random corpora put
 * through adds and removals. The cache tests script a FakeGraph, whose version and call counters
 * show whether a maintenance pass ran. The cache is shared by the whole process, so LexicalIdsTest
 * empties it before and after each test.
 */
#include "vorna/retrieval/lexical_recall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "vorna/retrieval/lexical_recall_internal.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "vorna/core/id_set.h"

namespace vorna::retrieval {
namespace {

using lexical::BM25;
using lexical::tokenize;
using Tokens = std::vector<std::string>;

// ---- Tokenizer -------------------------------------------------------------------

TEST(LexicalTokenizeTest, LowerCasesThenTakesRunsOfAsciiLettersAndDigits) {
  struct Case {
    std::string text;
    Tokens expected;
  };
  // The sharp s and the accented e are not ASCII letters, so they separate like punctuation. The
  // literal with the stray byte is split in two because d, e and f are hex digits and would
  // otherwise be read as part of the \xff escape.
  const Case cases[] = {
      {"Hello, World 42!", {"hello", "world", "42"}},
      {"foo_bar-baz", {"foo", "bar", "baz"}},
      {"a a A", {"a", "a", "a"}},
      {"", {}},
      {"!!!", {}},
      {"Stra\u00dfe caf\u00e9", {"stra", "e", "caf"}},
      {"x\u00b2", {"x"}},
      {"\u212aelvin", {"kelvin"}},   // the Kelvin sign lower-cases to k
      {"\u0130stanbul", {"i", "stanbul"}},  // İ -> i + combining dot
      {"\u0645\u0631\u062d\u0628\u0627 2x", {"2x"}},
      {"ABC\xff" "def", {"abc", "def"}},  // a stray byte separates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.expected);
  }
}

// ---- Index storage ------------------------------------------------------------------

TEST(BM25StorageTest, ReusesTheLastFreedSlotFirst) {
  // a, b and c take slots 0, 1 and 2. Removing a and then c leaves 2 on top of the free stack, so
  // d gets 2, e gets 0, and f opens slot 3.
  BM25 index;
  for (const char* id : {"a", "b", "c"}) index.add(id, {"t"});
  index.remove("a");
  index.remove("c");
  for (const char* id : {"d", "e", "f"}) index.add(id, {"t"});
  EXPECT_EQ(index.slot_of("d"), 2);
  EXPECT_EQ(index.slot_of("e"), 0);
  EXPECT_EQ(index.slot_of("f"), 3);
  EXPECT_EQ(index.slot_count(), 4u);
  const auto t = index._posting_arrays("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::vector<std::int32_t>(t->slots.begin(), t->slots.end()), (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST(BM25StorageTest, KeepsPostingsSortedAndCountsExactly) {
  BM25 index;
  index.add("a", {"t", "u"});
  index.add("b", {"t", "t", "t"});
  index.remove("a");
  index.add("c", {"t", "t"});  // reuses slot 0, before b's slot 1
  auto t = index._posting_arrays("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::vector<std::int32_t>(t->slots.begin(), t->slots.end()), (std::vector<std::int32_t>{0, 1}));
  // The frequencies move together with the slots: c's 2 stands before b's 3, though c was added
  // later.
  EXPECT_EQ(std::vector<std::int32_t>(t->tfs.begin(), t->tfs.end()), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(t->max_tf, 3);
  EXPECT_FALSE(index._posting_arrays("u"));  // its only document is gone
  index.remove("b");
  // Fetched again because the spans of a view are valid only until the index changes, and the
  // removal changed it.
  t = index._posting_arrays("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->max_tf, 2);  // recomputed after the maximum left

  // A repeated add changes nothing; a removal of an unknown id neither.
  index.add("c", {"other", "tokens", "here"});
  index.remove("zzz");
  EXPECT_EQ(index.live_count(), 1u);
  EXPECT_EQ(index.total_len(), 2);
  EXPECT_FALSE(index._posting_arrays("other"));

  // An empty document counts, adds no length and no posting.
  index.add("empty", {});
  EXPECT_EQ(index.live_count(), 2u);
  EXPECT_EQ(index.total_len(), 2);
  EXPECT_EQ(index._doc_len_array().size(), index.slot_count());

  // Construction pairs ids with documents up to the shorter list; a repeated id keeps its first document.
  BM25 built({"x", "y", "x"}, {{"p"}, {"q", "q"}});
  EXPECT_EQ(built.live_count(), 2u);
  BM25 repeated({"x", "x"}, {{"p"}, {"q", "q"}});
  EXPECT_EQ(repeated.live_count(), 1u);
  // A length of 1 shows that {"p"} was kept and not {"q", "q"}.
  EXPECT_EQ(repeated.total_len(), 1);
}

// ---- Scoring ----------------------------------------------------------------------

BM25 worked_example() {
  // The lengths are 2, 3, 2 and 1, so the average is 2. apple, banana and cherry each occur in two
  // of the four documents and share one idf, ln(1 + 2.5 / 2.5) = ln 2.
  BM25 index;
  index.add("a", tokenize("apple banana"));
  index.add("b", tokenize("apple apple cherry"));
  index.add("c", tokenize("banana cherry"));
  index.add("d", tokenize("durian"));
  return index;
}

TEST(BM25ScoringTest, TheWorkedExample) {
  BM25 index = worked_example();
  const auto plan = index._plan("apple cherry");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].term, "apple");
  // The ceiling is idf * tf * (K1 + 1) / (tf + K1 * (1 - B)) at the term's highest frequency, with
  // document length taken as zero. apple with tf 2 gives 0.693147 * 5 / 2.375 = 1.459257 and
  // cherry with tf 1 gives 0.693147 * 2.5 / 1.375 = 1.260268, so apple is planned first.
  EXPECT_NEAR(plan[0].ceiling, 1.459257, 1e-6);
  EXPECT_NEAR(plan[1].ceiling, 1.260268, 1e-6);
  EXPECT_NEAR(plan[0].idf, std::log(2.0), 1e-12);

  const auto scores = index.scores("apple cherry");
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].first, 0);
  // a has the average length, so tf 1 weighs 2.5 / 2.5 = 1 and the score is the bare idf. b has
  // length 3 and the length term 1.5 * (0.25 + 0.75 * 1.5) = 2.0625, so it scores 0.693147 * (5 /
  // 4.0625 + 2.5 / 3.0625) = 1.418939.
  EXPECT_NEAR(scores[0].second, 0.693147, 1e-6);
  EXPECT_NEAR(scores[1].second, 1.418939, 1e-6);
  // a and c must tie to the last bit, since a rounding difference would let the score decide where
  // the slot has to.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(scores[0].second), std::bit_cast<std::uint64_t>(scores[2].second));

  // On the tie a in slot 0 goes before c in slot 2. d holds neither term, so asking for 10 still
  // gives three ids.
  EXPECT_EQ(index.top_ids("apple cherry", 2), (Tokens{"b", "a"}));
  EXPECT_EQ(index.top_ids("apple cherry", 3), (Tokens{"b", "a", "c"}));
  EXPECT_EQ(index.top_ids("apple cherry", 10), (Tokens{"b", "a", "c"}));
  EXPECT_EQ(index.top_ids("Cherry APPLE apple", 2), (Tokens{"b", "a"}));
  for (std::int64_t k : {0, -3}) EXPECT_TRUE(index.top_ids("apple", k).empty());
  // The first two queries have no token and the third has a token without postings; all three end
  // in an empty plan.
  for (const char* q : {"", "!!!", "kiwi"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(index.top_ids(q, 3).empty());
    EXPECT_TRUE(index.scores(q).empty());
    EXPECT_FALSE(index._score_array(q));
  }
  EXPECT_TRUE(BM25().top_ids("apple", 3).empty());
}

TEST(BM25ScoringTest, EqualCeilingsArePlannedByTerm) {
  BM25 index;
  // One document holding each term once gives all three the same idf and maximum frequency, hence
  // equal ceilings. The tie then goes to string order, where digits come before letters.
  index.add("1", {"beta", "alpha", "9"});
  const auto plan = index._plan("beta alpha 9");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].term, "9");
  EXPECT_EQ(plan[1].term, "alpha");
  EXPECT_EQ(plan[2].term, "beta");
}

TEST(BM25ScoringTest, ARemovedDocumentIsNeverReturnedAndItsSlotTakesItsPlaceInTies) {
  BM25 index;
  index.add("a", {"x"});
  index.add("b", {"x"});
  index.add("c", {"x"});
  index.remove("a");
  EXPECT_EQ(index.top_ids("x", 3), (Tokens{"b", "c"}));
  index.add("d", {"x"});  // slot 0 again
  EXPECT_EQ(index.top_ids("x", 2), (Tokens{"d", "b"}));
}

// The first k ids of a full scoring, by score descending and slot ascending.
Tokens full_sort(BM25& index, std::string_view query, std::int64_t k) {
  auto scores = index.scores(query);
  // scores() comes ascending by slot and a stable sort keeps that order among equal scores, so the
  // comparison can leave the slot out.
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Tokens out;
  for (const auto& [slot, score] : scores) {
    if (static_cast<std::int64_t>(out.size()) == k) break;
    out.push_back(*index.id_at(slot));
  }
  return out;
}

TEST(BM25ScoringTest, TopIdsEqualsAFullScoringAtTheEightfoldEdge) {
  for (std::int64_t k : {1, 2, 5}) {
    for (std::int64_t extra : {0, 1}) {
      SCOPED_TRACE("k=" + std::to_string(k) + " hits=8k+" + std::to_string(extra));
      BM25 index;
      // Hits tie in groups of three scores; one document without the term.
      for (std::int64_t i = 0; i < 8 * k + extra; ++i) {
        // Document i holds w 1 + i % 3 times and pad once, so documents whose i differ by three
        // have the same frequency and length and tie exactly. For k = 1 there are 8 or 9 hits and
        // more than one in the best group, so slot order has to settle the cut.
        Tokens doc(static_cast<std::size_t>(1 + i % 3), "w");
        doc.push_back("pad");
        index.add("n" + std::to_string(i), doc);
      }
      index.add("other", {"pad"});
      EXPECT_EQ(index.top_ids("w", k), full_sort(index, "w", k));
    }
  }
}

// A Zipf-distributed vocabulary, documents of 1 to 30 tokens.
class ZipfCorpus {
 public:
  // The weight of rank r is 1 / r, so w0 is twice as likely as w1: a few words get long posting
  // lists while many stay rare.
  explicit ZipfCorpus(std::uint32_t seed) : _rng(seed) {
    std::vector<double> weights;
    for (int r = 1; r <= kVocab; ++r) weights.push_back(1.0 / r);
    _zipf = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
  std::string word() { return "w" + std::to_string(_zipf(_rng)); }
  Tokens doc() {
    Tokens out;
    const int len = std::uniform_int_distribution<int>(1, 30)(_rng);
    for (int i = 0; i < len; ++i) out.push_back(word());
    return out;
  }
  std::string query() {
    std::string q;
    const int terms = std::uniform_int_distribution<int>(1, 6)(_rng);
    // About one word in seven is "absent", which no document can contain because the vocabulary is
    // w0 to w399.
    for (int i = 0; i < terms; ++i) q += (i ? " " : "") + (_rng() % 7 == 0 ? std::string("absent") : word());
    return q;
  }
  std::mt19937& rng() { return _rng; }

 private:
  static constexpr int kVocab = 400;
  std::mt19937 _rng;
  std::discrete_distribution<int> _zipf;
};

TEST(BM25ScoringTest, TopIdsEqualsAFullScoringBitForBitAfterAnySequenceOfChanges) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ZipfCorpus corpus(seed);
    BM25 index;
    std::map<std::string, Tokens> docs;
    std::vector<std::string> live;
    int next = 0;
    // Slots freed in one round are refilled by the first adds of the next, so slot order drifts
    // away from the order of adding.
    for (int round = 0; round < 12; ++round) {
      // Adds (some duplicating an earlier document), removals, re-adds.
      for (int i = 0; i < 150; ++i) {
        const std::string id = "d" + std::to_string(next++);
        // About a fifth of the documents copy d0, the first key of the map. Equal token lists give
        // equal scores, which exercises the tie rule.
        Tokens doc = (!docs.empty() && corpus.rng()() % 5 == 0) ? docs.begin()->second : corpus.doc();
        docs[id] = doc;
        index.add(id, doc);
        live.push_back(id);
      }
      for (int i = 0; i < 60 && !live.empty(); ++i) {
        const std::size_t at = corpus.rng()() % live.size();
        const std::string id = live[at];
        index.remove(id);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        // About a third go straight back in, and as the last freed slot is reused first, each
        // returns to the slot it just left.
        if (corpus.rng()() % 3 == 0) {
          index.add(id, docs[id]);
          live.push_back(id);
        }
      }
      for (int q = 0; q < 6; ++q) {
        const std::string query = corpus.query();
        const auto scores = index.scores(query);
        std::map<std::int32_t, double> by_slot(scores.begin(), scores.end());
        for (std::int64_t k : {1, 2, 3, 10, 100}) {
          SCOPED_TRACE(query + " k=" + std::to_string(k));
          const auto top = index.top_ids(query, k);
          ASSERT_EQ(top, full_sort(index, query, k));
          // The pruned search leaves its scratch clean: a second run agrees.
          ASSERT_EQ(index.top_ids(query, k), top);
        }
      }
    }
  }
}

// ---- The per-graph cache and lexical_ids ---------------------------------------------------

// A graph the test scripts: contents by id, a retrievable set, a version,
// operations it may decline to offer, and a failure it may raise.
class FakeGraph : public LexicalGraph {
 public:
  FakeGraph() : _names(std::make_shared<core::IdInterner>()) {}
  std::uint64_t instance_id() const override { return _id; }
  std::weak_ptr<const void> liveness_token() const override { return _alive; }
  std::optional<std::int64_t> node_count() override {
    if (!offers_count) return std::nullopt;
    return static_cast<std::int64_t>(contents.size());
  }
  std::optional<std::int64_t> retrievable_version() override {
    if (!offers_version) return std::nullopt;
    return version;
  }
  std::shared_ptr<const core::IdSet> retrievable_ids_snapshot() override {
    ++snapshots;
    auto set = std::make_shared<core::IdSet>(_names);
    for (const auto& id : retrievable) set->insert(id);
    return set;
  }
  bool has_node_map() const override { return true; }
  std::shared_ptr<core::MemoryNode> node_map_get(std::string_view id) override {
    ++lookups;
    if (fail_on == id) throw StateError("lookup of " + std::string(id) + " broke");
    auto it = contents.find(std::string(id));
    if (it == contents.end() || !it->second) return nullptr;
    auto node = std::make_shared<core::MemoryNode>();
    node->id = std::string(id);
    node->content = *it->second;
    return node;
  }
  std::shared_ptr<core::MemoryNode> get_node(std::string_view id) override { return node_map_get(id); }

  // Sets a node's content and makes it retrievable.
  void put(const std::string& id, std::optional<std::string> content) {
    // put and drop raise the version and so move the stamp. Writing to contents directly does not,
    // which lets a test change a text without announcing it.
    contents[id] = std::move(content);
    retrievable.insert(id);
    ++version;
  }
  void drop(const std::string& id) {
    retrievable.erase(id);
    ++version;
  }

  std::map<std::string, std::optional<std::string>> contents;
  std::set<std::string> retrievable;
  std::int64_t version = 0;
  bool offers_count = true;
  bool offers_version = true;
  std::string fail_on;
  int snapshots = 0;
  int lookups = 0;

 private:
  static std::uint64_t next_id() {
    static std::uint64_t counter = 1'000'000;
    return ++counter;
  }
  std::uint64_t _id = next_id();
  // The token expires when the graph is destroyed, which is how a holder of the weak pointer can
  // tell that the graph is gone.
  std::shared_ptr<const char> _alive = std::make_shared<const char>('\0');
  core::IdInternerPtr _names;
};

class LexicalIdsTest : public ::testing::Test {
 protected:
  void SetUp() override { lexical::clear_cache_for_tests(); }
  void TearDown() override { lexical::clear_cache_for_tests(); }
  std::vector<std::string> errors(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
      if (r.logger == "vorna.agents.lexical_recall") out.push_back(r.level + " " + r.message);
    }
    return out;
  }
};

TEST_F(LexicalIdsTest, NoEntryForNothingToSearch) {
  FakeGraph graph;
  LogCapture log;
  graph.put("a", "apple");
  for (std::int64_t k : {0, -2}) EXPECT_TRUE(lexical_ids(graph, "apple", k).empty());
  FakeGraph empty;
  EXPECT_TRUE(lexical_ids(empty, "apple", 3).empty());
  FakeGraph uncounted;
  uncounted.put("a", "apple");
  uncounted.offers_count = false;
  EXPECT_TRUE(lexical_ids(uncounted, "apple", 3).empty());
  EXPECT_EQ(lexical::cache_size(), 0u);
  EXPECT_TRUE(errors(log).empty());
}

TEST_F(LexicalIdsTest, FollowsTheRetrievableSetAndKeepsIndexedTokens) {
  FakeGraph graph;
  graph.put("a", "apple banana");
  graph.put("b", "apple apple cherry");
  graph.put("c", "banana cherry");
  graph.put("empty", std::nullopt);     // no content: not indexed, tried again
  graph.put("punct", "!!!");            // no token: a document of length 0
  EXPECT_EQ(lexical_ids(graph, "apple cherry", 2), (Tokens{"b", "a"}));
  BM25* index = lexical::cached_index_for_tests(graph);
  ASSERT_NE(index, nullptr);
  // a, b, c and punct are indexed, empty is not. The stamp still counts five because it takes the
  // retrievable ids, not the indexed ones; its version is 5 after five puts.
  EXPECT_EQ(index->live_count(), 4u);
  EXPECT_EQ(index->maintained_at, (lexical::GraphStamp{5, 5}));

  // An unchanged stamp runs no pass.
  const int snapshots = graph.snapshots;
  const int lookups = graph.lookups;
  // Both documents hold cherry once, but c has two tokens and b three, so c scores higher. Even
  // the node without content is not looked up again while the stamp stands still.
  EXPECT_EQ(lexical_ids(graph, "cherry", 5), (Tokens{"c", "b"}));
  EXPECT_EQ(graph.lookups, lookups);
  EXPECT_EQ(graph.snapshots, snapshots + 1);  // the stamp's count only

  // Removal, addition; a changed content keeps the indexed tokens; a query
  // without tokens still maintains.
  graph.drop("b");
  // One drop and one put leave the count at 5, so the version alone, now 7, shows the change.
  graph.put("d", "cherry cherry");
  graph.contents["c"] = "kiwi";
  graph.contents["empty"] = "cherry now more words";
  EXPECT_TRUE(lexical_ids(graph, "...", 5).empty());
  EXPECT_EQ(index->live_count(), 5u);
  // The average length is now 2. d has cherry twice; c still matches by its indexed tokens, though
  // its content is kiwi; empty comes last because its four tokens weaken the match.
  EXPECT_EQ(lexical_ids(graph, "cherry", 5), (Tokens{"d", "c", "empty"}));
  EXPECT_EQ(lexical::cache_size(), 1u);
}

TEST_F(LexicalIdsTest, AFailingPassLogsOnceAndTheNextCallCompletesIt) {
  FakeGraph graph;
  for (int i = 0; i < 5; ++i) graph.put("n" + std::to_string(i), "word");
  graph.fail_on = "n3";
  LogCapture log;
  const std::string query = "private words " + std::string(200, 'z');
  EXPECT_TRUE(lexical_ids(graph, query, 10).empty());
  const auto lines = errors(log);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // text after the line break open.
  EXPECT_EQ(lines[0].rfind("ERROR lexical (BM25) arm FAILED for query " + query_log_form(utf8_cut(query, 120)) +
                               "; returning no candidates. The fusion is unaffected, but any measurement of this "
                               "arm is now reading a broken arm as a negative result.\n",
                           0),
            0u);
  EXPECT_EQ(lines[0].find("private"), std::string::npos);
  BM25* index = lexical::cached_index_for_tests(graph);
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->maintained_at);  // not recorded: the pass did not finish
  // With no stamp recorded, the next call runs the pass again and finds all five nodes without a
  // second error line.
  graph.fail_on.clear();
  EXPECT_EQ(lexical_ids(graph, "word", 10).size(), 5u);
  EXPECT_EQ(errors(log).size(), 1u);
}

TEST_F(LexicalIdsTest, AGraphWithoutAVersionIsMaintainedOnEveryCall) {
  FakeGraph graph;
  graph.put("a", "apple");
  graph.offers_version = false;
  EXPECT_EQ(lexical_ids(graph, "apple", 1), Tokens{"a"});
  graph.put("b", "apple apple");
  // b has tf 2 at length 2 against an average of 1.5, and 5 / 3.875 = 1.290 beats a's 2.5 / 2.125
  // = 1.176 at the same idf.
  EXPECT_EQ(lexical_ids(graph, "apple", 1), Tokens{"b"});
  EXPECT_FALSE(lexical::cached_index_for_tests(graph)->maintained_at);
}

TEST_F(LexicalIdsTest, GraphsHaveTheirOwnEntriesAndADeadGraphsEntryGoes) {
  auto first = std::make_unique<FakeGraph>();
  FakeGraph second;
  first->put("a", "apple");
  second.put("b", "apple");
  EXPECT_EQ(lexical_ids(*first, "apple", 3), Tokens{"a"});
  EXPECT_EQ(lexical_ids(second, "apple", 3), Tokens{"b"});
  EXPECT_EQ(lexical::cache_size(), 2u);
  // Destroying the graph expires its token. Its entry goes at the next lexical call, even though
  // that call is for the other graph.
  first.reset();
  EXPECT_EQ(lexical_ids(second, "apple", 3), Tokens{"b"});
  EXPECT_EQ(lexical::cache_size(), 1u);
}

TEST_F(LexicalIdsTest, SearchesAMemoryGraphUnderItsMutex) {
  core::MemoryGraph graph;
  std::lock_guard guard(graph.access_mutex());
  auto node = [](const std::string& id, const std::string& content, core::NodeState state) {
    auto n = std::make_shared<core::MemoryNode>();
    n->id = id;
    n->content = content;
    n->state = state;
    return n;
  };
  graph.add_node(node("n1", "the cat sat on the mat", core::NodeState::ACTIVE), true);
  graph.add_node(node("n2", "a cat and a cat", core::NodeState::ACTIVE), true);
  graph.add_node(node("n3", "cat in quarantine", core::NodeState::QUARANTINED), true);
  // n2 has cat twice in five tokens and n1 once in six, so n2 leads. n3 holds the word too but is
  // quarantined and stays out of the results.
  EXPECT_EQ(lexical_ids(graph, "cat", 5), (Tokens{"n2", "n1"}));
  graph.remove_node("n2");
  EXPECT_EQ(lexical_ids(graph, "cat", 5), Tokens{"n1"});
}

}  // namespace
}  // namespace vorna::retrieval
