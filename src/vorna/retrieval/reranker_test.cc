/*
 * Checks the rerank stage from its settings up to a real cross-encoder. The settings tests set
 * environment variables and compare both the value read and the exact warning text. The
 * rerank_pool tests use a scripted rescorer and a counting node lookup, so the final order and the
 * number of calls can be checked without a model. The QueryReranker tests install a fake runtime
 * through the process-wide slot and steer failures and blocking by its flags; the fixture puts the
 * built-in runtime back afterwards. The last group runs that built-in runtime over fixture
 * checkpoints.
 */
#include "vorna/retrieval/reranker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/embeddings/encoder_test_support.h"

namespace vorna::retrieval {
namespace {

namespace fs = std::filesystem;

// Keeps only WARNING records of the reranker's own logger, in the order they were logged, so lines
// from other components or at other levels don't disturb the counts the tests make.
std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.logger == "vorna.agents.reranker" && r.level == "WARNING") out.push_back(r.message);
  }
  return out;
}

// ---- Settings ------------------------------------------------------------------

TEST(RerankSettingsTest, SwitchesReadTheirWordsAndFallBackToOn) {
  // An empty optional stands for an unset variable, which the table keeps apart from a variable
  // set to "" or to blanks, although both give the default silently.
  struct Case {
    std::optional<std::string> value;
    bool expected;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {"", true, false},     {"   ", true, false},   {" on ", true, false},
      {"YES", true, false},        {"1", true, false},    {"Off", false, false},  {" Off  ", false, false},
      {"0", false, false},         {"no", false, false},  {"FALSE", false, false}, {"enable", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Both switches go through the same reading, so each case runs against both. The log capture
    // is made anew for each reader, so the count of one warning belongs to a single call.
    for (auto [name, reader] : {std::pair{RERANK_ENV, &rerank_enabled}, std::pair{RERANK_FP16_ENV, &rerank_fp16}}) {
      ScopedEnv env;
      if (c.value) env.set(name, *c.value); else env.unset(name);
      LogCapture log;
      EXPECT_EQ(reader(), c.expected);
      const auto lines = warnings(log);
      if (c.warns) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(name) + "='" + *c.value + "' is not a recognised boolean; using default ON");
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

TEST(RerankSettingsTest, IntegersOutsideTheirRangeOrUnreadableGiveTheDefault) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::int64_t expected;
    std::string warning;  // empty: none
  };
  const std::string depth(RERANK_DEPTH_ENV);
  const std::string penalty(RERANK_SUPERSEDED_PENALTY_ENV);
  // The accepted forms follow Python's integer syntax: surrounding blanks, a plus sign and "1_0"
  // for 10. The twenty-digit number doesn't fit in 64 bits, yet is expected to be reported as out
  // of range and not as unreadable. The quoting follows Python too: "it's" appears in double
  // quotes because it contains a single one, and the tab appears as an escape.
  const Case cases[] = {
      {RERANK_DEPTH_ENV, std::nullopt, 40, ""},
      {RERANK_DEPTH_ENV, "", 40, ""},
      {RERANK_DEPTH_ENV, " 25 ", 25, ""},
      {RERANK_DEPTH_ENV, "500", 500, ""},
      {RERANK_DEPTH_ENV, "+7", 7, ""},
      {RERANK_DEPTH_ENV, "1_0", 10, ""},
      {RERANK_DEPTH_ENV, "0", 40, depth + "='0' is outside [1, 500]; using default 40"},
      {RERANK_DEPTH_ENV, "501", 40, depth + "='501' is outside [1, 500]; using default 40"},
      {RERANK_DEPTH_ENV, "-3", 40, depth + "='-3' is outside [1, 500]; using default 40"},
      {RERANK_DEPTH_ENV, "99999999999999999999", 40,
       depth + "='99999999999999999999' is outside [1, 500]; using default 40"},
      {RERANK_DEPTH_ENV, "40.5", 40, depth + "='40.5' is not an integer; using default 40"},
      {RERANK_DEPTH_ENV, "abc", 40, depth + "='abc' is not an integer; using default 40"},
      {RERANK_DEPTH_ENV, "it's", 40, depth + "=\"it's\" is not an integer; using default 40"},
      {RERANK_SUPERSEDED_PENALTY_ENV, std::nullopt, 4, ""},
      {RERANK_SUPERSEDED_PENALTY_ENV, "0", 0, ""},
      {RERANK_SUPERSEDED_PENALTY_ENV, "1000", 1000, ""},
      {RERANK_SUPERSEDED_PENALTY_ENV, "-1", 4, penalty + "='-1' is outside [0, 1000]; using default 4"},
      {RERANK_SUPERSEDED_PENALTY_ENV, "1001", 4, penalty + "='1001' is outside [0, 1000]; using default 4"},
      {RERANK_SUPERSEDED_PENALTY_ENV, "x\ty", 4, penalty + "='x\\ty' is not an integer; using default 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("<unset>"));
    ScopedEnv env;
    if (c.value) env.set(c.name, *c.value); else env.unset(c.name);
    LogCapture log;
    // Only two names occur in the table, so anything that isn't the depth is read as the penalty;
    // a case for a third setting would need a branch here.
    const auto value = c.name == RERANK_DEPTH_ENV ? rerank_depth() : rerank_superseded_penalty();
    EXPECT_EQ(value, c.expected);
    const auto lines = warnings(log);
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

// ---- rerank_pool -------------------------------------------------------------------

// Answers with a fixed order (or none) and records what it was given.
class ScriptedRescorer : public Rescorer {
 public:
  // Left unset, it makes rescore give no order for a non-empty call, which is how the tests reach
  // the path that returns the pool's own order.
  std::optional<std::vector<std::string>> answer;
  // One copy of the items per rescore call, so a test can check both how often rerank_pool called
  // and what it passed after the call is over.
  std::vector<RescoreItems> calls;
  std::optional<std::vector<std::string>> rescore(std::string_view, const RescoreItems& items) override {
    calls.push_back(items);
    // Empty items get an empty list even when no answer is set, as the Rescorer contract asks. The
    // depth 0 cases depend on it: no order at all would make rerank_pool return before the
    // push-down.
    if (items.empty()) return std::vector<std::string>{};
    return answer;
  }
};

// Each character becomes one row, so "AB" gives the ids "A" and "B" with the texts "text A" and
// "text B".
std::vector<Json> rows(std::string_view ids) {
  std::vector<Json> out;
  for (char c : ids) out.push_back(Json{{"node_id", std::string(1, c)}, {"content", "text " + std::string(1, c)}});
  return out;
}

// Reads an order back through the pool as a string of ids: for the pool "CBA" the order 2, 1, 0
// gives "ABC". A dropped or repeated row therefore shows up in the comparison.
std::string ids_of(const std::vector<Json>& pool, const std::vector<std::size_t>& order) {
  std::string out;
  for (std::size_t i : order) out += pool[i]["node_id"].get<std::string>();
  return out;
}

// Node lookup over a set of historical ids; counts its calls.
struct NodeStates {
  // Each character is one historical id, and an empty string means none. This works because the
  // ids in these tests are single characters; a longer id would be matched as a substring.
  std::string historical;
  int lookups = 0;
  // The returned function captures `this`, so the NodeStates must outlive it and must not be moved
  // while it is in use.
  PoolNodeLookup lookup() {
    return [this](std::string_view id) -> std::shared_ptr<core::MemoryNode> {
      ++lookups;
      // Stands for a row whose node is gone; rerank_pool must treat the null as not historical.
      if (id == "?") return nullptr;
      auto node = std::make_shared<core::MemoryNode>();
      node->id = std::string(id);
      node->state = historical.find(id) != std::string::npos ? core::NodeState::HISTORICAL : core::NodeState::ACTIVE;
      return node;
    };
  }
};

TEST(RerankPoolTest, PushesHistoricalRowsDownByTheDistance) {
  struct Case {
    std::string historical;
    std::int64_t penalty;
    std::string expected;
  };
  // Case "BC" with penalty 4: the places are A0 B1 C2 D3 E4 F5 G6, so B gets key 5 and C key 6. B
  // ties with F and C ties with G, each staying ahead, which gives ADEBFCG. With "FG" both move by
  // the same distance and nothing changes, and penalty 1 only reaches a tie with the next row, so
  // B stays where it is.
  const Case cases[] = {
      {"B", 4, "ACDEBFG"}, {"BC", 4, "ADEBFCG"}, {"F", 4, "ABCDEGF"}, {"FG", 4, "ABCDEFG"},
      {"B", 1, "ABCDEFG"}, {"A", 2, "BACDEFG"}, {"", 4, "ABCDEFG"},   {"A", 100, "BCDEFGA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.historical + " p=" + std::to_string(c.penalty));
    // The pool runs backwards while the rescorer answers A to G, so the expected strings hold only
    // if the penalty counts from the reranked places and not from the pool positions.
    const auto pool = rows("GFEDCBA");
    ScriptedRescorer rescorer;
    rescorer.answer = std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"};
    NodeStates states{c.historical};
    const auto order = rerank_pool(rescorer, "q", pool, states.lookup(), c.penalty, 40);
    EXPECT_EQ(ids_of(pool, order), c.expected);
    // One lookup per row, also in the case without historical rows, because the states must be
    // known before the sort can be skipped.
    EXPECT_EQ(states.lookups, 7);
  }
}

TEST(RerankPoolTest, KeepsTheTailAndTheRetrievalOrderWhereNothingIsRanked) {
  ScopedEnv env;
  // Some calls below pass no depth and so read the setting; unsetting it makes them use the
  // default whatever the surrounding environment holds.
  env.unset(RERANK_DEPTH_ENV);
  {
    SCOPED_TRACE("depth 3: the tail follows unscored; a tail row is pushed down like a head row");
    const auto pool = rows("ABCDEFG");
    ScriptedRescorer rescorer;
    rescorer.answer = std::vector<std::string>{"C", "zz", "A"};  // B left out, an unknown id skipped
    NodeStates states{"D"};
    // After the rescorer the order is C, A, D, E, F, G. D sits at place 2 and gets key 4, behind E
    // with 3 and level with F, so it moves down by one place.
    const auto order = rerank_pool(rescorer, "q", pool, states.lookup(), 2, 3);
    ASSERT_EQ(rescorer.calls.size(), 1u);
    EXPECT_EQ(rescorer.calls[0].size(), 3u);
    EXPECT_EQ(ids_of(pool, order), "CAEDFG");
  }
  {
    SCOPED_TRACE("no order: the pool as it came, no lookup even with historical rows");
    const auto pool = rows("ABC");
    ScriptedRescorer rescorer;
    NodeStates states{"A"};
    // The rescorer has no answer set, so rerank_pool returns before it reads any node state, and
    // the historical A stays first.
    EXPECT_EQ(ids_of(pool, rerank_pool(rescorer, "q", pool, states.lookup(), 4)), "ABC");
    EXPECT_EQ(states.lookups, 0);
  }
  {
    SCOPED_TRACE("distance 0: no lookup at all");
    const auto pool = rows("ABC");
    ScriptedRescorer rescorer;
    rescorer.answer = std::vector<std::string>{"B", "C", "A"};
    NodeStates states{"B"};
    // A penalty of 0 returns the rescored order directly, so B keeps its first place although it
    // is historical.
    EXPECT_EQ(ids_of(pool, rerank_pool(rescorer, "q", pool, states.lookup(), 0)), "BCA");
    EXPECT_EQ(states.lookups, 0);
  }
  {
    SCOPED_TRACE("depth 0 and negative depth: empty items, then the push-down");
    for (std::int64_t depth : {0, -5}) {
      const auto pool = rows("ABC");
      ScriptedRescorer rescorer;
      NodeStates states{"A"};
      // With no head, the whole pool is the tail and still goes through the push-down: A gets key
      // 2, passes B with 1 and ties with C.
      EXPECT_EQ(ids_of(pool, rerank_pool(rescorer, "q", pool, states.lookup(), 2, depth)), "BAC");
      ASSERT_EQ(rescorer.calls.size(), 1u);
      EXPECT_TRUE(rescorer.calls[0].empty());
    }
  }
  {
    SCOPED_TRACE("empty pool: nothing is called");
    ScriptedRescorer rescorer;
    NodeStates states;
    // The empty pool returns before the depth is worked out and before the rescorer is called.
    EXPECT_TRUE(rerank_pool(rescorer, "q", {}, states.lookup(), 4).empty());
    EXPECT_TRUE(rescorer.calls.empty());
  }
}

TEST(RerankPoolTest, BuildsItemsFromContentOrTheGivenReader) {
  // The rows cover text content, a missing field, a null field and an id whose node lookup gives
  // null.
  std::vector<Json> pool = {Json{{"node_id", "a"}, {"content", "first"}}, Json{{"node_id", "b"}},
                            Json{{"node_id", "c"}, {"content", nullptr}}, Json{{"node_id", "?"}, {"content", "x"}}};
  ScriptedRescorer rescorer;
  // Naming only "a" drops the other rows from the result, which is ignored here; the test looks at
  // the items handed over.
  rescorer.answer = std::vector<std::string>{"a"};
  NodeStates states;
  rerank_pool(rescorer, "q", pool, states.lookup(), 4);
  ASSERT_EQ(rescorer.calls.size(), 1u);
  const RescoreItems expected = {{"a", "first"}, {"b", ""}, {"c", ""}, {"?", "x"}};
  EXPECT_EQ(rescorer.calls[0], expected);

  // Depth 2 limits the reader to the first two rows, and its text wins over the "content" that row
  // "a" has.
  rerank_pool(rescorer, "q", pool, states.lookup(), 0, 2, [](const Json& row) -> std::optional<std::string> {
    return "<" + row["node_id"].get<std::string>() + ">";
  });
  const RescoreItems read = {{"a", "<a>"}, {"b", "<b>"}};
  EXPECT_EQ(rescorer.calls.back(), read);

  std::vector<Json> bad = {Json{{"content", "no id"}}};
  // The throw comes while the items are being built, so it happens even with penalty 0, where node
  // states are never looked up.
  EXPECT_THROW(rerank_pool(rescorer, "q", bad, states.lookup(), 0), MissingKeyError);
}

// ---- QueryReranker with a fake runtime ----------------------------------------------

// Scores a pair by the number in its text ("7 ..." scores 7); a text "nan"
// scores NaN. Loads can be made to fail, to block until released, or to
// come back from the hub only.
class FakeRuntime : public CrossEncoderRuntime {
 public:
  class Network : public CrossEncoderNetwork {
   public:
    // The network keeps a reference to the runtime for its flags and counters, so the runtime must
    // outlive it. The fixture holds the runtime past the end of the test body, where the rerankers
    // are destroyed.
    explicit Network(FakeRuntime& owner) : _owner(owner) {}
    std::string device_kind() const override { return _owner.device; }
    void to_half() override {
      if (_owner.fail_half) throw StateError("no half here");
      _owner.halved = true;
    }
    std::vector<double> predict(const std::vector<std::pair<std::string, std::string>>& pairs) override {
      // Counted before the failure check, so a prediction that throws is counted as well.
      ++_owner.predictions;
      if (_owner.fail_predict) throw StateError("predict broke");
      std::vector<double> out;
      for (const auto& [q, text] : pairs) {
        if (text == "wait") {
          _owner.wait_in_predict();
          out.push_back(0.0);
          continue;
        }
        // std::stod reads the leading number and ignores the rest, so "1 first" scores 1. A text
        // that doesn't start with a number makes it throw, which the reranker would see as a
        // failed prediction.
        out.push_back(text.rfind("nan", 0) == 0 ? std::nan("") : std::stod(text));
      }
      return out;
    }

   private:
    FakeRuntime& _owner;
  };

  bool probe() const override { return present; }
  std::unique_ptr<CrossEncoderNetwork> load(const std::string& model_id, bool local_only) override {
    {
      // The attempt is recorded before it may block or fail, so failed loads are counted too.
      // Waiting on the condition gives up the mutex, which lets release() and load_count() run
      // while a load is held.
      std::unique_lock lock(_mutex);
      ++loads;
      attempts.emplace_back(model_id, local_only);
      _cv.wait(lock, [&] { return !hold; });
    }
    // `hub_only` fails only the local attempt and so sends the reranker to its second one;
    // `fail_load` fails both.
    if (fail_load || (local_only && hub_only)) throw StateError("cannot load " + model_id);
    return std::make_unique<Network>(*this);
  }
  // The flag changes under the mutex, so a load that is about to wait can't miss it. If release()
  // runs before any load arrives, that load simply doesn't block.
  void release() {
    {
      std::lock_guard lock(_mutex);
      hold = false;
    }
    _cv.notify_all();
  }
  // A prediction of the text "wait" stays in the network until
  // release_predict(); waiting_in_predict() counts those inside.
  void wait_in_predict() {
    std::unique_lock lock(_mutex);
    ++_waiting;
    // Wakes until_waiting_in_predict(), which watches the count. Several conditions share this one
    // variable, so each waiter checks its own predicate and notify_all is used throughout.
    _cv.notify_all();
    _cv.wait(lock, [&] { return _predict_released; });
    --_waiting;
  }
  // Gives false after ten seconds, so a reranker that lets only one pass run at a time fails the
  // test and doesn't hang it.
  bool until_waiting_in_predict(int n) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _waiting >= n; });
  }
  void release_predict() {
    {
      std::lock_guard lock(_mutex);
      _predict_released = true;
    }
    _cv.notify_all();
  }
  int load_count() {
    std::lock_guard lock(_mutex);
    return loads;
  }

  bool present = true;
  bool fail_load = false;
  bool hub_only = false;
  bool fail_half = false;
  bool fail_predict = false;
  // The test sets it without the mutex, so that must happen before any thread can call load;
  // release() clears it under the mutex.
  bool hold = false;
  bool halved = false;
  std::string device = "cpu";
  int loads = 0;
  // Atomic because several threads may be inside predict at once, where no lock is held.
  std::atomic<int> predictions{0};
  // The model id and the `local_only` flag of each load, in call order.
  std::vector<std::pair<std::string, bool>> attempts;

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  int _waiting = 0;
  bool _predict_released = false;
};

class QueryRerankerTest : public ::testing::Test {
 protected:
  // The fake must be installed before a reranker loads, because the runtime is fetched from the
  // slot at load time. With the fp16 variable unset the default, on, applies.
  void SetUp() override {
    _runtime = std::make_shared<FakeRuntime>();
    set_cross_encoder_runtime(_runtime);
    _env.set("HF_HUB_OFFLINE", "1").unset(RERANK_FP16_ENV);
  }
  // The slot is process-wide, so without this the fake would stay installed for the tests that run
  // next.
  void TearDown() override { set_cross_encoder_runtime(nullptr); }
  std::shared_ptr<FakeRuntime> _runtime;
  ScopedEnv _env;
};

TEST_F(QueryRerankerTest, RanksReadableItemsFirstAndUnreadableOnesAfterThemInInputOrder) {
  QueryReranker reranker;
  EXPECT_EQ(reranker.model_name(), embeddings::RERANK_MODEL);
  EXPECT_TRUE(reranker.available());
  EXPECT_EQ(_runtime->load_count(), 0);  // available() never loads

  struct Case {
    RescoreItems items;
    std::optional<std::vector<std::string>> expected;
  };
  // In the second case x and y tie at 5 and keep their input order behind w, while the sealed z
  // follows unscored. The repeated id "a" comes back twice, since rescore doesn't merge
  // duplicates; rerank_pool carries a row over only once. Nothing but unreadable texts gives no
  // order, while no items give an empty list.
  const Case cases[] = {
      {{{"a", "1 first"}, {"b", ""}, {"c", "2 second"}}, std::vector<std::string>{"c", "a", "b"}},
      {{{"x", "5"}, {"y", "5"}, {"z", "[ENCRYPTED]"}, {"w", "9"}}, std::vector<std::string>{"w", "x", "y", "z"}},
      {{{"n", "nan"}, {"m", "-3"}, {"k", "4"}}, std::vector<std::string>{"k", "m", "n"}},
      {{{"a", "1"}, {"a", "2"}}, std::vector<std::string>{"a", "a"}},
      {{{"a", ""}, {"b", "[ENCRYPTED]"}, {"c", "[ENCRYPTED:c]"}}, std::nullopt},
      {{}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.size());
    EXPECT_EQ(reranker.rescore("query", c.items), c.expected);
  }
  // One load serves all the calls above, and the attempt checked below shows that the local one
  // was enough.
  EXPECT_EQ(_runtime->load_count(), 1);
  ASSERT_EQ(_runtime->attempts.size(), 1u);
  EXPECT_EQ(_runtime->attempts[0], (std::pair<std::string, bool>{std::string(embeddings::RERANK_MODEL), true}));
}

TEST_F(QueryRerankerTest, AFailedLoadIsFinalAndLogsOnce) {
  _runtime->fail_load = true;
  QueryReranker reranker("some/model");
  LogCapture log;
  EXPECT_EQ(reranker.rescore("q", {}), std::vector<std::string>{});  // before any load, nothing loads
  EXPECT_EQ(_runtime->load_count(), 0);
  EXPECT_FALSE(reranker.prewarm());
  EXPECT_EQ(_runtime->load_count(), 2);  // local, then the hub
  EXPECT_FALSE(reranker.prewarm());
  EXPECT_EQ(reranker.rescore("q", {{"a", "1"}}), std::nullopt);
  EXPECT_EQ(reranker.rescore("q", {}), std::vector<std::string>{});
  EXPECT_FALSE(reranker.available());
  EXPECT_EQ(_runtime->load_count(), 2);
  const auto lines = warnings(log);
  // Two attempts failed and further calls followed, yet one warning is expected: the first failure
  // is swallowed in favour of the second attempt, and later calls stop at the failed flag.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("rerank model some/model failed to load; stage disabled for this process\n", 0), 0u);
  EXPECT_NE(lines[0].find("vorna::StateError: cannot load some/model"), std::string::npos);
}

TEST_F(QueryRerankerTest, LoadsFromTheHubAtTheSecondAttemptSilently) {
  _runtime->hub_only = true;
  QueryReranker reranker("org/m");
  LogCapture log;
  EXPECT_TRUE(reranker.prewarm());
  // The second prewarm is answered by the loaded flag, so the attempts below stay at two.
  EXPECT_TRUE(reranker.prewarm());
  const std::vector<std::pair<std::string, bool>> attempts = {{"org/m", true}, {"org/m", false}};
  EXPECT_EQ(_runtime->attempts, attempts);
  EXPECT_TRUE(warnings(log).empty());
  EXPECT_EQ(log.messages("vorna.agents.reranker"), std::vector<std::string>{"rerank stage ready (org/m, fp32)"});
}

TEST_F(QueryRerankerTest, HalfPrecisionOnlyOnCuda) {
  struct Case {
    std::string device;
    std::string fp16;
    bool fail_half;
    std::string ready;
    bool warns;
  };
  // On the CPU the conversion is never tried, so asking for fp16 there is no reason for a warning.
  // On CUDA a failing conversion warns, but the stage still becomes ready at full precision.
  const Case cases[] = {
      {"cpu", "1", false, "rerank stage ready (m, fp32)", false},
      {"cuda", "1", false, "rerank stage ready (m, fp16)", false},
      {"cuda", "0", false, "rerank stage ready (m, fp32)", false},
      {"cuda", "1", true, "rerank stage ready (m, fp32)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " fp16=" + c.fp16);
    _runtime->device = c.device;
    _runtime->fail_half = c.fail_half;
    ScopedEnv env;
    env.set(RERANK_FP16_ENV, c.fp16);
    LogCapture log;
    // Each case needs a new instance, because the precision is settled during the load and an
    // instance loads only once.
    QueryReranker reranker("m");
    EXPECT_TRUE(reranker.prewarm());
    EXPECT_TRUE(log.contains(c.ready));
    const auto lines = warnings(log);
    EXPECT_EQ(lines.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(lines[0].rfind("rerank fp16 requested but not applied; serving fp32\n", 0), 0u);
    }
  }
}

TEST_F(QueryRerankerTest, APredictionFailureNamesTheQueryByDigestAndTheNextCallPredictsAgain) {
  QueryReranker reranker("m");
  ASSERT_TRUE(reranker.prewarm());
  _runtime->fail_predict = true;
  const std::string query = "secret words " + std::string(88, 'q');  // 100 characters
  LogCapture log;
  EXPECT_EQ(reranker.rescore(query, {{"a", "1"}}), std::nullopt);
  const auto lines = warnings(log);
  ASSERT_EQ(lines.size(), 1u);
  // The digest covers the first 80 characters, not the whole query. The text is plain ASCII, so
  // substr cuts at the same place as the UTF-8 cut in the reranker.
  const std::string expected_head =
      "rerank predict failed for query " + query_log_form(query.substr(0, 80)) + "; serving the un-reranked order\n";
  EXPECT_EQ(lines[0].rfind(expected_head, 0), 0u);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  _runtime->fail_predict = false;
  EXPECT_EQ(reranker.rescore(query, {{"a", "1"}, {"b", "2"}}), (std::vector<std::string>{"b", "a"}));
  // The failed call and the successful one after it, which shows that a prediction failure doesn't
  // disable the stage.
  EXPECT_EQ(_runtime->predictions, 2);
}

TEST_F(QueryRerankerTest, AnAbsentRuntimeIsReportedOnce) {
  _runtime->present = false;
  QueryReranker reranker("m");
  LogCapture log;
  EXPECT_FALSE(reranker.available());
  EXPECT_FALSE(reranker.available());
  // The notice is logged at info level, so it is read from all messages of the logger; warnings()
  // would not return it.
  const auto messages = log.messages("vorna.agents.reranker");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("rerank stage unavailable (", 0), 0u);
  EXPECT_NE(messages[0].find("); recall serves the un-reranked order"), std::string::npos);
}

// Loading may set environment variables for the whole process; a value already chosen for
// HF_HUB_OFFLINE has to survive that.
TEST_F(QueryRerankerTest, TheOfflineDecisionLeavesASetVariableAlone) {
  _env.set("HF_HUB_OFFLINE", "0");
  QueryReranker reranker("m");
  ASSERT_TRUE(reranker.prewarm());
  EXPECT_EQ(env_get("HF_HUB_OFFLINE"), "0");
}

TEST_F(QueryRerankerTest, ManyRecallsDuringPrewarmShareOneLoad) {
  // Keeps the load open while the other threads start, so recalls can arrive in the middle of it.
  // Whichever thread gets the reranker's lock first does the load, so the result doesn't depend on
  // who that is.
  _runtime->hold = true;
  QueryReranker reranker("m");
  std::vector<std::thread> threads;
  std::atomic<int> ranked{0};
  threads.emplace_back([&] { EXPECT_TRUE(reranker.prewarm()); });
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto order = reranker.rescore("q", {{"a", std::to_string(i)}, {"b", "3.5"}});
      // Which id comes first depends on `i` (3 scores below 3.5, 4 above it), so only the presence
      // and size of the order are checked.
      if (order && order->size() == 2) ++ranked;
    });
  }
  _runtime->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(_runtime->load_count(), 1);
  EXPECT_EQ(ranked.load(), 8);
  EXPECT_TRUE(reranker.available());
}

