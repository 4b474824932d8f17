#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/embeddings/ann_index.h"
#include "vorna/embeddings/id_set_view.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/embeddings/providers.h"

namespace vorna::core {
class MemoryGraph;
class NodeMap;
}  // namespace vorna::core

namespace vorna::embeddings {

// (node, similarity on the [0, 1] scale): the element of the node searches'
// answers. The node is the record itself, never a copy.
using ScoredNode = std::pair<core::NodePtr, double>;
using ScoredNodes = std::vector<ScoredNode>;

// The embedding facade of a process: turns texts and node contents into
// embeddings through one provider, keeps the vector of every embedded node
// in one EmbeddingMatrix and one HNSWIndex, and answers similarity questions
// (node to node, node to text, the nodes nearest a node or a text, groups of
// alike nodes). Every similarity it hands out, and every threshold it takes,
// is a raw cosine c mapped to [0, 1] as (c + 1) / 2; a value equal to the
// threshold passes.
//
// Ownership: the provider is shared (the engine keeps its own copy); the
// service owns its matrix and index for its whole life and hands out
// references to them; it owns the "ann-build" thread and joins it when it
// is destroyed. An attached graph is not owned.
//
// Thread-safety and lock order: the service has no lock over its own
// operations. The operations that read or write node records (embed_node,
// embed_nodes, build_matrix_from_nodes, the direct scans, similarity,
// find_clusters, and every resolution through a node map) run under the
// caller's hold of the graph mutex, MemoryGraph::access_mutex(), whether or
// not the nodes are in a graph. The matrix and the index guard themselves
// with their own locks (component locks, taken after the graph mutex), so
// searches may run on several threads while one writer changes the stores.
// The build flag and the seed counters are atomic. The "ann-build" thread
// touches only the matrix and the index, never a node or the graph.
class EmbeddingService {
 public:
  // Keeps `provider` untouched: none of its members is called here, so a
  // sentence-embedding provider's worker does not start.
  explicit EmbeddingService(EmbeddingProvider provider);
  // Asks a running index build to stop and waits for its thread.
  ~EmbeddingService();
  EmbeddingService(const EmbeddingService&) = delete;
  EmbeddingService& operator=(const EmbeddingService&) = delete;

  // Every embedding the service computes comes from this provider.
  EmbeddingProvider provider;

  // ---- Stores ----------------------------------------------------------------

  // The live index and matrix (never copies); the engine reads and writes
  // them directly, and they live as long as the service.
  HNSWIndex& ann_index() noexcept { return _ann_index; }
  const HNSWIndex& ann_index() const noexcept { return _ann_index; }

  // {"mode": "exact" | "approximate" | "mixed" | "none", "exact_queries": n,
  // "approximate_queries": m}: how the text searches so far were answered.
  // The two counts are read one after the other and may come from two
  // moments while searches run.
  Json seed_path_state() const;
  // The mode of seed_path_state, or nothing while it is "none".
  std::optional<std::string> retrieval_path() const;

  EmbeddingMatrix& embedding_matrix() noexcept { return _embedding_matrix; }
  const EmbeddingMatrix& embedding_matrix() const noexcept { return _embedding_matrix; }

  // Starts building the index on the thread "ann-build" and returns at once,
  // unless a build is running, the matrix holds fewer vectors than the
  // index's min_size, or the index is usable. Only one build thread is
  // started at a time. The build's threads run in the idle scheduling
  // class, so that every thread of a recall takes a core from them at once,
  // and while the build runs the usable cores are lent to it a share of
  // ANN_BUILD_CORES_SHARE (CoresLent): a recall's scan and reranking run on
  // the others, so that a client that recalls without pause leaves the
  // build cores of its own and the cores between its recalls' steps. Where
  // the system refuses the idle class, the threads run at a nice value
  // ANN_BUILD_THREAD_NICE above the process's (below the cross-encoder's
  // pool too), nothing is lent, and a share of the inserting threads in
  // proportion to the recall's stretches in flight (its scans, query
  // embeddings and rerankings) waits for those instead (BuildYield): at that
  // nice value a thread of the build runs on for its slice when a recall's
  // thread wakes beside it. Throws vorna::Error
  // when the thread cannot be started (the build flag is cleared first, so
  // later calls may try again).
  void build_ann_index_background();
  static constexpr int ANN_BUILD_THREAD_NICE = 19;
  static constexpr std::size_t ANN_BUILD_CORES_SHARE = 3;  // one core in three is lent to the build

