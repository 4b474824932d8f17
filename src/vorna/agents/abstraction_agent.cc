/*
 * Turns groups of stored memories into new derived nodes once per cycle, in three linked phases.
 * Phase 1 clusters candidates by embedding similarity and asks the language model for one general
 * statement per cluster. Phase 2 compares the edge structure of candidates from disjoint domains
 * and leaves its matches in _cycle_correlations. Phase 3 takes its triggers from that list, asks
 * the model the same question at several temperatures and keeps an outcome that enough answers
 * share. Graph reads and writes happen under the graph's access mutex, while model and embedding
 * calls run outside it, so sources are checked again before an abstraction or hypothesis is added.
 */
#include "vorna/agents/abstraction_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "vorna/agents/derivation_sources.h"
#include "vorna/agents/graph_walk.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/vector_math.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/events/types.h"
#include "vorna/llm/protocol.h"

namespace vorna::agents {

namespace {

using core::FieldSpec;
using core::Range;
using core::field;
using events::EventType;

// The function-local static builds the logger on first use, and the language guarantees that this
// happens once even when threads race here.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.abstraction_agent");
  return instance;
}

// Ties the declared invariant to the observations made in _count_machine_generated_instances. Both
// sides use this constant, so a rename cannot leave the contract watching a name that nobody
// reports.
constexpr std::string_view MACHINE_GENERATED = "machine_generated_instances_abstracted";

// Ids read under one hold of the graph mutex while a walk goes over the graph.
constexpr std::size_t SCAN_CHUNK = 1024;

// Reasoning path i is asked at entry i. The table's length also caps the paths per trigger: a
// num_reasoning_paths of 9 still gives five, and 3 uses 0.3, 0.5 and 0.7.
constexpr std::array<double, 5> PATH_TEMPERATURES = {0.3, 0.5, 0.7, 0.9, 1.1};

// One table serves both directions, enum to text and text to enum. The words must stay equal to
// the type words in ABSTRACTION_SYSTEM_PROMPT, because an answer is matched against them exactly.
// A new enum member needs a row and a larger array size; without a row it is written as "factual".
constexpr std::array<std::pair<AbstractionType, std::string_view>, 5> TYPE_VALUES = {{
    {AbstractionType::BEHAVIORAL, "behavioral"},
    {AbstractionType::FACTUAL, "factual"},
    {AbstractionType::TEMPORAL, "temporal"},
    {AbstractionType::RELATIONAL, "relational"},
    {AbstractionType::CAUSAL, "causal"},
}};

// One row of the help table below: the config field's name and the text shown for it.
struct Description {
  std::string_view field;
  std::string_view text;
};

// Looked up by exact field name in AbstractionConfig::description, so a field renamed in the
// schema must be renamed here too or its description becomes empty.
constexpr Description kConfigDescriptions[] = {
    {"min_instances_for_pattern", "Rule of three: minimum instances before abstraction"},
    {"instance_similarity_threshold", "ConnectionAgent-consistent similarity threshold"},
    {"pattern_confidence_threshold", "Pareto top quartile for abstraction acceptance"},
    {"max_abstractions_per_cycle", "Miller's 7-2 reduced for expensive operations"},
    {"volume_target_multiplier", "Veroviv'a Vevo: stop at 1.5x min instances"},
    {"structural_similarity_threshold", "Consistent with ConnectionAgent threshold"},
    {"max_correlations_per_cycle", "Miller's Law (7+/-2)"},
    {"min_edges_for_signature", "Minimum edges to compute meaningful structural signature"},
    {"num_reasoning_paths", "Odd number for majority; Miller's lower bound"},
    {"min_interference_ratio", "Supermajority: 3/5 paths must agree"},
    {"min_hypothesis_confidence", "ASSUMPTION threshold from epistemic model"},
    {"outcome_clustering_threshold", "Tighter than novelty for same-outcome clustering"},
    {"max_hypotheses_per_cycle", "Hypotheses are expensive (N LLM calls each)"},
    {"enable_phase1", "Same-domain abstraction"},
    {"enable_phase2", "Cross-domain correlation"},
    {"enable_phase3", "QED hypothesis generation"},
    {"min_accessibility", "Pareto bottom 10% cutoff for dormant nodes"},
    {"sample_size", "Max nodes to consider per phase (performance bound)"},
};

// A text member of a model's answer: `fallback` when the key is missing;
// anything but text is refused, naming the record field it would fill.
std::string answer_text(const Json& data, const char* key, const char* record_field, const char* fallback = "") {
  // The fallback covers only a missing key. A key that is present with null is not text and
  // throws, so an answer that says it can abstract but gives a null statement ends in the caller's
  // catch and counts as no proposal.
  const auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (!it->is_string()) {
    throw WrongTypeError(std::string(record_field) + ": Input should be a valid string, got " + python_repr(*it));
  }
  return it->get<std::string>();
}

// A missing number reads as 0.0, which fails a positive confidence threshold, so a model that
// leaves out its confidence is turned down instead of being given the benefit of the doubt.
double answer_float(const Json& data, const char* key) {
  const auto it = data.find(key);
  return it == data.end() ? 0.0 : json_to_float(*it);
}

// A missing flag counts as false, so an answer without can_abstract or has_prediction is treated
// as a refusal.
bool answer_truthy(const Json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && json_truthy(*it);
}

// Joins at most `count` items and puts the separator only between them: three items with count 2
// and ", " give "x, y". An empty list gives empty text, which is why callers choose their own
// wording for that case.
std::string join_first(const std::vector<std::string>& items, std::size_t count, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < count; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Keeps event payloads small. The input comes from _find_shared_patterns in sorted order, so these
// are the first three by name, not the strongest three.
Json first_three(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) out.push_back(items[i]);
  return out;
}

// A missing embedding becomes JSON null rather than an empty array, so a node can still be created
// when no embedding could be computed.
Json embedding_json(const std::optional<std::vector<double>>& embedding) {
  if (!embedding) return nullptr;
  Json out = Json::array();
  for (double value : *embedding) out.push_back(value);
  return out;
}

// Gives an owned string because callers use it as a map key and as half of a chain pattern.
std::string type_text(const core::MemoryEdge& edge) { return std::string(vorna::to_string(edge.relationship.type)); }

// Marks correlation and hypothesis nodes as derived; phase 1 nodes go through the graph's
// record_derivation instead. The ABSTRACTION method set here also makes these nodes count in
// _compute_abstraction_volume, so phases 2 and 3 push phase 1 towards its stopping point.
void stamp_derived(core::MemoryNode& node, const std::vector<std::string>& sources) {
  node.provenance.origin_type = core::OriginType::SYSTEM_DERIVED;
  node.provenance.derived_from = sources;
  node.provenance.derivation_method = core::DerivationMethod::ABSTRACTION;
  node.provenance.origin_timestamp = Timestamp::now();
}

}  // namespace

// ---- Declarations ---------------------------------------------------------------

std::string_view to_string(AbstractionType type) {
  // A linear search is enough for five rows. A value outside the table falls back to "factual",
  // the same default that _propose_abstraction uses for an unknown word.
  for (const auto& [member, text] : TYPE_VALUES) {
    if (member == type) return text;
  }
  return "factual";
}

// The match is exact and case-sensitive, so "Causal" gives nothing. The caller decides what an
// unknown word means.
std::optional<AbstractionType> abstraction_type_from(std::string_view text) {
  for (const auto& [member, value] : TYPE_VALUES) {
    if (value == text) return member;
  }
  return std::nullopt;
}

