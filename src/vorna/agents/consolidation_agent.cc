/*
 * Runs a periodic pass over a memory graph that merges similar nodes, looks for corroboration,
 * promotes assumptions and updates the structural weights of edges. process first asks whether the
 * graph's volume and the learning history justify a pass; if not, it returns with at most an
 * occasional heartbeat. Otherwise it resets counters and the merge contract, fixes the scope from
 * the change tracker, runs the phases in order, and publishes counters and gauges as events. The
 * contract and the cycle's merge state are guarded by _merge_mutex, the graph by its own access
 * mutex. setup adds a second way in, a handler for newly created nodes.
 */
#include "vorna/agents/consolidation_agent.h"
#include "vorna/agents/graph_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/policy.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/events/bus.h"
#include "vorna/events/types.h"

namespace vorna::agents {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.consolidation_agent");
  return instance;
}

}  // namespace

std::string_view consolidation_mode_value(ConsolidationMode mode) {
  switch (mode) {
    case ConsolidationMode::STANDARD:
      return "standard";
    case ConsolidationMode::FLASH:
      return "flash";
    case ConsolidationMode::DEEP:
      return "deep";
  }
  // Reached only by a value outside the three enumerators, which then reads as standard.
  return "standard";
}

namespace consolidation {

// The three names are also the keys that the gauge accessors further down look up. Rename one here
// alone and its accessor quietly returns 0. The second bound is NODE_SIZE_ALARM_BYTES - 1, so a
// survivor of exactly the alarm size already lies one byte above it.
const std::vector<core::Invariant>& MERGE_INVARIANTS() {
  static const std::vector<core::Invariant> invariants = {
      core::Invariant(
          "merge_product_not_inherited", 0,
          "merges that REWROTE the surviving belief's content. A merge happens BECAUSE the similarity gate just "
          "asserted both nodes state one belief, so the survivor's own words already ARE the product and the merge "
          "has no business touching them. Content built from both inputs is the S815 concatenation, which "
          "outgrows its parents, stays a merge candidate, and compounds. IBA-15 (S1486) made zero content writes "
          "STRUCTURAL -- the merge is an in-place absorption -- so this gauge now watches that structure rather "
          "than a freshly-built string.",
          "the merge engine observes 1 for every merge whose survivor's content differs from what it held before",
          "S1480: 66x in six cycles, ten nodes at 7.5 GB, four memories lost when SQLite refused them at its 1 GB "
          "per-value ceiling.",
          "sum"),
      core::Invariant(
          "merge_largest_product_bytes", static_cast<double>(NODE_SIZE_ALARM_BYTES - 1),
          "the size in bytes of the largest node a merge RETAINED as the survivor this cycle. Since IBA-15 "
          "(S1486) no copy is written, so these bytes are not new -- what they say is that a belief was retired "
          "into something the size of a fold, on a cosine that read only its first ~1000 characters. 308 nodes on "
          "the live store are at or over 1 MB and 8 of them are ACTIVE at 11,628,892 bytes each.",
          "the merge engine observes the stored size of every survivor it keeps",
          "S1482 IBA-12: 66 such merges added 724 MB and took concentration from 33.9% to 57.7%, while the old "
          "gauge read +0 throughout.",
          "max"),
      core::Invariant(
          "merge_stored_bytes_added", 0,
          "bytes this cycle ADDED to the store by merging, which must be zero: a merge absorbs one belief into "
          "another IN PLACE, so there is no new row to pay for. Read off the graph (is the survivor a node it "
          "already had?), never assumed -- the S1480 gauge computed len(gamma) - max(len(a), len(b)) while the "
          "same session's fix set content = primary.content where primary IS the longer input, the identity x - "
          "x, 54 readings, all +0, zero variance.",
          "the merge engine observes the stored size of a survivor the graph did not hold before the merge",
          "S1482 IBA-12: 724 MB in 71 hours under a gauge reading +0. S1486: 871 MB across 19 cycles, worst cycle "
          "219.8 MB, and one 11.6 MB fold re-minted about 300 times into a chain of backdated giants.",
          "sum"),
  };
  return invariants;
}

}  // namespace consolidation

