/*
 * Exercises the loop's ordering, cancellation, error logging, stopping and use from other threads.
 * The loop usually runs on the test's own thread and is ended by a task that calls `stop`, since
 * `run` would otherwise wait for more work. Where due times matter, a FakeClock is moved by hand.
 */
#include "vorna/base/event_loop.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/base/log.h"

namespace vorna {
namespace {

using ::testing::ElementsAre;

TEST(EventLoopTest, RunsTasksByDueTimeThenPostingOrderOnTheRunningThread) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<std::string> ran;
  EXPECT_EQ(EventLoop::current(), nullptr);
  loop.call_later(0.2, [&] { ran.push_back("b"); });
  loop.call_later(0.1, [&] { ran.push_back("a"); });
  // Posting numbers are b 0, a 1, this task 2, c 3 and the stop 4. b, c and the stop are all due
  // at 0.2, so only those numbers order them.
  loop.call_later(0, [&] {
    ran.push_back("first");
    EXPECT_EQ(EventLoop::current(), &loop);
    clock.advance(0.2);  // both delayed tasks are now due
    loop.call_later(0, [&] { ran.push_back("c"); });  // due with "b", posted after it
    loop.call_later(0, [&] { loop.stop(); });
  });
  loop.run();
  EXPECT_THAT(ran, ElementsAre("first", "a", "b", "c"));
  EXPECT_EQ(EventLoop::current(), nullptr);
}

TEST(EventLoopTest, ACancelledTaskNeverRunsAndHandlesReportTheirState) {
  FakeClock clock;
  EventLoop loop(clock);
  bool delayed_ran = false;
  TaskHandle delayed = loop.call_later(0.5, [&] { delayed_ran = true; });
  // Due together with `delayed` and ahead of the stop posted later, so the loop must meet this
  // item and skip it before it ends.
  TaskHandle dropped = loop.call_later(0.5, [&] { ADD_FAILURE() << "a cancelled task ran"; });
  TaskHandle none;
  EXPECT_TRUE(none.done());
  EXPECT_FALSE(none.cancel());
  EXPECT_FALSE(delayed.done());

  EXPECT_TRUE(dropped.cancel());
  EXPECT_TRUE(dropped.done());
  EXPECT_TRUE(dropped.cancelled());
  EXPECT_FALSE(dropped.cancel());  // already over

  loop.call_later(0, [&] {
    EXPECT_FALSE(delayed.done());  // not due yet
    clock.advance(0.5);
    loop.call_later(0, [&] { loop.stop(); });
  });
  loop.run();
  EXPECT_TRUE(delayed_ran);
  EXPECT_TRUE(delayed.done());
  EXPECT_FALSE(delayed.cancelled());
  EXPECT_FALSE(delayed.cancel());
}

TEST(EventLoopTest, ARunningTaskSeesACancellationAskedMeanwhile) {
  EventLoop loop;
  TaskHandle self;
  bool seen = false;
  // The lambda reads `self` by reference; that works because the task cannot start before `run`,
  // when the handle has been assigned.
  self = loop.call_later(0, [&] {
    EXPECT_FALSE(self.done());
    EXPECT_TRUE(self.cancel());
    seen = self.cancelled();
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(self.done());
}

TEST(EventLoopTest, AFailingTaskIsLoggedAndTheLoopGoesOn) {
  LogCapture capture;
  EventLoop loop;
  bool later_ran = false;
  // Posted first, so it throws before the second task runs; `later_ran` then shows that the
  // exception did not leave `run`.
  loop.call_later(0, [] { throw InvalidValueError("bad input"); });
  loop.call_later(0, [&] {
    later_ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(later_ran);
  EXPECT_TRUE(capture.contains("bad input"));
}

TEST(EventLoopTest, RunIsRefusedWhileRunningAndAnEarlyStopEndsTheNextRun) {
  EventLoop loop;
  loop.call_later(0, [&] {
    // The refusal comes before `run` changes any state, so the outer loop carries on undisturbed.
    EXPECT_THROW(loop.run(), StateError);
    loop.stop();
  });
  loop.run();

  bool ran = false;
  loop.call_later(0, [&] { ran = true; });
  loop.stop();
  loop.run();  // returns at once; the task stays pending
  EXPECT_FALSE(ran);
  // The early stop is spent, so this run continues; the task kept from before was posted first and
  // runs ahead of this stop.
  loop.call_later(0, [&] { loop.stop(); });
  loop.run();
  EXPECT_TRUE(ran);
}

TEST(EventLoopTest, OtherThreadsPostWakeAndStopALoopWaitingOnAFakeClock) {
  FakeClock clock;
  EventLoop loop(clock);
  std::mutex m;
  std::condition_variable cv;
  bool delayed_ran = false;
  std::thread runner([&] { loop.run(); });
  loop.call_later(1.0, [&] {
    std::lock_guard lock(m);
    delayed_ran = true;
    cv.notify_all();
  });
  clock.advance(1.0);
  loop.call_later(0, [] {});  // the loop looks at the clock again
  {
    std::unique_lock lock(m);
    // Waiting here before `stop` matters: a stop seen first would leave the delayed task pending.
    // The predicate also covers a task that ran before the wait began.
    cv.wait(lock, [&] { return delayed_ran; });
  }
  loop.stop();
  runner.join();
  EXPECT_TRUE(delayed_ran);
}

}  // namespace
}  // namespace vorna
