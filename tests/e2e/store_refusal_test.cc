// A store refused, and a store only read, as the real programs leave them:
// a path where no store of ours can be read ends `vorna-server` and `vorna
// start` with the status of a refused storage step and the refusal's
// sentence, before anyone is asked for a passphrase; a refused first start
// leaves no folder behind; and a backup or an export of a stopped store
// leaves nothing beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_tree.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/process.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna_daemon.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;
using testing::VornaDaemon;

// The names in the folder `dir`, sorted ("<none>" when it is not there).
std::vector<std::string> folder_names(const fs::path& dir) {
  if (!fs::exists(dir)) return {"<none>"};
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What lies at `path`: a folder's names, or a file's bytes.
std::string what_lies_at(const fs::path& path) {
  if (!fs::is_directory(path)) return testing::read_file(path);
  std::string names = "<folder>";
  for (const std::string& name : folder_names(path)) names += " " + name;
  return names;
}

// The lines of `text` that are not the daemon's log lines.
std::vector<std::string> console_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool log_line = line.size() > 24 && line.rfind("20", 0) == 0 && line.find(" vorna.") != std::string::npos;
    if (!line.empty() && !log_line) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The daemon and the launcher on a data directory whose store is cut
// short, a folder, a text file or another program's database: exit status
// 3, one line of ours holding the refusal's sentence, no discovery record,
// and the path as it was. At a terminal nobody is asked for a passphrase.
TEST(StoreRefusalTest, AStoreThatCannotBeReadIsRefusedWithTheStorageStatus) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  ASSERT_EQ(daemon.stop().status, 0);
  const fs::path made = daemon.data_dir();
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> spoil;
    std::string says;  // after the store's path
  };
  const Case cases[] = {
      {"cut to 8 KB", [](const fs::path& db) { fs::resize_file(db, 8192); },
       " is damaged (part of the file is missing or overwritten), so it cannot be read. Restore your latest backup"},
      {"a folder",
       [](const fs::path& db) {
         fs::remove(db);
         fs::create_directories(db);
       },
       " is a folder"},
      {"a text file", [](const fs::path& db) { testing::write_file(db, "a note to self, not a store\n"); },
       " is not a Vorna store (it is not a database file)"},
      {"another program's database",
       [](const fs::path& db) {
         fs::remove(db);
         storage::Connection::open(db.string(), 5.0).exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
       },
       " is not a Vorna store (it is the database of another program, with the table t)"},
  };
  struct Program {
    const char* name;
    std::vector<std::string> args;  // the data directory follows
    std::vector<std::string> env_changes;
    std::string prefix;
  };
  const Program programs[] = {
      {"vorna-server", {testing::built(VORNA_SERVER_PROGRAM), "--embedding-provider", "mock", "--data-dir"}, {},
       "[vorna.server] REFUSING TO START: "},
      {"vorna start with a passphrase", {daemon.program().string(), "start", "--data-dir"}, {}, "[error] "},
      {"vorna start without one", {daemon.program().string(), "start", "--data-dir"}, {"VORNA_STORAGE_PASSWORD"},
       "[error] "},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const Program& p : programs) {
      SCOPED_TRACE(std::string(c.name) + ", " + p.name);
      const fs::path data = daemon.cwd() / ("spoilt-" + std::to_string(n++));
      fs::copy(made, data, fs::copy_options::recursive);
      const fs::path db = data / "db" / "vorna_memory.db";
      c.spoil(db);
      const std::string before = what_lies_at(db);
      std::vector<std::string> argv = p.args;
      argv.push_back(data.string());
      RunOptions options;
      options.env = daemon.env(p.env_changes);
      options.timeout = std::chrono::seconds(120);
      const ProcessResult run = run_process(argv, options);
      EXPECT_EQ(run.status, 3) << run.out << run.err;
      const std::vector<std::string> lines = console_lines(run.err);
      ASSERT_EQ(lines.size(), 1u) << run.err;
      EXPECT_THAT(lines[0], ::testing::StartsWith(p.prefix + db.string() + c.says)) << lines[0];
      EXPECT_EQ(run.out, "");
      EXPECT_FALSE(fs::exists(data / "runtime" / ".vorna_daemon.json"));
      EXPECT_EQ(what_lies_at(db), before);
    }
    // At a terminal, without a passphrase: refused before any prompt.
    SCOPED_TRACE(std::string(c.name) + ", vorna start at a terminal");
    const fs::path data = daemon.cwd() / ("spoilt-" + std::to_string(n++));
    fs::copy(made, data, fs::copy_options::recursive);
    c.spoil(data / "db" / "vorna_memory.db");
    testing::PtyChild child({daemon.program().string(), "start", "--data-dir", data.string()},
                            daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
    EXPECT_EQ(child.wait(), 3) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("[error] " + (data / "db" / "vorna_memory.db").string() + c.says));
    EXPECT_THAT(child.output(), Not(HasSubstr("assphrase")));
  }
}

