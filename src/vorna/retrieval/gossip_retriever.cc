// The recall entry and finish of GossipRetriever, recall from one node, the
// factory and the collaborator plumbing.

#include "vorna/retrieval/gossip_retriever.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "vorna/retrieval/lexical_recall.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/service.h"
#include "vorna/retrieval/gossip_retriever_walk.h"
#include "vorna/retrieval/hubness.h"

namespace vorna::retrieval {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.gossip_retriever");
  return log;
}

// One slot for the whole process. Registration and creation may happen on different threads, so
// the factory is read and replaced under the mutex.
struct PolicySlot {
  std::mutex mutex;
  std::function<std::shared_ptr<AdaptiveRetrievalPolicy>()> factory;
};
// Being local to the function, the slot is built on the first call, so a registration made during
// static initialization of another source file already finds it constructed.
PolicySlot& policy_slot() {
  static PolicySlot slot;
  return slot;
}

// True when every row names a node the graph may still return: a cached
// result that would hand back forgotten or retracted content is a miss.
bool rows_still_retrievable(const RetrievalResult& result, const core::MemoryGraph& graph) {
  const auto& ids = graph.retrievable_ids();
  // A result with no rows passes this test, so a cached empty answer stays a hit.
  return std::all_of(result.nodes.begin(), result.nodes.end(),
                     [&](const ResultRow& row) { return ids.contains(row.node_id); });
}

// Pages in the stubs among `entries` with one storage call and points each
// entry at the full record, so provenance, trust and boosts see the node
// itself rather than a placeholder.
// `page_in` (RecallInputs::page_in), when set, reads them first with the
// graph mutex let go. With `walk` (a recall under a shared hold) the
// records are read into the walk's own instead, and the graph is left as
// it is.
template <class Range, class Node>
void materialize_entries(core::MemoryGraph& graph, Range& entries, Node node_of,
                         const std::function<void(const std::vector<std::string>&)>& page_in,
                         SharedWalk* walk = nullptr) {
  // Only ids are collected here. Null nodes are skipped, and when nothing is a stub the function
  // ends without touching the store or calling page_in.
  std::vector<std::string> stubs;
  for (auto& entry : entries) {
    const auto& node = node_of(entry);
    if (node && !node->_materialized) stubs.push_back(node->id);
  }
  if (stubs.empty()) return;
  if (walk != nullptr) {
    walk->read_stubs(stubs);
    for (auto& entry : entries) {
      auto& node = node_of(entry);
      if (node && !node->_materialized) {
        // The walk's record replaces the pointer inside the entry itself, since node_of returns a
        // reference. If the walk has no record, the entry keeps its stub, so no entry loses its
        // node.
        if (auto full = walk->get_node(node->id)) node = std::move(full);
      }
    }
    return;
  }
  if (page_in) page_in(stubs);
  graph._batch_materialize(stubs);
  // The entries still point at the stubs they were built with, so each one is looked up again
  // after the batch. A null answer leaves the stub in place, and the number and order of entries
  // don't change.
  for (auto& entry : entries) {
    auto& node = node_of(entry);
    if (node && !node->_materialized) {
      if (auto full = graph.get_node(node->id)) node = std::move(full);
    }
  }
}

double seconds_since(const Clock& clock, double start) { return clock.monotonic() - start; }

}  // namespace

// Replaces whatever factory was registered before. Retrievers already created keep the policy they
// were given. Registering an empty function makes the next adaptive creation throw, just as if
// none had been registered.
void register_adaptive_retrieval_policy(std::function<std::shared_ptr<AdaptiveRetrievalPolicy>()> factory) {
  auto& slot = policy_slot();
  std::lock_guard guard(slot.mutex);
  slot.factory = std::move(factory);
}

std::vector<double> EmbeddingServiceAdapter::embed_text(const std::string& text) { return _service.embed_text(text); }

// An embedding matrix with no rows can't answer a search by ids, so this turns false and
// retrieve_once lists the candidate nodes for the search to scan.
bool EmbeddingServiceAdapter::searches_by_id_alone() const { return _service.embedding_matrix().count() > 0; }

// Repacks the service's hits into the protocol's pair type, keeping their order and moving the
// node pointers out of the local result.
EmbeddingServiceAdapter::ScoredNodes EmbeddingServiceAdapter::search_by_text(
    const std::string& query, std::span<const NodePtr> candidates, std::int64_t top_k, double threshold,
    const embeddings::IdSetView* candidate_ids, const core::NodeMap* node_lookup) {
  auto found = _service.search_by_text(query, candidates, top_k, threshold, candidate_ids, node_lookup);
  ScoredNodes out;
  out.reserve(found.size());
  for (auto& [node, similarity] : found) out.emplace_back(std::move(node), similarity);
  return out;
}

// ---- Construction and arms -------------------------------------------------------------

GossipRetriever::GossipRetriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                                 std::shared_ptr<AdaptiveRetrievalPolicy> adaptive_policy, const Clock* clock)
    : embedding_service(std::move(embedding_service)),
      _adaptive_policy(std::move(adaptive_policy)),
      _learning_monitor(std::make_unique<core::LearningRateMonitor>()),
      _retrieval_target(std::make_unique<core::VolumeTarget>(core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD))),
      _clock(clock ? *clock : system_clock()) {
  // The monitor lives as long as the retriever: keep the steps the rate
  // reads and running totals, not every step of every recall.
  _learning_monitor->set_history_cap(core::DEFAULT_RECENT_WINDOW + core::DEFAULT_COMPARISON_WINDOW);
}

