/*
 * Derives new knowledge from pairs of linked graph nodes by asking a language model, and stores
 * what passes as new nodes. A cycle runs through process: it collects batch answers that have come
 * in, picks eligible nodes, scores pairs of them, then puts pairs to the model directly or as
 * batch requests. Answers of both kinds go through _process_llm_response, which rejects the pair
 * or has the node created with its edges and provenance. The pair memory under _pair_lock keeps
 * synthesized and recently rejected pairs out of later cycles. Where locks nest, the graph mutex
 * comes before _pair_lock, and that before the batch queue's mutex.
 */
#include "vorna/agents/synthesis_agent.h"

#include <algorithm>
#include <exception>
#include <ios>
#include <numeric>
#include <system_error>
#include <unordered_set>

#include "vorna/agents/derivation_sources.h"
#include "vorna/agents/graph_walk.h"
#include "vorna/base/error.h"
#include "vorna/base/format.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"
#include "vorna/base/vector_math.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/id_set_view.h"
#include "vorna/embeddings/service.h"
#include "vorna/events/bus.h"
#include "vorna/events/types.h"
#include "vorna/llm/batch_types.h"
#include "vorna/llm/protocol.h"

namespace vorna::agents {

namespace synthesis {

// The answer fields named here are the ones _process_llm_response looks up: can_synthesize,
// synthesis, confidence, reasoning and synthesis_type. Rename a field in both places together, or
// the lookup finds nothing: without can_synthesize, for example, the pair is rejected whatever
// else the answer says.
const std::string_view SYNTHESIS_SYSTEM_PROMPT =
    "You are a knowledge synthesis agent for a cognitive memory system.\n"
    "\n"
    "Your task is to analyze two pieces of knowledge and determine if a "
    "meaningful new insight can be derived "
    "from their combination.\n"
    "\n"
    "CRITICAL GUIDANCE ON SYNTHESIS VALIDITY:\n"
    "A valid synthesis MUST have a logical chain connecting A \u2192 B \u2192 "
    "Conclusion.\n"
    "NOT valid: Two facts that are merely related or co-occur. They need a "
    "logical path.\n"
    "\n"
    "Valid synthesis examples:\n"
    "  A: \"Ruby is an interpreted language\"\n"
    "  B: \"Interpreted languages typically execute slower than compiled "
    "languages\"\n"
    "  \u2192 Synthesis: \"Ruby programs typically run slower than compiled "
    "alternatives\" (inference, conf 0.80)\n"
    "\n"
    "  A: \"Protein structure determines protein function\"\n"
    "  B: \"Mutations change protein structure\"\n"
    "  \u2192 Synthesis: \"Mutations can alter protein function\" (causal "
    "chain, conf 0.75)\n"
    "\n"
    "  A: \"Machine learning requires labeled training data\"\n"
    "  B: \"Labeled data is expensive to produce at scale\"\n"
    "  \u2192 Synthesis: \"Machine learning projects face cost barriers for "
    "data acquisition\" (implication, conf "
    "0.70)\n"
    "\n"
    "CONFIDENCE SCALE (be accurate, not inflated):\n"
    "  0.90-1.0: Clear logical path, multiple supporting steps, high "
    "certainty\n"
    "  0.80-0.89: Solid inference with well-reasoned steps\n"
    "  0.70-0.79: Reasonable inference but with some unstated assumptions\n"
    "  0.60-0.69: Valid but with notable assumptions or gaps in logic\n"
    "  0.50-0.59: Weak or speculative - only return if you truly see a "
    "connection\n"
    "  Below 0.50: Too speculative - return can_synthesize=false instead\n"
    "\n"
    "SYNTHESIS TYPES:\n"
    "- inference: Direct logical conclusion from inputs (A \u2227 B \u2192 C)\n"
    "- implication: Chain of implications (A implies B, B leads to C, "
    "therefore A \u2192 C)\n"
    "- connection: Multiple inputs describe parts of a system or process\n"
    "- generalization: Multiple instances reveal a pattern or general rule\n"
    "- resolution: Reconcile conflicting claims into unified understanding\n"
    "\n"
    "WHEN TO REJECT (return can_synthesize=false):\n"
    "- The two inputs have no clear logical connection (they're just related "
    "in the graph)\n"
    "- One input merely restates the other\n"
    "- The conclusion requires major unstated assumptions beyond 2-3 reasoning "
    "steps\n"
    "- The inputs are too vague or ambiguous to derive anything concrete\n"
    "- You need external knowledge not present in the inputs to make the "
    "logical connection\n"
    "\n"
    "Return a JSON response with these exact fields:\n"
    "{\n"
    "    \"can_synthesize\": true or false,\n"
    "    \"synthesis\": \"The derived knowledge statement (1-3 sentences "
    "max)\" (or null if cannot synthesize),\n"
    "    \"confidence\": 0.0-1.0 (your actual confidence - be honest, not "
    "inflated),\n"
    "    \"reasoning\": \"Explain the logical chain: A \u2192 B \u2192 "
    "Conclusion (2-3 sentences)\",\n"
    "    \"synthesis_type\": \"inference\" | \"implication\" | \"connection\" "
    "| \"generalization\" | "
    "\"resolution\"\n"
    "}\n"
    "\n"
    "EXAMPLES OF INVALID SYNTHESIS (return can_synthesize=false):\n"
    "- A: \"Carbon is atomic number 6\", B: \"Diamonds are hard\"\n"
    "  \u2192 Reject: Just word collision, no logical chain between atomic "
    "number and hardness\n"
    "- A: \"The Nile flows through Egypt\", B: \"Egypt has a hot climate\"\n"
    "  \u2192 Reject: Both facts are true but unrelated - no logical path\n"
    "- A: \"Birds have feathers\", B: \"Some birds are blue\"\n"
    "  \u2192 Reject: Too vague - would need external knowledge about "
    "pigmentation\n"
    "\n"
    "EXAMPLES OF GOOD SYNTHESIS (confidence-accurate):\n"
    "- A: \"Feedback loops amplify small changes\"\n"
    "  B: \"Climate has multiple feedback loops\"\n"
    "  \u2192 Synthesis: \"Climate can amplify small perturbations into large "
    "changes\" (conf 0.72)\n"
    "  Reasoning: \"Feedback loops (A) amplify changes (intermediate). Climate "
    "has feedback loops (B). Therefore "
    "climate changes can be amplified (C).\"\n"
    "\n"
    "- A: \"Evolution selects for traits that increase reproduction\"\n"
    "  B: \"Organisms with stronger immune systems reproduce more "
    "successfully\"\n"
    "  \u2192 Synthesis: \"Evolution tends to select for improved immune "
    "function\" (conf 0.78)\n"
    "  Reasoning: \"Selection favors reproductive success (A). Better immunity "
    "increases reproduction (B). "
    "Therefore immunity gets selected (C).\"\n"
    "\n"
    "- A: \"Learning requires neural plasticity\"\n"
    "  B: \"Sleep enables neural plasticity\"\n"
    "  \u2192 Synthesis: \"Sleep is important for learning\" (conf 0.85)\n"
    "  Reasoning: \"Learning needs plasticity (A). Sleep enables plasticity "
    "(B). Therefore sleep aids learning "
    "(C).\"\n"
    "\n"
    "IMPORTANT: Be honest about confidence. Synthesis requiring unstated "
    "logical leaps should score 0.50-0.65,\n"
    "not 0.80-0.95. Help us distinguish high-confidence from low-confidence "
    "results.";

// A batch answer comes back as plain text that _collect_batch_results parses itself, while the
// direct path gets parsed data from complete_json. So the batch prompt asks once more for bare
// JSON; a Markdown fence is still tolerated at collection, other text around the JSON is not.
std::string batch_system_prompt() {
  return std::string(SYNTHESIS_SYSTEM_PROMPT) +
         "\n\nIMPORTANT: Respond with valid JSON only. No markdown, no "
         "explanation.";
}

}  // namespace synthesis

namespace {

using synthesis::CANDIDATE_MAX_SIMILARITY;
using synthesis::CANDIDATE_MIN_SIMILARITY;
using synthesis::REJECTED_PAIR_COOLDOWN_HOURS;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.synthesis_agent");
  return instance;
}

// The 64-bit factors matter: one hour is 3,600,000,000 microseconds, already more than a 32-bit
// int holds.
constexpr std::int64_t COOLDOWN_MICROS = REJECTED_PAIR_COOLDOWN_HOURS * 3600LL * 1000000LL;
// Ids read under one hold of the graph mutex while a scan walks the graph.
constexpr std::size_t SCAN_CHUNK = 1024;
// Factor on the confidence of a created synthesis when progress is recorded: confidence 0.8 counts
// as 0.8 * 0.9 = 0.72 understanding. It is a fixed value, not measured per synthesis.
constexpr double NOVELTY_SCORE = 0.9;
constexpr std::string_view TRIGGER_DRIVER = "conversation";

// Searched as substrings in a lowercased domain, so entries must be lower case to match at all. A
// hit makes _sanitize_for_logging give an id prefix instead of the content.
constexpr std::array<std::string_view, 6> SENSITIVE_DOMAIN_KEYWORDS = {"conversation", "user said", "dialog",
                                                                       "chat",         "private",   "personal"};
constexpr std::array<std::string_view, 6> CONVERSATION_KEYWORDS = {"conversation", "cli",     "dialogue",
                                                                   "chat",         "message", "input"};

// Used when the settings carry no limits. The limits work together: at the full 20000 tokens a
// minute, the hourly 200000 are used up after ten minutes.
llm::RateLimitConfig default_rate_limit() {
  llm::RateLimitConfig config;
  config.max_calls_per_minute = 10;
  config.max_tokens_per_minute = 20000;
  config.max_tokens_per_hour = 200000;
  config.max_cost_per_hour = 1.0;
  return config;
}

// A JSON value as text: a text as it is, anything else as its JSON form.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Whether the failure means the model could not be reached.
bool is_unreachable_failure(const std::exception& error) {
  // Tells a dead connection from other failures: process ends the cycle after three unreachable
  // failures in a row, but goes on after others. The casts match derived exceptions too.
  if (dynamic_cast<const llm::LLMTransportError*>(&error)) return true;
  if (dynamic_cast<const std::ios_base::failure*>(&error)) return true;
  if (dynamic_cast<const std::system_error*>(&error)) return true;
  return false;
}

std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

std::string ids_text(const std::vector<SynthesisAgent::NodePtr>& nodes) {
  std::string out;
  for (const auto& node : nodes) {
    if (!out.empty()) out += ", ";
    out += short_id(node->id);
  }
  return out;
}

// An id element of a checkpoint pair: a text as it is, another scalar as its
// JSON text; lists and maps are refused.
std::string checkpoint_id(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() || value.is_object()) {
    throw WrongTypeError("synthesis checkpoint pair ids must be texts, not lists or maps");
  }
  return value.dump();
}

}  // namespace

