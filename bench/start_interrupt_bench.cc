// BM_StartInterruptedAtEachStep/N: `vorna start` on an encrypted store of
// N memories written before the last column of its rows and before its
// content tags (so that the start migrates it, and its daemon then enters
// the tags), sent SIGINT at each step of the start, a fresh copy of the
// store each time:
//   0 the daemon's boot, right after its key derivation;
//   1 the migration's backfill (its first line logged, not its last);
//   2 the migration's stamp and commit (the backfill's last line logged);
//   3 the content-tag entry (its walk begun, if the start still runs then);
//   4 a wait for the store's write lock, which this process holds with an
//     open BEGIN IMMEDIATE, 3 s after the key derivation ended.
// Counters: "ended_ms" the time from the signal to the end of `vorna
// start`, "status" its exit code (130 is an interrupt), "reached" whether
// the step was under way when the signal went (0: the start had passed it
// or ended first), "daemon_left" vorna-servers still running on the store
// 5 s after, "rows" the store's memories after and "whole" its quick_check,
// "next_start_s" a next start of the store after (which migrates what was
// rolled back) to its end, then stopped. A start that has ended before its
// daemon enters the tags leaves step 3 to the daemon: "stop_ms" is then a
// `vorna stop` sent once the walk began ("stop_during_walk" whether its end
// was not yet logged), and "stop_status" its exit code. The ratio is the time to exit over
// the 0.5 s target. With --full only; with VORNA_BENCH_READY_DIR the old
// store is made there once ("start-interrupt-N") and kept.
//
//   VORNA_BENCH_READY_DIR=... vorna_bench --benchmark_filter='BM_StartInterruptedAtEachStep/1000000'

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_store.h"
#include "ratio.h"
#include "temp_dir.h"
#include "build_tree.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/process.h"
#include "vorna/core/engine_node.h"
#include "vorna/server/setup.h"
#include "vorna/server/storage_boot.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna_daemon.h"

#ifndef VORNA_CLI_PROGRAM
#define VORNA_CLI_PROGRAM ""
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vorna::testing::read_file_or_empty;

// The parent pid of `pid` from /proc, or 0.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// The pids of the running processes named vorna-server (all of them, or
// the children of `parent`).
std::vector<pid_t> servers(pid_t parent = 0) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const pid_t pid = std::stoi(name);
    if (!read_file_or_empty(it->path() / "comm").starts_with("vorna-server")) continue;
    if (read_file_or_empty(it->path() / "stat").find(") Z") != std::string::npos) continue;
    if (parent == 0 || parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

bool runs_thread_named(pid_t pid, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (read_file_or_empty(it->path() / "comm").starts_with(prefix)) return true;
  }
  return false;
}

const auto id_of = [](std::int64_t i) { return "node-" + std::to_string(1000000000 + i); };

