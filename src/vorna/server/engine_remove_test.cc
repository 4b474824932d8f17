/*
 * Exercises the engine's two ways of withdrawing a memory: retract, which marks it and keeps it,
 * and forget, which erases it from the graph, the embedding matrix and the store. The tests drive
 * a VornaEngine through its verbs, then compare the reply with what the graph shows and what the
 * store holds. Failure cases put FaultyBackend under the engine and set a failing id after the
 * setup writes, so that the verb under test is what meets the fault. Later tests reopen the store
 * after a restart, scan the raw store files for leftover bytes, and run readers beside both verbs.
 */
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::server {
namespace {

using testing::EngineTest;

// A store whose node deletes and node writes fail for chosen ids: a delete
// that throws, or one that answers false and keeps the row, as a store on a
// full disk does.
class FaultyBackend : public storage::SQLiteBackend {
 public:
  // Each field arms one fault for the node with that id and leaves other nodes alone. Tests set a
  // field after the node has been added, because an armed save fault would stop the setup write
  // too, and clear it to show that the same verb then succeeds.
  std::string failing_delete_id;
  std::string refusing_delete_id;
  std::string failing_save_id;
  std::string refusing_save_id;

  // Both faults return before the base class is reached, so the row is still in the file
  // afterwards. That lets tests check that the engine kept its own copy in step with the store.
  bool delete_node(const std::string& node_id) override {
    if (node_id == failing_delete_id) throw Error("disk refused the delete");
    if (node_id == refusing_delete_id) return false;
    return SQLiteBackend::delete_node(node_id);
  }
  bool save_node(const NodePtr& node) override {
    // The null check comes first because the id is read through the pointer; a null node goes on
    // to the base class unchanged.
    if (node && node->id == failing_save_id) throw Error("disk refused the write");
    if (node && node->id == refusing_save_id) return false;
    return SQLiteBackend::save_node(node);
  }

 private:
  // SQLiteBackend::open<FaultyBackend>() creates the object, so the base class needs access to the
  // private constructors taken over below.
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

// Records what the engine tells an extension about forgets. Ingest answers an empty result, so
// formation plays no part in these tests.
class ForgetExtension final : public EngineExtension {
 public:
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override { return {}; }
  void on_forget(const std::vector<std::string>& ids) override { notified.push_back(ids); }
  // One entry for each on_forget call, holding the ids of that call. The outer size therefore
  // counts notifications and not forgotten memories.
  std::vector<std::vector<std::string>> notified;
};

class RemoveTest : public EngineTest {
 protected:
  // The same object the engine writes through, kept here so that a test can arm and clear faults
  // while the engine is running. It is set by make_faulty_engine and is null in tests that use
  // make_engine alone.
  std::shared_ptr<FaultyBackend> _faulty;

  // Opens the faulty store on the fixture's database path and hands it over in a StorageBoot, so
  // the engine uses this backend instead of opening its own.
  std::unique_ptr<VornaEngine> make_faulty_engine() {
    auto boot = std::make_shared<StorageBoot>();
    _faulty = std::shared_ptr<FaultyBackend>(storage::SQLiteBackend::open<FaultyBackend>(db_path()));
    boot->backend = _faulty;
    return make_engine(boot);
  }
};

// ---- retract ------------------------------------------------------------------------------------------

TEST_F(RemoveTest, RetractWithdrawsAndWritesThrough) {
  auto engine = make_engine();
  auto node = add_memory(*engine, std::string(60, 'r'));
  // Eight leading characters are enough to name the node. The content has 60 characters, so the
  // preview is the first 50 followed by three dots.
  const Json reply = engine->retract(node->id.substr(0, 8));
  EXPECT_EQ(json_dump(reply), json_dump(Json{{"node_id", node->id},
                                             {"content_preview", std::string(50, 'r') + "..."},
                                             {"previous_state", "active"}}));
  EXPECT_EQ(engine->show(node->id)["state"], "retracted");
  EXPECT_EQ(engine->search("r")["total_matches"], 0);
  // Retracting twice is not an error: the second reply reports the state it found, which by now is
  // retracted.
  EXPECT_EQ(engine->retract(node->id)["previous_state"], "retracted");
  // Loading from the store, not the graph, proves that the new state was written through and would
  // survive a restart.
  EXPECT_EQ(engine->storage()->load_node(node->id)->state, core::NodeState::RETRACTED);
  EXPECT_EQ(engine->retract("")["error_type"], "not_found");
  EXPECT_EQ(engine->retract("zzz")["error"], "Node not found: zzz");
}

TEST_F(RemoveTest, TheRetractedListingNamesTheRetractedMemoriesAlone) {
  auto engine = make_engine();
  auto kept = add_memory(*engine, "a memory that stays current");
  auto withdrawn = add_memory(*engine, "a memory that is withdrawn");
  ASSERT_FALSE(engine->retract(withdrawn->id).contains("error"));
  // The filter is given with spaces and a capital to show that it is trimmed and lowered before it
  // is matched; the reply carries the cleaned form.
  const Json listing = engine->nodes(" Retracted ", 10);
  EXPECT_EQ(listing["filter_type"], "retracted");
  EXPECT_EQ(listing["total"], 1);
  ASSERT_EQ(listing["nodes"].size(), 1u);
  EXPECT_EQ(listing["nodes"][0]["node_id"], withdrawn->id);
  EXPECT_EQ(listing["nodes"][0]["content_preview"], "a memory that is withdrawn");
  // An empty filter lists everything, and a retracted memory still counts there: one kept and one
  // withdrawn make 2.
  EXPECT_EQ(engine->nodes("", 10)["total"], 2);
}

TEST_F(RemoveTest, RetractThatTheStoreFailsIsAnErrorAndKeepsTheState) {
  auto engine = make_faulty_engine();
  auto node = add_memory(*engine, std::string(50, 'q'));
  // Armed only now, since add_memory has to store the node first. The retract's write is then the
  // first one to fail.
  _faulty->failing_save_id = node->id;
  LogCapture capture;
  const Json reply = engine->retract(node->id);
  EXPECT_EQ(reply["error"], "disk refused the write");
  EXPECT_EQ(reply["error_type"], "backend_error");
  // A failed write must not leave the graph ahead of the store, so the node still reads as active.
  EXPECT_EQ(engine->show(node->id)["state"], "active");
  EXPECT_TRUE(capture.contains("vorna retract write-through failed (node " + node->id.substr(0, 8) + ")"));
}

// ---- forget ---------------------------------------------------------------------------------------------

TEST_F(RemoveTest, ForgetErasesTheNodeItsEdgesAndLeavesATombstone) {
  // Borrowed pointer to the extension the factory builds. The factory gives ownership away, so the
  // pointer may be used only while the engine lives.
  ForgetExtension* extension = nullptr;
  const ExtensionFactory previous = set_extension_factory([&](EmbeddingService&, core::MemoryGraph&) {
    auto built = std::make_unique<ForgetExtension>();
    extension = built.get();
    return built;
  });
  auto engine = make_engine();
  // The factory runs during initialization, so the engine is initialized here, while the slot
  // still holds the lambda. The earlier factory is put back straight after, because the lambda
  // refers to a local of this test.
  engine->initialize();
  set_extension_factory(previous);
  auto node = add_memory(*engine, "forget me with " + std::string(120, 'x'));
  std::vector<std::string> edge_ids;
  for (int i = 0; i < 3; ++i) {
    auto other = add_memory(*engine, "neighbour " + std::to_string(i));
    edge_ids.push_back(add_edge(*engine, node->id, other->id)->id);
  }
  const Json reply = engine->forget(node->id.substr(0, 5), "no longer true");
  EXPECT_EQ(reply["erased_node_ids"], Json::array({node->id}));
  EXPECT_EQ(reply["erased_edge_count"], 3);
  EXPECT_EQ(reply["blocked_node_ids"], Json::array());
  EXPECT_EQ(reply["unreadable_node_ids"], Json::array());
  // The opening words take 15 characters, so 35 of the 120 x's fit into the 50-character preview.
  EXPECT_EQ(reply["content_previews"][node->id], "forget me with " + std::string(35, 'x') + "...");
  // Counts node rows: the three edges that went with the node are reported in erased_edge_count
  // and do not add to it.
  EXPECT_EQ(reply["storage_deletions"], 1);
  EXPECT_EQ(engine->show(node->id)["error_type"], "not_found");
  EXPECT_FALSE(engine->storage()->node_exists(node->id));
  for (const auto& id : edge_ids) EXPECT_FALSE(engine->storage()->edge_exists(id));
  EXPECT_FALSE(engine->service().embedding_matrix().has(node->id));
  // Erasing leaves one tombstone carrying the node's id, so the store still knows that this id was
  // forgotten.
  const auto tombstones = engine->storage()->load_tombstones();
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0].id, node->id);
  ASSERT_NE(extension, nullptr);
  ASSERT_EQ(extension->notified.size(), 1u);
  EXPECT_EQ(extension->notified[0], std::vector<std::string>{node->id});
  EXPECT_EQ(engine->forget(node->id)["error_type"], "not_found");
  EXPECT_EQ(extension->notified.size(), 1u);  // not-found notifies nobody
}

TEST_F(RemoveTest, CrimeEvidenceIsBlocked) {
  auto engine = make_engine();
  auto node = add_memory(*engine, "evidence", [](auto& n) { n.data_type_tags = {"crime_evidence"}; });
  const Json reply = engine->forget(node->id);
  // Comparing the dumped text pins the order of the keys as well as their values. A blocked node
  // still gets a preview, but nothing is counted as erased or deleted.
  EXPECT_EQ(json_dump(reply), json_dump(Json{{"erased_node_ids", Json::array()},
                                             {"erased_edge_count", 0},
                                             {"blocked_node_ids", Json::array({node->id})},
                                             {"unreadable_node_ids", Json::array()},
                                             {"content_previews", Json{{node->id, "evidence"}}},
                                             {"storage_deletions", 0}}));
  EXPECT_EQ(engine->show(node->id)["content"], "evidence");
}

TEST_F(RemoveTest, AMemoryWhoseRecordCannotBeReadIsKeptAndNamedInTheReply) {
  std::string kept_id;
  {
    auto engine = make_engine();
    kept_id = add_memory(*engine, "a memory whose record goes bad")->id;
    // The first engine is closed before the file is opened a second time, so the damage is done to
    // a store no engine is using.
    engine->close();
  }
  {
    auto store = storage::SQLiteBackend::open(db_path());
    // Raw SQL is used because save_node would write a readable record. Only the data column is
    // spoiled; the row and its id stay, which is why the node still exists for the checks below.
    store->execute_raw("UPDATE nodes SET data = 'not json' WHERE id = ?", storage::sql_params(kept_id));
  }
  // The restarted engine holds the damaged memory as a stub it cannot fill.
  auto engine = make_engine();
  engine->initialize();
  const Json reply = engine->forget(kept_id);
  EXPECT_EQ(reply["erased_node_ids"], Json::array());
  EXPECT_EQ(reply["unreadable_node_ids"], Json::array({kept_id}));
  EXPECT_EQ(reply["storage_deletions"], 0);
  EXPECT_TRUE(engine->storage()->node_exists(kept_id));
  // A tombstone here would mark as forgotten a memory whose row is still kept.
  EXPECT_TRUE(engine->storage()->load_tombstones().empty());
}

TEST_F(RemoveTest, CascadeErasesDerivedMemoriesSourceFirst) {
  auto engine = make_engine();
  auto source = add_memory(*engine, "the source");
  auto derive = [&](const std::string& content) {
    return add_memory(*engine, content, [&](auto& n) {
      n.provenance.derived_from = {source->id};
      n.provenance.derivation_method = core::DerivationMethod::SYNTHESIS;
    });
  };
  auto d1 = derive("first synthesis");
  auto d2 = derive("second synthesis");
  // With the cascade flag false only the source goes, and what was derived from it stays readable.
  EXPECT_EQ(engine->forget(source->id, "", false)["erased_node_ids"], Json::array({source->id}));
  EXPECT_EQ(engine->show(d1->id)["id"], d1->id);

  auto again = add_memory(*engine, "the source again");
  auto d3 = add_memory(*engine, "third synthesis", [&](auto& n) {
    n.provenance.derived_from = {again->id};
    n.provenance.derivation_method = core::DerivationMethod::SYNTHESIS;
  });
  // A fresh source is needed because the first one is already gone. The arrays are compared in
  // order, so this also checks that the source comes before what was derived from it.
  EXPECT_EQ(engine->forget(again->id, "", true)["erased_node_ids"], Json::array({again->id, d3->id}));
}

TEST_F(RemoveTest, ADeleteTheStoreRefusesForgetsNothingAndSaysSo) {
  auto engine = make_faulty_engine();
  struct Case {
    const char* name;
    bool throws;  // the delete raises, or answers false and keeps the row
  };
  // Edges expected in the graph. Each round adds one and takes it off again after the successful
  // forget, so the refused forget has to leave exactly 1 in both rounds.
  int edges = 0;
  for (const Case& c : {Case{"delete raises", true}, Case{"delete answers false", false}}) {
    SCOPED_TRACE(c.name);
    auto node = add_memory(*engine, std::string("kept because the disk is full: ") + c.name);
    auto other = add_memory(*engine, std::string("its neighbour: ") + c.name);
    add_edge(*engine, node->id, other->id);
    ++edges;
    (c.throws ? _faulty->failing_delete_id : _faulty->refusing_delete_id) = node->id;
    LogCapture capture;
    const Json reply = engine->forget(node->id);
    EXPECT_EQ(reply["error_type"], "backend_error");
    EXPECT_EQ(reply["error"], "node delete failed: the store refused to delete " + node->id +
                                  ", so it was not forgotten");
    // The reply must not look like a partial success, so the key that lists erased nodes is absent
    // and not merely empty.
    EXPECT_FALSE(reply.contains("erased_node_ids"));
    EXPECT_EQ(engine->show(node->id)["content"], std::string("kept because the disk is full: ") + c.name);
    EXPECT_EQ(engine->status()["edge_count"], edges);
    EXPECT_TRUE(engine->service().embedding_matrix().has(node->id));
    EXPECT_TRUE(engine->storage()->node_exists(node->id));
    EXPECT_TRUE(engine->storage()->load_tombstones().empty());
    // Only a delete that raises leaves this log line; an answer of false is reported in the reply
    // without it.
    EXPECT_EQ(capture.contains("vorna forget: storage delete failed for " + node->id.substr(0, 8)), c.throws);

    // Once the store takes the delete again, the same forget goes through.
    _faulty->failing_delete_id.clear();
    _faulty->refusing_delete_id.clear();
    EXPECT_EQ(engine->forget(node->id)["erased_node_ids"], Json::array({node->id}));
    --edges;
    EXPECT_EQ(engine->storage()->load_tombstones().size(), 1u);
    // The next round expects an empty tombstone list after its refused forget, so the one this
    // round made has to go.
    engine->storage()->drop_tombstones({node->id});
  }
}

TEST_F(RemoveTest, ARefusalInACascadeKeepsTheWholeCascade) {
  auto engine = make_faulty_engine();
  auto source = add_memory(*engine, "source");
  auto derive = [&](const std::string& content, const std::string& from) {
    return add_memory(*engine, content, [&](auto& n) {
      n.provenance.derived_from = {from};
      n.provenance.derivation_method = core::DerivationMethod::SYNTHESIS;
    });
  };
  auto first = derive("first derived", source->id);
  auto second = derive("second derived", first->id);
  // The fault sits in the middle of the chain source, first, second. A forget that deleted row by
  // row without undoing would already have lost the source here. The error names the source and
  // counts the other 2.
  _faulty->failing_delete_id = first->id;
  const Json reply = engine->forget(source->id, "", true);
  EXPECT_EQ(reply["error_type"], "backend_error");
  EXPECT_EQ(reply["error"], "node delete failed: the store refused to delete " + source->id +
                                ", so it was not forgotten, nor 2 memory(ies) of the cascade with it");
  // The store took none of it, so the graph keeps all of it.
  for (const auto& kept : {source, first, second}) {
    EXPECT_EQ(engine->show(kept->id)["id"], kept->id);
    EXPECT_TRUE(engine->storage()->node_exists(kept->id));
    EXPECT_TRUE(engine->service().embedding_matrix().has(kept->id));
  }
  EXPECT_TRUE(engine->storage()->load_tombstones().empty());
}

TEST_F(RemoveTest, ANodeTheStoreNeverHeldIsStillForgotten) {
  auto engine = make_faulty_engine();
  auto node = add_memory(*engine, "only in the graph");
  // Deleting behind the engine's back leaves a node that the graph knows and the store does not.
  // Unlike a refused delete, no row remains, so the forget goes through with 0 storage deletions
  // and still leaves a tombstone.
  ASSERT_TRUE(engine->storage()->delete_node(node->id));  // as if never written
  const Json reply = engine->forget(node->id);
  EXPECT_EQ(reply["erased_node_ids"], Json::array({node->id}));
  EXPECT_EQ(reply["storage_deletions"], 0);
  EXPECT_EQ(engine->show(node->id)["error_type"], "not_found");
  EXPECT_EQ(engine->storage()->load_tombstones().size(), 1u);
}

TEST_F(RemoveTest, AForgetWhoseRepairTheStoreRefusesChangesNothing) {
  auto engine = make_faulty_engine();
  struct Case {
    const char* name;
    bool throws;  // the predecessor's write raises, or answers false
  };
  for (const Case& c : {Case{"repair write raises", true}, Case{"repair write answers false", false}}) {
    SCOPED_TRACE(c.name);
    auto old_node = add_memory(*engine, std::string("the office is on floor 2: ") + c.name);
    auto new_node = add_memory(*engine, std::string("the office is on floor 5: ") + c.name);
    {
      // The graph is changed directly and not through a verb, so the test has to take the graph's
      // mutex itself.
      std::lock_guard guard(engine->graph().access_mutex());
      ASSERT_TRUE(engine->graph().supersede(old_node->id, new_node->id));
      // Both nodes are saved so that the store also holds the historical state and the link to the
      // successor; the checks after the refused forget read them back from there.
      engine->storage()->save_node(old_node);
      engine->storage()->save_node(new_node);
    }
    (c.throws ? _faulty->failing_save_id : _faulty->refusing_save_id) = old_node->id;
    // Forgetting the successor means restoring its predecessor to active, and that write is the
    // one that fails. The deletion must then not happen either, or the old node would point at a
    // successor that no longer exists.
    const Json reply = engine->forget(new_node->id);
    EXPECT_EQ(reply["error_type"], "backend_error");
    EXPECT_FALSE(reply.contains("erased_node_ids"));
    // Neither the store nor the graph took any of it.
    EXPECT_EQ(engine->show(new_node->id)["id"], new_node->id);
    EXPECT_TRUE(engine->service().embedding_matrix().has(new_node->id));
    EXPECT_EQ(engine->show(old_node->id)["state"], "historical");
    EXPECT_EQ(engine->show(old_node->id)["superseded_by"], new_node->id);
    EXPECT_TRUE(engine->storage()->node_exists(new_node->id));
    const NodePtr stored = engine->storage()->load_node(old_node->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, core::NodeState::HISTORICAL);
    // The fallback turns a missing link into a failed comparison instead of dereferencing an empty
    // optional.
    EXPECT_EQ(stored->superseded_by.value_or(""), new_node->id);
    EXPECT_TRUE(engine->storage()->load_tombstones().empty());

    // Once the store takes the write, the same forget goes through whole.
    _faulty->failing_save_id.clear();
    _faulty->refusing_save_id.clear();
    EXPECT_EQ(engine->forget(new_node->id)["erased_node_ids"], Json::array({new_node->id}));
    EXPECT_EQ(engine->show(old_node->id)["state"], "active");
    EXPECT_EQ(engine->storage()->load_node(old_node->id)->state, core::NodeState::ACTIVE);
    EXPECT_FALSE(engine->storage()->node_exists(new_node->id));
    // Clears this round's tombstone, since the second round again expects none after its refused
    // forget.
    engine->storage()->drop_tombstones({new_node->id});
  }
}

TEST_F(RemoveTest, ARepairedPredecessorStaysRestoredAfterRestart) {
  std::string old_id;
  {
    auto engine = make_engine();
    auto old_node = add_memory(*engine, "the office is on floor 2");
    auto new_node = add_memory(*engine, "the office is on floor 5");
    {
      std::lock_guard guard(engine->graph().access_mutex());
      ASSERT_TRUE(engine->graph().supersede(old_node->id, new_node->id));
      engine->storage()->save_node(old_node);
      engine->storage()->save_node(new_node);
    }
    EXPECT_EQ(engine->show(old_node->id)["state"], "historical");
    engine->forget(new_node->id);
    EXPECT_EQ(engine->show(old_node->id)["state"], "active");
    old_id = old_node->id;
    engine->close();
  }
  // A new engine on the same file has only the stored rows to go by, so an active state here means
  // the repair was written and not just applied in memory.
  auto engine = make_engine();
  const Json shown = engine->show(old_id);
  EXPECT_EQ(shown["state"], "active");
  EXPECT_EQ(shown["superseded_by"], "");
}

// Length in bytes of the fragments looked for in the files. Shorter ones could turn up by chance,
// and longer ones would miss smaller remains.
constexpr std::size_t PIECE = 24;

// Every piece of `value` of PIECE bytes that starts at a multiple of PIECE,
// and the last PIECE bytes: a copy of a run of 2 * PIECE bytes holds one.
std::vector<std::string_view> pieces_of(std::string_view value) {
  std::vector<std::string_view> pieces;
  if (value.size() < PIECE) return pieces;
  for (std::size_t at = 0; at + PIECE <= value.size(); at += PIECE) pieces.push_back(value.substr(at, PIECE));
  pieces.push_back(value.substr(value.size() - PIECE));
  return pieces;
}

TEST_F(RemoveTest, ForgottenMemoriesLeaveNoTraceInTheStoreFiles) {
  struct Case {
    const char* name;
    bool encrypted;
    bool secure_delete_off;  // a connection that does not zero what it deletes
  };
  for (const Case& c : {Case{"plaintext store", false, false}, Case{"encrypted store", true, false},
                        Case{"plaintext store, secure_delete turned off", false, true}}) {
    SCOPED_TRACE(c.name);
    vorna::testing::TempDir dir;
    const std::string path = (dir / "vorna.db").string();
    auto boot = std::make_shared<StorageBoot>();
    std::shared_ptr<storage::SQLiteBackend> store;
    if (c.encrypted) {
      auto manager = testing::unlocked_manager();
      store = storage::EncryptedSQLiteBackend::open(path, manager);
      boot->encryption_manager = manager;
      boot->encrypted = true;
    } else {
      store = storage::SQLiteBackend::open(path);
    }
    // Set on the very connection the engine will use, because the setting belongs to a connection.
    // SQLite then leaves deleted bytes where they were, so the forget has to clear them in some
    // other way.
    if (c.secure_delete_off) store->execute_raw("PRAGMA secure_delete = OFF");
    boot->backend = store;
    auto engine = std::make_unique<VornaEngine>(path, "mock", boot, collaborators());

    // Rows of many lengths, written again and again at other lengths (as
    // tags and state change), so that their pages are split and rebuilt and
    // copies of moved rows are left in the pages' unused space.
    std::mt19937 random(7);
    // Returns at least n bytes, since the last word may run past the end, and an empty string for
    // 0. The generator has a fixed seed, so each run makes the same sequence.
    const auto words = [&](std::size_t n) {
      std::string out;
      while (out.size() < n) out += "w" + std::to_string(random() % 100000) + " ";
      return out;
    };
    std::vector<NodePtr> nodes;
    for (int i = 0; i < 1500; ++i) {
      nodes.push_back(add_memory(*engine, "memory " + std::to_string(i) + ": " + words(20 + random() % 500)));
    }
    // Positions 50, 175 and so on up to 1425: 12 nodes spread over the table, so their rows lie
    // among rows that stay.
    std::vector<std::size_t> victims;
    for (std::size_t i = 50; i < nodes.size(); i += 125) victims.push_back(i);
    // What each victim's stored row held, at every version written.
    std::map<std::string, std::vector<std::string>> stored_bytes;
    // Reads back the row as the store holds it. The encrypted case needs this because its stored
    // bytes cannot be worked out from the node. Columns that are neither text nor blob are passed
    // over.
    const auto keep_stored = [&](const NodePtr& node) {
      for (const auto& row : store->execute_raw("SELECT data, embedding FROM nodes WHERE id = ?",
                                                storage::sql_params(node->id))) {
        for (const auto& value : row) {
          if (const auto* text = std::get_if<std::string>(&value)) stored_bytes[node->id].push_back(*text);
          if (const auto* blob = std::get_if<storage::SqlBlob>(&value)) stored_bytes[node->id].push_back(blob->bytes);
        }
      }
    };
    for (int round = 0; round < 6000; ++round) {
      // Every fourth round rewrites one of the victims, which makes 1500 of the 6000 rounds, so
      // their rows move far more often than a random pick would give.
      const bool victim = round % 4 == 0;
      const NodePtr& node = nodes[victim ? victims[random() % victims.size()] : random() % nodes.size()];
      {
        std::lock_guard guard(engine->graph().access_mutex());
        node->data_type_tags = {words(random() % 700)};
        engine->graph().update_node(node);
        ASSERT_TRUE(store->save_node(node));
      }
      if (victim && c.encrypted) keep_stored(node);
    }

    for (const std::size_t i : victims) {
      const NodePtr& node = nodes[i];
      stored_bytes[node->id].push_back(node->content);
      if (!c.encrypted) {
        const auto& vector = *node->content_embedding;
        // The plaintext store keeps a vector as its raw floats, so the same bytes are searched
        // for: 384 values of 4 bytes make 1536, or 64 pieces.
        stored_bytes[node->id].emplace_back(reinterpret_cast<const char*>(vector.data()),
                                            vector.size() * sizeof(float));
      }
      if (c.encrypted) keep_stored(node);
      ASSERT_EQ(engine->forget(node->id)["erased_node_ids"], Json::array({node->id}));
    }

    // As the forgets answered: the store is open, nothing closed or rebuilt since.
    std::vector<std::pair<std::string, std::string>> files;
    // The whole directory is read and not just the database file, so side files such as a
    // write-ahead log are searched too.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      files.emplace_back(entry.path().filename().string(), vorna::testing::read_file(entry.path()));
    }
    for (const auto& [id, values] : stored_bytes) {
      std::unordered_set<std::string_view> pieces;
      for (const std::string& value : values) {
        for (const std::string_view piece : pieces_of(value)) pieces.insert(piece);
      }
      std::size_t found = 0;
      for (const auto& [name, bytes] : files) {
        // The window moves one byte at a time, because a row can begin at any offset in a page.
        for (std::size_t at = 0; at + PIECE <= bytes.size(); ++at) {
          if (pieces.contains(std::string_view(bytes).substr(at, PIECE))) ++found;
        }
      }
      SCOPED_TRACE(id);
      // Guards against an empty search: with no pieces to look for, zero finds would prove
      // nothing.
      EXPECT_GT(pieces.size(), 2u);
      EXPECT_EQ(found, 0u) << "of " << pieces.size() << " pieces";
    }
  }
}

