// `vorna start`, `vorna status` and `vorna stop` as a user runs them: the
// real programs in a temporary working directory, at a terminal or not,
// offline with the fixture models. No test reaches the network.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_tree.h"
#include "fake_daemon.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/fd.h"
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

// Matches may overlap, because the search resumes one character after the last hit: "aa" in "aaa"
// counts as 2. An empty `part` matches at each position and the end, giving the length plus one.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits, without a fixed sleep, until `done` holds; false after a minute.
template <class Done>
bool eventually(Done done) {
  // The steady clock keeps the limit unaffected by changes to the system time. It is checked only
  // after `done` has failed, so `done` runs at least once, and a slow call to it can overrun the
  // minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(LauncherTest, FirstStartAtATerminalThenStatusASecondStartAndStop) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  {
    PtyChild pty({testing::built(VORNA_PROGRAM), "start"}, daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
    // Each prompt is awaited before its answer is typed, and ASSERT ends the test at the first one
    // missing, so the dialogue cannot get out of step.
    ASSERT_TRUE(pty.expect("New storage passphrase (hidden): ")) << pty.output();
    pty.send(std::string(DAEMON_PASSPHRASE) + "\n");
    ASSERT_TRUE(pty.expect("Confirm passphrase: ")) << pty.output();
    pty.send(std::string(DAEMON_PASSPHRASE) + "\n");
    ASSERT_TRUE(pty.expect("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:")) << pty.output();
    ASSERT_TRUE(pty.expect("Starting Vorna...")) << pty.output();
    ASSERT_TRUE(pty.expect("[ok] Vorna is running.")) << pty.output();
    EXPECT_EQ(pty.wait(), 0) << pty.output();
    // A terminal turns each line feed into carriage return plus line feed, hence "\r\n" here and
    // plain "\n" in the piped `status` output below.
    EXPECT_THAT(pty.output(), HasSubstr("     Store    data/vorna/db/vorna_memory.db\r\n"));
    // The output holds whatever the terminal showed, so a passphrase echoed at either prompt would
    // turn up in it.
    EXPECT_THAT(pty.output(), Not(HasSubstr(DAEMON_PASSPHRASE)));
  }
  // A missing record becomes an empty object, so the next line fails as an ordinary assertion
  // instead of reading an empty optional.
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
  // Each launch writes one such heading to the log, so a single one shows that the second `start`
  // found the running daemon and launched no other.
  EXPECT_EQ(count_of(testing::read_file(daemon.log_path()), "=== vorna start "), 1u);

  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "[ok] Vorna is stopped.\n");
  EXPECT_FALSE(fs::exists(daemon.discovery_path()));
  // The exit status answers the question too: 0 while the daemon runs, as checked above, and 1
  // once it is stopped.
  EXPECT_EQ(daemon.vorna({"status"}).status, 1);
}

TEST(LauncherTest, RestartsUnlockAtATerminalOrFromTheEnvironment) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  // One memory is stored before the first stop, so the "Memories 1" after each restart proves that
  // the same store was unlocked rather than a new one made.
  const Json stored = daemon.call("sdk_remember", {{"content", "the heron nests by the old mill"}});
  ASSERT_TRUE(stored["result"].contains("node_id")) << json_dump(stored);
  ASSERT_EQ(daemon.stop().status, 0);
  {
    PtyChild pty({testing::built(VORNA_PROGRAM), "start"}, daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
    // The capital S matters: the first-boot prompt reads "New storage passphrase", so this text
    // cannot match it, and a start that took the store for a new one would fail here.
    ASSERT_TRUE(pty.expect("Storage passphrase (hidden): ")) << pty.output();
    pty.send(std::string(DAEMON_PASSPHRASE) + "\n");
    ASSERT_TRUE(pty.expect("[ok] Vorna is running.")) << pty.output();
    EXPECT_EQ(pty.wait(), 0);
    EXPECT_THAT(pty.output(), Not(HasSubstr("RECOVERY")));
    EXPECT_THAT(pty.output(), Not(HasSubstr("Confirm")));
  }
  EXPECT_THAT(daemon.vorna({"status"}).out, HasSubstr("     Memories 1\n"));
  ASSERT_EQ(daemon.stop().status, 0);

  // Unlike the start above, this one has no terminal to ask at; it must find the passphrase in its
  // environment and print no prompt.
  const auto quiet = daemon.vorna({"start"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.out, Not(HasSubstr("passphrase")));
  EXPECT_THAT(quiet.out, HasSubstr("[ok] Vorna is running."));
  EXPECT_THAT(daemon.vorna({"status"}).out, HasSubstr("     Memories 1\n"));
}

TEST(LauncherTest, AWrongTypedPassphraseShowsTheDaemonsRefusal) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  ASSERT_EQ(daemon.stop().status, 0);
  PtyChild pty({testing::built(VORNA_PROGRAM), "start"}, daemon.env({"VORNA_STORAGE_PASSWORD"}), daemon.cwd());
  ASSERT_TRUE(pty.expect("Storage passphrase (hidden): ")) << pty.output();
  pty.send("not the passphrase at all\n");
  // Two exit codes are in play: 3 is the daemon's own, quoted in the message, while the launcher
  // itself ends with 1, as checked below.
  ASSERT_TRUE(pty.expect("[error] Vorna did not start (exit code 3).")) << pty.output();
  ASSERT_TRUE(pty.expect("the passphrase given is not this store's")) << pty.output();
  ASSERT_TRUE(pty.expect("[note] full log: data/vorna/runtime/vorna-server.log")) << pty.output();
  EXPECT_EQ(pty.wait(), 1);
  EXPECT_FALSE(daemon.record().has_value());
  // Only this launch's lines: the first launch's listening line is not shown.
  EXPECT_THAT(pty.output(), Not(HasSubstr("listening on")));
}

