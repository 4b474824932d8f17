// The `vorna` command line: the command table, the store rules, the
// dispatch, and the export, import and switch commands' output.

#include "vorna/cli/cli.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "key_env.h"
#include "temp_dir.h"
#include "vorna/base/error.h"
#include "vorna/launcher/launcher.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::cli {
namespace {

namespace fs = std::filesystem;
using interchange::MemoryRecord;
using interchange::SwitchReport;

// The exit status and the text of both console streams from one run. Text that a routine writes to
// the process's own stderr does not land in err; the updater test captures that separately.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// What the fake routines saw.
struct Calls {
  // Names are added in call order, so comparing with a one-element list proves both that the
  // expected routine ran and that no second one did. An empty list means the command line was
  // refused before dispatch.
  std::vector<std::string> names;
  // A copy of the arguments as the routine got them, that is, after main applied the store rules:
  // db already holds the path worked out from --data-dir.
  CommandArgs args;
  std::optional<std::string> data_dir;
  // Starts at -1, which the command line refuses, so a 0 here shows that the start routine ran and
  // was handed 0.
  std::int64_t port = -1;
  std::optional<std::string> log_level;
  std::string dest_dir;
};

// Builds routines that record into calls and return 0, so a nonzero status in a test that uses
// them comes from main itself. The lambdas hold calls by reference: it must outlive the returned
// Routines.
Routines fake_routines(Calls& calls) {
  Routines r;
  // Each factory makes one recorder per name. The inner lambda copies the name pointer, which
  // stays valid because the callers pass string literals, and shares calls by reference with the
  // others.
  auto dir_routine = [&calls](const char* name) {
    return [&calls, name](const std::optional<std::string>& data_dir) {
      calls.names.push_back(name);
      calls.data_dir = data_dir;
      return 0;
    };
  };
  auto args_routine = [&calls](const char* name) {
    return [&calls, name](CommandArgs& args) {
      calls.names.push_back(name);
      calls.args = args;
      return 0;
    };
  };
  // Takes the console to match the signature but writes nothing to it, so any text in an Outcome
  // from these commands was printed by main.
  auto console_routine = [&calls](const char* name) {
    return [&calls, name](CommandArgs& args, Console&) {
      calls.names.push_back(name);
      calls.args = args;
      return 0;
    };
  };
  r.change = dir_routine("change");
  r.rotate = dir_routine("rotate");
  r.stop = dir_routine("stop");
  r.status = dir_routine("status");
  r.start = [&calls](const std::optional<std::string>& data_dir, std::int64_t port,
                     const std::optional<std::string>& log_level) {
    calls.names.push_back("start");
    calls.data_dir = data_dir;
    calls.port = port;
    calls.log_level = log_level;
    return 0;
  };
  // Records no name, so a status report still shows up as one call. The "dest:" prefix marks the
  // value as having gone through this function: --backup-dir D must reach print_backup_status as
  // "dest:D", not as "D".
  r.backup_dest_dir = [](const CommandArgs& args) { return "dest:" + args.backup_dir.value_or(""); };
  r.print_backup_status = [&calls](const std::string& dest) {
    calls.names.push_back("print_backup_status");
    calls.dest_dir = dest;
    return 0;
  };
  r.run_scheduled_backup = args_routine("run_scheduled_backup");
  r.run_backup_command = args_routine("run_backup_command");
  r.run_update = args_routine("run_update");
  r.export_command = console_routine("export");
  r.import_command = console_routine("import");
  r.run_switch = console_routine("switch");
  return r;
}

// Runs main with the given routines against string streams. The streams are local, so their text
// is copied into the Outcome before they go.
Outcome run_main(const std::vector<std::string>& argv, const Routines& routines) {
  std::ostringstream out, err;
  Console console{out, err};
  Outcome o;
  o.status = main(argv, console, routines);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// For tests that look at the output alone: what the fakes record is dropped. The local calls lives
// until the inner run has returned, which the reference in the fakes needs.
Outcome run_main(const std::vector<std::string>& argv) {
  Calls calls;
  return run_main(argv, fake_routines(calls));
}

TEST(CommandTableTest, HelpListsTheTwelveCommandsInOrder) {
  Outcome o = run_main({"--help"});
  EXPECT_EQ(o.status, 0);
  // Each search starts where the last match began, so the texts must be found in this order, not
  // merely somewhere in the help.
  std::size_t at = 0;
  for (const char* line : {"start", "Start Vorna in the background.", "stop", "status", "change-passphrase",
                           "rotate-key", "backup", "restore", "verify", "export", "import", "switch", "update",
                           "Check for a newer release and install it, with checksum verification."}) {
    std::size_t found = o.out.find(line, at);
    // Stops the test at the first text that is not found: a search started from npos finds
    // nothing, so every later text would be reported missing as well.
    ASSERT_NE(found, std::string::npos) << line << "\n" << o.out;
    at = found;
  }
  EXPECT_NE(o.out.find("Run Vorna, and look after your memories."), std::string::npos);
}

TEST(CommandTableTest, CommandHelpShowsItsTextsAndHidesTheHiddenOptions) {
  Outcome backup = run_main({"backup", "--help"});
  EXPECT_EQ(backup.status, 0);
  for (const char* shown : {"--data-dir", "--db", "--out", "--status", "--backup-dir",
                            "Write an encrypted, compressed backup of a memory store to one file."}) {
    EXPECT_NE(backup.out.find(shown), std::string::npos) << shown;
  }
  // These options are left out of the help yet still parse, as HiddenBackupOptionsParse checks. A
  // new internal option of backup belongs in both lists.
  for (const char* hidden : {"--scheduled-run", "--keep", "--label", "--json"}) {
    EXPECT_EQ(backup.out.find(hidden), std::string::npos) << hidden;
  }
  for (const char* command : {"restore", "import"}) {
    Outcome o = run_main({command, "--help"});
    EXPECT_NE(o.out.find(std::string(_DB_HELP) + " Must be empty."), std::string::npos) << command;
  }
  // What backup and export may change is said, not denied.
  for (const char* command : {"backup", "export"}) {
    Outcome o = run_main({command, "--help"});
    EXPECT_NE(o.out.find("a write that a crash left unfinished beside the store (its -journal file) is rolled back"),
              std::string::npos)
        << command << "\n" << o.out;
    EXPECT_EQ(o.out.find("never changes"), std::string::npos) << command;
  }
  Outcome sw = run_main({"switch", "--help"});
  EXPECT_NE(sw.out.find("Path to the source store: mem0, the mem0 sqlite history file; letta, the Letta data "
                        "directory or sqlite file; tencentdb, the TencentDB agent-memory data directory; "
                        "supermemory, a supermemory export JSON file."),
            std::string::npos)
      << sw.out;
  EXPECT_NE(sw.out.find("Write straight into the store under this directory (no host running). " +
                        std::string(_DATA_DIR_HELP)),
            std::string::npos);
  EXPECT_NE(sw.out.find("DIR"), std::string::npos);
}

TEST(CommandTableTest, HiddenBackupOptionsParse) {
  Calls calls;
  Outcome o = run_main({"backup", "--scheduled-run", "--db", "X", "--backup-dir", "D", "--keep", "3", "--json"},
                       fake_routines(calls));
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(calls.names, std::vector<std::string>{"run_scheduled_backup"});
  EXPECT_EQ(calls.args.keep, 3);
  // No --label is on the command line, so this is the value that a scheduled run gets without one.
  EXPECT_EQ(calls.args.label, "scheduled");
  EXPECT_TRUE(calls.args.json);
  EXPECT_EQ(calls.args.backup_dir, "D");
}

TEST(CommandTableTest, ParseFailuresExitTwoBeforeAnyRoutine) {
  // The cases cover no command, an unknown one, an option placed before the command, an option the
  // command does not take, a switch with no target or with two (--db and --wire), an unknown
  // source, numbers that do not parse or a port out of range (99999 is above 65535), and a
  // required --out or --in left out. In the last one --d could mean --data-dir or --db; the longer
  // --data is accepted in StoreRulesAndRoutinesTable.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"--data-dir", "d", "start"},
      {"verify", "--db", "s", "--in", "f"},
      {"switch", "--from", "mem0", "--path", "p"},
      {"switch", "--from", "mem0", "--path", "p", "--db", "s", "--wire"},
      {"switch", "--from", "notes", "--path", "p", "--wire"},
      {"switch", "--from", "mem0", "--path", "p", "--wire", "--max-records", "ten"},
      {"start", "--port", "80x"},
      {"start", "--port"},
      {"start", "--port", "99999"},
      {"start", "--port", "-1"},
      {"export", "--db", "s"},
      {"restore", "--db", "s"},
      {"export", "--d", "x", "--out", "o"},  // ambiguous prefix
  };
  for (const auto& argv : cases) {
    std::string joined;
    for (const auto& word : argv) joined += word + " ";
    SCOPED_TRACE(joined);
    // A new record for each case, so that an empty name list speaks for this command line alone.
    Calls calls;
    Outcome o = run_main(argv, fake_routines(calls));
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(calls.names.empty());
    EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  }
  // A missing or unknown command is said in those words, the unknown one
  // by name on one line with the commands.
  Outcome none = run_main({});
  // A substring match, because with no command the list of commands is printed ahead of this line.
  // The unknown command below is compared whole, which proves that no such list comes before it.
  EXPECT_THAT(none.err, ::testing::HasSubstr("vorna: error: give a command (listed above); 'vorna --help' says what "
                                             "each does\n"));
  Outcome unknown = run_main({"bogus", "--data-dir", "d"});
  EXPECT_EQ(unknown.err,
            "vorna: error: 'bogus' is not a vorna command; the commands are start, stop, status, change-passphrase, "
            "rotate-key, backup, restore, verify, export, import, switch, update ('vorna --help' says what each "
            "does)\n");
}

// One table for two things main decides: which routine a command line leads to, and which store
// path that routine is given. A refused line must exit 2 with its message and reach no routine.
TEST(DispatchTest, StoreRulesAndRoutinesTable) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string routine;  // empty: none
    // The store path expected in the routine's arguments; nullopt means that no store was named.
    // It is not compared for refused lines or for routines that receive no arguments.
    std::optional<std::string> db;
    std::string message = {};
  };
  // Where the store lies inside a data directory: d becomes d/db/vorna_memory.db. It is built from
  // path parts so that the separator matches the platform's.
  const std::string resolved = (fs::path("d") / "db" / "vorna_memory.db").string();
  // Points that are easy to miss: an empty --db or --data-dir counts as not given, so --db "" with
  // --data-dir d is no conflict; --status wins over --out; a status report with --backup-dir needs
  // no store; a scheduled backup needs no --out; update and switch --wire run without a store; and
  // a log level is accepted in lower case.
  const std::vector<Case> cases = {
      {{"export", "--data-dir", "d", "--out", "x"}, 0, "export", resolved},
      {{"export", "--data", "d", "--ou", "x"}, 0, "export", resolved},
      {{"export", "--data-dir", "d", "--db", "s", "--out", "x"}, 2, "", std::nullopt,
       "give either --data-dir or --db, not both"},
      {{"export", "--out", "x"}, 2, "", std::nullopt, "a store is required: give --data-dir (or --db)"},
      {{"export", "--db", "", "--data-dir", "", "--out", "x"}, 2, "", std::nullopt,
       "a store is required: give --data-dir (or --db)"},
      {{"import", "--db", "", "--data-dir", "d", "--in", "f"}, 0, "import", resolved},
      {{"backup", "--db", "s"}, 2, "", std::nullopt, "vorna backup needs --out (or --status to just report)"},
      {{"backup", "--db", "s", "--scheduled-run"}, 0, "run_scheduled_backup", "s"},
      {{"backup", "--status", "--backup-dir", "D"}, 0, "print_backup_status", std::nullopt},
      {{"backup", "--status"}, 2, "", std::nullopt, "a store is required: give --data-dir (or --db)"},
      {{"backup", "--status", "--out", "f", "--db", "s", "--backup-dir", "D"}, 0, "print_backup_status", "s"},
      {{"backup", "--db", "s", "--out", "f"}, 0, "run_backup_command", "s"},
      {{"restore", "--data-dir", "d", "--in", "f"}, 0, "run_backup_command", resolved},
      {{"verify", "--in", "f", "--deep"}, 0, "run_backup_command", std::nullopt},
      {{"update"}, 0, "run_update", std::nullopt},
      {{"update", "--data-dir", "d"}, 0, "run_update", resolved},
      {{"update", "--db", "s", "--backup-out", "f", "--no-backup"}, 0, "run_update", "s"},
      {{"switch", "--from", "mem0", "--path", "p", "--wire"}, 0, "switch", std::nullopt},
      {{"switch", "--from", "letta", "--path", "p", "--data-dir", "d"}, 0, "switch", resolved},
      {{"change-passphrase", "--data-dir", "d"}, 0, "change", std::nullopt},
      {{"rotate-key"}, 0, "rotate", std::nullopt},
      {{"start", "--log-level", "LOUD"}, 2, "", std::nullopt,
       "--log-level: 'LOUD' is not a log level; give DEBUG, INFO, WARNING, ERROR or CRITICAL\n"},
      {{"start", "--log-level", "debug"}, 0, "start", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& word : c.argv) joined += word + " ";
    SCOPED_TRACE(joined);
    Calls calls;
    Outcome o = run_main(c.argv, fake_routines(calls));
    EXPECT_EQ(o.status, c.status) << o.err;
    // A refused line has no routine and no arguments to look at, so its message is checked and the
    // rest of the loop body is skipped.
    if (c.routine.empty()) {
      EXPECT_TRUE(calls.names.empty());
      EXPECT_NE(o.err.find("error: " + c.message), std::string::npos) << o.err;
      continue;
    }
    ASSERT_EQ(calls.names, std::vector<std::string>{c.routine});
    // The fakes for these routines are handed a directory or a destination, not the arguments, so
    // calls.args.db would still be empty whatever store main had worked out.
    if (c.routine != "change" && c.routine != "rotate" && c.routine != "print_backup_status") {
      EXPECT_EQ(calls.args.db, c.db);
    }
  }
}

