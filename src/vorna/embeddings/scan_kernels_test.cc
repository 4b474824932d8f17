#include "vorna/embeddings/scan_kernels.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/thread.h"

namespace vorna::embeddings::scan {
namespace {

// Rows and a query whose every product and partial sum is exact in float32
// (multiples of 1/64, small sums), so every instruction set must give the
// very same scores, bit for bit, and many rows tie.
struct CoarseData {
  std::size_t n;
  std::size_t dim;
  std::vector<float> rows;
  std::vector<float> query;
};

CoarseData coarse(std::size_t n, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(-3, 3);
  CoarseData d{n, dim, std::vector<float>(n * dim), std::vector<float>(dim)};
  for (auto& x : d.rows) x = static_cast<float>(pick(rng)) / 8.0f;
  for (auto& x : d.query) x = static_cast<float>(pick(rng)) / 8.0f;
  // Exact duplicates spread over the block: ties across block edges.
  for (std::size_t r = 5; r < n; r += 37) std::copy_n(d.rows.begin(), dim, d.rows.begin() + r * dim);
  return d;
}

// The ranking worked out in double: exact for coarse data.
std::vector<Hit> reference(const std::vector<float>& rows, std::size_t n, std::size_t dim,
                           const std::vector<float>& q, std::size_t k, const RowFilter& keep = {}) {
  std::vector<Hit> all;
  for (std::size_t r = 0; r < n; ++r) {
    if (keep && !keep(r)) continue;
    double s = 0.0;
    for (std::size_t j = 0; j < dim; ++j) s += static_cast<double>(rows[r * dim + j]) * q[j];
    all.push_back({static_cast<float>(s), r});
  }
  std::sort(all.begin(), all.end(), ranks_before);
  if (k < all.size()) all.resize(k);
  return all;
}

void expect_same_hits(const std::vector<Hit>& got, const std::vector<Hit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index, want[i].index) << "rank " << i;
    // NaN rows rank last in both; NaN compares unequal to itself.
    if (std::isnan(got[i].score) && std::isnan(want[i].score)) continue;
    EXPECT_EQ(got[i].score, want[i].score) << "rank " << i;
  }
}

TEST(ScanKernelsTest, PortableIsAlwaysThereAndOverridesNestAndRefuseWhatIsMissing) {
  const auto isas = available_isas();
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(isas.front(), Isa::PORTABLE);
  const Isa best = active_isa();
  EXPECT_EQ(best, isas.back()) << "the widest available form is used";
  {
    ScopedIsaOverride outer(Isa::PORTABLE);
    EXPECT_EQ(active_isa(), Isa::PORTABLE);
    {
      ScopedIsaOverride inner(isas.back());
      EXPECT_EQ(active_isa(), isas.back());
    }
    EXPECT_EQ(active_isa(), Isa::PORTABLE);
  }
  EXPECT_EQ(active_isa(), best);
  for (Isa isa : {Isa::AVX2, Isa::AVX512}) {
    if (!isa_available(isa)) {
      EXPECT_THROW(ScopedIsaOverride{isa}, InvalidValueError) << isa_name(isa);
    }
  }
}

// Every form against the exact ranking, over sizes on and off the block and
// vector widths, selections from one row to more rows than there are, and a
// row filter.
TEST(ScanKernelsTest, EveryFormRanksLikeTheExactReference) {
  struct Case {
    std::size_t n, dim, k;
  };
  const Case cases[] = {
      {1, 1, 1},     {3, 7, 10},    {63, 8, 5},     {64, 15, 1},     {65, 16, 3},   {130, 17, 129},
      {130, 17, 130}, {131, 31, 500}, {1000, 33, 10}, {1000, 384, 1},  {2049, 385, 40}, {4100, 24, 0},
      {700, 9, 700 / 16 - 1},  // the largest selection that still keeps a heap
  };
  const RowFilter odd = [](std::size_t r) { return r % 2 == 1; };
  for (Isa isa : available_isas()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " n=" + std::to_string(c.n) + " dim=" + std::to_string(c.dim) +
                   " k=" + std::to_string(c.k));
      const CoarseData d = coarse(c.n, c.dim, static_cast<unsigned>(c.n * 31 + c.dim));
      expect_same_hits(top_k_rows(isa, d.rows.data(), c.n, c.dim, d.query.data(), c.k),
                       reference(d.rows, c.n, c.dim, d.query, c.k));
      expect_same_hits(top_k_rows(isa, d.rows.data(), c.n, c.dim, d.query.data(), c.k, odd),
                       reference(d.rows, c.n, c.dim, d.query, c.k, odd));

      std::vector<const float*> ptrs;
      for (std::size_t r = c.n; r-- > 0;) ptrs.push_back(d.rows.data() + r * c.dim);  // reversed
      std::vector<float> scores(c.n);
      dot_rows(isa, ptrs.data(), ptrs.size(), c.dim, d.query.data(), scores.data());
      for (std::size_t i = 0; i < c.n; ++i) {
        ASSERT_EQ(scores[i], dot(isa, ptrs[i], d.query.data(), c.dim)) << "row " << c.n - 1 - i;
      }
    }
  }
}

