/*
 * Exercises the JSON store through its public interface and checks the results in three places:
 * the live backend, the raw file, and a second backend opened on the same path. The fixture gives
 * each test its own directory and a clock that moves only when told to, so timestamps can be
 * compared exactly and an unexpected write shows up as a changed last_modified. Damaged files are
 * written by hand before a backend opens them. The last test forks real writer processes and kills
 * them, using the default clock.
 */
#include "vorna/storage/json_backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using core::MemoryEdge;
using vorna::testing::read_file;
using vorna::testing::TempDir;
using vorna::testing::write_file;

NodePtr make_node(const std::string& id, const std::string& content) {
  return core::get_node_class().create({{"id", id}, {"content", content}, {"state", "active"}});
}

EdgePtr make_edge(const std::string& id, const std::string& source, const std::string& target) {
  auto edge = std::make_shared<MemoryEdge>(source, target);
  // The constructor takes only the two ends; the id is overwritten so that tests can name the edge
  // they expect.
  edge->id = id;
  return edge;
}

// Ids come back in the store's own order, unsorted, so comparisons against this list check
// ordering as well as membership.
std::vector<std::string> node_ids(JSONBackend& b) {
  std::vector<std::string> out;
  for (const auto& n : b.load_all_nodes()) out.push_back(n->id);
  return out;
}

std::vector<std::string> edge_ids(const std::vector<EdgePtr>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e->id);
  return out;
}

// Shared setup for the single-process tests. No backend is created here, because many tests must
// prepare the file or move the clock before the constructor reads either.
class JSONBackendTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeClock clock{Timestamp::from_micros(1767225600000000)};  // 2026-01-01T00:00:00Z
  // Built from `dir`, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path store = dir / "store.json";

  // Parses the file afresh on each call, so it shows what reached the disk and not what a backend
  // holds in memory.
  Json file_json() { return json_parse(read_file(store)); }
  std::string last_modified_in_file() { return file_json()["metadata"]["last_modified"]; }
};

