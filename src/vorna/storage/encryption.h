#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/time.h"
#include "vorna/core/record.h"
#include "vorna/core/sealing.h"
#include "vorna/security/crypto/keyed_hash.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/embedding_crypto.h"

// Storage encryption at rest: the key hierarchy of one store (an Argon2id
// master key from the passphrase, a key-encryption key bound to the machine
// fingerprint, and a random data key kept in the store's metadata only
// wrapped, classically ("2.0") or in a hybrid post-quantum envelope ("3.0")),
// the recovery key, and the sealing of every stored record and blob under
// the data key. The manager never writes the store: its key-hierarchy
// operations return records whose metadata rows the callers write. Logs
// through "vorna.storage.encryption".
namespace vorna::storage {

enum class StorageEncryptionState { DISABLED, LOCKED, UNLOCKED };

}  // namespace vorna::storage

namespace vorna {
template <>
struct EnumTraits<storage::StorageEncryptionState> {
  using E = storage::StorageEncryptionState;
  static constexpr std::string_view type_name = "StorageEncryptionState";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::DISABLED, "disabled"}, {E::LOCKED, "locked"}, {E::UNLOCKED, "unlocked"},
  }};
};
}  // namespace vorna

namespace vorna::crypto {
class GcmOpener;
}  // namespace vorna::crypto

namespace vorna::storage {

// ---- Constants ----------------------------------------------------------------

inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION_V1 = "1.0";
inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION_V2 = "2.0";
inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION = STORAGE_ENCRYPTION_VERSION_V2;
inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION_V3 = "3.0";
inline constexpr std::string_view STORAGE_PQ_KEM_ALGORITHM = "ML-KEM-1024";
inline constexpr std::size_t DEK_SIZE = 32;
inline constexpr std::size_t RECOVERY_KEY_SIZE = 32;
inline constexpr std::size_t X25519_SECRET_KEY_SIZE = 32;
inline constexpr std::size_t STORAGE_MIN_PASSWORD_LENGTH = 8;
inline constexpr int STORAGE_KEY_REVALIDATION_HOURS = 24;

// The fixed labels mixed into key derivation and associated data. Every
// stored key and sealed value depends on them: they never change.
inline constexpr std::string_view STORAGE_HKDF_CONTEXT_V1 = "vorna/storage/v1/record-key/001";
inline constexpr std::string_view STORAGE_HKDF_CONTEXT_V2 = "vorna/storage/v2/kek-machine/01";
inline constexpr std::string_view STORAGE_PQ_KEM_SK_WRAP_CONTEXT = "vorna/storage/v3/kem-sk/01";
inline constexpr std::string_view STORAGE_PQ_DEK_WRAP_CONTEXT = "vorna/storage/v3/dek/01";
inline constexpr std::string_view STORAGE_PQ_KEM_SK_AAD = "vorna/storage/v3/ksad";
inline constexpr std::string_view STORAGE_AAD_PREFIX = "vrn-rec";
// The label of the subkey the content tags are made with (never the data key
// itself), and the fixed text whose tag stands for that subkey in a store.
inline constexpr std::string_view STORAGE_CONTENT_TAG_CONTEXT = "vorna/storage/v2/content-tag/01";
inline constexpr std::string_view STORAGE_CONTENT_TAG_CHECK_LABEL = "vorna/storage/v2/content-tag-check/01";
// Bytes of a content tag: HMAC-SHA256 cut to its first 16.
inline constexpr std::size_t CONTENT_TAG_SIZE = 16;
static_assert(STORAGE_HKDF_CONTEXT_V1.size() == 31 && STORAGE_HKDF_CONTEXT_V2.size() == 31);
static_assert(STORAGE_PQ_KEM_SK_WRAP_CONTEXT.size() == 26 && STORAGE_PQ_DEK_WRAP_CONTEXT.size() == 23);
static_assert(STORAGE_PQ_KEM_SK_AAD.size() == 21 && STORAGE_AAD_PREFIX.size() == 7);
static_assert(STORAGE_HKDF_CONTEXT_V1 != STORAGE_HKDF_CONTEXT_V2);

// ---- Errors -------------------------------------------------------------------

// What kind of refusal a StorageEncryptionError is, for callers that act on
// it (the encrypted backend's purge rules); the message is the Part of record.
enum class StorageEncryptionErrorKind { NOT_UNLOCKED, UNAVAILABLE, RECORD_FAILURE, OTHER };

// Every refusal of storage encryption and of the storage key sources.
class StorageEncryptionError : public Error {
 public:
  explicit StorageEncryptionError(const std::string& message,
                                  StorageEncryptionErrorKind kind = StorageEncryptionErrorKind::OTHER)
      : Error(message), _kind(kind) {}
  StorageEncryptionErrorKind kind() const noexcept { return _kind; }

