// The merge engine's half of the consolidation agent: candidates, the merge
// pass of a cycle, merges in place, the re-embedding of survivors, flash
// merges of new nodes and the continuous optimizer's increment.
//
// Locking: _merge_mutex around each whole merge, then the graph mutex for
// the graph work inside it; the index, the matrix and the provider lock
// themselves. Nothing is embedded and no n x n product is computed under
// the graph mutex, and no lock is held across _yield_for_rpc.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/agents/graph_walk.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/vector_math.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/core/policy.h"
#include "vorna/embeddings/service.h"
#include "vorna/events/bus.h"
#include "vorna/events/types.h"

namespace vorna::agents {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  // The static is initialised once, on first use, and C++ makes that initialisation thread-safe.
  // The corroboration pass asks for the same logger name, so both passes write under one heading.
  static const auto instance = get_logger("vorna.events.consolidation_agent");
  return instance;
}

// Log lines name a node by the first 8 characters of its id.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

// The two ids in ascending order, as one key.
std::string pair_key(const std::string& a, const std::string& b) {
  // Sorting makes the key independent of direction: ("b", "a") and ("a", "b") both give "a", the
  // separator, "b". The control character between them keeps ("ab", "c") and ("a", "bc") apart,
  // which plain concatenation would not.
  return a < b ? a + '\x1f' + b : b + '\x1f' + a;
}

// A content preview for the merge event: 50 code points, "..." when cut.
std::string content_cut(const std::string& content) {
  // The limit applies before the dots are added, so a cut preview can be 53 code points long while
  // content of exactly 50 comes back whole.
  if (utf8_length(content) <= 50) return content;
  return utf8_cut(content, 50) + "...";
}

// Writes one spec field of a node class by name. Throws ValidationError
// when the class refuses the value.
void store_spec_field(core::MemoryNode& node, const std::string& field_name, const Json& value) {
  // The reader is handed an object holding just this one field, so it may also report faults under
  // other paths. Those say nothing about the value being stored and are filtered out; a fault
  // whose path is field_name becomes the exception.
  core::FieldReader reader;
  node.read_fields_from(Json{{field_name, value}}, reader);
  std::vector<core::FieldError> faults;
  for (const core::FieldError& error : reader.errors()) {
    if (error.path == field_name) faults.push_back(error);
  }
  if (!faults.empty()) throw core::ValidationError(node.node_class().name, std::move(faults));
}

bool contains_text(const std::vector<std::string>& items, std::string_view text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

}  // namespace

// Returns the first reason that applies, or nothing when the node may be merged. Both candidate
// collectors test just whether a reason is present, so the order of the checks affects the text
// and not the outcome.
std::optional<std::string> ConsolidationAgent::_consolidation_immune_reason(const core::MemoryNode& node) const {
  if (node.provenance.origin_type == core::OriginType::KNOWLEDGE_PACKAGE) return "knowledge_package";
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION) return "speculation";
  if (contains_text(node.context.domain, "session_checkpoint")) return "session_checkpoint";
  if (contains_text(node.context.entities, "session_checkpoint")) return "session_checkpoint";
  return std::nullopt;
}

// Collects the nodes a standard merge pass and the corroboration pass work on: the cycle's dirty
// ids when it is incremental and has some, otherwise the whole graph. A node must be active,
// embedded, retrievable, not immune and at or above min_accessibility. The result follows the
// order of the walk; ranking is left to the callers.
std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::_get_merge_candidates() {
  std::vector<std::string> ids;
  {
    // The dirty ids are copied out and _merge_mutex is released before the walk, so a long scan
    // does not hold up merges on other threads. The nodes returned may therefore change state
    // before they are used, which is why _perform_merge checks them again.
    std::lock_guard merge_guard(_merge_mutex);
    if (_cycle_is_incremental.load(std::memory_order_relaxed) && _cycle_dirty_ids && !_cycle_dirty_ids->empty()) {
      ids.assign(_cycle_dirty_ids->begin(), _cycle_dirty_ids->end());
    }
  }
  // An incremental cycle whose dirty set is missing or empty ends up here with no ids and scans
  // the whole graph, exactly as a full cycle does.
  const bool whole_graph = ids.empty();
  if (whole_graph) ids = snapshot_node_ids(*graph);
  std::vector<NodePtr> candidates;
  walk_ids_in_chunks(*graph, ids, {.chunk_size = consolidation::SCAN_CHUNK}, [&](const std::string& id) {
    // A dirty id is looked up as the graph holds it (paging a stub in);
    // the whole-graph walk reads what the node map holds, so a stub (no
    // embedding) is no candidate until it is paged in.
    const NodePtr node = whole_graph ? graph->get_node_thin(id) : graph->get_node(id);
    if (!node) return;
    if (node->state != core::NodeState::ACTIVE || !node->content_embedding || !node->is_retrievable()) return;
    if (_consolidation_immune_reason(*node)) return;
    if (node->accessibility < min_accessibility) return;
    candidates.push_back(node);
  });
  // This is a store and not an addition, so the gauge shows the latest collection. It counts the
  // nodes that passed the filters, not the ids that were walked.
  _nodes_scanned.store(static_cast<std::int64_t>(candidates.size()), std::memory_order_relaxed);
  return candidates;
}

// Maps cosine from [-1, 1] to [0, 1], the same scale the index path and the matrix path use: -1
// gives 0, 0 gives 0.5 and 0.8 gives 0.9. A threshold compared with a raw cosine would mean
// something quite different.
double ConsolidationAgent::_calculate_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const {
  // A missing vector scores 0.0, the bottom of the scale, whereas two unrelated vectors land near
  // 0.5. Without evidence the pair thus ranks as low as opposite vectors do.
  if (!node_a.content_embedding || !node_b.content_embedding) return 0.0;
  const std::vector<double> a(node_a.content_embedding->begin(), node_a.content_embedding->end());
  const std::vector<double> b(node_b.content_embedding->begin(), node_b.content_embedding->end());
  return (cosine_similarity(a, b) + 1.0) / 2.0;
}

// ---- Deep candidates --------------------------------------------------------------

std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::_get_deep_candidates() {
  // One reading of the clock serves the whole scan, so every node's age is measured against the
  // same instant and the scores stay comparable however long the walk takes.
  const Timestamp now = _clock.now();
  const double min_age_seconds = consolidation::DEEP_MIN_NODE_AGE_HOURS * 3600.0;
  std::vector<std::pair<double, NodePtr>> scored;
  walk_node_ids_in_chunks(*graph, {.chunk_size = consolidation::SCAN_CHUNK}, [&](const std::string& id) {
    // As the whole-graph walk of the standard collector: a stub carries no
    // embedding and is no candidate until it is paged in.
    const NodePtr node = graph->get_node_thin(id);
    if (!node) return;
    if (node->state != core::NodeState::ACTIVE || !node->content_embedding || !node->is_retrievable()) return;
    if (_consolidation_immune_reason(*node)) return;
    if (node->accessibility < min_accessibility) return;
    const double age_seconds = now.seconds_since(node->temporal.created_at);
    if (age_seconds < min_age_seconds) return;
    const std::int64_t access_count = node->temporal.access_count;
    // Nodes that have been read often are left out altogether. The gate also keeps access_count
    // below the divisor used further down, so access_score is above 0 for every node that gets
    // scored.
    if (access_count >= consolidation::DEEP_MAX_ACCESS_COUNT) return;
    // Age counts in full from 168 hours (one week) on, and older nodes gain nothing more; 84 hours
    // would give 0.5.
    const double age_score = std::min(1.0, age_seconds / 3600.0 / 168.0);
    const double access_score =
        1.0 - std::min(1.0, static_cast<double>(access_count) / static_cast<double>(consolidation::DEEP_MAX_ACCESS_COUNT));
    const double salience_score = 1.0 - node->salience.score;
    // The weights add up to 1, with old, rarely read and low-salience nodes ranking first. A node
    // two weeks old, never read and with salience 0.5 scores 0.5 * 1 + 0.3 * 1 + 0.2 * 0.5 = 0.9.
    scored.emplace_back(0.5 * age_score + 0.3 * access_score + 0.2 * salience_score, node);
  });
  // Highest score first, and the stable sort leaves equal scores in walk order. The order matters
  // because the merge pass may cut the tail of this list, and its matrix path starts from the
  // front.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& left, const auto& right) { return left.first > right.first; });
  std::vector<NodePtr> candidates;
  candidates.reserve(scored.size());
  for (auto& entry : scored) candidates.push_back(std::move(entry.second));
  _nodes_scanned.store(static_cast<std::int64_t>(candidates.size()), std::memory_order_relaxed);
  return candidates;
}

