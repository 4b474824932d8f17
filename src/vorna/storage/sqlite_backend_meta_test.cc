/*
 * Checks the metadata table, the embedding-model check, clear_all and close against real SQLite
 * stores, in memory or in a temporary directory. Each test opens its own store on the fixture's
 * clock, so expected timestamps follow from how far the test has advanced it. Raw SQL puts in rows
 * and a trigger directly, without the store's own write path and its last_modified stamp.
 */
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::open_test_store;
using vorna::testing::TempDir;

// GoogleTest builds a new fixture for each test, so no clock advance or file carries over. The
// options hold a plain pointer to the clock; a store local to the test body is gone before the
// fixture's members are.
class MetadataTest : public ::testing::Test {
 protected:
  TempDir _dir;
  FakeClock _clock;
  SQLiteBackendOptions options() {
    SQLiteBackendOptions o;
    o.clock = &_clock;
    return o;
  }
};

TEST_F(MetadataTest, SummaryOfAMemoryStore) {
  auto store = open_test_store(":memory:", options());
  // Comparing the whole dump pins key order and nulls as well as the values.
  EXPECT_EQ(json_dump(store->get_metadata().to_dict()),
            "{\"backend_type\": \"sqlite\", \"path\": null, \"node_count\": 0, \"edge_count\": 0, "
            "\"created_at\": \"2026-01-01T00:00:00+00:00\", \"last_modified\": null, \"version\": \"2.0.0\", "
            "\"extra\": {\"journal_mode\": \"memory\"}}");
}

TEST_F(MetadataTest, SummaryOfAFileStoreAfterAWrite) {
  auto store = open_test_store(_dir / "s.db", options());
  _clock.advance(1.5);
  // This call stamps last_modified from the clock, 1.5 s after the start, hence 00:00:01.500000
  // below. The tombstone's own time, 00:00:01, differs, so the two cannot be confused.
  store->record_tombstones({{"n1", "2026-01-01T00:00:01+00:00"}});
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('a', 'c', '{}')");
  auto meta = store->get_metadata();
  EXPECT_EQ(meta.path, (_dir / "s.db").string());
  EXPECT_EQ(meta.node_count, 1);
  ASSERT_TRUE(meta.last_modified.has_value());
  EXPECT_EQ(format_iso(*meta.last_modified), "2026-01-01T00:00:01.500000+00:00");
  EXPECT_EQ(meta.extra.at("journal_mode"), "WAL");
}

TEST_F(MetadataTest, MetaValuesReadBackAsStored) {
  auto store = open_test_store(":memory:", options());
  store->set_meta_value("k", "first");
  store->set_meta_value("k", "second");
  // A NULL value reads back like a missing key, while an empty string stays a value.
  store->execute_raw("INSERT INTO metadata (key, value) VALUES ('null_value', NULL), ('empty', '')");
  EXPECT_EQ(store->get_meta_value("k"), "second");
  EXPECT_EQ(store->get_meta_value("null_value"), std::nullopt);
  EXPECT_EQ(store->get_meta_value("empty"), "");
  EXPECT_EQ(store->get_meta_value("missing"), std::nullopt);
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);  // metadata writes do not stamp
  EXPECT_EQ(store->count("metadata WHERE key = 'k'"), 1);
}

TEST_F(MetadataTest, EmbeddingModelIsRecordedOnceAndEnforced) {
  auto store = open_test_store(":memory:", options());
  EXPECT_EQ(store->assert_embedding_model(""), std::nullopt);
  EXPECT_EQ(store->get_meta_value("embedding_model"), std::nullopt);
  EXPECT_EQ(store->assert_embedding_model("mini-lm"), std::nullopt);
  EXPECT_EQ(store->assert_embedding_model("mini-lm"), "mini-lm");
  // The first name differs from the recorded one only in case: names are compared exactly.
  for (const char* other : {"Mini-LM", "mpnet"}) {
    SCOPED_TRACE(other);
    try {
      store->assert_embedding_model(other);
      FAIL() << "no mismatch";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "embedding model mismatch: this store's vectors were produced by 'mini-lm' and the running "
                "service is '" + std::string(other) +
                    "'. Vectors from two models are not comparable, and a dimension check CANNOT catch this "
                    "when the dimensions match -- every cosine would return a plausible, meaningless number. "
                    "Re-embed the store under one model, or point the service back at 'mini-lm'.");
    }
  }
  EXPECT_EQ(store->get_meta_value("embedding_model"), "mini-lm");
}