TEST(LauncherTest, AKilledDaemonLeavesARecordThatStopClears) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("pid"));
  const int port = record["port"].get<int>();
  // SIGKILL cannot be caught, so the daemon gets no chance to remove its discovery record, which
  // is the leftover this test needs.
  ASSERT_EQ(::kill(static_cast<pid_t>(record["pid"].get<std::int64_t>()), SIGKILL), 0);
  // kill() returns before the process is necessarily gone. Waiting until the port refuses
  // connections keeps the `status` below from meeting a listener that is still closing.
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
  // `status` only reports the leftover, while `stop` removes it; a second `status` without the
  // remark confirms that.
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

// The peer says yes to "shutdown" and stays up, so `stop` has to fall back on the pid in the
// record. With a pid it ends the process and returns 0; without one it can only report failure and
// return 1.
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
    // The peer listens before it moves its finished record into place, so once a probe succeeds
    // the record is complete and the port is open. Calling `stop` earlier could find no record at
    // all.
    ASSERT_TRUE(eventually([&] { return launcher::probe(paths).has_value(); }));

    std::ostringstream out, err;
    // `stop` runs inside the test process here, not as a separate program, so its streams can be
    // captured and its timing shortened.
    launcher::Launcher launcher = launcher::Launcher::process();
    launcher.out = &out;
    launcher.err = &err;
    // The peer will not leave by itself, so the whole stop timeout is waited out; half a second
    // keeps the test short.
    launcher.timing.stop_timeout_s = 0.5;
    EXPECT_EQ(launcher::stop(paths.data_dir.string(), launcher), c.code);
    EXPECT_EQ(out.str(), "");
    if (c.with_pid) {
      // A child ended by a signal is reported as the negative signal number, so this shows that
      // SIGTERM ended the peer and not an exit of its own.
      EXPECT_EQ(peer.wait(), -SIGTERM);
      EXPECT_EQ(err.str(), "[warning] Vorna did not answer, so it was stopped abruptly. Nothing is lost: memories "
                           "are written as they are made.\n");
      EXPECT_FALSE(fs::exists(paths.discovery_path));
    } else {
      // No exit status yet means the peer still runs. Its record must then stay, since it still
      // describes a live listener.
      EXPECT_FALSE(peer.poll().has_value());
      EXPECT_EQ(err.str(), "[error] could not stop Vorna (process None). See " + paths.log_path.string() + ".\n");
      EXPECT_TRUE(fs::exists(paths.discovery_path));
    }
  }
}

// Sends `bytes` a byte every `pause_ms` until the server closes the
// connection (at most `rounds` rounds); whether it closed it without an
// answer.
bool closed_while_trickling(RawWireClient& client, const std::string& bytes, int pause_ms, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    pollfd p{client.fd(), POLLIN, 0};
    // poll() serves as the pause between bytes and also as the watch for the server: it returns
    // early on data, a close or an error, and closed_by_server() then tells a bare close from an
    // answer.
    if (::poll(&p, 1, pause_ms) > 0) return client.closed_by_server();
    try {
      // The bytes repeat from the start when they run out: with the ten characters used below,
      // round 10 sends the first one again. `bytes` must not be empty, as its size is the divisor.
      client.send(bytes.substr(static_cast<std::size_t>(i) % bytes.size(), 1));
    } catch (const Error&) {
      // The server may close between the poll and the send, which makes the send throw; that
      // counts as a close to be examined, not as a test error.
      return client.closed_by_server();
    }
  }
  return false;
}

