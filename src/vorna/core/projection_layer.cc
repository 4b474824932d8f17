/*
 * Keeps lookup tables beside the memory graph: the nodes of each domain, entity and session,
 * bundles of a session's nodes, cached activation results and a salience ranking. The graph's
 * hooks feed the tables node by node, while rebuild_from_graph refills them in one pass. Reverse
 * maps remember what each node was indexed under, and removal works from them instead of from the
 * node. Adding or removing a node also drops its session's bundle and the cached activations, and
 * marks the ranking as out of date. One mutex guards this state, and the functions ending in
 * `_locked` expect the caller to hold it.
 */
#include "vorna/core/projection_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"

namespace vorna::core {
namespace {

// The logger pointer is created on first use and deliberately never destroyed, so logging still
// works while other statics are being torn down at exit.
const std::shared_ptr<spdlog::logger>& projection_layer_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.core.projection_layer"));
  return log;
}

// The tags a bundle's decision rule looks for.
bool is_decision_tag(std::string_view tag) {
  return tag == "session_decision" || tag == "principle" || tag == "session_principle" || tag == "decision";
}

// The lower-cased names of `list`, each added under `id` in list order (a
// key is created on first use, so keys appear in first-indexed order).
std::unordered_set<std::string> index_names(OrderedMap<std::string, std::unordered_set<std::string>>& index,
                                            const std::vector<std::string>& list, const std::string& id) {
  // The returned set goes into the reverse map. Names that differ only in case collapse: "AI" and
  // "ai" give one key and one name. The index takes its copy of `name` before the move into
  // `names`.
  std::unordered_set<std::string> names;
  for (const auto& raw : list) {
    std::string name = unicode_lower(raw);
    index.try_emplace(name, std::unordered_set<std::string>{}).first->second.insert(id);
    names.insert(std::move(name));
  }
  return names;
}

void unindex_names(OrderedMap<std::string, std::unordered_set<std::string>>& index,
                   const std::unordered_set<std::string>& names, const std::string& id) {
  for (const auto& name : names) {
    auto* set = index.get(name);
    if (set == nullptr) continue;
    set->erase(id);
    // Dropping a key with its last id keeps the domain and entity counts to names in use. A name
    // that returns later is placed at the end of the order.
    if (set->empty()) index.erase(name);
  }
}

// Higher score first, a NaN below every number; equal scores by the
// greater id (byte order is code-point order).
bool ranks_before(const std::pair<double, std::string>& a, const std::pair<double, std::string>& b) {
  // std::sort needs a consistent order, which plain comparison with a NaN would break. Scores 0.9
  // for "a", 0.9 for "b" and NaN for "c" come out as b, a, c.
  const bool a_nan = std::isnan(a.first);
  const bool b_nan = std::isnan(b.first);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.first != b.first) return a.first > b.first;
  return a.second > b.second;
}

// Hashes the values as 32-bit floats, so a double vector and a float vector with the same rounded
// values share a cache key. Bytes are written lowest first whatever the host's own order: 1.0 is
// 0x3F800000 and becomes 00 00 80 3F. The key is the first 16 hex digits, 64 bits of the digest.
template <class T>
std::string float32_hash(const std::vector<T>& values) {
  std::string bytes;
  bytes.resize(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float f = static_cast<float>(values[i]);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return sha256_hex(bytes).substr(0, 16);
}

}  // namespace

// ---- LruMap ------------------------------------------------------------------------

template <class V>
V* ProjectionLayer::LruMap<V>::find(std::string_view key) {
  // Leaves the order alone, so checking for presence does not count as use; callers that want that
  // call touch as well.
  auto it = _index.find(key);
  return it == _index.end() ? nullptr : &it->second->second;
}

template <class V>
void ProjectionLayer::LruMap<V>::touch(std::string_view key) {
  auto it = _index.find(key);
  // The back of the list is the most recently used end. Splicing relinks the entry without moving
  // it in memory, so the iterator in the index stays valid.
  if (it != _index.end()) _order.splice(_order.end(), _order, it->second);
}

