/*
 * Keeps three exponentially smoothed measures of a memory graph: how unevenly activations fall
 * across domains, how widely sampled edge weights spread, and how far the share of speculative
 * nodes has moved from its first reading. Each update call folds one reading into its own
 * ScaleState under _mutex and returns a copy. Reports, corrections and status are derived from
 * those stored states alone and never read the graph. Graph reads take the graph's own mutex, and
 * the two mutexes are never held together here, so graph work is finished before a state is
 * locked. A scale must have at least three data points before it can raise a concern or a
 * correction.
 */
#include "vorna/agents/temporal_homeostasis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "vorna/base/format.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"

namespace vorna::agents {

namespace {

// Node walks hold the graph mutex for at most this many items at a time.
constexpr std::size_t kChunk = 500;

// Used for values that are shown or stored in details; the running averages and the gain keep full
// precision, so rounding does not build up from one update to the next.
double round4(double value) { return round_half_even(value, 4); }

double clamp_unit(double value) { return std::max(-1.0, std::min(1.0, value)); }

// "+0.12" / "-0.07": an explicit sign and two places.
std::string signed_fixed2(double value) { return (std::signbit(value) ? "" : "+") + format_fixed(value, 2); }

// A number from a details map, `fallback` when the key is missing or null.
double detail_or(const Json& details, const char* key, double fallback) {
  if (!details.is_object()) throw WrongTypeError("details is not a map");
  auto it = details.find(key);
  if (it == details.end() || it->is_null()) return fallback;
  return it->get<double>();
}

// Callers pass the same number for ema and target, so a new engine starts with zero deviation and
// drifts away only as readings arrive. Fields not set here keep the defaults of ScaleState.
ScaleState initial_state(retrieval::HomeostasisScale scale, double ema, double target, Json details) {
  ScaleState state;
  state.scale = scale;
  state.ema_value = ema;
  state.target = target;
  state.details = std::move(details);
  return state;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

double ScaleState::deviation() const { return std::fabs(ema_value - target); }

// The limit is inclusive and comes from the state's own details, with 0.1 used when the key is
// absent. If the key is present it must hold a number, since null is not replaced here as it is in
// detail_or.
bool ScaleState::is_healthy() const {
  double threshold = 0.1;
  if (details.is_object()) {
    auto it = details.find("healthy_threshold");
    if (it != details.end()) threshold = it->get<double>();
  }
  return deviation() <= threshold;
}

Json MSTHReport::to_dict() const {
  Json out = Json::object();
  out["timestamp"] = format_iso(timestamp);
  out["overall_homeostasis"] = round4(overall_homeostasis);
  out["concerns"] = Json::array();
  for (const auto& concern : concerns) out["concerns"].push_back(concern);
  Json scale_maps = Json::object();
  for (const auto& [scale, state] : scales) {
    Json entry = Json::object();
    entry["ema_value"] = round4(state.ema_value);
    entry["target"] = round4(state.target);
    entry["correction"] = round4(state.correction);
    entry["gain"] = round4(state.gain);
    // Rounded from the exact difference, so it can disagree with the two rounded fields beside it:
    // an average of 0.12344 and a target of 0.10006 print as 0.1234 and 0.1001, yet the deviation
    // prints as 0.0234. Health is likewise judged on unrounded values.
    entry["deviation"] = round4(state.deviation());
    entry["is_healthy"] = state.is_healthy();
    entry["data_points"] = state.data_points;
    scale_maps[std::string(to_string(scale))] = std::move(entry);
  }
  out["scales"] = std::move(scale_maps);
  Json correction_maps = Json::object();
  // Holds only the scales that need a correction, so readers must expect missing keys.
  for (const auto& [scale, record] : corrections) correction_maps[std::string(to_string(scale))] = record;
  out["corrections"] = std::move(correction_maps);
  return out;
}

// ---- Engine ----------------------------------------------------------------------------

MSTHEngine::MSTHEngine(core::MemoryGraph& graph, std::shared_ptr<DomainRegistry> domain_registry,
                       std::optional<std::mt19937_64> random, const Clock* clock)
    : _graph(graph),
      _domain_registry(std::move(domain_registry)),
      _clock(clock),
      _random(random ? *random : std::mt19937_64(std::random_device{}())),
      _fast(initial_state(retrieval::HomeostasisScale::FAST, FAST_TARGET_GINI, FAST_TARGET_GINI,
                          Json{{"healthy_threshold", FAST_IMBALANCE_THRESHOLD - FAST_TARGET_GINI}})),
      _medium(initial_state(retrieval::HomeostasisScale::MEDIUM, MEDIUM_CV_TARGET, MEDIUM_CV_TARGET,
                            Json{{"healthy_threshold", 0.3}})),
      _slow(initial_state(retrieval::HomeostasisScale::SLOW, 0.0, 0.0,
                          Json{{"healthy_threshold", SLOW_SPECULATION_GROWTH_THRESHOLD},
                               {"baseline_speculation_ratio", nullptr},
                               {"baseline_density", nullptr}})) {}

// An injected clock is read through its pointer on every call, so it must outlive the engine.
Timestamp MSTHEngine::now() const { return _clock ? _clock->now() : Timestamp::now(); }

// Gini coefficient from 1-based ranks of the sorted values; the argument is a copy because it is
// sorted in place. For {1, 3} the numerator is 1*1 + 2*3 = 7, giving 14/8 - 3/2 = 0.25. Equal
// values give 0, and with n non-negative values the most uneven case reaches only (n - 1)/n, so
// two domains cannot exceed 0.5.
double MSTHEngine::_compute_gini(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  double total = 0.0;
  for (double v : values) total += v;
  // All-zero input counts as perfectly even and avoids dividing by zero below.
  if (total == 0.0) return 0.0;
  std::sort(values.begin(), values.end());
  double numerator = 0.0;
  for (std::size_t i = 0; i < n; ++i) numerator += static_cast<double>(i + 1) * values[i];
  const double dn = static_cast<double>(n);
  const double gini = 2.0 * numerator / (dn * total) - (dn + 1.0) / dn;
  // Removes small rounding residue that could push an even distribution just below zero.
  return std::max(0.0, std::min(1.0, gini));
}

ScaleState MSTHEngine::update_fast(const std::optional<std::map<std::string, std::int64_t>>& domain_activation_counts) {
  std::lock_guard guard(_mutex);
  // No input is not a reading: the state is returned untouched and data_points does not grow.
  if (!domain_activation_counts || domain_activation_counts->empty()) return _fast;
  std::vector<double> counts;
  std::int64_t total = 0;
  for (const auto& [domain, count] : *domain_activation_counts) {
    counts.push_back(static_cast<double>(count));
    total += count;
  }
  const auto domains = static_cast<std::int64_t>(counts.size());
  // Inequality needs two domains. A single one still counts as a data point, but the average, the
  // correction and the earlier raw_gini stay as they were.
  if (counts.size() < 2) {
    _fast.data_points += 1;
    _fast.last_updated = now();
    _fast.details["domains"] = domains;
    return _fast;
  }
  const double gini = _compute_gini(counts);
  _fast.ema_value = FAST_ALPHA * gini + (1.0 - FAST_ALPHA) * _fast.ema_value;
  // Signed: positive means activations are more uneven than the target, and only that side can
  // lead to a correction in corrections_locked.
  _fast.correction = clamp_unit(_fast.ema_value - _fast.target);
  _fast.data_points += 1;
  _fast.last_updated = now();
  _fast.details["domains"] = domains;
  _fast.details["raw_gini"] = round4(gini);
  _fast.details["total_activations"] = total;
  return _fast;
}

// Takes the graph mutex twice, once to copy the ids and once to read the chosen edges, with the
// random draw in between. Edges may vanish between the two, so the result can be shorter than the
// sample asked for. Callers must not hold _mutex, which is taken here for the draw.
std::vector<double> MSTHEngine::_sample_edge_weights(std::int64_t sample_size) {
  std::vector<std::string> ids;
  {
    std::lock_guard graph_guard(_graph.access_mutex());
    ids = _graph.edge_ids();
  }
  if (ids.empty()) return {};
  // A negative size is treated as zero, because a direct cast to an unsigned type would turn it
  // into a huge number.
  const std::size_t wanted = sample_size < 0 ? 0 : static_cast<std::size_t>(sample_size);
  std::vector<std::string> chosen;
  if (ids.size() <= wanted) {
    chosen = std::move(ids);
  } else {
    // Floyd's draw: `wanted` distinct positions, each subset equally likely,
    // without shuffling the whole id list.
    std::unordered_set<std::size_t> picked;
    picked.reserve(wanted * 2);
    {
      // _random is shared by concurrent callers and each draw changes it, so it needs the lock.
      std::lock_guard guard(_mutex);
      for (std::size_t j = ids.size() - wanted; j < ids.size(); ++j) {
        std::uniform_int_distribution<std::size_t> draw(0, j);
        const std::size_t t = draw(_random);
        // On a repeat, j itself is taken; it cannot be in the set yet, since earlier rounds only
        // reached j - 1. With 5 ids and 2 wanted, j = 3 may draw 1; if j = 4 draws 1 again,
        // position 4 is taken instead.
        if (!picked.insert(t).second) picked.insert(j);
      }
    }
    chosen.reserve(wanted);
    // Positions are distinct, so no id is moved from twice.
    for (std::size_t position : picked) chosen.push_back(std::move(ids[position]));
  }
  std::vector<double> weights;
  weights.reserve(chosen.size());
  std::lock_guard graph_guard(_graph.access_mutex());
  for (const auto& id : chosen) {
    try {
      auto edge = _graph.get_edge(id);
      if (!edge) continue;  // removed since the ids were taken
      weights.push_back(edge->weight.effective("default"));
    } catch (const std::exception&) {
      // An unreadable edge is left out of the sample.
    }
  }
  return weights;
}

ScaleState MSTHEngine::update_medium() {
  // Must come before the lock below, as sampling takes both _mutex and the graph mutex itself.
  const std::vector<double> weights = _sample_edge_weights(MEDIUM_SAMPLE_SIZE);
  std::lock_guard guard(_mutex);
  const auto count = static_cast<std::int64_t>(weights.size());
  // Under ten weights the spread is too noisy to use: the call is counted, but average, correction
  // and gain do not move.
  if (weights.size() < 10) {
    _medium.data_points += 1;
    _medium.last_updated = now();
    _medium.details["sample_size"] = count;
    return _medium;
  }
  double sum = 0.0;
  for (double w : weights) sum += w;
  const double mean_w = sum / static_cast<double>(count);
  double squares = 0.0;
  for (double w : weights) squares += (w - mean_w) * (w - mean_w);
  // Sample standard deviation; the check above guarantees that count - 1 is at least 9.
  const double std_w = std::sqrt(squares / static_cast<double>(count - 1));
  // The ratio is meaningless for a mean at or near zero, so such a sample is read as having no
  // spread.
  const double cv = mean_w > 1e-9 ? std_w / mean_w : 0.0;
  _medium.ema_value = MEDIUM_ALPHA * cv + (1.0 - MEDIUM_ALPHA) * _medium.ema_value;
  const double deviation = _medium.ema_value - _medium.target;
  _medium.correction = clamp_unit(deviation);
  // The gain moves against the deviation: an average 0.2 above target asks for a gain of 0.8, one
  // 0.2 below asks for 1.2, each before the limits apply.
  const double target_gain = std::max(MEDIUM_GAIN_MIN, std::min(MEDIUM_GAIN_MAX, 1.0 - deviation));
  // Only a fraction of the gap is closed per update, so one odd sample cannot swing the gain. From
  // 1.0 towards 0.8 the step is the drift rate times -0.2.
  _medium.gain = _medium.gain + MEDIUM_GAIN_DRIFT_RATE * (target_gain - _medium.gain);
  _medium.gain = std::max(MEDIUM_GAIN_MIN, std::min(MEDIUM_GAIN_MAX, _medium.gain));
  _medium.data_points += 1;
  _medium.last_updated = now();
  _medium.details["sample_size"] = count;
  _medium.details["mean_weight"] = round4(mean_w);
  _medium.details["std_weight"] = round4(std_w);
  _medium.details["raw_cv"] = round4(cv);
  return _medium;
}

// Returns each classification's share of the nodes actually read, so removed nodes do not lower
// the shares. The graph mutex is released between chunks to let other users in. An empty graph
// gives an empty map.
Json MSTHEngine::_compute_epistemic_distribution() {
  std::vector<std::pair<std::string, std::int64_t>> counts;  // first-appearance order
  std::int64_t total = 0;
  try {
    std::vector<std::string> ids;
    {
      std::lock_guard graph_guard(_graph.access_mutex());
      ids = _graph.node_ids();
    }
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
      const std::size_t end = std::min(ids.size(), start + kChunk);
      std::lock_guard graph_guard(_graph.access_mutex());
      for (std::size_t i = start; i < end; ++i) {
        auto node = _graph.get_node_thin(ids[i]);
        if (!node) continue;  // removed since the ids were taken
        const std::string name(to_string(node->epistemic.classification));
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == name; });
        if (it == counts.end()) {
          counts.emplace_back(name, 1);
        } else {
          ++it->second;
        }
        ++total;
      }
    }
  } catch (const std::exception&) {
    // A failure part way discards the partial counts, which would otherwise give skewed shares.
    return Json::object();
  }
  Json out = Json::object();
  if (total == 0) return out;
  for (const auto& [name, count] : counts) out[name] = static_cast<double>(count) / static_cast<double>(total);
  return out;
}