 private:
  StorageEncryptionErrorKind _kind;
};

// What a command tells its user of a refused unlock: the key unwrap's own
// words become ours (what is wrong, and what to do); any other error keeps
// its message (a file system's refusal in our words, as error_words).
std::string unlock_refusal_words(const std::exception& error);

// ---- Records ------------------------------------------------------------------

using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The stored post-quantum envelope: six texts (base64 but the algorithm).
struct PQEnvelope {
  std::string kem_algorithm;
  std::string kem_classical_public;
  std::string kem_pq_public;
  std::string kem_pq_ciphertext;
  std::string kem_classical_ephemeral_public;
  std::string kem_sk_wrapped;

  static constexpr std::array<std::string_view, 6> METADATA_KEYS = {
      "kem_algorithm",     "kem_classical_public",           "kem_pq_public",
      "kem_pq_ciphertext", "kem_classical_ephemeral_public", "kem_sk_wrapped"};

  // The six rows, in METADATA_KEYS order.
  MetadataEntries metadata_entries() const;
  friend bool operator==(const PQEnvelope&, const PQEnvelope&) = default;
};

struct FirstBootResult {
  std::string wrapped_dek;
  std::string wrapped_dek_recovery;
  std::string recovery_key_display;  // shown once; never a row
  std::string hw_fingerprint_hash;
  std::string encryption_version{STORAGE_ENCRYPTION_VERSION_V2};
  std::optional<PQEnvelope> pq{};

  MetadataEntries metadata_entries() const;
};

struct PQUpgradeResult {
  std::string wrapped_dek;
  PQEnvelope pq;
  std::string encryption_version{STORAGE_ENCRYPTION_VERSION_V3};

  MetadataEntries metadata_entries() const;
};

struct DEKRotationResult {
  std::string new_wrapped_dek;
  std::string new_wrapped_dek_recovery;
  std::string recovery_key_display;
  std::string rotated_at;
  std::string encryption_version{STORAGE_ENCRYPTION_VERSION_V2};
  std::optional<PQEnvelope> pq{};

  MetadataEntries metadata_entries() const;
};

struct KEKRotationResult {
  std::string new_wrapped_dek;
  std::string new_wrapped_dek_recovery;
  std::string recovery_key_display;
  std::string new_salt;
  std::string hw_fingerprint_hash;
  std::string rotated_at;
  std::string encryption_version{STORAGE_ENCRYPTION_VERSION_V2};
  std::optional<PQEnvelope> pq{};

  MetadataEntries metadata_entries() const;
};

// Rebuilds the envelope from stored rows through `getter` (absent row:
// nothing). Nothing for a store that is not stamped "3.0" and carries no
// envelope rows; throws StorageEncryptionError for envelope rows under
// another stamp and for a "3.0" store missing any of them. Errors of the
// getter pass through.
std::optional<PQEnvelope> read_pq_envelope(
    const std::function<std::optional<std::string>(std::string_view)>& getter);

// Warns ("[SEC-3] Password contains ...") once per shell-escape pattern
// found in a text passphrase; never refuses.
void _check_password_shell_artifacts(std::string_view password);

// Whether AES-GCM, Argon2id and AES key wrap are all usable; probed once per
// process, the warning logged once when one is missing.
bool _check_crypto();

// ---- The manager --------------------------------------------------------------

class EncryptionManagerInternals;

// The key hierarchy of one open store. Created disabled; unlocked by a
// passphrase, the recovery key or first boot; locked or wiped on close.
// Implements the BlobCipher the embedding envelope seals through.
// Thread-safety: one reader-writer lock guards the key holders and state.
// Sealing, opening, get_dek_bytes and the accessors take it shared (the
// decryption pool opens records from many threads); activation, lock and
// wipe take it exclusively, so a close that overlaps a read waits instead of
// freeing a key in use. Key derivation runs outside the lock. It is a leaf
// lock: nothing else is taken while it is held.
class StorageEncryptionManager : public BlobCipher {
 public:
  explicit StorageEncryptionManager(const Clock& clock = system_clock());
  ~StorageEncryptionManager() override;
  StorageEncryptionManager(const StorageEncryptionManager&) = delete;
  StorageEncryptionManager& operator=(const StorageEncryptionManager&) = delete;

  StorageEncryptionState state() const;
  std::optional<std::string> envelope_version() const;
  bool is_unlocked() const;
  bool has_master_key() const;

