// The boot's typed reads: stub records built from typed columns, index
// fields taken from a body without a JSON tree, and whole-table reads split
// by rowid over several connections. Each must give exactly what the
// generic reads give for the same rows.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/slices.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/boot_stub_scan.h"
#include "vorna/storage/boot_stubs.h"
#include "vorna/storage/index_body.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_range_scan.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;

// ---- stub records from typed columns ---------------------------------------------------

// A stub row as the columns hold it, by column name.
using StubRow = std::map<std::string, SqlValue>;

StubRow typical_stub_row() {
  return {
      {"id", std::string("n-1")},
      {"content", std::string("the garden needs water")},
      {"memory_kind", std::string("episodic")},
      {"epistemic_classification", std::string("fact")},
      {"state", std::string("active")},
      {"created_at", std::string("2025-03-04T05:06:07.123456+00:00")},
      {"accessibility", 0.8},
      {"salience_score", 0.6},
      {"cluster_id", std::string("c-1")},
      {"is_gateway", std::int64_t{1}},
      {"last_accessed", std::string("2025-03-05T00:00:00+00:00")},
      {"access_count", std::int64_t{7}},
      {"superseded_by", std::monostate{}},
      {"supersedes", std::string("n-0")},
      {"significant", std::int64_t{0}},
      {"decay_resistance", 1.5},
      {"has_spec", std::int64_t{1}},
      {"sensitivity", std::string("private")},
      {"consolidated_at", std::monostate{}},
  };
}

StubRow with(StubRow row, const std::map<std::string, SqlValue>& changes) {
  for (const auto& [column, value] : changes) row[column] = value;
  return row;
}

// The stub's record as text: the one it holds, or the one its values
// stand for.
std::string record_text(const BootStub& stub) {
  const NodePtr node = stub.compact ? core::StubTable::record_of(stub.values) : stub.node;
  if (!node) return "null";
  return json_dump(node->to_dict()) + " has_spec=" + std::to_string(node->_has_spec) +
         " materialized=" + std::to_string(node->_materialized) + " never_accessed=" +
         std::to_string(stub.never_accessed) + " spec=" + std::to_string(stub.has_spec);
}

TEST(TypedBootStubTest, TypedColumnsGiveTheRecordsFromStubGives) {
  struct Case {
    const char* name;
    StubRow row;
    bool typed;  // whether the typed reader takes the row (else the stub map does)
  };
  const SqlValue null = std::monostate{};
  const std::vector<Case> cases = {
      {"typical", typical_stub_row(), true},
      {"all but the id null",
       with(typical_stub_row(),
            {{"content", null}, {"memory_kind", null}, {"epistemic_classification", null}, {"state", null},
             {"created_at", null}, {"accessibility", null}, {"salience_score", null}, {"cluster_id", null},
             {"is_gateway", null}, {"last_accessed", null}, {"access_count", null}, {"supersedes", null},
             {"significant", null}, {"decay_resistance", null}, {"has_spec", null}, {"sensitivity", null}}),
       true},
      {"member names, unknown and empty kinds",
       with(typical_stub_row(), {{"memory_kind", std::string("PROCEDURAL")}, {"state", std::string("bogus")},
                                 {"epistemic_classification", std::string("")}}),
       true},
      {"times that do not read and times with offsets",
       with(typical_stub_row(), {{"created_at", std::string("yesterday")},
                                 {"last_accessed", std::string("2024-01-02T03:04:05+02:00")},
                                 {"consolidated_at", std::string("2024-06-01")}}),
       true},
      {"whole numbers in real columns, reals in flags",
       with(typical_stub_row(), {{"accessibility", std::int64_t{1}}, {"salience_score", std::int64_t{0}},
                                 {"is_gateway", 0.0}, {"significant", 0.25}, {"has_spec", 0.0},
                                 {"access_count", std::int64_t{-3}}}),
       true},
      {"empty texts", with(typical_stub_row(), {{"content", std::string("")}, {"cluster_id", std::string("")}}),
       true},
      {"text in a number column", with(typical_stub_row(), {{"salience_score", std::string("0.7")}}), false},
      {"text in a flag: true, yet no spec", with(typical_stub_row(), {{"has_spec", std::string("1")}}), false},
      {"a real access count", with(typical_stub_row(), {{"access_count", 4.0}}), false},
      {"a number as content", with(typical_stub_row(), {{"content", std::int64_t{12}}}), false},
      {"bytes as a cluster", with(typical_stub_row(), {{"cluster_id", SqlBlob{"c-9"}}}), false},
      {"an id that is not text", with(typical_stub_row(), {{"id", std::int64_t{5}}}), false},
  };

  FakeClock clock;
  core::set_record_clock(&clock);
  Connection conn = Connection::open(MEMORY_PATH, 1.0);
  std::string columns;
  std::string marks;
  for (const char* column : SQLiteBackend::_STUB_COLUMNS) {
    columns += columns.empty() ? column : std::string(", ") + column;
    marks += marks.empty() ? "?" : ", ?";
  }
  // Columns without a declared type keep every value as it was bound.
  conn.exec("CREATE TABLE stubs (" + columns + ")");
  for (const Case& c : cases) {
    SqlParams params;
    for (const char* column : SQLiteBackend::_STUB_COLUMNS) params.push_back(c.row.at(column));
    conn.run("INSERT INTO stubs VALUES (" + marks + ")", params);
  }

  Statement stmt(conn.get(), "SELECT " + columns + " FROM stubs ORDER BY rowid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stmt.step());
    const BootStub from_map = boot_stub_from_map(stub_map_from_row(row_values(stmt.get())), core::get_node_class());
    // As the record, and as the values a stub table row holds.
    for (const bool as_values : {false, true}) {
      SCOPED_TRACE(as_values ? "as values" : "as a record");
      std::optional<BootStub> typed = typed_boot_stub(stmt.get(), core::get_node_class(), as_values);
      ASSERT_EQ(typed.has_value(), c.typed);
      if (typed) {
        EXPECT_EQ(typed->compact, as_values);
        EXPECT_EQ(record_text(*typed), record_text(from_map));
      }
    }
  }
  core::set_record_clock(nullptr);
}

