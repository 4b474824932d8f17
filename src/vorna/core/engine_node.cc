/*
 * Builds memory nodes from JSON in two ways and holds the field tables that drive reading and
 * writing them. The validated path runs from from_dict through create, which takes a blank node
 * from the class's factory, reads the values over it by the schemas and throws once with the
 * faults collected. The stub path, from_stub, checks little and puts a fallback in place of a
 * value it cannot use, leaving the node marked as not materialized. Both paths go through the
 * NodeClass they are called on, so a derived class changes what is built by its factory or its
 * custom functions. Two process-wide atomic slots hold the record clock and the installed node
 * class, and a per-thread flag tells the MemoryNode constructor to leave the id empty.
 */
#include "vorna/core/engine_node.h"

#include <algorithm>
#include <stdexcept>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"

namespace vorna::core {

namespace {

// The slot is a function-local static, so it is initialised on first use and can be read while
// other static objects are still being built. It holds a bare pointer and owns nothing.
std::atomic<const Clock*>& clock_slot() {
  static std::atomic<const Clock*> slot{nullptr};
  return slot;
}

// Set while a blank node whose id the caller fills itself is built, so the
// node does not draw a random id only to drop it.
thread_local bool t_skip_default_id = false;

// A blank node from `factory` with an empty id.
NodePtr make_blank_without_id(const std::function<NodePtr()>& factory) {
  // The MemoryNode constructor reads this flag, so it must be set before the factory runs. While
  // it is set, every MemoryNode default-constructed on this thread has an empty id, including
  // others the factory may build on the way.
  t_skip_default_id = true;
  try {
    NodePtr node = factory();
    t_skip_default_id = false;
    return node;
  } catch (...) {
    // The flag is cleared on the failure path too; left set, it would give later ordinary nodes on
    // this thread empty ids.
    t_skip_default_id = false;
    throw;
  }
}

// The slot starts at MemoryNode's own descriptor and set_node_class refuses null, so
// get_node_class can dereference it without a check.
std::atomic<const NodeClass*>& node_class_slot() {
  static std::atomic<const NodeClass*> slot{&memory_node_class()};
  return slot;
}

// Client origin words that stand for an origin type's value text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ORIGIN_ALIASES = {{
    {"agent", "llm_generated"},
    {"assistant", "llm_generated"},
    {"llm", "llm_generated"},
    {"system", "system_derived"},
    {"external", "external_url"},
}};

// The shared creation instant: a validated temporal record given neither
// clock reading gets one reading for both.
void share_creation_instant(Json& values) {
  if (!values.is_object()) return;
  // One given key is enough to stop the sharing, even when its value is null, since contains looks
  // at the key and not the value. With only created_at given, last_accessed is not added here.
  if (values.contains("created_at") || values.contains("last_accessed")) return;
  const Json now = detail::timestamp_to_json(record_now());
  values["created_at"] = now;
  values["last_accessed"] = now;
}

}  // namespace

// ---- Vocabulary ------------------------------------------------------------------

bool is_dead_node_state(NodeState state) {
  return std::find(DEAD_NODE_STATES.begin(), DEAD_NODE_STATES.end(), state) != DEAD_NODE_STATES.end();
}

// True for SYNTHESIS, EXTRACTION and SUMMARIZATION; INFERENCE, ABSTRACTION and NONE give false. A
// new DerivationMethod counts as not carrying content until it is added to
// CONTENT_CARRYING_METHODS.
bool is_content_carrying_method(DerivationMethod method) {
  return std::find(CONTENT_CARRYING_METHODS.begin(), CONTENT_CARRYING_METHODS.end(), method) !=
         CONTENT_CARRYING_METHODS.end();
}

