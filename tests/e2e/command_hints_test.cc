// What the programs tell a user to type, typed as told: the commands that
// `vorna start`, `vorna status`, `change-passphrase` and `rotate-key` hint
// at name the store they were given and work as written, through a shell;
// and no help screen or console line carries a code of ours that means
// nothing to a user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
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
using testing::DAEMON_PASSPHRASE;
using testing::ProgramRun;
using testing::VornaDaemon;

// A data directory, beside the daemon helper's own, whose name a shell
// splits unless it is quoted.
constexpr const char* kSpacedDir = "my memory";

// The text of `text` between the first `before` and the next `after`; a
// test failure and "" when either is missing.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const auto start = text.find(before);
  if (start == std::string::npos) {
    ADD_FAILURE() << "no \"" << before << "\" in:\n" << text;
    return "";
  }
  const auto from = start + before.size();
  const auto end = text.find(after, from);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no \"" << after << "\" after \"" << before << "\" in:\n" << text;
    return "";
  }
  return text.substr(from, end - from);
}

// Runs `command`, a line a program told the user to type, as a shell reads
// it in the helper's working directory, with `vorna` the built program.
ProgramRun typed(const VornaDaemon& daemon, const std::string& command,
                 const std::vector<std::string>& env_changes = {}) {
  std::vector<std::string> env_with = env_changes;
  env_with.push_back("HINTED_PROGRAM=" + daemon.program().string());
  RunOptions options;
  options.env = daemon.env(env_with);
  options.timeout = std::chrono::seconds(240);
  const ProcessResult result = run_process(
      {"/bin/sh", "-c", "cd \"$0\" && vorna() { \"$HINTED_PROGRAM\" \"$@\"; } && eval \"$1\"",
       daemon.cwd().string(), command},
      options);
  return ProgramRun{result.timed_out ? -1000 : result.status, result.out, result.err};
}

// Stops the daemon of the spaced data directory on the way out, whatever
// the test met.
struct StopsSpacedDir {
  const VornaDaemon& daemon;
  ~StopsSpacedDir() { daemon.vorna({"stop", "--data-dir", kSpacedDir}, {}, 60.0); }
};

TEST(CommandHintsTest, WhatStartAndStatusTellTheUserToTypeWorksOnTheDataDirectoryGiven) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const StopsSpacedDir stops{daemon};
  const ProgramRun started = daemon.vorna({"start", "--data-dir", kSpacedDir});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string stop_hint = between(started.out, "Stop it with '", "'. Check on it with '");
  const std::string status_hint = between(started.out, "'. Check on it with '", "'.\n");
  EXPECT_EQ(stop_hint, "vorna stop --data-dir 'my memory'");
  EXPECT_EQ(status_hint, "vorna status --data-dir 'my memory'");

  const ProgramRun running = typed(daemon, status_hint);
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  EXPECT_THAT(running.out, HasSubstr("Vorna is running.\n"));
  EXPECT_EQ(between(running.out, "Stop it with '", "'.\n"), stop_hint);

  const ProgramRun stopped = typed(daemon, stop_hint);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "[ok] Vorna is stopped.\n");
  EXPECT_FALSE(fs::exists(daemon.cwd() / kSpacedDir / "runtime" / ".vorna_daemon.json"));

  const ProgramRun gone = typed(daemon, status_hint);
  EXPECT_EQ(gone.status, 1);
  const std::string start_hint = between(gone.out, "Start it with '", "'.\n");
  EXPECT_EQ(start_hint, "vorna start --data-dir 'my memory'");
  const ProgramRun again = typed(daemon, start_hint);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("[ok] Vorna is running.\n"));
  EXPECT_EQ(typed(daemon, stop_hint).status, 0);
  // The default data directory was never the one spoken of.
  EXPECT_FALSE(fs::exists(daemon.data_dir()));
}

