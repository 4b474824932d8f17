#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/string_hash.h"
#include "vorna/embeddings/id_set_view.h"
#include "vorna/embeddings/matrix_row_ids.h"
#include "vorna/embeddings/scan_kernels.h"
#include "vorna/embeddings/vectors.h"

namespace vorna::embeddings {

// A dense row-major float32 matrix. An empty result has no rows, no columns
// and no values.
struct FloatMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows * cols, row after row

  float at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
  bool empty() const { return values.empty(); }
};

// (node id, raw cosine), the element of every similarity search answer.
using ScoredPair = std::pair<std::string, double>;
using ScoredPairs = std::vector<ScoredPair>;

// The embedding of every embedded memory node as one float32 unit vector in
// a single contiguous row-major block, so that a query against all nodes is
// one matrix-vector product. Rows freed by removals are reused (most recently
// freed first) before the block grows, by every add but one made beside
// scans in flight (see below); when more than a quarter of the rows
// lie free the block is compacted. Row numbers leave the class only through
// a RowsView (the vector index reads its vectors by row); renumberings()
// counts the times they change.
//
// Owned by the embedding service; nothing persists it.
//
// Thread-safety: every public member may be called from any thread. Writers
// are expected to be serialised by their owner, but the matrix does not rely
// on it: one reader-writer lock guards the whole state. Reads (accessors,
// get_vector, the searches) take it shared for their whole duration, so a
// reader sees each change either not at all or whole and no reader ever
// holds a view into the row store after it returns. Changes take it
// exclusively, but for one kind: a new node's row added while scans hold
// the lock, into room already made. Such an add takes the lock shared,
// beside the scans: it appends the row after the high-water mark, past
// every row a reader may be reading (a freed row waiting for reuse is left
// to the next add made under the exclusive hold), then publishes it with
// the row count (under the id map's own lock), so a scan covers the rows
// counted at its start and never sees a row half written. A re-vectored
// row, a reused one and every change that moves or grows the store still
// wait for the scans in flight; an add that waited so leaves
// room ahead (an eighth more rows) once the rows reach the room's end, so
// that the adds after it go in beside the scans. A removal made while
// scans hold the lock goes in beside them too: the node leaves the id map
// at once (under the id map's lock, with the appending adds' mutex) and its
// row is set aside, neither zeroed nor free (so no scan in flight sees it
// change), until the next change that takes the lock exclusively zeroes and
// frees it; every search maps its
// rows back to nodes under the id map's lock and leaves a row set aside
// out (scanning further when that leaves it short), so no search that ends
// after the removal answers the node. A waiting writer goes before readers that arrive after it, so
// that a steady stream of searches cannot starve the writers.
// Scans of the whole store that run at the same time share their passes
// over it (scan::ScanCombiner: a scan joins the one running at once), each
// answer the same as alone. Below the reader-writer lock sit leaf locks,
// each held only for its own short stretch: the combiner's mutex, the mutex
// of the kept prescans, and the appending adds' mutex with the id map's
// lock under it.
class EmbeddingMatrix {
 public:
  EmbeddingMatrix() = default;
  EmbeddingMatrix(const EmbeddingMatrix&) = delete;
  EmbeddingMatrix& operator=(const EmbeddingMatrix&) = delete;
  EmbeddingMatrix(EmbeddingMatrix&& other) noexcept;
  EmbeddingMatrix& operator=(EmbeddingMatrix&&) = delete;

  // Number of live rows.
  std::size_t count() const;
  // Length of every stored vector, fixed by the first one; nothing before that.
  std::optional<std::size_t> dimension() const;
  // Rows allocated.
  std::size_t capacity() const;
  // Free rows over allocated rows; 0.0 with no storage.
  double fragmentation() const;

  // Stores `embedding`, scaled to unit length (a zero vector stays zero), as
  // the node's row, replacing the node's earlier vector. An empty embedding
  // changes nothing, nor does the vector the row holds already (the kept
  // prescans stay usable). Throws InvalidValueError ("Embedding dimension
  // mismatch: expected D, got N") when the length differs from the
  // dimension; nothing changes then.
  void add(std::string_view node_id, std::span<const double> embedding);
  void add(std::string_view node_id, std::span<const float> embedding);
  void add(std::string_view node_id, const std::vector<double>& embedding) {
    add(node_id, std::span<const double>(embedding));
  }
  void add(std::string_view node_id, const std::vector<float>& embedding) {
    add(node_id, std::span<const float>(embedding));
  }

