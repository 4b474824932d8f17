#pragma once

// Where a test or benchmark program finds the programs and files of the
// build it belongs to, at run time: the build tree is the nearest folder
// above the running program that holds CMake's cache, and the source tree
// is the one that cache names. Nothing of either path is compiled in, so
// two clones of the repository compile the same text (and share the
// compiler cache).

#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::testing {

// The build tree the running program was built in. Throws vorna::Error
// when no folder above the program holds a CMakeCache.txt.
const std::filesystem::path& build_tree();

// The path of `relative`, a path from the build tree's top (as the build
// gives a program's place: "apps/vorna"), in the running program's build
// tree.
std::string built(std::string_view relative);

// The source tree the build tree was configured from. Throws vorna::Error
// when the build tree's cache does not name it.
const std::filesystem::path& source_tree();

}  // namespace vorna::testing
