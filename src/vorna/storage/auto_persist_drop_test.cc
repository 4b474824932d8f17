// What dropping a manager leaves in the store: whatever the destroying
// thread holds and whatever the flush thread is doing, every change made
// before the drop is on disk, or the drop says how much is not; and a
// callback that calls back into the manager never keeps the drop waiting.

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "self_spawn.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
// Its own namespace: a unity build batches this file with others.
namespace drop_test {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;

// More than three slices of a flush.
constexpr int MEMORIES = 1000;
const char* const SEEN = " (seen again)";

NodePtr memory(const std::string& id, const std::string& content) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  return n;
}

// A store whose saves can be refused, and that runs `hook` at its first
// save (inside the first slice of a flush).
class DropStore : public SQLiteBackend {
 public:
  DropStore(const fs::path& path, const SQLiteBackendOptions& options) : SQLiteBackend(path, options) {}
  bool save_node(const NodePtr& node) override {
    if (raise) throw StateError("the store failed the save");
    if (refuse) return false;
    if (!hooked.exchange(true) && hook) hook();
    return SQLiteBackend::save_node(node);
  }
  std::atomic<bool> refuse{false};
  std::atomic<bool> raise{false};
  std::atomic<bool> hooked{false};
  std::function<void()> hook;
};

// Waits (bounded) until `done` holds.
template <class Pred>
bool eventually(Pred done, double seconds = 20.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A plaintext store of MEMORIES memories, booted demand-paged, each memory
// then changed in the graph; and what a fresh open of the store reads back.
class DroppedManagerTest : public ::testing::Test {
 protected:
  void boot(const std::string& name) {
    _path = _dir / (name + ".db");
    {
      auto store = SQLiteBackend::open(_path);
      std::vector<NodePtr> stored;
      for (int i = 0; i < MEMORIES; ++i) stored.push_back(memory("m" + std::to_string(i), "memory " + std::to_string(i)));
      ASSERT_EQ(store->save_nodes_bulk(stored), MEMORIES);
      store->close();
    }
    _store = SQLiteBackend::open<DropStore>(_path);
    DemandPagedOptions options;
    options.extended_warmup = false;
    _graph = std::unique_ptr<core::MemoryGraph>(_store->load_graph_demand_paged(options));
  }

  void change_every_memory() {
    std::lock_guard guard(_graph->access_mutex());
    for (int i = 0; i < MEMORIES; ++i) {
      NodePtr held = _graph->get_node("m" + std::to_string(i));
      held->content += SEEN;
      _graph->update_node(held);
    }
  }

  // The changed memories a fresh open of the store holds.
  int changed_on_disk() {
    auto reader = SQLiteBackend::open(_path);
    int changed = 0;
    for (const NodePtr& n : reader->load_all_nodes()) changed += n->content.ends_with(SEEN);
    reader->close();
    return changed;
  }

  std::unique_ptr<AutoPersistManager> write_behind(double interval) {
    return std::make_unique<AutoPersistManager>(*_graph, *_store, PersistMode::WRITE_BEHIND, interval, nullptr,
                                                [this](const std::exception& error) {
                                                  std::lock_guard lock(_errors_mutex);
                                                  _errors.push_back(error.what());
                                                });
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(_errors_mutex);
    return _errors;
  }

  TempDir _dir;
  fs::path _path;
  std::shared_ptr<DropStore> _store;
  std::unique_ptr<core::MemoryGraph> _graph;
  std::mutex _errors_mutex;
  std::vector<std::string> _errors;
};

// Whatever the destroying thread holds and whatever the flush thread is
// doing at the drop, the changes made before it are on disk, with nothing
// reported; where they cannot be written (a shared hold, a store that
// refuses), a warning and on_error say how many stay unwritten.
TEST_F(DroppedManagerTest, ADropWritesWhatIsPendingOrSaysHowMuchIsNot) {
  const auto waits_for_the_mutex = [&] { return eventually([&] { return _graph->access_mutex().waiting() > 0; }); };
  struct Case {
    const char* name;
    bool written;
    std::function<void(std::unique_ptr<AutoPersistManager>&)> drop;
    // Under 60 s, the manager is made and every memory changed under one
    // hold, so that its thread sees them all or none.
    double interval = 60.0;
    bool mid_flush = false;
    bool refuse = false;
    const char* why = "";  // what the report of a drop that wrote nothing gives as the cause
  };
  const Case cases[] = {
      {"no hold", true, [](auto& manager) { manager.reset(); }},
      {"idle, under the graph mutex", true,
       [&](auto& manager) {
         std::lock_guard hold(_graph->access_mutex());
         manager.reset();
       }},
      {"paused", true,
       [](auto& manager) {
         manager->pause();
         manager.reset();
       }},
      {"unwinding, a lock_guard and then the manager in one scope", true,
       [&](auto& manager) {
         try {
           std::lock_guard hold(_graph->access_mutex());
           std::unique_ptr<AutoPersistManager> scoped = std::move(manager);
           throw std::runtime_error("the host's own failure");
         } catch (const std::runtime_error&) {
         }
       }},
      {"its thread waiting for the mutex", true,
       [&](auto& manager) {
         std::lock_guard hold(_graph->access_mutex());
         ASSERT_TRUE(waits_for_the_mutex()) << "the flush thread must wait for the mutex";
         manager.reset();
       },
       0.3},
      {"mid-flush, between two slices, under the graph mutex", true,
       [&](auto& manager) {
         ASSERT_TRUE(eventually([&] { return _store->hooked.load(); })) << "the flush thread must begin a flush";
         std::lock_guard hold(_graph->access_mutex());
         ASSERT_TRUE(waits_for_the_mutex()) << "the flush thread must wait for its next slice";
         manager.reset();
       },
       0.05, true},
      {"under a shared hold", false,
       [&](auto& manager) {
         std::shared_lock hold(_graph->access_mutex());
         manager.reset();
       },
       60.0, false, false, "holds the graph mutex shared"},
      {"a store that refuses every save", false, [](auto& manager) { manager.reset(); }, 60.0, false, true,
       "the store refused 1000 memories and 0 edges"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot("store" + std::to_string(index++));
    _errors.clear();
    _store->refuse = c.refuse;
    // The first slice waits for the host to ask for the mutex, so that the
    // drop comes between two slices.
    if (c.mid_flush) _store->hook = [&] { waits_for_the_mutex(); };
    LogCapture capture;
    std::unique_ptr<AutoPersistManager> manager;
    {
      std::unique_lock hold(_graph->access_mutex(), std::defer_lock);
      if (c.interval < 60.0) hold.lock();
      manager = write_behind(c.interval);
      change_every_memory();
    }
    c.drop(manager);
    ASSERT_EQ(manager, nullptr);
    _store->hook = nullptr;
    _store->refuse = false;
    _store->close();
    const auto names_what_stays = [](const std::vector<std::string>& texts) {
      for (const auto& text : texts) {
        if (text.find("1000 memories and 0 edges") != std::string::npos) return true;
      }
      return false;
    };
    const std::vector<std::string> reported = errors();
    const bool warned = names_what_stays(capture.messages("vorna.storage.auto_persist"));
    if (c.written) {
      EXPECT_EQ(changed_on_disk(), MEMORIES);
      EXPECT_EQ(reported, std::vector<std::string>{});
      EXPECT_FALSE(warned);
      std::lock_guard hold(_graph->access_mutex());
      EXPECT_EQ(_graph->get_pending_change_counts().value("total", -1), 0);
    } else {
      EXPECT_EQ(changed_on_disk(), 0);
      EXPECT_TRUE(warned) << "no warning names what stays unwritten";
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_TRUE(names_what_stays(reported)) << reported[0];
      EXPECT_NE(reported[0].find(c.why), std::string::npos) << reported[0];
      std::lock_guard hold(_graph->access_mutex());
      EXPECT_EQ(_graph->get_pending_change_counts().value("dirty_nodes", -1), MEMORIES);
    }
    _graph.reset();
    _store.reset();
  }
}

// A drop under a shared hold that cuts its flush thread's flush short
// between two slices leaves the graph keeping no ids for the slices that
// will not come: the memories removed after it are not logged.
TEST_F(DroppedManagerTest, ADropUnderASharedHoldLeavesNoLogOfRemovals) {
  boot("store");
  auto& mutex = _graph->access_mutex();
  const auto waits_for_the_mutex = [&] { return eventually([&] { return mutex.waiting() > 0; }); };
  // The first slice waits for the host to ask for the mutex, so that the
  // drop comes between two slices.
  _store->hook = [&] { waits_for_the_mutex(); };
  std::unique_ptr<AutoPersistManager> manager;
  {
    std::lock_guard hold(mutex);
    manager = write_behind(0.05);
    change_every_memory();
  }
  ASSERT_TRUE(eventually([&] { return _store->hooked.load(); })) << "the flush thread must begin a flush";
  {
    std::shared_lock hold(mutex);
    ASSERT_TRUE(waits_for_the_mutex()) << "the flush thread must wait for its next slice";
    manager.reset();
  }
  _store->hook = nullptr;
  std::lock_guard hold(mutex);
  for (int i = 0; i < MEMORIES; ++i) ASSERT_NE(_graph->remove_node("m" + std::to_string(i)), nullptr);
  EXPECT_EQ(_graph->removal_log_size(), 0u);
}

// A host drops the manager under the graph mutex while its on_flush, on
// the flush thread, calls back into the manager, which waits for that
// mutex: the drop returns, and the change the callback asked for is
// refused with an error that reaches on_error, not lost without a word.
// The drop runs on a thread of its own, so that a drop that never returns
// fails the test instead of hanging it.
TEST_F(DroppedManagerTest, ACallbackThatCallsBackIntoTheManagerNeverHangsTheDrop) {
  boot("store");
  // Shared with the threads, which a drop that never returns leaves behind.
  struct Shared {
    std::atomic<AutoPersistManager*> manager{nullptr};
    std::atomic<bool> first_flush{true};
    std::atomic<bool> host_holds{false};
    std::atomic<bool> called_back{false};
    std::atomic<bool> dropped{false};
    std::mutex mutex;
    std::vector<std::string> errors;
  };
  auto shared = std::make_shared<Shared>();
  auto& graph_mutex = _graph->access_mutex();
  shared->manager = new AutoPersistManager(
      *_graph, *_store, PersistMode::WRITE_BEHIND, 0.02,
      [shared](const FlushResult&) {
        if (!shared->first_flush.exchange(false)) return;
        while (!shared->host_holds.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        shared->called_back = true;
        shared->manager.load()->add_node(memory("late", "a memory a callback remembered"));
      },
      [shared](const std::exception& error) {
        std::lock_guard lock(shared->mutex);
        shared->errors.push_back(error.what());
      });
  {
    std::lock_guard guard(graph_mutex);
    _graph->add_node(memory("first", "a memory the first flush writes"));
  }
  ASSERT_TRUE(eventually([&] { return !shared->first_flush.load(); })) << "the flush thread must flush";
  std::thread host([shared, &graph_mutex] {
    std::lock_guard hold(graph_mutex);
    shared->host_holds = true;
    eventually([&] { return shared->called_back.load() && graph_mutex.waiting() > 0; });
    delete shared->manager.load();
    shared->dropped = true;
  });
  if (!eventually([&] { return shared->dropped.load(); }, 20.0)) {
    ADD_FAILURE() << "the drop did not return within 20 s";
    std::fflush(nullptr);
    std::_Exit(1);  // the hung drop holds the graph and the manager
  }
  host.join();
  EXPECT_TRUE(shared->called_back.load());
  std::lock_guard lock(shared->mutex);
  bool refused = false;
  for (const auto& text : shared->errors) refused = refused || text.find("add_node") != std::string::npos;
  EXPECT_TRUE(refused) << "the callback's call was neither made nor reported";
}


// The two kinds of store a host opens.
struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<SQLiteBackend>(const fs::path&)> open;
};
const StoreKind STORE_KINDS[] = {
    {"plaintext", [](const fs::path& path) { return SQLiteBackend::open(path); }},
    {"encrypted",
     [](const fs::path& path) { return EncryptedSQLiteBackend::open(path, enc_testing::passphrase_manager()); }},
};

// Runs `work` on a thread of its own and waits for it. When it has not
// returned within `seconds`, or more than `most_lines` lines were logged
// meanwhile, the test fails and the process ends: the thread holds the
// test's objects.
void run_quietly(const std::function<void()>& work, const LogCapture& capture, std::size_t most_lines,
                 double seconds = 20.0) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread runner([&work, done] {
    work();
    done->store(true);
  });
  const bool quiet = eventually([&] { return done->load() || capture.records().size() > most_lines; }, seconds);
  if (!done->load() || !quiet) {
    ADD_FAILURE() << (done->load() ? "the call returned" : "the call did not return") << " after "
                  << capture.records().size() << " log lines";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  runner.join();
}

// A flush over a store whose transaction cannot begin (here a closed one)
// ends: it writes nothing, leaves the change pending, says so once in its
// result and to on_error, and logs no flood of lines; a drop, with or
// without the graph mutex, returns and reports what stays unwritten.
TEST(FlushThatCannotBeginTest, ItEndsLeavesTheChangePendingAndSaysSoOnce) {
  struct Call {
    const char* name;
    bool drop;  // else flush()
    bool under_mutex = false;
  };
  const Call calls[] = {
      {"flush()", false},
      {"a drop with no hold", true},
      {"a drop under the graph mutex", true, true},
  };
  for (const StoreKind& kind : STORE_KINDS) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(kind.name) + ", " + call.name);
      TempDir dir;
      auto store = kind.open(dir / "store.db");
      core::MemoryGraph graph;
      std::vector<std::string> errors;
      auto manager = std::make_unique<AutoPersistManager>(
          graph, *store, PersistMode::MANUAL, 5.0, nullptr,
          [&errors](const std::exception& error) { errors.push_back(error.what()); });
      {
        std::lock_guard hold(graph.access_mutex());
        ASSERT_TRUE(graph.add_node(memory("m", "a memory changed before the store closed")));
      }
      store->close();
      LogCapture capture;
      FlushResult result;
      run_quietly(
          [&] {
            if (!call.drop) {
              result = manager->flush();
              return;
            }
            std::unique_lock hold(graph.access_mutex(), std::defer_lock);
            if (call.under_mutex) hold.lock();
            manager.reset();
          },
          capture, 5);
      EXPECT_LE(capture.records().size(), 2u);
      {
        std::lock_guard hold(graph.access_mutex());
        EXPECT_EQ(graph.get_pending_change_counts().value("dirty_nodes", -1), 1);
      }
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.front().find("closed database"), std::string::npos) << errors.front();
      if (!call.drop) {
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_FALSE(result.success());
        ASSERT_TRUE(result.error.has_value());
        EXPECT_NE(result.error->find("closed database"), std::string::npos) << *result.error;
        EXPECT_EQ(result.nodes_saved, 0);
        manager.reset();  // a drop after it reports the same change again
      }
      EXPECT_NE(errors.back().find("1 memory and 0 edges unwritten"), std::string::npos) << errors.back();
    }
  }
}


