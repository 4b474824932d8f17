#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::embeddings::scan {

// The instruction sets the vector kernels are compiled for. Every kernel
// exists in each form; the build stays portable and the form is chosen at
// run time from what the processor (and the operating system) supports.
enum class Isa : std::uint8_t { PORTABLE, AVX2, AVX512 };

std::string_view isa_name(Isa isa);

// True when this processor can run the kernels compiled for `isa` (AVX2
// also needs FMA; AVX512 needs AVX-512F besides). PORTABLE always.
bool isa_available(Isa isa);

// Every available form, PORTABLE first.
std::vector<Isa> available_isas();

// The form the scans use: the widest available one, or the one a
// ScopedIsaOverride put in place. Thread-safe.
Isa active_isa();

// Test and benchmark hook: active_isa() answers `isa` while this object
// lives, then what it answered before. Requires isa_available(isa); throws
// InvalidValueError otherwise. Overrides nest; they must not be made from
// several threads at once.
class ScopedIsaOverride {
 public:
  explicit ScopedIsaOverride(Isa isa);
  ~ScopedIsaOverride();
  ScopedIsaOverride(const ScopedIsaOverride&) = delete;
  ScopedIsaOverride& operator=(const ScopedIsaOverride&) = delete;

 private:
  int _previous;
};

// out[i] = the float32 dot product of `query` with rows[i], for `count`
// rows of `dim` floats. The value for a row depends on the row, the query
// and `isa` alone (not on the other rows of the call), so a row scores the
// same whichever path reads it.
void dot_rows(Isa isa, const float* const* rows, std::size_t count, std::size_t dim, const float* query,
              float* out);

// The dot product of two vectors of `dim` floats, as dot_rows computes it.
float dot(Isa isa, const float* a, const float* b, std::size_t dim);

// The inner-product distance 1 - a·b of the HNSW graph, in the calling form
// of its library: two vectors and a pointer to their length as a size_t.
// Agrees with 1 - dot() to float rounding, not bit for bit.
using DistanceFn = float (*)(const void* a, const void* b, const void* dim);
DistanceFn inner_product_distance(Isa isa);

// One scored entry of a selection: the score and the position it belongs to.
struct Hit {
  float score;
  std::size_t index;
};

// The ranking every selection uses: higher score first, a NaN score ranked
// as minus infinity, equal ranks by lower index. A strict total order, so any
// selection of the k first entries gives the same list.
inline float rank_key(float score) { return score != score ? -std::numeric_limits<float>::infinity() : score; }
inline bool ranks_before(const Hit& a, const Hit& b) {
  const float ka = rank_key(a.score);
  const float kb = rank_key(b.score);
  return ka > kb || (ka == kb && a.index < b.index);
}
// ranks_before as a function object: the sorts and heaps of a selection
// call it for every comparison, and a function pointer is not inlined there.
struct RanksBefore {
  bool operator()(const Hit& a, const Hit& b) const { return ranks_before(a, b); }
};

// Row filter of top_k_rows: true keeps the row. Asked only about rows whose
// score would enter the current selection.
using RowFilter = std::function<bool(std::size_t row)>;

// The `k` first rows in ranking order among rows 0 .. n-1 of the contiguous
// row-major block `rows` (n × dim floats), scored against `query` as
// dot_rows does; every row when k >= n, nothing when k is 0. Rows refused by
// `keep` (when given) are never answered. One pass over the block in row
// blocks, with a selection of k entries beside it; a large block is split
// across threads (see top_k_rows_in_parts), which changes no result, and
// `keep` must then be safe to call from several threads at once.
std::vector<Hit> top_k_rows(Isa isa, const float* rows, std::size_t n, std::size_t dim, const float* query,
                            std::size_t k, const RowFilter& keep = {});

// top_k_rows over `parts` contiguous ranges of rows, scanned side by side
// by the calling thread and up to parts-1 threads kept for the purpose
// (each range taken by whichever comes free), merged into one selection:
// the same list as one pass gives, since each of the k first rows is among
// the k first of its range. `keep` must then be safe to call from several
// threads at once. top_k_rows splits a block that is large enough to pay
// for the threads this way.
std::vector<Hit> top_k_rows_in_parts(Isa isa, const float* rows, std::size_t n, std::size_t dim, const float* query,
                                     std::size_t k, std::size_t parts, const RowFilter& keep = {});

