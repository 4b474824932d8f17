// The backup module's program form, run through the real programs: the
// fallback command line that a backup child is started with when no `vorna`
// program can be found takes a real, verified backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_tree.h"
#include "temp_dir.h"
#include "vorna/backup/backup.h"
#include "vorna/backup/backup_children.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// Runs both built programs with `-m vorna.backup_schedule` and checks what comes out. The first
// test seeds a plaintext store, has child_command build the command line, runs it through
// run_backup_subprocess, then checks the returned record against the container and the ledger. The
// second skips those helpers and starts the programs directly with arguments that must fail.
TEST(BackupModuleProgramTest, TheFallbackChildCommandTakesAVerifiedBackup) {
  for (const std::string& program : {testing::built(VORNA_PROGRAM), testing::built(VORNA_SERVER_PROGRAM)}) {
    SCOPED_TRACE(program);
    TempDir dir;
    const fs::path db = dir.path() / "db" / "vorna_memory.db";
    const fs::path dest = dir.path() / "backups";
    {
      auto store = storage::SQLiteBackend::open(db.string());
      store->save_nodes_raw_bulk({json_parse(R"({"id":"a","content":"kept through a child"})"),
                                  json_parse(R"({"id":"b","content":"and another"})")});
      // Closed here so that this process is done with the store before the child opens it.
      store->close();
    }
    ScopedEnv env;
    // The child gets its passphrase from this variable alone; verify_backup below must be given
    // the same "pass".
    env.unset("VORNA_STORAGE_KEY_SOURCE").unset("VORNA_STORAGE_KEY_COMMAND").set("VORNA_STORAGE_PASSWORD", "pass");
    std::vector<std::string> command;
    {
      // No `vorna` beside this test program or on PATH: the module form.
      ScopedEnv no_path;
      // Nothing creates this "empty" folder, so a PATH search has nowhere to find a program.
      no_path.set("PATH", (dir.path() / "empty").string());
      command = child_command(db, dest, 3, "child", BACKUP_MODULE, std::string(program));
    }
    // The whole vector is compared, so order counts too, and the number 3 must arrive as the text
    // "3".
    ASSERT_EQ(command, (std::vector<std::string>{program, "-m", "vorna.backup_schedule", "--db", db.string(), "--dest",
                                                 dest.string(), "--keep", "3", "--label", "child", "--json"}));

    Json record = run_backup_subprocess(db, dest, 3, 120.0, "child", command);
    // Fatal, because the checks below read fields that a failed record may lack.
    ASSERT_EQ(record["ok"], true) << record.dump();
    EXPECT_EQ(record["verified"], true);
    EXPECT_EQ(record["label"], "child");
    EXPECT_EQ(record["node_count"], 2);
    const fs::path container = dest / record["container"].get<std::string>();
    Json report = verify_backup(container, std::string("pass"));
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["node_count"], 2);
    std::vector<Json> rows = read_ledger(dest);
    // The TempDir is new for each program, so one run means exactly one row; fatal because rows[0]
    // is read next.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["container"], record["container"]);
  }
}

// Status 2 stands for an unusable argument ("many" for --keep), 1 for a stall report or a failed
// run.
TEST(BackupModuleProgramTest, TheProgramsReportTheModulesOwnStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* in_err;
  };
  const std::vector<Case> cases = {
      {{"--db", "x.db", "--dest", (dir.path() / "b").string(), "--keep", "many"}, 2,
       "vorna.backup_schedule: error: "},
      {{"--db", "x.db", "--dest", (dir.path() / "b").string(), "--status-only"}, 1, "[WARNING] *** [BACKUP STALL]"},
      {{"--db", "x.db", "--dest", (dir.path() / "file" / "b").string()}, 1, "[error] "},
  };
  // The third case needs a plain file here: "file/b" then cannot be made as a folder. The table
  // above holds only paths, so writing it now is early enough.
  testing::write_file(dir.path() / "file", "not a directory");
  for (const std::string& program : {testing::built(VORNA_PROGRAM), testing::built(VORNA_SERVER_PROGRAM)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(program + " " + ::testing::PrintToString(c.args));
      std::vector<std::string> argv = {program, "-m", "vorna.backup_schedule"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ProcessResult result = run_process(argv);
      EXPECT_EQ(result.status, c.status);
      EXPECT_THAT(result.err, HasSubstr(c.in_err));
    }
  }
}

}  // namespace
}  // namespace vorna
