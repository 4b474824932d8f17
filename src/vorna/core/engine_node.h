#pragma once

// The record of one memory (MemoryNode), its metadata records, the node
// vocabulary and the pluggable node class through which every component
// builds nodes.
//
// Nodes live in the graph as std::shared_ptr<MemoryNode> (NodePtr). A node is
// a plain mutable value: nothing here takes a lock, and components that change
// one node from several threads serialise those changes themselves. Fields are
// public and assigning them is never checked; validated construction
// (NodeClass::create, from_dict) checks types and bounds.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/constants.h"
#include "vorna/core/record.h"

namespace vorna::core {


// ---- Enumerations -----------------------------------------------------------------

enum class EpistemicClassification { PENDING, FACT, ASSUMPTION, SPECULATION };
enum class NodeState { ACTIVE, HISTORICAL, CONTESTED, CONTEXTUAL, RETRACTED, DECAYED, PENDING, QUARANTINED };
enum class SourceType { USER_DIRECT, SYSTEM_INFERRED, EXTERNAL, KNOWLEDGE_PACKAGE, LLM_GENERATED };
enum class OriginType {
  USER,
  EXTERNAL_URL,
  EXTERNAL_API,
  EXTERNAL_DOCUMENT,
  SENSOR_OBSERVED,
  SYSTEM_DERIVED,
  SYSTEM_CONSOLIDATED,
  KNOWLEDGE_PACKAGE,
  LLM_GENERATED,
  AI_ASSISTED,
  AI_UNKNOWN,
  UNKNOWN,
};
enum class DerivationMethod { INFERENCE, EXTRACTION, SYNTHESIS, SUMMARIZATION, ABSTRACTION, NONE };
enum class MemoryKind { EPISODIC, SEMANTIC, PROCEDURAL };
enum class ExpirationPolicy { MARK_DECAYED, HARD_DELETE };
enum class OverflowPolicy { CONSOLIDATE_OLDEST, CONSOLIDATE_LOWEST_SALIENCE, CONSOLIDATE_LOWEST_ACCESS };
enum class MemoryScope { SHORT_TERM, LONG_TERM };
enum class VerificationMethod {
  UNVERIFIED,
  USER_CONFIRMED,
  INTERNAL_CONSISTENCY,
  EXTERNAL_SOURCE,
  MULTIPLE_SOURCES,
  LOGICAL_DERIVATION,
};
enum class Visibility { PRIVATE, SHARED, PUBLIC };

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::EpistemicClassification> {
  using E = core::EpistemicClassification;
  static constexpr std::string_view type_name = "EpistemicClassification";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::PENDING, "pending"}, {E::FACT, "fact"}, {E::ASSUMPTION, "assumption"}, {E::SPECULATION, "speculation"},
  }};
};
template <>
struct EnumTraits<core::NodeState> {
  using E = core::NodeState;
  static constexpr std::string_view type_name = "NodeState";
  static constexpr std::array<std::pair<E, std::string_view>, 8> values = {{
      {E::ACTIVE, "active"},
      {E::HISTORICAL, "historical"},
      {E::CONTESTED, "contested"},
      {E::CONTEXTUAL, "contextual"},
      {E::RETRACTED, "retracted"},
      {E::DECAYED, "decayed"},
      {E::PENDING, "pending"},
      {E::QUARANTINED, "quarantined"},
  }};
};
template <>
struct EnumTraits<core::SourceType> {
  using E = core::SourceType;
  static constexpr std::string_view type_name = "SourceType";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values = {{
      {E::USER_DIRECT, "user_direct"},
      {E::SYSTEM_INFERRED, "system_inferred"},
      {E::EXTERNAL, "external"},
      {E::KNOWLEDGE_PACKAGE, "knowledge_package"},
      {E::LLM_GENERATED, "llm_generated"},
  }};
};
template <>
struct EnumTraits<core::OriginType> {
  using E = core::OriginType;
  static constexpr std::string_view type_name = "OriginType";
  static constexpr std::array<std::pair<E, std::string_view>, 12> values = {{
      {E::USER, "user"},
      {E::EXTERNAL_URL, "external_url"},
      {E::EXTERNAL_API, "external_api"},
      {E::EXTERNAL_DOCUMENT, "external_document"},
      {E::SENSOR_OBSERVED, "sensor_observed"},
      {E::SYSTEM_DERIVED, "system_derived"},
      {E::SYSTEM_CONSOLIDATED, "system_consolidated"},
      {E::KNOWLEDGE_PACKAGE, "knowledge_package"},
      {E::LLM_GENERATED, "llm_generated"},
      {E::AI_ASSISTED, "ai_assisted"},
      {E::AI_UNKNOWN, "ai_unknown"},
      {E::UNKNOWN, "unknown"},
  }};
};
template <>
struct EnumTraits<core::DerivationMethod> {
  using E = core::DerivationMethod;
  static constexpr std::string_view type_name = "DerivationMethod";
  static constexpr std::array<std::pair<E, std::string_view>, 6> values = {{
      {E::INFERENCE, "inference"},
      {E::EXTRACTION, "extraction"},
      {E::SYNTHESIS, "synthesis"},
      {E::SUMMARIZATION, "summarization"},
      {E::ABSTRACTION, "abstraction"},
      {E::NONE, "none"},
  }};
};
template <>
struct EnumTraits<core::MemoryKind> {
  using E = core::MemoryKind;
  static constexpr std::string_view type_name = "MemoryKind";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::EPISODIC, "episodic"}, {E::SEMANTIC, "semantic"}, {E::PROCEDURAL, "procedural"},
  }};
};
template <>
struct EnumTraits<core::ExpirationPolicy> {
  using E = core::ExpirationPolicy;
  static constexpr std::string_view type_name = "ExpirationPolicy";
  static constexpr std::array<std::pair<E, std::string_view>, 2> values = {{
      {E::MARK_DECAYED, "mark_decayed"}, {E::HARD_DELETE, "hard_delete"},
  }};
};
template <>
struct EnumTraits<core::OverflowPolicy> {
  using E = core::OverflowPolicy;
  static constexpr std::string_view type_name = "OverflowPolicy";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::CONSOLIDATE_OLDEST, "consolidate_oldest"},
      {E::CONSOLIDATE_LOWEST_SALIENCE, "consolidate_lowest_salience"},
      {E::CONSOLIDATE_LOWEST_ACCESS, "consolidate_lowest_access"},
  }};
};
template <>
struct EnumTraits<core::MemoryScope> {
  using E = core::MemoryScope;
  static constexpr std::string_view type_name = "MemoryScope";
  static constexpr std::array<std::pair<E, std::string_view>, 2> values = {{
      {E::SHORT_TERM, "short_term"}, {E::LONG_TERM, "long_term"},
  }};
};
template <>
struct EnumTraits<core::VerificationMethod> {
  using E = core::VerificationMethod;
  static constexpr std::string_view type_name = "VerificationMethod";
  static constexpr std::array<std::pair<E, std::string_view>, 6> values = {{
      {E::UNVERIFIED, "unverified"},
      {E::USER_CONFIRMED, "user_confirmed"},
      {E::INTERNAL_CONSISTENCY, "internal_consistency"},
      {E::EXTERNAL_SOURCE, "external_source"},
      {E::MULTIPLE_SOURCES, "multiple_sources"},
      {E::LOGICAL_DERIVATION, "logical_derivation"},
  }};
};
template <>
struct EnumTraits<core::Visibility> {
  using E = core::Visibility;
  static constexpr std::string_view type_name = "Visibility";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::PRIVATE, "private"}, {E::SHARED, "shared"}, {E::PUBLIC, "public"},
  }};
};
}  // namespace vorna

