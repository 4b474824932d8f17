#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/time.h"
#include "vorna/core/record.h"
#include "vorna/security/crypto/availability.h"

// Key management: the derivation primitives every key of the system comes
// from (Argon2id stretching of passphrases, HKDF-SHA256 subkeys, salts), the
// key store's derived package and session keys, one-time recovery codes, and
// the vocabulary of the key store (keypair and rotation records, the key
// enumerations, the key store's surface). The derivations are stateless and
// take no lock: any thread may call them at once. Logs through
// "vorna.security.crypto.key_management".
namespace vorna::crypto {

class HybridKEM;
struct HybridKEMResult;
class PolicyEnforcer;
struct ComplianceReport;
class CredentialStore;
class ProtectedKeyMaterial;
struct SigningTwin;
struct KemTwin;

namespace key_management {
// True when OpenSSL's HKDF and SHA-256 can be used.
extern AvailabilityFlag CRYPTOGRAPHY_AVAILABLE;
// True when libargon2's raw Argon2id hashing can be used.
extern AvailabilityFlag ARGON2_AVAILABLE;
// True when a client of the operating system's credential store (libsecret)
// can be loaded. A store that is installed but not running (no session bus,
// nothing unlocked) still counts: its calls then fail with its own text.
extern AvailabilityFlag KEYRING_AVAILABLE;
}  // namespace key_management

// ---- Constants ----------------------------------------------------------------

inline constexpr std::size_t MASTER_KEY_SIZE = 32;       // bytes; derive_key_argon2's default output
inline constexpr std::size_t SALT_SIZE = 16;             // bytes; generate_salt's default
inline constexpr std::size_t PACKAGE_KEY_SIZE = 32;      // bytes; derive_key_hkdf's default output
inline constexpr std::uint32_t ARGON2_MEMORY_COST = 65536;  // KiB (64 MiB)
inline constexpr std::uint32_t ARGON2_TIME_COST = 3;        // passes
inline constexpr std::uint32_t ARGON2_PARALLELISM = 4;      // lanes

// ---- Errors -------------------------------------------------------------------

// A derivation failed: library missing ("cryptography library not
// installed.", "Argon2 library not installed. ..."), a short salt ("Salt must
// be at least 8 bytes"), or the computation ("Argon2 key derivation failed:
// ", "HKDF key derivation failed: " followed by the library's text, the
// library's failure nested).
class KeyDerivationError : public Error {
 public:
  using Error::Error;
};

// A failure of the key store: no credential store, an entry that cannot be
// stored, loaded or updated, a keypair that cannot be made or rotated.
class KeyStorageError : public Error {
 public:
  using Error::Error;
};

// ---- Enumerations -------------------------------------------------------------

enum class KeyPurpose { PACKAGE, SESSION, BIOS, BACKUP, EXPORT };
enum class KeyStatus { ACTIVE, ROTATED, REVOKED, EXPIRED };
enum class RotationReason { SCHEDULED, MANUAL, COMPROMISE, ALGORITHM_UPDATE, POLICY_CHANGE };

}  // namespace vorna::crypto

namespace vorna {

template <>
struct EnumTraits<crypto::KeyPurpose> {
  using E = crypto::KeyPurpose;
  static constexpr std::string_view type_name = "KeyPurpose";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values = {{
      {E::PACKAGE, "package"}, {E::SESSION, "session"}, {E::BIOS, "bios"}, {E::BACKUP, "backup"}, {E::EXPORT, "export"},
  }};
};
template <>
struct EnumTraits<crypto::KeyStatus> {
  using E = crypto::KeyStatus;
  static constexpr std::string_view type_name = "KeyStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::ACTIVE, "active"}, {E::ROTATED, "rotated"}, {E::REVOKED, "revoked"}, {E::EXPIRED, "expired"},
  }};
};
template <>
struct EnumTraits<crypto::RotationReason> {
  using E = crypto::RotationReason;
  static constexpr std::string_view type_name = "RotationReason";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values = {{
      {E::SCHEDULED, "scheduled"},
      {E::MANUAL, "manual"},
      {E::COMPROMISE, "compromise"},
      {E::ALGORITHM_UPDATE, "algorithm_update"},
      {E::POLICY_CHANGE, "policy_change"},
  }};
};

}  // namespace vorna