// An encrypted store of `memories` memories, written through a bulk session
// of the daemon's storage boot, then made as a build before the rows' last
// column and the content tags left it. Empty when it could not be made.
fs::path old_store(std::int64_t memories) {
  static vorna::testing::TempDir temp;
  const auto kept = vorna::env_get("VORNA_BENCH_READY_DIR");
  const fs::path data = (kept && !kept->empty() ? fs::path(*kept) : temp.path()) /
                        ("start-interrupt-" + std::to_string(memories));
  const fs::path db = data / "db" / "vorna_memory.db";
  if (fs::exists(data / "written")) return data;
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(db.parent_path());
  try {
    vorna::ScopedEnv env;
    env.set("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase());
    auto boot = vorna::server::open_server_storage(db.string(), nullptr, [](std::string_view, bool) {});
    auto* store = dynamic_cast<vorna::storage::SQLiteBackend*>(boot->backend.get());
    if (store == nullptr || !boot->encrypted) return {};
    constexpr std::int64_t kChunk = 10000;
    for (std::int64_t start = 0; start < memories; start += kChunk) {
      std::vector<vorna::storage::NodePtr> nodes;
      for (std::int64_t i = start; i < std::min(memories, start + kChunk); ++i) {
        auto node = std::make_shared<vorna::core::MemoryNode>();
        node->id = id_of(i);
        node->content = "memory " + std::to_string(i) + " of the large store, about the garden and the week";
        node->state = vorna::core::NodeState::ACTIVE;
        nodes.push_back(std::move(node));
      }
      store->bulk_write_session([&](vorna::storage::BulkWriteSession& session) { session.write_nodes(nodes); });
    }
    store->close();
    if (boot->encryption_manager) boot->encryption_manager->lock();
    auto conn = vorna::storage::Connection::open(db.string(), 600.0);
    for (const char* sql : {"DROP TRIGGER IF EXISTS nodes_content_tag_stale", "DROP INDEX IF EXISTS idx_nodes_content_tag",
                            "DROP TRIGGER IF EXISTS entered_content_tags_insert",
                            "DROP TRIGGER IF EXISTS entered_content_tags_update",
                            "DROP TRIGGER IF EXISTS entered_content_tags_cleared",
                            "DROP TRIGGER IF EXISTS entered_content_tags_delete", "DROP TABLE IF EXISTS entered_content_tags",
                            "ALTER TABLE nodes DROP COLUMN content_tag", "DELETE FROM metadata WHERE key LIKE 'content_tag%'",
                            "ALTER TABLE nodes DROP COLUMN consolidated_at",
                            "UPDATE metadata SET value = '2.0.0' WHERE key = 'schema_version'",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      conn.exec(sql);
    }
    conn.close();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "start_interrupt_bench: the old store could not be made: %s\n", error.what());
    return {};
  }
  std::ofstream(data / "written") << memories << "\n";
  return data;
}

std::vector<std::string> child_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("VORNA_") || entry.starts_with("HF_")) continue;
    env.push_back(entry);
  }
  env.push_back("VORNA_STORAGE_PASSWORD=" + vorna::bench::daemon_store_passphrase());
  env.push_back("HF_HOME=" + vorna::testing::default_shape_hf_home().string());
  env.push_back("HF_HUB_OFFLINE=1");
  env.push_back("VORNA_BACKUP_DISABLED=1");
  return env;
}

