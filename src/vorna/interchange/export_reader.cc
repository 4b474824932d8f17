#include "vorna/interchange/export_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <exception>
#include <filesystem>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/id_print_set.h"
#include "vorna/base/private_file.h"
#include "vorna/base/sha256.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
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

namespace {

std::string refused_name_message(const std::string& shown_name) {
  return shown_name +
         " is a backup, not an export. Backups are encrypted and only Vorna opens them: use 'vorna restore' for "
         "this file.";
}

// Body lines parsed together, on every core.
constexpr std::size_t kParseBatch = 2048;
// Text read from an export file at a time.
constexpr std::size_t kReadPiece = 1 << 20;

// A batch's lines as parsed, on every core: each record (less its kind's
// member), its kind, the print of its id for a node or a tombstone, and
// the refusal of a line that is not a record.
struct ParsedBatch {
  std::vector<ExportRecord> records;
  std::vector<RecordKind> kinds;
  std::vector<IdPrint> prints;
  std::vector<std::exception_ptr> failed;
};

}  // namespace

struct ExportStreamReader::State {
  std::string shown_name;
  Sink sink;
  ProgressSink* progress = nullptr;

  std::string partial;               // the bytes after the last line end
  std::optional<std::string> first;  // the header line, kept until a second line shows
  std::optional<std::string> held;   // the last retained line: the footer, or a body line
  bool header_checked = false;
  Json header;

  std::vector<std::string> batch;  // body lines not yet parsed
  std::exception_ptr body_failure;  // the first bad body line's refusal
  Sha256Hasher digest;
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::size_t tombstones = 0;
  std::int64_t parsed_count = 0;
  std::future<ParsedBatch> pending;  // the parse of the last batch, while the next one is read
  // The ids met, as prints: an export of a million memories is read
  // without holding each id as text.
  IdPrintSet node_ids;
  std::vector<IdPrint> tombstone_ids;

  void check_header() {
    header = parse_line(*first, "header line is not valid JSON: ");
    first.reset();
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
    header_checked = true;
    digest.update(digest_header_text(header));
    std::int64_t stated = 0;
    for (const char* key : {"node_count", "edge_count", "tombstone_count"}) {
      auto count = count_value(header, key, true);
      if (count && *count > 0 && *count < 1e15) stated += static_cast<std::int64_t>(*count);
    }
    if (auto count = count_value(header, "node_count", true); count && *count > 0 && *count < 1e15) {
      node_ids = IdPrintSet(static_cast<std::uint64_t>(*count));
    }
    progress_begin(progress, "reading the records", stated);
  }

  // Parses `lines` on every core. With `keep` false the records themselves
  // are let go of there (only their kinds and ids are needed), save one
  // of no known kind, which its refusal shows.
  static ParsedBatch parse_lines(std::vector<std::string> lines, bool keep) {
    ParsedBatch out;
    out.records.resize(lines.size());
    out.kinds.assign(lines.size(), RecordKind::OTHER);
    out.prints.resize(lines.size());
    out.failed.resize(lines.size());
    run_in_chunks(lines.size(), usable_cores(), kParseChunk, "import-parse", [&](std::size_t begin, std::size_t end) {
      for (std::size_t at = begin; at < end; ++at) {
        try {
          Json& value = out.records[at].value;
          value = parse_line(lines[at], "corrupt record line: ");
          const RecordKind kind = take_kind(value);
          out.kinds[at] = kind;
          if (kind == RecordKind::NODE || kind == RecordKind::TOMBSTONE) out.prints[at] = id_print(id_key(value));
          if (!keep && kind != RecordKind::OTHER) Json().swap(value);
        } catch (...) {
          out.failed[at] = std::current_exception();
        }
        std::string().swap(lines[at]);
      }
    });
    return out;
  }

  // Starts the parse of the batch beside the handing on of the batch
  // before it and the reading of the lines after it.
  void parse_batch() {
    if (batch.empty()) return;
    if (body_failure) {
      batch.clear();
      return;
    }
    std::vector<std::string> lines = std::exchange(batch, {});
    batch.reserve(kParseBatch);
    const bool keep = static_cast<bool>(sink);
    std::future<ParsedBatch> before = std::move(pending);
    try {
      pending = std::async(std::launch::async, [lines = std::move(lines), keep]() mutable {
        set_thread_name("import-parse");
        return parse_lines(std::move(lines), keep);
      });
    } catch (const std::system_error&) {
      // No thread to be had: parsed here, in order.
      if (before.valid()) deliver(before.get());
      deliver(parse_lines(std::move(lines), keep));
      return;
    }
    if (before.valid()) deliver(before.get());
  }

