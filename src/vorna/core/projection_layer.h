#pragma once

// Read models kept beside a memory graph: node ids by domain, entity and
// session, per-session bundles of node ids by role, a time-limited cache of
// recall results, and a salience ranking. The graph keeps them current
// through its node hooks once a host attaches the layer.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/ordered_map.h"
#include "vorna/core/projection_hooks.h"

namespace vorna::core {

class MemoryGraph;
class NodeLookup;

inline constexpr std::int64_t SESSION_BUNDLE_CACHE_MAX = 500;
inline constexpr double ACTIVATION_MAP_TTL_S = 60.0;
inline constexpr std::int64_t ACTIVATION_MAP_MAX_ENTRIES = 1000;
inline constexpr double SALIENCE_REBUILD_INTERVAL_S = 300.0;

// The non-retracted nodes of one session, by role. A plain record; the
// layer hands out its cached bundle itself (a caller that changes it
// changes the cached one).
struct SessionBundle {
  std::string session_id;
  std::unordered_set<std::string> all_node_ids;
  std::vector<std::string> intuition_ids;
  std::vector<std::string> chain_anchor_ids;
  std::vector<std::string> decision_ids;
  std::vector<std::string> episodic_ids;
  double built_at = 0.0;  // monotonic seconds when the build began
};

// One cached recall result. The result is type-erased (the layer never
// looks inside it): every hit hands out the very object stored, so what a
// reader sets on it must be safe for concurrent readers.
struct ActivationCacheEntry {
  std::shared_ptr<void> result;
  double created_at = 0.0;  // monotonic seconds
};

// The projection layer. A host constructs it, attaches it with
// MemoryGraph::set_projection_layer and fills it with rebuild_from_graph;
// the graph's hooks keep it current from then on.
// Thread-safety: every public operation takes the layer's own mutex, so a
// recall's cache calls may meet a graph change on another thread. Lock
// order: the graph mutex, then this mutex, never the reverse; nothing here
// calls into the graph while holding it.
class ProjectionLayer : public ProjectionHooks {
 public:
  // `clock` (monotonic readings) outlives the layer; null is the system clock.
  explicit ProjectionLayer(std::int64_t session_cache_max = SESSION_BUNDLE_CACHE_MAX,
                           double activation_ttl_s = ACTIVATION_MAP_TTL_S,
                           std::int64_t activation_max = ACTIVATION_MAP_MAX_ENTRIES,
                           double salience_rebuild_s = SALIENCE_REBUILD_INTERVAL_S, const Clock* clock = nullptr);

  // ---- Graph hooks ----
  // Indexes the node under its lower-cased domains and entities and its
  // session (case kept); records its salience score (0.5 without a
  // record); drops its session's bundle; empties the activation cache.
  // The id must not be indexed already.
  void on_node_added(const std::shared_ptr<MemoryNode>& node) override;
  // on_node_full_remove(node_id); `node` is not read.
  void on_node_removed(const std::string& node_id, const std::shared_ptr<MemoryNode>& node) override;
  // Takes the id out of every index and the salience entries, drops its
  // session's bundle, empties the activation cache. An id never indexed
  // changes no index.
  void on_node_full_remove(const std::string& node_id) override;
  // Empties every read model and leaves the salience order clean; the
  // activation counters stay.
  void reset_read_models() override;

  // ---- Lookups (copies) ----
  std::unordered_set<std::string> get_domain_node_ids(std::string_view domain) const;
  // Domain -> number of nodes, in the order the domains were first indexed.
  std::vector<std::pair<std::string, std::int64_t>> get_all_domains() const;
  std::unordered_set<std::string> get_entity_node_ids(std::string_view entity) const;
  std::unordered_set<std::string> get_session_node_ids(std::string_view session_id) const;

  // ---- Session bundles ----
  // The session ids equal to `prefix` or extending it by Unicode letters only.
  std::unordered_set<std::string> session_ids_with_prefix(std::string_view prefix) const;
  // The bundle of `session_id`: the cached one (moved to the recent end),
  // else one built from the session's members through `graph.get_node`
  // (which may page nodes in; the layer's lock is not held meanwhile),
  // cached, and returned even when capacity evicts it at once. Errors of
  // the lookup pass through.
  std::shared_ptr<SessionBundle> get_session_bundle(std::string_view session_id, NodeLookup& graph);

