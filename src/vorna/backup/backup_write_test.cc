// Writing containers from real stores and the backup, verify and restore
// commands over them.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "key_env.h"
#include "temp_dir.h"
#include "vorna/backup/backup.h"
#include "vorna/backup/backup_internal.h"
#include "vorna/base/encoding.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/server/setup.h"
#include "vorna/storage/unlock.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::CleanKeyEnv;
using ::testing::HasSubstr;
using testing::TempDir;

const char* const kPassphrase = "correct horse battery";



std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t header_length(const std::string& image) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(image[i])); };
  return (b(9) << 24) | (b(10) << 16) | (b(11) << 8) | b(12);
}

// A plain store: three nodes, two edges, one tombstone.
void make_plain_store(const fs::path& path) {
  auto store = storage::SQLiteBackend::open(path.string());
  std::vector<Json> nodes;
  nodes.push_back(json_parse(R"({"id":"n-a","content":"Grüße from a","content_embedding":[0.1,0.2]})"));
  nodes.push_back(json_parse(R"({"id":"n-b","content":"plain b","content_embedding":null})"));
  nodes.push_back(json_parse(R"({"id":"n-c","content":"plain c"})"));
  store->save_nodes_raw_bulk(nodes);
  store->save_edges_raw_bulk({json_parse(R"({"id":"e-1","source_node":"n-a","target_node":"n-b"})"),
                              json_parse(R"({"id":"e-2","source_node":"n-b","target_node":"n-c"})")});
  store->restore_tombstones({{"gone-1", "2026-01-01T00:00:00+00:00"}}, std::string("2025-12-31T00:00:00+00:00"));
  store->close();
}

// An encrypted store of 4 nodes and 1 edge bound to this machine; returns its
// recovery key's display text.
std::string make_encrypted_store(const fs::path& path) {
  std::string uuid = "8f14e45f-ceea-467f-a0a6-1f7e3b1c2d3e";
  std::string salt = "0123456789abcdef";
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  storage::FirstBootResult boot = manager->first_boot_setup(crypto::PasswordInput::text(kPassphrase), salt,
                                                            crypto::collect_and_hash(uuid), "off");
  auto store = storage::EncryptedSQLiteBackend::open(path.string(), manager);
  for (const auto& [key, value] : boot.metadata_entries()) store->set_meta_value(key, value);
  store->set_meta_value("encryption_salt", hex_encode(salt));
  store->set_meta_value("instance_uuid", uuid);
  for (int i = 0; i < 4; ++i) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = "node-" + std::to_string(i);
    node->content = "sealed note " + std::to_string(i);
    store->save_node(node);
  }
  auto edge = std::make_shared<core::MemoryEdge>("node-0", "node-1");
  edge->id = "edge-1";
  store->save_edge(edge);
  store->close();
  return boot.recovery_key_display;
}

std::optional<std::string> meta_of(const fs::path& store, const std::string& key) {
  auto con = storage::Connection::open_read_only(store.string(), 5.0);
  auto value = con.query_value("SELECT value FROM metadata WHERE key = ?", storage::sql_params(key));
  if (!value) return std::nullopt;
  return storage::sql_as_text(*value);
}

class BackupWriteTest : public ::testing::Test {
 protected:
  CleanKeyEnv _env;
  TempDir _dir;
  fs::path store() const { return _dir / "data" / "db" / "vorna_memory.db"; }
  fs::path out() const { return _dir / "backups" / "b.vornabak"; }
  void SetUp() override {
    fs::create_directories(store().parent_path());
    make_plain_store(store());
  }
};

TEST_F(BackupWriteTest, APlainStoreGetsOnlyThePassphraseDoorAndAFreshBaseKeyEachTime) {
  BackupWriteResult first = write_backup(store(), out(), kPassphrase, {.engine_version = "1.2.3", .snapshot_first = true});
  std::string image = testing::read_file(out());
  EXPECT_EQ(json_dump(first.to_json()),
            fmt::format(R"({{"node_count": 3, "edge_count": 2, "tombstone_count": 1, "bytes": {}, "raw_bytes": {}, )"
                        R"("doors": ["passphrase"]}})",
                        image.size(), first.raw_bytes));
  BackupContents opened = read_backup(out(), kPassphrase);
  EXPECT_EQ(static_cast<std::int64_t>(opened.raw.size()), first.raw_bytes);
  EXPECT_EQ(first.bytes, static_cast<std::int64_t>(13 + header_length(image) + 28) +
                             static_cast<std::int64_t>(image.size() - 13 - header_length(image) - 28));
  EXPECT_TRUE(opened.header["wrapped_key_recovery"].is_null());
  EXPECT_EQ(opened.header["engine_version"], "1.2.3");
  EXPECT_THAT(opened.raw, HasSubstr("Grüße from a"));
  EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{"b.vornabak"});
  for (const auto& name : names_in(store().parent_path())) {
    EXPECT_TRUE(name.rfind("vorna_memory.db", 0) == 0 && name.size() <= 19) << name;  // the store, -wal, -shm
  }
  struct stat st {};
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path second = _dir / "backups" / "c.vornabak";
  write_backup(store(), second, kPassphrase);
  EXPECT_NE(testing::read_file(second).substr(13, 200), image.substr(13, 200));
  EXPECT_EQ(read_backup(second, kPassphrase).header["sha256"].is_string(), true);
}

