/*
 * Checks the projection layer from three sides: fed by hand through its hooks, attached to a live
 * graph under random changes, and driven by a fake clock for ages and intervals. Hand-fed tests
 * build nodes with one helper, push them in with on_node_added and read back copies or counters.
 * Session bundles are built through a small map-backed lookup instead of a graph. The random test
 * compares the hook-maintained layer with a second layer rebuilt from the same graph. Object
 * identity, compared by pointer, tells a cached bundle or result from a new one.
 */
#include "vorna/core/projection_layer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/core/materialization_release.h"

namespace vorna::core {
namespace {

using vorna::testing::FakeGraphStorage;
using graph_testing::make_node;
using graph_testing::make_stub;
using Ids = std::set<std::string>;

// Copies into an ordered set, so comparisons and failure output don't depend on hash order.
Ids sorted(const std::unordered_set<std::string>& ids) { return Ids(ids.begin(), ids.end()); }

// The defaults give a node with no entities, no session and a score of 0.5, so a test names just
// the fields it is about.
NodePtr ctx_node(const std::string& id, std::vector<std::string> domains, std::vector<std::string> entities = {},
                 std::optional<std::string> session = std::nullopt, double salience = 0.5) {
  auto node = make_node(id, "content " + id, NodeState::ACTIVE, std::move(domains));
  node->context.entities = std::move(entities);
  node->context.session_id = std::move(session);
  node->salience.score = salience;
  return node;
}

// ---- Indexes and hooks ------------------------------------------------------------

TEST(ProjectionLayerTest, IndexesByLowerCasedNamesAndExactSessions) {
  ProjectionLayer layer;
  // "AI" and "ai" fold into one key, so this node counts once under "ai" and once under "ml".
  layer.on_node_added(ctx_node("a", {"AI", "ai", "Ml"}, {"Bob"}, "S1"));
  layer.on_node_added(ctx_node("b", {"ml"}, {}, ""));  // an empty session id is no session
  layer.on_node_added(ctx_node("c", {}, {}, std::nullopt));
  EXPECT_EQ(sorted(layer.get_domain_node_ids("AI")), (Ids{"a"}));
  EXPECT_EQ(sorted(layer.get_domain_node_ids("ml")), (Ids{"a", "b"}));
  EXPECT_EQ(sorted(layer.get_entity_node_ids("BOB")), (Ids{"a"}));
  EXPECT_EQ(sorted(layer.get_session_node_ids("S1")), (Ids{"a"}));
  // Session ids are matched exactly, unlike domains and entities, so the lower-case form finds
  // nothing.
  EXPECT_TRUE(layer.get_session_node_ids("s1").empty());
  EXPECT_EQ(layer.get_all_domains(), (std::vector<std::pair<std::string, std::int64_t>>{{"ai", 1}, {"ml", 2}}));

  // A copy handed out does not change the index.
  auto copy = layer.get_entity_node_ids("bob");
  copy.insert("zzz");
  EXPECT_EQ(sorted(layer.get_entity_node_ids("bob")), (Ids{"a"}));

  const Json stats = layer.stats();
  EXPECT_EQ(stats["domain_count"], 2);
  // This counts indexed nodes, not memberships: "c" has no domain and is still included.
  EXPECT_EQ(stats["domain_node_count"], 3);
  EXPECT_EQ(stats["session_count"], 1);
  // Nodes without a session are recorded too, so the count is 3 although just "a" belongs to one.
  EXPECT_EQ(stats["session_node_count"], 3);

  // Removing the last node of a domain deletes the key; re-adding it puts it last.
  layer.on_node_removed("a", ctx_node("other", {}));  // the node passed is not read
  // With "a" gone, "ai" has no members and its key disappears, while "ml" keeps "b".
  EXPECT_EQ(layer.get_all_domains(), (std::vector<std::pair<std::string, std::int64_t>>{{"ml", 1}}));
  layer.on_node_added(ctx_node("d", {"AI"}));
  EXPECT_EQ(layer.get_all_domains(), (std::vector<std::pair<std::string, std::int64_t>>{{"ml", 1}, {"ai", 1}}));

  // A never-indexed id changes no index but marks salience and drops activations.
  layer.cache_activation("k", std::make_shared<int>(1));
  layer.on_node_full_remove("never");
  // The nodes left are b, c and d. Memberships would add up to 2, so the 3 again shows that nodes
  // are counted.
  EXPECT_EQ(layer.stats()["domain_node_count"], 3);
  EXPECT_EQ(layer.stats()["activation_cache_size"], 0);
  EXPECT_EQ(layer.stats()["salience_dirty"], true);

  std::vector<std::string> keys;
  // The named local keeps the object alive during the loop. Before C++23, a temporary inside the
  // range expression would be destroyed before the first iteration.
  const Json all = layer.stats();
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "domain_count", "domain_node_count", "entity_count", "entity_node_count", "session_count",
                      "session_node_count", "session_bundle_cached", "session_bundle_max", "activation_cache_size",
                      "activation_cache_max", "activation_ttl_s", "activation_hits", "activation_misses",
                      "activation_hit_rate", "salience_count", "salience_dirty", "salience_rebuild_interval_s"}));
}

