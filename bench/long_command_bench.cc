// The long commands as a user runs them: `vorna backup`, `verify`,
// `restore`, `export` and `import`, each the real program in a process of
// its own, over a daemon-written encrypted store whose vectors are random
// unit 384-d vectors (daemon_store.h). Each round runs every command once,
// on the store of the size and on the one of 100k memories, and takes each
// child's peak resident (its ru_maxrss, through vorna-peak-rss) and wall
// time.
//
// BM_LongCommandPeakVs100k/memories/command: "ours" is the command's peak
// resident at the size, "baseline" its peak at 100k in the same round, and
// the ratio says whether the command's memory grows with the store (at 100k
// it is 1 by construction). "seconds" and "seconds_100k" are the medians of
// the times beside it, and "MB_per_s" the command's input read per second.
// The commands: 0 backup, 1 verify, 2 restore, 3 export, 4 import (of that
// export, which holds no vectors, as the command writes it), 5 verify
// --deep (every link of the export checked against the memories it holds),
// 6 the scheduled backup's child (`vorna -m vorna.backup_schedule`, as the
// daemon starts it: a backup run with its verification, ledger row and
// pruning).
// Restore and import are also timed against their floor in each round:
// the import's is the bare work of an import of the same export at the
// size (inflating it, parsing and sealing every record on every core,
// inserting the sealed rows in one transaction; bare_import.h, as
// BM_ImportVsBareInsert sets it), "floor_target" 3; the restore's is the
// bare work of a restore of the same backup (bare_restore: the container's
// door opened, its payload read, decrypted and inflated as it streams, each
// record's vector read straight into floats and sealed with the record's
// text on every core, the rows inserted in one transaction), "floor_target"
// 2. "floor_s" is the floor's median, and the
// rounds' own seconds over their floor "over_floor_min",
// "over_floor_median" and "over_floor_max". The 1M sizes write a store of
// about 5 GB first (some minutes, in a process of its own) and are not run
// in CI.
// With VORNA_BENCH_LONG_DIR set, each size's store, backup and export are
// made in "long-N" there and kept, and those already there are used as
// they are, so that several runs (or one command at a time) share one 1M
// store; remove the folder when done.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_import.h"
#include "build_tree.h"
#include "daemon_store.h"
#include "ratio.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/private_file.h"
#include "vorna/base/slices.h"

#ifndef VORNA_CLI_PROGRAM
#define VORNA_CLI_PROGRAM ""
#endif
#ifndef VORNA_PEAK_RSS
#define VORNA_PEAK_RSS ""
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommandNames[] = {"backup", "verify", "restore", "export", "import", "verify --deep",
                                         "-m vorna.backup_schedule"};
constexpr int kRounds = 3;

// A store of the size and the files its commands read, made once per size:
// a backup of it and an export of it, as the commands write them.
struct CommandInputs {
  vorna::testing::TempDir temp;
  fs::path dir;
  fs::path store;
  fs::path container;
  fs::path exported;
};