// A flush whose slices meet a full disk (a small file system of its own,
// filled) stores none of them and leaves them pending, and says so once a
// flush: in its result and to on_error, with the store's cause, and in one
// log line, not one a slice or a record. Once there is room again the next
// flush writes every change.
TEST(FlushOnAFullDiskTest, ItSaysSoOnceAFlushAndWritesEverythingOnceThereIsRoom) {
  struct Case {
    const char* name;
    bool write_behind;  // else a host's flush()
  };
  const Case cases[] = {{"a host's flush()", false}, {"write-behind", true}};
  for (const StoreKind& kind : STORE_KINDS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      testing::SmallFs small(32u << 20);
      if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
      const fs::path path = small.path() / "store.db";
      auto store = kind.open(path);
      core::MemoryGraph graph;
      {
        std::lock_guard hold(graph.access_mutex());
        for (int i = 0; i < MEMORIES; ++i) {
          ASSERT_TRUE(graph.add_node(memory("m" + std::to_string(i), "memory " + std::to_string(i))));
        }
      }
      auto errors = std::make_shared<std::vector<std::string>>();
      auto errors_mutex = std::make_shared<std::mutex>();
      const auto errors_now = [&] {
        std::lock_guard lock(*errors_mutex);
        return *errors;
      };
      {
        AutoPersistManager first(graph, *store, PersistMode::MANUAL);
        ASSERT_TRUE(first.flush().success());
      }
      // The log's file back to nothing, so that the next commit must grow it.
      store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
      small.fill();
      {
        std::lock_guard hold(graph.access_mutex());
        for (int i = 0; i < MEMORIES; ++i) {
          NodePtr held = graph.get_node("m" + std::to_string(i));
          held->content += std::string(SEEN) + std::string(200, 'x');
          graph.update_node(held);
        }
      }
      LogCapture capture;
      auto manager = std::make_unique<AutoPersistManager>(
          graph, *store, c.write_behind ? PersistMode::WRITE_BEHIND : PersistMode::MANUAL, 0.05, nullptr,
          [errors, errors_mutex](const std::exception& error) {
            std::lock_guard lock(*errors_mutex);
            errors->push_back(error.what());
          });
      std::int64_t failed_flushes = 1;
      if (c.write_behind) {
        ASSERT_TRUE(eventually([&] { return errors_now().size() >= 3; })) << "no flush on the full disk was told";
        manager->pause();
        failed_flushes = manager->get_stats().flush_count;
      } else {
        const FlushResult result = manager->flush();
        EXPECT_FALSE(result.success());
        ASSERT_TRUE(result.error.has_value()) << result.to_string();
        EXPECT_NE(result.error->find("database or disk is full"), std::string::npos) << *result.error;
        EXPECT_NE(result.error->find("1000 memories and 0 edges stay pending"), std::string::npos) << *result.error;
        EXPECT_EQ(result.nodes_unsaved, MEMORIES);
        EXPECT_EQ(result.nodes_saved, 0);
      }
      {
        const auto told = errors_now();
        EXPECT_EQ(static_cast<std::int64_t>(told.size()), failed_flushes);
        for (const auto& text : told) {
          EXPECT_NE(text.find("database or disk is full"), std::string::npos) << text;
        }
      }
      std::int64_t error_lines = 0;
      for (const auto& record : capture.records()) error_lines += record.level == "ERROR";
      EXPECT_EQ(error_lines, failed_flushes);
      {
        std::lock_guard hold(graph.access_mutex());
        EXPECT_EQ(graph.get_pending_change_counts().value("dirty_nodes", -1), MEMORIES);
      }

      fs::remove(small.path() / "filler");
      if (c.write_behind) {
        manager->resume();
        ASSERT_TRUE(eventually([&] {
          std::lock_guard hold(graph.access_mutex());
          return !graph.has_pending_changes();
        })) << "the changes were not written once there was room";
      } else {
        EXPECT_TRUE(manager->flush().success());
      }
      manager.reset();
      store->close();
      auto reader = kind.open(path);
      int changed = 0;
      for (const NodePtr& n : reader->load_all_nodes()) changed += n->content.find(SEEN) != std::string::npos;
      EXPECT_EQ(changed, MEMORIES);
      reader->close();
    }
  }
}

