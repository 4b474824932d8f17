#pragma once

// The attention workspace: a small, capacity-limited set of memory node ids
// that currently hold attention. A host nominates memories with strengths on
// six signal channels; a nomination boosts a resident, enters a newcomer
// while there is room, or lets it compete with the weakest residents under
// an entry margin, a minimum dwell and a pressure override. Activation
// decays with a half-life; a decay pass drops items below a floor. Agents
// order their candidates by the workspace through WorkspaceAwareMixin.
//
// Nothing in the system builds a manager: a host does, and installs it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/shared_slot.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/ordered_map.h"

namespace vorna::core {

// The signal channels of a nomination, in the order of the weight map.
inline constexpr std::array<std::string_view, 6> SIGNAL_KEYS = {"recall", "event", "agent",
                                                                "goal",   "affect", "recency"};

// A nomination's strengths: (signal key, strength in [0, 1]) pairs, summed
// in the order given.
using Signals = std::vector<std::pair<std::string, double>>;

// The workspace's view: node id to effective activation, in the order the
// items entered.
using WorkspaceView = OrderedMap<std::string, double>;

// The validated, immutable settings of a workspace. A changed configuration
// is a new one, built through the same checks. Shared between threads freely.
class WorkspaceConfig {
 public:
  // The fields by name, with their defaults.
  struct Options {
    std::int64_t capacity = 32;
    double half_life_s = 1800.0;
    double min_dwell_s = 120.0;
    double entry_margin = 1.1;
    double pressure_override = 2.0;
    double floor_activation = 0.05;
    double max_activation = 2.0;
    std::int64_t history_size = 64;
    double decay_tick_s = 60.0;
    double w_recall = 1.0;
    double w_event = 0.8;
    double w_agent = 0.6;
    double w_goal = 0.7;
    double w_affect = 0.4;
    double w_recency = 0.3;
  };

  WorkspaceConfig();
  // Clamps the capacity silently to [16, 64], then refuses, first failure
  // only, with InvalidValueError: a setting <= 0 ("WorkspaceConfig.half_life_s
  // must be > 0"), an entry margin below 1.0, a negative weight
  // ("WorkspaceConfig.w_goal must be >= 0"). A NaN setting is refused with
  // the message of the check it is subject to.
  explicit WorkspaceConfig(const Options& options);

  std::int64_t capacity() const { return _o.capacity; }
  double half_life_s() const { return _o.half_life_s; }
  double min_dwell_s() const { return _o.min_dwell_s; }
  double entry_margin() const { return _o.entry_margin; }
  double pressure_override() const { return _o.pressure_override; }
  double floor_activation() const { return _o.floor_activation; }
  double max_activation() const { return _o.max_activation; }
  std::int64_t history_size() const { return _o.history_size; }
  double decay_tick_s() const { return _o.decay_tick_s; }
  double w_recall() const { return _o.w_recall; }
  double w_event() const { return _o.w_event; }
  double w_agent() const { return _o.w_agent; }
  double w_goal() const { return _o.w_goal; }
  double w_affect() const { return _o.w_affect; }
  double w_recency() const { return _o.w_recency; }

  // Every field, for a changed copy.
  const Options& options() const { return _o; }
  // A new map of signal key to weight, in SIGNAL_KEYS order.
  Json weights() const;
  // The weight of SIGNAL_KEYS[index].
  double weight_at(std::size_t index) const;

 private:
  Options _o;
};

// One resident item. Owned by its manager, read and changed only under the
// manager's lock, never handed out.
struct WorkspaceItem {
  std::string node_id;
  double activation = 0.0;  // at _anchor_mono
  Timestamp entered_at;
  Timestamp last_boost_at;
  std::int64_t boost_count = 0;
  OrderedMap<std::string, std::int64_t> sources;  // source name -> nominations from it
  std::string entry_reason;
  double _entered_mono = 0.0;  // clock reading at entry; dwell counts from it
  double _anchor_mono = 0.0;   // clock reading when activation was last set
};

// The answer to one nomination. action: "boosted", "entered",
// "rejected_weak" or "rejected_protected".
struct NominationResult {
  bool accepted = false;
  std::string action;
  double score = 0.0;
  std::optional<std::string> evicted_node_id;

