#include "vorna/storage/erase_residue.h"

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ErasedBytesTest, FindsAnyRunOfTheShortestLengthWhereverItLies) {
  TempDir dir;
  const std::string value = random_bytes(700, 1);
  struct Case {
    const char* name;
    std::size_t from;  // where the run starts in the value
    std::size_t length;
    std::size_t at;  // where it lies in the file
  };
  const Case cases[] = {
      {"the value's head", 0, ErasedBytes::MIN_FOUND_RUN, 4096},
      {"its middle, off any stride", 333, ErasedBytes::MIN_FOUND_RUN, 77},
      {"its tail", 700 - ErasedBytes::MIN_FOUND_RUN, ErasedBytes::MIN_FOUND_RUN, 9000 - ErasedBytes::MIN_FOUND_RUN},
      {"the whole value", 0, 700, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = random_bytes(9000, 2);
    file.replace(c.at, c.length, value.substr(c.from, c.length));
    write(dir / "store", file);
    ErasedBytes erased;
    erased.add(value);
    EXPECT_TRUE(erased.found_in({dir / "missing", dir / "store"}));
  }
}

TEST(ErasedBytesTest, FindsAWholeShortValue) {
  TempDir dir;
  const std::string value = "a short erased text!";  // shorter than a window, longer than a key
  write(dir / "store", random_bytes(5000, 3) + value + random_bytes(100, 4));
  ErasedBytes erased;
  erased.add(value);
  EXPECT_TRUE(erased.found_in({dir / "store"}));
}

TEST(ErasedBytesTest, FindsNothingWhereNothingOfTheValuesLies) {
  TempDir dir;
  // Zeroed space and padding look like no row: values made of them are not searched for.
  write(dir / "store", random_bytes(20000, 5) + std::string(4096, '\0') + std::string(300, 'x'));
  write(dir / "store-wal", "");
  ErasedBytes erased;
  erased.add(random_bytes(2000, 6));
  erased.add(std::string(500, '\0'));
  erased.add(std::string(64, 'x'));
  erased.add("too short");
  EXPECT_FALSE(erased.found_in({dir / "store", dir / "store-wal", dir / "missing"}));
  EXPECT_FALSE(ErasedBytes().found_in({dir / "store"}));
}

// The erasure is one transaction: a store that cannot take the repaired
// node's write (here a file that may not grow, as on a full disk) keeps the
// rows it was asked to delete and the old version of that node.
TEST(EraseNodesTest, AnErasureTheStoreCannotCompleteChangesNothing) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "s.db");
  auto kept = testing::make_node("kept-node", "the office is on floor 2");
  auto erased = testing::make_node("erased-node", "the office is on floor 5");
  ASSERT_TRUE(store->save_node(kept));
  ASSERT_TRUE(store->save_node(erased));
  ASSERT_TRUE(store->save_edge(testing::make_edge("e1", "kept-node", "erased-node")));
  auto repaired = std::make_shared<core::MemoryNode>(*kept);
  repaired->data_type_tags = {std::string(200000, 't')};  // needs pages the file may not take
  const auto pages = store->execute_raw("PRAGMA page_count");
  store->execute_raw("PRAGMA max_page_count = " + std::to_string(std::get<std::int64_t>(pages.at(0).at(0))));

  EXPECT_EQ(store->erase_nodes({"erased-node"}, {repaired}), std::nullopt);
  EXPECT_TRUE(store->node_exists("erased-node"));
  EXPECT_TRUE(store->edge_exists("e1"));
  EXPECT_TRUE(store->load_node("kept-node")->data_type_tags.empty());

  store->execute_raw("PRAGMA max_page_count = 1073741823");
  EXPECT_EQ(store->erase_nodes({"erased-node", "never-stored"}, {repaired}), 1);
  EXPECT_FALSE(store->node_exists("erased-node"));
  EXPECT_FALSE(store->edge_exists("e1"));
  EXPECT_EQ(store->load_node("kept-node")->data_type_tags, repaired->data_type_tags);
  EXPECT_TRUE(store->purge_erased());
}

}  // namespace
}  // namespace vorna::storage

namespace vorna::storage {
namespace {

// In a database file only the unused space of pages can hold what a
// deletion left; a live row holding the same bytes is no leftover.
TEST(ErasedBytesTest, SearchesADatabaseWhereDeletedRowsCanLinger) {
  TempDir dir;
  const std::string value = random_bytes(300, 8);
  const std::string live = "a live row's text that is kept, long enough to search for it";
  const auto db = dir / "s.db";
  std::int64_t root = 0;
  std::int64_t page_size = 0;
  {
    Connection c = Connection::open(db.string(), 5.0);
    c.exec("CREATE TABLE t (x BLOB)");
    c.run("INSERT INTO t VALUES (?)", sql_params(live));
    root = sql_as_int(*c.query_value("SELECT rootpage FROM sqlite_master WHERE name = 't'")).value_or(0);
    page_size = sql_as_int(*c.query_value("PRAGMA page_size")).value_or(0);
  }
  ASSERT_GT(root, 1);
  ErasedBytes kept;
  kept.add(live);
  EXPECT_FALSE(kept.found_in_database(db));
  EXPECT_TRUE(kept.found_in({db}));

  // The table's one page is nearly all unused space.
  {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * page_size + 1500);
    file.write(value.data(), static_cast<std::streamsize>(value.size()));
  }
  ErasedBytes erased;
  erased.add(value);
  EXPECT_TRUE(erased.found_in_database(db));
  EXPECT_FALSE(erased.found_in_database(dir / "missing.db"));
}

}  // namespace
}  // namespace vorna::storage
