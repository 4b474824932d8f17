#include "vorna/embeddings/matrix.h"

#include <cblas.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "vorna/base/heap_trim.h"
#include "vorna/base/slices.h"
#include "vorna/embeddings/scan_kernels.h"

namespace vorna::embeddings {

namespace {

constexpr std::size_t INITIAL_CAPACITY = 128;      // least rows ever allocated; such a store never compacts
constexpr std::size_t GROWTH_FACTOR = 2;           // least growth factor of the row capacity
constexpr double FRAGMENTATION_THRESHOLD = 0.25;   // free share above which a removal compacts
constexpr std::size_t FULL_COVER_SLACK = 64;       // stored rows a candidate set may miss for the shortcut
constexpr std::size_t FULL_COVER_WINDOW_EXTRA = 80;
constexpr std::size_t PRESCAN_MARGIN = 32;         // rows a prescan keeps beyond what its search takes

// Scales `vec` to unit length in place; a zero vector (or one whose norm is
// not a number) is left as it is.
void normalize_in_place(std::span<float> vec) {
  double sum = 0.0;
  for (float x : vec) sum += static_cast<double>(x) * static_cast<double>(x);
  const auto norm = static_cast<float>(std::sqrt(sum));
  if (norm > 0.0f) {
    for (float& x : vec) x /= norm;
  }
}

// How many entries a selection keeps: `top_k` when 0 < top_k < n, else all n.
std::size_t selection_size(std::int64_t top_k, std::size_t n) {
  if (top_k > 0 && static_cast<std::uint64_t>(top_k) < n) return static_cast<std::size_t>(top_k);
  return n;
}

// C = S Sᵀ for an m x d row-major S.
FloatMatrix self_product(const float* s, std::size_t m, std::size_t d) {
  FloatMatrix out{m, m, std::vector<float>(m * m, 0.0f)};
  if (m == 0 || d == 0) return out;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(m),
              static_cast<blasint>(d), 1.0f, s, static_cast<blasint>(d), s, static_cast<blasint>(d), 0.0f,
              out.values.data(), static_cast<blasint>(m));
  return out;
}

// The list as an n x d float32 matrix whose rows are scaled to unit length
// (a zero row is divided by 1 and stays zero).
FloatMatrix normalized_rows(const std::vector<std::vector<double>>& embeddings) {
  FloatMatrix out;
  out.rows = embeddings.size();
  out.cols = embeddings.empty() ? 0 : embeddings.front().size();
  for (std::size_t i = 1; i < embeddings.size(); ++i) {
    if (embeddings[i].size() != out.cols) {
      throw InvalidValueError(fmt::format(
          "Embeddings must all have the same length: embedding 0 has {} values, embedding {} has {}", out.cols, i,
          embeddings[i].size()));
    }
  }
  out.values.resize(out.rows * out.cols);
  for (std::size_t i = 0; i < out.rows; ++i) {
    float* row = out.values.data() + i * out.cols;
    double sum = 0.0;
    for (std::size_t j = 0; j < out.cols; ++j) {
      row[j] = static_cast<float>(embeddings[i][j]);
      sum += static_cast<double>(row[j]) * static_cast<double>(row[j]);
    }
    float norm = static_cast<float>(std::sqrt(sum));
    if (norm == 0.0f) norm = 1.0f;
    for (std::size_t j = 0; j < out.cols; ++j) row[j] /= norm;
  }
  return out;
}

}  // namespace

// ---- Rows and storage ------------------------------------------------------

EmbeddingMatrix::RowLock::RowLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&_rw, &attr);
  pthread_rwlockattr_destroy(&attr);
}

EmbeddingMatrix::RowLock::~RowLock() { pthread_rwlock_destroy(&_rw); }

void EmbeddingMatrix::RowLock::lock() {
  if (pthread_rwlock_trywrlock(&_rw) == 0) return;
  _writers_waiting.fetch_add(1, std::memory_order_relaxed);
  const int rc = pthread_rwlock_wrlock(&_rw);
  _writers_waiting.fetch_sub(1, std::memory_order_relaxed);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
}

bool EmbeddingMatrix::RowLock::try_lock() { return pthread_rwlock_trywrlock(&_rw) == 0; }

void EmbeddingMatrix::RowLock::unlock() { pthread_rwlock_unlock(&_rw); }

void EmbeddingMatrix::RowLock::lock_shared() {
  // EAGAIN (too many readers) is the one failure a correct caller can meet.
  if (const int rc = pthread_rwlock_rdlock(&_rw); rc != 0) throw std::system_error(rc, std::generic_category());
}

void EmbeddingMatrix::RowLock::unlock_shared() { pthread_rwlock_unlock(&_rw); }

EmbeddingMatrix::EmbeddingMatrix(EmbeddingMatrix&& other) noexcept {
  std::unique_lock lock(other._guard);
  _matrix = std::move(other._matrix);
  _row_ids = std::move(other._row_ids);
  _free_rows = std::move(other._free_rows);
  _count.store(other._count.exchange(0));
  _dimension = std::exchange(other._dimension, std::nullopt);
  _capacity = std::exchange(other._capacity, 0);
  _generation = other._generation;
  _renumberings = other._renumberings++;
  _rewrite_generation = other._rewrite_generation;
  _changed_rows = std::move(other._changed_rows);
  // The rows set aside keep their ids in the row table.
  _aside_rows = std::move(other._aside_rows);
  _aside_removed = std::move(other._aside_removed);
  _aside_count.store(other._aside_count.exchange(0));
  other._aside_rows.clear();
  other._aside_removed.clear();
  other.forget_changed_rows();
  other._row_ids.clear();
  other._free_rows.clear();
}

std::size_t EmbeddingMatrix::count() const {
  std::shared_lock lock(_guard);
  std::shared_lock ids(_ids_lock);
  return _count - _aside_rows.size();
}

std::optional<std::size_t> EmbeddingMatrix::dimension() const {
  std::shared_lock lock(_guard);
  return _dimension;
}

std::size_t EmbeddingMatrix::capacity() const {
  std::shared_lock lock(_guard);
  return _capacity;
}

double EmbeddingMatrix::fragmentation() const {
  std::shared_lock lock(_guard);
  if (_capacity == 0) return 0.0;
  return static_cast<double>(_free_rows.size()) / static_cast<double>(_capacity);
}

void EmbeddingMatrix::add(std::string_view node_id, std::span<const double> embedding) {
  if (embedding.empty()) return;
  std::vector<float> vec(embedding.size());
  std::transform(embedding.begin(), embedding.end(), vec.begin(), [](double x) { return static_cast<float>(x); });
  add_normalized(node_id, std::move(vec));
}

