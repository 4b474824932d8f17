/*
 * Pins the scoring rules of a source trust tracker, with time driven by a fake clock: how raw
 * source ids collapse to one key, how tallied outcomes turn into a success rate, a label and a
 * bounded adjustment, and how age changes the result. The arithmetic is tested on bare records;
 * identity, queries, pruning and statistics on a tracker. Records read the fixture's clock, so a
 * test sets the time first and then records or asks. The tracker hands out shared records, which
 * some tests edit directly to reach exact values.
 */
#include "vorna/core/trust.h"

#include "vorna/base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace vorna::core {
namespace {

// Each test gets its own clock, fixed at the start of 2026. The records are handed a raw pointer
// to _clock, so TearDown has to clear it before the fixture, and the clock with it, is destroyed.
// Resetting the shared tracker keeps one test's tracker out of the next.
class TrustTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_record_clock(&_clock); }
  void TearDown() override {
    set_record_clock(nullptr);
    set_trust_tracker(nullptr);
  }
  FakeClock _clock{parse_iso("2026-01-01T00:00:00Z").value()};
};

TEST_F(TrustTrackerTest, NormalizesSourceIds) {
  struct Case {
    std::optional<std::string> id;
    OriginType type;
    const char* expected;
  };
  const Case kCases[] = {
      {std::nullopt, OriginType::EXTERNAL_URL, "unknown_external_url"},
      {"", OriginType::USER, "unknown_user"},
      {" HTTPS://News.Example.com:8080/a/b ", OriginType::EXTERNAL_URL, "url:news.example.com"},
      {"example.com/path", OriginType::EXTERNAL_URL, "url:example.com"},
      {"https://api.x.io:9/v1/items", OriginType::EXTERNAL_API, "api:api.x.io:9"},
      {"Report.PDF", OriginType::EXTERNAL_DOCUMENT, "doc:report.pdf"},
      {"GPT", OriginType::LLM_GENERATED, "llm:gpt"},
      {"sensor-1", OriginType::SENSOR_OBSERVED, "sensor_observed:sensor-1"},
      {"Scheme://Alpha.Beta:81/a/b?c", OriginType::EXTERNAL_URL, "url:alpha.beta"},
      {"Alpha:81/x", OriginType::EXTERNAL_URL, "url:alpha"},
      {"Alpha.Beta?x=1", OriginType::EXTERNAL_URL, "url:alpha.beta?x=1"},
      {"   ", OriginType::EXTERNAL_URL, "url:"},
      {"a://b://c/d", OriginType::EXTERNAL_URL, "url:b"},
      {"Api.Alpha/docs", OriginType::EXTERNAL_API, "api:api.alpha"},
      {"  Report.PDF ", OriginType::EXTERNAL_DOCUMENT, "doc:report.pdf"},
      {"\u00c9MILE", OriginType::USER, "user:\u00e9mile"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(SourceTrustTracker::normalize_source_id(c.id, c.type), c.expected);
  }
}

TEST_F(TrustTrackerTest, AdjustmentFollowsTheTally) {
  struct Case {
    const char* name;
    std::vector<VerificationOutcome> outcomes;
    double days_later;
    double expected;
  };
  using V = VerificationOutcome;
  // The expected values are a step set by the success rate, times a weight that grows with the
  // attempts, less 0.05 for a recent failure. One attempt weighs 0.2 and nine weigh 1.0, so one
  // success gives 0.04 and nine give 0.2, halved to 0.1 once stale. Nine recent contradictions
  // reach -0.2 - 0.05 = -0.25.
  const std::vector<Case> cases = {
      {"no attempts", {}, 0, 0.0},
      {"one success", {V::VERIFIED_ACCURATE}, 0, 0.2 * 0.2},
      {"nine successes", std::vector<V>(9, V::VERIFIED_ACCURATE), 0, 0.2},
      {"nine successes, stale", std::vector<V>(9, V::VERIFIED_ACCURATE), 31, 0.1},
      {"recent failure", {V::CONTRADICTED}, 0, -0.2 * 0.2 - 0.05},
      {"old failure", {V::VERIFIED_INACCURATE}, 8, -0.2 * 0.2},
      {"partials", {V::PARTIALLY_ACCURATE, V::PARTIALLY_ACCURATE}, 0, 0.0},
      {"unable lowers the rate", {V::VERIFIED_ACCURATE, V::UNABLE_TO_VERIFY}, 0, 0.0},
      {"floor", std::vector<V>(9, V::CONTRADICTED), 0, -0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceTrustTracker tracker;
    for (auto o : c.outcomes) tracker.record_verification("https://s.org", OriginType::EXTERNAL_URL, o);
    // The clock moves only after the outcomes are recorded, so their age at the query is exactly
    // days_later. It is set back afterwards because the next case records from the same start.
    _clock.set(parse_iso("2026-01-01T00:00:00Z").value().plus_seconds(c.days_later * 86400));
    // The query spells the source differently from the recording; both must become url:s.org, or
    // the adjustment would be 0.
    EXPECT_NEAR(tracker.get_trust_adjustment("http://S.org/x", OriginType::EXTERNAL_URL), c.expected, 1e-12);
    _clock.set(parse_iso("2026-01-01T00:00:00Z").value());
  }
  SourceTrustTracker empty;
  EXPECT_EQ(empty.get_trust_adjustment("https://s.org", OriginType::EXTERNAL_URL), 0.0);
  EXPECT_EQ(empty.size(), 0u);  // asking creates nothing
}

TEST_F(TrustTrackerTest, ProcessWideInstanceIsSharedAndReplaceable) {
  auto first = get_trust_tracker();
  EXPECT_EQ(get_trust_tracker(), first);
  auto mine = std::make_shared<SourceTrustTracker>();
  set_trust_tracker(mine);
  EXPECT_EQ(get_trust_tracker(), mine);
  // Threads feeding and reading it at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes 200 successes to its own source, s0 to s3, while all four read s0, which
    // the first thread is changing. The totals checked after the joins hold only if no update is
    // lost.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        get_trust_tracker()->record_verification("https://s" + std::to_string(t) + ".org",
                                                 OriginType::EXTERNAL_URL, VerificationOutcome::VERIFIED_ACCURATE);
        get_trust_tracker()->get_trust_adjustment("https://s0.org", OriginType::EXTERNAL_URL);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mine->size(), 4u);
  EXPECT_EQ(mine->get_record("https://s1.org", OriginType::EXTERNAL_URL)->verification_count, 200);
}

