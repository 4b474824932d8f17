#include "vorna/embeddings/service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/embeddings/bert_encoder.h"

namespace vorna::embeddings {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& service_logger() {
  static const std::shared_ptr<spdlog::logger> log = vorna::get_logger("vorna.embeddings.service");
  return log;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// (c + 1) / 2: a raw cosine on the service's [0, 1] scale.
double normalized(double raw_cosine) { return (raw_cosine + 1.0) / 2.0; }

bool is_critical(const core::MemoryNode& node) { return node.sensitivity && *node.sensitivity == "critical"; }

std::vector<float> to_float32(const Embedding& vec) { return std::vector<float>(vec.begin(), vec.end()); }

// The float32 copy of `vec` scaled to unit length; a zero vector stays zero.
std::vector<float> unit_float32(const Embedding& vec) {
  std::vector<float> out = to_float32(vec);
  double sum = 0.0;
  for (float x : out) sum += static_cast<double>(x) * static_cast<double>(x);
  const auto norm = static_cast<float>(std::sqrt(sum));
  if (norm > 0.0f) {
    for (float& x : out) x /= norm;
  }
  return out;
}

// A node's own float32 vector widened to double, in a buffer reused across calls.
const Embedding& widened(const std::vector<float>& vec, Embedding& buffer) {
  buffer.assign(vec.begin(), vec.end());
  return buffer;
}

// The membership view and the node resolver of one search: the caller's id
// view and node map, or a map built from the candidates (keys view the
// candidates' own ids; nothing is copied but pointers).
struct CandidateSet {
  CandidateMap built_map;
  const IdSetView* ids = nullptr;
  const core::NodeMap* lookup = nullptr;
  std::optional<IdSetView> built_view;

  void use_given(const IdSetView* given_ids, const core::NodeMap* given_lookup) {
    ids = given_ids;
    lookup = given_lookup;
  }
  void reserve(std::size_t n) { built_map.reserve(n); }
  // `node` must stay where it is for the rest of the search.
  void add(const core::NodePtr& node) {
    built_map.insert_or_assign(std::string_view(node->id), CandidateRef{&node->id, &node});  // a later node wins
  }
  void finish_built() {
    built_view.emplace(built_map);
    ids = &*built_view;
  }
  // The record held under `id`: a node map's held record (a sealed node keeps
  // its placeholder), or the candidate itself; null when there is none.
  core::NodePtr resolve(const std::string& id) const {
    if (lookup != nullptr) return lookup->get_raw(id);
    auto it = built_map.find(std::string_view(id));
    return it == built_map.end() ? nullptr : *it->second.node;
  }
};

// Candidates scored from their own vectors against `query`, best first (a
// stable sort), at most `top_k`, each at least `threshold`.
ScoredNodes direct_scan(const Embedding& query, std::span<const core::NodePtr> candidates, std::int64_t top_k,
                        double threshold, const std::string* exclude_id) {
  ScoredNodes results;
  Embedding buffer;
  for (const core::NodePtr& node : candidates) {
    if (!node) continue;
    if (exclude_id != nullptr && node->id == *exclude_id) continue;
    if (!node->content_embedding) continue;
    const double sim = normalized(cosine_similarity(query, widened(*node->content_embedding, buffer)));
    if (sim >= threshold) results.emplace_back(node, sim);
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const ScoredNode& a, const ScoredNode& b) { return a.second > b.second; });
  if (static_cast<std::int64_t>(results.size()) > top_k) results.resize(static_cast<std::size_t>(top_k));
  return results;
}

// Union-find over positions 0 .. n-1 with full path compression, iterative,
// so that a parent chain of any length is safe.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : _parent(n) {
    for (std::size_t i = 0; i < n; ++i) _parent[i] = i;
  }
  std::size_t find(std::size_t x) {
    std::size_t root = x;
    while (_parent[root] != root) root = _parent[root];
    while (_parent[x] != root) {
      const std::size_t next = _parent[x];
      _parent[x] = root;
      x = next;
    }
    return root;
  }
  // The first one's group hangs below the second one's root.
  void unite(std::size_t a, std::size_t b) {
    const std::size_t root_a = find(a);
    const std::size_t root_b = find(b);
    if (root_a != root_b) _parent[root_a] = root_b;
  }

 private:
  std::vector<std::size_t> _parent;
};

}  // namespace

