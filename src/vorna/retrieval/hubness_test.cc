/*
 * Checks the hub tracker through windows whose z-scores can be worked out by hand. The tests fill
 * a window through the two helpers or direct recording, force a detection so that the cooldown
 * plays no part, and compare the records, factors and JSON reports. A fake clock drives the
 * cooldown test, a real graph supplies the previews, and the last test runs recording, detection
 * and lookups on several threads.
 */
#include "vorna/retrieval/hubness.h"

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::retrieval {
namespace {

using core::graph_testing::make_node;
using core::graph_testing::make_stub;

// Records `count` entries of `id`, one call each.
void record_times(HubnessTracker& t, const std::string& id, int count) {
  for (int i = 0; i < count; ++i) t.record_retrieval({id});
}

// A window of `others` distinct ids once each (recorded first), then `hub`
// `hub_count` times.
void fill_window(HubnessTracker& t, int others, int others_each, const std::string& hub, int hub_count) {
  for (int i = 0; i < others; ++i) record_times(t, "n" + std::to_string(i), others_each);
  // The hub is recorded last, so when it leads the result its count put it there, not its place in
  // the window.
  record_times(t, hub, hub_count);
}

TEST(HubnessTrackerTest, RecordingFillsTheBoundedWindow) {
  HubnessTracker t(nullptr, 5);
  t.record_retrieval({});
  EXPECT_EQ(t.total_retrievals(), 0);
  // The repeated "a" takes an entry of its own, yet the whole call counts as one retrieval.
  t.record_retrieval({"a", "b", "a"});
  EXPECT_EQ(t.window_entries(), 3);
  EXPECT_EQ(t.total_retrievals(), 1);
  for (int i = 0; i < 7; ++i) t.record_retrieval({"x" + std::to_string(i)});
  EXPECT_EQ(t.window_entries(), 5);
  // Only x2..x6 remain: five distinct ids, none a hub; diversity 1.0.
  HubnessTracker counter(nullptr, 5, 3.0, 0.2, 50, 0);
  for (int i = 0; i < 7; ++i) counter.record_retrieval({"x" + std::to_string(i)});
  // This tracker has a minimum of 0, so five entries count as sufficient data; under the default
  // of 30 the distinct-id key would be absent.
  const Json m = counter.get_health_metrics();
  EXPECT_EQ(m["unique_nodes_in_window"], 5);
  EXPECT_EQ(m["retrieval_diversity"].get<double>(), 1.0);
  EXPECT_THROW(HubnessTracker(nullptr, -1), InvalidValueError);
  HubnessTracker zero(nullptr, 0, 3.0, 0.2, 50, 0);
  zero.record_retrieval({"a", "b"});
  EXPECT_EQ(zero.window_entries(), 0);
  // With a minimum of 0 the empty window passes the entry check, and detection ends at the check
  // for two distinct ids.
  EXPECT_TRUE(zero.detect_hubs(true).empty());
}

TEST(HubnessTrackerTest, DetectionAtTheThresholdWindows) {
  struct Case {
    const char* name;
    int others, others_each, hub_count;
    bool hub;
    double z, factor;
  };
  // Every window holds exactly 30 entries, the default minimum, so only the spread of the counts
  // decides. In the second case one id stands above 16 equal ones: z = sqrt(16) = 4.0, and the
  // factor is 0.2 + 0.8 / (1 + e^-1) = 0.7848.
  const Case cases[] = {
      // mean 3, std 6: z exactly 3.0 is not above the threshold.
      {"z=3.0", 9, 1, 21, false, 0, 0},
      // 17 ids in 30 entries: z 4.0.
      {"z=4.0", 16, 1, 14, true, 4.0, 0.7848},
      // 11 ids in 30 entries, the others twice: z = sqrt(10).
      {"z=sqrt10", 10, 2, 10, true, 3.162, 0.8901},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubnessTracker t;
    fill_window(t, c.others, c.others_each, "hub", c.hub_count);
    ASSERT_EQ(t.window_entries(), 30);
    auto hubs = t.detect_hubs(true);
    if (!c.hub) {
      EXPECT_TRUE(hubs.empty());
      EXPECT_EQ(t.get_dampening_factor("hub"), 1.0);
      continue;
    }
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].node_id, "hub");
    EXPECT_EQ(hubs[0].retrieval_count, c.hub_count);
    EXPECT_EQ(hubs[0].z_score, c.z);
    EXPECT_EQ(hubs[0].dampening_factor, c.factor);
    EXPECT_EQ(t.get_dampening_factor("hub"), c.factor);
    EXPECT_EQ(t.get_dampening_factor("n0"), 1.0);
  }
}

