// `vorna switch` as a user runs it: an outside store of our own making
// carried into the store of a running daemon through its wire protocol.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "fake_daemon.h"
#include "started_in.h"
#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna_daemon.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::started_in;
using testing::VornaDaemon;

// A mem0 history file: one memory revised once, one deleted.
void write_mem0_history(const fs::path& path) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
      "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);"
      "INSERT INTO history VALUES ('1','m1',NULL,'Alice drinks tea','add','t1',NULL,0,'alice',NULL);"
      "INSERT INTO history VALUES ('2','m1','Alice drinks tea','Alice drinks coffee','update','t2',NULL,0,NULL,NULL);"
      "INSERT INTO history VALUES ('3','m2',NULL,'Bob lives in Oslo','add','t1',NULL,0,NULL,NULL);"
      "INSERT INTO history VALUES ('4','m2','Bob lives in Oslo',NULL,'delete','t3',NULL,1,NULL,NULL);");
}

Json matches(const VornaDaemon& daemon, const std::string& pattern) {
  return daemon.call("sdk_search", Json{{"pattern", pattern}, {"limit", 20}}).at("result").at("matches");
}

TEST(SwitchProgramTest, AMem0StoreReachesTheRunningDaemon) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  const fs::path history = daemon.cwd() / "history.db";
  write_mem0_history(history);
  const std::string runtime = (daemon.data_dir() / "runtime").string();

  auto dry = daemon.vorna({"switch", "--from", "mem0", "--path", history.string(), "--wire", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("  would import: 2 memories\n"));
  EXPECT_EQ(matches(daemon, "Alice").size(), 0u);

  auto run = daemon.vorna({"switch", "--from", "mem0", "--path", history.string(), "--wire", "--discovery-dir",
                           runtime, "--include-deleted"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Switch from mem0 complete:\n"));
  EXPECT_THAT(run.out, HasSubstr("  imported   : 4 memories\n"));
  EXPECT_THAT(run.out, HasSubstr("  superseded : 2 revisions carried across\n"));
  EXPECT_THAT(run.out, HasSubstr("  retracted  : 2 memories the source marked deleted\n"));

  // The revision is current, its predecessor superseded by it; the deleted
  // memory and its placeholder are retracted, so search does not show them.
  Json alice = matches(daemon, "Alice drinks");
  ASSERT_EQ(alice.size(), 2u);
  std::map<std::string, std::string> id_of;
  for (const auto& m : alice) id_of[m.at("content").get<std::string>()] = m.at("node_id").get<std::string>();
  Json tea = daemon.call("sdk_show", Json{{"node_id", id_of["Alice drinks tea"]}}).at("result");
  EXPECT_EQ(tea.at("superseded_by"), id_of["Alice drinks coffee"]);
  EXPECT_EQ(matches(daemon, "Oslo").size(), 0u);
  EXPECT_EQ(matches(daemon, "deleted in mem0").size(), 0u);

  // The source file was only read.
  EXPECT_FALSE(fs::exists(daemon.cwd() / "history.db-wal"));
  EXPECT_FALSE(fs::exists(daemon.cwd() / "history.db-journal"));
}

TEST(SwitchProgramTest, WithoutADaemonTheWireRunOpensNothing) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const fs::path history = daemon.cwd() / "history.db";
  write_mem0_history(history);
  auto run = daemon.vorna({"switch", "--from", "mem0", "--path", history.string(), "--wire"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("[error] could not open the running engine: no running engine: no discovery file"));
  EXPECT_FALSE(fs::exists(daemon.data_dir() / "db"));
}

// A run the record cap stops has not done its work: it says INCOMPLETE, ends
// with 1 and names the cap that brings in the rest; a run with that cap
// brings them in without bringing in twice the ones already there.
TEST(SwitchProgramTest, ARunTheCapStoppedIsIncompleteAndTheCapItNamesBringsInTheRest) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const fs::path history = daemon.cwd() / "history.db";
  {
    auto conn = storage::Connection::open(history.string(), 5.0);
    conn.exec(
        "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
        "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
    for (int i = 0; i < 12; ++i) {
      conn.run("INSERT INTO history VALUES (?, ?, NULL, ?, 'add', 't1', NULL, 0, NULL, NULL)",
               storage::sql_params(std::to_string(i), "m" + std::to_string(i),
                                   "remembered thing number " + std::to_string(i)));
    }
  }
  const std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string(), "--data-dir",
                                            daemon.data_dir().string(), "--max-records"};
  auto capped = command;
  capped.push_back("10");
  auto first = daemon.vorna(capped);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Switch from mem0 INCOMPLETE:\n"));
  EXPECT_THAT(first.out, HasSubstr("  imported   : 10 memories\n"));
  EXPECT_THAT(first.err, HasSubstr("[error] the record cap (10) stopped this run after 10 of 12 records: 2 were not "
                                   "brought in. Run it again with --max-records 12 (or more)"));
  auto whole = command;
  whole.push_back("12");
  auto second = daemon.vorna(whole);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Switch from mem0 complete:\n"));

  daemon.start();
  EXPECT_EQ(daemon.call("sdk_status").at("result").at("node_count"), 12);
  EXPECT_EQ(matches(daemon, "remembered thing number").size(), 12u);
}

Json node_count(const VornaDaemon& daemon) { return daemon.call("sdk_status").at("result").at("node_count"); }

// A run over the wire brings in only what the daemon does not hold: run
// again, it finds every memory there, revisions included, stores none of
// them twice and says so.
TEST(SwitchProgramTest, AWireRunAgainFindsEveryMemoryHeldAndStoresNoneTwice) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  const fs::path history = daemon.cwd() / "history.db";
  write_mem0_history(history);
  const std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string(), "--wire",
                                            "--discovery-dir", (daemon.data_dir() / "runtime").string()};
  auto first = daemon.vorna(command);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("  imported   : 2 memories\n"));
  EXPECT_THAT(first.out, HasSubstr("  superseded : 1 revisions carried across\n"));
  ASSERT_EQ(node_count(daemon), 2);

  for (int again = 1; again <= 2; ++again) {
    SCOPED_TRACE("run " + std::to_string(again + 1));
    auto run = daemon.vorna(command);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Switch from mem0 complete:\n"));
    EXPECT_THAT(run.out, HasSubstr("  imported   : 0 memories\n"));
    EXPECT_THAT(run.out, HasSubstr("  superseded : 0 revisions carried across\n"));
    EXPECT_THAT(run.out, HasSubstr("  not imported: 2 already held here"));
    EXPECT_EQ(node_count(daemon), 2);
  }
  // The revision is still the one memory the current one supersedes.
  Json tea = matches(daemon, "Alice drinks tea");
  ASSERT_EQ(tea.size(), 1u);
  Json coffee = matches(daemon, "Alice drinks coffee");
  ASSERT_EQ(coffee.size(), 1u);
  EXPECT_EQ(daemon.call("sdk_show", Json{{"node_id", tea[0].at("node_id")}}).at("result").at("superseded_by"),
            coffee[0].at("node_id"));
}

