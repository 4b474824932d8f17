/*
 * Partitions a memory graph into clusters and writes the result back onto it. A full pass asks a
 * community algorithm for groups of node ids, turns the large enough ones into clusters, and
 * derives gateways, boundaries, parent links and statistics before the graph is touched. The
 * detector's three maps (clusters by id, boundaries by id pair, node to cluster) carry the state
 * between those steps, so their order matters. New nodes can later join existing clusters by their
 * neighbors, without a new pass. The two passes hold the graph's access mutex; the lookups and
 * suggestions take no lock and read what the last pass left.
 */
#include "vorna/clustering/cluster_detector.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/sealing.h"

namespace vorna::clustering {

// Checked at compile time: a change that breaks the interface the core expects of a detector fails
// here, not at some distant use.
static_assert(core::ClusterDetectorFor<ClusterDetector, ClusterDetectorConfig>);

namespace {

// The logger is made at the first call, not during static initialization, so it does not depend on
// the order in which other translation units start up.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.cluster_detector");
  return log;
}

// Words that never name a cluster.
constexpr std::array<std::string_view, 89> STOP_WORDS = {
    "a",       "above", "after", "again",   "all",   "also",  "an",     "and",    "any",   "are",    "as",
    "at",      "be",    "been",  "before",  "being", "below", "between", "both",  "but",   "by",     "can",
    "could",   "dare",  "did",   "do",      "does",  "during", "each",  "either", "every", "few",    "for",
    "from",    "further", "had", "has",     "have",  "here",  "how",    "in",     "into",  "is",     "just",
    "may",     "might", "more",  "most",    "must",  "need",  "neither", "no",    "nor",   "not",    "now",
    "of",      "on",    "once",  "only",    "or",    "other", "ought",  "same",   "shall", "should", "so",
    "some",    "such",  "than",  "that",    "the",   "then",  "there",  "this",   "through", "to",   "too",
    "under",   "used",  "very",  "was",     "were",  "when",  "where",  "why",    "will",  "with",   "would",
    "yet",
};

// An exact, case-sensitive comparison, so the word has to be lower-cased and stripped of
// punctuation first: "the" is found, "The" is not.
bool is_stop_word(std::string_view word) {
  return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) != STOP_WORDS.end();
}

// Letters of any script and numeric characters (Unicode categories L and N).
bool is_alphanumeric(char32_t c) {
  // The ICU macro gives one bit for the character's general category, tested here against all
  // letter and number categories at once. Combining marks belong to neither and are dropped.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The piece with everything but its alphanumeric characters dropped.
std::string alphanumeric_only(std::string_view piece) {
  std::string out;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    // utf8_next moves `pos` past the character it reads; the loop has no other step that advances.
    const char32_t c = utf8_next(piece, pos);
    if (is_alphanumeric(c)) utf8_append(out, c);
  }
  return out;
}

// The keys of a count map, highest count first; equal counts keep their
// first-counted order.
std::vector<std::string> ranking(const core::OrderedMap<std::string, std::int64_t>& counts) {
  std::vector<std::pair<std::string, std::int64_t>> entries(counts.begin(), counts.end());
  // The sort has to be stable: a plain sort could reorder equal counts and so change a cluster's
  // name or tags between builds. With db 2, web 5, ops 2 the result is web, db, ops.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.first));
  return out;
}

// The distinct entries of `ids`, in order.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Both limits are inclusive: 50 members are still a TOPIC, 51 a DOMAIN, 500 still a DOMAIN and 501
// an AREA.
core::ClusterLevel level_for_size(std::size_t members) {
  if (members <= 50) return core::ClusterLevel::TOPIC;
  if (members <= 500) return core::ClusterLevel::DOMAIN;
  return core::ClusterLevel::AREA;
}

}  // namespace

// The configuration is copied, so the caller's object may change or go away afterwards without
// effect here. Null selects the defaults.
ClusterDetector::ClusterDetector(core::MemoryGraph& graph, const ClusterDetectorConfig* config)
    : graph(graph), config(config != nullptr ? *config : ClusterDetectorConfig{}) {}