OriginType origin_type_for(std::string_view origin) {
  // Malformed UTF-8 is turned away first, so the strip and the lower-casing work on valid text
  // only.
  if (!utf8_valid(origin)) return OriginType::UNKNOWN;
  std::string key = unicode_lower(py_strip(origin));
  for (const auto& [alias, target] : ORIGIN_ALIASES) {
    // For example " Agent " becomes "agent", the alias turns it into "llm_generated", and the
    // parse below gives LLM_GENERATED. "user" matches no alias and is parsed as it stands. The
    // loop stops at the first match, so an alias target is not looked up as an alias again.
    if (key == alias) {
      key = std::string(target);
      break;
    }
  }
  return parse<OriginType>(key).value_or(OriginType::UNKNOWN);
}

// This overload takes a null pointer as an absent origin; building a string_view from null would
// be undefined behaviour.
OriginType origin_type_for(const char* origin) {
  return origin ? origin_type_for(std::string_view(origin)) : OriginType::UNKNOWN;
}

OriginType origin_type_for(const Json& origin) {
  if (!origin.is_string()) return OriginType::UNKNOWN;
  return origin_type_for(std::string_view(origin.get_ref<const std::string&>()));
}

// Only the pointer is stored, so a clock must stay alive until another one, or nullptr, has been
// installed and no thread is still reading through it.
void set_record_clock(const Clock* clock) { clock_slot().store(clock); }

Timestamp record_now() {
  // The slot is loaded once into a local, so the null test and the call see the same clock even if
  // another thread swaps it in between.
  const Clock* c = clock_slot().load();
  return c ? c->now() : Timestamp::now();
}

// ---- Record schemas ----------------------------------------------------------------

const RecordSchema<EpistemicMetadata>& EpistemicMetadata::schema() {
  using R = EpistemicMetadata;
  // As in the other schema functions here, the table is built on the first call, under the
  // language's thread-safe static initialisation, and allocated without ever being freed.
  // References to it therefore stay valid while static objects are destroyed at exit.
  static const auto& s = *new auto(metadata_model<R>(
      "EpistemicMetadata",
      {
          field("classification", &R::classification),
          field("confidence", &R::confidence, Range::between(0.0, 1.0)),
          field("source", &R::source),
          field("verified", &R::verified),
          field("verifiable", &R::verifiable),
          field("verification_method", &R::verification_method),
          field("last_verified", &R::last_verified),
          field("verification_count", &R::verification_count, Range::at_least(0)),
          field("evidence_node_ids", &R::evidence_node_ids),
          field("contradiction_count", &R::contradiction_count, Range::at_least(0)),
          field("last_contradiction", &R::last_contradiction),
      }));
  return s;
}

const RecordSchema<TemporalMetadata>& TemporalMetadata::schema() {
  using R = TemporalMetadata;
  // The extra argument, share_creation_instant, is what sets this table apart: the struct's
  // defaults take two separate clock readings, so created_at and last_accessed could differ
  // slightly without it.
  static const auto& s = *new auto(metadata_model<R>(
      "TemporalMetadata",
      {
          field("created_at", &R::created_at),
          field("last_accessed", &R::last_accessed),
          field("access_count", &R::access_count, Range::at_least(0)),
          field("consolidated_at", &R::consolidated_at),
          field("observed_at", &R::observed_at),
          field("valid_from", &R::valid_from),
          field("valid_to", &R::valid_to),
          field("expires_at", &R::expires_at),
          field("expiration_policy", &R::expiration_policy),
          field("streaming_decay_rate", &R::streaming_decay_rate, Range::between(0.0, 1.0)),
      },
      share_creation_instant));
  return s;
}

const RecordSchema<SalienceFactors>& SalienceFactors::schema() {
  using R = SalienceFactors;
  static const auto& s = *new auto(metadata_model<R>(
      "SalienceFactors",
      {
          field("user_emphasis", &R::user_emphasis, Range::between(0.0, 1.0)),
          field("connection_density", &R::connection_density, Range::between(0.0, 1.0)),
          field("recency", &R::recency, Range::between(0.0, 1.0)),
          field("access_frequency", &R::access_frequency, Range::between(0.0, 1.0)),
          field("emotional_valence", &R::emotional_valence, Range::between(0.0, 1.0)),
      }));
  return s;
}

