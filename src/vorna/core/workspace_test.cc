/*
 * Pins down the observable behaviour of a workspace in which nominated node ids compete for a
 * bounded number of slots. Signals are composed into a score, the score decides entry, boost or
 * eviction, and the activation then decays with a clock the tests move by hand. Results are read
 * back through views, snapshots, statistics and a bounded history, often compared as exact JSON
 * text or exact doubles, so key order, rounding and the order of arithmetic are part of what is
 * checked. The admission tests share a fixture that owns the clock, which must outlive each
 * manager built on it. The last group attaches scripted managers to an agent mixin that reorders
 * memory nodes by activation, including while another thread swaps the manager.
 */
#include "vorna/core/workspace.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Runs the callable and hands back the error text for comparison. A call that does not throw
// yields a marker that matches no expected message, and an exception of another type passes
// through and fails the test.
template <class F>
std::string invalid_value_message(F&& f) {
  try {
    f();
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "<no InvalidValueError>";
}

Signals recall(double strength) { return {{"recall", strength}}; }

// Only the recall weight counts, so a nomination's score is its recall
// strength exactly.
WorkspaceConfig::Options recall_only() {
  // The recall weight keeps its default of 1.0. The weights therefore add up to 1.0, and dividing
  // by that total leaves the strength as it was.
  WorkspaceConfig::Options o;
  o.w_event = o.w_agent = o.w_goal = o.w_affect = o.w_recency = 0.0;
  return o;
}

// ---- Configuration ---------------------------------------------------------------

TEST(WorkspaceConfigTest, DefaultsAndWeights) {
  WorkspaceConfig config;
  EXPECT_EQ(config.capacity(), 32);
  EXPECT_EQ(config.half_life_s(), 1800.0);
  EXPECT_EQ(config.history_size(), 64);
  EXPECT_EQ(json_dump(config.weights()),
            R"({"recall": 1.0, "event": 0.8, "agent": 0.6, "goal": 0.7, "affect": 0.4, "recency": 0.3})");
}

TEST(WorkspaceConfigTest, CapacityIsClampedSilently) {
  // Values outside 16 to 64 move to the nearer bound and raise no error: -5 and 0 become 16, 100
  // becomes 64.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 16}, {1, 16}, {-5, 16}, {16, 16},
                                                         {40, 40}, {64, 64}, {100, 64}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    WorkspaceConfig::Options o;
    o.capacity = given;
    EXPECT_EQ(WorkspaceConfig(o).capacity(), expected);
  }
}