// Names the same absent store once by its data directory and once by its file. Both must give the
// same message with the full file path, and status 1 rather than the 2 of a malformed command
// line.
TEST(DispatchTest, ABackupStatusWhereThereIsNoStoreSaysSo) {
  testing::TempDir dir;
  const fs::path store = dir / "d" / "db" / "vorna_memory.db";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"backup", "--status", "--data-dir", (dir / "d").string()},
        std::vector<std::string>{"backup", "--status", "--db", store.string()}}) {
    // argv[2] is the option, --data-dir or --db, which is what tells the two cases apart.
    SCOPED_TRACE(argv[2]);
    Calls calls;
    Outcome o = run_main(argv, fake_routines(calls));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(calls.names.empty());
    EXPECT_EQ(o.err, "[error] there is no store at " + store.string() +
                         ", so there are no backups of it to report. Give the --data-dir (or --db) of your store, or "
                         "--backup-dir for a folder of backups.\n");
  }
  // Beside a store, the report runs.
  fs::create_directories(store.parent_path());
  // An empty file is enough: the check before the report asks for a store file to be there, not
  // for a readable store.
  testing::write_file(store, "");
  Calls calls;
  EXPECT_EQ(run_main({"backup", "--status", "--data-dir", (dir / "d").string()}, fake_routines(calls)).status, 0);
  EXPECT_EQ(calls.names, std::vector<std::string>{"print_backup_status"});
}

