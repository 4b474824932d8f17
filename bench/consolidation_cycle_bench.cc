// One consolidation cycle over a large graph must stay a background chore.
// Merges are scripted away (the merge engine does nothing here), so what is
// measured is the rest of the cycle: the time of each pass (volume and
// diversity, corroboration, promotion, pattern clusters, structural EMA)
// against the same walks over plain vectors of the fields they read, the
// longest single holds of the graph mutex, and the longest stretch another
// thread waited for it while the cycle ran (what a recall waits behind).
//
// The graph: memories with mock-provider embeddings and five edges each.
// One in ten is a fact, the rest assumptions; one in two hundred is
// confident (0.95) and so a pattern-cluster candidate; creation times are
// spread over thirty days; every edge's live weight differs from its
// structural weight, as after a decay cycle, so the EMA writes every edge.
//
// Memory: "fixture_mb" is the resident size once the graph is built (every
// memory a full record), "cycle_peak_mb" the peak resident size while the
// cycle ran, "<pass>_rss_mb" the resident size after each pass, and
// "cycle_growth_mb" what the cycle added at its peak. The cycle keeps the
// RAM circuit breaker's bound ("ram_bound_mb", RAM_CIRCUIT_BREAKER_MB) on
// that growth; a cycle that grows past it is reported as an error, not as
// a figure.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/events/bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorna::agents::ConsolidationAgent;
using vorna::core::EpistemicClassification;
using vorna::core::MemoryEdge;
using vorna::core::MemoryGraph;
using vorna::core::MemoryNode;
using vorna::core::NodeState;
using vorna::core::RelationshipType;

// A kB figure of /proc/self/status, in bytes; 0 when it cannot be read.
double status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return 1024.0 * std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kDimension = 384;
constexpr int kEdgesPerNode = 5;
constexpr std::int64_t kDay = 86400;

std::string node_id(std::int64_t i) { return "0000" + std::to_string(i) + "-node-id-of-uuid-length"; }

bool is_fact(std::int64_t i) { return i % 10 == 0; }
double confidence_of(std::int64_t i) { return i % 200 == 0 ? 0.95 : 0.5 + static_cast<double>(i % 40) / 100.0; }
std::int64_t access_count_of(std::int64_t i) { return i % 12; }
std::int64_t age_seconds_of(std::int64_t i) { return (i % 30) * kDay + i % kDay; }
// The first edge of every tenth memory supports its target.
bool supports(std::int64_t i, int k) { return k == 1 && i % 10 == 3; }
double live_weight_of(int k) { return 0.25 + 0.1 * k; }

// The fields of the graph as plain arrays: the baseline walks these.
struct PlainGraph {
  std::vector<std::uint8_t> active;
  std::vector<std::uint8_t> fact;
  std::vector<std::uint8_t> assumption;
  std::vector<double> accessibility;
  std::vector<double> confidence;
  std::vector<std::int64_t> access_count;
  std::vector<std::int64_t> created_us;
  std::vector<float> embeddings;              // kDimension per memory
  std::vector<std::vector<std::uint32_t>> at;  // edge indices at each memory, either end
  std::vector<std::uint32_t> source;
  std::vector<std::uint32_t> target;
  std::vector<std::uint8_t> supports;
  std::vector<double> current;
  std::vector<double> structural;

  const float* embedding(std::size_t i) const { return embeddings.data() + i * kDimension; }
};

struct Fixture {
  std::shared_ptr<MemoryGraph> graph;
  PlainGraph plain;
  bool complete = true;  // false: the build stopped for want of memory
};

// Whether the machine's available memory is below the floor the RAM
// circuit breaker keeps for the consolidation passes: the fixture stops
// growing there rather than take the machine's last memory.
bool below_memory_floor() {
  namespace c = vorna::agents::consolidation;
  const auto memory = c::_get_system_memory_mb();
  return memory && memory->first < c::_min_available_mb(memory->second);
}