  // Hands on the batch whose parse was started last, once it is done.
  void deliver_pending() {
    if (!pending.valid()) return;
    std::future<ParsedBatch> done = std::move(pending);
    deliver(done.get());
  }

  // Counts a parsed batch's records and hands them on in order, up to the
  // first bad line; nothing of a batch after a bad line is handed on.
  void deliver(ParsedBatch parsed) {
    if (body_failure) return;
    std::vector<ExportRecord>& records = parsed.records;
    std::size_t kept = 0;
    for (; kept < records.size(); ++kept) {
      if (parsed.failed[kept]) {
        body_failure = parsed.failed[kept];
        break;
      }
      ExportRecord& record = records[kept];
      switch (parsed.kinds[kept]) {
        case RecordKind::NODE:
          record.kind = ExportRecordKind::NODE;
          ++nodes;
          node_ids.insert(parsed.prints[kept]);
          break;
        case RecordKind::EDGE:
          record.kind = ExportRecordKind::EDGE;
          ++edges;
          break;
        case RecordKind::TOMBSTONE:
          record.kind = ExportRecordKind::TOMBSTONE;
          ++tombstones;
          tombstone_ids.push_back(parsed.prints[kept]);
          break;
        case RecordKind::OTHER:
          body_failure = std::make_exception_ptr(
              ExportFileError("unknown record type " + quoted(record.value, "record")));
          break;
      }
      if (body_failure) break;
    }
    records.resize(kept);
    parsed_count += static_cast<std::int64_t>(kept);
    if (!records.empty() && sink) sink(records, header);
    progress_advance(progress, parsed_count);
  }

  void body_line(std::string line) {
    if (body_failure) return;
    digest.update(line);
    digest.update("\n");
    batch.push_back(std::move(line));
    if (batch.size() >= kParseBatch) parse_batch();
  }

  void line(std::string_view piece) {
    if (piece.empty() || is_blank(piece)) return;
    if (!first && !header_checked) {
      first.emplace(piece);
      return;
    }
    if (!header_checked) check_header();
    if (held) body_line(std::move(*held));
    held.emplace(piece);
  }
};

ExportStreamReader::ExportStreamReader(std::string shown_name, Sink sink, ProgressSink* progress)
    : _state(std::make_unique<State>()) {
  _state->shown_name = std::move(shown_name);
  _state->sink = std::move(sink);
  _state->progress = progress;
}

ExportStreamReader::~ExportStreamReader() = default;

const Json& ExportStreamReader::header() const { return _state->header; }

void ExportStreamReader::feed(std::string_view bytes) {
  State& state = *_state;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      state.partial.append(bytes);
      return;
    }
    if (state.partial.empty()) {
      state.line(bytes.substr(0, end));
    } else {
      state.partial.append(bytes.substr(0, end));
      std::string whole = std::move(state.partial);
      state.partial.clear();
      state.line(whole);
    }
    bytes.remove_prefix(end + 1);
  }
}

void ExportStreamReader::finish() {
  State& state = *_state;
  if (!state.partial.empty()) {
    std::string rest = std::move(state.partial);
    state.partial.clear();
    state.line(rest);
  }
  if (!state.held) throw ExportFileError("import file is empty or truncated (no header/footer)");
  Json footer = parse_line(*state.held, "footer line is not valid JSON: ");
  state.held.reset();
  if (!is_text(footer, "record", "footer") || !footer.contains("sha256")) {
    throw ExportFileError("missing or invalid footer (file may be truncated)");
  }
  state.parse_batch();
  state.deliver_pending();
  if (state.body_failure) std::rethrow_exception(state.body_failure);
  const Json& stated = footer["sha256"];
  if (!stated.is_string() || stated.get_ref<const std::string&>() != state.digest.hex_digest()) {
    throw ExportFileError("content digest mismatch: the file is corrupt or was tampered with, so nothing was imported");
  }
  const Json& header = state.header;
  check_count(header, footer, "node_count", state.nodes, "node", false);
  check_count(header, footer, "edge_count", state.edges, "edge", false);
  check_count(header, footer, "tombstone_count", state.tombstones, "tombstone", true);
  std::size_t both = 0;
  std::vector<IdPrint>& tombstone_ids = state.tombstone_ids;
  std::sort(tombstone_ids.begin(), tombstone_ids.end(), [](const IdPrint& a, const IdPrint& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  });
  tombstone_ids.erase(std::unique(tombstone_ids.begin(), tombstone_ids.end()), tombstone_ids.end());
  for (const IdPrint& print : tombstone_ids) both += state.node_ids.contains(print) ? 1 : 0;
  if (both != 0) {
    throw ExportFileError(std::to_string(both) +
                          " id(s) appear as BOTH a node and a tombstone -- the file is contradictory, so nothing was "
                          "imported");
  }
}

