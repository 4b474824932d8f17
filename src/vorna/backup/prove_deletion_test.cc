/*
 * Checks how the raw-file scan counts a marker, how a DeletionProof becomes report text, and what
 * prove_deletion finds on engines with plaintext and encrypted stores. The scan and report tests
 * work on hand-made files and values, so they can pin exact counts and line positions. The engine
 * tests run the whole proof, and the last two repeat it on one engine while notes come and go.
 */
#include "vorna/backup/prove_deletion.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/core/graph.h"
#include "vorna/server/engine_test_support.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;
using vorna::testing::write_file;

// Splits at each newline and keeps empty pieces, so the result has one more line than the text has
// newlines: "a\nb" gives two, "a\n" gives "a" and an empty string, and an empty text gives one
// empty line. The report tests index into this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(ScanFilesTest, CountsWithoutOverlapPerFileInProbingOrder) {
  TempDir dir;
  fs::path store = dir / "x.db";
  // Four hits: two stand alone, and MARKMARK counts as two, since matches may touch but not
  // overlap.
  write_file(store, "..MARK..MARK..MARKMARK..");
  write_file(dir / "x.db-wal", "MARK");
  write_file(dir / "x.db-shm", "nothing here");
  fs::create_directories(dir / "x.db-journal");  // cannot be read as a file: left out
  write_file(dir / "x.db.cold", "MARK");          // not among the probed files
  ResidueScan scan = _scan_files(store.string(), "MARK", "canary-content");
  EXPECT_EQ(scan.marker, "canary-content");
  // A file that was read but holds no marker, here x.db-shm, gets no entry.
  EXPECT_EQ(scan.hits, (std::vector<std::pair<std::string, std::int64_t>>{{"x.db", 4}, {"x.db-wal", 1}}));
  EXPECT_EQ(scan.total(), 5);

  // Matches at offsets 0 and 1 would overlap; the search goes on after the first match, where a
  // single "a" is left, so the count is one.
  write_file(dir / "y.db", "aaa");
  EXPECT_EQ(_scan_files((dir / "y.db").string(), "aa", "probe").total(), 1);
  for (const std::string& path : {(dir / "absent.db").string(), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    ResidueScan empty = _scan_files(path, "MARK", "probe");
    EXPECT_TRUE(empty.hits.empty());
    EXPECT_FALSE(empty.present());
  }
}

TEST(DeletionProofReportTest, KeepsItsLayoutWhateverTheValues) {
  DeletionProof proof;
  proof.node_id = "n1";
  proof.peer_id = "p1";
  proof.canary = "C";
  proof.db_path = "/d/vorna_memory.db";
  proof.before_edge_count = -1;
  proof.before_content_scan = {"canary-content", {{"vorna_memory.db", 1}, {"vorna_memory.db-wal", 2}}};
  std::vector<std::string> empty = lines_of(proof.to_report());
  // Without any checks the proof counts as not passed, so an unfilled DeletionProof cannot read as
  // a success.
  EXPECT_FALSE(proof.passed());
  EXPECT_EQ(proof.one_line(), "DELETION NOT PROVEN -- residue detected (see checks)");
  // 37 fixed lines, one line per check (none yet), then a blank line, the verdict and the closing
  // rule: 37 + 0 + 3.
  ASSERT_EQ(empty.size(), 40u);
  EXPECT_EQ(empty[0], std::string(72, '='));
  EXPECT_EQ(empty[4], "  DB: /d/vorna_memory.db  (encrypted store: False)");
  EXPECT_EQ(empty[11], "  edges on canary:               -1");
  EXPECT_EQ(empty[12],
            "  canary CONTENT in raw files:   {'vorna_memory.db': 1, 'vorna_memory.db-wal': 2}  (total 3)");
  // The headings name what the forget runs: a purge, which rebuilds the
  // file only where its bytes are found.
  EXPECT_EQ(empty[15], "-- FORGET (real path: graph.forget cascade + delete + purge) -----------");
  EXPECT_EQ(empty[16], "  erased node ids:               []");
  EXPECT_EQ(empty[21], "-- AFTER forget+purge --------------------------------------------------");
  EXPECT_EQ(empty[25], "  canary CONTENT in raw files:   {}  (total 0, want 0)");
  EXPECT_EQ(empty[36], "-- CHECKS --------------------------------------------------------------");
  EXPECT_EQ(empty[37], "");
  EXPECT_EQ(empty[38], "  VERDICT: NOT PROVEN -- DELETION NOT PROVEN -- residue detected (see checks)");
  EXPECT_EQ(empty[39], std::string(72, '='));
  for (std::size_t i : {9u, 15u, 21u, 29u, 32u, 36u}) EXPECT_EQ(empty[i].size(), 72u) << empty[i];

  proof.checks = {{"one", true}, {"two", true}};
  std::vector<std::string> full = lines_of(proof.to_report());
  ASSERT_EQ(full.size(), 42u);
  EXPECT_EQ(full[37], "  [PASS] one");
  EXPECT_THAT(full[40], ::testing::StartsWith("  VERDICT: PROVEN -- delete means gone: content unrecoverable after "
                                              "forget+purge;"));
  proof.checks.emplace_back("three", false);
  EXPECT_EQ(lines_of(proof.to_report())[39], "  [FAIL] three");
  EXPECT_NE(proof.to_report().back(), '\n');
}

