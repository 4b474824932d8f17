/*
 * Checks SlotList and the block pool beneath it by running the same operations on plain vectors
 * and comparing the contents. The churn test mixes operations over many lists in one thread, and
 * the thread test has several threads draw on the shared pool at once. The remaining tests watch
 * the slab counter to see that freed blocks are reused, and check that the owner's flag survives
 * changes of storage.
 */
#include "vorna/core/slot_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vorna::core {
namespace {

// Eight bytes against the four of the plain integer, so with 8-byte pointers one Pair fits in
// place but two integers do.
struct Pair {
  std::uint32_t a;
  std::uint32_t b;
  bool operator==(const Pair&) const = default;
};

// The pointer argument is never read; its type alone picks the overload for the template's T.
Pair value_of(std::uint32_t n, Pair*) { return {n, ~n}; }
// Multiplying by an odd number modulo 2^32 maps different steps to different values, so a value
// that strays into another list can be told apart.
std::uint32_t value_of(std::uint32_t n, std::uint32_t*) { return n * 2654435761U; }

// Random pushes, inserts, erases, reserves and clears over many lists at
// once, each checked against a plain vector after every step of its own:
// blocks of one size class handed to two lists at once, or carved past
// their slab, show as a list whose values another list wrote.
template <class T>
void churn_against_a_plain_model(std::uint32_t seed, std::size_t lists, std::size_t steps, std::size_t longest) {
  std::mt19937 random(seed);
  std::vector<SlotList<T>> held(lists);
  std::vector<std::vector<T>> model(lists);
  for (std::size_t step = 0; step < steps; ++step) {
    const std::size_t at = random() % lists;
    SlotList<T>& list = held[at];
    std::vector<T>& plain = model[at];
    const T value = value_of(static_cast<std::uint32_t>(step), static_cast<T*>(nullptr));
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        if (plain.size() < longest) {
          list.push_back(value);
          plain.push_back(value);
        }
        break;
      case 3:
        if (plain.size() < longest) {
          // One more than the size, so that an insert at end() is drawn too.
          const std::size_t pos = random() % (plain.size() + 1);
          list.insert(list.begin() + pos, value);
          plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(pos), value);
        }
        break;
      case 4:
      case 5:
        if (!plain.empty()) {
          const std::size_t pos = random() % plain.size();
          list.erase(list.begin() + pos);
          plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(pos));
        }
        break;
      case 6:
        // Asks for up to 39 places beyond the current size. The contents must stay the same,
        // whether the list moves to a larger block or already has the room.
        list.reserve(plain.size() + random() % 40);
        break;
      default:
        // Clears on about one step in 32, which leaves lists time to grow between clears.
        if (random() % 4 == 0) {
          list.clear();
          plain.clear();
        }
        break;
    }
    ASSERT_EQ(std::vector<T>(list.begin(), list.end()), plain) << "list " << at << " after step " << step;
    ASSERT_GE(list.capacity(), list.size());
  }
  // The check within the loop sees only the list just changed; this one also catches damage to a
  // list that was not touched again.
  for (std::size_t i = 0; i < lists; ++i) {
    ASSERT_EQ(std::vector<T>(held[i].begin(), held[i].end()), model[i]) << "list " << i << " at the end";
  }
}

TEST(SlotListTest, ListsUnderChurnHoldWhatAPlainVectorHolds) {
  struct Case {
    std::string name;
    std::size_t lists;
    std::size_t steps;
    std::size_t longest;  // the blocks of some lists outgrow the pooled sizes
  };
  // The pool's 256 bytes hold 64 integers or 32 Pairs, so the lengths 70 and 300 cross that limit
  // for both types.
  const std::vector<Case> cases = {
      {"few short lists", 8, 20000, 12},
      {"many lists across every pooled class", 400, 60000, 70},
      {"lists past the pooled sizes", 40, 30000, 300},
  };
  // Fixed seeds make a failing run repeatable, and each run gets a different one.
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    churn_against_a_plain_model<std::uint32_t>(seed++, c.lists, c.steps, c.longest);
    churn_against_a_plain_model<Pair>(seed++, c.lists, c.steps, c.longest);
  }
}

TEST(SlotListTest, BlocksGivenBackServeTheNextListsOfTheirSize) {
  // Filling and emptying the same lists over and over carves no more slabs
  // once the first round carved what one round holds at once.
  constexpr std::size_t LISTS = 3000;
  std::vector<SlotList<Pair>> lists(LISTS);
  auto round = [&](std::uint32_t n) {
    for (std::size_t i = 0; i < LISTS; ++i) {
      // Reserves 1 to 30 Pairs, at most 240 bytes, so the blocks stay within the pooled sizes. The
      // loop below pushes exactly that many and never makes a list grow.
      lists[i].reserve(1 + i % 30);
      for (std::uint32_t k = 0; k <= i % 30; ++k) lists[i].push_back({n, k});
    }
    // Clearing starts only once all lists are filled, so the first round has its whole demand in
    // use at one time.
    for (auto& list : lists) list.clear();
  };
  round(0);
  const std::size_t after_first = slot_blocks::slab_bytes();
  for (std::uint32_t n = 1; n < 20; ++n) round(n);
  // The counter covers the whole process and never falls, so only its change since the first round
  // means anything here.
  EXPECT_EQ(slot_blocks::slab_bytes(), after_first);
}

TEST(SlotListTest, ThreadsFillingTheirOwnListsAtOnceKeepTheirValues) {
  constexpr int THREADS = 4;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, and the main thread
  // reads them after the joins.
  std::vector<std::string> failures(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &failures] {
      std::mt19937 random(100 + t);
      std::vector<SlotList<std::uint32_t>> lists(200);
      std::vector<std::vector<std::uint32_t>> model(lists.size());
      for (std::uint32_t step = 0; step < 40000; ++step) {
        const std::size_t at = random() % lists.size();
        // Two steps in three push. With about 200 steps per list, a list ends near 67 values,
        // around the 64 integers at which blocks leave the pool.
        if (random() % 3 != 0 || model[at].empty()) {
          lists[at].push_back(step);
          model[at].push_back(step);
        } else {
          lists[at].erase(lists[at].begin());
          model[at].erase(model[at].begin());
        }
      }
      for (std::size_t i = 0; i < lists.size(); ++i) {
        if (std::vector<std::uint32_t>(lists[i].begin(), lists[i].end()) != model[i]) {
          failures[t] = "list " + std::to_string(i);
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(SlotListTest, TheFlagStaysWithTheListWhateverItsBlock) {
  SlotList<Pair> list;
  list.set_flag(true);
  // With 8-byte pointers the capacity goes 1, 3, 5, 7, 10, 15, 22, 33, 49, 73, 109. The step to 33
  // needs 264 bytes and so leaves the pool, and each step rewrites the word that holds the flag.
  for (std::uint32_t k = 0; k < 100; ++k) list.push_back({k, k});
  EXPECT_TRUE(list.flag());
  EXPECT_EQ(list.size(), 100U);
  list.clear();
  EXPECT_TRUE(list.flag());
  EXPECT_TRUE(list.empty());
  list.set_flag(false);
  list.push_back({1, 2});
  EXPECT_FALSE(list.flag());
  EXPECT_EQ(list[0], (Pair{1, 2}));
}

}  // namespace
}  // namespace vorna::core
