/*
 * Exercises the tracker through its public calls: the rhythm of full scans, answers for unknown
 * subscribers, how create, update and remove combine, and the independence of the subscribers'
 * feeds. The last two tests run notifications beside drains or registrations on other threads,
 * then compare the end state with one that can be worked out beforehand. Their checks hold for
 * every interleaving, so they do not depend on timing.
 */
#include "vorna/core/change_tracker.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorna::core {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The decision reads the drain count before the drain raises it, so cycle 11 sees 10 earlier
// drains and 10 % 10 is 0. Asking after the drain would move the full scans to cycles 10, 20 and
// 30.
TEST(ChangeTrackerTest, FullScanOnTheFirstAndEveryTenthCycle) {
  ChangeTracker tracker;
  tracker.register_subscriber("consolidation");
  std::vector<int> full_cycles;
  // The agents' order: decide, then drain; cycles are numbered from 1.
  for (int cycle = 1; cycle <= 31; ++cycle) {
    if (tracker.should_full_scan("consolidation")) full_cycles.push_back(cycle);
    tracker.drain("consolidation");
  }
  EXPECT_EQ(full_cycles, (std::vector<int>{1, 11, 21, 31}));
  EXPECT_EQ(tracker.get_cycle_count("consolidation"), 31);
}

TEST(ChangeTrackerTest, UnregisteredSubscribersGetNeutralAnswers) {
  ChangeTracker tracker;
  tracker.notify_created("n1");  // nobody listens: lost
  EXPECT_TRUE(tracker.should_full_scan("ghost"));
  EXPECT_EQ(tracker.get_cycle_count("ghost"), 0);
  EXPECT_EQ(tracker.get_dirty_count("ghost"), 0u);
  auto [changed, removed] = tracker.drain("ghost");
  EXPECT_THAT(changed, IsEmpty());
  EXPECT_THAT(removed, IsEmpty());
  EXPECT_FALSE(tracker.is_registered("ghost"));
  // Unregistering an unknown id must be harmless and leave the count at 0.
  tracker.unregister("ghost");
  EXPECT_EQ(tracker.subscriber_count(), 0u);

  // A new subscriber gets no replay: "n1" was notified before it registered, so its first drain is
  // empty.
  tracker.register_subscriber("late");
  auto [late_changed, late_removed] = tracker.drain("late");
  EXPECT_THAT(late_changed, IsEmpty());
  EXPECT_THAT(late_removed, IsEmpty());
}