const RecordSchema<SalienceMetadata>& SalienceMetadata::schema() {
  using R = SalienceMetadata;
  static const auto& s = *new auto(metadata_model<R>("SalienceMetadata", {
                                                                  field("score", &R::score, Range::between(0.0, 1.0)),
                                                                  field("factors", &R::factors),
                                                              }));
  return s;
}

const RecordSchema<ContextMetadata>& ContextMetadata::schema() {
  using R = ContextMetadata;
  static const auto& s = *new auto(metadata_model<R>("ContextMetadata", {
                                                                 field("session_id", &R::session_id),
                                                                 field("domain", &R::domain),
                                                                 field("entities", &R::entities),
                                                                 field("sequence", &R::sequence),
                                                             }));
  return s;
}

const RecordSchema<AssociationMetadata>& AssociationMetadata::schema() {
  using R = AssociationMetadata;
  static const auto& s = *new auto(metadata_model<R>(
      "AssociationMetadata", {
                                 field("emotional_valence", &R::emotional_valence),
                                 field("emotional_intensity", &R::emotional_intensity, Range::between(0.0, 1.0)),
                                 field("importance_markers", &R::importance_markers),
                             }));
  return s;
}

const RecordSchema<EpisodicContext>& EpisodicContext::schema() {
  using R = EpisodicContext;
  static const auto& s = *new auto(metadata_model<R>("EpisodicContext", {
                                                                 field("session_id", &R::session_id),
                                                                 field("timestamp_start", &R::timestamp_start),
                                                                 field("timestamp_end", &R::timestamp_end),
                                                                 field("participants", &R::participants),
                                                                 field("location", &R::location),
                                                                 field("conversation_id", &R::conversation_id),
                                                             }));
  return s;
}

// Compares the six fields by hand and leaves the Model base out, which a defaulted operator would
// compare as well. A field added to the class must be added here too, or two contexts differing
// only in it will count as equal.
bool EpisodicContext::operator==(const EpisodicContext& o) const {
  return session_id == o.session_id && timestamp_start == o.timestamp_start && timestamp_end == o.timestamp_end &&
         participants == o.participants && location == o.location && conversation_id == o.conversation_id;
}

const RecordSchema<NodeSpec>& NodeSpec::schema() {
  using R = NodeSpec;
  static const RecordSchema<R>& s = *new RecordSchema<R>([] {
    // The data field is put together by hand because it needs a reader of its own: it accepts any
    // map unchanged but no other JSON value, such as a list or a number.
    FieldSpec<R> data;
    data.name = "data";
    data.get = [](const R& r) { return r.data; };
    data.store = [](R& r, const Json& v) { r.data = v; };
    data.read = [](R& r, const Json& v, FieldReader& reader, const std::string& path) {
      if (!v.is_object()) {
        // The error is recorded in the reader instead of thrown, so reading can go on and report
        // further faults. r.data keeps the value it had.
        reader.add_error(path, detail::type_message("a valid dictionary"));
        return;
      }
      r.data = v;
    };
    // kind is the required field; data may be left out and then stays the empty map the member
    // starts with.
    return metadata_model<R>("NodeSpec", {required_field("kind", &R::kind), std::move(data)});
  }());
  return s;
}

const RecordSchema<ProvenanceChain>& ProvenanceChain::schema() {
  using R = ProvenanceChain;
  static const auto& s = *new auto(metadata_model<R>("ProvenanceChain", {
                                                                 field("origin_type", &R::origin_type),
                                                                 field("origin_id", &R::origin_id),
                                                                 field("origin_timestamp", &R::origin_timestamp),
                                                                 field("derived_from", &R::derived_from),
                                                                 field("derivation_method", &R::derivation_method),
                                                                 field("external_author", &R::external_author),
                                                                 field("external_publication", &R::external_publication),
                                                                 field("external_date", &R::external_date),
                                                                 field("provenance_chain", &R::provenance_chain),
                                                                 field("ingestion_stamp", &R::ingestion_stamp),
                                                                 field("source_project", &R::source_project),
                                                             }));
  return s;
}