bool ConsolidationAgent::_validate_deep_merge_pair(const NodePtr& node_a, const NodePtr& node_b) {
  // One node of sufficient age is enough, so a recent memory may be folded together with an old
  // one while two recent ones are left alone. The creation times are read under the graph mutex
  // because a merge in place can move a survivor's created_at back.
  const Timestamp now = _clock.now();
  const double requirement = consolidation::DEEP_AGE_REQUIREMENT_HOURS * 3600.0;
  std::lock_guard guard(graph->access_mutex());
  return now.seconds_since(node_a->temporal.created_at) >= requirement ||
         now.seconds_since(node_b->temporal.created_at) >= requirement;
}

// ---- Neighbour-index pairs --------------------------------------------------------

std::optional<std::vector<ConsolidationAgent::MergePair>> ConsolidationAgent::_try_ann_pair_collection(
    const std::vector<NodePtr>& candidates, double threshold) {
  // The return value has two kinds of "nothing". No value means the index could not be used, and
  // the caller falls back to the full matrix; an empty list means the index was searched and found
  // no pair, and the caller then merges nothing.
  if (!_embedding_service) return std::nullopt;
  embeddings::HNSWIndex& ann = _embedding_service->ann_index();
  const embeddings::EmbeddingMatrix& matrix = _embedding_service->embedding_matrix();
  if (!ann.is_usable()) return std::nullopt;
  if (candidates.size() < consolidation::ANN_MIN_CANDIDATES_FOR_USE) return std::nullopt;

  // The candidates that carry an embedding, in candidate order.
  std::vector<NodePtr> ordered;
  // cand_map turns a neighbour's id back into its node, while cand_ids confines the index search
  // to this pass's candidates. Both are filled together, and the emplace result keeps a repeated
  // id from entering `ordered` twice.
  std::unordered_map<std::string, NodePtr> cand_map;
  embeddings::NodeIdSet cand_ids;
  for (std::size_t start = 0; start < candidates.size(); start += consolidation::SCAN_CHUNK) {
    const std::size_t end = std::min(candidates.size(), start + consolidation::SCAN_CHUNK);
    std::lock_guard guard(graph->access_mutex());
    for (std::size_t i = start; i < end; ++i) {
      const NodePtr& node = candidates[i];
      if (!node->content_embedding) continue;
      if (cand_map.emplace(node->id, node).second) {
        ordered.push_back(node);
        cand_ids.insert(node->id);
      }
    }
  }
  // A single id has no possible partner among the candidates, so the answer is left to the
  // caller's other path.
  if (cand_ids.size() < 2) return std::nullopt;

  // The index and the matrix lock themselves; no graph lock is held here.
  std::unordered_set<std::string> seen_pairs;
  std::vector<MergePair> pairs;
  for (const NodePtr& node : ordered) {
    const std::string& node_id = node->id;
    // The query vector comes from the service's matrix and not from the node, so a candidate whose
    // id the matrix does not hold starts no search of its own. It can still turn up as a neighbour
    // of another candidate if the index returns it.
    const std::optional<std::vector<float>> query = matrix.get_vector(node_id);
    if (!query) continue;
    embeddings::ScoredPairs results;
    try {
      results = ann.search(*query, matrix, consolidation::ANN_TOP_K_PER_CANDIDATE, &cand_ids);
    } catch (const std::exception& error) {
      // A failed search costs this one candidate its query. The others go on, and their searches
      // may still pair with it.
      logger()->debug("ANN search failed for {}: {}", short_id(node_id), error.what());
      continue;
    }
    for (const auto& [neighbor_id, raw_similarity] : results) {
      if (neighbor_id == node_id) continue;
      // Raw cosine is moved onto the [0, 1] scale of `threshold` before the test: 0.9 becomes
      // 0.95.
      const double normalized = (static_cast<double>(raw_similarity) + 1.0) / 2.0;
      if (normalized < threshold) continue;
      const std::string key = pair_key(node_id, neighbor_id);
      // Two close nodes tend to find each other, so a pair can come up once from each side. The
      // key has no direction, so the second sighting is dropped and the similarity found first is
      // kept.
      if (!seen_pairs.insert(key).second) continue;
      const auto found = cand_map.find(neighbor_id);
      if (found != cand_map.end()) pairs.push_back(MergePair{node, found->second, normalized});
    }
  }
  // The strongest pairs come first because the caller takes them greedily and uses a node once per
  // pass. With A-B at 0.97 and B-C at 0.95, A-B is tried and B-C is then skipped, as B is taken.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const MergePair& left, const MergePair& right) { return left.similarity > right.similarity; });
  return pairs;
}

// ---- The merge pass ---------------------------------------------------------------