  bool operator==(const NominationResult&) const = default;
};

// The picture of a workspace at one instant. Immutable.
class WorkspaceSnapshot {
 public:
  WorkspaceSnapshot(std::string timestamp, std::int64_t occupancy, std::int64_t capacity, std::vector<Json> items);

  const std::string& timestamp() const { return _timestamp; }
  std::int64_t occupancy() const { return _occupancy; }
  std::int64_t capacity() const { return _capacity; }
  const std::vector<Json>& items() const { return _items; }

  // {"timestamp", "occupancy", "capacity", "items": [item maps]}.
  Json to_dict() const;
  // to_dict() as one line of JSON: ", " and ": " separators, ASCII-only.
  std::string to_json() const;

 private:
  std::string _timestamp;
  std::int64_t _occupancy;
  std::int64_t _capacity;
  std::vector<Json> _items;
};

// Whether VORNA_WORKSPACE_ENABLED (from `env` when given, else the process
// environment) is "yes", "true", "1" or "on" after trimming and lower-casing.
bool workspace_enabled_from_env(const std::map<std::string, std::string>* env = nullptr);

// The attention workspace of one host. Every operation may be called from
// any thread: one re-entrant mutex guards the items, the counters, the
// history and the influence ledger, and each operation reads its clock
// before taking it. The configuration is an immutable record that tuning
// replaces whole, held atomically so compose_score can read it without the
// mutex. Sits with the component locks in the process lock order and takes
// no other lock while holding its own.
class WorkspaceManager {
 public:
  // The configuration fields that apply_tuning may change, sorted.
  static constexpr std::array<std::string_view, 4> TUNABLE_FIELDS = {"entry_margin", "floor_activation",
                                                                     "half_life_s", "min_dwell_s"};

  // `clock` gives the monotonic readings of dwell and decay and the UTC
  // stamps; the system clock when null. It must outlive the manager.
  explicit WorkspaceManager(std::optional<WorkspaceConfig> config = std::nullopt, const Clock* clock = nullptr);
  WorkspaceManager(const WorkspaceManager&) = delete;
  WorkspaceManager& operator=(const WorkspaceManager&) = delete;
  virtual ~WorkspaceManager() = default;

  // The current configuration record.
  std::shared_ptr<const WorkspaceConfig> config() const { return _config.load(); }

  // Weighted mean of the strengths over the total weight; 0.0 when every
  // weight is 0. Throws InvalidValueError for keys outside SIGNAL_KEYS
  // ("Unknown workspace signal keys: ['novelty']; valid: [...]") and for a
  // strength outside [0, 1] ("Signal 'goal' strength 1.5 outside [0, 1]").
  double compose_score(const Signals& signals) const;

  // Boosts a resident, enters a newcomer while there is room, or lets it
  // compete for a place. Throws only what compose_score throws, before
  // anything changes.
  NominationResult nominate(const std::string& node_id, const Signals& signals, const std::string& source,
                            const std::string& reason = "");

  // The decay pass: folds decay into every item and drops those below the
  // floor. Returns how many it dropped.
  std::int64_t tick();
  // The item's effective activation now, unrounded; 0.0 when not resident.
  double activation_of(const std::string& node_id) const;
  // Node id to effective activation now (4 places), for items above 0.0.
  virtual WorkspaceView view() const;
  // Takes the item out; false when it was not resident.
  bool remove(const std::string& node_id);
  // Every resident item, strongest first.
  WorkspaceSnapshot snapshot() const;

  // The 17-entry statistics map.
  Json stats() const;
  // Replaces the configuration by a copy with the given fields changed and
  // returns {name: [old, new]} in the order given. Throws InvalidValueError
  // for names outside TUNABLE_FIELDS or a value the configuration refuses;
  // nothing changes then.
  Json apply_tuning(const std::vector<std::pair<std::string, double>>& changes);
  // Counts one application of the workspace's ordering by `source`; one with
  // `boosted` above 0 also enters the influence ledger, its numbers cut to
  // integers. Throws InvalidValueError for a number that cannot be made an
  // integer (after counting, as reported).
  void record_influence(const std::string& source, double boosted, double considered);
  // The ledger and the history, oldest first.
  std::vector<Json> influence() const;
  std::vector<Json> history() const;

