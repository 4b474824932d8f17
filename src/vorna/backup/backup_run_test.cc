/*
 * Takes real backup runs of a small SQLite store and checks what they leave behind: the returned
 * record, the files in the backup directory, the ledger row and the log lines. The fixture builds
 * the store and hands out options with a fixed passphrase and a fake clock, so container names are
 * known in advance. Failures are provoked through an empty passphrase, a replaced verifier, a
 * missing store or a directory that cannot be made. One test backs up a store while another thread
 * writes to it, and the last goes through the command-line entry with the passphrase in the
 * environment.
 */
#include "vorna/backup/backup_run.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/backup/backup.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// Keys come back in the order Json iterates them, which lets a test see the order in which the run
// filled its record.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& item : map.items()) keys.push_back(item.key());
  return keys;
}

// Sorted because directory iteration has no set order. Dot files are listed too, so a leftover
// .snapshot-*.db would break the exact comparisons made with this list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupRunTest : public ::testing::Test {
 protected:
  TempDir _dir;
  FakeClock _clock;  // 2026-01-01T00:00:00Z: stamp 20260101T000000Z
  LogCapture _capture;

  // Leaves a closed store of two nodes, a and b, and one edge between them; the counts expected
  // further down start from these.
  void SetUp() override {
    auto store = storage::SQLiteBackend::open(store_path().string());
    store->save_nodes_raw_bulk({json_parse(R"({"id":"a","content":"one"})"), json_parse(R"({"id":"b","content":"two"})")});
    store->save_edges_raw_bulk({json_parse(R"({"id":"e","source_node":"a","target_node":"b"})")});
    store->close();
  }
  // The replaced verifier is process-wide, so without this reset one test's fake would answer for
  // the next test's run.
  void TearDown() override { set_backup_verifier_for_testing({}); }

  fs::path store_path() const { return _dir / "db" / "vorna_memory.db"; }
  fs::path dest() const { return _dir / "backups" / "nested"; }

  // The passphrase is captured by value, so the resolver outlives this call, and it keeps the run
  // from asking the configured key sources. The clock is a pointer into the fixture, so the
  // options must not be used after the test ends.
  RunBackupOptions options(std::string passphrase, std::int64_t keep = DEFAULT_KEEP) {
    RunBackupOptions o;
    o.keep = keep;
    o.engine_version = "0.1.0";
    o.label = "manual";
    o.passphrase_resolver = [passphrase] { return passphrase; };
    o.clock = &_clock;
    return o;
  }
};

TEST_F(BackupRunTest, ASuccessfulRunRecordsEveryStepInOrder) {
  Json record = run_backup_inline(store_path(), dest(), options("pass"));
  // The run adds a key once the step behind it is done, so this list also pins the order of steps:
  // write, verify, then prune.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"started_at", "label", "db_path", "container", "ok", "snapshot", "write_seconds",
                                      "node_count", "edge_count", "tombstone_count", "bytes", "raw_bytes", "doors",
                                      "verified", "records_read", "pruned", "finished_at", "seconds"}));
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["started_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(record["container"], "vorna-memories-20260101T000000Z.vornabak");
  EXPECT_EQ(record["db_path"], store_path().string());
  EXPECT_EQ(record["node_count"], 2);
  EXPECT_EQ(record["records_read"], 5);
  EXPECT_EQ(record["pruned"], Json::array());
  EXPECT_EQ(names_in(dest()), (std::vector<std::string>{"backup_ledger.jsonl", "vorna-memories-20260101T000000Z.vornabak"}));
  JsonFormat sorted;
  sorted.sort_keys = true;
  // The newest ledger row comes first. Both sides are dumped with sorted keys, so content is
  // compared and key order is not.
  EXPECT_EQ(json_dump(read_ledger(dest()).front(), sorted), json_dump(record, sorted));
  // The size is bytes / 1048576 to one decimal, so a container under about 52,000 bytes prints as
  // 0.0 MB. The seconds come from the fake clock, which this test does not move.
  EXPECT_TRUE(_capture.contains("[BACKUP] vorna-memories-20260101T000000Z.vornabak: 2 nodes, 1 edges, 0.0 MB, verified in 0s"));
}

