/*
 * Describes the retrieval settings as a table of named fields that can be read from JSON with
 * checks, stored and written back, and turns result and trace rows into JSON. Custom field
 * builders cover id sets, weight maps and the phase gates, where one parser serves both the
 * reporting and the silent path. After the settings are read, the seed count is derived from the
 * result limit unless it was given explicitly. Result rows are rounded and trimmed when they are
 * made, so writing them out only decides which keys appear.
 */
#include "vorna/retrieval/gossip_retriever_records.h"

#include <algorithm>

#include "vorna/base/error.h"
#include "vorna/base/text.h"

namespace vorna::retrieval {

namespace {

using core::FieldReader;
using core::FieldSpec;
using core::Range;
using core::field;

// The optional set of node ids: any list of texts, duplicates collapsing;
// written as a sorted list.
FieldSpec<RetrievalContext> id_set_field(std::string name,
                                         std::optional<std::set<std::string>> RetrievalContext::*member) {
  FieldSpec<RetrievalContext> f;
  f.name = std::move(name);
  // An unset member is written as null and an empty set as an empty list, so the two stay distinct
  // when read back.
  f.get = [member](const RetrievalContext& c) -> Json {
    const auto& value = c.*member;
    if (!value) return nullptr;
    Json out = Json::array();
    for (const auto& id : *value) out.push_back(id);
    return out;
  };
  // Serves both read and store. With a reader, faults are reported under their path; with a null
  // reader, the same faults only leave the member unchanged.
  auto parse = [](const Json& v, std::optional<std::set<std::string>>& out, FieldReader* reader,
                  const std::string& path) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_array()) {
      if (reader) reader->add_error(path, "Input should be a valid set");
      return;
    }
    std::set<std::string> ids;
    bool ok = true;
    // Goes on after a bad item so that one read reports them all. For ["a", 3, "b", 4] it adds
    // errors at path.1 and path.3 and keeps the old set, because the new one is moved in only when
    // no item failed.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        if (reader) reader->add_error(path + "." + std::to_string(i), "Input should be a valid string");
        ok = false;
        continue;
      }
      ids.insert(v[i].get<std::string>());
    }
    if (ok) out = std::move(ids);
  };
  f.read = [member, parse](RetrievalContext& c, const Json& v, FieldReader& reader, const std::string& path) {
    parse(v, c.*member, &reader, path);
  };
  // No reader is available here, so a value of the wrong shape is dropped quietly and the previous
  // set remains.
  f.store = [member, parse](RetrievalContext& c, const Json& v) { parse(v, c.*member, nullptr, ""); };
  return f;
}

// An empty map becomes an empty object and not null, which keeps it apart from an optional map
// that is unset.
Json weight_map_json(const WeightMap& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// Reads a map from text to number; false (and `out` untouched) on a fault.
bool read_weight_map(const Json& v, WeightMap& out, FieldReader* reader, const std::string& path) {
  if (!v.is_object()) {
    if (reader) reader->add_error(path, "Input should be a valid dictionary");
    return false;
  }
  // Entries collect in a local map, so a fault halfway through cannot leave the caller with a
  // mixture of old and new weights.
  WeightMap map;
  bool ok = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Whole numbers are accepted and widened to double; numeric text such as "1.5" is not
    // converted and counts as a fault.
    if (!it.value().is_number()) {
      if (reader) reader->add_error(path + "." + it.key(), "Input should be a valid number");
      ok = false;
      continue;
    }
    map.insert_or_assign(it.key(), it.value().get<double>());
  }
  if (ok) out = std::move(map);
  return ok;
}

// Builds the field for a map that must be present. Null is not an object, so it is a fault here,
// unlike in the optional variant, and an accepted value replaces the whole map instead of merging
// into it.
FieldSpec<RetrievalContext> weight_map_field(std::string name, WeightMap RetrievalContext::*member) {
  FieldSpec<RetrievalContext> f;
  f.name = std::move(name);
  f.get = [member](const RetrievalContext& c) { return weight_map_json(c.*member); };
  f.read = [member](RetrievalContext& c, const Json& v, FieldReader& reader, const std::string& path) {
    read_weight_map(v, c.*member, &reader, path);
  };
  f.store = [member](RetrievalContext& c, const Json& v) { read_weight_map(v, c.*member, nullptr, ""); };
  return f;
}

