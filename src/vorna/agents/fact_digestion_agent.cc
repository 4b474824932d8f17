/*
 * Drives one cycle from selection to stored facts: process picks sources by scanning node ids in
 * chunks, sends each source's text to the provider, filters the reply and adds the surviving
 * statements to the graph one by one. The watermark, hash cache and counters are shared by the
 * cycle, the checkpoint methods and the statistics, under a state mutex that is taken after the
 * graph mutex and released before any call out. Two filters keep work from being repeated: the
 * watermark skips whole sources, the hash cache skips single statements. The watermark is stored
 * once, after the last source, while hashes and totals grow during the cycle.
 */
#include "vorna/agents/fact_digestion_agent.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "vorna/agents/derivation_sources.h"
#include "vorna/agents/graph_walk.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/llm/protocol.h"

namespace vorna::agents {

namespace fact_digestion {
// Defined here rather than in the header, which declares the enum without its enumerators.
const std::array<core::OriginType, 3> NON_DIGESTIBLE_ORIGINS = {
    core::OriginType::SYSTEM_DERIVED, core::OriginType::SYSTEM_CONSOLIDATED, core::OriginType::KNOWLEDGE_PACKAGE};
}  // namespace fact_digestion

namespace {

using fact_digestion::FACT_HASH_CACHE_LIMIT;

// The logger is fetched at the first call and kept for the life of the process; the language makes
// that first initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.fact_digestion_agent");
  return instance;
}

constexpr std::string_view EXTRACTION_SYSTEM_PROMPT =
    "You extract durable, answer-shaped facts from a memory, to build a long-term index that must answer "
    "questions later. Return ONLY JSON.";

// Doubled braces stand for single ones; "{content}" is where the memory
// goes. Filled by literal replacement (see _extraction_prompt), never by a
// format function: a memory holding braces must pass unchanged.
constexpr std::string_view EXTRACTION_PROMPT =
    "Extract every durable fact worth remembering from the MEMORY below, as SHORT, SELF-CONTAINED declarative "
    "statements phrased as ANSWERS.\n"
    "\n"
    "Rules:\n"
    "- Each fact must stand ALONE: use the person/entity name, never \"she\"/\"he\"/\"it\"/\"they\".\n"
    "- State it directly, as an ANSWER (\"Odalie's home country is Sweden\", NOT \"Odalie mentioned her home "
    "country\").\n"
    "- Prefer SPECIFIC over vague: name the country, title, number, exact date.\n"
    "- Cover: attributes (origin, role, identity), relationships, events + their dates, decisions, plans, "
    "preferences, possessions.\n"
    "- If a fact has a date, include it in the statement.\n"
    "- Skip conversational filler and opinions. Only durable, checkable facts.\n"
    "- If the memory contains no durable fact, return an empty list.\n"
    "\n"
    "Return JSON: {{\"facts\": [\"<fact 1>\", \"<fact 2>\", ...]}}\n"
    "\n"
    "MEMORY:\n"
    "{content}";

// Must match the marker in EXTRACTION_PROMPT byte for byte: if the two differ, the memory's text
// is not inserted and the marker goes to the provider as it stands.
constexpr std::string_view CONTENT_PLACEHOLDER = "{content}";

// Ids read under one hold of the graph mutex while selection walks the graph.
constexpr std::size_t SCAN_CHUNK = 1024;
// Most stubs paged in by one storage call of selection.
constexpr std::size_t PAGE_CHUNK = 256;

// Tested at the two ends of a text only, so the hyphen inside "well-known" survives while the one
// in "- Odalie" goes.
bool is_fact_item_edge(char32_t c) { return c == U'-' || c == U'*' || c == U' ' || c == U'\t'; }

// `text` without the item markers ("-", "*", blanks, tabs) at either end.
std::string strip_item_markers(const std::string& text) {
  const std::u32string points = utf8_decode(text);
  // begin and end are code point positions of the part that stays. A text made of markers alone,
  // such as "- * -", moves begin to 5, the second loop then has nothing to do, and the result is
  // empty.
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && is_fact_item_edge(points[begin])) ++begin;
  while (end > begin && is_fact_item_edge(points[end - 1])) --end;
  return utf8_encode(std::u32string_view(points).substr(begin, end - begin));
}

