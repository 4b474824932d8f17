/*
 * Loads model files as raw bytes or JSON and gives typed access to the members of a JSON object.
 * Failures to open or parse a file, and members of the wrong type, surface as ModelLoadError with
 * the file path in the message. The typed getters share one lookup, so an absent member yields
 * nullopt while a mistyped one throws.
 */
#include "vorna/embeddings/model_files.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

std::string read_model_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelLoadError(fmt::format("{}: cannot be read", path.string()));
  std::ostringstream buffer;
  // An empty file sets failbit on buffer, not on in, so it comes back as an empty string.
  buffer << in.rdbuf();
  if (in.bad()) throw ModelLoadError(fmt::format("{}: read failed", path.string()));
  return buffer.str();
}

Json read_model_json(const std::filesystem::path& path) {
  const std::string text = read_model_file(path);
  try {
    return json_parse(text);
  } catch (const Error& e) {
    throw ModelLoadError(fmt::format("{}: not valid JSON: {}", path.string(), e.what()));
  }
}

ModelJson::ModelJson(Json json, std::filesystem::path file, std::string where)
    : _json(std::move(json)), _file(std::move(file)), _where(std::move(where)) {
  if (!_json.is_object()) {
    throw ModelLoadError(fmt::format("{}: {}not a JSON object", _file.string(), _where.empty() ? "" : _where + " is "));
  }
}

ModelJson ModelJson::read(const std::filesystem::path& path) { return ModelJson(read_model_json(path), path); }

// Must throw on every path: the getters go straight on to convert the value after calling it. With
// _where "a" and key "b" the message reads: path: a: "b" is too large.
void ModelJson::fail(std::string_view key, std::string_view why) const {
  throw ModelLoadError(
      fmt::format("{}: {}\"{}\" {}", _file.string(), _where.empty() ? "" : _where + ": ", key, why));
}

// An explicit null counts as absent. The pointer refers into _json, so it must not outlive this
// object.
const Json* ModelJson::member(std::string_view key) const {
  auto it = _json.find(key);
  if (it == _json.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> ModelJson::text(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) fail(key, "is not a string");
  return v->get<std::string>();
}

std::optional<bool> ModelJson::flag(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) fail(key, "is not true or false");
  return v->get<bool>();
}

std::optional<std::int64_t> ModelJson::integer(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr) return std::nullopt;
  if (!json_big_integer(*v).empty()) fail(key, "is too large");
  if (v->is_number_unsigned()) {
    // Checked before the cast: 9223372036854775807 passes, while 9223372036854775808 would not fit
    // in int64_t.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "is too large");
    }
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  // A value written as 3.0 is a float and fails here, though number() accepts it.
  if (!v->is_number_integer()) fail(key, "is not an integer");
  return v->get<std::int64_t>();
}

std::optional<double> ModelJson::number(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr) return std::nullopt;
  // Tokenizers without a limit of their own write a huge integer sentinel.
  if (const std::string digits = json_big_integer(*v); !digits.empty()) return std::strtod(digits.c_str(), nullptr);
  if (!v->is_number()) fail(key, "is not a number");
  return v->get<double>();
}

}  // namespace vorna::embeddings