// Edges per node, with both counts read under one lock so that they describe the same moment. An
// empty graph or a failed read gives 0.0.
double MSTHEngine::_compute_graph_density() {
  try {
    std::lock_guard graph_guard(_graph.access_mutex());
    const std::size_t nodes = _graph.node_count();
    if (nodes == 0) return 0.0;
    return static_cast<double>(_graph.edge_count()) / static_cast<double>(nodes);
  } catch (const std::exception&) {
    return 0.0;
  }
}

ScaleState MSTHEngine::update_slow() {
  // Both graph readings are finished before _mutex is taken, so slow walks do not block readers of
  // the state.
  const Json distribution = _compute_epistemic_distribution();
  const double density = _compute_graph_density();
  const double share = distribution.contains("speculation") ? distribution.at("speculation").get<double>() : 0.0;

  std::lock_guard guard(_mutex);
  Json& details = _slow.details;
  // The first update fixes the baselines and later ones leave them alone, so drift is measured
  // from that first reading and not from the previous one. The first update itself therefore has
  // zero drift.
  if (!details.contains("baseline_speculation_ratio") || details["baseline_speculation_ratio"].is_null()) {
    details["baseline_speculation_ratio"] = share;
    details["baseline_density"] = density;
  }
  const double baseline_share = details.at("baseline_speculation_ratio").get<double>();
  const double baseline_density = detail_or(details, "baseline_density", density);
  const double speculation_drift = share - baseline_share;
  // The average follows the drift, not the share. With a baseline of 0.10 and a share of 0.25 the
  // drift is 0.15, and a fresh average becomes SLOW_ALPHA * 0.15. The target is 0, so the
  // deviation is simply the size of this average.
  _slow.ema_value = SLOW_ALPHA * speculation_drift + (1.0 - SLOW_ALPHA) * _slow.ema_value;
  _slow.correction = clamp_unit(_slow.ema_value);
  // Relative change: from 2.0 to 2.5 edges per node is 0.25. A zero baseline has no relative
  // change and yields 0. This value is only recorded in details; it does not enter the average or
  // the health check.
  const double density_drift = baseline_density > 0.0 ? std::fabs(density - baseline_density) / baseline_density : 0.0;
  _slow.data_points += 1;
  _slow.last_updated = now();
  details["current_speculation_ratio"] = round4(share);
  details["speculation_drift"] = round4(speculation_drift);
  details["current_density"] = round4(density);
  details["density_drift"] = round4(density_drift);
  Json rounded = Json::object();
  for (const auto& [name, fraction] : distribution.items()) rounded[name] = round4(fraction.get<double>());
  details["epistemic_distribution"] = std::move(rounded);
  return _slow;
}

