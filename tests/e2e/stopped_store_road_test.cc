// The road of a stopped store through every command that reads it or its
// backup (backup, export, verify, restore and vorna-store-health), each
// killed outright or given a ^C at each step of its run: its first read,
// the middle of its copy, the flush of what it wrote, the rename of its
// output and just after. The step is hit exactly: strace delivers the
// signal as the command enters that system call. After every run the
// store's folder is as it was, no memory's text and no unsealed copy of
// the store outlives the run, the output is absent or whole, the command
// said what happened, and the store then starts with every memory it
// acknowledged. The store is written by the daemon and left in each state
// a stop or a kill leaves it in.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "folder_listing.h"
#include "small_fs.h"
#include "stale_log_index.h"
#include "temp_dir.h"
#include "vorna/base/gzip.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"
#include "vorna_daemon.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::joined_names;
using testing::names_in;
using testing::ProgramRun;
using testing::VornaDaemon;

constexpr const char* kStrace = "/usr/bin/strace";
// Every memory's content carries it: a file that holds it holds a memory
// in the clear.
constexpr const char* kMarker = "quincelattice";
constexpr const char* kPlainHeader = "SQLite format 3";
// Memories committed before the clean stop (a main file of two of the
// copy's pieces), and then in the log when the daemon is killed.
// VORNA_STOPPED_ROAD_MEMORIES sets the first for a run at a larger scale.
constexpr int kStoppedMemories = 1000;
constexpr int kLoggedMemories = 200;

int stopped_memories() {
  static const int count = [] {
    const char* wanted = std::getenv("VORNA_STOPPED_ROAD_MEMORIES");
    return wanted ? std::max(100, std::atoi(wanted)) : kStoppedMemories;
  }();
  return count;
}

// Why strace cannot inject signals here, or nothing.
std::optional<std::string> strace_unavailable() {
  if (!fs::exists(kStrace)) return std::string("strace is not installed");
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  const ProcessResult probe =
      run_process({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=getpid", "-e", "inject=getpid:retval=7",
                   "/bin/true"},
                  options);
  if (probe.status != 0) return "strace cannot trace here: " + probe.err;
  return std::nullopt;
}

// Every file under `dir` with the digest of its bytes; the lock's note of
// its last holder (rewritten by every command that takes the lock) aside.
std::map<std::string, std::string> folder_digests(const fs::path& dir) {
  auto files = testing::folder_digests(dir);
  for (auto& [name, digest] : files) {
    if (name.ends_with(".lock")) digest.clear();
  }
  return files;
}

