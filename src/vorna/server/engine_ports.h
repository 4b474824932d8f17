#pragma once

// The seams of the engine: the retriever of recall (the spreading-activation
// retriever by default; tests hand in a recording fake) and the optional
// extension with its process-wide factory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/retrieval/gossip_retriever_records.h"
#include "vorna/embeddings/service.h"

namespace vorna::core {
class MemoryGraph;
class MemoryNode;
class MemoryEdge;
}  // namespace vorna::core

namespace vorna::server {

using NodePtr = std::shared_ptr<core::MemoryNode>;
using EdgePtr = std::shared_ptr<core::MemoryEdge>;

// Recall rows as the retriever writes them ("node_id", "content",
// "activation", "raw_similarity", ...), in ranking order.
using RetrievalRows = std::vector<Json>;

// The recall settings and their module constants are the retriever's.
using retrieval::RetrievalContext;
using retrieval::DEFAULT_COVERAGE_LEXICAL;
using retrieval::DEFAULT_MAX_RESULTS;
using retrieval::DEFAULT_SEED_COUNT;
using retrieval::DEFAULT_SUPERSEDED_RANK_PENALTY;
using retrieval::DEFAULT_SUPERSEDED_SEED_FACTOR;
using retrieval::MAX_RESULTS_CEILING;
using retrieval::SEED_COUNT_CEILING;
using embeddings::EmbeddingService;

// ---- Retriever ---------------------------------------------------------------------------

// One recall over the graph. Owned by the engine.
class RecallRetriever {
 public:
  virtual ~RecallRetriever() = default;
  // Embeds `query` ahead of its recall, so that the provider's text cache
  // answers the recall's own embedding: with the model in a worker process
  // this is mostly waiting, and the engine runs it (and prepare) before the
  // recall takes one of its places for recalls at work. Called without any
  // engine lock; errors pass.
  virtual void embed_query(const std::string& /*query*/) {}
  // Work that must not run under the graph mutex before a recall of
  // `query` with `context` (the recall's exact scan of the matrix, with the
  // query's vector that embed_query left in the provider's text cache).
  // Called without any engine lock; errors pass.
  virtual void prepare(const std::string& /*query*/, const RetrievalContext& /*context*/) {}
  // The rows of one recall in ranking order, at most context.max_results.
  // Called without any engine lock or graph hold: the retriever takes the
  // graph mutex (MemoryGraph::access_mutex()) itself for what it reads or
  // changes of the graph, exclusively unless it keeps to the graph's
  // shared-safe calls. Errors pass.
  virtual RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                                 const RetrievalContext& context) = 0;
};

// ---- Extension ------------------------------------------------------------------------------------

// What an extension formed for one node or a window of nodes.
struct FormationResult {
  std::vector<EdgePtr> created;
  std::vector<std::string> evicted_edge_ids;
};

// The optional engine extension: forms edges for new nodes, hears of
// forgotten nodes and may supply the recall settings. Owned by the engine;
// writes and forget call it under the engine's writer lock, recall without.
class EngineExtension {
 public:
  virtual ~EngineExtension() = default;
  virtual FormationResult on_ingest(core::MemoryGraph& graph, const NodePtr& node) = 0;
  // Whether on_ingest_batch is offered.
  virtual bool has_on_ingest_batch() const { return false; }
  virtual FormationResult on_ingest_batch(core::MemoryGraph& graph, const std::vector<NodePtr>& nodes);
  virtual void on_forget(const std::vector<std::string>& node_ids) = 0;
  // The recall settings for a recall of `max_results` rows, or nothing for
  // the engine's default.
  virtual std::optional<RetrievalContext> retrieval_context(std::int64_t max_results);
};

// Builds the extension over the engine's embedding side and graph; null
// means none.
using ExtensionFactory =
    std::function<std::unique_ptr<EngineExtension>(EmbeddingService& service, core::MemoryGraph& graph)>;

// Installs the process-wide extension factory; an empty one means no
// extension module is present. Returns the factory it replaced.
ExtensionFactory set_extension_factory(ExtensionFactory factory);
// The installed factory (empty when none).
ExtensionFactory extension_factory();

// ---- Collaborator factories ----------------------------------------------------------------------

// How the engine builds its collaborators in initialize; an empty member
// builds the default.
struct EngineCollaborators {
  std::function<std::unique_ptr<RecallRetriever>(EmbeddingService&)> retriever;
  // The embedding provider; empty: the one the engine's provider name selects.
  std::function<embeddings::EmbeddingProvider()> provider;
  // Whether the start readies the reranker's model ahead of the first
  // recall. An engine that only writes (a switch) never recalls, so it goes
  // without and loads no model.
  bool prewarm_reranker = true;
  // A seam for tests: called on the boot's index completion's thread once
  // a whole read of the stored index fields has answered the writes
  // waiting on it, before its rows are filled in. It may block: the
  // completion then waits, holding no lock.
  std::function<void()> index_rows_answered;
};

// The default retriever: GossipRetriever over the engine's embedding
// service, which must outlive it.
std::unique_ptr<RecallRetriever> default_retriever(EmbeddingService& service);

}  // namespace vorna::server