  // ---- Activation cache ----
  // The result stored under `embedding_hash` while its age is at most the
  // time to live (a hit); otherwise nothing (a miss; an expired entry is
  // removed).
  std::shared_ptr<void> get_cached_activation(std::string_view embedding_hash);
  // Stores `result` under the key at the recent end (a present key is
  // replaced and its age restarts); evicts the least recently used entries
  // beyond capacity.
  void cache_activation(std::string_view embedding_hash, std::shared_ptr<void> result);
  // Empties the cache; returns how many entries it held.
  std::int64_t invalidate_activations();
  // The first 16 hex digits of the SHA-256 of the values as consecutive
  // little-endian 32-bit floats.
  static std::string compute_embedding_hash(const std::vector<double>& embedding);
  static std::string compute_embedding_hash(const std::vector<float>& embedding);

  // ---- Salience ----
  // The k highest (node id, score) pairs. A stale ranking is rebuilt when
  // it is empty or the rebuild interval has passed since the last rebuild;
  // otherwise the old ranking is served.
  std::vector<std::pair<std::string, double>> get_top_salient(std::int64_t k = 20);
  // Sets a score (any float; a NaN ranks below every number) and marks the
  // ranking stale.
  void update_salience(std::string_view node_id, double score);

  // ---- Whole layer ----
  // Discards everything (bundles, activation cache and its counters
  // included), indexes every node record of the graph as held (stubs too),
  // sorts the salience ranking and logs "MP-4: ...". Returns domain_count,
  // entity_count, session_count, salience_count, node_count. The caller
  // holds the graph's mutex.
  Json rebuild_from_graph(MemoryGraph& graph);
  // The 17 counters and settings, in their fixed order.
  Json stats() const;

 private:
  // A least-recently-used map: a list (oldest first) with a hash index.
  template <class V>
  class LruMap {
   public:
    V* find(std::string_view key);
    // Moves the key's entry to the recent end.
    void touch(std::string_view key);
    // Inserts or replaces at the recent end.
    void put(std::string_view key, V value);
    bool erase(std::string_view key);
    // Drops the oldest entries until at most `max` remain.
    void trim(std::int64_t max);
    void clear() {
      _index.clear();
      _order.clear();
    }
    std::size_t size() const noexcept { return _order.size(); }

   private:
    using List = std::list<std::pair<std::string, V>>;
    List _order;
    std::unordered_map<std::string_view, typename List::iterator> _index;
  };

  using IdSetMap = OrderedMap<std::string, std::unordered_set<std::string>>;
  using NameSets = std::unordered_map<std::string, std::unordered_set<std::string>, TransparentStringHash, std::equal_to<>>;

  void add_locked(const MemoryNode& node);
  void full_remove_locked(const std::string& node_id);
  void clear_read_models_locked();
  void sort_salience_locked(double now);

  const std::int64_t _session_cache_max;
  const double _activation_ttl_s;
  const std::int64_t _activation_max;
  const double _salience_rebuild_s;
  const Clock& _clock;

  mutable std::mutex _mutex;
  IdSetMap _domain_index;
  NameSets _node_domains;
  IdSetMap _entity_index;
  NameSets _node_entities;
  IdSetMap _session_index;
  std::unordered_map<std::string, std::optional<std::string>, TransparentStringHash, std::equal_to<>> _node_session;
  LruMap<std::shared_ptr<SessionBundle>> _session_bundles;
  LruMap<ActivationCacheEntry> _activation_cache;
  std::int64_t _activation_hits = 0;
  std::int64_t _activation_misses = 0;
  std::unordered_map<std::string, double, TransparentStringHash, std::equal_to<>> _salience_entries;
  std::vector<std::pair<double, std::string>> _salience_sorted;
  bool _salience_dirty = false;
  double _salience_last_rebuild = 0.0;
};

}  // namespace vorna::core
