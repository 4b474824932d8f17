// A stopped store as the programs find it after a kill: beside an index of
// its log that the killed daemon left, naming another log than the one
// beside it, or with its log and no index in a folder that cannot be
// written. Every program reads it at once, and the ones that only read it
// leave every file of the store's folder as it was.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "build_tree.h"
#include "folder_listing.h"
#include "pty_child.h"
#include "small_fs.h"
#include "stale_log_index.h"
#include "vorna/base/text.h"
#include "vorna_daemon.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::VornaDaemon;

// A data directory with a few memories, made by the programs and stopped.
void make_stopped_store(VornaDaemon& daemon) {
  ASSERT_FALSE(daemon.start().empty());
  for (int i = 0; i < 5; ++i) {
    const Json stored = daemon.call("sdk_remember", {{"content", "a note about the orchard, row " + std::to_string(i)}});
    ASSERT_TRUE(stored.contains("result")) << json_dump(stored);
  }
  ASSERT_EQ(daemon.stop().status, 0);
  ASSERT_FALSE(fs::exists(daemon.data_dir() / "db" / "vorna_memory.db-shm"));
}

struct StoreCommand {
  const char* name;
  std::function<ProgramRun(VornaDaemon&)> run;
  int status;        // what it exits with on the sound store
  bool reads_only;   // leaves every file of the data directory as it was
};

std::vector<StoreCommand> store_commands(const fs::path& out) {
  return {
      {"start",
       [](VornaDaemon& d) {
         ProgramRun run = d.vorna({"start"});
         d.stop();
         return run;
       },
       0, false},
      {"status", [](VornaDaemon& d) { return d.vorna({"status"}); }, 1, true},
      {"backup", [out](VornaDaemon& d) { return d.vorna({"backup", "--data-dir", d.data_dir().string(), "--out", (out / "b.vbak").string()}); }, 0, true},
      {"export", [out](VornaDaemon& d) { return d.vorna({"export", "--data-dir", d.data_dir().string(), "--out", (out / "e.jsonl.gz").string()}); }, 0,
       true},
      {"rotate-key", [](VornaDaemon& d) { return d.vorna({"rotate-key", "--data-dir", d.data_dir().string()}); }, 0, false},
      {"change-passphrase",
       [](VornaDaemon& d) {
         testing::PtyChild child({d.program().string(), "change-passphrase", "--data-dir", d.data_dir().string()}, d.env(), d.cwd());
         ProgramRun run;
         if (child.expect("New passphrase (hidden, at least 8 characters): ")) {
           child.send("another passphrase entirely\n");
           if (child.expect("Type it again: ")) child.send("another passphrase entirely\n");
         }
         run.status = child.wait();
         run.out = child.output();
         return run;
       },
       0, false},
      {"vorna-store-health",
       [](VornaDaemon& d) {
         ProgramRun run;
         testing::PtyChild child({testing::built(VORNA_STORE_HEALTH_PROGRAM),
                                  (d.data_dir() / "db" / "vorna_memory.db").string()},
                                 d.env(), d.cwd());
         run.status = child.wait();
         run.out = child.output();
         return run;
       },
       0, true},
  };
}

// A daemon killed just after it wrote leaves its log's index behind, naming
// another log than the one beside it (or frames that log does not hold).
// Each program reads such a store as fast as the same store without it (a
// reader that trusted the index waited ten seconds a read, up to a minute a
// start), answers as it does there, and a program that only reads leaves
// every file as it was.
TEST(StoppedStoreTest, EveryProgramReadsAStoreBesideAnIndexAKilledDaemonLeftAtOnce) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  make_stopped_store(daemon);
  const fs::path data = daemon.data_dir();
  const fs::path db = data / "db" / "vorna_memory.db";
  const fs::path sound = daemon.cwd() / "sound";
  fs::copy(data, sound, fs::copy_options::recursive);
  const fs::path out = daemon.cwd() / "out";
  const auto lay_out = [&] {
    fs::remove_all(data);
    fs::copy(sound, data, fs::copy_options::recursive);
    fs::remove_all(out);
    fs::create_directories(out);
  };
  for (const StoreCommand& command : store_commands(out)) {
    SCOPED_TRACE(command.name);
    lay_out();
    auto started = std::chrono::steady_clock::now();
    const ProgramRun plain = command.run(daemon);
    const auto plain_time = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(plain.status, command.status) << plain.out << plain.err;
    for (const testing::StaleIndex kind : {testing::StaleIndex::OTHER_SALTS, testing::StaleIndex::MORE_FRAMES}) {
      SCOPED_TRACE(testing::to_string(kind));
      lay_out();
      testing::leave_stale_log_index(db, kind);
      const auto before = testing::folder_digests(data / "db");
      started = std::chrono::steady_clock::now();
      const ProgramRun run = command.run(daemon);
      const auto time = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(run.status, command.status) << run.out << run.err;
      // Far below the ten seconds a single read through that index waits.
      EXPECT_LT(time, plain_time + std::chrono::seconds(8));
      if (command.reads_only) {
        EXPECT_TRUE(testing::folder_digests(data / "db") == before) << "a file of the store's folder changed";
      }
    }
  }
}