void EmbeddingMatrix::add(std::string_view node_id, std::span<const float> embedding) {
  if (embedding.empty()) return;
  add_normalized(node_id, std::vector<float>(embedding.begin(), embedding.end()));
}

void EmbeddingMatrix::add_normalized(std::string_view node_id, std::vector<float> vec) {
  if (std::unique_lock lock(_guard, std::try_to_lock); lock.owns_lock()) {
    _settle_removals();
    add_normalized_unlocked(node_id, std::move(vec));
    return;
  }
  {
    // Scans in flight: a new node's row goes in beside them when it can (a
    // remember under the graph mutex then waits for no scan).
    std::shared_lock shared(_guard);
    if (_add_beside_readers(node_id, vec)) return;
  }
  std::unique_lock lock(_guard);
  _settle_removals();
  add_normalized_unlocked(node_id, std::move(vec));
  // Adds come beside scans: room is made ahead, so that the next ones go
  // in beside them rather than wait (a store filled to its room and then
  // forgetting and remembering in turn would otherwise wait every time).
  if (_matrix && high_water() >= _capacity) {
    try {
      _grow_to(_capacity + std::max(INITIAL_CAPACITY, _capacity / 8));
    } catch (const std::bad_alloc&) {
      // No room to be had: the next adds wait for the scans, as this one did.
    }
  }
}

bool EmbeddingMatrix::_add_beside_readers(std::string_view node_id, const std::vector<float>& vec) {
  if (!_matrix || !_dimension || vec.size() != *_dimension) return false;
  const std::size_t dim = *_dimension;
  std::lock_guard appending(_append_mutex);
  // Only appending adds change the id map under a shared hold, and they
  // take turns here, so this look-up needs no lock of the map's.
  if (const auto held = _row_ids.find(node_id)) {
    // Nothing to do when the row holds this vector already; another vector
    // is a change in place, which waits for the scans.
    std::vector<float> scaled = vec;
    normalize_in_place(scaled);
    return std::memcmp(row_ptr(*held), scaled.data(), dim * sizeof(float)) == 0;
  }
  // The row after the high-water mark, in room made before: a freed row
  // lies in the rows a reader covers, and growing moves the store. A freed
  // row is left for an add under the exclusive hold to take.
  const std::size_t row = high_water(_count.load(std::memory_order_relaxed));
  if (row >= _capacity) return false;
  // The row lies past every row a reader covers (each covers the rows counted
  // at its start), so it is written while they read; it is scaled in place
  // as add_normalized_unlocked scales it, so its bits are those of an add
  // under the exclusive hold.
  float* target = row_ptr(row);
  std::copy(vec.begin(), vec.end(), target);
  normalize_in_place(std::span<float>(target, dim));
  try {
    std::unique_lock ids(_ids_lock);
    _row_ids.insert(node_id, row);
    // Published with the count: a reader that counts the row sees it whole.
    _count.store(_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } catch (...) {
    // Rows past the live ones hold zeros.
    std::fill(target, target + dim, 0.0f);
    throw;
  }
  return true;
}

void EmbeddingMatrix::add_many(std::span<std::pair<std::string, std::vector<float>>> entries) {
  std::unique_lock lock(_guard);
  _settle_removals();
  // Rows appended after the live ones, for ids new to the matrix, are what
  // a boot's fill adds: they are registered in one pass here and scaled and
  // copied on several threads, each as add scales it. From the first entry
  // that is not such a row (an id already stored or given earlier in the
  // batch, a vector of another length or an empty one) on, or with free
  // rows to reuse, the entries go one after another, as add takes them.
  const std::size_t n = entries.size();
  const std::size_t dim = n == 0 ? 0 : entries.front().second.size();
  std::size_t appendable = 0;
  if (dim > 0 && _free_rows.empty() && (!_dimension || *_dimension == dim)) {
    while (appendable < n && entries[appendable].second.size() == dim) ++appendable;
  }
  std::size_t added = 0;
  if (appendable > 0) {
    if (!_dimension) _dimension = dim;
    const std::size_t first = _count;
    _ensure_capacity(first + appendable);
    _row_ids.reserve(first + appendable);
    // The rows are scaled and copied on other threads while this one
    // registers their ids: the copy needs nothing the registration changes.
    auto copy_rows = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::vector<float>& vector = entries[i].second;
        float* row = row_ptr(first + i);
        std::copy(vector.begin(), vector.end(), row);
        normalize_in_place(std::span<float>(row, dim));
      }
    };
    auto copy_all = [&] {
      try {
        run_in_slices(appendable, all_core_slice_workers(), 1024, "vorna-rows", copy_rows);
      } catch (const std::system_error&) {
        // No threads to be had: the rows are copied on this one.
        copy_rows(0, appendable);
      }
    };
    std::future<void> copied;
    try {
      copied = std::async(std::launch::async, copy_all);
    } catch (const std::system_error&) {
      // No thread to copy beside the registration: the copy follows it.
    }
    std::exception_ptr failure;
    try {
      for (; added < appendable; ++added) {
        if (!_row_ids.insert(entries[added].first, first + added)) break;
        ++_count;
        ++_generation;
      }
    } catch (...) {
      // The rows taken before it keep their vectors, as after that many adds.
      failure = std::current_exception();
    }
    if (copied.valid()) {
      copied.get();
    } else {
      copy_all();
    }
    // Rows copied past the first id not taken hold zeros again, as rows past
    // the live ones do; their entries go on one at a time below.
    std::fill(row_ptr(first + added), row_ptr(first) + appendable * dim, 0.0f);
    if (failure) std::rethrow_exception(failure);
  }
  for (std::size_t i = added; i < n; ++i) {
    if (!entries[i].second.empty()) add_normalized_unlocked(entries[i].first, std::move(entries[i].second));
  }
}

