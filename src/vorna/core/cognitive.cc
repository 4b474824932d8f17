/*
 * Decides whether learning should go on, by weighing a target volume of understanding against the
 * return that recent effort still brings. `VolumeTarget` turns four checked factors into one
 * clamped target, and `LearningRateMonitor` collects `LearningStep` values and compares the
 * efficiency of the latest window with that of the window before it. `should_continue_learning`
 * asks the target first and the monitor second. The monitor guards its settings, history and
 * running totals with one mutex. Bad input is refused with typed exceptions whose messages show
 * the value in Python notation.
 */
#include "vorna/core/cognitive.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {
namespace {

// The pointer is allocated once and never freed, so the logger stays usable while other static
// objects are being destroyed at exit.
std::shared_ptr<spdlog::logger> cognitive_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.core.cognitive"));
  return log;
}

// The value with exactly three digits after the point, rounded from the
// double's exact value, ties to even.
std::string three_decimals(double value) { return fmt::format("{:.3f}", value); }

// NaN fails both comparisons and so counts as outside the range.
bool in_unit_range(double value) { return 0.0 <= value && value <= 1.0; }

// Callers test that the key is present first, since a missing key has its own error or default
// there.
double number_field(const Json& data, const char* key) {
  const Json& value = data.at(key);
  if (!value.is_number()) {
    throw WrongTypeError(std::string(key) + " must be a number, got " + python_repr(value));
  }
  return value.get<double>();
}

std::int64_t integer_field(const Json& data, const char* key) {
  const Json& value = data.at(key);
  // An integer for which `json_big_integer` gives text is refused as a wrong type before any
  // conversion is tried.
  if (!value.is_number_integer() || !json_big_integer(value).empty()) {
    throw WrongTypeError(std::string(key) + " must be an integer, got " + python_repr(value));
  }
  // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
  // refused first.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw InvalidValueError(std::string(key) + " is out of range: " + python_repr(value));
  }
  return value.get<std::int64_t>();
}

// Sum of understanding over sum of effort; 0.0 for an empty window or an
// effort sum <= 0.
double window_efficiency(std::vector<LearningStep>::const_iterator first,
                         std::vector<LearningStep>::const_iterator last) {
  if (first == last) return 0.0;
  double understanding = 0.0;
  double effort = 0.0;
  for (auto it = first; it != last; ++it) {
    understanding += it->understanding_delta;
    effort += it->effort;
  }
  if (effort <= 0.0) return 0.0;
  return understanding / effort;
}

}  // namespace

// ---- VolumeTarget -------------------------------------------------------------------

VolumeTarget::VolumeTarget(double base_requirement_, double risk_factor_, double urgency_discount_,
                           double reversibility_discount_)
    : base_requirement(base_requirement_),
      risk_factor(risk_factor_),
      urgency_discount(urgency_discount_),
      reversibility_discount(reversibility_discount_) {
  if (!in_unit_range(base_requirement)) {
    throw InvalidValueError("base_requirement must be 0.0-1.0, got " + python_float_repr(base_requirement));
  }
  // The risk factor has no upper bound here; the clamp in `calculate` limits what a large one can
  // do.
  if (risk_factor < 0.0) {
    throw InvalidValueError("risk_factor must be >= 0.0, got " + python_float_repr(risk_factor));
  }
  if (!in_unit_range(urgency_discount)) {
    throw InvalidValueError("urgency_discount must be 0.0-1.0, got " + python_float_repr(urgency_discount));
  }
  if (!in_unit_range(reversibility_discount)) {
    throw InvalidValueError("reversibility_discount must be 0.0-1.0, got " +
                            python_float_repr(reversibility_discount));
  }
  // A high discount is accepted and only logged; exactly 0.5 gives no warning.
  if (urgency_discount > 0.5) {
    cognitive_logger()->warn("High urgency_discount ({}) may lead to insufficient understanding",
                             python_float_repr(urgency_discount));
  }
}

// Delegates to the checking constructor, so both ways of building a target enforce the same
// ranges.
VolumeTarget::VolumeTarget(const Fields& fields)
    : VolumeTarget(fields.base_requirement, fields.risk_factor, fields.urgency_discount,
                   fields.reversibility_discount) {}

