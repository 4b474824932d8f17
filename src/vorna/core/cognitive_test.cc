/*
 * Pins the behaviour of volume targets, learning steps and the rate monitor, down to message texts
 * and last-bit rounding. Targets are tested first, for arithmetic, bounds, refusals and text form.
 * Monitor tests then mostly feed a chosen step sequence through record_simple and read the verdict
 * from compute_rate, and one joins monitor and target through should_continue_learning. With the
 * default windows the last 5 steps are compared with the 10 before them, so many sequences are 15
 * steps long, earlier steps first. The closing tests cover the map form, concurrent use and a
 * capped history.
 */
#include "vorna/core/cognitive.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"

namespace vorna::core {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Other exception types pass through and fail the test. When nothing is thrown, the returned text
// matches no expected message, so a missing refusal shows up as a readable mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "<no InvalidValueError>";
}

// ---- VolumeTarget ----------------------------------------------------------------

TEST(VolumeTargetTest, PresetsComputeInDoubles) {
  VolumeTarget exploratory = VolumeTarget::from_preset(VolumeTargetPreset::EXPLORATORY);
  // The preset has base 0.4 and reversibility 0.3, so the product 0.4 x 0.7 lands one double below
  // the literal 0.28. The exact comparison pins the multiplication order, since regrouping the
  // factors can change the last bit.
  EXPECT_EQ(exploratory.calculate(), std::nextafter(0.28, 0.0));
  EXPECT_TRUE(exploratory.is_met(0.28));

  VolumeTarget ethical = VolumeTarget::from_preset(VolumeTargetPreset::ETHICAL_REASONING);
  // Here rounding goes the other way: the target is the next double above 0.99, so a volume of
  // exactly 0.99 is still short by that one step. No tolerance is applied in is_met or shortfall.
  EXPECT_EQ(ethical.calculate(), std::nextafter(0.99, 1.0));
  EXPECT_FALSE(ethical.is_met(0.99));
  EXPECT_EQ(ethical.shortfall(0.99), std::nextafter(0.99, 1.0) - 0.99);
  EXPECT_GT(ethical.shortfall(0.99), 0.0);

  VolumeTarget critical = VolumeTarget::from_preset(VolumeTargetPreset::CRITICAL);
  EXPECT_EQ(critical.calculate(), 1.0);
  EXPECT_TRUE(critical.is_met(1.0));
  EXPECT_FALSE(critical.is_met(0.999));
  EXPECT_EQ(critical.shortfall(0.5), 0.5);

  EXPECT_EQ(VolumeTarget::from_preset(VolumeTargetPreset::STANDARD).calculate(), 0.6);
  // The allocator's target.
  EXPECT_DOUBLE_EQ(VolumeTarget(0.6, 0.0, 0.0, 0.3).calculate(), 0.42);
}

TEST(VolumeTargetTest, PresetByValueTextAndFreshCopies) {
  EXPECT_EQ(VolumeTarget::from_preset("standard"), VolumeTarget::from_preset(VolumeTargetPreset::STANDARD));
  EXPECT_EQ(VolumeTarget::from_preset("ethical_reasoning"),
            VolumeTarget::from_preset(VolumeTargetPreset::ETHICAL_REASONING));
  try {
    // Lookup goes by the value text from EnumTraits, which is lower case, so the enumerator's own
    // spelling is an unknown key.
    VolumeTarget::from_preset("STANDARD");
    FAIL() << "a member name is not a value text";
  } catch (const MissingKeyError& e) {
    EXPECT_STREQ(e.what(), "'STANDARD'");
  }
  VolumeTarget first = VolumeTarget::from_preset(VolumeTargetPreset::STANDARD);
  VolumeTarget second = VolumeTarget::from_preset(VolumeTargetPreset::STANDARD);
  // Each call hands out an independent value; changing one target must not leak into the next one
  // built from the same preset.
  first.base_requirement = 0.1;
  EXPECT_EQ(first.calculate(), 0.1);
  EXPECT_EQ(second.base_requirement, 0.6);
  EXPECT_TRUE(VolumeTargetPreset::CRITICAL == "critical");
}