void ConsolidationAgent::_merge_similar_nodes() {
  // The mode is read once, so the collector, the threshold, the merge limit and the pair check all
  // belong to the same mode even if _mode changes during the pass. Candidates are ranked, capped,
  // paired through the index or the full matrix, and handed to _perform_merge until the limit or a
  // stop request.
  const bool is_deep = _mode.load(std::memory_order_relaxed) == ConsolidationMode::DEEP;
  std::vector<NodePtr> candidates = is_deep ? _get_deep_candidates() : _get_merge_candidates();
  const double threshold = is_deep ? consolidation::DEEP_MERGE_THRESHOLD : merge_threshold;
  const std::int64_t max_merges = is_deep ? consolidation::DEEP_MAX_MERGES : max_merges_per_cycle;

  // Attention order and focus count from one context. The relevance reads
  // the nodes' domains, so it is taken per chunk under the graph mutex; the
  // stable sort then runs without it. Without an allocator every relevance
  // is 1.0 and the order stays.
  std::int64_t focused = 0;
  if (_attention_allocator) {
    const std::shared_ptr<const AttentionContext> context = _get_attention_context();
    std::vector<double> relevance(candidates.size(), 1.0);
    for (std::size_t start = 0; start < candidates.size(); start += consolidation::SCAN_CHUNK) {
      const std::size_t end = std::min(candidates.size(), start + consolidation::SCAN_CHUNK);
      std::lock_guard guard(graph->access_mutex());
      for (std::size_t i = start; i < end; ++i) {
        relevance[i] = _attention_relevance(*candidates[i], context.get());
        if (relevance[i] > 0.0) ++focused;
      }
    }
    // Positions are sorted instead of nodes, so each relevance is computed once under the mutex
    // and the comparator needs no lock. Relevances {0.2, 0.9, 0.2} give the order {1, 0, 2}: the
    // tie keeps its earlier order.
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t left, std::size_t right) { return relevance[left] > relevance[right]; });
    std::vector<NodePtr> sorted;
    sorted.reserve(candidates.size());
    for (std::size_t i : order) sorted.push_back(candidates[i]);
    candidates = std::move(sorted);
  }
  // The workspace order reads only ids.
  candidates = _prioritize_by_workspace(std::move(candidates));
  // Stored before the early returns below, so the gauge describes this pass even when nothing gets
  // merged. Without an allocator it is 0.
  _attention_focused_count.store(focused, std::memory_order_relaxed);

  if (candidates.size() < 2) {
    logger()->debug("Not enough candidates for merge consideration");
    return;
  }
  const std::optional<double> rss_start_mb = consolidation::_get_process_rss_mb();
  if (consolidation::_ram_breaker_trips("Consolidation merge")) return;
  // The similarity matrix grows with the square of the candidate count, so twice the nodes cost
  // four times the memory. The cap applies in both modes, and since the list is already ranked it
  // cuts the lowest-ranked nodes.
  if (candidates.size() > consolidation::DEEP_MAX_CANDIDATES) {
    logger()->info("Consolidation: capping candidates {} -> {} (RAM-bounded matmul)", candidates.size(),
                   consolidation::DEEP_MAX_CANDIDATES);
    candidates.resize(consolidation::DEEP_MAX_CANDIDATES);
  }
  if (rss_start_mb) {
    logger()->debug("Consolidation merge cycle start: RSS={:.0f} MB, candidates={}", *rss_start_mb,
                    candidates.size());
  }

  std::unordered_set<std::string> merged_ids;
  std::int64_t merges_done = 0;
  // Both ids are marked whatever _perform_merge returns, so a pair it refuses is not offered again
  // and neither node is tried with another partner in this pass.
  const auto attempt = [&](const NodePtr& node_a, const NodePtr& node_b, double similarity) {
    const NodePtr gamma = _perform_merge(node_a, node_b, similarity);
    merged_ids.insert(node_a->id);
    merged_ids.insert(node_b->id);
    ++merges_done;
    if (is_deep && gamma) {
      // _perform_merge holds _merge_mutex for its whole run and has released it by the time it
      // returns, so the lock can be taken here for the shared list. Taking it around the call
      // instead would lock the same mutex twice on one thread.
      std::lock_guard guard(_merge_mutex);
      _deep_gamma_nodes.push_back(gamma);
    }
  };
  const auto stop_requested = [&] {
    if (!_stop_event.is_set()) return false;
    logger()->info("Merge loop interrupted by shutdown ({} merges done)", merges_done);
    return true;
  };

  const std::optional<std::vector<MergePair>> ann_pairs = _try_ann_pair_collection(candidates, threshold);
  if (ann_pairs) {
    for (const MergePair& pair : *ann_pairs) {
      if (merges_done >= max_merges) break;
      if (stop_requested()) break;
      // The pairs were all collected before the first merge, so a later one may name a node that
      // an earlier attempt has already used.
      if (merged_ids.contains(pair.node_a->id) || merged_ids.contains(pair.node_b->id)) continue;
      _pairs_compared.fetch_add(1, std::memory_order_relaxed);
      if (is_deep && !_validate_deep_merge_pair(pair.node_a, pair.node_b)) continue;
      attempt(pair.node_a, pair.node_b, pair.similarity);
    }
  } else {
    // The vectors are copied under the graph mutex (per chunk) and
    // multiplied without it. A candidate whose vector went meanwhile gets a
    // zero row, which reaches no threshold above 0.5.
    std::vector<std::vector<double>> embeddings_list(candidates.size());
    std::size_t dimension = 0;
    for (std::size_t start = 0; start < candidates.size(); start += consolidation::SCAN_CHUNK) {
      const std::size_t end = std::min(candidates.size(), start + consolidation::SCAN_CHUNK);
      std::lock_guard guard(graph->access_mutex());
      for (std::size_t i = start; i < end; ++i) {
        const auto& vector = candidates[i]->content_embedding;
        if (!vector) continue;
        embeddings_list[i].assign(vector->begin(), vector->end());
        // The length of the first vector found serves for all the placeholder rows. If no
        // candidate has a vector any more it stays 0, and the rows are left empty.
        if (dimension == 0) dimension = vector->size();
      }
    }
    for (auto& row : embeddings_list) {
      if (row.empty() && dimension != 0) row.assign(dimension, 0.0);
    }
    const embeddings::FloatMatrix sim_matrix = embeddings::batch_pairwise_similarity(embeddings_list);
    const std::size_t n = candidates.size();
    // Candidate k's membership of merged_ids, by position (the ids are
    // distinct), so the n(n - 1) / 2 reads hash no id.
    std::vector<char> used(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (merges_done >= max_merges) break;
      if (stop_requested()) break;
      _yield_for_rpc();
      // The matrix path goes through candidates in rank order and takes the first partner over the
      // threshold, not the best one. A high-ranking node thus chooses first, unlike the index
      // path, where the strongest pair does.
      if (used[i]) continue;
      std::int64_t compared = 0;
      // Starting at i + 1 visits each unordered pair once and leaves out the diagonal, where a
      // node would match itself. Four candidates give 6 pairs.
      for (std::size_t j = i + 1; j < n; ++j) {
        if (merges_done >= max_merges) break;
        // After an attempt node i is spent, so the rest of its row has nothing to offer and the
        // outer loop moves on to the next candidate.
        if (used[i]) break;
        if (used[j]) continue;
        ++compared;
        const double similarity = (static_cast<double>(sim_matrix.at(i, j)) + 1.0) / 2.0;
        if (similarity < threshold) continue;
        if (is_deep && !_validate_deep_merge_pair(candidates[i], candidates[j])) continue;
        attempt(candidates[i], candidates[j], similarity);
        used[i] = 1;
        used[j] = 1;
      }
      // The row's count is added in one step, so the shared atomic is touched once per candidate
      // and not once per pair.
      _pairs_compared.fetch_add(compared, std::memory_order_relaxed);
    }
  }

  if (rss_start_mb) {
    const std::optional<double> rss_end_mb = consolidation::_get_process_rss_mb();
    if (rss_end_mb) {
      logger()->debug("Consolidation merge cycle end: RSS={:.0f} MB (delta={:+.0f} MB), merges={}", *rss_end_mb,
                      *rss_end_mb - *rss_start_mb, merges_done);
    }
  }
}

// ---- Evidence ---------------------------------------------------------------------

void ConsolidationAgent::_note_prefix_only_evidence(const core::MemoryNode& node_a, const core::MemoryNode& node_b) {
  // Reports merges whose similarity rests on the opening of a long text. It counts and logs the
  // case and does not prevent the merge; the cheap length test comes first, so the texts are split
  // into tokens for long content alone.
  const std::size_t length_a = utf8_length(node_a.content);
  const std::size_t length_b = utf8_length(node_b.content);
  if (std::max(length_a, length_b) <= static_cast<std::size_t>(consolidation::EMBED_EVIDENCE_CHARS)) return;
  _merges_on_prefix_evidence.fetch_add(1, std::memory_order_relaxed);
  const std::vector<std::string> split_a = py_split(node_a.content);
  const std::vector<std::string> split_b = py_split(node_b.content);
  const std::unordered_set<std::string> tokens_a(split_a.begin(), split_a.end());
  const std::unordered_set<std::string> tokens_b(split_b.begin(), split_b.end());
  std::size_t shared = 0;
  for (const std::string& token : tokens_a) shared += tokens_b.count(token);
  // The overlap is the shared distinct tokens over all distinct tokens. {a, b, c} and {b, c, d}
  // share 2 of 3 + 3 - 2 = 4, which gives 0.5. Two texts without tokens would divide 0 by 0, so
  // they are given 0.0.
  const std::size_t either = tokens_a.size() + tokens_b.size() - shared;
  const double overlap = either == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(either);
  logger()->debug(
      "Merge on prefix-only evidence: {} ({} chars) + {} ({} chars), full-content token overlap {:.3f} (embedder "
      "reads ~{} chars)",
      short_id(node_a.id), length_a, short_id(node_b.id), length_b, overlap, consolidation::EMBED_EVIDENCE_CHARS);
}

