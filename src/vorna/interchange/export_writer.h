#pragma once

// Writing one store as an export file: an online snapshot of the store
// beside the output (so a store in use exports consistently), the records
// read through the read-only layer, and header, body and footer written to
// the output with the digest. The header carries the final counts, so the
// body is staged in a private file beside the output before it: plain, or,
// compressed, as the gzip pieces made while the records are laid out,
// behind the header the store's row counts promise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorna/base/json.h"
#include "vorna/base/progress_line.h"
#include "vorna/interchange/export_source.h"

namespace vorna {

// The outcome of one export.
struct ExportResult {
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::string source_backend;  // "encrypted_sqlite" or "sqlite"
  SkippedRecords skipped;      // rows left out because they could not be read (see SkippedRecords)

  // {"node_count", "edge_count", "tombstone_count", "source_backend",
  //  "skipped": [[id, reason], ...]}, in that order.
  Json to_json() const;
};

struct ExportOptions {
  bool include_embeddings = true;  // node lines carry the stored vectors
  bool compress = true;            // gzip (level 9) or the plain text
  bool snapshot_first = true;      // export an online snapshot, not the store itself
  ProgressSink* progress = nullptr;  // told of the records read, from the exporting thread
};

// Exports the store at `db_path` to `out_path` (no ".gz" is added here),
// written beside it under a temporary name and renamed over it once whole.
// With a snapshot it lives in the output's directory as the output's name +
// ".snapshot-tmp.db" and is discarded however the export ends. The export holds its folder as a storage::StagingFolder, so the
// temporaries of runs killed there before are removed first. Throws
// FileNotFoundError for a missing store, StorageEncryptionError when an
// encrypted store cannot be unlocked, storage::SqliteError for a store that
// cannot be read, storage::SnapshotWriteError for a snapshot that cannot be
// written beside the output, InterruptedError when interrupted, and Error
// for a file that cannot be written. However it fails or is interrupted,
// nothing is left under the output's name but what was there before.
ExportResult export_store(const std::string& db_path, const std::string& out_path, const ExportOptions& options = {});

// Exports a store that nothing writes to. The body is staged in a file
// without a name in the output's folder (an O_TMPFILE file, or one removed
// as soon as it is open), so it is gone however the export ends, a kill
// included; the output is created with mode 0600. With `open_uri`, the
// store is read through that URI (a main file held still) instead of at
// `db_path`, which then only names it. Throws as export_store.
ExportResult _export_still_store(const std::string& db_path, const std::string& out_path, bool include_embeddings,
                                 bool compress, ProgressSink* progress = nullptr, const std::string& open_uri = {});

// Exports a store that nothing writes to into `out` (the plain text, never
// compressed), writing no file: what a backup seals, so that no part of an
// encrypted store reaches the disk in the clear. The records are laid out
// in batches over `batching`'s threads; the text is the same whatever the
// batching. Throws as export_store.
ExportResult _export_still_store_to_memory(const std::string& db_path, std::string& out, bool include_embeddings,
                                           const LineBatching& batching = {}, ProgressSink* progress = nullptr);

// An export laid out in place in a caller's buffer.
struct InMemoryExport {
  ExportResult result;
  std::string_view text;  // the export's bytes, inside the buffer
  std::string sha256;     // hex SHA-256 of `text`
  // When compression was asked for: the gzip member gzip_compress_pieces
  // writes for `text` at that level.
  std::optional<std::string> compressed;
};

// How _export_still_store_in_place compresses the export as it lays it out.
struct InPlaceCompression {
  int level = 6;
  std::size_t workers = 1;  // as gzip_compress_pieces takes them
};

// _export_still_store_to_memory without a copy of the export: its text is
// laid out inside `buffer` (whose earlier contents are wiped), which may
// hold some zero bytes before it, and its digest is taken beside the
// export's own. With `compression`, the text is also compressed while it is
// laid out (see InMemoryExport::compressed). With `open_uri`, the store is
// opened through that SQLite URI (read-only; storage::HeldMainFile gives
// one), on every connection the export reads it with, and `db_path` only
// names it. Throws as export_store.
InMemoryExport _export_still_store_in_place(const std::string& db_path, std::string& buffer, bool include_embeddings,
                                            const LineBatching& batching = {}, ProgressSink* progress = nullptr,
                                            std::optional<InPlaceCompression> compression = std::nullopt,
                                            const std::string& open_uri = {});

// An export handed over in order as it is read, header first.
struct StreamedExport {
  ExportResult result;
  // Whether the records read are the ones the header, written before them,
  // promised from the store's row counts: false when rows could not be read
  // (see ExportResult::skipped), and the export then does not hold together.
  bool holds_together = false;
};

// Reads the still store at `db_path` as an export into `sink`, one part at
// a time in file order (the header line, batches of record lines, the
// footer line), holding no more of it than a batch. The header is made
// before the records are read, so it counts the rows the store holds then
// and its "exported_at" is when the read began; its digest text and the
// footer are those of the export with that header, which `told_header`,
// when given, is shown before it goes to `sink`. `open_uri` and
// `batching` as _export_still_store_in_place takes them. Throws as
// export_store, and Error when the store's rows cannot be counted; what
// `sink` throws passes through.
StreamedExport _export_still_store_streamed(const std::string& db_path, bool include_embeddings,
                                            const std::function<void(std::string_view)>& sink,
                                            const LineBatching& batching = {}, ProgressSink* progress = nullptr,
                                            const std::string& open_uri = {},
                                            const std::function<void(const Json&)>& told_header = {});

// The version of this engine build, "unknown" when none was compiled in.
std::string _engine_version();

// Now in UTC as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", the fraction left out
// when it is zero.
std::string _now_iso();

}  // namespace vorna