TEST(ProjectionLayerTest, RebuildsFromAnEmptyGraphAndReportsItsHitRate) {
  FakeClock clock;
  clock.advance(42.0);
  ProjectionLayer layer(SESSION_BUNDLE_CACHE_MAX, ACTIVATION_MAP_TTL_S, ACTIVATION_MAP_MAX_ENTRIES,
                        SALIENCE_REBUILD_INTERVAL_S, &clock);
  // Before any lookup the rate is 0.0, so zero hits over zero lookups must not become a division
  // by zero.
  EXPECT_EQ(layer.stats()["activation_hit_rate"], 0.0);
  layer.cache_activation("k", std::make_shared<int>(1));
  layer.get_cached_activation("k");
  layer.get_cached_activation("x");
  layer.get_cached_activation("y");
  // One hit and two misses give 1/3, reported rounded to four decimals.
  EXPECT_EQ(layer.stats()["activation_hit_rate"], 0.3333);

  MemoryGraph graph;
  // The capture has to exist before the rebuild, which logs its message during the call.
  LogCapture log;
  const Json counts = layer.rebuild_from_graph(graph);
  EXPECT_EQ(counts, (Json{{"domain_count", 0}, {"entity_count", 0}, {"session_count", 0}, {"salience_count", 0},
                          {"node_count", 0}}));
  EXPECT_EQ(log.messages("vorna.core.projection_layer"),
            std::vector<std::string>{"MP-4: Projection layer rebuilt from graph (domains=0, entities=0, sessions=0, "
                                     "salience=0, nodes=0)"});
  // The earlier hit is forgotten: a rebuild clears the counters, whereas reset_read_models keeps
  // them.
  EXPECT_EQ(layer.stats()["activation_hits"], 0);
  EXPECT_EQ(layer.stats()["salience_dirty"], false);
  EXPECT_TRUE(layer.get_top_salient().empty());
}

// Everything a layer holds that the graph's hooks decide, order-free.
std::map<std::string, Ids> read_models(const ProjectionLayer& layer, const std::set<std::string>& names) {
  std::map<std::string, Ids> out;
  // Domains can be listed by the layer itself. Entities and sessions have no such listing, so they
  // are probed below with the caller's names. The order of the domains is dropped, since hooks and
  // a rebuild may index them in a different sequence.
  for (const auto& [domain, count] : layer.get_all_domains()) out["domain:" + domain] = sorted(layer.get_domain_node_ids(domain));
  for (const auto& name : names) {
    if (auto ids = sorted(layer.get_entity_node_ids(name)); !ids.empty()) out["entity:" + name] = ids;
    if (auto ids = sorted(layer.get_session_node_ids(name)); !ids.empty()) out["session:" + name] = ids;
  }
  const Json stats = layer.stats();
  // The totals cover what the probes can't see: an entity or session left behind under a name
  // outside `names` would still change its count.
  for (const char* key : {"domain_count", "domain_node_count", "entity_count", "session_count", "salience_count"}) {
    out[std::string("stat:") + key] = {stats[key].dump()};
  }
  return out;
}