// Identical vectors for different texts would produce a perfect cosine that says nothing about
// meaning. Identical vectors for identical content are expected and pass. A missing vector or
// differing lengths also return false, because this test looks for one specific pattern and does
// not judge embeddings in general.
bool ConsolidationAgent::_embedding_evidence_is_corrupt(const core::MemoryNode& node_a,
                                                        const core::MemoryNode& node_b) {
  if (!node_a.content_embedding || !node_b.content_embedding) return false;
  const std::vector<float>& a = *node_a.content_embedding;
  const std::vector<float>& b = *node_b.content_embedding;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The first differing component ends the comparison, so ordinary pairs cost little. The
    // content is compared last, after the vectors have matched in full.
    if (!(a[i] == b[i])) return false;  // NaN is unequal to everything
  }
  return node_a.content != node_b.content;
}

// ---- Merged form ------------------------------------------------------------------

std::pair<ConsolidationAgent::NodePtr, ConsolidationAgent::NodePtr> ConsolidationAgent::_pick_survivor(
    const NodePtr& node_a, const NodePtr& node_b) {
  // The longer content survives, measured in code points, and a tie goes to node_a. Argument order
  // therefore matters: the flash and optimizer paths pass the existing partner first, so it
  // outlives an equally long new node or anchor.
  if (utf8_length(node_a->content) < utf8_length(node_b->content)) return {node_b, node_a};
  return {node_a, node_b};
}

ConsolidationAgent::NodePtr ConsolidationAgent::_create_merged_node(const NodePtr& node_a, const NodePtr& node_b) {
  // _perform_merge makes the same call with the same arguments, so `primary` here is the node it
  // calls the survivor. The merged form is a scratch record: _absorb_in_place reads the combined
  // values from it, and the object itself is not added to the graph.
  const auto [primary, secondary] = _pick_survivor(node_a, node_b);
  const core::NodeClass& node_class = primary->node_class();
  NodePtr merged = node_class.factory();
  merged->content = primary->content;
  merged->content_embedding = primary->content_embedding;
  merged->memory_kind = primary->memory_kind;
  merged->state = core::NodeState::ACTIVE;
  merged->epistemic = primary->epistemic;
  merged->temporal = primary->temporal;
  merged->salience = primary->salience;
  merged->context = primary->context;
  merged->associations = primary->associations;
  merged->episodic_context = primary->episodic_context;
  // Both take the larger value, so a merge leaves the survivor no less accessible and no more
  // prone to decay than either source was.
  merged->accessibility = std::max(node_a->accessibility, node_b->accessibility);
  merged->decay_resistance = std::max(node_a->decay_resistance, node_b->decay_resistance);

  // Timestamps are UTC instants; on equal instants node A's is kept.
  const Timestamp created_a = node_a->temporal.created_at;
  const Timestamp created_b = node_b->temporal.created_at;
  // The rest of the temporal record comes from the primary, but the creation time is the earlier
  // of the two. Merging a node from Monday with one from Wednesday gives a memory dated Monday.
  merged->temporal.created_at = created_b < created_a ? created_b : created_a;

  // Confidence and classification move together, so a label is not paired with a confidence that
  // belonged to the other node. On equal confidence the primary's pair stays.
  if (secondary->epistemic.confidence > merged->epistemic.confidence) {
    merged->epistemic.confidence = secondary->epistemic.confidence;
    merged->epistemic.classification = secondary->epistemic.classification;
  }
  // This follows the confidence step so that a fact on either side has the last word. Take a
  // non-fact primary at 0.9 and a fact at 0.7: confidence stays 0.9 and the classification becomes
  // FACT. With 0.6 and 0.7, confidence rises to the 0.85 minimum.
  if (node_a->epistemic.is_fact() || node_b->epistemic.is_fact()) {
    merged->epistemic.classification = core::EpistemicClassification::FACT;
    merged->epistemic.confidence = std::max(merged->epistemic.confidence, 0.85);
  }

  merged->spec = primary->spec;
  // Fields without a value or holding null are left as they are in the new object. A value the
  // class refuses makes store_spec_field throw, and _perform_merge then reports a failed merge
  // before the survivor has been touched.
  for (const std::string& field_name : node_class.SPEC_FIELD_NAMES) {
    const std::optional<Json> value = primary->get_field(field_name);
    if (value && !value->is_null()) store_spec_field(*merged, field_name, *value);
  }

  // The policy is looked up after the spec has been copied, since the kind is resolved from the
  // merged form. It runs last, sees both sources in their original order, and can adjust the
  // values that _absorb_in_place will read.
  if (const std::shared_ptr<core::SpecPolicy> policy = _spec_policies->get(merged->resolved_spec_kind())) {
    policy->on_consolidate(*merged, std::vector<NodePtr>{node_a, node_b});
  }
  return merged;
}

bool ConsolidationAgent::_absorb_in_place(const core::MemoryNode& merged_form, const NodePtr& survivor,
                                          const core::MemoryNode& absorbed) {
  bool changed = false;
  // Assigns just where the value differs and remembers that something did, so a merge that adds
  // nothing new causes no graph write. Fields not listed below are not carried over, even if a
  // spec policy altered them on the merged form.
  const auto take = [&changed](auto& target, const auto& value) {
    if (target != value) {
      target = value;
      changed = true;
    }
  };
  take(survivor->accessibility, merged_form.accessibility);
  take(survivor->decay_resistance, merged_form.decay_resistance);
  take(survivor->epistemic.confidence, merged_form.epistemic.confidence);
  take(survivor->epistemic.classification, merged_form.epistemic.classification);
  take(survivor->temporal.created_at, merged_form.temporal.created_at);
  // The model's records are values here, so "the same record" is equality.
  take(survivor->spec, merged_form.spec);
  for (const std::string& field_name : survivor->node_class().SPEC_FIELD_NAMES) {
    const std::optional<Json> value = merged_form.get_field(field_name);
    // A null in the merged form means it has nothing to say about the field, so the survivor's
    // value stays and is not erased.
    if (!value || value->is_null()) continue;
    const std::optional<Json> current = survivor->get_field(field_name);
    if (current && *current == *value) continue;
    store_spec_field(*survivor, field_name, *value);
    changed = true;
  }
  if (changed) {
    graph->update_node(survivor);
  } else {
    logger()->debug("In-place merge: {} absorbed {} and raised nothing -- survivor not rewritten",
                    short_id(survivor->id), short_id(absorbed.id));
  }
  return changed;
}

// ---- Edge transfer ----------------------------------------------------------------