const core::RecordSchema<AbstractionConfig>& AbstractionConfig::schema() {
  using C = AbstractionConfig;
  // Built once, on the first call, and shared afterwards. The ranges carry weight elsewhere: at
  // least two instances means a cluster has at least one similarity to average, and a multiplier
  // of at least 1.0 keeps the cluster size cap from falling below the minimum size.
  static const auto s = core::metadata_model<C>(
      "AbstractionConfig",
      {
          field("min_instances_for_pattern", &C::min_instances_for_pattern, Range::at_least(2)),
          field("instance_similarity_threshold", &C::instance_similarity_threshold, Range::between(0.0, 1.0)),
          field("pattern_confidence_threshold", &C::pattern_confidence_threshold, Range::between(0.0, 1.0)),
          field("max_abstractions_per_cycle", &C::max_abstractions_per_cycle, Range::at_least(1)),
          field("volume_target_multiplier", &C::volume_target_multiplier, Range::at_least(1.0)),
          field("structural_similarity_threshold", &C::structural_similarity_threshold, Range::between(0.0, 1.0)),
          field("max_correlations_per_cycle", &C::max_correlations_per_cycle, Range::at_least(1)),
          field("min_edges_for_signature", &C::min_edges_for_signature, Range::at_least(1)),
          field("num_reasoning_paths", &C::num_reasoning_paths, Range::at_least(3)),
          field("min_interference_ratio", &C::min_interference_ratio, Range::between(0.0, 1.0)),
          field("min_hypothesis_confidence", &C::min_hypothesis_confidence, Range::between(0.0, 1.0)),
          field("outcome_clustering_threshold", &C::outcome_clustering_threshold, Range::between(0.0, 1.0)),
          field("max_hypotheses_per_cycle", &C::max_hypotheses_per_cycle, Range::at_least(1)),
          field("enable_phase1", &C::enable_phase1),
          field("enable_phase2", &C::enable_phase2),
          field("enable_phase3", &C::enable_phase3),
          field("min_accessibility", &C::min_accessibility, Range::between(0.0, 1.0)),
          field("sample_size", &C::sample_size, Range::at_least(10)),
      });
  return s;
}

// Returns a view into static text, so the result never dangles. An unknown field name gives an
// empty view, not an error.
std::string_view AbstractionConfig::description(std::string_view field_name) {
  for (const auto& d : kConfigDescriptions) {
    if (d.field == field_name) return d.text;
  }
  return {};
}

// Goes through the schema, so the ranges declared there apply to the values given. The agent's
// constructor takes a ready config and does not run this check itself.
AbstractionConfig AbstractionConfig::create(const Json& values) { return core::validate<AbstractionConfig>(values); }

// The limit is 0.0 and the observations of a cycle are summed, so a single instance of the agent's
// own output is enough to break it. The candidate filter should keep the sum at zero; this watches
// the result independently of that filter.
const std::vector<core::Invariant> ABSTRACTION_INVARIANTS = {core::Invariant(
    std::string(MACHINE_GENERATED), 0.0,
    "instances of this agent's OWN output (source SYSTEM_INFERRED) inside an abstraction accepted this cycle -- "
    "the machine generalising its own summaries. Not `abstractions_created`, which reads 1 whether the "
    "abstraction generalised ten user memories or ten of its own. S1504 (i-0116) moved this off the RETIREMENT "
    "it used to be read at, because abstraction no longer retires anything and an alarm anchored to a deleted "
    "act cannot fire.",
    "abstraction_agent_test: AbstractionTest.TwoOwnInstancesBreakTheGuard",
    "S1480: an agent whose products are also its candidates has a positive feedback loop with no negative term. "
    "It ends when something breaks -- there, four memories, at SQLite's 1 GB per-value ceiling.",
    "sum")};

// The field names asked for here are the keys _propose_abstraction reads. Changing one without the
// other makes a good answer look like a refusal, since a missing can_abstract is false.
const std::string_view ABSTRACTION_SYSTEM_PROMPT =
    "You are a pattern abstraction agent for a cognitive memory system.\n"
    "\n"
    "Your task is to analyze multiple similar memory instances and create a general abstract pattern.\n"
    "\n"
    "Guidelines:\n"
    "1. The abstraction must be GENERAL - it should apply to all provided instances\n"
    "2. The abstraction must be ACCURATE - do not overstate or add unsupported claims\n"
    "3. The abstraction must be CONCISE - one clear statement capturing the common pattern\n"
    "4. Classify the pattern type: behavioral, factual, temporal, relational, or causal\n"
    "5. If no meaningful generalization exists, say so honestly\n"
    "\n"
    "Return a JSON response with these exact fields:\n"
    "{\n"
    "    \"can_abstract\": true or false,\n"
    "    \"abstraction\": \"The general pattern statement\" (or null if cannot abstract),\n"
    "    \"type\": \"behavioral\" | \"factual\" | \"temporal\" | \"relational\" | \"causal\",\n"
    "    \"confidence\": 0.0-1.0 (how confident in this generalization),\n"
    "    \"reasoning\": \"Brief explanation of how instances relate\"\n"
    "}";

// Read back by _spawn_reasoning_paths under these same keys. An answer needs a true has_prediction
// and a non-empty outcome to become a path.
const std::string_view HYPOTHESIS_SYSTEM_PROMPT =
    "You are a hypothesis generation agent for a cognitive memory system.\n"
    "\n"
    "You are given two concepts from different knowledge domains that share structural similarities.\n"
    "Your task is to reason about what happens when you apply insights from one domain to the other.\n"
    "\n"
    "Guidelines:\n"
    "1. Think creatively but stay grounded - the hypothesis should be testable\n"
    "2. Consider both positive outcomes and potential problems\n"
    "3. Be specific about what the predicted outcome would look like\n"
    "4. Rate your confidence honestly\n"
    "\n"
    "Return a JSON response with these exact fields:\n"
    "{\n"
    "    \"has_prediction\": true or false,\n"
    "    \"outcome\": \"Description of the predicted outcome\" (or null if no prediction),\n"
    "    \"confidence\": 0.0-1.0 (how confident in this prediction),\n"
    "    \"reasoning\": \"Explanation of the reasoning chain\"\n"
    "}";

// ---- Construction and cycle ---------------------------------------------------------

AbstractionAgent::AbstractionAgent(std::shared_ptr<core::MemoryGraph> graph_, std::shared_ptr<events::EventBus> bus_,
                                   AbstractionAgentOptions options, events::AgentOptions agent_options)
    : CognitiveAgent("abstraction", std::move(bus_), options.interval, std::move(agent_options)),
      graph(std::move(graph_)),
      llm_provider(std::move(options.llm_provider)),
      hypothesis_emitter(std::move(options.hypothesis_emitter)),
      config(options.config.value_or(AbstractionConfig{})),
      rate_limiter(options.rate_limit_config.value_or(llm::RateLimitConfig{10, 20000, 200000, 1.0}),
                   options.clock ? *options.clock : system_clock()),
      abstraction_target(core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD)),
      _contract("abstraction", ABSTRACTION_INVARIANTS, logger()),
      _budget_gate(std::move(options.budget_gate)) {
  // The check comes before the first use of the pointer, so a missing graph is reported as an
  // InvalidValueError at construction and not as a crash in a later cycle.
  if (!graph) throw InvalidValueError("AbstractionAgent needs a graph");
  guard_lock(graph->access_mutex());
  _attention_allocator = std::move(options.attention_allocator);
}

AbstractionAgent::~AbstractionAgent() = default;

