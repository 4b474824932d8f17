/*
 * Checks the printed text byte for byte, with a fake clock and a string stream in place of real
 * time and a terminal. Time moves only when a test advances the clock, so rates and times left are
 * exact numbers. Several tests set the quiet time and the spacing to 0 to make each report print,
 * and some also set the sample bounds to 0 to get a rate from the first record.
 */
#include "vorna/base/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorna {
namespace {

TEST(ProgressCountsTextTest, TheRotateKeyFormWithTheRateWhenGiven) {
  struct Case {
    std::int64_t current, total;
    std::optional<double> rate, left;
    const char* text;
  };
  // The rate and the time left are independent, so the second case has a time without a rate.
  // 19999.6 shows that the rate is rounded, not cut, and 0.0 that a finished count still gets a
  // time.
  const Case cases[] = {
      {5, 10, std::nullopt, std::nullopt, "  5/10"},
      {5, 10, std::nullopt, 12.4, "  5/10, about ~12s left"},
      {40000, 100000, 19999.6, 3.0, "  40000/100000, 20000 records/s, about ~3s left"},
      {100000, 100000, 25000.0, 0.0, "  100000/100000, 25000 records/s, about <1s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progress_counts_text(c.current, c.total, c.rate, c.left), c.text);
  }
}

// Reports every half second of a fake clock over a stretch of 20 s and
// answers what the printer wrote.
std::string run(bool enabled, double quiet_for, double every) {
  FakeClock clock;
  std::ostringstream err;
  ProgressLine line(err, "[backup]", enabled, clock, quiet_for, every);
  line.advance(1);  // before any stretch: nothing
  line.begin("reading the store's records", 1000);
  // 40 steps of half a second make 20 s, and 25 records a step reach the total of 1000 on the last
  // one.
  for (int step = 1; step <= 40; ++step) {
    clock.advance(0.5);
    line.advance(step * 25);
  }
  return err.str();
}

TEST(ProgressLineTest, QuietForTwoSecondsThenOneLineEveryTwoSeconds) {
  const std::string text = run(true, 2.0, 2.0);
  // Lines at 2, 4, ..., 20 s: 100 records done at 2 s, 25 records a half second.
  std::string expected = "[backup] reading the store's records\n";
  // The rate is 50 records/s throughout. At 2 s, 100 records are done and 900 / 50 gives "~18s";
  // at 20 s nothing is left and the text is "<1s".
  for (int at = 2; at <= 20; at += 2) {
    const int done = at * 50;
    expected += "[backup]   " + std::to_string(done) + "/1000, 50 records/s, about " +
                render_duration((1000.0 - done) / 50.0) + " left\n";
  }
  EXPECT_EQ(text, expected);
}

TEST(ProgressLineTest, OffItPrintsNothingAndShortWorkPrintsNothing) {
  EXPECT_EQ(run(false, 2.0, 2.0), "");
  // The quiet time of 30 s is longer than the 20 s of work, so no report gets through.
  EXPECT_EQ(run(true, 30.0, 2.0), "");
}

TEST(ProgressLineTest, ANewStretchIsNamedAndTimedAfresh) {
  FakeClock clock;
  std::ostringstream err;
  ProgressLine line(err, "[restore]", true, clock, 0.0, 0.0, {.seconds = 0.0, .records = 0});
  line.begin("opening the records", 10);
  clock.advance(1.0);
  line.advance(20);  // shown as the total at most
  line.begin("writing the new store", 10);
  // The second stretch is timed from its own begin(): 5 records in 2 s are 2.5 a second, shown as
  // 3, with 2 s left. Counting from the first stretch would give 5 in 3 s, shown as 2.
  clock.advance(2.0);
  line.advance(5);
  EXPECT_EQ(err.str(),
            "[restore] opening the records\n"
            "[restore]   10/10, 10 records/s, about <1s left\n"
            "[restore] writing the new store\n"
            "[restore]   5/10, 3 records/s, about ~2s left\n");
}

TEST(ProgressLineTest, NoRateUntilTheStretchHasASecondAndAHundredRecords) {
  struct Case {
    double after;
    std::int64_t done;
    const char* line;
  };
  // The first two cases have records enough but too little time, the third has time enough but is
  // one record short. The fourth meets both bounds exactly: 99900 records left at 100 a second are
  // 999 s, or 16m39s.
  const Case cases[] = {
      {0.01, 8192, "[import]   8192/100000\n"},
      {0.99, 50000, "[import]   50000/100000\n"},
      {5.0, 99, "[import]   99/100000\n"},
      {1.0, 100, "[import]   100/100000, 100 records/s, about ~16m39s left\n"},
      {2.0, 50000, "[import]   50000/100000, 25000 records/s, about ~2s left\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeClock clock;
    std::ostringstream err;
    ProgressLine line(err, "[import]", true, clock, 0.0, 0.0);
    // An empty name prints no name line, so the counts line is the whole output.
    line.begin("", 100000);
    clock.advance(c.after);
    line.advance(c.done);
    EXPECT_EQ(err.str(), c.line);
  }
}

TEST(ProgressLineTest, AStageIsNumberedAmongTheCommandsStagesAndSoIsItsTimeLeft) {
  FakeClock clock;
  std::ostringstream err;
  ProgressLine line(err, "[import]", true, clock, 0.0, 0.0, {}, {"reading the records", "writing the new store"});
  line.begin("writing the new store", 1000);
  clock.advance(2.0);
  line.advance(500);
  line.begin("something else", 10);  // not one of the stages: no number
  clock.advance(2.0);
  // 5 records are below the default sample of 100, so this line has neither a rate nor a time
  // left.
  line.advance(5);
  EXPECT_EQ(err.str(),
            "[import] stage 2 of 2: writing the new store\n"
            "[import]   500/1000, 250 records/s, about ~2s left in this stage\n"
            "[import] something else\n"
            "[import]   5/10\n");
}

TEST(ProgressLineTest, ReportsFromManyThreadsGiveWholeLines) {
  FakeClock clock;
  std::ostringstream err;
  ProgressLine line(err, "[verify]", true, clock, 0.0, 0.0, {.seconds = 0.0, .records = 0});
  line.begin("", 4000);
  clock.advance(1.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&line, t] {
      // With a spacing of 0 and a clock that stands still, no report is dropped, so 4 threads of
      // 1000 reports must give 4000 lines. The values run from 1 to 4000 and arrive in no fixed
      // order.
      for (int i = 1; i <= 1000; ++i) line.advance(t * 1000 + i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(err.str());
  std::string one;
  int count = 0;
  while (std::getline(lines, one)) {
    ++count;
    ASSERT_EQ(one.rfind("[verify]   ", 0), 0u) << one;
    ASSERT_NE(one.find("/4000, "), std::string::npos) << one;
  }
  EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace vorna
