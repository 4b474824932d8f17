/*
 * Builds small stores on disk for each reader, parses them and checks the records, their order,
 * the refusals and that the source is left as it was. The SQLite stores come from schema strings
 * plus INSERT statements run through `make_db`, while the JSON cases go through a fixture that
 * writes one export file. Before-and-after listings of directories prove that reading creates and
 * changes nothing, with and without a write-ahead log. Other cases cover the memory bound, the
 * sweep of leftover private copies and the parser table. One mem0 case carries its records on
 * through the switch into a recording writer, so the order of a chain is tested by what it causes
 * to be imported.
 */
#include "vorna/interchange/foreign.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <set>

#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/text.h"
#include "vorna/interchange/switch.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::interchange {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorna::testing::TempDir;

// Writes an SQLite file from `sql` (rollback journal unless `wal`), closed
// on return, with no -wal or -journal left beside it.
void make_db(const fs::path& path, const std::string& sql, bool wal = false) {
  // The parent is created first because callers name nested paths such as instances/a/vectors.db
  // directly, and SQLite does not create directories.
  fs::create_directories(path.parent_path());
  auto conn = storage::Connection::open(path.string(), 5.0);
  // The mode must be set before the schema is written. SQLite stores it in the file, so the closed
  // store stays in write-ahead mode although its log is gone: the last connection to close folds
  // the log into the file and removes it.
  if (wal) conn.query_value("PRAGMA journal_mode=WAL");
  // An empty `sql` leaves a database with no tables at all, which the Letta case named "empty"
  // needs to get a message ending in `found []`.
  if (!sql.empty()) conn.exec(sql);
  conn.close();
}

// Rows are inserted by position, so a change in column order silently shifts the values of the
// INSERT statements below. The ten names are the ones the refusal message lists in
// FailuresNameThePath.
constexpr const char* kMem0Schema =
    "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
    "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);";

// `block_id` in `block_history` has no type on purpose: SQLite then keeps an integer 77 as an
// integer, where a TEXT column would turn it into '77'. MissingPiecesAreNamed cuts the exact text
// " description TEXT," out of this string, so its spacing matters too.
constexpr const char* kLettaSchema =
    "CREATE TABLE block (id TEXT, label TEXT, value TEXT, description TEXT, is_deleted INTEGER, created_at TEXT, "
    "updated_at TEXT);"
    "CREATE TABLE block_history (id TEXT, block_id, sequence_number INTEGER, label TEXT, value TEXT, actor_type "
    "TEXT, actor_id TEXT, created_at TEXT);"
    "CREATE TABLE messages (id TEXT, role TEXT, text TEXT, content TEXT, model TEXT, name TEXT, agent_id TEXT, "
    "conversation_id TEXT, sequence_id INTEGER, is_deleted INTEGER, created_at TEXT);"
    "CREATE TABLE archival_passages (id TEXT, text TEXT, metadata_ TEXT, tags TEXT, organization_id TEXT, "
    "archive_id TEXT, _created_by_id TEXT, is_deleted INTEGER, created_at TEXT, updated_at TEXT);";

// `version` has no type, so '3' stays text and 2.7 stays a real number when the parser reads them.
// `memory_audit` must remain the last table, because the Refusals test drops it by cutting the
// string at its CREATE TABLE.
constexpr const char* kTencentSchema =
    "CREATE TABLE l1_records (record_id TEXT, content TEXT, type TEXT, priority INTEGER, scene_name TEXT, "
    "session_key TEXT, session_id TEXT, team_id TEXT, task_id TEXT, user_id TEXT, agent_id TEXT, version, "
    "created_time TEXT, updated_time TEXT, metadata_json TEXT);"
    "CREATE TABLE l0_conversations (record_id TEXT, session_key TEXT, session_id TEXT, team_id TEXT, task_id TEXT, "
    "user_id TEXT, agent_id TEXT, role TEXT, message_text TEXT, recorded_at TEXT, timestamp INTEGER);"
    "CREATE TABLE memory_audit (record_id TEXT, layer TEXT, action TEXT, version INTEGER, updated_at_ms INTEGER);";

// Comparing the whole list of ids checks order, count and skipped rows in one step, and lets a
// test stop before it indexes into a list of the wrong length.
std::vector<std::string> ids(const std::vector<MemoryRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.record_id);
  return out;
}

// What a directory holds: name -> (size, mtime), recursively.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& dir) {
  // The keys are paths relative to `dir`, so a file that appears or vanishes changes the map
  // itself, and comparing two maps with == covers names, sizes and times together.
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Plain `stat` is used for its nanosecond field: a rewrite within the same second as the
    // fixture's creation would not show in whole seconds.
    struct stat st{};
    ::stat(entry.path().c_str(), &st);
    // `file_size` fails for a directory, so a directory counts as size 0. Its change time is still
    // recorded, which reveals an entry created in a subdirectory and removed again before the
    // second look.
    std::uintmax_t size = entry.is_regular_file() ? entry.file_size() : 0;
    out[fs::relative(entry.path(), dir).string()] = {size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

std::string read_bytes(const fs::path& path) { return vorna::testing::read_file(path); }

// ---- mem0 ------------------------------------------------------------------------

TEST(Mem0ParserTest, EventWordsAreCleanedAndMapped) {
  struct Case {
    Json raw;
    std::string expected;
  };
  // Words are trimmed and lower-cased before they are looked up: "CREATE " becomes "create" and
  // then "add". "Merge" has no mapping and comes back as "merge". Null, the empty text and the
  // number 0 all count as an empty value and give "".
  const Case cases[] = {{"CREATE ", "add"}, {"Edit", "update"}, {"REMOVE", "delete"}, {" insert\t", "add"},
                        {"Merge", "merge"}, {nullptr, ""},      {"", ""},           {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    EXPECT_EQ(_normalise_event(c.raw), c.expected);
  }
}

TEST(Mem0ParserTest, ChainsPerMemoryWithDeletesAndSkips) {
  TempDir dir;
  fs::path db = dir / "history.db";
  // Row 3 has no new text but is kept because it is a deletion, while row 5 has an empty new text
  // and is only an update, so it yields no record. Row 6 says "update" yet carries the deleted
  // flag, and rows 7 and 8 have no usable memory id.
  make_db(db, std::string(kMem0Schema) +
                  "INSERT INTO history VALUES ('1','m1',NULL,'likes tea','ADD','t1',NULL,0,'alice','user');"
                  "INSERT INTO history VALUES ('2','m1','likes tea','likes coffee','update','t2','t2b',0,NULL,'user');"
                  "INSERT INTO history VALUES ('3','m1','likes coffee',NULL,'DELETE','t3',NULL,0,NULL,NULL);"
                  "INSERT INTO history VALUES ('4','m2',NULL,'old flag','add','t1',NULL,0,NULL,NULL);"
                  "INSERT INTO history VALUES ('5','m2','old flag','',' update ','t2',NULL,0,NULL,NULL);"
                  "INSERT INTO history VALUES ('6','m2','','kept','update','t3',NULL,1,NULL,NULL);"
                  "INSERT INTO history VALUES ('7',NULL,NULL,'orphan a',NULL,'t1',NULL,0,NULL,NULL);"
                  "INSERT INTO history VALUES ('8','',NULL,'orphan b','Merge','t2',NULL,0,NULL,NULL);");
  auto records = parse_mem0_store(db);
  // The empty memory key sorts before 'm1' and 'm2', so rows 7 and 8 come first although they were
  // inserted last. Eight rows give seven records, as row 5 is dropped.
  ASSERT_EQ(ids(records), (std::vector<std::string>{"7", "8", "1", "2", "3", "4", "6"}));
  std::map<std::string, const MemoryRecord*> by;
  // The map points into `records`, which must therefore outlive it and keep its elements in place.
  // Looking up an id that is not there would insert a null pointer, so the list of ids is asserted
  // before this.
  for (const auto& r : records) by[r.record_id] = &r;

  EXPECT_EQ(by["1"]->supersedes, std::nullopt);
  EXPECT_EQ(by["1"]->actor, "alice");
  EXPECT_EQ(by["1"]->event, "add");
  EXPECT_EQ(by["2"]->supersedes, "1");
  EXPECT_EQ(by["2"]->actor, "user");  // role stands in for a null actor_id
  EXPECT_EQ(by["2"]->updated_at, "t2b");
  EXPECT_EQ(by["2"]->superseded_text, "likes tea");
  // A deletion has empty text of its own; what it removed is still found in `superseded_text`,
  // taken from the old_memory column.
  EXPECT_EQ(by["3"]->text, "");
  EXPECT_TRUE(by["3"]->deleted);
  EXPECT_EQ(by["3"]->supersedes, "2");
  EXPECT_EQ(by["3"]->superseded_text, "likes coffee");
  EXPECT_EQ(by["3"]->actor, std::nullopt);
  EXPECT_TRUE(by["3"]->metadata["role"].is_null());
  // The empty update (5) is skipped and the chain passes over it.
  EXPECT_EQ(by["6"]->supersedes, "4");
  // The flag column alone marks the record as deleted; the change word is not rewritten to
  // "delete", so the two fields can differ and a caller has to look at both.
  EXPECT_TRUE(by["6"]->deleted);
  EXPECT_EQ(by["6"]->event, "update");
  EXPECT_EQ(by["6"]->superseded_text, std::nullopt);  // empty old_memory is none
  // Null and empty memory ids share the empty key and chain together.
  EXPECT_EQ(by["7"]->event, "");
  EXPECT_EQ(by["8"]->supersedes, "7");
  EXPECT_EQ(by["8"]->event, "merge");
  EXPECT_EQ(by["8"]->metadata, (Json{{"memory_id", ""}, {"role", nullptr}}));
  for (const auto& r : records) EXPECT_EQ(r.source_system, "mem0");
}

TEST(Mem0ParserTest, NonTextColumnsUseTheirTextForm) {
  TempDir dir;
  fs::path db = dir / "history.db";
  // The columns without a type keep each value as SQLite received it, so the parser meets integers
  // and reals here and has to write them as text: 10 becomes "10" and 2.5 becomes "2.5". The
  // fraction .25 is exact in binary, so the time's text form has no rounding tail.
  make_db(db,
          "CREATE TABLE history (id INTEGER, memory_id INTEGER, old_memory, new_memory, event, created_at, "
          "updated_at, is_deleted, actor_id, role);"
          "INSERT INTO history VALUES (10, 7, NULL, 2.5, 'add', 1700000000.25, NULL, 0, 42, NULL);");
  auto records = parse_mem0_store(db);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].record_id, "10");
  EXPECT_EQ(records[0].text, "2.5");
  EXPECT_EQ(records[0].created_at, "1700000000.25");
  EXPECT_EQ(records[0].actor, "42");
  EXPECT_EQ(records[0].metadata["memory_id"], "7");
}

