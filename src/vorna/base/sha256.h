#pragma once

#include <string>
#include <string_view>

namespace vorna {

// SHA-256 over bytes fed in pieces (a file copied chunk by chunk), through
// OpenSSL EVP. Owned by one caller; not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // The lower-case hex digest of everything fed so far; the hasher is done
  // afterwards (a further update or hex_digest throws Error).
  std::string hex_digest();

 private:
  void* _ctx;  // EVP_MD_CTX
};

}  // namespace vorna
