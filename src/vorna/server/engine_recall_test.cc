/*
 * Exercises the engine's recall from the request's arguments down to the rows of the answer. The
 * earlier tests put recording and canned fakes behind the engine, so they can check the context
 * handed to retrieval and feed it rows of their own. The later ones run the real retriever over
 * small stores, some encrypted, many closed and opened again, and some with reader and writer
 * threads at once. Recalls write back access counts and boosts, so tests that compare scores or
 * counts depend on the order of their calls. Tuning comes from environment variables, which the
 * tests set before the call that reads them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/embeddings/ann_index.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"

namespace vorna::server {
namespace {

using testing::EngineTest;

// Lists the keys in the order the object yields them, so comparing the result with a vector checks
// the order of the reply's fields as well as their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Starts each test with the four recall tuning variables unset, so the numbers expected below are
// the defaults unless a test sets a variable itself.
class RecallTest : public EngineTest {
 protected:
  std::unique_ptr<VornaEngine> make_recall_engine() { return make_engine(); }

  // Only valid after a recall that reached the retriever: an empty graph records no context, and
  // back() on an empty container is undefined. Read it before the next recall, which adds another.
  const RetrievalContext& last_context() { return _retrieval->contexts.back(); }

  ScopedEnv _env;
  void SetUp() override {
    EngineTest::SetUp();
    // A value left in the shell that runs the tests would otherwise change the penalties and
    // limits that the tests expect as defaults.
    for (auto name : {HISTORICAL_WEIGHT_ENV, SUPERSEDED_RANK_PENALTY_ENV, COVERAGE_LEXICAL_ENV,
                      COVERAGE_RANK_LIMIT_ENV}) {
      _env.unset(name);
    }
  }
};

// With no memories, recall answers before it builds a context or reads any tuning. The dumped
// string is compared whole, so a change in field order fails the test as a change in value does.
TEST_F(RecallTest, EmptyGraphGivesTheExactEmptyReply) {
  auto engine = make_recall_engine();
  // An unreadable number serves as a tripwire: had the weight been read, a warning naming the
  // variable would be in the captured log.
  _env.set(HISTORICAL_WEIGHT_ENV, "abc");
  LogCapture capture;
  const Json reply = engine->recall("x");
  EXPECT_EQ(json_dump(reply),
            R"({"query": "x", "returned": 0, "truncated": false, "nodes": [], )"
            R"("coverage": {"verdict": "none", "best_match_strength": null}, "as_of": null, "order": "relevance"})");
  EXPECT_TRUE(_retrieval->contexts.empty());
  EXPECT_FALSE(capture.contains("VORNA_HISTORICAL_WEIGHT"));  // no tuning read
  EXPECT_EQ(engine->recall(nullptr)["query"], "");
  // The as-of check runs before the empty-graph exit.
  EXPECT_EQ(json_dump(engine->recall("x", 5, "yesterday")),
            R"({"error": "as_of is not an ISO-8601 date: yesterday", "error_type": "invalid_param"})");
}

// The pool asked of the retriever is the limit raised to a floor and cut at 500. The floor is 20,
// or the rerank depth when reranking can run, 40 here by default. So limit 5 asks for 20 or 40,
// 200 asks for 200 either way, and 900 asks for 500. The seed count follows the limit alone,
// between 5 and 500.
TEST_F(RecallTest, SizesTheRetrievalFromTheLimitAndTheRerankDepth) {
  auto engine = make_recall_engine();
  add_memory(*engine, "one memory to recall");
  struct Case {
    std::int64_t limit;
    bool rerank;
    std::int64_t max_results;
    std::int64_t seeds;
  };
  // Switched on but no cross-encoder: no widening and no scoring. (Asked
  // first: once a model has loaded, the reranker stays available.)
  rerank_on(/*present=*/false);
  engine->recall("memory", 5);
  EXPECT_EQ(last_context().max_results, 20);
  // The cross-encoder's counter must still be zero here, which is why this check comes before the
  // cases that do load the model.
  EXPECT_EQ(_cross_encoder->predictions, 0);

  // Zero and negative limits still ask for a full pool of 20 with 5 seeds; what such a limit means
  // for the reply is settled when the pool is cut.
  const Case cases[] = {
      {5, false, 20, 5}, {200, false, 200, 200}, {900, false, 500, 500}, {5, true, 40, 5}, {0, false, 20, 5},
      {-3, false, 20, 5}, {200, true, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.rerank ? " rerank" : ""));
    if (c.rerank) {
      rerank_on(/*present=*/true);
    } else {
      // After a reranking case the model stays loaded, so only the variable can turn reranking off
      // again. Without this the case with limit 0 would ask for 40 rows instead of 20.
      _rerank_env.set(retrieval::RERANK_ENV, "off");
    }
    engine->recall("memory", c.limit);
    EXPECT_EQ(last_context().max_results, c.max_results);
    EXPECT_EQ(last_context().seed_count, c.seeds);
  }
  EXPECT_GT(_cross_encoder->predictions, 0);
  // The depth is read at each recall.
  rerank_on(/*present=*/true);
  _rerank_env.set(retrieval::RERANK_DEPTH_ENV, "60");
  engine->recall("memory", 5);
  EXPECT_EQ(last_context().max_results, 60);
}

