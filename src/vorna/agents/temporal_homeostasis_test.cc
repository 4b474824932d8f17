/*
 * Checks the arithmetic and the read side of the homeostasis engine against figures worked out by
 * hand. Plain records are built directly for the health and report-form cases; the engine cases
 * run over a small in-memory graph with a fake clock and seeded generators, so that times and
 * draws repeat. States arise in two ways: through the update calls, where the averages are
 * followed step by step, or written straight into the engine under its mutex, where corrections,
 * concerns and the score are wanted for exact inputs. Graph changes are made under the graph
 * mutex, and it is released before an update is called.
 */
#include "vorna/agents/temporal_homeostasis.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "graph_fixtures.h"

namespace vorna::agents {

// Puts the engine's states where a test needs them.
struct MSTHEngineTestPeer {
  // Runs `f` on the fast, medium and slow states, in that order, with the engine's mutex held. The
  // mutex is not recursive, so `f` must not call a member of the same engine that locks; it should
  // touch the three references and not keep them.
  template <class F>
  static void edit(MSTHEngine& engine, F&& f) {
    std::lock_guard guard(engine._mutex);
    f(engine._fast, engine._medium, engine._slow);
  }
};

namespace {

using vorna::testing::make_edge;
using vorna::testing::make_node;

// Leaves correction, gain and data points at their defaults, since deviation and health depend on
// the average, the target and the details alone.
ScaleState state_of(double ema, double target, Json details = Json::object()) {
  ScaleState s;
  s.ema_value = ema;
  s.target = target;
  s.details = std::move(details);
  return s;
}

// ---- Records ---------------------------------------------------------------------------

TEST(ScaleStateTest, DeviationAndHealth) {
  struct Case {
    double ema, target;
    Json details;
    double deviation;
    bool healthy;
  };
  // Expected deviations that are not exact in binary are written as the same subtraction, so that
  // EXPECT_EQ can compare without a tolerance. Rounding decides two rows: 0.4 - 0.3 comes out just
  // above 0.1 and 0.5 - 0.4 just below it, although both are 0.1 on paper.
  const Case cases[] = {
      {0.0, 0.0, Json::object(), 0.0, true},
      {0.75, 0.5, Json{{"healthy_threshold", 0.25}}, 0.25, true},  // equality is healthy
      {0.75, 0.5, Json::object(), 0.25, false},                    // default threshold 0.1
      {0.25, 0.5, Json::object(), 0.25, false},                    // no sign
      {0.3, 0.4, Json::object(), 0.4 - 0.3, false},                // a hair over 0.1
      {0.5, 0.4, Json::object(), 0.5 - 0.4, true},                 // a hair under 0.1
      {0.2, 0.2, Json{{"healthy_threshold", 0.0}}, 0.0, true},
      {0.2000001, 0.2, Json{{"healthy_threshold", 0.0}}, 0.2000001 - 0.2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ema << " vs " << c.target);
    const auto s = state_of(c.ema, c.target, c.details);
    EXPECT_EQ(s.deviation(), c.deviation);
    EXPECT_EQ(s.is_healthy(), c.healthy);
  }
  // Building the state accepts the text threshold; the failure comes when is_healthy reads it as a
  // number.
  EXPECT_THROW(state_of(0.1, 0.0, Json{{"healthy_threshold", "x"}}).is_healthy(), std::exception);
}

TEST(MSTHReportTest, DefaultAndRoundedMapForms) {
  MSTHReport report;
  const Json plain = report.to_dict();
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison fixes the order of the members as well as
  // their names.
  for (const auto& [key, value] : plain.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "overall_homeostasis", "concerns", "scales", "corrections"}));
  const std::string stamp = plain["timestamp"].get<std::string>();
  // The last six characters are the offset, which shows that the time is written as UTC whatever
  // moment the default took.
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
  EXPECT_EQ(plain["overall_homeostasis"], 1.0);
  EXPECT_TRUE(plain["concerns"].empty() && plain["scales"].empty() && plain["corrections"].empty());