TEST_F(BackupWriteTest, RefusalsLeaveNoFileBehind) {
  struct Case {
    const char* name;
    fs::path db;
    std::string passphrase;
    std::string message;
  };
  const std::vector<Case> kCases = {
      {"empty passphrase", store(), "",
       "a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD"},
      {"missing store", _dir / "nowhere.db", kPassphrase, "store not found: " + (_dir / "nowhere.db").string()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      write_backup(c.db, out(), c.passphrase);
      ADD_FAILURE() << "written";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
  }
}

TEST_F(BackupWriteTest, WithoutSnapshotFirstTheStoreIsReadDirectly) {
  // A directory where the snapshot would go makes any snapshot attempt fail.
  fs::create_directories(_dir / "backups" / "b.vornabak.snapshot-tmp.db" / "blocker");
  EXPECT_ANY_THROW(write_backup(store(), out(), kPassphrase));
  EXPECT_FALSE(fs::exists(out()));
  BackupWriteResult result = write_backup(store(), out(), kPassphrase, {.engine_version = "", .snapshot_first = false});
  EXPECT_EQ(result.node_count, 3);
  EXPECT_TRUE(fs::exists(_dir / "backups" / "b.vornabak.snapshot-tmp.db" / "blocker"));
  EXPECT_FALSE(fs::exists(_dir / "backups" / "b.vornabak.export-tmp"));
}

class EncryptedBackupTest : public ::testing::Test {
 protected:
  CleanKeyEnv _env;
  TempDir _dir;
  std::string _recovery_key;
  fs::path store() const { return _dir / "enc.db"; }
  fs::path out() const { return _dir / "out" / "e.vornabak"; }
  void SetUp() override { _recovery_key = make_encrypted_store(store()); }
};

TEST_F(EncryptedBackupTest, CarriesTheStoresRecoveryDoorVerbatim) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  BackupWriteResult result = write_backup(store(), out(), "a different backup passphrase");
  EXPECT_EQ(result.doors, (std::vector<std::string>{"passphrase", "recovery key"}));
  EXPECT_EQ(result.node_count, 4);
  BackupContents opened = read_backup(out(), std::nullopt, _recovery_key);
  EXPECT_EQ(opened.header["wrapped_key_recovery"], *meta_of(store(), "wrapped_dek_recovery"));
  EXPECT_THAT(opened.raw, HasSubstr("sealed note 3"));
  EXPECT_EQ(read_backup(out(), "a different backup passphrase").raw, opened.raw);
}

TEST_F(EncryptedBackupTest, AStoreThatCannotBeUnlockedLeavesNoTemporaryFiles) {
  EXPECT_THROW(write_backup(store(), out(), kPassphrase), storage::StorageEncryptionError);
  EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
}

TEST_F(EncryptedBackupTest, AnUnreadableSealedRecordIsRefused) {
  {
    auto con = storage::Connection::open(store().string(), 5.0);
    con.run("UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'node-0') WHERE id = 'node-2'");
  }
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  try {
    write_backup(store(), out(), kPassphrase);
    ADD_FAILURE() << "written";
  } catch (const BackupError& error) {
    EXPECT_EQ(std::string(error.what()),
              "1 record(s) could not be read, so this backup would be incomplete; nothing was written");
  }
  EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
}

// ---- the commands -------------------------------------------------------------

struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
};

CommandRun run_command(cli::CommandArgs args) {
  std::ostringstream out, err;
  cli::Console console{out, err};
  CommandRun run;
  run.status = cli::_run_backup_command(args, console);
  run.out = out.str();
  run.err = err.str();
  return run;
}

cli::CommandArgs args_for(const std::string& command) {
  cli::CommandArgs args;
  args.command = command;
  return args;
}

