#include "vorna/embeddings/matrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorna/embeddings/scan_kernels.h"

namespace vorna::embeddings {

// Reads the matrix's private state for the invariant checks below.
struct EmbeddingMatrixPeer {
  static std::optional<std::size_t> row_of(const EmbeddingMatrix& m, std::string_view id) {
    return m._row_ids.find(id);
  }

  static std::optional<ScoredPairs> full_cover(const EmbeddingMatrix& m, const std::vector<float>& query,
                                               const NodeIdSet& ids, std::int64_t top_k) {
    return m._top_k_full_cover(query, ids, top_k, m.live_rows());
  }

  static std::size_t kept_prescans(const EmbeddingMatrix& m) {
    std::lock_guard slots(m._prescan_mutex);
    return m._prescans.size();
  }

  static void drop_prescans(const EmbeddingMatrix& m) {
    std::lock_guard slots(m._prescan_mutex);
    m._prescans.clear();
  }

  // Gives every kept prescan's rows the score `mark`: a search that takes
  // them answers that score.
  static void mark_prescans(const EmbeddingMatrix& m, float mark) {
    std::lock_guard slots(m._prescan_mutex);
    for (auto& kept : m._prescans) {
      for (auto& hit : kept.hits) hit.score = mark;
    }
  }

  static std::size_t rows_set_aside(const EmbeddingMatrix& m) { return m._aside_rows.size(); }

  // A shared hold of the matrix's lock, as a scan in flight has it.
  static std::shared_lock<EmbeddingMatrix::RowLock> hold_as_a_scan(const EmbeddingMatrix& m) {
    return std::shared_lock(m._guard);
  }

  // The structural invariants every operation must keep.
  static void check_invariants(const EmbeddingMatrix& m) {
    ASSERT_EQ(m._matrix == nullptr, m._capacity == 0);
    // Rows set aside by removals beside scans count as taken until freed.
    ASSERT_EQ(m._row_ids.size() + m._aside_removed.size(), m._count.load());
    ASSERT_EQ(m._aside_rows.size(), m._aside_removed.size());
    ASSERT_TRUE(std::is_sorted(m._aside_rows.begin(), m._aside_rows.end()));
    ASSERT_EQ(m._aside_count.load(), m._aside_rows.size());
    for (const std::size_t row : m._aside_removed) {
      ASSERT_TRUE(std::binary_search(m._aside_rows.begin(), m._aside_rows.end(), row));
      ASSERT_NE(m._row_ids.id_at(row), nullptr) << "a row set aside lost its node's name";
      ASSERT_FALSE(m._row_ids.find(*m._row_ids.id_at(row))) << "a row set aside is still found by its id";
    }
    ASSERT_EQ(m._row_ids.rows(), m._capacity);
    std::size_t live = 0;
    for (std::size_t row = 0; row < m._capacity; ++row) {
      const std::string* id = m._row_ids.id_at(row);
      if (id == nullptr) continue;
      ++live;
      if (m._set_aside(row)) continue;
      ASSERT_EQ(m._row_ids.find(*id), row) << "row " << row << " is not found by its node's id";
    }
    ASSERT_EQ(live, m._count.load());
    std::set<std::size_t> free(m._free_rows.begin(), m._free_rows.end());
    ASSERT_EQ(free.size(), m._free_rows.size()) << "a row stands on the free list twice";
    const std::size_t hwm = m._count + m._free_rows.size();
    for (std::size_t row = 0; row < m._capacity; ++row) {
      const bool is_live = m._row_ids.holds(row);
      if (row < hwm) {
        ASSERT_NE(is_live, free.contains(row)) << "row " << row << " is neither live nor free, or both";
      } else {
        ASSERT_FALSE(is_live) << "live row " << row << " above the high-water mark";
      }
      if (!is_live) {
        for (std::size_t j = 0; j < *m._dimension; ++j) ASSERT_EQ(m.row_ptr(row)[j], 0.0f) << "row " << row;
      }
    }
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::vector<double> random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<double> dist;
  std::vector<double> v(dim);
  for (auto& x : v) x = dist(rng);
  return v;
}

std::vector<double> unit(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  const double norm = std::sqrt(sum);
  if (norm == 0.0) return v;
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

std::vector<float> to_float(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%04d", i);
  return buf;
}

// The reference answer: every candidate's exact cosine in double precision.
std::map<std::string, double> brute_force(const std::map<std::string, std::vector<double>>& stored,
                                          const std::vector<double>& query, const NodeIdSet* candidates) {
  std::map<std::string, double> scores;
  for (const auto& [id, v] : stored) {
    if (candidates == nullptr || candidates->contains(id)) scores[id] = dot(unit(v), query);
  }
  return scores;
}

// Checks `got` against the reference: as many pairs as expected, highest
// first, each id a distinct candidate with its exact score, and the score at
// each place that of the reference's place (so ties may come in any order).
void expect_matches(const ScoredPairs& got, const std::map<std::string, double>& expected, std::int64_t top_k) {
  std::vector<double> ranked;
  for (const auto& [id, s] : expected) ranked.push_back(s);
  std::sort(ranked.rbegin(), ranked.rend());
  const std::size_t want = top_k > 0 ? std::min<std::size_t>(ranked.size(), top_k) : ranked.size();
  ASSERT_EQ(got.size(), want);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& [id, score] = got[i];
    ASSERT_TRUE(expected.contains(id)) << id << " is not a candidate";
    EXPECT_TRUE(seen.insert(id).second) << id << " returned twice";
    EXPECT_NEAR(score, expected.at(id), 1e-5) << id;
    EXPECT_NEAR(score, ranked[i], 1e-5) << "place " << i;
    if (i > 0) {
      EXPECT_GE(got[i - 1].second, score) << "place " << i;
    }
  }
}

// ---- Rows and storage ----------------------------------------------------------

TEST(EmbeddingMatrixTest, StartsEmptyAndIgnoresEmptyEmbeddings) {
  EmbeddingMatrix m;
  EXPECT_EQ(m.count(), 0u);
  EXPECT_FALSE(m.dimension().has_value());
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.fragmentation(), 0.0);
  m.add("a", std::vector<double>{});
  EXPECT_FALSE(m.has("a"));
  EXPECT_FALSE(m.dimension().has_value());
  EXPECT_EQ(m.capacity(), 0u);
}

TEST(EmbeddingMatrixTest, StoresUnitVectorsAndKeepsZeroVectors) {
  struct Case {
    std::vector<double> given;
    std::vector<float> stored;
  };
  const Case cases[] = {
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0}, {0.0f, 0.0f}},
      {{-2, 0}, {-1.0f, 0.0f}},
      {{1e-30, 1e-30}, {0.70710677f, 0.70710677f}},  // tiny but not zero in float32
  };
  EmbeddingMatrix m;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    const std::string id = id_of(i++);
    m.add(id, c.given);
    auto got = m.get_vector(id);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.stored.size());
    for (std::size_t j = 0; j < c.stored.size(); ++j) EXPECT_FLOAT_EQ((*got)[j], c.stored[j]);
  }
  EXPECT_EQ(m.dimension(), 2u);
  EXPECT_EQ(m.capacity(), 128u);
}

TEST(EmbeddingMatrixTest, RefusesAnotherLengthAndKeepsTheOldVector) {
  EmbeddingMatrix m;
  m.add("a", std::vector<double>{1, 0, 0});
  struct Case {
    std::string id;
    std::vector<double> embedding;
    std::string message;
  };
  const Case cases[] = {
      {"a", {0, 1, 0, 0}, "Embedding dimension mismatch: expected 3, got 4"},  // a replacement
      {"b", {0, 1}, "Embedding dimension mismatch: expected 3, got 2"},        // a new node
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      m.add(c.id, c.embedding);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(m.count(), 1u);
  EXPECT_FALSE(m.has("b"));
  EXPECT_THAT(*m.get_vector("a"), ElementsAre(1.0f, 0.0f, 0.0f));
}

TEST(EmbeddingMatrixTest, ReplacingKeepsTheRowAndTheCount) {
  EmbeddingMatrix m;
  m.add("a", std::vector<double>{1, 0});
  m.add("b", std::vector<double>{0, 1});
  const auto row = EmbeddingMatrixPeer::row_of(m, "a");
  m.add("a", std::vector<double>{0, 5});
  EXPECT_EQ(EmbeddingMatrixPeer::row_of(m, "a"), row);
  EXPECT_EQ(m.count(), 2u);
  EXPECT_THAT(*m.get_vector("a"), ElementsAre(0.0f, 1.0f));
}

TEST(EmbeddingMatrixTest, GrowsByDoublingFrom128) {
  EmbeddingMatrix m;
  const std::vector<std::pair<int, std::size_t>> expected = {{1, 128}, {128, 128}, {129, 256}, {257, 512}};
  int added = 0;
  for (const auto& [n, capacity] : expected) {
    while (added < n) m.add(id_of(added++), std::vector<double>{1, 2, 3});
    SCOPED_TRACE(n);
    EXPECT_EQ(m.capacity(), capacity);
    EXPECT_EQ(m.count(), static_cast<std::size_t>(n));
  }
}

// A matrix sized ahead answers as one that grew row by row: the same rows in
// the same order, so equal scores fall the same way, and no growth until the
// room is used up.
TEST(EmbeddingMatrixTest, ReservingAheadKeepsRowsAndAnswers) {
  std::mt19937 rng(11);
  constexpr std::size_t kDim = 4;
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 300; ++i) {
    // Every third vector repeats an earlier one, so ties are common.
    vectors.push_back(i % 3 == 2 ? vectors[static_cast<std::size_t>(i / 2)] : random_vector(rng, kDim));
  }
  EmbeddingMatrix grown;
  for (std::size_t i = 0; i < vectors.size(); ++i) grown.add(id_of(static_cast<int>(i)), vectors[i]);

  EmbeddingMatrix sized;
  sized.reserve(1000);  // no dimension yet: nothing to size
  EXPECT_EQ(sized.capacity(), 0u);
  sized.add(id_of(0), vectors[0]);
  sized.reserve(300);
  EXPECT_EQ(sized.capacity(), 300u);
  sized.reserve(200);  // never shrinks
  EXPECT_EQ(sized.capacity(), 300u);
  for (std::size_t i = 1; i < vectors.size(); ++i) sized.add(id_of(static_cast<int>(i)), vectors[i]);
  EXPECT_EQ(sized.capacity(), 300u);
  EmbeddingMatrixPeer::check_invariants(sized);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EmbeddingMatrixPeer::row_of(sized, id_of(static_cast<int>(i))), std::optional<std::size_t>(i));
  }
  for (int q = 0; q < 20; ++q) {
    SCOPED_TRACE(q);
    const auto query = to_float(unit(q % 2 == 0 ? vectors[static_cast<std::size_t>(q)] : random_vector(rng, kDim)));
    EXPECT_EQ(sized.similarity_to_vector(query), grown.similarity_to_vector(query));
    EXPECT_EQ(sized.similarity_to_vector(query, nullptr, 7), grown.similarity_to_vector(query, nullptr, 7));
  }
  sized.add(id_of(300), vectors[0]);  // past the room: grows as before
  EXPECT_EQ(sized.capacity(), 600u);
}