namespace {

// How far a merge looks along derivations for a tie between its two nodes:
// an abstraction over an abstraction of an instance is still not that
// instance. Bounded, with the nodes it visits (and so pages in), so a dense
// derivation web costs a merge a bounded walk.
constexpr int MERGE_DERIVATION_STEPS = 3;
// The start node counts towards this limit, because `seen` begins with it; at most 63 further
// nodes are expanded.
constexpr std::size_t MERGE_DERIVATION_VISITS = 64;

// The ids `id` was derived from, one step up: the provenance of its record
// and its outgoing DERIVES_FROM edges. `record` stands in for the graph's
// record when given; otherwise a stub is paged in, as its provenance is a
// placeholder. Call under the graph mutex.
std::vector<std::string> derivation_parents(core::MemoryGraph& graph, const std::string& id,
                                            const core::MemoryNode* record) {
  // The list may name the same parent twice, once from provenance and once from an edge;
  // derivation_steps removes repeats through its `seen` set. An id the graph does not hold still
  // yields whatever derivation edges it returns for it.
  std::vector<std::string> parents;
  core::MemoryGraph::NodePtr held;
  if (!record) {
    held = graph.get_node(id);
    if (held && held->is_materialized()) record = held.get();
  }
  if (record) parents = record->provenance.derived_from;
  for (const core::MemoryGraph::EdgePtr& edge : graph.get_edges_for_node(id)) {
    if (edge->relationship.type == core::RelationshipType::DERIVES_FROM && edge->source_node == id) {
      parents.push_back(edge->target_node);
    }
  }
  return parents;
}

// The number of derivation steps (1 .. MERGE_DERIVATION_STEPS) from `child`
// up to `ancestor`, or nothing when it is not reached within them.
std::optional<int> derivation_steps(core::MemoryGraph& graph, const core::MemoryNode& child,
                                    const std::string& ancestor) {
  // A breadth-first walk upwards, one level per step, so the first hit is the shortest route. If C
  // derives from B and B from A, the search from C for A sees {B} at step 1 and {A} at step 2, and
  // returns 2. Seeding `seen` with the child makes a cycle end.
  std::unordered_set<std::string> seen{child.id};
  std::vector<std::string> level = derivation_parents(graph, child.id, &child);
  for (int step = 1; step <= MERGE_DERIVATION_STEPS && !level.empty(); ++step) {
    std::vector<std::string> next;
    for (const std::string& id : level) {
      // The target test comes before the visit limit, so an id that has already been gathered is
      // recognised even when no more nodes may be expanded.
      if (id == ancestor) return step;
      if (seen.size() >= MERGE_DERIVATION_VISITS || !seen.insert(id).second) continue;
      // Parents of the last level would never be compared, so they are not fetched. That spares
      // the lookups, which may page nodes in.
      if (step < MERGE_DERIVATION_STEPS) {
        for (std::string& parent : derivation_parents(graph, id, nullptr)) next.push_back(std::move(parent));
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ConsolidationAgent::_derivation_between(const core::MemoryNode& node_a,
                                                                   const core::MemoryNode& node_b) const {
  // A derivation may also have been recorded by its edge alone (a record
  // written without provenance, or an edge an earlier transfer copied);
  // the walk reads both, either way round.
  for (const auto& [child, parent] : {std::pair{&node_a, &node_b}, std::pair{&node_b, &node_a}}) {
    // The first direction that connects wins, and its wording goes into the refusal log, for
    // example "1a2b3c4d derives from 5e6f7a8b in 2 steps". A direct parent is reported without a
    // step count.
    const std::optional<int> steps = derivation_steps(*graph, *child, parent->id);
    if (!steps) continue;
    std::string how = short_id(child->id) + " derives from " + short_id(parent->id);
    if (*steps > 1) how += " in " + std::to_string(*steps) + " steps";
    return how;
  }
  return std::nullopt;
}

// Gives the survivor the absorbed node's links and returns how many edges were added. A link that
// merely raised the weight of one the survivor already had is not counted. _perform_merge calls
// this while it holds the graph mutex, before the absorbed node is superseded.
std::int64_t ConsolidationAgent::_transfer_edges_in_place(const core::MemoryNode& absorbed,
                                                          const core::MemoryNode& survivor) {
  std::int64_t count = 0;
  const std::vector<core::MemoryGraph::EdgePtr> edges = graph->get_edges_for_node(absorbed.id);
  for (const core::MemoryGraph::EdgePtr& edge : edges) {
    // A derivation edge records how one node was made from another; the
    // survivor keeps its own provenance, so it takes none of the absorbed
    // node's derivations (copied, they would link siblings as if one were
    // made from the other).
    if (edge->relationship.type == core::RelationshipType::DERIVES_FROM) continue;
    const bool outgoing = edge->source_node == absorbed.id;
    const std::string other = outgoing ? edge->target_node : edge->source_node;
    // An edge between the two nodes would turn into a loop from the survivor to itself, so it is
    // dropped, as is an edge from the absorbed node to itself.
    if (other == absorbed.id || other == survivor.id) continue;
    if (!graph->has_node(other)) continue;
    if (const core::MemoryGraph::EdgePtr existing = graph->get_edge_between(survivor.id, other)) {
      // The stronger current weight wins and weights are not added up: 0.8 over an existing 0.5
      // gives 0.8, while 0.3 leaves 0.5. The existing edge keeps its own type, direction and other
      // weights.
      if (edge->weight.current > existing->weight.current) {
        existing->weight.current = edge->weight.current;
        graph->update_edge(existing);
      }
      continue;
    }
    // The copy keeps the original direction with the survivor standing in for the absorbed node:
    // absorbed -> X becomes survivor -> X, and X -> absorbed becomes X -> survivor.
    auto copy = std::make_shared<core::MemoryEdge>(outgoing ? survivor.id : other, outgoing ? other : survivor.id,
                                                   edge->relationship, edge->weight);
    copy->dynamics = edge->dynamics;
    // One edge the graph rejects is logged and skipped, so it does not abandon a merge whose
    // fields have already been absorbed.
    try {
      graph->add_edge(copy);
      ++count;
    } catch (const std::exception& error) {
      logger()->warn("Failed to transfer edge to {}: {}", other, error.what());
    }
  }
  return count;
}

// ---- Merge execution --------------------------------------------------------------

ConsolidationAgent::NodePtr ConsolidationAgent::_perform_merge(const NodePtr& node_a_in, const NodePtr& node_b_in,
                                                               double similarity) {
  // One merge at a time, as a whole: its counters and gauges land in one
  // contract window, and no other merge retires either node half-way.
  std::lock_guard merge_guard(_merge_mutex);
  // A unique_lock is used because the mutex is released before the end of the function, ahead of
  // the event and the progress record. _merge_mutex stays held until the return.
  std::unique_lock graph_guard(graph->access_mutex());

  // The pair may come from a snapshot older than another thread's merge:
  // the graph's current records are merged, and a node retired meanwhile
  // ends the attempt. An id the graph does not hold keeps the given node.
  NodePtr node_a = node_a_in;
  // Both nodes are exchanged for the graph's current records before any check. The pair may date
  // from the start of a long pass, and merging a stale object would write old values over newer
  // ones. A null result means nothing was merged, and callers treat it as a reason to move on.
  NodePtr node_b = node_b_in;
  for (NodePtr* slot : {&node_a, &node_b}) {
    const std::string id = (*slot)->id;
    if (!graph->has_node(id)) continue;
    NodePtr current = graph->get_node(id);
    if (!current) continue;
    if (current->state != core::NodeState::ACTIVE) {
      logger()->debug("Merge skipped: {} is no longer active", short_id(id));
      return nullptr;
    }
    *slot = std::move(current);
  }

  _note_prefix_only_evidence(*node_a, *node_b);
  try {
    if (_embedding_evidence_is_corrupt(*node_a, *node_b)) {
      _merges_refused_corrupt_embedding.fetch_add(1, std::memory_order_relaxed);
      logger()->warn(
          "Merge REFUSED: {} and {} carry BYTE-IDENTICAL embeddings but different content, so the cosine that "
          "would authorise this merge is an artefact of a corrupt vector rather than evidence about meaning "
          "(i-0117). Both need re-embedding.",
          short_id(node_a->id), short_id(node_b->id));
      return nullptr;
    }
    // Every refusal comes before the merged form is built: building it runs
    // the host's spec policy, which is told only of a merge that happens.
    const auto [survivor, absorbed] = _pick_survivor(node_a, node_b);
    // The product carries the survivor's content (the merged form takes it).
    const std::int64_t stored_bytes_added =
        graph->has_node(survivor->id) ? 0 : static_cast<std::int64_t>(utf8_length(survivor->content));
    if (stored_bytes_added >= consolidation::NODE_SIZE_ALARM_BYTES) {
      // fetch_add returns the value before the addition, so the 1 is added again for the log:
      // after two earlier refusals it returns 2 and the message says 3.
      const std::int64_t refused = _merges_skipped_oversize.fetch_add(1, std::memory_order_relaxed) + 1;
      logger()->warn(
          "[IBA-15] merge REFUSED: product would ADD {} bytes (bound {}). Sources {} and {} stay ACTIVE and "
          "unmodified -- nothing retired, nothing written. A merge is supposed to be in place and add ZERO bytes, "
          "so this firing means a clone is being minted again. {} refused this cycle.",
          stored_bytes_added, consolidation::NODE_SIZE_ALARM_BYTES, short_id(node_a->id), short_id(node_b->id),
          refused);
      return nullptr;
    }
    // A node the graph no longer holds (forgotten since the pair was
    // taken) is no partner, as one that is no longer active is not: the
    // survivor would take its fields and nothing would be retired.
    for (const NodePtr* node : {&node_a, &node_b}) {
      if (!graph->has_node((*node)->id)) {
        logger()->debug("Merge skipped: {} is no longer in the graph", short_id((*node)->id));
        return nullptr;
      }
    }
    // The check has a direction: it asks about the survivor absorbing the absorbed node. The
    // derivation test after it covers both directions and longer chains, and both kinds of refusal
    // go into the same counter.
    if (!graph->_cascades_from(survivor->id, absorbed->id)) {
      _merges_refused_illegal_supersession.fetch_add(1, std::memory_order_relaxed);
      logger()->warn(
          "Merge REFUSED: {} declares it was derived from {} by a method that does not carry its content, so it "
          "cannot absorb it (i-0116). A generalisation and its instance are different beliefs.",
          short_id(survivor->id), short_id(absorbed->id));
      return nullptr;
    }
    // Derivation ties the pair in either direction, by any method: an
    // abstraction and its instance, or a summary and its source, are two
    // beliefs, and retiring one behind the other loses the one it retires.
    if (const std::optional<std::string> derived = _derivation_between(*survivor, *absorbed)) {
      _merges_refused_illegal_supersession.fetch_add(1, std::memory_order_relaxed);
      logger()->warn(
          "Merge REFUSED: {} and {} are linked by derivation ({}); one cannot absorb the other.",
          short_id(survivor->id), short_id(absorbed->id), *derived);
      return nullptr;
    }
    const NodePtr merged_form = _create_merged_node(node_a, node_b);
    const auto product_bytes = static_cast<std::int64_t>(utf8_length(merged_form->content));
    // The survivor is modified in place, so its content has to be copied beforehand for the
    // comparison below to mean anything. A difference is reported to the contract as a product
    // that was not inherited.
    const std::string content_before = survivor->content;
    _absorb_in_place(*merged_form, survivor, *absorbed);
    _contract_observe("merge_stored_bytes_added", static_cast<double>(stored_bytes_added));
    _contract_observe("merge_largest_product_bytes", static_cast<double>(product_bytes));
    if (survivor->content != content_before) _contract_observe("merge_product_not_inherited", 1);
    const std::int64_t edges_transferred = _transfer_edges_in_place(*absorbed, *survivor);
    _edges_transferred.fetch_add(edges_transferred, std::memory_order_relaxed);
    // Retiring the absorbed node comes last in the graph work: by then the survivor already has
    // the combined fields and the transferred edges, so nothing that reads the graph under its
    // mutex sees the one retired without the other enriched.
    graph->supersede(absorbed->id, survivor->id);
    // The oversize case is reported after the fact and does not undo the merge. It concerns a
    // survivor that was already large, whereas the earlier refusal concerns content that would be
    // newly stored.
    if (product_bytes >= consolidation::NODE_SIZE_ALARM_BYTES) {
      const std::int64_t into = _merges_into_oversize_survivor.fetch_add(1, std::memory_order_relaxed) + 1;
      const double share = 100.0 * static_cast<double>(consolidation::EMBED_EVIDENCE_CHARS) /
                           static_cast<double>(std::max<std::int64_t>(1, product_bytes));
      logger()->warn(
          "[IBA-15] merged INTO an oversize survivor: {} is {} bytes (alarm line {}) and just absorbed {} on a "
          "cosine that saw its first ~{} characters ({:.4f}% of it). ZERO bytes were added -- the absorbed node is "
          "HISTORICAL, not deleted, and un-retiring it needs only state + stub columns. {} this cycle.",
          short_id(survivor->id), product_bytes, consolidation::NODE_SIZE_ALARM_BYTES, short_id(absorbed->id),
          consolidation::EMBED_EVIDENCE_CHARS, share, into);
    }
    // Both participants are counted, so one merge adds 2 and ten merges add 20.
    _nodes_merged.fetch_add(2, std::memory_order_relaxed);

    Json data = Json::object();
    data["merged_node_ids"] = Json::array({node_a->id, node_b->id});
    data["new_node_id"] = survivor->id;
    data["in_place"] = true;
    data["absorbed_node_id"] = absorbed->id;
    data["stored_bytes_added"] = stored_bytes_added;
    data["similarity"] = similarity;
    data["edges_transferred"] = edges_transferred;
    data["alpha_content"] = content_cut(node_a->content);
    data["beta_content"] = content_cut(node_b->content);
    data["gamma_content"] = content_cut(survivor->content);
    data["alpha_cluster_id"] = node_a->cluster_id ? Json(*node_a->cluster_id) : Json(nullptr);
    data["beta_cluster_id"] = node_b->cluster_id ? Json(*node_b->cluster_id) : Json(nullptr);
    data["mode"] = std::string(consolidation_mode_value(_mode.load(std::memory_order_relaxed)));
    // The ids are copied while the mutex is held, so the event and the log below need nothing from
    // the nodes once it is released.
    const std::string survivor_id = survivor->id;
    const std::string absorbed_id = absorbed->id;
    const std::string id_a = node_a->id;
    const std::string id_b = node_b->id;
    // The graph work is done; the bus, the host's decision record and the
    // learning monitor are reached without the graph mutex.
    graph_guard.unlock();

    emit(events::create_event(events::EventType::NODES_MERGED, std::move(data), name));
    create_cognitive_event(
        events::CognitiveEventType::CONSOLIDATE, survivor_id, std::nullopt,
        Json{{"action", "merge"}, {"merged_from", Json::array({id_a, id_b})}, {"similarity", similarity}});
    logger()->info("Merged nodes in place: {} -> {} (similarity={:.3f}, edges={}, +{} stored bytes)",
                   short_id(absorbed_id), short_id(survivor_id), similarity, edges_transferred, stored_bytes_added);
    record_consolidation_progress("merge", true, Json{{"similarity", similarity}});
    return survivor;
  } catch (const std::exception& error) {
    // The exception may come from the graph work or from the calls after the unlock. Unlocking a
    // unique_lock that no longer owns its mutex throws, hence the test. The failure is recorded
    // without the graph mutex, as success is.
    if (graph_guard.owns_lock()) graph_guard.unlock();
    logger()->error("Merge failed for {}, {}: {}", short_id(node_a->id), short_id(node_b->id), error.what());
    record_consolidation_progress("merge", false, Json::object());
    return nullptr;
  }
}

// ---- Re-embedding -----------------------------------------------------------------

void ConsolidationAgent::_reembed_node(const NodePtr& node) {
  // Computes the vector from a copy with the mutex released, then takes the mutex again and uses
  // the vector only if the content and sensitivity are still the ones it was made from. The slow
  // step thus leaves the graph available to other threads.
  if (!_embedding_service) return;
  // The text is embedded without the graph mutex, from a copy of what the
  // service reads (content and sensitivity).
  core::MemoryNode probe;
  {
    std::lock_guard guard(graph->access_mutex());
    probe.id = node->id;
    probe.content = node->content;
    probe.sensitivity = node->sensitivity;
  }
  std::optional<std::vector<float>> vector = _embedding_service->content_vector(probe);

  std::lock_guard guard(graph->access_mutex());
  // The old vector is dropped first, so it cannot be mistaken for a fresh one. The node is written
  // back only when a new vector has been stored.
  node->content_embedding.reset();
  bool embedded = false;
  if (node->content == probe.content && node->sensitivity == probe.sensitivity) {
    if (vector) {
      _embedding_service->store_content_vector(*node, std::move(*vector));
      embedded = true;
    }
  } else {
    // Changed meanwhile: the one embedding under the mutex.
    embedded = _embedding_service->embed_node(*node, /*force=*/true);
  }
  if (embedded) graph->update_node(node);
}

// Re-embeds several nodes and returns how many received a vector. It follows the copy, embed,
// compare sequence of _reembed_node, but sends the texts in batches. `copies` and `vectors` share
// the positions of `nodes`, and that alignment is what connects an answer with its node.
std::int64_t ConsolidationAgent::_reembed_batch(const std::vector<NodePtr>& nodes) {
  if (!_embedding_service || nodes.empty()) return 0;
  struct Copy {
    std::string content;
    std::optional<std::string> sensitivity;
  };
  std::vector<Copy> copies;
  copies.reserve(nodes.size());
  {
    std::lock_guard guard(graph->access_mutex());
    for (const NodePtr& node : nodes) copies.push_back(Copy{node->content, node->sensitivity});
  }
  // What the service would embed, embedded in slices of 32 without the
  // graph mutex.
  std::vector<std::size_t> selected;
  // `selected` keeps the original positions of the texts to be sent. With five nodes of which the
  // second is critical it is {0, 2, 3, 4}, so the second answer belongs to vectors[2].
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].sensitivity && *copies[i].sensitivity == "critical") continue;
    if (core::is_unreadable(std::string_view(copies[i].content))) continue;
    selected.push_back(i);
  }
  constexpr std::size_t BATCH = 32;
  std::vector<std::optional<embeddings::Embedding>> vectors(nodes.size());
  // Seventy selected texts go out as 32, 32 and 6. No vector is dropped until all slices are back,
  // so an exception from the provider leaves the nodes' embeddings as they were.
  for (std::size_t start = 0; start < selected.size(); start += BATCH) {
    const std::size_t end = std::min(selected.size(), start + BATCH);
    std::vector<std::string> texts;
    for (std::size_t k = start; k < end; ++k) texts.push_back(copies[selected[k]].content);
    std::vector<embeddings::Embedding> answer = _embedding_service->provider.embed_batch(texts);
    // The second condition covers a provider that returns fewer vectors than it was given texts;
    // the positions without an answer stay empty and are passed over below.
    for (std::size_t k = start; k < end && k - start < answer.size(); ++k) {
      vectors[selected[k]] = std::move(answer[k - start]);
    }
  }

  std::int64_t count = 0;
  std::lock_guard guard(graph->access_mutex());
  // All old vectors are cleared before any new one is stored, so in the final loop the presence of
  // an embedding tells which nodes were embedded in this run.
  for (const NodePtr& node : nodes) node->content_embedding.reset();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodePtr& node = nodes[i];
    // A node edited during the embedding does not match its copy, and the vector made from the old
    // text is not used for it.
    if (node->content == copies[i].content && node->sensitivity == copies[i].sensitivity) {
      if (!vectors[i]) continue;
      _embedding_service->store_content_vector(*node, std::vector<float>(vectors[i]->begin(), vectors[i]->end()));
      ++count;
    } else if (_embedding_service->embed_node(*node, /*force=*/true)) {
      ++count;  // changed meanwhile: embedded under the mutex
    }
  }
  for (const NodePtr& node : nodes) {
    if (!node->content_embedding) continue;
    if (graph->has_node(node->id)) {
      graph->update_node(node);
    } else {
      logger()->debug("Reembed skipped: node {} not in graph (DEDUP-rejected gamma)", short_id(node->id));
    }
  }
  return count;
}

// ---- Flash merges -----------------------------------------------------------------

void ConsolidationAgent::_on_node_created_flash(const events::Event& event) {
  // Reacts to a new node by merging it with its closest existing match. The cheap tests on the
  // event come first, then those on the node, and events without a usable string id are ignored.
  if (!_embedding_service) return;
  if (!is_running()) return;
  const Json& data = event.data();
  if (!data.is_object()) return;
  const auto found = data.find("node_id");
  if (found == data.end() || !found->is_string()) return;
  const std::string node_id = found->get<std::string>();
  if (node_id.empty()) return;
  NodePtr new_node;
  {
    // The mutex covers the lookup and the checks and is released before the search. The node can
    // change in between, so _get_flash_candidates looks at the embedding again and _perform_merge
    // at the state.
    std::lock_guard guard(graph->access_mutex());
    new_node = graph->get_node(node_id);
    if (!new_node) return;
    if (!new_node->content_embedding) {
      logger()->debug("Flash merge: node {} has no embedding", short_id(node_id));
      return;
    }
    if (new_node->state != core::NodeState::ACTIVE) return;
    if (new_node->sensitivity && *new_node->sensitivity == "critical") return;
    if (new_node->provenance.origin_type == core::OriginType::KNOWLEDGE_PACKAGE) return;
    if (new_node->epistemic.classification == core::EpistemicClassification::SPECULATION) return;
    // A node that consolidation itself produced does not start a flash merge, so one merge's
    // output cannot set off the next.
    if (new_node->provenance.origin_type == core::OriginType::SYSTEM_CONSOLIDATED) return;
  }
  const std::vector<ScoredNode> candidates = _get_flash_candidates(new_node);
  for (const auto& [candidate, similarity] : candidates) {
    // Candidates are tried from the most similar down, and a refused one makes way for the next.
    // The first merge ends the loop, since the new node is then either retired or already the
    // survivor of a merge.
    const NodePtr survivor = _perform_merge(candidate, new_node, similarity);
    if (!survivor) continue;
    _reembed_node(survivor);
    logger()->info("Flash merge: {} + {} -> {} (sim={:.3f})", short_id(candidate->id), short_id(node_id),
                   short_id(survivor->id), similarity);
    return;
  }
}

std::vector<ConsolidationAgent::ScoredNode> ConsolidationAgent::_get_flash_candidates(const NodePtr& new_node) {
  std::vector<ScoredNode> result;
  if (!_embedding_service) return result;
  std::lock_guard guard(graph->access_mutex());
  if (!new_node->content_embedding) return result;
  const std::vector<NodePtr> snapshot = graph->all_nodes();
  const embeddings::ScoredNodes neighbours =
      _embedding_service->find_similar(*new_node, snapshot, consolidation::FLASH_MAX_CANDIDATES);
  for (const auto& [node, similarity] : neighbours) {
    if (node->id == new_node->id) continue;
    if (node->state != core::NodeState::ACTIVE) continue;
    if (node->provenance.origin_type == core::OriginType::KNOWLEDGE_PACKAGE) continue;
    if (node->epistemic.classification == core::EpistemicClassification::SPECULATION) continue;
    // The break, where the other filters use continue, relies on find_similar returning the best
    // match first: once one falls below the threshold, the rest do too.
    if (similarity < consolidation::FLASH_MERGE_THRESHOLD) break;
    result.emplace_back(node, similarity);
  }
  return result;
}

// ---- The optimizer's increment ----------------------------------------------------

bool ConsolidationAgent::_is_cmo_mergeable(const core::MemoryNode& node) const {
  if (node.state != core::NodeState::ACTIVE) return false;
  if (!node.content_embedding) return false;
  if (node.sensitivity && *node.sensitivity == "critical") return false;
  if (node.provenance.origin_type == core::OriginType::KNOWLEDGE_PACKAGE) return false;
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION) return false;
  // A node exactly at min_accessibility qualifies, in agreement with the collectors, which turn
  // away just those below it.
  return !(node.accessibility < min_accessibility);
}