// The launcher routines get the data directory, port and log level as separate values instead of
// the parsed arguments, so what reaches them is checked here field by field.
TEST(DispatchTest, LauncherCommandsTakeTheDirectoryAndPortAsParsed) {
  Calls calls;
  run_main({"start"}, fake_routines(calls));
  EXPECT_EQ(calls.names, std::vector<std::string>{"start"});
  // Without --data-dir the routine gets nullopt, not a default path filled in by main.
  EXPECT_FALSE(calls.data_dir.has_value());
  EXPECT_EQ(calls.port, 0);
  // An explicit --port 0 is accepted and arrives as the same 0 that a bare start passes, so the
  // routine cannot tell the two apart.
  Calls chosen;
  EXPECT_EQ(run_main({"start", "--port", "0"}, fake_routines(chosen)).status, 0);
  EXPECT_EQ(chosen.names, std::vector<std::string>{"start"});
  EXPECT_EQ(chosen.port, 0);
  Calls more;
  run_main({"start", "--port", "8123", "--data-dir", "d"}, fake_routines(more));
  EXPECT_EQ(more.port, 8123);
  EXPECT_EQ(more.data_dir, "d");
  EXPECT_FALSE(more.log_level.has_value());
  Calls quieter;
  run_main({"start", "--log-level", "WARNING"}, fake_routines(quieter));
  EXPECT_EQ(quieter.log_level, "WARNING");
  Calls stop;
  run_main({"stop", "--data-dir", "d"}, fake_routines(stop));
  EXPECT_EQ(stop.names, std::vector<std::string>{"stop"});
  EXPECT_EQ(stop.data_dir, "d");
  Calls status;
  run_main({"status", "--data-dir", "d"}, fake_routines(status));
  EXPECT_EQ(status.names, std::vector<std::string>{"status"});
  Calls backup_status;
  run_main({"backup", "--status", "--backup-dir", "D"}, fake_routines(backup_status));
  EXPECT_EQ(backup_status.dest_dir, "dest:D");
}