// Room made before any vector is at hand (the dimension given with it) and
// filled afterwards answers as room made after the first vector: the same
// rows in the same order, the same scores, the same error for a vector of
// another length. A dimension it was not given leaves a matrix as it was.
TEST(EmbeddingMatrixTest, ReservingBeforeTheFirstVectorAnswersAsReservingAfterIt) {
  using Entry = std::pair<std::string, std::vector<float>>;
  std::mt19937 rng(23);
  constexpr std::size_t kDim = 5;
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 400; ++i) {
    vectors.push_back(i % 4 == 3 ? vectors[static_cast<std::size_t>(i / 2)] : random_vector(rng, kDim));
  }
  auto batch_of = [&vectors](std::size_t from) {
    std::vector<Entry> batch;
    for (std::size_t i = from; i < vectors.size(); ++i) batch.emplace_back(id_of(static_cast<int>(i)), to_float(vectors[i]));
    return batch;
  };
  EmbeddingMatrix late;
  late.add(id_of(0), vectors[0]);
  late.reserve(vectors.size());
  auto late_rest = batch_of(1);
  late.add_many(late_rest);

  struct Case {
    const char* name;
    bool batch;  // the rest in one add_many, else one add at a time
  };
  for (const Case& c : {Case{"single adds", false}, Case{"one batch", true}}) {
    SCOPED_TRACE(c.name);
    EmbeddingMatrix early;
    early.reserve(vectors.size(), kDim);
    EXPECT_EQ(early.dimension(), std::optional<std::size_t>(kDim));
    EXPECT_EQ(early.capacity(), vectors.size());
    EXPECT_EQ(early.count(), 0u);
    EXPECT_TRUE(early.similarity_to_vector(to_float(unit(vectors[0]))).empty());
    early.add(id_of(0), vectors[0]);
    if (c.batch) {
      auto rest = batch_of(1);
      early.add_many(rest);
    } else {
      for (std::size_t i = 1; i < vectors.size(); ++i) early.add(id_of(static_cast<int>(i)), vectors[i]);
    }
    EXPECT_EQ(early.capacity(), vectors.size());
    EmbeddingMatrixPeer::check_invariants(early);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_EQ(EmbeddingMatrixPeer::row_of(early, id_of(static_cast<int>(i))), std::optional<std::size_t>(i)) << i;
    }
    for (int q = 0; q < 20; ++q) {
      SCOPED_TRACE(q);
      const auto query = to_float(unit(q % 2 == 0 ? vectors[static_cast<std::size_t>(q)] : random_vector(rng, kDim)));
      EXPECT_EQ(early.similarity_to_vector(query), late.similarity_to_vector(query));
      EXPECT_EQ(early.similarity_to_vector(query, nullptr, 7), late.similarity_to_vector(query, nullptr, 7));
    }
    EXPECT_THROW(early.add(id_of(900), random_vector(rng, kDim + 1)), InvalidValueError);
  }

  // Before any vector, a vector of another length than the room's is
  // refused as one after the first vector is.
  EmbeddingMatrix early;
  early.reserve(10, kDim);
  EXPECT_THROW(early.add(id_of(0), random_vector(rng, kDim - 1)), InvalidValueError);
  EXPECT_EQ(early.count(), 0u);
  // Let go, it is the empty matrix again: no room, no dimension.
  early.clear();
  EXPECT_EQ(early.capacity(), 0u);
  EXPECT_EQ(early.dimension(), std::nullopt);

  struct Ignored {
    const char* name;
    std::size_t rows;
    std::size_t dimension;
  };
  for (const Ignored& c : {Ignored{"no rows", 0, kDim}, Ignored{"no dimension", 50, 0}}) {
    SCOPED_TRACE(c.name);
    EmbeddingMatrix fresh;
    fresh.reserve(c.rows, c.dimension);
    EXPECT_EQ(fresh.capacity(), 0u);
    EXPECT_EQ(fresh.dimension(), std::nullopt);
  }
  EmbeddingMatrix other;  // another dimension already fixed
  other.add(id_of(0), vectors[0]);
  const std::size_t capacity = other.capacity();
  other.reserve(1000, kDim + 3);
  EXPECT_EQ(other.capacity(), capacity);
  EXPECT_EQ(other.dimension(), std::optional<std::size_t>(kDim));
}

// A batch is stored as the same adds one after another: the same rows, the
// same bits in them, the same answers and the same error, whether its rows
// are appended on several threads or some of them are not new.
TEST(EmbeddingMatrixTest, AddingManyIsAddingEachInTurn) {
  using Entry = std::pair<std::string, std::vector<float>>;
  constexpr std::size_t kDim = 7;
  std::mt19937 rng(5);
  auto vector_of = [&rng](std::size_t dim) { return to_float(random_vector(rng, dim)); };
  auto fresh = [&](int from, int count) {
    std::vector<Entry> batch;
    for (int i = from; i < from + count; ++i) batch.emplace_back(id_of(i), vector_of(kDim));
    return batch;
  };
  struct Case {
    const char* name;
    int stored;                 // ids 0.. added one by one first
    std::vector<int> removed;   // then freed
    std::vector<Entry> batch;
  };
  std::vector<Case> cases;
  cases.push_back({"new ids into an empty matrix", 0, {}, fresh(0, 5000)});
  cases.push_back({"new ids after stored ones", 40, {}, fresh(40, 3000)});
  {
    auto batch = fresh(40, 3000);
    batch[1800] = Entry{id_of(3), vector_of(kDim)};  // replaces a stored vector
    cases.push_back({"an id already stored", 40, {}, batch});
  }
  {
    auto batch = fresh(0, 3000);
    batch[2500] = Entry{id_of(7), vector_of(kDim)};  // the batch's own earlier id
    cases.push_back({"an id given twice", 0, {}, batch});
  }
  {
    auto batch = fresh(0, 2000);
    batch[900].second.clear();
    cases.push_back({"an empty vector", 0, {}, batch});
  }
  {
    auto batch = fresh(10, 2000);
    batch[1500].second = vector_of(kDim + 1);
    cases.push_back({"a vector of another length", 10, {}, batch});
  }
  cases.push_back({"free rows to reuse", 30, {4, 17, 9}, fresh(30, 1500)});
  cases.push_back({"an empty batch", 3, {}, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingMatrix one_by_one;
    EmbeddingMatrix batched;
    std::mt19937 stored_rng(9);
    for (int i = 0; i < c.stored; ++i) {
      const auto v = to_float(random_vector(stored_rng, kDim));
      one_by_one.add(id_of(i), v);
      batched.add(id_of(i), v);
    }
    for (int i : c.removed) {
      one_by_one.remove(id_of(i));
      batched.remove(id_of(i));
    }
    std::string single_error;
    try {
      for (const auto& [id, v] : c.batch) one_by_one.add(id, v);
    } catch (const InvalidValueError& e) {
      single_error = e.what();
    }
    std::string batch_error;
    try {
      std::vector<Entry> taken = c.batch;
      batched.add_many(taken);
    } catch (const InvalidValueError& e) {
      batch_error = e.what();
    }
    EXPECT_EQ(batch_error, single_error);
    EmbeddingMatrixPeer::check_invariants(batched);
    ASSERT_EQ(batched.count(), one_by_one.count());
    EXPECT_EQ(batched.dimension(), one_by_one.dimension());
    std::set<std::string> ids;
    for (int i = 0; i < c.stored; ++i) ids.insert(id_of(i));
    for (const auto& entry : c.batch) ids.insert(entry.first);
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      EXPECT_EQ(EmbeddingMatrixPeer::row_of(batched, id), EmbeddingMatrixPeer::row_of(one_by_one, id));
      EXPECT_EQ(batched.get_vector(id), one_by_one.get_vector(id));
    }
    for (int q = 0; q < 5; ++q) {
      const auto query = to_float(unit(random_vector(rng, kDim)));
      EXPECT_EQ(batched.similarity_to_vector(query, nullptr, 10), one_by_one.similarity_to_vector(query, nullptr, 10));
    }
  }
}

TEST(EmbeddingMatrixTest, RemoveFreesAZeroedRowThatIsReusedLastFreedFirst) {
  EmbeddingMatrix m;
  for (int i = 0; i < 5; ++i) m.add(id_of(i), std::vector<double>{1, 1});
  const auto row_a = EmbeddingMatrixPeer::row_of(m, id_of(1));
  const auto row_b = EmbeddingMatrixPeer::row_of(m, id_of(3));
  EXPECT_TRUE(m.remove(id_of(1)));
  EXPECT_TRUE(m.remove(id_of(3)));
  EXPECT_FALSE(m.remove(id_of(3)));
  EXPECT_FALSE(m.get_vector(id_of(3)).has_value());
  EXPECT_DOUBLE_EQ(m.fragmentation(), 2.0 / 128.0);
  EmbeddingMatrixPeer::check_invariants(m);  // includes: freed rows hold zeros

  m.add("new1", std::vector<double>{1, 0});
  m.add("new2", std::vector<double>{0, 1});
  EXPECT_EQ(EmbeddingMatrixPeer::row_of(m, "new1"), row_b);
  EXPECT_EQ(EmbeddingMatrixPeer::row_of(m, "new2"), row_a);
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_EQ(m.fragmentation(), 0.0);
}