// True for 0, 0.0 and -0.0. A number that json_big_integer reports is ruled out before the
// conversion to double.
bool is_zero_number(const Json& value) {
  return value.is_number() && json_big_integer(value).empty() && value.get<double>() == 0.0;
}

// A count of the checkpoint: an integer that fits 64 bits.
std::optional<std::int64_t> checkpoint_integer(const Json& value) {
  // A number written with a fraction, such as 3.0, is refused even though its value is whole, as
  // are text, booleans and null.
  if (!value.is_number_integer() || !json_big_integer(value).empty()) return std::nullopt;
  // The parser may hold a positive integer as unsigned. Anything above 9223372036854775807 would
  // turn negative in the conversion below, so it is refused here.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value.get<std::int64_t>();
}

}  // namespace

// ---- Hash cache ---------------------------------------------------------------

void FactDigestionAgent::HashCache::insert(const std::string& hash) {
  // A hash already held keeps its old place, so meeting it again does not make it newer. Both
  // containers hold the same hashes, one for lookup and one for age, and must change together.
  if (members.insert(hash).second) order.push_back(hash);
}

void FactDigestionAgent::HashCache::trim(std::size_t limit) {
  while (order.size() > limit) {
    // The set entry goes first, because front() refers to the text that pop_front destroys. With
    // 10003 hashes and a limit of 10000 the three oldest go, and a statement with one of those
    // hashes would count as new again.
    members.erase(order.front());
    order.pop_front();
  }
}

void FactDigestionAgent::HashCache::clear() {
  members.clear();
  order.clear();
}

// ---- Construction ---------------------------------------------------------------

FactDigestionAgent::FactDigestionAgent(std::shared_ptr<core::MemoryGraph> graph_,
                                       std::shared_ptr<events::EventBus> bus_, FactDigestionSettings settings,
                                       events::AgentOptions options)
    : CognitiveAgent("fact_digestion", std::move(bus_), settings.interval, std::move(options)),
      graph(std::move(graph_)),
      llm_provider(std::move(settings.llm_provider)),
      max_digests_per_cycle(settings.max_digests_per_cycle),
      min_content_length(settings.min_content_length),
      min_accessibility(settings.min_accessibility),
      fact_confidence(settings.fact_confidence),
      enable_digestion(settings.enable_digestion),
      model_hint(std::move(settings.model_hint)),
      rate_limiter(settings.rate_limit_config.value_or(llm::RateLimitConfig{}),
                   settings.clock ? *settings.clock : system_clock()) {
  // Tests the member, since the parameter graph_ was moved from in the initialiser list. The check
  // has to come before the next line, which dereferences the graph.
  if (!graph) throw InvalidValueError("FactDigestionAgent needs a graph");
  guard_lock(graph->access_mutex());
}

FactDigestionAgent::~FactDigestionAgent() = default;

// ---- Watermark ------------------------------------------------------------------

bool FactDigestionAgent::_after(Timestamp created, std::string_view id, const Watermark& mark) {
  // Orders by instant first, so the zone offset a watermark was restored with plays no part. With
  // a mark of (10:00, "m5"), node "m7" of 10:00 comes after it and "m3" does not; any node of
  // 10:01 does. The order must stay the one selection sorts by, or a cycle cut short by the cap
  // would skip or repeat nodes.
  if (created != mark.time.instant) return created > mark.time.instant;
  return mark.id.has_value() && id > *mark.id;
}

std::string FactDigestionAgent::_watermark_text(const std::optional<Watermark>& mark) {
  return mark ? format_iso(mark->time) : "none";
}

// ---- Checkpoint -------------------------------------------------------------------

