/*
 * Exercises the node cache through its public calls: limits, size estimates, recency order,
 * eviction, protection flags and the refusal of sealed nodes. Two helpers build nodes, one of them
 * padding the text to hit a chosen size estimate, so byte totals can be stated exactly. A third
 * lists the cached ids from least to most recently used, which is how order is checked. No cache
 * is shared between tests. Within a test the order of calls matters, because a lookup or a put
 * changes the recency and counters that later expectations rely on.
 */
#include "vorna/core/hot_cache.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/core/engine_node.h"
#include "vorna/core/fake_sealer_for_tests.h"

namespace vorna::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kMiB = 1024 * 1024;
// Taken from the library in use because the size of a string object differs between standard
// libraries; the expected totals must follow it.
constexpr std::int64_t kTextHeader = static_cast<std::int64_t>(sizeof(std::string));

// With the default empty content the node is estimated at the fixed 8192 bytes, which the byte
// arithmetic in the tests below relies on.
std::shared_ptr<MemoryNode> make_node(std::string id, std::string content = "",
                                      std::int64_t access_count = 1) {
  auto node = std::make_shared<MemoryNode>();
  node->id = std::move(id);
  node->content = std::move(content);
  node->temporal.access_count = access_count;
  return node;
}

// A node whose size estimate is exactly `bytes` (at least 8192 + header + 1).
std::shared_ptr<MemoryNode> node_of_bytes(std::string id, std::int64_t bytes) {
  // Solves the estimate for the text length: with a 32-byte string header, 262144 bytes needs
  // 262144 - 8192 - 32 = 253920 characters. A smaller `bytes` than the fixed part would go
  // negative and wrap to a huge length in the cast.
  return make_node(std::move(id), std::string(static_cast<std::size_t>(bytes - 8192 - kTextHeader), 'x'));
}

// Goes through nodes(), which leaves recency and counters alone, so calling it between steps does
// not disturb what is being tested.
std::vector<std::string> ids_of(const HotNodeCache& cache) {
  std::vector<std::string> ids;
  for (const auto& node : cache.nodes()) ids.push_back(node->id);
  return ids;
}

TEST(HotNodeCacheTest, LimitsAreClampedAtConstruction) {
  struct Case {
    std::int64_t max_size, max_memory_mb, want_size, want_bytes;
  };
  // The rows cover a count below the minimum, one above the maximum and both bounds themselves,
  // plus zero and negative megabytes, which both become 1 MiB.
  const Case cases[] = {
      {HOT_CACHE_DEFAULT_SIZE, HOT_CACHE_MAX_MEMORY_MB, 8000, 209715200},
      {50, 0, 100, kMiB},
      {20000, 200, 10000, 200 * kMiB},
      {100, -5, 100, kMiB},
      {10000, 4096, 10000, 4096 * kMiB},  // no upper bound on bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_size);
    HotNodeCache cache(c.max_size, c.max_memory_mb);
    EXPECT_EQ(cache.max_size(), c.want_size);
    EXPECT_EQ(cache.max_memory_bytes(), c.want_bytes);
  }
}

TEST(HotNodeCacheTest, AFreshCacheReportsZeros) {
  HotNodeCache cache;
  // Compares the whole dump as text, so key order and number format are pinned too: a renamed,
  // added or moved key fails here. With no lookups the hit rate must be 0.0, not a division by
  // zero.
  EXPECT_EQ(cache.stats().dump(),
            R"({"size":0,"max_size":8000,"hits":0,"misses":0,"evictions":0,)"
            R"("memory_evictions":0,"hit_rate":0.0,"total_bytes":0,)"
            R"("max_memory_bytes":209715200,"memory_usage_pct":0.0})");
  EXPECT_EQ(cache.to_string(),
            "HotNodeCache(size=0/8000, mem=0.0/200MB, hit_rate=0.0%, hits=0, misses=0)");
}

TEST(HotNodeCacheTest, SizeEstimateCountsTextAndEmbedding) {
  auto bare = make_node("a");
  EXPECT_EQ(estimate_node_bytes(*bare), 8192);
  auto with_text = make_node("b", "hello");
  EXPECT_EQ(estimate_node_bytes(*with_text), 8192 + kTextHeader + 5);
  auto embedded = make_node("c");
  embedded->content_embedding = std::vector<float>(384, 0.5f);
  // 384 floats of 4 bytes are 1536 bytes, and the 112-byte array header makes 1648.
  EXPECT_EQ(estimate_node_bytes(*embedded), 8192 + 1648);
  embedded->content_embedding = std::vector<float>();
  // An embedding that is present but empty still pays for its header, unlike empty text, which
  // adds nothing.
  EXPECT_EQ(estimate_node_bytes(*embedded), 8192 + 112);
}