WorkProduct::WorkProduct() : id(uuid4()) {}

// ---- Construction
// ---------------------------------------------------------------

SynthesisAgent::SynthesisAgent(std::shared_ptr<core::MemoryGraph> graph_, std::shared_ptr<events::EventBus> bus_,
                               SynthesisSettings settings, events::AgentOptions options)
    : CognitiveAgent("synthesis", std::move(bus_), settings.interval, std::move(options)),
      graph(std::move(graph_)),
      llm_provider(std::move(settings.llm_provider)),
      model_hint(std::move(settings.model_hint)),
      min_source_confidence(settings.min_source_confidence),
      min_source_accessibility(settings.min_source_accessibility),
      sample_size(settings.sample_size),
      max_syntheses_per_cycle(settings.max_syntheses_per_cycle),
      synthesis_confidence(settings.synthesis_confidence),
      novelty_threshold(settings.novelty_threshold),
      min_llm_confidence(settings.min_llm_confidence),
      enable_synthesis(settings.enable_synthesis),
      allow_speculation_sources(settings.allow_speculation_sources),
      rate_limiter(settings.rate_limit_config.value_or(default_rate_limit()),
                   settings.clock ? *settings.clock : system_clock()),
      synthesis_target(core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD)),
      _enable_batch_synthesis(settings.enable_batch_synthesis),
      _review_queue(std::move(settings.review_queue)),
      _review_confidence_threshold(settings.review_confidence_threshold),
      _clock(settings.clock ? *settings.clock : system_clock()) {
  // Must come before the next line, which goes through graph. The rate limiter and the agent's own
  // times take the same clock from the settings, or the system clock when none is given.
  if (!graph) throw InvalidValueError("SynthesisAgent needs a graph");
  guard_lock(graph->access_mutex());
  _attention_allocator = std::move(settings.attention_allocator);
}

SynthesisAgent::~SynthesisAgent() = default;

// Puts the smaller id first, so a pair has one key whichever end it is met from: ("b", "a") and
// ("a", "b") both give ("a", "b"). The pair memory is searched with this key, so an entry stored
// in another order would not be found.
SynthesisAgent::PairKey SynthesisAgent::pair_key(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  return {std::string(a), std::string(b)};
}

std::set<SynthesisAgent::PairKey> SynthesisAgent::synthesized_pairs() const {
  std::lock_guard guard(_pair_lock);
  return _synthesized_pairs;
}

std::map<SynthesisAgent::PairKey, Timestamp> SynthesisAgent::rejected_pairs() const {
  std::lock_guard guard(_pair_lock);
  return _rejected_pairs;
}

// Counts requests whose answer has not been collected: an entry is added before the submission and
// erased when its finished ticket is taken in.
std::size_t SynthesisAgent::pending_batch_count() const {
  std::lock_guard guard(_pair_lock);
  return _pending_syntheses.size();
}

std::string SynthesisAgent::repr() const {
  return std::string("SynthesisAgent(running=") + (is_running() ? "True" : "False") +
         ", llm=" + (llm_provider ? "yes" : "no") + ", max_syntheses=" + std::to_string(max_syntheses_per_cycle) + ")";
}

// ---- Learning
// -------------------------------------------------------------------

double SynthesisAgent::_compute_understanding_from_synthesis(bool synthesis_created, double confidence,
                                                             double novelty_score) {
  return synthesis_created ? confidence * novelty_score : 0.0;
}

void SynthesisAgent::record_synthesis_progress(bool synthesis_created, double confidence, double novelty_score,
                                               std::optional<std::string> context, double cost_usd) {
  const double delta = _compute_understanding_from_synthesis(synthesis_created, confidence, novelty_score);
  const double effort = cost_usd > 0.0 ? cost_usd : 1.0;
  learning_monitor.record_simple(delta, effort, std::move(context));
}

// Scales the total understanding with 10 as full volume: 7.2 gives 0.72, and 10 or more gives 1.0.
double SynthesisAgent::_compute_synthesis_volume() const {
  return std::min(1.0, learning_monitor.get_total_understanding() / 10.0);
}

// Asked before a cycle starts work and again before each pair, so progress recorded for one pair
// can end the cycle before the next is paid for. The decision comes from
// core::should_continue_learning; its reason is logged when it says stop.
bool SynthesisAgent::_should_continue_synthesizing() const {
  const double volume = _compute_synthesis_volume();
  auto [go_on, reason] =
      core::should_continue_learning(volume, synthesis_target, learning_monitor, _allow_dark_spot_override);
  if (!go_on) logger()->debug("Synthesis stopping: {}", reason);
  return go_on;
}

Json SynthesisAgent::get_learning_status() const {
  const core::LearningRateResult result = learning_monitor.compute_rate();
  Json status = Json::object();
  status["learning_rate"] = result.rate;
  status["should_terminate"] = result.should_terminate;
  status["reason"] = result.reason;
  status["total_steps"] = result.total_steps;
  status["recent_efficiency"] = result.recent_efficiency;
  status["earlier_efficiency"] = result.earlier_efficiency;
  status["current_volume"] = _compute_synthesis_volume();
  status["target_volume"] = synthesis_target.calculate();
  status["volume_met"] = synthesis_target.is_met(_compute_synthesis_volume());
  return status;
}

// Clears the recorded steps behind the stop decision. The pair memory stays, so pairs already
// synthesized or still cooling down are skipped as before.
void SynthesisAgent::reset_learning_session() {
  learning_monitor.clear();
  logger()->debug("SynthesisAgent learning session reset");
}