// `vorna ARGS` in `folder`, its streams into files there.
vorna::ChildProcess started(const fs::path& folder, const std::vector<std::string>& args) {
  vorna::SpawnOptions options;
  options.argv = {vorna::testing::built(VORNA_CLI_PROGRAM)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = child_env();
  vorna::UniqueFd out(::open((folder / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  vorna::UniqueFd err(::open((folder / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  options.stdout_fd = out.get();
  options.stderr_fd = err.get();
  options.cwd = folder;
  return vorna::ChildProcess(options);
}

struct Cut {
  bool reached = false;
  double ended_ms = -1;
  int status = 0;
  std::size_t left = 0;
  std::int64_t rows = -1;
  bool whole = false;
  double next_start_s = -1;
  // Step 3 in a daemon its start left serving: `vorna stop` during the walk.
  double stop_ms = -1;
  int stop_status = 0;
  bool stopped_walking = false;
};

// One start of a fresh copy of `old` cut at `step`.
Cut cut_at(const fs::path& old, std::int64_t memories, int step) {
  Cut cut;
  vorna::testing::TempDir folder;
  const fs::path data = folder / "data";
  fs::create_directories(data);
  fs::copy(old / "db", data / "db", fs::copy_options::recursive);
  const fs::path db = data / "db" / "vorna_memory.db";
  const fs::path log = data / "runtime" / "vorna-server.log";
  std::optional<vorna::storage::Connection> holder;
  if (step == 4) {
    holder.emplace(vorna::storage::Connection::open(db.string(), 5.0));
    holder->exec("BEGIN IMMEDIATE");
  }
  {
    vorna::ChildProcess start = started(folder.path(), {"start", "--data-dir", data.string()});
    pid_t server = 0;
    bool deriving = false;
    std::optional<Clock::time_point> derived_at;
    const auto until = Clock::now() + std::chrono::minutes(30);
    while (!cut.reached && Clock::now() < until && !start.wait_for(std::chrono::milliseconds(0))) {
      if (server == 0) {
        const auto found = servers(start.pid());
        if (!found.empty()) server = found.front();
      }
      if (server != 0) {
        if (!derived_at) {
          const bool now = runs_thread_named(server, "vorna-argon2");
          if (deriving && !now) derived_at = Clock::now();
          deriving = deriving || now;
        }
        const std::string text = step == 0 || step == 4 ? std::string() : read_file_or_empty(log);
        switch (step) {
          case 0: cut.reached = derived_at.has_value(); break;
          case 1:
            cut.reached = text.find("  Backfilling ") != std::string::npos && text.find("  Backfilled ") == std::string::npos;
            break;
          case 2:
            cut.reached = text.find("  Backfilled ") != std::string::npos && text.find("schema migration complete") == std::string::npos;
            break;
          case 3: cut.reached = text.find("blob-index completion in ") != std::string::npos; break;
          default: cut.reached = derived_at && Clock::now() - *derived_at > std::chrono::seconds(3); break;
        }
      }
      if (!cut.reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto signalled = Clock::now();
    start.send_signal(SIGINT);
    start.wait_for(std::chrono::minutes(10));
    cut.ended_ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    cut.status = start.poll().value_or(-SIGKILL);
  }
  if (holder) {
    holder->exec("ROLLBACK");
    holder->close();
  }
  // A start that ended before the step came left its daemon serving: the
  // step is then timed in it, by a stop sent once it is under way.
  if (!cut.reached && cut.status == 0 && step == 3) {
    const auto until = Clock::now() + std::chrono::minutes(30);
    while (Clock::now() < until && read_file_or_empty(log).find("blob-index completion in ") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool walking = read_file_or_empty(log).find(" entered in the store's look-up by content in ") == std::string::npos;
    const auto sent = Clock::now();
    vorna::ChildProcess stop = started(folder.path(), {"stop", "--data-dir", data.string()});
    stop.wait_for(std::chrono::minutes(5));
    cut.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    cut.stop_status = stop.poll().value_or(-SIGKILL);
    cut.stopped_walking = walking;
  }
  // A daemon that outlived its start: counted, then stopped.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (pid_t pid : servers()) {
    if (read_file_or_empty("/proc/" + std::to_string(pid) + "/cmdline").find(data.string()) != std::string::npos) ++cut.left;
  }
  if (cut.left > 0) {
    vorna::ChildProcess stop = started(folder.path(), {"stop", "--data-dir", data.string()});
    stop.wait_for(std::chrono::minutes(5));
  }
  try {
    auto reader = vorna::storage::Connection::open_read_only(db.string(), 60.0);
    cut.rows = vorna::storage::pragma_int(reader, "SELECT COUNT(*) FROM nodes");
    cut.whole = reader.query_value("PRAGMA quick_check") == vorna::storage::SqlValue(std::string("ok"));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "start_interrupt_bench: the store did not open after step %d: %s\n", step, error.what());
  }
  const auto next_began = Clock::now();
  vorna::ChildProcess next = started(folder.path(), {"start", "--data-dir", data.string()});
  if (next.wait_for(std::chrono::minutes(30)) && next.poll() == 0) {
    cut.next_start_s = std::chrono::duration<double>(Clock::now() - next_began).count();
  }
  vorna::ChildProcess stop = started(folder.path(), {"stop", "--data-dir", data.string()});
  stop.wait_for(std::chrono::minutes(5));
  if (cut.rows != memories) cut.whole = false;
  return cut;
}

void BM_StartInterruptedAtEachStep(benchmark::State& state) {
  const std::int64_t memories = state.range(0);
  const int step = static_cast<int>(state.range(1));
  if (std::string(VORNA_CLI_PROGRAM).empty()) {
    state.SkipWithError("built without the vorna program");
    return;
  }
  const fs::path old = old_store(memories);
  if (old.empty()) {
    state.SkipWithError("the old store could not be made");
    return;
  }
  Cut cut;
  for (auto _ : state) cut = cut_at(old, memories, step);
  state.counters["ended_ms"] = cut.ended_ms;
  state.counters["status"] = cut.status;
  state.counters["reached"] = cut.reached ? 1 : 0;
  state.counters["daemon_left"] = static_cast<double>(cut.left);
  state.counters["rows"] = static_cast<double>(cut.rows);
  state.counters["whole"] = cut.whole ? 1 : 0;
  state.counters["next_start_s"] = cut.next_start_s;
  if (cut.stop_ms >= 0) {
    state.counters["stop_ms"] = cut.stop_ms;
    state.counters["stop_status"] = cut.stop_status;
    state.counters["stop_during_walk"] = cut.stopped_walking ? 1 : 0;
  }
  vorna::bench::report_ratio(state, cut.ended_ms, 500.0, "ms");
}
BENCHMARK(BM_StartInterruptedAtEachStep)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
