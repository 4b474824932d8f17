// Tests of the encrypted store's batch and bulk loads, the index-field walk and cold resolution in reads.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "file_damage.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/storage/boot_profile.h"
#include "vorna/storage/counter_columns.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"

namespace vorna::storage {
namespace {

using namespace enc_testing;

std::optional<boot_profile::PhaseBuckets> phase(const std::string& name) {
  for (const auto& [phase_name, buckets] : boot_profile::snapshot()) {
    if (phase_name == name) return buckets;
  }
  return std::nullopt;
}

class EncryptedReadsTest : public EncryptedStoreTest {
 protected:
  void SetUp() override {
    EncryptedStoreTest::SetUp();
    boot_profile::reset();
  }
  std::vector<std::string> save_numbered_nodes(int n) {
    std::vector<NodePtr> nodes;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back("n" + std::to_string(10000 + i));
      nodes.push_back(node(ids.back(), "memory " + ids.back()));
    }
    EXPECT_EQ(_store->save_nodes_bulk(nodes), n);
    return ids;
  }
  // Replaces an edge's record with `text` sealed under its own id: it opens but may not parse.
  void seal_edge_text(const std::string& id, const std::string& text) {
    _store->execute_raw("UPDATE edges SET data = ? WHERE id = ?",
                        sql_params(_manager->encrypt_record(text, "edges", id), id));
  }
  // Replaces a node's record with `text` sealed under its own id: it opens but may not parse.
  void seal_as_record(const std::string& id, const std::string& text) {
    _store->execute_raw("UPDATE nodes SET data = ? WHERE id = ?",
                        sql_params(_manager->encrypt_record(text, "nodes", id), id));
  }
};

// A long bulk write seals its rows on several threads: every row lands as
// a one-by-one write would leave it, and the rows the store refuses are the
// same ones, reported in list order. The first vector in list order binds
// the store's length, wherever the threads cut the list.
TEST_F(EncryptedReadsTest, ALongBulkWriteLandsAsOneByOneWouldAndRefusesTheSameRows) {
  struct Case {
    const char* name;
    std::size_t (*length)(int i);  // of node i's vector; 0: none
    std::int64_t bound;
  };
  const Case cases[] = {
      {"two odd vectors after the first",
       [](int i) -> std::size_t { return i % 3 == 0 ? 0 : (i == 40 || i == 299 ? 3 : 4); }, 4},
      {"the first vector is the odd one",
       [](int i) -> std::size_t { return i % 3 == 0 ? 0 : (i == 1 ? 3 : 4); }, 3},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = EncryptedSQLiteBackend::open((_dir / ("case" + std::to_string(++number)) / "store.db").string(),
                                              passphrase_manager());
    std::vector<NodePtr> nodes;
    std::unordered_set<std::string> refused;
    std::vector<std::string> refused_in_order;
    for (int i = 0; i < 300; ++i) {
      auto n = node("n" + std::to_string(10000 + i), "bulk memory " + std::to_string(i));
      n->salience.score = i / 300.0;
      if (const std::size_t length = c.length(i); length > 0) {
        n->content_embedding = std::vector<float>(length, static_cast<float>(i));
        if (static_cast<std::int64_t>(length) != c.bound) {
          refused.insert(n->id);
          refused_in_order.push_back(n->id);
        }
      }
      nodes.push_back(n);
    }
    LogCapture logs;
    EXPECT_EQ(store->save_nodes_bulk(nodes), static_cast<std::int64_t>(300 - refused.size()));
    EXPECT_EQ(store->last_unsaved_node_ids, refused);
    std::vector<std::string> skipped;
    for (const auto& message : logs.messages()) {
      if (message.starts_with("[i-0096] skipping unsavable node ")) skipped.push_back(message.substr(33, 6));
    }
    EXPECT_EQ(skipped, refused_in_order);
    EXPECT_EQ(store->embedding_dimension(), c.bound);
    for (const auto& written : nodes) {
      if (refused.contains(written->id)) continue;
      SCOPED_TRACE(written->id);
      const auto read = store->load_node(written->id);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->content, written->content);
      EXPECT_EQ(read->salience.score, written->salience.score);
      EXPECT_EQ(read->content_embedding, written->content_embedding);
    }
    EXPECT_EQ(sql_as_int(store->execute_raw("SELECT COUNT(*) FROM nodes WHERE content = ?",
                                            sql_params(std::string(core::ENCRYPTED_CONTENT_SENTINEL)))
                             .at(0)[0]),
              static_cast<std::int64_t>(300 - refused.size()));
    store->close();
  }
}

TEST_F(EncryptedReadsTest, BatchLoadReadsAtMostAThousandIdsPerStatement) {
  const auto ids = save_numbered_nodes(1001);
  // The statements counted are those of the store's own connection.
  peer().set_reads_beside_writes(false);
  StatementCounter statements(peer().conn(), "SELECT id, data, embedding, " + std::string(COUNTER_COLUMNS) + " FROM nodes WHERE id IN");
  EXPECT_EQ(_store->load_nodes_batch(ids).size(), 1001u);
  EXPECT_EQ(statements.count(), 2);
  EXPECT_EQ(_store->load_nodes_batch(std::vector<std::string>(ids.begin(), ids.begin() + 1000)).size(), 1000u);
  EXPECT_EQ(statements.count(), 3);
  ASSERT_TRUE(phase("load_nodes_batch").has_value());
  EXPECT_EQ(phase("load_nodes_batch")->rows, 2001);
  EXPECT_EQ(phase("load_nodes_batch")->purged, 0);

  // Nothing to ask for: no statement, no profile record.
  boot_profile::reset();
  EXPECT_TRUE(_store->load_nodes_batch({"", ""}).empty());
  EXPECT_EQ(statements.count(), 3);
  EXPECT_FALSE(phase("load_nodes_batch").has_value());
}

// A batch load (a recall's page-in) reads on a connection of its own, so a
// write on the store's connection does not wait for it: it sees every row
// committed before it, and the rows this thread's own open transaction
// holds are read through the store's connection. Its connections are
// closed before the store's, which takes the log files with it.
TEST_F(EncryptedReadsTest, BatchLoadsReadBesideWritesAndSeeEveryWriteBeforeThem) {
  const std::string select = "SELECT id, data, embedding, " + std::string(COUNTER_COLUMNS) + " FROM nodes WHERE id IN";
  auto content_of = [&](const std::string& id) {
    const auto loaded = _store->load_nodes_batch({id});
    return loaded.empty() || !loaded.front().second ? std::string("<none>") : loaded.front().second->content;
  };
  save_numbered_nodes(3);
  {
    SCOPED_TRACE("committed rows");
    StatementCounter statements(peer().conn(), select);
    EXPECT_EQ(content_of("n10001"), "memory n10001");
    ASSERT_TRUE(_store->save_node(node("n10001", "changed")));
    EXPECT_EQ(content_of("n10001"), "changed");
    ASSERT_TRUE(_store->delete_node("n10002"));
    EXPECT_EQ(content_of("n10002"), "<none>");
    EXPECT_EQ(statements.count(), 0) << "a batch load read on the store's connection";
  }
  {
    SCOPED_TRACE("rows of a transaction open on this thread");
    StatementCounter statements(peer().conn(), select);
    std::vector<std::string> seen;
    _store->bulk_write_session([&](BulkWriteSession& session) {
      session.write_nodes({node("n20000", "written in the session"), node("n10000", "changed in the session")});
      seen = {content_of("n20000"), content_of("n10000")};
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"written in the session", "changed in the session"}));
    EXPECT_EQ(statements.count(), 2);
  }
  {
    SCOPED_TRACE("a write beside loads on other threads");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        int last = 0;  // versions only go forward
        while (!done.load()) {
          const std::string content = content_of("n10000");
          if (content == "changed in the session") continue;
          const int version = content.starts_with("version ") ? std::stoi(content.substr(8)) : -1;
          if (version < last) wrong.fetch_add(1);
          last = std::max(last, version);
        }
      });
    }
    for (int v = 1; v <= 60; ++v) ASSERT_TRUE(_store->save_node(node("n10000", "version " + std::to_string(v))));
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(content_of("n10000"), "version 60");
  }
  _store->close();
  for (const char* companion : {"-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(path() + companion)) << companion << " outlived the store";
  }
  _store.reset();
}

