#pragma once

// Rebuilding a store from an export, record for record, into a target that
// holds no node and no edge: the whole export is verified first, then the
// records are written in one transaction. The new store is encrypted unless
// plaintext was opted into explicitly: its rows are sealed as they are
// written, under a new key hierarchy (a new instance UUID bound to this
// machine) or, for an empty encrypted target, under the target's own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/progress_line.h"
#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/interchange/export_format.h"
#include "vorna/interchange/export_reader.h"

namespace vorna {

// An import that refuses before it writes anything: no passphrase and no
// opt-out, a passphrase that is too short, an encrypted target without its
// passphrase. The message says what to do; nothing was created.
class ImportRefused : public ExportFileError {
 public:
  using ExportFileError::ExportFileError;
};

// The refusal of an import that has neither a passphrase nor the opt-out.
inline constexpr std::string_view NEEDS_PASSPHRASE_MESSAGE =
    "the restored store would be written UNENCRYPTED, and storage encryption is on by default: give it a "
    "passphrase (VORNA_STORAGE_PASSWORD, a key command, or type one at the prompt in a terminal), or set "
    "VORNA_ALLOW_PLAINTEXT=1 to store it in plaintext on purpose. Nothing was written.";

// Metadata row an import writes into every store it creates, so the
// plaintext gate never takes such a store for one that predates encryption.
inline constexpr std::string_view IMPORT_MARK_KEY = "written_by";
inline constexpr std::string_view IMPORT_MARK_VALUE = "import";

struct ImportOptions {
  // The new store's passphrase (UTF-8). Nothing: the configured key source
  // (VORNA_STORAGE_PASSWORD or the key command) is asked.
  std::optional<std::string> passphrase;
  // Write an unencrypted store when no passphrase is available; also on
  // with VORNA_ALLOW_PLAINTEXT, the opt-out the daemon's first boot honours.
  bool allow_plaintext = false;
  // Called with the new recovery key's display text once the store it opens
  // is in place at the target path, and never for a run that ends before
  // (the target is then as it was). When absent the key is only returned.
  std::function<void(const std::string& recovery_key)> show_recovery_key;
  // Told of the records written into the new store, from the calling thread.
  ProgressSink* progress = nullptr;
};

struct ImportResult {
  std::int64_t node_count = 0;       // node records written (a repeated id counted again)
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;  // tombstone rows newly written
  std::int64_t dangling_edges_skipped = 0;  // edges to a node the export does not hold
  std::string target_backend;        // "sqlite" or "encrypted_sqlite"
  std::optional<std::string> recovery_key;  // only when a new key hierarchy was made

  // The members in the order above ("dangling_edges_skipped" only when not
  // 0); "recovery_key" only when set.
  Json to_json() const;
};

// Imports the export file at `in_path` into the store at `db_path`. Throws
// ExportFileError for a refused file and for a target that already has
// nodes or edges, ImportRefused as above (the target is then untouched, and
// not created when it did not exist), storage::StorageEncryptionError when
// the target's passphrase does not open it or sealing fails. Any failure of
// the writes, and an interrupt (InterruptedError), propagates with the
// target as it was: the new store is built beside it as "<db>.import-tmp"
// (removed however the run ends, and by the next run when a killed one left
// it) and replaces the target in one rename only when it is complete.
ImportResult import_store(const std::string& db_path, const std::string& in_path, const ImportOptions& options = {});

// import_store for a file already checked whole (by _stream_export_file):
// it is read once more, its records written as they come, and checked again
// before the new store is put in place.
ImportResult import_streamed_file(const std::string& db_path, const std::string& in_path,
                                  const ImportOptions& options = {});

// import_store in one reading of the file: its records are written as they
// are read, and checked before the new store is put in place. A run that
// fails for any cause but an interrupt reads the file once more, without
// writing, so that a refused file is reported before any refusal of the
// target, as import_store reports it; the target is as it was either way.
ImportResult import_file_in_one_pass(const std::string& db_path, const std::string& in_path,
                                     const ImportOptions& options = {});

// The same for an export already read and verified (a backup's contents);
// `content` is consumed.
ImportResult import_verified(const std::string& db_path, VerifiedExport content, const ImportOptions& options = {});

// Runs an export's records through `sink` in file order, throwing every
// refusal of its reader (after the sink has heard of records, as a streamed
// read finds a fault only at the end); answers the export's header.
using ExportFeed = std::function<Json(const ExportStreamReader::Sink& sink)>;

// The refusals of the target at `db_path` that need neither the export
// nor a key, so that a command makes them before it asks for a passphrase:
// ImportRefused for one of another store's files, storage::StoreFileError
// for a path that names no store of ours (or a damaged one), ExportFileError
// for a store that holds a node or an edge, sealed or not. Reads only.
void check_import_target(const std::string& db_path);

// The same for an export read as it is written: its records are written
// into the new store as they come, and one whose reading fails anywhere,
// up to the last check, leaves the target as it was. The refusals of the
// export come only once every refusal of the target has been made.
ImportResult import_streamed(const std::string& db_path, const ExportFeed& feed, const ImportOptions& options = {});

}  // namespace vorna
