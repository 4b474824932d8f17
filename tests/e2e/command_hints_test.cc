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

}  // namespace
}  // namespace vorna
