// The commands that write a store, run as a user runs them in a scratch
// directory: a switch into a new store seals it, one writer per store (a
// daemon cannot start beside a key command, a switch cannot write behind a
// daemon, deleting the pid file opens nothing), key commands killed at any
// moment leave the user a recovery key that opens the store, and `vorna
// stop` returns only once the store is free.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/process.h"
#include "vorna/base/store_lock.h"
#include "vorna/cli/rotate_key.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/unlock.h"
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

constexpr const char* kCanary = "canary-7f3a heron nests by the mill";

// A mem0 history file with `count` memories, each carrying the canary.
void write_mem0_history(const fs::path& path, int count) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
      "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  conn.exec("BEGIN");
  for (int i = 0; i < count; ++i) {
    conn.run("INSERT INTO history VALUES (?, ?, NULL, ?, 'add', 't1', NULL, 0, NULL, NULL)",
             storage::sql_params(std::to_string(i), "m" + std::to_string(i),
                                 std::string(kCanary) + " number " + std::to_string(i)));
  }
  conn.exec("COMMIT");
}

// The recovery key of the banner under `headline` in `text`, when the
// whole key line was shown.
std::optional<std::string> shown_key(const std::string& text, std::string_view headline) {
  const auto at = text.find(headline);
  if (at == std::string::npos) return std::nullopt;
  const auto line = text.find("\n    ", at);
  if (line == std::string::npos) return std::nullopt;
  const auto end = text.find('\n', line + 5);
  if (end == std::string::npos) return std::nullopt;
  std::string key = text.substr(line + 5, end - line - 5);
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
  if (key.empty()) return std::nullopt;
  return key;
}

// What opens the store at `db` now, as the next command would find it (a
// killed writer's journal is rolled back first).
struct Doors {
  bool passphrase = false;
  bool recovery_key = false;
};
Doors doors(const fs::path& db, const std::string& passphrase, const std::string& recovery_key) {
  storage::Connection::open(db.string(), 10.0).query_value("SELECT COUNT(*) FROM nodes");
  std::string copy = passphrase;
  const auto found = rotate_key::_prove_both_doors(db, SecureBytes::take(copy), recovery_key);
  return {std::get<1>(found.at(0)), std::get<1>(found.at(1))};
}

// The store at `db` opened as the daemon opens it, with the passphrase.
std::unique_ptr<storage::EncryptedSQLiteBackend> open_store(const fs::path& db) {
  return storage::EncryptedSQLiteBackend::open(
      db, storage::unlock_from_db_metadata(db.string(), crypto::PasswordInput::text(DAEMON_PASSPHRASE)));
}

// Archives the first `count` memories of the store at `db` in table order
// into its sidecar (through the store: no command archives); their ids to
// their content.
std::map<std::string, std::string> archive_first(const fs::path& db, int count) {
  std::map<std::string, std::string> archived;
  auto store = open_store(db);
  for (const auto& row : store->execute_raw("SELECT id FROM nodes ORDER BY rowid LIMIT " + std::to_string(count))) {
    const std::string id = storage::sql_as_text(row.at(0)).value_or("");
    const storage::NodePtr node = store->load_node(id);
    if (!node || store->archive_node(id) <= 0) continue;
    archived[id] = node->content;
  }
  store->close();
  return archived;
}

// What the store at `db` gives now for each of the memories `ids`: its
// content while it is still archived, else why not.
std::map<std::string, std::string> archived_contents(const fs::path& db, const std::map<std::string, std::string>& ids) {
  std::map<std::string, std::string> out;
  auto store = open_store(db);
  for (const auto& [id, content] : ids) {
    if (!store->is_archived(id)) {
      out[id] = "<no longer archived>";
      continue;
    }
    const storage::NodePtr node = store->load_node(id);
    out[id] = node ? node->content : "<does not open>";
  }
  store->close();
  return out;
}

// The sealed payloads of the sidecar at `cold`.
std::vector<std::string> cold_payloads(const fs::path& cold) {
  std::vector<std::string> out;
  for (const auto& row : storage::Connection::open_read_only(cold.string(), 10.0).execute_uncached("SELECT data FROM cold_nodes")) {
    out.push_back(storage::sql_as_text(row.at(0)).value_or(""));
  }
  return out;
}