void EmbeddingMatrix::add_rows(std::vector<std::string> ids, std::unique_ptr<float[]> rows, std::size_t capacity,
                               std::size_t dimension) {
  const std::size_t n = ids.size();
  if (n == 0) return;
  if (dimension == 0 || capacity < n || !rows) throw InvalidValueError("a block of rows smaller than its ids");
  {
    std::unique_lock lock(_guard);
    _settle_removals();
    if (_count == 0 && _free_rows.empty() && (!_dimension || *_dimension == dimension)) {
      MatrixRowIds row_ids;
      row_ids.resize_rows(capacity);
      row_ids.reserve(n);
      bool distinct = true;
      for (std::size_t i = 0; i < n && distinct; ++i) distinct = row_ids.insert_owned(std::move(ids[i]), i);
      if (distinct) {
        float* block = rows.get();
        auto scale_rows = [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            normalize_in_place(std::span<float>(block + i * dimension, dimension));
          }
        };
        try {
          run_in_slices(n, all_core_slice_workers(), 1024, "vorna-rows", scale_rows);
        } catch (const std::system_error&) {
          // No threads to be had: the rows are scaled on this one.
          scale_rows(0, n);
        }
        _dimension = dimension;
        _matrix = std::move(rows);
        _capacity = capacity;
        _row_ids = std::move(row_ids);
        _count.store(n, std::memory_order_release);
        _generation += n;
        return;
      }
      // An id given twice: the texts taken go back, for the adds below.
      for (std::size_t i = 0; i < n; ++i) {
        if (const std::string* taken = row_ids.id_at(i)) ids[i] = *taken;
      }
    }
  }
  // Copied as that many adds in blocks, the block's rows let go of at the end.
  constexpr std::size_t BLOCK = 16384;
  std::vector<std::pair<std::string, std::vector<float>>> entries;
  for (std::size_t begin = 0; begin < n; begin += BLOCK) {
    entries.clear();
    for (std::size_t i = begin; i < std::min(n, begin + BLOCK); ++i) {
      const float* row = rows.get() + i * dimension;
      entries.emplace_back(std::move(ids[i]), std::vector<float>(row, row + dimension));
    }
    add_many(entries);
  }
}

void EmbeddingMatrix::add_normalized_unlocked(std::string_view node_id, std::vector<float> vec) {
  const std::size_t dim = vec.size();
  if (!_dimension) {
    _dimension = dim;
  } else if (dim != *_dimension) {
    throw InvalidValueError(fmt::format("Embedding dimension mismatch: expected {}, got {}", *_dimension, dim));
  }
  normalize_in_place(vec);

  if (const auto held = _row_ids.find(node_id)) {
    // The same vector stored again changes nothing, and so keeps the
    // prescans: bytes are compared, as the prescans compare their queries.
    float* row = row_ptr(*held);
    if (std::memcmp(row, vec.data(), dim * sizeof(float)) == 0) return;
    std::copy(vec.begin(), vec.end(), row);
    note_changed_row(*held);
    return;
  }

  std::size_t row = 0;
  const bool reuse = !_free_rows.empty();
  if (reuse) {
    row = _free_rows.back();
  } else {
    _ensure_capacity(_count + 1);
    row = _count;
    while (row < _capacity && _row_ids.holds(row)) ++row;
    if (row >= _capacity) _ensure_capacity(row + 1);
  }
  // The maps are changed only once every allocation has succeeded, so a
  // failed add leaves them as they were.
  _row_ids.insert(node_id, row);
  if (reuse) _free_rows.pop_back();
  std::copy(vec.begin(), vec.end(), row_ptr(row));
  // A row right after the last live one leaves every earlier row as it was.
  const bool appended = !reuse && row == _count;
  ++_count;
  if (appended) {
    ++_generation;
  } else {
    note_changed_row(row);
  }
}

void EmbeddingMatrix::note_changed_row(std::size_t row) {
  _changed_rows.emplace_back(++_generation, row);
  if (_changed_rows.size() > CHANGED_ROWS_KEPT) {
    // A scan older than the oldest change still listed cannot tell what
    // else changed since.
    _changed_rows.pop_front();
    _rewrite_generation = _changed_rows.front().first - 1;
  }
}

void EmbeddingMatrix::forget_changed_rows() {
  _rewrite_generation = ++_generation;
  _changed_rows.clear();
}

scan::RowFilter EmbeddingMatrix::live_filter() const {
  if (_free_rows.empty()) return {};
  return [this](std::size_t row) { return _row_ids.holds(row); };
}

void EmbeddingMatrix::_ensure_capacity(std::size_t needed) {
  if (_matrix && _capacity >= needed) return;
  if (!_dimension) return;
  _grow_to(std::max({needed, INITIAL_CAPACITY, _capacity * GROWTH_FACTOR}));
}

void EmbeddingMatrix::_grow_to(std::size_t new_capacity) {
  const std::size_t dim = *_dimension;
  auto store = std::make_unique_for_overwrite<float[]>(new_capacity * dim);
  // Only grows: the rows past the new store hold no ids.
  _row_ids.resize_rows(std::max(new_capacity, _row_ids.rows()));
  const std::size_t keep = _matrix ? std::min(_capacity, new_capacity) : 0;
  if (keep > 0) std::memcpy(store.get(), _matrix.get(), keep * dim * sizeof(float));
  // Every other row starts as the zero vector, and the room takes no memory
  // until a row is written there.
  zero_untouched(store.get() + keep * dim, store.get() + new_capacity * dim);
  _matrix = std::move(store);
  _capacity = new_capacity;
}

void EmbeddingMatrix::reserve(std::size_t rows) {
  std::unique_lock lock(_guard);
  _settle_removals(false);
  _reserve_unlocked(rows, true);
}

void EmbeddingMatrix::reserve(std::size_t rows, std::size_t dimension) {
  if (rows == 0 || dimension == 0) return;
  std::unique_lock lock(_guard);
  _settle_removals(false);
  if (!_dimension) {
    // Only an empty matrix has no dimension.
    _dimension = dimension;
  } else if (*_dimension != dimension) {
    return;
  }
  // Made beside other work: zeroed on this thread alone.
  _reserve_unlocked(rows, false);
}

void EmbeddingMatrix::_reserve_unlocked(std::size_t rows, bool spread) {
  if (!_dimension || rows <= _capacity) return;
  const std::size_t dim = *_dimension;
  // Every row starts as the zero vector. A large room is zeroed on several
  // threads: its first writing is where its pages are taken, one fault at a
  // time on one thread otherwise.
  auto store = std::make_unique_for_overwrite<float[]>(rows * dim);
  const std::size_t kept = _matrix ? _capacity : 0;
  auto zero_rows = [&](std::size_t begin, std::size_t end) {
    std::fill(store.get() + (kept + begin) * dim, store.get() + (kept + end) * dim, 0.0f);
  };
  try {
    run_in_slices(rows - kept, spread ? all_core_slice_workers() : 1, 16384, "vorna-rows", zero_rows);
  } catch (const std::system_error&) {
    zero_rows(0, rows - kept);
  }
  _row_ids.resize_rows(rows);
  _row_ids.reserve(rows);
  if (_matrix) std::memcpy(store.get(), _matrix.get(), _capacity * dim * sizeof(float));
  _matrix = std::move(store);
  _capacity = rows;
}

bool EmbeddingMatrix::remove(std::string_view node_id) {
  if (std::unique_lock lock(_guard, std::try_to_lock); lock.owns_lock()) return _remove_unlocked(node_id);
  if (_aside_count.load(std::memory_order_relaxed) < ROWS_SET_ASIDE_KEPT) {
    try {
      // Scans in flight: the node leaves every answer now and its row waits
      // for them (a forget does not hold back the readers that come after it).
      std::shared_lock shared(_guard);
      return _remove_beside_readers(node_id);
    } catch (const std::bad_alloc&) {
      // No room to note the row set aside: the removal waits for the scans.
    }
  }
  std::unique_lock lock(_guard);
  return _remove_unlocked(node_id);
}