// Real-valued data rounds differently in each form: the scores agree to
// float precision, and the selection differs at most where scores do.
TEST(ScanKernelsTest, EveryFormAgreesWithThePortableOneOnRealData) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  for (std::size_t dim : {5u, 384u, 390u}) {
    const std::size_t n = 3000;
    std::vector<float> rows(n * dim), q(dim);
    for (auto& x : rows) x = dist(rng);
    for (auto& x : q) x = dist(rng);
    const auto portable = top_k_rows(Isa::PORTABLE, rows.data(), n, dim, q.data(), 25);
    for (Isa isa : available_isas()) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " dim=" + std::to_string(dim));
      const auto got = top_k_rows(isa, rows.data(), n, dim, q.data(), 25);
      ASSERT_EQ(got.size(), portable.size());
      const float tol = 1e-5f * static_cast<float>(dim);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].score, portable[i].score, tol) << "rank " << i;
        if (got[i].index != portable[i].index) {
          EXPECT_NEAR(got[i].score, portable[i].score, tol) << "only near-ties may swap";
        } else {
          const float* row = rows.data() + got[i].index * dim;
          EXPECT_NEAR(got[i].score, dot(Isa::PORTABLE, row, q.data(), dim), tol);
        }
      }
    }
  }
}

// Real-valued data, where the order of the additions shows in the last
// bits: within one form, a row scores the same bit for bit whether a fused
// scan reads it in its block (with a heap or with a full selection, with or
// without a filter), a pointer list reads it, or dot() alone does. Row
// counts cross the scan's row blocks; lengths cross every vector width.
TEST(ScanKernelsTest, EveryFormScoresARowTheSameOnEveryPath) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  const RowFilter odd = [](std::size_t r) { return r % 2 == 1; };
  for (std::size_t dim : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 33u, 384u, 385u, 390u}) {
    for (std::size_t n : {3u, 64u, 131u, 300u}) {
      std::vector<float> rows(n * dim), q(dim);
      for (auto& x : rows) x = dist(rng);
      for (auto& x : q) x = dist(rng);
      std::vector<const float*> ptrs;
      for (std::size_t r = 0; r < n; ++r) ptrs.push_back(rows.data() + r * dim);
      for (Isa isa : available_isas()) {
        SCOPED_TRACE(std::string(isa_name(isa)) + " n=" + std::to_string(n) + " dim=" + std::to_string(dim));
        std::vector<float> alone(n), listed(n);
        for (std::size_t r = 0; r < n; ++r) alone[r] = dot(isa, ptrs[r], q.data(), dim);
        dot_rows(isa, ptrs.data(), n, dim, q.data(), listed.data());
        EXPECT_EQ(listed, alone);

        const auto every = top_k_rows(isa, rows.data(), n, dim, q.data(), n);
        ASSERT_EQ(every.size(), n);
        for (const Hit& hit : every) ASSERT_EQ(hit.score, alone[hit.index]) << "row " << hit.index;
        // One row, the largest selection kept in a heap, half the rows.
        for (std::size_t k : {std::size_t{1}, n / 16 - (n >= 32 ? 1 : 0), n / 2}) {
          if (k == 0) continue;
          const auto best = top_k_rows(isa, rows.data(), n, dim, q.data(), k);
          expect_same_hits(best, std::vector<Hit>(every.begin(), every.begin() + static_cast<std::ptrdiff_t>(k)));
        }
        for (const Hit& hit : top_k_rows(isa, rows.data(), n, dim, q.data(), 2, odd)) {
          EXPECT_TRUE(odd(hit.index));
          EXPECT_EQ(hit.score, alone[hit.index]) << "row " << hit.index;
        }
      }
    }
  }
}

// The graph's distance over lengths around every unrolled step and tail.
TEST(ScanKernelsTest, EveryDistanceFormIsOneMinusTheDotProduct) {
  std::mt19937 rng(9);
  std::normal_distribution<float> dist;
  for (std::size_t dim : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 384u, 385u}) {
    std::vector<float> a(dim), b(dim);
    for (auto& x : a) x = dist(rng);
    for (auto& x : b) x = dist(rng);
    double exact = 0.0;
    for (std::size_t i = 0; i < dim; ++i) exact += static_cast<double>(a[i]) * b[i];
    for (Isa isa : available_isas()) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " dim=" + std::to_string(dim));
      EXPECT_NEAR(inner_product_distance(isa)(a.data(), b.data(), &dim), 1.0 - exact, 1e-5 * static_cast<double>(dim));
    }
  }
}

TEST(ScanKernelsTest, NanScoresRankAsMinusInfinity) {
  const std::size_t dim = 3;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Row scores against the query (1, 0, 0): 0.5, NaN, inf, -inf, 0.5, NaN, 2.
  std::vector<float> rows = {0.5f, 0, 0, nan, 0, 0, inf, 0, 0, -inf, 0, 0, 0.5f, 0, 0, nan, 0, 0, 2, 0, 0};
  const std::size_t n = rows.size() / dim;
  // Many zero rows after them, so that the heap path runs too.
  rows.resize(200 * dim, 0.0f);
  const std::vector<float> q = {1, 0, 0};
  for (Isa isa : available_isas()) {
    for (std::size_t total : {n, std::size_t{200}}) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " rows=" + std::to_string(total));
      const auto got = top_k_rows(isa, rows.data(), total, dim, q.data(), total == n ? n : 5);
      std::vector<std::size_t> order;
      for (const auto& h : got) order.push_back(h.index);
      if (total == n) {
        EXPECT_EQ(order, (std::vector<std::size_t>{2, 6, 0, 4, 1, 3, 5}));
      } else {
        EXPECT_EQ(order, (std::vector<std::size_t>{2, 6, 0, 4, 7}));
      }
    }
  }
  const std::vector<float> scores = {1, nan, 3, 1, -inf};
  std::vector<std::size_t> order;
  for (const auto& h : top_k_scores(scores.data(), scores.size(), 10)) order.push_back(h.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 3, 1, 4}));
  EXPECT_TRUE(top_k_scores(scores.data(), scores.size(), 0).empty());
  EXPECT_TRUE(top_k_rows(Isa::PORTABLE, rows.data(), 0, dim, q.data(), 3).empty());
}

