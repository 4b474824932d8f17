// The open export file at 10k and 100k memories with 384-d vectors, from a
// plain and from an encrypted store: export (with and without gzip level 9,
// so the share of compression shows), verification and import, beside a
// bare ordered read of the same rows; and the compressed export of a
// daemon-written store against its floor, in alternating rounds. Peak
// resident memory is reported as the growth of the process's high-water
// mark during the run.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_store.h"
#include "ratio.h"
#include "raw_store.h"
#include "temp_dir.h"
#include "vorna/base/private_file.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/slices.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

namespace fs = std::filesystem;
using vorna::Json;

constexpr int DIM = 384;
constexpr const char* PASSPHRASE = "bench passphrase 123";

std::int64_t peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One store per (size, encrypted), built once for the whole run.
struct Fixture {
  std::unique_ptr<vorna::testing::TempDir> dir;
  std::string store;
  std::string export_file;  // an uncompressed export of it
};

const Fixture& fixture(std::int64_t n, bool encrypted) {
  static std::map<std::pair<std::int64_t, bool>, Fixture> built;
  auto key = std::make_pair(n, encrypted);
  if (auto it = built.find(key); it != built.end()) return it->second;
  Fixture f;
  f.dir = std::make_unique<vorna::testing::TempDir>();
  f.store = (f.dir->path() / "store.db").string();
  vorna::bench::fill_raw_store(f.store, n, DIM, 7,
                               {{"domain", {"home", "garden"}}, {"entities", {"tomatoes", "rain", "saturday"}}});
  if (encrypted) {
    std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    vorna::storage::encrypt_database(f.store, vorna::crypto::PasswordInput::text(PASSPHRASE),
                                     vorna::crypto::collect_and_hash(uuid), uuid, false);
  }
  ::setenv("VORNA_STORAGE_PASSWORD", PASSPHRASE, 1);
  f.export_file = (f.dir->path() / "plain.jsonl").string();
  vorna::export_store(f.store, f.export_file, {.include_embeddings = true, .compress = false, .snapshot_first = false});
  ::unsetenv("VORNA_STORAGE_PASSWORD");
  return built.emplace(key, std::move(f)).first->second;
}

void report(benchmark::State& state, std::int64_t n, const std::string& file, std::int64_t rss_before) {
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
}

// args: memories, encrypted, compressed
void BM_Export(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Fixture& f = fixture(n, state.range(1) != 0);
  ::setenv("VORNA_STORAGE_PASSWORD", PASSPHRASE, 1);
  std::string out = (f.dir->path() / "bench-out").string();
  std::int64_t rss_before = peak_rss_kb();
  for (auto _ : state) {
    vorna::export_store(f.store, out, {.include_embeddings = true, .compress = state.range(2) != 0});
  }
  report(state, n, f.export_file, rss_before);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(out)) / 1048576.0;
  ::unsetenv("VORNA_STORAGE_PASSWORD");
}
BENCHMARK(BM_Export)
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The compressed export of a daemon-written, encrypted store against its
// floor, in alternating rounds of the same run: the larger of the same
// export uncompressed and deflating its bytes at level 9 (the export's) with
// gzip_compress_pieces on the same cores, compression alone. The export is
// that of `vorna export` (online snapshot first), without the vectors as the
// command writes it, or with them. "uncompressed_s" and "deflate9_s" are the
// two sides of the floor (medians).
// args: memories, vectors
void BM_ExportCompressedVsUncompressed(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t n = state.range(0);
  const bool vectors = state.range(1) != 0;
  const fs::path& store = vorna::bench::garden_daemon_store(n);
  vorna::testing::TempDir dir;
  ::setenv("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase().c_str(), 1);
  const std::string compressed_out = (dir.path() / "vs-compressed.jsonl.gz").string();
  const std::string plain_out = (dir.path() / "vs-plain.jsonl").string();
  const std::size_t workers = vorna::all_core_slice_workers();
  std::vector<double> ours;
  std::vector<double> floor;
  std::vector<double> uncompressed;
  std::vector<double> deflate9;
  std::size_t raw_size = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      vorna::export_store(store.string(), compressed_out, {.include_embeddings = vectors, .compress = true});
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      vorna::export_store(store.string(), plain_out, {.include_embeddings = vectors, .compress = false});
      uncompressed.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      const std::string raw = vorna::read_whole_file(plain_out);
      raw_size = raw.size();
      std::size_t packed = 0;
      start = Clock::now();
      vorna::gzip_compress_pieces(raw, 9, workers, [&](std::string_view piece) { packed += piece.size(); });
      deflate9.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      benchmark::DoNotOptimize(packed);
      floor.push_back(std::max(uncompressed.back(), deflate9.back()));
    }
  }
  ::unsetenv("VORNA_STORAGE_PASSWORD");
  vorna::bench::report_ratio_rounds(state, ours, floor,
                                    std::string("s, lower is better; ") + vorna::bench::random_unit_store_label() +
                                        (vectors ? ", vectors exported" : ", no vectors"));
  state.counters["uncompressed_s"] = vorna::bench::median(uncompressed);
  state.counters["deflate9_s"] = vorna::bench::median(deflate9);
  state.counters["compressed_MB"] = static_cast<double>(fs::file_size(compressed_out)) / 1048576.0;
  state.counters["export_MB"] = static_cast<double>(raw_size) / 1048576.0;
  state.counters["threads"] = static_cast<double>(workers);
}
BENCHMARK(BM_ExportCompressedVsUncompressed)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The bare baseline: the same rows read in id order, nothing decoded.
void BM_ExportBaselineOrderedRead(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Fixture& f = fixture(n, false);
  for (auto _ : state) {
    auto con = vorna::storage::Connection::open_read_only(f.store, 30.0);
    vorna::storage::Statement stmt(con.get(), "SELECT id, data, embedding, content FROM nodes ORDER BY id");
    std::int64_t bytes = 0;
    while (stmt.step()) {
      for (int c = 0; c < 4; ++c) {
        if (auto text = vorna::storage::sql_as_text(stmt.column(c))) bytes += static_cast<std::int64_t>(text->size());
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ExportBaselineOrderedRead)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// args: memories, encrypted target (a plaintext target opts into plaintext,
// as a user must; a refusal is reported as the benchmark's error)
void BM_Import(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Fixture& f = fixture(n, false);
  const bool encrypted = state.range(1) != 0;
  if (encrypted) {
    ::setenv("VORNA_STORAGE_PASSWORD", PASSPHRASE, 1);
  } else {
    ::setenv("VORNA_ALLOW_PLAINTEXT", "1", 1);
  }
  std::int64_t rss_before = peak_rss_kb();
  int round = 0;
  bool refused = false;
  for (auto _ : state) {
    // A fresh target per round and per form, removed after it.
    const fs::path target =
        f.dir->path() / ("import-" + std::string(encrypted ? "enc-" : "plain-") + std::to_string(round++));
    try {
      vorna::import_store((target / "store.db").string(), f.export_file);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      refused = true;
      break;
    }
    fs::remove_all(target);
  }
  if (!refused) report(state, n, f.export_file, rss_before);
  ::unsetenv("VORNA_STORAGE_PASSWORD");
  ::unsetenv("VORNA_ALLOW_PLAINTEXT");
}
BENCHMARK(BM_Import)->ArgsProduct({{10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