TEST(HubnessTrackerTest, DampeningFallsAsTheZScoreRisesPastThree) {
  HubnessTracker t;
  struct Case { double z, factor; };
  // The last case pins the step at the threshold: 3.0 itself gives 1.0, while a hair more gives
  // 0.2 + 0.8 / (1 + e^-2) = 0.9046. At 10.0 the factor has almost reached the floor of 0.2.
  const Case cases[] = {{3.0, 1.0}, {2.0, 1.0}, {3.5, 0.8541}, {4.0, 0.7848}, {5.0, 0.6},
                        {6.0, 0.4152}, {7.0, 0.2954}, {10.0, 0.2054}, {3.0000001, 0.9046}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(round_half_even(t._compute_dampening(c.z), 4), c.factor);
  }
}

TEST(HubnessTrackerTest, TiesMaxHubsAndEqualCounts) {
  {
    // Two ids tied above the threshold, max_hubs 1: the earlier one wins.
    HubnessTracker t(nullptr, MAX_WINDOW_SIZE, 1.0, 0.2, 1);
    // Recording "b" before "a" fixes their order of first occurrence and shows that ties do not go
    // by name. Each ends with 10 entries against 26 ids with one, a z of about 3.61.
    t.record_retrieval({"b"});
    t.record_retrieval({"a"});
    for (int i = 0; i < 26; ++i) t.record_retrieval({"x" + std::to_string(i)});
    record_times(t, "b", 9);
    record_times(t, "a", 9);
    auto hubs = t.detect_hubs(true);
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].node_id, "b");
  }
  {
    // max_hubs 0: no hub, an empty map, no log line.
    LogCapture logs;
    HubnessTracker t(nullptr, MAX_WINDOW_SIZE, 3.0, 0.2, 0);
    fill_window(t, 16, 1, "hub", 14);
    // The id scores 4.0 and would pass the threshold, so only the limit of 0 keeps it out.
    EXPECT_TRUE(t.detect_hubs(true).empty());
    EXPECT_FALSE(logs.contains("Hubness detection"));
  }
  {
    // Equal counts after a verdict with hubs: the map empties.
    HubnessTracker t;
    fill_window(t, 16, 1, "hub", 14);
    ASSERT_EQ(t.detect_hubs(true).size(), 1u);
    t.reset();
    // Three ids get ten entries each, so the deviation is zero and detection returns before
    // dividing by it.
    for (int i = 0; i < 30; ++i) t.record_retrieval({"e" + std::to_string(i % 3)});
    EXPECT_TRUE(t.detect_hubs(true).empty());
    EXPECT_EQ(t.get_dampening_factor("hub"), 1.0);
  }
}

TEST(HubnessTrackerTest, InsufficientDataKeepsThePreviousHubs) {
  HubnessTracker t(nullptr, 30);
  // 16 + 14 entries fill the 30 slots exactly, so the 30 entries of "solo" below push out every
  // one of them.
  fill_window(t, 16, 1, "hub", 14);
  ASSERT_EQ(t.detect_hubs(true).size(), 1u);
  // One distinct id in the window: no verdict, the hub stays damped.
  record_times(t, "solo", 30);
  // The returned list and the published factors part here: the list is empty while the map still
  // holds the hub.
  EXPECT_TRUE(t.detect_hubs(true).empty());
  EXPECT_EQ(t.get_dampening_factor("hub"), 0.7848);
  // 29 entries: under the minimum, likewise.
  HubnessTracker small(nullptr, 29);
  // 15 + 14 fills all 29 slots, and this window can never reach the minimum of 30.
  fill_window(small, 15, 1, "hub", 14);
  EXPECT_TRUE(small.detect_hubs(true).empty());
}