  // Stores every (node id, embedding) of `entries` as add does, one after
  // another in their order: the same rows, values and errors as that many
  // adds (an error leaves the entries before it stored), under one hold of
  // the lock. New rows appended after the live ones are scaled and copied
  // on several threads; the room made for them may differ from what single
  // adds would have grown. The entries are taken: what they hold afterwards
  // is unspecified.
  void add_many(std::span<std::pair<std::string, std::vector<float>>> entries);
  // The same for a block of rows: `rows` holds ids.size() rows of
  // `dimension` values (node ids[i]'s in row i), with room for `capacity`
  // rows, zeros past the last id. A matrix without a row yet (of that
  // dimension or none) takes the block itself as its rows, scaled in place,
  // and the ids' texts, so that no second copy of the vectors is made; any
  // other matrix, or ids given twice, stores them as add_many of those
  // entries would.
  void add_rows(std::vector<std::string> ids, std::unique_ptr<float[]> rows, std::size_t capacity,
                std::size_t dimension);

  // Makes room for `rows` rows in all (free rows included), so that adding
  // up to that many allocates no more row storage. Before the first vector
  // has fixed the dimension there is nothing to size, and nothing changes;
  // neither does a capacity already as large. Rows keep their order, so no
  // answer changes.
  void reserve(std::size_t rows);
  // The same on a matrix whose dimension is not fixed yet: it is fixed at
  // `dimension` first, as the first vector of that length would fix it, so
  // that the room can be made before any vector is at hand. Nothing changes
  // when the matrix has another dimension, or for no rows or no dimension.
  // Meant to run beside other work: the room is zeroed on the calling
  // thread alone.
  void reserve(std::size_t rows, std::size_t dimension);

  // Frees the node's row (zero-filled). False when the node has no row. May
  // compact the store afterwards. While scans hold the matrix the node is
  // gone from every answer at once, and its row is zero-filled and freed by
  // the next change that takes the lock exclusively (see the class comment).
  bool remove(std::string_view node_id);
  // Rows set aside at most: a removal that finds this many waits for the
  // scans and frees them all (each search scans that many rows further).
  static constexpr std::size_t ROWS_SET_ASIDE_KEPT = 256;

  bool has(std::string_view node_id) const;

  // A copy of the node's unit vector, or nothing when the node has no row.
  std::optional<std::vector<float>> get_vector(std::string_view node_id) const;

  // A new set of the live node ids.
  NodeIdSet get_node_ids() const;

  // A read hold on the rows, for a reader that looks rows up by number (the
  // vector index): while it lives the matrix cannot change, so the rows it
  // gives stay whole and in place. It holds the matrix's lock shared: its
  // holder calls no other member of this matrix meanwhile (a writer waiting
  // between two shared holds of one thread would keep the second out).
  class RowsView;
  RowsView read_rows() const;

  // How often the rows were numbered anew: a compaction (by a removal or
  // rebuild) or a clear. A row keeps its number between two of them, while
  // the storage grows too; a row number read before one names nothing after
  // it.
  std::uint64_t renumberings() const;

  // Whether a change waits for the lock now. A reader that holds the lock
  // shared over a long run of short steps (the vector index's build, at a
  // low priority) lets go between two steps when it does, so that the change
  // waits for one step, not for the run.
  bool change_waiting() const noexcept { return _guard.writer_waiting(); }

  // Compacts the live rows to the front of a store with no spare rows beyond
  // the 128-row floor, keeping their relative order. Without live rows the
  // storage is dropped and the dimension kept.
  void rebuild();

  // Back to the empty state; the dimension is forgotten.
  void clear();

  // A matrix of every node (any type with `id` and an optional
  // `content_embedding`) that carries an embedding, in order. Throws the
  // error of `add` at the first embedding of another length.
  template <typename Nodes>
  static EmbeddingMatrix from_nodes(const Nodes& nodes) {
    EmbeddingMatrix matrix;
    for (const auto& node : nodes) {
      if (node.content_embedding.has_value()) matrix.add(node.id, *node.content_embedding);
    }
    return matrix;
  }

