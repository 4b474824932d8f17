// What a user reads when a command cannot do its work: the real programs,
// run on real files, each ending with one line in our own words on
// standard error (no other runtime's error names, no service log line) and
// the exit status the command documents; an interrupted or failed import,
// restore or switch also says what it left, and leaves no empty folder.

#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "canary_store.h"
#include "file_damage.h"
#include "pty_child.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/process.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr const char* kPass = "correct horse battery";

// The programs' environment: `passphrase` as the storage passphrase (none
// when empty), and nothing else of ours.
std::vector<std::string> program_env(const fs::path& home, const std::string& passphrase = kPass) {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_snapshot()) {
    if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0 || name.rfind("HF_", 0) == 0) continue;
    env.push_back(name + "=" + value);
  }
  if (!passphrase.empty()) env.push_back("VORNA_STORAGE_PASSWORD=" + passphrase);
  // No model anywhere and no way to fetch one: a switch stores without vectors.
  env.push_back("HF_HOME=" + home.string());
  env.push_back("HF_HUB_OFFLINE=1");
  return env;
}

// The lines of `text`, without the progress lines of a switch ("  ... 100/3000").
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.rfind("  ... ", 0) != 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Standard error holds exactly one line, in our words, holding `expected`.
void expect_one_line_of_ours(const std::string& err, const std::string& expected) {
  const std::vector<std::string> lines = lines_of(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_THAT(lines.front(), HasSubstr(expected));
  static const std::regex foreign(
      R"(Errno|OperationalError|DatabaseError|RuntimeError|filesystem error|\[S[0-9]+\]|A subcommand is required|)"
      R"(disk I/O error|file is not a database|disk image is malformed|no such table|std::|vorna::|__cxx11|)"
      R"(Traceback|JSONDecodeError)");
  EXPECT_FALSE(std::regex_search(lines.front(), foreign)) << lines.front();
}

// A mem0 history file of `count` memories at `path`.
void make_mem0_history(const fs::path& path, int count) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
      "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);");
  conn.exec("BEGIN");
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    conn.exec("INSERT INTO history VALUES ('" + n + "','m" + n + "',NULL,'memory number " + n +
              " of the switch','add','t1',NULL,0,NULL,NULL)");
  }
  conn.exec("COMMIT");
}

// The bytes of the file at `path`, or the names in the folder there.
std::string contents_of(const fs::path& path) {
  if (!fs::is_directory(path)) return fs::exists(path) ? testing::read_file(path) : "<none>";
  std::string names = "<folder>";
  for (const auto& entry : fs::directory_iterator(path)) names += " " + entry.path().filename().string();
  return names;
}

class ConsoleWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _db = _dir / "data" / "db" / "vorna_memory.db";
    testing::make_canary_store(_db, 20000);
    fs::create_directories(_dir / "adir");
    fs::create_directories(_dir / "home");
    ASSERT_EQ(vorna({"backup", "--db", _db.string(), "--out", backup().string()}).status, 0);
    ASSERT_EQ(vorna({"export", "--db", _db.string(), "--out", exported().string()}).status, 0);
  }

  ProcessResult run(const std::vector<std::string>& argv, const std::string& passphrase = kPass) {
    RunOptions options;
    options.env = program_env(_dir / "home", passphrase);
    options.timeout = std::chrono::seconds(120);
    return run_process(argv, options);
  }
  ProcessResult vorna(std::vector<std::string> args, const std::string& passphrase = kPass) {
    args.insert(args.begin(), testing::built(VORNA_PROGRAM));
    return run(args, passphrase);
  }

  // Runs `args` of vorna and interrupts it with SIGINT once `ready` holds.
  ProcessResult interrupted(const std::vector<std::string>& args, const std::function<bool()>& ready) {
    const fs::path out_path = _dir / "out.txt";
    const fs::path err_path = _dir / "err.txt";
    ProcessResult result;
    {
      UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      SpawnOptions options;
      options.argv = {testing::built(VORNA_PROGRAM)};
      options.argv.insert(options.argv.end(), args.begin(), args.end());
      options.env = program_env(_dir / "home");
      options.stdout_fd = out.get();
      options.stderr_fd = err.get();
      ChildProcess child(options);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool sent = false;
      while (!child.poll() && std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
          child.send_signal(SIGINT);
          sent = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      EXPECT_TRUE(sent) << "the command ended before the moment to interrupt it came";
      EXPECT_TRUE(child.wait_for(std::chrono::seconds(120)));
      result.status = child.poll().value_or(-SIGKILL);
    }
    result.out = testing::read_file(out_path);
    result.err = testing::read_file(err_path);
    return result;
  }

  fs::path backup() const { return _dir / "made.vbak"; }
  fs::path exported() const { return _dir / "made.jsonl.gz"; }

  TempDir _dir;
  fs::path _db;
};

