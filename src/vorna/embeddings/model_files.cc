#include "vorna/embeddings/model_files.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

std::string read_model_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelLoadError(fmt::format("{}: cannot be read", path.string()));
  std::ostringstream buffer;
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

}  // namespace vorna::embeddings