namespace vorna::core {

// States whose nodes are out of the living graph (no reader uses it).
inline constexpr std::array<NodeState, 2> DEAD_NODE_STATES = {NodeState::HISTORICAL, NodeState::RETRACTED};
// Derivations that carry the content of their sources (the graph's erasure
// follows them).
inline constexpr std::array<DerivationMethod, 3> CONTENT_CARRYING_METHODS = {
    DerivationMethod::SYNTHESIS, DerivationMethod::EXTRACTION, DerivationMethod::SUMMARIZATION};

bool is_dead_node_state(NodeState state);
bool is_content_carrying_method(DerivationMethod method);

// The floor of accessibility decay.
inline constexpr double MIN_ACCESSIBILITY_THRESHOLD = 1e-9;

// The origin type of a client's origin value: text is stripped (Unicode white
// space) and lower-cased, the aliases "agent", "assistant", "llm" (->
// llm_generated), "system" (-> system_derived) and "external" (-> external_url)
// are applied, and the result must be a value text; anything else (absent,
// not text, unknown text) is UNKNOWN. Never throws.
OriginType origin_type_for(const Json& origin);
OriginType origin_type_for(std::string_view origin);
OriginType origin_type_for(const char* origin);

// ---- Time of the records ------------------------------------------------------
// Every clock reading of the records goes through this clock, so tests can
// hold time still. nullptr restores the system clock. The clock must outlive
// its installation.
void set_record_clock(const Clock* clock);
Timestamp record_now();

// ---- Metadata records -----------------------------------------------------------

struct EpistemicMetadata {
  EpistemicClassification classification = EpistemicClassification::PENDING;
  double confidence = 0.5;  // 0.0 .. 1.0
  SourceType source = SourceType::USER_DIRECT;
  bool verified = false;
  bool verifiable = true;
  VerificationMethod verification_method = VerificationMethod::UNVERIFIED;
  std::optional<Timestamp> last_verified;
  std::int64_t verification_count = 0;  // >= 0
  std::vector<std::string> evidence_node_ids;
  std::int64_t contradiction_count = 0;  // >= 0
  std::optional<Timestamp> last_contradiction;

