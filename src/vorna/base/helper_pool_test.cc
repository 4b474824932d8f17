#include "vorna/base/helper_pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/thread.h"

namespace vorna {
namespace {

HelperPool& test_pool() {
  static HelperPool& pool = *new HelperPool("vornatestpool");
  return pool;
}

// Each call's pieces are done once each, by whichever threads came, and
// all of it is done when run returns: the pieces are plain ints written by
// one thread each and read by the caller afterwards, so a helper still
// writing after the return is a race that ThreadSanitizer reports. Calls
// run from several threads at once, wanting fewer, as many or more helpers
// than there are pieces, or none.
TEST(HelperPoolTest, EveryPieceIsDoneOnceBeforeTheCallReturns) {
  constexpr std::size_t kHelpers[] = {0, 1, 3, 8, 40};
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 40; ++round) {
        const std::size_t pieces = static_cast<std::size_t>(1 + (c * 7 + round) % 23);
        std::vector<int> done(pieces, 0);
        std::atomic<std::size_t> next{0};
        const std::function<void()> share = [&] {
          for (std::size_t i = next.fetch_add(1); i < pieces; i = next.fetch_add(1)) {
            if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++done[i];
          }
        };
        test_pool().run(share, kHelpers[(c + round) % std::size(kHelpers)]);
        for (const int d : done) {
          if (d != 1) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The helpers a call asks for come (the pool starts them when none is
// free), run beside the caller under the pool's name, and the call waits
// for the ones that joined.
TEST(HelperPoolTest, HelpersComeUnderThePoolsNameAndAreWaitedFor) {
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
  const std::function<void()> share = [&] {
    ++inside;
    // Until all three are in (bounded, so a failure shows as a count
    // rather than a hang).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inside.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    {
      std::lock_guard lock(m);
      names.insert(current_thread_name());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++left;
  };
  set_thread_name("vornatestcall");
  test_pool().run(share, 2);
  EXPECT_EQ(inside.load(), 3);
  EXPECT_EQ(left.load(), 3);
  EXPECT_EQ(names, (std::set<std::string>{"vornatestcall", "vornatestpool"}));
}

}  // namespace
}  // namespace vorna