// How many ranges top_k_rows splits a block of n × dim floats into: one per
// PARALLEL_SCAN_BYTES of the block, at most one per core, at least one.
// Measured (bench BM_ScanSplitVsOnePass, 384-d rows, 15 cores): a block of
// 8 MiB scans 1.8-1.9x slower split in 2 or 4 (starting the threads costs
// more than the scan), one of 16 MiB 0.75-0.87x in 2 parts, 32 MiB 0.52-0.54x
// in 4 and 64 MiB 0.42x in 8; 16 MiB per part split only from 32 MiB, and
// in fewer parts (32 MiB: 0.71-0.82x in 2).
inline constexpr std::size_t PARALLEL_SCAN_BYTES = std::size_t{8} << 20;
std::size_t scan_parts(std::size_t n, std::size_t dim);

// One query of a shared scan: the form that scores it, its vector, how many
// rows it keeps and its row filter (null: every row; kept by the caller
// until the scan returns).
struct SharedQuery {
  Isa isa;
  const float* query;
  std::size_t k;
  const RowFilter* keep;
};

// top_k_rows for every query of `queries` in one pass over the block: each
// block of rows is read once and scored against every query while it is in
// cache, with the kernel and the order of operations of a scan alone, so
// each query's list is the one top_k_rows(q.isa, rows, n, dim, q.query, q.k,
// keep) gives, bit for bit, ties included. The block is split across threads
// as top_k_rows splits it; the filters must then be safe to call from
// several threads at once. Entry i of the answer belongs to queries[i].
std::vector<std::vector<Hit>> top_k_rows_together(const float* rows, std::size_t n, std::size_t dim,
                                                  std::span<const SharedQuery> queries);

// top_k_rows_together over `parts` contiguous ranges of rows, scanned side
// by side as top_k_rows_in_parts scans one query's.
std::vector<std::vector<Hit>> top_k_rows_together_in_parts(const float* rows, std::size_t n, std::size_t dim,
                                                           std::span<const SharedQuery> queries,
                                                           std::size_t parts);

// How much of a block one share of a shared pass covers (see ScanCombiner):
// a scan that arrives during a pass is scored from the next share on.
inline constexpr std::size_t SHARED_CHUNK_BYTES = std::size_t{2} << 20;

// At most this many threads score the passes of the combiner while scans
// come one after another, however many scans share a pass: past them a
// pass mostly waits on memory, and the cores the other threads would spin
// on are wanted by the callers' other work. Measured (one top-40 pass over
// 100k x 384 rows, AVX2, 15 cores, load 25): 11.6 ms on one thread, 4.4 ms
// on 4 (15.6 ms of CPU), 4.0 ms on 6 (21.6 ms of CPU) and 3.9 ms on 15
// (33.8 ms of CPU). With a thread for each scan in the ring beyond them
// instead (16 callers each spending 12 ms of CPU between top-100 scans of
// 100k x 384 rows, load 4-5): 6.7-7.5 ms of CPU a scan against 5.4-5.6.
inline constexpr std::size_t STREAMING_SCAN_THREADS = 4;

// Lets concurrent scans of one block share their passes over memory, where
// each scan alone would be bound by the memory's bandwidth. The block is cut
// into shares of about `chunk_bytes`, handed out in a ring: a scan that
// finds none running starts the ring at the first share; a scan that
// arrives while it runs joins it at once, is scored together with the
// scans already in it (top_k_rows_together's kernels) on every share
// handed out after it, goes round to the share it joined at and is then
// answered, while the others go on. The callers score the shares
// themselves, with the scan threads a lone scan would take (scan_parts) or
// one per scan in the ring up to STREAMING_SCAN_THREADS, whichever is more,
// at most one thread per core, for all the scans in the ring together.
// A scan's scored shares are merged into its k first rows as they come in,
// and its later shares keep only rows that rank with those.
// While scans stream in (a ring begins sooner after the last one ended
// than the last answered scan took, or a scan joins a ring in flight), the
// ring's threads are at most STREAMING_SCAN_THREADS, and callers beyond
// them wait for their shares; a scan that comes alone after a pause keeps
// all of a lone scan's threads, and its latency. A caller whose
// shares are all handed out scores those of later scans until its own are
// scored. Every answer is the one top_k_rows gives.
// Requires: the block stays unchanged until the call returns (a caller
// holds its owner's lock shared, say), but for rows appended after the
// last row of every scan in flight. A scan of the same block with more rows
// than the running ring's (rows appended since it began) joins it for the
// ring's rows and scores the rows after them alone; a scan over other
// rows, fewer rows or another length goes alone (top_k_rows).
// Thread-safety: any member from any thread. The mutex is a leaf lock, held
// only to join a scan, hand out a share and post its scores, never across
// scoring; a caller waits only for threads that are scoring its shares,
// which take no lock but the combiner's own (and the helper pool's, a leaf
// too, to join and leave).
class ScanCombiner {
 public:
  using Clock = std::chrono::steady_clock;