// A mem0 history with deletions: one memory added, updated, then deleted;
// one added and deleted; one added and kept.
void write_deleting_history(const fs::path& path) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
      "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT);"
      "INSERT INTO history VALUES ('1','m1',NULL,'Alice likes tea','add','t1',NULL,0,NULL,NULL);"
      "INSERT INTO history VALUES ('2','m1','Alice likes tea','Alice likes coffee','update','t1','t2',0,NULL,NULL);"
      "INSERT INTO history VALUES ('3','m1','Alice likes coffee',NULL,'delete','t1','t3',1,NULL,NULL);"
      "INSERT INTO history VALUES ('4','m2',NULL,'Carol plays chess','add','t1',NULL,0,NULL,NULL);"
      "INSERT INTO history VALUES ('5','m2','Carol plays chess',NULL,'delete','t1','t2',1,NULL,NULL);"
      "INSERT INTO history VALUES ('6','m3',NULL,'Dave keeps bees','add','t1',NULL,0,NULL,NULL);");
}

// Run again with the deleted memories, a switch into a store or over the
// wire (to the same daemon, and to one started again) finds each memory it
// stored, the retracted ones included, and stores none twice: the store
// ends with the source's six memories.
TEST(SwitchProgramTest, ARunAgainWithTheDeletedStoresNoRetractedMemoryTwice) {
  for (const bool wire : {false, true}) {
    SCOPED_TRACE(wire ? "over the wire" : "into the store");
    VornaDaemon daemon(testing::built(VORNA_PROGRAM));
    if (wire) {
      ASSERT_TRUE(daemon.start().contains("port"));
    }
    const fs::path history = daemon.cwd() / "history.db";
    write_deleting_history(history);
    std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string(), "--include-deleted"};
    if (wire) {
      command.insert(command.end(), {"--wire", "--discovery-dir", (daemon.data_dir() / "runtime").string()});
    } else {
      command.insert(command.end(), {"--data-dir", daemon.data_dir().string()});
    }
    auto first = daemon.vorna(command);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("  imported   : 6 memories\n"));
    EXPECT_THAT(first.out, HasSubstr("  superseded : 3 revisions carried across\n"));
    EXPECT_THAT(first.out, HasSubstr("  retracted  : 5 memories the source marked deleted\n"));
    for (int again = 2; again <= 3; ++again) {
      SCOPED_TRACE("run " + std::to_string(again));
      // The last run meets a daemon started again, whose memories are read
      // from the store as they are needed.
      if (wire && again == 3) {
        ASSERT_EQ(daemon.stop().status, 0);
        ASSERT_TRUE(daemon.start().contains("port"));
      }
      auto run = daemon.vorna(command);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_THAT(run.out, HasSubstr("Switch from mem0 complete:\n"));
      EXPECT_THAT(run.out, HasSubstr("  imported   : 0 memories\n"));
      EXPECT_THAT(run.out, HasSubstr("  superseded : 0 revisions carried across\n"));
      EXPECT_THAT(run.out, Not(HasSubstr("retracted  :")));
      EXPECT_THAT(run.out, HasSubstr("  not imported: 6 already held here"));
    }
    if (!wire) daemon.start();
    EXPECT_EQ(node_count(daemon), 6);
    // The kept memory is the one search shows; the others stay retracted.
    EXPECT_EQ(matches(daemon, "Dave keeps bees").size(), 1u);
    EXPECT_EQ(matches(daemon, "Alice|Carol|deleted in mem0").size(), 0u);
  }
}