  // ---- Provider --------------------------------------------------------------

  // The provider's, read anew on every call. Errors of the provider pass.
  int dimension() const;
  std::string model_name() const;

  // The provider's embedding of `text`, unchanged (no cache, no test of the
  // text). Errors of the provider pass.
  Embedding embed_text(const std::string& text) const;

  // Work for a later search_by_text(query, ..., top_k) that need not wait
  // under the graph mutex: embeds the query (the provider's text cache then
  // answers the search) and, when the search would scan the matrix exactly,
  // runs its scan of a candidate set covering the matrix now
  // (EmbeddingMatrix::prescan), beside other callers' scans, so that the
  // search finds the rows while the matrix is unchanged. A top_k of 0 or
  // less only embeds. Takes no lock but the matrix's; errors of the
  // provider and the matrix pass.
  void prepare_text_search(const std::string& query, std::int64_t top_k) const;

  // ---- Node vectors (one writer at a time; under the graph mutex) ----------

  // Gives the node its content embedding and registers it in the matrix and
  // the index. Returns true exactly when a new embedding was computed and
  // stored. False, changing nothing, for a node whose sensitivity is exactly
  // "critical" or whose content is unreadable (with `force` too). Without
  // `force`, a node that already carries a vector is not embedded: its
  // vector is registered when the matrix lacks the id, and false returned.
  // The new vector is stored on `node` as float32 and, when an attached
  // graph holds the id, also on the record its node map holds (paged in
  // first when it is a stub), which is then marked for persisting: a sealed
  // node read through the graph is an opened copy, and a vector set only on
  // the copy would be lost. Errors of the provider pass with nothing changed;
  // a vector of another length than the matrix's raises the matrix's
  // InvalidValueError after the node received it, the index untouched.
  bool embed_node(core::MemoryNode& node, bool force = false);

  // The vector embed_node would compute for `node` (float32), or nothing for
  // a node it would not embed. Reads only the node's own content and
  // sensitivity and touches no graph, so a node no other thread can see yet
  // may be embedded without the graph mutex. Errors of the provider pass.
  std::optional<std::vector<float>> content_vector(const core::MemoryNode& node) const;
  // Stores and registers a vector from content_vector as embed_node stores
  // its own (under the graph mutex), with the same errors.
  void store_content_vector(core::MemoryNode& node, std::vector<float> vec) { store_vector(node, std::move(vec)); }

  // Embeds, in slices of `batch_size` through one embed_batch call each, the
  // nodes that are neither "critical" nor unreadable and (without `force`)
  // carry no vector yet; stores and registers each vector as embed_node
  // does. Returns the number of nodes that received a vector (a short
  // answer from the provider leaves the rest of its slice unchanged).
  // Throws InvalidValueError for a `batch_size` of 0 when there is work;
  // a negative one embeds nothing. Errors of the provider or the matrix
  // pass; earlier slices stay done.
  std::int64_t embed_nodes(std::span<const core::NodePtr> nodes, bool force = false,
                           std::int64_t batch_size = 32);

  // Adds the vector each node already carries to the matrix (not the index),
  // without any test of sensitivity or content; returns how many were added.
  std::int64_t build_matrix_from_nodes(std::span<const core::NodePtr> nodes);

  // Takes the node's vector out of the matrix and the index; an id neither
  // holds is no error.
  void notify_node_removed(std::string_view node_id);

  // Tells embed_node and embed_nodes which graph's held records to keep in
  // step (nullptr: none, the default). The graph must outlive the service
  // or be detached first.
  void attach_graph(core::MemoryGraph* graph) noexcept { _graph = graph; }

  // ---- Similarity (under the graph mutex: they read node vectors) ---------

  // The similarity of two nodes: from their matrix rows when both have one,
  // else from their own vectors. Throws InvalidValueError ("Node x has no
  // embedding", node_a tested first) and cosine_similarity's length error.
  double similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;
  // The similarity of the node's own vector and the text's embedding. Throws
  // InvalidValueError ("Node x has no embedding") before embedding the text.
  double similarity_to_text(const core::MemoryNode& node, const std::string& text) const;