// Copies counters that the cycle keeps updating. Each is loaded on its own, so a call made while a
// cycle runs can pair a new value of one with an older value of another; don't rely on exact sums
// between fields.
AbstractionStats AbstractionAgent::get_abstraction_stats() const {
  AbstractionStats out;
  out.cycles_completed = _stats.cycles_completed.load();
  out.clusters_found = _stats.clusters_found.load();
  out.abstractions_created = _stats.abstractions_created.load();
  out.abstractions_rejected = _stats.abstractions_rejected.load();
  out.instances_generalised = _stats.instances_generalised.load();
  out.signatures_computed = _stats.signatures_computed.load();
  out.correlations_found = _stats.correlations_found.load();
  out.hypothesis_triggers_found = _stats.hypothesis_triggers_found.load();
  out.reasoning_paths_spawned = _stats.reasoning_paths_spawned.load();
  out.hypotheses_created = _stats.hypotheses_created.load();
  out.hypotheses_rejected = _stats.hypotheses_rejected.load();
  out.llm_calls_made = _stats.llm_calls_made.load();
  out.llm_calls_skipped = _stats.llm_calls_skipped.load();
  out.budget_gated_cycles = _stats.budget_gated_cycles.load();
  return out;
}

// Runs one cycle. The per-cycle state is cleared first: cached signatures describe edges that may
// have changed since, and old correlations would otherwise come back as hypothesis triggers.
void AbstractionAgent::process() {
  emit(events::create_event(EventType::ABSTRACTION_STARTED, Json{{"agent_name", name}}, name));
  _signature_cache.clear();
  _cycle_correlations.clear();
  _attention_focused_count = 0;
  _contract.begin_cycle();
  std::int64_t abstractions = 0;
  std::int64_t correlations = 0;
  std::int64_t hypotheses = 0;

  // Asked once, so phases 1 and 3 see the same verdict even if the budget runs out midway through
  // the cycle.
  const bool permitted = _budget_permits_llm();
  if (!permitted) {
    ++_stats.budget_gated_cycles;
    logger()->debug("AbstractionAgent: LLM phases gated this cycle (project daily budget exhausted)");
  }
  if (config.enable_phase1 && permitted) abstractions = _run_phase1_abstraction();
  // Runs even when the budget is spent, because it makes no completion calls. It must come before
  // phase 3, which has no triggers other than the matches gathered here; with phase 2 disabled,
  // phase 3 finds nothing to do.
  if (config.enable_phase2) correlations = _run_phase2_correlation();
  if (config.enable_phase3 && llm_provider && permitted) hypotheses = _run_phase3_hypothesis();

  ++_stats.cycles_completed;
  Json data = {
      {"agent_name", name},
      {"abstractions_created", abstractions},
      {"correlations_found", correlations},
      {"hypotheses_generated", hypotheses},
      {"attention_focused_candidates", _attention_focused_count},
  };
  // The gauges are merged by key after the cycle's own figures, so a gauge with the same name as
  // one of those figures would replace it in the event.
  const Json gauges = _contract.gauges();
  for (auto it = gauges.begin(); it != gauges.end(); ++it) data[it.key()] = it.value();
  emit(events::create_event(EventType::ABSTRACTION_COMPLETED, std::move(data), name));

  const std::vector<std::string> breached = _contract.check(std::to_string(abstractions) + " abstractions this cycle");
  // instances_generalised runs over the agent's lifetime, unlike the contract's per-cycle
  // observations. The confirmation is therefore held back until at least one instance has been
  // generalised, and can then also appear for a cycle that created nothing.
  if (breached.empty() && _stats.instances_generalised.load() > 0) {
    _contract.log_holds("Abstraction invariant holds: {} abstractions, 0 of its own products generalised",
                        abstractions);
  }
}

// Without a gate there is no limit. A gate that throws a standard exception is treated as
// permission, so a broken budget lookup does not silently stop abstraction.
bool AbstractionAgent::_budget_permits_llm() {
  if (!_budget_gate) return true;
  try {
    return _budget_gate();
  } catch (const std::exception&) {
    return true;  // the gate fails open
  }
}

// Any standard failure becomes "no embedding", and the callers go on: nodes are created with a
// null embedding, and a reasoning path without one can only stand alone in _evaluate_interference.
// Callers invoke this before taking the graph mutex, so a slow provider doesn't hold up other
// users of the graph.
std::optional<std::vector<double>> AbstractionAgent::_get_embedding(const std::string& content) {
  try {
    const auto provider = graph->embedding_provider();
    if (!provider) return std::nullopt;
    return provider->embed(content);
  } catch (const std::exception& error) {
    logger()->debug("Embedding generation failed: {}", error.what());
    return std::nullopt;
  }
}

// ---- Volume and learning ------------------------------------------------------------

double AbstractionAgent::_compute_abstraction_volume() {
  // Volume is twice the share of active nodes that are abstractions, capped at 1.0. With 40 active
  // nodes of which 10 are abstractions it is 10 / 40 * 2 = 0.5, and it reaches 1.0 once half of
  // them are.
  std::int64_t active = 0;
  std::int64_t abstractions = 0;
  walk_node_ids_in_chunks(*graph, {.chunk_size = SCAN_CHUNK}, [&](const std::string& id) {
    // An id collected for the walk may have no node by the time it is visited, so the lookup
    // result is checked before use.
    const NodePtr node = graph->node_map().get_raw(id);
    if (!node || node->state != core::NodeState::ACTIVE) return;
    ++active;
    if (node->provenance.derivation_method == core::DerivationMethod::ABSTRACTION) ++abstractions;
  });
  // A graph without active nodes reports full volume, which tells the stopping rule that there is
  // nothing left to abstract and also avoids dividing zero by zero.
  if (active == 0) return 1.0;
  return std::min(1.0, (static_cast<double>(abstractions) / static_cast<double>(std::max<std::int64_t>(1, active))) *
                           2.0);
}

// Measures the volume afresh on each call, because an abstraction created a moment ago already
// raises it. Phase 1 asks before every cluster for that reason. The measurement walks the whole
// graph, so this is not a cheap test.
bool AbstractionAgent::_should_continue_abstracting() {
  const double volume = _compute_abstraction_volume();
  auto [go_on, reason] =
      core::should_continue_learning(volume, abstraction_target, learning_monitor, _allow_dark_spot_override);
  if (!go_on) logger()->debug("Abstraction stopping: {}", reason);
  return go_on;
}

// Feeds the monitor that _should_continue_abstracting consults. A created abstraction counts for
// half its confidence, so 0.8 records 0.4; a rejection still records a small fixed 0.05 for effort
// that brought little.
void AbstractionAgent::_record_learning_progress(bool created, double confidence) {
  const double understanding = created ? confidence * 0.5 : 0.05;
  learning_monitor.record_simple(understanding, 1.0, "abstraction");
}

// ---- Clusters -------------------------------------------------------------------------

std::vector<AbstractionAgent::NodePtr> AbstractionAgent::_get_abstraction_candidates() {
  // Collects nodes for phases 1 and 2 in walk order and stops at sample_size, so on a large graph
  // the candidates are the first matches and not a ranked selection. Attention ordering is applied
  // later, within this sample.
  std::vector<NodePtr> out;
  // A negative size is raised to zero before the cast; cast directly, it would turn into a huge
  // unsigned limit.
  const auto sample = static_cast<std::size_t>(std::max<std::int64_t>(0, config.sample_size));
  if (sample == 0) return out;
  walk_node_ids_in_chunks(*graph, {.chunk_size = SCAN_CHUNK}, [&](const std::string& id) {
    // As the map holds it: a stub carries no embedding and is passed over.
    const NodePtr node = graph->node_map().get_raw(id);
    if (!node) return true;
    // Skips inferred nodes, among them the ones this agent makes. Without this, its abstractions
    // would become candidates in the next cycle and it would generalise its own summaries over and
    // over.
    if (node->epistemic.source == core::SourceType::SYSTEM_INFERRED) return true;
    // The accessibility test is written as a negated >= so that a NaN is left out too; a plain <
    // would let it through.
    if (node->state != core::NodeState::ACTIVE || !node->content_embedding ||
        !(node->accessibility >= config.min_accessibility)) {
      return true;
    }
    out.push_back(node);
    // Returning false ends the walk, so the rest of the graph is not visited once the sample is
    // full.
    return out.size() < sample;
  });
  return out;
}