// Refusals of a file or an argument, before any work.
TEST_F(ConsoleWordsTest, ARefusedFileOrArgumentIsOneLineThatNamesIt) {
  const std::string adir = (_dir / "adir").string();
  const std::string nope = (_dir / "nope.vbak").string();
  const fs::path target = _dir / "target";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{testing::built(VORNA_PROGRAM), "verify", "--in", nope}, 1, "[error] --in " + nope + ": there is no such file."},
      {{testing::built(VORNA_PROGRAM), "restore", "--data-dir", target.string(), "--in", nope},
       1,
       "[error] --in " + nope + ": there is no such file. Give the path of a backup file. Nothing was restored."},
      {{testing::built(VORNA_PROGRAM), "verify", "--in", adir}, 1, "[error] --in " + adir + " is a folder"},
      {{testing::built(VORNA_PROGRAM), "restore", "--data-dir", target.string(), "--in", adir},
       1,
       "[error] --in " + adir + " is a folder"},
      {{testing::built(VORNA_PROGRAM), "import", "--data-dir", target.string(), "--in", nope},
       1,
       "there is no such file"},
      {{testing::built(VORNA_PROGRAM), "import", "--data-dir", target.string(), "--in", adir}, 1, "is a folder"},
      {{testing::built(VORNA_PROGRAM), "backup", "--db", _db.string(), "--out", adir},
       2,
       "[error] --out " + adir + " is a folder: give the name of the backup file to write"},
      {{testing::built(VORNA_STORE_HEALTH_PROGRAM), (_dir / "nope.db").string()}, 3, "nope.db: no such file."},
      {{testing::built(VORNA_STORE_HEALTH_PROGRAM), adir}, 3, adir + " is a folder: give the path of the store file"},
      {{testing::built(VORNA_STORE_HEALTH_PROGRAM), backup().string()},
       3,
       backup().string() + " is not a Vorna store (it is not a database file; it is a backup, which 'vorna verify' "
                           "checks and 'vorna restore' reads)"},
      {{testing::built(VORNA_PKG_PROGRAM), "install", (_dir / "nope-1.0.vpkg").string()},
       1,
       "nope-1.0.vpkg: no such file"},
      {{testing::built(VORNA_PKG_PROGRAM), "frobnicate"}, 2, "'frobnicate' is not a vorna-pkg verb"},
      {{testing::built(VORNA_PROGRAM), "frobnicate"},
       2,
       "vorna: error: 'frobnicate' is not a vorna command; the commands are start, stop, status,"},
      {{testing::built(VORNA_PROGRAM), "switch", "--from", "mem0", "--path", nope, "--data-dir", target.string(),
        "--max-records", "0"},
       2,
       "[error] --max-records 0 would import nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    const ProcessResult result = run(c.argv);
    EXPECT_EQ(result.status, c.status) << result.err;
    expect_one_line_of_ours(result.err, c.line);
    // A refused command makes no folder for the store it did not write.
    EXPECT_FALSE(fs::exists(target));
  }
}

