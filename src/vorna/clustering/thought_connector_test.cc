/*
 * Exercises the thought connectors from their record types up to edges stored in a MemoryGraph. A
 * connector's find_connections scores and filters candidates, create_edge turns one candidate into
 * an edge, and connect runs both, skipping targets that are already linked and summing up the pass
 * in a ConnectionResult. The pass itself is tested with a scripted subclass, so scoring plays no
 * part there. Scoring is then checked for the rule-based connector, and for the embedding-based
 * one against a fake service that logs its calls. The last tests go through the factory and the
 * graph, where the pieces meet.
 */
#include "vorna/clustering/thought_connector.h"

#include <gtest/gtest.h>

#include <functional>

#include "vorna/base/error.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_collaborators.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/embeddings/service.h"

namespace vorna::clustering {
namespace {

using core::MemoryGraph;
using core::MemoryNode;
using core::RelationshipType;
using core::graph_testing::make_edge;
using NodePtr = std::shared_ptr<MemoryNode>;

// Empty content becomes "memory " plus the id, so two nodes built without content still share the
// word "memory". Tests that score words therefore pass explicit text.
NodePtr node(const std::string& id, const std::string& content = "", std::vector<std::string> entities = {},
             std::vector<std::string> domains = {}, core::NodeState state = core::NodeState::ACTIVE) {
  auto n = core::graph_testing::make_node(id, content.empty() ? "memory " + id : content, state, std::move(domains));
  n->context.entities = std::move(entities);
  return n;
}

// ---- Records -------------------------------------------------------------------------------------

TEST(ConnectionContextTest, DefaultsAndIndependentLists) {
  // The two readings bracket the construction of a, which checks the default timestamp without a
  // fixed clock. The comparisons allow equality because all three readings may fall on the same
  // tick.
  const Timestamp before = Timestamp::now();
  ConnectionContext a;
  const Timestamp after = Timestamp::now();
  EXPECT_EQ(a.similar_to_threshold, 0.7);
  EXPECT_EQ(a.semantic_threshold, 0.5);
  EXPECT_EQ(a.minimum_threshold, 0.3);
  EXPECT_EQ(a.max_connections, 5);
  EXPECT_EQ(a.max_candidates_to_consider, 20);
  EXPECT_EQ(a.initial_weight_multiplier, 1.0);
  EXPECT_EQ(a.strengthen_amount, 0.1);
  EXPECT_TRUE(a.only_active_nodes);
  EXPECT_FALSE(a.require_embeddings);
  EXPECT_FALSE(a.session_id.has_value());
  EXPECT_LE(before, a.timestamp);
  EXPECT_LE(a.timestamp, after);

  // An empty object passes validation, so every field may be left out. Changing a's list
  // afterwards must leave b's list empty, which would fail if the default list were shared.
  ConnectionContext b = core::validate<ConnectionContext>(Json::object());
  a.exclude_node_ids.push_back("x");
  EXPECT_TRUE(b.exclude_node_ids.empty());
  ConnectionCandidate c1(node("t"), 0.5, RelationshipType::SEMANTIC, "r");
  ConnectionCandidate c2(node("t"), 0.5, RelationshipType::SEMANTIC, "r");
  c1.shared_entities.push_back("e");
  EXPECT_TRUE(c2.shared_entities.empty());
  ConnectionResult r;
  r.source_node_id = "n";
  EXPECT_EQ(r.edges_strengthened, 0);
  EXPECT_TRUE(r.candidate_details.empty());
  EXPECT_EQ(r.reasoning, "");
}

// Each numeric field is tried at both ends of its range and just outside them. For max_connections
// that means 1 and 50 pass while 0 and 51 are refused.
TEST(ConnectionContextTest, BoundsAreInclusive) {
  struct Case {
    const char* field;
    double accepted_low, accepted_high, refused_low, refused_high;
  };
  const Case cases[] = {
      {"similar_to_threshold", 0.0, 1.0, -0.01, 1.01},
      {"semantic_threshold", 0.0, 1.0, -0.01, 1.01},
      {"minimum_threshold", 0.0, 1.0, -0.01, 1.01},
      {"max_connections", 1, 50, 0, 51},
      {"max_candidates_to_consider", 1, 100, 0, 101},
      {"initial_weight_multiplier", 0.1, 2.0, 0.09, 2.01},
      {"strengthen_amount", 0.01, 0.5, 0.009, 0.51},
  };
  // Runs parallel to cases and is read by the same index, so a row added or moved there needs the
  // same change here.
  const bool integral[] = {false, false, false, true, true, false, false};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Captures i by reference and picks the JSON type of the current row, so 50 is sent as an
    // integer for max_connections but 1.0 as a floating-point number for a threshold. The
    // increment must stay at the end of the loop body.
    auto value = [&](double v) { return integral[i] ? Json(static_cast<std::int64_t>(v)) : Json(v); };
    for (double ok : {c.accepted_low, c.accepted_high}) {
      EXPECT_NO_THROW(core::validate<ConnectionContext>(Json{{c.field, value(ok)}}));
    }
    for (double bad : {c.refused_low, c.refused_high}) {
      try {
        // Validation has to throw here; falling through to the next line records a failure but
        // lets the remaining values run.
        core::validate<ConnectionContext>(Json{{c.field, value(bad)}});
        ADD_FAILURE() << "accepted " << bad;
      } catch (const core::ValidationError& e) {
        // The error must name the field under test, so a refusal for some unrelated reason does
        // not count as a pass.
        EXPECT_TRUE(e.names(c.field));
      }
    }
    ++i;
  }
  EXPECT_THROW(core::validate<ConnectionContext>(Json{{"exclude_node_ids", "not a list"}}), core::ValidationError);
}

// The first threshold is inclusive: 0.7 gives SIMILAR_TO and 0.69 does not. A score of 0.1 still
// yields SEMANTIC, so weak candidates have to be dropped by the minimum threshold and not by their
// type.
TEST(RelationshipTypeTest, OnlyTheSimilarToThresholdDecides) {
  EXPECT_EQ(ThoughtConnector::determine_relationship_type(0.7), RelationshipType::SIMILAR_TO);
  EXPECT_EQ(ThoughtConnector::determine_relationship_type(0.69), RelationshipType::SEMANTIC);
  EXPECT_EQ(ThoughtConnector::determine_relationship_type(0.1), RelationshipType::SEMANTIC);
  // With thresholds 0.9 and 0.1, a score of 0.6 clears only the second. The answer is the same as
  // for a score below both, which shows that the last argument has no effect.
  EXPECT_EQ(ThoughtConnector::determine_relationship_type(0.6, 0.9, 0.1), RelationshipType::SEMANTIC);
}

// ---- The connection pass ---------------------------------------------------------------------

// Returns a scripted candidate list and builds plain edges.
class ScriptedConnector : public ThoughtConnector {
 public:
  std::vector<ConnectionCandidate> script;
  // The recording fields are mutable because both overrides are const.
  mutable const ConnectionContext* seen_context = nullptr;
  mutable std::int64_t seen_max_connections = 0;
  mutable int edges_built = 0;