// ---- Construction ---------------------------------------------------------------

namespace {

// Starts from the STANDARD preset and replaces only its base requirement. Compare against
// calculate(), as the log lines and events do, rather than against the 0.75 itself.
core::VolumeTarget consolidation_volume_target() {
  core::VolumeTarget target = core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD);
  target.base_requirement = 0.75;
  return target;
}

}  // namespace

// The active threshold and merge limit start out equal to the configured ones and part from them
// only through configure_mode. A null or empty policy registry is replaced by a fresh one owned by
// the agent, so _spec_policies is never null after construction.
ConsolidationAgent::ConsolidationAgent(std::shared_ptr<core::MemoryGraph> graph_,
                                       std::shared_ptr<events::EventBus> bus_, ConsolidationSettings settings,
                                       events::AgentOptions options)
    : CognitiveAgent("consolidation", std::move(bus_), settings.interval, std::move(options)),
      graph(std::move(graph_)),
      merge_threshold(settings.merge_threshold),
      max_merges_per_cycle(settings.max_merges_per_cycle),
      promotion_access_threshold(settings.promotion_access_threshold),
      promotion_confidence_threshold(settings.promotion_confidence_threshold),
      min_accessibility(settings.min_accessibility),
      enable_merge(settings.enable_merge),
      enable_promotion(settings.enable_promotion),
      enable_corroboration(settings.enable_corroboration),
      consolidation_target(consolidation_volume_target()),
      _spec_policies(settings.spec_policies && settings.spec_policies->size() > 0
                         ? std::move(settings.spec_policies)
                         : std::make_shared<core::PolicyRegistry>()),
      _embedding_service(std::move(settings.embedding_service)),
      _active_merge_threshold(settings.merge_threshold),
      _active_max_merges(settings.max_merges_per_cycle),
      _clock(settings.clock ? *settings.clock : system_clock()),
      _contract("merge", consolidation::MERGE_INVARIANTS(), logger()),
      _random(settings.random) {
  // The initializers above only move the graph pointer, so this check comes before its first use.
  // The rest of the class dereferences graph without testing it again.
  if (!graph) throw InvalidValueError("ConsolidationAgent needs a graph");
  guard_lock(graph->access_mutex());
  _attention_allocator = std::move(settings.attention_allocator);
  // A monitor that records for the life of the process keeps only what its
  // two windows read.
  learning_monitor.set_history_cap(15);
  // A generator passed in through the settings is borrowed and has to outlive the agent; a fixed
  // seed there makes the diversity sample repeatable. Without one the agent owns a randomly seeded
  // generator.
  if (_random == nullptr) {
    _own_random = std::make_unique<std::mt19937_64>(std::random_device{}());
    _random = _own_random.get();
  }
}

ConsolidationAgent::~ConsolidationAgent() = default;

// Needs the agent to be owned by a shared_ptr already: before that weak_from_this() is empty and
// the handler would do nothing. That rules out subscribing in the constructor. The once flag keeps
// repeated calls from adding a second handler, which would handle each new node twice.
void ConsolidationAgent::setup() {
  std::call_once(_flash_subscribed, [this] {
    std::weak_ptr<CognitiveAgent> weak = weak_from_this();
    bus->subscribe(events::EventType::NODE_CREATED, events::EventHandler(
                                                         [weak](const events::Event& event) {
                                                           // The handler holds only a weak reference, so the
                                                           // subscription does not keep the agent alive.
                                                           // Locking it here keeps the agent in existence until
                                                           // the handler returns; events that arrive after its
                                                           // destruction are dropped.
                                                           auto self = std::static_pointer_cast<ConsolidationAgent>(
                                                               weak.lock());
                                                           if (self) self->_on_node_created_flash(event);
                                                         },
                                                         "consolidation flash merge"));
  });
}

