/*
 * Checks the path by which records from another memory store reach a Vorna store: `switch_` drives
 * a `MemoryWriter`, which writes either straight into an engine or through a wire client. Small
 * fakes that record their calls pin how one answer becomes an id, a bool or an exception. Larger
 * tests write a real SQLite store with the mock embedder, close the writer, then open a fresh
 * engine over the same file to see what landed. That order matters, since the reading engine must
 * find what was stored and not what the writer still had in memory. Other tests rerun a switch,
 * cut it short, watch the write-ahead log, or open stores that must be refused.
 */
#include "vorna/interchange/writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "file_pages.h"
#include "key_env.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/store_lock.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/setup.h"
#include "vorna/storage/encryption.h"
#include "vorna/interchange/foreign.h"
#include "vorna/server/engine.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::interchange {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns the outcome of `_unwrap` into text a table can compare: the message of a `WriteFailed`, or
// "" when the result passed. Any other exception type escapes and fails the test.
std::string unwrap_failure(const Json& result) {
  try {
    _unwrap(result, "remember");
  } catch (const WriteFailed& e) {
    return e.what();
  }
  return "";
}

// A map fails when its `error` holds something truthy. An empty string, false and null all pass,
// even with an `error_type` beside them, while the number 3 fails as "remember: 3". A result that
// is no map fails whatever it holds, and is quoted Python style: single quotes for strings, None
// for null.
TEST(UnwrapTest, MapsPassAndEverythingElseFails) {
  struct Case {
    Json result;
    std::string failure;
  };
  const Case cases[] = {
      {{{"node_id", "n1"}}, ""},
      {{{"error", ""}, {"node_id", "n1"}}, ""},
      {{{"error", false}}, ""},
      {{{"error", nullptr}, {"error_type", "backend_error"}}, ""},
      {{{"error", "content is empty"}, {"error_type", "backend_error"}}, "remember: content is empty"},
      {{{"error", 3}}, "remember: 3"},
      {Json::array({1, "a"}), "remember: unexpected result [1, 'a']"},
      {"text", "remember: unexpected result 'text'"},
      {nullptr, "remember: unexpected result None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(unwrap_failure(c.result), c.failure);
  }
}

// Answers what the test sets and records the calls.
class FakeEngine : public WritingEngine {
 public:
  // The three default answers are successes, so a test sets just the one it is about.
  Json remember_answer = Json{{"node_id", "n1"}};
  Json supersede_answer = Json{{"linked", true}};
  Json retract_answer = Json{{"node_id", "n1"}, {"content_preview", "x"}, {"previous_state", "active"}};
  // Returned by `can_close()` on each call, so a test can flip it between two closes of one
  // writer.
  bool closable = true;
  int closes = 0;
  std::vector<std::string> calls;

  // The call is recorded before the answer is given, so a test can see that the engine was reached
  // even when the writer then rejects the answer. The " | " keeps content and context apart in the
  // recorded line.
  Json remember(const std::string& content, const std::string& context) override {
    calls.push_back("remember " + content + " | " + context);
    return remember_answer;
  }
  Json supersede(const std::string& p, const std::string& s) override {
    calls.push_back("supersede " + p + " " + s);
    return supersede_answer;
  }
  Json retract(const std::string& id, const std::string& reason) override {
    calls.push_back("retract " + id + " | " + reason);
    return retract_answer;
  }
  bool can_close() const override { return closable; }
  void close() override { ++closes; }
};

// The id comes from `node_id`, and from `id` when `node_id` is empty; a numeric id such as 42
// becomes the text "42". A map with neither fails and quotes the answer, while an error or a
// non-map fails with the message `_unwrap` gives it.
TEST(EngineWriterTest, RememberTakesTheIdOrFails) {
  struct Case {
    Json answer;
    std::string id;       // expected id, or
    std::string failure;  // expected message prefix
  };
  // Each row fills either the id or the failure. An empty failure is what sends the row down the
  // success branch below, so a failing row must name at least the start of its message.
  const Case cases[] = {
      {{{"node_id", ""}, {"id", "fallback"}}, "fallback", ""},
      {{{"node_id", "main"}, {"id", "other"}}, "main", ""},
      {{{"node_id", 42}}, "42", ""},
      {{{"classification", "fact"}}, "", "remember: no node id in {'classification': 'fact'}"},
      {{{"node_id", ""}, {"id", ""}}, "", "remember: no node id in "},
      {{{"error", "content is empty"}, {"error_type", "backend_error"}}, "", "remember: content is empty"},
      {Json::array(), "", "remember: unexpected result []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto engine = std::make_shared<FakeEngine>();
    engine->remember_answer = c.answer;
    EngineWriter writer(engine);
    if (c.failure.empty()) {
      EXPECT_EQ(writer.remember("text", "ctx"), c.id);
    } else {
      try {
        writer.remember("text", "ctx");
        // Reached when no exception came. `ADD_FAILURE` records the failure without leaving the
        // loop, so the remaining rows still run.
        ADD_FAILURE();
      } catch (const WriteFailed& e) {
        EXPECT_THAT(e.what(), StartsWith(c.failure));
      }
    }
    // Holds for the failing rows too: the engine is asked exactly once, with content and context
    // unchanged, and a bad answer brings no second try.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"remember text | ctx"}));
  }
}

// The two verbs read the same answer differently. `supersede` needs `linked` to be true, so a map
// without that key counts as not linked; `retract` is content with any map that carries no truthy
// error. With {"linked": false} the first gives false and the second true. Errors and non-maps
// give false here, where `remember` would throw.
TEST(EngineWriterTest, SupersedeAndRetractAnswers) {
  struct Case {
    Json answer;
    bool supersede;
    bool retract;
  };
  const Case cases[] = {
      {{{"linked", true}, {"persisted", false}}, true, true},
      {{{"linked", false}}, false, true},
      {{{"predecessor_id", "a"}}, false, true},
      {{{"error", "Node not found: x"}, {"error_type", "not_found"}}, false, false},
      {{{"error", ""}, {"linked", true}}, true, true},
      {Json::array({1}), false, false},
      {"ok", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto engine = std::make_shared<FakeEngine>();
    engine->supersede_answer = c.answer;
    engine->retract_answer = c.answer;
    EngineWriter writer(engine);
    EXPECT_EQ(writer.supersede("a", "b"), c.supersede);
    EXPECT_EQ(writer.retract("a", "why"), c.retract);
  }
}

// A writer made without the second argument borrows its engine and leaves it open. An owning
// writer passes each `close()` on, so two closes reach the engine twice; it keeps no note of
// having closed. `can_close()` is asked again each time, which is why the count stays at 2 once
// `closable` is false.
TEST(EngineWriterTest, OnlyAnOwnerClosesAndOnlyWhatCanClose) {
  auto engine = std::make_shared<FakeEngine>();
  EngineWriter borrowed(engine);
  borrowed.close();
  EXPECT_EQ(engine->closes, 0);
  EngineWriter owner(engine, true);
  owner.close();
  owner.close();
  EXPECT_EQ(engine->closes, 2);
  engine->closable = false;
  owner.close();
  EXPECT_EQ(engine->closes, 2);
}

class FakeClient : public WireClient {
 public:
  // Points at a list outside the client, because the writer owns the client and the list has to be
  // readable independently of it. It must outlive the client.
  std::vector<std::string>* calls;
  // Makes the three write verbs throw after recording the call, as when a request went out and its
  // answer was lost.
  bool throws = false;
  // One answer serves all the verbs; each writer method reads the field it needs from it.
  WireResult answer;
  explicit FakeClient(std::vector<std::string>* calls) : calls(calls) {}
  void connect() override { calls->push_back("connect"); }
  WireResult remember(const std::string& content, const std::string& context, const std::string& origin) override {
    calls->push_back("remember " + content + " | " + context + " | " + origin);
    if (throws) throw StateError("wire down");
    return answer;
  }
  WireResult supersede(const std::string& p, const std::string& s) override {
    calls->push_back("supersede " + p + " " + s);
    if (throws) throw StateError("wire down");
    return answer;
  }
  WireResult retract(const std::string& id, const std::string& reason) override {
    calls->push_back("retract " + id + " | " + reason);
    if (throws) throw StateError("wire down");
    return answer;
  }
  void close() override { calls->push_back("close"); }
};

TEST(WireWriterTest, ConnectDefaultsAndAnswers) {
  // An empty factory means that no wire client can be made, and `connect` must say so with this
  // exact message.
  set_wire_client_factory({});
  try {
    WireWriter::connect();
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "the wire client is not available");
  }

  std::vector<std::string> calls;
  // Starts as a text the writer would not pass, so that finding nullopt later proves the factory
  // was called with no folder, and not that the variable was left alone. The zero timeout serves
  // the same end.
  std::optional<std::string> dir_seen = "unset";
  double timeout_seen = 0;
  FakeClient* client = nullptr;
  // The factory is kept beyond this statement and captures locals by reference, so it has to be
  // cleared before the test returns.
  set_wire_client_factory([&](const std::optional<std::string>& dir, double timeout) {
    dir_seen = dir;
    timeout_seen = timeout;
    auto made = std::make_unique<FakeClient>(&calls);
    // A plain pointer to a client the writer is about to own. It stays usable as long as `writer`
    // does, and lets the test change the answers between calls.
    client = made.get();
    return made;
  });
  auto writer = WireWriter::connect();
  EXPECT_EQ(dir_seen, std::nullopt);
  EXPECT_EQ(timeout_seen, 60.0);
  client->answer.node_id = "n7";
  EXPECT_EQ(writer->remember("c", "ctx"), "n7");
  client->answer.linked = true;
  EXPECT_TRUE(writer->supersede("a", "b"));
  EXPECT_TRUE(writer->retract("n7", "why"));
  // An empty result carries no node id and no link. For `supersede` and `retract` that is a plain
  // false, but `remember` has to return an id, so it throws `WriteFailed`.
  client->answer = WireResult{};
  EXPECT_FALSE(writer->supersede("a", "b"));
  EXPECT_FALSE(writer->retract("n7", "why"));
  EXPECT_THROW(writer->remember("c", "ctx"), WriteFailed);
  client->throws = true;
  // A lost answer is no refusal: the link may have been made.
  EXPECT_THROW(writer->supersede("a", "b"), StateError);
  EXPECT_THROW(writer->retract("n7", "why"), StateError);
  EXPECT_THROW(writer->remember("c", "ctx"), StateError);
  writer->close();
  // The first recorded call shows that `WireWriter::connect` connects the client itself; the
  // caller has no separate step. The next shows "user" as the origin when none is given.
  EXPECT_EQ(calls.front(), "connect");
  EXPECT_EQ(calls[1], "remember c | ctx | user");
  EXPECT_EQ(calls.back(), "close");
  set_wire_client_factory({});
}

// Remembers through `inner` and keeps the node id of each content.
class CapturingWriter : public MemoryWriter {
 public:
  // Keeps a reference, so the wrapped writer must outlive this one. Only the three write verbs are
  // passed on; for the lookups `switch_` gets what `MemoryWriter` itself answers.
  explicit CapturingWriter(MemoryWriter& inner) : _inner(inner) {}
  std::map<std::string, std::string> ids;
  std::string remember(const std::string& content, const std::string& context) override {
    std::string id = _inner.remember(content, context);
    // A content remembered twice keeps the later id, so the texts in a test that reads `ids`
    // should differ.
    ids[content] = id;
    return id;
  }
  bool supersede(const std::string& p, const std::string& s) override { return _inner.supersede(p, s); }
  bool retract(const std::string& id, const std::string& reason) override { return _inner.retract(id, reason); }

 private:
  MemoryWriter& _inner;
};

TEST(EngineWriterStoreTest, AMem0StoreLandsWithItsRevisionsAndDeletions) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");  // plaintext on purpose: what is read back is the point here
  vorna::testing::TempDir dir;
  fs::path history = dir / "history.db";
  {
    // The inner scope closes this connection before the file is parsed, so the reader meets a
    // finished database with no other connection on it.
    auto conn = storage::Connection::open(history.string(), 5.0);
    // Two memories: m1 is added and then revised, m2 is added and then deleted. The deletion row
    // has no new text, so what it becomes in the store is a record of the deletion itself.
    conn.exec(
        "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at "
        "TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);"
        "INSERT INTO history VALUES ('1','m1',NULL,'Alice drinks tea','add','t1',NULL,0,'alice',NULL);"
        "INSERT INTO history VALUES ('2','m1','Alice drinks tea','Alice drinks coffee','update','t2',NULL,0,NULL,NULL);"
        "INSERT INTO history VALUES ('3','m2',NULL,'Bob lives in Oslo','add','t1',NULL,0,NULL,NULL);"
        "INSERT INTO history VALUES ('4','m2','Bob lives in Oslo',NULL,'delete','t3',NULL,1,NULL,NULL);");
  }
  const std::string store = (dir / "store" / "vorna_memory.db").string();
  auto records = parse_mem0_store(history);
  {
    auto writer = EngineWriter::open(store, "mock");
    CapturingWriter capture(*writer);
    // The last argument takes deleted memories along. All four rows are then imported. The two
    // links are tea to coffee and Oslo to its deletion record, and the two retractions are the
    // Oslo memory and that deletion record.
    SwitchReport report = switch_(records, capture, true);
    writer->close();
    EXPECT_TRUE(report.ok()) << (report.failures.empty() ? "" : report.failures.front());
    EXPECT_EQ(report.imported, 4);
    EXPECT_EQ(report.superseded, 2);
    EXPECT_EQ(report.retracted, 2);

    // A fresh engine over the same file sees what the run wrote.
    server::VornaEngine engine(store, "mock");
    Json tea = engine.show(capture.ids["Alice drinks tea"]);
    Json coffee = engine.show(capture.ids["Alice drinks coffee"]);
    Json oslo = engine.show(capture.ids["Bob lives in Oslo"]);
    // Memories are looked up by the ids the run returned, so these checks follow the links between
    // nodes and do not depend on search or on the mock vectors.
    EXPECT_EQ(tea["superseded_by"], capture.ids["Alice drinks coffee"]);
    EXPECT_EQ(coffee["state"], "active");
    EXPECT_EQ(oslo["state"], "retracted");
    engine.close();
  }

  // Without --include-deleted the deleted memory stays out.
  const std::string second = (dir / "second" / "vorna_memory.db").string();
  auto writer = EngineWriter::open(second, "mock");
  CapturingWriter capture(*writer);
  SwitchReport report = switch_(records, capture);
  writer->close();
  // Leaving out a deleted memory drops its whole chain: both the add and the delete of m2 count as
  // skipped, which leaves the two revisions of m1.
  EXPECT_EQ(report.imported, 2);
  EXPECT_EQ(report.skipped_deleted, 2);
  EXPECT_EQ(capture.ids.count("Bob lives in Oslo"), 0u);
}

TEST(EngineWriterStoreTest, ASecondRunCountsWhatTheStoreAlreadyHeldApartAndLoadsNoReranker) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");
  // Reranking is switched on here so that its absence from the log says something about how the
  // writer opens the engine, not about the setting.
  env.set("VORNA_RERANK", "1");
  vorna::testing::TempDir dir;
  std::vector<MemoryRecord> records;
  for (const char* text : {"Fay collects old maps", "Fay moved to Lisbon", "Gus plays chess on Sundays"}) {
    MemoryRecord r;
    // The size is read before the push, so the ids run "1", "2", "3".
    r.record_id = std::to_string(records.size() + 1);
    r.text = text;
    r.source_system = "mem0";
    records.push_back(std::move(r));
  }
  const std::string store = (dir / "db" / "vorna_memory.db").string();
  // Has to be in place before the first `open`, since anything said about a reranker would be
  // logged while the engine is being set up.
  LogCapture log;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Each run opens its own writer, so what the second run knows to be held can only come from
    // the store. The first run imports 3 and holds 0; the second imports 0 and holds 3.
    auto writer = EngineWriter::open(store, "mock");
    SwitchReport report = switch_(records, *writer);
    writer->close();
    EXPECT_TRUE(report.ok()) << (report.failures.empty() ? "" : report.failures.front());
    EXPECT_EQ(report.imported, run == 0 ? 3 : 0);
    EXPECT_EQ(report.already_held, run == 0 ? 0 : 3);
    if (run == 1) {
      EXPECT_THAT(report.lines(), ::testing::Contains(
                                      "not imported: 3 already held here (an earlier run brought them in, or the same "
                                      "text was there), so none was stored twice."));
    }
  }
  // A switch never recalls: no reranker model is readied for it.
  for (const std::string& line : log.messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr("rerank"))) << line;
}

