// Tests of the encrypted store's content look-up: the keyed tags every node
// write stores, the look-up's answers and refusals, and the walk that
// enters the tags a store lacks (stopped, killed, after a key change).

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "small_fs.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/node_body.h"
#include "vorna/storage/rotation_scheduler.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/unlock.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Holders = std::optional<std::vector<std::string>>;

const std::string kShared = "the heron nests by the old mill";
const std::string kOther = "a second memory about the river";

std::string fingerprint_of(const std::string& content) { return harvested_content_fingerprint(content).value(); }

NodePtr node_in(const std::string& id, const std::string& content, core::NodeState state) {
  NodePtr n = node(id, content);
  n->state = state;
  return n;
}

// The nodes every write path is tried with: one content held twice (its
// ids given out of order, one with white space around it, two states), one
// held once, and a content too short to have a fingerprint.
std::vector<NodePtr> sample_nodes() {
  return {node_in("z-holder", kShared, core::NodeState::ACTIVE),
          node_in("a-holder", "  " + kShared + "\n", core::NodeState::HISTORICAL),
          node_in("m-other", kOther, core::NodeState::PENDING), node_in("short", "hi", core::NodeState::ACTIVE)};
}

std::vector<Json> records_of(const std::vector<NodePtr>& nodes) {
  std::vector<Json> out;
  for (const NodePtr& n : nodes) out.push_back(n->to_dict());
  return out;
}

// Puts the store at `from` (its log and shared index included, where
// there are) in place of the one at `to`.
void restore(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(to.string() + suffix);
    const fs::path kept = from.string() + suffix;
    if (fs::exists(kept)) fs::copy_file(kept, to.string() + suffix);
  }
}

// Calls `on_change` for every row that a statement of `conn` writes, until
// destroyed or the connection is closed.
class RowWrites {
 public:
  RowWrites(Connection& conn, std::function<void(std::string_view table)> on_change)
      : _conn(conn), _on_change(std::move(on_change)) {
    sqlite3_update_hook(_conn.get(), &RowWrites::hook, this);
  }
  ~RowWrites() {
    if (_conn.is_open()) sqlite3_update_hook(_conn.get(), nullptr, nullptr);
  }
  RowWrites(const RowWrites&) = delete;
  RowWrites& operator=(const RowWrites&) = delete;

 private:
  static void hook(void* self, int, const char*, const char* table, sqlite3_int64) {
    static_cast<RowWrites*>(self)->_on_change(table);
  }
  Connection& _conn;
  std::function<void(std::string_view)> _on_change;
};

class ContentTagTest : public EncryptedStoreTest {
 protected:
  Holders holders(const std::string& content) { return _store->stored_content_holders(fingerprint_of(content)); }
  // The look-up answers the sample nodes' holders.
  void expect_sample_answers() {
    EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder", "z-holder")));
    EXPECT_THAT(holders(kOther), ::testing::Optional(ElementsAre("m-other")));
    EXPECT_THAT(holders("nobody stored this content"), ::testing::Optional(IsEmpty()));
    // A content without a fingerprint gets the empty tag (with its fresh
    // bytes): entered, held by no look-up.
    expect_empty_tag("short");
  }
  // Of its own (with its fresh bytes) or entered beside it (bare).
  void expect_empty_tag(const std::string& id) {
    const SqlRow tag = raw("SELECT n.content_tag, e.tag FROM nodes AS n LEFT JOIN entered_content_tags AS e "
                           "ON e.node_rowid = n.rowid WHERE n.id = '" + id + "'");
    if (std::holds_alternative<SqlBlob>(tag.at(0))) {
      EXPECT_EQ(std::get<SqlBlob>(tag.at(0)).bytes.size(), CONTENT_TAG_FRESH_SIZE);
    } else {
      ASSERT_TRUE(std::holds_alternative<SqlBlob>(tag.at(1)));
      EXPECT_EQ(std::get<SqlBlob>(tag.at(1)).bytes.size(), 0u);
    }
  }
  // The tag the look-up finds node `id` by: its own, else its entered one.
  std::string tag_of(const std::string& id) {
    const SqlRow tag = raw("SELECT COALESCE(n.content_tag, e.tag) FROM nodes AS n LEFT JOIN entered_content_tags AS e "
                           "ON e.node_rowid = n.rowid WHERE n.id = '" + id + "'");
    EXPECT_TRUE(std::holds_alternative<SqlBlob>(tag.at(0))) << id;
    const auto* blob = std::get_if<SqlBlob>(&tag.at(0));
    return blob ? blob->bytes : std::string();
  }
  // The rows with no tag at all, their own or entered.
  std::int64_t unentered() {
    return count("SELECT COUNT(*) FROM nodes AS n WHERE n.content_tag IS NULL AND NOT EXISTS "
                 "(SELECT 1 FROM entered_content_tags AS e WHERE e.node_rowid = n.rowid)");
  }
  // Takes every row's tag away, its own and its entered one, as in a store
  // from before the tags.
  void clear_tags() {
    _store->execute_raw("UPDATE nodes SET content_tag = NULL");
    _store->execute_raw("DELETE FROM entered_content_tags");
    _store->execute_raw("DELETE FROM metadata WHERE key = 'content_tag_entries'");
  }
  // Drops the column with its index, triggers and entered tags, as in a
  // store from before the column.
  void drop_tags() {
    _store->execute_raw("DROP TRIGGER nodes_content_tag_stale");
    for (const std::string_view trigger : ENTERED_CONTENT_TAGS_TRIGGER_NAMES) {
      _store->execute_raw("DROP TRIGGER " + std::string(trigger));
    }
    _store->execute_raw("DROP TABLE entered_content_tags");
    _store->execute_raw("DROP INDEX idx_nodes_content_tag");
    _store->execute_raw("ALTER TABLE nodes DROP COLUMN content_tag");
    _store->execute_raw("DELETE FROM metadata WHERE key LIKE 'content_tag%'");
  }
  // The first row write of the walk's entries (not of its completeness row).
  static bool entry_write(std::string_view table) { return table != "metadata"; }
  std::int64_t complete() { return _store->complete_content_lookup(std::stop_token()); }
  // Reopens the store at path() with `manager` (the fixture's when null).
  void reopen(std::shared_ptr<StorageEncryptionManager> manager = nullptr) {
    if (_store) _store->close();
    _manager = manager ? std::move(manager) : passphrase_manager();
    _store = EncryptedSQLiteBackend::open(path(), _manager);
  }
  // `count` nodes "n00000"... whose contents repeat every 50; their tags set back to NULL.
  std::int64_t fill_untagged(int count) {
    std::vector<NodePtr> nodes;
    for (int i = 0; i < count; ++i) nodes.push_back(node(fmt::format("n{:05d}", i), numbered(i % 50)));
    EXPECT_EQ(_store->save_nodes_bulk(nodes), count);
    clear_tags();
    return count;
  }
  static std::string numbered(int i) { return fmt::format("memory number {} of the walk", i); }
  static std::vector<std::string> numbered_holders(int content, int count) {
    std::vector<std::string> out;
    for (int i = content; i < count; i += 50) out.push_back(fmt::format("n{:05d}", i));
    return out;
  }
};