Json SynthesisAgent::get_synthesis_stats() const {
  const Json status = get_learning_status();
  Json stats = Json::object();
  // The counters are loaded one by one, so during a running cycle the figures may come from
  // different moments.
  stats["nodes_scanned"] = _nodes_scanned.load();
  stats["pairs_considered"] = _pairs_considered.load();
  stats["syntheses_created"] = _syntheses_created.load();
  stats["syntheses_rejected"] = _syntheses_rejected.load();
  stats["llm_calls_made"] = _llm_calls_made.load();
  stats["llm_calls_skipped"] = _llm_calls_skipped.load();
  stats["min_source_confidence"] = min_source_confidence;
  stats["max_syntheses_per_cycle"] = max_syntheses_per_cycle;
  stats["novelty_threshold"] = novelty_threshold;
  const llm::RateLimitStatus limit = const_cast<llm::RateLimiter&>(rate_limiter).get_status();
  Json limit_map = Json::object();
  limit_map["calls_this_minute"] = limit.calls_this_minute;
  limit_map["tokens_this_minute"] = limit.tokens_this_minute;
  limit_map["tokens_this_hour"] = limit.tokens_this_hour;
  limit_map["estimated_cost_this_hour"] = limit.estimated_cost_this_hour;
  limit_map["is_limited"] = limit.is_limited;
  limit_map["limit_reason"] = limit.limit_reason ? Json(*limit.limit_reason) : Json(nullptr);
  limit_map["retry_after_seconds"] = limit.retry_after_seconds ? Json(*limit.retry_after_seconds) : Json(nullptr);
  stats["rate_limit_status"] = std::move(limit_map);
  stats["learning_rate"] = status["learning_rate"];
  stats["current_volume"] = status["current_volume"];
  stats["target_volume"] = status["target_volume"];
  stats["diminishing_returns"] = status["should_terminate"];
  stats["attention_focused_eligible"] = _attention_focused_count.load();
  stats["has_attention_allocator"] = _attention_allocator != nullptr;
  return stats;
}

// ---- Similarity and score
// ------------------------------------------------------

double SynthesisAgent::_calculate_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const std::vector<double> wa = widen(a);
  const std::vector<double> wb = widen(b);
  const double raw = cosine_similarity(wa, wb);
  // Moves the cosine from -1..1 to 0..1: a cosine of 0.5 becomes 0.75, and vectors at right
  // angles, with cosine 0, give 0.5. The candidate band is compared on this scale, so a bound
  // meant for a raw cosine does not fit here.
  return (raw + 1.0) / 2.0;
}

// Takes the current weight of the first edge found between the two nodes, in either direction;
// further edges between them are not looked at. With no edge the middle value 0.5 is returned.
double SynthesisAgent::_get_edge_strength(const std::string& node_a_id, const std::string& node_b_id) {
  std::lock_guard graph_guard(graph->access_mutex());
  for (const auto& edge : graph->get_edges_for_node(node_a_id)) {
    const std::string& other = edge->source_node == node_a_id ? edge->target_node : edge->source_node;
    if (other == node_b_id) return edge->weight.current;
  }
  return 0.5;
}

// Ranks a pair by a weighted sum whose weights add up to 1.0. With mean confidence 0.7, similarity
// quality 1.0, mean accessibility 0.8, equal sources (0.5) and edge weight 0.5, it gives 0.21 +
// 0.25 + 0.12 + 0.075 + 0.075 = 0.73. _get_edge_strength takes the graph mutex again inside this
// hold, so the mutex must let its holder in again.
double SynthesisAgent::_compose_candidate_assessment(const core::MemoryNode& node_a, const core::MemoryNode& node_b) {
  std::lock_guard graph_guard(graph->access_mutex());
  const double combined_confidence = (node_a.epistemic.confidence + node_b.epistemic.confidence) / 2.0;
  double similarity_quality = 0.5;
  if (node_a.content_embedding && node_b.content_embedding) {
    const double sim = _calculate_similarity(*node_a.content_embedding, *node_b.content_embedding);
    const double middle = (CANDIDATE_MIN_SIMILARITY + CANDIDATE_MAX_SIMILARITY) / 2.0;
    const double half_width = (CANDIDATE_MAX_SIMILARITY - CANDIDATE_MIN_SIMILARITY) / 2.0;
    // Best in the middle of the allowed band, falling evenly to 0 at its ends. For a band of 0.4
    // to 0.8, a similarity of 0.6 scores 1.0, 0.7 scores 0.5 and 0.8 scores 0.0. A band without
    // width would divide by zero, so it takes 0.5, as a pair without embeddings does.
    similarity_quality = half_width > 0 ? std::max(0.0, 1.0 - std::abs(sim - middle) / half_width) : 0.5;
  }
  const double combined_accessibility = (node_a.accessibility + node_b.accessibility) / 2.0;
  const double source_diversity = node_a.epistemic.source != node_b.epistemic.source ? 1.0 : 0.5;
  const double edge_strength = _get_edge_strength(node_a.id, node_b.id);
  return 0.3 * combined_confidence + 0.25 * similarity_quality + 0.15 * combined_accessibility +
         0.15 * source_diversity + 0.15 * edge_strength;
}

// ---- Eligible nodes and candidate pairs
// ------------------------------------------

std::vector<SynthesisAgent::NodePtr> SynthesisAgent::_get_eligible_nodes() {
  // The tests a source must pass, in one place for both scans below. The embedding is required
  // because _get_candidate_pairs copies it from each node. Both minimums are inclusive, and
  // PENDING is refused whatever the settings, while SPECULATION depends on
  // allow_speculation_sources.
  auto eligible = [&](const core::MemoryNode& node) {
    if (node.state != core::NodeState::ACTIVE) return false;
    if (!node.is_retrievable()) return false;
    if (!node.content_embedding) return false;
    if (node.epistemic.confidence < min_source_confidence) return false;
    if (node.accessibility < min_source_accessibility) return false;
    const auto classification = node.epistemic.classification;
    if (classification == core::EpistemicClassification::SPECULATION && !allow_speculation_sources) return false;
    if (classification == core::EpistemicClassification::PENDING) return false;
    return true;
  };

  std::vector<NodePtr> out;
  // When the change tracker named changed ids, those alone are read, under one hold of the mutex.
  // In other cases, an empty change set included, the whole graph is walked in chunks, so other
  // threads get the mutex in between.
  if (_cycle_is_incremental && _cycle_dirty_ids && !_cycle_dirty_ids->empty()) {
    std::lock_guard graph_guard(graph->access_mutex());
    for (const std::string& id : *_cycle_dirty_ids) {
      const NodePtr node = graph->get_node(id);
      if (node && eligible(*node)) out.push_back(node);
    }
  } else {
    walk_node_ids_in_chunks(*graph, {.chunk_size = SCAN_CHUNK}, [&](const std::string& id) {
      NodePtr node = graph->node_map().get_raw(id);
      if (!node) return;
      // A stub shows its state as stored; only a live one is paged in.
      if (!node->is_materialized()) {
        if (node->state != core::NodeState::ACTIVE) return;
        node = graph->get_node(id);
        if (!node) return;
      }
      if (eligible(*node)) out.push_back(node);
    });
  }
  // Counts the nodes that passed the tests, not the ones read.
  _nodes_scanned = static_cast<std::int64_t>(out.size());
  return out;
}