  // ---- Similarity over the stored unit vectors --------------------------

  // The nodes most similar to `query` (a float32 unit vector of the matrix's
  // dimension; it is not normalised here), highest score first: all stored
  // nodes, or those of `node_ids` that have a row. `top_k` > 0 limits the
  // answer to that many pairs; 0 or less gives every candidate. Scores are
  // float32 dot products widened to double; a NaN score ranks as minus infinity. Equal
  // scores keep a fixed order: by row over all stored nodes, in the set's
  // walk order over a candidate set (the full-cover shortcut: by row). The
  // scan runs on the calling thread, with the widest vector instructions
  // the processor offers; concurrent searches run side by side. Throws
  // InvalidValueError when the query length differs from the dimension.
  ScoredPairs similarity_to_vector(std::span<const float> query, const NodeIdSet* node_ids = nullptr,
                                   std::int64_t top_k = 0) const;
  // The same over the nodes of `node_ids` that have a row; the set is read
  // in place, not copied.
  ScoredPairs similarity_to_vector(std::span<const float> query, const IdSetView& node_ids,
                                   std::int64_t top_k = 0) const;

  // Runs now, under the matrix's own lock alone, the scan of every stored
  // row that a later similarity_to_vector(query, node_ids, top_k) over a
  // candidate set covering the store (the full-cover shortcut) would run,
  // and keeps its rows for that search: with the same query, and the matrix
  // unchanged since but for rows added after the last one, it takes them
  // (scanning only the added rows and merging them in) instead of scanning
  // the store, with the same answer. For a caller that must not scan under a lock it holds
  // around the search (a recall under the graph mutex): the scan runs
  // beforehand, outside that lock, beside other callers' scans. Rows freed,
  // taken again or given another vector since are scored again on their
  // own and merged in the same way, as long as the last CHANGED_ROWS_KEPT
  // such changes reach back to the scan; a rebuild or clear makes it
  // useless. Does nothing when the shortcut does not apply (top_k <= 0, an
  // empty matrix or a query of another length). The last PRESCAN_SLOTS
  // scans are kept.
  void prescan(std::span<const float> query, std::int64_t top_k) const;
  static constexpr std::size_t PRESCAN_SLOTS = 128;
  static constexpr std::size_t CHANGED_ROWS_KEPT = 256;
  // Searches so far that took a prescan's rows instead of scanning.
  std::uint64_t prescans_taken() const { return _prescans_taken.load(std::memory_order_relaxed); }

  // Keeps (true) or drops (false) a narrow copy of the rows, for an owner
  // whose searches must scan a large store whole for a while (a vector
  // index not built yet): one int8 value a column and two floats a row, a
  // quarter of the rows' bytes. While it is kept, the scans of the
  // full-cover shortcut and the prescans read it first, take the best rows
  // by a bound on their scores and score those again from the rows, and
  // answer when the bound shows that no other row can be among the rows
  // they keep; otherwise they scan the rows as without it. Their answers
  // are the same bit for bit either way. The copy is made at once (under a
  // shared hold, beside the scans) and made again by the first scan that
  // finds it out of date after a rebuild, a clear or more changed rows
  // than are listed; rows added after it, and rows changed since, are
  // scored from the rows. Dropping it frees it once no scan reads it.
  void keep_narrow_rows(bool keep);
  // Whether a narrow copy is held now.
  bool has_narrow_rows() const;
  // Scans so far answered through the narrow copy, and scans that read it
  // and then scanned the rows because its bound did not settle the answer.
  std::uint64_t narrow_scans() const { return _narrow_answered.load(std::memory_order_relaxed); }
  std::uint64_t narrow_fallbacks() const { return _narrow_fallbacks.load(std::memory_order_relaxed); }
  // At most this many scans read the narrow copy at once; the others scan
  // the rows and share their passes (a shared pass over the rows serves
  // more scans than this for the bytes of one).
  static constexpr std::size_t NARROW_SCANS_AT_ONCE = 4;

  // All-against-all dot products of the given nodes that have a row (an id
  // given twice is taken twice): entry [i][j] belongs to the i-th and j-th
  // kept id. Empty matrix and no ids when none is kept.
  std::pair<FloatMatrix, std::vector<std::string>> pairwise_similarity(
      const std::vector<std::string>& node_ids) const;

