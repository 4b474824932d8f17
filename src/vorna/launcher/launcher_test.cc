/*
 * Runs the launcher's start, stop, status and unlock steps against fake daemons on loopback ports,
 * real child processes and stores in temporary directories, and compares exit codes and printed
 * text. TestLauncher swaps the launcher's streams, clock, sleep, prompt and daemon command, so a
 * wait of minutes passes at once unless a test asks for real time. Launcher and fake daemon meet
 * through the discovery record, which a test writes itself or has a shell script copy into place
 * as a starting daemon would. Interrupt requests outlive the call that meets them, so tests that
 * raise one reset it before going on.
 */
#include "vorna/launcher/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_daemon.h"
#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/base/env.h"
#include "vorna/launcher/memory_client.h"
#include "vorna/base/fd.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/unlock.h"

namespace vorna::launcher {
namespace {

namespace fs = std::filesystem;
using vorna::testing::EndlessAnswer;
using vorna::testing::FakeDaemon;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorna::testing::read_file;
using vorna::testing::TempDir;
using vorna::testing::write_file;

// Long enough for the first boot's rule of at least 8 characters, so a store can be set up with
// it; ARefusedFirstBootPrintsOnlyTheRefusal breaks that rule on purpose.
constexpr const char* kPass = "correct horse battery";

// A daemon that answers every method with a result.
FakeDaemon::Answer answers_everything() {
  // "shutdown" gets the same answer as "ping" and changes nothing, so this also plays a daemon
  // that ignores a request to stop.
  return [](const Json&) { return FakeDaemon::result(Json{{"alive", true}}); };
}

// A loopback port where nothing listens.
int closed_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, which makes bind pick a free one. The socket never
  // listens and is closed on return, so a connection to the port is refused at once instead of
  // timing out.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname writes the port that bind chose back into `addr`, in network byte order; hence the
  // ntohs below.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Takes any JSON value, not just an object, so that tests can also plant a file that parses but is
// no record. The directory is made here because many cases begin by wiping the data directory.
void write_record(const Paths& paths, const Json& record) {
  fs::create_directories(paths.discovery_dir);
  write_file(paths.discovery_path, json_dump(record));
}

Json record_for(int port, const std::string& token = "t0k", Json pid = Json(nullptr)) {
  Json r{{"host", "127.0.0.1"}, {"port", port}, {"auth_token", token}};
  // A null pid leaves the member out altogether. A test that wants an explicit null in the file
  // sets it on the returned object.
  if (!pid.is_null()) r["pid"] = pid;
  return r;
}

// Writes one metadata row, making the database and its table when they are missing; an empty
// `value` is stored as SQL NULL. On a fresh path the result is a plain database with this one
// table, which is enough for _store_is_encrypted to look at but is no store that could be
// unlocked.
void set_meta(const fs::path& db_path, const std::string& key, const std::optional<std::string>& value) {
  fs::create_directories(db_path.parent_path());
  auto conn = storage::Connection::open(db_path.string(), 5.0);
  conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
  conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", storage::sql_params(key, value));
}

// A launcher on string streams, a fake clock whose sleep moves it, a prompt
// that answers from a script and no daemon program.
struct TestLauncher {
  std::ostringstream out, err;
  FakeClock clock;
  // The prompt's answer; while it is empty the prompt gives nothing, as when the user enters no
  // passphrase.
  std::optional<std::string> typed;
  // One entry for each time the prompt was called, holding its argument: true when a new store's
  // passphrase is asked for, false for a store that is already encrypted. An empty list proves
  // that nobody was asked.
  std::vector<bool> prompts;
  std::vector<std::string> command{"/bin/false"};
  // Declared last, so it is destroyed first, while the streams and the clock that it points to
  // still exist.
  Launcher launcher;