  std::vector<ConnectionCandidate> find_connections(const NodePtr&, const std::vector<NodePtr>&,
                                                    const ConnectionContext* context) const override {
    seen_context = context;
    // Copied while the call runs, so a test can check the value without reading through
    // seen_context after the pass has ended. A null context shows up as -1.
    seen_max_connections = context != nullptr ? context->max_connections : -1;
    return script;
  }
  EdgePtr create_edge(const NodePtr& source, const NodePtr& target, const ConnectionCandidate& candidate,
                      const ConnectionContext*) const override {
    // Counted so that a test can tell "no edge was built" from "an edge was built and then
    // discarded".
    ++edges_built;
    core::RelationshipMetadata relationship;
    relationship.type = candidate.relationship_type;
    return std::make_shared<core::MemoryEdge>(source->id, target->id, relationship);
  }
};

// Makes a new node on every call. Two candidates for "t" therefore share an id but not a pointer,
// and a pass can recognise the repeat only by id.
ConnectionCandidate candidate(const std::string& target, double similarity,
                              RelationshipType type = RelationshipType::SEMANTIC) {
  return ConnectionCandidate(node(target), similarity, type, "because");
}

TEST(ConnectPassTest, NothingFoundGivesTheEmptyReasoning) {
  ScriptedConnector connector;
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::string long_content(60, 'x');
  // The quoted content is cut to 50 characters and the dots follow even when nothing was cut, as
  // with "short note". In the third case the cut falls among the 55 plain letters, so the two-byte
  // character after them is left out whole.
  for (const Case& c : {Case{"short note", "No suitable connections found for node 'short note...'"},
                        Case{long_content, "No suitable connections found for node '" + std::string(50, 'x') + "...'"},
                        Case{std::string(55, 'e') + "\xc3\xa9", "No suitable connections found for node '" +
                                                                   std::string(50, 'e') + "...'"}}) {
    SCOPED_TRACE(c.content);
    // The node "o" is offered, but the scripted connector ignores it and returns its empty script.
    auto [result, edges] = connector.connect(node("n", c.content), {node("o")});
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(result.source_node_id, "n");
    EXPECT_EQ(result.candidates_found, 0);
    EXPECT_EQ(result.edges_created, 0);
    EXPECT_EQ(result.edges_already_existed, 0);
    EXPECT_TRUE(result.created_edge_ids.empty());
    EXPECT_TRUE(result.candidate_details.empty());
    EXPECT_EQ(result.reasoning, c.expected);
  }
  // A pass without a context hands the connector the defaults.
  EXPECT_EQ(connector.seen_max_connections, 5);
}

// Six candidates meet the default cap of 5. The first five are already linked and use up every
// place, so the unlinked t5 is never turned into an edge. If the cap counted new edges instead, t5
// would get one.
TEST(ConnectPassTest, TheCapCountsCandidatesNotEdges) {
  ScriptedConnector connector;
  std::vector<std::shared_ptr<core::MemoryEdge>> existing;
  for (int i = 0; i < 6; ++i) {
    const std::string target = "t" + std::to_string(i);
    connector.script.push_back(candidate(target, 0.9 - 0.01 * i));
    // The first three are linked from the node, the next two towards it.
    if (i < 3) existing.push_back(make_edge("x" + target, "n", target));
    // An edge pointing towards the node blocks a new one just as an outgoing edge does, which is
    // why t3 and t4 are counted among the five.
    if (i >= 3 && i < 5) existing.push_back(make_edge("x" + target, target, "n"));
  }
  auto [result, edges] = connector.connect(node("n"), {}, existing);
  EXPECT_TRUE(edges.empty());
  EXPECT_EQ(connector.edges_built, 0);
  EXPECT_EQ(result.candidates_found, 6);
  EXPECT_EQ(result.edges_already_existed, 5);
  // There is one detail entry per candidate handled, so t5 has none although candidates_found is
  // 6.
  ASSERT_EQ(result.candidate_details.size(), 5u);
  // Compares the dumped text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(json_dump(result.candidate_details[0]), R"({"target_id": "t0", "similarity": 0.9, "status": "already_exists"})");
  EXPECT_EQ(result.reasoning,
            "Found 6 potential connections. No new edges created (already connected or below threshold).");
}

// No edges are passed in, so the only way "t" can already be linked is through the edge made for
// the first candidate of the same pass. The pass must add each new target to its set of linked ids
// as it goes.
TEST(ConnectPassTest, ASecondCandidateForTheSameTargetIsAlreadyLinked) {
  ScriptedConnector connector;
  connector.script = {candidate("t", 0.756, RelationshipType::SIMILAR_TO), candidate("t", 0.5),
                      candidate("u", 0.4)};
  ConnectionContext context;
  // A cap of 3 lets all three candidates through: t is created, the second t is skipped, and u is
  // created.
  context.max_connections = 3;
  auto [result, edges] = connector.connect(node("n"), {}, {}, &context);
  // Compares addresses: the caller's context is handed on as it is, not as a copy.
  EXPECT_EQ(connector.seen_context, &context);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(result.edges_created, 2);
  EXPECT_EQ(result.edges_already_existed, 1);
  EXPECT_EQ(result.created_edge_ids, (std::vector<std::string>{edges[0]->id, edges[1]->id}));
  EXPECT_EQ(result.edges_strengthened, 0);
  EXPECT_TRUE(result.strengthened_edge_ids.empty());
  // The detail entry keeps the full similarity of 0.756, while the reasoning below rounds it to
  // 0.76.
  EXPECT_EQ(json_dump(result.candidate_details[0]),
            R"({"target_id": "t", "similarity": 0.756, "relationship_type": "similar_to", "edge_id": ")" +
                edges[0]->id + R"(", "status": "created"})");
  EXPECT_EQ(result.candidate_details[1]["status"], "already_exists");
  EXPECT_EQ(result.reasoning, "Found 3 potential connections. Created 2 new edges. Highest similarity: 0.76");
  // Only the sign is checked, since a pass this short may measure as zero.
  EXPECT_GE(result.processing_time_ms, 0.0);

  // The connector keeps no links between passes. The earlier edge to "t" is not passed in, so "t"
  // counts as new again and one edge is created.
  connector.script = {candidate("t", 1.0)};
  EXPECT_EQ(connector.connect(node("n"), {}).first.reasoning,
            "Found 1 potential connections. Created 1 new edges. Highest similarity: 1.00");
}

