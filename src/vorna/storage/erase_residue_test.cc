#include "vorna/storage/erase_residue.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "small_fs.h"
#include "temp_dir.h"
#include "watched_vfs.h"
#include "vorna/base/log.h"
#include "vorna/storage/cold_tier.h"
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
    bool zeroed = false;  // the rest of the file is zeros, not noise
  };
  const Case cases[] = {
      {"the value's head", 0, ErasedBytes::MIN_FOUND_RUN, 4096},
      {"its middle, off any stride", 333, ErasedBytes::MIN_FOUND_RUN, 77},
      {"its tail", 700 - ErasedBytes::MIN_FOUND_RUN, ErasedBytes::MIN_FOUND_RUN, 9000 - ErasedBytes::MIN_FOUND_RUN},
      {"the whole value", 0, 700, 5},
      {"amid zeroed space", 100, ErasedBytes::MIN_FOUND_RUN, 4000, true},
      {"at a zeroed file's end", 0, ErasedBytes::MIN_FOUND_RUN, 9000 - ErasedBytes::MIN_FOUND_RUN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.zeroed ? std::string(9000, '\0') : random_bytes(9000, 2);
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

namespace vorna::storage {
namespace {

std::size_t be16_at(const std::string& file, std::size_t at) {
  return (std::size_t{static_cast<unsigned char>(file[at])} << 8) | static_cast<unsigned char>(file[at + 1]);
}

std::size_t be32_at(const std::string& file, std::size_t at) {
  return (be16_at(file, at) << 16) | be16_at(file, at + 2);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A store-like database: a table and an index deep enough for interior
// pages, rows that overflow, free blocks left by rows deleted here and
// there, and free pages left by a run of rows deleted together.
struct PagedDatabase {
  std::string file;
  std::size_t page_size = 0;
  std::vector<std::pair<std::size_t, std::string>> pages;  // number, "name kind" (dbstat)
  std::string live;                                         // bytes of a kept row on an overflow page

  static PagedDatabase make(const std::filesystem::path& db) {
    PagedDatabase out;
    out.live = random_bytes(9000, 40);
    {
      Connection c = Connection::open(db.string(), 5.0);
      c.exec("PRAGMA secure_delete = ON");
      c.exec("CREATE TABLE t (k TEXT, body BLOB)");
      c.exec("CREATE INDEX t_k ON t (k)");
      c.exec("BEGIN");
      for (int i = 0; i < 3000; ++i) {
        c.run("INSERT INTO t VALUES (?, ?)", sql_params("key " + std::to_string(i * 7919 % 3001) + std::string(30, 'k'),
                                                       i == 1500 ? out.live : random_bytes(300, 100 + i)));
      }
      c.exec("COMMIT");
      c.exec("DELETE FROM t WHERE rowid % 37 = 0 OR rowid BETWEEN 2000 AND 2600");
      for (const SqlRow& row : c.execute("SELECT pageno, name, pagetype FROM dbstat")) {
        out.pages.emplace_back(sql_as_int(row.at(0)).value_or(0),
                               sql_as_text(row.at(1)).value_or("") + " " + sql_as_text(row.at(2)).value_or(""));
      }
      out.page_size = sql_as_int(*c.query_value("PRAGMA page_size")).value_or(0);
    }
    out.file = read_all(db);
    return out;
  }

  // The offset in the file of page `number`.
  std::size_t at(std::size_t number) const { return (number - 1) * page_size; }

  // A page of `kind` ("t leaf", "t_k internal", ...) whose unused middle
  // holds `room` bytes; the file offset of that middle.
  std::optional<std::size_t> gap(const std::string& kind, std::size_t room) const {
    for (const auto& [number, what] : pages) {
      if (what != kind) continue;
      const std::size_t hdr = at(number) + (number == 1 ? 100 : 0);
      const bool interior = file[hdr] == 2 || file[hdr] == 5;
      const std::size_t from = hdr + (interior ? 12 : 8) + 2 * be16_at(file, hdr + 3);
      const std::size_t to = at(number) + be16_at(file, hdr + 5);
      if (to >= from + room) return from;
    }
    return std::nullopt;
  }

  // The offset of the first free block of a page of `kind` with `room`
  // bytes after its chain and size.
  std::optional<std::size_t> free_block(const std::string& kind, std::size_t room) const {
    for (const auto& [number, what] : pages) {
      if (what != kind) continue;
      const std::size_t block = be16_at(file, at(number) + 1);
      if (block != 0 && be16_at(file, at(number) + block + 2) >= room + 4) return at(number) + block + 4;
    }
    return std::nullopt;
  }
};

// The search by the b-trees reads only what can hold a deleted row's bytes,
// yet finds them wherever the pages-as-they-look search does: in the unused
// middle of any b-tree page, in free blocks, on free pages and past the
// database's end; a file whose pages it cannot all account for is left to
// that search.
TEST(ErasedBytesTest, TheSearchByTheTreesFindsWhatTheWholeSearchFinds) {
  TempDir dir;
  const PagedDatabase base = PagedDatabase::make(dir / "base.db");
  ASSERT_EQ(base.page_size, 4096U);
  const std::string value = random_bytes(ErasedBytes::MIN_FOUND_RUN, 41);
  ErasedBytes erased;
  erased.add(value);
  ErasedBytes kept;
  kept.add(base.live);

  struct Case {
    const char* name;
    std::function<bool(std::string&)> plant;  // false: the fixture lacks the place
    bool found;
    bool walked;  // the trees and the free list account for every page
    const ErasedBytes* searched = nullptr;  // the planted value's by default
  };
  const auto place = [&](std::optional<std::size_t> at) {
    return [&value, at](std::string& file) {
      if (!at) return false;
      file.replace(*at, value.size(), value);
      return true;
    };
  };
  const std::size_t first_trunk = be32_at(base.file, 32);
  const Case cases[] = {
      {"nothing planted", [](std::string&) { return true; }, false, true},
      {"a table leaf's unused middle", place(base.gap("t leaf", value.size())), true, true},
      {"a table interior page's", place(base.gap("t internal", value.size())), true, true},
      {"an index interior page's", place(base.gap("t_k internal", value.size())), true, true},
      {"an index leaf's", place(base.gap("t_k leaf", value.size())), true, true},
      {"the schema's page", place(base.gap("sqlite_schema leaf", value.size())), true, true},
      {"a free block of a leaf", place(base.free_block("t leaf", value.size())), true, true},
      {"a free list trunk page", place(first_trunk != 0 ? std::optional(base.at(first_trunk) + 600) : std::nullopt),
       true, true},
      {"a free list leaf page",
       place(first_trunk != 0 && be32_at(base.file, base.at(first_trunk) + 4) > 0
                 ? std::optional(base.at(be32_at(base.file, base.at(first_trunk) + 8)) + 3000)
                 : std::nullopt),
       true, true},
      {"a page past the database's end",
       [&](std::string& file) {
         file += std::string(base.page_size, '\0');
         file.replace(file.size() - 200, value.size(), value);
         return true;
       },
       true, true},
      {"a leaf no tree holds, counted in the header",
       [&](std::string& file) {
         std::string page(base.page_size, '\0');
         page[0] = 13;
         page.replace(2000, value.size(), value);
         file += page;
         const std::size_t count = file.size() / base.page_size;
         for (int b = 0; b < 4; ++b) file[28 + b] = static_cast<char>((count >> (24 - 8 * b)) & 0xFF);
         return true;
       },
       true, false},
      {"a live row on its overflow pages", [](std::string&) { return true; }, false, true, &kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = base.file;
    ASSERT_TRUE(c.plant(file));
    write(dir / "s.db", file);
    const ErasedBytes& searched = c.searched != nullptr ? *c.searched : erased;
    EXPECT_EQ(searched.found_in_database(dir / "s.db"), c.found);
    const std::optional<bool> by_trees = searched.found_in_database_trees(dir / "s.db");
    EXPECT_EQ(by_trees.has_value(), c.walked);
    EXPECT_EQ(by_trees.value_or(c.found), c.found);

    // The same search leaning on what a search of the file before the
    // planting learnt, told only which pages were written since.
    write(dir / "m.db", base.file);
    PageMemo memo;
    ASSERT_FALSE(searched.found_in_database(dir / "m.db", memo, {}));
    ASSERT_FALSE(memo.empty());
    write(dir / "m.db", file);  // in place: the same file
    std::vector<std::uint32_t> written;
    for (std::size_t p = 0; p * base.page_size < file.size(); ++p) {
      const std::size_t at = p * base.page_size;
      if (at >= base.file.size() || file.compare(at, base.page_size, base.file, at, base.page_size) != 0) {
        written.push_back(static_cast<std::uint32_t>(p + 1));
      }
    }
    EXPECT_EQ(searched.found_in_database(dir / "m.db", memo, written), c.found);
    EXPECT_EQ(memo.empty(), c.found || !c.walked);
  }
}

// What a search keeps of a file is taken only for the pages no one wrote
// since, and only for that file: a page written since is read again, and
// another file under the same name (a store put in place of the other) is
// searched whole.
TEST(ErasedBytesTest, ASearchLeansOnWhatItKeptOnlyForPagesNotWrittenSince) {
  TempDir dir;
  const PagedDatabase base = PagedDatabase::make(dir / "base.db");
  const std::string value = random_bytes(ErasedBytes::MIN_FOUND_RUN, 42);
  ErasedBytes erased;
  erased.add(value);
  const std::optional<std::size_t> at = base.gap("t leaf", value.size());
  ASSERT_TRUE(at);
  const auto page = static_cast<std::uint32_t>(*at / base.page_size + 1);
  std::string planted = base.file;
  planted.replace(*at, value.size(), value);

  PageMemo memo;
  write(dir / "s.db", base.file);
  ASSERT_FALSE(erased.found_in_database(dir / "s.db", memo, {}));
  const std::size_t learnt = memo.pages();
  EXPECT_GT(learnt, 10U);
  write(dir / "s.db", planted);
  // Told of no write, the search takes the page as it kept it.
  EXPECT_FALSE(erased.found_in_database(dir / "s.db", memo, {}));
  EXPECT_EQ(memo.pages(), learnt);
  EXPECT_TRUE(erased.found_in_database(dir / "s.db", memo, {page}));
  EXPECT_TRUE(memo.empty());

  ASSERT_FALSE(erased.found_in_database(dir / "base.db", memo, {}));
  std::filesystem::rename(dir / "s.db", dir / "base.db");
  EXPECT_TRUE(erased.found_in_database(dir / "base.db", memo, {}));
}

// A page no one wrote since the last search may hold what was live then and
// is erased now: the search finds it in what it kept of the page, wherever
// the run lies in the page's unused space and in the erased value, and finds
// nothing there of a value the file does not hold.
TEST(ErasedBytesTest, ASearchFindsInPagesNotWrittenSinceWhatWasErasedAfterIt) {
  TempDir dir;
  const PagedDatabase base = PagedDatabase::make(dir / "base.db");
  const std::string value = random_bytes(600, 43);
  const std::optional<std::size_t> leaf_gap = base.gap("t leaf", 200);
  const std::optional<std::size_t> index_gap = base.gap("t_k leaf", 200);
  const std::optional<std::size_t> block = base.free_block("t leaf", ErasedBytes::MIN_FOUND_RUN + 8);
  ASSERT_TRUE(leaf_gap && index_gap && block);
  std::string file = base.file;
  // Runs of the value as an earlier rebuild of the pages could have left them.
  file.replace(*leaf_gap + 3, 150, value.substr(0, 150));
  file.replace(*index_gap + 17, 120, value.substr(333, 120));
  file.replace(*block + 4, ErasedBytes::MIN_FOUND_RUN, value.substr(501, ErasedBytes::MIN_FOUND_RUN));
  write(dir / "s.db", file);

  struct Case {
    const char* name;
    std::string searched;
    bool found;
  };
  const Case cases[] = {
      {"the whole value", value, true},
      {"a run at the head of a leaf's gap", value.substr(0, ErasedBytes::MIN_FOUND_RUN), true},
      {"a run off every stride, in an index leaf", value.substr(341, ErasedBytes::MIN_FOUND_RUN + 5), true},
      {"a run in a free block", value.substr(501, ErasedBytes::MIN_FOUND_RUN), true},
      {"the value's part the file does not hold", value.substr(160, 160), false},
      {"another value", random_bytes(600, 44), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The memo learns the file while something else is searched for.
    ErasedBytes unrelated;
    unrelated.add(random_bytes(300, 45));
    PageMemo memo;
    ASSERT_FALSE(unrelated.found_in_database(dir / "s.db", memo, {}));
    ASSERT_FALSE(unrelated.found_in_database(dir / "s.db", memo, {1}));
    ErasedBytes erased;
    erased.add(c.searched);
    EXPECT_EQ(erased.found_in_database(dir / "s.db", memo, {}), c.found);
    EXPECT_EQ(memo.empty(), c.found);
  }
}

// A table whose leaf level is wide enough to be read by several workers at
// once: a value left in the unused middle of any leaf is found by the walk,
// whichever worker reads that page, and a clean file is walked whole.
TEST(ErasedBytesTest, TheSearchByTheTreesReadsEveryLeafOfAWideLevel) {
  TempDir dir;
  const auto db = dir / "wide.db";
  std::vector<std::size_t> leaves;
  {
    Connection c = Connection::open(db.string(), 5.0);
    c.exec("PRAGMA secure_delete = ON");
    c.exec("CREATE TABLE t (body BLOB)");
    c.exec("BEGIN");
    for (int i = 0; i < 40000; ++i) c.run("INSERT INTO t VALUES (?)", sql_params(random_bytes(380, 7000 + i)));
    c.exec("COMMIT");
    for (const SqlRow& row : c.execute("SELECT pageno FROM dbstat WHERE name = 't' AND pagetype = 'leaf' "
                                       "ORDER BY pageno")) {
      leaves.push_back(static_cast<std::size_t>(sql_as_int(row.at(0)).value_or(0)));
    }
  }
  ASSERT_GE(leaves.size(), 3072U);  // more than the first worker reads before the others start
  const std::string base = read_all(db);
  const std::string value = random_bytes(ErasedBytes::MIN_FOUND_RUN, 43);
  ErasedBytes erased;
  erased.add(value);
  // Where the unused middle of leaf `number` starts, when it can hold the value.
  const auto gap = [&](std::size_t number) -> std::optional<std::size_t> {
    const std::size_t at = (number - 1) * 4096;
    const std::size_t from = at + 8 + 2 * be16_at(base, at + 3);
    return at + be16_at(base, at + 5) >= from + value.size() ? std::optional(from) : std::nullopt;
  };
  const std::optional<std::size_t> nowhere;
  std::vector<std::pair<const char*, std::optional<std::size_t>>> cases = {{"nothing planted", nowhere}};
  for (const auto& [name, from] : {std::pair{"the first leaf", std::size_t{0}}, {"a middle leaf", leaves.size() / 2},
                                   {"the last leaf", leaves.size() - 1}}) {
    std::optional<std::size_t> at;
    for (std::size_t i = from; i < leaves.size() && !at; ++i) at = gap(leaves[i]);
    ASSERT_TRUE(at.has_value()) << name;
    cases.emplace_back(name, at);
  }
  for (const auto& [name, at] : cases) {
    SCOPED_TRACE(name);
    std::string file = base;
    if (at) file.replace(*at, value.size(), value);
    write(dir / "s.db", file);
    EXPECT_EQ(erased.found_in_database_trees(dir / "s.db"), std::optional<bool>(at.has_value()));
  }
}

}  // namespace
}  // namespace vorna::storage

namespace vorna::storage {
namespace {

std::string random_text(std::size_t n, std::mt19937& random) {
  std::string out(n, ' ');
  for (char& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}

// A purge searches again only the pages written since its last search, and
// the rest in what that search kept. A row rewritten longer by a connection
// with secure_delete off leaves its old cell, with the row's bytes, in its
// page's unused space: the row's later erasure must still leave no byte of
// it in the file, whether the store's own checkpoints brought the rewritten
// page in or another connection's did, unseen.
TEST(ErasePurgeTest, AnErasedRowIsGoneFromTheFileWhoeverCheckpointedThePagesWrittenSinceTheLastPurge) {
  enum class Between { NOTHING, ANOTHER_CONNECTION_CHECKPOINTS, ANOTHER_CONNECTION_REWRITES };
  const struct Case {
    const char* name;
    Between between;
  } cases[] = {
      {"rewritten by the store, its own checkpoints", Between::NOTHING},
      {"rewritten by the store, another connection's checkpoint", Between::ANOTHER_CONNECTION_CHECKPOINTS},
      {"rewritten and checkpointed by another connection", Between::ANOTHER_CONNECTION_REWRITES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "s.db";
    auto store = SQLiteBackend::open(db);
    std::mt19937 random(7);
    constexpr int NODES = 16;  // a page or two of rows, with room to grow in place
    std::vector<std::string> contents(NODES);
    const auto id_of = [](int i) { return "node-" + std::to_string(i); };
    for (int i = 0; i < NODES; ++i) {
      contents[i] = random_text(60 + random() % 60, random);
      ASSERT_TRUE(store->save_node(testing::make_node(id_of(i), contents[i])));
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // A purge that finds nothing (after the last round's rebuild): what
      // it keeps of the pages is what the next purge leans on.
      ASSERT_EQ(store->erase_nodes({id_of(NODES - 1 - round)}, {}), 1);
      ASSERT_TRUE(store->purge_erased());
      const int rewritten = 2 * round + 1;
      if (c.between == Between::ANOTHER_CONNECTION_REWRITES) {
        Connection other = Connection::open(db.string(), 5.0);
        other.exec("PRAGMA secure_delete = OFF");
        other.run("UPDATE nodes SET cluster_id = ? WHERE id = ?",
                  sql_params(random_text(300, random), id_of(rewritten)));
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      } else {
        store->execute_raw("PRAGMA secure_delete = OFF");
        auto node = testing::make_node(id_of(rewritten), contents[rewritten]);
        node->data_type_tags = {random_text(300, random)};
        ASSERT_TRUE(store->save_node(node));
        if (c.between == Between::ANOTHER_CONNECTION_CHECKPOINTS) {
          Connection::open(db.string(), 5.0).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
      }
      // The store writes on, into a log that may have started again.
      ASSERT_TRUE(store->save_node(testing::make_node("written-on-" + std::to_string(round), "more")));
      ErasedBytes erased;
      erased.add(contents[rewritten]);
      ASSERT_TRUE(erased.found_in({db, db.string() + "-wal"})) << "the old cell was not left";
      ASSERT_EQ(store->erase_nodes({id_of(rewritten)}, {}), 1);
      ASSERT_TRUE(store->purge_erased());
      EXPECT_FALSE(erased.found_in({db, db.string() + "-wal"}));
    }
  }
}

// A purge owed while the disk has no room for its rebuild is tried again
// and again; its wait is said once, not at each try, and once there is
// room it is done.
TEST(ErasePurgeTest, APurgeWaitingForRoomSaysSoOnceUntilItIsDone) {
  vorna::testing::SmallFs small(8u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const auto db = small.path() / "s.db";
  auto store = SQLiteBackend::open(db);
  std::mt19937 random(11);
  constexpr int NODES = 40;
  std::vector<std::string> contents(NODES);
  for (int i = 0; i < NODES; ++i) {
    contents[i] = random_text(50000, random);
    ASSERT_TRUE(store->save_node(testing::make_node("node-" + std::to_string(i), contents[i])));
  }
  // A rewrite that leaves the old cell behind, so the erasure needs the rebuild.
  store->execute_raw("PRAGMA secure_delete = OFF");
  auto rewritten = testing::make_node("node-3", contents[3]);
  rewritten->data_type_tags = {random_text(300, random)};
  ASSERT_TRUE(store->save_node(rewritten));
  store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  small.fill();
  const auto filler = small.path() / "filler";
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (1u << 20));
  ASSERT_EQ(store->erase_nodes({"node-3"}, {}), 1);

  LogCapture capture;
  for (int attempt = 0; attempt < 4; ++attempt) EXPECT_FALSE(store->purge_erased());
  const auto waits = [&] {
    int count = 0;
    for (const std::string& line : capture.messages("vorna.storage.sqlite_backend")) {
      if (line.starts_with("purge of erased rows pending: no room to rebuild")) ++count;
    }
    return count;
  };
  EXPECT_EQ(waits(), 1);
  std::filesystem::remove(filler);
  EXPECT_TRUE(store->purge_erased());
  EXPECT_TRUE(capture.contains("rebuilding it"));
  ErasedBytes erased;
  erased.add(contents[3]);
  EXPECT_FALSE(erased.found_in({db, db.string() + "-wal"}));
  EXPECT_EQ(waits(), 1);
  store->close();
}

// A store whose purges can be held where their search of the file begins.
class HeldSearchStore : public SQLiteBackend {
 public:
  HeldSearchStore(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {
    _before_erased_search = [this] {
      std::unique_lock lock(_mutex);
      ++_searches;
      _changed.notify_all();
      // Bounded, so that a test that fails never hangs here.
      _changed.wait_for(lock, std::chrono::minutes(2), [this] { return _searches <= _let_through; });
    };
  }
  // The searches let through so far, the first `n` of them.
  void let_through(int n) {
    std::lock_guard lock(_mutex);
    _let_through = n;
    _changed.notify_all();
  }
  // Waits until `n` searches have begun, for `limit` at most; whether they had.
  bool wait_searches(int n, std::chrono::seconds limit) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _searches >= n; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _searches = 0;
  int _let_through = 0;
};

// A purge lets the store lock go while it searches the file: writes, an
// erasure and the count of pending purges go on beside its search. What it
// searched for was erased before its checkpoint; an erasure made while it
// searched stays owed, and the next purge finds and removes what that one
// left (an old copy of its row in a page's unused space).
TEST(ErasePurgeTest, TheStoreWritesBesideAPurgesSearchAndTheNextPurgeTakesWhatWasErasedMeanwhile) {
  TempDir dir;
  const auto db = dir / "s.db";
  auto store = SQLiteBackend::open<HeldSearchStore>(db);
  std::mt19937 random(23);
  constexpr int NODES = 40;
  std::vector<std::string> contents(NODES);
  const auto id_of = [](int i) { return "node-" + std::to_string(i); };
  for (int i = 0; i < NODES; ++i) {
    contents[i] = random_text(60 + random() % 60, random);
    ASSERT_TRUE(store->save_node(testing::make_node(id_of(i), contents[i])));
  }
  // Rewritten longer with secure_delete off, its old cell stays in its page.
  constexpr int LATER = 7;
  store->execute_raw("PRAGMA secure_delete = OFF");
  auto longer = testing::make_node(id_of(LATER), contents[LATER]);
  longer->data_type_tags = {random_text(300, random)};
  ASSERT_TRUE(store->save_node(longer));
  ErasedBytes later;
  later.add(contents[LATER]);
  ErasedBytes first;
  first.add(contents[0]);
  ASSERT_TRUE(later.found_in({db, db.string() + "-wal"})) << "the old cell was not left";

  ASSERT_EQ(store->erase_nodes({id_of(0)}, {}), 1);
  auto purged = std::async(std::launch::async, [&] { return store->purge_erased(); });
  if (!store->wait_searches(1, std::chrono::seconds(60))) {
    store->let_through(2);
    FAIL() << "the purge never began its search; it answered " << purged.get();
  }
  // The file the search reads stays as the purge's checkpoint left it,
  // whoever checkpoints meanwhile.
  const std::string searched = vorna::testing::read_file(db);
  // Bounded: on a path that searched under the store lock these would wait
  // for a search that the test holds until they are done.
  constexpr auto BOUND = std::chrono::seconds(60);
  auto beside = std::async(std::launch::async, [&] {
    const bool saved = store->save_node(testing::make_node("written-beside", random_text(80, random)));
    const auto erased = store->erase_nodes({id_of(LATER)}, {});
    Connection::open(db.string(), 5.0).exec("PRAGMA wal_checkpoint(PASSIVE)");
    return saved && erased == 1 && store->pending_purge_count() == 2;
  });
  const bool answered = beside.wait_for(BOUND) == std::future_status::ready;
  const bool file_kept = vorna::testing::read_file(db) == searched;
  store->let_through(2);
  ASSERT_TRUE(answered) << "the store's work waited for the purge's search";
  EXPECT_TRUE(beside.get());
  EXPECT_TRUE(file_kept) << "a checkpoint wrote into the file while the purge searched it";
  EXPECT_TRUE(purged.get());
  EXPECT_EQ(store->pending_purge_count(), 1) << "the erasure made during the search is still owed";
  EXPECT_FALSE(first.found_in({db, db.string() + "-wal"}));

  EXPECT_TRUE(store->purge_erased());
  EXPECT_EQ(store->pending_purge_count(), 0);
  EXPECT_FALSE(later.found_in({db, db.string() + "-wal"}));
  EXPECT_TRUE(store->node_exists("written-beside"));
  EXPECT_EQ(store->count_nodes(), NODES - 1);
}

// The default file system of SQLite, wrapped while one lives: every file a
// connection opens meanwhile tells `on_sync` of each sync it is asked for,
// on the asking thread, before the sync is made, with whether it is the
// sync of a log's new header (which the first commit into a log begun
// again makes, whoever commits it).
class SyncWatch {
 public:
  explicit SyncWatch(std::function<void(bool)> on_sync)
      : _on_sync(std::move(on_sync)), _vfs([this](const vorna::testing::WatchedVfs::FileOp& op) { seen(op); }) {}
  bool registered() const { return _vfs.registered(); }

 private:
  void seen(const vorna::testing::WatchedVfs::FileOp& op) {
    using Op = vorna::testing::WatchedVfs::Op;
    bool new_log_header = false;
    {
      std::lock_guard guard(_mutex);
      bool& header_written = _header_written[op.file];
      if (op.op == Op::WRITE && op.offset == 0) header_written = true;
      if (op.op != Op::SYNC) return;
      new_log_header = op.log && header_written;
      header_written = false;
    }
    _on_sync(new_log_header);
  }

  std::function<void(bool)> _on_sync;
  std::mutex _mutex;
  std::map<const void*, bool> _header_written;  // per file: its header written since its last sync
  vorna::testing::WatchedVfs _vfs;              // last: it calls the members above until it goes
};

// A store that tells whether the calling thread holds its lock, and whose
// purges run a write of the test's after their copies of the log.
class WatchedLockStore : public SQLiteBackend {
 public:
  using SQLiteBackend::SQLiteBackend;
  bool lock_held() const { return _db_lock->held_by_current_thread(); }
  void after_log_copied(std::function<void()> write) { _after_log_copied = std::move(write); }
};

// A purge holds the store lock for its checkpoints only once the log is
// all in the file, so the store's writes never wait for its syncs of the
// log or the file: the copies that sync run with the lock let go, again
// when a write commits between a copy and the lock. (The first commit into
// the log it emptied syncs the log's new header, as after any checkpoint
// that begins the log again.) A writer that commits after every copy still
// sees the purge done (its last checkpoint then copies under the lock what
// that write left).
TEST(ErasePurgeTest, APurgeSyncsTheStoresFilesOnlyWithTheStoreLockLetGo) {
  const struct Case {
    const char* name;
    int writes_beside;  // after how many of the purge's copies of the log a write commits
    bool syncs_under_lock_allowed;
  } cases[] = {
      {"no write beside", 0, false},
      {"a write after each of the first two copies", 2, false},
      {"a write after every copy", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "s.db";
    std::atomic<bool> purging{false};
    std::atomic<int> syncs_under_lock{0};
    std::atomic<int> syncs{0};
    WatchedLockStore* watched = nullptr;
    thread_local bool in_write = false;
    SyncWatch watch([&](bool new_log_header) {
      if (!purging.load() || in_write || new_log_header) return;
      syncs.fetch_add(1);
      if (watched != nullptr && watched->lock_held()) syncs_under_lock.fetch_add(1);
    });
    ASSERT_TRUE(watch.registered());
    auto store = SQLiteBackend::open<WatchedLockStore>(db);
    watched = store.get();
    std::mt19937 random(31);
    constexpr int NODES = 30;
    std::vector<std::string> contents(NODES);
    const auto id_of = [](int i) { return "node-" + std::to_string(i); };
    for (int i = 0; i < NODES; ++i) {
      contents[i] = random_text(60 + random() % 60, random);
      ASSERT_TRUE(store->save_node(testing::make_node(id_of(i), contents[i])));
    }
    int written = 0;
    store->after_log_copied([&] {
      if (written >= c.writes_beside) return;
      in_write = true;
      const bool saved = store->save_node(testing::make_node("beside-" + std::to_string(written), contents[written]));
      in_write = false;
      if (saved) ++written;
    });
    ErasedBytes erased;
    erased.add(contents[NODES - 1]);
    ASSERT_EQ(store->erase_nodes({id_of(NODES - 1)}, {}), 1);
    purging = true;
    const bool purged = store->purge_erased();
    purging = false;
    EXPECT_TRUE(purged);
    EXPECT_GT(syncs.load(), 0) << "the purge's checkpoints were not seen";
    if (!c.syncs_under_lock_allowed) {
      EXPECT_EQ(syncs_under_lock.load(), 0) << "a sync of the store's files was made under the store lock";
    }
    if (c.writes_beside <= 2) {
      EXPECT_EQ(written, c.writes_beside) << "a copy of the log was not followed by the write";
    }
    EXPECT_GE(written, std::min(c.writes_beside, 2));
    EXPECT_EQ(store->pending_purge_count(), 0);
    EXPECT_FALSE(erased.found_in({db, db.string() + "-wal"}));
    for (int i = 0; i < written; ++i) EXPECT_TRUE(store->node_exists("beside-" + std::to_string(i)));
    store->close();
  }
}

// Writers that commit all the time leave as much after each copy of the
// log as after the one before: the purge stops copying once a copy no
// longer leaves less (three copies), and after its search copies the log
// once more, emptying it only where nothing came since; the purge is done
// all the same and nothing erased is left in the file or its log.
TEST(ErasePurgeTest, APurgeBesideWritersThatNeverStopCopiesTheLogAFewTimesOnly) {
  const struct Case {
    const char* name;
    bool write_after_every_copy;
    int copies;  // of the whole purge: before its checkpoint, and after its search
  } cases[] = {
      {"no write beside", false, 2},
      {"a write after every copy", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "s.db";
    auto store = SQLiteBackend::open<WatchedLockStore>(db);
    std::mt19937 random(37);
    constexpr int NODES = 30;
    std::vector<std::string> contents(NODES);
    for (int i = 0; i < NODES; ++i) {
      contents[i] = random_text(60 + random() % 60, random);
      ASSERT_TRUE(store->save_node(testing::make_node("node-" + std::to_string(i), contents[i])));
    }
    int copies = 0;
    store->after_log_copied([&] {
      ++copies;
      if (c.write_after_every_copy) {
        // The same row each time: each commit writes as many pages.
        ASSERT_TRUE(store->save_node(testing::make_node("beside", contents[0])));
      }
    });
    ErasedBytes erased;
    erased.add(contents[NODES - 1]);
    ASSERT_EQ(store->erase_nodes({"node-" + std::to_string(NODES - 1)}, {}), 1);
    EXPECT_TRUE(store->purge_erased());
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(store->pending_purge_count(), 0);
    EXPECT_FALSE(erased.found_in({db, db.string() + "-wal"}));
    store->close();
  }
}

// Whether a process other than this one sees a lock of this process's on
// the byte range of `file` from `start` on: a child looks (a process never
// conflicts with its own locks, and a child shares none of its parent's).
bool another_process_sees_a_lock(const std::filesystem::path& file, off_t start, off_t length) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

// SQLite's shared lock on a database file in write-ahead-log mode, which
// each of its connections holds while it is open: it tells another process
// that the file, its log and its shared-memory index are in use.
constexpr off_t SHARED_LOCK_FIRST = 1073741826;
constexpr off_t SHARED_LOCK_SIZE = 510;

TEST(ErasePurgeTest, APurgeLeavesTheConnectionsLockOnTheFileItSearched) {
  const struct Case {
    const char* name;
    // Erases one row of the file at `db` and purges it; the lock to look
    // for is held by what it keeps open in `held`.
    std::function<void(const std::filesystem::path& db, std::shared_ptr<void>& held)> erase_and_purge;
  } cases[] = {
      {"the store's file",
       [](const std::filesystem::path& db, std::shared_ptr<void>& held) {
         std::shared_ptr<SQLiteBackend> store = SQLiteBackend::open(db);
         held = store;
         std::mt19937 random(3);
         const std::string content = random_text(200, random);
         ASSERT_TRUE(store->save_node(testing::make_node("node-1", content)));
         ASSERT_TRUE(store->save_node(testing::make_node("node-2", random_text(200, random))));
         ASSERT_EQ(store->erase_nodes({"node-1"}, {}), 1);
         ASSERT_TRUE(store->purge_erased());
       }},
      {"the cold sidecar's file",
       [](const std::filesystem::path& db, std::shared_ptr<void>& held) {
         auto cold = std::make_shared<ColdTier>(db.string());
         held = cold;
         std::mt19937 random(5);
         const std::string payload = random_text(300, random);
         cold->put("node-1", payload);
         cold->put("node-2", random_text(300, random));
         ASSERT_TRUE(cold->drop("node-1"));
         ErasedBytes dropped;
         dropped.add(payload);
         ASSERT_TRUE(cold->purge(dropped));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "s.db";
    std::shared_ptr<void> held;
    c.erase_and_purge(db, held);
    ASSERT_TRUE(held);
    // Without it another process's connection, when it closes, takes itself
    // for the file's last, checkpoints it and deletes the log and the
    // shared-memory index that this process's connection still writes.
    EXPECT_TRUE(another_process_sees_a_lock(db, SHARED_LOCK_FIRST, SHARED_LOCK_SIZE));
  }
}

}  // namespace
}  // namespace vorna::storage