  // The launcher gets pointers to this object's members and lambdas that hold `this`, so a
  // TestLauncher has to stay where it was built and must not be copied or moved.
  TestLauncher() {
    launcher.out = &out;
    launcher.err = &err;
    launcher.clock = &clock;
    // Sleeping moves the fake clock by the same amount, so a loop that waits for a deadline of 180
    // seconds reaches it without any real delay.
    launcher.sleep = [this](double s) { clock.advance(s); };
    launcher.prompt = [this](bool first) -> std::optional<SecureBytes> {
      prompts.push_back(first);
      if (!typed) return std::nullopt;
      // take() is handed a copy, so `typed` keeps its text for a second prompt whatever happens to
      // the argument.
      std::string copy = *typed;
      return SecureBytes::take(copy);
    };
    // Reads `command` when the launcher asks, not now, so a test may set it after construction.
    launcher.server_command = [this] { return command; };
    launcher.key_command_limits.pause = [](double) {};
  }
  // Real time passes while the launcher waits (for a child to end).
  void sleep_for_real() {
    // On the fake clock a deadline would run out before a child process had done anything. Here
    // the launcher's time is real, and a sleep of any requested length is a nap of 10 ms, so a
    // test ends soon after the child does.
    launcher.clock = &system_clock();
    launcher.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  }
};

// Every variable that steers the launcher's secrets, cleared for a test.
class LauncherTest : public ::testing::Test {
 protected:
  // A passphrase or key command in the environment of whoever runs the tests would change which
  // prompts appear and which stores get encrypted.
  void SetUp() override {
    for (const char* name : {"VORNA_STORAGE_PASSWORD", "VORNA_STORAGE_KEY_SOURCE", "VORNA_STORAGE_KEY_COMMAND",
                             "VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY", "VORNA_ALLOW_PLAINTEXT"}) {
      _env.unset(name);
    }
  }
  TempDir _dir;
  ScopedEnv _env;
  // Built from `_dir`, so it has to be declared after it. The directory "data" does not exist yet
  // at this point; tests make what they need below it.
  Paths _paths = resolve_paths((_dir / "data").string());
};

// ---- layout, discovery, probe, wire client -------------------------------------

TEST(ResolvePathsTest, LaysOutTheDataDirectoryAsWritten) {
  struct Case {
    std::optional<std::string> given;
    std::string data_dir;
  };
  // An absent and an empty argument both give the default. Anything else is kept letter by letter:
  // no home directory for "~", no trimmed slash, no folding of "a/../b".
  const Case cases[] = {
      {std::nullopt, "data/vorna"}, {"", "data/vorna"}, {"~/mem", "~/mem"}, {"/abs/x/", "/abs/x/"}, {"a/../b", "a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("<none>"));
    const Paths p = resolve_paths(c.given);
    EXPECT_EQ(p.data_dir.string(), c.data_dir);
    EXPECT_EQ(p.db_path, fs::path(c.data_dir) / "db" / "vorna_memory.db");
    EXPECT_EQ(p.discovery_path, fs::path(c.data_dir) / "runtime" / ".vorna_daemon.json");
    EXPECT_EQ(p.log_path, fs::path(c.data_dir) / "runtime" / "vorna-server.log");
  }
  EXPECT_EQ(resolve_paths().db_path.string(), "data/vorna/db/vorna_memory.db");
  EXPECT_EQ(resolve_paths(), resolve_paths(""));
}

TEST_F(LauncherTest, BadDiscoveryFilesAreNoRecordAndAreNeverProbed) {
  FakeDaemon daemon(answers_everything());
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    bool is_record;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"empty", "", false},
      {"not UTF-8", "{\"host\": \"\xff\"}", false},
      {"an array", "[1, 2]", false},
      {"half an object", "{\"port\": ", false},
      {"an empty object", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a file left by the case before would make "no file" untrue.
    fs::remove_all(_paths.discovery_dir);
    if (c.bytes) {
      fs::create_directories(_paths.discovery_dir);
      write_file(_paths.discovery_path, *c.bytes);
    }
    EXPECT_EQ(read_discovery(_paths).has_value(), c.is_record);
    // Even "{}", which is a record, is not answered for: it names no port, so there is nobody to
    // ask. The running daemon is there to show that no request was sent.
    EXPECT_FALSE(probe(_paths, 1.0).has_value());
  }
  EXPECT_TRUE(daemon.lines().empty());
}

TEST(ConnectionValuesTest, EmptyMembersTakeDefaultsAndPortsAreWholeNumbers) {
  struct Case {
    const char* record;
    std::string host;
    int port;
    std::string token;
  };
  // The first four cases run through the kinds of empty value, which count as if the member were
  // missing. The others show the conversions: blanks around digits are ignored, 8123.9 loses its
  // fraction, and the number 127 as a host becomes the text "127".
  const Case cases[] = {
      {R"({})", "127.0.0.1", 0, ""},
      {R"({"host": null, "port": null, "auth_token": null})", "127.0.0.1", 0, ""},
      {R"({"host": "", "port": 0, "auth_token": false})", "127.0.0.1", 0, ""},
      {R"({"host": [], "port": "", "auth_token": {}})", "127.0.0.1", 0, ""},
      {R"({"host": "localhost", "port": 8123, "auth_token": "ab"})", "localhost", 8123, "ab"},
      {R"({"port": "8123"})", "127.0.0.1", 8123, ""},
      {R"({"port": " 8123\n"})", "127.0.0.1", 8123, ""},
      {R"({"port": 8123.9})", "127.0.0.1", 8123, ""},
      {R"({"host": 127, "auth_token": 12})", "127", 0, "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const ConnectionValues v = connection_values(json_parse(c.record));
    EXPECT_EQ(v.host, c.host);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.token, c.token);
  }
  // Text is stricter than a number: "81.5" is refused though 8123.9 above was cut to 8123, the
  // same split as in Python's int(). The parse sits inside EXPECT_THROW, so a value that the
  // parser itself refuses would pass as well.
  for (const char* bad : {R"({"port": "abc"})", R"({"port": "81.5"})", R"({"port": [1]})", R"({"port": 70000})",
                          R"({"port": -1})", R"({"port": Infinity})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(connection_values(json_parse(bad)), Error);
  }
}

TEST_F(LauncherTest, ProbeAnswersTheRecordOnlyWhenPingHasAResult) {
  FakeDaemon daemon([](const Json& request) -> std::optional<std::string> {
    // Plays the token check of a daemon. The refusal is a well-formed answer with an "error"
    // member, which probe has to tell apart from a "result".
    if (request.value("auth_token", "") != "good") {
      return R"({"id": 1, "error": {"code": -4, "message": "Authentication required"}})" "\n";
    }
    return FakeDaemon::result(Json{{"alive", true}});
  });
  // Returning nothing keeps the connection open without an answer, so the caller runs into its own
  // time-out.
  FakeDaemon silent([](const Json&) { return std::nullopt; });
  struct Case {
    const char* name;
    Json record;
    bool answers;
  };
  const Case cases[] = {
      {"running", record_for(daemon.port(), "good"), true},
      {"port as text", Json{{"port", std::to_string(daemon.port())}, {"auth_token", "good"}}, true},
      {"port abc", Json{{"port", "abc"}, {"auth_token", "good"}}, false},
      {"refused token", record_for(daemon.port(), "bad"), false},
      {"left by a dead daemon", record_for(closed_port(), "good"), false},
      {"accepts and never answers", record_for(silent.port(), "good"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(_paths, c.record);
    // The 0.3 s limit is what ends the case with the silent daemon; the other cases are decided by
    // an answer, a refused connection or a bad port.
    const auto found = probe(_paths, 0.3);
    EXPECT_EQ(found.has_value(), c.answers);
    if (found) {
      // The caller gets the record as it was written: a port given as text is still text here, and
      // is turned into a number only by connection_values.
      EXPECT_EQ(*found, c.record);
    }
  }
  // The refused token's answer reaches a direct caller unchanged.
  const Json refused = wire_call("127.0.0.1", daemon.port(), "bad", "ping");
  EXPECT_EQ(refused["error"]["code"], -4);
}

// The token comes before the parameters: the daemon knows the owner's
// connection by it before a large request is in.
TEST(WireCallTest, SendsOneRequestLineInOrder) {
  FakeDaemon daemon(answers_everything());
  wire_call("127.0.0.1", daemon.port(), "tok", "sdk_recall", Json{{"query", "caf\u00e9"}, {"limit", 2}});
  // Without a parameters argument an empty object is sent, and an empty token is still sent as a
  // member.
  wire_call("localhost", daemon.port(), "", "ping");
  ASSERT_EQ(daemon.lines().size(), 2u);
  EXPECT_EQ(daemon.lines()[0],
            R"({"id": 1, "method": "sdk_recall", "auth_token": "tok", "params": {"query": "caf\u00e9", "limit": 2}})");
  EXPECT_EQ(daemon.lines()[1], R"({"id": 1, "method": "ping", "auth_token": "", "params": {}})");
}

TEST(WireCallTest, ReadsTheFirstLineAndRefusesWhatIsUnreadable) {
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> result;  // the "result" member when it works
    std::string error;                  // else the start of the ServiceError
  };
  // In the CR LF case the line is cut at the line feed and keeps its "\r", which JSON allows as
  // trailing white space. In the second case the bytes after the first line feed would not parse,
  // so a result of 8 shows that they were never looked at.
  const Case cases[] = {
      {"no line feed, then closed", R"({"id": 1, "result": 7})", "7", ""},
      {"trailing bytes dropped", "{\"id\": 1, \"result\": 8}\n{\"id\": 2}\ngarbage", "8", ""},
      {"CR LF", "{\"id\": 1, \"result\": 9}\r\n", "9", ""},
      {"closed without a byte", "", std::nullopt, "the engine closed the connection without answering"},
      {"a bare line feed", "\n{\"id\": 1}\n", std::nullopt, "the engine closed the connection without answering"},
      {"a number", "42\n", std::nullopt, "the engine sent something unreadable"},
      {"an array", "[1]\n", std::nullopt, "the engine sent something unreadable"},
      {"not JSON", "{nope\n", std::nullopt, "the engine sent something unreadable: "},
      {"not UTF-8", "{\"r\": \"\xc3\x28\"}\n", std::nullopt, "the engine sent something unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon([&](const Json&) { return c.sent; });
    if (c.result) {
      EXPECT_EQ(json_dump(wire_call("127.0.0.1", daemon.port(), "", "ping")["result"]), *c.result);
      continue;
    }
    try {
      wire_call("127.0.0.1", daemon.port(), "", "ping");
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.error));
      // One message is the beginning of the other, so StartsWith alone could not tell them apart.
      // JSON that is no object must give the bare text; bytes that do not parse add ": " and the
      // parser's reason.
      if (c.error == "the engine sent something unreadable") {
        EXPECT_STREQ(e.what(), c.error.c_str());
      }
    }
  }
}

// The errno in NetworkError lets a caller tell a daemon that is slow (ETIMEDOUT) from one that is
// not there (ECONNREFUSED).
TEST(WireCallTest, NetworkFailuresAreNetworkErrors) {
  FakeDaemon silent([](const Json&) { return std::nullopt; });
  try {
    wire_call("127.0.0.1", silent.port(), "", "ping", Json::object(), 0.2);
    ADD_FAILURE() << "no time-out";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.code(), ETIMEDOUT);
  }
  try {
    wire_call("127.0.0.1", closed_port(), "", "ping");
    ADD_FAILURE() << "not refused";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }
  // Names under .invalid are reserved and never resolve, so this fails in the lookup and no errno
  // is checked.
  EXPECT_THROW(wire_call("no-such-host.invalid", 1, "", "ping"), NetworkError);
}

// An answer without an end is read up to the cap, then refused.
TEST(WireCallTest, AnEndlessAnswerIsRefusedAtTheCap) {
  EndlessAnswer endless;
  try {
    wire_call("127.0.0.1", endless.port(), "", "ping");
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    // 67108864 is 64 * 1024 * 1024, that is 64 MiB. The count of bytes sent, checked below, shows
    // that the reader went on up to the cap and did not give up earlier.
    EXPECT_STREQ(e.what(), "the engine sent more than 67108864 bytes without a line feed");
  }
  EXPECT_GE(endless.sent(), MAX_ANSWER_BYTES);
}

// A process that holds the lock of the store at `db_path` (a write lock
// on the byte the daemon's lock takes) until it is signalled.
ChildProcess lock_holder(const fs::path& db_path) {
  fs::create_directories(db_path.parent_path());
  SpawnOptions options;
  // Mode 'a' creates the file if needed and cuts nothing off an existing one. The lock covers 1
  // byte at offset 1 << 62; a lock may lie far beyond the end of a file, so no data is touched.
  options.argv = {"/usr/bin/python3", "-c",
                  "import fcntl, sys, time\n"
                  "f = open(sys.argv[1], 'a')\n"
                  "fcntl.lockf(f, fcntl.LOCK_EX, 1, 1 << 62, 0)\n"
                  "time.sleep(600)\n",
                  db_path.string()};
  ChildProcess holder(options);
  // Python needs a moment to start and take the lock, so the state is polled for up to 6000 * 10
  // ms, one minute. Without the wait a test could look at the store before it is held.
  for (int i = 0; i < 6000 && StoreLock::state(db_path) != StoreLock::State::HELD; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(StoreLock::state(db_path), StoreLock::State::HELD);
  return holder;
}

// The child is waited for before its pid is used. Until then an ended child stays as a zombie, and
// a signal sent to its pid would still find it.
pid_t gone_pid() {
  SpawnOptions options;
  options.argv = {"/bin/true"};
  ChildProcess child(options);
  child.wait();
  return child.pid();
}

// A record is stale only when its process is gone or nothing holds the
// store; what was found is said.
TEST_F(LauncherTest, ARecordIsStaleOnlyWhenItsProcessIsGoneOrTheStoreIsFree) {
  // The test's own pid stands for a process that is surely running while the check is made.
  const Json alive = static_cast<std::int64_t>(::getpid());
  const std::string me = std::to_string(::getpid());
  const pid_t gone_id = gone_pid();
  const std::string gone = std::to_string(gone_id);
  struct Case {
    const char* name;
    Json pid;  // null: no "pid" member
    enum { NONE, UNLOCKED_FILE, HELD } lock;
    bool stale;
    std::string found;
  };
  // The pid is judged first: when its process is gone the record is stale even though the store is
  // held, here by the test itself. Otherwise the lock decides, so a running process does not save
  // a record whose store is free; its pid may by now belong to something else.
  const Case cases[] = {
      {"running and holding", alive, Case::HELD, false, "process " + me + " is running and holds the store"},
      {"no pid, the store held", Json(nullptr), Case::HELD, false, "a running process holds the store"},
      {"a pid that is text counts as none", Json(me), Case::HELD, false, "a running process holds the store"},
      {"the process gone", Json(gone_id), Case::HELD, true, "process " + gone + " is gone"},
      {"running, no lock file", alive, Case::NONE, true, "nothing holds the store"},
      {"running, a store nothing locks", alive, Case::UNLOCKED_FILE, true, "nothing holds the store"},
      {"no pid, nothing held", Json(nullptr), Case::NONE, true, "nothing holds the store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    // Lives for one turn of the loop, so the lock is released before the next case wipes the data
    // directory.
    std::optional<StoreLock> held;
    if (c.lock == Case::UNLOCKED_FILE) {
      fs::create_directories(_paths.db_path.parent_path());
      write_file(_paths.db_path, "a store nothing locks");
    }
    if (c.lock == Case::HELD) held.emplace(StoreLock::acquire(_paths.db_path));
    Json record = record_for(closed_port(), "t0k", c.pid);
    const RecordCheck check = check_record(_paths, record);
    EXPECT_EQ(check.stale(), c.stale);
    EXPECT_EQ(check.found(), c.found);
    EXPECT_FALSE(fs::exists(_paths.discovery_path));  // nothing written
  }
}

// A daemon that runs and holds its store but does not answer keeps its
// record: start starts nothing, status says what it found.
TEST_F(LauncherTest, ALiveDaemonThatDoesNotAnswerKeepsItsRecord) {
  const StoreLock held = StoreLock::acquire(_paths.db_path);
  // The record names the test's own pid and a port that refuses connections: the process runs, the
  // store is held, and yet no ping is answered.
  write_record(_paths, record_for(closed_port(), "t0k", static_cast<std::int64_t>(::getpid())));
  const std::string found = "process " + std::to_string(::getpid()) + " is running and holds the store";
  const std::string dir_word = shell_word(_paths.data_dir.string());

  TestLauncher s;
  EXPECT_EQ(status(_paths.data_dir.string(), s.launcher), 1);
  EXPECT_EQ(s.out.str(), "Vorna does not answer, but " + found + ".\n     Record   " +
                             _paths.discovery_path.string() + "\n     Store    " + _paths.db_path.string() +
                             "\n     Log      " + _paths.log_path.string() +
                             "\nTry again in a moment, or stop it with 'vorna stop --data-dir " + dir_word + "'.\n");

  TestLauncher t;
  // A passphrase is ready, so the empty list of prompts below shows that start gave up before
  // asking, not that nobody answered.
  t.typed = kPass;
  EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher), 1);
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(), "[error] Vorna does not answer, but " + found + "; its record " +
                             _paths.discovery_path.string() +
                             " is kept. Check on it with 'vorna status --data-dir " + dir_word +
                             "', or stop it with 'vorna stop --data-dir " + dir_word + "'.\n");
  EXPECT_TRUE(t.prompts.empty());
  // _spawn writes its marker to the log before it runs the program, so a missing log means that no
  // launch was even tried.
  EXPECT_FALSE(fs::exists(_paths.log_path));
  EXPECT_TRUE(fs::exists(_paths.discovery_path));
}

// ---- foreground unlock ----------------------------------------------------------

TEST_F(LauncherTest, StoreIsEncryptedOnlyWithANonEmptyWrappedKey) {
  const fs::path db = _dir / "s" / "store.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool encrypted;
  };
  // The row "encrypted" = "true" does not count by itself; what counts is a "wrapped_dek" that is
  // neither NULL nor empty. A missing file, an empty one and one that is no database give false
  // and do not throw.
  const Case cases[] = {
      {"no file", [] {}, false},
      {"empty file", [&] { write_file(db, ""); }, false},
      {"not a database", [&] { write_file(db, std::string(4096, 'x')); }, false},
      {"no metadata table",
       [&] { storage::Connection::open(db.string(), 5.0).exec("CREATE TABLE t (x)"); }, false},
      {"no wrapped key row", [&] { set_meta(db, "encrypted", "true"); }, false},
      {"an empty wrapped key", [&] { set_meta(db, "wrapped_dek", ""); }, false},
      {"a NULL wrapped key", [&] { set_meta(db, "wrapped_dek", std::nullopt); }, false},
      {"a wrapped key", [&] { set_meta(db, "wrapped_dek", "AAAA"); }, true},
  };
  // Each case starts from an empty directory and builds its own file through `make`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db.parent_path());
    fs::create_directories(db.parent_path());
    c.make();
    EXPECT_EQ(_store_is_encrypted(db), c.encrypted);
  }
  // A name with URI characters is a file name, not a query.
  const fs::path odd = _dir / "s" / "a?mode=rw#%41.db";
  // Opened through an SQLite URI without escaping, "?mode=rw" would be read as a query, "#" would
  // start a fragment and "%41" would turn into "A", so a different file would be opened.
  set_meta(odd, "wrapped_dek", "AAAA");
  EXPECT_TRUE(_store_is_encrypted(odd));
}

