#include "vorna/storage/auto_persist.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;

// A store that keeps ids in memory and can be told to refuse or fail.
// Thread-safe: the flush thread and the test thread both call it.
class FakeBackend : public StorageBackend {
 public:
  bool save_node(const NodePtr& node) override {
    std::lock_guard lock(mutex);
    ++node_save_calls;
    if (permanent_failure) throw PermanentPersistError("store is sealed");
    if (fail_on_save_call == node_save_calls) throw std::runtime_error("disk on fire");
    if (refuse.count(node->id)) return false;
    nodes[node->id] = node->content;
    return true;
  }
  bool save_edge(const EdgePtr& edge) override {
    std::lock_guard lock(mutex);
    if (refuse.count(edge->id)) return false;
    edges.insert(edge->id);
    return true;
  }
  bool delete_node(const std::string& id) override {
    std::lock_guard lock(mutex);
    return nodes.erase(id) > 0;
  }
  bool delete_edge(const std::string& id) override {
    std::lock_guard lock(mutex);
    return edges.erase(id) > 0;
  }
  // Writes made together land together, as in a store with transactions:
  // an error of the body, or the commit of the together call numbered
  // `fail_commit_on_call` (counted from 1), undoes every write it made.
  bool write_together(const std::function<void()>& body) override {
    std::map<std::string, std::string> nodes_before;
    std::set<std::string> edges_before;
    bool fails;
    {
      std::lock_guard lock(mutex);
      nodes_before = nodes;
      edges_before = edges;
      fails = ++together_calls == fail_commit_on_call;
    }
    const auto undo = [&] {
      std::lock_guard lock(mutex);
      nodes = std::move(nodes_before);
      edges = std::move(edges_before);
    };
    try {
      body();
      if (after_body) after_body();
    } catch (...) {
      undo();
      throw;
    }
    if (fails) undo();
    return !fails;
  }
  std::size_t node_count() {
    std::lock_guard lock(mutex);
    return nodes.size();
  }

  NodePtr load_node(const std::string&) override { return nullptr; }
  bool node_exists(const std::string& id) override {
    std::lock_guard lock(mutex);
    return nodes.count(id) > 0;
  }
  std::vector<NodePtr> load_all_nodes() override { return {}; }
  std::int64_t count_nodes() override { return static_cast<std::int64_t>(node_count()); }
  EdgePtr load_edge(const std::string&) override { return nullptr; }
  bool edge_exists(const std::string&) override { return false; }
  std::vector<EdgePtr> load_all_edges() override { return {}; }
  std::vector<EdgePtr> load_edges_for_node(const std::string&) override { return {}; }
  std::int64_t count_edges() override { return 0; }
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>&) override { throw std::logic_error("not used"); }
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>&) override { throw std::logic_error("not used"); }
  bool clear_all() override { return true; }
  StorageMetadata get_metadata() override { return {}; }
  void close() override {}

  std::mutex mutex;
  std::map<std::string, std::string> nodes;
  std::set<std::string> edges;
  std::set<std::string> refuse;
  int node_save_calls = 0;
  int fail_on_save_call = -1;
  int together_calls = 0;
  int fail_commit_on_call = -1;
  bool permanent_failure = false;
  std::function<void()> after_body;  // runs inside each write_together, after its writes
};

NodePtr node(const std::string& id, const std::string& content = "a memory worth keeping") {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  return n;
}

EdgePtr edge(const std::string& id, const std::string& source, const std::string& target) {
  auto e = std::make_shared<core::MemoryEdge>(source, target);
  e->id = id;
  return e;
}

