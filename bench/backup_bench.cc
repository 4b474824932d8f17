// One backup run (snapshot, encrypted container, verification, pruning,
// ledger row) of a store of 10k memories with 384-d vectors, beside a plain
// copy of the same store file in the same run; the ratio is the price of a
// verified, encrypted backup over a bare copy.
//
// BM_BackupVsDecryptZlib6Seal/memories: the same whole run of an encrypted
// store the daemon wrote, against the bare work it cannot do without:
// opening the store's sealed records, deflating the export bytes at the
// container's level on the same cores and sealing what that gives, in
// alternating rounds of the same run.

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_store.h"
#include "ratio.h"
#include "raw_store.h"
#include "temp_dir.h"
#include "vorna/backup/backup.h"
#include "vorna/backup/backup_internal.h"
#include "vorna/backup/backup_run.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/sha256.h"
#include "vorna/base/slices.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/server/setup.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/snapshot.h"

namespace {

namespace fs = std::filesystem;
using vorna::Json;
using Clock = std::chrono::steady_clock;

struct Store {
  vorna::testing::TempDir dir;
  fs::path path;
};

const Store& store_of(std::int64_t n) {
  static std::unique_ptr<Store> built;
  if (built) return *built;
  vorna::configure_logging("WARNING");
  built = std::make_unique<Store>();
  built->path = built->dir.path() / "db" / "vorna_memory.db";
  vorna::bench::fill_raw_store(built->path.string(), n, 384, 5);
  return *built;
}

void BM_BackupRun(benchmark::State& state) {
  const Store& store = store_of(state.range(0));
  vorna::RunBackupOptions options;
  options.keep = 1000;
  options.label = "bench";
  options.passphrase_resolver = [] { return std::string("bench passphrase 123"); };
  double run_seconds = 0;
  double copy_seconds = 0;
  int round = 0;
  bool ok = true;
  for (auto _ : state) {
    // A directory per round: the container's name holds the second it started.
    const fs::path dest = store.dir.path() / ("backups-" + std::to_string(round));
    auto start = Clock::now();
    const Json record = vorna::run_backup_inline(store.path, dest, options);
    run_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ok = ok && record["ok"] == true;

    const fs::path copy = store.dir.path() / ("copy-" + std::to_string(round++) + ".db");
    start = Clock::now();
    fs::copy_file(store.path, copy);
    copy_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["run_ms"] = run_seconds / rounds * 1000.0;
  state.counters["copy_ms"] = copy_seconds / rounds * 1000.0;
  state.counters["run_over_copy"] = run_seconds / copy_seconds;
  state.counters["store_MB"] = static_cast<double>(fs::file_size(store.path)) / 1048576.0;
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_BackupRun)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of `n` memories per size as the daemon writes it (sealed at its
// first boot, filled through the engine's batch remember with random unit
// vectors), kept for the whole run with its data key for the baseline.
// Scratch files go in a folder of their own beside it.
struct DaemonStore {
  vorna::testing::TempDir dir;
  fs::path path;
  vorna::SecureBytes data_key;
};

const DaemonStore& daemon_store_of(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<DaemonStore>> stores;
  auto& slot = stores[n];
  if (!slot) {
    auto made = std::make_unique<DaemonStore>();
    made->path = vorna::bench::garden_daemon_store(n);
    vorna::ScopedEnv env;
    env.set("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase());
    const auto boot = vorna::server::open_server_storage(made->path.string(), nullptr, [](std::string_view, bool) {});
    made->data_key = boot->encryption_manager->get_dek_bytes();
    boot->backend->close();
    boot->encryption_manager->lock();
    slot = std::move(made);
  }
  return *slot;
}

// A sealed record as the store keeps it: the sealed bytes, and the
// associated data that binds them to their table and id.
struct SealedRecord {
  std::string sealed;
  std::string aad;
};

// Every sealed record of the store's nodes (body and vector) and edges, read
// with plain queries.
std::vector<SealedRecord> sealed_records(const fs::path& db) {
  using vorna::storage::SqlBlob;
  auto text = [](const vorna::storage::SqlValue& v) -> std::string {
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    if (const auto* b = std::get_if<SqlBlob>(&v)) return std::string(b->bytes.begin(), b->bytes.end());
    return {};
  };
  std::vector<SealedRecord> out;
  vorna::storage::Connection con = vorna::storage::Connection::open_read_only(db.string(), 30.0);
  auto add_body = [&](const std::string& id, const std::string& b64, std::string_view type) {
    auto sealed = vorna::base64_decode(b64);
    if (!sealed) std::abort();
    out.push_back({std::move(*sealed), vorna::storage::StorageEncryptionManager::_build_aad(type, id)});
  };
  con.execute_each("SELECT id, data, embedding FROM nodes", {}, [&](vorna::storage::SqlRow&& row) {
    const std::string id = text(row.at(0));
    add_body(id, text(row.at(1)), "nodes");
    const std::string blob = text(row.at(2));
    if (vorna::storage::is_encrypted_embedding(blob)) {
      out.push_back({blob.substr(vorna::storage::EMBEDDING_ENVELOPE_MAGIC.size()),
                     vorna::storage::StorageEncryptionManager::_build_aad(
                         vorna::storage::EMBEDDING_AAD_RECORD_TYPE, id)});
    }
  });
  con.execute_each("SELECT id, data FROM edges", {}, [&](vorna::storage::SqlRow&& row) {
    add_body(text(row.at(0)), text(row.at(1)), "edges");
  });
  return out;
}

// Runs `work(i)` for i in [0, count) on `threads` threads, each taking the
// next index as it frees up; `work` is given its thread's number too.
template <typename F>
void on_threads(std::size_t threads, std::size_t count, F&& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(t, i);
    });
  }
  for (auto& thread : pool) thread.join();
}

// Opens every record with AES-256-GCM on `threads` threads, one opener (one
// key schedule) each. False when one does not open.
bool open_all(const std::vector<SealedRecord>& records, vorna::ByteView key, std::size_t threads) {
  constexpr std::size_t kBlock = 256;
  std::vector<std::unique_ptr<vorna::crypto::GcmOpener>> openers;
  for (std::size_t t = 0; t < threads; ++t) openers.push_back(std::make_unique<vorna::crypto::GcmOpener>(key));
  std::atomic<bool> ok{true};
  on_threads(threads, (records.size() + kBlock - 1) / kBlock, [&](std::size_t t, std::size_t block) {
    for (std::size_t i = block * kBlock; i < std::min(records.size(), (block + 1) * kBlock); ++i) {
      try {
        const vorna::SecureBytes plain =
            openers[t]->open(vorna::ByteView(records[i].sealed), vorna::ByteView(records[i].aad));
        benchmark::DoNotOptimize(plain.data());
      } catch (const std::exception&) {
        ok.store(false);
      }
    }
  });
  return ok.load();
}

// Raw deflate at `level` of `bytes` in pieces of GZIP_PIECE_SIZE on
// `threads` threads, each piece on its own stream: the compression alone,
// as plain zlib gives it. The pieces' lengths added up.
std::size_t deflate_pieces(std::string_view bytes, int level, std::size_t threads, std::vector<std::string>& pieces) {
  const std::size_t count = (bytes.size() + vorna::GZIP_PIECE_SIZE - 1) / vorna::GZIP_PIECE_SIZE;
  pieces.assign(count, {});
  on_threads(threads, count, [&](std::size_t, std::size_t i) {
    const std::string_view in = bytes.substr(i * vorna::GZIP_PIECE_SIZE, vorna::GZIP_PIECE_SIZE);
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string& out = pieces[i];
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, i + 1 == count ? Z_FINISH : Z_SYNC_FLUSH) == Z_STREAM_ERROR) std::abort();
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
  });
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  return total;
}