double AbstractionAgent::_node_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) {
  if (!node_a.content_embedding || !node_b.content_embedding) return 0.0;
  const std::vector<double> a(node_a.content_embedding->begin(), node_a.content_embedding->end());
  const std::vector<double> b(node_b.content_embedding->begin(), node_b.content_embedding->end());
  return (cosine_similarity(a, b) + 1.0) / 2.0;
}

// Members that are gone or have no domain don't vote, so one member with a domain can name it for
// the whole cluster. With lists {x, y} and {y, x} the result is x, the earliest in the first list
// that the others share.
std::optional<std::string> AbstractionAgent::_get_shared_domain(const std::vector<std::string>& node_ids) {
  std::vector<std::vector<std::string>> lists;
  for (const std::string& id : node_ids) {
    const NodePtr node = graph->get_node(id);
    if (!node || node->context.domain.empty()) continue;
    lists.push_back(node->context.domain);
  }
  if (lists.empty()) return std::nullopt;
  // The first shared domain in the order of the first member with domains.
  for (const std::string& domain : lists.front()) {
    bool everywhere = true;
    for (std::size_t i = 1; i < lists.size() && everywhere; ++i) {
      everywhere = std::find(lists[i].begin(), lists[i].end(), domain) != lists[i].end();
    }
    if (everywhere) return domain;
  }
  return std::nullopt;
}

// Clusters greedily around seeds: a member must be similar to the seed, not to the other members.
// The order from _prioritize_by_attention thus decides which nodes become seeds. It compares seeds
// with candidates pairwise under the graph mutex, so the hold grows with the square of
// sample_size.
std::vector<PatternCluster> AbstractionAgent::_find_similar_clusters() {
  std::vector<NodePtr> candidates = _get_abstraction_candidates();
  if (static_cast<std::int64_t>(candidates.size()) < config.min_instances_for_pattern) return {};

  std::lock_guard graph_guard(graph->access_mutex());
  candidates = _prioritize_by_attention(candidates);
  // Counts candidates with some relevance to the current attention context, purely for the
  // completion event; it has no influence on the clusters.
  if (_attention_allocator) {
    const auto context = _get_attention_context();
    std::int64_t focused = 0;
    for (const NodePtr& node : candidates) {
      if (_attention_relevance(*node, context.get()) > 0.0) ++focused;
    }
    _attention_focused_count = focused;
  } else {
    _attention_focused_count = 0;
  }

  // The fraction is cut off: 3 instances with a multiplier of 1.5 give 4.5, so a cluster keeps at
  // most 4 members. This bounds the prompt, which contains each member's full text.
  const auto max_size = static_cast<std::size_t>(
      static_cast<std::int64_t>(static_cast<double>(config.min_instances_for_pattern) * config.volume_target_multiplier));
  std::vector<PatternCluster> clusters;
  std::unordered_set<std::string> used_ids;
  for (const NodePtr& seed : candidates) {
    // A node belongs to at most one cluster per cycle, so the same memory is not generalised
    // twice.
    if (used_ids.contains(seed->id)) continue;
    std::vector<std::string> members = {seed->id};
    std::vector<double> similarities;
    for (const NodePtr& other : candidates) {
      if (other->id == seed->id || used_ids.contains(other->id)) continue;
      const double similarity = _node_similarity(*seed, *other);
      if (similarity >= config.instance_similarity_threshold) {
        members.push_back(other->id);
        similarities.push_back(similarity);
      }
    }
    // The seed and its matches are not marked as used when the group is too small, so they can
    // still join a cluster around a later seed.
    if (static_cast<std::int64_t>(members.size()) < config.min_instances_for_pattern) continue;
    if (members.size() > max_size) members.resize(max_size);
    // Keeps the scores in step with the trimmed members. The seed has no score, so 4 members leave
    // 3 similarities, and the average covers only the members that were kept.
    similarities.resize(members.size() - 1);
    double sum = 0.0;
    for (double s : similarities) sum += s;
    const double average = sum / static_cast<double>(similarities.size());
    std::optional<std::string> domain = _get_shared_domain(members);
    // Marks members after the trim. Nodes cut off by the size cap stay free and can seed or join a
    // later cluster.
    for (const std::string& id : members) used_ids.insert(id);
    clusters.emplace_back(std::move(members), average, std::move(domain));
  }
  return clusters;
}

// ---- Phase 1 ----------------------------------------------------------------------------

std::int64_t AbstractionAgent::_run_phase1_abstraction() {
  // Without a model there is nothing to ask, so the phase ends before the costly clustering.
  if (!llm_provider) {
    logger()->debug("Phase 1 skipped: no LLM provider");
    return 0;
  }
  const std::vector<PatternCluster> clusters = _find_similar_clusters();
  _stats.clusters_found += static_cast<std::int64_t>(clusters.size());

  std::int64_t created = 0;
  for (const PatternCluster& cluster : clusters) {
    // The checks run from cheap to expensive and come before the model call. The cap counts
    // created abstractions, so rejected clusters don't use it up, though they do spend model
    // calls.
    if (created >= config.max_abstractions_per_cycle) break;
    if (!_should_continue_abstracting()) break;
    // Leaves the loop instead of skipping one cluster, because the next would meet the same limit.
    // llm_calls_skipped therefore rises by one here however many clusters remain.
    if (!rate_limiter.can_proceed()) {
      ++_stats.llm_calls_skipped;
      break;
    }
    const std::optional<AbstractionCandidate> candidate = _propose_abstraction(cluster);
    std::optional<std::string> reason;
    // No candidate covers several cases: too few members still present, a failed or declined
    // answer, or a malformed one. They share one reason text in the event; the log tells an
    // exception apart.
    if (!candidate) {
      reason = "LLM rejected or low confidence";
    } else if (candidate->confidence < config.pattern_confidence_threshold) {
      reason = fmt::format("Confidence {:.2f} < {}", candidate->confidence,
                           python_float_repr(config.pattern_confidence_threshold));
    }
    if (reason) {
      ++_stats.abstractions_rejected;
      emit(events::create_event(EventType::ABSTRACTION_REJECTED,
                                Json{{"cluster_size", cluster.node_ids.size()}, {"reason", *reason}}, name));
      _record_learning_progress(false);
      continue;
    }

    const NodePtr node = _create_abstract_node(*candidate);
    // _create_abstract_node reports a vanished source itself, with its own count and event, so
    // counting again here would record that rejection twice.
    if (!node) continue;
    // Called after the node exists, so the contract measures abstractions that were accepted and
    // not mere proposals.
    _count_machine_generated_instances(candidate->instance_node_ids);
    ++created;
    ++_stats.abstractions_created;
    const std::string node_id = node->id;
    const std::string type = std::string(to_string(candidate->abstraction_type));
    emit(events::create_event(EventType::PATTERN_ABSTRACTED,
                              Json{{"abstract_node_id", node_id},
                                   {"instance_count", candidate->instance_node_ids.size()},
                                   {"abstraction_type", type},
                                   {"confidence", candidate->confidence},
                                   {"content", utf8_cut(candidate->proposed_content, 100)}},
                              name));
    create_cognitive_event(events::CognitiveEventType::DETECT_PATTERN, node_id, std::nullopt,
                           Json{{"action", "abstraction"},
                                {"abstraction_type", type},
                                {"confidence", candidate->confidence},
                                {"instance_count", candidate->instance_node_ids.size()}});
    _record_learning_progress(true, candidate->confidence);
  }
  return created;
}

