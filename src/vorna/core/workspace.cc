/*
 * Keeps a small set of node ids whose activation fades with time, and decides which ids enter,
 * gain strength or lose their place. compose_score turns a nomination into one score; nominate
 * then takes the lock and routes it to a boost, a free place or a contest that may evict a
 * resident. Activation is stored with the clock reading it was set at and decayed on reading by
 * _effective, while tick writes the decayed value back and drops what fell below the floor.
 * Monotonic readings drive decay and dwell; wall-clock stamps only appear in reports. The
 * underscore helpers expect their caller to hold the lock.
 */
#include "vorna/core/workspace.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/text.h"
#include "vorna/base/env_compat.h"

namespace vorna::core {
namespace {

// Compared with text that is already lower-cased, so a new entry must be lower case or it can
// never match.
constexpr std::array<std::string_view, 4> TRUTHY = {"yes", "true", "1", "on"};

// The list form of messages: ['a', 'b'].
std::string name_list(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return python_repr(list);
}

// The position returned is shared by SIGNAL_KEYS, weight_at and the arrays in compose_score. An
// unknown key gives nullopt, and the caller decides how to report it.
std::optional<std::size_t> signal_index(std::string_view key) {
  for (std::size_t i = 0; i < SIGNAL_KEYS.size(); ++i) {
    if (SIGNAL_KEYS[i] == key) return i;
  }
  return std::nullopt;
}

// Neumaier's compensated sum, the compensation added once at the end.
template <class Values>
double compensated_sum(const Values& values) {
  // Adding a small value to a large sum loses low bits; they are collected separately. For 1e16,
  // 1, -1e16 a plain loop returns 0: the 1 vanishes in the first addition. Here compensation picks
  // up that 1 and the result is 1.
  double sum = 0.0;
  double compensation = 0.0;
  for (double value : values) {
    double next = sum + value;
    // The lost part can only be recovered by subtracting from the larger operand, so the branch
    // picks whichever of sum and value has the greater magnitude.
    if (std::fabs(sum) >= std::fabs(value)) {
      compensation += (sum - next) + value;
    } else {
      compensation += (value - next) + sum;
    }
    sum = next;
  }
  return sum + compensation;
}

// A reported count as an integer, cut toward zero. Refuses what has no
// integer value instead of converting it (undefined in C++).
std::int64_t to_count(double value) {
  // NaN needs its own test: both range comparisons below are false for it, so it would otherwise
  // reach the cast.
  if (std::isnan(value)) throw InvalidValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw InvalidValueError("cannot convert float infinity to integer");
  // Cutting comes before the range test, so 2.9 gives 2 and -2.9 gives -2. The bounds differ in
  // form because -2^63 is itself a valid int64 while 2^63 is not.
  double whole = std::trunc(value);
  // 2^63 is exactly representable; every double below it fits.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) {
    throw InvalidValueError("count out of the integer range: " + python_float_repr(value));
  }
  return static_cast<std::int64_t>(whole);
}

}  // namespace

// ---- WorkspaceConfig ----------------------------------------------------------------

WorkspaceConfig::WorkspaceConfig() : WorkspaceConfig(Options{}) {}

