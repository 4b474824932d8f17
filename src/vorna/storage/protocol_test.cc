/*
 * Runs the storage contract against two in-memory backends: one that stores nothing, to pin the
 * inherited defaults, and one holding ordered lists, to watch the calls that the shared algorithms
 * make. Tests put nodes and edges straight into the list backend's public vectors, load, export or
 * import them, and compare the result and the recorded calls with exact expectations. Results
 * follow the insertion order of those vectors, so reordering seed data changes what is expected.
 * The demand-paged tests share one fake clock between the node times and the boot, which makes the
 * recency window exact and the logged durations 0.00s.
 */
#include "vorna/storage/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/record.h"
#include "vorna/storage/json_backend.h"

namespace vorna::storage {
namespace {

using core::MemoryEdge;
using vorna::testing::read_file;
using vorna::testing::TempDir;
using vorna::testing::write_file;

// A backend with only the required operations.
class MinimalBackend : public StorageBackend {
 public:
  // Counts attempts, not successes: close() raises it before it may throw.
  int closes = 0;
  bool fail_close = false;
  bool save_node(const NodePtr&) override { return true; }
  NodePtr load_node(const std::string&) override { return nullptr; }
  bool delete_node(const std::string&) override { return false; }
  bool node_exists(const std::string&) override { return false; }
  std::vector<NodePtr> load_all_nodes() override { return {}; }
  std::int64_t count_nodes() override { return 0; }
  bool save_edge(const EdgePtr&) override { return true; }
  EdgePtr load_edge(const std::string&) override { return nullptr; }
  bool delete_edge(const std::string&) override { return false; }
  bool edge_exists(const std::string&) override { return false; }
  std::vector<EdgePtr> load_all_edges() override { return {}; }
  std::vector<EdgePtr> load_edges_for_node(const std::string&) override { return {}; }
  std::int64_t count_edges() override { return 0; }
  // Answers 0 whatever it is given, in line with a store that keeps nothing; count_nodes() and
  // load_all_nodes() agree with it.
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>&) override { return 0; }
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>&) override { return 0; }
  bool clear_all() override { return true; }
  StorageMetadata get_metadata() override {
    StorageMetadata meta;
    meta.backend_type = "json";
    return meta;
  }
  // The count goes up before the throw, so a test can tell a close that failed from one that was
  // never called.
  void close() override {
    ++closes;
    if (fail_close) throw std::runtime_error("close failed");
  }
};

// A store in two ordered lists, implementing only the required operations,
// with hooks to watch and break the calls the algorithms make.
class ListBackend : public StorageBackend {
 public:
  // Insertion order is the order every load returns. Tests assign to this directly, which leaves
  // bulk_node_sizes untouched, so that list then holds only what the code under test wrote.
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
  std::vector<std::vector<std::string>> batch_calls;  // ids of each load_nodes_batch
  // One element for each record_tombstones call, holding all its entries, so both the number of
  // calls and their grouping can be checked.
  std::vector<std::vector<TombstoneEntry>> tombstone_calls;
  bool fail_tombstones = false;
  bool fail_clear = false;
  bool fail_index_rows = false;
  bool fail_index_rows_foreign = false;  // with something that is no std::exception
  // Counts refused clears too, so 0 means that clear_all() was never reached.
  int clears = 0;
  // The list length of each bulk save, empty lists included: {} means that no save was tried, {0}
  // that one was made with nothing in it.
  std::vector<std::size_t> bulk_node_sizes;
  std::vector<std::size_t> bulk_edge_sizes;

  // Goes through the bulk form, so a single save also leaves a 1 in bulk_node_sizes and replaces a
  // node of the same id.
  bool save_node(const NodePtr& node) override { return save_nodes_bulk({node}) == 1; }
  NodePtr load_node(const std::string& id) override {
    for (const auto& n : nodes) {
      if (n->id == id) return n;
    }
    return nullptr;
  }
  bool delete_node(const std::string& id) override { return std::erase_if(nodes, [&](auto& n) { return n->id == id; }) > 0; }
  bool node_exists(const std::string& id) override { return load_node(id) != nullptr; }
  // Copies the list but not the nodes: the pointers are shared, so a change made through a loaded
  // node is also seen in the store.
  std::vector<NodePtr> load_all_nodes() override { return nodes; }
  std::int64_t count_nodes() override { return static_cast<std::int64_t>(nodes.size()); }
  bool save_edge(const EdgePtr& edge) override { return save_edges_bulk({edge}) == 1; }
  EdgePtr load_edge(const std::string& id) override {
    for (const auto& e : edges) {
      if (e->id == id) return e;
    }
    return nullptr;
  }
  bool delete_edge(const std::string& id) override { return std::erase_if(edges, [&](auto& e) { return e->id == id; }) > 0; }
  bool edge_exists(const std::string& id) override { return load_edge(id) != nullptr; }
  std::vector<EdgePtr> load_all_edges() override { return edges; }
  std::vector<EdgePtr> load_edges_for_node(const std::string& id) override {
    std::vector<EdgePtr> out;
    for (const auto& e : edges) {
      // Matches either end, and the || adds an edge from a node to itself only once.
      if (e->source_node == id || e->target_node == id) out.push_back(e);
    }
    return out;
  }
  std::int64_t count_edges() override { return static_cast<std::int64_t>(edges.size()); }
  // Saves by id: a held node with the same id is erased before the new one is appended, so ids
  // stay unique and a replaced node moves to the end. The answer is the length of the list given,
  // so an id listed twice counts as two even though one node remains.
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>& list) override {
    bulk_node_sizes.push_back(list.size());
    for (const auto& n : list) {
      std::erase_if(nodes, [&](auto& held) { return held->id == n->id; });
      nodes.push_back(n);
    }
    return static_cast<std::int64_t>(list.size());
  }
  // Follows the same replace-and-append rule as the nodes. Whether the two end nodes exist is not
  // checked, which lets tests store edges that point at nothing.
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>& list) override {
    bulk_edge_sizes.push_back(list.size());
    for (const auto& e : list) {
      std::erase_if(edges, [&](auto& held) { return held->id == e->id; });
      edges.push_back(e);
    }
    return static_cast<std::int64_t>(list.size());
  }
  bool clear_all() override {
    ++clears;
    // Leaves before either list is touched, so a refused clear loses nothing.
    if (fail_clear) return false;
    nodes.clear();
    edges.clear();
    return true;
  }
  StorageMetadata get_metadata() override {
    StorageMetadata meta;
    meta.backend_type = "list";
    // Differs from the "1.0.0" that StorageMetadata starts with, so an export that shows this
    // value must have asked the backend for it.
    meta.version = "9.9.9";
    return meta;
  }
  void close() override {}

  // Watched and breakable forms of three defaults.
  NodeBatch load_nodes_batch(const std::vector<std::string>& ids) override {
    // Notes the ids as asked, before the default drops repeats or missing ones, then lets the
    // default do the real fetch.
    batch_calls.push_back(ids);
    return StorageBackend::load_nodes_batch(ids);
  }
  std::int64_t record_tombstones(const std::vector<TombstoneEntry>& entries) override {
    // Recorded before the failure switch is read, so an attempt that throws is still visible.
    tombstone_calls.push_back(entries);
    if (fail_tombstones) throw std::runtime_error("disk full");
    return static_cast<std::int64_t>(entries.size());
  }
  // Two ways to fail: a std::exception, and a plain int that a handler for std::exception does not
  // catch. With neither switch set, the inherited default answers.
  RowCursorPtr<IndexFieldRow> iter_node_index_fields(const WalkOptions& options) override {
    if (fail_index_rows) throw std::runtime_error("index rows unreadable");
    if (fail_index_rows_foreign) throw 7;
    return StorageBackend::iter_node_index_fields(options);
  }
};

