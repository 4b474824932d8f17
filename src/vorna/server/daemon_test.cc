// The daemon's scheduler path, in process: the scheduler is built after the
// server listens, a failure to build or start it is logged while the daemon
// serves on, and its stop comes with the shutdown whenever one was built.

#include "vorna/server/daemon.h"
#include "vorna/server/lock_holder.h"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/server/rpc.h"
#include "wire_client.h"

namespace vorna::server {
namespace {

namespace fs = std::filesystem;
using vorna::testing::RawWireClient;
using vorna::testing::TempDir;

// What the fake scheduler saw, in order.
struct Journal {
  // Written by the factory and by FakeScheduler, and compared whole with a case's list, so a
  // missing, repeated or reordered step fails the test.
  std::vector<std::string> events;
  std::string db_path;
  // Set by the test before the daemon runs, because start() looks for the discovery file under it.
  fs::path data_dir;
};

// The daemon is asked to stop as SIGTERM asks it; the flag is read by its
// wait loop once the scheduler step is over.
void ask_the_daemon_to_stop() { ::raise(SIGTERM); }

// Answers a ping from the running daemon, found through its discovery file.
bool daemon_answers(const fs::path& data_dir) {
  // The test starts the daemon with port 0, so the port to connect to, like the token the ping
  // carries, is taken from this file.
  const Json discovery = json_parse(vorna::testing::read_file(data_dir / "runtime" / DISCOVERY_FILENAME));
  RawWireClient client(discovery["port"].get<int>());
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = "ping";
  request["auth_token"] = discovery["auth_token"];
  return client.call(request)["result"]["alive"] == true;
}

// Holds the journal by reference while the daemon owns the scheduler itself, so the journal must
// outlive the daemon_main call.
class FakeScheduler final : public DaemonScheduler {
 public:
  FakeScheduler(Journal& journal, bool start_fails) : _journal(journal), _start_fails(start_fails) {}
  void start() override {
    // The ping is a blocking call made inside start(), so "start while serving" is recorded only
    // if the server answers while the daemon is still in its scheduler step.
    _journal.events.push_back(daemon_answers(_journal.data_dir) ? "start while serving" : "start while not serving");
    // Comes after the ping, so that the daemon is not already stopping when asked, and before the
    // throw, so that a failed start ends the run too: the daemon serves on after such a failure
    // and daemon_main would not return.
    ask_the_daemon_to_stop();
    if (_start_fails) throw StateError("the scheduler thread could not start");
  }
  // std::to_string writes a double with six decimals, so a timeout of 5 seconds is recorded as
  // "stop 5.000000".
  void stop(double timeout_s) override { _journal.events.push_back("stop " + std::to_string(timeout_s)); }