namespace {

void refuse_missing(const std::string& in_path) {
  std::error_code ec;
  if (fs::exists(in_path, ec)) return;
  std::string sibling = in_path + ".gz";
  if (fs::exists(sibling, ec)) {
    throw ExportFileError("import file not found: " + in_path + ". There is a " +
                          fs::path(sibling).filename().string() +
                          " next to it: an export is always compressed. Try --in " + sibling);
  }
  throw ExportFileError("import file not found: " + in_path);
}

}  // namespace

std::optional<std::string> export_file_kind_problem(const std::string& in_path) {
  constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
  constexpr std::size_t kHead = 4096;
  UniqueFd fd(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string head(kHead, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  constexpr std::string_view advice = ": give the file 'vorna export' wrote (its name ends in .jsonl.gz)";
  if (head.starts_with(kSqliteMagic)) {
    return in_path + " is a database, not an export" + std::string(advice) +
           ". The memories of another program's database come in with 'vorna switch'.";
  }
  if (head.starts_with(BACKUP_MAGIC) || is_gzip(head)) return std::nullopt;
  // An export's lines are JSON objects: its first byte past blanks opens one.
  const std::size_t first = head.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || head[first] == '{') return std::nullopt;
  return in_path + " is not a Vorna export (it holds text, not the records an export holds)" + std::string(advice) +
         ".";
}

Json _stream_export_file(const std::string& in_path, const ExportStreamReader::Sink& sink, ProgressSink* progress) {
  refuse_missing(in_path);
  UniqueFd fd(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error("could not read " + in_path + ": " + std::strerror(errno));
  struct stat info {};
  const std::uint64_t size = ::fstat(fd.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  auto read_piece = [&](std::string& out) {
    out.resize(kReadPiece);
    for (;;) {
      const ssize_t n = ::read(fd.get(), out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("could not read " + in_path + ": " + std::strerror(errno));
      out.resize(static_cast<std::size_t>(n));
      return n > 0;
    }
  };
  std::string piece;
  // The first bytes say what the file is: a piece holds them unless the
  // file is shorter.
  std::string start;
  while (start.size() < BACKUP_MAGIC.size() && read_piece(piece)) start += piece;
  if (std::string_view(start).substr(0, BACKUP_MAGIC.size()) == BACKUP_MAGIC) {
    throw ExportFileError(refused_name_message(in_path));
  }
  ExportStreamReader reader(in_path, sink, progress);
  if (!is_gzip(start)) {
    reader.feed(start);
    while (read_piece(piece)) reader.feed(piece);
    reader.finish();
    return reader.header();
  }
  try {
    GzipInflater gunzip(gzip_inflate_ratio_limit(size), [&reader](std::string_view bytes) { reader.feed(bytes); });
    gunzip.feed(start);
    while (read_piece(piece)) gunzip.feed(piece);
    gunzip.finish();
  } catch (const GzipTooLarge& error) {
    throw ExportFileError(in_path + " is refused: " + error.what());
  }
  reader.finish();
  return reader.header();
}

VerifiedExport _read_and_verify(const std::string& in_path, ProgressSink* progress) {
  refuse_missing(in_path);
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
    throw ExportFileError(refused_name_message(shown_name));
  }
  if (is_gzip(bytes)) {
    try {
      bytes = gzip_decompress(bytes);
    } catch (const GzipTooLarge& error) {
      throw ExportFileError(shown_name + " is refused: " + error.what());
    }
  }
  VerifiedExport out;
  ExportStreamReader reader(
      shown_name,
      [&out](std::vector<ExportRecord>& batch, const Json&) {
        for (ExportRecord& record : batch) {
          switch (record.kind) {
            case ExportRecordKind::NODE:
              out.nodes.push_back(std::move(record.value));
              break;
            case ExportRecordKind::EDGE:
              out.edges.push_back(std::move(record.value));
              break;
            case ExportRecordKind::TOMBSTONE:
              out.tombstones.push_back(std::move(record.value));
              break;
          }
        }
      },
      progress);
  reader.feed(bytes);
  reader.finish();
  out.header = reader.header();
  return out;
}

}  // namespace vorna