// Runs 400 random graph operations with the layer attached, then requires the same read models as
// a layer rebuilt once at the end. A hook that misses a change, or applies it twice, shows up as a
// difference.
TEST(ProjectionLayerGraphTest, HooksKeepTheLayerEqualToARebuildThroughRandomChanges) {
  FakeClock clock;
  auto storage = std::make_shared<FakeGraphStorage>();
  MemoryGraph graph;
  graph.set_graph_storage(storage);
  auto layer = std::make_shared<ProjectionLayer>(500, 60.0, 1000, 300.0, &clock);
  graph.set_projection_layer(layer);
  MaterializationReleasePolicy release(graph, {.enabled = true});

  const std::vector<std::string> names = {"Work", "work", "Home", "ml", "Bob", "alice", "S1", "s2"};
  // "S1" stays upper-case because sessions keep their case. The entity lookup folds its argument,
  // so the same probe also finds entity "s1".
  const std::set<std::string> lowered = {"work", "home", "ml", "bob", "alice", "S1", "s2"};
  // The fixed seed, with plain modulo in `pick` instead of a library distribution, makes the same
  // build repeat the same steps.
  std::mt19937 rng(11);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto random_node = [&](const std::string& id) {
    std::vector<std::string> domains, entities;
    // Draws zero to two names, possibly repeated or differing just in case, such as "Work" and
    // "work", which have to end up as one key.
    for (int i = static_cast<int>(pick(3)); i > 0; --i) domains.push_back(names[pick(names.size())]);
    for (int i = static_cast<int>(pick(3)); i > 0; --i) entities.push_back(names[pick(names.size())]);
    std::optional<std::string> session;
    // Two nodes in three get a session, either "S1" or "s2"; the rest have none.
    if (pick(3) != 0) session = names[6 + pick(2)];
    return ctx_node(id, domains, entities, session, static_cast<double>(pick(10)) / 10);
  };
  std::vector<std::string> ids;
  for (int step = 0; step < 400; ++step) {
    // With no nodes left the step must add one, because `pick(0)` would take a remainder by zero.
    const std::size_t op = ids.empty() ? 0 : pick(6);
    if (op == 0) {  // add a full node, or a stored stub
      // Using the step number keeps ids unique even after removals, as on_node_added requires an
      // id that is not indexed yet.
      const std::string id = "n" + std::to_string(step);
      if (pick(2) == 0) {
        graph.add_node(random_node(id), true);
      } else {
        // The full record goes into storage before its stub enters the graph, so a later page-in
        // has something to load.
        storage->nodes[id] = random_node(id);
        graph.add_node(make_stub(id), true, false);
      }
      ids.push_back(id);
    } else if (op == 1) {  // update in place
      const auto node = graph.get_node(ids[pick(ids.size())]);
      const auto fresh = random_node(node->id);
      // The old context is overwritten before update_node runs. The node no longer tells which
      // names it was indexed under, so stale entries can come out just through the layer's own
      // per-node records.
      node->context = fresh->context;
      node->salience = fresh->salience;
      graph.update_node(node);
    } else if (op == 2) {  // remove
      const std::size_t at = pick(ids.size());
      graph.remove_node(ids[at]);
      // Keeps `ids` equal to the nodes in the graph; the later picks and the final size check
      // depend on it.
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op == 3) {  // page in
      graph.get_node(ids[pick(ids.size())]);
    } else if (op == 4) {  // persist and release what is not hot
      for (const auto& id : ids) {
        // Stubs are skipped, since storing one would replace its full record. The clone keeps
        // later in-place edits out of the stored copy. This loop must precede the release, because
        // the stored record is what a page-in reads afterwards.
        if (auto node = graph.get_node_thin(id); node && node->_materialized) storage->nodes[id] = node->clone();
      }
      graph.clear_pending_changes();
      graph.hot_cache().clear();
      release.run();
    } else {
      graph.transition_node_state(ids[pick(ids.size())], pick(2) ? NodeState::RETRACTED : NodeState::ACTIVE);
    }
  }
  // This layer is never attached to the graph, so its content comes from the rebuild alone.
  ProjectionLayer fresh(500, 60.0, 1000, 300.0, &clock);
  fresh.rebuild_from_graph(graph);
  EXPECT_EQ(read_models(*layer, lowered), read_models(fresh, lowered));
  clock.advance(301.0);
  std::map<std::string, double> incremental, rebuilt;
  // The limit is far above the 400 nodes that could exist, so no score is cut off. Keying by id
  // leaves the order of the ranking out of the comparison.
  for (const auto& [id, score] : layer->get_top_salient(100000)) incremental[id] = score;
  for (const auto& [id, score] : fresh.get_top_salient(100000)) rebuilt[id] = score;
  EXPECT_EQ(incremental, rebuilt);
  // Retracted nodes count as well: a change of state does not take a node out of the salience
  // entries.
  EXPECT_EQ(incremental.size(), ids.size());
}

