#pragma once

// HMAC-SHA256 under one key, computed many times.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "vorna/base/secure_bytes.h"

namespace vorna::crypto {

// HMAC-SHA256 under a key set up once: the digest's fetch from the provider
// and the key's two padded blocks are made when the key is given, and each
// digest starts from them in a context of its own, so it costs the hashing
// of its message and little more (a one-shot HMAC pays the whole set-up
// again on every call). The contexts are copies of the prepared one, made
// when no earlier copy is free and kept for the next digests; they hold the
// key's padded blocks, which stand for the key, in OpenSSL's memory until
// the object is destroyed, which cleanses them.
// Thread-safety: `digest` may be called from any number of threads at once
// (each call has a context to itself; the spare ones are behind a mutex of
// the object's own, held only to take or give back one); construction and
// destruction must not overlap a call.
class PreparedHmacSha256 {
 public:
  static constexpr std::size_t DIGEST_SIZE = 32;
  using Digest = std::array<unsigned char, DIGEST_SIZE>;

  // Keys the state with `key` (any length). Never throws for the crypto
  // library's failures: an object whose set-up failed answers every digest
  // with nothing. Throws std::bad_alloc.
  explicit PreparedHmacSha256(ByteView key);
  ~PreparedHmacSha256();
  PreparedHmacSha256(const PreparedHmacSha256&) = delete;
  PreparedHmacSha256& operator=(const PreparedHmacSha256&) = delete;

  // HMAC-SHA256 of `message` under the key; nothing when the crypto library
  // cannot compute it (its set-up failed, or an allocation in it did).
  std::optional<Digest> digest(ByteView message) const noexcept;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace vorna::crypto
