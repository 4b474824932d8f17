#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// The vectors of one graph's items, by label, read where they lie: a row
// of the embedding matrix, named by its number (4 bytes a label), or a copy
// of its own for a vector the matrix does not hold under the label's node
// (one told with another vector than its row, or the routing vector of a
// node removed while the graph still links through it). A label whose
// vector is known nowhere (its node left the matrix before the index was
// told) reads as zeros, which is cosine 0 with every query.
//
// Owned by the index beside the graph that reads it; it reads `matrix`,
// which outlives it.
//
// Thread-safety: the graph reads vectors under a hold (hold()), which holds
// the matrix's lock shared, so its rows stay whole and in place; holds may
// be taken on several threads at once (the build's inserting threads). The
// first hold after the matrix renumbered its rows looks every label's row
// up again by its node id, under a mutex of its own (a leaf lock, below the
// matrix's) while the other holders wait for it. Everything else (labels
// added, ids or vectors set) is done by one thread while no other holds or
// reads: the index under its lock, or the build between insertion batches.
class AnnVectors {
 public:
  AnnVectors(const EmbeddingMatrix& matrix, std::size_t dimension);
  AnnVectors(const AnnVectors&) = delete;
  AnnVectors& operator=(const AnnVectors&) = delete;

  // A hold on the vectors. Its thread calls no member of the matrix while it
  // lives.
  class Hold {
   public:
    const EmbeddingMatrix::RowsView& rows() const { return _rows; }

   private:
    friend class AnnVectors;
    explicit Hold(const AnnVectors& vectors);
    EmbeddingMatrix::RowsView _rows;
  };
  Hold hold() const { return Hold(*this); }

  std::size_t dimension() const { return _dimension; }
  // Whether a change of the matrix waits for the holds to end: a thread
  // that holds over several steps lets go before its next one.
  bool change_waiting() const noexcept { return _matrix.change_waiting(); }
  // Labels given out: 0 .. size()-1.
  std::size_t size() const { return _handles.size(); }
  // The unit vector of `label` (below size()), dimension() floats, valid
  // while the caller's hold lasts.
  const float* vector(std::uint64_t label) const {
    const std::uint32_t handle = _handles[label];
    if (handle < OWN_BASE) return _rows_base.load(std::memory_order_relaxed) + std::size_t{handle} * _dimension;
    if (handle == NONE) return _zeros.data();
    return _own.data() + std::size_t{handle - OWN_BASE} * _dimension;
  }

  // The next label, for node `id` (a string that stays in place while the
  // label lives) with no vector yet.
  std::uint64_t add_label(const std::string* id);
  // Drops the last label (one whose insertion failed).
  void drop_last_label();
  void reserve(std::size_t labels);
  const std::string* id(std::uint64_t label) const { return _ids[label]; }
  void set_id(std::uint64_t label, const std::string* id) { _ids[label] = id; }
  // Points `label` at matrix row `row`, read under `hold`; false, with
  // nothing changed, for a row number too large to be named.
  bool point_at_row(const Hold& hold, std::uint64_t label, std::size_t row);
  // Gives `label` a copy of `vec` (dimension() floats).
  void keep_copy(std::uint64_t label, std::span<const float> vec);
  // Keeps the vector `label` reads now as its own copy, so that it survives
  // the row; zeros when the label's row no longer holds its node (or there
  // is none), since its vector is then gone.
  void keep_current(const Hold& hold, std::uint64_t label);
  // Whether what `label` reads under `hold` is its node's vector: its own
  // copy, or a row that holds its node. False for a label without a node or
  // a vector.
  bool reads_its_node(const Hold& hold, std::uint64_t label) const;
  // Labels with copies of their own, and vectors held in them.
  std::size_t own_copies() const { return _own.size() / std::max<std::size_t>(_dimension, 1) - _own_free.size(); }

