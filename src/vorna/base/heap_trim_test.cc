#include "vorna/base/heap_trim.h"

#include <sys/mman.h>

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
  std::memset(block, 1, SIZE);
  const auto touched = resident_bytes();
  ::munmap(block, SIZE);
  const auto after = resident_bytes();
  ASSERT_TRUE(touched && after);
  EXPECT_GE(*touched, *before + SIZE - 8 * MiB);
  EXPECT_LE(*after + SIZE - 8 * MiB, *touched);
}

// A process whose resident bytes the test sets; a trim gives back what the
// test says it frees.
struct FakeProcess {
  std::optional<std::size_t> resident = 100 * MiB;
  std::size_t freed_by_trim = 0;
  int trims = 0;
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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resident -= 4 * MiB;
      });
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
