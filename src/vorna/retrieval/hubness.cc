/*
 * Keeps the ids of recent recall results in a ring and scores each distinct id by how far its
 * count lies above the mean, in standard deviations. record_retrieval feeds the ring; detect_hubs
 * counts it, turns high scores into dampening factors and publishes them as a new map in
 * `_hub_cache`. Factor lookups read only that map, so new entries change no factor until a
 * detection publishes again. The ring, the retrieval total and the detection time are shared under
 * `_lock`, so helpers that expect it held must not take it themselves.
 */
#include "vorna/retrieval/hubness.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"

namespace vorna::retrieval {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.retrieval.hubness");
  return log;
}

constexpr std::size_t PREVIEW_CHARS = 60;
constexpr std::size_t STATUS_ID_CHARS = 12;
constexpr std::size_t STATUS_CONTENT_CHARS = 40;

// Called from the constructor's initializer list, so a negative size is refused before push_entry
// could cast it to a huge unsigned capacity. Zero passes and gives a tracker that holds no
// entries.
std::int64_t checked_window(std::int64_t window_size) {
  if (window_size < 0) throw InvalidValueError("maxlen must be non-negative");
  return window_size;
}

}  // namespace

HubnessTracker::HubnessTracker(const core::MemoryGraph* graph, std::int64_t window_size, double z_threshold,
                               double min_dampening, std::int64_t max_hubs, std::int64_t min_retrievals,
                               double detection_cooldown, const Clock* clock)
    : _graph(graph),
      _window_size(checked_window(window_size)),
      _z_threshold(z_threshold),
      _min_dampening(min_dampening),
      _max_hubs(max_hubs),
      _min_retrievals(min_retrievals),
      _detection_cooldown(detection_cooldown),
      _clock(clock ? *clock : system_clock()),
      _hub_cache(std::make_shared<const HubMap>()) {}

template <class F>
void HubnessTracker::for_each_entry(F&& fn) const {
  // Reading starts at the oldest slot and wraps at the vector's current size. With slots d, b, c
  // and a start of 1, `fn` gets b, c, d. An empty ring never reaches the modulo.
  const std::size_t n = _retrieval_window.size();
  for (std::size_t k = 0; k < _ring_count; ++k) fn(_retrieval_window[(_ring_start + k) % n]);
}

void HubnessTracker::push_entry(const std::string& id) {
  const auto cap = static_cast<std::size_t>(_window_size);
  // Without a slot there is nothing to overwrite, and the modulo below would divide by zero.
  if (cap == 0) return;
  if (_retrieval_window.size() < cap) {
    // Still filling: the ring has not wrapped, so the oldest is slot 0.
    _retrieval_window.push_back(id);
    ++_ring_count;
    return;
  }
  // Full: overwrite the oldest entry, which drops it.
  _retrieval_window[_ring_start] = id;
  // The slot after the one just written now holds the oldest entry; `_ring_count` stays at the
  // capacity.
  _ring_start = (_ring_start + 1) % cap;
}

void HubnessTracker::record_retrieval(const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return;
  std::lock_guard guard(_lock);
  for (const auto& id : node_ids) push_entry(id);
  ++_total_retrievals;
}

double HubnessTracker::_compute_dampening(double z_score) const {
  if (z_score <= _z_threshold) return 1.0;
  // The exponent is zero two deviations above the threshold, halfway between 1.0 and the floor:
  // with the defaults, z 5.0 gives 0.2 + 0.8 * 0.5 = 0.6. Just above the threshold the factor is
  // about 0.905, so it steps down from 1.0 there instead of gliding.
  const double exponent = (z_score - _z_threshold) - 2.0;
  const double sigmoid = 1.0 / (1.0 + std::exp(exponent));
  return _min_dampening + (1.0 - _min_dampening) * sigmoid;
}

std::string HubnessTracker::preview_of(const std::string& node_id) const {
  if (_graph == nullptr) return {};
  try {
    // The record as the node map holds it: a sealed node keeps its
    // placeholder and a stub its empty content, so no opened content and
    // no paging reach the hub records.
    auto node = _graph->node_map().get_raw(node_id);
    if (!node || node->content.empty()) return {};
    return utf8_cut(node->content, PREVIEW_CHARS);
  } catch (...) {
    // A failed lookup costs only the preview; the hub is still listed and damped.
    return {};
  }
}

