#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/string_hash.h"

namespace vorna::core {

// Readings a gauge must have before a check may call it stuck or always
// breached.
inline constexpr int STUCK_GAUGE_MIN_READINGS = 20;
// Cycles after which the check repeats the line of a standing breach or of a
// standing unmeasured run.
inline constexpr int BREACH_REPEAT_CYCLES = 60;
// Factor over an episode's peak above which a breach is written again at once.
inline constexpr double BREACH_WORSEN_RATIO = 1.25;

// A refused invariant declaration or contract.
class InvariantDeclarationError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// `observe` or `observe_unknown` of a name the contract does not declare.
class UnknownInvariantError : public MissingKeyError {
 public:
  using MissingKeyError::MissingKeyError;
};

// One guarded quantity: the reading of a cycle must stay at or under
// `bound`. A declaration names the harm a breach does (`hurts`) and the
// mutation test that made the guard fire (`proven_by`); both are required.
// Immutable once built; thread-safety: a constant value.
class Invariant {
 public:
  // Validates in this order: `reduce` is one of "sum", "max", "last"
  // exactly; `hurts` is not blank; `proven_by` is not blank. Throws
  // InvariantDeclarationError naming the first fault. Texts are kept as
  // given, untrimmed.
  Invariant(std::string name, double bound, std::string hurts, std::string proven_by,
            std::string breach = "", std::string reduce = "sum");

  const std::string& name() const noexcept { return _name; }
  double bound() const noexcept { return _bound; }
  const std::string& hurts() const noexcept { return _hurts; }
  const std::string& proven_by() const noexcept { return _proven_by; }
  const std::string& breach() const noexcept { return _breach; }
  const std::string& reduce() const noexcept { return _reduce; }

  bool operator==(const Invariant& other) const = default;

 private:
  std::string _name;
  double _bound;
  std::string _hurts;
  std::string _proven_by;
  std::string _breach;
  std::string _reduce;
};

// The runtime contract of one owner (the graph's supersession bookkeeping,
// the release policy, an agent): per cycle the owner calls `begin_cycle`,
// then `observe` / `observe_unknown` while it works, then `check`, which
// judges each reading against its bound, logs the states UNMEASURED,
// BROKEN, ALWAYS BREACHED, RECOVERED and STUCK at their own rates, and
// returns the breached names. Owned by its owner for the owner's lifetime.
// Thread-safety: none; the owner serialises every call.
class InvariantContract {
 public:
  // The state kept per declared invariant: the current cycle's fields
  // (`value`, `measured`, `unknown`, `unknown_reason`), reset by
  // `begin_cycle`, and the history kept by `check`.
  struct Reading {
    double value = 0.0;
    std::int64_t seen = 0;
    std::optional<double> lifetime_min;
    std::optional<double> lifetime_max;
    bool stuck_reported = false;
    bool always_breached_reported = false;
    std::int64_t breach_cycles = 0;
    std::int64_t breach_logged_at = 0;
    std::optional<double> breach_peak;
    bool measured = false;
    bool unknown = false;
    std::string unknown_reason;
    std::int64_t unknown_run = 0;
    std::int64_t unknown_logged_at = 0;
  };

  // Throws InvariantDeclarationError for two declarations of one name or
  // for none at all. Without `logger` the contract writes to
  // "vorna.core.invariants".
  InvariantContract(std::string owner, std::vector<Invariant> invariants,
                    std::shared_ptr<spdlog::logger> logger = nullptr);

  // Clears the cycle fields of every reading; the history stays.
  void begin_cycle();

  // Folds `value` into the reading of `name` by its reducer and marks the
  // cycle measured. Throws UnknownInvariantError for an undeclared name.
  void observe(std::string_view name, double value);

  // Marks the gauge unmeasured this cycle with `reason`, unless an
  // observation already came. Throws UnknownInvariantError for an
  // undeclared name.
  void observe_unknown(std::string_view name, std::string_view reason);

  // Name -> null (unmeasured), an integer (finite integral reading) or a
  // float, in declaration order, for the cycle as it stands.
  Json gauges() const;

  // Closes the cycle: returns the names breached in it, in declaration
  // order, and writes the state lines. Never throws on its own.
  std::vector<std::string> check(std::string_view context = {});

  // Writes the owner's all-hold line at information level through the
  // contract's logger, unchanged (fmt placeholders).
  template <class... Args>
  void log_holds(spdlog::format_string_t<Args...> message, Args&&... args) {
    _log->info(message, std::forward<Args>(args)...);
  }

  // The declarations, in declaration order.
  std::vector<Invariant> invariants() const { return _invariants; }

  // The reading of `name`, or null when it is not declared. For inspection.
  const Reading* reading(std::string_view name) const;

  // The number text of every invariant line: a finite integral value as its
  // integer digits ("0" for -0.0, "100000000000000000000" for 1e20), any
  // other value as "%.6g" writes it, "nan", "inf", "-inf".
  static std::string _fmt(double value);

  std::string owner;
  // Checks that found at least one breach.
  std::int64_t breached_cycles = 0;

 private:
  std::size_t index_of(std::string_view name) const;  // throws UnknownInvariantError

  // The steps of check() for one reading: an unmeasured cycle, a reading
  // over its bound, and a reading within it (recovery and the stuck gauge).
  void _check_unmeasured(const Invariant& inv, Reading& r);
  void _check_breached(const Invariant& inv, Reading& r, double v, std::string_view context);
  void _check_within_bound(const Invariant& inv, Reading& r, double v);

  std::vector<Invariant> _invariants;
  std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> _index;
  std::vector<Reading> _readings;  // parallel to _invariants
  std::shared_ptr<spdlog::logger> _log;
};

// A bounded memory of recently seen texts: `add` tells whether a text was
// already seen among the last `capacity` distinct texts, judged by its first
// `window_chars` characters. Keys are 64-bit hashes of those prefixes, so
// each remembered text costs a fixed size. Forgets in first-in, first-out
// order. Thread-safety: none; its holder calls it from one thread at a time.
class CollisionWindow {
 public:
  static constexpr std::size_t window_chars = 1000;

  explicit CollisionWindow(std::int64_t capacity = 512) : capacity(capacity) {}

  // True when the text's key was already remembered (nothing changes then);
  // false when it was not, in which case it is remembered now and, past
  // `capacity`, the oldest key is forgotten (at most one per add).
  bool add(std::string_view text);

  // Remembered keys.
  std::size_t size() const noexcept { return _order.size(); }

  // Read on every add; lowering it shrinks the window by one key per new text.
  std::int64_t capacity;

 private:
  std::deque<std::uint64_t> _order;
  std::unordered_set<std::uint64_t> _seen;
};

}  // namespace vorna::core

template <>
struct std::hash<vorna::core::Invariant> {
  std::size_t operator()(const vorna::core::Invariant& inv) const noexcept;
};