FieldSpec<RetrievalContext> optional_weight_map_field(std::string name,
                                                      std::optional<WeightMap> RetrievalContext::*member) {
  FieldSpec<RetrievalContext> f;
  f.name = std::move(name);
  f.get = [member](const RetrievalContext& c) -> Json {
    return (c.*member) ? weight_map_json(*(c.*member)) : Json(nullptr);
  };
  auto parse = [member](RetrievalContext& c, const Json& v, FieldReader* reader, const std::string& path) {
    // Null is a valid value here and clears the map, which is why it is handled before the shared
    // reader would reject it.
    if (v.is_null()) {
      (c.*member).reset();
      return;
    }
    // Reading into a local map first matters for an unset member: a failed read must not leave it
    // holding an empty map.
    WeightMap map;
    if (read_weight_map(v, map, reader, path)) c.*member = std::move(map);
  };
  f.read = [parse](RetrievalContext& c, const Json& v, FieldReader& reader, const std::string& path) {
    parse(c, v, &reader, path);
  };
  f.store = [parse](RetrievalContext& c, const Json& v) { parse(c, v, nullptr, ""); };
  return f;
}

// The gates: any list of numbers, in order; an empty list is refused, since
// phase gating needs at least one gate.
FieldSpec<RetrievalContext> phase_gates_field() {
  auto f = field("phase_gates", &RetrievalContext::phase_gates);
  // The original reader is copied before f.read is replaced, and the new lambda holds its own
  // copy, so the wrapper does not call itself. Only reading is wrapped; get and store stay as
  // field() made them.
  auto base_read = f.read;
  f.read = [base_read](RetrievalContext& c, const Json& v, FieldReader& reader, const std::string& path) {
    // Only an empty list is caught here. Null, other types and bad items go on to the ordinary
    // reader, which reports them in its own way.
    if (v.is_array() && v.empty()) {
      reader.add_error(path, "List should have at least 1 item after validation, not 0");
      return;
    }
    base_read(c, v, reader, path);
  };
  return f;
}

// Fixes four decimals for output, so 0.123456 becomes 0.1235. The entry that the value came from
// keeps its full precision.
double rounded(double value) { return round_half_even(value, 4); }

}  // namespace