Json FactDigestionAgent::save_state() const {
  // The base builds its part before the state mutex is taken, as that mutex is not held across
  // calls to other components. The agent's section is then filled under one hold, so its values
  // belong to one moment. Saved in mid-cycle, it pairs the old watermark with the hashes gathered
  // so far: after a restore the same sources are asked about again, and the hashes hold back
  // statements already stored.
  Json state = CognitiveAgent::save_state();
  Json section = Json::object();
  std::lock_guard guard(_state_mutex);
  section["watermark"] = _watermark ? Json(format_iso(_watermark->time)) : Json(nullptr);
  Json hashes = Json::array();
  // The cache is trimmed at the end of a cycle and can be over the limit until then. With 10025
  // hashes, skip is 25 and the newest 10000 are written, oldest first.
  const std::size_t skip =
      _fact_hashes.order.size() > FACT_HASH_CACHE_LIMIT ? _fact_hashes.order.size() - FACT_HASH_CACHE_LIMIT : 0;
  for (std::size_t i = skip; i < _fact_hashes.order.size(); ++i) hashes.push_back(_fact_hashes.order[i]);
  section["fact_hashes"] = std::move(hashes);
  section["sources_digested"] = _sources_digested;
  section["facts_created"] = _facts_created;
  section["total_cost_usd"] = _total_cost_usd;
  // Null both without a watermark and for a watermark that has no id, as one restored from a
  // checkpoint without "watermark_id".
  section["watermark_id"] = _watermark && _watermark->id ? Json(*_watermark->id) : Json(nullptr);
  state["fact_digestion"] = std::move(section);
  return state;
}

void FactDigestionAgent::restore_state(const Json& state) {
  // The section is read whole before anything changes, and the base
  // (which checks its own part before it changes anything) only runs once
  // the section is known to be good: a refused checkpoint changes nothing.
  const Json* section = nullptr;
  if (state.is_object()) {
    const auto found = state.find("fact_digestion");
    if (found != state.end() && !found->is_null()) {
      if (!found->is_object()) throw WrongTypeError("agent checkpoint \"fact_digestion\" must be a map");
      // An empty map counts as no section: the base is restored, and the agent's own watermark,
      // hashes and totals stay as they are.
      if (!found->empty()) section = &*found;
    }
  }
  if (!section) {
    CognitiveAgent::restore_state(state);
    return;
  }

  // KEEP is for a missing key or an empty value, CLEAR for a value that cannot be read as a time,
  // SET for one that can. After CLEAR the next selection starts again from the oldest memories.
  // The choice concerns the watermark alone; hashes and totals are replaced in all three cases.
  enum class WatermarkChange { KEEP, CLEAR, SET };
  WatermarkChange change = WatermarkChange::KEEP;
  Watermark restored;
  if (const auto it = section->find("watermark"); it != section->end()) {
    const Json& raw = *it;
    // The empty values are sorted out before parsing, because a failed parse means CLEAR. So 0 and
    // false keep the present watermark, while 5, true or a list clear it.
    const bool empty = raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty()) ||
                       (raw.is_boolean() && !raw.get<bool>()) || is_zero_number(raw);
    if (!empty) {
      std::optional<ZonedTime> parsed;
      if (raw.is_string()) parsed = parse_iso_zoned(raw.get_ref<const std::string&>());
      if (parsed) {
        change = WatermarkChange::SET;
        restored.time = *parsed;
        if (!restored.time.offset_minutes) restored.time.offset_minutes = 0;  // no zone: UTC
        // An id of another type is passed over without an error, and the watermark then stands for
        // its whole creation time.
        if (const auto id = section->find("watermark_id"); id != section->end() && id->is_string()) {
          restored.id = id->get<std::string>();
        }
      } else {
        change = WatermarkChange::CLEAR;
      }
    }
  }

  // Filled in list order, which save_state writes oldest first, so later trims still drop the
  // oldest. A missing or null list gives an empty cache, which replaces the present one. A list
  // beyond the limit is taken whole and cut at the end of the next completed cycle.
  HashCache hashes;
  if (const auto it = section->find("fact_hashes"); it != section->end() && !it->is_null()) {
    if (!it->is_array()) throw WrongTypeError("agent checkpoint \"fact_hashes\" must be a list");
    for (const Json& item : *it) {
      if (item.is_string()) hashes.insert(item.get<std::string>());
    }
  }

  // Collects every wrong key before throwing, so one error names them all, as in
  // "sources_digested, total_cost_usd".
  std::vector<std::string> bad;
  auto count = [&](const char* key) -> std::int64_t {
    const auto it = section->find(key);
    // A missing count is taken as 0, but a null one is an error, because checkpoint_integer
    // refuses it.
    if (it == section->end()) return 0;
    if (auto value = checkpoint_integer(*it)) return *value;
    bad.emplace_back(key);
    return 0;
  };
  const std::int64_t sources_digested = count("sources_digested");
  const std::int64_t facts_created = count("facts_created");
  double total_cost_usd = 0.0;
  if (const auto it = section->find("total_cost_usd"); it != section->end()) {
    // Unlike the counts, the cost may be whole or fractional: 2 is read as 2.0.
    if (it->is_number() && json_big_integer(*it).empty()) {
      total_cost_usd = it->get<double>();
    } else {
      bad.emplace_back("total_cost_usd");
    }
  }
  if (!bad.empty()) {
    std::string fields;
    for (const std::string& key : bad) fields += (fields.empty() ? "" : ", ") + key;
    throw WrongTypeError("agent checkpoint \"fact_digestion\" has values of the wrong type: " + fields);
  }

  CognitiveAgent::restore_state(state);

  // Everything that can refuse the checkpoint has run by now. What remains is assigned under one
  // hold, so a concurrent reader sees either the old set of values or the new one.
  std::lock_guard guard(_state_mutex);
  if (change == WatermarkChange::SET) _watermark = std::move(restored);
  if (change == WatermarkChange::CLEAR) _watermark.reset();
  _fact_hashes = std::move(hashes);
  _sources_digested = sources_digested;
  _facts_created = facts_created;
  _total_cost_usd = total_cost_usd;
}