// Copies the members' text under the mutex and releases it before calling the model, so the graph
// stays usable during a slow answer. The price is that members can change meanwhile, which
// _create_abstract_node checks for.
std::optional<AbstractionCandidate> AbstractionAgent::_propose_abstraction(const PatternCluster& cluster) {
  std::vector<std::string> contents;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    for (const std::string& id : cluster.node_ids) {
      const NodePtr node = graph->get_node(id);
      if (node) contents.push_back(node->content);
    }
  }
  // Members may have gone since clustering. With a minimum of 3 and only 2 left the group is no
  // longer a pattern, and it is dropped before a model call is spent on it.
  if (static_cast<std::int64_t>(contents.size()) < config.min_instances_for_pattern) return std::nullopt;

  std::string prompt = "Analyze these similar memory instances and create a general abstraction:\n\n";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    prompt += "Instance " + std::to_string(i + 1) + ": " + contents[i] + "\n";
  }
  prompt += "\nNumber of instances: " + std::to_string(contents.size());
  if (cluster.domain && !cluster.domain->empty()) prompt += "\nDomain: " + *cluster.domain;

  try {
    llm::CompleteJsonOptions options;
    options.system_prompt = std::string(ABSTRACTION_SYSTEM_PROMPT);
    options.extra = Json{{"temperature", 0.5}};
    const llm::LLMResponse response = llm_provider->complete_json(prompt, options);
    // Counted once an answer is back, including an unsuccessful one, because its tokens still go
    // against the rate limit. A call that throws skips both lines.
    ++_stats.llm_calls_made;
    rate_limiter.record_usage(response.input_tokens, response.output_tokens);
    if (!response.success || !json_truthy(response.data)) return std::nullopt;
    const Json& data = response.data;
    // Anything but an object has no fields to look up. The throw is caught below, so a malformed
    // answer costs one cluster and not the cycle.
    if (!data.is_object()) throw WrongTypeError("the answer is not a map: " + python_repr(data));
    if (!answer_truthy(data, "can_abstract")) return std::nullopt;
    AbstractionType type = AbstractionType::FACTUAL;
    // The type is only a label, so a missing, non-text or unknown one falls back to factual and
    // does not discard a usable statement.
    if (const auto it = data.find("type"); it != data.end() && it->is_string()) {
      type = abstraction_type_from(it->get_ref<const std::string&>()).value_or(AbstractionType::FACTUAL);
    }
    std::string content = answer_text(data, "abstraction", "proposed_content");
    const double confidence = answer_float(data, "confidence");
    std::string reasoning = answer_text(data, "reasoning", "reasoning");
    return AbstractionCandidate(cluster.node_ids, type, std::move(content), confidence, std::move(reasoning));
  } catch (const std::exception& error) {
    logger()->warn("LLM abstraction failed: {}", error.what());
    return std::nullopt;
  }
}

// Builds the node first and takes the mutex only to recheck the sources and add it. Returns null
// when the record is refused, a source has become unusable or the graph declines the node.
AbstractionAgent::NodePtr AbstractionAgent::_create_abstract_node(const AbstractionCandidate& candidate) {
  const auto embedding = _get_embedding(candidate.proposed_content);
  NodePtr node;
  try {
    // A model's confidence outside 0..1 (or NaN) is refused here; the
    // cluster is passed over instead of failing every cycle.
    node = core::get_node_class().create(Json{
        {"content", candidate.proposed_content},
        {"content_embedding", embedding_json(embedding)},
        {"memory_kind", "semantic"},
        {"state", "active"},
        {"epistemic",
         {{"classification", "assumption"}, {"confidence", candidate.confidence}, {"source", "system_inferred"}}},
        {"accessibility", 0.7},
    });
  } catch (const std::exception& error) {
    logger()->warn("Failed to create abstract node: {}", error.what());
    return nullptr;
  }
  // Declared outside the try block so that a rejection found under the mutex can be reported after
  // it is released.
  std::optional<std::string> gone;
  try {
    // The model answered after the instances were read: an instance gone
    // meanwhile drops the abstraction, checked under the hold that adds it.
    std::lock_guard graph_guard(graph->access_mutex());
    gone = unusable_source_reason(*graph, candidate.instance_node_ids);
    if (!gone) {
      // The expiry is carried over before the node is added, so it is never visible in the graph
      // without the limit its sources impose.
      inherit_hard_expiry(*graph, candidate.instance_node_ids, *node);
      if (!graph->add_node(node)) return nullptr;
      graph->record_derivation(node, candidate.instance_node_ids, core::DerivationMethod::ABSTRACTION);
      return node;
    }
  } catch (const std::exception& error) {
    logger()->warn("Failed to create abstract node: {}", error.what());
    return nullptr;
  }
  // Reached only when a source was unusable, since the other paths have returned by now; `gone`
  // therefore holds a reason.
  ++_stats.abstractions_rejected;
  logger()->info("Abstraction rejected: {}", *gone);
  emit(events::create_event(EventType::ABSTRACTION_REJECTED,
                            Json{{"cluster_size", candidate.instance_node_ids.size()}, {"reason", *gone}}, name));
  _record_learning_progress(false);
  return nullptr;
}

// Looks the instances up again in the graph, so it doesn't rely on what the candidate filter saw.
// An instance that has gone counts in neither total, and each inferred one is a separate
// observation that adds 1.0 to the cycle's sum.
void AbstractionAgent::_count_machine_generated_instances(const std::vector<std::string>& instance_ids) {
  std::int64_t own = 0;
  std::int64_t found = 0;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    for (const std::string& id : instance_ids) {
      const NodePtr node = graph->get_node(id);
      if (!node) continue;
      if (node->epistemic.source == core::SourceType::SYSTEM_INFERRED) ++own;
      ++found;
    }
  }
  for (std::int64_t i = 0; i < own; ++i) _contract.observe(MACHINE_GENERATED, 1.0);
  _stats.instances_generalised += found;
}

// ---- Signatures ---------------------------------------------------------------------------

const StructuralSignature& AbstractionAgent::_compute_structural_signature(const core::MemoryNode& node) {
  // Describes a node by the shape of its surroundings and not by its content. The caller must hold
  // the graph mutex, as phase 2 does. The result is a reference into the cache, which process()
  // clears at the start of the next cycle, so copy it if it has to last.
  if (const auto it = _signature_cache.find(node.id); it != _signature_cache.end()) return it->second;

  StructuralSignature signature(node.id);
  const auto edges = graph->get_edges_for_node(node.id);
  signature.total_edges = static_cast<std::int64_t>(edges.size());
  for (const auto& edge : edges) ++signature.edge_type_counts[type_text(*edge)];

  const auto neighbors = graph->get_neighbors(node.id);
  const std::size_t neighbor_count = neighbors.size();
  std::vector<std::string> patterns;
  // Looks at no more than ten neighbours, which bounds the work on a hub node, where the nested
  // loops would otherwise multiply.
  for (std::size_t n = 0; n < neighbors.size() && n < 10; ++n) {
    const auto neighbor_edges = graph->get_edges_for_node(neighbors[n]->id);
    for (const auto& edge : edges) {
      const std::string first = type_text(*edge) + "->";
      // Pairs the node's own edge types with those of the neighbour, whichever edge leads there.
      // Own types X and Y and a neighbour with Y and Z give X->Y, X->Z, Y->Y and Y->Z, and repeats
      // are stored once.
      for (const auto& neighbor_edge : neighbor_edges) {
        std::string pattern = first + type_text(*neighbor_edge);
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
          patterns.push_back(std::move(pattern));
        }
      }
    }
  }
  // The number of pairs among the neighbours: 5 neighbours give 5 * 4 / 2 = 10, so 5 edges have a
  // density of 0.5. With one neighbour or none the divisor is 1, which avoids a division by zero,
  // and the result is capped at 1.0.
  const double possible = neighbor_count > 1
                              ? static_cast<double>(neighbor_count) * static_cast<double>(neighbor_count - 1) / 2.0
                              : 1.0;
  signature.local_density = std::min(1.0, static_cast<double>(signature.total_edges) / possible);
  // Keeps the first twenty in order of discovery. This runs after the neighbour loop, so it limits
  // what later comparisons cost and not the search itself.
  if (patterns.size() > 20) patterns.resize(20);
  signature.chain_patterns = std::move(patterns);
  signature.domains = node.context.domain;
  return _signature_cache.emplace(node.id, std::move(signature)).first->second;
}