TEST(EngineWriterStoreTest, TheLogIsWrittenOutAsTheWritesGoSoTheClosingFlushHasLittleLeft) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");
  vorna::testing::TempDir dir;
  const std::string store = (dir / "db" / "vorna_memory.db").string();
  auto writer = EngineWriter::open(store, "mock");
  // SQLite keeps its write-ahead log beside the database under the same name with "-wal" added.
  const fs::path log = store + "-wal";
  // Twenty full rounds and three writes more, so the run does not end right on a round and the
  // last few writes are still waiting when the pages are counted.
  constexpr int kWrites = 20 * EngineWriter::WRITES_PER_LOG_WRITE_OUT + 3;
  for (int i = 0; i < kWrites; ++i) {
    writer->remember("memory number " + std::to_string(i) + " of a long switch, with some words to it", "");
  }
  // Counted while the writer is still open: closing empties and removes the log, and there would
  // be nothing left to measure.
  const auto counted = vorna::testing::unwritten_pages(log);
  if (!counted) {
    // `GTEST_SKIP` returns from the test, so the writer is closed first.
    writer->close();
    GTEST_SKIP() << "this kernel does not count a file's unwritten pages";
  }
  const std::int64_t log_pages = static_cast<std::int64_t>(fs::file_size(log) / 4096);
  std::cout << "[log] " << kWrites << " writes: " << log_pages << " pages in the log, " << counted->dirty
            << " not yet handed to the disk, " << counted->writeback << " on their way" << std::endl;
  // What is left unstarted is what the writes since the last start made (a
  // few of the twenty-odd rounds), not the whole log.
  ASSERT_GT(log_pages, 20);
  EXPECT_LT(counted->dirty, log_pages / 4);
  writer->close();
  // SQLite removes the log when the last connection closes after a full checkpoint, so its absence
  // shows that the writes reached the main file.
  EXPECT_FALSE(fs::exists(log));
}

