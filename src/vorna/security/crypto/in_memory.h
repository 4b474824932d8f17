#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/enum_map.h"
#include "vorna/base/event_loop.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/time.h"
#include "vorna/core/sealing.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/security/crypto/profiles.h"
#include "vorna/security/crypto/symmetric.h"

// In-memory sealing of sensitive node content: the session-keyed manager
// that the memory graph's node map uses, its records and settings, and the
// content placeholders (offered here again from core). Logs through
// "vorna.security.crypto.in_memory"; every line carries "[F18]" and none
// carries content or key bytes.
namespace vorna::crypto {

using core::ENCRYPTED_SENTINEL_PREFIX;
using core::ENCRYPTED_SENTINEL_SUFFIX;
using core::extract_node_id_from_sentinel;
using core::is_sentinel;
using core::make_sentinel;
using core::SecureContent;

// Seconds from an opening to its re-seal.
inline constexpr double DEFAULT_RE_ENCRYPT_DELAY_S = 0.5;
// Open entries at or above which every opening logs a warning.
inline constexpr std::int64_t CONCURRENT_DECRYPTED_WARNING_THRESHOLD = 50;
// Levels sealed by default: the critical level alone.
inline const std::set<SensitivityLevel> DEFAULT_ENCRYPT_LEVELS = {SensitivityLevel::CRITICAL};

// Whether an opening of an entry is outstanding. Either way the entry holds
// only its sealed bytes.
enum class EncryptedNodeState { ENCRYPTED, PLAINTEXT };

}  // namespace vorna::crypto

namespace vorna {
template <>
struct EnumTraits<crypto::EncryptedNodeState> {
  using E = crypto::EncryptedNodeState;
  static constexpr std::string_view type_name = "EncryptedNodeState";
  static constexpr std::array<std::pair<E, std::string_view>, 2> values = {{
      {E::ENCRYPTED, "encrypted"},
      {E::PLAINTEXT, "plaintext"},
  }};
};
}  // namespace vorna

namespace vorna::crypto {

// The manager's settings. A plain record, not validated.
struct InMemoryEncryptionConfig {
  double re_encrypt_delay_s = DEFAULT_RE_ENCRYPT_DELAY_S;
  std::set<SensitivityLevel> apply_to_levels = DEFAULT_ENCRYPT_LEVELS;
  std::int64_t concurrent_warning_threshold = CONCURRENT_DECRYPTED_WARNING_THRESHOLD;
  bool enabled = true;
  bool use_memory_protection = false;

  friend bool operator==(const InMemoryEncryptionConfig&, const InMemoryEncryptionConfig&) = default;
};

// One sealed node: its content sealed with AES-256-GCM under the session
// key, the node id's UTF-8 bytes as associated data. Times are monotonic
// seconds of the manager's clock. Equality and the text form leave out the
// pending re-seal handle.
struct EncryptedContentEntry {
  // `last_encrypted_at` defaults to the system clock's monotonic reading now.
  EncryptedContentEntry(std::string node_id, std::string encrypted_data,
                        EncryptedNodeState state = EncryptedNodeState::ENCRYPTED, std::int64_t decrypt_count = 0,
                        std::optional<double> last_decrypted_at = std::nullopt,
                        std::optional<double> last_encrypted_at = std::nullopt);

  std::string node_id;
  std::string encrypted_data;  // nonce (12) | ciphertext | tag (16)
  EncryptedNodeState state;
  std::int64_t decrypt_count;
  std::optional<double> last_decrypted_at;
  double last_encrypted_at;
  TaskHandle _re_encrypt_task;  // the last re-seal task scheduled for the entry

  // "EncryptedContentEntry(node_id='n', encrypted_data=<28 bytes>,
  // state=encrypted, decrypt_count=0, last_decrypted_at=None,
  // last_encrypted_at=12.5)"; never the sealed bytes themselves.
  std::string describe() const;

  friend bool operator==(const EncryptedContentEntry& a, const EncryptedContentEntry& b) noexcept {
    return a.node_id == b.node_id && a.encrypted_data == b.encrypted_data && a.state == b.state &&
           a.decrypt_count == b.decrypt_count && a.last_decrypted_at == b.last_decrypted_at &&
           a.last_encrypted_at == b.last_encrypted_at;
  }
};

// The audit record of one opening.
struct DecryptionRecord {
  std::string node_id;
  std::string purpose;
  double decrypted_at;
  // Set by the re-seal that closed this opening; stays empty when that
  // re-seal was cancelled (a later opening, rotation, removal, shutdown).
  std::optional<double> re_encrypted_at;

  friend bool operator==(const DecryptionRecord&, const DecryptionRecord&) = default;
};

// The manager's counters.
struct InMemoryEncryptionStats {
  std::int64_t total_entries = 0;
  std::int64_t currently_decrypted = 0;
  std::int64_t total_encryptions = 0;
  std::int64_t total_decryptions = 0;
  std::int64_t total_re_encryptions = 0;
  std::int64_t total_key_rotations = 0;
  double avg_decrypt_latency_ms = 0.0;
  double avg_encrypt_latency_ms = 0.0;
  std::int64_t warnings_issued = 0;

  friend bool operator==(const InMemoryEncryptionStats&, const InMemoryEncryptionStats&) = default;
};

// Sealing, opening or setting a key after shutdown ("Manager is shut down").
class InMemoryEncryptionError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};

// No session key is set ("No session key set").
class NoKeyError : public InMemoryEncryptionError {
 public:
  using InMemoryEncryptionError::InMemoryEncryptionError;
};

// No sealed entry for the node ("No encrypted entry for node: <id>").
class EntryNotFoundError : public InMemoryEncryptionError {
 public:
  using InMemoryEncryptionError::InMemoryEncryptionError;
};