// A callback that drops its own manager, on the flush thread or inside a
// host's flush(), neither ends the process nor hangs: the drop writes what
// is pending (the change the callback made included) and the callback
// returns.
TEST(DroppedFromItsCallbackTest, TheDropWritesWhatIsPendingAndTheCallbackReturns) {
  struct Case {
    const char* name;
    PersistMode mode;
    bool from_on_error;  // else from on_flush
  };
  const Case cases[] = {
      {"on_flush, on the flush thread", PersistMode::WRITE_BEHIND, false},
      {"on_error, on the flush thread", PersistMode::WRITE_BEHIND, true},
      {"on_error, inside a host's flush()", PersistMode::MANUAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "store.db";
    std::shared_ptr<DropStore> store = SQLiteBackend::open<DropStore>(path);
    core::MemoryGraph graph;
    // Shared with the flush thread, which may still be on its way out of
    // the callback when the test goes on.
    struct Shared {
      std::unique_ptr<AutoPersistManager> manager;
      std::atomic<int> calls{0};
      std::atomic<bool> returned{false};
    };
    auto shared = std::make_shared<Shared>();
    store->raise = c.from_on_error;
    const auto drop = [shared, &graph, &store] {
      if (shared->calls++ > 0) return;
      {
        std::lock_guard hold(graph.access_mutex());
        graph.add_node(memory("late", "a memory the callback remembered"));
      }
      store->raise = false;
      shared->manager.reset();
      shared->returned = true;
    };
    AutoPersistManager::FlushCallback on_flush;
    AutoPersistManager::ErrorCallback on_error;
    if (c.from_on_error) {
      on_error = [drop](const std::exception&) { drop(); };
    } else {
      on_flush = [drop](const FlushResult&) { drop(); };
    }
    AutoPersistManager* manager = nullptr;
    {
      std::lock_guard hold(graph.access_mutex());
      shared->manager = std::make_unique<AutoPersistManager>(graph, *store, c.mode, 0.02, on_flush, on_error);
      manager = shared->manager.get();
      graph.add_node(memory("first", "a memory made before the first flush"));
    }
    if (c.mode == PersistMode::MANUAL) manager->flush();
    if (!eventually([&] { return shared->returned.load(); })) {
      ADD_FAILURE() << "the callback's drop did not return";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_EQ(shared->manager, nullptr);
    store->close();
    auto reader = SQLiteBackend::open(path);
    std::vector<std::string> stored;
    for (const NodePtr& n : reader->load_all_nodes()) stored.push_back(n->id);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"first", "late"}));
    std::lock_guard hold(graph.access_mutex());
    EXPECT_EQ(graph.get_pending_change_counts().value("total", -1), 0);
  }
}