// A long switch keeps the store's log within its mark, however many
// records it writes: the largest the log's file grew to, looked at after
// every write, stays under the mark and one write's worth beside it. Left
// at the daemon's mark (as before), the same run grows the log with the
// records written.
// A run keeps the daemon's mark where the disk has room for four such
// logs, and a quarter of a smaller room (never below the least mark).
TEST(EngineWriterStoreTest, TheLogsMarkForARunFollowsTheRoomBesideTheStore) {
  constexpr std::int64_t MB = 1024 * 1024;
  struct Case {
    std::string name;
    std::optional<std::int64_t> free_bytes;
    std::optional<std::int64_t> pages;
  };
  // The result is a quarter of the free bytes in pages of 4096, and nullopt means the daemon's
  // mark is kept, also when the room is not known. 48 MB gives 50331648 / 4 / 4096 = 3072 pages.
  // Four pages short of four full logs gives exactly one page under the daemon's mark. 64 KB would
  // give 4 pages and is raised to the least mark, as is no room at all.
  const std::vector<Case> cases = {
      {"room not known", std::nullopt, std::nullopt},
      {"room for four of the daemon's logs", 4 * storage::WAL_AUTOCHECKPOINT_PAGES * 4096, std::nullopt},
      {"a large disk", 200'000 * MB, std::nullopt},
      {"48 MB free", 48 * MB, 48 * MB / 4 / 4096},
      {"just under four logs", 4 * storage::WAL_AUTOCHECKPOINT_PAGES * 4096 - 4 * 4096,
       storage::WAL_AUTOCHECKPOINT_PAGES - 1},
      {"almost none", 64 * 1024, EngineWriter::LOG_PAGES_AT_LEAST},
      {"none", 0, EngineWriter::LOG_PAGES_AT_LEAST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EngineWriter::log_pages_for_room(c.free_bytes), c.pages);
  }
}

// Runs the same kind of switch at two lengths under one mark and once without it. The first two
// show that the peak does not follow the number of records; the third is the control, showing that
// such a run really does outgrow the bound when nothing holds the log back.
TEST(EngineWriterStoreTest, ALongSwitchKeepsTheLogWithinItsMarkWhateverItsLength) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");
  constexpr std::int64_t kMark = 200;   // pages
  constexpr std::int64_t kSlack = 100;  // pages one write (a memory and its edges) may add past it
  struct Case {
    std::string name;
    std::optional<std::int64_t> log_pages;
    int memories;  // of four revisions each
    bool bounded;
  };
  const std::vector<Case> cases = {{"kept, a short run", kMark, 150, true},
                                   {"kept, a run four times as long", kMark, 600, true},
                                   {"left at the daemon's mark", std::nullopt, 600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorna::testing::TempDir dir;
    const std::string store = (dir / "db" / "vorna_memory.db").string();
    std::vector<MemoryRecord> records;
    for (int m = 0; m < c.memories; ++m) {
      for (int rev = 0; rev < 4; ++rev) {
        MemoryRecord r;
        r.record_id = "r" + std::to_string(m) + "-" + std::to_string(rev);
        r.text = "memory " + std::to_string(m) + " about the river and the mill, revision " + std::to_string(rev);
        r.source_system = "mem0";
        // Each revision names the one before it, so r0-1 supersedes r0-0 and every memory brings
        // four nodes and three links.
        if (rev > 0) r.supersedes = "r" + std::to_string(m) + "-" + std::to_string(rev - 1);
        records.push_back(std::move(r));
      }
    }
    auto writer = EngineWriter::open(store, "mock", c.log_pages);
    // The log's file after every write of the run.
    class Watched : public MemoryWriter {
     public:
      Watched(MemoryWriter& inner, fs::path log) : _inner(inner), _log(std::move(log)) {}
      // The largest size seen, in bytes. The size at the end would not do, since a log may have
      // been larger in the middle of the run.
      std::uintmax_t peak = 0;
      std::string remember(const std::string& content, const std::string& context) override {
        std::string id = _inner.remember(content, context);
        look();
        return id;
      }
      // The lookups below are passed straight on, so the switch takes the same path through the
      // real writer as it would without the watcher. They do not call `look()`, because the size
      // is sampled after writes.
      bool last_remember_was_held() const override { return _inner.last_remember_was_held(); }
      std::optional<std::string> find_current(const std::string& content) override {
        return _inner.find_current(content);
      }
      std::optional<HeldMemory> find_revision(const std::string& content, const std::string& successor) override {
        return _inner.find_revision(content, successor);
      }
      std::optional<HeldMemory> find_held(const std::string& content) override { return _inner.find_held(content); }
      void expect_contents(const std::vector<std::string>& contents) override { _inner.expect_contents(contents); }
      std::optional<std::string> cannot_tell_held() const override { return _inner.cannot_tell_held(); }
      bool looks_up_content() const override { return _inner.looks_up_content(); }
      bool supersede(const std::string& p, const std::string& s) override {
        const bool linked = _inner.supersede(p, s);
        look();
        return linked;
      }
      bool retract(const std::string& id, const std::string& reason) override {
        const bool done = _inner.retract(id, reason);
        look();
        return done;
      }

     private:
      void look() {
        // The error code form keeps an absent log from throwing; such a look leaves the peak as it
        // was.
        std::error_code ec;
        const auto size = fs::file_size(_log, ec);
        if (!ec) peak = std::max<std::uintmax_t>(peak, size);
      }
      MemoryWriter& _inner;
      fs::path _log;
    } watched(*writer, store + "-wal");
    // The record cap is set to the number of records, 2400 for 600 memories, so the cap cannot
    // shorten the run whose length is being tested.
    const SwitchReport report = switch_(records, watched, false, static_cast<std::int64_t>(records.size()));
    writer->close();
    ASSERT_TRUE(report.ok()) << (report.failures.empty() ? "" : report.failures.front());
    ASSERT_EQ(report.imported, 4 * c.memories);
    // The limits are counted in pages and the file size in bytes, so the store's own page size
    // converts them. The connection is opened after the writer has closed and lives for this one
    // statement.
    const std::int64_t page = sql_as_int(storage::Connection::open(store, 5.0).query_value("PRAGMA page_size").value())
                                  .value_or(4096);
    // With pages of 4096 bytes the bound is (200 + 100) * 4096 = 1228800 bytes. The run without a
    // mark has to pass four times that, a margin wide enough that the two outcomes cannot be
    // confused.
    const auto bound = static_cast<std::uintmax_t>((kMark + kSlack) * page);
    std::cout << "[log] " << records.size() << " records: the log's file reached " << watched.peak / page
              << " pages" << std::endl;
    if (c.bounded) {
      EXPECT_LE(watched.peak, bound);
    } else {
      EXPECT_GT(watched.peak, 4 * bound);
    }
  }
}

// A record of one mem0 memory's chain: `supersedes` names the record it revised.
MemoryRecord revision(const std::string& id, const std::string& text, const std::string& supersedes = "") {
  MemoryRecord r;
  r.record_id = id;
  r.text = text;
  r.source_system = "mem0";
  // An empty name leaves `supersedes` unset, which marks the first record of a chain; an empty
  // string stored there would be a link to a record with no id.
  if (!supersedes.empty()) r.supersedes = supersedes;
  return r;
}

// The daemon's side of the wire, in this process: each verb goes to an
// engine over the store as the wire server hands it on, and the answers are
// read as the program's client reads them.
class EngineWireClient : public WireClient {
 public:
  // Constructing the client creates the engine, and `connect()` initializes it. A test that builds
  // the client by hand must therefore call `connect()` before handing it to a `WireWriter`.
  explicit EngineWireClient(const std::string& store) : _engine(store, "mock") {}
  // Counts the page requests, so a test can tell how many round trips a lookup cost.
  std::int64_t pages = 0;
  // The engine is closed here and not in a `close()` override, so the store is released when the
  // owning writer is destroyed. Tests that open the same store again destroy the writer first.
  ~EngineWireClient() override { _engine.close(); }
  void connect() override { _engine.initialize(); }
  // Sent as a batch of one, with the context left out. The batch reports trouble per item, so a
  // non-null `error` on the item is turned into the `WriteFailed` that a refused single write
  // would be.
  WireResult remember(const std::string& content, const std::string&, const std::string& origin) override {
    const Json answer = _engine.sdk_remember_batch(Json::array({Json{{"content", content}, {"origin", origin}}}));
    const Json& item = answer.at("items").at(0);
    if (!item.at("error").is_null()) throw WriteFailed("remember: " + item.at("error").get<std::string>());
    // The engine's `deduped` becomes the result's `held`: the content was already in the store and
    // the id is that of the existing memory.
    return WireResult{item.at("node_id").get<std::string>(), false, item.at("deduped").get<bool>()};
  }
  // Stores the memory as retracted in one request, so no separate retraction has to follow. The
  // state handed back is read from the answer, not assumed from what was asked.
  WireResult remember_retracted(const std::string& content, const std::string&, const std::string& origin) override {
    const Json answer = _engine.sdk_remember_batch(
        Json::array({Json{{"content", content}, {"origin", origin}, {"state", "retracted"}}}));
    const Json& item = answer.at("items").at(0);
    if (!item.at("error").is_null()) throw WriteFailed("remember: " + item.at("error").get<std::string>());
    return WireResult{item.at("node_id").get<std::string>(), false, item.at("deduped").get<bool>(),
                      item.at("state").get<std::string>()};
  }
  WireResult supersede(const std::string& p, const std::string& s) override {
    const Json answer = _engine.sdk_supersede(p, s);
    // An error answer has no `linked` key, and the default turns that into a plain "not linked".
    return WireResult{std::nullopt, answer.value("linked", false), false};
  }
  WireResult retract(const std::string& id, const std::string& reason) override {
    const Json answer = _engine.sdk_retract(id, reason);
    // An error gives an empty result without a node id, which the writer reports as false. On
    // success the id is echoed back, and `held` says whether the memory had been retracted before
    // this call.
    if (answer.contains("error")) return WireResult{};
    return WireResult{id, false, answer.at("previous_state") == "retracted"};
  }
  std::optional<WireNode> show(const std::string& id) override {
    const Json answer = _engine.sdk_show(id);
    if (answer.contains("error")) return std::nullopt;
    return WireNode{answer.at("id"),    answer.at("content"), answer.at("supersedes"), answer.at("superseded_by"),
                    answer.at("state"), answer.at("domain")};
  }
  std::optional<WirePage> page(const std::string& state, const std::string& cursor, std::size_t limit) override {
    ++pages;
    const Json answer = _engine.sdk_nodes(state, limit, cursor);
    // An answer counts as a page only if it echoes the state asked for and has a `next_cursor`
    // key, even a null one. Without these the listing is not paged, and nullopt tells the writer
    // that it cannot rely on it.
    if (answer.value("filter_type", Json()) != state || !answer.contains("next_cursor")) return std::nullopt;
    WirePage page;
    for (const Json& entry : answer.at("nodes")) {
      // Listing entries carry no links, so the two link fields stay empty; `show` is the call that
      // fills them.
      page.nodes.push_back({entry.at("node_id"), entry.at("content"), "", "", entry.at("state"), entry.at("domain")});
    }
    // A null cursor marks the last page and leaves `next_cursor` unset, which is what ends the
    // reader's loop.
    if (answer.at("next_cursor").is_string()) page.next_cursor = answer.at("next_cursor").get<std::string>();
    return page;
  }

 private:
  server::VornaEngine _engine;
};

TEST(WireWriterTest, HeldAnswersAndRevisionsAreReadFromTheClient) {
  std::vector<std::string> calls;
  auto owned = std::make_unique<FakeClient>(&calls);
  // Taken before the pointer is moved. The move hands over ownership but not the object's place in
  // memory, so the reference stays good while the writer lives.
  FakeClient& client = *owned;
  WireWriter writer(std::move(owned));
  // This client offers no lookups, so the writer says it cannot look up content and answers
  // nullopt for a current memory. Whether a text was held is then known from the answer to
  // `remember`.
  EXPECT_FALSE(writer.looks_up_content());
  EXPECT_EQ(writer.find_current("anything"), std::nullopt);
  client.answer = WireResult{"n1", false, true};
  writer.remember("held text", "ctx");
  EXPECT_TRUE(writer.last_remember_was_held());
  client.answer.held = false;
  writer.remember("new text", "ctx");
  EXPECT_FALSE(writer.last_remember_was_held());
  client.throws = true;
  EXPECT_THROW(writer.remember("x", "ctx"), StateError);
  // A `remember` that throws must not leave the flag claiming a held memory, or the caller would
  // count a lost write as already stored.
  EXPECT_FALSE(writer.last_remember_was_held());
  // Without a way to read memories back, no revision is found.
  EXPECT_EQ(writer.find_revision("old text", "n2"), std::nullopt);
}

// A daemon's retracted and historical memories as its wire pages them:
// `page_entries` a page, the cursor the place of the next, and each memory
// in full through show.
class ListingClient : public FakeClient {
 public:
  // The listings by state name, such as "retracted" or "historical". A state with no entry reads
  // as an empty listing.
  std::optional<std::map<std::string, std::vector<WireNode>>> listings;  // nothing: an older daemon
  std::map<std::string, WireNode> nodes;
  std::vector<std::string> shown;
  std::vector<std::string> asked;  // "state@cursor" of each page
  bool page_fails = false;
  // Passes the address of a member that is constructed after the base. That works because the base
  // constructor only stores the pointer.
  ListingClient() : FakeClient(&_calls) {}
  // The cursor is the index of the next entry as text. With five entries and a limit of 2 the
  // cursors go "", "2", "4": 0 + 2 and 2 + 2 are below 5, while 4 + 2 is not, so the third page
  // carries no cursor. The request is noted before a failure is thrown.
  std::optional<WirePage> page(const std::string& state, const std::string& cursor, std::size_t limit) override {
    asked.push_back(state + "@" + cursor);
    if (page_fails) throw StateError("no answer from the engine");
    if (!listings) return std::nullopt;
    const std::vector<WireNode>& all = (*listings)[state];
    const std::size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    WirePage out;
    for (std::size_t i = from; i < all.size() && i < from + limit; ++i) out.nodes.push_back(all[i]);
    if (from + limit < all.size()) out.next_cursor = std::to_string(from + limit);
    return out;
  }
  std::optional<WireNode> show(const std::string& id) override {
    shown.push_back(id);
    auto it = nodes.find(id);
    return it == nodes.end() ? std::nullopt : std::optional<WireNode>(it->second);
  }

 private:
  std::vector<std::string> _calls;
};

TEST(WireWriterTest, AMemoryHeldNotCurrentIsFoundThroughThePagedListings) {
  const WireNode withdrawn{"r1", "Alice likes tea", "", "", "retracted", {}};
  const WireNode superseded{"h1", "Alice likes tea", "", "", "historical", {}};
  const WireNode other{"r2", "Bob keeps bees", "", "", "retracted", {}};
  using Listings = std::map<std::string, std::vector<WireNode>>;
  struct Case {
    std::string name;
    std::optional<Listings> listings;
    std::vector<WireNode> shown_nodes;
    std::string content;
    std::optional<HeldMemory> found;
    bool can_tell;
  };
  // What counts as held: surrounding whitespace is ignored, a memory under a domain is no match,
  // and a retracted one wins over a superseded one. A listed content of "[ENCRYPTED]" makes the
  // writer fetch the memory through `show` and compare that text. Without listings nothing is
  // found, but the writer also says that it cannot tell, so the caller does not mistake this for
  // an absent memory.
  const std::vector<Case> cases = {
      {"retracted, on the last of three pages", Listings{{"retracted", {other, other, other, other, withdrawn}}}, {},
       "  Alice likes tea\n", HeldMemory{"r1", true}, true},
      {"superseded", Listings{{"historical", {superseded}}}, {}, "Alice likes tea", HeldMemory{"h1", false}, true},
      {"retracted before superseded", Listings{{"retracted", {withdrawn}}, {"historical", {superseded}}}, {},
       "Alice likes tea", HeldMemory{"r1", true}, true},
      {"another content", Listings{{"retracted", {other}}}, {}, "Alice likes tea", std::nullopt, true},
      {"held under a domain", Listings{{"retracted", {{"r1", "Alice likes tea", "", "", "retracted", {"drinks"}}}}},
       {}, "Alice likes tea", std::nullopt, true},
      {"a content the page could not read", Listings{{"retracted", {{"r1", "[ENCRYPTED]", "", "", "retracted", {}}}}},
       {withdrawn}, "Alice likes tea", HeldMemory{"r1", true}, true},
      {"an older daemon", std::nullopt, {withdrawn}, "Alice likes tea", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<ListingClient>();
    ListingClient& client = *owned;
    client.listings = c.listings;
    for (const WireNode& node : c.shown_nodes) client.nodes[node.id] = node;
    // Pages of two, so the five retracted entries of the first row take three requests and the
    // match sits alone on the last.
    WireWriter writer(std::move(owned), "user", 2);
    // The contents are announced before anything is looked up, so that one pass over the listings
    // can serve all of them. "Carol sings" is in no listing and checks the plain negative answer.
    writer.expect_contents({c.content, "Carol sings"});
    EXPECT_EQ(writer.find_held(c.content), c.found);
    EXPECT_EQ(writer.find_held("Carol sings"), std::nullopt);
    EXPECT_EQ(writer.cannot_tell_held().has_value(), !c.can_tell);
    // Asked again, the run reads no page and no memory again.
    const std::size_t pages = client.asked.size();
    // The counts are taken after the first round of lookups; equal counts afterwards show that the
    // second answer came from what the writer had kept.
    const std::size_t shows = client.shown.size();
    EXPECT_EQ(writer.find_held(c.content), c.found);
    EXPECT_EQ(client.asked.size(), pages);
    EXPECT_EQ(client.shown.size(), shows);
    // Just the row with the unreadable content needs a memory in full. For the others the listing
    // itself is enough, which keeps a long list from costing a request per memory.
    EXPECT_LE(shows, 1u);
  }

  // A page that fails leaves the writer unable to tell, and says why.
  auto failing = std::make_unique<ListingClient>();
  failing->page_fails = true;
  WireWriter writer(std::move(failing));
  writer.expect_contents({"Alice likes tea"});
  // The failed request did not escape from `expect_contents`. The writer keeps the reason, naming
  // the listing it was reading and putting the client's message in brackets.
  EXPECT_EQ(writer.cannot_tell_held(),
            "the daemon's listing of its retracted memories failed (no answer from the engine)");
}

// The engine's paged listing read through the wire writer in pages of 3:
// every retracted memory is found once, and a listing without a cursor
// answers as it always did.
TEST(WireWriterTest, TheEnginesListingComesInPagesOfTheSizeAsked) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");
  env.set("VORNA_RERANK", "0");
  vorna::testing::TempDir dir;
  const std::string store = (dir / "db" / "vorna_memory.db").string();
  fs::create_directories(dir / "db");
  std::vector<std::string> contents;
  {
    server::VornaEngine engine(store, "mock");
    engine.initialize();
    // Of the twenty memories the even numbers are withdrawn: 0, 2 and so on up to 18, ten in all.
    // The odd ones stay current and must not turn up in the retracted listing.
    for (int i = 0; i < 20; ++i) {
      const std::string content = "memory number " + std::to_string(i) + " that the user withdrew";
      const Json answer = engine.remember(content);
      if (i % 2 == 0) {
        ASSERT_FALSE(engine.retract(answer.at("node_id").get<std::string>()).contains("error"));
        contents.push_back(content);
      }
    }
    // A null cursor asks for the whole listing: it has a total but neither a cursor nor the
    // contents. An empty string, in contrast, asks for the first page.
    const Json whole = engine.sdk_nodes("retracted", 100, nullptr);
    EXPECT_EQ(whole.at("total"), 10);
    EXPECT_FALSE(whole.contains("next_cursor"));
    EXPECT_FALSE(whole.at("nodes").at(0).contains("content"));
    // A cursor pages the state listings only; a made-up one is refused.
    EXPECT_EQ(engine.sdk_nodes("all", 5, "").at("error_type"), "backend_error");
    EXPECT_EQ(engine.sdk_nodes("retracted", 5, "x7").at("error_type"), "backend_error");
    // Closed before the wire client below puts its own engine on the same store.
    engine.close();
  }
  auto owned = std::make_unique<EngineWireClient>(store);
  EngineWireClient& client = *owned;
  client.connect();
  WireWriter writer(std::move(owned), "user", 3);
  std::vector<std::string> asked = contents;
  asked.push_back("memory number 1 that the user withdrew");  // current: not found here
  writer.expect_contents(asked);
  EXPECT_EQ(writer.cannot_tell_held(), std::nullopt);
  // Collects the distinct ids. Equal sizes show that no two contents were matched to the same
  // memory, which a check of each lookup alone would not reveal.
  std::set<std::string> ids;
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    const std::optional<HeldMemory> found = writer.find_held(content);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->retracted);
    ids.insert(found->id);
  }
  EXPECT_EQ(ids.size(), contents.size());
  EXPECT_EQ(writer.find_held(asked.back()), std::nullopt);
  // Four pages of retracted memories (3 + 3 + 3 + 1), one empty historical.
  EXPECT_EQ(client.pages, 5);
  // Comes after the page count is read, since `client` refers to an object the writer owns.
  writer.close();
}

