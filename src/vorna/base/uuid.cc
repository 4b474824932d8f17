/*
 * Draws bytes from OpenSSL and shapes sixteen of them into UUID text. A failing source throws
 * instead of returning partly filled bytes.
 */
#include "vorna/base/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "vorna/base/error.h"

namespace vorna {

// A count of 0 skips the loop and gives an empty string.
std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length; large requests go in chunks.
    std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                   static_cast<int>(chunk)) != 1) {
      throw Error("the random source failed");
    }
    done += chunk;
  }
  return out;
}

std::string uuid4() {
  std::string raw = random_bytes(16);
  auto* b = reinterpret_cast<unsigned char*>(raw.data());
  // Four bits are fixed here and two below, leaving 122 random ones.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace vorna
