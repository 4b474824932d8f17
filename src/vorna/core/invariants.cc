/*
 * Judges named readings against upper bounds cycle by cycle, and separately remembers recently
 * seen texts by the hash of their prefix. Observations fold into one Reading per invariant;
 * check() then hands each Reading to the unmeasured, breached or within-bound step, and these
 * steps decide from its history whether a line is due. _index, _invariants and _readings agree on
 * one position per name, fixed in the constructor. Two checks with no begin_cycle between them
 * judge the same values twice, and a "sum" gauge keeps growing.
 */
#include "vorna/core/invariants.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {

namespace {

// A new reducer needs three edits: this list, the list spelled out in the constructor's message,
// and a branch in observe(), whose final else treats every name but "sum" and "max" as "last".
constexpr std::array<std::string_view, 3> REDUCERS = {"sum", "max", "last"};

// The quoted form of a text in messages: 'abc', or "it's" when the text
// holds a single quote and no double quote.
std::string py_quoted(std::string_view text) { return python_repr(Json(std::string(text))); }

std::shared_ptr<spdlog::logger> module_logger() { return get_logger("vorna.core.invariants"); }

}  // namespace

Invariant::Invariant(std::string name, double bound, std::string hurts, std::string proven_by,
                     std::string breach, std::string reduce)
    : _name(std::move(name)),
      _bound(bound),
      _hurts(std::move(hurts)),
      _proven_by(std::move(proven_by)),
      _breach(std::move(breach)),
      _reduce(std::move(reduce)) {
  // The parameters were moved from in the initialiser list, so the checks below must read the
  // members.
  bool known_reducer = false;
  for (auto r : REDUCERS) known_reducer = known_reducer || r == _reduce;
  if (!known_reducer) {
    throw InvariantDeclarationError("reduce must be one of ('sum', 'max', 'last'), got " +
                                    py_quoted(_reduce));
  }
  if (py_strip(_hurts).empty()) {
    throw InvariantDeclarationError(
        "invariant " + py_quoted(_name) +
        " declares no `hurts` -- name the quantity and why it is the harm, not a proxy for it "
        "(IBA-1 rule 1)");
  }
  if (py_strip(_proven_by).empty()) {
    throw InvariantDeclarationError(
        "invariant " + py_quoted(_name) +
        " declares no `proven_by` -- cite the mutation test that made it fire. A guard nobody "
        "tried to break is not a guard (IBA-1 rule 2)");
  }
}

InvariantContract::InvariantContract(std::string owner_name, std::vector<Invariant> invariants,
                                     std::shared_ptr<spdlog::logger> logger)
    : owner(std::move(owner_name)) {
  _invariants.reserve(invariants.size());
  for (auto& inv : invariants) {
    // Compares with the names already stored, so of two equal declarations the second one raises
    // the error.
    if (_index.contains(inv.name())) {
      throw InvariantDeclarationError("duplicate invariant name " + py_quoted(inv.name()) + " for " +
                                      py_quoted(owner));
    }
    // The name must be copied into the index before the next statement moves `inv` away. The size
    // before the push is the position the element is about to take: the third declaration gets 2.
    _index.emplace(inv.name(), _invariants.size());
    _invariants.push_back(std::move(inv));
  }
  if (_invariants.empty()) {
    throw InvariantDeclarationError("contract " + py_quoted(owner) + " declares no invariants");
  }
  // Sized once and not resized by any later method, so a pointer from reading() stays valid while
  // the contract exists.
  _readings.resize(_invariants.size());
  _log = logger ? std::move(logger) : module_logger();
}

std::size_t InvariantContract::index_of(std::string_view name) const {
  auto it = _index.find(name);
  if (it == _index.end()) {
    throw UnknownInvariantError(owner + ": no invariant named " + py_quoted(name));
  }
  return it->second;
}

// Answers null where index_of() would throw. The pointer shows live state, which later observe,
// begin_cycle and check calls change under the caller.
const InvariantContract::Reading* InvariantContract::reading(std::string_view name) const {
  auto it = _index.find(name);
  return it == _index.end() ? nullptr : &_readings[it->second];
}

// After this an unobserved gauge counts as a reading of 0, not as unmeasured: check() looks at
// `unknown` alone, which only observe_unknown() sets.
void InvariantContract::begin_cycle() {
  for (auto& r : _readings) {
    r.value = 0.0;
    r.measured = false;
    r.unknown = false;
    r.unknown_reason.clear();
  }
}

void InvariantContract::observe(std::string_view name, double value) {
  // The lookup throws before any field is touched, so an undeclared name leaves all readings as
  // they were.
  std::size_t i = index_of(name);
  Reading& r = _readings[i];
  r.measured = true;
  // A measurement withdraws an earlier unknown mark of the same cycle. Its reason text stays
  // behind, but check() reads that only while `unknown` is set.
  r.unknown = false;
  const std::string& reduce = _invariants[i].reduce();
  if (reduce == "sum") {
    r.value += value;
  } else if (reduce == "max") {
    // The comparison starts from the 0.0 set by begin_cycle(), so 3 then 1 gives 3, while a lone
    // -5 leaves 0.
    if (value > r.value) r.value = value;
  } else {
    r.value = value;
  }
}

