#pragma once

#include <string>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"

// AES key wrap (RFC 3394, default initial value) with a 128-, 192- or
// 256-bit key encryption key, through OpenSSL's EVP wrap ciphers. Stateless;
// any thread may call.
namespace vorna::crypto {

// A wrapped value or key the wrap refuses by its form (a key that is not 16,
// 24 or 32 bytes; a wrapped value whose length is not a multiple of 8 or is
// under 24; a key to wrap that is not a multiple of 8 or under 16).
class KeyWrapError : public Error {
 public:
  using Error::Error;
};

// The integrity check of an unwrap failed: another key, or altered bytes.
class KeyWrapIntegrityError : public KeyWrapError {
 public:
  using KeyWrapError::KeyWrapError;
};

// `key` wrapped under `kek`: key length + 8 bytes. Throws KeyWrapError.
std::string aes_key_wrap(ByteView kek, ByteView key);

// The key inside `wrapped`. Throws KeyWrapError for a malformed input and
// KeyWrapIntegrityError when the check fails.
SecureBytes aes_key_unwrap(ByteView kek, ByteView wrapped);

}  // namespace vorna::crypto
