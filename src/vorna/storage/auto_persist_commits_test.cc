// What each commit of a flush puts in the store: a flush killed at each of
// its write calls, in a process of its own, leaves both halves of every
// supersession pair, whatever the forgets made before and during it; and a
// chain of revisions of any length is cut across slices.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizers.h"
#include "self_spawn.h"
#include "temp_dir.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;

constexpr const char* KILL_STORE = "VORNA_TEST_FLUSH_KILL_STORE";
constexpr const char* KILL_AT = "VORNA_TEST_FLUSH_KILL_AT";
constexpr const char* KILL_ENCRYPTED = "VORNA_TEST_FLUSH_KILL_ENCRYPTED";
constexpr const char* KILL_WRAPPED_KEY = "VORNA_TEST_FLUSH_KILL_WRAPPED_KEY";  // the test process's data key

// Memories with no supersession: the plaintext flush writes its nodes in
// two slices; the encrypted one, whose every open derives its key, in one.
// Under ThreadSanitizer each host runs several times slower, so there both
// flushes are of fewer memories (one slice each), still killed at every one
// of their write calls; the slices' seam is killed at in the plain build.
int plain_memories(bool encrypted) {
  if (vorna::testing::UNDER_THREAD_SANITIZER) return 20;
  return encrypted ? 90 : 200;
}
// The write calls a flush of that fixture makes at least.
constexpr int LEAST_CALLS = vorna::testing::UNDER_THREAD_SANITIZER ? 60 : 100;
constexpr int PAIRS = 30;   // beliefs q<j> retired behind corrections t<j>
// Corrections t0..t9 are forgotten before the flush, t10..t19 at the
// flush's FORGET_DURING_AT-th write call; t20..t29 stay.
constexpr int FORGET_BEFORE = 10;
constexpr int FORGET_DURING = 10;
constexpr int FORGET_DURING_AT = 3;

// The store at `path`; an encrypted one under the data key of the test
// process (each process's first boot makes a key of its own), handed to
// the host in the environment.
std::shared_ptr<SQLiteBackend> open_store(const fs::path& path, bool encrypted) {
  if (!encrypted) return SQLiteBackend::open(path);
  const char* wrapped = std::getenv(KILL_WRAPPED_KEY);
  if (wrapped == nullptr) return EncryptedSQLiteBackend::open(path, enc_testing::passphrase_manager());
  auto manager = std::make_shared<StorageEncryptionManager>();
  manager->unlock_from_password(crypto::PasswordInput::text(enc_testing::kPassphrase), enc_testing::kSalt,
                                enc_testing::kFingerprint, base64_decode(wrapped).value());
  return EncryptedSQLiteBackend::open(path, manager);
}

NodePtr memory(const std::string& id, const std::string& content) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  n->state = core::NodeState::ACTIVE;
  return n;
}

// Forwards every call to the store it wraps and counts the write calls a
// flush makes (node and edge saves and deletions, counter writes): at the
// call numbered `kill_at` (from 1) the process ends by SIGKILL before the
// write is made, at the call numbered `hook_at` `hook` runs first.
class KillingStore : public StorageBackend {
 public:
  explicit KillingStore(StorageBackend& inner) : _inner(inner) {}

  bool save_node(const NodePtr& node) override {
    write_call();
    return _inner.save_node(node);
  }
  bool delete_node(const std::string& id) override {
    write_call();
    return _inner.delete_node(id);
  }
  bool save_edge(const EdgePtr& edge) override {
    write_call();
    return _inner.save_edge(edge);
  }
  bool delete_edge(const std::string& id) override {
    write_call();
    return _inner.delete_edge(id);
  }
  std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates) override {
    write_call();
    return _inner.batch_update_counters(updates);
  }
  CheckpointHold hold_checkpoints() override { return _inner.hold_checkpoints(); }
  void checkpoint_beside_writes() override { _inner.checkpoint_beside_writes(); }
  core::SupersessionPredecessorLookup* supersession_predecessor_lookup() override {
    return _inner.supersession_predecessor_lookup();
  }

  NodePtr load_node(const std::string& id) override { return _inner.load_node(id); }
  bool node_exists(const std::string& id) override { return _inner.node_exists(id); }
  std::vector<NodePtr> load_all_nodes() override { return _inner.load_all_nodes(); }
  std::int64_t count_nodes() override { return _inner.count_nodes(); }
  EdgePtr load_edge(const std::string& id) override { return _inner.load_edge(id); }
  bool edge_exists(const std::string& id) override { return _inner.edge_exists(id); }
  std::vector<EdgePtr> load_all_edges() override { return _inner.load_all_edges(); }
  std::vector<EdgePtr> load_edges_for_node(const std::string& id) override { return _inner.load_edges_for_node(id); }
  std::int64_t count_edges() override { return _inner.count_edges(); }
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) override { return _inner.save_nodes_bulk(nodes); }
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) override { return _inner.save_edges_bulk(edges); }
  bool clear_all() override { return _inner.clear_all(); }
  StorageMetadata get_metadata() override { return _inner.get_metadata(); }
  void close() override {}

  bool write_together(const std::function<void()>& body) override {
    const int before = calls;
    const bool committed = _inner.write_together(body);
    most_in_one_commit = std::max(most_in_one_commit, calls - before);
    return committed;
  }

  int calls = 0;
  int most_in_one_commit = 0;  // write calls inside one write_together
  int kill_at = -1;
  int hook_at = -1;
  std::function<void()> hook;

 private:
  void write_call() {
    ++calls;
    if (calls == kill_at) ::raise(SIGKILL);
    if (calls == hook_at && hook) hook();
  }

  StorageBackend& _inner;
};

