#pragma once

#include <mutex>
#include <optional>

namespace vorna::crypto {

// A read-only flag telling whether an outside library (or one facility of
// it) can be used. The probe runs once, on first read, and its answer stays
// for the life of the process; a probe that fails counts as "absent".
// Declared as a namespace-scope object with a constant initialiser, so it is
// ready before any other static needs it.
// Thread-safety: every member may be called from any thread.
class AvailabilityFlag {
 public:
  using Probe = bool (*)();
  constexpr explicit AvailabilityFlag(Probe probe) noexcept : _probe(probe) {}
  AvailabilityFlag(const AvailabilityFlag&) = delete;
  AvailabilityFlag& operator=(const AvailabilityFlag&) = delete;

  // The flag's value (probing on the first call).
  bool get() const noexcept {
    std::lock_guard lock(_mutex);
    if (_override) return *_override;
    if (!_probed) {
      try {
        _value = _probe();
      } catch (...) {
        _value = false;
      }
      _probed = true;
    }
    return _value;
  }
  explicit operator bool() const noexcept { return get(); }

  // Tests only: forgets the probed value so the next read probes again.
  void reset_for_tests() noexcept {
    std::lock_guard lock(_mutex);
    _probed = false;
  }

  // Tests only: fixes the value (nothing: back to the probed value), so the
  // branches for a missing library can run in a process that has it.
  void override_for_tests(std::optional<bool> value) noexcept {
    std::lock_guard lock(_mutex);
    _override = value;
  }

 private:
  Probe _probe;
  mutable std::mutex _mutex;
  mutable bool _probed = false;
  mutable bool _value = false;
  std::optional<bool> _override;
};

// Sets a flag for the life of a test scope and puts it back afterwards.
class ScopedAvailability {
 public:
  ScopedAvailability(AvailabilityFlag& flag, bool value) noexcept : _flag(flag) { _flag.override_for_tests(value); }
  ~ScopedAvailability() { _flag.override_for_tests(std::nullopt); }
  ScopedAvailability(const ScopedAvailability&) = delete;
  ScopedAvailability& operator=(const ScopedAvailability&) = delete;

 private:
  AvailabilityFlag& _flag;
};

}  // namespace vorna::crypto
