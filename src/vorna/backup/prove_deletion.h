#pragma once

// The deletion proof: on a live store, plant a canary memory, forget it
// through the engine and show from the raw bytes of the store's files that
// nothing of it remains once its id-only tombstone is dropped, beside a
// negative control that shows the byte probe can find residue at all. For
// hosts that hold an engine; nothing in the daemon or the command line
// calls it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::server {
class VornaEngine;
}  // namespace vorna::server

namespace vorna {

// What one probe found: per file of the store (by its own name, in probing
// order) the number of occurrences of the marker, for files with at least one.
struct ResidueScan {
  std::string marker;  // the probe's label, not the searched bytes
  std::vector<std::pair<std::string, std::int64_t>> hits;

  std::int64_t total() const;
  bool present() const { return total() > 0; }
};

// The findings of one run. A plain value.
struct DeletionProof {
  std::string node_id;
  std::string peer_id;
  std::string canary;
  std::string db_path;
  bool encrypted = false;
  bool before_shows = false;
  std::int64_t before_edge_count = 0;
  ResidueScan before_content_scan;
  ResidueScan before_id_scan;
  std::vector<std::string> erased_node_ids;
  std::int64_t erased_edge_count = 0;
  std::vector<std::string> blocked_node_ids;
  std::int64_t storage_deletions = 0;
  bool after_shows = false;
  bool after_peer_shows = false;
  std::int64_t after_peer_edge_count = 0;
  ResidueScan after_content_scan;
  ResidueScan after_id_scan;
  bool tombstone_present = false;
  ResidueScan after_tombstone_drop_id_scan;
  bool control_residue_after_delete = false;
  bool control_clean_after_vacuum = false;
  // The forget answered that its purge from the store's files was not done yet.
  bool purge_pending = false;
  // Of an encrypted store: the 32-byte windows taken from the canary's
  // sealed row and sealed vector as stored before the forget, and how many
  // of them the probed files held before and after it.
  std::int64_t sealed_windows = 0;
  std::int64_t before_sealed_found = 0;
  std::int64_t after_sealed_found = 0;
  std::vector<std::pair<std::string, bool>> checks;  // in the order they were made; names unique

  // Every check true, and at least one check.
  bool passed() const;
  // The verdict in one sentence.
  std::string one_line() const;
  // The fixed-layout report: lines joined by "\n", no final line feed.
  std::string to_report() const;
};

// The files probed beside the store path, in order: the store itself, then
// its -wal, -shm and -journal.
inline constexpr std::string_view _SIDECAR_SUFFIXES[] = {"", "-wal", "-shm", "-journal"};

// Counts, without overlap, the occurrences of `marker` in each existing file
// of the store at `db_path` (the store file and its sidecars). A file that
// is missing or cannot be read is left out.
ResidueScan _scan_files(const std::string& db_path, std::string_view marker, const std::string& label);

// Runs the proof on the engine's own store (initialising the engine when it
// is not yet). Writes into that store: a peer memory stays, the canary is
// forgotten and its tombstone dropped, a control memory is deleted from the
// store and from the engine's graph and matrix. Without `canary` (or with an
// empty one) a fresh "PRD1-CANARY-<32 hex>" marker is planted.
// Throws MissingKeyError when a write answers without "node_id", and the
// errors of initialisation, vacuum, the store's delete and the probes.
DeletionProof prove_deletion(server::VornaEngine& engine, const std::optional<std::string>& canary = std::nullopt);

}  // namespace vorna
