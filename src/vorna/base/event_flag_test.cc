#include "vorna/base/event_flag.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "vorna/base/error.h"

namespace vorna {
namespace {

// Waits too long for the clock to count used to come back at once, as if
// they had timed out; they must last until the flag is set.
TEST(EventFlagTest, AWaitBeyondWhatTheClockCountsLastsUntilTheFlagIsSet) {
  constexpr double kCases[] = {9.3e9, 1e12, 1e300, std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity()};
  for (const double seconds : kCases) {
    SCOPED_TRACE(seconds);
    EventFlag flag;
    std::atomic<bool> returned{false};
    std::atomic<bool> answer{false};
    std::thread waiter([&] {
      answer = flag.wait_for(seconds);
      returned = true;
    });
    // Long enough for a wait that does not wait to have come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    flag.set();
    waiter.join();
    EXPECT_TRUE(answer.load());
  }
}

TEST(EventFlagTest, AShortWaitTimesOutAndNoneAtAllAnswersAtOnce) {
  EventFlag flag;
  EXPECT_FALSE(flag.wait_for(0.01));
  EXPECT_FALSE(flag.wait_for(0.0));
  EXPECT_FALSE(flag.wait_for(-1.0));
  flag.set();
  EXPECT_TRUE(flag.wait_for(0.0));
  EXPECT_TRUE(flag.wait_for(std::numeric_limits<double>::infinity()));
}

TEST(EventFlagTest, ANanWaitIsRefused) {
  EventFlag flag;
  EXPECT_THROW(flag.wait_for(std::numeric_limits<double>::quiet_NaN()), InvalidValueError);
  flag.set();
  EXPECT_THROW(flag.wait_for(std::numeric_limits<double>::quiet_NaN()), InvalidValueError);
}

}  // namespace
}  // namespace vorna