// The threads of this process that carry the main thread's name: the main
// thread and those started with its name, as the BLAS library's workers
// are (and a sanitizer's own thread).
std::size_t threads_named_as_main() {
  // Reads the name without its newline. A thread that ends between the directory listing and this
  // read leaves the string empty, so it does not match the main thread's name and is not counted.
  auto name_of = [](const fs::path& comm) {
    std::ifstream in(comm);
    std::string name;
    std::getline(in, name);
    return name;
  };
  const std::string main_name = name_of("/proc/self/comm");
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (name_of(task.path() / "comm") == main_name) ++count;
  }
  return count;
}

}  // namespace
}  // namespace vorna::cli

// OpenBLAS's pool: started (when not running) and sized through these.
extern "C" int blas_thread_init(void) __attribute__((weak));
// Weak declarations let the test link against any BLAS library: where the symbol does not exist
// its address is null, and the test below skips instead of failing to link.
extern "C" int openblas_get_num_threads(void) __attribute__((weak));

namespace vorna::cli {
namespace {

// Starts the worker pool, runs a command that needs no matrix work, and checks through the thread
// count that dispatch has ended the workers.
TEST(DispatchTest, ACommandThatRunsNoMatrixProductEndsTheBlasWorkers) {
  if (blas_thread_init == nullptr || openblas_get_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
  // OpenBLAS counts the calling thread among its threads, so the pool adds one fewer: with 8
  // threads there are 7 workers.
  const int workers = openblas_get_num_threads() - 1;
  if (workers < 1) GTEST_SKIP() << "OpenBLAS runs on one thread here";
  // The pool must be running before the first count. Otherwise there would be no workers to end
  // and the difference below would be 0.
  blas_thread_init();
  const std::size_t before = threads_named_as_main();
  Calls calls;
  EXPECT_EQ(run_main({"verify", "--in", "f"}, fake_routines(calls)).status, 0);
  // With 7 workers and the main thread, the count goes from 8 to 1 and the difference is 7.
  // Another thread with the same name, such as a sanitizer's, is in both counts and cancels out.
  EXPECT_EQ(before - threads_named_as_main(), static_cast<std::size_t>(workers));
}

TEST(DispatchTest, UpdateRunsTheReleaseUpdater) {
  // A build tree carries no record of an installed engine, so the updater
  // refuses before it reaches the network.
  std::ostringstream out, err;
  Console console{out, err};
  ::testing::internal::CaptureStderr();
  // Without a Routines argument main uses the real ones. The updater reports on the process's
  // stderr and not on the console, which is why the test captures that stream and leaves the
  // console's text unchecked.
  int status = main({"update", "--check"}, console);
  std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(captured,
            "[error] update check failed: cannot determine the installed engine version (no 'vorna' distribution "
            "metadata found)\n");
}

// Gives each test a temporary directory with a small real store in it, and runs the real commands
// on that store. The counts expected in the output, 3 nodes and 2 edges, come from SetUp; a change
// there changes the texts below.
class ExportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::SQLiteBackend::open(store_path());
    store->save_nodes_raw_bulk({json_parse(R"({"id":"a","content":"one"})"), json_parse(R"({"id":"b","content":"two"})"),
                                json_parse(R"({"id":"c","content":"three"})")});
    store->save_edges_raw_bulk({json_parse(R"({"id":"e1","source_node":"a","target_node":"b"})"),
                                json_parse(R"({"id":"e2","source_node":"b","target_node":"c"})")});
    // Closed before any command runs, because the commands open the same file again by its path.
    store->close();
  }
  std::string store_path() const { return (_dir / "s.db").string(); }
  // Unlike run_main this passes no fakes, so the export or import really happens and its files can
  // be checked on disk.
  Outcome run(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    Console console{out, err};
    Outcome o;
    o.status = main(argv, console);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  testing::TempDir _dir;
};

TEST_F(ExportCommandTest, OutputNamesAndLines) {
  struct Case {
    std::string out;
    std::string written;
  };
  // The export name gets .gz added unless it already ends in exactly that. The test is
  // case-sensitive, so z.GZ becomes z.GZ.gz. The output must name the file that was written, not
  // the one asked for.
  const Case cases[] = {{"x", "x.gz"}, {"y.gz", "y.gz"}, {"z.GZ", "z.GZ.gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out = (_dir / c.out).string();
    std::string written = (_dir / c.written).string();
    Outcome o = run({"export", "--db", store_path(), "--out", out});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "[ok] exported 3 nodes and 2 edges to " + written +
                         "\n[note] this file is READABLE by anyone who has it, and it does not carry the vectors, so "
                         "it is for moving your memories to another tool. Use 'vorna backup' to protect them.\n");
    EXPECT_TRUE(fs::exists(written));
  }
}

// Import writes an encrypted store with a passphrase, a plain one only when
// plaintext was opted into, and nothing at all without either.
TEST_F(ExportCommandTest, ImportPrintsItsLineAndRefusesAFullStore) {
  std::string file = (_dir / "x.gz").string();
  ASSERT_EQ(run({"export", "--db", store_path(), "--out", file}).status, 0);
  struct Case {
    const char* name;
    const char* passphrase;
    bool allow_plaintext;
    int status;
    // How the last line describes the new store. Null marks the case in which the import must be
    // refused and no store made.
    const char* backend;
  };
  // Numbers the data directories t0, t1 and t2, so that each case imports into a place where no
  // store exists yet; a second import into the same one would be refused.
  int n = 0;
  for (const Case& c : {Case{"passphrase", "correct horse battery", false, 0, "encrypted"},
                        Case{"plaintext opted into", nullptr, true, 0, "NOT encrypted, as asked"},
                        Case{"neither", nullptr, false, 2, nullptr}}) {
    SCOPED_TRACE(c.name);
    testing::CleanKeyEnv clean;
    ScopedEnv env;
    if (c.passphrase != nullptr) env.set("VORNA_STORAGE_PASSWORD", c.passphrase);
    // Sets or clears the variable in every case, so a value inherited from the shell that runs the
    // tests cannot turn a refusal into a plaintext import.
    c.allow_plaintext ? env.set("VORNA_ALLOW_PLAINTEXT", "1") : env.unset("VORNA_ALLOW_PLAINTEXT");
    const fs::path data_dir = _dir / ("t" + std::to_string(n++));
    // The file that --data-dir leads to. The test does not create it or its directories, so its
    // presence afterwards shows what the import did.
    std::string target = (data_dir / "db" / "vorna_memory.db").string();
    Outcome o = run({"import", "--data-dir", data_dir.string(), "--in", file});
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.backend == nullptr) {
      EXPECT_NE(o.err.find("Nothing was written."), std::string::npos) << o.err;
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    // The recovery key, when there is one, was shown before this last line.
    EXPECT_TRUE(o.out.ends_with("[ok] imported 3 nodes and 2 edges into " + target + " (" + c.backend + ")\n"
                                "[note] the export carries no vectors: the daemon embeds the imported memories in "
                                "the background at its next start ('" +
                                launcher::command_for("status", data_dir.string()) +
                                "' shows how many still wait), and recall finds each one once it is embedded.\n"))
        << o.out;
    // The two sides must agree: a recovery key appears when a passphrase encrypts the store, and
    // none is mentioned for a plain one.
    EXPECT_EQ(o.out.find("recovery key") != std::string::npos, c.passphrase != nullptr) << o.out;
    // The first import filled this store, so the same file is now refused with status 1. The
    // case's variables are still set here, as the encrypted store needs its passphrase again.
    Outcome again = run({"import", "--db", target, "--in", file});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("[error] the target store already has memories in it.", 0), 0u) << again.err;
    EXPECT_NE(again.err.find("point --db at a new path"), std::string::npos) << again.err;
    // Named by its data directory, the advice names the option that was used.
    Outcome by_dir = run({"import", "--data-dir", data_dir.string(), "--in", file});
    EXPECT_EQ(by_dir.status, 1);
    EXPECT_NE(by_dir.err.find("point --data-dir at a new directory"), std::string::npos) << by_dir.err;
    EXPECT_EQ(by_dir.err.find("--db"), std::string::npos) << by_dir.err;
  }
}

// Checks that an output path naming a folder is refused with status 2, and that the attempt leaves
// the directory tree as it was.
TEST_F(ExportCommandTest, AFolderAsTheOutputIsRefusedAndNothingIsWritten) {
  fs::create_directories(_dir / "folder.gz");
  struct Case {
    std::string out;
    std::string shown;
  };
  // The first four name a folder as they stand and are shown back without .gz. "sub" is never
  // created, so that path is refused even though it does not resolve on disk. The last one looks
  // free until .gz is added: folder becomes folder.gz, which is a directory, so the message shows
  // the longer name.
  const Case kCases[] = {
      {".", "."},
      {(_dir / "").string(), (_dir / "").string()},
      {(_dir / "sub" / "..").string(), (_dir / "sub" / "..").string()},
      {_dir.path().string(), _dir.path().string()},
      {(_dir / "folder").string(), (_dir / "folder.gz").string()},
  };
  // Lists every path under the test directory at the time of the call. Comparing sets ignores the
  // listing order and also catches a leftover temporary file, whatever its name; file contents are
  // not compared.
  const auto before = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(_dir.path())) names.insert(entry.path().string());
    return names;
  };
  const auto names = before();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    Outcome o = run({"export", "--db", store_path(), "--out", c.out});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, ::testing::StartsWith("[error] --out " + c.shown + " is a folder: give the name of the "
                                             "export file to write"));
    EXPECT_THAT(o.err, ::testing::EndsWith(". Nothing was written.\n"));
    // Adding .gz to "." would give the file ..gz in the working directory, which lies outside the
    // tree that before() lists, so it is looked for separately.
    EXPECT_FALSE(fs::exists("..gz"));
    EXPECT_EQ(before(), names);
  }
}