const RecordSchema<OwnershipMetadata>& OwnershipMetadata::schema() {
  using R = OwnershipMetadata;
  static const auto& s = *new auto(metadata_model<R>("OwnershipMetadata", {
                                                                   field("owner", &R::owner),
                                                                   field("version", &R::version, Range::at_least(1)),
                                                                   field("visibility", &R::visibility),
                                                               }));
  return s;
}

const RecordSchema<ValidationMetadata>& ValidationMetadata::schema() {
  using R = ValidationMetadata;
  static const auto& s = *new auto(metadata_model<R>("ValidationMetadata", {
                                                                    field("validated", &R::validated),
                                                                    field("sanitized", &R::sanitized),
                                                                    field("original_length", &R::original_length),
                                                                    field("flags", &R::flags),
                                                                    field("max_severity", &R::max_severity),
                                                                    field("summary", &R::summary),
                                                                }));
  return s;
}

const RecordSchema<MemoryNode>& MemoryNode::schema() {
  using R = MemoryNode;
  static const RecordSchema<R>& s = *new RecordSchema<R>([] {
    auto embedding = field("content_embedding", &R::content_embedding);
    // Only the getter is replaced, so writing goes through _serialize_content_embedding while
    // reading keeps what field() set up.
    embedding.get = [](const R& r) { return _serialize_content_embedding(r.content_embedding); };
    return metadata_model<R>(
        "MemoryNode",
        {
            field("id", &R::id),
            required_field("content", &R::content),
            std::move(embedding),
            field("memory_kind", &R::memory_kind),
            field("epistemic", &R::epistemic),
            field("temporal", &R::temporal),
            field("salience", &R::salience),
            field("state", &R::state),
            field("context", &R::context),
            field("associations", &R::associations),
            field("episodic_context", &R::episodic_context),
            field("spec", &R::spec),
            field("provenance", &R::provenance),
            field("ownership", &R::ownership),
            field("validation", &R::validation),
            field("accessibility", &R::accessibility, Range::between(0.0, 1.0)),
            field("decay_resistance", &R::decay_resistance, Range::at_least(1.0)),
            field("significant", &R::significant),
            field("significant_reason", &R::significant_reason),
            field("superseded_by", &R::superseded_by),
            field("supersedes", &R::supersedes),
            field("cluster_id", &R::cluster_id),
            field("is_gateway", &R::is_gateway),
            field("sensitivity", &R::sensitivity),
            field("data_type_tags", &R::data_type_tags),
        });
  }());
  return s;
}

// An absent embedding becomes null and an empty vector becomes an empty list, so the two stay
// distinct in the map. Each float is widened exactly to a double; 0.1f, for instance, is held as
// about 0.10000000149, not as 0.1.
Json _serialize_content_embedding(const std::optional<std::vector<float>>& value) {
  if (!value) return nullptr;
  Json out = Json::array();
  for (float f : *value) out.push_back(static_cast<double>(f));
  return out;
}

// ---- The node and its class ---------------------------------------------------------

MemoryNode::MemoryNode() : id(t_skip_default_id ? std::string() : uuid4()) {
  // A node's own temporal record is a validated one: one clock reading for both.
  temporal.last_accessed = temporal.created_at;
}

// Names MemoryNode outright, so a derived node class that did not override this would be copied
// down to its MemoryNode part and lose its own fields.
NodePtr MemoryNode::clone() const { return std::make_shared<MemoryNode>(*this); }

// The core:: prefix is needed: inside the class, plain get_field would find this member and hide
// the free function. Only MemoryNode's own table is searched, because the static type of *this is
// MemoryNode.
std::optional<Json> MemoryNode::get_field(std::string_view name) const { return core::get_field(*this, name); }