TEST(HotNodeCacheTest, LookupsCountAndReorder) {
  HotNodeCache cache;
  EXPECT_EQ(cache.get("A"), nullptr);
  auto a = make_node("A");
  cache.put(a);
  EXPECT_EQ(cache.get("A"), a);  // the same object, not a copy
  EXPECT_EQ(cache.hits(), 1);
  EXPECT_EQ(cache.misses(), 1);
  EXPECT_DOUBLE_EQ(cache.hit_rate(), 0.5);

  cache.put(make_node("B"));
  // Called for its side effect: it is the second hit, and it moves A behind B.
  cache.get("A");
  EXPECT_THAT(ids_of(cache), ElementsAre("B", "A"));
  cache.put(make_node("B"));  // a re-put moves to the recent end and counts nothing
  EXPECT_THAT(ids_of(cache), ElementsAre("A", "B"));
  // One miss and two hits so far; the puts added nothing.
  EXPECT_EQ(cache.hits() + cache.misses(), 3);

  // Membership, nodes, stats and the text form neither reorder nor count.
  EXPECT_TRUE(cache.contains("A"));
  cache.stats();
  cache.to_string();
  EXPECT_THAT(ids_of(cache), ElementsAre("A", "B"));
  EXPECT_EQ(cache.hits() + cache.misses(), 3);
  EXPECT_EQ(cache.to_string(),
            "HotNodeCache(size=2/8000, mem=0.0/200MB, hit_rate=66.7%, hits=2, misses=1)");
  // 2/3 is rounded to four decimals here, while the text form above shows it as a percentage with
  // one.
  EXPECT_EQ(cache.stats()["hit_rate"].get<double>(), 0.6667);
}

TEST(HotNodeCacheTest, ReputsMergeFlagsAndAdjustBytesWithoutEvicting) {
  HotNodeCache cache(100, 1);
  cache.put(make_node("a"), PROTECT_GOAL_REF);
  cache.put(make_node("a"));
  EXPECT_EQ(cache.get_flags("a"), PROTECT_GOAL_REF);
  cache.put(make_node("a"), PROTECT_SESSION);
  // PROTECT_GOAL_REF (2) or-ed with PROTECT_SESSION (1): a re-put adds bits and never removes
  // those already set.
  EXPECT_EQ(cache.get_flags("a"), 3u);

  cache.put(node_of_bytes("b", 600000));
  // The old 600000 bytes are replaced, not added to: the total becomes 8192 + 1100000 = 1108192,
  // against a budget of 1048576.
  cache.put(node_of_bytes("b", 1100000));  // over the budget, yet nothing goes
  EXPECT_EQ(cache.total_bytes(), 8192 + 1100000);
  EXPECT_EQ(cache.evictions(), 0);
  EXPECT_GT(cache.memory_usage_pct(), 100.0);
  // "a" is the least recent but flagged, so "b" goes. That leaves 8192 bytes, and "c" fits without
  // a second eviction.
  cache.put(make_node("c"));  // the next new id evicts; flagged "a" is passed over
  EXPECT_EQ(cache.evictions(), 1);
  EXPECT_EQ(cache.memory_evictions(), 1);
  EXPECT_THAT(ids_of(cache), ElementsAre("a", "c"));
}

