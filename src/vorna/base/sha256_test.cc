/*
 * Checks piecewise hashing against the one-shot digest, and the digest of no input.
 */
#include "vorna/base/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "vorna/base/text.h"

namespace vorna {
namespace {

TEST(Sha256HasherTest, PiecesGiveTheDigestOfTheWhole) {
  std::string bytes = std::string(100000, 'q') + "tail";
  Sha256Hasher hasher;
  // The 100004 bytes make 100 pieces of 999 and a last one of 104, cut short by substr.
  for (std::size_t at = 0; at < bytes.size(); at += 999) hasher.update(std::string_view(bytes).substr(at, 999));
  EXPECT_EQ(hasher.hex_digest(), sha256_hex(bytes));
  Sha256Hasher empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vorna