TEST_F(TrustTrackerTest, RecordDerivesRateLabelAndStalenessOnTheClock) {
  using V = VerificationOutcome;
  const Timestamp t0 = _clock.now();
  struct Case {
    const char* name;
    std::vector<V> outcomes;
    double rate;
    const char* label;
  };
  // A partial result counts as half a success, and an attempt that could not verify counts as an
  // attempt without success: one success and one partial give 1.5 / 2 = 0.75. With no attempts the
  // rate is also 0.5, but the label is Unknown and not Neutral.
  const std::vector<Case> cases = {
      {"new", {}, 0.5, "Unknown"},
      {"one success", {V::VERIFIED_ACCURATE}, 1.0, "Highly Reliable"},
      {"unable only", {V::UNABLE_TO_VERIFY}, 0.0, "Highly Unreliable"},
      {"success and partial", {V::VERIFIED_ACCURATE, V::PARTIALLY_ACCURATE}, 0.75, "Reliable"},
      {"half", {V::VERIFIED_ACCURATE, V::CONTRADICTED}, 0.5, "Neutral"},
      {"partial only", {V::PARTIALLY_ACCURATE, V::VERIFIED_INACCURATE}, 0.25, "Highly Unreliable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceTrustRecord r;
    for (auto o : c.outcomes) r.record_verification(o);
    EXPECT_DOUBLE_EQ(r.get_success_rate(), c.rate);
    EXPECT_EQ(r.get_reliability_label(), c.label);
    // A record with no verification counts as stale; one verified at this same instant does not.
    EXPECT_EQ(r.is_stale(), c.outcomes.empty());
    EXPECT_EQ(r.first_seen, t0);
  }
  SourceTrustRecord unable;
  unable.record_verification(V::UNABLE_TO_VERIFY);
  EXPECT_FALSE(unable.last_failure.has_value());
  // Rate 0 gives -0.2 * 0.2 = -0.04. The extra 0.05 is not taken, since this outcome sets no
  // last_failure.
  EXPECT_NEAR(unable.calculate_trust_adjustment(), -0.04, 1e-12);

  // Whole days round down: 30 d 23 h is 30 days, not yet stale; 31 d is.
  SourceTrustRecord r;
  r.record_verification(V::VERIFIED_ACCURATE);
  _clock.set(t0.plus_seconds(30 * 86400 + 23 * 3600));
  EXPECT_FALSE(r.is_stale());
  EXPECT_NEAR(r.calculate_trust_adjustment(), 0.04, 1e-12);
  _clock.set(t0.plus_seconds(31 * 86400));
  EXPECT_TRUE(r.is_stale());
  EXPECT_NEAR(r.calculate_trust_adjustment(), 0.02, 1e-12);
  // The limit itself is not yet stale: 31 days is within a limit of 31 but past the default.
  EXPECT_FALSE(r.is_stale(31));
  // A verification one second in the future counts as -1 day: never stale.
  _clock.set(t0.plus_seconds(-1));
  EXPECT_FALSE(r.is_stale(0));
  EXPECT_FALSE(r.is_stale(-1));
  EXPECT_TRUE(r.is_stale(-2));

  // The failure penalty lasts 7 whole days: 7 d 23 h still pays it, 8 d not.
  SourceTrustRecord failed;
  _clock.set(t0);
  failed.record_verification(V::CONTRADICTED);
  _clock.set(t0.plus_seconds(7 * 86400 + 23 * 3600));
  EXPECT_NEAR(failed.calculate_trust_adjustment(), -0.09, 1e-12);
  _clock.set(t0.plus_seconds(8 * 86400));
  EXPECT_NEAR(failed.calculate_trust_adjustment(), -0.04, 1e-12);
}

TEST_F(TrustTrackerTest, ValidatedConstructionNamesEveryBadField) {
  try {
    // Four separate faults: source_id is absent, the origin type is unknown, the count is negative
    // and MAX_BOOST is not a number. One error must name them all, so validation cannot stop at
    // the first.
    validate<SourceTrustRecord>(Json{{"origin_type", "nonsense"}, {"failure_count", -1}, {"MAX_BOOST", "x"}});
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    EXPECT_TRUE(e.names("source_id"));
    EXPECT_TRUE(e.names("origin_type"));
    EXPECT_TRUE(e.names("failure_count"));
    EXPECT_TRUE(e.names("MAX_BOOST"));
  }
  const auto r = validate<SourceTrustRecord>(
      Json{{"source_id", "url:x"}, {"origin_type", "external_url"}, {"MAX_BOOST", 0.5}, {"verification_count", 1},
           {"success_count", 1}});
  EXPECT_EQ(r.MAX_BOOST, 0.5);
  EXPECT_NEAR(r.calculate_trust_adjustment(), 0.04, 1e-12);  // never verified: no staleness, no penalty
}

TEST_F(TrustTrackerTest, EquivalentIdsShareTheTrackersOwnRecord) {
  SourceTrustTracker tracker;
  const auto first =
      tracker.record_verification("Scheme://Alpha.Beta/x", OriginType::EXTERNAL_URL, VerificationOutcome::VERIFIED_ACCURATE);
  const auto second =
      tracker.record_verification("ALPHA.BETA:81/y", OriginType::EXTERNAL_URL, VerificationOutcome::VERIFIED_ACCURATE);
  EXPECT_EQ(first, second);
  EXPECT_EQ(tracker.get_record("alpha.beta", OriginType::EXTERNAL_URL), first);
  EXPECT_EQ(first->verification_count, 2);
  // The port makes two API sources; an empty id of one type is one source.
  tracker.get_or_create_record("https://api.x:1/a", OriginType::EXTERNAL_API);
  tracker.get_or_create_record("https://api.x:2/a", OriginType::EXTERNAL_API);
  tracker.get_or_create_record("", OriginType::EXTERNAL_URL);
  tracker.get_or_create_record(std::nullopt, OriginType::EXTERNAL_URL);
  // The four are url:alpha.beta, api:api.x:1, api:api.x:2 and unknown_external_url, which the
  // empty and the missing id share.
  EXPECT_EQ(tracker.size(), 4u);
  EXPECT_EQ(tracker.get_record(std::nullopt, OriginType::EXTERNAL_URL)->source_id, "unknown_external_url");
  // A change made through a query's result changes the tracker.
  tracker.get_stale_sources(-1).front()->source_id = "renamed";
  EXPECT_EQ(first->source_id, "renamed");
}

TEST_F(TrustTrackerTest, QueriesPruneAndStatistics) {
  using V = VerificationOutcome;
  const Timestamp t0 = _clock.now();
  SourceTrustTracker tracker;
  EXPECT_EQ(tracker.prune_old_records(), 0);
  EXPECT_EQ(json_dump(tracker.get_statistics()),
            "{\"total_sources\": 0, \"verified_sources\": 0, \"reliable_sources\": 0, \"unreliable_sources\": 0, "
            "\"stale_sources\": 0, \"total_verifications\": 0, \"avg_success_rate\": 0.0}");

  tracker.get_or_create_record("old-unverified", OriginType::USER);
  tracker.get_or_create_record("old-verified", OriginType::USER);
  _clock.set(t0.plus_seconds(90 * 86400));
  tracker.record_verification("old-verified", OriginType::USER, V::VERIFIED_ACCURATE);
  tracker.get_or_create_record("new-unverified", OriginType::USER);
  // One success gives 0.04, under the 0.1 that a reliable source needs. The two sources never
  // verified count as stale but stay out of the average; counting 0.5 for each would give 0.67.
  EXPECT_EQ(json_dump(tracker.get_statistics()),
            "{\"total_sources\": 3, \"verified_sources\": 1, \"reliable_sources\": 0, \"unreliable_sources\": 0, "
            "\"stale_sources\": 2, \"total_verifications\": 1, \"avg_success_rate\": 1.0}");
  _clock.set(t0.plus_seconds(100 * 86400));
  // old-unverified is 100 days old and goes, new-unverified is 10 days old and stays. old-verified
  // was first seen as early as the pruned one but has a verification from 10 days ago.
  EXPECT_EQ(tracker.prune_old_records(), 1);
  EXPECT_EQ(tracker.get_record("old-unverified", OriginType::USER), nullptr);
  EXPECT_EQ(tracker.size(), 2u);
  EXPECT_EQ(tracker.prune_old_records(std::numeric_limits<std::int64_t>::max()), 0);  // the cutoff saturates

  // Thresholds are inclusive: exactly 0.1 is reliable, exactly -0.1 unreliable.
  auto edge = tracker.get_or_create_record("edge", OriginType::USER);
  // Writing to the returned record changes what the tracker's queries see. No last_failure is set,
  // so the -0.1 further down comes from the rate alone, without the 0.05 penalty.
  edge->verification_count = 9;  // weight 1.0
  edge->success_count = 7;       // rate 0.78: step 0.1
  edge->last_verified = _clock.now();
  EXPECT_DOUBLE_EQ(edge->calculate_trust_adjustment(), 0.1);
  auto reliable = tracker.get_reliable_sources();
  EXPECT_NE(std::find(reliable.begin(), reliable.end(), edge), reliable.end());
  edge->success_count = 3;  // rate 0.333: -0.1
  EXPECT_DOUBLE_EQ(edge->calculate_trust_adjustment(), -0.1);
  auto unreliable = tracker.get_unreliable_sources();
  EXPECT_NE(std::find(unreliable.begin(), unreliable.end(), edge), unreliable.end());
}

}  // namespace
}  // namespace vorna::core