// A daemon started after the first run reads in at its start only the most
// recent memories; the retracted ones, brought in first, stay in the store
// until something reads them. A run over its wire finds them all the same.
TEST(SwitchProgramTest, AWireRunFindsWhatItStoredRetractedInADaemonStartedSince) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const fs::path history = daemon.cwd() / "history.db";
  write_deleting_history(history);
  constexpr int kLater = 600;  // more than a start reads in
  {
    auto conn = storage::Connection::open(history.string(), 5.0);
    conn.exec("BEGIN");
    for (int i = 0; i < kLater; ++i) {
      conn.run("INSERT INTO history VALUES (?, ?, NULL, ?, 'add', 't1', NULL, 0, NULL, NULL)",
               storage::sql_params("later-" + std::to_string(i), "n" + std::to_string(1000 + i),
                                   "a later memory, number " + std::to_string(i)));
    }
    conn.exec("COMMIT");
  }
  const std::string total = std::to_string(6 + kLater);
  const std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string(),
                                            "--include-deleted"};
  // Into the store, the vectors left to the daemon: the model stays out of this run.
  auto into_store = command;
  into_store.insert(into_store.end(), {"--data-dir", daemon.data_dir().string()});
  const fs::path no_models = daemon.cwd() / "no-models";
  fs::create_directories(no_models);
  auto first = daemon.vorna(into_store, {"HF_HOME=" + no_models.string()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_THAT(first.out, HasSubstr("  imported   : " + total + " memories\n"));

  ASSERT_TRUE(daemon.start().contains("port"));
  auto over_wire = command;
  over_wire.insert(over_wire.end(), {"--wire", "--discovery-dir", (daemon.data_dir() / "runtime").string()});
  auto again = daemon.vorna(over_wire);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("  imported   : 0 memories\n"));
  EXPECT_THAT(again.out, HasSubstr("  not imported: " + total + " already held here"));
  EXPECT_EQ(node_count(daemon), 6 + kLater);
}

