/*
 * Checks the limiter through its public operations, with time under the control of the test. Most
 * cases record some usage, move a fake clock and compare the status, the summary text or the
 * yes/no answer with values worked out by hand. A scripted clock covers the moments when two
 * readings within one operation differ. The last tests cover the error type, the process-wide
 * limiter, which needs a reset because its state outlives a test, and concurrent use on the real
 * clock.
 */
#include "vorna/llm/rate_limiter.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/time.h"

namespace vorna::llm {
namespace {

using ::testing::ElementsAre;

// Text that ends in a line feed yields a last empty element, so a stray final line feed in a
// summary would show up in the comparisons. Empty text yields one empty element.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Zero switches each limit off, and the cost rates keep their defaults, so usage and cost are
// still counted. Tests then enable just the limit they are about.
RateLimitConfig unlimited() {
  return RateLimitConfig{.max_calls_per_minute = 0,
                         .max_tokens_per_minute = 0,
                         .max_tokens_per_hour = 0,
                         .max_cost_per_hour = 0.0};
}

class RateLimiterTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so its own clock. As a fixture member it outlives the
  // limiters declared in the test bodies, which hold a reference to it.
  FakeClock _clock;
};

TEST_F(RateLimiterTest, AFreshLimiterAllowsAndReportsNothing) {
  RateLimiter limiter({}, _clock);
  EXPECT_TRUE(limiter.can_proceed());
  // Comparing with a default status also checks that the reason and the retry time are unset.
  EXPECT_EQ(limiter.get_status(), RateLimitStatus{});
  EXPECT_EQ(limiter.get_usage_summary(),
            "Calls this minute: 0\nTokens this minute: 0\nTokens this hour: 0\nEstimated cost this hour: $0.0000");
  EXPECT_EQ(limiter.config(), RateLimitConfig{});
}

TEST_F(RateLimiterTest, TheCallLimitRefusesAndSaysWhenToRetry) {
  RateLimitConfig config;
  config.max_calls_per_minute = 2;
  RateLimiter limiter(config, _clock);
  // No token counts are given, so the call window alone can reach its limit; the two calls stand
  // at 0 and 10 seconds.
  limiter.record_usage();
  _clock.advance(10.0);
  limiter.record_usage();
  EXPECT_FALSE(limiter.can_proceed());

  const RateLimitStatus status = limiter.get_status();
  EXPECT_EQ(status.calls_this_minute, 2);
  EXPECT_EQ(status.tokens_this_minute, 0);
  EXPECT_DOUBLE_EQ(status.estimated_cost_this_hour, 0.0);
  EXPECT_TRUE(status.is_limited);
  EXPECT_EQ(status.limit_reason, "Call limit (2/2 per minute)");
  ASSERT_TRUE(status.retry_after_seconds.has_value());
  EXPECT_DOUBLE_EQ(*status.retry_after_seconds, 50.0);  // the first call leaves the window 50 s from now

  EXPECT_THAT(split_lines(limiter.get_usage_summary()),
              ElementsAre("Calls this minute: 2", "Tokens this minute: 0", "Tokens this hour: 0",
                          "Estimated cost this hour: $0.0000", "STATUS: RATE LIMITED - Call limit (2/2 per minute)",
                          "Retry after: 50 seconds"));
}

TEST_F(RateLimiterTest, ALimitIsReachedAtEquality) {
  struct Case {
    std::int64_t input;
    std::int64_t output;
    bool allowed;
  };
  // The totals are 100 and 99 against a limit of 100, one on each side of the boundary. The single
  // call stays far below the default call limit, so only the tokens decide.
  for (const Case c : {Case{60, 40, false}, Case{60, 39, true}}) {
    SCOPED_TRACE(c.input + c.output);
    RateLimitConfig config;
    config.max_tokens_per_minute = 100;
    // A new limiter for each case, since usage from the first would otherwise count in the second.
    RateLimiter limiter(config, _clock);
    limiter.record_usage(c.input, c.output);
    EXPECT_EQ(limiter.can_proceed(), c.allowed);
    const RateLimitStatus status = limiter.get_status();
    EXPECT_EQ(status.is_limited, !c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(status.limit_reason, "Token limit (100/100 per minute)");
    }
  }
}

TEST_F(RateLimiterTest, TheFirstLimitReachedNamesTheReason) {
  RateLimitConfig config;
  config.max_calls_per_minute = 1;
  config.max_cost_per_hour = 0.05;
  RateLimiter limiter(config, _clock);
  // One call costs 0.09 dollars, so the call limit of 1 and the cost limit of 0.05 are both
  // reached at once; the call limit is tested first and gives the reason.
  limiter.record_usage(1000, 1000);
  _clock.advance(30.0);
  const RateLimitStatus both = limiter.get_status();
  EXPECT_EQ(both.limit_reason, "Call limit (1/1 per minute)");
  EXPECT_DOUBLE_EQ(*both.retry_after_seconds, 30.0);  // from the call window, not the hour

  // A minute later the call has left the minute window; the cost still counts.
  _clock.advance(31.0);
  // The record is now 30 + 31 = 61 seconds old: outside the minute windows, inside the hour
  // windows.
  const RateLimitStatus cost = limiter.get_status();
  EXPECT_EQ(cost.calls_this_minute, 0);
  EXPECT_EQ(cost.tokens_this_hour, 2000);
  EXPECT_EQ(cost.limit_reason, "Cost limit ($0.09/$0.05 per hour)");
  EXPECT_DOUBLE_EQ(*cost.retry_after_seconds, 3600.0 - 61.0);
  EXPECT_FALSE(limiter.can_proceed());
}

TEST_F(RateLimiterTest, CostAndGroupedCountsInTheSummary) {
  RateLimiter limiter(unlimited(), _clock);
  limiter.record_usage(1000, 1000);  // 0.015 + 0.075 dollars
  EXPECT_DOUBLE_EQ(limiter.get_status().estimated_cost_this_hour, 0.09);
  EXPECT_EQ(split_lines(limiter.get_usage_summary())[3], "Estimated cost this hour: $0.0900");

  // Without this the 2000 tokens recorded above would be part of the totals below.
  limiter.reset();
  limiter.record_usage(1234567, 0);
  const auto lines = split_lines(limiter.get_usage_summary());
  EXPECT_EQ(lines[1], "Tokens this minute: 1,234,567");
  EXPECT_EQ(lines[2], "Tokens this hour: 1,234,567");

  RateLimitConfig hourly = unlimited();
  hourly.max_tokens_per_hour = 1000;
  // The limit is set after the usage was recorded, which shows that entries already held are
  // judged by the new configuration.
  limiter.update_config([&](RateLimitConfig& c) { c = hourly; });
  // The reason prints plain digits, unlike the grouped counts in the summary.
  EXPECT_EQ(limiter.get_status().limit_reason, "Hourly token limit (1234567/1000)");
}

TEST_F(RateLimiterTest, EntriesLeaveTheirWindowsAtExactlyTheirAge) {
  RateLimiter limiter(unlimited(), _clock);
  limiter.record_usage(10, 0);
  // The cutoff now equals the time of the entry, and only entries later than the cutoff stay. The
  // hour window still holds its own copy of the tokens.
  _clock.advance(60.0);
  RateLimitStatus s = limiter.get_status();
  EXPECT_EQ(s.calls_this_minute, 0);
  EXPECT_EQ(s.tokens_this_minute, 0);
  EXPECT_EQ(s.tokens_this_hour, 10);

  _clock.advance(3540.0);  // 3600 s after the record
  s = limiter.get_status();
  EXPECT_EQ(s.tokens_this_hour, 0);
  EXPECT_DOUBLE_EQ(s.estimated_cost_this_hour, 0.0);
}

TEST_F(RateLimiterTest, APrunedEntryNeedNotStandFirst) {
  // The wall clock stepped back: the later record is older than the earlier.
  RateLimiter limiter(unlimited(), _clock);
  const Timestamp start = _clock.now();
  limiter.record_usage(1, 0);
  // The next record is stamped 120 seconds before the first and must be placed in front of it.
  _clock.set(start.plus_seconds(-120.0));
  limiter.record_usage(2, 0);
  _clock.set(start.plus_seconds(30.0));
  // The minute cutoff is start - 30, so the entry at -120 goes and the one at 0 stays. Appended in
  // order of arrival, the older entry would sit behind the newer one and pruning would stop before
  // reaching it. The hour window keeps both, 1 + 2 = 3.
  const RateLimitStatus s = limiter.get_status();
  EXPECT_EQ(s.calls_this_minute, 1);
  EXPECT_EQ(s.tokens_this_minute, 1);
  EXPECT_EQ(s.tokens_this_hour, 3);
}

// Answers each reading of the wall clock with the next of the given
// offsets from a fixed start, then keeps the last one: a limiter reads the
// clock once to prune and once more for the retry time, and real time
// moves between the two.
class ScriptedClock : public Clock {
 public:
  // At least one offset is required, since now() reads the front unconditionally.
  explicit ScriptedClock(std::vector<double> offsets) : _offsets(offsets.begin(), offsets.end()) {}
  Timestamp now() const override {
    std::lock_guard guard(_mutex);
    const double offset = _offsets.front();
    // The last offset is never removed, so a short script goes on answering with it.
    if (_offsets.size() > 1) _offsets.pop_front();
    return kStart.plus_seconds(offset);
  }
  // Constant because the limiter takes its times from now() alone.
  double monotonic() const override { return 0.0; }

