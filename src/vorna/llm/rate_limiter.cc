/*
 * Keeps timestamped records of model calls in four sliding windows and judges them against a
 * configuration when asked. Recording appends one entry to each window; asking first drops what
 * has expired, then adds up what is left, so no running totals are kept. Those sums cost time in
 * proportion to the entries held. Pruning looks only at the front of a window, which is correct
 * only while insertion keeps the entries in time order. Public operations take the one mutex
 * themselves, so a method that holds it must use the private pruning helpers and not another
 * public operation.
 */
#include "vorna/llm/rate_limiter.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "vorna/base/numbers.h"
#include "vorna/base/text.h"

namespace vorna::llm {

namespace {

constexpr double MINUTE_WINDOW_S = 60.0;
constexpr double HOUR_WINDOW_S = 3600.0;

// Counts are recorded unchecked, so sums of very large ones stop at the
// 64-bit bounds instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Signed overflow needs both operands to have the same sign, so the sign of b alone tells which
  // bound was passed.
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t token_sum(const std::deque<std::pair<double, std::int64_t>>& entries) {
  std::int64_t total = 0;
  for (const auto& [time, tokens] : entries) total = saturating_add(total, tokens);
  return total;
}

double cost_sum(const std::deque<std::pair<double, double>>& entries) {
  double total = 0.0;
  for (const auto& [time, cost] : entries) total += cost;
  return total;
}

std::string rate_limit_message(const RateLimitStatus& status) {
  // An empty reason is treated like an absent one, so the error text is never blank.
  if (status.limit_reason && !status.limit_reason->empty()) return *status.limit_reason;
  return "Rate limit exceeded";
}

// Shared by the first construction of the process-wide limiter and by its test reset, so both give
// the same limits.
RateLimitConfig default_limiter_config() {
  return RateLimitConfig{.max_calls_per_minute = 30,
                         .max_tokens_per_minute = 50000,
                         .max_tokens_per_hour = 500000,
                         .max_cost_per_hour = 5.0,
                         .input_token_cost = 0.015,
                         .output_token_cost = 0.075};
}

// Each window is kept in time order (see record_usage), so what has left
// it is at its front: pruning costs the entries it drops, and each entry
// is dropped once.
template <class Window, class TimeOf>
void drop_front_until(Window& window, double cutoff, TimeOf time_of) {
  while (!window.empty() && !(time_of(window.front()) > cutoff)) window.pop_front();
}

// Appends an entry at time `time`, keeping the window in time order: behind
// a later entry only when the clock was stepped back.
template <class Window, class Entry, class TimeOf>
void insert_in_order(Window& window, Entry entry, double time, TimeOf time_of) {
  // Equal times count as in order and go to the back, so the search below runs only for a reading
  // earlier than the newest entry.
  if (window.empty() || !(time < time_of(window.back()))) {
    window.push_back(std::move(entry));
    return;
  }
  // Finds the first entry later than `time`, which places the new one behind entries of the same
  // time.
  const auto at = std::upper_bound(window.begin(), window.end(), time,
                                   [&](double t, const auto& held) { return t < time_of(held); });
  window.insert(at, std::move(entry));
}

double time_of_call(double t) { return t; }
template <class T>
double time_of_entry(const std::pair<double, T>& e) {
  return e.first;
}

}  // namespace

// The base class is initialised before the member, so the message is read from status_ before it
// is moved from.
RateLimitExceeded::RateLimitExceeded(RateLimitStatus status_)
    : Error(rate_limit_message(status_)), status(std::move(status_)) {}

RateLimiter::RateLimiter(RateLimitConfig config, const Clock& clock) : _clock(clock), _config(config) {}

void RateLimiter::_cleanup_old_entries() { _prune(_clock.now().seconds()); }

// An entry exactly at the cutoff is dropped: with now at 160, the minute cutoff is 100 and a call
// made at 100 no longer counts. Requires _lock held.
void RateLimiter::_prune(double now) {
  const double minute_cutoff = now - MINUTE_WINDOW_S;
  const double hour_cutoff = now - HOUR_WINDOW_S;
  drop_front_until(_call_times, minute_cutoff, time_of_call);
  drop_front_until(_minute_tokens, minute_cutoff, time_of_entry<std::int64_t>);
  drop_front_until(_hour_tokens, hour_cutoff, time_of_entry<std::int64_t>);
  drop_front_until(_hour_costs, hour_cutoff, time_of_entry<double>);
}

bool RateLimiter::can_proceed() {
  std::lock_guard guard(_lock);
  _cleanup_old_entries();
  const RateLimitConfig& c = _config;
  // The size is cast to a signed type so that it is compared with the signed limit without
  // conversion to unsigned.
  if (c.max_calls_per_minute > 0 && static_cast<std::int64_t>(_call_times.size()) >= c.max_calls_per_minute) {
    return false;
  }
  // Testing the limit first spares the walk over the window when that limit is switched off.
  if (c.max_tokens_per_minute > 0 && token_sum(_minute_tokens) >= c.max_tokens_per_minute) return false;
  if (c.max_tokens_per_hour > 0 && token_sum(_hour_tokens) >= c.max_tokens_per_hour) return false;
  if (c.max_cost_per_hour > 0 && cost_sum(_hour_costs) >= c.max_cost_per_hour) return false;
  return true;
}

void RateLimiter::record_usage(std::int64_t input_tokens, std::int64_t output_tokens) {
  std::lock_guard guard(_lock);
  // One reading serves the pruning and all four entries, so a call has the same time in each
  // window.
  const double now = _clock.now().seconds();
  // Pruned here too, so that a limiter that is only recorded into does not
  // keep every entry; the answers of the reading operations are unchanged.
  // In amortised constant time: each entry is appended once and dropped once.
  _prune(now);
  const std::int64_t total = saturating_add(input_tokens, output_tokens);
  // Priced with the rates in force now; a later change of the rates does not alter costs already
  // recorded. With rates 0.015 and 0.075, 1000 tokens each way cost 0.09.
  const double cost = (static_cast<double>(input_tokens) / 1000.0) * _config.input_token_cost +
                      (static_cast<double>(output_tokens) / 1000.0) * _config.output_token_cost;
  insert_in_order(_call_times, now, now, time_of_call);
  insert_in_order(_minute_tokens, std::pair{now, total}, now, time_of_entry<std::int64_t>);
  insert_in_order(_hour_tokens, std::pair{now, total}, now, time_of_entry<std::int64_t>);
  insert_in_order(_hour_costs, std::pair{now, cost}, now, time_of_entry<double>);
}

RateLimitStatus RateLimiter::get_status() {
  std::lock_guard guard(_lock);
  _cleanup_old_entries();
  const RateLimitConfig& c = _config;
  const auto calls = static_cast<std::int64_t>(_call_times.size());
  // Summed even when the limits are off, because the usage is reported either way.
  const std::int64_t minute_tokens = token_sum(_minute_tokens);
  const std::int64_t hour_tokens = token_sum(_hour_tokens);
  const double hour_cost = cost_sum(_hour_costs);

  bool limited = false;
  std::optional<std::string> reason;
  std::optional<double> retry;
  // A second reading, later than the one used for pruning, so an entry that survived may have
  // reached its full age by now and the wait can come out zero or negative.
  const double now = _clock.now().seconds();
  if (c.max_calls_per_minute > 0 && calls >= c.max_calls_per_minute) {
    limited = true;
    reason = fmt::format("Call limit ({}/{} per minute)", calls, c.max_calls_per_minute);
    // The front is the oldest entry. With calls at 0 and 10 and now at 10, the wait is 60 - (10 -
    // 0) = 50 seconds.
    if (!_call_times.empty()) retry = MINUTE_WINDOW_S - (now - _call_times.front());
  } else if (c.max_tokens_per_minute > 0 && minute_tokens >= c.max_tokens_per_minute) {
    limited = true;
    reason = fmt::format("Token limit ({}/{} per minute)", minute_tokens, c.max_tokens_per_minute);
    // This is when the oldest entry leaves, which may not free enough: with a limit of 100 and
    // entries of 10 and 200 tokens, the limit is still reached afterwards.
    if (!_minute_tokens.empty()) retry = MINUTE_WINDOW_S - (now - _minute_tokens.front().first);
  } else if (c.max_tokens_per_hour > 0 && hour_tokens >= c.max_tokens_per_hour) {
    limited = true;
    reason = fmt::format("Hourly token limit ({}/{})", hour_tokens, c.max_tokens_per_hour);
    if (!_hour_tokens.empty()) retry = HOUR_WINDOW_S - (now - _hour_tokens.front().first);
  } else if (c.max_cost_per_hour > 0 && hour_cost >= c.max_cost_per_hour) {
    limited = true;
    reason = fmt::format("Cost limit (${:.2f}/${:.2f} per hour)", hour_cost, c.max_cost_per_hour);
    if (!_hour_costs.empty()) retry = HOUR_WINDOW_S - (now - _hour_costs.front().first);
  }

  RateLimitStatus status;
  status.calls_this_minute = calls;
  status.tokens_this_minute = minute_tokens;
  status.tokens_this_hour = hour_tokens;
  status.estimated_cost_this_hour = hour_cost;
  status.is_limited = limited;
  status.limit_reason = std::move(reason);
  // A wait of exactly zero leaves the field unset, while a negative one is reported as 0.0.
  if (retry && *retry != 0.0) status.retry_after_seconds = std::max(0.0, *retry);
  return status;
}

void RateLimiter::reset() {
  std::lock_guard guard(_lock);
  _call_times.clear();
  _minute_tokens.clear();
  _hour_tokens.clear();
  _hour_costs.clear();
}

std::string RateLimiter::get_usage_summary() {
  // get_status() takes the lock and releases it again; holding _lock here would lock a
  // non-recursive mutex twice. All lines come from this one snapshot.
  const RateLimitStatus status = get_status();
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Calls this minute: {}", status.calls_this_minute));
  lines.push_back("Tokens this minute: " + format_thousands(status.tokens_this_minute));
  lines.push_back("Tokens this hour: " + format_thousands(status.tokens_this_hour));
  lines.push_back(fmt::format("Estimated cost this hour: ${:.4f}", status.estimated_cost_this_hour));
  if (status.is_limited) {
    lines.push_back("STATUS: RATE LIMITED - " + status.limit_reason.value_or(""));
    // A wait clamped to 0.0 gets no retry line, just like an unset one.
    if (status.retry_after_seconds && *status.retry_after_seconds != 0.0) {
      lines.push_back(fmt::format("Retry after: {:.0f} seconds", round_half_even(*status.retry_after_seconds)));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

RateLimitConfig RateLimiter::config() const {
  std::lock_guard guard(_lock);
  return _config;
}

void RateLimiter::update_config(const std::function<void(RateLimitConfig&)>& fn) {
  // The lock is held while `fn` runs, so other threads see all of its changes or none. Recorded
  // entries stay and are judged by the new limits.
  std::lock_guard guard(_lock);
  fn(_config);
}

RateLimiter& default_limiter() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same,
  // fully built object.
  static RateLimiter limiter(default_limiter_config());
  return limiter;
}

void reset_default_limiter_for_testing() {
  RateLimiter& limiter = default_limiter();
  // Emptying and restoring take the lock separately, so another thread could record or ask between
  // the two steps.
  limiter.reset();
  limiter.update_config([](RateLimitConfig& config) { config = default_limiter_config(); });
}

}  // namespace vorna::llm