// Waits (bounded) until `done` holds; the write-behind thread runs on real time.
template <class Pred>
bool eventually(Pred done, double seconds = 10.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- records --------------------------------------------------------------------

TEST(FlushResultTest, TextFormAndDerivedValues) {
  struct Case {
    std::string name;
    FlushResult result;
    std::string text;
    bool success;
  };
  auto make = [](double ms, std::optional<std::string> error = std::nullopt) {
    FlushResult r;
    r.nodes_saved = 3;
    r.edges_saved = 2;
    r.edges_deleted = 1;
    r.duration_ms = ms;
    r.error = std::move(error);
    return r;
  };
  const std::vector<Case> cases = {
      {"default", FlushResult{}, "FlushResult(saved=0n/0e, deleted=0n/0e, duration=0.0ms)", true},
      {"rounding", make(12.34), "FlushResult(saved=3n/2e, deleted=0n/1e, duration=12.3ms)", true},
      {"exact tie to even", make(12.25), "FlushResult(saved=3n/2e, deleted=0n/1e, duration=12.2ms)", true},
      {"stored just below the tie", make(12.35), "FlushResult(saved=3n/2e, deleted=0n/1e, duration=12.3ms)", true},
      {"error", make(1.0, "busy"), "FlushResult(error='busy')", false},
      {"error with a quote", make(1.0, "it's"), "FlushResult(error=\"it's\")", false},
      {"empty error", make(1.0, ""), "FlushResult(saved=3n/2e, deleted=0n/1e, duration=1.0ms)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.to_string(), c.text);
    EXPECT_EQ(c.result.success(), c.success);
  }
  FlushResult unsaved;
  unsaved.nodes_unsaved = 1;
  EXPECT_FALSE(unsaved.success());
  EXPECT_EQ(make(5.0).total_operations(), 6);
}

TEST(AutoPersistStatsTest, MapFormHasTwelveKeysInOrder) {
  AutoPersistStats stats(PersistMode::MANUAL);
  EXPECT_EQ(json_dump(stats.to_dict()),
            "{\"mode\": \"manual\", \"flush_count\": 0, \"total_nodes_saved\": 0, \"total_edges_saved\": 0, "
            "\"total_nodes_deleted\": 0, \"total_edges_deleted\": 0, \"total_duration_ms\": 0.0, \"last_flush\": "
            "null, \"last_error\": null, \"flush_interval\": null, \"is_running\": false, \"halted_reason\": null}");
  stats.last_flush = Timestamp::from_micros(1767225600000001);
  EXPECT_EQ(stats.to_dict()["last_flush"], "2026-01-01T00:00:00.000001+00:00");
}

// ---- flush ---------------------------------------------------------------------------

class AutoPersistTest : public ::testing::Test {
 protected:
  core::MemoryGraph _graph;
  FakeBackend _backend;
};

TEST_F(AutoPersistTest, ABackendErrorMidFlushLeavesEverythingPending) {
  AutoPersistManager manager(_graph, _backend, PersistMode::MANUAL);
  for (int i = 0; i < 5; ++i) manager.add_node(node("n" + std::to_string(i)));
  manager.add_node(node("x"));
  manager.add_edge(edge("e1", "n0", "x"));
  ASSERT_EQ(manager.get_pending_count(), 7);
  int errors = 0;
  manager.on_error = [&](const std::exception& e) {
    ++errors;
    EXPECT_STREQ(e.what(), "disk on fire");
  };
  _backend.fail_on_save_call = 3;

  FlushResult result = manager.flush();
  // The two saves before the error were made in the same slice, which the
  // error undid with them.
  EXPECT_EQ(result.nodes_saved, 0);
  EXPECT_EQ(_backend.node_count(), 0u);
  EXPECT_EQ(result.edges_saved, 0);
  EXPECT_EQ(result.error, "disk on fire");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(manager.get_pending_count(), 7);
  auto stats = manager.get_stats();
  EXPECT_EQ(stats.flush_count, 1);
  EXPECT_EQ(stats.total_nodes_saved, 0);
  EXPECT_EQ(stats.last_error, "disk on fire");

  result = manager.flush();
  EXPECT_TRUE(result.success()) << result.to_string();
  EXPECT_EQ(result.nodes_saved, 6);
  EXPECT_EQ(result.edges_saved, 1);
  EXPECT_EQ(manager.get_pending_count(), 0);
  EXPECT_EQ(_backend.node_count(), 6u);
}

// Each call of a callback runs the one callback the manager holds: a
// mutable lambda's state carries from call to call, and what it holds by
// value (a large buffer) is neither copied for a call nor moved.
TEST_F(AutoPersistTest, ACallbacksStateCarriesFromCallToCall) {
  AutoPersistManager manager(_graph, _backend, PersistMode::MANUAL);
  std::vector<int> flush_calls;
  std::vector<int> error_calls;
  std::vector<const char*> buffers;
  manager.on_flush = [&, n = 0, buffer = std::vector<char>(8 << 20)](const FlushResult&) mutable {
    flush_calls.push_back(++n);
    buffers.push_back(buffer.data());
  };
  manager.on_error = [&, n = 0](const std::exception&) mutable { error_calls.push_back(++n); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    manager.add_node(node("n" + std::to_string(round)));
    _backend.fail_on_save_call = _backend.node_save_calls + 1;  // this flush's save fails
    ASSERT_EQ(manager.flush().error, "disk on fire");
    ASSERT_TRUE(manager.flush().success());
  }
  EXPECT_EQ(flush_calls, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(error_calls, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(buffers.size(), 6u);
  EXPECT_EQ(std::count(buffers.begin(), buffers.end(), buffers.front()), 6) << "the buffer was copied for a call";
}

// A flush writes each slice of records in one transaction. A slice whose
// commit fails stored nothing, though each of its writes answered true: the
// whole slice stays pending, with nothing marked written that the store
// lacks, the flush does not answer success, and the next flush writes it.
TEST_F(AutoPersistTest, ASliceWhoseCommitFailedStaysPendingWhole) {
  struct Case {
    const char* name;
    int stored_nodes;  // written by a flush before the one that fails
    int new_nodes;
    int new_edges;     // between stored nodes
    int removed_nodes;  // of the stored ones
    int failing_commit;  // of the flush's slices, counted from 1
    std::int64_t left_pending;
    std::int64_t stored_after_failure;  // nodes
  };
  const Case cases[] = {
      {"the second slice of node saves", 0, 600, 0, 0, 2, 256, 344},
      {"the last slice of node saves", 0, 600, 0, 0, 3, 88, 512},
      {"the second slice of edge saves", 300, 0, 300, 0, 2, 44, 300},
      {"the first slice of node deletions", 300, 0, 0, 300, 1, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::MemoryGraph graph;
    FakeBackend backend;
    AutoPersistManager manager(graph, backend, PersistMode::MANUAL);
    for (int i = 0; i < c.stored_nodes; ++i) manager.add_node(node("s" + std::to_string(i)));
    ASSERT_TRUE(manager.flush().success());
    for (int i = 0; i < c.new_nodes; ++i) manager.add_node(node("n" + std::to_string(i)));
    for (int i = 0; i < c.new_edges; ++i) {
      manager.add_edge(edge("e" + std::to_string(i), "s" + std::to_string(i), "s" + std::to_string((i + 1) % 300)));
    }
    for (int i = 0; i < c.removed_nodes; ++i) manager.remove_node("s" + std::to_string(i));
    backend.fail_commit_on_call = backend.together_calls + c.failing_commit;

    FlushResult result = manager.flush();
    EXPECT_FALSE(result.success()) << result.to_string();
    EXPECT_EQ(manager.get_pending_count(), c.left_pending);
    EXPECT_EQ(result.nodes_unsaved + result.edges_unsaved, c.left_pending);
    EXPECT_EQ(static_cast<std::int64_t>(backend.node_count()), c.stored_after_failure);
    {
      // What is no longer pending is what the store holds.
      std::lock_guard guard(graph.access_mutex());
      const core::PendingChanges pending = graph.get_pending_changes();
      for (const auto& id : graph.node_ids()) {
        if (!pending.at("dirty_nodes").count(id)) {
          EXPECT_EQ(backend.nodes.count(id), 1u) << id;
        }
      }
      for (const auto& [id, content] : backend.nodes) {
        if (!pending.at("deleted_nodes").count(id)) {
          EXPECT_TRUE(graph.has_node(id)) << id;
        }
      }
      for (const auto& id : graph.edge_ids()) {
        if (!pending.at("dirty_edges").count(id)) {
          EXPECT_EQ(backend.edges.count(id), 1u) << id;
        }
      }
    }

    result = manager.flush();
    EXPECT_TRUE(result.success()) << result.to_string();
    EXPECT_EQ(result.total_operations(), c.left_pending);
    EXPECT_EQ(manager.get_pending_count(), 0);
    EXPECT_EQ(static_cast<std::int64_t>(backend.node_count()), c.stored_nodes - c.removed_nodes + c.new_nodes);
    EXPECT_EQ(static_cast<std::int64_t>(backend.edges.size()), c.new_edges);
  }
}

TEST_F(AutoPersistTest, ASaveTheStoreRefusedStaysPending) {
  AutoPersistManager manager(_graph, _backend, PersistMode::MANUAL);
  for (const char* id : {"a", "b", "c"}) manager.add_node(node(id));
  _backend.refuse = {"b"};
  int flushes = 0;
  manager.on_flush = [&](const FlushResult&) { ++flushes; };

  FlushResult result = manager.flush();
  EXPECT_EQ(result.nodes_saved, 2);
  EXPECT_EQ(result.nodes_unsaved, 1);
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.success());
  EXPECT_EQ(manager.get_pending_count(), 1);
  auto pending = _graph.get_pending_changes();
  EXPECT_EQ(pending.at("dirty_nodes"), std::unordered_set<std::string>{"b"});
  EXPECT_EQ(pending.at("added_nodes"), std::unordered_set<std::string>{"b"});

  _backend.refuse.clear();
  result = manager.flush();
  EXPECT_EQ(result.nodes_saved, 1);
  EXPECT_EQ(manager.get_pending_count(), 0);
  EXPECT_EQ(flushes, 2);

  // Nothing pending: no flush is counted and on_flush is not called.
  result = manager.flush();
  EXPECT_EQ(result.total_operations(), 0);
  EXPECT_EQ(manager.get_stats().flush_count, 2);
  EXPECT_EQ(flushes, 2);
}

TEST_F(AutoPersistTest, WriteThroughWritesAdmittedChangesAtOnce) {
  AutoPersistManager manager(_graph, _backend, PersistMode::WRITE_THROUGH);
  EXPECT_FALSE(manager.is_running());
  EXPECT_FALSE(manager.get_stats().flush_interval);

  auto first = node("a", "the same remembered content");
  first->state = core::NodeState::ACTIVE;
  manager.add_node(first);
  auto duplicate = node("b", "the same remembered content");
  duplicate->state = core::NodeState::ACTIVE;
  manager.add_node(duplicate);  // refused by the graph's duplicate check
  manager.add_node(node("c"));
  manager.add_edge(edge("e1", "a", "c"));
  EXPECT_EQ(_backend.nodes.count("a"), 1u);
  EXPECT_EQ(_backend.nodes.count("b"), 0u) << "a refused duplicate is not written";
  EXPECT_EQ(manager.get_pending_count(), 0);
  EXPECT_EQ(_graph.get_pending_changes().at("added_nodes").count("a"), 1u);

  EXPECT_EQ(manager.remove_node("nobody"), nullptr);
  EXPECT_NE(manager.remove_node("a"), nullptr);
  EXPECT_EQ(_backend.nodes.count("a"), 0u);
  // The edge the graph removed with its node waits for the next flush.
  EXPECT_EQ(manager.get_pending_count(), 1);
  EXPECT_EQ(manager.flush().edges_deleted, 1);
  auto stats = manager.get_stats();
  EXPECT_EQ(stats.total_nodes_saved, 2);
  EXPECT_EQ(stats.total_edges_saved, 1);
  EXPECT_EQ(stats.total_nodes_deleted, 1);
  EXPECT_EQ(stats.total_edges_deleted, 1);

}

// A write-through write the store refused or failed is never acknowledged:
// the operation raises after the graph change, on_error hears of it, and the
// change stays pending until a flush writes it.
TEST_F(AutoPersistTest, WriteThroughRaisesForAWriteTheStoreDidNotTake) {
  AutoPersistManager manager(_graph, _backend, PersistMode::WRITE_THROUGH);
  std::vector<std::string> errors;
  manager.on_error = [&](const std::exception& e) { errors.emplace_back(e.what()); };
  LogCapture logs;

  _backend.refuse = {"refused", "refused-edge"};
  EXPECT_THROW(manager.add_node(node("refused")), PersistError);
  EXPECT_TRUE(_graph.has_node("refused")) << "the graph change stands";
  manager.add_node(node("kept"));
  EXPECT_THROW(manager.add_edge(edge("refused-edge", "kept", "refused")), PersistError);
  EXPECT_THROW(manager.update_node(_graph.get_node("refused")), PersistError);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged |= record.level == "ERROR" && record.message.find("stays pending") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(manager.get_pending_count(), 2);

  _backend.permanent_failure = true;
  EXPECT_THROW(manager.add_node(node("sealed")), PersistError);
  EXPECT_NE(manager.get_stats().last_error->find("store is sealed"), std::string::npos);
  EXPECT_EQ(errors.size(), 4u);

  _backend.permanent_failure = false;
  _backend.refuse.clear();
  FlushResult result = manager.flush();
  EXPECT_TRUE(result.success()) << result.to_string();
  EXPECT_EQ(manager.get_pending_count(), 0);
  EXPECT_EQ(_backend.nodes.count("refused"), 1u);
  EXPECT_EQ(_backend.nodes.count("sealed"), 1u);
  EXPECT_EQ(_backend.edges.count("refused-edge"), 1u);
}

TEST_F(AutoPersistTest, FactoryAcceptsModeNamesInAnyCase) {
  EXPECT_EQ(create_auto_persist_manager(_graph, _backend, "MANUAL")->mode.load(), PersistMode::MANUAL);
  EXPECT_EQ(create_auto_persist_manager(_graph, _backend, "Write_Through")->mode.load(), PersistMode::WRITE_THROUGH);
  try {
    create_auto_persist_manager(_graph, _backend, "Sometimes");
    FAIL() << "accepted an unknown mode";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid mode: Sometimes. Valid modes: write_through, write_behind, manual");
  }
}

// An interval the flush thread's wait cannot hold (it would return at once
// and spin a core) is refused where it is given: at construction, through
// the factory and when set on a manager, which keeps the value it had.
TEST_F(AutoPersistTest, AnIntervalTheWaitCannotHoldIsRefusedWhereItIsGiven) {
  const double refused[] = {std::numeric_limits<double>::quiet_NaN(), -1.0, 0.0, 1e300,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  AutoPersistManager manual(_graph, _backend, PersistMode::MANUAL, 2.5);
  for (const double interval : refused) {
    SCOPED_TRACE(interval);
    EXPECT_THROW(AutoPersistManager(_graph, _backend, PersistMode::WRITE_BEHIND, interval), InvalidValueError);
    EXPECT_THROW(create_auto_persist_manager(_graph, _backend, "write_behind", interval), InvalidValueError);
    EXPECT_THROW(manual.flush_interval = interval, InvalidValueError);
    EXPECT_EQ(manual.flush_interval.load(), 2.5);
  }
  manual.flush_interval = FlushInterval::MAX_SECONDS;
  EXPECT_EQ(manual.flush_interval.load(), FlushInterval::MAX_SECONDS);
  AutoPersistManager running(_graph, _backend, PersistMode::WRITE_BEHIND, 0.05);
  EXPECT_TRUE(running.is_running());
  EXPECT_EQ(running.get_stats().flush_interval, 0.05);
}

// A manager that does not write behind never waits on its interval: any
// value builds it, and its statistics leave the interval absent. Switched
// to write-behind, resume() refuses a value the wait cannot hold and starts
// no thread.
TEST_F(AutoPersistTest, OnlyAWriteBehindManagerChecksItsInterval) {
  for (const PersistMode mode : {PersistMode::MANUAL, PersistMode::WRITE_THROUGH}) {
    for (const double interval : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
      SCOPED_TRACE(std::string(core::to_string(mode)) + " " + std::to_string(interval));
      std::unique_ptr<AutoPersistManager> manager;
      ASSERT_NO_THROW(manager = std::make_unique<AutoPersistManager>(_graph, _backend, mode, interval));
      EXPECT_FALSE(manager->get_stats().flush_interval);
      EXPECT_FALSE(manager->is_running());
      manager->mode = PersistMode::WRITE_BEHIND;
      EXPECT_THROW(manager->resume(), InvalidValueError);
      EXPECT_FALSE(manager->is_running());
      manager->flush_interval = 0.05;
      manager->resume();
      EXPECT_TRUE(manager->is_running());
    }
  }
}

// ---- the write-behind thread ---------------------------------------------------------------

// Each call that waits for the flush thread refuses at once a caller that
// holds the graph mutex, exclusively or shared, whether or not a flush
// runs: waiting would never end when one is under way. Nothing is written
// and the thread keeps running.
TEST_F(AutoPersistTest, CallsThatWaitForTheFlushThreadRefuseACallerHoldingTheGraphMutex) {
  AutoPersistManager manager(_graph, _backend, PersistMode::WRITE_BEHIND, 3600.0);
  manager.add_node(node("a"));
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"flush", [&] { manager.flush(); }},
      {"close", [&] { manager.close(); }},
      {"pause", [&] { manager.pause(); }},
      {"resume", [&] { manager.resume(); }},
  };
  for (const bool shared : {false, true}) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + (shared ? ", shared hold" : ", exclusive hold"));
      std::optional<std::string> refusal;
      {
        auto& mutex = _graph.access_mutex();
        if (shared) {
          mutex.lock_shared();
        } else {
          mutex.lock();
        }
        try {
          call.run();
        } catch (const LockOrderError& error) {
          refusal = error.what();
        }
        if (shared) {
          mutex.unlock_shared();
        } else {
          mutex.unlock();
        }
      }
      ASSERT_TRUE(refusal) << "the call went ahead under the graph mutex";
      const std::string rule =
          std::string("AutoPersistManager.") + call.name + "() called by a thread that holds the graph mutex";
      EXPECT_NE(refusal->find(rule), std::string::npos) << *refusal;
      EXPECT_TRUE(manager.is_running());
      EXPECT_EQ(_backend.node_count(), 0u);
    }
  }
  EXPECT_EQ(manager.close().nodes_saved, 1);  // without the hold
}

