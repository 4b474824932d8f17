/*
 * Spreads activation through a graph in hops, each computed as a sparse matrix product. build_from
 * turns node ids and edges into a symmetric matrix stored by rows, spread multiplies a frontier by
 * it, and spread_activation_kernel repeats this, using the nodes newly reached or clearly raised
 * in one hop as the next frontier. Row numbers are positions in the node id list, so the index map
 * and that list must agree. The kernel does not change after construction; the scratch arrays in
 * spread belong to the thread and must be all zero between calls. cluster_distance_by_parents is
 * independent of the kernel and works on parent links alone.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "vorna/retrieval/gossip_retriever_kernel.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"

namespace vorna::retrieval {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.gossip_retriever");
  return log;
}

// States not listed here fall to the default and may spread, so a new terminal state has to be
// added to this list.
bool is_terminal(core::NodeState state) {
  switch (state) {
    case core::NodeState::HISTORICAL:
    case core::NodeState::RETRACTED:
    case core::NodeState::DECAYED:
    case core::NodeState::QUARANTINED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Cluster distance ---------------------------------------------------------------

std::int64_t cluster_distance_by_parents(const std::function<std::string(const std::string&)>& parent_of,
                                         std::string_view cluster_a_id, std::string_view cluster_b_id,
                                         std::int64_t max_depth) {
  // This comes before the equality test, so two empty ids give max_depth, not 0.
  if (cluster_a_id.empty() || cluster_b_id.empty()) return max_depth;
  if (cluster_a_id == cluster_b_id) return 0;
  // Lists the start and then its ancestors, so a position in the chain is the number of steps
  // taken. The step limit also ends the walk when parent links form a cycle.
  auto chain_of = [&](std::string_view start) {
    std::vector<std::string> chain{std::string(start)};
    std::string current(start);
    for (std::int64_t step = 0; step < max_depth; ++step) {
      std::string parent = parent_of(current);
      if (parent.empty()) break;
      chain.push_back(parent);
      current = std::move(parent);
    }
    return chain;
  };
  const auto chain_a = chain_of(cluster_a_id);
  const auto chain_b = chain_of(cluster_b_id);
  // A repeated id (a cycle in the parent links) keeps its last position.
  std::unordered_map<std::string_view, std::int64_t> index_b;
  // The keys are views into the strings of chain_b, which must stay unchanged while the map is
  // used.
  for (std::size_t i = 0; i < chain_b.size(); ++i) index_b[chain_b[i]] = static_cast<std::int64_t>(i);
  // Walking up from a, the first shared id is the one nearest to a. Chains [a, p, r] and [b, q, p]
  // meet at p, giving 1 + 2 = 3. Since max_depth limits each chain separately, the sum can be
  // larger: four steps on both sides give 8 under a limit of 5.
  for (std::size_t i = 0; i < chain_a.size(); ++i) {
    auto it = index_b.find(chain_a[i]);
    if (it != index_b.end()) return static_cast<std::int64_t>(i) + it->second;
  }
  return max_depth;
}

// ---- Spread kernel --------------------------------------------------------------------

SpreadKernel::SpreadKernel(NodeIndex node_index, std::vector<std::string> idx_to_id, Csr csr,
                           bool degree_normalization, double degree_norm_exponent)
    : _node_index(std::move(node_index)),
      _idx_to_id(std::move(idx_to_id)),
      _csr(std::move(csr)),
      _degree_normalization(degree_normalization),
      _degree_norm_exponent(degree_norm_exponent) {}

std::shared_ptr<const SpreadKernel> SpreadKernel::build_from(
    std::vector<std::string> node_ids, const std::vector<std::shared_ptr<core::MemoryEdge>>& edges,
    double decay_factor, double cross_cluster_dampening, bool cluster_aware, bool degree_normalization,
    double degree_norm_exponent) {
  if (node_ids.empty()) return nullptr;
  const auto n = static_cast<std::int64_t>(node_ids.size());
  NodeIndex node_index;
  node_index.reserve(node_ids.size());
  // When an id is listed twice its last position wins, and the earlier row stays without entries.
  for (std::size_t k = 0; k < node_ids.size(); ++k) node_index[node_ids[k]] = static_cast<std::int32_t>(k);

  struct Kept {
    std::int32_t s, t;
    double w;
  };
  // Edges are gathered first because normalisation needs final degrees, which are known only after
  // all edges have been seen.
  std::vector<Kept> kept;
  kept.reserve(edges.size());
  std::vector<std::int64_t> degree(node_ids.size(), 0);
  for (const auto& edge : edges) {
    auto s = node_index.find(edge->source_node);
    auto t = node_index.find(edge->target_node);
    // An edge with an unlisted end is left out of the degrees as well as the matrix.
    if (s == node_index.end() || t == node_index.end()) continue;
    // An effective weight of 0.8 with decay 0.5 gives 0.4; a dampening of 0.5 across clusters
    // makes it 0.2.
    double w = edge->weight.effective("retrieval") * decay_factor;
    if (cluster_aware && edge->cross_cluster) w *= cross_cluster_dampening;
    kept.push_back(Kept{s->second, t->second, w});
    // Parallel edges each count, and a self-loop adds 2 to its node.
    ++degree[static_cast<std::size_t>(s->second)];
    ++degree[static_cast<std::size_t>(t->second)];
  }
  if (kept.empty()) return nullptr;

  // Triples in emission order: (s, t, w) then (t, s, w) per kept edge, each
  // value rounded to single precision.
  struct Triple {
    std::int32_t row, col;
    float value;
  };
  // Counts are stored one place to the right so that the running sum turns them into row starts.
  // For three nodes with edges 0-1 and 0-2, [0, 2, 1, 1] becomes [0, 2, 3, 4]: row 0 occupies
  // places 0 and 1, row 1 place 2, row 2 place 3.
  std::vector<std::int64_t> row_count(node_ids.size() + 1, 0);
  for (const auto& e : kept) {
    ++row_count[static_cast<std::size_t>(e.s) + 1];
    ++row_count[static_cast<std::size_t>(e.t) + 1];
  }
  std::partial_sum(row_count.begin(), row_count.end(), row_count.begin());
  std::vector<Triple> by_row(kept.size() * 2);
  // A separate copy serves as the write cursors, because row_count is needed unchanged to delimit
  // the rows later.
  std::vector<std::int64_t> fill(row_count.begin(), row_count.end() - 1);
  for (const auto& e : kept) {
    double w = e.w;
    if (degree_normalization) {
      // Both ends of a kept edge have degree at least 1, so the product is never zero. Degrees 4
      // and 9 with exponent 1 scale the weight by 36^(-0.5), or 1/6.
      const double product = static_cast<double>(degree[static_cast<std::size_t>(e.s)]) *
                             static_cast<double>(degree[static_cast<std::size_t>(e.t)]);
      w *= std::pow(product, (-degree_norm_exponent) / 2.0);
    }
    const auto value = static_cast<float>(w);
    // Writing the value in both directions makes the matrix symmetric. A self-loop puts both
    // triples in one row, and they are later summed to twice its weight.
    by_row[static_cast<std::size_t>(fill[static_cast<std::size_t>(e.s)]++)] = Triple{e.s, e.t, value};
    by_row[static_cast<std::size_t>(fill[static_cast<std::size_t>(e.t)]++)] = Triple{e.t, e.s, value};
  }

  // Per row: columns ascending, duplicates summed in emission order.
  Csr csr;
  csr.n = n;
  csr.indptr.assign(node_ids.size() + 1, 0);
  csr.indices.reserve(by_row.size());
  csr.data.reserve(by_row.size());
  for (std::size_t r = 0; r < node_ids.size(); ++r) {
    auto first = by_row.begin() + row_count[r];
    auto last = by_row.begin() + row_count[r + 1];
    // Float addition depends on order, so a stable sort is needed to sum duplicates in the order
    // they were emitted.
    std::stable_sort(first, last, [](const Triple& a, const Triple& b) { return a.col < b.col; });
    for (auto it = first; it != last; ++it) {
      // The comparison with indptr[r] makes sure this row already has an entry. Without it, a row
      // starting with column 2 would be merged into a previous row that ended with column 2.
      if (!csr.indices.empty() && static_cast<std::int64_t>(csr.indices.size()) > csr.indptr[r] &&
          csr.indices.back() == it->col) {
        csr.data.back() += it->value;
      } else {
        csr.indices.push_back(it->col);
        csr.data.push_back(it->value);
      }
    }
    // A row without edges repeats the previous offset, which gives it an empty range.
    csr.indptr[r + 1] = static_cast<std::int64_t>(csr.indices.size());
  }

  const std::string suffix =
      degree_normalization ? ", degree_norm=on(exp=" + python_float_repr(degree_norm_exponent) + ")" : "";
  logger()->info("PF-3: SpreadKernel built -- {} nodes, {} edges, {} nnz{}", n, kept.size(), csr.nnz(), suffix);
  // The vectors are moved out here, so the log line has to read the matrix size first.
  return std::make_shared<const SpreadKernel>(std::move(node_index), std::move(node_ids), std::move(csr),
                                              degree_normalization, degree_norm_exponent);
}

bool SpreadKernel::matches_degree_normalization(const RetrievalContext& context) const {
  if (context.degree_normalization != _degree_normalization) return false;
  if (!context.degree_normalization) return true;
  return context.degree_norm_exponent == _degree_norm_exponent;
}

std::vector<std::pair<std::string, double>> SpreadKernel::spread(
    std::span<const std::pair<std::string, double>> frontier, double threshold) const {
  std::vector<std::pair<std::string, double>> out;
  if (frontier.empty()) return out;

  // The frontier's rows and values (v[row], single precision; a later
  // duplicate overrides), then their rows scattered in ascending order:
  // every column receives its terms in the same order as the full
  // product Mᵀv computes them, at a cost proportional to the frontier's
  // edges rather than to n.
  std::unordered_map<std::int32_t, float> v;
  v.reserve(frontier.size());
  for (const auto& [id, activation] : frontier) {
    auto it = _node_index.find(id);
    if (it != _node_index.end()) v[it->second] = static_cast<float>(activation);
  }
  if (v.empty()) return out;
  std::vector<std::pair<std::int32_t, float>> rows(v.begin(), v.end());
  // Hash map order is unspecified; rows are unique, so sorting the pairs orders them by row alone.
  std::sort(rows.begin(), rows.end());

  // A dense accumulator per thread, reused between calls: only the columns
  // a hop touches are read and cleared again, so a hop costs the frontier's
  // edges, not n.
  thread_local std::vector<float> acc_storage;
  thread_local std::vector<unsigned char> seen_storage;
  std::vector<float>& acc = acc_storage;  // one TLS lookup, not one per term
  std::vector<unsigned char>& seen = seen_storage;
  // The storage is shared by all kernels used on this thread and only grows. Extra length left by
  // a larger kernel does no harm, as touched cells are reset after use.
  if (acc.size() < _idx_to_id.size()) {
    acc.assign(_idx_to_id.size(), 0.0f);
    seen.assign(_idx_to_id.size(), 0);
  }
  std::vector<std::int32_t> touched;
  for (const auto& [row, value] : rows) {
    const auto begin = _csr.indptr[static_cast<std::size_t>(row)];
    const auto end = _csr.indptr[static_cast<std::size_t>(row) + 1];
    for (auto k = begin; k < end; ++k) {
      const auto col = static_cast<std::size_t>(_csr.indices[static_cast<std::size_t>(k)]);
      // A separate mark is needed because a running sum can be 0 after a column was touched;
      // testing the sum could list the column twice.
      if (!seen[col]) {
        seen[col] = 1;
        touched.push_back(static_cast<std::int32_t>(col));
      }
      acc[col] += _csr.data[static_cast<std::size_t>(k)] * value;
    }
  }
  // With 1600 nodes the linear pass starts at 101 touched columns. Both branches leave the columns
  // ascending, which fixes the output order.
  if (touched.size() * 16 > _idx_to_id.size()) {
    // A wide hop: one linear pass over the marks beats sorting the columns.
    touched.clear();
    for (std::size_t c = 0; c < _idx_to_id.size(); ++c) {
      if (seen[c]) touched.push_back(static_cast<std::int32_t>(c));
    }
  } else {
    std::sort(touched.begin(), touched.end());
  }
  for (std::int32_t col : touched) {
    const auto c = static_cast<std::size_t>(col);
    // The cell is cleared before the threshold test so that dropped columns are reset too;
    // otherwise their sums would leak into the next call on this thread.
    const float r = acc[c];
    acc[c] = 0.0f;
    seen[c] = 0;
    // The separate zero test matters when the threshold is 0 or negative.
    if (static_cast<double>(r) < threshold || r == 0.0f) continue;
    out.emplace_back(_idx_to_id[c], static_cast<double>(r));
  }
  return out;
}

// ---- Kernel-driven spreading ----------------------------------------------------------

SpreadOutcome spread_activation_kernel(const SpreadKernel* kernel, const ActivationMap& seeds, core::NodeLookup& graph,
                                       const RetrievalContext& context, std::int64_t total_candidates,
                                       SpreadProgressHost& host) {
  if (kernel == nullptr) throw StateError("");
  SpreadOutcome out;
  out.activation_map = seeds;
  ActivationMap& activated = out.activation_map;
  // Every seed is in the first frontier.
  std::vector<std::string> newly_activated = activated.keys();
  double kernel_ms = 0.0;

  for (std::int64_t i = 0; i < context.max_iterations; ++i) {
    if (newly_activated.empty()) break;
    TraceRow row;
    row.iteration = i + 1;
    row.spreading_from = static_cast<std::int64_t>(newly_activated.size());

    std::vector<std::pair<std::string, double>> frontier;
    frontier.reserve(newly_activated.size());
    for (const auto& id : newly_activated) {
      const ActivatedNode* entry = activated.get(id);
      // Entries skipped here stay in the activation map; they just pass nothing on.
      if (entry == nullptr || !entry->node) continue;
      if (is_terminal(entry->node->state)) continue;
      frontier.emplace_back(id, entry->activation * core::stamp_retrieval_weight(*entry->node));
    }
    // The attempt is still traced and so counts as an iteration, whereas an empty newly_activated
    // list ends the loop without a row.
    if (frontier.empty()) {
      out.trace.push_back(row);
      break;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto incoming = kernel->spread(frontier, context.activation_threshold);
    // Only the product is timed, not the node lookups or the host calls.
    kernel_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    newly_activated.clear();
    const std::int64_t hop = i + 1;
    for (const auto& [target_id, amount] : incoming) {
      if (ActivatedNode* existing = activated.get(target_id)) {
        // `incoming` was computed from the activations before this hop, so raises made in this
        // loop do not affect each other.
        const double raised = existing->activation + amount;
        // From 0.50, adding 0.04 gives 0.54, below the bar of 0.55, and the amount is discarded;
        // adding 0.06 gives 0.56 and is kept. This stops small echoes between neighbours from
        // prolonging the spread.
        if (raised > 1.1 * existing->activation) {
          // The map holds its own copies (the caller's seeds are untouched).
          existing->activation = raised;
          newly_activated.push_back(target_id);
          ++row.updates;
        }
        continue;
      }
      auto node = graph.get_node(target_id);
      // The kernel is a snapshot, so it may name a node that the graph no longer returns.
      if (!node) continue;
      ActivatedNode entry;
      // Accessibility is read before the node pointer is moved on the next line. An amount of 0.4
      // at accessibility 0.5 enters as 0.2. Terminal nodes are entered too and are held back when
      // the next frontier is built.
      entry.activation = amount * node->accessibility;
      entry.node = std::move(node);
      entry.hops_from_seed = hop;
      activated.insert_or_assign(target_id, std::move(entry));
      newly_activated.push_back(target_id);
      ++row.new_activations;
    }

    // Without candidates, only the iteration limit or an empty frontier ends the loop.
    if (total_candidates > 0) {
      const auto size = static_cast<std::int64_t>(activated.size());
      host.record_retrieval_progress(i + 1, row.new_activations, size, total_candidates);
      double sum = 0.0;
      // The average covers the whole map, seeds included, not just this hop's changes.
      for (const auto& [id, entry] : activated) sum += entry.activation;
      const double avg = size > 0 ? sum / static_cast<double>(size) : 0.0;
      row.volume = host._compute_retrieval_volume(size, total_candidates, avg);
      if (!host._should_continue_retrieving(row.volume, context)) {
        // The break skips the push at the end of the loop, so the row is saved here.
        out.trace.push_back(row);
        break;
      }
    }
    out.trace.push_back(row);
  }

  out.iterations = static_cast<std::int64_t>(out.trace.size());
  logger()->debug("PF-3 kernel: {} iters, {} activated, kernel={:.1f}ms", out.iterations, activated.size(), kernel_ms);
  return out;
}

}  // namespace vorna::retrieval
