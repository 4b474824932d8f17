/*
 * Scores candidate nodes against one memory node and turns the best matches into new weighted
 * edges. The pass in connect asks the connector for a ranked list, walks its head, skips pairs
 * that are already linked and has the connector build an edge for each remaining one. The
 * rule-based connector scores by set overlap itself, while the embedding-based one leaves scoring
 * and ranking to a service, reached through an adapter. Both finish in the same edge builder, so
 * weights and metadata follow one rule. The walk relies on the list being sorted best first, and
 * the new edges are handed back for the caller to store.
 */
#include "vorna/clustering/thought_connector.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/text.h"
#include "vorna/core/ordered_map.h"
#include "vorna/embeddings/service.h"

namespace vorna::clustering {

// Checks at compile time that the connector and its context fit the interface the core layer
// expects, so a changed signature fails here and not inside a template instantiated elsewhere.
static_assert(core::ThoughtConnectorFor<ThoughtConnector, ConnectionContext>);

namespace {

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// The distinct entries of `items`, in their first order.
std::vector<std::string> ordered_set(const std::vector<std::string>& items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& item : items) {
    // insert reports true only for the first occurrence, so b, a, b becomes b, a. The overlap
    // scores need this, because they take vector sizes as set sizes.
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

// The entries of `a` (in its order) that `b` also holds; both distinct.
std::vector<std::string> intersection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The hash set serves only for lookups; the result follows the order of `a`, which decides which
  // three shared names a reasoning text shows.
  const std::unordered_set<std::string> in_b(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& item : a) {
    if (in_b.contains(item)) out.push_back(item);
  }
  return out;
}

// The distinct words of a content: lower-cased, split at white space.
std::vector<std::string> word_set(const std::string& content) { return ordered_set(py_split(unicode_lower(content))); }

// The first three entries joined by ", ".
std::string first_three(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    // The separator goes before every entry but the first, so one entry has no comma and an empty
    // list gives an empty string.
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// Last step of both create_edge methods: the connectors differ only in the subtype they pass in.
// An empty optional leaves the edge without a subtype.
ThoughtConnector::EdgePtr build_edge(const core::MemoryNode& source, const core::MemoryNode& target,
                                     const ConnectionCandidate& candidate, const ConnectionContext& context,
                                     std::optional<std::string> subtype) {
  // The clamp is needed because the product can leave 0..1: similarity 0.8 with multiplier 1.5
  // gives 1.2 and is stored as 1.0, while multiplier 0.5 gives 0.4. Rule-based similarities can
  // also be negative or above 1 when the connector was built with unusual weights.
  const double weight = std::min(1.0, std::max(0.0, candidate.similarity * context.initial_weight_multiplier));
  core::RelationshipMetadata relationship;
  relationship.type = candidate.relationship_type;
  relationship.subtype = std::move(subtype);
  // The link holds both ways, which matches connect treating an existing edge in either direction
  // as the same pair.
  relationship.bidirectional = true;
  // Validated construction seeds the structural weight from `current`.
  Json weights = Json::object();
  // A new edge has no history yet, so its current, initial and peak weights all start at the same
  // clamped value.
  weights["current"] = weight;
  weights["initial"] = weight;
  weights["peak"] = weight;
  return std::make_shared<core::MemoryEdge>(source.id, target.id, relationship,
                                            core::validate<core::WeightMetadata>(weights));
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

const core::RecordSchema<ConnectionContext>& ConnectionContext::schema() {
  using R = ConnectionContext;
  using core::field;
  using core::Range;
  // The function-local static is built once, on the first call, and initialised safely even if
  // several threads arrive together; later calls return the same schema. Fields listed without a
  // Range carry no numeric bounds.
  static const auto s = core::metadata_model<R>(
      "ConnectionContext", {
                               field("similar_to_threshold", &R::similar_to_threshold, Range::between(0.0, 1.0)),
                               field("semantic_threshold", &R::semantic_threshold, Range::between(0.0, 1.0)),
                               field("minimum_threshold", &R::minimum_threshold, Range::between(0.0, 1.0)),
                               field("max_connections", &R::max_connections, Range::between(1, 50)),
                               field("max_candidates_to_consider", &R::max_candidates_to_consider,
                                     Range::between(1, 100)),
                               field("initial_weight_multiplier", &R::initial_weight_multiplier,
                                     Range::between(0.1, 2.0)),
                               field("strengthen_amount", &R::strengthen_amount, Range::between(0.01, 0.5)),
                               field("exclude_node_ids", &R::exclude_node_ids),
                               field("only_active_nodes", &R::only_active_nodes),
                               field("require_embeddings", &R::require_embeddings),
                               field("session_id", &R::session_id),
                               field("timestamp", &R::timestamp),
                           });
  return s;
}

// The parameters have the same names as the fields: inside each initialiser's parentheses the name
// means the parameter, which is taken by value and moved into the field.
ConnectionCandidate::ConnectionCandidate(std::shared_ptr<core::MemoryNode> target_node, double similarity,
                                         core::RelationshipType relationship_type, std::string reasoning,
                                         std::vector<std::string> shared_entities,
                                         std::vector<std::string> shared_domains)
    : target_node(std::move(target_node)),
      similarity(similarity),
      relationship_type(relationship_type),
      reasoning(std::move(reasoning)),
      shared_entities(std::move(shared_entities)),
      shared_domains(std::move(shared_domains)) {}

bool ConnectionCandidate::operator==(const ConnectionCandidate& other) const {
  // The same pointer, or two null pointers, match at once without building node maps. When just
  // one side is null the inner null checks make the result false before anything is dereferenced.
  const bool same_target = target_node == other.target_node ||
                           (target_node && other.target_node && target_node->to_dict() == other.target_node->to_dict());
  // Similarity is compared exactly, with no tolerance, so two scores that print alike can still
  // differ.
  return same_target && similarity == other.similarity && relationship_type == other.relationship_type &&
         reasoning == other.reasoning && shared_entities == other.shared_entities &&
         shared_domains == other.shared_domains;
}

// ---- The connection pass ---------------------------------------------------------------------

std::pair<ConnectionResult, std::vector<ThoughtConnector::EdgePtr>> ThoughtConnector::connect(
    const NodePtr& node, const std::vector<NodePtr>& candidates, const std::vector<EdgePtr>& existing_edges,
    const ConnectionContext* context) const {
  // The steady clock is used because a change of the system time during the pass cannot distort
  // the measured duration.
  const auto start = std::chrono::steady_clock::now();
  // Must live as long as `ctx`, which refers to it when no context is given. A caller's context is
  // used by reference and not copied.
  const ConnectionContext defaults;
  const ConnectionContext& ctx = context != nullptr ? *context : defaults;

  // Holds ordered id pairs. Each existing edge is entered in both directions, so one lookup with
  // this node's id first finds a link whichever way the edge points.
  std::unordered_set<std::pair<std::string, std::string>, core::StringPairHash> linked;
  for (const EdgePtr& edge : existing_edges) {
    linked.emplace(edge->source_node, edge->target_node);
    linked.emplace(edge->target_node, edge->source_node);
  }

  // Passes the resolved context on, so ranking and edge creation work from the same settings.
  // Existing links play no part in the ranking and are checked only afterwards.
  const std::vector<ConnectionCandidate> found = find_connections(node, candidates, &ctx);
  std::vector<EdgePtr> created;
  std::vector<Json> details;
  std::int64_t already = 0;

  // The limit counts candidates looked at, not edges made: with 8 found, a limit of 5 and 2 of the
  // first five already linked, 3 edges are created and the sixth candidate is not tried. The inner
  // max comes before the cast because fields can be assigned unchecked, and a negative limit would
  // otherwise become a huge unsigned number.
  const std::size_t handled =
      std::min(found.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, ctx.max_connections)));
  for (std::size_t i = 0; i < handled; ++i) {
    const ConnectionCandidate& candidate = found[i];
    std::pair<std::string, std::string> pair(node->id, candidate.target_node->id);
    Json detail = Json::object();
    detail["target_id"] = candidate.target_node->id;
    detail["similarity"] = candidate.similarity;
    // Also catches a target listed twice in this pass, since the first occurrence has added its
    // pair below. Such an entry gets a detail record without an edge id or relationship type.
    if (linked.contains(pair)) {
      ++already;
      detail["status"] = "already_exists";
      details.push_back(std::move(detail));
      continue;
    }
    // An exception here leaves the whole pass, and the edges built so far are released with the
    // local vector.
    EdgePtr edge = create_edge(node, candidate.target_node, candidate, &ctx);
    created.push_back(edge);
    // One direction is enough here, because every lookup in this loop has this node's id first.
    // The pair is moved, so it must not be read after this line.
    linked.insert(std::move(pair));
    detail["relationship_type"] = std::string(core::to_string(candidate.relationship_type));
    detail["edge_id"] = edge->id;
    detail["status"] = "created";
    details.push_back(std::move(detail));
  }
  // Taken before the result is put together, so the time covers ranking and edge creation but not
  // the summary.
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  ConnectionResult result;
  result.source_node_id = node->id;
  // Counts everything the ranking returned, which can exceed the number of detail records: 8 found
  // with a limit of 5 gives 8 here and 5 details.
  result.candidates_found = static_cast<std::int64_t>(found.size());
  result.edges_created = static_cast<std::int64_t>(created.size());
  result.edges_already_existed = already;
  for (const EdgePtr& edge : created) result.created_edge_ids.push_back(edge->id);
  result.candidate_details = std::move(details);
  // Has to run before the return statement, which moves `created` away.
  result.reasoning = _build_reasoning(*node, found, created);
  result.processing_time_ms = elapsed_ms;
  return {std::move(result), std::move(created)};
}

std::string ThoughtConnector::_build_reasoning(const core::MemoryNode& node,
                                               const std::vector<ConnectionCandidate>& candidates,
                                               const std::vector<EdgePtr>& created) {
  if (candidates.empty()) {
    return "No suitable connections found for node '" + utf8_cut(node.content, 50) + "...'";
  }
  std::string text = "Found " + std::to_string(candidates.size()) + " potential connections.";
  if (!created.empty()) {
    text += " Created " + std::to_string(created.size()) + " new edges.";
    // The front entry is the highest because the candidates arrive best first. It is the best of
    // all found, so it may be one that was already linked and got no edge in this pass.
    text += " Highest similarity: " + two_decimals(candidates.front().similarity);
  } else {
    text += " No new edges created (already connected or below threshold).";
  }
  return text;
}

// Only labels a candidate and rejects none: the minimum threshold has been applied before this is
// called, by the rule-based loop or by the embedding service.
core::RelationshipType ThoughtConnector::determine_relationship_type(double similarity, double similar_to_threshold,
                                                                     double /*semantic_threshold*/) {
  return similarity >= similar_to_threshold ? core::RelationshipType::SIMILAR_TO : core::RelationshipType::SEMANTIC;
}

// ---- Rule-based connector ------------------------------------------------------------------

RuleBasedConnector::RuleBasedConnector(double entity_weight, double domain_weight, double content_weight)
    : entity_weight(entity_weight), domain_weight(domain_weight), content_weight(content_weight) {}

// Both inputs must hold distinct entries, since a repeated one would be counted several times in
// the sizes and in the overlap. For x, y, z and y, z, w the overlap is 2, the union is 3 + 3 - 2 =
// 4 and the score is 0.5.
double RuleBasedConnector::_jaccard_similarity(const std::vector<std::string>& set_a,
                                               const std::vector<std::string>& set_b) {
  // Avoids dividing zero by zero, and makes two empty sets count as no evidence of a relation.
  // With only one side empty the formula itself gives 0.
  if (set_a.empty() && set_b.empty()) return 0.0;
  const std::size_t common = intersection(set_a, set_b).size();
  const std::size_t united = set_a.size() + set_b.size() - common;
  return static_cast<double>(common) / static_cast<double>(united);
}

std::string RuleBasedConnector::_build_candidate_reasoning(double similarity, double entity_score,
                                                           double domain_score, double content_score,
                                                           const std::vector<std::string>& shared_entities,
                                                           const std::vector<std::string>& shared_domains) {
  std::string text = "Combined similarity: " + two_decimals(similarity);
  text += " (entities: " + two_decimals(entity_score) + ", domains: " + two_decimals(domain_score) +
          ", content: " + two_decimals(content_score) + ")";
  if (!shared_entities.empty()) text += " Shared entities: " + first_three(shared_entities);
  if (!shared_domains.empty()) text += " Shared domains: " + first_three(shared_domains);
  return text;
}

std::vector<ConnectionCandidate> RuleBasedConnector::find_connections(const NodePtr& node,
                                                                      const std::vector<NodePtr>& candidates,
                                                                      const ConnectionContext* context) const {
  const ConnectionContext defaults;
  const ConnectionContext& ctx = context != nullptr ? *context : defaults;
  // Built once per call so that each candidate's exclusion test is a hash lookup and not a scan of
  // the list.
  const std::unordered_set<std::string> excluded(ctx.exclude_node_ids.begin(), ctx.exclude_node_ids.end());

  // The source node's sets stay the same for the whole loop, so they are prepared once here; each
  // candidate's sets are built inside it.
  const std::vector<std::string> entities = ordered_set(node->context.entities);
  const std::vector<std::string> domains = ordered_set(node->context.domain);
  const std::vector<std::string> words = word_set(node->content);

  std::vector<ConnectionCandidate> out;
  for (const NodePtr& candidate : candidates) {
    // These inexpensive tests come first, so a skipped candidate costs no word splitting or set
    // building.
    if (candidate->id == node->id || excluded.contains(candidate->id)) continue;
    if (ctx.only_active_nodes && !candidate->is_retrievable()) continue;

    const std::vector<std::string> their_entities = ordered_set(candidate->context.entities);
    const std::vector<std::string> their_domains = ordered_set(candidate->context.domain);
    const std::vector<std::string> their_words = word_set(candidate->content);
    std::vector<std::string> shared_entities = intersection(entities, their_entities);
    std::vector<std::string> shared_domains = intersection(domains, their_domains);
    const double entity_score = _jaccard_similarity(entities, their_entities);
    const double domain_score = _jaccard_similarity(domains, their_domains);
    const double content_score = _jaccard_similarity(words, their_words);
    // With the default weights, scores of 0.5 for entities, 1.0 for domains and 0.1 for content
    // give 0.2 + 0.3 + 0.03 = 0.53, which is kept and labelled SEMANTIC. Empty fields are not
    // weighted out: two nodes without entities can reach at most 0.6, so by default they stay
    // below SIMILAR_TO.
    const double similarity =
        entity_score * entity_weight + domain_score * domain_weight + content_score * content_weight;
    if (similarity < ctx.minimum_threshold) continue;

    const core::RelationshipType type =
        determine_relationship_type(similarity, ctx.similar_to_threshold, ctx.semantic_threshold);
    std::string reasoning = _build_candidate_reasoning(similarity, entity_score, domain_score, content_score,
                                                       shared_entities, shared_domains);
    // Moves the shared lists into the candidate, which is why the reasoning text that reads them
    // is built beforehand.
    out.emplace_back(candidate, similarity, type, std::move(reasoning), std::move(shared_entities),
                     std::move(shared_domains));
  }
  // Equal similarities keep their input order, so the same input gives the same ranking, and the
  // same choice when the list is cut.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConnectionCandidate& a, const ConnectionCandidate& b) { return a.similarity > b.similarity; });
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, ctx.max_candidates_to_consider));
  // Cutting after the sort keeps the best entries; cutting earlier would keep whichever came
  // first. erase is used because resize would need a default constructor, which the candidate type
  // lacks.
  if (out.size() > limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
  return out;
}

ThoughtConnector::EdgePtr RuleBasedConnector::create_edge(const NodePtr& source_node, const NodePtr& target_node,
                                                          const ConnectionCandidate& candidate,
                                                          const ConnectionContext* context) const {
  const ConnectionContext defaults;
  const ConnectionContext& ctx = context != nullptr ? *context : defaults;
  // The first match wins, so a candidate sharing both entities and domains is marked by its
  // entities. The last value is the fallback and does not look at the words again.
  std::string subtype = !candidate.shared_entities.empty()  ? "shared_entities"
                        : !candidate.shared_domains.empty() ? "shared_domain"
                                                            : "content_overlap";
  return build_edge(*source_node, *target_node, candidate, ctx, std::move(subtype));
}

// ---- Embedding-based connector --------------------------------------------------------------

EmbeddingBasedConnector::EmbeddingBasedConnector(
    std::shared_ptr<thought_connector::EmbeddingServiceProtocol> embedding_service)
    : embedding_service(std::move(embedding_service)) {
  // `this->` matters: the plain name means the parameter, which has just been moved from and is
  // null. The check here lets the other methods use the service without testing it.
  if (!this->embedding_service) throw InvalidValueError("EmbeddingBasedConnector needs an embedding service");
}

std::vector<ThoughtConnector::NodePtr> EmbeddingBasedConnector::_filter_candidates(
    const std::vector<NodePtr>& candidates, const std::string& source_id, const ConnectionContext& context) {
  const std::unordered_set<std::string> excluded(context.exclude_node_ids.begin(), context.exclude_node_ids.end());
  std::vector<NodePtr> out;
  for (const NodePtr& candidate : candidates) {
    if (candidate->id == source_id || excluded.contains(candidate->id)) continue;
    if (context.only_active_nodes && !candidate->is_retrievable()) continue;
    // Without this setting, candidates that have no vector are passed on and left to the service.
    if (context.require_embeddings && !candidate->content_embedding) continue;
    out.push_back(candidate);
  }
  return out;
}

std::string EmbeddingBasedConnector::_build_candidate_reasoning(double similarity,
                                                                core::RelationshipType relationship_type,
                                                                const std::vector<std::string>& shared_entities,
                                                                const std::vector<std::string>& shared_domains) {
  std::string text = "Similarity: " + two_decimals(similarity);
  text += ". Relationship: " + std::string(core::to_string(relationship_type));
  if (!shared_entities.empty()) text += ". Shared entities: " + first_three(shared_entities);
  if (!shared_domains.empty()) text += ". Shared domains: " + first_three(shared_domains);
  return text;
}

std::vector<ConnectionCandidate> EmbeddingBasedConnector::find_connections(const NodePtr& node,
                                                                           const std::vector<NodePtr>& candidates,
                                                                           const ConnectionContext* context) const {
  const ConnectionContext defaults;
  const ConnectionContext& ctx = context != nullptr ? *context : defaults;
  // Changes the source node itself, although the connector stays const. The returned flag is not
  // read: if the service declined, find_similar throws for the missing vector, provided some
  // candidate passes the filter.
  if (!node->content_embedding) embedding_service->embed_node(node, false);

  const std::vector<NodePtr> filtered = _filter_candidates(candidates, node->id, ctx);
  // With nothing to compare, the service is not asked to rank. The source node has been through
  // the embedding step by then.
  if (filtered.empty()) return {};
  // The service applies the count limit and the minimum similarity and returns the best first, so
  // no sorting or cutting follows here.
  const auto similar =
      embedding_service->find_similar(node, filtered, ctx.max_candidates_to_consider, ctx.minimum_threshold, true);

  const std::vector<std::string> entities = ordered_set(node->context.entities);
  const std::vector<std::string> domains = ordered_set(node->context.domain);
  std::vector<ConnectionCandidate> out;
  out.reserve(similar.size());
  for (const auto& [target, similarity] : similar) {
    const core::RelationshipType type =
        determine_relationship_type(similarity, ctx.similar_to_threshold, ctx.semantic_threshold);
    // Shared entities and domains do not affect the score in this connector; they feed the
    // reasoning text and later the edge's subtype.
    std::vector<std::string> shared_entities = intersection(entities, ordered_set(target->context.entities));
    std::vector<std::string> shared_domains = intersection(domains, ordered_set(target->context.domain));
    std::string reasoning = _build_candidate_reasoning(similarity, type, shared_entities, shared_domains);
    out.emplace_back(target, similarity, type, std::move(reasoning), std::move(shared_entities),
                     std::move(shared_domains));
  }
  return out;
}

ThoughtConnector::EdgePtr EmbeddingBasedConnector::create_edge(const NodePtr& source_node, const NodePtr& target_node,
                                                               const ConnectionCandidate& candidate,
                                                               const ConnectionContext* context) const {
  const ConnectionContext defaults;
  const ConnectionContext& ctx = context != nullptr ? *context : defaults;
  // Stays empty when no branch applies. With nothing shared and a threshold of 0.7, a similarity
  // of 0.75 gives "high_similarity" and 0.6 gives no subtype.
  std::optional<std::string> subtype;
  if (!candidate.shared_entities.empty()) {
    subtype = "shared_entities";
  } else if (!candidate.shared_domains.empty()) {
    subtype = "shared_domain";
  } else if (candidate.similarity >= ctx.similar_to_threshold) {
    subtype = "high_similarity";
  }
  return build_edge(*source_node, *target_node, candidate, ctx, std::move(subtype));
}

// ---- The embedding service adapter -----------------------------------------------------------

namespace thought_connector {

EmbeddingServiceAdapter::EmbeddingServiceAdapter(std::shared_ptr<embeddings::EmbeddingService> service)
    : _service(std::move(service)) {
  // Refusing a null service at construction lets every forwarding method dereference it unchecked.
  if (!_service) throw InvalidValueError("EmbeddingServiceAdapter needs an embedding service");
}

// The protocol passes nodes as shared pointers while the service takes a reference, so the node
// must not be null. The same holds for both nodes in similarity and the query node in
// find_similar.
bool EmbeddingServiceAdapter::embed_node(const NodePtr& node, bool force) { return _service->embed_node(*node, force); }

double EmbeddingServiceAdapter::similarity(const NodePtr& node_a, const NodePtr& node_b) {
  return _service->similarity(*node_a, *node_b);
}

std::vector<std::pair<EmbeddingServiceAdapter::NodePtr, double>> EmbeddingServiceAdapter::find_similar(
    const NodePtr& query_node, const std::vector<NodePtr>& candidates, std::int64_t top_k, double threshold,
    bool exclude_self) {
  // The candidates stay shared pointers, so the returned pairs can be used as edge targets
  // directly.
  return _service->find_similar(*query_node, candidates, top_k, threshold, exclude_self);
}

}  // namespace thought_connector

// ---- Factory ---------------------------------------------------------------------------------

std::unique_ptr<ThoughtConnector> create_thought_connector(
    std::shared_ptr<thought_connector::EmbeddingServiceProtocol> embedding_service, bool use_rules_fallback) {
  // A given service wins whatever the fallback flag says. An EmbeddingService has to be wrapped in
  // the adapter first; to get the rule-based connector, pass a null pointer here, as the adapter
  // cannot be built around one.
  if (embedding_service) return std::make_unique<EmbeddingBasedConnector>(std::move(embedding_service));
  if (use_rules_fallback) return std::make_unique<RuleBasedConnector>();
  throw InvalidValueError("No embedding service provided and rule-based fallback disabled");
}

}  // namespace vorna::clustering