// A mem0 history of `memories` memories, each added and then updated once,
// the rows in time order: memory i's add, then its update.
void write_revised_history(const fs::path& path, int memories) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
      "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  conn.exec("BEGIN");
  for (int i = 0; i < memories; ++i) {
    const std::string first = "memory number " + std::to_string(i) + " as first written";
    const std::string second = "memory number " + std::to_string(i) + " as revised later";
    conn.run("INSERT INTO history VALUES (?, ?, NULL, ?, 'add', 't1', NULL, 0, NULL, NULL)",
             storage::sql_params(std::to_string(2 * i), "m" + std::to_string(i), first));
    conn.run("INSERT INTO history VALUES (?, ?, ?, ?, 'update', 't2', NULL, 0, NULL, NULL)",
             storage::sql_params(std::to_string(2 * i + 1), "m" + std::to_string(i), first, second));
  }
  conn.exec("COMMIT");
}

// A wire run the record cap stopped, then one with the cap it names: the
// daemon ends with the source's memories, each once, and the second run
// counts what the first brought in as held. Neither run, its standard
// error no terminal, writes a progress line.
TEST(SwitchProgramTest, ACappedWireRunThenAWholeOneEndWithTheSourcesCount) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  ASSERT_TRUE(daemon.start().contains("port"));
  const fs::path history = daemon.cwd() / "history.db";
  write_revised_history(history, 125);  // 250 records
  const std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string(), "--wire",
                                            "--discovery-dir", (daemon.data_dir() / "runtime").string(),
                                            "--max-records"};
  auto capped = command;
  capped.push_back("101");  // memories 0 to 49 whole, and the first writing of memory 50
  auto first = daemon.vorna(capped);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("  imported   : 101 memories\n"));
  EXPECT_THAT(first.out, HasSubstr("  superseded : 50 revisions carried across\n"));
  EXPECT_THAT(first.err, HasSubstr("Run it again with --max-records 250 (or more)"));
  EXPECT_THAT(first.err, Not(HasSubstr("...")));
  EXPECT_THAT(first.err, Not(HasSubstr("/101")));
  ASSERT_EQ(node_count(daemon), 101);

  auto whole = command;
  whole.push_back("250");
  auto second = daemon.vorna(whole);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Switch from mem0 complete:\n"));
  EXPECT_THAT(second.out, HasSubstr("  imported   : 149 memories\n"));
  EXPECT_THAT(second.out, HasSubstr("  superseded : 75 revisions carried across\n"));
  EXPECT_THAT(second.out, HasSubstr("  not imported: 101 already held here"));
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(node_count(daemon), 250);

  auto third = daemon.vorna(whole);
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_THAT(third.out, HasSubstr("  imported   : 0 memories\n"));
  EXPECT_THAT(third.out, HasSubstr("  not imported: 250 already held here"));
  EXPECT_EQ(node_count(daemon), 250);
  // Every first writing is superseded by its own revision.
  Json firsts = daemon.call("sdk_search", Json{{"pattern", "memory number 7 as first written"}, {"limit", 5}})
                    .at("result")
                    .at("matches");
  ASSERT_EQ(firsts.size(), 1u);
  Json shown = daemon.call("sdk_show", Json{{"node_id", firsts[0].at("node_id")}}).at("result");
  EXPECT_EQ(daemon.call("sdk_show", Json{{"node_id", shown.at("superseded_by")}}).at("result").at("content"),
            "memory number 7 as revised later");
}