// Builds the pairs for one cycle: eligible nodes are put in order, their edges followed to other
// eligible nodes, settled pairs dropped, and the rest sorted by score. Both ends of a pair have to
// be eligible, and no more than sample_size pairs come back.
std::vector<SynthesisAgent::NodePair> SynthesisAgent::_get_candidate_pairs() {
  std::vector<NodePtr> nodes = _get_eligible_nodes();
  {
    std::lock_guard graph_guard(graph->access_mutex());
    // The order set here decides which nodes serve as starting points, since the loop below starts
    // from the first sample_size nodes.
    nodes = _prioritize_by_attention(nodes);
    nodes = _prioritize_by_workspace(std::move(nodes));
    if (_attention_allocator) {
      const auto context = _get_attention_context();
      std::int64_t focused = 0;
      for (const auto& node : nodes) {
        if (_attention_relevance(*node, context.get()) > 0.0) ++focused;
      }
      _attention_focused_count = focused;
    } else {
      _attention_focused_count = 0;
    }
  }

  std::unordered_set<std::string> eligible_ids;
  std::unordered_map<std::string, std::vector<float>> embeddings;
  std::vector<NodePair> pairs;
  std::set<PairKey> seen;
  std::int64_t similarity_rejections = 0;
  const std::size_t limit = sample_size > 0 ? static_cast<std::size_t>(sample_size) : 0;
  const Timestamp now = _now();
  {
    std::lock_guard graph_guard(graph->access_mutex());
    for (const auto& node : nodes) {
      eligible_ids.insert(node->id);
      embeddings[node->id] = *node->content_embedding;
    }
    // The limit bounds both the starting nodes and the pairs: with sample_size 20, edges of the
    // first 20 nodes are followed until 20 pairs are found. The other end may lie beyond the first
    // 20, as long as it is eligible. A sample_size of 0 or less gives no pairs.
    for (std::size_t n = 0; n < nodes.size() && n < limit && pairs.size() < limit; ++n) {
      const NodePtr& node = nodes[n];
      for (const auto& edge : graph->get_edges_for_node(node->id)) {
        const std::string other_id = edge->source_node == node->id ? edge->target_node : edge->source_node;
        if (other_id == node->id) continue;
        if (!eligible_ids.contains(other_id)) continue;
        PairKey key = pair_key(node->id, other_id);
        // An edge between two starting nodes is met once from each end; the ordered key makes the
        // second meeting a repeat.
        if (!seen.insert(key).second) continue;
        {
          // _pair_lock is taken inside the graph mutex here. Code that holds _pair_lock must
          // therefore not ask for the graph mutex, or two threads could wait for each other.
          std::lock_guard guard(_pair_lock);
          if (_synthesized_pairs.contains(key)) continue;
          if (const auto found = _rejected_pairs.find(key); found != _rejected_pairs.end()) {
            // A cooldown is over at the exact moment it ends, and the entry is then dropped, so
            // the pair can be asked about again. restore_state uses the same boundary.
            if (now.micros() < found->second.micros() + COOLDOWN_MICROS) continue;
            _rejected_pairs.erase(found);
          }
        }
        const auto type = edge->relationship.type;
        if (type == core::RelationshipType::SEMANTIC || type == core::RelationshipType::SUPPORTS) {
          const double sim = _calculate_similarity(embeddings.at(node->id), embeddings.at(other_id));
          // Both bounds themselves pass; a pair outside the band is counted for the log and gets
          // no score.
          if (sim < CANDIDATE_MIN_SIMILARITY || sim > CANDIDATE_MAX_SIMILARITY) {
            ++similarity_rejections;
            continue;
          }
          if (NodePtr other = graph->get_node(other_id)) pairs.emplace_back(node, std::move(other));
        }
        if (pairs.size() >= limit) break;
      }
    }
  }
  logger()->debug(
      "Synthesis candidates: {} pairs accepted, {} rejected by "
      "similarity (range {:.2f}-{:.2f}), {} from dedup",
      pairs.size(), similarity_rejections, CANDIDATE_MIN_SIMILARITY, CANDIDATE_MAX_SIMILARITY,
      static_cast<std::int64_t>(seen.size()) - static_cast<std::int64_t>(pairs.size()) - similarity_rejections);

  std::vector<double> scores;
  scores.reserve(pairs.size());
  for (const auto& [a, b] : pairs) scores.push_back(_compose_candidate_assessment(*a, *b));
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions rather than the pairs, best score first. The sort is stable, so pairs with
  // equal scores stay in the order in which their edges were met.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return scores[x] > scores[y]; });
  std::vector<NodePair> sorted;
  sorted.reserve(pairs.size());
  for (std::size_t index : order) {
    if (sorted.size() >= limit) break;
    sorted.push_back(pairs[index]);
  }
  _pairs_considered = static_cast<std::int64_t>(sorted.size());
  return sorted;
}

// ---- Duplicates
// ------------------------------------------------------------------

std::optional<std::vector<float>> SynthesisAgent::_get_embedding(const std::string& content) {
  const auto service = graph->embedding_service();
  if (!service) return std::nullopt;
  // A failing service costs the embedding, not the synthesis: callers get nullopt, as they do when
  // there is no service.
  try {
    const embeddings::Embedding vector = service->embed_text(content);
    return std::vector<float>(vector.begin(), vector.end());
  } catch (const std::exception& error) {
    logger()->warn("Failed to get embedding: {}", error.what());
    return std::nullopt;
  }
}

// Asks whether an active node already says about the same. The sources are excluded, since a
// synthesis is naturally close to them. The embedding service's search answers first; if it
// throws, the text is embedded once and compared with the nodes in chunks. When no embedding can
// be had, the answer is false, so the synthesis is let through.
bool SynthesisAgent::_is_duplicate(const std::string& content, const std::vector<std::string>& exclude_ids) {
  const std::unordered_set<std::string> excluded(exclude_ids.begin(), exclude_ids.end());
  if (const auto service = graph->embedding_service()) {
    try {
      // The service reads the live candidate records: the search runs
      // under the graph mutex.
      std::lock_guard graph_guard(graph->access_mutex());
      const std::vector<NodePtr> candidates = graph->all_nodes();
      const std::vector<std::string> id_list = graph->node_ids();
      const embeddings::NodeIdSet ids(id_list.begin(), id_list.end());
      const embeddings::IdSetView view(ids);
      const embeddings::ScoredNodes matches =
          service->search_by_text(content, candidates, 5, novelty_threshold, &view, &graph->node_map());
      for (const auto& [node, similarity] : matches) {
        if (!node || excluded.contains(node->id)) continue;
        if (node->state != core::NodeState::ACTIVE) continue;
        if (similarity >= novelty_threshold) {
          logger()->debug("Duplicate detected (matrix): similarity {:.3f} with {}", similarity, short_id(node->id));
          return true;
        }
      }
      return false;
    } catch (const std::exception& error) {
      logger()->debug("Matrix-based duplicate check failed, falling back: {}", error.what());
    }
  }

  const auto embedding = _get_embedding(content);
  if (!embedding) return false;
  bool duplicate = false;
  walk_node_ids_in_chunks(*graph, {.chunk_size = SCAN_CHUNK}, [&](const std::string& id) {
    if (excluded.contains(id)) return true;
    const NodePtr node = graph->node_map().get_raw(id);
    if (!node || node->state != core::NodeState::ACTIVE || !node->content_embedding) return true;
    const double similarity = _calculate_similarity(*embedding, *node->content_embedding);
    if (similarity >= novelty_threshold) {
      logger()->debug("Duplicate detected: similarity {:.3f} with {}", similarity, short_id(node->id));
      duplicate = true;
    }
    // False ends the walk, so the first duplicate is enough and later chunks are not visited.
    return !duplicate;
  });
  return duplicate;
}

// ---- The model
// -------------------------------------------------------------------

std::string SynthesisAgent::_create_synthesis_prompt(const core::MemoryNode& node_a,
                                                     const core::MemoryNode& node_b) const {
  // Holds the mutex while content and confidence are read, since other threads may change the
  // nodes. Confidences appear with two decimals, 0.756 as 0.76. The direct and the batch path
  // share this text.
  std::lock_guard graph_guard(graph->access_mutex());
  return "Knowledge A (confidence: " + format_fixed(node_a.epistemic.confidence, 2) + "):\n\"" + node_a.content +
         "\"\n\nKnowledge B (confidence: " + format_fixed(node_b.epistemic.confidence, 2) + "):\n\"" + node_b.content +
         "\"\n\nCan you derive a new, meaningful insight from combining these "
         "two pieces of knowledge?\n"
         "If so, what is it? If not, explain why no synthesis is warranted.";
}

// A provider that throws when asked counts as absent, so process skips the cycle instead of
// failing.
bool SynthesisAgent::_is_llm_available() const {
  if (!llm_provider) return false;
  try {
    return llm_provider->get_metadata().is_available;
  } catch (const std::exception&) {
    return false;
  }
}

