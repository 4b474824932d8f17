/*
 * Builds a deletion proof in stages on one engine: the store is changed, checkpointed, and then
 * its files' raw bytes are probed. prove_deletion drives the run and records the findings in a
 * DeletionProof, whose checks alone decide passed(), and one_line and to_report take their verdict
 * from that. _scan_files does the byte search for plaintext markers and ids and, on an encrypted
 * store, for windows cut from the sealed row. The order matters: the windows must be cut while the
 * row still exists, and the control memory comes last because its delete is meant to leave bytes
 * behind until a VACUUM.
 */
#include "vorna/backup/prove_deletion.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "vorna/base/encoding.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/service.h"
#include "vorna/server/engine.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

// Needs parentheses: the braced form {72, '='} would pick the initializer-list constructor and
// give a string of two characters instead of 72 equals signs.
const std::string kRule(72, '=');

// Sixteen random bytes become 32 hex digits after the prefix, so a match in the files can be put
// down to this run and not to bytes left by an earlier one.
std::string random_marker(const char* prefix) {
  SecureBytes bytes = SecureBytes::random(16);
  return prefix + hex_encode(bytes.view().str());
}

// Spelled with a capital to agree with the "want True" and "want False" texts in the report.
std::string truth(bool value) { return value ? "True" : "False"; }

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += python_repr(Json(ids[i]));
  }
  return out + "]";
}

// Renders a scan as {file: count, file: count} in probing order. A scan without hits gives "{}",
// since files with no occurrence are not listed in it.
std::string hits_map(const ResidueScan& scan) {
  std::string out = "{";
  for (std::size_t i = 0; i < scan.hits.size(); ++i) {
    if (i > 0) out += ", ";
    out += python_repr(Json(scan.hits[i].first)) + ": " + std::to_string(scan.hits[i].second);
  }
  return out + "}";
}

// Folds the write-ahead log into the store file and truncates it; a backend
// without an SQLite connection has nothing to fold. Runs under the store's
// statement lock, so it never cuts into another thread's transaction.
void checkpoint(storage::StorageBackend& backend) noexcept {
  // The pointer form of dynamic_cast yields null for another kind of backend instead of throwing,
  // which makes the call a no-op there.
  auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(&backend);
  if (sqlite == nullptr) return;
  try {
    sqlite->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // A checkpoint that cannot run (the store busy, closed) leaves the log
    // as it is; the probes then read it as it stands.
  }
}

// Windows of the canary's row as the store holds it (its sealed record and
// sealed vector), one every SEALED_WINDOW bytes: a copy of any run of twice
// that many bytes of them holds one whole. Windows of few distinct bytes
// (padding) are left out, as they would be found where nothing of the row
// lies. Empty for a backend without an SQLite connection.
constexpr std::size_t SEALED_WINDOW = 32;

// Has to run before the forget, because it reads the row by its id and a deleted row yields no
// windows. Each column is cut on its own, so no window spans the end of the data and the start of
// the vector.
std::vector<std::string> sealed_windows_of(storage::StorageBackend& backend, const std::string& node_id) {
  std::vector<std::string> windows;
  auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(&backend);
  if (sqlite == nullptr) return windows;
  for (const auto& row : sqlite->execute_raw("SELECT data, embedding FROM nodes WHERE id = ?",
                                             storage::sql_params(node_id))) {
    for (const auto& value : row) {
      std::string bytes;
      // A value that is neither text nor blob, such as a NULL embedding, leaves bytes empty and so
      // adds no window.
      if (const auto* text = std::get_if<std::string>(&value)) bytes = *text;
      if (const auto* blob = std::get_if<storage::SqlBlob>(&value)) bytes = blob->bytes;
      // Only whole windows are cut: a value of 100 bytes gives windows at 0, 32 and 64, and its
      // last 4 bytes are not searched for.
      for (std::size_t at = 0; at + SEALED_WINDOW <= bytes.size(); at += SEALED_WINDOW) {
        std::string window = bytes.substr(at, SEALED_WINDOW);
        // Sorting brings equal bytes together so that std::unique can count the distinct ones;
        // fewer than 8 drops the window. A run of 32 zero bytes has one distinct value and is
        // skipped. This scrambles the copy, which is why the window is cut again from bytes when
        // it is kept.
        std::sort(window.begin(), window.end());
        if (std::unique(window.begin(), window.end()) - window.begin() < 8) continue;
        windows.push_back(bytes.substr(at, SEALED_WINDOW));
      }
    }
  }
  return windows;
}