// ---- Concurrency --------------------------------------------------------------------------------------------

TEST_F(RemoveTest, ReadingVerbsRunBesideRetractAndForget) {
  // Once over the recording retriever with a fake writer that touches only
  // the graph, once over the spreading-activation retriever (whose recalls
  // write back into the graph) with the cross-encoder stage on and the
  // remember verb as the writer.
  for (const bool gossip : {false, true}) {
    SCOPED_TRACE(gossip ? "gossip retriever, rerank on" : "recording retriever");
    vorna::testing::TempDir dir;
    auto engine = gossip ? std::make_unique<VornaEngine>((dir / "g.db").string(), "mock")
                         : std::make_unique<VornaEngine>((dir / "r.db").string(), "mock", nullptr, collaborators());
    if (gossip) rerank_on(/*present=*/true);
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(add_memory(*engine, "memory " + std::to_string(i))->id);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        int i = 0;
        while (!done.load()) {
          // Steps of 7 through 40 ids reach each of them, as 7 and 40 share no factor; reader 0
          // goes 0, 7, 14 and on to 35, then 2. Some ids are already forgotten by then, so the
          // replies are not checked: the point is that the verbs run side by side.
          const std::string& id = ids[(i++ * 7 + r) % ids.size()];
          engine->recall("memory", 5);
          engine->show(id);
          engine->search("memory 1", false, 3);
          engine->nodes("all", 5);
          engine->status();
        }
      });
    }
    std::thread writer([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string content = "written beside the readers " + std::to_string(i);
        if (gossip) {
          engine->remember(content);
        } else {
          add_memory(*engine, content);
        }
      }
    });
    for (std::size_t i = 0; i < ids.size(); i += 2) {
      // Of the 20 even positions, 0, 4, 8 and so on are retracted and 2, 6, 10 and so on are
      // forgotten, 10 each.
      if (i % 4 == 0) {
        engine->retract(ids[i]);
      } else {
        engine->forget(ids[i]);
      }
    }
    // The writer is joined before the readers are told to stop, so they keep reading for as long
    // as anything is being written.
    writer.join();
    done = true;
    for (auto& t : readers) t.join();
    // Only forgets lower the count, as retracted nodes stay in the graph: 40 less 10 forgotten
    // plus 10 written.
    EXPECT_EQ(engine->status()["node_count"], 40 - 10 + 10);
  }
}

}  // namespace
}  // namespace vorna::server