  bool is_fact() const { return classification == EpistemicClassification::FACT; }
  bool is_assumption() const { return classification == EpistemicClassification::ASSUMPTION; }
  bool is_speculation() const { return classification == EpistemicClassification::SPECULATION; }
  // Counts the attempt, stamps it and moves the confidence (+0.1 up to 1.0 on
  // success, -0.2 down to 0.0 on failure). The classification stays.
  void record_verification(VerificationMethod method, bool success = true);
  // Counts a contradiction, stamps it and lowers the confidence by 0.3 (floor 0.0).
  void record_contradiction();
  // Appends a supporting node id once (+0.05 confidence, cap 1.0); a repeated id changes nothing.
  void add_evidence(const std::string& node_id);
  // Confidence above 0.85, verified, and never contradicted.
  bool can_be_fact() const;
  // The class the counters and confidence call for; stores nothing.
  EpistemicClassification auto_classify() const;

  bool operator==(const EpistemicMetadata&) const = default;
  static const RecordSchema<EpistemicMetadata>& schema();
};

struct TemporalMetadata {
  Timestamp created_at = record_now();
  Timestamp last_accessed = record_now();  // a separate reading
  std::int64_t access_count = 1;           // >= 0
  std::optional<Timestamp> consolidated_at;
  std::optional<Timestamp> observed_at;
  std::optional<Timestamp> valid_from;
  std::optional<Timestamp> valid_to;
  std::optional<Timestamp> expires_at;
  ExpirationPolicy expiration_policy = ExpirationPolicy::MARK_DECAYED;
  std::optional<double> streaming_decay_rate;  // 0.0 .. 1.0 when set

