/*
 * Builds, validates and changes the weighted links of the memory graph. Maps pass through a repair
 * step for weights and times, then through the field checks of the schemas, and only then become
 * an edge; the factories send their weight along the same path, while the public constructors
 * bypass it. On a live edge, activation raises the current weight and decay lowers both the
 * current and the structural one. The decay rate is itself adapted from the activation history, by
 * a separate call that the caller has to make.
 */
#include "vorna/core/edge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "vorna/base/text.h"
#include "vorna/base/uuid.h"

namespace vorna::core {

namespace {

// Set while validated construction builds a blank edge whose id is given, so
// the blank does not draw a random id only to have it replaced.
thread_local bool t_skip_default_edge_id = false;

}  // namespace

namespace {

// Mixing weights of the live weight, the structural weight and the shifted
// meta weight for each recall context. Each row sums to 1.0.
struct ContextAlpha {
  std::string_view context;
  double live;
  double structural;
  double meta;
};
// With a meta weight of 0.0, which shifts to 0.5, an edge whose live and structural weights are
// both 0.5 mixes to 0.5 in every row, because each row sums to 1.0. Keep "default" last: the
// lookup falls back to the final entry.
constexpr std::array<ContextAlpha, 4> CONTEXT_ALPHAS = {{
    {"retrieval", 0.4, 0.5, 0.1},
    {"session", 0.7, 0.2, 0.1},
    {"sleep", 0.1, 0.7, 0.2},
    {"default", 0.34, 0.33, 0.33},
}};

const ContextAlpha& alphas_for(std::string_view context) {
  for (const auto& row : CONTEXT_ALPHAS) {
    if (row.context == context) return row;
  }
  return CONTEXT_ALPHAS.back();  // "default"
}

// Reads a weight given as a number or as numeric text (" 0.8", "+1e-1").
bool read_lax_real(const Json& v, double& out) {
  // Real numbers take this path; only text goes through the trimming below.
  if (detail::read_double(v, out)) return true;
  if (!v.is_string()) return false;
  std::string_view text = v.get_ref<const std::string&>();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // `std::from_chars` accepts neither leading blanks nor a plus sign, so both are removed by hand.
  // Only one plus is dropped, and "++1" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "0.8x" stops at the "x" and is refused, as is a number too
  // large for a double. `out` is not written on these paths.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// A weight field: a number or numeric text, checked against `range`.
FieldSpec<WeightMetadata> weight_field(std::string name, double WeightMetadata::*member, Range range) {
  auto f = field(std::move(name), member, range);
  // Replaces the reader that `field` installed. The lambda outlives this call inside the schema,
  // so it captures the member pointer and the range by value.
  f.read = [member, range](WeightMetadata& r, const Json& v, FieldReader& reader, const std::string& path) {
    double value = 0.0;
    if (!read_lax_real(v, value)) {
      reader.add_error(path, detail::type_message("a valid number"));
      return;
    }
    bool ok = true;
    // The repair step has already clamped plain numbers, so this check matters for text: the
    // number 1.4 becomes 1.0, but the text "1.4" is reported as out of range.
    detail::check_range(value, range, reader, path, ok);
    if (ok) r.*member = value;
  };
  return f;
}

// The repair step of a weight record's validated construction: seeds a
// missing structural weight from the live one and clamps every numeric
// weight into its range (a NaN goes to the upper bound). Other values are
// left for the field checks.
void clamp_and_init(Json& values) {
  if (!values.is_object()) return;
  if (!values.contains("structural")) {
    const Json seed = values.contains("current") ? values["current"] : Json(0.5);
    // Seeding needs a real number. With "current" given as the text "0.8" the key stays absent and
    // the structural weight is not derived from it. Without "current" the seed is 0.5.
    if (seed.is_number()) values["structural"] = vorna::clamp(seed.get<double>(), 0.0, 1.0);
  }
  for (const char* key : {"current", "initial", "peak", "structural"}) {
    auto it = values.find(key);
    if (it != values.end() && it->is_number()) *it = vorna::clamp(it->get<double>(), 0.0, 1.0);
  }
  if (auto it = values.find("meta"); it != values.end() && it->is_number()) {
    *it = vorna::clamp(it->get<double>(), -0.5, 0.5);
  }
}

// The shared creation instant of a dynamics record given neither time.
void share_creation_instant(Json& values) {
  if (!values.is_object()) return;
  // A map that carries either time is left untouched; only when both are missing is one invented
  // for them.
  if (values.contains("created_at") || values.contains("last_activated")) return;
  // One clock reading serves both fields; two readings could make a new edge look activated after
  // its creation.
  const Json now = detail::timestamp_to_json(record_now());
  values["created_at"] = now;
  values["last_activated"] = now;
}

// The path shared by `create` and `from_dict`: build a blank edge, read the map over it, throw if
// any field failed, then note which fields were given. The edge is returned only after the check,
// so a caller never sees a half-read one.
EdgePtr validated_edge(const Json& values, const ReadOptions& options) {
  if (!values.is_object()) {
    throw ValidationError("MemoryEdge",
                          {FieldError{"MemoryEdge", detail::type_message("a valid dictionary or instance of MemoryEdge")}});
  }
  // A given id is read over the blank's anyway: drawing a UUID for it first
  // would be wasted work.
  auto given_id = values.find("id");
  // An id that is not a string takes the ordinary path with a drawn UUID and is left for the field
  // check to judge.
  const bool has_id = given_id != values.end() && given_id->is_string();
  std::shared_ptr<MemoryEdge> edge;
  if (has_id) {
    // The destructor resets the flag even if the allocation throws. Were it left set, later blank
    // edges on this thread would start with an empty id.
    struct SkipDefaultId {
      SkipDefaultId() { t_skip_default_edge_id = true; }
      ~SkipDefaultId() { t_skip_default_edge_id = false; }
    } skip;
    edge = std::make_shared<MemoryEdge>();
  } else {
    edge = std::make_shared<MemoryEdge>();
  }
  FieldReader reader(options);
  if (has_id) reader.record_id = given_id->get<std::string>();
  read_fields(*edge, values, reader);
  // Thrown after all fields have been read, so that one exception can name every offending field.
  reader.throw_if_failed("MemoryEdge");
  // Only names known to the schema are noted; other keys of the map do not enter the fields-set.
  FieldsSet given;
  for (const auto& f : MemoryEdge::schema().fields) {
    if (values.contains(f.name)) given.insert(f.name);
  }
  set_explicit_fields(*edge, std::move(given));
  return edge;
}

EdgePtr factory_edge(const std::string& source_id, const std::string& target_id, RelationshipMetadata relationship,
                     double weight) {
  // Through the weight record's validated construction, so that the repair
  // step clamps the weight and seeds the structural weight from it.
  WeightMetadata w = validate<WeightMetadata>(Json{{"current", weight}, {"initial", weight}, {"peak", weight}});
  // A weight of 1.4 arrives here as 1.0 in all of `current`, `initial`, `peak` and `structural`.
  // This constructor draws the id and reads the clock for the dynamics.
  auto edge = std::make_shared<MemoryEdge>(source_id, target_id, std::move(relationship), w);
  return share_edge_fields_set(edge);
}

}  // namespace

// ---- Schemas ----------------------------------------------------------------------------

const RecordSchema<RelationshipMetadata>& RelationshipMetadata::schema() {
  using R = RelationshipMetadata;
  // Like the other schemas here, built on first use and never destroyed, so references to it stay
  // valid until the process ends.
  static const auto& s = *new auto(metadata_model<R>("RelationshipMetadata", {
                                                                      field("type", &R::type),
                                                                      field("subtype", &R::subtype),
                                                                      field("bidirectional", &R::bidirectional),
                                                                  }));
  return s;
}

const RecordSchema<WeightMetadata>& WeightMetadata::schema() {
  using R = WeightMetadata;
  static const auto& s = *new auto(metadata_model<R>("WeightMetadata",
                                          {
                                              weight_field("current", &R::current, Range::between(0.0, 1.0)),
                                              weight_field("initial", &R::initial, Range::between(0.0, 1.0)),
                                              weight_field("peak", &R::peak, Range::between(0.0, 1.0)),
                                              weight_field("structural", &R::structural, Range::between(0.0, 1.0)),
                                              weight_field("meta", &R::meta, Range::between(-0.5, 0.5)),
                                          },
                                          clamp_and_init));
  return s;
}

const RecordSchema<DynamicsMetadata>& DynamicsMetadata::schema() {
  using R = DynamicsMetadata;
  // Unlike weights, numbers here are not clamped first: an `adaptive_decay_rate` of 0.6 fails
  // validation.
  static const auto& s = *new auto(metadata_model<R>(
      "DynamicsMetadata",
      {
          field("created_at", &R::created_at),
          field("last_activated", &R::last_activated),
          field("activation_count", &R::activation_count, Range::at_least(0)),
          field("decay_rate", &R::decay_rate, Range::between(0.0, 1.0)),
          field("adaptive_decay_rate", &R::adaptive_decay_rate, Range::between(0.001, 0.5)),
          field("access_consistency", &R::access_consistency, Range::between(0.0, 1.0)),
      },
      share_creation_instant));
  return s;
}

const RecordSchema<MemoryEdge>& MemoryEdge::schema() {
  using R = MemoryEdge;
  static const auto& s = *new auto(metadata_model<R>("MemoryEdge", {
                                                            field("id", &R::id),
                                                            required_field("source_node", &R::source_node),
                                                            required_field("target_node", &R::target_node),
                                                            field("relationship", &R::relationship),
                                                            field("weight", &R::weight),
                                                            field("dynamics", &R::dynamics),
                                                            field("cross_cluster", &R::cross_cluster),
                                                            field("source_cluster_id", &R::source_cluster_id),
                                                            field("target_cluster_id", &R::target_cluster_id),
                                                        }));
  return s;
}

// ---- Weight -----------------------------------------------------------------------------

double WeightMetadata::effective(std::string_view context) const {
  const ContextAlpha& a = alphas_for(context);
  // Moves meta from -0.5..0.5 to 0..1 so that it mixes like the other weights. Example for
  // "retrieval" with current 0.8, structural 0.6 and meta 0.1: 0.4 * 0.8 + 0.5 * 0.6 + 0.1 * 0.6 =
  // 0.68. The lower bound matters only for a meta assigned directly below -0.5.
  const double shifted_meta = std::max(0.0, 0.5 + meta);
  const double raw = a.live * current + a.structural * structural + a.meta * shifted_meta;
  return vorna::clamp(raw, 0.0, 1.0);
}

double WeightMetadata::strengthen(double amount) {
  // The cap comes before the peak test, so the peak cannot be raised above 1.0 here: 0.95 plus 0.1
  // gives 1.0 for both.
  current = std::min(1.0, current + amount);
  if (current > peak) peak = current;
  return current;
}

double WeightMetadata::weaken(double amount) {
  // Can reach exactly 0.0, below the floor of `decay`. The peak is kept.
  current = std::max(0.0, current - amount);
  return current;
}

double WeightMetadata::decay(double rate, double min_threshold) {
  // Proportional, so a weight shrinks ever more slowly: at rate 0.01, 0.5 becomes 0.495. A weight
  // that `weaken` took to 0.0 is lifted to `min_threshold` by the next step.
  current = std::max(min_threshold, current * (1.0 - rate));
  return current;
}

double WeightMetadata::decay_structural(double rate, double min_threshold) {
  structural = std::max(min_threshold, structural * (1.0 - rate));
  return structural;
}

double WeightMetadata::update_structural_ema(double alpha) {
  // Pulls the slow weight towards the live one: with alpha 0.95, structural 0.4 and current 0.8
  // give 0.38 + 0.04 = 0.42.
  structural = alpha * structural + (1.0 - alpha) * current;
  return structural;
}

double WeightMetadata::update_meta(double connection_quality, double learning_rate) {
  // A quality of 0.5 is neutral. At the default learning rate a quality of 1.0 adds 0.01 and a
  // quality of 0.0 subtracts 0.01.
  const double delta = learning_rate * (connection_quality - 0.5);
  meta = vorna::clamp(meta + delta, -0.5, 0.5);
  return meta;
}

// ---- Dynamics -------------------------------------------------------------------------

void DynamicsMetadata::record_activation() {
  last_activated = record_now();
  activation_count += 1;
}

double DynamicsMetadata::adapt_decay_rate(std::int64_t cycle_count) {
  // The neutral value, kept when there are no cycles or activations to judge by; the test below
  // also prevents a division by zero. The averages further down are still updated with it.
  double regularity = 0.5;
  if (cycle_count > 0 && activation_count > 0) {
    const double access_rate =
        std::min(1.0, static_cast<double>(activation_count) / static_cast<double>(cycle_count));
    const Timestamp now = record_now();
    // A last activation in the future counts as no silence.
    const double silence_hours = std::max(0.0, now.seconds_since(last_activated) / 3600.0);
    // Falls from 1.0 at no silence to 0.5 after one hour and 0.1 after nine.
    const double recency = 1.0 / (1.0 + silence_hours);
    regularity = 0.5 * access_rate + 0.5 * recency;
  }
  // A slow average: one call moves consistency by a tenth of its distance to the new regularity,
  // so a single quiet spell cannot swing the rate.
  access_consistency = vorna::clamp(0.1 * regularity + 0.9 * access_consistency, 0.0, 1.0);
  const double exponent = vorna::clamp(8.0 * (0.5 - access_consistency), -10.0, 10.0);
  // Consistency 0.5 gives exponent 0 and a target of 0.0505. Full consistency gives about 0.003
  // and none about 0.098, so regularly used edges fade more slowly.
  const double target = 0.001 + 0.099 / (1.0 + std::exp(-exponent));
  // Moves a tenth of the way: from 0.01 with target 0.0505 the new rate is 0.009 + 0.00505 =
  // 0.01405.
  adaptive_decay_rate = vorna::clamp(0.9 * adaptive_decay_rate + 0.1 * target, 0.001, 0.5);
  return adaptive_decay_rate;
}

// ---- The edge -------------------------------------------------------------------------

MemoryEdge::MemoryEdge() : id(t_skip_default_edge_id ? std::string() : uuid4()) {}

MemoryEdge::MemoryEdge(std::string source, std::string target, RelationshipMetadata rel, WeightMetadata w)
    : id(uuid4()),
      source_node(std::move(source)),
      target_node(std::move(target)),
      relationship(std::move(rel)),
      weight(w) {}

MemoryEdge::MemoryEdge(std::string edge_id, std::string source, std::string target, RelationshipMetadata rel,
                       WeightMetadata w, DynamicsMetadata d)
    : id(std::move(edge_id)),
      source_node(std::move(source)),
      target_node(std::move(target)),
      relationship(std::move(rel)),
      weight(w),
      dynamics(d) {}

EdgePtr MemoryEdge::create(const Json& values, const ReadOptions& options) { return validated_edge(values, options); }

EdgePtr MemoryEdge::from_dict(const Json& data, const ReadOptions& options) {
  // The helper returns a reference to the temporary pointer, which is copied into the return value
  // before the temporary dies. This step replaces the fields-set of given names that `create`
  // keeps.
  return share_edge_fields_set(validated_edge(data, options));
}

Json MemoryEdge::to_dict() const { return dump(*this); }

void MemoryEdge::activate(double strengthen_amount) {
  dynamics.record_activation();
  weight.strengthen(strengthen_amount);
}

double MemoryEdge::apply_decay() {
  // The rate is used as it stands; it moves only when `adapt_decay_rate` is called. At 0.01, a
  // current weight of 0.5 becomes 0.495 and a structural one 0.4995.
  const double rate = dynamics.adaptive_decay_rate;
  weight.decay(rate);
  weight.decay_structural(rate * 0.1);
  return weight.current;
}

std::optional<std::string> MemoryEdge::other_node(std::string_view node_id) const {
  if (node_id == source_node) return target_node;
  if (node_id == target_node) return source_node;
  return std::nullopt;
}

bool MemoryEdge::operator==(const MemoryEdge& o) const {
  // Written out by hand, unlike the defaulted comparisons of the nested records: a field added to
  // the edge must be added here, in `EdgeValues::of` and in the schema.
  return id == o.id && source_node == o.source_node && target_node == o.target_node &&
         relationship == o.relationship && weight == o.weight && dynamics == o.dynamics &&
         cross_cluster == o.cross_cluster && source_cluster_id == o.source_cluster_id &&
         target_cluster_id == o.target_cluster_id;
}

// Copies every value, so later changes to the edge do not reach the result. The fields-set is not
// carried over.
EdgeValues EdgeValues::of(const MemoryEdge& edge) {
  EdgeValues values;
  values.id = edge.id;
  values.source_node = edge.source_node;
  values.target_node = edge.target_node;
  values.relationship = edge.relationship;
  values.weight = edge.weight;
  values.dynamics = edge.dynamics;
  values.cross_cluster = edge.cross_cluster;
  values.source_cluster_id = edge.source_cluster_id;
  values.target_cluster_id = edge.target_cluster_id;
  return values;
}

MemoryEdge& share_edge_fields_set(MemoryEdge& edge) { return share_fields_set(edge); }

// ---- Factories ------------------------------------------------------------------------

EdgePtr create_semantic_edge(const std::string& source_id, const std::string& target_id, double weight,
                             const std::optional<std::string>& subtype) {
  return factory_edge(source_id, target_id, RelationshipMetadata{RelationshipType::SEMANTIC, subtype, true}, weight);
}

EdgePtr create_contradiction_edge(const std::string& source_id, const std::string& target_id) {
  // The structural weight is seeded to 1.0 as well, so a new contradiction has an effective weight
  // of 0.95 in "retrieval" (0.4 + 0.5 + 0.05).
  return factory_edge(source_id, target_id, RelationshipMetadata{RelationshipType::CONTRADICTS, std::nullopt, true},
                      1.0);
}

EdgePtr create_support_edge(const std::string& source_id, const std::string& target_id, double weight) {
  // At its default weight of 0.7 a support edge is not yet `is_strong`, since that test is strict.
  return factory_edge(source_id, target_id, RelationshipMetadata{RelationshipType::SUPPORTS, std::nullopt, false},
                      weight);
}

EdgePtr create_temporal_edge(const std::string& earlier_id, const std::string& later_id, double weight) {
  // The argument order carries the direction: swapping the ids reverses the sequence, and nothing
  // here compares the times of the two memories.
  return factory_edge(earlier_id, later_id, RelationshipMetadata{RelationshipType::TEMPORAL, "sequence", false},
                      weight);
}

}  // namespace vorna::core
