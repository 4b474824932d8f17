#include "vorna/embeddings/ann_index.h"

// hnswlib is header-only and defines non-inline functions in its headers:
// this must stay the only file of the program that includes it.
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/base/text.h"
#include "vorna/embeddings/scan_kernels.h"

namespace vorna::embeddings {

namespace {

constexpr std::size_t BUILD_CHUNK = 100000;  // most vectors handed to the library in one batch
constexpr std::int64_t WIDE_PASS_FACTOR = 4;
// Labels the graph may give out: its items are labels of 4 bytes, and the
// highest value tags a query.
constexpr std::size_t QUERY_LABEL_LIMIT = 0xFFFFFFFFu;
// How far a told vector may lie from the node's row, in each component,
// for the graph to read the row (the two are one embedding scaled alike).
constexpr float SAME_VECTOR_SLACK = 1e-6f;

std::shared_ptr<spdlog::logger>& ann_index_logger() {
  static std::shared_ptr<spdlog::logger> log = vorna::get_logger("vorna.embeddings.ann_index");
  return log;
}

// a * b for non-negative a, b, saturated instead of overflowing.
std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return a * b;
  if (a > std::numeric_limits<std::int64_t>::max() / b) return std::numeric_limits<std::int64_t>::max();
  return a * b;
}

// `vec` divided by its norm when that norm is greater than 0.
void normalize_in_place(std::vector<float>& vec) {
  double sum = 0.0;
  for (float x : vec) sum += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum);
  if (norm > 0.0) {
    const auto n = static_cast<float>(norm);
    for (float& x : vec) x /= n;
  }
}

// Runs `f` and reports every std::runtime_error of hnswlib as AnnLibraryError.
template <typename F>
auto library_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const AnnLibraryError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw AnnLibraryError(e.what());
  }
}

// A query as the graph's distance sees it: where a stored item is its
// 4-byte label, a query is this tag followed by the query's floats.
constexpr std::uint32_t QUERY_TAG = 0xFFFFFFFFu;
struct QueryRef {
  std::uint32_t tag = QUERY_TAG;
  const float* vec = nullptr;
};

// What the distance needs: where the labels' vectors are, and the kernel.
struct DistanceContext {
  const AnnVectors* vectors;
  std::size_t dim;
  scan::DistanceFn inner;
};

const float* resolve(const void* item, const AnnVectors& vectors) {
  std::uint32_t label = 0;
  std::memcpy(&label, item, sizeof label);
  if (label != QUERY_TAG) return vectors.vector(label);
  const float* vec = nullptr;
  std::memcpy(&vec, static_cast<const char*>(item) + offsetof(QueryRef, vec), sizeof vec);
  return vec;
}

// 1 - the inner product of the two items' vectors.
float label_distance(const void* a, const void* b, const void* param) {
  const auto* context = static_cast<const DistanceContext*>(param);
  return context->inner(resolve(a, *context->vectors), resolve(b, *context->vectors), &context->dim);
}

// The library's inner-product space over labels: each stored item is a
// label of 4 bytes, whose vector the distance reads from the AnnVectors,
// with our own kernels in the widest form the processor runs (the
// library's own vector code is chosen when it is compiled, and a portable
// build would leave it at SSE).
class LabelSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit LabelSpace(const AnnVectors& vectors)
      : _context{&vectors, vectors.dimension(), scan::inner_product_distance(scan::active_isa())} {}
  std::size_t get_data_size() override { return sizeof(std::uint32_t); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &label_distance; }
  void* get_dist_func_param() override { return &_context; }

 private:
  DistanceContext _context;
};

// The library's cosine space: inner product over unit vectors (the
// matrix's rows and the index's copies are unit length; queries are scaled
// on the way in), so that distance = 1 - cosine.
class HnswGraph final : public AnnGraph {
 public:
  HnswGraph(const AnnVectors& vectors, std::size_t max_elements, std::size_t ef_construction, std::size_t m,
            std::size_t random_seed)
      : _vectors(vectors), _dim(vectors.dimension()), _space(vectors) {
    library_call([&] {
      _alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(&_space, max_elements, m, ef_construction,
                                                               random_seed);
    });
  }