  std::size_t size() const;
  bool contains(const std::string& node_id) const;

 private:
  using Items = std::vector<WorkspaceItem>;

  double _effective(const WorkspaceItem& item, double now) const;
  NominationResult _boost(WorkspaceItem& item, double score, const std::string& source, double now);
  void _enter(const std::string& node_id, double score, const std::string& source, const std::string& reason,
              double now);
  NominationResult _compete(const std::string& node_id, double score, const std::string& source,
                            const std::string& reason, double now);
  void _evict(Items::iterator item, double now, const std::string& challenger = "");
  Items::iterator find_item(const std::string& node_id);
  Items::const_iterator find_item(const std::string& node_id) const;
  void append_bounded(std::deque<Json>& queue, Json entry);
  std::string wall_iso() const;

  SharedSlot<const WorkspaceConfig> _config;
  const Clock* _clock;
  mutable std::recursive_mutex _lock;
  Items _items;  // in entry order; at most 64
  std::size_t _queue_bound;  // history_size at construction
  std::deque<Json> _history;
  std::int64_t _total_entries = 0;
  std::int64_t _total_evictions = 0;
  std::int64_t _total_floor_drops = 0;
  std::int64_t _total_boosts = 0;
  std::int64_t _total_rejections = 0;
  std::int64_t _total_removals = 0;
  std::deque<Json> _influence;
  std::int64_t _total_bias_applications = 0;
  std::int64_t _total_bias_influenced = 0;
};

// Lets an agent order its candidate memories by the workspace a host has
// installed; with none installed every ordering returns its input unchanged.
// Thread-safety: a host thread may install or replace the manager while
// agent threads order; each call loads the installed manager once.
class WorkspaceAwareMixin {
 public:
  // Installs `manager` (null detaches), replacing any earlier one.
  void set_workspace_manager(std::shared_ptr<WorkspaceManager> manager) {
    _workspace_manager.store(std::move(manager));
  }

 protected:
  WorkspaceAwareMixin() = default;
  ~WorkspaceAwareMixin() = default;

  // The installed manager's view; an empty view when none is installed or
  // the view fails (the failure is swallowed silently).
  WorkspaceView _get_workspace_view() const {
    std::shared_ptr<WorkspaceManager> manager = _workspace_manager.load();
    if (!manager) return {};
    try {
      return manager->view();
    } catch (const std::exception&) {
      return {};
    }
  }

  // The strongest activation among `node_ids` (empty ids skipped, absent
  // ids 0.0), at most 1.0. `view` null means the installed manager's view.
  double _workspace_relevance(const std::vector<std::string>& node_ids, const WorkspaceView* view = nullptr) const {
    WorkspaceView own;
    if (view == nullptr) {
      own = _get_workspace_view();
      view = &own;
    }
    if (view->empty()) return 0.0;
    double best = 0.0;
    for (const std::string& id : node_ids) {
      if (id.empty()) continue;
      const double* activation = view->get(id);
      double value = activation ? *activation : 0.0;
      if (value > best) best = value;
    }
    return std::min(1.0, best);
  }

  // The nodes ordered by workspace activation capped at 1.0, highest first;
  // ties keep their input order. A node pointer that is null or whose id is
  // empty counts 0.0. With an empty view the input comes back untouched.
  // `view` null means the installed manager's view.
  template <class NodePtr>
  std::vector<NodePtr> _prioritize_by_workspace(std::vector<NodePtr> nodes, const WorkspaceView* view = nullptr) const {
    WorkspaceView own;
    if (view == nullptr) {
      own = _get_workspace_view();
      view = &own;
    }
    if (view->empty()) return nodes;
    std::vector<double> keys;
    keys.reserve(nodes.size());
    for (const auto& node : nodes) {
      double key = 0.0;
      if (node && !node->id.empty()) {
        const double* activation = view->get(node->id);
        key = -std::min(1.0, activation ? *activation : 0.0);
      }
      keys.push_back(key);
    }
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<NodePtr> out;
    out.reserve(nodes.size());
    for (std::size_t index : order) out.push_back(std::move(nodes[index]));
    return out;
  }

 private:
  SharedSlot<WorkspaceManager> _workspace_manager;
};

}  // namespace vorna::core