// Each case starts from the default options and changes only what its lambda touches. The full
// message is compared, so the order of the checks matters whenever a value or a pair of values
// breaks more than one rule.
TEST(WorkspaceConfigTest, ChecksInOrderFirstFailureOnly) {
  struct Case {
    std::string name;
    std::function<void(WorkspaceConfig::Options&)> change;
    std::string message;  // empty: accepted
  };
  // The margin passes through two checks. 0.99 is above 0 and fails only the second one, while 0
  // and -1 stop at the first. NaN must land in the "must be > 0" or "must be >= 0" branch, which
  // works only if the check refuses whatever is not greater, since each ordered comparison with
  // NaN is false. Infinity is refused for a weight but accepted for a half-life, where it switches
  // decay off.
  const Case cases[] = {
      {"history 0", [](auto& o) { o.history_size = 0; }, "WorkspaceConfig.history_size must be > 0"},
      {"tick 0", [](auto& o) { o.decay_tick_s = 0.0; }, "WorkspaceConfig.decay_tick_s must be > 0"},
      {"margin 1.0", [](auto& o) { o.entry_margin = 1.0; }, ""},
      {"margin 0.99", [](auto& o) { o.entry_margin = 0.99; },
       "WorkspaceConfig.entry_margin must be >= 1.0 (a margin below 1 rewards weaker challengers)"},
      {"margin 0", [](auto& o) { o.entry_margin = 0.0; }, "WorkspaceConfig.entry_margin must be > 0"},
      {"margin -1", [](auto& o) { o.entry_margin = -1.0; }, "WorkspaceConfig.entry_margin must be > 0"},
      {"half-life before weight",
       [](auto& o) {
         // Both fields are bad, and only the half-life is reported because it is checked before
         // the weights.
         o.half_life_s = 0.0;
         o.w_goal = -1.0;
       },
       "WorkspaceConfig.half_life_s must be > 0"},
      {"affect", [](auto& o) { o.w_affect = -0.1; }, "WorkspaceConfig.w_affect must be >= 0"},
      {"all weights 0",
       [](auto& o) {
         // A configuration in which no signal counts is legal; compose_score then returns 0.0.
         o = recall_only();
         o.w_recall = 0.0;
       },
       ""},
      {"floor above max",
       [](auto& o) {
         // The floor and the maximum are not checked against each other.
         o.floor_activation = 3.0;
         o.max_activation = 2.0;
       },
       ""},
      {"NaN half-life", [](auto& o) { o.half_life_s = kNaN; }, "WorkspaceConfig.half_life_s must be > 0"},
      {"NaN margin", [](auto& o) { o.entry_margin = kNaN; }, "WorkspaceConfig.entry_margin must be > 0"},
      {"NaN weight", [](auto& o) { o.w_recency = kNaN; }, "WorkspaceConfig.w_recency must be >= 0"},
      {"infinite weight", [](auto& o) { o.w_event = kInf; }, "WorkspaceConfig.w_event must be finite"},
      {"infinite half-life", [](auto& o) { o.half_life_s = kInf; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceConfig::Options o;
    c.change(o);
    if (c.message.empty()) {
      EXPECT_NO_THROW(WorkspaceConfig{o});
    } else {
      EXPECT_EQ(invalid_value_message([&] { WorkspaceConfig{o}; }), c.message);
    }
  }
}

TEST(WorkspaceSwitchTest, ReadsTheGivenMapOrTheEnvironment) {
  struct Case {
    std::string value;
    bool expected;
  };
  // Surrounding whitespace, a trailing newline included, and letter case are ignored; what remains
  // must be one of the accepted words. "y", "enabled" and "2" look affirmative but count as off,
  // as does an empty value.
  const Case cases[] = {{"yes", true},  {"  TRUE ", true}, {"oN", true},   {"1\n", true}, {"y", false},
                        {"enabled", false}, {"2", false},   {"0", false},   {"off", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::map<std::string, std::string> env = {{"VORNA_WORKSPACE_ENABLED", c.value}};
    EXPECT_EQ(workspace_enabled_from_env(&env), c.expected);
  }
  ScopedEnv scoped;
  scoped.set("VORNA_WORKSPACE_ENABLED", "true");
  // A map that is passed in is authoritative. Although the variable is set to "true" in the
  // environment, the empty map gives false; only the call without an argument reads the
  // environment.
  std::map<std::string, std::string> empty;
  EXPECT_FALSE(workspace_enabled_from_env(&empty));
  EXPECT_TRUE(workspace_enabled_from_env());
  scoped.unset("VORNA_WORKSPACE_ENABLED");
  EXPECT_FALSE(workspace_enabled_from_env());
}

// ---- Score composition ---------------------------------------------------------------

TEST(ComposeScoreTest, DefaultWeightsSumToOne) {
  // The default weights add up to 3.8, and the score is the weighted sum divided by that total.
  // Recall 1.0 with event 0.5 gives (1.0 + 0.4) / 3.8, about 0.368. Signals left out add nothing,
  // but their weights stay in the divisor.
  WorkspaceManager manager;
  EXPECT_EQ(manager.compose_score({}), 0.0);
  EXPECT_EQ(manager.compose_score(recall(1.0)), 0.2631578947368421);
  EXPECT_EQ(manager.compose_score({{"recall", 1.0}, {"event", 0.5}}), 0.3684210526315789);
  Signals all;
  for (auto key : SIGNAL_KEYS) all.emplace_back(std::string(key), 1.0);
  // Full strength everywhere lands one rounding step below 1.0. The comparison is exact, so adding
  // or dividing in a different order can break it even though the mathematics is the same.
  EXPECT_EQ(manager.compose_score(all), 0.9999999999999999);
  EXPECT_EQ(manager.compose_score({{"recall", 0.0}, {"goal", 1.0}}), 0.7 / 3.8);
}

// Key names are checked before strengths: recall 2.0 beside "novelty" reports only the unknown
// key. Unknown names are listed once each and sorted, so the repeated "zeta" appears a single time
// at the end. Of several strengths out of range only the first is named, agent 3.0 and not goal
// 4.0.
TEST(ComposeScoreTest, RefusalsAndTheirMessages) {
  WorkspaceManager manager;
  const std::string valid = "; valid: ['recall', 'event', 'agent', 'goal', 'affect', 'recency']";
  const std::pair<Signals, std::string> cases[] = {
      {{{"novelty", 0.5}}, "Unknown workspace signal keys: ['novelty']" + valid},
      {{{"recall", 2.0}, {"novelty", 0.1}}, "Unknown workspace signal keys: ['novelty']" + valid},
      {{{"zeta", 0.1}, {"Alpha", 0.1}, {"beta", 0.1}, {"zeta", 0.2}},
       "Unknown workspace signal keys: ['Alpha', 'beta', 'zeta']" + valid},
      {{{"goal", 1.5}}, "Signal 'goal' strength 1.5 outside [0, 1]"},
      {{{"recall", 1.0000001}}, "Signal 'recall' strength 1.0000001 outside [0, 1]"},
      {{{"recall", -0.1}}, "Signal 'recall' strength -0.1 outside [0, 1]"},
      {{{"recall", -1e-05}}, "Signal 'recall' strength -1e-05 outside [0, 1]"},
      {{{"affect", kNaN}}, "Signal 'affect' strength nan outside [0, 1]"},
      {{{"event", 0.5}, {"agent", 3.0}, {"goal", 4.0}}, "Signal 'agent' strength 3.0 outside [0, 1]"},
  };
  for (const auto& [signals, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(invalid_value_message([&] { manager.compose_score(signals); }), message);
  }
  // A refused nomination changes and counts nothing.
  EXPECT_THROW(manager.nominate("a", {{"novelty", 1.0}}, "src"), InvalidValueError);
  EXPECT_EQ(manager.size(), 0u);
  // A rejection in the statistics means a valid nomination that lost on score. Invalid input
  // throws before any counter moves.
  EXPECT_EQ(manager.stats()["total_rejections"], 0);
  EXPECT_TRUE(manager.history().empty());
}

TEST(ComposeScoreTest, AllWeightsZeroScoreZero) {
  WorkspaceConfig::Options o = recall_only();
  o.w_recall = 0.0;
  WorkspaceManager manager{WorkspaceConfig(o)};
  // With a weight total of zero the result is 0.0 before strengths are looked at, so 5.0 and NaN
  // pass here. Key names are still checked, as the next line shows.
  EXPECT_EQ(manager.compose_score({{"recall", 5.0}, {"goal", kNaN}}), 0.0);
  EXPECT_THROW(manager.compose_score({{"novelty", 0.5}}), InvalidValueError);
}

TEST(ComposeScoreTest, ARepeatedKeyCountsOnceAtItsFirstPlaceWithItsLastStrength) {
  WorkspaceManager manager;
  EXPECT_EQ(manager.compose_score({{"recall", 0.2}, {"recall", 1.0}}), manager.compose_score(recall(1.0)));
  // Duplicates are merged before the range check: the 5.0 is overwritten by 1.0 and never refused.
  EXPECT_EQ(manager.compose_score({{"recall", 5.0}, {"recall", 1.0}}), manager.compose_score(recall(1.0)));
}

// ---- Admission -----------------------------------------------------------------------------

class WorkspaceAdmissionTest : public ::testing::Test {
 protected:
  // Managers receive this clock as a raw pointer. As a fixture member it outlives the locals of a
  // test body, but full() replaces it, so a manager created earlier must not be used after that
  // call.
  std::unique_ptr<FakeClock> _clock = std::make_unique<FakeClock>();

  std::unique_ptr<WorkspaceManager> manager(WorkspaceConfig::Options o = recall_only()) {
    return std::make_unique<WorkspaceManager>(WorkspaceConfig(o), _clock.get());
  }

  // Moves the clock forward to `t` seconds (monotonic).
  void at(double t) {
    // Time only moves forward; a target at or before the present is ignored. Callers must
    // therefore ask for times in ascending order.
    double delta = t - _clock->monotonic();
    if (delta > 0) _clock->advance(delta);
  }

  // Describes one occupant for full(). With only recall weighted, the activation doubles as the
  // strength it is nominated with.
  struct Resident {
    std::string id;
    double activation;
    double entered;  // clock time of entry
  };

  // A full capacity-16 workspace without decay on a new clock: `residents`
  // entered at the given times, the rest ("r<i>") at 0.9 at time 0.
  std::unique_ptr<WorkspaceManager> full(std::vector<Resident> residents) {
    // The table test calls full() once per case, and a new clock starts each of them at time 0
    // again.
    _clock = std::make_unique<FakeClock>();
    WorkspaceConfig::Options o = recall_only();
    o.capacity = 16;
    // Without decay the residents still hold their entry activations when the challenger arrives,
    // so boundary values such as 0.5 x 1.1 can be compared exactly.
    o.half_life_s = kInf;
    auto m = manager(o);
    // Numbering continues after the residents given: with one of them the fillers are "r1" to
    // "r15". At 0.9 they are stronger than the residents under test and stay out of the contest
    // for the weakest place.
    for (std::size_t i = residents.size(); i < 16; ++i) residents.push_back({"r" + std::to_string(i), 0.9, 0.0});
    // Entries must be made in time order because the clock cannot go back. The stable sort keeps
    // the listed order for equal times.
    std::stable_sort(residents.begin(), residents.end(),
                     [](const Resident& a, const Resident& b) { return a.entered < b.entered; });
    for (const auto& r : residents) {
      at(r.entered);
      // Checks that a slot was free for each occupant. A duplicate id would come back as a boost
      // and leave the workspace short of 16.
      EXPECT_EQ(m->nominate(r.id, recall(r.activation), "fill").action, "entered");
    }
    return m;
  }
};

TEST_F(WorkspaceAdmissionTest, ANomineeWinsASlotOnlyByOutscoringTheWeakest) {
  struct Case {
    std::string name;
    std::vector<Resident> residents;
    double at;
    double score;
    std::string action;
    std::optional<std::string> evicted;
  };
  // A challenger must score strictly above the weakest activation times 1.1, and this is tested
  // before dwell, so 0.55 against 0.5 is weak even when everyone is protected. Residents younger
  // than 120 s are protected, unless the score exceeds twice the weakest activation: against 0.2,
  // a score of 0.4 fails and 0.41 enters. Otherwise the next weakest unprotected resident is tried
  // with the same margin. With 0.32, "p" at 0.28 would be beaten but is protected, and "s" at 0.3
  // needs more than 0.33.
  const Case cases[] = {
      {"margin: 0.5 x 1.1 equals 0.55", {{"w", 0.5, 0}}, 200, 0.55, "rejected_weak", std::nullopt},
      {"margin passed", {{"w", 0.5, 0}}, 200, 0.56, "entered", "w"},
      {"weak even when all are protected", {{"w", 0.5, 0}}, 10, 0.55, "rejected_weak", std::nullopt},
      {"dwell 119.9 s protects", {{"w", 0.5, 0}}, 119.9, 0.6, "rejected_protected", std::nullopt},
      {"dwell 120 s does not", {{"w", 0.5, 0}}, 120, 0.6, "entered", "w"},
      {"pressure 0.4 does not override", {{"w", 0.2, 100}}, 150, 0.4, "rejected_protected", std::nullopt},
      {"pressure 0.41 overrides", {{"w", 0.2, 100}}, 150, 0.41, "entered", "w"},
      {"second resident beaten", {{"w", 0.25, 100}, {"s", 0.3, 0}}, 150, 0.34, "entered", "s"},
      {"second resident: 0.3 x 1.1 equals 0.33", {{"w", 0.25, 100}, {"s", 0.3, 0}}, 150, 0.33,
       "rejected_protected", std::nullopt},
      {"a protected second resident is passed over",
       {{"w", 0.25, 100}, {"p", 0.28, 100}, {"s", 0.3, 0}}, 150, 0.32, "rejected_protected", std::nullopt},
      {"equal weakest: the earlier entrant leaves", {{"first", 0.5, 0}, {"second", 0.5, 1}}, 200, 0.6, "entered",
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = full(c.residents);
    at(c.at);
    NominationResult result = m->nominate("challenger", recall(c.score), "host");
    EXPECT_EQ(result.action, c.action);
    EXPECT_EQ(result.accepted, c.action == "entered");
    EXPECT_EQ(result.score, c.score);
    EXPECT_EQ(result.evicted_node_id, c.evicted);
    EXPECT_EQ(m->size(), 16u);
    EXPECT_EQ(m->contains("challenger"), result.accepted);
    Json stats = m->stats();
    EXPECT_EQ(stats["total_rejections"], result.accepted ? 0 : 1);
    EXPECT_EQ(stats["total_evictions"], result.accepted ? 1 : 0);
    // The 16 fill nominations count as entries, so an accepted challenger makes 17.
    EXPECT_EQ(stats["total_entries"], result.accepted ? 17 : 16);
    // An accepted challenge adds two records, the eviction and the entry, to the 16 from filling.
    // A rejection is counted in the statistics but leaves no history.
    EXPECT_EQ(m->history().size(), result.accepted ? 18u : 16u);
  }
}

TEST_F(WorkspaceAdmissionTest, AnEvictionIsFollowedByTheChallengersEntry) {
  auto m = full({{"w", 0.5, 0}});
  // The extra 0.04 s tells two precisions apart: the timestamp keeps microseconds, while the dwell
  // of 130.04 s is rounded to 130.0.
  at(130.04);
  ASSERT_TRUE(m->nominate("c", recall(0.75), "host", "why").accepted);
  auto history = m->history();
  ASSERT_EQ(history.size(), 18u);
  EXPECT_EQ(json_dump(history[16]), R"({"ts": "2026-01-01T00:02:10.040000+00:00", "kind": "evict", "node_id": "w", )"
                                    R"("activation": 0.5, "dwell_s": 130.0, "challenger": "c"})");
  EXPECT_EQ(json_dump(history[17]), R"({"ts": "2026-01-01T00:02:10.040000+00:00", "kind": "enter", "node_id": "c", )"
                                    R"("score": 0.75, "source": "host", "reason": "why"})");
  // The composed score is recorded even above the activation cap.
  WorkspaceConfig::Options o = recall_only();
  // The cap limits the stored activation, not the record: 0.8 goes into the history while the item
  // holds 0.5.
  o.max_activation = 0.5;
  auto capped = manager(o);
  capped->nominate("x", recall(0.8), "host");
  EXPECT_EQ(capped->activation_of("x"), 0.5);
  EXPECT_EQ(capped->history().back()["score"], 0.8);
}

TEST_F(WorkspaceAdmissionTest, AnyScoreEntersWhileThereIsRoom) {
  WorkspaceConfig::Options o = recall_only();
  o.capacity = 16;
  auto m = manager(o);
  for (int i = 0; i < 16; ++i) {
    NominationResult result = m->nominate("n" + std::to_string(i), recall(0.0), "host");
    EXPECT_EQ(result, (NominationResult{true, "entered", 0.0, std::nullopt}));
  }
  // Now the workspace is full, and the margin on a weakest activation of 0.0 is still 0.0. An
  // equal score does not exceed it, so the newcomer is weak.
  EXPECT_EQ(m->nominate("n16", recall(0.0), "host").action, "rejected_weak");
  // The result carries the full double. The history, checked below on a manager with a known
  // clock, rounds the same score to four decimals, 0.2632.
  EXPECT_EQ(WorkspaceManager().nominate("a", recall(1.0), "host").score, 0.2631578947368421);
  WorkspaceManager defaults(std::nullopt, _clock.get());
  defaults.nominate("a", recall(1.0), "host");
  EXPECT_EQ(defaults.history().back()["score"], 0.2632);
}

TEST_F(WorkspaceAdmissionTest, BoostsAddDiminishingGainsUpToTheCap) {
  auto m = manager();
  m->nominate("a", recall(0.5), "host", "first");
  at(1800);
  // One half-life has passed, so 0.5 has decayed to 0.25 before the boost is added. The nth boost
  // adds score / n: 0.25 + 0.5 gives 0.75, then 0.5 / 2 gives 1.0, then 0.5 / 3 is added.
  EXPECT_EQ(m->nominate("a", recall(0.5), "agent", "ignored"), (NominationResult{true, "boosted", 0.5, std::nullopt}));
  EXPECT_EQ(m->activation_of("a"), 0.75);
  m->nominate("a", recall(0.5), "agent");
  EXPECT_EQ(m->activation_of("a"), 1.0);
  m->nominate("a", recall(0.5), "host");
  EXPECT_EQ(m->activation_of("a"), 1.0 + 0.5 / 3);
  // A boost records no history and keeps the entry reason and dwell.
  EXPECT_EQ(m->history().size(), 1u);
  Json item = m->snapshot().items().at(0);
  EXPECT_EQ(item["boost_count"], 3);
  // The entry counts towards its source as well: "host" stands for the entry and the third boost,
  // "agent" for the two between.
  EXPECT_EQ(json_dump(item["sources"]), R"({"host": 2, "agent": 2})");
  EXPECT_EQ(item["entry_reason"], "first");
  EXPECT_EQ(item["entered_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(item["last_boost_at"], "2026-01-01T00:30:00+00:00");
  EXPECT_EQ(m->stats()["mean_dwell_s"], 1800.0);

  m->nominate("b", recall(1.0), "host");
  m->nominate("b", recall(1.0), "host");
  EXPECT_EQ(m->activation_of("b"), 2.0);
  // The second boost would add 0.5, but the activation stays at the default maximum of 2.0. It
  // still counts as a boost, which makes the total five: three for "a" and two for "b".
  m->nominate("b", recall(1.0), "host");
  EXPECT_EQ(m->activation_of("b"), 2.0);
  EXPECT_EQ(m->stats()["total_boosts"], 5);
}

TEST_F(WorkspaceAdmissionTest, AnIdThatLeftComesBackAsANewItem) {
  auto m = manager();
  m->nominate("a", recall(0.5), "host");
  m->nominate("b", recall(0.5), "host");
  // This boost leaves a second source and a boost count on "a", so the checks below would show it
  // if any of that survived the removal.
  m->nominate("a", recall(0.5), "other");
  EXPECT_TRUE(m->remove("a"));
  EXPECT_FALSE(m->remove("a"));
  at(10);
  m->nominate("a", recall(0.25), "late");
  auto items = m->snapshot().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["node_id"], "a");
  EXPECT_EQ(items[1]["boost_count"], 0);
  EXPECT_EQ(json_dump(items[1]["sources"]), R"({"late": 1})");
  // The view lists ids in order of entry, and a returning id goes to the end. The snapshot puts
  // "a" second for another reason: its activation is lower.
  EXPECT_EQ(m->view().keys(), (std::vector<std::string>{"b", "a"}));
}

// ---- Decay and reads -----------------------------------------------------------------------

TEST_F(WorkspaceAdmissionTest, TickDropsBelowTheFloorOnly) {
  auto m = manager();
  EXPECT_EQ(m->tick(), 0);
  EXPECT_TRUE(m->history().empty());
  m->nominate("stays", recall(0.05), "host");
  // The floor is 0.05 and only values strictly below it drop, so these two strengths sit on either
  // side of the boundary.
  m->nominate("drops", recall(0.0499), "host");
  EXPECT_EQ(m->tick(), 1);
  EXPECT_TRUE(m->contains("stays"));
  EXPECT_FALSE(m->contains("drops"));
  EXPECT_EQ(m->stats()["total_floor_drops"], 1);
  Json last = m->history().back();
  EXPECT_EQ(last["kind"], "drop_floor");
  EXPECT_EQ(last["node_id"], "drops");
  EXPECT_EQ(last["activation"], 0.0499);
  EXPECT_EQ(m->activation_of("drops"), 0.0);
  // A second pass at the same instant changes nothing; a raised floor drops.
  EXPECT_EQ(m->tick(), 0);
  // Raising the floor removes nothing by itself. The resident at 0.05 goes with the next tick,
  // which compares against the new 0.06.
  m->apply_tuning({{"floor_activation", 0.06}});
  EXPECT_EQ(m->tick(), 1);
  EXPECT_EQ(m->size(), 0u);
}

TEST_F(WorkspaceAdmissionTest, DecayHalvesPerHalfLifeWithOrWithoutTicks) {
  auto ticked = manager();
  auto untouched = manager();
  ticked->nominate("a", recall(0.8), "host");
  untouched->nominate("a", recall(0.8), "host");
  at(900);
  ticked->tick();
  at(1800);
  // The tick at 900 s stored an intermediate value, so two rounded steps led here and a tiny
  // tolerance is needed. The untouched manager computes the decay in one step and matches exactly.
  EXPECT_NEAR(ticked->activation_of("a"), 0.4, 1e-15);
  EXPECT_EQ(untouched->activation_of("a"), 0.4);
  EXPECT_EQ(ticked->view().get("a") ? *ticked->view().get("a") : -1, 0.4);
  ticked->tick();
  at(3600);
  EXPECT_EQ(untouched->activation_of("a"), 0.2);
  EXPECT_EQ(*ticked->view().get("a"), 0.2);
  // Below the floor but not yet ticked: still everywhere.
  at(3600 + 1800 * 2);
  EXPECT_EQ(untouched->activation_of("a"), 0.05);
  // After five half-lives the value is 0.025, half the floor. Reads compute decay but never remove
  // an item; only tick() drops it.
  at(3600 + 1800 * 3);
  EXPECT_TRUE(untouched->contains("a"));
  EXPECT_EQ(untouched->snapshot().occupancy(), 1);
  EXPECT_EQ(*untouched->view().get("a"), 0.025);
  // A shorter half-life applies to the time already elapsed.
  untouched->apply_tuning({{"half_life_s", 900.0}});
  EXPECT_EQ(untouched->activation_of("a"), 0.8 * std::pow(0.5, 9000.0 / 900.0));
}

TEST_F(WorkspaceAdmissionTest, ViewRoundsAndOmitsExactZero) {
  auto m = manager();
  m->nominate("zero", recall(0.0), "host");
  // Small enough to round to 0.0 at four decimals, yet not zero. The view decides on the unrounded
  // value, so it keeps "tiny" with a shown 0.0 and leaves out "zero".
  m->nominate("tiny", recall(0.00004), "host");
  m->nominate("fine", recall(0.123456789), "host");
  WorkspaceView view = m->view();
  EXPECT_EQ(view.keys(), (std::vector<std::string>{"tiny", "fine"}));
  EXPECT_EQ(*view.get("tiny"), 0.0);
  EXPECT_EQ(*view.get("fine"), 0.1235);
  EXPECT_EQ(m->activation_of("fine"), 0.123456789);
  EXPECT_EQ(m->activation_of("missing"), 0.0);
  auto items = m->snapshot().items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["node_id"], "fine");
  EXPECT_EQ(items[0]["activation"], 0.1235);
  // Both remaining items show 0.0, but "zero" entered first. Having "tiny" ahead proves that the
  // snapshot sorts by unrounded activation, strongest first.
  EXPECT_EQ(items[1]["node_id"], "tiny");
  EXPECT_EQ(items[2]["node_id"], "zero");
  EXPECT_EQ(items[2]["activation"], 0.0);
}

TEST_F(WorkspaceAdmissionTest, SnapshotJsonKeepsItsFormat) {
  WorkspaceConfig::Options o = recall_only();
  o.capacity = 16;
  // Keeps activations constant so the expected text stays simple. The statistics further down
  // print this value as a bare Infinity, which strict JSON parsers do not accept.
  o.half_life_s = kInf;
  auto m = manager(o);
  EXPECT_EQ(m->snapshot().to_json(),
            R"({"timestamp": "2026-01-01T00:00:00+00:00", "occupancy": 0, "capacity": 16, "items": []})");
  m->nominate("a", recall(0.5), "host", "first");
  at(1.25);
  m->nominate("b", recall(0.75), "agent", "caf\u00e9 \U0001F600");
  at(2.25);
  m->nominate("a", recall(0.5), "other");
  WorkspaceSnapshot snapshot = m->snapshot();
  EXPECT_EQ(snapshot.to_json(),
            R"({"timestamp": "2026-01-01T00:00:02.250000+00:00", "occupancy": 2, "capacity": 16, "items": [)"
            R"({"node_id": "a", "activation": 1.0, "entered_at": "2026-01-01T00:00:00+00:00", )"
            R"("last_boost_at": "2026-01-01T00:00:02.250000+00:00", "boost_count": 1, )"
            R"("sources": {"host": 1, "other": 1}, "entry_reason": "first"}, )"
            R"({"node_id": "b", "activation": 0.75, "entered_at": "2026-01-01T00:00:01.250000+00:00", )"
            R"("last_boost_at": "2026-01-01T00:00:01.250000+00:00", "boost_count": 0, )"
            R"("sources": {"agent": 1}, "entry_reason": "caf\u00e9 \ud83d\ude00"}]})");
  EXPECT_EQ(snapshot.to_dict()["items"], snapshot.to_dict()["items"]);

  // Statistics of the same state: dwell 2.25 and 1.0 give a mean of 1.625,
  // rounded half to even.
  EXPECT_EQ(json_dump(m->stats()),
            R"({"occupancy": 2, "capacity": 16, "total_entries": 2, "total_evictions": 0, "total_floor_drops": 0, )"
            R"("total_boosts": 1, "total_rejections": 0, "total_removals": 0, "total_bias_applications": 0, )"
            R"("total_bias_influenced": 0, "mean_dwell_s": 1.6, "source_mix": {"host": 1, "other": 1, "agent": 1}, )"
            R"("weights": {"recall": 1.0, "event": 0.0, "agent": 0.0, "goal": 0.0, "affect": 0.0, "recency": 0.0}, )"
            R"("half_life_s": Infinity, "min_dwell_s": 120.0, "entry_margin": 1.1, "floor_activation": 0.05})");
}

TEST_F(WorkspaceAdmissionTest, StatsOfAnEmptyWorkspace) {
  auto m = manager();
  m->nominate("a", recall(0.5), "host");
  m->remove("a");
  Json stats = m->stats();
  EXPECT_EQ(stats["occupancy"], 0);
  // With no residents there is nothing to average, and the mean is defined as 0.0. The totals are
  // lifetime counters and survive the removal.
  EXPECT_EQ(stats["mean_dwell_s"], 0.0);
  EXPECT_TRUE(stats["source_mix"].empty());
  EXPECT_EQ(stats["total_entries"], 1);
  EXPECT_EQ(stats["total_removals"], 1);
  Json removed = m->history().back();
  EXPECT_EQ(json_dump(removed), R"({"ts": "2026-01-01T00:00:00+00:00", "kind": "removed", "node_id": "a"})");
}

// ---- Tuning, influence, history -----------------------------------------------------------

TEST_F(WorkspaceAdmissionTest, TuningReplacesTheConfigAndRefusesBadValuesWhole) {
  auto m = manager(WorkspaceConfig::Options{});
  // Tuning installs a new configuration object and leaves the old one alone. A reader holding this
  // pointer keeps a consistent set of values, here still 1800 s.
  std::shared_ptr<const WorkspaceConfig> before = m->config();
  EXPECT_EQ(json_dump(m->apply_tuning({{"half_life_s", 900.0}})), R"({"half_life_s": [1800.0, 900.0]})");
  EXPECT_EQ(m->stats()["half_life_s"], 900.0);
  EXPECT_EQ(before->half_life_s(), 1800.0);

  // One field that cannot be tuned refuses the whole call. The half-life of 100 beside it is not
  // applied, which the check for 900 further down confirms.
  EXPECT_EQ(invalid_value_message([&] { m->apply_tuning({{"capacity", 20}, {"half_life_s", 100.0}}); }),
            "non-tunable workspace fields: ['capacity'] (tunable: ['entry_margin', 'floor_activation', "
            "'half_life_s', 'min_dwell_s'])");
  EXPECT_EQ(invalid_value_message([&] { m->apply_tuning({{"entry_margin", 0.9}}); }),
            "WorkspaceConfig.entry_margin must be >= 1.0 (a margin below 1 rewards weaker challengers)");
  EXPECT_EQ(invalid_value_message([&] { m->apply_tuning({{"min_dwell_s", kNaN}}); }),
            "WorkspaceConfig.min_dwell_s must be > 0");
  EXPECT_EQ(m->config()->half_life_s(), 900.0);
  EXPECT_EQ(m->config()->entry_margin(), 1.1);
  EXPECT_EQ(json_dump(m->apply_tuning({})), "{}");
  // Each field given is reported as [old, new] in the order given, even when the value stays the
  // same, as with the margin of 1.1.
  EXPECT_EQ(json_dump(m->apply_tuning({{"min_dwell_s", 60.0}, {"entry_margin", 1.1}})),
            R"({"min_dwell_s": [120.0, 60.0], "entry_margin": [1.1, 1.1]})");
  EXPECT_TRUE(m->history().empty());
}

TEST_F(WorkspaceAdmissionTest, InfluenceIsRecordedOnlyWhenItChangedSomething) {
  auto m = manager();
  m->record_influence("consolidation", 0, 12);
  EXPECT_EQ(m->stats()["total_bias_applications"], 1);
  EXPECT_EQ(m->stats()["total_bias_influenced"], 0);
  EXPECT_TRUE(m->influence().empty());

  // Counts are truncated to integers, so 2.7 is recorded as 2. The influenced total rises by one
  // per call, not by the number boosted.
  m->record_influence("synthesis", 2.7, 12.0);
  ASSERT_EQ(m->influence().size(), 1u);
  EXPECT_EQ(json_dump(m->influence()[0]),
            R"({"ts": "2026-01-01T00:00:00+00:00", "source": "synthesis", "boosted": 2, "considered": 12})");

  // Counted before the conversion fails; nothing is appended.
  EXPECT_EQ(invalid_value_message([&] { m->record_influence("x", kInf, 1); }),
            "cannot convert float infinity to integer");
  EXPECT_EQ(invalid_value_message([&] { m->record_influence("x", 1, kNaN); }), "cannot convert float NaN to integer");
  EXPECT_THROW(m->record_influence("x", 1e300, 1), InvalidValueError);
  // NaN is not greater than 0, so this call counts as having changed nothing: it returns before
  // any conversion and does not throw.
  m->record_influence("x", kNaN, 1);
  Json stats = m->stats();
  // All six calls count as applications. Influenced leaves out the first call, with 0, and the
  // last, with NaN; the three that threw are included.
  EXPECT_EQ(stats["total_bias_applications"], 6);
  EXPECT_EQ(stats["total_bias_influenced"], 4);
  EXPECT_EQ(m->influence().size(), 1u);
}

TEST_F(WorkspaceAdmissionTest, HistoryAndLedgerKeepTheLastEntries) {
  WorkspaceConfig::Options o = recall_only();
  o.capacity = 16;
  auto m = manager(o);
  for (int i = 0; i < 70; ++i) {
    std::string id = "n" + std::to_string(i);
    m->nominate(id, recall(0.5), "host");
    m->remove(id);
    m->record_influence(id, 1, 1);
  }
  auto history = m->history();
  ASSERT_EQ(history.size(), 64u);
  EXPECT_EQ(history.front()["kind"], "enter");
  // The 70 rounds write 140 records, an entry and a removal each. Keeping 64 drops the first 76,
  // which are rounds 0 to 37, so "n38" is the oldest left. The ledger gets one record per round
  // and starts at 70 - 64 = 6.
  EXPECT_EQ(history.front()["node_id"], "n38");
  EXPECT_EQ(history.back()["kind"], "removed");
  EXPECT_EQ(history.back()["node_id"], "n69");
  auto ledger = m->influence();
  ASSERT_EQ(ledger.size(), 64u);
  EXPECT_EQ(ledger.front()["source"], "n6");
  Json stats = m->stats();
  // The totals are not cut off with the lists.
  EXPECT_EQ(stats["total_entries"], 70);
  EXPECT_EQ(stats["total_removals"], 70);
  EXPECT_EQ(stats["total_bias_influenced"], 70);
}

TEST(WorkspaceConcurrencyTest, NominationsTicksAndReadsFromManyThreads) {
  FakeClock clock;
  WorkspaceConfig::Options o;
  o.capacity = 16;
  // A short dwell and a fast half-life let residents lose their protection and strength quickly,
  // so evictions, floor drops and boosts can mix during the run.
  o.min_dwell_s = 1.0;
  o.half_life_s = 10.0;
  auto manager = std::make_shared<WorkspaceManager>(WorkspaceConfig(o), &clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        double strength = ((i * 7 + t * 13) % 100) / 100.0;
        // Each thread walks through eight ids of its own, 32 over the four threads. That is twice
        // the capacity, so threads compete for slots.
        manager->nominate("n" + std::to_string((i * 5 + t) % 40), {{"recall", strength}, {"goal", strength}},
                          "t" + std::to_string(t));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      clock.advance(0.5);
      manager->tick();
      if (i % 50 == 0) manager->apply_tuning({{"half_life_s", 5.0 + i % 7}});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      // Checked while writers are running: no reader may catch the workspace above its capacity,
      // for instance halfway through replacing a resident.
      EXPECT_LE(manager->view().size(), 16u);
      EXPECT_LE(manager->snapshot().occupancy(), 16);
      manager->stats();
      manager->record_influence("reader", i % 3, 10);
      manager->remove("n" + std::to_string(i % 40));
    }
  });
  for (auto& thread : threads) thread.join();

  auto history = manager->history();
  EXPECT_LE(history.size(), 64u);
  // An eviction and the entry that caused it must be adjacent, so both have to be recorded as one
  // step that no other thread can interrupt. The check only looks forward, because trimming may
  // cut off the eviction of the oldest entry.
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i]["kind"] != "evict") continue;
    if (i + 1 == history.size()) {
      ADD_FAILURE() << "an eviction ends the history";
      // Going on would read past the last record.
      break;
    }
    EXPECT_EQ(history[i + 1]["kind"], "enter");
    EXPECT_EQ(history[i + 1]["node_id"], history[i]["challenger"]);
  }
  EXPECT_LE(manager->size(), 16u);
}