  // last_accessed becomes now, then access_count grows by one.
  void record_access();
  void mark_consolidated();
  bool is_consolidated() const { return consolidated_at.has_value(); }
  MemoryScope scope() const { return consolidated_at ? MemoryScope::LONG_TERM : MemoryScope::SHORT_TERM; }
  bool is_short_term() const { return !consolidated_at.has_value(); }
  bool is_long_term() const { return consolidated_at.has_value(); }
  void mark_short_term() { consolidated_at.reset(); }
  // Strictly after expires_at; false without an expiry.
  bool is_expired() const;
  // The same judged at `now`.
  bool is_expired(Timestamp now) const { return expires_at && now > *expires_at; }
  // Whole days from now to expires_at, rounded toward negative infinity;
  // nothing without an expiry.
  std::optional<std::int64_t> days_until_expiration() const;
  void set_expiration(Timestamp expires, ExpirationPolicy policy = ExpirationPolicy::MARK_DECAYED);
  void clear_expiration();

  bool operator==(const TemporalMetadata&) const = default;
  static const RecordSchema<TemporalMetadata>& schema();
};

struct SalienceFactors {
  double user_emphasis = 0.5;       // each 0.0 .. 1.0
  double connection_density = 0.0;
  double recency = 1.0;
  double access_frequency = 0.0;
  double emotional_valence = 0.0;

  bool operator==(const SalienceFactors&) const = default;
  static const RecordSchema<SalienceFactors>& schema();
};

struct SalienceMetadata {
  double score = 0.5;  // 0.0 .. 1.0 at construction
  SalienceFactors factors;

  // The weighted sum of the factors, stored in `score` unclamped and
  // returned. Without weights: 0.25, 0.2, 0.2, 0.15, 0.2; a given map is
  // used as it is, a missing factor weighing 0.2.
  double recalculate(const std::optional<std::map<std::string, double>>& weights = std::nullopt);

  bool operator==(const SalienceMetadata&) const = default;
  static const RecordSchema<SalienceMetadata>& schema();
};

struct ContextMetadata {
  std::optional<std::string> session_id;
  std::vector<std::string> domain;
  std::vector<std::string> entities;
  std::int64_t sequence = 0;

  bool operator==(const ContextMetadata&) const = default;
  static const RecordSchema<ContextMetadata>& schema();
};

struct AssociationMetadata {
  std::optional<std::string> emotional_valence;
  double emotional_intensity = 0.0;  // 0.0 .. 1.0
  std::vector<std::string> importance_markers;

  // Class-level word lists of the text analysis (sorted; not fields).
  static constexpr std::array<std::string_view, 21> POSITIVE_KEYWORDS = {
      "amazing", "appreciate", "awesome", "best",   "delighted", "excellent", "excited",
      "fantastic", "favorite", "grateful", "great", "happy",    "hopeful",   "inspired",
      "joy",     "love",      "pleased", "proud",  "thank",     "thrilled",  "wonderful"};
  static constexpr std::array<std::string_view, 20> NEGATIVE_KEYWORDS = {
      "angry",    "annoyed",  "anxious",   "awful",     "concerned", "depressed", "devastated",
      "disappointed", "fear", "frustrated", "furious",  "hate",      "miserable", "sad",
      "scared",   "stressed", "terrible",  "upset",     "worried",   "worst"};
  static constexpr std::array<std::string_view, 12> INTENSITY_AMPLIFIERS = {
      "absolutely", "completely", "deeply", "extremely", "highly", "incredibly",
      "intensely",  "profoundly", "really", "so",        "totally", "very"};

  // The stored intensity when above 0.0, else the label's intensity.
  double get_intensity() const;
  // 1.0, -1.0 or 0.0 from the label.
  double get_polarity() const;
  // Derives label and intensity from `text` by the keyword lexicon.
  void set_valence_from_text(std::string_view text);
  bool matches_valence(const AssociationMetadata& other, double threshold = 0.3) const;