// merge_threshold and max_merges_per_cycle are left untouched, so going from DEEP back to STANDARD
// restores the configured values. Merge code that is to follow the mode has to read the _active_
// pair instead.
void ConsolidationAgent::configure_mode(ConsolidationMode mode) {
  _mode.store(mode, std::memory_order_relaxed);
  double threshold = merge_threshold;
  std::int64_t limit = max_merges_per_cycle;
  if (mode == ConsolidationMode::FLASH) {
    threshold = consolidation::FLASH_MERGE_THRESHOLD;
    limit = consolidation::FLASH_MAX_MERGES;
  } else if (mode == ConsolidationMode::DEEP) {
    threshold = consolidation::DEEP_MERGE_THRESHOLD;
    limit = consolidation::DEEP_MAX_MERGES;
  }
  _active_merge_threshold.store(threshold, std::memory_order_relaxed);
  _active_max_merges.store(limit, std::memory_order_relaxed);
  logger()->debug("Consolidation mode -> {} (threshold={}, max_merges={})", consolidation_mode_value(mode),
                  python_float_repr(threshold), limit);
}

std::string ConsolidationAgent::repr() const {
  return "ConsolidationAgent(running=" + std::string(is_running() ? "True" : "False") +
         ", merge_threshold=" + python_float_repr(merge_threshold) +
         ", max_merges=" + std::to_string(max_merges_per_cycle) + ")";
}

// ---- The merge contract ---------------------------------------------------------

void ConsolidationAgent::_contract_begin_cycle() {
  // This wrapper and the three below take _merge_mutex themselves, and process calls some of them
  // while it already holds that mutex. It therefore has to stay a recursive mutex; with a plain
  // one the end of the cycle would lock against itself.
  std::lock_guard guard(_merge_mutex);
  _contract.begin_cycle();
}

void ConsolidationAgent::_contract_observe(std::string_view name, double value) {
  std::lock_guard guard(_merge_mutex);
  _contract.observe(name, value);
}

Json ConsolidationAgent::_contract_gauges() const {
  std::lock_guard guard(_merge_mutex);
  return _contract.gauges();
}

std::vector<std::string> ConsolidationAgent::_contract_check(std::string_view context) {
  std::lock_guard guard(_merge_mutex);
  return _contract.check(context);
}