// The encrypted store's counter write copies the log back beside its
// commit as the plain store's does, and leaves the automatic checkpoint on.
TEST_F(EncryptedReadsTest, CounterWriteCopiesTheLogBackBesideItsCommit) {
  ASSERT_TRUE(_store->save_node(node("a", "text a")));
  _store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  peer().set_checkpoint_frames(1);
  EXPECT_EQ(_store->batch_update_counters({{"a", 7, ""}}), 1);
  Connection file = Connection::open_uri_read_only(read_only_uri(path(), /*immutable=*/true), 1.0);
  auto row = file.query_one("SELECT access_count FROM nodes WHERE id = 'a'");
  ASSERT_TRUE(row);
  EXPECT_EQ(sql_as_int(row->at(0)), 7);
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), WAL_AUTOCHECKPOINT_PAGES);
}

TEST_F(EncryptedReadsTest, BatchLoadKeepsAskedOrderPurgesDamageAndRecordsIt) {
  const auto ids = save_numbered_nodes(500);
  tamper_node(ids[7]);
  auto batch = _store->load_nodes_batch({ids[3], ids[7], ids[1], ids[3], "missing"});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].first, ids[3]);
  EXPECT_EQ(batch[1].first, ids[1]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 499);
  EXPECT_EQ(_store->load_nodes_batch(ids).size(), 499u);
  EXPECT_EQ(phase("load_nodes_batch")->rows, 3 + 499);
  EXPECT_EQ(phase("load_nodes_batch")->purged, 1);
}

TEST_F(EncryptedReadsTest, RecordsThatOpenButDoNotParseAreSkippedByLoadsAndRaisedBySingleReads) {
  save_numbered_nodes(3);
  seal_as_record("n10001", "not json at all");
  seal_as_record("n10002", "[1, 2, 3]");
  LogCapture logs;
  EXPECT_EQ(_store->load_nodes_batch({"n10000", "n10001", "n10002"}).size(), 1u);
  EXPECT_EQ(_store->load_all_nodes().size(), 1u);
  EXPECT_TRUE(logs.contains("Skipping node n10001: its record opened but is not JSON"));
  EXPECT_TRUE(logs.contains("Skipping node n10002: its record opened but is not a valid record"));
  EXPECT_FALSE(logs.contains("not json at all"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 3);
  EXPECT_THROW(_store->load_node("n10001"), ParseError);
  EXPECT_FALSE(_store->load_node_raw_dict("n10001").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 3);
}

TEST_F(EncryptedReadsTest, EdgesLoadInKeysetPagesOfFiveThousand) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 12000; ++i) edges.push_back(edge("e" + std::to_string(100000 + i), "a", "b"));
  ASSERT_EQ(_store->save_edges_bulk(edges), 12000);
  tamper_edge("e104999");  // the last row of the first page
  peer().set_ranged(false);  // the walk the boot takes when the parts' read gives up
  StatementCounter pages(peer().conn(), "SELECT id, data FROM edges WHERE id > ?");
  const auto loaded = _store->load_all_edges();
  EXPECT_EQ(pages.count(), 4);
  ASSERT_EQ(loaded.size(), 11999u);
  EXPECT_EQ(loaded.front()->id, "e100000");
  EXPECT_EQ(loaded[4999]->id, "e105000");
  EXPECT_EQ(loaded.back()->id, "e111999");
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 11999);
  EXPECT_EQ(phase("load_all_edges")->rows, 12000);
  EXPECT_EQ(phase("load_all_edges")->purged, 1);
}

// The members of two edges' values, compared one by one.
void expect_same_values(const core::EdgeValues& got, const core::EdgeValues& want) {
  SCOPED_TRACE(want.id);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.source_node, want.source_node);
  EXPECT_EQ(got.target_node, want.target_node);
  EXPECT_TRUE(got.relationship == want.relationship);
  EXPECT_TRUE(got.weight == want.weight);
  EXPECT_TRUE(got.dynamics == want.dynamics);
  EXPECT_EQ(got.cross_cluster, want.cross_cluster);
  EXPECT_EQ(got.source_cluster_id, want.source_cluster_id);
  EXPECT_EQ(got.target_cluster_id, want.target_cluster_id);
}

TEST_F(EncryptedReadsTest, EveryEdgeReadsTheSameOnOneWorkerAndOnSeveralAndAsValues) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 6000; ++i) {
    edges.push_back(edge("e" + std::to_string(100000 + i), i % 2 == 0 ? "a" : "b", i % 3 == 0 ? "a" : "b"));
    edges.back()->weight.current = 0.001 * (i % 997);
    if (i % 5 == 0) edges.back()->relationship.subtype = "kind " + std::to_string(i % 11);
    if (i % 7 == 0) edges.back()->source_cluster_id = "cluster " + std::to_string(i % 13);
  }
  ASSERT_EQ(_store->save_edges_bulk(edges), 6000);
  auto seal_edge = [&](const std::string& id, const std::string& text) {
    _store->execute_raw("UPDATE edges SET data = ? WHERE id = ?",
                        sql_params(_manager->encrypt_record(text, "edges", id), id));
  };
  seal_edge("e100010", "not json at all");
  seal_edge("e100011", "[1, 2, 3]");
  // A record the validated reading repairs (a weight above 1) and one with a
  // member no edge has: neither is in the written form.
  Json repaired = edges[12]->to_dict();
  repaired["weight"]["current"] = 1.5;
  seal_edge("e100012", json_dump(repaired));
  Json extra = edges[13]->to_dict();
  extra["not_an_edge_member"] = true;
  seal_edge("e100013", json_dump(extra));
  seal_edge("e100014", "{\"id\": \"\xff\xfe\"}");  // opens, but is not UTF-8 text
  tamper_edge("e105500");  // does not open: quarantined by the first read

  auto read = [&](const char* workers, auto&& load) {
    ScopedEnv env;
    env.set("VORNA_DECRYPT_WORKERS", workers);
    LogCapture logs;
    auto loaded = load();
    std::vector<std::string> warnings;
    for (const auto& record : logs.records()) {
      if (record.level == "WARNING") warnings.push_back(record.message);
    }
    return std::pair{std::move(loaded), warnings};
  };
  const auto [values, values_warnings] = read("4", [&] { return _store->load_edge_value_parts(); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 5999);
  const auto [alone, alone_warnings] = read("1", [&] { return _store->load_all_edges(); });
  const auto [several, several_warnings] = read("4", [&] { return _store->load_all_edges(); });

  ASSERT_EQ(alone.size(), 5996u);
  ASSERT_EQ(several.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ(json_dump(several[i]->to_dict()), json_dump(alone[i]->to_dict()));
  }
  EXPECT_EQ(several_warnings, alone_warnings);
  EXPECT_DOUBLE_EQ(alone[10]->weight.current, 1.0);  // e100012, repaired
  EXPECT_EQ(alone[11]->id, "e100013");

  ASSERT_EQ(values.size(), 1u);
  ASSERT_EQ(values[0].size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) expect_same_values(values[0][i], core::EdgeValues::of(*alone[i]));
  // The first read also quarantined the row that did not open; the other
  // warnings are the same rows in the same order.
  std::vector<std::string> skipped;
  for (const auto& w : values_warnings) {
    if (w.starts_with("Skipping edge")) skipped.push_back(w);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"Skipping edge e100010: its record opened but is not JSON",
                                               "Skipping edge e100011: its record opened but is not a valid record",
                                               "Skipping edge e100014: its record opened but is not UTF-8"}));
  std::vector<std::string> skipped_later;
  for (const auto& w : alone_warnings) {
    if (w.starts_with("Skipping edge")) skipped_later.push_back(w);
  }
  EXPECT_EQ(skipped_later, skipped);
}