 private:
  static constexpr std::uint32_t OWN_BASE = 0x80000000u;  // handles from here name own copies
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;      // no vector: zeros

  void release_own(std::uint32_t handle);
  // Under `rows`: follows a renumbering of the matrix since the last hold.
  void follow_renumbering(const EmbeddingMatrix::RowsView& rows) const;

  const EmbeddingMatrix& _matrix;
  const std::size_t _dimension;
  // Per label: a matrix row below OWN_BASE, an own copy from it, or NONE.
  // Rewritten by the first hold after a renumbering (see the class comment).
  mutable std::vector<std::uint32_t> _handles;
  std::vector<const std::string*> _ids;  // per label, null once its node is removed
  std::vector<float> _own;               // own copies, dimension() floats each
  std::vector<std::uint32_t> _own_free;  // own copies no label reads
  std::vector<float> _zeros;
  // The matrix's row storage as the holds see it: the same for every hold
  // in place at once, since the storage moves only under the matrix's
  // exclusive lock.
  mutable std::atomic<const float*> _rows_base{nullptr};
  mutable std::atomic<std::uint64_t> _renumberings;  // the matrix's count the handles follow
  mutable std::mutex _renumber_mutex;
};

// The recalls' heavy stretches in flight now, as the build's inserting
// threads see them: the text searches that scan the whole matrix (recalls
// while the index is being built), the embedding of a recall's query and
// the cross-encoder's reranking of a recall's rows. Each marks itself for
// its length. The build gives way in proportion to them: each stretch
// marked takes a third of the inserting threads (at least one) away from
// the build, and those threads wait before their next few insertions
// until fewer stretches are marked, while the others go on; at least one
// always does (threads_kept). So the recall has cores and memory bandwidth
// for itself, and a client that recalls without pause, whose marks are up
// nearly all the time, still leaves the build most of its threads. The
// threads' lower priority leaves the recall's other work (the walk) the
// cores in the same way, without a mark. A build in the idle scheduling
// class gives way through no marks: a recall's threads take their cores
// from it at once (see EmbeddingService::build_ann_index_background).
//
// Thread-safety: every member may be called from any thread. Its mutex is
// a leaf, held only to wait, to count waiters and to wake them; no thread
// waits here while it holds a lock (the inserting threads give way outside
// their holds of the matrix).
class BuildYield {
 public:
  BuildYield() = default;
  BuildYield(const BuildYield&) = delete;
  BuildYield& operator=(const BuildYield&) = delete;

  // Of a build's `threads` inserting threads, those kept at work while
  // `marked` stretches are marked: every one with none marked, else a third
  // of them (at least one) fewer for each marked stretch, and never fewer
  // than one. Threads 0 .. threads_kept-1 are the ones kept.
  static constexpr std::size_t threads_kept(std::size_t threads, std::size_t marked) noexcept {
    if (marked == 0 || threads <= 1) return threads;
    const std::size_t given_each = std::max<std::size_t>(1, threads / 3);
    const std::size_t given = marked >= threads ? threads : marked * given_each;
    return given >= threads ? 1 : std::max<std::size_t>(1, threads - given);
  }

  // A scan, an embedding or a reranking in flight, for as long as the mark
  // lives.
  class Mark {
   public:
    explicit Mark(BuildYield& yield);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    BuildYield& _yield;
  };

  // Stretches marked now.
  std::size_t marked() const { return _marked.load(); }
  // Marks taken so far.
  std::uint64_t marks_taken() const { return _marks_taken.load(); }
  // Inserting threads waiting now.
  std::size_t waiting() const;