TEST_F(JSONBackendTest, ANewStoreWritesNothingUntilItChanges) {
  JSONBackend b(dir / "a/b/store.json", &clock);
  EXPECT_EQ(b.count_nodes(), 0);
  auto meta = b.get_metadata();
  EXPECT_EQ(meta.backend_type, "json");
  EXPECT_EQ(meta.created_at, clock.now());
  EXPECT_EQ(meta.last_modified, std::nullopt);
  EXPECT_EQ(meta.version, "1.0.0");
  // Nothing has changed, so the dirty flag is clear and close() must not write; even the missing
  // parent directories stay uncreated.
  b.close();
  EXPECT_FALSE(fs::exists(dir / "a"));

  clock.advance(2.5);
  b.save_node(make_node("n", "first"));
  EXPECT_TRUE(fs::exists(dir / "a/b/store.json"));
  // Masked with perms::all and compared for equality, so an extra group or other bit fails the
  // test, not just a missing owner bit.
  EXPECT_EQ(fs::status(dir / "a/b/store.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(b.get_metadata().last_modified, clock.now());
}

TEST_F(JSONBackendTest, WritesTheFileLayoutExactly) {
  JSONBackend b(store, &clock);
  // A quarter of a second separates the two times: last_modified gains the fraction .250000, while
  // created_at stays on the whole second and is printed without one.
  clock.advance(0.25);
  b.flush();
  EXPECT_EQ(read_file(store),
            "{\n"
            "  \"metadata\": {\n"
            "    \"created_at\": \"2026-01-01T00:00:00+00:00\",\n"
            "    \"last_modified\": \"2026-01-01T00:00:00.250000+00:00\",\n"
            "    \"schema_version\": \"1.0.0\",\n"
            "    \"node_count\": 0,\n"
            "    \"edge_count\": 0\n"
            "  },\n"
            "  \"nodes\": [],\n"
            "  \"edges\": []\n"
            "}");
}

TEST_F(JSONBackendTest, NonAsciiIsEscapedAndReadsBackEqual) {
  {
    JSONBackend b(store, &clock);
    b.save_node(make_node("n", "Gr\u00fc\u00dfe \U0001F30D"));
  }
  const std::string text = read_file(store);
  // The globe lies beyond U+FFFF and is escaped as a surrogate pair: 0x1F30D minus 0x10000 is
  // 0xF30D, whose upper bits give d83c and whose low ten bits give df0d.
  EXPECT_NE(text.find("\"content\": \"Gr\\u00fc\\u00dfe \\ud83c\\udf0d\""), std::string::npos);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  JSONBackend reopened(store, &clock);
  EXPECT_EQ(reopened.load_node("n")->content, "Gr\u00fc\u00dfe \U0001F30D");
  // The clock has not moved, so now() still equals the creation time; a reopened store takes that
  // time from the file.
  EXPECT_EQ(reopened.get_metadata().created_at, clock.now());
}

TEST_F(JSONBackendTest, OrderFollowsFirstInsertion) {
  JSONBackend b(store, &clock);
  b.save_nodes_bulk({make_node("a", "1"), make_node("b", "2"), make_node("c", "3")});
  // Saving over a held id changes the value in place, so "a" stays first. After a delete the id is
  // new again, and the next save puts it last.
  b.save_node(make_node("a", "replaced"));
  EXPECT_EQ(node_ids(b), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b.load_node("a")->content, "replaced");
  b.delete_node("a");
  b.save_node(make_node("a", "again"));
  EXPECT_EQ(node_ids(b), (std::vector<std::string>{"b", "c", "a"}));
  JSONBackend reopened(store, &clock);
  EXPECT_EQ(node_ids(reopened), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(JSONBackendTest, DeletingANodeTakesItsEdgesOnly) {
  JSONBackend b(store, &clock);
  b.save_nodes_bulk({make_node("a", "1"), make_node("b", "2"), make_node("c", "3")});
  // Covers "a" as source, as target and as both, plus one edge that does not touch it. The
  // self-edge "aa" must be listed once, and only "bc" may survive the deletion.
  b.save_edges_bulk({make_edge("ab", "a", "b"), make_edge("ca", "c", "a"), make_edge("bc", "b", "c"),
                     make_edge("aa", "a", "a")});
  EXPECT_EQ(edge_ids(b.load_edges_for_node("a")), (std::vector<std::string>{"ab", "ca", "aa"}));
  EXPECT_TRUE(b.delete_node("a"));
  EXPECT_EQ(edge_ids(b.load_all_edges()), (std::vector<std::string>{"bc"}));
  EXPECT_EQ(file_json()["metadata"]["edge_count"], 1);
}

TEST_F(JSONBackendTest, DeletingWhatIsNotHeldWritesNothing) {
  JSONBackend b(store, &clock);
  b.save_node(make_node("a", "1"));
  const std::string before = read_file(store);
  // Moves time on so that a stray write would stamp a different last_modified and break the
  // comparison of the file text.
  clock.advance(5);
  EXPECT_FALSE(b.delete_node("zz"));
  EXPECT_FALSE(b.delete_edge("zz"));
  EXPECT_EQ(read_file(store), before);
}

TEST_F(JSONBackendTest, EdgesNeedNoStoredEnds) {
  JSONBackend b(store, &clock);
  // Neither "x" nor "y" is a stored node; the backend does not check the ends of an edge.
  EXPECT_TRUE(b.save_edge(make_edge("e", "x", "y")));
  EXPECT_EQ(edge_ids(b.load_edges_for_node("x")), (std::vector<std::string>{"e"}));
  EXPECT_EQ(edge_ids(b.load_edges_for_node("y")), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(b.load_edges_for_node("none").empty());
  EXPECT_TRUE(b.edge_exists("e"));
  EXPECT_TRUE(b.delete_edge("e"));
  EXPECT_FALSE(b.edge_exists("e"));
}

TEST_F(JSONBackendTest, BulkSavesCountTheListAndAlwaysWrite) {
  JSONBackend b(store, &clock);
  // Even an empty list writes the file, which the next line depends on: without a file there would
  // be no last_modified to read.
  EXPECT_EQ(b.save_nodes_bulk({}), 0);
  const std::string first = last_modified_in_file();
  clock.advance(1);
  // The return value is the length of the list, 2, although both entries share an id and only the
  // later one remains.
  EXPECT_EQ(b.save_nodes_bulk({make_node("a", "old"), make_node("a", "new")}), 2);
  EXPECT_NE(last_modified_in_file(), first);
  EXPECT_EQ(b.count_nodes(), 1);
  EXPECT_EQ(b.load_node("a")->content, "new");
  EXPECT_EQ(file_json()["metadata"]["node_count"], 1);
}

TEST_F(JSONBackendTest, ClearAllKeepsTheCreationTime) {
  JSONBackend b(store, &clock);
  b.save_nodes_bulk({make_node("a", "1")});
  b.save_edge(make_edge("e", "a", "a"));
  // Ten seconds pass so that a creation time reset by clear_all() would differ from the expected
  // text.
  clock.advance(10);
  EXPECT_TRUE(b.clear_all());
  Json doc = file_json();
  EXPECT_EQ(doc["nodes"], Json::array());
  EXPECT_EQ(doc["edges"], Json::array());
  EXPECT_EQ(doc["metadata"]["node_count"], 0);
  EXPECT_EQ(doc["metadata"]["created_at"], "2026-01-01T00:00:00+00:00");
}

TEST_F(JSONBackendTest, FlushAlwaysWritesCloseOnlyWhenDirty) {
  JSONBackend b(store, &clock);
  b.save_node(make_node("a", "1"));
  const std::string first = last_modified_in_file();
  clock.advance(1);
  // The save above already wrote and cleared the dirty flag, so close() leaves the timestamp
  // alone; flush() ignores the flag.
  b.close();
  EXPECT_EQ(last_modified_in_file(), first);
  b.flush();
  EXPECT_NE(last_modified_in_file(), first);
  // Still usable after close.
  b.close();
  EXPECT_TRUE(b.save_node(make_node("b", "2")));
  EXPECT_EQ(file_json()["metadata"]["node_count"], 2);
}

TEST_F(JSONBackendTest, HeldObjectsAreSharedWithTheCaller) {
  JSONBackend b(store, &clock);
  auto node = make_node("a", "before");
  b.save_node(node);
  // Changes the object without telling the store. The map holds the same pointer, so a load sees
  // the change at once.
  node->content = "after";
  EXPECT_EQ(b.load_node("a")->content, "after");
  EXPECT_EQ(b.load_node("a"), node);
  // Saving an unrelated edge rewrites the whole document, nodes included, and so carries the
  // silent change to disk.
  b.save_edge(make_edge("e", "a", "a"));
  EXPECT_EQ(file_json()["nodes"][0]["content"], "after");
}

TEST_F(JSONBackendTest, ReadingKeepsTheLastRecordOfAnIdAndIgnoresUnknownMembers) {
  // Has no "edges" member and no created_at, and repeats the id "d" around "x" to show which
  // position and which value win.
  write_file(store,
             "{\"extra_member\": 1, \"metadata\": {\"last_modified\": \"2025-06-01T10:00:00Z\"},"
             " \"nodes\": [{\"id\": \"d\", \"content\": \"first\"}, {\"id\": \"x\", \"content\": \"x\"},"
             " {\"id\": \"d\", \"content\": \"second\"}]}");
  JSONBackend b(store, &clock);
  EXPECT_EQ(node_ids(b), (std::vector<std::string>{"d", "x"}));
  EXPECT_EQ(b.load_node("d")->content, "second");
  EXPECT_EQ(b.count_edges(), 0);
  auto meta = b.get_metadata();
  EXPECT_EQ(meta.created_at, std::nullopt);
  EXPECT_EQ(meta.last_modified, parse_iso("2025-06-01T10:00:00Z"));
  b.flush();
  Json doc = file_json();
  // An absent creation time is written as null; it is not replaced by the current time.
  EXPECT_TRUE(doc["metadata"]["created_at"].is_null());
  EXPECT_EQ(doc["metadata"]["node_count"], 2);
  // Only known members are rebuilt on a write, so an unknown one is lost at the first rewrite.
  EXPECT_FALSE(doc.contains("extra_member"));
}

TEST_F(JSONBackendTest, EmptyMetadataTimesCountAsAbsent) {
  // One value for each kind that Python treats as false; none of them may reach the time parser,
  // which would refuse the file.
  for (const char* value : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(value);
    write_file(store, std::string("{\"metadata\": {\"created_at\": ") + value + ", \"last_modified\": " + value + "}}");
    JSONBackend b(store, &clock);
    EXPECT_EQ(b.get_metadata().created_at, std::nullopt);
    EXPECT_EQ(b.get_metadata().last_modified, std::nullopt);
  }
}

TEST_F(JSONBackendTest, ACreationTimeWithoutZoneIsWrittenBackWithoutOne) {
  write_file(store, "{\"metadata\": {\"created_at\": \"2025-06-01T10:00:00.500000\"}}");
  JSONBackend b(store, &clock);
  b.flush();
  // The time is formatted with "+00:00" and then cut back, so the text matches the input,
  // six-digit fraction included.
  EXPECT_EQ(file_json()["metadata"]["created_at"], "2025-06-01T10:00:00.500000");
}

TEST_F(JSONBackendTest, AFileThatCannotBeTakenRefusesConstruction) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first three fail while the text is read or parsed, the rest on the shape or content of a
  // well-formed document.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"not JSON", "{\"nodes\": "},
      {"not UTF-8", "{\"x\": \"\xff\"}"},
      {"top level array", "[]"},
      {"metadata not an object", "{\"metadata\": []}"},
      {"metadata time not a time", "{\"metadata\": {\"created_at\": \"yesterday\"}}"},
      {"metadata time not text", "{\"metadata\": {\"created_at\": 5}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(store, c.text);
    EXPECT_ANY_THROW(JSONBackend(store, &clock));
    // A refused file must stay byte for byte the same, so that it can still be repaired by hand.
    EXPECT_EQ(read_file(store), c.text);
  }
  EXPECT_ANY_THROW(JSONBackend(dir.path(), &clock));  // a directory
}

// One record that cannot be rebuilt (here a time whose instant lies before
// year 1, which an earlier version could write) must not make the whole
// store unloadable: it is skipped, counted and logged by id, and it stays in
// the file, unchanged, until a record of its id replaces or deletes it.
TEST_F(JSONBackendTest, AnUnreadableRecordIsSkippedAndKept) {
  Json document = Json::object();
  document["nodes"] = Json::array({make_node("a", "ok")->to_dict(), make_node("b", "old")->to_dict(),
                                   make_node("c", "kept")->to_dict()});
  document["nodes"][1]["temporal"]["created_at"] = "0001-01-01 00:00:00+01:00";
  // A number where a time is expected: a second way to fail, so that skipping is not tied to one
  // kind of bad field.
  document["nodes"][2]["temporal"]["created_at"] = 5;
  // "e2" carries an id and nothing else, so it can be named in the log but not rebuilt as an edge.
  document["edges"] = Json::array({make_edge("e1", "a", "b")->to_dict(), Json{{"id", "e2"}}});
  write_file(store, json_dump_pretty(document));

  LogCapture capture;
  {
    JSONBackend b(store, &clock);
    EXPECT_EQ(node_ids(b), (std::vector<std::string>{"a"}));
    EXPECT_EQ(edge_ids(b.load_all_edges()), (std::vector<std::string>{"e1"}));
    // Nodes "b" and "c" plus edge "e2".
    EXPECT_EQ(b.unreadable_count(), 3);
    EXPECT_TRUE(capture.contains("Skipping unreadable node b"));
    EXPECT_TRUE(capture.contains("Skipping unreadable node c"));
    EXPECT_TRUE(capture.contains("Skipping unreadable edge e2"));
    EXPECT_FALSE(capture.contains("old"));  // ids only, never content
    // Triggers a full rewrite. The readable "a" and "d" go first, then the kept "b" and "c", which
    // gives the indexes checked below.
    b.save_node(make_node("d", "new"));
  }
  // Written back unchanged after the readable records.
  Json written = file_json();
  ASSERT_EQ(written["nodes"].size(), 4u);
  EXPECT_EQ(written["nodes"][1]["id"], "d");
  EXPECT_EQ(written["nodes"][2], document["nodes"][1]);
  EXPECT_EQ(written["nodes"][3], document["nodes"][2]);
  EXPECT_EQ(written["edges"][1], document["edges"][1]);
  // The count in the file covers all four records, two readable and two kept.
  EXPECT_EQ(written["metadata"]["node_count"], 4);

  // Saving a record of the same id replaces the unreadable one; deleting an
  // id deletes its unreadable record too.
  JSONBackend b(store, &clock);
  EXPECT_EQ(b.unreadable_count(), 3);
  b.save_node(make_node("b", "renewed"));
  EXPECT_TRUE(b.delete_node("c"));
  EXPECT_TRUE(b.delete_edge("e2"));
  EXPECT_EQ(b.unreadable_count(), 0);
  EXPECT_EQ(JSONBackend(store, &clock).unreadable_count(), 0);
  // "b" became readable only through the save above, so it now stands last in the map, after "d";
  // "c" is gone.
  EXPECT_EQ(node_ids(b), (std::vector<std::string>{"a", "d", "b"}));
}

TEST_F(JSONBackendTest, ACrashMidWriteKeepsThePreviousStore) {
  {
    JSONBackend b(store, &clock);
    b.save_nodes_bulk({make_node("a", "1"), make_node("b", "2")});
  }
  // A crash between writing the temporary sibling and moving it into place.
  write_file(dir / "store.json.tmp-1234-deadbeef", "{\"metadata\": {\"created_at\"");
  // The partial text sits beside the store under another name, so the store itself is still the
  // last complete file and both nodes load.
  JSONBackend reopened(store, &clock);
  EXPECT_EQ(node_ids(reopened), (std::vector<std::string>{"a", "b"}));
  reopened.save_node(make_node("c", "3"));
  EXPECT_EQ(JSONBackend(store, &clock).count_nodes(), 3);
}

TEST_F(JSONBackendTest, AFailedWriteKeepsTheChangeForTheNextWrite) {
  JSONBackend b(store, &clock);
  b.save_node(make_node("a", "1"));
  // Something in the way of the store file: the write cannot land.
  fs::remove(store);
  // A directory now occupies the store's path, and a file cannot be moved over it.
  fs::create_directory(store);
  clock.advance(3);
  EXPECT_ANY_THROW(b.save_node(make_node("b", "2")));
  // The map is changed before the write, so the node is held in memory although save_node threw.
  EXPECT_EQ(b.count_nodes(), 2);
  EXPECT_EQ(b.get_metadata().last_modified, clock.now());
  // A failed write must also clean up after itself: no temporary copy may stay in the directory.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // Clears the way again. The dirty flag survived the failure, so close() writes, and a fresh
  // backend finds both nodes.
  fs::remove(store);
  b.close();  // the one more attempt
  EXPECT_EQ(JSONBackend(store, &clock).count_nodes(), 2);
}

TEST_F(JSONBackendTest, InheritsTheContractsAlgorithms) {
  JSONBackend b(store, &clock);
  b.save_nodes_bulk({make_node("a", "Alpha memory"), make_node("b", "beta memory")});
  b.save_edge(make_edge("e", "a", "b"));
  // None of the calls below is defined by JSONBackend itself; they come from its base class and
  // work on the data this backend holds. The search ignores case, so "ALPHA" finds "Alpha memory".
  EXPECT_EQ(b.search_nodes_by_content("ALPHA").size(), 1u);
  EXPECT_EQ(b.load_node_stubs().size(), 2u);
  // This backend keeps no tombstones, and the call reports 0 recorded.
  EXPECT_EQ(b.record_tombstones({{"a", "t"}}), 0);
  auto graph = b.load_graph();
  EXPECT_EQ(graph->node_count(), 2u);
  EXPECT_EQ(graph->edge_count(), 1u);
}

// ---- interrupted writes ---------------------------------------------------------------

std::vector<fs::path> temporaries_of(const fs::path& store) {
  std::vector<fs::path> out;
  const std::string prefix = store.filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
  }
  return out;
}

// A writer killed at a random moment leaves the last complete file, and the
// next open removes the partial plaintext copy it may have left beside it.
TEST(JsonBackendCrashTest, AKilledWriterLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "store.json";
  {
    JSONBackend store(path);
    ASSERT_TRUE(store.save_node(make_node("seed", "the memory written before any crash")));
  }
  // The fixed seed repeats the sequence of acknowledgement counts from run to run; where in a
  // write each kill lands still varies.
  std::mt19937 random(20261217);
  bool saw_temporary = false;
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      JSONBackend store(path);
      // A large body makes each rewrite longer, which raises the chance that the kill arrives in
      // the middle of one.
      const std::string filler(256 * 1024, 'm');
      // Has no exit condition: the child runs until it is killed, or until its pipe write fails.
      for (int i = 0;; ++i) {
        store.save_node(make_node("n" + std::to_string(trial) + "-" + std::to_string(i), filler + std::to_string(i)));
        // The byte is sent only after save_node has returned, so each one the parent reads stands
        // for a finished write. _exit skips the destructors and test teardown inherited from the
        // parent, which would otherwise run a second time in the child.
        if (::write(pipe_fds[1], "+", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    // Between 1 and 4 finished saves before the kill.
    const int acknowledgements = 1 + static_cast<int>(random() % 4);
    char byte;
    // Blocks until the child has reported. As the parent has closed its own write end, a child
    // that dies early gives end of file and fails the assertion instead of hanging the test.
    for (int i = 0; i < acknowledgements; ++i) ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    // Must look before the reopen below, because the constructor removes the leftovers.
    saw_temporary |= !temporaries_of(path).empty();

    JSONBackend reopened(path);
    EXPECT_NE(reopened.load_node("seed"), nullptr);
    // The seed plus each acknowledged save: three acknowledgements require at least 4 nodes.
    // Earlier trials and a save finished but not yet acknowledged can add more, hence no exact
    // count.
    EXPECT_GE(reopened.count_nodes(), 1 + acknowledgements);
    EXPECT_TRUE(temporaries_of(path).empty());
  }
  // Not asserted: whether a kill landed mid-write is up to the scheduler.
  if (!saw_temporary) GTEST_LOG_(INFO) << "no kill landed inside a write this run";
}

}  // namespace
}  // namespace vorna::storage