// A scan split into ranges on several threads answers the very list one
// pass answers: ties across range edges, NaN rows, a filter, every k.
TEST(ScanKernelsTest, ASplitScanAnswersWhatOnePassAnswers) {
  CoarseData d = coarse(1000, 24, 21);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t r = 3; r < d.n; r += 101) d.rows[r * d.dim] = nan;
  const RowFilter not_seven = [](std::size_t r) { return r % 7 != 0; };
  for (Isa isa : available_isas()) {
    for (const RowFilter* keep : {static_cast<const RowFilter*>(nullptr), &not_seven}) {
      for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{61}, std::size_t{62}, std::size_t{500},
                            d.n, d.n + 5}) {
        const RowFilter filter = keep ? *keep : RowFilter{};
        const auto one = top_k_rows_in_parts(isa, d.rows.data(), d.n, d.dim, d.query.data(), k, 1, filter);
        // An answer may be kept long after its scan (the matrix keeps its
        // last ones): it holds room for its hits alone, not for every row
        // or part it was chosen from.
        EXPECT_EQ(one.capacity(), one.size()) << isa_name(isa) << " k=" << k;
        for (std::size_t parts : {2u, 3u, 7u, 16u, 5000u}) {
          SCOPED_TRACE(std::string(isa_name(isa)) + " k=" + std::to_string(k) + " parts=" + std::to_string(parts) +
                       (keep ? " filtered" : ""));
          const auto split = top_k_rows_in_parts(isa, d.rows.data(), d.n, d.dim, d.query.data(), k, parts, filter);
          expect_same_hits(split, one);
          EXPECT_EQ(split.capacity(), split.size());
        }
      }
    }
  }
  // Small blocks stay on the calling thread; large ones use at most every core.
  EXPECT_EQ(scan_parts(5'000, 384), 1u);
  EXPECT_EQ(scan_parts(10'000, 384), 1u);
  const std::size_t cores = usable_cores();
  EXPECT_EQ(scan_parts(21'846, 384), std::min<std::size_t>(4, cores));  // 32 MiB
  EXPECT_GE(scan_parts(1'000'000, 384), std::min<std::size_t>(2, cores));
  EXPECT_LE(scan_parts(100'000'000, 384), cores);
}

// A process pinned to one core scans on that core alone, however many the
// machine has.
TEST(ScanPartsTest, APinnedProcessScansOnTheCoresItMayUse) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &before)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned_cores = usable_cores();
  const std::size_t pinned_parts = scan_parts(100'000'000, 384);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned_cores, 1u);
  EXPECT_EQ(pinned_parts, 1u);
}

}  // namespace
}  // namespace vorna::embeddings::scan

namespace vorna::embeddings::scan {
namespace {

// Normally distributed rows and query: inexact scores, so equal answers
// mean the very same operations in the same order.
CoarseData fine(std::size_t n, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  CoarseData d{n, dim, std::vector<float>(n * dim), std::vector<float>(dim)};
  for (auto& x : d.rows) x = dist(rng);
  for (auto& x : d.query) x = dist(rng);
  for (std::size_t r = 9; r < n; r += 53) std::copy_n(d.rows.begin() + dim, dim, d.rows.begin() + r * dim);
  return d;
}

std::vector<float> random_query(std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> q(dim);
  for (auto& x : q) x = dist(rng);
  return q;
}

const RowFilter& not_seven() {
  static const RowFilter keep = [](std::size_t r) { return r % 7 != 0; };
  return keep;
}

const RowFilter& even_rows() {
  static const RowFilter keep = [](std::size_t r) { return r % 2 == 0; };
  return keep;
}

// One query of a test: its own vector, k, filter and form.
struct Spec {
  Isa isa;
  std::vector<float> query;
  std::size_t k;
  const RowFilter* keep;
};

std::vector<Hit> alone(const CoarseData& d, const Spec& s) {
  return top_k_rows_in_parts(s.isa, d.rows.data(), d.n, d.dim, s.query.data(), s.k, 1,
                             s.keep != nullptr ? *s.keep : RowFilter{});
}

// A mix of forms, k from none to past every row, filters, and a query of
// NaN (every score NaN: the ranking is the row order).
std::vector<Spec> mixed_specs(const CoarseData& d) {
  std::vector<Spec> specs;
  const std::vector<Isa> isas = available_isas();
  const std::size_t ks[] = {0, 1, 10, 61, 62, 500, d.n, d.n + 5};
  const RowFilter* filters[] = {nullptr, &not_seven(), &even_rows()};
  unsigned seed = 100;
  for (std::size_t i = 0; i < std::size(ks); ++i) {
    std::vector<float> q = i == 0 ? d.query : random_query(d.dim, ++seed);
    specs.push_back({isas[i % isas.size()], std::move(q), ks[i], filters[i % 3]});
  }
  specs.push_back({isas.back(), d.query, 10, nullptr});  // the same query twice in one pass
  specs.push_back({Isa::PORTABLE, std::vector<float>(d.dim, std::numeric_limits<float>::quiet_NaN()), 7, nullptr});
  return specs;
}

void expect_specs_answered(const CoarseData& d, const std::vector<Spec>& specs,
                           const std::vector<std::vector<Hit>>& got) {
  ASSERT_EQ(got.size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i) + " " + std::string(isa_name(specs[i].isa)) +
                 " k=" + std::to_string(specs[i].k) + (specs[i].keep != nullptr ? " filtered" : ""));
    expect_same_hits(got[i], alone(d, specs[i]));
  }
}