// After a change of passphrase or of data key, the backup the command asks
// for, typed as shown (the file named), makes a backup of that store.
TEST(CommandHintsTest, TheBackupTheKeyCommandsAskForWorksAsTyped) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  {
    const StopsSpacedDir stops{daemon};
    ASSERT_EQ(daemon.vorna({"start", "--data-dir", kSpacedDir}).status, 0);
  }
  constexpr const char* kNewPassphrase = "another passphrase entirely";
  struct Case {
    const char* name;
    bool at_a_terminal;
    std::string passphrase_after;
  };
  const Case cases[] = {
      {"rotate-key", false, DAEMON_PASSPHRASE},
      {"change-passphrase", true, kNewPassphrase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    if (c.at_a_terminal) {
      testing::PtyChild child({daemon.program().string(), c.name, "--data-dir", kSpacedDir}, daemon.env(),
                              daemon.cwd());
      ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): ")) << child.output();
      child.send(std::string(kNewPassphrase) + "\n");
      ASSERT_TRUE(child.expect("Type it again: ")) << child.output();
      child.send(std::string(kNewPassphrase) + "\n");
      ASSERT_EQ(child.wait(), 0) << child.output();
      shown = child.output();
      shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    } else {
      const ProgramRun run = daemon.vorna({c.name, "--data-dir", kSpacedDir});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      shown = run.out;
    }
    const std::string hint = between(shown, "\n    vorna backup ", "\n");
    EXPECT_EQ(hint, "--data-dir 'my memory' --out <file>");
    const std::string out = std::string(c.name) + ".vbak";
    const ProgramRun backup = typed(daemon, "vorna backup " + std::regex_replace(hint, std::regex("<file>"), out),
                                    {"VORNA_STORAGE_PASSWORD=" + c.passphrase_after});
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_TRUE(fs::exists(daemon.cwd() / out));
    const ProgramRun verified = daemon.vorna({"verify", "--in", out}, {"VORNA_STORAGE_PASSWORD=" + c.passphrase_after});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
}

// A switch over the wire into the daemon of another data directory, named
// by that directory (or its run-time folder): with no daemon there, the
// start it asks for, typed as shown, starts that directory's daemon, and
// the same switch then brings the memory into it.
TEST(CommandHintsTest, AWireSwitchIntoAnotherDataDirectoryFindsItsDaemon) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const StopsSpacedDir stops{daemon};
  const fs::path history = daemon.cwd() / "history.db";
  {
    auto conn = storage::Connection::open(history.string(), 5.0);
    conn.exec(
        "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
        "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);"
        "INSERT INTO history VALUES ('1','m1',NULL,'Alice likes green tea in the morning','add','t1',NULL,0,NULL,"
        "NULL);");
  }
  for (const std::string& named : {std::string(kSpacedDir), std::string(kSpacedDir) + "/runtime"}) {
    SCOPED_TRACE(named);
    const std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string(),
                                              "--wire", "--discovery-dir", named};
    const ProgramRun refused = daemon.vorna(command);
    EXPECT_EQ(refused.status, 2) << refused.err;
    const std::string hint = between(refused.err, "(start one with: ", ")");
    EXPECT_EQ(hint, "vorna start --data-dir 'my memory'");
    ASSERT_EQ(typed(daemon, hint).status, 0);
    const ProgramRun run = daemon.vorna(command);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Switch from mem0 complete:\n"));
    ASSERT_EQ(daemon.vorna({"stop", "--data-dir", kSpacedDir}).status, 0);
  }
  EXPECT_FALSE(fs::exists(daemon.data_dir() / "db"));
}

// change-passphrase refuses a new passphrase that is the current one, or
// too short, in one line of its own words, and changes nothing: the old
// passphrase still opens the store after.
TEST(CommandHintsTest, ChangePassphraseRefusesTheSamePassphraseOrAShortOneInItsOwnWords) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  {
    const StopsSpacedDir stops{daemon};
    ASSERT_EQ(daemon.vorna({"start", "--data-dir", kSpacedDir}).status, 0);
  }
  struct Case {
    const char* name;
    std::string typed;
    std::string says;
  };
  const Case cases[] = {
      {"the passphrase it has", DAEMON_PASSPHRASE,
       "[error] that is the passphrase this memory already has: choose a different one. Nothing was changed."},
      {"the passphrase it has, with blanks around it", std::string("  ") + DAEMON_PASSPHRASE + " ",
       "[error] that is the passphrase this memory already has: choose a different one. Nothing was changed."},
      {"too short once its blanks are left out", "  short  ",
       "[error] the new passphrase is too short: it needs at least 8 characters (white space around it does not "
       "count). Nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PtyChild child({daemon.program().string(), "change-passphrase", "--data-dir", kSpacedDir}, daemon.env(),
                            daemon.cwd());
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): ")) << child.output();
    child.send(c.typed + "\n");
    ASSERT_TRUE(child.expect("Type it again: ")) << child.output();
    child.send(c.typed + "\n");
    EXPECT_EQ(child.wait(), 1) << child.output();
    const std::string shown = child.output();
    EXPECT_THAT(shown, HasSubstr(c.says));
    EXPECT_THAT(shown, ::testing::Not(HasSubstr("new_password")));
  }
  // Nothing changed: the old passphrase still starts it.
  const StopsSpacedDir stops{daemon};
  EXPECT_EQ(daemon.vorna({"start", "--data-dir", kSpacedDir}).status, 0);
}

}  // namespace
}  // namespace vorna
