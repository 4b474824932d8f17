// `vorna start`, `vorna status` and `vorna stop` as a user runs them: the
// real programs in a temporary working directory, at a terminal or not,
// offline with the fixture models. No test reaches the network.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/process.h"
#include "vorna/launcher/launcher.h"
#include "vorna_daemon.h"
#include "wire_client.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DAEMON_PASSPHRASE;
using testing::PtyChild;
using testing::RawWireClient;
using testing::VornaDaemon;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits, without a fixed sleep, until `done` holds; false after a minute.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(LauncherTest, FirstStartAtATerminalThenStatusASecondStartAndStop) {
  VornaDaemon daemon(VORNA_PROGRAM);
  {
    PtyChild pty({VORNA_PROGRAM, "start"}, daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
    ASSERT_TRUE(pty.expect("New storage passphrase (hidden): ")) << pty.output();
    pty.send(std::string(DAEMON_PASSPHRASE) + "\n");
    ASSERT_TRUE(pty.expect("Confirm passphrase: ")) << pty.output();
    pty.send(std::string(DAEMON_PASSPHRASE) + "\n");
    ASSERT_TRUE(pty.expect("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:")) << pty.output();
    ASSERT_TRUE(pty.expect("Starting Vorna...")) << pty.output();
    ASSERT_TRUE(pty.expect("[ok] Vorna is running.")) << pty.output();
    EXPECT_EQ(pty.wait(), 0) << pty.output();
    EXPECT_THAT(pty.output(), HasSubstr("     Store    data/vorna/db/vorna_memory.db\r\n"));
    EXPECT_THAT(pty.output(), Not(HasSubstr(DAEMON_PASSPHRASE)));
  }
  const Json record = daemon.record().value_or(Json::object());
  ASSERT_TRUE(record.contains("port"));
  const std::string address = "127.0.0.1:" + std::to_string(record["port"].get<int>());

  const auto status = daemon.vorna({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Vorna is running.\n"
                        "     Address  " + address + "\n"
                        "     Memories 0\n"
                        "     Links    0\n"
                        "     Storage  encrypted\n"
                        "     Store    data/vorna/db/vorna_memory.db\n"
                        "     Log      data/vorna/runtime/vorna-server.log\n"
                        "     Backups  NONE RECENT -- no successful backup has ever been recorded\n"
                        "Stop it with 'vorna stop'.\n");

  const auto again = daemon.vorna({"start"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "[ok] Vorna is already running on " + address + ".\n");
  EXPECT_EQ(count_of(testing::read_file(daemon.log_path()), "=== vorna start "), 1u);

  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "[ok] Vorna is stopped.\n");
  EXPECT_FALSE(fs::exists(daemon.discovery_path()));
  EXPECT_EQ(daemon.vorna({"status"}).status, 1);
}

TEST(LauncherTest, RestartsUnlockAtATerminalOrFromTheEnvironment) {
  VornaDaemon daemon(VORNA_PROGRAM);
  daemon.start();
  const Json stored = daemon.call("sdk_remember", {{"content", "the heron nests by the old mill"}});
  ASSERT_TRUE(stored["result"].contains("node_id")) << json_dump(stored);
  ASSERT_EQ(daemon.stop().status, 0);
  {
    PtyChild pty({VORNA_PROGRAM, "start"}, daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
    ASSERT_TRUE(pty.expect("Storage passphrase (hidden): ")) << pty.output();
    pty.send(std::string(DAEMON_PASSPHRASE) + "\n");
    ASSERT_TRUE(pty.expect("[ok] Vorna is running.")) << pty.output();
    EXPECT_EQ(pty.wait(), 0);
    EXPECT_THAT(pty.output(), Not(HasSubstr("RECOVERY")));
    EXPECT_THAT(pty.output(), Not(HasSubstr("Confirm")));
  }
  EXPECT_THAT(daemon.vorna({"status"}).out, HasSubstr("     Memories 1\n"));
  ASSERT_EQ(daemon.stop().status, 0);

  const auto quiet = daemon.vorna({"start"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.out, Not(HasSubstr("passphrase")));
  EXPECT_THAT(quiet.out, HasSubstr("[ok] Vorna is running."));
  EXPECT_THAT(daemon.vorna({"status"}).out, HasSubstr("     Memories 1\n"));
}

TEST(LauncherTest, AWrongTypedPassphraseShowsTheDaemonsRefusal) {
  VornaDaemon daemon(VORNA_PROGRAM);
  daemon.start();
  ASSERT_EQ(daemon.stop().status, 0);
  PtyChild pty({VORNA_PROGRAM, "start"}, daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
  ASSERT_TRUE(pty.expect("Storage passphrase (hidden): ")) << pty.output();
  pty.send("not the passphrase at all\n");
  ASSERT_TRUE(pty.expect("[error] Vorna did not start (exit code 3).")) << pty.output();
  ASSERT_TRUE(pty.expect("DEK unwrap failed -- wrong password")) << pty.output();
  ASSERT_TRUE(pty.expect("[note] full log: data/vorna/runtime/vorna-server.log")) << pty.output();
  EXPECT_EQ(pty.wait(), 1);
  EXPECT_FALSE(daemon.record().has_value());
  // Only this launch's lines: the first launch's listening line is not shown.
  EXPECT_THAT(pty.output(), Not(HasSubstr("listening on")));
}

TEST(LauncherTest, AKilledDaemonLeavesARecordThatStopClears) {
  VornaDaemon daemon(VORNA_PROGRAM);
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("pid"));
  const int port = record["port"].get<int>();
  ASSERT_EQ(::kill(static_cast<pid_t>(record["pid"].get<std::int64_t>()), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return RawWireClient::refused(port); }));

  const auto status = daemon.vorna({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "Vorna is not running.\n"
                        "     (a leftover record at data/vorna/runtime/.vorna_daemon.json points at nothing)\n"
                        "     Store    data/vorna/db/vorna_memory.db\n"
                        "Start it with 'vorna start'.\n");
  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "[ok] Vorna was not running; a leftover record was cleared.\n");
  EXPECT_THAT(daemon.vorna({"status"}).out, Not(HasSubstr("leftover")));
}

// A peer that answers every request, "shutdown" included, and keeps
// running; it writes its own discovery record, with its pid or without.
constexpr const char* kStubbornPeer = R"(
import json, os, socket, sys
path, with_pid = sys.argv[1], sys.argv[2] == "pid"
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
record = {"host": "127.0.0.1", "port": s.getsockname()[1], "auth_token": "tok"}
if with_pid:
    record["pid"] = os.getpid()
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path + ".tmp", "w") as f:
    f.write(json.dumps(record))
os.replace(path + ".tmp", path)
while True:
    c, _ = s.accept()
    c.makefile("rb").readline()
    c.sendall(b'{"id": 1, "result": {"alive": true}}\n')
    c.close()
)";

TEST(LauncherTest, ADaemonThatIgnoresShutdownIsStoppedByItsPidOrReported) {
  struct Case {
    const char* name;
    bool with_pid;
    int code;
  };
  for (const Case& c : {Case{"with pid", true, 0}, Case{"without pid", false, 1}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const launcher::Paths paths = launcher::resolve_paths((dir / "data").string());
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-c", kStubbornPeer, paths.discovery_path.string(),
                    c.with_pid ? "pid" : "none"};
    ChildProcess peer(options);
    ASSERT_TRUE(eventually([&] { return launcher::probe(paths).has_value(); }));

    std::ostringstream out, err;
    launcher::Launcher launcher = launcher::Launcher::process();
    launcher.out = &out;
    launcher.err = &err;
    launcher.timing.stop_timeout_s = 0.5;
    EXPECT_EQ(launcher::stop(paths.data_dir.string(), launcher), c.code);
    EXPECT_EQ(out.str(), "");
    if (c.with_pid) {
      EXPECT_EQ(peer.wait(), -SIGTERM);
      EXPECT_EQ(err.str(), "[warning] Vorna did not answer, so it was stopped abruptly. Nothing is lost: memories "
                           "are written as they are made.\n");
      EXPECT_FALSE(fs::exists(paths.discovery_path));
    } else {
      EXPECT_FALSE(peer.poll().has_value());
      EXPECT_EQ(err.str(), "[error] could not stop Vorna (process None). See " + paths.log_path.string() + ".\n");
      EXPECT_TRUE(fs::exists(paths.discovery_path));
    }
  }
}

TEST(LauncherTest, TheDefaultProviderRemembersAndRecallsThroughTheDaemon) {
  VornaDaemon daemon(VORNA_PROGRAM);
  daemon.start();
  const Json stored = daemon.call("sdk_remember", {{"content", "the heron nests by the old mill"}});
  ASSERT_TRUE(stored["result"].contains("node_id")) << json_dump(stored);
  daemon.call("sdk_remember", {{"content", "quarterly report is due on friday"}});
  const Json recalled = daemon.call("sdk_recall", {{"query", "heron nests"}, {"limit", 5}})["result"];
  ASSERT_TRUE(recalled.contains("nodes")) << json_dump(recalled);
  EXPECT_GE(recalled["returned"].get<int>(), 1);
  bool found = false;
  for (const auto& node : recalled["nodes"]) found = found || node.value("node_id", "") == stored["result"]["node_id"];
  EXPECT_TRUE(found) << json_dump(recalled);
  const Json status = daemon.call("sdk_status")["result"];
  EXPECT_EQ(status["embedding_model"], "all-MiniLM-L6-v2") << json_dump(status);
  EXPECT_EQ(daemon.stop().out, "[ok] Vorna is stopped.\n");
}

}  // namespace
}  // namespace vorna
