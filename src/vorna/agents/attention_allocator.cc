/*
 * Validates the attention records from JSON and keeps the allocator's live state: a bounded event
 * buffer, a registry of agents held by name, the current focus context and its counters. Each of
 * these four has its own lock. Subscribed events flow into the buffer, while a finished context is
 * swapped in as an immutable snapshot. Queries and the mixin's scoring take such a snapshot and
 * then work without the lock, so a decision about a list of nodes rests on one context even if
 * another is installed meanwhile. With no focus in force, scoring and filtering let every node
 * through.
 */
#include "vorna/agents/attention_allocator.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vorna/agents/attention_allocator_internal.h"
#include "vorna/base/error.h"
#include "vorna/base/format.h"
#include "vorna/base/log.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/invariants.h"

namespace vorna::agents {

namespace {

using core::FieldReader;
using core::FieldSpec;
using core::Range;
using core::field;

// Takes the spec by value and hands it back, so a field can be marked inside a schema's
// initializer list without a named temporary.
template <class R>
FieldSpec<R> required(FieldSpec<R> spec) {
  spec.required = true;
  return spec;
}

// The set of focus node ids: any list of texts, duplicates collapsing;
// written as a sorted list.
FieldSpec<AttentionContext> id_set_field() {
  FieldSpec<AttentionContext> f;
  f.name = "focus_node_ids";
  f.get = [](const AttentionContext& c) -> Json {
    // An unordered set has no dependable iteration order; sorting a copy makes equal sets
    // serialize identically. Reading ["b", "a", "b"] and writing it back gives ["a", "b"].
    std::vector<std::string> ids(c.focus_node_ids.begin(), c.focus_node_ids.end());
    std::sort(ids.begin(), ids.end());
    Json out = Json::array();
    for (auto& id : ids) out.push_back(std::move(id));
    return out;
  };
  // Shared by both entry points below. With a reader, problems are reported under their path; with
  // a null reader, they are passed over silently. In both cases a bad input leaves the target set
  // as it was.
  auto parse = [](const Json& v, std::unordered_set<std::string>& out, FieldReader* reader, const std::string& path) {
    if (!v.is_array()) {
      if (reader) reader->add_error(path, "Input should be a valid set");
      return;
    }
    // Ids are gathered in a local set first, so a list that turns out bad halfway never leaves a
    // partly filled field.
    std::unordered_set<std::string> ids;
    bool ok = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        if (reader) reader->add_error(path + "." + std::to_string(i), "Input should be a valid string");
        ok = false;
        // Carry on after a bad element so that one pass reports them all: ["a", 5, "b", null]
        // yields errors at path.1 and path.3, and none of the four is stored.
        continue;
      }
      ids.insert(v[i].get<std::string>());
    }
    if (ok) out = std::move(ids);
  };
  // The parser is captured by value because these lambdas outlive this function.
  f.read = [parse](AttentionContext& c, const Json& v, FieldReader& reader, const std::string& path) {
    parse(v, c.focus_node_ids, &reader, path);
  };
  f.store = [parse](AttentionContext& c, const Json& v) { parse(v, c.focus_node_ids, nullptr, ""); };
  return f;
}

// Views over string literals, which live for the whole program, so a returned text never dangles.
struct Description {
  std::string_view field;
  std::string_view text;
};