// A mem0 history of the given rows: (memory id, old text, new text, event).
void write_history(const fs::path& path, const std::vector<std::vector<std::string>>& rows) {
  auto conn = storage::Connection::open(path.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, created_at TEXT, "
      "updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  conn.exec("BEGIN");
  int id = 0;
  for (const auto& row : rows) {
    ++id;
    using storage::SqlValue;
    const auto text = [](const std::string& value) { return value.empty() ? SqlValue() : SqlValue(value); };
    conn.run("INSERT INTO history VALUES (?, ?, ?, ?, ?, ?, NULL, ?, NULL, NULL)",
             storage::SqlParams{SqlValue(std::to_string(id)), SqlValue(row[0]), text(row[1]), text(row[2]),
                                SqlValue(row[3]), SqlValue("t" + std::to_string(id)),
                                SqlValue(std::int64_t{row[3] == "delete" ? 1 : 0})});
  }
  conn.exec("COMMIT");
}

// How many of the daemon's memories are in each state.
std::map<std::string, int> states(const VornaDaemon& daemon) {
  std::map<std::string, int> count;
  const Json listing = daemon.call("sdk_nodes", Json{{"limit", 100000}}).at("result");
  for (const Json& entry : listing.at("nodes")) {
    ++count[daemon.call("sdk_show", Json{{"node_id", entry.at("node_id")}}).at("result").at("state").get<std::string>()];
  }
  return count;
}

// The id of the one memory of `content`.
std::string id_of(const VornaDaemon& daemon, const std::string& content) {
  const Json found = matches(daemon, "^" + content + "$");
  EXPECT_EQ(found.size(), 1u) << content;
  return found.empty() ? std::string() : found[0].at("node_id").get<std::string>();
}

// A memory a switch brought in and the user then retracted stays retracted
// when the same switch runs again, over the wire and into the store: the
// run stores nothing and counts it as held.
TEST(SwitchProgramTest, ARunAgainKeepsWhatTheUserRetracted) {
  const std::string bob = "Bob lives in Bergen near the fish market";
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    std::map<std::string, int> after;  // memories by state after the retraction, and after every run again
  };
  const std::vector<Case> cases = {
      {"two adds",
       {{"m1", "", "Alice likes green tea in the morning", "add"}, {"m2", "", bob, "add"}},
       {{"active", 1}, {"retracted", 1}}},
      {"a revision", {{"m2", "", "Bob lives in Oslo", "add"}, {"m2", "Bob lives in Oslo", bob, "update"}},
       {{"historical", 1}, {"retracted", 1}}},
  };
  for (const bool wire : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (wire ? " over the wire" : " into the store"));
    VornaDaemon daemon(testing::built(VORNA_PROGRAM));
    const fs::path history = daemon.cwd() / "history.db";
    write_history(history, c.rows);
    std::vector<std::string> command = {"switch", "--from", "mem0", "--path", history.string()};
    if (wire) {
      command.insert(command.end(), {"--wire", "--discovery-dir", (daemon.data_dir() / "runtime").string()});
    } else {
      command.insert(command.end(), {"--data-dir", daemon.data_dir().string()});
    }
    if (wire) {
      ASSERT_TRUE(daemon.start().contains("port"));
    }
    auto first = daemon.vorna(command);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    if (!wire) {
      ASSERT_TRUE(daemon.start().contains("port"));
    }
    const Json retracted = daemon.call("sdk_retract", Json{{"node_id", id_of(daemon, bob)}, {"reason", "moved"}});
    ASSERT_TRUE(retracted.contains("result")) << retracted.dump();
    ASSERT_EQ(states(daemon), c.after);
    for (int again = 1; again <= 2; ++again) {
      SCOPED_TRACE("run again " + std::to_string(again));
      if (!wire) {
        ASSERT_EQ(daemon.stop().status, 0);
      }
      auto run = daemon.vorna(command);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_THAT(run.out, HasSubstr("  imported   : 0 memories\n"));
      EXPECT_THAT(run.out, HasSubstr("  not imported: 2 already held here"));
      if (!wire) {
        ASSERT_TRUE(daemon.start().contains("port"));
      }
      EXPECT_EQ(states(daemon), c.after);
    }
  }
}

