#pragma once

// Diminishing-returns control of iterative work: how much understanding a
// piece of work must reach (VolumeTarget), what each step of it gained
// (LearningStep, LearningRateMonitor) and the go-on-or-stop advice that
// combines the two (should_continue_learning). Callers act on the advice.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/record.h"

namespace vorna::core {

// ---- Volume targets -----------------------------------------------------------------

enum class VolumeTargetPreset { EXPLORATORY, STANDARD, CRITICAL, ETHICAL_REASONING };

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::VolumeTargetPreset> {
  using E = core::VolumeTargetPreset;
  static constexpr std::string_view type_name = "VolumeTargetPreset";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::EXPLORATORY, "exploratory"},
      {E::STANDARD, "standard"},
      {E::CRITICAL, "critical"},
      {E::ETHICAL_REASONING, "ethical_reasoning"},
  }};
};
}  // namespace vorna

namespace vorna::core {

// Bounds of every effective target.
inline constexpr double MIN_VOLUME_TARGET = 0.0;
inline constexpr double MAX_VOLUME_TARGET = 1.0;

// How much understanding (a volume in [0, 1]) an iterative piece of work
// must reach before it may stop: a base requirement raised for risk and
// lowered for urgency and reversibility. The fields are checked once, when
// the target is built, and may be changed freely afterwards; the effective
// target is computed from their values of the moment. A plain value: no
// lock, nothing shared between targets.
struct VolumeTarget {
  // The four fields by name, for construction with only some of them given.
  struct Fields {
    double base_requirement = 0.6;
    double risk_factor = 0.0;
    double urgency_discount = 0.0;
    double reversibility_discount = 0.0;
  };

  double base_requirement = 0.6;
  double risk_factor = 0.0;
  double urgency_discount = 0.0;
  double reversibility_discount = 0.0;

  // Throws InvalidValueError ("base_requirement must be 0.0-1.0, got 1.5")
  // for the first field out of its range: base, urgency and reversibility in
  // [0, 1] (NaN refused), risk not below 0 (NaN and infinity pass). Logs a
  // warning on "vorna.core.cognitive" for an urgency above 0.5.
  explicit VolumeTarget(double base_requirement = 0.6, double risk_factor = 0.0, double urgency_discount = 0.0,
                        double reversibility_discount = 0.0);
  explicit VolumeTarget(const Fields& fields);

  // The effective target: base x (1 + risk) x (1 - urgency) x
  // (1 - reversibility), multiplied in that order and bounded to
  // [MIN_VOLUME_TARGET, MAX_VOLUME_TARGET]; a NaN product gives the upper bound.
  double calculate() const;
  // current_volume >= calculate().
  bool is_met(double current_volume) const;
  // calculate() - current_volume when positive, else 0.0.
  double shortfall(double current_volume) const;

  // A new target with the preset's values.
  static VolumeTarget from_preset(VolumeTargetPreset preset);
  // The preset whose value text is `preset` ("standard"). Throws
  // MissingKeyError carrying the text for any other.
  static VolumeTarget from_preset(std::string_view preset);

  // "VolumeTarget(base=0.6, risk=0.0, urgency=0.0, reversible=0.0) -> 0.600".
  std::string to_string() const;

  bool operator==(const VolumeTarget&) const = default;
};

// ---- Learning steps and the monitor -----------------------------------------------

inline constexpr double MIN_USEFUL_LEARNING_RATE = 0.1;
inline constexpr std::int64_t DEFAULT_RECENT_WINDOW = 5;
inline constexpr std::int64_t DEFAULT_COMPARISON_WINDOW = 10;

// One recorded step of iterative work. Construction checks the effort; later
// assignments are not checked.
struct LearningStep {
  double understanding_delta = 0.0;
  double effort = 1.0;
  Timestamp timestamp;
  std::optional<std::string> context;

  // Throws InvalidValueError ("effort must be > 0, got 0.0") when effort <= 0.
  // Without a time the step is stamped with the current UTC time.
  explicit LearningStep(double understanding_delta, double effort = 1.0,
                        std::optional<Timestamp> timestamp = std::nullopt,
                        std::optional<std::string> context = std::nullopt);

  // understanding_delta / effort.
  double efficiency() const;

