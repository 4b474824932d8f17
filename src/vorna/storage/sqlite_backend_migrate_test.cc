/*
 * Each test prepares a store file in a known state, reopens it through open_test_store, where the
 * schema migration runs, then checks the columns, metadata and log lines that result. Two tests
 * start from the seven-column file written by build_old_store, one letting the migration finish
 * and one making its last write fail. The third starts from a store that already has the current
 * columns and changes only its version stamp.
 */
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::open_test_store;
using vorna::testing::TempDir;

// Builds a store as an old release left it: the seven-column node table,
// version 1.0.0, and rows including one whose body is not JSON.
void build_old_store(const std::filesystem::path& path) {
  Connection c = Connection::open(path.string(), 5.0);
  c.exec(
      "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, memory_kind TEXT, "
      "epistemic_classification TEXT, state TEXT, created_at TEXT, data JSON NOT NULL);"
      "INSERT INTO metadata VALUES ('created_at', '2024-01-01T00:00:00+00:00'), ('schema_version', '1.0.0');");
  // Each row takes a different way through the backfill: "full" carries a value for every copied
  // column, "bare" a null spec and an empty vector, "text_vec" a vector with a string in it, and
  // "sealed" a body that does not parse.
  const char* rows[][2] = {
      {"full",
       "{\"accessibility\": 0.25, \"salience\": {\"score\": 0.75}, \"cluster_id\": \"c1\", \"is_gateway\": true, "
       "\"temporal\": {\"last_accessed\": \"2024-02-02 00:00:00+00:00\", \"access_count\": 4, "
       "\"consolidated_at\": \"2024-03-03 00:00:00+00:00\"}, \"superseded_by\": \"n9\", \"supersedes\": \"n0\", "
       "\"significant\": true, \"decay_resistance\": 2.5, \"sensitivity\": \"private\", \"spec\": {}, "
       "\"content_embedding\": [0.5, -1.0]}"},
      {"bare", "{\"spec\": null, \"content_embedding\": []}"},
      {"text_vec", "{\"content_embedding\": [1.0, \"x\"]}"},
      {"sealed", "gAAAAB-not-json"},
  };
  for (const auto& row : rows) {
    c.run("INSERT INTO nodes (id, content, data) VALUES (?, 'c', ?)", sql_params(row[0], row[1]));
  }
}

