#include "vorna/storage/store_files.h"

#include <array>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "vorna/base/store_lock.h"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> SQLITE_SIDE_SUFFIXES = {"-wal", "-shm", "-journal"};
constexpr std::string_view COLD_SUFFIX = ".cold";

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void add_database_files(const fs::path& base, std::vector<fs::path>& files) {
  files.push_back(base);
  for (std::string_view suffix : SQLITE_SIDE_SUFFIXES) files.push_back(with_suffix(base, suffix));
}

// Whether `path` is a file that starts as every SQLite database does.
bool is_sqlite_database(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> header{};
  in.read(header.data(), header.size());
  return in.gcount() == static_cast<std::streamsize>(header.size()) &&
         std::string_view(header.data(), header.size()) == std::string_view("SQLite format 3\0", 16);
}

}  // namespace

std::vector<fs::path> store_owned_files(const fs::path& db_path) {
  std::vector<fs::path> bases = {fs::absolute(db_path).lexically_normal()};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(db_path, ec);
  if (!ec && resolved != bases.front()) bases.push_back(resolved);
  std::vector<fs::path> files;
  for (const fs::path& base : bases) {
    add_database_files(base, files);
    files.push_back(StoreLock::lock_path(base));
    add_database_files(with_suffix(base, COLD_SUFFIX), files);
  }
  return files;
}

bool names_store_file(const fs::path& path, const fs::path& db_path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = fs::absolute(path).lexically_normal();
  const bool exists = fs::exists(path, ec);
  for (const fs::path& file : store_owned_files(db_path)) {
    fs::path other = fs::weakly_canonical(file, ec);
    if (!ec && other == resolved) return true;
    if (exists && fs::exists(file, ec) && fs::equivalent(file, path, ec) && !ec) return true;
  }
  return false;
}

std::optional<fs::path> store_owning_side_file(const fs::path& path) {
  const std::string text = path.string();
  auto strip = [&](std::string_view suffix) -> std::optional<fs::path> {
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return std::nullopt;
    }
    return fs::path(text.substr(0, text.size() - suffix.size()));
  };
  std::vector<fs::path> candidates;
  for (std::string_view suffix : SQLITE_SIDE_SUFFIXES) {
    // The sidecar's own side files belong to the store beside it.
    if (auto store = strip(std::string(COLD_SUFFIX) + std::string(suffix))) candidates.push_back(*store);
    if (auto base = strip(suffix)) candidates.push_back(*base);
  }
  if (auto base = strip(COLD_SUFFIX)) candidates.push_back(*base);
  if (auto base = strip(".lock"); base && StoreLock::lock_path(*base) == path) candidates.push_back(*base);
  for (const fs::path& base : candidates) {
    if (is_sqlite_database(base)) return base;
  }
  return std::nullopt;
}

}  // namespace vorna::storage
