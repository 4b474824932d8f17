/*
 * Tests the declaration checks, the folding of observations, the exact log lines with the cycles
 * they appear on, and the first-in, first-out memory of texts. Most log tests go through
 * ContractScript, which runs begin_cycle, one observation or unknown mark, and check, then returns
 * the lines of that cycle alone. Expected cycle numbers follow from the constants in the header:
 * 20 readings, 60 cycles and a ratio of 1.25. Changing one of these, or the wording of a log line,
 * means changing the expectations here.
 */
#include "vorna/core/invariants.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/log.h"

namespace vorna::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Must equal the name the contract falls back to when it gets no logger, because the captured
// lines are selected by it.
constexpr const char* kLogger = "vorna.core.invariants";

// Takes `reduce` before `breach`, the reverse of the Invariant constructor, so the reducer can be
// set without a breach text.
Invariant demo(std::string name, double bound, std::string reduce = "sum",
               std::string breach = "") {
  return Invariant(std::move(name), bound, "stale nodes pile up", "flip the comparison",
                   std::move(breach), std::move(reduce));
}

// Turns a refusal into its message so that tables can compare plain strings. Only
// InvariantDeclarationError is caught; any other exception escapes and fails the test.
std::string refusal(const std::function<void()>& make) {
  try {
    make();
  } catch (const InvariantDeclarationError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(InvariantTest, DeclarationsAreValidatedInOrder) {
  const std::string reducer = "reduce must be one of ('sum', 'max', 'last'), got ";
  const std::string no_hurts =
      "invariant 'g' declares no `hurts` -- name the quantity and why it is the harm, not a "
      "proxy for it (IBA-1 rule 1)";
  const std::string no_proof =
      "invariant 'g' declares no `proven_by` -- cite the mutation test that made it fire. A "
      "guard nobody tried to break is not a guard (IBA-1 rule 2)";
  struct Case {
    std::string hurts, proven_by, reduce, expected;
  };
  // The reducer must match exactly, so another case or a trailing blank is refused. The "it's" row
  // also pins the switch to double quotes in messages.
  const Case cases[] = {
      {"h", "p", "avg", reducer + "'avg'"},
      {"h", "p", "Sum", reducer + "'Sum'"},
      {"h", "p", "max ", reducer + "'max '"},
      {"h", "p", "it's", reducer + "\"it's\""},
      {" \t\n", "p", "sum", no_hurts},
      {"h", "  ", "last", no_proof},
      {"", "", "max", no_hurts},     // hurts is tested before proven_by
      {"", "p", "avg", reducer + "'avg'"},  // and the reducer before both
      {" x ", "p", "max", "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reduce + "|" + c.hurts + "|" + c.proven_by);
    EXPECT_EQ(refusal([&] { Invariant("g", 0, c.hurts, c.proven_by, "", c.reduce); }),
              c.expected);
  }
  Invariant kept("g", 1.5, " x ", "p");
  EXPECT_EQ(kept.hurts(), " x ");  // stored untrimmed
  EXPECT_EQ(kept.reduce(), "sum");
}

TEST(InvariantContractTest, RefusesDuplicateNamesAndEmptyContracts) {
  // The bounds differ, which shows that the name alone makes a duplicate.
  EXPECT_EQ(refusal([] { InvariantContract("graph", {demo("a", 0), demo("a", 1)}); }),
            "duplicate invariant name 'a' for 'graph'");
  EXPECT_EQ(refusal([] { InvariantContract("graph", {}); }),
            "contract 'graph' declares no invariants");
}

TEST(InvariantContractTest, UndeclaredNamesRaiseAndChangeNothing) {
  InvariantContract contract("graph", {demo("a", 0)});
  // Gives the gauge a value other than its initial 0, so that the final comparison would reveal a
  // reading changed by a failed call.
  contract.observe("a", 2);
  for (bool unknown : {false, true}) {
    SCOPED_TRACE(unknown);
    try {
      if (unknown) {
        contract.observe_unknown("x", "r");
      } else {
        contract.observe("x", 1);
      }
      // Reached only if the call did not throw; FAIL() then leaves the test.
      FAIL() << "no error";
    } catch (const UnknownInvariantError& e) {
      EXPECT_STREQ(e.what(), "graph: no invariant named 'x'");
    }
  }
  // The sum is held as the double 2.0 and is shown as the integer 2.
  EXPECT_EQ(contract.gauges().dump(), R"({"a":2})");
}

TEST(InvariantContractTest, ReducersCombineObservationsOfOneCycle) {
  struct Case {
    std::string reduce;
    std::vector<double> values;
    double expected;
  };
  // An empty list leaves the 0 of a fresh reading, and "max" of -5 stays at that 0. Both orders of
  // 1 and 3 are tried so that "max" cannot pass by keeping the first or the last value.
  const Case cases[] = {
      {"sum", {2, 3}, 5},    {"sum", {}, 0},       {"max", {-5}, 0.0},
      {"max", {3, 1}, 3},    {"max", {1, 3}, 3},   {"last", {3, -1}, -1},
      {"sum", {0.5, 2}, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reduce);
    InvariantContract contract("o", {demo("g", 100, c.reduce)});
    for (double v : c.values) contract.observe("g", v);
    // Exact comparison is sound here because the inputs and sums, 2.5 among them, have exact
    // binary forms.
    EXPECT_EQ(contract.reading("g")->value, c.expected);
    contract.begin_cycle();
    EXPECT_EQ(contract.reading("g")->value, 0.0);
  }
}

TEST(InvariantContractTest, AMeasurementWinsOverAnUnmeasuredMark) {
  InvariantContract contract("o", {demo("g", 100)});
  contract.observe_unknown("g", "r1");
  // Without a measurement in between, the later mark replaces the reason.
  contract.observe_unknown("g", "r2");
  EXPECT_TRUE(contract.reading("g")->unknown);
  EXPECT_EQ(contract.reading("g")->unknown_reason, "r2");
  contract.observe("g", 4);
  EXPECT_FALSE(contract.reading("g")->unknown);
  EXPECT_EQ(contract.reading("g")->value, 4);

  // The opposite order: once a value is in, a late mark changes neither the flag nor the reason
  // that begin_cycle() cleared.
  contract.begin_cycle();
  contract.observe("g", 1);
  contract.observe_unknown("g", "late");
  EXPECT_FALSE(contract.reading("g")->unknown);
  EXPECT_EQ(contract.reading("g")->unknown_reason, "");
}

TEST(InvariantContractTest, GaugesShowNullIntegersAndFloatsInDeclarationOrder) {
  // The names are deliberately not in alphabetical order, so an object that sorted its keys would
  // fail the last expectation.
  InvariantContract contract("o", {demo("z", 9), demo("a", 9), demo("m", 9), demo("q", 9)});
  contract.observe_unknown("z", "offline");
  contract.observe("a", 2.5);
  contract.observe("m", 3.0);
  // Infinity equals its own truncation; only the finiteness test in gauges() keeps it out of the
  // integer branch.
  contract.observe("q", std::numeric_limits<double>::infinity());
  Json g = contract.gauges();
  EXPECT_TRUE(g["z"].is_null());
  EXPECT_TRUE(g["a"].is_number_float());
  EXPECT_TRUE(g["m"].is_number_integer());
  EXPECT_EQ(g["m"].get<std::int64_t>(), 3);
  EXPECT_TRUE(g["q"].is_number_float());
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("z", "a", "m", "q"));
}

TEST(InvariantContractTest, InvariantsAccessorKeepsDeclarationOrder) {
  InvariantContract contract("o", {demo("b", 1), demo("a", 2)});
  auto invs = contract.invariants();
  ASSERT_EQ(invs.size(), 2u);
  // Compares whole declarations, texts and reducer included, not just the names.
  EXPECT_EQ(invs[0], demo("b", 1));
  EXPECT_EQ(invs[1].name(), "a");
}

TEST(InvariantContractTest, NumberTextFollowsTheLogRules) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e20 is beyond int64 yet must appear digit by digit. 1.5000005e6 is 1500000.5, so it is not
  // integral and six significant digits reduce it to 1.5e+06.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-7.0, "-7"},
      {25.0, "25"},
      {1e20, "100000000000000000000"},
      {0.5, "0.5"},
      {2.0 / 3.0, "0.666667"},
      {123.456789, "123.457"},
      {1.5000005e6, "1.5e+06"},
      {1.234e-5, "1.234e-05"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(InvariantContract::_fmt(c.value), c.text);
  }
}

// Drives one contract through scripted cycles and keeps the lines each
// check wrote.
class ContractScript {
 public:
  explicit ContractScript(std::vector<Invariant> invs) : contract("decay", std::move(invs)) {}

  // One cycle: observe `value` for `name`, or mark it unmeasured when empty.
  std::vector<std::string> cycle(std::optional<double> value, std::string_view name = "demo",
                                 std::string_view context = {},
                                 std::vector<std::string>* result = nullptr) {
    // Drops the lines of earlier cycles, so the return value holds what this cycle wrote and
    // nothing else.
    capture.clear();
    contract.begin_cycle();
    if (value) {
      contract.observe(name, *value);
    } else {
      // `reason` starts out empty, which makes the contract write "no reason given" until a test
      // sets it.
      contract.observe_unknown(name, reason);
    }
    auto breached = contract.check(context);
    if (result != nullptr) *result = breached;
    // Works because `contract` is built without a logger of its own and so writes under this name.
    return capture.messages(kLogger);
  }

  LogCapture capture;
  InvariantContract contract;
  std::string reason;
};

TEST(InvariantCheckTest, AFlatBreachIsWrittenOnCycles1And61And121) {
  // The last argument is the breach text, which the BROKEN line appends after the harm.
  ContractScript s({Invariant("demo", 0, "memory grows unbounded", "p", "see runbook")});
  std::vector<int> written;
  // 130 cycles go past the third line at 121 and stop before the next one at 181.
  for (int cycle = 1; cycle <= 130; ++cycle) {
    std::vector<std::string> result;
    auto lines = s.cycle(5.0, "demo", "12 nodes decayed this cycle", &result);
    ASSERT_THAT(result, ElementsAre("demo"));
    // The filter is needed because cycle 20 also writes an ALWAYS BREACHED line.
    for (const auto& line : lines) {
      if (line.find("INVARIANT BROKEN") != std::string::npos) written.push_back(cycle);
    }
    if (cycle == 1) {
      EXPECT_THAT(lines, ElementsAre("[DECAY-INVARIANT BROKEN] demo = 5, bound 0 (12 nodes "
                                     "decayed this cycle). memory grows unbounded see runbook"));
    }
    if (cycle == 61) {
      EXPECT_THAT(lines, ElementsAre("[DECAY-INVARIANT BROKEN] demo = 5, bound 0 (12 nodes "
                                     "decayed this cycle) [ONGOING 61 cycles, peak 5]. memory "
                                     "grows unbounded see runbook"));
    }
  }
  // The value stays at its peak, so only the repeat applies: 1, 1 + 60 and 61 + 60.
  EXPECT_THAT(written, ElementsAre(1, 61, 121));
  // Counts breached checks whether or not they wrote a line.
  EXPECT_EQ(s.contract.breached_cycles, 130);
}

TEST(InvariantCheckTest, WorseningPastThePeakIsWrittenAtOnceAndRestartsTheRepeat) {
  // Numbers the cycles from 1 within each call, whatever the script ran before.
  auto broken_cycles = [](ContractScript& s, const std::vector<double>& values) {
    std::vector<int> written;
    int cycle = 0;
    for (double v : values) {
      ++cycle;
      for (const auto& line : s.cycle(v)) {
        if (line.find("INVARIANT BROKEN") != std::string::npos) written.push_back(cycle);
      }
    }
    return written;
  };
  {
    SCOPED_TRACE("12.5 over a peak of 10 is not worse");
    ContractScript s({demo("demo", 0)});
    // The limit is 10 * 1.25 = 12.5 and the reading must exceed it, so the second cycle is silent.
    EXPECT_THAT(broken_cycles(s, {10, 12.5}), ElementsAre(1));
  }
  {
    SCOPED_TRACE("12.6 over a peak of 10 is");
    ContractScript s({demo("demo", 0)});
    s.cycle(10);
    // The peak in the line is already 12.6, since it is raised before the line is written.
    EXPECT_THAT(s.cycle(12.6), ElementsAre("[DECAY-INVARIANT BROKEN] demo = 12.6, bound 0 "
                                           "[ONGOING 2 cycles, peak 12.6]. stale nodes pile up"));
    // The next periodic line comes 60 breached cycles after the worsening
    // line (episode cycle 62), not at 61.
    std::vector<double> flat(70, 12.6);
    std::vector<int> later = broken_cycles(s, flat);
    // Two cycles ran before broken_cycles started counting, hence the shift: its cycle 60 is
    // episode cycle 62.
    for (int& c : later) c += 2;  // episode cycle numbers
    EXPECT_THAT(later, ElementsAre(62));
  }
}

TEST(InvariantCheckTest, RecoveryEndsTheEpisodeAndANewBreachIsFirstAgain) {
  ContractScript s({demo("demo", 2)});
  s.cycle(3);
  // 9 is above 3 * 1.25 = 3.75, so this cycle logs and lifts the peak that the recovery line
  // reports.
  s.cycle(9);  // worsening
  std::vector<std::string> result;
  auto lines = s.cycle(2, "demo", {}, &result);  // equal to the bound holds
  EXPECT_THAT(result, IsEmpty());
  EXPECT_THAT(lines, ElementsAre("[DECAY-INVARIANT RECOVERED] demo = 2, back within bound 2 "
                                 "after 2 breached cycle(s), peak 9."));
  // Had the peak of 9 stayed, the coming 4 would be measured against it.
  EXPECT_EQ(s.contract.reading("demo")->breach_peak, std::nullopt);
  // No ONGOING part: the episode count restarted at 1, so this is a first breach again.
  EXPECT_THAT(s.cycle(4), ElementsAre("[DECAY-INVARIANT BROKEN] demo = 4, bound 2. stale nodes "
                                      "pile up"));
}

TEST(InvariantCheckTest, UnmeasuredRunsAreWrittenOnTheirFirstAnd61stCycle) {
  ContractScript s({demo("demo", 0)});
  std::vector<int> written;
  for (int cycle = 1; cycle <= 61; ++cycle) {
    auto lines = s.cycle(std::nullopt);
    // An empty result means a silent cycle, so `written` lists the cycles that logged.
    if (!lines.empty()) written.push_back(cycle);
    if (cycle == 1) {
      EXPECT_THAT(lines, ElementsAre("[DECAY-INVARIANT UNMEASURED] demo was not observed this "
                                     "cycle: no reason given. UNKNOWN, not zero -- a quiet "
                                     "gauge is not a healthy one."));
    }
    if (cycle == 61) {
      EXPECT_THAT(lines, ElementsAre(HasSubstr("no reason given [61 consecutive unmeasured "
                                               "cycle(s)].")));
    }
  }
  EXPECT_THAT(written, ElementsAre(1, 61));
  // Unmeasured cycles are not readings and bring the gauge no closer to being called stuck.
  EXPECT_EQ(s.contract.reading("demo")->seen, 0);

  // One measured cycle restarts the run; the next unmeasured one is a first.
  EXPECT_THAT(s.cycle(0), IsEmpty());
  // Stays set for the following cycles, as cycle() passes it with each unknown mark.
  s.reason = "sensor offline";
  EXPECT_THAT(s.cycle(std::nullopt),
              ElementsAre(HasSubstr("not observed this cycle: sensor offline. UNKNOWN")));
}

TEST(InvariantCheckTest, AnUnmeasuredCycleInsideAnEpisodeNeitherEndsNorCountsIt) {
  ContractScript s({demo("demo", 0)});
  s.cycle(4);
  std::vector<std::string> result;
  auto lines = s.cycle(std::nullopt, "demo", {}, &result);
  // The value is 0 and the cycle is unmeasured, so no breach is returned although the episode is
  // still open.
  EXPECT_THAT(result, IsEmpty());
  EXPECT_THAT(lines, ElementsAre(HasSubstr("INVARIANT UNMEASURED")));
  // Count and peak are still those of the first cycle: check() leaves before touching them.
  EXPECT_EQ(s.contract.reading("demo")->breach_cycles, 1);
  EXPECT_EQ(s.contract.reading("demo")->breach_peak, 4.0);
  // The next breach continues the episode (silent: not first, not worse).
  EXPECT_THAT(s.cycle(4), IsEmpty());
  EXPECT_EQ(s.contract.reading("demo")->breach_cycles, 2);
  // Three cycles passed between breach and recovery, but only the two measured breaches are
  // counted.
  EXPECT_THAT(s.cycle(0), ElementsAre(HasSubstr("after 2 breached cycle(s), peak 4.")));
}

TEST(InvariantCheckTest, AlwaysBreachedAndStuckAreWrittenOnceAtTheTwentiethReading) {
  struct Case {
    const char* label;
    std::vector<double> readings;  // 25 checks
    int expected_at;               // cycle of the line, 0 for never
    const char* marker;
  };
  // The bound is 1 in every case below, so 5 breaches while 0 and -1 hold.
  std::vector<double> flat_breach(25, 5.0);
  std::vector<double> flat_hold(25, 0.0);
  std::vector<double> one_hold = flat_breach;
  // The fourth reading holds and resets the episode. At reading 20 the episode is 16 long against
  // 20 seen, and the two never meet again.
  one_hold[3] = 0.0;
  std::vector<double> one_change = flat_hold;
  // One differing reading, the eighth, sets the lifetime minimum to -1 and the maximum to 0 for
  // good.
  one_change[7] = -1.0;
  // The last row shows that a flat gauge over its bound is never called stuck, although its
  // lifetime minimum and maximum are equal: only readings within the bound are tested for that.
  const Case cases[] = {
      {"flat breach", flat_breach, 20, "ALWAYS BREACHED"},
      {"flat hold", flat_hold, 20, "STUCK"},
      {"held once", one_hold, 0, "ALWAYS BREACHED"},
      {"moved once", one_change, 0, "STUCK"},
      {"flat breach never stuck", flat_breach, 0, "STUCK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ContractScript s({demo("demo", 1)});
    std::vector<int> at;
    int cycle = 0;
    for (double v : c.readings) {
      ++cycle;
      auto lines = s.cycle(v);
      for (const auto& line : lines) {
        // Collects the cycles of the marker in question and ignores other lines, such as the
        // BROKEN line of cycle 1.
        if (line.find(c.marker) != std::string::npos) at.push_back(cycle);
      }
      if (cycle == 20 && c.expected_at == 20 && std::string(c.marker) == "ALWAYS BREACHED") {
        // An ASSERT, so that a missing line stops the test before lines[0] is read.
        ASSERT_EQ(lines.size(), 1u);  // no BROKEN due at 20: the line comes alone
        EXPECT_EQ(lines[0],
                  "[DECAY-INVARIANT ALWAYS BREACHED] demo has been over bound 1 on ALL 20 "
                  "readings since start (peak 5). A guard breached on every reading is as fixed "
                  "by construction as one that never moves, and reports as little. Decide which "
                  "it is: a bound calibrated against conditions that have changed, or a real "
                  "breach nobody has acted on. Both are open; silence is not one of them.");
      }
      if (cycle == 20 && c.expected_at == 20 && std::string(c.marker) == "STUCK") {
        EXPECT_THAT(lines, ElementsAre("[DECAY-INVARIANT STUCK] demo has read exactly 0 on all "
                                       "20 cycles (zero variance). A guard whose value is fixed "
                                       "by construction is not a guard -- the S1480 merge gauge "
                                       "logged 54 identical +0 readings while 724 MB accumulated "
                                       "underneath it. Confirm it can still fire: flip the "
                                       "comparison"));
      }
    }
    if (c.expected_at == 0) {
      EXPECT_THAT(at, IsEmpty());
    } else {
      // 25 cycles run, so a line repeated after cycle 20 would add a second entry and fail here.
      EXPECT_THAT(at, ElementsAre(c.expected_at));
    }
  }
}

TEST(InvariantCheckTest, AnUnobservedGaugeReadsZeroAndIsEventuallyStuck) {
  LogCapture capture;
  InvariantContract contract("graph", {demo("quiet", 0)});
  // One reading short of the 20 needed, so no line may appear yet. With the bound at 0, the
  // default reading of 0 holds.
  for (int i = 0; i < 19; ++i) {
    contract.begin_cycle();
    EXPECT_THAT(contract.check(), IsEmpty());
  }
  EXPECT_THAT(capture.messages(kLogger), IsEmpty());
  contract.begin_cycle();
  // The twentieth reading: minimum and maximum are both 0, which completes the condition.
  contract.check();
  EXPECT_THAT(capture.messages(kLogger),
              ElementsAre(HasSubstr("[GRAPH-INVARIANT STUCK] quiet has read exactly 0 on all 20")));
}

TEST(InvariantCheckTest, SeveralBreachesInOneCheckCountOnce) {
  LogCapture capture;
  InvariantContract contract("o", {demo("b", 0), demo("ok", 10), demo("a", 0)});
  // Observed in another order than declared, so the result b, a can only come from the declaration
  // order.
  contract.observe("a", 1);
  contract.observe("b", 1);
  contract.observe("ok", 1);
  EXPECT_THAT(contract.check(), ElementsAre("b", "a"));
  // Two gauges breached, but the counter goes up by one per check.
  EXPECT_EQ(contract.breached_cycles, 1);
  // The lines follow declaration order too.
  EXPECT_THAT(capture.messages(kLogger),
              ElementsAre(HasSubstr("] b = 1"), HasSubstr("] a = 1")));
  // A second check without begin_cycle judges the same values again.
  contract.check();
  // `seen` counts checks that found the gauge measured or untouched, not observe() calls: one
  // observation, two readings.
  EXPECT_EQ(contract.reading("a")->seen, 2);
  EXPECT_EQ(contract.breached_cycles, 2);
}

TEST(InvariantCheckTest, BeginCycleKeepsTheHistory) {
  InvariantContract contract("o", {demo("g", 1)});
  contract.observe("g", 3);
  contract.check();
  contract.begin_cycle();
  const auto* r = contract.reading("g");
  // Everything that check() recorded survives; only the value, compared last, is back to 0.
  EXPECT_EQ(r->seen, 1);
  EXPECT_EQ(r->lifetime_min, 3.0);
  EXPECT_EQ(r->lifetime_max, 3.0);
  EXPECT_EQ(r->breach_cycles, 1);
  EXPECT_EQ(r->breach_peak, 3.0);
  EXPECT_EQ(r->value, 0.0);
}

TEST(InvariantContractTest, LogHoldsWritesThroughTheContractLogger) {
  LogCapture capture;
  auto own = get_logger("vorna.test.owner");
  InvariantContract contract("o", {demo("g", 1)}, own);
  contract.log_holds("[O-INVARIANTS HOLD] {} gauges within bound", 3);
  // records() is read without a logger name, so a count of 1 also rules out a second copy under
  // another logger.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "vorna.test.owner");
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(records[0].message, "[O-INVARIANTS HOLD] 3 gauges within bound");
}

TEST(CollisionWindowTest, RemembersTheLastCapacityTextsFirstInFirstOut) {
  struct Case {
    std::int64_t capacity;
    std::vector<std::string> texts;
    std::vector<bool> repeats;
    std::size_t size_after;
  };
  // In the third row the repeated a is not refreshed, so c pushes it out and the last a is new
  // again. Capacities 0 and -3 remember nothing. The final row shows that blanks and case make
  // different texts.
  const Case cases[] = {
      {1, {"a", "a"}, {false, true}, 1},
      {1, {"a", "b", "a"}, {false, false, false}, 1},
      {2, {"a", "b", "a", "c", "a"}, {false, false, true, false, false}, 2},
      {0, {"a", "a"}, {false, false}, 0},
      {-3, {"a", "a"}, {false, false}, 0},
      {5, {"a", " a", "a ", "A"}, {false, false, false, false}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.texts));
    CollisionWindow window(c.capacity);
    std::vector<bool> got;
    for (const auto& t : c.texts) got.push_back(window.add(t));
    EXPECT_EQ(got, c.repeats);
    EXPECT_EQ(window.size(), c.size_after);
  }
}

TEST(CollisionWindowTest, DefaultCapacityForgetsTheOldestOf513) {
  CollisionWindow window;
  // The 513th text exceeds the default capacity of 512 by one and pushes out "text 0".
  for (int i = 0; i < 513; ++i) ASSERT_FALSE(window.add("text " + std::to_string(i)));
  EXPECT_EQ(window.size(), 512u);
  // A hit changes nothing, so "text 1" is still the oldest key when the next text arrives.
  EXPECT_TRUE(window.add("text 1"));
  EXPECT_FALSE(window.add("text 0"));  // forgotten; remembered anew, "text 1" goes
  // Adding "text 0" again had pushed "text 1" out.
  EXPECT_FALSE(window.add("text 1"));
}

TEST(CollisionWindowTest, OnlyTheFirstThousandCharactersCount) {
  CollisionWindow window;
  // 1000 two-byte characters: a byte cut would see only half of them.
  std::string head;
  for (int i = 0; i < 1000; ++i) head += "\xc3\xa9";
  EXPECT_FALSE(window.add(head + "tail one"));
  // Differs from the first text only after character 1000, so it counts as the same.
  EXPECT_TRUE(window.add(head + "tail two"));
  // 999 shared characters and then an x: character 1000 still counts. A cut at 1000 bytes would
  // find the same prefix as before and return true.
  EXPECT_FALSE(window.add(head.substr(0, head.size() - 2) + "x"));
}

TEST(CollisionWindowTest, LoweringCapacityEvictsAtMostOneKeyPerNewText) {
  CollisionWindow window(4);
  for (auto t : {"a", "b", "c", "d"}) window.add(t);
  // Lowering the capacity evicts nothing by itself; the size is compared with it only when a new
  // text is added.
  window.capacity = 1;
  EXPECT_EQ(window.size(), 4u);
  // The queue reaches 5 and loses one key, a; the following f removes b.
  window.add("e");
  window.add("f");
  EXPECT_EQ(window.size(), 4u);  // one in, one out: c, d, e, f
  EXPECT_TRUE(window.add("c"));
  // b was evicted, so it is remembered anew and pushes out c, which leaves the size at 4.
  EXPECT_FALSE(window.add("b"));
  EXPECT_EQ(window.size(), 4u);
}

}  // namespace
}  // namespace vorna::core