TEST(MigrationTest, MigratesAnOldStoreRowByRowAndSkipsTheUnreadableOne) {
  TempDir dir;
  build_old_store(dir / "old.db");
  // Capture starts before the open because the migration logs while the store is being opened.
  LogCapture capture;
  auto store = open_test_store(dir / "old.db");

  EXPECT_EQ(store->get_meta_value("schema_version"), "2.0.0");
  EXPECT_EQ(store->get_meta_value("created_at"), "2024-01-01T00:00:00+00:00");
  // The row that cannot be parsed is still counted: the backfill skips its body but keeps the row.
  EXPECT_EQ(store->count_nodes(), 4);
  EXPECT_TRUE(capture.contains("  Backfilling 4 nodes from JSON data..."));
  EXPECT_TRUE(capture.contains("  SQL backfill skipped (encrypted/non-JSON data)."));
  // Of the four rows only "full" has a non-empty, all-number vector, hence 1.
  EXPECT_TRUE(capture.contains("  Backfilled 1 embeddings to BLOB column"));
  EXPECT_TRUE(capture.contains("MS-1 schema migration complete (v2.0.0)"));

  struct Case {
    const char* id;
    const char* expected;  // the copied columns, '|'-joined
  };
  // Values stand in the order of the SELECT below. An empty spec object still counts as a spec, so
  // "full" has has_spec 1, while the null spec of "bare" gives 0.
  const Case cases[] = {
      {"full", "0.25|0.75|c1|1|2024-02-02 00:00:00+00:00|4|n9|n0|1|2.5|private|1|2024-03-03 00:00:00+00:00"},
      {"bare", "1.0|0.5|<null>|0|<null>|0|<null>|<null>|0|1.0|<null>|0|<null>"},
      {"text_vec", "1.0|0.5|<null>|0|<null>|0|<null>|<null>|0|1.0|<null>|0|<null>"},
      {"sealed", "1.0|0.5|<null>|0|<null>|0|<null>|<null>|0|1.0|<null>|0|<null>"},  // column defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto rows = store->execute_raw(
        "SELECT accessibility, salience_score, cluster_id, is_gateway, last_accessed, access_count, "
        "superseded_by, supersedes, significant, decay_resistance, sensitivity, has_spec, consolidated_at "
        "FROM nodes WHERE id = ?",
        sql_params(c.id));
    ASSERT_EQ(rows.size(), 1u);
    std::string joined;
    for (const auto& v : rows[0]) {
      if (!joined.empty()) joined += "|";
      if (const auto* d = std::get_if<double>(&v)) {
        // Whole doubles keep a ".0", so a REAL 1.0 reads "1.0" and cannot pass for the integer 1;
        // 0.25 prints as it is.
        joined += (*d == static_cast<double>(static_cast<std::int64_t>(*d)))
                      ? std::to_string(static_cast<std::int64_t>(*d)) + ".0"
                      : fmt::format("{}", *d);
      } else {
        joined += sql_as_text(v).value_or("<null>");
      }
    }
    EXPECT_EQ(joined, c.expected);
  }
  auto blob = store->execute_raw("SELECT embedding FROM nodes WHERE id = 'full'").at(0).at(0);
  // The vector is packed as little-endian 32-bit floats, 0.5 then -1.0. The length 8 is explicit
  // because the first byte is zero and would otherwise end the string.
  EXPECT_EQ(std::get<SqlBlob>(blob).bytes, std::string("\x00\x00\x00\x3f\x00\x00\x80\xbf", 8));
  for (const char* id : {"bare", "text_vec", "sealed"}) {
    EXPECT_TRUE(sql_is_null(store->execute_raw("SELECT embedding FROM nodes WHERE id = ?", sql_params(id)).at(0).at(0)))
        << id;
  }
}

TEST(MigrationTest, AFailedMigrationLeavesTheOldStoreWhole) {
  TempDir dir;
  build_old_store(dir / "old.db");
  {
    Connection c = Connection::open((dir / "old.db").string(), 5.0);
    // The version stamp, the migration's last write, is refused.
    c.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN NEW.key = 'schema_version' AND NEW.value = '2.0.0' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // ABORT undoes only the refused statement, so the column check below holds only if the whole
  // migration is rolled back.
  EXPECT_THROW(open_test_store(dir / "old.db"), SqliteError);
  Connection c = Connection::open((dir / "old.db").string(), 5.0);
  EXPECT_EQ(c.execute("PRAGMA table_info(nodes)").size(), 7u);  // no column added
  // With the trigger still in place the next open would be refused as well.
  c.exec("DROP TRIGGER refuse");
  c.close();
  auto store = open_test_store(dir / "old.db");  // the next open migrates in full
  EXPECT_EQ(store->get_meta_value("schema_version"), "2.0.0");
  // Only "full" has a spec, so a count of 1 shows the backfill ran again, not just the version
  // stamp.
  EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM nodes WHERE has_spec = 1").at(0).at(0), SqlValue(std::int64_t{1}));
}

TEST(MigrationTest, AStoreWithEveryColumnIsNotMigrated) {
  TempDir dir;
  open_test_store(dir / "s.db")->set_meta_value("schema_version", "1.0.0");
  LogCapture capture;
  auto store = open_test_store(dir / "s.db");
  // The columns present decide whether to migrate, not the stamp: the old version number stays
  // untouched.
  EXPECT_FALSE(capture.contains("MS-1"));
  EXPECT_EQ(store->get_meta_value("schema_version"), "1.0.0");
}

}  // namespace
}  // namespace vorna::storage
