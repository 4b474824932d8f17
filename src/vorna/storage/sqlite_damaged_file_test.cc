// A store file damaged on disk (cut short, a page overwritten): every read
// keeps the rows it can read, tells once which rows it lost, and nothing
// fails as a whole.

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "file_damage.h"
#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;
using vorna::testing::cut_file_short;
using vorna::testing::overwrite_page_holding;

// Twice as many edges as memories: build_store starts edge i at memory i % 300, so each memory
// gets exactly two outgoing edges (edges 5 and 305 both leave node-0005).
constexpr int NODES = 300;
constexpr int EDGES = 600;

// Padding to four digits makes the ids sort as text in number order and keeps any id from being
// the beginning of another, so a text search for one id in a warning cannot match a longer one.
std::string node_id(int i) { return fmt::format("node-{:04d}", i); }
std::string edge_id(int i) { return fmt::format("edge-{:04d}", i); }

// A store of NODES memories (with vectors) and EDGES edges, closed so that
// every page is in the main file.
void build_store(const fs::path& path) {
  auto store = SQLiteBackend::open(path);
  std::vector<NodePtr> nodes;
  for (int i = 0; i < NODES; ++i) {
    auto n = std::make_shared<core::MemoryNode>();
    n->id = node_id(i);
    // The space after the number matters: the damage looks for "memory number 150 " and must find
    // one memory only. The 200 letters of padding make the rows large, so they spread over more
    // pages.
    n->content = fmt::format("memory number {} {}", i, std::string(200, 'm'));
    n->state = core::NodeState::ACTIVE;
    n->content_embedding = std::vector<float>{0.5f, static_cast<float>(i), 0.25f, 1.0f};
    nodes.push_back(n);
  }
  ASSERT_EQ(store->save_nodes_bulk(nodes), NODES);
  std::vector<EdgePtr> edges;
  for (int i = 0; i < EDGES; ++i) {
    // The target formula never joins a memory to itself, but it repeats pairs: edge 0 runs from
    // memory 0 to 1, and edge 300 does too (300 * 7 + 1 = 2101, and 2101 % 300 = 1). Such edges
    // differ only in their ids.
    auto e = std::make_shared<core::MemoryEdge>(node_id(i % NODES), node_id((i * 7 + 1) % NODES));
    e->id = edge_id(i);
    edges.push_back(e);
  }
  ASSERT_EQ(store->save_edges_bulk(edges), EDGES);
  store->close();
  // Pages left in a write-ahead log could still supply rows that the damage takes out of the main
  // file, so the log must be absent or empty before a file is damaged.
  ASSERT_FALSE(fs::exists(path.string() + "-wal") && fs::file_size(path.string() + "-wal") > 0);
}

// The ids of `table` whose row SQLite still gives, read one by one through
// the id index on a connection of our own, whose data is a JSON map: what
// any read can at best keep.
std::set<std::string> readable_ids(const fs::path& path, const std::string& table) {
  Connection conn = Connection::open_read_only(path.string(), 1.0);
  std::vector<std::string> listed;
  // Listing ids and reading data are separate passes, because an id may still be listed although
  // its row is gone. An error here ends the listing without failing the helper, and the ids
  // gathered until then are still checked below.
  try {
    for (const SqlRow& row : conn.execute("SELECT id FROM " + table + " ORDER BY id")) {
      listed.push_back(sql_as_text(row.at(0)).value_or(""));
    }
  } catch (const SqliteError&) {
  }
  std::set<std::string> out;
  for (const std::string& id : listed) {
    // One try per id, so that an unreadable row costs only itself and the loop goes on to the
    // next.
    try {
      auto data = conn.query_value("SELECT data FROM " + table + " WHERE id = ?", sql_params(id));
      // Being returned by SQLite is not enough: a row counts as readable only when its data parses
      // to a JSON object. Text that does not parse ends in the ParseError handler and leaves the
      // id out.
      if (data && json_parse(sql_as_text(*data).value_or("")).is_object()) out.insert(id);
    } catch (const SqliteError&) {
    } catch (const ParseError&) {
    }
  }
  return out;
}

// Picks the damage warnings out of a capture by their fixed phrase and checks the level of each on
// the way. It only reads the capture, so tests may call it repeatedly on the same logs.
std::vector<std::string> damage_warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    if (record.message.find("the store file is damaged") == std::string::npos) continue;
    EXPECT_EQ(record.level, "WARNING");
    out.push_back(record.message);
  }
  return out;
}

