/*
 * Checks the key wrap against a published vector, then its two kinds of refusal: a wrong length
 * gives KeyWrapError, while a well-formed value under another key or with a changed bit gives
 * KeyWrapIntegrityError.
 */
#include "vorna/security/crypto/key_wrap.h"

#include <gtest/gtest.h>

#include "vorna/base/text.h"
#include "vorna/security/crypto/crypto_test_support.h"

namespace vorna::crypto {
namespace {

using testing_support::unhex;

// RFC 3394 section 4.6: 256 bits of key data with a 256-bit KEK.
TEST(KeyWrapTest, WrapMatchesTheRfc3394VectorAndUnwrapsIt) {
  const std::string kek = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  const std::string key = unhex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  const std::string wrapped = aes_key_wrap(kek, key);
  EXPECT_EQ(hex_encode(wrapped),
            "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  EXPECT_EQ(aes_key_unwrap(kek, wrapped).copy_to_string(), key);
}

TEST(KeyWrapTest, RefusalsByFormAndByIntegrity) {
  const std::string kek(32, 'k');
  std::string wrapped = aes_key_wrap(kek, std::string(32, 'd'));
  EXPECT_EQ(wrapped.size(), 40u);
  EXPECT_THROW(aes_key_unwrap(std::string(32, 'x'), wrapped), KeyWrapIntegrityError);
  wrapped[5] ^= 1;
  EXPECT_THROW(aes_key_unwrap(kek, wrapped), KeyWrapIntegrityError);
  // 0 and 16 are multiples of 8 but under 24; 39 is long enough but leaves a remainder of 7.
  for (std::size_t bad : {0u, 16u, 39u}) {
    SCOPED_TRACE(bad);
    // KeyWrapIntegrityError derives from KeyWrapError, so its handler comes first; in the other
    // order the base handler would swallow it and the test would pass.
    try {
      aes_key_unwrap(kek, std::string(bad, 'w'));
      ADD_FAILURE();
    } catch (const KeyWrapIntegrityError&) {
      ADD_FAILURE() << "a malformed value is not an integrity failure";
    } catch (const KeyWrapError&) {
    }
  }
  // The 40-byte value has a valid length, so the refusal comes from the 31-byte key encryption
  // key.
  EXPECT_THROW(aes_key_unwrap(std::string(31, 'k'), std::string(40, 'w')), KeyWrapError);
  EXPECT_THROW(aes_key_wrap(std::string(20, 'k'), std::string(32, 'd')), KeyWrapError);
}

}  // namespace
}  // namespace vorna::crypto