// A run of a store being written, each commit a memory and a link from it,
// its log now and then emptied (so that a run reads the store in place or
// through a copy, as it finds it): each container is one committed state,
// whole (no link to a memory it does not hold).
TEST_F(BackupRunTest, EachRunOfAStoreBeingWrittenHoldsOneCommittedState) {
  {
    // Adds 3000 nodes and no edge to what SetUp stored, so the writer starts from 3002 nodes and 1
    // edge.
    auto store = storage::SQLiteBackend::open(store_path().string());
    std::vector<Json> nodes;
    for (int i = 0; i < 3000; ++i) {
      nodes.push_back(Json{{"id", fmt::format("m-{:05d}", i)}, {"content", fmt::format("memory {} {}", i, std::string(200, 'm'))}});
    }
    store->save_nodes_raw_bulk(nodes);
    store->close();
  }
  std::atomic<bool> stop{false};
  std::string writer_failure;
  // Failures are caught inside the thread, since an exception leaving it would end the process.
  // The text goes to writer_failure, which needs no lock because the test reads it after the join.
  std::thread writer([&] {
    try {
      auto con = storage::Connection::open(store_path().string(), 30.0);
      auto folder = storage::Connection::open(store_path().string(), 0.0);
      for (int i = 0; !stop.load(); ++i) {
        const std::string id = fmt::format("w-{:06d}", i);
        // The node and its edge share one transaction, so no committed state holds one without the
        // other. The edge points at a, which SetUp stored.
        con.exec("BEGIN IMMEDIATE");
        con.run("INSERT INTO nodes (id, content, data) VALUES (?, 'w', ?)",
                storage::sql_params(id, json_dump(Json{{"id", id}, {"content", "w"}})));
        con.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, ?, 'a', ?)",
                storage::sql_params(id, id, json_dump(Json{{"id", id}, {"source_node", id}, {"target_node", "a"}})));
        con.exec("COMMIT");
        // Checkpoints follow iterations 0, 8, 16 and so on; one that finds the store busy is
        // dropped, and the next try comes eight commits later.
        if (i % 8 != 0) continue;
        try {
          folder.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const storage::SqliteError&) {
          // Busy while a run reads the main file.
        }
      }
    } catch (const std::exception& error) {
      writer_failure = error.what();
    }
  });
  // A failed ASSERT returns from the test early, and destroying a std::thread that is still
  // joinable ends the process. Declared after the thread, this guard is destroyed before it and
  // joins first; on the normal path the thread is already joined and the check skips it.
  struct StopOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopOnExit() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } stop_on_exit{stop, writer};
  // Swaps the run's usual check, made through the door it has just derived, for a deep
  // verification that opens the container from the passphrase. A false report turns the record's
  // "ok" false and stops the test.
  set_backup_verifier_for_testing([&](const fs::path& container, const std::string& passphrase) {
    return verify_backup(container, passphrase, std::nullopt, /*deep=*/true);
  });
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    // The fake clock gives every round the same stamp, so a directory per round keeps the
    // container names from colliding.
    const fs::path dest_dir = _dir / ("runs-" + std::to_string(round));
    const Json record = run_backup_inline(store_path(), dest_dir, options("pass"));
    ASSERT_EQ(record["ok"], true) << json_dump(record);
    // Every memory the writer added came with its link.
    EXPECT_EQ(record["node_count"].get<std::int64_t>() - 3002, record["edge_count"].get<std::int64_t>() - 1);
    EXPECT_EQ(names_in(dest_dir), (std::vector<std::string>{"backup_ledger.jsonl", "vorna-memories-20260101T000000Z.vornabak"}));
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(writer_failure, "");
}

TEST_F(BackupRunTest, NoPassphraseTakesNoSnapshotAndWritesOnlyTheRow) {
  // The resolver returns an empty string, and the run refuses before it touches the store, hence
  // no "snapshot" key and no container.
  Json record = run_backup_inline(store_path(), dest(), options(""));
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["error"],
            "RuntimeError: no storage passphrase is configured, so the container could not be encrypted; there is no "
            "unencrypted backup by design");
  EXPECT_FALSE(record.contains("snapshot"));
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"started_at", "label", "db_path", "container", "ok", "error",
                                                       "finished_at", "seconds"}));
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"backup_ledger.jsonl"});
  EXPECT_TRUE(_capture.contains("[BACKUP] run FAILED: RuntimeError: no storage passphrase"));
}