// The two sources of a date are read differently. An explicit date means the start of its period,
// so 2024-05 becomes midnight on 1 May, while a day named in the query means its last microsecond,
// so 2024-03-15 becomes 23:59:59.999999.
TEST_F(RecallTest, ReadsTheAsOfTimeExplicitlyOrFromTheQuery) {
  auto engine = make_recall_engine();
  add_memory(*engine, "a memory");
  struct Case {
    std::string query;
    Json as_of;
    Json expected;
  };
  const Case cases[] = {
      {"q", "2024-05", "2024-05-01T00:00:00+00:00"},
      {"what was true as of 2024-03-15", "", "2024-03-15T23:59:59.999999+00:00"},
      {"what was true as of 2024-03-15", "2020", "2020-01-01T00:00:00+00:00"},  // explicit wins
      {"what was true as of 2024-03-15", "   ", nullptr},                       // blanks: no phrase search
      {"q", "2024-06-01T10:00:00Z", "2024-06-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + json_dump(c.as_of));
    const Json reply = engine->recall(c.query, 5, c.as_of);
    EXPECT_EQ(reply["as_of"], c.expected);
    EXPECT_EQ(reply["order"], "relevance");
  }
  // The second value has the shape of a date but names a thirteenth month. It is refused with the
  // same error as plain words, not moved to a nearby month.
  for (const Json& bad : {Json("yesterday"), Json("2024-13")}) {
    const Json reply = engine->recall("q", 5, bad);
    EXPECT_EQ(reply["error"], "as_of is not an ISO-8601 date: " + bad.get<std::string>());
    EXPECT_EQ(reply["error_type"], "invalid_param");
  }
}

// An as-of recall sends a neutral factor of 1.0 and a penalty of 0 even though the variables say
// otherwise, while the coverage limit is still read from its variable, 30 here. The same engine
// then recalls without a date and applies the penalty of 7.
TEST_F(RecallTest, ValidTimeModeNeitherDemotesNorReadsTheDemotionSettings) {
  auto engine = make_recall_engine();
  add_memory(*engine, "a memory");
  _env.set(HISTORICAL_WEIGHT_ENV, "abc").set(SUPERSEDED_RANK_PENALTY_ENV, "7").set(COVERAGE_RANK_LIMIT_ENV, "30");
  LogCapture capture;
  engine->recall("q", 5, "2024");
  EXPECT_EQ(last_context().superseded_seed_factor, 1.0);
  EXPECT_EQ(last_context().superseded_rank_penalty, 0);
  EXPECT_EQ(last_context().coverage_rank_limit, 30);
  // This has to be checked before the recall without a date, because both recalls write into the
  // same capture and the second one does log the warning.
  EXPECT_FALSE(capture.contains("VORNA_HISTORICAL_WEIGHT"));
  engine->recall("q");
  // Here 1.0 is the default that replaces the unreadable value, the same number the as-of recall
  // gave. Only the logged warning tells the two paths apart.
  EXPECT_EQ(last_context().superseded_seed_factor, 1.0);
  EXPECT_EQ(last_context().superseded_rank_penalty, 7);
  EXPECT_TRUE(capture.contains("VORNA_HISTORICAL_WEIGHT='abc' is not a number; using default 1.0"));
}

TEST_F(RecallTest, CutsThePoolToTheLimit) {
  auto engine = make_recall_engine();
  // Twelve memories fit inside the smallest pool of 20, so what is cut below is cut by the limit
  // and not by the retrieval.
  for (int i = 0; i < 12; ++i) add_memory(*engine, "memory " + std::to_string(i));
  struct Case {
    Json limit;
    std::size_t returned;
    bool truncated;
  };
  // Numeric text is accepted and a fraction is dropped, so 7.9 gives 7 rows. A negative limit
  // counts from the end of the pool: with 12 rows, -2 leaves out the last two and returns 10.
  const Case cases[] = {{5, 5, true}, {12, 12, false}, {"7", 7, true}, {7.9, 7, true}, {0, 0, true}, {-2, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(c.limit));
    const Json reply = engine->recall("memory", c.limit);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"query", "returned", "truncated", "nodes", "coverage",
                                                         "as_of", "order"}));
    EXPECT_EQ(reply["returned"], c.returned);
    EXPECT_EQ(reply["nodes"].size(), c.returned);
    EXPECT_EQ(reply["truncated"], c.truncated);
  }
  // A limit of zero leaves no rows for the verdict to rest on, so it is none although the graph
  // holds twelve memories.
  EXPECT_EQ(engine->recall("memory", 0)["coverage"]["verdict"], "none");
  // A limit that cannot become a number is answered as a backend error and logged, unlike a bad
  // as-of date, which is answered as an invalid parameter.
  for (const Json& bad : {Json(nullptr), Json("seven")}) {
    // Opened inside the loop so that each bad value has to produce its own log line; a shared
    // capture would let the first one satisfy the check for both.
    LogCapture capture;
    EXPECT_EQ(engine->recall("memory", bad)["error_type"], "backend_error");
    EXPECT_TRUE(capture.contains("vorna recall failed"));
  }
}

// A row whose memory is gone by the time the rows are read (forgotten since
// the retrieval) is left out, and the next row of the pool takes its place.
TEST_F(RecallTest, RowsDescribeTheirNodesAndLeaveTheGoneOut) {
  auto engine = make_recall_engine();
  auto node = add_memory(*engine, "a described memory", [](auto& n) {
    n.epistemic.classification = core::EpistemicClassification::FACT;
    n.epistemic.confidence = 0.9;
    n.superseded_by = "successor-id";
    n.temporal.valid_from = parse_iso("2023-01-01");
  });
  auto next = add_memory(*engine, "the memory after the gone one");
  // The canned rows carry only what a retrieval knows. In the reply, activation becomes the score
  // and raw_similarity the match strength, while classification, confidence, state and dates are
  // read from the nodes in the graph.
  _retrieval->rows = RetrievalRows{
      Json{{"node_id", node->id}, {"content", "a described memory"}, {"activation", 0.8123}, {"raw_similarity", 0.66}},
      Json{{"node_id", "gone"}, {"content", "vanished"}, {"activation", 0.5}},
      Json{{"node_id", next->id}, {"content", "the memory after the gone one"}, {"activation", 0.4}},
  };
  // With a limit of 2, the row for the missing memory takes up no place: the third row moves up to
  // fill the reply, and nothing that still exists is left over, so the reply is not truncated.
  const Json reply = engine->recall("memory", 2);
  ASSERT_EQ(reply["nodes"].size(), 2u) << json_dump(reply);
  EXPECT_EQ(reply["returned"], 2);
  EXPECT_EQ(reply["truncated"], false);
  const Json& row = reply["nodes"][0];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"node_id", "content", "classification", "confidence", "score",
                                                     "match_strength", "trust_score", "state", "superseded_by",
                                                     "valid_at", "observed_at", "valid_from", "valid_to"}));
  EXPECT_EQ(row["classification"], "fact");
  EXPECT_EQ(row["confidence"], 0.9);
  EXPECT_EQ(row["score"], 0.8123);
  EXPECT_EQ(row["match_strength"], 0.66);
  // No memory with this id was added, so the reply passes on the id the node holds even when the
  // graph has no such successor.
  EXPECT_EQ(row["superseded_by"], "successor-id");
  // Validity is judged only against an as-of time, and this recall gave none, so the field is null
  // rather than true or false.
  EXPECT_TRUE(row["valid_at"].is_null());
  EXPECT_EQ(row["valid_from"], "2023-01-01T00:00:00+00:00");
  EXPECT_EQ(reply["nodes"][1]["node_id"], next->id);
  EXPECT_EQ(reply["nodes"][1]["state"], "active");
  // The strength reported is the first row's 0.66; the second row came without a raw similarity.
  EXPECT_EQ(json_dump(reply["coverage"]), R"({"verdict": "covered", "best_match_strength": 0.66})");
  // A pool of gone memories only answers no rows.
  _retrieval->rows = RetrievalRows{Json{{"node_id", "gone"}, {"content", "vanished"}, {"activation", 0.5}}};
  const Json empty = engine->recall("memory", 2);
  EXPECT_EQ(empty["returned"], 0) << json_dump(empty);
  EXPECT_EQ(empty["truncated"], false);
}