  // The chain's building blocks (no manager state).
  static std::unique_ptr<crypto::ProtectedKeyMaterial> _derive_master_key(const crypto::PasswordInput& password,
                                                                          ByteView salt);
  static SecureBytes _derive_kek(ByteView master_key, ByteView hw_fingerprint);
  static SecureBytes _derive_v1_key(const crypto::PasswordInput& password, ByteView salt);
  static std::string _wrap_dek(ByteView wrapping_key, ByteView dek);
  static SecureBytes _unwrap_dek(ByteView wrapping_key, ByteView wrapped_dek);
  static std::pair<std::string, PQEnvelope> _pq_wrap_dek(ByteView kek, ByteView dek);
  static SecureBytes _pq_unwrap_dek(ByteView kek, ByteView wrapped_dek, const PQEnvelope& pq);
  // (raw 32 bytes, "XXXXXXXX-...-XXXX" display text).
  static std::pair<SecureBytes, std::string> generate_recovery_key();
  static SecureBytes decode_recovery_key(std::string_view display_string);

  void unlock_from_password(const crypto::PasswordInput& password, ByteView salt, ByteView hw_fingerprint,
                            ByteView wrapped_dek, const std::optional<PQEnvelope>& pq = std::nullopt);
  // The same with the hardware fingerprint answered by `hw_fingerprint`,
  // called once the password's key is derived (the derivation does not need
  // it, so what the fingerprint collects may run beside it); what it throws
  // propagates unchanged.
  void unlock_from_password(const crypto::PasswordInput& password, ByteView salt,
                            const std::function<std::string()>& hw_fingerprint, ByteView wrapped_dek,
                            const std::optional<PQEnvelope>& pq = std::nullopt);
  // unlock_from_password with VORNA_STORAGE_PASSWORD; refuses when unset.
  void unlock_from_env(ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek,
                       const std::optional<PQEnvelope>& pq = std::nullopt);
  // unlock_from_password with what one run of `command` (through /bin/sh,
  // at most 30 s, exit status 0) prints.
  void unlock_from_command(std::string_view command, ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek,
                           const std::optional<PQEnvelope>& pq = std::nullopt);
  void unlock_from_recovery(std::string_view recovery_key_display, ByteView wrapped_dek_recovery);
  // A copy of the data key. Throws "Not unlocked -- cannot get DEK".
  SecureBytes get_dek_bytes() const;
  FirstBootResult first_boot_setup(const crypto::PasswordInput& password, ByteView salt, ByteView hw_fingerprint,
                                   std::string_view pq_mode = "auto");
  FirstBootResult rebind_after_recovery(const crypto::PasswordInput& password, ByteView salt,
                                        ByteView new_hw_fingerprint, std::string_view pq_mode = "auto");
  PQUpgradeResult upgrade_wrap_to_pq(const crypto::PasswordInput& password, ByteView salt, ByteView hw_fingerprint);
  // A new data key wrapped for the store's chain and a new recovery key; the
  // manager stays on the old key. Returns the rows and the new key.
  std::pair<DEKRotationResult, SecureBytes> prepare_dek_rotation(const crypto::PasswordInput& password, ByteView salt,
                                                                 ByteView hw_fingerprint);
  // The same data key wrapped under a new salt's KEK (a passphrase change
  // when the passphrase is new) and a new recovery key.
  KEKRotationResult rotate_kek(const crypto::PasswordInput& password, ByteView hw_fingerprint);

  // Record text sealed as base64; opened into a wiping holder.
  std::string encrypt_record(std::string_view plaintext_json, std::string_view record_type,
                             std::string_view record_id) const;
  core::SecureContent decrypt_record(std::string_view encrypted_b64, std::string_view record_type,
                                     std::string_view record_id) const;
  std::string encrypt_blob(std::string_view plaintext, std::string_view record_type,
                           std::string_view record_id) const override;
  std::string decrypt_blob(std::string_view ciphertext, std::string_view record_type,
                           std::string_view record_id) const override;
  // Keyed once for its thread (the data key's schedule is set up when it is
  // made); a blob that does not open so, and every blob once the key has
  // changed or been dropped since, is opened by decrypt_blob itself.
  std::unique_ptr<BlobOpener> blob_opener() const override;
  static std::string _build_aad(std::string_view record_type, std::string_view record_id);
  // The content tag of `text`: its HMAC-SHA256 under the tag subkey (HKDF of
  // the data key with STORAGE_CONTENT_TAG_CONTEXT), cut to CONTENT_TAG_SIZE
  // bytes. Throws "Not unlocked -- cannot make a content tag" (NOT_UNLOCKED)
  // without a key.
  std::string content_tag(std::string_view text) const;
  // The tag of STORAGE_CONTENT_TAG_CHECK_LABEL as lower-case hex: a value that
  // changes with the data key and reveals nothing of it. Throws as
  // content_tag does.
  std::string content_tag_check() const;
  // _build_aad into `aad`, whose room is used again.
  static void _build_aad_into(std::string& aad, std::string_view record_type, std::string_view record_id);