// The forward pass runs with no lock of the reranker held: recalls score at
// once, and none waits for another's pass to end.
TEST_F(QueryRerankerTest, RecallsScoreAtOnceWithNoneWaitingForAnothersPass) {
  QueryReranker reranker("m");
  // Loading first takes the reranker's load lock out of the picture: a wait seen below can then
  // come only from the forward pass.
  ASSERT_TRUE(reranker.prewarm());
  std::vector<std::thread> held;
  // Sized up front, so each thread writes its own element, no reallocation happens and no lock is
  // needed.
  std::vector<std::optional<std::vector<std::string>>> held_orders(3);
  for (int i = 0; i < 3; ++i) {
    held.emplace_back([&, i] { held_orders[i] = reranker.rescore("q", {{"a", "wait"}, {"b", "1"}}); });
  }
  // All three are inside the network together.
  const bool together = _runtime->until_waiting_in_predict(3);
  // An ASSERT here would leave the function with threads still joinable, and destroying those ends
  // the process. EXPECT lets the test go on to release and join them.
  EXPECT_TRUE(together);
  // A fourth is scored while they still wait.
  std::atomic<bool> done{false};
  std::optional<std::vector<std::string>> order;
  std::thread free([&] {
    order = reranker.rescore("q", {{"x", "2"}, {"y", "5"}});
    done = true;
  });
  // Polls for up to about ten seconds instead of joining at once, because a fourth call that
  // really waited for the others would never finish before release_predict() below.
  for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load()) << "a recall waited for another's forward pass";
  _runtime->release_predict();
  free.join();
  for (auto& t : held) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"y", "x"}));
  // "wait" scores 0 once released and "1" scores 1, so b comes first in each held call.
  for (const auto& o : held_orders) EXPECT_EQ(o, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(_runtime->predictions.load(), 4);
}