TEST_F(RecallTest, TruncatedCountsOnlyMemoriesPastTheCutThatStillExist) {
  auto engine = make_recall_engine();
  const std::string a = add_memory(*engine, "memory a")->id;
  const std::string b = add_memory(*engine, "memory b")->id;
  const std::string c = add_memory(*engine, "memory c")->id;
  struct Case {
    const char* name;
    std::vector<std::string> pool;
    Json limit;
    bool truncated;
  };
  // In the third case the limit of 2 is filled by a and b, with the gone row between them skipped,
  // and c is still there to be had, so the reply is truncated. In the second case the same two
  // rows fill it and only a gone one remains, so it is not. With -1 the row dropped from the end
  // is the gone one.
  const Case cases[] = {
      {"only a gone memory past the cut", {a, b, "gone"}, 2, false},
      {"gone ones on both sides of the cut", {a, "gone", b, "gone too"}, 2, false},
      {"a gone memory before the cut, a live one past it", {a, "gone", b, c}, 2, true},
      {"a live memory past the cut", {a, b, c}, 2, true},
      {"a negative limit drops only a gone memory", {a, b, "gone"}, -1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RetrievalRows rows;
    for (const std::string& id : k.pool) rows.push_back(Json{{"node_id", id}, {"content", "x"}, {"activation", 0.5}});
    _retrieval->rows = rows;
    const Json reply = engine->recall("memory", k.limit);
    EXPECT_EQ(reply["truncated"], k.truncated) << json_dump(reply);
  }
}

// Rows that are not valid at the asked time move behind the valid ones but stay in the reply,
// marked by valid_at.
TEST_F(RecallTest, AnAsOfTimePutsTheValidRowsFirst) {
  auto engine = make_recall_engine();
  // Both memories share a creation date before the asked time, so only valid_from can separate
  // them. The one that is not yet valid in 2022 is added first, so insertion order alone would not
  // give the expected result.
  auto later = add_memory(*engine, "valid only from 2025", [](auto& n) {
    // parse_iso gives an optional. created_at takes the value out of it, while valid_from stores
    // the optional as it is.
    n.temporal.created_at = *parse_iso("2020-01-01");
    n.temporal.valid_from = parse_iso("2025-01-01");
  });
  auto earlier = add_memory(*engine, "valid since 2021", [](auto& n) {
    n.temporal.created_at = *parse_iso("2020-01-01");
    n.temporal.valid_from = parse_iso("2021-01-01");
  });
  const Json reply = engine->recall("memory", 5, "2022");
  ASSERT_EQ(reply["nodes"].size(), 2u);
  EXPECT_EQ(reply["nodes"][0]["node_id"], earlier->id);
  EXPECT_EQ(reply["nodes"][0]["valid_at"], true);
  EXPECT_EQ(reply["nodes"][1]["node_id"], later->id);
  EXPECT_EQ(reply["nodes"][1]["valid_at"], false);
}

// The pool is first cut to the limit by relevance and only then sorted by date. With a limit of 2
// the head is steps 0 and 1, valid from 2024 and 2023, which come out as 1, 0. Sorting the whole
// pool first would have returned steps 3 and 2.
TEST_F(RecallTest, AChronologicalQueryOrdersOnlyTheHead) {
  auto engine = make_recall_engine();
  // One subject's history, written newest first: step i is valid from 2024 - i.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(add_memory(*engine, "step " + std::to_string(i), [i](auto& n) {
      // The shared cluster is what makes these memories one subject. The two unrelated memories
      // further down are given none, and the same wording leaves them in order of relevance.
      n.cluster_id = "project";
      n.temporal.valid_from = parse_iso(std::to_string(2024 - i) + "-01-01");
    })->id);
  }
  const Json reply = engine->recall("list the steps in chronological order", 2);
  EXPECT_EQ(reply["order"], "chronological");
  ASSERT_EQ(reply["nodes"].size(), 2u);
  EXPECT_EQ(reply["nodes"][0]["node_id"], ids[1]);
  EXPECT_EQ(reply["nodes"][1]["node_id"], ids[0]);
  // A request for chronological order also turns off the demotion of superseded memories, whose
  // penalty would otherwise have a default above zero.
  EXPECT_EQ(last_context().superseded_rank_penalty, 0);
  // An as-of time wins over the wording.
  EXPECT_EQ(engine->recall("list the steps in chronological order", 2, "2030")["order"], "relevance");
  // Rows of unrelated memories keep their order.
  vorna::testing::TempDir other_dir;
  // Declared after the directory, so the engine is destroyed, and its file released, before the
  // directory object goes.
  VornaEngine unrelated((other_dir / "other.db").string(), "mock", nullptr, collaborators());
  add_memory(unrelated, "the kettle is blue");
  add_memory(unrelated, "tuesday has rain");
  EXPECT_EQ(unrelated.recall("list the steps in chronological order", 2)["order"], "relevance");
}

// A stub extension whose context can be told from the engine's own: the pool size is the engine's
// plus one, and the other two numbers match no default used here. When told to raise, it throws
// instead.
class ContextExtension final : public EngineExtension {
 public:
  explicit ContextExtension(bool raise) : _raise(raise) {}
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override { return {}; }
  void on_forget(const std::vector<std::string>&) override {}
  std::optional<RetrievalContext> retrieval_context(std::int64_t max_results) override {
    if (_raise) throw Error("context broke");
    RetrievalContext context;
    // Adding one to the argument shows that the engine passes in the size it computed itself: the
    // default pool of 20 arrives at the retriever as 21.
    context.max_results = max_results + 1;
    context.seed_count = 9;
    context.coverage_rank_limit = 17;
    return context;
  }

 private:
  bool _raise;
};

// An extension that throws must not fail the recall. Both rounds return the memory; the raising
// one logs the fallback and uses the ordinary context of 20 results and 5 seeds.
TEST_F(RecallTest, UsesTheExtensionsContextOrFallsBackWhenItRaises) {
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "raising" : "answering");
    const ExtensionFactory factory = [raise](EmbeddingService&, core::MemoryGraph&) {
      return std::make_unique<ContextExtension>(raise);
    };
    // The factory has to be in place before the engine is constructed for that engine to get the
    // extension. The call returns the factory it replaces, which is kept so that it can be put
    // back.
    const ExtensionFactory previous = set_extension_factory(factory);
    vorna::testing::TempDir dir;
    auto c = collaborators();
    VornaEngine engine((dir / "x.db").string(), "mock", nullptr, c);
    add_memory(engine, "a memory");
    LogCapture capture;
    const Json reply = engine.recall("memory");
    // Restored ahead of the checks, so engines built by later tests do not receive this extension.
    set_extension_factory(previous);
    EXPECT_EQ(reply["returned"], 1);
    if (raise) {
      EXPECT_TRUE(capture.contains("vorna recall: extension context failed; using default"));
      EXPECT_EQ(last_context().max_results, 20);
      EXPECT_EQ(last_context().seed_count, 5);
    } else {
      EXPECT_EQ(last_context().max_results, 21);
      EXPECT_EQ(last_context().seed_count, 9);
      EXPECT_EQ(last_context().coverage_rank_limit, 17);
    }
  }
}

// The cross-encoder decides the order but leaves the scores as the retrieval gave them. The second
// text is one letter longer than the first, so b leads with a score of 0.4 over a with 0.9;
// readers of a reply cannot assume falling scores.
TEST_F(RecallTest, RerankReordersThePoolButKeepsTheScores) {
  auto engine = make_recall_engine();
  auto a = add_memory(*engine, "first");
  auto b = add_memory(*engine, "second");  // the fake cross-encoder prefers longer texts
  _retrieval->rows = RetrievalRows{
      Json{{"node_id", a->id}, {"content", "first"}, {"activation", 0.9}, {"raw_similarity", 0.8}},
      Json{{"node_id", b->id}, {"content", "second"}, {"activation", 0.4}, {"raw_similarity", 0.3}},
  };
  rerank_on(/*present=*/true);
  const Json reply = engine->recall("q");
  ASSERT_EQ(reply["nodes"].size(), 2u);
  EXPECT_EQ(reply["nodes"][0]["node_id"], b->id);
  EXPECT_EQ(reply["nodes"][0]["score"], 0.4);
  EXPECT_EQ(reply["nodes"][1]["node_id"], a->id);
  EXPECT_EQ(engine->status()["rerank"], "on");
  // The switch is read at each recall and each status call, so the same engine goes back to the
  // retrieval's order, with a in front, without a restart.
  _rerank_env.set(retrieval::RERANK_ENV, "no");
  EXPECT_EQ(engine->recall("q")["nodes"][0]["node_id"], a->id);
  EXPECT_EQ(engine->status()["rerank"], "off");
}

