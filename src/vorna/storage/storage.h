#pragma once

// The storage package's public surface: the storage contract and its
// record, the backends, the backend factory and the opener that offline
// tools use for encrypted stores.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorna/base/error.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/json_backend.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

// An `mmap_size` setting as a caller may give it: an integer, a number
// (truncated toward zero) or a decimal text.
using MmapSizeSetting = std::variant<std::int64_t, double, std::string>;

// The named settings of create_storage_backend. A member left empty is a
// setting not given; every other setting is ignored.
struct StorageSettings {
  std::optional<std::string> path = std::nullopt;
  std::optional<MmapSizeSetting> mmap_size = std::nullopt;
  // Given as absent: a null pointer inside the optional (refused like a
  // manager not given).
  std::optional<std::shared_ptr<StorageEncryptionManager>> encryption_manager = std::nullopt;
  // Optional, encrypted store only: the self-heal's read of the file begun
  // before the open (see EncryptedSQLiteBackend::open).
  std::shared_ptr<PlaintextHealScan> plaintext_heal_scan = nullptr;
  // Optional, encrypted store only: the boot's read of the stubs begun
  // before the open (see EncryptedSQLiteBackend::open).
  std::shared_ptr<BootStubScan> boot_stub_scan = nullptr;
};

// The supported backend type names, in the order they are tried.
inline constexpr std::string_view SUPPORTED_BACKEND_TYPES[] = {"sqlite", "memory", "json", "encrypted_sqlite"};

// Builds a new backend of `backend_type` (exact, case-sensitive):
//   "sqlite"            SQLiteBackend at `path` (default "data/db/kelo_memory.db") with `mmap_size` (default 0)
//   "memory"            SQLiteBackend on ":memory:" (path and mmap_size ignored)
//   "json"              JSONBackend at `path` (default "kelo_memory.json")
//   "encrypted_sqlite"  EncryptedSQLiteBackend at `path` (default as "sqlite") with `mmap_size`;
//                       requires an unlocked `encryption_manager`
// Every call builds a new backend that belongs to the caller. Throws
// InvalidValueError for an unsupported type ("Unsupported backend
// type: X. Supported types: [...]") or an encrypted store without a
// manager (checked before anything touches the disk); ParseError for an
// mmap_size that does not convert; the backend's own errors unchanged
// (StorageEncryptionError for a locked manager).
std::shared_ptr<StorageBackend> create_storage_backend(std::string_view backend_type = "sqlite",
                                                       const StorageSettings& settings = {});

// The integer an mmap_size setting stands for. Throws ParseError ("invalid
// literal for int() with base 10: 'x'", or for a non-finite number).
std::int64_t mmap_size_to_int(const MmapSizeSetting& value);

// ---- Tooling opener for encrypted stores ----

struct ToolingOpenOptions {
  // Refuse a backend under which none of the first 20 stored nodes opens to
  // readable text.
  bool verify_decrypt = true;
};

// The six variable names a tooling `.env` line may set, in the order each
// line is tested against them. Only the VORNA_ names are read by the
// passphrase resolution.
inline constexpr std::string_view TOOLING_ENV_NAMES[] = {
    "VORNA_STORAGE_KEY_SOURCE", "VORNA_STORAGE_KEY_COMMAND", "VORNA_STORAGE_PASSWORD",
    "KELO_STORAGE_KEY_SOURCE",  "KELO_STORAGE_KEY_COMMAND",  "KELO_STORAGE_PASSWORD"};

// Nodes the decrypt gate probes at most.
inline constexpr std::size_t DECRYPT_GATE_PROBES = 20;

// Applies the nearest `.env` file at or above the directory of `db_path`
// (made absolute, symbolic links resolved as far as the path exists). The
// nearest existing `.env` ends the walk. It is used only when it is owned
// by the current user (or root) and writable by neither group nor others;
// otherwise it is skipped with a warning and nothing is set. Each trimmed
// line "NAME=value" with NAME among TOOLING_ENV_NAMES sets that variable to
// the trimmed value unless the variable is already present (even empty).
// Returns the file that was applied, if any. Throws the read error, or
// ParseError for a file that is not UTF-8.
std::optional<std::filesystem::path> apply_tooling_env_file(const std::filesystem::path& db_path);

// The decrypt gate over `node_ids` (the stored nodes in listing order):
// probes at most DECRYPT_GATE_PROBES of them with `open_record` (the node's
// opened record, or nothing when it does not open) and passes at the first
// record whose "content" is readable text; passes when there are no nodes.
// Throws vorna::Error ("decrypt gate FAILED: ...") otherwise.
void run_decrypt_gate(const std::vector<std::string>& node_ids,
                      const std::function<std::optional<nlohmann::ordered_json>(const std::string&)>& open_record);

// The ids of the stored nodes of the store at `db_path` in the store's own
// order, at most `limit`, read over a read-only connection that never
// creates a file. Throws SqliteError.
std::vector<std::string> list_node_ids_read_only(const std::string& db_path, std::size_t limit);

// Opens an existing encrypted store for an offline tool: reads the key
// metadata over read-only connections (a mistyped path creates no file),
// applies the nearest `.env`, resolves the passphrase (required), unlocks a
// new encryption manager bound to this machine, runs the decrypt gate over
// read-only connections before anything can write to the store, and builds
// the encrypted backend, which owns the manager.
// Throws vorna::Error "'<db_path>' is missing SEC-3 metadata
// (salt/uuid/wrapped_dek) -- not an initialized encrypted store" when the
// key metadata is incomplete (before any passphrase source is consulted);
// SqliteError when the path holds no store; StorageEncryptionError without
// a passphrase, for an inconsistent envelope or when the unlock fails
// (wrong passphrase, another machine); EncodingError for a salt or wrapped key
// that does not decode; vorna::Error "encryption manager did not unlock
// (wrong password?)" and the decrypt gate's refusal; the backend's errors.
std::shared_ptr<StorageBackend> open_encrypted_backend_for_tooling(const std::string& db_path,
                                                                   const ToolingOpenOptions& options = {});

}  // namespace vorna::storage
