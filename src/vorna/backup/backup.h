#pragma once

// Encrypted backup containers: one self-contained file holding a store's
// open export, gzip-compressed and sealed with AES-256-GCM behind a plain
// JSON header that says how to open it.
//
// Layout: "VORNABAK" | version byte (1) | header length H (u32, big-endian)
// | H header bytes (JSON, keys sorted, ", " and ": ", ASCII) | payload
// (nonce 12 | ciphertext | tag 16). The payload is sealed under a key
// derived (HKDF-SHA256) from a 32-byte base key; the header carries the base
// key wrapped (RFC 3394) once per secret: the passphrase door (Argon2id over
// the passphrase) and, for a container of an encrypted store, the recovery
// door (the store's own recovery-wrapped data key, copied unchanged). The
// stored header bytes are the payload's associated data.
//
// Every function here keeps no state; any number may run at once on
// different output paths. Writing a container compresses on worker threads
// of its own, which have ended when the call returns.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/progress_line.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/interchange/export_reader.h"

namespace vorna {

namespace storage {
class HeldMainFile;
}  // namespace storage

inline constexpr std::string_view MAGIC = "VORNABAK";
inline constexpr int CONTAINER_VERSION = 1;
inline constexpr std::array<int, 1> SUPPORTED_VERSIONS = {1};

// How much lower than the process's a backup program runs its threads (a
// nice value added). A backup is bulk work that often runs beside a daemon
// answering its clients: `vorna backup` and the scheduled backup's child
// give the cores to the daemon's verbs first. On an idle machine it changes
// nothing; the backup only waits where a client's call needs the core.
inline constexpr int BACKUP_THREAD_NICE = 10;

// The one refusal of the container's writer and reader; its message is the
// text shown to the user.
class BackupError : public Error {
 public:
  using Error::Error;
};

// A backup file cut short or changed after it was written: its header or
// its payload could not be read back as written. The message is the
// reader's own; a command says in its own words what the user can do.
class BackupDamagedError : public BackupError {
 public:
  using BackupError::BackupError;
};

// What write_backup wrote.
struct BackupWriteResult {
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::int64_t bytes = 0;      // the container file's size after the write
  std::int64_t raw_bytes = 0;  // the uncompressed export's length
  std::vector<std::string> doors;  // "passphrase", then "recovery key" when there is a recovery door
  // The memories forgotten in the store after the backup's read began (its
  // tombstones then over those it read), which the backup may still hold;
  // 0 also when the store could not be read again to tell. Not in to_json.
  std::int64_t forgotten_while_read = 0;