namespace vorna::crypto {

using core::parse;
using core::to_string;

// ---- Keypair records ----------------------------------------------------------

// The lifecycle fields shared by both keypair records, for construction:
// every field left out takes the record's default.
struct KeypairLifecycle {
  std::optional<Timestamp> created_at{};  // absent: the current UTC time
  std::int64_t version = 1;
  KeyStatus status = KeyStatus::ACTIVE;
  std::optional<Timestamp> activated_at{};  // absent with status ACTIVE: created_at
  std::optional<Timestamp> rotated_at{};
  std::optional<Timestamp> expires_at{};
  std::optional<std::string> predecessor_id{};
  std::optional<std::string> successor_id{};
  std::optional<RotationReason> rotation_reason{};
};

// One version of a hybrid signing key (Ed25519 with ML-DSA-65). A mutable
// value; the secret halves live in buffers zeroed when freed. Equal when
// every field is equal. No text form: nothing prints the secret halves.
// Construction checks the four key lengths (InvalidValueError "Ed25519
// public key must be 32 bytes, got N", ... in field order); assignment
// afterwards checks nothing.
struct SigningKeypair {
  SigningKeypair(std::string key_id, std::string ed25519_public, SecretBytes ed25519_secret,
                 std::string mldsa_public, SecretBytes mldsa_secret, const KeypairLifecycle& lifecycle = {});

  // Sets both secret halves to zero bytes of their full lengths; never throws.
  void wipe_secrets() noexcept;
  // "<key_id>:v<version>".
  std::string full_id() const;
  // The first 16 lower-case hex characters of SHA-256 over both public keys.
  std::string public_key_fingerprint() const;
  // ACTIVE and not past expires_at (at `clock`'s time).
  bool is_valid_for_signing(const Clock& clock = system_clock()) const;
  // ACTIVE, ROTATED or EXPIRED.
  bool is_valid_for_verification() const;
  // A validated copy whose secret halves are zero bytes.
  SigningKeypair public_keys_only() const;

  std::string key_id;
  std::string ed25519_public;  // 32 bytes
  SecretBytes ed25519_secret;  // 32 bytes
  std::string mldsa_public;    // 1952 bytes
  SecretBytes mldsa_secret;    // 4032 bytes
  Timestamp created_at;
  std::int64_t version = 1;
  KeyStatus status = KeyStatus::ACTIVE;
  std::optional<Timestamp> activated_at;
  std::optional<Timestamp> rotated_at;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> predecessor_id;  // "<key_id>:v<version>" of the version replaced
  std::optional<std::string> successor_id;
  std::optional<RotationReason> rotation_reason;

  friend bool operator==(const SigningKeypair&, const SigningKeypair&) = default;
};

// One version of a hybrid key-encapsulation key (X25519 with Kyber-1024).
// Same shape and rules as SigningKeypair ("X25519 public key must be 32
// bytes, got N", ..., "Kyber-1024 secret key must be 3168 bytes, got N").
struct KEMKeypair {
  KEMKeypair(std::string key_id, std::string x25519_public, SecretBytes x25519_secret, std::string kyber_public,
             SecretBytes kyber_secret, const KeypairLifecycle& lifecycle = {});

  void wipe_secrets() noexcept;
  std::string full_id() const;
  std::string public_key_fingerprint() const;
  bool is_valid_for_encapsulation(const Clock& clock = system_clock()) const;
  bool is_valid_for_decapsulation() const;
  KEMKeypair public_keys_only() const;
  // The hybrid KEM over a snapshot of this record. KEMNotAvailableError
  // "Hybrid KEM requires both X25519 and Kyber-1024. ..." when unavailable.
  HybridKEM create_hybrid_kem() const;
  // hybrid_encapsulate to this record's public keys ("Kyber1024").
  HybridKEMResult encapsulate_hybrid() const;
  // hybrid_decapsulate with this record's secret keys ("Kyber1024").
  SecretBytes decapsulate_hybrid(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const;

  std::string key_id;
  std::string x25519_public;  // 32 bytes
  SecretBytes x25519_secret;  // 32 bytes
  std::string kyber_public;   // 1568 bytes
  SecretBytes kyber_secret;   // 3168 bytes
  Timestamp created_at;
  std::int64_t version = 1;
  KeyStatus status = KeyStatus::ACTIVE;
  std::optional<Timestamp> activated_at;
  std::optional<Timestamp> rotated_at;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> predecessor_id;
  std::optional<std::string> successor_id;
  std::optional<RotationReason> rotation_reason;

  friend bool operator==(const KEMKeypair&, const KEMKeypair&) = default;
};

// One rotation event of a key, as the key store's history returns it.
struct RotationRecord {
  std::string rotation_id{};  // 32 lower-case hex characters
  std::string key_id{};
  std::int64_t old_version = 0;
  std::int64_t new_version = 0;
  Timestamp rotated_at{};
  RotationReason reason = RotationReason::MANUAL;
  std::string notes{};
  std::string old_fingerprint{};
  std::string new_fingerprint{};