// An error thrown while building an edge leaves connect as it is; it is not turned into a result
// with fewer edges. The override is private in Failing but is still reached through the virtual
// call.
TEST(ConnectPassTest, ErrorsOfTheConnectorPropagate) {
  class Failing : public ScriptedConnector {
    EdgePtr create_edge(const NodePtr&, const NodePtr&, const ConnectionCandidate&,
                        const ConnectionContext*) const override {
      throw InvalidValueError("cannot build");
    }
  } connector;
  connector.script = {candidate("t", 0.9)};
  EXPECT_THROW(connector.connect(node("n"), {}), InvalidValueError);
}

// ---- Rule-based connector ---------------------------------------------------------------------

TEST(RuleBasedConnectorTest, ScoresEntitiesDomainsAndWords) {
  RuleBasedConnector connector;
  auto source = node("s", "alpha beta", {"Ann", "Bob"}, {"work"});
  struct Case {
    NodePtr target;
    double similarity;
    RelationshipType type;
  };
  // The default weights are 0.4 for entities, 0.3 for domains and 0.3 for words. Full entity
  // overlap gives 0.4, whatever the order of the names, and adding the domain gives 0.7, just
  // enough for SIMILAR_TO. Identical words alone give 0.3, which equals the default minimum
  // threshold and is still kept.
  const Case cases[] = {
      {node("entities", "gamma delta", {"Bob", "Ann"}), 0.4, RelationshipType::SEMANTIC},
      {node("both", "gamma delta", {"Ann", "Bob"}, {"work"}), 0.7, RelationshipType::SIMILAR_TO},
      {node("words", "ALPHA Beta", {}, {}), 0.3, RelationshipType::SEMANTIC},  // case-insensitive words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target->id);
    const auto found = connector.find_connections(source, {c.target});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_DOUBLE_EQ(found[0].similarity, c.similarity);
    EXPECT_EQ(found[0].relationship_type, c.type);
    // The candidate must hold the very node that was offered, not a copy of it.
    EXPECT_EQ(found[0].target_node, c.target);
  }
  // Punctuation stays on a word; nothing in common scores 0 and is dropped.
  EXPECT_TRUE(connector.find_connections(source, {node("dot", "alpha. beta.")}).empty());
  // Both nodes have empty entity and domain lists. Two empty lists count as no overlap; if they
  // counted as a full match, this pair would score 0.7.
  EXPECT_TRUE(connector.find_connections(node("e1", "x"), {node("e2", "y")}).empty());
}