TEST(Mem0ParserTest, FailuresNameThePath) {
  TempDir dir;
  // This is the list exactly as the message prints it, with quotes, parentheses and order
  // included. A column added to the parser's query has to be added here as well.
  const std::string columns =
      "('id', 'memory_id', 'old_memory', 'new_memory', 'event', 'created_at', 'updated_at', 'is_deleted', "
      "'actor_id', 'role')";
  // The inner catch checks the wording and throws again, so that EXPECT_THROW can still check the
  // type. A call that does not throw fails the outer check.
  EXPECT_THROW(
      {
        try {
          parse_mem0_store(dir / "missing.db");
        } catch (const ForeignStoreNotFound& e) {
          EXPECT_EQ(std::string(e.what()), "no mem0 store at " + (dir / "missing.db").string());
          throw;
        }
      },
      ForeignStoreNotFound);
  fs::create_directories(dir / "adir");
  // A directory where a file is expected counts as not found. Catching the base class shows that a
  // caller who knows only `FileNotFoundError` gets it as well.
  EXPECT_THROW(parse_mem0_store(dir.path().string() + "//adir/./"), FileNotFoundError);
  try {
    // The path in the message is normalised: "//adir/./" is reported as "/adir". That something is
    // thrown at all is settled by the check before this one.
    parse_mem0_store(dir.path().string() + "//adir/./");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "no mem0 store at " + (dir / "adir").string());
  }

  struct Case {
    std::string name;
    std::string sql;
  };
  // A missing table and a single missing column lead to the same message, since both make the same
  // query fail; what sets them apart is SQLite's own text after the last colon.
  const Case cases[] = {
      {"no table", "CREATE TABLE other (x);"},
      {"no actor_id",
       "CREATE TABLE history (id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, "
       "role);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path db = dir / (c.name + ".db");
    make_db(db, c.sql);
    try {
      parse_mem0_store(db);
      ADD_FAILURE() << "no error";
    } catch (const ForeignStoreInvalid& e) {
      // Only the beginning is compared, because the words after ": " come from SQLite and are not
      // this program's to fix.
      EXPECT_THAT(e.what(), StartsWith(db.string() + " does not carry a mem0 'history' table with the expected "
                                                     "columns " + columns + ": "));
      try {
        // `rethrow_if_nested` simply returns when the exception carries no cause, so reaching the
        // next line means the SQLite error was lost on the way.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const storage::SqliteError& cause) {
        EXPECT_STREQ(cause.kind(), "OperationalError");
      }
    }
  }

  fs::path junk = dir / "junk.db";
  // 4096 bytes of 'x' do not start with SQLite's header, so this is no database at all. That case
  // must reach the caller as SQLite's own error, unlike a real database that merely lacks the
  // history table.
  vorna::testing::write_file(junk, std::string(4096, 'x'));
  try {
    parse_mem0_store(junk);
    ADD_FAILURE() << "no error";
  } catch (const ForeignStoreInvalid&) {
    ADD_FAILURE() << "a file that is no database is SQLite's own error";
  } catch (const storage::SqliteError& e) {
    EXPECT_STRNE(e.kind(), "OperationalError");
  }
  // The refused file is compared byte for byte, as a failed open must not have written a header or
  // anything else into it.
  EXPECT_EQ(read_bytes(junk), std::string(4096, 'x'));
}

TEST(Mem0ParserTest, AnEmptyHistoryIsAnEmptyList) {
  TempDir dir;
  // A history table without rows is a valid store: the result is an empty list, not the refusal
  // given for a missing table.
  make_db(dir / "h.db", kMem0Schema);
  EXPECT_TRUE(parse_mem0_store(dir / "h.db").empty());
}

// One row of a mem0 history as mem0 writes it.
struct Mem0Row {
  const char* id;
  const char* memory_id;
  // A null pointer in this field, in `new_memory` or in `updated_at` is bound as SQL NULL. The
  // other text fields have no such branch, so every row below sets them.
  const char* old_memory;
  const char* new_memory;
  const char* event;
  const char* created_at;
  const char* updated_at;
  int is_deleted;
};

// The table must exist already, so `make_db` runs first. The last two columns are fixed to a null
// actor_id and the role 'user' for all rows.
void insert_mem0_rows(const fs::path& db, const std::vector<Mem0Row>& rows) {
  auto conn = storage::Connection::open(db.string(), 5.0);
  for (const auto& r : rows) {
    // Values are bound, not pasted into the SQL, and the eight markers follow the order of the
    // columns in `kMem0Schema`. The conditional expressions are there to tell a NULL from an empty
    // text: one row of "cy" has "" as its updated_at, others have NULL.
    conn.run("INSERT INTO history VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, 'user')",
             storage::sql_params(r.id, r.memory_id, r.old_memory ? storage::SqlValue(std::string(r.old_memory))
                                                                  : storage::SqlValue(),
                                 r.new_memory ? storage::SqlValue(std::string(r.new_memory)) : storage::SqlValue(),
                                 r.event, r.created_at,
                                 r.updated_at ? storage::SqlValue(std::string(r.updated_at)) : storage::SqlValue(),
                                 r.is_deleted));
  }
  conn.close();
}

// Records what a switch run leaves current: remembered texts and which
// text superseded which.
class RecordingWriter : public MemoryWriter {
 public:
  std::string remember(const std::string& content, const std::string&) override {
    // The id is the number of texts held so far: "n0", "n1" and so on. It stays unique because
    // nothing is ever erased from the map.
    std::string id = "n" + std::to_string(_texts.size());
    _texts[id] = content;
    return id;
  }
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    // `at` throws for an id that `remember` never handed out, so a link to a record that was
    // skipped or not yet written makes the test fail instead of storing an empty text. Links are
    // kept in call order, which the test compares.
    links.emplace_back(_texts.at(predecessor_id), _texts.at(successor_id));
    return true;
  }
  // Accepted but not recorded, so the tests see the effect of a deletion only in what is missing
  // from `remembered()`.
  bool retract(const std::string&, const std::string&) override { return true; }
  // A set is returned, so the comparison does not depend on the order of the calls, and a text
  // remembered twice would appear once.
  std::set<std::string> remembered() const {
    std::set<std::string> out;
    for (const auto& [id, text] : _texts) out.insert(text);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> links;  // (older text, newer text)

 private:
  std::map<std::string, std::string> _texts;
};