// Queries of one form are scored together in a shared pass, in tiles of a
// few rows by four queries (and the rows and queries left over), as many
// queries as a group holds at once. Every row's score must
// still be the one a scan alone gives, bit for bit, for lengths around every
// vector width and tail, row counts that leave each number of rows over a
// tile, inside the first block and after whole ones, forms interleaved in
// the pass, and counts that leave each number of queries over, and that
// fill a group and spill into the next.
TEST(ScanKernelsTest, QueriesScoredFourAtATimeScoreEveryRowAsAlone) {
  std::mt19937 rng(29);
  std::normal_distribution<float> dist;
  const std::vector<Isa> isas = available_isas();
  for (std::size_t dim : {1u, 7u, 8u, 9u, 16u, 17u, 24u, 31u, 37u, 384u, 390u}) {
    for (std::size_t n : {1u, 2u, 3u, 6u, 129u, 130u, 131u}) {
      std::vector<float> rows(n * dim);
      for (auto& x : rows) x = dist(rng);
      for (std::size_t per_form : {2u, 3u, 4u, 5u, 6u, 7u, 9u, 16u, 17u}) {
        std::vector<std::vector<float>> vectors;
        std::vector<SharedQuery> queries;
        for (std::size_t i = 0; i < per_form * isas.size(); ++i) {
          vectors.emplace_back(dim);
          for (auto& x : vectors.back()) x = dist(rng);
        }
        for (std::size_t i = 0; i < vectors.size(); ++i) {
          const std::size_t k = i % 5 == 4 ? 2 : n;  // a short heap now and then, else every row
          queries.push_back({isas[i % isas.size()], vectors[i].data(), k, i % 7 == 3 ? &not_seven() : nullptr});
        }
        for (std::size_t parts : {1u, 2u}) {
          const auto together = top_k_rows_together_in_parts(rows.data(), n, dim, queries, parts);
          ASSERT_EQ(together.size(), queries.size());
          for (std::size_t i = 0; i < queries.size(); ++i) {
            SCOPED_TRACE(std::string(isa_name(queries[i].isa)) + " dim=" + std::to_string(dim) + " n=" +
                         std::to_string(n) + " queries=" + std::to_string(queries.size()) + " query " +
                         std::to_string(i) + " parts=" + std::to_string(parts));
            const RowFilter keep = queries[i].keep != nullptr ? *queries[i].keep : RowFilter{};
            expect_same_hits(together[i], top_k_rows_in_parts(queries[i].isa, rows.data(), n, dim,
                                                              queries[i].query, queries[i].k, 1, keep));
          }
        }
      }
    }
  }
}

// Queries scanned together in one pass get the very list each gets alone:
// ties and NaN rows, exact and inexact data, filters, every k, one range or
// split across threads.
TEST(ScanKernelsTest, QueriesScannedTogetherAnswerWhatEachAnswersAlone) {
  CoarseData coarse_data = coarse(1000, 24, 21);
  for (std::size_t r = 3; r < coarse_data.n; r += 101) coarse_data.rows[r * coarse_data.dim] =
      std::numeric_limits<float>::quiet_NaN();
  const CoarseData fine_data = fine(700, 37, 5);  // an odd length: every form's tail
  for (const CoarseData* d : {static_cast<const CoarseData*>(&coarse_data), &fine_data}) {
    const std::vector<Spec> specs = mixed_specs(*d);
    std::vector<SharedQuery> queries;
    for (const Spec& s : specs) queries.push_back({s.isa, s.query.data(), s.k, s.keep});
    for (std::size_t parts : {1u, 2u, 7u, 5000u}) {
      SCOPED_TRACE("dim " + std::to_string(d->dim) + " parts=" + std::to_string(parts));
      expect_specs_answered(*d, specs, top_k_rows_together_in_parts(d->rows.data(), d->n, d->dim, queries, parts));
    }
    EXPECT_EQ(top_k_rows_together(d->rows.data(), d->n, d->dim, queries).size(), specs.size());
  }
  EXPECT_TRUE(top_k_rows_together(coarse_data.rows.data(), coarse_data.n, coarse_data.dim, {}).empty());
}

// Shares of about 192 rows of 40 floats: the blocks of the tests below
// are cut into many shares, the last one shorter.
constexpr std::size_t SMALL_SHARE_BYTES = 3 * 64 * 40 * sizeof(float);

// Runs a scan of `combiner` that stops inside its first share, at the first
// row its filter is asked about, until release() (or a minute) has passed.
class HeldScan {
 public:
  // Over the first `rows` rows of `d` (0: all of them).
  HeldScan(ScanCombiner& combiner, const CoarseData& d, std::size_t rows = 0)
      : _thread([this, &combiner, &d, rows] {
          const RowFilter hold = [&](std::size_t) {
            if (!_inside.exchange(true)) {
              std::unique_lock lock(_mutex);
              _released.wait_for(lock, std::chrono::minutes(1), [&] { return _release; });
            }
            return true;
          };
          result = combiner.top_k_rows(Isa::PORTABLE, d.rows.data(), rows != 0 ? rows : d.n, d.dim, d.query.data(),
                                       5, hold);
        }) {
    while (!_inside.load()) std::this_thread::yield();
  }
  void release() {
    {
      std::lock_guard lock(_mutex);
      _release = true;
    }
    _released.notify_all();
  }
  void join() { _thread.join(); }
  std::vector<Hit> result;