// ---- Reads ------------------------------------------------------------------------------

core::ClusterPtr ClusterDetector::get_cluster_for_node(std::string_view node_id) const {
  const std::string* cluster_id = _node_to_cluster.get(node_id);
  // An empty cluster id counts as no cluster, the same as a node that was not assigned.
  if (cluster_id == nullptr || cluster_id->empty()) return nullptr;
  const core::ClusterPtr* cluster = _clusters.get(*cluster_id);
  return cluster == nullptr ? nullptr : *cluster;
}

ClusterDetector::BoundaryPtr ClusterDetector::get_boundary(std::string_view cluster_a_id,
                                                          std::string_view cluster_b_id) const {
  // A boundary has no direction, so the two ids are put in ascending order and either argument
  // order finds the same entry. This has to agree with the order of the keys under which
  // boundaries are stored.
  const BoundaryKey key = cluster_a_id <= cluster_b_id ? BoundaryKey(cluster_a_id, cluster_b_id)
                                                       : BoundaryKey(cluster_b_id, cluster_a_id);
  const BoundaryPtr* boundary = _boundaries.get(key);
  return boundary == nullptr ? nullptr : *boundary;
}

std::string to_string(const ClusterDetector& detector) {
  return "ClusterDetector(clusters=" + std::to_string(detector.clusters().size()) +
         ", boundaries=" + std::to_string(detector.boundaries().size()) +
         ", algorithm=" + std::string(core::to_string(detector.config.algorithm)) + ")";
}

// ---- The detection pass -------------------------------------------------------------------

std::int64_t ClusterDetector::detect(bool clear_existing) {
  std::lock_guard lock(graph.access_mutex());
  // This test comes before the clearing: on a graph that is too small the call returns 0 and the
  // results of an earlier pass stay in place.
  if (static_cast<std::int64_t>(graph.node_count()) < config.min_nodes_for_detection) return 0;
  if (clear_existing) _clear();

  std::vector<Community> kept;
  for (Community& community : _detect_communities()) {
    if (static_cast<std::int64_t>(community.size()) >= config.min_cluster_size) kept.push_back(std::move(community));
  }
  // With clear_existing set, the earlier results are already gone from the detector at this point,
  // while nothing has been written to the graph.
  if (kept.empty()) return 0;

  for (std::size_t i = 0; i < kept.size(); ++i) {
    core::ClusterPtr cluster = _create_cluster_from_community(kept[i], static_cast<std::int64_t>(i));
    // Each cluster is stored before the next one is created, because new_cluster_id checks its
    // draws against this map.
    _clusters.insert_or_assign(cluster->id, cluster);
    // If an id occurred in two communities, the later one would win here.
    for (const std::string& node_id : kept[i]) _node_to_cluster.insert_or_assign(node_id, cluster->id);
  }
  // The steps build on each other. Gateways and boundaries need the complete node-to-cluster map,
  // so they wait until the loop above has ended. The hierarchy adds cluster ids to child_ids,
  // which the depth in the statistics is computed from. The write-back comes last, so that the
  // graph receives finished clusters.
  _identify_gateways();
  _create_boundaries();
  if (config.enable_hierarchy) _detect_hierarchy();
  _calculate_statistics();
  _apply_to_graph();
  return static_cast<std::int64_t>(_clusters.size());
}

// Empties the detector's own maps; clusters and boundaries already written to the graph are not
// removed by this.
void ClusterDetector::_clear() {
  _clusters.clear();
  _boundaries.clear();
  _node_to_cluster.clear();
}

// ---- Communities ------------------------------------------------------------------------

std::vector<Community> ClusterDetector::_detect_communities() {
  // Louvain shares its branch with the default, so a value outside the enumeration still gets a
  // usable algorithm.
  switch (config.algorithm) {
    case DetectionAlgorithm::LABEL_PROPAGATION:
      return _detect_label_propagation();
    case DetectionAlgorithm::GREEDY_MODULARITY:
      return _detect_greedy_modularity();
    case DetectionAlgorithm::LOUVAIN:
    default:
      return _detect_louvain();
  }
}