TEST_F(ContentTagTest, EveryWritePathStoresTheTagsTheLookUpAnswersFrom) {
  const std::vector<std::pair<std::string, std::function<void(EncryptedSQLiteBackend&)>>> paths = {
      {"save_node",
       [](EncryptedSQLiteBackend& store) {
         for (const NodePtr& n : sample_nodes()) ASSERT_TRUE(store.save_node(n));
       }},
      {"save_nodes_bulk", [](EncryptedSQLiteBackend& store) { ASSERT_EQ(store.save_nodes_bulk(sample_nodes()), 4); }},
      {"save_nodes_raw_bulk",
       [](EncryptedSQLiteBackend& store) { ASSERT_EQ(store.save_nodes_raw_bulk(records_of(sample_nodes())), 4); }},
      {"session write_nodes",
       [](EncryptedSQLiteBackend& store) {
         BulkWriteSession session(store);
         store.bulk_write_session(session, [](BulkWriteSession& s) { s.write_nodes(sample_nodes()); });
         ASSERT_EQ(session.saved_nodes, 4);
       }},
      {"session write_raw_node_rows",
       [](EncryptedSQLiteBackend& store) {
         const std::vector<Json> records = records_of(sample_nodes());
         const RawRows rows = store.raw_node_rows(records);
         BulkWriteSession session(store);
         store.bulk_write_session(session, [&](BulkWriteSession& s) { ASSERT_EQ(s.write_raw_node_rows(rows), 4); });
       }},
  };
  for (const auto& [name, write] : paths) {
    SCOPED_TRACE(name);
    // An empty store answers at once; each path writes over the last one's rows.
    _store->execute_raw("DELETE FROM nodes");
    EXPECT_THAT(holders(kShared), ::testing::Optional(IsEmpty()));
    write(*_store);
    expect_sample_answers();
    EXPECT_EQ(complete(), 0);  // nothing left to enter
    // A second write of the same rows replaces their tags with the same ones.
    write(*_store);
    expect_sample_answers();
  }
}

// The node table's triggers make this store write a row with an insert
// and, for a stored id, an update: a row either refuses is left out by
// itself, in SQLite's words, and the rows beside it are written whole, the
// stored ones in place.
TEST_F(ContentTagTest, ARefusedNodeRowIsLeftOutAloneAndTheRowsBesideItAreWrittenWhole) {
  struct Case {
    std::string name;
    bool stored;          // "b" is stored before the write
    std::string refusal;  // made after the rows are stored
    std::string cause;    // in the logged refusal
  };
  const std::vector<Case> cases = {
      {"new row refused by a trigger", false,
       "CREATE TRIGGER refuse_b BEFORE INSERT ON nodes WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'row refused'); "
       "END",
       "row refused"},
      {"stored row refused by a trigger", true,
       "CREATE TRIGGER refuse_b BEFORE UPDATE ON nodes WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'row refused'); "
       "END",
       "row refused"},
      {"new row refused by another unique column", false, "CREATE UNIQUE INDEX one_per_cluster ON nodes(cluster_id)",
       "UNIQUE constraint failed: nodes.cluster_id"},
      {"stored row refused by another unique column", true,
       "CREATE UNIQUE INDEX one_per_cluster ON nodes(cluster_id)", "UNIQUE constraint failed: nodes.cluster_id"},
  };
  const auto version = [](const std::string& id, int v) {
    NodePtr n = node(id, "memory " + id + " written as version " + std::to_string(v));
    n->cluster_id = id == "b" && v == 2 ? "cluster-a" : "cluster-" + id;  // the second "b" takes "a"'s
    return n;
  };
  const std::vector<std::pair<std::string, std::function<std::int64_t(EncryptedSQLiteBackend&, std::vector<NodePtr>)>>>
      paths = {
          {"save_nodes_bulk", [](EncryptedSQLiteBackend& store, std::vector<NodePtr> nodes) {
             const std::int64_t saved = store.save_nodes_bulk(nodes);
             EXPECT_EQ(store.last_unsaved_node_ids, std::unordered_set<std::string>{"b"});
             return saved;
           }},
          {"session write_nodes", [](EncryptedSQLiteBackend& store, std::vector<NodePtr> nodes) {
             BulkWriteSession session(store);
             store.bulk_write_session(session, [&](BulkWriteSession& s) { s.write_nodes(nodes); });
             EXPECT_EQ(session.unsaved_node_ids, std::unordered_set<std::string>{"b"});
             EXPECT_FALSE(session.rolled_back.has_value());
             return session.saved_nodes;
           }},
      };
  for (const Case& c : cases) {
    for (const auto& [path_name, write] : paths) {
      SCOPED_TRACE(c.name + " / " + path_name);
      reopen();
      _store->execute_raw("DELETE FROM nodes");
      ASSERT_EQ(_store->save_nodes_bulk({version("a", 1), version("c", 1)}), 2);
      if (c.stored) {
        ASSERT_TRUE(_store->save_node(version("b", 1)));
      }
      const std::int64_t rowid_a = count("SELECT rowid FROM nodes WHERE id = 'a'");
      _store->execute_raw(c.refusal);
      {
        LogCapture capture;
        EXPECT_EQ(write(*_store, {version("a", 2), version("b", 2), version("c", 2)}), 2);
        EXPECT_TRUE(capture.contains("skipping unsavable node b: ")) << ::testing::PrintToString(capture.messages());
        EXPECT_TRUE(capture.contains(c.cause)) << ::testing::PrintToString(capture.messages());
      }
      for (const std::string id : {"a", "c"}) {
        const NodePtr read = _store->load_node(id);
        ASSERT_TRUE(read) << id;
        EXPECT_EQ(read->content, version(id, 2)->content);
        EXPECT_THAT(holders(version(id, 2)->content), ::testing::Optional(ElementsAre(id)));
        EXPECT_THAT(holders(version(id, 1)->content), ::testing::Optional(IsEmpty()));
      }
      EXPECT_EQ(count("SELECT rowid FROM nodes WHERE id = 'a'"), rowid_a);  // rewritten in place
      const NodePtr b = _store->load_node("b");
      if (c.stored) {
        ASSERT_TRUE(b);
        EXPECT_EQ(b->content, version("b", 1)->content);
        EXPECT_THAT(holders(version("b", 1)->content), ::testing::Optional(ElementsAre("b")));
      } else {
        EXPECT_FALSE(b);
      }
      EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), c.stored ? 3 : 2);
      EXPECT_EQ(complete(), 0);  // every row written kept its tag
      _store->execute_raw("DROP TRIGGER IF EXISTS refuse_b");
      _store->execute_raw("DROP INDEX IF EXISTS one_per_cluster");
    }
  }
}

