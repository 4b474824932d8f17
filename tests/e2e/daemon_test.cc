// vorna-server as a process: options, exit statuses, start-up and shutdown,
// over raw TCP. No test reaches the network: the model hub is offline and
// its cache an empty temporary directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_tree.h"
#include "canary_store.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/node_body.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/unlock.h"
#include "wire_client.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RawWireClient;
using testing::TempDir;

constexpr const char* kPass = "correct horse battery";

// One run of vorna-server in a working directory, its output in files.
class Daemon {
 public:
  Daemon(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> extra_env)
      : _cwd(cwd), _out(cwd / "daemon.out"), _err(cwd / "daemon.err") {
    std::vector<std::string> env;
    for (const auto& [name, value] : env_snapshot()) {
      if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0 || name.rfind("HF_", 0) == 0) continue;
      env.push_back(name + "=" + value);
    }
    env.push_back("HF_HOME=" + (cwd / "hf").string());
    env.push_back("HF_HUB_OFFLINE=1");
    env.push_back("VORNA_BACKUP_DISABLED=1");
    for (auto& e : extra_env) env.push_back(std::move(e));
    args.insert(args.begin(), testing::built(VORNA_SERVER_PROGRAM));
    UniqueFd out(::open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.argv = args;
    options.env = env;
    options.stdout_fd = out.get();
    options.stderr_fd = err.get();
    options.cwd = cwd;
    _child.emplace(options);
  }

  // The exit status, or -1000 when it still runs after `seconds`.
  int wait(double seconds = 60) {
    if (_child->wait_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)))) return *_child->poll();
    return -1000;
  }
  // Waits for the listening line; the discovery record then, or nothing
  // when the daemon ended or did not get there within a minute (the caller
  // stops the test: ASSERT_TRUE on the result, with err() for the cause).
  std::optional<Json> wait_listening(const fs::path& data_dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find("listening on") != std::string::npos) {
        const Json record = json_parse(testing::read_file(data_dir / "runtime" / ".vorna_daemon.json"));
        if (!record.contains("port")) return std::nullopt;
        return record;
      }
      if (_child->poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  void signal(int sig) { _child->send_signal(sig); }
  std::string out() const { return fs::exists(_out) ? testing::read_file(_out) : ""; }
  std::string err() const { return fs::exists(_err) ? testing::read_file(_err) : ""; }

 private:
  fs::path _cwd, _out, _err;
  std::optional<ChildProcess> _child;
};

Json call(const Json& record, const std::string& method, Json params = Json::object()) {
  RawWireClient client(record["port"].get<int>());
  return client.call(Json{{"id", 1}, {"method", method}, {"params", params}, {"auth_token", record["auth_token"]}});
}

// Starts the daemon in `dir` on the data directory `data` with `args` and
// `env`, remembers `count` memories (the text of memory i from `content`) in
// batches of 1000, stops it, and puts the ids it gave in `ids` in the order
// written. A failure stops there, with fewer ids: the caller asserts their
// count.
void remember_through_daemon(const TempDir& dir, const fs::path& data, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, int count,
                             const std::function<std::string(int)>& content, std::vector<std::string>& ids) {
  Daemon daemon(dir.path(), args, env);
  const auto listening = daemon.wait_listening(data);
  ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
  for (int start = 0; start < count; start += 1000) {
    Json items = Json::array();
    for (int i = start; i < std::min(count, start + 1000); ++i) items.push_back(content(i));
    const Json stored = call(*listening, "sdk_remember_batch", {{"items", items}})["result"];
    ASSERT_EQ(stored["stored"], items.size()) << json_dump(stored);
    for (const Json& item : stored["items"]) ids.push_back(item["node_id"].get<std::string>());
  }
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(), 0);
}