// Runs `run` and falls back to connected components when it throws a std::exception; the exception
// is not passed on or logged. An empty graph gives no communities and reaches neither the test
// hook nor the algorithm. The hook sits inside the try block, so a test can throw from it to force
// the fallback.
std::vector<Community> ClusterDetector::run_with_fallback(DetectionAlgorithm algorithm,
                                                          const std::function<std::vector<Community>()>& run) {
  if (graph._graph.vertex_count() == 0) return {};
  try {
    if (_before_algorithm_for_tests) _before_algorithm_for_tests(algorithm);
    return run();
  } catch (const std::exception&) {
    // The algorithm could not run on this graph: components always can.
  }
  return _detect_connected_components();
}

std::vector<Community> ClusterDetector::_detect_louvain() {
  return run_with_fallback(DetectionAlgorithm::LOUVAIN,
                           [this] { return louvain_communities(graph._graph, config.resolution); });
}

std::vector<Community> ClusterDetector::_detect_label_propagation() {
  return run_with_fallback(DetectionAlgorithm::LABEL_PROPAGATION,
                           [this] { return label_propagation_communities(graph._graph); });
}

std::vector<Community> ClusterDetector::_detect_greedy_modularity() {
  return run_with_fallback(DetectionAlgorithm::GREEDY_MODULARITY,
                           [this] { return greedy_modularity_communities(graph._graph); });
}

std::vector<Community> ClusterDetector::_detect_connected_components() {
  return connected_components(graph._graph);
}

// ---- Cluster construction and statistics ---------------------------------------------------

std::string ClusterDetector::new_cluster_id() const {
  // Draws until the id is free in both the detector and the graph. A test's id source therefore
  // has to yield an unused value at some point, or the loop does not end.
  for (;;) {
    const std::string draw = _id_source_for_tests ? _id_source_for_tests() : uuid4();
    std::string hex;
    // Takes the first eight characters that are not hyphens: a draw starting "3f2a91c0-77d4" gives
    // "cluster_3f2a91c0".
    for (char c : draw) {
      if (c != '-') hex.push_back(c);
      if (hex.size() == 8) break;
    }
    std::string id = "cluster_" + hex;
    // 32 random bits repeat within thousands of clusters: a repeated id
    // would make write-back replace another cluster.
    if (!_clusters.contains(id) && !graph.has_cluster(id)) return id;
  }
}

core::ClusterPtr ClusterDetector::_create_cluster_from_community(const Community& community, std::int64_t index) {
  const std::string id = new_cluster_id();
  const std::string name = _generate_cluster_name(community, index);
  const std::optional<std::string> centroid = _find_centroid(community);
  const core::ClusterLevel level = level_for_size(community.size());

  // The cluster is built from a JSON record through the class that get_cluster_class returns, so a
  // substituted cluster class is honored here too.
  Json values = Json::object();
  values["id"] = id;
  values["name"] = name;
  values["level"] = core::to_int(level);
  values["state"] = std::string(core::to_string(core::ClusterState::ACTIVE));
  values["child_ids"] = community;
  values["node_count"] = static_cast<std::int64_t>(community.size());
  values["centroid_node_id"] = centroid ? Json(*centroid) : Json(nullptr);
  values["auto_detected"] = true;
  values["detection_algorithm"] = std::string(core::to_string(config.algorithm));
  values["created_at"] = core::detail::timestamp_to_json(core::record_now());
  values["last_updated"] = core::detail::timestamp_to_json(core::record_now());
  core::ClusterPtr cluster = core::get_cluster_class().create(values);

  std::vector<std::string> tags = _extract_domain_tags(community);
  // The tags arrive ranked by frequency, so cutting the list to five keeps the most common
  // domains.
  if (tags.size() > 5) tags.resize(5);
  cluster->domain_tags = std::move(tags);
  return cluster;
}