// Runs two switches into one store and judges the second: what the first stored is counted as
// held, links already made are not made again, and a new revision is attached to the memory held
// from before.
TEST(EngineWriterStoreTest, ARerunStoresNoRevisionTwiceWhetherOrNotTheChainGrew) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");
  env.set("VORNA_RERANK", "0");
  const MemoryRecord oslo = revision("1", "Bob lives in Oslo");
  const MemoryRecord bergen = revision("2", "Bob lives in Bergen", "1");
  const MemoryRecord tromso = revision("3", "Bob lives in Tromso", "2");
  const MemoryRecord cat = revision("4", "Bob has a grey cat");
  struct Counts {
    std::int64_t imported, already_held, superseded;
  };
  struct Case {
    std::string name;
    std::vector<MemoryRecord> first, second;
    Counts counts;  // of the second run
    // Each content's successor's content after both runs ("" for a current one).
    std::map<std::string, std::string> successor_of;
  };
  // Counts are imported, already held, superseded. When the chain grew, the second run stores
  // Tromso (1), finds Oslo, Bergen and the cat (3) and adds the link from Bergen to Tromso (1).
  // The Oslo to Bergen link exists already and is not counted again.
  const Case cases[] = {
      {"the same chain twice", {oslo, bergen}, {oslo, bergen}, {0, 2, 0},
       {{oslo.text, bergen.text}, {bergen.text, ""}}},
      {"the same three revisions twice", {oslo, bergen, tromso}, {oslo, bergen, tromso}, {0, 3, 0},
       {{oslo.text, bergen.text}, {bergen.text, tromso.text}, {tromso.text, ""}}},
      {"the chain grew by a revision", {oslo, bergen, cat}, {oslo, bergen, tromso, cat}, {1, 3, 1},
       {{oslo.text, bergen.text}, {bergen.text, tromso.text}, {tromso.text, ""}, {cat.text, ""}}},
      {"a lone memory gained a revision", {oslo}, {oslo, bergen}, {1, 1, 1},
       {{oslo.text, bergen.text}, {bergen.text, ""}}},
  };
  // Each case runs against the store directly and over the wire, because the two writers find held
  // memories in different ways and must end with the same graph and the same counts.
  for (const bool wire : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (wire ? " over the wire" : " into the store"));
    vorna::testing::TempDir dir;
    const std::string store = (dir / "db" / "vorna_memory.db").string();
    SwitchReport report;
    for (const auto* records : {&c.first, &c.second}) {
      std::unique_ptr<MemoryWriter> writer;
      if (wire) {
        fs::create_directories(dir / "db");
        auto client = std::make_unique<EngineWireClient>(store);
        client->connect();
        writer = std::make_unique<WireWriter>(std::move(client));
      } else {
        writer = EngineWriter::open(store, "mock");
      }
      // Overwritten by the second run, so the counts below are those of the rerun. The first run
      // is checked just for having no failures.
      report = switch_(*records, *writer);
      writer->close();
      // Destroying the writer also destroys a wire client, and with it the engine that still has
      // the store open. The next run and the reading engine need it released.
      writer.reset();
      ASSERT_TRUE(report.ok()) << report.failures.front();
    }
    EXPECT_EQ(report.imported, c.counts.imported);
    EXPECT_EQ(report.already_held, c.counts.already_held);
    EXPECT_EQ(report.superseded, c.counts.superseded);

    server::VornaEngine engine(store, "mock");
    engine.initialize();
    std::map<std::string, std::vector<core::MemoryGraph::NodePtr>> by_content;
    {
      core::MemoryGraph& graph = engine.graph();
      // The graph's own mutex is held for the whole walk, as the list of ids and the nodes they
      // lead to have to agree.
      std::unique_lock guard(graph.access_mutex());
      for (const std::string& id : graph.node_ids()) {
        core::MemoryGraph::NodePtr node = graph.get_node(id);
        by_content[node->content].push_back(node);
      }
    }
    // The number of different contents must match as well; checking the expected ones alone would
    // let an extra memory pass unseen.
    EXPECT_EQ(by_content.size(), c.successor_of.size());
    for (const auto& [content, successor] : c.successor_of) {
      SCOPED_TRACE(content);
      EXPECT_EQ(by_content[content].size(), 1u);
      // Without exactly one node there is no single one to examine, and `front()` on an empty list
      // would be undefined.
      if (by_content[content].size() != 1) continue;
      const auto& node = by_content[content].front();
      if (successor.empty()) {
        EXPECT_EQ(node->state, core::NodeState::ACTIVE);
        EXPECT_FALSE(node->superseded_by.has_value());
      } else {
        EXPECT_EQ(node->state, core::NodeState::HISTORICAL);
        if (by_content[successor].size() == 1) {
          EXPECT_EQ(node->superseded_by, by_content[successor].front()->id);
        }
      }
    }
    engine.close();
  }
}