TEST(DaemonProcessTest, OptionErrorsEndWithStatusTwoAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--port", "abc"}, {"--port"}, {"--port", "70000"}, {"--port", "-1"},
      {"--no-auth", "--host", "0.0.0.0"}, {"--no-auth", "--host", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir dir;
    Daemon daemon(dir.path(), args, {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)});
    EXPECT_EQ(daemon.wait(), 2);
    EXPECT_THAT(daemon.err(), StartsWith("Usage: vorna-server [OPTIONS]\nvorna-server: error: "));
    EXPECT_THAT(daemon.out(), ::testing::Not(HasSubstr("RECOVERY KEY")));
    EXPECT_FALSE(fs::exists(dir / "data"));
  }
}

TEST(DaemonProcessTest, HelpListsTheOptions) {
  TempDir dir;
  Daemon daemon(dir.path(), {"--help"}, {});
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_THAT(daemon.out(), HasSubstr("Engine data directory (holds db/ and runtime/). Default: data/vorna"));
  EXPECT_THAT(daemon.out(), HasSubstr("--allow-plaintext"));
  // The wire server answers the owner's control calls beyond the limit.
  EXPECT_THAT(daemon.out(), HasSubstr("Connections served at once; more are closed without an answer, except for an "
                                      "owner's ping, status and shutdown, served from a small reserve (default 64, at most "
                                      "1048576)"));
}

TEST(DaemonProcessTest, AMissingWorkerProgramIsStatusFourBeforeTheStoreOpens) {
  TempDir dir;
  Daemon daemon(dir.path(), {}, {"VORNA_STORAGE_PASSWORD=" + std::string(kPass),
                                 "VORNA_EMBED_WORKER=" + (dir / "no-such-worker").string()});
  EXPECT_EQ(daemon.wait(), 4);
  EXPECT_THAT(daemon.err(), StartsWith("[vorna.server] REFUSING TO START: the default embedding provider "
                                       "'sentence-transformers' is not installed"));
  EXPECT_THAT(daemon.err(), HasSubstr("  Install it:  scripts/start\n"));
  EXPECT_FALSE(fs::exists(dir / "data" / "vorna" / "db" / "vorna_memory.db"));
}

TEST(DaemonProcessTest, RefusedStorageIsStatusThreeWithOnlyTheRefusal) {
  TempDir dir;
  Daemon daemon(dir.path(), {"--embedding-provider", "mock"}, {});
  EXPECT_EQ(daemon.wait(), 3);
  EXPECT_EQ(daemon.out(), "");
  EXPECT_THAT(daemon.err(), StartsWith("[FAIL-CLOSED] Refusing to start with UNENCRYPTED storage."));
  EXPECT_THAT(daemon.err(), ::testing::Not(HasSubstr(" INFO ")));
  EXPECT_FALSE(fs::exists(dir / "data" / "vorna" / "runtime" / ".vorna_daemon.json"));
}

TEST(DaemonProcessTest, DefaultsAreRelativeAndSigtermStopsCleanly) {
  TempDir dir;
  Daemon daemon(dir.path(), {}, {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)});
  const fs::path data = dir / "data" / "vorna";
  const auto listening = daemon.wait_listening(data);
  ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
  const Json& record = *listening;
  const int port = record["port"].get<int>();
  EXPECT_NE(port, 0);
  // The banner of the first boot comes before the listening line.
  const std::string out = daemon.out();
  EXPECT_LT(out.find("FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:"), out.find("listening on"));
  EXPECT_THAT(out, HasSubstr("[vorna.server] listening on 127.0.0.1:" + std::to_string(port) +
                             " (discovery=data/vorna/runtime/.vorna_daemon.json, auth=True)\n"));
  EXPECT_TRUE(fs::exists(data / "db" / "vorna_memory.db"));
  EXPECT_EQ(call(record, "ping")["result"]["alive"], true);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "runtime" / ".vorna_daemon.json"));
  EXPECT_TRUE(RawWireClient::refused(port));
}