// Risk raises the base and each discount takes its share of what is left. The EXPLORATORY preset
// gives 0.4 * 1.0 * 1.0 * 0.7 = 0.28 before the clamp, and ETHICAL_REASONING gives 0.9 * 1.1 =
// 0.99.
double VolumeTarget::calculate() const {
  double raw = base_requirement * (1.0 + risk_factor);
  raw = raw * (1.0 - urgency_discount);
  raw = raw * (1.0 - reversibility_discount);
  // Adding 0.0 turns a -0.0 product (a base of -0.0) into the bound 0.0 itself.
  return clamp(raw, MIN_VOLUME_TARGET, MAX_VOLUME_TARGET) + 0.0;
}

// Reaching the target exactly counts as met.
bool VolumeTarget::is_met(double current_volume) const { return current_volume >= calculate(); }

double VolumeTarget::shortfall(double current_volume) const {
  double gap = calculate() - current_volume;
  // A volume beyond the target gives 0.0, never a negative shortfall.
  return gap > 0.0 ? gap : 0.0;
}

VolumeTarget VolumeTarget::from_preset(VolumeTargetPreset preset) {
  switch (preset) {
    case VolumeTargetPreset::EXPLORATORY:
      return VolumeTarget(0.4, 0.0, 0.0, 0.3);
    case VolumeTargetPreset::STANDARD:
      return VolumeTarget(0.6, 0.0, 0.0, 0.0);
    case VolumeTargetPreset::CRITICAL:
      return VolumeTarget(0.8, 0.3, 0.0, 0.0);
    case VolumeTargetPreset::ETHICAL_REASONING:
      return VolumeTarget(0.9, 0.1, 0.0, 0.0);
  }
  // Reached only by a value that matches none of the cases above.
  throw MissingKeyError(std::string(core::to_string(preset)));
}

VolumeTarget VolumeTarget::from_preset(std::string_view preset) {
  auto member = parse<VolumeTargetPreset>(preset);
  // An unknown name is reported as a missing key, with the name quoted in the message.
  if (!member) throw MissingKeyError(python_repr(Json(std::string(preset))));
  return from_preset(*member);
}

std::string VolumeTarget::to_string() const {
  return "VolumeTarget(base=" + python_float_repr(base_requirement) + ", risk=" + python_float_repr(risk_factor) +
         ", urgency=" + python_float_repr(urgency_discount) +
         ", reversible=" + python_float_repr(reversibility_discount) + ") -> " + three_decimals(calculate());
}

// ---- LearningStep -------------------------------------------------------------------

LearningStep::LearningStep(double understanding_delta_, double effort_, std::optional<Timestamp> timestamp_,
                           std::optional<std::string> context_)
    : understanding_delta(understanding_delta_),
      effort(effort_),
      timestamp(timestamp_ ? *timestamp_ : Timestamp::now()),
      context(std::move(context_)) {
  // Refusing an effort of 0 or less here is what lets `efficiency` divide without a check of its
  // own. Understanding is not checked, so a step may carry a negative delta.
  if (effort <= 0.0) throw InvalidValueError("effort must be > 0, got " + python_float_repr(effort));
}

double LearningStep::efficiency() const { return understanding_delta / effort; }

Json LearningStep::to_dict() const {
  Json out = Json::object();
  out["understanding_delta"] = understanding_delta;
  out["effort"] = effort;
  out["timestamp"] = format_iso(timestamp);
  // The key is written even without a context; `from_dict` reads the null back as no context.
  out["context"] = context ? Json(*context) : Json(nullptr);
  return out;
}

LearningStep LearningStep::from_dict(const Json& data) {
  if (!data.is_object()) throw WrongTypeError("a learning step must be a map, got " + python_repr(data));
  if (!data.contains("understanding_delta")) throw MissingKeyError("'understanding_delta'");
  double understanding = number_field(data, "understanding_delta");
  // Only a missing effort becomes 1.0; an explicit null is not a number and throws.
  double effort = data.contains("effort") ? number_field(data, "effort") : 1.0;

  // Stays empty when the stamp is missing or null, and the constructor then uses the current time.
  std::optional<Timestamp> when;
  if (data.contains("timestamp") && !data["timestamp"].is_null()) {
    const Json& stamp = data["timestamp"];
    if (!stamp.is_string()) throw WrongTypeError("timestamp must be text, got " + python_repr(stamp));
    // The base reader, not this namespace's: a step's stamp is any ISO-8601
    // time, read as the UTC instant it names.
    when = ::vorna::parse_iso(stamp.get_ref<const std::string&>());
    if (!when) throw InvalidValueError("Invalid isoformat string: " + python_repr(stamp));
  }

  std::optional<std::string> context;
  if (data.contains("context")) {
    const Json& value = data["context"];
    if (value.is_string()) {
      context = value.get<std::string>();
    } else if (!value.is_null()) {
      throw WrongTypeError("context must be text or null, got " + python_repr(value));
    }
  }
  // The constructor checks the effort, so a map with an effort of 0 is refused here too.
  return LearningStep(understanding, effort, when, std::move(context));
}

