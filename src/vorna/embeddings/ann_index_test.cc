#include "vorna/embeddings/ann_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <stop_token>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"

namespace vorna::embeddings {

// Reads and drives the index's private state for the checks below.
struct HNSWIndexPeer {
  static bool building(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    return x._building;
  }
  static std::int64_t capacity(HNSWIndex& x) { return x._capacity.load(); }
  static std::uint64_t next_label(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    return x._next_label;
  }
  static std::int64_t drift_strikes(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    return x._drift_strikes;
  }
  static std::optional<std::uint64_t> label_of(HNSWIndex& x, const std::string& id) {
    std::lock_guard g(x._lock);
    auto it = x._id_to_label.find(id);
    if (it == x._id_to_label.end()) return std::nullopt;
    return it->second;
  }
  static std::set<std::string> indexed_ids(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    std::set<std::string> ids;
    for (const auto& [id, label] : x._id_to_label) ids.insert(id);
    return ids;
  }
  // (id, whether the entry carries a vector), in replay order.
  static std::vector<std::pair<std::string, bool>> journal(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [id, vec] : x._journal.entries) out.emplace_back(id, vec.has_value());
    return out;
  }
  static AnnGraph* graph(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    return x._index.get();
  }
  // The vector the graph reads for `label` now, and how many labels read
  // a copy of the index's own.
  static std::vector<float> vector_read(HNSWIndex& x, std::uint64_t label) {
    std::lock_guard g(x._lock);
    const AnnVectors::Hold hold = x._vectors->hold();
    const float* v = x._vectors->vector(label);
    return std::vector<float>(v, v + x._vectors->dimension());
  }
  static std::size_t own_copies(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    return x._vectors->own_copies();
  }
  static void retire(HNSWIndex& x) {
    std::lock_guard g(x._lock);
    x._retire_locked();
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%07d", i);
  return buf;
}

std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> dist;
  std::vector<float> v(dim);
  double sum = 0.0;
  for (auto& x : v) {
    x = dist(rng);
    sum += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

void fill(EmbeddingMatrix& m, int from, int to, std::size_t dim, std::mt19937& rng) {
  for (int i = from; i < to; ++i) m.add(id_of(i), random_unit(rng, dim));
}

// ---- A brute-force stand-in for the library, with fault switches ------------

struct FakeLibraryState {
  std::mutex mutex;
  std::condition_variable cv;
  // Fault and pause switches.
  bool hold_build = false;     // add_items of a build batch waits while set
  bool build_entered = false;  // set once a build batch is waiting
  bool fail_add = false;
  bool fail_mark_deleted = false;
  bool fail_knn = false;
  // Records.
  int graphs_created = 0;
  std::size_t created_capacity = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> batches;  // first and last label of multi-row batches
  std::vector<std::size_t> resizes;
  std::vector<std::int64_t> efs;
  std::vector<std::pair<std::size_t, std::int64_t>> knn_calls;  // (k, ef in force)
};

// Exact over the labels it holds, each read from the index's vectors as
// they are at the query.
class FakeGraph final : public AnnGraph {
 public:
  FakeGraph(FakeLibraryState& state, const AnnVectors& vectors, std::size_t capacity)
      : _state(state), _vectors(vectors), _dim(vectors.dimension()), _capacity(capacity) {}

  void add_items(std::span<const std::uint64_t> labels, const BuildYield* /*yield*/, std::stop_token /*stop*/) override {
    {
      std::unique_lock lock(_state.mutex);
      if (_state.fail_add) throw AnnLibraryError("injected add failure");
      if (labels.size() > 1) {
        _state.batches.emplace_back(labels.front(), labels.back());
        _state.build_entered = true;
        _state.cv.notify_all();
        _state.cv.wait(lock, [&] { return !_state.hold_build; });
      }
    }
    const AnnVectors::Hold hold = _vectors.hold();
    for (const std::uint64_t label : labels) {
      if (label >= _vectors.size()) throw AnnLibraryError("A label without a vector");
      if (!_labels.contains(label) && _labels.size() >= _capacity) {
        throw AnnLibraryError("The number of elements exceeds the specified limit");
      }
      _labels.insert(label);
      _deleted.erase(label);
    }
  }
  void resize_index(std::size_t max_elements) override {
    std::lock_guard g(_state.mutex);
    _state.resizes.push_back(max_elements);
    _capacity = max_elements;
  }
  void mark_deleted(std::uint64_t label) override {
    {
      std::lock_guard g(_state.mutex);
      if (_state.fail_mark_deleted) throw AnnLibraryError("injected mark failure");
    }
    if (!_labels.contains(label) || _deleted.contains(label)) throw AnnLibraryError("Label not found");
    _deleted.insert(label);
  }
  void set_ef(std::int64_t ef) override {
    std::lock_guard g(_state.mutex);
    _state.efs.push_back(ef);
    _ef = ef;
  }
  KnnResult knn_query(std::span<const float> query, std::size_t k) override {
    {
      std::lock_guard g(_state.mutex);
      _state.knn_calls.emplace_back(k, _ef);
      if (_state.fail_knn) throw AnnLibraryError("injected knn failure");
    }
    if (query.size() != _dim) throw AnnLibraryError("Wrong dimensionality of the query");
    std::vector<std::pair<float, std::uint64_t>> all;
    {
      const AnnVectors::Hold hold = _vectors.hold();
      for (const std::uint64_t label : _labels) {
        if (_deleted.contains(label)) continue;
        const float* v = _vectors.vector(label);
        float ip = 0.0f;
        for (std::size_t j = 0; j < _dim; ++j) ip += v[j] * query[j];
        all.emplace_back(1.0f - ip, label);
      }
    }
    if (all.size() < k) throw AnnLibraryError("Cannot return the results in a contiguous 2D array");
    std::sort(all.begin(), all.end());
    KnnResult r;
    for (std::size_t i = 0; i < k; ++i) {
      r.labels.push_back(all[i].second);
      r.distances.push_back(all[i].first);
    }
    return r;
  }

  // The vector the graph reads for `label` now; nothing for a label it does
  // not hold or holds deleted.
  std::optional<std::vector<float>> vector_of(std::uint64_t label) const {
    if (!_labels.contains(label) || _deleted.contains(label)) return std::nullopt;
    const AnnVectors::Hold hold = _vectors.hold();
    const float* v = _vectors.vector(label);
    return std::vector<float>(v, v + _dim);
  }

 private:
  FakeLibraryState& _state;
  const AnnVectors& _vectors;
  std::size_t _dim;
  std::size_t _capacity;
  std::int64_t _ef = 10;
  std::set<std::uint64_t> _labels;
  std::set<std::uint64_t> _deleted;
};

class FakeLibrary final : public AnnLibrary {
 public:
  explicit FakeLibrary(FakeLibraryState& state) : _state(state) {}
  std::unique_ptr<AnnGraph> create_index(const AnnVectors& vectors, std::size_t max_elements,
                                         std::size_t ef_construction, std::size_t m,
                                         std::size_t random_seed) const override {
    EXPECT_EQ(ef_construction, 200u);
    EXPECT_EQ(m, 16u);
    EXPECT_EQ(random_seed, 100u);
    std::lock_guard g(_state.mutex);
    ++_state.graphs_created;
    _state.created_capacity = max_elements;
    return std::make_unique<FakeGraph>(_state, vectors, max_elements);
  }

 private:
  FakeLibraryState& _state;
};

class AnnIndexTest : public ::testing::Test {
 protected:
  FakeLibraryState _state;
  FakeLibrary _library{_state};
  std::mt19937 _rng{5};

  AnnLibraryProbe fake_probe() {
    return [this]() -> const AnnLibrary* { return &_library; };
  }
  std::unique_ptr<HNSWIndex> fake_index(std::int64_t min_size, std::int64_t ef_query = HNSW_EF_QUERY) {
    return std::make_unique<HNSWIndex>(ef_query, min_size, fake_probe());
  }
  FakeGraph& fake_graph(HNSWIndex& index) { return *static_cast<FakeGraph*>(HNSWIndexPeer::graph(index)); }

  void hold_builds() {
    std::lock_guard g(_state.mutex);
    _state.hold_build = true;
    _state.build_entered = false;
  }
  void wait_until_build_waits() {
    std::unique_lock lock(_state.mutex);
    _state.cv.wait(lock, [&] { return _state.build_entered; });
  }
  void release_builds() {
    std::lock_guard g(_state.mutex);
    _state.hold_build = false;
    _state.cv.notify_all();
  }
  // Runs index.build(matrix) on a thread named as the service names it.
  std::jthread build_in_background(HNSWIndex& index, const EmbeddingMatrix& matrix, std::optional<bool>& result) {
    return std::jthread([&index, &matrix, &result] {
      vorna::set_thread_name("ann-build");
      result = index.build(matrix);
    });
  }
  void set(bool FakeLibraryState::*flag, bool value) {
    std::lock_guard g(_state.mutex);
    _state.*flag = value;
  }
};

// ---- State, build and lifecycle -------------------------------------------------

TEST_F(AnnIndexTest, ANewIndexIsEmptyAndAsksForABuildOnlyWithTheLibrary) {
  HNSWIndex index;
  EXPECT_FALSE(index.is_usable());
  EXPECT_EQ(index.built_count(), 0);
  EXPECT_EQ(index.cluster_count(), 0);
  EXPECT_EQ(index.min_size(), 10000);
  EXPECT_EQ(index.to_string(), "HNSWIndex(live=0, capacity=0, usable=False)");
  EXPECT_TRUE(index.needs_rebuild());

  HNSWIndex without(HNSW_EF_QUERY, 1, [] { return static_cast<const AnnLibrary*>(nullptr); });
  EXPECT_FALSE(without.needs_rebuild());
  EmbeddingMatrix m;
  fill(m, 0, 10, 4, _rng);
  EXPECT_FALSE(without.build(m));
  EXPECT_FALSE(without.is_usable());
}

TEST_F(AnnIndexTest, BuildNeedsMinSizeAndSizesTheGraphWithHeadroom) {
  struct Case {
    std::int64_t min_size;
    int vectors;
    bool built;
    std::int64_t capacity;
  };
  const Case cases[] = {
      {MIN_SIZE_FOR_ANN, 9999, false, 0},
      {MIN_SIZE_FOR_ANN, 10000, true, 12500},
      {1000, 4000, true, 5024},
      {1000, 4096, true, 5120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vectors << " vectors, min_size " << c.min_size);
    EmbeddingMatrix m;
    fill(m, 0, c.vectors, 2, _rng);
    auto index = fake_index(c.min_size);
    const int graphs_before = _state.graphs_created;
    EXPECT_EQ(index->build(m), c.built);
    EXPECT_FALSE(HNSWIndexPeer::building(*index));
    EXPECT_EQ(HNSWIndexPeer::capacity(*index), c.capacity);
    EXPECT_EQ(index->is_usable(), c.built);
    EXPECT_EQ(_state.graphs_created - graphs_before, c.built ? 1 : 0);
    if (!c.built) continue;
    EXPECT_EQ(index->built_count(), c.vectors);
    EXPECT_FALSE(index->needs_rebuild());
    EXPECT_EQ(HNSWIndexPeer::next_label(*index), static_cast<std::uint64_t>(c.vectors));
    EXPECT_EQ(_state.efs.back(), HNSW_EF_QUERY);
  }
}

TEST_F(AnnIndexTest, LabelsFollowTheByteOrderOfTheIds) {
  EmbeddingMatrix m;
  const std::vector<std::string> ids = {"b", "a", "\xc3\xa9", "Z", "aa", "B", "~"};  // "é" sorts after ASCII
  for (const auto& id : ids) m.add(id, random_unit(_rng, 3));
  auto index = fake_index(1);
  ASSERT_TRUE(index->build(m));
  std::vector<std::string> sorted = {"B", "Z", "a", "aa", "b", "~", "\xc3\xa9"};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    SCOPED_TRACE(sorted[i]);
    EXPECT_EQ(HNSWIndexPeer::label_of(*index, sorted[i]), i);
    const auto stored = fake_graph(*index).vector_of(i);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *m.get_vector(sorted[i]));
  }
}