  bool operator==(const AssociationMetadata&) const = default;
  static const RecordSchema<AssociationMetadata>& schema();
};

// The episode a memory comes from (a model).
class EpisodicContext : public Model {
 public:
  std::optional<std::string> session_id;
  std::optional<Timestamp> timestamp_start;
  std::optional<Timestamp> timestamp_end;
  std::vector<std::string> participants;
  std::optional<std::string> location;
  std::optional<std::string> conversation_id;

  bool operator==(const EpisodicContext& o) const;
  static const RecordSchema<EpisodicContext>& schema();
};

// A host's opaque tag of a node or a cluster (a model). `kind` is required
// at validated construction; `data` is a map that no component reads.
class NodeSpec : public Model {
 public:
  std::string kind;
  Json data = Json::object();

  bool operator==(const NodeSpec& o) const { return kind == o.kind && data == o.data; }
  static const RecordSchema<NodeSpec>& schema();
};

struct ProvenanceChain {
  OriginType origin_type = OriginType::UNKNOWN;
  std::optional<std::string> origin_id;
  std::optional<Timestamp> origin_timestamp;
  std::vector<std::string> derived_from;
  DerivationMethod derivation_method = DerivationMethod::NONE;
  std::optional<std::string> external_author;
  std::optional<std::string> external_publication;
  std::optional<Timestamp> external_date;
  std::vector<std::string> provenance_chain;
  // The ingestion stamp, carried unchanged: null (none) or a map whose keys
  // are the stamp's members (fetcher, content_signal, posture_at_ingest,
  // risk_score, retrieval_weight, source_url, ingested_at).
  Json ingestion_stamp = nullptr;
  std::optional<std::string> source_project;

  bool is_user_sourced() const { return origin_type == OriginType::USER; }
  bool is_external() const;
  bool is_derived() const { return origin_type == OriginType::SYSTEM_DERIVED; }
  bool has_known_origin() const { return origin_type != OriginType::UNKNOWN; }
  bool is_ai_generated() const;
  std::int64_t get_chain_depth() const { return static_cast<std::int64_t>(provenance_chain.size()); }
  // Appends `node_id` unless the chain already holds it.
  void add_ancestor(const std::string& node_id);
  // Base trust of the origin, less 0.05 per ancestor, plus the source-trust
  // tracker's adjustment (external origins with an id, when
  // `include_dynamic`), plus the stamp's adjustment; clamped to [0.0, 1.0].
  double calculate_trust_score(bool include_dynamic = true) const;

  bool operator==(const ProvenanceChain&) const = default;
  static const RecordSchema<ProvenanceChain>& schema();
};

struct OwnershipMetadata {
  std::optional<std::string> owner;
  std::int64_t version = 1;  // >= 1
  Visibility visibility = Visibility::PRIVATE;

  bool operator==(const OwnershipMetadata&) const = default;
  static const RecordSchema<OwnershipMetadata>& schema();
};

struct ValidationMetadata {
  bool validated = false;
  bool sanitized = false;
  std::optional<std::int64_t> original_length;
  std::vector<std::string> flags;
  std::optional<std::string> max_severity;
  std::optional<std::string> summary;

  bool has_findings() const { return !flags.empty(); }
  bool is_suspicious() const { return max_severity && *max_severity == "suspicious"; }
  bool has_warnings() const {
    return max_severity && (*max_severity == "warning" || *max_severity == "suspicious");
  }