WorkspaceConfig::WorkspaceConfig(const Options& options) : _o(options) {
  // Capacity is corrected rather than refused: 8 becomes 16 and 100 becomes 64. The lower bound
  // also guarantees that a full workspace has residents, which _compete relies on when it takes
  // the front of its ranking.
  _o.capacity = std::clamp<std::int64_t>(_o.capacity, 16, 64);

  // `!(value > 0)` rather than `value <= 0`: a NaN setting is refused here
  // too, since it would poison every score and activation after it.
  const std::pair<const char*, double> positive[] = {
      {"half_life_s", _o.half_life_s},
      {"min_dwell_s", _o.min_dwell_s},
      {"entry_margin", _o.entry_margin},
      {"pressure_override", _o.pressure_override},
      {"floor_activation", _o.floor_activation},
      {"max_activation", _o.max_activation},
      {"history_size", static_cast<double>(_o.history_size)},
      {"decay_tick_s", _o.decay_tick_s},
  };
  // The first failing entry throws, so the order of the table decides which setting is named when
  // several are bad.
  for (const auto& [name, value] : positive) {
    if (!(value > 0.0)) throw InvalidValueError(fmt::format("WorkspaceConfig.{} must be > 0", name));
  }
  // A plain comparison is enough here because a NaN margin was already refused by the loop above.
  if (_o.entry_margin < 1.0) {
    throw InvalidValueError(
        "WorkspaceConfig.entry_margin must be >= 1.0 (a margin below 1 rewards weaker challengers)");
  }
  for (std::size_t i = 0; i < SIGNAL_KEYS.size(); ++i) {
    // _o is already filled in, so weight_at can be used inside the constructor. A weight of 0 is
    // allowed and simply silences its channel.
    double weight = weight_at(i);
    if (!(weight >= 0.0)) throw InvalidValueError(fmt::format("WorkspaceConfig.w_{} must be >= 0", SIGNAL_KEYS[i]));
    // An infinite weight turns every score into NaN (inf / inf, inf x 0).
    if (std::isinf(weight)) throw InvalidValueError(fmt::format("WorkspaceConfig.w_{} must be finite", SIGNAL_KEYS[i]));
  }
}

// The cases must follow the order of SIGNAL_KEYS; reordering the keys without the cases would
// silently give channels each other's weights. The default branch serves index 5, and any larger
// index would land there too.
double WorkspaceConfig::weight_at(std::size_t index) const {
  switch (index) {
    case 0:
      return _o.w_recall;
    case 1:
      return _o.w_event;
    case 2:
      return _o.w_agent;
    case 3:
      return _o.w_goal;
    case 4:
      return _o.w_affect;
    default:
      return _o.w_recency;
  }
}

Json WorkspaceConfig::weights() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < SIGNAL_KEYS.size(); ++i) out[std::string(SIGNAL_KEYS[i])] = weight_at(i);
  return out;
}

// ---- WorkspaceSnapshot ----------------------------------------------------------------

WorkspaceSnapshot::WorkspaceSnapshot(std::string timestamp, std::int64_t occupancy, std::int64_t capacity,
                                     std::vector<Json> items)
    : _timestamp(std::move(timestamp)), _occupancy(occupancy), _capacity(capacity), _items(std::move(items)) {}

// Items are copied into the result, so the caller can change the returned map without touching the
// snapshot.
Json WorkspaceSnapshot::to_dict() const {
  Json out = Json::object();
  out["timestamp"] = _timestamp;
  out["occupancy"] = _occupancy;
  out["capacity"] = _capacity;
  Json items = Json::array();
  for (const Json& item : _items) items.push_back(item);
  out["items"] = std::move(items);
  return out;
}

std::string WorkspaceSnapshot::to_json() const { return json_dump(to_dict()); }

// ---- The switch ---------------------------------------------------------------------------

bool workspace_enabled_from_env(const std::map<std::string, std::string>* env) {
  ReadEnvOptions options;
  options.default_value = "";
  options.source = env;
  // Trimming and lower-casing come before the comparison, so " TRUE " counts as true, while a word
  // outside the list, such as "enabled", counts as off.
  std::string value = unicode_lower(py_strip(read_env("VORNA_WORKSPACE_ENABLED", options).value_or("")));
  return std::find(TRUTHY.begin(), TRUTHY.end(), value) != TRUTHY.end();
}

// ---- WorkspaceManager: state and admission ------------------------------------------

WorkspaceManager::WorkspaceManager(std::optional<WorkspaceConfig> config, const Clock* clock)
    : _config(std::make_shared<const WorkspaceConfig>(config ? *config : WorkspaceConfig())),
      _clock(clock ? clock : &system_clock()),
      _queue_bound(static_cast<std::size_t>(_config.load()->history_size())) {
  // Capacity is not a tunable field, so this one reservation covers the manager's whole life and
  // entering an item does not reallocate. The initializer of _queue_bound reads _config, which
  // therefore has to stay declared before it.
  _items.reserve(static_cast<std::size_t>(_config.load()->capacity()));
}