std::string last_line(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Files below `dir` that hold a memory in the clear (but for the readable
// output of an export, `readable`), or begin as a database file does where
// only a store's own pages, their rows sealed, may (`store_pages`: the
// store, a restored one, the staged copy a kill left).
std::vector<std::string> clear_files(const fs::path& dir, const std::function<bool(const fs::path&)>& store_pages,
                                     const std::function<bool(const fs::path&)>& readable = nullptr) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || (readable && readable(it->path()))) continue;
    const std::string bytes = testing::read_file(it->path());
    if (bytes.find(kMarker) != std::string::npos || (bytes.starts_with(kPlainHeader) && !store_pages(it->path()))) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

bool is_snapshot_leftover(const fs::path& path) {
  return path.filename().string().find(".snapshot-tmp.db") != std::string::npos;
}

// What a daemon leaves a store in when it stops or is killed.
enum class StoreState { CLEAN, LOG_AND_INDEX, LOG_WITHOUT_INDEX, STALE_INDEX, READ_ONLY_FOLDER };

const char* to_string(StoreState state) {
  switch (state) {
    case StoreState::CLEAN: return "stopped cleanly";
    case StoreState::LOG_AND_INDEX: return "killed, its log and the log's index beside it";
    case StoreState::LOG_WITHOUT_INDEX: return "killed, its log without an index";
    case StoreState::STALE_INDEX: return "beside an index a killed daemon left";
    case StoreState::READ_ONLY_FOLDER: return "killed, its log without an index, in a read-only folder";
  }
  return "?";
}

// Where one run reads and writes: absolute paths, so that strace's path
// filter meets each the way the command names it.
struct RunPaths {
  fs::path db;        // the store's main file as the command is given it
  fs::path out;       // the folder of its output
  fs::path backup;    // a sound backup of the store
  fs::path restored;  // the data directory a restore makes
};

// A step of a command's run, as strace's filter and injection arguments:
// the signal goes in as the command enters the `when`-th call of the set.
struct Point {
  const char* name;
  std::function<std::vector<std::string>(const RunPaths&, const char* signal)> strace_args;
};

std::vector<std::string> inject(const char* calls, int when, const char* signal,
                                std::optional<fs::path> on = std::nullopt) {
  std::vector<std::string> args;
  if (on) args.insert(args.end(), {"-P", on->string()});
  args.insert(args.end(), {"-e", std::string("trace=") + calls, "-e",
                           std::string("inject=") + calls + ":signal=" + signal + ":when=" + std::to_string(when)});
  return args;
}

// The steps of a command that reads the store whole and writes its output
// into a temporary file, synced, then linked and renamed into place. A
// store that no log lies beside is read in place (its main file held);
// beside a log it is copied into a snapshot first: its main file alone in
// pieces of some megabytes where the log holds no frames, page by page
// where it does.
std::vector<Point> copy_points(const std::string& output, StoreState state) {
  const auto snapshot = [output](const RunPaths& p) { return p.out / (output + ".snapshot-tmp.db"); };
  Point middle;
  switch (state) {
    case StoreState::CLEAN:
      middle = {"mid-read of the held store",
                [](const RunPaths& p, const char* s) { return inject("pread64", 6, s, p.db); }};
      break;
    case StoreState::STALE_INDEX:
      middle = {"the snapshot's first piece",
                [snapshot](const RunPaths& p, const char* s) { return inject("write,pwrite64", 1, s, snapshot(p)); }};
      break;
    default:
      middle = {"mid-copy of the snapshot",
                [snapshot](const RunPaths& p, const char* s) { return inject("write,pwrite64", 200, s, snapshot(p)); }};
      break;
  }
  return {
      {"its first read", [](const RunPaths& p, const char* s) { return inject("openat", 1, s, p.db); }},
      middle,
      {"the flush of the sealed output", [](const RunPaths&, const char* s) { return inject("fsync", 1, s); }},
      {"the output's rename", [](const RunPaths&, const char* s) { return inject("rename", 1, s); }},
      {"just after the rename", [](const RunPaths&, const char* s) { return inject("fsync", 2, s); }},
  };
}

// What a command is given, where its output goes and how a whole output is
// told.
enum class Output { BACKUP, EXPORT, NONE, RESTORED_STORE };

struct Command {
  const char* name;
  std::function<std::vector<std::string>(const RunPaths&)> argv;
  Output output;
  std::vector<Point> points;
  const char* interrupted_line;  // the start of its last line after a ^C
};

std::vector<Command> commands(StoreState state) {
  const std::string vorna = testing::built(VORNA_PROGRAM);
  const auto data_dir = [](const RunPaths& p) { return p.db.parent_path().parent_path().string(); };
  return {
      {"backup",
       [=](const RunPaths& p) {
         return std::vector<std::string>{vorna, "backup", "--data-dir", data_dir(p), "--out", (p.out / "b.vbak").string()};
       },
       Output::BACKUP, copy_points("b.vbak", state), "[error] backup interrupted; nothing was written to "},
      {"export",
       [=](const RunPaths& p) {
         return std::vector<std::string>{vorna, "export", "--data-dir", data_dir(p), "--out",
                                         (p.out / "e.jsonl.gz").string()};
       },
       Output::EXPORT, copy_points("e.jsonl.gz", state), "[error] export interrupted; nothing was exported to "},
      {"verify", [=](const RunPaths& p) { return std::vector<std::string>{vorna, "verify", "--in", p.backup.string()}; },
       Output::NONE,
       {{"its first read", [](const RunPaths& p, const char* s) { return inject("openat", 1, s, p.backup); }},
        {"mid-read of the backup", [](const RunPaths& p, const char* s) { return inject("pread64", 4, s, p.backup); }}},
       "[error] verify interrupted; "},
      {"restore",
       [=](const RunPaths& p) {
         return std::vector<std::string>{vorna, "restore", "--in", p.backup.string(), "--data-dir", p.restored.string()};
       },
       Output::RESTORED_STORE,
       {{"its first read", [](const RunPaths& p, const char* s) { return inject("openat", 1, s, p.backup); }},
        {"mid-write of the new store",
         [](const RunPaths& p, const char* s) {
           return inject("write,pwrite64", 10, s, p.restored / "db" / "vorna_memory.db.import-tmp");
         }},
        {"the new store's rename", [](const RunPaths&, const char* s) { return inject("rename", 1, s); }},
        {"just after the rename", [](const RunPaths&, const char* s) { return inject("fsync", 2, s); }}},
       "[error] restore interrupted; nothing was restored into "},
      {"vorna-store-health",
       [](const RunPaths& p) {
         return std::vector<std::string>{testing::built(VORNA_STORE_HEALTH_PROGRAM), p.db.string()};
       },
       Output::NONE,
       {{"its first read", [](const RunPaths& p, const char* s) { return inject("openat", 1, s, p.db); }},
        {"mid-read of the store", [](const RunPaths& p, const char* s) { return inject("pread64", 30, s, p.db); }}},
       "[error] measurement interrupted; "},
  };
}

class StoppedStoreRoadTest : public ::testing::TestWithParam<StoreState> {
 protected:
  // The daemon writes the store: memories committed before a clean stop,
  // then more in its log when it is killed. `_acknowledged` holds the ids
  // it answered with; `_stopped` and `_killed` the data directories.
  void SetUp() override {
    if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
    ASSERT_FALSE(_daemon.start().empty());
    remember(0, stopped_memories());
    ASSERT_EQ(_daemon.stop().status, 0);
    fs::copy(_daemon.data_dir(), _stopped, fs::copy_options::recursive);
    ASSERT_FALSE(_daemon.start().empty());
    remember(stopped_memories(), kLoggedMemories);
    const std::optional<Json> record = _daemon.record();
    ASSERT_TRUE(record && record->contains("pid"));
    const auto pid = static_cast<pid_t>((*record)["pid"].get<std::int64_t>());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path db = _daemon.data_dir() / "db" / "vorna_memory.db";
    ASSERT_GT(testing::file_size_or_zero(db.string() + "-wal"), 0u);
    ASSERT_TRUE(fs::exists(db.string() + "-shm"));
    fs::remove(_daemon.discovery_path());
    fs::copy(_daemon.data_dir(), _killed, fs::copy_options::recursive);
  }

  void remember(int from, int count) {
    for (int at = from; at < from + count; at += 100) {
      Json items = Json::array();
      for (int i = at; i < std::min(from + count, at + 100); ++i) {
        items.push_back({{"content", "ledger line " + std::to_string(i) + " of the " + kMarker + " orchard, row " +
                                         std::to_string(i % 17)}});
      }
      const Json stored = _daemon.call("sdk_remember_batch", {{"items", items}});
      ASSERT_TRUE(stored.contains("result")) << json_dump(stored);
      for (const Json& item : stored["result"]["items"]) {
        ASSERT_TRUE(item["error"].is_null()) << json_dump(item);
        _acknowledged.push_back(item["node_id"].get<std::string>());
      }
    }
  }

  // Lays the store out in the daemon's data directory as `state` has it.
  void lay_out(StoreState state) {
    const fs::path data = _daemon.data_dir();
    fs::remove_all(data);
    fs::copy(state == StoreState::CLEAN || state == StoreState::STALE_INDEX ? _stopped : _killed, data,
             fs::copy_options::recursive);
    const fs::path db = data / "db" / "vorna_memory.db";
    if (state == StoreState::LOG_WITHOUT_INDEX || state == StoreState::READ_ONLY_FOLDER) fs::remove(db.string() + "-shm");
    if (state == StoreState::STALE_INDEX) testing::leave_stale_log_index(db, testing::StaleIndex::OTHER_SALTS);
  }

  // Starts the daemon on its data directory and asks it for every memory it
  // acknowledged in `acknowledged`, then stops it.
  void expect_every_memory_recalled(const std::vector<std::string>& acknowledged) {
    ASSERT_FALSE(_daemon.start().empty());
    const std::optional<Json> record = _daemon.record();
    ASSERT_TRUE(record.has_value());
    try {
      // One connection for every request, as a client asking many does.
      testing::RawWireClient client = _daemon.client();
      std::int64_t id = 0;
      const auto call = [&](const std::string& method, const Json& params) {
        Json request = Json::object();
        request["id"] = ++id;
        request["method"] = method;
        request["params"] = params;
        request["auth_token"] = record->value("auth_token", Json(""));
        return client.call(request);
      };
      const Json status = call("sdk_status", Json::object());
      EXPECT_EQ(status["result"].value("node_count", Json(-1)), Json(static_cast<std::int64_t>(acknowledged.size())))
          << json_dump(status);
      int missing = 0;
      for (std::size_t i = 0; i < acknowledged.size(); ++i) {
        const Json shown = call("sdk_show", {{"node_id", acknowledged[i]}});
        const std::string content = "ledger line " + std::to_string(i) + " of the " + kMarker;
        if (!shown.contains("result") || json_dump(shown).find(content) == std::string::npos) ++missing;
      }
      EXPECT_EQ(missing, 0) << "acknowledged memories the store did not give back";
      const Json recalled = call("sdk_recall", {{"query", std::string("ledger line 42 of the ") + kMarker}});
      EXPECT_THAT(json_dump(recalled), HasSubstr(kMarker));
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << "; the daemon's log:\n" << testing::read_file(_daemon.log_path());
    }
    EXPECT_EQ(_daemon.stop().status, 0);
  }

  VornaDaemon _daemon{testing::built(VORNA_PROGRAM)};
  testing::TempDir _dir;
  fs::path _stopped = _dir / "stopped";
  fs::path _killed = _dir / "killed";
  std::vector<std::string> _acknowledged;
};

ProgramRun run_traced(const std::vector<std::string>& strace_args, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const fs::path& trace_log) {
  // LeakSanitizer cannot run under a tracer: a sanitized build checks for
  // leaks in the runs that are not traced.
  std::vector<std::string> traced_env = env;
  const auto asan = std::find_if(traced_env.begin(), traced_env.end(),
                                 [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  if (asan == traced_env.end()) {
    traced_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  } else {
    *asan += ":detect_leaks=0";
  }
  std::vector<std::string> full = {kStrace, "-f", "-qq", "-o", trace_log.string()};
  full.insert(full.end(), strace_args.begin(), strace_args.end());
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  RunOptions options;
  options.env = traced_env;
  options.timeout = std::chrono::seconds(120);
  const ProcessResult result = run_process(full, options);
  return ProgramRun{result.timed_out ? -1000 : result.status, result.out, result.err};
}

ProgramRun run_plain(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  const ProcessResult result = run_process(argv, options);
  return ProgramRun{result.timed_out ? -1000 : result.status, result.out, result.err};
}

TEST_P(StoppedStoreRoadTest, EveryCommandKilledOrInterruptedAtEachStepLeavesTheStoreAndItsOutputSound) {
  const StoreState state = GetParam();
  lay_out(state);
  const fs::path data = _daemon.data_dir();
  std::optional<testing::ReadOnlyView> view;
  fs::path read_data = data;
  if (state == StoreState::READ_ONLY_FOLDER) {
    view.emplace(data);
    if (view->unavailable()) GTEST_SKIP() << "no read-only view of a folder here: " << *view->unavailable();
    read_data = view->path();
  }
  const auto before = folder_digests(data / "db");
  // What the store in this state was acknowledged to hold.
  std::vector<std::string> acknowledged = _acknowledged;
  if (state == StoreState::CLEAN || state == StoreState::STALE_INDEX) acknowledged.resize(static_cast<std::size_t>(stopped_memories()));
  const auto every_memory = static_cast<std::int64_t>(acknowledged.size());

  // A sound backup of the store in this state, for verify and restore.
  const fs::path made = _dir / "made";
  fs::create_directories(made);
  const fs::path backup = made / "sound.vbak";
  {
    const ProgramRun run = run_plain({testing::built(VORNA_PROGRAM), "backup", "--data-dir", read_data.string(), "--out",
                                      backup.string()},
                                     _daemon.env());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_THAT(run.out, HasSubstr("backed up " + std::to_string(every_memory) + " nodes"));
  }
  const auto backup_digest = sha256_hex(testing::read_file(backup));

  int n = 0;
  for (const Command& command : commands(state)) {
    for (const Point& point : command.points) {
      for (const char* signal : {"KILL", "INT"}) {
        const bool kill = std::string(signal) == "KILL";
        SCOPED_TRACE(std::string(command.name) + ", SIG" + signal + " at " + point.name);
        const fs::path room = _dir / ("run-" + std::to_string(n++));
        const RunPaths paths{read_data / "db" / "vorna_memory.db", room / "out", backup, room / "restored"};
        fs::create_directories(paths.out);
        fs::create_directories(room / "tmp");
        const auto env = _daemon.env({"TMPDIR=" + (room / "tmp").string()});
        const fs::path trace_log = room / "strace.log";
        const ProgramRun run = run_traced(point.strace_args(paths, signal), command.argv(paths), env, trace_log);
        const std::string said = run.out + run.err;
        // The step was reached and the signal given there (a kill ends the
        // process before strace can note the injection).
        const std::string trace = testing::read_file(trace_log);
        ASSERT_TRUE(trace.find(kill ? "+++ killed by SIGKILL +++" : "--- SIGINT {") != std::string::npos) << trace << said;
        fs::remove(trace_log);

        // Exit status and last line.
        if (kill) {
          EXPECT_EQ(run.status, -SIGKILL) << said;
        } else if (run.status == 0) {
          EXPECT_THAT(said, ::testing::Not(HasSubstr("[error]"))) << said;
        } else {
          EXPECT_EQ(run.status, 130) << said;
          EXPECT_THAT(last_line(run.err), HasSubstr(command.interrupted_line)) << said;
        }

        // The store's folder, the backup read, and nothing in the clear.
        auto after = folder_digests(data / "db");
        if (kill && state == StoreState::CLEAN && (command.output == Output::BACKUP || command.output == Output::EXPORT) &&
            after.count("vorna_memory.db-wal") && after.count("vorna_memory.db-shm")) {
          // A store no log lies beside is read in place, its main file held
          // still by a read mark in the log's index (which keeps a daemon
          // that starts meanwhile from folding its log into the file being
          // read); the read makes that index and an empty log, and takes
          // them away at its end, which a kill never reaches. Nothing else
          // may change, the log holds nothing, and the next read takes the
          // two away.
          EXPECT_EQ(testing::file_size_or_zero(data / "db" / "vorna_memory.db-wal"), 0u);
          after.erase("vorna_memory.db-wal");
          after.erase("vorna_memory.db-shm");
          EXPECT_TRUE(after == before) << "a file of the store's folder changed";
          const ProgramRun again = run_plain(command.argv(paths), env);
          EXPECT_EQ(again.status, 0) << again.out << again.err;
          after = folder_digests(data / "db");
          EXPECT_TRUE(after == before) << "the next read left what the kill left: " << joined_names(names_in(data / "db"));
          for (const auto& name : names_in(paths.out)) fs::remove(paths.out / name);
          std::cout << "[road] the kill left the held read's empty log and its index, which the next read took away"
                    << std::endl;
        }
        EXPECT_TRUE(after == before) << "a file of the store's folder changed";
        EXPECT_EQ(sha256_hex(testing::read_file(backup)), backup_digest);
        const auto is_export = [&](const fs::path& p) {
          return command.output == Output::EXPORT && p == paths.out / "e.jsonl.gz";
        };
        EXPECT_THAT(clear_files(data, [](const fs::path& p) { return p.filename() == "vorna_memory.db"; }),
                    ::testing::IsEmpty());
        EXPECT_THAT(clear_files(room / "tmp", [](const fs::path&) { return false; }), ::testing::IsEmpty());
        EXPECT_THAT(clear_files(paths.out, is_snapshot_leftover, is_export), ::testing::IsEmpty());
        EXPECT_THAT(clear_files(paths.restored, [](const fs::path& p) {
                      const std::string name = p.filename().string();
                      return name.starts_with("vorna_memory.db");  // the store's pages, its rows sealed
                    }),
                    ::testing::IsEmpty());

        // The output: whole under its name, or not there.
        const std::vector<std::string> left = names_in(paths.out);
        switch (command.output) {
          case Output::BACKUP:
          case Output::EXPORT: {
            const std::string file = command.output == Output::BACKUP ? "b.vbak" : "e.jsonl.gz";
            const fs::path output = paths.out / file;
            if (run.status == 0) {
              EXPECT_EQ(left, std::vector<std::string>{file});
            } else if (!kill) {
              EXPECT_THAT(left, ::testing::IsEmpty()) << "a ^C left " << joined_names(left);
            }
            if (fs::exists(output)) {
              if (command.output == Output::BACKUP) {
                const ProgramRun verified = run_plain({testing::built(VORNA_PROGRAM), "verify", "--in", output.string()}, env);
                EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
                EXPECT_THAT(verified.out, HasSubstr(std::to_string(every_memory) + " nodes"));
              } else {
                std::string lines;
                EXPECT_NO_THROW(lines = gzip_decompress(testing::read_file(output)));
                EXPECT_GE(std::count(lines.begin(), lines.end(), '\n'), every_memory);
              }
            }
            if (kill && left != std::vector<std::string>{file} && !left.empty()) {
              // What a kill left is staged beside the output, and the next
              // run into the folder takes it away.
              const ProgramRun again = run_plain(command.argv(paths), env);
              EXPECT_EQ(again.status, 0) << again.out << again.err;
              EXPECT_EQ(names_in(paths.out), std::vector<std::string>{file}) << "after a kill left " << joined_names(left);
            }
            break;
          }
          case Output::RESTORED_STORE: {
            const fs::path db = paths.restored / "db" / "vorna_memory.db";
            const bool whole = fs::exists(db) && fs::file_size(db) > 0;
            if (run.status == 0) {
              EXPECT_TRUE(whole);
            } else if (!kill) {
              EXPECT_FALSE(fs::exists(paths.restored)) << "a ^C left " << joined_names(names_in(paths.restored / "db"));
            }
            if (run.status != 0 && !whole && fs::exists(paths.restored)) {
              // A kill before the rename leaves no store under the name (at
              // most the empty file that held it): the restore is run again.
              const ProgramRun again = run_plain(command.argv(paths), env);
              EXPECT_EQ(again.status, 0) << again.out << again.err;
            }
            if (fs::exists(db) && fs::file_size(db) > 0) {
              const ProgramRun exported = run_plain({testing::built(VORNA_PROGRAM), "export", "--data-dir",
                                                     paths.restored.string(), "--out", (room / "check.jsonl.gz").string()},
                                                    env);
              EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
              EXPECT_THAT(exported.out, HasSubstr("exported " + std::to_string(every_memory) + " nodes"));
            }
            break;
          }
          case Output::NONE:
            EXPECT_THAT(left, ::testing::IsEmpty());
            break;
        }
        std::cout << "[road] " << to_string(state) << ": " << command.name << ", SIG" << signal << " at " << point.name
                  << ": " << run.status << ", " << last_line(said) << std::endl;
        std::error_code ec;
        fs::remove_all(room, ec);
      }
    }
  }
  view.reset();
  expect_every_memory_recalled(acknowledged);
}

INSTANTIATE_TEST_SUITE_P(States, StoppedStoreRoadTest,
                         ::testing::Values(StoreState::CLEAN, StoreState::LOG_AND_INDEX, StoreState::LOG_WITHOUT_INDEX,
                                           StoreState::STALE_INDEX, StoreState::READ_ONLY_FOLDER),
                         [](const ::testing::TestParamInfo<StoreState>& info) {
                           switch (info.param) {
                             case StoreState::CLEAN: return std::string("Clean");
                             case StoreState::LOG_AND_INDEX: return std::string("LogAndIndex");
                             case StoreState::LOG_WITHOUT_INDEX: return std::string("LogWithoutIndex");
                             case StoreState::STALE_INDEX: return std::string("StaleIndex");
                             case StoreState::READ_ONLY_FOLDER: return std::string("ReadOnlyFolder");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace vorna