TEST(SharedRerankerTest, IsOneInstancePerProcessUntilReset) {
  // Drops an instance that an earlier test may have left, so the identity checks start from a new
  // one.
  reset_shared_reranker_for_tests();
  QueryReranker& first = shared_reranker();
  EXPECT_EQ(&first, &shared_reranker());
  EXPECT_EQ(first.model_name(), embeddings::RERANK_MODEL);
  std::vector<std::thread> threads;
  std::vector<QueryReranker*> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &shared_reranker(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &first);
  // After this `first` and the pointers in `seen` dangle, so nothing may use them below.
  reset_shared_reranker_for_tests();
}

// ---- Our runtime over the BERT cross-encoder ------------------------------------------

constexpr const char* kFixtureRepo = "cross-encoder/tiny-fixture";
// Given to the test hub server as the revision it serves, and expected again as the directory name
// under "snapshots" once the model has been downloaded.
constexpr const char* kFixtureRevision = "0123456789abcdef0123456789abcdef01234567";

class BertRerankerTest : public ::testing::Test {
 protected:
  // Passing null makes sure the built-in runtime is in the slot, whatever was installed before.
  void SetUp() override { set_cross_encoder_runtime(nullptr); }
  // Four pairs, the last one longer than the model's 20 tokens.
  static Json pairs() {
    // The pairs share one query because rescore takes a single query; the test below must pass the
    // same words, or its scores wouldn't match the reference.
    const std::string q = "query about cats";
    return Json::array({Json::array({q, "a document about cats"}), Json::array({q, "the lazy dog is it"}),
                        Json::array({q, "hello world"}),
                        Json::array({q, "the quick brown fox jumps over the lazy dog the quick brown fox and "
                                        "the lazy dog jumps over the quick brown fox again"})});
  }
};