// Asks the model about one pair and waits for the answer. Null means no node came of it:
// exceptions derived from std::exception are caught here and end as a rejection, so one bad pair
// does not end the cycle. _last_failure_is_llm_error is set on these ways out, so process can tell
// an unreachable model from an unfit answer.
SynthesisAgent::NodePtr SynthesisAgent::_attempt_synthesis(const NodePtr& node_a, const NodePtr& node_b) {
  try {
    const std::string prompt = _create_synthesis_prompt(*node_a, *node_b);
    if (!llm_provider) throw StateError("no LLM provider is set");
    llm::CompleteJsonOptions options;
    options.system_prompt = std::string(synthesis::SYNTHESIS_SYSTEM_PROMPT);
    options.model = model_hint;
    options.extra = Json{{"temperature", 0.5}};
    const llm::LLMResponse response = llm_provider->complete_json(prompt, options);
    ++_llm_calls_made;
    // Usage is recorded before the answer is judged: a call whose answer is then refused still
    // used tokens and counts against the limit.
    rate_limiter.record_usage(response.input_tokens, response.output_tokens);
    // Null and an empty object or list count as no answer. A number or a boolean passes this test
    // and is refused by _process_llm_response, which demands an object.
    const bool no_data =
        response.data.is_null() ||
        ((response.data.is_object() || response.data.is_array() || response.data.is_string()) && response.data.empty());
    if (!response.success || no_data) {
      const std::string reason =
          "LLM call failed: " + (response.error && !response.error->empty() ? *response.error : "No data returned");
      // A failed response carries its cause as text, so these phrases stand in for an exception
      // type. "Request Timed Out" is found through the lower-cased copy, while the other two must
      // match in case.
      _last_failure_is_llm_error = reason.find("Cannot connect") != std::string::npos ||
                                   ascii_lower(reason).find("timed out") != std::string::npos ||
                                   reason.find("Not Found") != std::string::npos;
      _reject_synthesis(node_a, node_b, reason);
      return nullptr;
    }
    _last_failure_is_llm_error = false;
    return _process_llm_response(node_a, node_b, response.data);
  } catch (const std::exception& error) {
    _last_failure_is_llm_error = is_unreachable_failure(error);
    logger()->error("Synthesis failed for {}, {}: {}", short_id(node_a->id), short_id(node_b->id), error.what());
    _reject_synthesis(node_a, node_b, error.what());
    return nullptr;
  }
}

// Judges one answer, from the direct path or a batch, with the duplicate search as the last check
// because it looks across the graph. An unfit answer is recorded through _reject_synthesis and
// gives null; one of the wrong type throws, and both callers catch that and reject the pair.
SynthesisAgent::NodePtr SynthesisAgent::_process_llm_response(const NodePtr& node_a, const NodePtr& node_b,
                                                              const Json& data) {
  if (!data.is_object()) {
    throw WrongTypeError(std::string("synthesis answer must be a JSON object, not ") + data.type_name());
  }
  // The answer may come long after the question (a batch, a slow model):
  // nothing is built on a source that has gone meanwhile.
  std::optional<std::string> gone;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    gone = unusable_source_reason(*graph, {node_a->id, node_b->id});
  }
  if (gone) {
    _reject_synthesis(node_a, node_b, *gone);
    return nullptr;
  }
  const auto can = data.find("can_synthesize");
  // A missing can_synthesize counts as no. The model's reasoning is passed on with a mark, so
  // _reject_synthesis logs its length instead of its words.
  if (can == data.end() || !json_truthy(*can)) {
    const auto reasoning = data.find("reasoning");
    if (reasoning == data.end()) {
      _reject_synthesis(node_a, node_b, "No synthesis warranted");
    } else {
      _reject_synthesis(node_a, node_b, as_text(*reasoning), true);
    }
    return nullptr;
  }
  const auto synthesis_field = data.find("synthesis");
  const auto confidence_field = data.find("confidence");
  // An answer without a confidence gets the agent's synthesis_confidence, and is then held to
  // min_llm_confidence like a stated one.
  const double confidence = confidence_field == data.end() ? synthesis_confidence : json_to_float(*confidence_field);
  if (synthesis_field == data.end() || !json_truthy(*synthesis_field)) {
    _reject_synthesis(node_a, node_b, "Empty synthesis content");
    return nullptr;
  }
  // A number, a list or a map is no statement to store; the caller
  // rejects the pair with this refusal.
  if (!synthesis_field->is_string()) {
    throw WrongTypeError("content: Input should be a valid string, got " + python_repr(*synthesis_field));
  }
  const std::string content = synthesis_field->get<std::string>();
  if (confidence < min_llm_confidence) {
    _reject_synthesis(node_a, node_b, "Confidence too low: " + format_fixed(confidence, 2));
    return nullptr;
  }
  std::vector<std::string> sources;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    sources = {node_a->id, node_b->id};
  }
  if (_is_duplicate(content, sources)) {
    _reject_synthesis(node_a, node_b, "Synthesis too similar to existing knowledge");
    return nullptr;
  }
  const auto reasoning = data.find("reasoning");
  const auto type = data.find("synthesis_type");
  return _create_synthesized_node(content, {node_a, node_b}, confidence,
                                  reasoning == data.end() ? std::string() : as_text(*reasoning),
                                  type == data.end() ? std::string("inference") : as_text(*type));
}

// ---- Batches
// ----------------------------------------------------------------------

bool SynthesisAgent::_can_batch() const {
  // Batch support is an extra interface of the provider, found by a cast at run time. Without it
  // process uses the direct path even when batching is enabled.
  return llm_provider && dynamic_cast<llm::BatchSubmitter*>(llm_provider.get()) != nullptr;
}

// Sends the pair off and returns without an answer; a later _collect_batch_results takes it in.
// The custom id links the two: it keys _pending_syntheses, where the pair waits, and is queued
// together with the ticket.
void SynthesisAgent::_attempt_synthesis_batched(const NodePtr& node_a, const NodePtr& node_b) {
  auto* submitter = dynamic_cast<llm::BatchSubmitter*>(llm_provider.get());
  if (!submitter) throw StateError("the LLM provider offers no batch submission");
  std::string hex = uuid4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // Twelve hex digits are the first two groups of the uuid without their dash: 1b4e28ba-2fa1-...
  // becomes synthesis-1b4e28ba2fa1.
  const std::string custom_id = "synthesis-" + hex.substr(0, 12);

  llm::BatchRequest request(custom_id, _create_synthesis_prompt(*node_a, *node_b));
  request.system_prompt = synthesis::batch_system_prompt();
  if (model_hint && !model_hint->empty()) request.model = *model_hint;
  request.temperature = 0.5;
  request.max_tokens = 1024;
  std::string id_a;
  std::string id_b;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    id_a = node_a->id;
    id_b = node_b->id;
  }
  request.metadata = Json{{"node_a_id", id_a}, {"node_b_id", id_b}};
  {
    // Entered before the submission, because a result whose id is not in the map is dropped at
    // collection. Whether the two nodes are still usable is checked when the answer is processed.
    std::lock_guard guard(_pair_lock);
    _pending_syntheses[custom_id] = {node_a, node_b};
  }
  // The callback holds the queue, never the agent.
  std::shared_ptr<BatchResultQueue> queue = _batch_result_queue;
  // Does no more than append under the queue's mutex, so it is quick on whatever thread it runs;
  // parsing and graph work wait for the next collection.
  llm::BatchCallback callback = [queue, custom_id](std::shared_ptr<llm::BatchTicket> ticket) {
    std::lock_guard guard(queue->mutex);
    queue->items.emplace_back(custom_id, std::move(ticket));
  };
  submitter->submit_batch(request, std::move(callback));
  ++_llm_calls_made;
  logger()->debug("[batch-synthesis] Submitted {} (pair {} / {})", custom_id, short_id(id_a), short_id(id_b));
}

