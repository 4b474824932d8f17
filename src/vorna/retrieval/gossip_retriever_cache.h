#pragma once

// The query-similarity result cache and the shape key of recall settings.
// Part of the gossip retriever module; include "vorna/retrieval/gossip_retriever.h".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/retrieval/gossip_retriever_records.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::retrieval {

// The canonical value beneath a shape key: maps rebuilt with their keys in
// code-point order (a later duplicate key winning), lists element by
// element, scalars unchanged. The plain form of a context already writes
// sets as sorted lists and enumerations as their value texts.
Json _canonical(const Json& value);

// The shape key of a context: the first 16 hex digits of the SHA-256 of
// its canonical JSON text (sorted keys, "," and ":" separators, ASCII-only).
// When the settings cannot be written, logs a warning and returns
// "unhashable-" followed by the monotonic clock in nanoseconds, a key no
// other call produces. Never throws. `clock` (null: the system clock)
// serves only that fallback.
std::string context_shape_key(const RetrievalContext& ctx, const Clock* clock = nullptr);

// Answers a recall with an earlier recall's result when the query
// embedding points in nearly the same direction (cosine at or above the
// threshold) and the settings have the same shape key. In memory only; each
// entry expires a fixed time after its store.
//
// Ownership: the cache owns its entries and their vector copies; the result
// records are shared with the retriever and its callers.
// Thread-safety: every operation holds the cache's own mutex for its whole
// run, so recalls on several threads may share one cache. Lock order: a
// component lock; it calls out to nothing while holding it.
class RetrievalCache {
 public:
  static constexpr std::int64_t _DEFAULT_MAX_SIZE = 64;
  static constexpr double _DEFAULT_THRESHOLD = 0.88;
  static constexpr double _DEFAULT_TTL_S = 300.0;

  // Arguments are taken without validation. `clock` (null: the system
  // clock) must outlive the cache; its monotonic reading stamps entries.
  explicit RetrievalCache(std::int64_t max_size = _DEFAULT_MAX_SIZE, double threshold = _DEFAULT_THRESHOLD,
                          double ttl_s = _DEFAULT_TTL_S, const Clock* clock = nullptr);
  RetrievalCache(const RetrievalCache&) = delete;
  RetrievalCache& operator=(const RetrievalCache&) = delete;

  // The result of the most similar live entry of the same shape key when
  // its cosine reaches the threshold (the earlier of equal entries), else
  // null. Counts a hit or a miss; removes expired entries on the way. Never
  // throws: a failure is logged and counted as a miss.
  RetrievalResultPtr lookup(std::span<const double> query_embedding, std::string_view shape_key = "");
  RetrievalResultPtr lookup(std::span<const float> query_embedding, std::string_view shape_key = "");

  // Appends (a float copy of the embedding, the result, now, the shape key)
  // as the newest entry, first removing the oldest when full. Throws
  // StateError when the cache's bound is below 1.
  void store(std::span<const double> query_embedding, RetrievalResultPtr result, std::string_view shape_key = "");
  void store(std::span<const float> query_embedding, RetrievalResultPtr result, std::string_view shape_key = "");

  // Drops every entry; the counters keep their values.
  void invalidate();

  // {"hits", "misses", "hit_rate" (3 places), "size", "max_size", "threshold"}.
  Json stats() const;

  // Entries held now, expired ones not yet purged included.
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<float> emb;
    RetrievalResultPtr result;
    double ts = 0.0;
    std::string entry_shape;
  };

  RetrievalResultPtr lookup_locked(std::vector<float> query, std::string_view shape_key);
  void store_locked(std::vector<float> emb, RetrievalResultPtr result, std::string_view shape_key);

  mutable std::mutex _mutex;
  std::deque<Entry> _entries;
  const std::int64_t _max_size;
  const double _threshold;
  const double _ttl_s;
  std::int64_t _hits = 0;
  std::int64_t _misses = 0;
  const Clock& _clock;
};

}  // namespace vorna::retrieval
