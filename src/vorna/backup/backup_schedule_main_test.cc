/*
 * Drives the backup program in-process, with argument vectors and string streams, and judges it by
 * its exit status, what it printed and the ledger rows it left. The fixture first writes a real
 * one-node store and puts the passphrase in the environment, because the program has no argument
 * for a secret. Most tests go through `run_main`; the module-form test goes through
 * `run_as_module`, which writes to the process's own streams and so needs them captured. The
 * destination directory is left uncreated by the fixture, so its absence can show that nothing
 * ran.
 */
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/backup/backup_schedule.h"
#include "vorna/base/env.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Inside namespace vorna the unqualified `main` finds the backup module's function, not the test
// program's entry point. Both streams are fresh for each call, so an outcome holds the text of one
// run only.
Outcome run_main(const std::vector<std::string>& argv) {
  std::ostringstream out;
  std::ostringstream err;
  int status = main(argv, out, err);
  return {status, out.str(), err.str()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Members are destroyed in reverse order: the environment scope ends before the directory is
// removed.
class BackupModuleMainTest : public ::testing::Test {
 protected:
  TempDir _dir;
  ScopedEnv _env;

  void SetUp() override {
    // Both key-source settings are cleared so that values from the surrounding shell cannot decide
    // where the passphrase comes from. AFailedRunExitsOneAndPrintsOnlyWithJson depends on it: it
    // unsets the password too and expects no passphrase to be found.
    _env.unset("VORNA_STORAGE_KEY_SOURCE").unset("VORNA_STORAGE_KEY_COMMAND").set("VORNA_STORAGE_PASSWORD", "pass");
    auto store = storage::SQLiteBackend::open(db().string());
    // One node is enough for a run to have something to export. The store is closed before a test
    // starts, so the backup opens the file by itself.
    store->save_nodes_raw_bulk({json_parse(R"({"id":"a","content":"one"})")});
    store->close();
  }

  fs::path db() const { return _dir / "vorna_memory.db"; }
  fs::path dest() const { return _dir / "backups"; }
};

TEST_F(BackupModuleMainTest, ArgumentErrorsEndBeforeAnyWork) {
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  };
  const std::string d = db().string();
  const std::string b = dest().string();
  // The second row shows that --db stays required with --status-only, although the verdict reads
  // only the destination. 2.5 and 0x3 pin --keep to plain decimal integers, and the last row is an
  // option the parser does not know.
  const std::vector<Case> cases = {
      {{}, "--db is required"},
      {{"--dest", b, "--status-only"}, "--db is required"},
      {{"--db", d, "--json"}, "--dest is required"},
      {{"--db", d, "--dest", b, "--keep", "2.5"}, "invalid int value: '2.5'"},
      {{"--db", d, "--dest", b, "--keep", "0x3"}, "invalid int value: '0x3'"},
      {{"--db", d, "--dest", b, "--backup-dir", b}, "--backup-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome o = run_main(c.argv);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("Usage:"));
    EXPECT_THAT(o.err, HasSubstr("vorna.backup_schedule: error: "));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    // Parsing comes before anything that would create the directory, so it must still be missing
    // after each refusal.
    EXPECT_FALSE(fs::exists(dest()));
  }
}

TEST_F(BackupModuleMainTest, HelpNamesTheOptionsAndExitsZero) {
  Outcome o = run_main({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* text : {"Take one hot, verified backup of a Vorna memory store.", "--db", "Path to the live store.",
                           "--dest", "Destination directory.", "--keep", "--label",
                           "Print the run record as JSON on the last line of stdout.", "--status-only",
                           "Do not back up; print the stall verdict and exit."}) {
    EXPECT_THAT(o.out, HasSubstr(text));
  }
}

TEST_F(BackupModuleMainTest, StatusOnlyPrintsTheVerdictAndTakesNoBackup) {
  // A directory with no verified run is stalled; a fresh verified row is not.
  fs::create_directories(dest());
  // --json must make no difference here: the verdict is printed with or without it, as the one
  // line of output.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<std::string> argv = {"--db", db().string(), "--dest", dest().string(), "--status-only"};
    if (json) argv.push_back("--json");
    Outcome o = run_main(argv);
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(lines_of(o.out).size(), 1u);
    Json verdict = json_parse(o.out);
    EXPECT_EQ(verdict["stalled"], true);
    EXPECT_EQ(o.out.substr(0, 2), "{\"");
    // The ledger's form sorts its keys, so container_count has to come before stalled.
    EXPECT_LT(o.out.find("\"container_count\": "), o.out.find("\"stalled\": "));
  }
  Json row = Json::object();
  row["ok"] = true;
  // The program takes no clock argument, so the row must carry the real present time to count as
  // fresh; a fixed date would turn stalled as time passes.
  row["finished_at"] = format_iso(Timestamp::now());
  row["container"] = "vorna-memories-20260101T000000Z.vornabak";
  append_ledger(dest(), row);
  Outcome healthy = run_main({"--db", db().string(), "--dest", dest().string(), "--status-only"});
  EXPECT_EQ(healthy.status, 0);
  EXPECT_EQ(json_parse(healthy.out)["stalled"], false);
  // Still the one row appended above: asking for the verdict added none of its own.
  EXPECT_EQ(read_ledger(dest()).size(), 1u);
}

TEST_F(BackupModuleMainTest, ARunPrintsItsRecordLastAndKeepsSevenByDefault) {
  fs::create_directories(dest());
  // Eight old files and the new container make nine; keeping seven drops the two oldest, those of
  // 1 and 2 December. The files hold only the word "old", so pruning cannot depend on opening
  // them.
  for (int day = 1; day <= 8; ++day) {
    write_file(dest() / ("vorna-memories-2025120" + std::to_string(day) + "T000000Z.vornabak"), "old");
  }
  Outcome o = run_main({"--db", db().string(), "--dest", dest().string(), "--json"});
  EXPECT_EQ(o.status, 0);
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_FALSE(lines.empty());
  Json record = json_parse(lines.back());
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["verified"], true);
  EXPECT_EQ(record["label"], "manual");
  EXPECT_EQ(record["pruned"], Json::array({"vorna-memories-20251201T000000Z.vornabak",
                                           "vorna-memories-20251202T000000Z.vornabak"}));
  JsonFormat sorted;
  sorted.sort_keys = true;
  // The ledger reads newest first, so its front is this run's row, and the printed line must equal
  // it byte for byte once the keys are sorted.
  EXPECT_EQ(lines.back(), json_dump(read_ledger(dest()).front(), sorted));
}

// Two runs without a passphrase: each fails with status 1 and still leaves a ledger row, and the
// order of the rows shows the later run, with its default label, in front.
TEST_F(BackupModuleMainTest, AFailedRunExitsOneAndPrintsOnlyWithJson) {
  _env.unset("VORNA_STORAGE_PASSWORD");
  Outcome quiet = run_main({"--db", db().string(), "--dest", dest().string(), "--label", "by hand", "--keep", "3"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  Outcome o = run_main({"--db", db().string(), "--dest", dest().string(), "--json"});
  EXPECT_EQ(o.status, 1);
  Json record = json_parse(o.out);
  EXPECT_EQ(record["ok"], false);
  EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("no storage passphrase is configured"));
  std::vector<Json> rows = read_ledger(dest());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["label"], "manual");
  EXPECT_EQ(rows[1]["label"], "by hand");
}

TEST_F(BackupModuleMainTest, TheModuleFormIsRecognisedOnlyWithItsExactName) {
  struct Case {
    std::vector<std::string> argv;
    bool taken;
  };
  const std::vector<Case> cases = {
      {{"vorna", "-m", "vorna.backup_schedule", "--help"}, true},
      {{"vorna", "-m", "vorna.backup_schedule"}, true},
      {{"vorna", "-m", "vorna.other"}, false},
      {{"vorna", "-m"}, false},
      {{"vorna", "backup", "-m", "vorna.backup_schedule"}, false},
      {{"vorna"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // `run_as_module` takes writable char pointers, so the arguments are copied into strings that
    // own the bytes. The pointers go stale if `storage` is changed after this.
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    // A null ends the array as in a real program's argv; the count passed below leaves it out.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::optional<int> status = run_as_module(static_cast<int>(storage.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.has_value(), c.taken);
    // Only the bare pair has exactly three arguments and is taken. Nothing is left for the parser
    // then, which ends with the argument-error status.
    if (storage.size() == 3 && c.taken) {
      EXPECT_EQ(status, 2);  // --db and --dest are missing
    }
  }
}

}  // namespace
}  // namespace vorna