  friend bool operator==(const RotationRecord&, const RotationRecord&) = default;
};

// ---- Derived keys -------------------------------------------------------------

// A derived symmetric key with the facts of its derivation. Owns a copy of
// the key bytes, hands out copies, and overwrites and empties its copy on
// `secure_wipe`. Equal when all four fields are equal (the key compared in
// constant time). `describe()` shows everything but the key.
// Thread-safety: none; the key store owns each holder.
class DerivedKey {
 public:
  DerivedKey(ByteView key, KeyPurpose purpose, std::string context, std::optional<std::string> salt = std::nullopt);

  // A copy of the held bytes (empty after a wipe). Never refuses.
  SecureBytes key() const { return _key_data.clone(); }
  // Holds a fresh copy of `key`, whatever the state was.
  void set_key(ByteView key) { _key_data = SecureBytes(key); }
  // Random pass, zero pass, then empty; never throws (a failing random pass
  // logs "DerivedKey secure wipe failed: ..." at debug level, and the zero
  // pass and emptying still run).
  void secure_wipe() noexcept;

  // "DerivedKey(purpose=package, context='...', salt=None)".
  std::string describe() const;

  friend bool operator==(const DerivedKey& a, const DerivedKey& b) noexcept {
    return a._key_data == b._key_data && a.purpose == b.purpose && a.context == b.context && a.salt == b.salt;
  }

 private:
  SecureBytes _key_data;

