// Release package files as vorna-pkg reads them: gzip'd input is read as a
// whole package (size-capped) and extracted into a fresh directory, input
// that begins with "{" goes to the package index reader, other input to the
// ustar reader alone. Each gives a result or PkgError; nothing is ever
// written outside the extraction directory.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/gzip.h"
#include "vorna/pkg/vpkg.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  const std::string_view bytes = fuzz::as_text(data, size);
  if (!bytes.empty() && bytes.front() == '{') {
    try {
      for (const pkg::IndexEntry& e : pkg::parse_index(bytes, "index.json")) {
        const std::string& name = e.file_name;
        if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) std::abort();
        if (e.sha256 && e.sha256->size() != 64) std::abort();
      }
    } catch (const pkg::PkgError&) {
    }
    return 0;
  }
  if (!is_gzip(bytes)) {
    try {
      for (const pkg::TarMember& m : pkg::read_ustar(bytes)) {
        if (m.path.empty() || m.path.front() == '/' || m.mode > 0777) std::abort();
      }
    } catch (const pkg::PkgError&) {
    }
    return 0;
  }
  pkg::Package package;
  try {
    package = pkg::read_package(bytes, 8u << 20);
  } catch (const pkg::PkgError&) {
    return 0;
  }
  const fs::path root = fuzz::scratch_dir() / "vpkg";
  const fs::path dir = root / "tree";
  fs::remove_all(root);
  fs::create_directories(dir);
  try {
    pkg::extract_package(package, dir);
  } catch (const std::exception&) {
    // A file where a directory must go (or the reverse) cannot be extracted.
  }
  // Everything written is inside the tree.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != dir) std::abort();
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink()) std::abort();
  }
  fs::remove_all(root);
  return 0;
}