TEST_F(BertRerankerTest, OrdersPairsByTheReferenceLogits) {
  embeddings::testing::Fixture fixture("cross", pairs());
  ScopedEnv env;
  // The cache variable points at the fixture's hub directory and offline mode is on, so the model
  // has to come from those files.
  env.set("HUGGINGFACE_HUB_CACHE", fixture.hub.string()).set("HF_HUB_OFFLINE", "1").unset(RERANK_FP16_ENV);
  QueryReranker reranker(kFixtureRepo);
  LogCapture log;
  RescoreItems items;
  std::vector<std::pair<double, std::string>> expected;
  for (std::size_t i = 0; i < pairs().size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    items.emplace_back(id, pairs()[i][1].get<std::string>());
    expected.emplace_back(fixture.reference["items"][i]["logits"][0].get<double>(), id);
  }
  // Added to the items only and not to the scored expectations, since it has no logit; its id is
  // appended after the sort because unreadable ids come last.
  items.emplace_back("sealed", "[ENCRYPTED]");
  // Sorts the reference logits the way the reranker does, highest first and stable, so equal
  // logits would also be expected in input order.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> expected_ids;
  for (const auto& [score, id] : expected) expected_ids.push_back(id);
  expected_ids.push_back("sealed");
  EXPECT_EQ(reranker.rescore("query about cats", items), expected_ids);
  EXPECT_TRUE(log.contains(std::string("rerank stage ready (") + kFixtureRepo + ", fp32)"));
}