// ---- The agent mixin -------------------------------------------------------------------------

// A stand-in for an agent that carries the mixin.
class Agent : public WorkspaceAwareMixin {
 public:
  using WorkspaceAwareMixin::_get_workspace_view;
  using WorkspaceAwareMixin::_prioritize_by_workspace;
  using WorkspaceAwareMixin::_workspace_relevance;
};

// A manager whose view is scripted, failing or counted.
class ScriptedManager : public WorkspaceManager {
 public:
  explicit ScriptedManager(WorkspaceView view, bool fail = false) : _view(std::move(view)), _fail(fail) {}
  WorkspaceView view() const override {
    // Counted before the possible throw, so failed attempts are included and the tests can tell
    // that the manager was really asked.
    calls.fetch_add(1);
    if (_fail) throw std::runtime_error("view failed");
    return _view;
  }
  // Mutable because view() is const.
  mutable std::atomic<int> calls{0};

 private:
  WorkspaceView _view;
  bool _fail;
};

WorkspaceView view_of(std::initializer_list<std::pair<std::string, double>> entries) {
  WorkspaceView view;
  // A repeated id keeps its last activation. Values go in unrounded and uncapped, which lets tests
  // use activations above 1.0.
  for (const auto& [id, activation] : entries) view.insert_or_assign(id, activation);
  return view;
}