  // 16 fresh random bytes. Throws "Crypto primitives not available".
  std::string generate_salt() const;
  // More than 24 hours since the last activation.
  bool needs_revalidation() const;
  // Wipes and drops the data key (and the master key: see the class notes).
  void lock();
  // lock(), then disabled, envelope version forgotten.
  void wipe();
  Json get_status() const;

 private:
  friend class EncryptionManagerInternals;
  friend class RecordOpener;
  friend class KeyedBlobOpener;

  void _activate_dek(ByteView dek, std::optional<ByteView> master_key = std::nullopt);
  void lock_held();
  // Opens under the DEK (shared lock held by the caller).
  void check_sealing_ready() const;
  // An opener keyed with the data key, and in `epoch` the key epoch it was
  // keyed at; none when no key is held or it cannot be made (`what` names
  // the opener in that debug line), so its user goes the manager's way.
  std::unique_ptr<crypto::GcmOpener> _keyed_opener(std::uint64_t& epoch, std::string_view what) const;

  const Clock* _clock;
  mutable std::shared_mutex _mutex;
  StorageEncryptionState _state = StorageEncryptionState::DISABLED;
  std::unique_ptr<crypto::ProtectedKeyMaterial> _dek;
  std::unique_ptr<crypto::ProtectedKeyMaterial> _master_key;
  // HMAC-SHA256 keyed with the content tag subkey, derived from _dek whenever
  // _dek is set and dropped with it. Its key is set up once, so that a tag
  // (one per node write) costs the hashing of its text, not the set-up too.
  std::unique_ptr<crypto::PreparedHmacSha256> _tag_mac;
  std::optional<Timestamp> _key_derived_at;
  std::optional<std::string> _envelope_version;
  // Counts the changes of the data key and of the state (each made under the
  // exclusive lock): a record opener keyed before a change no longer opens.
  std::atomic<std::uint64_t> _key_epoch{0};
};

// Opens sealed records as the manager's decrypt_record does, for one thread
// that opens many in a row: the data key's schedule is set up once, when the
// opener is made. A record that does not open so, and every record once the
// manager's key has changed or been dropped since, is opened by
// decrypt_record itself, so every answer and every error is the one it
// gives. Owned by one thread; not thread-safe; must not outlive its manager.
class RecordOpener {
 public:
  explicit RecordOpener(const StorageEncryptionManager& manager);
  ~RecordOpener();
  RecordOpener(RecordOpener&&) noexcept;
  RecordOpener& operator=(RecordOpener&&) = delete;
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  core::SecureContent open(std::string_view encrypted_b64, std::string_view record_type,
                           std::string_view record_id);

 private:
  const StorageEncryptionManager* _manager;
  std::uint64_t _epoch = 0;
  std::unique_ptr<crypto::GcmOpener> _opener;  // none when the manager held no key
  // The decoded record and its associated data, their room kept from one
  // opening to the next.
  std::string _sealed;
  std::string _aad;
};

// The manager's internals that the offline migrations, backups and key
// rotation reach: the data key holder, the legacy V1 record key install and
// the activation.
class EncryptionManagerInternals {
 public:
  static SecureBytes dek_bytes(const StorageEncryptionManager& m);
  // Installs `v1_key` as the data key and marks the manager unlocked
  // (no time stamp, no master key, no envelope version).
  static void install_v1_record_key(StorageEncryptionManager& m, ByteView v1_key);
  static void activate_dek(StorageEncryptionManager& m, ByteView dek) { m._activate_dek(dek); }
};

// Why `display` (the text of the variable `name`) is no recovery key, in
// the words a command shows, ending with a full stop; nothing when it
// decodes to one (StorageEncryptionManager::decode_recovery_key). Keeps no
// copy of the text.
std::optional<std::string> recovery_key_problem(std::string_view name, std::string_view display);

namespace testing_hooks {
// Tests only: the crypto probe's answer (nothing: probe again).
void set_crypto_available(std::optional<bool> value);
}  // namespace testing_hooks

}  // namespace vorna::storage