void InvariantContract::observe_unknown(std::string_view name, std::string_view reason) {
  Reading& r = _readings[index_of(name)];
  if (r.measured) return;  // a measurement of this cycle wins over the mark
  // A second mark in the same cycle replaces the reason of the first.
  r.unknown = true;
  r.unknown_reason = std::string(reason);
}

Json InvariantContract::gauges() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < _invariants.size(); ++i) {
    const Reading& r = _readings[i];
    const std::string& name = _invariants[i].name();
    if (r.unknown) {
      out[name] = nullptr;
      continue;
    }
    double v = r.value;
    // 2^63 is exact as a double; integral values at or past it stay floats.
    constexpr double kInt64Limit = 9223372036854775808.0;
    // The range test has to come before the cast, since converting a double outside the int64
    // range is undefined. -2^63 fits and is let in; 2^63 is one past the largest int64 and is kept
    // out. So 3.0 becomes 3, while 2.5 and infinity stay floats.
    if (std::isfinite(v) && std::trunc(v) == v && v >= -kInt64Limit && v < kInt64Limit) {
      out[name] = static_cast<std::int64_t>(v);
    } else {
      out[name] = v;
    }
  }
  return out;
}

std::string InvariantContract::_fmt(double value) {
  if (std::isnan(value)) return "nan";  // glibc would write "-nan" for a negative NaN
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];  // the largest double has 309 integer digits
  // Infinity also equals its own truncation, so it must have been handled above.
  if (std::trunc(value) == value) {
    // "%.0f" would write "-0" for negative zero.
    if (value == 0.0) return "0";  // -0.0 too
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return buf;
}

std::vector<std::string> InvariantContract::check(std::string_view context) {
  std::vector<std::string> breached;
  for (std::size_t i = 0; i < _invariants.size(); ++i) {
    const Invariant& inv = _invariants[i];
    Reading& r = _readings[i];
    if (r.unknown) {
      // Skips `seen`, the lifetime range and the breach counters, so an unmeasured cycle neither
      // ends nor lengthens a breach episode.
      _check_unmeasured(inv, r);
      continue;
    }

    // A measured cycle ends the unmeasured run, which makes the next unmeasured cycle a first one
    // that is logged at once.
    r.unknown_run = 0;
    r.unknown_logged_at = 0;
    const double v = r.value;
    // Counted before the steps below, which compare `seen` with the minimum number of readings and
    // with breach_cycles.
    r.seen += 1;
    // Written as min()/max() of the running value and the new one, so a NaN
    // reading never displaces a number already held.
    r.lifetime_min = !r.lifetime_min ? v : (v < *r.lifetime_min ? v : *r.lifetime_min);
    r.lifetime_max = !r.lifetime_max ? v : (v > *r.lifetime_max ? v : *r.lifetime_max);

    // Strictly greater: a reading equal to its bound holds.
    if (v > inv.bound()) {
      breached.push_back(inv.name());
      _check_breached(inv, r, v, context);
    } else {
      _check_within_bound(inv, r, v);
    }
  }
  if (!breached.empty()) breached_cycles += 1;
  return breached;
}

// An unmeasured cycle: logged on the first one of a run and every
// BREACH_REPEAT_CYCLES after.
void InvariantContract::_check_unmeasured(const Invariant& inv, Reading& r) {
  r.unknown_run += 1;
  const bool first = r.unknown_run == 1;
  // The first cycle of a run sets unknown_logged_at to 1, so the next line is due at 61 (61 - 1 =
  // 60) and then at 121.
  const bool due = r.unknown_run - r.unknown_logged_at >= BREACH_REPEAT_CYCLES;
  if (!first && !due) return;
  r.unknown_logged_at = r.unknown_run;
  std::string run_part =
      first ? std::string() : fmt::format(" [{} consecutive unmeasured cycle(s)]", r.unknown_run);
  _log->info(
      "[{}-INVARIANT UNMEASURED] {} was not observed this cycle: {}{}. UNKNOWN, not zero -- "
      "a quiet gauge is not a healthy one.",
      unicode_upper(owner), inv.name(),
      r.unknown_reason.empty() ? std::string_view("no reason given") : std::string_view(r.unknown_reason),
      run_part);
}

