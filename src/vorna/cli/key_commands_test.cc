// The key commands: change-passphrase and rotate-key over real sealed
// stores (their refusals, full runs at a terminal, the order of their
// output), the progress printer and estimates, the counts and the proof
// of both doors.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "fake_daemon.h"
#include "key_env.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/store_lock.h"
#include "vorna/base/time.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/passphrase.h"
#include "vorna/cli/rotate_key.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/launcher/launcher.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/rotation_scheduler.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/unlock.h"

namespace vorna::rotate_key {
namespace {

namespace fs = std::filesystem;
using crypto::PasswordInput;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorna::testing::CleanKeyEnv;
using vorna::testing::FakeDaemon;
using vorna::testing::PtyChild;
using vorna::testing::TempDir;

// sealed_store seals its stores under this passphrase. A test that wants to get in sets it in
// VORNA_STORAGE_PASSWORD, passes it to rotate_store or types it at a terminal; a test of a refusal
// gives another one or none.
const std::string kPassword = "correct horse battery";
// sealed_store hands this id over twice, once for the machine hash and once beside it, so it is
// one constant that both calls share.
const std::string kUuid = "6c2f0a56-1d7e-4c43-9a39-0d3c5a8f2e22";

// take gets a string of its own here. Whatever it does to its argument, kPassword and the other
// constants that tests pass in keep their text for the next use.
SecureBytes secret(const std::string& text) {
  std::string copy = text;
  return SecureBytes::take(copy);
}

// A sealed store at `path` with `nodes` nodes (each with a vector) and
// `edges` edges, bound to this machine as the commands unlock it. Returns
// its recovery key.
std::string sealed_store(const fs::path& path, int nodes, int edges) {
  fs::create_directories(path.parent_path());
  {
    // The store is written in plain form first, inside this inner scope, and is closed and
    // released before encrypt_database is given the path. Moving the encryption into the scope
    // would run it on a file that this object still holds open.
    auto store = storage::SQLiteBackend::open(path);
    std::vector<storage::NodePtr> batch;
    for (int i = 0; i < nodes; ++i) {
      auto n = std::make_shared<core::MemoryNode>();
      n->id = "n" + std::to_string(i);
      n->content = "memory " + std::to_string(i);
      // The vectors differ by node: n0 gets {1, 0}, n1 gets {1, 0.5} and n2 gets {1, 1}. With one
      // vector for each node, a store of 3 nodes has 3 sealed vectors, which is the number the
      // rotation tests expect in the output.
      n->content_embedding = std::vector<float>{1.0f, 0.5f * i};
      batch.push_back(n);
    }
    // A store with no nodes is a valid request (the recovery envelope test makes one), and the
    // bulk save is then left out rather than called with an empty batch. The links below are
    // treated the same way.
    if (!batch.empty()) store->save_nodes_bulk(batch);
    std::vector<storage::EdgePtr> links;
    for (int i = 0; i < edges; ++i) {
      // The links leave n0 and go round the other nodes, so none points back at n0. With 3 nodes
      // and 2 edges, e0 goes to n1 and e1 to n2; a third edge would reach n1 again. Asking for
      // edges needs at least 2 nodes, since with one node the remainder would be taken by zero.
      // With no edges the loop does not run, so 0 or 1 nodes are fine.
      auto e = std::make_shared<core::MemoryEdge>("n0", "n" + std::to_string(1 + i % (nodes - 1)));
      e->id = "e" + std::to_string(i);
      links.push_back(e);
    }
    if (!links.empty()) store->save_edges_bulk(links);
    store->close();
  }
  return storage::encrypt_database(path.string(), PasswordInput::text(kPassword), crypto::collect_and_hash(kUuid),
                                   kUuid, false)
      .recovery_key_display;
}

// Standard input from the null device while it lives: no prompt can ask.
class NoTerminal {
 public:
  // Works on descriptor 0 itself rather than on std::cin, so code that tests the descriptor for a
  // terminal or reads from it sees the null device: no terminal, and end of input at once. The old
  // descriptor is duplicated first, because dup2 closes what stood at 0.
  NoTerminal() : _saved(::dup(STDIN_FILENO)) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  ~NoTerminal() {
    ::dup2(_saved, STDIN_FILENO);
    ::close(_saved);
  }

