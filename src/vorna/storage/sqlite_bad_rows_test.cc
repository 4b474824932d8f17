// Stored rows the store cannot read: each is skipped, counted and logged by
// id; the rest of the store boots, loads and exports.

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

NodePtr node(const std::string& id, const std::string& content) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  n->state = core::NodeState::ACTIVE;
  return n;
}

EdgePtr edge(const std::string& id, const std::string& source, const std::string& target) {
  auto e = std::make_shared<core::MemoryEdge>(source, target);
  e->id = id;
  return e;
}

bool logged_warning_naming(const LogCapture& logs, const std::string& fragment) {
  for (const auto& record : logs.records()) {
    if (record.level == "WARNING" && record.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Three nodes, "bad" among them, and an edge at each end of it.
std::unique_ptr<SQLiteBackend> store_with_one_bad_row(const std::filesystem::path& path) {
  auto store = SQLiteBackend::open(path);
  EXPECT_TRUE(store->save_node(node("good-1", "the first readable memory")));
  EXPECT_TRUE(store->save_node(node("good-2", "the second readable memory")));
  EXPECT_TRUE(store->save_node(node("bad", "a memory whose text goes bad")));
  EXPECT_TRUE(store->save_edge(edge("to-bad", "good-1", "bad")));
  EXPECT_TRUE(store->save_edge(edge("between-good", "good-1", "good-2")));
  return store;
}

TEST(SqliteBadRowsTest, ContentThatIsNotUtf8MakesOnlyItsRowUnreadable) {
  TempDir dir;
  auto store = store_with_one_bad_row(dir / "store.db");
  store->execute_raw("UPDATE nodes SET content = CAST(X'61626364ff6566' AS TEXT) WHERE id = 'bad'");
  LogCapture logs;

  auto graph = store->load_graph_demand_paged();
  EXPECT_TRUE(graph->has_node("good-1"));
  EXPECT_TRUE(graph->has_node("good-2"));
  EXPECT_FALSE(graph->has_node("bad"));
  EXPECT_TRUE(graph->has_edge("between-good"));
  EXPECT_FALSE(graph->has_edge("to-bad")) << "the row's edges are dropped with it";
  EXPECT_TRUE(logged_warning_naming(logs, "bad"));
  EXPECT_GE(store->unreadable_rows_skipped(), 1);
  // The graph still works on what it holds.
  ASSERT_NE(graph->get_node("good-1"), nullptr);
  EXPECT_EQ(graph->get_node("good-1")->content, "the first readable memory");

  EXPECT_EQ(store->load_node("good-2")->content, "the second readable memory");
  EXPECT_THROW(store->load_node("bad"), InvalidValueError);
  EXPECT_EQ(store->load_nodes_batch({"good-1", "bad"}).size(), 1u);
  EXPECT_EQ(store->load_all_nodes().size(), 2u);
}

TEST(SqliteBadRowsTest, AnExportCarriesEveryReadableRowAndCountsTheRest) {
  TempDir dir;
  auto store = store_with_one_bad_row(dir / "store.db");
  store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = 'bad'");
  store->execute_raw("UPDATE edges SET data = '{broken' WHERE id = 'between-good'");
  LogCapture logs;

  const auto before = store->unreadable_rows_skipped();
  store->export_json(dir / "export.json");
  EXPECT_EQ(store->unreadable_rows_skipped() - before, 2);
  const Json document = json_parse(vorna::testing::read_file(dir / "export.json"));
  EXPECT_EQ(document["nodes"].size(), 2u);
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
  store->execute_raw("UPDATE nodes SET embedding = X'00112233445566778899' WHERE id = 'vec'");
  LogCapture logs;

  NodePtr loaded = store->load_node("vec");
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(loaded->content_embedding);
  EXPECT_TRUE(logged_warning_naming(logs, "vec"));
}

}  // namespace
}  // namespace vorna::storage
