#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/embeddings/matrix.h"

namespace vorna::embeddings {

inline constexpr std::int64_t ANN_MIN_POOL_SEEDS = 800000;  // text search uses the index from this matrix size
inline constexpr std::int64_t ANN_MIN_POOL_KNN = 10000;
inline constexpr std::int64_t MIN_SIZE_FOR_ANN = ANN_MIN_POOL_KNN;  // default least size for a build
inline constexpr std::int64_t HNSW_M = 16;
inline constexpr std::int64_t HNSW_EF_CONSTRUCTION = 200;
inline constexpr std::int64_t HNSW_EF_QUERY = 512;
inline constexpr std::int64_t ANN_EF_KNN = 128;       // ef of the similar-node search
inline constexpr std::int64_t ANN_OVERSAMPLE = 4;     // neighbours asked per wanted result
inline constexpr std::int64_t HNSW_SEED = 100;
inline constexpr std::int64_t DRIFT_HEAL_THRESHOLD = 3;  // drifted searches before the graph retires

// A failure reported by the nearest-neighbour library: a label it does not
// hold, fewer neighbours than asked for, a vector of the wrong dimension, a
// full graph, exhausted memory.
class AnnLibraryError : public vorna::Error {
 public:
  using Error::Error;
};

// Neighbours of one query, nearest first; distance = 1 - cosine.
struct KnnResult {
  std::vector<std::uint64_t> labels;
  std::vector<float> distances;
};

// One HNSW graph in cosine space, as the index uses it. Vectors are compared
// by the cosine of their angle (a zero vector has cosine 0 with everything).
// Not thread-safe: the index calls it under its own lock, or before the
// graph is shared.
class AnnGraph {
 public:
  virtual ~AnnGraph() = default;
  // Inserts labels.size() rows (row-major, the graph's dimension each) under
  // the given labels; a label the graph already holds gets the new vector.
  // Several rows are inserted on all hardware threads. Throws AnnLibraryError.
  virtual void add_items(std::span<const float> rows, std::span<const std::uint64_t> labels) = 0;
  // Raises the element capacity to `max_elements`. Throws AnnLibraryError.
  virtual void resize_index(std::size_t max_elements) = 0;
  // Excludes `label` from later results. Throws AnnLibraryError for an
  // unknown or already deleted label.
  virtual void mark_deleted(std::uint64_t label) = 0;
  // The breadth of the following queries. Throws AnnLibraryError when negative.
  virtual void set_ef(std::int64_t ef) = 0;
  // The `k` nearest labels. Throws AnnLibraryError when it cannot collect `k`
  // or the query has the wrong dimension.
  virtual KnnResult knn_query(std::span<const float> query, std::size_t k) = 0;
};

// Makes graphs. The index asks a probe for it before each build.
class AnnLibrary {
 public:
  virtual ~AnnLibrary() = default;
  virtual std::unique_ptr<AnnGraph> create_index(std::size_t dim, std::size_t max_elements,
                                                 std::size_t ef_construction, std::size_t m,
                                                 std::size_t random_seed) const = 0;
};

// The hnswlib library compiled into this program.
const AnnLibrary& hnswlib_library();

// Answers the library, or nullptr when none is available.
using AnnLibraryProbe = std::function<const AnnLibrary*()>;

// An approximate nearest-neighbour index over the embedding matrix, answering
// top-k cosine queries once the matrix is large. It is built in the
// background from a snapshot of the matrix (`build`, on the embedding
// service's "ann-build" thread), follows the changes it is told of
// (`notify_added`, `notify_removed`; while a build runs they go to a journal
// that the build replays when it swaps its graph in), and answers by the
// exact scan of the matrix whenever it cannot be trusted: a small restriction
// set, a live count that differs from the matrix's (after
// DRIFT_HEAL_THRESHOLD such searches in a row it retires itself so that it is
// built anew), or too few neighbours.
//
// Owned by the embedding service, beside the matrix it shadows.
//
// Thread-safety: every member may be called from any thread. One re-entrant
// lock guards the state; `build` holds it only to claim the build and to
// swap in and replay, never while it reads the matrix or constructs the
// graph. The searches hold it for their whole body, exact scans included.
// is_usable, needs_rebuild, built_count, min_size and to_string take no lock
// and may lag one operation behind.
class HNSWIndex {
 public:
  // `probe` finds the index library; by default the compiled-in hnswlib.
  explicit HNSWIndex(std::int64_t ef_query = HNSW_EF_QUERY, std::int64_t min_size = MIN_SIZE_FOR_ANN,
                     AnnLibraryProbe probe = {});
  ~HNSWIndex();
  HNSWIndex(const HNSWIndex&) = delete;
  HNSWIndex& operator=(const HNSWIndex&) = delete;