 private:
  // A duplicate of the standard input found at construction, owned by this object. The destructor
  // puts it back at descriptor 0 and then closes the duplicate.
  int _saved;
};

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs a command in this process and collects its exit code and both output streams, with no
// terminal to ask at. no_terminal is declared first, so standard input comes back only after the
// captured text has been fetched.
Outcome capture(const std::function<int()>& body) {
  NoTerminal no_terminal;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.code = body();
  // The capture sits at the descriptor, beneath the C++ streams. Text still waiting in their
  // buffers when the capture ends would miss o.out and o.err and show up in the test's own output.
  std::cout.flush();
  std::cerr.flush();
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// The lines of `text` that the commands wrote themselves (log lines dropped).
std::vector<std::string> command_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Both marks are needed before a line is dropped: it starts with "20" and has " vorna."
    // somewhere in it. A command's own line starts with "[" or a blank, so it stays even when a
    // path or a command in it happens to contain the second mark.
    if (line.find(" vorna.") != std::string::npos && line.rfind("20", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

// Gives each test a temporary directory of its own, with the data directory at "data" inside it.
// The store does not exist until a test makes it, usually with sealed_store(store(), ...), and the
// commands find it again because they resolve the same data directory to the same path.
class KeyCommandTest : public ::testing::Test {
 protected:
  launcher::Paths paths() const { return launcher::resolve_paths((_dir / "data").string()); }
  fs::path store() const { return paths().db_path; }
  // Opens a new read-only connection for each call, so it reads what is in the file now and not
  // what an earlier connection saw. An absent row and a NULL value both come back as an empty
  // string.
  std::string meta(const std::string& key) const {
    auto conn = storage::Connection::open_read_only(store().string(), 1.0);
    auto v = conn.query_value("SELECT value FROM metadata WHERE key = ?", storage::sql_params(key));
    return v ? storage::sql_as_text(*v).value_or("") : "";
  }
  // Members are built in this order and destroyed in reverse, so the environment is cleaned before
  // _env sets anything in it, and _env ends before _clean does. Keep _clean ahead of _env.
  CleanKeyEnv _clean;
  ScopedEnv _env;
  TempDir _dir;
};

// ---- Refusals ----------------------------------------------------------------------------

TEST_F(KeyCommandTest, BothCommandsRefuseWhatTheyCannotWorkOn) {
  const std::string db = store().string();
  // One state of the store and the first error line that each command must print for it. An empty
  // expected line asks for a looser check, made in the loop below.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string change_line;  // the first error line of change-passphrase
    std::string rotate_line;  // of rotate-key
  };
  const std::string no_store = "[error] no memory store at " + db + ".";
  // Removes the whole directory of the store rather than the one file, so that anything a database
  // connection of an earlier case left beside it goes too.
  auto fresh = [&] {
    fs::remove_all(store().parent_path());
    fs::create_directories(store().parent_path());
  };
  // Builds an unsealed database from plain SQL. The connection is a temporary that ends with the
  // statement, so it is gone before the loop reads the file's bytes for comparison.
  auto raw = [&](const std::string& sql) {
    fresh();
    storage::Connection::open(db, 1.0).exec(sql);
  };
  // Both commands check the file as the other commands do.
  const std::string not_a_store = "[error] " + db +
                                  " is not a Vorna store (it is not a database file): give the path of your store "
                                  "file (a data directory keeps it at <data-dir>/db/vorna_memory.db). Nothing was "
                                  "changed.";
  // The order of the cases matters. "no file" prepares nothing and relies on running first, while
  // the directory holds no store. The last two do not call fresh(): they work on the store that
  // "no passphrase" sealed, and change only the environment. A case put between them must leave
  // that store in place.
  const std::vector<Case> cases = {
      {"no file", [] {}, no_store, no_store},
      {"an empty file", [&] { fresh(); vorna::testing::write_file(store(), ""); }, no_store, no_store},
      {"not a database", [&] { fresh(); vorna::testing::write_file(store(), "hello, world, this is text"); },
       not_a_store, not_a_store},
      {"no metadata table", [&] { raw("CREATE TABLE nodes (id TEXT)"); }, no_store, no_store},
      {"no metadata rows", [&] { raw("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)"); }, no_store, no_store},
      {"not encrypted",
       [&] { raw("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT); INSERT INTO metadata VALUES ('wrapped_dek', '')"); },
       "[error] this memory is not encrypted, so there is no passphrase to change.",
       "[error] this memory is not encrypted, so there is no data key to rotate."},
      {"no passphrase", [&] { fresh(); sealed_store(store(), 2, 1); },
       "[error] your current passphrase is needed to change it. Set VORNA_STORAGE_PASSWORD, or run this where you can "
       "type.",
       "[error] your passphrase is needed to rotate the data key. Set VORNA_STORAGE_PASSWORD, or run this where you "
       "can type."},
      {"a wrong passphrase", [&] { _env.set("VORNA_STORAGE_PASSWORD", "not the passphrase"); },
       "[error] that passphrase does not open this memory: the passphrase given is not this store's, or the store was "
       "made on another machine, or its key data was altered: check VORNA_STORAGE_PASSWORD (or the passphrase typed); "
       "on a new machine, start Vorna once with VORNA_RECOVERY_KEY set to your offline recovery key.",
       "[error] that passphrase does not open this memory: the passphrase given is not this store's, or the store was "
       "made on another machine, or its key data was altered: check VORNA_STORAGE_PASSWORD (or the passphrase typed); "
       "on a new machine, start Vorna once with VORNA_RECOVERY_KEY set to your offline recovery key."},
      {"a failing key command", [&] {
         // The case before left a wrong passphrase in the environment. It has to go, so that the
         // key command is the one source set up for this case.
         _env.unset("VORNA_STORAGE_PASSWORD");
         _env.set("VORNA_STORAGE_KEY_SOURCE", "command");
         _env.set("VORNA_STORAGE_KEY_COMMAND", "exit 3");
       },
       "", ""},  // checked below: it falls back to asking, and there is no terminal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string before = fs::exists(store()) ? vorna::testing::read_file(store()) : "<none>";
    // Both commands run on one prepared store. That works because the bytes are compared after
    // each run: rotate starts from the same state that change started from, or the test has
    // already failed.
    for (bool rotating : {false, true}) {
      Outcome o = capture([&] { return rotating ? rotate((_dir / "data").string()) : passphrase::change((_dir / "data").string()); });
      EXPECT_EQ(o.code, 1);
      const auto lines = command_lines(o.err);
      // An assertion and not an expectation, because lines.front() below would be undefined on an
      // empty vector.
      ASSERT_FALSE(lines.empty());
      const std::string& expected = rotating ? c.rotate_line : c.change_line;
      if (!expected.empty()) {
        EXPECT_EQ(lines.front(), expected);
      } else {
        EXPECT_THAT(lines.front(), HasSubstr("is needed to"));
      }
      // A refusal goes to standard error alone. Anything on standard output here, such as a banner
      // with a recovery key, would mean that the command had gone too far before it refused.
      EXPECT_EQ(command_lines(o.out), std::vector<std::string>{});
      EXPECT_EQ(fs::exists(store()) ? vorna::testing::read_file(store()) : "<none>", before);
    }
  }
}

TEST_F(KeyCommandTest, ARunningDaemonRefusesWithTwoBeforeTheStoreIsRead) {
  // Answers any request with a pong and records the methods it was asked for, so the test can
  // check at the end what the commands said to it.
  FakeDaemon daemon([](const Json&) { return FakeDaemon::result(Json{{"pong", true}}); });
  // The advice names the data directory the user gave, as a shell reads it.
  for (const std::string name : {"data", "my data"}) {
    SCOPED_TRACE(name);
    const std::string data_dir = (_dir / name).string();
    const launcher::Paths at = launcher::resolve_paths(data_dir);
    fs::create_directories(at.discovery_dir);
    // The discovery file is how a command finds the daemon of a data directory. It is written
    // under each of the two directories and points at the same fake daemon by its port.
    vorna::testing::write_file(at.discovery_path,
                               json_dump(Json{{"host", "127.0.0.1"}, {"port", daemon.port()}, {"auth_token", "t"}}));
    // The name with a blank in it must come back in single quotes, or the advice pasted into a
    // shell would pass two arguments. The plain name is expected without quotes.
    const std::string stop = name == "data" ? "vorna stop --data-dir " + data_dir
                                            : "vorna stop --data-dir '" + data_dir + "'";
    Outcome change = capture([&] { return passphrase::change(data_dir); });
    EXPECT_EQ(change.code, 2);
    // The raw text is compared here, not the filtered command_lines, so even one log line before
    // the refusal would fail the test.
    EXPECT_EQ(change.err, "[error] Vorna is running. Stop it first, then change your passphrase:\n    " + stop + "\n");
    Outcome rot = capture([&] { return rotate(data_dir); });
    EXPECT_EQ(rot.code, 2);
    EXPECT_EQ(rot.err, "[error] Vorna is running. Stop it first, then rotate the data key:\n    " + stop + "\n");
    // There was no store to begin with, yet the exit code was 2 and not the 1 that an absent store
    // gives. That shows the daemon is looked for before the store is, and that neither command
    // creates one.
    EXPECT_FALSE(fs::exists(at.db_path));
  }
  // Two directories times two commands make four pings: each command asks once, and sends nothing
  // but the ping.
  EXPECT_EQ(daemon.methods(), (std::vector<std::string>{"ping", "ping", "ping", "ping"}));
}

TEST_F(KeyCommandTest, AStoreSomeoneElseHoldsIsRefusedWithTwo) {
  sealed_store(store(), 1, 0);
  _env.set("VORNA_STORAGE_PASSWORD", kPassword);
  const std::string before = vorna::testing::read_file(store());
  // The lock is taken by this same process and held to the end of the test, so the case rests on
  // the lock working between two holders inside one process too. The bytes are read before it is
  // taken.
  StoreLock held = StoreLock::acquire(store());
  struct Case {
    const char* name;
    std::function<int()> run;
    std::string tail;
  };
  const Case cases[] = {
      {"change-passphrase", [&] { return passphrase::change((_dir / "data").string()); },
       ". Stop it first, then change your passphrase; nothing was changed."},
      {"rotate-key", [&] { return rotate((_dir / "data").string()); },
       ". Stop it first, then rotate the data key; nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = capture(c.run);
    EXPECT_EQ(o.code, 2);
    const auto lines = command_lines(o.err);
    // Exactly one line: the refusal ends the run, with no second error from a later step that
    // found the store closed to it. The process number in the middle of the line is left
    // unchecked.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("[error] " + store().string() + " is in use by process "));
    EXPECT_THAT(lines[0], ::testing::EndsWith(c.tail));
    EXPECT_EQ(vorna::testing::read_file(store()), before);
  }
}

TEST_F(KeyCommandTest, ChangeWithThePassphraseInTheEnvironmentButNoTerminalChangesNothing) {
  sealed_store(store(), 1, 0);
  // The current passphrase is the right one, so the run gets past unlocking and stops at the next
  // thing it needs, a new passphrase that nobody can type.
  _env.set("VORNA_STORAGE_PASSWORD", kPassword);
  // A discovery file left by a stopped daemon does not block the change.
  fs::create_directories(paths().discovery_dir);
  vorna::testing::write_file(paths().discovery_path, json_dump(Json{{"host", "127.0.0.1"}, {"port", 1}}));
  // The wrapped key is what a change of passphrase has to replace, so an equal value before and
  // after shows that the old passphrase still holds.
  const std::string before = meta("wrapped_dek");
  Outcome o = capture([&] { return passphrase::change((_dir / "data").string()); });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(command_lines(o.err), std::vector<std::string>{"[error] no new passphrase given; nothing was changed."});
  EXPECT_EQ(meta("wrapped_dek"), before);
}

TEST_F(KeyCommandTest, RotateStoreWithAnEmptyPassphraseAsksNobody) {
  sealed_store(store(), 1, 0);
  // The right passphrase is in the environment, and rotate_store must refuse all the same. It
  // works with the passphrase it is handed; reading the environment or asking at a terminal has
  // been done, or not, before it is called.
  _env.set("VORNA_STORAGE_PASSWORD", kPassword);
  std::ostringstream out, err;
  EXPECT_EQ(rotate_store(store(), secret(""), &out, &err), 1);
  EXPECT_EQ(err.str(),
            "[error] your passphrase is needed to rotate the data key. Set VORNA_STORAGE_PASSWORD, or run this where "
            "you can type.\n");
}

// ---- Full runs ---------------------------------------------------------------------------

TEST_F(KeyCommandTest, RotateStoreRunsInOrderAndBothDoorsOpenAfterwards) {
  const std::string old_recovery = sealed_store(store(), 3, 2);
  // Three outputs are kept apart: progress and errors in err, the closing [ok] lines in out, and
  // the banner with the new key on the real standard output. The banner does not go through the
  // streams passed in, which is why standard output is captured as well.
  std::ostringstream out, err;
  ::testing::internal::CaptureStdout();
  const int code = rotate_store(store(), secret(kPassword), &out, &err, false);
  std::cout.flush();
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0) << err.str();

  const auto err_lines = command_lines(err.str());
  // Checks the first two lines and the last one. The lines between them are progress, and their
  // number is left open.
  ASSERT_GE(err_lines.size(), 3u);
  EXPECT_EQ(err_lines[0],
            "[rotate-key] 3 memories, 2 links and up to 3 sealed vectors to re-encrypt. Nothing is written until the "
            "end, and the end is one step: interrupted, your memory stays on its old key.");
  EXPECT_EQ(err_lines[1], "[rotate-key] reading 3 memories under the old key");
  EXPECT_EQ(err_lines.back(), "[rotate-key] committed");
  const auto out_lines = command_lines(out.str());
  ASSERT_EQ(out_lines.size(), 4u);
  // The 8 records are the sum of the counts in the first progress line: 3 memories, 2 links and 3
  // vectors. The duration after them varies, so the match stops before it.
  EXPECT_THAT(out_lines[0], StartsWith("[ok] your memory is now encrypted under a new data key (8 records in "));
  EXPECT_EQ(out_lines[1],
            "[ok] the recovery key shown above is now the one that opens your memory; the old one no longer does.");
  EXPECT_EQ(out_lines[2], "[ok] verified: your passphrase opens the memory.");
  EXPECT_EQ(out_lines[3], "[ok] verified: your recovery key opens the memory.");

  // Standard output: the banner (written before the commit, so it says the
  // key takes over on success), then the two notes and the backup command.
  EXPECT_THAT(stdout_text, HasSubstr("DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:\n(it replaces your old recovery key "
                                     "the moment this command reports\nsuccess; until then the OLD one still opens "
                                     "this store."));
  EXPECT_THAT(stdout_text, HasSubstr("[important] this cannot reach a copy of your memory file taken before now"));
  // The line after the backup's command says where the backup takes the
  // passphrase from, so the command works as typed.
  EXPECT_THAT(stdout_text, HasSubstr("    vorna backup --data-dir " + paths().data_dir.string() +
                                     " --out <file>\n[note] the backup reads your passphrase from "
                                     "VORNA_STORAGE_PASSWORD (or your key command) where one is set, and asks for "
                                     "it where you can type otherwise"));
  EXPECT_LT(stdout_text.find("DATA KEY ROTATION"), stdout_text.find("[important]"));
  // Finds the new key by its place in the banner: after the words "one of them opens it)" comes a
  // line indented by four blanks, and adding 5 skips the newline and those blanks. The key as
  // displayed is taken to be 58 characters long. If the banner's wording, its indent or the key's
  // length changes, this cuts out the wrong text and the recovery door below fails to open.
  const auto key_at = stdout_text.find("\n    ", stdout_text.find("one of them opens it)")) + 5;
  const std::string new_recovery = stdout_text.substr(key_at, 58);

  // The test proves the doors itself with the key cut from the banner, so it checks what the user
  // was shown and not only what the command reported about itself.
  auto by_recovery = _prove_both_doors(store(), secret(kPassword), new_recovery);
  EXPECT_EQ(by_recovery, (std::vector<DoorResult>{{"passphrase", true, ""}, {"recovery key", true, ""}}));
  // The counterpart: a wrong passphrase and the key from before the rotation. Both doors are still
  // tried and listed in the same order, passphrase first, so a failure at the first does not hide
  // the result of the second.
  auto old_door = _prove_both_doors(store(), secret("wrong passphrase"), old_recovery);
  EXPECT_FALSE(std::get<1>(old_door[0]));
  EXPECT_THAT(std::get<2>(old_door[0]), HasSubstr("DEK unwrap failed"));
  EXPECT_FALSE(std::get<1>(old_door[1]));
  EXPECT_EQ(std::get<0>(old_door[1]), "recovery key");
  // The store keeps a history of its rotations, and the new key must not be found there in the
  // form shown to the user.
  EXPECT_EQ(meta("rotation_history").find(new_recovery), std::string::npos);
}

TEST_F(KeyCommandTest, TheDoorsOfAStoreWithoutARecoveryEnvelope) {
  sealed_store(store(), 0, 0);
  // Removes the recovery envelope and leaves the passphrase's own. The passphrase door must still
  // open, and the other must give the lack of an envelope as its reason, whatever text is passed
  // as the key.
  storage::Connection::open(store().string(), 1.0).exec("DELETE FROM metadata WHERE key = 'wrapped_dek_recovery'");
  EXPECT_EQ(_prove_both_doors(store(), secret(kPassword), "ANY"),
            (std::vector<DoorResult>{{"passphrase", true, ""},
                                     {"recovery key", false, "the store carries no recovery envelope"}}));
}

// The check after a rotation meets a store it cannot open for a moment, as
// right after a rollback on a full disk: it waits for it and finds both
// doors open; a store that stays unreadable is reported as unreadable,
// never as a store without a recovery envelope.
TEST_F(KeyCommandTest, TheDoorsAreCheckedOnceTheStoreOpensAndAReadErrorIsNoMissingEnvelope) {
  const std::string recovery = sealed_store(store(), 2, 0);
  const fs::path aside = _dir / "aside.db";
  // A directory where the store was: every open of it fails.
  const auto block = [&] {
    fs::rename(store(), aside);
    fs::create_directory(store());
  };
  // The directory is empty, so a plain remove is enough to make room for the store. Between the
  // two steps nothing stands at the path at all, so the waiting check may meet that state as well
  // as the directory.
  const auto unblock = [&] {
    fs::remove(store());
    fs::rename(aside, store());
  };
  block();
  // The store comes back about 300 milliseconds after the check may have started. A check that
  // gave up at its first failed open would report both doors shut here.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unblock();
  });
  const auto found = _prove_both_doors(store(), secret(kPassword), recovery);
  // The join comes before the next block(), since both move the same files. It also has to happen
  // before the thread object goes out of scope, or the program would be terminated.
  release.join();
  EXPECT_EQ(found, (std::vector<DoorResult>{{"passphrase", true, ""}, {"recovery key", true, ""}}));

  // This time nothing brings the store back while the check runs, so it waits as long as it is
  // willing to and then reports. unblock() follows only after it has returned.
  block();
  const auto unreadable = _prove_both_doors(store(), secret(kPassword), recovery);
  unblock();
  ASSERT_EQ(unreadable.size(), 2u);
  for (const auto& [door, opened, detail] : unreadable) {
    SCOPED_TRACE(door);
    EXPECT_FALSE(opened);
    EXPECT_THAT(detail, StartsWith("could not read the store's key envelope: "));
  }
}

// Passes what is written on to `target` and, once `trigger` has gone
// through, asks for an interrupt as SIGINT would: a ^C that lands right
// after that line.
class InterruptAfter : public std::streambuf {
 public:
  // The target buffer is borrowed and must outlive this object. It is handed in rather than looked
  // up, so the same class can wrap a string stream's buffer or that of std::cout.
  InterruptAfter(std::streambuf* target, std::string trigger) : _target(target), _trigger(std::move(trigger)) {}

