#include "vorna/clustering/communities.h"

#include <igraph.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/log.h"

namespace vorna::clustering {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.cluster_detector");
  return log;
}

// The adjacency with vertices numbered in vertex order and neighbour lists
// of numbers (a self-link lists the vertex once, as the adjacency does).
struct IndexedGraph {
  std::vector<std::string> names;
  std::vector<std::vector<std::int64_t>> neighbors;
  std::vector<std::pair<std::int64_t, std::int64_t>> links;  // each link once
};

IndexedGraph index_graph(const core::Adjacency& graph, bool with_neighbors) {
  IndexedGraph out;
  out.names = graph.vertices();
  std::unordered_map<std::string, std::int64_t> number;
  number.reserve(out.names.size());
  for (std::size_t i = 0; i < out.names.size(); ++i) number.emplace(out.names[i], static_cast<std::int64_t>(i));
  out.links.reserve(graph.link_count());
  graph.for_each_link([&](const std::string& a, const std::string& b, const std::string&) {
    out.links.emplace_back(number.at(a), number.at(b));
  });
  if (with_neighbors) {
    out.neighbors.resize(out.names.size());
    for (std::size_t i = 0; i < out.names.size(); ++i) {
      for (const std::string& n : graph.neighbors(out.names[i])) out.neighbors[i].push_back(number.at(n));
    }
  }
  return out;
}

// Communities from a membership vector: in the order of their first vertex,
// members in vertex order.
template <class Label>
std::vector<Community> group_by_label(const std::vector<std::string>& names, const std::vector<Label>& label) {
  std::vector<Community> out;
  std::map<Label, std::size_t> position;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto [it, fresh] = position.emplace(label[i], out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(names[i]);
  }
  return out;
}

// ---- igraph -------------------------------------------------------------------------

// igraph is built without thread-local state: its error handlers, its
// clean-up stack and its default random generator are process globals, so
// every call into it holds this mutex.
std::mutex& igraph_mutex() {
  static std::mutex m;
  return m;
}

// The reason of the last igraph error (written under igraph_mutex()).
std::string& last_igraph_error() {
  static std::string reason;
  return reason;
}

void record_igraph_error(const char* reason, const char* /*file*/, int /*line*/, igraph_error_t code) {
  last_igraph_error() = std::string(reason != nullptr ? reason : "") + " (" + igraph_strerror(code) + ")";
  // Frees what the failing call had registered for clean-up, as igraph's
  // own non-aborting handlers do; the call then returns the error code.
  IGRAPH_FINALLY_FREE();
}

void log_igraph_warning(const char* reason, const char* /*file*/, int /*line*/) {
  logger()->debug("igraph warning: {}", reason != nullptr ? reason : "");
}

// Replaces igraph's aborting default handlers, once per process. Requires
// igraph_mutex().
void install_igraph_handlers() {
  static bool installed = false;
  if (installed) return;
  igraph_set_error_handler(&record_igraph_error);
  igraph_set_warning_handler(&log_igraph_warning);
  installed = true;
}

void check(igraph_error_t code, const char* what) {
  if (code == IGRAPH_SUCCESS) return;
  throw CommunityAlgorithmError(std::string(what) + " failed: " + last_igraph_error());
}