  // {"understanding_delta", "effort", "timestamp" (ISO-8601, "+00:00"),
  // "context" (text or null)}.
  Json to_dict() const;
  // Reads the map form. "understanding_delta" is required (MissingKeyError);
  // "effort" defaults to 1.0 and "context" to none only when missing; a
  // missing or null "timestamp" is the current UTC time, a text is read as
  // ISO-8601 and kept as the UTC instant it names (InvalidValueError when it
  // is no such time). Values of the wrong type throw WrongTypeError; the
  // effort check applies.
  static LearningStep from_dict(const Json& data);

  bool operator==(const LearningStep&) const = default;
};

// The outcome of one LearningRateMonitor::compute_rate.
struct LearningRateResult {
  double rate = 1.0;
  bool should_terminate = false;
  std::string reason;
  double recent_efficiency = 0.0;
  double earlier_efficiency = 0.0;
  std::int64_t total_steps = 0;

  bool operator==(const LearningRateResult&) const = default;
};

// The steps of one session of iterative work, compared as a recent window
// against the window just before it. The history grows until clear().
// Thread-safety: every operation holds the monitor's own mutex for its whole
// work, so several threads may record and query one monitor at once (the
// retriever shares one monitor across concurrent recalls). It takes no other
// lock while holding it.
class LearningRateMonitor {
 public:
  // The settings are taken as given; a window below 1 is an empty window.
  explicit LearningRateMonitor(double min_useful_rate = MIN_USEFUL_LEARNING_RATE,
                               std::int64_t recent_window = DEFAULT_RECENT_WINDOW,
                               std::int64_t comparison_window = DEFAULT_COMPARISON_WINDOW);
  LearningRateMonitor(const LearningRateMonitor& other);
  LearningRateMonitor& operator=(const LearningRateMonitor& other);

  // The settings, read afresh by every computation.
  double min_useful_rate() const;
  std::int64_t recent_window() const;
  std::int64_t comparison_window() const;
  void set_min_useful_rate(double value);
  void set_recent_window(std::int64_t value);
  void set_comparison_window(std::int64_t value);

  void record(LearningStep step);
  // Records a step stamped now. Throws as LearningStep does, recording nothing.
  void record_simple(double understanding_delta, double effort = 1.0,
                     std::optional<std::string> context = std::nullopt);

  // Compares the efficiency (sum of understanding / sum of effort) of the
  // last recent_window steps with that of the comparison_window steps before
  // them. With fewer than recent_window + comparison_window steps the rate
  // is 1.0 and nothing terminates.
  LearningRateResult compute_rate() const;
  bool should_terminate() const;
  double get_rate() const;
  double get_total_understanding() const;
  double get_total_effort() const;

  // {"min_useful_rate", "recent_window", "comparison_window", "history": [step maps]}.
  Json to_dict() const;
  // Settings fall back to the defaults only when missing; every "history"
  // entry goes through LearningStep::from_dict, whose errors pass on.
  static LearningRateMonitor from_dict(const Json& data);

  void clear();
  // Steps recorded since construction or the last clear(), dropped ones
  // included.
  std::size_t size() const;

  // Bounds the kept history to the last `cap` steps (0, the default: no
  // bound). Older steps are dropped into running totals, so the totals, the
  // step count and the rate (while `cap` covers both windows) stay what the
  // whole history gives. For a monitor that records for the life of a
  // process.
  void set_history_cap(std::int64_t cap);
  // "LearningRateMonitor(steps=0, rate=1.000, terminate=False)".
  std::string to_string() const;

 private:
  LearningRateResult compute_rate_locked() const;

  mutable std::mutex _mutex;
  double _min_useful_rate;
  std::int64_t _recent_window;
  std::int64_t _comparison_window;
  std::vector<LearningStep> _history;  // oldest first
  void trim_locked();
  std::int64_t _history_cap = 0;  // 0: unbounded
  std::int64_t _dropped_steps = 0;
  double _dropped_understanding = 0.0;
  double _dropped_effort = 0.0;
};

// Whether iterative work should go on, with the reason. A met target stops
// it without consulting the monitor; diminishing returns stop it unless
// `allow_dark_spot_exploration`; otherwise it goes on with the shortfall.
std::pair<bool, std::string> should_continue_learning(double current_volume, const VolumeTarget& volume_target,
                                                      const LearningRateMonitor& learning_monitor,
                                                      bool allow_dark_spot_exploration = false);

}  // namespace vorna::core