TEST(Mem0ParserTest, AHistoryAsMem0WritesItKeepsEachMemorysChangesInOrder) {
  // Every row of one memory carries its first created_at; only updated_at
  // moves (empty on the add). The ids are random: here their text order is
  // the reverse of the changes, so an order by id gets every memory wrong.
  TempDir dir;
  fs::path db = dir / "history.db";
  make_db(db, kMem0Schema);
  // Since nearly all rows share this created_at, it cannot order them; the order inside a memory
  // has to come from updated_at, and a row without one comes first.
  const char* t0 = "2025-03-01T10:00:00.000000-08:00";
  insert_mem0_rows(
      db, {
              // Added, updated, then deleted: nothing of it is imported.
              {"f1c2a3e4-0000-4000-8000-000000000001", "ann", nullptr, "Ann likes tea", "ADD", t0, nullptr, 0},
              {"e1c2a3e4-0000-4000-8000-000000000002", "ann", "Ann likes tea", "Ann likes coffee", "UPDATE", t0,
               "2025-03-02T09:00:00.000000-08:00", 0},
              {"d1c2a3e4-0000-4000-8000-000000000003", "ann", "Ann likes coffee", nullptr, "DELETE", t0,
               "2025-03-03T09:00:00.000000-08:00", 1},
              // Updated twice: the newest text is current.
              {"c1c2a3e4-0000-4000-8000-000000000004", "bo", nullptr, "Bo lives in Rome", "ADD", t0, nullptr, 0},
              {"b1c2a3e4-0000-4000-8000-000000000005", "bo", "Bo lives in Rome", "Bo lives in Lyon", "UPDATE", t0,
               "2025-03-02T09:00:00.000000-08:00", 0},
              {"a1c2a3e4-0000-4000-8000-000000000006", "bo", "Bo lives in Lyon", "Bo lives in Oslo", "UPDATE", t0,
               "2025-03-04T09:00:00.000000-08:00", 0},
              // One updated_at for an update and a delete: the change decides.
              {"92c2a3e4-0000-4000-8000-000000000007", "cy", nullptr, "Cy owns a boat", " add", t0, "", 0},
              {"91c2a3e4-0000-4000-8000-000000000008", "cy", "Cy owns a boat", nullptr, "Delete ", t0,
               "2025-03-05T09:00:00.000000-08:00", 1},
              {"90c2a3e4-0000-4000-8000-000000000009", "cy", "Cy owns a boat", "Cy owns two boats", "update", t0,
               "2025-03-05T09:00:00.000000-08:00", 0},
              // Rows that differ in created_at keep that order, whatever their updated_at.
              {"82c2a3e4-0000-4000-8000-000000000010", "di", nullptr, "Di runs", "ADD", "2025-01-01T00:00:00",
               "2025-06-01T00:00:00", 0},
              {"81c2a3e4-0000-4000-8000-000000000011", "di", "Di runs", "Di runs marathons", "UPDATE",
               "2025-01-02T00:00:00", "2025-01-03T00:00:00", 0},
          });

  auto records = parse_mem0_store(db);
  // The cases work out as follows. For "cy", update 90… and delete 91… have the same updated_at,
  // and the update goes first although the delete was inserted before it. For "di", row 82… stays
  // ahead of 81… because its created_at is a day earlier, even though its updated_at is months
  // later. The memories themselves follow in the order of their ids: ann, bo, cy, di.
  ASSERT_EQ(ids(records), (std::vector<std::string>{
                              "f1c2a3e4-0000-4000-8000-000000000001", "e1c2a3e4-0000-4000-8000-000000000002",
                              "d1c2a3e4-0000-4000-8000-000000000003", "c1c2a3e4-0000-4000-8000-000000000004",
                              "b1c2a3e4-0000-4000-8000-000000000005", "a1c2a3e4-0000-4000-8000-000000000006",
                              "92c2a3e4-0000-4000-8000-000000000007", "90c2a3e4-0000-4000-8000-000000000009",
                              "91c2a3e4-0000-4000-8000-000000000008", "82c2a3e4-0000-4000-8000-000000000010",
                              "81c2a3e4-0000-4000-8000-000000000011"}));
  EXPECT_EQ(records[2].supersedes, records[1].record_id);
  EXPECT_EQ(records[5].supersedes, records[4].record_id);

  // What the switch does with it: the dry run's count and a real run.
  const std::set<std::string> gone = effective_deletions(records);
  std::size_t importable = 0;
  for (const auto& record : records) importable += _should_skip(record, false, gone) ? 0 : 1;
  // Eleven rows are read. All three of Ann's and all three of Cy's go because their chains end in
  // a deletion, and 11 - 3 - 3 = 5. Were Cy's delete placed before the update of the same time,
  // the chain would end in a live text.
  EXPECT_EQ(importable, 5u);  // Bo's three texts and Di's two
  RecordingWriter writer;
  SwitchReport report = switch_(records, writer);
  EXPECT_TRUE(report.ok());
  // The real run has to agree with the count above: the same five texts, and nothing of the two
  // deleted memories, not even their earlier revisions.
  EXPECT_EQ(writer.remembered(), (std::set<std::string>{"Bo lives in Rome", "Bo lives in Lyon", "Bo lives in Oslo",
                                                        "Di runs", "Di runs marathons"}));
  using Link = std::pair<std::string, std::string>;
  // A chain of n texts needs n - 1 links, so Bo's three texts give two and Di's two give one. Each
  // pair runs from older to newer; a wrong order in the parser would show here as a reversed pair.
  EXPECT_EQ(writer.links, (std::vector<Link>{{"Bo lives in Rome", "Bo lives in Lyon"},
                                             {"Bo lives in Lyon", "Bo lives in Oslo"},
                                             {"Di runs", "Di runs marathons"}}));
}

TEST(Mem0ParserTest, RevisionsGoByTheInstantTheirTimesNameWhateverTheirOffsets) {
  // The hour after a clock change: the later change has the earlier text.
  TempDir dir;
  fs::path db = dir / "history.db";
  make_db(db, kMem0Schema);
  const char* t0 = "2026-10-30T09:00:00-07:00";
  // In UTC, "b" at 01:50-07:00 is 08:50 and "c" at 01:20-08:00 is 09:20, so "b" comes first
  // although its text sorts after that of "c". For memory "n", 10:00Z and 02:00-08:00 are the same
  // instant and both rows are updates, so the ids decide and "f" precedes "g", against the order
  // of insertion.
  insert_mem0_rows(db, {
                           {"a", "m", nullptr, "Hal drinks tea", "ADD", t0, nullptr, 0},
                           {"b", "m", "Hal drinks tea", "Hal drinks coffee", "UPDATE", t0,
                            "2026-11-01T01:50:00-07:00", 0},
                           {"c", "m", "Hal drinks coffee", "Hal drinks cocoa", "UPDATE", t0,
                            "2026-11-01T01:20:00-08:00", 0},
                           // The same instant written in two zones: the change, then the id decide.
                           {"e", "n", nullptr, "Ida reads", "ADD", t0, nullptr, 0},
                           {"g", "n", "Ida reads", "Ida reads poems", "UPDATE", t0, "2026-11-01T10:00:00Z", 0},
                           {"f", "n", "Ida reads poems", "Ida reads novels", "UPDATE", t0,
                            "2026-11-01T02:00:00-08:00", 0},
                       });
  auto records = parse_mem0_store(db);
  ASSERT_EQ(ids(records), (std::vector<std::string>{"a", "b", "c", "e", "f", "g"}));
  // The chain follows the corrected order, so cocoa is the newest text. Sorted by the text of the
  // times, coffee would have superseded cocoa.
  EXPECT_EQ(records[2].supersedes, "b");
  EXPECT_EQ(records[2].text, "Hal drinks cocoa");
}

TEST(ForeignSqliteTest, APrivateCopyADeadSwitchLeftIsSweptAndALiveOnesStays) {
  TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // The parsers put private copies in the directory TMPDIR names. Pointing it into the test's own
  // directory keeps the sweep away from the real one and lets the test place leftovers there.
  ScopedEnv env("TMPDIR", tmp.c_str());
  // A pid that is surely gone: a child that has ended and been reaped.
  const pid_t child = ::fork();
  // `_exit` ends the child at once, without the exit handlers and buffered output it inherited
  // from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The process id inside the name is what tells a leftover from a copy in use. The child was
  // waited for first, because an ended process that has not been reaped still occupies its id and
  // would look alive.
  const fs::path dead = tmp / ("vorna-switch.tmp-" + std::to_string(child) + "-0badc0de");
  const fs::path live = tmp / ("vorna-switch.tmp-" + std::to_string(::getpid()) + "-0000beef");
  // With no number where the process id belongs, there is no way to tell whether an owner is
  // alive, so such a directory has to be left alone.
  const fs::path other = tmp / "vorna-switch.tmp-notapid-00000000";
  for (const fs::path& copy : {dead, live, other}) {
    fs::create_directories(copy);
    // Each copy holds a file, so the sweep has to delete a directory with its contents, and the
    // checks can look at the file itself in those that must remain.
    vorna::testing::write_file(copy / "store.db", "the peer's memories in clear");
  }
  fs::path db = dir / "history.db";
  make_db(db, std::string(kMem0Schema) + "INSERT INTO history VALUES ('1','m',NULL,'kept','add','t',NULL,0,NULL,NULL);");
  // One ordinary parse is enough to trigger the sweep, even for a store like this one that has no
  // log beside it and itself needs no private copy.
  ASSERT_EQ(parse_mem0_store(db).size(), 1u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live / "store.db"));
  EXPECT_TRUE(fs::exists(other / "store.db"));
}

// ---- Letta -----------------------------------------------------------------------