TEST(EmbeddingMatrixTest, CompactsWhenMoreThanAQuarterIsFree) {
  EmbeddingMatrix m;
  for (int i = 0; i < 200; ++i) m.add(id_of(i), std::vector<double>{static_cast<double>(i + 1), 1.0});
  ASSERT_EQ(m.capacity(), 256u);
  // Remove every third node first, so the survivors are spread out.
  std::vector<int> order;
  for (int i = 0; i < 200; i += 3) order.push_back(i);
  for (int i = 1; static_cast<int>(order.size()) < 65; i += 3) order.push_back(i);
  for (int r = 0; r < 64; ++r) ASSERT_TRUE(m.remove(id_of(order[r])));
  EXPECT_DOUBLE_EQ(m.fragmentation(), 0.25);  // exactly the threshold: no compaction yet
  EXPECT_EQ(m.capacity(), 256u);

  std::vector<std::pair<std::size_t, std::string>> before;
  for (int i = 0; i < 200; ++i) {
    if (auto row = EmbeddingMatrixPeer::row_of(m, id_of(i)); row && id_of(i) != id_of(order[64])) {
      before.emplace_back(*row, id_of(i));
    }
  }
  std::sort(before.begin(), before.end());

  ASSERT_TRUE(m.remove(id_of(order[64])));
  EXPECT_EQ(m.count(), 135u);
  EXPECT_EQ(m.capacity(), 135u);
  EXPECT_EQ(m.fragmentation(), 0.0);
  EmbeddingMatrixPeer::check_invariants(m);
  for (std::size_t r = 0; r < before.size(); ++r) {
    EXPECT_EQ(EmbeddingMatrixPeer::row_of(m, before[r].second), r) << "relative order kept";
  }
  // Vectors survive the move.
  for (const auto& [row, id] : before) {
    const int i = std::stoi(id.substr(1));
    auto expected = unit({static_cast<double>(i + 1), 1.0});
    auto got = m.get_vector(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_NEAR((*got)[0], expected[0], 1e-6);
    EXPECT_NEAR((*got)[1], expected[1], 1e-6);
  }
  m.add("next", std::vector<double>{1, 1});
  EXPECT_EQ(m.capacity(), 270u);
}

TEST(EmbeddingMatrixTest, TheFirst128RowsNeverCompactAndEmptyingKeepsTheStorage) {
  EmbeddingMatrix m;
  for (int i = 0; i < 100; ++i) m.add(id_of(i), std::vector<double>{1, 2, 3});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.remove(id_of(i)));
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_EQ(m.dimension(), 3u);
  EXPECT_DOUBLE_EQ(m.fragmentation(), 100.0 / 128.0);
  EXPECT_TRUE(m.get_node_ids().empty());
  EmbeddingMatrixPeer::check_invariants(m);
  m.add("again", std::vector<double>{0, 0, 1});
  EXPECT_EQ(EmbeddingMatrixPeer::row_of(m, "again"), 99u);  // the last freed row
}

TEST(EmbeddingMatrixTest, RebuildWithoutNodesDropsStorageButClearForgetsTheDimension) {
  EmbeddingMatrix m;
  m.add("a", std::vector<double>{1, 2, 3});
  m.remove("a");
  m.rebuild();
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.dimension(), 3u);
  EXPECT_THROW(m.add("b", std::vector<double>{1, 2}), InvalidValueError);
  m.add("b", std::vector<double>{1, 2, 3});
  EXPECT_EQ(m.capacity(), 128u);

  m.clear();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_FALSE(m.dimension().has_value());
  m.add("c", std::vector<double>{1, 2});
  EXPECT_EQ(m.dimension(), 2u);
}

TEST(EmbeddingMatrixTest, GetVectorHandsOutACopy) {
  EmbeddingMatrix m;
  m.add("a", std::vector<double>{1, 0});
  auto v = m.get_vector("a");
  (*v)[0] = 42.0f;
  EXPECT_THAT(*m.get_vector("a"), ElementsAre(1.0f, 0.0f));
}

struct FakeNode {
  std::string id;
  std::optional<std::vector<double>> content_embedding;
};

TEST(EmbeddingMatrixTest, FromNodesSkipsNodesWithoutEmbeddingAndRefusesMixedLengths) {
  const std::vector<FakeNode> good = {{"a", std::vector<double>{1, 0, 0}}, {"b", std::nullopt},
                                      {"c", std::vector<double>{0, 1, 0}}, {"d", std::vector<double>{}}};
  auto m = EmbeddingMatrix::from_nodes(good);
  EXPECT_EQ(m.count(), 2u);
  EXPECT_THAT(m.get_node_ids(), UnorderedElementsAreArray({"a", "c"}));

  const std::vector<FakeNode> mixed = {{"a", std::vector<double>{1, 0, 0}}, {"b", std::vector<double>{1, 0, 0, 0}}};
  EXPECT_THROW(EmbeddingMatrix::from_nodes(mixed), InvalidValueError);
}

// A long random run of adds, replacements (some zero vectors) and removals,
// checked after every step against a plain map, with the structural
// invariants and an exact search against a double-precision reference.
TEST(EmbeddingMatrixTest, FollowsAnOracleThroughGrowthReuseAndCompaction) {
  std::mt19937 rng(7);
  constexpr std::size_t kDim = 5;
  constexpr int kIds = 400;
  EmbeddingMatrix m;
  std::map<std::string, std::vector<double>> oracle;
  std::uniform_int_distribution<int> pick(0, kIds - 1);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  bool saw_compaction = false;
  for (int step = 0; step < 6000; ++step) {
    // Alternate filling and draining phases so that the store grows, reuses
    // rows and compacts several times.
    const double add_share = (step / 1000) % 2 == 0 ? 0.8 : 0.25;
    const std::string id = id_of(pick(rng));
    if (coin(rng) < add_share) {
      auto v = coin(rng) < 0.03 ? std::vector<double>(kDim, 0.0) : random_vector(rng, kDim);
      m.add(id, v);
      oracle[id] = v;
    } else {
      const std::size_t capacity_before = m.capacity();
      EXPECT_EQ(m.remove(id), oracle.erase(id) == 1);
      if (m.capacity() < capacity_before) saw_compaction = true;
    }
    ASSERT_EQ(m.count(), oracle.size()) << "step " << step;
    if (step % 97 != 0) continue;
    SCOPED_TRACE(step);
    EmbeddingMatrixPeer::check_invariants(m);
    for (const auto& [oid, v] : oracle) {
      auto got = m.get_vector(oid);
      ASSERT_TRUE(got.has_value()) << oid;
      const auto want = unit(v);
      for (std::size_t j = 0; j < kDim; ++j) ASSERT_NEAR((*got)[j], want[j], 1e-6) << oid;
    }
    std::set<std::string> ids;
    for (const auto& [oid, v] : oracle) ids.insert(oid);
    const auto listed = m.get_node_ids();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
    const auto query = unit(random_vector(rng, kDim));
    expect_matches(m.similarity_to_vector(to_float(query)), brute_force(oracle, query, nullptr), 0);
  }
  EXPECT_TRUE(saw_compaction);
}