// ---- Construction and stores ----------------------------------------------------

EmbeddingService::EmbeddingService(EmbeddingProvider provider) : EmbeddingService(std::move(provider), Tuning{}) {}

EmbeddingService::EmbeddingService(EmbeddingProvider provider_, Tuning tuning)
    : provider(std::move(provider_)),
      _tuning(std::move(tuning)),
      _ann_index(_tuning.ef_query, _tuning.min_size, _tuning.probe) {}

EmbeddingService::~EmbeddingService() {
  std::lock_guard guard(_ann_thread_mutex);
  if (_ann_thread.joinable()) {
    _ann_thread.request_stop();
    _ann_thread.join();
  }
}

Json EmbeddingService::seed_path_state() const {
  const std::int64_t exact = _seed_exact_count.load();
  const std::int64_t approx = _seed_approx_count.load();
  std::string mode;
  if (exact != 0 && approx != 0) {
    mode = "mixed";
  } else if (approx != 0) {
    mode = "approximate";
  } else if (exact != 0) {
    mode = "exact";
  } else {
    mode = "none";
  }
  Json state = Json::object();
  state["mode"] = mode;
  state["exact_queries"] = exact;
  state["approximate_queries"] = approx;
  return state;
}

std::optional<std::string> EmbeddingService::retrieval_path() const {
  std::string mode = seed_path_state()["mode"].get<std::string>();
  if (mode == "none") return std::nullopt;
  return mode;
}

// ---- Background index build -------------------------------------------------------

void EmbeddingService::build_ann_index_background() {
  if (_ann_build_in_progress.load()) return;
  if (static_cast<std::int64_t>(_embedding_matrix.count()) < _ann_index.min_size()) return;
  if (_ann_index.is_usable()) return;
  // Two callers may pass the tests above together; only one takes the flag.
  // The index's own running mark stays the guard against two builds.
  bool idle = false;
  if (!_ann_build_in_progress.compare_exchange_strong(idle, true)) return;
  try {
    service_logger()->info("[S865] Starting background ANN build ({} embeddings)...", _embedding_matrix.count());
    std::lock_guard guard(_ann_thread_mutex);
    // The previous build thread has cleared the flag as its last act, so
    // this join only waits for it to return.
    if (_ann_thread.joinable()) _ann_thread.join();
    _ann_thread = std::jthread([this](std::stop_token stop) { run_ann_build(std::move(stop)); });
  } catch (const std::system_error& e) {
    _ann_build_in_progress.store(false);
    throw vorna::Error(std::string("cannot start the ann-build thread: ") + e.what());
  } catch (...) {
    _ann_build_in_progress.store(false);
    throw;
  }
}

// The build is background work: it sits below every pool a recall runs on.
static_assert(EmbeddingService::ANN_BUILD_THREAD_NICE > RERANK_THREAD_NICE);

