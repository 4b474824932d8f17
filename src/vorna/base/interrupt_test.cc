#include "vorna/base/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace vorna {
namespace {

// What a watch's callback saw: how often it ran and on which thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  std::thread::id thread;

  void note() {
    std::lock_guard lock(mutex);
    ++runs;
    thread = std::this_thread::get_id();
    changed.notify_all();
  }
  bool wait_for_run() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return runs > 0; });
  }
};

class InterruptWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_interrupt_for_testing(); }
  void TearDown() override { reset_interrupt_for_testing(); }
};

// A watch runs its callback once, on a thread of its own, for an interrupt
// that comes while it lives and for one that came before it was made; a
// second request does not run it again.
TEST_F(InterruptWatchTest, RunsOnceOnItsOwnThreadForAnInterruptBeforeOrDuringIt) {
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "requested before the watch" : "requested while it lives");
    reset_interrupt_for_testing();
    Seen seen;
    if (before) request_interrupt(SIGINT);
    {
      InterruptWatch watch([&seen] { seen.note(); });
      if (!before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the watch is asleep by now
        EXPECT_FALSE(watch.fired());
        request_interrupt(SIGTERM);
      }
      ASSERT_TRUE(seen.wait_for_run());
      request_interrupt(SIGINT);
      EXPECT_TRUE(watch.fired());
    }
    EXPECT_EQ(seen.runs, 1);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
}

// A watch that ends without an interrupt never runs its callback, also
// when one comes right after it ended; watches may overlap, and each runs
// its own.
TEST_F(InterruptWatchTest, OverlappingWatchesEachRunAndAnEndedOneNever) {
  Seen ended;
  { InterruptWatch watch([&ended] { ended.note(); }); }
  Seen first;
  Seen second;
  {
    InterruptWatch one([&first] { first.note(); });
    InterruptWatch two([&second] { second.note(); });
    request_interrupt(SIGINT);
    ASSERT_TRUE(first.wait_for_run());
    ASSERT_TRUE(second.wait_for_run());
  }
  EXPECT_EQ(ended.runs, 0);
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 1);
}

}  // namespace
}  // namespace vorna