// A host may drop a manager under the graph mutex (a manager declared after
// a lock_guard in one scope goes first): whether its flush thread is idle
// or mid-flush, waiting for that mutex, the drop returns. A flush cut short
// keeps its committed slice, and the drop writes the rest under the host's
// hold.
TEST_F(AutoPersistTest, DroppingAManagerUnderTheGraphMutexNeitherEndsTheProcessNorHangs) {
  std::vector<std::string> errors;
  const auto record = [&](const std::exception& error) { errors.push_back(error.what()); };
  {
    SCOPED_TRACE("idle flush thread");
    auto manager =
        std::make_unique<AutoPersistManager>(_graph, _backend, PersistMode::WRITE_BEHIND, 60.0, nullptr, record);
    std::lock_guard hold(_graph.access_mutex());
    manager.reset();
    EXPECT_EQ(errors, std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("flush thread between two slices");
    {
      std::lock_guard hold(_graph.access_mutex());
      for (int i = 0; i < 600; ++i) _graph.add_node(node("n" + std::to_string(i)));
    }
    std::atomic<bool> in_first_slice{false};
    const auto waiting_for_the_mutex = [&] {
      for (int i = 0; i < 10000 && _graph.access_mutex().waiting() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return _graph.access_mutex().waiting() > 0;
    };
    _backend.after_body = [&] {
      if (in_first_slice.exchange(true)) return;
      // The host asks for the mutex before the first slice lets it go.
      waiting_for_the_mutex();
    };
    auto manager =
        std::make_unique<AutoPersistManager>(_graph, _backend, PersistMode::WRITE_BEHIND, 0.05, nullptr, record);
    ASSERT_TRUE(eventually([&] { return in_first_slice.load(); })) << "the flush thread must begin a flush";
    std::lock_guard hold(_graph.access_mutex());
    ASSERT_TRUE(waiting_for_the_mutex()) << "the flush thread must wait for the mutex";
    manager.reset();
    _backend.after_body = nullptr;
    EXPECT_EQ(_backend.node_count(), 600u);
    EXPECT_EQ(_graph.get_pending_change_counts().value("dirty_nodes", -1), 0);
    EXPECT_EQ(errors, std::vector<std::string>{});
  }
}

TEST_F(AutoPersistTest, APermanentErrorHaltsTheThreadAgainAfterResume) {
  _backend.permanent_failure = true;
  LogCapture capture;
  auto halts = [&] {
    int n = 0;
    for (const auto& line : capture.messages("vorna.storage.auto_persist")) n += line.rfind("AutoPersist HALTED", 0) == 0;
    return n;
  };
  AutoPersistManager manager(_graph, _backend, PersistMode::MANUAL);
  manager.add_node(node("a"));
  manager.mode = PersistMode::WRITE_BEHIND;
  manager.flush_interval = 0.01;
  manager.resume();
  ASSERT_TRUE(eventually([&] { return !manager.is_running(); }));
  EXPECT_EQ(halts(), 1);
  auto stats = manager.get_stats();
  EXPECT_FALSE(stats.is_running);
  EXPECT_EQ(stats.halted_reason, "store is sealed");
  EXPECT_EQ(manager.get_pending_count(), 1);

  manager.resume();
  ASSERT_TRUE(eventually([&] { return halts() == 2 && !manager.is_running(); }));
  EXPECT_EQ(manager.get_pending_count(), 1);
}

TEST_F(AutoPersistTest, PauseResumeAndCloseWhileHostThreadsWrite) {
  AutoPersistManager manager(_graph, _backend, PersistMode::WRITE_BEHIND, 0.001);
  EXPECT_TRUE(manager.is_running());
  EXPECT_EQ(manager.to_string(), "AutoPersistManager(mode=write_behind, pending=0, running=True)");
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) manager.add_node(node("w" + std::to_string(i), "memory number " + std::to_string(i)));
  });
  for (int i = 0; i < 20; ++i) {
    manager.pause();
    EXPECT_FALSE(manager.is_running());
    manager.resume();
    EXPECT_TRUE(manager.is_running());
  }
  writer.join();
  // close() then resume(): exactly one thread runs again.
  FlushResult last = manager.close();
  EXPECT_FALSE(last.error);
  EXPECT_FALSE(manager.is_running());
  EXPECT_EQ(_backend.node_count(), 200u);
  manager.resume();
  EXPECT_TRUE(manager.is_running());
  manager.pause();
  EXPECT_EQ(manager.get_pending_count(), 0);
}