TEST(DaemonProcessTest, MemoriesSurviveARestartAndStayEncryptedOnDisk) {
  TempDir dir;
  const fs::path data = dir / "store";
  const std::string secret = "the heron nests by the old mill";
  {
    Daemon daemon(dir.path(), {"--embedding-provider", "mock", "--data-dir", "store", "--no-auth"},
                  {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)});
    const auto listening = daemon.wait_listening(data);
    ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
    const Json& record = *listening;
    EXPECT_EQ(record["auth_token"], nullptr);
    const Json stored = call(record, "sdk_remember", {{"content", secret}});
    ASSERT_TRUE(stored["result"].contains("node_id")) << json_dump(stored);
    EXPECT_EQ(call(record, "shutdown")["result"]["stopping"], true);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_FALSE(fs::exists(data / "runtime" / ".vorna_daemon.json"));
  }
  for (const auto& entry : fs::directory_iterator(data / "db")) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(testing::read_file(entry.path()).find("heron"), std::string::npos);
  }
  {
    Daemon daemon(dir.path(), {"--embedding-provider", "mock", "--data-dir", "store"},
                  {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)});
    const auto listening = daemon.wait_listening(data);
    ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
    const Json& record = *listening;
    EXPECT_THAT(daemon.out(), ::testing::Not(HasSubstr("RECOVERY")));
    const Json status = call(record, "sdk_status")["result"];
    EXPECT_EQ(status["node_count"], 1);
    EXPECT_EQ(status["memsdk_protocol_version"], "2.3");
    const Json found = call(record, "sdk_search", {{"pattern", "heron"}})["result"];
    EXPECT_EQ(found["total_matches"], 1) << json_dump(found);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

// A store whose memories carry no vector yet (as an import leaves one):
// the daemon's first status counts them, and a recall that finds nothing
// meanwhile says it cannot tell, not that the store holds nothing.
TEST(DaemonProcessTest, MemoriesWaitingForVectorsAreCountedFromTheFirstAnswer) {
  TempDir dir;
  const fs::path data = dir / "store";
  constexpr int kMemories = 20000;  // more than the backfill embeds before the first answers
  testing::make_canary_store(data / "db" / "vorna_memory.db", kMemories);
  Daemon daemon(dir.path(), {"--embedding-provider", "mock", "--data-dir", "store", "--no-auth"},
                {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)});
  const auto listening = daemon.wait_listening(data);
  ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
  const Json& record = *listening;
  const Json first = call(record, "sdk_status")["result"];
  EXPECT_EQ(first["node_count"], kMemories) << json_dump(first);
  EXPECT_GT(first["embedding_backlog"].get<std::int64_t>(), 0) << json_dump(first);
  const Json recalled = call(record, "sdk_recall", {{"query", "quantum chromodynamics lecture notes"}})["result"];
  const Json after = call(record, "sdk_status")["result"];
  // The backlog only shrinks: still above 0 after the recall, it was during it.
  if (after["embedding_backlog"].get<std::int64_t>() > 0) {
    EXPECT_EQ(recalled["coverage"]["verdict"], "unknown") << json_dump(recalled);
  } else {
    ADD_FAILURE() << "the backfill embedded every memory before the recall was answered; the test needs more of them";
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// The first writes after a restart come while the daemon still completes
// its indexes from the stored records: a remember of stored content answers
// with the stored memory, a forget and a supersede by id land, and the next
// start finds exactly what those answers said.
TEST(DaemonProcessTest, TheFirstWritesAfterARestartLoseAndDuplicateNothing) {
  TempDir dir;
  const fs::path data = dir / "store";
  const std::vector<std::string> args = {"--embedding-provider", "mock", "--data-dir", "store", "--no-auth"};
  const std::vector<std::string> env = {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)};
  constexpr int kMemories = 3000;
  auto content = [](int i) { return "a note about the allotment, bed " + std::to_string(i) + " and its beans"; };
  std::vector<std::string> ids;
  remember_through_daemon(dir, data, args, env, kMemories, content, ids);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kMemories));
  {
    // The store the daemon wrote names the holder of a content without the
    // boot's reading of every record: the first remember below asks it.
    const fs::path db = data / "db" / "vorna_memory.db";
    auto store = storage::EncryptedSQLiteBackend::open(
        db, storage::unlock_from_db_metadata(db.string(), crypto::PasswordInput::text(kPass)));
    EXPECT_EQ(store->stored_content_holders(storage::harvested_content_fingerprint(content(1234)).value()),
              std::optional<std::vector<std::string>>({ids[1234]}));
    store->close();
  }
  {
    Daemon daemon(dir.path(), args, env);
    const auto listening = daemon.wait_listening(data);
    ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
    const Json again = call(*listening, "sdk_remember", {{"content", content(1234)}})["result"];
    EXPECT_EQ(again["node_id"], ids[1234]) << json_dump(again);
    const Json forgot = call(*listening, "sdk_forget", {{"node_id", ids[7]}})["result"];
    EXPECT_EQ(forgot["erased_node_ids"], Json::array({ids[7]})) << json_dump(forgot);
    const Json linked = call(*listening, "sdk_supersede", {{"predecessor_id", ids[8]}, {"successor_id", ids[9]}})["result"];
    EXPECT_EQ(linked["linked"], true) << json_dump(linked);
    const Json fresh = call(*listening, "sdk_remember", {{"content", "a new note about the compost heap"}})["result"];
    ASSERT_TRUE(fresh.contains("node_id")) << json_dump(fresh);
    EXPECT_EQ(call(*listening, "sdk_status")["result"]["node_count"], kMemories);
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0);
  }
  Daemon daemon(dir.path(), args, env);
  const auto listening = daemon.wait_listening(data);
  ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
  EXPECT_EQ(call(*listening, "sdk_status")["result"]["node_count"], kMemories);
  EXPECT_EQ(call(*listening, "sdk_show", {{"node_id", ids[7]}})["result"]["error_type"], "not_found");
  EXPECT_EQ(call(*listening, "sdk_show", {{"node_id", ids[8]}})["result"]["superseded_by"], ids[9]);
  EXPECT_EQ(call(*listening, "sdk_remember", {{"content", content(1234)}})["result"]["node_id"], ids[1234]);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// An imported store holding one content twice, under the domain "work" on
