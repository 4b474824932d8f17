// The allocator's domain signals, their merge, focus selection and urgency.

#include <algorithm>
#include <set>

#include "vorna/agents/attention_allocator.h"
#include "vorna/agents/attention_allocator_internal.h"
#include "vorna/base/error.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/events/types.h"
#include "vorna/sensorial/constants.h"

namespace vorna::agents {

namespace {

// The data map of a buffered event; anything else fails the cycle.
const Json& data_of(const events::Event& event) {
  // The returned reference points into the event, so it stays valid only while that event does.
  // Callers finish with it inside the loop over the events.
  const Json& data = event.data();
  if (!data.is_object()) {
    throw WrongTypeError("event " + event.event_id() + " carries data that is not a map");
  }
  return data;
}

// Appends the texts of `value` to `names`: a text is one name, a list its
// text entries; anything else, and a non-text entry, names no domain.
void append_names(const Json& value, bool text_allowed, std::vector<std::string>& names) {
  if (value.is_string()) {
    if (text_allowed) names.push_back(value.get<std::string>());
    return;
  }
  if (!value.is_array()) return;
  for (const Json& entry : value) {
    // Repeats and empty texts pass through. The signal builders skip the empty ones and count
    // every repeat.
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  }
}

// The names under "domain" (a text or a list of texts).
std::vector<std::string> domain_key_names(const Json& data) {
  std::vector<std::string> names;
  if (auto it = data.find("domain"); it != data.end()) append_names(*it, true, names);
  return names;
}

// The names under `key` when it holds a list.
std::vector<std::string> list_key_names(const Json& data, const char* key) {
  std::vector<std::string> names;
  if (auto it = data.find(key); it != data.end() && it->is_array()) append_names(*it, false, names);
  return names;
}

// Sums the strengths of one signal. An unordered map gives no fixed order, so the values are
// collected and handed to exact_sum instead of being added up in a running double here.
double signal_total(const std::unordered_map<std::string, double>& signal) {
  std::vector<double> values;
  values.reserve(signal.size());
  for (const auto& [name, strength] : signal) values.push_back(strength);
  return exact_sum(values);
}

// A missing domain reads as 0.0, and find keeps the lookup from inserting an entry as operator[]
// would.
double strength_in(const std::unordered_map<std::string, double>& signal, const std::string& domain) {
  auto it = signal.find(domain);
  return it == signal.end() ? 0.0 : it->second;
}

}  // namespace

// ---- Domain signals ---------------------------------------------------------------------------------

std::vector<std::shared_ptr<core::MemoryNode>> AttentionAllocator::_hot_cache_snapshot() {
  // The caller gets its own vector, but the nodes in it are still shared with the graph. Reading
  // their fields needs this mutex held beyond the call, as _compute_working_memory_domains does.
  std::lock_guard graph_guard(graph->access_mutex());
  return graph->hot_cache().nodes();
}

// The ids are returned by value and describe the graph at the time of the call; once the mutex is
// released they may be outdated.
std::unordered_set<std::string> AttentionAllocator::_active_node_ids_in_domain(const std::string& domain) {
  std::lock_guard graph_guard(graph->access_mutex());
  return graph->get_active_node_ids_in_domains(std::unordered_set<std::string>{domain});
}

AttentionAllocator::DomainSignal AttentionAllocator::_compute_working_memory_domains() {
  DomainSignal signal;
  try {
    // The cached nodes are live records: read their fields under the graph
    // mutex, held from the snapshot to the last read. Stubs are read as
    // held; nothing is paged in.
    std::lock_guard graph_guard(graph->access_mutex());
    // The snapshot locks the same mutex again on this thread, so access_mutex() has to be
    // recursive.
    const auto nodes = _hot_cache_snapshot();
    for (const auto& node : nodes) {
      // Caught by the handler below: the scan stops, and the counts gathered up to this entry are
      // still returned.
      if (!node) throw StateError("the hot-node snapshot holds an empty entry");
      if (node->state != core::NodeState::ACTIVE || node->context.domain.empty()) continue;
      // A node adds 1.0 to each domain it lists, so two active nodes in "a", one of them also in
      // "b", give a = 2 and b = 1.
      for (const std::string& domain : node->context.domain) {
        if (!domain.empty()) signal[domain] += 1.0;
      }
    }
  } catch (const std::exception& error) {
    attention_logger()->debug("Working memory domain extraction failed: {}", error.what());
  }
  return signal;
}

// Copies the matching events so that callers can work through them without holding _events_lock.
// The bound is inclusive: with a window of 60 seconds and a clock at 100, the cutoff is 40 and an
// event stamped exactly 40 is kept.
std::vector<events::Event> AttentionAllocator::_events_in_window() const {
  const Timestamp cutoff = _clock.now().plus_seconds(-config.context_window_seconds);
  std::vector<events::Event> window;
  std::lock_guard guard(_events_lock);
  for (const events::Event& event : _recent_events) {
    if (event.timestamp() >= cutoff) window.push_back(event);
  }
  return window;
}

AttentionAllocator::DomainSignal AttentionAllocator::_compute_recent_event_domains() {
  DomainSignal signal;
  for (const events::Event& event : _events_in_window()) {
    const Json& data = data_of(event);
    const double boost =
        SENSORIAL_BOOST_EVENT_TYPES.contains(event.type()) ? sensorial::ATTENTION_SENSORIAL_DOMAIN_BOOST : 1.0;
    // The boost applies to names under "domain" only; those under "domains" count 1.0 whatever the
    // event type. A domain named under both keys gets both amounts.
    for (const std::string& domain : domain_key_names(data)) {
      if (!domain.empty()) signal[domain] += boost;
    }
    for (const std::string& domain : list_key_names(data, "domains")) {
      if (!domain.empty()) signal[domain] += 1.0;
    }
  }
  return signal;
}

AttentionAllocator::DomainSignal AttentionAllocator::_compute_active_goal_domains() {
  DomainSignal signal;
  // Goals are read from the whole buffer, not from the context window, so a goal counts for as
  // long as its event stays in _recent_events. The lock is held throughout because the events are
  // read in place.
  std::lock_guard guard(_events_lock);
  for (const events::Event& event : _recent_events) {
    if (event.type() != events::EventType::GOAL_CREATED && event.type() != events::EventType::GOAL_ACCEPTED) continue;
    const Json& data = data_of(event);
    // A goal names one domain, as a text; anything else names none.
    if (auto it = data.find("domain"); it != data.end() && it->is_string()) {
      const std::string& domain = it->get_ref<const std::string&>();
      if (!domain.empty()) signal[domain] += 1.0;
    }
    // Tags share one name space with domains: domain "x" with tags "x" and "y" gives x = 2 and y =
    // 1.
    for (const std::string& tag : list_key_names(data, "tags")) {
      if (!tag.empty()) signal[tag] += 1.0;
    }
  }
  return signal;
}

AttentionAllocator::DomainSignal AttentionAllocator::_compute_affect_domain_signal() {
  if (!_affective_state_manager) return {};
  std::shared_ptr<const AffectVector> affect;
  try {
    affect = _affective_state_manager->get_affect_vector();
  } catch (const std::exception&) {
    return {};  // no affect this cycle; the manager's failures are not the allocator's to report
  }
  DomainSignal signal;
  for (const events::Event& event : _events_in_window()) {
    const auto entry = std::find_if(EVENT_TO_AFFECT_DIMENSION.begin(), EVENT_TO_AFFECT_DIMENSION.end(),
                                    [&](const auto& e) { return e.first == event.type(); });
    // With a null affect vector every event is skipped here, so the signal stays empty and the
    // caution step below never dereferences it.
    if (entry == EVENT_TO_AFFECT_DIMENSION.end() || !affect) continue;
    const std::optional<AffectDimension> dimension = affect->dimension(entry->second);
    if (!dimension) continue;
    const double value = dimension->value();
    const Json& data = data_of(event);
    std::vector<std::string> names = domain_key_names(data);
    for (std::string& domain : list_key_names(data, "domains")) names.push_back(std::move(domain));
    for (const std::string& domain : names) {
      if (!domain.empty()) signal[domain] += value;
    }
  }
  if (!signal.empty()) {
    const std::optional<AffectDimension> caution = affect->dimension("caution");
    if (!caution) throw MissingKeyError("the affect vector has no caution dimension");
    // With caution 0.5 and a damping factor of 0.4 this is 0.8, and a strength of 2.0 becomes 1.6.
    // All domains are scaled alike, so their proportions stay the same.
    const double damping = 1.0 - caution->value() * config.caution_damping_factor;
    for (auto& [domain, strength] : signal) strength *= damping;
  }
  return signal;
}

// ---- Merge, selection, urgency ----------------------------------------------------------------------

AttentionAllocator::DomainScores AttentionAllocator::_merge_domain_signals(const DomainSignal& wm_domains,
                                                                           const DomainSignal& event_domains,
                                                                           const DomainSignal& goal_domains,
                                                                           const DomainSignal& affect_domains) {
  // Walked in ascending name order, so that ties come out the same way every cycle.
  std::set<std::string> universe;
  for (const DomainSignal* signal : {&wm_domains, &event_domains, &goal_domains, &affect_domains}) {
    for (const auto& [domain, strength] : *signal) universe.insert(domain);
  }
  if (universe.empty()) return {};
  auto total_of = [](const DomainSignal& signal) {
    // An empty signal totals 0, and dividing by 1.0 instead makes it contribute 0 rather than NaN.
    const double total = signal_total(signal);
    return total == 0.0 ? 1.0 : total;
  };
  const double wm_total = total_of(wm_domains);
  const double event_total = total_of(event_domains);
  const double goal_total = total_of(goal_domains);
  const double affect_total = total_of(affect_domains);
  DomainScores combined;
  combined.reserve(universe.size());
  for (const std::string& domain : universe) {
    // Each signal is turned into shares of its own total before weighting, so a signal with many
    // counts does not outweigh the others by size. Working memory of a = 3 and b = 1 gives a 0.75
    // of working_memory_weight.
    double score = strength_in(wm_domains, domain) / wm_total * config.working_memory_weight;
    score += strength_in(event_domains, domain) / event_total * config.recent_events_weight;
    score += strength_in(goal_domains, domain) / goal_total * config.active_goals_weight;
    score += strength_in(affect_domains, domain) / affect_total * config.affect_weight;
    combined.emplace_back(domain, score);
  }
  _count(&AttentionAllocatorStats::total_domain_scores_computed, static_cast<std::int64_t>(combined.size()));
  return combined;
}

std::vector<DomainFocus> AttentionAllocator::_select_focus_domains(const DomainScores& combined) const {
  if (combined.empty()) return {};
  DomainScores kept;
  for (const auto& entry : combined) {
    // The threshold is compared with the merged score, before the weights are rescaled below.
    if (entry.second >= config.focus_strength_threshold) kept.push_back(entry);
  }
  if (kept.empty()) return {};
  // The stable sort leaves equal scores in the ascending name order of the merge, which decides
  // who survives the cut.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A negative limit is raised to 0 before the cast, since it would otherwise become a huge
  // unsigned number and cut nothing.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(config.max_focus_domains, 0));
  if (kept.size() > limit) kept.resize(limit);
  double total = 0.0;
  for (const auto& entry : kept) total += entry.second;
  // Reached with a zero limit, which empties the list, or when the kept scores add up to nothing;
  // returning here avoids a division by zero.
  if (total <= 0.0) return {};
  std::vector<DomainFocus> focus;
  focus.reserve(kept.size());
  // Weights are shares among the survivors: 0.6 and 0.3 become about 0.67 and 0.33. A single
  // survivor gets 1.0 however low its score.
  for (const auto& [domain, score] : kept) focus.push_back(DomainFocus{domain, std::min(1.0, score / total), "combined"});
  return focus;
}

// Since weights are shares, urgency reflects how concentrated the focus is. One domain gives
// URGENT, two equal ones FOCUSED at 0.5, three equal ones INTERESTED at 0.33, and four equal ones
// AMBIENT at 0.25.
AttentionUrgency AttentionAllocator::_compute_urgency(const std::vector<DomainFocus>& focus_domains) const {
  if (focus_domains.empty()) return AttentionUrgency::AMBIENT;
  double top = focus_domains.front().weight;
  for (const DomainFocus& focus : focus_domains) top = std::max(top, focus.weight);
  if (top >= 0.75) return AttentionUrgency::URGENT;
  if (top >= 0.5) return AttentionUrgency::FOCUSED;
  if (top >= 0.3) return AttentionUrgency::INTERESTED;
  return AttentionUrgency::AMBIENT;
}

AttentionUrgency AttentionAllocator::_apply_affect_urgency_escalation(AttentionUrgency urgency) {
  if (!_affective_state_manager) return urgency;
  double level = 0.0;
  try {
    level = _affective_state_manager->get_dimension("urgency");
  } catch (const std::exception&) {
    return urgency;  // the computed urgency stands
  }
  // A level equal to the threshold escalates. The unrounded level is compared; rounding to three
  // places is for the event only.
  if (level < config.urgency_affect_threshold) return urgency;
  // The enum's numeric value is the index, so ESCALATION_MAP must follow the declaration order of
  // AttentionUrgency.
  const AttentionUrgency escalated = ESCALATION_MAP.at(static_cast<std::size_t>(urgency));
  // An urgency that maps to itself is returned without an event.
  if (escalated != urgency) {
    Json data = Json::object();
    data["old_urgency"] = std::string(to_string(urgency));
    data["new_urgency"] = std::string(to_string(escalated));
    data["affect_urgency_level"] = round_half_even(level, 3);
    data["threshold"] = config.urgency_affect_threshold;
    emit(events::create_event(events::EventType::AFFECT_URGENCY_OVERRIDE, std::move(data), name));
  }
  return escalated;
}

}  // namespace vorna::agents