// A first start refused (a passphrase too short for a new store, or no
// passphrase and no opt-out of encryption) leaves no folder of its making:
// nothing where the data directory was to be, or only the launcher's log.
TEST(StoreRefusalTest, ARefusedFirstStartLeavesNoFolderBehind) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the data directory follows
    std::vector<std::string> env_changes;
    std::vector<std::string> left;  // the data directory's names afterwards
  };
  const std::string server = testing::built(VORNA_SERVER_PROGRAM);
  const Case cases[] = {
      {"vorna start, a short passphrase", {"start", "--data-dir"}, {"VORNA_STORAGE_PASSWORD=short"}, {"<none>"}},
      {"vorna-server, a short passphrase", {server, "--embedding-provider", "mock", "--data-dir"},
       {"VORNA_STORAGE_PASSWORD=short"}, {"<none>"}},
      {"vorna-server, no passphrase", {server, "--embedding-provider", "mock", "--data-dir"},
       {"VORNA_STORAGE_PASSWORD"}, {"<none>"}},
      // The daemon the launcher spawned refused; the launcher's log of it stays.
      {"vorna start, no passphrase", {"start", "--data-dir"}, {"VORNA_STORAGE_PASSWORD"}, {"runtime"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = daemon.cwd() / ("new-" + std::to_string(n++)) / "vorna";
    std::vector<std::string> argv = c.args;
    if (argv.front() == "start") argv.insert(argv.begin(), daemon.program().string());
    argv.push_back(data.string());
    RunOptions options;
    options.env = daemon.env(c.env_changes);
    options.timeout = std::chrono::seconds(120);
    const ProcessResult run = run_process(argv, options);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_EQ(folder_names(data), c.left);
    if (c.left == std::vector<std::string>{"<none>"}) {
      EXPECT_FALSE(fs::exists(data.parent_path()));
    }
  }
}

// A backup and an export of a stopped store leave the store's folder as it
// was, the store's bytes included; beside a running daemon they take none
// of its files away, and the daemon keeps what it stores.
TEST(StoreRefusalTest, ABackupOrExportOfAStoppedStoreLeavesNothingBesideIt) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  ASSERT_TRUE(daemon.call("sdk_remember", {{"content", "the heron nests by the old mill"}})["result"].contains(
      "node_id"));
  ASSERT_EQ(daemon.stop().status, 0);
  const fs::path folder = daemon.data_dir() / "db";
  const std::vector<std::string> stopped = folder_names(folder);
  ASSERT_THAT(stopped, Not(::testing::Contains("vorna_memory.db-wal")));
  const std::string bytes = testing::read_file(folder / "vorna_memory.db");
  const std::vector<std::vector<std::string>> commands = {
      {"backup", "--data-dir", "data/vorna", "--out", "made.vbak"},
      {"export", "--data-dir", "data/vorna", "--out", "made.jsonl.gz"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const ProgramRun run = daemon.vorna(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folder_names(folder), stopped);
    EXPECT_EQ(testing::read_file(folder / "vorna_memory.db"), bytes);
  }

  ASSERT_TRUE(daemon.start().contains("port"));
  const std::vector<std::string> running = folder_names(folder);
  ASSERT_THAT(running, ::testing::Contains("vorna_memory.db-wal"));
  for (auto args : commands) {
    SCOPED_TRACE(args[0] + " beside the daemon");
    args.back() = "beside-" + args.back();
    const ProgramRun run = daemon.vorna(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folder_names(folder), running);
  }
  ASSERT_TRUE(daemon.call("sdk_remember", {{"content", "the kettle lives on the second shelf"}})["result"].contains(
      "node_id"));
  ASSERT_EQ(daemon.stop().status, 0);
  ASSERT_TRUE(daemon.start().contains("port"));
  EXPECT_EQ(daemon.call("sdk_status")["result"]["node_count"], 2);
}

}  // namespace
}  // namespace vorna
