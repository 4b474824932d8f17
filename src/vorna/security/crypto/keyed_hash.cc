#include "vorna/security/crypto/keyed_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vorna::crypto {

struct PreparedHmacSha256::State {
  EVP_MAC_CTX* keyed = nullptr;  // owned; none when the set-up failed
  ~State() { EVP_MAC_CTX_free(keyed); }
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
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(_state->keyed);
  if (ctx == nullptr) return std::nullopt;
  Digest out{};
  std::size_t written = 0;
  const bool ok = EVP_MAC_update(ctx, message.uchar(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace vorna::crypto
