#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vorna::crypto {

// The system's shared-library lookup for short library names ("oqs" ->
// liboqs.so): the directories of LD_LIBRARY_PATH first, then the system's
// library cache as `ldconfig -p` lists it. Paths in that order; an error
// while asking counts as nothing found. Never throws.
std::vector<std::filesystem::path> system_library_lookup(std::initializer_list<std::string_view> short_names);

// The cache part alone: the `ldconfig -p` entries whose file name is one of
// `file_names`.
std::vector<std::filesystem::path> ldconfig_lookup(const std::vector<std::string>& file_names);

}  // namespace vorna::crypto
