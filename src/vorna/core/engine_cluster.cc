/*
 * Reads, writes and edits cluster records and the boundaries between pairs of them. Each record
 * type has a schema table that describes its fields, and clusters are built through a replaceable
 * class object held in one process-wide atomic slot. Building runs in a fixed order: make a
 * default object, read the fields, throw if any were refused, then note which names were given.
 * The list-editing methods of a cluster share two helpers that report whether anything changed,
 * and last_updated moves only if it did.
 */
#include "vorna/core/engine_cluster.h"

#include <algorithm>

#include "vorna/base/text.h"
#include "vorna/base/uuid.h"

namespace vorna::core {

namespace {

// Being a function-local static, the slot is initialised on first use, so code running during
// static initialisation can call it too. It starts at the plain cluster class and holds a pointer,
// not a copy.
std::atomic<const ClusterClass*>& cluster_class_slot() {
  static std::atomic<const ClusterClass*> slot{&cluster_record_class()};
  return slot;
}

// A time field of the cluster map, written in the "T…Z" form.
FieldSpec<Cluster> z_time_field(std::string name, Timestamp Cluster::*member) {
  // Starts from the ordinary field and replaces only its getter, so reading stays as for other
  // time fields. The lambda captures the member pointer by value because it outlives this call.
  auto f = field(std::move(name), member);
  f.get = [member](const Cluster& c) { return Json(format_iso_z(c.*member)); };
  return f;
}

// Overload for times that may be unset: an empty one is written as null, so the key stays in the
// map.
FieldSpec<Cluster> z_time_field(std::string name, std::optional<Timestamp> Cluster::*member) {
  auto f = field(std::move(name), member);
  f.get = [member](const Cluster& c) { return (c.*member) ? Json(format_iso_z(*(c.*member))) : Json(nullptr); };
  return f;
}

// The level, read from and written as its integer 0..4.
FieldSpec<Cluster> level_field() {
  // Built by hand because the two ways in treat bad input differently: store ignores it, read
  // reports it.
  FieldSpec<Cluster> f;
  f.name = "level";
  f.get = [](const Cluster& c) { return Json(to_int(c.level)); };
  // A value that is no integer, or no known level, leaves the current level as it is. Storing 7,
  // for instance, changes nothing and raises nothing.
  f.store = [](Cluster& c, const Json& v) {
    std::int64_t i = 0;
    if (detail::read_int(v, i)) {
      if (auto level = cluster_level_from_int(i)) c.level = *level;
    }
  };
  f.read = [](Cluster& c, const Json& v, FieldReader& reader, const std::string& path) {
    std::int64_t i = 0;
    // Stays empty both for a non-integer and for an integer out of range, so "high" and 7 end in
    // the same error.
    std::optional<ClusterLevel> level;
    if (detail::read_int(v, i)) level = cluster_level_from_int(i);
    if (!level) {
      reader.add_error(path, "Input should be 0, 1, 2, 3 or 4");
      return;
    }
    c.level = *level;
  };
  return f;
}

// Linear search. Taking a string_view lets the lookups below run without building a string.
template <class List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Appends `value` unless present; true when the list changed.
bool add_once(std::vector<std::string>& list, const std::string& value) {
  // Keeps insertion order and prevents duplicates: adding "a" to ["a", "b"] returns false and
  // leaves the list alone.
  if (contains(list, value)) return false;
  list.push_back(value);
  return true;
}

// Drops the first occurrence of `value`; true when the list changed.
bool remove_first(std::vector<std::string>& list, std::string_view value) {
  // Only one occurrence goes: removing "x" from ["x", "y", "x"] leaves ["y", "x"], and a lookup
  // still finds it.
  auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// ---- Schemas ----------------------------------------------------------------------------

const RecordSchema<Cluster>& Cluster::schema() {
  using R = Cluster;
  // Built once and never freed, so the reference stays valid even while other statics are being
  // destroyed at exit. The 0..1 ranges here are the ones that decay and update_statistics clamp
  // to.
  static const auto& s = *new auto(metadata_model<R>(
      "Cluster", {
                     field("id", &R::id),
                     field("name", &R::name),
                     field("description", &R::description),
                     level_field(),
                     field("parent_cluster_id", &R::parent_cluster_id),
                     field("child_ids", &R::child_ids),
                     field("state", &R::state),
                     field("gateway_ids", &R::gateway_ids),
                     field("connected_cluster_ids", &R::connected_cluster_ids),
                     field("accessibility", &R::accessibility, Range::between(0.0, 1.0)),
                     field("domain_tags", &R::domain_tags),
                     field("node_count", &R::node_count),
                     field("edge_count", &R::edge_count),
                     field("centroid_node_id", &R::centroid_node_id),
                     field("depth", &R::depth),
                     field("coherence_score", &R::coherence_score, Range::between(0.0, 1.0)),
                     z_time_field("created_at", &R::created_at),
                     z_time_field("last_accessed", &R::last_accessed),
                     z_time_field("last_updated", &R::last_updated),
                     field("auto_detected", &R::auto_detected),
                     field("detection_algorithm", &R::detection_algorithm),
                     field("spec", &R::spec),
                 }));
  return s;
}

const RecordSchema<ClusterBoundary>& ClusterBoundary::schema() {
  using R = ClusterBoundary;
  // Only the two cluster ids are required, since a boundary means nothing without both ends.
  static const auto& s = *new auto(metadata_model<R>(
      "ClusterBoundary", {
                             required_field("cluster_a_id", &R::cluster_a_id),
                             required_field("cluster_b_id", &R::cluster_b_id),
                             field("gateway_node_ids", &R::gateway_node_ids),
                             field("crossing_edge_count", &R::crossing_edge_count),
                             field("permeability", &R::permeability, Range::between(0.0, 1.0)),
                             field("affinity_score", &R::affinity_score, Range::between(0.0, 1.0)),
                         }));
  return s;
}

// ---- The cluster class plug-in ------------------------------------------------------

const ClusterClass& cluster_record_class() {
  // There must be exactly one such object, because derives_from recognises the class by its
  // address. Its null base ends every well-formed chain.
  static const ClusterClass& cls = *new ClusterClass{"Cluster", nullptr, [] { return std::make_shared<Cluster>(); }};
  return cls;
}

// The dereference needs no null check: the slot starts out filled and set_cluster_class refuses
// null.
const ClusterClass& get_cluster_class() { return *cluster_class_slot().load(); }

void set_cluster_class(const ClusterClass* cls) {
  // Comes first because the next check already dereferences cls.
  if (cls == nullptr) throw ClusterTypeError("cluster class must be a Cluster subclass, got None");
  // A class needs both a base chain that reaches the plain cluster class and a factory to build
  // with. Lacking either gives the same error and leaves the slot as it was.
  if (!cls->derives_from(cluster_record_class()) || !cls->factory) {
    throw ClusterTypeError("cluster class must be a Cluster subclass, got <class '" + cls->name + "'>");
  }
  // Only the pointer is kept, so the class object must outlive every use of it. References handed
  // out earlier go on naming the previous class.
  cluster_class_slot().store(cls);
}

bool ClusterClass::derives_from(const ClusterClass& other) const {
  // Starts at the class itself, so a class counts as derived from itself. With the limit of 64
  // steps, a base 63 links up is still found and one 64 links up is not.
  const ClusterClass* c = this;
  // Bounded walk: a base chain that loops never reaches Cluster.
  for (int depth = 0; c != nullptr && depth < 64; ++depth, c = c->base) {
    if (c == &other) return true;
  }
  return false;
}

ClusterPtr ClusterClass::create(const Json& values, const ReadOptions& options) const {
  if (!values.is_object()) {
    throw ClusterTypeError(name + " must be built from a map, got " + python_repr(values));
  }
  // The factory's object already has its defaults, including a new random id.
  ClusterPtr cluster = factory();
  FieldReader reader(options);
  // Handed over before any field is read. An id that is not a string is left out here and judged
  // with the other fields.
  if (auto it = values.find("id"); it != values.end() && it->is_string()) reader.record_id = it->get<std::string>();
  cluster->read_fields_from(values, reader);
  // Checked once after all fields, since a refused field such as the level only adds an error and
  // reading goes on. Without it a partly filled cluster would be returned.
  reader.throw_if_failed(name);
  // The given names that are fields of this class: the map form of a
  // cluster of this class has exactly its fields as keys.
  const Json fields = cluster->to_dict();
  FieldsSet given;
  // Names that are not fields are dropped: {"name": "x", "foo": 1} records only "name" when the
  // class has no field "foo". A field left at its default is not recorded either, which keeps
  // given and defaulted values apart.
  for (const auto& item : values.items()) {
    if (fields.contains(item.key())) given.insert(item.key());
  }
  // Done last, once the field names are known and every value has been read.
  set_explicit_fields(*cluster, std::move(given));
  return cluster;
}

ClusterPtr ClusterClass::from_dict(const Json& data, const ReadOptions& options) const {
  return create(data, options);
}

// ---- The cluster --------------------------------------------------------------------

Cluster::Cluster() : id(uuid4()) {}

// The copy keeps the id and the times, so it compares equal to its source until one of them
// changes. Its id lists are its own.
ClusterPtr Cluster::clone() const { return std::make_shared<Cluster>(*this); }

Json Cluster::to_dict() const { return dump(*this); }

void Cluster::read_fields_from(const Json& values, FieldReader& reader) { read_fields(*this, values, reader); }

std::optional<std::string> Cluster::resolved_spec_kind() const {
  if (spec) return spec->kind;
  return std::nullopt;
}

// Moves last_updated only; last_accessed is set by activate.
void Cluster::_touch() { last_updated = record_now(); }

// Adding a child already listed leaves last_updated alone. Only this side is written: the child's
// own parent_cluster_id is not set here.
void Cluster::add_child(const std::string& child_id) {
  if (add_once(child_ids, child_id)) _touch();
}
void Cluster::remove_child(std::string_view child_id) {
  if (remove_first(child_ids, child_id)) _touch();
}
bool Cluster::has_child(std::string_view child_id) const { return contains(child_ids, child_id); }

void Cluster::add_gateway(const std::string& node_id) {
  if (add_once(gateway_ids, node_id)) _touch();
}
void Cluster::remove_gateway(std::string_view node_id) {
  if (remove_first(gateway_ids, node_id)) _touch();
}
bool Cluster::is_gateway(std::string_view node_id) const { return contains(gateway_ids, node_id); }

// Records the link on this cluster alone; a two-way link needs the same call on the other cluster.
void Cluster::connect_to(const std::string& cluster_id) {
  if (add_once(connected_cluster_ids, cluster_id)) _touch();
}
void Cluster::disconnect_from(std::string_view cluster_id) {
  if (remove_first(connected_cluster_ids, cluster_id)) _touch();
}
bool Cluster::is_connected_to(std::string_view cluster_id) const { return contains(connected_cluster_ids, cluster_id); }

void Cluster::add_tag(const std::string& tag) {
  if (add_once(domain_tags, tag)) _touch();
}
void Cluster::remove_tag(std::string_view tag) {
  if (remove_first(domain_tags, tag)) _touch();
}
bool Cluster::has_tag(std::string_view tag) const { return contains(domain_tags, tag); }

// Also brings back a cluster that decay made dormant. Unlike the list edits, it moves last_updated
// even if nothing else changes.
void Cluster::activate() {
  accessibility = 1.0;
  state = ClusterState::ACTIVE;
  last_accessed = record_now();
  _touch();
}

void Cluster::decay(double factor) {
  // Kept within 0..1 so that the cluster map written afterwards is never
  // refused when it is read back.
  accessibility = vorna::clamp(accessibility * factor, 0.0, 1.0);
  // With accessibility 0.012 and factor 0.5 the result is 0.006, so the cluster goes dormant;
  // exactly 0.01 would not. A later factor above 1 can raise the value again but leaves the state
  // dormant until activate is called.
  if (accessibility < 0.01) state = ClusterState::DORMANT;
  _touch();
}

// An argument left empty means "keep the current value", so this call cannot clear the centroid.
// The counts and depth are stored as given, and last_updated moves even when no argument is set.
void Cluster::update_statistics(std::optional<std::int64_t> node_count_, std::optional<std::int64_t> edge_count_,
                                const std::optional<std::string>& centroid_node_id_, std::optional<std::int64_t> depth_,
                                std::optional<double> coherence_score_) {
  if (node_count_) node_count = *node_count_;
  if (edge_count_) edge_count = *edge_count_;
  if (centroid_node_id_) centroid_node_id = *centroid_node_id_;
  if (depth_) depth = *depth_;
  // Kept within 0..1 for the same reason as accessibility in decay().
  if (coherence_score_) coherence_score = vorna::clamp(*coherence_score_, 0.0, 1.0);
  _touch();
}

// Compares id and times too, so two clusters built separately with the same content normally
// differ. The lists are compared in order: tags ["a", "b"] and ["b", "a"] are unequal.
bool Cluster::operator==(const Cluster& o) const {
  return id == o.id && name == o.name && description == o.description && level == o.level &&
         parent_cluster_id == o.parent_cluster_id && child_ids == o.child_ids && state == o.state &&
         gateway_ids == o.gateway_ids && connected_cluster_ids == o.connected_cluster_ids &&
         accessibility == o.accessibility && domain_tags == o.domain_tags && node_count == o.node_count &&
         edge_count == o.edge_count && centroid_node_id == o.centroid_node_id && depth == o.depth &&
         coherence_score == o.coherence_score && created_at == o.created_at && last_accessed == o.last_accessed &&
         last_updated == o.last_updated && auto_detected == o.auto_detected &&
         detection_algorithm == o.detection_algorithm && spec == o.spec;
}

// ---- Boundaries ---------------------------------------------------------------------

ClusterBoundary::ClusterBoundary(std::string a, std::string b) : cluster_a_id(std::move(a)), cluster_b_id(std::move(b)) {}

ClusterBoundary ClusterBoundary::create(const Json& values, const ReadOptions& options) {
  return validate<ClusterBoundary>(values, options);
}

// Puts the smaller id first, so both directions of a pair share one key: ("c2", "c1") and ("c1",
// "c2") give {"c1", "c2"}. The order is by text, not by number, which places "c10" before "c2".
std::pair<std::string, std::string> ClusterBoundary::get_boundary_key() const {
  // std::string compares its bytes as unsigned char, and for UTF-8 text that
  // order is the order of the code points ("B" < "a" < "é" < "\uFF5E" < "😀").
  if (cluster_b_id < cluster_a_id) return {cluster_b_id, cluster_a_id};
  return {cluster_a_id, cluster_b_id};
}

// The helper's result is ignored because a boundary has no update time to move.
// crossing_edge_count is not adjusted either.
void ClusterBoundary::add_gateway(const std::string& node_id) { add_once(gateway_node_ids, node_id); }

void ClusterBoundary::remove_gateway(std::string_view node_id) { remove_first(gateway_node_ids, node_id); }

// Returns a reference into this boundary, valid only while the boundary lives. An id that is
// neither end throws instead of giving an empty string.
const std::string& ClusterBoundary::get_other_cluster(std::string_view cluster_id) const {
  if (cluster_id == cluster_a_id) return cluster_b_id;
  if (cluster_id == cluster_b_id) return cluster_a_id;
  throw InvalidValueError("Cluster " + std::string(cluster_id) + " is not part of this boundary");
}

}  // namespace vorna::core