TEST(VolumeTargetTest, ValidationReportsTheFirstFailure) {
  struct Case {
    // Designated initialisers let a row name just the fields under test, while the others keep
    // defaults that pass the checks.
    VolumeTarget::Fields fields;
    std::string message;  // empty: accepted
  };
  // NaN is refused for the base but accepted for the risk, so the two checks treat unordered
  // values differently. The rows with two bad fields fix the checking order: base 2.0 with risk
  // -1.0 reports the base, and risk -1.0 with urgency 2.0 reports the risk.
  const Case cases[] = {
      {{.base_requirement = 0.0}, ""},
      {{.base_requirement = 1.0}, ""},
      {{.base_requirement = 1.5}, "base_requirement must be 0.0-1.0, got 1.5"},
      {{.base_requirement = kNaN}, "base_requirement must be 0.0-1.0, got nan"},
      {{.risk_factor = -0.01}, "risk_factor must be >= 0.0, got -0.01"},
      {{.risk_factor = kNaN}, ""},
      {{.risk_factor = kInf}, ""},
      {{.base_requirement = 2.0, .risk_factor = -1.0}, "base_requirement must be 0.0-1.0, got 2.0"},
      {{.risk_factor = -1.0, .urgency_discount = 2.0}, "risk_factor must be >= 0.0, got -1.0"},
      {{.urgency_discount = 1.0000001}, "urgency_discount must be 0.0-1.0, got 1.0000001"},
      {{.reversibility_discount = -1e-05}, "reversibility_discount must be 0.0-1.0, got -1e-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "accepted" : c.message);
    if (c.message.empty()) {
      EXPECT_NO_THROW(VolumeTarget{c.fields});
    } else {
      EXPECT_EQ(error_of([&] { VolumeTarget{c.fields}; }), c.message);
    }
  }
}

TEST(VolumeTargetTest, EffectiveTargetBoundsAndNaN) {
  // 0.6 x (1 + 5) is 3.6, which is cut to the upper bound.
  EXPECT_EQ(VolumeTarget(0.6, 5.0).calculate(), 1.0);
  // Full urgency makes one factor zero, so the target is already met with no understanding at all.
  VolumeTarget urgent(0.6, 0.0, 1.0);
  EXPECT_EQ(urgent.calculate(), 0.0);
  EXPECT_TRUE(urgent.is_met(0.0));
  EXPECT_EQ(urgent.shortfall(0.0), 0.0);
  EXPECT_EQ(VolumeTarget(0.6, 0.0, 0.0, 1.0).calculate(), 0.0);

  // A NaN risk passes construction and makes the product NaN; falling to the upper bound demands
  // the most work instead of letting it stop early.
  VolumeTarget nan_risk(0.6, kNaN);
  EXPECT_EQ(nan_risk.calculate(), 1.0);
  VolumeTarget plain;
  // A NaN volume fails the >= test, yet its difference from the target is not positive either, so
  // shortfall gives 0.0. A zero shortfall therefore does not prove that the target is met.
  EXPECT_FALSE(plain.is_met(kNaN));
  EXPECT_EQ(plain.shortfall(kNaN), 0.0);
  EXPECT_EQ(plain.shortfall(0.7), 0.0);
  EXPECT_EQ(plain.shortfall(0.6), 0.0);

  // Fields stay writable and unchecked; the bounds still hold.
  plain.base_requirement = -3.0;
  EXPECT_EQ(plain.calculate(), 0.0);
  // Negative zero passes the range check because it equals 0.0. The sign bit is tested separately
  // since -0.0 == 0.0 would hide it; the text form keeps the sign on the input but not on the
  // target.
  VolumeTarget negative_zero(-0.0);
  EXPECT_FALSE(std::signbit(negative_zero.calculate()));
  EXPECT_EQ(negative_zero.to_string(), "VolumeTarget(base=-0.0, risk=0.0, urgency=0.0, reversible=0.0) -> 0.000");
}

TEST(VolumeTargetTest, HighUrgencyWarnsAboveHalfOnly) {
  LogCapture capture;
  // The boundary value itself must stay silent; the warning starts strictly above 0.5.
  VolumeTarget half(0.6, 0.0, 0.5);
  EXPECT_TRUE(capture.messages("vorna.core.cognitive").empty());
  VolumeTarget high(0.6, 0.0, 0.51);
  auto records = capture.records();
  // A single record also confirms that building the first target added none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "vorna.core.cognitive");
  EXPECT_EQ(records[0].level, "WARNING");
  EXPECT_EQ(records[0].message, "High urgency_discount (0.51) may lead to insufficient understanding");
  // The warning is advice and leaves the discount in full force: 0.6 x 0.49 is about 0.294.
  EXPECT_DOUBLE_EQ(high.calculate(), 0.6 * (1.0 - 0.51));
}

TEST(VolumeTargetTest, TextFormShowsTheInputsAndTheClampedTarget) {
  EXPECT_EQ(VolumeTarget().to_string(), "VolumeTarget(base=0.6, risk=0.0, urgency=0.0, reversible=0.0) -> 0.600");
  EXPECT_EQ(VolumeTarget::from_preset(VolumeTargetPreset::EXPLORATORY).to_string(),
            "VolumeTarget(base=0.4, risk=0.0, urgency=0.0, reversible=0.3) -> 0.280");
  // 0.8 x 1.3 is 1.04, so the text shows the bounded 1.000 beside the unbounded inputs. The next
  // case gets there from an infinite product.
  EXPECT_EQ(VolumeTarget(0.8, 0.3).to_string(), "VolumeTarget(base=0.8, risk=0.3, urgency=0.0, reversible=0.0) -> 1.000");
  EXPECT_EQ(VolumeTarget(1e-05, kInf).to_string(),
            "VolumeTarget(base=1e-05, risk=inf, urgency=0.0, reversible=0.0) -> 1.000");
}

// ---- LearningStep and the monitor ----------------------------------------------------

LearningRateMonitor monitor_of(const std::vector<std::pair<double, double>>& steps,
                               LearningRateMonitor monitor = LearningRateMonitor()) {
  for (const auto& [understanding, effort] : steps) monitor.record_simple(understanding, effort);
  // Returning the parameter copies it, because the declared copy operations suppress an implicit
  // move. The copy must carry the history and settings, or the tests using this helper would see
  // an empty monitor.
  return monitor;
}

std::vector<std::pair<double, double>> repeat(std::size_t n, double understanding, double effort = 1.0) {
  return std::vector<std::pair<double, double>>(n, {understanding, effort});
}

std::vector<std::pair<double, double>> concat(std::vector<std::pair<double, double>> a,
                                              const std::vector<std::pair<double, double>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LearningRateMonitorTest, InsufficientHistoryUntilFifteenSteps) {
  LearningRateMonitor empty;
  EXPECT_EQ(empty.compute_rate(), (LearningRateResult{1.0, false, "Insufficient history (0 < 15 steps)", 0.0, 0.0, 0}));
  EXPECT_EQ(empty.get_total_understanding(), 0.0);
  EXPECT_EQ(empty.get_total_effort(), 0.0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.to_string(), "LearningRateMonitor(steps=0, rate=1.000, terminate=False)");

  LearningRateMonitor fourteen = monitor_of(repeat(14, 0.0));
  EXPECT_EQ(fourteen.compute_rate().reason, "Insufficient history (14 < 15 steps)");
  EXPECT_FALSE(fourteen.should_terminate());
  // The fifteenth step fills both windows (5 + 10), so the verdict switches from insufficient
  // history to a real comparison of two zero efficiencies.
  fourteen.record_simple(0.0);
  EXPECT_EQ(fourteen.compute_rate().reason, "Both recent and earlier learning near zero - stuck");
}

TEST(LearningRateMonitorTest, RateAndReasonTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, double>> steps;
    double rate;
    bool terminate;
    std::string reason;
  };
  // Each row has ten earlier steps, then five recent ones. For "diminishing" that is 0.25/5 = 0.05
  // against 10/10 = 1, a rate of 0.05. The threshold test is strict, so a rate of exactly 0.1 goes
  // on. A zero earlier efficiency cannot be divided by, so those rows get a fixed rate: 0.0 when
  // stuck, 1.0 when improving.
  const Case cases[] = {
      {"stuck", repeat(15, 0.0), 0.0, true, "Both recent and earlier learning near zero - stuck"},
      {"improving", concat(repeat(10, 0.0), repeat(5, 1.0)), 1.0, false,
       "Earlier learning was zero but recent is positive - improving"},
      {"diminishing", concat(repeat(10, 1.0), repeat(5, 0.05)), 0.05, true,
       "Learning rate 0.050 < 0.1 - diminishing returns"},
      {"at the threshold", concat(repeat(10, 1.0), repeat(5, 0.1)), 0.1, false,
       "Learning rate 0.100 - continue learning"},
      {"negative recent", concat(repeat(10, 1.0), repeat(5, -1.0)), -1.0, true,
       "Learning rate -1.000 < 0.1 - diminishing returns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LearningRateResult result = monitor_of(c.steps).compute_rate();
    EXPECT_DOUBLE_EQ(result.rate, c.rate);
    EXPECT_EQ(result.should_terminate, c.terminate);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.total_steps, 15);
  }
}

