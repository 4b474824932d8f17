// Stored rows the store cannot read: each is skipped, counted and logged by
// id; the rest of the store boots, loads and exports.

#include <map>
#include <set>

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

// Leaves the vector unset, so a test that needs one assigns content_embedding before saving. The
// id is chosen by the caller because the tests later damage, load and look for rows by that id.
NodePtr node(const std::string& id, const std::string& content) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  n->state = core::NodeState::ACTIVE;
  return n;
}

// The id is set after construction so that the SQL updates and the log checks can name the edge.
EdgePtr edge(const std::string& id, const std::string& source, const std::string& target) {
  auto e = std::make_shared<core::MemoryEdge>(source, target);
  e->id = id;
  return e;
}

// Matches the level exactly and the fragment anywhere in the message, case-sensitively, so a test
// depends on the id being named and not on the full wording.
bool logged_warning_naming(const LogCapture& logs, const std::string& fragment) {
  for (const auto& record : logs.records()) {
    if (record.level == "WARNING" && record.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Three nodes, "bad" among them, and an edge at each end of it.
std::unique_ptr<SQLiteBackend> store_with_one_bad_row(const std::filesystem::path& path) {
  auto store = SQLiteBackend::open(path);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(store->save_node(node("good-1", "the first readable memory")));
  EXPECT_TRUE(store->save_node(node("good-2", "the second readable memory")));
  EXPECT_TRUE(store->save_node(node("bad", "a memory whose text goes bad")));
  EXPECT_TRUE(store->save_edge(edge("to-bad", "good-1", "bad")));
  EXPECT_TRUE(store->save_edge(edge("between-good", "good-1", "good-2")));
  return store;
}

// Covers one damaged row through each way of reading nodes: the graph load, the single load, the
// batch and the full load.
TEST(SqliteBadRowsTest, ContentThatIsNotUtf8MakesOnlyItsRowUnreadable) {
  // Declared before the store, so it is destroyed after it and the directory object outlives the
  // open database.
  TempDir dir;
  auto store = store_with_one_bad_row(dir / "store.db");
  // The byte ff can never occur in UTF-8. SQLite's cast relabels the bytes as text without
  // checking them, so the damage reaches the row unchanged.
  store->execute_raw("UPDATE nodes SET content = CAST(X'61626364ff6566' AS TEXT) WHERE id = 'bad'");
  LogCapture logs;

  auto graph = store->load_graph_demand_paged();
  EXPECT_TRUE(graph->has_node("good-1"));
  EXPECT_TRUE(graph->has_node("good-2"));
  EXPECT_FALSE(graph->has_node("bad"));
  EXPECT_TRUE(graph->has_edge("between-good"));
  EXPECT_FALSE(graph->has_edge("to-bad")) << "the row's edges are dropped with it";
  EXPECT_TRUE(logged_warning_naming(logs, "bad"));
  // A lower bound, which leaves open how many times the load touches the row.
  EXPECT_GE(store->unreadable_rows_skipped(), 1);
  // The graph still works on what it holds.
  ASSERT_NE(graph->get_node("good-1"), nullptr);
  EXPECT_EQ(graph->get_node("good-1")->content, "the first readable memory");

  EXPECT_EQ(store->load_node("good-2")->content, "the second readable memory");
  // Asking for exactly this row throws, while the batch and full loads below leave it out and
  // return the others.
  EXPECT_THROW(store->load_node("bad"), InvalidValueError);
  EXPECT_EQ(store->load_nodes_batch({"good-1", "bad"}).size(), 1u);
  EXPECT_EQ(store->load_all_nodes().size(), 2u);
}

TEST(SqliteBadRowsTest, AnExportCarriesEveryReadableRowAndCountsTheRest) {
  TempDir dir;
  auto store = store_with_one_bad_row(dir / "store.db");
  // The content column stays intact here; only the JSON in data is broken, in one node and one
  // edge.
  store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = 'bad'");
  store->execute_raw("UPDATE edges SET data = '{broken' WHERE id = 'between-good'");
  LogCapture logs;

  // The counter is cumulative, so the export is measured as a difference: one node plus one edge
  // gives 2.
  const auto before = store->unreadable_rows_skipped();
  store->export_json(dir / "export.json");
  EXPECT_EQ(store->unreadable_rows_skipped() - before, 2);
  const Json document = json_parse(vorna::testing::read_file(dir / "export.json"));
  EXPECT_EQ(document["nodes"].size(), 2u);
  // The edge that remains is "to-bad". Unlike the graph load, the export keeps an edge whose end
  // node was skipped.
  EXPECT_EQ(document["edges"].size(), 1u);
  EXPECT_TRUE(logged_warning_naming(logs, "bad"));
  EXPECT_TRUE(logged_warning_naming(logs, "between-good"));
  EXPECT_TRUE(logged_warning_naming(logs, "Export skipped 2"));
}

TEST(SqliteBadRowsTest, AVectorBlobOfTheWrongLayoutIsReportedByItsNode) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "store.db");
  auto with_vector = node("vec", "a memory with a vector");
  with_vector->content_embedding = std::vector<float>{0.25f, 0.5f, 0.75f};
  ASSERT_TRUE(store->save_node(with_vector));
  // Ten bytes are two four-byte floats with two bytes left over, so no whole number of floats
  // fits.
  store->execute_raw("UPDATE nodes SET embedding = X'00112233445566778899' WHERE id = 'vec'");
  LogCapture logs;

  NodePtr loaded = store->load_node("vec");
  ASSERT_NE(loaded, nullptr);
  // The load succeeds without the vector: a bad blob costs the node its embedding, not the row.
  EXPECT_FALSE(loaded->content_embedding);
  EXPECT_TRUE(logged_warning_naming(logs, "vec"));
}

// Packs `count` float32 values, as the store lays a vector out.
std::string floats(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // Gives 0.5, 1.5, 2.5 and so on, so floats(4) is 16 bytes long.
    const float value = 0.5f + static_cast<float>(i);
    // The length is passed explicitly because the float bytes can contain zeros, which would end a
    // C string early.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  return out;
}

TEST(SqliteBadRowsTest, AVectorOfAnotherLengthThanTheStoresIsUnreadableAndTheRowIsKept) {
  struct Case {
    const char* name;
    std::string blob;
    bool readable;
  };
  const Case cases[] = {
      {"four floats", floats(4), true},
      {"one float short", floats(3), false},
      {"100 floats", floats(100), false},
      {"10 bytes", std::string(10, '\x01'), false},
      {"empty", "", false},
  };
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "store.db");
  auto first = node("first", "the vector that binds the store");
  first->content_embedding = std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f};
  ASSERT_TRUE(store->save_node(first));
  // Saving the first vector records its length in the metadata, as text.
  EXPECT_EQ(store->get_meta_value(SQLiteBackend::EMBEDDING_DIMENSION_META_KEY), "4");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved afresh without a vector in each round, so nothing carries over from the case before.
    // The raw update then puts the blob in place without going through save_node.
    ASSERT_TRUE(store->save_node(node("row", "the row keeps its content")));
    store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = 'row'", sql_params(SqlBlob{c.blob}));
    LogCapture logs;
    const auto skipped_before = store->unreadable_vectors_skipped();

    const NodePtr loaded = store->load_node("row");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->content, "the row keeps its content");
    EXPECT_EQ(loaded->content_embedding.has_value(), c.readable);
    std::set<std::string> walked;
    auto vectors = store->load_node_embeddings();
    while (auto entry = vectors->next()) walked.insert(entry->first);
    EXPECT_EQ(walked.contains("row"), c.readable);
    EXPECT_TRUE(walked.contains("first"));
    // An empty blob yields no vector either, but no warning is required for it.
    if (!c.readable && !c.blob.empty()) {
      EXPECT_TRUE(logged_warning_naming(logs, "node row"));
    }
    // Selects the blobs of whole floats but the wrong count, 12 and 400 bytes. The 10-byte case
    // leaves a remainder of 2 and is not held to this count.
    if (c.blob.size() % 4 == 0 && !c.blob.empty() && !c.readable) {
      EXPECT_EQ(store->unreadable_vectors_skipped() - skipped_before, 2) << "the load and the walk";
    }
  }
}