// A running index build gives the cores to a recall's query embedding and
// its reranking as it does to its scan: each is marked for as long as it
// runs, and no longer.
TEST_F(RecallTest, ABuildGivesWayWhileTheQueryIsEmbeddedAndTheCrossEncoderScores) {
  auto engine = make_recall_engine();
  auto a = add_memory(*engine, "first");
  auto b = add_memory(*engine, "second");
  _retrieval->rows = RetrievalRows{
      Json{{"node_id", a->id}, {"content", "first"}, {"activation", 0.9}, {"raw_similarity", 0.8}},
      Json{{"node_id", b->id}, {"content", "second"}, {"activation", 0.4}, {"raw_similarity", 0.3}},
  };
  rerank_on(/*present=*/true);
  // Refers to an object inside the engine's index, so it is usable only while the engine lives.
  const embeddings::BuildYield& yield = engine->service().ann_index().build_yield();
  std::atomic<std::size_t> marked_while_scoring{0};
  std::atomic<std::size_t> marked_while_embedding{0};
  // The hook runs inside the fake's predict and stores how many marks are held at that moment.
  // Looking only after the recall would always see them released.
  _cross_encoder->beside_predict = [&] { marked_while_scoring = yield.marked(); };
  _retrieval->beside_embed = [&] { marked_while_embedding = yield.marked(); };
  // Both counters only grow, and switching the reranker on may already have moved them, so the
  // checks below compare against these starting values.
  const int predictions = _cross_encoder->predictions;
  const std::uint64_t marks = yield.marks_taken();
  EXPECT_EQ(engine->recall("q")["nodes"][0]["node_id"], b->id);
  EXPECT_GT(_cross_encoder->predictions, predictions);
  EXPECT_EQ(marked_while_embedding, 1u);
  // One mark and not two: the embedding's mark was given back before the scoring took its own.
  EXPECT_EQ(marked_while_scoring, 1u);
  // Two marks in all, one for embedding the query and one for scoring. The canned retriever adds
  // none of its own.
  EXPECT_EQ(yield.marks_taken(), marks + 2);
  EXPECT_EQ(yield.marked(), 0u);
}

// Each pair holds the node at the other end and the name of the relationship. The edge leaving the
// center and the one reaching it look alike in the result, so a caller cannot read the direction
// from it.
TEST_F(EngineTest, SubjectEdgesListsBothDirections) {
  auto engine = make_engine();
  auto node = add_memory(*engine, "center");
  auto b = add_memory(*engine, "b");
  auto c = add_memory(*engine, "c");
  EXPECT_TRUE(engine->_subject_edges(node->id).empty());
  add_edge(*engine, node->id, b->id, core::RelationshipType::CAUSAL);
  add_edge(*engine, c->id, node->id, core::RelationshipType::SUPPORTS);
  const auto pairs = engine->_subject_edges(node->id);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(b->id, std::string("causal")));
  EXPECT_EQ(pairs[1], std::make_pair(c->id, std::string("supports")));
}

// ---- Tuning readers --------------------------------------------------------------------------------------

TEST(RecallTuningTest, NumericReadersFallBackWithTheirWarnings) {
  struct Case {
    std::string_view variable;
    const char* raw;
    // The readers return different types, so each is wrapped to give a Json, which lets one table
    // compare them with one expected column.
    std::function<Json()> read;
    Json expected;
    const char* warning;  // empty: none
  };
  const auto seed = [] { return Json(_superseded_seed_factor()); };
  const auto penalty = [] { return Json(_superseded_rank_penalty()); };
  const auto lexical = [] { return Json(_coverage_lexical()); };
  const auto rank_limit = [] { return Json(_coverage_rank_limit()); };
  // A value out of range falls back to the default and is not moved to the nearest bound: a
  // penalty of 1000 is accepted, but 1001 gives 25. The text nan does parse as a number and is
  // refused by the range check, so its warning differs from the one for abc. Surrounding blanks
  // and letter case do not matter.
  const Case cases[] = {
      {HISTORICAL_WEIGHT_ENV, "", seed, 1.0, ""},
      {HISTORICAL_WEIGHT_ENV, " 0.5 ", seed, 0.5, ""},
      {HISTORICAL_WEIGHT_ENV, "0", seed, 0.0, ""},
      {HISTORICAL_WEIGHT_ENV, "1.5", seed, 1.0, "VORNA_HISTORICAL_WEIGHT='1.5' is outside [0.0, 1.0]; using default 1.0"},
      {HISTORICAL_WEIGHT_ENV, "nan", seed, 1.0, "VORNA_HISTORICAL_WEIGHT='nan' is outside [0.0, 1.0]; using default 1.0"},
      {HISTORICAL_WEIGHT_ENV, "abc", seed, 1.0, "VORNA_HISTORICAL_WEIGHT='abc' is not a number; using default 1.0"},
      {SUPERSEDED_RANK_PENALTY_ENV, "1000", penalty, 1000, ""},
      {SUPERSEDED_RANK_PENALTY_ENV, "1001", penalty, 25,
       "VORNA_SUPERSEDED_RANK_PENALTY='1001' is outside [0, 1000]; using default 25"},
      {SUPERSEDED_RANK_PENALTY_ENV, "2.5", penalty, 25,
       "VORNA_SUPERSEDED_RANK_PENALTY='2.5' is not an integer; using default 25"},
      {COVERAGE_LEXICAL_ENV, " Off ", lexical, false, ""},
      {COVERAGE_LEXICAL_ENV, "YES", lexical, true, ""},
      {COVERAGE_LEXICAL_ENV, "maybe", lexical, true,
       "VORNA_COVERAGE_LEXICAL='maybe' is not a recognised boolean; using default True"},
      {COVERAGE_RANK_LIMIT_ENV, "500", rank_limit, 500, ""},
      {COVERAGE_RANK_LIMIT_ENV, "501", rank_limit, 0,
       "VORNA_COVERAGE_RANK_LIMIT='501' is outside [0, 500]; using shipped default"},
      {COVERAGE_RANK_LIMIT_ENV, "ten", rank_limit, 0,
       "VORNA_COVERAGE_RANK_LIMIT='ten' is not an integer; using shipped default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.raw);
    ScopedEnv env;
    env.set(c.variable, c.raw);
    // Opened after the variable is set and before the read, so it holds just what this one read
    // logs.
    LogCapture capture;
    EXPECT_EQ(c.read(), c.expected);
    const auto lines = capture.messages("vorna.server.engine");
    if (std::string_view(c.warning).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Has to stop the test when the count is wrong, because the next line indexes the first
      // message.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

}  // namespace
}  // namespace vorna::server

namespace vorna::server {
namespace {

// An engine given no collaborators uses its real retriever. The query repeats the stored text word
// for word, so its embedding is the memory's own and the match strength is exactly 1.0.
TEST_F(EngineTest, TheGossipRetrieverFindsAMemoryByItsContent) {
  VornaEngine engine(db_path(), "mock");
  add_memory(engine, "alpha memory about rivers");
  auto wanted = add_memory(engine, "bravo memory about mountains");
  const Json reply = engine.recall("bravo memory about mountains", 1);
  ASSERT_EQ(reply["returned"], 1);
  EXPECT_EQ(reply["nodes"][0]["node_id"], wanted->id);
  EXPECT_EQ(reply["nodes"][0]["match_strength"], 1.0);
  EXPECT_EQ(reply["coverage"]["verdict"], "covered");
  EXPECT_EQ(engine.status()["retrieval_path"], "exact");
  // The recall's write-back recorded the access on the stored record's copy in the graph.
  std::lock_guard guard(engine.graph().access_mutex());
  EXPECT_GT(engine.graph().get_node(wanted->id)->temporal.access_count, 0);
}

// The accesses recalls record on memories booted as stubs reach the store
// when the engine closes, so the next boot has them, on either store.
TEST_F(EngineTest, AccessesRecordedByRecallsOutliveTheEnginesClose) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    const std::string path = (_dir / (encrypted ? "sealed.db" : "plain.db")).string();
    // Opens a fresh engine on the same path each time. The encrypted round needs a new boot object
    // per engine, since each one is handed over on construction.
    const auto open = [&] {
      auto engine = std::make_unique<VornaEngine>(path, "mock", encrypted ? testing::encrypted_boot(path) : nullptr);
      engine->initialize();
      return engine;
    };
    std::string wanted_id;
    {
      // No close() is called in this block. The engine is closed by its destructor at the end of
      // the scope, so this test also depends on destruction writing out what is pending.
      auto engine = open();
      wanted_id = add_memory(*engine, "charlie memory about lakes")->id;
      add_memory(*engine, "delta memory about deserts");
    }
    std::int64_t counted = 0;
    {
      auto engine = open();
      for (int i = 0; i < 3; ++i) {
        const Json reply = engine->recall("charlie memory about lakes", 1);
        ASSERT_EQ(reply["returned"], 1);
        ASSERT_EQ(reply["nodes"][0]["node_id"], wanted_id);
      }
      // Declared after the engine, so the lock is released before the engine that owns the mutex
      // is destroyed at the end of the block.
      std::lock_guard guard(engine->graph().access_mutex());
      counted = engine->graph().get_node(wanted_id)->temporal.access_count;
    }
    // Makes sure there is something to lose: three recalls have to show in memory before the
    // comparison with the reopened store means anything.
    ASSERT_GE(counted, 3);
    auto engine = open();
    std::lock_guard guard(engine->graph().access_mutex());
    // Nothing was recalled since the reopening, so the stored count has to equal the earlier one
    // exactly, not merely be positive.
    EXPECT_EQ(engine->graph().get_node(wanted_id)->temporal.access_count, counted);
  }
}

// Recalls retrieving in the process are at most the usable cores; the ones
// beyond wait with their queries already embedded and their scans made
// (scans that run at once share their passes over the matrix, so every
// recall waiting beside the places scans with the others), and go on as
// places free up.
TEST_F(EngineTest, RecallsAtWorkAreAtMostTheUsableCores) {
  // Shared by the test and the recall threads. The mutex guards all the counters and the flag, and
  // each change is announced on the condition variable, so the test can wait for a state instead
  // of polling.
  struct Counts {
    std::mutex mutex;
    std::condition_variable changed;
    int embedded = 0;
    int prepared = 0;
    int at_work = 0;
    int most_at_work = 0;
    bool open = false;
  };
  // Counts how far each recall has come and then holds it inside retrieve until the test opens the
  // gate, so the recalls that have a place pile up where they can be counted.
  class HeldRetriever final : public RecallRetriever {
   public:
    explicit HeldRetriever(std::shared_ptr<Counts> counts) : _counts(std::move(counts)) {}
    void embed_query(const std::string&) override {
      std::lock_guard lock(_counts->mutex);
      ++_counts->embedded;
      _counts->changed.notify_all();
    }
    void prepare(const std::string&, const RetrievalContext&) override {
      std::lock_guard lock(_counts->mutex);
      ++_counts->prepared;
      _counts->changed.notify_all();
    }
    RetrievalRows retrieve(const std::string&, core::MemoryGraph&, const RetrievalContext&) override {
      std::unique_lock lock(_counts->mutex);
      // The peak is raised in the same locked step as the count, so even a brief excess over the
      // limit is recorded, which a later look at at_work could miss.
      _counts->most_at_work = std::max(_counts->most_at_work, ++_counts->at_work);
      _counts->changed.notify_all();
      // Waiting gives the mutex back, so the other recalls can still count themselves in while
      // this one is held.
      _counts->changed.wait(lock, [&] { return _counts->open; });
      --_counts->at_work;
      return {};
    }

   private:
    std::shared_ptr<Counts> _counts;
  };
  auto counts = std::make_shared<Counts>();
  EngineCollaborators c;
  c.retriever = [counts](EmbeddingService&) { return std::make_unique<HeldRetriever>(counts); };
  VornaEngine engine(db_path(), "mock", nullptr, c);
  add_memory(engine, "a memory to recall");
  const int places = static_cast<int>(usable_cores());
  // Three recalls more than there are places. With 4 cores, 7 recalls start, all 7 embed and
  // prepare, 4 retrieve and 3 wait.
  const int recalls = places + 3;
  // However the test ends, the held recalls are let go and joined.
  struct Recalls {
    Counts& counts;
    std::vector<std::thread> threads;
    ~Recalls() {
      {
        std::lock_guard lock(counts.mutex);
        counts.open = true;
        counts.changed.notify_all();
      }
      for (auto& t : threads) t.join();
    }
  } held{*counts, {}};
  for (int i = 0; i < recalls; ++i) {
    held.threads.emplace_back([&engine, i] { engine.recall("query " + std::to_string(i), 5); });
  }
  {
    std::unique_lock lock(counts->mutex);
    // Waits for the exact state in which every recall is embedded and prepared but only as many as
    // there are places have gone on. The time limit turns a stuck recall into a failure with its
    // counts printed.
    ASSERT_TRUE(counts->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return counts->embedded == recalls && counts->prepared == recalls && counts->at_work == places;
    })) << counts->embedded << " embedded, " << counts->prepared << " prepared, " << counts->at_work << " at work";
    // The others stay out while every place is taken.
    lock.unlock();
    // The lock has to be free during the pause. An extra recall entering retrieve needs it to
    // count itself, and would stay invisible if the test held it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.lock();
    EXPECT_EQ(counts->at_work, places);
    counts->open = true;
    counts->changed.notify_all();
  }
  for (auto& t : held.threads) t.join();
  // Cleared because the destructor also joins what is in this vector, and joining a thread a
  // second time throws.
  held.threads.clear();
  // Covers the whole run, including the waiting recalls that went on after the gate opened. With
  // all threads joined, the counters can be read without the lock.
  EXPECT_EQ(counts->most_at_work, places);
  EXPECT_EQ(counts->at_work, 0);
}

