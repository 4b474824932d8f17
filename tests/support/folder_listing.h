#pragma once

// What a folder holds, for tests that judge what a command left there.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorna::testing {

// The names in `dir`, sorted; none when it is not there.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// `names` joined by blanks, or "(nothing)".
std::string joined_names(const std::vector<std::string>& names);

// Every regular file below `dir` (its path relative to `dir`) with the
// SHA-256 of its bytes.
std::map<std::string, std::string> folder_digests(const std::filesystem::path& dir);

}  // namespace vorna::testing
