// `vorna backup`, `verify` and `restore` run as a user runs them: the real
// program on a real store, stopped with real signals.

#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "folder_listing.h"
#include "canary_store.h"
#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/base/store_lock.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/unlock.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::names_in;
using testing::TempDir;

constexpr const char* kPass = "correct horse battery";
constexpr const char* kCanary = testing::STORE_CANARY;

std::vector<std::string> program_env() {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_snapshot()) {
    if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0) continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("VORNA_STORAGE_PASSWORD=" + std::string(kPass));
  return env;
}

ProcessResult vorna_run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testing::built(VORNA_PROGRAM)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = program_env();
  options.timeout = std::chrono::seconds(120);
  return run_process(argv, options);
}

// Whether the process has a handler of its own for SIGINT (its signal
// dispositions, as /proc shows them).
bool catches_sigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (std::uint64_t{1} << (SIGINT - 1))) != 0;
  }
  return false;
}

TEST(BackupCommandTest, AnOutputOnTheStoreIsRefusedAndTheStoreStays) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path db = data / "db" / "vorna_memory.db";
  testing::make_canary_store(db, 3);
  const std::string before = testing::read_file(db);
  fs::create_symlink(db, dir / "link.db");
  for (const fs::path& out : {db, fs::path(db.string() + "-wal"), StoreLock::lock_path(db), dir / "link.db"}) {
    SCOPED_TRACE(out.string());
    for (const auto& store_args : {std::vector<std::string>{"--db", db.string()},
                                   std::vector<std::string>{"--data-dir", data.string()}}) {
      std::vector<std::string> args = {"backup", "--out", out.string()};
      args.insert(args.end(), store_args.begin(), store_args.end());
      const ProcessResult run = vorna_run(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr("[error] the backup output " + out.string() + " is the store "));
      EXPECT_EQ(testing::read_file(db), before);
    }
  }
  auto store = storage::SQLiteBackend::open(db.string());
  EXPECT_EQ(store->count_nodes(), 3);
}

