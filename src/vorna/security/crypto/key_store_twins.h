#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/fwd.h>

#include "vorna/base/encoding.h"
#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/signatures.h"

// The key store's private vocabulary, shared by the key_management_*.cc
// files: the two keypair twins (signing and key encapsulation differ only in
// the words, entry names, record and generators below) and the helpers
// every file of the key store uses. Nothing here is offered to hosts.
namespace vorna::crypto {

// The key store's logger, "vorna.security.crypto.key_management".
std::shared_ptr<spdlog::logger> key_store_logger();

// A classical or post-quantum key pair as the generators give it.
struct KeyHalves {
  std::string public_key;
  SecretBytes secret_key;
};

struct SigningTwin {
  using Record = SigningKeypair;
  static constexpr std::string_view word = "signing";
  // Entry-name components and backup members: classical public, classical
  // secret, post-quantum public, post-quantum secret.
  static constexpr std::array<std::string_view, 4> parts = {"ed25519_public", "ed25519_secret", "mldsa_public",
                                                            "mldsa_secret"};
  static constexpr std::array<std::size_t, 4> sizes = {32, 32, 1952, 4032};  // bytes, in part order
  static constexpr std::string_view label = "Signing keypair";  // messages and log lines
  static constexpr std::string_view store_prefix = "Failed to store signing keypair: ";
  static constexpr std::string_view registry_prefix = "Failed to update signing registry: ";
  static constexpr std::string_view load_prefix = "Failed to load signing keypair: ";
  static constexpr std::string_view generate_prefix = "Failed to generate signing keypair: ";
  static constexpr std::string_view refusal = "ML-DSA-65 (liboqs) not available. ";

  static const std::string& classical_public(const Record& r) { return r.ed25519_public; }
  static const SecretBytes& classical_secret(const Record& r) { return r.ed25519_secret; }
  static const std::string& pq_public(const Record& r) { return r.mldsa_public; }
  static const SecretBytes& pq_secret(const Record& r) { return r.mldsa_secret; }
  static Record make(std::string key_id, std::string classical_public, SecretBytes classical_secret,
                     std::string pq_public, SecretBytes pq_secret, const KeypairLifecycle& lifecycle) {
    return Record(std::move(key_id), std::move(classical_public), std::move(classical_secret), std::move(pq_public),
                  std::move(pq_secret), lifecycle);
  }
  static bool pq_available() { return is_dilithium_available(); }
  static KeyHalves generate_classical() {
    Ed25519Keypair k = generate_ed25519_keypair();
    return {std::move(k.public_key), std::move(k.secret_key)};
  }
  static KeyHalves generate_pq() {
    DilithiumKeypair k = generate_dilithium_keypair();
    return {std::move(k.public_key), std::move(k.secret_key)};
  }
};

struct KemTwin {
  using Record = KEMKeypair;
  static constexpr std::string_view word = "kem";
  static constexpr std::array<std::string_view, 4> parts = {"x25519_public", "x25519_secret", "kyber_public",
                                                            "kyber_secret"};
  static constexpr std::array<std::size_t, 4> sizes = {32, 32, 1568, 3168};
  static constexpr std::string_view label = "KEM keypair";
  static constexpr std::string_view store_prefix = "Failed to store KEM keypair: ";
  static constexpr std::string_view registry_prefix = "Failed to update KEM registry: ";
  static constexpr std::string_view load_prefix = "Failed to load KEM keypair: ";
  static constexpr std::string_view generate_prefix = "Failed to generate KEM keypair: ";
  static constexpr std::string_view refusal = "Kyber-1024 (liboqs) not available. ";

  static const std::string& classical_public(const Record& r) { return r.x25519_public; }
  static const SecretBytes& classical_secret(const Record& r) { return r.x25519_secret; }
  static const std::string& pq_public(const Record& r) { return r.kyber_public; }
  static const SecretBytes& pq_secret(const Record& r) { return r.kyber_secret; }
  static Record make(std::string key_id, std::string classical_public, SecretBytes classical_secret,
                     std::string pq_public, SecretBytes pq_secret, const KeypairLifecycle& lifecycle) {
    return Record(std::move(key_id), std::move(classical_public), std::move(classical_secret), std::move(pq_public),
                  std::move(pq_secret), lifecycle);
  }
  static bool pq_available() { return is_kyber_available(); }
  static KeyHalves generate_classical() {
    X25519Keypair k = generate_x25519_keypair();
    return {std::move(k.public_key), std::move(k.secret_key)};
  }
  static KeyHalves generate_pq() {
    KyberKeypair k = generate_kyber_keypair();
    return {std::move(k.public_key), std::move(k.secret_key)};
  }
};

// The hint that follows the two post-quantum refusals.
inline constexpr std::string_view kLiboqsHint =
    "Install the liboqs shared library (liboqs.so) under OQS_INSTALL_PATH or in the system's library path.";

// "<word>:<key id>:v<version>", the entry-name prefix of one version.
std::string key_prefix(std::string_view word, std::string_view key_id, std::int64_t version);
// "<word>:<key id>:registry" / ":history" / ":metadata" (the unversioned layout).
std::string registry_entry(std::string_view word, std::string_view key_id);
std::string history_entry(std::string_view word, std::string_view key_id);
std::string legacy_entry(std::string_view word, std::string_view key_id, std::string_view component);

// A time as the key store writes it: ISO-8601 UTC, "+00:00", a six-digit
// fraction only when the microseconds are not zero; null when absent.
Json stored_time(const std::optional<Timestamp>& t);

// Lower-case hex of secret bytes, in a buffer that wipes itself.
SecureBytes secret_hex(ByteView bytes);
// The bytes a hex text spells (either case; white space between byte pairs
// skipped), or nothing when it is not such a text.
std::optional<std::string> from_hex(std::string_view text);
// As from_hex, into secret bytes; the copies made on the way are wiped.
std::optional<SecretBytes> secret_from_hex(std::string_view text);

// Python's int() of a chunk count or other stored decimal text; throws
// InvalidValueError "invalid literal for int() with base 10: '...'".
std::int64_t stored_int(std::string_view text);

// Python's str.title() over ASCII: "kem" -> "Kem", "KEM" -> "Kem".
std::string ascii_title(std::string_view word);

}  // namespace vorna::crypto