// Every file of ours beside the store holds no canary text.
void expect_no_plaintext(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(testing::read_file(entry.path()).find("canary-7f3a"), std::string::npos);
  }
}

class StoreWritersTest : public ::testing::Test {
 protected:
  fs::path db() const { return _vorna.data_dir() / "db" / "vorna_memory.db"; }
  // `vorna-server` itself, as the launcher would run it, on the daemon's data directory.
  ProgramRun server(const std::vector<std::string>& args, double timeout_s = 60.0) const {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "cd \"$0\" && exec \"$@\"",
                                     _vorna.cwd().string(),
                                     testing::built(VORNA_SERVER_PROGRAM),
                                     "--data-dir",
                                     _vorna.data_dir().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = _vorna.env();
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    const ProcessResult result = run_process(argv, options);
    return ProgramRun{result.timed_out ? -1000 : result.status, result.out, result.err};
  }
  // Switches `count` canary memories into the daemon's data directory;
  // the store's first recovery key.
  std::string switched_store(int count) {
    const fs::path history = _vorna.cwd() / "history.db";
    write_mem0_history(history, count);
    const ProgramRun run =
        _vorna.vorna({"switch", "--from", "mem0", "--path", history.string(), "--data-dir", _vorna.data_dir().string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return shown_key(run.out, "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:").value_or("");
  }
  PtyChild key_command(const std::string& command, const std::vector<std::string>& env_changes) const {
    return PtyChild({_vorna.program().string(), command, "--data-dir", _vorna.data_dir().string()},
                    _vorna.env(env_changes), _vorna.cwd());
  }

  VornaDaemon _vorna{testing::built(VORNA_PROGRAM)};
};

TEST_F(StoreWritersTest, ASwitchIntoANewDirectorySealsTheStore) {
  const std::string recovery = switched_store(3);
  ASSERT_FALSE(recovery.empty());
  EXPECT_FALSE(StoreLock::is_held(db()));
  expect_no_plaintext(db().parent_path());
  const Doors opened = doors(db(), DAEMON_PASSPHRASE, recovery);
  EXPECT_TRUE(opened.passphrase);
  EXPECT_TRUE(opened.recovery_key);

  // The user gets in with the passphrase and finds every memory.
  ASSERT_TRUE(_vorna.start().contains("port"));
  const Json found = _vorna.call("sdk_search", Json{{"pattern", "canary-7f3a"}, {"limit", 20}});
  EXPECT_EQ(found.at("result").at("total_matches"), 3) << json_dump(found);
}

TEST_F(StoreWritersTest, ASwitchWithoutAPassphraseWritesNothingUnlessPlaintextIsAskedFor) {
  const fs::path history = _vorna.cwd() / "history.db";
  write_mem0_history(history, 2);
  const fs::path target = _vorna.cwd() / "plain";
  const std::vector<std::string> args = {"switch", "--from", "mem0", "--path", history.string(), "--data-dir",
                                         target.string()};
  const ProgramRun refused = _vorna.vorna(args, {"VORNA_STORAGE_PASSWORD"});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("would be written UNENCRYPTED"));
  EXPECT_THAT(refused.err, HasSubstr("Nothing was written."));
  EXPECT_FALSE(fs::exists(target / "db" / "vorna_memory.db"));

  const ProgramRun opted = _vorna.vorna(args, {"VORNA_STORAGE_PASSWORD", "VORNA_ALLOW_PLAINTEXT=1"});
  EXPECT_EQ(opted.status, 0) << opted.out << opted.err;
  EXPECT_THAT(opted.out, Not(HasSubstr("RECOVERY KEY")));
}

TEST_F(StoreWritersTest, ADaemonCannotStartWhileAKeyCommandHoldsTheStore) {
  const std::string recovery = switched_store(2);
  struct Case {
    const char* command;
    std::vector<std::string> env_changes;
    const char* waits_at;  // the prompt at which the command holds the store
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"rotate-key", {"VORNA_STORAGE_PASSWORD"}, "Storage passphrase (hidden): ", {DAEMON_PASSPHRASE}},
      {"change-passphrase", {}, "New passphrase (hidden, at least 8 characters): ",
       {"a second passphrase", "a second passphrase"}},
  };
  std::string passphrase = DAEMON_PASSPHRASE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> env_changes = c.env_changes;
    if (env_changes.empty()) env_changes.push_back("VORNA_STORAGE_PASSWORD=" + passphrase);
    PtyChild child = key_command(c.command, env_changes);
    ASSERT_TRUE(child.expect(c.waits_at)) << child.output();