  // The dot product of the two nodes' rows, or nothing when either has none.
  std::optional<double> similarity_between(std::string_view id_a, std::string_view id_b) const;

 private:
  friend struct EmbeddingMatrixPeer;  // white-box checks in the unit tests

  void add_normalized(std::string_view node_id, std::vector<float> vec);
  void add_normalized_unlocked(std::string_view node_id, std::vector<float> vec);
  // With _guard held shared: appends the new node's row when that needs no
  // exclusive hold (see the class comment), or finds the same vector stored
  // for it already. False when the add needs the exclusive hold; then
  // nothing changed.
  bool _add_beside_readers(std::string_view node_id, const std::vector<float>& vec);
  // With _guard held shared: takes the node out of the id map and sets its
  // row aside (see the class comment). False when the node has no row.
  bool _remove_beside_readers(std::string_view node_id);
  // With _guard held exclusively: the removal of the node, its row zeroed
  // and freed at once.
  bool _remove_unlocked(std::string_view node_id);
  // With _guard held exclusively: zeroes and frees the rows set aside by
  // removals made beside scans, in the order they were removed, then
  // compacts the store when `may_compact` and too many rows lie free.
  void _settle_removals(bool may_compact = true);
  // With _ids_lock held (either way) or _guard exclusively: whether the
  // row was set aside by a removal beside scans.
  bool _set_aside(std::size_t row) const {
    return !_aside_rows.empty() && std::binary_search(_aside_rows.begin(), _aside_rows.end(), row);
  }
  void _ensure_capacity(std::size_t needed);
  // Requires _guard held exclusively and the dimension fixed. Moves the
  // rows to a store of `new_capacity` rows (no fewer than now).
  void _grow_to(std::size_t new_capacity);
  // Requires _guard held exclusively: the body of reserve; a large room is
  // zeroed on every usable core when `spread`, else on the calling thread.
  void _reserve_unlocked(std::size_t rows, bool spread);
  void rebuild_unlocked();
  // Both require _guard held exclusively. A new generation in which `row`
  // changed in place; and one in which every row may have moved.
  void note_changed_row(std::size_t row);
  void forget_changed_rows();
  // Keeps the live rows (every row when none is free).
  scan::RowFilter live_filter() const;
  float* row_ptr(std::size_t row) const { return _matrix.get() + row * *_dimension; }
  // The rows taken now (live or set aside): with _guard held shared the
  // count may grow by rows appended beside the reader, so a reader takes it
  // once and keeps to it.
  std::size_t live_rows() const { return _count.load(std::memory_order_acquire); }
  // The rows below the high-water mark, for `count` live rows.
  std::size_t high_water(std::size_t count) const { return count + _free_rows.size(); }
  std::size_t high_water() const { return high_water(live_rows()); }
  void check_query(std::span<const float> query) const;
  ScoredPairs similarity_unlocked(std::span<const float> query, const IdSetView* node_ids,
                                  std::int64_t top_k) const;
  // `count`: the live rows the caller took (live_rows) and keeps to.
  std::optional<ScoredPairs> _top_k_full_cover(std::span<const float> query, const IdSetView& node_ids,
                                               std::int64_t top_k, std::size_t count) const;
  static std::size_t full_cover_fetch(std::int64_t top_k, std::size_t count);
  std::optional<std::vector<scan::Hit>> _kept_prescan(std::span<const float> query, scan::Isa isa,
                                                      std::size_t fetch, std::size_t count) const;

