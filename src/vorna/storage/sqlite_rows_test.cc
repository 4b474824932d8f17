/*
 * Writes nodes, edges, counters and embeddings through a real SQLite store in a temporary
 * directory, then checks the stored columns, the rebuilt objects and what the store reports. Small
 * builders make records, and the fixture opens a fresh store for each of its tests; the checkpoint
 * and round-trip tests open their own. Rows are damaged by raw SQL after a good save, since the
 * typed saves would not write such bodies, and triggers stand in for refused rows. Several tests
 * compare the last_modified stamp around a call to show that a failed or empty write left no
 * trace. Where a cursor or a boot is tested, order matters as much as content.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;

// A value that sql_as_text has no text for shows up as "<null>", so a failed comparison prints
// something readable instead of throwing. Blobs come through as their raw bytes, which the
// embedding checks rely on for hex() and size().
std::string text_of(const SqlValue& v) { return sql_as_text(v).value_or("<null>"); }

// Each call makes a new object, so calling it twice with one id gives two separate nodes that
// compete for the same row. The default content is repeated word for word in the assertions of
// several tests.
NodePtr node(const std::string& id, const std::string& content = "some memory text") {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  return n;
}

// The id is set after construction so that tests can look the row up by a known name. The nodes
// named as source and target must already be stored for a save to succeed, since the edge table
// enforces foreign keys.
EdgePtr edge(const std::string& id, const std::string& source, const std::string& target, double weight = 0.5) {
  auto e = std::make_shared<core::MemoryEdge>(source, target);
  e->id = id;
  e->weight.current = weight;
  return e;
}

// Spaced upper-case hex of a byte string. The loop variable is unsigned because a plain char may
// be signed: byte 0x80 would then be negative and index before the digit table. As it is, 0x80 >>
// 4 gives '8' and 0x80 & 15 gives '0'.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class SqliteRowsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts from an empty store
  // file and tests cannot see each other's rows.
  void SetUp() override { _store = SQLiteBackend::open(_dir / "store.db"); }

  // One column of one row, as stored.
  SqlValue column(const std::string& table, const std::string& column, const std::string& id) {
    // Table and column names cannot be bound as parameters, so they are joined into the text; only
    // the id is bound. An id without a row gives a default SqlValue, not an exception from at(0).
    auto rows = _store->execute_raw("SELECT " + column + " FROM " + table + " WHERE id = ?", sql_params(id));
    if (rows.empty()) return SqlValue{};
    return rows.at(0).at(0);
  }
  // Read before and after a call, this stamp shows whether the store counted the call as a change.
  std::optional<std::string> last_modified() { return _store->get_meta_value("last_modified"); }
  // Makes every write of the given node id fail as a refused row would.
  void refuse_node_writes(const std::string& id) {
    // An SQLite trigger answers to one kind of event, hence two of them. The id becomes part of
    // the trigger's name unquoted, so it has to be made of identifier characters: "n2" works,
    // "n-2" would be a syntax error. RAISE(ABORT) undoes the failing statement but keeps the
    // surrounding transaction open, which lets a bulk save carry on with other rows.
    for (const char* when : {"INSERT", "UPDATE"}) {
      _store->execute_raw(std::string("CREATE TRIGGER refuse_") + when + "_" + id + " BEFORE " + when +
                          " ON nodes WHEN NEW.id = '" + id + "' BEGIN SELECT RAISE(ABORT, 'row refused'); END");
    }
  }

  // Declared before _store, so it is destroyed after it: the database is closed before its
  // directory goes away.
  TempDir _dir;
  std::unique_ptr<SQLiteBackend> _store;
};

// ---- row format ----------------------------------------------------------------

TEST_F(SqliteRowsTest, NodeRowBodyAndColumnsFollowTheJsonTextRules) {
  auto n = node("n1", "caf\xc3\xa9 and \xf0\x9f\x98\x80 memo");
  n->temporal.created_at = Timestamp::from_micros(1767225600000000);  // 2026-01-01 00:00:00, no fraction
  n->temporal.last_accessed = Timestamp::from_micros(1767225600250000);
  n->accessibility = 1.0;
  // NaN has no form in standard JSON. The body is expected to hold the bare word NaN, as Python's
  // json module writes it.
  n->salience.score = std::nan("");
  n->context.domain = {"r\xc3\xa9sum\xc3\xa9"};
  n->content_embedding = std::vector<float>{1.0f, 2.0f};
  ASSERT_TRUE(_store->save_node(n));

  const std::string body = text_of(column("nodes", "data", "n1"));
  // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
  // order of the first keys as well as their values.
  EXPECT_EQ(body.rfind("{\"id\": \"n1\", \"memory_kind\": \"semantic\", \"epistemic\": {\"classification\": "
                       "\"pending\", \"confidence\": 0.5, ",
                       0),
            0u)
      << body;
  // A whole second is written with no fraction at all, while a quarter second takes six digits,
  // .250000.
  EXPECT_NE(body.find("\"created_at\": \"2026-01-01 00:00:00+00:00\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"last_accessed\": \"2026-01-01 00:00:00.250000+00:00\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"salience\": {\"score\": NaN, "), std::string::npos) << body;
  EXPECT_NE(body.find("\"accessibility\": 1.0, "), std::string::npos) << body;
  EXPECT_NE(body.find("\"domain\": [\"r\\u00e9sum\\u00e9\"]"), std::string::npos) << body;
  // Content and vector have columns of their own and must not be stored a second time in the body.
  EXPECT_EQ(body.find("\"content\""), std::string::npos);
  EXPECT_EQ(body.find("content_embedding"), std::string::npos);
  // The bytes are compared as unsigned: as signed chars, those from 0x80 up would be negative and
  // pass the check.
  for (unsigned char c : body) ASSERT_LT(c, 0x80) << "body must be ASCII";

  EXPECT_EQ(text_of(column("nodes", "content", "n1")), "caf\xc3\xa9 and \xf0\x9f\x98\x80 memo");
  // The columns put a 'T' between date and time where the body has a space, so the same instant
  // has two spellings in one row. Code that compares or sorts times as text must not mix the two.
  EXPECT_EQ(text_of(column("nodes", "created_at", "n1")), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(text_of(column("nodes", "last_accessed", "n1")), "2026-01-01T00:00:00.250000+00:00");
  EXPECT_TRUE(sql_is_null(column("nodes", "consolidated_at", "n1")));
  // Four-byte floats, lowest byte first: 1.0f is 0x3F800000 and becomes 00 00 80 3F, 2.0f is
  // 0x40000000 and becomes 00 00 00 40.
  EXPECT_EQ(hex(text_of(column("nodes", "embedding", "n1"))), "00 00 80 3F 00 00 00 40");
}

TEST_F(SqliteRowsTest, EmbeddingColumnDistinguishesNoVectorFromAnEmptyOne) {
  struct Case {
    std::string id;
    std::optional<std::vector<float>> vector;
    bool stored_null;
    std::size_t stored_bytes;
  };
  // An absent vector is stored as NULL and an empty one as a blob of no bytes. With four bytes a
  // float, 384 floats take 384 * 4 = 1536 bytes.
  const std::vector<Case> cases = {
      {"none", std::nullopt, true, 0},
      {"empty", std::vector<float>{}, false, 0},
      {"dim384", std::vector<float>(384, 0.25f), false, 1536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto n = node(c.id);
    n->content_embedding = c.vector;
    ASSERT_TRUE(_store->save_node(n));
    SqlValue blob = column("nodes", "embedding", c.id);
    EXPECT_EQ(sql_is_null(blob), c.stored_null);
    if (!c.stored_null) {
      EXPECT_EQ(text_of(blob).size(), c.stored_bytes);
    }
    auto loaded = _store->load_node(c.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->content, "some memory text");
    // Only the column keeps the two apart. When loaded, the empty vector comes back as no vector,
    // so it does not survive a round trip as an empty list.
    if (c.stored_bytes > 0) {
      EXPECT_EQ(loaded->content_embedding, c.vector);
    } else {
      EXPECT_FALSE(loaded->content_embedding.has_value());
    }
  }
}

// The has_spec column is what marks a node as having a spec, and list_spec_node_ids has to agree
// with it: one node with a spec and one without must give exactly the first.
TEST_F(SqliteRowsTest, SpecFlagFollowsTheNodesSpec) {
  auto with_spec = node("with");
  with_spec->spec = core::NodeSpec{};
  with_spec->spec->kind = "task";
  ASSERT_TRUE(_store->save_node(with_spec));
  ASSERT_TRUE(_store->save_node(node("without")));
  EXPECT_EQ(sql_as_int(column("nodes", "has_spec", "with")), 1);
  EXPECT_EQ(sql_as_int(column("nodes", "has_spec", "without")), 0);
  EXPECT_EQ(_store->list_spec_node_ids(), std::vector<std::string>{"with"});
}

// ---- node writes -----------------------------------------------------------------

TEST_F(SqliteRowsTest, ResavingANodeUpdatesInPlaceAndKeepsItsEdges) {
  ASSERT_TRUE(_store->save_node(node("a")));
  ASSERT_TRUE(_store->save_node(node("b")));
  ASSERT_TRUE(_store->save_edge(edge("e1", "a", "b")));
  // A second object with the id of a stored node. A save that deleted the old row and inserted a
  // new one could take e1 along, as delete_node does with a node's edges, so the edge check below
  // is what proves an update in place.
  auto changed = node("a");
  changed->accessibility = 0.25;
  ASSERT_TRUE(_store->save_node(changed));

  EXPECT_EQ(_store->count_nodes(), 2);
  EXPECT_TRUE(_store->edge_exists("e1"));
  // std::get<double> also checks the storage type: a value held as an integer or as text would
  // throw here.
  EXPECT_DOUBLE_EQ(std::get<double>(column("nodes", "accessibility", "a")), 0.25);
  EXPECT_DOUBLE_EQ(_store->load_node("a")->accessibility, 0.25);
}

// A stub is a node whose _materialized is false. Saving one counts as success but writes nothing,
// so the full row is not overwritten by a partial copy. The write lock is looked at earlier than
// that and refuses stubs too.
TEST_F(SqliteRowsTest, AStubIsNeverWrittenAndTheWriteLockRefusesEverySave) {
  ASSERT_TRUE(_store->save_node(node("a", "full body")));
  auto stamp = last_modified();
  auto stub = node("a", "stub content");
  stub->_materialized = false;
  EXPECT_TRUE(_store->save_node(stub));
  EXPECT_EQ(text_of(column("nodes", "content", "a")), "full body");
  EXPECT_EQ(last_modified(), stamp);
  // A skipped stub is neither counted as saved nor listed as unsaved, so a caller that retries the
  // unsaved ids will not retry it.
  EXPECT_EQ(_store->save_nodes_bulk({stub}), 0);
  EXPECT_TRUE(_store->last_unsaved_node_ids.empty());

  ASSERT_TRUE(_store->save_node(node("b")));
  // Two edges, so that one is left to count after the single deletion further down.
  ASSERT_TRUE(_store->save_edge(edge("e1", "a", "b")));
  ASSERT_TRUE(_store->save_edge(edge("e2", "a", "b")));
  _store->set_incident_write_lock(true);
  // The same stub that was answered with true above now gets false: the lock comes before the
  // check for stubs.
  EXPECT_FALSE(_store->save_node(stub));
  EXPECT_FALSE(_store->save_node(node("c")));
  EXPECT_EQ(_store->save_nodes_bulk({node("c"), node("d")}), 0);
  // Refused nodes are listed so that the caller can keep them for later. A refused bulk edge save
  // leaves its own list empty, as asserted a few lines on, so for edges the returned count is the
  // only sign.
  EXPECT_EQ(_store->last_unsaved_node_ids, (std::unordered_set<std::string>{"c", "d"}));
  EXPECT_FALSE(_store->save_edge(edge("e3", "a", "b")));
  EXPECT_EQ(_store->save_edges_bulk({edge("e3", "a", "b")}), 0);
  EXPECT_TRUE(_store->last_unsaved_edge_ids.empty());
  EXPECT_EQ(_store->delete_edges_bulk({"e1"}), 0);
  EXPECT_EQ(_store->update_embeddings_bulk({{"a", {1.0f}}}), 0);
  EXPECT_TRUE(_store->delete_edge("e1"));  // single deletions do not consult the lock
  EXPECT_EQ(_store->count_nodes(), 2);
  // Two edges were stored; the bulk deletion was refused and the single one went through, which
  // leaves one.
  EXPECT_EQ(_store->count_edges(), 1);
}

TEST_F(SqliteRowsTest, BulkNodeSaveLeavesOnlyTheRefusedRowUnsaved) {
  // The refused row sits in the middle of five, so rows both before and after it must survive its
  // failure.
  refuse_node_writes("n2");
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(node("n" + std::to_string(i)));
  LogCapture capture;
  EXPECT_EQ(_store->save_nodes_bulk(nodes), 4);
  EXPECT_EQ(_store->last_unsaved_node_ids, std::unordered_set<std::string>{"n2"});
  EXPECT_EQ(_store->count_nodes(), 4);
  EXPECT_TRUE(capture.contains("[i-0096] skipping unsavable node n2: "));
  EXPECT_TRUE(capture.contains("[i-0096] bulk node save: 1/5 node(s) unsavable, RETAINED dirty for the next flush"));
  EXPECT_FALSE(_store->save_node(node("n2")));  // single save answers false, does not raise
}

TEST_F(SqliteRowsTest, APlaintextRecordIsRefusedByAStoreMarkedEncrypted) {
  // The spaces and the capital letter are deliberate input: the mark must be recognised in this
  // form too.
  _store->set_meta_value("encrypted", " True ");
  // Closed explicitly because the assignment on the next line opens the new store before it
  // destroys the old one. Without this, both would have the file open at once.
  _store->close();
  _store = SQLiteBackend::open(_dir / "store.db");
  EXPECT_THROW(_store->save_node(node("a")), PermanentPersistError);
  EXPECT_THROW(_store->save_edge(edge("e", "a", "b")), PermanentPersistError);
  EXPECT_THROW(_store->save_nodes_bulk({node("a")}), PermanentPersistError);
  EXPECT_THROW(_store->save_nodes_raw_bulk({Json{{"id", "a"}}}), PermanentPersistError);
  // Each save threw before it left a row behind, the bulk ones included.
  EXPECT_EQ(_store->count_nodes(), 0);
  _store->set_incident_write_lock(true);
  EXPECT_FALSE(_store->save_node(node("a")));  // the write lock answers before the guard
}

// ---- raw records ----------------------------------------------------------------------

TEST_F(SqliteRowsTest, RawNodeRecordsTakeTheColumnDefaults) {
  // Each case names one record, one column and the text expected there. The ids differ from case
  // to case, so a single bulk call can store the whole table without one record replacing another.
  struct Case {
    std::string name;
    Json record;
    std::string column;
    std::string expected;  // text of the stored value, "<null>" for NULL
  };
  // An absent key and an explicit null are not the same: without accessibility the column gets
  // 1.0, with null it gets NULL. A spec counts by being non-null, so even an empty map sets
  // has_spec. The vector is left out of the body wherever it stands among the keys, and the
  // remaining keys keep their order with no stray comma.
  const std::vector<Case> cases = {
      {"no accessibility", Json{{"id", "r1"}}, "accessibility", "1.0"},
      {"null accessibility", Json{{"id", "r2"}, {"accessibility", nullptr}}, "accessibility", "<null>"},
      {"no temporal: created_at", Json{{"id", "r3"}}, "created_at", "<null>"},
      {"no temporal: access_count", Json{{"id", "r4"}}, "access_count", "0"},
      {"no salience", Json{{"id", "r5"}}, "salience_score", "0.5"},
      {"no content", Json{{"id", "r6"}}, "content", ""},
      {"empty spec map", Json{{"id", "r7"}, {"spec", Json::object()}}, "has_spec", "1"},
      {"null spec", Json{{"id", "r8"}, {"spec", nullptr}}, "has_spec", "0"},
      {"text time kept", Json{{"id", "r9"}, {"temporal", {{"created_at", "2026-01-01 00:00:00+00:00"}}}},
       "created_at", "2026-01-01 00:00:00+00:00"},
      {"truthy gateway", Json{{"id", "r10"}, {"is_gateway", "yes"}}, "is_gateway", "1"},
      {"vector kept out of the body", Json{{"id", "r11"}, {"content_embedding", {0.5, 0.25}}, {"content", "x"}},
       "data", "{\"id\": \"r11\", \"content\": \"x\"}"},
      {"null vector first, nested text", Json{{"content_embedding", nullptr}, {"id", "r12"}, {"x", {{"k", "\u00e9"}}}},
       "data", "{\"id\": \"r12\", \"x\": {\"k\": \"\\u00e9\"}}"},
      {"vector last", Json{{"id", "r13"}, {"tags", Json::array({1, 2.5})}, {"content_embedding", {1.0}}}, "data",
       "{\"id\": \"r13\", \"tags\": [1, 2.5]}"},
      {"no vector", Json{{"id", "r14"}, {"e", Json::object()}, {"f", Json::array()}}, "data",
       "{\"id\": \"r14\", \"e\": {}, \"f\": []}"},
  };
  std::vector<Json> records;
  for (const auto& c : cases) records.push_back(c.record);
  ASSERT_EQ(_store->save_nodes_raw_bulk(records), static_cast<std::int64_t>(cases.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlValue value = column("nodes", c.column, c.record["id"].get<std::string>());
    // Real numbers are formatted the way Python prints them, so that 1.0 reads "1.0" and not "1";
    // integers and text go through text_of.
    std::string text = sql_is_null(value) ? "<null>"
                       : std::holds_alternative<double>(value) ? python_float_repr(std::get<double>(value))
                                                               : text_of(value);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(SqliteRowsTest, RawImportsAreAllOrNothing) {
  auto before = last_modified();
  // In each case a good record precedes the bad one. An import that wrote rows as it went and
  // stopped at the failure would leave x1 or e1 behind, and the counts below would show it.
  const std::vector<std::pair<std::string, std::function<std::int64_t()>>> cases = {
      {"node without id",
       [&] { return _store->save_nodes_raw_bulk({Json{{"id", "x1"}}, Json{{"content", "no id"}}, Json{{"id", "x3"}}}); }},
      {"node with null content",
       [&] { return _store->save_nodes_raw_bulk({Json{{"id", "x1"}}, Json{{"id", "x2"}, {"content", nullptr}}}); }},
      {"edge without source",
       [&] {
         return _store->save_edges_raw_bulk({Json{{"id", "e1"}, {"source_node", "a"}, {"target_node", "a"}},
                                             Json{{"id", "e2"}, {"target_node", "a"}}});
       }},
  };
  // Node "a" has to exist so that edge e1 is valid by itself; the failure of the edge case then
  // comes from the record without a source.
  ASSERT_TRUE(_store->save_node(node("a")));
  // Taken after the save above, which is a change of its own; the loop compares against this
  // value.
  before = last_modified();
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_ANY_THROW(call());
    EXPECT_EQ(_store->count_nodes(), 1);
    EXPECT_EQ(_store->count_edges(), 0);
    EXPECT_EQ(last_modified(), before);
  }
}

// A null weight is stored as NULL, but a record with no weight at all gets 0.0. That is not the
// 0.5 which the edge() helper sets, since raw records do not pass through it.
TEST_F(SqliteRowsTest, RawEdgeRecordsKeepTheirBodyAndDefaults) {
  ASSERT_TRUE(_store->save_node(node("a")));
  ASSERT_TRUE(_store->save_node(node("b")));
  const Json with_null = {{"id", "e1"}, {"source_node", "a"}, {"target_node", "b"},
                          {"weight", {{"current", nullptr}}}, {"relationship", {{"type", "supports"}}}};
  // The keys are out of their usual order on purpose: the body must come back in the order given,
  // not sorted or rearranged.
  const Json bare = {{"target_node", "b"}, {"source_node", "a"}, {"id", "e2"}};
  ASSERT_EQ(_store->save_edges_raw_bulk({with_null, bare}), 2);
  EXPECT_TRUE(sql_is_null(column("edges", "weight", "e1")));
  EXPECT_EQ(text_of(column("edges", "relationship_type", "e1")), "supports");
  EXPECT_DOUBLE_EQ(std::get<double>(column("edges", "weight", "e2")), 0.0);
  EXPECT_TRUE(sql_is_null(column("edges", "relationship_type", "e2")));
  EXPECT_EQ(text_of(column("edges", "data", "e2")), "{\"target_node\": \"b\", \"source_node\": \"a\", \"id\": \"e2\"}");
}

// ---- edges and deletions ---------------------------------------------------------------

TEST_F(SqliteRowsTest, OneForeignKeyFailingEdgeAmongGoodOnesIsTheOnlyOneUnsaved) {
  ASSERT_TRUE(_store->save_node(node("a")));
  ASSERT_TRUE(_store->save_node(node("b")));
  LogCapture capture;
  // The orphan points to a node that was never stored and stands between two good edges, so the
  // edge after it must still be written.
  EXPECT_EQ(_store->save_edges_bulk({edge("good1", "a", "b"), edge("orphan", "a", "missing"), edge("good2", "b", "a")}), 2);
  EXPECT_EQ(_store->last_unsaved_edge_ids, std::unordered_set<std::string>{"orphan"});
  EXPECT_TRUE(_store->edge_exists("good1"));
  EXPECT_TRUE(_store->edge_exists("good2"));
  EXPECT_FALSE(_store->edge_exists("orphan"));
  EXPECT_TRUE(capture.contains("bulk edge save: 1/3 edge(s) unsavable"));
  EXPECT_TRUE(capture.contains("FOREIGN KEY constraint failed"));

  auto before = last_modified();
  // For a single edge the same foreign key failure is answered with false, not thrown, and the
  // stamp does not move.
  EXPECT_FALSE(_store->save_edge(edge("orphan", "a", "missing")));
  EXPECT_EQ(last_modified(), before);
}

TEST_F(SqliteRowsTest, DeletingANodeTakesItsEdgesAndAnUnknownIdChangesNothing) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id)));
  // "a" is the source of one edge and the target of another, so the deletion has to clear both
  // directions. "bc" does not touch it and must stay.
  ASSERT_TRUE(_store->save_edge(edge("ab", "a", "b")));
  ASSERT_TRUE(_store->save_edge(edge("ca", "c", "a")));
  ASSERT_TRUE(_store->save_edge(edge("bc", "b", "c")));
  EXPECT_TRUE(_store->delete_node("a"));
  EXPECT_FALSE(_store->edge_exists("ab"));
  EXPECT_FALSE(_store->edge_exists("ca"));
  EXPECT_TRUE(_store->edge_exists("bc"));
  EXPECT_FALSE(_store->delete_edge("ab"));

  auto before = last_modified();
  EXPECT_FALSE(_store->delete_node("nobody"));
  EXPECT_EQ(last_modified(), before);
  // The answer counts the rows removed, not the ids asked for: "bc" is given twice and "nothing"
  // has no row, which leaves 1.
  EXPECT_EQ(_store->delete_edges_bulk({"bc", "nothing", "bc"}), 1);
}

// ---- reads -----------------------------------------------------------------------------

TEST_F(SqliteRowsTest, ReadsRebuildNodesFromColumnsAndBody) {
  auto n = node("n1", "The Quick fox");
  n->content_embedding = std::vector<float>{0.5f};
  // n2 is not stored yet when n1 names it, and the save goes through all the same: superseded_by
  // is not held to the foreign key rule that edges follow.
  n->superseded_by = "n2";
  ASSERT_TRUE(_store->save_node(n));
  // These two contents differ in the character after "100", so a search can tell a literal % from
  // a wildcard.
  ASSERT_TRUE(_store->save_node(node("n2", "100% sure")));
  ASSERT_TRUE(_store->save_node(node("n3", "1000 sure")));

  auto raw = _store->load_node_raw_dict("n1");
  ASSERT_TRUE(raw);
  // The raw dict is the body alone, without the content that lives in its own column. load_node is
  // the call that puts the two together.
  EXPECT_FALSE(raw->contains("content"));
  EXPECT_EQ(_store->load_node("n1")->content_embedding, (std::vector<float>{0.5f}));
  EXPECT_EQ(_store->load_node("missing"), nullptr);
  EXPECT_EQ(_store->find_supersession_predecessors("n2"), std::vector<std::string>{"n1"});
  // An empty id finds nothing, even though n2 and n3 are superseded by no node.
  EXPECT_TRUE(_store->find_supersession_predecessors("").empty());

  struct Search {
    std::string query;
    std::int64_t limit;
    std::size_t found;
  };
  // The search ignores case and takes % and _ literally. As wildcards, "0%" would find both "100%
  // sure" and "1000 sure", and "1_00" would find "1000 sure"; the expected counts are 1 and 0. An
  // empty query matches all three rows, cut to 2 by the second limit, and a limit of 0 gives none.
  for (const auto& s : std::vector<Search>{{"QUICK", 100, 1}, {"", 100, 3}, {"", 2, 2}, {"0%", 100, 1},
                                           {"1_00", 100, 0}, {"sure", 0, 0}}) {
    SCOPED_TRACE(s.query + "/" + std::to_string(s.limit));
    EXPECT_EQ(_store->search_nodes_by_content(s.query, s.limit).size(), s.found);
  }

  // The two reads differ on a broken body: the raw one answers with nothing, while load_node
  // throws, so a caller can tell damage from an unknown id, for which it answers null.
  _store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = 'n3'");
  EXPECT_FALSE(_store->load_node_raw_dict("n3"));
  EXPECT_THROW(_store->load_node("n3"), ParseError);
}

TEST_F(SqliteRowsTest, BatchLoadSkipsUnreadableRowsAndKeepsRequestOrder) {
  std::vector<NodePtr> nodes;
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    nodes.push_back(node("id" + std::to_string(10000 + i)));
    ids.push_back(nodes.back()->id);
  }
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 1200);
  // Three kinds of damage: no text at all, valid JSON that is not an object, and an object with a
  // field of the wrong type. Each must cost its own row only.
  _store->execute_raw("UPDATE nodes SET data = '' WHERE id = 'id10005'");
  _store->execute_raw("UPDATE nodes SET data = '[1, 2]' WHERE id = 'id10006'");
  _store->execute_raw("UPDATE nodes SET data = '{\"accessibility\": \"high\"}' WHERE id = 'id10007'");

  // Asked for in reverse, so that results in key order would fail the checks on the first and last
  // entry.
  std::vector<std::string> asked(ids.rbegin(), ids.rend());
  asked.push_back("id10001");  // asked twice
  asked.push_back("");
  asked.push_back("not-stored");
  LogCapture capture;
  NodeBatch batch = _store->load_nodes_batch(asked);
  // 1200 stored less 3 damaged is 1197. The repeated id, the empty id and the unknown one add
  // nothing.
  ASSERT_EQ(batch.size(), 1197u);
  EXPECT_EQ(batch.front().first, "id11199");
  // id10001 was asked for again after id10000, yet id10000 is last: a repeated id keeps the place
  // of its first mention.
  EXPECT_EQ(batch.back().first, "id10000");
  EXPECT_TRUE(capture.contains("Skipping node id10005: empty JSON data"));
  EXPECT_TRUE(_store->load_nodes_batch({"", ""}).empty());
}

TEST_F(SqliteRowsTest, EdgeReadsAndTheBootLoadSkippingBadRows) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(_store->save_node(node(id)));
  auto ab = edge("ab", "a", "b", 0.75);
  // A time with all six fraction digits in use, so that a loss of precision in the body would
  // break the equality below.
  ab->dynamics.last_activated = Timestamp::from_micros(1767225600123456);
  ASSERT_TRUE(_store->save_edge(ab));
  ASSERT_TRUE(_store->save_edge(edge("ba", "b", "a")));
  ASSERT_TRUE(_store->save_edge(edge("aa", "a", "a")));
  ASSERT_TRUE(_store->save_edge(edge("bad-json", "b", "b")));
  ASSERT_TRUE(_store->save_edge(edge("bad-map", "b", "b")));
  ASSERT_TRUE(_store->save_edge(edge("empty", "b", "b")));
  _store->execute_raw("UPDATE edges SET data = 'nope' WHERE id = 'bad-json'");
  // Valid JSON, but with no source_node, so the edge cannot be built from it.
  _store->execute_raw("UPDATE edges SET data = '{\"target_node\": \"b\"}' WHERE id = 'bad-map'");
  _store->execute_raw("UPDATE edges SET data = '' WHERE id = 'empty'");

  auto loaded = _store->load_edge("ab");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *ab) << "round trip through the body";
  // ab, ba and aa: the self-loop matches as source and as target but is returned once.
  EXPECT_EQ(_store->load_edges_for_node("a").size(), 3u);
  EXPECT_THROW(_store->load_edge("bad-json"), ParseError);
  // Unlike load_edge, which throws for a bad body, the full load leaves out the three damaged rows
  // and returns the other three.
  EXPECT_EQ(_store->load_all_edges().size(), 3u);
}

// Large enough that the boot builds stubs and edges on several threads: the
// rows come back in row order, and bad rows anywhere are skipped and counted.
TEST_F(SqliteRowsTest, ABootOfManyRowsKeepsRowOrderAndSkipsBadRowsAnywhere) {
  constexpr int NODES = 9000;
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
  for (int i = 0; i < NODES; ++i) {
    nodes.push_back(node("n" + std::to_string(100000 + i), "memory number " + std::to_string(i)));
    nodes.back()->context.domain = {"d" + std::to_string(i % 3)};
  }
  // Multiplying by 7 scatters the targets over the whole node range: edge 1 points to node 8, edge
  // 8999 to node 8994. The weights run through 0.25, 0.375, 0.5 and 0.625, which a double holds
  // exactly.
  for (int i = 0; i < NODES; ++i) {
    edges.push_back(edge("e" + std::to_string(100000 + i), nodes[i]->id, nodes[(i * 7 + 1) % NODES]->id,
                         0.25 + (i % 4) * 0.125));
  }
  // Nodes are written before the edges that refer to them.
  _store->bulk_write_session([&](BulkWriteSession& session) {
    session.write_nodes(nodes);
    session.write_edges(edges);
  });
  // The first row, one in the middle and the last, so that skipping is tried at both ends of the
  // read as well as inside it.
  const std::vector<int> bad = {0, 4500, NODES - 1};
  for (int i : bad) {
    _store->execute_raw("UPDATE edges SET data = 'nope' WHERE id = ?", sql_params(edges[i]->id));
  }

  // A body outside the written form (a weight past its range) is read as
  // validated reading repairs it, on the boot's path too.
  {
    Json body = edges[100]->to_dict();
    body["weight"]["current"] = 1.5;
    _store->execute_raw("UPDATE edges SET data = ? WHERE id = ?", sql_params(json_dump(body), edges[100]->id));
    // The expected object is changed to the repaired value: 1.5 is brought down to 1.0. Its weight
    // was 0.25 before, so a load that ignored the new body would not pass by chance.
    edges[100]->weight.current = 1.0;
  }

  std::vector<EdgePtr> loaded;
  {
    LogCapture capture;
    loaded = _store->load_all_edges();
    ASSERT_EQ(loaded.size(), edges.size() - bad.size());
    std::size_t at = 0;
    for (int i = 0; i < NODES; ++i) {
      if (std::find(bad.begin(), bad.end(), i) != bad.end()) continue;
      // `at` moves only for rows that should have loaded, so loaded[0] is compared with edges[1].
      // One row out of place would make the comparisons after it fail as well.
      ASSERT_EQ(*loaded[at++], *edges[i]) << i;
    }
    EXPECT_TRUE(capture.contains("3 unreadable edge row(s) skipped"));
  }

  // The store changes owner here. The fixture's _store is null from this point, and calls have to
  // go through `shared`.
  auto shared = std::shared_ptr<SQLiteBackend>(std::move(_store));
  auto graph = shared->load_graph_demand_paged();
  EXPECT_EQ(graph->node_count(), static_cast<std::size_t>(NODES));
  EXPECT_EQ(graph->edge_count(), edges.size() - bad.size());
  const auto booted = graph->all_edges();
  ASSERT_EQ(booted.size(), loaded.size());
  // The boot builds its edges on a path of its own, so they are compared one by one with the plain
  // load, order included.
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    ASSERT_EQ(booted[i]->to_dict(), loaded[i]->to_dict()) << i;
  }
  for (int i : {1, 4096, 8191, 8192, NODES - 1}) {
    SCOPED_TRACE(i);
    // This `loaded` is a single node and hides the edge list of the same name for the rest of the
    // loop body.
    auto loaded = graph->get_node(nodes[i]->id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(json_dump(loaded->to_dict()), json_dump(nodes[i]->to_dict()));
  }
  // Domains come from the bodies, read by the index completion.
  EXPECT_EQ(graph->count_nodes_by_primary_domain(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"d0", NODES / 3}, {"d1", NODES / 3}, {"d2", NODES / 3}}));
}

// ---- boot streams ------------------------------------------------------------------------

TEST_F(SqliteRowsTest, StubStreamPagesByKeyAsTheStoreGrows) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 4001; ++i) nodes.push_back(node("n" + std::to_string(100000 + i)));
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 4001);
  _store->db_lock().measure_current_thread();
  // Lock acquisitions by this thread stand in for statements run: each page the cursor fetches
  // takes the lock once, and so does a save.
  auto acquisitions = [&] { return std::get<2>(_store->db_lock().thread_totals()); };
  const auto start = acquisitions();

  auto cursor = _store->iter_node_stubs();
  EXPECT_EQ(acquisitions(), start) << "nothing runs before the first item";
  std::vector<std::string> seen;
  std::vector<std::int64_t> statements_at;
  while (auto stub = cursor->next()) {
    ASSERT_EQ(stub->size(), 19u);
    seen.push_back((*stub)["id"].get<std::string>());
    // Recorded before the two saves below, so the entry at index 1999 does not include them;
    // entries from index 2000 on do.
    statements_at.push_back(acquisitions() - start);
    // 2000 rows is where the first page ends, so both new nodes are stored before the second page
    // is fetched. As text, "n0" sorts before "n100000" and "n9" after every id of the walk.
    if (seen.size() == 2000) {
      // Written mid-walk: ids after the last one handed out still come, ids before do not.
      ASSERT_TRUE(_store->save_node(node("n0")));
      ASSERT_TRUE(_store->save_node(node("n9")));
    }
  }
  // The 4001 original rows and "n9"; "n0" lies behind the cursor and is not seen.
  EXPECT_EQ(seen.size(), 4002u);
  EXPECT_EQ(seen.back(), "n9");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(statements_at[1999] - 0, 1);
  // Two pages fetched and two saves made.
  EXPECT_EQ(statements_at[2000], 2 + 2);  // two saves in between took the lock too
  EXPECT_EQ(statements_at[4000], 5);      // the third page held the last 2 rows
  EXPECT_EQ(acquisitions() - start, 6);   // and a final empty page ended the walk
}

TEST_F(SqliteRowsTest, StubsCarryTheColumnsAsStored) {
  auto n = node("s1");
  n->is_gateway = true;
  n->spec = core::NodeSpec{};
  n->spec->kind = "k";
  ASSERT_TRUE(_store->save_node(n));
  auto stubs = _store->load_node_stubs();
  ASSERT_EQ(stubs.size(), 1u);
  // Flags arrive as the integers 0 and 1 the columns hold, not as JSON booleans.
  EXPECT_EQ(stubs[0]["is_gateway"], 1);
  EXPECT_EQ(stubs[0]["has_spec"], 1);
  EXPECT_EQ(stubs[0]["significant"], 0);
  EXPECT_TRUE(stubs[0]["cluster_id"].is_null());
  auto rebuilt = core::node_from_stub(stubs[0]);
  ASSERT_TRUE(rebuilt);
  // The content is there, yet the node still counts as a stub, which is what keeps save_node from
  // writing it over the full row.
  EXPECT_FALSE(rebuilt->_materialized);
  EXPECT_EQ(rebuilt->content, "some memory text");
}

TEST_F(SqliteRowsTest, IndexFieldStreamHarvestsAndCountsUnreadableBodies) {
  // The domain is given once as a plain string and once as a list; both must come out as a list.
  // The last three records are valid here and have their bodies damaged after the import.
  std::vector<Json> records = {
      {{"id", "a"}, {"content", "long enough content"}, {"context", {{"domain", "x"}}}},
      {{"id", "b"}, {"context", {{"domain", {"p", "q"}}}}, {"provenance", {{"source_project", "proj"}}}},
      {{"id", "c"}, {"content", "short"}},
      {{"id", "d"}},
      {{"id", "e"}},
      {{"id", "f"}},
  };
  ASSERT_EQ(_store->save_nodes_raw_bulk(records), 6);
  _store->execute_raw("UPDATE nodes SET data = '' WHERE id = 'd'");
  _store->execute_raw("UPDATE nodes SET data = 'garbage' WHERE id = 'e'");
  _store->execute_raw("UPDATE nodes SET data = '[1]' WHERE id = 'f'");

  {
    LogCapture capture;
    auto cursor = _store->iter_node_index_fields(WalkOptions{2});
    std::vector<IndexFieldRow> rows;
    while (auto row = cursor->next()) rows.push_back(*row);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].domains, (std::vector<std::string>{"x"}));
    EXPECT_EQ(rows[0].content_fingerprint, core::content_fingerprint("long enough content"));
    EXPECT_EQ(rows[1].domains, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(rows[1].source_project, "proj");
    EXPECT_EQ(rows[2].domains, std::vector<std::string>{});
    // "short" gets no fingerprint while the longer content of the first record does, so the field
    // must be tested before use.
    EXPECT_FALSE(rows[2].content_fingerprint);
    // Unreadable rows are still handed out, with domains unset. That differs from the third row,
    // whose body was read and names no domain: it has an empty list.
    for (std::size_t i = 3; i < 6; ++i) EXPECT_FALSE(rows[i].domains) << rows[i].node_id;
    EXPECT_TRUE(capture.contains("[IBA-24] 3 node rows were unreadable during blob-index harvest"));
  }
  LogCapture capture;
  auto cursor = _store->iter_node_index_fields();
  // Five of the six rows are taken, two unreadable ones among them, and then the cursor is
  // dropped. The warning belongs to a completed walk, so an abandoned one logs no count.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cursor->next());
  cursor.reset();
  EXPECT_FALSE(capture.contains("[IBA-24]"));
}

TEST_F(SqliteRowsTest, RecentIdsFollowCreationTime) {
  for (int i = 0; i < 5; ++i) {
    auto n = node("r" + std::to_string(i));
    // One second apart, with r4 the newest; a limit of 3 therefore means r2, r3 and r4.
    n->temporal.created_at = Timestamp::from_micros(1767225600000000 + i * 1000000LL);
    ASSERT_TRUE(_store->save_node(n));
  }
  struct Case {
    std::int64_t limit;
    std::unordered_set<std::string> expected;
  };
  // Zero gives nothing, and a negative limit means no limit, as in SQLite's LIMIT clause. The huge
  // value checks that the limit is not narrowed or used as a size to allocate.
  for (const auto& c : std::vector<Case>{{3, {"r2", "r3", "r4"}}, {0, {}}, {-1, {"r0", "r1", "r2", "r3", "r4"}},
                                         {std::int64_t{1} << 62, {"r0", "r1", "r2", "r3", "r4"}}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(_store->get_recent_node_ids(c.limit), c.expected);
  }
}

// ---- embeddings and counters ---------------------------------------------------------------

TEST_F(SqliteRowsTest, EmbeddingStreamSkipsEmptyAndBrokenBlobs) {
  for (const char* id : {"a", "b", "c", "d"}) {
    auto n = node(id);
    n->content_embedding = std::vector<float>{1.0f, 2.0f};
    ASSERT_TRUE(_store->save_node(n));
  }
  ASSERT_TRUE(_store->save_node(node("no-vector")));
  // Three ways to have no usable vector: "b" has a blob of no bytes, "c" has 7 bytes, which is not
  // a whole number of four-byte floats, and "no-vector" was saved without one. The stream passes
  // over them without an error.
  _store->execute_raw("UPDATE nodes SET embedding = x'' WHERE id = 'b'");
  _store->execute_raw("UPDATE nodes SET embedding = x'00010203040506' WHERE id = 'c'");
  auto cursor = _store->load_node_embeddings(WalkOptions{1});
  std::vector<std::string> ids;
  while (auto entry = cursor->next()) {
    ids.push_back(entry->first);
    EXPECT_EQ(entry->second, (std::vector<float>{1.0f, 2.0f}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
}

TEST_F(SqliteRowsTest, EmbeddingUpdateIsAllOrNothing) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id)));
  // The count is of entries that met a row: "a" twice and "b" once make 3, and "ghost" meets none.
  // For an id given twice the later vector wins, so "a" ends with 4.0.
  EXPECT_EQ(_store->update_embeddings_bulk({{"a", {1.0f}}, {"ghost", {2.0f}}, {"b", {3.0f}}, {"a", {4.0f}}}), 3);
  EXPECT_EQ(_store->load_node("a")->content_embedding, (std::vector<float>{4.0f}));
  EXPECT_EQ(_store->count_nodes(), 3);

  _store->execute_raw(
      "CREATE TRIGGER refuse_c BEFORE UPDATE OF embedding ON nodes WHEN NEW.id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto before = _store->get_meta_value("last_modified");
  // "b" comes first and would succeed alone. That it still holds 3.0 afterwards shows the batch
  // was rolled back; the failure is reported as 0, not thrown.
  EXPECT_EQ(_store->update_embeddings_bulk({{"b", {9.0f}}, {"c", {9.0f}}}), 0);
  EXPECT_EQ(_store->load_node("b")->content_embedding, (std::vector<float>{3.0f}));
  EXPECT_EQ(_store->get_meta_value("last_modified"), before);
}

// A store whose counter writes copy the log back from a size the test sets.
class CheckpointingStore : public SQLiteBackend {
 public:
  CheckpointingStore(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {}
  void set_checkpoint_frames(std::int64_t frames) { _checkpoint_frames = frames; }
};

// The access count of `id` as the store's file holds it, the log left out.
std::optional<std::int64_t> count_in_file(const std::filesystem::path& path, const std::string& id) {
  // Opened as immutable, SQLite takes the file as unchanging: it uses no locks and does not look
  // at the write-ahead log. Commits that exist only in the log are therefore invisible here, which
  // is the difference the test measures.
  Connection file = Connection::open_uri_read_only(read_only_uri(path, /*immutable=*/true), 1.0);
  auto row = file.query_one("SELECT access_count FROM nodes WHERE id = ?", sql_params(id));
  return row ? sql_as_int(row->at(0)) : std::nullopt;
}

