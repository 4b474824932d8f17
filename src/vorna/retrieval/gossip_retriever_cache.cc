/*
 * Answers a query from memory when a stored embedding points in nearly the same direction and was
 * stored under the same settings key. context_shape_key turns recall settings into that key,
 * lookup scans for the best live match, and store appends a new entry. The public overloads take
 * the mutex, bring the embedding to float and hand over to the _locked methods, which rely on the
 * mutex being held. Entries stay in the deque in store order, so the front is the oldest. The hit
 * and miss counters are updated by lookups and read by stats.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "vorna/retrieval/gossip_retriever_cache.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::retrieval {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.gossip_retriever");
  return log;
}

// Queries and stored vectors are both held as float, so double and float callers can share
// entries.
template <class T>
std::vector<float> to_float32(std::span<const T> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

// Euclidean norm of a float vector, as a float (accumulated in double).
float norm_of(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return static_cast<float>(std::sqrt(sum));
}

}  // namespace

Json _canonical(const Json& value) {
  if (value.is_object()) {
    // Pointers into `value` spare a copy of each subtree while sorting; `value` outlives them.
    std::vector<std::pair<std::string, const Json*>> items;
    items.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
    // The sort is stable so that equal keys keep their order and the later one is written last
    // below. Byte order of UTF-8 keys equals code-point order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, item] : items) out[key] = _canonical(*item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(_canonical(item));
    return out;
  }
  return value;
}

std::string context_shape_key(const RetrievalContext& ctx, const Clock* clock) {
  std::string text;
  try {
    JsonFormat format;
    format.python_separators = false;
    format.sort_keys = true;
    text = json_dump(_canonical(ctx.to_plain()), format);
  } catch (const std::exception&) {
    logger()->warn(
        "[cache-key] context shape hash failed; using a unique key so this retrieval cannot serve or be "
        "served a mismatched result");
    // A reading of 12.5 seconds gives "unhashable-12500000000".
    const double seconds = (clock ? *clock : system_clock()).monotonic();
    return "unhashable-" + std::to_string(static_cast<std::int64_t>(seconds * 1e9));
  }
  return sha256_hex(text).substr(0, 16);
}

RetrievalCache::RetrievalCache(std::int64_t max_size, double threshold, double ttl_s, const Clock* clock)
    : _max_size(max_size), _threshold(threshold), _ttl_s(ttl_s), _clock(clock ? *clock : system_clock()) {}

RetrievalResultPtr RetrievalCache::lookup(std::span<const double> query_embedding, std::string_view shape_key) {
  std::lock_guard guard(_mutex);
  // Tested before the conversion, so an empty cache costs no vector copy.
  if (_entries.empty()) {
    ++_misses;
    return nullptr;
  }
  return lookup_locked(to_float32(query_embedding), shape_key);
}

RetrievalResultPtr RetrievalCache::lookup(std::span<const float> query_embedding, std::string_view shape_key) {
  std::lock_guard guard(_mutex);
  if (_entries.empty()) {
    ++_misses;
    return nullptr;
  }
  return lookup_locked(std::vector<float>(query_embedding.begin(), query_embedding.end()), shape_key);
}

// The caller must hold _mutex. One pass collects expired entries, skips other shapes and tracks
// the best cosine. The query comes by value because it is normalised in place.
RetrievalResultPtr RetrievalCache::lookup_locked(std::vector<float> query, std::string_view shape_key) {
  const double now = _clock.monotonic();
  const float q_norm = norm_of(query);
  // A zero vector has no direction, and dividing by its norm would give NaN. This returns before
  // the walk, so expired entries stay.
  if (q_norm == 0.0f) {
    ++_misses;
    return nullptr;
  }
  for (float& x : query) x /= q_norm;

  // An entry must exceed -1 to be chosen, so an exactly opposite vector leaves `best` null.
  float best_sim = -1.0f;
  const Entry* best = nullptr;
  // Erasing during the walk would shift the indexes and could invalidate `best`, so positions are
  // only noted here.
  std::vector<std::size_t> expired;
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    const Entry& entry = _entries[i];
    // Age is tested before shape, so a lookup under one key also purges expired entries of others.
    if (now - entry.ts > _ttl_s) {
      expired.push_back(i);
      continue;
    }
    if (entry.entry_shape != shape_key) continue;
    const float e_norm = norm_of(entry.emb);
    if (e_norm == 0.0f) continue;
    if (entry.emb.size() != query.size()) {
      // A stored vector of another length: the lookup fails as a whole and
      // nothing is purged.
      logger()->debug("[RetrievalCache] lookup error: shapes ({},) and ({},) not aligned", query.size(),
                      entry.emb.size());
      ++_misses;
      return nullptr;
    }
    double dot = 0.0;
    for (std::size_t k = 0; k < query.size(); ++k) {
      dot += static_cast<double>(query[k]) * static_cast<double>(entry.emb[k]);
    }
    // Stored vectors are not normalised, hence the division. Query (3, 4) becomes (0.6, 0.8);
    // against (2, 0) the dot product is 1.2, and 1.2 / 2 gives 0.6.
    const float sim = static_cast<float>(dot) / e_norm;
    if (sim > best_sim) {
      best_sim = sim;
      best = &entry;
    }
  }
  // Results are shared pointers held by the entries; keep the winner's
  // before the purge moves entries around.
  RetrievalResultPtr result = best ? best->result : nullptr;
  // Highest index first keeps the remaining indexes valid: with 0 and 2 expired, erasing 0 first
  // would move the other to 1. Afterwards `best` may dangle and is only compared with null.
  for (auto it = expired.rbegin(); it != expired.rend(); ++it) {
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  // An entry stored with a null result can win the comparison but still counts as a miss.
  if (best != nullptr && result && static_cast<double>(best_sim) >= _threshold) {
    ++_hits;
    logger()->debug("[RetrievalCache] HIT sim={:.3f} threshold={:.3f} size={}", best_sim, _threshold,
                    _entries.size());
    return result;
  }
  ++_misses;
  return nullptr;
}

void RetrievalCache::store(std::span<const double> query_embedding, RetrievalResultPtr result,
                           std::string_view shape_key) {
  std::lock_guard guard(_mutex);
  store_locked(to_float32(query_embedding), std::move(result), shape_key);
}

void RetrievalCache::store(std::span<const float> query_embedding, RetrievalResultPtr result,
                           std::string_view shape_key) {
  std::lock_guard guard(_mutex);
  store_locked(std::vector<float>(query_embedding.begin(), query_embedding.end()), std::move(result), shape_key);
}

// The caller must hold _mutex. Nothing is deduplicated: storing one embedding twice makes two
// entries. Expired entries count towards the bound until a lookup purges them.
void RetrievalCache::store_locked(std::vector<float> emb, RetrievalResultPtr result, std::string_view shape_key) {
  if (static_cast<std::int64_t>(_entries.size()) >= _max_size) {
    // With a bound of 0 or less even an empty cache is full; the throw comes before anything
    // changes.
    if (_entries.empty()) throw StateError("pop from empty list");
    _entries.pop_front();
  }
  _entries.push_back(Entry{std::move(emb), std::move(result), _clock.monotonic(), std::string(shape_key)});
}

void RetrievalCache::invalidate() {
  std::lock_guard guard(_mutex);
  const std::size_t n = _entries.size();
  _entries.clear();
  if (n != 0) logger()->debug("[RetrievalCache] invalidated {} entries", n);
}

Json RetrievalCache::stats() const {
  std::lock_guard guard(_mutex);
  const std::int64_t total = _hits + _misses;
  Json out = Json::object();
  out["hits"] = _hits;
  out["misses"] = _misses;
  // Before the first lookup the total is 0, and the guard avoids dividing by it. One hit and two
  // misses give 0.333.
  out["hit_rate"] = total > 0 ? round_half_even(static_cast<double>(_hits) / static_cast<double>(total), 3) : 0.0;
  out["size"] = _entries.size();
  out["max_size"] = _max_size;
  out["threshold"] = _threshold;
  return out;
}

std::size_t RetrievalCache::size() const {
  std::lock_guard guard(_mutex);
  return _entries.size();
}

}  // namespace vorna::retrieval