// ---- index fields without a JSON tree --------------------------------------------------

TEST(IndexBodyTest, TheFastReaderAgreesWithTheParsedBodyOrStandsAside) {
  struct Case {
    const char* body;
    bool read;  // whether the fast reader takes it
  };
  const std::vector<Case> cases = {
      {R"({"id": "a", "context": {"domain": ["home", "garden"], "entities": ["x"]}, )"
       R"("provenance": {"source_project": "p1", "chain": [1, 2.5e3, -0.5, true, null]}})",
       true},
      {R"({"context": {"domain": "work"}, "provenance": {"source_project": ""}})", true},
      {R"({"context": {"domain": ["", "b"]}, "provenance": {"source_project": null}})", true},
      {R"({"context": {"domain": []}, "provenance": "not a map", "x": {"y": [[], {}]}})", true},
      {R"({"context": {"domain": null}})", true},
      {R"({"context": "not a map", "tags": ["a\"b", "\u00e9"]})", true},
      {R"({})", true},
      {R"(  {"a": -0, "b": 1E+2}  )", true},
      {R"({"context": {"domain": 5}})", false},
      {R"({"context": {"domain": ["a", 1]}})", false},
      {R"({"context": {"domain": ["caf\u00e9"]}})", false},
      {R"({"provenance": {"source_project": "p\n"}})", false},
      {R"({"context": {"domain": ["a"]}, "context": {"domain": ["b"]}})", false},
      {R"({"context": {"domain": ["a"], "domain": ["b"]}})", false},
      {R"({"\u0063ontext": {"domain": ["hidden"]}})", false},
      {R"({"content": "a stored content that is long enough to hold a fingerprint"})", false},
      {R"({"weight": NaN})", false},
      {R"({"context": {"domain": ["a"]})", false},
      {R"({} trailing)", false},
      {R"(["a list"])", false},
      {"{\"text\": \"caf\xc3\xa9\"}", false},
      {R"({"n": 01})", false},
      {R"({"n": 1.})", false},
      // The expiry a stub takes from its stored body.
      {R"({"temporal": {"created_at": "2026-01-01T00:00:00+00:00", "expires_at": "2026-02-01T00:00:00+00:00", )"
       R"("expiration_policy": "hard_delete"}})",
       true},
      {R"({"temporal": {"expires_at": null, "expiration_policy": "mark_decayed"}})", true},
      {R"({"temporal": {"expires_at": 12}, "context": {"domain": ["a"]}})", true},
      {R"({"temporal": "not a map"})", true},
      {R"({"temporal": {"expires_at": "2026-02-01\t"}})", false},
      {R"({"temporal": {"expires_at": "a"}, "temporal": {"expires_at": "b"}})", false},
      {R"({"temporal": {"expiration_policy": "a", "expiration_policy": "b"}})", false},
      // The streaming decay rate a stub takes from its stored body.
      {R"({"temporal": {"streaming_decay_rate": 0.9, "expires_at": null}})", true},
      {R"({"temporal": {"streaming_decay_rate": 1}})", true},
      {R"({"temporal": {"streaming_decay_rate": -2.5e-1}})", true},
      {R"({"temporal": {"streaming_decay_rate": null}})", true},
      {R"({"temporal": {"streaming_decay_rate": "0.9"}})", true},
      {R"({"temporal": {"streaming_decay_rate": 1e999}})", false},
      {R"({"temporal": {"streaming_decay_rate": 123456789012345678901234567890}})", false},
      {R"({"temporal": {"streaming_decay_rate": 0.1, "streaming_decay_rate": 0.2}})", false},
      // The sources a stub is filed under.
      {R"({"provenance": {"derived_from": ["s-1", "s-2"], "source_project": "p"}})", true},
      {R"({"provenance": {"derived_from": []}})", true},
      {R"({"provenance": {"derived_from": null}})", true},
      {R"({"provenance": {"derived_from": "s-1"}})", true},
      {R"({"provenance": {"derived_from": ["s-1", 2]}})", false},
      {R"({"provenance": {"derived_from": ["s\u0031"]}})", false},
      {R"({"provenance": {"derived_from": ["a"], "derived_from": ["b"]}})", false},
      {R"({"provenance": {"derived_from": ["a"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<HarvestedIndexFields> fast = read_index_fields(c.body);
    ASSERT_EQ(fast.has_value(), c.read);
    if (!fast) continue;
    const Json parsed = json_parse(c.body);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(*fast, harvest_index_fields(parsed));
  }
  const auto expiry = read_index_fields(cases[23].body);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->expires_at, "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(expiry->expiration_policy, "hard_delete");
  EXPECT_EQ(read_index_fields(cases[30].body)->streaming_decay_rate, 0.9);
  EXPECT_FALSE(read_index_fields(cases[34].body)->streaming_decay_rate);
  EXPECT_EQ(read_index_fields(cases[38].body)->derived_from, (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_TRUE(read_index_fields(cases[41].body)->derived_from.empty());
}

// The encrypted store's records carry their content: read with it, the
// fast reader gives the fingerprint the parsed body gives, and stands aside
// for every body it does not read exactly so (the parse then decides,
// also that a body is unreadable).
TEST(IndexBodyTest, WithTheContentMemberTheFastReaderAgreesWithTheParsedBody) {
  struct Case {
    std::string body;
    bool read;  // whether the fast reader takes it
  };
  const std::string long_text = "the deploy runs on fridays after the review";
  const std::vector<Case> cases = {
      {R"({"id": "a", "content": ")" + long_text + R"(", "context": {"domain": ["home"]}, )"
       R"("provenance": {"source_project": "p1"}})",
       true},
      {R"({"content": "  )" + long_text + R"(  \n"})", true},                 // stripped before the fingerprint
      {R"({"content": "line one\nline \"two\"\tand a \\ back\/slash"})", true},  // escapes as the reader reads them
      {R"({"content": "caf\u00e9 au lait, un peu plus long"})", true},
      {R"({"content": "a pair \ud83d\ude00 and a lone \ud800 surrogate"})", true},
      {R"({"content": "\u0020\u0020 padded with escaped spaces \u0020"})", true},
      {R"({"content": "too short"})", true},  // under the fingerprint length
      {R"({"content": "[ENCRYPTED]"})", true},  // the sentinel
      {R"({"content": "   [ENCRYPTED]   "})", true},
      {R"({"content": ""})", true},
      {R"({"content": null, "context": {"domain": "work"}})", true},
      {R"({"content": 12345678901234567890})", true},
      {R"({"content": ["a list of texts that is long"]})", true},
      {R"({"content": "first text long enough", "content": "second text long enough"})", false},
      {R"({"\u0063ontent": "hidden behind an escaped name"})", false},
      {R"({"content": "bad escape \x here, long enough"})", false},
      {R"({"content": "short \u12"})", false},
      {R"({"content": "unterminated text that is long)", false},
      {"{\"content\": \"caf\xc3\xa9 raw bytes, long enough\"}", false},
      {"{\"content\": \"a raw\ttab inside the long text\"}", false},
      {R"({"content": "fine text that is long enough"} trailing)", false},
      {R"(["content", "not a map"])", false},
      {R"("content")", false},
      {R"(not json at all)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<HarvestedIndexFields> fast = read_index_fields(c.body, ContentMember::READ);
    ASSERT_EQ(fast.has_value(), c.read);
    // Without the content member allowed, no body that has one is read.
    if (c.body.find("\"content\"") != std::string::npos) {
      EXPECT_FALSE(read_index_fields(c.body).has_value());
    }
    if (!fast) continue;
    const Json parsed = json_parse(c.body);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(*fast, harvest_index_fields(parsed));
  }
  // Both kinds, a fingerprint and none, are among the compared cases.
  const auto fingerprint = [&](std::size_t i) {
    return read_index_fields(cases[i].body, ContentMember::READ)->content_fingerprint;
  };
  EXPECT_TRUE(fingerprint(0).has_value());
  EXPECT_EQ(fingerprint(0), fingerprint(1));
  EXPECT_TRUE(fingerprint(2).has_value());
  EXPECT_FALSE(fingerprint(6).has_value());
  EXPECT_FALSE(fingerprint(7).has_value());
}

// ---- whole-table reads in rowid parts --------------------------------------------------

// A connection to the file `path`, in WAL mode, holding an empty table t
// with `columns`.
Connection wal_table(const std::string& path, const std::string& columns) {
  Connection conn = Connection::open(path, 1.0);
  conn.exec("PRAGMA journal_mode = WAL");
  conn.exec("CREATE TABLE t (" + columns + ")");
  return conn;
}

TEST(RangeScanTest, PartsCoverEveryRowOnceInRowidOrder) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  Connection conn = wal_table(path, "id TEXT, v INTEGER");
  // Gaps in the rowids, and a part that holds none.
  for (std::int64_t rowid : {1, 2, 3, 10, 11, 40, 41, 42, 43, 100}) {
    conn.run("INSERT INTO t (rowid, id, v) VALUES (?, ?, ?)", sql_params(rowid, "r" + std::to_string(rowid), rowid));
  }

  // (parts, threads): one thread per part, or fewer threads that each read
  // one part after another.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {3, 0}, {8, 0}, {40, 0}, {8, 2}, {40, 3}, {5, 16}};
  for (const auto& [parts, threads] : cases) {
    SCOPED_TRACE(std::to_string(parts) + " parts, " + std::to_string(threads) + " threads");
    RangeScan scan{"t", "v"};
    scan.parts = parts;
    scan.threads = threads;
    scan.min_rowids_per_part = 1;
    std::vector<std::vector<std::int64_t>> seen(parts);
    std::vector<std::set<std::thread::id>> readers(parts);
    std::vector<int> begun(parts, 0);
    std::mutex lock;
    std::set<std::thread::id> all_readers;
    scan.on_part = [&](std::size_t part, std::int64_t) { ++begun[part]; };
    ASSERT_TRUE(scan_rowid_ranges(path, scan, [&](std::size_t part, sqlite3_stmt* stmt) {
      seen[part].push_back(sqlite3_column_int64(stmt, 0));
      readers[part].insert(std::this_thread::get_id());
      std::lock_guard guard(lock);
      all_readers.insert(std::this_thread::get_id());
      return true;
    }));
    std::vector<std::int64_t> all;
    for (const auto& part : seen) all.insert(all.end(), part.begin(), part.end());
    EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 10, 11, 40, 41, 42, 43, 100}));
    for (std::size_t part = 0; part < parts; ++part) {
      EXPECT_LE(readers[part].size(), 1u) << part;
      EXPECT_EQ(begun[part], 1) << part;
    }
    if (threads != 0) {
      EXPECT_LE(all_readers.size(), threads);
    }
  }
}