// the lower id and under none on the other, and another content under
// "work" alone: a remember of either (which carries no domain) stores no
// copy beside what is held under no domain, however often it is sent,
// before and after a restart.
TEST(DaemonProcessTest, RememberingImportedContentStoresNoCopyWhateverTheOtherCopiesDomains) {
  TempDir dir;
  const std::string twice = "the heron nests by the old mill";
  const std::string once = "the quarterly report is due on friday";
  {
    auto source = storage::SQLiteBackend::open((dir / "source.db").string());
    const auto stored = [](const char* id, const std::string& content, Json domains) {
      return Json{{"id", id}, {"content", content}, {"state", "active"}, {"context", Json{{"domain", domains}}}};
    };
    const std::vector<Json> nodes = {stored("mem-1", twice, Json::array({"work"})),
                                     stored("mem-2", twice, Json::array()),
                                     stored("mem-3", once, Json::array({"work"}))};
    ASSERT_EQ(source->save_nodes_raw_bulk(nodes), 3);
    source->close();
  }
  const std::vector<std::string> env = {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)};
  auto vorna = [&](const std::vector<std::string>& args) {
    std::vector<std::string> run_env;
    for (const auto& [name, value] : env_snapshot()) {
      if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0) continue;
      run_env.push_back(name + "=" + value);
    }
    run_env.insert(run_env.end(), env.begin(), env.end());
    std::vector<std::string> argv = {testing::built(VORNA_PROGRAM)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = run_env;
    options.timeout = std::chrono::seconds(120);
    return run_process(argv, options);
  };
  const fs::path exported = dir / "held.jsonl.gz";
  const ProcessResult made = vorna({"export", "--db", (dir / "source.db").string(), "--out", exported.string()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const fs::path data = dir / "store";
  const ProcessResult imported = vorna({"import", "--in", exported.string(), "--data-dir", data.string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  const std::vector<std::string> args = {"--embedding-provider", "mock", "--data-dir", "store", "--no-auth"};
  std::string once_holder;  // the memory the first remember of `once` stores
  for (const int sends : {3, 2}) {
    SCOPED_TRACE(sends == 3 ? "the first start" : "after a restart");
    Daemon daemon(dir.path(), args, env);
    const auto listening = daemon.wait_listening(data);
    ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
    for (int i = 0; i < sends; ++i) {
      const Json again = call(*listening, "sdk_remember", {{"content", twice}})["result"];
      EXPECT_EQ(again["node_id"], "mem-2") << json_dump(again);
      const Json other = call(*listening, "sdk_remember", {{"content", once}})["result"];
      ASSERT_TRUE(other.contains("node_id")) << json_dump(other);
      EXPECT_NE(other["node_id"], "mem-3");
      if (once_holder.empty()) once_holder = other["node_id"].get<std::string>();
      EXPECT_EQ(other["node_id"], once_holder) << json_dump(other);
    }
    EXPECT_EQ(call(*listening, "sdk_status")["result"]["node_count"], 4);
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0);
  }
}

// A host at a build from before the content tags changes a stored
// memory's content under its id while the daemon is down: the daemon's
// first remember after its restart, of the new content and of the old one,
// answers as a start that read every record does, not from the tag that
// host left behind.
TEST(DaemonProcessTest, TheFirstRememberAfterAWriteWithoutTagsAnswersFromTheRecords) {
  TempDir dir;
  const fs::path data = dir / "store";
  const std::vector<std::string> args = {"--embedding-provider", "mock", "--data-dir", "store", "--no-auth"};
  const std::vector<std::string> env = {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)};
  constexpr int kMemories = 20000;  // enough that the boot's completion is still reading at the first remember
  auto content = [](int i) { return "a note about the orchard, row " + std::to_string(i) + " and its pears"; };
  const std::string changed = "the orchard's last row was grubbed up for a pond";
  std::vector<std::string> ids;
  remember_through_daemon(dir, data, args, env, kMemories, content, ids);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kMemories));
  const int moved = 4321;
  {
    // The other build's write: the sealed record of the changed memory put
    // in its row by a statement that names no tag, on a connection of its own.
    const fs::path db = data / "db" / "vorna_memory.db";
    auto manager = storage::unlock_from_db_metadata(db.string(), crypto::PasswordInput::text(kPass));
    std::string sealed;
    {
      auto store = storage::EncryptedSQLiteBackend::open(db, manager);
      storage::NodePtr node = store->load_node(ids[moved]);
      ASSERT_TRUE(node);
      node->content = changed;
      sealed = manager->encrypt_record(storage::node_body_json(*node, true), "nodes", node->id);
      store->close();
    }
    storage::Connection conn = storage::Connection::open(db.string(), 30.0);
    ASSERT_EQ(conn.run("UPDATE nodes SET data = ? WHERE id = ?", storage::sql_params(sealed, ids[moved])), 1);
  }
  for (const bool old_content : {false, true}) {
    SCOPED_TRACE(old_content ? "the content it had" : "the content it has");
    Daemon daemon(dir.path(), args, env);
    const auto listening = daemon.wait_listening(data);
    ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
    const Json again = call(*listening, "sdk_remember", {{"content", old_content ? content(moved) : changed}})["result"];
    if (old_content) {
      // No memory holds it any more: it is stored anew.
      ASSERT_TRUE(again.contains("node_id")) << json_dump(again);
      EXPECT_NE(again["node_id"], ids[moved]) << json_dump(again);
    } else {
      EXPECT_EQ(again["node_id"], ids[moved]) << json_dump(again);
    }
    EXPECT_EQ(call(*listening, "sdk_status")["result"]["node_count"], kMemories + (old_content ? 1 : 0));
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0);
  }
}