// ---- Provider --------------------------------------------------------------------

bool FactDigestionAgent::_is_llm_available() const {
  if (!llm_provider) return false;
  try {
    return llm_provider->get_metadata().is_available;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Selection -------------------------------------------------------------------

std::optional<Timestamp> FactDigestionAgent::_node_created_at(const core::MemoryNode& node) const {
  // An override may return nothing: selection then leaves the node out, and a source without a
  // time does not move the watermark.
  return node.temporal.created_at;
}

bool FactDigestionAgent::_is_salient(const core::MemoryNode& node) const {
  if (node.state != core::NodeState::ACTIVE) return false;
  // Compared as signed numbers, so a negative minimum admits any length; as unsigned it would
  // become a huge limit and admit nothing.
  if (static_cast<std::int64_t>(utf8_length(node.content)) < min_content_length) return false;
  // Empty content, a sealed node's placeholder: nothing to restate, and a
  // sealed node's plaintext is never handed to the provider.
  if (core::is_unreadable(node.content)) return false;
  // The origin is tested before the kind, so an episodic memory from one of these origins is
  // refused as well.
  const core::OriginType origin = node.provenance.origin_type;
  if (std::find(fact_digestion::NON_DIGESTIBLE_ORIGINS.begin(), fact_digestion::NON_DIGESTIBLE_ORIGINS.end(),
                origin) != fact_digestion::NON_DIGESTIBLE_ORIGINS.end()) {
    return false;
  }
  // Episodic and user-sourced memories pass whatever their accessibility. With the default minimum
  // of 0.2, a semantic memory of another permitted origin passes at 0.2 and fails at 0.19.
  if (node.memory_kind == core::MemoryKind::EPISODIC) return true;
  if (origin == core::OriginType::USER) return true;
  return node.accessibility >= min_accessibility;
}

std::vector<FactDigestionAgent::NodePtr> FactDigestionAgent::_get_digestible_sources() {
  std::optional<Watermark> mark;
  {
    // Copied in a hold of its own that ends before the graph is locked, which keeps the lock
    // order. The whole scan is then judged against this one mark.
    std::lock_guard guard(_state_mutex);
    mark = _watermark;
  }

  // Keeps the sort key and two flags instead of the node, since the graph mutex is released
  // between chunks and the record has to be looked up again before use.
  struct Candidate {
    Timestamp created;
    std::string id;
    bool stub = false;
    // Salient by what the held record shows: for a stub, with its
    // placeholder provenance (counted so when selection leaves it unpaged).
    bool salient_as_shown = false;
  };
  std::vector<Candidate> candidates;
  LastScan scan;

  // Records are read as the map holds them: a sealed node keeps its
  // placeholder (and so is never salient) instead of being opened.
  walk_node_ids_in_chunks(*graph, {.chunk_size = SCAN_CHUNK}, [&](const std::string& id) {
    const NodePtr node = graph->node_map().get_raw(id);
    if (!node) return;  // removed since the ids were taken
    ++scan.scanned;
    const std::optional<Timestamp> created = _node_created_at(*node);
    if (!created) return;
    // Without a watermark, as on a first run, every node with a creation time goes on to the next
    // tests.
    if (mark && !_after(*created, id, *mark)) return;
    ++scan.past_watermark;
    // State and content a stub shows as stored; its provenance is a
    // placeholder, so the origin rules wait for the paged-in record.
    if (node->state != core::NodeState::ACTIVE) return;
    if (static_cast<std::int64_t>(utf8_length(node->content)) < min_content_length) return;
    if (core::is_unreadable(node->content)) return;
    if (node->is_materialized()) {
      if (!_is_salient(*node)) return;
      candidates.push_back({*created, id, false, true});
    } else {
      // A stub becomes a candidate even when its shown record fails the salience rules; the flag
      // affects the count alone, and the decision falls after paging in.
      candidates.push_back({*created, id, true, _is_salient(*node)});
    }
  });

  // Oldest first; ties by id, which the watermark also carries, so a cut
  // through one creation time leaves the rest for the next cycle.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.created, a.id) < std::tie(b.created, b.id);
  });

  std::vector<NodePtr> sources;
  // A cap of 0 or less skips the loop below, so nothing is paged in, but the candidates are still
  // counted for the last scan.
  const std::size_t cap = max_digests_per_cycle > 0 ? static_cast<std::size_t>(max_digests_per_cycle) : 0;
  std::size_t next = 0;
  while (sources.size() < cap && next < candidates.size()) {
    // Takes no more candidates than there are places left, so storage is not asked for stubs the
    // cycle may not need. With a cap of 20, a first batch of 20 that yields 15 sources is followed
    // by a batch of 5. A cap of 300 is split into 256 and 44.
    const std::size_t want = std::min(cap - sources.size(), PAGE_CHUNK);
    const std::size_t stop = std::min(candidates.size(), next + want);
    // Taken anew for each batch, which lets other threads reach the graph between storage calls.
    std::lock_guard graph_guard(graph->access_mutex());
    std::vector<std::string> stub_ids;
    for (std::size_t i = next; i < stop; ++i) {
      if (candidates[i].stub) stub_ids.push_back(candidates[i].id);
    }
    if (!stub_ids.empty()) graph->_batch_materialize(stub_ids);
    for (std::size_t i = next; i < stop; ++i) {
      const Candidate& candidate = candidates[i];
      if (candidate.stub) graph->get_node(candidate.id);  // pages in what the batch left
      const NodePtr node = graph->node_map().get_raw(candidate.id);
      if (!node) continue;
      // A stub storage could not fill shows no provenance: not salient. The
      // others are judged again, since the mutex was let go after the walk.
      if ((candidate.stub && !node->is_materialized()) || !_is_salient(*node)) continue;
      ++scan.salient;
      if (sources.size() < cap) sources.push_back(node);
    }
    next = stop;
  }
  // Candidates the cap left untouched are counted by what the walk saw, without paging.
  for (std::size_t i = next; i < candidates.size(); ++i) {
    if (candidates[i].salient_as_shown) ++scan.salient;
  }

  std::lock_guard guard(_state_mutex);
  _last_scan = scan;
  return sources;
}