namespace {

// A missing or non-numeric gauge counts as 0. Observations enter the contract as doubles, so a
// fractional reading is cut toward zero, 2.9 giving 2.
std::int64_t gauge_as_integer(const Json& gauges, const char* name) {
  const auto it = gauges.find(name);
  if (it == gauges.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

}  // namespace

std::int64_t ConsolidationAgent::_merge_stored_bytes_added() const {
  return gauge_as_integer(_contract_gauges(), "merge_stored_bytes_added");
}

std::int64_t ConsolidationAgent::_merge_largest_product_bytes() const {
  return gauge_as_integer(_contract_gauges(), "merge_largest_product_bytes");
}

std::int64_t ConsolidationAgent::_merge_product_not_inherited() const {
  return gauge_as_integer(_contract_gauges(), "merge_product_not_inherited");
}

// ---- Volume and learning progress ----------------------------------------------

double ConsolidationAgent::_compute_consolidation_volume() {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::int64_t facts = 0;
  std::int64_t assumptions = 0;
  // Nodes in all states count toward total, but only active ones toward facts and assumptions. The
  // graph may change during the walk, so the figures are an estimate and not a snapshot.
  walk_node_ids_in_chunks(*graph, {.chunk_size = consolidation::SCAN_CHUNK}, [&](const std::string& id) {
    const NodePtr node = graph->get_node_thin(id);
    if (!node) return;  // removed since the walk began
    ++total;
    if (node->state != core::NodeState::ACTIVE) return;
    ++active;
    if (node->epistemic.classification == core::EpistemicClassification::FACT) ++facts;
    if (node->epistemic.classification == core::EpistemicClassification::ASSUMPTION) ++assumptions;
  });
  // An empty graph counts as full volume, which also avoids dividing by zero below.
  if (total == 0) return 1.0;
  const double active_ratio = static_cast<double>(active) / static_cast<double>(total);
  const std::int64_t beliefs = facts + assumptions;
  const double certainty_ratio = beliefs == 0 ? 0.0 : static_cast<double>(facts) / static_cast<double>(beliefs);
  const std::optional<double> diversity = _compute_diversity_ratio();
  // With 8 of 10 nodes active, 3 facts against 1 assumption and a diversity of 0.9, the volume is
  // (0.8 + 0.75 + 0.9) / 3, about 0.817. Without a diversity value the other two weigh half each:
  // 0.775. If there are neither facts nor assumptions, certainty is 0 and pulls the volume down.
  const double volume = diversity ? (active_ratio + certainty_ratio + *diversity) / 3.0
                                  : 0.5 * active_ratio + 0.5 * certainty_ratio;
  return std::min(1.0, std::max(0.0, volume));
}

std::optional<double> ConsolidationAgent::_compute_diversity_ratio() {
  // Only the ids are kept while walking; the sample's vectors are copied
  // under the mutex and compared without it.
  std::vector<std::string> kept;
  walk_node_ids_in_chunks(*graph, {.chunk_size = consolidation::SCAN_CHUNK}, [&](const std::string& id) {
    const NodePtr node = graph->get_node_thin(id);
    if (node && node->state == core::NodeState::ACTIVE && node->content_embedding && node->is_retrievable()) {
      kept.push_back(id);
    }
  });
  if (kept.size() < 2) return std::nullopt;
  if (kept.size() > consolidation::MAX_DIVERSITY_SAMPLE_SIZE) {
    // A partial Fisher-Yates shuffle: the first 50 places hold the draw, in
    // the order drawn.
    for (std::size_t i = 0; i < consolidation::MAX_DIVERSITY_SAMPLE_SIZE; ++i) {
      // The lower bound i keeps places already drawn out of later picks, so no id is drawn twice.
      // The sample also caps the comparison below, which grows with the square of its size: 50
      // vectors make 1225 pairs.
      std::uniform_int_distribution<std::size_t> pick(i, kept.size() - 1);
      std::swap(kept[i], kept[pick(*_random)]);
    }
    kept.resize(consolidation::MAX_DIVERSITY_SAMPLE_SIZE);
  }
  std::vector<std::vector<double>> vectors;
  vectors.reserve(kept.size());
  {
    std::lock_guard guard(graph->access_mutex());
    for (const std::string& id : kept) {
      const NodePtr node = graph->get_node_thin(id);
      // The walk released the graph between chunks, so an id kept there may have lost its node or
      // its embedding by now. The sample can shrink for that reason, hence the second size test
      // below.
      if (!node || !node->content_embedding) continue;  // removed or changed since the walk
      vectors.emplace_back(node->content_embedding->begin(), node->content_embedding->end());
    }
  }
  if (vectors.size() < 2) return std::nullopt;
  const embeddings::FloatMatrix matrix = embeddings::batch_pairwise_similarity(vectors);
  const std::size_t n = vectors.size();
  std::int64_t pairs = 0;
  std::int64_t redundant = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      ++pairs;
      // Moves a cosine from -1..1 to 0..1 before the comparison, so
      // REDUNDANCY_SIMILARITY_THRESHOLD is on the mapped scale: a raw 0.9 becomes 0.95. With 49
      // redundant pairs out of 1225 the result is 0.96.
      const double similarity = (static_cast<double>(matrix.at(i, j)) + 1.0) / 2.0;
      if (similarity >= consolidation::REDUNDANCY_SIMILARITY_THRESHOLD) ++redundant;
    }
  }
  return 1.0 - static_cast<double>(redundant) / static_cast<double>(std::max<std::int64_t>(1, pairs));
}