// A path given as a store, a data directory or a command's words that names
// something else: a folder, a text file, another program's database, a store
// cut short. Each is one line of ours that names it, with the command's exit
// status, and the thing named is left as it was.
TEST_F(ConsoleWordsTest, APathThatIsNoStoreOfOursOrABadWordIsOneLineAndChangesNothing) {
  const fs::path adir = _dir / "adir";
  const fs::path text = _dir / "notes.txt";
  const fs::path foreign = _dir / "other.db";
  const fs::path cut = _dir / "cut.db";
  const fs::path history_cut = _dir / "history-cut.db";
  testing::write_file(text, "a note to self, not a store\n");
  storage::Connection::open(foreign.string(), 5.0).exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  fs::copy_file(_db, cut);
  testing::cut_file_short(cut, fs::file_size(cut) / 2);
  make_mem0_history(history_cut, 3000);
  testing::cut_file_short(history_cut, fs::file_size(history_cut) - 20000);
  const std::string out = (_dir / "out.vbak").string();
  const std::string exported_to = (_dir / "out.jsonl.gz").string();
  const std::string vorna_program = testing::built(VORNA_PROGRAM);
  const std::string health = testing::built(VORNA_STORE_HEALTH_PROGRAM);
  const std::string folder_line = adir.string() + " is a folder: give the path of the store file (in a data "
                                                  "directory, " + (adir / "db" / "vorna_memory.db").string() + ").";
  const std::string text_line = text.string() + " is not a Vorna store (it is not a database file): give the path "
                                                "of your store file";
  const std::string foreign_line = foreign.string() + " is not a Vorna store (it is the database of another "
                                                      "program, with the table t): give the path of your store file";
  const std::string cut_line = cut.string() + " is damaged (part of the file is missing or overwritten), so it "
                                              "cannot be read. Restore your latest backup";
  const std::string file_dir_line = text.string() + " is a file, not a folder: give --data-dir the folder your "
                                                    "memory lives in";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string line;
    fs::path unchanged;
  };
  const std::vector<Case> cases = {
      {{vorna_program, "backup", "--db", adir.string(), "--out", out}, 1, folder_line + " Nothing was written.", adir},
      {{vorna_program, "backup", "--db", text.string(), "--out", out}, 1, text_line, text},
      {{vorna_program, "backup", "--db", foreign.string(), "--out", out}, 1, foreign_line, foreign},
      {{vorna_program, "backup", "--db", cut.string(), "--out", out}, 1, cut_line, cut},
      {{vorna_program, "export", "--db", adir.string(), "--out", exported_to},
       1,
       folder_line + " Nothing was exported.",
       adir},
      {{vorna_program, "export", "--db", text.string(), "--out", exported_to}, 1, text_line, text},
      {{vorna_program, "export", "--db", foreign.string(), "--out", exported_to}, 1, foreign_line, foreign},
      {{vorna_program, "export", "--db", cut.string(), "--out", exported_to}, 1, cut_line, cut},
      {{health, text.string()}, 3, text_line, text},
      {{health, foreign.string()}, 3, foreign_line, foreign},
      {{health, cut.string()}, 3, cut_line, cut},
      {{vorna_program, "switch", "--from", "mem0", "--path", text.string(), "--db", (_dir / "s.db").string()},
       1,
       text.string() + " is not a mem0 store (it is not a database file): give --path the mem0 sqlite history file.",
       text},
      {{vorna_program, "switch", "--from", "mem0", "--path", history_cut.string(), "--db", (_dir / "s.db").string()},
       1,
       "the mem0 store at " + history_cut.string() + " is damaged",
       history_cut},
      {{vorna_program, "switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--db",
        foreign.string()},
       2,
       foreign_line,
       foreign},
      {{vorna_program, "switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--db", text.string()},
       2,
       text_line,
       text},
      {{vorna_program, "switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--db", adir.string()},
       2,
       folder_line + " Nothing was imported.",
       adir},
      {{vorna_program, "start", "--data-dir", text.string()}, 1, file_dir_line, text},
      {{testing::built(VORNA_SERVER_PROGRAM), "--data-dir", text.string()}, 1, file_dir_line, text},
      {{(testing::source_tree() / "scripts" / "wire-call").string(), adir.string(), "sdk_status", "not json"},
       2,
       "wire-call: the parameters 'not json' are not JSON",
       adir},
      {{vorna_program, "--frob"}, 2, "vorna: error: --frob is not an option of vorna itself; give a command first",
       adir},
  };
  make_mem0_history(_dir / "history.db", 5);
  for (const Case& c : cases) {
    std::string command_line;
    for (const std::string& word : c.argv) command_line += fs::path(word).filename().string() + " ";
    SCOPED_TRACE(command_line);
    const std::string before = contents_of(c.unchanged);
    const ProcessResult result = run(c.argv);
    EXPECT_EQ(result.status, c.status) << result.err;
    expect_one_line_of_ours(result.err, c.line);
    EXPECT_EQ(contents_of(c.unchanged), before);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(exported_to));
    EXPECT_FALSE(fs::exists(_dir / "s.db"));
  }
}