// A record the source marks deleted.
MemoryRecord deleted_revision(const std::string& id, const std::string& text, const std::string& supersedes = "") {
  MemoryRecord r = revision(id, text, supersedes);
  r.deleted = true;
  // A deletion without text is marked as a delete event; it ends up in the store as a note about
  // the deletion. A deleted record that still has its text keeps it, and its event is left as it
  // was.
  if (text.empty()) r.event = "delete";
  return r;
}

// Writes through `inner` until the first retraction of its own, which an
// interrupt stops: a run cut off after its first link made a deleted
// memory history.
class InterruptedBeforeRetracting : public MemoryWriter {
 public:
  // Holds a reference, so the real writer stays open after the interrupt and the caller closes it.
  explicit InterruptedBeforeRetracting(MemoryWriter& inner) : _inner(inner) {}
  std::string remember(const std::string& content, const std::string& context) override {
    return _inner.remember(content, context);
  }
  std::string remember_retracted(const std::string& content, const std::string& context) override {
    return _inner.remember_retracted(content, context);
  }
  bool last_remember_was_held() const override { return _inner.last_remember_was_held(); }
  // Passed on together with `remember_retracted`, so the switch learns from the real writer
  // whether the last memory was stored as retracted and behaves as it would uncut.
  bool last_remember_retracted() const override { return _inner.last_remember_retracted(); }
  void expect_contents(const std::vector<std::string>& contents) override { _inner.expect_contents(contents); }
  std::optional<std::string> find_current(const std::string& content) override { return _inner.find_current(content); }
  std::optional<HeldMemory> find_revision(const std::string& content, const std::string& successor_id) override {
    return _inner.find_revision(content, successor_id);
  }
  std::optional<HeldMemory> find_held(const std::string& content) override { return _inner.find_held(content); }
  bool looks_up_content() const override { return _inner.looks_up_content(); }
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    return _inner.supersede(predecessor_id, successor_id);
  }
  // Thrown before the real writer is reached, so the store keeps the memories and the link made so
  // far but not this retraction.
  bool retract(const std::string&, const std::string&) override { throw InterruptedError(2); }

 private:
  MemoryWriter& _inner;
};