// ---- against the SQLite store ---------------------------------------------------------------

TEST(AutoPersistSqliteTest, RemovingAStoredNodeDeletesItsEdgeRowsWithIt) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "store.db");
  core::MemoryGraph graph;
  AutoPersistManager manager(graph, *store, PersistMode::MANUAL);
  for (const char* id : {"a", "b", "c"}) manager.add_node(node(id, std::string("content of node ") + id));
  manager.add_edge(edge("ab", "a", "b"));
  manager.add_edge(edge("ca", "c", "a"));
  FlushResult first = manager.flush();
  EXPECT_EQ(first.nodes_saved, 3);
  EXPECT_EQ(first.edges_saved, 2);

  manager.remove_node("a");
  manager.add_node(node("t", "a short-lived memory"));
  manager.remove_node("t");
  FlushResult second = manager.flush();
  EXPECT_EQ(second.nodes_deleted, 1);
  EXPECT_EQ(second.edges_deleted, 0);
  EXPECT_EQ(manager.get_pending_count(), 0);
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_EQ(store->count_edges(), 0);
}

// A sync before the flush must not bring back what this process deleted.
TEST(AutoPersistSqliteTest, ASyncBeforeTheFlushKeepsADeletionPending) {
  TempDir dir;
  const auto path = dir / "store.db";
  {
    auto store = SQLiteBackend::open(path);
    ASSERT_TRUE(store->save_node(node("keep", "a memory that stays")));
    ASSERT_TRUE(store->save_node(node("gone", "a memory to be forgotten")));
    ASSERT_TRUE(store->save_edge(edge("link", "keep", "gone")));
    auto graph = store->load_graph_demand_paged();
    AutoPersistManager manager(*graph, *store, PersistMode::MANUAL);
    ASSERT_NE(manager.remove_node("gone"), nullptr);

    EXPECT_EQ(graph->sync_external_writes(1000, /*heal_edges=*/true, /*cheap_gate=*/false), 0);
    EXPECT_EQ(graph->sync_external_edges({"keep"}), 0);
    EXPECT_FALSE(graph->has_node("gone"));
    EXPECT_FALSE(graph->has_edge("link"));

    FlushResult result = manager.flush();
    EXPECT_EQ(result.nodes_deleted, 1) << result.to_string();
    store->close();
  }
  auto store = SQLiteBackend::open(path);
  EXPECT_FALSE(store->node_exists("gone"));
  EXPECT_TRUE(store->node_exists("keep"));
  EXPECT_EQ(store->count_edges(), 0);
  auto graph = store->load_graph_demand_paged();
  EXPECT_FALSE(graph->has_node("gone"));
}

