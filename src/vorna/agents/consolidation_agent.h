#pragma once

// The consolidation agent: a background agent that keeps one memory graph
// consolidated. Its periodic cycle merges near-duplicate memories through
// the merge engine (consolidation_merge.cc), and between cycles a bus
// handler merges each new node at once ("flash" merging). The agent bounds
// its own work by a consolidation volume target and a learning-rate
// monitor. Logs through "vorna.events.consolidation_agent".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/agents/attention_allocator.h"
#include "vorna/base/json.h"
#include "vorna/base/shared_slot.h"
#include "vorna/base/time.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/invariants.h"
#include "vorna/core/workspace.h"
#include "vorna/events/agents.h"

namespace vorna::core {
class MemoryGraph;
class MemoryNode;
class PolicyRegistry;
}  // namespace vorna::core

namespace vorna::embeddings {
class EmbeddingService;
}

namespace vorna::events {
class Event;
}

namespace vorna::agents {

enum class ConsolidationMode { STANDARD, FLASH, DEEP };

// "standard", "flash" or "deep".
std::string_view consolidation_mode_value(ConsolidationMode mode);

// The module's constants.
namespace consolidation {
inline constexpr double DEFAULT_INTERVAL = 3600.0;  // seconds between cycles
inline constexpr double DEFAULT_MIN_ACCESSIBILITY = 0.1;
inline constexpr double FLASH_MERGE_THRESHOLD = 0.9;
inline constexpr std::int64_t FLASH_MAX_MERGES = 2;
inline constexpr double DEEP_MERGE_THRESHOLD = 0.87;
inline constexpr std::int64_t DEEP_MAX_MERGES = 50;
// Deep candidates are at least this old and accessed fewer times than this.
inline constexpr double DEEP_MIN_NODE_AGE_HOURS = 1;
inline constexpr std::int64_t DEEP_MAX_ACCESS_COUNT = 50;
// At least one node of a deep (or optimizer) pair is this old.
inline constexpr double DEEP_AGE_REQUIREMENT_HOURS = 24;
// Most candidates one merge pass compares.
inline constexpr std::size_t DEEP_MAX_CANDIDATES = 5000;
// The neighbour-index route of the merge pass: neighbours asked per
// candidate, and the fewest candidates that take the route.
inline constexpr std::int64_t ANN_TOP_K_PER_CANDIDATE = 8;
inline constexpr std::size_t ANN_MIN_CANDIDATES_FOR_USE = 500;
// Nearest neighbours a flash merge looks at.
inline constexpr std::int64_t FLASH_MAX_CANDIDATES = 50;
// Leading content characters the embedder reads: a cosine between longer
// contents is evidence about their prefixes only.
inline constexpr std::int64_t EMBED_EVIDENCE_CHARS = 1000;
// A merge survivor of this size or more counts as oversize.
inline constexpr std::int64_t NODE_SIZE_ALARM_BYTES = 1000000;
// A pair of sampled nodes is redundant from this normalised similarity
// ((cosine + 1) / 2) on.
inline constexpr double REDUNDANCY_SIMILARITY_THRESHOLD = 0.85;
// Most nodes the diversity ratio compares pairwise.
inline constexpr std::size_t MAX_DIVERSITY_SAMPLE_SIZE = 50;
// Node ids read under one hold of the graph mutex by the graph walks.
inline constexpr std::size_t SCAN_CHUNK = 500;

// The merge contract's three invariants, in contract order:
// "merge_product_not_inherited", "merge_largest_product_bytes",
// "merge_stored_bytes_added".
const std::vector<core::Invariant>& MERGE_INVARIANTS();

// ---- The RAM circuit breaker (process-wide) ----
inline constexpr std::int64_t MERGE_MIN_AVAILABLE_ABS_MB = 512;
inline constexpr double MERGE_MIN_AVAILABLE_FRAC = 0.05;
inline constexpr std::int64_t RAM_CIRCUIT_BREAKER_MB = 8000;
inline constexpr double RAM_GROWTH_TRIP_FACTOR = 3.0;
inline constexpr std::int64_t RAM_BREAKER_UNMEASURED_RELOG_EVERY = 100;

// The three memory figures the breaker reads, in bytes; each gives none
// (or throws) when it cannot be read. Unset probes read nothing.
struct RamBreakerProbes {
  std::function<std::optional<std::int64_t>()> available_bytes;  // the system's available memory
  std::function<std::optional<std::int64_t>()> total_bytes;      // the system's total memory
  std::function<std::optional<std::int64_t>()> process_rss_bytes;
};
// The probes on /proc: MemAvailable and MemTotal of /proc/meminfo, and
// this process's resident size.
RamBreakerProbes proc_ram_breaker_probes();
// Replaces the probes (the /proc ones until then). For tests and hosts.
void install_ram_breaker_probes(RamBreakerProbes probes);
// Forgets the baseline, the flags and the unmeasured count. For tests.
void reset_ram_breaker_state();

// True when the pass named `label` is to be skipped for want of memory:
// the system's available memory is below its floor or, where it cannot be
// read, this process grew above both 8000 MB and three times its first
// measured size. Unmeasurable memory lets the pass run (with a warning).
// Thread-safe: one process-wide state.
bool _ram_breaker_trips(std::string_view label);
// (available MB, total MB), or none.
std::optional<std::pair<double, double>> _get_system_memory_mb();
std::optional<double> _get_process_rss_mb();
// max(512, 0.05 x total_mb).
double _min_available_mb(double total_mb);
// Parses the "<key>: <n> kB" line of a /proc/meminfo text into bytes.
std::optional<std::int64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);
}  // namespace consolidation