TEST(SqliteBadRowsTest, TheStoreHoldsItsVectorsToOneLength) {
  TempDir dir;
  {
    auto store = SQLiteBackend::open(dir / "store.db");
    auto four = node("four", "four values");
    four->content_embedding = std::vector<float>{1, 2, 3, 4};
    ASSERT_TRUE(store->save_node(four));
    // A write that could never be read back is refused, not stored.
    auto five = node("five", "five values");
    five->content_embedding = std::vector<float>{1, 2, 3, 4, 5};
    EXPECT_FALSE(store->save_node(five));
    EXPECT_FALSE(store->node_exists("five"));
    // The bulk update reports no rows changed, and the four stored values survive.
    EXPECT_EQ(store->update_embeddings_bulk({{"four", std::vector<float>{1, 2, 3}}}), 0);
    EXPECT_EQ(store->load_node("four")->content_embedding->size(), 4u);
    // A store written before the length was recorded still opens.
    store->execute_raw("DELETE FROM metadata WHERE key = 'embedding_dimension'");
    store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = 'four'", sql_params(SqlBlob{floats(8)}));
    auto eight = node("eight", "eight values too");
    // Saved without a vector, so no length is recorded; the blob is added by raw SQL afterwards.
    ASSERT_TRUE(store->save_node(eight));
    store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = 'eight'", sql_params(SqlBlob{floats(8)}));
    auto odd = node("odd", "three values");
    ASSERT_TRUE(store->save_node(odd));
    store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = 'odd'", sql_params(SqlBlob{floats(3)}));
  }
  auto store = SQLiteBackend::open(dir / "store.db");
  // Zero means that no length is bound yet.
  EXPECT_EQ(store->embedding_dimension(), 0);
  // The first well-formed vector read binds the length.
  std::map<std::string, std::size_t> read;
  auto vectors = store->load_node_embeddings();
  while (auto entry = vectors->next()) read[entry->first] = entry->second.size();
  // "odd" holds three whole floats but is left out because 8 is already bound. The result relies
  // on an eight-value row being read before it.
  EXPECT_EQ(read, (std::map<std::string, std::size_t>{{"eight", 8}, {"four", 8}}));
  EXPECT_EQ(store->embedding_dimension(), 8);
  // Reading binds the length in the open store only and writes no metadata.
  EXPECT_FALSE(store->get_meta_value(SQLiteBackend::EMBEDDING_DIMENSION_META_KEY));
  // The next vector written records it.
  auto more = node("more", "eight again");
  // Parentheses make eight copies of 0.5; braces would make a vector of two values.
  more->content_embedding = std::vector<float>(8, 0.5f);
  ASSERT_TRUE(store->save_node(more));
  EXPECT_EQ(store->get_meta_value(SQLiteBackend::EMBEDDING_DIMENSION_META_KEY), "8");
  // Emptied, the store takes a new length.
  ASSERT_TRUE(store->clear_all());
  auto two = node("two", "two values");
  two->content_embedding = std::vector<float>{1, 2};
  ASSERT_TRUE(store->save_node(two));
  EXPECT_EQ(store->get_meta_value(SQLiteBackend::EMBEDDING_DIMENSION_META_KEY), "2");
}

}  // namespace
}  // namespace vorna::storage