GossipRetriever::~GossipRetriever() = default;

// finish loads this pointer into a local of its own, so a tracker replaced in the middle of a
// recall stays alive until that recall is done with it. A null tracker switches hub counting off.
void GossipRetriever::set_hubness_tracker(std::shared_ptr<retrieval::HubnessTracker> tracker) {
  _hubness_tracker.store(std::move(tracker));
}
// A recall loads the cache once and uses that one for both its lookup and its store, so a swap
// during the recall doesn't split the two over different caches.
void GossipRetriever::set_retrieval_cache(std::shared_ptr<RetrievalCache> cache) {
  _retrieval_cache.store(std::move(cache));
}
void GossipRetriever::set_spread_kernel(std::shared_ptr<const SpreadKernel> kernel) {
  _spread_kernel.store(std::move(kernel));
}
void GossipRetriever::set_msth_engine(std::shared_ptr<const HomeostasisEngineProtocol> engine) {
  _msth_engine.store(std::move(engine));
}

// The namespace qualifier in the body is needed: unqualified, the name would resolve to this
// member and the call would recurse without end.
std::vector<std::string> GossipRetriever::lexical_ids(core::MemoryGraph& graph, const std::string& query,
                                                     std::int64_t top_k) {
  // The BM25 arm logs its own failures and answers an empty list.
  return retrieval::lexical_ids(graph, query, top_k);
}

// With `adaptive` false the retriever gets a null policy and the slot isn't looked at. With it
// true, a registered factory is required, otherwise AdaptivePolicyUnavailableError is thrown
// before anything is built.
std::unique_ptr<GossipRetriever> create_gossip_retriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                                                         bool adaptive) {
  std::shared_ptr<AdaptiveRetrievalPolicy> policy;
  if (adaptive) {
    std::function<std::shared_ptr<AdaptiveRetrievalPolicy>()> factory;
    {
      auto& slot = policy_slot();
      std::lock_guard guard(slot.mutex);
      // The factory is copied under the lock and called after it is released, so a slow factory
      // doesn't hold up others, and one that registers a policy itself doesn't deadlock on the
      // same mutex.
      factory = slot.factory;
    }
    if (!factory) throw AdaptivePolicyUnavailableError("no AdaptiveRetrievalPolicy is registered");
    policy = factory();
  }
  return std::make_unique<GossipRetriever>(std::move(embedding_service), std::move(policy));
}

// ---- One recall ------------------------------------------------------------------------

// The state one recall hands from stage to stage.
struct GossipRetriever::Recall {
  // Query and graph are held by reference, so both must outlive the recall. They do, because the
  // struct lives on the stack of retrieve_once and finish is called from there.
  Recall(const std::string& q, core::MemoryGraph& g) : query(q), graph(g) {}
  const std::string& query;
  core::MemoryGraph& graph;
  double start_time = 0.0;
  RetrievalContext resolved_ctx;
  // Borrowed: the owner is either the consensus_dag argument of retrieve_once or the retriever's
  // own member.
  const ConsensusDag* effective_dag = nullptr;
  std::optional<AdaptiveRetrievalResult> adaptive_result;
  ActivationMap seeds;
  bool domain_scoped = false;
  // Points at a view that is a local of retrieve_once, so it is valid for the stages called from
  // there and must not be kept beyond them.
  const embeddings::IdSetView* cand_ids = nullptr;
  std::optional<ScoredNodes> coverage_scored;
  std::optional<ScoredNodes> lexical_scored;
  SpreadOutcome spread;
  std::vector<ActivatedNode> activated_nodes;
  // Set only if the query was embedded and the lookup in the retrieval cache didn't throw. Its
  // presence is also what allows the result to be stored in that cache.
  std::optional<std::vector<double>> pf2_embedding;
  std::string tag;  // the query's log form
  std::string shape_key;
  ProjectionActivationCache* proj_cache = nullptr;
  // Set only when the graph's projection layer is a ProjectionActivationCache and the context has
  // no auxiliary seeds. While it is absent, finish doesn't write to that cache.
  std::optional<std::string> cache_key;
  std::shared_ptr<RetrievalCache> retrieval_cache;
  std::function<void(const std::vector<std::string>&)> page_in;
  // A recall under a shared hold: its reads, the scope that keeps its
  // node-map look-ups from changing the map, and the hand-over to the
  // exclusive hold (RecallInputs::exclusive).
  SharedWalk* walk = nullptr;
  // Entered before the first node-map look-up of a shared recall and left in finish just before
  // the exclusive hold is asked for.
  std::optional<core::NodeMap::PeekScope> peeking;
  const std::function<void()>* exclusive = nullptr;
};