class IntVector {
 public:
  IntVector() { check(igraph_vector_int_init(&_v, 0), "igraph_vector_int_init"); }
  ~IntVector() { igraph_vector_int_destroy(&_v); }
  IntVector(const IntVector&) = delete;
  IntVector& operator=(const IntVector&) = delete;
  igraph_vector_int_t* get() noexcept { return &_v; }
  std::vector<std::int64_t> values() const {
    std::vector<std::int64_t> out(static_cast<std::size_t>(igraph_vector_int_size(&_v)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = VECTOR(_v)[i];
    return out;
  }

 private:
  igraph_vector_int_t _v;
};

class RealVector {
 public:
  RealVector() { check(igraph_vector_init(&_v, 0), "igraph_vector_init"); }
  ~RealVector() { igraph_vector_destroy(&_v); }
  RealVector(const RealVector&) = delete;
  RealVector& operator=(const RealVector&) = delete;
  igraph_vector_t* get() noexcept { return &_v; }

 private:
  igraph_vector_t _v;
};

class IntMatrix {
 public:
  IntMatrix() { check(igraph_matrix_int_init(&_m, 0, 0), "igraph_matrix_int_init"); }
  ~IntMatrix() { igraph_matrix_int_destroy(&_m); }
  IntMatrix(const IntMatrix&) = delete;
  IntMatrix& operator=(const IntMatrix&) = delete;
  igraph_matrix_int_t* get() noexcept { return &_m; }

 private:
  igraph_matrix_int_t _m;
};

// The throw-away undirected snapshot of one pass.
class Snapshot {
 public:
  explicit Snapshot(const IndexedGraph& graph) {
    IntVector edges;
    check(igraph_vector_int_resize(edges.get(), static_cast<igraph_integer_t>(graph.links.size() * 2)),
          "igraph_vector_int_resize");
    for (std::size_t i = 0; i < graph.links.size(); ++i) {
      VECTOR(*edges.get())[2 * i] = graph.links[i].first;
      VECTOR(*edges.get())[2 * i + 1] = graph.links[i].second;
    }
    check(igraph_create(&_g, edges.get(), static_cast<igraph_integer_t>(graph.names.size()), IGRAPH_UNDIRECTED),
          "igraph_create");
  }
  ~Snapshot() { igraph_destroy(&_g); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  const igraph_t* get() const noexcept { return &_g; }

 private:
  igraph_t _g;
};

// Runs `algorithm(snapshot, membership)` on a snapshot of `graph` under the
// igraph mutex and groups the vertices by the membership it wrote.
template <class Algorithm>
std::vector<Community> run_igraph(const core::Adjacency& graph, Algorithm&& algorithm) {
  if (graph.vertex_count() == 0) return {};
  // The snapshot's input is prepared outside the library lock.
  IndexedGraph indexed = index_graph(graph, false);
  std::vector<std::int64_t> membership;
  {
    std::lock_guard lock(igraph_mutex());
    install_igraph_handlers();
    Snapshot snapshot(indexed);
    IntVector result;
    algorithm(snapshot.get(), result.get());
    membership = result.values();
  }
  if (membership.size() != indexed.names.size()) {
    throw CommunityAlgorithmError("community membership covers " + std::to_string(membership.size()) + " of " +
                                  std::to_string(indexed.names.size()) + " vertices");
  }
  return group_by_label(indexed.names, membership);
}

}  // namespace

std::vector<Community> louvain_communities(const core::Adjacency& graph, double resolution) {
  return run_igraph(graph, [resolution](const igraph_t* g, igraph_vector_int_t* membership) {
    check(igraph_rng_seed(igraph_rng_default(), 42), "igraph_rng_seed");
    check(igraph_community_multilevel(g, nullptr, resolution, membership, nullptr, nullptr),
          "igraph_community_multilevel");
  });
}

std::vector<Community> greedy_modularity_communities(const core::Adjacency& graph) {
  return run_igraph(graph, [](const igraph_t* g, igraph_vector_int_t* membership) {
    IntMatrix merges;
    RealVector modularity;
    check(igraph_community_fastgreedy(g, nullptr, merges.get(), modularity.get(), membership),
          "igraph_community_fastgreedy");
  });
}

std::vector<Community> label_propagation_communities(const core::Adjacency& graph) {
  const IndexedGraph g = index_graph(graph, true);
  const std::size_t n = g.names.size();
  if (n == 0) return {};

  // Greedy colouring, largest degree first (equal degrees in vertex order):
  // each vertex takes the smallest colour none of its neighbours has.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<std::size_t> degree(n);
  for (std::size_t i = 0; i < n; ++i) degree[i] = graph.degree(g.names[i]);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return degree[a] > degree[b]; });
  std::vector<std::int64_t> colour(n, -1);
  std::int64_t colours = 0;
  for (std::size_t v : order) {
    std::vector<bool> used(static_cast<std::size_t>(colours) + 1, false);
    for (std::int64_t u : g.neighbors[v]) {
      if (colour[u] >= 0) used[static_cast<std::size_t>(colour[u])] = true;
    }
    std::int64_t c = 0;
    while (used[static_cast<std::size_t>(c)]) ++c;
    colour[v] = c;
    colours = std::max(colours, c + 1);
  }
  // Colour classes in the order their colours were first handed out; the
  // members of a class in vertex order.
  std::vector<std::vector<std::size_t>> classes(static_cast<std::size_t>(colours));
  for (std::size_t v = 0; v < n; ++v) classes[static_cast<std::size_t>(colour[v])].push_back(v);

  std::vector<std::int64_t> label(n);
  for (std::size_t v = 0; v < n; ++v) label[v] = static_cast<std::int64_t>(v);

  // The labels that occur most often among the neighbours of `v` (a
  // self-link counts the vertex's own label), in first-seen order.
  auto most_frequent = [&](std::size_t v) {
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;  // label, count
    for (std::int64_t u : g.neighbors[v]) {
      const std::int64_t l = label[static_cast<std::size_t>(u)];
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == l; });
      if (it == counts.end()) {
        counts.emplace_back(l, 1);
      } else {
        ++it->second;
      }
    }
    std::int64_t best = 0;
    for (const auto& c : counts) best = std::max(best, c.second);
    std::vector<std::int64_t> out;
    for (const auto& c : counts) {
      if (c.second == best) out.push_back(c.first);
    }
    return out;
  };
  auto settled = [&] {
    for (std::size_t v = 0; v < n; ++v) {
      if (g.neighbors[v].empty()) continue;
      const auto top = most_frequent(v);
      if (std::find(top.begin(), top.end(), label[v]) == top.end()) return false;
    }
    return true;
  };

  int rounds = 0;
  while (!settled()) {
    if (++rounds > LABEL_PROPAGATION_MAX_ROUNDS) {
      throw CommunityAlgorithmError("label propagation did not settle");
    }
    for (const auto& members : classes) {
      for (std::size_t v : members) {
        if (g.neighbors[v].empty()) continue;
        const auto top = most_frequent(v);
        if (top.size() == 1) {
          label[v] = top.front();
        } else if (std::find(top.begin(), top.end(), label[v]) == top.end()) {
          label[v] = *std::max_element(top.begin(), top.end());
        }
      }
    }
  }
  return group_by_label(g.names, label);
}

std::vector<Community> connected_components(const core::Adjacency& graph) {
  const IndexedGraph g = index_graph(graph, true);
  const std::size_t n = g.names.size();
  std::vector<std::int64_t> component(n, -1);
  std::int64_t next = 0;
  for (std::size_t start = 0; start < n; ++start) {
    if (component[start] >= 0) continue;
    std::deque<std::size_t> queue{start};
    component[start] = next;
    while (!queue.empty()) {
      const std::size_t v = queue.front();
      queue.pop_front();
      for (std::int64_t u : g.neighbors[v]) {
        if (component[static_cast<std::size_t>(u)] < 0) {
          component[static_cast<std::size_t>(u)] = next;
          queue.push_back(static_cast<std::size_t>(u));
        }
      }
    }
    ++next;
  }
  return group_by_label(g.names, component);
}

}  // namespace vorna::clustering
