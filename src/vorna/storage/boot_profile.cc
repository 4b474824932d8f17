/*
 * Loads report through record(), which finds or appends their phase in one shared list, and the
 * sums build up there until flush() or reset() clears them. Readers take the same lock as
 * record(), so none sees a half-added measurement. The enabled flag sits outside that lock and
 * gates only record().
 */
#include "vorna/storage/boot_profile.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "vorna/base/log.h"

namespace vorna::storage::boot_profile {

namespace {

struct State {
  std::mutex lock;  // guards phases; never held while calling into another profiler function
  std::vector<std::pair<std::string, PhaseBuckets>> phases;  // first-reported order
  std::atomic<bool> enabled{true};
};

State& state() {
  // Built on first call, which C++ makes thread-safe, so static initialization order doesn't
  // matter.
  static State s;
  return s;
}

}  // namespace

void record(const std::string& phase, const Measurements& m) {
  State& s = state();
  if (!s.enabled.load()) return;
  std::lock_guard guard(s.lock);
  auto it = std::find_if(s.phases.begin(), s.phases.end(), [&](const auto& p) { return p.first == phase; });
  if (it == s.phases.end()) {
    s.phases.emplace_back(phase, PhaseBuckets{});
    // emplace_back may reallocate and invalidates the old end iterator, so `it` is fetched again.
    it = std::prev(s.phases.end());
  }
  PhaseBuckets& b = it->second;
  b.sql_ms += m.sql_ms;
  b.decrypt_ms += m.decrypt_ms;
  b.json_ms += m.json_ms;
  b.from_dict_ms += m.from_dict_ms;
  b.total_ms += m.total_ms;
  b.rows += m.rows;
  b.purged += m.purged;
}

void flush(const FlushOptions& options) {
  State& s = state();
  auto log = get_logger("vorna.storage.boot_profile");
  std::lock_guard guard(s.lock);
  if (s.phases.empty()) return;
  std::vector<const std::pair<std::string, PhaseBuckets>*> ordered;
  // These pointers into `phases` stay valid only because the lock blocks appends until flush
  // returns.
  for (const auto& p : s.phases) ordered.push_back(&p);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* p : ordered) {
    const PhaseBuckets& b = p->second;
    // A phase with only purged=3 is skipped too, and its count still goes in the clear below.
    if (b.rows == 0 && b.total_ms == 0) continue;
    log->log(options.log_level,
             "[BOOT-PROFILE i-0029] {} rows={} total={:.1f}ms sql={:.1f}ms decrypt={:.1f}ms json={:.1f}ms "
             "from_dict={:.1f}ms purged={}",
             p->first, b.rows, b.total_ms, b.sql_ms, b.decrypt_ms, b.json_ms, b.from_dict_ms, b.purged);
  }
  // Clearing under the same lock as the logging means no record() can land in between and be lost.
  if (options.reset) s.phases.clear();
}

std::vector<std::pair<std::string, PhaseBuckets>> snapshot() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.phases;
}

void reset() {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.phases.clear();
}

void set_enabled(bool enabled) { state().enabled.store(enabled); }

}  // namespace vorna::storage::boot_profile
