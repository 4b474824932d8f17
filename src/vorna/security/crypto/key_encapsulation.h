#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/availability.h"

// Key exchange: ML-KEM-1024 / "Kyber1024" key encapsulation through the
// post-quantum runtime, X25519 (OpenSSL), and the hybrid KEM that joins
// both into one 32-byte secret (a stored format: storage envelopes depend
// on it byte for byte), with the KEM objects and the selection of what this
// machine supports. No locks; every operation creates its own library
// objects, so any thread may call.
namespace vorna::crypto {

struct KEMKeypair;

inline constexpr std::string_view KYBER_ALGORITHM = "Kyber1024";
inline constexpr std::string_view ML_KEM_1024_ALGORITHM = "ML-KEM-1024";
inline constexpr std::size_t KYBER_PUBLIC_KEY_SIZE = 1568;
inline constexpr std::size_t KYBER_SECRET_KEY_SIZE = 3168;
inline constexpr std::size_t KYBER_CIPHERTEXT_SIZE = 1568;
inline constexpr std::size_t KYBER_SHARED_SECRET_SIZE = 32;

// True when the post-quantum runtime loaded liboqs (decided on first read).
extern AvailabilityFlag LIBOQS_AVAILABLE;
// True when OpenSSL's X25519 and its raw key encoding can be used.
extern AvailabilityFlag X25519_AVAILABLE;

// Base of the key-encapsulation errors.
class KEMError : public Error {
 public:
  using Error::Error;
};
class KEMNotAvailableError : public KEMError {
 public:
  using KEMError::KEMError;
};
class EncapsulationError : public KEMError {
 public:
  using KEMError::KEMError;
};
class DecapsulationError : public KEMError {
 public:
  using KEMError::KEMError;
};
class HybridKEMError : public KEMError {
 public:
  using KEMError::KEMError;
};
// The X25519 primitive refused a key or an exchange (not a KEMError).
class X25519Error : public Error {
 public:
  using Error::Error;
};

// ---- Records ------------------------------------------------------------------

struct KyberKeypair {
  std::string public_key;
  SecretBytes secret_key;
  std::string algorithm{KYBER_ALGORITHM};

  std::size_t public_key_size() const { return public_key.size(); }
  std::size_t secret_key_size() const { return secret_key.size(); }
};

struct EncapsulationResult {
  std::string ciphertext;
  SecretBytes shared_secret;
};

struct X25519Keypair {
  std::string public_key;
  SecretBytes secret_key;
  std::string algorithm = "X25519";
};

// The record of one hybrid encapsulation: what is sent or stored
// (kyber_ciphertext, x25519_ephemeral_public) and the secret kept.
struct HybridKEMResult {
  std::string kyber_ciphertext;
  std::string x25519_ephemeral_public;
  SecretBytes shared_secret;

  std::size_t total_ciphertext_size() const { return kyber_ciphertext.size() + x25519_ephemeral_public.size(); }
};

// ---- ML-KEM -------------------------------------------------------------------

// Whether liboqs is loaded and enables "Kyber1024" (resp. `algorithm`);
// asks the library anew each time; never throws.
bool is_kyber_available();
bool is_kem_algorithm_available(std::string_view algorithm);

// Throws KEMNotAvailableError (an installation hint) when liboqs is absent,
// else KEMError "Kyber key generation failed: <cause>".
KyberKeypair generate_kyber_keypair(std::string_view algorithm = KYBER_ALGORITHM);
// KEMNotAvailableError, else EncapsulationError "Key encapsulation failed: <cause>".
EncapsulationResult encapsulate_key(ByteView public_key, std::string_view algorithm = KYBER_ALGORITHM);
// KEMNotAvailableError, else DecapsulationError "Key decapsulation failed: <cause>".
SecretBytes decapsulate_key(ByteView ciphertext, ByteView secret_key, std::string_view algorithm = KYBER_ALGORITHM);

// ---- X25519 and the hybrid KEM ------------------------------------------------

// KEMNotAvailableError "Neither liboqs nor cryptography available for key
// exchange" without X25519.
X25519Keypair generate_x25519_keypair();
// The 32-byte X25519 output. KEMNotAvailableError "cryptography not
// available" without X25519; X25519Error for a key the primitive refuses.
SecretBytes x25519_key_exchange(ByteView our_secret_key, ByteView their_public_key);

// X25519 is available and liboqs enables `algorithm`. Never throws.
bool is_hybrid_kem_available(std::string_view algorithm = KYBER_ALGORITHM);
bool is_hybrid_kem_default();

// Encapsulates to a recipient's X25519 and ML-KEM public keys. The secret
// is HKDF-SHA256 (no salt, info "kelo:hybrid-kem:v1", 32 bytes) of the
// X25519 output followed by the ML-KEM secret. Throws KEMNotAvailableError,
// then HybridKEMError for wrong lengths (X25519 first), then HybridKEMError
// "Hybrid encapsulation failed: <cause>" with the cause nested.
HybridKEMResult hybrid_encapsulate(ByteView x25519_public, ByteView kyber_public,
                                   std::string_view algorithm = KYBER_ALGORITHM);
// The same secret from the transported parts and the recipient's secret
// keys; checks lengths in the order ephemeral key, ciphertext, X25519
// secret, ML-KEM secret; "Hybrid decapsulation failed: <cause>" otherwise.
SecretBytes hybrid_decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public, ByteView x25519_secret,
                               ByteView kyber_secret, std::string_view algorithm = KYBER_ALGORITHM);

