// Every command line of the README's shell blocks, read from the README
// itself and run in order as a user runs them in a scratch directory
// (offline, the fixture models in a temporary model cache), so an example
// that stops working fails here.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
using testing::DAEMON_PASSPHRASE;
using testing::ProgramRun;
using testing::PtyChild;
using testing::VornaDaemon;

// One command line of the README: its variable assignments, its program
// and its arguments, the comment cut off.
struct ReadmeCommand {
  std::string line;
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
      ReadmeCommand parsed{line, {}, {}, {}};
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

class ReadmeCommandsTest : public ::testing::Test {
 protected:
  ProgramRun vorna(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("VORNA_STORAGE_PASSWORD=" + _passphrase);
    ProgramRun run = _vorna.vorna(args, env);
    if (const auto key = last_key(run.out)) _recovery_key = *key;
    return run;
  }
  void ensure_running(bool wanted) {
    if (_running == wanted) return;
    const ProgramRun run = vorna({wanted ? "start" : "stop"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    _running = wanted;
  }

  // `program` with `args`, run from the scratch directory with the
  // environment of the README's commands.
  ProgramRun in_cwd(const std::string& program, const std::vector<std::string>& args) {
    std::string script = "cd '" + _vorna.cwd().string() + "' && exec '" + program + "'";
    for (const std::string& arg : args) script += " '" + arg + "'";
    RunOptions options;
    options.env = _vorna.env({"VORNA_STORAGE_PASSWORD=" + _passphrase});
    options.timeout = std::chrono::seconds(240);
    const ProcessResult result = run_process({"/bin/sh", "-c", script}, options);
    return ProgramRun{result.status, result.out, result.err};
  }

  VornaDaemon _vorna{testing::built(VORNA_PROGRAM)};
  std::string _passphrase = DAEMON_PASSPHRASE;
  std::string _recovery_key;
  bool _running = false;
};

TEST_F(ReadmeCommandsTest, EveryCommandLineOfTheReadmeRunsAsItSays) {
  const auto commands = readme_commands(testing::read_file(testing::source_tree() / "README.md"));
  ASSERT_GE(commands.size(), 15u);
  write_mem0_history(_vorna.cwd() / "history.db");
  std::size_t ran = 0;
  for (const ReadmeCommand& command : commands) {
    SCOPED_TRACE(command.line);
    // The build and test commands are what runs this test.
    if (command.program == "scripts/test") continue;
    if (command.program == "scripts/start") {
      // Builds once, then runs the start command the README names.
      const ProgramRun run = vorna({"start"});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      _running = true;
      ++ran;
      continue;
    }
    if (command.program == "build/apps/vorna-server") {
      // The foreground smoke test: it serves until it is stopped.
      std::vector<std::string> argv = {testing::built(VORNA_SERVER_PROGRAM)};
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      PtyChild server(argv, _vorna.env({"VORNA_STORAGE_PASSWORD=" + _passphrase}), _vorna.cwd());
      const fs::path record = _vorna.cwd() / command.args.back() / "runtime" / ".vorna_daemon.json";
      for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(fs::exists(record)) << server.output();
      ::kill(server.pid(), SIGTERM);
      EXPECT_EQ(server.wait(60), 0) << server.output();
      ++ran;
      continue;
    }
    if (command.program == "scripts/wire-call") {
      // One request to the running daemon, from the directory it serves.
      ASSERT_NO_FATAL_FAILURE(ensure_running(true));
      const ProgramRun run = in_cwd((testing::source_tree() / command.program).string(), command.args);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_THAT(run.out, ::testing::StartsWith("{\"id\": 1, \"result\": {")) << run.out;
      EXPECT_THAT(run.out, Not(HasSubstr("\"error\""))) << run.out;
      ++ran;
      continue;
    }
    if (command.program == "cmake") {
      // The installation, of this test's own build, into a prefix of the
      // scratch directory in place of the home directory's.
      ASSERT_GE(command.args.size(), 4u);
      ASSERT_EQ(command.args[0], "--install");
      ASSERT_EQ(command.args[2], "--prefix");
      const fs::path build = testing::build_tree();
      const fs::path prefix = _vorna.cwd() / "home" / fs::path(command.args[3]).filename();
      const ProgramRun run = in_cwd("cmake", {"--install", build.string(), "--prefix", prefix.string()});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      const ProgramRun version = in_cwd((prefix / "bin" / "vorna").string(), {"--version"});
      EXPECT_EQ(version.status, 0) << version.err;
      EXPECT_THAT(version.out, ::testing::StartsWith("vorna "));
      EXPECT_TRUE(fs::exists(prefix / "lib" / "vorna" / "dist" / "vorna.json"));
      ++ran;
      continue;
    }
    ASSERT_EQ(command.program, "build/apps/vorna") << "a README command this test does not know how to run";
    const std::string& verb = command.args.front();
    std::vector<std::string> env;
    for (const auto& [name, value] : command.assignments) {
      if (value == "<your recovery key>") {
        ASSERT_FALSE(_recovery_key.empty());
        env.push_back(name + "=" + _recovery_key);
      } else if (value == "<passphrase>") {
        env.push_back(name + "=" + _passphrase);
      } else {
        env.push_back(name + "=" + value);
      }
    }
    // status and stop report on the daemon, --wire writes through it; the
    // rest want it stopped.
    ASSERT_NO_FATAL_FAILURE(ensure_running(verb == "status" || verb == "stop" || has(command.args, "--wire")));

    ProgramRun run;
    if (verb == "change-passphrase") {
      // The new passphrase is asked for twice on the terminal.
      const std::string next = _passphrase + " again";
      std::vector<std::string> argv = {_vorna.program().string()};
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      PtyChild child(argv, _vorna.env({"VORNA_STORAGE_PASSWORD=" + _passphrase}), _vorna.cwd());
      ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): ")) << child.output();
      child.send(next + "\n");
      ASSERT_TRUE(child.expect("Type it again: ")) << child.output();
      child.send(next + "\n");
      run.status = child.wait(120);
      run.out = child.output();
      if (const auto key = last_key(run.out)) _recovery_key = *key;
      if (run.status == 0) _passphrase = next;
    } else {
      run = vorna(command.args, env);
    }
    if (verb == "start") _running = run.status == 0;
    if (verb == "stop" && run.status == 0) _running = false;

    if (verb == "backup" && has(command.args, "--status")) {
      // It exits 0 only while the automatic backups keep up; none ran here.
      EXPECT_THAT(run.status, ::testing::AnyOf(0, 1)) << run.out << run.err;
      EXPECT_THAT(run.out, ::testing::StartsWith("Backups ")) << run.out;
    } else {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    // A command's output is its own lines, not its services' log.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(" INFO vorna."))) << run.out << run.err;
    ++ran;
  }
  EXPECT_GE(ran, commands.size() - 1);
  ensure_running(false);
}

}  // namespace
}  // namespace vorna
