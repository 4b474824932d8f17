/*
 * Turns short library names into file names and collects the existing matches, library path
 * directories first and cache entries after them, keeping what was found if a step throws.
 */
#include "vorna/security/crypto/pq_system_lookup.h"

#include <string>

#include "vorna/base/env.h"

namespace vorna::crypto {

std::vector<std::filesystem::path> system_library_lookup(std::initializer_list<std::string_view> short_names) {
  std::vector<std::string> file_names;
  for (auto name : short_names) file_names.push_back("lib" + std::string(name) + ".so");
  std::vector<std::filesystem::path> found;
  try {
    std::string paths = env_get("LD_LIBRARY_PATH").value_or("");
    std::size_t start = 0;
    // With "a:b" the passes take "a" (start 0) and "b" (start 2), then start becomes 4, past the
    // size of 3. Empty entries are skipped, not read as the current directory.
    while (start <= paths.size()) {
      std::size_t end = paths.find(':', start);
      if (end == std::string::npos) end = paths.size();
      std::string dir = paths.substr(start, end - start);
      if (!dir.empty()) {
        for (const auto& file : file_names) {
          std::error_code ec;
          std::filesystem::path candidate = std::filesystem::path(dir) / file;
          if (std::filesystem::exists(candidate, ec)) found.push_back(candidate);
        }
      }
      start = end + 1;
    }
    for (auto& p : ldconfig_lookup(file_names)) found.push_back(std::move(p));
  } catch (...) {
    // The lookup is best effort: an error means nothing more was found.
  }
  return found;
}

}  // namespace vorna::crypto