constexpr const char* AT_EXIT_STORE = "VORNA_TEST_AT_EXIT_STORE";
constexpr const char* AT_EXIT_ENCRYPTED = "VORNA_TEST_AT_EXIT_ENCRYPTED";
constexpr const char* AT_EXIT_BOOT = "VORNA_TEST_AT_EXIT_BOOT";
constexpr const char* AT_EXIT_HOW = "VORNA_TEST_AT_EXIT_HOW";
constexpr const char* AT_EXIT_REFUSE = "VORNA_TEST_AT_EXIT_REFUSE";
constexpr const char* AT_EXIT_OPENSSL_FIRST = "VORNA_TEST_AT_EXIT_OPENSSL_FIRST";
constexpr const char* AT_EXIT_WRAPPED_KEY = "VORNA_TEST_AT_EXIT_WRAPPED_KEY";  // the test process's data key
// Printed by a host whose exit came while its flush thread's flush was
// under way.
constexpr const char* AT_EXIT_UNDER_WAY = "the exit came while a flush was under way";

std::string at_exit_setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A host's globals, in the order the manager's header asks: the store and
// the graph outlive the manager, which goes first at exit.
std::shared_ptr<SQLiteBackend> g_store;
std::unique_ptr<core::MemoryGraph> g_graph;
// Where the host that drops its manager beside the exit keeps its graph and
// store: reachable from here, which nothing destroys, so a leak check at the
// exit does not count them (volatile, so the stores are not left out).
core::MemoryGraph* volatile g_kept_graph = nullptr;
std::shared_ptr<SQLiteBackend>* volatile g_kept_store = nullptr;
std::unique_ptr<AutoPersistManager> g_manager;