// The gate for a whole cycle. It weighs the present volume against consolidation_target together
// with what learning_monitor has recorded, so both the state of the graph and
// record_consolidation_progress influence the answer.
bool ConsolidationAgent::_should_continue_consolidating() {
  const double volume = _compute_consolidation_volume();
  const auto [proceed, reason] =
      core::should_continue_learning(volume, consolidation_target, learning_monitor, _allow_dark_spot_override);
  if (!proceed) {
    logger()->debug("Consolidation stopping: {} (volume={:.3f}, target={:.3f})", reason, volume,
                    consolidation_target.calculate());
  } else {
    logger()->debug("Consolidation continuing: {}", reason);
  }
  return proceed;
}

// Scales the evidence for a successful operation by 0.05: a merge at similarity 0.97 yields
// 0.0485. If the figure is missing or not a number, the fallback gives 0.0475 for a merge and
// 0.0425 for a promotion. Failures and other operation types yield 0.
double ConsolidationAgent::_compute_understanding_from_consolidation(std::string_view operation_type, bool success,
                                                                      const Json& details) {
  if (!success) return 0.0;
  const auto number = [&](const char* key, double fallback) {
    if (!details.is_object()) return fallback;
    const auto it = details.find(key);
    return it != details.end() && it->is_number() ? it->get<double>() : fallback;
  };
  if (operation_type == "merge") return number("similarity", 0.95) * 0.05;
  if (operation_type == "promotion") return number("confidence", 0.85) * 0.05;
  return 0.0;
}

void ConsolidationAgent::record_consolidation_progress(std::string_view operation_type, bool success,
                                                       const Json& details) {
  const Json empty = Json::object();
  const Json& d = details.is_object() && !details.empty() ? details : empty;
  const double understanding = _compute_understanding_from_consolidation(operation_type, success, d);
  // A failed operation is recorded too, with an understanding of 0 and a label such as
  // "merge:failed", so it still takes a place in the monitor's history.
  learning_monitor.record_simple(understanding, 1.0,
                                 std::string(operation_type) + ":" + (success ? "success" : "failed"));
}

// Not a cheap getter: the volume is computed afresh, which walks the graph and, when the sample
// has to be drawn, advances the random generator. With a fixed seed, an extra status call
// therefore changes which nodes later samples pick.
Json ConsolidationAgent::get_learning_status() {
  const core::LearningRateResult rate = learning_monitor.compute_rate();
  Json status = Json::object();
  status["learning_rate"] = rate.rate;
  status["should_terminate"] = rate.should_terminate;
  status["reason"] = rate.reason;
  status["total_steps"] = rate.total_steps;
  status["recent_efficiency"] = rate.recent_efficiency;
  status["earlier_efficiency"] = rate.earlier_efficiency;
  status["total_understanding"] = learning_monitor.get_total_understanding();
  status["current_volume"] = _compute_consolidation_volume();
  status["volume_target"] = consolidation_target.calculate();
  status["dark_spot_override"] = _allow_dark_spot_override;
  return status;
}

// Calls get_learning_status and so carries its cost. The per-cycle counters are cleared only when
// a cycle really starts; after a skipped one they still show the last cycle that ran.
Json ConsolidationAgent::get_consolidation_stats() {
  const Json status = get_learning_status();
  const auto count = [](const std::atomic<std::int64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  Json stats = Json::object();
  stats["nodes_scanned"] = count(_nodes_scanned);
  stats["pairs_compared"] = count(_pairs_compared);
  stats["nodes_merged"] = count(_nodes_merged);
  stats["nodes_promoted"] = count(_nodes_promoted);
  stats["edges_transferred"] = count(_edges_transferred);
  stats["corroboration_edges_emitted"] = count(_corroboration_edges_emitted);
  stats["merge_threshold"] = merge_threshold;
  stats["max_merges_per_cycle"] = max_merges_per_cycle;
  stats["promotion_access_threshold"] = promotion_access_threshold;
  stats["promotion_confidence_threshold"] = promotion_confidence_threshold;
  stats["attention_focused_candidates"] = count(_attention_focused_count);
  stats["has_attention_allocator"] = _attention_allocator != nullptr;
  Json horn = Json::object();
  for (const char* key : {"learning_rate", "current_volume", "volume_target", "should_terminate", "total_steps"}) {
    // at() throws for an absent key, so these five names have to stay in step with the ones
    // get_learning_status writes.
    horn[key] = status.at(key);
  }
  stats["gabriels_horn"] = std::move(horn);
  return stats;
}

// Clears only the learning history, which the next gate decision reads. Counters, mode and
// contract keep their values.
void ConsolidationAgent::reset_learning_session() {
  learning_monitor.clear();
  logger()->debug("ConsolidationAgent learning session reset");
}

}  // namespace vorna::agents

