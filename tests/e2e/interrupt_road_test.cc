// The user's road with interrupts at every step: restore, import, the first
// start, rotate-key, change-passphrase, backup and export, each run again
// and again with the real programs and stopped by SIGINT or SIGTERM at a
// random moment. After every run what it left must be what it said: a
// store it reports opens with the key it showed and the passphrase, a run
// that says it was interrupted left the store as it was (or none), and no
// plaintext file of ours outlives it. Each step prints what its runs left
// behind and which secret opened it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "folder_listing.h"
#include "canary_store.h"
#include "pty_child.h"
#include "started_in.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/server/setup.h"
#include "vorna/server/storage_boot.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/unlock.h"
#include "vorna_daemon.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::PtyChild;
using testing::TempDir;
using testing::names_in;
using testing::VornaDaemon;

constexpr const char* kPass = testing::DAEMON_PASSPHRASE;
constexpr const char* kNewPass = "a brand new passphrase";
constexpr const char* kCanary = testing::STORE_CANARY;
constexpr int kRunsPerStep = 8;

struct RoadRun {
  int status = 0;  // exit code, or minus the signal that ended it
  std::string out;
  std::string err;
};

using testing::started_in;

// Runs `argv` and sends `sig` after `delay`; standard streams into files.
RoadRun interrupted_run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                    std::chrono::milliseconds delay, int sig) {
  const fs::path out_path = cwd / "run.out";
  const fs::path err_path = cwd / "run.err";
  RoadRun run;
  {
    ChildProcess child = started_in(cwd, argv, env);
    if (!child.wait_for(delay)) child.send_signal(sig);
    if (!child.wait_for(std::chrono::seconds(180))) ADD_FAILURE() << "still running: " << argv[1];
    run.status = child.poll().value_or(-SIGKILL);
  }
  run.out = testing::read_file(out_path);
  run.err = testing::read_file(err_path);
  return run;
}