// Takes in batch tickets at the start of a cycle. An item is dropped when its id is not pending
// and put back when its ticket is not done; otherwise its pair leaves the pending map and the
// answer is rejected or processed like a direct one.
void SynthesisAgent::_collect_batch_results() {
  std::size_t available = 0;
  {
    std::lock_guard guard(_batch_result_queue->mutex);
    available = _batch_result_queue->items.size();
  }
  if (available == 0) return;
  std::int64_t processed = 0;
  // One collection takes at most the items present when it starts, so an
  // unfinished ticket put back waits for the next one.
  for (std::size_t taken = 0; taken < available; ++taken) {
    std::pair<std::string, std::shared_ptr<llm::BatchTicket>> item;
    {
      // The mutex is held just to take one item, so callbacks can append while an answer is
      // processed. The size read above may be out of date by now, so the queue is checked for
      // empty again.
      std::lock_guard guard(_batch_result_queue->mutex);
      if (_batch_result_queue->items.empty()) break;
      item = std::move(_batch_result_queue->items.front());
      _batch_result_queue->items.pop_front();
    }
    const auto& [custom_id, ticket] = item;
    NodePair pair;
    {
      std::lock_guard guard(_pair_lock);
      const auto found = _pending_syntheses.find(custom_id);
      if (found == _pending_syntheses.end()) continue;
      if (!ticket || !ticket->is_done()) {
        // The queue mutex is taken inside _pair_lock here; the callback takes the queue mutex
        // alone, so the two cannot block each other. The push moves item, so custom_id and ticket,
        // which refer into it, must not be used after it.
        std::lock_guard queue_guard(_batch_result_queue->mutex);
        _batch_result_queue->items.push_back(std::move(item));
        continue;
      }
      pair = found->second;
      // Erased before the answer is judged, so an answer is handled once and a failure below
      // leaves no waiting entry behind.
      _pending_syntheses.erase(found);
    }
    const auto& [node_a, node_b] = pair;
    const std::optional<llm::LLMResponse> result = ticket->result();
    if (ticket->status() == llm::BatchStatus::FAILED || !result) {
      const std::optional<std::string> error = ticket->error();
      _reject_synthesis(node_a, node_b, error && !error->empty() ? *error : "Batch request failed");
      continue;
    }
    std::string text = py_strip(result->content);
    // Strips a Markdown fence around the answer. The opening line goes with its language tag, and
    // the last line goes if it is a bare fence: a fence line, {"a": 1} and a fence line leave
    // {"a": 1}. A fence with nothing after its first line leaves empty text, which fails to parse
    // and is rejected.
    if (text.starts_with("```")) {
      std::vector<std::string> lines;
      std::size_t start = 0;
      while (true) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      lines.erase(lines.begin());
      if (!lines.empty() && py_strip(lines.back()) == "```") lines.pop_back();
      text.clear();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text.push_back('\n');
        text += lines[i];
      }
    }
    Json answer;
    try {
      answer = Json::parse(text);
    } catch (const Json::parse_error& error) {
      _reject_synthesis(node_a, node_b, std::string("Batch response JSON parse error: ") + error.what());
      continue;
    }
    NodePtr node;
    try {
      node = _process_llm_response(node_a, node_b, answer);
    } catch (const std::exception& error) {
      // A bad answer is rejected like any other, so the pair is not paid
      // for again before its cooldown ends.
      logger()->error("Synthesis failed for {}, {}: {}", short_id(node_a->id), short_id(node_b->id), error.what());
      _reject_synthesis(node_a, node_b, error.what());
      continue;
    }
    if (node) {
      std::string content;
      double confidence = 0.0;
      PairKey key;
      {
        std::lock_guard graph_guard(graph->access_mutex());
        content = node->content;
        confidence = node->epistemic.confidence;
        key = pair_key(node_a->id, node_b->id);
      }
      {
        std::lock_guard guard(_pair_lock);
        _synthesized_pairs.insert(key);
      }
      record_synthesis_progress(true, confidence, NOVELTY_SCORE,
                                "[batch] Synthesized: " + utf8_cut(content, 50) + "...", 0.0);
    }
    ++processed;
  }
  if (processed > 0) logger()->debug("[batch-synthesis] Collected {} results from previous cycle", processed);
}

// ---- Rejection
// ----------------------------------------------------------------------

std::string SynthesisAgent::_sanitize_for_logging(const core::MemoryNode& node) const {
  // Gives a short label for a source in the rejection event. A node whose domain holds a sensitive
  // keyword shows the first 8 characters of its id; another shows up to 60 of its content, or the
  // id prefix when the content is empty. A domain "User Said" matches through its lower-case form.
  std::lock_guard graph_guard(graph->access_mutex());
  for (const std::string& domain : node.context.domain) {
    const std::string lowered = unicode_lower(domain);
    for (std::string_view keyword : SENSITIVE_DOMAIN_KEYWORDS) {
      if (lowered.find(keyword) != std::string::npos) return "[conversation:" + utf8_cut(node.id, 8) + "]";
    }
  }
  if (!node.content.empty()) return utf8_cut(node.content, 60);
  return utf8_cut(node.id, 8);
}

// Turns a pair down, for the direct and the batch path: it counts the rejection, starts the
// cooldown and emits SYNTHESIS_REJECTED. A second rejection of the same pair overwrites the time,
// so the cooldown starts over.
void SynthesisAgent::_reject_synthesis(const NodePtr& node_a, const NodePtr& node_b, const std::string& reason,
                                       bool reason_from_model) {
  ++_syntheses_rejected;
  // The ids are copied first, so that the two locks are taken one after the other and this method
  // holds neither when the event goes out.
  std::string id_a;
  std::string id_b;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    id_a = node_a->id;
    id_b = node_b->id;
  }
  {
    std::lock_guard guard(_pair_lock);
    _rejected_pairs[pair_key(id_a, id_b)] = _now();
  }
  Json data = Json::object();
  data["source_ids"] = Json::array({id_a, id_b});
  data["reason"] = reason;
  data["source_a_content"] = _sanitize_for_logging(*node_a);
  data["source_b_content"] = _sanitize_for_logging(*node_b);
  emit(events::create_event(events::EventType::SYNTHESIS_REJECTED, std::move(data), name));
  // Memory content never reaches the log: the sources by id, and the
  // model's own reasoning only by its length.
  if (reason_from_model) {
    logger()->info("Synthesis rejected: model reasoning ({} chars) | sources: {} + {}", utf8_length(reason),
                   short_id(id_a), short_id(id_b));
  } else {
    logger()->info("Synthesis rejected: {} | sources: {} + {}", reason, short_id(id_a), short_id(id_b));
  }
}

// ---- Synthesized nodes and review
// ---------------------------------------------------------

bool SynthesisAgent::_submit_for_review(const std::string& content, const std::vector<NodePtr>& source_nodes,
                                        double confidence, const std::string& reasoning,
                                        const std::string& synthesis_type) {
  // Offers the synthesis to the review queue instead of the graph, and returns whether the queue
  // took it. The event and the log line are for a taken product alone, because on false the caller
  // goes on to add the node itself.
  Json source_ids = Json::array();
  {
    std::lock_guard graph_guard(graph->access_mutex());
    for (const auto& node : source_nodes) source_ids.push_back(node->id);
  }
  auto product = std::make_shared<WorkProduct>();
  product->producer_agent = "synthesis";
  product->artifact_type = "memory_node";
  product->artifact_data = Json::object();
  product->artifact_data["content"] = content;
  product->artifact_data["source_node_ids"] = source_ids;
  product->artifact_data["confidence"] = confidence;
  product->artifact_data["reasoning"] = reasoning;
  product->artifact_data["synthesis_type"] = synthesis_type;
  product->task_description =
      "Synthesize knowledge from " + std::to_string(source_nodes.size()) + " sources (" + synthesis_type + ")";
  product->confidence = confidence;
  product->review_required_reason = "low_confidence";
  product->target_delivery = "memory_graph";
  const bool taken = _review_queue->submit(product);
  if (taken) {
    Json data = Json::object();
    data["work_product_id"] = product->id;
    data["producer"] = "synthesis";
    data["reason"] = "low_confidence";
    data["confidence"] = confidence;
    data["synthesis_type"] = synthesis_type;
    emit(events::create_event(events::EventType::REVIEW_SUBMITTED, std::move(data), name));
    logger()->info("Synthesis submitted for review: conf={:.2f} < threshold={:.2f}", confidence,
                   _review_confidence_threshold);
  }
  return taken;
}

