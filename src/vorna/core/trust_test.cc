#include "vorna/core/trust.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorna::core {
namespace {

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
    _clock.set(parse_iso("2026-01-01T00:00:00Z").value().plus_seconds(c.days_later * 86400));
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

}  // namespace
}  // namespace vorna::core