// Waits until `done` holds, at most `limit`; whether it did.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A stand-in daemon that answers as a daemon of this build or of an older
// one would, for runs a test cuts at a chosen request. Each remembered
// content gets the node id "n<k>".
class StandInDaemon {
 public:
  // `older`: answers the listing with every memory, as a build without
  // the state listings does. `hang_on`: a method left unanswered.
  StandInDaemon(const fs::path& discovery_dir, bool older, std::string hang_on = "")
      : _older(older), _hang_on(std::move(hang_on)),
        _daemon([this](const Json& request) { return answer(request); }) {
    fs::create_directories(discovery_dir);
    std::ofstream(discovery_dir / ".vorna_daemon.json")
        << json_dump(Json{{"host", "127.0.0.1"}, {"port", _daemon.port()}, {"token", "tok"}});
  }
  std::vector<std::string> remembered() {
    std::lock_guard lock(_mutex);
    return _remembered;
  }
  bool seen(const std::string& method) {
    for (const std::string& m : _daemon.methods()) {
      if (m == method) return true;
    }
    return false;
  }

 private:
  std::optional<std::string> answer(const Json& request) {
    const std::string method = request.value("method", "");
    const Json params = request.value("params", Json::object());
    if (method == _hang_on) return std::nullopt;
    if (method == "ping") return testing::FakeDaemon::result(Json{{"alive", true}});
    if (method == "sdk_nodes") {
      if (_older) return testing::FakeDaemon::result(Json{{"filter_type", "all"}, {"total", 0}, {"nodes", Json::array()}});
      return testing::FakeDaemon::result(Json{{"filter_type", params.value("filter_type", "")},
                                              {"total", 0},
                                              {"nodes", Json::array()},
                                              {"next_cursor", nullptr}});
    }
    if (method == "sdk_remember_batch") {
      const Json& item = params.at("items").at(0);
      std::lock_guard lock(_mutex);
      _remembered.push_back(item.value("content", ""));
      Json entry{{"node_id", "n" + std::to_string(_remembered.size())}, {"deduped", false}, {"error", nullptr}};
      if (!_older && item.contains("state")) entry["state"] = item.at("state");
      return testing::FakeDaemon::result(Json{{"items", Json::array({entry})}});
    }
    if (method == "sdk_show") return testing::FakeDaemon::result(Json{{"error", "Node not found"}});
    if (method == "sdk_supersede") return testing::FakeDaemon::result(Json{{"linked", true}});
    if (method == "sdk_retract") {
      return testing::FakeDaemon::result(Json{{"node_id", params.value("node_id", "")}, {"previous_state", "active"}});
    }
    return testing::FakeDaemon::result(Json::object());
  }

  bool _older;
  std::string _hang_on;
  std::mutex _mutex;
  std::vector<std::string> _remembered;
  testing::FakeDaemon _daemon;  // last: its thread answers through the members above
};

