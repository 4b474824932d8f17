#include "vorna/base/id_print_set.h"

#include <string>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Every id put in is found again, past the table's first size and its
// growth, and no id left out is found; texts that differ by one byte, or
// only as JSON text ("1" and 1), have prints of their own.
TEST(IdPrintSetTest, FindsEveryIdPutInAndNoOther) {
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{50000}}) {
    SCOPED_TRACE("sized for " + std::to_string(expected));
    IdPrintSet set(expected);
    for (int i = 0; i < 50000; ++i) EXPECT_TRUE(set.insert(id_print("\"n" + std::to_string(i) + "\"")));
    EXPECT_FALSE(set.insert(id_print("\"n7\"")));
    EXPECT_EQ(set.size(), 50000u);
    for (int i = 0; i < 50000; ++i) ASSERT_TRUE(set.contains(id_print("\"n" + std::to_string(i) + "\""))) << i;
    for (int i = 50000; i < 100000; ++i) ASSERT_FALSE(set.contains(id_print("\"n" + std::to_string(i) + "\""))) << i;
    EXPECT_FALSE(set.contains(id_print("n7")));
  }
  EXPECT_NE(id_print("1"), id_print("\"1\""));
  EXPECT_EQ(id_print("abc"), id_print("abc"));
  EXPECT_FALSE(id_print("") == IdPrint{});
}

}  // namespace
}  // namespace vorna