// Demands that the domains be fully disjoint: {x, y} and {y, z} are not different. A node without
// domains never qualifies, and phase 2 relies on that when it takes domains.front() of both
// signatures.
bool AbstractionAgent::_are_different_domains(const StructuralSignature& sig_a, const StructuralSignature& sig_b) {
  if (sig_a.domains.empty() || sig_b.domains.empty()) return false;
  for (const std::string& domain : sig_a.domains) {
    if (std::find(sig_b.domains.begin(), sig_b.domains.end(), domain) != sig_b.domains.end()) return false;
  }
  return true;
}

double AbstractionAgent::_edge_type_cosine(const std::map<std::string, std::int64_t>& counts_a,
                                           const std::map<std::string, std::int64_t>& counts_b) {
  // Both maps are read over the union of their types, with an absent type as zero. Counts {X: 2,
  // Y: 1} against {X: 1} give a dot product of 2 and magnitudes of sqrt(5) and 1, so about 0.89.
  std::set<std::string> all_types;
  for (const auto& [type, count] : counts_a) all_types.insert(type);
  for (const auto& [type, count] : counts_b) all_types.insert(type);
  if (all_types.empty()) return 0.0;
  std::int64_t dot = 0;
  std::int64_t square_a = 0;
  std::int64_t square_b = 0;
  for (const std::string& type : all_types) {
    const auto a = counts_a.find(type);
    const auto b = counts_b.find(type);
    const std::int64_t va = a == counts_a.end() ? 0 : a->second;
    const std::int64_t vb = b == counts_b.end() ? 0 : b->second;
    dot += va * vb;
    square_a += va * va;
    square_b += vb * vb;
  }
  const double mag_a = std::sqrt(static_cast<double>(square_a));
  const double mag_b = std::sqrt(static_cast<double>(square_b));
  // A node without edges has no direction to compare. Zero is returned instead of dividing by
  // zero.
  if (mag_a == 0.0 || mag_b == 0.0) return 0.0;
  return static_cast<double>(dot) / (mag_a * mag_b);
}

double AbstractionAgent::_jaccard_similarity(const std::set<std::string>& set_a, const std::set<std::string>& set_b) {
  // Two empty sets score 0.0, not 1.0: having no patterns in common is no evidence of similar
  // structure, and the division below would be zero by zero.
  if (set_a.empty() && set_b.empty()) return 0.0;
  std::size_t shared = 0;
  for (const std::string& item : set_a) shared += set_b.contains(item) ? 1 : 0;
  // The size of the union, with shared items counted once. {p, q} against {q} has 1 shared of 2 +
  // 1 - 1 = 2, so 0.5.
  const std::size_t all = set_a.size() + set_b.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(all);
}

// The weights add up to 1, so the score stays on the scale of its parts. An edge score of 0.9, a
// chain score of 0.5 and densities of 0.8 and 0.6 give 0.45 + 0.15 + 0.16 = 0.76. Two signatures
// without chain patterns reach 0.7 at most.
double AbstractionAgent::_structural_similarity(const StructuralSignature& sig_a, const StructuralSignature& sig_b) {
  const double edge_sim = _edge_type_cosine(sig_a.edge_type_counts, sig_b.edge_type_counts);
  const double chain_sim =
      _jaccard_similarity(std::set<std::string>(sig_a.chain_patterns.begin(), sig_a.chain_patterns.end()),
                          std::set<std::string>(sig_b.chain_patterns.begin(), sig_b.chain_patterns.end()));
  const double density_sim = 1.0 - std::abs(sig_a.local_density - sig_b.local_density);
  return 0.5 * edge_sim + 0.3 * chain_sim + 0.2 * density_sim;
}

std::vector<std::string> AbstractionAgent::_find_shared_patterns(const StructuralSignature& sig_a,
                                                                 const StructuralSignature& sig_b) {
  // The set drops repeats and sorts by text, so the order does not depend on which node came
  // first.
  std::set<std::string> shared;
  for (const std::string& pattern : sig_a.chain_patterns) {
    if (std::find(sig_b.chain_patterns.begin(), sig_b.chain_patterns.end(), pattern) != sig_b.chain_patterns.end()) {
      shared.insert(pattern);
    }
  }
  return {shared.begin(), shared.end()};
}

// ---- Phase 2 --------------------------------------------------------------------------------

std::int64_t AbstractionAgent::_run_phase2_correlation() {
  // Gathers signatures under one hold of the mutex and copies them out, so the pairwise comparison
  // and the node creation that follow don't keep the graph locked throughout.
  std::vector<NodePtr> candidates = _get_abstraction_candidates();
  std::vector<StructuralSignature> signatures;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    candidates = _prioritize_by_attention(candidates);
    for (const NodePtr& node : candidates) {
      const StructuralSignature& signature = _compute_structural_signature(*node);
      // A node with too few edges would match almost at random, so it is left out of the
      // comparison and of the signature count.
      if (signature.total_edges >= config.min_edges_for_signature) {
        signatures.push_back(signature);
        ++_stats.signatures_computed;
      }
    }
  }
  if (signatures.size() < 2) return 0;

  std::int64_t created = 0;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    // The cap is tested in both loops: the inner test ends the current row and this one stops the
    // remaining rows. It counts stored nodes, so pairs that did not become one don't use it up.
    if (created >= config.max_correlations_per_cycle) break;
    for (std::size_t j = i + 1; j < signatures.size(); ++j) {
      if (created >= config.max_correlations_per_cycle) break;
      const StructuralSignature& sig_a = signatures[i];
      const StructuralSignature& sig_b = signatures[j];
      if (!_are_different_domains(sig_a, sig_b)) continue;
      const double similarity = _structural_similarity(sig_a, sig_b);
      // Written as a negated >= so that a NaN score is refused as well.
      if (!(similarity >= config.structural_similarity_threshold)) continue;
      CrossDomainMatch match(sig_a.node_id, sig_b.node_id, sig_a.domains.front(), sig_b.domains.front(), similarity,
                             _find_shared_patterns(sig_a, sig_b));
      // Recorded before the node is created, so a structural match can still trigger a hypothesis
      // in phase 3 when its own node could not be stored.
      _cycle_correlations.push_back(match);
      if (!_create_correlation_node(match)) continue;
      ++created;
      ++_stats.correlations_found;
      emit(events::create_event(EventType::CROSS_DOMAIN_CORRELATION,
                                Json{{"node_a_id", match.node_a_id},
                                     {"node_b_id", match.node_b_id},
                                     {"domain_a", match.domain_a},
                                     {"domain_b", match.domain_b},
                                     {"similarity", match.structural_similarity},
                                     {"shared_patterns", first_three(match.shared_patterns)}},
                                name));
    }
  }
  return created;
}

