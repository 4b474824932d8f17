#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::testing {

// A fresh directory under the system temp dir, removed with everything in it
// when the object goes away. One per test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(std::string_view name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The whole of the file at `path`, or empty when it cannot be read (a
// process's /proc entry that went, a log not yet made).
std::string read_file_or_empty(const std::filesystem::path& path) noexcept;
// The file's size in bytes, or 0 when there is none (a log not made yet).
std::uintmax_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace vorna::testing