// Keys must match the names used in AttentionConfig::schema(). A renamed field whose key is not
// changed here simply stops having a description; nothing fails.
constexpr Description kConfigDescriptions[] = {
    {"max_focus_domains", "Maximum concurrent focus domains (Cowan's limit)"},
    {"working_memory_weight", "Weight of working memory domains in attention"},
    {"recent_events_weight", "Weight of recent event domains in attention"},
    {"active_goals_weight", "Weight of active goal domains in attention"},
    {"affect_weight",
     "Weight of affect-modulated domains in attention. Affect is a modulator, not a primary signal: at 14.5% "
     "it tilts attention toward emotionally salient domains without dominating."},
    {"urgency_affect_threshold",
     "Affect urgency level above which attention urgency is escalated. 0.7 is well above Weber's Law JND "
     "(0.25), filtering noise."},
    {"caution_damping_factor",
     "How much caution dampens the affect signal (0=no damping, 1=full). At 0.5, max caution halves affect "
     "influence on attention."},
    {"context_window_seconds", "How far back to look for recent events"},
    {"damping_factor", "EMA damping for smooth transitions (0=no damping, 1=no change)"},
    {"attention_bias", "How strongly to bias toward focus domains (70/30 focus/periphery)"},
    {"min_interval_multiplier", "Floor for interval reduction (4x speedup max)"},
    {"max_interval_multiplier", "Ceiling for interval increase (4x slowdown max)"},
    {"focus_strength_threshold", "Minimum domain score to be considered focused"},
};

constexpr Description kProfileDescriptions[] = {
    {"domain_relevance",
     "How much this agent benefits from domain-specific focus. 0.0 = domain-agnostic (DecayAgent), 1.0 = "
     "purely domain-driven"},
};

// The array is taken by reference so its length is deduced and both tables share one lookup. An
// unknown name gives an empty view, not an error.
template <std::size_t N>
std::string_view find_description(const Description (&table)[N], std::string_view name) {
  for (const auto& d : table) {
    if (d.field == name) return d.text;
  }
  return {};
}

}  // namespace

// The function-local static fetches the logger on first use, once, even if several threads get
// here together.
const std::shared_ptr<spdlog::logger>& attention_logger() {
  static const std::shared_ptr<spdlog::logger> instance = get_logger("vorna.events.attention_allocator");
  return instance;
}

const std::vector<core::Invariant> FOCUS_INVARIANTS = {core::Invariant(
    "focus_set_size", static_cast<double>(MAX_FOCUS_NODES_BEFORE_ALARM),
    "node ids in this cycle's focus set. NOT `len(focus_domains)`, which is capped at 3 by construction and "
    "reads exactly the same whether the one focused domain resolved to 40 nodes or to 120,000 -- the "
    "count-shaped metric here is incapable of seeing the harm.",
    "attention_allocator_test: FocusNodesTest.TenThousandIdsHoldTenThousandAndOneBreak",
    "The graph's domain index lists every stored node of a domain, paged out or not, so memory puts no "
    "limit on the focus set: a broad domain brings its whole node population into focus and focus no "
    "longer singles anything out.",
    "max")};

// ---- Records ------------------------------------------------------------------------------------

const core::RecordSchema<AttentionConfig>& AttentionConfig::schema() {
  using C = AttentionConfig;
  // Ranges are per field; the rule that the four weights sum to about 1 spans fields and is
  // therefore handled in create(). The two interval multiplier ranges meet at 1.0, so a floor
  // within its range can't exceed a ceiling within its own.
  static const auto s = core::metadata_model<C>(
      "AttentionConfig", {
                             field("max_focus_domains", &C::max_focus_domains, Range::between(1, 7)),
                             field("working_memory_weight", &C::working_memory_weight, Range::between(0.0, 1.0)),
                             field("recent_events_weight", &C::recent_events_weight, Range::between(0.0, 1.0)),
                             field("active_goals_weight", &C::active_goals_weight, Range::between(0.0, 1.0)),
                             field("affect_weight", &C::affect_weight, Range::between(0.0, 0.3)),
                             field("urgency_affect_threshold", &C::urgency_affect_threshold,
                                   Range::between(0.3, 1.0)),
                             field("caution_damping_factor", &C::caution_damping_factor, Range::between(0.0, 1.0)),
                             field("context_window_seconds", &C::context_window_seconds, Range::at_least(30.0)),
                             field("damping_factor", &C::damping_factor, Range::between(0.0, 1.0)),
                             field("attention_bias", &C::attention_bias, Range::between(0.0, 1.0)),
                             field("min_interval_multiplier", &C::min_interval_multiplier,
                                   Range::between(0.1, 1.0)),
                             field("max_interval_multiplier", &C::max_interval_multiplier,
                                   Range::between(1.0, 10.0)),
                             field("focus_strength_threshold", &C::focus_strength_threshold,
                                   Range::between(0.0, 1.0)),
                         });
  return s;
}