using Nodes = std::vector<std::shared_ptr<MemoryNode>>;

Nodes nodes_of(std::initializer_list<std::string> ids) {
  Nodes out;
  for (const auto& id : ids) {
    auto node = std::make_shared<MemoryNode>();
    node->id = id;
    out.push_back(node);
  }
  return out;
}

std::vector<std::string> ids_of(const Nodes& nodes) {
  std::vector<std::string> out;
  // Null entries stay visible in comparisons instead of being dereferenced.
  for (const auto& node : nodes) out.push_back(node ? node->id : "<null>");
  return out;
}

TEST(WorkspaceAwareMixinTest, WithoutAManagerNothingChanges) {
  Agent agent;
  EXPECT_TRUE(agent._get_workspace_view().empty());
  Nodes nodes = nodes_of({"b", "a"});
  // An unchanged buffer address after the call shows that the vector was moved through and its
  // elements were not copied.
  const auto* data = nodes.data();
  Nodes out = agent._prioritize_by_workspace(std::move(nodes));
  EXPECT_EQ(out.data(), data);  // handed back, not copied
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(agent._workspace_relevance({"a"}), 0.0);

  auto manager = std::make_shared<ScriptedManager>(view_of({{"a", 0.9}}));
  agent.set_workspace_manager(manager);
  EXPECT_EQ(ids_of(agent._prioritize_by_workspace(nodes_of({"b", "a"}))), (std::vector<std::string>{"a", "b"}));
  agent.set_workspace_manager(nullptr);
  EXPECT_EQ(ids_of(agent._prioritize_by_workspace(nodes_of({"b", "a"}))), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(agent._workspace_relevance({"a"}), 0.0);
  // Only the ordering made while the manager was attached asked for a view; after nullptr the
  // manager is no longer consulted.
  EXPECT_EQ(manager->calls.load(), 1);
}

TEST(WorkspaceAwareMixinTest, AFailingViewIsSwallowedSilently) {
  Agent agent;
  auto manager = std::make_shared<ScriptedManager>(WorkspaceView{}, true);
  agent.set_workspace_manager(manager);
  LogCapture capture;
  EXPECT_TRUE(agent._get_workspace_view().empty());
  EXPECT_EQ(ids_of(agent._prioritize_by_workspace(nodes_of({"b", "a"}))), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(agent._workspace_relevance({"a"}), 0.0);
  // Each of the three methods asks for a view again, so one failure is not remembered. Each falls
  // back as if the workspace were empty: order unchanged, relevance 0.0.
  EXPECT_EQ(manager->calls.load(), 3);
  EXPECT_TRUE(capture.records().empty());
}

TEST(WorkspaceAwareMixinTest, AGivenViewIsUsedWithoutTheManager) {
  Agent agent;
  auto manager = std::make_shared<ScriptedManager>(view_of({{"a", 0.9}}));
  agent.set_workspace_manager(manager);
  // Being empty is not the same as being absent. The pointer is given, so the mixin must not fall
  // back to the manager, whose view would move "a" to the front.
  WorkspaceView empty;
  EXPECT_EQ(ids_of(agent._prioritize_by_workspace(nodes_of({"b", "a"}), &empty)),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(agent._workspace_relevance({"a"}, &empty), 0.0);
  EXPECT_EQ(manager->calls.load(), 0);
}

TEST(WorkspaceAwareMixinTest, OrderingByCappedActivation) {
  Agent agent;
  struct Case {
    std::string name;
    WorkspaceView view;
    Nodes nodes;
    std::vector<std::string> expected;
  };
  // Sorting is by descending activation capped at 1.0, and ties keep their input order. In the
  // second case 1.4 and 1.0 both count as 1.0, so "b" stays ahead of "a" because it came first.
  Case cases[] = {
      {"no id and absent ids tie at 0", view_of({{"a", 0.3}, {"b", 0.9}}), nodes_of({"", "a", "c", "b"}),
       {"b", "a", "", "c"}},
      {"1.0 and above tie", view_of({{"a", 1.4}, {"b", 1.0}, {"c", 0.99}}), nodes_of({"c", "b", "a"}),
       {"b", "a", "c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is passed as an lvalue; the check after the call makes sure the caller's own list
    // was not reordered.
    Nodes input = c.nodes;
    EXPECT_EQ(ids_of(agent._prioritize_by_workspace(input, &c.view)), c.expected);
    EXPECT_EQ(ids_of(input), ids_of(c.nodes));
  }
  // Raw pointers, a null among them.
  MemoryNode a;
  a.id = "a";
  // The ordering also takes plain pointers. A null counts as 0 and moves behind "a", but is not
  // dropped.
  std::vector<const MemoryNode*> raw = {nullptr, &a};
  WorkspaceView view = view_of({{"a", 0.5}});
  EXPECT_EQ(agent._prioritize_by_workspace(raw, &view), (std::vector<const MemoryNode*>{&a, nullptr}));
}

TEST(WorkspaceAwareMixinTest, RelevanceIsTheStrongestResidentCappedAtOne) {
  Agent agent;
  WorkspaceView view = view_of({{"a", 0.4}, {"b", 0.8}});
  // Only the ids asked for count: "a" gives 0.4, the empty and the absent id give 0, and the
  // stronger "b" is not considered.
  EXPECT_EQ(agent._workspace_relevance({"", "a", "z"}, &view), 0.4);
  WorkspaceView strong = view_of({{"a", 1.7}});
  EXPECT_EQ(agent._workspace_relevance({"a"}, &strong), 1.0);
  EXPECT_EQ(agent._workspace_relevance({}, &view), 0.0);
}

TEST(WorkspaceAwareMixinTest, AManagerSwappedDuringOrdering) {
  Agent agent;
  auto first = std::make_shared<ScriptedManager>(view_of({{"a", 0.9}}));
  auto second = std::make_shared<ScriptedManager>(view_of({{"b", 0.9}}));
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int i = 0; !done.load(); ++i) {
      // Cycles through no manager, "a" favoured and "b" favoured while the main thread keeps
      // ordering.
      agent.set_workspace_manager(i % 3 == 0 ? nullptr : (i % 3 == 1 ? first : second));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto ids = ids_of(agent._prioritize_by_workspace(nodes_of({"c", "b", "a"})));
    // Each result must come from a single manager state: the input order without a manager, or "a"
    // or "b" moved to the front with the rest unchanged. Any other order would mean that one call
    // mixed two states.
    bool known = ids == std::vector<std::string>{"c", "b", "a"} || ids == std::vector<std::string>{"a", "c", "b"} ||
                 ids == std::vector<std::string>{"b", "c", "a"};
    EXPECT_TRUE(known);
  }
  // Must come before the join, because the loop in the other thread ends only on this flag.
  done.store(true);
  host.join();
}

}  // namespace
}  // namespace vorna::core
