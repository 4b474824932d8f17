/*
 * Produces shared 32-byte secrets from ML-KEM through liboqs, from X25519 through OpenSSL, or from
 * both at once. The hybrid calls check availability and input lengths, run the X25519 exchange and
 * then the ML-KEM operation, and feed both outputs through HKDF in a fixed order, so sender and
 * recipient reach the same secret. Two availability flags are the shared state, and operations
 * consult them before touching a library. The KEM objects hold key material and delegate to the
 * free functions, refusing operations whose keys they lack.
 */
#include "vorna/security/crypto/key_encapsulation.h"

#include <algorithm>
#include <exception>

#include <openssl/evp.h>

#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/openssl_util.h"
#include "vorna/security/crypto/pq_runtime.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

bool probe_liboqs() { return load_oqs_once() != nullptr; }

// Being able to create an X25519 context shows that the linked OpenSSL offers the algorithm. No
// key is generated, and the context is released at once.
bool probe_x25519() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (ctx == nullptr) return false;
  EVP_PKEY_CTX_free(ctx);
  return true;
}

// Goes into HKDF as the info value, so changing one byte changes every combined secret and cuts
// off data stored under the old ones.
constexpr std::string_view kHybridKemLabel = "kelo:hybrid-kem:v1";
// Offset of the public key inside an ML-KEM-1024 secret key. The public part ends at 1536 + 1568 =
// 3104, and 64 more bytes follow it in a full 3168-byte key.
constexpr std::size_t kKyberPrivatePart = 1536;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Gives one error for both ways of lacking the library: a false flag or a null API pointer.
// Callers keep the returned shared pointer for the whole operation, which keeps the API object
// alive while they use it.
std::shared_ptr<const OqsApi> require_liboqs() {
  std::shared_ptr<const OqsApi> api = LIBOQS_AVAILABLE ? get_oqs() : nullptr;
  if (!api) {
    throw KEMNotAvailableError(
        "liboqs is not installed: install the liboqs shared library (liboqs.so) under OQS_INSTALL_PATH or in the "
        "system library path to enable post-quantum key encapsulation.\n"
        "Note: liboqs requires additional system dependencies. See the liboqs documentation for build and "
        "installation instructions.");
  }
  return api;
}

std::string hybrid_unavailable_message(std::string_view algorithm) {
  return "Hybrid KEM requires both X25519 and " + std::string(algorithm) +
         ". Install liboqs (the liboqs shared library) for the post-quantum leg.";
}

std::string length_message(std::string_view what, std::size_t expected, std::size_t got) {
  return std::string(what) + " must be " + std::to_string(expected) + " bytes, got " + std::to_string(got);
}

// Concatenates X25519 output first, ML-KEM secret second: with two 32-byte inputs they fill bytes
// 0..31 and 32..63. Swapping them would derive a different key, so both hybrid directions must go
// through this function with the same argument order.
SecretBytes combine_kem_secrets(ByteView x25519_secret, ByteView kyber_secret) {
  SecureBytes joined(x25519_secret.size() + kyber_secret.size());
  std::copy(x25519_secret.uchar(), x25519_secret.uchar() + x25519_secret.size(), joined.data());
  std::copy(kyber_secret.uchar(), kyber_secret.uchar() + kyber_secret.size(), joined.data() + x25519_secret.size());
  SecureBytes key = derive_key_hkdf(joined, kHybridKemLabel, 32);
  return SecretBytes(key.data(), key.data() + key.size());
}

// Runs a hybrid body and gives its failures one error type. The specific handlers must stand
// before the general one, or a missing library would be reported as a failed operation. For
// example, an ML-KEM failure "x" while encapsulating surfaces as "Hybrid encapsulation failed: Key
// encapsulation failed: x".
template <class Fn>
auto wrap_hybrid(const char* prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const HybridKEMError&) {
    throw;
  } catch (const KEMNotAvailableError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(HybridKEMError(std::string(prefix) + e.what()));
  }
}

}  // namespace

// Constant initialization stores just the probe's address, so these flags are usable even from
// another file's static initializers, and no library is loaded at startup.
constinit AvailabilityFlag LIBOQS_AVAILABLE{&probe_liboqs};
constinit AvailabilityFlag X25519_AVAILABLE{&probe_x25519};