// A counter write commits with the connection's automatic checkpoint held
// back and copies the log back into the file beside it once the log has
// grown past its mark; the automatic checkpoint is in force again after it.
TEST(CounterWriteCheckpointTest, CopiesTheLogBackPastItsMarkOnly) {
  struct Case {
    const char* name;
    std::int64_t frames;
    bool copied;
  };
  // A mark of 1 frame is passed by a single counter write, while 1 << 20 (1048576) frames is far
  // more than this test writes.
  for (const Case& c : {Case{"past the mark", 1, true}, Case{"below the mark", 1 << 20, false}}) {
    SCOPED_TRACE(c.name);
    vorna::testing::TempDir dir;
    const auto path = dir / "store.db";
    auto store = SQLiteBackend::open<CheckpointingStore>(path);
    store->set_checkpoint_frames(c.frames);
    ASSERT_TRUE(store->save_node(node("a")));
    // Moves the saved node into the main file and empties the log. The count read next then finds
    // a row, and the log starts from nothing in both cases.
    store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto before = count_in_file(path, "a");
    // If the file already held 7, the case below the mark could not tell a copied write from an
    // uncopied one.
    ASSERT_NE(before, 7);
    EXPECT_EQ(store->batch_update_counters({{"a", 7, ""}}), 1);
    EXPECT_EQ(count_in_file(path, "a"), c.copied ? 7 : before);
    // Read through the store, the new count is visible in both cases, because its own connection
    // does read the log.
    EXPECT_EQ(store->load_node("a")->temporal.access_count, 7);
    EXPECT_EQ(sql_as_int(store->execute_raw("PRAGMA wal_autocheckpoint").at(0).at(0)), WAL_AUTOCHECKPOINT_PAGES);
    store->close();
  }
}