 private:
  std::atomic<bool> _inside{false};
  std::mutex _mutex;
  std::condition_variable _released;
  bool _release = false;
  std::thread _thread;
};

// Scans that arrive while one runs join it at once: each is scored with it
// on its remaining shares and answered, as alone, while the first one is
// still held inside its first share. A scan for no rows answers at once
// without joining; a scan of another block goes alone beside the ring.
TEST(ScanCombinerTest, ScansArrivingDuringAScanJoinItAtOnceAndAnswerAsAlone) {
  if (usable_cores() < 2) GTEST_SKIP() << "a joining scan needs a core beside the held one";
  const CoarseData d = fine(3000, 40, 9);
  const CoarseData other = fine(500, 40, 10);
  const std::vector<Spec> specs = mixed_specs(d);
  const Spec other_spec{Isa::PORTABLE, other.query, 4, nullptr};
  ScanCombiner combiner(SMALL_SHARE_BYTES);
  const auto joining = static_cast<std::size_t>(
      std::count_if(specs.begin(), specs.end(), [](const Spec& s) { return s.k > 0; }));
  std::vector<std::vector<Hit>> got(specs.size());
  std::vector<Hit> other_got;
  std::atomic<std::size_t> answered{0};
  HeldScan first(combiner, d);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    callers.emplace_back([&, i] {
      const Spec& s = specs[i];
      got[i] = combiner.top_k_rows(s.isa, d.rows.data(), d.n, d.dim, s.query.data(), s.k,
                                   s.keep != nullptr ? *s.keep : RowFilter{});
      answered.fetch_add(1);
    });
  }
  callers.emplace_back([&] {
    other_got = combiner.top_k_rows(Isa::PORTABLE, other.rows.data(), other.n, other.dim, other.query.data(), 4);
    answered.fetch_add(1);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < callers.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(answered.load(), callers.size()) << "scans waited for the held one";
  EXPECT_EQ(combiner.scanning(), 1u);
  first.release();
  for (auto& t : callers) t.join();
  first.join();

  expect_specs_answered(d, specs, got);
  expect_same_hits(other_got, alone(other, other_spec));
  expect_same_hits(first.result, alone(d, {Isa::PORTABLE, d.query, 5, nullptr}));
  // The held scan shared its later shares with the first to join; a scan
  // that joined once the others' shares were all handed out went round alone.
  const std::uint64_t shared = combiner.shared_scans();
  EXPECT_GE(shared, 2u);
  EXPECT_LE(shared, joining + 1);
  EXPECT_EQ(combiner.scanning(), 0u);

  // A scan alone afterwards: its own answer, shared with none.
  expect_same_hits(combiner.top_k_rows(Isa::PORTABLE, d.rows.data(), d.n, d.dim, d.query.data(), 3),
                   alone(d, {Isa::PORTABLE, d.query, 3, nullptr}));
  EXPECT_EQ(combiner.shared_scans(), shared);
}

// Scans of the same block with rows appended after the ring's last one
// join the ring while it runs, held inside its first share, and answer as a
// lone scan of all their rows: the rows after the ring's, scored alone, are
// merged in by the one ranking, ties and filters included.
TEST(ScanCombinerTest, ScansOverRowsAppendedSinceTheRingBeganJoinItAndAnswerAsAlone) {
  if (usable_cores() < 2) GTEST_SKIP() << "a joining scan needs a core beside the held one";
  const CoarseData d = fine(3300, 40, 12);
  constexpr std::size_t kRing = 3000;
  const RowFilter odd_rows = [](std::size_t row) { return row % 2 == 1; };
  struct Case {
    std::size_t rows;
    std::size_t k;
    const RowFilter* keep;
  };
  // fine() repeats row 1 every 53 rows, on both sides of the ring's end.
  const std::vector<Case> cases = {{kRing + 1, 5, nullptr}, {kRing + 37, 40, nullptr}, {kRing + 300, 3300, nullptr},
                                   {kRing + 300, 9, &odd_rows}, {kRing + 53, 1, nullptr}};
  ScanCombiner combiner(SMALL_SHARE_BYTES);
  std::vector<std::vector<Hit>> got(cases.size());
  std::atomic<std::size_t> answered{0};
  HeldScan first(combiner, d, kRing);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    callers.emplace_back([&, i] {
      const Case& c = cases[i];
      got[i] = combiner.top_k_rows(Isa::PORTABLE, d.rows.data(), c.rows, d.dim, d.query.data(), c.k,
                                   c.keep != nullptr ? *c.keep : RowFilter{});
      answered.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < callers.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(answered.load(), callers.size()) << "scans waited for the held one";
  first.release();
  for (auto& t : callers) t.join();
  first.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].rows);
    SCOPED_TRACE(cases[i].k);
    const Case& c = cases[i];
    expect_same_hits(got[i], top_k_rows(Isa::PORTABLE, d.rows.data(), c.rows, d.dim, d.query.data(), c.k,
                                        c.keep != nullptr ? *c.keep : RowFilter{}));
  }
  expect_same_hits(first.result, top_k_rows(Isa::PORTABLE, d.rows.data(), kRing, d.dim, d.query.data(), 5));
  EXPECT_GE(combiner.shared_scans(), 2u) << "the longer scans went alone";
}

