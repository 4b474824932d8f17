/*
 * Walks up from the running program's own file to the nearest folder with a CMake cache, then
 * reads that cache for the source folder. Each answer is worked out on first use and kept until
 * the process ends; a search that throws keeps nothing, so the next call searches again.
 */
#include "build_tree.h"

#include <fstream>
#include <system_error>

#include "vorna/base/error.h"

namespace vorna::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheFile = "CMakeCache.txt";

fs::path find_build_tree() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot tell where the running program is: " + ec.message());
  // For /w/out/bin/t this tries /w/out/bin, /w/out, /w and /. The root is its own parent, so
  // without the check below the loop would not end.
  for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / kCacheFile, ec)) return dir;
    if (dir == dir.root_path()) break;
  }
  throw Error("no build tree holds " + self.string() + ": no folder above it has a " + std::string(kCacheFile));
}

fs::path find_source_tree() {
  // The cache's own record of the folder it was configured from.
  constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::ifstream cache(build_tree() / kCacheFile);
  std::string line;
  while (std::getline(cache, line)) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  throw Error("the build tree's " + std::string(kCacheFile) + " at " + build_tree().string() + " names no source tree");
}

}  // namespace

const fs::path& build_tree() {
  static const fs::path tree = find_build_tree();
  return tree;
}

std::string built(std::string_view relative) { return (build_tree() / relative).lexically_normal().string(); }

const fs::path& source_tree() {
  static const fs::path tree = find_source_tree();
  return tree;
}

}  // namespace vorna::testing