TEST(DaemonProcessTest, AForgetThatAFullDiskRefusesKeepsTheMemory) {
  TempDir dir;
  testing::SmallFs small(8 * 1024 * 1024);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path data = dir / "store";
  fs::create_directories(data);
  // The store lives on the small file system; the log and discovery file do not.
  fs::create_directory_symlink(small.path(), data / "db");
  const std::vector<std::string> args = {"--embedding-provider", "mock", "--data-dir", "store", "--no-auth"};
  const std::vector<std::string> env = {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)};
  std::vector<std::string> ids;
  {
    Daemon daemon(dir.path(), args, env);
    const auto listening = daemon.wait_listening(data);
    ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
    const Json& record = *listening;
    for (const char* content : {"the heron nests by the old mill", "the mill wheel turns at dawn", "kept too"}) {
      const Json stored = call(record, "sdk_remember", {{"content", content}});
      ASSERT_TRUE(stored["result"].contains("node_id")) << json_dump(stored);
      ids.push_back(stored["result"]["node_id"].get<std::string>());
    }
    small.fill();
    const Json refused = call(record, "sdk_forget", {{"node_id", ids[0]}});
    EXPECT_EQ(refused["result"]["error_type"], "backend_error") << json_dump(refused);
    EXPECT_THAT(refused["result"]["error"].get<std::string>(), HasSubstr("the store refused to delete " + ids[0]));
    EXPECT_FALSE(refused["result"].contains("erased_node_ids"));
    EXPECT_EQ(call(record, "sdk_status")["result"]["node_count"], 3);
    EXPECT_EQ(call(record, "sdk_search", {{"pattern", "heron"}})["result"]["total_matches"], 1);
    fs::remove(small.path() / "filler");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
  // After a restart the memory is there, and with room again forget erases it.
  Daemon daemon(dir.path(), args, env);
  const auto listening = daemon.wait_listening(data);
  ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
  const Json& record = *listening;
  EXPECT_EQ(call(record, "sdk_status")["result"]["node_count"], 3);
  EXPECT_EQ(call(record, "sdk_search", {{"pattern", "heron"}})["result"]["total_matches"], 1);
  const Json forgotten = call(record, "sdk_forget", {{"node_id", ids[0]}});
  EXPECT_EQ(forgotten["result"]["erased_node_ids"], Json::array({ids[0]})) << json_dump(forgotten);
  EXPECT_EQ(call(record, "sdk_status")["result"]["node_count"], 2);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// The example exchange of the README, read from the README itself so the
// two cannot drift apart: each request line, with the discovery file's token
// put in for TOKEN, gets an answer of the shape the README shows.
TEST(ReadmeExampleTest, TheReadmesRequestsGetTheAnswersItShows) {
  const std::string readme = testing::read_file(testing::source_tree() / "README.md");
  const auto marker = readme.find("<!-- readme-example-requests -->");
  ASSERT_NE(marker, std::string::npos);
  const auto begin = readme.find("```json\n", marker);
  ASSERT_NE(begin, std::string::npos);
  const auto end = readme.find("```", begin + 8);
  std::vector<std::string> requests;
  std::string block = readme.substr(begin + 8, end - begin - 8);
  for (std::size_t at = 0; at < block.size();) {
    const auto nl = block.find('\n', at);
    requests.push_back(block.substr(at, nl - at));
    at = nl == std::string::npos ? block.size() : nl + 1;
  }
  ASSERT_EQ(requests.size(), 2u);

  TempDir dir;
  Daemon daemon(dir.path(), {"--embedding-provider", "mock", "--data-dir", "data/vorna"},
                {"VORNA_STORAGE_PASSWORD=" + std::string(kPass)});
  const auto listening = daemon.wait_listening(dir / "data" / "vorna");
  ASSERT_TRUE(listening.has_value()) << "the daemon did not start: " << daemon.err();
  const Json& record = *listening;
  const std::string token = record["auth_token"].get<std::string>();
  RawWireClient client(record["port"].get<int>());
  std::vector<Json> answers;
  for (auto line : requests) {
    SCOPED_TRACE(line);
    line.replace(line.find("TOKEN"), 5, token);
    client.send(line + "\n");
    answers.push_back(client.read_json());
    ASSERT_TRUE(answers.back().contains("result")) << json_dump(answers.back());
  }
  const Json& stored = answers[0];
  EXPECT_EQ(stored["id"], 1);
  for (const char* key : {"node_id", "classification", "confidence", "memory_kind", "connections_created"}) {
    EXPECT_TRUE(stored["result"].contains(key)) << key;
  }
  const Json& recalled = answers[1];
  EXPECT_EQ(recalled["id"], 2);
  EXPECT_EQ(recalled["result"]["returned"], 1);
  ASSERT_EQ(recalled["result"]["nodes"].size(), 1u);
  EXPECT_EQ(recalled["result"]["nodes"][0]["node_id"], stored["result"]["node_id"]);
  EXPECT_EQ(recalled["result"]["nodes"][0]["content"], "The heron nests by the old mill.");
  EXPECT_EQ(recalled["result"]["nodes"][0]["match_strength"], 1.0);

  // The refusals the README names, each seen by the client before the close.
  for (const auto& [line, code] : std::vector<std::pair<std::string, int>>{
           {"not json", -3}, {R"({"id": 3, "method": "sdk_status", "auth_token": "wrong"})", -4}}) {
    SCOPED_TRACE(line);
    RawWireClient refused(record["port"].get<int>());
    // More input behind the refused line than the socket buffers hold: a
    // close over the unread input resets the connection, and the client,
    // still sending, never gets to read the answer.
    ASSERT_NO_THROW(refused.send(line + "\n" + std::string(4 << 20, 'x')));
    const Json answer = refused.read_json();
    EXPECT_EQ(answer["error"]["code"], code) << json_dump(answer);
  }
  // "-1 anything else (an unknown method, a parameter of the wrong type)",
  // in the engine's own words, on a connection that stays open.
  struct Failed {
    const char* method;
    Json params;
    std::string message;
  };
  const Failed failed[] = {
      {"sdk_nodes", Json{{"limit", "abc"}}, "limit must be a whole number, not the text \"abc\""},
      {"sdk_recall", Json{{"query", "heron"}, {"limit", Json::array({3})}}, "limit must be a whole number, not a list"},
      {"sdk_search", Json{{"pattern", 7}}, "pattern must be text, not the number 7"},
      {"sdk_show", Json{{"node_id", Json::object()}}, "node_id must be text, not an object"},
      {"sdk_forget", Json{{"node_id", true}}, "node_id must be text, not true"},
      {"sdk_connect", Json{{"source_id", "a"}, {"target_id", "b"}, {"relation", nullptr}},
       "relation must be text, not null"},
  };
  RawWireClient open(record["port"].get<int>());
  for (const Failed& f : failed) {
    SCOPED_TRACE(f.method);
    open.send(json_dump(Json{{"id", 9}, {"method", f.method}, {"params", f.params}, {"auth_token", token}}) + "\n");
    const Json answer = open.read_json();
    ASSERT_TRUE(answer.contains("error")) << json_dump(answer);
    EXPECT_EQ(answer["error"]["code"], -1) << json_dump(answer);
    EXPECT_EQ(answer["error"]["message"], f.message);
  }
  // Items that are no list are the batch verb's to answer, as its reply.
  open.send(json_dump(Json{{"id", 10}, {"method", "sdk_remember_batch"}, {"params", Json{{"items", "one"}}},
                           {"auth_token", token}}) +
            "\n");
  const Json batch = open.read_json();
  EXPECT_EQ(json_dump(batch["result"]), R"({"error": "items must be a list", "error_type": "backend_error"})")
      << json_dump(batch);
  EXPECT_EQ(call(record, "sdk_status")["result"]["node_count"], 1);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
}  // namespace vorna