  bool operator==(const ValidationMetadata&) const = default;
  static const RecordSchema<ValidationMetadata>& schema();
};

// ---- Ingestion stamps -------------------------------------------------------------

// The trust adjustment of a stamp, in [-0.3, +0.1]: fetcher, content signal,
// posture and risk. 0.0 for a null stamp. Never throws.
double _ingestion_stamp_trust_adjustment(const Json& stamp);

class MemoryNode;
// The node's weight in recall from its stamp's retrieval_weight, in [0.0,
// 1.0]; 1.0 without a stamp or a usable weight. Never throws.
double stamp_retrieval_weight(const MemoryNode& node);
double stamp_retrieval_weight(const ProvenanceChain* provenance);

struct IngestionProvenanceOptions {
  std::optional<Timestamp> external_date;
  std::optional<std::string> external_publication;
  std::optional<std::string> external_author;
};
// The provenance record of fetched content: EXTERNAL_API for the fetcher
// "mcp", else EXTERNAL_URL; origin_id the source_url, origin_timestamp the
// ingested_at, and the stamp itself. A null stamp gives a default record.
// Throws ValidationError when source_url or ingested_at cannot be read.
ProvenanceChain ingestion_to_provenance_chain(const Json& stamp, const IngestionProvenanceOptions& options = {});

// ---- The node -----------------------------------------------------------------------

class MemoryNode;
using NodePtr = std::shared_ptr<MemoryNode>;

// A node class: how nodes are built. MemoryNode's is `memory_node_class()`; a
// host's derived class declares one of its own with `base` pointing at
// MemoryNode's (or at another node class) and installs it with
// set_node_class. Descriptors have static storage duration.
//
// A derived node type overrides node_class(), clone(), get_field(),
// to_dict() and read_fields_from() so that construction, the node map and
// readers by name reach its added fields (see the example in
// engine_node_test.cc).
struct NodeClass {
  std::string name;
  const NodeClass* base = nullptr;
  // Names of the class's own fields that carry spec data besides `spec`.
  std::vector<std::string> SPEC_FIELD_NAMES;
  // A blank node of this class with every field at its default.
  std::function<NodePtr()> factory;
  // Optional replacements of the class-level constructors.
  std::function<NodePtr(const Json&, const ReadOptions&)> custom_from_dict;
  std::function<NodePtr(const Json&)> custom_from_stub;

  // True when this class is `other` or derives from it (walks `base`).
  bool derives_from(const NodeClass& other) const;

  // Validated construction from named values. Throws ValidationError naming
  // every fault (missing content, wrong types, accessibility outside [0, 1],
  // decay_resistance below 1).
  NodePtr create(const Json& values, const ReadOptions& options = {}) const;
  // Builds a node from its node map (validated, then given the shared
  // fields-set). Throws ValidationError. With `options.lenient` (maps read
  // back from the store) out-of-range values are clamped with a warning.
  NodePtr from_dict(const Json& data, const ReadOptions& options = {}) const;
  // Builds a lazy, unvalidated stub node from a stub map. Returns nullptr
  // (with a warning) when the stub's id is present but null or not text.
  // Throws InvalidValueError when `stub` is not a map.
  NodePtr from_stub(const Json& stub) const;
};

// A blank stub record of `node_class`, built by its factory without drawing
// an id: the embedding, the nested records, the reason for significance and
// the data-type tags at their blank values, the salience factors at zero.
// The caller fills in what a stub carries (id, content, kinds, times,
// scores, flags, links). Throws what the factory throws.
NodePtr make_blank_stub(const NodeClass& node_class);

// Whether a node in `state` may be retrieved: not RETRACTED, PENDING or
// QUARANTINED.
bool state_is_retrievable(NodeState state) noexcept;

// MemoryNode's own class descriptor.
const NodeClass& memory_node_class();
// The installed node class (atomic slot; starts as MemoryNode's).
const NodeClass& get_node_class();
// A node class that is not MemoryNode's or derived from it.
class NodeClassTypeError : public WrongTypeError {
 public:
  using WrongTypeError::WrongTypeError;
};
// Installs `cls`. Throws NodeClassTypeError ("node class must be a
// MemoryNode subclass, got ...") for nullptr or a class not derived from
// MemoryNode; the slot then keeps its class.
void set_node_class(const NodeClass* cls);

// The record of one memory.
class MemoryNode : public Model {
 public:
  std::string id;  // a fresh UUID4 when not given
  std::string content;
  std::optional<std::vector<float>> content_embedding;
  MemoryKind memory_kind = MemoryKind::SEMANTIC;
  EpistemicMetadata epistemic;
  TemporalMetadata temporal;
  SalienceMetadata salience;
  NodeState state = NodeState::PENDING;
  ContextMetadata context;
  AssociationMetadata associations;
  std::optional<EpisodicContext> episodic_context;
  std::optional<NodeSpec> spec;
  ProvenanceChain provenance;
  OwnershipMetadata ownership;
  ValidationMetadata validation;
  double accessibility = 1.0;     // 0.0 .. 1.0 at construction
  double decay_resistance = 1.0;  // >= 1.0 at construction
  bool significant = false;
  std::optional<std::string> significant_reason;
  std::optional<std::string> superseded_by;
  std::optional<std::string> supersedes;
  std::optional<std::string> cluster_id;
  bool is_gateway = false;
  std::optional<std::string> sensitivity;
  std::vector<std::string> data_type_tags;