// The pieces of a backup run, each timed once as the run does them: the
// hold of the store's main file (its snapshot where it cannot be held), the
// export laid out in memory (unlocking, opening and laying out every record,
// its digests, and its compression at the container's level beside the
// layout), unlocking the store for its key material and deriving the
// passphrase door (beside the export in a run), laying out the container
// (sealing), writing it, and verifying it through that door, as the run
// does. What a run takes beyond their sum is reported as "other_s".
struct RunPieces {
  double snapshot = 0;
  double export_ = 0;
  double key_material = 0;
  double container = 0;
  double file = 0;
  double verify = 0;
  double sum() const { return snapshot + export_ + key_material + container + file + verify; }
};

RunPieces time_run_pieces(const DaemonStore& store) {
  RunPieces out;
  const std::string passphrase = vorna::bench::daemon_store_passphrase();
  const fs::path dir = store.dir.path() / "pieces";
  vorna::create_private_directories(dir);
  const fs::path snapshot = dir / "snapshot.db";
  auto start = Clock::now();
  // The store is read as the run reads it: in place, held still, when its
  // main file alone holds it, else through a snapshot.
  std::unique_ptr<vorna::storage::HeldMainFile> held = vorna::storage::HeldMainFile::hold(store.path);
  fs::path source = store.path;
  std::string source_uri;
  if (held) {
    source_uri = held->uri();
  } else {
    vorna::storage::snapshot_store(store.path, snapshot);
    source = snapshot;
  }
  out.snapshot = std::chrono::duration<double>(Clock::now() - start).count();
  std::string buffer;
  start = Clock::now();
  // Compressed at the container's level as it is laid out, as the run does.
  const vorna::InMemoryExport exported = vorna::_export_still_store_in_place(
      source.string(), buffer, /*include_embeddings=*/true, {}, nullptr,
      vorna::InPlaceCompression{6, vorna::default_slice_workers()}, source_uri);
  out.export_ = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  vorna::StoreKeyMaterial material = vorna::_store_key_material(source, source_uri);
  if (!material.data_key) std::abort();
  // The passphrase door, which the run derives beside the export with the
  // key material and verifies through.
  const vorna::PassphraseDoor door = vorna::_passphrase_door(passphrase, *material.data_key);
  out.key_material = std::chrono::duration<double>(Clock::now() - start).count();
  vorna::ContainerInput input;
  input.raw_export = exported.text;
  input.raw_sha256 = exported.sha256;
  input.node_count = exported.result.node_count;
  input.edge_count = exported.result.edge_count;
  input.tombstone_count = exported.result.tombstone_count;
  input.passphrase = passphrase;
  input.base_key = *material.data_key;
  input.recovery_door = material.recovery_door;
  input.compressed_export = *exported.compressed;
  input.passphrase_door = &door;
  start = Clock::now();
  const std::string image = vorna::_lay_out_container(input);
  out.container = std::chrono::duration<double>(Clock::now() - start).count();
  vorna::secure_zero(buffer.data(), buffer.size());
  held.reset();
  vorna::storage::discard_snapshot(snapshot);
  const fs::path container = dir / "bench.vornabak";
  start = Clock::now();
  vorna::write_private_file_atomically(container, image);
  out.file = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  const vorna::Json info = vorna::_verify_backup_through(container, passphrase, door);
  out.verify = std::chrono::duration<double>(Clock::now() - start).count();
  if (info.value("ok", false) != true) std::abort();
  fs::remove_all(dir);
  return out;
}