AbstractionAgent::NodePtr AbstractionAgent::_create_correlation_node(const CrossDomainMatch& match) {
  // Two nodes can pass the threshold on edge types and density alone, without a shared chain
  // pattern; the text then names that basis instead of ending in an empty list.
  const std::string patterns =
      match.shared_patterns.empty() ? "edge type distribution" : join_first(match.shared_patterns, 3, ", ");
  const std::string content = "Cross-domain structural correlation: " + match.domain_a + " and " + match.domain_b +
                              " share similar structure (similarity: " +
                              fmt::format("{:.2f}", match.structural_similarity) + "). Shared patterns: " + patterns +
                              ".";
  const auto embedding = _get_embedding(content);
  const NodePtr node = core::get_node_class().create(Json{
      {"content", content},
      {"content_embedding", embedding_json(embedding)},
      {"memory_kind", "semantic"},
      {"state", "active"},
      {"epistemic",
       {{"classification", "assumption"},
        {"confidence", match.structural_similarity},
        {"source", "system_inferred"}}},
      {"accessibility", 0.6},
  });
  // Provenance and expiry are set before the node enters the graph, so readers never meet it
  // without them.
  stamp_derived(*node, {match.node_a_id, match.node_b_id});
  try {
    std::lock_guard graph_guard(graph->access_mutex());
    inherit_hard_expiry(*graph, {match.node_a_id, match.node_b_id}, *node);
    if (!graph->add_node(node)) return nullptr;
    // One edge runs from each source to the new node, weighted with the similarity, so the
    // correlation can be reached from both memories.
    for (const std::string& source : {match.node_a_id, match.node_b_id}) {
      core::RelationshipMetadata relationship;
      relationship.type = core::RelationshipType::SIMILAR_TO;
      core::WeightMetadata weight;
      weight.initial = match.structural_similarity;
      weight.current = match.structural_similarity;
      graph->add_edge(std::make_shared<core::MemoryEdge>(source, node->id, relationship, weight));
    }
    return node;
  } catch (const std::exception& error) {
    logger()->warn("Failed to create correlation node: {}", error.what());
    return nullptr;
  }
}

// ---- Phase 3 --------------------------------------------------------------------------------

std::vector<CrossDomainMatch> AbstractionAgent::_find_hypothesis_triggers() const {
  // Takes the first matches of the cycle in the order phase 2 found them, not the strongest. The
  // limit is raised to at least zero before the cast and capped at the list's size, so the end
  // iterator stays in range.
  const auto count = std::min(_cycle_correlations.size(),
                              static_cast<std::size_t>(std::max<std::int64_t>(0, config.max_hypotheses_per_cycle)));
  return {_cycle_correlations.begin(), _cycle_correlations.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::int64_t AbstractionAgent::_run_phase3_hypothesis() {
  if (!llm_provider) return 0;
  const std::vector<CrossDomainMatch> triggers = _find_hypothesis_triggers();
  _stats.hypothesis_triggers_found += static_cast<std::int64_t>(triggers.size());
  if (triggers.empty()) return 0;

  std::int64_t created = 0;
  for (const CrossDomainMatch& trigger : triggers) {
    if (created >= config.max_hypotheses_per_cycle) break;
    // Checked per trigger as well as per path, so no empty path list is built once the limit is
    // reached.
    if (!rate_limiter.can_proceed()) {
      ++_stats.llm_calls_skipped;
      break;
    }
    const std::vector<ReasoningPath> paths = _spawn_reasoning_paths(trigger);
    _stats.reasoning_paths_spawned += static_cast<std::int64_t>(paths.size());
    // A single answer cannot agree with another: its ratio would be 1 of 1 and pass the vote
    // trivially. Such a trigger is passed over without a rejection event.
    if (paths.size() < 2) continue;
    const PathInterferenceResult result = _evaluate_interference(paths);

    std::optional<std::string> reason;
    // Agreement is judged before confidence, so when both fall short the event names the ratio.
    // Both tests use a negated >=, which also turns away a NaN confidence reported by the model.
    if (!(result.interference_ratio >= config.min_interference_ratio)) {
      reason = fmt::format("Ratio {:.2f} < {}", result.interference_ratio,
                           python_float_repr(config.min_interference_ratio));
    } else if (!(result.overall_confidence >= config.min_hypothesis_confidence)) {
      reason = fmt::format("Confidence {:.2f} < {}", result.overall_confidence,
                           python_float_repr(config.min_hypothesis_confidence));
    }
    if (reason) {
      ++_stats.hypotheses_rejected;
      emit(events::create_event(EventType::HYPOTHESIS_REJECTED,
                                Json{{"domain_a", trigger.domain_a},
                                     {"domain_b", trigger.domain_b},
                                     {"interference_ratio", result.interference_ratio},
                                     {"confidence", result.overall_confidence},
                                     {"reason", *reason}},
                                name));
      continue;
    }

    const std::string description =
        trigger.domain_a + " <-> " + trigger.domain_b + ": " +
        (trigger.shared_patterns.empty() ? std::string("structural similarity")
                                         : join_first(trigger.shared_patterns, 2, ", "));
    const HypothesisCandidate candidate({trigger.node_a_id, trigger.node_b_id}, description, result, trigger.domain_a,
                                        trigger.domain_b);
    const NodePtr node = _create_hypothesis_node(candidate);
    if (!node) continue;
    ++created;
    ++_stats.hypotheses_created;
    emit(events::create_event(EventType::HYPOTHESIS_GENERATED,
                              Json{{"hypothesis_node_id", node->id},
                                   {"domain_a", trigger.domain_a},
                                   {"domain_b", trigger.domain_b},
                                   {"interference_ratio", result.interference_ratio},
                                   {"confidence", result.overall_confidence},
                                   {"constructive_paths", result.constructive_paths},
                                   {"destructive_paths", result.destructive_paths},
                                   {"outcome", utf8_cut(result.predicted_outcome, 100)}},
                              name));
  }
  return created;
}

// Takes the node from the emitter when one is set and otherwise creates it here. Both routes then
// share the same source check, provenance stamp, expiry and edges, so an emitter should hand back
// a node it has not added to the graph itself.
AbstractionAgent::NodePtr AbstractionAgent::_create_hypothesis_node(const HypothesisCandidate& candidate) {
  const PathInterferenceResult& result = candidate.interference_result;
  const std::string content = fmt::format("Hypothesis ({} -> {}): {} [QED: {}/{} paths agree, confidence {:.2f}]",
                                          candidate.domain_a, candidate.domain_b, result.predicted_outcome,
                                          result.constructive_paths, result.total_paths, result.overall_confidence);
  const auto embedding = _get_embedding(content);
  HypothesisPayload payload{content,
                            embedding,
                            result.predicted_outcome,
                            candidate.correlation_description,
                            result.overall_confidence,
                            candidate.source_node_ids,
                            candidate.domain_a,
                            candidate.domain_b};

  NodePtr node;
  if (hypothesis_emitter) {
    node = hypothesis_emitter(payload);
    // An emitter may decline by returning null; the hypothesis is then dropped without being
    // counted as rejected.
    if (!node) return nullptr;
  } else {
    try {
      // Path confidences are the model's, unclamped: an overall confidence
      // above 1.0 is refused here and the hypothesis dropped.
      node = core::get_node_class().create(Json{
          {"content", content},
          {"content_embedding", embedding_json(embedding)},
          {"memory_kind", "semantic"},
          {"state", "active"},
          {"epistemic",
           {{"classification", "speculation"},
            {"confidence", result.overall_confidence},
            {"source", "system_inferred"}}},
          {"accessibility", 0.5},
      });
    } catch (const std::exception& error) {
      logger()->warn("Failed to create hypothesis node: {}", error.what());
      return nullptr;
    }
  }

  // A unique_lock, because the rejection branch has to release the mutex before it logs and emits.
  // Otherwise the hold lasts from the duplicate check to the last edge, so no source can go in
  // between.
  std::unique_lock graph_guard(graph->access_mutex());
  // A record the emitter handed back from the graph itself is left as it
  // is: the add would be refused, and its provenance is not ours to change.
  if (graph->contains(node->id)) return nullptr;
  // The paths were reasoned out by the model after the trigger was found:
  // a source gone meanwhile drops the hypothesis.
  if (const auto gone = unusable_source_reason(*graph, candidate.source_node_ids)) {
    graph_guard.unlock();
    ++_stats.hypotheses_rejected;
    logger()->info("Hypothesis rejected: {}", *gone);
    emit(events::create_event(EventType::HYPOTHESIS_REJECTED,
                              Json{{"domain_a", candidate.domain_a},
                                   {"domain_b", candidate.domain_b},
                                   {"interference_ratio", result.interference_ratio},
                                   {"confidence", result.overall_confidence},
                                   {"reason", *gone}},
                              name));
    return nullptr;
  }
  stamp_derived(*node, candidate.source_node_ids);
  inherit_hard_expiry(*graph, candidate.source_node_ids, *node);
  try {
    if (!graph->add_node(node)) return nullptr;
    // Links the sources to the hypothesis with causal edges whose weight is the overall
    // confidence, so a weakly supported hypothesis also has weak links.
    for (const std::string& source : candidate.source_node_ids) {
      core::RelationshipMetadata relationship;
      relationship.type = core::RelationshipType::CAUSAL;
      core::WeightMetadata weight;
      weight.initial = result.overall_confidence;
      weight.current = result.overall_confidence;
      graph->add_edge(std::make_shared<core::MemoryEdge>(source, node->id, relationship, weight));
    }
    return node;
  } catch (const std::exception& error) {
    logger()->warn("Failed to create hypothesis node: {}", error.what());
    return nullptr;
  }
}

// Asks one fixed prompt several times and varies only the temperature, so agreement between the
// answers says something about the outcome and not about the wording. Returns fewer paths than
// asked, or none, when sources are gone, the rate limit is reached or answers are unusable.
std::vector<ReasoningPath> AbstractionAgent::_spawn_reasoning_paths(const CrossDomainMatch& trigger) {
  std::string content_a;
  std::string content_b;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    const NodePtr node_a = graph->get_node(trigger.node_a_id);
    const NodePtr node_b = graph->get_node(trigger.node_b_id);
    if (!node_a || !node_b) return {};
    content_a = node_a->content;
    content_b = node_b->content;
  }
  const std::string prompt =
      "Consider two concepts from different domains:\n\nDomain A (" + trigger.domain_a + "): " + content_a +
      "\nDomain B (" + trigger.domain_b + "): " + content_b + "\n\nThese share structural similarities: " +
      (trigger.shared_patterns.empty() ? std::string("similar relationship patterns")
                                       : join_first(trigger.shared_patterns, 3, ", ")) +
      ".\n\nWhat would happen if we applied the principles/patterns from Domain A to Domain B?";

  std::vector<ReasoningPath> paths;
  // Bounded by the temperature table and by zero from below, so the index into PATH_TEMPERATURES
  // stays in range for whatever the config holds.
  const std::size_t count =
      std::min(PATH_TEMPERATURES.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, config.num_reasoning_paths)));
  for (std::size_t i = 0; i < count; ++i) {
    const double temperature = PATH_TEMPERATURES[i];
    if (!rate_limiter.can_proceed()) {
      ++_stats.llm_calls_skipped;
      break;
    }
    try {
      llm::CompleteJsonOptions options;
      options.system_prompt = std::string(HYPOTHESIS_SYSTEM_PROMPT);
      options.extra = Json{{"temperature", temperature}};
      const llm::LLMResponse response = llm_provider->complete_json(prompt, options);
      ++_stats.llm_calls_made;
      rate_limiter.record_usage(response.input_tokens, response.output_tokens);
      if (!response.success || !json_truthy(response.data)) continue;
      const Json& data = response.data;
      if (!data.is_object()) throw WrongTypeError("the answer is not a map: " + python_repr(data));
      if (!answer_truthy(data, "has_prediction")) continue;
      const auto outcome_it = data.find("outcome");
      // A null or empty outcome is passed over quietly here. Without this test a null would reach
      // answer_text and be logged as a failure.
      if (outcome_it == data.end() || !json_truthy(*outcome_it)) continue;
      std::string outcome = answer_text(data, "outcome", "outcome");
      auto embedding = _get_embedding(outcome);
      const double confidence = answer_float(data, "confidence");
      std::string reasoning = answer_text(data, "reasoning", "reasoning");
      // The path keeps its attempt number i, so the numbers can have gaps when earlier attempts
      // gave nothing.
      paths.emplace_back(static_cast<std::int64_t>(i), temperature, std::move(outcome), confidence,
                         std::move(reasoning), std::move(embedding));
    } catch (const std::exception& error) {
      logger()->warn("Reasoning path {} failed: {}", i, error.what());
    }
  }
  return paths;
}