// Each case replays its operations on a fresh tracker. A remove clears the changed mark, but a
// create leaves the removed mark, so "removed then created" ends in both sets.
TEST(ChangeTrackerTest, NotificationSequencesEndInTheRightSets) {
  enum Op { CREATE, UPDATE, REMOVE };
  struct Case {
    const char* label;
    std::vector<Op> ops;  // all on node "n"
    bool in_changed;
    bool in_removed;
  };
  const Case cases[] = {
      {"created then updated twice", {CREATE, UPDATE, UPDATE}, true, false},
      {"updated then removed", {UPDATE, REMOVE}, false, true},
      {"removed then created", {REMOVE, CREATE}, true, true},
      {"removed, never reported before", {REMOVE}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChangeTracker tracker;
    tracker.register_subscriber("a");
    tracker.register_subscriber("b");
    for (Op op : c.ops) {
      if (op == CREATE) tracker.notify_created("n");
      if (op == UPDATE) tracker.notify_updated("n");
      if (op == REMOVE) tracker.notify_removed("n");
    }
    // Both subscribers must hold the same result, since draining "a" may not disturb "b".
    for (const char* sub : {"a", "b"}) {
      SCOPED_TRACE(sub);
      auto [changed, removed] = tracker.drain(sub);
      // Only "n" is ever notified, so the set sizes alone tell whether it is present.
      EXPECT_EQ(changed.size(), c.in_changed ? 1u : 0u);
      EXPECT_EQ(removed.size(), c.in_removed ? 1u : 0u);
    }
  }
}

TEST(ChangeTrackerTest, DrainsAreIndependentPerSubscriber) {
  ChangeTracker tracker;
  tracker.register_subscriber("a");
  tracker.register_subscriber("b");
  tracker.notify_created("n1");
  tracker.notify_updated("n2");
  tracker.notify_removed("n3");

  auto [changed, removed] = tracker.drain("a");
  EXPECT_THAT(changed, UnorderedElementsAre("n1", "n2"));
  EXPECT_THAT(removed, UnorderedElementsAre("n3"));
  // The returned sets belong to the caller: later notifications miss them.
  tracker.notify_created("n4");
  EXPECT_EQ(changed.size(), 2u);

  // "b" has not drained yet, so n1, n2 and n4 are pending; n3 sits in its removed set and is not
  // counted.
  EXPECT_EQ(tracker.get_dirty_count("b"), 3u);
  EXPECT_EQ(tracker.get_cycle_count("b"), 0);
  EXPECT_EQ(tracker.to_string(), "ChangeTracker(subscribers={'a': 1, 'b': 3})");

  // A second drain in a row is empty but still counts.
  tracker.drain("a");
  auto [again_changed, again_removed] = tracker.drain("a");
  EXPECT_THAT(again_changed, IsEmpty());
  EXPECT_THAT(again_removed, IsEmpty());
  // The first drain and the two in a row make 3.
  EXPECT_EQ(tracker.get_cycle_count("a"), 3);
}

TEST(ChangeTrackerTest, RegistrationKeepsPendingIdsAndReRegistrationStartsOver) {
  ChangeTracker tracker;
  EXPECT_EQ(tracker.to_string(), "ChangeTracker(subscribers={})");
  tracker.register_subscriber("a");
  tracker.register_subscriber("b");
  tracker.notify_created("n1");
  tracker.drain("a");
  tracker.notify_created("n2");
  tracker.register_subscriber("a");  // no change
  // Only n2 is pending: n1 left with the drain, and registering again neither cleared the set nor
  // reset the count.
  EXPECT_EQ(tracker.get_dirty_count("a"), 1u);
  EXPECT_EQ(tracker.get_cycle_count("a"), 1);

  tracker.unregister("a");
  EXPECT_EQ(tracker.subscriber_count(), 1u);
  EXPECT_FALSE(tracker.is_registered("a"));
  tracker.register_subscriber("a");  // moves to the end, starts over
  EXPECT_TRUE(tracker.should_full_scan("a"));
  EXPECT_EQ(tracker.get_dirty_count("a"), 0u);
  // "b" never drained and still holds n1 and n2, while "a" is now listed after it.
  EXPECT_EQ(tracker.to_string(), "ChangeTracker(subscribers={'b': 2, 'a': 0})");
}

// Writers notify disjoint ids while a reader drains concurrently: every id
// must come out of exactly one drain.
TEST(ChangeTrackerTest, EveryNotifiedIdShowsUpInExactlyOneDrain) {
  ChangeTracker tracker;
  tracker.register_subscriber("agent");
  constexpr int kWriters = 4;
  constexpr int kIdsPerWriter = 2000;
  std::atomic<int> writers_done{0};
  std::unordered_map<std::string, int> seen;

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&tracker, &writers_done, w] {
      for (int i = 0; i < kIdsPerWriter; ++i) {
        // The writer number in the id keeps the writers' ids disjoint, so a count above 1 can only
        // come from a repeated delivery.
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          tracker.notify_created(id);
        } else {
          tracker.notify_updated(id);
        }
      }
      // Raised only after the writer's last notification, so once the reader sees all 4, every id
      // has reached the tracker.
      writers_done.fetch_add(1);
    });
  }
  int drains = 0;
  auto take = [&] {
    auto [changed, removed] = tracker.drain("agent");
    ++drains;
    for (const auto& id : changed) ++seen[id];
  };
  while (writers_done.load() < kWriters) take();
  for (auto& t : writers) t.join();
  // Ids notified after the loop's last drain are still pending here; without this drain the test
  // could miss them.
  take();

  // 4 writers with 2000 ids each must give 8000 distinct ids; a lost one makes the map smaller.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kIdsPerWriter));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(tracker.get_cycle_count("agent"), drains);
}

TEST(ChangeTrackerTest, RegistrationsMadeDuringNotificationsEndAsTheyWereMade) {
  ChangeTracker tracker;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 500; ++i) {
      tracker.register_subscriber("s" + std::to_string(i % 7));
      // Drops the name three steps ahead of the one just registered. The first four rounds hit
      // names not yet registered (i = 0 drops s3); from i = 4, which drops s0, real entries with
      // pending ids are erased while notifications run.
      tracker.unregister("s" + std::to_string((i + 3) % 7));
      tracker.to_string();
    }
    stop = true;
  });
  int n = 0;
  while (!stop.load()) {
    tracker.notify_created("n" + std::to_string(n));
    // Removals trail creations: n = 4 creates n4 and removes n2, so both sets keep changing during
    // the churn.
    tracker.notify_removed("n" + std::to_string(n / 2));
    ++n;
  }
  churn.join();
  // Registration is sequential in the churn thread, so the survivors are
  // known; notifications running beside it must not have changed them.
  std::set<std::string> expected;
  // Replays the churn's steps on a plain set, where insert and erase ignore repeats and unknown
  // names just as the tracker does.
  for (int i = 0; i < 500; ++i) {
    expected.insert("s" + std::to_string(i % 7));
    expected.erase("s" + std::to_string((i + 3) % 7));
  }
  EXPECT_EQ(tracker.subscriber_count(), expected.size());
  // Every survivor hears a later notification; the others stay unregistered.
  tracker.notify_created("after-churn");
  for (int k = 0; k < 7; ++k) {
    const std::string name = "s" + std::to_string(k);
    SCOPED_TRACE(name);
    EXPECT_EQ(tracker.is_registered(name), expected.contains(name));
    // Draining an unregistered name gives empty sets, so the same comparison serves survivors and
    // dropped names.
    EXPECT_EQ(tracker.drain(name).first.contains("after-churn"), expected.contains(name));
  }
}

}  // namespace
}  // namespace vorna::core