template <class V>
void ProjectionLayer::LruMap<V>::put(std::string_view key, V value) {
  auto it = _index.find(key);
  if (it != _index.end()) {
    it->second->second = std::move(value);
    _order.splice(_order.end(), _order, it->second);
    return;
  }
  _order.emplace_back(std::string(key), std::move(value));
  auto entry = std::prev(_order.end());
  // The index key is taken from the text inside the list entry, not from the caller's view, whose
  // text may be gone after the call.
  _index.emplace(entry->first, entry);
}

template <class V>
bool ProjectionLayer::LruMap<V>::erase(std::string_view key) {
  auto it = _index.find(key);
  if (it == _index.end()) return false;
  // The list position is copied out first, because erasing from the index invalidates `it`.
  auto entry = it->second;
  _index.erase(it);
  _order.erase(entry);
  return true;
}

// Evicts from the front, the least recently used end, until at most `max` entries remain; zero or
// less empties the map. The index entry goes first because its key is read from the list entry
// that pop_front destroys.
template <class V>
void ProjectionLayer::LruMap<V>::trim(std::int64_t max) {
  while (!_order.empty() && static_cast<std::int64_t>(_order.size()) > max) {
    _index.erase(std::string_view(_order.front().first));
    _order.pop_front();
  }
}

// ---- Construction and hooks --------------------------------------------------------

ProjectionLayer::ProjectionLayer(std::int64_t session_cache_max, double activation_ttl_s, std::int64_t activation_max,
                                 double salience_rebuild_s, const Clock* clock)
    : _session_cache_max(session_cache_max),
      _activation_ttl_s(activation_ttl_s),
      _activation_max(activation_max),
      _salience_rebuild_s(salience_rebuild_s),
      _clock(clock ? *clock : system_clock()) {}

// A node already indexed with other names must be removed before it is added again. The reverse
// entries are overwritten here, so names found only in the old ones would keep the id with nothing
// left to take it out.
void ProjectionLayer::add_locked(const MemoryNode& node) {
  const std::string& nid = node.id;
  _node_domains.insert_or_assign(nid, index_names(_domain_index, node.context.domain, nid));
  _node_entities.insert_or_assign(nid, index_names(_entity_index, node.context.entities, nid));

  std::optional<std::string> session;
  // An empty session id counts as none, so such nodes do not gather under an empty key.
  if (node.context.session_id && !node.context.session_id->empty()) {
    session = *node.context.session_id;
    _session_index.try_emplace(*session, std::unordered_set<std::string>{}).first->second.insert(nid);
    // A cached bundle was built without this node, so the next request has to build it again.
    _session_bundles.erase(*session);
  }
  // Stored even when there is no session, so `session_node_count` in stats counts these nodes too.
  _node_session.insert_or_assign(nid, std::move(session));
  _salience_entries.insert_or_assign(nid, node.salience.score);
  _salience_dirty = true;
  // Nothing links a cached result to the nodes behind it, so the whole cache goes rather than
  // selected entries.
  _activation_cache.clear();
}

// Works from what add_locked recorded, so edits to the node since then do not matter: one indexed
// under "physics" and later changed to "math" still leaves "physics". An unknown id changes no
// index, though it still clears the activation cache and marks the ranking dirty.
void ProjectionLayer::full_remove_locked(const std::string& node_id) {
  if (auto it = _node_domains.find(node_id); it != _node_domains.end()) {
    // The names live inside the reverse entry, so that entry can be erased only after they have
    // been used.
    unindex_names(_domain_index, it->second, node_id);
    _node_domains.erase(it);
  }
  if (auto it = _node_entities.find(node_id); it != _node_entities.end()) {
    unindex_names(_entity_index, it->second, node_id);
    _node_entities.erase(it);
  }
  if (auto it = _node_session.find(node_id); it != _node_session.end()) {
    if (it->second) {
      if (auto* set = _session_index.get(*it->second)) {
        set->erase(node_id);
        if (set->empty()) _session_index.erase(*it->second);
      }
      _session_bundles.erase(*it->second);
    }
    _node_session.erase(it);
  }
  if (auto it = _salience_entries.find(node_id); it != _salience_entries.end()) _salience_entries.erase(it);
  _salience_dirty = true;
  _activation_cache.clear();
}

void ProjectionLayer::on_node_added(const std::shared_ptr<MemoryNode>& node) {
  std::lock_guard guard(_mutex);
  add_locked(*node);
}