// The file-backed pages this process has resident (RssFile), in bytes.
std::int64_t resident_file_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssFile:", 0) == 0) return 1024 * std::stoll(line.substr(8));
  }
  return -1;
}

// A reader lets go of the pages it mapped as it reads: over a whole read it
// holds no more of the file than a stretch or two of its part, not the whole
// table it walked, nor a whole part when a table of few parts is read on as
// many threads.
TEST(RangeScanTest, AReaderHoldsNoMoreOfTheFileThanAStretchOfItsPart) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  constexpr int kRows = 12000;
  constexpr std::int64_t kRowBytes = 2048;
  {
    Connection conn = wal_table(path, "v BLOB");
    conn.exec("BEGIN");
    for (int i = 0; i < kRows; ++i) conn.run("INSERT INTO t (v) VALUES (randomblob(?))", sql_params(kRowBytes));
    conn.exec("COMMIT");
    // The rows in the database file itself, where a reader maps them.
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  if (resident_file_bytes() < 0) GTEST_SKIP() << "no RssFile figure in /proc/self/status";
  const std::int64_t table_bytes = kRows * kRowBytes;
  // (parts, threads)
  const std::pair<std::size_t, std::size_t> cases[] = {{64, 1}, {64, 4}, {1, 1}, {2, 2}};
  for (const auto& [parts, threads] : cases) {
    SCOPED_TRACE(std::to_string(parts) + " parts, " + std::to_string(threads) + " threads");
    RangeScan scan{"t", "length(v)"};
    scan.parts = parts;
    scan.threads = threads;
    scan.min_rowids_per_part = 1;
    // Stretches of a small share of this table, so that a part read whole
    // shows.
    scan.map_window_bytes = std::int64_t{1} << 20;
    const std::int64_t before = resident_file_bytes();
    std::atomic<std::int64_t> most{before};
    std::atomic<std::int64_t> rows{0};
    auto note_resident = [&] {
      const std::int64_t now = resident_file_bytes();
      for (std::int64_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
    };
    scan.on_part = [&](std::size_t, std::int64_t) { note_resident(); };
    ASSERT_TRUE(scan_rowid_ranges(path, scan, [&](std::size_t, sqlite3_stmt* stmt) {
      // Looked at every few rows, within a part too.
      if (rows.fetch_add(sqlite3_column_int64(stmt, 0) == kRowBytes ? 1 : 0) % 256 == 0) note_resident();
      return true;
    }));
    EXPECT_EQ(rows.load(), kRows);
    EXPECT_LT(most.load() - before, table_bytes / 4) << "resident file bytes grew from " << before << " to " << most.load();
  }
}

// Threads added to a read under way, or asked for before it began, take the
// parts left as its own threads do; asking after it ended adds none, and
// what an added thread lets out comes out of the read.
TEST(RangeScanTest, ThreadsAddedToAReadTakeThePartsLeft) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  Connection conn = wal_table(path, "v INTEGER");
  std::vector<std::int64_t> rows;
  conn.exec("BEGIN");
  for (std::int64_t v = 1; v <= 200; ++v) {
    conn.run("INSERT INTO t (v) VALUES (?)", sql_params(v));
    rows.push_back(v);
  }
  conn.exec("COMMIT");
  const auto own = std::this_thread::get_id();
  // Waits (a while at most) until a thread other than the first reader has read.
  auto wait_for = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 10000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
  };
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "asked before the read" : "asked while it runs");
    RangeScan scan{"t", "v"};
    scan.parts = 40;
    scan.threads = 1;  // the read's own thread is this one
    scan.min_rowids_per_part = 1;
    scan.extra = std::make_shared<ExtraReaders>();
    if (before) scan.extra->add(3);
    std::vector<std::vector<std::int64_t>> seen(scan.parts);
    std::vector<std::set<std::thread::id>> readers(scan.parts);
    std::mutex lock;
    std::set<std::thread::id> all_readers;
    std::optional<std::thread::id> first;  // the first thread to read a row
    std::atomic<bool> other_read{false};
    ASSERT_TRUE(scan_rowid_ranges(path, scan, [&](std::size_t part, sqlite3_stmt* stmt) {
      const auto id = std::this_thread::get_id();
      seen[part].push_back(sqlite3_column_int64(stmt, 0));
      readers[part].insert(id);
      bool hold = false;
      {
        std::lock_guard guard(lock);
        all_readers.insert(id);
        if (!first) {
          first = id;
          hold = true;
        } else if (id != *first) {
          other_read.store(true);
        }
      }
      if (hold) {
        // The first part stays open until another thread has read. Threads
        // asked for before the read may get there before its own thread.
        if (!before) scan.extra->add(3);
        EXPECT_TRUE(wait_for(other_read));
      }
      return true;
    }));
    if (!before) {
      EXPECT_EQ(first, own);
    }
    std::vector<std::int64_t> all;
    for (const auto& part : seen) all.insert(all.end(), part.begin(), part.end());
    EXPECT_EQ(all, rows);
    for (const auto& part : readers) EXPECT_LE(part.size(), 1u);
    EXPECT_GE(all_readers.size(), 2u);
    EXPECT_LE(all_readers.size(), 4u);
    scan.extra->add(5);  // the read has ended: nothing is started
  }
  RangeScan failing{"t", "v"};
  failing.parts = 8;
  failing.threads = 1;
  failing.min_rowids_per_part = 1;
  failing.extra = std::make_shared<ExtraReaders>();
  failing.extra->add(1);
  std::atomic<bool> thrown{false};
  bool waited = false;
  EXPECT_THROW(scan_rowid_ranges(path, failing,
                                 [&](std::size_t, sqlite3_stmt*) {
                                   if (std::this_thread::get_id() != own) {
                                     thrown.store(true);
                                     throw std::runtime_error("sink failed");
                                   }
                                   if (!waited) {
                                     waited = true;
                                     EXPECT_TRUE(wait_for(thrown));
                                   }
                                   return true;
                                 }),
               std::runtime_error);
}