class PrepareSecretsTest : public LauncherTest {
 protected:
  // A store set up with kPass; its recovery key.
  std::string encrypted_store() {
    // The passphrase is set in a scope of its own and is gone again on return, so a caller's
    // env_snapshot() does not pick it up.
    ScopedEnv env;
    env.set("VORNA_STORAGE_PASSWORD", kPass);
    auto boot = server::open_server_storage(_paths.db_path.string());
    // Closed before returning, so that the launcher under test opens a store nobody else is using.
    boot->backend->close();
    return boot->recovery_key_display.value_or("");
  }
};

TEST_F(PrepareSecretsTest, TheSevenCases) {
  struct Case {
    const char* name;
    bool encrypted;                           // the store holds a wrapped key
    std::optional<std::string> env_password;  // VORNA_STORAGE_PASSWORD
    std::optional<std::string> typed;         // the prompt's answer
    bool recovery;                            // VORNA_RECOVERY_KEY set to the store's key
    int code;
    std::vector<bool> prompts;
    std::optional<std::string> child_password;  // in the child's map afterwards
    std::string banner;                         // "" for none
    bool encrypted_after;
  };
  const std::string first = "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:";
  const std::string rebind = "RECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:";
  // A fresh store with a passphrase is set up here in the foreground, which is why its banner
  // shows up on the launcher's output. For an encrypted store a typed passphrase is handed on
  // unchecked: "wrong but typed" still gives 0 and lands in the child's map. Without any
  // passphrase the launcher also returns 0 and leaves the decision to the daemon, except when
  // recovering, which gives 3.
  const Case cases[] = {
      {"fresh, from the environment", false, kPass, std::nullopt, false, 0, {}, kPass, first, true},
      {"fresh, typed", false, std::nullopt, kPass, false, 0, {true}, kPass, first, true},
      {"fresh, nothing", false, std::nullopt, std::nullopt, false, 0, {true}, std::nullopt, "", false},
      {"fresh, recovering", false, kPass, std::nullopt, true, 0, {}, kPass, first, true},
      {"encrypted, typed", true, std::nullopt, "wrong but typed", false, 0, {false}, "wrong but typed", "", true},
      {"encrypted, recovering", true, kPass, std::nullopt, true, 0, {}, kPass, rebind, true},
      {"encrypted, recovering, nothing", true, std::nullopt, std::nullopt, true, 3, {false}, std::nullopt, "", true},
      {"encrypted, nothing", true, std::nullopt, std::nullopt, false, 0, {false}, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    ScopedEnv env;
    env.unset("VORNA_STORAGE_PASSWORD").unset("VORNA_RECOVERY_KEY");
    // The store has to be made before VORNA_RECOVERY_KEY is set, because its recovery key is the
    // value. A fresh store has none, so any text will do there: the case expects a normal first
    // boot.
    std::string key = c.encrypted ? encrypted_store() : "RECOVERY-KEY-OF-NOTHING";
    if (c.env_password) env.set("VORNA_STORAGE_PASSWORD", *c.env_password);
    if (c.recovery) env.set("VORNA_RECOVERY_KEY", key);
    // Taken after the variables are set, since _prepare_secrets reads this map as the child's
    // environment and edits it in place.
    EnvMap child = env_snapshot();
    TestLauncher t;
    t.typed = c.typed;
    EXPECT_EQ(_prepare_secrets(_paths, child, t.launcher), c.code) << t.err.str();
    EXPECT_EQ(t.prompts, c.prompts);
    if (c.child_password) {
      EXPECT_EQ(child["VORNA_STORAGE_PASSWORD"], *c.child_password);
    } else {
      EXPECT_FALSE(child.contains("VORNA_STORAGE_PASSWORD"));
    }
    if (c.banner.empty()) {
      EXPECT_EQ(t.out.str(), "");
    } else {
      EXPECT_THAT(t.out.str(), HasSubstr(c.banner));
    }
    // Refused: the refusal alone; the recovery variable stays in the unused map.
    EXPECT_EQ(child.contains("VORNA_RECOVERY_KEY"), c.code != 0);
    if (c.code == 3) {
      // No bracket at all means neither an "[error]" nor a "[warning]" prefix: the refusal stands
      // by itself.
      EXPECT_THAT(t.err.str(), Not(HasSubstr("[")));
    }
    EXPECT_EQ(_store_is_encrypted(_paths.db_path), c.encrypted_after);
  }
}

TEST_F(PrepareSecretsTest, RecoveryVariablesLeaveTheChildEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> current, legacy;
    bool recovering;
  };
  // A store that is not encrypted and no passphrase: a recovery without a
  // passphrase applies the plaintext gate, which refuses a fresh store.
  const Case cases[] = {
      {"blank current", "   ", std::nullopt, false},
      {"blank current hides legacy", "   ", "ANY-KEY", false},
      {"empty current falls back to legacy", "", "ANY-KEY", true},
      {"only legacy", std::nullopt, "ANY-KEY", true},
      {"neither", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap child{{"PATH", "/bin"}};
    // An empty current name gives way to the legacy one, while a value of blanks does not: "   "
    // hides "ANY-KEY" and then counts as no key, so nothing is recovered. The two cases with code
    // 3 are those in which the legacy key was taken up.
    if (c.current) child["VORNA_RECOVERY_KEY"] = *c.current;
    if (c.legacy) child["KELO_RECOVERY_KEY"] = *c.legacy;
    TestLauncher t;
    const int code = _prepare_secrets(_paths, child, t.launcher);
    EXPECT_EQ(code, c.recovering ? 3 : 0);
    if (code == 0) {
      // Comparing the whole map shows that both names were removed and that an unrelated variable
      // was left alone.
      EXPECT_EQ(child, (EnvMap{{"PATH", "/bin"}}));
    }
  }
}

TEST_F(PrepareSecretsTest, AFailingKeyCommandFallsBackToThePromptSilently) {
  encrypted_store();
  // Set only after the store exists, so that its setup used the passphrase and not this command,
  // which fails on purpose.
  _env.set("VORNA_STORAGE_KEY_SOURCE", "command").set("VORNA_STORAGE_KEY_COMMAND", "exit 1");
  EnvMap child = env_snapshot();
  TestLauncher t;
  t.typed = kPass;
  EXPECT_EQ(_prepare_secrets(_paths, child, t.launcher), 0);
  // The prompt is asked with false, since the store is already encrypted, and the command's
  // failure must leave no trace on the error stream.
  EXPECT_EQ(t.prompts, std::vector<bool>{false});
  EXPECT_EQ(child["VORNA_STORAGE_PASSWORD"], kPass);
  EXPECT_EQ(t.err.str(), "");
}

// An interrupt at the prompt, or one that the foreground first boot's key
// derivation meets, ends the unlock with its one line and 130: no store is
// set up, nothing is left in the child's environment, and the next unlock
// sets the store up as a first one.
TEST_F(PrepareSecretsTest, AnInterruptAtThePromptOrInTheUnlockEndsItWithNothingSetUp) {
  struct Case {
    const char* name;
    std::optional<std::string> env_password;
    bool at_the_prompt;  // else requested before the foreground boot's derivation
  };
  const Case cases[] = {
      {"a Ctrl-C at the first boot's prompt", std::nullopt, true},
      {"an interrupt in the first boot's key derivation", kPass, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    ScopedEnv env;
    if (c.env_password) env.set("VORNA_STORAGE_PASSWORD", *c.env_password);
    EnvMap child = env_snapshot();
    TestLauncher t;
    t.typed = kPass;
    // A copy of the scripted prompt, taken before it is replaced below; the replacement calls it
    // in the case that is not interrupted at the prompt.
    const server::PromptFn typed = t.launcher.prompt;
    t.launcher.prompt = [&](bool first) {
      // The terminal prompt answers a Ctrl-C so: nothing, and the request.
      if (c.at_the_prompt) {
        request_interrupt(SIGINT);
        return std::optional<SecureBytes>();
      }
      return typed(first);
    };
    // The request is left standing before the call. In this case the passphrase comes from the
    // environment, so no prompt is shown and the key derivation is the first step to notice it.
    if (!c.at_the_prompt) request_interrupt(SIGTERM);
    const int code = _prepare_secrets(_paths, child, t.launcher);
    // Reset before the checks, since the request would otherwise stay pending and cut short the
    // next case and the start that follows the loop.
    reset_interrupt_for_testing();
    EXPECT_EQ(code, INTERRUPTED_STATUS);
    EXPECT_EQ(t.err.str(), "[error] start interrupted before Vorna was started; nothing is running.\n");
    EXPECT_EQ(t.out.str(), "");
    EXPECT_FALSE(_store_is_encrypted(_paths.db_path));
    // The map holds the passphrase just when the environment had already supplied it; the
    // interrupted unlock adds none of its own.
    EXPECT_EQ(child.contains("VORNA_STORAGE_PASSWORD"), c.env_password.has_value());
  }
  // Then a start sets the store up.
  EnvMap child = env_snapshot();
  TestLauncher t;
  t.typed = kPass;
  // This run uses the directory of the last interrupted case without wiping it, so a first boot's
  // banner shows that the interruption left no half-made store behind.
  EXPECT_EQ(_prepare_secrets(_paths, child, t.launcher), 0) << t.err.str();
  EXPECT_THAT(t.out.str(), HasSubstr("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"));
  EXPECT_TRUE(_store_is_encrypted(_paths.db_path));
}

TEST(SleepUnlessInterruptedTest, AnInterruptEndsTheSleep) {
  // Requested before the sleep, and by a signal while it sleeps.
  request_interrupt(SIGINT);
  auto started = std::chrono::steady_clock::now();
  // The request is already there, so the sleep of 60 seconds must end early. The limit of 30
  // seconds is wide enough for a slow machine and still far from the full sleep.
  _sleep_unless_interrupted(60.0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  reset_interrupt_for_testing();

  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = [](int signal_number) { request_interrupt(signal_number); };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  // The signal is aimed at this very thread; one sent to the process could be delivered to the
  // waker and leave the sleep undisturbed.
  const pthread_t sleeper = ::pthread_self();
  std::atomic<bool> slept{false};
  std::thread waker([&] {
    // Until the sleep has ended: a signal that came just before it began is sent again.
    while (!slept.load()) {
      ::pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  started = std::chrono::steady_clock::now();
  _sleep_unless_interrupted(60.0);
  // Set before the join, because the waker goes on sending until it sees this.
  slept.store(true);
  // The waker must have ended before the old handler is put back: a SIGUSR1 arriving under the
  // default action would end the test process.
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(interrupt_requested(), SIGUSR1);
  ::sigaction(SIGUSR1, &before, nullptr);
  reset_interrupt_for_testing();
}

TEST_F(PrepareSecretsTest, AKeyAFirstBootDidNotShowIsShownHereNotIntoTheDaemonsLog) {
  struct Case {
    const char* name;
    std::optional<std::string> env_password;
    std::optional<std::string> typed;
    bool shown;
  };
  // With a passphrase from either source the launcher can decrypt the kept key and show it.
  // Without one it returns 0 all the same, and the key stays in its row for a later start.
  const Case cases[] = {
      {"from the environment", kPass, std::nullopt, true},
      {"typed", std::nullopt, kPass, true},
      {"no passphrase: the daemon refuses, the key stays kept", std::nullopt, std::nullopt, false},
  };
  const std::string row(server::UNSHOWN_RECOVERY_KEY_ROW);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    ScopedEnv env;
    env.unset("VORNA_STORAGE_PASSWORD").unset("VORNA_RECOVERY_KEY");
    // What a first boot cut off between its commit and its banner leaves.
    const std::string key = encrypted_store();
    {
      auto manager = storage::unlock_from_db_metadata(_paths.db_path.string(), crypto::PasswordInput::text(kPass));
      // The key is encrypted by the store's own manager and bound to the names "metadata" and
      // `row`, so that it can be read back from that row as one kept by a first boot.
      set_meta(_paths.db_path, row, manager->encrypt_record(key, "metadata", row));
    }
    if (c.env_password) env.set("VORNA_STORAGE_PASSWORD", *c.env_password);
    EnvMap child = env_snapshot();
    TestLauncher t;
    t.typed = c.typed;
    EXPECT_EQ(_prepare_secrets(_paths, child, t.launcher), 0) << t.err.str();
    EXPECT_EQ(t.out.str().find(key) != std::string::npos, c.shown) << t.out.str();
    if (c.shown) {
      EXPECT_THAT(t.out.str(), HasSubstr("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"));
    }
    // Once shown, the row is deleted, so the key is not shown a second time; if it was not shown,
    // the row has to survive.
    EXPECT_EQ(server::_read_meta(_paths.db_path.string()).rows.count(row), c.shown ? 0u : 1u);
  }
}

// A path where no store of ours can be read is refused as a storage step
// is, with 3, before anyone is asked for a passphrase for it: a damaged
// store would otherwise look like a new one and be asked a new passphrase
// twice. The path is left as it was.
TEST_F(PrepareSecretsTest, AStoreThatCannotBeReadIsRefusedBeforeAnyPrompt) {
  const std::string db = _paths.db_path.string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const Case cases[] = {
      {"a store cut short",
       [&] {
         encrypted_store();
         // The first 8192 bytes still hold the database header, so the file is known as a database
         // with a part missing, and gets a different message from the text file below.
         fs::resize_file(_paths.db_path, 8192);
       },
       db + " is damaged (part of the file is missing or overwritten), so it cannot be read."},
      {"a folder", [&] { fs::create_directories(_paths.db_path); }, db + " is a folder"},
      {"a text file",
       [&] {
         fs::create_directories(_paths.db_path.parent_path());
         write_file(_paths.db_path, "notes, not a store\n");
       },
       db + " is not a Vorna store (it is not a database file)"},
      {"another program's database",
       [&] {
         fs::create_directories(_paths.db_path.parent_path());
         // A sound database, but with a table that is not the store's. The temporary connection is
         // closed at the end of the statement.
         storage::Connection::open(db, 5.0).exec("CREATE TABLE t (x)");
       },
       db + " is not a Vorna store (it is the database of another program, with the table t)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    c.make();
    // A folder has no bytes to compare, so a fixed word stands for it, both here and in the check
    // after the call.
    const std::string before = fs::is_directory(_paths.db_path) ? "<folder>" : read_file(_paths.db_path);
    EnvMap child = env_snapshot();
    TestLauncher t;
    // An answer is ready, so an empty list of prompts means that the refusal came first.
    t.typed = kPass;
    EXPECT_EQ(_prepare_secrets(_paths, child, t.launcher), 3);
    EXPECT_TRUE(t.prompts.empty());
    const std::string err = t.err.str();
    EXPECT_THAT(err, StartsWith("[error] " + c.says));
    EXPECT_THAT(err, ::testing::EndsWith(" Nothing was started.\n"));
    // One line feed, which the check before places at the end, means that the whole refusal fits
    // on one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(fs::is_directory(_paths.db_path) ? "<folder>" : read_file(_paths.db_path), before);
  }
}

TEST_F(PrepareSecretsTest, ARefusedFirstBootPrintsOnlyTheRefusal) {
  // Five characters, below the minimum of 8. The store would be new, so the foreground boot meets
  // the rule and its message is passed on without a prefix.
  _env.set("VORNA_STORAGE_PASSWORD", "short");
  EnvMap child = env_snapshot();
  TestLauncher t;
  EXPECT_EQ(_prepare_secrets(_paths, child, t.launcher), 3);
  EXPECT_EQ(t.err.str(), "Password must be at least 8 characters\n");
  EXPECT_EQ(t.out.str(), "");
  EXPECT_FALSE(_store_is_encrypted(_paths.db_path));
}

// ---- start ------------------------------------------------------------------------

TEST(LogTailTest, TakesTheNewestLaunchsNonBlankLines) {
  TempDir dir;
  const fs::path log = dir / "vorna-server.log";
  std::string launch;
  // Thirty lines, of which every fifth is three blanks: 5, 10, 15, 20, 25 and 30.
  for (int i = 1; i <= 30; ++i) launch += (i % 5 == 0 ? "   " : "line " + std::to_string(i)) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string tail;
  };
  std::string last20;
  // The default tail is the last 25 lines, 6 to 30. Five of them are blank (10, 15, 20, 25 and
  // 30), so 20 are left; blank lines are not made up for with earlier ones.
  for (int i = 6; i <= 30; ++i) {
    if (i % 5 == 0) continue;
    last20 += (last20.empty() ? "" : "\n") + std::string("line ") + std::to_string(i);
  }
  // "\r\n" and a lone "\r" both end a line, and leading blanks of a line with text are kept. With
  // the marker's line cut short, the text after the marker is taken as a line of its own, which
  // gives "2026".
  const Case cases[] = {
      {"no log", std::nullopt, ""},
      {"5 blank of the last 25", "\n=== vorna start 2026-01-01 00:00:00 ===\n" + launch, last20},
      {"earlier launches left out",
       "old\n\n=== vorna start 2026-01-01 00:00:00 ===\nfirst run\n\n=== vorna start 2026-01-02 00:00:00 ===\n"
       "  indented\r\nsecond run\rthird\n",
       "  indented\nsecond run\nthird"},
      {"nothing after the marker", "x\n\n=== vorna start 2026-01-01 00:00:00 ===\n", ""},
      {"marker without its line end", "x\n=== vorna start 2026", "2026"},
      {"no marker", "a\n\nb\n", "a\nb"},
      {"invalid UTF-8", "=== vorna start t ===\nbad \xff byte\n", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    if (c.content) write_file(log, *c.content);
    EXPECT_EQ(_log_tail(log), c.tail);
  }
  write_file(log, "a\nb\nc\n");
  EXPECT_EQ(_log_tail(log, 2), "b\nc");
}

TEST(SpawnTest, AppendsTheMarkerAndHandsTheChildExactlyItsEnvironment) {
  TempDir dir;
  const fs::path log = dir / "new" / "runtime" / "vorna-server.log";
  FakeClock clock;
  // env prints its whole environment, so a log section of just "ONLY=this" shows that nothing was
  // inherited from the test. The log's directories do not exist beforehand; the spawn has to make
  // them.
  EXPECT_EQ(_spawn({"/usr/bin/env"}, log, {{"ONLY", "this"}}, clock).wait(), 0);
  // The error stream goes into the same log, and the second launch is appended to the first
  // instead of replacing it.
  EXPECT_EQ(_spawn({"/bin/sh", "-c", "echo to-err >&2"}, log, {}, clock).wait(), 0);
  const std::string text = read_file(log);
  std::tm parts{};
  // Whole seconds from the clock's microseconds. The marker is in local time, so the expected
  // stamp is built with localtime_r; the fake clock does not move between the launches, so both
  // sections carry the same stamp.
  const std::time_t seconds = static_cast<std::time_t>(clock.now().micros() / 1000000);
  ::localtime_r(&seconds, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  const std::string section = std::string("\n=== vorna start ") + stamp + " ===\n";
  EXPECT_EQ(text, section + "ONLY=this\n" + section + "to-err\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The log and its directory are open to their owner alone: 0600 and 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SpawnTest, AProgramThatCannotRunIsAnErrorAfterTheMarker) {
  TempDir dir;
  const fs::path log = dir / "vorna-server.log";
  FakeClock clock;
  // The program is looked for only after the marker is in the log, so even a launch that fails
  // leaves a section behind. The failure reaches the caller as an exception, not as an exit code
  // of the child.
  EXPECT_THROW(_spawn({(dir / "missing").string()}, log, {}, clock), ProcessError);
  EXPECT_THAT(read_file(log), HasSubstr("=== vorna start "));
}

// The pid a script wrote to `file`, once it is there.
pid_t wait_for_pid(const fs::path& file) {
  // Waits for up to 3000 * 10 ms, 30 seconds, since the launcher may return before the shell has
  // got as far as writing the file.
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = read_file(file);
  return static_cast<pid_t>(std::stol(text));
}

TEST_F(LauncherTest, StartReportsADaemonThatEndsEarlyWithItsOwnLinesOnly) {
  struct Case {
    std::optional<std::int64_t> port;
    std::string port_text;
  };
  // No port and port 0 reach the daemon as the same arguments, "--port 0"; a given port is passed
  // on as it is.
  for (const Case& c : {Case{std::nullopt, "0"}, Case{0, "0"}, Case{8123, "8123"}}) {
    SCOPED_TRACE(c.port_text);
    fs::remove_all(_paths.data_dir);
    fs::create_directories(_paths.discovery_dir);
    // The log already holds an older launch, so the expected error text, which lacks its line,
    // shows that the tail begins at the newest marker.
    write_file(_paths.log_path, "\n=== vorna start 2020-01-01 00:00:00 ===\nan older launch\n");
    write_record(_paths, record_for(closed_port()));  // a crashed daemon's record
    TestLauncher t;
    t.sleep_for_real();
    // The word after the script becomes $0, so $* is exactly what the launcher appended. The empty
    // line and the line of blanks are dropped from the report, and the line from the error stream
    // is kept.
    t.command = {"/bin/sh", "-c", "echo \"args: $*\"; echo; echo '  '; echo refused >&2; exit 3", "vorna-server"};
    EXPECT_EQ(start(_paths.data_dir.string(), c.port, t.launcher), 1);
    EXPECT_EQ(t.out.str(), "Starting Vorna...\n");
    EXPECT_EQ(t.err.str(), "[error] Vorna did not start (exit code 3).\nargs: --data-dir " + _paths.data_dir.string() +
                               " --port " + c.port_text + "\nrefused\n[note] full log: " + _paths.log_path.string() +
                               "\n");
    EXPECT_FALSE(fs::exists(_paths.discovery_path));
    // The store is new, so the prompt is called once with true. It gets no answer, and the launch
    // still goes ahead: the daemon is the one to refuse.
    EXPECT_EQ(t.prompts, std::vector<bool>{true});
  }
}

TEST_F(LauncherTest, StartWithoutOutputPrintsTheExitCodeAndTheNote) {
  // The file parses but is no object, so read_discovery gives nothing and start has no record to
  // judge stale or to remove.
  write_record(_paths, Json::array({1}));  // not a record: left for the daemon
  TestLauncher t;
  t.sleep_for_real();
  // The shell kills itself with SIGTERM, number 15; an end by a signal is reported as the negative
  // signal number, hence -15.
  t.command = {"/bin/sh", "-c", "kill -TERM $$", "vorna-server"};
  EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher), 1);
  EXPECT_EQ(t.err.str(), "[error] Vorna did not start (exit code -15).\n[note] full log: " + _paths.log_path.string() +
                             "\n");
  EXPECT_TRUE(fs::exists(_paths.discovery_path));
}

TEST_F(LauncherTest, StartWaitsForTheFirstAnswer) {
  FakeDaemon daemon(answers_everything());
  const fs::path record = _dir / "record.json";
  write_file(record, json_dump(record_for(daemon.port())));
  const fs::path pid_file = _dir / "pid";
  TestLauncher t;
  // The launcher appends "--data-dir" and the directory, so $2 is the data directory. Copying the
  // record there is what makes the fake daemon findable. exec keeps the shell's pid, so the file
  // names the process that goes on sleeping.
  t.command = {"/bin/sh", "-c",
               "echo $$ > " + pid_file.string() + "; cp " + record.string() + " \"$2/runtime/.vorna_daemon.json\"; " +
                   "exec sleep 600",
               "vorna-server"};
  t.sleep_for_real();
  EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher), 0);
  const pid_t pid = wait_for_pid(pid_file);
  // Signal 0 sends nothing and merely asks whether the process exists. start has returned by now,
  // so its child has to outlive it; the test must then kill it.
  EXPECT_EQ(::kill(pid, 0), 0) << "the daemon outlives the launcher's handle";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(t.out.str(), "Starting Vorna...\n[ok] Vorna is running.\n     Address  127.0.0.1:" +
                             std::to_string(daemon.port()) + "\n     Store    " + _paths.db_path.string() +
                             "\n     Log      " + _paths.log_path.string() + "\nStop it with 'vorna stop --data-dir " +
                             shell_word(_paths.data_dir.string()) + "'. Check on it with 'vorna status --data-dir " +
                             shell_word(_paths.data_dir.string()) + "'.\n");
  EXPECT_EQ(t.err.str(), "");
}

// Once the daemon answers, its status says whether it can embed: one that
// cannot is named with the cause and what to do; one that can, or whose
// status says nothing of it, adds nothing. A log level goes to the daemon.
TEST_F(LauncherTest, StartSaysWhenTheDaemonCannotLoadItsModel) {
  const std::string cause = "model 'all-MiniLM-L6-v2' is not in the model cache at /h/hub, and HF_HUB_OFFLINE is set";
  const std::string dir_word = shell_word(_paths.data_dir.string());
  struct Case {
    const char* name;
    Json status;  // the answer's result to "sdk_status"
    std::string err;
  };
  // The cause is the text after "error: " on the last line of the daemon's message; the lines and
  // the program name before it are not repeated to the user. A status without
  // "embedding_available" must not be taken for a false one.
  const Case cases[] = {
      {"no model",
       Json{{"embedding_model", "all-MiniLM-L6-v2"},
            {"embedding_available", false},
            {"embedding_error", "Embedding subprocess failed to start; its stderr ends:\nvorna-embed-worker: error: " +
                                    cause}},
       "[warning] the embedding model all-MiniLM-L6-v2 could not be loaded, so new memories cannot be stored until "
       "it is (" +
           cause +
           "). Put the model into the model cache ($HF_HOME/hub; see the README's Models), or let this machine reach "
           "the model hub, then run 'vorna stop --data-dir " + dir_word + "' and 'vorna start --data-dir " + dir_word +
           "'.\n"},
      {"model loaded", Json{{"embedding_model", "all-MiniLM-L6-v2"}, {"embedding_available", true}}, ""},
      {"status without the member", Json{{"alive", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    fs::create_directories(_paths.discovery_dir);
    // "ping" is answered like anything else, so start sees a running daemon in all three cases,
    // and they differ just in what "sdk_status" says.
    FakeDaemon daemon([&](const Json& request) {
      if (request.value("method", "") == "sdk_status") return FakeDaemon::result(c.status);
      return FakeDaemon::result(Json{{"alive", true}});
    });
    const fs::path record = _dir / "record.json";
    write_file(record, json_dump(record_for(daemon.port())));
    const fs::path pid_file = _dir / "pid";
    const fs::path args_file = _dir / "args";
    TestLauncher t;
    t.command = {"/bin/sh", "-c",
                 "echo $$ > " + pid_file.string() + "; echo \"$*\" > " + args_file.string() + "; cp " +
                     record.string() + " \"$2/runtime/.vorna_daemon.json\"; exec sleep 600",
                 "vorna-server"};
    t.sleep_for_real();
    // The result is 0 even when the model is missing: the daemon runs, and the trouble is a
    // warning, not a failed start.
    EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher, "WARNING"), 0);
    ::kill(wait_for_pid(pid_file), SIGKILL);
    EXPECT_EQ(t.err.str(), c.err);
    EXPECT_THAT(t.out.str(), HasSubstr("[ok] Vorna is running.\n"));
    // The log level comes after the port and is passed on as given; "$*" joins the arguments with
    // single blanks.
    EXPECT_EQ(read_file(args_file), "--data-dir " + _paths.data_dir.string() + " --port 0 --log-level WARNING\n");
    // Otherwise wait_for_pid would find this file at once in the next case and return the pid of a
    // process already killed.
    fs::remove(pid_file);
  }
}

TEST_F(LauncherTest, StartGivesUpAfterTheDeadlineWithOneNoticeAndLeavesTheChild) {
  const fs::path pid_file = _dir / "pid";
  TestLauncher t;
  t.command = {"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 600", "vorna-server"};
  // On the fake clock the 180 seconds pass in a moment. No record ever appears, so start runs
  // through its whole deadline while the child is still alive.
  EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher), 1);
  // start may have given up before the shell wrote its pid, so the file is waited for in real
  // time.
  const pid_t pid = wait_for_pid(pid_file);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(t.out.str(), "Starting Vorna...\n     still starting; unlocking a store takes a moment.\n");
  EXPECT_EQ(t.err.str(), "[error] Vorna did not answer within 180 seconds. It may still be starting; see " +
                             _paths.log_path.string() + ".\n");
}

TEST_F(LauncherTest, ASecondStartOnlySaysItRuns) {
  FakeDaemon daemon(answers_everything());
  // The port is text and there is no token; the record is still good enough to find the daemon.
  write_record(_paths, Json{{"host", "127.0.0.1"}, {"port", std::to_string(daemon.port())}});
  TestLauncher t;
  bool looked_for_program = false;
  // Notes that it was called, so the check below shows that a running daemon is found before a
  // program is looked for.
  t.launcher.server_command = [&] {
    looked_for_program = true;
    return std::vector<std::string>{"/bin/false"};
  };
  EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher), 0);
  EXPECT_EQ(t.out.str(), "[ok] Vorna is already running on 127.0.0.1:" + std::to_string(daemon.port()) + ".\n");
  EXPECT_TRUE(t.prompts.empty());
  EXPECT_FALSE(looked_for_program);
  EXPECT_FALSE(fs::exists(_paths.log_path));
}

TEST_F(LauncherTest, NoDaemonProgramIsRefusedBeforeAnythingStarts) {
  TestLauncher t;
  // The lookup comes before "Starting Vorna..." is printed and before the log is touched, so a
  // failure leaves both empty.
  t.launcher.server_command = []() -> std::vector<std::string> { throw ServiceError("cannot find it"); };
  EXPECT_EQ(start(_paths.data_dir.string(), std::nullopt, t.launcher), 1);
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(), "[error] cannot find it\n");
  EXPECT_FALSE(fs::exists(_paths.log_path));
}