TEST_F(BackupRunTest, AFailedVerificationRemovesTheContainerAndPrunesNothing) {
  fs::create_directories(dest());
  for (const char* old : {"vorna-memories-20251201T000000Z.vornabak", "vorna-memories-20251202T000000Z.vornabak"}) {
    write_file(dest() / old, "old");
  }
  // The container is really written and just the report is faked. With a keep count of 1, pruning
  // would have cut into the two older files, so their survival shows that the failure came first.
  set_backup_verifier_for_testing([](const fs::path&, const std::string&) { return Json{{"ok", false}, {"records_read", 3}}; });
  Json record = run_backup_inline(store_path(), dest(), options("pass", 1));
  EXPECT_EQ(record["ok"], false);
  // Both values are entered before the refusal is thrown, so a failed record still tells what the
  // verifier reported.
  EXPECT_EQ(record["verified"], false);
  EXPECT_EQ(record["records_read"], 3);
  EXPECT_EQ(record["error"], "RuntimeError: the container failed verification after write");
  // The run removes the container because no file of that name was there when it began.
  EXPECT_EQ(record["container_removed"], true);
  EXPECT_FALSE(record.contains("pruned"));
  EXPECT_EQ(names_in(dest()), (std::vector<std::string>{"backup_ledger.jsonl", "vorna-memories-20251201T000000Z.vornabak",
                                                        "vorna-memories-20251202T000000Z.vornabak"}));
}

TEST_F(BackupRunTest, KeepsTheNewestContainersAfterAVerifiedRun) {
  fs::create_directories(dest());
  for (const char* old : {"vorna-memories-20251201T000000Z.vornabak", "vorna-memories-20251202T000000Z.vornabak",
                          "vorna-memories-20251203T000000Z.vornabak"}) {
    write_file(dest() / old, "old");
  }
  // The new container makes four; keeping 2 drops the two oldest, and the fresh one counts towards
  // the two kept.
  Json record = run_backup_inline(store_path(), dest(), options("pass", 2));
  EXPECT_EQ(record["pruned"], Json::array({"vorna-memories-20251201T000000Z.vornabak",
                                           "vorna-memories-20251202T000000Z.vornabak"}));
  EXPECT_EQ(names_in(dest()), (std::vector<std::string>{"backup_ledger.jsonl", "vorna-memories-20251203T000000Z.vornabak",
                                                        "vorna-memories-20260101T000000Z.vornabak"}));
}

TEST_F(BackupRunTest, AMissingStoreFailsAtTheSnapshot) {
  Json record = run_backup_inline(_dir / "absent.db", dest(), options("pass"));
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["error"], "FileNotFoundError: store not found: " + (_dir / "absent.db").string());
  // In an assignment the right-hand side is evaluated first, so a throw there leaves the record
  // without the key.
  EXPECT_FALSE(record.contains("snapshot"));
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"backup_ledger.jsonl"});
}

TEST_F(BackupRunTest, ADirectoryThatCannotBeCreatedThrowsAndWritesNoRow) {
  write_file(_dir / "plain-file", "x");
  // The parent is a regular file, so no directory can be made under it. The run creates its
  // directory ahead of its try block, which is why this failure escapes instead of becoming a
  // record.
  EXPECT_ANY_THROW(run_backup_inline(store_path(), _dir / "plain-file" / "backups", options("pass")));
  EXPECT_FALSE(fs::exists(_dir / "plain-file" / "backups"));
}

TEST_F(BackupRunTest, TheScheduledRunCommandPrintsOneSortedRecordLine) {
  // The environment belongs to the whole process, so the old value is put back at the end. It is
  // copied into a string because later setenv and unsetenv calls may invalidate the pointer.
  const char* old = std::getenv("VORNA_STORAGE_PASSWORD");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("VORNA_STORAGE_KEY_SOURCE");
  cli::CommandArgs args;
  args.command = "backup";
  args.scheduled_run = true;
  args.db = store_path().string();
  args.backup_dir = dest().string();
  args.json = true;

  ::setenv("VORNA_STORAGE_PASSWORD", "pass", 1);
  std::ostringstream out;
  EXPECT_EQ(cli::_run_scheduled_backup(args, out), 0);
  Json record = json_parse(out.str());
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["label"], "scheduled");
  // With sorted keys "bytes" leads; in the order the run fills the record, "started_at" would.
  EXPECT_EQ(out.str().substr(0, 10), "{\"bytes\": ");
  const std::string printed = out.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);

  ::unsetenv("VORNA_STORAGE_PASSWORD");
  args.json = false;
  std::ostringstream quiet;
  // Without a passphrase the command returns 1 and, with json off, prints nothing; the failure is
  // still the newest row of the ledger.
  EXPECT_EQ(cli::_run_scheduled_backup(args, quiet), 1);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(read_ledger(dest()).front()["ok"], false);
  if (saved) ::setenv("VORNA_STORAGE_PASSWORD", saved->c_str(), 1);
}

}  // namespace
}  // namespace vorna