  // Per-node flags outside the fields: false while the node is a stub whose
  // body has not been loaded (every other node is materialized); whether the
  // stub's full record carries spec.
  bool _materialized = true;
  bool _has_spec = false;

  MemoryNode();
  MemoryNode(const MemoryNode&) = default;
  MemoryNode& operator=(const MemoryNode&) = default;
  ~MemoryNode() override = default;

  static const RecordSchema<MemoryNode>& schema();

  // ---- Class plumbing (overridden by derived node classes) ----
  virtual const NodeClass& node_class() const { return memory_node_class(); }
  // A deep copy of the same class (with a fields-set of its own).
  virtual NodePtr clone() const;
  // The map form of the field `name`, or nothing when the node's class has
  // no such field.
  virtual std::optional<Json> get_field(std::string_view name) const;
  // The node map: every field in declaration order, nulls included.
  virtual Json to_dict() const;
  // Validated read of the given values into this node (defaults in place).
  virtual void read_fields_from(const Json& values, FieldReader& reader);

  // ---- Spec resolution ----
  virtual std::optional<std::string> resolved_spec_kind() const;
  virtual std::vector<std::string> resolved_spec_kinds() const;
  virtual std::optional<NodeSpec> resolved_spec() const;

  // ---- State and accessibility ----
  // Records the access on the temporal record, then boosts accessibility by 0.1.
  void access();
  // accessibility = max(min_threshold, accessibility * (1 - rate)); returned.
  double decay_accessibility(double rate = 0.005, double min_threshold = MIN_ACCESSIBILITY_THRESHOLD);
  // accessibility = min(1.0, accessibility + amount); returned.
  double boost_accessibility(double amount = 0.1);
  void activate() { state = NodeState::ACTIVE; }
  void mark_historical(const std::string& superseded_by_id);
  void mark_contested() { state = NodeState::CONTESTED; }
  void retract() { state = NodeState::RETRACTED; }
  void decay() { state = NodeState::DECAYED; }
  // False for RETRACTED, PENDING and QUARANTINED (state_is_retrievable).
  bool is_retrievable() const;

  // ---- Kind queries ----
  bool is_episodic() const { return memory_kind == MemoryKind::EPISODIC; }
  bool is_semantic() const { return memory_kind == MemoryKind::SEMANTIC; }
  bool is_procedural() const { return memory_kind == MemoryKind::PROCEDURAL; }
  bool is_skill() const { return is_procedural(); }

  // ---- Materialization ----
  bool is_materialized() const { return _materialized; }