// Builds a node through the engine's node class. The extra keys are written last, so they win over
// the defaults: an extra "state" replaces "active".
NodePtr make_node(const std::string& id, const std::string& content, Json extra = Json::object()) {
  Json values = {{"id", id}, {"content", content}, {"state", "active"}};
  for (auto& [key, value] : extra.items()) values[key] = value;
  return core::get_node_class().create(values);
}

// The id is set after construction so that tests can name edges and look them up by a known id.
EdgePtr make_edge(const std::string& id, const std::string& source, const std::string& target) {
  auto edge = std::make_shared<MemoryEdge>(source, target);
  edge->id = id;
  return edge;
}

std::vector<std::string> ids_of(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->id);
  return out;
}

// ---- contract defaults and scoped use ----

TEST(StorageContractTest, DefaultsAnswerNothingWasStored) {
  MinimalBackend b;
  // Optional write operations must have a default that reports 0 or false instead of throwing, so
  // a caller can tell that nothing was stored.
  EXPECT_EQ(b.batch_update_counters({{"n", 1, "t"}}), 0);
  EXPECT_FALSE(b.staging_enqueue("t", 0, 0, "{}", "now"));
  EXPECT_TRUE(b.staging_drain().empty());
  EXPECT_EQ(b.staging_count(), 0);
  EXPECT_EQ(b.staging_clear(), 0);
  EXPECT_TRUE(b.get_recent_node_ids().empty());
  // Having nothing to compact counts as success, so this default is true while the write defaults
  // are 0 or false.
  EXPECT_TRUE(b.vacuum());
  EXPECT_EQ(b.record_tombstones({{"n", "t"}}), 0);
  // The second argument is optional: a given text and std::nullopt must both be accepted, and both
  // restore nothing here.
  EXPECT_EQ(b.restore_tombstones({{"n", "t"}}, std::string("t")), 0);
  EXPECT_EQ(b.restore_tombstones({}, std::nullopt), 0);
  EXPECT_TRUE(b.load_tombstones().empty());
  EXPECT_EQ(b.drop_tombstones({"n"}), 0);
  EXPECT_EQ(b.tombstone_coverage_start(), std::nullopt);
  EXPECT_EQ(b.update_embeddings_bulk({{"n", {1.0f}}}), 0);
  // The cursor itself must exist even with no rows, since it is dereferenced at once; the end is
  // told by an empty optional, not by a null cursor.
  EXPECT_EQ(b.iter_node_index_fields()->next(), std::nullopt);
  EXPECT_TRUE(b.load_nodes_batch({"a", "b"}).empty());
  EXPECT_TRUE(b.load_node_stubs().empty());
  EXPECT_EQ(b.iter_node_stubs()->next(), std::nullopt);
  EXPECT_EQ(b.load_node_embeddings()->next(), std::nullopt);
  EXPECT_TRUE(b.search_nodes_by_content("").empty());
  EXPECT_TRUE(b.search_nodes_by_domain("x").empty());
  // This backend lives on the stack, so the demand-paged load has to work for a store that no
  // shared_ptr owns.
  auto graph = b.load_graph_demand_paged();
  EXPECT_EQ(graph->node_count(), 0u);
  EXPECT_EQ(graph->edge_count(), 0u);
}

TEST(StorageContractTest, ScopedUseClosesOnceAndKeepsTheError) {
  MinimalBackend b;
  // Comparing addresses shows two things at once: the body gets the very backend passed in, not a
  // copy, and its return value is handed back to the caller.
  EXPECT_EQ(use_scoped(b, [&](StorageBackend& in) { return &in; }), &b);
  EXPECT_EQ(b.closes, 1);

  // The backend is closed although the body threw, and the body's exception keeps its type on the
  // way out.
  EXPECT_THROW(use_scoped(b, [](StorageBackend&) { throw std::invalid_argument("body"); }), std::invalid_argument);
  EXPECT_EQ(b.closes, 2);

  // Here the body succeeds and only the close fails. The error has to reach the caller, since a
  // store may first learn at close that its data was not written.
  b.fail_close = true;
  try {
    use_scoped(b, [](StorageBackend&) {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "close failed");
  }
  EXPECT_EQ(b.closes, 3);
}

TEST(StorageContractTest, AFailingCloseReplacesTheBodysError) {
  MinimalBackend b;
  b.fail_close = true;
  try {
    with_backend(b, [](StorageBackend&) { throw std::invalid_argument("body"); });
    FAIL();
  } catch (const std::invalid_argument&) {
    // std::invalid_argument is a logic_error and not a runtime_error, so the two handlers cannot
    // take each other's exception and this one is reached only if the body's error survived.
    FAIL() << "the close error must take the place of the body's";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "close failed");
  }
  EXPECT_EQ(b.closes, 1);
}

TEST(StorageContractTest, MetadataDictHasEveryKeyInOrder) {
  StorageMetadata meta;
  meta.backend_type = "sqlite";
  // Comparing the dumped text pins the key order as well as the values. Unset times are written as
  // null and not left out.
  EXPECT_EQ(json_dump(meta.to_dict()),
            "{\"backend_type\": \"sqlite\", \"path\": null, \"node_count\": 0, \"edge_count\": 0, "
            "\"created_at\": null, \"last_modified\": null, \"version\": \"1.0.0\", \"extra\": {}}");
  meta.created_at = Timestamp::from_micros(1767225600000000);
  // A quarter of a second past the first stamp: whole seconds print without a fraction, while
  // 250000 microseconds print as .250000.
  meta.last_modified = Timestamp::from_micros(1767225600250000);
  auto d = meta.to_dict();
  EXPECT_EQ(d["created_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(d["last_modified"], "2026-01-01T00:00:00.250000+00:00");
}

// ---- stubs, embeddings, index fields ----

TEST(NodeStubTest, DefaultStubCarriesTheEighteenKeysInOrder) {
  ListBackend b;
  auto plain = make_node("plain", "plain content here");
  // Sets each optional property that the plain node leaves unset, so the pair covers both answers
  // for the flags and for the cluster.
  auto marked = make_node("marked", "marked content here",
                          {{"is_gateway", true}, {"significant", true}, {"spec", {{"kind", "goal"}}},
                           {"cluster_id", "c1"}});
  b.nodes = {plain, marked};
  auto stubs = b.load_node_stubs();
  ASSERT_EQ(stubs.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [key, value] : stubs[0].items()) keys.push_back(key);
  // The whole list is compared, order included. A key added to the stub or moved within it has to
  // be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "memory_kind", "epistemic_classification", "state",
                                            "created_at", "accessibility", "salience_score", "cluster_id",
                                            "is_gateway", "last_accessed", "access_count", "superseded_by",
                                            "supersedes", "significant", "decay_resistance", "has_spec",
                                            "sensitivity"}));
  EXPECT_EQ(stubs[0]["id"], "plain");
  EXPECT_EQ(stubs[0]["state"], "active");
  // Flags appear in a stub as the numbers 0 and 1, although the node was given true.
  EXPECT_EQ(stubs[0]["is_gateway"], 0);
  EXPECT_EQ(stubs[0]["significant"], 0);
  EXPECT_EQ(stubs[0]["has_spec"], 0);
  // An unset cluster keeps its key with a null value, so all stubs have the same shape.
  EXPECT_TRUE(stubs[0]["cluster_id"].is_null());
  EXPECT_EQ(stubs[0]["last_accessed"], format_iso(plain->temporal.last_accessed));
  EXPECT_EQ(stubs[1]["is_gateway"], 1);
  EXPECT_EQ(stubs[1]["significant"], 1);
  EXPECT_EQ(stubs[1]["has_spec"], 1);
  EXPECT_EQ(stubs[1]["cluster_id"], "c1");

  // A stub rebuilds into an unmaterialized node with the same identity.
  auto rebuilt = core::get_node_class().from_stub(stubs[1]);
  EXPECT_FALSE(rebuilt->is_materialized());
  EXPECT_EQ(rebuilt->id, "marked");
  // The stub holds the time as text, so this also shows that formatting and parsing it loses
  // nothing.
  EXPECT_EQ(rebuilt->temporal.last_accessed, marked->temporal.last_accessed);

  auto cursor = b.iter_node_stubs();
  EXPECT_EQ((*cursor->next())["id"], "plain");
  EXPECT_EQ((*cursor->next())["id"], "marked");
  // The cursor yields the same stubs in the same order as the list form, then an empty optional
  // once they run out.
  EXPECT_EQ(cursor->next(), std::nullopt);
}

