#include "vorna/interchange/export_reader.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vorna/base/gzip.h"
#include "vorna/base/private_file.h"
#include "vorna/base/sha256.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/interchange/export_format.h"

namespace vorna {

namespace {

namespace fs = std::filesystem;

// The first bytes of every backup container.
constexpr std::string_view BACKUP_MAGIC = "VORNABAK";

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::vector<std::string_view> retained_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    if (!piece.empty() && !is_blank(piece)) lines.push_back(piece);
    start = end + 1;
  }
  return lines;
}

// Lines a parsing thread takes at a time.
constexpr std::size_t kParseChunk = 512;

// Decodes and parses one line; a parse failure becomes ExportFileError with
// `prefix` and the parser's description.
Json parse_line(std::string_view line, const std::string& prefix) {
  if (!utf8_valid(line)) throw InvalidValueError("a line of the import file is not valid UTF-8");
  Json value;
  try {
    value = json_parse(line);
  } catch (const JsonError& error) {
    throw ExportFileError(prefix + error.what());
  }
  if (!value.is_object()) throw WrongTypeError("a line of the import file is not a JSON object");
  return value;
}

// How a member shows in a message: Python's repr of the value, "None" when absent.
std::string quoted(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? "None" : python_repr(*it);
}

bool is_text(const Json& obj, const char* key, std::string_view expected) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A count member as a number (true and false count as 1 and 0); nothing
// when it is absent or not a number.
std::optional<double> count_value(const Json& obj, const char* key, bool absent_is_zero) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent_is_zero ? std::optional<double>(0.0) : std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_float()) return it->get<double>();
  return std::nullopt;
}

std::string count_shown(const Json& obj, const char* key, bool absent_is_zero) {
  if (!obj.contains(key)) return absent_is_zero ? "0" : "None";
  return python_repr(obj.at(key));
}

void check_count(const Json& header, const Json& footer, const char* key, std::size_t actual, const char* label,
                 bool absent_is_zero) {
  auto h = count_value(header, key, absent_is_zero);
  auto f = count_value(footer, key, absent_is_zero);
  // Big integers parse as values json_big_integer recognises; they never
  // equal a count held in memory.
  bool big = !json_big_integer(header.value(key, Json())).empty() || !json_big_integer(footer.value(key, Json())).empty();
  double n = static_cast<double>(actual);
  if (big || !h || !f || *h != n || *f != n) {
    throw ExportFileError(std::string(label) + " count mismatch (header " + count_shown(header, key, absent_is_zero) +
                          ", footer " + count_shown(footer, key, absent_is_zero) + ", actual " +
                          std::to_string(actual) + ")");
  }
}

enum class RecordKind { NODE, EDGE, TOMBSTONE, OTHER };

// The kind a body line's "record" names; for a known kind the member is
// taken out of `record`, for any other it stays to be shown.
RecordKind take_kind(Json& record) {
  auto it = record.find("record");
  if (it == record.end() || !it->is_string()) return RecordKind::OTHER;
  const std::string& kind = it->get_ref<const std::string&>();
  RecordKind found = RecordKind::OTHER;
  if (kind == "node") {
    found = RecordKind::NODE;
  } else if (kind == "edge") {
    found = RecordKind::EDGE;
  } else if (kind == "tombstone") {
    found = RecordKind::TOMBSTONE;
  }
  if (found != RecordKind::OTHER) record.erase(it);
  return found;
}

std::string id_key(const Json& record) {
  auto it = record.find("id");
  return it == record.end() ? std::string("null") : _dumps(*it);
}

}  // namespace

VerifiedExport _read_and_verify(const std::string& in_path, ProgressSink* progress) {
  std::error_code ec;
  if (!fs::exists(in_path, ec)) {
    std::string sibling = in_path + ".gz";
    if (fs::exists(sibling, ec)) {
      throw ExportFileError("import file not found: " + in_path + ". There is a " +
                            fs::path(sibling).filename().string() +
                            " next to it: an export is always compressed. Try --in " + sibling);
    }
    throw ExportFileError("import file not found: " + in_path);
  }
  std::string bytes;
  try {
    bytes = read_whole_file(in_path);
  } catch (const fs::filesystem_error& error) {
    throw Error("could not read " + in_path + ": " + error.code().message());
  }
  return _verify_export_bytes(std::move(bytes), in_path, progress);
}