// A full disk: every write-through call either lands in the store or raises.
TEST(AutoPersistSqliteTest, AFullStoreNeverAcknowledgesAWrite) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "store.db");
  const auto pages = store->execute_raw("PRAGMA page_count");
  const std::int64_t used = std::get<std::int64_t>(pages.at(0).at(0));
  store->execute_raw("PRAGMA max_page_count = " + std::to_string(used + 4));
  core::MemoryGraph graph;
  AutoPersistManager manager(graph, *store, PersistMode::WRITE_THROUGH);

  std::vector<std::string> acknowledged;
  int refused = 0;
  const std::string filler(2000, 'x');
  for (int i = 0; i < 40; ++i) {
    std::string id = "n" + std::to_string(i);
    try {
      manager.add_node(node(id, "memory " + id + " " + filler));
      acknowledged.push_back(id);
    } catch (const PersistError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "the size limit must bite for this test to mean anything";
  EXPECT_GT(acknowledged.size(), 0u);
  for (const auto& id : acknowledged) EXPECT_TRUE(store->node_exists(id)) << id;
  EXPECT_EQ(store->count_nodes(), static_cast<std::int64_t>(acknowledged.size()));
  EXPECT_EQ(manager.get_pending_count(), refused);
}

// ---- supersessions made while a flush runs ----------------------------------------------------

// A store that lets the host in at one save of a flush, as a host thread
// gets in between two slices; it names the memories saved before it.
class HookedStore : public SQLiteBackend {
 public:
  HookedStore(const std::filesystem::path& path, const SQLiteBackendOptions& options) : SQLiteBackend(path, options) {}
  bool save_node(const NodePtr& node) override {
    saved.insert(node->id);
    if (++_saves == hook_at && hook) hook();
    return SQLiteBackend::save_node(node);
  }
  std::function<void()> hook;
  int hook_at = -1;
  std::set<std::string> saved;

 private:
  int _saves = 0;
};

// The supersession links a graph holds that a store must never hand back:
// a memory retired behind a successor it lacks, and a correction held
// beside a predecessor that is not retired behind it.
std::vector<std::string> broken_links(core::MemoryGraph& graph) {
  std::vector<std::string> out;
  std::lock_guard guard(graph.access_mutex());
  for (const auto& id : graph.node_ids()) {
    const NodePtr held = graph.get_node(id);
    if (held->superseded_by && !graph.has_node(*held->superseded_by)) {
      out.push_back(id + " retired behind absent " + *held->superseded_by);
    }
    if (held->supersedes && graph.has_node(*held->supersedes)) {
      const NodePtr predecessor = graph.get_node(*held->supersedes);
      if (predecessor->superseded_by != id) out.push_back(id + " held beside unretired " + *held->supersedes);
    }
  }
  return out;
}

// A flush of 800 dirty memories in slices, with the host let in after the
// first slice: it retires memories the flush has not reached behind new
// corrections, or forgets the corrections of memories the flush has not
// reached. The process then ends before the next flush. The store it
// leaves holds no pointer to a memory it lacks and no correction beside an
// active belief it retired, whatever the host did.
TEST(AutoPersistSqliteTest, AFlushEndedByTheProcessLeavesNoSupersessionHalfWritten) {
  struct Case {
    const char* name;
    bool forget_corrections;  // else: supersede behind new memories
  };
  const Case cases[] = {{"a correction made mid-flush", false}, {"a correction forgotten mid-flush", true}};
  constexpr int PAIRS = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::shared_ptr<HookedStore> store = SQLiteBackend::open<HookedStore>(dir / "store.db");
    std::vector<NodePtr> stored;
    for (int i = 0; i < 800 - PAIRS; ++i) {
      stored.push_back(node("m" + std::to_string(i), "memory " + std::to_string(i)));
    }
    for (int i = 0; i < PAIRS; ++i) {
      const std::string p = "p" + std::to_string(i);
      const std::string s = "s" + std::to_string(i);
      auto belief = node(p, "belief " + std::to_string(i));
      auto correction = node(s, "correction " + std::to_string(i));
      if (c.forget_corrections) {
        belief->mark_historical(s);
        correction->supersedes = p;
        stored.push_back(correction);
      }
      stored.push_back(belief);
    }
    ASSERT_EQ(store->save_nodes_bulk(stored), static_cast<std::int64_t>(stored.size()));
    std::shared_ptr<core::MemoryGraph> graph(store->load_graph_demand_paged());
    {
      std::lock_guard guard(graph->access_mutex());
      for (const NodePtr& n : stored) {
        if (n->id[0] == 's') continue;
        NodePtr held = graph->get_node(n->id);
        held->content += " (seen again)";
        graph->update_node(held);
      }
    }
    int reached = 0;
    store->hook_at = 257;  // the first save of the second slice
    store->hook = [&] {
      std::lock_guard guard(graph->access_mutex());
      for (int i = 0; i < PAIRS; ++i) {
        const std::string p = "p" + std::to_string(i);
        if (store->saved.count(p)) continue;
        ++reached;
        const std::string s = "s" + std::to_string(i);
        if (c.forget_corrections) {
          graph->forget(s);
        } else {
          ASSERT_TRUE(graph->add_node(node(s, "correction " + std::to_string(i))));
          ASSERT_TRUE(graph->supersede(p, s));
        }
      }
    };
    AutoPersistManager manager(*graph, *store, PersistMode::MANUAL);
    const FlushResult result = manager.flush();
    EXPECT_FALSE(result.error) << result.to_string();
    ASSERT_GT(reached, 0) << "the host must get in before the flush reaches a belief";

    // The process ends here, with whatever is still pending lost.
    store->hook = nullptr;
    storage::DemandPagedOptions options;
    options.extended_warmup = false;
    std::shared_ptr<core::MemoryGraph> rebooted(store->load_graph_demand_paged(options));
    EXPECT_EQ(broken_links(*rebooted), std::vector<std::string>{});
    std::lock_guard guard(rebooted->access_mutex());
    EXPECT_EQ(rebooted->check_supersession_invariant(), std::vector<std::string>{});
  }
}

