#pragma once

// The record machinery of the node model, reused by every record of the
// memory graph (nodes, their metadata records, edges, clusters).
//
// Two kinds of record:
//   - slotted validated records (the small metadata records of nodes and
//     edges): plain structs whose fields are public and whose defaults are the
//     member initialisers; they keep no fields-set and compare field by field;
//   - models (MemoryNode, EpisodicContext, NodeSpec, ...): the same, plus a
//     fields-set (the names given explicitly at construction), inherited from
//     `Model`.
//
// Both are described by a static table of field descriptors, a
// `RecordSchema<R>`, which drives validated construction from a map
// (`validate`), construction without checks (`construct_metadata`), the map
// form (`dump`) and access by name (`get_field`). Assigning a field directly is
// never checked.
//
// Declaring a record (for example in an edge module):
//
//   struct WeightMetadata {
//     double base_weight = 0.5;
//     std::vector<std::string> tags;          // fresh for every record
//     std::optional<Timestamp> last_used;
//     bool operator==(const WeightMetadata&) const = default;
//     static const RecordSchema<WeightMetadata>& schema();
//   };
//
//   // in the .cc:
//   const RecordSchema<WeightMetadata>& WeightMetadata::schema() {
//     static const auto s = metadata_model<WeightMetadata>("WeightMetadata", {
//         field("base_weight", &WeightMetadata::base_weight, Range::between(0.0, 1.0)),
//         field("tags", &WeightMetadata::tags),
//         field("last_used", &WeightMetadata::last_used),
//     });
//     return s;
//   }
//
// Field types understood: bool, std::int64_t, double, float, std::string,
// Timestamp, Json (any value), every string enumeration with `EnumTraits`,
// every record with a `schema()`, and std::optional / std::vector of those.
// A field whose rule is not covered (a map that must be an object, say) can
// be declared by filling a `FieldSpec` by hand. A record whose validated
// construction needs a step before the checks (the shared creation instant of
// the temporal record) passes it as `before_validation`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorna/base/enum_map.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::core {

// ---- String enumerations ----------------------------------------------------
//
// The enumeration machinery lives in base/enum_map.h (specialise
// vorna::EnumTraits in namespace vorna); its names are reachable from here
// as they always were.
using vorna::enum_from_value;
using vorna::enum_index;
using vorna::enum_members;
using vorna::enum_name;
using vorna::enum_value_list;
using vorna::EnumMap;
using vorna::EnumTraits;
using vorna::InvalidEnumValue;
using vorna::parse;
using vorna::parse_name;
using vorna::StringEnum;
using vorna::to_string;

// A member compares equal to its value text. Kept in this namespace rather
// than beside EnumTraits: a comparison template visible from every
// namespace would test each enumeration it meets for a table, before that
// table may have been declared.
template <StringEnum E>
constexpr bool operator==(E e, std::string_view text) {
  return to_string(e) == text;
}

// ---- Validation errors --------------------------------------------------------

// One fault of a validated construction: the dotted path of the field
// ("temporal.created_at", "context.domain.2") and what was wrong.
struct FieldError {
  std::string path;
  std::string message;
};

// A validated construction failed. Names every offending field; nothing was
// built.
class ValidationError : public InvalidValueError {
 public:
  ValidationError(std::string model, std::vector<FieldError> errors);
  const std::string& model() const { return _model; }
  const std::vector<FieldError>& errors() const { return _errors; }
  // True when some error is about exactly `path`.
  bool names(std::string_view path) const;

 private:
  std::string _model;
  std::vector<FieldError> _errors;
};

// How a map is read into a record.
struct ReadOptions {
  // Strict (false) for outside input: a ranged value outside its range is a
  // fault. Lenient (true) for maps read back from the system's own store: such
  // a value is clamped into its range and a warning is logged, so that a
  // record the system wrote is never lost at the next load. Type faults and
  // missing required fields are refused either way.
  bool lenient = false;
};

// Collects the faults of one validated construction.
class FieldReader {
 public:
  explicit FieldReader(ReadOptions options = {}) : _options(options) {}