// Repeats switches that include deleted memories, after a whole, a capped or an interrupted first
// run. Whatever the first run left behind, the second must end with each content stored once and
// in the right state.
TEST(EngineWriterStoreTest, ARerunWithTheDeletedStoresNoRetractedMemoryTwice) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv env;
  env.set("VORNA_ALLOW_PLAINTEXT", "1");
  env.set("VORNA_RERANK", "0");
  const MemoryRecord tea = revision("1", "Alice likes tea");
  const MemoryRecord coffee = revision("2", "Alice likes coffee", "1");
  const MemoryRecord gone = deleted_revision("3", "", "2");
  // The text stored in place of a deletion that came without one. It contains the record's id,
  // which keeps the notes of two deletions apart and lets a rerun recognize its own.
  const std::string gone_text = "[deleted in mem0] the source recorded that memory 3 was deleted and did not keep its text";
  const MemoryRecord chess = revision("5", "Carol plays chess");
  const MemoryRecord chess_gone = deleted_revision("6", "", "5");
  const std::string chess_gone_text =
      "[deleted in mem0] the source recorded that memory 6 was deleted and did not keep its text";
  const MemoryRecord bees = revision("7", "Dave keeps bees");
  const MemoryRecord short_gone = deleted_revision("8", "cat: no");  // too short for a content fingerprint
  struct Counts {
    std::int64_t imported, already_held, superseded, retracted;
  };
  struct Case {
    std::string name;
    std::vector<MemoryRecord> records;
    std::int64_t first_cap;         // the first run's record cap
    bool first_interrupted;         // the first run stops before its retractions
    Counts counts;                  // of the second run, over every record
    std::map<std::string, bool> retracted;  // each content held once after both runs, retracted or not
  };
  const std::map<std::string, bool> chain_after = {{tea.text, true}, {coffee.text, true}, {gone_text, true}};
  // Counts are imported, already held, superseded, retracted. In the capped case the first run
  // takes two records, so the second stores the deletion note (1), holds tea and coffee (2) and
  // links coffee to the note (1). In the interrupted case all three texts were stored before the
  // cut, so nothing is imported and one link remains to be made.
  const Case cases[] = {
      {"an add, an update and a delete twice", {tea, coffee, gone}, 3, false, {0, 3, 0, 0}, chain_after},
      {"a deletion between two adds twice",
       {chess, chess_gone, bees},
       3,
       false,
       {0, 3, 0, 0},
       {{chess.text, true}, {chess_gone_text, true}, {bees.text, false}}},
      {"a short memory deleted, twice", {short_gone}, 1, false, {0, 1, 0, 0}, {{short_gone.text, true}}},
      // The link to the new top ends the held revision's retraction, which
      // is made again.
      {"a capped run, then a whole one", {tea, coffee, gone}, 2, false, {1, 2, 1, 2}, chain_after},
      // The held revision the first link made history is retracted again,
      // and so is the one the second link makes history.
      {"a run stopped after its first link, then a whole one", {tea, coffee, gone}, 3, true, {0, 3, 1, 2},
       chain_after},
  };
  for (const bool wire : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (wire ? " over the wire" : " into the store"));
    vorna::testing::TempDir dir;
    const std::string store = (dir / "db" / "vorna_memory.db").string();
    SwitchReport report;
    for (const bool first : {true, false}) {
      std::unique_ptr<MemoryWriter> writer;
      if (wire) {
        fs::create_directories(dir / "db");
        auto client = std::make_unique<EngineWireClient>(store);
        client->connect();
        writer = std::make_unique<WireWriter>(std::move(client));
      } else {
        writer = EngineWriter::open(store, "mock");
      }
      if (first && c.first_interrupted) {
        InterruptedBeforeRetracting cut(*writer);
        // The interrupt must come out of `switch_` and not be counted as one failed record, or the
        // run would go on after the user stopped it. `report` is not assigned on this path.
        EXPECT_THROW(switch_(c.records, cut, true), InterruptedError);
      } else {
        // The first run gets the row's cap; the second gets the default one and so sees all the
        // records.
        report = switch_(c.records, *writer, true, first ? c.first_cap : DEFAULT_MAX_RECORDS);
      }
      // Done after an interrupted run too, so the next run starts from a store that was closed in
      // order.
      writer->close();
      writer.reset();
      ASSERT_TRUE(report.ok()) << report.failures.front();
    }
    EXPECT_EQ(report.imported, c.counts.imported);
    EXPECT_EQ(report.already_held, c.counts.already_held);
    EXPECT_EQ(report.superseded, c.counts.superseded);
    EXPECT_EQ(report.retracted, c.counts.retracted);

    server::VornaEngine engine(store, "mock");
    engine.initialize();
    std::map<std::string, std::vector<core::NodeState>> states;
    {
      core::MemoryGraph& graph = engine.graph();
      std::unique_lock guard(graph.access_mutex());
      for (const std::string& id : graph.node_ids()) {
        core::MemoryGraph::NodePtr node = graph.get_node(id);
        states[node->content].push_back(node->state);
      }
    }
    EXPECT_EQ(states.size(), c.retracted.size());
    for (const auto& [content, retracted] : c.retracted) {
      SCOPED_TRACE(content);
      ASSERT_EQ(states[content].size(), 1u);
      // Compares two booleans, so it fails both when a deleted memory is still live and when a
      // live one was retracted.
      EXPECT_EQ(states[content].front() == core::NodeState::RETRACTED, retracted);
    }
    engine.close();
  }
}