Fixture build(std::int64_t count) {
  Fixture fixture;
  fixture.graph = std::make_shared<MemoryGraph>();
  PlainGraph& plain = fixture.plain;
  const auto n = static_cast<std::size_t>(count);
  plain.active.assign(n, 1);
  plain.fact.resize(n);
  plain.assumption.resize(n);
  plain.accessibility.assign(n, 1.0);
  plain.confidence.resize(n);
  plain.access_count.resize(n);
  plain.created_us.resize(n);
  plain.embeddings.resize(n * kDimension);
  plain.at.resize(n);

  const vorna::embeddings::MockEmbeddingProvider provider(kDimension);
  const vorna::Timestamp now = vorna::Timestamp::now();
  MemoryGraph& graph = *fixture.graph;
  std::lock_guard guard(graph.access_mutex());
  for (std::int64_t i = 0; i < count; ++i) {
    if (i % 10000 == 0 && below_memory_floor()) {
      fixture.complete = false;
      return fixture;
    }
    auto node = std::make_shared<MemoryNode>();
    node->id = node_id(i);
    node->content = "memory number " + std::to_string(i) + " of the consolidation benchmark";
    node->state = NodeState::ACTIVE;
    node->epistemic.classification = is_fact(i) ? EpistemicClassification::FACT : EpistemicClassification::ASSUMPTION;
    node->epistemic.confidence = confidence_of(i);
    node->temporal.access_count = access_count_of(i);
    node->temporal.created_at = now.plus_seconds(-static_cast<double>(age_seconds_of(i)));
    const vorna::embeddings::Embedding vector = provider.embed(node->content);
    node->content_embedding = std::vector<float>(vector.begin(), vector.end());
    std::copy(node->content_embedding->begin(), node->content_embedding->end(),
              plain.embeddings.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * kDimension));
    const auto u = static_cast<std::size_t>(i);
    plain.fact[u] = is_fact(i);
    plain.assumption[u] = !is_fact(i);
    plain.confidence[u] = node->epistemic.confidence;
    plain.access_count[u] = node->temporal.access_count;
    plain.created_us[u] = node->temporal.created_at.micros();
    graph.add_node(node, true, false);
  }
  for (std::int64_t i = 0; i < count; ++i) {
    for (int k = 1; k <= kEdgesPerNode; ++k) {
      vorna::core::RelationshipMetadata relationship;
      if (supports(i, k)) relationship.type = RelationshipType::SUPPORTS;
      vorna::core::WeightMetadata weight;
      weight.current = live_weight_of(k);
      const std::int64_t j = (i + k) % count;
      graph.add_edge(std::make_shared<MemoryEdge>("e" + std::to_string(i) + "-" + std::to_string(k), node_id(i),
                                                  node_id(j), relationship, weight, vorna::core::DynamicsMetadata{}),
                     false);
      const auto e = static_cast<std::uint32_t>(plain.source.size());
      plain.source.push_back(static_cast<std::uint32_t>(i));
      plain.target.push_back(static_cast<std::uint32_t>(j));
      plain.supports.push_back(supports(i, k));
      plain.current.push_back(weight.current);
      plain.structural.push_back(weight.structural);
      plain.at[static_cast<std::size_t>(i)].push_back(e);
      plain.at[static_cast<std::size_t>(j)].push_back(e);
    }
  }
  graph.clear_pending_changes();
  // As a booted graph holds them: edges as compact rows.
  graph._compact_edge_records();
  return fixture;
}

// Where the cycle is; the mutex probe files each wait under it.
enum Phase : int { VOLUME, CORROBORATION, PROMOTION, CLUSTERS, STRUCTURAL, OTHER, PHASES };
constexpr std::array<const char*, PHASES> kPhaseNames = {"volume", "corroboration", "promotion",
                                                         "clusters", "structural", "other"};