// Readers on other threads see each change whole: every row they get, and
// every score they compute, comes from one complete vector.
TEST(EmbeddingMatrixTest, ConcurrentReadersNeverSeeATornRow) {
  constexpr std::size_t kDim = 64;
  constexpr int kIds = 300;
  EmbeddingMatrix m;
  // Every vector has all components equal (±1/sqrt(dim) after scaling); a
  // torn row would mix the two signs.
  auto flat = [](double value) { return std::vector<double>(kDim, value); };
  for (int i = 0; i < kIds; ++i) m.add(id_of(i), flat(1.0));
  const std::vector<float> query(kDim, static_cast<float>(1.0 / std::sqrt(double(kDim))));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto reader = [&] {
    std::mt19937 rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    while (!done.load()) {
      const std::string id = id_of(static_cast<int>(rng() % kIds));
      if (auto v = m.get_vector(id)) {
        for (float x : *v) {
          if (x != (*v)[0]) torn.fetch_add(1);
        }
      }
      for (const auto& [rid, score] : m.similarity_to_vector(query, nullptr, 5)) {
        if (std::abs(std::abs(score) - 1.0) > 1e-4) torn.fetch_add(1);
      }
      if (m.count() > static_cast<std::size_t>(kIds)) torn.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  for (int round = 0; round < 40; ++round) {
    const double sign = round % 2 == 0 ? -1.0 : 1.0;
    for (int i = 0; i < kIds; ++i) m.add(id_of(i), flat(sign * (round + 1)));
    // Removing a third compacts the store; adding them back grows it again.
    for (int i = 0; i < kIds; i += 3) m.remove(id_of(i));
    for (int i = 0; i < kIds; i += 3) m.add(id_of(i), flat(sign));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// A new node's row goes in while a scan holds the matrix, into room made
// before (past the high-water mark, where a freed row waits: that row is
// in the scan's range), and so does a removal (its row set aside); every
// other change (a new vector for a stored node, a growth of the store)
// waits for the scan. An add that waited
// for want of room leaves room, so the next new node's row goes in beside
// a scan again. Either way the matrix answers afterwards as one that took
// the same adds with nothing else running.
TEST(EmbeddingMatrixTest, OnlyANewRowAppendedIntoRoomGoesInBesideAScan) {
  constexpr std::size_t kDim = 8;
  auto vector_of = [](unsigned seed) {
    std::mt19937 rng(seed);
    return random_vector(rng, kDim);
  };
  struct Case {
    const char* name;
    int stored;   // rows added first: 128 fill the first room exactly
    bool freed;   // one of them removed (a free row that an add reuses)
    std::function<void(EmbeddingMatrix&)> change;
    bool beside;  // goes in while the scan holds the matrix
  };
  auto add_new = [&](EmbeddingMatrix& m) { m.add("new", vector_of(1000)); };
  const std::vector<Case> cases = {
      {"a new node, room made", 40, false, add_new, true},
      {"a new node given the vector of a stored one", 40, false,
       [&](EmbeddingMatrix& m) { m.add("new", vector_of(3)); }, true},
      {"a stored node given its vector again", 40, false, [&](EmbeddingMatrix& m) { m.add(id_of(3), vector_of(3)); },
       true},
      {"a stored node given another vector", 40, false, [&](EmbeddingMatrix& m) { m.add(id_of(3), vector_of(1000)); },
       false},
      {"a removal", 40, false, [](EmbeddingMatrix& m) { m.remove(id_of(3)); }, true},
      {"a removal where a freed row waits", 40, true, [](EmbeddingMatrix& m) { m.remove(id_of(3)); }, true},
      {"a removal of a node with no row", 40, false, [](EmbeddingMatrix& m) { m.remove("absent"); }, true},
      {"a removal with as many rows set aside as are kept", 1200, false,
       [](EmbeddingMatrix& m) {
         for (int i = 0; i <= static_cast<int>(EmbeddingMatrix::ROWS_SET_ASIDE_KEPT); ++i) m.remove(id_of(i));
       },
       false},
      {"a new node where a freed row waits", 40, true, add_new, true},
      {"a new node with no room left", 128, false, add_new, false},
      {"a new node with no room left where a freed row waits", 128, true, add_new, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same adds twice: `m` beside a held scan, `ref` with nothing else.
    EmbeddingMatrix m;
    EmbeddingMatrix ref;
    for (EmbeddingMatrix* matrix : {&m, &ref}) {
      for (int i = 0; i < c.stored; ++i) matrix->add(id_of(i), vector_of(static_cast<unsigned>(i)));
      if (c.freed) matrix->remove(id_of(7));
    }
    c.change(ref);
    std::future<void> changed;
    {
      auto scan = EmbeddingMatrixPeer::hold_as_a_scan(m);
      changed = std::async(std::launch::async, [&] { c.change(m); });
      if (c.beside) {
        EXPECT_EQ(changed.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the change waited for the scan";
      } else {
        EXPECT_EQ(changed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "the change went in under a scan";
        // A reader that holds the matrix over many steps sees that the
        // change waits, and can let go for it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!m.change_waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_TRUE(m.change_waiting()) << "the change waits unseen";
      }
    }
    changed.get();
    EXPECT_FALSE(m.change_waiting());
    // The next new node's row goes in beside a scan.
    ref.add("next", vector_of(2000));
    {
      auto scan = EmbeddingMatrixPeer::hold_as_a_scan(m);
      changed = std::async(std::launch::async, [&] { m.add("next", vector_of(2000)); });
      EXPECT_EQ(changed.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "the next add waited for the scan";
    }
    changed.get();
    EmbeddingMatrixPeer::check_invariants(m);
    EXPECT_EQ(m.count(), ref.count());
    EXPECT_EQ(m.get_node_ids(), ref.get_node_ids());
    const NodeIdSet all = ref.get_node_ids();
    std::mt19937 queries(9);
    for (int q = 0; q < 4; ++q) {
      const auto query = to_float(unit(random_vector(queries, kDim)));
      EXPECT_EQ(m.similarity_to_vector(query, nullptr, 5), ref.similarity_to_vector(query, nullptr, 5));
      EXPECT_EQ(m.similarity_to_vector(query, &all, 5), ref.similarity_to_vector(query, &all, 5));
      EXPECT_EQ(m.similarity_to_vector(query), ref.similarity_to_vector(query));
    }
    for (const std::string& id : all) EXPECT_EQ(m.get_vector(id), ref.get_vector(id)) << id;
  }
}

// Searches beside a writer that appends new nodes' rows (through growths of
// the store as well, and past freed rows) answer as the matrix stood at some
// moment between their start and their end: exactly, as a matrix of that
// many of the same adds answers, for whole scans, candidate sets covering
// the store (with prescans) and partial candidate sets alike.
TEST(EmbeddingMatrixTest, SearchesBesideAppendedRowsAnswerAsTheMatrixStoodAtSomeMoment) {
  constexpr std::size_t kDim = 16;
  constexpr int kStored = 200;
  constexpr int kAppended = 300;
  struct Case {
    const char* name;
    int freed;  // stored rows removed before the appends
    bool ties;  // appended rows that repeat a stored one
  };
  // Where rows lie free, an add beside a scan takes another row than one
  // alone would, so equal scores could rank otherwise: no ties there.
  for (const Case& c : {Case{"no free rows, equal scores", 0, true}, Case{"free rows", 9, false}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(21);
    std::vector<std::vector<double>> vectors;
    for (int i = 0; i < kStored + kAppended; ++i) vectors.push_back(random_vector(rng, kDim));
    if (c.ties) {
      for (int i = kStored; i < kStored + kAppended; i += 37) vectors[i] = vectors[i % 11];
    }
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 3; ++q) queries.push_back(to_float(unit(random_vector(rng, kDim))));
    NodeIdSet all;
    NodeIdSet some;
    for (int i = 0; i < kStored + kAppended; ++i) {
      all.insert(id_of(i));
      if (i % 3 == 0) some.insert(id_of(i));
    }
    struct Answers {
      ScoredPairs whole, covered, partial;
      bool operator==(const Answers&) const = default;
    };
    auto answers_of = [&](const EmbeddingMatrix& m, std::size_t q) {
      return Answers{m.similarity_to_vector(queries[q], nullptr, 6), m.similarity_to_vector(queries[q], &all, 6),
                     m.similarity_to_vector(queries[q], &some, 6)};
    };
    auto store = [&](EmbeddingMatrix& m) {
      for (int i = 0; i < kStored; ++i) m.add(id_of(i), vectors[i]);
      for (int i = 0; i < c.freed; ++i) m.remove(id_of(10 + 17 * i));
    };
    const std::size_t base = static_cast<std::size_t>(kStored - c.freed);
    // The answers with the first n appended, for every n the readers may meet.
    std::vector<std::vector<Answers>> expected(queries.size());
    EmbeddingMatrix ref;
    store(ref);
    for (std::size_t q = 0; q < queries.size(); ++q) expected[q].push_back(answers_of(ref, q));
    for (int i = kStored; i < kStored + kAppended; ++i) {
      ref.add(id_of(i), vectors[i]);
      for (std::size_t q = 0; q < queries.size(); ++q) expected[q].push_back(answers_of(ref, q));
    }

    EmbeddingMatrix m;
    store(m);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> searched{0};
    auto reader = [&](std::size_t t) {
      for (std::size_t call = 0; !done.load() || call < 3; ++call) {
        const std::size_t q = (t + call) % queries.size();
        const std::size_t before = m.count();
        if (call % 2 == 0) m.prescan(queries[q], 6);
        const Answers got = answers_of(m, q);
        const std::size_t after = m.count();
        // Each of the three searches stands at its own moment.
        bool whole = false, covered = false, partial = false;
        for (std::size_t n = before; n <= after; ++n) {
          const Answers& want = expected[q][n - base];
          whole = whole || got.whole == want.whole;
          covered = covered || got.covered == want.covered;
          partial = partial || got.partial == want.partial;
        }
        if (!whole || !covered || !partial) wrong.fetch_add(1);
        searched.fetch_add(1);
      }
    };
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < 4; ++t) readers.emplace_back(reader, t);
    for (int i = kStored; i < kStored + kAppended; ++i) {
      m.add(id_of(i), vectors[i]);
      if (i % 50 == 0) std::this_thread::yield();
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << searched.load() << " searches";
    EmbeddingMatrixPeer::check_invariants(m);
    for (std::size_t q = 0; q < queries.size(); ++q) EXPECT_EQ(answers_of(m, q), expected[q].back());
  }
}

// Removals made while a scan holds the matrix go in beside it, and the
// searches running beside them (whole scans, candidate sets covering the
// store, with prescans, and partial sets) answer exactly as the matrix
// stood at some moment between their start and their end: a node whose
// removal had returned when a search began is never in its answer, though
// the rows set aside are still scored. The next change that takes the lock
// alone zeroes and frees them, as removals with nothing running would have.
TEST(EmbeddingMatrixTest, SearchesBesideRemovalsAnswerAsTheMatrixStoodAtSomeMoment) {
  constexpr std::size_t kDim = 16;
  constexpr int kStored = 400;
  constexpr int kRemoved = 120;
  std::mt19937 rng(33);
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < kStored; ++i) vectors.push_back(random_vector(rng, kDim));
  std::vector<int> order(kStored);
  for (int i = 0; i < kStored; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(kRemoved);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 3; ++q) queries.push_back(to_float(unit(random_vector(rng, kDim))));
  NodeIdSet all;
  NodeIdSet some;
  for (int i = 0; i < kStored; ++i) {
    all.insert(id_of(i));
    if (i % 3 == 0) some.insert(id_of(i));
  }
  struct Answers {
    ScoredPairs whole, covered, partial, every;
    bool operator==(const Answers&) const = default;
  };
  auto answers_of = [&](const EmbeddingMatrix& m, std::size_t q) {
    return Answers{m.similarity_to_vector(queries[q], nullptr, 6), m.similarity_to_vector(queries[q], &all, 6),
                   m.similarity_to_vector(queries[q], &some, 6), m.similarity_to_vector(queries[q])};
  };
  // The answers with the first n removed, one at a time with nothing else running.
  std::vector<std::vector<Answers>> expected(queries.size());
  EmbeddingMatrix ref;
  for (int i = 0; i < kStored; ++i) ref.add(id_of(i), vectors[i]);
  for (std::size_t q = 0; q < queries.size(); ++q) expected[q].push_back(answers_of(ref, q));
  for (const int i : order) {
    ref.remove(id_of(i));
    for (std::size_t q = 0; q < queries.size(); ++q) expected[q].push_back(answers_of(ref, q));
  }

  EmbeddingMatrix m;
  for (int i = 0; i < kStored; ++i) m.add(id_of(i), vectors[i]);
  std::atomic<int> started{0};   // removals begun
  std::atomic<int> returned{0};  // removals returned
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> searched{0};
  auto reader = [&](std::size_t t) {
    for (std::size_t call = 0; !done.load() || call < 3; ++call) {
      const std::size_t q = (t + call) % queries.size();
      const int before = returned.load();
      if (call % 2 == 0) m.prescan(queries[q], 6);
      const Answers got = answers_of(m, q);
      const int after = started.load();
      // Each of the searches stands at its own moment.
      bool whole = false, covered = false, partial = false, every = false;
      for (int n = before; n <= after; ++n) {
        const Answers& want = expected[q][static_cast<std::size_t>(n)];
        whole = whole || got.whole == want.whole;
        covered = covered || got.covered == want.covered;
        partial = partial || got.partial == want.partial;
        every = every || got.every == want.every;
      }
      if (!whole || !covered || !partial || !every) wrong.fetch_add(1);
      searched.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 4; ++t) readers.emplace_back(reader, t);
  std::future<void> removals;
  {
    // A scan holds the matrix for all of it: no removal may wait for it.
    auto scan = EmbeddingMatrixPeer::hold_as_a_scan(m);
    removals = std::async(std::launch::async, [&] {
      for (const int i : order) {
        started.fetch_add(1);
        EXPECT_TRUE(m.remove(id_of(i)));
        returned.fetch_add(1);
        if (returned.load() % 10 == 0) std::this_thread::yield();
      }
    });
    EXPECT_EQ(removals.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a removal waited for the scan";
    done.store(true);
  }
  for (auto& t : readers) t.join();
  removals.get();
  EXPECT_EQ(wrong.load(), 0) << "of " << searched.load() << " searches";
  // Only readers ran since: the rows are still set aside.
  EXPECT_EQ(EmbeddingMatrixPeer::rows_set_aside(m), static_cast<std::size_t>(kRemoved));
  EmbeddingMatrixPeer::check_invariants(m);
  EXPECT_EQ(m.count(), ref.count());
  EXPECT_EQ(m.get_node_ids(), ref.get_node_ids());
  for (std::size_t q = 0; q < queries.size(); ++q) EXPECT_EQ(answers_of(m, q), expected[q].back());
  // Nothing runs now: the next add zeroes and frees the rows set aside, and
  // reuses the last one freed, as the matrix that removed them alone does.
  m.add("next", vectors[0]);
  ref.add("next", vectors[0]);
  EXPECT_EQ(EmbeddingMatrixPeer::rows_set_aside(m), 0u);
  EmbeddingMatrixPeer::check_invariants(m);  // includes: freed rows hold zeros
  EXPECT_EQ(EmbeddingMatrixPeer::row_of(m, "next"), EmbeddingMatrixPeer::row_of(ref, "next"));
  EXPECT_DOUBLE_EQ(m.fragmentation(), ref.fragmentation());
  for (std::size_t q = 0; q < queries.size(); ++q) EXPECT_EQ(answers_of(m, q), answers_of(ref, q));
}

// ---- Exact search ----------------------------------------------------------------

class ExactSearchTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = 8;
  std::mt19937 _rng{11};
  EmbeddingMatrix _m;
  std::map<std::string, std::vector<double>> _stored;

  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      auto v = random_vector(_rng, kDim);
      _m.add(id_of(i), v);
      _stored[id_of(i)] = v;
    }
  }
  void drop(const std::string& id) {
    ASSERT_TRUE(_m.remove(id));
    _stored.erase(id);
  }
  std::vector<double> query() { return unit(random_vector(_rng, kDim)); }
};

TEST_F(ExactSearchTest, MatchesABruteForceComputationForEveryCandidateShape) {
  fill(600);
  struct Case {
    const char* name;
    std::vector<int> candidates;  // empty with all=true: no restriction
    bool all;
    std::int64_t top_k;
  };
  std::vector<int> every(600), dense, sparse = {0, 500}, most;
  for (int i = 0; i < 600; ++i) every[i] = i;
  for (int i = 0; i < 40; ++i) dense.push_back(i);
  for (int i = 0; i < 560; ++i) most.push_back(i);  // within 64 of the stored count
  const std::vector<Case> cases = {
      {"unrestricted, top 5", {}, true, 5},
      {"unrestricted, all (top_k 0)", {}, true, 0},
      {"unrestricted, all (negative top_k)", {}, true, -3},
      {"unrestricted, top_k above n", {}, true, 5000},
      {"unrestricted, top 1", {}, true, 1},
      {"every id as candidates, top 5", every, false, 5},
      {"every id as candidates, everything", every, false, 0},
      {"most ids, top 10", most, false, 10},
      {"dense front rows, top 7", dense, false, 7},
      {"sparse rows 0 and 500", sparse, false, 0},
      {"sparse rows, top 1", sparse, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = query();
    NodeIdSet ids;
    for (int i : c.candidates) ids.insert(id_of(i));
    const NodeIdSet* restriction = c.all ? nullptr : &ids;
    expect_matches(_m.similarity_to_vector(to_float(q), restriction, c.top_k), brute_force(_stored, q, restriction),
                   c.top_k);
  }
}

TEST_F(ExactSearchTest, FreeRowsAndUnknownIdsAreNeverAnswered) {
  fill(300);
  for (int i = 0; i < 300; i += 7) drop(id_of(i));
  NodeIdSet with_unknown = {"ghost-1", "ghost-2"};
  for (int i = 0; i < 300; i += 2) with_unknown.insert(id_of(i));  // some of them removed
  NodeIdSet only_unknown = {"ghost-1", id_of(0)};
  NodeIdSet empty;
  struct Case {
    const char* name;
    const NodeIdSet* ids;
    std::int64_t top_k;
  };
  const Case cases[] = {
      {"unrestricted with free rows", nullptr, 0},
      {"unrestricted with free rows, top 3", nullptr, 3},
      {"candidates with unknown and removed ids", &with_unknown, 0},
      {"candidates with unknown and removed ids, top 4", &with_unknown, 4},
      {"only ids without a row", &only_unknown, 0},
      {"empty candidate set", &empty, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = query();
    expect_matches(_m.similarity_to_vector(to_float(q), c.ids, c.top_k), brute_force(_stored, q, c.ids), c.top_k);
  }
}

TEST_F(ExactSearchTest, FullCoverShortcutAnswersExactlyOrStepsAside) {
  fill(1000);
  NodeIdSet most;
  for (int i = 0; i < 1000; ++i) {
    if (i % 20 != 3) most.insert(id_of(i));  // 950 ids
  }
  ASSERT_EQ(most.size(), 950u);
  const auto q = query();
  auto covered = EmbeddingMatrixPeer::full_cover(_m, to_float(q), most, 10);
  ASSERT_TRUE(covered.has_value());
  expect_matches(*covered, brute_force(_stored, q, &most), 10);
  expect_matches(_m.similarity_to_vector(to_float(q), &most, 10), brute_force(_stored, q, &most), 10);
}

TEST_F(ExactSearchTest, FullCoverFallsBackWhenTooFewCandidatesAreStored) {
  fill(100);
  NodeIdSet ids;
  for (int i = 0; i < 40; ++i) ids.insert(id_of(i * 2));
  for (int i = 0; i < 30; ++i) ids.insert("missing-" + std::to_string(i));
  const auto q = query();
  EXPECT_FALSE(EmbeddingMatrixPeer::full_cover(_m, to_float(q), ids, 41).has_value());
  expect_matches(_m.similarity_to_vector(to_float(q), &ids, 41), brute_force(_stored, q, &ids), 41);
}

TEST_F(ExactSearchTest, EqualScoresAreAllKeptAndDistinct) {
  for (int i = 0; i < 6; ++i) _m.add("same" + std::to_string(i), std::vector<double>{1, 0, 0});
  for (int i = 0; i < 6; ++i) _m.add("other" + std::to_string(i), std::vector<double>{0, 1, 0});
  const std::vector<float> q = {1, 0, 0};
  for (std::int64_t k : {1, 3, 6, 8}) {
    SCOPED_TRACE(k);
    const auto got = _m.similarity_to_vector(q, nullptr, k);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(k));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ids.insert(got[i].first);
      EXPECT_DOUBLE_EQ(got[i].second, i < 6 ? 1.0 : 0.0);
    }
    EXPECT_EQ(ids.size(), got.size());
  }
}

// Unit vectors of sixteen entries of +-1/4 among 19 places: every score is
// a multiple of 1/16, exact in float32, so every instruction set must give
// the same list, ties included, and ties are many.
TEST(ExactSearchIsaTest, EveryInstructionSetGivesTheSameListAndTiesFollowTheRows) {
  std::mt19937 rng(3);
  auto coarse_unit = [&rng] {
    std::vector<double> v(19, 0.0);
    std::vector<int> places(19);
    for (int i = 0; i < 19; ++i) places[i] = i;
    std::shuffle(places.begin(), places.end(), rng);
    for (int i = 0; i < 16; ++i) v[places[i]] = (rng() % 2 == 0) ? 0.25 : -0.25;
    return v;
  };
  EmbeddingMatrix m;
  for (int i = 0; i < 700; ++i) m.add(id_of(i), coarse_unit());
  EmbeddingMatrix holes;  // the same with free rows below the high-water mark
  for (int i = 0; i < 700; ++i) holes.add(id_of(i), *m.get_vector(id_of(i)));
  for (int i = 0; i < 700; i += 9) holes.remove(id_of(i));
  NodeIdSet most, few;
  for (int i = 0; i < 700; ++i) {
    if (i % 50 != 7) most.insert(id_of(i));
    if (i % 13 == 0) few.insert(id_of(i));
  }
  const auto query = to_float(coarse_unit());
  struct Case {
    const char* name;
    const EmbeddingMatrix* matrix;
    const NodeIdSet* ids;
    std::int64_t top_k;
  };
  const Case cases[] = {
      {"all rows, top 10", &m, nullptr, 10},     {"all rows, everything", &m, nullptr, 0},
      {"free rows, top 25", &holes, nullptr, 25}, {"free rows, top 300", &holes, nullptr, 300},
      {"full cover, top 10", &m, &most, 10},      {"candidates, top 5", &m, &few, 5},
      {"candidates, everything", &holes, &few, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScoredPairs portable;
    {
      scan::ScopedIsaOverride force(scan::Isa::PORTABLE);
      portable = c.matrix->similarity_to_vector(query, c.ids, c.top_k);
    }
    ASSERT_FALSE(portable.empty());
    if (c.ids == nullptr) {
      for (std::size_t i = 1; i < portable.size(); ++i) {
        if (portable[i - 1].second != portable[i].second) continue;
        EXPECT_LT(EmbeddingMatrixPeer::row_of(*c.matrix, portable[i - 1].first),
                  EmbeddingMatrixPeer::row_of(*c.matrix, portable[i].first))
            << "equal scores at places " << i - 1 << " and " << i;
      }
    }
    for (scan::Isa isa : scan::available_isas()) {
      SCOPED_TRACE(scan::isa_name(isa));
      scan::ScopedIsaOverride force(isa);
      EXPECT_EQ(c.matrix->similarity_to_vector(query, c.ids, c.top_k), portable);
    }
  }
}

// Real-valued vectors, whose scores show the order of the additions in the
// last bits: in each instruction set, a node scores the same bit for bit
// whether the whole store is scanned (with free rows or without), its row
// is read from a candidate list, or the full-cover shortcut finds it; a
// top-k answer is the head of the full list. The length is off every
// vector width and the row count off the scan's row blocks.
TEST(ExactSearchIsaTest, ANodeScoresTheSameOnEveryPath) {
  constexpr std::size_t kLength = 385;
  constexpr int kRows = 333;
  std::mt19937 rng(17);
  EmbeddingMatrix m;
  EmbeddingMatrix holes;
  for (int i = 0; i < kRows; ++i) {
    const auto v = random_vector(rng, kLength);
    m.add(id_of(i), v);
    holes.add(id_of(i), v);
  }
  for (int i = 0; i < kRows; i += 11) holes.remove(id_of(i));
  NodeIdSet half, most;
  for (int i = 0; i < kRows; ++i) {
    if (i % 2 == 0) half.insert(id_of(i));
    if (i % 40 != 1) most.insert(id_of(i));
  }
  const auto query = to_float(unit(random_vector(rng, kLength)));
  for (scan::Isa isa : scan::available_isas()) {
    SCOPED_TRACE(scan::isa_name(isa));
    scan::ScopedIsaOverride force(isa);
    const ScoredPairs every = m.similarity_to_vector(query, nullptr, 0);
    ASSERT_EQ(every.size(), static_cast<std::size_t>(kRows));
    const std::map<std::string, double> score(every.begin(), every.end());
    struct Case {
      const char* name;
      const EmbeddingMatrix* matrix;
      const NodeIdSet* ids;
      std::int64_t top_k;
    };
    const Case cases[] = {
        {"all rows, top 10", &m, nullptr, 10},      {"free rows, everything", &holes, nullptr, 0},
        {"free rows, top 7", &holes, nullptr, 7},   {"candidates, everything", &m, &half, 0},
        {"candidates, top 5", &holes, &half, 5},    {"full cover, top 10", &m, &most, 10},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = c.matrix->similarity_to_vector(query, c.ids, c.top_k);
      ASSERT_FALSE(got.empty());
      for (const auto& [id, value] : got) EXPECT_EQ(value, score.at(id)) << id;
    }
    const auto top = m.similarity_to_vector(query, nullptr, 10);
    EXPECT_EQ(top, ScoredPairs(every.begin(), every.begin() + 10));
  }
}

TEST_F(ExactSearchTest, ZeroQueryScoresZeroAndAWrongLengthIsRefused) {
  fill(20);
  for (const auto& [id, score] : _m.similarity_to_vector(std::vector<float>(kDim, 0.0f))) EXPECT_EQ(score, 0.0) << id;
  EXPECT_THROW(_m.similarity_to_vector(std::vector<float>(kDim + 1, 0.1f)), InvalidValueError);
  NodeIdSet ids = {id_of(1)};
  EXPECT_THROW(_m.similarity_to_vector(std::vector<float>(3, 0.1f), &ids, 1), InvalidValueError);
}

TEST_F(ExactSearchTest, AnEmptyMatrixAnswersNothing) {
  const std::vector<float> q(kDim, 0.5f);
  auto expect_nothing = [&] {
    EXPECT_TRUE(_m.similarity_to_vector(q).empty());
    NodeIdSet ids = {id_of(0)};
    EXPECT_TRUE(_m.similarity_to_vector(q, &ids, 3).empty());
    auto [sims, kept] = _m.pairwise_similarity({id_of(0), id_of(1)});
    EXPECT_TRUE(sims.empty());
    EXPECT_TRUE(kept.empty());
    EXPECT_FALSE(_m.similarity_between(id_of(0), id_of(0)).has_value());
  };
  {
    SCOPED_TRACE("never filled");
    expect_nothing();
  }
  fill(3);
  for (int i = 0; i < 3; ++i) drop(id_of(i));
  {
    SCOPED_TRACE("every vector removed");
    expect_nothing();
  }
}

TEST_F(ExactSearchTest, PairwiseKeepsRepeatsAndDropsUnknownIds) {
  fill(10);
  auto [sims, kept] = _m.pairwise_similarity({id_of(2), "missing", id_of(5), id_of(2)});
  ASSERT_THAT(kept, ElementsAre(id_of(2), id_of(5), id_of(2)));
  ASSERT_EQ(sims.rows, 3u);
  ASSERT_EQ(sims.cols, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(sims.at(i, j), dot(unit(_stored[kept[i]]), unit(_stored[kept[j]])), 1e-5) << i << "," << j;
    }
  }
  EXPECT_NEAR(*_m.similarity_between(id_of(2), id_of(5)), dot(unit(_stored[id_of(2)]), unit(_stored[id_of(5)])),
              1e-6);
  EXPECT_NEAR(*_m.similarity_between(id_of(3), id_of(3)), 1.0, 1e-6);
  EXPECT_FALSE(_m.similarity_between(id_of(3), "missing").has_value());
  _m.add("zero", std::vector<double>(kDim, 0.0));
  EXPECT_EQ(*_m.similarity_between("zero", "zero"), 0.0);
}

// ---- Batch pairwise similarity -------------------------------------------------------

TEST(BatchPairwiseTest, ComputesCosinesWithZeroRowsStayingZero) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> embeddings;
    std::vector<std::vector<float>> expected;
  };
  const std::vector<Case> cases = {
      {"single", {{3, 4}}, {{1}}},
      {"single zero", {{0, 0}}, {{0}}},
      {"same direction, other length", {{1, 2}, {2, 4}}, {{1, 1}, {1, 1}}},
      {"opposite", {{1, 2}, {-3, -6}}, {{1, -1}, {-1, 1}}},
      {"orthogonal with a zero row", {{1, 0}, {0, 0}, {0, 2}}, {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = batch_pairwise_similarity(c.embeddings);
    ASSERT_EQ(m.rows, c.expected.size());
    ASSERT_EQ(m.cols, c.expected.size());
    for (std::size_t i = 0; i < m.rows; ++i) {
      for (std::size_t j = 0; j < m.cols; ++j) EXPECT_NEAR(m.at(i, j), c.expected[i][j], 1e-6) << i << "," << j;
    }
  }
  EXPECT_TRUE(batch_pairwise_similarity({}).empty());
  EXPECT_THROW(batch_pairwise_similarity({{1, 2}, {1, 2, 3}}), InvalidValueError);
}

TEST(BatchPairwiseTest, BlocksJoinIntoTheFullMatrix) {
  std::mt19937 rng(3);
  struct Case {
    std::size_t n;
    std::int64_t block_size;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // (start, rows)
  };
  const std::vector<Case> cases = {
      {1000, 512, {{0, 512}, {512, 488}}},
      {512, 512, {{0, 512}}},
      {4, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {5, 2, {{0, 2}, {2, 2}, {4, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " by " << c.block_size);
    std::vector<std::vector<double>> embeddings;
    for (std::size_t i = 0; i < c.n; ++i) embeddings.push_back(random_vector(rng, 16));
    const auto full = batch_pairwise_similarity(embeddings);
    auto blocks = batch_pairwise_similarity_blocked(embeddings, c.block_size);
    std::vector<std::pair<std::size_t, std::size_t>> shapes;
    while (auto block = blocks.next()) {
      shapes.emplace_back(block->start, block->values.rows);
      ASSERT_EQ(block->values.cols, c.n);
      for (std::size_t r = 0; r < block->values.rows; ++r) {
        for (std::size_t j = 0; j < c.n; ++j) {
          ASSERT_NEAR(block->values.at(r, j), full.at(block->start + r, j), 1e-5);
        }
      }
    }
    EXPECT_EQ(shapes, c.blocks);
  }
}

TEST(BatchPairwiseTest, BlockedReadsTheListOnlyWhenAskedAndRefusesBadInput) {
  const std::vector<std::vector<double>> empty;
  EXPECT_FALSE(batch_pairwise_similarity_blocked(empty).next().has_value());

  const std::vector<std::vector<double>> mixed = {{1, 2}, {1}};
  auto lazy = batch_pairwise_similarity_blocked(mixed);  // creating it reads nothing
  EXPECT_THROW(lazy.next(), InvalidValueError);
  EXPECT_FALSE(lazy.next().has_value());

  const std::vector<std::vector<double>> two = {{1, 0}, {0, 1}};
  auto zero = batch_pairwise_similarity_blocked(two, 0);
  EXPECT_THROW(zero.next(), InvalidValueError);
  EXPECT_FALSE(batch_pairwise_similarity_blocked(two, -1).next().has_value());
}

// ---- Prescans and shared scans ---------------------------------------------------

class PrescanTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = 16;
  static constexpr float kMark = 42.0f;
  std::mt19937 _rng{5};
  EmbeddingMatrix _m;
  NodeIdSet _all;

  void SetUp() override {
    for (int i = 0; i < 900; ++i) {
      // Some rows repeat: equal scores across the store.
      const auto v = i % 97 == 5 ? std::vector<double>(kDim, 1.0) : random_vector(_rng, kDim);
      _m.add(id_of(i), v);
      _all.insert(id_of(i));
    }
  }
  std::vector<float> query() { return to_float(unit(random_vector(_rng, kDim))); }
  static bool marked(const ScoredPairs& pairs) {
    return !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.second == kMark; });
  }
};

// A search over a candidate set covering the store answers the same with
// or without a prescan of its query, bit for bit.
TEST_F(PrescanTest, ASearchAfterAPrescanAnswersAsWithout) {
  for (std::int64_t k : {1, 5, 40, 500, 900, 2000}) {
    SCOPED_TRACE(k);
    const auto q = query();
    const ScoredPairs without = _m.similarity_to_vector(q, &_all, k);
    const ScoredPairs half_without = _m.similarity_to_vector(q, &_all, std::max<std::int64_t>(1, k / 2));
    _m.prescan(q, k);
    EXPECT_EQ(_m.similarity_to_vector(q, &_all, k), without);
    EXPECT_EQ(_m.similarity_to_vector(q, &_all, std::max<std::int64_t>(1, k / 2)), half_without);
  }
}

// The search takes the kept rows only for the same query bits, the same
// form and a scan at least as long, while the matrix is unchanged but for
// rows added after the last one (a row stored again as it was changes
// nothing; rows changed in place are below).
TEST_F(PrescanTest, ASearchTakesAPrescanOnlyWhileItsQueryAndTheMatrixAreUnchanged) {
  struct Case {
    const char* name;
    std::function<void(EmbeddingMatrix&, std::vector<float>& q, std::int64_t& k)> change;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](EmbeddingMatrix&, std::vector<float>&, std::int64_t&) {}, true},
      {"fewer rows wanted", [](EmbeddingMatrix&, std::vector<float>&, std::int64_t& k) { k = 2; }, true},
      {"more rows wanted", [](EmbeddingMatrix&, std::vector<float>&, std::int64_t& k) { k = 60; }, false},
      {"another query", [](EmbeddingMatrix&, std::vector<float>& q, std::int64_t&) { q[3] = std::nextafter(q[3], 2.0f); },
       false},
      {"a node added after the last", [](EmbeddingMatrix& m, std::vector<float>&, std::int64_t&) {
         m.add("new", std::vector<double>(kDim, 0.5));
       }, true},
      {"a vector stored again unchanged", [this](EmbeddingMatrix& m, std::vector<float>&, std::int64_t&) {
         m.add(id_of(7), *_m.get_vector(id_of(7)));
       }, true},
      {"a node added after the last, then stored again", [](EmbeddingMatrix& m, std::vector<float>&, std::int64_t&) {
         m.add("new", std::vector<double>(kDim, 0.5));
         m.add("new", std::vector<double>(kDim, 0.5));
       }, true},
      {"rebuilt", [](EmbeddingMatrix& m, std::vector<float>&, std::int64_t&) { m.rebuild(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingMatrix m;
    NodeIdSet ids = _all;
    for (const auto& id : _all) m.add(id, *_m.get_vector(id));
    auto q = query();
    std::int64_t k = 10;
    m.prescan(q, k);
    ASSERT_EQ(EmbeddingMatrixPeer::kept_prescans(m), 1u);
    EmbeddingMatrixPeer::mark_prescans(m, kMark);
    c.change(m, q, k);
    if (m.has("new")) ids.insert("new");
    const ScoredPairs got = m.similarity_to_vector(q, &ids, k);
    EXPECT_EQ(marked(got), c.taken);
    EXPECT_EQ(m.prescans_taken(), c.taken ? 1u : 0u);
    if (!c.taken) {
      EmbeddingMatrixPeer::drop_prescans(m);
      EXPECT_EQ(got, m.similarity_to_vector(q, &ids, k));
    }
  }
  if (scan::available_isas().size() > 1) {
    const auto q = query();
    {
      scan::ScopedIsaOverride portable(scan::Isa::PORTABLE);
      _m.prescan(q, 10);
    }
    EmbeddingMatrixPeer::mark_prescans(_m, kMark);
    EXPECT_FALSE(marked(_m.similarity_to_vector(q, &_all, 10))) << "a prescan of another form";
  }
}

// Rows added after the last one since a prescan are scanned on their own
// and merged into its rows: the answer is the whole scan's, bit for bit,
// whether they outrank the kept rows, tie with them or fall behind.
TEST_F(PrescanTest, RowsAddedAfterAPrescanAreMergedIntoItsRows) {
  const auto q = query();
  struct Case {
    const char* name;
    std::function<void(EmbeddingMatrix&)> add;
  };
  const std::vector<Case> cases = {
      {"the query itself, first", [&](EmbeddingMatrix& m) { m.add("new", std::vector<float>(q)); }},
      {"copies of stored rows, tied", [&](EmbeddingMatrix& m) {
         for (int i : {5, 102, 7}) m.add("copy-" + std::to_string(i), *m.get_vector(id_of(i)));
       }},
      {"the query's opposite, last", [&](EmbeddingMatrix& m) {
         std::vector<float> v(q);
         for (float& x : v) x = -x;
         m.add("new", v);
       }},
      {"more rows than the search fetches", [&](EmbeddingMatrix& m) {
         std::mt19937 rng(9);
         for (int i = 0; i < 300; ++i) m.add("more-" + std::to_string(i), random_vector(rng, kDim));
       }},
  };
  for (const auto& c : cases) {
    for (std::int64_t k : {1, 10, 950}) {
      SCOPED_TRACE(std::string(c.name) + ", k=" + std::to_string(k));
      EmbeddingMatrix m;
      for (int i = 0; i < 900; ++i) m.add(id_of(i), *_m.get_vector(id_of(i)));
      m.prescan(q, k);
      ASSERT_EQ(EmbeddingMatrixPeer::kept_prescans(m), 1u);
      c.add(m);
      const NodeIdSet ids = m.get_node_ids();
      const ScoredPairs got = m.similarity_to_vector(q, &ids, k);
      EXPECT_EQ(m.prescans_taken(), 1u);
      EmbeddingMatrixPeer::drop_prescans(m);
      EXPECT_EQ(got, m.similarity_to_vector(q, &ids, k));
    }
  }
}

// Rows freed, taken again or given another vector since a prescan are
// scored again on their own and merged into the rows it kept: the answer is
// the whole scan's, bit for bit, whether a changed row was among the kept
// ones, outranks them or falls behind, and with free rows at the prescan
// itself. Once more rows changed than are listed, or after a rebuild, the
// search scans the store instead.
TEST_F(PrescanTest, RowsChangedSinceAPrescanAreScoredAgainAndMergedIn) {
  const auto q = query();
  std::vector<float> opposite(q);
  for (float& x : opposite) x = -x;
  const ScoredPairs best = _m.similarity_to_vector(q, &_all, 0);
  const auto best_id = [&](std::size_t i) { return best.at(i).first; };
  const std::string last_id = best.back().first;
  struct Case {
    const char* name;
    std::function<void(EmbeddingMatrix&)> before;  // ahead of the prescan
    std::function<void(EmbeddingMatrix&)> change;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a kept row freed", {}, [&](EmbeddingMatrix& m) { ASSERT_TRUE(m.remove(best_id(0))); }, true},
      {"the last-ranked row freed", {}, [&](EmbeddingMatrix& m) { ASSERT_TRUE(m.remove(last_id)); }, true},
      {"a kept row freed and taken again by the query itself", {},
       [&](EmbeddingMatrix& m) {
         ASSERT_TRUE(m.remove(best_id(2)));
         m.add("new", std::vector<float>(q));
       },
       true},
      {"a kept row given the opposite vector", {}, [&](EmbeddingMatrix& m) { m.add(best_id(1), opposite); }, true},
      {"the last-ranked row given the query's vector", {}, [&](EmbeddingMatrix& m) { m.add(last_id, q); }, true},
      {"a tie made with a kept row", {},
       [&](EmbeddingMatrix& m) { m.add(best_id(30), *m.get_vector(best_id(3))); }, true},
      {"free rows at the prescan, one taken again after", [&](EmbeddingMatrix& m) {
         for (int i : {4, 40, 400}) ASSERT_TRUE(m.remove(id_of(i)));
       },
       [&](EmbeddingMatrix& m) { m.add("new", std::vector<float>(q)); }, true},
      {"free rows at the prescan, rows added after the last", [&](EmbeddingMatrix& m) {
         for (int i : {4, 40}) ASSERT_TRUE(m.remove(id_of(i)));
       },
       [&](EmbeddingMatrix& m) {
         for (int i = 0; i < 3; ++i) m.add("more-" + std::to_string(i), std::vector<float>(q));
       },
       true},
      {"more changes than are listed", {},
       [&](EmbeddingMatrix& m) {
         for (std::size_t i = 0; i <= EmbeddingMatrix::CHANGED_ROWS_KEPT; ++i) {
           m.add(id_of(static_cast<int>(i % 500)), random_vector(_rng, kDim));
         }
       },
       false},
      {"rebuilt after a row freed", {},
       [&](EmbeddingMatrix& m) {
         ASSERT_TRUE(m.remove(best_id(5)));
         m.rebuild();
       },
       false},
  };
  for (const auto& c : cases) {
    for (std::int64_t k : {1, 10, 950}) {
      SCOPED_TRACE(std::string(c.name) + ", k=" + std::to_string(k));
      EmbeddingMatrix m;
      for (int i = 0; i < 900; ++i) m.add(id_of(i), *_m.get_vector(id_of(i)));
      if (c.before) c.before(m);
      m.prescan(q, k);
      ASSERT_EQ(EmbeddingMatrixPeer::kept_prescans(m), 1u);
      c.change(m);
      const NodeIdSet ids = m.get_node_ids();
      const ScoredPairs got = m.similarity_to_vector(q, &ids, k);
      EXPECT_EQ(m.prescans_taken(), c.taken ? 1u : 0u);
      EmbeddingMatrixPeer::drop_prescans(m);
      EXPECT_EQ(got, m.similarity_to_vector(q, &ids, k));
      // The whole scan itself ranks as the candidate walk does, by score.
      const ScoredPairs walked = m.similarity_to_vector(q, &ids, 0);
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, walked.at(i).second);
    }
  }
}

// No prescan is kept where the shortcut would not run; the slots are
// bounded, a rebuild empties them at the next prescan, and a change in
// place leaves them standing.
TEST_F(PrescanTest, PrescansAreKeptOnlyWhereTheyServeAndInBoundedNumber) {
  const auto q = query();
  _m.prescan(q, 0);
  _m.prescan(q, -2);
  _m.prescan(std::vector<float>(kDim + 1, 0.1f), 5);
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(_m), 0u);
  EmbeddingMatrix empty;
  empty.prescan(q, 5);
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(empty), 0u);

  for (std::size_t i = 0; i < EmbeddingMatrix::PRESCAN_SLOTS + 5; ++i) _m.prescan(query(), 5);
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(_m), EmbeddingMatrix::PRESCAN_SLOTS);
  _m.prescan(q, 5);
  _m.prescan(q, 5);  // kept already
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(_m), EmbeddingMatrix::PRESCAN_SLOTS);
  _m.add("new", std::vector<double>(kDim, 0.5));  // an added row leaves them standing
  _m.prescan(q, 5);
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(_m), EmbeddingMatrix::PRESCAN_SLOTS);
  _m.add(id_of(8), std::vector<double>(kDim, 0.5));  // nor a replaced vector
  ASSERT_TRUE(_m.remove(id_of(3)));                  // nor a free row
  _m.prescan(q, 5);
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(_m), EmbeddingMatrix::PRESCAN_SLOTS);
  _m.rebuild();  // a rebuild does
  _m.prescan(q, 5);
  EXPECT_EQ(EmbeddingMatrixPeer::kept_prescans(_m), 1u);
}