  std::int64_t min_size() const { return _min_size; }
  bool is_usable() const { return _usable.load(); }
  // True when no graph is in place and the library is available.
  bool needs_rebuild() const;
  std::int64_t built_count() const { return _live.load(); }
  // The index forms no clusters.
  std::int64_t cluster_count() const { return 0; }
  // "HNSWIndex(live=0, capacity=0, usable=False)".
  std::string to_string() const;

  // Builds a graph over a snapshot of `matrix` and swaps it in, replaying the
  // changes told meanwhile. False, with nothing changed, when the library is
  // absent, the matrix (or what could still be read of it) holds fewer than
  // min_size vectors, another build runs, or clear() was called while this
  // build ran. Errors of the matrix snapshot or the library propagate, with
  // the index as it was before the build (except for an error during the
  // replay, which leaves the new graph with the entries replayed so far).
  // A stop requested through `stop` is seen while the snapshot is read,
  // between insertion chunks and before the swap: the build then gives up
  // and returns false, the index as it was.
  bool build(const EmbeddingMatrix& matrix, std::stop_token stop = {});

  // Drops the graph and the journal.
  void clear();

  // Inserts the node's unit vector (a zero embedding as zeros) or replaces
  // it; journals it while a build runs; ignored with no graph. Errors of the
  // library (a vector of another dimension) propagate.
  void notify_added(std::string_view node_id, std::span<const double> embedding);
  void notify_added(std::string_view node_id, std::span<const float> embedding);
  void notify_added(std::string_view node_id, const std::vector<double>& embedding) {
    notify_added(node_id, std::span<const double>(embedding));
  }
  void notify_added(std::string_view node_id, const std::vector<float>& embedding) {
    notify_added(node_id, std::span<const float>(embedding));
  }
  // Deletes the node from the graph; journals it while a build runs.
  void notify_removed(std::string_view node_id);

  // The `top_k` nodes nearest to `query` (restricted to `node_ids` when
  // given), as (node id, cosine), nearest first. Empty when no graph is in
  // place. Answers by matrix.similarity_to_vector when the restriction is
  // small, the counts drifted, or the graph yields too few neighbours.
  ScoredPairs search(std::span<const float> query, const EmbeddingMatrix& matrix, std::int64_t top_k = 10,
                     const NodeIdSet* node_ids = nullptr, std::optional<std::int64_t> ef = std::nullopt);
  // The same, restricted to the members of `node_ids`, read in place.
  ScoredPairs search(std::span<const float> query, const EmbeddingMatrix& matrix, std::int64_t top_k,
                     const IdSetView& node_ids, std::optional<std::int64_t> ef = std::nullopt);

 private:
  friend struct HNSWIndexPeer;  // white-box checks in the unit tests

  // Changes told while a build runs: the last operation per node id (a
  // vector for an addition, nothing for a removal), in the order in which
  // the ids were first mentioned.
  struct Journal {
    std::vector<std::pair<std::string, std::optional<std::vector<float>>>> entries;
    std::unordered_map<std::string, std::size_t> position;
    void record(std::string_view node_id, std::optional<std::vector<float>> vec);
  };

  const AnnLibrary* _hnswlib() const;
  // The caller holds _lock.
  void _retire_locked();
  void _add_locked(std::string_view node_id, const std::vector<float>& vec);
  void _remove_locked(std::string_view node_id);
  ScoredPairs search_view(std::span<const float> query, const EmbeddingMatrix& matrix, std::int64_t top_k,
                          const IdSetView* node_ids, std::optional<std::int64_t> ef);
  std::optional<ScoredPairs> _query_locked(std::span<const float> query, std::int64_t top_k,
                                           const IdSetView* node_ids, std::optional<std::int64_t> k_override,
                                           std::optional<std::int64_t> ef);
  void notify_prepared(std::string_view node_id, std::vector<float> vec);

  mutable std::recursive_mutex _lock;
  const std::int64_t _min_size;
  std::unique_ptr<AnnGraph> _index;
  std::atomic<bool> _usable{false};  // _index is set; for the lock-free accessors
  std::unordered_map<std::string, std::uint64_t> _id_to_label;
  // The node id of each label given out (the key of its _id_to_label
  // entry, which stays in place while the entry lives); null once removed.
  std::vector<const std::string*> _label_ids;
  std::uint64_t _next_label = 0;
  std::atomic<std::int64_t> _capacity{0};
  std::atomic<std::int64_t> _live{0};
  const std::int64_t _ef_query;
  bool _building = false;
  Journal _journal;
  std::int64_t _drift_strikes = 0;
  // Raised by clear(): a build claimed before it neither swaps its graph in
  // nor resets the claim of a later build.
  std::uint64_t _generation = 0;
  AnnLibraryProbe _probe;
};

}  // namespace vorna::embeddings