std::string WorkspaceManager::wall_iso() const { return format_iso(_clock->now()); }

// Drops the oldest entry once the bound is reached. The configuration refuses a history_size below
// 1, so pop_front never meets an empty queue. History and influence each get the full bound.
void WorkspaceManager::append_bounded(std::deque<Json>& queue, Json entry) {
  if (queue.size() >= _queue_bound) queue.pop_front();
  queue.push_back(std::move(entry));
}

// A linear scan is enough for at most 64 items. The iterator is valid only while the lock is held
// and until _items is next changed.
WorkspaceManager::Items::iterator WorkspaceManager::find_item(const std::string& node_id) {
  return std::find_if(_items.begin(), _items.end(), [&](const WorkspaceItem& item) { return item.node_id == node_id; });
}

WorkspaceManager::Items::const_iterator WorkspaceManager::find_item(const std::string& node_id) const {
  return std::find_if(_items.begin(), _items.end(), [&](const WorkspaceItem& item) { return item.node_id == node_id; });
}

double WorkspaceManager::_effective(const WorkspaceItem& item, double now) const {
  // Callers read the clock before they take the lock, so another thread may have set a later
  // anchor meanwhile. Without the clamp, a negative elapsed time would raise the activation.
  double elapsed = std::max(0.0, now - item._anchor_mono);
  return item.activation * std::pow(0.5, elapsed / _config.load()->half_life_s());
}

// Divides by the weight of all six channels, not just those given, so a missing channel counts as
// 0. With the default weights, summing to 3.8, recall at 1.0 alone scores 1.0 / 3.8, about 0.263.
double WorkspaceManager::compose_score(const Signals& signals) const {
  // The map's view of the list: each key at its first place with its last
  // strength, as a map built from these pairs would hold it.
  std::array<std::optional<double>, SIGNAL_KEYS.size()> strength_of;
  std::vector<std::size_t> order;
  std::set<std::string> unknown;
  // For goal 0.5, recall 1.0, goal 0.9 the order stays goal, recall and goal counts once with 0.9,
  // giving (0.63 + 1.0) / 3.8, about 0.429. Unknown keys are gathered first so that one error
  // names them all, sorted and without repeats.
  for (const auto& [key, strength] : signals) {
    auto index = signal_index(key);
    if (!index) {
      unknown.insert(key);
      continue;
    }
    if (!strength_of[*index]) order.push_back(*index);
    strength_of[*index] = strength;
  }
  if (!unknown.empty()) {
    std::vector<std::string> valid(SIGNAL_KEYS.begin(), SIGNAL_KEYS.end());
    throw InvalidValueError("Unknown workspace signal keys: " +
                            name_list(std::vector<std::string>(unknown.begin(), unknown.end())) +
                            "; valid: " + name_list(valid));
  }

  // Holding one record for the whole calculation keeps the weights consistent with each other even
  // if apply_tuning swaps the configuration meanwhile.
  std::shared_ptr<const WorkspaceConfig> config = _config.load();
  std::array<double, SIGNAL_KEYS.size()> weights{};
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = config->weight_at(i);
  double total_mass = compensated_sum(weights);
  // Weights cannot be negative, so this is reached only when every one is 0, and it avoids
  // dividing 0 by 0.
  if (total_mass <= 0.0) return 0.0;

  double acc = 0.0;
  for (std::size_t index : order) {
    double strength = *strength_of[index];
    // Written as a negated range test so that a NaN strength, which fails every comparison, is
    // refused as well.
    if (!(0.0 <= strength && strength <= 1.0)) {
      throw InvalidValueError(fmt::format("Signal '{}' strength {} outside [0, 1]", SIGNAL_KEYS[index],
                                          python_float_repr(strength)));
    }
    acc += weights[index] * strength;
  }
  return acc / total_mass;
}