// Prepares what depends on the query and context alone, without reading the graph. An intent the
// caller has set is kept; only a NEUTRAL one is classified. For "why did the build fail" the
// context becomes UPSTREAM, with intent_pattern 2.
GossipRetriever::RecallInputs GossipRetriever::recall_inputs(const std::string& query, const RetrievalContext* context) {
  RecallInputs inputs;
  inputs.tag = query_log_form(query);
  std::optional<RetrievalContext> defaults;
  // emplace returns a reference into `defaults`, so the default context lives until the function
  // returns.
  const RetrievalContext& given = context != nullptr ? *context : defaults.emplace();
  if (given.causal_intent == CausalIntent::NEUTRAL && !query.empty()) {
    const CausalIntentMatch match = classify(query);
    if (match.intent != CausalIntent::NEUTRAL) {
      // The caller's context is const and stays as it was. The changed copy travels in the inputs,
      // and its presence there tells retrieve_once to use it instead of the caller's.
      RetrievalContext copy = given;
      copy.set_causal_intent(match.intent);
      inputs.classified.emplace(std::move(copy));
      inputs.intent_pattern = match.pattern_number;
    }
  }
  // The key must be taken from the context the recall will really run with. Taken from the
  // caller's, it would describe a NEUTRAL recall even after classification had chosen a direction.
  inputs.shape_key = context_shape_key(inputs.classified ? *inputs.classified : given);
  return inputs;
}

// Convenience form for a caller that already holds the graph as needed: recall_inputs sets neither
// page_in nor exclusive, so the recall runs once, without a shared walk.
RetrievalResultPtr GossipRetriever::retrieve(const std::string& query, core::MemoryGraph& graph,
                                             const RetrievalContext* context, ConsensusDagPtr consensus_dag) {
  return retrieve(query, graph, context, recall_inputs(query, context), std::move(consensus_dag));
}

// With `exclusive` set, the recall is first tried on a SharedWalk, which leaves the graph
// unchanged until finish takes the exclusive hold. If the walk is refused, the whole recall starts
// again from the beginning under the exclusive hold, and nothing from the first try is reused.
RetrievalResultPtr GossipRetriever::retrieve(const std::string& query, core::MemoryGraph& graph,
                                             const RetrievalContext* context, const RecallInputs& inputs,
                                             ConsensusDagPtr consensus_dag) {
  if (!inputs.exclusive) return retrieve_once(query, graph, context, inputs, std::move(consensus_dag), nullptr);
  {
    SharedWalk walk(graph, *this, *_learning_monitor);
    try {
      // The DAG pointer is copied here, not moved, because the second try below still needs it
      // after a refusal.
      return retrieve_once(query, graph, context, inputs, consensus_dag, &walk);
    } catch (const SharedWalkRefused&) {
      // A stub with changes pending, or one the store no longer holds: the
      // exclusive path pages it in as it always has.
    }
  }
  // Called after the inner block has ended, so the refused walk is already destroyed when the
  // exclusive hold is taken.
  inputs.exclusive();
  return retrieve_once(query, graph, context, inputs, std::move(consensus_dag), nullptr);
}