// The inputs a bringing-in command or a start cannot use: a file given as
// the data directory, a text file or another program's database given as
// an export or as a mem0 store, a backup cut short, a recovery key that is
// no key, a store whose vectors another model made. Each is one line of
// ours that says what is wrong and what to do, with the command's exit
// status; the thing named is left as it was, and no store is made.
TEST_F(ConsoleWordsTest, AnInputABringingInOrAStartCannotUseIsOneLineOfOurs) {
  const fs::path text = _dir / "notes.txt";
  const fs::path foreign = _dir / "other.db";
  const fs::path cut_backup = _dir / "cut.vbak";
  const fs::path history = _dir / "history.db";
  const fs::path target = _dir / "target";
  const fs::path switched = _dir / "switched";
  const fs::path switched_store = switched / "db" / "vorna_memory.db";
  testing::write_file(text, "a note to self, not a store\n");
  storage::Connection::open(foreign.string(), 5.0).exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  fs::copy_file(backup(), cut_backup);
  testing::cut_file_short(cut_backup, fs::file_size(cut_backup) / 2);
  make_mem0_history(history, 5);
  // An encrypted store of this system, its vectors to be made by the default model.
  ASSERT_EQ(vorna({"switch", "--from", "mem0", "--path", history.string(), "--data-dir", switched.string()}).status, 0);
  const std::string vorna_program = testing::built(VORNA_PROGRAM);
  const std::string file_dir_line = text.string() + " is a file, not a folder: give --data-dir the folder your "
                                                    "memory lives in";
  const std::string not_a_key = "VORNA_RECOVERY_KEY is not a recovery key: a key is the 52 letters and digits shown "
                                "once when the store was made";
  const std::string bad_key = "VORNA_RECOVERY_KEY=ABCDEFGH";
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // added to the programs' environment
    int status;
    std::string line;
    fs::path unchanged;
  };
  const std::vector<Case> cases = {
      {{vorna_program, "import", "--data-dir", text.string(), "--in", exported().string()},
       {},
       1,
       file_dir_line,
       text},
      {{vorna_program, "restore", "--data-dir", text.string(), "--in", backup().string()}, {}, 1, file_dir_line, text},
      {{vorna_program, "switch", "--from", "mem0", "--path", history.string(), "--data-dir", text.string()},
       {},
       2,
       file_dir_line,
       text},
      {{vorna_program, "import", "--data-dir", target.string(), "--in", text.string()},
       {},
       1,
       "--in " + text.string() + " is not a Vorna export (it holds text, not the records an export holds): give "
                                 "the file 'vorna export' wrote",
       text},
      {{vorna_program, "import", "--data-dir", target.string(), "--in", foreign.string()},
       {},
       1,
       "--in " + foreign.string() + " is a database, not an export: give the file 'vorna export' wrote",
       foreign},
      {{vorna_program, "restore", "--data-dir", target.string(), "--in", cut_backup.string()},
       {},
       1,
       "--in " + cut_backup.string() + " is damaged (cut short, or changed after it was written), so it cannot be "
                                       "restored. Nothing was restored: restore another backup",
       cut_backup},
      {{vorna_program, "verify", "--in", cut_backup.string()},
       {},
       1,
       "--in " + cut_backup.string() + " is damaged (cut short, or changed after it was written): it cannot be "
                                       "restored. Keep another backup, or take a new one",
       cut_backup},
      {{vorna_program, "restore", "--data-dir", target.string(), "--in", backup().string()},
       {bad_key},
       1,
       not_a_key,
       backup()},
      {{vorna_program, "start", "--data-dir", switched.string()}, {bad_key}, 3, not_a_key, switched_store},
      {{vorna_program, "switch", "--from", "mem0", "--path", foreign.string(), "--data-dir", target.string()},
       {},
       1,
       foreign.string() + " is not a mem0 store (it is a database without the 'history' table mem0 keeps its "
                          "memories in): give --path the mem0 sqlite history file. Nothing was imported.",
       foreign},
      {{testing::built(VORNA_SERVER_PROGRAM), "--data-dir", switched.string(), "--embedding-provider", "mock"},
       {},
       1,
       "REFUSING TO START: the memories in " + switched.string() + " were embedded by the model 'all-MiniLM-L6-v2', "
           "and this start runs 'mock-384d': vectors of two models cannot be compared",
       switched_store},
  };
  for (const Case& c : cases) {
    std::string command_line;
    for (const std::string& word : c.argv) command_line += fs::path(word).filename().string() + " ";
    SCOPED_TRACE(command_line);
    const std::string before = contents_of(c.unchanged);
    RunOptions options;
    std::vector<std::string> env = program_env(_dir / "home");
    env.insert(env.end(), c.env.begin(), c.env.end());
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(120);
    const ProcessResult result = run_process(c.argv, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    expect_one_line_of_ours(result.err, c.line);
    EXPECT_EQ(contents_of(c.unchanged), before);
    EXPECT_FALSE(fs::exists(target));
  }
}