 public:
  KeyPurpose purpose;
  std::string context;  // the package or session id, as given
  std::optional<std::string> salt;
};

// ---- Derivation primitives ----------------------------------------------------

// `size` fresh random bytes. A failing random source throws vorna::Error.
std::string generate_salt(std::size_t size = SALT_SIZE);

// The raw Argon2id tag (version 0x13, no secret, no associated data) of
// `password` and `salt`, `key_size` bytes. Throws KeyDerivationError: the
// library missing, then a salt under 8 bytes ("Salt must be at least 8
// bytes"), then "Argon2 key derivation failed: <libargon2's text>" for
// parameters libargon2 refuses (tag under 4 bytes, memory under 8 KiB per
// lane, ...) with the failure nested. An interrupt requested before the
// derivation or while it runs (vorna::interrupt_requested) ends it at once
// with InterruptedError, unwrapped; the derivation's own thread then ends
// on its own and wipes what it held, and no key is returned.
SecureBytes derive_key_argon2(ByteView password, ByteView salt, std::size_t key_size = MASTER_KEY_SIZE,
                              std::uint32_t memory_cost = ARGON2_MEMORY_COST,
                              std::uint32_t time_cost = ARGON2_TIME_COST,
                              std::uint32_t parallelism = ARGON2_PARALLELISM);

// While one lives, the Argon2id derivations of the thread that made it run
// to their end whatever interrupt is requested (the flag is left for the
// thread's next interruption point): for a check that follows work already
// done, whose answer the user needs more than a prompt stop. Scopes nest.
class DerivationsFinishDespiteInterrupts {
 public:
  DerivationsFinishDespiteInterrupts() noexcept;
  ~DerivationsFinishDespiteInterrupts();
  DerivationsFinishDespiteInterrupts(const DerivationsFinishDespiteInterrupts&) = delete;
  DerivationsFinishDespiteInterrupts& operator=(const DerivationsFinishDespiteInterrupts&) = delete;
};

namespace testing_hooks {
// Argon2id derivations whose thread has not ended yet, those a caller left
// at an interrupt included.
int argon2_threads_running() noexcept;
}  // namespace testing_hooks

// HKDF-SHA256 (RFC 5869, extract and expand) of `input_key` with `context`
// as the info and `salt` (absent: 32 zero bytes), `key_size` bytes. Throws
// KeyDerivationError: "cryptography library not installed.", or "HKDF key
// derivation failed: <OpenSSL's text>" (e.g. more than 8160 bytes) with the
// failure nested.
SecureBytes derive_key_hkdf(ByteView input_key, ByteView context, std::size_t key_size = PACKAGE_KEY_SIZE,
                            std::optional<ByteView> salt = std::nullopt);

// The package key of `package_id`: HKDF of `master_key` with the package
// label followed by the id's UTF-8 bytes as the info, no salt. Errors of
// derive_key_hkdf pass through.
DerivedKey derive_package_key(ByteView master_key, std::string_view package_id,
                              std::size_t key_size = PACKAGE_KEY_SIZE);
// The same with the session label and KeyPurpose::SESSION.
DerivedKey derive_session_key(ByteView master_key, std::string_view session_id,
                              std::size_t key_size = PACKAGE_KEY_SIZE);

// ---- Recovery codes -----------------------------------------------------------

// `count` codes of `length` characters from "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
// (one random byte each, mod 31) with "-" inserted after length / 2
// characters. A count of zero or less gives no codes.
std::vector<std::string> generate_recovery_codes(int count = 10, std::size_t length = 8);

// The SHA-256 digest (64 lower-case hex characters) of `code` with every "-"
// removed and the rest upper-cased. Nothing else is normalised.
std::string hash_recovery_code(std::string_view code);

// ---- Key store surface --------------------------------------------------------

// The key store offered to hosts: a master key and the package and session
// keys derived from it (in memory only), and versioned signing and
// key-encapsulation keypairs with their registries, rotation histories and
// the rotation-policy enforcer's state, kept as entries of a credential
// store under the service KEYRING_SERVICE. Loaded keypairs are handed to
// the caller and not kept. Wipes every held key when destroyed.
//
// Without a credential-store library (KEYRING_AVAILABLE false) the manager
// is still made and its in-memory key operations work; operations that need
// the store throw KeyStorageError "keyring library not installed", deleting
// ones return without doing anything, probes answer false.
//
// Thread-safety: none. The manager holds no lock and starts no thread, and
// each operation is a sequence of separate store calls: callers serialise
// every use of one manager, and every operation on one key id across
// managers (a registry or history is read, changed and written back whole).
class KeyManager {
 public:
  static constexpr std::string_view KEYRING_SERVICE = "vorna-memory";
  // The longest value, in characters, that one credential-store entry takes.
  static constexpr std::size_t KEYRING_CHUNK_SIZE = 512;

  // Uses the process's credential store (default_credential_store()).
  // With `auto_load_policies` (and a credential-store library), the stored
  // policy enforcer becomes the cached one; a KeyStorageError of that load
  // is swallowed and the cache stays empty.
  explicit KeyManager(bool auto_load_policies = false);
  // As above, over `store` (shared with the caller).
  explicit KeyManager(std::shared_ptr<CredentialStore> store, bool auto_load_policies = false);
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // ---- Master key and derived keys (memory only)
  // A master key is held and not wiped.
  bool has_master_key() const;
  // Wipes the held master key first, then holds the Argon2id key of
  // `password` and `salt` (32 bytes, 4 lanes). Errors of derive_key_argon2
  // pass through, leaving no usable master key. The caches are untouched.
  void derive_master_key(ByteView password, ByteView salt, std::uint32_t memory_cost = ARGON2_MEMORY_COST,
                         std::uint32_t time_cost = ARGON2_TIME_COST);
  // Holds a copy of `key`. KeyDerivationError "Master key must be 32 bytes"
  // for another length, the present key kept. The caches are untouched.
  void set_master_key(ByteView key);
  // The package (session) key of the id: derived from the master key on
  // the first request, then served from the cache, even after the master
  // key changed. KeyDerivationError "Master key not set" without a usable
  // master key, cached or not.
  SecureBytes get_package_key(std::string_view package_id);
  SecureBytes get_session_key(std::string_view session_id);
  // Wipes and forgets one cached session key; an unknown id is ignored.
  void invalidate_session_key(std::string_view session_id);
  // Wipes and drops the master key and every cached key; the manager stays
  // usable.
  void wipe_all() noexcept;

