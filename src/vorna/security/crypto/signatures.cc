#include "vorna/security/crypto/signatures.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <openssl/evp.h>

#include "vorna/base/text.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/pq_runtime.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

bool probe_ed25519() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr) return false;
  EVP_PKEY_CTX_free(ctx);
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct AlgorithmChoice {
  std::mutex mutex;
  std::optional<std::string> chosen;
};

AlgorithmChoice& algorithm_choice() {
  static AlgorithmChoice c;
  return c;
}

std::shared_ptr<const OqsApi> oqs_if_loaded() { return LIBOQS_AVAILABLE ? get_oqs() : nullptr; }

std::string package_message(ByteView manifest_hash, ByteView content_hash) {
  std::string message;
  message.reserve(manifest_hash.size() + content_hash.size());
  message.append(manifest_hash.str()).append(content_hash.str());
  return message;
}

}  // namespace

constinit AvailabilityFlag ED25519_AVAILABLE{&probe_ed25519};

std::string _get_dilithium_algorithm() {
  try {
    auto oqs = oqs_if_loaded();
    if (!oqs) return std::string(DILITHIUM_ALGORITHM_NEW);
    auto names = oqs->enabled_sig_mechanisms();
    auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    if (has(DILITHIUM_ALGORITHM_NEW)) return std::string(DILITHIUM_ALGORITHM_NEW);
    if (has(DILITHIUM_ALGORITHM_OLD)) return std::string(DILITHIUM_ALGORITHM_OLD);
  } catch (...) {
    // An unreadable list keeps the preferred name.
  }
  return std::string(DILITHIUM_ALGORITHM_NEW);
}

std::string DILITHIUM_ALGORITHM() {
  (void)crypto_package();
  AlgorithmChoice& c = algorithm_choice();
  std::lock_guard lock(c.mutex);
  if (!c.chosen) c.chosen = _get_dilithium_algorithm();
  return *c.chosen;
}

void _check_liboqs_signatures() {
  if (!oqs_if_loaded()) {
    throw SignatureNotAvailableError(
        "liboqs is not installed: install the liboqs shared library (liboqs.so) under OQS_INSTALL_PATH or in the "
        "system library path to enable ML-DSA signatures.\n"
        "Note: liboqs requires additional system dependencies. See: https://openquantumsafe.org");
  }
}

bool is_dilithium_available() {
  (void)crypto_package();
  auto oqs = oqs_if_loaded();
  if (!oqs) return false;
  try {
    auto names = oqs->enabled_sig_mechanisms();
    for (const auto& n : names) {
      if (n == DILITHIUM_ALGORITHM_NEW || n == DILITHIUM_ALGORITHM_OLD) return true;
    }
    for (const auto& n : names) {
      if (unicode_upper(n).find("ML-DSA-65") != std::string::npos) return true;
    }
    return false;
  } catch (...) {
    return true;  // the library is there; its list could not be read
  }
}

DilithiumKeypair generate_dilithium_keypair() {
  _check_liboqs_signatures();
  std::string algorithm = DILITHIUM_ALGORITHM();
  try {
    auto [pk, sk] = get_oqs()->sig_keypair(algorithm);
    return DilithiumKeypair{std::move(pk), std::move(sk), algorithm};
  } catch (const std::exception& e) {
    std::throw_with_nested(SignatureError(std::string("Dilithium key generation failed: ") + e.what()));
  }
}

std::string sign_dilithium(ByteView message, ByteView secret_key) {
  _check_liboqs_signatures();
  try {
    return get_oqs()->sig_sign(DILITHIUM_ALGORITHM(), message, secret_key);
  } catch (const std::exception& e) {
    std::throw_with_nested(SigningError(std::string("Signing failed: ") + e.what()));
  }
}

bool verify_dilithium(ByteView message, ByteView signature, ByteView public_key) {
  _check_liboqs_signatures();
  try {
    return get_oqs()->sig_verify(DILITHIUM_ALGORITHM(), message, signature, public_key);
  } catch (...) {
    return false;
  }
}

Ed25519Keypair generate_ed25519_keypair() {
  (void)crypto_package();
  if (!ED25519_AVAILABLE) throw SignatureNotAvailableError("Neither liboqs nor cryptography available for signatures");
  EVP_PKEY_CTX* raw_ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(raw_ctx, EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw Ed25519Error("Ed25519 key generation failed");
  }
  PkeyPtr key(raw);
  Ed25519Keypair out;
  out.public_key.assign(32, '\0');
  out.secret_key.assign(32, 0);
  std::size_t pl = 32, sl = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &pl) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), out.secret_key.data(), &sl) != 1) {
    throw Ed25519Error("Ed25519 key export failed");
  }
  return out;
}

std::string sign_ed25519(ByteView message, ByteView secret_key) {
  (void)crypto_package();
  if (!ED25519_AVAILABLE) throw SignatureNotAvailableError("cryptography not available");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.uchar(), secret_key.size()));
  if (!key) throw Ed25519Error("An Ed25519 private key is 32 bytes long, got " + std::to_string(secret_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  static const unsigned char nothing = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     message.empty() ? &nothing : message.uchar(), message.size()) != 1) {
    throw Ed25519Error("Ed25519 signing failed");
  }
  sig.resize(len);
  return sig;
}

bool verify_ed25519(ByteView message, ByteView signature, ByteView public_key) {
  (void)crypto_package();
  if (!ED25519_AVAILABLE) throw SignatureNotAvailableError("cryptography not available");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.uchar(), public_key.size()));
  if (!key || signature.size() != 64) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  static const unsigned char nothing = 0;
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.uchar(), signature.size(), message.empty() ? &nothing : message.uchar(),
                          message.size()) == 1;
}