// The boot's reads in rowid parts (every row opened on its part's thread)
// answer as the keyset walks do: the same rows in the same order, the same
// warnings, the same failures where the walk raises them, and a record
// that does not open is quarantined after the read. Ids are not in rowid
// order, so the parts' rows must be put in id order.
TEST_F(EncryptedReadsTest, IndexFieldsReadInRowidPartsAnswerAsTheWalk) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 300; ++i) {
    const int k = (i * 7919) % 300;
    nodes.push_back(node("n" + std::to_string(10000 + k), "memory number " + std::to_string(k) + " of the walk"));
    if (k % 3 == 0) nodes.back()->context.domain = {"domain " + std::to_string(k % 7), "second"};
    if (k % 5 == 0) nodes.back()->provenance.source_project = "project " + std::to_string(k % 4);
    if (k % 11 == 0) nodes.back()->content = "caf\xc3\xa9 \"quoted\"\nline " + std::to_string(k) + " of the walk";
  }
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 300);
  tamper_node("n10005");                          // does not open
  seal_as_record("n10030", "not json at all");    // opens, is no JSON
  seal_as_record("n10031", "[\"a list\"]");       // JSON, not a map
  seal_as_record("n10032", "{\"context\": {\"domain\": [1, 2]}, \"content\": null}");  // the full reading
  _store->execute_raw("UPDATE nodes SET data = '' WHERE id = 'n10033'");

  auto walk = [&](bool ranged) {
    peer().set_ranged(ranged);
    LogCapture logs;
    std::vector<std::string> seen;
    auto cursor = _store->iter_node_index_fields(WalkOptions{.batch_size = 64});
    while (auto row = cursor->next()) {
      seen.push_back(row->node_id + " " + json_dump(row->domains ? Json(*row->domains) : Json(nullptr)) + " " +
                     row->source_project.value_or("-") + " " + row->content_fingerprint.value_or("-"));
    }
    for (const auto& record : logs.records()) {
      if (record.level == "WARNING") seen.push_back(record.message);
    }
    return seen;
  };
  // The counter hooks the store's connection: it goes before the store closes below.
  std::optional<StatementCounter> pages(std::in_place, peer().conn(), "SELECT id, data FROM nodes WHERE id > ?");
  const auto parts = walk(true);
  EXPECT_EQ(pages->count(), 0);
  const auto walked = walk(false);
  EXPECT_GT(pages->count(), 1);
  pages.reset();
  EXPECT_EQ(parts, walked);
  ASSERT_EQ(parts.size(), 301u);
  EXPECT_EQ(parts.back().find("[IBA-24] 4 node rows were unreadable"), 0u) << parts.back();
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 300);  // an index walk never purges

  // A manager that cannot open anything now fails the walk at its first row, both ways.
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged);
    peer().set_ranged(ranged);
    _manager->lock();
    {
      // The walk (and the page it reads ahead) ends before its store goes.
      auto cursor = _store->iter_node_index_fields();
      EXPECT_THROW(cursor->next(), StorageEncryptionError);
    }
    _store->close();
    _manager = passphrase_manager();
    _store = EncryptedSQLiteBackend::open(path(), _manager);
  }
}

// The index fields of the sealed records carry the sources each declares,
// read in parts and by the walk, through the fast reader and through the
// parse of a record it stands aside for.
TEST_F(EncryptedReadsTest, IndexFieldsCarryTheSourcesASealedRecordDeclares) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(node("n" + std::to_string(100 + i), "memory " + std::to_string(i)));
  nodes[1]->set_derived_provenance({"n100", "gone"}, core::DerivationMethod::SUMMARIZATION);
  nodes[2]->set_derived_provenance({"n101"}, core::DerivationMethod::EXTRACTION);
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 40);
  seal_as_record("n103", R"({"content": "memory 3", "provenance": {"derived_from": ["caf\u00e9", "n100"]}})");
  const std::map<std::string, std::vector<std::string>> expected = {
      {"n101", {"n100", "gone"}},
      {"n102", {"n101"}},
      {"n103", {"caf\xc3\xa9", "n100"}},
  };
  for (const bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "in parts" : "walked");
    peer().set_ranged(ranged);
    std::map<std::string, std::vector<std::string>> declared;
    auto cursor = _store->iter_node_index_fields(WalkOptions{.batch_size = 16});
    while (auto row = cursor->next()) {
      if (!row->derived_from.empty()) declared[row->node_id] = row->derived_from;
    }
    EXPECT_EQ(declared, expected);
  }
}