TEST_F(AnnIndexTest, BuildHandsTheVectorsOverInBatchesOfAHundredThousand) {
  EmbeddingMatrix m;
  for (int i = 0; i < 250000; ++i) m.add(id_of(i), std::vector<float>{1.0f, static_cast<float>(i % 7)});
  auto index = fake_index(1000);
  ASSERT_TRUE(index->build(m));
  EXPECT_THAT(_state.batches, ElementsAre(Pair(0u, 99999u), Pair(100000u, 199999u), Pair(200000u, 249999u)));
  EXPECT_EQ(HNSWIndexPeer::capacity(*index), 250000 + 62500);
}

TEST_F(AnnIndexTest, ChangesDuringABuildAreJournaledAndReplayedAfterTheSwap) {
  EmbeddingMatrix m;
  fill(m, 0, 200, 4, _rng);
  auto index = fake_index(100);
  hold_builds();
  std::optional<bool> built;
  auto builder = build_in_background(*index, m, built);
  wait_until_build_waits();

  // Every change goes to the matrix first, then to the index.
  const auto v_new1 = random_unit(_rng, 4), v_new2 = random_unit(_rng, 4), v7 = random_unit(_rng, 4);
  const std::vector<float> v3 = {0, 0, 3, 4};
  m.add("new1", v_new1);
  index->notify_added("new1", v_new1);
  m.remove(id_of(5));
  index->notify_removed(id_of(5));
  index->notify_added("tmp", random_unit(_rng, 4));  // added and removed again: leaves nothing
  index->notify_removed("tmp");
  m.remove(id_of(7));
  index->notify_removed(id_of(7));  // removed and added again: keeps its label
  m.add(id_of(7), v7);
  index->notify_added(id_of(7), v7);
  m.add(id_of(3), v3);
  index->notify_added(id_of(3), v3);
  index->notify_added("new2", v_new2);  // told before the matrix has it
  m.add("new2", v_new2);
  index->notify_added("new1", v_new1);  // a later mention keeps the first place

  EXPECT_THAT(HNSWIndexPeer::journal(*index),
              ElementsAre(Pair("new1", true), Pair(id_of(5), false), Pair("tmp", false), Pair(id_of(7), true),
                          Pair(id_of(3), true), Pair("new2", true)));
  EXPECT_FALSE(index->build(m)) << "a second build while one runs";
  EXPECT_EQ(HNSWIndexPeer::journal(*index).size(), 6u);
  EXPECT_TRUE(index->search(v_new1, m, 5).empty()) << "no graph in service yet";
  EXPECT_TRUE(index->needs_rebuild());

  release_builds();
  builder.join();
  ASSERT_EQ(built, true);
  EXPECT_EQ(index->built_count(), 201);
  EXPECT_EQ(HNSWIndexPeer::indexed_ids(*index).size(), 201u);
  EXPECT_EQ(HNSWIndexPeer::label_of(*index, "new1"), 200u);
  EXPECT_EQ(HNSWIndexPeer::label_of(*index, "new2"), 201u);
  EXPECT_EQ(HNSWIndexPeer::label_of(*index, id_of(7)), 7u);
  EXPECT_FALSE(HNSWIndexPeer::label_of(*index, id_of(5)).has_value());
  EXPECT_FALSE(HNSWIndexPeer::label_of(*index, "tmp").has_value());
  EXPECT_EQ(*fake_graph(*index).vector_of(7), v7);
  EXPECT_EQ(*fake_graph(*index).vector_of(3), std::vector<float>({0.0f, 0.0f, 0.6f, 0.8f}));
  EXPECT_FALSE(fake_graph(*index).vector_of(5));
  EXPECT_TRUE(HNSWIndexPeer::journal(*index).empty());
  EXPECT_FALSE(index->needs_rebuild());

  // After the swap, changes reach the graph directly.
  index->notify_added("post", random_unit(_rng, 4));
  EXPECT_TRUE(HNSWIndexPeer::journal(*index).empty());
  EXPECT_EQ(HNSWIndexPeer::label_of(*index, "post"), 202u);
  EXPECT_EQ(index->built_count(), 202);
}