// Picks the member with the highest degree centrality inside the community: its links to other
// members divided by the number of other members. With 5 vertices the scale is 0.25, so 3 inner
// links give 0.75. Links that leave the community do not count. When no member is a vertex of the
// adjacency, or the computation throws, the first member is returned instead.
std::optional<std::string> ClusterDetector::_find_centroid(const Community& community) {
  if (community.empty()) return std::nullopt;
  if (community.size() == 1) return community.front();
  try {
    const core::Adjacency& adjacency = graph._graph;
    std::vector<std::string> vertices;
    for (const std::string& id : community) {
      if (adjacency.has_vertex(id)) vertices.push_back(id);
    }
    if (!vertices.empty()) {
      const std::unordered_set<std::string> inside(vertices.begin(), vertices.end());
      const double scale = vertices.size() > 1 ? 1.0 / static_cast<double>(vertices.size() - 1) : 1.0;
      std::optional<std::string> best;
      // Starting below zero lets a vertex without any inner links be chosen as well.
      double best_centrality = -1.0;
      for (const std::string& v : vertices) {
        std::int64_t degree = 0;
        for (const std::string& n : adjacency.neighbors(v)) {
          if (n == v) {
            degree += 2;  // a self-link counts twice
          } else if (inside.contains(n)) {
            ++degree;
          }
        }
        const double centrality = vertices.size() > 1 ? static_cast<double>(degree) * scale : 1.0;
        // The comparison is strict, so among equals the member that comes first in the community
        // stays the centroid.
        if (centrality > best_centrality) {
          best_centrality = centrality;
          best = v;
        }
      }
      if (best) return best;
    }
  } catch (const std::exception& e) {
    logger()->debug("Cluster hub node centrality guard failed: {}", e.what());
  }
  return community.front();
}

// Counts the edges with both ends among `members` by counting edge ends and halving. A triangle
// gives 2 ends per member, 6 in all, so 3 edges; a self-link adds 2 ends and so counts as one
// edge. The halving relies on neighbors() listing an edge at both of its ends, and on `members`
// holding no duplicates, since a repeated id would have its ends counted again.
std::int64_t ClusterDetector::induced_edge_count(const std::vector<std::string>& members) const {
  const core::Adjacency& adjacency = graph._graph;
  const std::unordered_set<std::string> inside(members.begin(), members.end());
  std::int64_t ends = 0;
  for (const std::string& m : members) {
    for (const std::string& n : adjacency.neighbors(m)) {
      if (n == m) {
        ends += 2;
      } else if (inside.contains(n)) {
        ++ends;
      }
    }
  }
  return ends / 2;
}

void ClusterDetector::_calculate_statistics() {
  for (auto& [id, cluster] : _clusters) {
    // Duplicates are removed first, because they would inflate both the possible and the counted
    // edges.
    const std::vector<std::string> members = distinct(cluster->child_ids);
    // Fewer than two members have no possible pair, so max_edges would be 0 and the division below
    // undefined; such a cluster is defined as fully coherent.
    if (members.size() < 2) {
      cluster->coherence_score = 1.0;
      cluster->edge_count = 0;
      continue;
    }
    const auto n = static_cast<std::int64_t>(members.size());
    const std::int64_t max_edges = n * (n - 1) / 2;
    const std::int64_t actual = induced_edge_count(members);
    cluster->edge_count = actual;
    // Coherence is the share of possible pairs that are linked: 4 members have 6 pairs, so 3 edges
    // give 0.5. The cap is needed because self-links are counted but are not pairs: two linked
    // members, one with a self-link, make 2 edges for 1 pair.
    cluster->coherence_score = std::min(1.0, static_cast<double>(actual) / static_cast<double>(max_edges));
    cluster->depth = _calculate_depth(id);
  }
}