// What a host may set when it builds the agent, by name; every field has
// its default. Nothing is validated.
struct ConsolidationSettings {
  double interval = consolidation::DEFAULT_INTERVAL;
  double merge_threshold = 0.92;
  std::int64_t max_merges_per_cycle = 50;
  std::int64_t promotion_access_threshold = 10;
  double promotion_confidence_threshold = 0.85;
  double min_accessibility = consolidation::DEFAULT_MIN_ACCESSIBILITY;
  bool enable_merge = true;
  bool enable_promotion = true;
  bool enable_corroboration = true;
  std::shared_ptr<AttentionAllocator> attention_allocator{};
  // Needed by flash merging, re-embedding and the optimizer's increments.
  std::shared_ptr<embeddings::EmbeddingService> embedding_service{};
  // Kept only when it holds at least one kind; otherwise the agent keeps an
  // empty registry of its own.
  std::shared_ptr<core::PolicyRegistry> spec_policies{};
  // The diversity sample's generator (null: one seeded from the system's
  // random device) and the heartbeat's clock; both must outlive the agent.
  std::mt19937_64* random = nullptr;
  const Clock* clock = &system_clock();
};

// Consolidates one graph, one cycle per interval on its own agent thread.
//
// Ownership: the host owns the agent through a std::shared_ptr (the
// runtime's rule); the agent shares the graph, allocator, embedding
// service and policy registry with it and owns its monitor, target and
// merge contract.
//
// Thread-safety: one agent is acted on by three threads: its own cycle,
// flash merges on the bus pool and the optimizer's increments. Counters are
// relaxed atomics and the mode is atomic; the learning monitor locks
// itself. The merge contract is reached only through the _contract_*
// helpers, which take _merge_mutex; the merge engine holds that mutex
// around each whole merge, so one merge's gauges never straddle a contract
// window, and a merge re-reads both nodes under it, so a pair taken from
// an older snapshot never merges a node another merge retired meanwhile.
// _merge_mutex is the agent's one lock above the graph mutex: nobody waits
// for it while holding the graph mutex, so the cycle and hosts call the
// helpers with the graph mutex released. Graph stretches run under
// MemoryGraph::access_mutex(), never across an embedding, a similarity
// product or a host call.
class ConsolidationAgent : public AttentionAwareMixin,
                           public core::WorkspaceAwareMixin,
                           public events::CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;

  // The agent is named "consolidation". Throws InvalidValueError for a null
  // graph or bus; validates nothing else.
  ConsolidationAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                     ConsolidationSettings settings = {}, events::AgentOptions options = {});
  ~ConsolidationAgent() override;

  // Class constants, read through the instance so a subclass may change
  // them.
  static constexpr double DEFAULT_PROMOTION_SCORE_THRESHOLD = 0.6;
  static constexpr std::int64_t DEFAULT_PROMOTION_CORROBORATION_ACCESS_MIN = 5;
  static constexpr std::int64_t DEFAULT_MAX_PROMOTIONS_PER_CYCLE = 50;
  static constexpr double DEFAULT_CORROBORATION_SIMILARITY_FLOOR = 0.85;
  static constexpr double DEFAULT_CORROBORATION_MIN_AGE_SEPARATION_S = 3600.0;
  static constexpr std::int64_t DEFAULT_MAX_CORROBORATION_PER_CYCLE = 30;
  static constexpr std::int64_t DEFAULT_CORROBORATION_MAX_CANDIDATES = 800;
  static constexpr std::int64_t DEFAULT_PATTERN_CLUSTER_MIN_FREQUENCY = 3;
  static constexpr double DEFAULT_PATTERN_CLUSTER_MIN_CONFIDENCE = 0.9;
  static constexpr double DEFAULT_PATTERN_CLUSTER_SIMILARITY = 0.9;
  static constexpr std::int64_t DEFAULT_PATTERN_CLUSTER_MAX_PER_SESSION = 5;

  std::vector<std::string> IN_PLACE_EXCLUDED_FIELDS{"id",         "content",       "content_embedding", "state",
                                                    "provenance", "supersedes",    "superseded_by"};
  double PROMOTION_SCORE_THRESHOLD = DEFAULT_PROMOTION_SCORE_THRESHOLD;
  std::int64_t PROMOTION_CORROBORATION_ACCESS_MIN = DEFAULT_PROMOTION_CORROBORATION_ACCESS_MIN;
  std::int64_t MAX_PROMOTIONS_PER_CYCLE = DEFAULT_MAX_PROMOTIONS_PER_CYCLE;
  double CORROBORATION_SIMILARITY_FLOOR = DEFAULT_CORROBORATION_SIMILARITY_FLOOR;
  double CORROBORATION_MIN_AGE_SEPARATION_S = DEFAULT_CORROBORATION_MIN_AGE_SEPARATION_S;
  std::int64_t MAX_CORROBORATION_PER_CYCLE = DEFAULT_MAX_CORROBORATION_PER_CYCLE;
  std::int64_t CORROBORATION_MAX_CANDIDATES = DEFAULT_CORROBORATION_MAX_CANDIDATES;
  std::int64_t PATTERN_CLUSTER_MIN_FREQUENCY = DEFAULT_PATTERN_CLUSTER_MIN_FREQUENCY;
  double PATTERN_CLUSTER_MIN_CONFIDENCE = DEFAULT_PATTERN_CLUSTER_MIN_CONFIDENCE;
  double PATTERN_CLUSTER_SIMILARITY = DEFAULT_PATTERN_CLUSTER_SIMILARITY;
  std::int64_t PATTERN_CLUSTER_MAX_PER_SESSION = DEFAULT_PATTERN_CLUSTER_MAX_PER_SESSION;

  const std::shared_ptr<core::MemoryGraph> graph;
  // Settings a host may change on the instance before the agent runs.
  double merge_threshold;
  std::int64_t max_merges_per_cycle;
  std::int64_t promotion_access_threshold;
  double promotion_confidence_threshold;
  double min_accessibility;
  bool enable_merge;
  bool enable_promotion;
  bool enable_corroboration;

  // One learning step per merge and promotion; locks itself.
  core::LearningRateMonitor learning_monitor;
  // The standard preset raised to 0.75.
  core::VolumeTarget consolidation_target;

  // Subscribes the flash-merge handler for NODE_CREATED on the bus itself
  // (a new node does not wake the agent); once per agent object, so a
  // restart does not double flash merges.
  void setup() override;
  // The consolidation cycle.
  void process() override;

  // Sets the mode and records its nominal threshold and merge limit.
  void configure_mode(ConsolidationMode mode);
  ConsolidationMode mode() const { return _mode.load(std::memory_order_relaxed); }
  double active_merge_threshold() const { return _active_merge_threshold.load(std::memory_order_relaxed); }
  std::int64_t active_max_merges() const { return _active_max_merges.load(std::memory_order_relaxed); }
  // The registry the merge engine consults.
  const std::shared_ptr<core::PolicyRegistry>& spec_policies() const { return _spec_policies; }

  // "ConsolidationAgent(running=False, merge_threshold=0.92, max_merges=50)".
  std::string repr() const override;

  // One learning step: the understanding the operation earned ("merge":
  // similarity x 0.05, "promotion": confidence x 0.05, failures and other
  // kinds 0.0), effort 1.0, context "<operation_type>:success|failed".
  void record_consolidation_progress(std::string_view operation_type, bool success,
                                     const Json& details = nullptr);
  // The ten-key status of the volume target and the learning monitor.
  Json get_learning_status();
  // The per-cycle counters, settings and a "gabriels_horn" digest.
  Json get_consolidation_stats();
  // Empties the learning monitor's history.
  void reset_learning_session();

 protected:
  // ---- Volume and learning progress ----
  // How consolidated the graph is, in [0, 1].
  double _compute_consolidation_volume();
  // One minus the share of redundant pairs in a sample of at most 50
  // active, embedded, retrievable nodes; none below two such nodes.
  std::optional<double> _compute_diversity_ratio();
  bool _should_continue_consolidating();
  static double _compute_understanding_from_consolidation(std::string_view operation_type, bool success,
                                                          const Json& details);

  // ---- The cycle's passes ----
  // Publishes the skipped-cycle heartbeat, at most once an hour.
  void _emit_skip_heartbeat();
  // Supporting edges between memories that say nearly the same thing.
  virtual void _detect_corroboration();
  // Assumptions that have earned it become facts.
  virtual void _promote_validated_assumptions();
  // `candidates` in the attention order (most relevant first, stable), with
  // their domains read from the graph's domain index so that no stub is
  // paged in for it; unchanged without a focus. Call under the graph mutex.
  std::vector<NodePtr> _by_attention_from_domain_index(const std::vector<NodePtr>& candidates) const;
  // The promotion's parts; call under the graph mutex, on paged-in records.
  bool _should_promote(const core::MemoryNode& node);
  // SUPPORTS edges at either end of the node.
  std::int64_t _count_supporting_edges(const core::MemoryNode& node) const;
  // Confidence, support, survival, use and verification, weighted.
  double _compose_promotion_assessment(const core::MemoryNode& node) const;
  // The highest assessment the record of a stub could reach: its creation
  // time, access count and edges are known, its confidence and its
  // verification are counted at their best. Call under the graph mutex.
  double _promotion_assessment_bound(const core::MemoryNode& stub) const;
  // Makes `node` (a paged-in record) a fact, writes it back, reports it.
  void _promote_node(const NodePtr& node);
  // What a promotion reports once made: the event data, the new confidence
  // and the access count.
  struct PromotionMade {
    Json data;
    double confidence = 0.0;
    std::int64_t accesses = 0;
  };
  // The change of _promote_node, without its report. Call under the graph mutex.
  PromotionMade _apply_promotion(const NodePtr& node);
  // The counter, event, log line and progress record of a promotion made.
  void _announce_promotion(const std::string& node_id, PromotionMade made);
  // Promotes the graph's current record of `node_id` when, under the hold
  // that promotes it, it is still eligible and _should_promote says so;
  // whether it did. Pages the record in.
  bool _promote_if_still_due(const std::string& node_id);
  // The first `limit` code points of the content as the node map holds it
  // (a sealed node's placeholder), "..." added when longer.
  std::string _content_preview(const std::string& node_id, std::size_t limit) const;
  // Pattern-cluster memories from groups of similar confident memories.
  virtual void _pattern_cluster_extraction();
  // Stores one cluster node over `source_nodes` (anchor first) and links
  // it to each; a node the graph refuses as a duplicate is dropped.
  void _create_pattern_cluster(const std::vector<NodePtr>& source_nodes);
  // Moves every edge's structural weight one EMA step towards its current
  // weight and writes back the edges that changed.
  virtual void _update_structural_weights();

  // ---- The merge contract, reached only through these ----
  void _contract_begin_cycle();
  void _contract_observe(std::string_view name, double value);
  Json _contract_gauges() const;
  std::vector<std::string> _contract_check(std::string_view context);
  // The contract's current reading of each gauge, as a whole number.
  std::int64_t _merge_stored_bytes_added() const;
  std::int64_t _merge_largest_product_bytes() const;
  std::int64_t _merge_product_not_inherited() const;

  // ---- The merge engine (consolidation_merge.cc) ----
  // A pair the neighbour index found: (node found from, neighbour,
  // similarity on the [0, 1] scale).
  struct MergePair {
    NodePtr node_a;
    NodePtr node_b;
    double similarity = 0.0;
  };
  // (node, similarity on the [0, 1] scale).
  using ScoredNode = std::pair<NodePtr, double>;

  // The merge pass of one cycle, in the current mode: first fit over the
  // similarity matrix of at most 5000 candidates, or the neighbour pairs of
  // a built index. Each node takes part in at most one merge attempt.
  virtual void _merge_similar_nodes();
  // Active, embedded, retrievable, non-immune, accessible nodes of the
  // cycle's scope; sets _nodes_scanned. Takes the graph mutex itself.
  virtual std::vector<NodePtr> _get_merge_candidates();
  // The merge candidates of the whole graph that are at least an hour old
  // and accessed fewer than 50 times, oldest, least visited, least salient
  // first (a stable sort); sets _nodes_scanned. Takes the graph mutex.
  virtual std::vector<NodePtr> _get_deep_candidates();
  // True when either node is at least a day old. Takes the graph mutex.
  virtual bool _validate_deep_merge_pair(const NodePtr& node_a, const NodePtr& node_b);
  // The distinct pairs at or above `threshold` among each candidate's 8
  // nearest neighbours, best first; none when the index is not usable or
  // there are fewer than 500 candidates. Searches run without the graph
  // mutex (the index and matrix lock themselves).
  virtual std::optional<std::vector<MergePair>> _try_ann_pair_collection(const std::vector<NodePtr>& candidates,
                                                                         double threshold);
  // (cosine + 1) / 2 of the two embeddings; 0.0 when either has none.
  // Throws for embeddings of different lengths.
  virtual double _calculate_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;
  // One merge in place: the survivor (the graph's current record), or null
  // when the merge was refused, failed, or a node it names was retired
  // meanwhile. Holds _merge_mutex, and the graph mutex for the graph work.
  virtual NodePtr _perform_merge(const NodePtr& node_a, const NodePtr& node_b, double similarity);
  // (survivor, absorbed): the longer content survives, node A on equal
  // lengths (in code points).
  static std::pair<NodePtr, NodePtr> _pick_survivor(const NodePtr& node_a, const NodePtr& node_b);
  // The detached merged form, of the survivor's own class: its content and
  // embedding with the combined metadata of both. Runs the spec policy's
  // consolidation hook. Call under the graph mutex.
  NodePtr _create_merged_node(const NodePtr& node_a, const NodePtr& node_b);
  // Copies the merged metadata onto the survivor; stores it when anything
  // changed (the result). Call under the graph mutex.
  bool _absorb_in_place(const core::MemoryNode& merged_form, const NodePtr& survivor,
                        const core::MemoryNode& absorbed);
  // Counts and logs a merge whose longer content exceeds what the embedder
  // reads. Call under the graph mutex.
  void _note_prefix_only_evidence(const core::MemoryNode& node_a, const core::MemoryNode& node_b);
  // Identical vectors over different contents.
  static bool _embedding_evidence_is_corrupt(const core::MemoryNode& node_a, const core::MemoryNode& node_b);
  // How one of the two nodes derives from the other ("x derives from y",
  // "x derives from y in 2 steps"), directly or through up to two
  // intermediate nodes, by provenance or by DERIVES_FROM edges, either way
  // round and by any method; nothing when neither does. Pages in the few
  // intermediate nodes it visits (a stub carries no provenance). Call under
  // the graph mutex.
  std::optional<std::string> _derivation_between(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;
  // Copies the absorbed node's edges, derivation edges excepted, onto the
  // survivor; the number added. Call under the graph mutex.
  std::int64_t _transfer_edges_in_place(const core::MemoryNode& absorbed, const core::MemoryNode& survivor);
  // Embeds the node's content again (without the graph mutex) and stores
  // the vector (under it). Throws NotFoundError for a node the graph does
  // not hold.
  virtual void _reembed_node(const NodePtr& node);
  // Re-embeds the survivors (batched, without the graph mutex) and writes
  // back those the graph holds; the number the service embedded.
  virtual std::int64_t _reembed_batch(const std::vector<NodePtr>& nodes);
  // The bus handler for NODE_CREATED: at most one merge of the new node.
  virtual void _on_node_created_flash(const events::Event& event);
  // The active, mergeable nodes of at least 0.9 similarity among the new
  // node's 50 nearest, best first. Takes the graph mutex.
  virtual std::vector<ScoredNode> _get_flash_candidates(const NodePtr& new_node);
  // Whether the optimizer may merge `node`. Call under the graph mutex.
  bool _is_cmo_mergeable(const core::MemoryNode& node) const;
  // The most similar mergeable node of at least 0.87 among the anchor's 8
  // nearest, or (null, 0.0). Takes the graph mutex.
  virtual ScoredNode _find_cmo_partner(const NodePtr& anchor, const std::unordered_set<std::string>& merged_ids);
  // Why consolidation must leave `node` alone, or none. Call under the
  // graph mutex.
  virtual std::optional<std::string> _consolidation_immune_reason(const core::MemoryNode& node) const;

 public:
  // One incremental merge pass over the nodes changed since the previous
  // one, for the continuous optimizer; `stop_event` null: the agent's own.
  virtual Json run_cmo_increment(EventFlag* stop_event = nullptr);

 protected:
  // Held by the merge engine around each whole merge; taken by the
  // contract helpers. Above the graph mutex, below the engine writer lock.
  mutable std::recursive_mutex _merge_mutex;

  std::shared_ptr<core::PolicyRegistry> _spec_policies;
  bool _allow_dark_spot_override = true;
  std::shared_ptr<embeddings::EmbeddingService> _embedding_service;
  std::atomic<ConsolidationMode> _mode{ConsolidationMode::STANDARD};
  std::atomic<double> _active_merge_threshold;
  std::atomic<std::int64_t> _active_max_merges;
  // Survivors of a deep merge pass; guarded by _merge_mutex.
  std::vector<NodePtr> _deep_gamma_nodes;

  // Per-cycle counters (reset at each cycle's start) ...
  std::atomic<std::int64_t> _attention_focused_count{0};
  std::atomic<std::int64_t> _nodes_scanned{0};
  std::atomic<std::int64_t> _pairs_compared{0};
  std::atomic<std::int64_t> _nodes_merged{0};  // two per merge
  std::atomic<std::int64_t> _merges_skipped_oversize{0};
  std::atomic<std::int64_t> _merges_into_oversize_survivor{0};
  std::atomic<std::int64_t> _nodes_promoted{0};
  std::atomic<std::int64_t> _edges_transferred{0};
  std::atomic<std::int64_t> _corroboration_edges_emitted{0};
  // ... and totals since construction.
  std::atomic<std::int64_t> _merges_on_prefix_evidence{0};
  std::atomic<std::int64_t> _merges_refused_illegal_supersession{0};
  std::atomic<std::int64_t> _merges_refused_corrupt_embedding{0};

  std::optional<Timestamp> _last_skip_heartbeat;  // the agent's thread only
  // The cycle's scope; guarded by _merge_mutex.
  std::optional<std::unordered_set<std::string>> _cycle_dirty_ids;
  std::atomic<bool> _cycle_is_incremental{false};
  std::atomic<std::int64_t> _pattern_clusters_extracted{0};
  std::atomic<std::int64_t> _pattern_clusters_this_session{0};
  std::unordered_set<std::string> _pattern_clustered_ids;  // the agent's thread only
  std::atomic<std::int64_t> _edges_structural_updated{0};

  const Clock& _clock;

 private:
  core::InvariantContract _contract;  // guarded by _merge_mutex
  std::mt19937_64* _random;
  std::unique_ptr<std::mt19937_64> _own_random;
  std::once_flag _flash_subscribed;
};