 protected:
  // This class sets up no buffer of its own, so single characters arrive here. They are sent on
  // through xsputn, so a trigger written one character at a time is noticed like one written in a
  // block.
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The text goes to the target first and the trigger is looked for afterwards, so when the
    // interrupt is requested the line has already been passed on.
    const std::streamsize written = _target->sputn(s, n);
    _seen.append(s, static_cast<std::size_t>(n));
    // The search runs over everything seen so far, so a trigger split over several writes is
    // found. The text stays in _seen, so without _fired every later write would find it again and
    // request one more interrupt.
    if (!_fired && _seen.find(_trigger) != std::string::npos) {
      _fired = true;
      request_interrupt(SIGINT);
    }
    return written;
  }
  int sync() override { return _target->pubsync(); }

 private:
  std::streambuf* _target;
  std::string _trigger;
  std::string _seen;
  bool _fired = false;
};

TEST_F(KeyCommandTest, RotateKeyRollsBackAnInterruptBeforeTheCommitAndEndsWithZeroAfterIt) {
  struct Case {
    const char* trigger;
    bool committed;
  };
  // The cases follow the run from its start to its end. The line "committing" is the turning
  // point: an interrupt that arrives after it comes too late to stop the commit, so that case
  // counts as committed, although the commit has not yet been reported.
  const Case kCases[] = {
      {"[rotate-key] reading 3 memories under the old key", false},
      {"[rotate-key] re-encrypting 3 memories", false},
      {"DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:", false},
      {"[rotate-key] committing: all of it or none of it", true},
      {"[rotate-key] committed", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trigger);
    // Each case gets a store of its own, r0 to r4. A committed case replaces the recovery key, so
    // a shared store would no longer match the old key that the next case expects to work.
    const fs::path path = _dir / ("r" + std::to_string(n++)) / "vorna_memory.db";
    const std::string old_recovery = sealed_store(path, 3, 2);
    std::ostringstream out, err_text;
    InterruptAfter interrupting(err_text.rdbuf(), c.trigger);
    std::ostream err(&interrupting);
    ::testing::internal::CaptureStdout();
    // The trigger may be written to either stream: progress goes to err, the banner to standard
    // output. Both are therefore watched for it. The swap is made after the capture has begun and
    // undone before interrupting_stdout ends, or std::cout would be left with a dead buffer.
    InterruptAfter interrupting_stdout(std::cout.rdbuf(), c.trigger);
    std::streambuf* const stdout_buffer = std::cout.rdbuf(&interrupting_stdout);
    const int code = rotate_store(path, secret(kPassword), &out, &err, false);
    std::cout.rdbuf(stdout_buffer);
    std::cout.flush();
    const std::string shown = ::testing::internal::GetCapturedStdout();
    // The request for an interrupt outlives the call that noticed it. It is cleared before the
    // doors are tried and before the next case, so that neither runs with an interrupt already
    // pending.
    reset_interrupt_for_testing();
    // Rotation keeps the passphrase, so the passphrase door cannot tell the two outcomes apart.
    // The old recovery key can: it opens the store after a rollback and fails after a commit.
    const auto old_doors = _prove_both_doors(path, secret(kPassword), old_recovery);
    if (c.committed) {
      EXPECT_EQ(code, 0);
      EXPECT_THAT(out.str(), HasSubstr("[ok] verified: your recovery key opens the memory."));
      EXPECT_FALSE(std::get<1>(old_doors[1]));  // the old recovery key no longer opens it
    } else {
      // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by ^C. After the
      // commit the same interrupt must not change the 0, because the work is done and the old key
      // is gone.
      EXPECT_EQ(code, 130);
      EXPECT_THAT(err_text.str(), HasSubstr("[error] interrupted before the commit: nothing was changed. Your memory "
                                            "is still on its old key"));
      EXPECT_THAT(out.str(), Not(HasSubstr("[ok]")));
      EXPECT_EQ(old_doors, (std::vector<DoorResult>{{"passphrase", true, ""}, {"recovery key", true, ""}}));
      // An interrupt while the records are read stops the rotation there:
      // nothing is sealed again and no key is shown.
      if (std::string(c.trigger).starts_with("[rotate-key] reading")) {
        EXPECT_THAT(err_text.str(), Not(HasSubstr("re-encrypting")));
        EXPECT_THAT(shown, Not(HasSubstr("DATA KEY ROTATION")));
      }
    }
  }
}

TEST_F(KeyCommandTest, ChangePassphraseRollsBackAnInterruptBeforeTheCommitAndEndsWithZeroAfterIt) {
  struct Case {
    const char* trigger;
    bool committed;
  };
  const Case kCases[] = {
      {"PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:", false},
      {"[ok] your passphrase has been changed.", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trigger);
    const fs::path data = _dir / ("c" + std::to_string(n++));
    const fs::path path = launcher::resolve_paths(data.string()).db_path;
    sealed_store(path, 2, 1);
    _env.set("VORNA_STORAGE_PASSWORD", kPassword);
    const std::string trigger = c.trigger;
    // The new passphrase can only be typed, so the command runs in a child at a terminal of its
    // own. The current passphrase is set in the environment before the child starts. The wrapper
    // goes around std::cout inside the child, and the interrupt it requests stays there too.
    PtyChild child([&data, &trigger]() -> int {
      InterruptAfter interrupting(std::cout.rdbuf(), trigger);
      std::cout.rdbuf(&interrupting);
      const int code = passphrase::change(data.string());
      std::cout.flush();
      return code;
    });
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): "));
    child.send("a brand new passphrase\n");
    ASSERT_TRUE(child.expect("Type it again: "));
    child.send("a brand new passphrase\n");
    const int code = child.wait();
    // After a commit the new passphrase must open the store, and after a rollback the old one.
    // This is tried from the parent on the file itself, whatever the child's exit code and output
    // say.
    const std::string now_opens = c.committed ? "a brand new passphrase" : kPassword;
    EXPECT_NO_THROW(storage::unlock_from_db_metadata(path.string(), PasswordInput::text(now_opens)));
    if (c.committed) {
      EXPECT_EQ(code, 0) << child.output();
      EXPECT_THAT(child.output(), HasSubstr("[note] wherever you keep your passphrase for Vorna to read"));
    } else {
      EXPECT_EQ(code, 130) << child.output();
      EXPECT_THAT(child.output(), HasSubstr("[error] interrupted before the commit: nothing was changed. Your old "
                                            "passphrase and OLD recovery key still work, and the recovery key shown "
                                            "above never took over."));
      EXPECT_THAT(child.output(), Not(HasSubstr("[ok]")));
    }
  }
}