std::string_view AttentionConfig::description(std::string_view field_name) {
  return find_description(kConfigDescriptions, field_name);
}

// Validation comes first so that normalization works on weights already checked against their
// ranges. An object filled in directly, without create(), doesn't go through either step.
AttentionConfig AttentionConfig::create(const Json& values) {
  AttentionConfig config = core::validate<AttentionConfig>(values);
  config._normalize_signal_weights();
  return config;
}

void AttentionConfig::_normalize_signal_weights() {
  const double total = working_memory_weight + recent_events_weight + active_goals_weight + affect_weight;
  // Sums within 0.001 of 1 are left untouched, so rounding noise doesn't alter weights that were
  // written to add up.
  if (std::abs(total - 1.0) < 0.001) return;
  // This also keeps the divisions below away from a zero total.
  if (total < 0.5 || total > 1.5) {
    throw core::ValidationError(
        "AttentionConfig",
        {core::FieldError{"signal_weights", "Signal weights sum to " + format_fixed(total, 3) +
                                                 ", expected ~1.0. WM=" + python_float_repr(working_memory_weight) +
                                                 ", Events=" + python_float_repr(recent_events_weight) +
                                                 ", Goals=" + python_float_repr(active_goals_weight) +
                                                 ", Affect=" + python_float_repr(affect_weight)}});
  }
  // The total was fixed before the first assignment; recomputing it between these lines would
  // divide each weight by a different sum.
  working_memory_weight /= total;
  recent_events_weight /= total;
  active_goals_weight /= total;
  affect_weight /= total;
}

const core::RecordSchema<DomainFocus>& DomainFocus::schema() {
  using C = DomainFocus;
  // A focus entry without a domain or a weight is rejected, while the source may be left out and
  // keeps its default.
  static const auto s = core::metadata_model<C>(
      "DomainFocus", {
                         required(field("domain", &C::domain)),
                         required(field("weight", &C::weight, Range::between(0.0, 1.0))),
                         field("source", &C::source),
                     });
  return s;
}

DomainFocus DomainFocus::create(const Json& values) { return core::validate<DomainFocus>(values); }

const core::RecordSchema<AttentionContext>& AttentionContext::schema() {
  using C = AttentionContext;
  static const auto s = core::metadata_model<C>(
      "AttentionContext", {
                              field("focus_domains", &C::focus_domains),
                              field("urgency", &C::urgency),
                              id_set_field(),
                              field("computed_at", &C::computed_at),
                              field("working_memory_node_count", &C::working_memory_node_count),
                              field("recent_event_count", &C::recent_event_count),
                              field("active_goal_count", &C::active_goal_count),
                              field("affect_event_count", &C::affect_event_count),
                          });
  return s;
}

AttentionContext AttentionContext::create(const Json& values) { return core::validate<AttentionContext>(values); }

// Returns the weight of the first entry with this name, so a later duplicate has no effect. The
// result 0.0 covers both an absent domain and one listed with weight zero; is_domain_in_focus()
// tells them apart. Urgency is not considered here, so callers that care must ask is_focused() as
// well.
double AttentionContext::get_domain_weight(std::string_view domain) const {
  for (const DomainFocus& focus : focus_domains) {
    if (focus.domain == domain) return focus.weight;
  }
  return 0.0;
}

bool AttentionContext::is_focused() const {
  // Both conditions count: a context that lists domains but has AMBIENT urgency is unfocused, and
  // so is an urgent one with no domains.
  return urgency != AttentionUrgency::AMBIENT && !focus_domains.empty();
}

bool AttentionContext::is_domain_in_focus(std::string_view domain) const {
  return std::any_of(focus_domains.begin(), focus_domains.end(),
                     [&](const DomainFocus& focus) { return focus.domain == domain; });
}