bool EmbeddingMatrix::_remove_beside_readers(std::string_view node_id) {
  // Appending adds look the map up under their mutex alone.
  std::lock_guard appending(_append_mutex);
  const auto held = _row_ids.find(node_id);
  if (!held) return false;
  const std::size_t row = *held;
  std::unique_lock ids(_ids_lock);
  // Both lists take the row without failing once room is made (readers
  // read them under the map's lock).
  _aside_rows.reserve(_aside_rows.size() + 1);
  _aside_removed.reserve(_aside_removed.size() + 1);
  // The id leaves the index, but the row table still names the row's node
  // while readers may read the row.
  _row_ids.unlink(node_id);
  _aside_removed.push_back(row);
  _aside_rows.insert(std::upper_bound(_aside_rows.begin(), _aside_rows.end(), row), row);
  _aside_count.store(_aside_rows.size(), std::memory_order_relaxed);
  return true;
}

void EmbeddingMatrix::_settle_removals(bool may_compact) {
  if (_aside_removed.empty()) return;
  _free_rows.reserve(_free_rows.size() + _aside_removed.size());
  for (const std::size_t row : _aside_removed) {
    _row_ids.release(row);
    std::fill(row_ptr(row), row_ptr(row) + *_dimension, 0.0f);
    _free_rows.push_back(row);
    --_count;
    try {
      note_changed_row(row);
    } catch (const std::bad_alloc&) {
      // The changes can no longer be told apart: no kept scan holds.
      forget_changed_rows();
    }
  }
  _aside_removed.clear();
  _aside_rows.clear();
  _aside_count.store(0, std::memory_order_relaxed);
  const double fragmentation = static_cast<double>(_free_rows.size()) / static_cast<double>(_capacity);
  if (may_compact && _count > 0 && _capacity > INITIAL_CAPACITY && fragmentation > FRAGMENTATION_THRESHOLD) {
    rebuild_unlocked();
  }
}

bool EmbeddingMatrix::_remove_unlocked(std::string_view node_id) {
  _settle_removals(false);
  const auto held = _row_ids.find(node_id);
  if (!held) return false;
  _free_rows.reserve(_free_rows.size() + 1);  // the push below must not fail half-way
  const std::size_t row = *held;
  _row_ids.unlink(node_id);
  _row_ids.release(row);
  if (_matrix) std::fill(row_ptr(row), row_ptr(row) + *_dimension, 0.0f);
  _free_rows.push_back(row);
  --_count;
  note_changed_row(row);
  const double fragmentation = static_cast<double>(_free_rows.size()) / static_cast<double>(_capacity);
  if (_count > 0 && _capacity > INITIAL_CAPACITY && fragmentation > FRAGMENTATION_THRESHOLD) {
    rebuild_unlocked();
  }
  return true;
}

bool EmbeddingMatrix::has(std::string_view node_id) const {
  std::shared_lock lock(_guard);
  std::shared_lock ids(_ids_lock);
  return _row_ids.find(node_id).has_value();
}

std::optional<std::vector<float>> EmbeddingMatrix::get_vector(std::string_view node_id) const {
  std::shared_lock lock(_guard);
  std::shared_lock ids(_ids_lock);
  const auto held = _row_ids.find(node_id);
  if (!held || !_matrix) return std::nullopt;
  const float* row = row_ptr(*held);
  return std::vector<float>(row, row + *_dimension);
}

std::optional<std::size_t> EmbeddingMatrix::RowsView::row_of(std::string_view node_id) const {
  // Appending adds change the id map under a shared hold too.
  std::shared_lock ids(_matrix->_ids_lock);
  const auto held = _matrix->_row_ids.find(node_id);
  if (!held || !_matrix->_matrix) return std::nullopt;
  return *held;
}

std::uint64_t EmbeddingMatrix::renumberings() const {
  std::shared_lock lock(_guard);
  return _renumberings;
}

NodeIdSet EmbeddingMatrix::get_node_ids() const {
  std::shared_lock lock(_guard);
  std::shared_lock map(_ids_lock);
  NodeIdSet ids;
  ids.reserve(_row_ids.size());
  _row_ids.for_each_filed([&](std::string_view id, std::size_t) { ids.emplace(id); });
  return ids;
}

void EmbeddingMatrix::rebuild() {
  std::unique_lock lock(_guard);
  _settle_removals(false);
  rebuild_unlocked();
}

void EmbeddingMatrix::rebuild_unlocked() {
  forget_changed_rows();
  ++_renumberings;
  if (!_matrix || _count == 0) {
    _matrix.reset();
    _row_ids.clear();
    _free_rows.clear();
    _capacity = 0;
    return;
  }
  const std::size_t dim = *_dimension;
  const std::size_t new_capacity = std::max(INITIAL_CAPACITY, _count.load());
  auto store = std::make_unique<float[]>(new_capacity * dim);
  MatrixRowIds row_ids;
  row_ids.resize_rows(new_capacity);
  row_ids.reserve(_count);
  std::size_t next = 0;
  for (std::size_t row = 0; row < _capacity; ++row) {
    const std::string* id = _row_ids.id_at(row);
    if (id == nullptr) continue;
    std::memcpy(store.get() + next * dim, row_ptr(row), dim * sizeof(float));
    row_ids.insert(*id, next);
    ++next;
  }
  _matrix = std::move(store);
  _row_ids = std::move(row_ids);
  _free_rows.clear();
  _capacity = new_capacity;
}

void EmbeddingMatrix::clear() {
  std::unique_lock lock(_guard);
  _matrix.reset();
  _row_ids.clear();
  _free_rows.clear();
  _aside_rows.clear();
  _aside_removed.clear();
  _aside_count.store(0, std::memory_order_relaxed);
  _count = 0;
  _dimension.reset();
  _capacity = 0;
  forget_changed_rows();
  ++_renumberings;
}

// ---- Similarity --------------------------------------------------------------

void EmbeddingMatrix::check_query(std::span<const float> query) const {
  if (query.size() != *_dimension) {
    throw InvalidValueError(
        fmt::format("Query dimension mismatch: expected {}, got {}", *_dimension, query.size()));
  }
}

ScoredPairs EmbeddingMatrix::similarity_to_vector(std::span<const float> query, const NodeIdSet* node_ids,
                                                  std::int64_t top_k) const {
  std::shared_lock lock(_guard);
  if (node_ids == nullptr) return similarity_unlocked(query, nullptr, top_k);
  const IdSetView view(*node_ids);
  return similarity_unlocked(query, &view, top_k);
}