  // `chunk_bytes`: about how much of a block one share covers; changes no
  // answer. `now` (the steady clock when empty) times the rings; it is
  // called under the combiner's mutex and must take no lock.
  explicit ScanCombiner(std::size_t chunk_bytes = SHARED_CHUNK_BYTES, std::function<Clock::time_point()> now = {})
      : _chunk_bytes(chunk_bytes), _now(std::move(now)) {}
  ScanCombiner(const ScanCombiner&) = delete;
  ScanCombiner& operator=(const ScanCombiner&) = delete;

  // As top_k_rows, failures included: when a share of a scan fails, each of
  // its scans scores that share alone, so each caller meets its own answer
  // or failure.
  std::vector<Hit> top_k_rows(Isa isa, const float* rows, std::size_t n, std::size_t dim, const float* query,
                              std::size_t k, const RowFilter& keep = {});

  // Scans in the ring now, answered or not.
  std::size_t scanning() const;
  // Scans answered so far that shared at least one share with another.
  std::uint64_t shared_scans() const;

 private:
  struct Request;
  std::size_t _lone_threads() const;
  std::size_t _threads_wanted() const;
  void _work(Request& lead, bool caller) noexcept;

  const std::size_t _chunk_bytes;
  const std::function<Clock::time_point()> _now;
  mutable std::mutex _mutex;
  // The ring, while `_members` > 0: its block, cut into `_chunks` shares of
  // `_chunk_rows` rows (the last one shorter), and the threads it may use.
  const float* _rows = nullptr;
  std::size_t _n = 0;
  std::size_t _dim = 0;
  std::size_t _chunk_rows = 0;
  std::size_t _chunks = 0;
  std::size_t _parts = 1;
  std::size_t _cores = 1;
  bool _streaming = false;           // scans stream in: a lone scan takes at most STREAMING_SCAN_THREADS
  Clock::time_point _last_ended{};   // when the last ring ended
  Clock::duration _last_scan{};      // how long the last answered scan took
  std::uint64_t _next = 0;          // the next share handed out, counted over every ring; share _next % _chunks
  std::deque<Request*> _claiming;   // scans with shares not yet handed out, in arrival order
  std::size_t _members = 0;         // scans in the ring
  std::size_t _workers = 0;         // threads scoring shares
  std::uint64_t _shared_scans = 0;
};

// A narrow copy of `n` rows of `dim` values for a first pass over a large
// block: row i is offset + scale[i] * codes[i] (dim int8 codes) + e_i, where
// e_i's component along a unit `direction` is along[i] and the norm of the
// rest of it is at most across[i]. Only read here; its owner keeps the
// arrays alive and unchanged during a call.
struct NarrowBlock {
  const std::int8_t* codes = nullptr;  // n * dim, row after row
  const float* scale = nullptr;        // n
  const float* along = nullptr;        // n
  const float* across = nullptr;       // n
  std::size_t n = 0;
  std::size_t dim = 0;
};

// The terms of a query's bound that do not depend on the row: `base` is
// query . offset, `along` query . direction and `across` at least the norm
// of the query's part orthogonal to the direction.
struct NarrowQuery {
  const float* query = nullptr;
  float base = 0.0f;
  float along = 0.0f;
  float across = 0.0f;
};

// For each row i a bound above its score against the query:
//   base + scale[i] * (query . codes[i]) + along * along[i] + across * across[i]
// (the row's score is that with across * across[i] replaced by the dot
// product of the query's and e_i's orthogonal parts, which it bounds). The
// dot product with the codes is rounded as float32 sums round, in eight
// lanes or more, so a caller widens the bound by the rounding slack of such
// a sum. The `k` first rows in ranking order of those bounds (Hit::score
// holds the bound), rows refused by `keep` left out. A large block is split
// across threads as top_k_rows splits one; `keep` must then be safe to call
// from several threads at once.
std::vector<Hit> top_k_narrow_bounds(Isa isa, const NarrowBlock& rows, const NarrowQuery& query, std::size_t k,
                                     const RowFilter& keep = {});

// The `k` first entries in ranking order of (scores[i], i), i < n; all when
// k >= n, nothing when k is 0.
std::vector<Hit> top_k_scores(const float* scores, std::size_t n, std::size_t k);

}  // namespace vorna::embeddings::scan