// The agent with the merge engine scripted away and each pass timed.
class BenchAgent : public ConsolidationAgent {
 public:
  using ConsolidationAgent::ConsolidationAgent;
  using ConsolidationAgent::_compute_consolidation_volume;

  std::atomic<int> phase{OTHER};
  std::array<double, PHASES> seconds{};
  std::array<double, PHASES> resident_after{};  // bytes, after each pass

  void timed(Phase which, const auto& pass) {
    phase.store(which);
    const auto start = Clock::now();
    pass();
    seconds[which] += seconds_since(start);
    resident_after[which] = status_bytes("VmRSS");
    phase.store(OTHER);
  }

 protected:
  void _merge_similar_nodes() override {}
  NodePtr _perform_merge(const NodePtr&, const NodePtr&, double) override { return nullptr; }
  std::int64_t _reembed_batch(const std::vector<NodePtr>&) override { return 0; }
  void _on_node_created_flash(const vorna::events::Event&) override {}
  vorna::Json run_cmo_increment(vorna::EventFlag*) override { return vorna::Json::object(); }

  void _detect_corroboration() override {
    timed(CORROBORATION, [this] { ConsolidationAgent::_detect_corroboration(); });
  }
  void _promote_validated_assumptions() override {
    timed(PROMOTION, [this] { ConsolidationAgent::_promote_validated_assumptions(); });
  }
  void _pattern_cluster_extraction() override {
    timed(CLUSTERS, [this] { ConsolidationAgent::_pattern_cluster_extraction(); });
    close_anchor();
  }
  // The pattern-cluster pass compares one anchor with every later
  // candidate under one hold: the stretch from the anchor's first
  // comparison to its last is that hold (short of it by one comparison).
  double _calculate_similarity(const MemoryNode& a, const MemoryNode& b) const override {
    const auto now = Clock::now();
    if (&a != _anchor) {
      close_anchor();
      _anchor = &a;
      _anchor_first = now;
    }
    _anchor_last = now;
    return ConsolidationAgent::_calculate_similarity(a, b);
  }

  void _update_structural_weights() override {
    timed(STRUCTURAL, [this] { ConsolidationAgent::_update_structural_weights(); });
  }

 public:
  // The longest hold of one pattern-cluster anchor, in seconds.
  mutable double longest_anchor_hold = 0.0;

 private:
  void close_anchor() const {
    if (_anchor != nullptr) {
      longest_anchor_hold =
          std::max(longest_anchor_hold, std::chrono::duration<double>(_anchor_last - _anchor_first).count());
    }
    _anchor = nullptr;
  }
  mutable const MemoryNode* _anchor = nullptr;
  mutable Clock::time_point _anchor_first;
  mutable Clock::time_point _anchor_last;
};

