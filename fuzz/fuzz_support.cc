/*
 * Cuts one fuzz input into views and writes such views to disk for readers that need a real file.
 * The views point into the caller's buffer and must not outlive it. The scratch path is fixed on
 * first use and shared by later calls.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "vorna/base/log.h"

namespace vorna::fuzz {

namespace {

constexpr std::string_view kSeparator = "\n=====\n";

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace

std::vector<std::string_view> split_parts(std::string_view data, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  // With max_parts 2, "a\n=====\nb\n=====\nc" gives "a" and "b\n=====\nc"; even 0 gives one part.
  while (parts.size() + 1 < max_parts) {
    const std::size_t at = data.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(data.substr(0, at));
    data.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(data);
  return parts;
}

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorna-fuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit(remove_scratch);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the check below also catches a late write error.
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

void quiet_logs() { configure_logging("CRITICAL"); }

}  // namespace vorna::fuzz