// A host's object made before main, after the globals above, whose
// constructor draws random bytes before the library has used OpenSSL:
// OpenSSL then sets up its own exit handler, which frees its state before
// the globals above are destroyed.
struct OpenSslFirst {
  OpenSslFirst() {
    if (at_exit_setting(AT_EXIT_OPENSSL_FIRST) != "1") return;
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) std::abort();
  }
};
const OpenSslFirst g_openssl_first;

std::string changed_content(int i) { return "memory " + std::to_string(i) + SEEN; }

// The host of the test below, in a process of its own: holds its store,
// graph and write-behind manager in globals and ends, by returning from
// main (its test ends), by std::exit, by std::exit from another thread,
// or by std::exit from another thread while this one drops the manager
// under the graph mutex, so that the manager is written while the
// process's statics are destroyed. Its boot:
//   "new": MEMORIES memories remembered, nothing written yet;
//   "flushed": MEMORIES memories remembered and flushed (which builds the
//     records' tables and the store's texts after the globals), then each
//     changed and one more remembered;
//   "paged": the parent's store of MEMORIES memories booted demand-paged,
//     each paged in and changed through the manager;
//   "under-way": as "flushed" with a short interval, ending once the flush
//     thread's flush has written its first slice.
// A plaintext store may refuse every save, so that the drop reports what
// stays unwritten. Skipped when run on its own.
TEST(ManagerInAGlobalTest, HostThatExits) {
  const std::string path = at_exit_setting(AT_EXIT_STORE);
  if (path.empty()) GTEST_SKIP() << "the host of ManagerInAGlobalTest.ItIsDroppedAtExitLikeAnyOther";
  const std::string boot = at_exit_setting(AT_EXIT_BOOT);
  if (at_exit_setting(AT_EXIT_ENCRYPTED) == "1") {
    auto keys = std::make_shared<StorageEncryptionManager>();
    keys->unlock_from_password(crypto::PasswordInput::text(enc_testing::kPassphrase), enc_testing::kSalt,
                               enc_testing::kFingerprint, base64_decode(at_exit_setting(AT_EXIT_WRAPPED_KEY)).value());
    g_store = EncryptedSQLiteBackend::open(path, keys);
  } else {
    std::shared_ptr<DropStore> store = SQLiteBackend::open<DropStore>(path);
    store->refuse = at_exit_setting(AT_EXIT_REFUSE) == "1";
    g_store = store;
  }
  if (boot == "paged") {
    DemandPagedOptions options;
    options.extended_warmup = false;
    g_graph = std::unique_ptr<core::MemoryGraph>(g_store->load_graph_demand_paged(options));
  } else {
    g_graph = std::make_unique<core::MemoryGraph>();
  }
  g_manager = std::make_unique<AutoPersistManager>(*g_graph, *g_store, PersistMode::WRITE_BEHIND,
                                                   boot == "under-way" ? 0.15 : 60.0);
  if (boot == "paged") {
    for (int i = 0; i < MEMORIES; ++i) {
      NodePtr held;
      {
        std::lock_guard hold(g_graph->access_mutex());
        held = g_graph->get_node("m" + std::to_string(i));
      }
      ASSERT_NE(held, nullptr);
      held->content = changed_content(i);
      g_manager->update_node(held);
    }
  } else {
    {
      std::lock_guard hold(g_graph->access_mutex());
      for (int i = 0; i < MEMORIES; ++i) g_graph->add_node(memory("m" + std::to_string(i), "memory " + std::to_string(i)));
    }
    if (boot != "new") {
      ASSERT_TRUE(g_manager->flush().success());
      std::lock_guard hold(g_graph->access_mutex());
      for (int i = 0; i < MEMORIES; ++i) {
        NodePtr held = g_graph->get_node("m" + std::to_string(i));
        held->content = changed_content(i);
        g_graph->update_node(held);
      }
      g_graph->add_node(memory("m" + std::to_string(MEMORIES), changed_content(MEMORIES)));
    }
  }
  if (boot == "under-way") {
    // The graph mutex is handed to a waiting thread between two slices of
    // a flush, so a look at what is pending sees the flush part way.
    const std::int64_t all = g_manager->get_pending_count();
    std::int64_t left = all;
    eventually([&] {
      left = g_manager->get_pending_count();
      return left < all;
    });
    if (left > 0 && left < all) std::printf("%s\n", AT_EXIT_UNDER_WAY);
  }
  std::fflush(nullptr);
  const std::string how = at_exit_setting(AT_EXIT_HOW);
  if (how == "exit") std::exit(0);
  if (how == "exit-from-thread") std::thread([] { std::exit(0); }).join();
  if (how == "exit-beside-a-drop") {
    // Another thread exits while this one holds the graph mutex, so the
    // exit's write waits for it, and this thread then drops the manager
    // under its hold; the process ends with the other thread's exit.
    // The graph and the store are this thread's alone from here on (the
    // exit destroys no global of theirs while this thread uses them).
    std::unique_ptr<AutoPersistManager> manager = std::move(g_manager);
    g_kept_graph = g_graph.release();
    g_kept_store = new std::shared_ptr<SQLiteBackend>(std::move(g_store));
    core::MemoryGraph& graph = *g_kept_graph;
    {
      std::lock_guard hold(graph.access_mutex());
      std::thread([] { std::exit(0); }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      manager.reset();
    }
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// A manager held in a global and dropped while the host's statics are
// destroyed (after main returned, or in std::exit on any thread) writes
// what is pending, or logs what stays unwritten, as any drop does, and the
// host exits 0: whatever the host built during main (the records' tables,
// the store's texts, a flush under way) and whether OpenSSL's own exit
// handler was set up before the library's globals.
TEST(ManagerInAGlobalTest, ItIsDroppedAtExitLikeAnyOther) {
  if (std::getenv(AT_EXIT_STORE) != nullptr) GTEST_SKIP();
  struct Case {
    const char* boot;
    const char* how;
    bool refuse = false;
    bool openssl_first = false;
  };
  const Case cases[] = {
      {"new", "exit"},
      {"new", "return"},
      {"new", "exit", /*refuse=*/true},
      {"flushed", "return"},
      {"flushed", "exit"},
      {"flushed", "exit-from-thread"},
      {"flushed", "exit-beside-a-drop"},
      {"paged", "return"},
      {"under-way", "return"},
      {"flushed", "return", false, /*openssl_first=*/true},
      {"paged", "exit", false, /*openssl_first=*/true},
  };
  for (const bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      if (encrypted && c.refuse) continue;
      SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plaintext") + ", " + c.boot + ", " + c.how +
                   (c.refuse ? ", every save refused" : "") + (c.openssl_first ? ", OpenSSL used first" : ""));
      TempDir dir;
      const fs::path path = dir / "store.db";
      const fs::path log = dir / "host.log";
      const auto open_store = [&]() -> std::shared_ptr<SQLiteBackend> {
        if (encrypted) return EncryptedSQLiteBackend::open(path, enc_testing::passphrase_manager());
        return SQLiteBackend::open(path);
      };
      const std::string boot = c.boot;
      if (boot == "paged") {
        std::shared_ptr<SQLiteBackend> writer = open_store();
        std::vector<NodePtr> stored;
        for (int i = 0; i < MEMORIES; ++i) stored.push_back(memory("m" + std::to_string(i), "memory " + std::to_string(i)));
        ASSERT_EQ(writer->save_nodes_bulk(stored), MEMORIES);
        writer->close();
      }
      std::vector<std::string> variables = {
          std::string(AT_EXIT_STORE) + "=" + path.string(),
          std::string(AT_EXIT_ENCRYPTED) + "=" + (encrypted ? "1" : "0"),
          std::string(AT_EXIT_BOOT) + "=" + c.boot,
          std::string(AT_EXIT_HOW) + "=" + c.how,
          std::string(AT_EXIT_REFUSE) + "=" + (c.refuse ? "1" : "0"),
          std::string(AT_EXIT_OPENSSL_FIRST) + "=" + (c.openssl_first ? "1" : "0"),
          std::string(AT_EXIT_WRAPPED_KEY) + "=" + enc_testing::first_boot().wrapped_dek};
      const pid_t host = vorna::testing::spawn_this_test("ManagerInAGlobalTest.HostThatExits", variables, log);
      ASSERT_GE(host, 0);
      int status = 0;
      // A host that hangs in its exit fails the case instead of the run.
      const bool ended = eventually([&] { return ::waitpid(host, &status, WNOHANG) == host; }, 120.0);
      if (!ended) {
        ::kill(host, SIGKILL);
        ::waitpid(host, &status, 0);
      }
      EXPECT_TRUE(ended) << "the host did not end";
      std::ifstream in(log);
      const std::string said(std::istreambuf_iterator<char>(in), {});
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "; the host said:\n"
                                                                 << said;
      if (boot == "under-way") {
        EXPECT_NE(said.find(AT_EXIT_UNDER_WAY), std::string::npos) << said;
      }
      // What the host's last change of each memory left.
      const int expected = c.refuse ? 0 : (boot == "new" || boot == "paged" ? MEMORIES : MEMORIES + 1);
      std::shared_ptr<SQLiteBackend> reader = open_store();
      int as_left = 0;
      for (const NodePtr& n : reader->load_all_nodes()) {
        const int i = std::stoi(n->id.substr(1));
        as_left += n->content == (boot == "new" ? "memory " + std::to_string(i) : changed_content(i));
      }
      reader->close();
      EXPECT_EQ(as_left, expected) << said;
      const bool reported = said.find(" unwritten") != std::string::npos;
      EXPECT_EQ(reported, c.refuse) << said;
      if (c.refuse) {
        const std::string told = "1000 memories and 0 edges unwritten";
        const auto first = said.find(told);
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find(" unwritten", first + told.size()), std::string::npos) << "said more than once:\n" << said;
      }
    }
  }
}