// A sound stopped store in a folder that cannot be written, its newest
// memories in its log and no index beside it (a daemon killed, its index
// taken away): it is backed up, exported, looked at, and its backup
// verified, to an output folder that can be written; nothing of the data
// directory changes, also where the folder can be written.
TEST(StoppedStoreTest, AStoreInAReadOnlyFolderIsBackedUpExportedAndLookedAt) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_FALSE(daemon.start().empty());
  for (int i = 0; i < 5; ++i) {
    const Json stored = daemon.call("sdk_remember", {{"content", "a note about the hedge, yard " + std::to_string(i)}});
    ASSERT_TRUE(stored.contains("result")) << json_dump(stored);
  }
  const std::optional<Json> record = daemon.record();
  ASSERT_TRUE(record && record->contains("pid"));
  ASSERT_EQ(::kill(static_cast<pid_t>((*record)["pid"].get<std::int64_t>()), SIGKILL), 0);
  const fs::path db = daemon.data_dir() / "db" / "vorna_memory.db";
  for (int i = 0; i < 500 && fs::exists(daemon.discovery_path()) && ::kill(static_cast<pid_t>((*record)["pid"].get<std::int64_t>()), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
  fs::remove(db.string() + "-shm");
  const fs::path out = daemon.cwd() / "out";
  fs::create_directories(out);

  testing::ReadOnlyView read_only(daemon.data_dir());
  struct Case {
    const char* name;
    fs::path data_dir;
  };
  std::vector<Case> cases = {{"a folder that can be written", daemon.data_dir()}};
  if (read_only.unavailable()) {
    std::cerr << "the read-only folder is skipped: " << *read_only.unavailable() << "\n";
  } else {
    cases.push_back({"a read-only folder", read_only.path()});
  }
  const auto before = testing::folder_digests(daemon.data_dir() / "db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = c.data_dir.string();
    const ProgramRun backup = daemon.vorna({"backup", "--data-dir", data, "--out", (out / "b.vbak").string()});
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    const ProgramRun exported = daemon.vorna({"export", "--data-dir", data, "--out", (out / "e.jsonl.gz").string()});
    EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
    const ProgramRun verified = daemon.vorna({"verify", "--in", (out / "b.vbak").string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    testing::PtyChild health({testing::built(VORNA_STORE_HEALTH_PROGRAM), (c.data_dir / "db" / db.filename()).string()},
                             daemon.env(), daemon.cwd());
    EXPECT_EQ(health.wait(), 0) << health.output();
    EXPECT_TRUE(testing::folder_digests(daemon.data_dir() / "db") == before) << "a file of the store's folder changed";
    fs::remove(out / "b.vbak");
    fs::remove(out / "e.jsonl.gz");
  }
}

// A command refused on a stopped store, or cut off in its first moments,
// leaves the store's folder as it found it: no empty log and no index of
// it beside the store. So does a rotation of the data key that finished.
TEST(StoppedStoreTest, ARefusedCommandLeavesTheStoresFolderAsItFoundIt) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  make_stopped_store(daemon);
  const fs::path data = daemon.data_dir();
  const fs::path sound = daemon.cwd() / "sound";
  fs::copy(data, sound, fs::copy_options::recursive);
  const std::string backup = (daemon.cwd() / "b.vbak").string();
  const std::string exported = (daemon.cwd() / "e.jsonl.gz").string();
  ASSERT_EQ(daemon.vorna({"backup", "--data-dir", data.string(), "--out", backup}).status, 0);
  ASSERT_EQ(daemon.vorna({"export", "--data-dir", data.string(), "--out", exported}).status, 0);
  const std::string wrong = "VORNA_STORAGE_PASSWORD=not the passphrase at all";
  struct Case {
    const char* name;
    std::function<int()> run;
    int status;  // -1: whatever a ^C makes of it
  };
  const Case cases[] = {
      {"rotate-key with a wrong passphrase",
       [&] { return daemon.vorna({"rotate-key", "--data-dir", data.string()}, {wrong}).status; }, 1},
      {"change-passphrase with a wrong passphrase",
       [&] { return daemon.vorna({"change-passphrase", "--data-dir", data.string()}, {wrong}).status; }, 1},
      {"a start with a wrong passphrase", [&] { return daemon.vorna({"start"}, {wrong}).status; }, 1},
      {"a start with a recovery key that is none",
       [&] { return daemon.vorna({"start"}, {"VORNA_RECOVERY_KEY=AAAA-BBBB"}).status; }, 3},
      {"a restore into the store with memories",
       [&] { return daemon.vorna({"restore", "--in", backup, "--data-dir", data.string()}).status; }, 1},
      {"an import into the store with memories",
       [&] { return daemon.vorna({"import", "--in", exported, "--data-dir", data.string()}).status; }, 1},
      {"a start cut off by a ^C in its first moments",
       [&] {
         testing::PtyChild child({daemon.program().string(), "start"}, daemon.env(), daemon.cwd());
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         child.send("\x03");
         child.wait();
         return -1;
       },
       -1},
      {"a rotation of the data key that finished",
       [&] { return daemon.vorna({"rotate-key", "--data-dir", data.string()}).status; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::copy(sound, data, fs::copy_options::recursive);
    // The store lock's note of its last holder's pid is rewritten by each
    // command that takes the lock: its bytes are not the store's.
    const auto store_files = [&] {
      auto files = testing::folder_digests(data / "db");
      files["vorna_memory.db.lock"] = "";
      return files;
    };
    const auto before = store_files();
    const int status = c.run();
    if (c.status != -1) {
      EXPECT_EQ(status, c.status);
    }
    daemon.stop();
    const auto after = store_files();
    if (c.status == 0) {
      // The rotation rewrote the store: no log or index of it is left.
      std::vector<std::string> names;
      for (const auto& [name, digest] : after) names.push_back(name);
      std::vector<std::string> before_names;
      for (const auto& [name, digest] : before) before_names.push_back(name);
      EXPECT_EQ(names, before_names);
    } else {
      EXPECT_TRUE(after == before) << "a file of the store's folder was made or changed";
    }
  }
}

}  // namespace
}  // namespace vorna