// The caller must hold _mutex. Keeping the locking outside lets get_report use this while it
// already holds the lock.
retrieval::HomeostasisCorrections MSTHEngine::corrections_locked() const {
  retrieval::HomeostasisCorrections out;
  if (_fast.correction > 0.1 && _fast.data_points >= 3) {
    Json details = Json::object();
    details["gini_ema"] = round4(_fast.ema_value);
    details["recommendation"] = "Boost under-activated domains in retrieval";
    Json record = Json::object();
    record["type"] = "domain_rebalance";
    // Here the magnitude is the excess over the target, while the medium record below carries the
    // gain factor itself, so magnitudes cannot be compared across scales.
    record["magnitude"] = round4(_fast.correction);
    record["details"] = std::move(details);
    out.emplace(retrieval::HomeostasisScale::FAST, std::move(record));
  }
  // Gains within 0.05 of neutral are ignored, so 0.96 yields nothing while 0.9 yields a record
  // with magnitude 0.9.
  if (std::fabs(_medium.gain - 1.0) > 0.05 && _medium.data_points >= 3) {
    Json details = Json::object();
    details["cv_ema"] = round4(_medium.ema_value);
    details["recommendation"] =
        _medium.gain > 1.0 ? "Apply gain factor to edge decay rates" : "Reduce decay rate gain factor";
    Json record = Json::object();
    record["type"] = "weight_gain_normalization";
    record["magnitude"] = round4(_medium.gain);
    record["details"] = std::move(details);
    out.emplace(retrieval::HomeostasisScale::MEDIUM, std::move(record));
  }
  if (!_slow.is_healthy() && _slow.data_points >= 3) {
    Json details = Json::object();
    auto copy_or_zero = [&](const char* key) {
      auto it = _slow.details.find(key);
      return it == _slow.details.end() ? Json(0.0) : *it;
    };
    details["speculation_drift"] = copy_or_zero("speculation_drift");
    details["density_drift"] = copy_or_zero("density_drift");
    details["recommendation"] = "Review epistemic health and graph structure";
    Json record = Json::object();
    record["type"] = "structural_alert";
    record["magnitude"] = round4(std::fabs(_slow.correction));
    record["details"] = std::move(details);
    out.emplace(retrieval::HomeostasisScale::SLOW, std::move(record));
  }
  return out;
}