// ---- ML-KEM -------------------------------------------------------------------

bool is_kem_algorithm_available(std::string_view algorithm) {
  (void)crypto_package();
  try {
    if (!LIBOQS_AVAILABLE) return false;
    auto api = get_oqs();
    if (!api) return false;
    auto names = api->enabled_kem_mechanisms();
    // Names are compared exactly: "Kyber1024" and "ML-KEM-1024" are separate entries, and a
    // library that enables one of them answers false for the other.
    return std::find(names.begin(), names.end(), algorithm) != names.end();
  } catch (...) {
    return false;
  }
}

bool is_kyber_available() { return is_kem_algorithm_available(KYBER_ALGORITHM); }

KyberKeypair generate_kyber_keypair(std::string_view algorithm) {
  (void)crypto_package();
  // Stays outside the try block so that KEMNotAvailableError reaches the caller unchanged instead
  // of being wrapped as a generation failure.
  auto api = require_liboqs();
  try {
    auto [pk, sk] = api->kem_keypair(algorithm);
    return KyberKeypair{std::move(pk), std::move(sk), std::string(algorithm)};
  } catch (const std::exception& e) {
    std::throw_with_nested(KEMError(std::string("Kyber key generation failed: ") + e.what()));
  }
}

EncapsulationResult encapsulate_key(ByteView public_key, std::string_view algorithm) {
  auto api = require_liboqs();
  try {
    auto [ct, ss] = api->kem_encaps(algorithm, public_key);
    return EncapsulationResult{std::move(ct), std::move(ss)};
  } catch (const std::exception& e) {
    std::throw_with_nested(EncapsulationError(std::string("Key encapsulation failed: ") + e.what()));
  }
}

SecretBytes decapsulate_key(ByteView ciphertext, ByteView secret_key, std::string_view algorithm) {
  auto api = require_liboqs();
  try {
    // ML-KEM rejects implicitly: an altered ciphertext of the right length normally yields an
    // unrelated secret, not an error. A mismatch then shows only when the secret is used.
    return api->kem_decaps(algorithm, ciphertext, secret_key);
  } catch (const std::exception& e) {
    std::throw_with_nested(DecapsulationError(std::string("Key decapsulation failed: ") + e.what()));
  }
}

// ---- X25519 -------------------------------------------------------------------

X25519Keypair generate_x25519_keypair() {
  (void)crypto_package();
  if (!X25519_AVAILABLE) throw KEMNotAvailableError("Neither liboqs nor cryptography available for key exchange");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  // The chain stops at the first failure, so a null context is never passed on, and keygen runs
  // only after its required init.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    detail::throw_openssl_error("X25519 key generation");
  }
  // Takes ownership before the exports below, so the key is freed even if one of them throws.
  PkeyPtr key(raw);
  X25519Keypair out;
  out.public_key.assign(32, '\0');
  out.secret_key.assign(32, 0);
  // Each length goes in as the buffer's capacity and comes back as the count written. Raw X25519
  // keys are 32 bytes on both sides.
  std::size_t pl = 32, sl = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &pl) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), out.secret_key.data(), &sl) != 1) {
    detail::throw_openssl_error("X25519 key export");
  }
  return out;
}

SecretBytes x25519_key_exchange(ByteView our_secret_key, ByteView their_public_key) {
  (void)crypto_package();
  if (!X25519_AVAILABLE) throw KEMNotAvailableError("cryptography not available");
  // OpenSSL returns null for a raw key that is not 32 bytes long, so this call doubles as the
  // length check.
  PkeyPtr ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, our_secret_key.uchar(), our_secret_key.size()));
  if (!ours) throw X25519Error("X25519 secret key must be 32 bytes, got " + std::to_string(our_secret_key.size()));
  PkeyPtr theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their_public_key.uchar(), their_public_key.size()));
  if (!theirs) {
    throw X25519Error("X25519 public key must be 32 bytes, got " + std::to_string(their_public_key.size()));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  SecretBytes out(32);
  std::size_t len = out.size();
  // OpenSSL needs this order: init, set the peer, derive. The final test on len ensures that the
  // whole 32-byte buffer was filled.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    throw X25519Error("X25519 key exchange failed");
  }
  return out;
}