TEST(RangeScanTest, AReadThatCannotStandForOneReadGivesUp) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  Connection writer = wal_table(path, "id TEXT, v INTEGER");
  for (int i = 0; i < 50; ++i) writer.run("INSERT INTO t (id, v) VALUES (?, ?)", sql_params("r", i));
  RangeScan scan{"t", "v"};
  scan.parts = 4;
  scan.min_rowids_per_part = 1;

  // Another connection commits while the parts run.
  std::atomic<bool> committed{false};
  EXPECT_FALSE(scan_rowid_ranges(path, scan, [&](std::size_t, sqlite3_stmt*) {
    if (!committed.exchange(true)) writer.run("INSERT INTO t (id, v) VALUES ('late', 99)");
    return true;
  }));
  // A sink that gives up (with a part per thread, and with fewer threads),
  // and a file that is not there.
  EXPECT_FALSE(scan_rowid_ranges(path, scan, [](std::size_t part, sqlite3_stmt*) { return part != 2; }));
  RangeScan shared = scan;
  shared.threads = 2;
  EXPECT_FALSE(scan_rowid_ranges(path, shared, [](std::size_t part, sqlite3_stmt*) { return part != 2; }));
  EXPECT_FALSE(scan_rowid_ranges((dir / "missing.db").string(), scan, [](std::size_t, sqlite3_stmt*) { return true; }));
  // An empty table reads as nothing.
  writer.exec("DELETE FROM t");
  EXPECT_TRUE(scan_rowid_ranges(path, scan, [](std::size_t, sqlite3_stmt*) { return false; }));
}

