/*
 * Keeps recently used nodes in memory within an entry limit and a budget of estimated bytes.
 * _order lists the entries from least to most recently used, _cache maps each id to its place in
 * that list, and _total_bytes is the sum of the stored estimates, so an insertion or removal must
 * change all three. put() makes room before it adds a new id, taking the oldest unflagged entry
 * first. Flags only steer that choice: when every entry is flagged, the oldest goes anyway.
 */
#include "vorna/core/hot_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/sealing.h"

namespace vorna::core {

namespace {

constexpr std::int64_t BASE_NODE_BYTES = 8192;
constexpr std::int64_t NDARRAY_HEADER_BYTES = 112;
constexpr std::int64_t kMiB = 1024 * 1024;

}  // namespace

// Approximate: a flat base stands for all fields other than the content and its embedding. With a
// 32-byte std::string, 1000 bytes of content and 384 floats give 8192 + 32 + 1000 + 1536 + 112 =
// 10872.
std::int64_t estimate_node_bytes(const MemoryNode& node) {
  std::int64_t size = BASE_NODE_BYTES;
  if (!node.content.empty()) {
    size += static_cast<std::int64_t>(sizeof(std::string) + node.content.size());
  }
  if (node.content_embedding) {
    // The embedding is a dense float array: its data bytes plus the array header.
    size += static_cast<std::int64_t>(node.content_embedding->size() * sizeof(float)) +
            NDARRAY_HEADER_BYTES;
  }
  return size;
}

// Out-of-range limits are clamped, not rejected. A memory limit of 0 or less becomes 1 MiB, which
// also keeps memory_usage_pct() from dividing by zero. The sealing manager is held by plain
// pointer and must outlive the cache; with null, no node is refused.
HotNodeCache::HotNodeCache(std::int64_t max_size, std::int64_t max_memory_mb,
                           const InMemoryEncryptionManager* sealing)
    : _max_size(std::max(HOT_CACHE_MIN_SIZE, std::min(max_size, HOT_CACHE_MAX_SIZE))),
      _max_memory_bytes(std::max<std::int64_t>(1, max_memory_mb) * kMiB),
      _sealing(sealing) {}

bool HotNodeCache::must_not_cache(const MemoryNode& node) const {
  return _sealing != nullptr && _sealing->should_encrypt(node.sensitivity);
}

std::shared_ptr<MemoryNode> HotNodeCache::get(std::string_view node_id) {
  auto it = _cache.find(node_id);
  if (it == _cache.end()) {
    _misses += 1;
    return nullptr;
  }
  // Splicing moves the list element without copying it, so the iterator stored in _cache stays
  // valid. contains() and nodes() leave both the order and the counters alone.
  _order.splice(_order.end(), _order, it->second);
  _hits += 1;
  return it->second->node;
}

void HotNodeCache::put(std::shared_ptr<MemoryNode> node, std::uint64_t flags) {
  if (!node) return;
  if (must_not_cache(*node)) {
    // A node whose content is sealed elsewhere never rests here in the
    // clear; an older clear entry of the id (its sensitivity was raised)
    // goes too.
    invalidate(node->id);
    return;
  }
  // The estimate is stored with the entry because the shared node can change later; removal must
  // subtract exactly what was added.
  const std::int64_t estimate = estimate_node_bytes(*node);
  auto it = _cache.find(node->id);
  if (it != _cache.end()) {
    CacheEntry& entry = *it->second;
    // Only the difference is booked: an entry going from 9000 to 10500 bytes adds 1500. New flags
    // join those already set.
    _total_bytes += estimate - entry.approx_bytes;
    entry.node = std::move(node);
    entry.approx_bytes = estimate;
    entry.flags |= flags;
    _order.splice(_order.end(), _order, it->second);
    return;
  }
  // Evicting before the insertion means the new entry can never be its own victim.
  _evict_if_needed(estimate);
  // The id is copied first, as the node pointer is moved into the entry on the next line.
  std::string id = node->id;
  _order.push_back(CacheEntry{id, std::move(node), flags, estimate});
  _cache.emplace(std::move(id), std::prev(_order.end()));
  _total_bytes += estimate;
}

// Not counted as an eviction, unlike _remove_entry(), so the eviction counters show only removals
// made for room.
bool HotNodeCache::invalidate(std::string_view node_id) {
  auto it = _cache.find(node_id);
  if (it == _cache.end()) return false;
  _total_bytes -= it->second->approx_bytes;
  _order.erase(it->second);
  _cache.erase(it);
  return true;
}

// Hit, miss and eviction counters survive; only the contents go.
void HotNodeCache::clear() {
  _cache.clear();
  _order.clear();
  _total_bytes = 0;
}

bool HotNodeCache::contains(std::string_view node_id) const { return _cache.contains(node_id); }

std::vector<std::shared_ptr<MemoryNode>> HotNodeCache::nodes() const {
  std::vector<std::shared_ptr<MemoryNode>> out;
  out.reserve(_order.size());
  for (const auto& entry : _order) out.push_back(entry.node);
  return out;
}

// A fraction, 0.0 before the first lookup: 3 hits and 1 miss give 0.75.
double HotNodeCache::hit_rate() const noexcept {
  const std::int64_t total = _hits + _misses;
  return total == 0 ? 0.0 : static_cast<double>(_hits) / static_cast<double>(total);
}

double HotNodeCache::memory_usage_pct() const noexcept {
  return static_cast<double>(_total_bytes) / static_cast<double>(_max_memory_bytes) * 100.0;
}

Json HotNodeCache::stats() const {
  Json out = Json::object();
  out["size"] = static_cast<std::int64_t>(size());
  out["max_size"] = _max_size;
  out["hits"] = _hits;
  out["misses"] = _misses;
  out["evictions"] = _evictions;
  out["memory_evictions"] = _memory_evictions;
  out["hit_rate"] = round_half_even(hit_rate(), 4);
  out["total_bytes"] = _total_bytes;
  out["max_memory_bytes"] = _max_memory_bytes;
  out["memory_usage_pct"] = round_half_even(memory_usage_pct(), 1);
  return out;
}

std::string HotNodeCache::to_string() const {
  return fmt::format("HotNodeCache(size={}/{}, mem={:.1f}/{:.0f}MB, hit_rate={:.1f}%, hits={}, "
                     "misses={})",
                     size(), _max_size, static_cast<double>(_total_bytes) / kMiB,
                     static_cast<double>(_max_memory_bytes) / kMiB, hit_rate() * 100.0, _hits,
                     _misses);
}

// ---- Eviction ----------------------------------------------------------------

void HotNodeCache::_evict_if_needed(std::int64_t incoming_bytes) {
  bool was_memory = false;
  // Uses >= because one more entry is about to arrive: with a limit of 100, a full cache shrinks
  // to 99. A node larger than the whole byte budget empties the cache, and the loop then ends on
  // the empty list.
  while (!_order.empty() && (static_cast<std::int64_t>(_order.size()) >= _max_size ||
                             _total_bytes + incoming_bytes > _max_memory_bytes)) {
    // Once the byte budget is found broken, every eviction of this call
    // counts as a memory eviction.
    if (_total_bytes + incoming_bytes > _max_memory_bytes) was_memory = true;
    if (!_evict_one(was_memory)) break;
  }
}

bool HotNodeCache::_evict_one(bool memory_triggered) {
  if (_order.empty()) return false;
  // The walk cannot be disturbed: every call on the cache is serialised by
  // its owner, and nothing in this walk changes the list.
  for (auto it = _order.begin(); it != _order.end(); ++it) {
    if (it->flags == 0) {
      _remove_entry(it, memory_triggered);
      return true;
    }
  }
  _remove_entry(_order.begin(), memory_triggered);  // every entry is flagged
  return true;
}

void HotNodeCache::_remove_entry(EntryList::iterator entry, bool memory_triggered) {
  _total_bytes -= entry->approx_bytes;
  // The map entry goes first, since the id used as its key lives in the list entry erased next.
  _cache.erase(entry->id);
  _order.erase(entry);
  _evictions += 1;
  if (memory_triggered) _memory_evictions += 1;
}

// ---- Protection flags -----------------------------------------------------------

bool HotNodeCache::set_flags(std::string_view node_id, std::uint64_t flags) {
  auto it = _cache.find(node_id);
  if (it == _cache.end()) return false;
  // Adds bits and keeps the others; clear_flags() removes just the bits it is given, so clearing
  // 0b01 from 0b11 leaves 0b10. Neither counts as a use of the entry.
  it->second->flags |= flags;
  return true;
}

bool HotNodeCache::clear_flags(std::string_view node_id, std::uint64_t flags) {
  auto it = _cache.find(node_id);
  if (it == _cache.end()) return false;
  it->second->flags &= ~flags;
  return true;
}

std::optional<std::uint64_t> HotNodeCache::get_flags(std::string_view node_id) const {
  auto it = _cache.find(node_id);
  // An empty result means the id is not cached, which differs from a cached entry with no flags,
  // reported as 0.
  if (it == _cache.end()) return std::nullopt;
  return it->second->flags;
}

void HotNodeCache::begin_session() {
  for (auto& entry : _order) entry.flags &= ~PROTECT_SESSION;
}

// Replaces the earlier set of goal references instead of adding to it. Ids that are not cached are
// skipped and not remembered, so the result can be smaller than the set passed in.
std::size_t HotNodeCache::mark_goal_refs(const std::unordered_set<std::string>& node_ids) {
  for (auto& entry : _order) entry.flags &= ~PROTECT_GOAL_REF;
  std::size_t count = 0;
  for (const auto& id : node_ids) {
    auto it = _cache.find(id);
    if (it == _cache.end()) continue;
    it->second->flags |= PROTECT_GOAL_REF;
    ++count;
  }
  return count;
}

std::size_t HotNodeCache::refresh_popular_flags() {
  if (_order.empty()) return 0;
  // Pointers to list elements stay valid while the ranking is sorted, and _order itself keeps its
  // recency order.
  std::vector<CacheEntry*> ranking;
  ranking.reserve(_order.size());
  for (auto& entry : _order) {
    entry.flags &= ~PROTECT_POPULAR;
    ranking.push_back(&entry);
  }
  // Stable: of two equal counts the less recently used entry ranks higher.
  std::stable_sort(ranking.begin(), ranking.end(), [](const CacheEntry* a, const CacheEntry* b) {
    return a->node->temporal.access_count > b->node->temporal.access_count;
  });
  // A fifth, rounded down but at least one: 12 entries flag 2, and 3 entries flag 1.
  const std::size_t top_count = std::max<std::size_t>(1, ranking.size() / 5);
  for (std::size_t i = 0; i < top_count; ++i) ranking[i]->flags |= PROTECT_POPULAR;
  return top_count;
}

}  // namespace vorna::core