// A scan whose filter throws fails alone or in the ring, the scans scored
// with it still get their answers, and the next scans run.
TEST(ScanCombinerTest, AFailingScanFailsAloneAndTheCombinerGoesOn) {
  if (usable_cores() < 2) GTEST_SKIP() << "a joining scan needs a core beside the held one";
  const CoarseData d = fine(2000, 40, 3);
  const RowFilter refuse = [](std::size_t) -> bool { throw InvalidValueError("refused"); };
  ScanCombiner combiner(SMALL_SHARE_BYTES);
  EXPECT_THROW(combiner.top_k_rows(Isa::PORTABLE, d.rows.data(), d.n, d.dim, d.query.data(), 5, refuse),
               InvalidValueError);

  const Spec good{Isa::PORTABLE, random_query(d.dim, 4), 8, nullptr};
  std::vector<Hit> good_got;
  std::atomic<bool> refused{false};
  {
    HeldScan first(combiner, d);
    std::thread failing([&] {
      try {
        combiner.top_k_rows(Isa::PORTABLE, d.rows.data(), d.n, d.dim, d.query.data(), 5, refuse);
      } catch (const InvalidValueError&) {
        refused = true;
      }
    });
    std::thread answering(
        [&] { good_got = combiner.top_k_rows(good.isa, d.rows.data(), d.n, d.dim, good.query.data(), good.k); });
    failing.join();
    answering.join();
    first.release();
    first.join();
    expect_same_hits(first.result, alone(d, {Isa::PORTABLE, d.query, 5, nullptr}));
  }
  EXPECT_TRUE(refused);
  expect_same_hits(good_got, alone(d, good));
  EXPECT_EQ(combiner.scanning(), 0u);
  expect_same_hits(combiner.top_k_rows(good.isa, d.rows.data(), d.n, d.dim, good.query.data(), good.k),
                   alone(d, good));
}