ConsolidationAgent::ScoredNode ConsolidationAgent::_find_cmo_partner(
    const NodePtr& anchor, const std::unordered_set<std::string>& merged_ids) {
  // Search and checks run under one hold of the mutex, so the partner was mergeable in the same
  // state of the graph in which it was found. The hold ends on return, and _perform_merge checks
  // again.
  std::lock_guard guard(graph->access_mutex());
  const std::vector<NodePtr> snapshot = graph->all_nodes();
  const embeddings::ScoredNodes neighbours =
      _embedding_service->find_similar(*anchor, snapshot, consolidation::CMO_TOP_K);
  for (const auto& [node, similarity] : neighbours) {
    // Nodes used earlier in the tick are skipped, not treated as the end of the list. They still
    // take up places among the CMO_TOP_K results, so fewer real choices may remain.
    if (node->id == anchor->id || merged_ids.contains(node->id)) continue;
    if (similarity < consolidation::CMO_MERGE_THRESHOLD) break;
    // An unmergeable neighbour gives way to the next best one, as long as that is still at or
    // above the threshold. When none fits, the caller recognises it by the null node.
    if (_is_cmo_mergeable(*node)) return {node, similarity};
  }
  return {nullptr, 0.0};
}

Json ConsolidationAgent::run_cmo_increment(EventFlag* stop_event) {
  // A caller can supply its own stop flag; without one the agent's shutdown flag is used. The
  // result is filled with defaults first, so every early return carries the same keys and differs
  // in `reason` and the counts reached so far.
  EventFlag& stop = stop_event != nullptr ? *stop_event : _stop_event;
  Json result = Json::object();
  result["dirty"] = 0;
  result["candidates"] = 0;
  result["merges"] = 0;
  result["skipped_overflow"] = 0;
  result["ram_skipped"] = false;
  result["reason"] = "";
  if (!_embedding_service) {
    result["reason"] = "no_embedding_service";
    return result;
  }
  std::shared_ptr<core::ChangeTracker> tracker;
  {
    // The mutex is held just long enough to copy the shared pointer, which then keeps the tracker
    // alive for the rest of the call.
    std::lock_guard guard(graph->access_mutex());
    tracker = graph->change_tracker();
  }
  if (!tracker) {
    result["reason"] = "no_change_tracker";
    return result;
  }
  if (!tracker->is_registered(consolidation::CMO_TRACKER_NAME)) {
    tracker->register_subscriber(consolidation::CMO_TRACKER_NAME);
  }
  const auto changed = std::move(tracker->drain(consolidation::CMO_TRACKER_NAME).first);
  result["dirty"] = static_cast<std::int64_t>(changed.size());
  if (changed.size() == 0) {
    result["reason"] = "idle_clean";
    return result;
  }
  std::vector<std::string> ids;
  ids.reserve(changed.size());
  for (const auto& id : changed) ids.emplace_back(id);
  const auto cap = static_cast<std::size_t>(consolidation::CMO_MAX_DIRTY_PER_TICK);
  if (ids.size() > cap) {
    // With a cap of 100, a dirty set of 130 would report an overflow of 30 and process the first
    // 100 ids. `dirty` still shows the full 130.
    const std::size_t overflow = ids.size() - cap;
    result["skipped_overflow"] = static_cast<std::int64_t>(overflow);
    logger()->info("CMO: dirty set {} > cap {}; processing {} this tick, {} deferred to the sleep-cycle full deep pass",
                   ids.size(), cap, cap, overflow);
    ids.resize(cap);
  }
  if (consolidation::_ram_breaker_trips("CMO")) {
    result["ram_skipped"] = true;
    result["reason"] = "ram_breaker";
    return result;
  }
  std::vector<NodePtr> anchors;
  {
    std::lock_guard guard(graph->access_mutex());
    for (const std::string& id : ids) {
      // The ids are only a record of change, so a node may since have been removed or have become
      // unfit. Those that fail are left out here, and `candidates` counts the rest.
      const NodePtr node = graph->get_node(id);
      if (node && _is_cmo_mergeable(*node)) anchors.push_back(node);
    }
  }
  result["candidates"] = static_cast<std::int64_t>(anchors.size());
  if (anchors.empty()) {
    result["reason"] = "no_mergeable_dirty";
    return result;
  }

  std::unordered_set<std::string> merged_ids;
  std::int64_t merges = 0;
  std::vector<NodePtr> survivors;
  for (const NodePtr& anchor : anchors) {
    if (merges >= consolidation::CMO_MAX_MERGES_PER_TICK) break;
    if (stop.is_set()) {
      logger()->info("CMO: interrupted by shutdown ({} merges done)", merges);
      break;
    }
    _yield_for_rpc();
    // An anchor may already have served as the partner of an earlier one. Survivors are in the set
    // as well, so a node takes part in one merge per tick at most.
    if (merged_ids.contains(anchor->id)) continue;
    const auto [partner, similarity] = _find_cmo_partner(anchor, merged_ids);
    if (!partner) continue;
    // The pair must meet the same age rule as a deep merge: at least one of the two has to be old
    // enough, whatever their similarity.
    if (!_validate_deep_merge_pair(anchor, partner)) continue;
    NodePtr survivor = _perform_merge(partner, anchor, similarity);
    // A refused pair is not marked and does not count towards the limit, so its partner remains
    // available to later anchors.
    if (!survivor) continue;
    merged_ids.insert(anchor->id);
    merged_ids.insert(partner->id);
    ++merges;
    survivors.push_back(std::move(survivor));
  }
  // Re-embedding waits until the loop is over. Survivors are excluded from further matching in
  // this tick, so no search in it would pick one as a partner by its earlier vector. It also runs
  // after an interruption, for the merges already made.
  for (const NodePtr& survivor : survivors) _reembed_node(survivor);
  result["merges"] = merges;
  result["reason"] = "ok";
  if (merges > 0) {
    logger()->info("CMO: {} merge(s) over {} dirty candidate(s) (threshold={:.2f})", merges,
                   result["candidates"].get<std::int64_t>(), consolidation::CMO_MERGE_THRESHOLD);
  }
  return result;
}

}  // namespace vorna::agents
