/*
 * Derives one shared secret from a Kyber exchange, an X25519 exchange or both. The constructor
 * settles the requested mode into an effective mode, and generate_keypair, encapsulate and
 * decapsulate branch on that alone. A sender's encapsulate yields a ciphertext, an ephemeral
 * X25519 public key or both, which the recipient's decapsulate turns into the same secret with its
 * current keypair. The recipient must therefore generate a keypair first, while encapsulate needs
 * none of its own.
 */
#include "vorna/security/crypto/hybrid.h"

#include <algorithm>

#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

SecretBytes to_secret(const SecureBytes& b) { return SecretBytes(b.data(), b.data() + b.size()); }

// A lone secret is moved out as it is, with no HKDF, so a single-leg result equals the raw secret
// of that exchange. An empty vector means that neither leg ran, and the caller's message is
// thrown.
SecretBytes finish(std::vector<SecretBytes>& secrets, const char* none_message) {
  if (secrets.size() == 2) return combine_secrets(secrets[0], secrets[1]);
  if (secrets.size() == 1) return std::move(secrets[0]);
  throw HybridCryptoError(none_message);
}

}  // namespace

// The mode is ignored: the answer rests on the two probes alone. A probe that throws counts as
// both legs missing, which makes the constructor refuse whatever the mode.
std::pair<bool, bool> check_mode_available(HybridMode) {
  try {
    return {is_kyber_available(), static_cast<bool>(X25519_AVAILABLE)};
  } catch (...) {
    return {false, false};
  }
}

SecretBytes combine_secrets(ByteView secret1, ByteView secret2, ByteView context) {
  // `secret2` starts at offset secret1.size(), so two 32-byte secrets give 64 bytes with the
  // second at 32. Swapping the arguments changes the result, so both parties must pass them in the
  // same order.
  SecureBytes joined(secret1.size() + secret2.size());
  std::copy(secret1.uchar(), secret1.uchar() + secret1.size(), joined.data());
  std::copy(secret2.uchar(), secret2.uchar() + secret2.size(), joined.data() + secret1.size());
  return to_secret(derive_key_hkdf(joined, context, 32));
}

HybridCrypto::HybridCrypto(HybridMode mode) : _mode(mode), _effective_mode(mode) {
  (void)crypto_package();
  auto [pq, classical] = check_mode_available(mode);
  // A mode named explicitly is never downgraded; a missing leg throws. Just AUTO chooses by what
  // is present.
  if (mode == HybridMode::PQ_ONLY && !pq) throw HybridCryptoError("PQ_ONLY mode requested but liboqs not available");
  if (mode == HybridMode::CLASSICAL_ONLY && !classical) {
    throw HybridCryptoError("CLASSICAL_ONLY mode requested but cryptography not available");
  }
  if (mode == HybridMode::HYBRID && !(pq && classical)) {
    // When both legs are missing, the message names liboqs.
    throw HybridCryptoError(!pq ? "HYBRID mode requested but liboqs not available"
                                : "HYBRID mode requested but cryptography not available");
  }
  // `_mode` keeps AUTO and only `_effective_mode` takes the choice: with X25519 alone present,
  // mode() gives AUTO and effective_mode() gives CLASSICAL_ONLY.
  if (mode == HybridMode::AUTO) {
    if (pq && classical) {
      _effective_mode = HybridMode::HYBRID;
    } else if (pq) {
      _effective_mode = HybridMode::PQ_ONLY;
    } else if (classical) {
      _effective_mode = HybridMode::CLASSICAL_ONLY;
    } else {
      throw HybridCryptoError("No crypto algorithms available");
    }
  }
}

bool HybridCrypto::is_post_quantum_secure() const { return runs_pq(); }

// Hands out a shared pointer, so a caller can finish with the keypair it got even if
// generate_keypair replaces it meanwhile.
std::shared_ptr<HybridKeypair> HybridCrypto::current() const {
  std::lock_guard lock(_keypair_mutex);
  return _keypair;
}

