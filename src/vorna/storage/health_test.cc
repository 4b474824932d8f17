/*
 * Checks the store measurement, its text report and its command against small SQLite stores whose
 * data sizes are picked so that each expected figure can be worked out by hand. The fixture writes
 * rows through its own connection, while measure() sweeps the same file by path, so rows must be
 * committed before a sweep can count them. The figures are then checked at three levels: the
 * StoreHealth fields, the verdicts, map and report made from them, and the exit status and streams
 * of main. Later tests turn to the file itself: a sweep must neither create a store nor change
 * what lies beside it.
 */
#include "vorna/storage/health.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "stale_log_index.h"
#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "vorna/storage/sqlite_schema.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;
namespace fs = std::filesystem;

// A store file with the real nodes table whose rows carry `data` of exact sizes.
class HealthTest : public ::testing::Test {
 protected:
  // Outside a BEGIN each insert commits by itself, so a test can measure straight after add(). The
  // connection stays open during the sweep, which opens the file a second time.
  void SetUp() override {
    _conn = Connection::open(path(), 1.0);
    _conn.exec(std::string(schema::CREATE_NODES));
  }
  std::string path() const { return (_dir / "store.db").string(); }
  // `size` becomes the exact byte length of `data` and must not be negative, as the cast would
  // turn it into a huge length. `content` is a single letter in every row, and the expected totals
  // leave it out. Passing std::monostate stores a NULL state.
  void add(const std::string& id, std::int64_t size, SqlValue state = std::string("active")) {
    _conn.run("INSERT INTO nodes (id, content, state, data) VALUES (?, 'c', ?, ?)",
              sql_params(id, state, std::string(static_cast<std::size_t>(size), 'x')));
  }
  StoreHealth measure(std::int64_t top_n = 10) { return measure_store_health(path(), top_n); }

  // Declared before the connection because members are destroyed in reverse order: the store is
  // closed before its directory object goes.
  TempDir _dir;
  Connection _conn;
};

TEST_F(HealthTest, EmptyStoreKeepsEveryDefault) {
  StoreHealth h = measure();
  StoreHealth empty;
  // The sweep time is the one figure that differs from run to run; zeroing it lets the whole map,
  // and the report's "swept in 0.0s", be compared exactly.
  h.elapsed_s = 0.0;
  EXPECT_EQ(h.as_dict(), empty.as_dict());
  EXPECT_TRUE(h.largest.empty());
  EXPECT_FALSE(h.alarming());
  EXPECT_EQ(h.verdict(), "[STORE-HEALTH] empty store");
  EXPECT_EQ(h.retention_verdict(), "[RETENTION] no retained history");
  EXPECT_EQ(format_report(h),
            "[STORE-HEALTH] empty store\n"
            "  store: 0 nodes holding 0.0 MB | median 0 B | p99 0 B | swept in 0.0s\n"
            "  ACTIVE: 0 nodes holding 0.0 MB | largest 0.00 MB | >= 1 MB: 0\n"
            "  whole store incl. retained history: concentration 0.0% | >= 1 MB: 0 nodes\n"
            "  [RETENTION] no retained history");
}

// Both limits are met exactly. The active bytes are 4 * 375000 + 500000 = 2000000, of which the
// largest row holds 500000, or 25.0%. A thousandth of five nodes is less than one, so the top is
// raised to one node, and five is MIN_ACTIVE_TO_JUDGE (100 / 25 + 1).
TEST_F(HealthTest, FiveActiveRowsAreJudgedAndAlarmAtExactly25) {
  for (int i = 0; i < 4; ++i) add("n" + std::to_string(i), 375000);
  add("big", 500000);
  StoreHealth h = measure();
  EXPECT_DOUBLE_EQ(h.concentration_pct, 25.0);
  EXPECT_FALSE(h.too_small_to_judge());
  EXPECT_TRUE(h.alarming());
  EXPECT_EQ(h.verdict(),
            "[STORE-HEALTH ALARM] CONCENTRATION 25.0% -- the largest 1 of 5 ACTIVE nodes hold 25.0% of 2 MB, "
            "past the 25% line. A few nodes holding most of the bytes is the S1480 signature: consolidation "
            "folding a cluster into one node, which grows, stays a merge candidate, and compounds. Node COUNT "
            "reads green throughout (it FALLS). Check the largest nodes below before the next merge cycle.");
}