TEST(ServerCommandTest, FindsTheDaemonBesideThisProgramOrOnPath) {
  TempDir dir;
  ScopedEnv env;
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  // A program beside the test binary would be found before PATH is searched, and the cases below
  // could not fail as they should.
  if (fs::exists(here / "vorna-server")) GTEST_SKIP() << "a daemon program lies beside the test binary";
  // The first directory does not exist, so the search has to get past it and go on to the second.
  env.set("PATH", (dir / "nothing").string() + ":" + (dir / "bin").string());
  try {
    server_command();
    ADD_FAILURE() << "found a program";
  } catch (const ServiceError& e) {
    EXPECT_THAT(e.what(), StartsWith("cannot find the 'vorna-server' program that came with Vorna."));
    EXPECT_THAT(e.what(), HasSubstr("Reinstall with: scripts/start"));
  }
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "vorna-server", "#!/bin/sh\n");
  // A file with the right name but without execute permission is passed over, as a shell does when
  // it searches PATH.
  EXPECT_THROW(server_command(), ServiceError) << "not executable";
  fs::permissions(dir / "bin" / "vorna-server", fs::perms::owner_all);
  EXPECT_EQ(server_command(), std::vector<std::string>{(dir / "bin" / "vorna-server").string()});
}

// ---- stop ---------------------------------------------------------------------------