TEST(NodeStubTest, EmbeddingsSkipNodesWithoutOne) {
  ListBackend b;
  auto with = make_node("with", "embedded one");
  // Both values are exact in binary floating point, so the vector can be compared with == after
  // the read.
  with->content_embedding = std::vector<float>{0.25f, -1.0f};
  b.nodes = {make_node("without", "no vector"), with};
  auto cursor = b.load_node_embeddings();
  auto first = cursor->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "with");
  EXPECT_EQ(first->second, (std::vector<float>{0.25f, -1.0f}));
  EXPECT_EQ(cursor->next(), std::nullopt);
}

TEST(HarvestIndexFieldsTest, ReadsDomainsProjectAndFingerprint) {
  // Ten characters is the shortest content that gets a fingerprint; the nine-character case below
  // gets none.
  const std::string ten = "abcdefghij";
  struct Case {
    const char* name;
    Json payload;
    HarvestedIndexFields expected;
  };
  // An empty text, 0 or an empty list as domain gives no domains, but inside a list each element
  // becomes text: null turns into "None" and true into "True". The fingerprint is the MD5 of the
  // content after blanks are stripped, U+3000 included. "[ENCRYPTED]" is 11 characters once
  // stripped, long enough by length alone, so it is refused by its value. Payloads of the wrong
  // shape give empty fields and no error.
  const std::vector<Case> cases = {
      {"single text domain", {{"context", {{"domain", "work"}}}}, {{"work"}, std::nullopt, std::nullopt}},
      {"list of domains in order", {{"context", {{"domain", {"b", "a"}}}}}, {{"b", "a"}, std::nullopt, std::nullopt}},
      {"non-text elements as text", {{"context", {{"domain", {1, nullptr, true}}}}},
       {{"1", "None", "True"}, std::nullopt, std::nullopt}},
      {"empty list", {{"context", {{"domain", Json::array()}}}}, {{}, std::nullopt, std::nullopt}},
      {"empty text", {{"context", {{"domain", ""}}}}, {{}, std::nullopt, std::nullopt}},
      {"zero", {{"context", {{"domain", 0}}}}, {{}, std::nullopt, std::nullopt}},
      {"context not a map", {{"context", "work"}}, {{}, std::nullopt, std::nullopt}},
      {"project", {{"provenance", {{"source_project", "vorna"}}}}, {{}, "vorna", std::nullopt}},
      {"empty project", {{"provenance", {{"source_project", ""}}}}, {{}, std::nullopt, std::nullopt}},
      {"provenance not a map", {{"provenance", Json::array({"x"})}}, {{}, std::nullopt, std::nullopt}},
      {"ten characters", {{"content", ten}}, {{}, std::nullopt, md5_hex(ten)}},
      {"blanks around are stripped", {{"content", " \t" + ten + "\n\u3000"}}, {{}, std::nullopt, md5_hex(ten)}},
      {"nine characters", {{"content", "abcdefghi"}}, {{}, std::nullopt, std::nullopt}},
      {"ten code points of non-ASCII", {{"content", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}},
       {{}, std::nullopt, md5_hex("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")}},
      {"sentinel with blanks", {{"content", "  [ENCRYPTED]  "}}, {{}, std::nullopt, std::nullopt}},
      {"content not text", {{"content", 12345678901}}, {{}, std::nullopt, std::nullopt}},
      {"not a map at all", Json::array({1, 2}), {{}, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Adds the case name and payload to a failure message, since all cases share the same three
    // expectations.
    SCOPED_TRACE(std::string(c.name) + " " + json_dump(c.payload));
    const auto got = harvest_index_fields(c.payload);
    EXPECT_EQ(got.domains, c.expected.domains);
    EXPECT_EQ(got.source_project, c.expected.source_project);
    EXPECT_EQ(got.content_fingerprint, c.expected.content_fingerprint);
  }
}

// ---- searches and tombstones ----

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nodes differ just enough to catch a loose match: "Work" differs from "work" by case,
    // "workshop" contains it, and the capital E with an accent needs Unicode lower-casing. Results
    // come back in this order.
    b.nodes = {make_node("a", "The Quick fox", {{"context", {{"domain", {"work", "home"}}}}}),
               make_node("b", "quickly now", {{"context", {{"domain", {"Work"}}}}}),
               make_node("c", "nothing here", {{"context", {{"domain", {"workshop"}}}}}),
               make_node("d", "\u00c9COLE QUICK", {{"context", {{"domain", {"work"}}}}})};
  }
  ListBackend b;
};