TEST(LettaParserTest, BlockChainsMessagesAndPassages) {
  TempDir dir;
  // Between them these rows cover each way a block's current value can relate to its history: no
  // history, equal to the newest revision, different from it, and null against an empty revision.
  // The messages and passages then vary where the text, actor, tags and metadata come from.
  make_db(dir / "sqlite.db",
          std::string(kLettaSchema) +
              // b1: no history.
              "INSERT INTO block VALUES ('b1','persona','I am helpful','desc',0,'2024-01-01','u1');"
              // b2: newest revision equals the current value.
              "INSERT INTO block VALUES ('b2','human','likes jazz',NULL,0,'2024-01-02',NULL);"
              "INSERT INTO block_history VALUES ('h1','b2',1,'human','likes rock','user','u-1','c1');"
              "INSERT INTO block_history VALUES ('h2','b2',2,'human','likes jazz','agent',NULL,'c2');"
              // b3: current value differs from the newest revision; deleted.
              "INSERT INTO block VALUES ('b3','notes','v3',NULL,1,'2024-01-03',NULL);"
              "INSERT INTO block_history VALUES ('h3','b3',1,'notes','v1',NULL,NULL,NULL);"
              "INSERT INTO block_history VALUES ('h4','b3',2,'notes','v2',NULL,NULL,NULL);"
              // 77: integer block_id in history, null value and empty newest revision.
              "INSERT INTO block VALUES ('77','x',NULL,NULL,0,'2024-01-04',NULL);"
              "INSERT INTO block_history VALUES ('h5',77,1,'x','',NULL,NULL,NULL);"
              // history of a block that is not there.
              "INSERT INTO block_history VALUES ('h6','nope',1,'x','ghost',NULL,NULL,NULL);"
              "INSERT INTO messages VALUES ('m1','user','hello','ignored',NULL,NULL,'a1','c1',2,0,'t');"
              "INSERT INTO messages VALUES ('m2','assistant','','[{\"type\":\"text\",\"text\":\"a\"},"
              "{\"type\":\"image\",\"text\":\"no\"},{\"type\":\"text\",\"text\":\"\"},{\"type\":\"text\",\"text\":"
              "\"b\"}]','gpt','n','a1','c1',3,0,'t');"
              "INSERT INTO messages VALUES ('m3',NULL,NULL,'{\"type\":\"text\"}',NULL,NULL,NULL,NULL,4,1,NULL);"
              "INSERT INTO messages VALUES ('m4','',NULL,'not json',NULL,NULL,NULL,NULL,5,0,NULL);"
              "INSERT INTO archival_passages VALUES ('p1','passage','{\"k\": 1}','[\"t1\",\"t2\"]','o','ar','me',0,"
              "'t1','t2');"
              "INSERT INTO archival_passages VALUES ('p2','',NULL,'plain tag',NULL,NULL,NULL,0,'t2',NULL);");
  // The directory holding sqlite.db and the file itself are both accepted and must give the same
  // records, so all checks run for each.
  for (const fs::path& root : {dir.path(), dir / "sqlite.db"}) {
    SCOPED_TRACE(root.string());
    auto records = parse_letta_store(root);
    // Blocks come first, each as a chain with the oldest revision first, then messages by sequence
    // number, then passages. "b2" itself is absent because revision h2 already holds its value,
    // and h6 is dropped because its block does not exist. The block "77" comes after the others,
    // in line with its created_at, although its id would sort first.
    ASSERT_EQ(ids(records), (std::vector<std::string>{"b1", "h1", "h2", "h3", "h4", "b3", "h5", "m1", "m2", "m3",
                                                      "m4", "p1", "p2"}));
    std::map<std::string, const MemoryRecord*> by;
    for (const auto& r : records) by[r.record_id] = &r;
    EXPECT_EQ(by["b1"]->event, "add");
    EXPECT_EQ(by["b1"]->supersedes, std::nullopt);
    EXPECT_EQ(by["b1"]->metadata,
              (Json{{"table", "block"}, {"block_id", "b1"}, {"label", "persona"}, {"description", "desc"},
                    {"is_current", true}}));
    EXPECT_EQ(by["h1"]->event, "add");
    EXPECT_EQ(by["h1"]->actor, "u-1");
    EXPECT_EQ(by["h1"]->metadata["is_current"], false);
    EXPECT_EQ(by["h2"]->event, "update");
    EXPECT_EQ(by["h2"]->supersedes, "h1");
    EXPECT_EQ(by["h2"]->superseded_text, "likes rock");
    // When the newest revision equals the block's value, that revision is marked current and no
    // further record is made; otherwise the same text would be listed twice.
    EXPECT_EQ(by["h2"]->metadata["is_current"], true);
    // Here the block says 'v3' and the newest revision 'v2', so the block adds a record under its
    // own id at the end of the chain. It supersedes h4, and h4 is no longer marked current.
    EXPECT_EQ(by["b3"]->event, "update");
    EXPECT_EQ(by["b3"]->supersedes, "h4");
    EXPECT_EQ(by["b3"]->superseded_text, "v2");
    EXPECT_EQ(by["h4"]->metadata["is_current"], false);
    // Revisions have no deleted flag of their own; they take it from their block, so deleting b3
    // marks its whole chain.
    for (const char* id : {"h3", "h4", "b3"}) EXPECT_TRUE(by[id]->deleted) << id;
    // The history row holds the integer 77 and the block the text '77'. They match only because
    // both are compared as text, and the text form is what the metadata keeps.
    EXPECT_EQ(by["h5"]->metadata["block_id"], "77");
    // A null block value counts as equal to the empty text of the newest revision, so h5 is
    // current and no separate record for block 77 follows.
    EXPECT_EQ(by["h5"]->metadata["is_current"], true);
    EXPECT_EQ(by["m1"]->text, "hello");
    // With an empty text column the content list is used: the image part and the empty part are
    // left out, and "a" and "b" are joined by a line feed with no blank line between them.
    EXPECT_EQ(by["m2"]->text, "a\nb");
    EXPECT_EQ(by["m2"]->actor, "assistant");
    // The content of m3 is a single object, not a list, so it gives no text. The message is still
    // listed, so a caller has to be ready for records with empty text.
    EXPECT_EQ(by["m3"]->text, "");
    EXPECT_TRUE(by["m3"]->deleted);
    EXPECT_EQ(by["m3"]->actor, std::nullopt);
    // An empty role is treated like a null one: there is no actor, rather than an actor with an
    // empty name.
    EXPECT_EQ(by["m4"]->actor, std::nullopt);
    EXPECT_EQ(by["m2"]->metadata, (Json{{"table", "messages"}, {"agent_id", "a1"}, {"conversation_id", "c1"},
                                       {"model", "gpt"}, {"name", "n"}, {"sequence_id", 3}}));
    // Tags are stored as text. A value that parses as JSON becomes a list here, while 'plain tag'
    // of p2 does not parse and is kept as the text it was.
    EXPECT_EQ(by["p1"]->metadata["tags"], (Json::array({"t1", "t2"})));
    EXPECT_EQ(by["p1"]->metadata["passage_metadata"], (Json{{"k", 1}}));
    EXPECT_EQ(by["p1"]->actor, "me");
    EXPECT_EQ(by["p2"]->metadata["tags"], "plain tag");
    EXPECT_TRUE(by["p2"]->metadata["passage_metadata"].is_null());
  }
}

TEST(LettaParserTest, MessageTextOfOddContent) {
  // A non-empty text column wins outright, and the content list is not consulted.
  EXPECT_EQ(_letta_message_text("kept", "[{\"type\":\"text\",\"text\":\"x\"}]"), "kept");
  EXPECT_EQ(_letta_message_text(nullptr, nullptr), "");
  // None of these parts counts: a number, a bare string, a type in the wrong case and an object
  // without a type. They are passed over quietly, in contrast to the next line, where a real text
  // part holds a number and is refused.
  EXPECT_EQ(_letta_message_text("", "[1, \"s\", {\"type\":\"TEXT\",\"text\":\"x\"}, {\"text\":\"y\"}]"), "");
  EXPECT_THROW(_letta_message_text("", "[{\"type\":\"text\",\"text\":5}]"), WrongTypeError);
  EXPECT_EQ(_letta_json("  [1, 2] "), Json::array({1, 2}));
  // Text that does not parse is returned unchanged and no error is raised, which is what lets
  // plain strings sit in columns that usually hold JSON.
  EXPECT_EQ(_letta_json("{bad"), "{bad");
  EXPECT_EQ(_letta_json(7), 7);
}