// ---- Extraction ------------------------------------------------------------------

std::string FactDigestionAgent::_extraction_prompt(std::string_view content) const {
  // One pass over the template, in which inserted text is not scanned again: a memory that itself
  // contains "{content}" or "{{" arrives unchanged. The reserved size is an upper bound, as the
  // marker disappears and doubled braces shrink to one.
  std::string out;
  out.reserve(EXTRACTION_PROMPT.size() + content.size());
  for (std::size_t i = 0; i < EXTRACTION_PROMPT.size();) {
    const std::string_view rest = EXTRACTION_PROMPT.substr(i);
    if (rest.starts_with(CONTENT_PLACEHOLDER)) {
      out.append(content);
      i += CONTENT_PLACEHOLDER.size();
    } else if (rest.starts_with("{{") || rest.starts_with("}}")) {
      out.push_back(rest[0]);
      i += 2;
    } else {
      out.push_back(rest[0]);
      ++i;
    }
  }
  return out;
}

std::vector<std::string> FactDigestionAgent::_extract_facts(const NodePtr& node) {
  // Declared outside the try block so that the warning can name the node and the code after it can
  // read the reply. Past the catch, reply is set.
  std::string node_id;
  std::optional<llm::LLMResponse> reply;
  try {
    std::string content;
    {
      // The text is copied under the graph mutex and the hold ends before the provider is asked,
      // so a slow answer does not block the graph and a change to the node cannot disturb the
      // prompt.
      std::lock_guard graph_guard(graph->access_mutex());
      node_id = node->id;
      content = node->content;
    }
    if (!llm_provider) throw StateError("no LLM provider is set");
    llm::CompleteJsonOptions options;
    options.system_prompt = std::string(EXTRACTION_SYSTEM_PROMPT);
    options.model = model_hint;
    reply = llm_provider->complete_json(_extraction_prompt(content), options);
  } catch (const std::exception& error) {
    logger()->warn("[fact_digestion] extraction call failed for {}: {}", short_id(node_id), error.what());
    return {};
  }

  {
    std::lock_guard guard(_state_mutex);
    // Counts calls that returned, including those whose reply reports no success; a call that
    // threw is not counted.
    ++_llm_calls;
  }
  // The cost is an optional capability of the provider; its errors end the
  // cycle like any error after the call returned.
  double cost = 0.0;
  // The cast gives null for a provider without this capability, and the call then adds 0. The cost
  // is read before the state mutex is taken, because the provider must not be called under it.
  if (auto* reporter = dynamic_cast<llm::CallCostReporter*>(llm_provider.get())) {
    cost = reporter->last_call_cost_usd().value_or(0.0);
  }
  {
    std::lock_guard guard(_state_mutex);
    _total_cost_usd += cost;
  }
  // Recorded before the reply is judged, so the tokens of an answer that is dropped below still
  // count as usage.
  rate_limiter.record_usage(reply->input_tokens, reply->output_tokens);

  // The answer may come long after the question: nothing is restated from a
  // source that was forgotten, retracted or taken out of the active
  // memories meanwhile. The add checks again under its own hold.
  std::optional<std::string> gone;
  {
    std::lock_guard graph_guard(graph->access_mutex());
    gone = unusable_source_reason(*graph, {node_id});
  }
  if (gone) {
    logger()->info("[fact_digestion] facts of {} dropped: {}", short_id(node_id), *gone);
    return {};
  }

  // An unsuccessful reply, one that is not a map, and one without a "facts" list all give no facts
  // and no log line. Inside the list, an entry that is not text is skipped and the rest are kept.
  if (!reply->success) return {};
  if (!reply->data.is_object()) return {};
  const auto found = reply->data.find("facts");
  if (found == reply->data.end() || !found->is_array()) return {};
  std::vector<std::string> facts;
  for (const Json& item : *found) {
    if (!item.is_string()) continue;
    std::string text = strip_item_markers(py_strip(item.get_ref<const std::string&>()));
    // Measured in code points after the markers are gone, so nine is the shortest length kept:
    // "Ana is 30" stays and "Sweden" goes.
    if (utf8_length(text) > 8) facts.push_back(std::move(text));
  }
  return facts;
}