TEST(LearningRateMonitorTest, OnlyTheLastFifteenStepsCount) {
  // Indexes 0-84 lie outside both windows, 85-94 form the earlier one (efficiency 2.0) and 95-99
  // the recent one (1.0), which gives the rate 0.5.
  auto steps = concat(repeat(85, 0.0), concat(repeat(10, 2.0), repeat(5, 1.0)));
  LearningRateResult base = monitor_of(steps).compute_rate();
  EXPECT_EQ(base.rate, 0.5);
  EXPECT_EQ(base.total_steps, 100);
  for (std::size_t i : {0u, 40u, 84u}) {
    SCOPED_TRACE(i);
    auto changed = steps;
    changed[i] = {100.0, 0.5};
    // The whole result is compared, so an old step must not affect the efficiencies or the reason
    // text either.
    EXPECT_EQ(monitor_of(changed).compute_rate(), base);
  }
  auto earlier = steps;
  // The first index inside the earlier window: its efficiency rises to (100 + 18)/10 = 11.8 and
  // the rate drops to about 0.085.
  earlier[85] = {100.0, 1.0};
  EXPECT_NE(monitor_of(earlier).compute_rate().rate, base.rate);
}

TEST(LearningRateMonitorTest, WindowEfficiencyIsARatioOfSums) {
  LearningRateMonitor monitor(0.1, 2, 1);
  monitor.record_simple(1.0, 1.0);  // earlier window
  monitor.record_simple(1.0, 1.0);
  monitor.record_simple(0.0, 3.0);
  LearningRateResult result = monitor.compute_rate();
  // Recent sums give (1 + 0)/(1 + 3) = 0.25, whereas averaging the two step efficiencies would
  // give 0.5. Costly steps thus weigh more.
  EXPECT_EQ(result.recent_efficiency, 0.25);
  EXPECT_EQ(result.earlier_efficiency, 1.0);
  EXPECT_EQ(result.rate, 0.25);
}