TEST(LettaParserTest, MissingPiecesAreNamed) {
  TempDir dir;
  fs::create_directories(dir / "empty_dir");
  // Here sqlite.db exists but is itself a directory. It has to be reported like a missing file, so
  // a mere test for existence would not be enough.
  fs::create_directories(dir / "dir_with_dir" / "sqlite.db");
  for (const char* name : {"empty_dir", "dir_with_dir"}) {
    SCOPED_TRACE(name);
    try {
      parse_letta_store(dir / name);
      ADD_FAILURE();
    } catch (const ForeignStoreNotFound& e) {
      EXPECT_EQ(std::string(e.what()),
                (dir / name).string() +
                    " is a directory with no sqlite.db inside -- pass the letta sqlite file itself or the directory "
                    "that holds it");
    }
  }
  try {
    parse_letta_store(dir / "nothing.db");
    ADD_FAILURE();
  } catch (const ForeignStoreNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "no letta store at " + (dir / "nothing.db").string());
  }

  struct Case {
    std::string name;
    std::string sql;
    std::string tail;
  };
  // The two lists in the message are ordered differently. Missing tables appear in the parser's
  // own fixed order, as the "empty" case shows, while the tables found are sorted by name: "zeta"
  // is created first and listed last.
  const Case cases[] = {
      {"no_history",
       "CREATE TABLE zeta (x); CREATE TABLE block (x); CREATE TABLE messages (x); CREATE TABLE archival_passages "
       "(x);",
       "missing table(s) ['block_history']; found ['archival_passages', 'block', 'messages', 'zeta']"},
      {"empty", "",
       "missing table(s) ['archival_passages', 'messages', 'block', 'block_history']; found []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path db = dir / (c.name + ".db");
    make_db(db, c.sql);
    try {
      parse_letta_store(db);
      ADD_FAILURE();
    } catch (const ForeignStoreInvalid& e) {
      EXPECT_EQ(std::string(e.what()), db.string() + " is not a letta store this parser understands: " + c.tail);
    }
  }

  // A missing column is SQLite's own error, not wrapped.
  fs::path db = dir / "no_description.db";
  std::string schema = kLettaSchema;
  // The 18 characters are the length of " description TEXT," with its leading space and its comma,
  // so what remains is still a valid CREATE TABLE. The table check passes and only the query for
  // the column fails.
  schema.replace(schema.find(" description TEXT,"), 18, "");
  make_db(db, schema);
  try {
    parse_letta_store(db);
    ADD_FAILURE();
  } catch (const ForeignStoreInvalid&) {
    // The two handlers separate the outcomes: a store lacking a table is refused in the parser's
    // words, a store lacking a column lets SQLite's error through, which names that column.
    ADD_FAILURE() << "wrapped";
  } catch (const storage::SqliteError& e) {
    EXPECT_THAT(e.what(), HasSubstr("description"));
  }
  make_db(dir / "complete.db", kLettaSchema);
  EXPECT_TRUE(parse_letta_store(dir / "complete.db").empty());
}

// ---- TencentDB -------------------------------------------------------------------

TEST(TencentParserTest, InstancesInNameOrderAuditGhostsAndMetadata) {
  TempDir dir;
  // Version and metadata take a different form in each l1 row: null, text '3' with an empty
  // object, 2.7 with a filled object, and 0 with text that is not JSON. Of the audit rows only g0
  // and g1 yield records: r1 still has its l1 row, g2 belongs to layer L0 and g3 is not a
  // deletion.
  const std::string rows_a =
      std::string(kTencentSchema) +
      "INSERT INTO l1_records VALUES ('r1','first',NULL,1,NULL,NULL,NULL,NULL,NULL,'u1','ag',NULL,'c1','u1',NULL);"
      "INSERT INTO l1_records VALUES ('r2','',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,'3','c2',NULL,'{}');"
      "INSERT INTO l1_records VALUES ('r3','x',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,2.7,'c3',NULL,"
      "'{\"k\": [1]}');"
      "INSERT INTO l1_records VALUES ('r4','y',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,0,'c4',NULL,'{oops');"
      "INSERT INTO memory_audit VALUES ('r1','L1','delete',1,100);"
      "INSERT INTO memory_audit VALUES ('g1','L1','delete',1,100);"
      "INSERT INTO memory_audit VALUES ('g1','L1','delete',4,300);"
      "INSERT INTO memory_audit VALUES ('g0','L1','delete',2,200);"
      "INSERT INTO memory_audit VALUES ('g2','L0','delete',1,50);"
      "INSERT INTO memory_audit VALUES ('g3','L1','update',1,50);"
      "INSERT INTO l0_conversations VALUES ('c1','sk','s','t','k','u','a','user','hi','r',5);";
  make_db(dir / "instances" / "b" / "vectors.db", kTencentSchema);
  make_db(dir / "instances" / "a" / "vectors.db", rows_a);
  // A directory without vectors.db and a plain file under instances/ are both passed over; neither
  // turns the whole read into a failure.
  fs::create_directories(dir / "instances" / "c");  // no vectors.db
  vorna::testing::write_file(dir / "instances" / "plain", "x");

  auto records = parse_tencentdb_store(dir.path());
  // The order within one file is l1 records, then deletions known only from the audit table, then
  // conversations. Instance "b" has its tables but no rows and adds nothing.
  ASSERT_EQ(ids(records), (std::vector<std::string>{"r1", "r2", "r3", "r4", "g0", "g1", "c1"}));
  for (const auto& r : records) EXPECT_EQ(r.metadata["instance"], "a");
  EXPECT_EQ(records[0].event, "add");
  EXPECT_EQ(records[0].actor, "u1");
  // The full object is compared, so a key added or dropped by the parser shows up here. Null
  // columns stay as null keys, except the version, where null becomes 0, and the absent
  // metadata_json, which leaves no "extra" key.
  EXPECT_EQ(records[0].metadata,
            (Json{{"layer", "L1"}, {"type", nullptr}, {"priority", 1}, {"scene_name", nullptr},
                  {"session_key", nullptr}, {"session_id", nullptr}, {"team_id", nullptr}, {"task_id", nullptr},
                  {"agent_id", "ag"}, {"version", 0}, {"instance", "a"}}));
  // The version picks the change word: '3' is read as the number 3 and makes r2 an "update", while
  // r1 with version 0 is an "add".
  EXPECT_EQ(records[1].event, "update");
  EXPECT_EQ(records[1].metadata["version"], 3);
  EXPECT_FALSE(records[1].metadata.contains("extra"));
  // A fractional version is cut, not rounded: 2.7 gives 2.
  EXPECT_EQ(records[2].metadata["version"], 2);
  EXPECT_EQ(records[2].metadata["extra"], (Json{{"k", Json::array({1})}}));
  // Metadata that does not parse is not lost and does not stop the import: the raw text is kept
  // under its own key.
  EXPECT_EQ(records[3].metadata["extra"], (Json{{"metadata_json_unparsed", "{oops"}}));
  EXPECT_EQ(records[5].event, "delete");
  EXPECT_TRUE(records[5].deleted);
  // g1 has two deletions in the audit table, version 1 at 100 and version 4 at 300. They become
  // one record, which carries the values of the later one.
  EXPECT_EQ(records[5].metadata, (Json{{"layer", "L1"}, {"version", 4}, {"deleted_at_ms", 300},
                                       {"from_audit", true}, {"instance", "a"}}));
  EXPECT_EQ(records[6].metadata["layer"], "L0");
  EXPECT_EQ(records[6].actor, "user");
  EXPECT_EQ(records[6].created_at, "r");

  // A top-level file comes first, with instance none.
  make_db(dir / "vectors.db",
          std::string(kTencentSchema) +
              "INSERT INTO l0_conversations VALUES ('top',NULL,NULL,NULL,NULL,NULL,NULL,NULL,'m',NULL,1);");
  records = parse_tencentdb_store(dir.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].record_id, "top");
  // The "instance" key is present with a null value for the top-level file, so a consumer can read
  // it without first asking whether it exists.
  EXPECT_TRUE(records[0].metadata["instance"].is_null());
}

TEST(TencentParserTest, Refusals) {
  TempDir dir;
  try {
    parse_tencentdb_store(dir / "missing");
    ADD_FAILURE();
  } catch (const ForeignStoreNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "no TencentDB store directory at " + (dir / "missing").string());
  }
  make_db(dir / "file.db", kTencentSchema);
  // A file where a data directory is expected is "not found", even if that file is itself a
  // well-formed vectors.db database.
  EXPECT_THROW(parse_tencentdb_store(dir / "file.db"), ForeignStoreNotFound);
  fs::create_directories(dir / "empty");
  try {
    // A directory holding no vectors.db must be an error. An empty list would tell the caller that
    // the store was read and had nothing in it, which is the result kept for "allempty" below.
    parse_tencentdb_store(dir / "empty");
    ADD_FAILURE();
  } catch (const ForeignStoreInvalid& e) {
    EXPECT_THAT(e.what(), StartsWith((dir / "empty").string() + " has no vectors.db (root or instances/*) -- "));
    EXPECT_THAT(e.what(), HasSubstr("indistinguishable from an empty store."));
  }
  std::string no_audit = kTencentSchema;
  // Cutting the schema at the last CREATE TABLE leaves a valid script without the audit table. The
  // parser has to refuse it, since without that table deletions would go unnoticed.
  no_audit.resize(no_audit.find("CREATE TABLE memory_audit"));
  make_db(dir / "drift" / "vectors.db", no_audit);
  try {
    parse_tencentdb_store(dir / "drift");
    ADD_FAILURE();
  } catch (const ForeignStoreInvalid& e) {
    EXPECT_EQ(std::string(e.what()),
              (dir / "drift" / "vectors.db").string() +
                  " lacks expected table(s) ['memory_audit'] -- schema drift against MemoryCore@4dca55c; re-verify "
                  "before importing.");
  }
  make_db(dir / "badver" / "vectors.db",
          std::string(kTencentSchema) +
              "INSERT INTO l1_records (record_id, content, version) VALUES ('r', 'c', 'x');");
  // The version 'x' cannot be read as a number, and the whole parse fails instead of falling back
  // to 0 as it does for null.
  EXPECT_THROW(parse_tencentdb_store(dir / "badver"), InvalidValueError);
  make_db(dir / "allempty" / "vectors.db", kTencentSchema);
  EXPECT_TRUE(parse_tencentdb_store(dir / "allempty").empty());
}