// arg: memories. The whole backup run of a daemon-written, encrypted store
// (what `vorna backup` waits for) against its bare work, in alternating
// rounds of the same run: opening every sealed record of the store with
// AES-256-GCM on every core (the rows read beforehand, untimed), deflating
// the store's export bytes at level 6 (the container's level) with plain
// zlib on as many threads as the backup compresses on, and sealing the
// compressed bytes with AES-256-GCM. After the rounds, the pieces of one run
// are timed on their own (time_run_pieces), to show where the time goes.
void BM_BackupVsDecryptZlib6Seal(benchmark::State& state) {
  const DaemonStore& store = daemon_store_of(state.range(0));
  vorna::ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase());
  // The export bytes a backup seals, made once outside the timing, in memory.
  std::string raw;
  const auto export_start = Clock::now();
  const vorna::ExportResult exported =
      vorna::_export_still_store_to_memory(store.path.string(), raw, /*include_embeddings=*/true);
  const double export_s = std::chrono::duration<double>(Clock::now() - export_start).count();
  const auto plain_read_start = Clock::now();
  const std::vector<SealedRecord> records = sealed_records(store.path);
  const double plain_read_s = std::chrono::duration<double>(Clock::now() - plain_read_start).count();
  const vorna::SecureBytes seal_key = vorna::SecureBytes::random(32);
  const std::size_t open_threads = vorna::all_core_slice_workers();
  const std::size_t deflate_threads = vorna::default_slice_workers();

  vorna::RunBackupOptions options;
  options.keep = 1;
  options.label = "bench";
  options.passphrase_resolver = [] { return vorna::bench::daemon_store_passphrase(); };
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> write_s;  // of ours: snapshot, export and container, as the run's record gives it
  std::vector<std::string> pieces;
  bool ok = true;
  int round = 0;
  double compressed_mb = 0;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      const fs::path dest = store.dir.path() / ("vs-backups-" + std::to_string(round++));
      auto start = Clock::now();
      const Json record = vorna::run_backup_inline(store.path, dest, options);
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ok = ok && record["ok"] == true;
      if (record.contains("write_seconds")) write_s.push_back(record["write_seconds"].get<double>());
      fs::remove_all(dest);

      start = Clock::now();
      ok = open_all(records, store.data_key, open_threads) && ok;
      const std::size_t compressed = deflate_pieces(raw, 6, deflate_threads, pieces);
      {
        std::string sealed;
        vorna::crypto::GcmSealer whole(seal_key, std::nullopt, sealed);
        for (const auto& piece : pieces) whole.update(vorna::ByteView(piece));
        whole.finish();
        benchmark::DoNotOptimize(sealed.data());
      }
      bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      compressed_mb = static_cast<double>(compressed) / 1048576.0;
    }
  }
  const RunPieces pieces_s = time_run_pieces(store);
  vorna::secure_zero(raw.data(), raw.size());
  vorna::bench::report_ratio_rounds(state, ours, bare,
                                    std::string("s, lower is better; ") + vorna::bench::random_unit_store_label());
  state.counters["export_MB"] = static_cast<double>(raw.size()) / 1048576.0;
  state.counters["compressed_MB"] = compressed_mb;
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["plain_read_s"] = plain_read_s;
  state.counters["write_s"] = vorna::bench::median(write_s);
  state.counters["export_s"] = export_s;  // of the write: unlocking, opening and laying out the export once
  state.counters["snapshot_s"] = pieces_s.snapshot;
  state.counters["run_export_s"] = pieces_s.export_;
  state.counters["key_material_s"] = pieces_s.key_material;
  state.counters["container_s"] = pieces_s.container;
  state.counters["file_s"] = pieces_s.file;
  state.counters["verify_s"] = pieces_s.verify;
  // What the median run takes beyond its timed pieces.
  state.counters["other_s"] = vorna::bench::median(ours) - pieces_s.sum();
  state.counters["open_threads"] = static_cast<double>(open_threads);
  state.counters["deflate_threads"] = static_cast<double>(deflate_threads);
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_BackupVsDecryptZlib6Seal)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// arg: memories. `vorna verify` of a daemon-written store's container (the
// file read, the passphrase door's key derivation, the payload opened,
// inflated and hashed) against its bare work in alternating rounds: the
// container's compressed payload inflated with plain zlib on one thread
// while SHA-256 of the inflated bytes is taken on another (the two threads
// run side by side over pieces, as a pipeline would). The bare work has no
// key derivation: the passphrase door (Argon2id at the container's costs)
// is timed on its own in each round as "door_s", and "ratio_without_door"
// gives the rounds' ratios with it taken out of ours (min/median/max).
void BM_VerifyVsInflateSha256(benchmark::State& state) {
  const DaemonStore& store = daemon_store_of(state.range(0));
  vorna::ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase());
  const std::string passphrase = vorna::bench::daemon_store_passphrase();
  const fs::path dir = store.dir.path() / "verify-bench";
  vorna::create_private_directories(dir);
  const fs::path container = dir / "bench.vornabak";
  vorna::WriteBackupOptions write_options;
  write_options.engine_version = "bench";
  const vorna::BackupWriteResult written = vorna::write_backup(store.path, container, passphrase, write_options);
  // The compressed payload a verify inflates: the export deflated at the
  // container's level, as the container holds it.
  std::string raw;
  vorna::_export_still_store_to_memory(store.path.string(), raw, /*include_embeddings=*/true);
  std::string compressed;
  vorna::gzip_compress_pieces(raw, 6, vorna::default_slice_workers(),
                              [&](std::string_view piece) { compressed.append(piece); });
  vorna::secure_zero(raw.data(), raw.size());
  raw.clear();
  raw.shrink_to_fit();

  const vorna::ContainerFrame frame =
      vorna::_read_container_frame(vorna::read_whole_file(container), container.string());
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> door;
  bool ok = true;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      auto start = Clock::now();
      const Json info = vorna::verify_backup(container, passphrase);
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ok = ok && info.value("ok", false) == true;

      start = Clock::now();
      const vorna::SecureBytes key = vorna::_recover_base_key(frame.header, passphrase, std::nullopt);
      door.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      benchmark::DoNotOptimize(key.data());

      start = Clock::now();
      {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> inflated;
        bool finished = false;
        std::thread hasher([&] {
          vorna::Sha256Hasher digest;
          for (;;) {
            std::string piece;
            {
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return finished || !inflated.empty(); });
              if (inflated.empty()) break;
              piece = std::move(inflated.front());
              inflated.pop_front();
            }
            digest.update(piece);
          }
          benchmark::DoNotOptimize(digest.hex_digest());
        });
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = reinterpret_cast<Bytef*>(compressed.data());
        zs.avail_in = static_cast<uInt>(compressed.size());
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
          std::string out(1 << 20, '\0');
          zs.next_out = reinterpret_cast<Bytef*>(out.data());
          zs.avail_out = static_cast<uInt>(out.size());
          rc = inflate(&zs, Z_NO_FLUSH);
          if (rc != Z_OK && rc != Z_STREAM_END) {
            ok = false;
            break;
          }
          out.resize(out.size() - zs.avail_out);
          std::lock_guard lock(mutex);
          inflated.push_back(std::move(out));
          changed.notify_all();
        }
        inflateEnd(&zs);
        {
          std::lock_guard lock(mutex);
          finished = true;
          changed.notify_all();
        }
        hasher.join();
      }
      bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  fs::remove_all(dir);
  std::vector<double> without_door;
  for (std::size_t r = 0; r < ours.size(); ++r) without_door.push_back((ours[r] - door[r]) / bare[r]);
  std::sort(without_door.begin(), without_door.end());
  vorna::bench::report_ratio_rounds(state, ours, bare,
                                    std::string("s, lower is better; ") + vorna::bench::random_unit_store_label());
  state.counters["door_s"] = vorna::bench::median(door);
  state.counters["ratio_without_door_min"] = without_door.front();
  state.counters["ratio_without_door_median"] = vorna::bench::median(without_door);
  state.counters["ratio_without_door_max"] = without_door.back();
  state.counters["container_MB"] = static_cast<double>(written.bytes) / 1048576.0;
  state.counters["export_MB"] = static_cast<double>(written.raw_bytes) / 1048576.0;
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_VerifyVsInflateSha256)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