TEST(HotNodeCacheTest, EvictionOrderAndCounting) {
  struct Case {
    const char* label;
    int entries;                        // put as n0, n1, ... (n0 least recent)
    std::vector<std::uint64_t> flags;   // of the first entries
    std::vector<std::string> gone;      // evicted by the put of "new"
  };
  const Case cases[] = {
      {"full, no flags: the least recent goes", 100, {}, {"n0"}},
      {"one below the limit: nothing goes", 99, {}, {}},
      {"flagged least recent is passed over", 100, {PROTECT_USER}, {"n1"}},
      {"a bit outside the four protects too", 100, {64, PROTECT_POPULAR}, {"n2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HotNodeCache cache(100, 200);
    for (int i = 0; i < c.entries; ++i) {
      // Entries past the end of the listed flags are put with none, so a row names only the flags
      // that matter.
      std::uint64_t f = i < static_cast<int>(c.flags.size()) ? c.flags[i] : 0;
      cache.put(make_node("n" + std::to_string(i)), f);
    }
    cache.put(make_node("new"));
    std::vector<std::string> gone;
    for (int i = 0; i < c.entries; ++i) {
      // contains() does not reorder, so this scan can run over the entries without affecting the
      // result.
      if (!cache.contains("n" + std::to_string(i))) gone.push_back("n" + std::to_string(i));
    }
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(cache.evictions(), static_cast<std::int64_t>(c.gone.size()));
    // 100 entries of 8192 bytes are far below 200 MiB, so only the count limit is at work and the
    // memory counter must stay at zero.
    EXPECT_EQ(cache.memory_evictions(), 0);
    EXPECT_TRUE(cache.contains("new"));
    EXPECT_LE(cache.size(), 100u);
  }
}

TEST(HotNodeCacheTest, EveryEntryFlaggedStillEvictsTheLeastRecent) {
  HotNodeCache cache(100, 200);
  // With no unflagged entry to prefer, eviction must fall back to plain recency; otherwise a fully
  // flagged cache could not make room.
  for (int i = 0; i < 100; ++i) cache.put(make_node("n" + std::to_string(i)), PROTECT_SESSION);
  cache.get("n0");  // n1 is now the least recent
  cache.put(make_node("new"), PROTECT_USER);
  EXPECT_FALSE(cache.contains("n1"));
  EXPECT_TRUE(cache.contains("n0"));
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_EQ(cache.evictions(), 1);
}

TEST(HotNodeCacheTest, TheByteBudgetEvictsAndCountsMemoryEvictions) {
  const std::int64_t quarter = kMiB / 4;
  {
    SCOPED_TRACE("landing exactly on the budget is allowed");
    HotNodeCache cache(100, 1);
    for (int i = 0; i < 4; ++i) cache.put(node_of_bytes("q" + std::to_string(i), quarter));
    EXPECT_EQ(cache.total_bytes(), kMiB);
    EXPECT_EQ(cache.evictions(), 0);
    // Dropping q0 alone frees the quarter that is needed, so eviction must stop after one entry.
    cache.put(node_of_bytes("q4", quarter));
    EXPECT_EQ(cache.evictions(), 1);
    EXPECT_EQ(cache.memory_evictions(), 1);
    EXPECT_FALSE(cache.contains("q0"));
  }
  {
    SCOPED_TRACE("an oversize node empties the cache and is stored alone");
    HotNodeCache cache(100, 1);
    for (int i = 0; i < 3; ++i) cache.put(make_node("s" + std::to_string(i)));
    // No amount of eviction makes 2 MiB fit in 1 MiB, so the loop has to end on an empty cache and
    // store the node anyway.
    cache.put(node_of_bytes("huge", 2 * kMiB));
    EXPECT_THAT(ids_of(cache), ElementsAre("huge"));
    EXPECT_EQ(cache.evictions(), 3);
    EXPECT_EQ(cache.memory_evictions(), 3);
    EXPECT_EQ(cache.total_bytes(), 2 * kMiB);
    EXPECT_DOUBLE_EQ(cache.memory_usage_pct(), 200.0);
  }
  {
    SCOPED_TRACE("count and bytes both broken: every eviction is a memory one");
    HotNodeCache cache(100, 1);
    for (int i = 0; i < 100; ++i) cache.put(make_node("c" + std::to_string(i)));
    // The node takes 1048576 - 409600 = 638976 bytes, leaving room for 50 of the 100 entries of
    // 8192 bytes.
    cache.put(node_of_bytes("big", kMiB - 8192 * 50));
    // The count alone would take one; the bytes take 50, landing exactly on
    // the budget.
    EXPECT_EQ(cache.evictions(), 50);
    EXPECT_EQ(cache.memory_evictions(), 50);
    EXPECT_EQ(cache.total_bytes(), kMiB);
  }
}

TEST(HotNodeCacheTest, InvalidateAndClearAreNotEvictions) {
  HotNodeCache cache;
  cache.put(make_node("a", "abc"));
  cache.put(make_node("b"));
  cache.get("a");
  cache.get("zz");
  EXPECT_FALSE(cache.invalidate("absent"));
  EXPECT_TRUE(cache.invalidate("a"));
  // Only "b" is left, so the text bytes of "a" must have been subtracted along with its fixed
  // part.
  EXPECT_EQ(cache.total_bytes(), 8192);
  EXPECT_EQ(cache.get("a"), nullptr);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0);
  EXPECT_EQ(cache.evictions(), 0);
  EXPECT_EQ(cache.hits(), 1);
  // The lookup of "zz" and the lookup of "a" after its removal; the failed invalidate is not a
  // miss.
  EXPECT_EQ(cache.misses(), 2);
  EXPECT_DOUBLE_EQ(cache.hit_rate(), 1.0 / 3.0);
}

TEST(HotNodeCacheTest, FlagsChangeOnlyOnHeldNodes) {
  HotNodeCache cache;
  EXPECT_EQ(cache.get_flags("x"), std::nullopt);
  // Setting a flag on an absent id must not create an entry, which the contains() check below
  // confirms.
  EXPECT_FALSE(cache.set_flags("x", PROTECT_USER));
  EXPECT_FALSE(cache.clear_flags("x", PROTECT_USER));
  EXPECT_FALSE(cache.contains("x"));

  cache.put(make_node("a"), PROTECT_USER | PROTECT_SESSION | PROTECT_GOAL_REF);
  cache.put(make_node("b"), PROTECT_SESSION);
  EXPECT_TRUE(cache.clear_flags("a", PROTECT_USER));
  EXPECT_EQ(cache.get_flags("a"), PROTECT_SESSION | PROTECT_GOAL_REF);
  // True reports that the id is cached, not that a bit changed.
  EXPECT_TRUE(cache.set_flags("a", 0));
  EXPECT_EQ(cache.get_flags("a"), PROTECT_SESSION | PROTECT_GOAL_REF);
  cache.begin_session();
  EXPECT_EQ(cache.get_flags("a"), PROTECT_GOAL_REF);
  EXPECT_EQ(cache.get_flags("b"), 0u);

  cache.put(make_node("c"));
  // The uncached id is left out of the count, and "a", which is not in the set, loses the bit it
  // held.
  EXPECT_EQ(cache.mark_goal_refs({"b", "c", "not-cached"}), 2u);
  EXPECT_EQ(cache.get_flags("a"), 0u);
  EXPECT_EQ(cache.get_flags("b"), PROTECT_GOAL_REF);
  // An empty set is a valid call and takes the bit from every entry.
  EXPECT_EQ(cache.mark_goal_refs({}), 0u);
  EXPECT_EQ(cache.get_flags("c"), 0u);
  EXPECT_EQ(cache.hits() + cache.misses(), 0);
}

TEST(HotNodeCacheTest, PopularFlagsGoToTheMostAccessedFifth) {
  struct Case {
    int entries;
    std::size_t expected;
  };
  // The share is a fifth rounded down but at least one for a non-empty cache: 9 entries give 1, 14
  // give 2 and 15 give 3.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{9, 1}, Case{10, 2}, Case{14, 2},
                       Case{15, 3}}) {
    SCOPED_TRACE(c.entries);
    HotNodeCache cache;
    for (int i = 0; i < c.entries; ++i) cache.put(make_node("n" + std::to_string(i)));
    EXPECT_EQ(cache.refresh_popular_flags(), c.expected);
    // All counts equal: the least recently used ones rank first.
    for (int i = 0; i < c.entries; ++i) {
      bool popular = cache.get_flags("n" + std::to_string(i)) == PROTECT_POPULAR;
      EXPECT_EQ(popular, static_cast<std::size_t>(i) < c.expected) << i;
    }
  }

  HotNodeCache cache;
  // Access counts rise with the index, so the most accessed nodes are also the most recent, the
  // reverse of the tie order checked above.
  for (int i = 0; i < 10; ++i) cache.put(make_node("n" + std::to_string(i), "", i));
  cache.refresh_popular_flags();
  EXPECT_EQ(cache.get_flags("n9"), PROTECT_POPULAR);
  EXPECT_EQ(cache.get_flags("n8"), PROTECT_POPULAR);
  cache.put(make_node("hot", "", 100));
  cache.put(make_node("hotter", "", 200));
  // 12 entries still give 2 places, now taken by the two new nodes, so n8 and n9 both drop out.
  EXPECT_EQ(cache.refresh_popular_flags(), 2u);
  EXPECT_EQ(cache.get_flags("n9"), 0u);  // the bit moved away
  EXPECT_EQ(cache.get_flags("hotter"), PROTECT_POPULAR);
}