    const ProgramRun start = _vorna.vorna({"start"}, {"VORNA_STORAGE_PASSWORD=" + passphrase});
    EXPECT_NE(start.status, 0) << start.out << start.err;
    EXPECT_THAT(start.out + start.err, HasSubstr("is in use by process " + std::to_string(child.pid())));
    EXPECT_THAT(start.out + start.err, HasSubstr("It is 'vorna " + std::string(c.command) + "', which writes the store"));
    EXPECT_THAT(start.out + start.err, ::testing::Not(HasSubstr("Two daemons")));
    EXPECT_FALSE(_vorna.record().has_value());

    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(child.expect("Type it again: "));
      }
      child.send(c.answers[i] + "\n");
    }
    EXPECT_EQ(child.wait(120), 0) << child.output();
    if (std::string(c.command) == "change-passphrase") passphrase = c.answers.front();
  }
  // Both commands finished on a store nobody wrote behind them.
  ASSERT_EQ(_vorna.vorna({"start"}, {"VORNA_STORAGE_PASSWORD=" + passphrase}).status, 0);
  const Json found = _vorna.call("sdk_search", Json{{"pattern", "canary-7f3a"}, {"limit", 20}});
  EXPECT_EQ(found.at("result").at("total_matches"), 2) << json_dump(found);
}

TEST_F(StoreWritersTest, AServedStoreTakesNoSecondWriter) {
  switched_store(2);
  ASSERT_TRUE(_vorna.start().contains("port"));
  const auto pid = std::to_string(_vorna.record().value_or(Json::object()).value("pid", 0));

  // A switch into the served directory is refused before it writes.
  const fs::path history = _vorna.cwd() / "more.db";
  write_mem0_history(history, 5);
  const ProgramRun run =
      _vorna.vorna({"switch", "--from", "mem0", "--path", history.string(), "--data-dir", _vorna.data_dir().string()});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("is in use by process " + pid));

  // With the pid file deleted a second daemon is still refused.
  ASSERT_TRUE(fs::remove(StoreLock::lock_path(db())));
  const ProgramRun second = server({"--embedding-provider", "mock"});
  EXPECT_EQ(second.status, 5) << second.out << second.err;
  EXPECT_THAT(second.err, HasSubstr("REFUSING TO START"));
  EXPECT_EQ(_vorna.call("sdk_status").at("result").at("node_count"), 2);
}

TEST_F(StoreWritersTest, StopReturnsOnlyOnceTheStoreIsFree) {
  switched_store(1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(_vorna.vorna({"start"}).status, 0);
    const ProgramRun stopped = _vorna.stop();
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("[ok] Vorna is stopped."));
    EXPECT_FALSE(StoreLock::is_held(db()));
  }
}