// Whether a connection is still open, with nothing to read.
bool still_waiting(const RawWireClient& client) {
  // With a zero timeout poll() returns at once. A close by the server also makes the socket
  // readable, so a result of 0 means both that nothing arrived and that the connection was not
  // ended.
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Silent sockets and a slowloris beside the real daemon: the owner's
// requests, `vorna status` and `vorna stop` still get through, the
// trickling connection is closed at the first-request deadline, and the
// record stays until the daemon itself goes.
TEST(LauncherTest, SilentAndTricklingConnectionsNeverKeepTheOwnerOut) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  // The connections stay open as long as the returned vector lives, so the caller's variable sets
  // how long the siege lasts.
  const auto siege = [&] {
    std::vector<std::unique_ptr<RawWireClient>> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<RawWireClient>(port));
    return idle;
  };
  {
    const auto idle = siege();
    EXPECT_EQ(daemon.call("ping")["result"]["alive"], true);
    // The newest silent socket still waits: the ping did not need their
    // deadline to pass.
    EXPECT_TRUE(still_waiting(*idle.back()));
    const auto status = daemon.vorna({"status"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_THAT(status.out, ::testing::StartsWith("Vorna is running.\n"));
    EXPECT_TRUE(fs::exists(daemon.discovery_path()));
  }
  {
    // One byte every half second, never a line feed: closed unanswered at
    // the deadline (5 s), long before the rounds run out.
    RawWireClient slow(port, 60.0);
    // 60 rounds of 500 ms allow 30 s. With the deadline at 5 s, the close is due after about ten
    // rounds, so running out of rounds means that the deadline was not kept.
    EXPECT_TRUE(closed_while_trickling(slow, "{\"id\": 1, ", 500, 60));
    EXPECT_EQ(daemon.call("ping")["result"]["alive"], true);
  }
  // A fresh set of silent sockets is held until the end of the test, so `stop` has to work while
  // they are all still connected.
  const auto idle = siege();
  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "[ok] Vorna is stopped.\n");
  EXPECT_FALSE(fs::exists(daemon.discovery_path()));
}

// The daemon's end of the loopback connection from `client_port` to
// `port`: the bytes it has not read yet, from the kernel's socket table;
// nothing when the connection is not listed.
std::optional<long> unread_by_server(int port, int client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[64], remote[64];
  unsigned state = 0;
  unsigned long tx = 0, rx = 0;
  while (std::getline(table, line)) {
    // The skipped slot number does not count as a conversion, so a good row yields 5. The width of
    // 63 leaves room for the terminator in the 64-byte buffers.
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) continue;
    const std::string l(local), r(remote);
    // The table writes addresses as hexadecimal IP and port, so "0100007F:1F90" gives port 8080.
    const auto port_of = [](const std::string& address) {
      return static_cast<int>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    // A loopback connection is listed twice, once for each end. Requiring the server's port on the
    // local side picks the daemon's end, whose receive queue is the one wanted.
    if (port_of(l) == port && port_of(r) == client_port) return static_cast<long>(rx);
  }
  return std::nullopt;
}