std::shared_ptr<HybridKeypair> HybridCrypto::generate_keypair() {
  auto kp = std::make_shared<HybridKeypair>();
  if (runs_pq()) {
    KyberKEM kem;
    kp->pq_public_key = kem.public_key();
    kp->pq_secret_key = kem.secret_key();
    kp->pq_algorithm = std::string(KYBER_ALGORITHM);
  }
  if (runs_classical()) {
    X25519Keypair x = generate_x25519_keypair();
    kp->classical_public_key = std::move(x.public_key);
    kp->classical_secret_key = std::move(x.secret_key);
    kp->classical_algorithm = "X25519";
  }
  // Both legs are made before the lock is taken, so a throw in either leaves the previous keypair
  // current.
  std::lock_guard lock(_keypair_mutex);
  _keypair = kp;
  return kp;
}

std::vector<std::pair<std::string, std::string>> HybridCrypto::get_public_keys() {
  std::shared_ptr<HybridKeypair> kp = current();
  // generate_keypair locks the non-recursive mutex itself, so it may run only after current() has
  // released it.
  if (!kp) kp = generate_keypair();
  std::vector<std::pair<std::string, std::string>> out;
  if (kp->pq_public_key && !kp->pq_public_key->empty()) {
    out.emplace_back("pq", *kp->pq_public_key);
    out.emplace_back("pq_algorithm", kp->pq_algorithm);
  }
  if (kp->classical_public_key && !kp->classical_public_key->empty()) {
    out.emplace_back("classical", *kp->classical_public_key);
    out.emplace_back("classical_algorithm", kp->classical_algorithm);
  }
  return out;
}

HybridEncapsulation HybridCrypto::encapsulate(std::optional<ByteView> recipient_pq_public_key,
                                              std::optional<ByteView> recipient_classical_public_key) const {
  HybridEncapsulation out;
  std::vector<SecretBytes> secrets;
  if (runs_pq()) {
    if (!recipient_pq_public_key) throw HybridCryptoError("PQ mode requires recipient PQ public key");
    EncapsulationResult r = encapsulate_key(*recipient_pq_public_key);
    out.pq_ciphertext = std::move(r.ciphertext);
    secrets.push_back(std::move(r.shared_secret));
  }
  if (runs_classical()) {
    if (!recipient_classical_public_key) {
      throw HybridCryptoError("Classical mode requires recipient classical public key");
    }
    // A fresh pair for each call; its public half is what the recipient passes as
    // `sender_classical_public_key`.
    X25519Keypair ephemeral = generate_x25519_keypair();
    secrets.push_back(x25519_key_exchange(ephemeral.secret_key, *recipient_classical_public_key));
    out.classical_public_key = std::move(ephemeral.public_key);
  }
  out.shared_secret = finish(secrets, "No key exchange performed");
  return out;
}

SecretBytes HybridCrypto::decapsulate(std::optional<ByteView> pq_ciphertext,
                                      std::optional<ByteView> sender_classical_public_key) const {
  // Read once, so both legs use secret keys from the same keypair.
  std::shared_ptr<HybridKeypair> kp = current();
  if (!kp) throw HybridCryptoError("No keypair generated");
  std::vector<SecretBytes> secrets;
  if (runs_pq()) {
    if (!pq_ciphertext) throw HybridCryptoError("PQ mode requires ciphertext");
    if (!kp->pq_secret_key) throw HybridCryptoError("No PQ secret key available");
    // Pushed before the X25519 secret, as in encapsulate; another order would give the two parties
    // different hybrid secrets.
    secrets.push_back(decapsulate_key(*pq_ciphertext, *kp->pq_secret_key));
  }
  if (runs_classical()) {
    if (!sender_classical_public_key) throw HybridCryptoError("Classical mode requires sender public key");
    if (!kp->classical_secret_key) throw HybridCryptoError("No classical secret key available");
    secrets.push_back(x25519_key_exchange(*kp->classical_secret_key, *sender_classical_public_key));
  }
  return finish(secrets, "No decapsulation performed");
}

}  // namespace vorna::crypto
