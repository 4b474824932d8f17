#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/availability.h"

// Digital signatures: ML-DSA (post-quantum, through the liboqs runtime) and
// Ed25519 (OpenSSL, raw 32-byte keys), the signer objects and package
// signatures over manifest_hash || content_hash, alone or hybrid (both
// halves must verify). Stateless apart from the flags fixed at first use;
// any thread may call.
namespace vorna::crypto {

inline constexpr std::string_view DILITHIUM_ALGORITHM_NEW = "ML-DSA-65";
inline constexpr std::string_view DILITHIUM_ALGORITHM_OLD = "Dilithium3";
inline constexpr std::size_t DILITHIUM_PUBLIC_KEY_SIZE = 1952;
inline constexpr std::size_t DILITHIUM_SECRET_KEY_SIZE = 4032;
inline constexpr std::size_t DILITHIUM_SIGNATURE_SIZE = 3309;

// True when OpenSSL's Ed25519 on raw keys can be used.
extern AvailabilityFlag ED25519_AVAILABLE;

// The ML-DSA mechanism every operation uses: "ML-DSA-65", or "Dilithium3"
// where liboqs enables only that. Chosen once, on first use.
std::string DILITHIUM_ALGORITHM();

class SignatureError : public Error {
 public:
  using Error::Error;
};
class SignatureNotAvailableError : public SignatureError {
 public:
  using SignatureError::SignatureError;
};
class SigningError : public SignatureError {
 public:
  using SignatureError::SignatureError;
};
// The Ed25519 primitive refused a key (not a SignatureError).
class Ed25519Error : public Error {
 public:
  using Error::Error;
};

struct DilithiumKeypair {
  std::string public_key;
  SecretBytes secret_key;
  std::string algorithm = DILITHIUM_ALGORITHM();

  std::size_t public_key_size() const { return public_key.size(); }
  std::size_t secret_key_size() const { return secret_key.size(); }
  friend bool operator==(const DilithiumKeypair&, const DilithiumKeypair&) = default;
};

struct Ed25519Keypair {
  std::string public_key;
  SecretBytes secret_key;
  std::string algorithm = "Ed25519";
  friend bool operator==(const Ed25519Keypair&, const Ed25519Keypair&) = default;
};

struct SignatureResult {
  std::string signature;
  std::string algorithm;
  std::string message_hash;

  std::size_t signature_size() const { return signature.size(); }
  friend bool operator==(const SignatureResult&, const SignatureResult&) = default;
};

// ---- Primitives ---------------------------------------------------------------

std::string _get_dilithium_algorithm();
// SignatureNotAvailableError (an installation hint) without liboqs.
void _check_liboqs_signatures();
bool is_dilithium_available();
DilithiumKeypair generate_dilithium_keypair();
std::string sign_dilithium(ByteView message, ByteView secret_key);
// False for any failure; SignatureNotAvailableError only without liboqs.
bool verify_dilithium(ByteView message, ByteView signature, ByteView public_key);
Ed25519Keypair generate_ed25519_keypair();
std::string sign_ed25519(ByteView message, ByteView secret_key);
bool verify_ed25519(ByteView message, ByteView signature, ByteView public_key);

// ---- Signers ------------------------------------------------------------------

class DilithiumSigner {
 public:
  explicit DilithiumSigner(std::optional<DilithiumKeypair> keypair = std::nullopt);
  static DilithiumSigner from_public_key(ByteView public_key);
  // Always throws: SignatureNotAvailableError without liboqs, else
  // NotImplementedError.
  [[noreturn]] static DilithiumSigner from_secret_key(ByteView secret_key);

  const std::string& public_key() const { return _keypair.public_key; }
  const SecretBytes& secret_key() const;
  bool has_secret_key() const { return !_public_key_only; }
  std::string sign(ByteView message) const;
  bool verify(ByteView message, ByteView signature) const;
  const DilithiumKeypair& export_keypair() const;

 private:
  DilithiumKeypair _keypair;
  bool _public_key_only = false;
};

class FallbackSigner {
 public:
  explicit FallbackSigner(std::optional<Ed25519Keypair> keypair = std::nullopt);
  static FallbackSigner from_public_key(ByteView public_key);

  const std::string& public_key() const { return _keypair.public_key; }
  const SecretBytes& secret_key() const;
  bool is_post_quantum() const { return false; }
  std::string sign(ByteView message) const;
  bool verify(ByteView message, ByteView signature) const;

 private:
  Ed25519Keypair _keypair;
  bool _public_key_only = false;
};

enum class SignerKind { DILITHIUM_SIGNER, FALLBACK_SIGNER };
// DILITHIUM_SIGNER when ML-DSA is available, else FALLBACK_SIGNER with
// Ed25519, else SignatureNotAvailableError "No signature mechanism available".
SignerKind get_best_signer();

// ---- Package signatures -------------------------------------------------------

std::string sign_package_content(ByteView manifest_hash, ByteView content_hash, ByteView secret_key,
                                 bool use_fallback = false);
bool verify_package_signature(ByteView manifest_hash, ByteView content_hash, ByteView signature, ByteView public_key,
                              bool use_fallback = false);
// (Ed25519 signature, ML-DSA signature).
std::pair<std::string, std::string> sign_package_content_hybrid(ByteView manifest_hash, ByteView content_hash,
                                                                ByteView ed25519_secret_key,
                                                                ByteView mldsa_secret_key);
bool verify_package_signature_hybrid(ByteView manifest_hash, ByteView content_hash, ByteView ed25519_signature,
                                     ByteView mldsa_signature, ByteView ed25519_public_key,
                                     ByteView mldsa_public_key);

namespace testing_hooks {
// Tests only: choose DILITHIUM_ALGORITHM again on next use.
void reset_dilithium_algorithm();
}  // namespace testing_hooks

}  // namespace vorna::crypto