retrieval::HomeostasisCorrections MSTHEngine::get_corrections() const {
  std::lock_guard guard(_mutex);
  return corrections_locked();
}

Json MSTHEngine::fast_state_details() const {
  std::lock_guard guard(_mutex);
  return _fast.details;
}

// Runs under a single lock, so scores, concerns and corrections all describe the same readings.
MSTHReport MSTHEngine::get_report() const {
  std::lock_guard guard(_mutex);
  MSTHReport report;
  report.timestamp = now();
  report.scales = {{retrieval::HomeostasisScale::FAST, _fast}, {retrieval::HomeostasisScale::MEDIUM, _medium},
                   {retrieval::HomeostasisScale::SLOW, _slow}};
  constexpr std::array<std::pair<retrieval::HomeostasisScale, double>, 3> kWeights = {
      {{retrieval::HomeostasisScale::FAST, 0.3}, {retrieval::HomeostasisScale::MEDIUM, 0.4}, {retrieval::HomeostasisScale::SLOW, 0.3}}};
  double score = 0.0;
  for (const auto& [scale, weight] : kWeights) {
    const ScaleState& state = report.scales.at(scale);
    const double threshold = detail_or(state.details, "healthy_threshold", 0.1);
    // Deviation as a fraction of the healthy limit, capped at 1 so that one scale can lose no more
    // than its own weight. With the fast scale at half its limit and the others on target, the
    // score is 0.5*0.3 + 0.4 + 0.3 = 0.85.
    const double normalised = threshold > 0.0 ? std::min(1.0, state.deviation() / threshold) : 0.0;
    score += (1.0 - normalised) * weight;
  }
  report.overall_homeostasis = std::max(0.0, std::min(1.0, score));

  // Raised on either side of the target, unlike the fast correction, so a concern can appear
  // without a matching correction.
  if (!_fast.is_healthy() && _fast.data_points >= 3) {
    report.concerns.push_back("Domain activation imbalance (Gini EMA=" + format_fixed(_fast.ema_value, 2) +
                              ", target=" + format_fixed(_fast.target, 2) + ")");
  }
  if (!_medium.is_healthy() && _medium.data_points >= 3) {
    report.concerns.push_back("Edge weight distribution drift (CV EMA=" + format_fixed(_medium.ema_value, 2) +
                              ", target=" + format_fixed(_medium.target, 2) +
                              ", gain=" + format_fixed(_medium.gain, 2) + ")");
  }
  if (!_slow.is_healthy() && _slow.data_points >= 3) {
    // The health check uses the smoothed drift, but these are the latest readings. Drift may have
    // settled again while the average is still high, in which case no part is added and no concern
    // is raised.
    const double speculation_drift = detail_or(_slow.details, "speculation_drift", 0.0);
    const double density_drift = detail_or(_slow.details, "density_drift", 0.0);
    std::vector<std::string> parts;
    if (std::fabs(speculation_drift) > SLOW_SPECULATION_GROWTH_THRESHOLD) {
      parts.push_back("speculation drift=" + signed_fixed2(speculation_drift));
    }
    if (density_drift > SLOW_DENSITY_DEVIATION_THRESHOLD) {
      // The stored drift is a fraction, so 0.25 is shown as 25.0%.
      parts.push_back("density drift=" + format_fixed(density_drift * 100.0, 1) + "%");
    }
    if (!parts.empty()) {
      std::string text = "Structural drift detected: " + parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
      report.concerns.push_back(std::move(text));
    }
  }
  // Needs the variant that does not lock, because _mutex is already held here.
  report.corrections = corrections_locked();
  return report;
}

Json MSTHEngine::get_status() const {
  std::lock_guard guard(_mutex);
  Json out = Json::object();
  out["fast"] = Json{{"ema", round4(_fast.ema_value)},
                     {"healthy", _fast.is_healthy()},
                     {"data_points", _fast.data_points}};
  out["medium"] = Json{{"ema", round4(_medium.ema_value)},
                       {"gain", round4(_medium.gain)},
                       {"healthy", _medium.is_healthy()},
                       {"data_points", _medium.data_points}};
  out["slow"] = Json{{"ema", round4(_slow.ema_value)},
                     {"healthy", _slow.is_healthy()},
                     {"data_points", _slow.data_points}};
  return out;
}

// Returns a copy made under the lock, so the caller's view stays fixed while later updates change
// the engine.
ScaleState MSTHEngine::fast_state() const {
  std::lock_guard guard(_mutex);
  return _fast;
}

ScaleState MSTHEngine::medium_state() const {
  std::lock_guard guard(_mutex);
  return _medium;
}

ScaleState MSTHEngine::slow_state() const {
  std::lock_guard guard(_mutex);
  return _slow;
}

}  // namespace vorna::agents