// ---- KEM objects --------------------------------------------------------------

// One "Kyber1024" key pair, or a peer's public key alone (public-key-only
// mode, which refuses every use of the secret key). Every liboqs operation
// uses "Kyber1024", whatever the record's algorithm says.
class KyberKEM {
 public:
  // Without a keypair, generates one (errors of generate_kyber_keypair).
  explicit KyberKEM(std::optional<KyberKeypair> keypair = std::nullopt);
  static KyberKEM from_public_key(ByteView public_key);
  // Rebuilds the key pair from a secret key (its public key sits at bytes
  // 1536..3103). Throws KEMNotAvailableError, or OqsError when liboqs cannot
  // create the object; a secret key too short to hold the public key gives
  // KEMError.
  static KyberKEM from_secret_key(ByteView secret_key);

  const std::string& public_key() const { return _keypair.public_key; }
  // KEMError "Secret key not available in public-key-only mode".
  const SecretBytes& secret_key() const;
  bool has_secret_key() const { return !_public_key_only; }
  EncapsulationResult encapsulate() const;
  // KEMError "Cannot decapsulate in public-key-only mode" first.
  SecretBytes decapsulate(ByteView ciphertext) const;
  // KEMError "Cannot export full keypair in public-key-only mode".
  const KyberKeypair& export_keypair() const;

 private:
  KyberKeypair _keypair;
  bool _public_key_only = false;
};

// The classical fallback: one X25519 key pair, no encapsulation of its own.
class FallbackKEM {
 public:
  // Without a keypair, generates one (KEMNotAvailableError without X25519).
  explicit FallbackKEM(std::optional<X25519Keypair> keypair = std::nullopt);
  const std::string& public_key() const { return _keypair.public_key; }
  const SecretBytes& secret_key() const { return _keypair.secret_key; }
  bool is_post_quantum() const { return false; }

 private:
  X25519Keypair _keypair;
  bool _is_classical = true;
};

// Which KEM class this machine supports.
enum class KemKind { KYBER_KEM, FALLBACK_KEM, HYBRID_KEM };

// KYBER_KEM when liboqs enables "Kyber1024", else FALLBACK_KEM with X25519,
// else KEMNotAvailableError "No key exchange mechanism available".
KemKind get_best_kem();

// The hybrid KEM bound to one recipient: over a key store record (both
// directions), over two public keys (encapsulation only), or empty. Uses
// "Kyber1024". Holds the record by shared pointer and reads its secret keys
// at each decapsulation.
class HybridKEM {
 public:
  explicit HybridKEM(std::shared_ptr<const KEMKeypair> keypair = nullptr);
  static HybridKEM from_public_keys(ByteView x25519_public, ByteView kyber_public);
  static HybridKEM from_keypair(std::shared_ptr<const KEMKeypair> keypair) { return HybridKEM(std::move(keypair)); }

  const std::optional<std::string>& x25519_public() const { return _x25519_public; }
  const std::optional<std::string>& kyber_public() const { return _kyber_public; }
  bool has_secret_keys() const { return _keypair != nullptr && !_public_only; }
  bool is_post_quantum_secure() const { return true; }
  // HybridKEMError "Public keys not available".
  std::pair<std::string, std::string> get_public_keys() const;
  // HybridKEMError "Cannot encapsulate: public keys not set", then the errors
  // of hybrid_encapsulate.
  HybridKEMResult encapsulate() const;
  // HybridKEMError "Cannot decapsulate: no keypair (public keys only mode)",
  // then the errors of hybrid_decapsulate.
  SecretBytes decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const;

 private:
  std::shared_ptr<const KEMKeypair> _keypair;
  std::optional<std::string> _x25519_public;
  std::optional<std::string> _kyber_public;
  bool _public_only = false;
};

// HYBRID_KEM when the hybrid KEM is available with "Kyber1024", else
// FALLBACK_KEM with X25519, else KEMNotAvailableError "No key exchange
// mechanism available".
KemKind get_best_hybrid_kem();

}  // namespace vorna::crypto