TEST(EngineWriterStoreTest, ARefusedOpenLeavesNoFolderItMade) {
  vorna::testing::CleanKeyEnv clean;
  vorna::testing::TempDir dir;
  // Neither a passphrase nor the plaintext opt-in: a new store is refused.
  const fs::path store = dir / "data" / "db" / "vorna_memory.db";
  EXPECT_THROW(EngineWriter::open(store.string(), "mock"), StateError);
  EXPECT_FALSE(fs::exists(dir / "data"));
  // A folder that was there stays.
  fs::create_directories(dir / "kept");
  EXPECT_THROW(EngineWriter::open((dir / "kept" / "db" / "vorna_memory.db").string(), "mock"), StateError);
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_FALSE(fs::exists(dir / "kept" / "db"));
}

TEST(EngineWriterStoreTest, AStoreThatCannotBeReadIsRefusedUntouched) {
  vorna::testing::CleanKeyEnv clean;
  vorna::testing::TempDir dir;
  const fs::path store = dir / "not_a_store.db";
  // A full 4096 bytes with no SQLite header, so the file exists and has content but cannot be
  // opened as a database.
  vorna::testing::write_file(store, std::string(4096, 'z'));
  // Neither a first boot nor plaintext over bytes it cannot read: either
  // could write over a key hierarchy it did not see.
  for (const char* setting : {"VORNA_STORAGE_PASSWORD", "VORNA_ALLOW_PLAINTEXT"}) {
    SCOPED_TRACE(setting);
    // Scoped to one pass of the loop, so the two settings are tried separately and never together.
    ScopedEnv env;
    env.set(setting, std::string(setting) == "VORNA_ALLOW_PLAINTEXT" ? "1" : "correct horse battery");
    EXPECT_ANY_THROW(EngineWriter::open(store.string(), "mock"));
    // The bytes are compared in full, since a refused open must not have written as much as a
    // header. The lock check after it shows that the failed open gave the store's lock back, so
    // another process can still use the file.
    EXPECT_EQ(vorna::testing::read_file(store), std::string(4096, 'z'));
    EXPECT_FALSE(StoreLock::is_held(store));
  }
}