NominationResult WorkspaceManager::nominate(const std::string& node_id, const Signals& signals,
                                            const std::string& source, const std::string& reason) {
  // Scoring runs before the lock is taken: bad signals throw while nothing has changed, and other
  // threads are not held up.
  double score = compose_score(signals);
  double now = _clock->monotonic();
  std::lock_guard lock(_lock);
  auto item = find_item(node_id);
  // Residents are looked up before capacity is checked, so a boost works in a full workspace and
  // an id never occupies two places.
  if (item != _items.end()) return _boost(*item, score, source, now);
  // With room left there is no threshold, so even a score of 0 enters. The floor is always above
  // 0, so the next tick drops such an item unless it is boosted first.
  if (static_cast<std::int64_t>(_items.size()) < _config.load()->capacity()) {
    _enter(node_id, score, source, reason, now);
    return NominationResult{true, "entered", score, std::nullopt};
  }
  return _compete(node_id, score, source, reason, now);
}

NominationResult WorkspaceManager::_boost(WorkspaceItem& item, double score, const std::string& source, double now) {
  double current = _effective(item, now);
  // Repeated boosts yield less and less: a score of 0.6 adds 0.6 the first time, 0.3 the second
  // and 0.2 the third. boost_count must therefore be read before it is raised below.
  double gain = score / static_cast<double>(1 + item.boost_count);
  item.activation = std::min(current + gain, _config.load()->max_activation());
  // The activation just stored already includes decay up to now; leaving the old anchor would
  // apply that decay a second time.
  item._anchor_mono = now;
  item.last_boost_at = _clock->now();
  item.boost_count += 1;
  item.sources[source] += 1;
  _total_boosts += 1;
  return NominationResult{true, "boosted", score, std::nullopt};
}

void WorkspaceManager::_enter(const std::string& node_id, double score, const std::string& source,
                              const std::string& reason, double now) {
  Timestamp wall = _clock->now();
  WorkspaceItem item;
  item.node_id = node_id;
  // The stored activation is capped, while the history entry and the nomination result carry the
  // uncapped score.
  item.activation = std::min(score, _config.load()->max_activation());
  item.entered_at = wall;
  item.last_boost_at = wall;
  item.sources.insert_or_assign(source, std::int64_t{1});
  item.entry_reason = reason;
  item._entered_mono = now;
  item._anchor_mono = now;
  // Appending keeps _items in entry order, which view exposes and which settles ties in _compete
  // and snapshot.
  _items.push_back(std::move(item));
  _total_entries += 1;

  Json entry = Json::object();
  entry["ts"] = format_iso(wall);
  entry["kind"] = "enter";
  entry["node_id"] = node_id;
  entry["score"] = round_half_even(score, 4);
  entry["source"] = source;
  entry["reason"] = reason;
  append_bounded(_history, std::move(entry));
}