// Import and restore into a data directory whose store has memories under
// another passphrase: refused as a target that is not empty, before any
// passphrase is asked for or tried, and the store still opens with its own.
TEST_F(ConsoleWordsTest, AnImportOrRestoreIntoAnotherPassphrasesStoreIsRefusedBeforeAnyPrompt) {
  constexpr const char* kTheirs = "the other passphrase";
  const fs::path target = _dir / "theirs";
  const fs::path store = target / "db" / "vorna_memory.db";
  make_mem0_history(_dir / "history.db", 5);
  ASSERT_EQ(vorna({"switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--data-dir",
                   target.string()},
                  kTheirs)
                .status,
            0);
  const std::string refusal =
      "[error] the target store already has memories in it. Restoring needs an empty one: point --data-dir at a "
      "new directory. To bring memories in ALONGSIDE what is there, use 'vorna switch'.";
  const std::string before = testing::read_file(store);
  struct Case {
    std::string command;
    fs::path in;
    std::string passphrase;  // "" for none
  };
  const Case cases[] = {
      {"import", exported(), kPass},
      {"restore", backup(), kPass},
      {"import", exported(), ""},
      {"restore", backup(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.passphrase.empty() ? " without a passphrase" : " with this one's passphrase"));
    const ProcessResult result =
        vorna({c.command, "--data-dir", target.string(), "--in", c.in.string()}, c.passphrase);
    EXPECT_EQ(result.status, 1) << result.err;
    expect_one_line_of_ours(result.err, refusal);
    EXPECT_EQ(result.out, "");
    // At a terminal, nobody is asked for a passphrase first.
    if (c.passphrase.empty()) {
      testing::PtyChild child({testing::built(VORNA_PROGRAM), c.command, "--data-dir", target.string(), "--in",
                               c.in.string()},
                              program_env(_dir / "home", ""), _dir.path());
      EXPECT_EQ(child.expect_any({"assphrase", "needs an empty one"}), 1) << child.output();
      EXPECT_EQ(child.wait(), 1) << child.output();
    }
    EXPECT_EQ(testing::read_file(store), before);
  }
  const ProcessResult opened = vorna({"export", "--data-dir", target.string(), "--out", (_dir / "theirs.jsonl.gz").string()}, kTheirs);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_THAT(opened.out, HasSubstr("[ok] exported 5 nodes"));
}

