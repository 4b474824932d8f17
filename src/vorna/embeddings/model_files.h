#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/json.h"

namespace vorna::embeddings {

// Whole-file reads of a model directory's files. Both throw ModelLoadError
// naming the file when it is missing or unreadable; read_model_json also
// when the text is not JSON.
std::string read_model_file(const std::filesystem::path& path);
Json read_model_json(const std::filesystem::path& path);

// One JSON object of a model's files, with checked reads of its members:
// the one way the loaders read what a model file says. Each reader returns
// nothing for a member that is absent or null, and throws ModelLoadError
// naming the file (and `where` in it) and the member when the member has
// another type. A model file comes from outside: a wrong type is a load
// error, never an exception of the JSON library.
// Thread-safety: immutable; any thread may read it.
class ModelJson {
 public:
  // Throws ModelLoadError when `json` is not an object. `where` names the
  // object inside the file in messages ("entry 2"); empty for the top level.
  ModelJson(Json json, std::filesystem::path file, std::string where = {});

  // Reads `path` as one JSON object. Throws ModelLoadError.
  static ModelJson read(const std::filesystem::path& path);

  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  // A JSON integer that fits 64 bits.
  std::optional<std::int64_t> integer(std::string_view key) const;
  // Any JSON number.
  std::optional<double> number(std::string_view key) const;
  // The member as it stands, for members of several allowed forms; null
  // when absent.
  const Json* member(std::string_view key) const;

  // Throws ModelLoadError naming the file, the object and `key`, with `why`.
  [[noreturn]] void fail(std::string_view key, std::string_view why) const;

  const std::filesystem::path& file() const { return _file; }
  const Json& json() const { return _json; }

 private:
  Json _json;
  std::filesystem::path _file;
  std::string _where;
};

}  // namespace vorna::embeddings