 private:
  Journal& _journal;
  bool _start_fails;
};

// Where a case's scheduler path ends: no scheduler built, an exception while building it, an
// exception from start(), or a normal start. Only the last two create a FakeScheduler.
enum class Factory { NONE, THROWS, START_FAILS, STARTS };

TEST(DaemonRefusalTest, TheStoreHoldersAdviceNamesWhoReallyHoldsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string advice;
  };
  // The holder is recognised by the last part of its program path: "./build/apps/vorna" with
  // "rotate-key" is reported as 'vorna rotate-key', and "/opt/host/agent" as 'agent'. An empty
  // argv stands for an unknown holder and gets the general advice.
  const Case kCases[] = {
      {{"/usr/bin/vorna-server", "--port", "8765"},
       "Another vorna-server serves this data directory, and two daemons on one data directory would serve "
       "diverging memories: stop the other one first."},
      {{"./build/apps/vorna", "rotate-key"},
       "It is 'vorna rotate-key', which writes the store: start again once it has finished."},
      {{"vorna", "switch", "--from", "mem0"},
       "It is 'vorna switch', which writes the store: start again once it has finished."},
      {{"/opt/host/agent"},
       "It is 'agent', a program that has the store open for writing: start again once it has let the store go."},
      {{},
       "Start again once its holder has let the store go: a vorna-server to stop, or a command that writes the "
       "store (import, restore, switch, rotate-key or change-passphrase) to let finish."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv.empty() ? "unknown" : c.argv.front());
    EXPECT_EQ(_store_holder_advice(c.argv), c.advice);
  }
}

// The holder's command line as /proc records it: NUL after each argument,
// the last one perhaps without (a process that wrote over its arguments),
// empty arguments kept where they stand.
TEST(DaemonRefusalTest, TheHoldersRecordedCommandLineSplitsIntoItsArguments) {
  using namespace std::string_literals;
  struct Case {
    // A std::string built from s-literals, since a plain C string would end at the first NUL.
    std::string recorded;
    std::vector<std::string> argv;
  };
  // NUL ends an argument rather than separating two, so a final NUL adds no empty argument:
  // "vorna\0\0switch\0" gives three arguments with an empty one in the middle, a lone NUL gives
  // one empty argument, and an empty record gives none.
  const Case kCases[] = {
      {"/usr/bin/vorna-server\0--port\0"s + "8765\0"s, {"/usr/bin/vorna-server", "--port", "8765"}},
      {"vorna\0rotate-key"s, {"vorna", "rotate-key"}},
      {"vorna-server --data-dir d"s, {"vorna-server --data-dir d"}},
      {"vorna\0\0switch\0"s, {"vorna", "", "switch"}},
      {"\0"s, {""}},
      {""s, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.recorded));
    EXPECT_EQ(split_command_line(c.recorded), c.argv);
  }
}

