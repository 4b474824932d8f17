/*
 * Drives the breaker through fake probes that read the fixture's figures, and checks both its
 * verdicts and the exact log lines it writes. The fixture resets the process-wide state before and
 * after each test and puts the real probes back at the end. Its tests go through the three sources
 * in turn, system memory, process growth and no reading, then through two threads at once. The
 * last two tests need no fixture: one parses fixed text, the other reads the running machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/log.h"

namespace vorna::agents::consolidation {
namespace {

constexpr std::int64_t MIB = 1048576;

// The cast drops the fraction of a byte. 511.9 MB becomes 536766054 bytes, still below the 512 MB
// floor.
std::optional<std::int64_t> mb(std::optional<double> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value * MIB);
}

// Fake probes read from these figures (MB; none: unreadable).
class RamBreakerTest : public ::testing::Test {
 protected:
  std::optional<double> available;
  std::optional<double> total;
  std::optional<double> rss;
  // Makes the process probe throw instead of returning nothing, so the breaker's handling of
  // exceptions is covered too.
  bool rss_throws = false;
  LogCapture capture;

  void SetUp() override {
    reset_ram_breaker_state();
    RamBreakerProbes probes;
    // The probes capture the fixture and read its fields at each call, so a test changes the
    // figures by plain assignment between calls.
    probes.available_bytes = [this] { return mb(available); };
    probes.total_bytes = [this] { return mb(total); };
    probes.process_rss_bytes = [this]() -> std::optional<std::int64_t> {
      if (rss_throws) throw std::runtime_error("no such process");
      return mb(rss);
    };
    install_ram_breaker_probes(std::move(probes));
  }
  void TearDown() override {
    // The fake probes point into this fixture, so they must be replaced before it is destroyed.
    install_ram_breaker_probes(proc_ram_breaker_probes());
    reset_ram_breaker_state();
  }
  std::vector<std::string> lines() { return capture.messages("vorna.events.consolidation_agent"); }
};

TEST_F(RamBreakerTest, TheSystemFloorIsTheLargerOfFiveHundredTwelveAndFivePercent) {
  EXPECT_EQ(_min_available_mb(8192), 512.0);
  EXPECT_DOUBLE_EQ(_min_available_mb(16384), 819.2);
  // The point where both rules meet: five percent of 10240 is 512.
  EXPECT_EQ(_min_available_mb(10240), 512.0);

  total = 8192;
  struct Case {
    double available;
    bool trips;
  };
  // One value just under the floor, one exactly on it and one well above; only the first trips.
  for (const Case c : {Case{511.9, true}, Case{512, false}, Case{4000, false}}) {
    SCOPED_TRACE(c.available);
    available = c.available;
    EXPECT_EQ(_ram_breaker_trips("Consolidation merge"), c.trips);
  }
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2U);  // ACTIVE once, then the one low-RAM warning
  // The figure was 511.9, but the message rounds to whole megabytes and so shows 512.
  EXPECT_EQ(logged[0], "Consolidation merge: RAM circuit-breaker ACTIVE (avail=512 MB, floor=512 MB, total=8192 MB)");
  EXPECT_EQ(logged[1],
            "Consolidation merge: low system RAM (avail=512 MB < 512 MB floor, total=8192 MB), skipping cycle");
}

TEST_F(RamBreakerTest, WithoutSystemMemoryTheGrowthGuardWatchesTheFirstResidentSize) {
  struct Case {
    double baseline;
    std::vector<std::pair<double, bool>> calls;
  };
  // The first case is held back by the absolute limit: 8000 is eight times the baseline but not
  // above 8000. The second is held back by growth: 11000 is above 8000 but below 3 x 4000, and
  // 12001 passes both.
  const std::vector<Case> cases = {
      {1000, {{1000, false}, {8000, false}, {8001, true}}},
      {4000, {{4000, false}, {11000, false}, {12001, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseline);
    // Without this the second case would keep the 1000 MB baseline and log no fallback line.
    reset_ram_breaker_state();
    capture.clear();
    for (const auto& [resident, trips] : c.calls) {
      rss = resident;
      EXPECT_EQ(_ram_breaker_trips("CMO"), trips) << resident;
    }
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_TRUE(logged[0].starts_with("CMO: system RAM is UNREADABLE -- the breaker has fallen back to the GROWTH"));
    EXPECT_NE(logged[0].find("baseline=" + std::to_string(static_cast<int>(c.baseline)) + " MB, trips above 3.0x"),
              std::string::npos);
  }
  // The capture still holds the second case. 12001 / 4000 is just over 3 and prints as 3.0.
  EXPECT_EQ(lines()[1],
            "CMO: RAM circuit-breaker tripped (RSS=12001 MB is 3.0x its 4000 MB baseline and above the 8000 MB floor, "
            "no system-mem reading), skipping cycle");

  // Readable system memory again: the system rule alone decides.
  available = 100000;
  total = 200000;
  // The resident size is still the 12001 that tripped above, yet it is not consulted: 100000 MB
  // available is far over the floor of 10000.
  EXPECT_FALSE(_ram_breaker_trips("CMO"));
}

TEST_F(RamBreakerTest, UnmeasurableMemoryRunsUnguardedAndWarnsAtOneAndEveryHundredth) {
  // The system figures stay unset, so with this probe throwing no source is left.
  rss_throws = true;
  std::vector<int> warned_at;
  for (int call = 1; call <= 200; ++call) {
    // Emptied before each call, so a line found afterwards was written by that call.
    capture.clear();
    EXPECT_FALSE(_ram_breaker_trips("Corroboration"));
    if (!lines().empty()) warned_at.push_back(call);
  }
  EXPECT_EQ(warned_at, (std::vector<int>{1, 100, 200}));
  // Call 200 was the last and it warned, so its line is still in the capture.
  EXPECT_EQ(lines()[0],
            "Corroboration: RAM is UNMEASURABLE (/proc unavailable) -- the S1425 RAM circuit-breaker is INACTIVE and "
            "this cycle proceeds UNGUARDED against host OOM. Cycle 200 in this state. Install /proc to re-arm the "
            "breaker.");
}

// Both threads wait on the flag so that their first calls fall close together, where a flag read
// and set in separate steps could log twice. 4000 MB is above the floor, so no low-memory line
// adds to the count.
TEST_F(RamBreakerTest, TwoThreadsArrivingTogetherLogOneActiveLine) {
  available = 4000;
  total = 8192;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 50; ++n) EXPECT_FALSE(_ram_breaker_trips("Consolidation merge"));
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lines().size(), 1U);
}

TEST(MeminfoTest, ReadsKilobyteLinesAndRefusesOthers) {
  const std::string text = "MemTotal:       16384000 kB\nMemFree:  10 kB\nMemAvailable:    8192 kB\nOdd: x kB\n";
  EXPECT_EQ(meminfo_bytes(text, "MemTotal"), 16384000LL * 1024);
  EXPECT_EQ(meminfo_bytes(text, "MemAvailable"), 8192LL * 1024);
  // A bare prefix of three names in the text, which must match none of them.
  EXPECT_EQ(meminfo_bytes(text, "Mem"), std::nullopt);
  EXPECT_EQ(meminfo_bytes(text, "Odd"), std::nullopt);
  EXPECT_EQ(meminfo_bytes(text, "SwapTotal"), std::nullopt);
  // Twenty digits exceed what fits in 64 bits, so the parser gives no value instead of a wrapped
  // one.
  EXPECT_EQ(meminfo_bytes("MemTotal: 99999999999999999999 kB\n", "MemTotal"), std::nullopt);
}

// Needs a host with a readable /proc, as the values come from the real probes.
TEST(RamBreakerProcTest, TheProcProbesReadThisMachine) {
  const auto probes = proc_ram_breaker_probes();
  ASSERT_TRUE(probes.total_bytes().has_value());
  EXPECT_GT(*probes.total_bytes(), 0);
  EXPECT_GT(*probes.process_rss_bytes(), 0);
}

}  // namespace
}  // namespace vorna::agents::consolidation