// A store that holds a memory retired behind a successor it lacks is
// reported by the invariant check of a graph loaded from it, by either
// loader, as one written by a host would be.
TEST(AutoPersistSqliteTest, ALoadedDanglingSupersessionIsReported) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "store.db");
  auto retired = node("retired", "a belief retired behind a lost correction");
  retired->mark_historical("lost");
  ASSERT_TRUE(store->save_node(retired));
  ASSERT_TRUE(store->save_node(node("fine", "a memory with no successor")));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<core::MemoryGraph>()> load;
  };
  const Case cases[] = {
      {"demand-paged", [&] { return store->load_graph_demand_paged(); }},
      {"loaded whole", [&] { return store->load_graph(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<core::MemoryGraph> graph = c.load();
    std::lock_guard guard(graph->access_mutex());
    EXPECT_EQ(graph->check_supersession_invariant(), std::vector<std::string>{"dangling_supersessions"});
    EXPECT_EQ(graph->check_supersession_invariant(), std::vector<std::string>{});  // a new window
  }
}

// ---- page-ins and checkpoints beside a flush ---------------------------------------------------

// Waits (a while at most) until `flag` is set; whether it was.
bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

// A page-in holds the graph mutex, and every graph user waits behind it, so
// its read never waits for the store's lock: it ends while another thread
// holds that lock inside a write transaction (a bulk session writing the
// memory's counters, as a flush's counter write does with the mutex let
// go). What it reads is the last commit, never the open transaction's
// rows, and what the graph admits is what the graph holds: its counters
// still pending win over the stored ones.
TEST(AutoPersistSqliteTest, APageInEndsWhileAWriteHoldsTheStoreLock) {
  struct Store {
    const char* name;
    std::function<std::shared_ptr<SQLiteBackend>(const std::filesystem::path&)> open;
  };
  const Store stores[] = {
      {"plaintext", [](const std::filesystem::path& path) { return SQLiteBackend::open(path); }},
      {"encrypted",
       [](const std::filesystem::path& path) {
         return EncryptedSQLiteBackend::open(path, enc_testing::passphrase_manager());
       }},
  };
  struct Read {
    const char* name;
    // The access count the read gives for "m".
    std::function<std::int64_t(core::MemoryGraph&, SQLiteBackend&)> access_count;
    std::int64_t expected;
  };
  constexpr std::int64_t STORED = 5;
  constexpr std::int64_t ACCESSES = 3;  // recorded on the stub, pending in the graph
  const Read reads[] = {
      {"a graph page-in under the graph mutex",
       [](core::MemoryGraph& graph, SQLiteBackend&) {
         std::lock_guard guard(graph.access_mutex());
         const NodePtr paged = graph.get_node("m");
         return paged && paged->_materialized ? paged->temporal.access_count : -1;
       },
       STORED + ACCESSES},
      {"a single read",
       [](core::MemoryGraph&, SQLiteBackend& store) {
         const NodePtr read = store.load_node("m");
         return read ? read->temporal.access_count : -1;
       },
       STORED},
      {"a batch read",
       [](core::MemoryGraph&, SQLiteBackend& store) {
         const auto read = store.load_nodes_batch({"m"});
         return read.size() == 1 ? read[0].second->temporal.access_count : -1;
       },
       STORED},
  };
  for (const Store& kind : stores) {
    for (const Read& read : reads) {
      SCOPED_TRACE(std::string(kind.name) + ", " + read.name);
      _reset_purge_bookkeeping_for_tests();
      TempDir dir;
      std::shared_ptr<SQLiteBackend> store = kind.open(dir / "store.db");
      auto stored = node("m", "a memory paged out");
      stored->temporal.access_count = STORED;
      ASSERT_TRUE(store->save_node(stored));
      ASSERT_TRUE(store->save_node(node("other", "a memory that stays paged out")));
      DemandPagedOptions options;
      options.extended_warmup = false;
      std::shared_ptr<core::MemoryGraph> graph(store->load_graph_demand_paged(options));
      {
        std::lock_guard guard(graph->access_mutex());
        ASSERT_TRUE(graph->is_untouched_stub("m"));
        for (int i = 0; i < ACCESSES; ++i) graph->record_node_access("m");
      }

      std::promise<void> holding;
      std::atomic<bool> read_done{false};
      std::atomic<bool> ended_while_held{false};
      std::thread writer([&] {
        store->bulk_write_session([&](BulkWriteSession&) {
          store->batch_update_counters({{"m", 99, "2026-06-01T00:00:00+00:00", 0.25}});
          holding.set_value();
          ended_while_held = wait_for(read_done);
        });
      });
      holding.get_future().wait();
      const std::int64_t seen = read.access_count(*graph, *store);
      read_done = true;
      writer.join();
      EXPECT_TRUE(ended_while_held) << "the read waited for the write's transaction";
      EXPECT_EQ(seen, read.expected);

      // The graph's counters are the ones its next flush writes.
      {
        AutoPersistManager manager(*graph, *store, PersistMode::MANUAL);
        EXPECT_FALSE(manager.flush().error);
      }
      const NodePtr after = store->load_node("m");
      ASSERT_TRUE(after);
      EXPECT_EQ(after->temporal.access_count, STORED + ACCESSES);
      graph.reset();
      store->close();
    }
  }
}

// A plain store whose connection a test may reach, to watch its statements.
class WatchedStore : public SQLiteBackend {
 public:
  WatchedStore(const std::filesystem::path& path, const SQLiteBackendOptions& options) : SQLiteBackend(path, options) {}
  using SQLiteBackend::conn;
  // Runs `on_call` each time an SQL statement on the store's connection
  // calls `name()`.
  void watch(const char* name, std::function<void()> on_call) {
    auto& call = _calls.emplace_back(std::make_unique<std::function<void()>>(std::move(on_call)));
    LockScope lock(db_lock());
    sqlite3_create_function(
        conn().get(), name, 0, SQLITE_UTF8, call.get(),
        [](sqlite3_context* context, int, sqlite3_value**) {
          (*static_cast<std::function<void()>*>(sqlite3_user_data(context)))();
          sqlite3_result_null(context);
        },
        nullptr, nullptr);
  }

 private:
  std::vector<std::unique_ptr<std::function<void()>>> _calls;
};

// A host's write under the graph mutex waits for the store's lock, with
// every graph user behind it. A flush's counter write holds that lock
// without the graph mutex for a few thousand rows, and lets such a write
// in between its rows rather than at its end. Checked by order: the
// host's row is stored before the counter write reaches its last row.
TEST(AutoPersistSqliteTest, AHostsWriteGoesInBetweenTheRowsOfAFlushsCounterWrite) {
  TempDir dir;
  std::shared_ptr<WatchedStore> store = SQLiteBackend::open<WatchedStore>(dir / "store.db");
  constexpr int COUNT = 1000;
  std::vector<NodePtr> stored;
  for (int i = 0; i < COUNT; ++i) stored.push_back(node("m" + std::to_string(i), "memory " + std::to_string(i)));
  ASSERT_EQ(store->save_nodes_bulk(stored), COUNT);
  DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<core::MemoryGraph> graph(store->load_graph_demand_paged(options));
  {
    // A decay of every paged-out memory: counters only.
    std::lock_guard guard(graph->access_mutex());
    for (int i = 0; i < COUNT; ++i) graph->update_node_accessibility("m" + std::to_string(i), 0.5);
  }

  std::atomic<int> rows{0};
  std::atomic<bool> host_in{false};
  bool in_before_last_row = false;
  std::promise<void> start_host;
  store->watch("counter_row", [&] {
    const int row = ++rows;
    if (row == 10) {
      start_host.set_value();
      for (int i = 0; i < 10000 && !store->db_lock().others_waiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (row == COUNT) in_before_last_row = host_in.load();
  });
  store->watch("host_row", [&] { host_in = true; });
  store->execute_raw("CREATE TEMP TRIGGER watch_counters AFTER UPDATE OF access_count ON nodes BEGIN "
                     "SELECT counter_row(); END");
  store->execute_raw("CREATE TEMP TRIGGER watch_host AFTER INSERT ON nodes WHEN NEW.id = 'host' BEGIN "
                     "SELECT host_row(); END");
  std::thread host([&] {
    start_host.get_future().wait();
    std::lock_guard guard(graph->access_mutex());
    EXPECT_TRUE(store->save_node(node("host", "a memory the host writes beside the flush")));
  });
  AutoPersistManager manager(*graph, *store, PersistMode::MANUAL);
  const FlushResult result = manager.flush();
  host.join();
  EXPECT_FALSE(result.error) << result.to_string();
  EXPECT_EQ(rows.load(), COUNT);
  EXPECT_TRUE(in_before_last_row) << "the host's write waited for the whole counter write";
  EXPECT_TRUE(store->node_exists("host"));
  {
    std::lock_guard guard(graph->access_mutex());
    EXPECT_EQ(graph->pending_access_counter_count(), 0u);
  }
  for (const char* id : {"m0", "m500", "m999"}) EXPECT_EQ(store->load_node(id)->accessibility, 0.5) << id;
  store->close();
}

// The checkpoint sequence of a store's write-ahead log: it moves on each
// time the log starts over, after a checkpoint copied all of it back.
std::uint32_t checkpoint_sequence(const std::filesystem::path& store_path) {
  std::ifstream wal(store_path.string() + "-wal", std::ios::binary);
  unsigned char header[16] = {};
  if (!wal.read(reinterpret_cast<char*>(header), sizeof(header))) return 0;
  return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
         std::uint32_t{header[15]};
}

// A store that notes, at each save and after each commit of writes made
// together, the size of its file, which in write-ahead mode only a
// checkpoint (a copy of the log back into the file) changes; it copies its
// log back from the first frame on.
class CheckpointWatchingStore : public SQLiteBackend {
 public:
  CheckpointWatchingStore(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {
    _checkpoint_frames = 1;
  }
  bool save_node(const NodePtr& node) override {
    const bool saved = SQLiteBackend::save_node(node);
    if (!slices.empty()) slices.back().push_back(std::filesystem::file_size(path()));
    return saved;
  }
  bool write_together(const std::function<void()>& body) override {
    slices.emplace_back();
    const bool committed = SQLiteBackend::write_together(body);
    slices.back().push_back(std::filesystem::file_size(path()));
    return committed;
  }
  // Per slice: the file's size at each save, then after the commit.
  std::vector<std::vector<std::uintmax_t>> slices;
};

// A flush's slice writes under the graph mutex, so its commit never copies
// the store's log back (a second or more on a large store, with every graph
// user waiting): that is done between slices, with the mutex let go. The
// store checkpoints at every commit otherwise.
TEST(AutoPersistSqliteTest, AFlushCopiesTheLogBackOnlyBetweenItsSlices) {
  TempDir dir;
  std::shared_ptr<CheckpointWatchingStore> store = SQLiteBackend::open<CheckpointWatchingStore>(dir / "store.db");
  store->execute_raw("PRAGMA wal_autocheckpoint = 1");
  core::MemoryGraph graph;
  AutoPersistManager manager(graph, *store, PersistMode::MANUAL);
  for (int i = 0; i < 600; ++i) manager.add_node(node("n" + std::to_string(i), "memory " + std::to_string(i)));
  const FlushResult result = manager.flush();
  ASSERT_EQ(result.nodes_saved, 600) << result.to_string();
  // Slices of 256: no copy back within one, its commit included; one
  // between each two.
  const auto& seen = store->slices;
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t slice = 0; slice < seen.size(); ++slice) {
    SCOPED_TRACE("slice " + std::to_string(slice));
    EXPECT_EQ(seen[slice].size(), slice < 2 ? 257u : 89u);
    EXPECT_EQ(std::set<std::uintmax_t>(seen[slice].begin(), seen[slice].end()).size(), 1u);
    if (slice > 0) {
      EXPECT_NE(seen[slice - 1].back(), seen[slice].front());
    }
  }

  // Outside a flush the store's own setting holds again.
  const std::uint32_t before = checkpoint_sequence(dir / "store.db");
  ASSERT_TRUE(store->save_node(node("late", "a memory saved on its own")));
  ASSERT_TRUE(store->save_node(node("later", "another one")));
  EXPECT_NE(checkpoint_sequence(dir / "store.db"), before);
}

// A store that, once the first slice of a flush is committed, keeps a
// reader on the log as that commit left it, until the test lets it go: no
// checkpoint copies back the frames written after it meanwhile.
class ReaderHeldStore : public SQLiteBackend {
 public:
  ReaderHeldStore(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {
    _checkpoint_frames = 1;
  }
  bool write_together(const std::function<void()>& body) override {
    const bool committed = SQLiteBackend::write_together(body);
    if (!reader) {
      reader.emplace(Connection::open(path(), 5.0));
      reader->exec("BEGIN");
      reader->query_one("SELECT count(*) FROM nodes");
    }
    return committed;
  }
  std::optional<Connection> reader;
};

// The frames a flush wrote are copied back beside its writes, never by the
// commit that follows it (often a host's write under the graph mutex,
// which would wait for the copy and its sync of the file): what a reader
// kept from being copied back then waits for the next copy beside the
// writes, or for a mark's worth of later frames, and once the log begins
// again the connection's automatic checkpoint is in force again.
TEST(AutoPersistSqliteTest, TheCommitAfterAFlushLeavesTheFlushsLogToBeCopiedBeside) {
  TempDir dir;
  const auto path = dir / "store.db";
  std::shared_ptr<ReaderHeldStore> store = SQLiteBackend::open<ReaderHeldStore>(path);
  store->execute_raw("PRAGMA wal_autocheckpoint = 100");
  const std::string page_of_text(3000, 'x');
  core::MemoryGraph graph;
  AutoPersistManager manager(graph, *store, PersistMode::MANUAL);
  for (int i = 0; i < 600; ++i) manager.add_node(node("n" + std::to_string(i), page_of_text + std::to_string(i)));
  const FlushResult result = manager.flush();
  ASSERT_EQ(result.nodes_saved, 600) << result.to_string();
  ASSERT_TRUE(store->reader);
  store->reader->exec("COMMIT");
  store->reader.reset();

  const auto file_after_flush = std::filesystem::file_size(path);
  ASSERT_TRUE(store->save_node(node("first", "the first memory saved after the flush")));
  EXPECT_EQ(std::filesystem::file_size(path), file_after_flush) << "the commit after the flush copied its log back";

  // A mark's worth of frames written since: the log is copied back at a
  // commit as the automatic checkpoint does, so it does not grow for ever.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(store->save_node(node("later" + std::to_string(i), page_of_text)));
  EXPECT_GT(std::filesystem::file_size(path), file_after_flush);

  // Once the log begins again, the automatic checkpoint is the store's own.
  store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(store->save_node(node("after the restart", "one more")));
  EXPECT_EQ(sql_as_int(store->execute_raw("PRAGMA wal_autocheckpoint").at(0).at(0)), 100);
  store->close();
}

}  // namespace
}  // namespace vorna::storage