class ProveDeletionTest : public server::testing::EngineTest {};

TEST_F(ProveDeletionTest, APlaintextStorePassesEverySeventeenChecks) {
  auto engine = make_engine();
  DeletionProof proof = prove_deletion(*engine);
  std::string report = proof.to_report();
  ASSERT_EQ(proof.checks.size(), 17u) << report;
  EXPECT_TRUE(proof.passed()) << report;
  EXPECT_EQ(proof.canary.size(), 44u);
  EXPECT_THAT(proof.canary, ::testing::StartsWith("PRD1-CANARY-"));
  EXPECT_FALSE(proof.encrypted);
  std::vector<std::string> lines = lines_of(report);
  EXPECT_EQ(lines.size(), 37u + 17u + 3u);
  EXPECT_EQ(lines[37], "  [PASS] before: node present");

  // Only the peer is left, in the engine as in the store.
  std::lock_guard guard(engine->graph().access_mutex());
  // PRD1- is the start of the generated canary, so a node that still carried its text would match.
  // The guard above stays held for the whole walk.
  for (const auto& node : engine->graph().all_nodes()) {
    EXPECT_EQ(node->content.find("PRD1-"), std::string::npos) << node->id;
  }
}

TEST_F(ProveDeletionTest, AnEncryptedStoreIsSearchedForTheSealedBytesOfTheErasedRow) {
  auto engine = make_engine(server::testing::encrypted_boot(db_path()));
  DeletionProof proof = prove_deletion(*engine);
  const std::string report = proof.to_report();
  EXPECT_TRUE(proof.encrypted);
  EXPECT_TRUE(proof.passed()) << report;
  // With no windows to look for, finding none afterwards would prove nothing.
  EXPECT_GT(proof.sealed_windows, 10);
  // A window that spans two overflow pages is split by the link between them.
  EXPECT_GT(proof.before_sealed_found, proof.sealed_windows * 9 / 10);
  // Before the forget more than nine tenths of the windows had to be found, at least 10 of 11 for
  // example; afterwards a single one fails the test.
  EXPECT_EQ(proof.after_sealed_found, 0);
  std::vector<std::string> names;
  for (const auto& [name, ok] : proof.checks) names.push_back(name);
  EXPECT_THAT(names, ::testing::Contains("after: no window of the canary's sealed row or vector in ANY on-disk bytes"));
  EXPECT_THAT(names, ::testing::Contains("forget: purge of the erased rows done (not pending)"));
}

TEST_F(ProveDeletionTest, AGivenCanaryIsPlantedUnchangedAndTheControlIsAlwaysFresh) {
  auto engine = make_engine();
  DeletionProof proof = prove_deletion(*engine, std::string("my-own-marker"));
  EXPECT_EQ(proof.canary, "my-own-marker");
  EXPECT_TRUE(proof.before_content_scan.present());
  EXPECT_FALSE(proof.after_content_scan.present());
  // The control has to show both outcomes: residue after its delete, and none after the vacuum. A
  // search that could not find anything would fail the first.
  EXPECT_TRUE(proof.control_residue_after_delete);
  EXPECT_TRUE(proof.control_clean_after_vacuum);
  // A second run shares the peer memory the first one left.
  DeletionProof again = prove_deletion(*engine, std::string("my-own-marker"));
  EXPECT_EQ(again.peer_id, proof.peer_id);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// After the first proof on a store, each purge searches again only the
// pages written since the last one: every later proof on the same store,
// with memories remembered and forgotten between them, still finds no byte
// of its canary.
void prove_again_and_again(server::VornaEngine& engine, bool sealed) {
  // All rounds share one engine, so rounds 1 to 3 run on a store that has already been through a
  // proof.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("proof " + std::to_string(round));
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      ids.push_back(engine.remember("note " + std::to_string(round) + "-" + std::to_string(i) +
                                    " about the shed, the roses and the plans for the week")["node_id"]);
    }
    // Forgets indexes 0, 3 and so on up to 18: 7 of the 20 notes. The other 13 stay, so live notes
    // pile up from round to round.
    for (std::size_t i = 0; i < ids.size(); i += 3) EXPECT_FALSE(engine.forget(ids[i]).contains("error"));
    const DeletionProof proof = prove_deletion(engine);
    EXPECT_TRUE(proof.passed()) << proof.to_report();
    EXPECT_EQ(proof.encrypted, sealed);
  }
}

TEST_F(ProveDeletionTest, EveryLaterProofOnTheSamePlaintextStoreFindsNoByteOfItsCanary) {
  auto engine = make_engine();
  prove_again_and_again(*engine, false);
}

TEST_F(ProveDeletionTest, EveryLaterProofOnTheSameEncryptedStoreFindsNoByteOfItsCanary) {
  auto engine = make_engine(server::testing::encrypted_boot(db_path()));
  prove_again_and_again(*engine, true);
}

}  // namespace
}  // namespace vorna