// ---- LearningRateMonitor ------------------------------------------------------------

LearningRateMonitor::LearningRateMonitor(double min_useful_rate, std::int64_t recent_window,
                                         std::int64_t comparison_window)
    : _min_useful_rate(min_useful_rate), _recent_window(recent_window), _comparison_window(comparison_window) {}

// The members are assigned in the body because an initialiser list would read `other` before the
// lock is taken. The new object needs no lock, as no other thread can know it yet.
LearningRateMonitor::LearningRateMonitor(const LearningRateMonitor& other) {
  std::lock_guard lock(other._mutex);
  _min_useful_rate = other._min_useful_rate;
  _recent_window = other._recent_window;
  _comparison_window = other._comparison_window;
  _history = other._history;
  _history_cap = other._history_cap;
  _dropped_steps = other._dropped_steps;
  _dropped_understanding = other._dropped_understanding;
  _dropped_effort = other._dropped_effort;
}

LearningRateMonitor& LearningRateMonitor::operator=(const LearningRateMonitor& other) {
  // Needed before the lock: self-assignment would hand the same mutex to the scoped lock twice.
  if (this == &other) return *this;
  // Locks both mutexes with deadlock avoidance, so two threads assigning a = b and b = a cannot
  // block each other for good.
  std::scoped_lock lock(_mutex, other._mutex);
  _min_useful_rate = other._min_useful_rate;
  _recent_window = other._recent_window;
  _comparison_window = other._comparison_window;
  _history = other._history;
  _history_cap = other._history_cap;
  _dropped_steps = other._dropped_steps;
  _dropped_understanding = other._dropped_understanding;
  _dropped_effort = other._dropped_effort;
  return *this;
}

double LearningRateMonitor::min_useful_rate() const {
  std::lock_guard lock(_mutex);
  return _min_useful_rate;
}

std::int64_t LearningRateMonitor::recent_window() const {
  std::lock_guard lock(_mutex);
  return _recent_window;
}

std::int64_t LearningRateMonitor::comparison_window() const {
  std::lock_guard lock(_mutex);
  return _comparison_window;
}

void LearningRateMonitor::set_min_useful_rate(double value) {
  std::lock_guard lock(_mutex);
  _min_useful_rate = value;
}

void LearningRateMonitor::set_recent_window(std::int64_t value) {
  std::lock_guard lock(_mutex);
  _recent_window = value;
}

void LearningRateMonitor::set_comparison_window(std::int64_t value) {
  std::lock_guard lock(_mutex);
  _comparison_window = value;
}

void LearningRateMonitor::record(LearningStep step) {
  std::lock_guard lock(_mutex);
  _history.push_back(std::move(step));
  trim_locked();
}

void LearningRateMonitor::set_history_cap(std::int64_t cap) {
  std::lock_guard lock(_mutex);
  // Negative caps become 0, and 0 means no cap. Raising or lifting the cap later does not bring
  // back dropped steps.
  _history_cap = std::max<std::int64_t>(cap, 0);
  trim_locked();
}

// The caller holds the mutex. Steps over the cap are folded into running totals before they are
// erased, so the sums and the step count still cover them. With a cap of 100 and 103 steps, the 3
// oldest go into the totals and `_dropped_steps` grows by 3.
void LearningRateMonitor::trim_locked() {
  if (_history_cap <= 0 || static_cast<std::int64_t>(_history.size()) <= _history_cap) return;
  const auto drop = static_cast<std::ptrdiff_t>(_history.size()) - static_cast<std::ptrdiff_t>(_history_cap);
  // Oldest first, so the running totals add in recording order.
  for (auto it = _history.begin(); it != _history.begin() + drop; ++it) {
    _dropped_understanding += it->understanding_delta;
    _dropped_effort += it->effort;
  }
  _dropped_steps += drop;
  // Erased last, since the loop above still reads these steps.
  _history.erase(_history.begin(), _history.begin() + drop);
}

void LearningRateMonitor::record_simple(double understanding_delta, double effort,
                                        std::optional<std::string> context) {
  // Built before the lock: a refused step records nothing.
  LearningStep step(understanding_delta, effort, std::nullopt, std::move(context));
  std::lock_guard lock(_mutex);
  _history.push_back(std::move(step));
  trim_locked();
}

