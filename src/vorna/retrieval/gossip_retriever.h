#pragma once

// The gossip retriever module: spreading-activation recall over the memory
// graph (GossipRetriever), with its records, result cache, spread kernel
// and collaborator interfaces.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/retrieval/causal_intent.h"
#include "vorna/retrieval/gossip_retriever_cache.h"
#include "vorna/retrieval/gossip_retriever_kernel.h"
#include "vorna/retrieval/gossip_retriever_records.h"
#include "vorna/retrieval/homeostasis_protocol.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/shared_slot.h"
#include "vorna/base/time.h"

namespace vorna::core {
class MemoryGraph;
class LearningRateMonitor;
struct VolumeTarget;
}  // namespace vorna::core

namespace vorna::embeddings {
class EmbeddingService;
}

namespace vorna::retrieval {
class HubnessTracker;
}

namespace vorna::retrieval {

// ---- Outside collaborators ----------------------------------------------------------

// A consensus graph: opaque to the retriever, which only hands it on to the
// consensus-confidence function and the adaptive policy.
class ConsensusDag {
 public:
  virtual ~ConsensusDag() = default;
};
using ConsensusDagPtr = std::shared_ptr<const ConsensusDag>;

// The process-wide consensus-confidence function: a node's confidence in
// [0, 1] under a DAG. Empty by default (every consensus factor is then 1.0).
using ConsensusConfidenceFn = std::function<double(const std::string& node_id, const ConsensusDag& dag)>;
// Installs `fn` (empty: none). Thread-safe.
void set_consensus_confidence(ConsensusConfidenceFn fn);

// What an adaptive policy chose for one recall.
struct AdaptiveRetrievalResult {
  double consensus_blend_alpha = DEFAULT_CONSENSUS_BLEND_ALPHA;
  double consensus_floor = DEFAULT_CONSENSUS_FLOOR;
  Json details = Json::object();  // the policy's own map form
  Json to_dict() const { return details; }
};

// Chooses the consensus parameters of a recall from the DAG's state. An
// explicit value handed in comes back unchanged.
class AdaptiveRetrievalPolicy {
 public:
  virtual ~AdaptiveRetrievalPolicy() = default;
  virtual AdaptiveRetrievalResult compute(const ConsensusDag* consensus_dag, std::int64_t candidate_count,
                                          std::optional<double> explicit_alpha,
                                          std::optional<double> explicit_floor) = 0;
};
// Registers the process-wide maker of adaptive policies (empty: none).
// Thread-safe.
void register_adaptive_retrieval_policy(std::function<std::shared_ptr<AdaptiveRetrievalPolicy>()> factory);

// No adaptive policy is registered.
class AdaptivePolicyUnavailableError : public StateError {
 public:
  using StateError::StateError;
};

// The activation cache of the graph's projection layer, found on the
// graph's projection_layer() when the attached layer offers it.
class ProjectionActivationCache {
 public:
  virtual ~ProjectionActivationCache() = default;
  // The stored result under `embedding_hash` while it is fresh, else null.
  virtual RetrievalResultPtr get_cached_activation(const std::string& embedding_hash) = 0;
  virtual void cache_activation(const std::string& embedding_hash, RetrievalResultPtr result) = 0;
};

// Adapts the engine's embedding service to the retriever's interface.
// The service must outlive the adapter.
class EmbeddingServiceAdapter : public EmbeddingServiceProtocol {
 public:
  explicit EmbeddingServiceAdapter(embeddings::EmbeddingService& service) : _service(service) {}
  std::vector<double> embed_text(const std::string& text) override;
  ScoredNodes search_by_text(const std::string& query, std::span<const NodePtr> candidates, std::int64_t top_k,
                             double threshold, const embeddings::IdSetView* candidate_ids,
                             const core::NodeMap* node_lookup) override;
  // True while the service's matrix holds vectors; without them its
  // searches scan the candidate nodes.
  bool searches_by_id_alone() const override;

 private:
  embeddings::EmbeddingService& _service;
};

// ---- The retriever ------------------------------------------------------------------

// Spreading-activation recall: seeds found by embedding similarity, activation
// spread over typed, weighted edges and across clusters, the activated nodes
// harvested and ranked, optionally fused with global similarity and lexical
// rankings, and the recall's effect written back into the graph.
//
// Ownership: the retriever owns its learning monitor. It shares the
// embedding service, the policy and the arms with their owners.
//
// Thread-safety and lock order: a recall reads and changes the graph, so
// the caller holds the graph's access_mutex() exclusively across retrieve and
// retrieve_from_node (embed the query first so the provider's text cache
// answers the recall's embeds), or, for retrieve with
// RecallInputs::exclusive, shared until the retrieval trades it for the
// exclusive hold before its write-backs; several recalls then walk at once. The arms live in shared slots: attaching
// or detaching from any thread is safe, and each use loads the arm once. The learning monitor, the result cache and the hub tracker
// lock themselves (component locks, taken after the graph mutex).
class SharedWalk;

class GossipRetriever : public SpreadProgressHost {
 public:
  // `clock` (null: the system clock) times the recall (its monotonic
  // reading); it must outlive the retriever.
  explicit GossipRetriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                           std::shared_ptr<AdaptiveRetrievalPolicy> adaptive_policy = nullptr,
                           const Clock* clock = nullptr);
  ~GossipRetriever() override;
  GossipRetriever(const GossipRetriever&) = delete;
  GossipRetriever& operator=(const GossipRetriever&) = delete;