// Takes the graph mutex over and over from another thread, as a recall
// would, and keeps the longest wait for it in each phase and the number of
// times it got in. The longest hold is at most the longest wait plus the
// probe's own gap (tens of microseconds). A wait can span several holds: a
// pass that lets the mutex go and takes it again at once does not let a
// waiter in (the mutex hands nothing over), so few entries in a long phase
// mean the waiter starved behind back-to-back holds.
// Takes the graph mutex again and again while the cycle runs and keeps the
// longest wait of each phase: exclusively as a write does, or shared as a
// recall does.
class MutexProbe {
 public:
  MutexProbe(MemoryGraph& graph, const std::atomic<int>& phase, bool shared)
      : _thread([this, &graph, &phase, shared](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto start = Clock::now();
            if (shared) {
              std::shared_lock guard(graph.access_mutex());
              note(phase.load(), seconds_since(start));
            } else {
              std::lock_guard guard(graph.access_mutex());
              note(phase.load(), seconds_since(start));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        }) {}

  // Stops the probe; the longest wait of each phase, in seconds.
  std::array<double, PHASES> finish() {
    _thread.request_stop();
    _thread.join();
    return _longest;
  }
  // After finish: how often the probe got the mutex in each phase.
  const std::array<std::int64_t, PHASES>& entries() const { return _entries; }

 private:
  void note(int at, double waited) {
    _longest[at] = std::max(_longest[at], waited);
    ++_entries[at];
  }

  std::array<double, PHASES> _longest{};
  std::array<std::int64_t, PHASES> _entries{};
  std::jthread _thread;
};

double cosine(const float* a, const float* b) {
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (int d = 0; d < kDimension; ++d) {
    dot += static_cast<double>(a[d]) * b[d];
    na += static_cast<double>(a[d]) * a[d];
    nb += static_cast<double>(b[d]) * b[d];
  }
  return na == 0.0 || nb == 0.0 ? 0.0 : dot / std::sqrt(na * nb);
}

// ---- The bare walks ---------------------------------------------------------------

double bare_volume(const PlainGraph& g, std::mt19937_64& random) {
  std::int64_t active = 0, facts = 0, assumptions = 0;
  const std::size_t n = g.active.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!g.active[i]) continue;
    ++active;
    facts += g.fact[i];
    assumptions += g.assumption[i];
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (g.active[i]) kept.push_back(i);
  }
  for (std::size_t i = 0; i < 50 && i < kept.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, kept.size() - 1);
    std::swap(kept[i], kept[pick(random)]);
  }
  kept.resize(std::min<std::size_t>(kept.size(), 50));
  std::int64_t redundant = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      if ((cosine(g.embedding(kept[i]), g.embedding(kept[j])) + 1.0) / 2.0 >= 0.85) ++redundant;
    }
  }
  return static_cast<double>(active + facts + assumptions + redundant);
}

double bare_corroboration(const PlainGraph& g) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < g.active.size(); ++i) {
    if (g.active[i] && g.accessibility[i] >= 0.1) candidates.push_back(i);
  }
  candidates.resize(std::min<std::size_t>(candidates.size(), 800));
  const std::size_t n = candidates.size();
  std::vector<double> similarity(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      similarity[i * n + j] = cosine(g.embedding(candidates[i]), g.embedding(candidates[j]));
    }
  }
  std::int64_t emitted = 0;
  for (std::size_t i = 0; i < n && emitted < 30; ++i) {
    const std::uint32_t anchor = static_cast<std::uint32_t>(candidates[i]);
    std::unordered_set<std::uint32_t> supported;
    for (const std::uint32_t e : g.at[anchor]) {
      if (g.supports[e]) supported.insert(g.source[e] == anchor ? g.target[e] : g.source[e]);
    }
    for (std::size_t j = i + 1; j < n && emitted < 30; ++j) {
      if (supported.contains(static_cast<std::uint32_t>(candidates[j]))) continue;
      const double s = (similarity[i * n + j] + 1.0) / 2.0;
      if (s < 0.85 || s >= 0.92) continue;
      if (std::abs(g.created_us[candidates[j]] - g.created_us[anchor]) < 3600LL * 1000000) continue;
      ++emitted;
    }
  }
  return static_cast<double>(emitted);
}

double bare_promotion(const PlainGraph& g, std::int64_t now_us) {
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < g.active.size(); ++i) {
    if (g.assumption[i] && g.active[i] && g.accessibility[i] >= 0.1) eligible.push_back(i);
  }
  const auto supporting = [&](std::size_t i) {
    std::int64_t count = 0;
    for (const std::uint32_t e : g.at[i]) count += g.supports[e];
    return count;
  };
  std::int64_t promoted = 0;
  for (const std::size_t i : eligible) {
    if (promoted >= 50) break;
    const std::int64_t supports = supporting(i);
    if (supports < 1 && g.access_count[i] < 5) continue;
    const double age_days = std::max(0.0, static_cast<double>(now_us - g.created_us[i]) / 1e6 / 86400.0);
    const std::int64_t again = supporting(i);
    const double score = 0.25 * g.confidence[i] + 0.25 * (again >= 3 ? 1.0 : again >= 1 ? 0.5 : 0.0) +
                         0.2 * std::min(1.0, age_days / 7.0) +
                         0.2 * std::min(1.0, std::log10(static_cast<double>(std::max<std::int64_t>(1, g.access_count[i]))));
    if (score >= 0.6) ++promoted;
  }
  return static_cast<double>(promoted);
}

