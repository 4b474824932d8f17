/*
 * Makes and removes a test's scratch directory and moves whole files in and out as raw bytes; the
 * throwing helpers report a failure, the others turn it into an empty result.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vorna::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorna-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and `pattern` holds
  // the real name only after it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // With an error_code a failed removal is dropped; the throwing overload could end the process
  // from inside a destructor.
  std::filesystem::remove_all(_path, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string read_file_or_empty(const std::filesystem::path& path) noexcept {
  try {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  } catch (...) {
    return {};
  }
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace vorna::testing