// The change at a terminal, in a child: the current passphrase from the
// environment, the new one typed twice.
PtyChild change_child(const std::string& data_dir) {
  // The directory is captured by value, so the returned child does not depend on a string of the
  // caller that might be gone by then.
  return PtyChild([data_dir]() -> int { return passphrase::change(data_dir); });
}

// Three runs on one store, in order. The first two must be refused without changing anything,
// since the third starts from the same old passphrase, still set in the environment.
TEST_F(KeyCommandTest, ChangePassphraseAtATerminal) {
  const std::string old_recovery = sealed_store(store(), 2, 1);
  _env.set("VORNA_STORAGE_PASSWORD", kPassword);
  const std::string data_dir = (_dir / "data").string();
  {
    PtyChild child = change_child(data_dir);
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): "));
    child.send("one thing\n");
    ASSERT_TRUE(child.expect("Type it again: "));
    child.send("another thing\n");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_THAT(child.output(), HasSubstr("[error] The two entries do not match."));
  }
  {
    PtyChild child = change_child(data_dir);
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): "));
    // As typed this is 9 characters, which would pass a minimum of 8. Without the blanks around it
    // 5 are left, so it is refused: the length is measured on the trimmed text. The checks at the
    // end show that the passphrase itself is not trimmed.
    child.send("  short  \n");
    ASSERT_TRUE(child.expect("Type it again: "));
    child.send("  short  \n");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_THAT(child.output(), HasSubstr("[error] the new passphrase is too short: it needs at least 8 characters (white space around it does not "
                                      "count). Nothing was changed."));
  }
  {
    PtyChild child = change_child(data_dir);
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): "));
    child.send("  a brand new passphrase  \n");
    ASSERT_TRUE(child.expect("Type it again: "));
    child.send("  a brand new passphrase  \n");
    EXPECT_EQ(child.wait(), 0);
    const std::string& shown = child.output();
    EXPECT_THAT(shown, Not(HasSubstr("a brand new passphrase")));  // never echoed
    // The key comes first, before the commit; the lines after it say it took over.
    const auto banner = shown.find("PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:");
    const auto ok = shown.find("[ok] your passphrase has been changed.");
    const auto took_over = shown.find("[ok] the recovery key shown above is now the one that opens your memory");
    const auto important = shown.find("[important] backups you already made still open with your OLD passphrase");
    const auto note = shown.find("[note] wherever you keep your passphrase for Vorna to read");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(banner, ok);
    EXPECT_LT(ok, took_over);
    EXPECT_LT(took_over, important);
    EXPECT_LT(important, note);
    EXPECT_THAT(shown, HasSubstr("    vorna backup --data-dir " + data_dir + " --out <file>"));
  }
  // The new passphrase opens the store as it was typed, blanks and all, as
  // first boot and every unlock take a passphrase; the old one and the old
  // recovery key do not.
  EXPECT_NO_THROW(storage::unlock_from_db_metadata(store().string(), PasswordInput::text("  a brand new passphrase  ")));
  EXPECT_THROW(storage::unlock_from_db_metadata(store().string(), PasswordInput::text("a brand new passphrase")),
               storage::StorageEncryptionError);
  EXPECT_THROW(storage::unlock_from_db_metadata(store().string(), PasswordInput::text(kPassword)),
               storage::StorageEncryptionError);
  // The recovery door is tried by hand with the old key on the envelope now in the store. It must
  // fail, which shows that a change of passphrase replaces the recovery key as well. The manager
  // is a new one, so nothing from an earlier unlock can help it.
  auto stored = storage::read_unlock_metadata(store().string());
  storage::StorageEncryptionManager recovery;
  EXPECT_THROW(recovery.unlock_from_recovery(old_recovery, ByteView(*stored.wrapped_dek_recovery)),
               storage::StorageEncryptionError);
}