// ---- every SQLite reader: read-only, exactly the named file ---------------------

struct SqliteSource {
  std::string name;
  std::string schema;
  // The type is the same as `ForeignParser`, so the entries can name the public parsers directly.
  std::vector<MemoryRecord> (*parse)(const fs::path&);
  bool directory;  // the parser takes the directory holding vectors.db
};

TEST(ForeignSqliteTest, ReservedCharactersNameTheFileAndNothingChanges) {
  const SqliteSource sources[] = {
      {"mem0",
       std::string(kMem0Schema) + "INSERT INTO history VALUES ('1','m',NULL,'real','add','t',NULL,0,NULL,NULL);",
       &parse_mem0_store, false},
      {"letta",
       std::string(kLettaSchema) + "INSERT INTO block VALUES ('real','l','real',NULL,0,'t',NULL);",
       &parse_letta_store, false},
      {"tencentdb",
       std::string(kTencentSchema) +
           "INSERT INTO l1_records (record_id, content) VALUES ('real', 'real');",
       &parse_tencentdb_store, true},
  };
  // Both journal modes are needed: a store in write-ahead mode makes SQLite create a log and an
  // index beside it even for a plain read, which the comparison below would show as new files.
  for (bool wal : {false, true}) {
    for (const auto& source : sources) {
      SCOPED_TRACE(source.name + (wal ? " wal" : " rollback"));
      TempDir dir;
      // The decoy is named like the part of the path before "?", where a
      // URI without encoding would stop.
      const std::string odd = "st%41re?x#y%";
      // The odd name goes to the part that the parser is handed: the directory for a reader that
      // takes one, otherwise the file itself.
      fs::path place = source.directory ? dir / odd : dir / "data";
      fs::path file = source.directory ? place / "vectors.db" : place / odd;
      make_db(file, source.schema, wal);
      std::string decoy_schema = source.schema;
      for (std::size_t at = decoy_schema.find("'real'"); at != std::string::npos;
           at = decoy_schema.find("'real'")) {
        // Six is the length of 'real' with its quotes. The search starts from the beginning each
        // time and still ends, because the replacement does not contain the searched text.
        decoy_schema.replace(at, 6, "'decoy'");
      }
      fs::path decoy = source.directory ? dir / "st%41re" / "vectors.db" : place / "st%41re";
      make_db(decoy, decoy_schema, wal);
      // The second decoy catches the other mistake: a path passed without encoding has its %41
      // decoded to "A", which names "stAre". Reading either decoy would give the text "decoy" or a
      // different record.
      fs::path also = source.directory ? dir / "stAre" / "vectors.db" : place / "stAre";
      make_db(also, decoy_schema, wal);

      // The listing is taken after the store and both decoys are closed, so a difference
      // afterwards can come only from the parse.
      const auto before = snapshot(dir.path());
      const std::string bytes = read_bytes(file);
      auto records = source.parse(source.directory ? place : file);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, "real");
      EXPECT_EQ(snapshot(dir.path()), before);
      // The listing holds sizes and times but no contents, so the bytes of the source are compared
      // separately.
      EXPECT_EQ(read_bytes(file), bytes);
      // A failed parse changes nothing either.
      if (!source.directory) {
        // The refusal path opens the file too and has its own way out, so it gets the same check,
        // again under a name full of reserved characters. It is left out for the directory reader,
        // which does not take a file.
        fs::path other = place / "other?#%.db";
        make_db(other, "CREATE TABLE unrelated (x);", wal);
        const auto before_failure = snapshot(dir.path());
        EXPECT_THROW(source.parse(other), ForeignStoreInvalid);
        EXPECT_EQ(snapshot(dir.path()), before_failure);
      }
    }
  }
}

TEST(ForeignSqliteTest, UriEncodingAndWalWithPendingLog) {
  // Only the characters that carry meaning in a URI are replaced: "?" by %3f, "#" by %23 and "%"
  // by %25. The percent sign has to be handled too, or a name that already contains %41 would be
  // decoded to another.
  EXPECT_EQ(storage::read_only_uri("/a/b?c#d%e", false), "file:///a/b%3fc%23d%25e?mode=ro");
  // A relative path gets no "//", because what follows that would be read as a host name.
  // `immutable=1` tells SQLite that the file cannot change, so it takes no locks and looks for no
  // log.
  EXPECT_EQ(storage::read_only_uri("rel/x.db", true), "file:rel/x.db?mode=ro&immutable=1");
  // A path that itself starts with two slashes needs four after the scheme: two for an empty host
  // and two of its own. With fewer, "host" would be taken for a machine's name.
  EXPECT_EQ(storage::read_only_uri("//host/x", false), "file:////host/x?mode=ro");

  // A WAL store with its -wal still there (its writer is open) shows what
  // the log holds.
  TempDir dir;
  fs::path db = dir / "history.db";
  // The connection must stay open until the end of the test. Closing the last one would move the
  // rows into the main file and delete the log, and the case would no longer be tested.
  auto writer = storage::Connection::open(db.string(), 5.0);
  writer.query_value("PRAGMA journal_mode=WAL");
  writer.exec(std::string(kMem0Schema) +
              "INSERT INTO history VALUES ('1','m',NULL,'in the log','add','t',NULL,0,NULL,NULL);");
  ASSERT_TRUE(fs::exists(dir / "history.db-wal"));
  auto records = parse_mem0_store(db);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "in the log");
}

// Every file under `dir` with its bytes, size and change time.
std::map<std::string, std::pair<std::string, std::pair<std::uintmax_t, std::int64_t>>> contents(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, std::pair<std::uintmax_t, std::int64_t>>> out;
  for (const auto& [name, stamp] : snapshot(dir)) {
    const fs::path file = dir / name;
    // A directory has no bytes to read and gets an empty text; its size and time still take part
    // in the comparison.
    out[name] = {fs::is_regular_file(file) ? read_bytes(file) : std::string(), stamp};
  }
  return out;
}

TEST(ForeignSqliteTest, AStoreWithItsWriteAheadLogIsReadWithNothingBesideItCreatedOrChanged) {
  const SqliteSource sources[] = {
      {"mem0",
       std::string(kMem0Schema) + "INSERT INTO history VALUES ('1','m',NULL,'in the log','add','t',NULL,0,NULL,NULL);",
       &parse_mem0_store, false},
      {"letta", std::string(kLettaSchema) + "INSERT INTO block VALUES ('b','l','in the log',NULL,0,'t',NULL);",
       &parse_letta_store, false},
      {"tencentdb",
       std::string(kTencentSchema) + "INSERT INTO l1_records (record_id, content) VALUES ('r', 'in the log');",
       &parse_tencentdb_store, true},
  };
  // The index file beside a log can be rebuilt from it, so a store that was copied without one is
  // still complete. SQLite would normally create it next to the source, which is exactly what must
  // not happen here.
  for (bool with_index : {true, false}) {
    for (const auto& source : sources) {
      SCOPED_TRACE(source.name + (with_index ? ": log and index" : ": log without its index"));
      TempDir dir;
      const fs::path tmp = dir / "tmp";
      fs::create_directories(tmp);
      ScopedEnv env("TMPDIR", tmp.c_str());
      // The writer stays open with every change still in its log.
      const fs::path live = dir / "live" / "vectors.db";
      fs::create_directories(live.parent_path());
      auto writer = storage::Connection::open(live.string(), 5.0);
      writer.query_value("PRAGMA journal_mode=WAL");
      // With automatic checkpoints off, the schema and the row stay in the log alone. A reader
      // that ignored the log would find no tables in the main file.
      writer.exec("PRAGMA wal_autocheckpoint=0;" + source.schema);
      fs::path place = live.parent_path();
      if (!with_index) {
        // A store and its log carried elsewhere, without the index.
        place = dir / "carried";
        fs::create_directories(place);
        // The two copies belong together because the writer is idle between them; a write in that
        // moment could leave a main file and a log that do not match.
        fs::copy_file(live, place / "vectors.db");
        fs::copy_file(live.string() + "-wal", place / "vectors.db-wal");
      }
      // This checks the fixture, not the parser: if the index were there or missing against
      // expectation, both rounds could end up testing the same thing.
      ASSERT_EQ(fs::exists(place / "vectors.db-shm"), with_index);
      // The contents are recorded while the writer is still connected, since its close changes the
      // main file and removes the log. It is closed only after the comparison, for the same
      // reason.
      const auto before = contents(place);
      auto records = source.parse(source.directory ? place : place / "vectors.db");
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, "in the log");
      EXPECT_EQ(contents(place), before);
      // A copy is made in TMPDIR to read the log, and it holds the whole store in clear, so it
      // must be gone by the time the parser returns.
      EXPECT_TRUE(fs::is_empty(tmp)) << "the private copy outlived the read";
      writer.close();
    }
  }
}

// ---- bounds ------------------------------------------------------------------------

