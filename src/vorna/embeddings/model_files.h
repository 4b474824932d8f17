#pragma once

#include <filesystem>
#include <string>

#include "vorna/base/json.h"

namespace vorna::embeddings {

// Whole-file reads of a model directory's files. Both throw ModelLoadError
// naming the file when it is missing or unreadable; read_model_json also
// when the text is not JSON.
std::string read_model_file(const std::filesystem::path& path);
Json read_model_json(const std::filesystem::path& path);

}  // namespace vorna::embeddings