// The node argument is not used: both removal hooks follow the recorded names and have the same
// effect.
void ProjectionLayer::on_node_removed(const std::string& node_id, const std::shared_ptr<MemoryNode>&) {
  std::lock_guard guard(_mutex);
  full_remove_locked(node_id);
}

void ProjectionLayer::on_node_full_remove(const std::string& node_id) {
  std::lock_guard guard(_mutex);
  full_remove_locked(node_id);
}

// Leaves the dirty flag, the rebuild time and the hit counters to the callers: reset_read_models
// clears just the flag, rebuild_from_graph sets all of them.
void ProjectionLayer::clear_read_models_locked() {
  _domain_index.clear();
  _node_domains.clear();
  _entity_index.clear();
  _node_entities.clear();
  _session_index.clear();
  _node_session.clear();
  _session_bundles.clear();
  _activation_cache.clear();
  _salience_entries.clear();
  _salience_sorted.clear();
}

void ProjectionLayer::reset_read_models() {
  std::lock_guard guard(_mutex);
  clear_read_models_locked();
  // Entries and ranking are both empty now and so agree. The next added node sets the flag again,
  // and the empty ranking lets get_top_salient sort at once without waiting for the interval.
  _salience_dirty = false;
}

// ---- Lookups -------------------------------------------------------------------------

std::unordered_set<std::string> ProjectionLayer::get_domain_node_ids(std::string_view domain) const {
  std::lock_guard guard(_mutex);
  // Lower-cased as at indexing, so "Physics" and "PHYSICS" find the same set. The set is returned
  // as a copy because the hooks may change the stored one once the lock is released.
  const auto* set = _domain_index.get(unicode_lower(domain));
  return set ? *set : std::unordered_set<std::string>{};
}

std::vector<std::pair<std::string, std::int64_t>> ProjectionLayer::get_all_domains() const {
  std::lock_guard guard(_mutex);
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [name, ids] : _domain_index) out.emplace_back(name, static_cast<std::int64_t>(ids.size()));
  return out;
}

std::unordered_set<std::string> ProjectionLayer::get_entity_node_ids(std::string_view entity) const {
  std::lock_guard guard(_mutex);
  const auto* set = _entity_index.get(unicode_lower(entity));
  return set ? *set : std::unordered_set<std::string>{};
}

std::unordered_set<std::string> ProjectionLayer::get_session_node_ids(std::string_view session_id) const {
  std::lock_guard guard(_mutex);
  // Unlike domains and entities, session ids are matched exactly, case included.
  const auto* set = _session_index.get(session_id);
  return set ? *set : std::unordered_set<std::string>{};
}

// ---- Session bundles ---------------------------------------------------------------

std::unordered_set<std::string> ProjectionLayer::session_ids_with_prefix(std::string_view prefix) const {
  std::lock_guard guard(_mutex);
  std::unordered_set<std::string> out;
  for (const auto& [session, ids] : _session_index) {
    // Accepts the prefix itself or the prefix followed by letters alone: for "s12", both "s12" and
    // "s12b" match, while "s123" and "s12-b" do not. The inner loop has no step of its own because
    // utf8_next moves `pos` past each character.
    if (!starts_with(session, prefix)) continue;
    const std::string_view rest = std::string_view(session).substr(prefix.size());
    bool letters = true;
    for (std::size_t pos = 0; pos < rest.size() && letters;) {
      letters = is_py_alpha(utf8_next(rest, pos));
    }
    if (rest.empty() || letters) out.insert(session);
  }
  return out;
}