// Called only when the workspace is full. Take a margin of 1.1, an override of 2.0 and a weakest
// resident at 0.20: a score up to 0.22 is rejected as weak, one above 0.40 evicts it even within
// its dwell, and one in between needs a resident whose dwell has expired.
NominationResult WorkspaceManager::_compete(const std::string& node_id, double score, const std::string& source,
                                            const std::string& reason, double now) {
  std::shared_ptr<const WorkspaceConfig> config = _config.load();

  // Residents by effective activation, lowest first; equal ones keep the
  // entry order, so the earlier entrant ranks as the weaker.
  std::vector<std::pair<double, std::size_t>> ranked;
  ranked.reserve(_items.size());
  for (std::size_t i = 0; i < _items.size(); ++i) ranked.emplace_back(_effective(_items[i], now), i);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  const WorkspaceItem& weakest = _items[ranked.front().second];
  double weakest_eff = _effective(weakest, now);
  if (score <= weakest_eff * config->entry_margin()) {
    _total_rejections += 1;
    return NominationResult{false, "rejected_weak", score, std::nullopt};
  }

  // Reaching min_dwell_s exactly counts as expired: at the default 120 s, a resident at 120.0 s
  // can be evicted and one at 119.9 s is still protected.
  auto dwell_expired = [&](const WorkspaceItem& it) { return now - it._entered_mono >= config->min_dwell_s(); };
  std::optional<std::size_t> evictee;
  if (dwell_expired(weakest)) {
    evictee = ranked.front().second;
  } else if (score > weakest_eff * config->pressure_override()) {
    evictee = ranked.front().second;
  } else {
    // The weakest is protected here, so a stronger but expired resident may leave instead. With a
    // score of 0.30, a protected resident at 0.20 stays, while an expired one at 0.25 is evicted
    // because 0.30 exceeds 0.275.
    for (std::size_t r = 1; r < ranked.size(); ++r) {
      const WorkspaceItem& candidate = _items[ranked[r].second];
      if (!dwell_expired(candidate)) continue;
      // The first expired resident is the weakest one that may leave; none
      // after it ranks lower, so the search ends here either way.
      if (score > _effective(candidate, now) * config->entry_margin()) evictee = ranked[r].second;
      break;
    }
  }
  // Covers both ways of finding nobody: every resident is still within its dwell, or the weakest
  // expired one is too strong for the score.
  if (!evictee) {
    _total_rejections += 1;
    return NominationResult{false, "rejected_protected", score, std::nullopt};
  }

  // The id is copied out first because _evict destroys the item. Evicting before entering keeps
  // the size within capacity and puts the evict entry ahead of the enter entry in the history. The
  // ranked indices and the weakest reference are stale from here on.
  std::string evicted_id = _items[*evictee].node_id;
  _evict(_items.begin() + static_cast<std::ptrdiff_t>(*evictee), now, node_id);
  _enter(node_id, score, source, reason, now);
  return NominationResult{true, "entered", score, std::move(evicted_id)};
}

void WorkspaceManager::_evict(Items::iterator item, double now, const std::string& challenger) {
  // The entry is filled in before the erase, since it reads the id, activation and dwell from the
  // item being removed.
  Json entry = Json::object();
  entry["ts"] = wall_iso();
  entry["kind"] = "evict";
  entry["node_id"] = item->node_id;
  entry["activation"] = round_half_even(_effective(*item, now), 4);
  entry["dwell_s"] = round_half_even(now - item->_entered_mono, 1);
  entry["challenger"] = challenger;
  _items.erase(item);
  _total_evictions += 1;
  append_bounded(_history, std::move(entry));
}

// ---- Decay, removal, reads, snapshots -------------------------------------------------

std::int64_t WorkspaceManager::tick() {
  double now = _clock->monotonic();
  std::int64_t dropped = 0;
  std::lock_guard lock(_lock);
  // Survivors are moved into a fresh vector, which keeps their entry order. Reserving the old
  // capacity carries over the space set aside in the constructor.
  Items kept;
  kept.reserve(_items.capacity());
  for (WorkspaceItem& item : _items) {
    // Folding decay in does not alter later readings, because two successive decays multiply to
    // the same factor as one over the whole time. How often tick runs affects when items are
    // dropped, not how fast they fade.
    item.activation = _effective(item, now);
    item._anchor_mono = now;
    // An item exactly at the floor stays. With a floor of 0.05 and a half-life of 1800 s, 0.2 has
    // fallen to 0.05 after 3600 s and is kept; at 0.025 after 5400 s it is dropped.
    if (item.activation < _config.load()->floor_activation()) {
      dropped += 1;
      _total_floor_drops += 1;
      Json entry = Json::object();
      entry["ts"] = wall_iso();
      entry["kind"] = "drop_floor";
      entry["node_id"] = item.node_id;
      entry["activation"] = round_half_even(item.activation, 4);
      append_bounded(_history, std::move(entry));
    } else {
      kept.push_back(std::move(item));
    }
  }
  _items = std::move(kept);
  return dropped;
}