// The height of the tree of clusters below this one: 0 without child clusters, 1 when its child
// clusters have none themselves, and so on. The ids on the path so far are in `visited`, so a
// cycle ends with 0 and not in endless recursion.
std::int64_t ClusterDetector::_calculate_depth(const std::string& cluster_id,
                                               std::optional<std::unordered_set<std::string>> visited) const {
  if (!visited) visited.emplace();
  if (visited->contains(cluster_id)) return 0;
  visited->insert(cluster_id);
  const core::ClusterPtr* cluster = _clusters.get(cluster_id);
  if (cluster == nullptr) return 0;
  std::int64_t deepest = -1;
  for (const std::string& child : (*cluster)->child_ids) {
    // child_ids mixes memory nodes and child clusters; only ids known as clusters add depth.
    if (!_clusters.contains(child)) continue;
    // Each call receives its own copy of the set, so a cluster reached through one child is not
    // taken for visited when a sibling leads to it as well.
    deepest = std::max(deepest, _calculate_depth(child, *visited));
  }
  return deepest < 0 ? 0 : 1 + deepest;
}

// ---- Naming and tags ------------------------------------------------------------------------

core::OrderedMap<std::string, std::int64_t> ClusterDetector::count_domains(const Community& community) {
  core::OrderedMap<std::string, std::int64_t> counts;
  for (const std::string& id : community) {
    const auto node = graph.get_node(id);
    if (!node || node->context.domain.empty()) continue;
    // Each entry of a node's domain list counts, so a node with two domains adds to both.
    for (const std::string& domain : node->context.domain) ++counts[domain];
  }
  return counts;
}

std::vector<std::string> ClusterDetector::_extract_domain_tags(const Community& community) {
  return ranking(count_domains(community));
}

// The most frequent domain names the cluster as it is, without the index, so two clusters can
// share a name and have to be told apart by id. Without domains the most frequent memory kind is
// used, followed by the community's index.
std::string ClusterDetector::_generate_cluster_name(const Community& community, std::int64_t index) {
  const auto domains = count_domains(community);
  if (!domains.empty()) return ranking(domains).front();

  core::OrderedMap<std::string, std::int64_t> kinds;
  for (const std::string& id : community) {
    const auto node = graph.get_node(id);
    if (node) ++kinds[std::string(core::to_string(node->memory_kind))];
  }
  if (!kinds.empty()) return ranking(kinds).front() + "_" + std::to_string(index);

  const auto terms = _extract_key_terms(community);
  if (!terms.empty()) {
    const std::vector<std::string> top = ranking(terms);
    return top.size() == 1 ? top[0] : top[0] + "_" + top[1];
  }
  return "cluster_" + std::to_string(index);
}

core::OrderedMap<std::string, std::int64_t> ClusterDetector::_extract_key_terms(const Community& community) {
  core::OrderedMap<std::string, std::int64_t> counts;
  for (const std::string& id : community) {
    // Cluster names are stored in the clear: a member whose content is
    // sealed in memory lends no words to them (and is not opened for it).
    const auto held = graph.node_map().get_raw(id);
    if (held && core::is_sentinel(held->content)) continue;
    const auto node = graph.get_node(id);
    if (!node || node->content.empty()) continue;
    for (const std::string& piece : py_split(unicode_lower(node->content))) {
      std::string word = alphanumeric_only(piece);
      // The length is tested after the stripping and in characters, not bytes: "it's" becomes
      // "its" and is dropped with 3, while "graph-based," is counted as "graphbased".
      if (utf8_length(word) > 3 && !is_stop_word(word)) ++counts[std::move(word)];
    }
  }
  return counts;
}

// ---- Gateways and boundaries ------------------------------------------------------------------

void ClusterDetector::mark_gateway(const std::string& node_id) {
  const auto node = graph.get_node(node_id);
  if (!node) return;
  node->is_gateway = true;
  // A sealed node is handed out as an opened copy: mark the held record too.
  if (const auto held = graph.node_map().get_raw(node_id)) held->is_gateway = true;
}