  // ---- Provenance and trust ----
  bool has_known_provenance() const { return provenance.has_known_origin(); }
  bool is_user_sourced() const { return provenance.is_user_sourced(); }
  bool is_externally_sourced() const { return provenance.is_external(); }
  bool is_system_derived() const { return provenance.is_derived(); }
  void set_user_provenance(const std::optional<std::string>& session_id = std::nullopt);
  void set_external_provenance(OriginType origin_type, const std::string& origin_id,
                               const std::optional<std::string>& author = std::nullopt,
                               const std::optional<std::string>& publication = std::nullopt,
                               const std::optional<Timestamp>& date = std::nullopt);
  void set_derived_provenance(const std::vector<std::string>& derived_from,
                              DerivationMethod method = DerivationMethod::INFERENCE);
  // Throws InvalidValueError ("origin_type must be LLM_GENERATED,
  // AI_ASSISTED, or AI_UNKNOWN, got OriginType.USER") for other origin types,
  // before changing anything.
  void set_ai_provenance(OriginType origin_type, const std::optional<std::string>& model_name = std::nullopt,
                         const std::optional<std::string>& origin_id = std::nullopt);
  bool is_ai_generated() const { return provenance.is_ai_generated(); }
  double get_trust_score() const { return provenance.calculate_trust_score(true); }

  // ---- Expiration ----
  bool is_expired() const { return temporal.is_expired(); }
  bool is_expired(Timestamp now) const { return temporal.is_expired(now); }
  ExpirationPolicy get_expiration_policy() const { return temporal.expiration_policy; }
  std::optional<std::int64_t> days_until_expiration() const { return temporal.days_until_expiration(); }
  void set_expiration(Timestamp expires, ExpirationPolicy policy = ExpirationPolicy::MARK_DECAYED) {
    temporal.set_expiration(expires, policy);
  }
  void clear_expiration() { temporal.clear_expiration(); }
  bool has_expiration() const { return temporal.expires_at.has_value(); }
  // Carries out the expiry policy of an expired node and returns true (false
  // when not expired). MARK_DECAYED: state DECAYED and accessibility at the
  // floor, except that a RETRACTED or QUARANTINED node keeps its state.
  // HARD_DELETE: nothing changes; removal is the caller's. Judged at the
  // records' clock, or at `now`.
  bool apply_expiration();
  bool apply_expiration(Timestamp now);

  // ---- Emotional valence ----
  void analyze_emotional_valence() { associations.set_valence_from_text(content); }
  // Feeds the emotional intensity into the salience factors and recalculates.
  double sync_emotional_salience();
  double get_emotional_intensity() const { return associations.get_intensity(); }
  double get_emotional_polarity() const { return associations.get_polarity(); }
  // Stores the label unchanged; the intensity, when given, clamped to [0, 1].
  void set_emotional_valence(const std::string& valence, std::optional<double> intensity = std::nullopt);
  bool shares_emotional_valence_with(const MemoryNode& other, double intensity_threshold = 0.3) const {
    return associations.matches_valence(other.associations, intensity_threshold);
  }

  // ---- Episodic queries ----
  bool has_episodic_location() const;
  bool has_episodic_participants() const;
  bool shares_location_with(const MemoryNode& other) const;
  // (whether any participant is shared, the shared names once each, in the
  // order of first appearance in this node's list).
  std::pair<bool, std::vector<std::string>> shares_participants_with(const MemoryNode& other) const;
};

// True when the node carries spec: `spec` is set, or a field named in its
// class's SPEC_FIELD_NAMES holds a value other than null.
bool node_carries_spec(const MemoryNode& node);

// Makes the node hold SHARED_FIELDS_SET; returns the same node.
MemoryNode& share_node_fields_set(MemoryNode& node);
inline const NodePtr& share_node_fields_set(const NodePtr& node) {
  if (node) share_node_fields_set(*node);
  return node;
}

// The rendering of content_embedding in the node map: a list of numbers or null.
Json _serialize_content_embedding(const std::optional<std::vector<float>>& value);

// Shorthands through the installed node class.
inline NodePtr node_from_dict(const Json& data, const ReadOptions& options = {}) {
  return get_node_class().from_dict(data, options);
}
inline NodePtr node_from_stub(const Json& stub) { return get_node_class().from_stub(stub); }

}  // namespace vorna::core
