#pragma once

// Multi-scale temporal homeostasis: exponential averages of three health
// measures of the memory graph (inequality of domain activation, dispersion
// of edge weights, drift of the speculation share and of graph density),
// kept per time scale, and the corrections, report and status that the
// decay agent, the retriever and hosts read from them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/enum_map.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/retrieval/homeostasis_protocol.h"

namespace vorna::core {
class MemoryGraph;
}

namespace vorna::agents {

class DomainRegistry;
struct MSTHEngineTestPeer;

// ---- Tuning constants (weights are per update; the host sets the cadence) ----

inline constexpr double FAST_ALPHA = 1.0 / 6.0;
inline constexpr double FAST_IMBALANCE_THRESHOLD = 0.7;
inline constexpr double FAST_TARGET_GINI = 0.4;
inline constexpr double MEDIUM_ALPHA = 1.0 / 72.0;
inline constexpr double MEDIUM_CV_TARGET = 0.5;
inline constexpr double MEDIUM_GAIN_MIN = 0.5;
inline constexpr double MEDIUM_GAIN_MAX = 2.0;
inline constexpr double MEDIUM_GAIN_DRIFT_RATE = 0.02;
inline constexpr std::int64_t MEDIUM_SAMPLE_SIZE = 500;
inline constexpr double SLOW_ALPHA = 1.0 / 2016.0;
inline constexpr double SLOW_SPECULATION_GROWTH_THRESHOLD = 0.05;
inline constexpr double SLOW_DENSITY_DEVIATION_THRESHOLD = 0.2;

// The state of one regulated scale: a plain record, unchecked.
struct ScaleState {
  retrieval::HomeostasisScale scale = retrieval::HomeostasisScale::FAST;
  double ema_value = 0.0;
  double target = 0.0;
  double correction = 0.0;
  double gain = 1.0;
  std::optional<Timestamp> last_updated{};
  std::int64_t data_points = 0;
  Json details = Json::object();

  // |ema_value - target|.
  double deviation() const;
  // deviation() at most details["healthy_threshold"] (0.1 without one).
  // Throws the JSON library's type error for a threshold that is not a number.
  bool is_healthy() const;

  bool operator==(const ScaleState&) const = default;
};

// One homeostasis report: a plain record.
struct MSTHReport {
  Timestamp timestamp = Timestamp::now();
  std::map<retrieval::HomeostasisScale, ScaleState> scales{};
  double overall_homeostasis = 1.0;
  std::vector<std::string> concerns{};
  retrieval::HomeostasisCorrections corrections{};

  // {"timestamp", "overall_homeostasis", "concerns", "scales",
  // "corrections"}: the time as ISO text, reals rounded to 4 places (ties
  // to even), each scale as {"ema_value", "target", "correction", "gain",
  // "deviation", "is_healthy", "data_points"}, corrections unchanged.
  Json to_dict() const;
};

// The homeostasis engine over one graph. A host feeds it with update_fast,
// update_medium and update_slow at a cadence of its own; the decay agent and
// the retriever read its corrections.
//
// Ownership: the graph outlives the engine; the registry is only kept.
// Thread-safety: every member from any thread. One mutex (a component lock,
// after the graph mutex: recall reads the engine under the graph mutex)
// guards the three states, the generator of the edge sample, and every
// update and read; what the members hand out are copies. An update reads
// the graph under the graph mutex first and takes the engine's mutex only
// to fold the readings in, so the engine's mutex is never held while the
// graph mutex is awaited.
class MSTHEngine : public retrieval::HomeostasisEngineProtocol {
 public:
  // `random` draws the edge sample; a fresh seed from the system by default.
  explicit MSTHEngine(core::MemoryGraph& graph, std::shared_ptr<DomainRegistry> domain_registry = nullptr,
                      std::optional<std::mt19937_64> random = std::nullopt, const Clock* clock = nullptr);

  // Folds the Gini coefficient of the counts into the fast average. Nothing
  // counted for absent or empty counts; one domain counts a data point only.
  ScaleState update_fast(const std::optional<std::map<std::string, std::int64_t>>& domain_activation_counts =
                             std::nullopt);
  // Samples MEDIUM_SAMPLE_SIZE edge weights and folds their coefficient of
  // variation into the medium average and gain (fewer than 10 weights count
  // a data point only).
  ScaleState update_medium();
  // Measures the speculation share and the density against the baselines
  // of the first slow update.
  ScaleState update_slow();

  retrieval::HomeostasisCorrections get_corrections() const override;
  Json fast_state_details() const override;
  MSTHReport get_report() const;
  // {"fast": {"ema", "healthy", "data_points"}, "medium": {"ema", "gain",
  // "healthy", "data_points"}, "slow": {...}}.
  Json get_status() const;

  ScaleState fast_state() const;
  ScaleState medium_state() const;
  ScaleState slow_state() const;
  const std::shared_ptr<DomainRegistry>& domain_registry() const { return _domain_registry; }

  // The Gini coefficient of `values`, clamped to [0, 1]; 0.0 for fewer
  // than two values or a zero total.
  static double _compute_gini(std::vector<double> values);
  // Effective ("default") weights of up to `sample_size` edges drawn
  // uniformly without replacement (all edges when there are no more).
  std::vector<double> _sample_edge_weights(std::int64_t sample_size = 500);
  // Share of each classification among the nodes, in order of first
  // appearance; empty when nothing is counted.
  Json _compute_epistemic_distribution();
  // Edges per node; 0.0 for an empty graph.
  double _compute_graph_density();

 private:
  friend struct MSTHEngineTestPeer;  // sets states directly in tests

  retrieval::HomeostasisCorrections corrections_locked() const;
  Timestamp now() const;

  core::MemoryGraph& _graph;
  const std::shared_ptr<DomainRegistry> _domain_registry;
  const Clock* const _clock;
  mutable std::mutex _mutex;  // guards the states and _random
  std::mt19937_64 _random;
  ScaleState _fast;
  ScaleState _medium;
  ScaleState _slow;
};

}  // namespace vorna::agents