struct Outcome {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs the program with `args` and the store's passphrase in its
// environment, its output thrown away, through vorna-peak-rss, and waits
// for it.
Outcome run_program(const std::vector<std::string>& args) {
  std::vector<std::string> owned = {vorna::testing::built(VORNA_PEAK_RSS), vorna::testing::built(VORNA_CLI_PROGRAM)};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Outcome out;
  int report[2];
  if (::pipe(report) != 0) return out;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(report[1], 3);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase().c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(report[1]);
  std::string text;
  char buffer[128];
  ssize_t n = 0;
  while ((n = ::read(report[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long peak_kb = 0;
  int code = -1;
  if (std::sscanf(text.c_str(), "%ld %d", &peak_kb, &code) == 2) {
    out.peak_mb = static_cast<double>(peak_kb) / 1024.0;
    out.ok = code == 0;
  }
  return out;
}

// The command `index` over `inputs`, writing into `scratch`; the
// folders it makes there are removed after it.
Outcome run_command(int index, const CommandInputs& inputs, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  Outcome out;
  switch (index) {
    case 0:
      out = run_program({"backup", "--db", inputs.store.string(), "--out", (scratch / "b.vornabak").string()});
      break;
    case 1:
      out = run_program({"verify", "--in", inputs.container.string()});
      break;
    case 5:
      out = run_program({"verify", "--in", inputs.container.string(), "--deep"});
      break;
    case 6:
      out = run_program({"-m", "vorna.backup_schedule", "--db", inputs.store.string(), "--dest",
                         (scratch / "scheduled").string(), "--json"});
      break;
    case 2:
      out = run_program({"restore", "--in", inputs.container.string(), "--db",
                         (scratch / "restored" / "db" / "vorna_memory.db").string()});
      break;
    case 3:
      out = run_program({"export", "--db", inputs.store.string(), "--out", (scratch / "e.jsonl.gz").string()});
      break;
    default:
      out = run_program({"import", "--in", inputs.exported.string(), "--db",
                         (scratch / "imported" / "db" / "vorna_memory.db").string()});
      break;
  }
  fs::remove_all(scratch);
  return out;
}

const CommandInputs& inputs_of(std::int64_t memories) {
  static std::map<std::int64_t, std::unique_ptr<CommandInputs>> made;
  auto& slot = made[memories];
  if (slot) return *slot;
  vorna::configure_logging("WARNING");
  auto inputs = std::make_unique<CommandInputs>();
  const auto kept = vorna::env_get("VORNA_BENCH_LONG_DIR");
  inputs->dir = kept && !kept->empty() ? fs::path(*kept) / ("long-" + std::to_string(memories)) : inputs->temp.path();
  inputs->store = inputs->dir / "db" / "vorna_memory.db";
  inputs->container = inputs->dir / "input.vornabak";
  inputs->exported = inputs->dir / "input.jsonl.gz";
  // A kept folder is whole once its export is there: the export is made
  // last, after the store and its backup.
  if (fs::exists(inputs->exported)) {
    slot = std::move(inputs);
    return *slot;
  }
  std::error_code cleared;
  if (kept && !kept->empty()) fs::remove_all(inputs->dir, cleared);
  // Written in a process of its own, so that what the writing engine held
  // (some GB at 1M) is given back before the commands run beside this one.
  const pid_t writer = ::fork();
  if (writer == 0) {
    const std::string failure = vorna::bench::write_random_unit_daemon_store(inputs->store, memories);
    if (!failure.empty()) std::fprintf(stderr, "long_command_bench: writing the store failed: %s\n", failure.c_str());
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int written = -1;
  while (writer > 0 && ::waitpid(writer, &written, 0) < 0 && errno == EINTR) {
  }
  if (writer < 0 || !WIFEXITED(written) || WEXITSTATUS(written) != 0) {
    std::fprintf(stderr, "long_command_bench: the store of %lld memories was not written\n",
                 static_cast<long long>(memories));
    std::abort();
  }
  if (!run_program({"backup", "--db", inputs->store.string(), "--out", inputs->container.string()}).ok ||
      !run_program({"export", "--db", inputs->store.string(), "--out", (inputs->dir / "input.part.jsonl.gz").string()}).ok ||
      (fs::rename(inputs->dir / "input.part.jsonl.gz", inputs->exported, cleared), cleared)) {
    std::fprintf(stderr, "long_command_bench: the input backup or export failed\n");
    std::abort();
  }
  slot = std::move(inputs);
  return *slot;
}

std::uintmax_t input_bytes(int index, const CommandInputs& inputs) {
  std::error_code ec;
  const fs::path& path =
      index == 1 || index == 2 || index == 5 ? inputs.container : index == 4 ? inputs.exported : inputs.store;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// args: memories, command
void BM_LongCommandPeakVs100k(benchmark::State& state) {
  const std::int64_t memories = state.range(0);
  const int command = static_cast<int>(state.range(1));
  if (std::string(VORNA_CLI_PROGRAM).empty() || std::string(VORNA_PEAK_RSS).empty()) {
    state.SkipWithError("built without the vorna program");
    return;
  }
  const CommandInputs& small = inputs_of(100000);
  const CommandInputs& inputs = inputs_of(memories);
  // A folder of this process's own: two runs may share a kept folder.
  const fs::path scratch = inputs.dir / ("scratch-" + std::to_string(::getpid()));
  std::vector<double> peaks;
  std::vector<double> peaks_100k;
  std::vector<double> seconds;
  std::vector<double> seconds_100k;
  std::vector<double> floor;
  const bool has_floor = command == 2 || command == 4;
  std::string gz;
  if (command == 4) gz = vorna::read_whole_file(inputs.exported);
  const vorna::SecureBytes key = vorna::SecureBytes::random(32);
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const Outcome at_size = run_command(command, inputs, scratch);
      const Outcome at_100k = memories == 100000 ? at_size : run_command(command, small, scratch);
      ok = ok && at_size.ok && at_100k.ok;
      peaks.push_back(at_size.peak_mb);
      peaks_100k.push_back(at_100k.peak_mb);
      seconds.push_back(at_size.seconds);
      seconds_100k.push_back(at_100k.seconds);
      if (has_floor) {
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        const auto start = Clock::now();
        if (command == 2) {
          vorna::bench::bare_restore(inputs.container, vorna::bench::daemon_store_passphrase(), scratch / "bare.db",
                                     vorna::all_core_slice_workers(), key);
        } else {
          vorna::bench::bare_import(gz, scratch / "bare.db", vorna::all_core_slice_workers(), key);
        }
        floor.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        fs::remove_all(scratch);
      }
    }
  }
  vorna::bench::report_ratio_rounds(state, peaks, peaks_100k,
                                    std::string("MB peak resident of `vorna ") + kCommandNames[command] +
                                        "`, lower is better; " + vorna::bench::random_unit_store_label());
  state.counters["seconds"] = vorna::bench::median(seconds);
  state.counters["seconds_100k"] = vorna::bench::median(seconds_100k);
  state.counters["MB_per_s"] =
      static_cast<double>(input_bytes(command, inputs)) / 1048576.0 / vorna::bench::median(seconds);
  if (has_floor) {
    state.counters["floor_s"] = vorna::bench::median(floor);
    vorna::bench::report_round_ratios(state, "over_floor", seconds, floor);
    state.counters["floor_target"] = command == 2 ? 2.0 : 3.0;
  }
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_LongCommandPeakVs100k)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3, 4, 5, 6}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
