// The boot's index completion left to its caller: once it has run, the
// domain, source-project and content-fingerprint indexes are those a boot
// that completed them itself gives, on the plain and the encrypted store.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;

// What the indexes the completion fills say, as readers see them.
struct Indexes {
  std::map<std::string, std::set<std::string>> active_by_domain;
  std::vector<std::pair<std::string, std::int64_t>> primary_domains;
  std::vector<std::pair<std::string, std::int64_t>> projects;
  std::vector<std::pair<std::string, std::string>> fingerprints;
  bool operator==(const Indexes&) const = default;
};

Indexes indexes_of(core::MemoryGraph& graph) {
  std::lock_guard guard(graph.access_mutex());
  Indexes out;
  for (const char* domain : {"home", "work", "garden", "travel"}) {
    const auto ids = graph.get_active_node_ids_in_domains({domain});
    out.active_by_domain[domain] = std::set<std::string>(ids.begin(), ids.end());
  }
  out.primary_domains = graph.count_nodes_by_primary_domain();
  out.projects = graph.list_source_projects();
  out.fingerprints = graph.content_fingerprints().items();
  return out;
}

// Nodes whose index fields only the stored records hold: several domains,
// source projects, and content shared by an ACTIVE node after a PENDING
// one and another ACTIVE one (both ACTIVE ones are filed under it).
std::vector<NodePtr> stored_nodes(bool with_spec) {
  std::vector<NodePtr> nodes;
  auto add = [&](const std::string& id, const std::string& content, std::vector<std::string> domains,
                 std::optional<std::string> project, core::NodeState state = core::NodeState::ACTIVE) {
    NodePtr n = node(id, content);
    n->context.domain = std::move(domains);
    n->provenance.source_project = std::move(project);
    n->state = state;
    nodes.push_back(std::move(n));
  };
  add("n-01", "water the tomatoes on saturday morning", {"home", "garden"}, "allotment");
  add("n-02", "the quarterly report is due on friday", {"work"}, "reports");
  add("n-03", "book the train to the coast for the holiday", {"travel", "home"}, std::nullopt,
      core::NodeState::PENDING);
  add("n-04", "book the train to the coast for the holiday", {"travel"}, std::nullopt);
  add("n-05", "book the train to the coast for the holiday", {"home"}, "trips");
  add("n-06", "a memory that names no domain at all", {}, std::nullopt);
  add("n-07", "prune the roses before the first frost", {"garden"}, "allotment");
  if (with_spec) {
    add("n-08", "the goal of a tidy garden by spring", {"garden", "home"}, "allotment");
    nodes.back()->spec = core::NodeSpec();
    nodes.back()->spec->kind = "goal";
  }
  return nodes;
}

class DeferredBlobIndexesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { _reset_purge_bookkeeping_for_tests(); }
  void TearDown() override { _reset_purge_bookkeeping_for_tests(); }

  // The store under test: encrypted when the parameter says so.
  std::shared_ptr<StorageBackend> open_store(const std::string& name) {
    const std::string path = (_dir / name / "store.db").string();
    std::filesystem::create_directories(_dir / name);
    if (GetParam()) return EncryptedSQLiteBackend::open(path, passphrase_manager());
    return SQLiteBackend::open(path);
  }

  std::unique_ptr<core::MemoryGraph> boot(StorageBackend& store, bool* deferred) {
    DemandPagedOptions options;
    options.extended_warmup = false;
    options.deferred_blob_indexes = deferred;
    return store.load_graph_demand_paged(options);
  }

  vorna::testing::TempDir _dir;
};