// The bytes of a /proc file, or nothing once what it describes is gone (a
// thread that ended while it was looked at).
std::string proc_text(const fs::path& path) {
  // A read of a file whose process went meanwhile fails (ESRCH), and the
  // file buffer throws that from inside the iterator.
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// Whether process `pid` catches SIGINT now (its handler is installed), as
// /proc says; waits for it up to `limit`, and gives up once it has ended.
bool catches_sigint(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  while (std::chrono::steady_clock::now() < until) {
    const std::string status = proc_text(path);
    const auto at = status.find("SigCgt:\t");
    if (at == std::string::npos || status.find("State:\tZ") != std::string::npos) return false;
    const std::uint64_t caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    if (caught & (std::uint64_t{1} << (SIGINT - 1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether a thread of the running process `pid` bears the OS name `name`
// now, as /proc says (false once the process ended).
bool has_thread_named(pid_t pid, const std::string& name) {
  const std::string status = proc_text("/proc/" + std::to_string(pid) + "/status");
  if (status.empty() || status.find("State:\tZ") != std::string::npos) return false;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    if (proc_text(it->path() / "comm") == name + "\n") return true;
  }
  return false;
}

// Whether a thread of process `pid` bears the OS name `name`, as /proc
// says; waits for one up to `limit`, and gives up once the process ended.
bool runs_thread_named(pid_t pid, const std::string& name, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  while (std::chrono::steady_clock::now() < until) {
    if (has_thread_named(pid, name)) return true;
    const std::string status = proc_text(status_path);
    if (status.empty() || status.find("State:\tZ") != std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The /proc fields of process `pid`: its parent and whether it is a
// zombie; nothing once it is gone.
struct ProcState {
  pid_t parent = 0;
  bool zombie = false;
};
std::optional<ProcState> proc_state(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  ProcState found;
  rest >> state >> found.parent;
  found.zombie = state == 'Z';
  return found;
}

// Every live process whose program is vorna-server and whose arguments
// name `data`.
std::vector<pid_t> servers_on(const fs::path& data) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = std::stoi(name);
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::istringstream in(cmdline);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.empty() || !args[0].ends_with("vorna-server")) continue;
    if (std::find(args.begin(), args.end(), data.string()) == args.end()) continue;
    if (const auto state = proc_state(pid); state && !state->zombie) found.push_back(pid);
  }
  return found;
}

// The vorna-server that process `parent` started, once one is seen (up to
// `limit`), or 0.
pid_t server_child_of(pid_t parent, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      const pid_t pid = std::stoi(name);
      const auto state = proc_state(pid);
      if (!state || state->parent != parent) continue;
      if (proc_text(entry.path() / "comm").starts_with("vorna-server")) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// The lines of `text` that begin with "[error]", in order.
std::vector<std::string> error_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[error]")) lines.push_back(line);
  }
  return lines;
}

// The text of the line that follows the first line holding `marker` and
// begins with four blanks (the key of a banner), or nothing.
std::optional<std::string> key_after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  at = text.find("\n    ", at);
  if (at == std::string::npos) return std::nullopt;
  at += 5;
  return text.substr(at, text.find('\n', at) - at);
}

bool recovery_opens(const fs::path& db, const std::string& key) {
  try {
    auto meta = storage::read_unlock_metadata(db.string());
    if (!meta.wrapped_dek_recovery) return false;
    storage::StorageEncryptionManager manager;
    manager.unlock_from_recovery(key, *meta.wrapped_dek_recovery);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool passphrase_opens(const fs::path& db, const std::string& passphrase) {
  try {
    storage::unlock_from_db_metadata(db.string(), crypto::PasswordInput::text(passphrase));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Opens the store for writing once, as the next start does: a transaction
// that a killed process left open (a hot journal) is rolled back, which a
// read-only reader cannot do.
void open_as_the_next_start_does(const fs::path& db) {
  if (!fs::exists(db) || fs::file_size(db) == 0) return;
  auto conn = storage::Connection::open(db.string(), 10.0);
  conn.query_one("SELECT COUNT(*) FROM sqlite_master");
}

bool has_envelope(const fs::path& db) {
  if (!fs::exists(db) || fs::file_size(db) == 0) return false;
  try {
    return storage::read_unlock_metadata(db.string()).wrapped_dek_recovery.has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// Every regular file below `dir` that holds the canary in the clear.
std::vector<std::string> plaintext_files(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (testing::read_file(entry.path()).find(kCanary) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Tallies what one step's runs left, for the step's printed summary.
struct Tally {
  std::map<std::string, int> outcomes;
  void add(const std::string& outcome) { ++outcomes[outcome]; }
  void print(const std::string& step) const {
    std::cout << "[road] " << step << ":\n";
    for (const auto& [outcome, count] : outcomes) std::cout << "[road]   " << count << "x " << outcome << "\n";
    std::cout.flush();
  }
};

class InterruptRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    _seed = device();
    _rng.seed(_seed);
    std::cout << "[road] seed " << _seed << std::endl;
    testing::make_canary_store(_source, 3000);
  }

  int next_signal() { return std::uniform_int_distribution<int>(0, 1)(_rng) == 0 ? SIGINT : SIGTERM; }
  std::chrono::milliseconds next_delay(std::chrono::milliseconds upto) {
    return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, upto.count())(_rng));
  }
  std::vector<std::string> env(const std::vector<std::string>& changes = {}) const { return _daemon.env(changes); }

  // A full run, timed: its wall time bounds the random delays.
  std::chrono::milliseconds timed(const std::vector<std::string>& argv, ProcessResult* result = nullptr) const {
    RunOptions options;
    options.env = env();
    options.timeout = std::chrono::seconds(240);
    const auto started = std::chrono::steady_clock::now();
    ProcessResult run = run_process(argv, options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(run.status, 0) << run.err;
    if (result) *result = run;
    return took;
  }

  // A restored, encrypted data directory and the recovery key it showed.
  std::pair<fs::path, std::string> restored_data_dir(const std::string& name) {
    const fs::path data = _dir / name;
    ProcessResult run;
    timed({testing::built(VORNA_PROGRAM), "restore", "--in", backup().string(), "--data-dir", data.string()}, &run);
    auto key = key_after(run.out, "[IMPORTANT] this store has a NEW recovery key");
    EXPECT_TRUE(key.has_value()) << run.out;
    return {data, key.value_or("")};
  }

  const fs::path& backup() {
    if (!fs::exists(_backup)) {
      timed({testing::built(VORNA_PROGRAM), "backup", "--db", _source.string(), "--out", _backup.string()});
    }
    return _backup;
  }
  const fs::path& exported() {
    if (!fs::exists(_export)) {
      timed({testing::built(VORNA_PROGRAM), "export", "--db", _source.string(), "--out", _export.string()});
    }
    return _export;
  }

  static fs::path db_of(const fs::path& data) { return data / "db" / "vorna_memory.db"; }

  VornaDaemon _daemon{testing::built(VORNA_PROGRAM)};
  TempDir _dir;
  fs::path _source = _dir / "source" / "vorna_memory.db";
  fs::path _backup = _dir / "made" / "made.vornabak";
  fs::path _export = _dir / "made" / "made.jsonl.gz";
  unsigned _seed = 0;
  std::mt19937 _rng;
};

TEST_F(InterruptRoadTest, RestoreAndImport) {
  struct Step {
    const char* command;
    const char* interrupted_line;
    const char* key_marker;
  };
  const Step kSteps[] = {
      {"restore", "[error] restore interrupted; nothing was restored into ",
       "[IMPORTANT] this store has a NEW recovery key"},
      {"import", "[error] import interrupted; nothing was imported into ",
       "[important] the imported store is encrypted. Save this recovery key"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.command);
    const fs::path in = std::string(step.command) == "restore" ? backup() : exported();
    const auto full = timed({testing::built(VORNA_PROGRAM), step.command, "--in", in.string(), "--db",
                             db_of(_dir / (std::string(step.command) + "-full")).string()});
    Tally tally;
    for (int i = 0; i < kRunsPerStep; ++i) {
      const int sig = next_signal();
      const auto delay = next_delay(full + full / 2);
      SCOPED_TRACE(std::string(signal_name(sig)) + " after " + std::to_string(delay.count()) + " ms");
      const fs::path data = _dir / (std::string(step.command) + std::to_string(i));
      const fs::path db = db_of(data);
      fs::create_directories(data);
      const RoadRun run =
          interrupted_run({testing::built(VORNA_PROGRAM), step.command, "--in", in.string(), "--db", db.string()},
                          env(), data, delay, sig);
      const auto key = key_after(run.out, step.key_marker);
      const std::vector<std::string> names = names_in(db.parent_path());
      const std::string left = testing::joined_names(names);
      EXPECT_THAT(plaintext_files(db.parent_path()), ::testing::IsEmpty());
      if (run.status == 0) {
        ASSERT_TRUE(key.has_value()) << run.out;
        EXPECT_TRUE(recovery_opens(db, *key));
        EXPECT_TRUE(passphrase_opens(db, kPass));
        EXPECT_EQ(names, (std::vector<std::string>{"vorna_memory.db", "vorna_memory.db.lock"}));
        tally.add("completed (0); left " + left + "; opened by the key shown and the passphrase");
      } else {
        // A signal that comes before the command has taken it over (as the
        // program starts) ends it by the signal, before any work.
        const bool early = run.status == -sig;
        if (!early) {
          EXPECT_EQ(run.status, 130) << run.err;
          EXPECT_THAT(run.err, HasSubstr(step.interrupted_line));
        }
        EXPECT_FALSE(key.has_value()) << run.out;
        EXPECT_FALSE(has_envelope(db));
        for (const auto& name : names) EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
        tally.add(std::string(early ? "ended by the signal as it started (" + std::to_string(run.status) + ")"
                                    : "interrupted (130)") +
                  ", no key shown, no store; left " + left);
      }
    }
    tally.print(step.command);
  }
}

TEST_F(InterruptRoadTest, FirstStart) {
  const fs::path full_data = _dir / "start-full";
  const auto started = std::chrono::steady_clock::now();
  const testing::ProgramRun full = _daemon.vorna({"start", "--data-dir", full_data.string()});
  const auto full_time =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(full.status, 0) << full.err;
  _daemon.vorna({"stop", "--data-dir", full_data.string()});
  Tally tally;
  for (int i = 0; i < kRunsPerStep; ++i) {
    const int sig = next_signal();
    const auto delay = next_delay(full_time);
    SCOPED_TRACE(std::string(signal_name(sig)) + " after " + std::to_string(delay.count()) + " ms");
    const fs::path data = _dir / ("start" + std::to_string(i));
    fs::create_directories(data);
    const RoadRun run =
        interrupted_run({testing::built(VORNA_PROGRAM), "start", "--data-dir", data.string()}, env(), data, delay, sig);
    if (run.status != 0) {
      // A start that was cut off leaves no daemon running or booting behind it.
      std::this_thread::sleep_for(full_time + std::chrono::seconds(1));
      EXPECT_EQ(_daemon.vorna({"status", "--data-dir", data.string()}).status, 1) << run.out << run.err;
      if (run.status > 0) {
        // Before the spawn (the foreground first boot) or after it.
        EXPECT_EQ(run.status, 130);
        EXPECT_TRUE(run.err.find("[error] start interrupted; the daemon it began was stopped.") != std::string::npos ||
                    run.err.find("[error] start interrupted before Vorna was started; nothing is running.") !=
                        std::string::npos)
            << run.err;
      }
    }
    _daemon.vorna({"stop", "--data-dir", data.string()});
    const fs::path db = db_of(data);
    const bool hot_journal = fs::exists(db.string() + "-journal");
    open_as_the_next_start_does(db);
    const auto key = key_after(run.out, "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:");
    std::string left = has_envelope(db) ? "an encrypted store" : fs::exists(db) ? "an unsealed store file" : "no store";
    if (hot_journal) left += " (with the journal of a write cut off after the key, rolled back on opening)";
    if (key) {
      EXPECT_TRUE(recovery_opens(db, *key)) << run.out;
      EXPECT_TRUE(passphrase_opens(db, kPass));
      tally.add(std::string(run.status == 0 ? "started (0)" : "cut off (" + std::to_string(run.status) + ")") +
                " after the key was shown; " + left + ", opened by the key shown and the passphrase");
    } else {
      // No key shown: no envelope either, so the next start shows the key.
      EXPECT_FALSE(has_envelope(db)) << run.out;
      tally.add("cut off (" + std::to_string(run.status) + ") before any key; " + left);
    }
  }
  tally.print("first start");
}

TEST_F(InterruptRoadTest, RotateKeyAndChangePassphrase) {
  auto [base, base_key] = restored_data_dir("keys-base");
  // rotate-key, timed once on a copy.
  const fs::path full_copy = _dir / "rotate-full";
  fs::copy(base, full_copy, fs::copy_options::recursive);
  const auto full = timed({testing::built(VORNA_PROGRAM), "rotate-key", "--data-dir", full_copy.string()});
  Tally rotate;
  for (int i = 0; i < kRunsPerStep; ++i) {
    const int sig = next_signal();
    const auto delay = next_delay(full);
    SCOPED_TRACE(std::string("rotate-key ") + signal_name(sig) + " after " + std::to_string(delay.count()) + " ms");
    const fs::path data = _dir / ("rotate" + std::to_string(i));
    fs::copy(base, data, fs::copy_options::recursive);
    const RoadRun run = interrupted_run({testing::built(VORNA_PROGRAM), "rotate-key", "--data-dir", data.string()},
                                        env(), data, delay, sig);
    const fs::path db = db_of(data);
    const auto key = key_after(run.out, "DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:");
    EXPECT_TRUE(passphrase_opens(db, kPass));
    if (run.status == 0) {
      ASSERT_TRUE(key.has_value());
      EXPECT_TRUE(recovery_opens(db, *key));
      EXPECT_FALSE(recovery_opens(db, base_key));
      rotate.add("rotated (0); opened by the new key shown and the passphrase");
    } else {
      // Only a signal that comes as the program starts, before the command
      // has taken the signals over, ends it by itself, before any output.
      const bool as_it_starts = run.status == -sig;
      if (as_it_starts) {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.status, INTERRUPTED_STATUS) << run.err;
      }
      EXPECT_TRUE(recovery_opens(db, base_key));
      if (key) {
        EXPECT_FALSE(recovery_opens(db, *key));
      }
      const bool said = run.err.find("[error] interrupted before the commit: nothing was changed.") != std::string::npos;
      const bool before_start = run.err.find("[error] rotate-key interrupted before it began: nothing was changed.") !=
                                std::string::npos;
      if (!as_it_starts) {
        EXPECT_TRUE(said || before_start) << run.err;
      }
      rotate.add(std::string("interrupted (") + signal_name(sig) + ", " + std::to_string(run.status) + ")" +
                 (said ? ", said so" : before_start ? " before it began, said so" : " as it started") +
                 (key ? ", the key shown never took over" : ", no key shown") +
                 "; opened by the OLD recovery key and the passphrase");
    }
  }
  rotate.print("rotate-key");

  Tally change;
  for (int i = 0; i < kRunsPerStep; ++i) {
    const int sig = next_signal();
    const auto delay = next_delay(std::chrono::milliseconds(2500));
    SCOPED_TRACE(std::string("change-passphrase ") + signal_name(sig) + " after " + std::to_string(delay.count()) +
                 " ms");
    const fs::path data = _dir / ("change" + std::to_string(i));
    fs::copy(base, data, fs::copy_options::recursive);
    PtyChild child({testing::built(VORNA_PROGRAM), "change-passphrase", "--data-dir", data.string()}, env(), data);
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): "));
    child.send(std::string(kNewPass) + "\n");
    ASSERT_TRUE(child.expect("Type it again: "));
    child.send(std::string(kNewPass) + "\n");
    std::this_thread::sleep_for(delay);
    ::kill(child.pid(), sig);
    const int status = child.wait(180.0);
    const fs::path db = db_of(data);
    const std::string shown = child.output();
    std::string text = shown;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const auto key = key_after(text, "PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:");
    if (status == 0) {
      ASSERT_TRUE(key.has_value());
      EXPECT_TRUE(passphrase_opens(db, kNewPass));
      EXPECT_FALSE(passphrase_opens(db, kPass));
      EXPECT_TRUE(recovery_opens(db, *key));
      change.add("changed (0); opened by the new passphrase and the new key shown");
    } else {
      EXPECT_EQ(status, INTERRUPTED_STATUS) << text;
      // A signal right after the second answer can come before the change
      // begins: that has a line of its own.
      const bool said = text.find("[error] interrupted before the commit: nothing was changed.") != std::string::npos;
      const bool before_start =
          text.find("[error] change-passphrase interrupted before it began: nothing was changed.") != std::string::npos;
      EXPECT_TRUE(said || before_start) << text;
      EXPECT_TRUE(passphrase_opens(db, kPass));
      EXPECT_TRUE(recovery_opens(db, base_key));
      if (key) {
        EXPECT_FALSE(recovery_opens(db, *key));
      }
      change.add(std::string("interrupted (") + signal_name(sig) + ")" + (said ? ", said so" : " before it began, said so") +
                 (key ? ", the key shown never took over" : ", no key shown") +
                 "; opened by the OLD passphrase and the OLD recovery key");
    }
  }
  change.print("change-passphrase");
}

// A ^C while a key derivation runs ends the command there: restore while
// it derives the backup's key, rotate-key while it derives the store's,
// change-passphrase while its rotation derives the new passphrase's. The
// signal is sent once the derivation's own thread is seen running; each
// command ends with its one "[error]" line and the interrupted status, and
// changes nothing.
TEST_F(InterruptRoadTest, AnInterruptDuringAKeyDerivationEndsTheCommand) {
  constexpr const char* kDerivationThread = "vorna-argon2";
  auto [base, base_key] = restored_data_dir("derive-base");
  const std::string program = testing::built(VORNA_PROGRAM);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program, before --data-dir
    const char* interrupted_line;
    bool on_a_copy;  // runs on a copy of the restored store (else restores into a new one)
  };
  const Case cases[] = {
      {"restore", {"restore", "--in", backup().string()}, "[error] restore interrupted; nothing was restored into ",
       false},
      {"rotate-key", {"rotate-key"}, "[error] rotate-key interrupted before it began: nothing was changed.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = _dir / (std::string("derive-") + c.name);
    fs::create_directories(folder);
    const fs::path data = folder / "data";
    if (c.on_a_copy) fs::copy(base, data, fs::copy_options::recursive);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--data-dir", data.string()});
    const fs::path out_path = folder / "run.out";
    const fs::path err_path = folder / "run.err";
    int status = 0;
    {
      ChildProcess child = started_in(folder, argv, env());
      ASSERT_TRUE(catches_sigint(child.pid(), std::chrono::seconds(30)));
      ASSERT_TRUE(runs_thread_named(child.pid(), kDerivationThread, std::chrono::seconds(60)));
      child.send_signal(SIGINT);
      if (!child.wait_for(std::chrono::seconds(180))) ADD_FAILURE() << "still running";
      status = child.poll().value_or(-SIGKILL);
    }
    const std::string out = testing::read_file(out_path);
    const std::string err = testing::read_file(err_path);
    EXPECT_EQ(status, INTERRUPTED_STATUS) << out << err;
    const auto lines = error_lines_of(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_THAT(lines[0], HasSubstr(c.interrupted_line));
    EXPECT_THAT(plaintext_files(folder), ::testing::IsEmpty());
    if (c.on_a_copy) {
      EXPECT_TRUE(passphrase_opens(db_of(data), kPass));
      EXPECT_TRUE(recovery_opens(db_of(data), base_key));
      EXPECT_FALSE(key_after(out, "YOUR NEW RECOVERY KEY:").has_value()) << out;
    } else {
      EXPECT_FALSE(fs::exists(data)) << testing::joined_names(names_in(data));
      EXPECT_FALSE(key_after(out, "recovery key").has_value()) << out;
    }
  }

  // change-passphrase at a terminal: the new passphrase typed twice, its
  // rotation's key derivation interrupted.
  const fs::path data = _dir / "derive-change";
  fs::copy(base, data, fs::copy_options::recursive);
  PtyChild child({program, "change-passphrase", "--data-dir", data.string()}, env(), data);
  ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): ")) << child.output();
  child.send(std::string(kNewPass) + "\n");
  ASSERT_TRUE(child.expect("Type it again: ")) << child.output();
  child.send(std::string(kNewPass) + "\n");
  ASSERT_TRUE(runs_thread_named(child.pid(), kDerivationThread, std::chrono::seconds(60))) << child.output();
  ::kill(child.pid(), SIGINT);
  const int status = child.wait(180.0);
  std::string text = child.output();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(status, INTERRUPTED_STATUS) << text;
  const auto lines = error_lines_of(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_THAT(lines[0], HasSubstr("[error] interrupted before the commit: nothing was changed."));
  EXPECT_FALSE(key_after(text, "PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:").has_value()) << text;
  EXPECT_TRUE(passphrase_opens(db_of(data), kPass));
  EXPECT_TRUE(recovery_opens(db_of(data), base_key));
}

// A ^C to `vorna start` at each point of a start: during the foreground
// unlock of a first boot (its key derivation), during the daemon's key
// derivation, and during the daemon's boot after it. Each start ends with
// its one "[error]" line and 130, soon after the signal (the bound is
// generous: it tells a derivation left from one run to its end, not the
// speed), no vorna-server is left on the data directory, the daemon it
// began (if any) says in its log that it left its start, and the store
// opens as before: with the passphrase and its recovery key, or, where
// the first boot was cut off, not at all, so that the next start sets it
// up and shows its key.
TEST_F(InterruptRoadTest, StartEndsAtAnInterruptAtEachPoint) {
  constexpr const char* kDerivationThread = "vorna-argon2";
  constexpr auto kBound = std::chrono::seconds(3);
  auto [base, base_key] = restored_data_dir("start-base");
  const std::string program = testing::built(VORNA_PROGRAM);
  enum class At { FOREGROUND_DERIVATION, DAEMON_DERIVATION, DAEMON_BOOT };
  struct Point {
    const char* name;
    At at;
  };
  const Point kPoints[] = {
      {"the first boot's key derivation, before any daemon", At::FOREGROUND_DERIVATION},
      {"the daemon's key derivation", At::DAEMON_DERIVATION},
      {"the daemon's boot after its key derivation", At::DAEMON_BOOT},
  };
  const std::string stopped_line = "[vorna.server] asked to stop (signal 15) while starting; stopped before serving.";
  for (const Point& point : kPoints) {
    SCOPED_TRACE(point.name);
    const fs::path folder = _dir / ("start-at-" + std::to_string(static_cast<int>(point.at)));
    const fs::path data = folder / "data";
    fs::create_directories(folder);
    if (point.at != At::FOREGROUND_DERIVATION) fs::copy(base, data, fs::copy_options::recursive);
    int status = 0;
    std::chrono::milliseconds ended_after{0};
    {
      ChildProcess child = started_in(folder, {program, "start", "--data-dir", data.string()}, env());
      if (point.at == At::FOREGROUND_DERIVATION) {
        ASSERT_TRUE(runs_thread_named(child.pid(), kDerivationThread, std::chrono::seconds(60)));
      } else {
        const pid_t server = server_child_of(child.pid(), std::chrono::seconds(60));
        ASSERT_NE(server, 0);
        ASSERT_TRUE(runs_thread_named(server, kDerivationThread, std::chrono::seconds(60)));
        if (point.at == At::DAEMON_BOOT) {
          // The derivation has ended: its threads are gone, the boot goes on.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (has_thread_named(server, kDerivationThread) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      }
      const auto signalled = std::chrono::steady_clock::now();
      child.send_signal(SIGINT);
      if (!child.wait_for(std::chrono::seconds(120))) ADD_FAILURE() << "still running";
      ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
      status = child.poll().value_or(-SIGKILL);
    }
    const std::string out = testing::read_file(folder / "run.out");
    const std::string err = testing::read_file(folder / "run.err");
    const std::vector<std::string> error_lines = error_lines_of(err);
    EXPECT_EQ(status, INTERRUPTED_STATUS) << out << err;
    EXPECT_EQ(error_lines, std::vector<std::string>{point.at == At::FOREGROUND_DERIVATION
                                                        ? "[error] start interrupted before Vorna was started; "
                                                          "nothing is running."
                                                        : "[error] start interrupted; the daemon it began was "
                                                          "stopped."})
        << err;
    EXPECT_LT(ended_after, kBound);
    EXPECT_THAT(servers_on(data), ::testing::IsEmpty());
    EXPECT_EQ(_daemon.vorna({"status", "--data-dir", data.string()}).status, 1);
    const std::string log = proc_text(data / "runtime" / "vorna-server.log");  // none without a daemon
    const fs::path db = db_of(data);
    std::string left;
    if (point.at == At::FOREGROUND_DERIVATION) {
      EXPECT_FALSE(key_after(out, "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:").has_value()) << out;
      EXPECT_FALSE(has_envelope(db));
      // The next start sets the store up and shows its key.
      const testing::ProgramRun next = _daemon.vorna({"start", "--data-dir", data.string()});
      EXPECT_EQ(next.status, 0) << next.err;
      const auto key = key_after(next.out, "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:");
      ASSERT_TRUE(key.has_value()) << next.out;
      _daemon.vorna({"stop", "--data-dir", data.string()});
      EXPECT_TRUE(recovery_opens(db, *key));
      EXPECT_TRUE(passphrase_opens(db, kPass));
      left = "no store set up; the next start set it up and showed its key";
    } else {
      if (point.at == At::DAEMON_DERIVATION) {
        EXPECT_THAT(log, HasSubstr(stopped_line));
      } else {
        // A boot that got to serving before the stop came stops as a
        // serving daemon does.
        EXPECT_TRUE(log.find(stopped_line) != std::string::npos || log.find("listening on") != std::string::npos)
            << log;
      }
      EXPECT_TRUE(passphrase_opens(db, kPass));
      EXPECT_TRUE(recovery_opens(db, base_key));
      left = log.find(stopped_line) != std::string::npos ? "the daemon left its start"
                                                          : "the daemon had begun to serve";
    }
    std::cout << "[road] start, ^C during " << point.name << ": ended " << ended_after.count()
              << " ms after the signal with " << status << "; " << left << std::endl;
  }
}

// A ^C at any passphrase prompt of a command is the command's interrupt:
// its one "[error]" line and 130, nothing changed or made, no daemon left
// (never the command's answer to an empty entry).
TEST_F(InterruptRoadTest, AControlCAtAnyPromptIsAnInterrupt) {
  auto [base, base_key] = restored_data_dir("prompt-base");
  const std::string program = testing::built(VORNA_PROGRAM);
  const fs::path base_backup = _dir / "made" / "prompt-base.vornabak";
  timed({program, "backup", "--db", db_of(base).string(), "--out", base_backup.string()});
  const std::string start_line = "[error] start interrupted before Vorna was started; nothing is running.";
  const std::string change_line = "[error] change-passphrase interrupted before it began: nothing was changed.";
  const std::string restore_line = "[error] restore interrupted; nothing was restored";
  const std::string new_store = "New storage passphrase (hidden): ";
  const std::string new_pass = "New passphrase (hidden, at least 8 characters): ";
  enum class Store { COPY, NONE };  // a copy of the restored store, or none (the command makes one)
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program; the target is added
    bool data_dir;                  // the target as --data-dir, else as --db
    std::vector<std::string> env_changes;
    std::vector<std::pair<std::string, std::string>> answers;  // prompts answered before the ^C
    std::string prompt;                                         // the prompt ^C is typed at
    std::string line;
    Store store;
  };
  const std::vector<Case> cases = {
      {"start, the passphrase", {"start"}, true, {"VORNA_STORAGE_PASSWORD"}, {}, "Storage passphrase (hidden): ",
       start_line, Store::COPY},
      {"start, a first boot's passphrase", {"start"}, true, {"VORNA_STORAGE_PASSWORD"}, {}, new_store, start_line,
       Store::NONE},
      {"start, a first boot's confirmation", {"start"}, true, {"VORNA_STORAGE_PASSWORD"}, {{new_store, kNewPass}},
       "Confirm passphrase: ", start_line, Store::NONE},
      {"change-passphrase, the current passphrase", {"change-passphrase"}, true, {"VORNA_STORAGE_PASSWORD"}, {},
       "Storage passphrase (hidden): ", change_line, Store::COPY},
      {"change-passphrase, the new passphrase", {"change-passphrase"}, true, {}, {}, new_pass, change_line,
       Store::COPY},
      {"change-passphrase, its confirmation", {"change-passphrase"}, true, {}, {{new_pass, kNewPass}},
       "Type it again: ", change_line, Store::COPY},
      {"rotate-key, the passphrase", {"rotate-key"}, true, {"VORNA_STORAGE_PASSWORD"}, {},
       "Storage passphrase (hidden): ", "[error] rotate-key interrupted before it began: nothing was changed.",
       Store::COPY},
      {"restore, the backup's passphrase", {"restore", "--in", base_backup.string()}, false,
       {"VORNA_STORAGE_PASSWORD"}, {}, "Passphrase of the backup (hidden): ", restore_line, Store::NONE},
      {"restore, the new store's passphrase", {"restore", "--in", base_backup.string()}, false,
       {"VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY=" + base_key}, {}, new_store, restore_line, Store::NONE},
      {"import, the new store's passphrase", {"import", "--in", exported().string()}, false,
       {"VORNA_STORAGE_PASSWORD"}, {}, new_store, "[error] import interrupted; nothing was imported into ",
       Store::NONE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = _dir / ("prompt-" + std::to_string(n++));
    const fs::path data = folder / "data";
    fs::create_directories(folder);
    if (c.store == Store::COPY) fs::copy(base, data, fs::copy_options::recursive);
    const fs::path db = db_of(data);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {c.data_dir ? "--data-dir" : "--db", c.data_dir ? data.string() : db.string()});
    PtyChild child(argv, env(c.env_changes), folder);
    for (const auto& [prompt, answer] : c.answers) {
      ASSERT_TRUE(child.expect(prompt)) << child.output();
      child.send(answer + "\n");
    }
    ASSERT_TRUE(child.expect(c.prompt)) << child.output();
    child.send("\x03");
    const int status = child.wait(120.0);
    std::string text = child.output();
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const std::vector<std::string> error_lines = error_lines_of(text);
    EXPECT_EQ(status, INTERRUPTED_STATUS) << text;
    EXPECT_EQ(error_lines.size(), 1u) << text;
    if (!error_lines.empty()) {
      EXPECT_THAT(error_lines[0], HasSubstr(c.line));
    }
    EXPECT_THAT(servers_on(data), ::testing::IsEmpty());
    EXPECT_THAT(text, ::testing::Not(HasSubstr("RECOVERY KEY")));
    if (c.store == Store::COPY) {
      EXPECT_TRUE(passphrase_opens(db, kPass));
      EXPECT_TRUE(recovery_opens(db, base_key));
    } else {
      EXPECT_FALSE(fs::exists(db)) << testing::joined_names(names_in(db.parent_path()));
    }
  }
}

TEST_F(InterruptRoadTest, BackupAndExport) {
  auto [base, base_key] = restored_data_dir("copy-base");
  const fs::path db = db_of(base);
  struct Step {
    const char* command;
    const char* file;
  };
  for (const Step step : {Step{"backup", "b.vornabak"}, Step{"export", "e.jsonl.gz"}}) {
    SCOPED_TRACE(step.command);
    const auto full = timed({testing::built(VORNA_PROGRAM), step.command, "--db", db.string(), "--out",
                             (_dir / (std::string(step.command) + "-full") / step.file).string()});
    Tally tally;
    for (int i = 0; i < kRunsPerStep + 2; ++i) {
      // The last two runs are killed outright.
      const int sig = i >= kRunsPerStep ? SIGKILL : next_signal();
      const auto delay = next_delay(full);
      SCOPED_TRACE(std::string(sig == SIGKILL ? "SIGKILL" : signal_name(sig)) + " after " +
                   std::to_string(delay.count()) + " ms");
      const fs::path folder = _dir / (std::string(step.command) + std::to_string(i));
      fs::create_directories(folder);
      const fs::path out = folder / step.file;
      const RoadRun run =
          interrupted_run({testing::built(VORNA_PROGRAM), step.command, "--db", db.string(), "--out", out.string()},
                          env(), folder, delay, sig);
      std::vector<std::string> left;
      for (const auto& name : names_in(folder)) {
        if (name != "run.out" && name != "run.err") left.push_back(name);
      }
      EXPECT_THAT(plaintext_files(folder), ::testing::IsEmpty());
      for (const auto& name : left) EXPECT_EQ(name.find(".body-tmp"), std::string::npos) << name;
      if (run.status == 0) {
        EXPECT_EQ(left, std::vector<std::string>{step.file});
        if (std::string(step.command) == "backup") {
          RunOptions options;
          options.env = env({"VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY=" + base_key});
          EXPECT_EQ(run_process({testing::built(VORNA_PROGRAM), "verify", "--in", out.string()}, options).status, 0);
          tally.add("completed (0); left " + testing::joined_names(left) + ", opened by the recovery key (and the passphrase)");
        } else {
          tally.add("completed (0); left " + testing::joined_names(left) + " (readable by design)");
        }
      } else {
        if (sig != SIGKILL) {
          EXPECT_TRUE(run.status == 130 || run.status == -sig) << run.status << run.err;
        }
        if (sig != SIGKILL && run.status == 130) {
          EXPECT_THAT(run.err, HasSubstr(std::string(step.command) == "backup"
                                             ? "[error] backup interrupted; nothing was written to "
                                             : "[error] export interrupted; nothing was exported to "));
        }
        if (sig != SIGKILL) {
          EXPECT_THAT(left, ::testing::IsEmpty());
        } else if (std::find(left.begin(), left.end(), step.file) != left.end()) {
          // A kill that lands after the output was put in place leaves it
          // whole; a file under the output's name is never a partial one.
          if (std::string(step.command) == "backup") {
            RunOptions options;
            options.env = env({"VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY=" + base_key});
            EXPECT_EQ(run_process({testing::built(VORNA_PROGRAM), "verify", "--in", out.string()}, options).status, 0)
                << run.err;
          } else {
            EXPECT_NO_THROW(vorna::gzip_decompress(testing::read_file(out))) << run.err;
          }
        }
        tally.add(std::string("stopped by ") + (sig == SIGKILL ? "SIGKILL" : signal_name(sig)) + " (" +
                  std::to_string(run.status) + "); left " + testing::joined_names(left));
      }
    }
    tally.print(step.command);
  }
  EXPECT_TRUE(passphrase_opens(db, kPass));
  EXPECT_TRUE(recovery_opens(db, base_key));
}


// Every long command stopped by ^C early, mid-way and late in its run. Each
// ends at its next step with one "[error]" line and status 130 (or, a late
// one, finished with 0), and leaves what it says: nothing written, no
// store, or the store on the keys the output names. How long each took from
// the signal to its end is printed beside. The store carries a vector per
// memory, as the daemon writes them (sealed once restored), since reading
// and sealing those is most of a key rotation's work.
// VORNA_INTERRUPT_ROAD_RECORDS sets the store's size for a run at a user's
// scale (100000), VORNA_INTERRUPT_ROAD_ROUNDS the runs at each point (each
// point's min/median/max is printed at the end), and
// VORNA_INTERRUPT_ROAD_COMMANDS, a comma-separated list of the commands'
// names, runs only those.
TEST_F(InterruptRoadTest, EveryLongCommandStopsAtEachOfThreePoints) {
  int records = 25000;
  if (const char* wanted = std::getenv("VORNA_INTERRUPT_ROAD_RECORDS")) records = std::max(100, std::atoi(wanted));
  int rounds = 1;
  if (const char* wanted = std::getenv("VORNA_INTERRUPT_ROAD_ROUNDS")) rounds = std::clamp(std::atoi(wanted), 1, 20);
  constexpr int kVectorDim = 384;
  const fs::path big = _dir / "big" / "vorna_memory.db";
  testing::make_canary_store(big, records, kVectorDim);
  // The switch embeds each memory it brings in, so its source is smaller
  // for a run of about the same length.
  const fs::path history = _dir / "big" / "history.db";
  {
    auto conn = storage::Connection::open(history.string(), 5.0);
    conn.exec(
        "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
        "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
    conn.exec("BEGIN");
    for (int i = 0; i < std::max(100, records / 80); ++i) {
      conn.run("INSERT INTO history VALUES (?, ?, NULL, ?, 'add', 't1', NULL, 0, NULL, NULL)",
               storage::sql_params(std::to_string(i), "m" + std::to_string(i),
                                   std::string(kCanary) + " number " + std::to_string(i)));
    }
    conn.exec("COMMIT");
  }
  const std::string program = testing::built(VORNA_PROGRAM);
  const fs::path made = _dir / "big-made";
  fs::create_directories(made);
  const fs::path backup_file = made / "big.vornabak";
  const fs::path export_file = made / "big.jsonl.gz";
  timed({program, "backup", "--db", big.string(), "--out", backup_file.string()});
  timed({program, "export", "--db", big.string(), "--out", export_file.string()});
  ProcessResult restored;
  const fs::path keys_base = _dir / "big-keys";
  timed({program, "restore", "--in", backup_file.string(), "--data-dir", keys_base.string()}, &restored);
  const std::string base_key = key_after(restored.out, "[IMPORTANT] this store has a NEW recovery key").value_or("");
  ASSERT_FALSE(base_key.empty()) << restored.out;
  // Every memory came through with its vector, sealed in the restored store.
  {
    auto conn = storage::Connection::open_read_only(db_of(keys_base).string(), 5.0);
    std::int64_t sealed = 0;
    conn.execute_each_uncached("SELECT embedding FROM nodes WHERE embedding IS NOT NULL", {},
                               [&](storage::SqlRow&& row) {
                                 const auto blob = storage::sql_as_text(row.at(0));
                                 if (blob && storage::is_encrypted_embedding(*blob)) ++sealed;
                               });
    ASSERT_EQ(sealed, records) << "the store the key commands run on must carry a sealed vector per memory";
  }

  // What a run left, judged by its command; `folder` is the run's own.
  enum class Leaves { NOTHING_WRITTEN, NO_STORE, KEEPS_WHAT_IT_IMPORTED, OLD_KEYS };
  struct Command {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& folder)> argv;
    const char* interrupted_line;
    Leaves leaves;
    bool at_terminal = false;
  };
  const auto db_in = [](const fs::path& folder) { return db_of(folder / "data"); };
  const std::vector<Command> commands = {
      {"backup", [&](const fs::path& f) { return std::vector<std::string>{program, "backup", "--db", big.string(), "--out", (f / "b.vornabak").string()}; },
       "[error] backup interrupted; nothing was written to ", Leaves::NOTHING_WRITTEN},
      {"export", [&](const fs::path& f) { return std::vector<std::string>{program, "export", "--db", big.string(), "--out", (f / "e.jsonl.gz").string()}; },
       "[error] export interrupted; nothing was exported to ", Leaves::NOTHING_WRITTEN},
      {"verify", [&](const fs::path&) { return std::vector<std::string>{program, "verify", "--in", backup_file.string()}; },
       "[error] verify interrupted; ", Leaves::NOTHING_WRITTEN},
      {"verify --deep", [&](const fs::path&) { return std::vector<std::string>{program, "verify", "--deep", "--in", backup_file.string()}; },
       "[error] verify interrupted; ", Leaves::NOTHING_WRITTEN},
      {"restore", [&](const fs::path& f) { return std::vector<std::string>{program, "restore", "--in", backup_file.string(), "--db", db_in(f).string()}; },
       "[error] restore interrupted; nothing was restored into ", Leaves::NO_STORE},
      {"import", [&](const fs::path& f) { return std::vector<std::string>{program, "import", "--in", export_file.string(), "--db", db_in(f).string()}; },
       "[error] import interrupted; nothing was imported into ", Leaves::NO_STORE},
      {"switch", [&](const fs::path& f) { return std::vector<std::string>{program, "switch", "--from", "mem0", "--path", history.string(), "--db", db_in(f).string()}; },
       "[error] switch interrupted", Leaves::KEEPS_WHAT_IT_IMPORTED},
      {"rotate-key", [&](const fs::path& f) { return std::vector<std::string>{program, "rotate-key", "--data-dir", (f / "data").string()}; },
       "interrupted before ", Leaves::OLD_KEYS},
      {"change-passphrase", [&](const fs::path& f) { return std::vector<std::string>{program, "change-passphrase", "--data-dir", (f / "data").string()}; },
       "interrupted before ", Leaves::OLD_KEYS, true},
  };
  struct Run {
    int status = 0;
    std::string err;  // what the command wrote to its standard error (all of it at a terminal)
    std::string out;
    std::chrono::milliseconds ended_after{0};  // from the signal to the end
  };
  // One run of `command` in `folder`, given SIGINT `delay` after it began
  // its work (at a terminal: after the new passphrase was typed twice);
  // no delay, a full run.
  const auto run_in = [&](const Command& command, const fs::path& folder,
                          std::optional<std::chrono::milliseconds> delay) {
    fs::create_directories(folder);
    if (command.leaves == Leaves::OLD_KEYS) fs::copy(keys_base, folder / "data", fs::copy_options::recursive);
    Run run;
    auto begun = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point signalled = begun;
    if (command.at_terminal) {
      PtyChild child(command.argv(folder), env(), folder);
      EXPECT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): ")) << child.output();
      child.send(std::string(kNewPass) + "\n");
      EXPECT_TRUE(child.expect("Type it again: ")) << child.output();
      child.send(std::string(kNewPass) + "\n");
      begun = std::chrono::steady_clock::now();
      signalled = begun;
      if (delay) {
        std::this_thread::sleep_for(*delay);
        signalled = std::chrono::steady_clock::now();
        ::kill(child.pid(), SIGINT);
      }
      run.status = child.wait(180.0);
      run.err = child.output();
      run.err.erase(std::remove(run.err.begin(), run.err.end(), '\r'), run.err.end());
      run.out = run.err;
    } else {
      // The points count from the moment the command has taken the signal
      // over: one sent before that ends a program by the signal itself.
      const fs::path out_path = folder / "run.out";
      const fs::path err_path = folder / "run.err";
      {
        ChildProcess child = started_in(folder, command.argv(folder), env());
        EXPECT_TRUE(catches_sigint(child.pid(), std::chrono::seconds(30)));
        begun = std::chrono::steady_clock::now();
        signalled = begun;
        if (delay) {
          if (!child.wait_for(*delay)) {
            signalled = std::chrono::steady_clock::now();
            child.send_signal(SIGINT);
          }
        }
        if (!child.wait_for(std::chrono::seconds(180))) ADD_FAILURE() << "still running: " << command.name;
        run.status = child.poll().value_or(-SIGKILL);
      }
      run.out = testing::read_file(out_path);
      run.err = testing::read_file(err_path);
      std::error_code ec;
      fs::remove(out_path, ec);
      fs::remove(err_path, ec);
    }
    run.ended_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    return run;
  };
  struct Point {
    const char* name;
    double at;  // the share of a full run's time
  };
  const Point kPoints[] = {{"early", 0.1}, {"mid-way", 0.5}, {"late", 0.85}};
  // Signal-to-end times of the interrupted runs, by command and point.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> ended_after;
  std::string only;
  if (const char* wanted = std::getenv("VORNA_INTERRUPT_ROAD_COMMANDS")) only = std::string(",") + wanted + ",";
  for (const Command& command : commands) {
    if (!only.empty() && only.find("," + std::string(command.name) + ",") == std::string::npos) continue;
    SCOPED_TRACE(command.name);
    const Run full = run_in(command, _dir / (std::string(command.name) + "-full"), std::nullopt);
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    const auto full_time = full.ended_after;
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const Point& point : kPoints) {
        const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(point.at * full_time.count()));
        SCOPED_TRACE(std::string(point.name) + ", SIGINT after " + std::to_string(delay.count()) + " ms of " +
                     std::to_string(full_time.count()));
        const fs::path folder = _dir / (std::string(command.name) + "-" + std::to_string(n++));
        const Run run = run_in(command, folder, delay);
        const std::vector<std::string> error_lines = error_lines_of(run.err);
        std::string outcome;
        if (run.status == 0) {
          // A signal after the work (or the commit) is too late to change
          // anything: the command finishes as it says. The early one always
          // comes first.
          EXPECT_STRNE(point.name, "early") << run.err;
          EXPECT_THAT(error_lines, ::testing::IsEmpty());
          outcome = "finished before the signal (0)";
        } else {
          EXPECT_EQ(run.status, INTERRUPTED_STATUS) << run.out << run.err;
          ASSERT_EQ(error_lines.size(), 1u) << run.err;
          EXPECT_THAT(error_lines[0], HasSubstr(command.interrupted_line));
          outcome = "interrupted (" + std::to_string(run.status) + "), ended " +
                    std::to_string(run.ended_after.count()) + " ms after the signal";
          const std::string key = std::string(command.name) + " " + point.name;
          auto slot = std::find_if(ended_after.begin(), ended_after.end(),
                                   [&](const auto& entry) { return entry.first == key; });
          if (slot == ended_after.end()) slot = ended_after.insert(ended_after.end(), {key, {}});
          slot->second.push_back(run.ended_after.count());
        }
        EXPECT_THAT(plaintext_files(folder), ::testing::IsEmpty());
        const fs::path db = db_in(folder);
        switch (command.leaves) {
          case Leaves::NOTHING_WRITTEN: {
            std::vector<std::string> left;
            for (const auto& name : names_in(folder)) left.push_back(name);
            if (run.status != 0) {
              EXPECT_THAT(left, ::testing::IsEmpty());
            }
            break;
          }
          case Leaves::NO_STORE:
            if (run.status != 0) {
              EXPECT_FALSE(fs::exists(folder / "data")) << testing::joined_names(names_in(folder / "data"));
              EXPECT_FALSE(key_after(run.out, "recovery key").has_value()) << run.out;
            }
            break;
          case Leaves::KEEPS_WHAT_IT_IMPORTED:
            // What it imported stays whole and opens with the passphrase.
            if (has_envelope(db)) {
              EXPECT_TRUE(passphrase_opens(db, kPass));
            }
            break;
          case Leaves::OLD_KEYS: {
            const bool changing = command.at_terminal;
            const auto key = key_after(run.out, changing ? "PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:"
                                                         : "DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:");
            if (run.status == 0) {
              ASSERT_TRUE(key.has_value()) << run.out;
              EXPECT_TRUE(recovery_opens(db, *key));
              EXPECT_TRUE(passphrase_opens(db, changing ? kNewPass : kPass));
              outcome += "; opened by the new key shown";
            } else {
              EXPECT_TRUE(recovery_opens(db, base_key));
              EXPECT_TRUE(passphrase_opens(db, kPass));
              if (key) {
                EXPECT_FALSE(recovery_opens(db, *key));
              }
              outcome += std::string("; ") + (key ? "the key shown never took over, " : "no key shown, ") +
                         "opened by the old passphrase and the old recovery key";
            }
            break;
          }
        }
        std::cout << "[road] " << records << " records, " << command.name << " " << point.name << " ("
                  << delay.count() << " of " << full_time.count() << " ms): " << outcome << std::endl;
        // A run's copy of the store is judged: its room goes to the next run.
        std::error_code ec;
        fs::remove_all(folder, ec);
      }
    }
  }
  for (auto& [key, times] : ended_after) {
    std::sort(times.begin(), times.end());
    std::cout << "[road] " << records << " records, " << key << ": signal to end min/median/max " << times.front()
              << "/" << times[times.size() / 2] << "/" << times.back() << " ms of " << times.size()
              << " interrupted run(s)" << std::endl;
  }
}

// An encrypted store at `db` of `memories` memories and `links_each`
// links from each, written as the daemon's own boot lays a store out and
// sealed with kPass, without vectors: a graph large enough that its load
// takes a good part of a second.
void write_large_store(const fs::path& db, std::int64_t memories, int links_each) {
  fs::create_directories(db.parent_path());
  ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", kPass);
  auto boot = server::open_server_storage(db.string(), nullptr, [](std::string_view, bool) {});
  auto* store = dynamic_cast<storage::SQLiteBackend*>(boot->backend.get());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(boot->encrypted);
  constexpr std::int64_t kChunk = 10000;
  std::int64_t link_no = 0;
  const auto id_of = [](std::int64_t i) { return "node-" + std::to_string(1000000000 + i); };
  for (std::int64_t start = 0; start < memories; start += kChunk) {
    const std::int64_t end = std::min(memories, start + kChunk);
    std::vector<storage::NodePtr> nodes;
    std::vector<storage::EdgePtr> edges;
    for (std::int64_t i = start; i < end; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = id_of(i);
      node->content = "memory " + std::to_string(i) + " of the large store, about the garden and the week";
      node->state = core::NodeState::ACTIVE;
      nodes.push_back(std::move(node));
      for (int k = 1; k <= links_each; ++k) {
        auto edge = std::make_shared<core::MemoryEdge>(id_of(i), id_of((i * 2654435761LL + k * 40503LL) % end));
        edge->id = "edge-" + std::to_string(1000000000 + link_no++);
        edges.push_back(std::move(edge));
      }
    }
    store->bulk_write_session([&](storage::BulkWriteSession& session) {
      session.write_nodes(nodes);
      session.write_edges(edges);
    });
  }
  store->close();
  if (boot->encryption_manager) boot->encryption_manager->lock();
}

// A ^C to `vorna start` while the daemon loads the graph of a large store
// ends the start inside the load, where it is, not at the load's end: the
// daemon leaves its start with the load unfinished (its log never says the
// graph was admitted), `vorna start` ends with its one line and 130, no
// vorna-server is left, and the store opens after. The moment is told by
// the threads the load reads on, which live only while it runs. Ended
// times are printed, not asserted: the log tells where the start ended.
TEST_F(InterruptRoadTest, AStartCutOffWhileItLoadsTheGraphEndsInsideTheLoad) {
  const fs::path folder = _dir / "large-start";
  const fs::path data = folder / "data";
  fs::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(write_large_store(db_of(data), 100000, 4));
  const std::string program = testing::built(VORNA_PROGRAM);
  const std::string stopped_line = "[vorna.server] asked to stop (signal 15) while starting; stopped before serving.";
  // The names as the system keeps them (15 bytes), without a slice's number.
  const std::vector<std::string> kLoadThreads = {"vorna-boot-edge", "vorna-boot-read", "vorna-boot-inde",
                                                 "vorna-stubs", "vorna-stub-chk"};
  // Whether a thread of `pid` bears one of kLoadThreads' names now.
  const auto loading = [&](pid_t pid) {
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = proc_text(it->path() / "comm");
      for (const std::string& load : kLoadThreads) {
        if (name.starts_with(load)) return true;
      }
    }
    return false;
  };
  constexpr int kRuns = 3;
  constexpr int kTries = 10;  // starts that served before a load thread was seen do not count
  int runs = 0;
  for (int attempt = 0; attempt < kTries && runs < kRuns; ++attempt) {
    fs::remove(data / "runtime" / "vorna-server.log");
    int status = 0;
    std::chrono::milliseconds ended_after{0};
    bool caught = false;
    {
      ChildProcess child = started_in(folder, {program, "start", "--data-dir", data.string()}, env());
      const pid_t server = server_child_of(child.pid(), std::chrono::seconds(60));
      ASSERT_NE(server, 0);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!caught && std::chrono::steady_clock::now() < until) {
        const std::string state = proc_text("/proc/" + std::to_string(server) + "/status");
        if (state.empty() || state.find("State:\tZ") != std::string::npos) break;
        caught = loading(server);
        if (!caught && !child.wait_for(std::chrono::milliseconds(0))) continue;
        if (!caught) break;  // the start ended, or served, first
      }
      const auto signalled = std::chrono::steady_clock::now();
      child.send_signal(SIGINT);
      if (!child.wait_for(std::chrono::seconds(120))) ADD_FAILURE() << "still running";
      ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
      status = child.poll().value_or(-SIGKILL);
    }
    const std::string log = proc_text(data / "runtime" / "vorna-server.log");
    if (!caught) {
      // Served before the load was seen: stop it and try again.
      _daemon.vorna({"stop", "--data-dir", data.string()});
      continue;
    }
    ++runs;
    SCOPED_TRACE("run " + std::to_string(runs));
    const std::string err = testing::read_file(folder / "run.err");
    EXPECT_EQ(status, INTERRUPTED_STATUS) << err;
    EXPECT_EQ(error_lines_of(err),
              std::vector<std::string>{"[error] start interrupted; the daemon it began was stopped."})
        << err;
    EXPECT_THAT(log, HasSubstr(stopped_line));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("graph admitted in "))) << log;
    EXPECT_THAT(servers_on(data), ::testing::IsEmpty());
    EXPECT_TRUE(passphrase_opens(db_of(data), kPass));
    std::cout << "[road] start of 100000 memories, ^C during the graph's load: ended " << ended_after.count()
              << " ms after the signal with " << status << std::endl;
  }
  ASSERT_EQ(runs, kRuns) << "the load was seen in too few starts";
  // The store serves after: a start that runs to its end.
  const testing::ProgramRun next = _daemon.vorna({"start", "--data-dir", data.string()});
  EXPECT_EQ(next.status, 0) << next.err;
  _daemon.vorna({"stop", "--data-dir", data.string()});
}

