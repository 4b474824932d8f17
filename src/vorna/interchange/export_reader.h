#pragma once

// Reading and verifying one export file whole, before anything is written
// anywhere: recognition (a backup container is refused, gzip or plain text
// accepted), header and footer checks, the digest over the canonical header
// and the body lines, the counts, and the node/tombstone contradiction.

#include <string>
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

}  // namespace vorna