// ---- The cycle ------------------------------------------------------------------

namespace vorna::agents {

namespace {

constexpr double SKIP_HEARTBEAT_INTERVAL_SECONDS = 3600;
constexpr double STRUCTURAL_EMA_ALPHA = 0.95;
// Used as the chunk size of the edge walk, so it also bounds how many edges are handled in one
// hold of the graph mutex. A larger value makes other users of the graph wait longer.
constexpr std::size_t STRUCTURAL_STOP_POLL = 500;

}  // namespace

void ConsolidationAgent::_emit_skip_heartbeat() {
  const Timestamp now = _clock.now();
  // The first skip emits at once because no time is stored yet; later skips stay silent until an
  // hour has passed since the last heartbeat. The test comes before the volume is computed, so a
  // silent skip avoids that second walk.
  if (_last_skip_heartbeat && now.seconds_since(*_last_skip_heartbeat) < SKIP_HEARTBEAT_INTERVAL_SECONDS) return;
  _last_skip_heartbeat = now;
  Json data = Json::object();
  data["agent_name"] = name;
  data["skipped"] = true;
  data["skip_reason"] = "volume_target_met";
  data["current_volume"] = _compute_consolidation_volume();
  data["volume_target"] = consolidation_target.calculate();
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE, std::move(data), name));
  logger()->debug("Consolidation heartbeat emitted (skipped cycle, volume target met)");
}