// Imported rows are written by id as the rows of a flush are: a stored row
// is rewritten in place with its new tag, and a refused row fails the
// whole list, leaving every row as it was.
TEST_F(ContentTagTest, ImportedRowsRewriteAStoredRowInPlaceAndARefusedOneLeavesAllAsTheyWere) {
  const auto version = [](const std::string& id, int v) {
    NodePtr n = node(id, "memory " + id + " imported as version " + std::to_string(v));
    n->cluster_id = id == "b" && v == 2 ? "cluster-a" : "cluster-" + id;  // the second "b" takes "a"'s
    return n;
  };
  struct Case {
    std::string name;
    std::string refusal;  // none: every row is written
  };
  const std::vector<Case> cases = {
      {"nothing refused", ""},
      {"a stored row refused by a trigger",
       "CREATE TRIGGER refuse_b BEFORE UPDATE ON nodes WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'row refused'); "
       "END"},
      {"a stored row refused by another unique column", "CREATE UNIQUE INDEX one_per_cluster ON nodes(cluster_id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    _store->execute_raw("DELETE FROM nodes");
    ASSERT_EQ(_store->save_nodes_bulk({version("a", 1), version("b", 1)}), 2);
    const std::int64_t rowid_a = count("SELECT rowid FROM nodes WHERE id = 'a'");
    if (!c.refusal.empty()) _store->execute_raw(c.refusal);
    const std::vector<Json> records = records_of({version("a", 2), version("b", 2), version("c", 2)});
    if (c.refusal.empty()) {
      EXPECT_EQ(_store->save_nodes_raw_bulk(records), 3);
    } else {
      EXPECT_ANY_THROW(_store->save_nodes_raw_bulk(records));
    }
    const int kept = c.refusal.empty() ? 2 : 1;
    for (const std::string id : {"a", "b"}) {
      const NodePtr read = _store->load_node(id);
      ASSERT_TRUE(read) << id;
      EXPECT_EQ(read->content, version(id, kept)->content);
      EXPECT_THAT(holders(version(id, kept)->content), ::testing::Optional(ElementsAre(id)));
      EXPECT_THAT(holders(version(id, 3 - kept)->content), ::testing::Optional(IsEmpty()));
    }
    EXPECT_EQ(count("SELECT rowid FROM nodes WHERE id = 'a'"), rowid_a);  // rewritten in place
    EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), c.refusal.empty() ? 3 : 2);
    EXPECT_EQ(complete(), 0);  // every row written kept its tag
    _store->execute_raw("DROP TRIGGER IF EXISTS refuse_b");
    _store->execute_raw("DROP INDEX IF EXISTS one_per_cluster");
  }
}