// Turns an accepted answer into a graph node, or hands it to review. Null means no node was added.
// The text is embedded before the graph mutex is taken, and the events go out after it is
// released, so other users of the graph wait for the insertion alone.
SynthesisAgent::NodePtr SynthesisAgent::_create_synthesized_node(const std::string& content,
                                                                 const std::vector<NodePtr>& source_nodes,
                                                                 double confidence, const std::string& reasoning,
                                                                 const std::string& synthesis_type) {
  // Without a queue the threshold has no effect. With a threshold of 0.7, a confidence of 0.65
  // goes to review and 0.7 goes straight on to the graph. A product the queue refuses is added
  // directly.
  if (_review_queue && confidence < _review_confidence_threshold) {
    if (_submit_for_review(content, source_nodes, confidence, reasoning, synthesis_type)) return nullptr;
    logger()->warn("Review queue full, adding low-confidence synthesis directly");
  }
  const auto embedding = _get_embedding(content);
  // The new node is an active assumption with the model's confidence, so it can itself become a
  // source in a later cycle if it passes the tests of _get_eligible_nodes, min_source_confidence
  // among them.
  Json values = {
      {"content", content},
      {"memory_kind", "semantic"},
      {"state", "active"},
      {"epistemic", {{"classification", "assumption"}, {"confidence", confidence}, {"source", "system_inferred"}}},
      {"accessibility", 0.7},
  };
  const NodePtr node = core::get_node_class().create(values);
  if (embedding) node->content_embedding = *embedding;

  std::vector<std::string> source_ids;
  std::optional<std::string> gone;
  {
    // Held from the check of the sources to the derivation, so nobody sees
    // the node without its edges and provenance, and no source goes
    // between its check and the add.
    std::lock_guard graph_guard(graph->access_mutex());
    for (const auto& source : source_nodes) source_ids.push_back(source->id);
    // Checked again although _process_llm_response did so: the mutex was free while the text was
    // embedded, and a source may have gone since.
    gone = unusable_source_reason(*graph, source_ids);
    if (!gone) {
      // Comes before add_node, so the node never stands in the graph without the expiry it takes
      // from its sources.
      inherit_hard_expiry(*graph, source_ids, *node);
      if (!graph->add_node(node)) return nullptr;
      // Edges run from source to new node. One that fails is logged and skipped; the node stays,
      // and the derivation below still names all the sources.
      for (const std::string& source_id : source_ids) {
        core::RelationshipMetadata relationship;
        relationship.type = core::RelationshipType::CAUSAL;
        core::WeightMetadata weight;
        weight.initial = 0.8;
        weight.current = 0.8;
        auto edge = std::make_shared<core::MemoryEdge>(source_id, node->id, relationship, weight);
        try {
          graph->add_edge(edge);
        } catch (const std::exception& error) {
          logger()->warn("Failed to create edge to source {}: {}", short_id(source_id), error.what());
        }
      }
      graph->record_derivation(node, source_ids, core::DerivationMethod::INFERENCE);
    }
  }
  if (gone) {
    _reject_synthesis(source_nodes.front(), source_nodes.back(), *gone);
    return nullptr;
  }
  ++_syntheses_created;

  Json ids = Json::array();
  for (const std::string& id : source_ids) ids.push_back(id);
  Json data = Json::object();
  data["new_node_id"] = node->id;
  data["source_ids"] = ids;
  // Cut for the event by characters, not bytes: 100 characters go whole, 101 become the first 100
  // and three dots.
  data["synthesis_content"] = utf8_length(content) <= 100 ? content : utf8_cut(content, 100) + "...";
  data["confidence"] = confidence;
  data["synthesis_type"] = synthesis_type;
  data["reasoning"] = reasoning.empty() ? std::string() : utf8_cut(reasoning, 100);
  emit(events::create_event(events::EventType::KNOWLEDGE_SYNTHESIZED, std::move(data), name));

  Json assessment = Json::object();
  assessment["action"] = "synthesis";
  assessment["source_ids"] = ids;
  assessment["confidence"] = confidence;
  assessment["synthesis_type"] = synthesis_type;
  create_cognitive_event(events::CognitiveEventType::DETECT_PATTERN, node->id, std::nullopt, std::move(assessment));

  logger()->info("Synthesized new knowledge: {} from {} (conf={:.2f})", short_id(node->id), ids_text(source_nodes),
                 confidence);
  return node;
}

// ---- The cycle
// ----------------------------------------------------------------------

void SynthesisAgent::process() {
  // A cycle first takes in answers to earlier batches, even if it then stops for lack of gain or
  // of a provider. Both of those returns come before SYNTHESIS_STARTED and before the change
  // tracker is drained, so a skipped cycle sends no start event and leaves the tracked changes
  // untouched.
  _collect_batch_results();
  _nodes_scanned = 0;
  _pairs_considered = 0;
  _syntheses_created = 0;
  _syntheses_rejected = 0;
  _llm_calls_made = 0;
  _llm_calls_skipped = 0;
  _attention_focused_count = 0;
  // Passed as the cost of each step, so record_synthesis_progress counts it as effort 1.0.
  const double cycle_cost = 0.0;

  if (!_should_continue_synthesizing()) {
    logger()->debug("Synthesis cycle skipped - diminishing returns (Veroviv'a Vevo)");
    return;
  }
  if (!_is_llm_available()) {
    logger()->info("Synthesis skipped: No LLM provider configured");
    return;
  }
  emit(events::create_event(events::EventType::SYNTHESIS_STARTED, Json{{"agent_name", name}}, name));

  std::shared_ptr<core::ChangeTracker> tracker;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    tracker = graph->change_tracker();
  }
  if (tracker) {
    if (!tracker->is_registered(name)) tracker->register_subscriber(name);
    if (tracker->should_full_scan(name)) {
      // A full scan reads the whole graph, so the collected changes are drained and thrown away.
      // Draining comes before the scan: a change made during it is left for the next cycle.
      tracker->drain(name);
      _cycle_dirty_ids.reset();
      _cycle_is_incremental = false;
    } else {
      auto [changed, removed] = tracker->drain(name);
      _cycle_dirty_ids = std::move(changed);
      _cycle_is_incremental = true;
    }
  } else {
    _cycle_dirty_ids.reset();
    _cycle_is_incremental = false;
  }

  if (enable_synthesis) {
    const std::vector<NodePair> candidates = _get_candidate_pairs();
    int consecutive_llm_errors = 0;
    for (const auto& [node_a, node_b] : candidates) {
      // Three checks come before each pair, since each depends on what the pairs before it did:
      // the gain so far, the usage in the rate limiter, and the nodes created in this cycle. A
      // failed check ends the loop and leaves the remaining candidates.
      if (!_should_continue_synthesizing()) {
        logger()->debug("Stopping synthesis - diminishing returns reached");
        break;
      }
      if (!rate_limiter.can_proceed()) {
        ++_llm_calls_skipped;
        logger()->debug("Rate limit reached, stopping synthesis cycle");
        break;
      }
      if (_syntheses_created.load() >= max_syntheses_per_cycle) {
        logger()->debug("Max syntheses per cycle reached (cost backstop)");
        break;
      }
      NodePtr result;
      if (_enable_batch_synthesis && _can_batch()) {
        _attempt_synthesis_batched(node_a, node_b);
      } else {
        result = _attempt_synthesis(node_a, node_b);
      }
      // Counts failures to reach the model in a row; on the direct path an answered call sets the
      // count back, whatever the answer. So two failures, an answer and a failure leave it at 1.
      // The third failure in a row ends the loop, as the remaining pairs would likely meet the
      // same dead connection.
      if (!result && _last_failure_is_llm_error) {
        ++consecutive_llm_errors;
        if (consecutive_llm_errors >= 3) {
          logger()->info(
              "Stopping synthesis cycle -- LLM unreachable ({} "
              "consecutive errors)",
              consecutive_llm_errors);
          break;
        }
      } else {
        consecutive_llm_errors = 0;
      }
      if (result) {
        std::string content;
        double confidence = 0.0;
        PairKey key;
        {
          std::lock_guard graph_guard(graph->access_mutex());
          content = result->content;
          confidence = result->epistemic.confidence;
          key = pair_key(node_a->id, node_b->id);
        }
        {
          // Synthesized pairs have no cooldown: _get_candidate_pairs skips them from now on.
          std::lock_guard guard(_pair_lock);
          _synthesized_pairs.insert(key);
        }
        record_synthesis_progress(true, confidence, NOVELTY_SCORE, "Synthesized: " + utf8_cut(content, 50) + "...",
                                  cycle_cost);
      } else {
        record_synthesis_progress(false, 0.0, 0.0, "Synthesis rejected", cycle_cost);
      }
    }
  }

  Json completed = Json::object();
  completed["agent_name"] = name;
  completed["nodes_scanned"] = _nodes_scanned.load();
  completed["pairs_considered"] = _pairs_considered.load();
  completed["syntheses_created"] = _syntheses_created.load();
  completed["syntheses_rejected"] = _syntheses_rejected.load();
  completed["llm_calls_made"] = _llm_calls_made.load();
  completed["llm_calls_skipped"] = _llm_calls_skipped.load();
  completed["attention_focused_eligible"] = _attention_focused_count.load();
  emit(events::create_event(events::EventType::SYNTHESIS_COMPLETED, std::move(completed), name));
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE,
                            Json{{"agent_name", name}, {"syntheses_created", _syntheses_created.load()}}, name));
  logger()->debug(
      "Synthesis cycle complete: {} created, {} rejected, {} "
      "skipped (rate limit)",
      _syntheses_created.load(), _syntheses_rejected.load(), _llm_calls_skipped.load());
}

