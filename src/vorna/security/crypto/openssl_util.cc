/*
 * Turns OpenSSL failures into exceptions and hands out cipher contexts that free themselves, with
 * a failed allocation taking the same error path.
 */
#include "vorna/security/crypto/openssl_util.h"

#include <openssl/err.h>

namespace vorna::crypto::detail {

void throw_openssl_error(std::string_view call) {
  // Zero is what ERR_get_error returns for an empty queue, so it can stand for "no error found".
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  if (last == 0) throw OpenSslError(std::string(call) + " failed");
  char text[256];
  ERR_error_string_n(last, text, sizeof(text));
  throw OpenSslError(text);
}

CipherCtxPtr new_cipher_ctx() {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw_openssl_error("EVP_CIPHER_CTX_new");
  return ctx;
}

}  // namespace vorna::crypto::detail