TEST_F(BertRerankerTest, AModelOnlyOnTheHubLoadsAtTheSecondAttempt) {
  embeddings::testing::Fixture fixture("cross", Json::array());
  // An empty cache makes the local attempt fail, which is what leads to the download.
  vorna::testing::TempDir cache;
  vorna::testing::TempDir work;
  embeddings::testing::HubServer hub(fixture.snapshot, work / "requests.log", kFixtureRepo, kFixtureRevision);
  ScopedEnv env;
  // The endpoint sends hub requests to the test server. HF_HUB_OFFLINE must be unset, as offline
  // mode would keep the second attempt from fetching anything.
  env.set("HUGGINGFACE_HUB_CACHE", cache.path().string())
      .set("HF_ENDPOINT", hub.endpoint())
      .unset("HF_HUB_OFFLINE")
      .unset(RERANK_FP16_ENV);
  QueryReranker reranker(kFixtureRepo);
  LogCapture log;
  ASSERT_TRUE(reranker.prewarm());
  // Compares the logger's complete output, so a line about the failed local attempt would fail the
  // test.
  EXPECT_EQ(log.messages("vorna.agents.reranker"),
            std::vector<std::string>{std::string("rerank stage ready (") + kFixtureRepo + ", fp32)"});
  // The hub cache turns the slash of a repository name into two dashes, so this path shows that
  // the weights were fetched and stored under the served revision.
  EXPECT_TRUE(fs::exists(cache / "models--cross-encoder--tiny-fixture" / "snapshots" / kFixtureRevision /
                         "model.safetensors"));
  // One item has just one possible order, so the check is that the downloaded model can score at
  // all.
  EXPECT_TRUE(reranker.rescore("q", {{"a", "hello world"}}).has_value());
}