  // The narrow copy of rows 0 .. rows-1 as they were at `generation` (see
  // keep_narrow_rows and scan::NarrowBlock): the offset is about the mean
  // row and the direction the offset's; the rows crowd about it, and so
  // does a query, so most of a row's rounding error lies in the one term
  // along it, which is kept exactly. Rows that are not finite have no
  // codes; they are listed and always scored from the rows. Never changed
  // once made.
  struct NarrowRows {
    std::uint64_t generation = 0;
    std::size_t rows = 0;
    std::size_t dim = 0;
    std::vector<float> offset;
    std::vector<double> direction;  // unit, or zero with a zero offset
    std::unique_ptr<std::int8_t[]> codes;
    std::vector<float> scale;
    std::vector<float> along;
    std::vector<float> across;
    std::vector<std::size_t> odd_rows;  // ascending
    double offset_norm = 0.0;
    double row_norm_max = 0.0;   // of the rows
    double spread_max = 0.0;     // of row - offset
    double error_max = 0.0;      // of e_i
  };
  // With _guard held: a copy made now of the rows below the high-water mark.
  std::shared_ptr<const NarrowRows> _make_narrow() const;
  // With _guard held: the narrow copy when one is wanted and up to date,
  // made again first when it is out of date (by one caller at a time; the
  // others get none meanwhile); null otherwise.
  std::shared_ptr<const NarrowRows> _narrow_current() const;
  // With _guard held: the `fetch` first rows among the `count` live rows
  // the caller took, as _combiner.top_k_rows over the block with
  // live_filter() gives them, found through the narrow copy; nothing when
  // there is none, it is not worth reading or its bound does not settle
  // the answer.
  std::optional<std::vector<scan::Hit>> _narrow_top_k(std::span<const float> query, scan::Isa isa,
                                                      std::size_t fetch, std::size_t count) const;

  // A whole-store scan made ahead of its search (see prescan).
  struct Prescan {
    std::uint64_t generation = 0;
    std::size_t rows = 0;  // the rows scanned: 0 .. rows-1
    std::size_t live = 0;  // the live rows among them
    scan::Isa isa = scan::Isa::PORTABLE;
    std::vector<float> query;
    std::vector<scan::Hit> hits;  // the `fetch` first rows, in ranking order
  };

  // A reader-writer lock that lets a waiting writer in before new readers.
  class RowLock {
   public:
    RowLock();
    ~RowLock();
    RowLock(const RowLock&) = delete;
    RowLock& operator=(const RowLock&) = delete;
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    // A lock() that waits now.
    bool writer_waiting() const noexcept { return _writers_waiting.load(std::memory_order_relaxed) > 0; }

   private:
    pthread_rwlock_t _rw;
    std::atomic<std::uint32_t> _writers_waiting{0};
  };

  mutable RowLock _guard;
  std::unique_ptr<float[]> _matrix;  // _capacity rows of *_dimension floats; null when _capacity is 0
  // The node of each row (its table sized _capacity) and the row of each
  // node. Changed by an appending add under _guard held shared, with
  // _append_mutex and _ids_lock (exclusive) held; a reader under _guard
  // held shared looks ids up under _ids_lock held shared.
  MatrixRowIds _row_ids;
  std::vector<std::size_t> _free_rows;  // in the order they were freed
  // Rows of nodes removed beside scans and not yet freed, in ascending
  // order, and the same rows in the order of their removal (their ids are
  // out of the index, but the row table still names each row's node).
  // Changed under _guard held exclusively, or under it held shared with
  // _append_mutex and _ids_lock (exclusive); read under _ids_lock.
  std::vector<std::size_t> _aside_rows;
  std::vector<std::size_t> _aside_removed;
  std::atomic<std::size_t> _aside_count{0};  // _aside_rows.size(), read with no lock as a hint
  // The rows taken: live rows and rows set aside. Written under _guard held
  // exclusively, or by an appending add (with _ids_lock), which publishes
  // its row with it.
  std::atomic<std::size_t> _count{0};
  std::optional<std::size_t> _dimension;
  std::size_t _capacity = 0;
  std::uint64_t _generation = 0;  // counts the changes; guarded by _guard
  std::uint64_t _renumberings = 0;  // see renumberings(); guarded by _guard
  // From this generation on every change of a row other than a row added
  // after the last one (a vector replaced, a row freed or taken again) is
  // in _changed_rows: a scan made since then still holds for the rows it
  // covered but those. A rebuild, a clear or an overflow of the list moves
  // it. Guarded by _guard.
  std::uint64_t _rewrite_generation = 0;
  // (generation, row) of those changes, oldest first, at most
  // CHANGED_ROWS_KEPT. Guarded by _guard.
  std::deque<std::pair<std::uint64_t, std::size_t>> _changed_rows;

