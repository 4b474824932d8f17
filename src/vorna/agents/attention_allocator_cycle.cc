// The allocator's focus nodes, damping, attention events, agent wake-ups,
// interval modulation and the cycle that runs them in order.

#include <algorithm>
#include <cmath>
#include <set>

#include "vorna/agents/attention_allocator.h"
#include "vorna/agents/attention_allocator_internal.h"
#include "vorna/base/format.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/invariants.h"
#include "vorna/events/types.h"

namespace vorna::agents {

namespace {

// The name the selection size is recorded under in the contract, on the measured path and on both
// unmeasured ones. The tests look the reading up by this exact text, so the two must change
// together.
constexpr std::string_view kFocusSetSize = "focus_set_size";

// Reduces a context to its sorted, distinct domain names. Weights, sources and order are lost on
// purpose: contexts holding {a, b} and {b, a} compare equal, which keeps a mere reweighting from
// counting as a focus shift or as new domains.
std::set<std::string> domain_set(const AttentionContext& context) {
  std::set<std::string> names;
  for (const DomainFocus& focus : context.focus_domains) names.insert(focus.domain);
  return names;
}

// The separator goes between parts and never at the ends: {"art", "health"} with "," gives
// "art,health", one part comes back bare and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---- Focus nodes, damping, attention events -----------------------------------------------------------

std::unordered_set<std::string> AttentionAllocator::_identify_focus_nodes(
    const std::vector<DomainFocus>& focus_domains) {
  // Cleared before any exit, because process() reads this member at the end of the cycle for the
  // breach text and the slow-cycle line. Without it an unfocused or failed cycle would print the
  // counts of an earlier one.
  _focus_domain_sizes.clear();
  if (focus_domains.empty()) {
    // Recorded as unknown instead of 0, since a measured zero would say that queries ran and
    // matched nothing.
    _contract->observe_unknown(kFocusSetSize, "unfocused cycle: no focus domains, no selection performed");
    return {};
  }
  std::set<std::string> names;  // one query per distinct domain, in ascending name order
  for (const DomainFocus& focus : focus_domains) names.insert(focus.domain);
  std::unordered_set<std::string> focus_set;
  try {
    // The sizes gather in a local and move to the member once all queries have succeeded, so a
    // query that throws halfway publishes no partial list.
    std::vector<std::pair<std::string, std::int64_t>> sizes;
    for (const std::string& domain : names) {
      std::unordered_set<std::string> ids = _active_node_ids_in_domain(domain);
      // The count must be taken before the merge, which moves out of ids whatever focus_set does
      // not hold yet. With home = {both, h1} and work = {both, w1} the sizes are 2 and 2, while
      // after merging ids would keep just the duplicates.
      sizes.emplace_back(domain, static_cast<std::int64_t>(ids.size()));
      focus_set.merge(ids);
    }
    _focus_domain_sizes = std::move(sizes);
  } catch (const std::exception& error) {
    // The caught reference is polymorphic, so typeid names the class that was thrown, such as
    // StateError, and not std::exception.
    const std::string kind = kind_name(typeid(error));
    attention_logger()->warn(
        "[ATTENTION] focus node identification FAILED ({}: {}) -- the focus set is empty for this cycle, which is "
        "indistinguishable from 'no node matched' to every consumer. This is a fault, not a quiet graph.",
        kind, error.what());
    // The exception stops here and the cycle goes on with an empty focus set. The reason recorded
    // with the contract is what tells this case from a selection that matched nothing.
    _contract->observe_unknown(kFocusSetSize,
                               "identification FAILED (" + kind + "): the selection size is unmeasured, not zero");
    _focus_domain_sizes.clear();
    return {};
  }
  // This is the size of the union: a node that belongs to two focus domains counts once, so the
  // per-domain sizes can add up to more.
  _contract->observe(kFocusSetSize, static_cast<double>(focus_set.size()));
  return focus_set;
}

// Blends each new weight with the weight the domain had in the current context, then scales the
// result to sum to 1. With d = 0.3, old {a 0.6, b 0.4} and new {a 0.5, c 0.5}, a becomes 0.35 +
// 0.18 = 0.53 and c 0.35; over the total of 0.88 that is about 0.602 and 0.398. Domains found only
// in the old context, like b, are not carried over.
std::shared_ptr<const AttentionContext> AttentionAllocator::_apply_damping(
    std::shared_ptr<const AttentionContext> new_context) const {
  const double d = config.damping_factor;
  // Only the cycle thread replaces _context, so it reads it without the lock.
  const std::shared_ptr<const AttentionContext>& previous = _context;
  // With no damping or no earlier focus the same object is returned, not a copy, so the weights
  // pass through without being rescaled.
  if (d <= 0.0 || previous->focus_domains.empty()) return new_context;
  std::unordered_map<std::string, double> old_weights;
  for (const DomainFocus& focus : previous->focus_domains) old_weights[focus.domain] = focus.weight;
  std::vector<DomainFocus> damped;
  damped.reserve(new_context->focus_domains.size());
  double total = 0.0;
  for (const DomainFocus& focus : new_context->focus_domains) {
    auto it = old_weights.find(focus.domain);
    // A domain that was not in focus before blends with 0, so it enters at a reduced share when
    // others carry over.
    const double old = it == old_weights.end() ? 0.0 : it->second;
    damped.push_back(DomainFocus{focus.domain, (1.0 - d) * focus.weight + d * old, focus.source});
    total += damped.back().weight;
  }
  // The total is 0 when d is 1 and no domain carries over. Dividing by 1 then leaves the weights
  // at 0 where 0/0 would give NaN.
  if (total == 0.0) total = 1.0;
  for (DomainFocus& focus : damped) focus.weight = std::min(1.0, focus.weight / total);
  // The context passed in is const and may be shared, so the blend goes into a copy. Urgency, node
  // ids, timestamp and counts are copied as they are; only the domain weights differ.
  auto result = std::make_shared<AttentionContext>(*new_context);
  result->focus_domains = std::move(damped);
  return result;
}

// The focus event goes out on every call, changed or not, and comes before the urgency event. The
// urgency event needs a different urgency in either direction, and a focus shift is counted in the
// statistics without an event of its own.
void AttentionAllocator::_emit_attention_events(const AttentionContext& old_context,
                                                const AttentionContext& new_context) {
  emit(events::create_event(events::EventType::ATTENTION_FOCUS_UPDATED, new_context.to_event_data(), name));
  if (old_context.urgency != new_context.urgency) {
    _count(&AttentionAllocatorStats::urgency_changes);
    Json domains = Json::array();
    // The names keep the order of the new context here, unlike the sorted set used for the shift
    // test below.
    for (const DomainFocus& focus : new_context.focus_domains) domains.push_back(focus.domain);
    Json data = Json::object();
    data["old_urgency"] = std::string(to_string(old_context.urgency));
    data["new_urgency"] = std::string(to_string(new_context.urgency));
    data["focus_domains"] = std::move(domains);
    emit(events::create_event(events::EventType::ATTENTION_URGENCY_CHANGED, std::move(data), name));
  }
  if (domain_set(old_context) != domain_set(new_context)) _count(&AttentionAllocatorStats::focus_shifts);
}

// ---- Wake-ups and interval modulation -----------------------------------------------------------------

void AttentionAllocator::_wake_relevant_agents(const AttentionContext& old_context,
                                               const AttentionContext& new_context) {
  // Both lists are copied under the lock so that the loop, and above all wake(), runs without
  // holding it. Registrations made meanwhile take effect at the next call.
  AgentList agents;
  ProfileList profiles;
  {
    std::lock_guard guard(_agents_lock);
    if (_managed_agents.empty()) return;
    agents = _managed_agents;
    profiles = _agent_profiles;
  }
  // Only a rise counts as escalation. A fall from urgent to focused wakes nobody unless a domain
  // is new as well.
  const bool urgency_escalated = ordinal_of(new_context.urgency) > ordinal_of(old_context.urgency);
  const std::set<std::string> old_domains = domain_set(old_context);
  std::vector<std::string> new_focus_domains;  // ascending: the set is walked in order
  for (const std::string& domain : domain_set(new_context)) {
    if (!old_domains.contains(domain)) new_focus_domains.push_back(domain);
  }
  if (!urgency_escalated && new_focus_domains.empty()) return;

  std::vector<std::string> woken;
  std::string reason;
  // One reading serves the whole pass, so all agents woken here share the same wake time and their
  // floors end in step with their base intervals.
  const double now = _clock.monotonic();
  for (const auto& [agent_name, agent] : agents) {
    auto p = std::find_if(profiles.begin(), profiles.end(),
                          [&agent_name = agent_name](const auto& e) { return e.first == agent_name; });
    if (p == profiles.end()) continue;
    const AgentAttentionProfile& profile = p->second;
    // The shortest time between two wakes of one agent. A base interval of 600 s and a minimum
    // multiplier of 0.25 give 150 s.
    const double floor = profile.base_interval * config.min_interval_multiplier;
    {
      std::lock_guard guard(_agents_lock);
      auto last = _last_wake_monotonic.find(agent_name);
      // The comparison is strict: an agent woken exactly the floor ago may wake again. An agent
      // with no recorded wake has no floor.
      if (last != _last_wake_monotonic.end() && now - last->second < floor) continue;
    }
    // Escalation wakes agents whatever their relevance, while new domains wake only those at or
    // above the relevance threshold. The branch depends on the contexts alone, so the reason is
    // the same for all agents woken in one call and the single log line holds for each.
    if (urgency_escalated) {
      reason = "urgency:" + std::string(to_string(old_context.urgency)) + "->" +
               std::string(to_string(new_context.urgency));
    } else if (profile.domain_relevance >= MIN_DOMAIN_RELEVANCE_FOR_WAKE) {
      reason = "new_domains:" + join(new_focus_domains, ",");
    } else {
      continue;
    }
    // The registry holds agents weakly. Locking keeps this one alive through wake(), and an agent
    // already gone is skipped before a wake time is written.
    const std::shared_ptr<events::CognitiveAgent> live = agent.lock();
    if (!live) continue;
    live->wake();
    {
      std::lock_guard guard(_agents_lock);
      _last_wake_monotonic[agent_name] = now;
    }
    woken.push_back(agent_name);
  }
  if (woken.empty()) return;
  _count(&AttentionAllocatorStats::agents_woken, static_cast<std::int64_t>(woken.size()));
  // Sorted by name so that the log line does not depend on registration order.
  std::sort(woken.begin(), woken.end());
  attention_logger()->debug("Sentinel wake: {} ({})", join(woken, ", "), reason);
}

// Returns the divisor for an agent's base interval: above 1 it runs more often, below 1 less
// often. Two straight lines meet at 1.0 for a relevance of 0.5, the upper one rising to the
// modulation and the lower one falling to its reciprocal. For focused (2.0) and relevance 0.3, t
// is 0.6 and the result is 0.5 + 0.6 * 0.5 = 0.8.
double AttentionAllocator::_urgency_to_multiplier(AttentionUrgency urgency, double relevance) {
  // Indexed by the enum's value, so the entries must follow the order ambient, interested,
  // focused, urgent. A value past the end makes at() throw.
  static constexpr std::array<double, 4> kModulation = {1.0, 1.5, 2.0, 4.0};
  const double modulation = kModulation.at(static_cast<std::size_t>(urgency));
  if (modulation == 1.0) return 1.0;
  if (relevance >= 0.5) {
    const double t = (relevance - 0.5) * 2.0;
    return 1.0 + t * (modulation - 1.0);
  }
  const double t = relevance * 2.0;
  return 1.0 / modulation + t * (1.0 - 1.0 / modulation);
}

// Sets intervals from the base interval, not from the agent's current one, so repeated cycles at
// the same urgency do not compound. At urgent, a base of 600 s becomes 150 s for relevance 1.0 and
// about 857 s for 0.3.
void AttentionAllocator::_modulate_agents(const AttentionContext& context) {
  if (!context.is_focused()) {
    _restore_all_intervals();
    return;
  }
  ProfileList profiles;
  AgentList agents;
  {
    std::lock_guard guard(_agents_lock);
    profiles = _agent_profiles;
    agents = _managed_agents;
  }
  for (const auto& [agent_name, profile] : profiles) {
    if (!profile.interval_modulatable) continue;
    auto a = std::find_if(agents.begin(), agents.end(),
                          [&agent_name = agent_name](const auto& e) { return e.first == agent_name; });
    if (a == agents.end()) continue;
    const std::shared_ptr<events::CognitiveAgent> agent = a->second.lock();
    if (!agent) continue;
    const double relevance = profile.domain_relevance;
    const double multiplier = _urgency_to_multiplier(context.urgency, relevance);
    double new_interval = profile.base_interval / multiplier;
    // Keeps the interval between the two configured multiples of the base. With 0.5 and 2.0 and a
    // base of 600 s, a computed 150 s becomes 300 s and a computed 2400 s becomes 1200 s.
    new_interval = std::max(profile.base_interval * config.min_interval_multiplier,
                            std::min(profile.base_interval * config.max_interval_multiplier, new_interval));
    const double old_interval = agent->interval();
    agent->set_interval(new_interval);
    // The threshold governs the count and the event, not the change itself, which is already
    // written. Going from 600.4 to 600 is silent, while 599.4 to 600 is reported.
    if (std::abs(old_interval - new_interval) > 0.5) {
      _count(&AttentionAllocatorStats::agents_modulated);
      Json data = Json::object();
      data["agent_name"] = agent_name;
      data["old_interval"] = round_half_even(old_interval, 1);
      data["new_interval"] = round_half_even(new_interval, 1);
      data["relevance"] = relevance;
      data["urgency"] = std::string(to_string(context.urgency));
      emit(events::create_event(events::EventType::ATTENTION_AGENT_MODULATED, std::move(data), name));
    }
  }
}

// ---- The cycle ----------------------------------------------------------------------------------------

// One cycle, in order: the dropped agents pruned from the registry; the
// four domain signals; merge; selection; urgency and its affect
// escalation; focus nodes; the new context; damping; the store; focus and urgency events; wake-ups; interval modulation;
// statistics; one learning step; the invariant check; the slow-cycle line.
// A stage that throws ends the cycle there (the base counts it failed): a
// failure before the store leaves the previous context current.
void AttentionAllocator::process() {
  const double t_cycle = _clock.monotonic();
  _contract->begin_cycle();
  _prune_dropped_agents();

  const DomainSignal wm_domains = _compute_working_memory_domains();
  const DomainSignal event_domains = _compute_recent_event_domains();
  const DomainSignal goal_domains = _compute_active_goal_domains();
  const DomainSignal affect_domains = _compute_affect_domain_signal();

  const DomainScores combined = _merge_domain_signals(wm_domains, event_domains, goal_domains, affect_domains);
  std::vector<DomainFocus> focus_domains = _select_focus_domains(combined);
  // Urgency is judged on the weights before damping, which runs later and leaves it alone. The
  // stored weights can therefore sit on the other side of an urgency threshold.
  AttentionUrgency urgency = _compute_urgency(focus_domains);
  urgency = _apply_affect_urgency_escalation(urgency);
  std::unordered_set<std::string> focus_node_ids = _identify_focus_nodes(focus_domains);
  // Taken now because the set is moved into the context below, and the slow-cycle line still needs
  // its size.
  const std::size_t focus_set_size = focus_node_ids.size();

  // Adds up strengths over domains, so the counts below are mentions and not distinct items: a
  // node or event that names two domains contributes to both.
  auto sum_of = [](const DomainSignal& signal) {
    std::vector<double> values;
    values.reserve(signal.size());
    for (const auto& [domain, strength] : signal) values.push_back(strength);
    return exact_sum(values);
  };
  auto built = std::make_shared<AttentionContext>();
  built->focus_domains = std::move(focus_domains);
  built->urgency = urgency;
  built->focus_node_ids = std::move(focus_node_ids);
  built->computed_at = _clock.now();
  built->working_memory_node_count = wm_domains.empty() ? 0 : static_cast<std::int64_t>(sum_of(wm_domains));
  // Event strengths can be fractional, since some event types weigh 1.5, so the sum is rounded
  // with halves to even: 2.5 gives 2 and 3.5 gives 4.
  built->recent_event_count =
      event_domains.empty() ? 0 : static_cast<std::int64_t>(round_half_even(sum_of(event_domains)));
  built->active_goal_count = goal_domains.empty() ? 0 : static_cast<std::int64_t>(sum_of(goal_domains));
  built->affect_event_count =
      affect_domains.empty() ? 0 : static_cast<std::int64_t>(round_half_even(sum_of(affect_domains)));

  // Damping must come before the store. It reads the current context as the previous one, and
  // after the store it would blend the new weights with themselves.
  const std::shared_ptr<const AttentionContext> new_context = _apply_damping(std::move(built));
  const std::shared_ptr<const AttentionContext> old_context = _context;
  // The store precedes the events and wake-ups, so a subscriber or a woken agent that queries the
  // allocator meets the new context.
  _install_context(new_context);

  _emit_attention_events(*old_context, *new_context);
  _wake_relevant_agents(*old_context, *new_context);
  _modulate_agents(*new_context);

  std::vector<std::string> domain_names;
  for (const DomainFocus& focus : new_context->focus_domains) domain_names.push_back(focus.domain);
  {
    std::lock_guard guard(_stats_lock);
    _attention_stats.cycles_processed += 1;
    _attention_stats.current_focus_domains = domain_names;
    _attention_stats.current_urgency = std::string(to_string(new_context->urgency));
  }

  const auto domain_count = static_cast<std::int64_t>(new_context->focus_domains.size());
  _learning_monitor->record_simple(static_cast<double>(domain_count), 1.0, std::string("attention_cycle"));

  // Largest count first; equal counts keep the map's ascending name order.
  std::vector<std::pair<std::string, std::int64_t>> sizes = _focus_domain_sizes;
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The same counts are written in two forms, "art=3, music=7" for the invariant text and
  // "art:3,music:7" for the log line.
  std::vector<std::string> by_domain_parts;
  std::vector<std::string> log_parts;
  for (const auto& [domain, count] : sizes) {
    by_domain_parts.push_back(domain + "=" + std::to_string(count));
    log_parts.push_back(domain + ":" + std::to_string(count));
  }
  const std::string by_domain = sizes.empty() ? std::string() : "; by domain: " + join(by_domain_parts, ", ");
  // The text describes this cycle in a breach message, for example "2 focus domain(s), urgency
  // focused; by domain: art=6000, music=6000".
  _contract->check(std::to_string(domain_count) + " focus domain(s), urgency " +
                   std::string(to_string(new_context->urgency)) + by_domain);

  const double cycle_ms = (_clock.monotonic() - t_cycle) * 1000.0;
  // A cycle lasting exactly the threshold is logged. Here raw is the size of the union, and
  // domains=none appears for an unfocused cycle and for a failed identification alike.
  if (cycle_ms >= ATTENTION_CYCLE_LOG_THRESHOLD_MS) {
    attention_logger()->info("[ATTENTION] cycle {}ms focus_set raw={} domains={}", format_fixed(cycle_ms, 0),
                             focus_set_size, sizes.empty() ? std::string("none") : join(log_parts, ","));
  }
}

}  // namespace vorna::agents