// ---- the store's boot reads, ranged and walked ------------------------------------------

class RangedStore : public SQLiteBackend {
 public:
  RangedStore(const std::filesystem::path& path, const SQLiteBackendOptions& options) : SQLiteBackend(path, options) {}
  void set_ranged(bool on) {
    _ranged_reads = on;
    _range_min_rowids_per_part = 1;
  }
};

NodePtr stored_node(int i) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = "node-" + std::to_string(1000 + (i * 7919) % 1000);  // ids not in rowid order
  n->content = "memory number " + std::to_string(i) + " about the garden";
  n->state = i % 3 == 0 ? core::NodeState::ACTIVE : core::NodeState::PENDING;
  if (i % 4 != 0) n->context.domain = {"home", "d-" + std::to_string(i % 5)};
  if (i % 5 == 0) n->provenance.source_project = "project-" + std::to_string(i % 2);
  n->salience.score = 0.1 + (i % 9) * 0.1;
  n->temporal.access_count = i;
  n->cluster_id = i % 6 == 0 ? std::optional<std::string>("c-" + std::to_string(i % 4)) : std::nullopt;
  return n;
}

struct BootReads {
  std::vector<std::string> stubs;
  std::vector<std::string> index_rows;
  std::vector<std::string> edges;
  // The edges as load_edge_value_parts gives them, joined, and its part count.
  std::vector<std::string> edge_parts;
  std::size_t parts = 0;
  std::int64_t unreadable = 0;
  std::set<std::string> warnings;
};