ScoredPairs EmbeddingMatrix::similarity_to_vector(std::span<const float> query, const IdSetView& node_ids,
                                                  std::int64_t top_k) const {
  std::shared_lock lock(_guard);
  return similarity_unlocked(query, &node_ids, top_k);
}

ScoredPairs EmbeddingMatrix::similarity_unlocked(std::span<const float> query, const IdSetView* node_ids,
                                                 std::int64_t top_k) const {
  // The rows counted now are the rows this search covers (rows appended
  // beside it come after them).
  const std::size_t count = live_rows();
  if (!_matrix || count == 0) return {};
  check_query(query);
  const std::size_t dim = *_dimension;
  const scan::Isa isa = scan::active_isa();
  ScoredPairs result;

  if (node_ids != nullptr) {
    if (top_k > 0 && node_ids->size() + FULL_COVER_SLACK >= count) {
      if (auto covered = _top_k_full_cover(query, *node_ids, top_k, count)) return std::move(*covered);
    }
    // Once more when a node chosen was removed meanwhile: the look-up then
    // finds it gone. Rows of the others are as they were.
    for (;;) {
      std::vector<const std::string*> ids;
      std::vector<const float*> rows;
      {
        // A row the map names is whole: an appending add writes it before it
        // enters the map.
        std::shared_lock map(_ids_lock);
        node_ids->for_each([&](std::string_view id) {
          const auto held = _row_ids.find(id);
          if (!held) return;
          ids.push_back(_row_ids.id_at(*held));
          rows.push_back(row_ptr(*held));
        });
      }
      if (rows.empty()) return {};
      // The candidates' rows are read in place, neither copied nor padded
      // out to a front block: a row scores the same in any call.
      std::vector<float> scores(rows.size());
      scan::dot_rows(isa, rows.data(), rows.size(), dim, query.data(), scores.data());
      const std::vector<scan::Hit> hits =
          scan::top_k_scores(scores.data(), scores.size(), selection_size(top_k, rows.size()));
      bool removed = false;
      {
        std::shared_lock map(_ids_lock);
        for (const scan::Hit& hit : hits) {
          if (_set_aside(static_cast<std::size_t>(rows[hit.index] - _matrix.get()) / dim)) {
            removed = true;
            break;
          }
          result.emplace_back(*ids[hit.index], hit.score);
        }
      }
      if (!removed) return result;
      result.clear();
    }
  }

  // Every live row lies below the high-water mark and the rows there that
  // are not live hold zeros: one fused pass over that contiguous block
  // scores every row and keeps the best, asking about liveness only for
  // rows that would enter the selection. Without free rows the block is
  // exactly the live rows. Equal scores rank by row, that is by position
  // among the live rows.
  // Rows set aside by removals beside scans are scored (they stay as they
  // were) but left out when the rows are mapped back, so a few more rows
  // than wanted are taken, and more again when they did not suffice.
  const std::size_t hwm = high_water(count);
  const scan::RowFilter live = live_filter();
  const std::size_t want = selection_size(top_k, count);
  std::size_t fetch = std::min(count, want + _aside_count.load(std::memory_order_relaxed));
  for (;;) {
    const std::vector<scan::Hit> hits = _combiner.top_k_rows(isa, _matrix.get(), hwm, dim, query.data(), fetch, live);
    std::size_t left_out = 0;
    {
      std::shared_lock map(_ids_lock);
      for (const scan::Hit& hit : hits) {
        if (result.size() == want) break;
        if (_set_aside(hit.index)) {
          ++left_out;
          continue;
        }
        result.emplace_back(*_row_ids.id_at(hit.index), hit.score);
      }
    }
    if (result.size() == want || fetch >= count) return result;
    result.clear();
    fetch = std::min(count, fetch + std::max<std::size_t>(left_out, 1));
  }
}

std::size_t EmbeddingMatrix::full_cover_fetch(std::int64_t top_k, std::size_t count) {
  const auto k = static_cast<std::uint64_t>(top_k);
  return k >= count ? count : std::min<std::size_t>(count, 2 * k + FULL_COVER_WINDOW_EXTRA);
}

std::optional<ScoredPairs> EmbeddingMatrix::_top_k_full_cover(std::span<const float> query,
                                                              const IdSetView& node_ids,
                                                              std::int64_t top_k, std::size_t count) const {
  // Every live row lies below the high-water mark, where the rows that are
  // not live hold zeros and are left out (as in the whole-store scan).
  const std::size_t dim = *_dimension;
  const auto k = static_cast<std::uint64_t>(top_k);
  const std::size_t fetch = full_cover_fetch(top_k, count);
  const scan::Isa isa = scan::active_isa();
  std::optional<std::vector<scan::Hit>> hits = _kept_prescan(query, isa, fetch, count);
  if (hits) {
    _prescans_taken.fetch_add(1, std::memory_order_relaxed);
  } else {
    hits = _narrow_top_k(query, isa, fetch, count);
    if (!hits) hits = _combiner.top_k_rows(isa, _matrix.get(), high_water(count), dim, query.data(), fetch, live_filter());
  }
  ScoredPairs result;
  // A row set aside by a removal beside scans answers nothing.
  std::shared_lock map(_ids_lock);
  for (const scan::Hit& hit : *hits) {
    const std::string* id = _row_ids.id_at(hit.index);
    if (id == nullptr || _set_aside(hit.index) || !node_ids.contains(*id)) continue;
    result.emplace_back(*id, hit.score);
    if (result.size() == k) return result;
  }
  return std::nullopt;
}

void EmbeddingMatrix::prescan(std::span<const float> query, std::int64_t top_k) const {
  std::shared_lock lock(_guard);
  const std::size_t count = live_rows();
  if (!_matrix || count == 0 || top_k <= 0 || query.size() != *_dimension) return;
  const scan::Isa isa = scan::active_isa();
  const std::size_t fetch = full_cover_fetch(top_k, count);
  if (_kept_prescan(query, isa, fetch, count)) return;
  const std::size_t hwm = high_water(count);
  // A few rows more than the search takes, so that rows changed in place
  // before the search leave it enough. Rows appended beside it come after
  // `hwm`, as rows added after it would.
  std::optional<std::vector<scan::Hit>> hits = _narrow_top_k(query, isa, fetch + PRESCAN_MARGIN, count);
  if (!hits) {
    hits = _combiner.top_k_rows(isa, _matrix.get(), hwm, *_dimension, query.data(), fetch + PRESCAN_MARGIN,
                                live_filter());
  }
  Prescan kept{_generation, hwm, count, isa, std::vector<float>(query.begin(), query.end()), std::move(*hits)};
  std::lock_guard slots(_prescan_mutex);
  std::erase_if(_prescans, [this](const Prescan& p) { return p.generation < _rewrite_generation; });
  if (_prescans.size() >= PRESCAN_SLOTS) _prescans.pop_front();
  _prescans.push_back(std::move(kept));
}