TEST(EngineWriterStoreTest, AnEncryptedStoreIsUnlockedAndStaysEncrypted) {
  vorna::testing::CleanKeyEnv clean;
  vorna::testing::TempDir dir;
  const std::string store = (dir / "db" / "vorna_memory.db").string();
  MemoryRecord r;
  r.record_id = "1";
  r.text = "Carol prefers window seats";
  r.source_system = "supermemory";
  {
    ScopedEnv env;
    env.set("VORNA_STORAGE_PASSWORD", "correct horse battery");
    auto first = server::open_server_storage(store);  // first boot: the store is encrypted from here on
    // Creates the store and closes it again, so the writer below meets an existing encrypted store
    // and has to unlock it.
    server::VornaEngine(store, "mock", first).close();

    auto writer = EngineWriter::open(store, "mock");
    SwitchReport report = switch_({r}, *writer);
    writer->close();
    EXPECT_TRUE(report.ok()) << (report.failures.empty() ? "" : report.failures.front());
    EXPECT_EQ(report.imported, 1);

    server::VornaEngine engine(store, "mock", server::open_server_storage(store));
    EXPECT_EQ(engine.search("window seats")["total_matches"], 1);
    engine.close();
    // Looks for the plain text in the raw bytes of both files, because recent writes may still be
    // in the log and not yet in the main file. The log may be gone after the close, and is then
    // passed over.
    for (const char* suffix : {"", "-wal"}) {
      if (!fs::exists(store + suffix)) continue;
      EXPECT_EQ(vorna::testing::read_file(store + suffix).find("window seats"), std::string::npos) << suffix;
    }

    // The right passphrase is still set at this point, and the open fails all the same: a recovery
    // key that does not fit is reported and not silently passed over.
    env.set("VORNA_RECOVERY_KEY", "ABCD");
    EXPECT_THROW(EngineWriter::open(store, "mock"), storage::StorageEncryptionError);
  }
  // No passphrase: refused before anything is written.
  const std::string before = vorna::testing::read_file(store);
  EXPECT_THROW(EngineWriter::open(store, "mock"), storage::StorageEncryptionError);
  EXPECT_EQ(vorna::testing::read_file(store), before);
}

// The mock's vectors under the real model's name: what a daemon with the
// model installed would embed with, without loading one.
struct StandInModel {
  // Supplies the vectors and their dimension. The type needs no base class, since
  // `EmbeddingProvider` takes any object with these methods.
  embeddings::MockEmbeddingProvider mock;
  int dimension() const { return mock.dimension(); }
  // The one thing that differs from the mock: the engine sees the name of the real default model
  // and treats the vectors as that model's.
  std::string model_name() const { return std::string(embeddings::SentenceTransformersProvider::DEFAULT_MODEL); }
  embeddings::Embedding embed(const std::string& text) const { return mock.embed(text); }
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) const {
    return mock.embed_batch(texts);
  }
};

TEST(EngineWriterStoreTest, WithoutAModelTheMemoriesLandAndWaitForTheirVectors) {
  vorna::testing::CleanKeyEnv clean;
  ScopedEnv key("VORNA_STORAGE_PASSWORD", "correct horse battery");
  vorna::testing::TempDir dir;
  const std::string store = (dir / "db" / "vorna_memory.db").string();
  std::vector<MemoryRecord> records;
  for (const char* text : {"Dana keeps bees", "Dana keeps two hives", "Eli plays the cello"}) {
    MemoryRecord r;
    r.record_id = std::to_string(records.size() + 1);
    r.text = text;
    r.source_system = "mem0";
    // True for the second record, as the size is read before the push; it revises the record with
    // id "1".
    if (records.size() == 1) r.supersedes = "1";
    records.push_back(std::move(r));
  }
  {
    // No model can be loaded: the worker program ends before it is ready.
    ScopedEnv env("VORNA_EMBED_WORKER", "/bin/false");
    // No embedder is named here, unlike in the other tests, so the default one is tried and its
    // failure is met. The open succeeds regardless, and `embedding_deferred()` holds the reason.
    auto writer = EngineWriter::open(store);
    ASSERT_TRUE(writer->embedding_deferred().has_value());
    EXPECT_THAT(*writer->embedding_deferred(), HasSubstr("Embedding subprocess failed to start"));
    SwitchReport report = switch_(records, *writer);
    writer->close();
    EXPECT_TRUE(report.ok()) << (report.failures.empty() ? "" : report.failures.front());
    EXPECT_EQ(report.imported, 3);
    EXPECT_EQ(report.superseded, 1);
  }

  // The next start embeds them, and recall finds them.
  server::EngineCollaborators collaborators;
  collaborators.provider = [] { return embeddings::EmbeddingProvider(std::make_shared<StandInModel>()); };
  server::VornaEngine engine(store, "sentence-transformers", server::open_server_storage(store), collaborators);
  engine.initialize();
  // Zero before the backfill proves that the memories were stored without vectors, so the three
  // counted later were made here.
  EXPECT_EQ(engine.status()["embedded_count"], 0);
  engine.start_embedding_backfill();
  // The backfill runs apart from this thread, so the count is reliable only after the wait. All
  // three memories get a vector, the superseded one included.
  engine.wait_embedding_backfill();
  EXPECT_EQ(engine.status()["embedded_count"], 3);
  // The query is the memory's exact text, so its vector should be the closest and the memory is
  // expected in first place.
  Json found = engine.recall("Eli plays the cello", 3);
  ASSERT_FALSE(found["nodes"].empty()) << found.dump();
  EXPECT_EQ(found["nodes"][0]["content"], "Eli plays the cello");
  engine.close();

  // With a model, nothing is deferred.
  auto writer = EngineWriter::open((dir / "other" / "vorna_memory.db").string(), "mock");
  EXPECT_EQ(writer->embedding_deferred(), std::nullopt);
  writer->close();
}

}  // namespace
}  // namespace vorna::interchange
