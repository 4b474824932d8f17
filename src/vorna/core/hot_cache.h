#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/string_hash.h"

namespace vorna::core {

class MemoryNode;
class InMemoryEncryptionManager;

inline constexpr std::int64_t HOT_CACHE_DEFAULT_SIZE = 8000;
inline constexpr std::int64_t HOT_CACHE_MAX_SIZE = 10000;
inline constexpr std::int64_t HOT_CACHE_MIN_SIZE = 100;
inline constexpr std::int64_t HOT_CACHE_MAX_MEMORY_MB = 200;

// Protection flag bits of a cache entry. Eviction passes over flagged
// entries while an unflagged one exists; it never stops because of them.
inline constexpr std::uint64_t PROTECT_SESSION = 1;   // until the next begin_session
inline constexpr std::uint64_t PROTECT_GOAL_REF = 2;  // moved by mark_goal_refs
inline constexpr std::uint64_t PROTECT_POPULAR = 4;   // moved by refresh_popular_flags
inline constexpr std::uint64_t PROTECT_USER = 8;      // set and cleared by a host

// Estimated in-memory size of a node in bytes: a fixed 8192, plus the
// content text (its string header and bytes) when not empty, plus the
// embedding's data bytes and a 112-byte array header when it has one.
// Reads sizes only; never walks the content or the embedding.
std::int64_t estimate_node_bytes(const MemoryNode& node);

// The memory graph's cache of recently used, materialized nodes, ordered
// from least to most recently used and bounded by an entry count (clamped
// to 100..10000) and by a budget of estimated bytes (at least 1 MiB). `put`
// always stores (eviction makes room first); `get` returns the cached node
// object itself, never a copy. Owned by the graph.
//
// Sealed content: when the cache is given the in-memory sealing service, it
// never holds a node whose sensitivity that service seals, so the plaintext
// of such a node lives only in the sealed node map. A `put` of such a node
// stores nothing and drops any entry of its id; the graph then answers from
// its node map, which opens the content for each reader.
//
// Thread-safety: none. `get` reorders and counts, so it is a write; the
// owner serialises every call (the engine's lock in the daemon).
class HotNodeCache {
 public:
  // `sealing`, when given, outlives the cache.
  explicit HotNodeCache(std::int64_t max_size = HOT_CACHE_DEFAULT_SIZE,
                        std::int64_t max_memory_mb = HOT_CACHE_MAX_MEMORY_MB,
                        const InMemoryEncryptionManager* sealing = nullptr);

  // The cached node (moved to the most-recent end, a hit), or null (a miss).
  std::shared_ptr<MemoryNode> get(std::string_view node_id);

  // Stores `node` under its id at the most-recent end. A new id first evicts
  // until one more entry of its size fits both limits (or the cache is
  // empty); a cached id is updated in place, its flags or-ed with `flags`,
  // and evicts nothing. The size estimate comes first, so a failure leaves
  // the cache unchanged. A null node is ignored.
  void put(std::shared_ptr<MemoryNode> node, std::uint64_t flags = 0);

  // Drops the id's entry (not counted as an eviction); false when absent.
  bool invalidate(std::string_view node_id);
  // Drops every entry; limits and counters stay.
  void clear();

  // Membership, without reordering or counting.
  bool contains(std::string_view node_id) const;
  // The cached nodes, least recently used first; neither reorders nor counts.
  std::vector<std::shared_ptr<MemoryNode>> nodes() const;

  std::size_t size() const noexcept { return _order.size(); }
  std::int64_t max_size() const noexcept { return _max_size; }
  std::int64_t total_bytes() const noexcept { return _total_bytes; }
  std::int64_t max_memory_bytes() const noexcept { return _max_memory_bytes; }
  std::int64_t hits() const noexcept { return _hits; }
  std::int64_t misses() const noexcept { return _misses; }
  std::int64_t evictions() const noexcept { return _evictions; }
  std::int64_t memory_evictions() const noexcept { return _memory_evictions; }
  double hit_rate() const noexcept;
  double memory_usage_pct() const noexcept;

  // size, max_size, hits, misses, evictions, memory_evictions, hit_rate (4
  // decimals), total_bytes, max_memory_bytes, memory_usage_pct (1 decimal).
  Json stats() const;
  // "HotNodeCache(size=0/8000, mem=0.0/200MB, hit_rate=0.0%, hits=0, misses=0)".
  std::string to_string() const;

  // ---- Protection flags: none of these reorders, counts or evicts ----

  // Or-s `flags` into the entry; false when the id is not cached.
  bool set_flags(std::string_view node_id, std::uint64_t flags);
  // Removes the given bits; false when the id is not cached.
  bool clear_flags(std::string_view node_id, std::uint64_t flags);
  // The entry's flags, or nothing when the id is not cached.
  std::optional<std::uint64_t> get_flags(std::string_view node_id) const;
  // Removes PROTECT_SESSION from every entry.
  void begin_session();
  // Moves PROTECT_GOAL_REF to exactly the given ids that are cached;
  // returns how many those are.
  std::size_t mark_goal_refs(const std::unordered_set<std::string>& node_ids);
  // Moves PROTECT_POPULAR to the most accessed fifth of the entries (at
  // least one; ties keep recency order); returns how many carry it.
  std::size_t refresh_popular_flags();

 private:
  struct CacheEntry {
    std::string id;
    std::shared_ptr<MemoryNode> node;
    std::uint64_t flags;
    std::int64_t approx_bytes;
  };
  using EntryList = std::list<CacheEntry>;

  bool must_not_cache(const MemoryNode& node) const;
  void _evict_if_needed(std::int64_t incoming_bytes);
  bool _evict_one(bool memory_triggered = false);
  void _remove_entry(EntryList::iterator entry, bool memory_triggered = false);

  std::int64_t _max_size;
  std::int64_t _max_memory_bytes;
  const InMemoryEncryptionManager* _sealing;
  EntryList _order;  // least recently used first
  std::unordered_map<std::string, EntryList::iterator, TransparentStringHash, std::equal_to<>> _cache;
  std::int64_t _total_bytes = 0;
  std::int64_t _hits = 0;
  std::int64_t _misses = 0;
  std::int64_t _evictions = 0;
  std::int64_t _memory_evictions = 0;
};

}  // namespace vorna::core
