#pragma once

// A sliding-window limiter of the calls a component makes to a language
// model, the tokens they use and their estimated cost. It never calls a
// provider, never waits and raises no error of its own: its user asks
// can_proceed() before each model call and reports the call's usage with
// record_usage() afterwards.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/time.h"

namespace vorna::llm {

// Limits and cost rates. A limit of 0 or less switches its test off.
struct RateLimitConfig {
  std::int64_t max_calls_per_minute = 60;
  std::int64_t max_tokens_per_minute = 100000;  // input plus output
  std::int64_t max_tokens_per_hour = 1000000;
  double max_cost_per_hour = 10.0;  // dollars
  double input_token_cost = 0.015;  // dollars per 1000 input tokens
  double output_token_cost = 0.075;  // dollars per 1000 output tokens

  bool operator==(const RateLimitConfig&) const = default;
};

// What get_status() reports.
struct RateLimitStatus {
  std::int64_t calls_this_minute = 0;
  std::int64_t tokens_this_minute = 0;
  std::int64_t tokens_this_hour = 0;
  double estimated_cost_this_hour = 0.0;
  bool is_limited = false;
  std::optional<std::string> limit_reason;
  // Seconds until the earliest entry of the window that caused the limit
  // leaves it; never negative, never exactly zero.
  std::optional<double> retry_after_seconds;

  bool operator==(const RateLimitStatus&) const = default;
};

// For hosts and providers that turn a refusal into an error. The message is
// the status's limit_reason when that is present and not empty, else
// "Rate limit exceeded".
class RateLimitExceeded : public Error {
 public:
  explicit RateLimitExceeded(RateLimitStatus status_);
  RateLimitStatus status;
};

// Watches four sliding windows: calls and tokens in the last 60 seconds,
// tokens and cost in the last 3600 seconds. Times are wall-clock readings
// of its clock (seconds since the epoch); an entry exactly as old as its
// window has left it.
// Thread-safety: any thread may call every member. One mutex, held for the
// whole of each operation, guards the four windows and the configuration;
// it is a leaf lock (nothing else is taken or called under it). Asking and
// recording are separate operations, so several threads may each be allowed
// before any of them records.
class RateLimiter {
 public:
  // `clock` must outlive the limiter.
  explicit RateLimiter(RateLimitConfig config = {}, const Clock& clock = system_clock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when no enabled limit is reached (usage equal to a limit reaches
  // it). Prunes; records nothing.
  bool can_proceed();

  // Records one call with its tokens and estimated cost, unchecked. Also
  // drops entries that have left their windows, so a limiter that is only
  // recorded into stays bounded.
  void record_usage(std::int64_t input_tokens = 0, std::int64_t output_tokens = 0);

  // The usage of the windows, and the first limit reached (calls per
  // minute, tokens per minute, tokens per hour, cost per hour) with its
  // reason and retry time.
  RateLimitStatus get_status();

  // Empties the four windows; the configuration is unchanged.
  void reset();

  // Four lines of usage, then "STATUS: RATE LIMITED - <reason>" and
  // "Retry after: N seconds" when they apply; no final line feed.
  std::string get_usage_summary();

  // A copy of the configuration.
  RateLimitConfig config() const;

  // Changes the configuration under the limiter's lock: `fn` receives it
  // and may change any field; the change shows at the next operation. `fn`
  // must not call back into the limiter.
  void update_config(const std::function<void(RateLimitConfig&)>& fn);

 protected:
  // Drops every entry that has left its window. Requires _lock held.
  void _cleanup_old_entries();

 private:
  // Drops the entries that have left their windows as of `now`.
  void _prune(double now);

  const Clock& _clock;
  mutable std::mutex _lock;
  RateLimitConfig _config;
  std::deque<double> _call_times;
  std::deque<std::pair<double, std::int64_t>> _minute_tokens;
  std::deque<std::pair<double, std::int64_t>> _hour_tokens;
  std::deque<std::pair<double, double>> _hour_costs;
};

// The process-wide limiter for hosts: 30 calls and 50,000 tokens per
// minute, 500,000 tokens and 5.0 dollars per hour, the default cost rates.
// Created on first use; lives to the end of the process.
RateLimiter& default_limiter();

// For tests: empties default_limiter() and gives it back its configuration.
void reset_default_limiter_for_testing();

}  // namespace vorna::llm
