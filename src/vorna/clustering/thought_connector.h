#pragma once

// Thought connectors: link one memory node to the nodes it is related to.
// A connector ranks candidate nodes (`find_connections`) and builds a new
// typed, weighted edge for each accepted one (`create_edge`); the
// connection pass `connect` ties them together and returns the result with
// the new edges, which it stores nowhere. The memory graph's connect-on-add
// entries call it and add the edges:
//
//   #include "vorna/core/graph_collaborators.h"
//   auto connector = clustering::create_thought_connector();
//   graph.connect_node<clustering::ThoughtConnector, clustering::ConnectionContext>(id, *connector, &context);
//
// Two connectors exist: RuleBasedConnector (shared entities, domains and
// content words) and EmbeddingBasedConnector (embedding similarity through
// an embedding service).

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/record.h"

namespace vorna::embeddings {
class EmbeddingService;
}

namespace vorna::clustering {

// The outcome of one connection pass (shared with the memory graph).
using ConnectionResult = core::ConnectionResult;

// The settings of one connection pass. A plain value with public fields;
// `validate<ConnectionContext>(values)` builds one from named values and
// refuses a value outside its (inclusive) bounds with a ValidationError.
// Assigning a field later is not checked.
struct ConnectionContext {
  double similar_to_threshold = 0.7;   // 0..1; at or above it a candidate is SIMILAR_TO
  double semantic_threshold = 0.5;     // 0..1; handed to determine_relationship_type
  double minimum_threshold = 0.3;      // 0..1; the lowest similarity a candidate may have
  std::int64_t max_connections = 5;    // 1..50; candidates one pass handles
  std::int64_t max_candidates_to_consider = 20;  // 1..100; candidates a connector returns
  double initial_weight_multiplier = 1.0;        // 0.1..2.0; similarity -> initial edge weight
  double strengthen_amount = 0.1;                // 0.01..0.5; read by no operation
  std::vector<std::string> exclude_node_ids;     // never returned as candidates
  bool only_active_nodes = true;                 // only retrievable candidates
  bool require_embeddings = false;               // embedding connector: only candidates with a vector
  std::optional<std::string> session_id;         // carried, read by no operation
  Timestamp timestamp = Timestamp::now();        // when the settings were made (UTC)

  bool operator==(const ConnectionContext&) const = default;
  static const core::RecordSchema<ConnectionContext>& schema();
};

// One ranked candidate of a pass. A plain value, not validated.
struct ConnectionCandidate {
  std::shared_ptr<core::MemoryNode> target_node;
  double similarity = 0.0;
  core::RelationshipType relationship_type = core::RelationshipType::SEMANTIC;
  std::string reasoning;
  std::vector<std::string> shared_entities;
  std::vector<std::string> shared_domains;

  ConnectionCandidate(std::shared_ptr<core::MemoryNode> target_node, double similarity,
                      core::RelationshipType relationship_type, std::string reasoning,
                      std::vector<std::string> shared_entities = {}, std::vector<std::string> shared_domains = {});

  // Field by field; target nodes compare by their node maps.
  bool operator==(const ConnectionCandidate& other) const;
};

// The abstract connector. Holds nothing of its own; one connector serves any
// number of passes. Thread-safety: a pass changes no connector state, so
// passes may run on several threads at once when the connector's own
// collaborators (the embedding service) allow it.
class ThoughtConnector {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;
  using EdgePtr = std::shared_ptr<core::MemoryEdge>;

  virtual ~ThoughtConnector() = default;
  ThoughtConnector(const ThoughtConnector&) = delete;
  ThoughtConnector& operator=(const ThoughtConnector&) = delete;

  // The candidates worth linking `node` to, best first. A null context
  // stands for one with every default.
  virtual std::vector<ConnectionCandidate> find_connections(const NodePtr& node, const std::vector<NodePtr>& candidates,
                                                            const ConnectionContext* context = nullptr) const = 0;
  // A new edge (stored nowhere) from `source_node` to `target_node` for
  // `candidate`.
  virtual EdgePtr create_edge(const NodePtr& source_node, const NodePtr& target_node,
                              const ConnectionCandidate& candidate, const ConnectionContext* context = nullptr) const = 0;

  // One connection pass: ranks the candidates, handles the first
  // `max_connections` of them (a pair already linked by an existing edge in
  // either direction, or earlier in this pass, counts as already existing;
  // any other gets a new edge) and returns the result with the new edges in
  // creation order. Errors of the two operations above propagate; nothing
  // is then returned.
  std::pair<ConnectionResult, std::vector<EdgePtr>> connect(const NodePtr& node, const std::vector<NodePtr>& candidates,
                                                            const std::vector<EdgePtr>& existing_edges = {},
                                                            const ConnectionContext* context = nullptr) const;

  // The summary text of a pass over the found `candidates` that created
  // the `created` edges.
  static std::string _build_reasoning(const core::MemoryNode& node, const std::vector<ConnectionCandidate>& candidates,
                                      const std::vector<EdgePtr>& created);

  // SIMILAR_TO at or above `similar_to_threshold`, SEMANTIC below it
  // (`semantic_threshold` does not change the answer).
  static core::RelationshipType determine_relationship_type(double similarity, double similar_to_threshold = 0.7,
                                                            double semantic_threshold = 0.5);

 protected:
  ThoughtConnector() = default;
};

// ---- Rule-based connector ---------------------------------------------------------------

// Relates two nodes by the Jaccard overlaps of their entities, domains and
// content words, combined with three weights (stored as given: neither
// bounded nor normalised).
class RuleBasedConnector : public ThoughtConnector {
 public:
  explicit RuleBasedConnector(double entity_weight = 0.4, double domain_weight = 0.3, double content_weight = 0.3);