std::string FactDigestionAgent::_fact_hash(std::string_view content) {
  std::string joined;
  // "Odalie  LIVES in Sweden" and "odalie lives in sweden" give the same hash. Punctuation counts,
  // so a closing full stop makes a different one.
  for (const std::string& piece : py_split(unicode_lower(content))) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  return sha256_hex(joined);
}

// ---- Fact nodes ------------------------------------------------------------------

bool FactDigestionAgent::_create_fact_node(const std::string& fact_text, const NodePtr& source) {
  const std::string hash = _fact_hash(fact_text);
  {
    // A known statement is turned away here without locking the graph. The state mutex is released
    // before the graph mutex is taken, since the two may be nested only in the other order.
    std::lock_guard guard(_state_mutex);
    if (_fact_hashes.contains(hash)) return false;
  }

  std::lock_guard graph_guard(graph->access_mutex());
  // Checked under the hold that adds the fact, so the source cannot go
  // between the check and the add. The hash is not remembered: the same
  // fact may still come from a source that stays.
  if (const auto gone = unusable_source_reason(*graph, {source->id})) {
    logger()->info("[fact_digestion] facts of {} dropped: {}", short_id(source->id), *gone);
    return false;
  }
  // The fact is filed under its source's session, read while the graph mutex is held.
  const std::string session_id =
      source->context.session_id && !source->context.session_id->empty() ? *source->context.session_id : "";
  Json values = {
      {"content", fact_text},
      {"memory_kind", "semantic"},
      {"state", "active"},
      {"epistemic", {{"classification", "fact"}, {"confidence", fact_confidence}, {"source", "system_inferred"}}},
      {"context",
       {{"session_id", session_id},
        {"domain", Json::array({"fact_digestion"})},
        {"entities", Json::array({"fact_digestion"})}}},
  };
  const NodePtr node = core::get_node_class().create(values);
  // Set before the node is added, so the graph does not receive it without its expiry. The hold
  // that began before the source check also covers this step, so the expiry read is the one in
  // force at the add.
  inherit_hard_expiry(*graph, {source->id}, *node);
  const bool added = graph->add_node(node);
  {
    // Refused facts are remembered too, so they are not offered again.
    std::lock_guard guard(_state_mutex);
    _fact_hashes.insert(hash);
  }
  if (!added) return false;
  // The fact is already in the graph here. If the link fails, the fact stays, counts as created,
  // and the cycle goes on with the next one.
  try {
    _record_derivation(node, source->id);
  } catch (const std::exception& error) {
    logger()->warn("[fact_digestion] derivation link failed for {} -> {}: {}", short_id(node->id),
                   short_id(source->id), error.what());
  }
  return true;
}