// Works in three steps: look for a cached bundle and copy the member ids under the lock, read the
// nodes without it, then lock again to store the result. The ids come from an unordered set, so
// the lists in a bundle have no fixed order.
std::shared_ptr<SessionBundle> ProjectionLayer::get_session_bundle(std::string_view session_id, NodeLookup& graph) {
  std::vector<std::string> members;
  {
    std::lock_guard guard(_mutex);
    if (auto* hit = _session_bundles.find(session_id)) {
      auto bundle = *hit;
      _session_bundles.touch(session_id);
      return bundle;
    }
    if (const auto* set = _session_index.get(session_id)) members.assign(set->begin(), set->end());
  }
  auto bundle = std::make_shared<SessionBundle>();
  bundle->session_id = std::string(session_id);
  bundle->built_at = _clock.monotonic();
  // The lookups run without the layer's lock: paging a member in re-indexes
  // it, which calls this layer's hooks.
  for (const auto& id : members) {
    const auto node = graph.get_node(id);
    // Members that cannot be found or are retracted are left out of the bundle, even though the
    // session index still lists them.
    if (!node || node->state == NodeState::RETRACTED) continue;
    bundle->all_node_ids.insert(id);
    std::unordered_set<std::string> tags;
    // Tags ignore case, but the "chain:" prefix below is tested on the original text. Entities
    // "Reasoning_Chain" and "chain:7" together make an anchor. The tests are independent, so one
    // node can land in several lists.
    for (const auto& e : node->context.entities) tags.insert(unicode_lower(e));
    if (tags.contains("architectural_intuition")) bundle->intuition_ids.push_back(id);
    if (tags.contains("reasoning_chain") &&
        std::any_of(node->context.entities.begin(), node->context.entities.end(),
                    [](const std::string& e) { return starts_with(e, "chain:"); })) {
      bundle->chain_anchor_ids.push_back(id);
    }
    if (node->epistemic.classification == EpistemicClassification::FACT &&
        std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return is_decision_tag(t); })) {
      bundle->decision_ids.push_back(id);
    }
    if (node->memory_kind == MemoryKind::EPISODIC) bundle->episodic_ids.push_back(id);
  }
  std::lock_guard guard(_mutex);
  // Stored after the lookups, because a member re-indexed during them makes add_locked erase this
  // session's bundle. Should trim evict the new bundle at once, the caller still has it through
  // the local pointer.
  _session_bundles.put(session_id, bundle);
  _session_bundles.trim(_session_cache_max);
  return bundle;
}

// ---- Activation cache ----------------------------------------------------------------

std::shared_ptr<void> ProjectionLayer::get_cached_activation(std::string_view embedding_hash) {
  std::lock_guard guard(_mutex);
  auto* entry = _activation_cache.find(embedding_hash);
  if (entry == nullptr) {
    ++_activation_misses;
    return nullptr;
  }
  const double age = _clock.monotonic() - entry->created_at;
  // An entry exactly as old as the limit still counts: with a limit of 10 seconds, age 10 is a hit
  // and 10.1 is a miss. Expired entries are removed only when they are asked for.
  if (age > _activation_ttl_s) {
    _activation_cache.erase(embedding_hash);
    ++_activation_misses;
    return nullptr;
  }
  auto result = entry->result;
  _activation_cache.touch(embedding_hash);
  ++_activation_hits;
  return result;
}

void ProjectionLayer::cache_activation(std::string_view embedding_hash, std::shared_ptr<void> result) {
  std::lock_guard guard(_mutex);
  // Replacing a result renews its age and place but not the entry count, so trimming is needed
  // just for a new key.
  const bool present = _activation_cache.find(embedding_hash) != nullptr;
  _activation_cache.put(embedding_hash, ActivationCacheEntry{std::move(result), _clock.monotonic()});
  if (!present) _activation_cache.trim(_activation_max);
}

std::int64_t ProjectionLayer::invalidate_activations() {
  std::lock_guard guard(_mutex);
  const auto count = static_cast<std::int64_t>(_activation_cache.size());
  _activation_cache.clear();
  return count;
}

std::string ProjectionLayer::compute_embedding_hash(const std::vector<double>& embedding) {
  return float32_hash(embedding);
}

std::string ProjectionLayer::compute_embedding_hash(const std::vector<float>& embedding) {
  return float32_hash(embedding);
}

// ---- Salience ----------------------------------------------------------------------

void ProjectionLayer::sort_salience_locked(double now) {
  // Rebuilds the ranking from the entries in full; clearing the flag and noting the time restarts
  // the interval that get_top_salient waits for.
  _salience_sorted.clear();
  _salience_sorted.reserve(_salience_entries.size());
  for (const auto& [id, score] : _salience_entries) _salience_sorted.emplace_back(score, id);
  std::sort(_salience_sorted.begin(), _salience_sorted.end(), ranks_before);
  _salience_dirty = false;
  _salience_last_rebuild = now;
}