const core::RecordSchema<RetrievalContext>& RetrievalContext::schema() {
  using C = RetrievalContext;
  // Built once, on first use, and shared for the rest of the program, so the returned reference
  // stays valid. The name "seed_count" in this table is also the text the width coupling asks
  // about, so the two must change together.
  static const auto s = core::metadata_model<C>(
      "RetrievalContext",
      {
          field("seed_count", &C::seed_count, Range::between(1, static_cast<double>(SEED_COUNT_CEILING))),
          field("seed_threshold", &C::seed_threshold, Range::between(0.0, 1.0)),
          field("max_iterations", &C::max_iterations, Range::between(1, 10)),
          field("decay_factor", &C::decay_factor, Range::between(0.1, 0.9)),
          field("activation_threshold", &C::activation_threshold, Range::between(0.0, 1.0)),
          field("strong_cue_similarity", &C::strong_cue_similarity, Range::between(0.0, 1.0)),
          field("superseded_seed_factor", &C::superseded_seed_factor, Range::between(0.0, 1.0)),
          field("superseded_rank_penalty", &C::superseded_rank_penalty, Range::between(0, 1000)),
          field("rescue_max_per_query", &C::rescue_max_per_query, Range::between(0, 50)),
          field("rescue_restore_boost", &C::rescue_restore_boost, Range::between(0.0, 1.0)),
          field("max_results", &C::max_results, Range::between(1, static_cast<double>(MAX_RESULTS_CEILING))),
          field("include_seeds_in_results", &C::include_seeds_in_results),
          field("strengthen_on_retrieval", &C::strengthen_on_retrieval),
          field("strengthen_amount", &C::strengthen_amount, Range::between(0.01, 0.2)),
          field("retrievable_only", &C::retrievable_only),
          field("short_term_boost", &C::short_term_boost, Range::between(0.0, 1.0)),
          field("scope_filter", &C::scope_filter),
          field("volume_target", &C::volume_target, Range::between(0.0, 1.0)),
          field("use_volume_termination", &C::use_volume_termination),
          field("cluster_aware", &C::cluster_aware),
          field("cross_cluster_dampening", &C::cross_cluster_dampening, Range::between(0.0, 1.0)),
          field("use_boundary_permeability", &C::use_boundary_permeability),
          field("consensus_floor", &C::consensus_floor, Range::between(0.0, 1.0)),
          field("consensus_blend_alpha", &C::consensus_blend_alpha, Range::between(0.0, 1.0)),
          field("source_trust_weight", &C::source_trust_weight, Range::between(0.0, 1.0)),
          field("phase_gating_enabled", &C::phase_gating_enabled),
          phase_gates_field(),
          field("hub_dampening_enabled", &C::hub_dampening_enabled),
          id_set_field("domain_scope_node_ids", &C::domain_scope_node_ids),
          optional_weight_map_field("aux_seeds", &C::aux_seeds),
          field("supralinear_enabled", &C::supralinear_enabled),
          field("insight_threshold", &C::insight_threshold, Range::between(0.0, 1.0)),
          field("insight_min_sources", &C::insight_min_sources, Range::between(2, 10)),
          field("supralinear_gamma", &C::supralinear_gamma, Range::between(0.1, 1.0)),
          field("causal_intent", &C::causal_intent),
          field("causal_direction_boost", &C::causal_direction_boost, Range::between(1.0, 3.0)),
          field("causal_direction_penalty", &C::causal_direction_penalty, Range::between(0.1, 1.0)),
          weight_map_field("edge_type_weights", &C::edge_type_weights),
          field("degree_normalization", &C::degree_normalization),
          field("degree_norm_exponent", &C::degree_norm_exponent, Range::between(0.1, 1.0)),
          field("coverage_harvest", &C::coverage_harvest),
          field("coverage_rank_limit", &C::coverage_rank_limit, Range::between(0, 500)),
          field("coverage_gossip_weight", &C::coverage_gossip_weight, Range::between(0.0, 4.0)),
          field("coverage_lexical", &C::coverage_lexical),
          field("coverage_lexical_weight", &C::coverage_lexical_weight, Range::between(0.0, 4.0)),
      });
  return s;
}

// Gives a default-built context a seed count that already fits the default result limit.
RetrievalContext::RetrievalContext() { _couple_seed_width_to_output_width(); }

RetrievalContext RetrievalContext::create(const Json& values) {
  RetrievalContext ctx = core::validate<RetrievalContext>(values);
  // Must follow validation, since max_results and the record of explicitly given fields come from
  // the values just read. The coupling done by the constructor could not have seen them.
  ctx._couple_seed_width_to_output_width();
  return ctx;
}

// Derives seed_count from max_results unless it was set explicitly. The limit is first cut to the
// ceiling and then raised to the default, so a small max_results gives the default count and a
// very large one the ceiling, while values between them are copied. The minimum is applied last
// and therefore wins.
void RetrievalContext::_couple_seed_width_to_output_width() {
  if (is_set("seed_count")) return;
  const std::int64_t width = std::min(max_results, SEED_COUNT_CEILING);
  seed_count = std::max(width, DEFAULT_SEED_COUNT);
}