double bare_clusters(const PlainGraph& g) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < g.active.size(); ++i) {
    if (g.active[i] && g.confidence[i] >= 0.9) candidates.push_back(i);
  }
  std::int64_t grouped = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::int64_t group = 1;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if ((cosine(g.embedding(candidates[i]), g.embedding(candidates[j])) + 1.0) / 2.0 >= 0.9) ++group;
    }
    if (group >= 3) grouped += group;
  }
  return static_cast<double>(grouped);
}

double bare_structural(PlainGraph& g) {
  std::int64_t changed = 0;
  for (std::size_t e = 0; e < g.structural.size(); ++e) {
    const double before = g.structural[e];
    g.structural[e] = 0.95 * before + 0.05 * g.current[e];
    if (g.structural[e] != before) ++changed;
  }
  return static_cast<double>(changed);
}

template <typename F>
double time_bare(F&& walk) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(walk());
  return seconds_since(start);
}

// Arg: memories.
void BM_ConsolidationCycle(benchmark::State& state) {
  vorna::configure_logging("WARNING");
  const std::int64_t count = state.range(0);
  Fixture fixture = build(count);
  if (!fixture.complete) {
    state.SkipWithError("the machine's available memory fell below the RAM breaker's floor while building the graph");
    return;
  }
  auto bus = std::make_shared<vorna::events::EventBus>(1);
  std::mt19937_64 random(7);
  vorna::agents::ConsolidationSettings settings;
  settings.random = &random;
  auto agent = std::make_shared<BenchAgent>(fixture.graph, bus, settings);

  double cycle = 0.0;
  double volume = 0.0;
  double edge_ids_hold = 0.0;
  double fixture_bytes = 0.0;
  double cycle_peak_bytes = 0.0;
  std::array<double, PHASES> longest{};
  std::array<std::int64_t, PHASES> entries{};
  std::array<double, PHASES> longest_shared{};
  for (auto _ : state) {
    {
      // The structural pass starts by copying every edge id in one hold;
      // this is that hold alone.
      const auto start = Clock::now();
      std::lock_guard guard(fixture.graph->access_mutex());
      benchmark::DoNotOptimize(fixture.graph->edge_ids());
      edge_ids_hold = seconds_since(start);
    }
    fixture_bytes = status_bytes("VmRSS");
    // The peak from here on is the cycle's own ("5": reset the peak
    // resident size to the current one).
    std::ofstream("/proc/self/clear_refs") << "5";
    MutexProbe probe(*fixture.graph, agent->phase, false);
    MutexProbe reader(*fixture.graph, agent->phase, true);
    agent->timed(VOLUME, [&] { benchmark::DoNotOptimize(agent->_compute_consolidation_volume()); });
    volume = agent->seconds[VOLUME];
    const auto start = Clock::now();
    agent->process();
    cycle = seconds_since(start);
    longest = probe.finish();
    entries = probe.entries();
    longest_shared = reader.finish();
    cycle_peak_bytes = status_bytes("VmHWM");
  }
  if (agent->seconds[STRUCTURAL] == 0.0) {
    state.SkipWithError("the cycle did not run its passes (the volume gate closed it)");
    return;
  }
  if (cycle_peak_bytes - fixture_bytes > 1e6 * static_cast<double>(vorna::agents::consolidation::RAM_CIRCUIT_BREAKER_MB)) {
    state.SkipWithError("the cycle grew past the RAM circuit breaker's bound");
    return;
  }

  std::mt19937_64 bare_random(7);
  const std::int64_t now_us = vorna::Timestamp::now().micros();
  std::array<double, PHASES> bare{};
  bare[VOLUME] = time_bare([&] { return bare_volume(fixture.plain, bare_random); });
  bare[CORROBORATION] = time_bare([&] { return bare_corroboration(fixture.plain); });
  bare[PROMOTION] = time_bare([&] { return bare_promotion(fixture.plain, now_us); });
  bare[CLUSTERS] = time_bare([&] { return bare_clusters(fixture.plain); });
  bare[STRUCTURAL] = time_bare([&] { return bare_structural(fixture.plain); });

  // The cycle runs the volume walk once itself (its gate): the whole cycle
  // is set against the five bare walks.
  double bare_total = 0.0;
  for (int p = VOLUME; p < OTHER; ++p) bare_total += bare[p];
  vorna::bench::report_ratio(state, cycle * 1e3, bare_total * 1e3, "ms per cycle");
  for (int p = VOLUME; p < OTHER; ++p) {
    const std::string name = kPhaseNames[static_cast<std::size_t>(p)];
    const double ours = p == VOLUME ? volume : agent->seconds[static_cast<std::size_t>(p)];
    state.counters[name + "_ms"] = ours * 1e3;
    state.counters[name + "_bare_ms"] = bare[static_cast<std::size_t>(p)] * 1e3;
    state.counters[name + "_ratio"] = bare[static_cast<std::size_t>(p)] > 0.0 ? ours / bare[static_cast<std::size_t>(p)] : 0.0;
  }
  double longest_wait = 0.0;
  for (int p = VOLUME; p < PHASES; ++p) {
    const auto u = static_cast<std::size_t>(p);
    longest_wait = std::max(longest_wait, longest[u]);
    state.counters[std::string(kPhaseNames[u]) + "_wait_ms"] = longest[u] * 1e3;
    state.counters[std::string(kPhaseNames[u]) + "_entries"] = static_cast<double>(entries[u]);
  }
  state.counters["longest_wait_ms"] = longest_wait * 1e3;
  // A recall's wait: the shared probe's longest, in any phase.
  const double recall_wait = *std::max_element(longest_shared.begin(), longest_shared.end());
  state.counters["recall_wait_ms"] = recall_wait * 1e3;
  // The longest single holds: the structural pass's first one (every edge
  // id copied at once) and a pattern-cluster anchor's; the chunked walks
  // hold it for one chunk of ids at a time.
  state.counters["edge_ids_hold_ms"] = edge_ids_hold * 1e3;
  state.counters["cluster_anchor_hold_ms"] = agent->longest_anchor_hold * 1e3;
  const double longest_hold = std::max(edge_ids_hold, agent->longest_anchor_hold);
  state.counters["longest_hold_ms"] = longest_hold * 1e3;
  // How many of the longest holds a probe waited at worst (about 1 when
  // every pass lets waiters in between its holds).
  state.counters["wait_per_hold"] = longest_hold > 0.0 ? longest_wait / longest_hold : 0.0;
  state.counters["recall_wait_per_hold"] = longest_hold > 0.0 ? recall_wait / longest_hold : 0.0;
  state.counters["cycle_ms"] = cycle * 1e3;
  state.counters["fixture_mb"] = fixture_bytes / 1e6;
  state.counters["cycle_peak_mb"] = cycle_peak_bytes / 1e6;
  const double growth_mb = std::max(0.0, cycle_peak_bytes - fixture_bytes) / 1e6;
  state.counters["cycle_growth_mb"] = growth_mb;
  state.counters["ram_bound_mb"] = static_cast<double>(vorna::agents::consolidation::RAM_CIRCUIT_BREAKER_MB);
  for (int p = VOLUME; p < OTHER; ++p) {
    const auto u = static_cast<std::size_t>(p);
    state.counters[std::string(kPhaseNames[u]) + "_rss_mb"] = agent->resident_after[u] / 1e6;
  }
}
BENCHMARK(BM_ConsolidationCycle)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
