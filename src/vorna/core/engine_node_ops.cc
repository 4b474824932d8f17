// The operations that act on one node and its metadata records.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/trust.h"

namespace vorna::core {

namespace {

// Updates and reads a memory node's state, accessibility, provenance, expiry, salience and
// emotional metadata, with confidence and trust scores mostly kept between 0 and 1. Mutators
// change the records in place and stamp the current time where a time is kept. Scores such as
// trust and emotional intensity are instead worked out from the stored fields when asked for.
// Ingestion data enters as a JSON stamp, is turned into a provenance chain that keeps the whole
// stamp, and is later read again for trust and retrieval weight. Emotional intensity reaches the
// salience score only when the sync method copies it across.
constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000LL;

template <std::size_t N>
bool contains_word(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Starting trust before any adjustment. A value outside the listed origins is treated like
// UNKNOWN, so a new enum member gets 0.2 until it has a case of its own.
double base_trust(OriginType t) {
  switch (t) {
    case OriginType::USER: return 0.8;
    case OriginType::SENSOR_OBSERVED: return 0.75;
    case OriginType::SYSTEM_DERIVED: return 0.7;
    case OriginType::SYSTEM_CONSOLIDATED: return 0.7;
    case OriginType::AI_ASSISTED: return 0.6;
    case OriginType::LLM_GENERATED: return 0.5;
    case OriginType::EXTERNAL_DOCUMENT: return 0.5;
    case OriginType::EXTERNAL_API: return 0.4;
    case OriginType::EXTERNAL_URL: return 0.35;
    case OriginType::AI_UNKNOWN: return 0.3;
    case OriginType::UNKNOWN: return 0.2;
    default: return 0.2;
  }
}

// A stamp member by name: the stamp's keys (whether it was attached as a
// record or as a plain map, it is held as a map), or nothing.
const Json* stamp_member(const Json& stamp, const char* name) {
  // A stamp that is not an object has no members, so callers fall back to their defaults instead
  // of failing. The returned pointer refers into the stamp and must not outlive it. A key holding
  // JSON null still gives a non-null pointer.
  if (!stamp.is_object()) return nullptr;
  auto it = stamp.find(name);
  return it == stamp.end() ? nullptr : &*it;
}

// A number, a boolean, or text holding a decimal number, as a double.
std::optional<double> to_double(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string text = py_strip(v->get_ref<const std::string&>());
    // strtod would accept hexadecimal text such as "0x1p3", so an x anywhere rejects the text
    // beforehand.
    if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The number must use up the whole text: "0.5" converts, "0.5abc" gives nothing. Text such as
    // "nan" or "inf" does pass, so callers must cope with values that are not finite.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// The match is exact and case-sensitive. A name not in the table costs 0.05, the same as
// "unknown", whereas a stamp with no fetcher text never gets here and costs nothing.
double fetcher_trust(const std::string& name) {
  static const std::array<std::pair<std::string_view, double>, 9> table = {{
      {"mcp", 0.05},
      {"firecrawl", 0.03},
      {"playwright", 0.02},
      {"perplexity", 0.02},
      {"brave", 0.01},
      {"tavily", 0.01},
      {"searxng", 0.0},
      {"direct_fetch", 0.0},
      {"unknown", -0.05},
  }};
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return -0.05;
}

double posture_penalty(const std::string& posture) {
  if (posture == "heightened") return -0.05;
  if (posture == "lockdown") return -0.1;
  return 0.0;
}

}  // namespace

// ---- EpistemicMetadata ---------------------------------------------------------------

void EpistemicMetadata::record_verification(VerificationMethod method, bool success) {
  // The count, time and method are recorded for failed checks too. Failure weighs twice as much as
  // success: from 0.5, a success gives 0.6 and a failure 0.3, held within 0 and 1.
  verification_count += 1;
  last_verified = record_now();
  verification_method = method;
  if (success) {
    verified = true;
    confidence = std::min(1.0, confidence + 0.1);
  } else {
    verified = false;
    confidence = std::max(0.0, confidence - 0.2);
  }
}

// The verified flag is left as it is; the raised count alone is enough to stop can_be_fact from
// returning true.
void EpistemicMetadata::record_contradiction() {
  contradiction_count += 1;
  last_contradiction = record_now();
  confidence = std::max(0.0, confidence - 0.3);
}

void EpistemicMetadata::add_evidence(const std::string& node_id) {
  // A repeated id returns before the boost, so citing the same node twice cannot raise confidence
  // twice.
  if (std::find(evidence_node_ids.begin(), evidence_node_ids.end(), node_id) != evidence_node_ids.end()) return;
  evidence_node_ids.push_back(node_id);
  confidence = std::min(1.0, confidence + 0.05);
}

bool EpistemicMetadata::can_be_fact() const {
  // The threshold is exclusive: confidence exactly equal to it does not make a fact.
  return confidence > FACT_CONFIDENCE_THRESHOLD && verified && contradiction_count == 0;
}

EpistemicClassification EpistemicMetadata::auto_classify() const {
  // Contradictions are tested first, so a contradicted record is at best an ASSUMPTION. It is
  // never PENDING either: at confidence 0 it is SPECULATION, while an uncontradicted record at 0
  // is PENDING.
  if (contradiction_count > 0) {
    return confidence >= ASSUMPTION_CONFIDENCE_FLOOR ? EpistemicClassification::ASSUMPTION
                                                     : EpistemicClassification::SPECULATION;
  }
  if (can_be_fact()) return EpistemicClassification::FACT;
  if (confidence >= ASSUMPTION_CONFIDENCE_FLOOR) return EpistemicClassification::ASSUMPTION;
  if (confidence > 0) return EpistemicClassification::SPECULATION;
  return EpistemicClassification::PENDING;
}

// ---- TemporalMetadata -------------------------------------------------------------------

void TemporalMetadata::record_access() {
  last_accessed = record_now();
  access_count += 1;
}

void TemporalMetadata::mark_consolidated() { consolidated_at = record_now(); }

bool TemporalMetadata::is_expired() const { return is_expired(record_now()); }

std::optional<std::int64_t> TemporalMetadata::days_until_expiration() const {
  if (!expires_at) return std::nullopt;
  const std::int64_t diff = expires_at->micros() - record_now().micros();
  std::int64_t days = diff / MICROS_PER_DAY;
  // Integer division truncates toward zero, so a negative remainder needs one more day taken off.
  // Expired 36 hours ago gives -1 and then -2; expired a microsecond ago gives -1, not 0. With 36
  // hours left the result is 1.
  if (diff % MICROS_PER_DAY != 0 && diff < 0) days -= 1;  // toward negative infinity
  return days;
}

void TemporalMetadata::set_expiration(Timestamp expires, ExpirationPolicy policy) {
  expires_at = expires;
  expiration_policy = policy;
}

// The policy goes back to MARK_DECAYED as well, so an expiry policy set earlier does not linger
// after its date is gone.
void TemporalMetadata::clear_expiration() {
  expires_at.reset();
  expiration_policy = ExpirationPolicy::MARK_DECAYED;
}

// ---- SalienceMetadata ---------------------------------------------------------------------

double SalienceMetadata::recalculate(const std::optional<std::map<std::string, double>>& weights) {
  static const std::map<std::string, double> defaults = {
      {"user_emphasis", 0.25}, {"connection_density", 0.2}, {"recency", 0.2},
      {"access_frequency", 0.15}, {"emotional_valence", 0.2},
  };
  // A supplied map replaces the defaults entirely instead of merging with them. A name it lacks
  // weighs 0.2, even where the default differs: passing only recency at 0.5 leaves user_emphasis
  // at 0.2, not 0.25. The defaults add up to 1.0; supplied weights are not normalised, so the
  // score can exceed 1 with factors that do not.
  const auto& w = weights ? *weights : defaults;
  auto weight = [&w](const char* name) {
    auto it = w.find(name);
    return it == w.end() ? 0.2 : it->second;
  };
  score = factors.user_emphasis * weight("user_emphasis") +
          factors.connection_density * weight("connection_density") + factors.recency * weight("recency") +
          factors.access_frequency * weight("access_frequency") +
          factors.emotional_valence * weight("emotional_valence");
  return score;
}

// ---- AssociationMetadata -------------------------------------------------------------------

double AssociationMetadata::get_intensity() const {
  // An explicit positive intensity overrides the label. A stored 0.0 counts as not set, and the
  // label then decides: "positive" reads as 0.7, and an unrecognised label as 0.3.
  if (emotional_intensity > 0.0) return emotional_intensity;
  if (!emotional_valence) return 0.0;
  const std::string label = unicode_lower(*emotional_valence);
  if (label == "positive" || label == "negative") return 0.7;
  if (label == "neutral") return 0.0;
  if (label == "strong_positive" || label == "strong_negative") return 1.0;
  if (label == "mild_positive" || label == "mild_negative") return 0.4;
  return 0.3;
}

double AssociationMetadata::get_polarity() const {
  if (!emotional_valence) return 0.0;
  const std::string label = unicode_lower(*emotional_valence);
  // A substring test lets "mild_positive" and "strong_positive" share the polarity of "positive".
  // Strength is left to get_intensity.
  if (label.find("positive") != std::string::npos) return 1.0;
  if (label.find("negative") != std::string::npos) return -1.0;
  return 0.0;
}

void AssociationMetadata::set_valence_from_text(std::string_view text) {
  int positive = 0;
  int negative = 0;
  int amplifiers = 0;
  for (const auto& word : py_split(unicode_lower(text))) {
    // The three tests are independent, so a word found in more than one list counts in each.
    if (contains_word(POSITIVE_KEYWORDS, word)) ++positive;
    if (contains_word(NEGATIVE_KEYWORDS, word)) ++negative;
    if (contains_word(INTENSITY_AMPLIFIERS, word)) ++amplifiers;
  }
  const auto exclamations = std::count(text.begin(), text.end(), '!');
  int emotion_count = 0;
  if (positive > negative) {
    emotional_valence = "positive";
    emotion_count = positive;
  } else if (negative > positive) {
    emotional_valence = "negative";
    emotion_count = negative;
  } else {
    // A tie, including no matches at all, is neutral and leaves emotion_count at 0. Amplifiers and
    // exclamation marks can still give such text an intensity of up to 0.4.
    emotional_valence = "neutral";
  }
  // Each part has its own cap, so repetition stops adding: keywords give at most 0.6, amplifiers
  // 0.2 and exclamation marks 0.2. Two winning keywords, one amplifier and one exclamation mark
  // give 0.4 + 0.1 + 0.1 = 0.6.
  const double base = std::min(emotion_count * 0.2, 0.6);
  const double amp = std::min(amplifiers * 0.1, 0.2);
  const double excl = std::min(static_cast<double>(exclamations) * 0.1, 0.2);
  emotional_intensity = std::min(base + amp + excl, 1.0);
}

bool AssociationMetadata::matches_valence(const AssociationMetadata& other, double threshold) const {
  // Two nodes without a valence do not match, though their polarities are equal. If only one lacks
  // it, that side has polarity 0 and can still match a neutral label.
  if (!emotional_valence && !other.emotional_valence) return false;
  if (get_polarity() != other.get_polarity()) return false;
  // With a threshold of 0.5, "positive" (0.7) matches "mild_positive" (0.4); with 0.2 it does not.
  return std::fabs(get_intensity() - other.get_intensity()) <= threshold;
}

// ---- ProvenanceChain -----------------------------------------------------------------------

bool ProvenanceChain::is_external() const {
  return origin_type == OriginType::EXTERNAL_URL || origin_type == OriginType::EXTERNAL_API ||
         origin_type == OriginType::EXTERNAL_DOCUMENT;
}

bool ProvenanceChain::is_ai_generated() const {
  // SYSTEM_DERIVED counts as generated here although set_ai_provenance refuses it;
  // SYSTEM_CONSOLIDATED does not count.
  return origin_type == OriginType::LLM_GENERATED || origin_type == OriginType::AI_ASSISTED ||
         origin_type == OriginType::AI_UNKNOWN || origin_type == OriginType::SYSTEM_DERIVED;
}

void ProvenanceChain::add_ancestor(const std::string& node_id) {
  if (std::find(provenance_chain.begin(), provenance_chain.end(), node_id) == provenance_chain.end()) {
    provenance_chain.push_back(node_id);
  }
}

double ProvenanceChain::calculate_trust_score(bool include_dynamic) const {
  const double base = base_trust(origin_type);
  const double depth_penalty = 0.05 * static_cast<double>(get_chain_depth());
  double dynamic = 0.0;
  // The tracker is consulted just for external origins with a non-empty id. Passing false for
  // include_dynamic leaves a score that rests on this record alone.
  if (include_dynamic && origin_id && !origin_id->empty() && is_external()) {
    dynamic = get_trust_tracker()->get_trust_adjustment(origin_id, origin_type);
  }
  const double stamp = _ingestion_stamp_trust_adjustment(ingestion_stamp);
  // The sum is clamped only at the end, so bonuses and penalties offset each other first. An
  // EXTERNAL_API origin at depth 2, with an "mcp" fetcher and "lockdown" posture, gives 0.4 - 0.1
  // + (0.05 - 0.1) = 0.25.
  const double raw = base - depth_penalty + dynamic + stamp;
  return vorna::clamp(raw, 0.0, 1.0);
}

// ---- Ingestion stamps ------------------------------------------------------------------------

double _ingestion_stamp_trust_adjustment(const Json& stamp) {
  // The adjustments below add up to a value between -0.3 and +0.1; a member that is missing or of
  // an unusable type adds nothing.
  if (stamp.is_null()) return 0.0;
  double adjustment = 0.0;
  if (const Json* fetcher = stamp_member(stamp, "fetcher"); fetcher && fetcher->is_string()) {
    adjustment += fetcher_trust(fetcher->get<std::string>());
  }
  if (const Json* signal = stamp_member(stamp, "content_signal"); signal && signal->is_string()) {
    const std::string lowered = unicode_lower(signal->get_ref<const std::string&>());
    // If the signal contains both forms, yes wins because it is tested first.
    if (lowered.find("ai-input=yes") != std::string::npos) {
      adjustment += 0.05;
    } else if (lowered.find("ai-input=no") != std::string::npos) {
      adjustment -= 0.05;
    }
  }
  const Json* posture = stamp_member(stamp, "posture_at_ingest");
  if (posture == nullptr) {
    adjustment += 0.0;  // missing means "normal"
  } else if (posture->is_string()) {
    adjustment += posture_penalty(unicode_lower(posture->get_ref<const std::string&>()));
  }
  const Json* risk_member = stamp_member(stamp, "risk_score");
  const double risk = risk_member ? to_double(risk_member).value_or(0.0) : 0.0;
  // The higher band comes first and the bands do not stack: 0.8 costs 0.1, not 0.15. NaN fails
  // both comparisons and costs nothing.
  if (risk >= 0.7) {
    adjustment -= 0.1;
  } else if (risk >= 0.4) {
    adjustment -= 0.05;
  }
  return adjustment;
}

double stamp_retrieval_weight(const ProvenanceChain* provenance) {
  if (provenance == nullptr || provenance->ingestion_stamp.is_null()) return 1.0;
  const Json* raw = stamp_member(provenance->ingestion_stamp, "retrieval_weight");
  if (raw == nullptr || raw->is_null()) return 1.0;
  const auto value = to_double(raw);
  // Unusable values mean full weight, as a missing one does. NaN needs its own test because
  // clamping relies on comparisons, which NaN always fails. Infinity needs none, as it clamps to
  // 1.
  if (!value || std::isnan(*value)) return 1.0;
  return vorna::clamp(*value, 0.0, 1.0);
}

double stamp_retrieval_weight(const MemoryNode& node) { return stamp_retrieval_weight(&node.provenance); }

ProvenanceChain ingestion_to_provenance_chain(const Json& stamp, const IngestionProvenanceOptions& options) {
  if (stamp.is_null()) return ProvenanceChain{};
  const Json* fetcher = stamp_member(stamp, "fetcher");
  // Only the exact text "mcp" selects EXTERNAL_API, whose base trust is 0.4; any other fetcher, or
  // none, yields EXTERNAL_URL at 0.35.
  const bool mcp = fetcher && fetcher->is_string() && fetcher->get_ref<const std::string&>() == "mcp";
  const Json* url = stamp_member(stamp, "source_url");
  const Json* ingested = stamp_member(stamp, "ingested_at");
  Json values = Json::object();
  values["origin_type"] = std::string(to_string(mcp ? OriginType::EXTERNAL_API : OriginType::EXTERNAL_URL));
  values["origin_id"] = url ? *url : Json(nullptr);
  values["origin_timestamp"] = ingested ? *ingested : Json(nullptr);
  values["external_author"] = options.external_author ? Json(*options.external_author) : Json(nullptr);
  values["external_publication"] =
      options.external_publication ? Json(*options.external_publication) : Json(nullptr);
  values["external_date"] =
      options.external_date ? detail::timestamp_to_json(*options.external_date) : Json(nullptr);
  // The full stamp travels with the chain because trust scoring and retrieval weighting read their
  // members from it later.
  values["ingestion_stamp"] = stamp;
  return validate<ProvenanceChain>(values);
}

// ---- MemoryNode ---------------------------------------------------------------------------

void MemoryNode::access() {
  temporal.record_access();
  boost_accessibility();
}

double MemoryNode::decay_accessibility(double rate, double min_threshold) {
  // Decay is proportional, and min_threshold is the floor: 0.8 at a rate of 0.1 becomes 0.72.
  accessibility = std::max(min_threshold, accessibility * (1.0 - rate));
  return accessibility;
}

double MemoryNode::boost_accessibility(double amount) {
  accessibility = std::min(1.0, accessibility + amount);
  return accessibility;
}

void MemoryNode::mark_historical(const std::string& superseded_by_id) {
  // A superseded node stays retrievable, since HISTORICAL is not among the states that
  // state_is_retrievable excludes.
  state = NodeState::HISTORICAL;
  superseded_by = superseded_by_id;
}

bool state_is_retrievable(NodeState state) noexcept {
  // This lists the excluded states, so a newly added state is retrievable unless it is named here.
  return state != NodeState::RETRACTED && state != NodeState::PENDING && state != NodeState::QUARANTINED;
}

bool MemoryNode::is_retrievable() const { return state_is_retrievable(state); }

void MemoryNode::set_user_provenance(const std::optional<std::string>& session_id) {
  provenance.origin_type = OriginType::USER;
  provenance.origin_id = session_id;
  provenance.origin_timestamp = record_now();
}

void MemoryNode::set_external_provenance(OriginType origin_type, const std::string& origin_id,
                                         const std::optional<std::string>& author,
                                         const std::optional<std::string>& publication,
                                         const std::optional<Timestamp>& date) {
  provenance.origin_type = origin_type;
  provenance.origin_id = origin_id;
  provenance.external_author = author;
  provenance.external_publication = publication;
  provenance.external_date = date;
  provenance.origin_timestamp = record_now();
}

void MemoryNode::set_derived_provenance(const std::vector<std::string>& derived_from, DerivationMethod method) {
  provenance.origin_type = OriginType::SYSTEM_DERIVED;
  provenance.derived_from = derived_from;
  provenance.derivation_method = method;
  provenance.origin_timestamp = record_now();
  // The ancestor list is replaced by the direct sources, dropping earlier entries. Further
  // ancestors have to be added with add_ancestor after this call.
  provenance.provenance_chain = derived_from;
}

void MemoryNode::set_ai_provenance(OriginType origin_type, const std::optional<std::string>& model_name,
                                   const std::optional<std::string>& origin_id) {
  // The check runs before any assignment, so a rejected origin leaves the provenance unchanged.
  if (origin_type != OriginType::LLM_GENERATED && origin_type != OriginType::AI_ASSISTED &&
      origin_type != OriginType::AI_UNKNOWN) {
    throw InvalidValueError("origin_type must be LLM_GENERATED, AI_ASSISTED, or AI_UNKNOWN, got OriginType." +
                               enum_name(origin_type));
  }
  provenance.origin_type = origin_type;
  provenance.origin_id = origin_id;
  // The model name is stored as the external author.
  provenance.external_author = model_name;
  provenance.origin_timestamp = record_now();
}

bool MemoryNode::apply_expiration() { return apply_expiration(record_now()); }

bool MemoryNode::apply_expiration(Timestamp now) {
  if (!is_expired(now)) return false;
  // Other policies change nothing on the node here; the caller still gets true and learns that the
  // node has expired.
  if (temporal.expiration_policy == ExpirationPolicy::MARK_DECAYED) {
    // Expiry ages a memory; it never brings back one that was retracted or
    // quarantined (DECAYED would make it retrievable again).
    if (state != NodeState::RETRACTED && state != NodeState::QUARANTINED) state = NodeState::DECAYED;
    accessibility = MIN_ACCESSIBILITY_THRESHOLD;
  }
  return true;
}

double MemoryNode::sync_emotional_salience() {
  // The factor must be written before recalculating, or the score would use the old intensity. The
  // default weights apply: an intensity of 0.7 adds 0.14 to the score.
  salience.factors.emotional_valence = associations.get_intensity();
  return salience.recalculate();
}

void MemoryNode::set_emotional_valence(const std::string& valence, std::optional<double> intensity) {
  associations.emotional_valence = valence;
  // Without an intensity argument the stored one is kept, and if positive it still takes
  // precedence over the new label in get_intensity.
  if (intensity) associations.emotional_intensity = vorna::clamp(*intensity, 0.0, 1.0);
}

bool MemoryNode::has_episodic_location() const { return episodic_context && episodic_context->location; }

bool MemoryNode::has_episodic_participants() const {
  return episodic_context && !episodic_context->participants.empty();
}

bool MemoryNode::shares_location_with(const MemoryNode& other) const {
  // Both checks must precede the dereferences below. They also mean that two nodes with no
  // location do not count as sharing one.
  if (!has_episodic_location()) return false;
  if (!other.has_episodic_location()) return false;
  return *episodic_context->location == *other.episodic_context->location;
}

std::pair<bool, std::vector<std::string>> MemoryNode::shares_participants_with(const MemoryNode& other) const {
  if (!has_episodic_participants() || !other.has_episodic_participants()) return {false, {}};
  const std::set<std::string> theirs(other.episodic_context->participants.begin(),
                                     other.episodic_context->participants.end());
  std::set<std::string> seen;
  std::vector<std::string> shared;
  for (const auto& p : episodic_context->participants) {
    // The result follows this node's order, and the seen set drops repeats: [a, b, a] against [a,
    // c] gives true and [a].
    if (theirs.count(p) && seen.insert(p).second) shared.push_back(p);
  }
  return {!shared.empty(), shared};
}

}  // namespace vorna::core
