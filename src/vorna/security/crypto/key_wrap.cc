/*
 * Wraps and unwraps keys with OpenSSL's AES key wrap ciphers. Both entry points check the input's
 * length, take a context keyed for their direction from wrap_context, and pass the whole value
 * through one EVP_CipherUpdate. Malformed lengths are thrown as KeyWrapError before that update,
 * so in an unwrap a failed update is reported as an integrity failure.
 */
#include "vorna/security/crypto/key_wrap.h"

#include <openssl/evp.h>

#include "vorna/security/crypto/openssl_util.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

const EVP_CIPHER* wrap_cipher(ByteView kek) {
  switch (kek.size()) {
    case 16:
      return EVP_aes_128_wrap();
    case 24:
      return EVP_aes_192_wrap();
    case 32:
      return EVP_aes_256_wrap();
    default:
      throw KeyWrapError("key encryption key must be 16, 24 or 32 bytes, got " + std::to_string(kek.size()));
  }
}

detail::CipherCtxPtr wrap_context(ByteView kek, bool encrypt) {
  const EVP_CIPHER* cipher = wrap_cipher(kek);
  detail::CipherCtxPtr ctx = detail::new_cipher_ctx();
  // Opts this context in to wrap-mode ciphers; it must come before the init that selects one.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The null IV selects the default initial value, which an unwrap checks.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.uchar(), nullptr, encrypt ? 1 : 0) != 1) {
    detail::throw_openssl_error("EVP_CipherInit_ex");
  }
  return ctx;
}

}  // namespace

std::string aes_key_wrap(ByteView kek, ByteView key) {
  (void)crypto_package();
  if (key.size() < 16 || key.size() % 8 != 0) {
    throw KeyWrapError("key to wrap must be a multiple of 8 bytes and at least 16, got " + std::to_string(key.size()));
  }
  detail::CipherCtxPtr ctx = wrap_context(kek, true);
  // One extra 8-byte block carries the integrity value: a 32-byte key gives 40 bytes.
  std::string out(key.size() + 8, '\0');
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, key.uchar(),
                       static_cast<int>(key.size())) != 1 ||
      static_cast<std::size_t>(len) != out.size()) {
    detail::throw_openssl_error("AES key wrap");
  }
  return out;
}

SecureBytes aes_key_unwrap(ByteView kek, ByteView wrapped) {
  (void)crypto_package();
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) {
    throw KeyWrapError("wrapped key must be a multiple of 8 bytes and at least 24, got " +
                       std::to_string(wrapped.size()));
  }
  detail::CipherCtxPtr ctx = wrap_context(kek, false);
  // The length check above keeps this subtraction from going below 16.
  SecureBytes out(wrapped.size() - 8);
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, wrapped.uchar(), static_cast<int>(wrapped.size())) != 1 ||
      static_cast<std::size_t>(len) != out.size()) {
    throw KeyWrapIntegrityError("key unwrap integrity check failed");
  }
  return out;
}

}  // namespace vorna::crypto