// What an import killed outright left staged beside a store (its rows,
// sealed or in the clear) is swept by the next command that opens the
// store, unless the store's lock is held: then the import may be running.
TEST(BackupCommandTest, BackupAndExportSweepADeadImportsStagingButNotALiveOnes) {
  TempDir dir;
  const fs::path db = dir / "data" / "db" / "vorna_memory.db";
  testing::make_canary_store(db, 3);
  const auto staged_left = [&db] {
    std::vector<std::string> left;
    for (const auto& name : names_in(db.parent_path())) {
      if (name.find(".import-tmp") != std::string::npos) left.push_back(name);
    }
    return left;
  };
  const auto stage = [&db] {
    for (const char* suffix : {".import-tmp", ".import-tmp-wal", ".import-tmp-shm"}) {
      testing::write_file(db.string() + suffix, std::string(kCanary) + " staged by a killed import");
    }
  };
  const std::vector<std::vector<std::string>> commands = {
      {"backup", "--db", db.string(), "--out", (dir / "out" / "b.vornabak").string()},
      {"export", "--db", db.string(), "--out", (dir / "out" / "e.jsonl.gz").string()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    stage();
    {
      StoreLock live = StoreLock::acquire(db);
      vorna_run(args);
      EXPECT_EQ(staged_left().size(), 3u);
    }
    const ProcessResult run = vorna_run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(staged_left(), ::testing::IsEmpty());
  }
}

// With neither secret set, verify and restore ask for the backup's
// passphrase at a terminal, as the start asks for the store's; a restore
// encrypts the new store with it and says so before it writes. Away from
// a terminal they still refuse with the words that name both variables.
TEST(BackupCommandTest, VerifyAndRestoreAskForTheBackupsPassphraseAtATerminal) {
  TempDir dir;
  const fs::path db = dir / "data" / "db" / "vorna_memory.db";
  testing::make_canary_store(db, 20);
  const fs::path made = dir / "made.vbak";
  ASSERT_EQ(vorna_run({"backup", "--db", db.string(), "--out", made.string()}).status, 0);
  std::vector<std::string> env;
  for (const std::string& entry : program_env()) {
    if (!entry.starts_with("VORNA_STORAGE_PASSWORD=")) env.push_back(entry);
  }
  const std::string program = testing::built(VORNA_PROGRAM);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string typed;
    int status;
    std::string said;
    std::string said_after = "";  // shown after `said`, when given
  };
  const fs::path restored = dir / "restored";
  const Case kCases[] = {
      {"verify", {"verify", "--in", made.string()}, kPass, 0, "[ok] " + made.string() + " is sound: 20 nodes"},
      {"verify, a wrong passphrase", {"verify", "--in", made.string()}, "not the passphrase", 1,
       "that secret does not open this backup"},
      {"verify, nothing typed", {"verify", "--in", made.string()}, "", 1, "opening a backup needs your passphrase"},
      {"restore", {"restore", "--data-dir", restored.string(), "--in", made.string()}, kPass, 0,
       "[note] the restored store will be encrypted with this passphrase too.",
       "[IMPORTANT] this store has a NEW recovery key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::PtyChild child(argv, env, dir.path());
    ASSERT_TRUE(child.expect("Passphrase of the backup (hidden): ")) << child.output();
    child.send(c.typed + "\n");
    EXPECT_EQ(child.wait(120.0), c.status) << child.output();
    EXPECT_THAT(child.output(), HasSubstr(c.said));
    if (!c.said_after.empty()) {
      const auto at = child.output().find(c.said);
      EXPECT_NE(child.output().find(c.said_after, at == std::string::npos ? 0 : at), std::string::npos);
    }
    // The passphrase is never echoed.
    if (!c.typed.empty()) {
      EXPECT_THAT(child.output(), ::testing::Not(HasSubstr(c.typed)));
    }
  }
  const fs::path restored_db = restored / "db" / "vorna_memory.db";
  EXPECT_NO_THROW(storage::unlock_from_db_metadata(restored_db.string(), crypto::PasswordInput::text(kPass)));

  RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  const ProcessResult away = run_process({program, "verify", "--in", made.string()}, options);
  EXPECT_EQ(away.status, 1);
  EXPECT_THAT(away.err, HasSubstr("opening a backup needs your passphrase (VORNA_STORAGE_PASSWORD) or your recovery "
                                  "key (VORNA_RECOVERY_KEY)"));
}

// With neither secret set, a backup asks at a terminal: for the store's
// passphrase when the store is encrypted (a wrong one is refused and
// nothing is written), for a new one typed twice when it is not. The
// backup command rotate-key prints works as typed there. Nothing typed, an
// end of input or a Ctrl-C writes nothing and says so.
TEST(BackupCommandTest, BackupAsksForThePassphraseAtATerminal) {
  TempDir dir;
  const fs::path plain_db = dir / "plain" / "db" / "vorna_memory.db";
  testing::make_canary_store(plain_db, 20);
  const fs::path first = dir / "first.vbak";
  ASSERT_EQ(vorna_run({"backup", "--db", plain_db.string(), "--out", first.string()}).status, 0);
  // An encrypted store under kPass, and the backup command rotate-key tells.
  const fs::path sealed = dir / "sealed";
  ASSERT_EQ(vorna_run({"restore", "--data-dir", sealed.string(), "--in", first.string()}).status, 0);
  const ProcessResult rotated = vorna_run({"rotate-key", "--data-dir", sealed.string()});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string hint_prefix = "    vorna backup ";
  const auto hint_at = rotated.out.find(hint_prefix);
  ASSERT_NE(hint_at, std::string::npos) << rotated.out;
  const std::string hint = rotated.out.substr(hint_at + 4, rotated.out.find('\n', hint_at) - hint_at - 4);
  ASSERT_EQ(hint, "vorna backup --data-dir " + sealed.string() + " --out <file>");

  std::vector<std::string> env;
  for (const std::string& entry : program_env()) {
    if (!entry.starts_with("VORNA_STORAGE_PASSWORD=")) env.push_back(entry);
  }
  const std::string program = testing::built(VORNA_PROGRAM);
  const std::vector<std::string> sealed_store = {"--data-dir", sealed.string()};
  const std::vector<std::string> plain_store = {"--db", plain_db.string()};
  struct Case {
    const char* name;
    std::vector<std::string> store;
    std::vector<std::string> typed;  // one entry per prompt; "\x03" is a Ctrl-C, "\x04" an end of input
    int status;
    std::string said;
    std::string opens_with = "";  // the written backup's passphrase; nothing is written when empty
  };
  const std::string ask = "Storage passphrase (hidden): ";
  const Case kCases[] = {
      {"the store's passphrase, as rotate-key's hint", sealed_store, {kPass}, 0, "[ok] backed up 20 nodes", kPass},
      {"a wrong passphrase", sealed_store, {"not the passphrase"}, 1,
       "[error] backup failed: the passphrase given is not this store's"},
      {"nothing typed", sealed_store, {""}, 1, "[error] no passphrase given; nothing was written to "},
      {"end of input", sealed_store, {"\x04"}, 1, "[error] no passphrase given; nothing was written to "},
      {"a Ctrl-C", sealed_store, {"\x03"}, 130, "[error] backup interrupted; nothing was written to "},
      {"a new one for a store in the clear", plain_store, {"a passphrase for it", "a passphrase for it"}, 0,
       "[ok] backed up 20 nodes", "a passphrase for it"},
      {"two entries that differ", plain_store, {"a passphrase for it", "another one"}, 1,
       "[error] the two entries differ; nothing was written to "},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / ("asked" + std::to_string(n++) + ".vbak");
    std::vector<std::string> argv = {program, "backup"};
    argv.insert(argv.end(), c.store.begin(), c.store.end());
    argv.insert(argv.end(), {"--out", out.string()});
    testing::PtyChild child(argv, env, dir.path());
    const std::vector<std::string> prompts =
        c.store == sealed_store ? std::vector<std::string>{ask}
                                : std::vector<std::string>{"Passphrase for the backup (hidden): ", "Type it again: "};
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(child.expect(prompts.at(i))) << child.output();
      const std::string& entry = c.typed[i];
      child.send(entry == "\x03" || entry == "\x04" ? entry : entry + "\n");
    }
    EXPECT_EQ(child.wait(120.0), c.status) << child.output();
    EXPECT_THAT(child.output(), HasSubstr(c.said));
    for (const std::string& entry : c.typed) {
      if (entry.size() > 1) {
        EXPECT_THAT(child.output(), ::testing::Not(HasSubstr(entry)));  // never echoed
      }
    }
    if (c.opens_with.empty()) {
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(fs::exists(out));
    std::vector<std::string> with_passphrase = env;
    with_passphrase.push_back("VORNA_STORAGE_PASSWORD=" + c.opens_with);
    RunOptions options;
    options.env = with_passphrase;
    options.timeout = std::chrono::seconds(120);
    const ProcessResult verified = run_process({program, "verify", "--in", out.string()}, options);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("is sound: 20 nodes"));
  }
  // Away from a terminal the backup still refuses in the words that name the variable.
  RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  const ProcessResult away =
      run_process({program, "backup", "--data-dir", sealed.string(), "--out", (dir / "away.vbak").string()}, options);
  EXPECT_EQ(away.status, 1);
  EXPECT_THAT(away.err, HasSubstr("a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD"));
}