double WorkspaceManager::activation_of(const std::string& node_id) const {
  double now = _clock->monotonic();
  std::lock_guard lock(_lock);
  auto item = find_item(node_id);
  return item == _items.end() ? 0.0 : _effective(*item, now);
}

WorkspaceView WorkspaceManager::view() const {
  double now = _clock->monotonic();
  std::lock_guard lock(_lock);
  WorkspaceView out;
  for (const WorkspaceItem& item : _items) {
    double effective = _effective(item, now);
    // The test uses the unrounded value, so an item at 0.00001 is still listed, with 0.0 as its
    // activation.
    if (effective > 0.0) out.insert_or_assign(item.node_id, round_half_even(effective, 4));
  }
  return out;
}

// Ignores dwell and margins, and is counted apart from evictions and floor drops.
bool WorkspaceManager::remove(const std::string& node_id) {
  std::lock_guard lock(_lock);
  auto item = find_item(node_id);
  if (item == _items.end()) return false;
  _items.erase(item);
  _total_removals += 1;
  Json entry = Json::object();
  entry["ts"] = wall_iso();
  entry["kind"] = "removed";
  entry["node_id"] = node_id;
  append_bounded(_history, std::move(entry));
  return true;
}

WorkspaceSnapshot WorkspaceManager::snapshot() const {
  double now = _clock->monotonic();
  std::lock_guard lock(_lock);
  std::vector<std::pair<double, const WorkspaceItem*>> ranked;
  ranked.reserve(_items.size());
  // The pointers into _items stay valid because the lock is held until the snapshot has been
  // built.
  for (const WorkspaceItem& item : _items) ranked.emplace_back(_effective(item, now), &item);
  // Equal activations keep entry order, so the earlier entrant is listed first here, whereas
  // _compete treats it as the weaker of the two.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<Json> items;
  items.reserve(ranked.size());
  for (const auto& [effective, item] : ranked) {
    Json sources = Json::object();
    for (const auto& [name, count] : item->sources) sources[name] = count;
    Json map = Json::object();
    map["node_id"] = item->node_id;
    map["activation"] = round_half_even(effective, 4);
    map["entered_at"] = format_iso(item->entered_at);
    map["last_boost_at"] = format_iso(item->last_boost_at);
    map["boost_count"] = item->boost_count;
    map["sources"] = std::move(sources);
    map["entry_reason"] = item->entry_reason;
    items.push_back(std::move(map));
  }
  return WorkspaceSnapshot(wall_iso(), static_cast<std::int64_t>(_items.size()), _config.load()->capacity(),
                           std::move(items));
}

// ---- Statistics, tuning, influence, history --------------------------------------------

Json WorkspaceManager::stats() const {
  double now = _clock->monotonic();
  std::lock_guard lock(_lock);
  std::shared_ptr<const WorkspaceConfig> config = _config.load();

  double dwell_sum = 0.0;
  // Only current residents contribute to the mix and the mean dwell, whereas the totals below
  // cover the manager's whole life.
  OrderedMap<std::string, std::int64_t> mix;
  for (const WorkspaceItem& item : _items) {
    dwell_sum += now - item._entered_mono;
    for (const auto& [name, count] : item.sources) mix[name] += count;
  }
  // An empty workspace reports 0.0 instead of dividing by zero.
  double mean_dwell = _items.empty() ? 0.0 : round_half_even(dwell_sum / static_cast<double>(_items.size()), 1);
  Json source_mix = Json::object();
  for (const auto& [name, count] : mix) source_mix[name] = count;

  Json out = Json::object();
  out["occupancy"] = static_cast<std::int64_t>(_items.size());
  out["capacity"] = config->capacity();
  out["total_entries"] = _total_entries;
  out["total_evictions"] = _total_evictions;
  out["total_floor_drops"] = _total_floor_drops;
  out["total_boosts"] = _total_boosts;
  out["total_rejections"] = _total_rejections;
  out["total_removals"] = _total_removals;
  out["total_bias_applications"] = _total_bias_applications;
  out["total_bias_influenced"] = _total_bias_influenced;
  out["mean_dwell_s"] = mean_dwell;
  out["source_mix"] = std::move(source_mix);
  out["weights"] = config->weights();
  out["half_life_s"] = config->half_life_s();
  out["min_dwell_s"] = config->min_dwell_s();
  out["entry_margin"] = config->entry_margin();
  out["floor_activation"] = config->floor_activation();
  return out;
}

