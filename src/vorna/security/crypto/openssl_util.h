#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "vorna/base/error.h"

// OpenSSL plumbing shared by the crypto units: RAII owners of EVP handles and
// the error that carries OpenSSL's own text. Internal to the crypto library.
namespace vorna::crypto::detail {

// A failure reported by OpenSSL; its message is OpenSSL's text for the
// failure (or the name of the call that failed, when OpenSSL gave none).
class OpenSslError : public Error {
 public:
  using Error::Error;
};

// Throws OpenSslError with the newest entry of OpenSSL's error queue (the
// queue is cleared), or `call` when the queue is empty.
[[noreturn]] void throw_openssl_error(std::string_view call);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A new, empty cipher context. Throws OpenSslError.
CipherCtxPtr new_cipher_ctx();

}  // namespace vorna::crypto::detail