TEST(RuleBasedConnectorTest, FiltersSortsAndCaps) {
  RuleBasedConnector connector;
  auto source = node("s", "shared words here");
  // The source is among its own candidates and has to be left out, because its identical words
  // would otherwise score 0.3.
  std::vector<NodePtr> candidates = {
      source,
      node("excluded", "shared words here"),
      node("retracted", "shared words here", {}, {}, core::NodeState::RETRACTED),
      node("pending", "shared words here", {}, {}, core::NodeState::PENDING),
      node("half", "shared words here xx yy zz"),  // half the words: 0.15
      node("first", "shared words here"),
      node("second", "shared words here"),
  };
  ConnectionContext context;
  context.exclude_node_ids = {"excluded"};
  // The node "half" shares 3 of 6 words, so it scores 0.3 * 0.5 = 0.15 and sits exactly on this
  // threshold.
  context.minimum_threshold = 0.15;
  std::vector<std::string> got;
  for (const auto& c : connector.find_connections(source, candidates, &context)) got.push_back(c.target_node->id);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "half"}));  // 0.3, 0.3, then 0.15 at the threshold

  // With the state filter off, four nodes tie at 0.3 and keep their input order, so the cap of 2
  // returns "retracted" and "pending". The source and "excluded" stand earlier in the list but use
  // up no place, so the cap applies after the filters.
  context.only_active_nodes = false;
  context.max_candidates_to_consider = 2;
  got.clear();
  for (const auto& c : connector.find_connections(source, candidates, &context)) got.push_back(c.target_node->id);
  EXPECT_EQ(got, (std::vector<std::string>{"retracted", "pending"}));
}