  // The members in the order above, forgotten_while_read left out.
  Json to_json() const;
};

struct WriteBackupOptions {
  std::string engine_version;  // goes into the header's "engine_version"
  // Read the store through a snapshot of its own (true), or read `db_path`
  // directly, which the caller keeps unchanged during the call (false).
  bool snapshot_first = true;
  // Without snapshot_first: the hold of `db_path`'s main file through which
  // the store is read, when the caller holds it still; a store replaced on
  // its path meanwhile is refused as below.
  const storage::HeldMainFile* held = nullptr;
  // Told of the records read (and sealed as they are read), from the
  // calling thread.
  ProgressSink* progress = nullptr;
  // When set, the container's passphrase door is left here, for a
  // verification of the container by the same run.
  struct PassphraseDoor* door_out = nullptr;
};

// Writes the container of the store at `db_path` to `out_path`, whose
// passphrase door opens with `passphrase`. With `snapshot_first` the store is
// read as it stood when the backup began, so a daemon may go on writing it:
// where its main file alone holds it (WAL mode, an empty log), in place,
// held still (storage::HeldMainFile) until the export is read; otherwise
// through "<out name>.snapshot-tmp.db" beside the output, which is removed
// on every path. Either way the output's folder is held as a
// storage::StagingFolder (what runs killed there left goes first). The export
// is compressed and sealed as it is read, so no plaintext of the store is
// written to the backup folder and the memory the write holds does not grow
// with the store. The container goes to a 0600 staged file without a name
// (or a temporary sibling where the file system has none) that is renamed
// into place once whole, so a failure, or a kill, leaves a file already at
// `out_path` as it was. The store is unlocked (for an encrypted one) with the
// configured key source or VORNA_RECOVERY_KEY, never with `passphrase`.
// Checks for an interrupt between its steps (InterruptedError; the output
// is left as it was and the temporaries go).
// Throws BackupError ("a backup is encrypted, so it needs your passphrase;
// set VORNA_STORAGE_PASSWORD" before anything is touched; an output, or its
// snapshot, that names the store, its -wal, -shm, -journal or lock file,
// links resolved, before anything is touched; "N record(s) could not be
// read, so this backup would be incomplete; nothing was written"; a store
// whose records are not the ones counted when the read began),
// FileNotFoundError for a missing store, and the errors of the snapshot, the
// export, unlocking (storage::StorageEncryptionError), the crypto primitives
// and the file system unchanged.
BackupWriteResult write_backup(const std::filesystem::path& db_path, const std::filesystem::path& out_path,
                               std::string_view passphrase, const WriteBackupOptions& options = {});

// The key material of a store for its backup: its data key (nothing for an
// unencrypted store) and its "wrapped_dek_recovery" text (nothing when the
// store is unencrypted or holds no such value). The data key is wiped when
// the holder goes.
struct StoreKeyMaterial {
  std::optional<SecureBytes> data_key;
  std::optional<std::string> recovery_door;
};

// Reads `db_path`'s key material over a read-only connection (opened
// through the SQLite URI `open_uri` when given), unlocking an encrypted
// store as the command-line tool does for a source store. Throws the
// opener's and the unlock's errors.
StoreKeyMaterial _store_key_material(const std::filesystem::path& db_path, const std::string& open_uri = {});

// An opened container: its parsed header and the raw export it carried.
struct BackupContents {
  Json header;
  std::string raw;
};

// Opens the container at `in_path` through exactly one door: the recovery
// door when `recovery_key` is given (non-empty), else the passphrase door
// when `passphrase` is given (non-empty). Checks framing, door, payload and
// checksum; writes nothing. `progress` hears the records opened, from a
// worker thread of the call. Throws FileNotFoundError for a missing file, the
// file system's error for an unreadable one, BackupError for every refusal
// of the format (bad magic, version, truncated header, header not JSON, no
// recovery door, no secret, a secret that does not open the door, Argon2id
// parameters out of bounds, payload unreadable, checksum mismatch),
// storage::StorageEncryptionError for a recovery key that does not decode,
// and MissingKeyError / WrongTypeError / ParseError for door members of the
// header that are missing or malformed.
BackupContents read_backup(const std::filesystem::path& in_path,
                           std::optional<std::string_view> passphrase = std::nullopt,
                           std::optional<std::string_view> recovery_key = std::nullopt,
                           ProgressSink* progress = nullptr);

// An export's records read through `sink` in file order, throwing every
// refusal of the export (after the sink has heard of records) and of the
// payload it is in; answers the export's header.
using BackupRecordsFeed = std::function<Json(const ExportStreamReader::Sink& sink)>;

// Opens the container as read_backup does up to its payload (every refusal
// of the file and its door made first), then calls `with_records` with a
// feed that reads the export inside as the payload is opened, a piece at a
// time: nothing of the export is held whole. The feed throws what
// read_backup throws for the payload first, then what _verify_export_bytes
// throws for its contents; it is to be called once.
void stream_backup(const std::filesystem::path& in_path, std::optional<std::string_view> passphrase,
                   std::optional<std::string_view> recovery_key,
                   const std::function<void(const BackupRecordsFeed& feed)>& with_records);

// Opens the container as read_backup does and reports on it: {"ok": true,
// "node_count", "edge_count", "tombstone_count", "engine_version", "bytes",
// "doors", "records_read"} and with `deep` also "deep", "edges_checked" and
// "dangling_edges". Throws what read_backup throws, and BackupError ("this
// backup is NOT internally consistent: ...") when the deep check finds an
// edge to a memory the file does not hold.
Json verify_backup(const std::filesystem::path& in_path, std::optional<std::string_view> passphrase = std::nullopt,
                   std::optional<std::string_view> recovery_key = std::nullopt, bool deep = false,
                   ProgressSink* progress = nullptr);

// The deep check over a raw export.
struct DanglingEdgeReport {
  std::int64_t edges = 0;
  std::int64_t dangling = 0;
  std::vector<std::pair<Json, Json>> sample;  // (source, target) as the lines hold them, file order
};

// Counts edge lines and those whose source or target is neither a node nor a
// tombstone of the export, keeping the first `sample` of them. Lines that are
// not JSON objects are skipped.
DanglingEdgeReport _dangling_edges(std::string_view raw, std::size_t sample = 5);

// The same check over an export fed a piece at a time, cut anywhere, as it
// is opened: nothing of the export is held past the part being read. What
// it keeps grows with the store by 16 bytes a slot of a table of the ids
// held (a SHA-256 prefix of each, sized from `expected_ids` when the header
// gives it), and by the edges met before both their ends (their ends as
// written, for the report). Owned by one caller; not thread-safe.
class DanglingEdgeCheck {
 public:
  explicit DanglingEdgeCheck(std::int64_t expected_ids = 0, std::size_t sample = 5);
  ~DanglingEdgeCheck();
  DanglingEdgeCheck(const DanglingEdgeCheck&) = delete;
  DanglingEdgeCheck& operator=(const DanglingEdgeCheck&) = delete;

  void feed(std::string_view bytes);
  // Reads what is left and answers the report; the check is done after.
  DanglingEdgeReport finish();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace vorna