TEST_P(DeferredBlobIndexesTest, TheCompletionFillsInWhatTheBootWouldHave) {
  struct Case {
    const char* name;
    bool with_spec;
    bool want_deferred;
  };
  for (const Case& c : {Case{"no spec nodes: left to the caller", false, true},
                        Case{"a spec node: completed by the boot", true, false}}) {
    SCOPED_TRACE(c.name);
    auto store = open_store(c.name);
    ASSERT_EQ(store->save_nodes_bulk(stored_nodes(c.with_spec)), c.with_spec ? 8 : 7);
    const Indexes want = indexes_of(*boot(*store, nullptr));
    ASSERT_EQ(want.projects.size(), 3u);  // the fixture reaches the completion
    ASSERT_EQ(want.fingerprints.size(), c.with_spec ? 7u : 6u);

    bool deferred = !c.want_deferred;
    LogCapture logs;
    auto graph = boot(*store, &deferred);
    ASSERT_EQ(deferred, c.want_deferred);
    if (!c.want_deferred) {
      EXPECT_EQ(indexes_of(*graph), want);
      store->close();
      continue;
    }
    EXPECT_FALSE(logs.contains("blob-index completion"));
    const Indexes before = indexes_of(*graph);
    EXPECT_TRUE(before.projects.empty());
    EXPECT_TRUE(before.active_by_domain.at("garden").empty());

    complete_deferred_blob_indexes(*store, *graph);
    EXPECT_EQ(indexes_of(*graph), want);
    // The plain store's stubs carry their content, and so their fingerprints.
    EXPECT_TRUE(logs.contains(std::string("-- 7 rows, ") + (GetParam() ? "7" : "6") +
                              " nodes indexed, 6 with domains, 4 with a source_project, 0 unreadable, 0 not in graph"));
    store->close();
  }
}

TEST_P(DeferredBlobIndexesTest, AStoppedCompletionFillsNothingAndAnEmptyStoreLeavesNone) {
  {
    auto store = open_store("empty");
    bool deferred = true;
    EXPECT_EQ(boot(*store, &deferred)->node_count(), 0u);
    EXPECT_FALSE(deferred);
    store->close();
  }
  auto store = open_store("stopped");
  ASSERT_EQ(store->save_nodes_bulk(stored_nodes(false)), 7);
  bool deferred = false;
  auto graph = boot(*store, &deferred);
  ASSERT_TRUE(deferred);
  const Indexes before = indexes_of(*graph);
  std::stop_source stop;
  stop.request_stop();
  LogCapture logs;
  complete_deferred_blob_indexes(*store, *graph, stop.get_token());
  EXPECT_EQ(indexes_of(*graph), before);
  EXPECT_FALSE(logs.contains("blob-index completion"));
  store->close();
}

// A completion that another has taken over (it stopped this one's read, or
// claimed the indexes once the rows were read) fills nothing in, and a read
// of the index fields asked to stop hands out nothing: it is not made again
// another way.
TEST_P(DeferredBlobIndexesTest, ACompletionTakenOverFillsNothingAndAStoppedReadHandsOutNothing) {
  auto store = open_store("taken over");
  ASSERT_EQ(store->save_nodes_bulk(stored_nodes(false)), 7);
  std::stop_source stop;
  stop.request_stop();
  WalkOptions walk;
  walk.stop = stop.get_token();
  EXPECT_FALSE(store->iter_node_index_fields(walk)->next().has_value());
  EXPECT_TRUE(store->iter_node_index_fields()->next().has_value());

  bool deferred = false;
  auto graph = boot(*store, &deferred);
  ASSERT_TRUE(deferred);
  const Indexes before = indexes_of(*graph);
  int asked = 0;
  LogCapture logs;
  for (const bool background : {false, true}) {
    complete_deferred_blob_indexes(*store, *graph, {}, nullptr, background, [&] {
      ++asked;
      return false;
    });
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(indexes_of(*graph), before);
  EXPECT_FALSE(logs.contains("blob-index completion"));
  store->close();
}

// A completion in the background fills in the same indexes, and leaves the
// thread that ran it at the weight it had: a thread cannot take back a
// weight it gave up.
TEST_P(DeferredBlobIndexesTest, ABackgroundCompletionFillsInTheSameAndKeepsTheCallersWeight) {
  auto store = open_store("background");
  ASSERT_EQ(store->save_nodes_bulk(stored_nodes(false)), 7);
  const Indexes want = indexes_of(*boot(*store, nullptr));
  bool deferred = false;
  auto graph = boot(*store, &deferred);
  ASSERT_TRUE(deferred);
  errno = 0;
  const int weight = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  complete_deferred_blob_indexes(*store, *graph, {}, nullptr, /*background=*/true);
  EXPECT_EQ(indexes_of(*graph), want);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), weight);
  store->close();
}

INSTANTIATE_TEST_SUITE_P(Stores, DeferredBlobIndexesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace vorna::storage