void FactDigestionAgent::_record_derivation(const NodePtr& fact, const std::string& source_id) {
  graph->record_derivation(fact, {source_id}, core::DerivationMethod::EXTRACTION);
}

// ---- The cycle -------------------------------------------------------------------

void FactDigestionAgent::process() {
  {
    // Reset before the early returns, so after a skipped cycle the statistics show 0 for the last
    // cycle rather than the figures of the one before.
    std::lock_guard guard(_state_mutex);
    _cycle_sources = 0;
    _cycle_facts = 0;
  }
  if (!enable_digestion) return;
  if (!_is_llm_available()) {
    logger()->info("[fact_digestion] skipped: LLM provider not available");
    return;
  }

  const std::vector<NodePtr> sources = _get_digestible_sources();
  std::optional<Watermark> newest;
  LastScan scan;
  {
    std::lock_guard guard(_state_mutex);
    scan = _last_scan;
    // Starts from the stored watermark, so the comparison in the loop can only move it forward.
    newest = _watermark;
  }
  if (sources.empty()) {
    logger()->info(
        "[fact_digestion] cycle: 0 digestible sources (scanned={}, past-watermark={}, salient={}); watermark={}",
        scan.scanned, scan.past_watermark, scan.salient, _watermark_text(newest));
    return;
  }

  for (const NodePtr& source : sources) {
    const std::vector<std::string> facts = _extract_facts(source);
    std::int64_t created_here = 0;
    for (const std::string& fact : facts) {
      if (_create_fact_node(fact, source)) ++created_here;
    }
    {
      // Added after each source, so the statistics show progress during a cycle. If a later source
      // ends the cycle with an error, these totals and the hashes stay while the watermark does
      // not move; the next cycle takes the same sources again, and the cache holds back statements
      // it already knows.
      std::lock_guard guard(_state_mutex);
      _cycle_sources += 1;
      _cycle_facts += created_here;
      _sources_digested += 1;
      _facts_created += created_here;
    }
    std::optional<Timestamp> created;
    std::string id;
    {
      std::lock_guard graph_guard(graph->access_mutex());
      created = _node_created_at(*source);
      id = source->id;
    }
    // A source that yielded no facts moves the mark too. Sources (10:00, "a"), (10:00, "b") and
    // (10:05, "c") leave it at (10:05, "c").
    if (created && (!newest || _after(*created, id, *newest))) newest = Watermark{ZonedTime(*created), id};
  }

  std::int64_t cycle_sources = 0;
  std::int64_t cycle_facts = 0;
  std::int64_t facts_created = 0;
  double total_cost = 0.0;
  {
    // The watermark is stored only when every source has been handled. The figures for the log
    // line are copied in the same hold, so logging runs without the mutex.
    std::lock_guard guard(_state_mutex);
    _watermark = newest;
    _fact_hashes.trim(FACT_HASH_CACHE_LIMIT);
    cycle_sources = _cycle_sources;
    cycle_facts = _cycle_facts;
    facts_created = _facts_created;
    total_cost = _total_cost_usd;
  }
  logger()->info(
      "[fact_digestion] cycle: scanned={} salient={}, digested={} -> {} facts (lifetime {} facts, ${:.4f}); "
      "watermark={}",
      scan.scanned, scan.salient, cycle_sources, cycle_facts, facts_created, total_cost, _watermark_text(newest));
}

