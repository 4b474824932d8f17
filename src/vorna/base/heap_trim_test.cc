/*
 * Checks the memory readings and page release against real mappings, and the trimming decisions
 * against simulated readings. The real-memory tests compare readings taken around a 64 MiB change,
 * with a margin for whatever else the process does. The trimmer tests inject both callbacks, so
 * thresholds and trim counts are exact and do not depend on the allocator.
 */
#include "vorna/base/heap_trim.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(HeapTrimTest, ResidentBytesFollowPagesTouchedAndGivenBack) {
  const auto before = resident_bytes();
  ASSERT_TRUE(before);
  constexpr std::size_t SIZE = 64 * MiB;
  void* block = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  // Writing is what makes the pages resident; the mapping alone would barely move the reading.
  std::memset(block, 1, SIZE);
  const auto touched = resident_bytes();
  ::munmap(block, SIZE);
  const auto after = resident_bytes();
  ASSERT_TRUE(touched && after);
  // The 8 MiB margin means at least 56 of the 64 MiB must show up here, and as much must go again
  // after the unmapping.
  EXPECT_GE(*touched, *before + SIZE - 8 * MiB);
  EXPECT_LE(*after + SIZE - 8 * MiB, *touched);
}

// Every byte of the range reads as zero afterwards, at page edges or not,
// the bytes around it keep theirs, and the whole pages inside take no
// memory until written.
TEST(HeapTrimTest, ZeroUntouchedZeroesTheRangeAndGivesItsPagesBack) {
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const std::size_t size = 64 * MiB;
  // A nonzero fill, so that a byte wrongly cleared outside the range shows as well as one left
  // inside it.
  std::vector<unsigned char> block(size, 0xAB);
  struct Case {
    const char* what;
    std::size_t from, to;
  };
  const auto p = static_cast<std::size_t>(page);
  const Case cases[] = {
      {"within one page", 10, 100},
      {"across one page edge", p - 7, p + 9},
      {"pages with ragged ends", 3 * p + 1, 40 * p - 3},
      {"exactly whole pages", 0, size},
      {"empty", 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(block.begin(), block.end(), 0xAB);
    // The vector's own alignment decides where its pages begin.
    zero_untouched(block.data() + c.from, block.data() + c.to);
    for (std::size_t i = 0; i < size; ++i) {
      const bool inside = i >= c.from && i < c.to;
      if (block[i] != (inside ? 0 : 0xAB)) {
        ADD_FAILURE() << "byte " << i << " holds " << int(block[i]);
        // One report per case is enough; a wrong range could otherwise print millions of lines.
        break;
      }
    }
  }
  // The last case left the whole block zeroed and its pages possibly given back, so they are
  // written again to be resident before the first reading.
  std::fill(block.begin(), block.end(), 0xAB);
  const auto touched = resident_bytes();
  zero_untouched(block.data(), block.data() + size);
  const auto given_back = resident_bytes();
  ASSERT_TRUE(touched && given_back);
  EXPECT_LE(*given_back + size - 8 * MiB, *touched);
}

// A process whose resident bytes the test sets; a trim gives back what the
// test says it frees.
struct FakeProcess {
  std::optional<std::size_t> resident = 100 * MiB;
  std::size_t freed_by_trim = 0;
  int trims = 0;
  // Declared last because its constructor already calls the first callback, which reads
  // `resident`. The callbacks hold `this`, so the object has to stay where it was built.
  HeapTrimmer trimmer{16 * MiB, [this] { return resident; },
                      [this] {
                        ++trims;
                        *resident -= freed_by_trim;
                      }};
};

TEST(HeapTrimTest, TrimsOnceTheResidentBytesGrewByAStepSinceTheLastTrim) {
  FakeProcess p;
  struct Step {
    const char* name;
    std::optional<std::size_t> resident;
    std::size_t freed_by_trim;
    bool trims;
  };
  // The steps share one trimmer, so their order matters. The baseline in MiB starts at 100, falls
  // to 60, is 66 after the first trim (76 less 10), 82 after the second, 68 after the third (98
  // less 30), then falls to 50, which makes 66 the next trigger.
  const std::vector<Step> steps = {
      {"fell after construction, as a boot lets memory go", 60 * MiB, 0, false},
      {"below a step from that low", 75 * MiB, 0, false},
      {"a step from that low", 76 * MiB, 10 * MiB, true},
      // The next step counts from what the trim left (66), not from 76.
      {"below a step from what the trim left", 81 * MiB, 0, false},
      {"a step from what the trim left", 82 * MiB, 0, true},
      {"live data: the trim returned nothing, no trim at once again", 83 * MiB, 0, false},
      {"resident bytes unreadable", std::nullopt, 0, false},
      {"a step past the last trim", 98 * MiB, 30 * MiB, true},
      {"fell below what the last trim left", 50 * MiB, 0, false},
      {"a step from the low since", 66 * MiB, 0, true},
  };

  int trims = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    p.resident = s.resident;
    p.freed_by_trim = s.freed_by_trim;
    EXPECT_EQ(p.trimmer.trim_if_grown(), s.trims);
    trims += s.trims ? 1 : 0;
    // Compared with the running total, so a trim that ran while the call returned false would show
    // too.
    EXPECT_EQ(p.trims, trims);
  }
}

TEST(HeapTrimTest, CallersAtOnceTrimOncePerStep) {
  std::atomic<std::size_t> resident{100 * MiB};
  std::atomic<int> trims{0};
  HeapTrimmer trimmer(
      16 * MiB, [&] { return std::optional<std::size_t>(resident.load()); },
      [&] {
        ++trims;
        // Keeps the trim under way long enough for other callers to find the lock taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resident -= 4 * MiB;
      });
  // Set after construction, so the baseline is 100 MiB and the growth of 20 passes the step of 16.
  // The trim leaves 116, and a caller that gets the lock later reads 116, below the 132 now
  // needed.
  resident = 120 * MiB;
  std::vector<std::thread> callers;
  std::atomic<int> trimmed{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (trimmer.trim_if_grown()) ++trimmed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(trimmed.load(), 1);
  // Later callers count from what the trim left.
  EXPECT_FALSE(trimmer.trim_if_grown());
}

}  // namespace
}  // namespace vorna