void EmbeddingService::run_ann_build(std::stop_token stop) noexcept {
  try {
    set_thread_name("ann-build");
    // The build yields the cores to recalls. In the idle scheduling class
    // its threads (the inserting threads inherit it) never keep a recall's
    // thread from a core, and the recall's parallel stretches leave it a
    // third of the cores while it runs, so that it keeps its pace beside a
    // client that never pauses. Where the class is refused it runs at the
    // lowest nice value, which lets a thread of its run on for its slice
    // when a recall's thread wakes, and so a share of its threads in
    // proportion to the recalls' scans, query embeddings and rerankings in
    // flight waits for those instead (BuildYield).
    lower_thread_priority(ANN_BUILD_THREAD_NICE);
    const bool idle = enter_idle_scheduling();
    _ann_build_idle.store(idle);
    const CoresLent lent(idle ? usable_cores() / ANN_BUILD_CORES_SHARE : 0);
    const auto start = Clock::now();
    // Until the index is built, a store this large answers text searches
    // by scanning it whole: a narrow copy of the rows makes those scans
    // read a quarter of the bytes, and goes once the build ends.
    if (static_cast<std::int64_t>(_embedding_matrix.count()) >= _tuning.min_pool_seeds) {
      _embedding_matrix.keep_narrow_rows(true);
    }
    const bool built = _ann_index.build(_embedding_matrix, stop, !idle);
    // A build the stop cut short built nothing: it must not read as one
    // that ended (a build declined for want of vectors or of the library
    // ends as complete, with nothing to wait for).
    if (!built && stop.stop_requested()) {
      service_logger()->info("[S865] Background ANN build stopped: {:.1f}s, no index built",
                             seconds_between(start, Clock::now()));
    } else {
      service_logger()->info("[S865] Background ANN build complete: {:.1f}s, {} clusters",
                             seconds_between(start, Clock::now()), _ann_index.cluster_count());
    }
  } catch (const std::exception& e) {
    try {
      service_logger()->warn("[S865] Background ANN build failed: {}", e.what());
    } catch (...) {  // nothing may escape the thread; the flag is cleared below
    }
  } catch (...) {
    try {
      service_logger()->warn("[S865] Background ANN build failed: unknown error");
    } catch (...) {  // as above
    }
  }
  try {
    _embedding_matrix.keep_narrow_rows(false);
  } catch (...) {  // nothing may escape the thread; the flag is cleared below
  }
  _ann_build_in_progress.store(false);
}

// ---- Provider ----------------------------------------------------------------------

int EmbeddingService::dimension() const { return provider.dimension(); }

std::string EmbeddingService::model_name() const { return provider.model_name(); }

Embedding EmbeddingService::embed_text(const std::string& text) const { return provider.embed(text); }

void EmbeddingService::prepare_text_search(const std::string& query, std::int64_t top_k) const {
  const Embedding embedding = provider.embed(query);
  if (top_k <= 0 || _embedding_matrix.count() == 0) return;
  // From this size the search asks the index once it is usable.
  if (static_cast<std::int64_t>(_embedding_matrix.count()) >= _tuning.min_pool_seeds && _ann_index.is_usable()) return;
  // A running index build gives the cores to this scan.
  const BuildYield::Mark scanning(_ann_index.build_yield());
  const auto start = Clock::now();
  _embedding_matrix.prescan(unit_float32(embedding), top_k);
  service_logger()->debug(
      "[prepare_text_search] prescan took {:.3f}s; scans through the narrow rows so far: {} answered, {} not settled",
      seconds_between(start, Clock::now()), _embedding_matrix.narrow_scans(), _embedding_matrix.narrow_fallbacks());
}

// ---- Node vectors --------------------------------------------------------------------

void EmbeddingService::store_vector(core::MemoryNode& node, std::vector<float> vec) {
  // The record the attached graph holds for this id. A sealed node read
  // through the graph is an opened copy, so the vector goes on the held
  // record as well; a stub is paged in before it is changed in place, and a
  // stub that cannot be paged in is left alone.
  core::NodePtr held;
  if (_graph != nullptr && _graph->contains(node.id)) {
    held = _graph->node_map().get_raw(node.id);
    if (held && !held->is_materialized()) {
      _graph->_ensure_materialized(node.id);
      held = _graph->node_map().get_raw(node.id);
      if (held && !held->is_materialized()) held = nullptr;
    }
  }
  node.content_embedding = std::move(vec);
  if (held) {
    if (held.get() != &node) held->content_embedding = node.content_embedding;
    _graph->mark_node_for_persist(node.id);
  }
  _embedding_matrix.add(node.id, *node.content_embedding);
  _ann_index.notify_added(node.id, *node.content_embedding);
}