  void add_items(std::span<const std::uint64_t> labels, const BuildYield* yield, std::stop_token stop) override {
    const std::size_t n = labels.size();
    for (const std::uint64_t label : labels) {
      if (label >= _vectors.size()) throw AnnLibraryError("A label without a vector");
    }
    std::size_t threads = usable_cores();
    if (n <= threads * 4) threads = 1;
    // Each thread reads the vectors under holds of a few insertions each,
    // and lets go sooner when a writer of the matrix waits: the threads run
    // at a low priority, and a writer (a user's remember or forget) must
    // not wait for more than the one insertion each has begun.
    run_insertion_threads(n, threads, yield, [&](std::atomic<std::size_t>& next, const std::function<bool()>& yielding) {
      const AnnVectors::Hold hold = _vectors.hold();
      for (std::size_t k = 0; k < INSERTS_PER_HOLD; ++k) {
        if (yielding() || (k > 0 && _vectors.change_waiting())) break;
        const std::size_t i = next.fetch_add(1);
        if (i >= n) break;
        const auto label = static_cast<std::uint32_t>(labels[i]);
        library_call([&] { _alg->addPoint(&label, static_cast<hnswlib::labeltype>(labels[i])); });
      }
    }, stop);
    // A stopped graph is thrown away: no use making its pool anew.
    if (threads == 1 || stop.stop_requested()) return;
    // Each inserting thread left a visited list of 2 bytes an element in
    // the library's pool, and one query at a time needs one: resizing to
    // the same capacity makes the pool anew with one.
    library_call([&] { _alg->resizeIndex(_alg->max_elements_); });
  }

  void resize_index(std::size_t max_elements) override {
    library_call([&] { _alg->resizeIndex(max_elements); });
  }

  void mark_deleted(std::uint64_t label) override {
    library_call([&] { _alg->markDelete(static_cast<hnswlib::labeltype>(label)); });
  }

  void set_ef(std::int64_t ef) override {
    if (ef < 0) throw AnnLibraryError("ef must not be negative");
    _alg->setEf(static_cast<std::size_t>(ef));
  }

  KnnResult knn_query(std::span<const float> query, std::size_t k) override {
    if (query.size() != _dim) throw AnnLibraryError("Wrong dimensionality of the query");
    std::vector<float> q(query.begin(), query.end());
    unit_scale(q.data());
    const QueryRef ref{QUERY_TAG, q.data()};
    auto found = [&] {
      const AnnVectors::Hold hold = _vectors.hold();
      return library_call([&] { return _alg->searchKnn(&ref, k); });
    }();
    if (found.size() != k) {
      throw AnnLibraryError(
          "Cannot return the results in a contiguous 2D array. Probably ef or M is too small");
    }
    KnnResult result;
    result.labels.resize(k);
    result.distances.resize(k);
    // The queue pops the farthest first.
    for (std::size_t i = k; i-- > 0;) {
      result.labels[i] = static_cast<std::uint64_t>(found.top().second);
      result.distances[i] = found.top().first;
      found.pop();
    }
    return result;
  }

 private:
  static constexpr std::size_t INSERTS_PER_HOLD = 8;

  void unit_scale(float* v) const {
    float sum = 0.0f;
    for (std::size_t j = 0; j < _dim; ++j) sum += v[j] * v[j];
    const float norm = 1.0f / (std::sqrt(sum) + 1e-30f);
    for (std::size_t j = 0; j < _dim; ++j) v[j] *= norm;
  }

  const AnnVectors& _vectors;
  std::size_t _dim;
  LabelSpace _space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> _alg;
};