// The counter batch writes the counter columns only (the body stays as the
// last save wrote it) and every read takes them over the body; a failing
// row rolls the whole batch back.
TEST_F(SqliteRowsTest, CounterBatchWritesTheColumnsOrNothing) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(_store->save_node(node(id)));
  const auto body_a = text_of(column("nodes", "data", "a"));
  auto before = _store->get_meta_value("last_modified");
  // "ghost" has no row and is not counted. "b" comes with an empty time, which is stored as NULL,
  // as checked below.
  EXPECT_EQ(_store->batch_update_counters({{"a", 7, "2026-02-03T04:05:06+00:00"}, {"ghost", 1, ""}, {"b", 3, ""}}), 2);
  EXPECT_EQ(text_of(column("nodes", "data", "a")), body_a);
  auto a = _store->load_node("a");
  // The body still holds the old count, as the line above shows, so a 7 here can only come from
  // the column.
  EXPECT_EQ(a->temporal.access_count, 7);
  EXPECT_EQ(a->temporal.last_accessed, *parse_iso("2026-02-03T04:05:06+00:00"));
  EXPECT_EQ(sql_as_int(column("nodes", "access_count", "a")), 7);
  EXPECT_EQ(text_of(column("nodes", "last_accessed", "a")), "2026-02-03T04:05:06+00:00");
  EXPECT_TRUE(sql_is_null(column("nodes", "last_accessed", "b")));
  // Counter writes do not move the stamp, so it cannot be used to detect them.
  EXPECT_EQ(_store->get_meta_value("last_modified"), before);
  // An accessibility given with the counters is written too, and every
  // reader of whole records takes it.
  CounterUpdate with_accessibility{"b", 4, "2026-02-03T04:05:06+00:00", 0.125};
  EXPECT_EQ(_store->batch_update_counters({with_accessibility}), 1);
  EXPECT_DOUBLE_EQ(std::get<double>(column("nodes", "accessibility", "b")), 0.125);
  EXPECT_DOUBLE_EQ(_store->load_node("b")->accessibility, 0.125);
  // "a" was updated without an accessibility and keeps the one it was saved with.
  EXPECT_DOUBLE_EQ(_store->load_node("a")->accessibility, 1.0);
  for (const auto& [id, loaded] : _store->load_nodes_batch({"a", "b"})) {
    SCOPED_TRACE(id);
    EXPECT_EQ(loaded->temporal.access_count, id == "a" ? 7 : 4);
  }
  for (const auto& loaded : _store->load_all_nodes()) {
    SCOPED_TRACE(loaded->id);
    EXPECT_DOUBLE_EQ(loaded->accessibility, loaded->id == "b" ? 0.125 : 1.0);
  }

  // A failing update rolls the whole batch back and reaches the caller; the
  // store is left without an open transaction.
  _store->execute_raw(
      "CREATE TRIGGER refuse_b BEFORE UPDATE OF access_count ON nodes WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // "a" is updated before "b" fails, so finding 7 and not 50 afterwards proves the rollback.
  // Unlike update_embeddings_bulk, which answers 0, this call lets the error through.
  EXPECT_THROW(_store->batch_update_counters({{"a", 50, ""}, {"b", 50, ""}}), SqliteError);
  EXPECT_EQ(sql_as_int(column("nodes", "access_count", "a")), 7);
  EXPECT_TRUE(_store->save_node(node("c")));
}

}  // namespace
}  // namespace vorna::storage