std::vector<std::pair<std::string, double>> ProjectionLayer::get_top_salient(std::int64_t k) {
  std::lock_guard guard(_mutex);
  // A dirty ranking may still be served until the interval has passed, so recent score changes and
  // removals can be absent from the answer. With an interval of 60 and the last sort at 100, a
  // call at 130 gets the old order and one at 160 sorts again. An empty ranking does not wait.
  if (_salience_dirty) {
    const double now = _clock.monotonic();
    if (now - _salience_last_rebuild >= _salience_rebuild_s || _salience_sorted.empty()) sort_salience_locked(now);
  }
  std::vector<std::pair<std::string, double>> out;
  // A negative `k` gives an empty result, and one above the ranking's size gives all of it.
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(_salience_sorted.size())));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(_salience_sorted[i].second, _salience_sorted[i].first);
  return out;
}

void ProjectionLayer::update_salience(std::string_view node_id, double score) {
  std::lock_guard guard(_mutex);
  _salience_entries.insert_or_assign(std::string(node_id), score);
  // Just marks the ranking; the sort is left to get_top_salient, so a run of updates costs one
  // sort at most per interval.
  _salience_dirty = true;
}

// ---- Whole layer -----------------------------------------------------------------------

Json ProjectionLayer::rebuild_from_graph(MemoryGraph& graph) {
  // The records as held: a sealed node's placeholder is not opened, which
  // the layer never needs (it reads no content).
  std::vector<NodePtr> nodes;
  // Collected before the lock is taken, so the graph is not called while this layer's mutex is
  // held. Ids without a record are skipped and not counted.
  for (const auto& id : graph.node_ids()) {
    if (auto node = graph.node_map().get_raw(id)) nodes.push_back(std::move(node));
  }
  Json result;
  {
    std::lock_guard guard(_mutex);
    clear_read_models_locked();
    _salience_dirty = false;
    _salience_last_rebuild = 0.0;
    _activation_hits = 0;
    _activation_misses = 0;
    for (const auto& node : nodes) add_locked(*node);
    // Each add_locked marked the ranking dirty, so it is sorted here once for all nodes and the
    // layer starts with a current order.
    sort_salience_locked(_clock.monotonic());
    result = Json{{"domain_count", _domain_index.size()},
                  {"entity_count", _entity_index.size()},
                  {"session_count", _session_index.size()},
                  {"salience_count", _salience_entries.size()},
                  {"node_count", nodes.size()}};
  }
  projection_layer_logger()->info(
      "MP-4: Projection layer rebuilt from graph (domains={}, entities={}, sessions={}, salience={}, nodes={})",
      result["domain_count"].get<std::int64_t>(), result["entity_count"].get<std::int64_t>(),
      result["session_count"].get<std::int64_t>(), result["salience_count"].get<std::int64_t>(),
      result["node_count"].get<std::int64_t>());
  return result;
}

Json ProjectionLayer::stats() const {
  std::lock_guard guard(_mutex);
  const std::int64_t total = _activation_hits + _activation_misses;
  // Before the first lookup the total is zero, and the rate is reported as 0.0 instead of dividing
  // by it; 3 hits and 1 miss give 0.75.
  const double hit_rate = total > 0 ? static_cast<double>(_activation_hits) / static_cast<double>(total) : 0.0;
  return Json{{"domain_count", _domain_index.size()},
              {"domain_node_count", _node_domains.size()},
              {"entity_count", _entity_index.size()},
              {"entity_node_count", _node_entities.size()},
              {"session_count", _session_index.size()},
              {"session_node_count", _node_session.size()},
              {"session_bundle_cached", _session_bundles.size()},
              {"session_bundle_max", _session_cache_max},
              {"activation_cache_size", _activation_cache.size()},
              {"activation_cache_max", _activation_max},
              {"activation_ttl_s", _activation_ttl_s},
              {"activation_hits", _activation_hits},
              {"activation_misses", _activation_misses},
              {"activation_hit_rate", round_half_even(hit_rate, 4)},
              {"salience_count", _salience_entries.size()},
              {"salience_dirty", _salience_dirty},
              {"salience_rebuild_interval_s", _salience_rebuild_s}};
}

}  // namespace vorna::core