  // ---- Arms (store only; null detaches) ----
  void set_hubness_tracker(std::shared_ptr<retrieval::HubnessTracker> tracker);
  void set_retrieval_cache(std::shared_ptr<RetrievalCache> cache);
  void set_spread_kernel(std::shared_ptr<const SpreadKernel> kernel);
  void set_msth_engine(std::shared_ptr<const HomeostasisEngineProtocol> engine);

  // ---- Recall ----
  // One recall of `query` over `graph` (held under its access_mutex()). A
  // null context means the defaults; a null DAG means the retriever's own
  // (none). Errors of the similarity searches, seeding, spreading, harvest
  // and write-backs propagate; the caches, the lexical channel, the
  // homeostasis boost and the similarity backfill fail soft.
  RetrievalResultPtr retrieve(const std::string& query, core::MemoryGraph& graph,
                              const RetrievalContext* context = nullptr, ConsensusDagPtr consensus_dag = nullptr);

  // What one recall derives from its query and context alone: the query's
  // log form, the context with the causal intent the query's wording names
  // (set only when the context names none and the wording names one), and
  // the shape key of the context the recall starts from. Reads no graph and
  // takes no lock of the retriever's, so a host computes it before it takes
  // the graph mutex. A null context means the defaults.
  struct RecallInputs {
    std::string tag;
    std::optional<RetrievalContext> classified;
    int intent_pattern = 0;  // the deciding pattern's number when classified
    std::string shape_key;
    // Pages in the stubs named (the seeds', then the result window's) with
    // the caller's hold of the graph mutex let go while the store reads and
    // opens their records, or nothing: the retrieval then pages them in
    // under the hold. What it leaves a stub (one forgotten, written or
    // paged in meanwhile) is paged in under the hold as before. Called
    // under the caller's hold; it holds it again when it returns.
    std::function<void(const std::vector<std::string>&)> page_in = {};
    // When set, the caller holds the graph mutex shared, not exclusively:
    // the retrieval reads the graph beside other readers, changing nothing
    // it holds (the stubs it needs whole are read from the store into
    // records of its own), and calls this once before its write-backs
    // (paging those records in, the access counts, co-access
    // strengthening, the hub tracker's record): it lets the shared hold go
    // and takes the mutex exclusively, which the caller then holds until
    // the retrieval returns. A recall that needs nothing written back
    // (a cached answer, no seeds) returns under the shared hold, and one
    // that meets a stub with changes pending trades the hold first and
    // runs under the exclusive hold from its start. Then `page_in` serves
    // as above.
    std::function<void()> exclusive = {};
  };
  static RecallInputs recall_inputs(const std::string& query, const RetrievalContext* context);
  // As retrieve above, with `inputs` computed by recall_inputs from the
  // same query and context; the answer is the same.
  RetrievalResultPtr retrieve(const std::string& query, core::MemoryGraph& graph, const RetrievalContext* context,
                              const RecallInputs& inputs, ConsensusDagPtr consensus_dag = nullptr);
  // One recall spread from the node `node_id`; an unknown id gives an empty
  // result. The start node is never among the rows.
  RetrievalResultPtr retrieve_from_node(const std::string& node_id, core::MemoryGraph& graph,
                                        const RetrievalContext* context = nullptr,
                                        ConsensusDagPtr consensus_dag = nullptr);

  // ---- Learning session ----
  // {"rate", "should_terminate", "reason", "total_steps", "recent_efficiency",
  // "earlier_efficiency", "total_understanding", "total_effort"}.
  Json get_learning_status() const;
  void reset_learning_session();
  core::LearningRateMonitor& learning_monitor() { return *_learning_monitor; }
  const core::VolumeTarget& retrieval_target() const { return *_retrieval_target; }