BootReads read_for_boot(RangedStore& store) {
  BootReads out;
  LogCapture logs;
  const std::int64_t before = store.unreadable_rows_skipped();
  const core::NodeClass& cls = core::get_node_class();
  if (auto stubs = store.load_boot_stubs(cls)) {
    for (const BootStub& stub : *stubs) out.stubs.push_back(record_text(stub));
  } else {
    auto cursor = store.iter_node_stubs();
    while (auto stub = cursor->next()) out.stubs.push_back(record_text(boot_stub_from_map(*stub, cls)));
  }
  auto rows = store.iter_node_index_fields();
  while (auto row = rows->next()) {
    Json domains = row->domains ? Json(*row->domains) : Json(nullptr);
    out.index_rows.push_back(row->node_id + " " + json_dump(domains) + " " + row->source_project.value_or("-") +
                             " " + row->content_fingerprint.value_or("-"));
  }
  auto edge_text = [](const core::EdgeValues& edge) {
    return edge.id + " " + edge.source_node + ">" + edge.target_node + " " + std::to_string(edge.weight.current);
  };
  for (const core::EdgeValues& edge : store.load_all_edge_values()) out.edges.push_back(edge_text(edge));
  const auto parts = store.load_edge_value_parts();
  out.parts = parts.size();
  for (const auto& part : parts) {
    for (const core::EdgeValues& edge : part) out.edge_parts.push_back(edge_text(edge));
  }
  out.unreadable = store.unreadable_rows_skipped() - before;
  for (const auto& record : logs.records()) {
    if (record.level == "WARNING") out.warnings.insert(record.message);
  }
  return out;
}

// The index fields carry the sources each stored record declares, so the
// boot files a stub under them: in parts and by the walk, through the fast
// reader and through the parse of a body it stands aside for.
TEST(RangedBootReadTest, TheIndexFieldsCarryTheSourcesARecordDeclares) {
  TempDir dir;
  auto store = SQLiteBackend::open<RangedStore>(dir / "store.db");
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(stored_node(i));
  nodes[1]->set_derived_provenance({nodes[0]->id, "gone"}, core::DerivationMethod::SUMMARIZATION);
  nodes[2]->set_derived_provenance({nodes[1]->id}, core::DerivationMethod::EXTRACTION);
  ASSERT_EQ(store->save_nodes_bulk(nodes), 12);
  // A source id the fast reader leaves to the parse.
  store->execute_raw("UPDATE nodes SET data = json_set(data, '$.provenance.derived_from', json_array(?, ?)) WHERE id = ?",
                     sql_params(std::string("caf\xc3\xa9"), nodes[0]->id, nodes[3]->id));
  const std::map<std::string, std::vector<std::string>> expected = {
      {nodes[1]->id, {nodes[0]->id, "gone"}},
      {nodes[2]->id, {nodes[1]->id}},
      {nodes[3]->id, {"caf\xc3\xa9", nodes[0]->id}},
  };
  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "in parts" : "walked");
    store->set_ranged(ranged);
    std::map<std::string, std::vector<std::string>> declared;
    std::size_t rows_read = 0;
    auto rows = store->iter_node_index_fields();
    while (auto row = rows->next()) {
      ++rows_read;
      if (!row->derived_from.empty()) declared[row->node_id] = row->derived_from;
    }
    EXPECT_EQ(rows_read, 12U);
    EXPECT_EQ(declared, expected);
  }
}