TEST(LearningRateMonitorTest, WindowsBelowOneAreEmpty) {
  // A recent window of 0 is empty, never the whole history.
  LearningRateMonitor zero_recent = monitor_of(repeat(3, 1.0), LearningRateMonitor(0.1, 0, 2));
  // Two steps suffice here. The empty recent window counts as efficiency 0.0, so the rate is 0/1
  // and the monitor advises stopping.
  LearningRateResult result = zero_recent.compute_rate();
  EXPECT_EQ(result.recent_efficiency, 0.0);
  EXPECT_EQ(result.earlier_efficiency, 1.0);
  EXPECT_EQ(result.rate, 0.0);
  EXPECT_TRUE(result.should_terminate);

  // A negative comparison window with a recent window larger than the history.
  LearningRateMonitor odd = monitor_of(repeat(3, 1.0), LearningRateMonitor(0.1, 8, -6));
  // The required history is 8 + (-6) = 2, so three steps pass the check. The recent window then
  // takes all three and nothing is left for the earlier one.
  result = odd.compute_rate();
  EXPECT_EQ(result.recent_efficiency, 1.0);
  EXPECT_EQ(result.earlier_efficiency, 0.0);
  EXPECT_EQ(result.reason, "Earlier learning was zero but recent is positive - improving");

  LearningRateMonitor negative = monitor_of(repeat(2, 1.0), LearningRateMonitor(0.1, -5, -5));
  EXPECT_EQ(negative.compute_rate().reason, "Both recent and earlier learning near zero - stuck");
  // The two windows add up to more than the integer type holds; the required count must stay at
  // its maximum instead of wrapping to a negative number, which two steps would satisfy.
  LearningRateMonitor huge = monitor_of(repeat(2, 1.0), LearningRateMonitor(0.1, INT64_MAX, INT64_MAX));
  EXPECT_EQ(huge.compute_rate().reason, "Insufficient history (2 < 9223372036854775807 steps)");
}