std::vector<HubInfo> HubnessTracker::detect_hubs(bool force) {
  const double now = _clock.monotonic();
  std::vector<HubInfo> found;
  std::size_t entries_at_end = 0;
  {
    std::lock_guard guard(_lock);
    if (!force && now - _last_detection_time < _detection_cooldown) {
      return _hub_cache.load()->hubs;
    }
    // Too few entries give no verdict: the published map and the detection time stay, so earlier
    // hubs remain damped and the cooldown does not restart.
    if (static_cast<std::int64_t>(_ring_count) < _min_retrievals) return {};

    // Per-id counts, ids in order of first occurrence.
    std::vector<std::pair<const std::string*, std::int64_t>> counts;
    // These views, like the pointers in `counts`, refer to strings inside the ring. They stay
    // valid because `_lock` is held until the ids have been copied into the hub records.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(_ring_count);
    for_each_entry([&](const std::string& id) {
      auto [it, inserted] = position.try_emplace(id, counts.size());
      if (inserted) counts.emplace_back(&id, 0);
      ++counts[it->second].second;
    });
    // A single id has nothing to be compared with, so this too leaves the published map alone.
    if (counts.size() < 2) return {};

    const auto n = static_cast<double>(counts.size());
    double sum = 0.0;
    for (const auto& c : counts) sum += static_cast<double>(c.second);
    const double mean = sum / n;
    double squares = 0.0;
    for (const auto& c : counts) {
      const double d = static_cast<double>(c.second) - mean;
      squares += d * d;
    }
    // Dividing by n means that one id above n - 1 equal others scores exactly sqrt(n - 1), the
    // highest z possible. A threshold of 3.0 therefore needs at least 11 distinct ids before a hub
    // can appear.
    const double variance = squares / n;
    const double std_dev = variance > 0.0 ? std::sqrt(variance) : 0.0;

    // Equal counts are a verdict, unlike the two returns above: the map is emptied and the
    // cooldown restarts. Returning here also keeps the division by the deviation below from
    // meeting zero.
    if (std_dev == 0.0) {
      _hub_cache.store(std::make_shared<const HubMap>());
      _last_detection_time = now;
      return {};
    }

    const Timestamp detected_at = _clock.now();
    // Descending order lets the loop stop at the first id not above the threshold. The sort must
    // be stable so that, among equal counts, the id seen first wins a place under `_max_hubs`.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [id, count] : counts) {
      const double z = (static_cast<double>(count) - mean) / std_dev;
      if (z <= _z_threshold) break;
      if (static_cast<std::int64_t>(found.size()) >= _max_hubs) break;
      // Computed from the unrounded z; only the stored values are rounded.
      const double factor = _compute_dampening(z);
      found.push_back(HubInfo{*id, count, round_half_even(z, 3), round_half_even(factor, 4), detected_at,
                              preview_of(*id)});
    }

    // Filled completely before it is stored, since readers load it without `_lock`. A published
    // map must never be edited, only replaced.
    auto map = std::make_shared<HubMap>();
    map->hubs = found;
    map->index.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) map->index.emplace(found[i].node_id, i);
    _hub_cache.store(std::shared_ptr<const HubMap>(std::move(map)));
    _last_detection_time = now;
    // Kept for the log line, which is written after the lock is released so that logging does not
    // hold up recording.
    entries_at_end = _ring_count;
  }
  if (!found.empty()) {
    logger()->info("Hubness detection: {} hub(s) found (z > {:.1f}, window={} entries)", found.size(), _z_threshold,
                   entries_at_end);
  }
  return found;
}

double HubnessTracker::get_dampening_factor(std::string_view node_id) const {
  return _hub_cache.load()->factor(node_id);
}

double HubnessTracker::_compute_diversity(const std::vector<std::int64_t>& counts) {
  if (counts.size() < 2) return 0.5;
  double total = 0.0;
  for (auto v : counts) total += static_cast<double>(v);
  if (total == 0.0) return 0.5;
  double entropy = 0.0;
  for (auto v : counts) {
    // A zero count would make the sum NaN through 0 * log(0). It still counts towards the maximum
    // entropy, so {4, 0} gives 0.0.
    if (v <= 0) continue;
    const double p = static_cast<double>(v) / total;
    entropy -= p * std::log(p);
  }
  const double max_entropy = std::log(static_cast<double>(counts.size()));
  if (max_entropy <= 0.0) return 0.5;
  // Rounding can carry the ratio slightly past 1.0, hence the clamp.
  return std::max(0.0, std::min(1.0, entropy / max_entropy));
}