Json MemoryNode::to_dict() const { return dump(*this); }

void MemoryNode::read_fields_from(const Json& values, FieldReader& reader) { read_fields(*this, values, reader); }

// Looks at the spec field alone. A class that keeps spec data in the fields listed in
// SPEC_FIELD_NAMES has to override this and the two functions after it for that data to show up.
std::optional<std::string> MemoryNode::resolved_spec_kind() const {
  if (spec) return spec->kind;
  return std::nullopt;
}

std::vector<std::string> MemoryNode::resolved_spec_kinds() const {
  if (spec) return {spec->kind};
  return {};
}

std::optional<NodeSpec> MemoryNode::resolved_spec() const { return spec; }

// Tests the plain member first, and only then asks the node's class for further field names,
// reading each through the virtual get_field. A name the class does not know gives no value and is
// passed over, like a null. The stub flag _has_spec is not consulted.
bool node_carries_spec(const MemoryNode& node) {
  if (node.spec) return true;
  for (const auto& name : node.node_class().SPEC_FIELD_NAMES) {
    auto value = node.get_field(name);
    if (value && !value->is_null()) return true;
  }
  return false;
}

MemoryNode& share_node_fields_set(MemoryNode& node) { return share_fields_set(node); }

// There is one descriptor for the whole process, and its address serves as its identity in
// derives_from. A copy of it would not be recognised as MemoryNode's class.
const NodeClass& memory_node_class() {
  static const NodeClass& cls = *new NodeClass{
      "MemoryNode", nullptr, {}, [] { return std::make_shared<MemoryNode>(); }, nullptr, nullptr,
  };
  return cls;
}

const NodeClass& get_node_class() { return *node_class_slot().load(); }

void set_node_class(const NodeClass* cls) {
  // Null has to be refused before the next test, which dereferences cls.
  if (cls == nullptr) throw NodeClassTypeError("node class must be a MemoryNode subclass, got None");
  // A class without a factory is refused with the same message as an unrelated one, since create
  // and make_blank_stub call the factory without checking it. The store comes after both tests, so
  // a failed call leaves the slot as it was.
  if (!cls->derives_from(memory_node_class()) || !cls->factory) {
    throw NodeClassTypeError("node class must be a MemoryNode subclass, got <class '" + cls->name + "'>");
  }
  node_class_slot().store(cls);
}

bool NodeClass::derives_from(const NodeClass& other) const {
  const NodeClass* c = this;
  // Bounded walk: a base chain that loops never reaches MemoryNode.
  for (int depth = 0; c != nullptr && depth < 64; ++depth, c = c->base) {
    if (c == &other) return true;
  }
  return false;
}

NodePtr NodeClass::create(const Json& values, const ReadOptions& options) const {
  if (!values.is_object()) {
    throw ValidationError(name, {FieldError{name, "Input should be a valid dictionary or instance of " + name}});
  }
  // A given id is read over the blank's: the blank draws no UUID for it.
  auto given_id = values.find("id");
  // Only a text id counts here. With an id of another type the node is built by the plain factory
  // and the value is left to the field read below.
  const bool has_id = given_id != values.end() && given_id->is_string();
  NodePtr node = has_id ? make_blank_without_id(factory) : factory();
  FieldReader reader(options);
  // Hands the id to the reader before any field is read, so it is known to the reader for the
  // whole read.
  if (has_id) reader.record_id = given_id->get<std::string>();
  node->read_fields_from(values, reader);
  // Checked after the whole read and before the node is returned, so one exception can carry
  // several faults and a half-read node is dropped with its pointer.
  reader.throw_if_failed(name);
  FieldsSet given;
  for (const auto& item : values.items()) {
    // Base fields by the table; a derived class's own fields by name.
    if (MemoryNode::schema().find(item.key()) || node->get_field(item.key())) given.insert(item.key());
  }
  set_explicit_fields(*node, std::move(given));
  return node;
}