// How many of `windows` lie in the probed files of the store at `db_path`.
std::int64_t windows_in_files(const std::string& db_path, const std::vector<std::string>& windows) {
  std::int64_t found = 0;
  for (const std::string& window : windows) {
    // Counts windows, not occurrences: a window lying in both the store file and its -wal adds
    // one. The result therefore stays between 0 and windows.size(). The files are read again for
    // each window, so the cost grows with the size of the row times the size of the store.
    if (_scan_files(db_path, window, "sealed").present()) ++found;
  }
  return found;
}

// A failed load gives -1, which no edge count can be. It fails both the "at least 1" check before
// the forget and the "exactly 0" check after it, so an error cannot pass for a missing edge.
std::int64_t edge_count(storage::StorageBackend& backend, const std::string& node_id) noexcept {
  try {
    return static_cast<std::int64_t>(backend.load_edges_for_node(node_id).size());
  } catch (const std::exception&) {
    return -1;
  }
}

// A memory counts as present unless the answer is an object with an "error" member; an answer of
// another shape also counts as present.
bool shows(server::VornaEngine& engine, const std::string& node_id) {
  Json answer = engine.show(node_id);
  return !(answer.is_object() && answer.contains("error"));
}

// Throws when there is no id, since the later steps all look the memory up by it. An id that is
// not a string is turned into its JSON text, so the number 7 becomes "7".
std::string written_id(const Json& answer) {
  if (!answer.is_object() || !answer.contains("node_id")) throw MissingKeyError("'node_id'");
  const Json& id = answer["node_id"];
  return id.is_string() ? id.get<std::string>() : json_dump(id);
}

// A missing or non-array member gives an empty list, not an error. For the erased ids this makes
// the "node erased in result" check fail while the run still reaches its end.
std::vector<std::string> id_list_member(const Json& answer, const char* key) {
  std::vector<std::string> out;
  if (!answer.is_object() || !answer.contains(key) || !answer[key].is_array()) return out;
  for (const auto& id : answer[key]) out.push_back(id.is_string() ? id.get<std::string>() : json_dump(id));
  return out;
}

// Absent and null both read as 0, which fails the checks that ask for at least 1.
std::int64_t int_member(const Json& answer, const char* key) {
  if (!answer.is_object() || !answer.contains(key) || answer[key].is_null()) return 0;
  return json_to_int(answer[key]);
}

std::int64_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle would match at position 0 and the search would then advance by 0, looping for
  // ever.
  if (needle.empty()) return 0;
  std::int64_t count = 0;
  std::size_t at = haystack.find(needle);
  while (at != std::string_view::npos) {
    ++count;
    // Resumes behind the whole match, so matches do not overlap: "aa" in "aaaa" counts 2, not 3.
    at = haystack.find(needle, at + needle.size());
  }
  return count;
}

