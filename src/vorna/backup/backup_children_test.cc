/*
 * Checks the command line built for a backup child and the two ways of running it, with small
 * shell scripts standing in for the real program. PATH is swapped for the length of a scope to
 * steer the program lookup, and log lines are captured where the error message is part of the
 * behaviour. The presence or absence of the ledger file shows which runner records a failure.
 */
#include "vorna/backup/backup_children.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// Replaces PATH for the life of the object and puts the earlier value back at the end of the
// scope. The environment belongs to the whole process, so nested or parallel use would mix values.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (const char* old = std::getenv("PATH")) _old = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (_old) ::setenv("PATH", _old->c_str(), 1);
  }

 private:
  std::optional<std::string> _old;
};

// Makes a command that replaces the built one, so the database path and the keep count passed by
// these tests do not reach the child.
std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ChildCommandTest, PrefersTheInstalledProgramThenTheModuleEntry) {
  TempDir dir;
  // The test binary has no "vorna" beside it; one on PATH is found.
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "vorna", "#!/bin/sh\n");
  ::chmod((dir / "bin" / "vorna").c_str(), 0755);
  {
    ScopedPath path((dir / "bin").string());
    EXPECT_EQ(child_command("/d/db/vorna_memory.db", "/d/backups", 7, "scheduled"),
              (std::vector<std::string>{(dir / "bin" / "vorna").string(), "backup", "--scheduled-run", "--db",
                                        "/d/db/vorna_memory.db", "--backup-dir", "/d/backups", "--keep", "7",
                                        "--label", "scheduled", "--json"}));
    // Another module skips the program lookup, even though PATH still holds a "vorna" here.
    EXPECT_EQ(child_command("/s.db", "/b", 3, "x", "other.module", "/usr/bin/prog"),
              (std::vector<std::string>{"/usr/bin/prog", "-m", "other.module", "--db", "/s.db", "--dest", "/b",
                                        "--keep", "3", "--label", "x", "--json"}));
  }
  // The directory "empty" is not created, so the PATH search finds nothing and the module form is
  // used after an error line.
  ScopedPath nowhere((dir / "empty").string());
  LogCapture capture;
  std::vector<std::string> fallback = child_command("/s.db", "/b", 7, "scheduled");
  ASSERT_EQ(fallback.size(), 12u);
  EXPECT_EQ(fallback[1], "-m");
  EXPECT_EQ(fallback[2], "vorna.backup_schedule");
  EXPECT_EQ(fallback[5], "--dest");
  EXPECT_TRUE(capture.contains("could not be found next to"));
}

TEST(RunBackupDetachedTest, AMissingProgramIsReportedNotThrown) {
  TempDir dir;
  LogCapture capture;
  Json result = run_backup_detached("/s.db", dir.path(), 7, "scheduled",
                                    std::vector<std::string>{(dir / "no-such-program").string()});
  EXPECT_EQ(result["started"], false);
  EXPECT_TRUE(result["pid"].is_null());
  EXPECT_FALSE(result["error"].get<std::string>().empty());
  EXPECT_TRUE(capture.contains("[BACKUP] could not start a detached backup: "));
  // The detached runner reports a failed start in its result and the log, and leaves the ledger
  // alone.
  EXPECT_FALSE(fs::exists(dir / "backup_ledger.jsonl"));

  Json started = run_backup_detached("/s.db", dir.path(), 7, "scheduled", shell("exit 0"));
  EXPECT_EQ(started["started"], true);
  EXPECT_GT(started["pid"].get<int>(), 0);
}

// Runs each script through the waited runner and checks both halves of its contract: a record
// found is returned with no ledger file made, and a failure gives a row that is returned and also
// stored once.
TEST(RunBackupSubprocessTest, TakesTheLastRecordLineOrRecordsWhyThereIsNone) {
  const std::string long_err(1000, 'e');
  struct Case {
    const char* name;
    std::vector<std::string> command;
    double timeout;
    std::optional<std::string> record_label;  // a record returned unchanged
    std::string error;                        // else the failure row's error
  };
  // The labels tell the sources apart: "L" and "early" come from the child's output, "lbl" from
  // the caller. The long stderr is 600 "a" followed by 400 "e", so the last 400 characters are the
  // "e" part alone. The sleep of 30 s is far above its limit of 2 s, which the message prints
  // without decimals.
  const std::vector<Case> kCases = {
      {"record last", shell("echo '[INFO] log line' >&2; echo 'noise'; echo '  {\"ok\": true, \"label\": \"L\"}  '"),
       10, "L", ""},
      {"broken last line", shell("echo '{\"ok\": false, \"label\": \"early\"}'; echo '{\"ok\": tru'; exit 1"), 10,
       "early", ""},
      {"silent exit 0", shell("exit 0"), 10, std::nullopt, "backup subprocess exited 0 with no result record: "},
      {"long stderr", shell("printf '" + std::string(600, 'a') + long_err.substr(0, 400) + "' >&2; exit 3"), 10,
       std::nullopt, "backup subprocess exited 3 with no result record: " + long_err.substr(0, 400)},
      {"killed at the time-out", shell("sleep 30"), 2, std::nullopt, "backup subprocess exceeded 2s and was killed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json result = run_backup_subprocess("/s.db", dir.path(), 7, c.timeout, "lbl", c.command);
    if (c.record_label) {
      EXPECT_EQ(result["label"], *c.record_label);
      EXPECT_FALSE(fs::exists(dir / "backup_ledger.jsonl"));
    } else {
      EXPECT_EQ(result["ok"], false);
      EXPECT_EQ(result["label"], "lbl");
      EXPECT_EQ(result["error"], c.error);
      std::vector<Json> rows = read_ledger(dir.path());
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["error"], c.error);
    }
  }
  TempDir dir;
  // A program that does not exist fails at the spawn, which has its own message, apart from that
  // of a child that ran and exited without a record.
  Json spawn = run_backup_subprocess("/s.db", dir.path(), 7, 10, "lbl",
                                     std::vector<std::string>{(dir / "no-such-program").string()});
  EXPECT_THAT(spawn["error"].get<std::string>(), ::testing::StartsWith("could not spawn the backup subprocess: "));
}

}  // namespace
}  // namespace vorna
