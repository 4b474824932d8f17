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

namespace key_management {
// True when OpenSSL's HKDF and SHA-256 can be used.
extern AvailabilityFlag CRYPTOGRAPHY_AVAILABLE;
// True when libargon2's raw Argon2id hashing can be used.
extern AvailabilityFlag ARGON2_AVAILABLE;
// True when a client of the operating system's credential store (libsecret)
// can be loaded.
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
// lane, ...) with the failure nested.
SecureBytes derive_key_argon2(ByteView password, ByteView salt, std::size_t key_size = MASTER_KEY_SIZE,
                              std::uint32_t memory_cost = ARGON2_MEMORY_COST,
                              std::uint32_t time_cost = ARGON2_TIME_COST,
                              std::uint32_t parallelism = ARGON2_PARALLELISM);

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
// keys derived from it, and versioned signing and key-encapsulation
// keypairs with their registries, rotation history and rotation-policy state
// kept as entries of the operating system's credential store. Wipes every
// held key when destroyed. Thread-safety: none; one owner.
class KeyManager {
 public:
  static constexpr std::string_view KEYRING_SERVICE = "vorna-memory";

  explicit KeyManager(bool auto_load_policies = false);
  bool has_master_key() const;
  void derive_master_key(ByteView password, ByteView salt, std::uint32_t memory_cost = ARGON2_MEMORY_COST,
                         std::uint32_t time_cost = ARGON2_TIME_COST);
  void set_master_key(ByteView key);
  SecureBytes get_package_key(std::string_view package_id);
  SecureBytes get_session_key(std::string_view session_id);
  void invalidate_session_key(std::string_view session_id);
  void wipe_all() noexcept;
  SigningKeypair generate_signing_keypair(std::string_view key_id, bool store_in_keyring = true);
  KEMKeypair generate_kem_keypair(std::string_view key_id, bool store_in_keyring = true);

  // The longest value, in characters, that one credential-store entry takes.
  static constexpr std::size_t KEYRING_CHUNK_SIZE = 512;

  std::optional<SigningKeypair> load_signing_keypair(std::string_view key_id,
                                                     std::optional<std::int64_t> version = std::nullopt);
  std::optional<KEMKeypair> load_kem_keypair(std::string_view key_id,
                                             std::optional<std::int64_t> version = std::nullopt);
  std::optional<std::pair<std::string, std::string>> get_signing_public_keys(std::string_view key_id);
  std::optional<std::pair<std::string, std::string>> get_kem_public_keys(std::string_view key_id);
  void delete_signing_keypair(std::string_view key_id);
  void delete_kem_keypair(std::string_view key_id);
  std::string export_keypair_encrypted(std::string_view key_id, ByteView password,
                                       std::string_view keypair_type = "signing");
  std::string import_keypair_encrypted(ByteView encrypted_data, ByteView password, bool store_in_keyring = true);
  std::optional<std::int64_t> get_current_version(std::string_view key_id, std::string_view keypair_type = "signing");
  std::vector<std::int64_t> get_all_versions(std::string_view key_id, std::string_view keypair_type = "signing");
  std::optional<KeyStatus> get_key_status(std::string_view key_id, std::optional<std::int64_t> version = std::nullopt,
                                          std::string_view keypair_type = "signing");
  void set_key_status(std::string_view key_id, KeyStatus status, std::optional<std::int64_t> version = std::nullopt,
                      std::string_view keypair_type = "signing", std::string_view notes = "");
  void revoke_key(std::string_view key_id, std::optional<std::int64_t> version = std::nullopt,
                  std::string_view keypair_type = "signing", std::string_view notes = "");
  SigningKeypair rotate_signing_keypair(std::string_view key_id, RotationReason reason = RotationReason::MANUAL,
                                        std::string_view notes = "",
                                        std::optional<Timestamp> expires_at = std::nullopt);
  KEMKeypair rotate_kem_keypair(std::string_view key_id, RotationReason reason = RotationReason::MANUAL,
                                std::string_view notes = "", std::optional<Timestamp> expires_at = std::nullopt);
  std::variant<SigningKeypair, KEMKeypair> emergency_rotate(std::string_view key_id,
                                                            std::string_view keypair_type = "signing",
                                                            std::string_view notes = "");
  std::vector<RotationRecord> get_rotation_history(std::string_view key_id,
                                                   std::string_view keypair_type = "signing");
  ComplianceReport generate_compliance_report(const std::vector<std::string>& key_ids,
                                              const PolicyEnforcer& enforcer);
  void store_policy_enforcer(const PolicyEnforcer& enforcer);
  std::shared_ptr<PolicyEnforcer> load_policy_enforcer();  // null: none saved
  void delete_policy_enforcer();
  bool has_stored_policies();
  std::shared_ptr<PolicyEnforcer> get_or_create_policy_enforcer(bool with_defaults = true);
  void sync_policy_enforcer(const std::shared_ptr<PolicyEnforcer>& enforcer);
  std::shared_ptr<PolicyEnforcer> get_cached_policy_enforcer() const;

  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

 private:
  SecureBytes _get_master_key_bytes() const;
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

  std::optional<SecureBytes> _master_key;
  std::map<std::string, DerivedKey, std::less<>> _package_keys;
  std::map<std::string, DerivedKey, std::less<>> _session_keys;
  std::shared_ptr<PolicyEnforcer> _policy_enforcer;
};

}  // namespace vorna::crypto
