#include "vorna/base/thread.h"

#include <pthread.h>
#include <sched.h>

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

// Loans of cores add up and end with their holders, and the foreground
// always keeps a core.
TEST(CoresLentTest, LoansAddUpAndTheForegroundKeepsACore) {
  const std::size_t all = usable_cores();
  ASSERT_EQ(foreground_cores(), all);
  {
    const CoresLent one(1);
    EXPECT_EQ(foreground_cores(), all > 1 ? all - 1 : 1);
    {
      const CoresLent rest(all);
      EXPECT_EQ(foreground_cores(), 1u);
    }
    EXPECT_EQ(foreground_cores(), all > 1 ? all - 1 : 1);
  }
  EXPECT_EQ(foreground_cores(), all);
  const CoresLent none(0);
  EXPECT_EQ(foreground_cores(), all);
}

// The idle class is entered without privilege and inherited by the threads
// started afterwards; the caller's own thread is left as it was.
TEST(IdleSchedulingTest, AThreadEntersItAndItsNewThreadsInheritIt) {
  const int caller = ::sched_getscheduler(0);
  int entered = -1, inherited = -1;
  bool ok = false;
  std::thread([&] {
    ok = enter_idle_scheduling();
    entered = ::sched_getscheduler(0);
    std::thread([&] { inherited = ::sched_getscheduler(0); }).join();
  }).join();
  ASSERT_TRUE(ok) << "the system refused the idle class";
  EXPECT_EQ(entered, SCHED_IDLE);
  EXPECT_EQ(inherited, SCHED_IDLE);
  EXPECT_EQ(::sched_getscheduler(0), caller);
}

}  // namespace
}  // namespace vorna