bool EmbeddingService::embed_node(core::MemoryNode& node, bool force) {
  if (is_critical(node)) return false;
  if (core::is_unreadable(std::string_view(node.content))) return false;
  if (node.content_embedding && !force) {
    if (_embedding_matrix.has(node.id)) return false;
    _embedding_matrix.add(node.id, *node.content_embedding);
    _ann_index.notify_added(node.id, *node.content_embedding);
    return false;
  }
  store_vector(node, to_float32(provider.embed(node.content)));
  return true;
}

std::optional<std::vector<float>> EmbeddingService::content_vector(const core::MemoryNode& node) const {
  if (is_critical(node)) return std::nullopt;
  if (core::is_unreadable(std::string_view(node.content))) return std::nullopt;
  return to_float32(provider.embed(node.content));
}

std::int64_t EmbeddingService::embed_nodes(std::span<const core::NodePtr> nodes, bool force,
                                           std::int64_t batch_size) {
  std::vector<core::MemoryNode*> selected;
  for (const core::NodePtr& node : nodes) {
    if (!node || is_critical(*node)) continue;
    if (core::is_unreadable(std::string_view(node->content))) continue;
    if (force || !node->content_embedding) selected.push_back(node.get());
  }
  if (selected.empty()) return 0;
  if (batch_size == 0) throw InvalidValueError("batch_size must not be zero");
  if (batch_size < 0) return 0;

  const auto step = static_cast<std::size_t>(batch_size);
  std::int64_t count = 0;
  for (std::size_t start = 0; start < selected.size(); start += step) {
    const std::size_t end = std::min(selected.size(), start + step);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(selected[i]->content);
    const std::vector<Embedding> vectors = provider.embed_batch(texts);
    const std::size_t paired = std::min(vectors.size(), end - start);
    for (std::size_t i = 0; i < paired; ++i) {
      store_vector(*selected[start + i], to_float32(vectors[i]));
      ++count;
    }
  }
  return count;
}

std::int64_t EmbeddingService::build_matrix_from_nodes(std::span<const core::NodePtr> nodes) {
  std::int64_t count = 0;
  for (const core::NodePtr& node : nodes) {
    if (!node || !node->content_embedding) continue;
    _embedding_matrix.add(node->id, *node->content_embedding);
    ++count;
  }
  return count;
}

void EmbeddingService::notify_node_removed(std::string_view node_id) {
  // The index first: its graph still routes through the node, and keeps a
  // copy of the node's row for that while the matrix holds it.
  _ann_index.notify_removed(node_id);
  _embedding_matrix.remove(node_id);
}

// ---- Similarity -------------------------------------------------------------------------

double EmbeddingService::similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const {
  if (!node_a.content_embedding) throw InvalidValueError("Node " + node_a.id + " has no embedding");
  if (!node_b.content_embedding) throw InvalidValueError("Node " + node_b.id + " has no embedding");
  if (auto raw = _embedding_matrix.similarity_between(node_a.id, node_b.id)) return normalized(*raw);
  Embedding a;
  Embedding b;
  return normalized(cosine_similarity(widened(*node_a.content_embedding, a), widened(*node_b.content_embedding, b)));
}

double EmbeddingService::similarity_to_text(const core::MemoryNode& node, const std::string& text) const {
  if (!node.content_embedding) throw InvalidValueError("Node " + node.id + " has no embedding");
  const Embedding text_vec = provider.embed(text);
  Embedding own;
  return normalized(cosine_similarity(widened(*node.content_embedding, own), text_vec));
}