// ---- Session bundles ---------------------------------------------------------------

// Node lookup over a map; counts calls.
class MapLookup : public NodeLookup {
 public:
  std::map<std::string, NodePtr> nodes;
  int calls = 0;
  NodePtr get_node(std::string_view id) override {
    // The counter lets a test show that a cached bundle is served without any lookup.
    ++calls;
    auto it = nodes.find(std::string(id));
    return it == nodes.end() ? nullptr : it->second;
  }
};

TEST(SessionBundleTest, SortsMembersIntoRolesByTagsClassAndKind) {
  struct Member {
    std::string id;
    std::vector<std::string> entities;
    EpistemicClassification cls;
    MemoryKind kind;
    NodeState state;
  };
  const auto FACT = EpistemicClassification::FACT;
  const auto ASSUME = EpistemicClassification::ASSUMPTION;
  const auto SEM = MemoryKind::SEMANTIC;
  const auto EPI = MemoryKind::EPISODIC;
  // Each member isolates one condition. "capital-chain" has the right tag but "Chain:7", and the
  // chain prefix is matched with its case, so it is no anchor. "principle-assumed" has a tag
  // without the FACT class and "fact-untagged" the class without a tag, so neither is a decision.
  // The states vary to show that, of those listed, just RETRACTED excludes a node.
  const Member members[] = {
      {"intuition-decision", {"Architectural_Intuition", "Decision"}, FACT, EPI, NodeState::ACTIVE},
      {"anchor", {"Reasoning_Chain", "chain:42"}, ASSUME, SEM, NodeState::PENDING},
      {"capital-chain", {"reasoning_chain", "Chain:7"}, ASSUME, SEM, NodeState::ACTIVE},
      {"no-chain", {"reasoning_chain"}, ASSUME, SEM, NodeState::QUARANTINED},
      {"principle-assumed", {"principle"}, ASSUME, SEM, NodeState::DECAYED},
      {"fact-untagged", {"other"}, FACT, SEM, NodeState::HISTORICAL},
      {"retracted", {"decision"}, FACT, EPI, NodeState::RETRACTED},
      {"gone", {"decision"}, FACT, EPI, NodeState::ACTIVE},
  };
  ProjectionLayer layer;
  MapLookup graph;
  for (const auto& m : members) {
    auto node = ctx_node(m.id, {}, m.entities, "s");
    node->epistemic.classification = m.cls;
    node->memory_kind = m.kind;
    node->state = m.state;
    layer.on_node_added(node);
    // "gone" is indexed by the layer but unknown to the lookup. The build gets null for it and has
    // to leave it out.
    if (m.id != "gone") graph.nodes[m.id] = node;
  }
  const auto bundle = layer.get_session_bundle("s", graph);
  EXPECT_EQ(bundle->session_id, "s");
  EXPECT_EQ(sorted(bundle->all_node_ids), (Ids{"intuition-decision", "anchor", "capital-chain", "no-chain",
                                               "principle-assumed", "fact-untagged"}));
  // One node may fill several roles: this one is also in the decision and episodic lists below.
  // Its capitalised tags show that role tags ignore case.
  EXPECT_EQ(bundle->intuition_ids, std::vector<std::string>{"intuition-decision"});
  EXPECT_EQ(bundle->chain_anchor_ids, std::vector<std::string>{"anchor"});
  EXPECT_EQ(bundle->decision_ids, std::vector<std::string>{"intuition-decision"});
  EXPECT_EQ(bundle->episodic_ids, std::vector<std::string>{"intuition-decision"});

  // A hit is the very object, without a lookup; adding a member drops it.
  const int calls = graph.calls;
  EXPECT_EQ(layer.get_session_bundle("s", graph).get(), bundle.get());
  EXPECT_EQ(graph.calls, calls);
  const auto other = layer.get_session_bundle("t", graph);  // not indexed: empty, cached
  EXPECT_TRUE(other->all_node_ids.empty());
  layer.on_node_added(ctx_node("new", {}, {}, "s"));
  // `bundle` still owns the old object, so its address can't be reused and the inequality proves a
  // new build. Session "t" keeps its bundle, as the added node belongs to "s".
  EXPECT_NE(layer.get_session_bundle("s", graph).get(), bundle.get());
  EXPECT_EQ(layer.get_session_bundle("t", graph).get(), other.get());
}