// The line bound of the real daemon: a buffer of exactly 4 MiB still takes
// one more chunk, and a line feed in it is answered.
TEST(LauncherTest, TheDaemonAnswersALineEndingInTheChunkAfterTheLimit) {
  constexpr std::size_t LIMIT = 4194304;
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const std::string token = record["auth_token"].get<std::string>();
  // Both lines fill the buffer to the limit first. With 4096 bytes to follow, the line feed is the
  // last byte of the next chunk and is answered; with 4097 it falls one byte beyond, and the
  // connection is closed instead.
  for (const auto& [after_pause, answered] : {std::pair<std::size_t, bool>{4096, true}, {4097, false}}) {
    SCOPED_TRACE(after_pause);
    RawWireClient client(port, 60.0);
    std::string text = R"({"id": 7, "method": "ping", "auth_token": ")" + token + R"(", "pad": ")";
    // The padding makes the line exactly LIMIT + after_pause bytes: the 3 closing characters
    // (quote, brace, line feed) are what the 1 and the 2 subtracted here leave room for.
    text += std::string(LIMIT + after_pause - 1 - text.size() - 2, 'x') + "\"}\n";
    ASSERT_EQ(text.size(), LIMIT + after_pause);
    client.send(std::string_view(text).substr(0, LIMIT));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The client's own port, chosen by the kernel, is what identifies this connection in the
    // socket table.
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    // The rest may go out only after the daemon has read all of the first part. Otherwise the two
    // parts could be read together, and the chunk boundary under test would move.
    ASSERT_TRUE(eventually([&] {
      int unsent = -1;
      ::ioctl(client.fd(), SIOCOUTQ, &unsent);
      // Nothing may be left in the client's send queue or in the daemon's receive queue. A failed
      // ioctl leaves -1 and an unlisted connection gives nullopt; neither equals 0, so the wait
      // goes on.
      return unsent == 0 && unread_by_server(port, ntohs(local.sin_port)) == 0L;
    }));
    client.send(std::string_view(text).substr(LIMIT));
    if (answered) {
      EXPECT_EQ(client.read_json()["id"], 7);
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// A daemon that holds its store but does not answer (stopped here with
// SIGSTOP): status and start say so and keep its record, start spawns
// nothing, stop sends SIGTERM and keeps the record while the process
// still holds the store; once it may run again it goes by itself.
TEST(LauncherTest, ADaemonThatDoesNotAnswerKeepsItsRecord) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("pid"));
  const auto pid = static_cast<pid_t>(record["pid"].get<std::int64_t>());
  // A stopped process keeps its open files and its listening socket, so the kernel still accepts
  // connections for it while no request gets an answer.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Resumes the daemon even when an ASSERT leaves the test early. Being declared after `daemon`,
  // it is destroyed first, so the process can run again by the time `daemon` is torn down.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  const std::string found = "process " + std::to_string(pid) + " is running and holds the store";

  const auto status = daemon.vorna({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "Vorna does not answer, but " + found + ".\n"
                        "     Record   data/vorna/runtime/.vorna_daemon.json\n"
                        "     Store    data/vorna/db/vorna_memory.db\n"
                        "     Log      data/vorna/runtime/vorna-server.log\n"
                        "Try again in a moment, or stop it with 'vorna stop'.\n");
  const auto start = daemon.vorna({"start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "[error] Vorna does not answer, but " + found +
                           "; its record data/vorna/runtime/.vorna_daemon.json is kept. Check on it with 'vorna "
                           "status', or stop it with 'vorna stop'.\n");
  EXPECT_EQ(count_of(testing::read_file(daemon.log_path()), "=== vorna start "), 1u);
  EXPECT_TRUE(fs::exists(daemon.discovery_path()));

  std::ostringstream out, err;
  launcher::Launcher launcher = launcher::Launcher::process();
  launcher.out = &out;
  launcher.err = &err;
  // The frozen daemon lets every wait run to its end, so the timeouts are cut to a second or less.
  launcher.timing.first_probe_timeout_s = 1.0;
  launcher.timing.call_timeout_s = 1.0;
  launcher.timing.stop_timeout_s = 1.0;
  launcher.timing.stop_probe_timeout_s = 0.5;
  EXPECT_EQ(launcher::stop(daemon.data_dir().string(), launcher), 1);
  EXPECT_THAT(err.str(), HasSubstr("[warning] Vorna does not answer, but " + found + "; asking it to stop.\n"));
  EXPECT_THAT(err.str(), HasSubstr("[error] Vorna (process " + std::to_string(pid) +
                                   ") was told to stop but still holds its store."));
  EXPECT_TRUE(fs::exists(daemon.discovery_path()));

  // The SIGTERM sent by `stop` stayed pending while the process was stopped; SIGCONT lets it be
  // delivered, and the daemon then shuts down.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Signal 0 sends nothing and only checks that the pid exists. The call fails once the process
  // has ended and been reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  // No launcher command ran since the daemon resumed, so it was the daemon itself that removed the
  // record.
  EXPECT_FALSE(fs::exists(daemon.discovery_path()));
  EXPECT_THAT(daemon.vorna({"status"}).out, ::testing::StartsWith("Vorna is not running.\n"));
}

// A listener that answers with an endless line: `vorna status` reads a
// bounded amount of it, counts it as no daemon and ends.
TEST(LauncherTest, StatusEndsBesideAnEndlessAnswer) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  // The limit is 4 GiB, far more than `status` should take in. The shift is done in size_t because
  // 1 << 32 would overflow an int.
  testing::EndlessAnswer endless(std::size_t{1} << 32);
  fs::create_directories(daemon.discovery_path().parent_path());
  testing::write_file(daemon.discovery_path(),
                      json_dump(Json{{"host", "127.0.0.1"}, {"port", endless.port()}, {"auth_token", "t"}}));
  const auto status = daemon.vorna({"status"}, {}, 120.0);
  EXPECT_EQ(status.status, 1) << "still reading when killed: " << (status.status == -1000);
  EXPECT_THAT(status.out, ::testing::StartsWith("Vorna is not running.\n"));
  // At least 64 MiB (67108864 bytes) went out, so `status` gave up because of the amount it read
  // and not at the first odd bytes.
  EXPECT_GE(endless.sent(), std::size_t{64} << 20);
  fs::remove(daemon.discovery_path());
}

TEST(LauncherTest, TheDefaultProviderRemembersAndRecallsThroughTheDaemon) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  const Json stored = daemon.call("sdk_remember", {{"content", "the heron nests by the old mill"}});
  ASSERT_TRUE(stored["result"].contains("node_id")) << json_dump(stored);
  daemon.call("sdk_remember", {{"content", "quarterly report is due on friday"}});
  const Json recalled = daemon.call("sdk_recall", {{"query", "heron nests"}, {"limit", 5}})["result"];
  ASSERT_TRUE(recalled.contains("nodes")) << json_dump(recalled);
  EXPECT_GE(recalled["returned"].get<int>(), 1);
  bool found = false;
  // The memory may stand anywhere among the results, as no rank is promised here. A node without
  // an id compares as an empty string instead of throwing.
  for (const auto& node : recalled["nodes"]) found = found || node.value("node_id", "") == stored["result"]["node_id"];
  EXPECT_TRUE(found) << json_dump(recalled);
  const Json status = daemon.call("sdk_status")["result"];
  EXPECT_EQ(status["embedding_model"], "all-MiniLM-L6-v2") << json_dump(status);
  EXPECT_EQ(daemon.stop().out, "[ok] Vorna is stopped.\n");
}