LearningRateResult LearningRateMonitor::compute_rate() const {
  std::lock_guard lock(_mutex);
  return compute_rate_locked();
}

// The caller holds the mutex, which lets `to_string` combine this result with the step count under
// one lock. A position is a step's number in the whole recording, dropped steps included.
LearningRateResult LearningRateMonitor::compute_rate_locked() const {
  // Dropped steps count, so a small cap cannot make a long recording look insufficient.
  const auto total = static_cast<std::int64_t>(_history.size()) + _dropped_steps;
  std::int64_t min_required = 0;
  // The sum overflows only when both windows have the same sign, so the sign of one tells the
  // direction. INT64_MAX then asks for more steps than a history can have, and INT64_MIN is met by
  // any.
  if (__builtin_add_overflow(_recent_window, _comparison_window, &min_required)) {
    min_required = _recent_window > 0 ? INT64_MAX : INT64_MIN;
  }
  if (total < min_required) {
    // Too little history never ends learning: the flag is false and the rate is a neutral 1.0.
    return LearningRateResult{1.0,
                              false,
                              fmt::format("Insufficient history ({} < {} steps)", total, min_required),
                              0.0,
                              0.0,
                              total};
  }

  // A window below 1 is empty; both windows stay inside the history even
  // when one of them is negative and the other larger than the history.
  const std::int64_t recent = std::clamp<std::int64_t>(_recent_window, 0, total);
  // With 10 steps, a recent window of 3 and a comparison window of 5, the recent window covers
  // positions 7 to 9 and the earlier one 2 to 6.
  const std::int64_t comparison = std::max<std::int64_t>(_comparison_window, 0);
  const std::int64_t earlier_end = total - recent;
  // The start is held at 0 when the comparison window is larger than what precedes the recent one.
  // With 4 steps and windows of -2 and 5, the recent window is empty and the earlier one covers
  // all 4.
  const std::int64_t earlier_start = comparison >= earlier_end ? 0 : earlier_end - comparison;
  // Positions count every recorded step; the kept history starts after the
  // dropped ones (a window reaching into them is cut at the kept start).
  const auto kept = [&](std::int64_t pos) { return _history.begin() + std::max<std::int64_t>(pos - _dropped_steps, 0); };
  // In the example of 10 steps with 4 already dropped, position 7 is kept index 3 and position 2
  // is cut to index 0, so the earlier window shrinks to positions 4 to 6. A window that lies
  // wholly in the dropped part is empty and has efficiency 0.0.
  double recent_efficiency = window_efficiency(kept(earlier_end), _history.end());
  double earlier_efficiency = window_efficiency(kept(earlier_start), kept(earlier_end));

  double rate = 0.0;
  std::string reason;
  // The first two cases take out an earlier efficiency of 0 or less, which could not serve as a
  // divisor.
  if (earlier_efficiency <= 0.0 && recent_efficiency <= 0.0) {
    rate = 0.0;
    reason = "Both recent and earlier learning near zero - stuck";
  } else if (earlier_efficiency <= 0.0) {
    rate = 1.0;
    reason = "Earlier learning was zero but recent is positive - improving";
  } else {
    // An efficiency falling from 0.5 to 0.1 gives a rate of 0.2; with a minimum of 0.3 that means
    // diminishing returns. A negative recent efficiency gives a negative rate.
    rate = recent_efficiency / earlier_efficiency;
    if (rate < _min_useful_rate) {
      reason = "Learning rate " + three_decimals(rate) + " < " + python_float_repr(_min_useful_rate) +
               " - diminishing returns";
    } else {
      reason = "Learning rate " + three_decimals(rate) + " - continue learning";
    }
  }
  // One strict comparison sets the flag for all three cases, so a rate equal to the minimum does
  // not terminate.
  return LearningRateResult{rate,           rate < _min_useful_rate, std::move(reason), recent_efficiency,
                            earlier_efficiency, total};
}

// This and `get_rate` each compute afresh under their own lock, so a step recorded in between can
// make them disagree. Take both values from one `compute_rate` result when they must match.
bool LearningRateMonitor::should_terminate() const { return compute_rate().should_terminate; }

double LearningRateMonitor::get_rate() const { return compute_rate().rate; }