TEST(DaemonRefusalTest, AProviderOrLogLevelItDoesNotKnowIsRefusedBeforeTheStoreIsTouched) {
  struct Case {
    std::vector<std::string> options;
    std::string error;  // empty: accepted by the parser
  };
  // Provider names are matched with their case, so "Mock" is refused although "mock" is accepted.
  // An empty level is refused as well instead of standing for a default.
  const Case kCases[] = {
      {{"--embedding-provider", "gpt"},
       "vorna-server: error: --embedding-provider: 'gpt' is not an embedding provider; give sentence-transformers or "
       "mock\n"},
      {{"--embedding-provider", "Mock"},
       "vorna-server: error: --embedding-provider: 'Mock' is not an embedding provider; give sentence-transformers or "
       "mock\n"},
      {{"--log-level", "LOUD"},
       "vorna-server: error: --log-level: 'LOUD' is not a log level; give DEBUG, INFO, WARNING, ERROR or CRITICAL\n"},
      {{"--log-level", ""},
       "vorna-server: error: --log-level: '' is not a log level; give DEBUG, INFO, WARNING, ERROR or CRITICAL\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    TempDir dir;
    // The "data" folder is named but not created here, so its absence after the run shows that the
    // refusal came before the daemon made its data directory.
    std::vector<std::string> args = {"--data-dir", (dir / "data").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ::testing::internal::CaptureStderr();
    const int status = daemon_main(args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    // The usage, then the one line that names the allowed values.
    EXPECT_THAT(err, ::testing::EndsWith("\n" + c.error));
    // The ending alone would let extra output through before it; two newlines in all leave room
    // for nothing but the usage line and the error line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_FALSE(fs::exists(dir / "data"));
  }
  // Every name the daemon offers passes the check, in any case for levels.
  for (const char* provider : {"sentence-transformers", "mock", "mock_embedding"}) {
    EXPECT_TRUE(_is_embedding_provider_name(provider)) << provider;
  }
  for (const char* level : {"DEBUG", "debug", "Info", "WARNING", "warn", "ERROR", "CRITICAL", "fatal", "NOTSET"}) {
    EXPECT_TRUE(is_log_level_name(level)) << level;
  }
  // Surrounding blanks are not trimmed: "INFO" is a level, " INFO" and "INFO " are not.
  for (const char* level : {"LOUD", "", " INFO", "INFO ", "TRACE", "chatty"}) {
    EXPECT_FALSE(is_log_level_name(level)) << level;
  }
}

TEST(DaemonSchedulerTest, TheSchedulerStartsWhileServingAndStopsAtShutdown) {
  struct Case {
    const char* name;
    Factory factory;
    std::vector<std::string> events;
    // The full failure text expected in the log; nullopt means that no such failure may be logged
    // at all.
    std::optional<std::string> error;
  };
  const std::string failure =
      "[BACKUP] scheduled backups could NOT be started, so nothing will back this store up on its own: ";
  const std::vector<Case> cases = {
      {"scheduled backups off", Factory::NONE, {"factory"}, std::nullopt},
      {"the factory fails", Factory::THROWS, {"factory"}, failure + "no backup directory"},
      {"start fails", Factory::START_FAILS, {"factory", "start while serving", "stop 5.000000"},
       failure + "the scheduler thread could not start"},
      {"start succeeds", Factory::STARTS, {"factory", "start while serving", "stop 5.000000"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    // Cleared so that settings of the machine running the test cannot supply a key or a plaintext
    // permission; the permission comes from the --allow-plaintext option alone.
    for (const char* name : {"VORNA_STORAGE_PASSWORD", "VORNA_STORAGE_KEY_SOURCE", "VORNA_STORAGE_KEY_COMMAND",
                             "VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY", "VORNA_ALLOW_PLAINTEXT"}) {
      env.unset(name);
    }
    // HF_HOME points into the temporary folder, so the result does not depend on models cached on
    // the machine.
    env.set(retrieval::RERANK_ENV, "0").set("HF_HUB_OFFLINE", "1").set("HF_HOME", (dir / "hf").string());
    const fs::path data_dir = dir / "data";
    Journal journal;
    journal.data_dir = data_dir;
    SchedulerFactory factory = [&](const std::string& db_path, const fs::path& from) {
      journal.events.push_back("factory");
      journal.db_path = db_path;
      EXPECT_EQ(from, data_dir);
      // In these two cases no FakeScheduler exists to ask for the stop, so the factory does it,
      // before the throw below; otherwise daemon_main would go on serving.
      if (c.factory == Factory::NONE || c.factory == Factory::THROWS) ask_the_daemon_to_stop();
      if (c.factory == Factory::THROWS) throw InvalidValueError("no backup directory");
      // Null means switched off, which is no failure: nothing is started, stopped or logged as an
      // error.
      if (c.factory == Factory::NONE) return std::unique_ptr<DaemonScheduler>();
      // Converted to the base pointer explicitly, because a lambda without a declared return type
      // needs the same type from each of its returns.
      return std::unique_ptr<DaemonScheduler>(
          std::make_unique<FakeScheduler>(journal, c.factory == Factory::START_FAILS));
    };
    LogCapture capture;
    // Blocks until the SIGTERM raised by the factory or by start() is acted on.
    const int status = daemon_main({"--data-dir", data_dir.string(), "--port", "0", "--embedding-provider", "mock",
                                    "--allow-plaintext"},
                                   factory);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The stop request is also this process's interrupt request, which the
    // next case's key derivations would answer.
    EXPECT_EQ(interrupt_requested(), SIGTERM);
    reset_interrupt_for_testing();
    EXPECT_EQ(status, EXIT_OK);
    // A scheduler whose start() threw is still stopped, since it had been built; one whose factory
    // threw leaves nothing to stop.
    EXPECT_EQ(journal.events, c.events);
    EXPECT_EQ(journal.db_path, (data_dir / "db" / "vorna_memory.db").string());
    // Checked in both directions: the message must appear in the failing cases and must be absent
    // from the others.
    EXPECT_EQ(capture.contains("scheduled backups could NOT be started"), c.error.has_value());
    if (c.error) {
      EXPECT_TRUE(capture.contains(*c.error));
    }
    // In the cases that ping, this file was read while the daemon served, so its absence now shows
    // that the shutdown removed it.
    EXPECT_FALSE(fs::exists(data_dir / "runtime" / DISCOVERY_FILENAME));
  }
}

}  // namespace
}  // namespace vorna::server