// A recall makes its exact scan of the matrix before it takes the graph
// mutex, and its search under the mutex takes those rows, whatever the
// limit makes of the seed search.
TEST_F(EngineTest, ARecallScansTheMatrixBeforeItTakesTheGraphMutex) {
  VornaEngine engine(db_path(), "mock");
  for (int i = 0; i < 30; ++i) {
    add_memory(engine, "memory number " + std::to_string(i) + " about topic " + std::to_string(i % 4));
  }
  const auto& matrix = engine.service().embedding_matrix();
  std::uint64_t taken = matrix.prescans_taken();
  // The limits lie on both sides of the 30 stored rows, and the last one is beyond the 500 at
  // which the pool is capped, so the scan and the search have to agree on their size across that
  // range.
  for (const int limit : {1, 5, 12, 40, 900}) {
    SCOPED_TRACE(limit);
    const Json reply = engine.recall("memory about topic " + std::to_string(limit), limit);
    ASSERT_FALSE(reply.contains("error")) << json_dump(reply);
    EXPECT_GT(reply["returned"].get<int>(), 0);
    // The counter moves when a search uses a scan made ahead, so growth shows that the rows were
    // taken and not computed again under the mutex.
    EXPECT_GT(matrix.prescans_taken(), taken);
    taken = matrix.prescans_taken();
  }
}

// A remember adds its row after the last one and rewrites none: a scan made
// before it (a recall's, ahead of the graph mutex) still serves the search
// of its query after it.
TEST_F(EngineTest, ARememberLeavesTheScansMadeBeforeItUsable) {
  VornaEngine engine(db_path(), "mock");
  for (int i = 0; i < 30; ++i) add_memory(engine, "memory number " + std::to_string(i));
  const auto& matrix = engine.service().embedding_matrix();
  const std::string wanted = add_memory(engine, "the query's memory")->id;
  // Copied out of the matrix, so the remember below cannot change or move the values that identify
  // the query.
  const std::vector<float> query = *matrix.get_vector(wanted);
  matrix.prescan(query, 10);
  const Json written = engine.remember("a note written after the scan");
  ASSERT_FALSE(written.contains("error")) << json_dump(written);
  // Proves that the new row really reached the matrix; otherwise the earlier scan would still be
  // usable for the trivial reason that nothing had changed.
  ASSERT_TRUE(matrix.has(written["node_id"].get<std::string>()));
  const std::uint64_t taken = matrix.prescans_taken();
  // Fetched after the remember, so the set includes the new note, a row that the earlier scan
  // never saw.
  const embeddings::NodeIdSet ids = matrix.get_node_ids();
  const embeddings::ScoredPairs found = matrix.similarity_to_vector(query, &ids, 10);
  // Exactly one more use means that this search was served by the scan made before the write. Its
  // query vector and its count of 10 are those given to prescan.
  EXPECT_EQ(matrix.prescans_taken(), taken + 1);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().first, wanted);
}

