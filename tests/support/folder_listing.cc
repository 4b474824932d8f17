/*
 * Lists and hashes folder contents in an order that does not depend on the file system, so that
 * results can be compared directly.
 */
#include "folder_listing.h"

#include <algorithm>
#include <system_error>

#include "temp_dir.h"
#include "vorna/base/text.h"

namespace vorna::testing {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing folder gives an empty list and a failure midway keeps the names
  // read so far. folder_digests uses the throwing form instead.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text.empty() ? "(nothing)" : text;
}

std::map<std::string, std::string> folder_digests(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), dir).string()] = sha256_hex(read_file(entry.path()));
  }
  return files;
}

}  // namespace vorna::testing
