#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/core/record.h"

// A facade through which a host establishes one shared secret with another
// party in post-quantum ("Kyber1024"), classical (X25519) or hybrid mode, or
// lets the facade choose by what is available. Its hybrid combination
// (HKDF over the post-quantum secret then the X25519 one, info
// "kelo:hybrid") is its own and does not interoperate with the hybrid KEM
// functions.
namespace vorna::crypto {

enum class HybridMode { PQ_ONLY, CLASSICAL_ONLY, HYBRID, AUTO };

}  // namespace vorna::crypto

namespace vorna {
template <>
struct EnumTraits<crypto::HybridMode> {
  using E = crypto::HybridMode;
  static constexpr std::string_view type_name = "HybridMode";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::PQ_ONLY, "pq_only"}, {E::CLASSICAL_ONLY, "classical_only"}, {E::HYBRID, "hybrid"}, {E::AUTO, "auto"},
  }};
};
}  // namespace vorna

namespace vorna::crypto {

// The facade's refusals (not a KEMError).
class HybridCryptoError : public Error {
 public:
  using Error::Error;
};

struct HybridKeypair {
  std::optional<std::string> pq_public_key;
  std::optional<SecretBytes> pq_secret_key;
  std::string pq_algorithm;
  std::optional<std::string> classical_public_key;
  std::optional<SecretBytes> classical_secret_key;
  std::string classical_algorithm;

  bool has_pq() const { return pq_public_key.has_value(); }
  bool has_classical() const { return classical_public_key.has_value(); }
  friend bool operator==(const HybridKeypair&, const HybridKeypair&) = default;
};

struct HybridEncapsulation {
  std::optional<std::string> pq_ciphertext;
  std::optional<std::string> classical_public_key;
  SecretBytes shared_secret;

  bool is_hybrid() const { return pq_ciphertext.has_value() && classical_public_key.has_value(); }
  friend bool operator==(const HybridEncapsulation&, const HybridEncapsulation&) = default;
};

struct HybridSignature {
  std::optional<std::string> pq_signature;
  std::optional<std::string> classical_signature;
  std::string message_hash;

  bool is_hybrid() const { return pq_signature.has_value() && classical_signature.has_value(); }
  friend bool operator==(const HybridSignature&, const HybridSignature&) = default;
};

// (post-quantum available, classical available).
std::pair<bool, bool> check_mode_available(HybridMode mode);

// HKDF-SHA256 (no salt, 32 bytes) of `secret1` then `secret2` with `context`.
SecretBytes combine_secrets(ByteView secret1, ByteView secret2, ByteView context = std::string_view("kelo:hybrid"));

// The facade. The mode in force is fixed at construction; the current
// keypair is shared with the caller that received it (shared pointer) and
// replaced by each generate_keypair under a small mutex, so concurrent use
// of one facade is race-free.
class HybridCrypto {
 public:
  // Throws HybridCryptoError when the mode cannot work here.
  explicit HybridCrypto(HybridMode mode = HybridMode::AUTO);

  HybridMode mode() const { return _mode; }
  HybridMode effective_mode() const { return _effective_mode; }
  bool is_post_quantum_secure() const;

  // New keys of the effective mode (post-quantum leg first); also current.
  std::shared_ptr<HybridKeypair> generate_keypair();
  // "pq", "pq_algorithm", "classical", "classical_algorithm" (present legs
  // with non-empty keys), generating a keypair first when there is none.
  std::vector<std::pair<std::string, std::string>> get_public_keys();
  HybridEncapsulation encapsulate(std::optional<ByteView> recipient_pq_public_key = std::nullopt,
                                  std::optional<ByteView> recipient_classical_public_key = std::nullopt) const;
  SecretBytes decapsulate(std::optional<ByteView> pq_ciphertext = std::nullopt,
                          std::optional<ByteView> sender_classical_public_key = std::nullopt) const;

 private:
  bool runs_pq() const { return _effective_mode == HybridMode::PQ_ONLY || _effective_mode == HybridMode::HYBRID; }
  bool runs_classical() const {
    return _effective_mode == HybridMode::CLASSICAL_ONLY || _effective_mode == HybridMode::HYBRID;
  }
  std::shared_ptr<HybridKeypair> current() const;

  HybridMode _mode;
  HybridMode _effective_mode;
  mutable std::mutex _keypair_mutex;
  std::shared_ptr<HybridKeypair> _keypair;
};

}  // namespace vorna::crypto
