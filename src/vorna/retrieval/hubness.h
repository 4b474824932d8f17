#pragma once

// Hub detection and dampening: nodes that recall returns far more often
// than the rest over a sliding window are marked as hubs, and activation
// that reaches them is damped so that recall stays diverse.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/shared_slot.h"
#include "vorna/base/time.h"
#include "vorna/core/ordered_map.h"

namespace vorna::core {
class MemoryGraph;
}

namespace vorna::retrieval {

// Capacity of the retrieval window, in entries (a default, not a ceiling).
inline constexpr std::int64_t MAX_WINDOW_SIZE = 10000;
// Standard deviations above the mean count beyond which a node is a hub.
inline constexpr double HUB_Z_THRESHOLD = 3.0;
// Floor that the dampening factor approaches for very large z-scores.
inline constexpr double MIN_DAMPENING = 0.2;
// Most hubs one detection keeps.
inline constexpr std::int64_t MAX_HUB_NODES = 50;
// Fewest window entries with which detection proceeds.
inline constexpr std::int64_t MIN_RETRIEVALS_FOR_DETECTION = 30;
// Least time between two unforced detections, in seconds.
inline constexpr double DETECTION_COOLDOWN_S = 60.0;

// One detected hub. Built by detection and never changed afterwards, so a
// record may be shared between the hub map and the lists handed out.
struct HubInfo {
  std::string node_id;             // ID of the hub node
  std::int64_t retrieval_count{};  // Times retrieved in current window
  double z_score{};                // Standard deviations above mean (3 places)
  double dampening_factor{};       // Activation multiplier, 4 places (1.0 = none)
  Timestamp detected_at;           // When hub was detected (UTC)
  std::string content_preview;     // First 60 chars of node content

  bool operator==(const HubInfo&) const = default;
};

// The hubs of one detection verdict: the records in the order found
// (highest count first) and an index by node id. Immutable once published.
struct HubMap {
  std::vector<HubInfo> hubs;
  std::unordered_map<std::string, std::size_t, core::TransparentStringHash, std::equal_to<>> index;

  // The hub's dampening factor, or 1.0 for any other id. No allocation.
  double factor(std::string_view node_id) const {
    auto it = index.find(node_id);
    return it == index.end() ? 1.0 : hubs[it->second].dampening_factor;
  }
  std::size_t size() const noexcept { return hubs.size(); }
};

// Counts how often each node was returned over a sliding window of recent
// recall results, detects hubs on demand and hands out their dampening
// factors. Owned by the host that attaches it to a retriever.
//
// Thread-safety: recording, detection, the health metrics and reset take
// `_lock`, a plain non-reentrant mutex. The factor lookup and the hub
// listing of get_status do not take it: they load the hub map that
// detection or reset last published whole (a SharedSlot, whose own mutex
// covers only the pointer copy), so a reader sees either the whole previous
// map or the whole new one.
//
// Lock order: `_lock` is a component lock. Detection reads content
// previews from the graph's node map, so its caller must hold the graph's
// access_mutex() before calling detect_hubs; the tracker never takes the
// graph mutex itself.
class HubnessTracker {
 public:
  // Stores each argument unchanged. `graph` (may be null: previews stay
  // empty) and `clock` (null: the system clock) must outlive the tracker.
  // Throws InvalidValueError for a negative `window_size`.
  explicit HubnessTracker(const core::MemoryGraph* graph = nullptr, std::int64_t window_size = MAX_WINDOW_SIZE,
                          double z_threshold = HUB_Z_THRESHOLD, double min_dampening = MIN_DAMPENING,
                          std::int64_t max_hubs = MAX_HUB_NODES,
                          std::int64_t min_retrievals = MIN_RETRIEVALS_FOR_DETECTION,
                          double detection_cooldown = DETECTION_COOLDOWN_S, const Clock* clock = nullptr);
  HubnessTracker(const HubnessTracker&) = delete;
  HubnessTracker& operator=(const HubnessTracker&) = delete;

  // Appends each id to the window in order (one entry per occurrence) and
  // counts one retrieval. An empty list changes nothing. Never detects.
  void record_retrieval(const std::vector<std::string>& node_ids);

  // Runs hub detection (see the class comment for the lock the caller
  // holds). Within the cooldown, unless `force`, returns the current hubs
  // unchanged. Returns the hubs found, highest count first.
  std::vector<HubInfo> detect_hubs(bool force = false);

  // The node's dampening factor: its hub record's factor, else 1.0. Takes
  // no lock and never detects.
  double get_dampening_factor(std::string_view node_id) const;

  // The published hub map, for callers that look up many factors (a spread
  // holds one snapshot for its whole walk). Never null.
  std::shared_ptr<const HubMap> hub_snapshot() const { return _hub_cache.load(); }

  // The factor for a z-score: 1.0 up to the threshold, then a logistic
  // curve centred two deviations above it, falling towards the floor.
  double _compute_dampening(double z_score) const;

  // Health summary of the window: eight keys when it holds at least
  // min_retrievals entries, else seven (no "unique_nodes_in_window").
  Json get_health_metrics() const;

  // Normalised Shannon entropy of the counts (natural logarithms), in
  // [0, 1]; 0.5 for fewer than two counts, a zero total or one key.
  static double _compute_diversity(const std::vector<std::int64_t>& counts);

  // {"config", "state", "hubs"}: the configuration, the health metrics and
  // the current hubs by z-score, highest first (ties in map order).
  Json get_status() const;

  // Back to the state of a new tracker with the same configuration.
  void reset();

  // Configuration, written only by the constructor.
  std::int64_t window_size() const noexcept { return _window_size; }
  std::int64_t total_retrievals() const;
  std::int64_t window_entries() const;

 private:
  // Window entries oldest first (under `_lock`).
  template <class F>
  void for_each_entry(F&& fn) const;
  void push_entry(const std::string& id);
  std::string preview_of(const std::string& node_id) const;
  Json health_metrics_locked() const;

  const core::MemoryGraph* _graph;
  const std::int64_t _window_size;
  const double _z_threshold;
  const double _min_dampening;
  const std::int64_t _max_hubs;
  const std::int64_t _min_retrievals;
  const double _detection_cooldown;
  const Clock& _clock;

  mutable std::mutex _lock;
  // The window as a ring of `_window_size` slots: `_ring_start` is the
  // oldest entry, `_ring_count` the entries held.
  std::vector<std::string> _retrieval_window;
  std::size_t _ring_start = 0;
  std::size_t _ring_count = 0;
  SharedSlot<const HubMap> _hub_cache;
  double _last_detection_time = 0.0;
  std::int64_t _total_retrievals = 0;
};

}  // namespace vorna::retrieval