// One pass over the stages: cache look-ups, candidates, parameters, seeds, spreading, harvest,
// then finish. A cache hit returns before finish, so it brings none of finish's boosts, co-access
// links or access records. A null walk means the caller's hold lets the graph be changed along the
// way.
RetrievalResultPtr GossipRetriever::retrieve_once(const std::string& query, core::MemoryGraph& graph,
                                                  const RetrievalContext* context, const RecallInputs& inputs,
                                                  ConsensusDagPtr consensus_dag, SharedWalk* walk) {
  const double start_time = _clock.monotonic();
  const std::string& tag = inputs.tag;
  std::optional<RetrievalContext> defaults;
  const RetrievalContext* ctx = context != nullptr ? context : &defaults.emplace();
  if (inputs.classified) {
    ctx = &*inputs.classified;
    logger()->debug("[retrieve] CRT-2 classified causal_intent={} pattern={}", core::to_string(ctx->causal_intent),
                    inputs.intent_pattern);
  }
  logger()->debug("[retrieve] START query={}", tag);

  Recall r(query, graph);
  r.page_in = inputs.page_in;
  if (walk != nullptr) {
    r.walk = walk;
    r.peeking.emplace();
    r.exclusive = &inputs.exclusive;
  }
  r.start_time = start_time;
  r.tag = tag;
  // Auxiliary seeds bypass both caches in both directions: with them, cache_key and pf2_embedding
  // stay unset, so nothing is looked up and nothing is stored.
  const bool aux_seeding = ctx->aux_seeds && !ctx->aux_seeds->empty();
  // Null when the graph has no projection layer or one of another type; the recall then goes on
  // without this cache.
  r.proj_cache = dynamic_cast<ProjectionActivationCache*>(graph.projection_layer().get());
  r.shape_key = inputs.shape_key;
  if (r.proj_cache != nullptr && !aux_seeding) {
    // The NUL byte keeps the two parts apart: without it, query "ab" with shape "c" and query "a"
    // with shape "bc" would hash the same text. It is built by count because a "\0" literal would
    // append nothing. The 16 hex digits kept are 64 bits of the hash.
    r.cache_key = sha256_hex(query + std::string(1, '\0') + r.shape_key).substr(0, 16);
    if (auto hit = r.proj_cache->get_cached_activation(*r.cache_key)) {
      if (rows_still_retrievable(*hit, graph)) {
        logger()->debug("[retrieve] MP-4 cache HIT query={} shape={}", tag, r.shape_key);
        return hit;
      }
    }
  }

  r.retrieval_cache = _retrieval_cache.load();
  if (r.retrieval_cache && !aux_seeding) {
    try {
      // The embedding is kept for the store at the end, so the lookup and the store use the same
      // vector and the query isn't embedded again for it.
      r.pf2_embedding = embedding_service->embed_text(query);
      auto hit = r.retrieval_cache->lookup(std::span<const double>(*r.pf2_embedding), r.shape_key);
      if (hit && rows_still_retrievable(*hit, graph)) {
        logger()->debug("[retrieve] PF-2 cache HIT query={} stats={}", tag, json_dump(r.retrieval_cache->stats()));
        return hit;
      }
    } catch (const std::exception& e) {
      logger()->debug("[retrieve] PF-2 cache lookup failed: {}", e.what());
      // A failed lookup costs only the cache: the recall goes on, and with the embedding dropped
      // neither the empty result nor the final one is stored.
      r.pf2_embedding.reset();
    }
  }

  // A DAG passed with the call takes precedence over the retriever's own; with neither, consensus
  // stays off for this recall.
  r.effective_dag = consensus_dag ? consensus_dag.get() : _consensus_dag.get();
  logger()->debug("[retrieve] getting candidates...");
  // The candidate set is the graph's retrievable set. Every search below is
  // given it as an id set with the node map, so the searches never read a
  // candidate list: the recall counts the set instead of asking the graph
  // for its list of retrievable nodes, which the graph rebuilds by looking
  // up every id after each write (a cost growing with the graph).
  const core::IdSet& retrievable = graph.retrievable_ids();
  const auto total_candidates = static_cast<std::int64_t>(retrievable.size());
  logger()->debug("[retrieve] got {} candidates in {:.1f}s", total_candidates, seconds_since(_clock, start_time));
  // This empty answer isn't cached, unlike the one for a query that finds no seeds.
  if (total_candidates == 0) {
    auto empty = std::make_shared<RetrievalResult>();
    empty->query = query;
    empty->processing_time_ms = seconds_since(_clock, start_time) * 1000.0;
    return empty;
  }

  logger()->debug("[retrieve] resolving adaptive params...");
  // Parameters are resolved from the size of the full retrievable set, before any domain scope
  // narrows the seeding.
  r.adaptive_result = _resolve_adaptive_params(*ctx, r.effective_dag, total_candidates);
  r.resolved_ctx = _apply_adaptive_params(*ctx, r.adaptive_result);
  logger()->debug("[retrieve] adaptive params resolved");

  std::int64_t seed_candidate_count = total_candidates;
  std::optional<embeddings::NodeIdSet> scope_set;
  if (r.resolved_ctx.domain_scope_node_ids) {
    const auto& scope = *r.resolved_ctx.domain_scope_node_ids;
    std::int64_t in_scope = 0;
    // Only ids that are still retrievable count. With a scope of 5 ids of which 2 are retrievable,
    // seeding is limited to the scope; with none, it falls back to the whole graph. The count
    // itself is just logged; domain_scoped is what later steps act on.
    for (const auto& id : scope) in_scope += retrievable.contains(id) ? 1 : 0;
    if (in_scope > 0) {
      seed_candidate_count = in_scope;
      r.domain_scoped = true;
      logger()->debug("RV-1: Domain-scoped seeding with {} candidates (full graph: {})", in_scope, total_candidates);
    } else {
      logger()->debug("RV-1: Domain scope empty, falling back to global ({} candidates)", total_candidates);
    }
  }
  const core::NodeMap& node_map = graph.node_map();
  std::shared_ptr<const core::IdSet> snapshot;
  std::optional<embeddings::IdSetView> cand_view;
  if (r.domain_scoped) {
    // scope_set and snapshot are declared outside the branches because the view, and r.cand_ids
    // through it, is used until finish returns.
    scope_set.emplace(r.resolved_ctx.domain_scope_node_ids->begin(), r.resolved_ctx.domain_scope_node_ids->end());
    cand_view.emplace(*scope_set);
  } else {
    snapshot = graph.retrievable_ids_snapshot();
    cand_view.emplace(*snapshot);
  }
  r.cand_ids = &*cand_view;
  // The searches go by candidate ids through the matrix. Without one (a
  // host whose nodes carry their vectors, as over a JSON store) a search
  // scans the candidates themselves: only then are the candidate nodes
  // listed, the retrievable ones of the id set (a scope may name others).
  std::vector<NodePtr> candidate_nodes;
  // When the service can search by ids, candidate_nodes stays empty and the searches below get an
  // empty span.
  if (!embedding_service->searches_by_id_alone()) {
    candidate_nodes.reserve(r.cand_ids->size());
    r.cand_ids->for_each([&](const std::string& id) {
      if (!retrievable.contains(id)) return;
      if (auto node = node_map.get_raw(id)) candidate_nodes.push_back(std::move(node));
    });
  }
  const std::span<const NodePtr> seed_candidates(candidate_nodes);

  // ---- Seeding stage ----
  logger()->debug("[retrieve] finding seeds ({} candidates)...", seed_candidate_count);
  std::int64_t cov_limit = 0;
  if (r.resolved_ctx.coverage_harvest) {
    // A rank limit of 0 stands for max_results. With limit 0, max_results 20 and seed_count 30,
    // cov_limit is 20 but the search asks for 30, because _find_seeds is handed this same ranking
    // and needs enough of it.
    cov_limit = r.resolved_ctx.coverage_rank_limit != 0 ? r.resolved_ctx.coverage_rank_limit : r.resolved_ctx.max_results;
    r.coverage_scored = embedding_service->search_by_text(query, seed_candidates,
                                                          std::max(r.resolved_ctx.seed_count, cov_limit), 0.0,
                                                          r.cand_ids, &node_map);
    logger()->debug("[retrieve] CAH global ranking: {} nodes (limit {})", r.coverage_scored->size(), cov_limit);
  }
  if (r.resolved_ctx.coverage_harvest && r.resolved_ctx.coverage_lexical) {
    try {
      std::vector<std::string> lex_ids;
      // The limit applies before the filter, so ids outside the candidate set use up places and
      // fewer than cov_limit may remain.
      for (auto& id : lexical_ids(graph, query, cov_limit)) {
        if (r.cand_ids->contains(id)) lex_ids.push_back(std::move(id));
      }
      if (!lex_ids.empty()) {
        std::unordered_map<std::string, double> sim_by_id;
        if (r.coverage_scored) {
          for (const auto& [node, sim] : *r.coverage_scored) sim_by_id[node->id] = sim;
        }
        // Lexical hits that the coverage ranking didn't return still need a similarity to the
        // query. Just those are searched for, with top_k set to their number so that the limit
        // cuts none of them off.
        embeddings::NodeIdSet missing;
        for (const auto& id : lex_ids) {
          if (!sim_by_id.contains(id)) missing.insert(id);
        }
        if (!missing.empty()) {
          const embeddings::IdSetView missing_view(missing);
          for (const auto& [node, sim] : embedding_service->search_by_text(
                   query, {}, static_cast<std::int64_t>(missing.size()), 0.0, &missing_view, &node_map)) {
            sim_by_id[node->id] = sim;
          }
        }
        ScoredNodes lexical;
        // Walks lex_ids, not the similarity map, so the lexical ranking keeps its order. An id
        // without a node is dropped; one without a similarity stays in, with 0.0.
        for (const auto& id : lex_ids) {
          auto node = node_map.get_raw(id);
          if (!node) continue;
          auto it = sim_by_id.find(id);
          lexical.emplace_back(std::move(node), it == sim_by_id.end() ? 0.0 : it->second);
        }
        logger()->debug("[retrieve] lexical channel: {} BM25 candidates (limit {})", lexical.size(), cov_limit);
        r.lexical_scored = std::move(lexical);
      }
    } catch (const std::exception& e) {
      logger()->error(
          "[retrieve] lexical channel FAILED for query {}; fusing without it. Any measurement of the channel is "
          "now reading a broken arm as a negative result. ({})",
          tag, e.what());
      // Lexical results are an addition, so a failure here drops the channel and leaves seeding
      // and the coverage ranking as they are.
      r.lexical_scored.reset();
    }
  }

  r.seeds = _find_seeds(query, seed_candidates, r.resolved_ctx, r.cand_ids, &node_map,
                        r.coverage_scored ? &*r.coverage_scored : nullptr);
  logger()->debug("[retrieve] found {} seeds in {:.1f}s", r.seeds.size(), seconds_since(_clock, start_time));

  if (aux_seeding) {
    std::int64_t merged = 0;
    for (const auto& [id, weight] : *r.resolved_ctx.aux_seeds) {
      // An id the query already found as a seed keeps its own activation and sources. The
      // candidate check makes auxiliary seeds obey the domain scope too, and weights of zero or
      // less are ignored.
      if (id.empty() || r.seeds.contains(id) || weight <= 0.0 || !r.cand_ids->contains(id)) continue;
      auto node = node_map.get_raw(id);
      if (!node) continue;
      ActivatedNode entry;
      entry.node = std::move(node);
      entry.activation = weight;
      entry.is_seed = true;
      entry.activation_sources = {"workspace"};
      r.seeds.insert_or_assign(id, std::move(entry));
      ++merged;
    }
    if (merged > 0) logger()->debug("[retrieve] GWL-3 merged {} workspace aux seed(s)", merged);
  }

  const bool has_coverage = r.coverage_scored && !r.coverage_scored->empty();
  const bool has_lexical = r.lexical_scored && !r.lexical_scored->empty();
  // Having no seeds ends the recall only if the coverage and lexical lists are empty as well. If
  // either has entries, spreading is skipped and finish builds the result from them.
  if (r.seeds.empty() && !has_coverage && !has_lexical) {
    auto empty = std::make_shared<RetrievalResult>();
    empty->query = query;
    empty->seeds_found = 0;
    empty->processing_time_ms = seconds_since(_clock, start_time) * 1000.0;
    empty->domain_scoped_seeds = r.domain_scoped;
    if (r.retrieval_cache && r.pf2_embedding) {
      try {
        // The empty result is kept under the same embedding and shape key as a full one, so a
        // later lookup can return it without repeating the search. The projection cache isn't
        // given it.
        r.retrieval_cache->store(std::span<const double>(*r.pf2_embedding), empty, r.shape_key);
      } catch (const std::exception& e) {
        logger()->debug("[retrieve] PF-2 store (no-seeds) failed: {}", e.what());
      }
    }
    return empty;
  }

  if (!r.seeds.empty()) {
    // Seeds may be stubs from the node map: page them in before their
    // provenance and accessibility are read.
    materialize_entries(graph, r.seeds, [](auto& kv) -> NodePtr& { return kv.second.node; }, inputs.page_in, r.walk);
    const double t_spread = _clock.monotonic();
    // Applied after seeding, so the adjusted context governs spreading, harvest and finish but not
    // the choice of seeds. A recall without seeds doesn't get the adjustment.
    r.resolved_ctx = _cold_start_ctx(r.resolved_ctx, total_candidates);
    r.spread = _spread_activation(r.seeds, graph, r.resolved_ctx, total_candidates, r.effective_dag, r.walk);
    logger()->debug("[retrieve] spread: {:.1f}s ({} iterations, {} activated)", seconds_since(_clock, t_spread),
                   r.spread.iterations, r.spread.activation_map.size());
    const double t_harvest = _clock.monotonic();
    r.activated_nodes = _harvest_results(r.spread.activation_map, r.seeds, r.resolved_ctx, r.effective_dag,
                                         &graph.retrievable_ids());
    logger()->debug("[retrieve] harvest: {:.3f}s ({} nodes)", seconds_since(_clock, t_harvest), r.activated_nodes.size());
  }
  return finish(r);
}