// Returns false for an id the graph has no node for, which lets callers keep such ids out of the
// graph's node-to-cluster map. As with the gateway mark, the held record is written too, since a
// change to an opened copy alone would not reach it.
bool ClusterDetector::set_node_cluster(const std::string& node_id, const std::string& cluster_id) {
  const auto node = graph.get_node(node_id);
  if (!node) return false;
  node->cluster_id = cluster_id;
  if (const auto held = graph.node_map().get_raw(node_id)) held->cluster_id = cluster_id;
  return true;
}

// A member is a gateway when at least gateway_threshold of its neighbors belong to other clusters.
// Neighbors without a cluster count neither way.
void ClusterDetector::_identify_gateways() {
  const core::Adjacency& adjacency = graph._graph;
  for (auto& [cluster_id, cluster] : _clusters) {
    std::vector<std::string> gateways;
    const std::vector<std::string> children = cluster->child_ids;
    for (const std::string& child : children) {
      if (!adjacency.has_vertex(child)) continue;
      std::int64_t cross = 0;
      std::vector<std::string> reached;
      for (const std::string& neighbor : adjacency.neighbors(child)) {
        const std::string* other = _node_to_cluster.get(neighbor);
        if (other == nullptr || *other == cluster_id) continue;
        ++cross;
        // `cross` counts neighbors, `reached` the distinct clusters they lie in. With a threshold
        // of 3, three neighbors in one other cluster make a gateway but a single connection.
        if (std::find(reached.begin(), reached.end(), *other) == reached.end()) reached.push_back(*other);
      }
      if (cross >= config.gateway_threshold) {
        gateways.push_back(child);
        mark_gateway(child);
        for (const std::string& other : reached) cluster->connect_to(other);
      }
    }
    cluster->gateway_ids = std::move(gateways);
  }
}

void ClusterDetector::_create_boundaries() {
  core::OrderedMap<BoundaryKey, std::vector<std::pair<std::string, std::string>>, core::StringPairHash> crossings;
  for (const core::EdgePtr& edge : graph._edges.values()) {
    const std::string* a = _node_to_cluster.get(edge->source_node);
    const std::string* b = _node_to_cluster.get(edge->target_node);
    // Edges with an unassigned end or with both ends in one cluster cross nothing. The two ids
    // therefore differ, and the strict comparison below is enough to order them.
    if (a == nullptr || b == nullptr || *a == *b) continue;
    BoundaryKey key = *a < *b ? BoundaryKey(*a, *b) : BoundaryKey(*b, *a);
    // One pair per stored edge: two edges between the same nodes count twice, while the list of
    // end nodes built from the pairs holds each node once.
    crossings[std::move(key)].emplace_back(edge->source_node, edge->target_node);
  }

  for (const auto& [key, pairs] : crossings) {
    std::vector<std::string> ends;
    std::unordered_set<std::string> seen;
    for (const auto& [source, target] : pairs) {
      if (seen.insert(source).second) ends.push_back(source);
      if (seen.insert(target).second) ends.push_back(target);
    }
    const core::ClusterPtr* cluster_a = _clusters.get(key.first);
    const core::ClusterPtr* cluster_b = _clusters.get(key.second);
    // Every id in the node map should name a stored cluster; if the two maps disagree, the pass
    // stops here, before the write-back.
    if (cluster_a == nullptr) throw MissingKeyError("'" + key.first + "'");
    if (cluster_b == nullptr) throw MissingKeyError("'" + key.second + "'");
    const auto n_a = static_cast<double>((*cluster_a)->node_count);
    const auto n_b = static_cast<double>((*cluster_b)->node_count);
    const double total_possible = n_a * n_b;
    const auto actual = static_cast<double>(pairs.size());
    // Permeability grows from its base with twice the share of possible cross links that exist.
    // Clusters of 10 and 20 nodes with 30 crossing edges have 200 possible links, so 2 * 30 / 200
    // = 0.3 is added to the base, capped at 1.
    const double permeability = total_possible > 0
                                    ? std::min(1.0, config.permeability_base + 2.0 * (actual / total_possible))
                                    : config.permeability_base;
    // Affinity compares the crossing edges with the pairs possible inside the larger cluster: for
    // 10 and 20 nodes that is max(45, 190), so 30 edges give about 0.16. The 1.0 keeps the divisor
    // above zero when both clusters have a single node.
    const double max_internal = std::max({n_a * (n_a - 1) / 2.0, n_b * (n_b - 1) / 2.0, 1.0});
    const double affinity = std::min(1.0, actual / max_internal);

    Json values = Json::object();
    values["cluster_a_id"] = key.first;
    values["cluster_b_id"] = key.second;
    values["gateway_node_ids"] = ends;
    values["crossing_edge_count"] = static_cast<std::int64_t>(pairs.size());
    values["permeability"] = permeability;
    values["affinity_score"] = affinity;
    auto boundary = std::make_shared<core::ClusterBoundary>(core::ClusterBoundary::create(values));
    _boundaries.insert_or_assign(boundary->get_boundary_key(), boundary);
  }
}

