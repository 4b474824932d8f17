#pragma once

// Reading and verifying one export file whole, before anything is written
// anywhere: recognition (a backup container is refused, gzip or plain text
// accepted), header and footer checks, the digest over the canonical header
// and the body lines, the counts, and the node/tombstone contradiction.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/progress_line.h"

namespace vorna {

// A verified export file, in memory.
struct VerifiedExport {
  Json header;                  // as parsed, "exported_at" with its real value
  std::vector<Json> nodes;      // each line's object without "record", in file order
  std::vector<Json> edges;
  std::vector<Json> tombstones;
};

// Reads the file at `in_path` (the path as the user gave it; shown in
// messages in that form) and verifies it. Throws ExportFileError for every
// refusal, in the order of checking: missing file (naming a ".gz" sibling
// when there is one), a backup container, fewer than two non-blank lines,
// header JSON, name and version, footer JSON and shape, a body line that is
// not JSON or of no known kind, the digest, the three counts, ids that are
// both a node and a tombstone. Other failures reach the caller as they are:
// Error for a file that cannot be read, GzipError for a damaged stream,
// InvalidValueError for a line that is not UTF-8, WrongTypeError for a line
// whose JSON is not an object. Holds no state; writes nothing.
// `progress` hears of the records parsed, from the parsing threads.
VerifiedExport _read_and_verify(const std::string& in_path, ProgressSink* progress = nullptr);

// The same checks over the bytes of an export already in memory (a backup's
// contents), `shown_name` standing for the file in messages. A gzip stream
// that inflates beyond gzip_inflate_limit of its size is refused with
// ExportFileError. Reads no file; consumes `bytes`.
VerifiedExport _verify_export_bytes(std::string bytes, const std::string& shown_name,
                                    ProgressSink* progress = nullptr);

enum class ExportRecordKind { NODE, EDGE, TOMBSTONE };

// One body record of an export: its object without "record".
struct ExportRecord {
  ExportRecordKind kind = ExportRecordKind::NODE;
  Json value;
};

// The checks of _verify_export_bytes over an export's text given a part at
// a time, holding only the lines not yet parsed: the records go to `sink`
// in file order, a batch at a time, as they are parsed (on every core), and
// the refusals come from `finish` in the order the whole-file check gives
// them (a bad header once a second line shows the file is not cut short;
// a bad body line only once the footer is known to be sound). The sink
// hears of records before the digest is checked: what it does with them
// must be undone when `finish` throws. What the sink throws propagates at
// once from feed or finish. Not thread-safe.
class ExportStreamReader {
 public:
  using Sink = std::function<void(std::vector<ExportRecord>& batch, const Json& header)>;

  ExportStreamReader(std::string shown_name, Sink sink, ProgressSink* progress = nullptr);
  ~ExportStreamReader();
  ExportStreamReader(const ExportStreamReader&) = delete;
  ExportStreamReader& operator=(const ExportStreamReader&) = delete;

  // The export's text (already inflated).
  void feed(std::string_view bytes);
  // Ends the text and runs the checks that need all of it.
  void finish();
  // The header, once a second line has been fed; null before.
  const Json& header() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// What the file at `in_path` is instead of an export, told from its first
// bytes (at most 4 KiB read): "<in_path> is a database, not an export: ..."
// or "<in_path> is not a Vorna export (it holds text, ...): ...", one
// sentence that says which file to give, ending with a full stop. Nothing
// for a file that may be an export (compressed, JSON lines, empty or
// blank), a backup (whose read refuses it in words of its own), or one
// that cannot be read here (the read says why). Writes nothing.
std::optional<std::string> export_file_kind_problem(const std::string& in_path);

// Reads the export file at `in_path` (gzip or plain text) a part at a time
// through an ExportStreamReader, with the refusals of _read_and_verify. A
// gzip file inflates at most by the ratio bound, as nothing is kept.
// Answers the header.
Json _stream_export_file(const std::string& in_path, const ExportStreamReader::Sink& sink,
                         ProgressSink* progress = nullptr);

}  // namespace vorna