class HnswLibrary final : public AnnLibrary {
 public:
  std::unique_ptr<AnnGraph> create_index(const AnnVectors& vectors, std::size_t max_elements,
                                         std::size_t ef_construction, std::size_t m,
                                         std::size_t random_seed) const override {
    return std::make_unique<HnswGraph>(vectors, max_elements, ef_construction, m, random_seed);
  }
};

// The matrix's exact answer over `node_ids`, or over every row without them.
ScoredPairs exact_scan(const EmbeddingMatrix& matrix, std::span<const float> query, const IdSetView* node_ids,
                       std::int64_t top_k) {
  if (node_ids == nullptr) return matrix.similarity_to_vector(query, nullptr, top_k);
  return matrix.similarity_to_vector(query, *node_ids, top_k);
}

}  // namespace

const AnnLibrary& hnswlib_library() {
  static const HnswLibrary library;
  return library;
}

// ---- Giving way to scans ---------------------------------------------------------

BuildYield::Mark::Mark(BuildYield& yield) : _yield(yield) {
  _yield._marks_taken.fetch_add(1);
  _yield._marked.fetch_add(1);
}

BuildYield::Mark::~Mark() {
  _yield._marked.fetch_sub(1);
  // Under the mutex, so that a thread that saw the mark and is about to
  // wait cannot miss this. Every end counts: each lets more threads work.
  std::lock_guard guard(_yield._mutex);
  if (_yield._waiting != 0) _yield._fewer.notify_all();
}

std::size_t BuildYield::waiting() const {
  std::lock_guard guard(_mutex);
  return _waiting;
}

void BuildYield::give_way(std::size_t index, std::size_t threads, const std::function<bool()>& finished) const {
  if (!should_give_way(index, threads)) return;
  std::unique_lock lock(_mutex);
  ++_waiting;
  _fewer.wait(lock, [&] { return !should_give_way(index, threads) || finished(); });
  --_waiting;
}

void BuildYield::wake() const {
  std::lock_guard guard(_mutex);
  _fewer.notify_all();
}

void run_insertion_threads(
    std::size_t n, std::size_t threads, const BuildYield* yield,
    const std::function<void(std::atomic<std::size_t>& next, const std::function<bool()>& yielding)>& stretch,
    std::stop_token stop) {
  std::atomic<std::size_t> next{0};
  const std::function<bool()> finished = [&] { return next.load() >= n || stop.stop_requested(); };
  // The threads waiting for the scans look at `finished` again once woken.
  const std::stop_callback wake_on_stop(stop, [yield] {
    if (yield != nullptr) yield->wake();
  });
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&](std::size_t index) {
    const std::function<bool()> yielding = [&, index] {
      return stop.stop_requested() || (yield != nullptr && yield->should_give_way(index, threads));
    };
    try {
      while (!finished()) {
        if (yield != nullptr) yield->give_way(index, threads, finished);
        if (finished()) break;
        stretch(next, yielding);
      }
    } catch (...) {
      std::lock_guard g(failure_mutex);
      if (!failure) failure = std::current_exception();
      next.store(n);  // the other threads stop before their next stretch
    }
    // Threads that wait for the scans to end wait no longer once every
    // item is taken.
    if (yield != nullptr) yield->wake();
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads > 0 ? threads - 1 : 0);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(run, t);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the threads there are do the work
      }
    }
    run(0);
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Vectors -------------------------------------------------------------------

AnnVectors::AnnVectors(const EmbeddingMatrix& matrix, std::size_t dimension)
    : _matrix(matrix), _dimension(dimension), _zeros(dimension, 0.0f), _renumberings(matrix.renumberings()) {}

AnnVectors::Hold::Hold(const AnnVectors& vectors) : _rows(vectors._matrix.read_rows()) {
  if (_rows.renumberings() != vectors._renumberings.load(std::memory_order_acquire)) {
    vectors.follow_renumbering(_rows);
  }
  // Rows of another length (the matrix cleared and refilled) are never
  // read: follow_renumbering pointed every label away from them.
  vectors._rows_base.store(_rows.dimension() == vectors._dimension && vectors._dimension > 0 ? _rows.row(0) : nullptr,
                           std::memory_order_relaxed);
}

void AnnVectors::follow_renumbering(const EmbeddingMatrix::RowsView& rows) const {
  std::lock_guard guard(_renumber_mutex);
  const std::uint64_t seen = rows.renumberings();
  if (_renumberings.load(std::memory_order_relaxed) == seen) return;  // another hold did it meanwhile
  const bool same_length = rows.dimension() == _dimension;
  for (std::size_t label = 0; label < _handles.size(); ++label) {
    if (_handles[label] >= OWN_BASE) continue;
    const std::string* id = _ids[label];
    const std::optional<std::size_t> row = id != nullptr && same_length ? rows.row_of(*id) : std::nullopt;
    _handles[label] = row && *row < OWN_BASE ? static_cast<std::uint32_t>(*row) : NONE;
  }
  _renumberings.store(seen, std::memory_order_release);
}

std::uint64_t AnnVectors::add_label(const std::string* id) {
  if (_handles.size() >= QUERY_LABEL_LIMIT) throw AnnLibraryError("The number of elements exceeds the specified limit");
  _ids.push_back(id);
  try {
    _handles.push_back(NONE);
  } catch (...) {
    _ids.pop_back();
    throw;
  }
  return _handles.size() - 1;
}

void AnnVectors::drop_last_label() {
  if (_handles.empty()) return;
  release_own(_handles.back());
  _handles.pop_back();
  _ids.pop_back();
}

void AnnVectors::reserve(std::size_t labels) {
  _handles.reserve(labels);
  _ids.reserve(labels);
}

void AnnVectors::release_own(std::uint32_t handle) {
  if (handle >= OWN_BASE && handle != NONE) _own_free.push_back(handle - OWN_BASE);
}

bool AnnVectors::point_at_row(const Hold& hold, std::uint64_t label, std::size_t row) {
  if (row >= OWN_BASE || hold.rows().dimension() != _dimension) return false;
  release_own(_handles[label]);
  _handles[label] = static_cast<std::uint32_t>(row);
  return true;
}

void AnnVectors::keep_copy(std::uint64_t label, std::span<const float> vec) {
  std::uint32_t& handle = _handles[label];
  std::size_t slot = 0;
  if (handle >= OWN_BASE && handle != NONE) {
    slot = handle - OWN_BASE;
  } else if (!_own_free.empty()) {
    slot = _own_free.back();
    _own_free.pop_back();
  } else {
    slot = _own.size() / std::max<std::size_t>(_dimension, 1);
    if (slot >= NONE - OWN_BASE) throw AnnLibraryError("Not enough memory");
    _own.resize(_own.size() + _dimension);
  }
  std::copy(vec.begin(), vec.end(), _own.begin() + static_cast<std::ptrdiff_t>(slot * _dimension));
  handle = OWN_BASE + static_cast<std::uint32_t>(slot);
}

void AnnVectors::keep_current(const Hold& hold, std::uint64_t label) {
  const std::uint32_t handle = _handles[label];
  if (handle >= OWN_BASE) return;  // a copy already, or nothing to keep
  const std::string* owner = hold.rows().id_at(handle);
  const std::string* id = _ids[label];
  if (owner == nullptr || id == nullptr || *owner != *id || hold.rows().dimension() != _dimension) {
    _handles[label] = NONE;
    return;
  }
  const float* row = hold.rows().row(handle);
  keep_copy(label, std::span<const float>(row, _dimension));
}

bool AnnVectors::reads_its_node(const Hold& hold, std::uint64_t label) const {
  const std::uint32_t handle = _handles[label];
  const std::string* id = _ids[label];
  if (id == nullptr || handle == NONE) return false;
  if (handle >= OWN_BASE) return true;
  const std::string* owner = hold.rows().id_at(handle);
  return owner != nullptr && *owner == *id;
}