TEST_F(MetadataTest, AnEmptyRecordedModelRefusesEveryName) {
  auto store = open_test_store(":memory:", options());
  // An empty string counts as recorded, so the check compares against it instead of recording "a"
  // as the first model.
  store->set_meta_value("embedding_model", "");
  try {
    store->assert_embedding_model("a");
    FAIL();
  } catch (const InvalidValueError& error) {
    EXPECT_NE(std::string(error.what()).find("produced by '' and the running service is 'a'"), std::string::npos);
  }
}

TEST_F(MetadataTest, ClearAllEmptiesContentAndKeepsMetadataAndQueue) {
  auto store = open_test_store(_dir / "s.db", options());
  store->set_meta_value("embedding_model", "m");
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('a', 'c', '{}'), ('b', 'c', '{}')");
  store->execute_raw("INSERT INTO edges (id, source_node, target_node, data) VALUES ('e', 'a', 'b', '{}')");
  store->record_tombstones({{"gone", "2026-01-01T00:00:00+00:00"}});
  store->staging_enqueue("t", 0, 1, "{}", "now");
  const auto coverage = store->tombstone_coverage_start();
  // Moves the clock so that the stamp clear_all writes, 00:00:10, differs from created_at and from
  // the stamps of the writes above.
  _clock.advance(10);

  EXPECT_TRUE(store->clear_all());
  EXPECT_EQ(store->count("nodes"), 0);
  EXPECT_EQ(store->count("edges"), 0);
  EXPECT_TRUE(store->load_tombstones().empty());
  EXPECT_EQ(store->tombstone_coverage_start(), coverage);
  EXPECT_EQ(store->staging_count(), 1);
  EXPECT_EQ(store->get_meta_value("embedding_model"), "m");
  EXPECT_EQ(store->get_meta_value("created_at"), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(store->get_meta_value("last_modified"), "2026-01-01T00:00:10+00:00");
}

TEST_F(MetadataTest, ClearAllThatFailsAnswersFalseAndKeepsEveryRow) {
  auto store = open_test_store(_dir / "s.db", options());
  // The trigger fires per deleted row, so without this row clear_all would succeed.
  store->execute_raw("INSERT INTO nodes (id, content, data) VALUES ('a', 'c', '{}')");
  store->execute_raw(
      "CREATE TRIGGER refuse BEFORE DELETE ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  store->execute_raw("INSERT INTO tombstones (node_id, forgotten_at) VALUES ('t', 'x')");
  EXPECT_FALSE(store->clear_all());
  EXPECT_EQ(store->count("nodes"), 1);
  EXPECT_EQ(store->count("tombstones"), 1);
  // RAISE(ABORT) undoes only its own statement and leaves the transaction open, so the rollback
  // has to come from the store.
  EXPECT_FALSE(store->conn().in_transaction());
}

TEST_F(MetadataTest, CloseIsIdempotentAndLaterCallsFail) {
  auto store = open_test_store(":memory:", options());
  store->close();
  store->close();
  // The same closed connection shows in two ways: get_metadata lets the error out, while clear_all
  // catches it and answers false.
  EXPECT_THROW(store->get_metadata(), SqliteError);
  EXPECT_FALSE(store->clear_all());
}

}  // namespace
}  // namespace vorna::storage
