// Every command line of the README's shell blocks, read from the README
// itself and run in its order as a new user runs them: in a fresh copy of
// the files git tracks (what a clone holds, nothing built), at a
// terminal, from the copy's top folder, with only the variables the README
// sets on the line itself. A passphrase is typed when a program asks for
// one. The machine's own settings stay: the model cache is the fixture one
// (offline), the home folder a scratch one, the compiler cache the user's.
// So an example that needs a variable, a program or a step the README does
// not give fails here, at its line.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/process.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna_daemon.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;
using testing::PtyChild;
using testing::VornaDaemon;

// One command line of the README: the text as typed (the comment cut off),
// its variable assignments, its program and its arguments.
struct ReadmeCommand {
  std::string line;
  std::string command;
  std::vector<std::pair<std::string, std::string>> assignments;
  std::string program;
  std::vector<std::string> args;
};

// Splits at blanks, keeping a single-quoted part (quotes dropped) whole.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : text) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// The command lines of every ```sh block of `readme`, in order.
std::vector<ReadmeCommand> readme_commands(const std::string& readme) {
  std::vector<ReadmeCommand> commands;
  for (std::size_t at = readme.find("```sh\n"); at != std::string::npos; at = readme.find("```sh\n", at)) {
    const std::size_t begin = at + 6;
    const std::size_t end = readme.find("```", begin);
    std::istringstream block(readme.substr(begin, end - begin));
    for (std::string line; std::getline(block, line);) {
      const std::string command = line.substr(0, line.find(" #"));
      std::vector<std::string> words = words_of(command);
      if (words.empty()) continue;
      ReadmeCommand parsed{line, command, {}, {}, {}};
      std::size_t i = 0;
      for (; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq == std::string::npos || words[i].starts_with("-")) break;
        parsed.assignments.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
      }
      if (i == words.size()) continue;
      parsed.program = words[i];
      parsed.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      commands.push_back(std::move(parsed));
    }
    at = end + 3;
  }
  return commands;
}

bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The last recovery key any banner in `text` showed.
std::optional<std::string> last_key(const std::string& text) {
  static const std::regex key(R"(\n    ([A-Z2-7]{8}(-[A-Z2-7]{2,8}){3,})\r?\n)");
  std::optional<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) found = (*it)[1].str();
  return found;
}

// A mem0 history as the README's switch lines read it.
void write_mem0_history(const fs::path& path) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
      "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);"
      "INSERT INTO history VALUES ('1', 'm1', NULL, 'The kettle lives on the second shelf.', 'add', "
      "'2026-01-01T10:00:00+00:00', NULL, 0, NULL, 'user');");
  conn.close();
}

// Copies into `to` (made if need be) the files of the git work tree at
// `source` that a clone of it would hold: every path in git's index, with
// the content the work tree has now (so an edit not yet committed is what
// runs), a path deleted from the work tree left out. A file git does not
// track is not copied, so what following the README in the work tree left
// there (history.db, fresh/, restored/, memories.vbak) does not meet the
// copy's own run; a new file is copied once it is added (`git add`).
ProcessResult copy_tracked_files(const fs::path& source, const fs::path& to) {
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  return run_process(
      {"/bin/sh", "-c",
       "cd '" + source.string() + "' && mkdir -p '" + to.string() +
           "' && git ls-files -z --cached --deduplicate | "
           "xargs -0 sh -c 'for f; do [ -e \"$f\" ] || [ -L \"$f\" ] && printf \"%s\\0\" \"$f\"; done' sh | "
           "xargs -0 -r cp -P --parents -t '" + to.string() + "'"},
      options);
}

// The prompts a program of ours shows at a terminal, and what is typed.
enum class Answer { PASSPHRASE, NEW_PASSPHRASE };
struct Prompt {
  const char* text;
  Answer answer;
};
constexpr Prompt kPrompts[] = {
    {"New storage passphrase (hidden): ", Answer::PASSPHRASE},
    {"Confirm passphrase: ", Answer::PASSPHRASE},
    {"Storage passphrase (hidden): ", Answer::PASSPHRASE},
    {"Passphrase of the backup (hidden): ", Answer::PASSPHRASE},
    {"New passphrase (hidden, at least 8 characters): ", Answer::NEW_PASSPHRASE},
    {"Type it again: ", Answer::NEW_PASSPHRASE},
};

class ReadmeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository's files as a clone holds them: the tracked ones, as
    // the work tree has them; no build, no data, nothing else left there.
    const ProcessResult copy = copy_tracked_files(testing::source_tree(), _clone);
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    RunOptions options;
    options.timeout = std::chrono::seconds(120);
    // Named when the build fails: a new source file not yet added is not
    // in the copy, as it would not be in a clone.
    const ProcessResult untracked = run_process(
        {"/bin/sh", "-c", "cd '" + testing::source_tree().string() + "' && git ls-files --others --exclude-standard"},
        options);
    _untracked = untracked.out;
    ASSERT_TRUE(fs::exists(_clone / "scripts" / "start"));
    ASSERT_FALSE(fs::exists(_clone / "build"));
    fs::create_directories(_home);
    std::vector<std::string> changes = {"VORNA_STORAGE_PASSWORD", "HOME=" + _home.string(), "TERM=dumb"};
    // The machine's build settings are the user's own, not the README's:
    // how many cores a build takes and where the compiler cache lies (the
    // home folder is a scratch one here).
    if (const auto jobs = env_get("VORNA_JOBS")) changes.push_back("VORNA_JOBS=" + *jobs);
    if (!env_get("CCACHE_DIR")) {
      const ProcessResult dir = run_process({"/bin/sh", "-c", "ccache -k cache_dir 2>/dev/null"}, options);
      std::string cache_dir = dir.out.substr(0, dir.out.find('\n'));
      if (dir.status == 0 && !cache_dir.empty()) changes.push_back("CCACHE_DIR=" + cache_dir);
    }
    _env = _machine.env(changes);
  }

  void TearDown() override {
    // A daemon a failed line left running in the copy.
    const fs::path vorna = _clone / "build" / "apps" / "vorna";
    if (fs::exists(vorna)) {
      for (const char* dir : {"data/vorna", "data/smoke", "fresh", "restored"}) {
        run_line(std::string("build/apps/vorna stop --data-dir ") + dir, 120.0);
      }
    }
  }

  // `command` run by the shell at a terminal in the copy's top folder with
  // the README's environment; each prompt of ours is answered with the
  // passphrase (or, asked for a new one, the next passphrase).
  ProgramRun run_line(const std::string& command, double timeout_s = 600.0) {
    PtyChild child({"/bin/bash", "-c", command}, _env, _clone);
    std::vector<std::string> texts;
    for (const Prompt& prompt : kPrompts) texts.emplace_back(prompt.text);
    for (int found; (found = child.expect_any(texts, timeout_s)) >= 0;) {
      const Prompt& prompt = kPrompts[found];
      child.send((prompt.answer == Answer::PASSPHRASE ? _passphrase : next_passphrase()) + "\n");
    }
    ProgramRun run;
    run.status = child.wait(timeout_s);
    run.out = child.output();
    if (const auto key = last_key(run.out)) _recovery_key = *key;
    return run;
  }

  std::string next_passphrase() const { return _passphrase + " again"; }

  // Brings the daemon of data/vorna to `wanted` with the README's own
  // lines, where its prose asks for it (a running daemon for wire-call and
  // --wire, a stopped one for moving and protecting the memories).
  void ensure_running(bool wanted) {
    if (_running == wanted) return;
    const ProgramRun run = run_line(wanted ? "build/apps/vorna start" : "build/apps/vorna stop");
    ASSERT_EQ(run.status, 0) << run.out;
    _running = wanted;
  }

  VornaDaemon _machine{testing::built(VORNA_PROGRAM)};
  testing::TempDir _dir;
  fs::path _clone = _dir / "vorna";
  fs::path _home = _dir / "home";
  std::vector<std::string> _env;
  std::string _passphrase = "a passphrase for the README";
  std::string _recovery_key;
  std::string _untracked;  // the source tree's files git neither tracks nor ignores
  bool _running = false;
};

// The copy holds what a clone would, as the work tree has it now, and
// nothing that following the README in the work tree leaves there.
TEST(ReadmeCloneCopyTest, HoldsTheTrackedFilesAsTheWorkTreeHasThem) {
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "scripts");
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  write(repo / "README.md", "committed\n");
  write(repo / "scripts" / "start", "committed\n");
  write(repo / "gone.txt", "committed\n");
  write(repo / ".gitignore", "/data/\n");
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  const auto git = [&](const std::string& args) {
    return run_process({"/bin/sh", "-c",
                        "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " +
                            args + " >/dev/null"},
                       options);
  };
  ASSERT_EQ(git("init -q").status, 0);
  ASSERT_EQ(git("add -A").status, 0);
  ASSERT_EQ(git("commit -q -m first").status, 0);
  // The developer's edits: one changed, one added and not committed, one
  // deleted; then what the README's lines leave in the tree.
  write(repo / "README.md", "edited\n");
  write(repo / "added.cc", "added\n");
  ASSERT_EQ(git("add added.cc").status, 0);
  fs::remove(repo / "gone.txt");
  write(repo / "history.db", "a mem0 history\n");
  write(repo / "memories.vbak", "a backup\n");
  write(repo / "fresh" / "memory.db", "a store\n");
  write(repo / "restored" / "memory.db", "a store\n");
  write(repo / "data" / "vorna" / "memory.db", "a store\n");

  const fs::path copy = dir / "copy";
  const ProcessResult copied = copy_tracked_files(repo, copy);
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  std::vector<std::string> held;
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    if (entry.is_regular_file()) held.push_back(fs::relative(entry.path(), copy).string());
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{".gitignore", "README.md", "added.cc", "scripts/start"}));
  EXPECT_EQ(testing::read_file(copy / "README.md"), "edited\n");
}