  const ReadOptions& options() const { return _options; }
  void add_error(std::string path, std::string message);
  // Logs the lenient clamping of `path` (the record id only, never content).
  void note_clamped(const std::string& path, double from, double to) const;
  const std::vector<FieldError>& errors() const { return _errors; }
  bool ok() const { return _errors.empty(); }
  // Throws ValidationError naming every collected fault, if any.
  void throw_if_failed(const std::string& model) const;

  // Id of the record being read, for log lines (may be empty).
  std::string record_id;

 private:
  ReadOptions _options;
  std::vector<FieldError> _errors;
};

// ---- Field descriptors ------------------------------------------------------

// Inclusive numeric bounds of a field.
struct Range {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  static constexpr Range between(double lo, double hi) { return Range{lo, hi}; }
  static constexpr Range at_least(double lo) {
    return Range{lo, std::numeric_limits<double>::infinity()};
  }
  bool bounded() const { return lo != -std::numeric_limits<double>::infinity() ||
                                hi != std::numeric_limits<double>::infinity(); }
};

template <class R>
struct FieldSpec {
  std::string name;
  bool required = false;
  // The field's value in map form.
  std::function<Json(const R&)> get;
  // Validated read of a given value: converts, checks, reports faults under
  // `path`, and leaves the field unchanged on a fault.
  std::function<void(R&, const Json& value, FieldReader& reader, const std::string& path)> read;
  // Unchecked store of a trusted value (construct_metadata). A value that
  // cannot be held by the field's type leaves the field as it is.
  std::function<void(R&, const Json& value)> store;
};

// A record type's table of fields. Each type's schema() makes its table on
// first use and never destroys it (`static const auto& s = *new
// auto(...)`): records are written while the process's statics are
// destroyed (a persistence manager held in a host's global flushes then),
// after every static made during main is gone.
template <class R>
struct RecordSchema {
  std::string name;
  std::vector<FieldSpec<R>> fields;
  // Runs on the map of given values before any check (validated
  // construction only).
  std::function<void(Json& values)> before_validation;

  const FieldSpec<R>* find(std::string_view field_name) const {
    for (const auto& f : fields) {
      if (f.name == field_name) return &f;
    }
    return nullptr;
  }
};

// A record type with a field table.
template <class R>
concept Record = requires {
  { R::schema() } -> std::same_as<const RecordSchema<R>&>;
};

// Declares a slotted validated record: its name, its fields in declaration
// order and an optional before-construction rule.
template <class R>
RecordSchema<R> metadata_model(std::string name, std::vector<FieldSpec<R>> fields,
                               std::function<void(Json&)> before_validation = nullptr) {
  return RecordSchema<R>{std::move(name), std::move(fields), std::move(before_validation)};
}

// ---- Value codecs -------------------------------------------------------------
// Conversions between field values and their map form. The basic ones are
// defined in record.cc.

