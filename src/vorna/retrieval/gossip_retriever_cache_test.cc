/*
 * Checks the cache through its public calls, advancing a fake clock by hand to reach expiry times
 * without waiting. The tests build their own caches, so counters start at zero, and they compare
 * result pointers to tell which entry answered. Captured log messages confirm the paths that
 * return nothing distinctive.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/base/log.h"

namespace vorna::retrieval {
namespace {

// Each call makes a new record, so pointer equality identifies one particular store.
RetrievalResultPtr result(const std::string& query) {
  auto r = std::make_shared<RetrievalResult>();
  r->query = query;
  return r;
}

using Vec = std::vector<double>;

class RetrievalCacheTest : public ::testing::Test {
 protected:
  // The cache messages checked below are logged at debug level.
  void SetUp() override { configure_logging("DEBUG"); }
  FakeClock clock;
};

TEST_F(RetrievalCacheTest, EmptyAndZeroQueriesAreMisses) {
  RetrievalCache cache(64, 0.88, 300.0, &clock);
  EXPECT_EQ(cache.lookup(Vec{1.0, 0.0}), nullptr);
  EXPECT_EQ(cache.stats()["misses"], 1);
  cache.store(Vec{1.0, 0.0}, result("a"));
  clock.advance(301.0);
  // A zero query looks at nothing and purges nothing.
  EXPECT_EQ(cache.lookup(Vec{0.0, 0.0}), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  // The next walking lookup removes the expired entry whatever its shape.
  EXPECT_EQ(cache.lookup(Vec{1.0, 0.0}, "other-shape"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  // The three misses are the empty cache, the zero query and the expired entry.
  EXPECT_EQ(cache.stats()["misses"], 3);
}

TEST_F(RetrievalCacheTest, TimeToLiveBoundary) {
  RetrievalCache cache(64, 0.88, 300.0, &clock);
  auto r = result("a");
  // The vector has norm 5 and is stored as given; lookup normalises, so the same vector scores 1.
  cache.store(Vec{3.0, 4.0}, r);
  clock.advance(300.0);
  EXPECT_EQ(cache.lookup(Vec{3.0, 4.0}), r);  // exactly ttl old: still live
  // The age is now just over 300, and the expiry test is a strict comparison.
  clock.advance(0.001);
  EXPECT_EQ(cache.lookup(Vec{3.0, 4.0}), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(RetrievalCacheTest, ThresholdEqualityAndTheEarlierOfEqualEntries) {
  // (3, 4) against (1, 0): cosine 0.6 exactly in single precision.
  RetrievalCache at(64, 0.6, 300.0, &clock);
  auto first = result("first");
  at.store(Vec{1.0, 0.0}, first);
  at.store(Vec{2.0, 0.0}, result("second"));  // same direction, stored later
  // Both entries score 0.6: the dot products 0.6 and 1.2 are divided by norms 1 and 2. Only a
  // strictly better score replaces the first.
  EXPECT_EQ(at.lookup(Vec{3.0, 4.0}), first);
  RetrievalCache above(64, 0.6001, 300.0, &clock);
  above.store(Vec{1.0, 0.0}, first);
  EXPECT_EQ(above.lookup(Vec{3.0, 4.0}), nullptr);
  // The best entry is chosen before the threshold: a better later one wins.
  RetrievalCache best(64, 0.5, 300.0, &clock);
  // This entry scores 0.6 and would pass the 0.5 threshold alone; the later one scores 1.
  best.store(Vec{1.0, 0.0}, result("ok"));
  auto better = result("better");
  best.store(Vec{3.0, 4.0}, better);
  EXPECT_EQ(best.lookup(Vec{3.0, 4.0}), better);
}

TEST_F(RetrievalCacheTest, ShapesZeroEntriesAndCopies) {
  RetrievalCache cache(64, 0.88, 300.0, &clock);
  auto keyed = result("keyed");
  Vec v{0.5, 0.5, 0.0};
  cache.store(v, keyed, "shape-a");
  // Stored without a key, so the keyless lookup below reaches this entry and skips it for its zero
  // norm.
  cache.store(Vec{0.0, 0.0, 0.0}, result("zero"));
  v[0] = -1.0;  // the entry holds its own copy
  EXPECT_EQ(cache.lookup(Vec{0.5, 0.5, 0.0}, "shape-b"), nullptr);
  EXPECT_EQ(cache.lookup(Vec{0.5, 0.5, 0.0}), nullptr);  // no key matches only keyless entries
  EXPECT_EQ(cache.lookup(Vec{0.5, 0.5, 0.0}, "shape-a"), keyed);
  EXPECT_EQ(cache.lookup(Vec{0.5, 0.5, 0.0}, "shape-a"), keyed);  // the same record twice
}

TEST_F(RetrievalCacheTest, LengthMismatchIsAMissWithoutPurge) {
  LogCapture logs;
  RetrievalCache cache(64, 0.88, 300.0, &clock);
  cache.store(Vec{1.0, 0.0}, result("old"));
  clock.advance(200.0);
  cache.store(Vec{1.0, 0.0, 0.0}, result("three"));
  clock.advance(150.0);  // the first entry has expired
  // The entries are now 350 and 150 seconds old. The first is noted as expired, then the live
  // three-element vector meets a two-element query and the lookup ends before the purge.
  EXPECT_EQ(cache.lookup(Vec{1.0, 0.0}), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(logs.contains("[RetrievalCache] lookup error:"));
  EXPECT_EQ(cache.stats()["misses"], 1);
}

TEST_F(RetrievalCacheTest, EvictionAndStats) {
  RetrievalCache cache(2, 0.88, 300.0, &clock);
  auto a = result("a");
  cache.store(Vec{1.0, 0.0, 0.0}, a);
  cache.store(Vec{0.0, 1.0, 0.0}, result("b"));
  EXPECT_EQ(cache.lookup(Vec{1.0, 0.0, 0.0}), a);  // a hit protects nothing
  // The cache is full at two, so this drops "a", the oldest by store time despite its recent hit.
  cache.store(Vec{0.0, 0.0, 1.0}, result("c"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.lookup(Vec{1.0, 0.0, 0.0}), nullptr);
  EXPECT_NE(cache.lookup(Vec{0.0, 1.0, 0.0}), nullptr);
  // The remaining vectors are at right angles to this query, so the cosine is 0. That makes two
  // hits and two misses, a rate of 0.5.
  EXPECT_EQ(cache.lookup(Vec{-1.0, 0.0, 0.0}), nullptr);
  EXPECT_EQ(json_dump(cache.stats()),
            "{\"hits\": 2, \"misses\": 2, \"hit_rate\": 0.5, \"size\": 2, \"max_size\": 2, \"threshold\": 0.88}");

  RetrievalCache rate(64, 0.88, 300.0, &clock);
  EXPECT_EQ(rate.stats()["hit_rate"].get<double>(), 0.0);
  // In one dimension only the sign matters: 1 scores 1, while -1 and -2 both score -1. One hit in
  // three lookups rounds to 0.333.
  rate.store(Vec{1.0}, result("x"));
  rate.lookup(Vec{1.0});
  rate.lookup(Vec{-1.0});
  rate.lookup(Vec{-2.0});
  EXPECT_EQ(rate.stats()["hit_rate"].get<double>(), 0.333);

  LogCapture logs;
  RetrievalCache fresh(64, 0.88, 300.0, &clock);
  // Clearing an empty cache logs nothing, unlike the one-entry cache below.
  fresh.invalidate();
  EXPECT_TRUE(logs.messages().empty());
  rate.invalidate();
  EXPECT_TRUE(logs.contains("[RetrievalCache] invalidated 1 entries"));
  EXPECT_EQ(rate.stats()["hits"], 1);

  // With a bound of 0 there is no oldest entry to drop, so the store throws and adds nothing.
  RetrievalCache none(0, 0.88, 300.0, &clock);
  EXPECT_THROW(none.store(Vec{1.0}, result("x")), StateError);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace vorna::retrieval