namespace vorna::storage {
namespace {

// Everything is written by one store object and read by another, so what the graph returns has to
// come from the file and not from objects the first store kept.
TEST(SqliteRowsRoundTripTest, ADemandPagedBootGivesBackWhatWasWritten) {
  TempDir dir;
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
  {
    auto store = SQLiteBackend::open(dir / "store.db");
    for (int i = 0; i < 6; ++i) {
      auto n = node("node-" + std::to_string(i), "remembered thing number " + std::to_string(i));
      n->content_embedding = std::vector<float>{static_cast<float>(i), 0.5f, -1.0f};
      n->context.domain = {"d" + std::to_string(i % 2)};
      // One node has a spec and the other five do not, so both forms pass through the round trip.
      if (i == 0) {
        n->spec = core::NodeSpec{};
        n->spec->kind = "goal";
      }
      nodes.push_back(n);
    }
    for (int i = 0; i < 5; ++i) {
      // Five edges chain the six nodes. Weights such as 0.1 * 3 have no exact binary form, so the
      // exact comparison at the end holds only if the body's text carries enough digits to give
      // back the same double.
      edges.push_back(edge("edge-" + std::to_string(i), nodes[i]->id, nodes[i + 1]->id, 0.1 * (i + 1)));
    }
    store->bulk_write_session([&](BulkWriteSession& session) {
      session.write_nodes(nodes);
      session.write_edges(edges);
    });
    ASSERT_EQ(store->record_tombstones({{"gone-1", "2026-01-01T00:00:00+00:00"}}), 1);
    store->close();
  }
  auto store = std::shared_ptr<SQLiteBackend>(SQLiteBackend::open(dir / "store.db"));
  auto graph = store->load_graph_demand_paged();
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->node_count(), nodes.size());
  EXPECT_EQ(graph->edge_count(), edges.size());
  for (const auto& original : nodes) {
    SCOPED_TRACE(original->id);
    auto loaded = graph->get_node(original->id);
    ASSERT_TRUE(loaded);
    // Compared as JSON text, so a difference in key order or number format fails as well as a
    // difference in value.
    EXPECT_EQ(json_dump(loaded->to_dict()), json_dump(original->to_dict()));
  }
  for (const auto& original : edges) {
    auto loaded = graph->get_edge(original->id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *original);
  }
  EXPECT_EQ(store->load_tombstones(), (std::vector<Tombstone>{{"gone-1", "2026-01-01T00:00:00+00:00"}}));
}

}  // namespace
}  // namespace vorna::storage