TEST_F(SearchTest, ContentSearchIgnoresCaseAndAppliesTheLimitAfterEachAppend) {
  struct Case {
    std::string query;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // The limit is tested after a hit has been added, so a limit of 0 still returns one node: "a" is
  // appended, 1 is not below 0, and the search stops. An empty query matches every node, so with a
  // limit of 3 it returns the first three.
  const std::vector<Case> cases = {
      {"qUiCk", 100, {"a", "b", "d"}},
      {"quick", 2, {"a", "b"}},
      {"quick", 0, {"a"}},
      {"", 3, {"a", "b", "c"}},
      {"\u00e9cole", 100, {"d"}},  // full Unicode lower-casing, not ASCII only
      {"absent", 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + std::to_string(c.limit));
    EXPECT_EQ(ids_of(b.search_nodes_by_content(c.query, c.limit)), c.expected);
  }
}

TEST_F(SearchTest, DomainSearchMatchesWholeTextExactly) {
  // "Work" in b and "workshop" in c are both passed over: unlike the content search, this one
  // respects case and needs the whole domain to be equal.
  EXPECT_EQ(ids_of(b.search_nodes_by_domain("work")), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(ids_of(b.search_nodes_by_domain("work", 1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids_of(b.search_nodes_by_domain("home")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(b.search_nodes_by_domain("wor").empty());
  EXPECT_TRUE(b.search_nodes_by_domain("WORK").empty());
}

TEST(ForgetTombstonesTest, StampsEveryIdWithOneTime) {
  ListBackend b;
  FakeClock clock(Timestamp::from_micros(1767225600123456));
  // The backend answers with the number of entries it got, so 3 shows that the repeated "x" is
  // passed on and not merged.
  EXPECT_EQ(record_forget_tombstones(&b, {"x", "y", "x"}, &clock), 3);
  ASSERT_EQ(b.tombstone_calls.size(), 1u);
  const std::string at = "2026-01-01T00:00:00.123456+00:00";
  // All entries arrive in one call, in the order given, with the same microsecond stamp.
  EXPECT_EQ(b.tombstone_calls[0], (std::vector<TombstoneEntry>{{"x", at}, {"y", at}, {"x", at}}));
}

TEST(ForgetTombstonesTest, NothingToRecordCallsNothing) {
  ListBackend b;
  LogCapture logs;
  // A missing backend and an empty id list both end early, with no backend call and no warning, so
  // callers need not test for them.
  EXPECT_EQ(record_forget_tombstones(nullptr, {"x"}), 0);
  EXPECT_EQ(record_forget_tombstones(&b, {}), 0);
  EXPECT_TRUE(b.tombstone_calls.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST(ForgetTombstonesTest, AFailedWriteIsOneWarningAndZero) {
  ListBackend b;
  b.fail_tombstones = true;
  LogCapture logs;
  // The exception stops here: the caller gets 0 and can carry on, because the nodes are already
  // erased and a missing tombstone must not turn that into a failure.
  EXPECT_EQ(record_forget_tombstones(&b, {"x", "y"}), 0);
  auto lines = logs.records();
  // One line covers the whole batch and gives the number of ids, rather than one line for each id.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].logger, "vorna.storage.protocol");
  EXPECT_EQ(lines[0].level, "WARNING");
  EXPECT_TRUE(starts_with(lines[0].message,
                          "forget: tombstone write failed for 2 id(s); the erasure stands but an export cannot say "
                          "it was deliberate"));
}

// ---- whole-graph load and save, batch fetch ----

TEST(WholeGraphTest, LoadKeepsAdmittedNodesAndEdgesWithBothEnds) {
  ListBackend b;
  const std::string text = "the same remembered content";
  // "dup" equals "first" once the blanks around it are gone and has the same domain, so it is not
  // admitted. "other-domain" has the same text but is kept, because the domain counts in the
  // comparison.
  b.nodes = {make_node("first", text, {{"context", {{"domain", {"x"}}}}}),
             make_node("dup", "  " + text + " ", {{"context", {{"domain", {"x"}}}}}),
             make_node("other-domain", text, {{"context", {{"domain", {"y"}}}}})};
  // Only e1 has both ends in the graph. e2 starts at the refused duplicate and e3 ends at an id
  // that was never stored; both are dropped.
  b.edges = {make_edge("e1", "first", "other-domain"), make_edge("e2", "dup", "first"),
             make_edge("e3", "first", "gone")};
  LogCapture logs;
  auto graph = b.load_graph();
  EXPECT_EQ(graph->node_ids(), (std::vector<std::string>{"first", "other-domain"}));
  ASSERT_EQ(graph->edge_count(), 1u);
  EXPECT_TRUE(graph->has_edge("e1"));
  EXPECT_TRUE(graph->has_pending_changes());  // the adds are left recorded
  // An edge with a missing end is dropped without a log line.
  EXPECT_FALSE(logs.contains("e3"));
}

TEST(WholeGraphTest, EmptyStoreGivesAnEmptyGraphWithoutChanges) {
  ListBackend b;
  auto graph = b.load_graph();
  EXPECT_EQ(graph->node_count(), 0u);
  EXPECT_FALSE(graph->has_pending_changes());
  EXPECT_EQ(b.save_graph(*graph), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // Saving an empty graph still makes one bulk call for each kind, with an empty list.
  EXPECT_EQ(b.bulk_node_sizes, (std::vector<std::size_t>{0}));
  EXPECT_EQ(b.bulk_edge_sizes, (std::vector<std::size_t>{0}));
}

TEST(WholeGraphTest, SaveWritesEachKindWithOneBulkCall) {
  ListBackend source;
  source.nodes = {make_node("a", "first node text"), make_node("b", "second node text")};
  source.edges = {make_edge("e", "a", "b")};
  auto graph = source.load_graph();
  // A separate target keeps the recorded sizes to what save_graph wrote. The returned pair is
  // nodes first, then edges.
  ListBackend target;
  EXPECT_EQ(target.save_graph(*graph), (std::pair<std::int64_t, std::int64_t>{2, 1}));
  EXPECT_EQ(target.bulk_node_sizes, (std::vector<std::size_t>{2}));
  EXPECT_EQ(target.bulk_edge_sizes, (std::vector<std::size_t>{1}));
}

TEST(WholeGraphTest, BatchFetchKeepsAskedOrderOnceEach) {
  ListBackend b;
  b.nodes = {make_node("a", "aaaa"), make_node("b", "bbbb")};
  // Names the base class to reach the default directly, without the recording override. The second
  // "b" is ignored and "missing" is left out rather than paired with a null node, so the result
  // can be shorter than the request.
  auto batch = b.StorageBackend::load_nodes_batch({"b", "missing", "a", "b"});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].first, "b");
  EXPECT_EQ(batch[1].first, "a");
  EXPECT_TRUE(b.StorageBackend::load_nodes_batch({}).empty());
}

// p superseded by b1, b2 and b3 in turn, then b3 forgotten: p is active
// again while b1 and b2 still name it, a shape the graph's own operations
// make, which the live graph does not count. Loaded back, whole or
// demand-paged, it is not taken for a torn write either; a correction
// stored without its belief's retirement (c beside q) still is.
TEST(WholeGraphTest, ABranchedHistoryIsNoTornWriteWhenLoadedAndATornPairIs) {
  // Four passes: each history is loaded both whole and demand-paged, since the two loads build the
  // graph in different ways and must reach the same verdict.
  for (const bool torn : {false, true}) {
    for (const bool demand_paged : {false, true}) {
      SCOPED_TRACE(std::string(torn ? "with a torn pair" : "branched history only") +
                   (demand_paged ? ", demand-paged" : ", whole"));
      core::MemoryGraph graph;
      for (const char* id : {"p", "b1", "b2", "b3", "q", "c"}) {
        // Duplicate checking is off, so all six nodes enter the graph whatever their content.
        graph.add_node(make_node(id, std::string("content of ") + id), /*skip_dedup=*/true);
      }
      // Cloned before the supersession, because graph.supersede changes the node in place and a
      // copy taken later would already be retired.
      const NodePtr q_before = graph.get_node("q")->clone();
      for (const char* successor : {"b1", "b2", "b3"}) ASSERT_TRUE(graph.supersede("p", successor));
      if (torn) {
        ASSERT_TRUE(graph.supersede("q", "c"));
      }
      // Forgetting the latest successor makes p active again, although b1 and b2 still name it as
      // superseded.
      EXPECT_EQ(graph.forget("b3").restored_node_ids, std::vector<std::string>{"p"});
      ASSERT_EQ(graph.get_node("p")->state, core::NodeState::ACTIVE);
      ASSERT_EQ(graph.get_node("b1")->supersedes, "p");
      // Even with the torn option the live graph is consistent, since q was properly retired
      // there. The damage exists only in the copy stored below.
      EXPECT_EQ(graph.check_supersession_invariant(), std::vector<std::string>{});

      // The store gets clones, so the loaded graph shares no node object with the live one and
      // cannot pass by reading its state.
      auto store = std::make_shared<ListBackend>();
      for (const NodePtr& node : graph.all_nodes()) {
        // The write of q's retirement is lost: the store keeps q as it was.
        store->nodes.push_back(torn && node->id == "q" ? q_before : node->clone());
      }
      LogCapture logs;
      std::unique_ptr<core::MemoryGraph> loaded;
      if (demand_paged) {
        DemandPagedOptions options;
        // No node here has a spec, so without the warm-up none is paged in during the boot, and
        // the check has to work from the stubs alone.
        options.extended_warmup = false;
        loaded = store->load_graph_demand_paged(options);
      } else {
        loaded = store->load_graph();
      }
      int torn_lines = 0;
      for (const std::string& line : logs.messages("vorna.core.graph")) {
        // The graph's logger may write other lines, so only those with this phrase are counted.
        if (line.find("was loaded active beside") == std::string::npos) continue;
        ++torn_lines;
        EXPECT_EQ(line, "supersession: c was loaded active beside q, which it supersedes and which is active");
      }
      // Exactly one line for c and q, and none for b1 or b2 beside the active p.
      EXPECT_EQ(torn_lines, torn ? 1 : 0);
      EXPECT_EQ(loaded->check_supersession_invariant(),
                torn ? std::vector<std::string>{"unretired_supersessions"} : std::vector<std::string>{});
      // Six nodes were added and b3 was forgotten, which leaves five. The torn state is reported
      // but costs no node.
      EXPECT_EQ(loaded->node_count(), 5U);
    }
  }
}

// ---- demand-paged boot ----

class DemandPagedBootTest : public ::testing::Test {
 protected:
  FakeClock clock{Timestamp::from_micros(1767225600000000)};  // 2026-01-01T00:00:00Z
  std::shared_ptr<ListBackend> b = std::make_shared<ListBackend>();

  // Makes a node last accessed the given number of seconds before the fixture's clock. Creation is
  // set to the same moment, so neither time depends on when the test runs.
  NodePtr node_accessed(const std::string& id, double seconds_ago, Json extra = Json::object()) {
    auto n = make_node(id, "content of node " + id, std::move(extra));
    n->temporal.last_accessed = clock.now().plus_seconds(-seconds_ago);
    n->temporal.created_at = n->temporal.last_accessed;
    return n;
  }
  // Boots with the fixture's clock, so the 24-hour window is measured from the same instant that
  // node_accessed counts back from.
  std::unique_ptr<core::MemoryGraph> boot(bool warmup = true) {
    DemandPagedOptions options;
    options.extended_warmup = warmup;
    options.clock = &clock;
    return b->load_graph_demand_paged(options);
  }
};

TEST_F(DemandPagedBootTest, EqualContentStubsAreBothAdmittedWithTheirEdges) {
  // Thirty days is well outside the 24-hour window, so no node qualifies for the warm-up by
  // recency.
  const double old = 30 * 86400.0;
  b->nodes = {node_accessed("a", old, {{"context", {{"domain", {"x"}}}}}),
              node_accessed("b", old, {{"context", {{"domain", {"x"}}}}}),
              node_accessed("c", old)};
  // Makes a and b exact duplicates in both text and domain. The whole-graph load would refuse the
  // second; the demand-paged load admits both, so the edges between them survive.
  b->nodes[1]->content = b->nodes[0]->content;
  b->edges = {make_edge("ab", "a", "b"), make_edge("bc", "b", "c"), make_edge("cz", "c", "zz")};
  auto graph = boot();
  EXPECT_EQ(graph->node_ids(), (std::vector<std::string>{"a", "b", "c"}));
  // Only "cz" is dropped, because "zz" is not stored.
  EXPECT_EQ(graph->edge_count(), 2u);
  EXPECT_TRUE(graph->has_edge("ab"));
  EXPECT_TRUE(graph->has_edge("bc"));
  // Unlike the whole-graph load, a paged boot leaves nothing recorded as changed, so a save that
  // follows has nothing to write back.
  EXPECT_FALSE(graph->has_pending_changes());
  EXPECT_TRUE(b->batch_calls.empty());  // nothing recent, no spec: nothing paged in
  EXPECT_EQ(graph->materialized_count(), 0u);
  EXPECT_EQ(graph->storage_backend().get(), b.get());
}

TEST_F(DemandPagedBootTest, WarmUpTakesTheLatestFiveHundredAfterTheSpecNodes) {
  const double window = 24 * 3600.0;
  // Accessed most recently of all, yet it must not appear in the second batch, because the spec
  // batch has already materialized it.
  b->nodes.push_back(node_accessed("spec", 10, {{"spec", {{"kind", "goal"}}}}));
  b->nodes.push_back(node_accessed("at-cutoff", window));
  b->nodes.push_back(node_accessed("just-inside", window - 1));
  // 600 recent candidates; pairs share a time so the stable order shows.
  for (int i = 0; i < 600; ++i) b->nodes.push_back(node_accessed("r" + std::to_string(i), 100.0 + i / 2));
  auto graph = boot();

  ASSERT_EQ(b->batch_calls.size(), 2u);
  EXPECT_EQ(b->batch_calls[0], (std::vector<std::string>{"spec"}));
  const auto& warm = b->batch_calls[1];
  // There are 601 candidates: the 600 r nodes and "just-inside". The limit of 500 removes the
  // oldest 101.
  ASSERT_EQ(warm.size(), 500u);
  // Latest first; equal times keep the stub order.
  EXPECT_EQ(warm[0], "r0");
  EXPECT_EQ(warm[1], "r1");
  EXPECT_EQ(warm[2], "r2");
  EXPECT_EQ(warm[499], "r499");
  EXPECT_EQ(std::count(warm.begin(), warm.end(), "spec"), 0);
  EXPECT_EQ(std::count(warm.begin(), warm.end(), "at-cutoff"), 0);
  EXPECT_EQ(std::count(warm.begin(), warm.end(), "just-inside"), 0);  // beyond the 500 latest
  EXPECT_TRUE(graph->materialized_ids().contains("r499"));
  EXPECT_FALSE(graph->materialized_ids().contains("r500"));
  EXPECT_FALSE(graph->has_pending_changes());
}

TEST_F(DemandPagedBootTest, ADeferredWarmUpIsChosenAtBootAndSparesWhatWasReachedSince) {
  b->nodes.push_back(node_accessed("spec", 10, {{"spec", {{"kind", "goal"}}}}));
  for (int i = 0; i < 600; ++i) b->nodes.push_back(node_accessed("r" + std::to_string(i), 100.0 + i));
  // A normal boot, run only to record which ids the inline warm-up picks; the graph is dropped at
  // once.
  boot();
  ASSERT_EQ(b->batch_calls.size(), 2u);
  const std::vector<std::string> inline_choice = b->batch_calls[1];
  b->batch_calls.clear();

  DeferredWarmup warmup;
  DemandPagedOptions options;
  options.clock = &clock;
  // Giving the boot a place to put the choice makes it select the ids without paging them in.
  options.deferred_warmup = &warmup;
  LogCapture logs;
  auto graph = b->load_graph_demand_paged(options);
  // The ids are fixed at boot with the same rule and order as the inline warm-up, whenever the
  // work is run later.
  EXPECT_EQ(warmup.ids, inline_choice);
  EXPECT_EQ(warmup.recent, 500u);
  EXPECT_EQ(warmup.goal_tree, 0u);
  ASSERT_EQ(b->batch_calls.size(), 1u);  // the spec node only
  EXPECT_EQ(graph->materialized_count(), 1u);
  EXPECT_FALSE(logs.contains("warmup"));

  // Reached after the boot, before the warm-up runs: r0 read and changed,
  // r1 counted as accessed while a stub, r2 removed; r3's row is gone.
  // A stored record paged over any of them would set it back.
  graph->get_node("r0")->content = "changed by a client";
  graph->record_node_access("r1");
  // get_raw looks at the entry without paging it in, so r1 is still a stub when its count is
  // noted.
  const std::int64_t r1_count = graph->node_map().get_raw("r1")->temporal.access_count;
  ASSERT_NE(graph->remove_node("r2"), nullptr);
  std::erase_if(b->nodes, [](const NodePtr& n) { return n->id == "r3"; });
  // Clears what reading r0 may have recorded, so the next entry can only come from the deferred
  // warm-up.
  b->batch_calls.clear();

  std::int64_t warmed = 0;
  {
    // The warm-up runs while the caller holds the graph's access mutex. The inner block releases
    // it before the checks and before the second run takes it again.
    std::lock_guard guard(graph->access_mutex());
    warmed = run_deferred_warmup(*graph, warmup, &clock);
  }
  // Of the 500 chosen, r0, r1 and r2 are skipped, which leaves 497 to ask for; r3 has no row, so
  // 496 are materialized.
  EXPECT_EQ(warmed, 496);
  ASSERT_EQ(b->batch_calls.size(), 1u);
  // r0 is the first id of the choice, being the most recent, so starting one later leaves it out.
  std::vector<std::string> want(inline_choice.begin() + 1, inline_choice.end());
  std::erase(want, "r1");
  std::erase(want, "r2");
  EXPECT_EQ(b->batch_calls[0], want);  // r3 is asked for, and missed
  EXPECT_EQ(graph->get_node_thin("r0")->content, "changed by a client");
  EXPECT_FALSE(graph->node_map().get_raw("r1")->is_materialized());
  // Paging r1 in would have replaced this count with the older stored one and lost an access not
  // yet saved.
  EXPECT_EQ(graph->node_map().get_raw("r1")->temporal.access_count, r1_count);
  EXPECT_TRUE(graph->get_dirty_access_counter_ids().contains("r1"));
  EXPECT_FALSE(graph->has_node("r2"));
  EXPECT_FALSE(graph->has_node("r3"));  // left out, as the boot leaves it out
  EXPECT_TRUE(graph->node_map().get_raw("r499")->is_materialized());
  // r500 was the first id beyond the limit of 500, so it stays a stub.
  EXPECT_FALSE(graph->node_map().get_raw("r500")->is_materialized());
  // The clients' changes stay pending; paging in added none.
  const Json pending = graph->get_pending_change_counts();
  // The one deletion is r2, removed by a client. Leaving out r3 is not recorded as a deletion, so
  // a later save does not treat it as one.
  EXPECT_EQ(pending["deleted_nodes"], 1) << json_dump(pending);
  EXPECT_EQ(pending["dirty_nodes"], 0) << json_dump(pending);
  // The counts in brackets are what was chosen at boot; 496 is what was really paged in.
  EXPECT_TRUE(logs.contains("  Demand-paged: 496 warmup nodes materialized in 0.00s (500 recent, 0 goal-tree)"));
  EXPECT_TRUE(logs.contains("  Demand-paged: 1 node(s) left out: their records did not open and are quarantined"));

  // Run again, nothing is left to page in.
  std::lock_guard guard(graph->access_mutex());
  // r1 is still a stub, but its unsaved access count keeps it out of a second run as well.
  EXPECT_EQ(run_deferred_warmup(*graph, warmup, &clock), 0);
}

// A host's node whose spec map carries a goal with dependencies.
class GoalNode : public core::MemoryNode {
 public:
  std::vector<std::string> dependencies;
  // The stored NodeSpec of these nodes carries only a kind, so the dependencies can be found only
  // through this field read. Other names go to MemoryNode.
  std::optional<Json> get_field(std::string_view name) const override {
    if (name == "spec") return Json{{"kind", "goal"}, {"data", Json::object()}, {"goal", {{"dependencies", dependencies}}}};
    return MemoryNode::get_field(name);
  }
};

TEST_F(DemandPagedBootTest, GoalDependenciesFillTheTreeUpToItsBound) {
  const double old = 30 * 86400.0;
  // Builds an old node whose MemoryNode part, with its id and times, is copied from node_accessed.
  // Setting the spec puts it in the first batch, and being old keeps the recency rule out of the
  // result.
  auto goal = [&](const std::string& id, std::vector<std::string> deps, bool active = true) {
    auto g = std::make_shared<GoalNode>();
    *static_cast<core::MemoryNode*>(g.get()) = *node_accessed(id, old);
    g->spec = core::NodeSpec();
    g->spec->kind = "goal";
    g->dependencies = std::move(deps);
    if (!active) g->state = core::NodeState::HISTORICAL;
    return g;
  };
  std::vector<std::string> many;
  // 250 dependencies are more than the 200 the goal tree may hold, so the bound has to cut the
  // list.
  for (int i = 0; i < 250; ++i) many.push_back("d" + std::to_string(i));
  // "lost" is named by this goal alone. It must not be paged in, since the dependencies of a goal
  // that is not active are ignored.
  b->nodes.push_back(goal("g-inactive", {"d0", "lost"}, /*active=*/false));
  // Each entry covers one rule: "recent" is already chosen by time, g2 is paged in as a spec node,
  // "not-stored" has no stub, and the repeated d0 takes up room in the tree twice.
  b->nodes.push_back(goal("g1", {"recent", "g2", "not-stored", "d0", "d0"}));
  b->nodes.push_back(goal("g2", many));
  b->nodes.push_back(node_accessed("recent", 60));
  b->nodes.push_back(node_accessed("lost", old));
  for (const auto& id : many) b->nodes.push_back(node_accessed(id, old));

  LogCapture logs;
  auto graph = boot();
  ASSERT_EQ(b->batch_calls.size(), 2u);
  EXPECT_EQ(b->batch_calls[0], (std::vector<std::string>{"g-inactive", "g1", "g2"}));
  const auto& warm = b->batch_calls[1];
  // The recent id first, then the goal tree without repeats: d0 twice from
  // g1 (the spec node g2 is already materialized), then g2's list until the
  // tree holds 200 entries (d0 again, d1 .. d197).
  ASSERT_EQ(warm.size(), 1u + 198u);
  EXPECT_EQ(warm[0], "recent");
  EXPECT_EQ(warm[1], "d0");
  EXPECT_EQ(warm[2], "d1");
  EXPECT_EQ(warm.back(), "d197");
  EXPECT_EQ(std::count(warm.begin(), warm.end(), "lost"), 0);
  EXPECT_EQ(std::count(warm.begin(), warm.end(), "g2"), 0);
  // 199 is the number of nodes paged in, while the goal-tree figure of 200 is taken before repeats
  // are removed.
  EXPECT_TRUE(logs.contains("  Demand-paged: 199 warmup nodes materialized in 0.00s (1 recent, 200 goal-tree)"));
}

TEST_F(DemandPagedBootTest, CutoffIsExclusive) {
  const double window = 24 * 3600.0;
  // A node accessed exactly 86400 seconds ago is left out; one accessed 86399 seconds ago is
  // taken.
  b->nodes = {node_accessed("at-cutoff", window), node_accessed("one-second-later", window - 1)};
  boot();
  // With no spec nodes there is no first batch at all, so the warm-up is the only call.
  ASSERT_EQ(b->batch_calls.size(), 1u);
  EXPECT_EQ(b->batch_calls[0], (std::vector<std::string>{"one-second-later"}));
}

TEST_F(DemandPagedBootTest, WithoutWarmUpOnlySpecNodesArePagedIn) {
  // The spec has another kind than "goal": any node with a spec is paged in at boot, while
  // "recent" stays a stub although it is 5 seconds old.
  b->nodes = {node_accessed("recent", 5), node_accessed("spec", 5, {{"spec", {{"kind", "identity"}}}})};
  LogCapture logs;
  auto graph = boot(false);
  ASSERT_EQ(b->batch_calls.size(), 1u);
  EXPECT_EQ(b->batch_calls[0], (std::vector<std::string>{"spec"}));
  EXPECT_TRUE(graph->node_map().get_raw("spec")->is_materialized());
  EXPECT_FALSE(graph->node_map().get_raw("recent")->is_materialized());
  EXPECT_FALSE(logs.contains("warmup"));
}

TEST_F(DemandPagedBootTest, LogsEachPhaseAndSurvivesAFailedIndexCompletion) {
  b->nodes = {node_accessed("a", 5)};
  {
    LogCapture logs;
    boot();
    auto lines = logs.messages("vorna.storage.protocol");
    // The four lines pin the order of the phases: stubs, index completion, warm-up, edges. The
    // spec fetch adds no line of its own.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "  Demand-paged: 1 stubs loaded in 0.00s (0 with specs)");
    EXPECT_EQ(lines[1],
              "  [IBA-24] Demand-paged: blob-index completion in 0.00s -- 0 rows, 0 nodes indexed, 0 with domains, "
              "0 with a source_project, 0 unreadable, 0 not in graph");
    EXPECT_EQ(lines[2], "  Demand-paged: 1 warmup nodes materialized in 0.00s (1 recent, 0 goal-tree)");
    EXPECT_EQ(lines[3], "  Demand-paged: 0 edges loaded in 0.00s. Total boot: 0.00s");
  }
  b->batch_calls.clear();
  // Reading the index rows now throws. The indexes only speed up or narrow lookups, so the boot
  // logs the failure and goes on to the warm-up and edges.
  b->fail_index_rows = true;
  LogCapture logs;
  auto graph = boot();
  EXPECT_TRUE(logs.contains("  [IBA-24] blob-index completion failed; domain and per-project indexes stay partial"));
  EXPECT_EQ(b->batch_calls.size(), 1u);  // the warm-up still ran
  EXPECT_EQ(graph->node_count(), 1u);
}

TEST_F(DemandPagedBootTest, ACompletionLeftToTheCallerLogsTheBootsLineOrItsFailure) {
  b->nodes = {node_accessed("a", 5)};
  bool deferred = false;
  DemandPagedOptions options;
  options.clock = &clock;
  // Passing this pointer makes the boot skip the index completion and set the flag, which tells
  // the caller that the work is still to be done.
  options.deferred_blob_indexes = &deferred;
  LogCapture logs;
  auto graph = b->load_graph_demand_paged(options);
  EXPECT_TRUE(deferred);
  EXPECT_EQ(logs.messages("vorna.storage.protocol"),
            (std::vector<std::string>{"  Demand-paged: 1 stubs loaded in 0.00s (0 with specs)",
                                      "  Demand-paged: 1 warmup nodes materialized in 0.00s (1 recent, 0 goal-tree)",
                                      "  Demand-paged: 0 edges loaded in 0.00s. Total boot: 0.00s"}));
  // The caller runs the skipped phase on the finished graph, and it logs the same line the boot
  // would have logged.
  complete_deferred_blob_indexes(*b, *graph, {}, &clock);
  EXPECT_EQ(logs.messages("vorna.storage.protocol").back(),
            "  [IBA-24] Demand-paged: blob-index completion in 0.00s -- 0 rows, 0 nodes indexed, 0 with domains, 0 "
            "with a source_project, 0 unreadable, 0 not in graph");
  // A host's store may fail with anything: the thread that runs this ends
  // normally, and the failure is logged.
  for (bool* fail : {&b->fail_index_rows, &b->fail_index_rows_foreign}) {
    // Both switches are reset so that each pass has exactly one kind of failure. The second one
    // throws an int, so catching std::exception alone would let it escape and end the thread.
    b->fail_index_rows = b->fail_index_rows_foreign = false;
    *fail = true;
    // A fresh capture for each pass, so the line from the first failure cannot satisfy the second
    // check.
    LogCapture failed;
    complete_deferred_blob_indexes(*b, *graph, {}, &clock);
    EXPECT_TRUE(failed.contains("  [IBA-24] blob-index completion failed; domain and per-project indexes stay partial"));
  }
  EXPECT_EQ(graph->node_count(), 1u);
}

TEST_F(DemandPagedBootTest, EmptyStoreSkipsEveryPhaseButStubsAndEdges) {
  LogCapture logs;
  auto graph = boot();
  EXPECT_EQ(graph->node_count(), 0u);
  // Stubs and edges are reported even when there are none; index completion and warm-up are
  // skipped without a line.
  EXPECT_EQ(logs.messages("vorna.storage.protocol"),
            (std::vector<std::string>{"  Demand-paged: 0 stubs loaded in 0.00s (0 with specs)",
                                      "  Demand-paged: 0 edges loaded in 0.00s. Total boot: 0.00s"}));
}

// ---- JSON export and import ----

class ExportImportTest : public ::testing::Test {
 protected:
  TempDir dir;
  ListBackend source;
  void SetUp() override {
    // The sample covers what a text format easily damages: accents, a character outside the 16-bit
    // range, times with and without a fraction, and vector values that are not finite.
    auto a = make_node("a", "caf\u00e9 \U0001F600 \u65e5\u672c", {{"context", {{"domain", {"d\u00f6m"}}}}});
    a->temporal.created_at = Timestamp::from_micros(1767225600000000);
    a->temporal.last_accessed = Timestamp::from_micros(1767225600500000);
    a->content_embedding = std::vector<float>{0.5f, std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity()};
    source.nodes = {a, make_node("b", "plain second node")};
    source.edges = {make_edge("e", "a", "b")};
  }
};

TEST_F(ExportImportTest, WritesTheDocumentLayoutByteForByte) {
  // Neither "deep" nor "er" exists, so the export has to create both directories.
  auto path = dir / "deep/er/export.json";
  EXPECT_EQ(source.export_json(path), path);
  const std::string text = read_file(path);
  EXPECT_TRUE(starts_with(text, "{\n  \"metadata\": {\n    \"exported_at\": \""));
  EXPECT_NE(text.find("\",\n    \"backend_type\": \"list\",\n    \"version\": \"9.9.9\",\n    \"node_count\": 2,\n"
                      "    \"edge_count\": 1\n  },\n  \"nodes\": [\n    {\n      \"id\": \"a\",\n"
                      "      \"content\": \"caf\\u00e9 \\ud83d\\ude00 \\u65e5\\u672c\",\n"),
            std::string::npos);
  // NaN and Infinity are written as bare words, which standard JSON does not allow, so whatever
  // reads the file must accept them.
  EXPECT_NE(text.find("\"content_embedding\": [\n        0.5,\n        NaN,\n        Infinity\n      ]"),
            std::string::npos);
  // Times inside a node use a space between date and time, unlike the T in exported_at checked
  // below.
  EXPECT_NE(text.find("\"created_at\": \"2026-01-01 00:00:00+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"last_accessed\": \"2026-01-01 00:00:00.500000+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"evidence_node_ids\": []"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Read as unsigned char because plain char may be signed, and a byte above 0x7F would then be
  // negative and pass the comparison.
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  // The stamp of the document itself uses the letter T.
  Json doc = json_parse(text);
  const std::string exported_at = doc["metadata"]["exported_at"];
  // The date takes characters 0 to 9, as in 2026-01-01, so the separator is at index 10.
  EXPECT_EQ(exported_at[10], 'T');
  EXPECT_TRUE(parse_iso(exported_at).has_value());
}

TEST_F(ExportImportTest, EmptyStoreExportsEmptyArrays) {
  ListBackend empty;
  auto path = dir / "empty.json";
  // The file exists beforehand, to show that an export replaces the old content instead of failing
  // or adding to it.
  write_file(path, "old content");
  empty.export_json(path);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\"node_count\": 0,\n    \"edge_count\": 0\n  },\n  \"nodes\": [],\n  \"edges\": []\n}"),
            std::string::npos);
}

TEST_F(ExportImportTest, RoundTripIntoAnotherBackendKeepsEveryField) {
  auto path = dir / "export.json";
  source.export_json(path);
  // Importing into a different backend shows that the file depends only on the shared contract.
  JSONBackend target(dir / "store.json");
  EXPECT_EQ(target.import_json(path), (std::pair<std::int64_t, std::int64_t>{2, 1}));
  ASSERT_EQ(target.count_nodes(), 2);
  for (const auto& original : source.nodes) {
    SCOPED_TRACE(original->id);
    auto back = target.load_node(original->id);
    ASSERT_NE(back, nullptr);
    // Compared as dumped text, because the embedding holds a NaN, and NaN is never equal to itself
    // when compared as a number.
    EXPECT_EQ(json_dump(back->to_dict()), json_dump(original->to_dict()));
  }
  EXPECT_EQ(json_dump(target.load_edge("e")->to_dict()), json_dump(source.edges[0]->to_dict()));
}

TEST_F(ExportImportTest, ImportReplacesSameIdsAndKeepsOthersUnlessCleared) {
  auto path = dir / "export.json";
  source.export_json(path);
  ListBackend target;
  target.nodes = {make_node("a", "stale copy of a"), make_node("keep", "kept node")};
  // Without clearing, the import works as a save by id: the stale "a" is replaced, "b" is added,
  // and "keep" is left alone.
  target.import_json(path);
  EXPECT_EQ(target.load_node("a")->content, source.nodes[0]->content);
  EXPECT_NE(target.load_node("keep"), nullptr);
  EXPECT_EQ(target.clears, 0);

  target.import_json(path, /*clear_existing=*/true);
  EXPECT_EQ(target.clears, 1);
  EXPECT_EQ(target.load_node("keep"), nullptr);
  // Only "a" and "b" from the file remain after the clear.
  EXPECT_EQ(target.count_nodes(), 2);
}

TEST_F(ExportImportTest, PartialDocumentsImport) {
  auto path = dir / "nodes-only.json";
  // There is no "edges" member, which counts as an empty list. The node_count of 7 in the metadata
  // is not compared with the single record present.
  write_file(path, "{\"nodes\": [{\"id\": \"n\", \"content\": \"only nodes\"}], \"metadata\": {\"node_count\": 7}}");
  ListBackend target;
  EXPECT_EQ(target.import_json(path), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(target.bulk_edge_sizes, (std::vector<std::size_t>{0}));
}

TEST_F(ExportImportTest, AFileThatCannotBeImportedLeavesTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The bad records come after good ones: the second node lacks its content, and the edge without
  // its ends follows a valid node. An import that saved as it read would already have stored "n"
  // by then.
  const std::vector<Case> cases = {
      {"not JSON", "{\"nodes\": ["},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"top level is an array", "[]"},
      {"bad node record", "{\"nodes\": [{\"id\": \"n\", \"content\": \"ok\"}, {\"id\": \"m\"}]}"},
      {"bad edge record", "{\"nodes\": [{\"id\": \"n\", \"content\": \"ok\"}], \"edges\": [{\"id\": \"e\"}]}"},
      {"nodes not an array", "{\"nodes\": {\"id\": \"n\"}}"},
  };
  for (const auto& c : cases) {
    // Run with clearing too, because a clear made before the file was fully checked would lose the
    // old data for nothing.
    for (bool clear : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clear ? " (clearing)" : ""));
      auto path = dir / "bad.json";
      write_file(path, c.text);
      ListBackend target;
      target.nodes = {make_node("keep", "kept node")};
      EXPECT_ANY_THROW(target.import_json(path, clear));
      EXPECT_EQ(ids_of(target.nodes), (std::vector<std::string>{"keep"}));
      EXPECT_EQ(target.clears, 0);
      // No bulk save was even tried, which is stricter than finding the store unchanged.
      EXPECT_TRUE(target.bulk_node_sizes.empty());
    }
  }
}

TEST_F(ExportImportTest, AFailedClearAbortsTheImport) {
  auto path = dir / "export.json";
  source.export_json(path);
  ListBackend target;
  target.fail_clear = true;
  // A refused clear must stop the import before the first save; going on would mix the imported
  // records with the old ones.
  EXPECT_THROW(target.import_json(path, true), Error);
  EXPECT_TRUE(target.bulk_node_sizes.empty());
}

TEST_F(ExportImportTest, ExportFileIsPrivateAndAFailedReadKeepsTheOldFile) {
  auto path = dir / "sub/export.json";
  source.export_json(path);
  // The mask keeps only the read, write and execute bits, so special bits that a system may set on
  // files or directories do not matter. The file must be readable and writable by its owner alone,
  // and the new directory open to the owner alone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir / "sub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A node whose map cannot be written (invalid UTF-8 is replaced, so break
  // the document with a nesting the writer refuses instead).
  const std::string before = read_file(path);
  auto deep = make_node("deep", "deep node");
  Json nested = Json::array();
  // Each pass wraps the previous value in one more array, which gives 600 further levels around
  // the empty one.
  for (int i = 0; i < 600; ++i) nested = Json::array({nested});
  deep->spec = core::NodeSpec();
  deep->spec->kind = "x";
  deep->spec->data = {{"nested", nested}};
  // Added after the nodes that can be written, so an export writing straight into the file would
  // already have overwritten part of it before it failed.
  source.nodes.push_back(deep);
  EXPECT_ANY_THROW(source.export_json(path));
  // The document is put together before the file is replaced, so the failed export leaves the
  // earlier one byte for byte as it was.
  EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace vorna::storage