TEST(HubnessTrackerTest, CooldownWithAFakeClock) {
  FakeClock clock;
  // A new tracker's last detection time is 0.0, so a monotonic time under 60 seconds would make
  // the unforced call below return the initial empty list.
  clock.advance(100.0);
  LogCapture logs;
  HubnessTracker t(nullptr, MAX_WINDOW_SIZE, 3.0, 0.2, 50, 30, 60.0, &clock);
  fill_window(t, 16, 1, "hub", 14);
  auto first = t.detect_hubs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].detected_at, clock.now());
  EXPECT_TRUE(logs.contains("Hubness detection: 1 hub(s) found (z > 3.0, window=30 entries)"));
  // More data inside the cooldown: the same records come back.
  record_times(t, "other", 40);
  clock.advance(59.9);
  // Equality covers every field, detection time included, so a recomputed record would not pass
  // even with the same hub.
  EXPECT_EQ(t.detect_hubs(), first);
  // Forced: recomputed ("other" is now the top id).
  auto forced = t.detect_hubs(true);
  // "other" has 40 of now 70 entries over 18 ids: the mean is about 3.89, the deviation 9.25 and
  // its z 3.90. The earlier hub, still at 14, drops to about 1.09.
  ASSERT_FALSE(forced.empty());
  EXPECT_EQ(forced[0].node_id, "other");
  // The forced verdict restarted the cooldown.
  t.reset();
  clock.advance(30.0);
  EXPECT_TRUE(t.detect_hubs().empty());
}

TEST(HubnessTrackerTest, PreviewsComeFromTheHeldRecord) {
  core::MemoryGraph graph;
  std::string long_text(100, 'x');
  long_text.replace(0, 2, "\xc3\xa9\xc3\xa9");  // two 2-byte code points up front
  graph.add_node(make_node("hub", long_text), true, false);
  graph.add_node(make_stub("stub"), true, false);
  // The low threshold admits all three ids with 5 entries, each at a z of about 2.94. As they tie,
  // they come back in recording order, which the indexes below rely on.
  HubnessTracker t(&graph, MAX_WINDOW_SIZE, 0.5);
  for (int i = 0; i < 26; ++i) t.record_retrieval({"x" + std::to_string(i)});
  record_times(t, "hub", 5);
  record_times(t, "stub", 5);
  record_times(t, "missing", 5);
  // Needed because this tracker reads a graph; the trackers built with a null graph detect without
  // it.
  std::lock_guard graph_lock(graph.access_mutex());
  auto hubs = t.detect_hubs(true);
  ASSERT_EQ(hubs.size(), 3u);
  // Two 2-byte and 58 1-byte code points make 62 bytes, so a cut by bytes would fail here.
  EXPECT_EQ(hubs[0].content_preview, long_text.substr(0, 62));  // 60 code points
  EXPECT_EQ(hubs[1].content_preview, "");
  // No node was added for "missing", yet it is reported as a hub like the others.
  EXPECT_EQ(hubs[2].content_preview, "");
}

TEST(HubnessTrackerTest, DiversityIsNormalisedEntropyAndOneHalfBelowTwoCounts) {
  struct Case { std::vector<std::int64_t> counts; double rounded; };
  // For {3, 1} the entropy is 0.5623 and the maximum log(2) = 0.6931, which gives 0.8113. The
  // first three cases have no usable spread and fall back to 0.5.
  const Case cases[] = {{{}, 0.5},          {{7}, 0.5},          {{0, 0}, 0.5},
                        {{1, 1}, 1.0},      {{3, 1}, 0.8113},    {{2, 1, 1}, 0.9464},
                        {{28, 1, 1}, 0.265}, {{10, 10, 10}, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts.size());
    EXPECT_EQ(round_half_even(HubnessTracker::_compute_diversity(c.counts), 4), c.rounded);
  }
}

TEST(HubnessTrackerTest, HealthMetricsSevenOrEightKeys) {
  HubnessTracker t;
  const Json fresh = t.get_health_metrics();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(json_dump(fresh),
            "{\"hub_count\": 0, \"hub_ratio\": 0.0, \"retrieval_diversity\": 0.5, \"total_retrievals\": 0, "
            "\"window_entries\": 0, \"dampening_active\": false, \"data_sufficient\": false}");
  record_times(t, "a", 29);
  EXPECT_EQ(t.get_health_metrics().size(), 7u);
  // The 30th entry reaches the minimum and brings the eighth key; diversity stays at 0.5 because
  // there is only one id.
  t.record_retrieval({"a"});
  const Json one_node = t.get_health_metrics();
  EXPECT_EQ(one_node.size(), 8u);
  EXPECT_EQ(one_node["retrieval_diversity"].get<double>(), 0.5);
  EXPECT_EQ(one_node["unique_nodes_in_window"], 1);

  // One hub among 32 distinct nodes: 1/32 = 0.03125 rounds to 0.0312.
  HubnessTracker h(nullptr, MAX_WINDOW_SIZE, 3.0);
  for (int i = 0; i < 31; ++i) h.record_retrieval({"n" + std::to_string(i)});
  record_times(h, "hub", 20);
  // One id above 31 equal ones scores sqrt(31), about 5.57.
  ASSERT_EQ(h.detect_hubs(true).size(), 1u);
  const Json m = h.get_health_metrics();
  EXPECT_EQ(m["hub_ratio"].get<double>(), 0.0312);
  EXPECT_EQ(m["dampening_active"], true);
  EXPECT_EQ(m["unique_nodes_in_window"], 32);

  // An empty window with a minimum of 0 counts as sufficient, so this takes the full path with no
  // distinct ids and must not divide by zero.
  HubnessTracker empty_ok(nullptr, MAX_WINDOW_SIZE, 3.0, 0.2, 50, 0);
  EXPECT_EQ(json_dump(empty_ok.get_health_metrics()),
            "{\"hub_count\": 0, \"hub_ratio\": 0.0, \"retrieval_diversity\": 0.5, \"total_retrievals\": 0, "
            "\"window_entries\": 0, \"dampening_active\": false, \"data_sufficient\": true, "
            "\"unique_nodes_in_window\": 0}");
}

