/*
 * Runs one OpenSSL digest context from construction through any number of updates to a single
 * final digest. A null context marks a finished hasher, and OpenSSL failures surface as Error.
 */
#include "vorna/base/sha256.h"

#include <openssl/evp.h>

#include "vorna/base/encoding.h"
#include "vorna/base/error.h"

namespace vorna {

namespace {
EVP_MD_CTX* ctx_of(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }
}  // namespace

Sha256Hasher::Sha256Hasher() : _ctx(EVP_MD_CTX_new()) {
  if (_ctx == nullptr || EVP_DigestInit_ex(ctx_of(_ctx), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_of(_ctx));
    throw Error("digest computation failed");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_of(_ctx)); }

void Sha256Hasher::update(std::string_view bytes) {
  if (_ctx == nullptr || EVP_DigestUpdate(ctx_of(_ctx), bytes.data(), bytes.size()) != 1) {
    throw Error("digest computation failed");
  }
}

std::string Sha256Hasher::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (_ctx == nullptr || EVP_DigestFinal_ex(ctx_of(_ctx), out, &len) != 1) throw Error("digest computation failed");
  EVP_MD_CTX_free(ctx_of(_ctx));
  // Makes later calls throw and the destructor's free a no-op.
  _ctx = nullptr;
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace vorna