// Searches and prescans from many threads at once, sharing passes as they
// meet, answer what each answers alone; beside a writer they stay safe.
TEST_F(PrescanTest, ConcurrentSearchesAndPrescansAnswerAsAlone) {
  std::vector<std::vector<float>> queries;
  std::vector<ScoredPairs> whole, covered;
  for (int i = 0; i < 6; ++i) {
    queries.push_back(query());
    whole.push_back(_m.similarity_to_vector(queries.back(), nullptr, 3 + i));
    covered.push_back(_m.similarity_to_vector(queries.back(), &_all, 3 + i));
  }
  std::atomic<int> wrong{0};
  std::atomic<bool> writing{false};
  auto reader = [&](int t) {
    for (int call = 0; call < 20; ++call) {
      const auto i = static_cast<std::size_t>((t + call) % 6);
      const std::int64_t k = 3 + static_cast<std::int64_t>(i);
      if (call % 2 == 0) _m.prescan(queries[i], k);
      const bool exact = !writing.load();
      const ScoredPairs a = _m.similarity_to_vector(queries[i], &_all, k);
      const ScoredPairs b = _m.similarity_to_vector(queries[i], nullptr, k);
      if (exact && (a != covered[i] || b != whole[i])) wrong.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(reader, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  writing.store(true);
  threads.clear();
  for (int t = 0; t < 4; ++t) threads.emplace_back(reader, t);
  for (int round = 0; round < 30; ++round) {
    _m.add("extra" + std::to_string(round % 5), random_vector(_rng, kDim));
    if (round % 3 == 0) _m.remove("extra" + std::to_string(round % 5));
  }
  for (auto& t : threads) t.join();
}

// ---- The narrow copy -------------------------------------------------------------

// Stores of a size where the narrow copy is read (the first pass keeps
// thousands of rows, and reads the copy only for a store eight times that),
// each filled in two matrices alike, one of them keeping the copy.
class NarrowRowsTest : public ::testing::Test {
 public:  // the cases' fillers take the fixture
  static constexpr std::size_t kRows = 16000;
  std::mt19937 _rng{11};

  struct Pair {
    EmbeddingMatrix narrow;
    EmbeddingMatrix plain;
    NodeIdSet all;
    void add(const std::string& id, const std::vector<double>& v) {
      narrow.add(id, v);
      plain.add(id, v);
      all.insert(id);
    }
    bool remove(const std::string& id) {
      all.erase(id);
      const bool a = narrow.remove(id);
      const bool b = plain.remove(id);
      EXPECT_EQ(a, b);
      return a;
    }
  };

  // Rows spread over the sphere.
  std::vector<double> spread(std::size_t dim) { return random_vector(_rng, dim); }
  // Rows crowded about one direction, as a sentence model's vectors crowd.
  std::vector<double> crowded(const std::vector<double>& centre, double noise) {
    std::vector<double> v = random_vector(_rng, centre.size());
    for (std::size_t j = 0; j < v.size(); ++j) v[j] = centre[j] + noise * v[j];
    return v;
  }

  // Every search shape a text search makes over the whole store, with the
  // narrow copy and without, bit for bit.
  static void expect_same(Pair& p, const std::vector<float>& q, std::int64_t k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(p.narrow.similarity_to_vector(q, &p.all, k), p.plain.similarity_to_vector(q, &p.all, k));
    p.narrow.prescan(q, k);
    p.plain.prescan(q, k);
    EXPECT_EQ(p.narrow.similarity_to_vector(q, &p.all, k), p.plain.similarity_to_vector(q, &p.all, k));
  }
};

TEST_F(NarrowRowsTest, AnswersAsTheFloatRowsBitForBit) {
  struct Case {
    const char* name;
    std::size_t dim;
    // Fills the pair; returns whether the copy's bound should settle the
    // answers (false: it cannot, and every scan must fall back).
    std::function<bool(NarrowRowsTest&, Pair&)> fill;
  };
  const std::vector<Case> cases = {
      {"spread rows", 24,
       [](NarrowRowsTest& t, Pair& p) {
         for (std::size_t i = 0; i < kRows; ++i) p.add(id_of(static_cast<int>(i)), t.spread(24));
         return true;
       }},
      {"rows crowded about one direction, a length no kernel lane divides", 37,
       [](NarrowRowsTest& t, Pair& p) {
         const std::vector<double> centre = unit(t.spread(37));
         for (std::size_t i = 0; i < kRows; ++i) p.add(id_of(static_cast<int>(i)), t.crowded(centre, 0.01));
         return true;
       }},
      {"rows repeated three times and zero rows: ties rank by row", 16,
       [](NarrowRowsTest& t, Pair& p) {
         std::vector<double> v;
         for (std::size_t i = 0; i < kRows; ++i) {
           if (i % 3 == 0) v = t.spread(16);
           p.add(id_of(static_cast<int>(i)), i % 101 == 7 ? std::vector<double>(16, 0.0) : v);
         }
         return true;
       }},
      // The two clusters set the code step; within each, rows differ by far
      // less than it, so the first pass keeps a near-arbitrary share of the
      // leading cluster and only the fallback finds its best rows.
      {"two clusters, each ranked by differences finer than a code step", 16,
       [](NarrowRowsTest& t, Pair& p) {
         const std::vector<double> a = unit(t.spread(16));
         const std::vector<double> b = unit(t.spread(16));
         for (std::size_t i = 0; i < kRows; ++i) p.add(id_of(static_cast<int>(i)), t.crowded(i % 2 ? a : b, 1e-4));
         return false;
       }},
      {"one row stored again and again: no bound can settle it", 16,
       [](NarrowRowsTest& t, Pair& p) {
         const std::vector<double> v = t.spread(16);
         for (std::size_t i = 0; i < kRows; ++i) p.add(id_of(static_cast<int>(i)), v);
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const bool settles = c.fill(*this, p);
    p.narrow.keep_narrow_rows(true);
    ASSERT_TRUE(p.narrow.has_narrow_rows());
    const std::uint64_t answered = p.narrow.narrow_scans();
    const std::uint64_t fallbacks = p.narrow.narrow_fallbacks();
    for (int probe = 0; probe < 4; ++probe) {
      // A stored row as the query (its own row scores highest), and others.
      const std::vector<float> q = probe == 0 ? *p.plain.get_vector(id_of(1234)) : to_float(unit(spread(c.dim)));
      for (std::int64_t k : {1, 5, 40}) expect_same(p, q, k);
      // More rows than the first pass would keep a share of: the rows alone.
      expect_same(p, q, static_cast<std::int64_t>(kRows));
    }
    if (settles) {
      EXPECT_GT(p.narrow.narrow_scans(), answered);
      EXPECT_EQ(p.narrow.narrow_fallbacks(), fallbacks);
    } else {
      EXPECT_EQ(p.narrow.narrow_scans(), answered);
      EXPECT_GT(p.narrow.narrow_fallbacks(), fallbacks);
    }
  }
}

// Rows removed (freed, then reused), given another vector or added after
// the copy was made are scored from the rows: rows made to match the query
// after the copy must be answered first, as without it.
TEST_F(NarrowRowsTest, RowsChangedSinceTheCopyAreScoredFromTheRows) {
  constexpr std::size_t kDim = 20;
  Pair p;
  const std::vector<double> centre = unit(spread(kDim));
  for (std::size_t i = 0; i < kRows; ++i) p.add(id_of(static_cast<int>(i)), crowded(centre, 0.05));
  p.narrow.keep_narrow_rows(true);
  const std::vector<double> target = crowded(centre, 0.05);
  const std::vector<float> q = to_float(unit(target));
  struct Step {
    const char* name;
    std::function<void(Pair&)> change;
    std::vector<std::string> first;  // the ids the answer must start with
  };
  const std::vector<Step> steps = {
      {"a row given the query's vector", [&](Pair& s) { s.add(id_of(9000), target); }, {id_of(9000)}},
      {"rows removed: their rows lie free and zeroed",
       [&](Pair& s) {
         for (int i = 100; i < 140; ++i) s.remove(id_of(i));
         s.remove(id_of(9000));
       },
       {}},
      {"a new node in a freed row", [&](Pair& s) { s.add("reused", target); }, {"reused"}},
      {"a new node after the last row", [&](Pair& s) { s.add("appended", target); }, {"appended", "reused"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(p);
    // Kept prescans would answer from their own rows, merged with the
    // changed ones: the searches here scan.
    EmbeddingMatrixPeer::drop_prescans(p.narrow);
    EmbeddingMatrixPeer::drop_prescans(p.plain);
    const std::uint64_t answered = p.narrow.narrow_scans();
    for (std::int64_t k : {1, 5, 40}) expect_same(p, q, k);
    EXPECT_GT(p.narrow.narrow_scans(), answered) << "the copy was not read";
    const ScoredPairs got = p.narrow.similarity_to_vector(q, &p.all, 5);
    ASSERT_GE(got.size(), step.first.size());
    for (std::size_t i = 0; i < step.first.size(); ++i) EXPECT_EQ(got[i].first, step.first[i]) << i;
    for (const auto& [id, score] : got) EXPECT_TRUE(p.all.contains(id)) << id << " was removed";
  }
}

// The copy goes when dropped, and one out of date (the rows renumbered by
// a rebuild) is made anew by the next scan, whose answer is the rows'.
TEST_F(NarrowRowsTest, TheCopyIsDroppedOrMadeAnewAndAnswersStayTheRows) {
  constexpr std::size_t kDim = 16;
  Pair p;
  for (std::size_t i = 0; i < kRows; ++i) p.add(id_of(static_cast<int>(i)), spread(kDim));
  EXPECT_FALSE(p.narrow.has_narrow_rows()) << "a copy made unasked";
  p.narrow.keep_narrow_rows(true);
  ASSERT_TRUE(p.narrow.has_narrow_rows());
  for (std::size_t i = 0; i < kRows; i += 50) p.remove(id_of(static_cast<int>(i)));
  p.narrow.rebuild();
  p.plain.rebuild();
  ASSERT_GE(p.narrow.renumberings(), 1u);
  const std::vector<float> q = to_float(unit(spread(kDim)));
  const std::uint64_t answered = p.narrow.narrow_scans();
  expect_same(p, q, 10);
  EXPECT_GT(p.narrow.narrow_scans(), answered);
  EXPECT_TRUE(p.narrow.has_narrow_rows());
  p.narrow.keep_narrow_rows(false);
  EXPECT_FALSE(p.narrow.has_narrow_rows());
  const std::uint64_t before = p.narrow.narrow_scans();
  expect_same(p, q, 10);
  EXPECT_EQ(p.narrow.narrow_scans(), before) << "a dropped copy was read";
  EXPECT_FALSE(p.narrow.has_narrow_rows()) << "a dropped copy was made again";
}

// Searches, prescans, appends and removals side by side with the copy
// kept: every answer lists live rows in the float rows' order with their
// float scores (the rows the search saw are a moment's; the scores and
// order are the rows' own).
TEST_F(NarrowRowsTest, ScansBesideAddsAndRemovalsAnswerFromTheRows) {
  constexpr std::size_t kDim = 16;
  EmbeddingMatrix m;
  NodeIdSet all;
  std::vector<std::vector<double>> vectors;
  for (std::size_t i = 0; i < kRows + 2000; ++i) vectors.push_back(spread(kDim));
  for (std::size_t i = 0; i < kRows; ++i) {
    m.add(id_of(static_cast<int>(i)), vectors[i]);
    all.insert(id_of(static_cast<int>(i)));
  }
  // Room ahead, so the adds go in beside the scans.
  m.reserve(kRows + 4000);
  for (std::size_t i = kRows; i < kRows + 2000; ++i) all.insert(id_of(static_cast<int>(i)));
  m.keep_narrow_rows(true);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::size_t i = kRows; i < kRows + 2000 && !stop; ++i) {
      m.add(id_of(static_cast<int>(i)), vectors[i]);
      if (i % 5 == 0) m.remove(id_of(static_cast<int>(i - kRows)));
    }
  });
  std::vector<std::thread> readers;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < 30; ++i) {
        const std::vector<float> q = to_float(unit(random_vector(rng, kDim)));
        if (i % 2 == 0) m.prescan(q, 5);
        const ScoredPairs got = m.similarity_to_vector(q, &all, 5);
        for (std::size_t j = 0; j < got.size(); ++j) {
          const auto v = m.get_vector(got[j].first);
          const bool ordered = j == 0 || got[j - 1].second >= got[j].second;
          // A node removed after the search may have no vector left.
          const bool scored = !v || static_cast<double>(scan::dot(scan::active_isa(), v->data(), q.data(), kDim)) ==
                                        got[j].second;
          if (!ordered || !scored) {
            std::lock_guard lock(failures_mutex);
            failures.push_back(got[j].first);
          }
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " answers out of order or off their rows' scores";
  EXPECT_GT(m.narrow_scans(), 0u);
}

}  // namespace
}  // namespace vorna::embeddings