TEST(HubnessTrackerTest, StatusListsHubsAndResetKeepsConfig) {
  core::MemoryGraph graph;
  graph.add_node(make_node("0123456789abcdef-long-id", std::string(60, 'c')), true, false);
  HubnessTracker t(&graph, MAX_WINDOW_SIZE, 1.0);
  // These single entries pull the mean down to 1.5, so the two ids with 8 entries each score about
  // 3.61.
  for (int i = 0; i < 26; ++i) t.record_retrieval({"n" + std::to_string(i)});
  record_times(t, "abc", 8);
  record_times(t, "0123456789abcdef-long-id", 8);
  {
    std::lock_guard graph_lock(graph.access_mutex());
    ASSERT_EQ(t.detect_hubs(true).size(), 2u);
  }
  const Json status = t.get_status();
  const Json config_before = status["config"];
  EXPECT_EQ(json_dump(config_before),
            "{\"window_size\": 10000, \"z_threshold\": 1.0, \"min_dampening\": 0.2, \"max_hubs\": 50, "
            "\"min_retrievals\": 30, \"detection_cooldown_s\": 60.0}");
  ASSERT_EQ(status["hubs"].size(), 2u);
  // Equal z-scores keep the map's order (first occurrence first).
  EXPECT_EQ(status["hubs"][0]["node_id"], "abc...");
  // "abc" has no node in the graph, so its preview is empty.
  EXPECT_EQ(status["hubs"][0]["content"], "");
  EXPECT_EQ(status["hubs"][1]["node_id"], "0123456789ab...");
  // The 60 characters kept at detection are cut again to 40 for the status.
  EXPECT_EQ(status["hubs"][1]["content"], std::string(40, 'c'));
  EXPECT_EQ(std::vector<std::string>({"config", "state", "hubs"}),
            std::vector<std::string>({status.begin().key(), std::next(status.begin()).key(),
                                      std::next(status.begin(), 2).key()}));
  t.reset();
  const Json after = t.get_status();
  EXPECT_EQ(after["config"], config_before);
  EXPECT_TRUE(after["hubs"].empty());
  EXPECT_EQ(after["state"]["total_retrievals"], 0);
  EXPECT_EQ(t.get_dampening_factor("abc"), 1.0);
}

// Recording, forced detection and lock-free factor lookups at once; run
// under ThreadSanitizer to check the published hub map.
TEST(HubnessTrackerTest, ConcurrentRecordDetectAndLookup) {
  // The cooldown is 0.0, and 500 slots for 4000 entries make the ring wrap while the other threads
  // read.
  HubnessTracker t(nullptr, 500, 2.0, 0.2, 50, 30, 0.0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Each third entry is the hub. Adding `w` shifts the other names by one, so the two threads
      // share most of their ids.
      for (int i = 0; i < 2000; ++i) t.record_retrieval({i % 3 == 0 ? std::string("hub") : "n" + std::to_string(i % 97 + w)});
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) t.detect_hubs(true);
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      const double f = t.get_dampening_factor("hub");
      // 1.0 is a valid answer here, since a lookup may run before the first hub is published.
      EXPECT_TRUE(f > 0.0 && f <= 1.0);
      (void)t.get_status();
    }
  });
  // The reader is the last thread and loops until `stop` is set. It has to be left out of this
  // loop, or the join would wait forever.
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  // Run once more after all recording has ended, so the outcome does not depend on timing. The hub
  // then holds about a third of the 500 entries, against at most 98 other ids sharing the rest.
  t.detect_hubs(true);
  EXPECT_LT(t.get_dampening_factor("hub"), 1.0);
}

}  // namespace
}  // namespace vorna::retrieval