TEST_F(ExportCommandTest, FailuresPrintOneErrorLine) {
  std::string missing = (_dir / "missing.db").string();
  Outcome o = run({"export", "--db", missing, "--out", (_dir / "m").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[error] store not found: " + missing + "\n");
  EXPECT_FALSE(fs::exists(_dir / "m.gz"));

  // A file of 4096 x characters has a plausible size but no SQLite header. What follows the
  // [error] prefix is not fixed here, so the prefix alone is compared.
  testing::write_file(_dir / "notdb.db", std::string(4096, 'x'));
  Outcome bad = run({"export", "--db", (_dir / "notdb.db").string(), "--out", (_dir / "n").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("[error] ", 0), 0u) << bad.err;

  // The input is the SQLite store itself, which exists and can be read but is not an export file.
  Outcome not_export = run({"import", "--db", (_dir / "t.db").string(), "--in", store_path()});
  EXPECT_EQ(not_export.status, 1);
  EXPECT_EQ(not_export.err.rfind("[error] ", 0), 0u);
}

// ---- switch ----------------------------------------------------------------------

struct FakeWriter : interchange::MemoryWriter {
  // The counter is a reference into the fixture because the writer is handed over to the command
  // through a unique_ptr; the test reads the count without touching the writer.
  explicit FakeWriter(int& closes, std::optional<std::string> deferred = std::nullopt)
      : closes(closes), deferred(std::move(deferred)) {}
  // The three write methods return fixed successes. The fixture's run ignores its writer, so
  // results come from the prepared report and not from these.
  std::string remember(const std::string&, const std::string&) override { return "n"; }
  bool supersede(const std::string&, const std::string&) override { return true; }
  bool retract(const std::string&, const std::string&) override { return true; }
  void close() override { ++closes; }
  // The reason why no embedding model was available, or nullopt when vectors are being made as
  // usual.
  std::optional<std::string> embedding_deferred() const override { return deferred; }
  int& closes;
  std::optional<std::string> deferred;
};

// Stands in for the services behind the switch command. A test sets the records, the report and
// the failures it wants, runs the command, and then reads what the services were asked for. The
// service lambdas capture this, so they must not outlive the fixture.
struct SwitchFixture {
  std::vector<MemoryRecord> records;
  // Handed back unchanged by the fake run. The printed counts, heading and status can so be tested
  // for results that would be laborious to bring about, and need not agree with records.
  SwitchReport report;
  bool run_throws = false;
  bool open_throws = false;
  bool source_missing = false;
  bool source_broken = false;
  int closes = 0;
  std::optional<std::string> embedding_deferred;
  // Stays -1 as long as the run step has not been reached.
  std::int64_t cap_seen = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_calls;
  std::string parser_seen;
  std::string db_seen;
  std::optional<std::string> discovery_seen;

  interchange::SwitchServices services() {
    interchange::SwitchServices s;
    s.available = true;
    // The parser name is stored before either failure, so an empty parser_seen proves that the
    // source was not read at all. The two exception types lead to different messages: a missing
    // store is reported in the exception's own words, other trouble with the source name and path
    // in front.
    s.parse = [this](const std::string& parser, const std::string& path) {
      parser_seen = parser;
      if (source_missing) throw FileNotFoundError("no mem0 store at " + path);
      if (source_broken) throw InvalidValueError("missing table history");
      return records;
    };
    // Stores the path before it may throw; an empty db_seen therefore means that opening the
    // target was not even tried.
    s.open_engine_writer = [this](const std::string& db) -> std::unique_ptr<interchange::MemoryWriter> {
      db_seen = db;
      if (open_throws) throw StateError("database is locked");
      return std::make_unique<FakeWriter>(closes, embedding_deferred);
    };
    s.connect_wire_writer =
        [this](const std::optional<std::string>& dir) -> std::unique_ptr<interchange::MemoryWriter> {
      discovery_seen = dir;
      if (open_throws) throw StateError("no engine is running");
      return std::make_unique<FakeWriter>(closes);
    };
    s.run = [this](const std::vector<MemoryRecord>& recs, interchange::MemoryWriter&, bool, std::int64_t cap,
                   const interchange::SwitchProgress& progress) {
      cap_seen = cap;
      // Progress is reported once for each record within the cap: 12 records with a cap of 10 give
      // steps 1 to 10 of 10. With no records, or a cap of 0, there are none.
      std::int64_t total = std::min<std::int64_t>(static_cast<std::int64_t>(recs.size()), cap);
      for (std::int64_t i = 1; i <= total; ++i) progress(interchange::SwitchStep{i, total, 0, 0});
      // Thrown after the progress calls, when the writer is already open, so that closing it on
      // failure can be tested.
      if (run_throws) throw StateError("engine went away");
      return report;
    };
    return s;
  }

  // Takes the arguments by value, so a test can change one field and run the same arguments again
  // without effects from the run before.
  Outcome run(CommandArgs args) {
    std::ostringstream out, err;
    Console console{out, err};
    Outcome o;
    o.status = _run_switch(args, console, services());
    o.out = out.str();
    o.err = err.str();
    return o;
  }
};

// A valid switch into a store file. Neither path has to exist, because the fixture's services open
// nothing; tests for another target must reset db first.
CommandArgs switch_args(bool dry_run = false) {
  CommandArgs args;
  args.command = "switch";
  args.source_system = "mem0";
  args.path = "/src/history.db";
  args.db = "/t/store.db";
  args.dry_run = dry_run;
  return args;
}

MemoryRecord record(const std::string& id, const std::string& text) {
  MemoryRecord r;
  r.record_id = id;
  r.text = text;
  r.source_system = "mem0";
  return r;
}

// The default cap of 10000 leaves r0 to r9999 in the count. Three of them are left behind, r2, r3
// and r4, which gives 9997. The revision r1 is still a memory to import, so it is in that number
// as well as on its own line. The read line gives all 12000, cap or no cap.
TEST(SwitchCommandTest, DryRunCountsWithinTheCapAndWritesNothing) {
  SwitchFixture f;
  for (int i = 0; i < 12000; ++i) f.records.push_back(record("r" + std::to_string(i), "text"));
  f.records[1].supersedes = "r0";
  f.records[2].deleted = true;
  // Spaces alone count as an empty record.
  f.records[3].text = "   ";
  // This record still has text, so the count of records listed without their text goes by the
  // metadata mark.
  f.records[4].metadata["content_absent"] = true;
  f.records[11000].text = "";  // beyond the cap: not counted
  Outcome o = f.run(switch_args(true));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Dry run: mem0 store at /src/history.db\n"
            "  read        : 12000 records\n"
            "  would import: 9997 memories\n"
            "  revisions   : 1 would be carried across as supersessions\n"
            "  left behind : 1 marked deleted by the source (--include-deleted brings them in retracted)\n"
            "  left behind : 1 listed without their text\n"
            "  left behind : 1 empty records\n"
            "  [notice] the cap (10000) would bind; a real run would be INCOMPLETE\n"
            "\n"
            "Nothing was written.\n");
  EXPECT_TRUE(f.db_seen.empty());
  EXPECT_EQ(f.parser_seen, "parse_mem0_store");
}

TEST(SwitchCommandTest, DryRunCapEdges) {
  // Five records under a cap of 5 fit exactly and give no notice; a sixth brings it. Nothing is
  // left behind in either case, and such lines are omitted rather than printed with a 0.
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    SwitchFixture f;
    for (int i = 0; i < 5 + extra; ++i) f.records.push_back(record("r" + std::to_string(i), "t"));
    CommandArgs args = switch_args(true);
    args.max_records = 5;
    Outcome o = f.run(args);
    EXPECT_EQ(o.out.find("[notice]") != std::string::npos, extra == 1);
    EXPECT_EQ(o.out.find("left behind"), std::string::npos);
  }
  SwitchFixture zero;
  zero.records.push_back(record("r", "t"));
  CommandArgs args = switch_args(true);
  // A cap of 0 is accepted for a dry run, while a real run refuses it in
  // ANegativeCapIsRefusedBeforeAnythingIsRead.
  args.max_records = 0;
  Outcome o = zero.run(args);
  EXPECT_NE(o.out.find("  would import: 0 memories\n"), std::string::npos);
  EXPECT_NE(o.out.find("the cap (0) would bind"), std::string::npos);
}

// Failures or a cap that left records behind make the status 1. Importing nothing is not an error
// in itself, since a source may hold nothing to bring in. When both problems occur, the heading is
// the one for failures.
TEST(SwitchCommandTest, HeadingsFailureListsAndStatuses) {
  struct Case {
    const char* name;
    std::int64_t imported;
    int failures;
    std::string heading;
    int status;
    bool cap_bound = false;
  };
  const Case cases[] = {
      {"clean", 3, 0, "Switch from mem0 complete:\n", 0},
      {"nothing imported, nothing failed", 0, 0, "Switch from mem0 complete:\n", 0},
      {"nothing imported, failures", 0, 25, "Switch from mem0 IMPORTED NOTHING:\n", 1},
      {"some imported, failures", 4, 20, "Switch from mem0 finished WITH ERRORS:\n", 1},
      // Records the cap left behind are not a success.
      {"the cap bound", 10, 0, "Switch from mem0 INCOMPLETE:\n", 1, true},
      {"the cap bound, failures", 4, 20, "Switch from mem0 finished WITH ERRORS:\n", 1, true},
  };
  // For 12 records and a cap of 10: 12 - 10 = 2 are left, and the cap suggested for the next run
  // is the full 12.
  const std::string cap_line =
      "[error] the record cap (10) stopped this run after 10 of 12 records: 2 were not brought in. Run it again "
      "with --max-records 12 (or more); the memories already brought in are not imported twice.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    const int read = c.cap_bound ? 12 : 1;
    for (int i = 0; i < read; ++i) f.records.push_back(record("r" + std::to_string(i), "t"));
    f.report.source_system = "mem0";
    f.report.records_read = read;
    f.report.cap_binding = c.cap_bound;
    f.report.imported = c.imported;
    for (int i = 0; i < c.failures; ++i) f.report.failures.push_back("import mem0:r" + std::to_string(i) + ": boom");
    CommandArgs args = switch_args();
    if (c.cap_bound) args.max_records = 10;
    Outcome o = f.run(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out.rfind(c.heading, 0), 0u) << o.out;
    EXPECT_NE(o.out.find("  read       : " + std::to_string(read) + " records from mem0\n"), std::string::npos);
    EXPECT_EQ(f.closes, 1);
    // The cap line appears whenever the cap was reached, also next to failures, where the heading
    // alone would not tell of it.
    EXPECT_EQ(o.err.find(cap_line) != std::string::npos, c.cap_bound) << o.err;
    if (c.failures == 0) {
      EXPECT_EQ(o.err, c.cap_bound ? cap_line : "");
      continue;
    }
    std::string err = o.err;
    // The failure list opens the error text, so when both are printed the cap line comes after it.
    EXPECT_EQ(err.rfind("\n[error] " + std::to_string(c.failures) + " record(s) failed:\n", 0), 0u) << err;
    // At most 20 failures are listed, here r0 to r19. Of 25, the other 5 are summed up in "... and
    // 5 more"; exactly 20 need no such line.
    EXPECT_NE(err.find("  import mem0:r19: boom\n"), std::string::npos);
    EXPECT_EQ(err.find("r20: boom"), std::string::npos);
    EXPECT_EQ(err.find("... and 5 more") != std::string::npos, c.failures == 25);
  }
}