ScoredNodes EmbeddingService::find_similar(const core::MemoryNode& query_node,
                                           std::span<const core::NodePtr> candidates, std::int64_t top_k,
                                           double threshold, bool exclude_self, const IdSetView* candidate_ids,
                                           const core::NodeMap* node_lookup) {
  if (!query_node.content_embedding) {
    throw InvalidValueError("Query node " + query_node.id + " has no embedding");
  }
  if (top_k <= 0) return {};
  const std::optional<std::vector<float>> query_vec = _embedding_matrix.get_vector(query_node.id);
  if (!query_vec || _embedding_matrix.count() == 0) {
    Embedding query;
    return direct_scan(widened(*query_node.content_embedding, query), candidates, top_k, threshold,
                       exclude_self ? &query_node.id : nullptr);
  }

  CandidateSet set;
  if (candidate_ids == nullptr || node_lookup == nullptr) {
    set.reserve(candidates.size());
    for (const core::NodePtr& node : candidates) {
      if (!node || !node->content_embedding) continue;
      if (exclude_self && node->id == query_node.id) continue;
      set.add(node);
    }
    set.finish_built();
  } else {
    set.use_given(candidate_ids, node_lookup);
  }
  if (set.ids->empty()) return {};

  const std::int64_t fetch_k = exclude_self ? top_k + 1 : top_k;
  bool approximate = false;
  ScoredPairs pairs;
  if (static_cast<std::int64_t>(_embedding_matrix.count()) >= _ann_index.min_size()) {
    if (_ann_index.needs_rebuild()) build_ann_index_background();
    if (_ann_index.is_usable()) {
      approximate = true;
      pairs = _ann_index.search(*query_vec, _embedding_matrix, fetch_k, *set.ids, ANN_EF_KNN);
    }
  }
  if (!approximate) pairs = _embedding_matrix.similarity_to_vector(*query_vec, *set.ids, fetch_k);

  ScoredNodes results;
  for (const auto& [node_id, raw] : pairs) {
    if (exclude_self && node_id == query_node.id) continue;
    const double sim = normalized(raw);
    if (sim >= threshold) {
      core::NodePtr node = set.resolve(node_id);
      // The exact path also wants the record's own vector; the approximate
      // path takes the index's word for it.
      if (node && (approximate || node->content_embedding)) results.emplace_back(std::move(node), sim);
    }
    if (static_cast<std::int64_t>(results.size()) >= top_k) break;
  }
  return results;
}

// ---- Text search ------------------------------------------------------------------------

ScoredNodes EmbeddingService::search_by_text(const std::string& query, std::span<const core::NodePtr> candidates,
                                             std::int64_t top_k, double threshold,
                                             const IdSetView* candidate_ids, const core::NodeMap* node_lookup) {
  if (top_k <= 0) return {};
  const auto start = Clock::now();
  service_logger()->debug("[search_by_text] embedding query...");
  const Embedding query_embedding = provider.embed(query);
  service_logger()->debug("[search_by_text] embed() took {:.3f}s", seconds_between(start, Clock::now()));

  if (_embedding_matrix.count() == 0) return direct_scan(query_embedding, candidates, top_k, threshold, nullptr);
  const std::vector<float> query_vec = unit_float32(query_embedding);

  const auto set_start = Clock::now();
  CandidateSet set;
  if (candidate_ids != nullptr && node_lookup != nullptr) {
    set.use_given(candidate_ids, node_lookup);
    service_logger()->debug("[S869] candidate_set (fast): {} in {:.6f}s", set.ids->size(),
                           seconds_between(set_start, Clock::now()));
  } else {
    // has() per candidate, under the matrix's own lock: a vector added
    // meanwhile gives the answer of a search a moment earlier or later.
    set.reserve(candidates.size());
    for (const core::NodePtr& node : candidates) {
      if (node && _embedding_matrix.has(node->id)) set.add(node);
    }
    set.finish_built();
    service_logger()->debug("[S865] candidate_set: {}/{} in {:.3f}s", set.ids->size(), candidates.size(),
                           seconds_between(set_start, Clock::now()));
  }
  if (set.ids->empty()) return direct_scan(query_embedding, candidates, top_k, threshold, nullptr);

  auto resolve = [&](const ScoredPairs& pairs) {
    ScoredNodes results;
    for (const auto& [node_id, raw] : pairs) {
      const double sim = normalized(raw);
      if (sim >= threshold) {
        if (core::NodePtr node = set.resolve(node_id)) results.emplace_back(std::move(node), sim);
      }
      if (static_cast<std::int64_t>(results.size()) >= top_k) break;
    }
    return results;
  };

  bool approximate = false;
  if (static_cast<std::int64_t>(_embedding_matrix.count()) >= _tuning.min_pool_seeds) {
    if (_ann_index.needs_rebuild()) build_ann_index_background();
    if (_ann_index.is_usable()) {
      approximate = true;
    } else {
      service_logger()->debug("[S865] ANN not usable, falling through to brute force");
    }
  }

  if (approximate) {
    const auto search_start = Clock::now();
    const ScoredPairs pairs = _ann_index.search(query_vec, _embedding_matrix, top_k, *set.ids);
    const auto search_end = Clock::now();
    const double search_seconds = seconds_between(search_start, search_end);
    service_logger()->debug("[S865] ANN search took {:.3f}s", search_seconds);
    ScoredNodes results = resolve(pairs);
    const auto resolve_end = Clock::now();
    service_logger()->debug("[S917] ANN={:.3f}s resolve={:.3f}s total={:.3f}s (path=ANN, results={})", search_seconds,
                           seconds_between(search_end, resolve_end), seconds_between(start, resolve_end),
                           results.size());
    _seed_approx_count.fetch_add(1);
    return results;
  }

  _seed_exact_count.fetch_add(1);  // before the scan: a scan that fails is counted too
  const auto scan_start = Clock::now();
  const ScoredPairs pairs = [&] {
    const BuildYield::Mark scanning(_ann_index.build_yield());
    return _embedding_matrix.similarity_to_vector(query_vec, *set.ids, top_k);
  }();
  service_logger()->debug("[S865] Brute-force similarity took {:.3f}s", seconds_between(scan_start, Clock::now()));
  return resolve(pairs);
}