// The largest of one to four memories holds a quarter of their bytes or
// more however they are sized: such a store is said to be too small, and
// the command ends with 0, whatever else it holds.
TEST_F(HealthTest, OneToFourActiveRowsAreTooSmallToJudge) {
  struct Case {
    int active;
    std::string verdict;
  };
  const Case kCases[] = {
      {1, "[STORE-HEALTH] too small to judge -- 1 ACTIVE node of 2 MB: the largest of fewer than 5 always holds 25% "
          "or more, so concentration is judged from 5 on"},
      {4, "[STORE-HEALTH] too small to judge -- 4 ACTIVE nodes of 2 MB: the largest of fewer than 5 always holds "
          "25% or more, so concentration is judged from 5 on"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.active);
    _conn.exec("DELETE FROM nodes");
    // Takes off what the small rows will add, so the active total is 2 MB in either case: with
    // four rows, 1999970 + 3 * 10 = 2000000.
    add("big", 2000000 - 10 * (c.active - 1));
    for (int i = 1; i < c.active; ++i) add("n" + std::to_string(i), 10);
    // Larger than all the active rows together, yet the verdict must still speak of 2 MB: history
    // does not enter the active figures.
    add("old", 5000000, std::string("historical"));
    StoreHealth h = measure();
    EXPECT_TRUE(h.too_small_to_judge());
    EXPECT_FALSE(h.alarming());
    EXPECT_FALSE(h.as_dict()["alarming"].get<bool>());
    EXPECT_EQ(h.verdict(), c.verdict);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(main({path()}, out, err), 0);
    // rfind with position 0 matches only at the start, so this is a prefix test: the verdict must
    // be the whole first line, with the store line right after it.
    EXPECT_EQ(out.str().rfind(c.verdict + "\n  store: ", 0), 0u) << out.str();
  }
}

TEST_F(HealthTest, ZeroSizedAndMissingActiveRowsDoNotAlarm) {
  // The active total is 0 here, so the share has to come out as 0.0 and not as a division by zero.
  for (int i = 0; i < 3; ++i) add("z" + std::to_string(i), 0);
  StoreHealth zero = measure();
  EXPECT_EQ(zero.concentration_pct, 0.0);
  EXPECT_FALSE(zero.alarming());

  // With rows but no active ones, the store is neither empty nor too small to judge, since the
  // latter needs at least one active node. The ordinary verdict is used, and its "largest 1 of 0"
  // shows that the top stays at one node even then.
  _conn.exec("DELETE FROM nodes");
  add("h", 10, std::string("historical"));
  add("p", 10, std::string("pending"));
  StoreHealth none = measure();
  EXPECT_EQ(none.verdict(),
            "[STORE-HEALTH] CONCENTRATION 0.0% -- the largest 1 of 0 ACTIVE nodes hold 0.0% of 0 MB (line 25%)");
}

// States match whatever their letter case, but only as whole words: " active" and "activated"
// count in the store's totals and in neither group. The size limit is inclusive, so a1 and n1 at
// 1000000 bytes are oversized, while h1, one byte smaller, is not.
TEST_F(HealthTest, StateMatchingAndOversizedBoundary) {
  add("a1", 1000000, std::string("Active"));
  add("h1", 999999, std::string("HISTORICAL"));
  add("b1", 5, std::string(" active"));
  add("c1", 5, std::string("activated"));
  add("n1", 1000000, std::monostate{});
  StoreHealth h = measure();
  EXPECT_EQ(h.node_count, 5);
  EXPECT_EQ(h.total_bytes, 3000009);
  EXPECT_EQ(h.active_count, 1);
  EXPECT_EQ(h.active_bytes, 1000000);
  EXPECT_EQ(h.historical_count, 1);
  EXPECT_EQ(h.historical_bytes, 999999);
  EXPECT_EQ(h.historical_over_alarm_count, 0);
  EXPECT_EQ(h.over_alarm_count, 2);
  EXPECT_EQ(h.active_over_alarm_count, 1);
  // Entries carry the state as it was stored, "Active" and not a lowered form, and a NULL state
  // shows as "?".
  const std::vector<StoreHealthEntry> expected = {{"a1", 1000000, "Active"}, {"n1", 1000000, "?"}};
  EXPECT_EQ(h.largest, expected);
  EXPECT_EQ(h.retention_verdict(),
            "[RETENTION] history is 1 MB of 3 MB (33.3% of the store) over 1 nodes; 0 of them are >= 1 MB and "
            "hold 0.0% of it. Retention acts on SIZE, never age -- see README.md, section \"Retention\"");
}

