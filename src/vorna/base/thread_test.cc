#include "vorna/base/thread.h"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

namespace vorna {
namespace {

std::string os_name() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadNameTest, KeepsTheFullNameAndCutsTheOsName) {
  struct Case {
    std::string_view name;
    std::string_view os;
  };
  constexpr Case kCases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"vorna-consolidation-worker", "vorna-consolida"},
      // The cut does not split a two-byte character (é at bytes 14-15).
      {"vorna-worker-\xC3\xA9\xC3\xA9", "vorna-worker-\xC3\xA9"},
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      EXPECT_EQ(current_thread_name(), "");
      set_thread_name(c.name);
      EXPECT_EQ(current_thread_name(), c.name);
      EXPECT_EQ(os_name(), c.os);
    }).join();
  }
}

}  // namespace
}  // namespace vorna