  // Scores every candidate but the node itself, excluded ids and (with
  // `only_active_nodes`) non-retrievable nodes; keeps those at or above
  // `minimum_threshold`, best first (stable), at most
  // `max_candidates_to_consider`.
  std::vector<ConnectionCandidate> find_connections(const NodePtr& node, const std::vector<NodePtr>& candidates,
                                                    const ConnectionContext* context = nullptr) const override;
  // Weight min(1, max(0, similarity * multiplier)); subtype
  // "shared_entities", else "shared_domain", else "content_overlap".
  EdgePtr create_edge(const NodePtr& source_node, const NodePtr& target_node, const ConnectionCandidate& candidate,
                      const ConnectionContext* context = nullptr) const override;

  // |a ∩ b| / |a ∪ b|; 0.0 when both are empty.
  static double _jaccard_similarity(const std::vector<std::string>& set_a, const std::vector<std::string>& set_b);
  static std::string _build_candidate_reasoning(double similarity, double entity_score, double domain_score,
                                                double content_score, const std::vector<std::string>& shared_entities,
                                                const std::vector<std::string>& shared_domains);

  double entity_weight;
  double domain_weight;
  double content_weight;
};

// ---- Embedding-based connector --------------------------------------------------------------

namespace thought_connector {

// What the embedding-based connector needs of an embedding service.
// Similarities are on the service's [0, 1] scale, (cosine + 1) / 2.
class EmbeddingServiceProtocol {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;
  virtual ~EmbeddingServiceProtocol() = default;

  // Gives the node its content embedding; false when the service declined.
  virtual bool embed_node(const NodePtr& node, bool force) = 0;
  virtual double similarity(const NodePtr& node_a, const NodePtr& node_b) = 0;
  // The candidates most similar to `query_node`, best first, at most
  // `top_k`, each at or above `threshold`. Throws when the query node has
  // no embedding.
  virtual std::vector<std::pair<NodePtr, double>> find_similar(const NodePtr& query_node,
                                                               const std::vector<NodePtr>& candidates,
                                                               std::int64_t top_k, double threshold,
                                                               bool exclude_self) = 0;
};

// The process's EmbeddingService seen through the protocol: each call is
// passed on unchanged. Shares the service with its owner. Thread-safety:
// the service's own (its node operations run under the graph mutex, which
// the caller of a connection pass holds).
class EmbeddingServiceAdapter : public EmbeddingServiceProtocol {
 public:
  explicit EmbeddingServiceAdapter(std::shared_ptr<embeddings::EmbeddingService> service);

  bool embed_node(const NodePtr& node, bool force) override;
  double similarity(const NodePtr& node_a, const NodePtr& node_b) override;
  std::vector<std::pair<NodePtr, double>> find_similar(const NodePtr& query_node,
                                                       const std::vector<NodePtr>& candidates, std::int64_t top_k,
                                                       double threshold, bool exclude_self) override;

  const std::shared_ptr<embeddings::EmbeddingService>& service() const noexcept { return _service; }

 private:
  std::shared_ptr<embeddings::EmbeddingService> _service;
};

// A provider of text embeddings as this module describes one: its vector
// length and the embedding of one text.
template <class P>
concept EmbeddingProvider = requires(P& provider, const std::string& text) {
  { provider.dimension() } -> std::convertible_to<std::int64_t>;
  provider.embed(text);
};

}  // namespace thought_connector

// Relates nodes by the similarity of their content embeddings, which the
// embedding service computes and ranks. The service is shared with its
// owner; the connector neither closes nor changes it beyond embedding the
// source node when it has no vector.
class EmbeddingBasedConnector : public ThoughtConnector {
 public:
  explicit EmbeddingBasedConnector(std::shared_ptr<thought_connector::EmbeddingServiceProtocol> embedding_service);

  // Embeds the node first when it has no vector, filters the candidates,
  // and turns the service's find_similar answer into candidates in its
  // order. Throws what the service throws (a node it could not embed).
  std::vector<ConnectionCandidate> find_connections(const NodePtr& node, const std::vector<NodePtr>& candidates,
                                                    const ConnectionContext* context = nullptr) const override;
  // Weight min(1, max(0, similarity * multiplier)); subtype
  // "shared_entities", else "shared_domain", else "high_similarity" at or
  // above `similar_to_threshold`, else none.
  EdgePtr create_edge(const NodePtr& source_node, const NodePtr& target_node, const ConnectionCandidate& candidate,
                      const ConnectionContext* context = nullptr) const override;

  // The candidates in order, without the source, excluded ids,
  // non-retrievable nodes (with `only_active_nodes`) and nodes without a
  // vector (with `require_embeddings`).
  static std::vector<NodePtr> _filter_candidates(const std::vector<NodePtr>& candidates, const std::string& source_id,
                                                 const ConnectionContext& context);
  static std::string _build_candidate_reasoning(double similarity, core::RelationshipType relationship_type,
                                                const std::vector<std::string>& shared_entities,
                                                const std::vector<std::string>& shared_domains);

  std::shared_ptr<thought_connector::EmbeddingServiceProtocol> embedding_service;
};

// An EmbeddingBasedConnector over `embedding_service` when one is given;
// otherwise a RuleBasedConnector with the default weights when
// `use_rules_fallback`. Throws InvalidValueError ("No embedding service
// provided and rule-based fallback disabled") otherwise.
std::unique_ptr<ThoughtConnector> create_thought_connector(
    std::shared_ptr<thought_connector::EmbeddingServiceProtocol> embedding_service = nullptr,
    bool use_rules_fallback = true);

}  // namespace vorna::clustering