// ---------------------------------------------------------------------------
// The continuous memory optimizer.

namespace consolidation {
inline constexpr std::string_view CMO_ENV_FLAG = "VORNA_CMO_ENABLED";
inline constexpr std::string_view CMO_TRACKER_NAME = "cmo";
inline constexpr double CMO_MERGE_THRESHOLD = DEEP_MERGE_THRESHOLD;
inline constexpr std::int64_t CMO_MAX_MERGES_PER_TICK = 20;
inline constexpr std::int64_t CMO_MAX_DIRTY_PER_TICK = 200;
inline constexpr std::int64_t CMO_TOP_K = 8;
}  // namespace consolidation

// Whether VORNA_CMO_ENABLED (from `env`, or the process environment when
// null) reads "yes", "true", "1" or "on", in any case, white space around
// it ignored. The host's switch for creating the optimizer.
bool cmo_enabled_from_env(const std::map<std::string, std::string>* env = nullptr);

// Runs one incremental merge pass of the wrapped consolidation agent every
// interval (180 s by default) on its own agent thread, named "cmo", and
// keeps the pass's result. Publishes no event of its own.
//
// Ownership: shares the consolidation agent with the host; neither starts
// nor stops it.
//
// Thread-safety: process runs on the optimizer's thread; get_cmo_stats and
// repr from any thread. The last result is replaced whole in a SharedSlot.
class ContinuousMemoryOptimizer : public events::CognitiveAgent {
 public:
  static constexpr double DEFAULT_INTERVAL = 180.0;

  // Throws InvalidValueError for a null consolidation agent or bus.
  ContinuousMemoryOptimizer(std::shared_ptr<ConsolidationAgent> consolidation_agent,
                            std::shared_ptr<events::EventBus> bus, double interval = DEFAULT_INTERVAL,
                            events::AgentOptions options = {});
  ~ContinuousMemoryOptimizer() override;

  // One tick: hands the request-priority event on (only to an agent that
  // has none), runs the increment, keeps its result, logs a pass that did
  // something. An increment that throws keeps the previous result.
  void process() override;
  // A copy of the last tick's result; an empty map before the first.
  Json get_cmo_stats() const;
  // "ContinuousMemoryOptimizer(running=False, interval=180.0s)".
  std::string repr() const override;

 private:
  const std::shared_ptr<ConsolidationAgent> _consolidation;
  SharedSlot<const Json> _last_stats;
};

}  // namespace vorna::agents