void ConsolidationAgent::process() {
  // The gate stands before every reset, so a skipped cycle leaves the counters, the contract
  // window and the tracker's pending changes as they were. Ids that changed in the meantime stay
  // queued for the next cycle that runs.
  if (!_should_continue_consolidating()) {
    logger()->debug("Consolidation cycle skipped - diminishing returns (Veroviv'a Vevo)");
    _emit_skip_heartbeat();
    return;
  }
  for (auto* counter : {&_nodes_scanned, &_pairs_compared, &_nodes_merged, &_merges_skipped_oversize,
                        &_merges_into_oversize_survivor, &_nodes_promoted, &_edges_transferred,
                        &_corroboration_edges_emitted, &_attention_focused_count, &_pattern_clusters_extracted}) {
    counter->store(0, std::memory_order_relaxed);
  }
  // Has to precede the merge phase, since the contract is judged at the end on what was observed
  // in this cycle.
  _contract_begin_cycle();
  {
    std::lock_guard guard(_merge_mutex);
    _deep_gamma_nodes.clear();
  }

  // The scope: full, or incremental over the ids changed since the last drain.
  std::shared_ptr<core::ChangeTracker> tracker;
  {
    std::lock_guard guard(graph->access_mutex());
    tracker = graph->change_tracker();
  }
  // Unset means a full scan; set but empty means an incremental cycle in which nothing changed.
  // Without a tracker the cycle is always full.
  std::optional<std::unordered_set<std::string>> dirty;
  bool incremental = false;
  if (tracker) {
    if (!tracker->is_registered(name)) tracker->register_subscriber(name);
    if (tracker->should_full_scan(name)) {
      // The drained ids are thrown away on purpose: the full scan covers them, and leaving them
      // queued would make the next incremental cycle go over them again.
      tracker->drain(name);
    } else {
      dirty = std::move(tracker->drain(name).first);
      incremental = true;
    }
  }
  {
    std::lock_guard guard(_merge_mutex);
    // Scope and flag are published in one hold of the merge mutex, before any phase runs, so merge
    // code that takes the same mutex finds the two in agreement.
    _cycle_dirty_ids = std::move(dirty);
    _cycle_is_incremental.store(incremental, std::memory_order_relaxed);
  }

  emit(events::create_event(events::EventType::CONSOLIDATION_STARTED, Json{{"agent_name", name}}, name));

  const ConsolidationMode mode = _mode.load(std::memory_order_relaxed);
  if (enable_merge) _merge_similar_nodes();
  if (mode == ConsolidationMode::DEEP) {
    std::vector<NodePtr> survivors;
    {
      std::lock_guard guard(_merge_mutex);
      // The swap empties the shared list while the lock is held, and the re-embedding then works
      // on the local copy with the mutex free. Embedding a batch can be slow and would otherwise
      // hold up other users of that mutex.
      survivors.swap(_deep_gamma_nodes);
    }
    if (!survivors.empty()) {
      const std::int64_t reembedded = _reembed_batch(survivors);
      logger()->info("Deep consolidation: re-embedded {} merged node(s)", reembedded);
    }
  }
  if (enable_corroboration) _detect_corroboration();
  if (enable_promotion) _promote_validated_assumptions();
  _pattern_cluster_extraction();
  _update_structural_weights();

  const auto count = [](const std::atomic<std::int64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  const std::string mode_value(consolidation_mode_value(_mode.load(std::memory_order_relaxed)));
  Json completed = Json::object();
  completed["agent_name"] = name;
  completed["mode"] = mode_value;
  completed["nodes_scanned"] = count(_nodes_scanned);
  completed["pairs_compared"] = count(_pairs_compared);
  completed["nodes_merged"] = count(_nodes_merged);
  completed["nodes_promoted"] = count(_nodes_promoted);
  completed["edges_transferred"] = count(_edges_transferred);
  completed["attention_focused_candidates"] = count(_attention_focused_count);
  completed["edges_structural_updated"] = count(_edges_structural_updated);
  completed["pattern_clusters_extracted"] = count(_pattern_clusters_extracted);
  const Json gauges = _contract_gauges();
  // Gauges are copied in under their own names, so an invariant that shares a name with one of the
  // keys set above would overwrite that entry.
  for (auto it = gauges.begin(); it != gauges.end(); ++it) completed[it.key()] = it.value();
  completed["merges_on_prefix_evidence"] = count(_merges_on_prefix_evidence);
  completed["merges_refused_illegal_supersession"] = count(_merges_refused_illegal_supersession);
  completed["merges_refused_corrupt_embedding"] = count(_merges_refused_corrupt_embedding);
  completed["merges_skipped_oversize"] = count(_merges_skipped_oversize);
  completed["merges_into_oversize_survivor"] = count(_merges_into_oversize_survivor);
  emit(events::create_event(events::EventType::CONSOLIDATION_COMPLETED, std::move(completed), name));

  // The counter is read as two nodes per merge, so 6 merged nodes make 3 merges. The closing log
  // lines print the undivided node count under "merged".
  const std::int64_t merges = count(_nodes_merged) / 2;
  std::vector<std::string> breached;
  {
    // The judgement and the "holds" readings come from one window: no
    // merge lands between them.
    std::lock_guard guard(_merge_mutex);
    breached = _contract_check(std::to_string(merges) + " merges this cycle");
    {
      // The graph mutex is taken inside the merge mutex here. Code that needs both should keep
      // this order, because the reverse order on another thread could deadlock with this block.
      std::lock_guard graph_guard(graph->access_mutex());
      graph->check_supersession_invariant();
    }
    // A cycle without merges says nothing, as there is nothing for the invariants to have held
    // over. The two readings in the message lock _merge_mutex again on this thread.
    if (breached.empty() && count(_nodes_merged) != 0) {
      _contract.log_holds("Merge invariant holds: {} merges IN PLACE, +{} stored bytes, largest survivor {} bytes",
                          merges, _merge_stored_bytes_added(), _merge_largest_product_bytes());
    }
  }

  Json cycle = Json::object();
  cycle["agent_name"] = name;
  cycle["mode"] = mode_value;
  cycle["nodes_merged"] = count(_nodes_merged);
  cycle["nodes_promoted"] = count(_nodes_promoted);
  cycle["attention_focused_candidates"] = count(_attention_focused_count);
  cycle["pattern_clusters_extracted"] = count(_pattern_clusters_extracted);
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE, std::move(cycle), name));

  // One closing line per cycle: refusals take precedence, so a cycle with both refused merges and
  // oversize survivors logs only the refusals. The completion event above carries both counts.
  if (count(_merges_skipped_oversize) != 0) {
    logger()->info(
        "Consolidation cycle complete: {} merged, {} promoted, {} merge(s) REFUSED as oversize (IBA-15: would have "
        "ADDED at least {} bytes, i.e. a clone was minted; sources left ACTIVE and intact)",
        count(_nodes_merged), count(_nodes_promoted), count(_merges_skipped_oversize),
        consolidation::NODE_SIZE_ALARM_BYTES);
  } else if (count(_merges_into_oversize_survivor) != 0) {
    logger()->info(
        "Consolidation cycle complete: {} merged, {} promoted, {} merge(s) absorbed a belief INTO an oversize "
        "survivor (IBA-15: zero bytes added; the S1480 fold cohort consolidating at last)",
        count(_nodes_merged), count(_nodes_promoted), count(_merges_into_oversize_survivor));
  } else {
    logger()->debug("Consolidation cycle complete: {} merged, {} promoted", count(_nodes_merged),
                    count(_nodes_promoted));
  }
}