// ---- Checkpoint
// ----------------------------------------------------------------------

Json SynthesisAgent::save_state() const {
  // Adds the pair memory to the base agent's state under its own key. Without it a restarted agent
  // would ask, and pay, again for pairs it has already settled. Both lists are read under one hold
  // of _pair_lock, so they show the same moment.
  Json state = CognitiveAgent::save_state();
  Json synthesized = Json::array();
  Json rejected = Json::array();
  {
    std::lock_guard guard(_pair_lock);
    for (const auto& [key, time] : _rejected_pairs)
      rejected.push_back(Json::array({key.first, key.second, format_iso(ZonedTime(time))}));
    for (const auto& key : _synthesized_pairs) synthesized.push_back(Json::array({key.first, key.second}));
  }
  Json section = Json::object();
  section["synthesized"] = std::move(synthesized);
  section["rejected"] = std::move(rejected);
  state["synthesis_pairs"] = std::move(section);
  return state;
}

// Adds the saved pairs to those in memory; it clears nothing. A checkpoint without the section, or
// with an empty one, restores the base state alone. Entries of the wrong shape are skipped one by
// one, while a section that is no map throws.
void SynthesisAgent::restore_state(const Json& state) {
  CognitiveAgent::restore_state(state);
  const auto found = state.find("synthesis_pairs");
  if (found == state.end() || !json_truthy(*found)) return;
  const Json& section = *found;
  if (!section.is_object()) throw WrongTypeError("synthesis checkpoint \"synthesis_pairs\" must be a map");

  // A number, a boolean or null in place of a list throws; a text or a map is passed over like a
  // missing list. The result points into section, so it is valid while state is.
  auto list_of = [&](const char* key) -> const Json* {
    const auto it = section.find(key);
    if (it == section.end()) return nullptr;
    if (it->is_number() || it->is_boolean() || it->is_null()) {
      throw WrongTypeError(std::string("synthesis checkpoint \"") + key + "\" must be a list");
    }
    return it->is_array() ? &*it : nullptr;
  };

  std::lock_guard guard(_pair_lock);
  if (const Json* synthesized = list_of("synthesized")) {
    for (const Json& element : *synthesized) {
      if (!element.is_array() || element.size() != 2) continue;
      // The ids go in as read. save_state wrote them in pair_key order, and the lookups depend on
      // that order.
      _synthesized_pairs.insert({checkpoint_id(element[0]), checkpoint_id(element[1])});
    }
  }
  const Timestamp now = _now();
  std::int64_t loaded = 0;
  std::int64_t expired = 0;
  if (const Json* rejected = list_of("rejected")) {
    for (const Json& element : *rejected) {
      if (!element.is_array() || element.size() != 3) continue;
      if (!element[2].is_string()) continue;
      std::optional<ZonedTime> time = parse_iso_zoned(element[2].get_ref<const std::string&>());
      if (!time) continue;
      // Cooldowns go on while the agent is down: were the cooldown 24 hours, a pair rejected 20
      // hours ago would have 4 left, and one rejected 24 hours ago would not be loaded.
      if (now.micros() - time->instant.micros() >= COOLDOWN_MICROS) {
        ++expired;
        continue;
      }
      _rejected_pairs[{checkpoint_id(element[0]), checkpoint_id(element[1])}] = time->instant;
      ++loaded;
    }
  }
  if (loaded != 0 || expired != 0) {
    logger()->debug(
        "Restored synthesis pair memory: {} synthesized, {} "
        "rejected-cooldowns active ({} expired on load)",
        _synthesized_pairs.size(), loaded, expired);
  }
}

// ---- Conversation trigger
// ----------------------------------------------------------------

void SynthesisAgent::setup() {
  // A second call of setup must not subscribe again, or one event would trigger twice. The handler
  // holds a weak pointer, so the bus does not keep the agent alive, and an event after its end
  // does nothing. The agent has to be owned by a shared_ptr by now, or the weak pointer stays
  // empty.
  std::call_once(_subscribed, [this] {
    std::weak_ptr<CognitiveAgent> self = weak_from_this();
    bus->subscribe(events::EventType::NODE_CREATED,
                   events::EventHandler(
                       [self](const events::Event& event) {
                         if (auto agent = self.lock()) {
                           static_cast<SynthesisAgent&>(*agent)._on_conversation_node_created(event);
                         }
                       },
                       "synthesis.conversation_trigger"));
  });
}

// Runs a cycle at once, on the thread that calls the handler, when a node with a conversation
// domain is created. Events without a node, a context or a list of domains are ignored. Exceptions
// derived from std::exception end here with a log line, so they do not reach the bus.
void SynthesisAgent::_on_conversation_node_created(const events::Event& event) {
  try {
    const Json& data = event.data();
    if (!data.is_object()) return;
    const auto node = data.find("node");
    if (node == data.end() || !json_truthy(*node) || !node->is_object()) return;
    const auto context = node->find("context");
    if (context == node->end() || !context->is_object()) return;
    const auto domains = context->find("domain");
    if (domains == context->end() || !domains->is_array() || domains->empty()) return;
    bool conversation = false;
    for (const Json& domain : *domains) {
      if (!domain.is_string()) throw WrongTypeError("a node domain must be a text");
      const std::string lowered = unicode_lower(domain.get_ref<const std::string&>());
      for (std::string_view keyword : CONVERSATION_KEYWORDS) {
        if (lowered.find(keyword) != std::string::npos) conversation = true;
      }
    }
    if (!conversation) return;
    const Timestamp now = _clock.now();
    {
      std::lock_guard guard(_trigger_lock);
      // Lets one trigger through per interval: with 30 seconds and a trigger at second 100, an
      // event at 120 is ignored and one at 130 passes. Test and update share one hold of
      // _trigger_lock, so two events at the same time cannot both pass.
      if (_last_conversation_synthesis_time &&
          static_cast<double>(now.micros() - _last_conversation_synthesis_time->micros()) / 1e6 <
              _min_event_trigger_interval) {
        return;
      }
      _last_conversation_synthesis_time = now;
    }
    const auto id = node->find("id");
    logger()->debug("Event-triggered synthesis: new conversation node added [{}]",
                    short_id(id != node->end() ? as_text(*id) : std::string()));
    // A true result must be matched by end_cycle, so the catch below calls it, with true for a
    // failure, and rethrows to the outer handler. When begin_cycle refuses, nothing is run.
    if (!begin_cycle(TRIGGER_DRIVER)) return;
    try {
      process();
    } catch (...) {
      end_cycle(true);
      throw;
    }
    end_cycle(false);
  } catch (const std::exception& error) {
    logger()->debug("Error in event-triggered synthesis handler: {}", error.what());
  }
}

}  // namespace vorna::agents