TEST_F(ContentTagTest, TheLookUpRefusesUntilTheWalkEntersWhatItLacks) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::int64_t entered;  // the rows the walk writes: its checked right tags are left as they are
  };
  const std::vector<Case> cases = {
      {"a row written without a tag",
       [this] { _store->execute_raw("UPDATE nodes SET content_tag = NULL WHERE id = 'm-other'"); }, 1},
      {"a store from before the column",
       [this] {
         drop_tags();
         reopen();
         EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_nodes_content_tag'"), 1);
       },
       4},
      {"no check row", [this] { _store->execute_raw("DELETE FROM metadata WHERE key = 'content_tag_check'"); }, 0},
      // Tags and check of another key, as in a file restored from another
      // store's backup: wrong tags must not be answered from.
      {"tags and check of another key",
       [this] {
         _store->execute_raw("UPDATE nodes SET content_tag = randomblob(16)");
         _store->execute_raw("UPDATE metadata SET value = ? WHERE key = 'content_tag_check'",
                               sql_params(std::string(32, 'a')));
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _store->execute_raw("DELETE FROM nodes");
    ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
    c.spoil();
    EXPECT_EQ(holders(kShared), std::nullopt);
    EXPECT_EQ(holders(kOther), std::nullopt);
    EXPECT_EQ(complete(), c.entered);
    expect_sample_answers();
    EXPECT_EQ(complete(), 0);
  }
}

// A node's content changed under its id by a writer that does not write
// the tag (a build from before the column, or any statement that replaces
// the sealed record alone): the look-up must not answer from the tag that
// writer left, for the old content nor for the new one, until the walk has
// entered the row again.
TEST_F(ContentTagTest, ATagThatAWriteWithoutTagsLeftBehindIsNotAnsweredFrom) {
  const std::string changed = "the heron left the mill for the marsh";
  struct Case {
    std::string name;
    std::function<void(const core::MemoryNode&)> write;
  };
  const std::vector<Case> cases = {
      {"the upsert of a build before the column",
       [this](const core::MemoryNode& n) { peer().save_node_without_tag(n); }},
      {"a statement that replaces the sealed record alone",
       [this](const core::MemoryNode& n) {
         _store->execute_raw("UPDATE nodes SET data = ? WHERE id = ?",
                             sql_params(_manager->encrypt_record(node_body_json(n, true), "nodes", n.id), n.id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _store->execute_raw("DELETE FROM nodes");
    ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
    expect_sample_answers();
    NodePtr moved = _store->load_node("z-holder");
    ASSERT_TRUE(moved);
    moved->content = changed;
    c.write(*moved);
    EXPECT_EQ(holders(kShared), std::nullopt);
    EXPECT_EQ(holders(changed), std::nullopt);
    EXPECT_EQ(complete(), 1);
    EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder")));
    EXPECT_THAT(holders(changed), ::testing::Optional(ElementsAre("z-holder")));
    // A write of this build afterwards stores its own tag, which the trigger leaves.
    moved->content = kShared;
    ASSERT_TRUE(_store->save_node(moved));
    EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder", "z-holder")));
    EXPECT_THAT(holders(changed), ::testing::Optional(IsEmpty()));
  }
}

// A store tagged by a build before the trigger (bare tags, the bare check)
// into which a writer without tags then wrote: its tags are checked against
// their records before the look-up answers, the one left stale is entered
// again, and the right ones are left as they are, not rewritten.
TEST_F(ContentTagTest, TagsOfABuildBeforeTheTriggerAreCheckedBeforeTheyAreAnsweredFrom) {
  ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
  const std::string changed = "the heron left the mill for the marsh";
  for (const NodePtr& n : sample_nodes()) {
    _store->execute_raw("UPDATE nodes SET content_tag = ? WHERE id = ?",
                        sql_params(SqlBlob{content_tag_of_content(*_manager, n->content)}, n->id));
  }
  _store->execute_raw("UPDATE metadata SET value = ? WHERE key = 'content_tag_check'",
                      sql_params(_manager->content_tag_check()));
  _store->execute_raw("DROP TRIGGER nodes_content_tag_stale");
  NodePtr moved = _store->load_node("z-holder");
  ASSERT_TRUE(moved);
  moved->content = changed;
  peer().save_node_without_tag(*moved);
  const std::string right_tag = std::get<SqlBlob>(raw("SELECT content_tag FROM nodes WHERE id = 'm-other'").at(0)).bytes;
  reopen();

  EXPECT_EQ(holders(kShared), std::nullopt);
  EXPECT_EQ(holders(changed), std::nullopt);
  EXPECT_EQ(complete(), 1);
  EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder")));
  EXPECT_THAT(holders(changed), ::testing::Optional(ElementsAre("z-holder")));
  EXPECT_THAT(holders(kOther), ::testing::Optional(ElementsAre("m-other")));
  EXPECT_EQ(std::get<SqlBlob>(raw("SELECT content_tag FROM nodes WHERE id = 'm-other'").at(0)).bytes, right_tag);
  // And the trigger is back for the next writer without tags.
  moved->content = kOther;
  peer().save_node_without_tag(*moved);
  EXPECT_EQ(holders(kOther), std::nullopt);
}

// A store an older build tagged and still trusts (its bare tags, the bare
// check, no trigger nor entered tags), then this build's first start killed
// at each of its row writes: opening it, one memory of a content the store
// holds and one of a new content saved, and the walk. The older build looks
// a content up by its bare tag alone while every row has a tag and the check
// row names its key: at every point it either cannot tell or finds every
// holder, never a content held as new.
TEST_F(ContentTagTest, AnOlderBuildsLookUpNeverAnswersWrongAfterThisBuildsStartIsCutShort) {
  ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
  for (const NodePtr& n : sample_nodes()) {
    _store->execute_raw("UPDATE nodes SET content_tag = ? WHERE id = ?",
                        sql_params(SqlBlob{content_tag_of_content(*_manager, n->content)}, n->id));
  }
  _store->execute_raw("DROP TRIGGER nodes_content_tag_stale");
  for (const std::string_view trigger : ENTERED_CONTENT_TAGS_TRIGGER_NAMES) {
    _store->execute_raw("DROP TRIGGER " + std::string(trigger));
  }
  _store->execute_raw("DROP TABLE entered_content_tags");
  _store->execute_raw("DELETE FROM metadata WHERE key LIKE 'content_tag%'");
  _store->execute_raw("INSERT INTO metadata (key, value) VALUES ('content_tag_check', ?)",
                      sql_params(_manager->content_tag_check()));
  const std::string fresh = "a content the older store never held";
  const std::string older_check = _manager->content_tag_check();
  std::map<std::string, std::string> bare_tags;
  for (const std::string& content : {kShared, kOther, fresh}) {
    bare_tags[content] = _manager->content_tag(fingerprint_of(content));
  }
  const SecureBytes dek = _manager->get_dek_bytes();
  _store->close();
  _store.reset();
  const fs::path older = _dir / "older";
  fs::create_directories(older);
  restore(path(), older / "store.db");

  // The older build's look-up, as it reads the file.
  const auto older_holders = [&](const std::string& content) -> Holders {
    Connection db = Connection::open(path(), 5.0);
    constexpr const char* sql =
        "SELECT v.ok, n.id FROM (SELECT (NOT EXISTS (SELECT 1 FROM nodes WHERE content_tag IS NULL)) AND "
        "COALESCE((SELECT value FROM metadata WHERE key = 'content_tag_check') = ?2, 0) AS ok) AS v "
        "LEFT JOIN nodes AS n ON v.ok AND n.content_tag = ?1 ORDER BY n.id";
    bool answers = false;
    std::vector<std::string> ids;
    db.execute_each(sql, sql_params(SqlBlob{bare_tags.at(content)}, older_check),
                    [&](SqlRow&& row) {
      answers = sql_as_int(row.at(0)).value_or(0) != 0;
      if (answers && !sql_is_null(row.at(1))) ids.push_back(sql_as_text(row.at(1)).value_or(""));
    });
    if (!answers) return std::nullopt;
    return ids;
  };
  const auto stored = [&](const std::string& id) {
    Connection db = Connection::open(path(), 5.0);
    return db.query_one("SELECT 1 FROM nodes WHERE id = ?", sql_params(id)).has_value();
  };

  bool ran_whole = false;
  for (int kill_at = 1; !ran_whole && kill_at < 400; ++kill_at) {
    SCOPED_TRACE("killed at row write " + std::to_string(kill_at));
    restore(older / "store.db", path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int written = 0;
      std::optional<RowWrites> writes;
      const auto counted = [&](std::string_view) {
        if (++written == kill_at) ::raise(SIGKILL);
      };
      auto manager = std::make_shared<StorageEncryptionManager>();
      EncryptionManagerInternals::activate_dek(*manager, dek.view());
      auto store = EncryptedSQLiteBackend::open(path(), manager);
      writes.emplace(EncryptedSQLiteBackendTestPeer(*store).conn(), counted);
      store->save_node(node("late", kShared));
      store->save_node(node("new", fresh));
      store->complete_content_lookup(std::stop_token());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ran_whole = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(ran_whole || WIFSIGNALED(status)) << status;

    std::vector<std::string> shared{"a-holder", "z-holder"};
    if (stored("late")) shared = {"a-holder", "late", "z-holder"};
    const std::vector<std::string> fresh_holders =
        stored("new") ? std::vector<std::string>{"new"} : std::vector<std::string>{};
    for (const auto& [content, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {kShared, shared}, {fresh, fresh_holders}, {kOther, {"m-other"}}}) {
      const Holders found = older_holders(content);
      if (found) {
        EXPECT_EQ(*found, expected) << content;
      }
    }
  }
  EXPECT_TRUE(ran_whole);
}

// Every way a write can leave an entered tag untrue, from a build with
// tags or without: the look-up answers right at once where the write put
// its own tag, refuses where it left a row without one, and answers right
// again after the walk.
TEST_F(ContentTagTest, AWriteIntoAStoreWhoseTagsWereEnteredBesideItsRowsIsSeenByTheLookUp) {
  const std::string changed = "the heron left the mill for the marsh";
  struct Case {
    std::string name;
    std::function<void()> write;
    bool refused;  // until the walk enters what the write left
    std::map<std::string, std::vector<std::string>> answers;
  };
  const auto moved = [this](const std::string& content) {
    NodePtr n = _store->load_node("z-holder");
    EXPECT_TRUE(n);
    if (n) n->content = content;
    return n;
  };
  const std::vector<Case> cases = {
      {"a build without tags changes a row's content",
       [&] { peer().save_node_without_tag(*moved(changed)); }, true,
       {{kShared, {"a-holder"}}, {changed, {"z-holder"}}}},
      {"a build without tags adds a row",
       [&] { peer().save_node_without_tag(*node("late", kOther)); }, true,
       {{kOther, {"late", "m-other"}}}},
      {"a row's rowid given again to a row of a build without tags",
       [&] {
         const std::int64_t rowid = count("SELECT rowid FROM nodes WHERE id = 'short'");
         ASSERT_TRUE(_store->delete_node("short"));
         peer().save_node_without_tag(*node("late", kShared));
         ASSERT_EQ(count("SELECT rowid FROM nodes WHERE id = 'late'"), rowid);
       },
       true, {{kShared, {"a-holder", "late", "z-holder"}}}},
      {"a statement that takes a row's own tag away",
       [&] {
         ASSERT_TRUE(_store->save_node(moved(kOther)));
         _store->execute_raw("UPDATE nodes SET content_tag = NULL WHERE id = 'z-holder'");
       },
       true, {{kShared, {"a-holder"}}, {kOther, {"m-other", "z-holder"}}}},
      {"this build changes a row's content", [&] { ASSERT_TRUE(_store->save_node(moved(changed))); }, false,
       {{kShared, {"a-holder"}}, {changed, {"z-holder"}}}},
      {"this build deletes a row", [&] { ASSERT_TRUE(_store->delete_node("z-holder")); }, false,
       {{kShared, {"a-holder"}}}},
      {"this build adds a row", [&] { ASSERT_TRUE(_store->save_node(node("late", kOther))); }, false,
       {{kOther, {"late", "m-other"}}}},
      {"this build adds a row under a rowid given again",
       [&] {
         const std::int64_t rowid = count("SELECT rowid FROM nodes WHERE id = 'short'");
         ASSERT_TRUE(_store->delete_node("short"));
         ASSERT_TRUE(_store->save_node(node("late", kShared)));
         ASSERT_EQ(count("SELECT rowid FROM nodes WHERE id = 'late'"), rowid);
       },
       false, {{kShared, {"a-holder", "late", "z-holder"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _store->execute_raw("DELETE FROM nodes");
    ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
    drop_tags();
    reopen();
    ASSERT_EQ(complete(), 4);
    ASSERT_EQ(count("SELECT COUNT(*) FROM entered_content_tags"), 4);
    expect_sample_answers();
    c.write();
    if (c.refused) {
      for (const auto& [content, ids] : c.answers) EXPECT_EQ(holders(content), std::nullopt) << content;
      EXPECT_EQ(complete(), 1);
    } else {
      EXPECT_EQ(complete(), 0);
    }
    for (const auto& [content, ids] : c.answers) {
      EXPECT_THAT(holders(content), ::testing::Optional(ids)) << content;
    }
    EXPECT_EQ(unentered(), 0);
    // No entered tag is left of a row the store no longer has.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entered_content_tags WHERE node_rowid NOT IN (SELECT rowid FROM nodes)"), 0);
  }
}

// A store whose insert trigger an earlier build made runs it for every
// insert: the open makes it again with its guard, and a row a writer
// without tags inserts still makes the look-up refuse.
TEST_F(ContentTagTest, AnOpenGuardsTheInsertTriggerOfAnEarlierBuild) {
  ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
  complete();
  _store->execute_raw("DROP TRIGGER entered_content_tags_insert");
  _store->execute_raw(
      "CREATE TRIGGER entered_content_tags_insert AFTER INSERT ON nodes BEGIN "
      "DELETE FROM entered_content_tags WHERE node_rowid = NEW.rowid; "
      "DELETE FROM metadata WHERE key = 'content_tag_entries' AND NEW.content_tag IS NULL; END");
  const auto guarded = [&] {
    return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'entered_content_tags_insert' "
                 "AND instr(sql, 'WHEN NEW.content_tag IS NULL') > 0");
  };
  ASSERT_EQ(guarded(), 0);
  reopen();
  EXPECT_EQ(guarded(), 1);
  expect_sample_answers();
  peer().save_node_without_tag(*node("late", kOther));
  EXPECT_EQ(holders(kOther), std::nullopt);
  EXPECT_EQ(complete(), 1);
  EXPECT_THAT(holders(kOther), ::testing::Optional(ElementsAre("late", "m-other")));
}

// The entry of a store written before the tags writes its tags beside the
// rows: no node row is written again, and the pages the walk writes are a
// small part of the store's (its rows are over a kilobyte each, a tag some
// fifty bytes with its key).
TEST_F(ContentTagTest, EnteringAStoreFromBeforeTheTagsWritesNoNodeRowAgain) {
  constexpr int total = 3000;
  // Words that a record's compression does not fold away.
  const auto filled = [](int content) {
    std::string text = numbered(content);
    std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(content + 1);
    while (text.size() < 1500) {
      text += ' ';
      for (int letters = 3 + static_cast<int>(state % 6); letters > 0; --letters) {
        state = state * 1664525u + 1013904223u;
        text += static_cast<char>('a' + (state >> 24) % 26);
      }
    }
    return text;
  };
  std::vector<NodePtr> nodes;
  for (int i = 0; i < total; ++i) nodes.push_back(node(fmt::format("n{:05d}", i), filled(i % 50)));
  ASSERT_EQ(_store->save_nodes_bulk(nodes), total);
  drop_tags();
  reopen();
  _store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::int64_t pages = count("PRAGMA page_count");
  sqlite3* db = peer().conn().get();
  const auto pages_written = [db](bool reset) {
    int current = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, reset ? 1 : 0), SQLITE_OK);
    return current;
  };
  for (const int start : {1, 2}) {
    SCOPED_TRACE("start " + std::to_string(start));
    int node_writes = 0;
    pages_written(true);
    {
      RowWrites writes(peer().conn(), [&](std::string_view table) { node_writes += table == "nodes" ? 1 : 0; });
      EXPECT_EQ(complete(), start == 1 ? total : 0);
    }
    const int written = pages_written(false);
    EXPECT_EQ(node_writes, 0);
    if (start == 1) {
      EXPECT_LE(written, pages / 8) << written << " pages written into a store of " << pages;
    } else {
      EXPECT_EQ(written, 0);  // entered already: nothing is written
    }
    for (const int content : {0, 7, 49}) {
      EXPECT_THAT(holders(filled(content)), ::testing::Optional(numbered_holders(content, total))) << content;
    }
  }
}

TEST_F(ContentTagTest, ARecordThatDoesNotOpenIsEnteredWithTheEmptyTag) {
  ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
  _store->execute_raw("UPDATE nodes SET content_tag = NULL, data = 'AAAA' || substr(data, 5) WHERE id = 'z-holder'");
  EXPECT_EQ(complete(), 1);
  EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder")));
  expect_empty_tag("z-holder");
}

TEST_F(ContentTagTest, AnArchivedNodeIsEnteredFromItsSidecarPayload) {
  ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
  ASSERT_GT(_store->archive_node("z-holder"), 0);
  EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder", "z-holder")));
  _store->execute_raw("UPDATE nodes SET content_tag = NULL WHERE id = 'z-holder'");
  EXPECT_EQ(complete(), 1);
  EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder", "z-holder")));
  ASSERT_GT(_store->restore_node("z-holder"), 0);
  EXPECT_THAT(holders(kShared), ::testing::Optional(ElementsAre("a-holder", "z-holder")));
}

TEST_F(ContentTagTest, TheWalkStopsOnItsTokenAndTheNextOneGoesOnFromThere) {
  const int total = fill_untagged(4500);
  // Every row again, resumed where the first walk stopped; and only the untagged ones.
  for (const bool stale_check : {true, false}) {
    SCOPED_TRACE(stale_check ? "stale check" : "rows without tags");
    if (stale_check) {
      _store->execute_raw("DELETE FROM metadata WHERE key = 'content_tag_check'");
    } else {
      complete();  // the check of this key is stored
    }
    clear_tags();
    std::stop_source before;
    before.request_stop();
    EXPECT_EQ(_store->complete_content_lookup(before.get_token()), 0);
    EXPECT_EQ(unentered(), total);

    std::stop_source during;
    std::int64_t first = 0;
    {
      RowWrites writes(peer().conn(), [&](std::string_view table) {
        if (entry_write(table)) during.request_stop();
      });
      first = _store->complete_content_lookup(during.get_token());
    }
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 2000);  // within one batch of the stop
    EXPECT_EQ(unentered(), total - first);
    EXPECT_EQ(holders(numbered(7)), std::nullopt);

    EXPECT_EQ(complete(), total - first);
    EXPECT_THAT(holders(numbered(7)), ::testing::Optional(numbered_holders(7, total)));
  }
}

TEST_F(ContentTagTest, TheStoreSaysWhileItsWalkEntersRows) {
  const int total = fill_untagged(300);
  EXPECT_FALSE(_store->entering_content_lookup());
  bool said = false;
  {
    RowWrites writes(peer().conn(), [&](std::string_view) { said = said || _store->entering_content_lookup(); });
    EXPECT_EQ(complete(), total);
  }
  EXPECT_TRUE(said);
  EXPECT_FALSE(_store->entering_content_lookup());
}

// A walk cut off by a full disk leaves the look-up incomplete, and the
// store says it is still entering rows until a later walk makes it whole
// (before, the status said nothing was loading for the rest of that life).
TEST_F(ContentTagTest, AWalkCutOffByAFullDiskIsSaidUntilALaterOneFinishes) {
  vorna::testing::SmallFs small(64u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  _store->close();
  _manager = passphrase_manager();
  _store = EncryptedSQLiteBackend::open((small.path() / "store.db").string(), _manager);
  const int total = fill_untagged(3000);
  _store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  small.fill();
  {
    LogCapture capture;
    EXPECT_LT(complete(), total);
    EXPECT_TRUE(capture.contains("content look-up left incomplete"));
    // Tried again while the disk is still full: told to wait for room,
    // and the cut is not said again.
    EXPECT_TRUE(_store->content_lookup_waits_for_room());
    EXPECT_FALSE(_store->content_lookup_has_room());
    capture.clear();
    EXPECT_EQ(complete(), 0);
    EXPECT_TRUE(_store->content_lookup_waits_for_room());
    EXPECT_FALSE(capture.contains("content look-up left incomplete"));
  }
  EXPECT_TRUE(_store->entering_content_lookup());
  EXPECT_GT(unentered(), 0);
  std::filesystem::remove(small.path() / "filler");
  EXPECT_TRUE(_store->content_lookup_has_room());
  complete();
  EXPECT_FALSE(_store->content_lookup_waits_for_room());
  EXPECT_FALSE(_store->entering_content_lookup());
  EXPECT_EQ(unentered(), 0);
  EXPECT_THAT(holders(numbered(7)), ::testing::Optional(numbered_holders(7, total)));
  _store->close();
  _store.reset();
}

TEST_F(ContentTagTest, ACloseDuringTheWalkWaitsOnlyForTheBatchUnderWay) {
  const int total = fill_untagged(4500);
  EncryptedSQLiteBackendTestPeer inside = peer();
  std::atomic<bool> writing{false};
  // The walk's first row write holds its batch until the close has begun.
  RowWrites writes(inside.conn(), [&](std::string_view table) {
    if (!entry_write(table) || writing.exchange(true)) return;
    while (!inside.closing()) std::this_thread::yield();
  });
  std::int64_t entered = -1;
  std::thread walk([&] { entered = _store->complete_content_lookup(std::stop_token()); });
  while (!writing) std::this_thread::yield();
  _store->close();
  walk.join();
  EXPECT_GT(entered, 0);
  EXPECT_LT(entered, total);
}

TEST_F(ContentTagTest, TheWalkBesideAWriterLeavesEveryRowWithItsRightTag) {
  const int total = fill_untagged(4500);
  _store->execute_raw("DELETE FROM metadata WHERE key = 'content_tag_check'");
  // Beside the walk: new nodes, rows written again, and rows deleted.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      std::vector<NodePtr> batch;
      for (int j = 0; j < 25; ++j) {
        const int n = total + i * 25 + j;
        batch.push_back(node(fmt::format("n{:05d}", n), numbered(n % 50)));
      }
      batch.push_back(node(fmt::format("n{:05d}", i * 200), numbered((i * 200) % 50)));
      EXPECT_EQ(_store->save_nodes_bulk(batch), 26);
      EXPECT_TRUE(_store->delete_node(fmt::format("n{:05d}", i * 200 + 1)));
    }
  });
  const std::int64_t entered = _store->complete_content_lookup(std::stop_token());
  writer.join();
  EXPECT_GT(entered, 0);
  complete();
  EXPECT_EQ(unentered(), 0);
  for (const int content : {0, 1, 17}) {
    std::vector<std::string> expected;
    for (const std::string& id : numbered_holders(content, total + 500)) {
      const int n = std::stoi(id.substr(1));
      if (n % 200 != 1 || n >= 4000) expected.push_back(id);
    }
    EXPECT_THAT(holders(numbered(content)), ::testing::Optional(expected)) << content;
  }
}

TEST_F(ContentTagTest, AWalkKilledAtAnyWriteLeavesEveryRecordAndNoWrongAnswer) {
  struct Case {
    std::string name;
    bool check_stored;  // else a walk over every row
    int last_write;
    std::vector<int> kill_at;  // a kill after the last write is none
  };
  const std::vector<Case> cases = {
      // Its completeness row, three batches of entered tags with their
      // progress rows, then the completeness row, the check and the
      // progress row's removal.
      {"every row, under no stored check", false, 4507,
       {1, 2, 1000, 2001, 2002, 2003, 4002, 4003, 4004, 4503, 4504, 4505, 4506, 4507, 4508}},
      // Its completeness row, three batches of entered tags, then the
      // completeness row.
      {"the rows without a tag", true, 4502, {1, 2, 2001, 2002, 4001, 4002, 4501, 4502, 4503}},
  };
  const int nodes = fill_untagged(4500);
  const SecureBytes dek = _manager->get_dek_bytes();
  _store->close();
  _store.reset();
  const fs::path start = _dir / "start";
  fs::create_directories(start);
  // The store as the walk finds it, its log included.
  restore(path(), start / "store.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(start / "store.db", path());
    if (!c.check_stored) {
      Connection db = Connection::open(path(), 5.0);
      db.run("DELETE FROM metadata WHERE key = 'content_tag_check'");
    }
    const fs::path before = _dir / "before";
    fs::create_directories(before);
    restore(path(), before / "store.db");
    for (const int kill_at : c.kill_at) {
      SCOPED_TRACE("killed at row write " + std::to_string(kill_at));
      restore(before / "store.db", path());
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto manager = std::make_shared<StorageEncryptionManager>();
        EncryptionManagerInternals::activate_dek(*manager, dek.view());
        auto store = EncryptedSQLiteBackend::open(path(), manager);
        int written = 0;
        RowWrites writes(EncryptedSQLiteBackendTestPeer(*store).conn(), [&](std::string_view) {
          if (++written == kill_at) ::raise(SIGKILL);
        });
        store->complete_content_lookup(std::stop_token());
        ::_exit(written == c.last_write ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (kill_at <= c.last_write) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "the walk ended by itself: " << status;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the walk wrote other rows: " << status;
      }

      reopen();
      EXPECT_EQ(_store->load_all_nodes().size(), static_cast<std::size_t>(nodes));
      EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'quarantine'"), 0);  // nothing set aside
      for (const int content : {0, 17, 49}) {
        const Holders found = holders(numbered(content));
        if (found) {
          EXPECT_EQ(*found, numbered_holders(content, nodes)) << content;
        }
        EXPECT_EQ(found.has_value(), kill_at > c.last_write) << content;
      }
      complete();
      EXPECT_THAT(holders(numbered(17)), ::testing::Optional(numbered_holders(17, nodes)));
      EXPECT_EQ(unentered(), 0);
      _store->close();
      _store.reset();
    }
  }
}

// A row without a tag of its own is found through the tag entered beside
// it, keyed by the row's rowid, so every rewrite of the file must keep the
// rows' rowids. VACUUM copies the rows of a table that has an index with
// their rowids (the index's entries name them), and `nodes` always has one
// (its id's primary key); a snapshot copies the pages. Rows deleted before
// the rewrite leave the gaps that a renumbering closes, as VACUUM closes
// them in a table without an index (the control beside it).
TEST_F(ContentTagTest, AnEnteredTagFindsItsHolderAfterEveryRewriteOfTheFile) {
  const int total = fill_untagged(3000);
  std::set<std::string> deleted;
  for (int i = 0; i < 1500; i += 3) {
    deleted.insert(fmt::format("n{:05d}", i));
    ASSERT_TRUE(_store->delete_node(fmt::format("n{:05d}", i)));
  }
  complete();
  ASSERT_EQ(count("SELECT COUNT(*) FROM nodes WHERE content_tag IS NOT NULL"), 0);  // every row by its entered tag
  ASSERT_EQ(unentered(), 0);
  _store->execute_raw("CREATE TABLE rowid_control AS SELECT id FROM nodes");
  _store->execute_raw("DELETE FROM rowid_control WHERE rowid % 3 = 0");
  const auto rowids = [&](const std::string& table) {
    std::map<std::string, std::int64_t> out;
    for (const SqlRow& row : _store->execute_raw("SELECT id, rowid FROM " + table)) {
      out[sql_as_text(row.at(0)).value_or("")] = sql_as_int(row.at(1)).value_or(0);
    }
    return out;
  };
  const std::map<std::string, std::int64_t> before = rowids("nodes");
  const std::map<std::string, std::int64_t> control = rowids("rowid_control");
  const auto expected = [&](int content) {
    std::vector<std::string> out;
    for (const std::string& id : numbered_holders(content, total)) {
      if (!deleted.contains(id)) out.push_back(id);
    }
    return out;
  };

  const fs::path kept = _dir / "kept";
  fs::create_directories(kept);
  struct Case {
    std::string name;
    std::function<void()> rewrite;
  };
  const std::vector<Case> cases = {
      {"the store's vacuum (a purge's rebuild)", [&] { ASSERT_TRUE(_store->vacuum()); }},
      {"the conversion to incremental auto-vacuum",
       [&] {
         _store->close();
         {
           Connection db = Connection::open(path(), 5.0);
           db.exec("PRAGMA auto_vacuum = NONE");
           db.exec("VACUUM");
         }
         ASSERT_TRUE(ensure_incremental_autovacuum(path()).converted);
         reopen();
       }},
      {"a snapshot put in the store's place",
       [&] {
         _store->close();
         snapshot_store(path(), kept / "snapshot.db");
         restore(kept / "snapshot.db", path());
         reopen();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.rewrite();
    EXPECT_EQ(rowids("nodes"), before);
    for (const int content : {0, 7, 31}) {
      EXPECT_THAT(holders(numbered(content)), ::testing::Optional(expected(content))) << content;
    }
  }
  EXPECT_NE(rowids("rowid_control"), control);
}

TEST_F(ContentTagTest, NoStoredValueHoldsTheDigestOfAContent) {
  // The sample's tags entered beside the rows, as in a store written before them.
  ASSERT_EQ(_store->save_nodes_bulk(sample_nodes()), 4);
  drop_tags();
  reopen();
  ASSERT_EQ(complete(), 4);
  ASSERT_EQ(count("SELECT COUNT(*) FROM entered_content_tags"), 4);
  ASSERT_EQ(_store->save_nodes_raw_bulk(records_of({node("raw-one", "an imported memory of the heron")})), 1);
  ASSERT_TRUE(_store->save_node(node("single", "one more memory written alone")));
  std::vector<std::string> digests;
  for (const std::string& content :
       {kShared, kOther, std::string("an imported memory of the heron"), std::string("one more memory written alone")}) {
    const std::string hex = fingerprint_of(content);
    digests.push_back(hex);
    digests.push_back(hex_decode(hex).value());
  }
  const auto tables = _store->execute_raw("SELECT name FROM sqlite_master WHERE type = 'table'");
  ASSERT_FALSE(tables.empty());
  for (const SqlRow& table : tables) {
    const std::string name = sql_as_text(table.at(0)).value();
    for (const SqlRow& row : _store->execute_raw("SELECT * FROM \"" + name + "\"")) {
      for (const SqlValue& value : row) {
        std::string bytes;
        if (const auto* blob = std::get_if<SqlBlob>(&value)) bytes = blob->bytes;
        if (const auto* text = std::get_if<std::string>(&value)) bytes = *text;
        for (const std::string& digest : digests) {
          EXPECT_EQ(bytes.find(digest), std::string::npos) << "a value of table " << name;
        }
      }
    }
  }
}

// A store sealed in place from a plaintext one, then re-keyed: the look-up
// refuses the migrated store until its rows are entered, and answers right
// at once after the data key's rotation, from tags made with the new key.
TEST_F(ContentTagTest, MigratedAndReKeyedStoresAnswerOnlyFromTheirKeysTags) {
  _store->close();
  _store.reset();
  const fs::path plain = _dir / "plain.db";
  const std::string passphrase = "correct horse battery";
  {
    auto store = SQLiteBackend::open(plain);
    ASSERT_EQ(store->save_nodes_bulk(sample_nodes()), 4);
    store->close();
  }
  encrypt_database(plain.string(), PasswordInput::text(passphrase), kFingerprint, "0123-uuid", false);
  const auto unlock = [&] {
    const UnlockMetadata stored = read_unlock_metadata(plain.string());
    auto m = std::make_shared<StorageEncryptionManager>();
    m->unlock_from_password(PasswordInput::text(passphrase), ByteView(stored.salt), kFingerprint,
                            ByteView(stored.wrapped_dek), stored.pq);
    return m;
  };
  _manager = unlock();
  _store = EncryptedSQLiteBackend::open(plain, _manager);
  EXPECT_EQ(holders(kShared), std::nullopt);
  EXPECT_EQ(complete(), 4);
  expect_sample_answers();
  const std::string tag_before = tag_of("z-holder");
  _store->close();
  _store.reset();

  auto enc = unlock();
  RotationScheduler scheduler(
      plain.string(), enc,
      [&] {
        std::string copy = passphrase;
        return SecureBytes::take(copy);
      },
      [] { return kFingerprint; });
  ASSERT_TRUE(scheduler.rotate_dek("user").success);
  _manager = unlock();
  _store = EncryptedSQLiteBackend::open(plain, _manager);
  expect_sample_answers();
  EXPECT_NE(tag_of("z-holder").substr(0, tag_before.size()), tag_before);
  EXPECT_EQ(complete(), 0);
  _store->close();
  _store.reset();

  // Turned back into a plaintext store, it keeps no tag and no check of the
  // key it lost; sealed again, it refuses until its rows are entered.
  decrypt_database(plain.string(), PasswordInput::text(passphrase), kFingerprint);
  {
    Connection db = Connection::open(plain.string(), 5.0);
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM nodes WHERE content_tag IS NOT NULL"), SqlValue(std::int64_t{0}));
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM entered_content_tags"), SqlValue(std::int64_t{0}));
    EXPECT_FALSE(db.query_one("SELECT 1 FROM metadata WHERE key LIKE 'content_tag%'").has_value());
  }
  encrypt_database(plain.string(), PasswordInput::text(passphrase), kFingerprint, "0123-uuid", false);
  _manager = unlock();
  _store = EncryptedSQLiteBackend::open(plain, _manager);
  EXPECT_EQ(holders(kShared), std::nullopt);
  EXPECT_EQ(complete(), 4);
  expect_sample_answers();
}

// A store from before the column, opened by any program after an
// interrupt came (its entry of the column is interruptible by itself): the
// open ends with InterruptedError and leaves the store as it was, without
// the column, and the next open adds it.
TEST_F(ContentTagTest, AnInterruptedEntryOfTheColumnIsRolledBackAndTheNextOpenMakesIt) {
  fill_untagged(3000);
  drop_tags();
  _store->close();
  _store.reset();
  const auto has_column = [this] {
    auto conn = Connection::open_read_only(path(), 5.0);
    bool found = false;
    for (const auto& row : conn.execute("PRAGMA table_info(nodes)")) {
      found = found || sql_as_text(row.at(1)) == "content_tag";
    }
    return found;
  };
  ASSERT_FALSE(has_column());
  const auto manager = passphrase_manager();  // its key derivation would end at the interrupt too
  request_interrupt(SIGINT);
  EXPECT_THROW(EncryptedSQLiteBackend::open(path(), manager), InterruptedError);
  reset_interrupt_for_testing();
  EXPECT_FALSE(has_column());
  reopen();
  EXPECT_TRUE(has_column());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_nodes_content_tag'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 3000);
}

}  // namespace
}  // namespace vorna::storage