// ---- Structural weights ---------------------------------------------------------

void ConsolidationAgent::_update_structural_weights() {
  // This counter is reset here and not with the others in process, so it belongs to this pass
  // alone.
  _edges_structural_updated.store(0, std::memory_order_relaxed);
  std::vector<std::string> edge_ids;
  {
    std::lock_guard guard(graph->access_mutex());
    edge_ids = graph->edge_ids();
  }
  // One chunk of edges per hold of the graph mutex, each looked up afresh:
  // an edge removed since the ids were taken gets the failure line and is
  // not counted (there is no record left to update).
  const ChunkedWalkResult walked = walk_ids_in_chunks(
      *graph, edge_ids, {.chunk_size = STRUCTURAL_STOP_POLL, .stop = &_stop_event}, [&](const std::string& id) {
        const core::MemoryGraph::EdgePtr edge = graph->get_edge(id);
        if (!edge) {
          const std::string line = "Structural EMA update failed for edge " + id + ": Edge " + id + " not found";
          logger()->warn("{}", line);
          return;
        }
        // Caught per edge, so one bad record costs a warning and the walk goes on with the rest.
        try {
          const double before = edge->weight.structural;
          edge->weight.update_structural_ema(STRUCTURAL_EMA_ALPHA);
          // An edge whose weight has settled is neither counted nor written back, which spares the
          // graph an update for each unchanged edge in every cycle.
          if (edge->weight.structural != before) {
            _edges_structural_updated.fetch_add(1, std::memory_order_relaxed);
            graph->update_edge(edge, /*blob_changed=*/false);
          }
        } catch (const std::exception& error) {
          const std::string line = "Structural EMA update failed for edge " + edge->id + ": " + error.what();
          logger()->warn("{}", line);
        }
      });
  // Edges past the stopping point keep their old weight, while those already updated stay updated;
  // nothing is rolled back.
  if (walked.stopped) {
    logger()->info("Consolidation Phase 3 (structural EMA) interrupted by shutdown (processed {} edges)",
                   walked.walked);
  }
}

}  // namespace vorna::agents