  // Called by inserting thread `index` (0 for the first) of `threads`
  // before its next few insertions: returns at once while the thread is
  // one of those kept at work for the stretches marked now; otherwise
  // waits until it is (fewer are marked), or until `finished` answers true
  // (checked under the mutex, after every wake()).
  void give_way(std::size_t index, std::size_t threads, const std::function<bool()>& finished) const;
  // Whether inserting thread `index` of `threads` should give way now: it
  // is not one of those kept at work for the stretches marked now.
  bool should_give_way(std::size_t index, std::size_t threads) const noexcept {
    return index >= threads_kept(threads, _marked.load(std::memory_order_relaxed));
  }
  // Wakes the waiting threads to check their `finished` again.
  void wake() const;

 private:
  std::atomic<std::size_t> _marked{0};
  std::atomic<std::uint64_t> _marks_taken{0};
  mutable std::mutex _mutex;
  mutable std::condition_variable _fewer;  // a mark ended
  mutable std::size_t _waiting = 0;  // under _mutex
};

// Runs a build's insertions of `n` items on `threads` threads, the calling
// thread the first of them (alone for 1; threads that cannot be started
// leave the work to the others). Each thread calls `stretch`,
// which takes item numbers from `next` (a number at or past `n` is none)
// for a few insertions and returns, until every item is taken; before each
// call it gives way through `yield` when one is given. A stretch asks
// `yielding` before each insertion and returns at once when it answers
// true (a scan was marked meanwhile and the thread is one that gives way),
// so that the thread gives way within one insertion instead of a stretch.
// The first error of a thread is rethrown once every thread has ended: the
// others stop before their next stretch. A stop requested through `stop`
// ends the run the same way, without an error: `yielding` answers true
// from then on, so each thread ends within the one insertion it may have
// begun, and the threads that wait for the scans to end are woken and
// wait no longer. Items not yet taken are then left out.
void run_insertion_threads(
    std::size_t n, std::size_t threads, const BuildYield* yield,
    const std::function<void(std::atomic<std::size_t>& next, const std::function<bool()>& yielding)>& stretch,
    std::stop_token stop = {});

// One HNSW graph in cosine space, as the index uses it, over the vectors of
// an AnnVectors (compared by the cosine of their angle: a zero vector has
// cosine 0 with everything). The graph stores no vector: it reads each
// under a hold of its AnnVectors, which it takes itself (its callers hold
// none). Not thread-safe: the index calls it under its own lock, or before
// the graph is shared.
class AnnGraph {
 public:
  virtual ~AnnGraph() = default;
  // Inserts the items `labels` (whose vectors are set); a label the graph
  // already holds is placed anew by its vector as it reads now. Several
  // labels are inserted on every core the process may run on
  // (run_insertion_threads), giving way through `yield` when one is given.
  // A stop requested through `stop` ends the call within an insertion a
  // thread, with the labels not yet reached left out: the graph is then
  // only fit to be thrown away. Throws AnnLibraryError.
  virtual void add_items(std::span<const std::uint64_t> labels, const BuildYield* yield, std::stop_token stop) = 0;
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
  // A graph over `vectors`, which outlives it.
  virtual std::unique_ptr<AnnGraph> create_index(const AnnVectors& vectors, std::size_t max_elements,
                                                 std::size_t ef_construction, std::size_t m,
                                                 std::size_t random_seed) const = 0;
};

// The hnswlib library compiled into this program.
const AnnLibrary& hnswlib_library();

// Answers the library, or nullptr when none is available.
using AnnLibraryProbe = std::function<const AnnLibrary*()>;