Json WorkspaceManager::apply_tuning(const std::vector<std::pair<std::string, double>>& changes) {
  // Names are checked before anything is built, and the set makes the message sorted and free of
  // repeats.
  std::set<std::string> refused;
  for (const auto& [name, value] : changes) {
    if (std::find(TUNABLE_FIELDS.begin(), TUNABLE_FIELDS.end(), name) == TUNABLE_FIELDS.end()) refused.insert(name);
  }
  if (!refused.empty()) {
    throw InvalidValueError("non-tunable workspace fields: " +
                            name_list(std::vector<std::string>(refused.begin(), refused.end())) + " (tunable: " +
                            name_list(std::vector<std::string>(TUNABLE_FIELDS.begin(), TUNABLE_FIELDS.end())) + ")");
  }

  // The lock spans the load, the copy and the store, so two concurrent tunings cannot overwrite
  // each other's changes.
  std::lock_guard lock(_lock);
  std::shared_ptr<const WorkspaceConfig> old_config = _config.load();
  WorkspaceConfig::Options options = old_config->options();
  // The last return stands for min_dwell_s only because other names were refused above. A new
  // entry in TUNABLE_FIELDS needs its own branch here, or its value would land in min_dwell_s.
  auto field = [](WorkspaceConfig::Options& o, const std::string& name) -> double& {
    if (name == "half_life_s") return o.half_life_s;
    if (name == "entry_margin") return o.entry_margin;
    if (name == "floor_activation") return o.floor_activation;
    return o.min_dwell_s;
  };
  // When a name is given twice, the later value wins and is the one reported as new.
  for (const auto& [name, value] : changes) field(options, name) = value;
  // The constructor repeats every check and may throw; since the store comes last, the old
  // configuration then stays in force.
  auto new_config = std::make_shared<const WorkspaceConfig>(options);

  WorkspaceConfig::Options old_options = old_config->options();
  WorkspaceConfig::Options new_options = new_config->options();
  Json out = Json::object();
  for (const auto& [name, value] : changes) {
    out[name] = Json::array({field(old_options, name), field(new_options, name)});
  }
  _config.store(std::move(new_config));
  return out;
}

void WorkspaceManager::record_influence(const std::string& source, double boosted, double considered) {
  std::lock_guard lock(_lock);
  _total_bias_applications += 1;
  // Zero, negative and NaN values all stop here, counted as an application but not as an
  // influence.
  if (!(boosted > 0.0)) return;
  _total_bias_influenced += 1;
  Json entry = Json::object();
  entry["ts"] = wall_iso();
  entry["source"] = source;
  // A fraction such as 0.5 passes the test above and is recorded as 0. If either conversion
  // throws, nothing is appended to the ledger.
  entry["boosted"] = to_count(boosted);
  entry["considered"] = to_count(considered);
  append_bounded(_influence, std::move(entry));
}

// Returns a copy, so the caller can go through it without the lock while new entries push old ones
// out.
std::vector<Json> WorkspaceManager::influence() const {
  std::lock_guard lock(_lock);
  return std::vector<Json>(_influence.begin(), _influence.end());
}

std::vector<Json> WorkspaceManager::history() const {
  std::lock_guard lock(_lock);
  return std::vector<Json>(_history.begin(), _history.end());
}

std::size_t WorkspaceManager::size() const {
  std::lock_guard lock(_lock);
  return _items.size();
}

bool WorkspaceManager::contains(const std::string& node_id) const {
  std::lock_guard lock(_lock);
  return find_item(node_id) != _items.end();
}

}  // namespace vorna::core