  std::mutex _append_mutex;               // appending adds take turns under _guard held shared
  mutable std::shared_mutex _ids_lock;    // see _row_ids
  mutable scan::ScanCombiner _combiner;
  mutable std::mutex _prescan_mutex;     // guards _prescans only
  mutable std::deque<Prescan> _prescans;  // oldest first, at most PRESCAN_SLOTS
  mutable std::atomic<std::uint64_t> _prescans_taken{0};
  // The narrow copy and whether one is wanted: a leaf lock, held only to
  // read or set them. A scan keeps the copy it took alive until it returns.
  mutable std::mutex _narrow_mutex;
  mutable std::shared_ptr<const NarrowRows> _narrow;
  bool _narrow_wanted = false;
  mutable std::atomic<bool> _narrow_making{false};     // a copy is being made
  mutable std::atomic<std::size_t> _narrow_readers{0};  // scans reading the copy now
  mutable std::atomic<std::uint64_t> _narrow_answered{0};
  mutable std::atomic<std::uint64_t> _narrow_fallbacks{0};
};

// A read hold on the rows of an EmbeddingMatrix (see read_rows).
class EmbeddingMatrix::RowsView {
 public:
  // The vectors' length; 0 before the first vector.
  std::size_t dimension() const { return _matrix->_dimension.value_or(0); }
  // The row `row` (below the capacity) of dimension() floats.
  const float* row(std::size_t row) const { return _matrix->row_ptr(row); }
  // The node's row number, or nothing when the node has no row.
  std::optional<std::size_t> row_of(std::string_view node_id) const;
  // The node of row `row`, or null for a row that is not live (or beyond
  // the capacity).
  const std::string* id_at(std::size_t row) const {
    // Appending adds write the row table under a shared hold too, and a
    // removal beside readers sets rows aside.
    std::shared_lock ids(_matrix->_ids_lock);
    if (_matrix->_set_aside(row)) return nullptr;
    return _matrix->_row_ids.id_at(row);
  }
  // How often the rows were numbered anew so far (renumberings()).
  std::uint64_t renumberings() const { return _matrix->_renumberings; }

 private:
  friend class EmbeddingMatrix;
  explicit RowsView(const EmbeddingMatrix& matrix) : _matrix(&matrix), _hold(matrix._guard) {}
  const EmbeddingMatrix* _matrix;
  std::shared_lock<RowLock> _hold;
};

inline EmbeddingMatrix::RowsView EmbeddingMatrix::read_rows() const { return RowsView(*this); }

// ---- Batch pairwise similarity (independent of any matrix) ----------------

// The n x n float32 cosine matrix of `embeddings` (all of one length): each
// row is scaled to unit length (a zero row stays zero, so it scores 0.0
// against everything, itself included). Empty for an empty list. Throws
// InvalidValueError when the lengths differ.
FloatMatrix batch_pairwise_similarity(const std::vector<std::vector<double>>& embeddings);

// One horizontal block of the pairwise matrix: rows start .. start+b-1.
struct SimilarityBlock {
  std::size_t start = 0;
  FloatMatrix values;  // b x n
};

// The pairwise matrix of a list of embeddings as a sequence of blocks of
// rows, each computed only when asked for. Holds a reference to the list:
// the list must outlive the sequence and is first read by the first next().
// Thread-safety: one consumer at a time.
class PairwiseBlocks {
 public:
  PairwiseBlocks(const std::vector<std::vector<double>>& embeddings, std::int64_t block_size)
      : _embeddings(embeddings), _block_size(block_size) {}

  // The next block, or nothing once every row was produced. The first call
  // normalises the whole list; it throws InvalidValueError when the lengths
  // differ or the block size is 0. A negative block size yields no block.
  std::optional<SimilarityBlock> next();

 private:
  const std::vector<std::vector<double>>& _embeddings;
  std::int64_t _block_size;
  bool _started = false;
  std::size_t _next_start = 0;
  FloatMatrix _normalized;  // n x d, computed by the first next()
};

PairwiseBlocks batch_pairwise_similarity_blocked(const std::vector<std::vector<double>>& embeddings,
                                                 std::int64_t block_size = 512);
// A temporary list would be gone before the first block is asked for.
PairwiseBlocks batch_pairwise_similarity_blocked(const std::vector<std::vector<double>>&& embeddings,
                                                 std::int64_t block_size = 512) = delete;

}  // namespace vorna::embeddings