  // ---- Stages (public for tests and benchmarks; not for hosts) ----
  std::optional<AdaptiveRetrievalResult> _resolve_adaptive_params(const RetrievalContext& ctx,
                                                                  const ConsensusDag* consensus_dag,
                                                                  std::int64_t candidate_count);
  RetrievalContext _apply_adaptive_params(const RetrievalContext& ctx,
                                          const std::optional<AdaptiveRetrievalResult>& adaptive_result) const;
  double _consensus_factor(const std::string& node_id, const ConsensusDag* consensus_dag,
                           std::optional<double> floor) const;
  bool _should_continue_retrieving(double current_volume, const RetrievalContext& context) override;
  // The volume test on `monitor` (the retriever's own, or a recall's copy).
  bool continue_retrieving(const core::LearningRateMonitor& monitor, double current_volume,
                           const RetrievalContext& context) const;
  void record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations, std::int64_t total_activated,
                                 std::int64_t total_candidates) override;
  static double _compute_understanding_from_iteration(std::int64_t new_activations, std::int64_t remaining_candidates);
  double _compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                   double avg_activation) const override;

  using ScoredNodes = EmbeddingServiceProtocol::ScoredNodes;
  using NodePtr = EmbeddingServiceProtocol::NodePtr;

  ActivationMap _find_seeds(const std::string& query, std::span<const NodePtr> candidates,
                            const RetrievalContext& context, const embeddings::IdSetView* candidate_ids = nullptr,
                            const core::NodeMap* node_lookup = nullptr, const ScoredNodes* prescored = nullptr);
  void _apply_msth_domain_boost(ActivationMap& seeds) const;
  // (total, insights) of one target's contributions.
  std::pair<double, std::int64_t> _supralinear_combine(
      const std::vector<std::pair<std::string, double>>& sources, core::MemoryGraph& graph,
      const RetrievalContext& context,
      std::unordered_map<std::string, std::optional<std::string>>& cluster_cache) const;
  static RetrievalContext _cold_start_ctx(const RetrievalContext& ctx, std::int64_t total_candidates);
  // With `walk`, the graph is read through it (see SharedWalk), beside
  // other readers under a shared hold.
  SpreadOutcome _spread_activation(const ActivationMap& seeds, core::MemoryGraph& graph,
                                   const RetrievalContext& context, std::int64_t total_candidates = 0,
                                   const ConsensusDag* consensus_dag = nullptr, SharedWalk* walk = nullptr);
  SpreadOutcome _spread_activation_kernel(const ActivationMap& seeds, core::MemoryGraph& graph,
                                          const RetrievalContext& context, std::int64_t total_candidates = 0);
  // `retrievable` (when given) leaves out nodes a recall may not return.
  std::vector<ActivatedNode> _harvest_results(const ActivationMap& activation_map, const ActivationMap& seeds,
                                              const RetrievalContext& context,
                                              const ConsensusDag* consensus_dag = nullptr,
                                              const core::IdSet* retrievable = nullptr) const;
  struct CoverageUnion {
    std::vector<ActivatedNode> fused;
    std::int64_t coverage_only = 0;
    std::int64_t lexical_only = 0;
  };
  CoverageUnion _coverage_union(const std::vector<ActivatedNode>& gossip_ranked, const ScoredNodes& coverage_scored,
                                const RetrievalContext& context,
                                const std::unordered_set<std::string>* seed_ids = nullptr,
                                const ScoredNodes* lexical_scored = nullptr,
                                const core::IdSet* retrievable = nullptr) const;

 protected:
  // The lexical channel's ranked ids (best first, at most `top_k`): the
  // BM25 arm of agents/lexical_recall. A subclass may answer its own (tests,
  // benchmarks); an exception here makes the channel fail soft.
  virtual std::vector<std::string> lexical_ids(core::MemoryGraph& graph, const std::string& query,
                                               std::int64_t top_k);

 private:
  struct Recall;
  RetrievalResultPtr retrieve_once(const std::string& query, core::MemoryGraph& graph, const RetrievalContext* context,
                                   const RecallInputs& inputs, ConsensusDagPtr consensus_dag, SharedWalk* walk);
  RetrievalResultPtr finish(Recall& r);

  std::shared_ptr<EmbeddingServiceProtocol> embedding_service;
  std::shared_ptr<AdaptiveRetrievalPolicy> _adaptive_policy;
  ConsensusDagPtr _consensus_dag;
  SharedSlot<retrieval::HubnessTracker> _hubness_tracker;
  SharedSlot<const HomeostasisEngineProtocol> _msth_engine;
  SharedSlot<RetrievalCache> _retrieval_cache;
  SharedSlot<const SpreadKernel> _spread_kernel;
  std::unique_ptr<core::LearningRateMonitor> _learning_monitor;
  std::unique_ptr<core::VolumeTarget> _retrieval_target;
  const bool _allow_dark_spot_override = true;
  const Clock& _clock;
};

// A retriever for `embedding_service`; with `adaptive`, with a policy from
// the registered maker. Throws AdaptivePolicyUnavailableError when
// `adaptive` is true and none is registered.
std::unique_ptr<GossipRetriever> create_gossip_retriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                                                         bool adaptive = false);

}  // namespace vorna::retrieval