// The status tells the two sides apart: 1 when the source cannot be read, 2 when the target cannot
// be opened. The source is read first, so a missing one leaves the target untouched.
TEST(SwitchCommandTest, SourceAndWriterFailures) {
  SwitchFixture missing;
  missing.source_missing = true;
  Outcome m = missing.run(switch_args());
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "[error] no mem0 store at /src/history.db\n");
  EXPECT_TRUE(missing.db_seen.empty());

  SwitchFixture broken;
  broken.source_broken = true;
  Outcome b = broken.run(switch_args());
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err, "[error] could not read the mem0 store at /src/history.db: missing table history\n");

  SwitchFixture locked;
  locked.open_throws = true;
  Outcome l = locked.run(switch_args());
  EXPECT_EQ(l.status, 2);
  EXPECT_EQ(l.err, "[error] could not open the store at /t/store.db: database is locked\n");

  SwitchFixture wire;
  wire.open_throws = true;
  CommandArgs args = switch_args();
  // A switch has one target, so the store file is removed before the running engine is chosen.
  args.db.reset();
  args.wire = true;
  args.discovery_dir = "/run/x";
  Outcome w = wire.run(args);
  EXPECT_EQ(w.status, 2);
  EXPECT_EQ(w.err, "[error] could not open the running engine: no engine is running\n");
  EXPECT_EQ(wire.discovery_seen, "/run/x");

  SwitchFixture dry;
  dry.open_throws = true;
  // The writer would still throw if it were opened, so status 0 shows that a dry run does not
  // connect to its target.
  args.dry_run = true;
  EXPECT_EQ(dry.run(args).status, 0);
}