TEST(RuleBasedConnectorTest, ReasoningAndEdges) {
  RuleBasedConnector connector;
  auto source = node("s", "one two", {"alpha", "beta"}, {"work"});
  auto target = node("t", "one two three four five six seven eight nine ten", {"alpha", "beta", "gamma", "delta"},
                     {"work"});
  const auto found = connector.find_connections(source, {target});
  ASSERT_EQ(found.size(), 1u);
  // Two of four entities give 0.50, the single domain gives 1.00, and two of ten words give 0.20.
  // The total is 0.4 * 0.5 + 0.3 * 1.0 + 0.3 * 0.2 = 0.56.
  EXPECT_EQ(found[0].reasoning,
            "Combined similarity: 0.56 (entities: 0.50, domains: 1.00, content: 0.20) Shared entities: alpha, beta "
            "Shared domains: work");
  // At most three shared entities are named, so d and e are missing, and an empty domain list
  // leaves its clause out altogether.
  EXPECT_EQ(RuleBasedConnector::_build_candidate_reasoning(0.5, 0.5, 0.0, 0.0, {"a", "b", "c", "d", "e"}, {}),
            "Combined similarity: 0.50 (entities: 0.50, domains: 0.00, content: 0.00) Shared entities: a, b, c");

  struct Case {
    std::vector<std::string> entities, domains;
    double similarity, multiplier, weight;
    const char* subtype;
  };
  // The weight is similarity times multiplier, held at 1.0: 0.8 * 2.0 = 1.6 becomes 1.0, while 0.6
  // * 0.5 stays 0.3. The first row shares both an entity and a domain, and the entity decides the
  // subtype.
  const Case cases[] = {
      {{"e"}, {"d"}, 0.8, 2.0, 1.0, "shared_entities"},
      {{}, {"d"}, 0.6, 0.5, 0.3, "shared_domain"},
      {{}, {}, 0.5, 1.0, 0.5, "content_overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype);
    ConnectionContext context;
    context.initial_weight_multiplier = c.multiplier;
    // The shared lists are set by hand. The two nodes do have entities and a domain in common, yet
    // the last row must give "content_overlap", so create_edge has to read the candidate and not
    // compare the nodes again.
    ConnectionCandidate cand(target, c.similarity, RelationshipType::SEMANTIC, "r", c.entities, c.domains);
    const auto edge = connector.create_edge(source, target, cand, &context);
    EXPECT_EQ(edge->source_node, "s");
    EXPECT_EQ(edge->target_node, "t");
    EXPECT_EQ(edge->relationship.subtype, c.subtype);
    EXPECT_TRUE(edge->relationship.bidirectional);
    // A new edge starts with all four weight values equal.
    EXPECT_DOUBLE_EQ(edge->weight.current, c.weight);
    EXPECT_DOUBLE_EQ(edge->weight.initial, c.weight);
    EXPECT_DOUBLE_EQ(edge->weight.peak, c.weight);
    EXPECT_DOUBLE_EQ(edge->weight.structural, c.weight);
  }
}

TEST(RuleBasedConnectorTest, LargeWeightsCanExceedOneButEdgesStayAtOne) {
  // The weights are neither scaled nor checked to add up to 1. Three full matches give a
  // similarity of 3.0, which the result reports unchanged, while the edge weight is held at 1.0.
  RuleBasedConnector connector(1.0, 1.0, 1.0);
  auto source = node("s", "same text", {"x"}, {"d"});
  auto target = node("t", "same text", {"x"}, {"d"});
  auto [result, edges] = connector.connect(source, {target});
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_DOUBLE_EQ(result.candidate_details[0]["similarity"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(edges[0]->weight.current, 1.0);
  EXPECT_EQ(edges[0]->relationship.type, RelationshipType::SIMILAR_TO);
}

// ---- Embedding-based connector ----------------------------------------------------------------

// Answers find_similar from a table of similarities and records its calls.
class FakeEmbeddingService : public thought_connector::EmbeddingServiceProtocol {
 public:
  // Keyed by node id. A candidate missing from the table is never returned.
  std::map<std::string, double> similarities;
  std::vector<std::string> calls;
  std::vector<std::string> last_candidates;
  std::int64_t last_top_k = 0;
  double last_threshold = -1;
  bool last_exclude_self = false;
  bool refuse_embedding = false;

  // A refusal returns false and leaves the node without an embedding, so a search that follows
  // will throw.
  bool embed_node(const NodePtr& node, bool force) override {
    calls.push_back("embed_node " + node->id + (force ? " force" : ""));
    if (refuse_embedding) return false;
    node->content_embedding = std::vector<float>{1.0f, 0.0f};
    return true;
  }
  double similarity(const NodePtr&, const NodePtr&) override { return 0.0; }
  std::vector<std::pair<NodePtr, double>> find_similar(const NodePtr& query_node, const std::vector<NodePtr>& candidates,
                                                       std::int64_t top_k, double threshold,
                                                       bool exclude_self) override {
    // Logged before the check below, so a search that throws still appears in calls.
    calls.push_back("find_similar " + query_node->id);
    if (!query_node->content_embedding) {
      throw InvalidValueError("Query node " + query_node->id + " has no embedding");
    }
    // Records the candidates as they arrive, before this fake filters anything, so the tests see
    // exactly what the connector let through.
    last_candidates.clear();
    for (const auto& c : candidates) last_candidates.push_back(c->id);
    last_top_k = top_k;
    last_threshold = threshold;
    // Recorded but not acted on; removing the source from the candidates is left to the connector
    // under test.
    last_exclude_self = exclude_self;
    std::vector<std::pair<NodePtr, double>> out;
    for (const auto& c : candidates) {
      auto it = similarities.find(c->id);
      // The threshold is inclusive, and a candidate without an embedding is skipped even if the
      // table has a score for it.
      if (it != similarities.end() && c->content_embedding && it->second >= threshold) out.emplace_back(c, it->second);
    }
    // A stable sort keeps tied candidates in input order, and cutting to top_k comes afterwards so
    // that the best scores survive.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (static_cast<std::int64_t>(out.size()) > top_k) out.resize(static_cast<std::size_t>(top_k));
    return out;
  }
};

// Changes the node it is given and returns the same pointer. The fake service looks only at
// whether an embedding is present, not at its numbers.
NodePtr embedded(NodePtr n) {
  n->content_embedding = std::vector<float>{0.0f, 1.0f};
  return n;
}

TEST(EmbeddingBasedConnectorTest, EmbedsTheSourceFirstAndFilters) {
  auto service = std::make_shared<FakeEmbeddingService>();
  EmbeddingBasedConnector connector(service);
  auto source = node("s");
  // The only candidate is the source itself, so nothing is left to search. The log shows that the
  // source is embedded before that is found out.
  EXPECT_TRUE(connector.find_connections(source, {source}).empty());
  EXPECT_EQ(service->calls, (std::vector<std::string>{"embed_node s"}));  // embedded, no search
  EXPECT_TRUE(source->content_embedding.has_value());

  std::vector<NodePtr> candidates = {
      source,
      embedded(node("excluded")),
      embedded(node("retracted", "", {}, {}, core::NodeState::RETRACTED)),
      node("bare"),
      embedded(node("kept")),
  };
  ConnectionContext context;
  context.exclude_node_ids = {"excluded"};
  context.max_candidates_to_consider = 7;
  context.minimum_threshold = 0.4;
  service->calls.clear();
  connector.find_connections(source, candidates, &context);
  EXPECT_EQ(service->calls, (std::vector<std::string>{"find_similar s"}));  // already embedded
  // The source, the excluded node and the retracted node are gone before the service is asked.
  // "bare" stays because embeddings are not required by default.
  EXPECT_EQ(service->last_candidates, (std::vector<std::string>{"bare", "kept"}));
  EXPECT_EQ(service->last_top_k, 7);
  EXPECT_EQ(service->last_threshold, 0.4);
  EXPECT_TRUE(service->last_exclude_self);

  context.require_embeddings = true;
  context.only_active_nodes = false;
  connector.find_connections(source, candidates, &context);
  // Now "bare" is dropped for lacking an embedding and "retracted" is let in. The exclusion list
  // still holds with the state filter off.
  EXPECT_EQ(service->last_candidates, (std::vector<std::string>{"retracted", "kept"}));
}

TEST(EmbeddingBasedConnectorTest, CandidatesCarryTypesOverlapAndReasoning) {
  auto service = std::make_shared<FakeEmbeddingService>();
  // The scores sit on the edges of the default thresholds: 0.3 is kept and 0.29 dropped at the
  // minimum, and 0.7 is just enough for SIMILAR_TO.
  service->similarities = {{"low", 0.3}, {"exact", 0.7}, {"high", 0.8731}, {"none", 0.29}};
  EmbeddingBasedConnector connector(service);
  auto source = embedded(node("s", "", {"a", "b", "c", "d", "e"}, {"work", "home"}));
  auto high = embedded(node("high", "", {"e", "d", "c", "b", "a"}));
  auto exact = embedded(node("exact"));
  auto low = embedded(node("low", "", {}, {"home"}));
  const auto found = connector.find_connections(source, {low, exact, high, embedded(node("none"))});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].target_node, high);
  EXPECT_EQ(found[0].relationship_type, RelationshipType::SIMILAR_TO);
  // The shared entities follow the source's order; the target lists them in reverse. All five are
  // kept here, although the reasoning names only three.
  EXPECT_EQ(found[0].shared_entities, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(found[0].reasoning, "Similarity: 0.87. Relationship: similar_to. Shared entities: a, b, c");
  EXPECT_EQ(found[1].relationship_type, RelationshipType::SIMILAR_TO);  // exactly at the threshold
  EXPECT_EQ(found[1].reasoning, "Similarity: 0.70. Relationship: similar_to");
  EXPECT_EQ(found[2].target_node, low);  // at the minimum threshold
  EXPECT_EQ(found[2].reasoning, "Similarity: 0.30. Relationship: semantic. Shared domains: home");

  struct Case {
    std::size_t index;
    std::optional<std::string> subtype;
  };
  // Shared entities come from "high" and a shared domain from "low". "exact" shares neither, so
  // its SIMILAR_TO type supplies the subtype.
  for (const Case& c : {Case{0, "shared_entities"}, Case{1, "high_similarity"}, Case{2, "shared_domain"}}) {
    SCOPED_TRACE(c.index);
    const auto edge = connector.create_edge(source, found[c.index].target_node, found[c.index]);
    EXPECT_EQ(edge->relationship.subtype, c.subtype);
    EXPECT_DOUBLE_EQ(edge->weight.structural, found[c.index].similarity);
  }
  // Built without shared lists, although both nodes have the domain "home". With nothing shared on
  // the candidate and a SEMANTIC type, the subtype stays unset.
  ConnectionCandidate plain(low, 0.5, RelationshipType::SEMANTIC, "r");
  EXPECT_FALSE(connector.create_edge(source, low, plain)->relationship.subtype.has_value());
}

// The expected text is the one the fake's find_similar throws for a query without an embedding. It
// has to reach the caller of connect unchanged instead of ending as an empty result.
TEST(EmbeddingBasedConnectorTest, ANodeTheServiceCannotEmbedEndsThePass) {
  auto service = std::make_shared<FakeEmbeddingService>();
  service->refuse_embedding = true;
  EmbeddingBasedConnector connector(service);
  try {
    connector.connect(node("s"), {embedded(node("o"))});
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Query node s has no embedding");
  }
}

TEST(EmbeddingBasedConnectorTest, WorksOverTheEmbeddingService) {
  std::shared_ptr<embeddings::EmbeddingService> service =
      embeddings::create_embedding_service("mock", "test-model", {.dimension = 16});
  // The adapter gives the embedding service the protocol that the connector expects.
  auto connector = create_thought_connector(std::make_shared<thought_connector::EmbeddingServiceAdapter>(service));
  auto source = node("s", "the quarterly budget review");
  auto twin = node("twin", "the quarterly budget review");
  auto other = node("other", "walking the dog at dawn");
  // Only the candidates are embedded beforehand. The source is left bare so that find_connections
  // has to embed it through the adapter.
  ASSERT_TRUE(service->embed_node(*twin));
  ASSERT_TRUE(service->embed_node(*other));
  ConnectionContext context;
  // With the minimum at zero, "other" may or may not be returned depending on its score, so only
  // the first place is checked.
  context.minimum_threshold = 0.0;
  const auto found = connector->find_connections(source, {other, twin}, &context);
  EXPECT_TRUE(source->content_embedding.has_value());  // embedded through the service
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].target_node, twin);
  // Equal text gives equal vectors, so the similarity is 1 up to rounding.
  EXPECT_NEAR(found[0].similarity, 1.0, 1e-6);
  EXPECT_EQ(found[0].relationship_type, RelationshipType::SIMILAR_TO);
}

