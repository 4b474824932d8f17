/*
 * Checks the layout of generated UUIDs and the length of random byte strings, using repeated draws
 * to show that results differ.
 */
#include "vorna/base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Uuid4Test, HasTheVersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid4();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[p]), std::string_view::npos);
      }
    }
    // Position 14 holds the version digit; position 19 carries the two variant bits, which leave
    // 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytesTest, GivesTheRequestedCount) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1).size(), 1u);
  std::string a = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Equal draws of 32 bytes are too unlikely to matter.
  EXPECT_NE(a, random_bytes(32));
}

}  // namespace
}  // namespace vorna