// ---- Hierarchy and write-back --------------------------------------------------------------

void ClusterDetector::_detect_hierarchy() {
  std::vector<core::ClusterPtr> by_size = _clusters.values();
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const core::ClusterPtr& a, const core::ClusterPtr& b) { return a->node_count < b->node_count; });

  // Member sets, built once per cluster and kept in step with child_ids.
  std::unordered_map<const core::Cluster*, std::unordered_set<std::string>> member_sets;
  auto members_of = [&](const core::ClusterPtr& cluster) -> std::unordered_set<std::string>& {
    auto it = member_sets.find(cluster.get());
    if (it == member_sets.end()) {
      it = member_sets.emplace(cluster.get(), std::unordered_set<std::string>(cluster->child_ids.begin(),
                                                                              cluster->child_ids.end()))
               .first;
    }
    return it->second;
  };

  for (const core::ClusterPtr& small : by_size) {
    // A parent that is already set is kept, so a cluster gets at most one parent.
    if (small->parent_cluster_id && !small->parent_cluster_id->empty()) continue;
    const std::unordered_set<std::string> small_members = members_of(small);
    // At least 70 percent of the smaller cluster's members have to lie in the larger one: 7 of 10.
    const double needed = 0.7 * static_cast<double>(small_members.size());
    // Walks from the largest cluster down and stops at the first match, so the largest suitable
    // cluster becomes the parent, not the closest in size.
    for (auto it = by_size.rbegin(); it != by_size.rend(); ++it) {
      const core::ClusterPtr& large = *it;
      // A parent must have a strictly greater node_count. As node_count does not change in this
      // loop, the parent links made here cannot form a cycle.
      if (large->id == small->id || large->node_count <= small->node_count) continue;
      std::unordered_set<std::string>& large_members = members_of(large);
      std::size_t overlap = 0;
      for (const std::string& id : small_members) overlap += large_members.contains(id) ? 1 : 0;
      if (static_cast<double>(overlap) < needed) continue;

      small->parent_cluster_id = large->id;
      // The set and child_ids are extended together, as later overlap tests read the set and not
      // the list.
      if (large_members.insert(small->id).second) large->child_ids.push_back(small->id);
      // A parent should stand above its child: if both have the same level, the parent is raised
      // to one above the child's, limited by max_level.
      if (core::to_int(small->level) >= core::to_int(large->level)) {
        const std::int64_t value = std::min(config.max_level, core::to_int(small->level) + 1);
        const std::optional<core::ClusterLevel> level = core::cluster_level_from_int(value);
        if (!level) throw InvalidValueError(std::to_string(value) + " is not a valid ClusterLevel");
        large->level = *level;
      }
      break;
    }
  }
}

void ClusterDetector::_apply_to_graph() {
  for (const auto& [id, cluster] : _clusters) {
    if (graph.has_cluster(id)) {
      graph.update_cluster(cluster);
    } else {
      graph.add_cluster(cluster);
    }
  }
  for (const auto& [node_id, cluster_id] : _node_to_cluster) {
    // The graph's own map receives only ids whose node was found and updated.
    if (set_node_cluster(node_id, cluster_id)) graph._node_to_cluster.insert_or_assign(node_id, cluster_id);
  }
  for (const auto& [key, boundary] : _boundaries) {
    // A boundary the graph already holds under this key is left as it is; clusters, in contrast,
    // are updated above.
    if (!graph._cluster_boundaries.contains(boundary->get_boundary_key())) graph.add_cluster_boundary(boundary);
  }
}

