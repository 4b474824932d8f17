/*
 * Checks the weight, relationship and dynamics records and the edge that joins them, mostly
 * through tables of named rows that one loop runs. Input maps go through validate or
 * MemoryEdge::from_dict, and the tests keep repair (a value pulled into range) apart from refusal
 * (a ValidationError that names the field). Operations run on a record built in memory, with both
 * the returned value and the stored fields compared. Tests that involve times run under a fake
 * clock installed by the fixture, so instants can be compared for equality. Edge maps are also
 * taken through JSON text and back.
 */
#include "vorna/core/edge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::core {
namespace {

// NaN compares unequal to itself, so it appears in the tables only as input; the expected side
// holds the ordinary bound it is turned into.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unwraps the parse result without checking it, so pass only literals known to be valid ISO times.
Timestamp at(std::string_view iso) { return parse_iso(iso).value(); }

// Holds the records' clock still for the test and restores the system clock.
class EdgeClockTest : public ::testing::Test {
 protected:
  // The record clock is set through a pointer to a member of the fixture, so a record built in a
  // test body reads this clock, including when it is advanced halfway through.
  void SetUp() override { set_record_clock(&_clock); }
  // The reset has to happen before the fixture is destroyed: _clock goes with it, and a pointer
  // left behind would dangle for whichever test builds a record next.
  void TearDown() override { set_record_clock(nullptr); }
  FakeClock _clock{at("2026-03-04T05:06:07.123456Z")};
};

// ---- Weight record ----------------------------------------------------------------------

TEST(WeightMetadataTest, RepairClampsNumbersAndSeedsTheStructuralWeight) {
  struct Case {
    const char* name;
    Json input;
    WeightMetadata expected;  // current, initial, peak, structural, meta
  };
  // When structural is missing and current is a number, structural takes the clamped current: 1.7
  // becomes 1.0 in both. Peak is not raised to match, so current 0.8 leaves it at 0.5. Numeric
  // text is converted for its own field but does not seed, which is why "0.8" leaves structural at
  // 0.5.
  const std::vector<Case> cases = {
      {"empty map", Json::object(), {0.5, 0.5, 0.5, 0.5, 0.0}},
      {"current seeds structural; peak stays below", {{"current", 0.8}}, {0.8, 0.5, 0.5, 0.8, 0.0}},
      {"every weight clamped", {{"current", 1.7}, {"peak", -0.2}, {"meta", -2}}, {1.0, 0.5, 0.0, 1.0, -0.5}},
      {"a given structural is kept", {{"current", 0.8}, {"structural", 0.1}}, {0.8, 0.5, 0.5, 0.1, 0.0}},
      {"an integer is clamped as a real", {{"current", 3}}, {1.0, 0.5, 0.5, 1.0, 0.0}},
      {"NaN current goes to the upper bound", {{"current", kNaN}}, {1.0, 0.5, 0.5, 1.0, 0.0}},
      {"NaN meta goes to the upper bound", {{"meta", kNaN}}, {0.5, 0.5, 0.5, 0.5, 0.5}},
      {"infinities", {{"initial", -std::numeric_limits<double>::infinity()}, {"meta", 1e300}},
       {0.5, 0.0, 0.5, 0.5, 0.5}},
      {"numeric text converts but seeds nothing", {{"current", "0.8"}}, {0.8, 0.5, 0.5, 0.5, 0.0}},
      {"an unknown key is ignored", {{"current", 0.2}, {"bogus", 1}}, {0.2, 0.5, 0.5, 0.2, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WeightMetadata w = validate<WeightMetadata>(c.input);
    // Exact comparison works here because repair yields either the given value, a bound or a
    // default, with no arithmetic that could round.
    EXPECT_EQ(w, c.expected) << json_dump(dump(w));
  }
}

TEST(WeightMetadataTest, RefusesValuesThatAreNotNumbersInRange) {
  struct Case {
    const char* name;
    Json input;
    std::vector<std::string> fields;
  };
  // Clamping is for real numbers only. 1.5 as a number would become 1.0, while the text "1.5" is
  // converted, found out of range and refused. The last row has two bad fields, so validation must
  // go on after the first error and collect both.
  const std::vector<Case> cases = {
      {"text out of range is not clamped", {{"current", "1.5"}}, {"current"}},
      {"none", {{"current", nullptr}}, {"current"}},
      {"text that is no number", {{"peak", "high"}}, {"peak"}},
      {"a list", {{"meta", Json::array({0.1})}}, {"meta"}},
      {"every offending field is named", {{"initial", "x"}, {"structural", "-1"}}, {"initial", "structural"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validate<WeightMetadata>(c.input);
      // Reached only if validate returns. An exception of another type is not caught below and
      // fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // The count and the names work together: the names prove that the expected fields are
      // reported, the count that no further error comes with them.
      EXPECT_EQ(e.errors().size(), c.fields.size()) << e.what();
      for (const auto& f : c.fields) EXPECT_TRUE(e.names(f)) << f << ": " << e.what();
    }
  }
}

// The context picks how much of current and how much of structural goes into the result. An
// unknown or empty context gives the same result as "default".
TEST(WeightMetadataTest, EffectiveMixesByContext) {
  struct Case {
    WeightMetadata w;
    std::string_view context;
    double expected;
  };
  const WeightMetadata defaults{};
  // Current and structural lie far apart so that each context gives a different number. The
  // expected values fit a two-part blend with current's share at 0.45 for retrieval, 0.75 for
  // session, 0.2 for sleep and 0.505 for default; retrieval is 0.45 * 0.8 + 0.55 * 0.2 = 0.47.
  const WeightMetadata mixed{0.8, 0.5, 0.5, 0.2, 0.0};
  // With both parts at 0.5 and meta at 0, a blend whose shares add up to 1 gives 0.5 in each
  // context. The rows with meta at 0.5 and -0.5 start at the ends of the range, so the result has
  // to be clamped back to 1.0 and 0.0.
  const std::vector<Case> cases = {
      {defaults, "retrieval", 0.5},
      {defaults, "session", 0.5},
      {defaults, "sleep", 0.5},
      {defaults, "default", 0.5},
      {mixed, "retrieval", 0.47},
      {mixed, "session", 0.65},
      {mixed, "sleep", 0.32},
      {mixed, "default", 0.503},
      {mixed, "no such context", 0.503},
      {mixed, "", 0.503},
      {{1.0, 0.5, 0.5, 1.0, 0.5}, "sleep", 1.0},
      {{0.0, 0.5, 0.5, 0.0, -0.5}, "session", 0.0},
      // Out-of-range components (assigned, not validated) are clamped at the end.
      {{3.0, 0.5, 0.5, 3.0, 0.5}, "retrieval", 1.0},
      {{kNaN, 0.5, 0.5, 0.5, 0.0}, "default", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + json_dump(dump(c.w)));
    EXPECT_NEAR(c.w.effective(c.context), c.expected, 1e-12);
  }
  // Pins the default argument: a call without a context must mean "default", not one of the other
  // blends.
  EXPECT_DOUBLE_EQ(defaults.effective(), defaults.effective("default"));
}

TEST(WeightMetadataTest, OperationsStoreAndReturnTheirResult) {
  struct Case {
    const char* name;
    WeightMetadata before;
    // A callable per row lets some rows pass an argument and others rely on the method's own
    // default, so the defaults are tested as well.
    std::function<double(WeightMetadata&)> op;
    double result;
    WeightMetadata after;
  };
  // The default steps can be read from the rows. Decay multiplies by 1 - 0.01 (0.5 to 0.495) and
  // decay_structural by 1 - 0.005 (0.4 to 0.398). The moving average keeps alpha of structural and
  // takes the rest from current: with 0.95, 0.95 * 0.2 + 0.05 * 1.0 = 0.24. Meta moves by 0.02 *
  // (quality - 0.5), so quality 1.0 adds 0.01 and 0.5 adds nothing.
  const std::vector<Case> cases = {
      {"strengthen caps at 1 and raises peak", {0.95, 0.5, 0.95, 0.5, 0.0},
       [](WeightMetadata& w) { return w.strengthen(0.1); }, 1.0, {1.0, 0.5, 1.0, 0.5, 0.0}},
      {"strengthen below peak keeps peak", {0.3, 0.5, 0.9, 0.5, 0.0},
       [](WeightMetadata& w) { return w.strengthen(0.1); }, 0.4, {0.4, 0.5, 0.9, 0.5, 0.0}},
      {"strengthen has no lower clamp", {0.3, 0.5, 0.1, 0.5, 0.0},
       [](WeightMetadata& w) { return w.strengthen(-0.5); }, -0.2, {-0.2, 0.5, 0.1, 0.5, 0.0}},
      {"weaken floors at 0", {0.03, 0.5, 0.5, 0.5, 0.0}, [](WeightMetadata& w) { return w.weaken(); }, 0.0,
       {0.0, 0.5, 0.5, 0.5, 0.0}},
      {"decay by the whole rate hits the floor", {0.5, 0.5, 0.5, 0.5, 0.0},
       [](WeightMetadata& w) { return w.decay(1.0); }, 1e-09, {1e-09, 0.5, 0.5, 0.5, 0.0}},
      {"decay lifts a zero weight to the floor", {0.0, 0.5, 0.5, 0.5, 0.0},
       [](WeightMetadata& w) { return w.decay(); }, 1e-09, {1e-09, 0.5, 0.5, 0.5, 0.0}},
      {"decay one step", {0.5, 0.5, 0.5, 0.5, 0.0}, [](WeightMetadata& w) { return w.decay(); }, 0.495,
       {0.495, 0.5, 0.5, 0.5, 0.0}},
      {"decay_structural touches structural only", {0.5, 0.5, 0.5, 0.4, 0.0},
       [](WeightMetadata& w) { return w.decay_structural(); }, 0.398, {0.5, 0.5, 0.5, 0.398, 0.0}},
      {"ema alpha 1 keeps structural", {1.0, 0.5, 0.5, 0.2, 0.0},
       [](WeightMetadata& w) { return w.update_structural_ema(1.0); }, 0.2, {1.0, 0.5, 0.5, 0.2, 0.0}},
      {"ema alpha 0 copies current", {1.0, 0.5, 0.5, 0.2, 0.0},
       [](WeightMetadata& w) { return w.update_structural_ema(0.0); }, 1.0, {1.0, 0.5, 0.5, 1.0, 0.0}},
      {"ema default alpha", {1.0, 0.5, 0.5, 0.2, 0.0}, [](WeightMetadata& w) { return w.update_structural_ema(); },
       0.24, {1.0, 0.5, 0.5, 0.24, 0.0}},
      {"meta at neutral quality", {0.5, 0.5, 0.5, 0.5, 0.1},
       [](WeightMetadata& w) { return w.update_meta(0.5); }, 0.1, {0.5, 0.5, 0.5, 0.5, 0.1}},
      {"meta up", {0.5, 0.5, 0.5, 0.5, 0.0}, [](WeightMetadata& w) { return w.update_meta(1.0); }, 0.01,
       {0.5, 0.5, 0.5, 0.5, 0.01}},
      {"meta clamps up", {0.5, 0.5, 0.5, 0.5, 0.495}, [](WeightMetadata& w) { return w.update_meta(1.0); }, 0.5,
       {0.5, 0.5, 0.5, 0.5, 0.5}},
      {"meta clamps down", {0.5, 0.5, 0.5, 0.5, -0.495}, [](WeightMetadata& w) { return w.update_meta(0.0); }, -0.5,
       {0.5, 0.5, 0.5, 0.5, -0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operation changes the record in place and the row is const, so it works on a copy.
    WeightMetadata w = c.before;
    // This call performs the change, so it must come before the field checks. Those cover the
    // untouched fields too, which catches an operation that writes more than it should.
    EXPECT_NEAR(c.op(w), c.result, 1e-12);
    EXPECT_NEAR(w.current, c.after.current, 1e-12);
    EXPECT_NEAR(w.initial, c.after.initial, 1e-12);
    EXPECT_NEAR(w.peak, c.after.peak, 1e-12);
    EXPECT_NEAR(w.structural, c.after.structural, 1e-12);
    EXPECT_NEAR(w.meta, c.after.meta, 1e-12);
  }
}

TEST(WeightMetadataTest, RepeatedMetaUpdatesStopAtTheBounds) {
  // Both start at meta 0 and move 0.01 per call, so the bound is reached after about 50 calls and
  // the remaining ones push against it.
  WeightMetadata up, down;
  for (int i = 0; i < 200; ++i) {
    up.update_meta(1.0);
    down.update_meta(0.0);
  }
  // Exact equality is meant: sums of 0.01 carry rounding error, and only a clamp to the bound
  // itself lands on precisely 0.5.
  EXPECT_EQ(up.meta, 0.5);
  EXPECT_EQ(down.meta, -0.5);
}

// ---- Relationship record ---------------------------------------------------------------

TEST(RelationshipMetadataTest, AcceptsValueTextsOnly) {
  // An empty map is valid and gives a semantic, bidirectional relationship without a subtype.
  const auto defaults = validate<RelationshipMetadata>(Json::object());
  EXPECT_EQ(defaults, (RelationshipMetadata{RelationshipType::SEMANTIC, std::nullopt, true}));

  const auto r = validate<RelationshipMetadata>({{"type", "contradicts"}, {"subtype", "x"}, {"bidirectional", false}});
  EXPECT_EQ(r, (RelationshipMetadata{RelationshipType::CONTRADICTS, "x", false}));

  struct Case {
    const char* name;
    Json input;
    const char* field;
  };
  // The type is matched against its lower-case value text, so "contradicts" is read while the
  // enumerator's spelling "CONTRADICTS" is refused. The other fields are not converted either: 3
  // does not become text and "yes" does not become a flag.
  const std::vector<Case> bad = {
      {"member name", {{"type", "CONTRADICTS"}}, "type"},
      {"unknown kind", {{"type", "unknown"}}, "type"},
      {"subtype not text", {{"subtype", 3}}, "subtype"},
      {"bidirectional not a flag", {{"bidirectional", "yes"}}, "bidirectional"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      validate<RelationshipMetadata>(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_TRUE(e.names(c.field)) << e.what();
    }
  }
}

// ---- Dynamics record -------------------------------------------------------------------

using DynamicsMetadataTest = EdgeClockTest;

// The fixture alias gives these tests a suite name of their own while they share the clock
// handling with the edge tests.
TEST_F(DynamicsMetadataTest, OneCreationInstantUnlessATimeIsGiven) {
  const DynamicsMetadata plain;
  EXPECT_EQ(plain.created_at, plain.last_activated);
  // Creation counts as the first activation, so the count starts at 1 and not at 0.
  EXPECT_EQ(plain.activation_count, 1);
  EXPECT_EQ(plain.decay_rate, 0.01);
  EXPECT_EQ(plain.adaptive_decay_rate, 0.01);
  EXPECT_EQ(plain.access_consistency, 0.5);

  const auto validated = validate<DynamicsMetadata>(Json::object());
  EXPECT_EQ(validated.created_at, _clock.now());
  EXPECT_EQ(validated.last_activated, _clock.now());

  // With only created_at given, last_activated is the construction time.
  const auto given = validate<DynamicsMetadata>({{"created_at", "2026-01-02T03:04:05Z"}});
  EXPECT_EQ(given.created_at, at("2026-01-02T03:04:05Z"));
  EXPECT_EQ(given.last_activated, _clock.now());
}

TEST_F(DynamicsMetadataTest, RefusesValuesOutsideTheirRanges) {
  struct Case {
    const char* name;
    Json input;
    const char* field;
  };
  // Out-of-range numbers are refused here, where the weight record would clamp them. The adaptive
  // rate must lie within 0.001 to 0.5, hence 0.6 and 0.0005 as the failing values on either side.
  const std::vector<Case> cases = {
      {"rate above", {{"adaptive_decay_rate", 0.6}}, "adaptive_decay_rate"},
      {"rate below", {{"adaptive_decay_rate", 0.0005}}, "adaptive_decay_rate"},
      {"consistency", {{"access_consistency", 1.2}}, "access_consistency"},
      {"negative count", {{"activation_count", -1}}, "activation_count"},
      {"fractional count", {{"activation_count", 1.5}}, "activation_count"},
      {"base rate", {{"decay_rate", 1.01}}, "decay_rate"},
      {"time text", {{"last_activated", "yesterday"}}, "last_activated"},
      {"time none", {{"created_at", nullptr}}, "created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validate<DynamicsMetadata>(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_TRUE(e.names(c.field)) << e.what();
    }
  }
}

TEST_F(DynamicsMetadataTest, ALargeCountIsReadExactly) {
  // Bounds are checked as doubles; a count above 2^53 must not be rounded
  // to the nearest double on the way through, strictly or leniently read.
  const std::int64_t count = (std::int64_t{1} << 53) + 1;
  // The count is 9007199254740993, which a double cannot hold; a detour through one would give
  // 9007199254740992 and fail here.
  EXPECT_EQ(validate<DynamicsMetadata>(Json{{"activation_count", count}}).activation_count, count);
  MemoryEdge edge("a", "b");
  edge.dynamics.activation_count = count;
  // Takes the other reading path: the count is written as JSON text, parsed again and read with
  // the lenient option.
  const EdgePtr back =
      MemoryEdge::from_dict(json_parse(json_dump(edge.to_dict())), ReadOptions{.lenient = true});
  EXPECT_EQ(back->dynamics.activation_count, count);
}

TEST_F(DynamicsMetadataTest, RecordActivationCountsAndStamps) {
  DynamicsMetadata d;
  _clock.advance(10);
  d.record_activation();
  _clock.advance(5);
  d.record_activation();
  // One from construction plus two recorded activations.
  EXPECT_EQ(d.activation_count, 3);
  EXPECT_EQ(d.last_activated, _clock.now());
  // The clock moved 10 and then 5 seconds, so creation lies 15 seconds back. Activations must move
  // last_activated and leave created_at alone.
  EXPECT_EQ(d.created_at, _clock.now().plus_seconds(-15));
}

TEST_F(DynamicsMetadataTest, AdaptDecayRateFollowsTheLogisticTarget) {
  struct Case {
    const char* name;
    std::int64_t activation_count;
    double silent_seconds;
    double adaptive_decay_rate;
    std::int64_t cycle_count;
    double consistency;
    double rate;
  };
  // Consistency becomes 0.9 * old + 0.1 * regularity, and the rate 0.9 * old + 0.1 * target, where
  // target = 0.001 + 0.099 / (1 + exp(8 * (consistency - 0.5))). First row: regularity is the
  // neutral 0.5, consistency stays 0.5, target is 0.0505 and the rate 0.009 + 0.00505 = 0.01405.
  // The sparse row needs regularity 0.3, which fits the mean of access rate 1/10 and a recency of
  // 0.5 after one hour.
  const std::vector<Case> cases = {
      {"no cycles yet: neutral regularity", 1, 0, 0.01, 0, 0.5, 0.01405},
      {"negative cycle count: neutral", 1, 0, 0.01, -3, 0.5, 0.01405},
      {"full access, no silence", 1, 0, 0.01, 1, 0.55, 0.0130730},
      {"access rate capped at 1", 4, 0, 0.01, 2, 0.55, 0.0130730},
      {"one silent hour, sparse access", 1, 3600, 0.01, 10, 0.48, 0.0144452},
      {"no activations: neutral whatever the cycles", 0, 36000, 0.01, 10, 0.5, 0.01405},
      {"a future activation counts as no silence", 1, -7200, 0.01, 1, 0.55, 0.0130730},
      {"from the upper rate", 1, 0, 0.5, 0, 0.5, 0.45505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynamicsMetadata d;
    d.activation_count = c.activation_count;
    d.adaptive_decay_rate = c.adaptive_decay_rate;
    // The sign is turned: a positive value puts the last activation in the past, and the row with
    // -7200 puts it two hours ahead of the clock.
    d.last_activated = _clock.now().plus_seconds(-c.silent_seconds);
    const double returned = d.adapt_decay_rate(c.cycle_count);
    EXPECT_NEAR(d.access_consistency, c.consistency, 1e-12);
    // Looser than the consistency check because the expected rates in the table are rounded to
    // seven decimals.
    EXPECT_NEAR(d.adaptive_decay_rate, c.rate, 1e-7);
    EXPECT_EQ(returned, d.adaptive_decay_rate);
  }
}

// Three records start differently: one in steady use, one silent for 1e9 seconds with one
// activation over a million cycles, and one at the upper rate whose consistency is overwritten
// before each step. The first two must settle at opposite ends of the logistic curve, the third
// must merely stay in range.
TEST_F(DynamicsMetadataTest, AdaptDecayRateConvergesAndStaysInRange) {
  DynamicsMetadata used;
  DynamicsMetadata neglected;
  neglected.last_activated = _clock.now().plus_seconds(-1e9);
  DynamicsMetadata wild;
  wild.adaptive_decay_rate = 0.5;
  // Each step keeps 0.9 of the old value, so after 400 steps what remains of the start is far
  // below the tolerances used at the end.
  for (int cycle = 1; cycle <= 400; ++cycle) {
    used.adapt_decay_rate(1);
    neglected.adapt_decay_rate(1'000'000);
    // Switching between 5.0 and -5.0 pushes the logistic target to its low and high end in turn,
    // far beyond what a consistency from 0 to 1 could do.
    wild.access_consistency = cycle % 2 ? 5.0 : -5.0;  // assigned, not validated
    const double r = wild.adapt_decay_rate(cycle);
    // ASSERT ends the test at the first rate out of range, where EXPECT could report the same
    // failure for hundreds of cycles.
    ASSERT_GE(r, 0.001);
    ASSERT_LE(r, 0.5);
  }
  EXPECT_NEAR(used.access_consistency, 1.0, 1e-9);
  EXPECT_NEAR(used.adaptive_decay_rate, 0.001 + 0.099 / (1.0 + std::exp(4.0)), 1e-7);  // about 0.00278
  EXPECT_LT(neglected.access_consistency, 0.01);
  // With consistency near 0 the target is 0.001 + 0.099 / (1 + exp(-4)), about 0.0982. The
  // tolerance is wider because regularity is tiny here but not quite zero.
  EXPECT_NEAR(neglected.adaptive_decay_rate, 0.0982, 2e-4);
}

// ---- The edge ---------------------------------------------------------------------------

using MemoryEdgeTest = EdgeClockTest;

// An edge whose every field differs from its default.
MemoryEdge full_edge() {
  MemoryEdge e("a", "b", RelationshipMetadata{RelationshipType::TEMPORAL, "sequence", false},
               WeightMetadata{0.8, 0.5, 0.9, 0.25, -0.1});
  // A fixed id replaces the generated one so that the edge's text can be compared with a literal.
  e.id = "e1";
  // One time has microseconds and the next has none, so both printed forms are covered: the
  // fraction appears only when there is one.
  e.dynamics.created_at = at("2026-01-02T03:04:05.678901Z");
  e.dynamics.last_activated = at("2026-01-02T03:04:05Z");
  e.dynamics.activation_count = 3;
  e.dynamics.adaptive_decay_rate = 0.02;
  e.dynamics.access_consistency = 1.0;
  e.cross_cluster = true;
  e.source_cluster_id = "c1";
  return e;
}

TEST_F(MemoryEdgeTest, EdgeMapHasItsKeysInOrderAndTimesWithABlank) {
  // Comparing text rather than maps also pins what a map comparison could miss: key order,
  // spacing, the blank between date and time, 1.0 keeping its decimal point, and an unset cluster
  // id written as null instead of left out.
  EXPECT_EQ(json_dump(full_edge().to_dict()),
            R"({"id": "e1", "source_node": "a", "target_node": "b", )"
            R"("relationship": {"type": "temporal", "subtype": "sequence", "bidirectional": false}, )"
            R"("weight": {"current": 0.8, "initial": 0.5, "peak": 0.9, "structural": 0.25, "meta": -0.1}, )"
            R"("dynamics": {"created_at": "2026-01-02 03:04:05.678901+00:00", )"
            R"("last_activated": "2026-01-02 03:04:05+00:00", "activation_count": 3, "decay_rate": 0.01, )"
            R"("adaptive_decay_rate": 0.02, "access_consistency": 1.0}, )"
            R"("cross_cluster": true, "source_cluster_id": "c1", "target_cluster_id": null})");
}

TEST_F(MemoryEdgeTest, EdgeMapRoundTripsEveryField) {
  const MemoryEdge original = full_edge();
  const EdgePtr back = MemoryEdge::from_dict(original.to_dict());
  EXPECT_EQ(*back, original);
  // Through the text the stores keep, too.
  const EdgePtr from_text = MemoryEdge::from_dict(json_parse(json_dump(original.to_dict())));
  EXPECT_EQ(*from_text, original);

  // The plain edge covers what the full one does not: a generated id, default records and both
  // cluster ids unset. Each must come back from the map unchanged.
  const MemoryEdge plain("x", "y");
  EXPECT_EQ(*MemoryEdge::from_dict(plain.to_dict()), plain);
}

TEST_F(MemoryEdgeTest, DefaultsAreFreshForEachEdge) {
  const MemoryEdge a("n1", "n2");
  const MemoryEdge b("n1", "n2");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.relationship.type, RelationshipType::SEMANTIC);
  EXPECT_EQ(a.weight, WeightMetadata{});
  EXPECT_EQ(a.dynamics.created_at, _clock.now());
  EXPECT_FALSE(a.cross_cluster);
  EXPECT_FALSE(a.source_cluster_id.has_value());
  EXPECT_FALSE(a.target_cluster_id.has_value());
  EXPECT_NE(&a.weight, &b.weight);
}

TEST_F(MemoryEdgeTest, FromDictReadsTheFormsStoresWrite) {
  // Only the two ends are required. A missing id is generated, missing times come from the record
  // clock, and the unknown key is ignored rather than refused.
  const EdgePtr no_id = MemoryEdge::from_dict({{"source_node", "a"}, {"target_node", "b"}, {"extra", 1}});
  EXPECT_EQ(no_id->id.size(), 36u);
  EXPECT_EQ(no_id->dynamics.created_at, _clock.now());

  const Json times_blank = {{"source_node", "a"},
                            {"target_node", "b"},
                            {"relationship", {{"type", "contradicts"}}},
                            {"weight", {{"current", 2}}},
                            {"dynamics",
                             {{"created_at", "2026-01-02 03:04:05.678901+00:00"},
                              {"last_activated", "2026-01-02 03:04:05+00:00"}}}};
  // The same two instants as above, written with T and Z instead of a blank and an offset; both
  // forms must read as equal times.
  const Json times_t = {{"source_node", "a"},
                        {"target_node", "b"},
                        {"dynamics",
                         {{"created_at", "2026-01-02T03:04:05.678901Z"}, {"last_activated", "2026-01-02T03:04:05Z"}}}};
  for (const Json& map : {times_blank, times_t}) {
    SCOPED_TRACE(json_dump(map));
    const EdgePtr e = MemoryEdge::from_dict(map);
    EXPECT_EQ(e->dynamics.created_at, at("2026-01-02T03:04:05.678901Z"));
    EXPECT_EQ(e->dynamics.last_activated, at("2026-01-02T03:04:05Z"));
  }
  const EdgePtr contradiction = MemoryEdge::from_dict(times_blank);
  EXPECT_TRUE(contradiction->is_contradiction());
  EXPECT_EQ(contradiction->weight.current, 1.0);  // repaired, not refused
  // Structural is seeded from the current weight after clamping, so the given 2 yields 1.0 here as
  // well.
  EXPECT_EQ(contradiction->weight.structural, 1.0);
}

TEST_F(MemoryEdgeTest, FromDictRefusesAndNamesEveryOffendingField) {
  struct Case {
    const char* name;
    Json map;
    std::vector<std::string> fields;
  };
  const Json ends = {{"source_node", "a"}, {"target_node", "b"}};
  // Copies the valid ends and sets one key, so a row built this way has a single fault. Setting
  // "target_node" replaces the valid end.
  auto with = [&](const char* key, Json value) {
    Json m = ends;
    m[key] = std::move(value);
    return m;
  };
  // A fault inside a nested record is named by its dotted path, such as "relationship.type". When
  // the whole record is null, the record's own key is named. Null does not stand for a default,
  // even for a field that may be left out.
  const std::vector<Case> cases = {
      {"both ends missing", Json::object(), {"source_node", "target_node"}},
      {"an end that is not text", with("target_node", 7), {"target_node"}},
      {"member name as kind", with("relationship", {{"type", "CONTRADICTS"}}), {"relationship.type"}},
      {"unknown kind", with("relationship", {{"type", "unknown"}}), {"relationship.type"}},
      {"none for a nested record", with("weight", nullptr), {"weight"}},
      {"none for a flag", with("cross_cluster", nullptr), {"cross_cluster"}},
      {"dynamics out of range", with("dynamics", {{"adaptive_decay_rate", 0.9}}), {"dynamics.adaptive_decay_rate"}},
      {"id that is not text", with("id", 12), {"id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MemoryEdge::from_dict(c.map);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.errors().size(), c.fields.size()) << e.what();
      for (const auto& f : c.fields) EXPECT_TRUE(e.names(f)) << f << ": " << e.what();
    }
  }
  // An array has no fields that could be named, so only the kind of exception is checked.
  EXPECT_THROW(MemoryEdge::from_dict(Json::array()), ValidationError);
}

TEST_F(MemoryEdgeTest, FieldsSetIsSharedOnlyByReadAndFactoryEdges) {
  const EdgePtr read = MemoryEdge::from_dict({{"source_node", "a"}, {"target_node", "b"}});
  const EdgePtr made = create_support_edge("a", "b");
  // Compares the identity of the set object, not its contents: edges that are read or made by a
  // factory refer to one common object instead of holding their own.
  EXPECT_EQ(read->fields_set_object(), SHARED_FIELDS_SET);
  EXPECT_EQ(made->fields_set_object(), SHARED_FIELDS_SET);

  const EdgePtr built = MemoryEdge::create({{"source_node", "a"}, {"target_node", "b"}, {"weight", Json::object()}});
  EXPECT_NE(built->fields_set_object(), SHARED_FIELDS_SET);
  // An edge built with create records which keys were given. The empty weight map counts as given
  // although it changes no value, and the defaulted id is not listed.
  EXPECT_EQ(built->fields_set(), (FieldsSet{"source_node", "target_node", "weight"}));
  const MemoryEdge direct("a", "b");
  EXPECT_NE(direct.fields_set_object(), SHARED_FIELDS_SET);
}

TEST_F(MemoryEdgeTest, StrengthThresholdsAreStrict) {
  struct Case {
    double current;
    bool strong;
    bool weak;
  };
  // The thresholds belong to neither side: exactly 0.7 is not strong and exactly 0.3 is not weak.
  // Values from 0.3 to 0.7 are therefore neither.
  constexpr Case kCases[] = {
      {0.7, false, false}, {0.7000001, true, false}, {0.3, false, false}, {0.2999999, false, true}, {0.5, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.current);
    MemoryEdge e("a", "b");
    e.weight.current = c.current;
    EXPECT_EQ(e.is_strong(), c.strong);
    EXPECT_EQ(e.is_weak(), c.weak);
  }
}

TEST_F(MemoryEdgeTest, OtherNodeAndConnects) {
  const MemoryEdge e("a", "b");
  // The lookup works from either end, whatever the edge's direction; an id that is not an end
  // gives nullopt. Ids are compared with case, so "A" does not match "a".
  EXPECT_EQ(e.other_node("a"), "b");
  EXPECT_EQ(e.other_node("b"), "a");
  EXPECT_EQ(e.other_node("c"), std::nullopt);
  EXPECT_TRUE(e.connects("b"));
  EXPECT_FALSE(e.connects("c"));
  EXPECT_FALSE(e.connects("A"));

  const MemoryEdge loop("s", "s");
  // Both ends of a loop are the same node, so the other node is the node itself and not nullopt.
  EXPECT_EQ(loop.other_node("s"), "s");
  EXPECT_TRUE(loop.connects("s"));

  MemoryEdge crossing("a", "b");
  crossing.source_cluster_id = "c1";
  crossing.target_cluster_id = "c2";
  EXPECT_FALSE(crossing.is_cross_cluster());  // the flag, not the ids
}

TEST_F(MemoryEdgeTest, ActivateAndApplyDecay) {
  MemoryEdge e("a", "b");
  _clock.advance(60);
  e.activate();
  EXPECT_EQ(e.dynamics.activation_count, 2);
  EXPECT_EQ(e.dynamics.last_activated, _clock.now());
  // Activation strengthens by 0.05, from 0.5 to 0.55, and the peak follows because the old one was
  // 0.5.
  EXPECT_NEAR(e.weight.current, 0.55, 1e-12);
  EXPECT_NEAR(e.weight.peak, 0.55, 1e-12);

  // 0.98 + 0.05 would be 1.03, so this activation must stop at the cap of 1.0.
  e.weight.current = 0.98;
  e.activate();
  EXPECT_EQ(e.weight.current, 1.0);

  MemoryEdge d("a", "b", {}, WeightMetadata{0.5, 0.5, 0.5, 0.4, 0.0});
  d.dynamics.adaptive_decay_rate = 0.2;
  // The edge's adaptive rate is used and not the base rate of 0.01: 0.5 * (1 - 0.2) = 0.4.
  // Structural loses only 0.2 / 10 = 0.02 of itself, from 0.4 to 0.392.
  EXPECT_NEAR(d.apply_decay(), 0.4, 1e-12);
  EXPECT_NEAR(d.weight.structural, 0.4 * 0.98, 1e-12);  // a tenth of the rate

  // Both weights already sit on the floor. Halving current would give 5e-10, so the exact checks
  // below show that decay stops at the threshold for current and structural alike.
  MemoryEdge floor("a", "b", {}, WeightMetadata{1e-09, 0.5, 0.5, 1e-09, 0.0});
  floor.dynamics.adaptive_decay_rate = 0.5;
  EXPECT_EQ(floor.apply_decay(), MIN_WEIGHT_THRESHOLD);
  EXPECT_EQ(floor.weight.structural, MIN_WEIGHT_THRESHOLD);
}

// ---- Factories --------------------------------------------------------------------------

TEST_F(MemoryEdgeTest, FactoriesBuildTheirKinds) {
  struct Case {
    const char* name;
    EdgePtr edge;
    RelationshipMetadata relationship;
    double weight;
    bool strong;
  };
  // The table is built inside the test body, after SetUp, so the factories stamp their edges from
  // the fake clock. Weights are clamped and not refused: 1.5 becomes 1.0, -0.2 becomes 0.0 and NaN
  // goes to the upper bound. The default support weight of 0.7 is not strong, as the threshold is
  // strict.
  const std::vector<Case> cases = {
      {"semantic", create_semantic_edge("a", "b"), {RelationshipType::SEMANTIC, std::nullopt, true}, 0.5, false},
      {"semantic with subtype", create_semantic_edge("a", "b", 0.9, "co_access"),
       {RelationshipType::SEMANTIC, "co_access", true}, 0.9, true},
      {"contradiction", create_contradiction_edge("a", "b"), {RelationshipType::CONTRADICTS, std::nullopt, true},
       1.0, true},
      {"support", create_support_edge("a", "b"), {RelationshipType::SUPPORTS, std::nullopt, false}, 0.7, false},
      {"support clamped up", create_support_edge("a", "b", 1.5), {RelationshipType::SUPPORTS, std::nullopt, false},
       1.0, true},
      {"support clamped down", create_support_edge("a", "b", -0.2),
       {RelationshipType::SUPPORTS, std::nullopt, false}, 0.0, false},
      {"temporal", create_temporal_edge("a", "b"), {RelationshipType::TEMPORAL, "sequence", false}, 0.6, false},
      {"NaN weight goes to full", create_semantic_edge("a", "b", kNaN), {RelationshipType::SEMANTIC, std::nullopt, true},
       1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryEdge& e = *c.edge;
    EXPECT_EQ(e.source_node, "a");
    EXPECT_EQ(e.target_node, "b");
    EXPECT_EQ(e.relationship, c.relationship);
    // A factory puts its weight into current, initial, peak and structural alike, unlike validate,
    // which leaves initial and peak at 0.5 when only current is given.
    EXPECT_EQ(e.weight, (WeightMetadata{c.weight, c.weight, c.weight, c.weight, 0.0}));
    EXPECT_EQ(e.is_strong(), c.strong);
    // The right-hand record is built only now, later than the edge. The two are equal because the
    // clock stands still; with a running clock the times could differ.
    EXPECT_EQ(e.dynamics, DynamicsMetadata{});
    EXPECT_FALSE(e.cross_cluster);
  }
  EXPECT_TRUE(create_contradiction_edge("a", "b")->is_contradiction());
  EXPECT_TRUE(create_support_edge("a", "b")->is_support());
  EXPECT_NE(create_semantic_edge("a", "b")->id, create_semantic_edge("a", "b")->id);
  const EdgePtr loop = create_temporal_edge("s", "s");
  EXPECT_EQ(loop->source_node, loop->target_node);
}

}  // namespace
}  // namespace vorna::core
