/*
 * Builds the signing and KEM keypair records and answers questions about them. Each constructor
 * moves the key material in, checks its lengths and then applies the lifecycle values, and both
 * types share the helpers for validity and fingerprints. A public-only copy goes back through the
 * same constructor with zero-filled secrets, so it meets the same length rules. The hybrid
 * operations first require the hybrid backend and then hand the record's keys to the key
 * encapsulation functions.
 */
#include <exception>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"

namespace vorna::crypto {

namespace {

// The pointer is allocated once and never freed, so it can still be used while static objects are
// destroyed at exit.
std::shared_ptr<spdlog::logger> key_records_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.key_management"));
  return log;
}

// Sizes in bytes. The wipes and public-only copies use the same constants as the constructor
// checks, so their zero-filled secrets keep valid lengths.
constexpr std::size_t kEd25519 = 32, kMldsaPublic = 1952, kMldsaSecret = 4032;
constexpr std::size_t kX25519 = 32, kKyberPublic = 1568, kKyberSecret = 3168;

void check_length(std::string_view what, std::size_t expected, std::size_t got) {
  if (got != expected) {
    throw InvalidValueError(std::string(what) + " must be " + std::to_string(expected) + " bytes, got " +
                            std::to_string(got));
  }
}

template <class Record>
void apply_lifecycle(Record& r, const KeypairLifecycle& l) {
  // Set before activated_at, whose fallback below reads it.
  r.created_at = l.created_at.value_or(Timestamp::now());
  r.version = l.version;
  r.status = l.status;
  r.activated_at = l.activated_at;
  // An ACTIVE record without an activation time counts as active since its creation; in another
  // status the field stays empty. Both r.status and r.created_at must already be set here.
  if (!r.activated_at && r.status == KeyStatus::ACTIVE) r.activated_at = r.created_at;
  r.rotated_at = l.rotated_at;
  r.expires_at = l.expires_at;
  r.predecessor_id = l.predecessor_id;
  r.successor_id = l.successor_id;
  r.rotation_reason = l.rotation_reason;
}

// The reverse of apply_lifecycle. The values are matched by position, so their order must follow
// the field order of KeypairLifecycle, and a new field has to be added in both functions.
template <class Record>
KeypairLifecycle lifecycle_of(const Record& r) {
  return KeypairLifecycle{r.created_at,    r.version,        r.status,       r.activated_at,   r.rotated_at,
                          r.expires_at,    r.predecessor_id, r.successor_id, r.rotation_reason};
}

// The first 16 hex digits, or 64 bits, of the SHA-256 over both public keys. The classical key has
// a fixed length of 32 bytes, so joining without a separator is unambiguous.
std::string fingerprint(std::string_view classical, std::string_view pq) {
  std::string joined;
  joined.reserve(classical.size() + pq.size());
  joined.append(classical).append(pq);
  return sha256_hex(joined).substr(0, 16);
}

// The comparison is strict: at exactly expires_at the key still counts as valid, and without an
// expiry only the status decides.
bool valid_for_new_work(KeyStatus status, const std::optional<Timestamp>& expires_at, const Clock& clock) {
  if (status != KeyStatus::ACTIVE) return false;
  return !(expires_at && clock.now() > *expires_at);
}

// The expiry time plays no part, so signatures and ciphertexts made before a rotation or expiry
// can still be processed. REVOKED gives false.
bool valid_for_existing_work(KeyStatus status) {
  return status == KeyStatus::ACTIVE || status == KeyStatus::ROTATED || status == KeyStatus::EXPIRED;
}

void require_hybrid() {
  if (!is_hybrid_kem_available()) {
    throw KEMNotAvailableError(
        "Hybrid KEM requires both X25519 and Kyber-1024. Install liboqs (the liboqs shared library) for Kyber "
        "support.");
  }
}

}  // namespace

// ---- SigningKeypair -----------------------------------------------------------

SigningKeypair::SigningKeypair(std::string key_id_, std::string ed25519_public_, SecretBytes ed25519_secret_,
                               std::string mldsa_public_, SecretBytes mldsa_secret_,
                               const KeypairLifecycle& lifecycle)
    : key_id(std::move(key_id_)),
      ed25519_public(std::move(ed25519_public_)),
      ed25519_secret(std::move(ed25519_secret_)),
      mldsa_public(std::move(mldsa_public_)),
      mldsa_secret(std::move(mldsa_secret_)) {
  // The checks read the members, since the parameters with the trailing underscore have already
  // been moved from.
  check_length("Ed25519 public key", kEd25519, ed25519_public.size());
  check_length("Ed25519 secret key", kEd25519, ed25519_secret.size());
  check_length("ML-DSA-65 public key", kMldsaPublic, mldsa_public.size());
  check_length("ML-DSA-65 secret key", kMldsaSecret, mldsa_secret.size());
  apply_lifecycle(*this, lifecycle);
}