TEST_F(AnnIndexTest, AFailedBuildLeavesTheGraphInServiceAndTheJournalUnapplied) {
  EmbeddingMatrix m;
  fill(m, 0, 150, 4, _rng);
  auto index = fake_index(100);
  ASSERT_TRUE(index->build(m));
  AnnGraph* in_service = HNSWIndexPeer::graph(*index);
  const std::string before = index->to_string();

  set(&FakeLibraryState::fail_add, true);
  EXPECT_THROW(index->build(m), AnnLibraryError);
  EXPECT_FALSE(HNSWIndexPeer::building(*index));
  EXPECT_EQ(HNSWIndexPeer::graph(*index), in_service);
  EXPECT_EQ(index->to_string(), before);

  set(&FakeLibraryState::fail_add, false);
  EXPECT_TRUE(index->build(m)) << "the claim was given back";
}

TEST_F(AnnIndexTest, ClearDropsEverythingAndFencesOffARunningBuild) {
  EmbeddingMatrix m;
  fill(m, 0, 150, 4, _rng);
  auto index = fake_index(100);
  ASSERT_TRUE(index->build(m));
  index->clear();
  EXPECT_EQ(index->to_string(), "HNSWIndex(live=0, capacity=0, usable=False)");
  EXPECT_TRUE(index->needs_rebuild());
  EXPECT_TRUE(index->search(random_unit(_rng, 4), m, 3).empty());

  hold_builds();
  std::optional<bool> built;
  auto builder = build_in_background(*index, m, built);
  wait_until_build_waits();
  index->notify_added("x", random_unit(_rng, 4));
  index->clear();
  EXPECT_TRUE(HNSWIndexPeer::journal(*index).empty());
  EXPECT_FALSE(HNSWIndexPeer::building(*index));
  release_builds();
  builder.join();
  EXPECT_EQ(built, false) << "a build cleared while it ran must not swap its graph in";
  EXPECT_FALSE(index->is_usable());
  EXPECT_FALSE(HNSWIndexPeer::building(*index));
}