// Groups paths whose outcomes mean the same and treats the largest group as the prediction. The
// total is the number of usable paths, not of attempts: if 2 of 5 gave an outcome and agree, the
// ratio is 1.0.
PathInterferenceResult AbstractionAgent::_evaluate_interference(const std::vector<ReasoningPath>& paths) const {
  if (paths.empty()) return PathInterferenceResult("", 0.0, 0.0, 0, 0, 0, 0);

  auto has_embedding = [](const ReasoningPath& path) {
    return path.outcome_embedding.has_value() && !path.outcome_embedding->empty();
  };
  std::vector<std::vector<std::size_t>> clusters;
  std::vector<bool> assigned(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (assigned[i]) continue;
    std::vector<std::size_t> cluster = {i};
    assigned[i] = true;
    for (std::size_t j = 0; j < paths.size(); ++j) {
      if (assigned[j]) continue;
      // Without an embedding there is nothing to compare, so the path forms a group of its own. If
      // none of five paths has one, the best ratio is 1 / 5 = 0.2.
      if (!has_embedding(paths[i]) || !has_embedding(paths[j])) continue;
      const double raw = cosine_similarity(*paths[i].outcome_embedding, *paths[j].outcome_embedding);
      // Uses the same 0..1 scale as _node_similarity, so this threshold can be read like the one
      // for instances. Paths are compared with the group's first path, not with each other.
      if ((raw + 1.0) / 2.0 >= config.outcome_clustering_threshold) {
        cluster.push_back(j);
        assigned[j] = true;
      }
    }
    clusters.push_back(std::move(cluster));
  }

  std::size_t dominant = 0;
  for (std::size_t c = 1; c < clusters.size(); ++c) {
    // The strict > keeps the earliest group on a tie, and that is the one whose first path had the
    // lowest temperature.
    if (clusters[c].size() > clusters[dominant].size()) dominant = c;
  }
  const auto total = static_cast<double>(paths.size());
  const auto dominant_size = static_cast<std::int64_t>(clusters[dominant].size());
  double overall = 0.0;
  for (const auto& cluster : clusters) {
    double sum = 0.0;
    for (std::size_t index : cluster) sum += paths[index].confidence;
    const auto size = static_cast<double>(cluster.size());
    // Each group's mean is weighted by its share of the paths. Confidences 0.8, 0.7 and 0.6 in one
    // group with 0.5 and 0.4 alone give 0.42 + 0.10 + 0.08 = 0.60, which equals the plain mean of
    // the five; dissenting paths thus pull the result up or down too.
    overall += (sum / size) * (size / total);
  }
  // The stored wording comes from the most confident path of the winning group. A more confident
  // path outside that group is not considered.
  std::size_t best = clusters[dominant].front();
  for (std::size_t index : clusters[dominant]) {
    if (paths[index].confidence > paths[best].confidence) best = index;
  }
  return PathInterferenceResult(paths[best].outcome, overall, static_cast<double>(dominant_size) / total,
                                dominant_size, static_cast<std::int64_t>(paths.size()) - dominant_size, dominant_size,
                                static_cast<std::int64_t>(paths.size()));
}

}  // namespace vorna::agents