TEST(SessionBundleTest, TheCacheKeepsTheMostRecentlyUsedBundles) {
  MapLookup graph;
  {
    // With capacity 0 each bundle is evicted as soon as it is stored, yet the caller still
    // receives it.
    ProjectionLayer layer(0);
    const auto first = layer.get_session_bundle("a", graph);
    EXPECT_NE(layer.get_session_bundle("a", graph).get(), first.get());
    EXPECT_EQ(layer.stats()["session_bundle_cached"], 0);
  }
  ProjectionLayer layer;
  const auto s0 = layer.get_session_bundle("s0", graph);
  const auto s1 = layer.get_session_bundle("s1", graph);
  // Together with s0 and s1 this fills the default capacity of 500 exactly, without an eviction.
  for (int i = 2; i < 500; ++i) layer.get_session_bundle("s" + std::to_string(i), graph);
  layer.get_session_bundle("s0", graph);   // used: now the newest
  layer.get_session_bundle("s500", graph);  // the 501st drops the least recently used, s1
  EXPECT_EQ(layer.get_session_bundle("s0", graph).get(), s0.get());
  EXPECT_NE(layer.get_session_bundle("s1", graph).get(), s1.get());
}

TEST(SessionBundleTest, PrefixTakesTheSessionAndLetterSuffixesOnly) {
  ProjectionLayer layer;
  int n = 0;
  // The accented letter counts as a letter, so that session is taken. A digit, hyphen, underscore
  // or space after the prefix rules a session out.
  for (const char* session : {"s12", "s12a", "s12bc", "s12\u00e9", "s123", "s12-a", "s12_b", "s1", "s12 x", "x12"}) {
    layer.on_node_added(ctx_node("n" + std::to_string(n++), {}, {}, session));
  }
  const auto taken = layer.session_ids_with_prefix("s12");
  EXPECT_EQ(sorted(taken), (Ids{"s12", "s12a", "s12bc", "s12\u00e9"}));
  EXPECT_TRUE(layer.session_ids_with_prefix("q").empty());
  // "n1" was the sole node of "s12a", so removing it also removes the session id from the prefix
  // search.
  layer.on_node_full_remove("n1");
  EXPECT_FALSE(layer.session_ids_with_prefix("s12").contains("s12a"));
}

// ---- Activation cache and salience --------------------------------------------------

TEST(ActivationCacheTest, ServesUntilTheTimeToLiveAndEvictsTheLeastRecentlyUsed) {
  FakeClock clock;
  ProjectionLayer layer(500, 60.0, 3, 300.0, &clock);
  auto value = std::make_shared<std::string>("result");
  layer.cache_activation("k", value);
  clock.advance(60.0);
  EXPECT_EQ(layer.get_cached_activation("k").get(), value.get());  // an age equal to the TTL is served
  // The age is now 60.000001 s, just past the limit. The next lookup removes the entry and the one
  // after finds nothing, which makes two misses beside the one hit.
  clock.advance(0.000001);
  EXPECT_EQ(layer.get_cached_activation("k"), nullptr);
  EXPECT_EQ(layer.get_cached_activation("k"), nullptr);
  EXPECT_EQ(layer.stats()["activation_hits"], 1);
  EXPECT_EQ(layer.stats()["activation_misses"], 2);
  EXPECT_EQ(layer.stats()["activation_cache_size"], 0);

  for (const char* key : {"a", "b", "c"}) layer.cache_activation(key, std::make_shared<int>(1));
  // Reading moves "a" to the recent end, leaving b, c, a from oldest to newest. Storing "d" in the
  // full cache of three therefore evicts "b".
  layer.get_cached_activation("a");                // a is used
  layer.cache_activation("d", std::make_shared<int>(2));  // drops b
  EXPECT_NE(layer.get_cached_activation("a"), nullptr);
  EXPECT_EQ(layer.get_cached_activation("b"), nullptr);
  layer.cache_activation("a", std::make_shared<int>(3));  // replacing evicts nothing
  EXPECT_EQ(layer.stats()["activation_cache_size"], 3);
  EXPECT_EQ(layer.invalidate_activations(), 3);
  EXPECT_EQ(layer.invalidate_activations(), 0);

  ProjectionLayer none(500, 60.0, 0, 300.0, &clock);
  none.cache_activation("k", value);
  EXPECT_EQ(none.stats()["activation_cache_size"], 0);
}