TEST_F(EncryptedReadsTest, EdgesReadInRowidPartsAnswerAsTheWalk) {
  ASSERT_TRUE(_store->save_node(node("a", "alpha")));
  ASSERT_TRUE(_store->save_node(node("b", "beta")));
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 3000; ++i) {
    const int k = (i * 7919) % 3000;
    edges.push_back(edge("e" + std::to_string(100000 + k), k % 2 == 0 ? "a" : "b", k % 3 == 0 ? "a" : "b"));
    edges.back()->weight.current = 0.001 * (k % 997);
    if (k % 5 == 0) edges.back()->relationship.subtype = "kind " + std::to_string(k % 11);
  }
  ASSERT_EQ(_store->save_edges_bulk(edges), 3000);
  auto seal_edge = [&](const std::string& id, const std::string& text) {
    _store->execute_raw("UPDATE edges SET data = ? WHERE id = ?",
                        sql_params(_manager->encrypt_record(text, "edges", id), id));
  };
  seal_edge("e100010", "not json at all");
  seal_edge("e100011", "[1, 2, 3]");
  Json repaired;
  for (const auto& e : edges) {
    if (e->id == "e100012") repaired = e->to_dict();
  }
  repaired["weight"]["current"] = 1.5;  // the validated reading repairs it
  seal_edge("e100012", json_dump(repaired));
  // A record that names another id than its row's: still read in its row's
  // place, by the row's id, with the id it names.
  Json foreign;
  for (const auto& e : edges) {
    if (e->id == "e100013") foreign = e->to_dict();
  }
  foreign["id"] = "a-foreign";
  seal_edge("e100013", json_dump(foreign));
  tamper_edge("e102500");  // does not open: quarantined after the read

  auto read = [&](bool ranged) {
    peer().set_ranged(ranged);
    boot_profile::reset();
    LogCapture logs;
    std::vector<std::string> seen;
    std::size_t values = 0;
    std::vector<std::string> value_lines;
    for (const auto& part : _store->load_edge_value_parts()) {
      values += part.size();
      for (const auto& v : part) value_lines.push_back(v.id + " " + v.source_node + " " + std::to_string(v.weight.current));
    }
    seen.push_back(std::to_string(values) + " values");
    seen.insert(seen.end(), value_lines.begin(), value_lines.end());
    for (const auto& e : _store->load_all_edges()) seen.push_back(json_dump(e->to_dict()));
    for (const auto& record : logs.records()) {
      if (record.level == "WARNING" && record.message.starts_with("Skipping edge")) seen.push_back(record.message);
    }
    return std::pair{seen, phase("load_all_edges")->purged};
  };
  // The counter hooks the store's connection: it goes before the store closes below.
  std::optional<StatementCounter> pages(std::in_place, peer().conn(), "SELECT id, data FROM edges WHERE id > ?");
  const auto [parts, parts_purged] = read(true);
  EXPECT_EQ(pages->count(), 0);
  EXPECT_EQ(parts_purged, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 2999);
  const auto [walked, walked_purged] = read(false);
  EXPECT_GT(pages->count(), 0);
  pages.reset();
  EXPECT_EQ(walked_purged, 0);  // already quarantined
  EXPECT_EQ(parts, walked);
  // The values, the edges, then each read's two warnings.
  ASSERT_EQ(parts.size(), 1u + 2997u + 2997u + 4u);
  EXPECT_EQ(parts[0], "2997 values");
  EXPECT_EQ(parts[1], "e100000 a 0.000000");
  EXPECT_EQ(parts[11], "e100012 a 1.000000");
  EXPECT_EQ(parts[12].substr(0, 12), "a-foreign b ");
  EXPECT_EQ(parts[5995], "Skipping edge e100010: its record opened but is not JSON");
  EXPECT_EQ(parts[5996], "Skipping edge e100011: its record opened but is not a valid record");
  EXPECT_NE(parts[3008].find("\"id\": \"e100012\""), std::string::npos);

  // A manager that cannot open anything now fails the load, both ways, before anything is purged.
  tamper_edge("e100020");
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged);
    peer().set_ranged(ranged);
    _manager->lock();
    EXPECT_THROW(_store->load_edge_value_parts(), StorageEncryptionError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 2999);
    _store->close();
    _manager = passphrase_manager();
    _store = EncryptedSQLiteBackend::open(path(), _manager);
  }
}