// An approximate nearest-neighbour index over the embedding matrix, answering
// top-k cosine queries once the matrix is large. It is built in the
// background over the matrix (`build`, on the embedding service's
// "ann-build" thread), follows the changes it is told of (`notify_added`,
// `notify_removed`; while a build runs they go to a journal that the build
// replays when it swaps its graph in), and answers by the exact scan of the
// matrix whenever it cannot be trusted: a small restriction set, a live
// count that differs from the matrix's (after DRIFT_HEAL_THRESHOLD such
// searches in a row it retires itself so that it is built anew), or too few
// neighbours.
//
// It keeps no copy of the matrix's vectors: its graph reads each node's row
// of the matrix it was built over (AnnVectors), and keeps a vector of its
// own only for a node told with another vector than its row, or removed
// while the graph still routes through it. Told of a removal before the
// matrix drops the row, it keeps the row's vector for that; told after,
// the node routes as zeros. A neighbour whose row no longer holds its node
// is left out of the answer.
//
// Owned by the embedding service, beside the matrix it reads, which
// outlives it.
//
// Thread-safety: every member may be called from any thread. One re-entrant
// lock guards the state; `build` holds it only to claim the build and to
// swap in and replay, never while it reads the matrix or constructs the
// graph. The searches hold it for their whole body, exact scans included.
// Lock order: the index's lock before the matrix's; the graph reads the
// matrix under shared holds that it takes and lets go without calling the
// matrix otherwise, and the index calls the matrix's searches with no such
// hold in place. The build's inserting threads take only shared holds of
// the matrix's lock, a few insertions at a time, so a writer of the matrix
// waits for those few; they give way to the marked scans (BuildYield)
// outside those holds. is_usable, needs_rebuild, built_count, min_size and
// to_string take no lock and may lag one operation behind.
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

  // Builds a graph over the rows of `matrix` and swaps it in, replaying the
  // changes told meanwhile; the graph reads `matrix` until it is cleared,
  // retired or replaced, so `matrix` must outlive that. False, with nothing changed, when the library is
  // absent, the matrix (or what could still be read of it) holds fewer than
  // min_size vectors, another build runs, or clear() was called while this
  // build ran. Errors of the matrix snapshot or the library propagate, with
  // the index as it was before the build (except for an error during the
  // replay, which leaves the new graph with the entries replayed so far).
  // A stop requested through `stop` is seen while the snapshot is read,
  // between insertion chunks and before the swap: the build then gives up
  // and returns false, the index as it was. The insertions give way to the
  // stretches marked on build_yield() when `give_way` is true; a build in
  // the idle scheduling class needs not, as every recall's thread takes a
  // core from it at once.
  bool build(const EmbeddingMatrix& matrix, std::stop_token stop = {}, bool give_way = true);

  // Drops the graph and the journal.
  void clear();

  // The scans a running build gives way to: a text search that scans the
  // whole matrix while no graph serves it marks itself here.
  BuildYield& build_yield() const noexcept { return _build_yield; }

  // Inserts the node's unit vector (a zero embedding as zeros) or replaces
  // it; journals it while a build runs; ignored with no graph. The graph
  // reads the node's row of the matrix when that holds this vector (the
  // matrix is told first), a copy of it otherwise. Throws AnnLibraryError
  // for a vector of another dimension than the graph's; errors of the
  // library propagate.
  void notify_added(std::string_view node_id, std::span<const double> embedding);
  void notify_added(std::string_view node_id, std::span<const float> embedding);
  void notify_added(std::string_view node_id, const std::vector<double>& embedding) {
    notify_added(node_id, std::span<const double>(embedding));
  }
  void notify_added(std::string_view node_id, const std::vector<float>& embedding) {
    notify_added(node_id, std::span<const float>(embedding));
  }
  // Deletes the node from the graph; journals it while a build runs. The
  // graph still routes through the node: told before the matrix drops the
  // node's row, the index keeps a copy of that row for it.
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
  // The vectors _index reads, by label; the node id of each label given out
  // is the key of its _id_to_label entry, which stays in place while the
  // entry lives (null once removed). Declared before _index, which reads it
  // until its end.
  std::unique_ptr<AnnVectors> _vectors;
  std::unique_ptr<AnnGraph> _index;
  std::atomic<bool> _usable{false};  // _index is set; for the lock-free accessors
  std::unordered_map<std::string, std::uint64_t> _id_to_label;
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
  mutable BuildYield _build_yield;  // marking a scan changes nothing of the index
};

}  // namespace vorna::embeddings