// ---- Embedding clusters -----------------------------------------------------------------

std::vector<std::vector<core::NodePtr>> EmbeddingService::find_clusters(std::span<const core::NodePtr> nodes,
                                                                        double similarity_threshold) const {
  std::vector<core::NodePtr> embedded;
  for (const core::NodePtr& node : nodes) {
    if (node && node->content_embedding) embedded.push_back(node);
  }
  if (embedded.empty()) return {};

  // One union-find position per distinct id; a node listed twice shares it.
  std::unordered_map<std::string, std::size_t> position;
  std::vector<std::size_t> slot_of(embedded.size());
  std::vector<std::string> node_ids;
  node_ids.reserve(embedded.size());
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    slot_of[i] = position.try_emplace(embedded[i]->id, position.size()).first->second;
    node_ids.push_back(embedded[i]->id);
  }
  DisjointSets forest(position.size());

  const auto [sim_matrix, valid_ids] = _embedding_matrix.pairwise_similarity(node_ids);
  const std::size_t n = embedded.size();
  if (valid_ids.size() == n) {
    // Every embedded node has a row, so valid_ids[i] is embedded[i]'s id.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (normalized(static_cast<double>(sim_matrix.at(i, j))) >= similarity_threshold) {
          forest.unite(slot_of[i], slot_of[j]);
        }
      }
    }
  } else {
    std::vector<Embedding> vectors(n);
    for (std::size_t i = 0; i < n; ++i) {
      vectors[i].assign(embedded[i]->content_embedding->begin(), embedded[i]->content_embedding->end());
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (normalized(cosine_similarity(vectors[i], vectors[j])) >= similarity_threshold) {
          forest.unite(slot_of[i], slot_of[j]);
        }
      }
    }
  }

  std::vector<std::vector<core::NodePtr>> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = forest.find(slot_of[i]);
    auto [it, added] = group_of_root.try_emplace(root, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(embedded[i]);
  }
  return groups;
}

// ---- Factory ------------------------------------------------------------------------------

std::unique_ptr<EmbeddingService> create_embedding_service(std::string_view provider_type,
                                                           std::optional<std::string> model_name,
                                                           const ProviderArgs& args) {
  return std::make_unique<EmbeddingService>(create_embedding_provider(provider_type, std::move(model_name), args));
}

}  // namespace vorna::embeddings