TEST_F(EncryptedReadsTest, TheVectorWalkOpensPagesAheadAndAnswersAsOneByOne) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 900; ++i) {
    nodes.push_back(node("n" + std::to_string(10000 + i), "memory " + std::to_string(i)));
    std::vector<float> v(8);
    for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = 0.001f * static_cast<float>(i * 8 + k) - 0.3f;
    nodes.back()->content_embedding = v;
  }
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 900);
  auto set_blob = [&](const std::string& id, const std::string& bytes) {
    _store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = ?", SqlParams{SqlValue(SqlBlob{bytes}), id});
  };
  const float plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  set_blob("n10003", std::string(reinterpret_cast<const char*>(plain), sizeof plain));  // plaintext, readable
  set_blob("n10004", std::string(reinterpret_cast<const char*>(plain), 10));            // not whole floats
  _store->execute_raw("UPDATE nodes SET embedding = substr(embedding, 1, 30) WHERE id = ?",
                      sql_params("n10005"));  // sealed, cut short: does not open
  set_blob("n10006", std::string(reinterpret_cast<const char*>(plain), 4 * 4));      // another dimension
  set_blob("n10007", "");                                                           // empty: passed over
  _store->execute_raw("UPDATE nodes SET embedding = NULL WHERE id = ?", sql_params("n10008"));

  LogCapture logs;
  std::vector<std::string> seen;
  auto cursor = _store->load_node_embeddings(WalkOptions{.batch_size = 400});
  while (auto entry = cursor->next()) {
    std::string line = entry->first;
    for (float x : entry->second) line += " " + std::to_string(std::bit_cast<std::uint32_t>(x));
    seen.push_back(line);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 900; ++i) {
    if (i >= 4 && i <= 8) continue;
    std::string line = nodes[static_cast<std::size_t>(i)]->id;
    const std::vector<float> v =
        i == 3 ? std::vector<float>(plain, plain + 8) : *nodes[static_cast<std::size_t>(i)]->content_embedding;
    for (float x : v) line += " " + std::to_string(std::bit_cast<std::uint32_t>(x));
    want.push_back(line);
  }
  EXPECT_EQ(seen, want);
  std::vector<std::string> warnings;
  for (const auto& record : logs.records()) {
    if (record.level == "WARNING") warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_TRUE(warnings[0].starts_with("embedding of node n10004 is 10 bytes")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[i-0118] embedding for node n10005 failed to decrypt")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("embedding of node n10006 holds 4 values, not this store's 8")) << warnings[2];
  EXPECT_TRUE(warnings[3].starts_with("[i-0118] 3 of 899 stored embeddings are still PLAINTEXT")) << warnings[3];
}

// A walk over every vector read in rowid parts on several threads hands out
// what the paged walk does, in the same (id) order, with the same warnings in
// the same order, whatever the parts and threads; rows stored out of id
// order, rows without a vector, blobs that do not open, a plaintext one and
// one of another length among them. Where the store cannot read in parts it
// falls back to the paged walk; a stop ends the parted read with nothing.
TEST_F(EncryptedReadsTest, TheVectorWalkOnSeveralThreadsAnswersAsThePagedWalk) {
  constexpr int N = 3000;
  std::vector<NodePtr> nodes;
  for (int k = 0; k < N; ++k) {
    // Stored in an order far from id order: rowids do not follow the ids.
    const int i = (k * 1237) % N;
    nodes.push_back(node("n" + std::to_string(10000 + i), "memory " + std::to_string(i)));
    std::vector<float> v(8);
    for (int d = 0; d < 8; ++d) v[static_cast<std::size_t>(d)] = 0.001f * static_cast<float>(i * 8 + d) - 0.3f;
    nodes.back()->content_embedding = v;
  }
  ASSERT_EQ(_store->save_nodes_bulk(nodes), N);
  auto set_blob = [&](const std::string& id, const std::string& bytes) {
    _store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = ?", SqlParams{SqlValue(SqlBlob{bytes}), id});
  };
  const float plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  set_blob("n10003", std::string(reinterpret_cast<const char*>(plain), sizeof plain));  // plaintext, readable
  set_blob("n11004", std::string(reinterpret_cast<const char*>(plain), 10));            // not whole floats
  for (const char* cut : {"n10005", "n12500"}) {  // sealed, cut short: do not open
    _store->execute_raw("UPDATE nodes SET embedding = substr(embedding, 1, 30) WHERE id = ?", sql_params(cut));
  }
  set_blob("n12006", std::string(reinterpret_cast<const char*>(plain), 4 * 4));  // another dimension
  set_blob("n10007", "");                                                       // empty: passed over
  for (const char* none : {"n10000", "n10008", "n12999"}) {
    _store->execute_raw("UPDATE nodes SET embedding = NULL WHERE id = ?", sql_params(none));
  }

  struct Walked {
    std::vector<std::string> rows;  // id and the bits of each value
    std::vector<std::string> warnings;
    int pages = 0;  // paged reads on the store's own connection
  };
  auto walk = [&](WalkOptions options) {
    Walked out;
    LogCapture logs;
    StatementCounter pages(peer().conn(), "SELECT id, embedding FROM nodes WHERE");
    auto cursor = _store->load_node_embeddings(options);
    while (auto entry = cursor->next()) {
      std::string line = entry->first;
      for (float x : entry->second) line += " " + std::to_string(std::bit_cast<std::uint32_t>(x));
      out.rows.push_back(line);
    }
    for (const auto& record : logs.records()) {
      if (record.level == "WARNING") out.warnings.push_back(record.message);
    }
    out.pages = pages.count();
    return out;
  };
  // The same walk taken as one table: its block's rows and its others,
  // merged by id. Nothing when the walk holds no table.
  auto walk_table = [&](WalkOptions options) -> std::optional<Walked> {
    Walked out;
    LogCapture logs;
    auto cursor = _store->load_node_embeddings(options);
    auto* whole = dynamic_cast<EmbeddingTableCursor*>(cursor.get());
    if (whole == nullptr) return std::nullopt;
    std::optional<EmbeddingTable> table = whole->take_table();
    if (!table) return std::nullopt;
    EXPECT_FALSE(whole->take_table().has_value());
    EXPECT_EQ(cursor->next(), std::nullopt);
    auto line_of = [](const std::string& id, const float* values, std::size_t n) {
      std::string line = id;
      for (std::size_t i = 0; i < n; ++i) line += " " + std::to_string(std::bit_cast<std::uint32_t>(values[i]));
      return line;
    };
    for (std::size_t row = 0; row < table->ids.size(); ++row) {
      out.rows.push_back(line_of(table->ids[row], table->rows.get() + row * table->dimension, table->dimension));
    }
    for (const auto& [id, vector] : table->others) out.rows.push_back(line_of(id, vector.data(), vector.size()));
    std::sort(out.rows.begin(), out.rows.end());
    // Rows past the last id hold zeros.
    for (std::size_t at = table->ids.size() * table->dimension; at < table->capacity * table->dimension; ++at) {
      if (table->rows[at] != 0.0f) {
        ADD_FAILURE() << "a spare row's value at " << at << " is not zero";
        break;
      }
    }
    for (const auto& record : logs.records()) {
      if (record.level == "WARNING") out.warnings.push_back(record.message);
    }
    return out;
  };

  const Walked paged = walk(WalkOptions{.batch_size = 400});
  ASSERT_EQ(paged.rows.size(), static_cast<std::size_t>(N - 3 - 1 - 2 - 1 - 1));
  EXPECT_TRUE(std::is_sorted(paged.rows.begin(), paged.rows.end()));
  ASSERT_EQ(paged.warnings.size(), 5u);
  EXPECT_TRUE(paged.warnings[4].starts_with("[i-0118] 3 of 2997 stored embeddings are still PLAINTEXT"))
      << paged.warnings[4];
  ASSERT_GT(paged.pages, 1);

  struct Case {
    const char* name;
    bool ranged;                 // the store reads in rowid parts
    std::int64_t min_rowids;     // the fewest rowids of a part
    std::size_t threads;
    bool in_parts;               // the parted read ran (no paged read)
  };
  const Case cases[] = {
      {"many small parts on three threads", true, 1, 3, true},
      {"parts of 97 rowids on eight threads", true, 97, 8, true},
      {"one thread over many parts", true, 1, 1, true},
      {"a table smaller than one part", true, 4096, 4, true},
      {"no parted reads: the paged walk", false, 1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().set_ranged(c.ranged, c.min_rowids);
    const Walked got = walk(WalkOptions{.batch_size = 400, .threads = c.threads});
    EXPECT_EQ(got.rows, paged.rows);
    EXPECT_EQ(got.warnings, paged.warnings);
    EXPECT_EQ(got.pages == 0, c.in_parts) << got.pages;
    const std::optional<Walked> taken = walk_table(WalkOptions{.batch_size = 400, .threads = c.threads});
    ASSERT_EQ(taken.has_value(), c.in_parts);
    if (taken) {
      EXPECT_EQ(taken->rows, paged.rows);
      EXPECT_EQ(taken->warnings, paged.warnings);
    }
  }

  // A stop asked before the parted read: it hands out nothing; the paged
  // walk reads on.
  peer().set_ranged(true, 1);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(walk(WalkOptions{.threads = 4, .stop = stopped.get_token()}).rows.empty());
  EXPECT_EQ(walk(WalkOptions{.batch_size = 400, .stop = stopped.get_token()}).rows, paged.rows);
}

// Letting the page cache go after a walk over every vector frees what the
// walk left there and changes nothing read, nor a write still to commit in
// the same transaction; a closed store has nothing to let go.
TEST_F(EncryptedReadsTest, LettingTheReadCacheGoKeepsEveryRowAndEveryPendingWrite) {
  auto vector_node = [](int i) {
    auto n = node("n" + std::to_string(10000 + i), "memory " + std::to_string(i));
    std::vector<float> v(384);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((i * 31 + static_cast<int>(k)) % 97) - 48.0f;
    n->content_embedding = v;
    return n;
  };
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 1500; ++i) nodes.push_back(vector_node(i));
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 1500);
  auto walk = [&] {
    std::vector<EmbeddingEntry> entries;
    auto cursor = _store->load_node_embeddings();
    while (auto entry = cursor->next()) entries.push_back(std::move(*entry));
    return entries;
  };
  const std::vector<EmbeddingEntry> first = walk();
  ASSERT_EQ(first.size(), 1500u);
  const std::int64_t cached = _store->read_cache_bytes();
  ASSERT_GT(cached, 2'000'000);  // 1500 sealed vectors of 1.5 KB and more
  EXPECT_GE(_store->release_read_cache(), cached - 200'000);
  EXPECT_LT(_store->read_cache_bytes(), 200'000);
  EXPECT_EQ(walk(), first);

  // Inside a write's transaction: the rows written and not yet committed
  // stay, and the commit keeps them.
  _store->bulk_write_session([&](BulkWriteSession& session) {
    session.write_nodes({vector_node(1500), vector_node(1501)});
    _store->release_read_cache();
    session.write_nodes({vector_node(1502)});
  });
  const std::vector<EmbeddingEntry> after = walk();
  ASSERT_EQ(after.size(), 1503u);
  for (int i : {1500, 1501, 1502}) {
    SCOPED_TRACE(i);
    const auto& entry = after[static_cast<std::size_t>(i)];
    EXPECT_EQ(entry.first, "n" + std::to_string(10000 + i));
    EXPECT_EQ(entry.second, *vector_node(i)->content_embedding);
  }

  _store->close();
  EXPECT_EQ(_store->release_read_cache(), 0);
  EXPECT_EQ(_store->read_cache_bytes(), 0);
}

// The full report counts every stored row. The pages the counts read serve
// no later read: they do not stay in the page cache after the report, which
// still counts the rows there are and leaves them all readable.
TEST_F(EncryptedReadsTest, CountingTheRowsForAStatusKeepsNoPagesCached) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 3000; ++i) nodes.push_back(node("n" + std::to_string(10000 + i), "memory " + std::to_string(i)));
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 3000);
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 30000; ++i) {
    edges.push_back(edge("e" + std::to_string(100000 + i), "n" + std::to_string(10000 + i % 3000),
                         "n" + std::to_string(10000 + (i * 7) % 3000)));
  }
  ASSERT_EQ(_store->save_edges_bulk(edges), 30000);
  _store->release_read_cache();
  const std::int64_t before = _store->read_cache_bytes();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const StorageMetadata meta = _store->get_metadata();
    EXPECT_EQ(meta.node_count, 3000);
    EXPECT_EQ(meta.edge_count, 30000);
    EXPECT_LE(_store->read_cache_bytes(), before + 64 * 1024);
  }
  EXPECT_EQ(_store->load_node("n12999")->content, "memory 2999");
  ASSERT_NE(_store->load_edge("e129999"), nullptr);
  EXPECT_EQ(_store->load_edge("e129999")->source_node, "n12999");
}