TEST(BackupSizeTextTest, RoundsTheWayTheReportReads) {
  struct Case {
    std::int64_t bytes, raw;
    const char* text;
  };
  const Case kCases[] = {
      {57600, 204800, "56 KB, 72% smaller than the raw export"},
      {57600, 0, "56 KB"},
      {996, 1000, "1 KB"},               // 0.4% saved: no percentage
      {9949, 10000, "10 KB, 1% smaller than the raw export"},  // 0.51%
      {2048, 1024, "2 KB"},              // larger than the export
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::_backup_size_text(c.bytes, c.raw), c.text);
  }
}

TEST(SecretsFromEnvTest, TakesThePassphraseAndTheFirstNonEmptyRecoveryKey) {
  CleanKeyEnv env;
  EXPECT_EQ(cli::_secrets_from_env(), std::make_pair(std::string(), std::string()));
  ScopedEnv password("VORNA_STORAGE_PASSWORD", "pass");
  ScopedEnv empty("VORNA_RECOVERY_KEY", "");
  ScopedEnv legacy("KELO_RECOVERY_KEY", "ABCD-EFGH");
  EXPECT_EQ(cli::_secrets_from_env(), std::make_pair(std::string("pass"), std::string("ABCD-EFGH")));
  ScopedEnv source("VORNA_STORAGE_KEY_SOURCE", "command");  // no command: the source fails quietly
  EXPECT_EQ(cli::_secrets_from_env().first, "");
}

TEST_F(BackupWriteTest, BackupVerifyAndRestoreCommandsPrintTheirLines) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  cli::CommandArgs backup = args_for("backup");
  backup.db = store().string();
  backup.out = out().string();
  CommandRun made = run_command(backup);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, ::testing::StartsWith("[ok] backed up 3 nodes and 2 edges to " + out().string() + " ("));
  EXPECT_THAT(made.out, HasSubstr(" KB"));
  EXPECT_THAT(made.out, HasSubstr(")\n[note] opens with your passphrase.\n"));
  EXPECT_EQ(made.err, "");

  cli::CommandArgs verify = args_for("verify");
  verify.in_path = out().string();
  verify.deep = true;
  CommandRun verified = run_command(verify);
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, "[ok] " + out().string() +
                              " is sound: 3 nodes, 2 edges, 1 deletion record(s), written by engine " +
                              _engine_version() + "\n[note] opens with your passphrase.\n");

  cli::CommandArgs restore = args_for("restore");
  restore.in_path = out().string();
  restore.db = (_dir / "new" / "deeper" / "vorna_memory.db").string();
  {
    ScopedEnv no_password("VORNA_STORAGE_PASSWORD", nullptr);
    cli::set_new_passphrase_prompt_for_testing([] { return std::optional<SecureBytes>(); });
    CommandRun no_secret = run_command(restore);
    cli::set_new_passphrase_prompt_for_testing(nullptr);
    EXPECT_EQ(no_secret.status, 2);
    EXPECT_EQ(no_secret.err, "[error] " + std::string(NEEDS_PASSPHRASE_MESSAGE) + "\n");
    EXPECT_FALSE(fs::exists(_dir / "new"));
  }
  std::string restored_db = *restore.db;
  // The passphrase in the environment also opens the restored store: it is
  // sealed, and its new recovery key is shown once, before the [ok] line.
  CommandRun restored = run_command(restore);
  ASSERT_EQ(restored.status, 0) << restored.err;
  const std::string important =
      "[IMPORTANT] this store has a NEW recovery key. Save it offline now; it is shown once and we cannot reissue it.\n    ";
  ASSERT_THAT(restored.out, ::testing::StartsWith(important));
  const std::string ok_line = "[ok] restored 3 nodes and 2 edges into " + restored_db + " (encrypted)\n";
  EXPECT_THAT(restored.out, ::testing::EndsWith("\n" + ok_line));
  std::string key = restored.out.substr(important.size(), restored.out.size() - important.size() - ok_line.size() - 1);
  storage::StorageEncryptionManager manager;
  EXPECT_NO_THROW(manager.unlock_from_recovery(key, _unb64(*meta_of(restored_db, "wrapped_dek_recovery"))));
  for (const auto& name : names_in(fs::path(restored_db).parent_path())) {
    EXPECT_EQ(name.find(".restore-tmp.jsonl"), std::string::npos) << name;
  }

  // Into a store that now holds memories: refused, and nothing staged is left.
  CommandRun again = run_command(restore);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "[error] the target store already has memories in it. Restoring needs an empty one: point --db at a new "
            "path. To bring memories in ALONGSIDE what is there, use 'vorna switch'.\n");
  EXPECT_FALSE(fs::exists(_dir / "new" / "deeper" / "vorna_memory.restore-tmp.jsonl"));
}