// ---- State, build and lifecycle --------------------------------------------------

void HNSWIndex::Journal::record(std::string_view node_id, std::optional<std::vector<float>> vec) {
  std::string id(node_id);
  if (auto it = position.find(id); it != position.end()) {
    entries[it->second].second = std::move(vec);
    return;
  }
  entries.emplace_back(id, std::move(vec));
  position.emplace(std::move(id), entries.size() - 1);
}

HNSWIndex::HNSWIndex(std::int64_t ef_query, std::int64_t min_size, AnnLibraryProbe probe)
    : _min_size(min_size), _ef_query(ef_query), _probe(std::move(probe)) {}

HNSWIndex::~HNSWIndex() = default;

const AnnLibrary* HNSWIndex::_hnswlib() const { return _probe ? _probe() : &hnswlib_library(); }

bool HNSWIndex::needs_rebuild() const {
  if (_usable.load()) return false;
  return _hnswlib() != nullptr;
}

std::string HNSWIndex::to_string() const {
  return fmt::format("HNSWIndex(live={}, capacity={}, usable={})", _live.load(), _capacity.load(),
                     _usable.load() ? "True" : "False");
}

bool HNSWIndex::build(const EmbeddingMatrix& matrix, std::stop_token stop, bool give_way) {
  const AnnLibrary* library = _hnswlib();
  if (library == nullptr || static_cast<std::int64_t>(matrix.count()) < _min_size) return false;

  std::uint64_t generation = 0;
  {
    std::lock_guard guard(_lock);
    if (_building) return false;
    _building = true;
    _journal = Journal{};
    generation = _generation;
  }
  // Gives the claim back on every exit that did not reach the swap, unless
  // clear() took it away meanwhile (a later build may hold it by then).
  bool claim_released = false;
  auto release_claim = [&] {
    if (claim_released) return;
    claim_released = true;
    std::lock_guard guard(_lock);
    if (_generation == generation) _building = false;
  };

  try {
    // The listed nodes' rows, looked up without the index lock a chunk at a
    // time, each chunk handed to the graph before the next is looked up;
    // the graph reads the rows in place. Nodes removed after the listing
    // have no row and are skipped; a vector changed after the listing is
    // read as it is then, and the journal replays the change at the swap
    // either way.
    std::vector<std::string> ids;
    {
      NodeIdSet listed = matrix.get_node_ids();
      ids.assign(listed.begin(), listed.end());
    }
    const std::size_t dim = matrix.dimension().value_or(0);
    if (static_cast<std::int64_t>(ids.size()) < _min_size || dim == 0) {
      release_claim();
      return false;
    }
    std::sort(ids.begin(), ids.end());  // byte order, which is code point order for UTF-8
    // Sized for every listed node, whether or not its vector is still there.
    const std::size_t capacity = ids.size() + std::max<std::size_t>(ids.size() / 4, 1024);
    // The labels' ids point into valid_ids, which never grows past its
    // reserve, until the swap moves them into the id map.
    std::vector<std::string> valid_ids;
    valid_ids.reserve(ids.size());
    auto vectors = std::make_unique<AnnVectors>(matrix, dim);
    vectors->reserve(capacity);
    std::unique_ptr<AnnGraph> graph;
    std::vector<std::uint64_t> labels;
    for (std::size_t at = 0; at < ids.size();) {
      labels.clear();
      bool stopped = false;
      while (!stopped && at < ids.size() && labels.size() < BUILD_CHUNK) {
        // No other lock is waited for while the hold lasts. It lets go
        // when a writer of the matrix waits (the build runs at a low
        // priority, and the writer is a user's remember or forget), and the
        // chunk goes on under the next hold.
        const AnnVectors::Hold hold = vectors->hold();
        for (std::size_t steps = 0; at < ids.size() && labels.size() < BUILD_CHUNK; ++at, ++steps) {
          if (stop.stop_requested()) {
            stopped = true;
            break;
          }
          if (steps > 0 && vectors->change_waiting()) break;
          const std::optional<std::size_t> row = hold.rows().row_of(ids[at]);
          if (!row) continue;
          valid_ids.push_back(std::move(ids[at]));
          const std::uint64_t label = vectors->add_label(&valid_ids.back());
          if (!vectors->point_at_row(hold, label, *row)) vectors->keep_current(hold, label);
          labels.push_back(label);
        }
      }
      if (stopped) {
        release_claim();
        return false;
      }
      if (labels.empty()) continue;
      if (!graph) {
        graph = library->create_index(*vectors, capacity, static_cast<std::size_t>(HNSW_EF_CONSTRUCTION),
                                      static_cast<std::size_t>(HNSW_M), static_cast<std::size_t>(HNSW_SEED));
      }
      if (stop.stop_requested()) {
        release_claim();
        return false;
      }
      graph->add_items(labels, give_way ? &_build_yield : nullptr, stop);
    }
    ids.clear();
    ids.shrink_to_fit();

    const std::size_t n = valid_ids.size();
    if (static_cast<std::int64_t>(n) < _min_size) {
      release_claim();
      return false;
    }
    if (n == 0) throw vorna::Error("cannot build an index from an empty snapshot");
    graph->set_ef(_ef_query);
    if (stop.stop_requested()) {
      release_claim();
      return false;
    }

    // The new graph's id map is made before the index's lock is taken: it
    // is the build's own until the swap, and making it takes a while at a
    // million ids, which the searches would wait for at the build's low
    // priority.
    std::unordered_map<std::string, std::uint64_t> id_to_label;
    id_to_label.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      vectors->set_id(i, &id_to_label.emplace(std::move(valid_ids[i]), i).first->first);
    }
    // The graph and vectors replaced are let go after the lock, for the
    // same reason (in this order the old graph goes before the vectors it
    // reads).
    std::unique_ptr<AnnVectors> old_vectors;
    std::unique_ptr<AnnGraph> old_index;
    // Swap and replay in one critical section, so that no change can slip
    // between the journal being taken and the new graph receiving updates.
    std::unique_lock guard(_lock);
    if (_generation != generation) {
      claim_released = true;  // clear() already reset it
      return false;
    }
    old_index = std::exchange(_index, std::move(graph));
    old_vectors = std::exchange(_vectors, std::move(vectors));
    _usable.store(true);
    _capacity.store(static_cast<std::int64_t>(capacity));
    _id_to_label = std::move(id_to_label);
    _next_label = n;
    _live.store(static_cast<std::int64_t>(n));
    _drift_strikes = 0;
    Journal journal = std::move(_journal);
    _journal = Journal{};
    _building = false;
    claim_released = true;
    for (auto& [id, vec] : journal.entries) {
      if (vec) {
        _add_locked(id, *vec);
      } else {
        _remove_locked(id);
      }
    }
    guard.unlock();
    return true;
  } catch (...) {
    release_claim();
    throw;
  }
}