// The report without counts is the full report with its two counts left 0:
// the encrypted store's extras and version included.
TEST_F(EncryptedReadsTest, TheUncountedReportIsTheReportWithoutItsCounts) {
  ASSERT_EQ(_store->save_nodes_bulk({node("n1", "one"), node("n2", "two")}), 2);
  ASSERT_EQ(_store->save_edges_bulk({edge("e1", "n1", "n2")}), 1);
  const StorageMetadata counted = _store->get_metadata();
  ASSERT_EQ(counted.node_count, 2);
  ASSERT_EQ(counted.edge_count, 1);
  ASSERT_EQ(counted.extra.at("encrypted"), "true");
  const StorageMetadata uncounted = _store->get_metadata_uncounted();
  EXPECT_EQ(uncounted.node_count, 0);
  EXPECT_EQ(uncounted.edge_count, 0);
  auto expected = counted.to_dict();
  expected["node_count"] = 0;
  expected["edge_count"] = 0;
  EXPECT_EQ(uncounted.to_dict(), expected);
}

TEST_F(EncryptedReadsTest, ArchivedNodesResolveThroughTheSidecarInEveryNodeRead) {
  auto a = node("a", "archived memory");
  a->content_embedding = std::vector<float>{1.0f, 2.0f};
  ASSERT_TRUE(_store->save_node(a));
  ASSERT_TRUE(_store->save_node(node("b", "hot memory")));
  ASSERT_GT(_store->archive_node("a"), 0);
  ASSERT_EQ(_store->load_nodes_batch({"a", "b"}).size(), 2u);
  EXPECT_EQ(_store->load_node("a")->content, "archived memory");
  EXPECT_EQ(*_store->load_node("a")->content_embedding, *a->content_embedding);
  EXPECT_EQ((*_store->load_node_raw_dict("a"))["content"], "archived memory");
  EXPECT_EQ(_store->load_all_nodes().size(), 2u);

  _store->cold().drop("a");
  EXPECT_THROW(_store->load_nodes_batch({"a", "b"}), ColdPayloadMissing);
  EXPECT_THROW(_store->load_all_nodes(), ColdPayloadMissing);
  EXPECT_THROW(_store->load_node("a"), ColdPayloadMissing);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 2);

  // A sentinel that names another node is refused without asking the sidecar.
  try {
    peer().resolve("b", SqlValue(make_cold_sentinel("a")));
    FAIL();
  } catch (const ColdPayloadMissing& e) {
    EXPECT_STREQ(e.what(), "archive pointer mismatch: row b points at a");
  }
}

TEST_F(EncryptedReadsTest, IndexFieldWalkIsLazyNeverPurgesAndCountsUnreadableRows) {
  auto a = node("a", "a memory long enough to fingerprint");
  a->context.domain = {"work", "music"};
  ASSERT_TRUE(_store->save_node(a));
  ASSERT_TRUE(_store->save_node(node("b", "damaged later")));
  ASSERT_TRUE(_store->save_node(node("c", "no domain here")));
  ASSERT_TRUE(_store->save_node(node("d", "archived")));
  ASSERT_TRUE(_store->save_node(node("e", "opens to bytes that are not text")));
  tamper_node("b");
  _store->archive_node("d");
  seal_as_record("e", "{\"content\": \"\xc3\"}");
  StatementCounter pages(peer().conn(), "SELECT id, data FROM nodes WHERE id > ?");
  auto cursor = _store->iter_node_index_fields(WalkOptions{.batch_size = 3});
  EXPECT_EQ(pages.count(), 0);
  LogCapture logs;
  std::vector<IndexFieldRow> rows;
  while (auto row = cursor->next()) rows.push_back(*row);
  EXPECT_EQ(pages.count(), 3);  // 3 rows, 2 rows, then the empty page
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(rows[4].domains.has_value());
  EXPECT_EQ(rows[0].domains, (std::vector<std::string>{"work", "music"}));
  EXPECT_TRUE(rows[0].content_fingerprint.has_value());
  EXPECT_FALSE(rows[1].domains.has_value());
  EXPECT_EQ(rows[2].domains, std::vector<std::string>{});
  EXPECT_EQ(rows[3].node_id, "d");
  EXPECT_TRUE(rows[3].domains.has_value());
  EXPECT_TRUE(logs.contains("[IBA-24] 2 node rows were unreadable during blob-index harvest"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 5);

  _store->cold().drop("d");
  auto broken = _store->iter_node_index_fields();
  EXPECT_THROW(
      {
        while (broken->next()) {
        }
      },
      ColdPayloadMissing);
}

TEST_F(EncryptedReadsTest, IndexFieldWalkOpensPagesOnSeveralWorkersAsOneByOne) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 700; ++i) {
    nodes.push_back(node("n" + std::to_string(10000 + i), "memory number " + std::to_string(i) + " of the walk"));
    if (i % 3 == 0) nodes.back()->context.domain = {"domain " + std::to_string(i % 7)};
  }
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 700);
  tamper_node("n10005");
  seal_as_record("n10300", "not json at all");
  ASSERT_GT(_store->archive_node("n10450"), 0);
  ASSERT_GT(_store->archive_node("n10451"), 0);
  _store->cold().drop("n10450");

  // Every row as the walk hands it out, and where a row's error stops it.
  auto walk = [&](const char* workers) {
    ScopedEnv env;
    env.set("VORNA_DECRYPT_WORKERS", workers);
    std::vector<std::string> seen;
    auto cursor = _store->iter_node_index_fields(WalkOptions{.batch_size = 500});
    for (;;) {
      try {
        auto row = cursor->next();
        if (!row) break;
        seen.push_back(row->node_id + " " + json_dump(Json(row->domains ? Json(*row->domains) : Json(nullptr))) +
                       (row->content_fingerprint ? " fingerprint" : ""));
      } catch (const ColdPayloadMissing&) {
        seen.push_back("missing archive");
      }
    }
    return seen;
  };
  const auto alone = walk("1");
  EXPECT_EQ(walk("4"), alone);
  ASSERT_EQ(alone.size(), 700u);
  EXPECT_EQ(alone[0], R"(n10000 ["domain 0"] fingerprint)");
  EXPECT_EQ(alone[5], "n10005 null");
  EXPECT_EQ(alone[300], "n10300 null");
  EXPECT_EQ(alone[450], "missing archive");
  EXPECT_EQ(alone[451], "n10451 [] fingerprint");
  EXPECT_EQ(alone[699], R"(n10699 ["domain 6"] fingerprint)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 700);
}