// The note needs both conditions: a reason why no model could be loaded, and at least one memory
// written. Without the second there is nothing that waits for vectors. The status stays 0, as the
// memories are stored.
TEST(SwitchCommandTest, AStoreWrittenWithoutAModelSaysItsMemoriesWaitForVectors) {
  struct Case {
    const char* name;
    std::optional<std::string> deferred;
    std::int64_t imported;
    bool note;
  };
  const Case cases[] = {
      {"no model, memories written", "Embedding subprocess failed to start", 2, true},
      {"no model, nothing written", "Embedding subprocess failed to start", 0, false},
      {"model loaded", std::nullopt, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    f.records.push_back(record("r1", "t"));
    f.embedding_deferred = c.deferred;
    f.report.records_read = 1;
    f.report.imported = c.imported;
    Outcome o = f.run(switch_args());
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string note =
        "[note] no embedding model could be loaded (Embedding subprocess failed to start), so the memories were "
        "stored without vectors: the daemon embeds them in the background at its next start (the status of the "
        "daemon started on it shows how many still wait), and recall finds each one once it is embedded.\n";
    EXPECT_EQ(o.out.find(note) != std::string::npos, c.note) << o.out;
  }
}

// The exception passes through the command to the caller instead of becoming an error line, but
// the writer is closed on the way out, and just once.
TEST(SwitchCommandTest, TheWriterIsClosedWhenTheRunRaises) {
  SwitchFixture f;
  f.records.push_back(record("r1", "t"));
  f.run_throws = true;
  EXPECT_THROW(f.run(switch_args()), StateError);
  EXPECT_EQ(f.closes, 1);
}

TEST(SwitchCommandTest, TheCapReachesTheRun) {
  SwitchFixture f;
  f.records.push_back(record("r1", "t"));
  f.run(switch_args());
  // With no --max-records the run gets the library's default, not a missing or zero cap. The
  // second run overwrites cap_seen with 7.
  EXPECT_EQ(f.cap_seen, interchange::DEFAULT_MAX_RECORDS);
  CommandArgs args = switch_args();
  args.max_records = 7;
  f.run(args);
  EXPECT_EQ(f.cap_seen, 7);
}

// A negative cap is refused for dry and real runs alike, and before the source is parsed, as the
// empty parser_seen shows.
TEST(SwitchCommandTest, ANegativeCapIsRefusedBeforeAnythingIsRead) {
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    SwitchFixture f;
    CommandArgs args = switch_args(dry_run);
    args.max_records = -1;
    Outcome o = f.run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "[error] --max-records cannot be negative (got -1)\n");
    EXPECT_TRUE(f.parser_seen.empty());
    EXPECT_TRUE(f.db_seen.empty());
  }
  // A real run capped at nothing would make an empty store; a dry run of
  // it only reports (above, in DryRunCapEdges).
  SwitchFixture f;
  CommandArgs args = switch_args(false);
  args.max_records = 0;
  Outcome o = f.run(args);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "[error] --max-records 0 would import nothing: give at least 1 (the default is 10000). Nothing "
                   "was written.\n");
  EXPECT_TRUE(f.parser_seen.empty());
  EXPECT_TRUE(f.db_seen.empty());
}