TEST_F(BackupWriteTest, CommandFailuresGoToStandardErrorWithExitOne) {
  cli::CommandArgs backup = args_for("backup");
  backup.db = store().string();
  backup.out = out().string();
  ScopedEnv recovery("VORNA_RECOVERY_KEY", "AAAA");
  CommandRun no_passphrase = run_command(backup);
  EXPECT_EQ(no_passphrase.status, 1);
  EXPECT_EQ(no_passphrase.out, "");
  EXPECT_EQ(no_passphrase.err,
            "[error] a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD\n");

  cli::CommandArgs verify = args_for("verify");
  verify.in_path = (_dir / "absent.vornabak").string();
  CommandRun missing = run_command(verify);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "[error] [Errno 2] No such file or directory: '" + (_dir / "absent.vornabak").string() + "'\n");
}

TEST_F(BackupWriteTest, AnEmptyEngineVersionVerifiesAsUnknown) {
  std::string raw = "{\"record\": \"header\"}\n{\"record\": \"footer\"}\n";
  SecureBytes key = SecureBytes::random(32);
  ContainerInput input;
  input.raw_export = raw;
  input.passphrase = kPassphrase;
  input.base_key = key;
  fs::create_directories(out().parent_path());
  testing::write_file(out(), _lay_out_container(input));
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  cli::CommandArgs verify = args_for("verify");
  verify.in_path = out().string();
  CommandRun run = run_command(verify);
  EXPECT_EQ(run.out, "[ok] " + out().string() +
                         " is sound: 0 nodes, 0 edges, 0 deletion record(s), written by engine unknown\n"
                         "[note] opens with your passphrase.\n");
}

TEST_F(EncryptedBackupTest, ARecoveryKeyInTheEnvironmentOpensOnlyTheRecoveryDoor) {
  {
    ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
    write_backup(store(), out(), kPassphrase);
  }
  ScopedEnv recovery("VORNA_RECOVERY_KEY", _recovery_key.c_str());
  cli::CommandArgs verify = args_for("verify");
  verify.in_path = out().string();
  CommandRun run = run_command(verify);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\n[note] opens with your passphrase or your recovery key.\n"));
}

TEST_F(EncryptedBackupTest, RestoreWritesAnEncryptedStoreOrNothing) {
  {
    ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
    write_backup(store(), out(), kPassphrase);
  }
  struct Case {
    const char* name;
    const char* passphrase_env;                 // VORNA_STORAGE_PASSWORD, or none
    std::optional<std::string> typed;           // what the prompt answers (nothing: no terminal)
    bool mismatch;                              // the two typed entries differ
    int status;
  };
  const Case kCases[] = {
      {"passphrase set", kPassphrase, std::nullopt, false, 0},
      {"only the recovery key, a passphrase typed", nullptr, std::string("typed at the prompt"), false, 0},
      {"only the recovery key, no terminal", nullptr, std::nullopt, false, 2},
      {"only the recovery key, too short", nullptr, std::string("short"), false, 2},
      {"only the recovery key, entries differ", nullptr, std::string("typed at the prompt"), true, 2},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VORNA_STORAGE_PASSWORD", c.passphrase_env);
    ScopedEnv recovery("VORNA_RECOVERY_KEY", c.passphrase_env ? nullptr : _recovery_key.c_str());
    cli::set_new_passphrase_prompt_for_testing([&c]() -> std::optional<SecureBytes> {
      if (c.mismatch) throw server::ExitRequest{2};
      if (!c.typed) return std::nullopt;
      std::string text = *c.typed;
      return SecureBytes::take(text);
    });
    cli::CommandArgs restore = args_for("restore");
    restore.in_path = out().string();
    const fs::path target = _dir / ("r" + std::to_string(n++)) / "vorna_memory.db";
    restore.db = target.string();
    CommandRun run = run_command(restore);
    cli::set_new_passphrase_prompt_for_testing(nullptr);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(target.parent_path()));
      continue;
    }
    EXPECT_THAT(run.out, HasSubstr(" (encrypted)\n"));
    EXPECT_EQ(testing::read_file(target).find("sealed note"), std::string::npos);
    const std::string passphrase = c.passphrase_env ? c.passphrase_env : *c.typed;
    EXPECT_NO_THROW(storage::unlock_from_db_metadata(target.string(), crypto::PasswordInput::text(passphrase)));
  }
}

TEST_F(EncryptedBackupTest, ABackupKilledMidWriteLeavesNoPlaintextBehind) {
  // The child dies at its first write past 4 KiB (SIGXFSZ, as abrupt as a
  // kill -9); the store is read in place, so that write is the backup's own.
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_backup(store(), out(), kPassphrase, {.engine_version = "", .snapshot_first = false});
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped mid-write";
  for (const auto& name : names_in(out().parent_path())) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::read_file(out().parent_path() / name).find("sealed note"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorna
