#include "vorna/core/graph_stub_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::core {
namespace {

using vorna::testing::FakeGraphStorage;
using graph_testing::make_edge;
using graph_testing::make_node;
using graph_testing::make_stub;

// Stub maps as a store's boot reads them, covering every value a row holds
// and the texts it keeps beside it.
std::vector<Json> varied_stub_maps() {
  return {
      Json{{"id", "plain"}},
      Json{{"id", "full-house"},
           {"content", "üñíçødé memory text, long enough to be fingerprinted"},
           {"memory_kind", "episodic"},
           {"state", "historical"},
           {"epistemic_classification", "fact"},
           {"created_at", "2026-01-02T03:04:05.250000+00:00"},
           {"last_accessed", "2026-02-03T04:05:06+00:00"},
           {"consolidated_at", "2026-03-04T05:06:07+00:00"},
           {"access_count", 42},
           {"salience_score", 0.125},
           {"accessibility", 1e-9},
           {"decay_resistance", 3.5},
           {"cluster_id", "c-1"},
           {"is_gateway", true},
           {"superseded_by", "next"},
           {"supersedes", "before"},
           {"significant", 1},
           {"sensitivity", "critical"},
           {"has_spec", true}},
      Json{{"id", "odd-values"},
           {"state", "QUARANTINED"},
           {"memory_kind", "not a kind"},
           {"access_count", 0},
           {"salience_score", -2.75},
           {"supersedes", ""},
           {"content", ""}},
      Json{{"id", "only-cluster"}, {"cluster_id", "c-2"}, {"state", "active"}, {"created_at", "1970-01-01T00:00:00+00:00"}},
      // Each flag without the others, so that one read back from another's
      // place shows.
      Json{{"id", "gateway-only"}, {"is_gateway", true}},
      Json{{"id", "spec-only"}, {"has_spec", true}, {"access_count", 7}},
      Json{{"id", "significant-and-consolidated"},
           {"significant", 1},
           {"consolidated_at", "2026-03-04T05:06:07+00:00"},
           {"epistemic_classification", "fact"}},
  };
}

void expect_same_stub(const MemoryNode& got, const MemoryNode& want) {
  EXPECT_EQ(typeid(got), typeid(MemoryNode));
  EXPECT_EQ(got.to_dict(), want.to_dict());
  EXPECT_FALSE(got._materialized);
  EXPECT_EQ(got._has_spec, want._has_spec);
  EXPECT_EQ(got.fields_set_object(), want.fields_set_object());
}

// Admits each stub of the table (with one domain list, as a boot's stubs
// may carry) and keeps its map form; the graph holds the only references.
class StubRowsTest : public ::testing::Test {
 protected:
  MemoryGraph graph;
  std::vector<std::string> ids;
  std::vector<NodePtr> originals;  // copies, never admitted

  void admit_table() {
    for (const Json& map : varied_stub_maps()) {
      auto stub = node_from_stub(map);
      if (stub->id == "full-house") stub->context.domain = {"work", "", "home"};
      originals.push_back(stub->clone());
      share_node_fields_set(*originals.back());
      ids.push_back(stub->id);
      ASSERT_TRUE(graph.add_node(stub, true, false));
    }
  }
};

TEST_F(StubRowsTest, RecordsReadBackFromRowsEqualTheAdmittedStubs) {
  admit_table();
  // Held as the admitted records first, then folded: every read path gives
  // the same values either way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before folding" : "after folding");
    if (round == 1) {
      EXPECT_EQ(graph._compact_node_records(), ids.size());
      EXPECT_EQ(MemoryGraphTestPeer::_nodes(graph).record_count(), 0U);
    }
    // The walk by slot reads each last access without building a record.
    const NodeMap& map = MemoryGraphTestPeer::_nodes(graph);
    const std::size_t records = map.record_count();
    std::vector<std::string> walked;
    map.for_each_slot([&](std::uint32_t slot) {
      walked.emplace_back(map.id_at(slot));
      const std::size_t i = walked.size() - 1;
      ASSERT_LT(i, originals.size());
      EXPECT_EQ(map.last_accessed_at(slot), originals[i]->temporal.last_accessed) << ids[i];
    });
    EXPECT_EQ(walked, ids);
    // So does the walk of the supersession pointers.
    std::size_t at = 0;
    map.for_each_supersession([&](std::string_view id, const std::optional<std::string>& superseded_by,
                                  const std::optional<std::string>& supersedes) {
      ASSERT_LT(at, originals.size());
      EXPECT_EQ(id, ids[at]);
      EXPECT_EQ(superseded_by, originals[at]->superseded_by) << ids[at];
      EXPECT_EQ(supersedes, originals[at]->supersedes) << ids[at];
      ++at;
    });
    EXPECT_EQ(at, ids.size());
    // The walk of the links alone: the same, less the nodes with neither pointer.
    std::vector<std::string> linked;
    for (const NodePtr& original : originals) {
      if (original->superseded_by || original->supersedes) linked.push_back(original->id);
    }
    ASSERT_FALSE(linked.empty());
    ASSERT_LT(linked.size(), ids.size());
    std::vector<std::string> walked_links;
    map.for_each_supersession_link([&](std::string_view id, const std::optional<std::string>& superseded_by,
                                       const std::optional<std::string>& supersedes) {
      walked_links.emplace_back(id);
      const auto i = std::find(ids.begin(), ids.end(), id) - ids.begin();
      ASSERT_LT(static_cast<std::size_t>(i), originals.size());
      EXPECT_EQ(superseded_by, originals[i]->superseded_by) << id;
      EXPECT_EQ(supersedes, originals[i]->supersedes) << id;
    });
    EXPECT_EQ(walked_links, linked);
    EXPECT_EQ(map.record_count(), records);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      auto thin = graph.get_node_thin(ids[i]);
      ASSERT_TRUE(thin);
      expect_same_stub(*thin, *originals[i]);
      // Handed out twice while held: the one live record.
      EXPECT_EQ(graph.get_node_thin(ids[i]).get(), thin.get());
    }
    const auto all = graph.all_nodes();
    ASSERT_EQ(all.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) expect_same_stub(*all[i], *originals[i]);
    EXPECT_EQ(graph.node_ids(), ids);
    const auto historical = graph.get_nodes_by_state(NodeState::HISTORICAL);
    ASSERT_EQ(historical.size(), 1U);
    expect_same_stub(*historical[0], *originals[1]);
  }
  // Read records fold again once let go.
  EXPECT_EQ(graph._compact_node_records(), ids.size());
}

// A peek reads a stub as a lookup would but changes nothing the graph
// holds, so threads may peek at once: a row gives a record of the caller's
// own each time (no record kept, none of the fold's kept records taken), a
// held record is handed out as it is, an unknown id gives null.
TEST_F(StubRowsTest, PeeksReadRowsAndRecordsWithoutChangingTheMap) {
  admit_table();
  const NodeMap& map = MemoryGraphTestPeer::_nodes(graph);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "held as records" : "folded into rows");
    if (round == 1) {
      ASSERT_EQ(graph._compact_node_records(), ids.size());
    }
    const std::size_t records = map.record_count();
    std::vector<std::thread> peekers;
    for (int t = 0; t < 4; ++t) {
      peekers.emplace_back([&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          auto peeked = graph.peek_node(ids[i]);
          ASSERT_TRUE(peeked);
          expect_same_stub(*peeked, *originals[i]);
        }
        EXPECT_FALSE(graph.peek_node("no-such-node"));
      });
    }
    for (auto& t : peekers) t.join();
    EXPECT_EQ(map.record_count(), records);
    if (round == 0) {
      EXPECT_EQ(graph.peek_node(ids[0]).get(), graph.get_node_thin(ids[0]).get());
    } else {
      EXPECT_NE(graph.peek_node(ids[0]).get(), graph.peek_node(ids[0]).get());
    }
  }
}

// Records let go are reused for later lookups: one that its holder changed
// everywhere must still read back as the stub of the row it is built from,
// and a weak pointer to a let-go record stays expired.
TEST_F(StubRowsTest, ReusedRecordsReadBackCleanAfterTheirHoldersChangedThem) {
  admit_table();
  graph._compact_node_records();
  std::vector<NodePtr> changed;
  std::vector<std::weak_ptr<MemoryNode>> watchers;
  for (const std::string& id : ids) {
    NodePtr node = graph.get_node_thin(id);
    node->content = "changed by its holder, long enough to need the heap";
    node->content_embedding = std::vector<float>{1.0F, 2.0F};
    node->context.domain = {"a", "b", "c"};
    node->context.entities = {"someone"};
    node->significant_reason = "why";
    node->superseded_by = "other";
    node->sensitivity = "high";
    node->data_type_tags = {"tag"};
    node->provenance.source_project = "elsewhere";
    node->accessibility = 0.25;
    node->state = NodeState::RETRACTED;
    watchers.emplace_back(node);
    changed.push_back(std::move(node));
  }
  for (const std::string& id : ids) graph.remove_node(id);
  graph.clear_pending_changes();
  changed.clear();
  for (const auto& watcher : watchers) EXPECT_TRUE(watcher.expired());

  originals.clear();
  ids.clear();
  admit_table();
  graph._compact_node_records();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    auto thin = graph.get_node_thin(ids[i]);
    ASSERT_TRUE(thin);
    expect_same_stub(*thin, *originals[i]);
  }
  for (const auto& watcher : watchers) EXPECT_TRUE(watcher.expired());
}

// A holder on another thread changes its record and lets it go, with
// nothing else ordering the two threads; the graph then folds the record
// and builds another id's record in it. The thread sanitizer build checks
// that the holder's accesses are ordered before that reuse.
TEST_F(StubRowsTest, ARecordLetGoOnAnotherThreadIsReusedOnlyAfterItsHolderIsDone) {
  constexpr int COUNT = 16;
  for (int i = 0; i < 2 * COUNT; ++i) {
    ASSERT_TRUE(graph.add_node(node_from_stub(Json{{"id", "s" + std::to_string(i)}}), true, false));
  }
  ASSERT_EQ(graph._compact_node_records(), 2U * COUNT);
  for (int i = 0; i < COUNT; ++i) {
    std::atomic<bool> done{false};
    std::thread holder([&done, node = graph.get_node_thin("s" + std::to_string(i))]() mutable {
      node->accessibility = node->accessibility + 0.0;
      node.reset();
      done.store(true, std::memory_order_relaxed);
    });
    while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
    EXPECT_EQ(graph._compact_node_records(), 1U);
    const std::string other = "s" + std::to_string(COUNT + i);
    EXPECT_EQ(graph.get_node_thin(other)->id, other);
    holder.join();
    graph._compact_node_records();
  }
}

TEST_F(StubRowsTest, RecordsARowCannotRebuildStayAsTheyAre) {
  // A full-shaped record marked as a stub, one with a value outside the
  // row, and a foldable one that a caller still holds.
  graph.add_node(make_stub("test-made"), true, false);
  auto with_entities = node_from_stub(Json{{"id", "entities"}});
  with_entities->context.entities = {"someone"};
  graph.add_node(with_entities, true, false);
  auto held = node_from_stub(Json{{"id", "held"}});
  graph.add_node(held, true, false);
  const MemoryNode* test_made = graph.get_node_thin("test-made").get();
  const MemoryNode* entities = with_entities.get();
  with_entities.reset();

  EXPECT_EQ(graph._compact_node_records(), 0U);
  EXPECT_EQ(graph.get_node_thin("test-made").get(), test_made);
  EXPECT_EQ(graph.get_node_thin("entities").get(), entities);
  EXPECT_EQ(graph.get_node_thin("held").get(), held.get());
  held.reset();
  EXPECT_EQ(graph._compact_node_records(), 1U);
}

TEST_F(StubRowsTest, AFoldedStubPagesInAndLeavesNoSlotBehindWhenRemoved) {
  auto storage = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(storage);
  admit_table();
  storage->nodes["plain"] = make_node("plain", "the stored body");
  // The neighbour's row is stored but does not load, so the prefetch leaves it a stub.
  storage->nodes["odd-values"] = make_node("odd-values", "not read");
  storage->unreadable.insert("odd-values");
  graph.add_edge(make_edge("e1", "plain", "odd-values"));
  graph.clear_pending_changes();
  ASSERT_EQ(MemoryGraphTestPeer::_nodes(graph).record_count(), 0U);

  auto paged = graph.get_node("plain");
  ASSERT_TRUE(paged);
  EXPECT_TRUE(paged->_materialized);
  EXPECT_EQ(paged->content, "the stored body");
  EXPECT_EQ(graph.get_node_thin("plain").get(), paged.get());
  EXPECT_EQ(graph.node_ids(), ids);  // paging keeps the place
  paged.reset();

  // Every node and edge gone: no slot stays referenced.
  for (const std::string& id : ids) graph.remove_node(id);
  graph.clear_pending_changes();
  EXPECT_EQ(MemoryGraphTestPeer::_node_names(graph)->live(), 0U);
  EXPECT_EQ(graph.node_count(), 0U);
}

// The stubs of varied_stub_maps, each with a domain list of its own shape.
std::vector<NodePtr> varied_stubs() {
  const std::vector<std::vector<std::string>> domains = {{}, {"work", "", "home"}, {"ab"}, {"a", "b"}};
  std::vector<NodePtr> out;
  const std::vector<Json> maps = varied_stub_maps();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    out.push_back(node_from_stub(maps[i]));
    out.back()->context.domain = domains[i % domains.size()];
  }
  return out;
}

// Stubs of every shape of varied_stubs under ids of their own, and a copy
// of each that is never admitted.
void many_stubs(std::size_t count, std::vector<NodePtr>& stubs, std::vector<NodePtr>& copies) {
  const std::vector<NodePtr> shapes = varied_stubs();
  for (std::size_t i = 0; i < count; ++i) {
    NodePtr stub = shapes[i % shapes.size()]->clone();
    stub->id = "m" + std::to_string(i);
    share_node_fields_set(*stub);
    copies.push_back(stub->clone());
    share_node_fields_set(*copies.back());
    stubs.push_back(std::move(stub));
  }
}

// The boot's sequence on batches around the size from which a fold shares
// its work out: the records are admitted together and held across a first
// fold, which folds none; then all but some are let go, some of them
// changed by their holder first so that a row can no longer rebuild them.
// The second fold folds exactly the rest, each row reads back as its stub,
// held and changed records stay the live ones, and once let go the held
// ones fold too.
TEST(StubTableTest, ALargeFoldFoldsWhatOneByOneWouldAndKeepsHeldAndChangedRecords) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t held_every;     // 0: none held
    std::size_t changed_every;  // 0: none changed
  };
  const std::vector<Case> cases = {
      {"small", 100, 3, 4},
      {"just below the threshold", 16383, 0, 0},
      {"at the threshold", 16384, 0, 0},
      {"large, some held", 17000, 7, 0},
      {"large, some changed", 17000, 0, 5},
      {"large, held and changed", 17000, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodePtr> stubs;
    std::vector<NodePtr> copies;
    many_stubs(c.count, stubs, copies);
    MemoryGraph graph;
    ASSERT_EQ(graph.admit_stored_nodes(stubs), c.count);
    const NodeMap& map = MemoryGraphTestPeer::_nodes(graph);
    EXPECT_EQ(graph._compact_node_records(), 0U);
    EXPECT_EQ(map.record_count(), c.count);

    auto every = [](std::size_t i, std::size_t n) { return n != 0 && i % n == 0; };
    std::vector<NodePtr> held(c.count);
    std::size_t staying = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      if (every(i, c.changed_every)) stubs[i]->context.entities = {"someone"};
      if (every(i, c.held_every) || every(i, c.changed_every)) {
        held[i] = stubs[i];
        ++staying;
      }
    }
    std::vector<const MemoryNode*> records(c.count);
    for (std::size_t i = 0; i < c.count; ++i) records[i] = stubs[i].get();
    stubs.clear();
    EXPECT_EQ(graph._compact_node_records(), c.count - staying);
    EXPECT_EQ(map.record_count(), staying);

    for (std::size_t i = 0; i < c.count; ++i) {
      const NodePtr record = graph.get_node_thin(copies[i]->id);
      ASSERT_TRUE(record) << copies[i]->id;
      if (every(i, c.changed_every)) {
        EXPECT_EQ(record.get(), records[i]) << copies[i]->id;
        EXPECT_EQ(record->context.entities, std::vector<std::string>{"someone"});
        continue;
      }
      if (held[i]) {
        EXPECT_EQ(record.get(), records[i]) << copies[i]->id;
      }
      // Whole records are compared for a run of every shape at intervals
      // (each worker's part has some), the id of every other.
      if (held[i] || i % 97 < 4) {
        expect_same_stub(*record, *copies[i]);
      } else {
        EXPECT_EQ(record->id, copies[i]->id);
      }
    }
    held.clear();
    // Every record read back is held by the graph alone by now: all but
    // the changed ones fold.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < c.count; ++i) changed += every(i, c.changed_every) ? 1 : 0;
    graph._compact_node_records();
    EXPECT_EQ(map.record_count(), changed);
    EXPECT_EQ(graph.get_node_thin(copies.back()->id)->id, copies.back()->id);
  }
}

// A slot listed more than once waits for one fold, and records let go by a
// large fold are gone once the next fold that lets any go starts: a weak
// pointer to one of them is expired then, unless the table kept the record
// for reuse. A fold with nothing to fold waits for nothing.
TEST(StubTableTest, ALargeFoldTakesARepeatedListingOnceAndLetsItsRecordsGo) {
  constexpr std::size_t COUNT = 18000;
  std::vector<NodePtr> stubs;
  std::vector<NodePtr> copies;
  many_stubs(COUNT, stubs, copies);
  NodeMap map;
  // Held while stored, so no fold takes them yet; every third is stored
  // again under its id, as a second record, and listed again.
  for (const NodePtr& stub : stubs) map.set(stub->id, stub);
  std::vector<NodePtr> replaced;
  for (std::size_t i = 0; i < COUNT; i += 3) {
    replaced.push_back(stubs[i]);
    stubs[i] = copies[i]->clone();
    share_node_fields_set(*stubs[i]);
    map.set(copies[i]->id, stubs[i]);
  }
  std::vector<std::weak_ptr<MemoryNode>> watchers(stubs.begin(), stubs.end());
  stubs.clear();
  replaced.clear();
  EXPECT_EQ(map.compact_records(), COUNT);
  EXPECT_EQ(map.record_count(), 0U);
  EXPECT_EQ(map.compact_records(), 0U);
  // One record read back and let go: the fold that takes it waits first.
  EXPECT_TRUE(map.get(copies[1]->id));
  EXPECT_EQ(map.compact_records(), 1U);
  std::size_t live = 0;
  for (const auto& watcher : watchers) live += watcher.expired() ? 0 : 1;
  EXPECT_LE(live, 128U);
  for (std::size_t i = 0; i < COUNT; i += 7) {
    const NodePtr record = map.get(copies[i]->id);
    ASSERT_TRUE(record);
    expect_same_stub(*record, *copies[i]);
  }
}

// A record the table folds back is reused for the next row built, whatever
// that row holds; only the values a row carries are set again, so each
// pair of differently shaped rows must read back as its own stub (times,
// consolidation, the side texts and the domain list included).
TEST(StubTableTest, ARecordFoldedBackIsReusedForAnyOtherRowAndReadsBackAsThatRow) {
  const std::vector<NodePtr> stubs = varied_stubs();
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    for (std::size_t j = 0; j < stubs.size(); ++j) {
      if (i == j) continue;
      SCOPED_TRACE(stubs[i]->id + " then " + stubs[j]->id);
      StubTable table;
      table.store(0, *stubs[i]);
      table.store(1, *stubs[j]);
      NodePtr first = table.build(0, stubs[i]->id);
      expect_same_stub(*first, *stubs[i]);
      const MemoryNode* reused = first.get();
      table.fold(0, first);
      EXPECT_FALSE(first);
      NodePtr second = table.build(1, stubs[j]->id);
      EXPECT_EQ(second.get(), reused);
      expect_same_stub(*second, *stubs[j]);
      // The folded row reads back as it was stored, from the record its
      // holder changes and lets go.
      second->context.entities = {"changed by its holder"};
      second->temporal.consolidated_at = Timestamp::from_micros(7);
      second.reset();
      expect_same_stub(*table.build(0, stubs[i]->id), *stubs[i]);
    }
  }
}

// Rows keep their domain lists as shared entries: equal lists share one,
// lists that only look alike when joined stay apart, and a list dropped by
// one row (erased, or stored again with another list) stays whole for the
// rows still holding it.
// The sealed form holds every record as it is: the walk by slot gives its
// ids in map order and the held records' last accesses, opening nothing.
TEST(SealedNodeMapTest, WalksSlotsInMapOrderWithTheirLastAccess) {
  auto sealer = std::make_shared<testing::FakeSealer>();
  MemoryGraph graph(nullptr, sealer);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto node = make_node("sealed-" + std::to_string(5 - i), "text " + std::to_string(i));
    node->temporal.last_accessed = Timestamp::from_micros(1767225600000000 + 1000000LL * (i % 3));
    if (i % 2 == 0) node->sensitivity = "critical";
    ids.push_back(node->id);
    ASSERT_TRUE(graph.add_node(node, true, false));
  }
  ASSERT_TRUE(graph.remove_node(ids[2]));
  ids.erase(ids.begin() + 2);
  const NodeMap& map = MemoryGraphTestPeer::_nodes(graph);
  ASSERT_TRUE(map.encrypted());
  const std::size_t openings = sealer->openings.size();
  std::vector<std::string> walked;
  map.for_each_slot([&](std::uint32_t slot) {
    walked.emplace_back(map.id_at(slot));
    EXPECT_EQ(map.last_accessed_at(slot), map.get_raw(walked.back())->temporal.last_accessed) << walked.back();
  });
  EXPECT_EQ(walked, ids);
  EXPECT_EQ(sealer->openings.size(), openings);
}

TEST(StubTableTest, RowsShareDomainListsAndKeepThemApart) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"", ""}, {"a", "b"}, {"ab"}, {"b", "a"}, {"a", "b"}, {std::string("a\0b", 3)}, {"a"}, {"ab", ""},
  };
  const std::size_t n = lists.size();
  StubTable table;
  auto stub_with = [](std::size_t slot, const std::vector<std::string>& domain) {
    NodePtr stub = node_from_stub(Json{{"id", "s" + std::to_string(slot)}});
    stub->context.domain = domain;
    return stub;
  };
  // Slot i holds lists[want[i]].
  std::vector<std::size_t> want(2 * n);
  auto check = [&](const char* stage, bool evens_held) {
    SCOPED_TRACE(stage);
    for (std::size_t slot = 0; slot < 2 * n; ++slot) {
      if (slot % 2 == 0 && !evens_held) continue;
      SCOPED_TRACE(slot);
      EXPECT_EQ(table.build(static_cast<std::uint32_t>(slot), "s")->context.domain, lists[want[slot]]);
    }
  };
  for (std::size_t slot = 0; slot < 2 * n; ++slot) {
    want[slot] = slot / 2;
    table.store(static_cast<std::uint32_t>(slot), *stub_with(slot, lists[want[slot]]));
  }
  check("each list held by two rows", true);
  for (std::size_t slot = 0; slot < 2 * n; slot += 2) table.erase(static_cast<std::uint32_t>(slot));
  check("one of the two rows erased", false);
  for (std::size_t slot = 1; slot < 2 * n; slot += 2) {
    want[slot] = (slot / 2 + 1) % n;
    table.store(static_cast<std::uint32_t>(slot), *stub_with(slot, lists[want[slot]]));
  }
  check("the other stored again with the next list", false);
  for (std::size_t slot = 0; slot < 2 * n; slot += 2) {
    want[slot] = (slot / 2 + 3) % n;
    table.store(static_cast<std::uint32_t>(slot), *stub_with(slot, lists[want[slot]]));
  }
  check("erased rows stored again", true);
}

