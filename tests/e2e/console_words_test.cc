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
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "canary_store.h"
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
using testing::TempDir;

constexpr const char* kPass = "correct horse battery";

std::vector<std::string> program_env(const fs::path& home) {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_snapshot()) {
    if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0 || name.rfind("HF_", 0) == 0) continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("VORNA_STORAGE_PASSWORD=" + std::string(kPass));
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
      R"(Errno|OperationalError|DatabaseError|RuntimeError|filesystem error|\[S[0-9]+\]|A subcommand is required)");
  EXPECT_FALSE(std::regex_search(lines.front(), foreign)) << lines.front();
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

  ProcessResult run(const std::vector<std::string>& argv) {
    RunOptions options;
    options.env = program_env(_dir / "home");
    options.timeout = std::chrono::seconds(120);
    return run_process(argv, options);
  }
  ProcessResult vorna(std::vector<std::string> args) {
    args.insert(args.begin(), testing::built(VORNA_PROGRAM));
    return run(args);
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
      {{testing::built(VORNA_STORE_HEALTH_PROGRAM), backup().string()}, 3, backup().string() + " is not a store file"},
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

// An interrupted switch says how far it came and that running it again
// completes it; running it again does, without a second copy of anything.
TEST_F(ConsoleWordsTest, AnInterruptedSwitchSaysWhatItImportedAndARunAgainCompletesIt) {
  const fs::path history = _dir / "history.db";
  {
    auto conn = storage::Connection::open(history.string(), 5.0);
    conn.exec(
        "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
        "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);");
    conn.exec("BEGIN");
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i);
      conn.exec("INSERT INTO history VALUES ('" + n + "','m" + n + "',NULL,'memory number " + n +
                " of the switch','add','t1',NULL,0,NULL,NULL)");
    }
    conn.exec("COMMIT");
  }
  const fs::path target = _dir / "switched";
  const std::vector<std::string> args = {"switch", "--from", "mem0", "--path", history.string(), "--data-dir",
                                         target.string()};
  const fs::path err_path = _dir / "err.txt";
  const ProcessResult cut = interrupted(args, [&] {
    std::error_code ec;
    return fs::exists(err_path, ec) && testing::read_file(err_path).find("  ... 100/3000") != std::string::npos;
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

}  // namespace
}  // namespace vorna