// A daemon of an older build cannot list what it holds retracted: the run
// says so in one line, stores none of the deleted records, does not claim
// that nothing was stored twice, and ends INCOMPLETE.
TEST(SwitchProgramTest, AgainstAnOlderDaemonNoDeletedRecordIsStoredUnchecked) {
  VornaDaemon home(testing::built(VORNA_PROGRAM));
  const fs::path history = home.cwd() / "history.db";
  write_deleting_history(history);
  const fs::path runtime = home.cwd() / "older" / "runtime";
  StandInDaemon older(runtime, /*older=*/true);
  auto run = home.vorna({"switch", "--from", "mem0", "--path", history.string(), "--wire", "--discovery-dir",
                         runtime.string(), "--include-deleted"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Switch from mem0 INCOMPLETE:\n"));
  EXPECT_THAT(run.out, HasSubstr("  note       : the daemon is of an older build that cannot list the memories it "
                                 "holds retracted or superseded (restart it with this build: 'vorna stop', then "
                                 "'vorna start'), so 5 record(s) the source marks deleted were not brought in"));
  EXPECT_THAT(run.out, Not(HasSubstr("stored twice")));
  EXPECT_THAT(older.remembered(), ::testing::UnorderedElementsAre("Dave keeps bees"));
}

// ^C while the revision links are made ends the run at once with 130 and
// a line that says what was done; no link is called refused.
TEST(SwitchProgramTest, AnInterruptWhileLinkingEndsTheRunAndSaysSo) {
  VornaDaemon home(testing::built(VORNA_PROGRAM));
  const fs::path history = home.cwd() / "history.db";
  write_mem0_history(history);
  const fs::path runtime = home.cwd() / "stand-in" / "runtime";
  StandInDaemon daemon(runtime, /*older=*/false, /*hang_on=*/"sdk_supersede");
  ChildProcess child = started_in(home.cwd(),
                                  {home.program().string(), "switch", "--from", "mem0", "--path", history.string(),
                                   "--wire", "--discovery-dir", runtime.string(), "--include-deleted"},
                                  home.env());
  ASSERT_TRUE(eventually([&] { return daemon.seen("sdk_supersede"); })) << testing::read_file(home.cwd() / "run.err");
  child.send_signal(SIGINT);
  // Well within the request's own time-out of a minute.
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(child.poll(), 130);
  const std::string err = testing::read_file(home.cwd() / "run.err");
  EXPECT_THAT(err, HasSubstr("[error] switch interrupted after all 4 records were brought into the running engine, "
                             "before every revision link was made; run the same command again"));
  EXPECT_THAT(err + testing::read_file(home.cwd() / "run.out"), Not(HasSubstr("refused")));
}

// Wherever a run with the deleted records is cut (^C, a kill of the
// command, a kill of the daemon), no memory the source marks deleted is
// current in the store after it; a run again completes it.
TEST(SwitchProgramTest, ARunCutAnywhereLeavesNoDeletedMemoryCurrent) {
  enum class Cut { INTERRUPT, KILL_COMMAND, KILL_DAEMON };
  constexpr int kMemories = 150;  // each added, and every other one deleted after
  for (const Cut cut : {Cut::INTERRUPT, Cut::KILL_COMMAND, Cut::KILL_DAEMON}) {
    SCOPED_TRACE(cut == Cut::INTERRUPT ? "^C" : cut == Cut::KILL_COMMAND ? "command killed" : "daemon killed");
    VornaDaemon daemon(testing::built(VORNA_PROGRAM));
    const fs::path history = daemon.cwd() / "history.db";
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < kMemories; ++i) {
      const std::string text = (i % 2 == 0 ? "withdrawn thing " : "kept thing ") + std::to_string(i);
      rows.push_back({"m" + std::to_string(i), "", text, "add"});
      if (i % 2 == 0) rows.push_back({"m" + std::to_string(i), text, "", "delete"});
    }
    write_history(history, rows);
    ASSERT_TRUE(daemon.start().contains("port"));
    const std::vector<std::string> argv = {daemon.program().string(), "switch", "--from", "mem0", "--path",
                                           history.string(), "--wire", "--discovery-dir",
                                           (daemon.data_dir() / "runtime").string(), "--include-deleted"};
    {
      ChildProcess child = started_in(daemon.cwd(), argv, daemon.env());
      // Cut once a third of the memories are in.
      ASSERT_TRUE(eventually([&] { return node_count(daemon).get<int>() >= 50; }));
      if (cut == Cut::INTERRUPT) child.send_signal(SIGINT);
      if (cut == Cut::KILL_COMMAND) child.send_signal(SIGKILL);
      if (cut == Cut::KILL_DAEMON) ::kill(daemon.record()->at("pid").get<pid_t>(), SIGKILL);
      ASSERT_TRUE(child.wait_for(std::chrono::seconds(120)));
      if (cut == Cut::INTERRUPT) {
        EXPECT_EQ(child.poll(), 130);
      }
    }
    if (cut == Cut::KILL_DAEMON) {
      ASSERT_TRUE(daemon.start().contains("port"));
    }
    const int stored = node_count(daemon).get<int>();
    EXPECT_LT(stored, kMemories + kMemories / 2);  // cut before the end
    EXPECT_EQ(matches(daemon, "withdrawn|deleted in mem0").size(), 0u);
    // A run again brings in the rest, the deleted ones retracted.
    auto again = daemon.vorna(std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(node_count(daemon), kMemories + kMemories / 2);
    EXPECT_EQ(matches(daemon, "withdrawn|deleted in mem0").size(), 0u);
    EXPECT_EQ(daemon.call("sdk_search", Json{{"pattern", "kept thing"}, {"limit", 1000}}).at("result").at("matches").size(),
              static_cast<std::size_t>(kMemories / 2));
  }
}

}  // namespace
}  // namespace vorna