TEST_F(ReadmeCommandsTest, EveryCommandLineOfTheReadmeRunsAsTypedInItsOrder) {
  const auto commands = readme_commands(testing::read_file(_clone / "README.md"));
  ASSERT_GE(commands.size(), 15u);
  write_mem0_history(_clone / "history.db");
  std::size_t ran = 0;
  for (const ReadmeCommand& command : commands) {
    SCOPED_TRACE(command.line);
    // The build and test command is what runs this test.
    if (command.program == "scripts/test") continue;
    std::string typed = command.command;
    if (typed.find("<your recovery key>") != std::string::npos) {
      ASSERT_FALSE(_recovery_key.empty());
      typed = replaced(typed, "<your recovery key>", _recovery_key);
    }
    typed = replaced(typed, "<passphrase>", _passphrase);

    if (command.program == "scripts/start") {
      // The set-up: installs, builds and starts, asking for the passphrase.
      const ProgramRun run = run_line(typed, 1800.0);
      ASSERT_EQ(run.status, 0) << run.out
                               << (_untracked.empty() ? "" : "\nnot copied, as git does not track them:\n" + _untracked);
      _running = true;
      ++ran;
      continue;
    }
    if (command.program == "build/apps/vorna-server") {
      // The foreground smoke test: it serves until it is stopped.
      PtyChild server({"/bin/bash", "-c", "exec " + typed}, _env, _clone);
      ASSERT_TRUE(server.expect("New storage passphrase (hidden): ")) << server.output();
      server.send(_passphrase + "\n");
      ASSERT_TRUE(server.expect("Confirm passphrase: ")) << server.output();
      server.send(_passphrase + "\n");
      const fs::path record = _clone / command.args.back() / "runtime" / ".vorna_daemon.json";
      for (int i = 0; i < 600 && !fs::exists(record); ++i) {
        server.expect("\n", 0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(fs::exists(record)) << server.output();
      ::kill(server.pid(), SIGTERM);
      EXPECT_EQ(server.wait(60), 0) << server.output();
      ++ran;
      continue;
    }
    if (command.program == "scripts/wire-call") {
      // One request to the running daemon, from the directory it serves.
      ASSERT_NO_FATAL_FAILURE(ensure_running(true));
      const ProgramRun run = run_line(typed);
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_THAT(run.out, ::testing::StartsWith("{\"id\": 1, \"result\": {")) << run.out;
      EXPECT_THAT(run.out, Not(HasSubstr("\"error\""))) << run.out;
      ++ran;
      continue;
    }
    if (command.program == "cmake") {
      // The installation into the (scratch) home folder.
      const ProgramRun run = run_line(typed);
      ASSERT_EQ(run.status, 0) << run.out;
      const fs::path prefix = _home / ".local";
      for (const char* name : {"vorna", "vorna-server", "vorna-store-health", "vorna-pkg"}) {
        SCOPED_TRACE(name);
        const ProgramRun version = run_line("'" + (prefix / "bin" / name).string() + "' --version");
        EXPECT_EQ(version.status, 0) << version.out;
      }
      EXPECT_TRUE(fs::exists(prefix / "lib" / "vorna" / "dist" / "vorna.json"));
      ++ran;
      continue;
    }
    ASSERT_EQ(command.program, "build/apps/vorna") << "a README command this test does not know how to run";
    const std::string& verb = command.args.front();
    // status and stop report on the daemon, --wire writes through it; the
    // rest want it stopped, as the README's prose says.
    ASSERT_NO_FATAL_FAILURE(ensure_running(verb == "status" || verb == "stop" || has(command.args, "--wire")));

    const ProgramRun run = run_line(typed);
    if (verb == "start") _running = run.status == 0;
    if (verb == "stop" && run.status == 0) _running = false;
    if (verb == "change-passphrase" && run.status == 0) _passphrase = next_passphrase();

    if (verb == "backup" && has(command.args, "--status")) {
      // It exits 0 only while the automatic backups keep up; none ran here.
      EXPECT_THAT(run.status, ::testing::AnyOf(0, 1)) << run.out;
      EXPECT_THAT(run.out, HasSubstr("Backups ")) << run.out;
    } else {
      EXPECT_EQ(run.status, 0) << run.out;
    }
    if (command.line.find("every program says its version:") != std::string::npos) {
      // The programs the line's comment names answer the same way.
      for (const char* name : {"vorna-server", "vorna-store-health", "vorna-pkg"}) {
        SCOPED_TRACE(name);
        const ProgramRun version = run_line(std::string("build/apps/") + name + " --version");
        EXPECT_EQ(version.status, 0) << version.out;
        EXPECT_THAT(version.out, HasSubstr(name)) << version.out;
      }
    }
    // A command's output is its own lines, not its services' log.
    EXPECT_THAT(run.out, Not(HasSubstr(" INFO vorna."))) << run.out;
    ++ran;
  }
  EXPECT_GE(ran, commands.size() - 1);
  ensure_running(false);
}

}  // namespace
}  // namespace vorna