  report.timestamp = Timestamp::from_micros(1767225600000000);
  // The two values are 0.000016 apart: they round to 0.1235 and 0.1234, yet the deviation prints
  // as 0.0, because it is rounded from the exact difference and not taken between the rounded
  // figures.
  ScaleState fast = state_of(0.123456, 0.12344);
  fast.scale = retrieval::HomeostasisScale::FAST;
  fast.correction = FAST_ALPHA;
  fast.data_points = 7;
  report.scales[retrieval::HomeostasisScale::FAST] = fast;
  // MEDIUM is left out on purpose of the expected text: the map form lists the scales the report
  // holds and fills in none.
  report.scales[retrieval::HomeostasisScale::SLOW] = ScaleState{retrieval::HomeostasisScale::SLOW};
  report.overall_homeostasis = 0.66666;
  report.concerns = {"c1"};
  // The magnitude has five decimals and must come out with all five, since corrections pass
  // through unrounded while the report's own reals are cut to four places.
  report.corrections[retrieval::HomeostasisScale::MEDIUM] = Json{{"type", "t"}, {"magnitude", 1.23456}};
  EXPECT_EQ(json_dump(report.to_dict()),
            "{\"timestamp\": \"2026-01-01T00:00:00+00:00\", \"overall_homeostasis\": 0.6667, \"concerns\": [\"c1\"], "
            "\"scales\": {\"fast\": {\"ema_value\": 0.1235, \"target\": 0.1234, \"correction\": 0.1667, \"gain\": 1.0, "
            "\"deviation\": 0.0, \"is_healthy\": true, \"data_points\": 7}, \"slow\": {\"ema_value\": 0.0, "
            "\"target\": 0.0, \"correction\": 0.0, \"gain\": 1.0, \"deviation\": 0.0, \"is_healthy\": true, "
            "\"data_points\": 0}}, \"corrections\": {\"medium\": {\"type\": \"t\", \"magnitude\": 1.23456}}}");
}

// ---- Engine ----------------------------------------------------------------------------

class EngineTest : public ::testing::Test {
 protected:
  // Declared before the engine, as is the clock: the engine refers to both, and members are
  // destroyed in reverse order, so it goes first.
  core::MemoryGraph graph;
  FakeClock clock;
  MSTHEngine engine{graph, nullptr, std::mt19937_64(7), &clock};

  // The classification is set before the node enters the graph, so the graph never holds it with
  // another one.
  void add_node(const std::string& id,
                core::EpistemicClassification c = core::EpistemicClassification::FACT) {
    auto node = make_node(id);
    node->epistemic.classification = c;
    std::lock_guard guard(graph.access_mutex());
    graph.add_node(node, true, false);
  }
  // `count` edges between two nodes, each with effective weight `w`.
  void add_edges(int count, double w, const std::string& prefix = "e") {
    // The mutex is held across the node checks and the whole batch of edges. Calls may be repeated
    // in one test, as the two end nodes are added once, but each call needs its own prefix or the
    // edge ids would repeat.
    std::lock_guard guard(graph.access_mutex());
    if (!graph.has_node("a")) graph.add_node(make_node("a"), true, false);
    if (!graph.has_node("b")) graph.add_node(make_node("b"), true, false);
    for (int i = 0; i < count; ++i) {
      auto edge = make_edge(prefix + std::to_string(i), "a", "b");
      edge->weight = core::WeightMetadata{w, w, w, w, w - 0.5};
      graph.add_edge(edge, false);
    }
  }
};

// For {1, 2, 3, 4} the differences over all ordered pairs add up to 20, and 20 / (2 * 16 * 2.5) =
// 0.25. With everything in one of n values the result is (n - 1) / n, hence 0.5, 0.667 and 0.75.
// The row {10, 0, 0, 0} is given in descending order to show that the input need not be sorted.
TEST_F(EngineTest, GiniTable) {
  struct Case {
    std::vector<double> values;
    double gini;
  };
  const Case cases[] = {{{1, 2, 3, 4}, 0.25}, {{0, 10}, 0.5}, {{0, 0, 10}, 0.6666666666666667},
                        {{10, 0, 0, 0}, 0.75}, {{5, 5, 5}, 0.0},   {{7}, 0.0},
                        {{}, 0.0},             {{0, 0, 0}, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.size());
    EXPECT_NEAR(MSTHEngine::_compute_gini(c.values), c.gini, 1e-15);
  }
}