TEST(LearningRateMonitorTest, ZeroEffortIsRefusedAndNothingRecorded) {
  LearningRateMonitor monitor;
  EXPECT_EQ(error_of([&] { monitor.record_simple(1.0, 0.0); }), "effort must be > 0, got 0.0");
  EXPECT_EQ(error_of([&] { monitor.record_simple(1.0, -2.5); }), "effort must be > 0, got -2.5");
  // The step's constructor throws before anything reaches the history, so a refused step leaves no
  // trace in the count.
  EXPECT_EQ(monitor.size(), 0u);
  monitor.record_simple(1.5, 2.0, "ctx");
  monitor.record(LearningStep(0.5, 0.5));
  EXPECT_EQ(monitor.size(), 2u);
  EXPECT_EQ(monitor.get_total_understanding(), 2.0);
  EXPECT_EQ(monitor.get_total_effort(), 2.5);
  EXPECT_EQ(LearningStep(3.0, 2.0).efficiency(), 1.5);
  monitor.clear();
  EXPECT_EQ(monitor.size(), 0u);
  // Clearing drops the steps but keeps the settings.
  EXPECT_EQ(monitor.recent_window(), 5);
}

TEST(LearningRateMonitorTest, ShouldContinueLearningReasons) {
  LearningRateMonitor diminishing = monitor_of(concat(repeat(10, 1.0), repeat(5, 0.05)));
  VolumeTarget target;  // 0.6
  struct Case {
    std::string name;
    double volume;
    // A pointer lets rows share the monitors above without copying their histories.
    const LearningRateMonitor* monitor;
    bool dark_spots;
    std::pair<bool, std::string> expected;
  };
  LearningRateMonitor fresh;
  // The "met" row uses the diminishing monitor on purpose: the target's reason must win over the
  // monitor's. The two rows at volume 0.25 with that monitor differ just in the exploration flag,
  // which turns the stop into a go-on. The last row needs 0.600 - 0.250 = 0.350 more.
  const Case cases[] = {
      {"met", 0.7, &diminishing, false, {false, "Volume target met (0.700 >= 0.600)"}},
      {"met exactly", 0.6, &fresh, false, {false, "Volume target met (0.600 >= 0.600)"}},
      {"dark spots", 0.25, &diminishing, true, {true, "Low learning rate but dark spot exploration enabled"}},
      {"diminishing", 0.25, &diminishing, false,
       {false, "Diminishing returns (Learning rate 0.050 < 0.1 - diminishing returns)"}},
      {"continue", 0.25, &fresh, false, {true, "Continue: need 0.350 more volume, rate=1.000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_continue_learning(c.volume, target, *c.monitor, c.dark_spots), c.expected);
  }
}

TEST(LearningRateMonitorTest, MapFormRoundTrip) {
  // None of the settings equals its default, so a setting lost on the way through the map would be
  // noticed.
  LearningRateMonitor monitor(0.2, 3, 4);
  monitor.record(LearningStep(0.5, 2.0, Timestamp::from_micros(1767225600250000), "first"));
  monitor.record(LearningStep(-0.25, 1.0, Timestamp::from_micros(1767225601000000)));
  Json map = monitor.to_dict();
  // The text comparison also fixes key order, null for an absent context, and a timestamp fraction
  // that appears when the microseconds are non-zero and is left out when they are zero.
  EXPECT_EQ(json_dump(map),
            "{\"min_useful_rate\": 0.2, \"recent_window\": 3, \"comparison_window\": 4, \"history\": ["
            "{\"understanding_delta\": 0.5, \"effort\": 2.0, \"timestamp\": \"2026-01-01T00:00:00.250000+00:00\", "
            "\"context\": \"first\"}, "
            "{\"understanding_delta\": -0.25, \"effort\": 1.0, \"timestamp\": \"2026-01-01T00:00:01+00:00\", "
            "\"context\": null}]}");
  LearningRateMonitor back = LearningRateMonitor::from_dict(json_parse(json_dump(map)));
  EXPECT_EQ(back.to_dict(), map);
  EXPECT_EQ(back.min_useful_rate(), 0.2);

  LearningRateMonitor defaults = LearningRateMonitor::from_dict(Json::object());
  EXPECT_EQ(defaults.min_useful_rate(), 0.1);
  EXPECT_EQ(defaults.recent_window(), 5);
  EXPECT_EQ(defaults.comparison_window(), 10);
  EXPECT_EQ(defaults.size(), 0u);
}

TEST(LearningStepTest, FromDictDefaultsAndRefusals) {
  // Taken before parsing, so the stamp given to a step without a time cannot be earlier.
  Timestamp before = Timestamp::now();
  LearningStep minimal = LearningStep::from_dict(json_parse(R"({"understanding_delta": 2})"));
  EXPECT_EQ(minimal.understanding_delta, 2.0);
  EXPECT_EQ(minimal.effort, 1.0);
  EXPECT_FALSE(minimal.context.has_value());
  EXPECT_GE(minimal.timestamp, before);

  // Another offset keeps the instant and is written back in UTC.
  LearningStep shifted =
      LearningStep::from_dict(json_parse(R"({"understanding_delta": 1, "timestamp": "2026-01-01T02:00:00+02:00"})"));
  // 02:00 at offset +02:00 is midnight UTC.
  EXPECT_EQ(shifted.to_dict()["timestamp"], "2026-01-01T00:00:00+00:00");

  EXPECT_THROW(LearningStep::from_dict(json_parse(R"({"effort": 1})")), MissingKeyError);
  // The integer 0 is converted to a double before the effort check, hence "0.0" in the message.
  EXPECT_EQ(error_of([] { LearningStep::from_dict(json_parse(R"({"understanding_delta": 1, "effort": 0})")); }),
            "effort must be > 0, got 0.0");
  EXPECT_THROW(LearningStep::from_dict(json_parse(R"({"understanding_delta": 1, "timestamp": "yesterday"})")),
               InvalidValueError);
  EXPECT_THROW(LearningStep::from_dict(json_parse(R"({"understanding_delta": "1"})")), WrongTypeError);
  // An explicit null is not the same as a missing effort: it gets no default and is refused as a
  // wrong type.
  EXPECT_THROW(LearningStep::from_dict(json_parse(R"({"understanding_delta": 1, "effort": null})")), WrongTypeError);
  EXPECT_THROW(LearningRateMonitor::from_dict(json_parse(R"({"history": [{"understanding_delta": 1, "effort": -1}]})")),
               InvalidValueError);
  EXPECT_THROW(LearningRateMonitor::from_dict(json_parse(R"({"recent_window": 5.5})")), WrongTypeError);
}

// Recalls share one monitor across threads.
TEST(LearningRateMonitorTest, ConcurrentRecordsAndReads) {
  LearningRateMonitor monitor;
  constexpr int kWriters = 4;
  constexpr int kSteps = 500;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) monitor.record_simple(1.0, 1.0);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kSteps; ++i) {
      LearningRateResult result = monitor.compute_rate();
      EXPECT_LE(result.total_steps, kWriters * kSteps);
      // Each step has efficiency 1.0, so the rate is 1.0 both before and after the windows fill,
      // whatever the interleaving. A stop verdict would mean the reader saw an inconsistent
      // history.
      EXPECT_FALSE(result.should_terminate);
      (void)monitor.to_string();
      // The map form holds the whole history, so it is built on every fiftieth pass to limit the
      // cost.
      if (i % 50 == 0) (void)monitor.to_dict();
    }
  });
  // The threads hold references to the local monitor, so they must finish before the final totals
  // are read and before it is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(monitor.size(), static_cast<std::size_t>(kWriters * kSteps));
  EXPECT_EQ(monitor.get_total_understanding(), kWriters * kSteps);
}

}  // namespace
}  // namespace vorna::core