VerifiedExport _verify_export_bytes(std::string bytes, const std::string& shown_name, ProgressSink* progress) {
  if (std::string_view(bytes).substr(0, BACKUP_MAGIC.size()) == BACKUP_MAGIC) {
    throw ExportFileError(shown_name +
                          " is a backup, not an export. Backups are encrypted and only Vorna opens them: use "
                          "'vorna restore' for this file.");
  }
  if (is_gzip(bytes)) {
    try {
      bytes = gzip_decompress(bytes);
    } catch (const GzipTooLarge& error) {
      throw ExportFileError(shown_name + " is refused: " + error.what());
    }
  }

  std::vector<std::string_view> lines = retained_lines(bytes);
  if (lines.size() < 2) throw ExportFileError("import file is empty or truncated (no header/footer)");

  VerifiedExport out;
  out.header = parse_line(lines.front(), "header line is not valid JSON: ");
  const Json& header = out.header;
  if (!is_text(header, "record", "header") || !is_text(header, "format", FORMAT_NAME)) {
    throw ExportFileError("not an vorna-export file (bad or missing header)");
  }
  bool supported = false;
  for (auto version : SUPPORTED_IMPORT_VERSIONS) supported = supported || is_text(header, "format_version", version);
  if (!supported) {
    std::string versions;
    for (auto version : SUPPORTED_IMPORT_VERSIONS) versions += (versions.empty() ? "" : ", ") + std::string(version);
    throw ExportFileError("unsupported format version " + quoted(header, "format_version") +
                          "; this tool reads versions " + versions);
  }

  Json footer = parse_line(lines.back(), "footer line is not valid JSON: ");
  if (!is_text(footer, "record", "footer") || !footer.contains("sha256")) {
    throw ExportFileError("missing or invalid footer (file may be truncated)");
  }

  // The records are parsed and sorted by kind on every core the process
  // may use, a chunk of lines at a time, while one more thread takes the
  // digest over the lines; they are then taken in file order on this
  // thread, so the first bad line is the one reported, as one line after
  // another.
  const std::size_t records = lines.size() - 2;
  progress_begin(progress, "reading the records", static_cast<std::int64_t>(records));
  std::vector<Json> parsed(records);
  std::vector<RecordKind> kinds(records, RecordKind::OTHER);
  std::vector<std::exception_ptr> failed(records);
  std::atomic<std::size_t> done{0};
  Sha256Hasher digest;
  {
    std::jthread digesting([&] {
      digest.update(digest_header_text(header));
      for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        digest.update(lines[i]);
        digest.update("\n");
      }
    });
    run_in_chunks(records, usable_cores(), kParseChunk, "import-parse", [&](std::size_t begin, std::size_t end) {
      for (std::size_t at = begin; at < end; ++at) {
        try {
          parsed[at] = parse_line(lines[at + 1], "corrupt record line: ");
          kinds[at] = take_kind(parsed[at]);
        } catch (...) {
          failed[at] = std::current_exception();
        }
      }
      progress_advance(progress, static_cast<std::int64_t>(done.fetch_add(end - begin) + (end - begin)));
    });
  }
  for (std::size_t at = 0; at < records; ++at) {
    if (failed[at]) std::rethrow_exception(failed[at]);
    switch (kinds[at]) {
      case RecordKind::NODE:
        out.nodes.push_back(std::move(parsed[at]));
        break;
      case RecordKind::EDGE:
        out.edges.push_back(std::move(parsed[at]));
        break;
      case RecordKind::TOMBSTONE:
        out.tombstones.push_back(std::move(parsed[at]));
        break;
      case RecordKind::OTHER:
        throw ExportFileError("unknown record type " + quoted(parsed[at], "record"));
    }
  }
  const Json& stated = footer["sha256"];
  if (!stated.is_string() || stated.get_ref<const std::string&>() != digest.hex_digest()) {
    throw ExportFileError("content digest mismatch: the file is corrupt or was tampered with, so nothing was imported");
  }

  check_count(header, footer, "node_count", out.nodes.size(), "node", false);
  check_count(header, footer, "edge_count", out.edges.size(), "edge", false);
  check_count(header, footer, "tombstone_count", out.tombstones.size(), "tombstone", true);

  std::set<std::string> tombstone_ids;
  for (const auto& record : out.tombstones) tombstone_ids.insert(id_key(record));
  std::set<std::string> both;
  // Without tombstones no node can contradict one.
  if (!tombstone_ids.empty()) {
    for (const auto& record : out.nodes) {
      std::string key = id_key(record);
      if (tombstone_ids.count(key) > 0) both.insert(key);
    }
  }
  if (!both.empty()) {
    throw ExportFileError(std::to_string(both.size()) +
                          " id(s) appear as BOTH a node and a tombstone -- the file is contradictory, so nothing was "
                          "imported");
  }
  return out;
}

}  // namespace vorna