void HNSWIndex::clear() {
  std::lock_guard guard(_lock);
  _retire_locked();
  _journal = Journal{};
  _building = false;
  ++_generation;
}

void HNSWIndex::_retire_locked() {
  _index.reset();
  _vectors.reset();
  _usable.store(false);
  _id_to_label = {};
  _next_label = 0;
  _capacity.store(0);
  _live.store(0);
  _drift_strikes = 0;
}

void HNSWIndex::_add_locked(std::string_view node_id, const std::vector<float>& vec) {
  if (vec.size() != _vectors->dimension()) {
    throw AnnLibraryError(fmt::format("Wrong dimensionality of the vectors: expected {}, got {}",
                                      _vectors->dimension(), vec.size()));
  }
  std::string id(node_id);
  auto it = _id_to_label.find(id);
  const bool known = it != _id_to_label.end();
  if (!known) {
    const auto capacity = static_cast<std::uint64_t>(_capacity.load());
    if (_next_label >= capacity) {
      const std::uint64_t new_capacity = std::max(capacity * 2, _next_label + 1024);
      _index->resize_index(new_capacity);
      _capacity.store(static_cast<std::int64_t>(new_capacity));
    }
    it = _id_to_label.emplace(std::move(id), _next_label).first;
    try {
      it->second = _vectors->add_label(&it->first);
    } catch (...) {
      _id_to_label.erase(it);
      throw;
    }
  }
  const std::uint64_t label = it->second;
  try {
    {
      // The node's row when it holds this vector (within rounding: both are
      // the same embedding scaled to unit length), a copy otherwise.
      const AnnVectors::Hold hold = _vectors->hold();
      const std::optional<std::size_t> row = hold.rows().row_of(node_id);
      bool same = row.has_value() && hold.rows().dimension() == vec.size();
      if (same) {
        const float* stored = hold.rows().row(*row);
        for (std::size_t j = 0; j < vec.size() && same; ++j) same = std::fabs(stored[j] - vec[j]) <= SAME_VECTOR_SLACK;
      }
      if (!same || !_vectors->point_at_row(hold, label, *row)) _vectors->keep_copy(label, vec);
    }
    _index->add_items(std::span<const std::uint64_t>(&label, 1), nullptr, {});
  } catch (...) {
    if (!known) {
      _vectors->drop_last_label();
      _id_to_label.erase(it);
    }
    throw;
  }
  if (known) return;
  ++_next_label;
  _live.fetch_add(1);
}