namespace vorna::core {
namespace {

// A capped monitor keeps 15 steps yet reports what the whole history gives.
TEST(LearningRateMonitorTest, HistoryCapKeepsTheSameStatus) {
  LearningRateMonitor whole;
  LearningRateMonitor capped;
  // 15 is the smallest cap that still covers both windows; below it the rate could no longer match
  // the uncapped monitor.
  capped.set_history_cap(DEFAULT_RECENT_WINDOW + DEFAULT_COMPARISON_WINDOW);
  for (int i = 0; i < 100; ++i) {
    // Gains cycle over seven steps and lose 0.2 after step 60, while efforts cycle through 1, 2
    // and 3, so the windows keep changing. Step 60 gives 4 x 0.05 + 0.2 = 0.4 and step 61 gives 5
    // x 0.05 = 0.25.
    const double delta = (i % 7) * 0.05 + (i > 60 ? 0.0 : 0.2);
    whole.record_simple(delta, 1.0 + (i % 3), "iteration_" + std::to_string(i));
    capped.record_simple(delta, 1.0 + (i % 3), "iteration_" + std::to_string(i));
    SCOPED_TRACE(i);
    EXPECT_EQ(capped.compute_rate(), whole.compute_rate());
    // Exact equality of doubles holds when dropped steps are summed oldest first and the kept ones
    // are added after them, as in a sum over the whole history. Another order could differ in the
    // last bit.
    EXPECT_EQ(capped.get_total_understanding(), whole.get_total_understanding());
    EXPECT_EQ(capped.get_total_effort(), whole.get_total_effort());
    EXPECT_EQ(capped.size(), whole.size());
  }
  // The map form shows the cap's effect: it lists the kept steps, while size() still counts the
  // dropped ones.
  EXPECT_EQ(capped.to_dict()["history"].size(), 15u);
  capped.clear();
  EXPECT_EQ(capped.size(), 0u);
  // Clearing must reset the running totals of dropped steps too, or old effort would survive it.
  EXPECT_EQ(capped.get_total_effort(), 0.0);
}

}  // namespace
}  // namespace vorna::core