// Sends SIGINT to `vorna start` once `ready` says the daemon it began has
// reached the step under test (it is polled every millisecond for up to
// two minutes), and answers how long the start took to end after it and
// with what status. A start that never reached the step is a failure.
struct StartCut {
  int status = 0;
  std::chrono::milliseconds ended_after{0};
  bool reached = false;
};
StartCut cut_start_when(const fs::path& folder, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const std::function<bool(pid_t)>& ready) {
  StartCut cut;
  ChildProcess child = started_in(folder, argv, env);
  const pid_t server = server_child_of(child.pid(), std::chrono::seconds(60));
  if (server != 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cut.reached && std::chrono::steady_clock::now() < until && !child.wait_for(std::chrono::milliseconds(0))) {
      cut.reached = ready(server);
      if (!cut.reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto signalled = std::chrono::steady_clock::now();
  child.send_signal(SIGINT);
  if (!child.wait_for(std::chrono::seconds(120))) ADD_FAILURE() << "still running";
  cut.ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  cut.status = child.poll().value_or(-SIGKILL);
  return cut;
}

// A ^C to a start that waits for the store's write lock, which another
// process holds (a transaction left open beside it), ends the start within
// one pause of the wait, not at the end of the wait's time-out (30 s):
// its one line and 130, no daemon left, the store as it was. The test's
// own connection is that other process here.
TEST_F(InterruptRoadTest, AStartWaitingForTheStoresWriteLockEndsAtAnInterrupt) {
  auto [base, base_key] = restored_data_dir("lock-wait-base");
  const fs::path folder = _dir / "lock-wait";
  const fs::path data = folder / "data";
  fs::create_directories(folder);
  fs::copy(base, data, fs::copy_options::recursive);
  std::int64_t rows_before = 0;
  {
    auto holder = storage::Connection::open(db_of(data).string(), 5.0);
    rows_before = storage::pragma_int(holder, "SELECT COUNT(*) FROM nodes");
    holder.exec("BEGIN IMMEDIATE");
    // The daemon is in its wait once its key derivation is over and it
    // has gone on for a while: the wait itself lasts its whole time-out.
    bool deriving = false;
    std::optional<std::chrono::steady_clock::time_point> derived_at;
    const StartCut cut = cut_start_when(
        folder, {testing::built(VORNA_PROGRAM), "start", "--data-dir", data.string()}, env(), [&](pid_t server) {
          if (!derived_at) {
            const bool now = has_thread_named(server, "vorna-argon2");
            if (deriving && !now) derived_at = std::chrono::steady_clock::now();
            deriving = deriving || now;
            return false;
          }
          return std::chrono::steady_clock::now() - *derived_at > std::chrono::seconds(3);
        });
    holder.exec("ROLLBACK");
    ASSERT_TRUE(cut.reached);
    const std::string err = testing::read_file(folder / "run.err");
    EXPECT_EQ(cut.status, INTERRUPTED_STATUS) << err;
    EXPECT_EQ(error_lines_of(err),
              std::vector<std::string>{"[error] start interrupted; the daemon it began was stopped."})
        << err;
    // Before, the wait ran to its 30 s end first.
    EXPECT_LT(cut.ended_after, std::chrono::seconds(10));
    EXPECT_THAT(servers_on(data), ::testing::IsEmpty());
    std::cout << "[road] start waiting for another process's write lock, ^C: ended " << cut.ended_after.count()
              << " ms after the signal with " << cut.status << std::endl;
  }
  EXPECT_TRUE(passphrase_opens(db_of(data), kPass));
  EXPECT_TRUE(recovery_opens(db_of(data), base_key));
  auto reader = storage::Connection::open_read_only(db_of(data).string(), 5.0);
  EXPECT_EQ(storage::pragma_int(reader, "SELECT COUNT(*) FROM nodes"), rows_before);
}

// A ^C to a start whose daemon migrates a store from before a column of
// its rows, sent once the migration's backfill is done (its last line is
// logged) and so while its stamp and commit run, ends the start at once
// rather than after the whole commit and the fold of the log at the
// store's close: its one line and 130, no daemon left, and the store whole
// after, migrated or not (the next start migrates what was rolled back).
TEST_F(InterruptRoadTest, AStartCutOffDuringTheMigrationsCommitEndsAtOnce) {
  const fs::path folder = _dir / "migrating-start";
  const fs::path data = folder / "data";
  const fs::path db = db_of(data);
  fs::create_directories(folder);
  constexpr std::int64_t kMemories = 100000;
  ASSERT_NO_FATAL_FAILURE(write_large_store(db, kMemories, 0));
  {
    // The layout of a store written before the last column of the rows.
    auto conn = storage::Connection::open(db.string(), 5.0);
    conn.exec("ALTER TABLE nodes DROP COLUMN consolidated_at");
    conn.exec("UPDATE metadata SET value = '2.0.0' WHERE key = 'schema_version'");
  }
  const fs::path log_path = data / "runtime" / "vorna-server.log";
  const StartCut cut = cut_start_when(folder, {testing::built(VORNA_PROGRAM), "start", "--data-dir", data.string()},
                                      env(), [&](pid_t) {
                                        return proc_text(log_path).find("  Backfilled ") != std::string::npos;
                                      });
  ASSERT_TRUE(cut.reached) << proc_text(log_path);
  const std::string err = testing::read_file(folder / "run.err");
  const std::string log = proc_text(log_path);
  EXPECT_EQ(cut.status, INTERRUPTED_STATUS) << err;
  EXPECT_EQ(error_lines_of(err), std::vector<std::string>{"[error] start interrupted; the daemon it began was stopped."})
      << err;
  EXPECT_THAT(servers_on(data), ::testing::IsEmpty());
  EXPECT_THAT(log, ::testing::Not(HasSubstr("graph admitted in "))) << log;
  // The start did not wait for the close to fold the log into the main
  // file (seconds after a migration of this size): the log is left for the
  // next open. The time is printed, and bounded loosely against a stall.
  const fs::path wal = db.string() + "-wal";
  EXPECT_TRUE(fs::exists(wal) && fs::file_size(wal) > 0);
  EXPECT_LT(cut.ended_after, std::chrono::seconds(5)) << log;
  std::cout << "[road] start migrating " << kMemories << " memories, ^C after the backfill: ended "
            << cut.ended_after.count() << " ms after the signal with " << cut.status << "; the migration "
            << (log.find("schema migration complete") != std::string::npos ? "was committed" : "was rolled back")
            << std::endl;
  {
    auto reader = storage::Connection::open_read_only(db.string(), 5.0);
    EXPECT_EQ(storage::pragma_int(reader, "SELECT COUNT(*) FROM nodes"), kMemories);
    EXPECT_EQ(reader.query_value("PRAGMA integrity_check"), storage::SqlValue(std::string("ok")));
  }
  EXPECT_TRUE(passphrase_opens(db, kPass));
  const testing::ProgramRun next = _daemon.vorna({"start", "--data-dir", data.string()});
  EXPECT_EQ(next.status, 0) << next.err;
  _daemon.vorna({"stop", "--data-dir", data.string()});
  auto reader = storage::Connection::open_read_only(db.string(), 5.0);
  EXPECT_EQ(reader.query_value("SELECT value FROM metadata WHERE key = 'schema_version'"),
            storage::SqlValue(std::string(storage::EncryptedSQLiteBackend::SCHEMA_VERSION)));
}

// A ^C to rotate-key once its commit has begun cannot stop it: the command
// says so in one line when it comes, naming what it still finishes, then
// finishes it (the commit and the check of both doors) and ends with 0, on
// the new key shown. The moment is told by the commit's own progress line.
TEST_F(InterruptRoadTest, AnInterruptDuringRotateKeysCommitIsAnsweredAndTheRotationFinishes) {
  auto [base, base_key] = restored_data_dir("commit-base");
  const fs::path data = _dir / "rotate-at-commit";
  fs::copy(base, data, fs::copy_options::recursive);
  int status = 0;
  {
    ChildProcess child = started_in(data, {testing::built(VORNA_PROGRAM), "rotate-key", "--data-dir", data.string()},
                                    env());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool committing = false;
    while (!committing && std::chrono::steady_clock::now() < until && !child.wait_for(std::chrono::milliseconds(0))) {
      committing = testing::read_file(data / "run.err").find("committing: all of it or none of it") != std::string::npos;
      if (!committing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(committing) << testing::read_file(data / "run.err");
    child.send_signal(SIGINT);
    if (!child.wait_for(std::chrono::seconds(120))) ADD_FAILURE() << "still running";
    status = child.poll().value_or(-SIGKILL);
  }
  const std::string out = testing::read_file(data / "run.out");
  const std::string err = testing::read_file(data / "run.err");
  EXPECT_EQ(status, 0) << err;
  const std::string said =
      "[rotate-key] interrupt received, but the rotation is past its point of no return and can no longer stop: it "
      "finishes its commit, then checks that your passphrase and the new recovery key open your memory, and ends.\n";
  std::size_t times = 0;
  for (std::size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << err;
  EXPECT_THAT(error_lines_of(err), ::testing::IsEmpty()) << err;
  EXPECT_THAT(out, HasSubstr("[ok] verified: your passphrase opens the memory."));
  EXPECT_THAT(out, HasSubstr("[ok] verified: your recovery key opens the memory."));
  const auto key = key_after(out, "DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:");
  ASSERT_TRUE(key.has_value()) << out;
  EXPECT_TRUE(recovery_opens(db_of(data), *key));
  EXPECT_FALSE(recovery_opens(db_of(data), base_key));
  EXPECT_TRUE(passphrase_opens(db_of(data), kPass));
}

}  // namespace
}  // namespace vorna