TEST_F(BertRerankerTest, ATruncatedWeightsFileFailsTheLoadCleanly) {
  embeddings::testing::Fixture fixture("cross", Json::array());
  vorna::testing::TempDir copy;
  fs::copy(fixture.snapshot, copy.path(), fs::copy_options::recursive);  // follows the blob links
  const fs::path weights = copy / "model.safetensors";
  const std::string bytes = vorna::testing::read_file(weights);
  fs::remove(weights);
  // Half of the bytes leaves a file that exists but can't be read in full, so the failure arises
  // while loading the weights and not from a missing file.
  vorna::testing::write_file(weights, bytes.substr(0, bytes.size() / 2));
  ScopedEnv env;
  // Offline mode and a cache path that doesn't exist keep both attempts on the damaged copy, which
  // is named by its directory.
  env.set("HF_HUB_OFFLINE", "1").set("HUGGINGFACE_HUB_CACHE", (copy / "no-cache").string());
  QueryReranker reranker(copy.path().string());
  LogCapture log;
  EXPECT_FALSE(reranker.prewarm());
  EXPECT_FALSE(reranker.available());
  const auto lines = warnings(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to load; stage disabled for this process"), std::string::npos);
  // The failed state is final, so a later rescore gives no order instead of throwing, and a recall
  // would keep its own order.
  EXPECT_EQ(reranker.rescore("q", {{"a", "hello"}}), std::nullopt);
}

}  // namespace
}  // namespace vorna::retrieval