// Called under _guard (shared or exclusive), over the `count` live rows
// the caller took.
std::optional<std::vector<scan::Hit>> EmbeddingMatrix::_kept_prescan(std::span<const float> query, scan::Isa isa,
                                                                     std::size_t fetch, std::size_t count) const {
  const std::size_t hwm = high_water(count);
  std::vector<scan::Hit> kept;
  std::size_t scanned_rows = 0;
  std::uint64_t scanned_at = 0;
  bool whole = false;  // the scan kept every live row it covered
  {
    std::lock_guard slots(_prescan_mutex);
    auto it = _prescans.rbegin();
    for (; it != _prescans.rend(); ++it) {
      // Bytes, not values, are compared: the scan is the same only for the
      // same bits (a NaN equals nothing, -0.0 equals 0.0). Rows added after
      // the last live one since the scan leave its rows as they were, and
      // the rows changed in place since are listed; anything else makes it
      // stale.
      if (it->generation < _rewrite_generation || it->rows > hwm || it->isa != isa ||
          it->query.size() != query.size() ||
          std::memcmp(it->query.data(), query.data(), query.size() * sizeof(float)) != 0) {
        continue;
      }
      // Its first `fetch` rows are the `fetch` first of the rows it covered,
      // unless it kept fewer than that and not all of them.
      if (it->hits.size() < std::min(fetch, it->live)) continue;
      break;
    }
    if (it == _prescans.rend()) return std::nullopt;
    kept = it->hits;
    scanned_rows = it->rows;
    scanned_at = it->generation;
    whole = it->hits.size() == it->live;
  }
  const std::size_t dim = *_dimension;
  // A row's score does not depend on the range it is scanned in, so each
  // row scanned now scores as in a whole scan, and the lists merge by the
  // one ranking, a strict total order.
  std::vector<std::size_t> changed;
  for (auto c = std::upper_bound(_changed_rows.begin(), _changed_rows.end(), scanned_at,
                                 [](std::uint64_t g, const auto& entry) { return g < entry.first; });
       c != _changed_rows.end(); ++c) {
    if (c->second < scanned_rows) changed.push_back(c->second);
  }
  if (changed.empty() && scanned_rows == hwm) {
    if (kept.size() > fetch) kept.resize(fetch);
    return kept;
  }
  // Unless the scan kept every live row, the rows it kept that did not
  // change since are the best unchanged rows down to its last one; where
  // the rows ranking after that one stand is not known, so none is taken.
  const std::optional<scan::Hit> last = whole || kept.empty() ? std::nullopt : std::optional(kept.back());
  std::vector<scan::Hit> fresh;
  if (!changed.empty()) {
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    std::erase_if(kept,
                  [&](const scan::Hit& hit) { return std::binary_search(changed.begin(), changed.end(), hit.index); });
    for (const std::size_t row : changed) {
      if (!_row_ids.holds(row)) continue;
      for (scan::Hit hit : scan::top_k_rows(isa, row_ptr(row), 1, dim, query.data(), 1)) {
        hit.index += row;
        fresh.push_back(hit);
      }
    }
  }
  if (scanned_rows < hwm) {
    const scan::RowFilter live = live_filter();
    scan::RowFilter shifted;
    if (live) shifted = [&](std::size_t row) { return live(row + scanned_rows); };
    std::vector<scan::Hit> added =
        scan::top_k_rows(isa, row_ptr(scanned_rows), hwm - scanned_rows, dim, query.data(), fetch, shifted);
    for (scan::Hit& hit : added) hit.index += scanned_rows;
    fresh.insert(fresh.end(), added.begin(), added.end());
  }
  if (last) std::erase_if(fresh, [&](const scan::Hit& hit) { return scan::ranks_before(*last, hit); });
  std::sort(fresh.begin(), fresh.end(), scan::RanksBefore{});
  std::vector<scan::Hit> merged;
  merged.reserve(kept.size() + fresh.size());
  std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), std::back_inserter(merged), scan::RanksBefore{});
  // Short of `fetch` rows when rows it kept changed: a whole scan answers.
  if (merged.size() < std::min(fetch, count)) return std::nullopt;
  if (merged.size() > fetch) merged.resize(fetch);
  return merged;
}

// ---- The narrow copy ------------------------------------------------------------

void EmbeddingMatrix::keep_narrow_rows(bool keep) {
  {
    std::lock_guard narrow(_narrow_mutex);
    _narrow_wanted = keep;
    if (!keep) {
      _narrow.reset();
      return;
    }
  }
  std::shared_lock lock(_guard);
  _narrow_current();
}

bool EmbeddingMatrix::has_narrow_rows() const {
  std::lock_guard narrow(_narrow_mutex);
  return _narrow != nullptr;
}