TEST(ForeignBoundTest, TheSettingIsAWholeNumberOfMiB) {
  ScopedEnv env;
  env.unset(SWITCH_MAX_MB_ENV);
  // The setting is in MiB and the result in bytes: 2048 shifted by 20 is 2147483648, one more than
  // a 32-bit signed integer can hold, which is why the default is a 64-bit constant.
  EXPECT_EQ(_switch_read_limit(), DEFAULT_SWITCH_MAX_MB << 20);
  // Surrounding blanks are ignored, and the value is read again at each call, so the changed
  // setting takes effect within the same process. 16 MiB comes to 16777216 bytes.
  env.set(SWITCH_MAX_MB_ENV, " 16 ");
  EXPECT_EQ(_switch_read_limit(), 16 << 20);
  env.set(SWITCH_MAX_MB_ENV, "  ");
  EXPECT_EQ(_switch_read_limit(), DEFAULT_SWITCH_MAX_MB << 20);
  // Each value breaks the rule in its own way: below the range, negative, a fraction, a word, a
  // number with a unit behind it, and one too large for 64 bits. The last must be refused like the
  // rest and not wrap round to some small bound.
  for (const char* bad : {"0", "-5", "1.5", "abc", "16MB", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    env.set(SWITCH_MAX_MB_ENV, bad);
    try {
      _switch_read_limit();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_THAT(e.what(), StartsWith("VORNA_SWITCH_MAX_MB must be a whole number of MiB"));
    }
  }
}

TEST(ForeignBoundTest, ASourcePastTheBoundIsRefusedAndNamed) {
  // Rows made by a view rather than stored: a small file that would make
  // SQLite sort rows without end. (The other readers take tables only.)
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT ";
  struct Case {
    std::string name;
    // Builds the store in `dir` and returns the path to hand to the parser, which is a directory
    // in the Letta case.
    std::function<fs::path(const fs::path& dir)> make;
  };
  const Case cases[] = {
      {"mem0 history view",
       [&](const fs::path& dir) {
         // The view supplies all ten column names, so the parser accepts it as the history table.
         // Each row carries a 36-character id and 200 characters of text, and the recursion has no
         // end condition, so only the bound stops the read; without it the test would not finish.
         make_db(dir / "h.db", "CREATE VIEW history AS " + endless +
                                   "printf('%036d', i) AS id, 'm' AS memory_id, NULL AS old_memory, "
                                   "hex(zeroblob(100)) AS new_memory, 'add' AS event, 't' AS created_at, NULL AS "
                                   "updated_at, 0 AS is_deleted, NULL AS actor_id, NULL AS role FROM n;");
         return dir / "h.db";
       }},
      {"mem0 rows past the bound",
       [&](const fs::path& dir) {
         // 3000 rows with 1000 random bytes each, written as hex, make about 6,000,000 characters
         // of text against a bound of 2097152 bytes.
         make_db(dir / "big.db", std::string(kMem0Schema) + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i "
                                                            "+ 1 FROM n WHERE i < 3000) INSERT INTO history SELECT "
                                                            "i, i, NULL, hex(randomblob(1000)), 'add', 't', NULL, "
                                                            "0, NULL, NULL FROM n;");
         return dir / "big.db";
       }},
      {"letta messages past the bound",
       [&](const fs::path& dir) {
         make_db(dir / "letta" / "sqlite.db",
                 std::string(kLettaSchema) + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                                             "i < 3000) INSERT INTO messages (id, role, text, sequence_id) SELECT i, "
                                             "'user', hex(randomblob(1000)), i FROM n;");
         return dir / "letta";
       }},
      {"supermemory export past the bound",
       [&](const fs::path& dir) {
         // The loop stops once the text has reached 2 MiB, and the closing element makes it a
         // little more. That element also ends the list without a trailing comma, so the export is
         // valid JSON and its size is the one reason to refuse it.
         std::string text = "[";
         while (text.size() < 2u << 20) text += "{\"content\": \"" + std::string(1000, 'x') + "\"},";
         text += "{\"content\": \"end\"}]";
         vorna::testing::write_file(dir / "export.json", text);
         return dir / "export.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.make(dir.path());
    const auto before = snapshot(dir.path());
    ScopedEnv env(SWITCH_MAX_MB_ENV, "2");
    // The first word of the case name is used to look up the parser, so "mem0 history view" gives
    // "mem0". A new case must start with a name from PARSERS, because `find_parser` returns null
    // for others and the result is called directly.
    const std::string source = c.name.substr(0, c.name.find(' '));
    try {
      find_parser(source)(path);
      ADD_FAILURE() << "read past the bound";
    } catch (const ForeignStoreTooLarge& e) {
      EXPECT_THAT(e.what(), StartsWith(path.string()));  // the file read, where the argument is a directory
      EXPECT_THAT(e.what(), HasSubstr(" needs more than the 2 MiB one switch may hold while it reads a store "
                                      "(VORNA_SWITCH_MAX_MB); nothing was imported."));
    }
    // Giving up halfway must leave the source as it was too, with no journal or partial file
    // behind.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// ---- supermemory -----------------------------------------------------------------

class SupermemoryTest : public ::testing::Test {
 protected:
  TempDir _dir;
  // Each call overwrites the same export.json, so a test can parse several texts in turn, and
  // error messages always start with the same `path()`.
  std::vector<MemoryRecord> parse(const std::string& text) {
    fs::path file = _dir / "export.json";
    vorna::testing::write_file(file, text);
    return parse_supermemory_export(file);
  }
  // Returns the message of whatever was thrown, so a test can compare it in one line. When parsing
  // succeeds, the text "no error" makes the comparison fail with a readable reason.
  std::string failure(const std::string& text) {
    try {
      parse(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  std::string path() const { return (_dir / "export.json").string(); }
};

TEST_F(SupermemoryTest, V4EntriesWithHistory) {
  auto records = parse(R"({"memoryEntries": [
    {"id": "m3", "memory": "now", "version": 3, "parentMemoryId": "ignored", "containerTags": ["x"],
     "isLatest": true, "history": [
       {"id": "m2", "memory": "mid", "version": 2, "parentMemoryId": "m1"},
       {"id": "m1", "memory": "first", "version": 1},
       {"id": "m3", "memory": "self", "version": 3},
       "not an object"]},
    {"memory": "no id", "history": [{"memory": "dropped"}]},
    {"id": "n", "memory": "", "history": [{"memory": "no id", "version": 1}, {"id": "q", "version": 2}]}
  ]})");
  // Tracing the ids: the history of m3 is sorted by version, its copy of m3 itself and the bare
  // string are dropped, and m3 follows last. An entry without an id gets "" as its record id, and
  // its history item, which has no id either, is dropped. A history item without an id under the
  // entry "n" is kept as "None".
  ASSERT_EQ(ids(records), (std::vector<std::string>{"m1", "m2", "m3", "", "None", "q", "n"}));
  EXPECT_EQ(records[0].event, "add");
  EXPECT_EQ(records[1].event, "update");
  EXPECT_EQ(records[1].supersedes, "m1");
  EXPECT_EQ(records[1].metadata, (Json{{"shape", "v4_memory"}, {"version", 2}, {"is_latest", nullptr},
                                       {"root_memory_id", nullptr}, {"from_history", true}}));
  // The entry's predecessor is found by version: the highest one below 3 is m2. Its own
  // parentMemoryId is not used for the link and is only kept under "extra", unlike in a history
  // item, where m1 is taken from that field.
  EXPECT_EQ(records[2].event, "update");
  EXPECT_EQ(records[2].supersedes, "m2");
  EXPECT_EQ(records[2].metadata["extra"], (Json{{"parentMemoryId", "ignored"}, {"containerTags", {"x"}}}));
  EXPECT_EQ(records[2].metadata["is_latest"], true);
  EXPECT_EQ(records[3].event, "add");
  // No version below the default 1: no parent.
  EXPECT_EQ(records[6].supersedes, std::nullopt);
  EXPECT_EQ(records[6].event, "add");
  EXPECT_FALSE(records[6].metadata.contains("extra"));

  // Sorted by version, the history reads None (1), a (2), b (2), late (7), with equal versions
  // kept in the order of the file. The entry itself has version 5 and still comes last, after
  // version 7.
  records = parse(R"([{"id": "h", "memory": "x", "version": 5, "isForgotten": true,
                       "history": [{"id": "a", "version": 2}, {"id": "b", "version": 2}, {"version": 1},
                                   {"id": "late", "version": 7}]}])");
  ASSERT_EQ(ids(records), (std::vector<std::string>{"None", "a", "b", "late", "h"}));
  // Only versions below 5 can be the predecessor, which rules out "late". The highest left is 2,
  // shared by "a" and "b".
  EXPECT_EQ(records.back().supersedes, "b");  // the later of two equal versions
  EXPECT_TRUE(records.back().deleted);
  EXPECT_EQ(records.back().event, "update");
  records = parse(R"([{"id": "h", "memory": "x", "version": 2, "history": [{"version": 1}]}])");
  EXPECT_EQ(records.back().supersedes, "None");
}

TEST_F(SupermemoryTest, V3DocumentsAndClassification) {
  auto records = parse(R"({"memories": [
    {"id": 7, "content": "doc", "createdAt": "a", "updatedAt": "b", "userId": "u", "title": "t",
     "metadata": {"k": 1}, "contentHash": "h", "novel": 1},
    {"id": "n", "content": null, "createdAt": "a", "updatedAt": "a", "metadata": {}},
    {"id": "e", "content": "", "createdAt": "a"},
    {"memory": null, "title": "v3"},
    {"memory": "v4 wins", "content": "c"}
  ]})");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].record_id, "7");
  // A document counts as updated only when both times are present and differ: "a" and "b" here.
  // Equal times or a missing updatedAt give "add", as the next two documents show.
  EXPECT_EQ(records[0].event, "update");
  EXPECT_EQ(records[0].actor, "u");
  // Known fields become fixed keys, null when absent. "contentHash" is recognised and left out,
  // while the unknown "novel" is kept under "extra", so a field new to the parser is not lost.
  EXPECT_EQ(records[0].metadata,
            (Json{{"shape", "v3_document"}, {"type", nullptr}, {"status", nullptr}, {"title", "t"},
                  {"summary", nullptr}, {"url", nullptr}, {"source", nullptr}, {"custom_id", nullptr},
                  {"container_tags", nullptr}, {"connection_id", nullptr}, {"source_metadata", {{"k", 1}}},
                  {"extra", {{"novel", 1}}}}));
  EXPECT_EQ(records[1].event, "add");
  // A null content is marked as absent, because the document exists but its text was not in the
  // export. The empty text of the next document is real content and gets no such mark.
  EXPECT_EQ(records[1].metadata["content_absent"], true);
  EXPECT_FALSE(records[1].metadata.contains("source_metadata"));
  EXPECT_EQ(records[2].event, "add");
  EXPECT_FALSE(records[2].metadata.contains("content_absent"));
  // The value decides as well as the key: a null "memory" does not make a v4 entry, so the title
  // classifies this record as v3. A "memory" that is text wins even when "content" stands beside
  // it.
  EXPECT_EQ(records[3].metadata["shape"], "v3_document");
  EXPECT_EQ(records[3].record_id, "None");
  EXPECT_EQ(records[4].metadata["shape"], "v4_memory");

  EXPECT_EQ(failure("[{}]"), "unrecognised supermemory record shape (keys: []) -- neither a v4 memory entry (a "
                             "'memory' string) nor a v3 document ('content'/'summary'/'title'/'status')");
  // The record has nine keys in reverse order; the message sorts them and stops after eight, so
  // "i" is missing and the message stays short for wide records.
  EXPECT_THAT(failure(R"([{"j":1,"i":1,"h":1,"g":1,"f":1,"e":1,"d":1,"c":1,"b":1,"a":1}])"),
              HasSubstr("(keys: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'])"));
  // A null "memoryEntries" beside a "memories" list is a container.
  EXPECT_EQ(parse(R"({"memoryEntries": null, "memories": [{"content": "x"}]})").size(), 1u);
  // A "memoryEntries" value that is no list does not make a container, so the object is classified
  // as a record by its "content".
  EXPECT_EQ(parse(R"({"memoryEntries": 5, "content": "rec"})")[0].text, "rec");
}

TEST_F(SupermemoryTest, FilesAndLines) {
  // JSON lines, a blank line counted; U+2028 breaks a line too.
  auto records = parse("{\"content\": \"a\"}\n\n{\"content\": \"b\"}\n");
  EXPECT_EQ(records.size(), 2u);
  // The blank second line is skipped as a record but still counted, so the number in the message
  // matches what an editor shows. The helper at the end asks `json_parse` for its own message, so
  // the test does not depend on that wording.
  EXPECT_EQ(failure("{\"content\": \"a\"}\n\n{\"content\": \"b\"}\n{broken\n"),
            path() + ": line 4 is neither part of a JSON document nor a JSONL record: " +
                [] {
                  try {
                    json_parse("{broken");
                  } catch (const JsonError& e) {
                    return std::string(e.what());
                  }
                  return std::string();
                }());
  EXPECT_THAT(failure("{\"content\": \"a\"}\xE2\x80\xA8{broken"), StartsWith(path() + ": line 2 is neither"));
  EXPECT_THAT(failure("[\n  {\"content\": \"a\"},\n  {\"content\": }\n]\n"), StartsWith(path() + ": line 1 "));
  // A byte order mark at the start is not skipped; it is refused as part of the first line.
  EXPECT_THAT(failure("\xEF\xBB\xBF{\"content\": \"a\"}"), StartsWith(path() + ": line 1 "));
  EXPECT_EQ(failure(""), path() + " holds no JSON at all");
  EXPECT_EQ(failure("\n \n\t\n"), path() + " holds no JSON at all");
  // These texts are valid JSON, so the file is read without trouble and the refusal comes from the
  // walk over it, which accepts only objects and arrays. A scalar inside an array is refused in
  // the same way.
  EXPECT_EQ(failure("5"), "unexpected JSON node of type int in a supermemory export");
  EXPECT_EQ(failure("\"s\""), "unexpected JSON node of type str in a supermemory export");
  EXPECT_EQ(failure("[null]"), "unexpected JSON node of type NoneType in a supermemory export");
  // The byte 0xff cannot occur in UTF-8, so this fails in decoding, before JSON is looked at.
  EXPECT_THAT(failure("{\"content\": \"\xff\"}"), HasSubstr("can't decode byte 0xff"));
  EXPECT_THAT(failure(R"([{"id": "x", "memory": "m", "version": "2"}])"), HasSubstr("not supported"));
  EXPECT_THAT(failure(R"([{"id": "x", "memory": "m", "history": 3}])"), HasSubstr("not iterable"));
  // A history that is text is walked as a sequence whose items are not objects, so all of them are
  // dropped and only the entry remains. A number cannot be walked at all and fails, as the line
  // before shows.
  EXPECT_EQ(parse(R"([{"id": "x", "memory": "m", "history": "abc"}])").size(), 1u);
  try {
    parse_supermemory_export(_dir / "none.json");
    ADD_FAILURE();
  } catch (const ForeignStoreNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "no supermemory export at " + (_dir / "none.json").string());
  }
  EXPECT_THROW(parse_supermemory_export(_dir.path()), ForeignStoreNotFound);
}

TEST_F(SupermemoryTest, DeepNestingIsRefusedCleanly) {
  // The brackets are balanced, so the text is well-formed and is refused for its depth alone. It
  // has to end in an ordinary exception and not exhaust the stack.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  try {
    parse(deep);
    ADD_FAILURE();
  } catch (const ForeignStoreInvalid& e) {
    EXPECT_THAT(e.what(), StartsWith(path() + ": line 1 is neither part of a JSON document nor a JSONL record: "));
  }
  // Deep but within the reader's bound: the walk does not recurse.
  std::string nested;
  // Each round adds an object and an array, so the record sits 400 levels deep. The walk has to
  // find it there and pass through the containers without making records of them.
  for (int i = 0; i < 200; ++i) nested += "{\"memories\": [";
  nested += "{\"content\": \"deep\"}";
  for (int i = 0; i < 200; ++i) nested += "]}";
  auto records = parse(nested);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "deep");
}