TEST_F(KeyCommandTest, RotateKeyAsksForThePassphraseAtATerminal) {
  sealed_store(store(), 2, 1);
  const std::string data_dir = (_dir / "data").string();
  // No passphrase is in the environment here, so rotate has to ask for it. It asks once: this is
  // the current passphrase and not a new one, so it is not typed a second time.
  PtyChild child([data_dir]() -> int { return rotate(data_dir); });
  ASSERT_TRUE(child.expect("Storage passphrase (hidden): "));
  child.send(kPassword + "\n");
  EXPECT_EQ(child.wait(), 0);
  const std::string& shown = child.output();
  EXPECT_THAT(shown, HasSubstr("[rotate-key] 2 memories, 1 links and up to 2 sealed vectors to re-encrypt"));
  EXPECT_THAT(shown, HasSubstr("[ok] verified: your recovery key opens the memory."));
  // At the terminal both streams end up in one text, so their order can be compared. The key is on
  // the screen before the commit makes it the one that counts.
  EXPECT_LT(shown.find("DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:"), shown.find("[rotate-key] committed"));
  EXPECT_LT(shown.find("[rotate-key] committed"), shown.find("[ok] verified: your passphrase"));
}

// ---- Progress, estimates, counts ---------------------------------------------------------

TEST(RenderDurationTest, ShortApproximateTexts) {
  // Below one second the text is "<1s", tested before rounding, so 0.99 does not become 1. From
  // there halves round to the even number: 1.5 and 2.5 both give 2. The unit is chosen after
  // rounding, so 59.5 becomes 60 and prints as "~1m". Hours drop the seconds left over (7259 is 2
  // hours and 59 seconds, "~2h00m"), and they are not turned into days.
  const std::pair<double, const char*> cases[] = {
      {-5, "<1s"},     {0.4, "<1s"},     {0.99, "<1s"},       {1.0, "~1s"},         {1.5, "~2s"},
      {2.5, "~2s"},    {59.4, "~59s"},   {59.5, "~1m"},       {60, "~1m"},          {61, "~1m01s"},
      {3599.4, "~59m59s"}, {3599.5, "~1h00m"}, {3660, "~1h01m"}, {7259, "~2h00m"}, {86400, "~24h00m"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(render_duration(seconds), text);
  }
  // The estimate is 6000 records a second. Zero and negative counts give 0; _counts returns -1
  // when it cannot read a store, and that must not turn into a negative duration.
  EXPECT_EQ(estimate_seconds(0), 0.0);
  EXPECT_EQ(estimate_seconds(-1), 0.0);
  EXPECT_EQ(estimate_seconds(6000), 1.0);
  EXPECT_EQ(estimate_seconds(3000), 0.5);
}

// The reports of a rotation of 3000 memories and 1000 links on a fake
// clock, a second apart but for the last.
void report_a_rotation(Progress& progress, FakeClock& clock) {
  progress("decrypt_nodes_begin", 0, 3000);
  clock.advance(1.0);
  progress("decrypt_nodes", 1500, 3000);
  clock.advance(1.0);
  progress("decrypt_nodes", 3000, 3000);
  progress("decrypt_siblings_done", 0, 0);
  // The same phase is reported twice on purpose: with a count of 0 it prints nothing, with 3 it
  // prints its line. The unknown phase further down must pass without any output.
  progress("decrypt_siblings_done", 3, 3);
  progress("decrypt_edges_begin", 0, 1000);
  clock.advance(1.0);
  progress("decrypt_edges", 1000, 1000);
  progress("no_such_phase", 1, 2);
  progress("reencrypt_nodes_begin", 0, 3000);
  clock.advance(2.0);
  progress("reencrypt_nodes", 3000, 3000);
  progress("reencrypt_edges", 1000, 1000);  // never began: counted all the same
}

TEST(ProgressTest, OneCountsLineRewrittenOverTheWholeRotation) {
  FakeClock clock;
  std::ostringstream err;
  // The zeros remove any waiting before and between updates, so on the fake clock every report
  // that carries a count shows up in the expected text.
  ProgressLine line(err, std::string(TAG), true, clock, 0.0, 0.0, {.seconds = 0.0, .records = 0});
  line.rewrite_in_place();
  {
    // The total of 8000 is twice 3000 memories and 1000 links, since each record is read once and
    // sealed once. The rate is the records so far over the time so far: 4000 in 3 seconds gives
    // 1333, 7000 in 5 seconds gives 1400. The inner scope ends the Progress object before its
    // output is compared.
    Progress progress(err, &line, RotationWork{3000, 1000, 0, 0.0}, clock);
    // The second estimate works like the first: after 2 seconds 3000 memories are read, 11700
    // units at 5850 a second. The 148700 units left take 25.4 seconds, shown as ~25s.
    report_a_rotation(progress, clock);
    progress._say("committed");
  }
  // The time left is that of the whole rotation at the pace so far, by the
  // weights of its parts: 1500 memories read in a second are 5850 of its
  // 160400 units of work (re-sealing and the commit weigh most), which
  // leaves some 26 seconds.
  EXPECT_EQ(err.str(),
            "[rotate-key] reading 3000 memories under the old key\n"
            "[rotate-key] re-encrypting your memory\n"
            "\r[rotate-key]   1500/8000, 1500 records/s, about ~26s left\x1b[K"
            "\r[rotate-key]   3000/8000, 1500 records/s, about ~25s left\x1b[K\n"
            "[rotate-key] read 3 companion values\n"
            "[rotate-key] reading 1000 links\n"
            "\r[rotate-key]   4000/8000, 1333 records/s, about ~33s left\x1b[K\n"
            "[rotate-key] re-encrypting 3000 memories\n"
            "\r[rotate-key]   7000/8000, 1400 records/s, about <1s left\x1b[K"
            "\r[rotate-key]   8000/8000, 1600 records/s, about <1s left\x1b[K\n"
            "[rotate-key] committed\n");
}

TEST(ProgressTest, WithoutATerminalOrACountOnlyThePhasesAreSaid) {
  const std::string phases =
      "[rotate-key] reading 3000 memories under the old key\n"
      "[rotate-key] read 3 companion values\n"
      "[rotate-key] reading 1000 links\n"
      "[rotate-key] re-encrypting 3000 memories\n";
  struct Case {
    const char* name;
    bool terminal;
    std::int64_t records;
  };
  for (const Case& c : {Case{"no terminal", false, 8000}, Case{"no count", true, 0}, Case{"no line", true, -1}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::ostringstream err;
    ProgressLine line(err, std::string(TAG), c.terminal, clock, 0.0, 0.0, {.seconds = 0.0, .records = 0});
    line.rewrite_in_place();
    // The record number serves only to choose the setup: 0 gives an empty work with no total to
    // count towards, and -1 passes no counts line at all. In the first case the line and the work
    // are both there, and it is the lack of a terminal that silences them.
    const RotationWork work = c.records == 0 ? RotationWork{} : RotationWork{3000, 1000, 0, 0.0};
    Progress progress(err, c.records < 0 ? nullptr : &line, work, clock);
    report_a_rotation(progress, clock);
    EXPECT_EQ(err.str(), phases);
  }
}

// The time left a rotation's counts line gives, over a rotation played on
// a timeline: each record of each loop takes its time, the two key
// derivations before the re-sealing, the commit (no reports) and the check
// of both doors after it theirs. From a tenth of the run on, at every
// report, the time left is within half and twice the time the command
// still takes, on a machine of any pace, on stores with and without links
// and vectors, and where the parts' times stray from the weights.
TEST(RotationTimeLeftTest, FromATenthOfTheRunOnTheTimeLeftIsWithinHalfAndTwiceTheTruth) {
  struct Case {
    const char* name;
    RotationWork work;
    double pace;        // seconds per unit of the weights
    double seal_stray;  // the re-sealing loops' time over what the weights say
    double read_stray;  // the reading loops' likewise
  };
  const Case kCases[] = {
      {"as weighed", {100000, 500000, 100000, 0.15}, 1e-6, 1.0, 1.0},
      {"a machine five times slower, slow derivations", {100000, 500000, 100000, 2.0}, 5e-6, 1.0, 1.0},
      {"memories alone", {50000, 0, 0, 0.2}, 1e-6, 1.0, 1.0},
      {"many links, no vectors", {20000, 400000, 0, 0.1}, 2e-6, 1.0, 1.0},
      {"sealing slower than weighed", {100000, 500000, 100000, 0.15}, 1e-6, 1.6, 1.0},
      {"reading slower than weighed", {100000, 200000, 100000, 0.15}, 1e-6, 1.0, 1.7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RotationWeights& w = ROTATION_WEIGHTS;
    const std::int64_t counts[3] = {c.work.memories, c.work.links, c.work.vectors};
    // The six entries match the names in loops below: the first three read and the last three
    // seal, each in the order memories, links, vectors. For loop 4 this gives the links being
    // sealed, and counts[4 % 3] is the number of links.
    const double per_record[6] = {w.read_memory * c.read_stray, w.read_link * c.read_stray,
                                  w.read_vector * c.read_stray, w.seal_memory * c.seal_stray,
                                  w.seal_link * c.seal_stray, w.seal_vector * c.seal_stray};
    const char* loops[6] = {"decrypt_nodes", "decrypt_edges", "decrypt_embeddings",
                            "reencrypt_nodes", "reencrypt_edges", "reencrypt_embeddings"};
    // The timeline: (time, phase, current, total) of every report.
    struct Report {
      double at;
      std::string phase;
      std::int64_t current;
      std::int64_t total;
    };
    std::vector<Report> reports;
    double now = 0.0;
    for (int loop = 0; loop < 6; ++loop) {
      // The derivations fall between the last reading loop and the first sealing loop. They are
      // announced by one report and then take time during which no record is counted, so the
      // estimate must get over a pause that is not a change of pace.
      if (loop == 3) {
        reports.push_back({now, "derive_new_dek", 0, 0});
        now += 2 * c.work.derivation_seconds;
      }
      const std::int64_t n = counts[loop % 3];
      // The vector loops have no begin report.
      if (loop % 3 != 2) reports.push_back({now, std::string(loops[loop]) + "_begin", 0, n});
      // Reports come at full strides only. The records left over take their time after the loop
      // and are covered by the "_done" report. A kind with no records, such as the links in
      // "memories alone", makes no stride report but still begins and ends.
      for (std::int64_t i = storage::PROGRESS_STRIDE; i <= n; i += storage::PROGRESS_STRIDE) {
        now += per_record[loop] * c.pace * storage::PROGRESS_STRIDE;
        reports.push_back({now, loops[loop], i, n});
      }
      now += per_record[loop] * c.pace * static_cast<double>(n % storage::PROGRESS_STRIDE);
      reports.push_back({now, std::string(loops[loop]) + "_done", n, n});
    }
    reports.push_back({now, "commit", 0, 0});
    // The commit and the check of the doors come after the last report, so the end lies later than
    // any r.at. The division by the time still to go below therefore stays above zero.
    const double end =
        now + w.commit * c.pace * static_cast<double>(counts[0] + counts[1] + counts[2]) + c.work.derivation_seconds;
    // The estimator is told the amounts of work and the derivation time, but not the pace or the
    // strays. Those it has to work out from the reports.
    RotationTimeLeft left(c.work);
    int checked = 0;
    double worst_low = 1.0, worst_high = 1.0;
    for (const Report& r : reports) {
      left.report(r.phase, r.current, r.total, r.at);
      // Reports from the first tenth are still fed in, as they would be in a real run; only their
      // estimates are not judged. The ratio is the estimate over the truth, so 30 seconds given
      // with 20 to go is 1.5 and passes.
      if (r.at < 0.1 * end) continue;
      const auto estimate = left.seconds_left(r.at);
      ASSERT_TRUE(estimate.has_value()) << r.phase << " " << r.current;
      const double ratio = *estimate / (end - r.at);
      worst_low = std::min(worst_low, ratio);
      worst_high = std::max(worst_high, ratio);
      ++checked;
    }
    // Guards the two limits below: had no report been judged, both would hold at their starting
    // value of 1.0 and prove nothing.
    EXPECT_GT(checked, 0);
    EXPECT_GE(worst_low, 0.5);
    EXPECT_LE(worst_high, 2.0);
    EXPECT_EQ(left.records_done(), left.records_total());
  }
}

// Before any record was read there is no time left to give; the reports
// that end a loop count all of its records, however few strides it made.
TEST(RotationTimeLeftTest, NoTimeLeftBeforeTheFirstRecordsAndADoneReportEndsItsLoop) {
  RotationTimeLeft left(RotationWork{1200, 300, 1200, 0.0});
  EXPECT_EQ(left.seconds_left(0.0), std::nullopt);
  left.report("decrypt_nodes_begin", 0, 1200, 0.0);
  // A second has passed but no record is done, so there is still no pace to reckon with. The total
  // is known all the same: 1200, 300 and 1200 records, each read and sealed, make 5400.
  EXPECT_EQ(left.seconds_left(1.0), std::nullopt);
  EXPECT_EQ(left.records_total(), 5400);
  left.report("decrypt_nodes", 500, 1200, 1.0);
  EXPECT_EQ(left.records_done(), 500);
  ASSERT_TRUE(left.seconds_left(1.0).has_value());
  // The loop went from 500 straight to its end. The done report sets the loop to its full 1200,
  // and the 300 links, which report nothing in between, follow in the same way: 1200 and 300 make
  // 1500. The vectors, which have no begin report, bring it to 2700, half of the total.
  left.report("decrypt_nodes_done", 1200, 1200, 2.0);
  left.report("decrypt_edges_begin", 0, 300, 2.0);
  left.report("decrypt_edges_done", 300, 300, 2.5);
  EXPECT_EQ(left.records_done(), 1500);
  left.report("decrypt_embeddings_done", 1200, 1200, 3.0);
  EXPECT_EQ(left.records_done(), 2700);
}

// rotate-key as a user runs it, its standard error a terminal or a file:
// at the terminal one counts line over the whole rotation, rewritten in
// place; in the file none.
TEST_F(KeyCommandTest, RotateKeyRewritesOneCountsLineAtATerminalAndWritesNoneToAFile) {
  sealed_store(store(), 1001, 0);  // two reports in each of the four loops: memories and vectors, read and sealed
  // Runs in the child. A descriptor of 0 or more replaces the child's standard error, and -1
  // leaves the terminal there. The timing is set here too, so it changes the child and not the
  // test process. With null for both streams, rotate_store writes to the process's own.
  const auto run = [this](int err_fd) {
    if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
    cli::set_progress_timing_for_testing(0.0, 0.0, {.seconds = 0.0, .records = 0});
    const int status = rotate_store(store(), secret(kPassword), nullptr, nullptr, false);
    std::cout.flush();
    std::cerr.flush();
    return status;
  };
  {
    // This run really rotates the store. The second child then rotates the same store again, which
    // works because the passphrase stays the same.
    PtyChild child([&] { return run(-1); });
    ASSERT_EQ(child.wait(120.0), 0) << child.output();
    const std::string& shown = child.output();
    EXPECT_THAT(shown, HasSubstr("[rotate-key] re-encrypting your memory\r\n"));
    // Each loop's counts go on one line, the second count written over the
    // first; the total is that of all the loops, the vectors' included.
    EXPECT_THAT(shown, HasSubstr("\r[rotate-key]   500/4004"));
    // No newline may stand between the two counts, which is what proves the rewriting in place.
    // The four loops of 1001 records start at 0, 1001, 2002 and 3003, and with reports at 500 and
    // 1000 the last loop shows 3503 and 4003.
    EXPECT_THAT(shown, ::testing::ContainsRegex("\r\\[rotate-key\\]   500/4004[^\n]*\r\\[rotate-key\\]   1000/4004"));
    EXPECT_THAT(shown, ::testing::ContainsRegex("\r\\[rotate-key\\]   1501/4004[^\n]*\r\\[rotate-key\\]   2001/4004"));
    EXPECT_THAT(shown, ::testing::ContainsRegex("\r\\[rotate-key\\]   2502/4004[^\n]*\r\\[rotate-key\\]   3002/4004"));
    EXPECT_THAT(shown, ::testing::ContainsRegex("\r\\[rotate-key\\]   3503/4004[^\n]*\r\\[rotate-key\\]   4003/4004"));
    EXPECT_THAT(shown, HasSubstr("[ok] verified: your recovery key opens the memory."));
  }
  const fs::path err_path = _dir / "rotate.err";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  PtyChild child([&] { return run(err_fd); });
  ASSERT_EQ(child.wait(120.0), 0) << child.output();
  ::close(err_fd);
  const std::string err = vorna::testing::read_file(err_path);
  EXPECT_THAT(err, Not(HasSubstr("/4004"))) << err;
  EXPECT_THAT(err, HasSubstr("[rotate-key] committed\n"));
  // The terminal output above has "\r\n" because a terminal turns a newline into both. A file gets
  // the bytes as written, so a carriage return in it could only come from a counts line.
  EXPECT_EQ(err.find('\r'), std::string::npos);
}

TEST_F(KeyCommandTest, CountsReadTheStoreOrNothing) {
  sealed_store(store(), 10, 4);
  // Takes the vector from 7 of the 10 nodes. The third count is then 3: it counts the vectors that
  // are there, not the nodes.
  storage::Connection::open(store().string(), 1.0).exec("UPDATE nodes SET embedding = NULL WHERE id IN ('n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7')");
  EXPECT_EQ(_counts(store()), std::make_tuple(std::int64_t{10}, std::int64_t{4}, std::int64_t{3}));
  ASSERT_TRUE(_one_record(store()));
  // The blank, "#", "?" and "%" have a meaning in a URI, so a path pasted into one without
  // escaping would name another file. The store is also absent: the counts must be -1, which is
  // not the 0 of an empty store, and merely looking must not create the file.
  const fs::path missing = _dir / "missing #?%.db";
  EXPECT_EQ(_counts(missing), std::make_tuple(std::int64_t{-1}, std::int64_t{-1}, std::int64_t{-1}));
  EXPECT_FALSE(_one_record(missing));
  EXPECT_FALSE(fs::exists(missing));
  // The nodes could still be counted, but one table that cannot be read turns all three numbers
  // into -1. A caller gets the full set or none of it.
  storage::Connection::open(store().string(), 1.0).exec("DROP TABLE edges");
  EXPECT_EQ(_counts(store()), std::make_tuple(std::int64_t{-1}, std::int64_t{-1}, std::int64_t{-1}));
}

}  // namespace
}  // namespace vorna::rotate_key