// A flush that waits for the store's write lock, which another connection
// holds (as another process writing to the store would), says so once
// while it waits, in the log, and once to on_error when it is done; a
// drop of a manager whose flush thread waits so does not wait out the
// store's 30 s busy wait: the thread gives its wait up, and the drop's own
// flush waits (saying so) and writes once the lock is let go. The same
// whether the flush writes a record or only an access counter.
TEST(FlushBesideAnotherWriterTest, AWaitForTheWriteLockIsSaidOnceAndADropDoesNotWaitItOut) {
  struct Case {
    const char* name;
    bool drop;     // a write-behind manager dropped while its thread waits; else a host's flush()
    bool counter;  // only an access counter pending; else a new memory
  };
  const Case cases[] = {{"a host's flush() of a memory", false, false},
                        {"a drop while the flush thread waits to write a memory", true, false},
                        {"a drop while the flush thread waits to write an access counter", true, true},
                        {"a host's flush() of an access counter", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "store.db";
    SQLiteBackendOptions options;
    options.lock_wait_notice = 0.2;
    std::shared_ptr<SQLiteBackend> store = SQLiteBackend::open(path, options);
    core::MemoryGraph graph;
    if (c.counter) {
      {
        std::lock_guard hold(graph.access_mutex());
        graph.add_node(memory("m", "a memory stored before the other writer came"));
      }
      AutoPersistManager first(graph, *store, PersistMode::MANUAL);
      ASSERT_TRUE(first.flush().success());
    }
    Connection other = Connection::open(path.string(), 0.0);
    other.exec("BEGIN IMMEDIATE");
    auto errors = std::make_shared<std::vector<std::string>>();
    auto errors_mutex = std::make_shared<std::mutex>();
    LogCapture capture;
    const auto waits_said = [&] {
      int said = 0;
      for (const auto& text : capture.messages("vorna.storage.sqlite_backend")) {
        said += text.find("for the store's write lock, which another connection holds") != std::string::npos;
      }
      return said;
    };
    auto manager = std::make_unique<AutoPersistManager>(
        graph, *store, c.drop ? PersistMode::WRITE_BEHIND : PersistMode::MANUAL, 0.05, nullptr,
        [errors, errors_mutex](const std::exception& error) {
          std::lock_guard lock(*errors_mutex);
          errors->push_back(error.what());
        });
    {
      std::lock_guard hold(graph.access_mutex());
      if (c.counter) {
        graph.record_node_access("m");
      } else {
        graph.add_node(memory("m", "a memory written beside another writer"));
      }
    }
    std::atomic<bool> returned{false};
    std::thread host([&] {
      if (c.drop) {
        ASSERT_TRUE(eventually([&] { return waits_said() >= 1; })) << "the flush thread's wait was not said";
        manager.reset();
      } else {
        EXPECT_TRUE(manager->flush().success());
      }
      returned = true;
    });
    // The wait is said while it lasts: the flush thread's and then the
    // drop's own, or the host's flush's.
    const bool said = eventually([&] { return waits_said() >= (c.drop ? 2 : 1); });
    EXPECT_TRUE(said) << "said " << waits_said() << " times";
    EXPECT_FALSE(returned.load()) << "the call returned while another connection held the write lock";
    other.exec("COMMIT");
    host.join();
    EXPECT_EQ(waits_said(), c.drop ? 2 : 1);
    if (!c.drop) {
      std::lock_guard lock(*errors_mutex);
      ASSERT_EQ(errors->size(), 1u);
      EXPECT_NE(errors->front().find("waited long for the store's write lock"), std::string::npos) << errors->front();
      manager.reset();
    }
    store->close();
    auto reader = SQLiteBackend::open(path);
    EXPECT_EQ(reader->count_nodes(), 1);
    if (c.counter) {
      NodePtr stored = reader->load_node("m");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->temporal.access_count, 2);  // one as made, one as accessed
    }
    reader->close();
  }
}

}  // namespace
}  // namespace drop_test
}  // namespace vorna::storage
