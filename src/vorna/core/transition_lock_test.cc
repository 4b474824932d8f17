/*
 * Exercises the lock from several real threads, since a thread's own holds look free to itself.
 * One helper runs a single call on a named thread, while another parks a thread on a resource
 * until told to let go, with promises fixing the order of events instead of sleeps. The fixture
 * raises the logger to debug and captures its lines, so tests compare exact log text as well as
 * return values. Tests clear the capture after their setup when only later lines matter.
 */
#include "vorna/core/transition_lock.h"

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"

namespace vorna::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kLogger = "vorna.core.transition_lock";

// Runs `body` on a thread named `name` and waits for it.
template <class F>
auto on_thread(const std::string& name, F body) {
  using R = decltype(body());
  // The task carries the result, or an exception, back to the caller. Capturing by reference is
  // sound because the thread is joined before this function returns.
  std::packaged_task<R()> task([&] {
    set_thread_name(name);
    return body();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

// A thread that takes a resource and keeps it until told to let go.
class Holder {
 public:
  // `resource` and `holder` are copied into the thread, but `locks` is a reference and must
  // outlive this object.
  Holder(TransitionLock& locks, std::string resource, std::string holder = {})
      : _thread([this, &locks, resource, holder] {
          set_thread_name("worker-1");
          _granted.set_value(locks.acquire(resource, 5.0, holder));
          // The thread has to wait here and do the release itself, because a hold belongs to the
          // thread that got it.
          _let_go.get_future().wait();
          locks.release(resource);
          _released.set_value();
        }) {
    // Blocks until the worker has its answer, so a test can rely on the resource being held once
    // the constructor returns.
    EXPECT_TRUE(_granted.get_future().get());
  }
  ~Holder() { let_go(); }
  void let_go() {
    // Lets a test call this by hand and the destructor call it again. Without the check, the
    // second `set_value` would throw.
    if (!_thread.joinable()) return;
    _let_go.set_value();
    _released.get_future().wait();
    _thread.join();
  }

 private:
  std::promise<bool> _granted;
  std::promise<void> _let_go;
  std::promise<void> _released;
  // Declared last so that the promises exist before the thread starts to use them.
  std::thread _thread;
};

class TransitionLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is looked up by name and outlives the fixture, so its level is saved here and put
    // back in `TearDown`.
    _level = get_logger(kLogger)->level();
    get_logger(kLogger)->set_level(spdlog::level::debug);
  }
  void TearDown() override { get_logger(kLogger)->set_level(_level); }
  std::vector<std::string> lines() { return _capture.messages(kLogger); }

  LogCapture _capture;
  TransitionLock _locks;
  spdlog::level::level_enum _level = spdlog::level::info;
};

TEST_F(TransitionLockTest, AnotherThreadsHoldIsVisibleAndBlocks) {
  {
    Holder worker(_locks, "db");
    EXPECT_TRUE(_locks.is_locked("db"));
    EXPECT_EQ(_locks.get_status(), (Status{{"db", "worker-1"}}));
    // Drops the worker's "acquired" line, which would otherwise break the exact match below.
    _capture.clear();
    EXPECT_FALSE(_locks.acquire("db", 0));
    EXPECT_THAT(lines(), ElementsAre("TransitionLock timeout: db (held by: worker-1, waited 0.0s)"));
    _capture.clear();
    EXPECT_FALSE(_locks.acquire("db", 0.2));
    EXPECT_THAT(lines(), ElementsAre("TransitionLock timeout: db (held by: worker-1, waited 0.2s)"));
  }
  EXPECT_FALSE(_locks.is_locked("db"));
  EXPECT_EQ(_locks.get_status(), (Status{{"db", std::nullopt}}));
  EXPECT_TRUE(_locks.acquire("db", 0));
  _locks.release("db");
}

TEST_F(TransitionLockTest, ANonOwnerReleaseIsRefusedAndChangesNothing) {
  // The explicit label "migration" wins over the thread's name, "worker-1".
  Holder worker(_locks, "db", "migration");
  _capture.clear();
  _locks.release("db");
  EXPECT_THAT(lines(), ElementsAre("TransitionLock release (not held): db"));
  EXPECT_TRUE(_locks.is_locked("db"));
  EXPECT_EQ(_locks.get_status(), (Status{{"db", "migration"}}));
  worker.let_go();
  EXPECT_FALSE(_locks.is_locked("db"));
}

TEST_F(TransitionLockTest, ReentrantHoldsNeedAsManyReleases) {
  ASSERT_TRUE(_locks.acquire("r", 0, "first"));
  ASSERT_TRUE(_locks.acquire("r", 0, "second"));
  EXPECT_THAT(lines(), ElementsAre("TransitionLock acquired: r (holder: first)",
                                   "TransitionLock acquired: r (holder: second)"));
  // The owner itself sees its resource as free, in both probes.
  EXPECT_FALSE(_locks.is_locked("r"));
  EXPECT_EQ(_locks.get_status(), (Status{{"r", std::nullopt}}));
  // Only another thread can see this hold, and it finds the label of the latest acquire.
  EXPECT_EQ(on_thread("other", [&] { return _locks.get_status(); }), (Status{{"r", "second"}}));

  _locks.release("r");  // still held once, but the holder entry is gone
  _capture.clear();
  EXPECT_FALSE(on_thread("other", [&] { return _locks.acquire("r", 0); }));
  EXPECT_THAT(lines(), ElementsAre("TransitionLock timeout: r (held by: unknown, waited 0.0s)"));
  EXPECT_EQ(on_thread("other", [&] { return _locks.get_status(); }),
            (Status{{"r", std::nullopt}}));

  _locks.release("r");
  EXPECT_TRUE(on_thread("other", [&] {
    bool got = _locks.acquire("r", 0);
    _locks.release("r");
    return got;
  }));
}

TEST_F(TransitionLockTest, UnknownAndFreeNamesAreHandledQuietly) {
  // Neither a release nor a probe creates an entry, so the status at the end of this block is
  // still empty.
  _locks.release("never");
  EXPECT_FALSE(_locks.is_locked("never"));
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(_locks.get_status(), IsEmpty());

  ASSERT_TRUE(_locks.acquire("known", 0));
  _locks.release("known");
  _capture.clear();
  // Unlike the unknown name above, this one has a mutex, so the release reaches `unlock` and logs
  // the refusal.
  _locks.release("known");  // free now
  EXPECT_THAT(lines(), ElementsAre("TransitionLock release (not held): known"));
}

TEST_F(TransitionLockTest, StatusListsNamesInOrderOfFirstAcquire) {
  Holder worker(_locks, "b");
  EXPECT_FALSE(_locks.acquire("b", 0));  // timed out but known
  ASSERT_TRUE(_locks.acquire("", 0));    // the empty name is a name
  ASSERT_TRUE(_locks.acquire("a", 0));
  _locks.release("a");
  // The order is that of creation, not of the alphabet. The empty name is held by this very thread
  // and therefore shows no holder.
  EXPECT_EQ(_locks.get_status(),
            (Status{{"b", "worker-1"}, {"", std::nullopt}, {"a", std::nullopt}}));
  _locks.release("");
}

TEST_F(TransitionLockTest, TheDefaultHolderIsTheCallingThreadsName) {
  std::string line = on_thread("ingest-7", [&] {
    _locks.acquire("x", 0);
    // The lines are taken before the release, while the acquire line is the one at the front.
    auto captured = lines();
    _locks.release("x");
    return captured.empty() ? std::string() : captured.front();
  });
  EXPECT_EQ(line, "TransitionLock acquired: x (holder: ingest-7)");
}

TEST_F(TransitionLockTest, ThreadsContendingForOneResourceTakeTurns) {
  get_logger(kLogger)->set_level(spdlog::level::info);  // thousands of debug lines otherwise
  // The counters are plain ints on purpose: "shared" is what keeps the threads from racing on
  // them, and `max_inside` would exceed 1 if two were seen inside together.
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; the counters are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string other = "side-" + std::to_string(t);
        ASSERT_TRUE(_locks.acquire(other, 5.0));  // creation of new names meanwhile
        // Each thread takes its own side name first and "shared" second, so no cycle of waiting
        // threads can form.
        ASSERT_TRUE(_locks.acquire("shared", 5.0));
        ++inside;
        max_inside = std::max(max_inside, inside);
        ++total;
        --inside;
        _locks.release("shared");
        _locks.is_locked("shared");
        _locks.release(other);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 200 rounds each make 800. The five names below are "side-0" to "side-3" and
  // "shared".
  EXPECT_EQ(total, 800);
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(_locks.get_status().size(), 5u);
}

}  // namespace
}  // namespace vorna::core