// scripts/wire-call without a daemon to answer: no discovery file, or one
// left behind by a daemon that is gone. One line says so, and the exit
// status is 1; no traceback.
TEST(WireCallScriptTest, WithoutADaemonItSaysSoInOneLine) {
  // A port nobody listens on: taken, then given back.
  int closed_port = 0;
  {
    // The socket is bound but never listens, and it is closed at the end of this block, so
    // connecting to its port afterwards is refused.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, which asks the kernel for a free one; getsockname() below
    // then tells which it chose.
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
  }
  // A data directory named with a space: each hint works as typed.
  TempDir dir;
  const std::filesystem::path data = dir / "my data";
  const std::string quoted = "'" + data.string() + "'";
  struct Case {
    const char* name;
    std::string discovery;  // empty: no file
    std::string says;
    std::string hint;
  };
  // The cases go from no file, through a well-formed record whose port is closed and JSON cut off
  // in the middle, to valid JSON without "auth_token". The last must be reported as a bad record,
  // not as a failed connection.
  const Case cases[] = {
      {"no discovery file", "", "no daemon runs for ", "start one with: vorna start --data-dir " + quoted + ")"},
      {"a daemon that is gone",
       "{\"host\": \"127.0.0.1\", \"port\": " + std::to_string(closed_port) + ", \"auth_token\": \"ab\"}",
       "no daemon answers at 127.0.0.1:" + std::to_string(closed_port), "vorna status --data-dir " + quoted},
      {"an unreadable discovery file", "{\"host\": ",
       "cannot read the discovery file " + (data / "runtime" / ".vorna_daemon.json").string() +
           ": it is not the record a daemon writes",
       "vorna start --data-dir " + quoted},
      {"a discovery record without its token", "{\"host\": \"127.0.0.1\", \"port\": 1}",
       "cannot read the discovery file ", "it lacks the daemon's host, port or token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data directory, so the discovery file of the case before
    // cannot leak into it.
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    if (!c.discovery.empty()) {
      std::filesystem::create_directories(data / "runtime");
      std::ofstream(data / "runtime" / ".vorna_daemon.json") << c.discovery;
    }
    const ProcessResult run = run_process(
        {(testing::source_tree() / "scripts" / "wire-call").string(), data.string(), "sdk_status", "{}"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::StartsWith("wire-call: " + c.says)) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.hint));
    // "Expecting value" is the wording of Python's JSON parser; the script must put the problem in
    // its own words.
    EXPECT_THAT(run.err, Not(HasSubstr("Expecting value")));
    // Exactly one line feed means that the message, hint included, is a single finished line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("Traceback")));
  }
}

}  // namespace
}  // namespace vorna