 private:
  static constexpr Timestamp kStart = Timestamp::from_micros(1767225600000000);
  // Mutable, like the offsets, because now() is const and yet consumes a reading.
  mutable std::mutex _mutex;
  mutable std::deque<double> _offsets;
};

TEST(RateLimiterRetryTest, RetryAfterEdges) {
  struct Case {
    const char* name;
    std::vector<double> readings;  // record, then each status: prune, retry
    std::optional<double> retry;
    std::string last_summary_line;
  };
  // In the second case the entry is 59.9 seconds old when pruned, so it stays, and 60.5 when the
  // wait is computed: 60 - 60.5 is negative and becomes 0.0. In the third the wait is exactly 0
  // and stays unset. The last two readings of those scripts serve the summary, which goes through
  // the same steps again.
  const Case cases[] = {
      {"59.6 s to go", {0.0, 0.4, 0.4}, 59.6, "Retry after: 60 seconds"},
      {"negative: the entry left between the two readings", {0.0, 59.9, 60.5, 59.9, 60.5}, 0.0,
       "STATUS: RATE LIMITED - Call limit (1/1 per minute)"},
      {"exactly 0", {0.0, 59.9, 60.0, 59.9, 60.0}, std::nullopt,
       "STATUS: RATE LIMITED - Call limit (1/1 per minute)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock(c.readings);
    RateLimitConfig config = unlimited();
    config.max_calls_per_minute = 1;
    RateLimiter limiter(config, clock);
    // Uses up the first reading. Any further call to the limiter added here would shift the script
    // and change which reading each step gets.
    limiter.record_usage();
    const RateLimitStatus s = limiter.get_status();
    EXPECT_TRUE(s.is_limited);
    if (c.retry) {
      ASSERT_TRUE(s.retry_after_seconds.has_value());
      // A tolerance is needed because a double holding seconds since the epoch resolves only
      // fractions of a microsecond, so the difference of two such times is not exact.
      EXPECT_NEAR(*s.retry_after_seconds, *c.retry, 1e-6);
    } else {
      EXPECT_FALSE(s.retry_after_seconds.has_value());
    }
    EXPECT_EQ(split_lines(limiter.get_usage_summary()).back(), c.last_summary_line);
  }
}

TEST_F(RateLimiterTest, ResetKeepsTheConfiguration) {
  RateLimitConfig config;
  config.max_calls_per_minute = 1;
  RateLimiter limiter(config, _clock);
  limiter.record_usage(10, 10);
  limiter.reset();
  EXPECT_EQ(limiter.get_status(), RateLimitStatus{});
  EXPECT_EQ(limiter.config(), config);
  // With a limit of one call, this passes only if the recorded call is really gone.
  EXPECT_TRUE(limiter.can_proceed());
}

TEST_F(RateLimiterTest, AConfigChangeShowsAtTheNextCall) {
  RateLimiter limiter({}, _clock);
  limiter.record_usage();
  EXPECT_TRUE(limiter.can_proceed());
  // The one call already recorded is under the default limit of 60 and reaches the new limit of 1
  // without another record.
  limiter.update_config([](RateLimitConfig& c) { c.max_calls_per_minute = 1; });
  EXPECT_FALSE(limiter.can_proceed());
  EXPECT_EQ(limiter.config().max_calls_per_minute, 1);
}

TEST_F(RateLimiterTest, DisabledLimitsAreNeverReached) {
  RateLimiter limiter(unlimited(), _clock);
  // The total is 200 million tokens, far above the default limits, so only the zeros in the
  // configuration keep the answer at yes.
  for (int i = 0; i < 100; ++i) limiter.record_usage(1000000, 1000000);
  EXPECT_TRUE(limiter.can_proceed());
  EXPECT_FALSE(limiter.get_status().is_limited);
}

TEST_F(RateLimiterTest, CountsAreRecordedUnchecked) {
  RateLimiter limiter(unlimited(), _clock);
  // The negative count is neither rejected nor raised to zero: the tokens are -50 + 20 = -30, the
  // cost is -0.00075 + 0.0015 = 0.00075 dollars, and the call itself still counts as one.
  limiter.record_usage(-50, 20);
  const RateLimitStatus s = limiter.get_status();
  EXPECT_EQ(s.calls_this_minute, 1);
  EXPECT_EQ(s.tokens_this_minute, -30);
  EXPECT_DOUBLE_EQ(s.estimated_cost_this_hour, -0.05 * 0.015 + 0.02 * 0.075);
}

TEST_F(RateLimiterTest, RecordingAlonePrunes) {
  // A limiter that is only recorded into keeps the last hour only; its
  // answers are those of a limiter that was read all along.
  RateLimiter limiter(unlimited(), _clock);
  for (int i = 0; i < 10; ++i) {
    limiter.record_usage(1, 0);
    // A full hour passes after each record, so the previous entry is exactly at the cutoff when
    // the next one arrives and only the newest is left in the end.
    _clock.advance(3600.0);
  }
  limiter.record_usage(1, 0);
  EXPECT_EQ(limiter.get_status().tokens_this_hour, 1);
}

TEST(RateLimitExceededTest, MessageIsTheReasonOrTheFixedText) {
  RateLimitStatus limited;
  limited.is_limited = true;
  limited.limit_reason = "Call limit (2/2 per minute)";
  const RateLimitExceeded from_limited(limited);
  EXPECT_STREQ(from_limited.what(), "Call limit (2/2 per minute)");
  // The exception carries the whole status, so a handler can read the retry time as well as the
  // message.
  EXPECT_EQ(from_limited.status, limited);

  // An absent reason and an empty one must both give the fixed text, while the status keeps the
  // difference between them.
  for (const std::optional<std::string>& reason : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    RateLimitStatus status;
    status.limit_reason = reason;
    const RateLimitExceeded error(status);
    EXPECT_STREQ(error.what(), "Rate limit exceeded");
    EXPECT_EQ(error.status, status);
  }
}

TEST(DefaultLimiterTest, HasTheHostLimits) {
  // The limiter is shared by the whole process, so the test first clears whatever earlier use may
  // have left behind.
  reset_default_limiter_for_testing();
  const RateLimitConfig c = default_limiter().config();
  EXPECT_EQ(c, (RateLimitConfig{.max_calls_per_minute = 30,
                                .max_tokens_per_minute = 50000,
                                .max_tokens_per_hour = 500000,
                                .max_cost_per_hour = 5.0,
                                .input_token_cost = 0.015,
                                .output_token_cost = 0.075}));
  EXPECT_EQ(&default_limiter(), &default_limiter());
  // Both parts of the state are changed, a limit and the windows, so that the reset below has to
  // restore each of them.
  default_limiter().update_config([](RateLimitConfig& config) { config.max_calls_per_minute = 1; });
  default_limiter().record_usage();
  reset_default_limiter_for_testing();
  EXPECT_EQ(default_limiter().config().max_calls_per_minute, 30);
  EXPECT_EQ(default_limiter().get_status().calls_this_minute, 0);
}

// Run under ThreadSanitizer: every operation from several threads at once.
TEST(RateLimiterThreadsTest, OperationsRunTogether) {
  // Uses the default configuration and the system clock, so real time passes during the test.
  RateLimiter limiter;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run; the other
    // captures refer to locals that live until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Offsetting the round by the thread number starts each thread on a different operation,
        // so that different members tend to overlap.
        switch ((i + t) % 4) {
          case 0:
            if (limiter.can_proceed()) allowed.fetch_add(1);
            break;
          case 1:
            limiter.record_usage(1, 1);
            break;
          case 2:
            (void)limiter.get_status();
            (void)limiter.get_usage_summary();
            break;
          default:
            // Switches the call limit between off and 60, so readers compete with a configuration
            // that keeps changing.
            limiter.update_config([](RateLimitConfig& c) { c.max_calls_per_minute = c.max_calls_per_minute == 0 ? 60 : 0; });
            (void)limiter.config();
            break;
        }
      }
    });
  }
  // Joining comes before the final check, so every record is in, and before the locals used by the
  // threads go out of scope.
  for (auto& th : threads) th.join();
  // One round in four records 2 tokens: 4 threads with 125 records each make 1000. The round count
  // must stay a multiple of 4 for this formula, and the run must finish within a minute or the
  // first entries leave the window.
  EXPECT_EQ(limiter.get_status().tokens_this_minute, 2 * kThreads * kRounds / 4);
}

}  // namespace
}  // namespace vorna::llm