namespace detail {

Json timestamp_to_json(const Timestamp& t);
bool read_bool(const Json& v, bool& out);
bool read_int(const Json& v, std::int64_t& out);
bool read_double(const Json& v, double& out);
bool read_text(const Json& v, std::string& out);
bool read_timestamp(const Json& v, Timestamp& out);
std::string type_message(std::string_view expected);

template <class T>
struct Codec;

template <class T>
bool plain_read(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_int(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0.0;
    if (!read_double(v, d)) return false;
    out = static_cast<T>(d);
    return true;
  } else {
    return false;
  }
}

template <>
struct Codec<bool> {
  static Json to_json(bool v) { return v; }
  static bool read(const Json& j, bool& out, FieldReader& r, const std::string& path) {
    if (read_bool(j, out)) return true;
    r.add_error(path, type_message("a valid boolean"));
    return false;
  }
  static void store(const Json& j, bool& out) { read_bool(j, out); }
};

template <>
struct Codec<std::int64_t> {
  static Json to_json(std::int64_t v) { return v; }
  static bool read(const Json& j, std::int64_t& out, FieldReader& r, const std::string& path) {
    if (read_int(j, out)) return true;
    r.add_error(path, type_message("a valid integer"));
    return false;
  }
  static void store(const Json& j, std::int64_t& out) { read_int(j, out); }
};

template <>
struct Codec<double> {
  static Json to_json(double v) { return v; }
  static bool read(const Json& j, double& out, FieldReader& r, const std::string& path) {
    if (read_double(j, out)) return true;
    r.add_error(path, type_message("a valid number"));
    return false;
  }
  static void store(const Json& j, double& out) { read_double(j, out); }
};

template <>
struct Codec<float> {
  static Json to_json(float v) { return static_cast<double>(v); }
  static bool read(const Json& j, float& out, FieldReader& r, const std::string& path) {
    double d = 0.0;
    if (read_double(j, d)) {
      out = static_cast<float>(d);
      return true;
    }
    r.add_error(path, type_message("a valid number"));
    return false;
  }
  static void store(const Json& j, float& out) {
    double d = 0.0;
    if (read_double(j, d)) out = static_cast<float>(d);
  }
};

template <>
struct Codec<std::string> {
  static Json to_json(const std::string& v) { return v; }
  static bool read(const Json& j, std::string& out, FieldReader& r, const std::string& path) {
    if (read_text(j, out)) return true;
    r.add_error(path, type_message("a valid string"));
    return false;
  }
  static void store(const Json& j, std::string& out) { read_text(j, out); }
};

template <>
struct Codec<Timestamp> {
  static Json to_json(const Timestamp& v) { return timestamp_to_json(v); }
  static bool read(const Json& j, Timestamp& out, FieldReader& r, const std::string& path) {
    if (read_timestamp(j, out)) return true;
    r.add_error(path, type_message("a valid datetime"));
    return false;
  }
  static void store(const Json& j, Timestamp& out) { read_timestamp(j, out); }
};

template <>
struct Codec<Json> {
  static Json to_json(const Json& v) { return v; }
  static bool read(const Json& j, Json& out, FieldReader&, const std::string&) {
    out = j;
    return true;
  }
  static void store(const Json& j, Json& out) { out = j; }
};

template <StringEnum E>
struct Codec<E> {
  static Json to_json(E v) { return std::string(to_string(v)); }
  static bool read(const Json& j, E& out, FieldReader& r, const std::string& path) {
    if (j.is_string()) {
      if (auto m = parse<E>(j.get_ref<const std::string&>())) {
        out = *m;
        return true;
      }
    }
    std::string allowed;
    for (const auto& [member, text] : EnumTraits<E>::values) {
      if (!allowed.empty()) allowed += ", ";
      allowed += "'" + std::string(text) + "'";
    }
    r.add_error(path, "Input should be one of " + allowed);
    return false;
  }
  static void store(const Json& j, E& out) {
    if (j.is_string()) {
      if (auto m = parse<E>(j.get_ref<const std::string&>())) out = *m;
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Json to_json(const std::optional<T>& v) {
    return v ? Codec<T>::to_json(*v) : Json(nullptr);
  }
  static bool read(const Json& j, std::optional<T>& out, FieldReader& r, const std::string& path) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (out) value = *out;
    if (!Codec<T>::read(j, value, r, path)) return false;
    out = std::move(value);
    return true;
  }
  static void store(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::store(j, value);
    out = std::move(value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json to_json(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Codec<T>::to_json(item));
    return out;
  }
  static bool read(const Json& j, std::vector<T>& out, FieldReader& r, const std::string& path) {
    if (!j.is_array()) {
      r.add_error(path, type_message("a valid list"));
      return false;
    }
    std::vector<T> items;
    items.reserve(j.size());
    bool ok = true;
    for (std::size_t i = 0; i < j.size(); ++i) {
      T item{};
      if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        // Scalars (embeddings are long lists): name the element only on a fault.
        if (plain_read(j[i], item)) {
          items.push_back(std::move(item));
          continue;
        }
      }
      if (Codec<T>::read(j[i], item, r, path + "." + std::to_string(i))) {
        items.push_back(std::move(item));
      } else {
        ok = false;
      }
    }
    if (ok) out = std::move(items);
    return ok;
  }
  static void store(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return;
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& e : j) {
      T item{};
      Codec<T>::store(e, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// ---- Models and the fields-set ------------------------------------------------

using FieldsSet = std::set<std::string>;
using FieldsSetPtr = std::shared_ptr<const FieldsSet>;

// The one empty fields-set that shared models hold instead of a set each.
// Created before any record and never replaced; nothing records into it.
inline const FieldsSetPtr SHARED_FIELDS_SET = std::make_shared<const FieldsSet>();

// Base of every model: holds the fields-set, the names of the fields its
// builder gave explicitly. A copy starts with a set of its own.
// Thread-safety: as for any plain value.
class Model {
 public:
  Model() : _fields_set(std::make_shared<const FieldsSet>()) {}
  Model(const Model& other) : _fields_set(std::make_shared<const FieldsSet>(*other._fields_set)) {}
  Model(Model&& other) noexcept : _fields_set(other._fields_set) {}
  Model& operator=(const Model& other) {
    if (this != &other) _fields_set = std::make_shared<const FieldsSet>(*other._fields_set);
    return *this;
  }
  Model& operator=(Model&& other) noexcept {
    _fields_set = other._fields_set;
    return *this;
  }
  virtual ~Model() = default;

  const FieldsSet& fields_set() const { return *_fields_set; }
  // The set object itself (its identity tells a shared model).
  const FieldsSetPtr& fields_set_object() const { return _fields_set; }

 private:
  friend void set_explicit_fields(Model& model, std::set<std::string> names);
  template <class M>
  friend M& share_fields_set(M& model);
  FieldsSetPtr _fields_set;
};

inline void set_explicit_fields(Model& model, std::set<std::string> names) {
  model._fields_set = std::make_shared<const FieldsSet>(std::move(names));
}

// Makes `model` hold SHARED_FIELDS_SET as its fields-set, dropping its own,
// and returns the same model.
template <class M>
M& share_fields_set(M& model) {
  static_assert(std::is_base_of_v<Model, M>, "share_fields_set takes a model");
  static_cast<Model&>(model)._fields_set = SHARED_FIELDS_SET;
  return model;
}

// ---- Operations on records ------------------------------------------------------

// Reads the given `values` (a map) into `out`, which holds its defaults:
// each key that names a field is converted and checked; other keys are
// ignored; a missing required field is a fault. Faults go to `reader` under
// `prefix` + field name. Runs the record's before-construction rule first.
template <Record R>
void read_fields(R& out, const Json& values, FieldReader& reader, const std::string& prefix = "") {
  const auto& s = R::schema();
  if (!values.is_object()) {
    reader.add_error(prefix.empty() ? s.name : prefix.substr(0, prefix.size() - 1),
                     detail::type_message("a valid dictionary or instance of " + s.name));
    return;
  }
  const Json* input = &values;
  Json prepared;
  if (s.before_validation) {
    prepared = values;
    s.before_validation(prepared);
    input = &prepared;
  }
  for (const auto& f : s.fields) {
    auto it = input->find(f.name);
    if (it == input->end()) {
      if (f.required) reader.add_error(prefix + f.name, "Field required");
      continue;
    }
    f.read(out, *it, reader, prefix + f.name);
  }
}

// Validated construction from named values. Throws ValidationError naming
// every fault.
template <Record R>
R validate(const Json& values, const ReadOptions& options = {}) {
  R out{};
  FieldReader reader(options);
  read_fields(out, values, reader);
  reader.throw_if_failed(R::schema().name);
  if constexpr (std::is_base_of_v<Model, R>) {
    std::set<std::string> given;
    for (const auto& f : R::schema().fields) {
      if (values.contains(f.name)) given.insert(f.name);
    }
    set_explicit_fields(out, std::move(given));
  }
  return out;
}

// Builds a record from trusted values without any check or rule: each field
// from its entry in `values` when there is one, else its default (a fresh
// list or record for each call). Unknown names are ignored; a value the
// field's type cannot hold leaves the default. Never throws a validation error.
template <Record R>
R construct_metadata(const Json& values = Json::object()) {
  R out{};
  if (!values.is_object()) return out;
  for (const auto& f : R::schema().fields) {
    auto it = values.find(f.name);
    if (it != values.end()) f.store(out, *it);
  }
  return out;
}

// The map form of a record: one key per field, in declaration order.
template <Record R>
Json dump(const R& record) {
  Json out = Json::object();
  for (const auto& f : R::schema().fields) out[f.name] = f.get(record);
  return out;
}

// The map form of one field, or nothing when `name` is not a field.
template <Record R>
std::optional<Json> get_field(const R& record, std::string_view name) {
  if (const auto* f = R::schema().find(name)) return f->get(record);
  return std::nullopt;
}

// Stores `value` into the field `name` without checks. Returns false (and
// changes nothing) when `name` is not a declared field.
template <Record R>
bool set_field(R& record, std::string_view name, const Json& value) {
  if (const auto* f = R::schema().find(name)) {
    f->store(record, value);
    return true;
  }
  return false;
}

namespace detail {

template <Record R>
struct Codec<R> {
  static Json to_json(const R& v) { return dump(v); }
  static bool read(const Json& j, R& out, FieldReader& r, const std::string& path) {
    if (!j.is_object()) {
      r.add_error(path, type_message("a valid dictionary or instance of " + R::schema().name));
      return false;
    }
    R value{};
    const std::size_t before = r.errors().size();
    read_fields(value, j, r, path + ".");
    if (r.errors().size() != before) return false;
    out = std::move(value);
    return true;
  }
  static void store(const Json& j, R& out) {
    if (j.is_object()) out = construct_metadata<R>(j);
  }
};

void check_range(double& value, const Range& range, FieldReader& reader, const std::string& path,
                 bool& ok);

}  // namespace detail

// A field descriptor for `member`, optionally with inclusive numeric bounds
// (checked at validated construction only).
template <class R, class T>
FieldSpec<R> field(std::string name, T R::*member, Range range = {}) {
  FieldSpec<R> f;
  f.name = std::move(name);
  f.get = [member](const R& r) { return detail::Codec<T>::to_json(r.*member); };
  f.store = [member](R& r, const Json& v) { detail::Codec<T>::store(v, r.*member); };
  f.read = [member, range](R& r, const Json& v, FieldReader& reader, const std::string& path) {
    static_cast<void>(range);  // only numeric fields have bounds to check
    T value = r.*member;
    if (!detail::Codec<T>::read(v, value, reader, path)) return;
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      if (range.bounded()) {
        // Checked as a double, but written back only when clamped: a
        // 64-bit integer above 2^53 keeps its exact value.
        const double given = static_cast<double>(value);
        double d = given;
        bool ok = true;
        detail::check_range(d, range, reader, path, ok);
        if (!ok) return;
        if (d != given) value = static_cast<T>(d);
      }
    } else if constexpr (detail::IsOptional<T>::value) {
      using V = typename T::value_type;
      if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
        if (range.bounded() && value) {
          const double given = static_cast<double>(*value);
          double d = given;
          bool ok = true;
          detail::check_range(d, range, reader, path, ok);
          if (!ok) return;
          if (d != given) *value = static_cast<V>(d);
        }
      }
    }
    r.*member = std::move(value);
  };
  return f;
}

// As `field`, for a field that must be given at validated construction.
template <class R, class T>
FieldSpec<R> required_field(std::string name, T R::*member, Range range = {}) {
  auto f = field(std::move(name), member, range);
  f.required = true;
  return f;
}

// ---- Content fingerprint --------------------------------------------------------

// The MD5 digest (32 lower-case hex digits) of `content` with white space
// stripped from both ends (Python's str.strip set of 29 code points). Throws
// ParseError when `content` is not valid UTF-8.
std::string content_fingerprint(std::string_view content);

}  // namespace vorna::core
