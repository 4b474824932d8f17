// The release manifest, release package file names, the version order and
// the check of downloaded files.

#include <fstream>

#include <fmt/format.h>

#include "vorna/base/json.h"
#include "vorna/base/sha256.h"
#include "vorna/base/text.h"
#include "vorna/pkg/vpkg.h"
#include "vorna/update/update.h"
#include "vorna/update/update_internal.h"

namespace vorna::update {

namespace fs = std::filesystem;

// Turns a checksum manifest into a map from file name to SHA-256, reads distribution and version
// out of package names, and checks files on disk against such a map. The map from parse_checksums
// suits both latest_versions, which picks the newest version of a distribution, and
// verify_packages, which hashes the files. Bad input ends in an UpdateError; the parsers quote it
// through repr_of so that control characters show as escapes. Versions are compared as digit
// texts, so long numbers cannot overflow.
std::string repr_of(std::string_view text) { return python_repr(Json(std::string(text))); }

// Takes a decoded code point, not a byte: 0x85 here is U+0085, whereas a byte 0x85 can be part of
// another UTF-8 character.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// At a break, `at` is where it begins and pos already lies past it, so a line excludes its break.
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = utf8_next(text, pos);
    if (!is_line_break(cp)) continue;
    lines.emplace_back(text.substr(start, at - start));
    // CR LF counts as one break; otherwise it would add an empty line and shift the line numbers
    // in parse_checksums errors.
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    start = pos;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// A repeated key takes the new value but keeps its first position, and latest_versions depends on
// that order.
void OrderedMap::set(const std::string& key, const std::string& value) {
  for (auto& item : _items) {
    if (item.first == key) {
      item.second = value;
      return;
    }
  }
  _items.emplace_back(key, value);
}

const std::string* OrderedMap::find(std::string_view key) const {
  for (const auto& item : _items) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

// Null means dist has no entry; a pointer to an empty optional means it is listed without a
// version.
const std::optional<std::string>* Status::installed_version(std::string_view dist) const {
  for (const auto& entry : installed) {
    if (entry.first == dist) return &entry.second;
  }
  return nullptr;
}

OrderedMap parse_checksums(std::string_view text) {
  OrderedMap manifest;
  const std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string trimmed = py_strip(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::vector<std::string> fields = py_split(trimmed);
    // i counts blank and comment lines too, so the number matches the manifest text.
    if (fields.size() != 2) throw UpdateError(fmt::format("malformed checksum line {}: {}", i + 1, repr_of(line)));
    // verify_packages compares digests as exact text, so letter case is levelled here.
    const std::string digest = unicode_lower(fields[0]);
    const bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) throw UpdateError(fmt::format("malformed sha256 on line {}: {}", i + 1, repr_of(line)));
    manifest.set(fields[1], digest);
  }
  if (manifest.empty()) throw UpdateError("checksum manifest is empty");
  return manifest;
}

// "Vorna_Quill-1.4.0-1-debian12-x86_64.vpkg" gives {"vorna-quill", "1.4.0"}. Dashes separate the
// fields, so a dash within the name is written as an underscore; more than five fields pass.
std::pair<std::string, std::string> parse_package_filename(std::string_view filename) {
  if (!ends_with(filename, pkg::PKG_EXTENSION)) {
    throw UpdateError(fmt::format("not a release package file name ({} package expected): {}", pkg::PKG_EXTENSION,
                                  repr_of(filename)));
  }
  const std::string_view stem = filename.substr(0, filename.size() - pkg::PKG_EXTENSION.size());
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = stem.find('-', start);
    fields.push_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (fields.size() < 5) {
    throw UpdateError(fmt::format("malformed release package file name (fewer than five fields): {}", repr_of(filename)));
  }
  std::string dist(fields[0]);
  std::replace(dist.begin(), dist.end(), '_', '-');
  return {unicode_lower(dist), std::string(fields[1])};
}

// " v1.02rc1.x" gives {"1", "2", ""}: a piece keeps its leading digits minus leading zeros, so
// zero and a piece without digits are both "".
std::vector<std::string> _version_key(std::string_view version) {
  std::string text = py_strip(version);
  std::size_t skip = 0;
  while (skip < text.size() && text[skip] == 'v') ++skip;
  const std::string_view rest = std::string_view(text).substr(skip);
  std::vector<std::string> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view piece = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::size_t first = 0;
    while (first < digits && piece[first] == '0') ++first;
    key.emplace_back(piece.substr(first, digits - first));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

int compare_versions(std::string_view a, std::string_view b) {
  std::vector<std::string> ka = _version_key(a);
  std::vector<std::string> kb = _version_key(b);
  const std::size_t n = std::max(ka.size(), kb.size());
  // Missing pieces become "", the form of zero, so "1.2" equals "1.2.0".
  ka.resize(n);
  kb.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Digit texts without leading zeros: the longer is the greater number.
    if (ka[i].size() != kb[i].size()) return ka[i].size() > kb[i].size() ? 1 : -1;
    // At equal length, the text order of digits is their numeric order.
    if (ka[i] != kb[i]) return ka[i] > kb[i] ? 1 : -1;
  }
  return 0;
}

OrderedMap latest_versions(const OrderedMap& packages) {
  OrderedMap latest;
  for (const auto& [name, digest] : packages.items()) {
    auto [dist, version] = parse_package_filename(name);
    const std::string* recorded = latest.find(dist);
    // Only a strictly greater version replaces the recorded one, so of "1.2" then "1.2.0" the
    // first spelling stays.
    if (!recorded || compare_versions(version, *recorded) == 1) latest.set(dist, version);
  }
  return latest;
}

void verify_packages(const std::vector<fs::path>& paths, const OrderedMap& manifest) {
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    const std::string* expected = manifest.find(name);
    if (!expected) {
      throw UpdateError(fmt::format("{} is not in the release manifest; refusing to install it", name));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateError(fmt::format("cannot read the downloaded file {}", path.string()));
    Sha256Hasher hasher;
    std::string buffer(1 << 16, '\0');
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read can come up short and set the fail state; gcount still tells how many bytes
      // arrived, so the tail is hashed too.
      hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The loop also ends at a plain end of file; bad() singles out a read error, which would
    // otherwise surface as a checksum mismatch.
    if (in.bad()) throw UpdateError(fmt::format("cannot read the downloaded file {}", path.string()));
    const std::string actual = hasher.hex_digest();
    if (actual != *expected) {
      throw UpdateError(fmt::format("checksum mismatch for {}: the release manifest says {} but the downloaded file is {}",
                                    name, *expected, actual));
    }
  }
}

}  // namespace vorna::update