TEST_F(HealthTest, MedianAndP99) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::int64_t median;
    std::int64_t p99;
  };
  // Sizes 1 to 250 make each value equal to its rank. The median is the lower of the two middle
  // values, 125 and not 125.5, and p99 is the 248th value; both are sizes that occur in the store.
  std::vector<std::int64_t> many;
  for (int i = 1; i <= 250; ++i) many.push_back(i);
  const Case cases[] = {{"one", {7}, 7, 7}, {"four", {10, 40, 20, 30}, 20, 40}, {"250", many, 125, 248}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _conn.exec("DELETE FROM nodes");
    // One transaction spares a commit per row. It must end before measure(), whose separate
    // connection cannot see uncommitted rows. The "pending" state shows that median and p99 cover
    // the whole store, not just active nodes.
    _conn.exec("BEGIN");
    for (std::size_t i = 0; i < c.sizes.size(); ++i) add("n" + std::to_string(i), c.sizes[i], std::string("pending"));
    _conn.exec("COMMIT");
    StoreHealth h = measure();
    EXPECT_EQ(h.median_bytes, c.median);
    EXPECT_EQ(h.p99_bytes, c.p99);
  }
}

TEST_F(HealthTest, TopNKeepsLargestInReadOrder) {
  add("first", 1500000);
  add("big", 2000000);
  add("second", 1500000);
  // `top_n` limits only the list of names; the count of oversized nodes still covers all three.
  EXPECT_TRUE(measure(0).largest.empty());
  EXPECT_EQ(measure(0).over_alarm_count, 3);
  const std::vector<StoreHealthEntry> one = {{"big", 2000000, "active"}};
  EXPECT_EQ(measure(1).largest, one);
  auto all = measure(10).largest;
  // Stops the test here if the list is short, as the indexing below would otherwise run past its
  // end. The two rows of 1500000 bytes tie, and "first" must stay ahead of "second".
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].node_id, "first");
  EXPECT_EQ(all[2].node_id, "second");
}

TEST_F(HealthTest, UnmeasurableDataIsSkipped) {
  add("a", 10);
  // The data is an integer, not text, so it has no stored length to add. The row drops out of the
  // node count as well as the bytes, which keeps the two figures about the same rows.
  _conn.run("INSERT INTO nodes (id, content, state, data) VALUES ('i', 'c', 'active', 12345)");
  StoreHealth h = measure();
  EXPECT_EQ(h.node_count, 1);
  EXPECT_EQ(h.total_bytes, 10);
}

TEST_F(HealthTest, AsDictHasSeventeenKeysInOrderThenTheQuarantine) {
  add("a", 1234567);
  add("h", 2500000, std::string("historical"));
  Json d = measure().as_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "node_count", "total_mb", "active_count", "active_mb", "concentration_pct", "concentration_all_pct",
      "largest_active_mb", "median_bytes", "p99_bytes", "over_alarm_count", "active_over_alarm_count",
      "historical_count", "historical_mb", "historical_over_alarm_count", "historical_over_alarm_mb", "alarming",
      "elapsed_s", "quarantined_nodes", "quarantined_edges"};
  EXPECT_EQ(keys, expected);
  // Rounding differs by key: the largest active size keeps three decimals (1.234567 gives 1.235),
  // the total only one (3.734567 gives 3.7).
  EXPECT_EQ(d["largest_active_mb"].get<double>(), 1.235);
  EXPECT_EQ(d["historical_over_alarm_mb"].get<double>(), 2.5);
  EXPECT_EQ(d["total_mb"].get<double>(), 3.7);
  EXPECT_FALSE(d["alarming"].get<bool>());  // one active node is too few to judge
  // Four tiny rows bring the active count to five, the fewest that are judged; the first row then
  // holds 1234567 of 1234607 bytes, so the same store now alarms.
  for (int i = 0; i < 4; ++i) add("s" + std::to_string(i), 10);
  EXPECT_TRUE(measure().as_dict()["alarming"].get<bool>());
}

