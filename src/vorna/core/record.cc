/*
 * Turns JSON values into field values for the record templates, checks numeric ranges and gathers
 * faults into one exception. The read functions return false on a value they refuse and leave the
 * output untouched; the codecs in the header then report the fault to a FieldReader. check_range
 * runs after a successful read and either clamps the value or adds an error, depending on the
 * reader's options. validate calls throw_if_failed after the fields are read, so a caller sees the
 * faults together.
 */
#include "vorna/core/record.h"

#include <cmath>
#include <limits>

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {

namespace {

// A count line comes first, then two lines per fault: one fault at "score" in model M gives "1
// validation error for M", "score" and the indented message.
std::string render_errors(const std::string& model, const std::vector<FieldError>& errors) {
  std::string out = std::to_string(errors.size()) +
                    (errors.size() == 1 ? " validation error for " : " validation errors for ") + model;
  for (const auto& e : errors) out += "\n" + e.path + "\n  " + e.message;
  return out;
}

std::string bound_text(double v) { return python_float_repr(v); }

}  // namespace

// The base class is initialised before the members, so render_errors reads both arguments before
// they are moved from.
ValidationError::ValidationError(std::string model, std::vector<FieldError> errors)
    : InvalidValueError(render_errors(model, errors)), _model(std::move(model)), _errors(std::move(errors)) {}

bool ValidationError::names(std::string_view path) const {
  for (const auto& e : _errors) {
    if (e.path == path) return true;
  }
  return false;
}

void FieldReader::add_error(std::string path, std::string message) {
  _errors.push_back(FieldError{std::move(path), std::move(message)});
}

void FieldReader::note_clamped(const std::string& path, double from, double to) const {
  get_logger("vorna.core.engine_node")
      ->warn("Clamped out-of-range field {} of record {} from {} to {} while loading",
             path, record_id.empty() ? std::string("?") : record_id, python_float_repr(from),
             python_float_repr(to));
}

void FieldReader::throw_if_failed(const std::string& model) const {
  if (!_errors.empty()) throw ValidationError(model, _errors);
}

namespace detail {

Json timestamp_to_json(const Timestamp& t) { return format_iso_blank(t); }

bool read_bool(const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  if (v.is_number_integer()) {
    // 0 and 1 stand for false and true (store rows keep flags as integers).
    const auto i = v.get<std::int64_t>();
    if (i == 0 || i == 1) {
      out = i == 1;
      return true;
    }
  }
  return false;
}

bool read_int(const Json& v, std::int64_t& out) {
  // Tested first because is_number_integer is also true for unsigned values; read as signed, 2^63
  // would wrap to a negative number instead of being refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    // A float with no fraction is an integer (1.0 -> 1).
    const double d = v.get<double>();
    // The limit lies just below 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 gives 3,
    // while 2.5 and 9.2e18 itself are refused.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

bool read_double(const Json& v, double& out) {
  // Integers pass too, but JSON booleans are not numbers, so true is refused.
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  return false;
}

bool read_text(const Json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  return false;
}

bool read_timestamp(const Json& v, Timestamp& out) {
  if (!v.is_string()) return false;
  auto t = parse_iso(v.get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

std::string type_message(std::string_view expected) {
  return "Input should be " + std::string(expected);
}

void check_range(double& value, const Range& range, FieldReader& reader, const std::string& path, bool& ok) {
  const bool below = !(value >= range.lo);  // NaN fails both tests
  const bool above = !(value <= range.hi);
  if (!below && !above) return;
  if (reader.options().lenient) {
    double fixed;
    if (std::isnan(value)) {
      // A NaN goes to the upper bound, or to the lower one when there is no upper.
      fixed = std::isinf(range.hi) ? range.lo : range.hi;
    } else {
      fixed = vorna::clamp(value, range.lo, range.hi);
    }
    reader.note_clamped(path, value, fixed);
    value = fixed;
    return;
  }
  // ok is lowered here but not raised anywhere in this function, so the caller must start it as
  // true.
  ok = false;
  // value == value is false for NaN alone, which therefore gets the last message. With bounds 0
  // and 1, 1.5 gets the upper-bound message.
  if (below && value == value) {
    reader.add_error(path, "Input should be greater than or equal to " + bound_text(range.lo));
  } else if (above && value == value) {
    reader.add_error(path, "Input should be less than or equal to " + bound_text(range.hi));
  } else {
    reader.add_error(path, "Input should be a finite number within [" + bound_text(range.lo) + ", " +
                               bound_text(range.hi) + "]");
  }
}

}  // namespace detail

std::string content_fingerprint(std::string_view content) {
  if (!utf8_valid(content)) throw ParseError("content is not valid UTF-8");
  return md5_hex(py_strip_view(content));
}

}  // namespace vorna::core