void HNSWIndex::_remove_locked(std::string_view node_id) {
  auto it = _id_to_label.find(std::string(node_id));
  if (it == _id_to_label.end()) return;
  const std::uint64_t label = it->second;
  {
    // The graph still routes through the node: it keeps the vector it reads.
    const AnnVectors::Hold hold = _vectors->hold();
    _vectors->keep_current(hold, label);
  }
  _vectors->set_id(label, nullptr);
  _id_to_label.erase(it);
  try {
    _index->mark_deleted(label);
  } catch (const AnnLibraryError&) {
    ann_index_logger()->debug("hnsw: mark_deleted failed for {}", short_id(node_id));
  }
  _live.fetch_sub(1);
}

// ---- Updates and search ---------------------------------------------------------

void HNSWIndex::notify_added(std::string_view node_id, std::span<const double> embedding) {
  std::lock_guard guard(_lock);
  if (!_building && !_index) return;
  std::vector<float> vec(embedding.size());
  std::transform(embedding.begin(), embedding.end(), vec.begin(), [](double x) { return static_cast<float>(x); });
  notify_prepared(node_id, std::move(vec));
}

void HNSWIndex::notify_added(std::string_view node_id, std::span<const float> embedding) {
  std::lock_guard guard(_lock);
  if (!_building && !_index) return;
  notify_prepared(node_id, std::vector<float>(embedding.begin(), embedding.end()));
}

void HNSWIndex::notify_prepared(std::string_view node_id, std::vector<float> vec) {
  normalize_in_place(vec);
  if (_building) {
    _journal.record(node_id, std::move(vec));
    return;
  }
  _add_locked(node_id, vec);
}

void HNSWIndex::notify_removed(std::string_view node_id) {
  std::lock_guard guard(_lock);
  if (_building) {
    _journal.record(node_id, std::nullopt);
    return;
  }
  if (!_index) return;
  _remove_locked(node_id);
}

ScoredPairs HNSWIndex::search(std::span<const float> query, const EmbeddingMatrix& matrix, std::int64_t top_k,
                              const NodeIdSet* node_ids, std::optional<std::int64_t> ef) {
  if (node_ids == nullptr) return search_view(query, matrix, top_k, nullptr, ef);
  const IdSetView view(*node_ids);
  return search_view(query, matrix, top_k, &view, ef);
}