TEST(RangedBootReadTest, TheRangedReadsGiveWhatTheWalksGiveBadRowsIncluded) {
  TempDir dir;
  FakeClock clock;
  core::set_record_clock(&clock);
  auto store = SQLiteBackend::open<RangedStore>(dir / "store.db");
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 60; ++i) nodes.push_back(stored_node(i));
  for (int i = 0; i < 120; ++i) {
    auto e = std::make_shared<core::MemoryEdge>(nodes[i % 60]->id, nodes[(i * 13 + 1) % 60]->id);
    e->id = "edge-" + std::to_string(5000 - i);
    e->weight.current = 0.01 * (i % 90);
    edges.push_back(e);
  }
  ASSERT_EQ(store->save_nodes_bulk(nodes), 60);
  ASSERT_EQ(store->save_edges_bulk(edges), 120);
  // Rows the fast readers leave to the checked ones, and rows nobody reads.
  store->execute_raw("UPDATE nodes SET content = CAST(X'61ff62' AS TEXT) WHERE id = ?", sql_params(nodes[3]->id));
  store->execute_raw("UPDATE nodes SET has_spec = 'yes', salience_score = 'high' WHERE id = ?", sql_params(nodes[4]->id));
  store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = ?", sql_params(nodes[5]->id));
  store->execute_raw("UPDATE nodes SET data = '[1]' WHERE id = ?", sql_params(nodes[6]->id));
  store->execute_raw("UPDATE nodes SET data = '' WHERE id = ?", sql_params(nodes[7]->id));
  store->execute_raw(
      "UPDATE nodes SET data = json_set(data, '$.content', 'stored content long enough for a fingerprint') "
      "WHERE id = ?",
      sql_params(nodes[8]->id));
  store->execute_raw("UPDATE edges SET data = '' WHERE id = 'edge-4999'");
  store->execute_raw("UPDATE edges SET data = '{\"broken' WHERE id = 'edge-4998'");
  store->execute_raw("UPDATE edges SET data = json_set(data, '$.weight.current', 7) WHERE id = 'edge-4997'");

  store->set_ranged(false);
  const BootReads walked = read_for_boot(*store);
  store->set_ranged(true);
  const BootReads ranged = read_for_boot(*store);

  EXPECT_EQ(walked.stubs.size(), 59u);
  EXPECT_EQ(walked.edges.size(), 118u);
  EXPECT_EQ(ranged.stubs, walked.stubs);
  EXPECT_EQ(ranged.index_rows, walked.index_rows);
  EXPECT_EQ(ranged.edges, walked.edges);
  // In parts, the same edges in the same order.
  EXPECT_EQ(walked.edge_parts, walked.edges);
  EXPECT_EQ(ranged.edge_parts, walked.edges);
  // The reads split over as many workers as the process has cores: one
  // core reads the tables in one part.
  if (default_slice_workers() > 1) {
    EXPECT_GT(ranged.parts, 1u);
  } else {
    EXPECT_EQ(ranged.parts, 1u);
  }
  EXPECT_EQ(ranged.unreadable, walked.unreadable);
  EXPECT_EQ(ranged.warnings, walked.warnings);
  core::set_record_clock(nullptr);
}

// The graph a boot admits from the ranged read, whose stubs come as the
// values the graph keeps as rows (and, for a row the typed reader leaves
// to the stub map, as a record among them), is the graph the walk's
// records give: the same nodes in the same order, records alike, none
// paged in but the warm-up's, the same edges.
TEST(RangedBootReadTest, TheGraphBootedFromTheRangedReadIsTheOneTheWalkBoots) {
  TempDir dir;
  FakeClock clock;
  core::set_record_clock(&clock);
  auto store = SQLiteBackend::open<RangedStore>(dir / "store.db");
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 300; ++i) {
    NodePtr node = stored_node(i);
    if (i % 7 == 3) node->superseded_by = "node-1000";
    if (i % 11 == 5) node->is_gateway = true;
    nodes.push_back(std::move(node));
  }
  for (int i = 0; i < 200; ++i) {
    auto e = std::make_shared<core::MemoryEdge>(nodes[i % 300]->id, nodes[(i * 13 + 1) % 300]->id);
    e->id = "edge-" + std::to_string(5000 - i);
    edges.push_back(e);
  }
  ASSERT_EQ(store->save_nodes_bulk(nodes), 300);
  ASSERT_EQ(store->save_edges_bulk(edges), 200);
  // Rows the typed reader leaves to the stub map, and one nobody reads.
  store->execute_raw("UPDATE nodes SET salience_score = 'high' WHERE id IN (?, ?)",
                     sql_params(nodes[4]->id, nodes[150]->id));
  store->execute_raw("UPDATE nodes SET content = CAST(X'61ff62' AS TEXT) WHERE id = ?", sql_params(nodes[9]->id));

  auto picture = [&](bool ranged) {
    store->set_ranged(ranged);
    storage::DemandPagedOptions options;
    options.extended_warmup = false;
    std::unique_ptr<core::MemoryGraph> graph = store->load_graph_demand_paged(options);
    std::string out;
    for (const std::string& id : graph->node_map().keys()) {
      const NodePtr node = graph->get_node_thin(id);
      out += json_dump(node->to_dict()) + " materialized=" + std::to_string(node->_materialized) + "\n";
    }
    out += "materialized " + std::to_string(graph->materialized_ids().size()) + " edges " +
           std::to_string(graph->edge_count()) + "\n";
    return out;
  };
  const std::string walked = picture(false);
  const std::string ranged = picture(true);
  EXPECT_NE(walked.find("materialized 0 edges"), std::string::npos);
  EXPECT_EQ(ranged, walked);
  core::set_record_clock(nullptr);
}