TEST_F(HealthTest, ReportListsOversizedNodesRightAligned) {
  add("abcdefghijkl", 12345678, std::string("historical"));
  StoreHealth h = measure();
  // Set by hand to fix the printed time: 0.04 shows as 0.0s with one decimal.
  h.elapsed_s = 0.04;
  const std::string report = format_report(h);
  // The id is cut to its first eight characters and the size is padded on the left. Matching at
  // the very end also proves that format_report adds no final newline. The row is historical, so
  // the list is not limited to active nodes.
  const std::string tail = "\n  largest nodes:\n        12.35 MB  abcdefgh  historical";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  EXPECT_NE(report.find("\n  store: 1 nodes holding 12.3 MB | median 12345678 B | p99 12345678 B | swept in 0.0s\n"),
            std::string::npos);
}

TEST_F(HealthTest, CommandStatusesAndStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool prints_report;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, false},
      {"missing db", {}, 2, false},
      {"unknown option", {path(), "--json"}, 2, false},
      {"bad top", {path(), "--top", "x"}, 2, false},
      {"healthy", {path(), "--top", "0"}, 0, true},
  };
  _conn.exec("BEGIN");
  // With 2000 equal rows the top is two nodes holding 200 of 200000 bytes, or 0.1%, far below the
  // alarm line.
  for (int i = 0; i < 2000; ++i) add("n" + std::to_string(i), 100);
  _conn.exec("COMMIT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(main(c.args, out, err), c.status);
    if (c.status == 2) {
      EXPECT_TRUE(out.str().empty());
      EXPECT_EQ(err.str().rfind("usage: ", 0), 0u) << err.str();
    }
    if (c.prints_report) {
      EXPECT_EQ(out.str().rfind("[STORE-HEALTH] CONCENTRATION", 0), 0u) << out.str();
    }
  }
  std::ostringstream help;
  std::ostringstream ignored;
  main({"-h"}, help, ignored);
  EXPECT_NE(help.str().find("Store health -- concentration (IBA-3)."), std::string::npos);
  EXPECT_NE(help.str().find("path to the SQLite store"), std::string::npos);
  EXPECT_NE(help.str().find("oversized nodes to name"), std::string::npos);

  // This row alone holds 5000000 of 5200000 active bytes, about 96%, which turns the status from 0
  // to 1.
  add("huge", 5000000);
  std::ostringstream out;
  EXPECT_EQ(main({path()}, out, ignored), 1);
  EXPECT_EQ(out.str().rfind("[STORE-HEALTH ALARM]", 0), 0u);
  EXPECT_EQ(out.str().back(), '\n');
}

TEST_F(HealthTest, MissingStoreFailsAndIsNotCreated) {
  const std::string missing = (_dir / "nope.db").string();
  std::ostringstream out;
  std::ostringstream err;
  int status = main({missing}, out, err);
  // 0 and 1 are the answers for a store that was measured, so a failed sweep must give neither, or
  // a calling script would take it for a verdict.
  EXPECT_NE(status, 0);
  EXPECT_NE(status, 1);
  EXPECT_TRUE(out.str().empty());
  EXPECT_EQ(err.str().rfind("[error] ", 0), 0u);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_THROW(measure_store_health(missing), SqliteError);
}