// --version on every program; the help screens name the program as it is
// called and show each option's value as one word.
TEST_F(ConsoleWordsTest, EveryProgramSaysItsVersionAndItsHelpShowsPlainValueNames) {
  for (const char* relative : {VORNA_PROGRAM, VORNA_SERVER_PROGRAM, VORNA_STORE_HEALTH_PROGRAM, VORNA_PKG_PROGRAM}) {
    const std::string program = testing::built(relative);
    const std::string name = fs::path(program).filename().string();
    SCOPED_TRACE(name);
    const ProcessResult result = run({program, "--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, ::testing::MatchesRegex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  }
  const std::vector<std::vector<std::string>> helps = {
      {testing::built(VORNA_PROGRAM), "start", "--help"},
      {testing::built(VORNA_PROGRAM), "switch", "--help"},
      {testing::built(VORNA_SERVER_PROGRAM), "--help"},
  };
  for (const auto& argv : helps) {
    SCOPED_TRACE(argv[1]);
    const ProcessResult result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(std::regex_search(result.out, std::regex(R"([A-Z]+:[A-Z{]|:\{)"))) << result.out;
  }
  const ProcessResult server = run({testing::built(VORNA_SERVER_PROGRAM), "--help"});
  EXPECT_EQ(server.out.rfind("Usage: vorna-server [OPTIONS]", 0), 0u) << server.out;
  EXPECT_THAT(server.out, HasSubstr("--log-level LEVEL"));
  EXPECT_THAT(server.out, HasSubstr("DEBUG, INFO (default), WARNING, ERROR or CRITICAL"));
}

// A report that finds no backup says so once, on standard output.
TEST_F(ConsoleWordsTest, ABackupStatusWithoutABackupSaysSoOnce) {
  const ProcessResult result = vorna({"backup", "--db", _db.string(), "--status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("NO RECENT BACKUP."));
  EXPECT_EQ(result.err, "");
}

// Stopped while writing the new store, import and restore end with their
// own line and 130, and take the folder they made with them.
TEST_F(ConsoleWordsTest, AnImportOrRestoreInterruptedWhileWritingEndsWithOneLineAndNoFolder) {
  struct Case {
    std::string command;
    fs::path in;
    std::string line;
  };
  const fs::path target = _dir / "target";
  const std::string db = (target / "db" / "vorna_memory.db").string();
  const Case cases[] = {
      {"import", exported(), "[error] import interrupted; nothing was imported into " + db + "."},
      {"restore", backup(), "[error] restore interrupted; nothing was restored into " + db + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The write stage has begun once something lies in the store's folder.
    const ProcessResult result =
        interrupted({c.command, "--data-dir", target.string(), "--in", c.in.string()}, [&] {
          std::error_code ec;
          return fs::is_directory(target / "db", ec) && !fs::is_empty(target / "db", ec);
        });
    EXPECT_EQ(result.status, 130) << result.err;
    expect_one_line_of_ours(result.err, c.line);
    EXPECT_FALSE(fs::exists(target)) << c.command;
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("recovery key")));
  }
}

// On a full disk, import and restore fail with their own line, and leave
// no folder of theirs.
TEST_F(ConsoleWordsTest, AnImportOrRestoreOnAFullDiskEndsWithOneLineAndNoFolder) {
  testing::SmallFs small(1u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path target = small.path() / "target";
  const std::vector<std::vector<std::string>> cases = {
      {"import", "--data-dir", target.string(), "--in", exported().string()},
      {"restore", "--data-dir", target.string(), "--in", backup().string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const ProcessResult result = vorna(args);
    EXPECT_EQ(result.status, 1) << result.err;
    expect_one_line_of_ours(result.err, "[error] " + args[0] + " failed: ");
    EXPECT_FALSE(fs::exists(target));
  }
}

// A store past the size at which a fill writes its pages out as it goes
// (vectors as the default embedder's), brought onto a full disk: import
// and restore each end with the one line that the disk is full and nothing
// was brought in (before, the write-out's failure read "not an error").
TEST_F(ConsoleWordsTest, AnImportOrRestoreOfALargeStoreOnAFullDiskSaysTheDiskIsFull) {
  const fs::path large_db = _dir / "large" / "db" / "vorna_memory.db";
  testing::make_canary_store(large_db, 16000, 384);
  const fs::path large_backup = _dir / "large.vbak";
  const fs::path large_export = _dir / "large.jsonl.gz";
  ASSERT_EQ(vorna({"backup", "--db", large_db.string(), "--out", large_backup.string()}).status, 0);
  ASSERT_EQ(vorna({"export", "--db", large_db.string(), "--out", large_export.string()}).status, 0);
  testing::SmallFs small(8u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path target = small.path() / "target";
  const std::string db = (target / "db" / "vorna_memory.db").string();
  const std::vector<std::vector<std::string>> cases = {
      {"import", "--data-dir", target.string(), "--in", large_export.string()},
      {"restore", "--data-dir", target.string(), "--in", large_backup.string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const ProcessResult result = vorna(args);
    EXPECT_EQ(result.status, 1) << result.err;
    const std::string done = args[0] == "import" ? "imported" : "restored";
    expect_one_line_of_ours(result.err, "[error] " + args[0] + " failed: the disk is full; nothing was " + done +
                                            " into " + db + ". Free some space there and run it again.");
    EXPECT_FALSE(fs::exists(target));
  }
}

// A switch onto a disk that fills during the run stops at the first memory
// the disk has no room for, with one line that says so and how far it
// came (before, it went on and logged a refusal for every record after);
// once there is room, the same command brings in the rest.
TEST_F(ConsoleWordsTest, ASwitchOntoAFullDiskStopsAtTheFirstRefusedMemoryWithOneLine) {
  const fs::path history = _dir / "history.db";
  make_mem0_history(history, 3000);
  testing::SmallFs small(1u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path target = small.path() / "switched";
  const std::vector<std::string> args = {"switch", "--from", "mem0", "--path", history.string(), "--data-dir",
                                         target.string()};
  const ProcessResult full = vorna(args);
  EXPECT_EQ(full.status, 1) << full.err;
  expect_one_line_of_ours(full.err, "[error] switch stopped after ");
  EXPECT_THAT(full.err, HasSubstr(" of 3000 records: the disk is full. The memories among them are imported into " +
                                  (target / "db" / "vorna_memory.db").string()));

  // With room (the same folder copied elsewhere), the same command brings in the rest, none twice.
  const fs::path roomy = _dir / "roomy";
  fs::copy(target, roomy, fs::copy_options::recursive);
  std::vector<std::string> again = args;
  again.back() = roomy.string();
  const ProcessResult rest = vorna(again);
  EXPECT_EQ(rest.status, 0) << rest.err;
  auto con = storage::Connection::open_read_only((roomy / "db" / "vorna_memory.db").string(), 5.0);
  EXPECT_EQ(std::get<std::int64_t>(*con.query_value("SELECT COUNT(*) FROM nodes")), 3000);
}

// An interrupted switch says how far it came and that running it again
// completes it; running it again does, without a second copy of anything.
TEST_F(ConsoleWordsTest, AnInterruptedSwitchSaysWhatItImportedAndARunAgainCompletesIt) {
  const fs::path history = _dir / "history.db";
  make_mem0_history(history, 3000);
  const fs::path target = _dir / "switched";
  const std::vector<std::string> args = {"switch", "--from", "mem0", "--path", history.string(), "--data-dir",
                                         target.string()};
  // Piped, the switch shows no progress: the moment comes once the target
  // holds a hundred of the memories (its rows are counted without the key).
  const fs::path store = target / "db" / "vorna_memory.db";
  auto next_look = std::chrono::steady_clock::now();
  const ProcessResult cut = interrupted(args, [&] {
    if (std::chrono::steady_clock::now() < next_look) return false;
    next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    std::error_code ec;
    if (!fs::exists(store, ec)) return false;
    try {
      auto con = storage::Connection::open_read_only(store.string(), 0.05);
      const auto rows = con.query_value("SELECT COUNT(*) FROM nodes");
      return rows && std::get<std::int64_t>(*rows) >= 100;
    } catch (const std::exception&) {
      return false;  // not yet made, or busy for a moment
    }
  });
  EXPECT_EQ(cut.status, 130) << cut.err;
  expect_one_line_of_ours(cut.err, "[error] switch interrupted after ");
  EXPECT_THAT(cut.err, HasSubstr(" of 3000 records: the memories among them are imported into "));
  EXPECT_THAT(cut.err, HasSubstr("run the same command again to bring in the rest"));

  const ProcessResult again = vorna(args);
  EXPECT_EQ(again.status, 0) << again.err;
  auto con = storage::Connection::open_read_only((target / "db" / "vorna_memory.db").string(), 5.0);
  EXPECT_EQ(std::get<std::int64_t>(*con.query_value("SELECT COUNT(*) FROM nodes")), 3000);
}

// rotate-key given a data directory whose store file is no store of ours
// (a text file, another program's database, a folder) or a store cut
// short: the same one line the other commands give for it, nothing asked
// for and the file left as it was.
TEST_F(ConsoleWordsTest, AKeyCommandOnAStoreFileThatIsNoStoreOrDamagedIsOneLine) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string line;  // after the store's path
  };
  const std::vector<Case> cases = {
      {"a text file", [](const fs::path& db) { testing::write_file(db, "a note to self, not a store\n"); },
       " is not a Vorna store (it is not a database file): give the path of your store file"},
      {"another program's database",
       [](const fs::path& db) {
         storage::Connection::open(db.string(), 5.0).exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
       },
       " is not a Vorna store (it is the database of another program, with the table t)"},
      {"a folder", [](const fs::path& db) { fs::create_directories(db); },
       " is a folder, in the place where a data directory keeps its store file: move or rename that folder, then try "
       "again."},
      {"a store cut short",
       [this](const fs::path& db) {
         fs::copy_file(_db, db);
         testing::cut_file_short(db, fs::file_size(db) / 2);
       },
       " is damaged (part of the file is missing or overwritten), so it cannot be read."},
  };
  int n = 0;
  for (const char* command : {"rotate-key", "change-passphrase"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ", " + c.name);
      const fs::path data = _dir / ("key-command-" + std::to_string(n++));
      const fs::path db = data / "db" / "vorna_memory.db";
      fs::create_directories(db.parent_path());
      c.make(db);
      const std::string before = contents_of(db);
      const ProcessResult result = run({testing::built(VORNA_PROGRAM), command, "--data-dir", data.string()});
      EXPECT_EQ(result.status, 1) << result.err;
      expect_one_line_of_ours(result.err, db.string() + c.line);
      EXPECT_THAT(result.err, HasSubstr("Nothing was changed."));
      EXPECT_EQ(contents_of(db), before);
    }
  }
}

// A passphrase that does not open the store, and a place the file system
// will not let a command write: each command says so in our words (what is
// wrong and what to do), not the key unwrap's or the file system's own.
TEST_F(ConsoleWordsTest, AWrongPassphraseOrAReadOnlyPlaceIsSaidInOurWords) {
  const std::string vorna_program = testing::built(VORNA_PROGRAM);
  const std::string server = testing::built(VORNA_SERVER_PROGRAM);
  // An encrypted store, as a first switch makes it.
  const fs::path encrypted = _dir / "encrypted";
  const std::string data_dir = encrypted.string();
  const std::string db = (encrypted / "db" / "vorna_memory.db").string();
  make_mem0_history(_dir / "history.db", 2);
  ASSERT_EQ(vorna({"switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--data-dir", data_dir}).status,
            0);
  const std::string wrong_line =
      "the passphrase given is not this store's, or the store was made on another machine, or its key data was "
      "altered: check VORNA_STORAGE_PASSWORD";
  const std::string refused = "[error] that passphrase does not open this memory: " + wrong_line;
  struct Case {
    std::vector<std::string> argv;
    std::string passphrase;
    int status;
    std::string line;
    bool one_line;
  };
  std::vector<Case> cases = {
      {{vorna_program, "backup", "--db", db, "--out", (_dir / "w.vbak").string()},
       "not the passphrase at all", 1, "[error] backup failed: " + wrong_line, true},
      {{vorna_program, "export", "--db", db, "--out", (_dir / "w.jsonl.gz").string()},
       "not the passphrase at all", 1, "[error] could not unlock the source store: " + wrong_line, true},
      {{vorna_program, "rotate-key", "--data-dir", data_dir}, "not the passphrase at all", 1, refused, true},
      {{vorna_program, "change-passphrase", "--data-dir", data_dir}, "not the passphrase at all", 1, refused, true},
      {{vorna_program, "switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--data-dir", data_dir},
       "not the passphrase at all", 2, "[error] could not open the store at " + db + ": " + wrong_line,
       true},
      {{vorna_program, "start", "--data-dir", data_dir}, "not the passphrase at all", 1, wrong_line, false},
  };
  testing::ReadOnlyView read_only(_dir / "adir");
  if (read_only.unavailable()) {
    std::cerr << "the read-only folder is skipped: " << *read_only.unavailable() << "\n";
  } else {
    const fs::path ro = read_only.path();
    const std::string cannot = ": read-only file system (give a place this user can write to)";
    cases.push_back({{vorna_program, "restore", "--data-dir", (ro / "x").string(), "--in", backup().string()}, kPass,
                     1, "[error] restore failed: " + (ro / "x").string() + cannot, true});
    cases.push_back({{vorna_program, "import", "--data-dir", (ro / "x").string(), "--in", exported().string()},
                     kPass, 1, "[error] import failed: " + (ro / "x").string() + cannot, true});
    cases.push_back({{vorna_program, "backup", "--db", _db.string(), "--out", (ro / "x.vbak").string()}, kPass, 1,
                     "[error] backup failed: could not create a staging file in " + ro.string(), true});
    cases.push_back({{vorna_program, "export", "--db", _db.string(), "--out", (ro / "x.jsonl.gz").string()}, kPass,
                     1, "[error] export failed: could not create a staging file in " + ro.string(), true});
    cases.push_back({{server, "--data-dir", (ro / "y").string(), "--embedding-provider", "mock"}, kPass, 1,
                     "vorna-server: fatal error: " + (ro / "y").string() + cannot, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.argv[0]).filename().string() + " " + c.argv[1]);
    const ProcessResult result = run(c.argv, c.passphrase);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("DEK unwrap")));
    if (c.one_line) {
      expect_one_line_of_ours(result.err, c.line);
    } else {
      EXPECT_THAT(result.err, HasSubstr(c.line));
      EXPECT_THAT(result.err, Not(HasSubstr("filesystem error")));
    }
  }
  EXPECT_FALSE(fs::exists(_dir / "w.vbak"));
  EXPECT_FALSE(fs::exists(_dir / "w.jsonl.gz"));
}

// A daemon started on a full disk ends with the one line that the disk is
// full and where to free room, whether it makes a new store or opens one
// that is there; neither the database library's text nor a type name shows.
TEST_F(ConsoleWordsTest, ADaemonStartedOnAFullDiskSaysTheDiskIsFull) {
  const fs::path made = _dir / "made";
  make_mem0_history(_dir / "history.db", 2);
  ASSERT_EQ(
      vorna({"switch", "--from", "mem0", "--path", (_dir / "history.db").string(), "--data-dir", made.string()}).status,
      0);
  struct Case {
    const char* name;
    bool with_store;
  };
  for (const Case& c : {Case{"a new store", false}, Case{"a stored one", true}}) {
    SCOPED_TRACE(c.name);
    testing::SmallFs small(1u << 20);
    if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
    const fs::path data_dir = small.path() / "data";
    if (c.with_store) fs::copy(made, data_dir, fs::copy_options::recursive);
    small.fill();
    const ProcessResult result = run({testing::built(VORNA_SERVER_PROGRAM), "--data-dir", data_dir.string(),
                                      "--embedding-provider", "mock", "--port", "0"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("vorna-server: fatal error: the disk is full where the data directory " +
                                      data_dir.string() + " is; free some space there and start it again\n"));
    for (const char* foreign : {"database or disk is full", "SqliteError", "vorna::"}) {
      EXPECT_THAT(result.err, Not(HasSubstr(foreign)));
    }
  }
}

}  // namespace
}  // namespace vorna
