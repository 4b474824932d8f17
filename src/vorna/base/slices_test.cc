#include "vorna/base/slices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Every item is covered exactly once, by contiguous slices whose count
// respects both bounds.
TEST(RunInSlicesTest, CoversEveryItemOnceWithinTheBounds) {
  struct Case {
    std::size_t n, workers, min_per_slice, slices;
  };
  constexpr Case kCases[] = {
      {0, 4, 1, 0}, {1, 4, 1, 1}, {10, 1, 1, 1}, {10, 4, 1, 4},
      {10, 4, 6, 1}, {10, 4, 5, 2}, {7, 8, 1, 7}, {1000, 3, 100, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " workers=" << c.workers << " min=" << c.min_per_slice);
    std::vector<int> seen(c.n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::mutex m;
    run_in_slices(c.n, c.workers, c.min_per_slice, "slice", [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++seen[i];
      std::lock_guard lock(m);
      ranges.emplace_back(b, e);
    });
    EXPECT_EQ(ranges.size(), c.slices);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i], 1) << i;
  }
}

TEST(RunInSlicesTest, ASliceErrorIsRethrownAfterTheOthersFinish) {
  std::vector<int> seen(100, 0);
  EXPECT_THROW(run_in_slices(100, 4, 1, "slice",
                             [&](std::size_t b, std::size_t e) {
                               if (b == 0) throw std::runtime_error("first slice failed");
                               for (std::size_t i = b; i < e; ++i) seen[i] = 1;
                             }),
               std::runtime_error);
  // The other slices ran to their end.
  for (std::size_t i = 25; i < 100; ++i) EXPECT_EQ(seen[i], 1) << i;
}

// Every item is covered exactly once, by chunks of the asked size (the last
// one shorter), however many threads take them.
TEST(RunInChunksTest, CoversEveryItemOnceInChunksOfTheAskedSize) {
  struct Case {
    std::size_t n, workers, chunk;
  };
  constexpr Case kCases[] = {{0, 4, 8}, {1, 4, 8}, {10, 1, 3}, {10, 4, 3}, {10, 4, 0}, {7, 8, 7}, {1000, 6, 17}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " workers=" << c.workers << " chunk=" << c.chunk);
    std::vector<int> seen(c.n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::mutex m;
    run_in_chunks(c.n, c.workers, c.chunk, "chunk", [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++seen[i];
      std::lock_guard lock(m);
      ranges.emplace_back(b, e);
    });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i], 1) << i;
    const std::size_t size = std::max<std::size_t>(1, c.chunk);
    for (const auto& [b, e] : ranges) {
      EXPECT_EQ(b % size, 0U);
      EXPECT_EQ(e - b, std::min(size, c.n - b));
    }
  }
}

// A chunk's error reaches the caller, and no chunk is begun after it.
TEST(RunInChunksTest, AChunkErrorIsRethrownAndStopsLaterChunks) {
  std::atomic<int> begun{0};
  EXPECT_THROW(run_in_chunks(1000, 4, 1, "chunk",
                             [&](std::size_t b, std::size_t) {
                               ++begun;
                               if (b == 0) throw std::runtime_error("first chunk failed");
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }),
               std::runtime_error);
  EXPECT_LT(begun.load(), 1000);
}

// Each run holds, in item order, exactly the items that name it, whether an
// item names one run or two, across the chunks the items are counted in.
TEST(SortIntoRunsTest, EachRunHoldsItsItemsInItemOrder) {
  struct Case {
    std::size_t n, runs, workers;
  };
  constexpr Case kCases[] = {{0, 3, 4}, {1, 1, 4}, {10, 4, 1}, {70000, 5, 1}, {200000, 7, 6}, {200000, 64, 13}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " runs=" << c.runs << " workers=" << c.workers);
    // An item's first run jumps about; every third item also names the run after it.
    auto runs_of = [&](std::size_t item, auto&& add) {
      const std::size_t first = (item * 2654435761U) % c.runs;
      add(first);
      if (item % 3 == 0 && c.runs > 1) add((first + 1) % c.runs);
    };
    const RunSort sorted = sort_into_runs(c.n, c.runs, c.workers, "sort", runs_of);
    std::vector<std::vector<std::uint32_t>> expected(c.runs);
    for (std::size_t item = 0; item < c.n; ++item) {
      runs_of(item, [&](std::size_t run) { expected[run].push_back(static_cast<std::uint32_t>(item)); });
    }
    ASSERT_EQ(sorted.begin.size(), c.runs + 1);
    EXPECT_EQ(sorted.begin[0], 0U);
    for (std::size_t run = 0; run < c.runs; ++run) {
      const std::vector<std::uint32_t> got(sorted.items.get() + sorted.begin[run],
                                           sorted.items.get() + sorted.begin[run + 1]);
      EXPECT_EQ(got, expected[run]) << "run " << run;
    }
  }
}

}  // namespace
}  // namespace vorna