// Recalls from several threads at once, beside a writer that adds and
// forgets memories, answer what a recall alone answers, on a store booted
// demand-paged by a restarted engine: each query is a memory's own text,
// and its first row is that memory, described as one recall at a time
// described it (the score aside, which the recalls' own write-backs move).
// A forgotten memory's query answers as before its forgetting or without it.
TEST_F(EngineTest, RecallsBesideEachOtherAndAWriterAnswerAsOneRecallDoes) {
  std::vector<std::string> texts;
  std::vector<std::string> ids;
  {
    VornaEngine first(db_path(), "mock");
    for (int i = 0; i < 24; ++i) {
      texts.push_back("memory " + std::to_string(i) + " about the " + std::to_string(i * 7) + " lanterns of harbour " +
                      std::to_string(i % 5));
      const Json reply = first.remember(texts.back());
      ASSERT_FALSE(reply.contains("error")) << json_dump(reply);
      ids.push_back(reply["node_id"]);
    }
    // Closed so that the second engine reads the memories from the file instead of sharing the
    // store with this one.
    first.close();
  }
  VornaEngine engine(db_path(), "mock");
  engine.initialize();
  // Reduces a reply to its first row without the score. An error or an empty answer is returned
  // whole, so it shows up as a mismatch in the comparison instead of failing on a missing row.
  auto first_row = [&](const std::string& query) {
    const Json reply = engine.recall(query, 3);
    if (reply.contains("error") || reply["nodes"].empty()) return Json(reply);
    Json row = reply["nodes"][0];
    row.erase("score");
    return row;
  };
  // The reference answers, taken before any other thread starts, while one recall runs at a time.
  std::vector<Json> alone;
  for (const auto& text : texts) {
    alone.push_back(first_row(text));
    ASSERT_EQ(alone.back()["content"], text) << json_dump(alone.back());
    ASSERT_EQ(alone.back()["match_strength"], 1.0);
  }

  const std::set<std::size_t> forgotten = {3, 10, 17};
  constexpr int kReaders = 6;
  // Sized before the threads start and never resized. Each reader appends only to its own inner
  // vector, so no lock is needed.
  std::vector<std::vector<std::pair<std::size_t, Json>>> seen(kReaders);
  std::atomic<bool> writer_failed{false};
  std::thread writer([&] {
    for (int i = 0; i < 12; ++i) {
      if (engine.remember("a note the writer adds, number " + std::to_string(i)).contains("error")) writer_failed = true;
      // Holds for i = 1, 5 and 9, where i / 4 is 0, 1 and 2, so the three chosen memories are
      // forgotten in turn between the additions.
      if (i % 4 == 1) {
        const std::size_t gone = *std::next(forgotten.begin(), i / 4);
        if (engine.forget(ids[gone]).contains("error")) writer_failed = true;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (std::size_t k = 0; k < texts.size(); ++k) {
        // Each reader visits all the texts once but starts five further on than the one before, so
        // different queries run at the same time.
        const std::size_t i = (k + static_cast<std::size_t>(r) * 5) % texts.size();
        seen[r].emplace_back(i, first_row(texts[i]));
      }
    });
  }
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_FALSE(writer_failed.load());
  for (const auto& answers : seen) {
    for (const auto& [i, row] : answers) {
      SCOPED_TRACE(texts[i]);
      // A forgotten memory's query answers without it, or as before.
      if (forgotten.contains(i) && row.value("node_id", "") != ids[i]) continue;
      EXPECT_EQ(json_dump(row), json_dump(alone[i]));
    }
  }
  // Once the writer has been joined there is no more doubt about timing, so none of the forgotten
  // memories may lead its own query any longer.
  for (const std::size_t i : forgotten) {
    SCOPED_TRACE(texts[i]);
    EXPECT_NE(first_row(texts[i]).value("node_id", ""), ids[i]);
  }
}

// Sixteen recalls at a time on an encrypted store booted demand-paged, beside
// a writer that forgets, supersedes and remembers: no answer to a recall
// sent after a forget was answered carries the forgotten memory, and no row
// describes a memory the graph no longer holds.
TEST_F(EngineTest, RecallsBesideForgetsNeverAnswerAForgottenMemory) {
  constexpr int kMemories = 48;
  std::vector<std::string> texts;
  std::vector<std::string> ids;
  {
    // The key material comes from the same helper and path for both engines, which lets the second
    // one open what this one wrote.
    VornaEngine first(db_path(), "mock", testing::encrypted_boot(db_path()));
    for (int i = 0; i < kMemories; ++i) {
      texts.push_back("memory " + std::to_string(i) + " of the " + std::to_string(i * 3) + " bells at pier " +
                      std::to_string(i % 6));
      const Json reply = first.remember(texts.back());
      ASSERT_FALSE(reply.contains("error")) << json_dump(reply);
      ids.push_back(reply["node_id"]);
    }
    first.close();
  }
  VornaEngine engine(db_path(), "mock", testing::encrypted_boot(db_path()));
  engine.initialize();
  // Every third memory is forgotten, one after another; `answered[i]` is set
  // once the forget of memory i has been answered.
  std::vector<std::atomic<bool>> answered(kMemories);
  std::atomic<bool> writer_failed{false};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kMemories; i += 3) {
      if (engine.forget(ids[i]).contains("error")) writer_failed = true;
      // Set only after forget has returned. A reader that sees it true can therefore count on the
      // forget being complete before its own recall is sent.
      answered[i] = true;
      const Json note = engine.remember("a note the writer adds after forgetting " + std::to_string(i));
      if (note.contains("error")) writer_failed = true;
      // The bound guards the id after the last forgotten one. With 48 memories the last i is 45
      // and 46 exists, but with 49 the last i would be 48 and its neighbour would lie past the
      // end.
      if (i + 1 < kMemories && engine.supersede(ids[i + 1], note.value("node_id", "")).contains("error")) {
        writer_failed = true;
      }
    }
    writing = false;
  });
  constexpr int kReaders = 16;
  std::mutex faults_mutex;
  // Readers gather their faults here under the mutex and the main thread judges them after
  // joining, which also allows the failure message to give the number of faulty rows.
  std::vector<std::string> faults;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // Goes on for as long as the writer works, and makes at least one full pass over the texts
      // even if the writer finishes first.
      for (std::size_t k = 0; writing.load() || k < texts.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r) * 7) % texts.size();
        // The snapshot is taken before the recall is sent. Taken afterwards, it could include a
        // forget that was answered while the recall was running, and a legitimate row would be
        // reported as a fault.
        std::set<std::string> gone;
        for (int j = 0; j < kMemories; ++j) {
          if (answered[j].load()) gone.insert(ids[j]);
        }
        const Json reply = engine.recall(texts[i], 5);
        if (reply.contains("error")) {
          std::lock_guard guard(faults_mutex);
          faults.push_back("recall failed: " + json_dump(reply));
          continue;
        }
        for (const Json& row : reply["nodes"]) {
          // A row whose state is unknown describes a memory the graph no longer had when the row
          // was built, which is a fault even if the id is not in the snapshot.
          if (row["state"] == "unknown" || gone.contains(row.value("node_id", ""))) {
            std::lock_guard guard(faults_mutex);
            faults.push_back(json_dump(row));
          }
        }
      }
    });
  }
  // The writer comes first because the readers only stop once it has cleared the writing flag.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(writer_failed.load());
  EXPECT_TRUE(faults.empty()) << faults.size() << " faulty rows, the first: " << (faults.empty() ? "" : faults[0]);
}