// Sends `signal` to `child` once `text` shows, or after `delay_ms` when no
// text is given, and waits for its end.
void kill_at(PtyChild& child, const std::string& text, int delay_ms, int signal = SIGKILL) {
  if (!text.empty()) {
    child.expect(text, 120);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  ::kill(child.pid(), signal);
  child.wait(60);
}

struct KillPoint {
  std::string text;  // kill once this shows (empty: after the delay)
  int delay_ms = 0;
  int signal = SIGKILL;
};

TEST_F(StoreWritersTest, AKilledRotateKeyLeavesAShownKeyThatOpens) {
  std::string held = switched_store(40);  // the recovery key the user holds
  ASSERT_FALSE(held.empty());
  // Some memories archived: their records are in the sidecar, not the store.
  const std::map<std::string, std::string> archived = archive_first(db(), 3);
  ASSERT_EQ(archived.size(), 3u);
  const fs::path cold = db().string() + ".cold";
  const std::vector<std::string> first_payloads = cold_payloads(cold);
  ASSERT_EQ(first_payloads.size(), 3u);
  const std::vector<KillPoint> points = {
      {"[rotate-key] reading", 0},       {"new data key made", 0},  {"writing the new key envelope", 0},
      {"YOUR NEW RECOVERY KEY:", 0},     {"one of them opens it)", 0}, {"[rotate-key] committed", 0},
      {"[ok] your memory is now", 0},    {"[ok] verified", 0},      {"", 300},
      {"", 700},                         {"", 1100},                {"", 1500},
      // An interrupt while the new key shows: rolled back, or held back
      // until the command has said the new key took over.
      {"YOUR NEW RECOVERY KEY:", 0, SIGINT}, {"one of them opens it)", 0, SIGTERM},
  };
  int rotated = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point.text.empty() ? std::to_string(point.delay_ms) + " ms" : point.text);
    PtyChild child = key_command("rotate-key", {});
    kill_at(child, point.text, point.delay_ms, point.signal);
    const std::string& seen = child.output();
    if (point.signal != SIGKILL) {
      EXPECT_TRUE(seen.find("[error] interrupted before the commit: nothing was changed.") != std::string::npos ||
                  seen.find("[ok] the recovery key shown above is now") != std::string::npos)
          << seen;
    }
    const auto shown = shown_key(seen, "DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:");
    const Doors old_key = doors(db(), DAEMON_PASSPHRASE, held);
    const Doors new_key = shown ? doors(db(), DAEMON_PASSPHRASE, *shown) : Doors{};
    EXPECT_TRUE(old_key.passphrase) << seen;
    EXPECT_TRUE(old_key.recovery_key || new_key.recovery_key) << seen;
    if (!shown) {
      EXPECT_TRUE(old_key.recovery_key) << seen;
    }
    if (seen.find("[ok] the recovery key shown above is now") != std::string::npos) {
      EXPECT_TRUE(new_key.recovery_key) << seen;
    }
    if (new_key.recovery_key) {
      held = *shown;
      ++rotated;
    }
    // Whichever key is in force opens every archived memory, still archived.
    EXPECT_EQ(archived_contents(db(), archived), archived) << seen;
  }
  EXPECT_GT(rotated, 0);  // some kills came after the commit
  // The first key's payloads are gone from the sidecar.
  const std::string sidecar = testing::read_file(cold);
  for (const std::string& payload : first_payloads) EXPECT_EQ(sidecar.find(payload), std::string::npos);
  expect_no_plaintext(db().parent_path());
}

TEST_F(StoreWritersTest, AKilledChangePassphraseLeavesAShownKeyThatOpens) {
  std::string held = switched_store(5);
  std::string passphrase = DAEMON_PASSPHRASE;
  ASSERT_FALSE(held.empty());
  const std::vector<KillPoint> points = {
      {"Type it again: ", 0},  {"YOUR NEW RECOVERY KEY:", 0}, {"one of them opens it)", 0},
      {"[ok] your passphrase", 0}, {"", 0}, {"", 150}, {"", 400}, {"", 800},
  };
  int changed = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& point = points[i];
    SCOPED_TRACE(point.text.empty() ? std::to_string(point.delay_ms) + " ms" : point.text);
    const std::string fresh = "  passphrase number " + std::to_string(i) + "  ";
    PtyChild child = key_command("change-passphrase", {"VORNA_STORAGE_PASSWORD=" + passphrase});
    ASSERT_TRUE(child.expect("New passphrase (hidden, at least 8 characters): "));
    child.send(fresh + "\n");
    if (point.text != "Type it again: ") {
      ASSERT_TRUE(child.expect("Type it again: "));
      child.send(fresh + "\n");
    }
    kill_at(child, point.text == "Type it again: " ? "" : point.text, point.delay_ms);
    const std::string& seen = child.output();
    const auto shown = shown_key(seen, "PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:");
    const Doors before = doors(db(), passphrase, held);
    const Doors after = shown ? doors(db(), fresh, *shown) : Doors{};
    // One pair opens the store, and the user holds it.
    EXPECT_TRUE((before.passphrase && before.recovery_key) || (after.passphrase && after.recovery_key)) << seen;
    if (!shown) {
      EXPECT_TRUE(before.passphrase && before.recovery_key) << seen;
    }
    if (seen.find("[ok] your passphrase has been changed.") != std::string::npos) {
      EXPECT_TRUE(after.passphrase && after.recovery_key) << seen;
    }
    if (after.passphrase) {
      passphrase = fresh;  // kept as typed, blanks and all
      held = *shown;
      ++changed;
    }
  }
  EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace vorna