// A set, because the tests compare which ids came back and not in which order.
std::set<std::string> ids_of(const std::vector<NodePtr>& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n->id);
  return out;
}

std::set<std::string> ids_of(const std::vector<EdgePtr>& edges) {
  std::set<std::string> out;
  for (const auto& e : edges) out.insert(e->id);
  return out;
}

// One way to damage a closed store file; the name labels the trace of a failing case.
struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

const std::vector<Damage>& damages() {
  // The cut costs whatever lies at the end of the file, the other two a page found by its text.
  // The edge text includes the JSON key because the bare id also stands in the id index, and the
  // page to hit is one with edge data.
  static const std::vector<Damage> all = {
      {"cut short by 1000 bytes", [](const fs::path& p) { cut_file_short(p, 1000); }},
      {"a node page overwritten", [](const fs::path& p) { overwrite_page_holding(p, "memory number 150 "); }},
      {"an edge page overwritten", [](const fs::path& p) { overwrite_page_holding(p, "\"id\": \"edge-0300\""); }},
  };
  return all;
}

TEST(SqliteDamagedFileTest, FullReadsKeepEveryReadableRowAndNameTheLostOnesOnce) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    const fs::path path = dir / "store.db";
    build_store(path);
    damage.apply(path);
    // The expected rows are worked out after the damage, over a separate connection, so the store
    // is not measured against its own reading.
    const std::set<std::string> nodes_left = readable_ids(path, "nodes");
    const std::set<std::string> edges_left = readable_ids(path, "edges");
    // Summed over both tables, since one damage may spare either of them. Without this check a
    // damage that cost nothing would let the test pass without testing anything.
    ASSERT_LT(nodes_left.size() + edges_left.size(), static_cast<std::size_t>(NODES + EDGES))
        << "the damage must cost rows";

    auto store = SQLiteBackend::open(path);
    {
      // A capture of its own for each full read, so that the warnings of the node read and the
      // edge read are counted apart.
      LogCapture logs;
      const auto nodes = store->load_all_nodes();
      EXPECT_EQ(ids_of(nodes), nodes_left);
      const auto lost = NODES - static_cast<int>(nodes_left.size());
      const auto warnings = damage_warnings(logs);
      // No memory may be lost when the damage hit edges only; the warning is checked only when
      // there is something to report.
      if (lost > 0) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
        // The space before the number keeps a count of 5 from matching inside "15 row(s)".
        EXPECT_NE(warnings[0].find(fmt::format(" {} row(s) could not be read", lost)), std::string::npos)
            << warnings[0];
        for (int i = 0; i < NODES; ++i) {
          if (nodes_left.contains(node_id(i))) continue;
          EXPECT_NE(warnings[0].find("nodes " + node_id(i)), std::string::npos) << node_id(i);
        }
      }
    }
    {
      LogCapture logs;
      EXPECT_EQ(ids_of(store->load_all_edges()), edges_left);
      if (edges_left.size() < static_cast<std::size_t>(EDGES)) {
        const auto warnings = damage_warnings(logs);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(path.string()), std::string::npos);
      }
    }
  }
}