double LearningRateMonitor::get_total_understanding() const {
  std::lock_guard lock(_mutex);
  // Starting from the dropped total keeps the additions in recording order, so the cap does not
  // change how the sum is rounded.
  double sum = _dropped_understanding;
  for (const auto& step : _history) sum += step.understanding_delta;
  return sum;
}

double LearningRateMonitor::get_total_effort() const {
  std::lock_guard lock(_mutex);
  double sum = _dropped_effort;
  for (const auto& step : _history) sum += step.effort;
  return sum;
}

// Writes the settings and the kept steps; the cap and the totals of dropped steps are not part of
// the map.
Json LearningRateMonitor::to_dict() const {
  std::lock_guard lock(_mutex);
  Json out = Json::object();
  out["min_useful_rate"] = _min_useful_rate;
  out["recent_window"] = _recent_window;
  out["comparison_window"] = _comparison_window;
  Json history = Json::array();
  for (const auto& step : _history) history.push_back(step.to_dict());
  out["history"] = std::move(history);
  return out;
}

LearningRateMonitor LearningRateMonitor::from_dict(const Json& data) {
  if (!data.is_object()) throw WrongTypeError("a learning monitor must be a map, got " + python_repr(data));
  // Missing settings take their defaults, and windows of 0 or below are accepted, since the rate
  // computation treats them as empty.
  LearningRateMonitor monitor(
      data.contains("min_useful_rate") ? number_field(data, "min_useful_rate") : MIN_USEFUL_LEARNING_RATE,
      data.contains("recent_window") ? integer_field(data, "recent_window") : DEFAULT_RECENT_WINDOW,
      data.contains("comparison_window") ? integer_field(data, "comparison_window") : DEFAULT_COMPARISON_WINDOW);
  if (data.contains("history")) {
    const Json& history = data["history"];
    if (!history.is_array()) throw WrongTypeError("history must be a list, got " + python_repr(history));
    // No lock is needed, as the monitor is still local. An entry that throws discards the whole
    // monitor, so no partly read one gets out.
    for (const Json& entry : history) monitor._history.push_back(LearningStep::from_dict(entry));
  }
  return monitor;
}

void LearningRateMonitor::clear() {
  std::lock_guard lock(_mutex);
  _history.clear();
  // The dropped totals must go with the history, or the sums and the size would still count erased
  // steps. The settings and the cap stay.
  _dropped_steps = 0;
  _dropped_understanding = 0.0;
  _dropped_effort = 0.0;
}

std::size_t LearningRateMonitor::size() const {
  std::lock_guard lock(_mutex);
  // Counts every step recorded since the last clear, which can be more than the history that
  // `to_dict` writes.
  return _history.size() + static_cast<std::size_t>(_dropped_steps);
}

std::string LearningRateMonitor::to_string() const {
  std::lock_guard lock(_mutex);
  // The lock is already held here, so this must be the locked variant; `compute_rate` would try to
  // take the mutex again.
  LearningRateResult result = compute_rate_locked();
  return fmt::format("LearningRateMonitor(steps={}, rate={}, terminate={})", _history.size() + static_cast<std::size_t>(_dropped_steps),
                     three_decimals(result.rate), result.should_terminate ? "True" : "False");
}

// ---- The continue decision -----------------------------------------------------------

std::pair<bool, std::string> should_continue_learning(double current_volume, const VolumeTarget& volume_target,
                                                      const LearningRateMonitor& learning_monitor,
                                                      bool allow_dark_spot_exploration) {
  // Tested first, so a met target ends learning whatever the rate is and even when dark spot
  // exploration is allowed.
  if (volume_target.is_met(current_volume)) {
    return {false, "Volume target met (" + three_decimals(current_volume) + " >= " +
                       three_decimals(volume_target.calculate()) + ")"};
  }
  // Kept in one result so that the flag, the reason and the rate all describe the same history.
  LearningRateResult rate_result = learning_monitor.compute_rate();
  if (rate_result.should_terminate) {
    // The option overrides only the verdict on the rate.
    if (allow_dark_spot_exploration) return {true, "Low learning rate but dark spot exploration enabled"};
    return {false, "Diminishing returns (" + rate_result.reason + ")"};
  }
  // The target was not met above, so there is a gap to report: a target of 0.6 and a volume of
  // 0.45 give "need 0.150 more volume".
  double shortfall = volume_target.shortfall(current_volume);
  return {true, "Continue: need " + three_decimals(shortfall) + " more volume, rate=" +
                    three_decimals(rate_result.rate)};
}

}  // namespace vorna::core
