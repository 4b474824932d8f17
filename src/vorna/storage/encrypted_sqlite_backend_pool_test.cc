// Tests of the encrypted store's decryption pool: worker count, slicing, order and errors.

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;

// Checks the pool's arithmetic first, without threads, then runs slices with lambdas in place of
// decryption, and last with encrypted records. The lambdas can be called from several threads at
// once, so the state they share is atomic or under a mutex. That state is read after the pool call
// has returned or thrown, by which time its threads are joined. The expected values fix the
// rounding of slice sizes, the worker cap, the row count at which threads start and the handling
// of errors.
TEST(DecryptPoolTest, SlicesAreContiguousAndAtMostOnePerWorker) {
  struct Case {
    std::size_t n;
    std::int64_t workers;
    std::vector<std::size_t> sizes;
  };
  // The edge cases are a short last slice (65 rows for 8 workers), a worker left without a slice
  // (1 row for 2) and no rows, which gives no slices rather than an empty one.
  const Case cases[] = {
      {64, 8, {8, 8, 8, 8, 8, 8, 8, 8}},
      {65, 8, {9, 9, 9, 9, 9, 9, 9, 2}},
      {100, 8, {13, 13, 13, 13, 13, 13, 13, 9}},
      {100, 3, {34, 34, 32}},
      {65, 2, {33, 32}},
      {1000, 8, {125, 125, 125, 125, 125, 125, 125, 125}},
      {1, 2, {1}},
      {0, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rows / " + std::to_string(c.workers));
    EXPECT_EQ(_decrypt_slice_sizes(c.n, c.workers), c.sizes);
  }
}

TEST(DecryptPoolTest, WorkerCountFollowsTheEnvironmentThenTheProcessors) {
  struct Case {
    std::optional<std::string> value;
    unsigned processors;
    std::int64_t expected;
    bool warns;
  };
  // Unset with 16 processors shows the cap of 8, and "12" with 2 shows that an explicit value
  // overrides both cap and processors. Blank text behaves as unset and must not warn; "1.5" warns
  // and falls back to the 3 processors.
  const Case cases[] = {
      {std::nullopt, 16, 8, false}, {std::nullopt, 2, 2, false}, {std::nullopt, 1, 1, false},
      {std::nullopt, 0, 4, false},  {"", 6, 6, false},           {"  ", 6, 6, false},
      {"12", 2, 12, false},         {" 3 ", 16, 3, false},       {"1", 16, 1, false},
      {"0", 16, 0, false},          {"-5", 16, 0, false},        {"+2", 16, 2, false},
      {"four", 16, 8, true},        {"1.5", 3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)") + " on " + std::to_string(c.processors));
    ScopedEnv env;
    if (c.value) {
      env.set("VORNA_DECRYPT_WORKERS", *c.value);
    } else {
      env.unset("VORNA_DECRYPT_WORKERS");
    }
    LogCapture logs;
    EXPECT_EQ(_decrypt_worker_count_for(c.processors), c.expected);
    EXPECT_EQ(logs.contains("is not an integer; falling back"), c.warns);
  }
  ScopedEnv bad;
  bad.set("VORNA_DECRYPT_WORKERS", "x1");
  LogCapture logs;
  _decrypt_worker_count_for(4);
  EXPECT_TRUE(logs.contains("VORNA_DECRYPT_WORKERS='x1' is not an integer; falling back"));
}

// Rows "r0".."r<n-1>" whose text is their index.
std::vector<SealedRow> numbered_rows(std::size_t n) {
  std::vector<SealedRow> rows;
  for (std::size_t i = 0; i < n; ++i) rows.emplace_back("r" + std::to_string(i), std::to_string(i));
  return rows;
}

TEST(DecryptPoolTest, OutcomesKeepRowOrderWhateverTheSliceTiming) {
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> seed{1};
  auto one = [&](const SealedRow& row) {
    // A random amount of busy work per row, so slices finish in any order.
    // It computes rather than yields: on a busy core every yield can hand
    // the core to another program for its whole slice.
    std::minstd_rand rng(static_cast<unsigned>(seed.fetch_add(1)));
    // Volatile keeps the compiler from removing a loop whose result is not used.
    volatile unsigned sink = 0;
    for (unsigned spins = rng() % 200000; spins > 0; --spins) sink = sink + spins;
    {
      std::lock_guard lock(mutex);
      names.insert(current_thread_name());
    }
    return DecryptOutcome{row.first, core::SecureContent(row.second), std::nullopt};
  };
  struct Case {
    std::size_t n;
    std::int64_t workers;
    std::size_t threads;
  };
  // 63 and 64 rows sit on either side of the parallel threshold, so 8 workers give one thread and
  // then eight. 500 rows with one worker stay serial despite their number.
  for (const Case& c : {Case{63, 8, 1}, Case{64, 8, 8}, Case{65, 8, 8}, Case{100, 3, 3}, Case{500, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.n) + " rows / " + std::to_string(c.workers));
    names.clear();
    const auto rows = numbered_rows(c.n);
    const auto outcomes = _run_decrypt_slices(rows, one, c.workers, detail::DECRYPT_PARALLEL_THRESHOLD);
    ASSERT_EQ(outcomes.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(outcomes[i].id, rows[i].first);
      EXPECT_EQ(outcomes[i].opened->get_str(), rows[i].second);
    }
    // One thread per slice, each named; a serial run stays on the calling thread.
    std::set<std::string> expected;
    // The loop adds nothing for a serial case, whose one name is the caller's.
    for (std::size_t t = 0; t < c.threads && c.threads > 1; ++t) expected.insert("vorna-decrypt" + std::to_string(t));
    if (c.threads == 1) expected.insert(current_thread_name());
    EXPECT_EQ(names, expected);
  }
}

// 64 rows for 8 workers make slices of 8, so r3 falls in the first one. That slice completes r0 to
// r2 and never tries r4 to r7, while the others complete 56: 3 + 56 = 59 in all.
TEST(DecryptPoolTest, AnErrorOtherThanAnEncryptionFailureLeavesAfterEverySliceFinished) {
  std::atomic<int> done{0};
  auto one = [&](const SealedRow& row) -> DecryptOutcome {
    if (row.first == "r3") throw StateError("not about one record");
    ++done;
    return DecryptOutcome{row.first, core::SecureContent(row.second), std::nullopt};
  };
  EXPECT_THROW(_run_decrypt_slices(numbered_rows(64), one, 8, 64), StateError);
  EXPECT_EQ(done.load(), 63 - 4);  // the failing slice stops at its fourth row; the other seven finish
}

TEST(DecryptPoolTest, DecryptsGoodAndDamagedRowsAlikeOnEveryPath) {
  auto manager = first_boot_manager();
  std::vector<SealedRow> rows;
  for (int i = 0; i < 80; ++i) {
    const std::string id = "n" + std::to_string(i);
    // Type and id are given at sealing and must match again when the record is opened.
    rows.emplace_back(id, manager->encrypt_record("{\"i\": " + std::to_string(i) + "}", "nodes", id));
  }
  rows[5].second = rows[6].second;  // another record's text: bound to another id
  rows[10].second = "";
  rows[11].second = "!!not base64!!";
  // Cut for 4 workers, 80 rows make slices of 20, which puts all three damaged rows in the first;
  // rows 12 to 19 behind them must still open.
  for (std::int64_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const auto outcomes = _parallel_decrypt_rows(*manager, rows, "nodes", workers);
    ASSERT_EQ(outcomes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool bad = i == 5 || i == 10 || i == 11;
      EXPECT_EQ(outcomes[i].id, rows[i].first);
      EXPECT_EQ(outcomes[i].error.has_value(), bad) << i;
      EXPECT_EQ(outcomes[i].opened.has_value(), !bad) << i;
      if (!bad) {
        EXPECT_EQ(outcomes[i].opened->get_str(), "{\"i\": " + std::to_string(i) + "}");
      }
    }
  }
  EXPECT_TRUE(_parallel_decrypt_rows(*manager, {}, "nodes").empty());
  // A record opened as the wrong kind does not open.
  EXPECT_TRUE(_parallel_decrypt_rows(*manager, {rows[0]}, "edges", 2, 0)[0].error.has_value());
}

}  // namespace
}  // namespace vorna::storage