TEST(SqliteDamagedFileTest, BootAndExportCarryWhatCanBeRead) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    const fs::path path = dir / "store.db";
    build_store(path);
    damage.apply(path);
    const std::set<std::string> nodes_left = readable_ids(path, "nodes");
    const std::set<std::string> edges_left = readable_ids(path, "edges");

    auto store = SQLiteBackend::open(path);
    LogCapture logs;
    auto graph = store->load_graph_demand_paged();
    // Every readable row boots; a stub whose row is gone is not made up.
    for (const std::string& id : nodes_left) EXPECT_TRUE(graph->has_node(id)) << id;
    // The opposite direction of the loop above: a memory the graph claims to have must be one that
    // can be read.
    for (int i = 0; i < NODES; ++i) {
      if (!graph->has_node(node_id(i))) continue;
      EXPECT_TRUE(nodes_left.contains(node_id(i))) << node_id(i);
    }
    for (const std::string& id : edges_left) {
      const EdgePtr e = store->load_edge(id);
      ASSERT_NE(e, nullptr);
      // An edge can be readable while a memory at one of its ends is lost. Only edges with both
      // ends in the graph are expected there.
      if (graph->has_node(e->source_node) && graph->has_node(e->target_node)) {
        EXPECT_TRUE(graph->has_edge(id)) << id;
      }
    }
    // The capture spans the boot and the edge loads above, so this asks for some warning and not
    // for an exact number.
    if (nodes_left.size() < static_cast<std::size_t>(NODES) || edges_left.size() < static_cast<std::size_t>(EDGES)) {
      EXPECT_FALSE(damage_warnings(logs).empty());
    }
    // Each readable node still pages in with its content and vector.
    for (const std::string& id : {*nodes_left.begin(), *nodes_left.rbegin()}) {
      // Tried on the smallest and the largest readable id, which needs at least one readable
      // memory.
      const NodePtr n = graph->get_node(id);
      ASSERT_NE(n, nullptr);
      EXPECT_NE(n->content.find("memory number"), std::string::npos);
      ASSERT_TRUE(n->content_embedding);
      EXPECT_EQ(n->content_embedding->size(), 4u);
    }

    // The boot and the loads above may already have raised this counter, so only its growth during
    // the export is compared. With 290 memories and 600 edges readable, it must grow by 900 - 290
    // - 600 = 10.
    const auto skipped_before = store->unreadable_rows_skipped();
    store->export_json(dir / "export.json");
    const Json document = json_parse(vorna::testing::read_file(dir / "export.json"));
    EXPECT_EQ(document["nodes"].size(), nodes_left.size());
    EXPECT_EQ(document["edges"].size(), edges_left.size());
    const auto lost = static_cast<std::int64_t>(NODES + EDGES - nodes_left.size() - edges_left.size());
    EXPECT_EQ(store->unreadable_rows_skipped() - skipped_before, lost);
    EXPECT_TRUE(logs.contains(fmt::format("Export skipped {} unreadable stored row(s)", lost)));
  }
}

TEST(SqliteDamagedFileTest, PagedWalksAndBatchesGoOnPastTheDamage) {
  TempDir dir;
  const fs::path path = dir / "store.db";
  build_store(path);
  overwrite_page_holding(path, "memory number 150 ");
  const std::set<std::string> nodes_left = readable_ids(path, "nodes");
  ASSERT_LT(nodes_left.size(), static_cast<std::size_t>(NODES));

  auto store = SQLiteBackend::open(path);
  LogCapture logs;
  WalkOptions small_pages;
  // 300 memories need 19 batches of 16, so a walk that stopped at the damaged batch would miss the
  // readable rows in later ones.
  small_pages.batch_size = 16;
  std::set<std::string> walked;
  auto stubs = store->iter_node_stubs(small_pages);
  while (auto stub = stubs->next()) walked.insert((*stub)["id"].get<std::string>());
  EXPECT_EQ(walked, nodes_left);

  std::set<std::string> with_vectors;
  auto vectors = store->load_node_embeddings(small_pages);
  while (auto entry = vectors->next()) with_vectors.insert(entry->first);
  EXPECT_EQ(with_vectors, nodes_left);

  std::vector<std::string> all_ids;
  for (int i = 0; i < NODES; ++i) all_ids.push_back(node_id(i));
  std::set<std::string> batched;
  // All 300 ids are asked for, the lost ones included; those must be missing from the result
  // without failing the call.
  for (const auto& [id, n] : store->load_nodes_batch(all_ids)) batched.insert(id);
  EXPECT_EQ(batched, nodes_left);

  // One warning per read, each naming the store.
  const auto warnings = damage_warnings(logs);
  // Three reads ran under this capture: the stub walk, the vector walk and the batch load. Each
  // warns once, however many rows or batches the damage touched.
  EXPECT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) EXPECT_NE(w.find(path.string()), std::string::npos) << w;

  // A single lost row: its read fails, and says why, once.
  std::string lost;
  // Finds the first lost id; the assertion on nodes_left above guarantees that there is one.
  for (int i = 0; i < NODES && lost.empty(); ++i) {
    if (!nodes_left.contains(node_id(i))) lost = node_id(i);
  }
  logs.clear();
  // Unlike the walks, a load of one memory has nothing else to return, so it throws.
  EXPECT_THROW(store->load_node(lost), SqliteError);
  ASSERT_EQ(damage_warnings(logs).size(), 1u);
  EXPECT_NE(damage_warnings(logs)[0].find("nodes " + lost), std::string::npos);
}

}  // namespace
}  // namespace vorna::storage