TEST_F(EngineTest, FastUpdates) {
  // Absent and empty counts are no observation: neither the data points nor the update time may
  // move, or a quiet period would look like evidence.
  auto s = engine.update_fast(std::nullopt);
  EXPECT_EQ(s.data_points, 0);
  EXPECT_FALSE(s.last_updated.has_value());
  s = engine.update_fast(std::map<std::string, std::int64_t>{});
  EXPECT_EQ(s.data_points, 0);

  // One domain has no inequality to measure, so the point is counted while the average stays at
  // its starting value, the target 0.4.
  s = engine.update_fast(std::map<std::string, std::int64_t>{{"only", 5}});
  EXPECT_EQ(s.data_points, 1);
  EXPECT_EQ(s.details["domains"], 1);
  EXPECT_EQ(s.ema_value, FAST_TARGET_GINI);
  EXPECT_FALSE(s.details.contains("raw_gini"));

  // A new engine, because the shared one already holds a data point and the figures below start
  // from an untouched average.
  MSTHEngine fresh(graph, nullptr, std::mt19937_64(1), &clock);
  const std::map<std::string, std::int64_t> counts{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  s = fresh.update_fast(counts);
  // The first reading is blended with the starting value and does not replace it: 0.4 + (0.25 -
  // 0.4) / 6 = 0.375. The correction is the average less the target, -0.025.
  EXPECT_NEAR(s.ema_value, 0.375, 1e-15);
  EXPECT_NEAR(s.correction, -0.025, 1e-15);
  EXPECT_EQ(s.data_points, 1);
  EXPECT_EQ(s.last_updated, clock.now());
  // The threshold prints as 0.29999999999999993 because it is 0.7 - 0.4 in binary floating point.
  EXPECT_EQ(json_dump(s.details),
            "{\"healthy_threshold\": 0.29999999999999993, \"domains\": 4, \"raw_gini\": 0.25, "
            "\"total_activations\": 10}");
  s = fresh.update_fast(counts);
  // The same reading again closes another sixth of the gap: 0.375 - 0.125 / 6 = 0.3541667.
  EXPECT_NEAR(s.ema_value, 0.3541667, 1e-7);
  // A later single domain keeps the full update's figures.
  s = fresh.update_fast(std::map<std::string, std::int64_t>{{"x", 9}});
  EXPECT_EQ(s.details["domains"], 1);
  EXPECT_EQ(s.details["raw_gini"], 0.25);
  EXPECT_EQ(s.details["total_activations"], 10);

  MSTHEngine zeros(graph, nullptr, std::mt19937_64(1), &clock);
  // Unlike empty counts, two domains with zero activations are a reading: their Gini coefficient
  // is 0, which pulls the average down to 0.4 * 5/6.
  s = zeros.update_fast(std::map<std::string, std::int64_t>{{"x", 0}, {"y", 0}});
  EXPECT_NEAR(s.ema_value, 0.4 * 5.0 / 6.0, 1e-15);
  EXPECT_EQ(s.details["raw_gini"], 0.0);
  EXPECT_EQ(s.details["total_activations"], 0);
  // The fast scale is healthy up to exactly the imbalance threshold.
  EXPECT_TRUE(state_of(0.7, 0.4, Json{{"healthy_threshold", 0.7 - 0.4}}).is_healthy());
}

TEST_F(EngineTest, MediumUpdates) {
  add_edges(9, 0.5);
  auto s = engine.update_medium();  // nine weights: the short path
  EXPECT_EQ(s.data_points, 1);
  EXPECT_EQ(s.details["sample_size"], 9);
  EXPECT_EQ(s.gain, 1.0);
  EXPECT_EQ(s.ema_value, MEDIUM_CV_TARGET);
  EXPECT_FALSE(s.details.contains("raw_cv"));

  // The tenth weight reaches the minimum for a full update. Equal weights have a variation of 0,
  // so the average becomes 0.5 * 71/72 = 0.49306. The gain moves against the correction by the
  // drift rate: 1 + 0.02 * 0.00694 = 1.0001389. The new prefix keeps the edge id distinct.
  add_edges(1, 0.5, "tenth");
  s = engine.update_medium();
  EXPECT_NEAR(s.ema_value, 0.4930555555555556, 1e-15);
  EXPECT_NEAR(s.correction, -0.00694444444444442, 1e-15);
  EXPECT_NEAR(s.gain, 1.0001389, 1e-7);
  EXPECT_EQ(s.details["mean_weight"], 0.5);
  EXPECT_EQ(s.details["std_weight"], 0.0);
  EXPECT_EQ(s.details["raw_cv"], 0.0);

  core::MemoryGraph spread_graph;
  {
    std::lock_guard guard(spread_graph.access_mutex());
    spread_graph.add_node(make_node("a"), true, false);
    spread_graph.add_node(make_node("b"), true, false);
    for (int i = 0; i < 10; ++i) {
      // Five weights of 0.1 and five of 0.9 have mean 0.5 and, dividing by n - 1, deviation
      // sqrt(1.6 / 9) = 0.4216; dividing by n would give 0.4. The ten edges fit in the sample, so
      // the draw cannot change the outcome.
      const double w = i < 5 ? 0.1 : 0.9;
      auto edge = make_edge("s" + std::to_string(i), "a", "b");
      edge->weight = core::WeightMetadata{w, w, w, w, w - 0.5};
      spread_graph.add_edge(edge, false);
    }
  }
  MSTHEngine spread(spread_graph, nullptr, std::mt19937_64(3), &clock);
  s = spread.update_medium();
  // Variation 0.843274 gives 0.5 + 0.343274 / 72 = 0.5047677, and the gain falls to 1 - 0.02 *
  // 0.0047677. The average uses the unrounded variation: the 0.8433 shown in the details would
  // miss this tolerance.
  EXPECT_NEAR(s.ema_value, 0.5047677, 1e-7);
  EXPECT_NEAR(s.gain, 0.9999046, 1e-7);
  EXPECT_EQ(json_dump(s.details), "{\"healthy_threshold\": 0.3, \"sample_size\": 10, \"mean_weight\": 0.5, "
                              "\"std_weight\": 0.4216, \"raw_cv\": 0.8433}");
}

// Covers both sides of the sample size: 500 edges are taken whole, and with 501 the result still
// has 500. A sample size of zero and a graph without edges both give an empty list.
TEST_F(EngineTest, EdgeSampleSizesAndRemovedEdges) {
  add_edges(500, 0.5);
  auto weights = engine._sample_edge_weights(500);
  EXPECT_EQ(weights.size(), 500u);
  add_edges(1, 0.5, "extra");
  weights = engine._sample_edge_weights(500);
  EXPECT_EQ(weights.size(), 500u);
  EXPECT_EQ(engine.update_medium().details["sample_size"], 500);
  EXPECT_TRUE(MSTHEngine(graph)._sample_edge_weights(0).empty());
  core::MemoryGraph empty;
  EXPECT_TRUE(MSTHEngine(empty)._sample_edge_weights(500).empty());
}

TEST_F(EngineTest, SlowDistributionDensityAndBaselines) {
  auto s = engine.update_slow();  // an empty graph fixes zero baselines
  EXPECT_EQ(s.data_points, 1);
  EXPECT_EQ(s.details["baseline_density"], 0.0);
  EXPECT_EQ(s.details["epistemic_distribution"], Json::object());
  // Added before the facts, so that speculation must lead the distribution, which follows first
  // appearance.
  add_node("s1", core::EpistemicClassification::SPECULATION);
  for (const char* id : {"f1", "f2", "f3"}) add_node(id);
  s = engine.update_slow();
  EXPECT_EQ(json_dump(s.details["epistemic_distribution"]), "{\"speculation\": 0.25, \"fact\": 0.75}");
  EXPECT_EQ(s.details["density_drift"], 0.0);  // the zero baseline is never replaced
  EXPECT_EQ(s.details["speculation_drift"], 0.25);

  // Baseline 0.1, later 0.4: one update moves the average by 0.3 / 2016.
  core::MemoryGraph g2;
  MSTHEngine e2(g2, nullptr, std::mt19937_64(1), &clock);
  // The fixture's helper writes to the shared graph; this one does the same for the second graph.
  auto add_to = [&](const std::string& id, core::EpistemicClassification c) {
    auto node = make_node(id);
    node->epistemic.classification = c;
    std::lock_guard guard(g2.access_mutex());
    g2.add_node(node, true, false);
  };
  add_to("n0", core::EpistemicClassification::SPECULATION);
  for (int i = 1; i < 10; ++i) add_to("n" + std::to_string(i), core::EpistemicClassification::FACT);
  {
    std::lock_guard guard(g2.access_mutex());
    // The edges run twice round the ring n0 to n9, giving 20 edges on 10 nodes and a density of
    // 2.0.
    for (int i = 0; i < 20; ++i) {
      g2.add_edge(make_edge("d" + std::to_string(i), "n" + std::to_string(i % 10), "n" + std::to_string((i + 1) % 10)),
                  false);
    }
  }
  s = e2.update_slow();
  EXPECT_EQ(s.details["baseline_speculation_ratio"], 0.1);
  EXPECT_EQ(s.details["baseline_density"], 2.0);
  // The first slow update is measured against the baselines it has just set, so its drift is zero.
  EXPECT_EQ(s.ema_value, 0.0);
  {
    std::lock_guard guard(g2.access_mutex());
    // Turns three of the nine facts into speculation, raising the share from 1 in 10 to 4 in 10.
    for (int i = 1; i <= 3; ++i) {
      auto node = g2.get_node("n" + std::to_string(i));
      node->epistemic.classification = core::EpistemicClassification::SPECULATION;
      g2.update_node(node, false);
    }
    for (int i = 0; i < 10; ++i) g2.remove_edge("d" + std::to_string(i));
  }
  s = e2.update_slow();
  EXPECT_NEAR(s.ema_value, 0.3 / 2016.0, 1e-18);
  EXPECT_EQ(s.details["current_speculation_ratio"], 0.4);
  // The two drifts are measured differently: speculation as a plain difference, 0.4 - 0.1, and
  // density relative to its baseline, |1.0 - 2.0| / 2.0 = 0.5.
  EXPECT_EQ(s.details["speculation_drift"], 0.3);
  EXPECT_EQ(s.details["current_density"], 1.0);
  EXPECT_EQ(s.details["density_drift"], 0.5);
  EXPECT_EQ(s.data_points, 2);
}

// With the share held at 0.2 the drift is 0.1, and after n updates the average is 0.1 * (1 -
// (2015/2016)^n). It passes 0.05 once the power drops below one half, at n > 1397.04, so update
// 1398 is the first unhealthy one. A change to the slow weight or threshold moves this number.
TEST_F(EngineTest, SlowScaleTurnsUnhealthyAtUpdate1398) {
  add_node("s0", core::EpistemicClassification::SPECULATION);
  for (int i = 1; i < 10; ++i) add_node("f" + std::to_string(i));
  engine.update_slow();  // baseline share 0.1
  {
    std::lock_guard guard(graph.access_mutex());
    auto node = graph.get_node("f1");
    node->epistemic.classification = core::EpistemicClassification::SPECULATION;
    graph.update_node(node, false);
  }
  int first_unhealthy = 0;
  // The count leaves out the baseline update above. The bound lies just past the expected value,
  // and a result of 0 would mean that the scale stayed healthy throughout.
  for (int update = 1; update <= 1400 && first_unhealthy == 0; ++update) {
    if (!engine.update_slow().is_healthy()) first_unhealthy = update;
  }
  EXPECT_EQ(first_unhealthy, 1398);
}

TEST_F(EngineTest, NewEngineReadsNeutral) {
  EXPECT_TRUE(engine.get_corrections().empty());
  const auto report = engine.get_report();
  EXPECT_EQ(report.overall_homeostasis, 1.0);
  EXPECT_TRUE(report.concerns.empty());
  EXPECT_TRUE(report.corrections.empty());
  EXPECT_EQ(report.scales.size(), 3u);
  EXPECT_EQ(report.timestamp, clock.now());
  EXPECT_EQ(json_dump(engine.get_status()),
            "{\"fast\": {\"ema\": 0.4, \"healthy\": true, \"data_points\": 0}, \"medium\": {\"ema\": 0.5, "
            "\"gain\": 1.0, \"healthy\": true, \"data_points\": 0}, \"slow\": {\"ema\": 0.0, \"healthy\": true, "
            "\"data_points\": 0}}");
  // Null marks a baseline not yet taken, which differs from the 0.0 that an empty graph gives on
  // its first slow update.
  EXPECT_EQ(engine.slow_state().details["baseline_speculation_ratio"], nullptr);
}

TEST_F(EngineTest, CorrectionsConcernsAndScoreTable) {
  // One row of states to plant and what the readers must make of them. A correction and a concern
  // are separate outcomes, so rows exist with one, both or neither.
  struct Case {
    const char* name;
    double fast_ema, medium_ema, medium_gain, slow_ema;
    Json slow_details;  // merged over the slow state's
    std::int64_t points;
    std::string corrections;  // dumped, keyed by scale text
    std::vector<std::string> concerns;
    double overall;
  };
  const Json no_drift = Json::object();
  // The scores weigh fast, medium and slow by 0.3, 0.4 and 0.3, and a scale's part falls linearly
  // from full at its target to nothing at its health threshold. A fast average of 0.6 is 0.2 off
  // with 0.3 allowed: 0.3 * (1 - 2/3) + 0.7 = 0.8. The gain rows bracket the medium record,
  // present at 1.05 and absent at 1.0499. The slow record follows the size of the average, while
  // the slow concern follows the drifts in the details.
  const Case cases[] = {
      {"fewer than 3 points", 0.9, 0.9, 1.5, 0.5, no_drift, 2, "{}", {}, 0.0},
      {"fast correction 0.2, healthy", 0.6, 0.5, 1.0, 0.0, no_drift, 3,
       "{\"fast\": {\"type\": \"domain_rebalance\", \"magnitude\": 0.2, \"details\": {\"gini_ema\": 0.6, "
       "\"recommendation\": \"Boost under-activated domains in retrieval\"}}}",
       {},
       0.3 * (1.0 - 0.19999999999999996 / 0.29999999999999993) + 0.7},
      {"fast under target: concern, no record", 0.05, 0.5, 1.0, 0.0, no_drift, 3, "{}",
       {"Domain activation imbalance (Gini EMA=0.05, target=0.40)"}, 0.7},
      {"medium gain 1.05", 0.4, 0.5, 1.05, 0.0, no_drift, 3,
       "{\"medium\": {\"type\": \"weight_gain_normalization\", \"magnitude\": 1.05, \"details\": {\"cv_ema\": 0.5, "
       "\"recommendation\": \"Apply gain factor to edge decay rates\"}}}",
       {},
       1.0},
      {"medium gain 0.95", 0.4, 0.9, 0.95, 0.0, no_drift, 3,
       "{\"medium\": {\"type\": \"weight_gain_normalization\", \"magnitude\": 0.95, \"details\": {\"cv_ema\": 0.9, "
       "\"recommendation\": \"Reduce decay rate gain factor\"}}}",
       {"Edge weight distribution drift (CV EMA=0.90, target=0.50, gain=0.95)"}, 0.6},
      {"medium gain 1.0499", 0.4, 0.5, 1.0499, 0.0, no_drift, 3, "{}", {}, 1.0},
      {"slow alert without concern", 0.4, 0.5, 1.0, 0.06, Json{{"speculation_drift", 0.03}, {"density_drift", 0.1}},
       3,
       "{\"slow\": {\"type\": \"structural_alert\", \"magnitude\": 0.06, \"details\": {\"speculation_drift\": 0.03, "
       "\"density_drift\": 0.1, \"recommendation\": \"Review epistemic health and graph structure\"}}}",
       {},
       0.7},
      {"slow concern, both parts", 0.4, 0.5, 1.0, -0.06, Json{{"speculation_drift", 0.12}, {"density_drift", 0.25}},
       3,
       "{\"slow\": {\"type\": \"structural_alert\", \"magnitude\": 0.06, \"details\": {\"speculation_drift\": 0.12, "
       "\"density_drift\": 0.25, \"recommendation\": \"Review epistemic health and graph structure\"}}}",
       {"Structural drift detected: speculation drift=+0.12, density drift=25.0%"}, 0.7},
      {"slow concern, negative drift, density at 0.2", 0.4, 0.5, 1.0, 0.06,
       Json{{"speculation_drift", -0.07}, {"density_drift", 0.2}}, 3,
       "{\"slow\": {\"type\": \"structural_alert\", \"magnitude\": 0.06, \"details\": {\"speculation_drift\": -0.07, "
       "\"density_drift\": 0.2, \"recommendation\": \"Review epistemic health and graph structure\"}}}",
       {"Structural drift detected: speculation drift=-0.07"}, 0.7},
      {"fast at its threshold", 0.7, 0.5, 1.0, 0.0, no_drift, 3,
       "{\"fast\": {\"type\": \"domain_rebalance\", \"magnitude\": 0.3, \"details\": {\"gini_ema\": 0.7, "
       "\"recommendation\": \"Boost under-activated domains in retrieval\"}}}",
       {},
       0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row, so that nothing planted for one row reaches the next.
    MSTHEngine e(graph, nullptr, std::mt19937_64(1), &clock);
    MSTHEngineTestPeer::edit(e, [&](ScaleState& fast, ScaleState& medium, ScaleState& slow) {
      fast.ema_value = c.fast_ema;
      // Derived from the average and clamped to [-1, 1] to keep the planted state consistent, as
      // the fast record depends on the correction: 0.6 yields a magnitude of 0.2, and 0.05 yields
      // -0.35 and no record.
      fast.correction = std::max(-1.0, std::min(1.0, c.fast_ema - fast.target));
      medium.ema_value = c.medium_ema;
      medium.gain = c.medium_gain;
      slow.ema_value = c.slow_ema;
      slow.correction = c.slow_ema;
      // Merged key by key, so that entries the engine put there itself, such as the baselines,
      // survive.
      for (const auto& [key, value] : c.slow_details.items()) slow.details[key] = value;
      fast.data_points = medium.data_points = slow.data_points = c.points;
    });
    Json dumped = Json::object();
    for (const auto& [scale, record] : e.get_corrections()) dumped[std::string(to_string(scale))] = record;
    EXPECT_EQ(json_dump(dumped), c.corrections);
    const auto report = e.get_report();
    EXPECT_EQ(report.concerns, c.concerns);
    // With too few points the row checks just the absence of corrections and concerns; its score
    // of 0.0 is a filler and is not compared.
    if (std::string(c.name) != "fewer than 3 points") {
      EXPECT_NEAR(report.overall_homeostasis, c.overall, 1e-12);
    }
  }
}

TEST_F(EngineTest, ReadersGetCopies) {
  MSTHEngineTestPeer::edit(engine, [](ScaleState& fast, ScaleState&, ScaleState&) {
    // A correction of 0.2 with three points is enough for a fast record to exist, which the
    // lookups by scale below rely on.
    fast.correction = 0.2;
    fast.data_points = 3;
  });
  auto first = engine.get_corrections();
  // Changes the returned record; a second read must still give 0.2, or one reader could alter what
  // another sees.
  first[retrieval::HomeostasisScale::FAST]["magnitude"] = 9.0;
  EXPECT_EQ(engine.get_corrections().at(retrieval::HomeostasisScale::FAST)["magnitude"], 0.2);
  auto held = engine.fast_state();
  const auto report = engine.get_report();
  // Moves the engine on to a fourth point after the state and the report were taken, so that a
  // shared state would show up as 4 in either of them.
  engine.update_fast(std::map<std::string, std::int64_t>{{"a", 1}, {"b", 3}});
  EXPECT_EQ(held.data_points, 3);
  EXPECT_EQ(report.scales.at(retrieval::HomeostasisScale::FAST).data_points, 3);  // a report keeps its moment
  EXPECT_EQ(engine.fast_state().data_points, 4);
  EXPECT_EQ(engine.fast_state_details()["domains"], 2);
}

}  // namespace
}  // namespace vorna::agents