bool is_hybrid_kem_available(std::string_view algorithm) {
  (void)crypto_package();
  try {
    return X25519_AVAILABLE && is_kem_algorithm_available(algorithm);
  } catch (...) {
    return false;
  }
}

bool is_hybrid_kem_default() {
  (void)crypto_package();
  return is_hybrid_kem_available();
}

HybridKEMResult hybrid_encapsulate(ByteView x25519_public, ByteView kyber_public, std::string_view algorithm) {
  if (!is_hybrid_kem_available(algorithm)) throw KEMNotAvailableError(hybrid_unavailable_message(algorithm));
  if (x25519_public.size() != 32) throw HybridKEMError(length_message("X25519 public key", 32, x25519_public.size()));
  // The expected size is the 1024 level's for any algorithm name, so a mechanism with other key
  // sizes is refused here even when liboqs enables it.
  if (kyber_public.size() != KYBER_PUBLIC_KEY_SIZE) {
    throw HybridKEMError(length_message("Kyber public key", KYBER_PUBLIC_KEY_SIZE, kyber_public.size()));
  }
  return wrap_hybrid("Hybrid encapsulation failed: ", [&] {
    // A fresh pair for each call makes the X25519 part differ between two encapsulations to the
    // same recipient. Its secret half is dropped when the lambda ends; the public half travels
    // with the ciphertext.
    X25519Keypair ephemeral = generate_x25519_keypair();
    SecretBytes classical = x25519_key_exchange(ephemeral.secret_key, x25519_public);
    EncapsulationResult pq = encapsulate_key(kyber_public, algorithm);
    SecretBytes secret = combine_kem_secrets(classical, pq.shared_secret);
    return HybridKEMResult{std::move(pq.ciphertext), std::move(ephemeral.public_key), std::move(secret)};
  });
}

SecretBytes hybrid_decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public, ByteView x25519_secret,
                               ByteView kyber_secret, std::string_view algorithm) {
  if (!is_hybrid_kem_available(algorithm)) throw KEMNotAvailableError(hybrid_unavailable_message(algorithm));
  if (x25519_ephemeral_public.size() != 32) {
    throw HybridKEMError(length_message("X25519 ephemeral public key", 32, x25519_ephemeral_public.size()));
  }
  if (kyber_ciphertext.size() != KYBER_CIPHERTEXT_SIZE) {
    throw HybridKEMError(length_message("Kyber ciphertext", KYBER_CIPHERTEXT_SIZE, kyber_ciphertext.size()));
  }
  if (x25519_secret.size() != 32) throw HybridKEMError(length_message("X25519 secret key", 32, x25519_secret.size()));
  if (kyber_secret.size() != KYBER_SECRET_KEY_SIZE) {
    throw HybridKEMError(length_message("Kyber secret key", KYBER_SECRET_KEY_SIZE, kyber_secret.size()));
  }
  return wrap_hybrid("Hybrid decapsulation failed: ", [&] {
    // Mirrors the sender: our long-term secret with the ephemeral public key gives the same X25519
    // output as the ephemeral secret with our public key.
    SecretBytes classical = x25519_key_exchange(x25519_secret, x25519_ephemeral_public);
    SecretBytes pq = decapsulate_key(kyber_ciphertext, kyber_secret, algorithm);
    return combine_kem_secrets(classical, pq);
  });
}

// ---- KEM objects --------------------------------------------------------------

KyberKEM::KyberKEM(std::optional<KyberKeypair> keypair)
    : _keypair(keypair ? std::move(*keypair) : generate_kyber_keypair()) {}

// Passing a record with an empty secret keeps the constructor from generating a pair. The flag,
// not the empty secret, is what the accessors test, so it must be set before the object is handed
// out.
KyberKEM KyberKEM::from_public_key(ByteView public_key) {
  KyberKEM kem(KyberKeypair{std::string(public_key.str()), SecretBytes{}, std::string(KYBER_ALGORITHM)});
  kem._public_key_only = true;
  return kem;
}