// ---- Statistics and text form --------------------------------------------------------

Json FactDigestionAgent::get_digestion_stats() const {
  Json stats = Json::object();
  {
    std::lock_guard guard(_state_mutex);
    stats["sources_digested"] = _sources_digested;
    stats["facts_created"] = _facts_created;
    // Rounded for the report alone; the running total and the checkpoint keep full precision.
    stats["total_cost_usd"] = round_half_even(_total_cost_usd, 6);
    stats["llm_calls"] = _llm_calls;
    stats["watermark"] = _watermark ? Json(format_iso(_watermark->time)) : Json(nullptr);
    // May exceed FACT_HASH_CACHE_LIMIT while a cycle runs, as trimming waits for its end.
    stats["fact_hash_cache"] = _fact_hashes.members.size();
    stats["last_cycle_sources"] = _cycle_sources;
    stats["last_cycle_facts"] = _cycle_facts;
  }
  stats["enabled"] = enable_digestion;
  // Asks the provider, so it stays outside the hold above; a slow provider then delays this caller
  // but not the cycle's updates.
  stats["llm_available"] = _is_llm_available();
  return stats;
}

std::string FactDigestionAgent::repr() const {
  std::int64_t facts = 0;
  std::int64_t sources = 0;
  {
    std::lock_guard guard(_state_mutex);
    facts = _facts_created;
    sources = _sources_digested;
  }
  return "FactDigestionAgent(facts=" + std::to_string(facts) + ", sources=" + std::to_string(sources) +
         ", enabled=" + (enable_digestion ? "True" : "False") + ", llm=" + (llm_provider ? "yes" : "no") + ")";
}

FactDigestionAgent::LastScan FactDigestionAgent::_last_scan_counts() const {
  std::lock_guard guard(_state_mutex);
  return _last_scan;
}

std::size_t FactDigestionAgent::_fact_hash_count() const {
  std::lock_guard guard(_state_mutex);
  // The set and the queue hold the same hashes, so either size would give this count.
  return _fact_hashes.members.size();
}

}  // namespace vorna::agents