// The stubs of a read in rowid parts come in the order of the walk over the
// id index, however the ids are written: ids that share their first bytes,
// ids that begin others, bytes above 0x7f, rows written against id order.
TEST(RangedBootReadTest, TheRangedStubsComeInIdOrderWhereIdsShareTheirBeginnings) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // in the order written
  };
  const std::vector<Case> cases = {
      {"a long shared beginning", {"memory-0000-9", "memory-0000-1", "memory-0000-5", "memory-0000-10",
                                   "memory-0000-0"}},
      {"ids that begin others", {"node-10", "node-1", "node-100", "node", "node-1000000000"}},
      {"bytes above 0x7f", {"note-\xc3\xa9", "note-z", "note-\xc3\xa0", "note-a", "note-\xe2\x82\xac"}},
      {"eight bytes alike, then apart", {"abcdefghZ", "abcdefgh", "abcdefghA", "abcdefgh0", "abcdefg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = SQLiteBackend::open<RangedStore>(dir / "store.db");
    std::vector<NodePtr> nodes;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      NodePtr n = stored_node(static_cast<int>(i));
      n->id = c.ids[i];
      nodes.push_back(n);
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), static_cast<std::int64_t>(nodes.size()));
    store->set_ranged(false);
    const BootReads walked = read_for_boot(*store);
    store->set_ranged(true);
    const BootReads ranged = read_for_boot(*store);
    ASSERT_EQ(walked.stubs.size(), c.ids.size());
    EXPECT_EQ(ranged.stubs, walked.stubs);
  }
}

TEST(RangedBootReadTest, AnOpenTransactionOrAnInMemoryStoreKeepsTheWalk) {
  auto memory = SQLiteBackend::open(MEMORY_PATH);
  EXPECT_FALSE(memory->load_boot_stubs(core::get_node_class()).has_value());

  TempDir dir;
  auto store = SQLiteBackend::open<RangedStore>(dir / "store.db");
  ASSERT_TRUE(store->save_node(stored_node(1)));
  EXPECT_TRUE(store->load_boot_stubs(core::get_node_class()).has_value());
  // Inside a bulk-write session the session's rows are not yet committed:
  // only the store's own connection sees them.
  store->bulk_write_session([&](BulkWriteSession& session) {
    session.write_nodes({stored_node(2)});
    EXPECT_FALSE(store->load_boot_stubs(core::get_node_class()).has_value());
  });
}

// ---- the stub read begun ahead ----------------------------------------------------------

std::vector<std::string> record_texts(const std::vector<BootStub>& stubs) {
  std::vector<std::string> out;
  for (const BootStub& stub : stubs) out.push_back(record_text(stub));
  return out;
}

// The read begun before the open gives exactly the stubs the store's own read
// gives (bad rows, part boundaries and id order included), hands them over
// once, and never hands over stubs of a state the file has left.
TEST(BootStubScanTest, AReadBegunAheadGivesTheStoresStubsOnlyWhileTheFileStandsAsItRead) {
  TempDir dir;
  FakeClock clock;
  core::set_record_clock(&clock);
  const std::string path = (dir / "store.db").string();
  auto store = SQLiteBackend::open<RangedStore>(path);
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 60; ++i) nodes.push_back(stored_node(i));
  ASSERT_EQ(store->save_nodes_bulk(nodes), 60);
  store->execute_raw("UPDATE nodes SET content = CAST(X'61ff62' AS TEXT) WHERE id = ?", sql_params(nodes[3]->id));
  store->execute_raw("UPDATE nodes SET has_spec = 'yes', salience_score = 'high' WHERE id = ?", sql_params(nodes[4]->id));
  // The store's own read in parts of one rowid each; the read ahead in one.
  store->set_ranged(true);
  const core::NodeClass& cls = core::get_node_class();
  const std::optional<std::vector<BootStub>> own = store->load_boot_stubs(cls);
  ASSERT_TRUE(own.has_value());
  ASSERT_EQ(own->size(), 59u);
  {
    auto scan = BootStubScan::start(path);
    std::optional<BootStubRead> read = scan->take(cls);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(record_texts(read->stubs), record_texts(*own));
    EXPECT_EQ(read->unreadable, std::vector<std::string>{nodes[3]->id});
    EXPECT_FALSE(scan->take(cls).has_value());
  }

  struct Case {
    const char* name;
    std::function<void(BootStubScan&)> between;  // after the start, before the take
    bool taken;
  };
  const core::NodeClass other = cls;  // the same builders, another class
  int added = 100;
  const Case cases[] = {
      {"a commit after the read", [&](BootStubScan& scan) {
         scan.wait_until_read();
         ASSERT_TRUE(store->save_node(stored_node(added++)));
       }, false},
      {"a commit by this store's own connection", [&](BootStubScan& scan) {
         scan.wait_until_read();
         store->execute_raw("UPDATE nodes SET state = 'archived' WHERE id = ?", sql_params(nodes[9]->id));
       }, false},
      {"nothing changed", [](BootStubScan&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = BootStubScan::start(path);
    c.between(*scan);
    std::optional<BootStubRead> read = scan->take(cls);
    EXPECT_EQ(read.has_value(), c.taken);
  }
  {
    auto scan = BootStubScan::start(path);
    EXPECT_FALSE(scan->take(other).has_value());
  }
  {
    // Given up unread: the destructor stops and waits for its threads.
    auto scan = BootStubScan::start(path);
  }
  const std::string missing = (dir / "absent.db").string();
  EXPECT_FALSE(BootStubScan::start(missing)->take(cls).has_value());
  EXPECT_FALSE(std::filesystem::exists(missing));
  core::set_record_clock(nullptr);
}

}  // namespace
}  // namespace vorna::storage