// Takes the front entry without comparing weights, so it is the strongest domain only when whoever
// fills the list puts that one first. An empty list gives nullopt.
std::optional<std::string> AttentionContext::get_top_domain() const {
  if (focus_domains.empty()) return std::nullopt;
  return focus_domains.front().domain;
}

Json AttentionContext::to_event_data() const {
  Json domains = Json::array();
  for (const DomainFocus& focus : focus_domains) {
    Json entry = Json::object();
    entry["domain"] = focus.domain;
    entry["weight"] = focus.weight;
    entry["source"] = focus.source;
    domains.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["focus_domains"] = std::move(domains);
  out["urgency"] = std::string(to_string(urgency));
  // Only the size of the id set goes into the event, not the ids, so the payload doesn't grow with
  // the number of nodes in focus.
  out["focus_node_count"] = static_cast<std::int64_t>(focus_node_ids.size());
  out["computed_at"] = format_iso(computed_at);
  out["working_memory_node_count"] = working_memory_node_count;
  out["recent_event_count"] = recent_event_count;
  out["active_goal_count"] = active_goal_count;
  out["affect_event_count"] = affect_event_count;
  return out;
}

const core::RecordSchema<AgentAttentionProfile>& AgentAttentionProfile::schema() {
  using C = AgentAttentionProfile;
  // The name and base interval have no usable default: the first is the registry key and the
  // second is what the agent's interval is restored to.
  static const auto s = core::metadata_model<C>(
      "AgentAttentionProfile",
      {
          required(field("agent_name", &C::agent_name)),
          required(field("base_interval", &C::base_interval, Range::at_least(1.0))),
          field("domain_relevance", &C::domain_relevance, Range::between(0.0, 1.0)),
          field("interval_modulatable", &C::interval_modulatable),
          field("content_filterable", &C::content_filterable),
      });
  return s;
}

std::string_view AgentAttentionProfile::description(std::string_view field_name) {
  return find_description(kProfileDescriptions, field_name);
}

AgentAttentionProfile AgentAttentionProfile::create(const Json& values) {
  return core::validate<AgentAttentionProfile>(values);
}

double AffectDimension::value() const {
  // A missing value is an error, not zero, since 0.0 is itself a value that can be held and must
  // stay distinguishable from none.
  if (!_value) throw MissingKeyError("affect dimension has no value");
  return *_value;
}

// ---- Construction, intake, registry, queries ------------------------------------------------------

AttentionAllocator::AttentionAllocator(std::shared_ptr<core::MemoryGraph> graph,
                                       std::shared_ptr<events::EventBus> bus, std::optional<AttentionConfig> config,
                                       double interval, std::shared_ptr<AffectiveStateManager> affective_state_manager,
                                       events::AgentOptions options, const Clock& clock)
    : events::CognitiveAgent("attention_allocator", std::move(bus), interval, std::move(options)),
      graph(std::move(graph)),
      config(config.value_or(AttentionConfig{})),
      _clock(clock),
      _affective_state_manager(std::move(affective_state_manager)) {
  // The parameters share their names with members and the pointer has already been moved into the
  // member, so `this->` is needed here: the bare name would be the emptied parameter.
  if (!this->graph) throw InvalidValueError("AttentionAllocator needs a memory graph");
  guard_lock(this->graph->access_mutex());
  // Installed before any cycle has run so that queries have a context to read from the start;
  // get_context() dereferences the snapshot without a null check.
  auto initial = std::make_shared<AttentionContext>();
  initial->computed_at = _clock.now();
  _context = std::move(initial);
  _learning_monitor = std::make_unique<core::LearningRateMonitor>(core::MIN_USEFUL_LEARNING_RATE, 5, 10);
  // Wake-ups can make millions of cycles over a host's life.
  _learning_monitor->set_history_cap(15);
  _contract = std::make_unique<core::InvariantContract>("attention", FOCUS_INVARIANTS, attention_logger());
}

AttentionAllocator::~AttentionAllocator() = default;

void AttentionAllocator::setup() {
  // The base's subscription wrappers are new for every call, so a second
  // start would deliver each event twice: subscribe once per allocator.
  if (_subscribed) return;
  // Only the map's keys matter here: they decide which event types are heard, and all of them feed
  // the same handler.
  for (const auto& [type, dimension] : EVENT_TO_AFFECT_DIMENSION) {
    // The handler captures a raw `this`, so it must not be called once the allocator is gone.
    subscribe(type, [this](const events::Event& event) { _on_event(event); });
  }
  _subscribed = true;
}

void AttentionAllocator::_on_event(const events::Event& event) {
  std::lock_guard guard(_events_lock);
  _recent_events.push_back(event);
  // One event is added per call, so removing one is enough to get back to the limit. The oldest
  // goes first, which leaves the most recent events in arrival order.
  if (_recent_events.size() > RECENT_EVENT_BUFFER_SIZE) _recent_events.pop_front();
}

// Hands out a copy so the caller can walk the events without holding the lock and blocking new
// arrivals.
std::deque<events::Event> AttentionAllocator::_recent_events_copy() const {
  std::lock_guard guard(_events_lock);
  return _recent_events;
}

// Adds an agent and its profile under the profile's name, or replaces both if the name is taken.
// Replacing in place keeps the entry's position and keeps names unique in both lists, which the
// lookups elsewhere depend on. The agent is stored weakly, so registering does not keep it alive.
void AttentionAllocator::register_agent(std::shared_ptr<events::CognitiveAgent> agent, AgentAttentionProfile profile) {
  // A missing agent would only fail later, inside a cycle, as a null call.
  if (!agent) throw InvalidValueError("register_agent needs an agent for '" + profile.agent_name + "'");
  // NaN needs its own test because `NaN < 0.0` is false and would slip past the comparison.
  if (std::isnan(profile.base_interval) || profile.base_interval < 0.0) {
    throw InvalidValueError("register_agent: the base interval of '" + profile.agent_name +
                            "' must be zero or more seconds, got " + python_float_repr(profile.base_interval));
  }
  // Copied out now because the profile is moved into the registry below, yet the lookup and the
  // log line still need these values.
  const std::string name = profile.agent_name;
  const double relevance = profile.domain_relevance;
  const bool modulatable = profile.interval_modulatable;
  {
    // One lock spans both lists, so no other holder of it sees a profile without its agent or the
    // reverse.
    std::lock_guard guard(_agents_lock);
    auto p = std::find_if(_agent_profiles.begin(), _agent_profiles.end(),
                          [&](const auto& entry) { return entry.first == name; });
    if (p != _agent_profiles.end()) {
      p->second = std::move(profile);
    } else {
      _agent_profiles.emplace_back(name, std::move(profile));
    }
    auto a = std::find_if(_managed_agents.begin(), _managed_agents.end(),
                          [&name = name](const auto& entry) { return entry.first == name; });
    if (a != _managed_agents.end()) {
      a->second = agent;
    } else {
      _managed_agents.emplace_back(name, agent);
    }
  }
  attention_logger()->info("Registered agent '{}' for attention (relevance={}, modulatable={})", name,
                           python_float_repr(relevance), modulatable ? "True" : "False");
}

// Removes every trace of the name and puts the agent's own interval back. An unknown name does
// nothing, and an agent that has already been destroyed is removed without a restore or a log
// line.
void AttentionAllocator::unregister_agent(std::string_view agent_name) {
  std::optional<AgentAttentionProfile> profile;
  // Declared outside the locked block so that, if this turns out to be the last reference, the
  // agent is destroyed after the lock is released.
  std::shared_ptr<events::CognitiveAgent> agent;
  {
    std::lock_guard guard(_agents_lock);
    auto p = std::find_if(_agent_profiles.begin(), _agent_profiles.end(),
                          [&](const auto& entry) { return entry.first == agent_name; });
    if (p != _agent_profiles.end()) {
      // Moved out before the erase, since the base interval is still needed for the restore.
      profile = std::move(p->second);
      _agent_profiles.erase(p);
    }
    auto a = std::find_if(_managed_agents.begin(), _managed_agents.end(),
                          [&](const auto& entry) { return entry.first == agent_name; });
    if (a != _managed_agents.end()) {
      agent = a->second.lock();
      _managed_agents.erase(a);
    }
    if (auto w = _last_wake_monotonic.find(std::string(agent_name)); w != _last_wake_monotonic.end()) {
      _last_wake_monotonic.erase(w);
    }
    // Restored whatever the profile says about modulation, and under the
    // lock, so that a cycle's restore cannot interleave with it.
    if (profile && agent) agent->set_interval(profile->base_interval);
  }
  if (profile && agent) attention_logger()->info("Unregistered agent '{}', restored interval", agent_name);
}

// Puts each live, modulatable agent back on its base interval. Agents whose profile forbids
// modulation are skipped, as are those already destroyed; the latter stay listed until pruned.
void AttentionAllocator::_restore_all_intervals() {
  std::lock_guard guard(_agents_lock);
  // An index by name replaces a search of the agent list for each profile. Its keys are views into
  // the names stored there, which is sound only because the lock is held and the list isn't
  // changed while the index is in use.
  std::unordered_map<std::string_view, std::size_t> agent_at;
  agent_at.reserve(_managed_agents.size());
  for (std::size_t i = 0; i < _managed_agents.size(); ++i) agent_at.emplace(_managed_agents[i].first, i);
  for (const auto& [name, profile] : _agent_profiles) {
    if (!profile.interval_modulatable) continue;
    const auto a = agent_at.find(name);
    if (a == agent_at.end()) continue;
    if (const auto agent = _managed_agents[a->second].second.lock()) agent->set_interval(profile.base_interval);
  }
}

// Forgets agents that were destroyed without being unregistered. The agent list decides who is
// gone, and the names collected from it then clear the profiles and wake times, so the three stay
// in step.
void AttentionAllocator::_prune_dropped_agents() {
  std::lock_guard guard(_agents_lock);
  std::unordered_set<std::string> dropped;
  std::erase_if(_managed_agents, [&](const auto& entry) {
    // Expiry is final: once no owner is left, the weak pointer can't become usable again, so there
    // is no risk of dropping an agent that returns.
    if (!entry.second.expired()) return false;
    // The name is copied because the entry holding it is about to be erased.
    dropped.insert(entry.first);
    return true;
  });
  if (dropped.empty()) return;
  std::erase_if(_agent_profiles, [&](const auto& entry) { return dropped.contains(entry.first); });
  for (const std::string& name : dropped) _last_wake_monotonic.erase(name);
}

// Counts entries, not live agents: one that was destroyed is still included until
// _prune_dropped_agents() runs.
std::size_t AttentionAllocator::_registered_agent_count() const {
  std::lock_guard guard(_agents_lock);
  return _managed_agents.size();
}

// The lock covers just the pointer copy. The context behind it is const and shared, so a reader
// may keep using it after a newer one is installed; it is freed when its last holder lets go.
std::shared_ptr<const AttentionContext> AttentionAllocator::context_snapshot() const {
  std::lock_guard guard(_context_lock);
  return _context;
}

// Publishes a new context by swapping one pointer, so readers see either the old one or the new
// one, never a mixture. The argument must not be null, because the queries dereference the
// snapshot unchecked.
void AttentionAllocator::_install_context(std::shared_ptr<const AttentionContext> context) {
  std::shared_ptr<const AttentionContext> previous;
  {
    std::lock_guard guard(_context_lock);
    // The old context is carried out of the locked block because freeing it can mean destroying a
    // large id set, which would keep readers waiting.
    previous = std::exchange(_context, std::move(context));
  }
  // `previous` is released here, outside the lock.
}

// Copies the whole context, id set included. Code that only reads is cheaper off with
// context_snapshot().
AttentionContext AttentionAllocator::get_context() const { return *context_snapshot(); }

double AttentionAllocator::get_domain_weight(std::string_view domain) const {
  return context_snapshot()->get_domain_weight(domain);
}

bool AttentionAllocator::is_in_focus(const core::MemoryNode& node) const {
  // One snapshot serves both the focus test and the domain test; fetching it twice could mix two
  // cycles.
  const auto context = context_snapshot();
  // Without focus nothing is excluded. With focus, one matching domain is enough, and a node with
  // no domains is out. The focus id set is not consulted here, unlike in _attention_relevance().
  if (!context->is_focused()) return true;
  return std::any_of(node.context.domain.begin(), node.context.domain.end(),
                     [&](const std::string& domain) { return context->is_domain_in_focus(domain); });
}

AttentionAllocatorStats AttentionAllocator::get_attention_stats() const {
  std::lock_guard guard(_stats_lock);
  return _attention_stats.copy();
}

// Takes a pointer to the counter member, so every counter can be raised through one locked path.
void AttentionAllocator::_count(std::int64_t AttentionAllocatorStats::*counter, std::int64_t by) {
  std::lock_guard guard(_stats_lock);
  _attention_stats.*counter += by;
}

// ---- The mixin --------------------------------------------------------------------------------------

std::shared_ptr<const AttentionContext> AttentionAwareMixin::_get_attention_context() const {
  // No allocator is a normal state: callers read the null result as no focus and treat all nodes
  // alike.
  if (!_attention_allocator) return nullptr;
  try {
    return _attention_allocator->context_snapshot();
  } catch (const std::exception&) {
    // Callers rely on this never failing: a context that cannot be read is no focus.
    return nullptr;
  }
}

double AttentionAwareMixin::_attention_relevance(const core::MemoryNode& node) const {
  const auto context = _get_attention_context();
  return _attention_relevance(node, context.get());
}

double AttentionAwareMixin::_attention_relevance(const core::MemoryNode& node,
                                                 const AttentionContext* context) const {
  // Without focus every node scores a full 1.0, so nothing is demoted.
  if (context == nullptr || !context->is_focused()) return 1.0;
  double result = 0.0;
  // The best matching domain counts, not the sum. With focus weights 0.6 and 0.3, a node in both
  // domains scores 0.6, and a node in neither stays at 0.0.
  for (const std::string& domain : node.context.domain) result = std::max(result, context->get_domain_weight(domain));
  // Being listed by id guarantees at least 0.8 but never lowers a score: 0.3 rises to 0.8, while
  // 0.9 stays.
  if (context->focus_node_ids.contains(node.id)) result = std::max(result, 0.8);
  return result;
}

AttentionAwareMixin::NodeList AttentionAwareMixin::_prioritize_by_attention(const NodeList& nodes,
                                                                            std::optional<double> bias) const {
  static_cast<void>(bias);  // accepted for callers that pass one; the order does not depend on it
  const auto context = _get_attention_context();
  if (!context || !context->is_focused()) return nodes;
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(nodes.size());
  // Scores are computed once per node before sorting, all against the same snapshot, so the
  // comparison stays consistent during the sort. The entries must not be null, as each one is
  // dereferenced.
  for (std::size_t i = 0; i < nodes.size(); ++i) scored.emplace_back(_attention_relevance(*nodes[i], context.get()), i);
  // Stability keeps the caller's order among equal scores: 0.3, 0.8, 0.3 comes out as the second,
  // first and third node. Nothing is dropped.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  NodeList out;
  out.reserve(nodes.size());
  for (const auto& [score, index] : scored) out.push_back(nodes[index]);
  return out;
}

AttentionAwareMixin::NodeList AttentionAwareMixin::_filter_by_attention(const NodeList& nodes,
                                                                        double min_weight) const {
  const auto context = _get_attention_context();
  if (!context || !context->is_focused()) return nodes;
  // Scores start at 0.0 and only rise, so such a threshold would pass every node anyway.
  if (min_weight <= 0.0) return nodes;
  NodeList out;
  for (const auto& node : nodes) {
    // The threshold is inclusive and input order is kept. At 0.5, nodes scoring 0.8 and 0.5 stay
    // and one at 0.3 goes; above 0.8, being in the id set alone no longer suffices.
    if (_attention_relevance(*node, context.get()) >= min_weight) out.push_back(node);
  }
  return out;
}

}  // namespace vorna::agents
