#include "vorna/security/crypto/keyed_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <mutex>
#include <new>
#include <vector>

namespace vorna::crypto {

struct PreparedHmacSha256::State {
  EVP_MAC_CTX* keyed = nullptr;  // owned; none when the set-up failed
  // Copies of `keyed` that no call is using: each call takes one (or makes
  // one when none is free), sets it to the key again and gives it back.
  mutable std::mutex spare_mutex;
  mutable std::vector<EVP_MAC_CTX*> spare;  // owned
  ~State() {
    for (EVP_MAC_CTX* ctx : spare) EVP_MAC_CTX_free(ctx);
    EVP_MAC_CTX_free(keyed);
  }
  EVP_MAC_CTX* take() const noexcept {
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        EVP_MAC_CTX* ctx = spare.back();
        spare.pop_back();
        return ctx;
      }
    }
    // Copying reads `keyed` only, so calls may copy it at once.
    return EVP_MAC_CTX_dup(keyed);
  }
  void give_back(EVP_MAC_CTX* ctx) const noexcept {
    try {
      std::lock_guard lock(spare_mutex);
      spare.push_back(ctx);
      return;
    } catch (const std::bad_alloc&) {
    }
    EVP_MAC_CTX_free(ctx);
  }
};

PreparedHmacSha256::PreparedHmacSha256(ByteView key) : _state(std::make_unique<State>()) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (ctx == nullptr) return;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A null key would mean "keep the key set before": an empty key is given
  // as a zero-length one at a valid address.
  static const unsigned char no_bytes = 0;
  const unsigned char* key_bytes = key.empty() ? &no_bytes : key.uchar();
  if (EVP_MAC_init(ctx, key_bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  _state->keyed = ctx;
}

PreparedHmacSha256::~PreparedHmacSha256() = default;

std::optional<PreparedHmacSha256::Digest> PreparedHmacSha256::digest(ByteView message) const noexcept {
  if (_state->keyed == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = _state->take();
  if (ctx == nullptr) return std::nullopt;
  Digest out{};
  std::size_t written = 0;
  // A null key sets the context to the key it was made with: the padded
  // blocks are kept, not made again.
  const bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
                  EVP_MAC_update(ctx, message.uchar(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  if (!ok) {
    EVP_MAC_CTX_free(ctx);  // in no known state: not given back
    return std::nullopt;
  }
  _state->give_back(ctx);
  return out;
}

}  // namespace vorna::crypto