// Turns the activated nodes into the result: fuse, cut to the window, page in, fill in
// similarities, then write back to the graph, build the rows and fill the caches. In a shared
// recall the steps before the hand-over must leave the graph unchanged; new writes belong after
// it.
RetrievalResultPtr GossipRetriever::finish(Recall& r) {
  core::MemoryGraph& graph = r.graph;
  const RetrievalContext& ctx = r.resolved_ctx;
  const std::string& tag = r.tag;
  std::int64_t coverage_only = 0;
  std::int64_t lexical_only = 0;
  const bool lexical_applied = r.lexical_scored && !r.lexical_scored->empty();
  // Harvested nodes are fused when coverage harvest is on and at least one of the two lists has
  // entries. Otherwise they go on in the order of the harvest.
  const bool fusion = ctx.coverage_harvest && ((r.coverage_scored && !r.coverage_scored->empty()) || lexical_applied);
  if (fusion) {
    std::unordered_set<std::string> seed_ids;
    for (const auto& [id, entry] : r.seeds) seed_ids.insert(id);
    // Stands in for a missing coverage list when only the lexical channel has results.
    static const ScoredNodes none;
    auto fused = _coverage_union(r.activated_nodes, r.coverage_scored ? *r.coverage_scored : none, ctx, &seed_ids,
                                 r.lexical_scored ? &*r.lexical_scored : nullptr, &graph.retrievable_ids());
    r.activated_nodes = std::move(fused.fused);
    coverage_only = fused.coverage_only;
    lexical_only = fused.lexical_only;
    logger()->debug("[retrieve] CAH fusion: {} nodes ({} coverage-only, {} lexical-only)", r.activated_nodes.size(),
                   coverage_only, lexical_only);
  }

  // A negative max_results is raised to 0 before the cast; cast directly, -1 would become a huge
  // number and let every node through. With 50 activated nodes, a maximum of 10 gives 10 rows and
  // -1 gives none.
  const std::size_t window =
      std::min<std::size_t>(r.activated_nodes.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, ctx.max_results)));
  // The span points into r.activated_nodes, so that vector must not grow, shrink or be reassigned
  // from here on.
  std::span<ActivatedNode> results(r.activated_nodes.data(), window);
  // The window's nodes may be stubs (fusion entries come from the node map).
  materialize_entries(graph, results, [](ActivatedNode& e) -> NodePtr& { return e.node; }, r.page_in, r.walk);
  std::vector<std::string> ids;
  ids.reserve(window);
  for (const auto& entry : results) ids.push_back(entry.node->id);

  const double build_start = _clock.monotonic();
  // Measured here and reported as processing_time_ms, so the similarity backfill, the write-backs
  // and the building of rows aren't included.
  const double elapsed_ms = (build_start - r.start_time) * 1000.0;

  std::unordered_map<std::string, double> similarity;
  if (r.coverage_scored) {
    for (const auto& [node, sim] : *r.coverage_scored) similarity[node->id] = sim;
  }
  if (r.lexical_scored) {
    // try_emplace keeps the value from the coverage ranking when a node is in both lists.
    for (const auto& [node, sim] : *r.lexical_scored) similarity.try_emplace(node->id, sim);
  }
  embeddings::NodeIdSet missing;
  // Rows reached by spreading alone may have no similarity to the query yet. They are collected so
  // that one search fills them all.
  for (const auto& id : ids) {
    if (!similarity.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    try {
      // The search resolves the ids it finds through a node map; only the
      // ids are read back. The graph's own map serves when it holds every
      // row's node, as it does unless one was dropped as vanished from the
      // store while the window was paged in: only then is a map of the rows'
      // nodes built, since a fresh map sets up its own interner's tables,
      // which costs far more than a search of a few ids.
      const core::NodeMap& held = graph.node_map();
      std::optional<core::NodeMap> own;
      if (!std::all_of(missing.begin(), missing.end(), [&](const std::string& id) { return held.contains(id); })) {
        own.emplace();
        for (const auto& entry : results) own->set(entry.node->id, entry.node);
      }
      const embeddings::IdSetView view(missing);
      for (const auto& [node, sim] : embedding_service->search_by_text(
               r.query, {}, static_cast<std::int64_t>(missing.size()), 0.0, &view, own ? &*own : &held)) {
        similarity[node->id] = sim;
      }
    } catch (const std::exception& e) {
      logger()->error(
          "[retrieve] raw-similarity backfill FAILED for query {}; the affected rows report raw_similarity=None "
          "(unknown) ({})",
          tag, e.what());
    }
  }

  if (r.walk != nullptr) {
    // The reads are done: the write-backs need the exclusive hold. The
    // window's records are looked up again under it (those the walk read
    // are installed first), as the exclusive path pages them in.
    r.peeking.reset();
    (*r.exclusive)();
    // The order matters: peeking ends first, since installing records changes the map, then the
    // exclusive hold is taken, and only then does the walk hand over what it read.
    r.walk->hand_over(*_learning_monitor);
    for (auto& entry : results) {
      // A full record that the walk doesn't own is the graph's already and stays. The walk's own
      // records, and entries that are still stubs, are looked up again; on a null answer the entry
      // keeps what it has.
      if (entry.node->_materialized && !r.walk->owns(entry.node)) continue;
      if (auto held = graph.get_node(entry.node->id)) entry.node = std::move(held);
    }
    r.walk = nullptr;
  }

  std::int64_t hub_count = 0;
  if (ctx.hub_dampening_enabled && !r.activated_nodes.empty()) {
    if (auto tracker = _hubness_tracker.load()) {
      // This recall is recorded before the factors are read. The count is only reported in the
      // result; it doesn't change the rows or their order here.
      tracker->record_retrieval(ids);
      for (const auto& id : ids) {
        if (tracker->get_dampening_factor(id) < 1.0) ++hub_count;
      }
    }
  }

  std::int64_t strengthened = 0;
  auto boost = [&](const ActivatedNode& entry, double amount) {
    // The record the map holds: a sealed node's opened copy would lose it.
    if (auto held = graph.node_map().get_raw(entry.node->id)) held->boost_accessibility(amount);
  };
  // The test looks at all activated nodes, not at the window. With two or more, the window's rows
  // are linked by co-access and each is boosted, a rescued one by rescue_restore_boost. With a
  // single node there is no pair to link, so edges_strengthened stays 0 and only a rescued row is
  // boosted.
  if (ctx.strengthen_on_retrieval && r.activated_nodes.size() > 1) {
    strengthened = graph.record_co_access(ids, ctx.strengthen_amount, false);
    for (const auto& entry : results) boost(entry, entry.rescued ? ctx.rescue_restore_boost : ctx.strengthen_amount);
  } else if (ctx.strengthen_on_retrieval) {
    for (const auto& entry : results) {
      if (entry.rescued) boost(entry, ctx.rescue_restore_boost);
    }
  }

  std::vector<std::string> clusters;
  {
    // Lists each cluster once, in the order of the first row that belongs to it.
    std::unordered_set<std::string> seen;
    for (const auto& entry : results) {
      if (entry.node->cluster_id && seen.insert(*entry.node->cluster_id).second) clusters.push_back(*entry.node->cluster_id);
    }
  }

  auto result = std::make_shared<RetrievalResult>();
  result->query = r.query;
  result->nodes.reserve(window);
  for (const auto& entry : results) {
    // Left empty when no search gave the node a similarity, which keeps "unknown" distinct from a
    // similarity of 0.
    std::optional<double> sim;
    if (auto it = similarity.find(entry.node->id); it != similarity.end()) sim = it->second;
    std::optional<double> confidence;
    if (r.effective_dag != nullptr) {
      const double f = _consensus_factor(entry.node->id, r.effective_dag, ctx.consensus_floor);
      const double floor = ctx.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR);
      // Stretches the range from floor to 1 onto 0 to 1: with floor 0.4, a factor of 0.7 gives 0.3
      // / 0.6 = 0.5, and a factor equal to the floor gives 0. A floor of 1 or more leaves no range
      // to divide by, so the confidence is 0.
      confidence = floor < 1.0 ? (f - floor) / (1.0 - floor) : 0.0;
    }
    result->nodes.push_back(make_result_row(entry, sim, confidence));
    if (entry.rescued) ++result->rescued_count;
  }
  // Counts the nodes before the cut to the window, so it can exceed the number of rows.
  // seeds_found likewise includes merged auxiliary seeds.
  result->total_activated = static_cast<std::int64_t>(r.activated_nodes.size());
  result->seeds_found = static_cast<std::int64_t>(r.seeds.size());
  result->iterations_run = r.spread.iterations;
  result->processing_time_ms = elapsed_ms;
  result->edges_strengthened = strengthened;
  result->clusters_activated = std::move(clusters);
  result->cross_cluster_spreads = r.spread.cross_cluster_spreads;
  result->consensus_enabled = r.effective_dag != nullptr;
  result->consensus_lookups = r.spread.consensus_lookups;
  if (r.adaptive_result) result->adaptive_params = r.adaptive_result->to_dict();
  result->activation_trace = std::move(r.spread.trace);
  result->hub_dampening_applied = hub_count;
  result->domain_scoped_seeds = r.domain_scoped;
  result->coverage_harvest_applied = fusion;
  result->coverage_only_added = coverage_only;
  result->lexical_channel_applied = lexical_applied;
  result->lexical_only_added = lexical_only;
  logger()->debug("[retrieve] build: {:.3f}s, total: {:.1f}s", seconds_since(_clock, build_start), elapsed_ms / 1000.0);

  // Both caches and the caller are handed this same pointer, so the result must be complete by
  // now.
  RetrievalResultPtr out = result;
  if (r.retrieval_cache && r.pf2_embedding) {
    try {
      r.retrieval_cache->store(std::span<const double>(*r.pf2_embedding), out, r.shape_key);
      logger()->debug("[retrieve] PF-2 stored query={} cache_size={}", tag, r.retrieval_cache->size());
    } catch (const std::exception& e) {
      logger()->debug("[retrieve] PF-2 store failed: {}", e.what());
    }
  }
  if (r.proj_cache != nullptr && r.cache_key) r.proj_cache->cache_activation(*r.cache_key, out);
  for (const auto& row : out->nodes) {
    if (row.node_id.empty()) continue;
    try {
      // Each row has its own try, so a failed record doesn't keep the remaining rows from being
      // recorded.
      graph.record_node_access(row.node_id);
    } catch (const std::exception&) {
      // An access record is best effort.
    }
  }
  return out;
}