NodePtr NodeClass::from_dict(const Json& data, const ReadOptions& options) const {
  // A custom function replaces the whole path, so validation and the shared fields-set are then
  // its own responsibility.
  if (custom_from_dict) return custom_from_dict(data, options);
  NodePtr node = create(data, options);
  // Replaces the explicit set that create has just stored: a node read from a map holds the shared
  // set and does not remember which keys the map had.
  share_node_fields_set(*node);
  return node;
}

namespace {

// The 19 keys of a stub map.
constexpr std::array<std::string_view, 19> STUB_KEYS = {
    "id", "content", "memory_kind", "state", "epistemic_classification", "created_at", "last_accessed",
    "consolidated_at", "access_count", "salience_score", "accessibility", "decay_resistance", "cluster_id",
    "is_gateway", "superseded_by", "supersedes", "significant", "sensitivity", "has_spec"};

// The stub's values by key, found in one pass over the map (its lookup is
// linear, and a boot reads every stub).
class StubView {
 public:
  // The view keeps pointers into the map instead of copies, so the map must outlive it and stay
  // unchanged meanwhile. Keys outside STUB_KEYS are ignored.
  explicit StubView(const Json& stub) {
    for (auto it = stub.begin(); it != stub.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < STUB_KEYS.size(); ++i) {
        if (STUB_KEYS[i] == key) {
          _present[i] = true;
          _values[i] = &*it;
          break;
        }
      }
    }
  }
  bool present(std::string_view key) const { return _present[index(key)]; }
  // The value, or nullptr when absent or null (null counts as missing).
  const Json* value(std::string_view key) const {
    const Json* v = _values[index(key)];
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Unlike value(), this returns a pointer to a null entry as well, which lets from_stub tell a
  // null id from an absent one.
  const Json* raw(std::string_view key) const { return _values[index(key)]; }

 private:
  // Positions here match those in STUB_KEYS, _present and _values, so the three sizes must change
  // together. A key not in the list would land on slot 0, which belongs to "id"; add a new key to
  // the array before asking for it.
  static std::size_t index(std::string_view key) {
    for (std::size_t i = 0; i < STUB_KEYS.size(); ++i) {
      if (STUB_KEYS[i] == key) return i;
    }
    return 0;  // unreachable for the keys used here
  }
  std::array<bool, 19> _present{};
  std::array<const Json*, 19> _values{};
};

// Python's truth value of a map value.
bool truth(const Json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// A value that is absent, null or not text gives nothing, and the caller picks the fallback.
std::optional<Timestamp> stub_time(const StubView& stub, const char* key) {
  const Json* v = stub.value(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return parse_iso(v->get_ref<const std::string&>());
}

template <StringEnum E>
E parse_stub_enum(const Json* raw, E fallback) {
  if (!truth(raw) || !raw->is_string()) return fallback;
  const auto& text = raw->get_ref<const std::string&>();
  // The value text, such as "fact", is tried before parse_name. Text that matches neither way
  // gives the fallback and raises no error.
  if (auto m = parse<E>(text)) return *m;
  if (auto m = parse_name<E>(text)) return *m;
  return fallback;
}

double stub_double(const StubView& stub, const char* key, double fallback) {
  double out = fallback;
  // Booleans are kept away from read_double, so true does not turn into a score. out starts as the
  // fallback and keeps it unless read_double writes to it; no range is applied here.
  if (const Json* v = stub.value(key); v && !v->is_boolean()) detail::read_double(*v, out);
  return out;
}

std::optional<std::string> stub_text(const StubView& stub, const char* key) {
  const Json* v = stub.value(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Clears what a factory may have filled in, so a stub starts the same whatever the class's
// defaults are. The fields not reset here are the ones from_stub assigns, and together they cover
// the fields of MemoryNode. A new base field needs a line in one of the two.
NodePtr make_blank_stub(const NodeClass& node_class) {
  NodePtr node = make_blank_without_id(node_class.factory);
  MemoryNode& n = *node;
  n.content_embedding.reset();
  n.epistemic = EpistemicMetadata{};
  n.temporal = TemporalMetadata{};
  n.salience = SalienceMetadata{};
  // Zeros are written out because the defaults are not all zero: user_emphasis starts at 0.5 and
  // recency at 1.0.
  n.salience.factors = SalienceFactors{0.0, 0.0, 0.0, 0.0, 0.0};
  n.context = ContextMetadata{};
  n.associations = AssociationMetadata{};
  n.episodic_context.reset();
  n.spec.reset();
  n.provenance = ProvenanceChain{};
  n.ownership = OwnershipMetadata{};
  n.validation = ValidationMetadata{};
  n.significant_reason.reset();
  n.data_type_tags.clear();
  return node;
}

NodePtr NodeClass::from_stub(const Json& stub_map) const {
  if (custom_from_stub) return custom_from_stub(stub_map);
  if (!stub_map.is_object()) throw InvalidValueError("stub must be a map");
  const StubView stub(stub_map);

  std::string id;
  if (stub.present("id")) {
    const Json* raw_id = stub.raw("id");
    // An id that is present but unusable gives no node, since a random one would detach the node
    // from its stored record. The test comes before a node is built, and callers must be ready for
    // nullptr.
    if (!raw_id->is_string()) {
      get_logger("vorna.core.engine_node")->warn("Skipping a stub whose id is null or not text");
      return nullptr;
    }
    id = raw_id->get<std::string>();
  } else {
    // Only a stub with no id key at all gets a fresh id.
    id = uuid4();
  }

  const Timestamp created_at = stub_time(stub, "created_at").value_or(record_now());
  // Falls back to created_at and not to the clock, so a stub without either time has one instant
  // for both, and one with only created_at uses that for both.
  const Timestamp last_accessed = stub_time(stub, "last_accessed").value_or(created_at);
  const std::optional<Timestamp> consolidated_at = stub_time(stub, "consolidated_at");

  // Every field assignment below must follow this call, because it resets the nested records that
  // some of them write into.
  NodePtr node = make_blank_stub(*this);
  MemoryNode& n = *node;
  n.id = std::move(id);
  n.content = stub_text(stub, "content").value_or("");
  n.memory_kind = parse_stub_enum(stub.value("memory_kind"), MemoryKind::SEMANTIC);
  n.state = parse_stub_enum(stub.value("state"), NodeState::PENDING);
  n.epistemic.classification =
      parse_stub_enum(stub.value("epistemic_classification"), EpistemicClassification::ASSUMPTION);

  n.temporal.created_at = created_at;
  n.temporal.last_accessed = last_accessed;
  n.temporal.consolidated_at = consolidated_at;
  // 1 is also TemporalMetadata's default, so a stub without a count matches a new node. A boolean
  // is skipped here as in stub_double.
  std::int64_t access_count = 1;
  if (const Json* v = stub.value("access_count"); v && !v->is_boolean()) detail::read_int(*v, access_count);
  n.temporal.access_count = access_count;
  n.salience.score = stub_double(stub, "salience_score", 0.5);

  n.accessibility = stub_double(stub, "accessibility", 1.0);
  n.decay_resistance = stub_double(stub, "decay_resistance", 1.0);
  n.significant = truth(stub.value("significant"));
  n.superseded_by = stub_text(stub, "superseded_by");
  n.supersedes = stub_text(stub, "supersedes");
  n.cluster_id = stub_text(stub, "cluster_id");
  n.is_gateway = truth(stub.value("is_gateway"));
  n.sensitivity = stub_text(stub, "sensitivity");

  // A stub carries no body, so it is marked as not materialized. Its spec member is empty, and
  // _has_spec is what records that the full record has one.
  n._materialized = false;
  n._has_spec = truth(stub.value("has_spec"));
  share_node_fields_set(n);
  return node;
}

}  // namespace vorna::core