// Deletes a row as a store without secure deletion would: the freed bytes
// stay in the file until the next VACUUM. The SQLite build here zeroes freed
// cells by default, which would leave the control nothing to find; the
// connection's setting is restored at once, and the VACUUM that follows the
// control step rebuilds the file without those bytes.
void delete_leaving_residue(storage::StorageBackend& backend, const std::string& node_id) {
  auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(&backend);
  std::optional<std::int64_t> previous;
  if (sqlite != nullptr) {
    try {
      // Reads the setting first, so that the value to put back is the one this connection really
      // had. It is changed only when it is known and not 0.
      auto rows = sqlite->execute_raw("PRAGMA secure_delete");
      if (!rows.empty() && !rows[0].empty()) previous = storage::sql_as_int(rows[0][0]);
      if (previous && *previous != 0) sqlite->execute_raw("PRAGMA secure_delete = 0");
    } catch (const std::exception&) {
      // With the setting forgotten, the destructor below leaves the connection alone; the delete
      // then runs under whatever setting is in force.
      previous.reset();
    }
  }
  // Puts the setting back from a destructor so that it also happens when delete_node throws.
  // Without it, later deletes on this connection would go on leaving their bytes in the file.
  struct Restore {
    storage::SQLiteBackend* sqlite;
    std::optional<std::int64_t> previous;
    ~Restore() {
      // Nothing was changed in these cases: no SQLite connection, an unknown setting, or one that
      // was 0 already.
      if (sqlite == nullptr || !previous || *previous == 0) return;
      try {
        sqlite->execute_raw("PRAGMA secure_delete = " + std::to_string(*previous));
      } catch (const std::exception&) {
        // The connection refused the setting back; every connection sets it
        // again when it opens, and the next VACUUM clears the file anyway.
      }
    }
  } restore{sqlite, previous};
  backend.delete_node(node_id);
}

// Drops the control memory from the engine's graph and matrix once its row
// is gone from the store, so the engine does not go on serving a memory its
// store no longer holds. Nothing is written to the store.
void forget_in_memory(server::VornaEngine& engine, const std::string& node_id) {
  // The writer lock is taken before the graph's mutex and held across both removals, so another
  // holder of it does not meet a state where the node has left the graph but is still in the
  // matrix. The graph's mutex is released before the matrix is touched.
  std::lock_guard writer(engine.writer_lock());
  {
    std::lock_guard graph(engine.graph().access_mutex());
    engine.graph().remove_node(node_id);
  }
  engine.service().embedding_matrix().remove(node_id);
}

}  // namespace

// Sums over the files: 2 hits in the store and 1 in its -wal give 3. No hits give 0, which is what
// present() tests against.
std::int64_t ResidueScan::total() const {
  std::int64_t sum = 0;
  for (const auto& [name, count] : hits) sum += count;
  return sum;
}

bool DeletionProof::passed() const {
  // Without this a default-constructed proof, which has checked nothing, would count as passed.
  if (checks.empty()) return false;
  for (const auto& [name, ok] : checks) {
    if (!ok) return false;
  }
  return true;
}

// Follows passed() alone, so the sentence cannot disagree with the list of checks.
std::string DeletionProof::one_line() const {
  return passed() ? "delete means gone: content unrecoverable after forget+purge; the one remainder is an id-only "
                    "tombstone, and dropping it leaves zero trace"
                  : "DELETION NOT PROVEN -- residue detected (see checks)";
}