TEST(ParserTableTest, FourSourcesInOrderEachNamingItsRecords) {
  TempDir dir;
  // Each store gets the least that yields records, with one row in more than one table where the
  // format has several, so that the check of the source name reaches the separate places where
  // records are built.
  make_db(dir / "history.db",
          std::string(kMem0Schema) + "INSERT INTO history VALUES ('1','m',NULL,'a','add','t',NULL,0,NULL,NULL);");
  make_db(dir / "tencent" / "vectors.db",
          std::string(kTencentSchema) + "INSERT INTO l1_records (record_id, content) VALUES ('r', 'a');"
                                        "INSERT INTO l0_conversations (record_id, message_text) VALUES ('c', 'b');");
  make_db(dir / "letta" / "sqlite.db",
          std::string(kLettaSchema) + "INSERT INTO block VALUES ('b','l','a',NULL,0,'t',NULL);"
                                      "INSERT INTO messages (id, role, text, sequence_id) VALUES ('m','user','b',1);");
  vorna::testing::write_file(dir / "export.json", R"([{"content": "a"}, {"id": "v", "memory": "b"}])");
  // The keys must match the names in PARSERS. A parser added to the table without a fixture here
  // makes `at` throw in the loop, which is the reminder to add one.
  const std::map<std::string, fs::path> fixture = {{"mem0", dir / "history.db"},
                                                    {"tencentdb", dir / "tencent"},
                                                    {"letta", dir / "letta"},
                                                    {"supermemory", dir / "export.json"}};

  std::vector<std::string> keys;
  for (const auto& entry : PARSERS) {
    keys.emplace_back(entry.source);
    SCOPED_TRACE(keys.back());
    EXPECT_EQ(find_parser(entry.source), entry.parse);
    const auto records = entry.parse(fixture.at(keys.back()));
    EXPECT_FALSE(records.empty());
    // `source_system` is set by the parsers and `source` by the table, so nothing but this check
    // keeps the two names equal for every kind of record.
    for (const auto& record : records) EXPECT_EQ(record.source_system, entry.source) << record.record_id;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"mem0", "tencentdb", "letta", "supermemory"}));
  // An unknown name gives a null pointer, not an exception, so callers have to test the result
  // before calling it.
  EXPECT_EQ(find_parser("notes"), nullptr);
}

}  // namespace
}  // namespace vorna::interchange