TEST(BackupCommandTest, SigintOrSigtermEndsTheCommandWithNothingLeftBehind) {
  TempDir dir;
  const fs::path db = dir / "data" / "db" / "vorna_memory.db";
  testing::make_canary_store(db, 20000);
  const fs::path backups = dir / "backups";
  const fs::path made = backups / "made.vornabak";
  const ProcessResult first = vorna_run({"backup", "--db", db.string(), "--out", made.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path exported = dir / "exports" / "made.jsonl.gz";
  const ProcessResult export_run = vorna_run({"export", "--db", db.string(), "--out", exported.string()});
  ASSERT_EQ(export_run.status, 0) << export_run.err;
  const fs::path target = dir / "restored" / "db" / "vorna_memory.db";

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"backup", "--db", db.string(), "--out", (backups / "new.vornabak").string()}, "[error] backup interrupted; "},
      {{"verify", "--in", made.string(), "--deep"},
       "[error] verify interrupted; " + made.string() + " was not checked to the end.\n"},
      {{"restore", "--in", made.string(), "--db", target.string()},
       "[error] restore interrupted; nothing was restored into " + target.string() + ".\n"},
      {{"import", "--in", exported.string(), "--db", target.string()},
       "[error] import interrupted; nothing was imported into " + target.string() + ".\n"},
      {{"export", "--db", db.string(), "--out", exported.string()},
       "[error] export interrupted; nothing was exported to " + exported.string() +
           " and its temporary files were removed.\n"},
  };
  const std::string exported_before = testing::read_file(exported);
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.args[0] + (sig == SIGINT ? " SIGINT" : " SIGTERM"));
      const fs::path err_path = dir / "err.txt";
      const fs::path out_path = dir / "out.txt";
      UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      SpawnOptions options;
      options.argv = {testing::built(VORNA_PROGRAM)};
      options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
      options.env = program_env();
      options.stderr_fd = err.get();
      options.stdout_fd = out.get();
      ChildProcess child(options);
      // The signal goes as soon as the command has taken SIGINT over, so
      // it lands in the middle of its work.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!catches_sigint(child.pid()) && !child.poll() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      child.send_signal(sig);
      ASSERT_TRUE(child.wait_for(std::chrono::seconds(120)));
      EXPECT_EQ(*child.poll(), 130);
      const std::string err_text = testing::read_file(err_path);
      EXPECT_THAT(err_text, HasSubstr(c.message));
      std::size_t error_lines = 0;
      for (std::size_t at = err_text.find("[error] "); at != std::string::npos; at = err_text.find("[error] ", at + 1)) {
        ++error_lines;
      }
      EXPECT_EQ(error_lines, 1u) << err_text;
      EXPECT_EQ(names_in(backups), std::vector<std::string>{"made.vornabak"});
      // An export cut short leaves the older output as it was, and nothing beside it.
      EXPECT_EQ(names_in(exported.parent_path()), std::vector<std::string>{"made.jsonl.gz"});
      EXPECT_EQ(testing::read_file(exported), exported_before);
      // What the line says is so: no store was put at the target, and no
      // recovery key was shown for one.
      EXPECT_TRUE(!fs::exists(target) || fs::file_size(target) == 0);
      EXPECT_THAT(testing::read_file(out_path), ::testing::Not(HasSubstr("recovery key")));
      for (const auto& name : names_in(target.parent_path())) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find("tmp"), std::string::npos);
        EXPECT_EQ(testing::read_file(target.parent_path() / name).find(kCanary), std::string::npos);
      }
      if (fs::exists(target)) {
        auto con = storage::Connection::open_read_only(target.string(), 5.0);
        auto tables = con.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'nodes'");
        if (tables && std::get<std::int64_t>(*tables) == 1) {
          EXPECT_EQ(std::get<std::int64_t>(*con.query_value("SELECT COUNT(*) FROM nodes")), 0);
        }
      }
    }
  }
  // The interrupted runs leave a target that a new restore fills; the key
  // it shows opens that store.
  const ProcessResult restored = vorna_run({"restore", "--in", made.string(), "--db", target.string()});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("[ok] restored 20000 nodes and 0 edges into " + target.string()));
  const auto key_at = restored.out.find("\n    ", restored.out.find("[IMPORTANT] this store has a NEW recovery key"));
  ASSERT_NE(key_at, std::string::npos) << restored.out;
  const std::string key = restored.out.substr(key_at + 5, restored.out.find('\n', key_at + 5) - key_at - 5);
  storage::StorageEncryptionManager manager;
  EXPECT_NO_THROW(manager.unlock_from_recovery(key, *storage::read_unlock_metadata(target.string()).wrapped_dek_recovery));
}

}  // namespace
}  // namespace vorna