TEST_F(EncryptedReadsTest, EdgesOfANodeIncludeBothDirectionsAndASelfEdgeOnce) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id, id)));
  ASSERT_TRUE(_store->save_edge(edge("ab", "a", "b")));
  ASSERT_TRUE(_store->save_edge(edge("ca", "c", "a")));
  ASSERT_TRUE(_store->save_edge(edge("aa", "a", "a")));
  ASSERT_TRUE(_store->save_edge(edge("bc", "b", "c")));
  std::set<std::string> ids;
  for (const auto& e : _store->load_edges_for_node("a")) ids.insert(e->id);
  EXPECT_EQ(ids, (std::set<std::string>{"aa", "ab", "ca"}));
  EXPECT_EQ(_store->load_edges_for_node("a").size(), 3u);
}

// The demand-paged boot opens sealed bodies as the other reads do: every
// node and edge comes back with its values, none is taken for damage.
// The boot that reads its index fields and edges from its start, in rowid
// parts, admits the graph that the boot reading step by step admits, on a
// store with odd rows, whether the edge ids follow the rowids or not and
// with edges enough to be admitted on several threads: the same nodes
// (stubs or paged in), edges, per-node edge lists and neighbours, the same
// domain and project indexes, the same rows left in the store and the same
// log lines (their seconds aside).
TEST_F(EncryptedReadsTest, TheBootReadingAheadAdmitsWhatTheBootReadingStepByStepAdmits) {
  FakeClock clock;
  struct Case {
    bool edge_ids_in_rowid_order;
    int many_edges;  // more edges, between few pairs
  };
  for (const Case& c : {Case{true, 0}, Case{false, 0}, Case{true, 4200}}) {
    const bool edge_ids_in_rowid_order = c.edge_ids_in_rowid_order;
    SCOPED_TRACE(::testing::Message() << edge_ids_in_rowid_order << " " << c.many_edges);
    std::vector<NodePtr> nodes;
    for (int i = 0; i < 40; ++i) {
      nodes.push_back(node("n" + std::to_string(10000 + i), "memory " + std::to_string(i)));
      if (i % 3 != 0) nodes.back()->context.domain = {"home", "d-" + std::to_string(i % 4)};
      if (i % 5 == 0) nodes.back()->provenance.source_project = "project-" + std::to_string(i % 2);
      // A few were read within the warm-up window, one of them long ago.
      if (i % 6 == 0) nodes.back()->temporal.last_accessed = clock.now().plus_seconds(-60.0 * (i + 1));
      if (i % 6 != 0 || i == 30) nodes.back()->temporal.last_accessed = clock.now().plus_seconds(-3600.0 * 48);
    }
    ASSERT_EQ(_store->save_nodes_bulk(nodes), 40);
    std::vector<EdgePtr> edges;
    for (int i = 0; i < 90; ++i) {
      const int k = edge_ids_in_rowid_order ? i : 89 - i;
      edges.push_back(edge("e" + std::to_string(100 + k), nodes[k % 40]->id, nodes[(k * 7 + 3) % 40]->id));
      edges.back()->weight.current = 0.01 * (k % 50);
    }
    edges.push_back(edge("e300", nodes[2]->id, nodes[2]->id));  // a self edge
    // The many edges join each pair several times, both ways round.
    for (int k = 0; k < c.many_edges; ++k) {
      const NodePtr& from = nodes[k % 40];
      const NodePtr& to = nodes[(k % 2 == 0 ? k * 13 + 5 : k * 27 + 5) % 40];
      edges.push_back(edge("f" + std::to_string(k), from->id, to->id));
      edges.back()->weight.current = 0.01 * (k % 70);
    }
    ASSERT_EQ(_store->save_edges_bulk(edges), 91 + c.many_edges);
    // A stub that does not read: the node and its edges stay out.
    _store->execute_raw("UPDATE nodes SET content = CAST(X'61ff62' AS TEXT) WHERE id = ?", sql_params(nodes[20]->id));
    seal_as_record(nodes[4]->id, "not json");     // its fields are unreadable
    seal_as_record(nodes[7]->id, "[1, 2, 3]");    // JSON, but not a map
    tamper_node(nodes[12]->id);                   // recently read: paged in, it does not open
    tamper_node(nodes[13]->id);                   // never paged in at boot
    seal_edge_text("e110", "not json at all");
    seal_edge_text("e111", "[1, 2, 3]");
    tamper_edge("e150");  // does not open: quarantined
    _store->close();
    // Each boot starts from the same file (the first one quarantines).
    auto copy_files = [](const std::string& from, const std::string& to) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(to + suffix, ec);
        if (fs::exists(from + suffix)) fs::copy_file(from + suffix, to + suffix);
      }
    };
    copy_files(path(), path() + ".kept");

    auto boot = [&](const std::string& file, bool ahead) {
      _reset_purge_bookkeeping_for_tests();
      auto store = EncryptedSQLiteBackend::open(file, passphrase_manager());
      EncryptedSQLiteBackendTestPeer(*store).set_ranged(true);
      EncryptedSQLiteBackendTestPeer(*store).set_boot_reads_ahead(ahead);
      LogCapture logs;
      DemandPagedOptions options;
      options.clock = &clock;
      std::unique_ptr<core::MemoryGraph> graph = store->load_graph_demand_paged(options);
      std::vector<std::string> seen;
      for (const NodePtr& n : graph->all_nodes()) {
        Json neighbors = Json::array();
        for (const NodePtr& neighbor : graph->get_neighbors(n->id)) neighbors.push_back(neighbor->id);
        seen.push_back("node " + json_dump(n->to_dict()) + (graph->materialized_ids().contains(n->id) ? " paged" : "") +
                       " edges " + json_dump(Json(graph->edge_ids_at(n->id))) + " neighbors " + json_dump(neighbors) +
                       " connections " + std::to_string(graph->get_connection_count(n->id)));
      }
      for (const EdgePtr& e : graph->all_edges()) seen.push_back("edge " + json_dump(e->to_dict()));
      for (const auto& [domain, n] : graph->count_nodes_by_primary_domain()) {
        seen.push_back("domain " + domain + " " + std::to_string(n));
      }
      for (const auto& [project, n] : graph->list_source_projects()) {
        seen.push_back("project " + project + " " + std::to_string(n));
      }
      const auto in_domains = graph->get_active_node_ids_in_domains({"home", "d-1", "d-2"});
      seen.push_back(std::to_string(in_domains.size()) + " active in domains");
      for (const char* table : {"nodes", "edges"}) {
        seen.push_back(std::string(table) + " rows " +
                       std::to_string(sql_as_int(store->execute_raw(std::string("SELECT COUNT(*) FROM ") + table)
                                                     .at(0)
                                                     .at(0))
                                          .value_or(-1)));
      }
      std::vector<std::string> lines;
      for (const auto& record : logs.records()) {
        std::string line = record.level + " " + record.message;
        std::string kept;
        // Timings differ from boot to boot: "0.12s" reads "<t>s".
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (std::isdigit(static_cast<unsigned char>(line[i])) && line.find('s', i) != std::string::npos) {
            std::size_t j = i;
            while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == '.')) ++j;
            if (j < line.size() && line[j] == 's' && line.substr(i, j - i).find('.') != std::string::npos) {
              kept += "<t>";
              i = j - 1;
              continue;
            }
          }
          kept += line[i];
        }
        // The quarantine's running tally is logged by whichever read takes
        // it next: with the edge read ahead beside the warm-up, the tally
        // of one may come in the other's line, at that one's level, so it
        // is left out. Each quarantined row has a line of its own, and what
        // left the store is compared row by row.
        if (kept.find("[QUARANTINE] ") != std::string::npos && kept.find(" damaged node(s) and ") != std::string::npos) {
          continue;
        }
        lines.push_back(kept);
      }
      // Reads that overlap may log in another order; each line is the same.
      std::sort(lines.begin(), lines.end());
      seen.insert(seen.end(), lines.begin(), lines.end());
      graph.reset();
      store->close();
      return seen;
    };
    const std::vector<std::string> step_by_step = boot(path(), false);
    copy_files(path() + ".kept", path());
    const std::vector<std::string> ahead = boot(path(), true);
    ASSERT_EQ(ahead.size(), step_by_step.size());
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      // Lines are long: only the first difference is shown whole.
      if (ahead[i] != step_by_step[i]) {
        ADD_FAILURE() << "line " << i << "\nahead:        " << ahead[i] << "\nstep by step: " << step_by_step[i];
        break;
      }
    }
    // The odd rows were met: the node that did not open when paged in left
    // the graph and the store with its edges, the edge that did not open
    // left the store, the stub that did not read left the graph.
    const auto has = [&](const std::string& line) {
      return std::find(step_by_step.begin(), step_by_step.end(), line) != step_by_step.end();
    };
    // The tampered node's edges left with it, and the tampered edge, which
    // joins other nodes.
    const auto at_tampered_node = std::count_if(edges.begin(), edges.end(), [&](const EdgePtr& e) {
      return e->source_node == nodes[12]->id || e->target_node == nodes[12]->id;
    });
    EXPECT_TRUE(has("nodes rows 39"));
    EXPECT_TRUE(has("edges rows " + std::to_string(static_cast<long>(edges.size()) - at_tampered_node - 1)));
    EXPECT_TRUE(has("WARNING   Demand-paged: 1 node(s) left out: their records did not open and are quarantined"));
    std::size_t node_lines = 0;
    for (const std::string& line : step_by_step) node_lines += line.starts_with("node ") ? 1 : 0;
    EXPECT_EQ(node_lines, 38u);

    for (const std::string& file : {path(), path() + ".kept"}) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file + suffix);
    }
    _manager = passphrase_manager();
    _store = EncryptedSQLiteBackend::open(path(), _manager);
  }
}