Json HubnessTracker::health_metrics_locked() const {
  const auto entries = static_cast<std::int64_t>(_ring_count);
  // The hubs come from the last published verdict, whereas the distinct ids below are counted from
  // the window as it is now.
  const auto hub_count = static_cast<std::int64_t>(_hub_cache.load()->size());
  Json out = Json::object();
  if (entries < _min_retrievals) {
    out["hub_count"] = 0;
    out["hub_ratio"] = 0.0;
    out["retrieval_diversity"] = 0.5;
    out["total_retrievals"] = _total_retrievals;
    out["window_entries"] = entries;
    out["dampening_active"] = false;
    out["data_sufficient"] = false;
    return out;
  }
  std::vector<std::int64_t> counts;
  std::unordered_map<std::string_view, std::size_t> position;
  for_each_entry([&](const std::string& id) {
    auto [it, inserted] = position.try_emplace(id, counts.size());
    if (inserted) counts.push_back(0);
    ++counts[it->second];
  });
  const auto unique_nodes = static_cast<std::int64_t>(counts.size());
  // With a minimum of zero an empty window gets this far, so the divisor can be 0.
  const double hub_ratio =
      unique_nodes > 0 ? static_cast<double>(hub_count) / static_cast<double>(unique_nodes) : 0.0;
  out["hub_count"] = hub_count;
  out["hub_ratio"] = round_half_even(hub_ratio, 4);
  out["retrieval_diversity"] = round_half_even(_compute_diversity(counts), 4);
  out["total_retrievals"] = _total_retrievals;
  out["window_entries"] = entries;
  out["dampening_active"] = hub_count > 0;
  out["data_sufficient"] = true;
  out["unique_nodes_in_window"] = unique_nodes;
  return out;
}

Json HubnessTracker::get_health_metrics() const {
  std::lock_guard guard(_lock);
  return health_metrics_locked();
}

Json HubnessTracker::get_status() const {
  // This call takes `_lock` itself, so get_status must not hold it. The snapshot loaded next keeps
  // the records that `order` points at alive even if a new map is published meanwhile.
  Json metrics = get_health_metrics();
  const auto snapshot = _hub_cache.load();
  std::vector<const HubInfo*> order;
  order.reserve(snapshot->hubs.size());
  for (const auto& hub : snapshot->hubs) order.push_back(&hub);
  std::stable_sort(order.begin(), order.end(), [](const HubInfo* a, const HubInfo* b) { return a->z_score > b->z_score; });

  Json hubs = Json::array();
  for (const HubInfo* hub : order) {
    Json detail = Json::object();
    // The dots are added to short ids as well: "abc" becomes "abc...".
    detail["node_id"] = utf8_cut(hub->node_id, STATUS_ID_CHARS) + "...";
    detail["retrieval_count"] = hub->retrieval_count;
    detail["z_score"] = hub->z_score;
    detail["dampening"] = hub->dampening_factor;
    detail["content"] = hub->content_preview.empty() ? std::string() : utf8_cut(hub->content_preview, STATUS_CONTENT_CHARS);
    hubs.push_back(std::move(detail));
  }
  Json config = Json::object();
  config["window_size"] = _window_size;
  config["z_threshold"] = _z_threshold;
  config["min_dampening"] = _min_dampening;
  config["max_hubs"] = _max_hubs;
  config["min_retrievals"] = _min_retrievals;
  config["detection_cooldown_s"] = _detection_cooldown;

  Json status = Json::object();
  status["config"] = std::move(config);
  status["state"] = std::move(metrics);
  status["hubs"] = std::move(hubs);
  return status;
}

void HubnessTracker::reset() {
  std::lock_guard guard(_lock);
  _retrieval_window.clear();
  _ring_start = 0;
  _ring_count = 0;
  // Snapshots already handed out keep their old factors; lookups from here on get 1.0.
  _hub_cache.store(std::make_shared<const HubMap>());
  _last_detection_time = 0.0;
  _total_retrievals = 0;
}

std::int64_t HubnessTracker::total_retrievals() const {
  std::lock_guard guard(_lock);
  return _total_retrievals;
}

std::int64_t HubnessTracker::window_entries() const {
  std::lock_guard guard(_lock);
  return static_cast<std::int64_t>(_ring_count);
}

}  // namespace vorna::retrieval
