// A store in WAL mode as the programs find it: a daemon killed while it
// wrote, its log unfolded and its main file torn as a checkpoint cut off
// leaves it, and a running daemon's store backed up and exported while
// clients write and forget. The programs read the store with its log, as
// SQLite reads it: each starts, backs up or exports a sound store.

#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "temp_dir.h"
#include "torn_checkpoint.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/storage/sqlite_util.h"
#include "wire_client.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawWireClient;
using testing::TempDir;

constexpr const char* kPass = "correct horse battery";

std::vector<std::string> program_env(const fs::path& cwd) {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_snapshot()) {
    if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0 || name.rfind("HF_", 0) == 0) continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("HF_HOME=" + (cwd / "hf").string());
  env.push_back("HF_HUB_OFFLINE=1");
  env.push_back("VORNA_BACKUP_DISABLED=1");
  env.push_back("VORNA_STORAGE_PASSWORD=" + std::string(kPass));
  return env;
}

// vorna-server with the mock embedding provider on the data directory
// "store" of `cwd`, its output in files there.
class Server {
 public:
  explicit Server(const fs::path& cwd) : _cwd(cwd), _out(cwd / "daemon.out"), _err(cwd / "daemon.err") {
    UniqueFd out(::open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.argv = {testing::built(VORNA_SERVER_PROGRAM), "--embedding-provider", "mock", "--data-dir", "store",
                    "--no-auth"};
    options.env = program_env(cwd);
    options.stdout_fd = out.get();
    options.stderr_fd = err.get();
    options.cwd = cwd;
    _child.emplace(options);
  }

  // The port once the daemon listens; nothing when it ended first or did
  // not get there within a minute (the caller stops the test, with err()).
  std::optional<int> wait_listening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read(_out).find("listening on") != std::string::npos) {
        const Json record = json_parse(read(_cwd / "store" / "runtime" / ".vorna_daemon.json"));
        if (!record.contains("port")) return std::nullopt;
        return record["port"].get<int>();
      }
      if (_child->poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // The exit status, or -1000 when it still runs after a minute.
  int wait() { return _child->wait_for(std::chrono::seconds(60)) ? *_child->poll() : -1000; }
  void signal(int sig) { _child->send_signal(sig); }
  std::string err() const { return read(_err); }

 private:
  static std::string read(const fs::path& path) { return fs::exists(path) ? testing::read_file(path) : ""; }

  fs::path _cwd, _out, _err;
  std::optional<ChildProcess> _child;
};

Json call(int port, const std::string& method, const Json& params = Json::object()) {
  RawWireClient client(port, 120.0);
  return client.call(Json{{"id", 1}, {"method", method}, {"params", params}})["result"];
}

Json batch_of(int first, int count) {
  Json items = Json::array();
  for (int i = first; i < first + count; ++i) {
    items.push_back("a note about the allotment, bed " + std::to_string(i) + " and its runner beans");
  }
  return items;
}

ProcessResult vorna_run(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testing::built(VORNA_PROGRAM)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = program_env(cwd);
  options.timeout = std::chrono::seconds(120);
  return run_process(argv, options);
}

// A daemon killed while a batch is in flight, with everything it wrote
// since its last checkpoint still in its log, and then its main file torn
// as a checkpoint cut off half way leaves it. Read with its log the store
// is whole: it is backed up, exported and served with every memory, and
// nothing calls it damaged.
TEST(StoreLogTest, AStoreWhoseCheckpointAKillCutOffIsBackedUpExportedAndServed) {
  TempDir dir;
  const fs::path db = dir / "store" / "db" / "vorna_memory.db";
  constexpr int kBatch = 500;
  constexpr int kAnswered = 4 * kBatch;
  {
    Server server(dir.path());
    const auto port = server.wait_listening();
    ASSERT_TRUE(port.has_value()) << "the daemon did not start: " << server.err();
    for (int first = 0; first < kAnswered; first += kBatch) {
      const Json stored = call(*port, "sdk_remember_batch", {{"items", batch_of(first, kBatch)}});
      ASSERT_EQ(stored["stored"], kBatch) << json_dump(stored);
    }
    // One more batch on its way as the daemon is killed.
    RawWireClient in_flight(*port);
    in_flight.send(json_dump(Json{{"id", 2},
                                  {"method", "sdk_remember_batch"},
                                  {"params", {{"items", batch_of(kAnswered, kBatch)}}}}) +
                   "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.signal(SIGKILL);
    ASSERT_EQ(server.wait(), -SIGKILL);
  }
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  ASSERT_GT(testing::cut_checkpoint_short(db), 1u);

  // A copy of the folder, read as SQLite reads it, is whole: the store is
  // sound. The count is what the kill let commit.
  std::int64_t memories = 0;
  {
    const fs::path copy = dir / "copy";
    fs::copy(db.parent_path(), copy);
    auto con = storage::Connection::open((copy / db.filename()).string(), 10.0);
    EXPECT_EQ(con.query_value("PRAGMA integrity_check"), storage::SqlValue(std::string("ok")));
    memories = storage::sql_as_int(con.query_value("SELECT COUNT(*) FROM nodes").value()).value();
    con.close();
    fs::remove_all(copy);
  }
  ASSERT_GE(memories, kAnswered);

  const std::string damaged = "is damaged (part of the file is missing or overwritten)";
  const ProcessResult backup =
      vorna_run(dir.path(), {"backup", "--data-dir", (dir / "store").string(), "--out", (dir / "b.vbak").string()});
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_THAT(backup.err, Not(HasSubstr(damaged)));
  const ProcessResult exported = vorna_run(
      dir.path(), {"export", "--data-dir", (dir / "store").string(), "--out", (dir / "e.jsonl.gz").string()});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_THAT(exported.err, Not(HasSubstr(damaged)));
  const ProcessResult verified = vorna_run(dir.path(), {"verify", "--in", (dir / "b.vbak").string()});
  EXPECT_EQ(verified.status, 0) << verified.err;

  Server server(dir.path());
  const auto port = server.wait_listening();
  ASSERT_TRUE(port.has_value()) << "the daemon did not start: " << server.err();
  EXPECT_EQ(call(*port, "sdk_status")["node_count"], memories);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A backup and an export of a running daemon's store, by its data
// directory, and a look at its health, while two clients write batches
// and a third forgets: the
// daemon checkpoints its log into the main file all along, and every run
// reads one state of the store and finishes.
TEST(StoreLogTest, BackupsAndExportsBesideBusyWritersAllFinish) {
  TempDir dir;
  constexpr int kBatch = 500;
  Server server(dir.path());
  const auto port = server.wait_listening();
  ASSERT_TRUE(port.has_value()) << "the daemon did not start: " << server.err();
  std::vector<std::string> seeded;
  for (int first = 0; first < 6 * kBatch; first += kBatch) {
    const Json stored = call(*port, "sdk_remember_batch", {{"items", batch_of(first, kBatch)}});
    ASSERT_EQ(stored["stored"], kBatch) << json_dump(stored);
    for (const Json& item : stored["items"]) seeded.push_back(item["node_id"].get<std::string>());
  }

  std::atomic<bool> stop = false;
  std::atomic<int> writes = 0;
  std::atomic<int> failed_writes = 0;
  std::mutex failure_mutex;
  std::string first_failure;  // the first refused write's reply, for the report
  const auto failed = [&](const Json& reply) {
    failed_writes++;
    std::lock_guard guard(failure_mutex);
    if (first_failure.empty()) first_failure = json_dump(reply);
  };
  // Each run lets every writer send kRoundsPerRun more batches: the
  // backups start beside writes on any machine, and a slow one does not
  // grow the store without end while its backups take longer and longer.
  constexpr int kRoundsPerRun = 20;
  std::mutex allowance_mutex;
  std::condition_variable allowance_grew;
  int allowance = 0;
  const auto let_writers_on = [&](int more) {
    {
      std::lock_guard guard(allowance_mutex);
      allowance += more;
    }
    allowance_grew.notify_all();
  };
  std::vector<std::jthread> clients;
  for (int writer = 0; writer < 2; ++writer) {
    clients.emplace_back([&, writer] {
      for (int round = 0;; ++round) {
        {
          std::unique_lock guard(allowance_mutex);
          allowance_grew.wait(guard, [&] { return stop || round < allowance; });
          if (stop) break;
        }
        // Contents of their own for each writer, whatever the rounds.
        const int first = 1'000'000 * (writer + 1) + round * kBatch;
        const Json stored = call(*port, "sdk_remember_batch", {{"items", batch_of(first, kBatch)}});
        if (stored.value("stored", 0) == kBatch) {
          writes++;
        } else {
          failed(stored);
        }
      }
    });
  }
  clients.emplace_back([&] {
    for (std::size_t at = 0; !stop && at < seeded.size(); ++at) {
      const Json forgot = call(*port, "sdk_forget", {{"node_id", seeded[at]}});
      if (forgot.contains("erased_node_ids")) {
        writes++;
      } else {
        failed(forgot);
      }
    }
  });

  const std::string data_dir = (dir / "store").string();
  const std::string db = (dir / "store" / "db" / "vorna_memory.db").string();
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    let_writers_on(kRoundsPerRun);
    // The store's health is read the same way, and quicker: more reads meet
    // a checkpoint under way.
    for (int look = 0; look < 8; ++look) {
      const ProcessResult health = run_process({testing::built(VORNA_STORE_HEALTH_PROGRAM), db});
      EXPECT_NE(health.status, 3) << health.err;
    }
    const ProcessResult backup =
        vorna_run(dir.path(), {"backup", "--data-dir", data_dir, "--out", (dir / "b.vbak").string()});
    EXPECT_EQ(backup.status, 0) << backup.err;
    const ProcessResult exported =
        vorna_run(dir.path(), {"export", "--data-dir", data_dir, "--out", (dir / "e.jsonl.gz").string()});
    EXPECT_EQ(exported.status, 0) << exported.err;
  }
  {
    std::lock_guard guard(allowance_mutex);
    stop = true;
  }
  allowance_grew.notify_all();
  clients.clear();
  EXPECT_GT(writes, 0);
  EXPECT_EQ(failed_writes, 0) << first_failure;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace vorna