// ---- Incremental assignment and suggestions ---------------------------------------------------

std::vector<std::string> ClusterDetector::incremental_update(const std::vector<std::string>& new_node_ids) {
  std::lock_guard lock(graph.access_mutex());
  if (_clusters.empty()) {
    // The first call runs a full pass and returns every assigned node, not just those passed in.
    // detect locks the same mutex again on this thread, so it has to be a recursive one.
    detect();
    return _node_to_cluster.keys();
  }
  const core::Adjacency& adjacency = graph._graph;
  std::vector<std::string> assigned;
  for (const std::string& node_id : new_node_ids) {
    if (!adjacency.has_vertex(node_id)) continue;
    core::OrderedMap<std::string, std::int64_t> neighbor_clusters;
    for (const std::string& neighbor : adjacency.neighbors(node_id)) {
      const std::string* cluster_id = _node_to_cluster.get(neighbor);
      if (cluster_id != nullptr && !cluster_id->empty()) ++neighbor_clusters[*cluster_id];
    }
    // A node with no neighbor in a cluster stays unassigned and is missing from the result.
    if (neighbor_clusters.empty()) continue;
    std::string best_cluster_id;
    std::int64_t best_count = 0;
    for (const auto& [cluster_id, count] : neighbor_clusters) {
      // The cluster holding most of the node's neighbors wins; on a tie, the one met first.
      if (count > best_count) {
        best_count = count;
        best_cluster_id = cluster_id;
      }
    }
    const core::ClusterPtr* cluster = _clusters.get(best_cluster_id);
    if (cluster == nullptr) continue;

    // Recorded at once, so that later ids in the list can build on it. If X touches a cluster and
    // Y touches only X, the order X, Y assigns both, but Y, X assigns only X.
    _node_to_cluster.insert_or_assign(node_id, best_cluster_id);
    (*cluster)->add_child(node_id);
    (*cluster)->node_count += 1;
    const bool held = set_node_cluster(node_id, best_cluster_id);
    if (held) graph._node_to_cluster.insert_or_assign(node_id, best_cluster_id);
    assigned.push_back(node_id);

    // This counts the other clusters among the neighbors, not the neighbors themselves as the full
    // pass does: neighbors in A, A, B and C give 2.
    const auto cross_cluster_count = static_cast<std::int64_t>(neighbor_clusters.size()) - 1;
    if (cross_cluster_count >= config.gateway_threshold) {
      if (held) mark_gateway(node_id);
      (*cluster)->add_gateway(node_id);
    }
  }
  return assigned;
}

// Pairs of clusters whose affinity is strictly above 0.7, strongest first; equal scores keep the
// order of the boundary map.
std::vector<std::tuple<std::string, std::string, double>> ClusterDetector::suggest_merge() const {
  std::vector<std::tuple<std::string, std::string, double>> out;
  for (const auto& [key, boundary] : _boundaries) {
    if (boundary->affinity_score > 0.7) {
      out.emplace_back(boundary->cluster_a_id, boundary->cluster_b_id, boundary->affinity_score);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::get<2>(a) > std::get<2>(b); });
  return out;
}

// Clusters of at least 10 nodes with few inner links, loosest first. With 10 members and 45
// possible pairs, 13 edges (0.289) are suggested for a split and 14 (0.311) are not.
std::vector<std::pair<std::string, double>> ClusterDetector::suggest_split() const {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [id, cluster] : _clusters) {
    if (cluster->node_count >= 10 && cluster->coherence_score < 0.3) out.emplace_back(cluster->id, cluster->coherence_score);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

}  // namespace vorna::clustering