// A reading over its bound: logged when the breach starts, worsens past
// BREACH_WORSEN_RATIO of its peak, or every BREACH_REPEAT_CYCLES; a gauge
// breached on every reading is called out once.
void InvariantContract::_check_breached(const Invariant& inv, Reading& r, double v, std::string_view context) {
  r.breach_cycles += 1;
  // Must be worked out before the next statement raises the peak, or no reading could exceed it by
  // the ratio. With a peak of 10 the limit is 12.5: 12.5 stays silent, 12.6 is logged.
  const bool worsened = r.breach_peak && v > *r.breach_peak * BREACH_WORSEN_RATIO;
  r.breach_peak = !r.breach_peak ? v : (v > *r.breach_peak ? v : *r.breach_peak);
  const bool first = r.breach_cycles == 1;
  const bool due = r.breach_cycles - r.breach_logged_at >= BREACH_REPEAT_CYCLES;
  if (first || worsened || due) {
    // Any logged line restarts the repeat count: a worsening at episode cycle 2 moves the next
    // periodic line to 62.
    r.breach_logged_at = r.breach_cycles;
    std::string context_part = context.empty() ? std::string() : fmt::format(" ({})", context);
    std::string ongoing_part =
        first ? std::string()
              : fmt::format(" [ONGOING {} cycles, peak {}]", r.breach_cycles, _fmt(*r.breach_peak));
    std::string breach_part = inv.breach().empty() ? std::string() : " " + inv.breach();
    _log->warn("[{}-INVARIANT BROKEN] {} = {}, bound {}{}{}. {}{}", unicode_upper(owner), inv.name(), _fmt(v),
               _fmt(inv.bound()), context_part, ongoing_part, inv.hurts(), breach_part);
  }
  // Recovery resets breach_cycles but never `seen`, so the two are equal only if no reading has
  // ever held. This stands outside the rate limit above and can log in a cycle with no BROKEN
  // line.
  if (!r.always_breached_reported && r.seen >= STUCK_GAUGE_MIN_READINGS && r.breach_cycles == r.seen) {
    r.always_breached_reported = true;
    _log->warn(
        "[{}-INVARIANT ALWAYS BREACHED] {} has been over bound {} on ALL {} readings since "
        "start (peak {}). A guard breached on every reading is as fixed by construction as "
        "one that never moves, and reports as little. Decide which it is: a bound calibrated "
        "against conditions that have changed, or a real breach nobody has acted on. Both "
        "are open; silence is not one of them.",
        unicode_upper(owner), inv.name(), _fmt(inv.bound()), r.seen, _fmt(*r.breach_peak));
  }
}

// A reading within its bound: ends a breach run (logged as a recovery) and
// calls out, once, a gauge that never moved.
void InvariantContract::_check_within_bound(const Invariant& inv, Reading& r, double v) {
  if (r.breach_cycles > 0) {
    // Written before the resets below because it reports the length and peak of the episode they
    // clear.
    _log->warn(
        "[{}-INVARIANT RECOVERED] {} = {}, back within bound {} after {} breached cycle(s), "
        "peak {}.",
        unicode_upper(owner), inv.name(), _fmt(v), _fmt(inv.bound()), r.breach_cycles,
        _fmt(r.breach_peak.value_or(v)));
    r.breach_cycles = 0;
    r.breach_logged_at = 0;
    // Without this the next episode would be measured against the old peak.
    r.breach_peak.reset();
  }
  // The lifetime range is never reset, so a gauge that has moved once cannot be called stuck
  // later.
  if (!r.stuck_reported && r.seen >= STUCK_GAUGE_MIN_READINGS && r.lifetime_min == r.lifetime_max) {
    r.stuck_reported = true;
    _log->warn(
        "[{}-INVARIANT STUCK] {} has read exactly {} on all {} cycles (zero variance). A guard "
        "whose value is fixed by construction is not a guard -- the S1480 merge gauge logged "
        "54 identical +0 readings while 724 MB accumulated underneath it. Confirm it can still "
        "fire: {}",
        unicode_upper(owner), inv.name(), _fmt(v), r.seen, inv.proven_by());
  }
}

bool CollisionWindow::add(std::string_view text) {
  const std::string prefix = utf8_cut(text, window_chars);
  const std::uint64_t key = std::hash<std::string_view>{}(prefix);
  // A repeat does not move the key to the back. With capacity 2, the texts a, b, a, c still forget
  // a.
  if (_seen.contains(key)) return true;
  _seen.insert(key);
  _order.push_back(key);
  // The size is cast to signed so that a negative capacity compares as less than it. With capacity
  // 0 or below, the key just added is itself removed and nothing is remembered.
  if (static_cast<std::int64_t>(_order.size()) > capacity) {
    // _seen and _order must hold the same keys, so the key is erased from the set while the queue
    // still has it at the front.
    _seen.erase(_order.front());
    _order.pop_front();
  }
  return false;
}

}  // namespace vorna::core

// Covers the six fields that the defaulted operator== compares. A field taken out of the equality
// must leave this hash too, or equal invariants could hash differently.
std::size_t std::hash<vorna::core::Invariant>::operator()(
    const vorna::core::Invariant& inv) const noexcept {
  std::size_t h = std::hash<std::string>{}(inv.name());
  // The running hash feeds into each step, so the order of the mix calls matters and exchanging
  // two texts generally changes the result.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<double>{}(inv.bound()));
  mix(std::hash<std::string>{}(inv.hurts()));
  mix(std::hash<std::string>{}(inv.proven_by()));
  mix(std::hash<std::string>{}(inv.breach()));
  mix(std::hash<std::string>{}(inv.reduce()));
  return h;
}