// What a store must never hand back: a retired memory whose successor it
// lacks, and a correction held beside the belief it replaced, both active.
std::vector<std::string> torn_pairs(StorageBackend& store) {
  std::map<std::string, NodePtr> held;
  for (const NodePtr& n : store.load_all_nodes()) held[n->id] = n;
  std::vector<std::string> out;
  for (const auto& [id, n] : held) {
    if (n->state == core::NodeState::HISTORICAL && n->superseded_by && !n->superseded_by->empty() &&
        !held.count(*n->superseded_by)) {
      out.push_back(id + " retired behind absent " + *n->superseded_by);
    }
    if (n->state != core::NodeState::ACTIVE || !n->supersedes || n->supersedes->empty()) continue;
    const auto predecessor = held.find(*n->supersedes);
    if (predecessor == held.end() || predecessor->second->state != core::NodeState::ACTIVE) continue;
    const auto& retired_behind = predecessor->second->superseded_by;
    if (!retired_behind || retired_behind->empty()) {
      out.push_back(id + " active beside " + *n->supersedes + ", active and not retired");
    }
  }
  return out;
}

// The host of the test below, in a process of its own: boots the store the
// environment names demand-paged, marks every memory changed, forgets some
// corrections, and flushes by hand, forgetting more at an early write call
// of the flush. The store's write call numbered VORNA_TEST_FLUSH_KILL_AT
// ends the process by SIGKILL; a flush that ends first writes its number of
// write calls to "<store>.calls". Skipped when run on its own.
TEST(FlushKillTest, HostKilledAtAWriteCall) {
  const char* path = std::getenv(KILL_STORE);
  if (path == nullptr) GTEST_SKIP() << "the host of FlushKillTest.EveryWriteCallOfAFlushKilledLeavesBothHalvesWhole";
  const bool encrypted = std::string(std::getenv(KILL_ENCRYPTED)) == "1";
  std::shared_ptr<SQLiteBackend> inner = open_store(path, encrypted);
  DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<core::MemoryGraph> graph(inner->load_graph_demand_paged(options));
  {
    std::lock_guard guard(graph->access_mutex());
    for (const std::string& id : graph->node_ids()) {
      if (id[0] == 't') continue;
      NodePtr held = graph->get_node(id);
      held->content += " (seen again)";
      graph->update_node(held);
    }
    for (int j = 0; j < FORGET_BEFORE; ++j) graph->forget("t" + std::to_string(j));
  }
  KillingStore store(*inner);
  store.kill_at = std::atoi(std::getenv(KILL_AT));
  store.hook_at = FORGET_DURING_AT;
  store.hook = [&] {
    std::lock_guard guard(graph->access_mutex());
    for (int j = FORGET_BEFORE; j < FORGET_BEFORE + FORGET_DURING; ++j) graph->forget("t" + std::to_string(j));
  };
  AutoPersistManager manager(*graph, store, PersistMode::MANUAL);
  const FlushResult result = manager.flush();
  ASSERT_TRUE(result.success()) << result.to_string();
  std::ofstream(std::string(path) + ".calls") << store.calls << "\n";
  std::_Exit(0);
}

// Runs the host above on a copy of `store`, killed at write call `kill_at`
// (0: never); its wait status.
int run_host(const fs::path& store, bool encrypted, int kill_at, const fs::path& log) {
  std::vector<std::string> variables = {std::string(KILL_STORE) + "=" + store.string(),
                                        std::string(KILL_AT) + "=" + std::to_string(kill_at),
                                        std::string(KILL_ENCRYPTED) + "=" + (encrypted ? "1" : "0"),
                                        std::string(KILL_WRAPPED_KEY) + "=" + enc_testing::first_boot().wrapped_dek};
  const pid_t host = vorna::testing::spawn_this_test("FlushKillTest.HostKilledAtAWriteCall", variables, log);
  if (host < 0) return -1;
  int status = 0;
  if (::waitpid(host, &status, 0) != host) return -1;
  return status;
}