KyberKEM KyberKEM::from_secret_key(ByteView secret_key) {
  auto api = require_liboqs();
  // Only to learn whether liboqs can make the object; nothing else is used.
  (void)api->kem_sizes(KYBER_ALGORITHM);
  // This bound protects the slice below and is not a full length check: 3103 bytes throw, while
  // 3104 pass although a complete key has 3168.
  if (secret_key.size() < kKyberPrivatePart + KYBER_PUBLIC_KEY_SIZE) {
    throw KEMError("Secret key too short to hold a public key: " + std::to_string(secret_key.size()) + " bytes");
  }
  std::string public_key(secret_key.subview(kKyberPrivatePart, KYBER_PUBLIC_KEY_SIZE).str());
  SecretBytes sk(secret_key.uchar(), secret_key.uchar() + secret_key.size());
  return KyberKEM(KyberKeypair{std::move(public_key), std::move(sk), std::string(KYBER_ALGORITHM)});
}

const SecretBytes& KyberKEM::secret_key() const {
  if (_public_key_only) throw KEMError("Secret key not available in public-key-only mode");
  return _keypair.secret_key;
}

// Needs the public half alone, so it works in both modes without a check.
EncapsulationResult KyberKEM::encapsulate() const { return encapsulate_key(_keypair.public_key); }

SecretBytes KyberKEM::decapsulate(ByteView ciphertext) const {
  if (_public_key_only) throw KEMError("Cannot decapsulate in public-key-only mode");
  return decapsulate_key(ciphertext, _keypair.secret_key);
}

// The reference points into this object and must not outlive it.
const KyberKeypair& KyberKEM::export_keypair() const {
  if (_public_key_only) throw KEMError("Cannot export full keypair in public-key-only mode");
  return _keypair;
}

FallbackKEM::FallbackKEM(std::optional<X25519Keypair> keypair)
    : _keypair(keypair ? std::move(*keypair) : generate_x25519_keypair()) {
  (void)_is_classical;
}

KemKind get_best_kem() {
  if (is_kyber_available()) return KemKind::KYBER_KEM;
  if (X25519_AVAILABLE) return KemKind::FALLBACK_KEM;
  throw KEMNotAvailableError("No key exchange mechanism available");
}

// Copies the public keys out of the record so that encapsulation works the same with or without
// one. A null record leaves both unset, and nothing is generated.
HybridKEM::HybridKEM(std::shared_ptr<const KEMKeypair> keypair) : _keypair(std::move(keypair)) {
  if (_keypair) {
    _x25519_public = _keypair->x25519_public;
    _kyber_public = _keypair->kyber_public;
  }
}

// The record pointer stays null here, which is what makes decapsulate refuse. Key lengths are not
// looked at until hybrid_encapsulate.
HybridKEM HybridKEM::from_public_keys(ByteView x25519_public, ByteView kyber_public) {
  HybridKEM kem;
  kem._x25519_public = std::string(x25519_public.str());
  kem._kyber_public = std::string(kyber_public.str());
  kem._public_only = true;
  return kem;
}

std::pair<std::string, std::string> HybridKEM::get_public_keys() const {
  if (!_x25519_public || !_kyber_public) throw HybridKEMError("Public keys not available");
  return {*_x25519_public, *_kyber_public};
}

HybridKEMResult HybridKEM::encapsulate() const {
  if (!_x25519_public || !_kyber_public) throw HybridKEMError("Cannot encapsulate: public keys not set");
  return hybrid_encapsulate(*_x25519_public, *_kyber_public);
}

SecretBytes HybridKEM::decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const {
  // Testing the pointer covers the empty object as well as the one built from public keys.
  if (!_keypair) throw HybridKEMError("Cannot decapsulate: no keypair (public keys only mode)");
  return hybrid_decapsulate(kyber_ciphertext, x25519_ephemeral_public, _keypair->x25519_secret,
                            _keypair->kyber_secret);
}

// Can differ from get_best_kem: with liboqs present but X25519 absent, that one returns KYBER_KEM,
// while here both tests fail and the call throws.
KemKind get_best_hybrid_kem() {
  if (is_hybrid_kem_available()) return KemKind::HYBRID_KEM;
  if (X25519_AVAILABLE) return KemKind::FALLBACK_KEM;
  throw KEMNotAvailableError("No key exchange mechanism available");
}

}  // namespace vorna::crypto