// What lies beside the store before a measurement is what lies there
// after it, and nothing more: the sweep creates no log or index, and the
// store, its log and its journal keep their bytes (a log's index is the
// readers' shared scratch, whose marks any reader moves).
TEST_F(HealthTest, NothingIsCreatedOrChangedBesideTheStore) {
  // Ends the fixture's own hold on the file, so that only the connections opened below decide
  // which files lie beside the store.
  _conn.close();
  const auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(_dir.path())) {
      const std::string name = entry.path().filename().string();
      // An index file is listed by name alone: its appearing or vanishing fails the comparison,
      // while a change to its contents does not.
      files[name] = name.ends_with("-shm") ? "" : sha256_hex(vorna::testing::read_file(entry.path()));
    }
    return files;
  };
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::int64_t node_count;  // -1: the sweep fails
  };
  // Lives outside the set-up functions so that the writer is still open, and its log still in
  // place, while the sweep runs.
  std::optional<Connection> writer;
  // The cases depend on their order: each set-up starts from the files the one before it left, and
  // the row added by the second accounts for the count of 6 in those after it.
  const Case kCases[] = {
      {"WAL mode, closed", [&] {}, 5},
      {"WAL mode, a writer holding rows only in its log",
       [&] {
         writer.emplace(Connection::open(path(), 1.0));
         // Keeps the new row from being copied into the main file, so a count of 6 instead of 5
         // proves that the sweep read the log.
         writer->exec("PRAGMA wal_autocheckpoint = 0");
         writer->run("INSERT INTO nodes (id, content, state, data) VALUES ('late', 'c', 'active', 'xyz')");
       },
       6},
      // Read through an index of the log in memory: the log's header is
      // not one, so the main file holds the store.
      {"WAL mode, a log without its index",
       [&] {
         // Closing the last connection makes SQLite move the log into the main file and remove it,
         // so "late" is still counted once a bogus log is put in its place.
         writer.reset();
         vorna::testing::write_file(path() + "-wal", "not empty");
       },
       6},
      {"WAL mode, beside an index a killed program left",
       [&] {
         fs::remove(path() + "-wal");
         vorna::testing::leave_stale_log_index(path(), vorna::testing::StaleIndex::OTHER_SALTS);
       },
       6},
      {"rollback mode beside a hot journal",
       [&] {
         fs::remove(path() + "-wal");
         {
           // The inner block closes this connection before the journal is written, so SQLite does
           // not meet the journal while switching modes.
           Connection plain = Connection::open(path(), 1.0);
           plain.exec("PRAGMA journal_mode = DELETE");
         }
         // The bytes are non-zero because SQLite takes a journal with a zeroed header as finished.
         // Rolling back a hot one means writing to the store, which a read-only sweep cannot do,
         // so failure is expected.
         vorna::testing::write_file(path() + "-journal", std::string(512, '\x01'));
       },
       -1},
  };
  {
    // WAL mode is recorded in the file and outlasts this connection. The block closes it before
    // the first case, which therefore starts without a log.
    Connection wal = Connection::open(path(), 1.0);
    wal.exec("PRAGMA journal_mode = WAL");
    for (int i = 0; i < 5; ++i) {
      wal.run("INSERT INTO nodes (id, content, state, data) VALUES (?, 'c', 'active', 'abc')",
              sql_params("w" + std::to_string(i)));
    }
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    // Taken after the set-up, so the files it made belong to the starting state and only the
    // sweep's own effects can show. The comparison below also covers the case where the sweep
    // fails.
    const auto before = listing();
    if (c.node_count >= 0) {
      EXPECT_EQ(measure().node_count, c.node_count);
    } else {
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(main({path()}, out, err), 3);
      EXPECT_EQ(err.str().rfind("[error] ", 0), 0u) << err.str();
    }
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(HealthTest, PathCharactersDoNotChangeTheOpen) {
  // In an SQLite URI, "?" starts parameters, "#" a fragment and "%20" stands for a space. Put in
  // unescaped, this name would ask for mode=rwc, which creates a missing file, so the absent store
  // must throw and stay absent.
  const std::string odd = (_dir / "odd?mode=rwc#x%20.db").string();
  EXPECT_THROW(measure_store_health(odd), SqliteError);
  EXPECT_FALSE(fs::exists(odd));
  // Once a file has exactly this name the sweep must find it; a name cut short or decoded on the
  // way would lead elsewhere and throw.
  fs::copy_file(path(), odd);
  EXPECT_EQ(measure_store_health(odd).node_count, 0);
}

}  // namespace
}  // namespace vorna::storage