std::string log_text(const fs::path& log) {
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A flush carrying changes of every kind (every memory changed, corrections
// forgotten before it and during it, in two slices in the plain build),
// killed at each of its write calls in turn, plaintext and encrypted: no
// store it leaves holds a retired memory behind a successor it lacks, nor
// a correction beside the belief it replaced with both active, and a graph
// booted from it reports no breach of the supersession contract.
TEST(FlushKillTest, EveryWriteCallOfAFlushKilledLeavesBothHalvesWhole) {
  if (std::getenv(KILL_STORE) != nullptr) GTEST_SKIP();
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    TempDir dir;
    const fs::path original = dir / "original.db";
    {
      std::vector<NodePtr> stored;
      for (int i = 0; i < plain_memories(encrypted); ++i) stored.push_back(memory("m" + std::to_string(i), "memory " + std::to_string(i)));
      for (int j = 0; j < PAIRS; ++j) {
        auto belief = memory("q" + std::to_string(j), "belief " + std::to_string(j));
        auto correction = memory("t" + std::to_string(j), "correction " + std::to_string(j));
        belief->mark_historical(correction->id);
        correction->supersedes = belief->id;
        stored.push_back(belief);
        stored.push_back(correction);
      }
      auto store = open_store(original, encrypted);
      ASSERT_EQ(store->save_nodes_bulk(stored), static_cast<std::int64_t>(stored.size()));
      ASSERT_EQ(torn_pairs(*store), std::vector<std::string>{});
      store->close();
    }
    const auto copy_of_original = [&](const fs::path& to) {
      for (const char* suffix : {"", "-wal", ".cold"}) {
        const fs::path from = original.string() + suffix;
        if (fs::exists(from)) fs::copy_file(from, to.string() + suffix);
      }
    };

    // A flush that runs to its end tells how many write calls it makes.
    const fs::path whole = dir / "whole.db";
    copy_of_original(whole);
    const int status = run_host(whole, encrypted, 0, dir / "whole.log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log_text(dir / "whole.log");
    int calls = 0;
    std::ifstream(whole.string() + ".calls") >> calls;
    ASSERT_GE(calls, LEAST_CALLS) << "the flush must make enough write calls to kill it at";

    int torn_stores = 0;
    for (int kill_at = 1; kill_at <= calls; ++kill_at) {
      SCOPED_TRACE("killed at write call " + std::to_string(kill_at) + " of " + std::to_string(calls));
      const fs::path path = dir / ("killed" + std::to_string(kill_at) + ".db");
      const fs::path log = dir / ("killed" + std::to_string(kill_at) + ".log");
      copy_of_original(path);
      const int killed = run_host(path, encrypted, kill_at, log);
      ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
          << "the host was not killed there: " << log_text(log);
      auto store = open_store(path, encrypted);
      const std::vector<std::string> torn = torn_pairs(*store);
      if (!torn.empty()) ++torn_stores;
      EXPECT_EQ(torn, std::vector<std::string>{});
      DemandPagedOptions options;
      options.extended_warmup = false;
      std::unique_ptr<core::MemoryGraph> rebooted(store->load_graph_demand_paged(options));
      {
        std::lock_guard guard(rebooted->access_mutex());
        EXPECT_EQ(rebooted->check_supersession_invariant(), std::vector<std::string>{});
      }
      rebooted.reset();
      store->close();
      store.reset();
      for (const char* suffix : {"", "-wal", "-shm", ".cold", ".calls"}) fs::remove(path.string() + suffix);
      fs::remove(log);
      if (torn_stores > 3) FAIL() << "stopped after 4 torn stores";
    }
  }
}

// Takes the graph mutex every 2 ms while it runs and keeps the longest wait
// for it, in milliseconds. It is under way once constructed (it has taken
// the mutex once), so a flush started after it is watched from its first
// hold, the one that takes the pending sets.
class Bystander {
 public:
  explicit Bystander(core::MemoryGraph& graph)
      : _thread([this, &graph](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto asked = std::chrono::steady_clock::now();
            { std::lock_guard hold(graph.access_mutex()); }
            const double waited =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
            if (waited > longest_ms.load()) longest_ms.store(waited);
            if (!_running.exchange(true)) _running.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {
    _running.wait(false);
  }
  std::atomic<double> longest_ms{0.0};

 private:
  std::atomic<bool> _running{false};
  std::jthread _thread;
};

// A host that corrects one value 200,000 times, each revision retiring the
// one before, and flushes once; then forgets every revision, newest first
// (each forget restores the belief before it, which the next one takes),
// and flushes again. Each flush ends (the walk is no recursion as deep as the chain),
// stores every link whole, and cuts the chain into commits of a slice's
// size, so a memory user beside it waits for one slice at most.
TEST(FlushChainTest, AChainOfRevisionsIsWrittenAndDeletedInSlices) {
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer a long chain outgrows the memory of a shared
  // machine (20,000 links passed 6 GB); the interplay with the bystander
  // is the same at 2,000.
  constexpr int LINKS = 2000;
#else
  constexpr int LINKS = 200000;
#endif
  TempDir dir;
  std::shared_ptr<SQLiteBackend> inner = SQLiteBackend::open(dir / "store.db");
  DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<core::MemoryGraph> graph(inner->load_graph_demand_paged(options));
  const auto link = [](int i) { return "v" + std::to_string(i); };
  for (int start = 0; start < LINKS; start += 5000) {
    std::lock_guard guard(graph->access_mutex());
    for (int i = start; i < std::min(LINKS, start + 5000); ++i) {
      ASSERT_TRUE(graph->add_node(memory(link(i), "the value is " + std::to_string(i))));
      if (i > 0) {
        ASSERT_TRUE(graph->supersede(link(i - 1), link(i)));
      }
    }
  }
  // Every mark a flush saw comes off, side sets included, however many
  // holds it takes them off in.
  const auto nothing_pending = [&] {
    std::lock_guard guard(graph->access_mutex());
    for (const auto& [key, ids] : graph->get_pending_changes().sets) EXPECT_EQ(ids.size(), 0U) << key;
  };
  KillingStore store(*inner);
  AutoPersistManager manager(*graph, store, PersistMode::MANUAL);
  // The most write calls one commit may hold: a slice's, and the belief a
  // correction that ends the slice retired.
  constexpr int MOST_PER_COMMIT = 257;

  // A flush with a graph user beside it, and that user's longest wait.
  const auto flush_beside_a_bystander = [&](double& longest_wait_ms) {
    Bystander bystander(*graph);
    FlushResult result = manager.flush();
    longest_wait_ms = bystander.longest_ms.load();
    return result;
  };

  double saved_wait_ms = 0.0;
  const FlushResult saved = flush_beside_a_bystander(saved_wait_ms);
  ASSERT_TRUE(saved.success()) << saved.to_string();
  EXPECT_EQ(saved.nodes_saved, LINKS);
  EXPECT_LE(store.most_in_one_commit, MOST_PER_COMMIT);
  EXPECT_EQ(inner->count_nodes(), LINKS);
  EXPECT_EQ(torn_pairs(*inner), std::vector<std::string>{});
  const NodePtr newest = inner->load_node(link(LINKS - 1));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->state, core::NodeState::ACTIVE);
  EXPECT_EQ(newest->supersedes, link(LINKS - 2));
  nothing_pending();

  for (int end = LINKS; end > 0; end -= 5000) {
    std::lock_guard guard(graph->access_mutex());
    for (int i = end - 1; i >= std::max(0, end - 5000); --i) {
      const core::ErasureResult forgotten = graph->forget(link(i));
      ASSERT_EQ(forgotten.erased_node_ids, std::vector<std::string>{link(i)});
      std::vector<std::string> restored;
      if (i > 0) restored.push_back(link(i - 1));
      ASSERT_EQ(forgotten.restored_node_ids, restored);
    }
  }
  {
    std::lock_guard guard(graph->access_mutex());
    ASSERT_EQ(graph->node_count(), 0U);
  }
  store.most_in_one_commit = 0;
  double deleted_wait_ms = 0.0;
  const FlushResult deleted = flush_beside_a_bystander(deleted_wait_ms);
  ASSERT_TRUE(deleted.success()) << deleted.to_string();
  EXPECT_EQ(deleted.nodes_deleted, LINKS);
  EXPECT_LE(store.most_in_one_commit, MOST_PER_COMMIT);
  EXPECT_EQ(inner->count_nodes(), 0);
  nothing_pending();
  // Measured, not asserted: the machine's load decides it.
  std::cout << "longest wait of a graph user beside the flushes: " << saved_wait_ms << " ms (save), "
            << deleted_wait_ms << " ms (delete)\n";
  RecordProperty("longest_wait_ms_save", std::to_string(saved_wait_ms));
  RecordProperty("longest_wait_ms_delete", std::to_string(deleted_wait_ms));
}

}  // namespace
}  // namespace vorna::storage