// ---- Signers ------------------------------------------------------------------

DilithiumSigner::DilithiumSigner(std::optional<DilithiumKeypair> keypair)
    : _keypair(keypair ? std::move(*keypair) : generate_dilithium_keypair()) {}

DilithiumSigner DilithiumSigner::from_public_key(ByteView public_key) {
  DilithiumSigner s(DilithiumKeypair{std::string(public_key.str()), SecretBytes{}});
  s._public_key_only = true;
  return s;
}

DilithiumSigner DilithiumSigner::from_secret_key(ByteView) {
  _check_liboqs_signatures();
  throw NotImplementedError(
      "Extracting public key from secret key not yet implemented. Use full keypair or public_key method.");
}

const SecretBytes& DilithiumSigner::secret_key() const {
  if (_public_key_only) throw SignatureError("Secret key not available in public-key-only mode");
  return _keypair.secret_key;
}

std::string DilithiumSigner::sign(ByteView message) const {
  if (_public_key_only) throw SignatureError("Cannot sign in public-key-only mode");
  return sign_dilithium(message, _keypair.secret_key);
}

bool DilithiumSigner::verify(ByteView message, ByteView signature) const {
  return verify_dilithium(message, signature, _keypair.public_key);
}

const DilithiumKeypair& DilithiumSigner::export_keypair() const {
  if (_public_key_only) throw SignatureError("Cannot export full keypair in public-key-only mode");
  return _keypair;
}

FallbackSigner::FallbackSigner(std::optional<Ed25519Keypair> keypair)
    : _keypair(keypair ? std::move(*keypair) : generate_ed25519_keypair()) {}

FallbackSigner FallbackSigner::from_public_key(ByteView public_key) {
  FallbackSigner s(Ed25519Keypair{std::string(public_key.str()), SecretBytes{}});
  s._public_key_only = true;
  return s;
}

const SecretBytes& FallbackSigner::secret_key() const {
  if (_public_key_only) throw SignatureError("Secret key not available");
  return _keypair.secret_key;
}

std::string FallbackSigner::sign(ByteView message) const {
  if (_public_key_only) throw SignatureError("Cannot sign in public-key-only mode");
  return sign_ed25519(message, _keypair.secret_key);
}

bool FallbackSigner::verify(ByteView message, ByteView signature) const {
  return verify_ed25519(message, signature, _keypair.public_key);
}

SignerKind get_best_signer() {
  if (is_dilithium_available()) return SignerKind::DILITHIUM_SIGNER;
  if (ED25519_AVAILABLE) return SignerKind::FALLBACK_SIGNER;
  throw SignatureNotAvailableError("No signature mechanism available");
}

// ---- Package signatures -------------------------------------------------------

std::string sign_package_content(ByteView manifest_hash, ByteView content_hash, ByteView secret_key,
                                 bool use_fallback) {
  std::string message = package_message(manifest_hash, content_hash);
  if (use_fallback || !is_dilithium_available()) return sign_ed25519(message, secret_key);
  return sign_dilithium(message, secret_key);
}

bool verify_package_signature(ByteView manifest_hash, ByteView content_hash, ByteView signature, ByteView public_key,
                              bool use_fallback) {
  std::string message = package_message(manifest_hash, content_hash);
  if (use_fallback || !is_dilithium_available()) return verify_ed25519(message, signature, public_key);
  return verify_dilithium(message, signature, public_key);
}

std::pair<std::string, std::string> sign_package_content_hybrid(ByteView manifest_hash, ByteView content_hash,
                                                                ByteView ed25519_secret_key,
                                                                ByteView mldsa_secret_key) {
  if (!is_dilithium_available()) {
    throw SignatureNotAvailableError(
        "Hybrid signatures require ML-DSA-65 (liboqs). Install the liboqs shared library to sign with ML-DSA.");
  }
  if (ed25519_secret_key.size() != 32) {
    throw SigningError("Ed25519 secret key must be 32 bytes, got " + std::to_string(ed25519_secret_key.size()));
  }
  if (mldsa_secret_key.size() != DILITHIUM_SECRET_KEY_SIZE) {
    throw SigningError("ML-DSA-65 secret key must be " + std::to_string(DILITHIUM_SECRET_KEY_SIZE) +
                       " bytes, got " + std::to_string(mldsa_secret_key.size()));
  }
  std::string message = package_message(manifest_hash, content_hash);
  std::string classical = sign_ed25519(message, ed25519_secret_key);
  std::string pq = sign_dilithium(message, mldsa_secret_key);
  return {std::move(classical), std::move(pq)};
}

bool verify_package_signature_hybrid(ByteView manifest_hash, ByteView content_hash, ByteView ed25519_signature,
                                     ByteView mldsa_signature, ByteView ed25519_public_key,
                                     ByteView mldsa_public_key) {
  if (!is_dilithium_available()) return false;
  std::string message = package_message(manifest_hash, content_hash);
  if (!verify_ed25519(message, ed25519_signature, ed25519_public_key)) return false;
  return verify_dilithium(message, mldsa_signature, mldsa_public_key);
}

namespace testing_hooks {
void reset_dilithium_algorithm() {
  AlgorithmChoice& c = algorithm_choice();
  std::lock_guard lock(c.mutex);
  c.chosen.reset();
}
}  // namespace testing_hooks

}  // namespace vorna::crypto