// The answers of the real retriever over one fixed store, booted
// demand-paged from its encrypted file, reranked and not, row for row: the
// ids in order with their scores, strengths and states, as the retrieval
// under one exclusive hold answered them. Each recall's write-backs (access
// counts, boosts, co-access) move the next answers, so the recalls run in
// this order.
TEST_F(EngineTest, RecallAnswersOverAFixedStoreStayAsTheyWere) {
  const char* topics[] = {"the harbour lanterns", "the mountain railway", "the orchard harvest",
                          "the violin lessons", "the tax forms"};
  {
    VornaEngine first(db_path(), "mock", testing::encrypted_boot(db_path()));
    // Times are counted in microseconds from a fixed base, so the ages stored with the memories do
    // not depend on when the test runs.
    constexpr std::int64_t kBase = 1709280000LL * 1000000;  // 2024-03-01T08:00:00Z
    constexpr std::int64_t kHour = 3600LL * 1000000;
    for (int i = 0; i < 30; ++i) {
      const std::string id = "m" + std::to_string(10 + i);
      add_memory(first, "note " + std::to_string(i) + " on " + topics[i % 5] + " and its " +
                            std::to_string(i * 3 % 7) + " details",
                 [&](core::MemoryNode& n) {
                   // Fixed ids from m10 to m39 replace the generated ones, so the expected text
                   // can name each row.
                   n.id = id;
                   n.temporal.created_at = Timestamp::from_micros(kBase + i * kHour);
                   n.temporal.last_accessed = Timestamp::from_micros(kBase + (i + 1) * kHour);
                 });
    }
    for (int i = 0; i < 30; ++i) {
      // Memory i points to number (i * 7 + 5) mod 30, so m10 points to m15 and m11 to m22. As 7
      // and 30 share no factor, each memory is the target of exactly one edge, and none points to
      // itself. Weights rise from 0.3 to 0.88.
      auto edge = std::make_shared<core::MemoryEdge>("m" + std::to_string(10 + i),
                                                     "m" + std::to_string(10 + (i * 7 + 5) % 30));
      edge->id = "e" + std::to_string(10 + i);
      edge->weight.current = 0.3 + 0.02 * i;
      std::lock_guard guard(first.graph().access_mutex());
      first.graph().add_edge(edge);
      // Saved to the store as well as added to the graph, because the engine that answers the
      // queries reads its edges from the file.
      first.storage()->save_edge(edge);
    }
    first.close();
  }
  VornaEngine engine(db_path(), "mock", testing::encrypted_boot(db_path()));
  engine.initialize();
  // The first query comes back at the end on purpose: its strengths stay the same while its scores
  // move, m35 going from 1.0501 to 1.0824, which pins the effect of the write-backs in between.
  const std::vector<std::string> queries = {"harbour lanterns", "note 7 on the mountain railway",
                                            "orchard harvest details", "violin", "tax forms and details",
                                            "harbour lanterns"};
  // Writes one line per query, each row as id, score, strength and state, and leaves out the
  // fields that are not under test.
  auto answers = [&] {
    std::string out;
    for (const std::string& query : queries) {
      const Json reply = engine.recall(query, 6);
      out += query + ":";
      for (const Json& row : reply["nodes"]) {
        out += " " + row.value("node_id", "") + "/" + json_dump(row["score"]) + "/" +
               json_dump(row["match_strength"]) + "/" + row.value("state", "");
      }
      out += "\n";
    }
    return out;
  };
  const std::string plain = answers();
  // Reranking is switched on only after the plain round. The second round starts from the boosts
  // the first one left, so swapping the two or adding a recall between them changes both expected
  // texts.
  rerank_on(true);
  const std::string reranked = answers();
  // With the variable set, the test prints both actual texts, parted by a line of dashes, so they
  // can be set beside the expected ones.
  if (env_get("VORNA_PRINT_RECALL_ANSWERS")) std::cout << plain << "--\n" << reranked;
  EXPECT_EQ(plain,
      "harbour lanterns:"
      " m35/1.0501/0.645/active"
      " m30/1.0436/0.6336/active"
      " m20/0.6816/0.6735/active"
      " m34/0.6498/0.6421/active"
      " m15/0.6452/0.6376/active"
      " m36/0.5692/0.5624/active"
      "\n"
      "note 7 on the mountain railway:"
      " m37/0.6761/0.6681/active"
      " m17/0.6563/0.6486/active"
      " m14/0.6396/0.632/active"
      " m13/0.6104/0.6032/active"
      " m12/0.6104/0.6032/active"
      " m32/0.6023/0.5951/active"
      "\n"
      "orchard harvest details:"
      " m30/0.8235/0.5919/active"
      " m25/0.7271/0.6021/active"
      " m39/0.6645/0.6566/active"
      " m29/0.6292/0.6218/active"
      " m23/0.6119/0.6046/active"
      " m18/0.6014/0.5943/active"
      "\n"
      "violin:"
      " m33/1.1398/0.7392/active"
      " m26/1.0468/0.5718/active"
      " m20/0.7372/0.7284/active"
      " m11/0.7077/0.6993/active"
      " m28/0.5926/0.5856/active"
      " m21/0.5786/0.5717/active"
      "\n"
      "tax forms and details:"
      " m26/1.1251/0.6803/active"
      " m33/1.0998/0.6337/active"
      " m38/0.6781/0.67/active"
      " m20/0.6343/0.6268/active"
      " m10/0.6312/0.6237/active"
      " m14/0.6036/0.5964/active"
      "\n"
      "harbour lanterns:"
      " m35/1.0824/0.645/active"
      " m30/1.0762/0.6336/active"
      " m15/0.8665/0.6376/active"
      " m20/0.7937/0.6735/active"
      " m25/0.6586/0.4865/active"
      " m34/0.6498/0.6421/active"
      "\n");
  // The rows follow the cross-encoder while the scores stay those of the retrieval, so they no
  // longer fall from row to row: for the railway query m36 leads with 0.1378 although m37, three
  // rows down, has 0.6761.
  EXPECT_EQ(reranked,
      "harbour lanterns:"
      " m35/1.0988/0.645/active"
      " m30/1.0927/0.6336/active"
      " m20/0.7988/0.6735/active"
      " m25/0.6846/0.4865/active"
      " m36/0.5692/0.5624/active"
      " m15/0.8762/0.6376/active"
      "\n"
      "note 7 on the mountain railway:"
      " m36/0.1378/0.4134/active"
      " m26/0.1233/0.5277/active"
      " m31/0.1113/0.4959/active"
      " m37/0.6761/0.6681/active"
      " m32/0.6023/0.5951/active"
      " m27/0.1144/0.4997/active"
      "\n"
      "orchard harvest details:"
      " m25/1.0106/0.6021/active"
      " m30/1.0051/0.5919/active"
      " m35/0.4272/0.5308/active"
      " m20/0.4061/0.5408/active"
      " m22/0.1068/0.3522/active"
      " m23/0.6119/0.6046/active"
      "\n"
      "violin:"
      " m26/1.0825/0.5718/active"
      " m21/0.9465/0.5717/active"
      " m20/0.7372/0.7284/active"
      " m25/0.1415/0.5074/active"
      " m11/0.7077/0.6993/active"
      " m37/0.4128/0.502/active"
      "\n"
      "tax forms and details:"
      " m26/1.1587/0.6803/active"
      " m20/0.6343/0.6268/active"
      " m31/0.1351/0.587/active"
      " m35/0.1325/0.4163/active"
      " m25/0.1256/0.5797/active"
      " m10/0.6312/0.6237/active"
      "\n"
      "harbour lanterns:"
      " m30/1.2362/0.6336/active"
      " m20/1.2006/0.6735/active"
      " m35/1.1321/0.645/active"
      " m25/0.9412/0.4865/active"
      " m36/0.5692/0.5624/active"
      " m15/1.0632/0.6376/active"
      "\n");
}