TEST(ThoughtConnectorFactoryTest, ChoosesByService) {
  auto service = std::make_shared<FakeEmbeddingService>();
  // Once a service is given, the fallback flag makes no difference to the choice.
  for (bool fallback : {true, false}) {
    auto connector = create_thought_connector(service, fallback);
    auto* embedding = dynamic_cast<EmbeddingBasedConnector*>(connector.get());
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->embedding_service, service);
  }
  auto rules = create_thought_connector();
  auto* rule = dynamic_cast<RuleBasedConnector*>(rules.get());
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->entity_weight, 0.4);
  EXPECT_EQ(rule->domain_weight, 0.3);
  EXPECT_EQ(rule->content_weight, 0.3);
  try {
    // With neither a service nor the fallback there is nothing to build, and the factory throws
    // instead of returning null.
    create_thought_connector(nullptr, false);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "No embedding service provided and rule-based fallback disabled");
  }
}

// ---- Through the graph -------------------------------------------------------------------------

TEST(GraphConnectionTest, ConnectNodeAddsTheProposedEdges) {
  MemoryGraph graph;
  graph.add_node(node("a", "project plan for the launch", {"Ann"}, {"work"}), true);
  graph.add_node(node("b", "launch plan review", {"Ann"}, {"work"}), true);
  // Shares no entity, domain or word with "a", so it scores 0 and gets no edge. "b" shares the
  // entity and the domain, which alone give 0.7.
  graph.add_node(node("c", "grocery list", {}, {"home"}), true);
  auto connector = create_thought_connector();
  ConnectionContext context;
  const ConnectionResult result =
      graph.connect_node<ThoughtConnector, ConnectionContext>("a", *connector, &context);
  EXPECT_EQ(result.edges_created, 1);
  ASSERT_EQ(result.created_edge_ids.size(), 1u);
  // Looking the edge up by its id shows that connect_node has stored it in the graph and not
  // merely returned it.
  const auto edge = graph.get_edge(result.created_edge_ids[0]);
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->target_node, "b");
  // A second pass finds the link already there.
  EXPECT_EQ(graph.connect_node("a", *connector).edges_already_existed, 1);

  auto [added, added_result] = graph.add_and_connect_node(node("d", "plan for the launch party", {"Ann"}, {"work"}),
                                                          *connector);
  EXPECT_EQ(added->id, "d");
  EXPECT_GE(added_result.edges_created, 1);
  // The new node starts without edges, so the edges found at it must be exactly those the pass
  // created.
  EXPECT_EQ(graph.get_edges_for_node("d").size(), static_cast<std::size_t>(added_result.edges_created));
}

}  // namespace
}  // namespace vorna::clustering