void RetrievalContext::assign(std::string_view name, const Json& value) {
  if (!core::set_field(*this, name, value)) {
    throw InvalidValueError("\"RetrievalContext\" object has no field \"" + std::string(name) + "\"");
  }
  // Reached only once the field has been stored, so an unknown name is not recorded as set.
  // Assigning seed_count thereby shields it from later coupling; assigning max_results does not
  // rerun the coupling here.
  mark_set(name);
}

// Copies the set of explicit names, adds one and hands the whole set back. The early return spares
// that copy when the name is already recorded.
void RetrievalContext::mark_set(std::string_view name) {
  if (is_set(name)) return;
  std::set<std::string> names = fields_set();
  names.emplace(name);
  core::set_explicit_fields(*this, std::move(names));
}

Json RetrievalContext::to_plain() const { return core::dump(*this); }

// ---- Rows ---------------------------------------------------------------------------

Json ResultRow::to_json() const {
  Json row = Json::object();
  row["node_id"] = node_id;
  row["content"] = content;
  row["activation"] = activation;
  row["is_seed"] = is_seed;
  row["rescued"] = rescued;
  row["hops_from_seed"] = hops_from_seed;
  Json src = Json::array();
  for (const auto& s : sources) src.push_back(s);
  row["sources"] = std::move(src);
  row["scope"] = std::string(core::to_string(scope));
  // A row without a cluster still carries the key, with null. The consensus value further down is
  // treated differently: its key is left out when there is none.
  row["cluster_id"] = cluster_id ? Json(*cluster_id) : Json(nullptr);
  // Rows of node-started queries omit these three keys altogether. In other rows a missing raw
  // similarity is written as null, so a reader can tell "not known" from "does not apply".
  if (!node_started) {
    row["origin_type"] = origin_type;
    row["source_trust"] = source_trust;
    row["raw_similarity"] = raw_similarity ? Json(*raw_similarity) : Json(nullptr);
  }
  if (consensus_confidence) row["consensus_confidence"] = *consensus_confidence;
  return row;
}

// Copies an activated node into a flat row that no longer depends on it. The entry must hold a
// node, because the pointer is dereferenced without a check.
ResultRow make_result_row(const ActivatedNode& entry, std::optional<double> raw_similarity,
                          std::optional<double> consensus_confidence, bool node_started) {
  const core::MemoryNode& node = *entry.node;
  ResultRow row;
  row.node_id = node.id;
  row.content = node.content;
  row.activation = rounded(entry.activation);
  row.is_seed = entry.is_seed;
  row.rescued = entry.rescued;
  row.hops_from_seed = entry.hops_from_seed;
  // Keeps the first five sources in their stored order: seven are cut to five, and two or none
  // pass as they are. Taking the minimum first keeps the end iterator inside the vector.
  const std::size_t n = std::min<std::size_t>(entry.activation_sources.size(), 5);
  row.sources.assign(entry.activation_sources.begin(), entry.activation_sources.begin() + static_cast<std::ptrdiff_t>(n));
  row.scope = node.temporal.scope();
  row.cluster_id = node.cluster_id;
  row.node_started = node_started;
  // Uses the same flag that to_json tests, so fields left at their defaults here are not written
  // there. A raw similarity passed along with node_started is ignored.
  if (!node_started) {
    row.origin_type = std::string(core::to_string(node.provenance.origin_type));
    row.source_trust = round_half_even(node.provenance.calculate_trust_score(), 4);
    if (raw_similarity) row.raw_similarity = round_half_even(*raw_similarity, 4);
  }
  if (consensus_confidence) row.consensus_confidence = round_half_even(*consensus_confidence, 4);
  return row;
}

// Writes the counters of one spreading pass. The volume keeps its full precision here, unlike the
// rounded figures in result rows.
Json TraceRow::to_json() const {
  Json row = Json::object();
  row["iteration"] = iteration;
  row["spreading_from"] = spreading_from;
  row["new_activations"] = new_activations;
  row["updates"] = updates;
  row["volume"] = volume;
  row["cross_cluster"] = cross_cluster;
  row["supralinear_insights"] = supralinear_insights;
  return row;
}

}  // namespace vorna::retrieval