// A scan that joins a ring goes round to the share it joined at, so the
// first shares of the block are scored last for it, once the later shares
// have told it how high its k-th score lies at the least: rows of the first
// shares that only tie that score still rank first by their lower index, and
// are answered as a lone scan answers them.
TEST(ScanCombinerTest, AJoiningScanKeepsTiesOfItsFirstSharesScoredLast) {
  if (usable_cores() < 2) GTEST_SKIP() << "a joining scan needs a core beside the held one";
  const RowFilter odd_rows = [](std::size_t row) { return row % 2 == 1; };
  const auto same_rows = [](std::size_t n, std::size_t dim) {
    CoarseData d = fine(n, dim, 21);
    for (std::size_t r = 1; r < n; ++r) std::copy_n(d.rows.begin(), dim, d.rows.begin() + r * dim);
    return d;
  };
  const auto rising = [](std::size_t n, std::size_t dim) {
    // Every row a multiple of the query, larger further on, in runs of
    // seven equal rows that straddle the shares' edges.
    CoarseData d = fine(n, dim, 22);
    for (std::size_t r = 0; r < n; ++r) {
      const float scale = static_cast<float>(r / 7) / 64.0f;
      for (std::size_t j = 0; j < dim; ++j) d.rows[r * dim + j] = d.query[j] * scale;
    }
    return d;
  };
  struct Case {
    const char* name;
    CoarseData d;
    std::size_t k;
    const RowFilter* keep;
  };
  const Case cases[] = {
      {"every row ties", same_rows(2000, 40), 5, nullptr},
      {"every row ties, even rows refused", same_rows(2000, 40), 7, &odd_rows},
      {"a tie nearly the size of a share", same_rows(2000, 40), 192, nullptr},
      {"scores rise along the block", rising(2000, 40), 12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spec spec{Isa::PORTABLE, c.d.query, c.k, c.keep};
    ScanCombiner combiner(SMALL_SHARE_BYTES);
    HeldScan first(combiner, c.d);
    const std::vector<Hit> got = combiner.top_k_rows(spec.isa, c.d.rows.data(), c.d.n, c.d.dim, spec.query.data(),
                                                     spec.k, c.keep != nullptr ? *c.keep : RowFilter{});
    first.release();
    first.join();
    expect_same_hits(got, alone(c.d, spec));
    expect_same_hits(first.result, alone(c.d, {Isa::PORTABLE, c.d.query, 5, nullptr}));
    EXPECT_EQ(combiner.shared_scans(), 2u);
  }
}

// Many callers at once, alone or in shared passes as they happen to
// arrive: each gets the answer of its own scan alone.
TEST(ScanCombinerTest, ManyConcurrentCallersEachGetTheirOwnAnswer) {
  const CoarseData d = fine(2500, 24, 17);
  const std::vector<Spec> specs = mixed_specs(d);
  std::vector<std::vector<Hit>> expected;
  for (const Spec& s : specs) expected.push_back(alone(d, s));
  for (const std::size_t share_bytes : {SMALL_SHARE_BYTES, SHARED_CHUNK_BYTES}) {
    SCOPED_TRACE("share of " + std::to_string(share_bytes) + " bytes");
    ScanCombiner combiner(share_bytes);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (std::size_t call = 0; call < 25; ++call) {
          const std::size_t i = (t * 7 + call) % specs.size();
          const Spec& s = specs[i];
          const auto got = combiner.top_k_rows(s.isa, d.rows.data(), d.n, d.dim, s.query.data(), s.k,
                                               s.keep != nullptr ? *s.keep : RowFilter{});
          bool same = got.size() == expected[i].size();
          for (std::size_t j = 0; same && j < got.size(); ++j) {
            same = got[j].index == expected[i][j].index &&
                   (got[j].score == expected[i][j].score ||
                    (std::isnan(got[j].score) && std::isnan(expected[i][j].score)));
          }
          if (!same) wrong.fetch_add(1);
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(combiner.scanning(), 0u);
  }
}

// A block large enough for a lone scan to split across threads: callers
// arriving together and one by one share the ring with its scan threads,
// each answered as alone.
TEST(ScanCombinerTest, ScansOfABlockThatSplitsAcrossThreadsAnswerAsAlone) {
  const CoarseData d = fine(2 * PARALLEL_SCAN_BYTES / (64 * sizeof(float)) + 77, 64, 41);
  struct Case {
    std::size_t k;
    const RowFilter* keep;
  };
  const Case cases[] = {{1, nullptr}, {100, nullptr}, {100, &not_seven()}, {1500, &even_rows()}};
  std::vector<Spec> specs;
  std::vector<std::vector<Hit>> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    specs.push_back({active_isa(), random_query(d.dim, 60 + static_cast<unsigned>(i)), cases[i].k, cases[i].keep});
    expected.push_back(alone(d, specs.back()));
  }
  ScanCombiner combiner;
  for (const std::size_t callers : {1u, 6u}) {
    SCOPED_TRACE(std::to_string(callers) + " callers");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t call = 0; call < 4; ++call) {
          const std::size_t i = (t + call) % specs.size();
          const Spec& s = specs[i];
          const auto got = combiner.top_k_rows(s.isa, d.rows.data(), d.n, d.dim, s.query.data(), s.k,
                                               s.keep != nullptr ? *s.keep : RowFilter{});
          bool same = got.size() == expected[i].size();
          for (std::size_t j = 0; same && j < got.size(); ++j) {
            same = got[j].index == expected[i][j].index && got[j].score == expected[i][j].score;
          }
          if (!same) wrong.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  EXPECT_EQ(combiner.scanning(), 0u);
}

// While scans come one after another, a lone scan's pass is scored on at
// most STREAMING_SCAN_THREADS threads; a scan that comes after a pause
// longer than the last scan took splits as a lone scan splits. The clock
// is the test's: each scan takes 10 ms of it (its filter moves it on when
// the scan reaches its first row). Every answer is the one top_k_rows gives.
TEST(ScanCombinerTest, ScansComingOneAfterAnotherTakeFewerThreadsThanOneAfterAPause) {
  const std::size_t n = 100000;
  const std::size_t dim = 128;  // 51 MB: a lone scan splits in six
  const std::size_t parts = std::min(scan_parts(n, dim), usable_cores());
  if (parts <= STREAMING_SCAN_THREADS) GTEST_SKIP() << "a lone scan splits in too few parts on this machine";
  std::mt19937 rng(41);
  std::normal_distribution<float> dist;
  std::vector<float> rows(n * dim);
  for (auto& x : rows) x = dist(rng);
  std::vector<float> query(dim);
  for (auto& x : query) x = dist(rng);

  using Clock = ScanCombiner::Clock;
  std::atomic<std::int64_t> now_us{1000000};
  ScanCombiner combiner(SHARED_CHUNK_BYTES, [&] { return Clock::time_point(std::chrono::microseconds(now_us.load())); });
  std::mutex seen_mutex;
  std::condition_variable more_seen;
  std::vector<std::thread::id> seen;
  std::atomic<int> serial{0};
  // After a pause, each thread's first row waits a while for more threads
  // than a streaming pass may take, so that helpers that wake late on a busy
  // machine are still counted; a pass held to fewer threads just waits.
  std::atomic<bool> wait_for_more{false};
  const RowFilter keep = [&](std::size_t row) {
    thread_local int noted = -1;
    if (row == 0) now_us += 10000;
    // Slow shares, so that a helper that wakes late on a busy machine still
    // finds shares left to score.
    if (row % 2000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (noted != serial.load()) {
      noted = serial.load();
      std::unique_lock lock(seen_mutex);
      if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end()) {
        seen.push_back(std::this_thread::get_id());
        more_seen.notify_all();
      }
      if (wait_for_more.load()) {
        more_seen.wait_for(lock, std::chrono::milliseconds(200), [&] { return seen.size() > STREAMING_SCAN_THREADS; });
      }
    }
    return true;
  };
  const std::vector<Hit> expected = top_k_rows_in_parts(Isa::PORTABLE, rows.data(), n, dim, query.data(), 40, 1);
  // The threads one scan starting at `at_us` is scored on.
  const auto threads_of_scan_at = [&](std::int64_t at_us) {
    now_us = at_us;
    ++serial;
    seen.clear();
    const auto got = combiner.top_k_rows(Isa::PORTABLE, rows.data(), n, dim, query.data(), 40, keep);
    expect_same_hits(got, expected);
    return seen.size();
  };
  (void)threads_of_scan_at(1000000);  // the first scan: no ring before it
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("streaming scan " + std::to_string(i));
    // 2 ms after the last ring ended, which took 10 ms.
    EXPECT_LE(threads_of_scan_at(now_us.load() + 2000), STREAMING_SCAN_THREADS);
  }
  // After a pause of a second, a lone scan takes its threads again (a
  // helper late to wake leaves its shares to the others, so on a busy
  // machine it may take some tries).
  wait_for_more = true;
  std::size_t most = 0;
  for (int i = 0; i < 20 && most <= STREAMING_SCAN_THREADS; ++i) {
    most = std::max(most, threads_of_scan_at(now_us.load() + 1000000));
  }
  EXPECT_GT(most, STREAMING_SCAN_THREADS);
  EXPECT_LE(most, parts);
}

// While scans stream in, the scans sharing a ring are scored on at most
// STREAMING_SCAN_THREADS threads together, however many callers wait in
// it: past a few threads a pass waits on memory, and more threads only
// spend more CPU on the same bytes. The clock is the test's, as above;
// the filter counts the threads inside it at once (it sleeps now and then,
// so a thread scoring a share is mostly found there).
TEST(ScanCombinerTest, ScansSharingAStreamingRingKeepToTheStreamingThreads) {
  const std::size_t n = 100000;
  const std::size_t dim = 128;
  const std::size_t callers = 8;
  if (std::min(scan_parts(n, dim), usable_cores()) <= STREAMING_SCAN_THREADS) {
    GTEST_SKIP() << "a lone scan splits in too few parts on this machine";
  }
  std::mt19937 rng(43);
  std::normal_distribution<float> dist;
  std::vector<float> rows(n * dim);
  for (auto& x : rows) x = dist(rng);
  std::vector<std::vector<float>> queries;
  for (std::size_t c = 0; c < callers; ++c) queries.push_back(random_query(dim, 90 + static_cast<unsigned>(c)));

  using Clock = ScanCombiner::Clock;
  std::atomic<std::int64_t> now_us{1000000};
  ScanCombiner combiner(SHARED_CHUNK_BYTES, [&] { return Clock::time_point(std::chrono::microseconds(now_us.load())); });
  std::atomic<std::size_t> inside{0};
  std::atomic<std::size_t> most{0};
  const RowFilter keep = [&](std::size_t row) {
    if (row == 0) now_us += 10000;
    const std::size_t now = inside.fetch_add(1) + 1;
    for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (row % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    inside.fetch_sub(1);
    return true;
  };
  // Every row is offered to the filter: k is every row.
  const std::size_t k = n;
  (void)combiner.top_k_rows(Isa::PORTABLE, rows.data(), n, dim, queries[0].data(), k, keep);
  most = 0;
  now_us += 2000;  // 2 ms after the last ring ended, which took 10 ms
  std::atomic<int> wrong{0};
  std::latch start(static_cast<std::ptrdiff_t>(callers));
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      for (int call = 0; call < 2; ++call) {
        const auto got = combiner.top_k_rows(Isa::PORTABLE, rows.data(), n, dim, queries[c].data(), k, keep);
        const auto want = top_k_rows_in_parts(Isa::PORTABLE, rows.data(), n, dim, queries[c].data(), k, 1);
        bool same = got.size() == want.size();
        for (std::size_t j = 0; same && j < got.size(); ++j) {
          same = got[j].index == want[j].index && got[j].score == want[j].score;
        }
        if (!same) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(combiner.shared_scans(), 1u);
  EXPECT_LE(most.load(), STREAMING_SCAN_THREADS);
  EXPECT_EQ(combiner.scanning(), 0u);
}

// The narrow first pass's bounds, in every form and for lengths each
// kernel's lanes leave a tail of: each row's bound is the sum of its terms
// (to float rounding), the rows answered are the k with the highest bounds,
// and rows refused by the filter never come.
TEST(NarrowBoundsTest, EveryFormBoundsEachRowByItsTermsAndKeepsTheHighest) {
  for (const std::size_t dim : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{16}, std::size_t{17},
                                std::size_t{33}, std::size_t{384}}) {
    constexpr std::size_t kRows = 700;
    std::mt19937 rng(static_cast<unsigned>(dim));
    std::uniform_int_distribution<int> code(-127, 127);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<std::int8_t> codes(kRows * dim);
    for (auto& c : codes) c = static_cast<std::int8_t>(code(rng));
    std::vector<float> scale(kRows), along(kRows), across(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      scale[r] = 1e-3f * (1.0f + unit(rng));
      along[r] = 1e-3f * unit(rng);
      across[r] = 1e-3f * (1.0f + unit(rng));
    }
    const std::vector<float> q = random_query(dim, 3);
    const NarrowBlock block{codes.data(), scale.data(), along.data(), across.data(), kRows, dim};
    const NarrowQuery terms{q.data(), 0.25f, 0.5f, 0.75f};
    std::vector<double> reference(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      double sum = 0.0;
      for (std::size_t j = 0; j < dim; ++j) sum += static_cast<double>(q[j]) * codes[r * dim + j];
      reference[r] = 0.25 + scale[r] * sum + 0.5 * along[r] + 0.75 * across[r];
    }
    const RowFilter odd_rows_out = [](std::size_t row) { return row % 2 == 0; };
    for (const Isa isa : available_isas()) {
      SCOPED_TRACE(std::string(isa_name(isa)) + " dim " + std::to_string(dim));
      const std::vector<Hit> all = top_k_narrow_bounds(isa, block, terms, kRows);
      ASSERT_EQ(all.size(), kRows);
      for (const Hit& hit : all) {
        ASSERT_LT(hit.index, kRows);
        EXPECT_NEAR(hit.score, reference[hit.index], 1e-5) << "row " << hit.index;
      }
      for (const std::size_t k : {std::size_t{1}, std::size_t{40}}) {
        const std::vector<Hit> best = top_k_narrow_bounds(isa, block, terms, k, odd_rows_out);
        ASSERT_EQ(best.size(), k);
        double lowest = std::numeric_limits<double>::infinity();
        std::vector<bool> taken(kRows, false);
        for (const Hit& hit : best) {
          EXPECT_EQ(hit.index % 2, 0u) << "a refused row came";
          lowest = std::min(lowest, reference[hit.index]);
          taken[hit.index] = true;
        }
        for (std::size_t r = 0; r < kRows; r += 2) {
          if (!taken[r]) {
            EXPECT_LE(reference[r], lowest + 1e-5) << "row " << r << " was passed over";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorna::embeddings::scan