TEST_F(EncryptedReadsTest, DemandPagedBootAdmitsEverySealedNodeAndEdge) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(_store->save_node(node(id, id)));
  ASSERT_EQ(_store->save_edges_bulk({edge("ab", "a", "b"), edge("bc", "b", "c"), edge("ca", "c", "a")}), 3);
  auto graph = _store->load_graph_demand_paged();
  ASSERT_EQ(graph->edge_count(), 3u);
  EXPECT_EQ(graph->get_edge("bc")->target_node, "c");
  EXPECT_DOUBLE_EQ(graph->get_edge("bc")->weight.current, 0.75);
  ASSERT_EQ(graph->node_count(), 3u);
  EXPECT_EQ(graph->get_node("b")->content, "b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 3);
}

// A sealed store whose file lost a page of node rows: it still opens, every
// read keeps the rows it can read, says once which it lost, and purges nothing.
TEST_F(EncryptedReadsTest, ADamagedFileLosesOnlyTheRowsOnItsBrokenPage) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 120; ++i) nodes.push_back(node(fmt::format("n{:04d}", i), std::string(900, 'x')));
  ASSERT_EQ(_store->save_nodes_bulk(nodes), 120);
  ASSERT_EQ(_store->save_edges_bulk({edge("e1", "n0000", "n0001")}), 1);
  const auto pages = _store->execute_raw("SELECT pageno FROM dbstat WHERE name = 'nodes' AND pagetype = 'leaf'");
  ASSERT_GT(pages.size(), 4u);
  const auto page = static_cast<std::size_t>(sql_as_int(pages[pages.size() / 2].at(0)).value());
  _store->close();
  _store.reset();
  vorna::testing::overwrite_page(path(), page);

  _manager = passphrase_manager();  // closing locked the first one
  _store = EncryptedSQLiteBackend::open(path(), _manager);
  LogCapture logs;
  const auto loaded = _store->load_all_nodes();
  ASSERT_GT(loaded.size(), 100u);
  ASSERT_LT(loaded.size(), 120u);
  std::set<std::string> lost;
  for (const auto& n : nodes) lost.insert(n->id);
  for (const auto& n : loaded) {
    EXPECT_EQ(n->content, std::string(900, 'x'));
    lost.erase(n->id);
  }
  std::vector<std::string> warnings;
  for (const auto& record : logs.records()) {
    if (record.message.find("the store file is damaged") != std::string::npos) warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(path()), std::string::npos);
  EXPECT_NE(warnings[0].find(fmt::format("{} row(s) could not be read", lost.size())), std::string::npos);
  for (const auto& id : lost) EXPECT_NE(warnings[0].find("nodes " + id), std::string::npos) << id;
  EXPECT_FALSE(logs.contains("[QUARANTINE]"));

  std::vector<std::string> all_ids;
  for (const auto& n : nodes) all_ids.push_back(n->id);
  EXPECT_EQ(_store->load_nodes_batch(all_ids).size(), loaded.size());
  std::int64_t walked = 0;
  auto fields = _store->iter_node_index_fields({.batch_size = 16});
  while (fields->next()) ++walked;
  EXPECT_EQ(walked, static_cast<std::int64_t>(loaded.size()));
  EXPECT_EQ(_store->load_all_edges().size(), 1u);
}

}  // namespace
}  // namespace vorna::storage