TEST(HotNodeCacheTest, NodesTheSealerSealsAreNeverCachedInTheClear) {
  // Declared before the cache so that it is destroyed after it, since the cache keeps only a
  // pointer to the sealer.
  testing::FakeSealer sealer;
  HotNodeCache cache(HOT_CACHE_DEFAULT_SIZE, HOT_CACHE_MAX_MEMORY_MB, &sealer);
  auto secret = make_node("s", "the plaintext");
  // Upper case here and lower case further down: both spellings must be refused.
  secret->sensitivity = "CRITICAL";
  auto open = make_node("o", "ordinary");
  open->sensitivity = "internal";
  cache.put(secret);
  cache.put(open);
  EXPECT_FALSE(cache.contains("s"));
  EXPECT_TRUE(cache.contains("o"));
  EXPECT_EQ(cache.total_bytes(), estimate_node_bytes(*open));

  // Raising a cached node's sensitivity drops its clear entry on the next put.
  auto raised = make_node("o", "ordinary");
  raised->sensitivity = "critical";
  // The put stores nothing, yet it must still remove the older entry under the same id, or readers
  // would go on getting the clear copy. That removal is not counted as an eviction.
  cache.put(raised);
  EXPECT_FALSE(cache.contains("o"));
  EXPECT_EQ(cache.total_bytes(), 0);
  EXPECT_EQ(cache.evictions(), 0);
  EXPECT_THAT(cache.nodes(), IsEmpty());
}

}  // namespace
}  // namespace vorna::core