TEST_F(LauncherTest, StopWithoutADaemon) {
  struct Case {
    const char* name;
    std::optional<Json> record;
    std::string out;
    bool file_left;
  };
  // Stopping what does not run is a success in each case. A record that points at nothing is
  // removed, but a file that holds no record is left where it is and not mentioned.
  const Case cases[] = {
      {"nothing", std::nullopt, "[ok] Vorna is not running.\n", false},
      {"a leftover record", record_for(closed_port()), "[ok] Vorna was not running; a leftover record was cleared.\n",
       false},
      {"not a record", Json("text"), "[ok] Vorna is not running.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_paths.data_dir);
    if (c.record) write_record(_paths, *c.record);
    TestLauncher t;
    EXPECT_EQ(stop(_paths.data_dir.string(), t.launcher), 0);
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(t.err.str(), "");
    EXPECT_EQ(fs::exists(_paths.discovery_path), c.file_left);
  }
}

TEST_F(LauncherTest, StopAsksThenWaitsUntilTheDaemonIsGone) {
  SpawnOptions options;
  options.argv = {"/bin/sleep", "600"};
  ChildProcess bystander(options);  // the recorded pid must not be signalled
  const Paths paths = _paths;
  FakeDaemon daemon([&](const Json& request) {
    // Removing the record stands for a daemon that goes down. This fake would still answer a ping,
    // so the missing record is what tells stop that the wait is over.
    if (request["method"] == "shutdown") fs::remove(paths.discovery_path);
    return FakeDaemon::result(Json{{"stopping", true}});
  });
  write_record(_paths, record_for(daemon.port(), "t0k", bystander.pid()));
  TestLauncher t;
  EXPECT_EQ(stop(_paths.data_dir.string(), t.launcher), 0);
  EXPECT_EQ(t.out.str(), "[ok] Vorna is stopped.\n");
  // Exactly one ping, made before the request to stop; with the record gone there is nothing left
  // to probe.
  EXPECT_EQ(daemon.methods(), (std::vector<std::string>{"ping", "shutdown"}));
  // No exit status yet means that the process still runs: a daemon that stops when asked is not
  // signalled as well.
  EXPECT_FALSE(bystander.poll().has_value());
}

TEST_F(LauncherTest, ADaemonThatKeepsAnsweringIsStoppedByItsPid) {
  SpawnOptions options;
  options.argv = {"/bin/sleep", "600"};
  ChildProcess stuck(options);
  FakeDaemon daemon(answers_everything());  // ignores "shutdown"
  write_record(_paths, record_for(daemon.port(), "t0k", stuck.pid()));
  TestLauncher t;
  EXPECT_EQ(stop(_paths.data_dir.string(), t.launcher), 0);
  // A negative value names the signal that ended the process, so this shows that SIGTERM was sent
  // to the recorded pid.
  EXPECT_EQ(stuck.wait(), -SIGTERM);
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(),
            "[warning] Vorna did not answer, so it was stopped abruptly. Nothing is lost: memories are written as they "
            "are made.\n");
  EXPECT_FALSE(fs::exists(_paths.discovery_path));
  // Probed until the 20 s were up, then no more.
  const auto methods = daemon.methods();
  EXPECT_EQ(methods[1], "shutdown");
  // The first ping finds the daemon. The other 80 fall into the 20 seconds of waiting, which makes
  // one for each 0.25 s of fake time.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ping"), 1 + 80);
}