// Uses the services of the build itself on small real files: a dry run that parses an export, a
// source that is absent, and a running engine that cannot be found.
TEST(SwitchCommandTest, TheBuildsServicesReadRealFilesAndFindNoDaemon) {
  testing::TempDir dir;
  // One JSON object to a line. The null content makes the second record one listed without its
  // text, so 2 are read and 1 would be imported.
  testing::write_file(dir / "export.jsonl",
                      "{\"id\": \"a\", \"content\": \"kept\"}\n{\"id\": \"b\", \"content\": null}\n");
  CommandArgs args = switch_args(true);
  args.source_system = "supermemory";
  args.path = (dir / "export.jsonl").string();
  std::ostringstream out, err;
  Console console{out, err};
  const interchange::SwitchServices services = default_switch_services();
  EXPECT_EQ(_run_switch(args, console, services), 0) << err.str();
  EXPECT_NE(out.str().find("  read        : 2 records\n  would import: 1 memories\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  left behind : 1 listed without their text\n"), std::string::npos);

  std::ostringstream out2, err2;
  Console console2{out2, err2};
  args.source_system = "mem0";
  args.path = (dir / "absent.db").string();
  EXPECT_EQ(_run_switch(args, console2, services), 1);
  EXPECT_EQ(err2.str(), "[error] no mem0 store at " + (dir / "absent.db").string() + "\n");

  std::ostringstream out3, err3;
  Console console3{out3, err3};
  // Starts again from the plain arguments to leave the dry run, which would not try to connect.
  // The source has to be the readable export, because it is parsed before the engine is looked
  // for.
  args = switch_args();
  args.source_system = "supermemory";
  args.path = (dir / "export.jsonl").string();
  args.db.reset();
  args.wire = true;
  args.discovery_dir = (dir / "runtime").string();
  EXPECT_EQ(_run_switch(args, console3, services), 2);
  // The runtime directory was never created, so the discovery file cannot be there. The start
  // command in the advice is given the parent of that directory, not the runtime directory itself.
  EXPECT_EQ(err3.str(), "[error] could not open the running engine: no running engine: no discovery file at " +
                            (dir / "runtime" / ".vorna_daemon.json").string() +
                            " (start one with: " + launcher::command_for("start", dir.path().string()) + ")\n");
}

}  // namespace
}  // namespace vorna::cli