// Building the zero-filled replacements can throw, and an exception leaving a noexcept function
// would end the program, so it is caught and logged at debug level.
void SigningKeypair::wipe_secrets() noexcept {
  try {
    ed25519_secret = SecretBytes(kEd25519, 0);
    mldsa_secret = SecretBytes(kMldsaSecret, 0);
  } catch (const std::exception& e) {
    try {
      key_records_logger()->debug("SigningKeypair secret wipe failed: {}", e.what());
    } catch (...) {
      // Logging failed too; the wipe never throws.
    }
  }
}

// Key K at version 2 gives "K:v2", the form that predecessor and successor links use.
std::string SigningKeypair::full_id() const { return key_id + ":v" + std::to_string(version); }

std::string SigningKeypair::public_key_fingerprint() const { return fingerprint(ed25519_public, mldsa_public); }

bool SigningKeypair::is_valid_for_signing(const Clock& clock) const {
  return valid_for_new_work(status, expires_at, clock);
}

bool SigningKeypair::is_valid_for_verification() const { return valid_for_existing_work(status); }

// The lifecycle goes along unchanged, so the copy has the same version, status and fingerprint as
// the full record.
SigningKeypair SigningKeypair::public_keys_only() const {
  return SigningKeypair(key_id, ed25519_public, SecretBytes(kEd25519, 0), mldsa_public, SecretBytes(kMldsaSecret, 0),
                        lifecycle_of(*this));
}

// ---- KEMKeypair ---------------------------------------------------------------

KEMKeypair::KEMKeypair(std::string key_id_, std::string x25519_public_, SecretBytes x25519_secret_,
                       std::string kyber_public_, SecretBytes kyber_secret_, const KeypairLifecycle& lifecycle)
    : key_id(std::move(key_id_)),
      x25519_public(std::move(x25519_public_)),
      x25519_secret(std::move(x25519_secret_)),
      kyber_public(std::move(kyber_public_)),
      kyber_secret(std::move(kyber_secret_)) {
  check_length("X25519 public key", kX25519, x25519_public.size());
  check_length("X25519 secret key", kX25519, x25519_secret.size());
  check_length("Kyber-1024 public key", kKyberPublic, kyber_public.size());
  check_length("Kyber-1024 secret key", kKyberSecret, kyber_secret.size());
  apply_lifecycle(*this, lifecycle);
}

void KEMKeypair::wipe_secrets() noexcept {
  try {
    x25519_secret = SecretBytes(kX25519, 0);
    kyber_secret = SecretBytes(kKyberSecret, 0);
  } catch (const std::exception& e) {
    try {
      key_records_logger()->debug("KEMKeypair secret wipe failed: {}", e.what());
    } catch (...) {
      // Logging failed too; the wipe never throws.
    }
  }
}

std::string KEMKeypair::full_id() const { return key_id + ":v" + std::to_string(version); }

std::string KEMKeypair::public_key_fingerprint() const { return fingerprint(x25519_public, kyber_public); }

bool KEMKeypair::is_valid_for_encapsulation(const Clock& clock) const {
  return valid_for_new_work(status, expires_at, clock);
}

bool KEMKeypair::is_valid_for_decapsulation() const { return valid_for_existing_work(status); }

KEMKeypair KEMKeypair::public_keys_only() const {
  return KEMKeypair(key_id, x25519_public, SecretBytes(kX25519, 0), kyber_public, SecretBytes(kKyberSecret, 0),
                    lifecycle_of(*this));
}

// The HybridKEM receives shared ownership of a copy, secrets included, so it does not depend on
// the lifetime of this record.
HybridKEM KEMKeypair::create_hybrid_kem() const {
  require_hybrid();
  return HybridKEM(std::make_shared<const KEMKeypair>(*this));
}

// Needs the public halves only, so it also works on a public_keys_only copy. Whether the key
// should be used is a separate question for is_valid_for_encapsulation.
HybridKEMResult KEMKeypair::encapsulate_hybrid() const {
  require_hybrid();
  return hybrid_encapsulate(x25519_public, kyber_public);
}

// The incoming values go Kyber first, while the secret keys go X25519 first. Keep both orders when
// changing the call, as the arguments within each pair share a type.
SecretBytes KEMKeypair::decapsulate_hybrid(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const {
  require_hybrid();
  return hybrid_decapsulate(kyber_ciphertext, x25519_ephemeral_public, x25519_secret, kyber_secret);
}

}  // namespace vorna::crypto