TEST_F(LauncherTest, AForcedStopWithoutAUsablePidKeepsTheRecord) {
  FakeDaemon daemon(answers_everything());
  pid_t gone = 0;
  {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    ChildProcess child(options);
    child.wait();
    gone = child.pid();
  }
  struct Case {
    std::optional<Json> pid;
    std::string printed;
  };
  // None of these may be signalled. To kill(), 0 means the caller's own process group and a
  // negative number another group, and true taken as a number would be process 1. Text is no pid
  // either, even if it holds digits. The message prints values the way Python does, such as None
  // and True.
  const Case cases[] = {
      {std::nullopt, "None"}, {Json(nullptr), "None"}, {Json(0), "0"},         {Json(-5), "-5"},
      {Json("123"), "123"},   {Json(true), "True"},    {Json(1.5), "1.5"},     {Json(gone), std::to_string(gone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    Json record = record_for(daemon.port());
    // An absent pid leaves the member out, while a null one writes it; both are printed as None.
    if (c.pid) record["pid"] = *c.pid;
    write_record(_paths, record);
    TestLauncher t;
    EXPECT_EQ(stop(_paths.data_dir.string(), t.launcher), 1);
    EXPECT_EQ(t.err.str(), "[error] could not stop Vorna (process " + c.printed + "). See " +
                               _paths.log_path.string() + ".\n");
    EXPECT_TRUE(fs::exists(_paths.discovery_path));
  }
}

// A daemon that holds its store without answering is asked, waited for
// and sent SIGTERM; its record goes only once the store is free.
TEST_F(LauncherTest, ALiveDaemonThatDoesNotAnswerIsStoppedWithoutLosingItsRecord) {
  {
    SCOPED_TRACE("the process lets the store go on SIGTERM");
    ChildProcess holder = lock_holder(_paths.db_path);
    write_record(_paths, record_for(closed_port(), "t0k", holder.pid()));
    TestLauncher t;
    t.sleep_for_real();  // the process takes real time to go
    // This block runs in real time, so the wait for an answer to the request is cut down to 0.2 s
    // before the signal is sent.
    t.launcher.timing.stop_timeout_s = 0.2;
    EXPECT_EQ(stop(_paths.data_dir.string(), t.launcher), 0);
    EXPECT_EQ(holder.wait(), -SIGTERM);
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.err.str(), "[warning] Vorna does not answer, but process " + std::to_string(holder.pid()) +
                               " is running and holds the store; asking it to stop.\n"
                               "[warning] Vorna did not answer, so it was stopped abruptly. Nothing is lost: "
                               "memories are written as they are made.\n");
    EXPECT_FALSE(fs::exists(_paths.discovery_path));
  }
  {
    SCOPED_TRACE("the store stays held after SIGTERM");
    SpawnOptions options;
    // The recorded process is not the one that holds the lock; the test is. SIGTERM therefore ends
    // the process but does not free the store, and the record has to stay.
    options.argv = {"/bin/sleep", "600"};
    ChildProcess recorded(options);
    // Held through an optional, so that the lock can be let go in the middle of the block.
    std::optional<StoreLock> held(StoreLock::acquire(_paths.db_path));
    write_record(_paths, record_for(closed_port(), "t0k", recorded.pid()));
    TestLauncher t;
    EXPECT_EQ(stop(_paths.data_dir.string(), t.launcher), 1);
    EXPECT_EQ(recorded.wait(), -SIGTERM);
    const std::string pid = std::to_string(recorded.pid());
    EXPECT_EQ(t.err.str(), "[warning] Vorna does not answer, but process " + pid +
                               " is running and holds the store; asking it to stop.\n"
                               "[error] Vorna (process " + pid + ") was told to stop but still holds its store. See " +
                               _paths.log_path.string() + ".\n");
    EXPECT_TRUE(fs::exists(_paths.discovery_path));
    // Once nothing holds the store, the record is a leftover.
    held.reset();
    TestLauncher again;
    // The same record is now a leftover, since its process is gone and its store is free, so a
    // second stop clears it and succeeds.
    EXPECT_EQ(stop(_paths.data_dir.string(), again.launcher), 0);
    EXPECT_EQ(again.out.str(), "[ok] Vorna was not running; a leftover record was cleared.\n");
    EXPECT_FALSE(fs::exists(_paths.discovery_path));
  }
}

// ---- status -------------------------------------------------------------------------

TEST_F(LauncherTest, StatusOfADaemonThatIsNotThere) {
  TestLauncher t;
  EXPECT_EQ(status(_paths.data_dir.string(), t.launcher), 1);
  const std::string start_hint = "Start it with 'vorna start --data-dir " + shell_word(_paths.data_dir.string()) + "'.\n";
  EXPECT_EQ(t.out.str(), "Vorna is not running.\n     Store    " + _paths.db_path.string() + "\n" + start_hint);
  // No pid and nothing that holds the store make this record a leftover. status reports it and
  // leaves the file in place, whereas stop would remove it.
  write_record(_paths, record_for(closed_port()));
  TestLauncher again;
  EXPECT_EQ(status(_paths.data_dir.string(), again.launcher), 1);
  EXPECT_EQ(again.out.str(), "Vorna is not running.\n     (a leftover record at " + _paths.discovery_path.string() +
                                 " points at nothing)\n     Store    " + _paths.db_path.string() + "\n" + start_hint);
  EXPECT_TRUE(fs::exists(_paths.discovery_path));
}

// A data directory that a shell would split is quoted in the command the
// status tells the user to type, so that the command works as typed.
TEST_F(LauncherTest, StatusNamesADataDirectoryInTheCommandItHints) {
  const std::string spaced = (_dir / "my memory").string();
  TestLauncher t;
  EXPECT_EQ(status(spaced, t.launcher), 1);
  // The inner quotes come from quoting the path for the shell, the outer ones from the message, so
  // two stand together at the end.
  EXPECT_THAT(t.out.str(), HasSubstr("\nStart it with 'vorna start --data-dir '" + spaced + "''.\n"));
}

// The command for a verb that needs its store named: the data directory
// when the store lies where one keeps it, else the store file itself.
TEST(StoreCommandForTest, NamesTheDataDirectoryWhereThereIsOne) {
  struct Case {
    std::string db_path;
    std::string command;
  };
  // The data directory is named only when the file is called vorna_memory.db and lies in a
  // directory called db. The last case has the file name without that directory and so falls back
  // to --db; a bare "db/" puts the data directory at ".".
  const Case cases[] = {
      {"data/vorna/db/vorna_memory.db", "vorna backup --data-dir data/vorna"},
      {"db/vorna_memory.db", "vorna backup --data-dir ."},
      {"/srv/my memory/db/vorna_memory.db", "vorna backup --data-dir '/srv/my memory'"},
      {"/srv/stores/other.db", "vorna backup --db /srv/stores/other.db"},
      {"/srv/stores/vorna_memory.db", "vorna backup --db /srv/stores/vorna_memory.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_path);
    EXPECT_EQ(store_command_for("backup", c.db_path), c.command);
  }
}

TEST_F(LauncherTest, StatusOfARunningDaemon) {
  const fs::path elsewhere = _dir / "elsewhere.db";
  // This store looks encrypted and the one below `_paths` does not exist. The first case therefore
  // shows that the Storage line is about the file the daemon reports, not about the one the data
  // directory would suggest.
  set_meta(elsewhere, "wrapped_dek", "AAAA");
  struct Case {
    const char* name;
    std::optional<std::string> status_answer;  // nothing: the daemon never answers "sdk_status"
    std::string middle;                        // lines between Address and Log
  };
  const std::string plain_store = "     Storage  not encrypted\n     Store    " + _paths.db_path.string() + "\n";
  // Where no counts can be had, through an error, a hang-up or silence, the lines for them are
  // left out and the store is taken from the data directory. A backlog, purges or loading steps
  // add a line only when there is something to tell, and 1 gets its own singular wording.
  const Case cases[] = {
      {"counts and a store elsewhere",
       FakeDaemon::result(Json{{"node_count", 3}, {"edge_count", 2}, {"storage_path", elsewhere.string()}}),
       "     Memories 3\n     Links    2\n     Storage  encrypted\n     Store    " + elsewhere.string() + "\n"},
      {"counts without a path", FakeDaemon::result(Json{{"node_count", 0}, {"edge_count", 0}, {"storage_path", nullptr}}),
       "     Memories 0\n     Links    0\n" + plain_store},
      {"memories waiting and no model",
       FakeDaemon::result(Json{{"node_count", 4}, {"edge_count", 1}, {"storage_path", nullptr},
                               {"embedding_backlog", 3}, {"embedding_available", false},
                               {"embedding_error", "the embedding model is not in the model cache"}}),
       "     Memories 4\n     Links    1\n     Waiting  3 memories are being embedded\n"
       "     Model    unavailable: the embedding model is not in the model cache\n" + plain_store},
      {"one memory waiting",
       FakeDaemon::result(Json{{"node_count", 1}, {"edge_count", 0}, {"storage_path", nullptr},
                               {"embedding_backlog", 1}, {"embedding_available", true}}),
       "     Memories 1\n     Links    0\n     Waiting  1 memory is being embedded\n" + plain_store},
      {"forgotten memories awaiting their purge",
       FakeDaemon::result(Json{{"node_count", 5}, {"edge_count", 0}, {"storage_path", nullptr}, {"pending_purges", 2}}),
       "     Memories 5\n     Links    0\n     Purging  2 forgotten memories await their purge from the store's files\n" +
           plain_store},
      {"none awaiting", FakeDaemon::result(Json{{"node_count", 5}, {"edge_count", 0}, {"storage_path", nullptr},
                                                {"pending_purges", 0}}),
       "     Memories 5\n     Links    0\n" + plain_store},
      {"a fresh start still loading",
       FakeDaemon::result(Json{{"node_count", 7}, {"edge_count", 0}, {"storage_path", nullptr},
                               {"loading", Json::array({"embeddings", "content tags"})}}),
       "     Memories 7\n     Links    0\n     Loading  embeddings, content tags: the start is still reading these in; "
       "the counts stand as read so far\n" +
           plain_store},
      {"nothing left to load",
       FakeDaemon::result(Json{{"node_count", 7}, {"edge_count", 0}, {"storage_path", nullptr},
                               {"loading", Json::array()}}),
       "     Memories 7\n     Links    0\n" + plain_store},
      {"an engine error", FakeDaemon::result(Json{{"error", "boom"}, {"error_type", "backend_error"}}), plain_store},
      {"an error answer", std::string(R"({"id": 1, "error": {"code": -1, "message": "x"}})") + "\n", plain_store},
      {"hung up", std::string(""), plain_store},
      {"no answer in time", std::nullopt, plain_store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon([&](const Json& request) -> std::optional<std::string> {
      // "ping" is answered in every case, so the daemon counts as running and status returns 0
      // even when the second call fails.
      if (request["method"] == "ping") return FakeDaemon::result(Json{{"alive", true}});
      return c.status_answer;
    });
    write_record(_paths, Json{{"host", "127.0.0.1"}, {"port", daemon.port()}, {"auth_token", "t0k"}});
    TestLauncher t;
    // The last case gets no answer to "sdk_status" and has to sit this limit out in real time.
    t.launcher.timing.call_timeout_s = 0.2;
    EXPECT_EQ(status(_paths.data_dir.string(), t.launcher), 0);
    EXPECT_EQ(t.out.str(), "Vorna is running.\n     Address  127.0.0.1:" + std::to_string(daemon.port()) + "\n" +
                               c.middle + "     Log      " + _paths.log_path.string() +
                               "\n     Backups  NONE RECENT -- no successful backup has ever been recorded\n"
                               "Stop it with 'vorna stop --data-dir " + shell_word(_paths.data_dir.string()) + "'.\n");
  }
}

TEST(BackupLineTest, TheVerdictInOneLine) {
  TempDir dir;
  ScopedEnv env;
  // Points the configured backup directory somewhere else, so the results below show that the line
  // is drawn from the "backups" directory below the path it is given.
  env.set("VORNA_BACKUP_DIR", (dir / "configured-elsewhere").string());
  const fs::path backups = dir / "backups";
  // Leaves a ledger with a single success of the given age and two backup files beside it, which
  // is where "2 kept" comes from. The age is measured from the real time, since _backup_line takes
  // no clock.
  const auto ledger_with_success_hours_ago = [&](double hours) {
    fs::remove_all(backups);
    fs::create_directories(backups);
    const Timestamp finished = Timestamp::now().plus_seconds(-hours * 3600.0);
    write_file(backups / "backup_ledger.jsonl",
               json_dump(Json{{"ok", true}, {"finished_at", format_iso(finished)}}) + "\n");
    write_file(backups / "vorna-memories-1.vornabak", "x");
    write_file(backups / "vorna-memories-2.vornabak", "y");
  };
  {
    // The line is the verdict: the status query's stall warning is not
    // said again around it.
    LogCapture log;
    EXPECT_EQ(_backup_line(dir.path()), "NONE RECENT -- no successful backup has ever been recorded");
    for (const std::string& line : log.messages()) EXPECT_THAT(line, Not(HasSubstr("BACKUP STALL"))) << line;
  }
  struct Case {
    double hours;
    std::string line;
  };
  // Hours are rounded to whole ones and a half goes to the even neighbour: 30.5 gives 30 but 31.5
  // gives 32. These ages are all below the limit of 54 hours.
  for (const Case& c : {Case{3.456, "2 kept, newest 3h old"}, Case{30.5, "2 kept, newest 30h old"},
                        Case{31.5, "2 kept, newest 32h old"}, Case{0.4, "2 kept, newest 0h old"}}) {
    SCOPED_TRACE(c.hours);
    ledger_with_success_hours_ago(c.hours);
    EXPECT_EQ(_backup_line(dir.path()), c.line);
  }
  ledger_with_success_hours_ago(60.0);
  // Beyond the limit the verdict changes although both backup files are still there, and the age
  // is given with one decimal.
  EXPECT_EQ(_backup_line(dir.path()), "NONE RECENT -- last success 60.0h ago, limit 54.0h");

  fs::remove_all(backups);
  // A directory under the ledger's name exists but cannot be read as a file. That must give
  // UNKNOWN, not the claim that no backup was ever made.
  fs::create_directories(backups / "backup_ledger.jsonl");  // there, and unreadable
  EXPECT_THAT(_backup_line(dir.path()), StartsWith("UNKNOWN -- ledger unreadable: "));

  fs::remove_all(backups);
  fs::create_directories(backups);
  // A line that does not read is skipped, never a failure of the verdict.
  write_file(backups / "backup_ledger.jsonl", R"({"ok": true, "finished_at": "yesterday"})" "\n");
  // The run is counted as a success, but its time does not parse, so it cannot show that a backup
  // is recent.
  EXPECT_EQ(_backup_line(dir.path()), "NONE RECENT -- none of the last 1 recorded run(s) is a success with a readable "
                                      "time (1 success(es) without one)");
}

// A page of a daemon's listing is read only from a daemon that pages it:
// one that lists every memory instead (an older build), one that answers
// no next cursor (a build that lists the state whole) or an error map give
// nothing, so the switch knows it cannot tell.
TEST(MemoryClientTest, APageIsReadOnlyFromADaemonThatPagesTheListing) {
  // The domain list holds an empty text and a number among its names; both are dropped, and
  // "places" alone is left.
  const Json entry = Json{{"node_id", "a"}, {"content", "Bob lives in Bergen"}, {"state", "retracted"},
                          {"domain", Json::array({"", "places", 3})}};
  // Of the three nodes one has no id and one is the number 5. Both are skipped, so the page has a
  // single node while "total" still says 2; the total is not compared.
  const Json page = Json{{"filter_type", "retracted"}, {"total", 2},
                         {"nodes", Json::array({entry, Json{{"content", "no id"}}, 5})}, {"next_cursor", "17"}};
  const std::optional<interchange::WirePage> read = _read_page(page, "retracted");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->nodes.size(), 1u);
  EXPECT_EQ(read->nodes[0].id, "a");
  EXPECT_EQ(read->nodes[0].content, "Bob lives in Bergen");
  EXPECT_EQ(read->nodes[0].state, "retracted");
  EXPECT_EQ(read->nodes[0].domain, std::vector<std::string>{"places"});
  EXPECT_EQ(read->next_cursor, "17");
  Json last = page;
  // Null is the mark of the last page: the page is still read, with no cursor to go on from.
  last["next_cursor"] = nullptr;
  EXPECT_EQ(_read_page(last, "retracted")->next_cursor, std::nullopt);

  Json older = page;
  older["filter_type"] = "all";
  Json whole = page;
  // Here the member is missing, not null. A reader that took both for the last page would believe
  // a listing that was never cut into pages.
  whole.erase("next_cursor");
  Json odd_cursor = page;
  // A cursor has to be text; the number 17 is refused and not converted.
  odd_cursor["next_cursor"] = 17;
  for (const Json& answer : {older, whole, odd_cursor, Json{{"error", "vorna nodes failed"}}, Json::array()}) {
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(_read_page(answer, "retracted"), std::nullopt);
  }
}

}  // namespace
}  // namespace vorna::launcher