// A build reads the matrix a chunk at a time, each chunk after the one
// before was inserted, rather than copying every vector first: a node
// removed and a vector changed while the first chunk is inserted are seen
// by the second, and the index ends as the matrix is.
TEST_F(AnnIndexTest, ABuildReadsEachChunkOfTheMatrixAfterInsertingTheOneBefore) {
  constexpr int kRows = 100000 + 50;  // a full chunk and a short one
  EmbeddingMatrix m;
  fill(m, 0, kRows, 2, _rng);
  auto index = fake_index(1000);
  hold_builds();
  std::optional<bool> built;
  auto builder = build_in_background(*index, m, built);
  wait_until_build_waits();
  m.remove(id_of(kRows - 2));
  m.add(id_of(kRows - 1), std::vector<float>{0.0f, 1.0f});
  index->notify_removed(id_of(kRows - 2));
  index->notify_added(id_of(kRows - 1), std::vector<float>{0.0f, 1.0f});
  release_builds();
  builder.join();
  ASSERT_EQ(built, true);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> batches = {{0, 99999}, {100000, 100048}};
  EXPECT_EQ(_state.batches, batches) << "the second chunk was read before the first was inserted";
  EXPECT_EQ(index->built_count(), kRows - 1);
  EXPECT_FALSE(HNSWIndexPeer::label_of(*index, id_of(kRows - 2)));
  const auto last = HNSWIndexPeer::label_of(*index, id_of(kRows - 1));
  ASSERT_TRUE(last);
  ASSERT_TRUE(fake_graph(*index).vector_of(*last));
  EXPECT_EQ(*fake_graph(*index).vector_of(*last), (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(AnnIndexTest, RetirementKeepsTheJournalAndTheClaim) {
  EmbeddingMatrix m;
  fill(m, 0, 150, 4, _rng);
  auto index = fake_index(100);
  ASSERT_TRUE(index->build(m));
  hold_builds();
  std::optional<bool> built;
  auto builder = build_in_background(*index, m, built);
  wait_until_build_waits();
  index->notify_removed(id_of(1));
  HNSWIndexPeer::retire(*index);
  EXPECT_FALSE(index->is_usable());
  EXPECT_TRUE(HNSWIndexPeer::building(*index));
  EXPECT_EQ(HNSWIndexPeer::journal(*index).size(), 1u);
  release_builds();
  builder.join();
  EXPECT_EQ(built, true);
  EXPECT_EQ(index->built_count(), 149);
}

// ---- Updates --------------------------------------------------------------------------

TEST_F(AnnIndexTest, UpdatesWithoutAGraphOrBuildDoNothing) {
  auto index = fake_index(1);
  index->notify_added("a", std::vector<double>{1, 2});
  index->notify_removed("a");
  EXPECT_TRUE(HNSWIndexPeer::journal(*index).empty());
  EXPECT_EQ(index->built_count(), 0);
  EXPECT_EQ(_state.graphs_created, 0);
}

TEST_F(AnnIndexTest, UpdatesReplaceInPlaceAddZerosAsZerosAndGrowTheGraph) {
  EmbeddingMatrix m;
  fill(m, 0, 100, 2, _rng);
  auto index = fake_index(100);
  ASSERT_TRUE(index->build(m));
  ASSERT_EQ(HNSWIndexPeer::capacity(*index), 1124);

  index->notify_added(id_of(4), std::vector<double>{3, 4});
  EXPECT_EQ(HNSWIndexPeer::label_of(*index, id_of(4)), 4u);
  EXPECT_EQ(index->built_count(), 100);
  EXPECT_EQ(HNSWIndexPeer::next_label(*index), 100u);
  EXPECT_EQ(*fake_graph(*index).vector_of(4), std::vector<float>({0.6f, 0.8f}));

  index->notify_added("zero", std::vector<double>{0, 0});
  EXPECT_EQ(*fake_graph(*index).vector_of(100), std::vector<float>({0.0f, 0.0f}));

  LogCapture capture;
  index->notify_removed("never-seen");
  EXPECT_EQ(index->built_count(), 101);
  EXPECT_TRUE(capture.messages("vorna.embeddings.ann_index").empty());

  for (int i = 0; i < 1023; ++i) index->notify_added("extra" + std::to_string(i), std::vector<double>{1, 0});
  ASSERT_EQ(HNSWIndexPeer::next_label(*index), 1124u);
  EXPECT_TRUE(_state.resizes.empty());
  index->notify_added("one-more", std::vector<double>{0, 1});
  EXPECT_THAT(_state.resizes, ElementsAre(2248u));
  EXPECT_EQ(HNSWIndexPeer::capacity(*index), 2248);
  EXPECT_EQ(HNSWIndexPeer::label_of(*index, "one-more"), 1124u);

  EXPECT_THROW(index->notify_added("wrong", std::vector<double>{1, 2, 3}), AnnLibraryError);
  EXPECT_FALSE(HNSWIndexPeer::label_of(*index, "wrong").has_value());
  EXPECT_EQ(index->built_count(), 1125);
}

TEST_F(AnnIndexTest, AFailedDeleteMarkStillRemovesTheNodeFromResults) {
  EmbeddingMatrix m;
  fill(m, 0, 100, 3, _rng);
  const std::string id = "abcdefgh-1234-node";
  const std::vector<float> v = {0, 0, 1};
  m.add(id, v);
  auto index = fake_index(100, 8);
  ASSERT_TRUE(index->build(m));
  const auto label = HNSWIndexPeer::label_of(*index, id);
  ASSERT_TRUE(label.has_value());

  auto logger = vorna::get_logger("vorna.embeddings.ann_index");
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  LogCapture capture;
  set(&FakeLibraryState::fail_mark_deleted, true);
  m.remove(id);
  index->notify_removed(id);
  logger->set_level(level);

  EXPECT_THAT(capture.messages("vorna.embeddings.ann_index"), ElementsAre("hnsw: mark_deleted failed for abcdefgh"));
  EXPECT_EQ(index->built_count(), 100);
  ASSERT_TRUE(fake_graph(*index).vector_of(*label)) << "still in the graph";
  for (const auto& [rid, score] : index->search(v, m, 100)) EXPECT_NE(rid, id);
}

// The graph reads the matrix's rows, following them through a renumbering,
// and keeps a vector of its own only where the matrix does not hold the
// node's: a vector told that differs from the row, and the routing vector
// of a node removed while the matrix still had its row.
TEST_F(AnnIndexTest, TheGraphReadsTheMatrixRowsAndCopiesOnlyWhatTheMatrixLacks) {
  EmbeddingMatrix m;
  fill(m, 0, 400, 4, _rng);
  auto index = fake_index(100);
  ASSERT_TRUE(index->build(m));
  EXPECT_EQ(HNSWIndexPeer::own_copies(*index), 0u);
  auto reads_the_matrix = [&](const std::string& id) {
    const auto label = HNSWIndexPeer::label_of(*index, id);
    return label && HNSWIndexPeer::vector_read(*index, *label) == *m.get_vector(id);
  };

  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t own_copies;
    std::string reads_its_copy = {};  // the node that reads a copy of its own
  };
  const std::vector<float> told = {0, 0, 3, 4};
  const std::vector<float> told_unit = {0, 0, 0.6f, 0.8f};
  std::vector<float> removed_row;
  const Case cases[] = {
      {"a vector told as the matrix holds it",
       [&] {
         const auto v = random_unit(_rng, 4);
         m.add(id_of(1), v);
         index->notify_added(id_of(1), v);
       },
       0},
      {"a vector told before the matrix has it",
       [&] {
         index->notify_added(id_of(2), told);
         EXPECT_EQ(HNSWIndexPeer::vector_read(*index, *HNSWIndexPeer::label_of(*index, id_of(2))), told_unit);
       },
       1, id_of(2)},
      {"the matrix catching up, told again",
       [&] {
         m.add(id_of(2), told);
         index->notify_added(id_of(2), told);
       },
       0},
      {"a removal told before the matrix drops the row",
       [&] {
         const auto label = *HNSWIndexPeer::label_of(*index, id_of(3));
         removed_row = *m.get_vector(id_of(3));
         index->notify_removed(id_of(3));
         m.remove(id_of(3));
         const auto v = random_unit(_rng, 4);
         m.add("reuses-the-row", v);
         index->notify_added("reuses-the-row", v);
         EXPECT_EQ(HNSWIndexPeer::vector_read(*index, label), removed_row) << "the routing vector is kept";
       },
       1},
      {"a removal told after the matrix dropped the row",
       [&] {
         const auto label = *HNSWIndexPeer::label_of(*index, id_of(4));
         m.remove(id_of(4));
         index->notify_removed(id_of(4));
         EXPECT_EQ(HNSWIndexPeer::vector_read(*index, label), std::vector<float>(4, 0.0f));
       },
       1},
      {"rows renumbered by a rebuild",
       [&] {
         for (int i = 10; i < 60; ++i) {
           index->notify_removed(id_of(i));
           m.remove(id_of(i));
         }
         const auto before = m.renumberings();
         m.rebuild();
         EXPECT_GT(m.renumberings(), before);
       },
       51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(HNSWIndexPeer::own_copies(*index), c.own_copies);
    EXPECT_EQ(index->built_count(), HNSWIndexPeer::indexed_ids(*index).size());
    for (const auto& id : m.get_node_ids()) {
      if (id == c.reads_its_copy) continue;
      ASSERT_TRUE(reads_the_matrix(id)) << id;
    }
    if (!c.reads_its_copy.empty()) continue;
    // The stand-in graph is exact over what it reads: the matrix's answer.
    const auto q = random_unit(_rng, 4);
    const auto got = index->search(q, m, 20);
    const auto exact = m.similarity_to_vector(q, nullptr, 20);
    EXPECT_EQ(HNSWIndexPeer::drift_strikes(*index), 0);
    ASSERT_EQ(got.size(), exact.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, exact[i].first) << "place " << i;
      EXPECT_NEAR(got[i].second, exact[i].second, 1e-5) << "place " << i;
    }
  }
}

// A node the matrix dropped without the index being told leaves its label
// live in the graph, reading a row that now holds another node: that label
// is never answered for the other node's vector.
TEST_F(AnnIndexTest, ALabelWhoseRowHoldsAnotherNodeIsLeftOutOfTheAnswer) {
  EmbeddingMatrix m;
  fill(m, 0, 300, 4, _rng);
  auto index = fake_index(100);
  ASSERT_TRUE(index->build(m));
  const std::vector<float> v = {1, 0, 0, 0};
  m.remove(id_of(7));
  m.add("newcomer", v);  // takes the freed row; neither change is told
  const auto got = index->search(v, m, 5);
  ASSERT_EQ(got.size(), 5u) << "the counts agree, so the graph answers";
  for (const auto& [id, score] : got) EXPECT_NE(id, id_of(7));
}

// Holds taken on several threads read each label's whole row, the row of
// its own node, while a writer grows the matrix, frees rows and renumbers
// them (compactions and rebuilds) in between.
TEST(AnnVectorsTest, HoldsOnSeveralThreadsReadTheirNodesRowsWhileTheMatrixRenumbers) {
  constexpr std::size_t kDim = 8;
  constexpr int kNodes = 500;
  // Node i's vector points at the angle i/kNodes of a quarter turn.
  auto angle_of = [](int i) { return 1.5 * i / kNodes; };
  auto vector_at = [](double angle) {
    std::vector<float> v(kDim, 0.0f);
    v[0] = static_cast<float>(std::cos(angle));
    v[1] = static_cast<float>(std::sin(angle));
    return v;
  };
  // Rows before the nodes' own, dropped a slice at a time so that each
  // renumbering moves the nodes' rows.
  constexpr int kLead = 600;
  EmbeddingMatrix m;
  for (int i = 0; i < kLead; ++i) m.add("lead" + std::to_string(i), vector_at(2.0));
  for (int i = 0; i < kNodes; ++i) m.add(id_of(i), vector_at(angle_of(i)));
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) ids.push_back(id_of(i));
  AnnVectors vectors(m, kDim);
  vectors.reserve(kNodes);
  {
    const AnnVectors::Hold hold = vectors.hold();
    for (int i = 0; i < kNodes; ++i) {
      const auto label = vectors.add_label(&ids[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(vectors.point_at_row(hold, label, *hold.rows().row_of(ids[static_cast<std::size_t>(i)])));
    }
  }
  const auto renumbered_before = m.renumberings();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!done.load()) {
        const AnnVectors::Hold hold = vectors.hold();
        for (int k = 0; k < 50; ++k) {
          const int label = static_cast<int>(rng() % kNodes);
          const float* v = vectors.vector(static_cast<std::uint64_t>(label));
          if (std::fabs(std::atan2(v[1], v[0]) - angle_of(label)) > 1e-4 || v[2] != 0.0f) wrong.fetch_add(1);
          if (!vectors.reads_its_node(hold, static_cast<std::uint64_t>(label))) wrong.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    // Rows added past the end (the storage grows and moves), freed again.
    for (int i = 0; i < 300; ++i) m.add("extra" + std::to_string(i), vector_at(2.0));
    for (int i = 0; i < 300; ++i) m.remove("extra" + std::to_string(i));
    for (int i = round * 20; i < round * 20 + 20; ++i) m.remove("lead" + std::to_string(i));
    m.rebuild();
  }
  done.store(true);
  readers.clear();
  EXPECT_GE(m.renumberings(), renumbered_before + 30);
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Giving way to scans ------------------------------------------------------------

// Whether `done` answers true within a minute: a guard that turns a hang
// into a failure, not a measure of time.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While stretches of recalls are marked, the build gives way in
// proportion: a third of its inserting threads (at least one) wait for each
// marked stretch before their next stretch of insertions, and the others
// go on inserting; at least one always does. Only the threads kept insert
// while the marks last, and the others join in once the marks end. Work
// that ends (all taken, or failed) while the marks last lets the waiting
// threads go, so the build returns and reports its failure.
TEST(BuildYieldTest, WhileStretchesAreMarkedTheBuildKeepsAShareOfItsThreadsInProportion) {
  constexpr std::size_t kItems = 400;
  constexpr std::size_t kNever = kItems + 1;
  struct Case {
    const char* name;
    std::size_t threads;
    std::size_t marks;
    std::size_t kept;             // inserting threads at work beside the marks
    std::size_t marks_end_after;  // items inserted when the marks end
    std::size_t fails_at;         // the item whose insertion throws
  };
  const Case cases[] = {
      {"one recall beside six threads, which ends midway", 6, 1, 4, 200, kNever},
      {"two recalls beside six threads, which outlast the build", 6, 2, 2, kNever, kNever},
      {"three recalls beside six threads leave one, and an insertion fails", 6, 3, 1, kNever, 50},
      {"one recall beside four threads", 4, 1, 3, 200, kNever},
      {"one recall beside two threads", 2, 1, 1, 200, kNever},
      {"one recall beside fifteen threads", 15, 1, 10, 200, kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildYield yield;
    std::deque<BuildYield::Mark> marks;
    for (std::size_t m = 0; m < c.marks; ++m) marks.emplace_back(yield);
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;   // the first insertions may go on
    bool joined = false;   // a thread outside those kept inserted after the marks
    bool ended = false;    // the marks ended
    std::size_t at_gate = 0;
    std::size_t inserted = 0;
    std::set<std::thread::id> beside_marks;  // the threads that inserted while marked
    // Waits under `lock` for `done`, for a minute at most: a guard that
    // turns a hang into a failure.
    const auto await = [&](std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
      return changed.wait_for(lock, std::chrono::minutes(1), done);
    };
    auto stretch = [&](std::atomic<std::size_t>& next, const std::function<bool()>& /*yielding*/) {
      for (int k = 0; k < 8; ++k) {
        const std::size_t i = next.fetch_add(1);
        if (i >= kItems) return;
        std::unique_lock lock(mutex);
        // Every thread that inserts first waits here until the test has
        // seen how many threads insert and how many give way.
        ++at_gate;
        changed.notify_all();
        await(lock, [&] { return opened; });
        if (i == c.fails_at) throw std::runtime_error("injected insertion failure");
        const auto self = std::this_thread::get_id();
        if (!ended) {
          beside_marks.insert(self);
        } else if (!beside_marks.contains(self)) {
          joined = true;
          changed.notify_all();
        } else if (!joined) {
          // The threads kept wait for one of the others, so that the
          // items are not all gone before those wake.
          await(lock, [&] { return joined; });
        }
        if (++inserted == c.marks_end_after) {
          ended = true;
          lock.unlock();
          marks.clear();
        }
      }
    };
    auto built = std::async(std::launch::async, [&] { run_insertion_threads(kItems, c.threads, &yield, stretch); });
    const bool shares_seen = eventually([&] {
      std::lock_guard guard(mutex);
      return at_gate == c.kept && yield.waiting() == c.threads - c.kept;
    });
    {
      std::lock_guard guard(mutex);
      opened = true;
      changed.notify_all();
    }
    EXPECT_TRUE(shares_seen) << c.kept << " threads should insert and " << c.threads - c.kept
                             << " wait, found " << at_gate << " at work and " << yield.waiting() << " waiting";
    if (built.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the build did not return while the marks lasted";
      if (c.marks_end_after == kNever) marks.clear();
      built.wait();
    }
    if (c.fails_at == kNever) {
      EXPECT_NO_THROW(built.get());
    } else {
      EXPECT_THROW(built.get(), std::runtime_error);
    }
    EXPECT_EQ(yield.waiting(), 0u);
    std::lock_guard guard(mutex);
    EXPECT_LE(beside_marks.size(), c.kept) << "more threads inserted beside the marks than were kept";
    if (c.fails_at == kNever) {
      EXPECT_EQ(inserted, kItems);
    }
    if (c.marks_end_after != kNever && c.kept < c.threads) {
      EXPECT_TRUE(joined) << "the threads that gave way stayed away after the marks";
    }
  }
}

// A scan marked while the threads are inside their stretches: each thread
// that gives way is told so before its next insertion and gives way within
// the one insertion it may have begun, not at the end of its stretch; the
// first thread is never told to, and goes on inserting beside the scan.
TEST(BuildYieldTest, AScanMarkedMidStretchIsGivenWayWithinOneInsertion) {
  constexpr std::size_t kItems = 400;
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kMarkAt = 40;  // items inserted when the scans begin
  BuildYield yield;
  // Three stretches marked at once: of four threads, they leave the first.
  std::deque<BuildYield::Mark> scans;
  std::atomic<bool> marked{false};
  std::atomic<std::size_t> inserted{0};
  std::mutex mutex;
  std::map<std::thread::id, std::size_t> begun_while_marked;  // under mutex
  std::thread::id first;  // the thread that runs the build is the first
  auto stretch = [&](std::atomic<std::size_t>& next, const std::function<bool()>& yielding) {
    for (int k = 0; k < 8; ++k) {
      if (yielding()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= kItems) return;
      if (marked.load()) {
        std::lock_guard guard(mutex);
        ++begun_while_marked[std::this_thread::get_id()];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // an insertion takes a while
      inserted.fetch_add(1);
    }
  };
  auto built = std::async(std::launch::async, [&] {
    first = std::this_thread::get_id();
    run_insertion_threads(kItems, kThreads, &yield, stretch);
  });
  ASSERT_TRUE(eventually([&] { return inserted.load() >= kMarkAt; }));
  for (int m = 0; m < 3; ++m) scans.emplace_back(yield);
  marked.store(true);
  EXPECT_TRUE(eventually([&] { return yield.waiting() == kThreads - 1; }))
      << "the other threads did not give way to the scan";
  // The first thread inserts on while the others wait.
  const std::size_t while_waiting = inserted.load();
  EXPECT_TRUE(eventually([&] { return inserted.load() >= while_waiting + 5 || inserted.load() == kItems; }));
  marked.store(false);
  scans.clear();
  ASSERT_EQ(built.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  built.get();
  EXPECT_EQ(inserted.load(), kItems);
  std::lock_guard guard(mutex);
  for (const auto& [thread, begun] : begun_while_marked) {
    if (thread == first) continue;
    EXPECT_LE(begun, 1u) << "a thread that gives way went on with its stretch beside the scan";
  }
  EXPECT_GE(begun_while_marked[first], 5u);
}

// A stop requested while the threads insert, some of them giving way to
// scans that stay marked: every thread ends within the one insertion it
// may have begun, those waiting for the scans are woken and wait no
// longer, and the items not taken are left out. A daemon told to stop in
// the middle of a large build waits for that much, not for the batch.
TEST(BuildYieldTest, AStopEndsEveryThreadWithinOneInsertionThoseGivingWayToo) {
  constexpr std::size_t kItems = 100000;
  struct Case {
    const char* name;
    std::size_t threads;
    std::size_t marks;    // scans marked for the whole run
    std::size_t waiting;  // threads giving way to them
  };
  const Case cases[] = {
      {"one thread", 1, 0, 0},
      {"four threads at work", 4, 0, 0},
      {"three of four giving way to scans that never end", 4, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildYield yield;
    std::deque<BuildYield::Mark> scans;
    for (std::size_t m = 0; m < c.marks; ++m) scans.emplace_back(yield);
    std::stop_source stopping;
    std::atomic<std::size_t> inserted{0};
    std::atomic<std::size_t> begun_after_stop{0};
    auto stretch = [&](std::atomic<std::size_t>& next, const std::function<bool()>& yielding) {
      for (int k = 0; k < 8; ++k) {
        if (yielding()) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= kItems) return;
        if (stopping.stop_requested()) begun_after_stop.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // an insertion takes a while
        inserted.fetch_add(1);
      }
    };
    auto built = std::async(std::launch::async, [&] {
      run_insertion_threads(kItems, c.threads, &yield, stretch, stopping.get_token());
    });
    ASSERT_TRUE(eventually([&] { return inserted.load() >= 20 && yield.waiting() == c.waiting; }));
    stopping.request_stop();
    ASSERT_EQ(built.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "the run went on after the stop" << (c.marks > 0 ? " while the scans stayed marked" : "");
    EXPECT_NO_THROW(built.get());
    EXPECT_LE(begun_after_stop.load(), c.threads) << "a thread began more than one insertion after the stop";
    EXPECT_LT(inserted.load(), kItems);
    EXPECT_EQ(yield.waiting(), 0u);
  }
}

// ---- Search ---------------------------------------------------------------------------

class AnnSearchTest : public AnnIndexTest {
 protected:
  EmbeddingMatrix _m;
  std::unique_ptr<HNSWIndex> _index;
  void SetUp() override {
    fill(_m, 0, 1000, 8, _rng);
    _index = fake_index(1000);
    ASSERT_TRUE(_index->build(_m));
    _state.knn_calls.clear();
  }
  std::vector<float> query() { return random_unit(_rng, 8); }
};

TEST_F(AnnSearchTest, AsksTheGraphForOversampledNeighboursWithEnoughBreadth) {
  struct Case {
    std::int64_t top_k;
    std::optional<std::int64_t> ef;
    std::size_t k;
    std::int64_t ef_in_force;
  };
  const Case cases[] = {
      {10, std::nullopt, 40, 512},
      {50, 128, 200, 200},
      {200, std::nullopt, 800, 800},
      {2000, std::nullopt, 1000, 1000},  // more than the graph holds: all of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top_k);
    _state.knn_calls.clear();
    const auto q = query();
    const auto got = _index->search(q, _m, c.top_k, nullptr, c.ef);
    ASSERT_EQ(_state.knn_calls.size(), 1u) << "the first pass suffices";
    EXPECT_EQ(_state.knn_calls[0], std::make_pair(c.k, c.ef_in_force));
    // The fake graph is exact, so the answer is the exact one.
    const auto exact = _m.similarity_to_vector(q, nullptr, c.top_k);
    ASSERT_EQ(got.size(), exact.size());
    std::set<std::string> got_ids, exact_ids;
    for (std::size_t i = 0; i < got.size(); ++i) {
      got_ids.insert(got[i].first);
      exact_ids.insert(exact[i].first);
      EXPECT_NEAR(got[i].second, exact[i].second, 1e-5) << "place " << i;
    }
    EXPECT_EQ(got_ids, exact_ids);
  }
}

TEST_F(AnnSearchTest, TopKZeroIsEmptyOnTheIndexPathButEverythingOnTheExactPath) {
  EXPECT_TRUE(_index->search(query(), _m, 0).empty());
  EXPECT_TRUE(_state.knn_calls.empty());
  NodeIdSet few = {id_of(1), id_of(2), id_of(3)};
  EXPECT_EQ(_index->search(query(), _m, 0, &few).size(), 3u);
}

TEST_F(AnnSearchTest, FallsBackToTheExactScanWhenTheGraphFallsShort) {
  const auto q = query();
  // The restriction holds the 600 nodes farthest from the query, so the
  // nearest neighbours the graph offers rarely belong to it.
  auto ranked = _m.similarity_to_vector(q);
  NodeIdSet far;
  for (std::size_t i = ranked.size() - 600; i < ranked.size(); ++i) far.insert(ranked[i].first);

  struct Case {
    const char* name;
    bool fail_knn;
  };
  for (const auto& c : {Case{"neighbours outside the restriction", false}, Case{"library cannot collect k", true}}) {
    SCOPED_TRACE(c.name);
    _state.knn_calls.clear();
    set(&FakeLibraryState::fail_knn, c.fail_knn);
    const auto got = _index->search(q, _m, 10, &far);
    ASSERT_EQ(_state.knn_calls.size(), 2u);
    EXPECT_EQ(_state.knn_calls[0].first, 40u);
    EXPECT_EQ(_state.knn_calls[1].first, 160u);
    EXPECT_EQ(got, _m.similarity_to_vector(q, &far, 10));
  }
}

TEST_F(AnnSearchTest, ASmallRestrictionIsScannedExactlyWithoutAStrike) {
  _m.remove(id_of(0));  // the index is not told: the counts now differ
  NodeIdSet small;
  for (int i = 1; i <= 512; ++i) small.insert(id_of(i));
  const auto q = query();
  EXPECT_EQ(_index->search(q, _m, 10, &small), _m.similarity_to_vector(q, &small, 10));
  EXPECT_EQ(HNSWIndexPeer::drift_strikes(*_index), 0);
  EXPECT_TRUE(_state.knn_calls.empty());
}

TEST_F(AnnSearchTest, PersistentDriftRetiresTheIndex) {
  LogCapture capture;
  _m.remove(id_of(0));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("a matching count in between resets the strikes");
    const auto q = query();
    EXPECT_EQ(_index->search(q, _m, 5), _m.similarity_to_vector(q, nullptr, 5));
  }
  _m.add(id_of(0), random_unit(_rng, 8));
  _index->search(query(), _m, 5);
  EXPECT_EQ(HNSWIndexPeer::drift_strikes(*_index), 0);
  _m.remove(id_of(0));
  capture.clear();
  _state.knn_calls.clear();

  for (int strike = 1; strike <= 3; ++strike) {
    const auto q = query();
    EXPECT_EQ(_index->search(q, _m, 5), _m.similarity_to_vector(q, nullptr, 5));
  }
  EXPECT_THAT(capture.messages("vorna.embeddings.ann_index"),
              ElementsAre("hnsw: matrix/index count drift (999 != 1000, strike 1/3) -- serving this query by exact scan",
                          "hnsw: matrix/index count drift (999 != 1000, strike 2/3) -- serving this query by exact scan",
                          "hnsw: matrix/index count drift (999 != 1000, strike 3/3) -- serving this query by exact scan",
                          "hnsw: persistent drift -- retiring index for rebuild (S1292 class: an index must never "
                          "hide matrix members it has not seen)"));
  EXPECT_TRUE(_state.knn_calls.empty());
  EXPECT_FALSE(_index->is_usable());
  EXPECT_TRUE(_index->needs_rebuild());
  EXPECT_EQ(_index->to_string(), "HNSWIndex(live=0, capacity=0, usable=False)");
  EXPECT_TRUE(_index->search(query(), _m, 5).empty());
}

TEST_F(AnnSearchTest, AnIndexWithoutLiveNodesAnswersNothing) {
  for (int i = 0; i < 1000; ++i) _index->notify_removed(id_of(i));
  EXPECT_EQ(_index->built_count(), 0);
  EXPECT_TRUE(_index->search(query(), _m, 5).empty());
}

// ---- The real library ---------------------------------------------------------------

// Under ThreadSanitizer the real library is left out: hnswlib draws node
// levels from one unguarded random engine during parallel insertion and takes
// its global and per-node locks in varying order, which the sanitizer reports
// from inside the library. The index's own locking is exercised by the tests
// above with the stand-in library.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

double recall_at_10(HNSWIndex& index, const EmbeddingMatrix& m, std::mt19937& rng, std::size_t dim) {
  int hits = 0, total = 0;
  for (int q = 0; q < 20; ++q) {
    const auto query = random_unit(rng, dim);
    std::set<std::string> exact;
    for (const auto& [id, s] : m.similarity_to_vector(query, nullptr, 10)) exact.insert(id);
    const auto got = index.search(query, m, 10);
    EXPECT_EQ(got.size(), 10u);
    for (const auto& [id, score] : got) {
      hits += exact.contains(id) ? 1 : 0;
      // The reported similarity is the cosine.
      const auto v = m.get_vector(id);
      double ip = 0.0;
      for (std::size_t j = 0; j < dim; ++j) ip += double((*v)[j]) * query[j];
      EXPECT_NEAR(score, ip, 1e-4) << id;
    }
    total += 10;
  }
  return double(hits) / total;
}

TEST(HnswLibraryTest, BuildsInTheBackgroundAndAnswersWithHighRecall) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "hnswlib's own races";
  std::mt19937 rng(17);
  constexpr std::size_t kDim = 16;
  EmbeddingMatrix m;
  fill(m, 0, 1500, kDim, rng);
  HNSWIndex index(HNSW_EF_QUERY, 1000);
  std::optional<bool> built;
  {
    std::jthread builder([&] {
      vorna::set_thread_name("ann-build");
      built = index.build(m);
    });
  }
  ASSERT_EQ(built, true);
  EXPECT_EQ(index.built_count(), 1500);
  EXPECT_GE(recall_at_10(index, m, rng, kDim), 0.95);

  // A replaced vector is found by its new value; a removed node never again.
  const auto v = random_unit(rng, kDim);
  m.add(id_of(42), v);
  index.notify_added(id_of(42), v);
  auto got = index.search(v, m, 3);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].first, id_of(42));
  EXPECT_NEAR(got[0].second, 1.0, 1e-4);
  m.remove(id_of(42));
  index.notify_removed(id_of(42));
  for (const auto& [id, s] : index.search(v, m, 50)) EXPECT_NE(id, id_of(42));

  // A zero vector goes in as zeros: cosine 0 with any query.
  m.add("zero", std::vector<double>(kDim, 0.0));
  index.notify_added("zero", std::vector<double>(kDim, 0.0));
  EXPECT_EQ(index.built_count(), static_cast<std::int64_t>(m.count()));

  // A restriction too large for the exact shortcut is honoured by the graph.
  NodeIdSet half;
  for (int i = 0; i < 1500; i += 2) half.insert(id_of(i));
  for (const auto& [id, s] : index.search(random_unit(rng, kDim), m, 10, &half)) EXPECT_TRUE(half.contains(id));

  // A query of the wrong length reaches the exact scan, which refuses it.
  EXPECT_THROW(index.search(std::vector<float>(kDim + 1, 0.1f), m, 10), InvalidValueError);
  EXPECT_THROW(index.notify_added("bad", std::vector<double>(kDim - 1, 1.0)), AnnLibraryError);
  EXPECT_EQ(index.built_count(), static_cast<std::int64_t>(m.count()));
}

// Updates and searches keep going while the graph is built; afterwards the
// index holds exactly the matrix's nodes.
TEST(HnswLibraryTest, StaysInStepWithAMatrixChangedDuringTheBuild) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "hnswlib's own races";
  std::mt19937 rng(23);
  constexpr std::size_t kDim = 16;
  EmbeddingMatrix m;
  fill(m, 0, 600, kDim, rng);
  HNSWIndex index(64, 300);
  std::optional<bool> built;
  std::jthread builder([&] {
    vorna::set_thread_name("ann-build");
    built = index.build(m);
  });
  for (int i = 0; i < 150; ++i) {
    const auto v = random_unit(rng, kDim);
    m.add(id_of(600 + i), v);
    index.notify_added(id_of(600 + i), v);
    m.remove(id_of(i * 3));
    index.notify_removed(id_of(i * 3));
    // A stored node given another vector takes the matrix whole: the
    // build's holds let go for it between two of their steps.
    const auto moved = random_unit(rng, kDim);
    m.add(id_of(i * 3 + 1), moved);
    index.notify_added(id_of(i * 3 + 1), moved);
    index.search(v, m, 5);
  }
  builder.join();
  ASSERT_EQ(built, true);
  EXPECT_EQ(index.built_count(), static_cast<std::int64_t>(m.count()));
  const auto ids = m.get_node_ids();
  EXPECT_EQ(HNSWIndexPeer::indexed_ids(index), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_GE(recall_at_10(index, m, rng, kDim), 0.9);
}

// The graph reads the matrix's rows: its recall against the exact scan
// holds as the matrix renumbers its rows (a rebuild, a compaction after
// removals), loses nodes and gives nodes new vectors, each change told as
// the embedding service tells it (a removal to the index first).
TEST(HnswLibraryTest, RecallHoldsAsTheMatrixRenumbersLosesNodesAndChangesVectors) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "hnswlib's own races";
  std::mt19937 rng(31);
  constexpr std::size_t kDim = 16;
  constexpr int kNodes = 3000;
  EmbeddingMatrix m;
  fill(m, 0, kNodes, kDim, rng);
  HNSWIndex index(HNSW_EF_QUERY, 1000);
  ASSERT_TRUE(index.build(m));
  auto remove = [&](const std::string& id) {
    index.notify_removed(id);
    m.remove(id);
  };
  std::vector<std::pair<std::string, std::vector<float>>> replaced;

  struct Step {
    const char* name;
    std::function<void()> change;
    bool renumbers;
  };
  const Step steps[] = {
      {"as built", [] {}, false},
      {"a tenth removed, then the rows renumbered by a rebuild",
       [&] {
         for (int i = 0; i < kNodes; i += 10) remove(id_of(i));
         m.rebuild();
       },
       true},
      {"a third more removed, the matrix compacting on its own",
       [&] {
         for (int i = 1; i < kNodes; i += 3) {
           if (m.has(id_of(i))) remove(id_of(i));
         }
       },
       true},
      {"vectors replaced and nodes added into the freed rows",
       [&] {
         for (int i = 2; i < kNodes; i += 7) {
           if (!m.has(id_of(i))) continue;
           const auto v = random_unit(rng, kDim);
           m.add(id_of(i), v);
           index.notify_added(id_of(i), v);
           replaced.emplace_back(id_of(i), v);
         }
         for (int i = kNodes; i < kNodes + 300; ++i) {
           const auto v = random_unit(rng, kDim);
           m.add(id_of(i), v);
           index.notify_added(id_of(i), v);
         }
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto renumbered_before = m.renumberings();
    step.change();
    EXPECT_EQ(m.renumberings() > renumbered_before, step.renumbers);
    ASSERT_EQ(index.built_count(), static_cast<std::int64_t>(m.count()));
    EXPECT_GE(recall_at_10(index, m, rng, kDim), 0.9);
    // A node is found by the vector its row holds now.
    for (std::size_t i = 0; i < replaced.size(); i += 20) {
      const auto got = index.search(replaced[i].second, m, 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, replaced[i].first);
      EXPECT_NEAR(got[0].second, 1.0, 1e-4);
    }
  }
}

}  // namespace
}  // namespace vorna::embeddings