TEST(ActivationCacheTest, EmbeddingHashIsSixteenHexDigitsOfTheFloat32Bytes) {
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(std::vector<double>{}), "e3b0c44298fc1c14");
  const std::vector<double> precise = {0.1, -2.5, 1e-3};
  // As doubles these differ from `precise`, since 0.1 and 1e-3 are not exact in 32 bits. The
  // hashes agree because each value is narrowed to a float first.
  const std::vector<double> rounded = {static_cast<float>(0.1), -2.5, static_cast<float>(1e-3)};
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(precise), ProjectionLayer::compute_embedding_hash(rounded));
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(precise),
            ProjectionLayer::compute_embedding_hash(std::vector<float>{0.1f, -2.5f, 1e-3f}));
  const float one = 1.0f;
  // 1.0f has the bit pattern 0x3f800000, so its little-endian bytes are 00 00 80 3f. The explicit
  // length of 4 is needed because the literal starts with a zero byte, where a plain conversion
  // would stop.
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(std::vector<float>{one}),
            sha256_hex(std::string("\x00\x00\x80\x3f", 4)).substr(0, 16));
}

TEST(SalienceTest, ARankingIsRebuiltOnlyAfterItsIntervalOrWhenEmpty) {
  FakeClock clock;
  clock.advance(1000.0);
  ProjectionLayer layer(500, 60.0, 1000, 300.0, &clock);
  EXPECT_TRUE(layer.get_top_salient().empty());
  layer.update_salience("a", 0.5);  // set while empty: shows at once
  // This read sorts the ranking at clock 1000, and the 300 s interval is counted from here.
  EXPECT_EQ(layer.get_top_salient(), (std::vector<std::pair<std::string, double>>{{"a", 0.5}}));
  clock.advance(10.0);
  layer.update_salience("b", 0.9);
  layer.update_salience("c", 0.5);
  // A NaN compares false with every number, so sorting with a plain comparison would have no valid
  // order. The layer has to rank it explicitly.
  layer.update_salience("n", std::nan(""));
  EXPECT_EQ(layer.get_top_salient().size(), 1u);  // stale, younger than the interval
  clock.advance(289.0);
  // The clock stands at 1299, 299 s after the rebuild, so the old one-entry ranking is still
  // served.
  EXPECT_EQ(layer.get_top_salient().size(), 1u);
  // At 1300 the elapsed time equals the interval, which is enough for a rebuild.
  clock.advance(1.0);  // 300 s after the rebuild
  const auto top = layer.get_top_salient();
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].first, "b");
  EXPECT_EQ(top[1].first, "c");  // equal scores: the greater id first
  EXPECT_EQ(top[2].first, "a");
  EXPECT_EQ(top[3].first, "n");  // NaN last
  EXPECT_TRUE(layer.get_top_salient(0).empty());
  EXPECT_EQ(layer.get_top_salient(2).size(), 2u);
  clock.advance(10000.0);  // current: no rebuild however long
  // The rebuild cleared the mark and no score has changed since. Passing time alone does not make
  // a ranking stale.
  EXPECT_EQ(layer.stats()["salience_dirty"], false);
}

}  // namespace
}  // namespace vorna::core