  // ---- Keypairs
  // A new hybrid keypair, version 1, stored (and made the key's active
  // version) when asked. KeyDerivationError "Failed to generate signing
  // keypair: ..." (the post-quantum library missing included); the store's
  // KeyStorageError unchanged.
  SigningKeypair generate_signing_keypair(std::string_view key_id, bool store_in_keyring = true);
  KEMKeypair generate_kem_keypair(std::string_view key_id, bool store_in_keyring = true);

  // One stored version (the registry's active one when none is given), or
  // nothing when it is not stored; version 1 falls back to the unversioned
  // layout. KeyStorageError "Failed to load signing keypair: ..." for
  // entries that cannot be read or interpreted.
  std::optional<SigningKeypair> load_signing_keypair(std::string_view key_id,
                                                     std::optional<std::int64_t> version = std::nullopt);
  std::optional<KEMKeypair> load_kem_keypair(std::string_view key_id,
                                             std::optional<std::int64_t> version = std::nullopt);
  // (classical public key, post-quantum public key) of the active version.
  std::optional<std::pair<std::string, std::string>> get_signing_public_keys(std::string_view key_id);
  std::optional<std::pair<std::string, std::string>> get_kem_public_keys(std::string_view key_id);
  // Removes every listed version, the registry and the unversioned entries,
  // passing over (and logging at debug level) each refused removal. The
  // rotation history stays.
  void delete_signing_keypair(std::string_view key_id);
  void delete_kem_keypair(std::string_view key_id);

  // 0x01, a 16-byte salt, then the AES-256-GCM seal (nonce, ciphertext,
  // tag) of the keypair's backup object under the Argon2id key of
  // `password` and the salt.
  std::string export_keypair_encrypted(std::string_view key_id, ByteView password,
                                       std::string_view keypair_type = "signing");
  // Opens an export blob and stores its keypair as version 1 when asked;
  // returns its key id. KeyStorageError for a short blob, another format
  // byte, a seal that does not open ("Failed to decrypt keypair backup.
  // Wrong password?") or a backup object that cannot be read.
  std::string import_keypair_encrypted(ByteView encrypted_data, ByteView password, bool store_in_keyring = true);

  // ---- Versions and status
  std::optional<std::int64_t> get_current_version(std::string_view key_id, std::string_view keypair_type = "signing");
  std::vector<std::int64_t> get_all_versions(std::string_view key_id, std::string_view keypair_type = "signing");
  std::optional<KeyStatus> get_key_status(std::string_view key_id, std::optional<std::int64_t> version = std::nullopt,
                                          std::string_view keypair_type = "signing");
  // Rewrites one version's "status" (stamping "rotated_at" on a change to
  // ROTATED). KeyStorageError "Key not found: K" / "Key version not found:
  // K:vN". `notes` is accepted and not recorded.
  void set_key_status(std::string_view key_id, KeyStatus status, std::optional<std::int64_t> version = std::nullopt,
                      std::string_view keypair_type = "signing", std::string_view notes = "");
  void revoke_key(std::string_view key_id, std::optional<std::int64_t> version = std::nullopt,
                  std::string_view keypair_type = "signing", std::string_view notes = "");

  // ---- Rotation
  // Makes new keys first, then marks the active version rotated (a revoked
  // one stays revoked) and links it to the new version, numbered one past
  // the highest listed version, stores that as the active version and
  // appends the rotation to the key's history. KeyStorageError "Signing
  // keypair not found: K"; other failures pass through unchanged.
  SigningKeypair rotate_signing_keypair(std::string_view key_id, RotationReason reason = RotationReason::MANUAL,
                                        std::string_view notes = "",
                                        std::optional<Timestamp> expires_at = std::nullopt);
  KEMKeypair rotate_kem_keypair(std::string_view key_id, RotationReason reason = RotationReason::MANUAL,
                                std::string_view notes = "", std::optional<Timestamp> expires_at = std::nullopt);
  // Revokes the active version, then rotates with COMPROMISE. Any type word
  // but "signing" takes the key-encapsulation path.
  std::variant<SigningKeypair, KEMKeypair> emergency_rotate(std::string_view key_id,
                                                            std::string_view keypair_type = "signing",
                                                            std::string_view notes = "");
  std::vector<RotationRecord> get_rotation_history(std::string_view key_id,
                                                   std::string_view keypair_type = "signing");

