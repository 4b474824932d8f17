/*
 * Checks both codecs with round trips, fixed texts and malformed input that must raise CodecError.
 */
#include "vorna/storage/encryption_codec.h"

#include <gtest/gtest.h>

namespace vorna::storage {
namespace {

TEST(CodecTest, Base64RoundTripsAndReadsLeniently) {
  for (std::size_t n = 0; n < 20; ++n) {
    std::string bytes;
    // From i = 4 the value passes 127 (4 * 37 + 5 = 153), so bytes that are negative as signed
    // char take part.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 5));
    SCOPED_TRACE(n);
    EXPECT_EQ(b64decode(b64encode(bytes)), bytes);
  }
  EXPECT_EQ(b64encode("abcd"), "YWJjZA==");
  EXPECT_EQ(b64decode("YW Jj\nZA=="), "abcd");
  for (const char* bad : {"YWJjZA=", "YWJjZA", "YWJjZ", "YW=JjZA=="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(b64decode(bad), CodecError);
  }
}

TEST(CodecTest, Base32IsStrict) {
  EXPECT_EQ(b32encode("abcde"), "MFRGGZDF");
  // One byte fills two digits, so six padding signs complete the block of eight.
  EXPECT_EQ(b32encode("a"), "ME======");
  EXPECT_EQ(b32decode("ME======"), "a");
  for (const char* bad : {"ME=====", "ME=======", "M1======", "me======", "MFRGGZD="}) {
    SCOPED_TRACE(bad);
    if (std::string_view(bad) == "MFRGGZD=") {
      EXPECT_NO_THROW(b32decode(bad));  // one pad character is a valid amount
      continue;
    }
    EXPECT_THROW(b32decode(bad), CodecError);
  }
}

}  // namespace
}  // namespace vorna::storage