// Prints the findings as recorded; the "want" texts are fixed and are not compared with the values
// beside them. The sealed-window counts have no line of their own and show only through their
// checks. On an encrypted store the content and control lines are still printed, though no check
// rests on them there.
std::string DeletionProof::to_report() const {
  std::vector<std::string> lines = {
      kRule,
      "PROVABLE-DELETION DEMONSTRATOR (PRD-1, ch.194)",
      "  'we CAN'T recover it' -- shown, not asserted.",
      kRule,
      "  DB: " + db_path + "  (encrypted store: " + truth(encrypted) + ")",
      "  canary node: " + node_id,
      "  peer node (edge cascade target): " + peer_id,
      "  canary marker: " + canary,
      "",
      "-- BEFORE forget -------------------------------------------------------",
      "  node present (show):           " + truth(before_shows),
      "  edges on canary:               " + std::to_string(before_edge_count),
      "  canary CONTENT in raw files:   " + hits_map(before_content_scan) + "  (total " +
          std::to_string(before_content_scan.total()) + ")",
      "  canary ID in raw files:        " + hits_map(before_id_scan) + "  (total " +
          std::to_string(before_id_scan.total()) + ")",
      "",
      "-- FORGET (real path: graph.forget cascade + delete + purge) -----------",
      "  erased node ids:               " + id_list(erased_node_ids),
      "  erased edge count:             " + std::to_string(erased_edge_count),
      "  blocked (crime-exception):     " + id_list(blocked_node_ids),
      "  storage row deletions:         " + std::to_string(storage_deletions),
      "",
      "-- AFTER forget+purge --------------------------------------------------",
      "  node present (show):           " + truth(after_shows) + "   (want False)",
      "  peer still present:            " + truth(after_peer_shows) + "   (want True)",
      "  peer edges (orphan check):     " + std::to_string(after_peer_edge_count) + "   (want 0)",
      "  canary CONTENT in raw files:   " + hits_map(after_content_scan) + "  (total " +
          std::to_string(after_content_scan.total()) + ", want 0)",
      "  id-only tombstone recorded:    " + truth(tombstone_present) + "   (want True: the ONE deliberate remainder)",
      "  canary ID in raw files:        " + hits_map(after_id_scan) + "  (total " +
          std::to_string(after_id_scan.total()) + ", want >0: the tombstone row)",
      "",
      "-- AFTER dropping the tombstone + VACUUM -------------------------------",
      "  canary ID in raw files:        " + hits_map(after_tombstone_drop_id_scan) + "  (total " +
          std::to_string(after_tombstone_drop_id_scan.total()) + ", want 0: the tombstone was the only trace)",
      "",
      "-- NEGATIVE CONTROL (proves the probe has teeth) -----------------------",
      "  residue AFTER delete-only:     " + truth(control_residue_after_delete) +
          "   (want True: bytes linger in the free-list)",
      "  clean AFTER the VACUUM:        " + truth(control_clean_after_vacuum) + "   (want True: VACUUM reclaims them)",
      "",
      "-- CHECKS --------------------------------------------------------------",
  };
  // Listed in the order the checks were made, so a FAIL can be traced to its stage.
  for (const auto& [name, ok] : checks) lines.push_back(std::string("  [") + (ok ? "PASS" : "FAIL") + "] " + name);
  lines.push_back("");
  lines.push_back(std::string("  VERDICT: ") + (passed() ? "PROVEN" : "NOT PROVEN") + " -- " + one_line());
  lines.push_back(kRule);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// Reads each file into memory whole, so a marker cannot be missed by straddling two reads, at the
// price of memory for the largest file.
ResidueScan _scan_files(const std::string& db_path, std::string_view marker, const std::string& label) {
  ResidueScan scan{label, {}};
  const fs::path store(db_path);
  for (std::string_view suffix : _SIDECAR_SUFFIXES) {
    fs::path file = store;
    // Appends to the name without a separator: "store.db" becomes "store.db-wal", where the /=
    // operator would look inside a directory.
    file += std::string(suffix);
    std::error_code ec;
    // The error_code overloads report a failed lookup as false instead of throwing, so a sidecar
    // that does not exist is simply passed over.
    if (!fs::exists(file, ec) || fs::is_directory(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;  // unreadable: left out
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    std::int64_t count = count_occurrences(bytes, marker);
    // Files without a match are left out, so an empty hits list means that no file that could be
    // read held the marker.
    if (count > 0) scan.hits.emplace_back(file.filename().string(), count);
  }
  return scan;
}

// Each probe follows a checkpoint, and the changes it looks for must come before that checkpoint.
// The steps cannot be swapped freely: the "before" probes need the planted row, the "after" probes
// need the tombstone still there, and the last canary probe needs it dropped.
DeletionProof prove_deletion(server::VornaEngine& engine, const std::optional<std::string>& canary_given) {
  engine.initialize();
  storage::StorageBackend& storage = *engine.storage();
  DeletionProof proof;
  // The probes read the files of the very backend the engine writes through.
  if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(&storage)) proof.db_path = sqlite->path();
  // A given canary should be text that occurs nowhere else in the store. "peer", for example, also
  // matches the peer memory's own text, which stays, so on a plaintext store the content would
  // still be found after the forget.
  proof.canary = canary_given && !canary_given->empty() ? *canary_given : random_marker("PRD1-CANARY-");
  if (auto* encrypted = dynamic_cast<storage::EncryptedSQLiteBackend*>(&storage)) {
    proof.encrypted = encrypted->is_encrypted_database();
  }
  const std::string& db = proof.db_path;

  // The canary and the peer are both needed: the edge between them lets the run check that
  // forgetting one cascades to the edge and leaves the other memory alone.
  proof.node_id = written_id(engine.remember("SECRET::" + proof.canary + "::END", "", "user"));
  proof.peer_id = written_id(engine.remember("peer node -- kept, must not be orphaned", "", "user"));
  engine.connect(proof.node_id, proof.peer_id, "semantic");
  checkpoint(storage);

  // These readings show that the node, its edge and its bytes were there to be lost; without them,
  // finding nothing afterwards would prove nothing.
  proof.before_shows = shows(engine, proof.node_id);
  proof.before_edge_count = edge_count(storage, proof.node_id);
  proof.before_content_scan = _scan_files(db, proof.canary, "canary-content");
  proof.before_id_scan = _scan_files(db, proof.node_id, "canary-id");
  // An encrypted store holds the canary sealed: what a forget must leave
  // nothing of is the sealed row and vector, searched for by their bytes.
  std::vector<std::string> sealed;
  if (proof.encrypted) {
    // Kept in memory across the forget, so that the same windows are searched for before and after
    // it.
    sealed = sealed_windows_of(storage, proof.node_id);
    proof.sealed_windows = static_cast<std::int64_t>(sealed.size());
    proof.before_sealed_found = windows_in_files(db, sealed);
  }

  // The answer is kept until the control step is over, when its ids and counts are copied into the
  // proof. Only the pending flag is read at once, and an answer without it counts as not pending.
  Json forgotten = engine.forget(proof.node_id, "PRD-1 demonstrator", true);
  proof.purge_pending = forgotten.is_object() && forgotten.value("purge_pending", false);
  checkpoint(storage);
  if (proof.encrypted) proof.after_sealed_found = windows_in_files(db, sealed);

  proof.after_shows = shows(engine, proof.node_id);
  proof.after_peer_shows = shows(engine, proof.peer_id);
  // Asked from the peer's side: its one planted edge led to the canary, so 0 shows that the edge
  // went with the node.
  proof.after_peer_edge_count = edge_count(storage, proof.peer_id);
  proof.after_content_scan = _scan_files(db, proof.canary, "canary-content");
  proof.after_id_scan = _scan_files(db, proof.node_id, "canary-id");

  // The tombstone must be looked for before it is dropped below. A store that fails to list its
  // tombstones counts as having none, which fails the check instead of ending the run.
  try {
    for (const auto& tombstone : storage.load_tombstones()) {
      if (tombstone.id == proof.node_id) proof.tombstone_present = true;
    }
  } catch (const std::exception&) {
    proof.tombstone_present = false;
  }
  try {
    storage.drop_tombstones({proof.node_id});
  } catch (const std::exception&) {
    // A tombstone that cannot be dropped shows in the probe that follows.
  }
  // Dropping the tombstone may leave its bytes in free pages; the VACUUM rebuilds the file without
  // them, and the checkpoint then brings the rebuilt pages out of the log before the id is
  // searched for.
  storage.vacuum();
  checkpoint(storage);
  proof.after_tombstone_drop_id_scan = _scan_files(db, proof.node_id, "canary-id-after-tombstone-drop");

  // Planted once the canary's last probe is done, so the bytes this delete leaves behind cannot
  // show in the canary's results. It has its own marker for the same reason.
  const std::string control = random_marker("PRD1-CONTROL-");
  const std::string control_id = written_id(engine.remember("SECRET::" + control + "::END", "", "user"));
  checkpoint(storage);
  delete_leaving_residue(storage, control_id);
  // The row was deleted behind the engine's back, straight through the backend, so the engine's
  // memory has to be brought into line by hand.
  forget_in_memory(engine, control_id);
  checkpoint(storage);
  // This probe must come before the VACUUM; the pair of scans shows the same search finding the
  // marker and then no longer finding it.
  ResidueScan control_after_delete = _scan_files(db, control, "control");
  storage.vacuum();
  checkpoint(storage);
  ResidueScan control_after_vacuum = _scan_files(db, control, "control");

  proof.erased_node_ids = id_list_member(forgotten, "erased_node_ids");
  proof.erased_edge_count = int_member(forgotten, "erased_edge_count");
  proof.blocked_node_ids = id_list_member(forgotten, "blocked_node_ids");
  proof.storage_deletions = int_member(forgotten, "storage_deletions");
  proof.control_residue_after_delete = control_after_delete.present();
  proof.control_clean_after_vacuum = !control_after_vacuum.present();

  // Looks for the canary's own id, since a list that holds other ids would not show that this node
  // was erased.
  bool erased = false;
  for (const auto& id : proof.erased_node_ids) erased = erased || id == proof.node_id;
  auto& checks = proof.checks;
  checks.emplace_back("before: node present", proof.before_shows);
  checks.emplace_back("before: edge present", proof.before_edge_count >= 1);
  // Guards the later id checks: if the id could not be found while the row existed, its absence at
  // the end would mean nothing.
  checks.emplace_back("before: canary ID found in raw bytes (probe has teeth)", proof.before_id_scan.present());
  checks.emplace_back("forget: node erased in result", erased);
  checks.emplace_back("forget: >=1 edge cascaded", proof.erased_edge_count >= 1);
  checks.emplace_back("forget: storage row deleted", proof.storage_deletions >= 1);
  // A purge still pending fails the proof even if the probes happened to find nothing.
  checks.emplace_back("forget: purge of the erased rows done (not pending)", !proof.purge_pending);
  checks.emplace_back("after: node gone (show)", !proof.after_shows);
  checks.emplace_back("after: peer preserved (no over-delete)", proof.after_peer_shows);
  checks.emplace_back("after: peer not orphaned (0 dangling edges)", proof.after_peer_edge_count == 0);
  checks.emplace_back("after: forget left its id-only tombstone (portable 'forgotten')", proof.tombstone_present);
  checks.emplace_back("after: canary ID still on disk (the tombstone row, deliberately)", proof.after_id_scan.present());
  checks.emplace_back("after tombstone drop + VACUUM: canary ID absent from ALL on-disk bytes",
                      !proof.after_tombstone_drop_id_scan.present());
  // Thirteen checks are common to both kinds of store. A plaintext store adds four on content and
  // control, 17 in all; an encrypted one adds two on sealed windows, 15 in all, because the
  // plaintext marker is not what its files are expected to hold.
  if (!proof.encrypted) {
    checks.emplace_back("before: canary CONTENT found in raw bytes (plaintext)", proof.before_content_scan.present());
    checks.emplace_back("after: canary CONTENT absent from ALL on-disk bytes", !proof.after_content_scan.present());
    checks.emplace_back("control: residue lingers after delete-without-VACUUM", proof.control_residue_after_delete);
    checks.emplace_back("control: residue reclaimed after VACUUM", proof.control_clean_after_vacuum);
  } else {
    checks.emplace_back("before: canary's sealed row found in raw bytes (probe has teeth)",
                        proof.sealed_windows > 0 && proof.before_sealed_found > 0);
    // The first condition matters: with no windows cut, the count found is 0 and would pass
    // without a search. With 12 windows, a single one still found after the forget fails the
    // check.
    checks.emplace_back("after: no window of the canary's sealed row or vector in ANY on-disk bytes",
                        proof.sealed_windows > 0 && proof.after_sealed_found == 0);
  }
  return proof;
}

}  // namespace vorna