TEST(StubTableTest, FoldableOnlyForStubsShapedAsTheDefaultClassMakesThem) {
  struct Case {
    const char* name;
    std::function<void(MemoryNode&)> change;
    bool foldable;
  };
  const std::vector<Case> cases = {
      {"as made", [](MemoryNode&) {}, true},
      {"with domains", [](MemoryNode& n) { n.context.domain = {"a", ""}; }, true},
      {"materialized", [](MemoryNode& n) { n._materialized = true; }, false},
      {"embedding", [](MemoryNode& n) { n.content_embedding = std::vector<float>{1.0F}; }, false},
      {"confidence", [](MemoryNode& n) { n.epistemic.confidence = 0.9; }, false},
      {"expiry", [](MemoryNode& n) { n.temporal.expires_at = Timestamp::from_micros(1); }, false},
      {"salience factor", [](MemoryNode& n) { n.salience.factors.recency = 1.0; }, false},
      {"session", [](MemoryNode& n) { n.context.session_id = "s"; }, false},
      {"valence", [](MemoryNode& n) { n.associations.emotional_valence = "positive"; }, false},
      {"intensity", [](MemoryNode& n) { n.associations.emotional_intensity = 0.5; }, false},
      {"importance marker", [](MemoryNode& n) { n.associations.importance_markers = {"m"}; }, false},
      {"origin type", [](MemoryNode& n) { n.provenance.origin_type = OriginType::USER; }, false},
      {"origin id", [](MemoryNode& n) { n.provenance.origin_id = "o"; }, false},
      {"origin time", [](MemoryNode& n) { n.provenance.origin_timestamp = Timestamp::from_micros(1); }, false},
      {"derived from", [](MemoryNode& n) { n.provenance.derived_from = {"d"}; }, false},
      {"derivation", [](MemoryNode& n) { n.provenance.derivation_method = DerivationMethod::SUMMARIZATION; }, false},
      {"external author", [](MemoryNode& n) { n.provenance.external_author = "a"; }, false},
      {"external publication", [](MemoryNode& n) { n.provenance.external_publication = "p"; }, false},
      {"external date", [](MemoryNode& n) { n.provenance.external_date = Timestamp::from_micros(1); }, false},
      {"provenance chain", [](MemoryNode& n) { n.provenance.provenance_chain = {"c"}; }, false},
      {"ingestion stamp", [](MemoryNode& n) { n.provenance.ingestion_stamp = Json::object({{"fetcher", "f"}}); }, false},
      {"source project", [](MemoryNode& n) { n.provenance.source_project = "p"; }, false},
      {"owner", [](MemoryNode& n) { n.ownership.owner = "o"; }, false},
      {"validated", [](MemoryNode& n) { n.validation.validated = true; }, false},
      {"sanitized", [](MemoryNode& n) { n.validation.sanitized = true; }, false},
      {"original length", [](MemoryNode& n) { n.validation.original_length = 3; }, false},
      {"validation flags", [](MemoryNode& n) { n.validation.flags = {"f"}; }, false},
      {"severity", [](MemoryNode& n) { n.validation.max_severity = "warning"; }, false},
      {"validation summary", [](MemoryNode& n) { n.validation.summary = "s"; }, false},
      {"tags", [](MemoryNode& n) { n.data_type_tags = {"t"}; }, false},
      {"own fields-set", [](MemoryNode& n) { set_explicit_fields(n, {"content"}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = memory_node_class().from_stub(Json{{"id", "x"}, {"content", "text"}});
    c.change(*node);
    EXPECT_EQ(StubTable::foldable(*node), c.foldable);
  }
}

}  // namespace
}  // namespace vorna::core