// Keeps node contents sealed in memory under one 256-bit session key, one
// entry per node id, in insertion order. An opening hands the plaintext out
// in a wiping holder and marks the entry open; the entry counts as sealed
// again `re_encrypt_delay_s` later when the opening thread runs an
// EventLoop (a re-seal task on that loop), else at once, before the opening
// returns. Re-sealing changes state only: the sealed bytes stay in the
// entry the whole time and no plaintext is kept. Shutdown is one-way and
// wipes the key; destruction wipes it too.
//
// The host that creates it keeps it alive longer than every user (the
// graph, its node map and hot cache). The settings object is shared with
// the host; change it only while no other thread uses the manager.
//
// Thread-safety: every public operation and every re-seal task take one
// internal mutex, so the manager may be used from any number of threads
// while a loop thread re-seals. Lock order: a component lock, taken after
// the graph mutex; while it is held the manager takes only the event
// loop's own short lock (to post a task) and its logger.
class InMemoryEncryptionManager : public core::InMemoryEncryptionManager {
 public:
  // Uses `config` itself when given (else a default one) and `clock` for
  // every time it keeps. The clock outlives the manager.
  explicit InMemoryEncryptionManager(std::shared_ptr<InMemoryEncryptionConfig> config = nullptr,
                                     const Clock& clock = system_clock());
  // Cancels pending re-seal tasks and wipes the key and entries; logs nothing.
  ~InMemoryEncryptionManager() override;
  InMemoryEncryptionManager(const InMemoryEncryptionManager&) = delete;
  InMemoryEncryptionManager& operator=(const InMemoryEncryptionManager&) = delete;

  const std::shared_ptr<InMemoryEncryptionConfig>& config() const noexcept { return _config; }

  // Installs a copy of the 32-byte `key` (the caller keeps and wipes its
  // own), wiping the previous key material; with `use_memory_protection`
  // also a page-locked copy (a failure to make it is logged and leaves
  // none). Entries sealed earlier are not touched. Throws
  // InMemoryEncryptionError "Manager is shut down", then InvalidKeyError
  // (the previous key stays in force).
  void set_session_key(ByteView key);
  // A key is set and the manager is not shut down.
  bool has_key() const;
  // A page-locked key holder is held, not wiped, and locked.
  bool key_protected() const;

  // Seals `content` (UTF-8 text or raw bytes) for `node_id`, replacing an
  // earlier entry in its place and cancelling its pending re-seal. Throws
  // InMemoryEncryptionError "Manager is shut down", NoKeyError, or the
  // cipher's error; then nothing has changed.
  void encrypt_content(std::string_view node_id, std::string_view content) override;

  // Opens the entry of `node_id` for `purpose`, records the opening in the
  // audit log and, with `schedule_re_encrypt`, arranges its re-seal (see the
  // class comment). Throws, in this order, InMemoryEncryptionError "Manager
  // is shut down", NoKeyError "No session key set", EntryNotFoundError "No
  // encrypted entry for node: <id>", the cipher's DecryptionError; then
  // nothing has changed.
  SecureContent decrypt_content(std::string_view node_id, std::string_view purpose = "",
                                bool schedule_re_encrypt = true) override;

  // Closes an open entry at once: state ENCRYPTED, `last_encrypted_at` now,
  // one more re-seal counted, `record` (when given) stamped with the same
  // time. Does nothing for an absent or already sealed entry.
  void re_encrypt_now(std::string_view node_id, DecryptionRecord* record = nullptr);

  // Re-seals every entry under `new_key` (a copy is kept), cancels their
  // pending re-seals, makes it the session key and returns the number of
  // entries. All new sealed bytes are made before any is installed, so on
  // failure every entry still opens under the old key, which stays in
  // force. Throws InMemoryEncryptionError "Manager is shut down",
  // NoKeyError, InvalidKeyError, or the cipher's error of the first entry
  // that does not open.
  std::int64_t rotate_key(ByteView new_key);

  bool has_entry(std::string_view node_id) const override;
  // A copy of the node's entry as it is now, or nothing.
  std::optional<EncryptedContentEntry> get_entry(std::string_view node_id) const;
  // Drops the entry, cancelling its pending re-seal; false when absent.
  bool remove_entry(std::string_view node_id) override;

  // Whether content of this sensitivity is sealed: false when sealing is
  // off, for none, and for a text that (lower-cased, untrimmed) names no
  // level; else membership in `apply_to_levels`. Consults neither the key
  // nor the shutdown state.
  bool should_encrypt(const std::optional<std::string>& sensitivity) const override;
  bool should_encrypt(SensitivityLevel sensitivity) const;

  std::int64_t entry_count() const;
  // The ids of the entries in their order.
  std::vector<std::string> node_ids() const;

  // A snapshot of the counters, with the entry and open-entry counts taken now.
  InMemoryEncryptionStats get_stats() const;
  // Copies of the audit records, oldest first.
  std::vector<DecryptionRecord> audit_log() const;

  // Shuts down on the calling thread and returns a handle that is already
  // done. Cancels every pending re-seal, drops the entries, wipes the key,
  // empties the audit log and the latency samples and logs "[F18]
  // InMemoryEncryptionManager shut down, all material wiped"; the counters
  // stay. A second call does nothing and logs nothing.
  TaskHandle shutdown();
  void shutdown_sync();
  bool is_shutdown() const;

 private:
  struct State;
  std::shared_ptr<InMemoryEncryptionConfig> _config;
  // Shared with the pending re-seal tasks, which hold it weakly.
  std::shared_ptr<State> _state;
};

}  // namespace vorna::crypto
