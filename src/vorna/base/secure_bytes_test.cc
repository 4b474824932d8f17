/*
 * Checks that SecureBytes owns its bytes through copying, moving, cloning, taking and wiping, and
 * that ByteView reads the different byte holders alike. Contents are mostly compared as text,
 * through copy_to_string or str.
 */
#include "vorna/base/secure_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorna {
namespace {

TEST(SecureBytesTest, OwnsACopyAndWipesToEmpty) {
  std::string source = "secret key bytes";
  SecureBytes held{ByteView(source)};
  // Would show up in the holder if it only viewed the source.
  source[0] = 'X';
  EXPECT_EQ(held.copy_to_string(), "secret key bytes");
  EXPECT_TRUE(held.wipe());
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.data(), nullptr);
  EXPECT_TRUE(held.wipe());  // wiping an empty holder changes nothing
}

TEST(SecureBytesTest, MovesLeaveTheSourceEmptyAndClonesAreIndependent) {
  SecureBytes a{ByteView(std::string("abc"))};
  SecureBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is specified
  EXPECT_EQ(b.copy_to_string(), "abc");
  SecureBytes c = b.clone();
  c.data()[0] = 'z';
  EXPECT_EQ(b.copy_to_string(), "abc");
  // Move assignment wipes b's old buffer, then takes over c's.
  b = std::move(c);
  EXPECT_EQ(b.copy_to_string(), "zbc");
}

TEST(SecureBytesTest, TakeZerosTheSourceAndEqualityComparesContent) {
  std::string source = "pass";
  SecureBytes taken = SecureBytes::take(source);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(taken, SecureBytes(ByteView(std::string("pass"))));
  EXPECT_FALSE(taken == SecureBytes(ByteView(std::string("pasS"))));
  // A prefix is unequal by length alone, before any byte is compared.
  EXPECT_FALSE(taken == SecureBytes(ByteView(std::string("pas"))));
  EXPECT_EQ(SecureBytes(), SecureBytes(std::size_t{0}));
  EXPECT_EQ(SecureBytes(std::size_t{4}).copy_to_string(), std::string(4, '\0'));
  EXPECT_EQ(SecureBytes::random(32).size(), 32u);
  // Two independent draws of 256 bits match with a chance of 1 in 2^256, so equality means a
  // broken source.
  EXPECT_FALSE(SecureBytes::random(32) == SecureBytes::random(32));
}

TEST(ByteViewTest, ViewsEveryByteHolderAlike) {
  std::string s = "bytes";
  SecretBytes v(s.begin(), s.end());
  SecureBytes h{ByteView(s)};
  for (ByteView view : {ByteView(s), ByteView(v), ByteView(h), ByteView(std::string_view(s))}) {
    EXPECT_EQ(view.str(), "bytes");
  }
  EXPECT_EQ(ByteView(s).subview(2).str(), "tes");
  EXPECT_EQ(ByteView(s).subview(1, 2).str(), "yt");
  // An offset past the end is clamped, here 9 to 5, which leaves no bytes.
  EXPECT_TRUE(ByteView(s).subview(9).empty());
}

}  // namespace
}  // namespace vorna