  // The candidates nearest `query_node`, best first, at most `top_k`, each at
  // least `threshold`. When the matrix holds the query's row, the matrix
  // (below the index's min_size, or while the index is not usable) or the
  // index answers over the eligible ids: the candidates that carry a vector
  // (without the query when `exclude_self`), or, when both are given,
  // `candidate_ids` resolved through `node_lookup`'s held records. Otherwise
  // every candidate is scored from its own vector (a stable sort; a
  // candidate listed twice can come back twice). May start the background
  // index build. A `top_k` of 0 or less gives an empty list. Throws
  // InvalidValueError ("Query node x has no embedding") and the errors
  // of the matrix, the index and cosine_similarity.
  ScoredNodes find_similar(const core::MemoryNode& query_node, std::span<const core::NodePtr> candidates,
                           std::int64_t top_k = 10, double threshold = 0.0, bool exclude_self = true,
                           const IdSetView* candidate_ids = nullptr, const core::NodeMap* node_lookup = nullptr);

  // The candidates nearest the query text's embedding, best first, at most
  // `top_k`, each at least `threshold`: through the index from
  // ANN_MIN_POOL_SEEDS vectors once it is usable, by an exact scan of the
  // matrix below that, and by a direct scan of the candidates' own vectors
  // when the matrix is empty or holds none of the candidate set. The
  // candidate set is `candidate_ids` with `node_lookup` when both are given
  // (result nodes are the map's held records: a sealed node comes back with
  // its placeholder, nothing is opened), else built from `candidates`. Each
  // query answered from the matrix or the index is counted for
  // seed_path_state. May start the background index build. A `top_k` of 0
  // or less gives an empty list. Errors of the provider, the matrix, the
  // index and cosine_similarity pass.
  ScoredNodes search_by_text(const std::string& query, std::span<const core::NodePtr> candidates,
                             std::int64_t top_k = 10, double threshold = 0.0,
                             const IdSetView* candidate_ids = nullptr, const core::NodeMap* node_lookup = nullptr);

  // Groups of nodes joined by chains of pairs whose similarity reaches
  // `similarity_threshold` (single linkage), in the order of their first
  // members; nodes without a vector are in none. The stored rows decide when
  // every embedded node has one, else the nodes' own vectors. Throws
  // cosine_similarity's length error.
  std::vector<std::vector<core::NodePtr>> find_clusters(std::span<const core::NodePtr> nodes,
                                                        double similarity_threshold = 0.7) const;

 private:
  friend struct EmbeddingServicePeer;  // tests: tuning, the build thread

  // Sizes and the index library, fixed at construction. Only tests change
  // them, so that every path can be reached without 800,000 vectors.
  struct Tuning {
    std::int64_t min_pool_seeds = ANN_MIN_POOL_SEEDS;
    std::int64_t ef_query = HNSW_EF_QUERY;
    std::int64_t min_size = MIN_SIZE_FOR_ANN;
    AnnLibraryProbe probe = {};
  };
  EmbeddingService(EmbeddingProvider provider, Tuning tuning);

  // Stores `vec` on the node (and on the attached graph's held record) and
  // registers it in the matrix, then the index.
  void store_vector(core::MemoryNode& node, std::vector<float> vec);
  // The build task of the "ann-build" thread; never throws.
  void run_ann_build(std::stop_token stop) noexcept;

  Tuning _tuning;
  EmbeddingMatrix _embedding_matrix;
  HNSWIndex _ann_index;
  std::atomic<bool> _ann_build_in_progress{false};
  std::atomic<bool> _ann_build_idle{false};  // the last build ran in the idle scheduling class
  std::atomic<std::int64_t> _seed_exact_count{0};
  std::atomic<std::int64_t> _seed_approx_count{0};
  core::MemoryGraph* _graph = nullptr;
  std::mutex _ann_thread_mutex;  // guards _ann_thread; a component lock, never held while waiting for another
  std::jthread _ann_thread;
};

// A service over a new provider of `provider_type` ("mock" by default, or
// "sentence-transformers"), built by create_embedding_provider with
// `model_name` and `args` unchanged. Throws what that factory throws
// (InvalidValueError "Unknown provider type: x").
std::unique_ptr<EmbeddingService> create_embedding_service(std::string_view provider_type = "mock",
                                                           std::optional<std::string> model_name = std::nullopt,
                                                           const ProviderArgs& args = {});

}  // namespace vorna::embeddings