std::shared_ptr<const EmbeddingMatrix::NarrowRows> EmbeddingMatrix::_make_narrow() const {
  const std::size_t hwm = high_water();
  if (!_matrix || !_dimension || hwm == 0) return nullptr;
  const std::size_t dim = *_dimension;
  auto made = std::make_shared<NarrowRows>();
  made->generation = _generation;
  made->rows = hwm;
  made->dim = dim;
  // The offset is the mean of a sample of the rows. Any offset and any
  // direction give a sound bound; these give a tight one.
  const std::size_t stride = std::max<std::size_t>(1, hwm / 65536);
  std::vector<double> sum(dim, 0.0);
  std::size_t sampled = 0;
  for (std::size_t row = 0; row < hwm; row += stride) {
    const float* r = row_ptr(row);
    if (!std::all_of(r, r + dim, [](float x) { return std::isfinite(x); })) continue;
    for (std::size_t j = 0; j < dim; ++j) sum[j] += r[j];
    ++sampled;
  }
  made->offset.resize(dim, 0.0f);
  double offset_sq = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    made->offset[j] = sampled == 0 ? 0.0f : static_cast<float>(sum[j] / static_cast<double>(sampled));
    offset_sq += static_cast<double>(made->offset[j]) * made->offset[j];
  }
  made->offset_norm = std::sqrt(offset_sq);
  made->direction.assign(dim, 0.0);
  if (made->offset_norm > 0.0) {
    for (std::size_t j = 0; j < dim; ++j) made->direction[j] = made->offset[j] / made->offset_norm;
  }
  made->codes.reset(new std::int8_t[hwm * dim]);
  made->scale.resize(hwm);
  made->along.resize(hwm);
  made->across.resize(hwm);
  std::mutex merge;
  auto narrow_rows = [&](std::size_t begin, std::size_t end) {
    const float* offset = made->offset.data();
    const double* direction = made->direction.data();
    std::vector<double> spread(dim);
    std::vector<std::size_t> odd;
    double norm_max = 0.0;
    double spread_max = 0.0;
    double error_max = 0.0;
    for (std::size_t row = begin; row < end; ++row) {
      const float* r = row_ptr(row);
      std::int8_t* codes = made->codes.get() + row * dim;
      double peak = 0.0;
      double norm_sq = 0.0;
      double spread_sq = 0.0;
      bool finite = true;
      for (std::size_t j = 0; j < dim; ++j) {
        finite = finite && std::isfinite(r[j]);
        // A difference of two floats is exact in double.
        spread[j] = static_cast<double>(r[j]) - offset[j];
        peak = std::max(peak, std::abs(spread[j]));
        norm_sq += static_cast<double>(r[j]) * r[j];
        spread_sq += spread[j] * spread[j];
      }
      if (!finite || !std::isfinite(peak)) {
        std::fill(codes, codes + dim, std::int8_t{0});
        made->scale[row] = made->along[row] = made->across[row] = 0.0f;
        odd.push_back(row);
        continue;
      }
      const float scale = static_cast<float>(peak / 127.0);
      // What the codes leave out, e, is spread[] once the codes are taken:
      // a code times a float is exact in double.
      double along = 0.0;
      double error_sq = 0.0;
      for (std::size_t j = 0; j < dim; ++j) {
        const double c = scale > 0.0f ? std::clamp(std::nearbyint(spread[j] / scale), -127.0, 127.0) : 0.0;
        codes[j] = static_cast<std::int8_t>(c);
        spread[j] -= c * static_cast<double>(scale);
        along += spread[j] * direction[j];
        error_sq += spread[j] * spread[j];
      }
      double across_sq = 0.0;
      for (std::size_t j = 0; j < dim; ++j) {
        const double rest = spread[j] - along * direction[j];
        across_sq += rest * rest;
      }
      // Rounded up, and a little more for the double arithmetic above.
      const double across = std::sqrt(across_sq) * (1.0 + 1e-9) + 1e-30;
      made->scale[row] = scale;
      made->along[row] = static_cast<float>(along);
      made->across[row] = std::nextafter(static_cast<float>(across), std::numeric_limits<float>::infinity());
      norm_max = std::max(norm_max, std::sqrt(norm_sq));
      spread_max = std::max(spread_max, std::sqrt(spread_sq));
      error_max = std::max(error_max, std::sqrt(error_sq));
    }
    std::lock_guard merged(merge);
    made->odd_rows.insert(made->odd_rows.end(), odd.begin(), odd.end());
    made->row_norm_max = std::max(made->row_norm_max, norm_max);
    made->spread_max = std::max(made->spread_max, spread_max);
    made->error_max = std::max(made->error_max, error_max);
  };
  try {
    run_in_slices(hwm, all_core_slice_workers(), 4096, "vorna-narrow", narrow_rows);
  } catch (const std::system_error&) {
    // No threads to be had: the rows are narrowed on this one.
    made->odd_rows.clear();
    narrow_rows(0, hwm);
  }
  std::sort(made->odd_rows.begin(), made->odd_rows.end());
  return made;
}

std::shared_ptr<const EmbeddingMatrix::NarrowRows> EmbeddingMatrix::_narrow_current() const {
  std::shared_ptr<const NarrowRows> held;
  {
    std::lock_guard narrow(_narrow_mutex);
    if (!_narrow_wanted) return nullptr;
    held = _narrow;
  }
  // Every change since its generation to a row it covers is listed, and
  // the rows after it were added since.
  if (held && held->generation >= _rewrite_generation && held->rows <= high_water()) return held;
  bool idle = false;
  if (!_narrow_making.compare_exchange_strong(idle, true)) return nullptr;
  {
    // The copy out of date goes first, so that two are not held at once.
    std::lock_guard narrow(_narrow_mutex);
    if (_narrow == held) _narrow.reset();
  }
  held.reset();
  try {
    held = _make_narrow();
    std::lock_guard narrow(_narrow_mutex);
    if (_narrow_wanted) {
      _narrow = held;
    } else {
      held.reset();
    }
  } catch (const std::bad_alloc&) {
    // No room for a copy: the scans read the rows, as without one.
    held.reset();
  }
  _narrow_making.store(false);
  return held;
}