ScoredPairs HNSWIndex::search(std::span<const float> query, const EmbeddingMatrix& matrix, std::int64_t top_k,
                              const IdSetView& node_ids, std::optional<std::int64_t> ef) {
  return search_view(query, matrix, top_k, &node_ids, ef);
}

ScoredPairs HNSWIndex::search_view(std::span<const float> query, const EmbeddingMatrix& matrix,
                                   std::int64_t top_k, const IdSetView* node_ids, std::optional<std::int64_t> ef) {
  std::lock_guard guard(_lock);
  const std::int64_t live = _live.load();
  if (!_index || live <= 0) return {};

  if (node_ids != nullptr &&
      static_cast<std::int64_t>(node_ids->size()) <= std::max(mul_sat(top_k, ANN_OVERSAMPLE), _ef_query)) {
    return exact_scan(matrix, query, node_ids, top_k);
  }

  const auto matrix_count = static_cast<std::int64_t>(matrix.count());
  if (matrix_count != live) {
    ++_drift_strikes;
    ann_index_logger()->warn(
        "hnsw: matrix/index count drift ({} != {}, strike {}/{}) -- serving this query by exact scan", matrix_count,
        live, _drift_strikes, DRIFT_HEAL_THRESHOLD);
    if (_drift_strikes >= DRIFT_HEAL_THRESHOLD) {
      ann_index_logger()->warn(
          "hnsw: persistent drift -- retiring index for rebuild (S1292 class: an index must never hide "
          "matrix members it has not seen)");
      _retire_locked();
    }
    return exact_scan(matrix, query, node_ids, top_k);
  }
  _drift_strikes = 0;

  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(std::min(top_k, live), 0));
  auto results = _query_locked(query, top_k, node_ids, std::nullopt, ef);
  if (results && results->size() >= wanted) return std::move(*results);

  const std::int64_t wide_k = std::min(live, mul_sat(mul_sat(top_k, ANN_OVERSAMPLE), WIDE_PASS_FACTOR));
  auto wide = _query_locked(query, top_k, node_ids, wide_k, ef);
  if (wide && wide->size() >= wanted) return std::move(*wide);

  return exact_scan(matrix, query, node_ids, top_k);
}

std::optional<ScoredPairs> HNSWIndex::_query_locked(std::span<const float> query, std::int64_t top_k,
                                                    const IdSetView* node_ids,
                                                    std::optional<std::int64_t> k_override,
                                                    std::optional<std::int64_t> ef) {
  const std::int64_t k = (k_override && *k_override != 0) ? *k_override
                                                           : std::min(_live.load(), mul_sat(top_k, ANN_OVERSAMPLE));
  if (k <= 0) return ScoredPairs{};
  const std::int64_t base = ef ? *ef : _ef_query;
  _index->set_ef(std::max(base, k));
  KnnResult found;
  try {
    found = _index->knn_query(query, static_cast<std::size_t>(k));
  } catch (const AnnLibraryError&) {
    return std::nullopt;
  }
  // A neighbour whose row holds another node by now (the matrix dropped it
  // before the index was told) is left out.
  ScoredPairs results;
  const AnnVectors::Hold hold = _vectors->hold();
  for (std::size_t i = 0; i < found.labels.size(); ++i) {
    const std::uint64_t label = found.labels[i];
    if (label >= _vectors->size() || !_vectors->reads_its_node(hold, label)) continue;
    const std::string* id = _vectors->id(label);
    if (node_ids != nullptr && !node_ids->contains(*id)) continue;
    results.emplace_back(*id, 1.0 - static_cast<double>(found.distances[i]));
    if (static_cast<std::int64_t>(results.size()) >= top_k) break;
  }
  return results;
}

}  // namespace vorna::embeddings