  // ---- Rotation policy
  ComplianceReport generate_compliance_report(const std::vector<std::string>& key_ids,
                                              const PolicyEnforcer& enforcer);
  void store_policy_enforcer(const PolicyEnforcer& enforcer);
  std::shared_ptr<PolicyEnforcer> load_policy_enforcer();  // null: none stored
  void delete_policy_enforcer();
  bool has_stored_policies();
  std::shared_ptr<PolicyEnforcer> get_or_create_policy_enforcer(bool with_defaults = true);
  void sync_policy_enforcer(const std::shared_ptr<PolicyEnforcer>& enforcer);
  std::shared_ptr<PolicyEnforcer> get_cached_policy_enforcer() const;

 private:
  friend class KeyManagerTestPeer;

  SecureBytes _get_master_key_bytes() const;
  // KeyStorageError "keyring library not installed" without the library.
  static void require_keyring();

  void _keyring_set_chunked(std::string_view service, std::string_view key, std::string_view value);
  std::optional<std::string> _keyring_get_chunked(std::string_view service, std::string_view key);
  void _keyring_delete_chunked(std::string_view service, std::string_view key);
  void _store_signing_keypair(const SigningKeypair& keypair);
  void _update_signing_registry(std::string_view key_id, std::int64_t version);
  void _store_kem_keypair(const KEMKeypair& keypair);
  void _update_kem_registry(std::string_view key_id, std::int64_t version);
  std::optional<SigningKeypair> _load_signing_keypair_legacy(std::string_view key_id);
  std::optional<KEMKeypair> _load_kem_keypair_legacy(std::string_view key_id);
  void _record_rotation(std::string_view key_id, std::string_view keypair_type, std::int64_t old_version,
                        std::int64_t new_version, RotationReason reason, std::string_view notes = "",
                        std::string_view old_fingerprint = "", std::string_view new_fingerprint = "");

  // One body per operation for both keypair twins (SigningTwin, KemTwin),
  // each defined in the file of its concern.
  template <class Twin>
  void store_keypair(const typename Twin::Record& keypair);
  template <class Twin>
  void update_registry(std::string_view key_id, std::int64_t version);
  template <class Twin>
  typename Twin::Record generate_keypair(std::string_view key_id, bool store_in_keyring);
  template <class Twin>
  std::optional<typename Twin::Record> load_keypair(std::string_view key_id, std::optional<std::int64_t> version);
  template <class Twin>
  std::optional<typename Twin::Record> load_keypair_legacy(std::string_view key_id);
  template <class Twin>
  void delete_keypair(std::string_view key_id);
  template <class Twin>
  typename Twin::Record rotate_keypair(std::string_view key_id, RotationReason reason, std::string_view notes,
                                       std::optional<Timestamp> expires_at);
  template <class Twin>
  std::string export_keypair(std::string_view key_id, ByteView password);

  std::shared_ptr<CredentialStore> _store;
  std::unique_ptr<ProtectedKeyMaterial> _master_key;
  std::map<std::string, DerivedKey, std::less<>> _package_keys;
  std::map<std::string, DerivedKey, std::less<>> _session_keys;
  std::shared_ptr<PolicyEnforcer> _cached_policy_enforcer;
};

// The keypair held by a decrypted export blob's backup object (its JSON
// text as UTF-8). KeyStorageError "Corrupted keypair backup" for bytes that
// are not JSON text or a "key_id" that is not non-empty text, "Unknown
// keypair type in backup: X" for another "type"; a missing or malformed key
// member or time fails with the error of the step that meets it. The
// backup's secret hex texts are wiped before returning.
std::variant<SigningKeypair, KEMKeypair> read_keypair_backup(ByteView plaintext);

}  // namespace vorna::crypto
