#pragma once

// The collaborators the engine drives through small interfaces: the
// embedding side, the retriever, the cross-encoder stage, the time helpers
// of recall, and the optional extension. Each has a default that the engine
// builds when none is given; tests hand in fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/agents/gossip_retriever_records.h"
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

// A node look-up by id (null for none). The engine's look-ups take the
// graph mutex themselves.
using NodeLookupFn = std::function<NodePtr(const std::string&)>;

// (other end's id, relationship kind text) of every edge at a node.
using SubjectEdgesFn = std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)>;

// The recall settings and their module constants are the retriever's.
using agents::RetrievalContext;
using agents::DEFAULT_COVERAGE_LEXICAL;
using agents::DEFAULT_MAX_RESULTS;
using agents::DEFAULT_SEED_COUNT;
using agents::DEFAULT_SUPERSEDED_RANK_PENALTY;
using agents::DEFAULT_SUPERSEDED_SEED_FACTOR;
using agents::MAX_RESULTS_CEILING;
using agents::SEED_COUNT_CEILING;
using embeddings::EmbeddingService;

// ---- Retriever ---------------------------------------------------------------------------

// One recall over the graph. Called with the graph mutex held.
class RecallRetriever {
 public:
  virtual ~RecallRetriever() = default;
  // The rows of one recall in ranking order, at most context.max_results.
  virtual RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                                 const RetrievalContext& context) = 0;
};

// ---- Cross-encoder stage -------------------------------------------------------------------

// The cross-encoder reordering of a recall pool and its settings, which are
// read afresh at every call. Thread-safety: every member from any thread.
class RecallReranker {
 public:
  virtual ~RecallReranker() = default;
  // Whether reranking is switched on.
  virtual bool enabled() = 0;
  // Whether the model is loaded or can be loaded.
  virtual bool available() = 0;
  // Loads the model; run on the prewarm thread.
  virtual void prewarm() = 0;
  // Rows reranked at most.
  virtual std::int64_t depth() = 0;
  // Positions a superseded memory is pushed down after reranking.
  virtual std::int64_t superseded_penalty() = 0;
  // The same rows, the head reordered; the given order when it cannot score.
  virtual RetrievalRows rerank_pool(const std::string& query, const RetrievalRows& pool,
                                    const NodeLookupFn& get_node, std::int64_t superseded_penalty) = 0;
};

// ---- Time helpers of recall -------------------------------------------------------------------

// Reading a recall against a point in time. Pure functions over their
// arguments; node look-ups go through the given function.
class RecallTime {
 public:
  virtual ~RecallTime() = default;
  // The instant of an ISO-8601 value (a year or year-month stands for its
  // start, or with `end` for its last instant); nothing for null or blank
  // text. Throws InvalidValueError ("not an ISO-8601 date: x") for text that
  // is no date.
  virtual std::optional<Timestamp> parse_iso(const Json& value, bool end = false) = 0;
  // The end of the day, month or year an "as of" phrase names; never throws.
  virtual std::optional<Timestamp> parse_as_of(const std::string& text) = 0;
  // Whether the text asks for chronological order.
  virtual bool is_chronological(const std::string& text) = 0;
  virtual bool valid_at(const core::MemoryNode& node, Timestamp t) = 0;
  // The rows valid at `t` first, then the others, each group in its order.
  virtual RetrievalRows partition_by_validity(const RetrievalRows& rows, const NodeLookupFn& get_node,
                                              Timestamp t) = 0;
  // (rows, ordered): time order when the rows form one subject's sequence.
  virtual std::pair<RetrievalRows, bool> chronological_view(const RetrievalRows& rows, const NodeLookupFn& get_node,
                                                            const SubjectEdgesFn& edges) = 0;
};

// ---- Write grading -----------------------------------------------------------------------------

// Grades what a write declares about itself. Pure; any thread.
class WriteGrader {
 public:
  virtual ~WriteGrader() = default;
  // Sets the node's epistemic class, confidence, verified flag and method
  // from its content and the caller's declared class and confidence.
  virtual void grade(core::MemoryNode& node, const std::string& content, const Json& declared,
                     const Json& declared_confidence) = 0;
  // Counts one more confirmation by another source and re-derives the class.
  virtual void record_corroboration(core::MemoryNode& node) = 0;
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
  std::function<std::unique_ptr<RecallReranker>()> reranker;
  std::function<std::unique_ptr<RecallTime>()> time;
  std::function<std::unique_ptr<WriteGrader>()> grader;
};

// The defaults.
std::unique_ptr<RecallRetriever> default_retriever(EmbeddingService& service);
std::unique_ptr<RecallReranker> default_reranker();
std::unique_ptr<RecallTime> default_recall_time();
std::unique_ptr<WriteGrader> default_write_grader();

}  // namespace vorna::server
