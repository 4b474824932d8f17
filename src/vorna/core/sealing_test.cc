#include "vorna/core/sealing.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vorna::core {
namespace {

TEST(SentinelTest, PerNodePlaceholdersAreRecognised) {
  EXPECT_EQ(make_sentinel("n-1"), "[ENCRYPTED:n-1]");
  EXPECT_EQ(make_sentinel(""), "[ENCRYPTED:]");
  struct Case {
    std::string_view content;
    bool expected;
  };
  const Case cases[] = {
      {"[ENCRYPTED:n-1]", true},
      {"[ENCRYPTED:]", true},
      {"[ENCRYPTED]", false},  // the plain marker is not a per-node placeholder
      {"[ENCRYPTED:n-1", false},
      {" [ENCRYPTED:n-1]", false},
      {"[encrypted:n-1]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(is_sentinel(c.content), c.expected);
  }
}

TEST(SecureContentTest, ReadsUntilWipedAndRefusesAfterwards) {
  SecureContent secret("caf\xc3\xa9 plan");
  EXPECT_EQ(secret.get_str(), "caf\xc3\xa9 plan");
  secret.wipe();
  EXPECT_TRUE(secret.is_wiped());
  EXPECT_EQ(secret.size(), 0u);
  try {
    secret.get_str();
    FAIL() << "read after wipe";
  } catch (const SecureContentError& e) {
    EXPECT_STREQ(e.what(), "SecureContent has been wiped");
  }
}

TEST(SecureContentTest, AMovedFromHolderCountsAsWiped) {
  SecureContent first("abc");
  SecureContent second(std::move(first));
  EXPECT_EQ(second.get_str(), "abc");
  EXPECT_TRUE(first.is_wiped());  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(first.get_str(), SecureContentError);
}

TEST(SecureContentTest, BytesThatAreNotUtf8AreRefused) {
  SecureContent bad(std::string_view("\xff\xfe", 2));
  EXPECT_THROW(bad.get_str(), SecureContentError);
  EXPECT_FALSE(bad.is_wiped());
}

}  // namespace
}  // namespace vorna::core