std::optional<std::vector<scan::Hit>> EmbeddingMatrix::_narrow_top_k(std::span<const float> query, scan::Isa isa,
                                                                     std::size_t fetch, std::size_t count) const {
  if (fetch == 0 || count == 0) return std::nullopt;
  // The rows the first pass keeps: as many more than the answer as make a
  // bound that settles it likely, few enough to score again in a moment.
  const std::size_t kept = 4 * fetch + 1024;
  {
    std::lock_guard narrow(_narrow_mutex);
    if (!_narrow_wanted) return std::nullopt;
  }
  if (8 * kept > count) return std::nullopt;
  double query_sq = 0.0;
  for (const float x : query) {
    if (!std::isfinite(x)) return std::nullopt;
    query_sq += static_cast<double>(x) * x;
  }
  const double query_norm = std::sqrt(query_sq);
  if (!std::isfinite(query_norm)) return std::nullopt;
  if (_narrow_readers.fetch_add(1) >= NARROW_SCANS_AT_ONCE) {
    _narrow_readers.fetch_sub(1);
    return std::nullopt;
  }
  struct Leave {
    std::atomic<std::size_t>& readers;
    ~Leave() { readers.fetch_sub(1); }
  } leave{_narrow_readers};
  const std::shared_ptr<const NarrowRows> narrow = _narrow_current();
  if (!narrow) return std::nullopt;

  const std::size_t dim = *_dimension;
  const std::size_t hwm = high_water(count);
  const std::size_t covered = narrow->rows;
  // Rows changed since the copy, and rows it has no codes for, are scored
  // from the rows alone.
  std::vector<std::size_t> exact_rows(narrow->odd_rows);
  for (auto c = std::upper_bound(_changed_rows.begin(), _changed_rows.end(), narrow->generation,
                                 [](std::uint64_t g, const auto& entry) { return g < entry.first; });
       c != _changed_rows.end(); ++c) {
    if (c->second < covered) exact_rows.push_back(c->second);
  }
  std::sort(exact_rows.begin(), exact_rows.end());
  exact_rows.erase(std::unique(exact_rows.begin(), exact_rows.end()), exact_rows.end());
  const scan::RowFilter live = live_filter();
  scan::RowFilter keep;
  if (live || !exact_rows.empty()) {
    keep = [&](std::size_t row) {
      return (!live || live(row)) && !std::binary_search(exact_rows.begin(), exact_rows.end(), row);
    };
  }
  // The query's terms (see scan::NarrowQuery), its part across the
  // direction rounded up.
  double base = 0.0;
  double along = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    base += static_cast<double>(query[j]) * narrow->offset[j];
    along += static_cast<double>(query[j]) * narrow->direction[j];
  }
  double across_sq = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    const double rest = static_cast<double>(query[j]) - along * narrow->direction[j];
    across_sq += rest * rest;
  }
  const double across = std::sqrt(across_sq) * (1.0 + 1e-9) + 1e-30;
  const scan::NarrowQuery terms{query.data(), static_cast<float>(base), static_cast<float>(along),
                                std::nextafter(static_cast<float>(across), std::numeric_limits<float>::infinity())};
  const scan::NarrowBlock block{narrow->codes.get(), narrow->scale.data(), narrow->along.data(),
                                narrow->across.data(), covered, dim};
  const std::vector<scan::Hit> bounds = scan::top_k_narrow_bounds(isa, block, terms, kept, keep);

  // Every row that may be answered, scored as the whole-store scan scores it.
  std::vector<scan::Hit> scored;
  scored.reserve(bounds.size() + exact_rows.size() + fetch);
  auto score_row = [&](std::size_t row) {
    for (scan::Hit hit : scan::top_k_rows(isa, row_ptr(row), 1, dim, query.data(), 1)) {
      hit.index = row;
      scored.push_back(hit);
    }
  };
  for (const scan::Hit& hit : bounds) score_row(hit.index);
  for (const std::size_t row : exact_rows) {
    if (!live || live(row)) score_row(row);
  }
  if (covered < hwm) {
    scan::RowFilter shifted;
    if (live) shifted = [&](std::size_t row) { return live(row + covered); };
    for (scan::Hit hit : scan::top_k_rows(isa, row_ptr(covered), hwm - covered, dim, query.data(), fetch, shifted)) {
      hit.index += covered;
      scored.push_back(hit);
    }
  }
  std::sort(scored.begin(), scored.end(), scan::RanksBefore{});
  if (bounds.size() == kept) {
    // Rows the first pass did not keep score at most the last kept bound
    // plus the rounding of the float arithmetic on both sides. Every dot
    // kernel sums in eight lanes or more, so a sum of dim terms goes through
    // at most L = dim/8 + 24 roundings and is off by at most gamma =
    // L u / (1 - L u) times the sum of its terms' magnitudes: the row's
    // score by gamma |q| |row|, the codes' by gamma |q| (|row - offset| +
    // |e|). The bound's other steps are single roundings of terms of at most
    // |q| (|offset| + |row - offset| + 4 |e|). Twice all that.
    const double u = std::ldexp(1.0, -24);
    const double terms_l = static_cast<double>(dim / 8 + 24);
    const double gamma = terms_l * u / (1.0 - terms_l * u);
    const double slack =
        2.0 * query_norm *
            (gamma * (narrow->row_norm_max + narrow->spread_max + narrow->error_max) +
             8.0 * u * (narrow->offset_norm + narrow->spread_max + 4.0 * narrow->error_max)) +
        1e-12 * query_norm + 1e-30;
    const double ceiling = static_cast<double>(bounds.back().score) + slack;
    if (scored.size() < fetch || !(static_cast<double>(scan::rank_key(scored[fetch - 1].score)) > ceiling)) {
      _narrow_fallbacks.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  if (scored.size() > fetch) scored.resize(fetch);
  _narrow_answered.fetch_add(1, std::memory_order_relaxed);
  return scored;
}

std::pair<FloatMatrix, std::vector<std::string>> EmbeddingMatrix::pairwise_similarity(
    const std::vector<std::string>& node_ids) const {
  std::shared_lock lock(_guard);
  if (!_matrix || _count == 0) return {};
  std::shared_lock ids(_ids_lock);
  std::vector<std::string> valid_ids;
  std::vector<std::size_t> rows;
  for (const auto& id : node_ids) {
    const auto held = _row_ids.find(id);
    if (!held) continue;
    valid_ids.push_back(id);
    rows.push_back(*held);
  }
  if (valid_ids.empty()) return {};
  const std::size_t dim = *_dimension;
  std::vector<float> gathered(rows.size() * dim);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::memcpy(gathered.data() + i * dim, row_ptr(rows[i]), dim * sizeof(float));
  }
  return {self_product(gathered.data(), rows.size(), dim), std::move(valid_ids)};
}

std::optional<double> EmbeddingMatrix::similarity_between(std::string_view id_a, std::string_view id_b) const {
  std::shared_lock lock(_guard);
  if (!_matrix) return std::nullopt;
  std::shared_lock ids(_ids_lock);
  const auto a = _row_ids.find(id_a);
  const auto b = _row_ids.find(id_b);
  if (!a || !b) return std::nullopt;
  return static_cast<double>(scan::dot(scan::active_isa(), row_ptr(*a), row_ptr(*b), *_dimension));
}

// ---- Batch pairwise similarity ---------------------------------------------------

FloatMatrix batch_pairwise_similarity(const std::vector<std::vector<double>>& embeddings) {
  if (embeddings.empty()) return {};
  const FloatMatrix n = normalized_rows(embeddings);
  return self_product(n.values.data(), n.rows, n.cols);
}

std::optional<SimilarityBlock> PairwiseBlocks::next() {
  if (!_started) {
    _started = true;
    if (_embeddings.empty()) return std::nullopt;
    _normalized = normalized_rows(_embeddings);
    if (_block_size == 0) {
      _next_start = _normalized.rows;  // the sequence ends with the error
      throw InvalidValueError("block_size must not be zero");
    }
  }
  const std::size_t n = _normalized.rows;
  if (_block_size <= 0 || _next_start >= n) return std::nullopt;
  const std::size_t start = _next_start;
  const std::size_t b = std::min(static_cast<std::size_t>(_block_size), n - start);
  _next_start = start + b;
  const std::size_t d = _normalized.cols;
  SimilarityBlock block{start, FloatMatrix{b, n, std::vector<float>(b * n, 0.0f)}};
  if (d > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(b), static_cast<blasint>(n),
                static_cast<blasint>(d), 1.0f, _normalized.values.data() + start * d, static_cast<blasint>(d),
                _normalized.values.data(), static_cast<blasint>(d), 0.0f, block.values.values.data(),
                static_cast<blasint>(n));
  }
  return block;
}

PairwiseBlocks batch_pairwise_similarity_blocked(const std::vector<std::vector<double>>& embeddings,
                                                 std::int64_t block_size) {
  return PairwiseBlocks(embeddings, block_size);
}

}  // namespace vorna::embeddings