// The recall roads end to end through the real retriever (not the recording
// fake), over memories written through the verbs and, where a case says so,
// read back by a restarted engine.
TEST_F(EngineTest, RecallThroughTheRealRetrieverAcrossRestarts) {
  using Ids = std::map<std::string, std::string>;
  // One engine over one store; `restart` closes it and opens the next over
  // the same file, as a new start of the daemon would.
  struct Session {
    // Names stand for memories in the cases, since the ids are generated; the map ties each name
    // to the id its remember returned and outlives the restarts.
    std::string path;
    std::unique_ptr<VornaEngine> engine;
    Ids ids;
    double confidence = 0.0;  // a confidence a case keeps for its last check
    VornaEngine& operator*() { return *engine; }
    void restart() {
      // The explicit close has to come first. The assignment builds the new engine before it
      // destroys the old one, so without it two open engines would share the file for a moment.
      engine->close();
      engine = std::make_unique<VornaEngine>(path, "mock");
      engine->initialize();
    }
    // Remembers `text` under `name` and returns the reply.
    Json remember(const std::string& name, const std::string& text, const std::string& observed = "",
                  const std::string& from = "", const std::string& to = "") {
      Json reply = engine->remember(text, "", "user", "", nullptr, observed, from, to);
      EXPECT_FALSE(reply.contains("error")) << json_dump(reply);
      ids[name] = reply.value("node_id", "");
      return reply;
    }
  };
  struct Probe {
    std::string query;
    Json as_of;
    std::vector<std::string> head;    // names that lead the rows, in this order
    std::vector<std::string> absent;  // names no row may carry
  };
  struct Case {
    const char* name;
    std::function<void(Session&)> setup;
    std::vector<Probe> probes;
    // Optional. A case that leaves it out gets an empty function, which the loop tests for before
    // calling.
    std::function<void(Session&, const Json& first_reply)> also = {};
  };
  const std::string old_office = "the office is on Elm Street next to the bakery";
  const std::string new_office = "the office moved to Oak Avenue by the river";
  const std::string lead_before = "the team lead is Mara Quist";
  const std::string lead_after = "the team lead is Ilse Brandt";
  const std::string key = "the spare key is under the blue flower pot";
  const std::string wifi = "the wifi password is written on the fridge";
  const std::string bins = "the bins go out on tuesday evening";
  const Case cases[] = {
      {"supersession demotes the predecessor",
       [&](Session& s) {
         s.remember("old", old_office);
         s.remember("new", new_office);
         EXPECT_EQ((*s).supersede(s.ids["old"], s.ids["new"])["linked"], true);
       },
       // The old text itself: its own memory is retired and ranks after the
       // one that replaced it.
       {{old_office, "", {"new", "old"}, {}}}},
      {"as-of partition, explicit and from a phrase",
       [&](Session& s) {
         // The two validity spans meet at the start of 2022. The probes ask for June 2021 and June
         // 2023, so the same pair of memories must change places with the date, and without a date
         // the successor leads even for the predecessor's own text.
         s.remember("before", lead_before, "2020-01-01", "2020-01-01", "2022-01-01");
         s.remember("after", lead_after, "2022-01-01", "2022-01-01");
         EXPECT_EQ((*s).supersede(s.ids["before"], s.ids["after"])["linked"], true);
       },
       {{lead_after, "2021-06-01", {"before", "after"}, {}},
        {lead_after, "2023-06-01", {"after", "before"}, {}},
        {lead_after + " as of June 2021", "", {"before", "after"}, {}},
        {lead_before, "", {"after", "before"}, {}}}},
      {"retract and forget stay out after a restart",
       [&](Session& s) {
         s.remember("key", key);
         s.remember("wifi", wifi);
         s.remember("bins", bins);
         // The key is retracted and the wifi note forgotten by different verbs, yet both must be
         // missing after the restart, even from a query that repeats their text. The bins memory
         // shows that the store still answers.
         EXPECT_EQ((*s).retract(s.ids["key"])["node_id"], s.ids["key"]);
         EXPECT_FALSE((*s).forget(s.ids["wifi"]).contains("error"));
       },
       {{key, "", {}, {"key", "wifi"}}, {wifi, "", {}, {"key", "wifi"}}, {bins, "", {"bins"}, {"key", "wifi"}}}},
      {"corroboration after a restart",
       [&](Session& s) {
         const Json first = s.remember("key", key);
         s.restart();
         // Remembering the same text again after a restart must find the stored memory, return its
         // id and raise its confidence, not add a second one.
         const Json again = (*s).remember(key);
         EXPECT_EQ(again["node_id"], first["node_id"]) << json_dump(again);
         EXPECT_GT(again["confidence"].get<double>(), first["confidence"].get<double>());
         // Keeps the confidence from before the corroboration. The check after the next restart
         // must find a higher one, which shows that the increase reached the file.
         s.confidence = first["confidence"].get<double>();
       },
       {{key, "", {"key"}, {}}},
       [&](Session& s, const Json& reply) {
         // One memory, corroborated, and the corroboration was stored.
         int with_text = 0;
         for (const auto& row : reply["nodes"]) with_text += row["content"] == key ? 1 : 0;
         EXPECT_EQ(with_text, 1);
         EXPECT_GT(reply["nodes"][0]["confidence"].get<double>(), s.confidence);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The loop variable is a reference into the array, so subtracting the array's start gives the
    // case's index and each case gets a file of its own.
    s.path = (_dir / ("store-" + std::to_string(&c - cases) + ".db")).string();
    s.engine = std::make_unique<VornaEngine>(s.path, "mock");
    s.engine->initialize();
    c.setup(s);
    // Closing and reopening here means that every probe is answered from what the setup stored,
    // not from what the first engine still had in memory.
    s.restart();
    Json first_reply;
    for (const auto& probe : c.probes) {
      SCOPED_TRACE(probe.query + " / as of " + json_dump(probe.as_of));
      const Json reply = (*s).recall(probe.query, 5, probe.as_of);
      ASSERT_FALSE(reply.contains("error")) << json_dump(reply);
      // Keeps the reply to the first probe only, which is the one handed to the case's extra
      // check.
      if (first_reply.is_null()) first_reply = reply;
      std::vector<std::string> got;
      for (const auto& row : reply["nodes"]) got.push_back(row["node_id"].get<std::string>());
      // Stops the test when rows are missing, because the loop below indexes them by position.
      // Further rows behind the named ones are allowed.
      ASSERT_GE(got.size(), probe.head.size()) << json_dump(reply);
      for (std::size_t i = 0; i < probe.head.size(); ++i) {
        EXPECT_EQ(got[i], s.ids[probe.head[i]]) << "row " << i << " should be " << probe.head[i];
      }
      for (const auto& name : probe.absent) {
        EXPECT_EQ(std::count(got.begin(), got.end(), s.ids[name]), 0) << name << " was recalled";
      }
    }
    if (c.also) c.also(s, first_reply);
    s.engine->close();
  }
}

}  // namespace
}  // namespace vorna::server