// Recall from a known node instead of a query: the node is the single seed, and spreading and
// harvest run as they do for a query. No embedding, search or cache is involved, and this function
// makes no co-access links, boosts or access records.
RetrievalResultPtr GossipRetriever::retrieve_from_node(const std::string& node_id, core::MemoryGraph& graph,
                                                       const RetrievalContext* context,
                                                       ConsensusDagPtr consensus_dag) {
  const double start_time = _clock.monotonic();
  const RetrievalContext defaults;
  const RetrievalContext& ctx = context ? *context : defaults;
  const ConsensusDag* dag = consensus_dag ? consensus_dag.get() : _consensus_dag.get();
  auto result = std::make_shared<RetrievalResult>();
  result->query = "node:" + node_id;
  result->query_embedding_generated = false;

  auto start = graph.get_node(node_id);
  // An unknown id isn't an error: the result comes back without rows, carrying just the query
  // label and the time taken.
  if (!start) {
    result->processing_time_ms = seconds_since(_clock, start_time) * 1000.0;
    return result;
  }
  ActivationMap seeds;
  ActivatedNode seed;
  seed.node = start;
  // Full activation, as there is no similarity to derive a weight from.
  seed.activation = 1.0;
  seed.is_seed = true;
  seed.activation_sources = {"start_node"};
  seeds.insert_or_assign(node_id, std::move(seed));

  const auto total = static_cast<std::int64_t>(graph.retrievable_ids().size());
  const auto adaptive = _resolve_adaptive_params(ctx, dag, total);
  // The same order as for a query: adaptive parameters first, then the cold-start adjustment on
  // top of them.
  const RetrievalContext resolved = _cold_start_ctx(_apply_adaptive_params(ctx, adaptive), total);
  SpreadOutcome spread = _spread_activation(seeds, graph, resolved, total, dag);
  RetrievalContext exclude_start = resolved;
  // Changed in a copy and after spreading, so the start node still spreads activation but doesn't
  // come back as one of its own results.
  exclude_start.set_include_seeds_in_results(false);
  std::vector<ActivatedNode> activated =
      _harvest_results(spread.activation_map, seeds, exclude_start, dag, &graph.retrievable_ids());

  const std::size_t window =
      std::min<std::size_t>(activated.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, resolved.max_results)));
  std::span<ActivatedNode> results(activated.data(), window);
  // With neither page_in nor a walk, the window's stubs are paged into the graph itself.
  materialize_entries(graph, results, [](ActivatedNode& e) -> NodePtr& { return e.node; }, {});

  std::int64_t hub_count = 0;
  if (resolved.hub_dampening_enabled && !activated.empty()) {
    if (auto tracker = _hubness_tracker.load()) {
      std::vector<std::string> ids;
      for (const auto& entry : results) ids.push_back(entry.node->id);
      tracker->record_retrieval(ids);
      for (const auto& id : ids) {
        if (tracker->get_dampening_factor(id) < 1.0) ++hub_count;
      }
    }
  }
  std::unordered_set<std::string> seen;
  for (const auto& entry : results) {
    if (entry.node->cluster_id && seen.insert(*entry.node->cluster_id).second) {
      result->clusters_activated.push_back(*entry.node->cluster_id);
    }
  }
  result->processing_time_ms = seconds_since(_clock, start_time) * 1000.0;
  for (const auto& entry : results) {
    std::optional<double> confidence;
    if (dag != nullptr) {
      const double f = _consensus_factor(entry.node->id, dag, resolved.consensus_floor);
      const double floor = resolved.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR);
      // The same rescaling as in finish; without a DAG the confidence stays empty.
      confidence = floor < 1.0 ? (f - floor) / (1.0 - floor) : 0.0;
    }
    // There is no query text to compare with, so the raw similarity is passed as unknown.
    result->nodes.push_back(make_result_row(entry, std::nullopt, confidence, true));
  }
  result->total_activated = static_cast<std::int64_t>(activated.size());
  result->seeds_found = 1;
  result->iterations_run = spread.iterations;
  result->cross_cluster_spreads = spread.cross_cluster_spreads;
  result->consensus_enabled = dag != nullptr;
  result->consensus_lookups = spread.consensus_lookups;
  if (adaptive) result->adaptive_params = adaptive->to_dict();
  result->activation_trace = std::move(spread.trace);
  result->hub_dampening_applied = hub_count;
  return result;
}

}  // namespace vorna::retrieval
