// Export, reading and import of the open export file, end to end over real
// stores: plain and encrypted sources, the reader's refusals, the import's
// emptiness rules, and the cleanup of staged files.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_damage.h"
#include "key_env.h"
#include "handed_files.h"
#include "temp_dir.h"
#include "vorna/backup/backup.h"
#include "vorna/base/encoding.h"
#include "vorna/base/fd.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/gzip.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/cli/cli.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/interchange/export_format.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/base/interrupt.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_files.h"
#include "vorna/storage/unlock.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::CleanKeyEnv;
using testing::TempDir;

// It has to be at least 8 characters long, because an import refuses a shorter passphrase; a
// fixture that seals a store with it also has to put it in the environment before an export can
// open that store.
const char* const kPassphrase = "correct horse battery";



// Looks at the bytes and not at the file name to decide whether to inflate, so a test can pass a
// compressed or a plain export and compare the text of both.
std::string text_of(const fs::path& path) {
  std::string bytes = testing::read_file(path);
  return is_gzip(bytes) ? gzip_decompress(bytes) : bytes;
}

// Splits at "\n" alone and drops it: "a\nb\n" gives two lines and no empty third one. A "\r" or a
// U+2028 stays inside its line, which the test of non-ASCII content relies on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A consistent export file from a header's members and body records.
std::string build_export(Json header, const std::vector<Json>& body, bool with_counts = true) {
  // Counts by record kind, each comparison adding 0 or 1. A record of another kind still goes into
  // the body but is counted nowhere.
  std::int64_t nodes = 0, edges = 0, tombstones = 0;
  std::string body_text;
  for (const auto& record : body) {
    std::string kind = record.value("record", "");
    nodes += kind == "node";
    edges += kind == "edge";
    tombstones += kind == "tombstone";
    // These bytes go both into the file and into the digest below, so the two agree. A test that
    // wants a digest mismatch has to change the finished text afterwards.
    body_text += _dumps(record) + "\n";
  }
  Json base = json_parse(R"({"record":"header","format":"vorna-export","format_version":"1.1",
      "engine_version":"9.9","exported_at":"2026-01-02T03:04:05+00:00","source_backend":"sqlite",
      "schema_version":"2.0.0","tombstone_coverage_start":null})");
  // The counts go in before the caller's members are merged, so a caller can overrule them:
  // {"node_count":10001} over 10000 nodes gives a file whose header and footer agree with each
  // other but not with its records.
  if (with_counts) {
    base["node_count"] = nodes;
    base["edge_count"] = edges;
    base["tombstone_count"] = tombstones;
  }
  base.update(header);
  // A null in the caller's header means "leave this member out": {"format_version":null} gives a
  // header with no version at all. The coverage start is the exception, since null is a value it
  // may really have.
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.value().is_null() && it.key() != "tombstone_coverage_start") base.erase(it.key());
  }
  Json footer = Json::object();
  footer["record"] = "footer";
  // Taken from the header and not from the counters above, so an overruled count appears alike in
  // both places and the reader has only the actual records to catch it by.
  footer["node_count"] = base.value("node_count", Json());
  footer["edge_count"] = base.value("edge_count", Json());
  // A header without a tombstone count gets a footer without one, the shape of a 1.0 file; the
  // reader then takes both as 0.
  if (base.contains("tombstone_count")) footer["tombstone_count"] = base["tombstone_count"];
  // Computed last, over the header with every override applied and the body. The file is therefore
  // sealed correctly however odd its header is, and a refusal comes from the member the test
  // changed and not from the digest.
  footer["sha256"] = sha256_hex(digest_header_text(base) + body_text);
  return _dumps(base) + "\n" + body_text + _dumps(footer) + "\n";
}

// The canonical text of records, which compares NaN members too.
std::vector<std::string> canonical(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(_dumps(record));
  return out;
}

// The smallest node a store accepts. Tests then spoil one member of it: a null content fails when
// the row is written, and an embedding that is not a list fails when the row is built.
Json node_record(const std::string& id, const std::string& content) {
  Json n = Json::object();
  n["record"] = "node";
  n["id"] = id;
  n["content"] = content;
  n["content_embedding"] = nullptr;
  return n;
}

// The names in `dir`, sorted; none when it does not exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before tests compare them
  // with a written-out list. A missing folder and an empty one compare equal, which lets a test
  // take the names before its target folder exists.
  std::sort(names.begin(), names.end());
  return names;
}

// A plain store with three nodes (non-ASCII text, a NaN, a nested map), two
// edges, one forget tombstone and a coverage mark.
class PlainStoreTest : public ::testing::Test {
 protected:
  // The nodes are saved as n-b, n-a, n-c and the edges as e-2, e-1, so an export that lists them
  // in id order has sorted them itself and does not just repeat the order of insertion.
  void SetUp() override {
    auto store = storage::SQLiteBackend::open(store_path());
    std::vector<Json> nodes;
    // One node gathers the values that are easy to lose on the way: a quote and a newline that
    // must be escaped, U+2028 that must stay raw, keys out of order, a NaN, and decimals that have
    // no exact float32.
    nodes.push_back(json_parse(R"({"id":"n-b","content":"Grüße, \"quoted\"\nsecond line \u2028 end",
        "metadata":{"zeta":1,"alpha":{"y":2,"x":NaN}},"content_embedding":[0.1,0.2,0.3]})"));
    nodes.push_back(json_parse(R"({"id":"n-a","content":"plain","metadata":{},"content_embedding":null})"));
    nodes.push_back(json_parse(R"({"id":"n-c","content":"日本語のメモ","salience":{"score":0.25}})"));
    store->save_nodes_raw_bulk(nodes);
    store->save_edges_raw_bulk({json_parse(R"({"id":"e-2","source_node":"n-a","target_node":"n-b",
        "relationship":{"type":"related"},"weight":{"current":0.5}})"),
                                json_parse(R"({"id":"e-1","source_node":"n-b","target_node":"n-c"})")});
    // The second argument is the coverage mark, a time kept beside the tombstones; the export
    // carries it in its header and not as a record.
    store->restore_tombstones({{"gone-1", "2026-01-01T00:00:00+00:00"}}, std::string("2025-12-31T00:00:00+00:00"));
    store->close();
  }

  // The store and the exports lie in separate folders, so listing "exports" shows what an export
  // put there and nothing of the store's own side files.
  std::string store_path() const { return (_dir / "src" / "store.db").string(); }
  std::string out_path(const std::string& name = "out.jsonl.gz") const { return (_dir / "exports" / name).string(); }

  // Finds staged files by a part of their name in both folders, so a side file of a snapshot, such
  // as one ending in ".snapshot-tmp.db-wal", is found as well.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& dir : {_dir / "exports", _dir / "src"}) {
      if (!fs::exists(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find(".body-tmp") != std::string::npos || name.find(".snapshot-tmp.db") != std::string::npos) {
          found.push_back(entry.path());
        }
      }
    }
    return found;
  }

  // Interrupt state is not held by the fixture, so it would outlive a test that stopped at a
  // failed assertion. The hooks set in these tests also capture locals by reference, which are
  // gone by then.
  void TearDown() override { reset_interrupt_for_testing(); }

  CleanKeyEnv _env;
  TempDir _dir;
};

// A round trip: store to file, file to a new store, that store to a second file. The two files are
// compared record by record, so a member lost by either the export or the import shows up as a
// difference.
TEST_F(PlainStoreTest, ExportThenImportKeepsEveryRecord) {
  ExportResult first = export_store(store_path(), out_path(), {.include_embeddings = true});
  EXPECT_EQ(first.node_count, 3);
  EXPECT_EQ(first.edge_count, 2);
  EXPECT_EQ(first.tombstone_count, 1);
  EXPECT_EQ(first.source_backend, "sqlite");
  EXPECT_TRUE(first.skipped.empty());
  EXPECT_TRUE(leftovers().empty());
  // Masking with perms::all and comparing for equality demands exactly read and write for the
  // owner: one extra bit for the group or others fails the test.
  EXPECT_EQ(fs::status(out_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Neither "new" nor "deeper" exists yet, so the import has to create the parent folders too.
  std::string target = (_dir / "new" / "deeper" / "target.db").string();
  ImportOptions plain;
  // No passphrase is given here, and without this opt-in the import would refuse to write an
  // unencrypted store.
  plain.allow_plaintext = true;
  ImportResult imported = import_store(target, out_path(), plain);
  EXPECT_EQ(imported.to_json(), json_parse(R"({"node_count":3,"edge_count":2,"tombstone_count":1,
      "target_backend":"sqlite"})"));

  export_store(target, out_path("again.jsonl"), {.include_embeddings = true, .compress = false});
  VerifiedExport a = _read_and_verify(out_path());
  VerifiedExport b = _read_and_verify(out_path("again.jsonl"));
  EXPECT_EQ(canonical(a.nodes), canonical(b.nodes));
  EXPECT_EQ(canonical(a.edges), canonical(b.edges));
  EXPECT_EQ(canonical(a.tombstones), canonical(b.tombstones));
  // Read from the second export, so the mark has gone from the first file's header into the
  // imported store and out again.
  EXPECT_EQ(b.header["tombstone_coverage_start"], "2025-12-31T00:00:00+00:00");

  // The stored float32 vector is widened, non-ASCII stays raw, ids are in order.
  std::vector<std::string> lines = lines_of(text_of(out_path()));
  ASSERT_EQ(lines.size(), 8u);
  // 0.1 is stored as a float32, whose nearest value is slightly larger. Widened to a double and
  // printed with the fewest digits that read back the same, it is 0.10000000149011612 and no
  // longer 0.1.
  EXPECT_NE(lines[2].find("\"content_embedding\":[0.10000000149011612,0.20000000298023224,"), std::string::npos);
  // The quote and the newline are expected as escapes, but U+2028 as its three raw UTF-8 bytes.
  EXPECT_NE(lines[2].find("Grüße, \\\"quoted\\\"\\nsecond line \xe2\x80\xa8 end"), std::string::npos);
  EXPECT_NE(lines[2].find("\"x\":NaN"), std::string::npos);
  EXPECT_NE(lines[1].find("\"id\":\"n-a\""), std::string::npos);
  EXPECT_NE(lines[3].find("日本語のメモ"), std::string::npos);
  EXPECT_NE(lines[4].find("\"id\":\"e-1\""), std::string::npos);
  // The whole line is compared, which also fixes the key order: sorted by name, not the order in
  // which the members were set.
  EXPECT_EQ(lines[6], R"({"forgotten_at":"2026-01-01T00:00:00+00:00","id":"gone-1","record":"tombstone"})");
}

TEST_F(PlainStoreTest, CompressedAndPlainReadAlikeAndStillBodiesAreEqual) {
  export_store(store_path(), out_path("a.gz"), {.include_embeddings = false, .snapshot_first = false});
  export_store(store_path(), out_path("b.jsonl"), {.include_embeddings = false, .compress = false, .snapshot_first = false});
  VerifiedExport a = _read_and_verify(out_path("a.gz"));
  VerifiedExport b = _read_and_verify(out_path("b.jsonl"));
  EXPECT_EQ(canonical(a.nodes), canonical(b.nodes));
  EXPECT_EQ(canonical(a.tombstones), canonical(b.tombstones));
  // Holds for n-b too, which has a vector in the store: without include_embeddings the member
  // stays in the record but is null.
  for (const auto& n : a.nodes) EXPECT_TRUE(n["content_embedding"].is_null()) << n["id"];
  std::vector<std::string> la = lines_of(text_of(out_path("a.gz")));
  std::vector<std::string> lb = lines_of(text_of(out_path("b.jsonl")));
  ASSERT_EQ(la.size(), lb.size());
  // Starts at 1 because the header holds the time of the export. The footers are compared as well,
  // and they can only be equal because the digest does not cover that time.
  for (std::size_t i = 1; i < la.size(); ++i) EXPECT_EQ(la[i], lb[i]);
}

// A compressed export is one gzip member at level 9 of its own text, cut
// into pieces as every writer of the format cuts them: inflated and
// compressed again whole, it gives the same bytes. The text verifies, and
// its header carries the time it was made, not before `not_before`.
void expect_the_level_9_member_of_its_text(const std::string& path, const std::string& not_before) {
  // Needs the compressed file itself, not text_of, since the compressed bytes are what is judged.
  // Inflating and compressing again makes the check independent of how the export split its work.
  const std::string packed = testing::read_file(path);
  const std::string text = gzip_decompress(packed);
  const Json header = json_parse(text.substr(0, text.find('\n')));
  // Compares the times as text. That gives the order in time as long as both are written in the
  // same ISO form, which is why callers take `not_before` from _now_iso() just before they export.
  EXPECT_GE(header["exported_at"].get<std::string>(), not_before);
  std::string again;
  // One worker is enough here: the pieces are cut by the text, so the number of threads that
  // compress them must not change a byte.
  gzip_compress_pieces(text, 9, 1, [&](std::string_view piece) { again.append(piece); });
  EXPECT_EQ(packed.size(), again.size());
  // Compared inside EXPECT_TRUE, so a failure prints the sentence and not two long runs of binary
  // data; the sizes checked above give the first hint.
  EXPECT_TRUE(packed == again) << "the compressed export differs from its text compressed whole";
  EXPECT_NO_THROW(_read_and_verify(path));
}

// An export laid out in place and compressed beside it holds the member of
// its text compressed whole.
void expect_compressed_as_whole(const InMemoryExport& in_place, const InPlaceCompression& compression) {
  std::string whole;
  // Uses the level and the worker count the export itself was given, because another level would
  // give other bytes. `compressed` is dereferenced below, so a caller must first make sure that it
  // holds a value.
  gzip_compress_pieces(in_place.text, compression.level, compression.workers,
                       [&whole](std::string_view piece) { whole.append(piece); });
  EXPECT_EQ(in_place.compressed->size(), whole.size());
  EXPECT_TRUE(*in_place.compressed == whole) << "compressed beside the layout, the export differs";
}

TEST_F(PlainStoreTest, AnEmptyStoreIsAHeaderAndAFooter) {
  std::string empty = (_dir / "empty.db").string();
  // Opening and closing once lays out the tables. That matters, because a store file without a
  // nodes table counts as unfinished and not as empty.
  storage::SQLiteBackend::open(empty)->close();
  ExportResult result = export_store(empty, out_path("empty.jsonl"), {.compress = false});
  EXPECT_EQ(result.node_count + result.edge_count + result.tombstone_count, 0);
  std::vector<std::string> lines = lines_of(text_of(out_path("empty.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  Json header = json_parse(lines[0]);
  // With no records the digest covers the header text alone, so it can be worked out here from the
  // first line.
  EXPECT_EQ(json_parse(lines[1])["sha256"], sha256_hex(digest_header_text(header)));
  EXPECT_TRUE(_read_and_verify(out_path("empty.jsonl")).nodes.empty());
}

// The two halves take different ways to the same failure. With the default options the store is
// looked for before a snapshot is made; without the snapshot the read-only open reports it, in its
// own words with "source" in front.
TEST_F(PlainStoreTest, AMissingStoreLeavesNoFile) {
  std::string missing = (_dir / "nope.db").string();
  try {
    export_store(missing, out_path());
    FAIL() << "exported a missing store";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "store not found: " + missing);
  }
  EXPECT_FALSE(fs::exists(out_path()));
  EXPECT_TRUE(leftovers().empty());
  try {
    export_store(missing, out_path(), {.snapshot_first = false});
    FAIL() << "exported a missing store";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "source store not found: " + missing);
  }
}

TEST_F(PlainStoreTest, AnInterruptLeavesNoStagedFile) {
  // The numbers are interruption checks of one export, counted from 1, so the interrupt comes at
  // the very first check and at two later ones.
  for (int after : {1, 4, 7}) {
    SCOPED_TRACE(after);
    int seen = 0;
    set_interruption_hook_for_testing([&] {
      // The comparison with == makes the request once per run, at exactly that check. Without the
      // reset at the end of the loop, a request still pending would interrupt the next run at its
      // first check.
      if (++seen == after) request_interrupt(SIGINT);
    });
    EXPECT_THROW(export_store(store_path(), out_path()), InterruptedError);
    EXPECT_TRUE(leftovers().empty());
    reset_interrupt_for_testing();
  }
}

TEST_F(PlainStoreTest, AnInterruptAtAnyPointLeavesAnOlderOutputAsItWas) {
  // Interrupt at the first check, then the second, and so on, until the
  // export gets through: every step of it is tried once, the writing of
  // the output included.
  const std::string out_name = fs::path(out_path()).filename().string();
  fs::create_directories(_dir / "exports");
  testing::write_file(out_path(), "an older export that must stay as it was");
  int interrupted_runs = 0;
  // Has no end condition of its own: the loop ends with the first run that has fewer checks than
  // `at` and so completes. The assertion at the bottom bounds it at 100 in case an export is
  // interrupted every time.
  for (int at = 1;; ++at) {
    SCOPED_TRACE("interrupted at check " + std::to_string(at));
    int seen = 0;
    set_interruption_hook_for_testing([&] {
      if (++seen == at) request_interrupt(SIGINT);
    });
    bool interrupted = false;
    try {
      export_store(store_path(), out_path());
    } catch (const InterruptedError&) {
      interrupted = true;
    }
    reset_interrupt_for_testing();
    // Holds after an interrupted run and after the completed one: the output's own name and
    // nothing staged beside it.
    EXPECT_EQ(names_in(_dir / "exports"), std::vector<std::string>{out_name});
    if (!interrupted) break;
    ++interrupted_runs;
    // Reached after interrupted runs only. The old bytes must still be there, so the new export
    // may take the output's name only once it is complete.
    EXPECT_EQ(testing::read_file(out_path()), "an older export that must stay as it was");
    ASSERT_LT(at, 100);
  }
  // A lower bound on the number of checks, without which the test would still pass if the export
  // stopped checking during most of its work.
  EXPECT_GT(interrupted_runs, 6);  // the records and the writing of the output
  // The last run was not interrupted, so the old text must now have been replaced by a real
  // export.
  EXPECT_EQ(_read_and_verify(out_path()).nodes.size(), 3u);
}

TEST_F(PlainStoreTest, AnOutputOnOneOfTheStoresFilesIsRefusedAndNothingIsWritten) {
  const std::string store = store_path();
  const std::string before = testing::read_file(store);
  // Besides the store itself, these are names that belong to it: its log and journal, its lock,
  // and the cold sidecar with side files of its own. Several do not exist yet and must be refused
  // all the same.
  for (const std::string& out : {store, store + "-wal", store + "-journal", store + ".lock", store + ".cold",
                                 store + ".cold-wal", store + ".cold-shm"}) {
    SCOPED_TRACE(out);
    const bool existed = fs::exists(out);
    try {
      export_store(store, out);
      ADD_FAILURE() << "exported onto " << out;
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "the export output " + out + " is the store " + store +
                    " itself (or one of its files): writing it would damage your memory. Choose another --out "
                    "path; nothing was written.");
    }
    // Compares with the state before the call: a refused name must neither be created nor removed.
    EXPECT_EQ(fs::exists(out), existed);
    EXPECT_EQ(testing::read_file(store), before);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(PlainStoreTest, TheStagedBodyHasNoNameAKillCouldLeave) {
  // At every point of the export, the output's folder holds the snapshot
  // and, once it is written, the output: nothing else.
  const std::string out_name = fs::path(out_path()).filename().string();
  std::set<std::string> seen_names;
  // The hook only looks and never asks for an interrupt, so the export runs to its end while the
  // folder is listed at each check.
  set_interruption_hook_for_testing([&] {
    for (const auto& name : names_in(_dir / "exports")) seen_names.insert(name);
  });
  export_store(store_path(), out_path(), {.include_embeddings = true});
  reset_interrupt_for_testing();
  for (const auto& name : seen_names) {
    SCOPED_TRACE(name);
    // rfind with position 0 tests for a prefix, so the snapshot's own side files, whose names go
    // on after ".db", are allowed too.
    EXPECT_TRUE(name == out_name || name.rfind(out_name + ".snapshot-tmp.db", 0) == 0);
  }
  EXPECT_EQ(names_in(_dir / "exports"), std::vector<std::string>{out_name});
}

// A store nothing writes to is read where it lies while its file is held
// still: no copy of every memory is made beside the output, so none has to
// be written first, or removed again after ^C (on a large store either
// took longer than an interrupt may wait).
TEST_F(PlainStoreTest, AStillStoreIsExportedWithoutACopyBesideTheOutput) {
  std::set<std::string> seen_names;
  int checks = 0;
  set_interruption_hook_for_testing([&] {
    ++checks;
    for (const auto& name : names_in(_dir / "exports")) seen_names.insert(name);
  });
  export_store(store_path(), out_path());
  reset_interrupt_for_testing();
  // Without at least one check the set of names would be empty and the loop below would pass
  // without having looked at anything.
  ASSERT_GT(checks, 0);
  for (const auto& name : seen_names) EXPECT_EQ(name.find(".snapshot-tmp"), std::string::npos) << name;
}

TEST_F(PlainStoreTest, AStorePathWithUriCharactersOpensThatFile) {
  // In a SQLite URI "?mode=rw" would begin the parameters, "#x" a fragment, and "%41" would be
  // read as "A". If the path were put into a URI unescaped, another file would be opened.
  fs::path odd = _dir / "odd?mode=rw#x%41.db";
  fs::copy_file(store_path(), odd);
  // Without the snapshot the export opens this path directly; three nodes show that it reached the
  // copied store.
  ExportResult result = export_store(odd.string(), out_path(), {.snapshot_first = false});
  EXPECT_EQ(result.node_count, 3);
}

TEST(ExportReaderTest, RefusalsInOrderOfChecking) {
  TempDir dir;
  Json node = node_record("n1", "one");
  Json tomb = json_parse(R"({"record":"tombstone","id":"t1","forgotten_at":"2026-01-01T00:00:00+00:00"})");
  // Four lines: 0 is the header, 1 the node, 2 the tombstone and 3 the footer. The cases below
  // replace lines by these indexes.
  std::string good = build_export(Json::object(), {node, tomb});
  std::vector<std::string> good_lines = lines_of(good);
  // Swaps lines in the finished text and leaves the footer's digest as it was, so a changed body
  // line no longer matches it. Cases that need a correct digest around an odd member go through
  // build_export instead.
  auto with_lines = [&](const std::vector<std::pair<std::size_t, std::string>>& changes) {
    std::vector<std::string> lines = good_lines;
    for (const auto& [index, line] : changes) lines[index] = line;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  };
  auto with_line = [&](std::size_t index, const std::string& line) { return with_lines({{index, line}}); };
  Json edited_time = json_parse(good_lines[0]);
  edited_time["exported_at"] = "1999-01-01T00:00:00+00:00";
  Json edited_version = json_parse(good_lines[0]);
  edited_version["engine_version"] = "0.0.1";
  // The footer is not part of the digest, so a wrong count in it alone leaves the digest valid and
  // only the comparison of the counts can find it.
  Json footer_count = json_parse(good_lines[3]);
  footer_count["node_count"] = 2;
  Json upper_digest = json_parse(good_lines[3]);
  // The same digest in capitals: the reader compares the text exactly, so this is reported as a
  // mismatch.
  upper_digest["sha256"] = unicode_upper(upper_digest["sha256"].get<std::string>());
  Json tomb_of_node = tomb;
  tomb_of_node["id"] = "n1";

  // `error` has three forms: empty means the file is accepted, a text that ends with a space is
  // only the start of the message, and a leading "IN" stands for the path of the file, which is
  // not known here.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // Several cases break two rules at once and so fix the order of the checks. A body line of an
  // unknown kind also spoils the digest, yet the kind is reported. An edited exported_at passes
  // because the digest leaves it out, while an edited engine_version does not. A header written
  // with other spacing passes because its canonical text is digested and not its raw bytes.
  const std::vector<Case> cases = {
      {"a backup container, even gzip after the magic", "VORNABAK" + gzip_compress(good, 9),
       "IN is a backup, not an export. Backups are encrypted and only Vorna opens them: use 'vorna restore' for "
       "this file."},
      {"one line", good_lines[0] + "\n", "import file is empty or truncated (no header/footer)"},
      {"random bytes", "\x01\x02 not an export\n\n", "import file is empty or truncated (no header/footer)"},
      {"header not JSON", with_line(0, "{nope"), "header line is not valid JSON: "},
      {"wrong format", build_export(json_parse(R"({"format":"Vorna-Export"})"), {node}),
       "not an vorna-export file (bad or missing header)"},
      {"text version 2.0", build_export(json_parse(R"({"format_version":"2.0"})"), {node}),
       "unsupported format version '2.0'; this tool reads versions 1.0, 1.1"},
      {"numeric version 1.1", build_export(json_parse(R"({"format_version":1.1})"), {node}),
       "unsupported format version 1.1; this tool reads versions 1.0, 1.1"},
      {"no version", build_export(json_parse(R"({"format_version":null})"), {node}),
       "unsupported format version None; this tool reads versions 1.0, 1.1"},
      {"footer without digest", with_line(3, R"({"record":"footer","node_count":1})"),
       "missing or invalid footer (file may be truncated)"},
      {"body line not JSON", with_line(1, "{broken"), "corrupt record line: "},
      {"kind cluster", with_line(1, R"({"record":"cluster","id":"c"})"), "unknown record type 'cluster'"},
      {"no kind", with_line(1, R"({"id":"c"})"), "unknown record type None"},
      {"kind not text", with_line(1, R"({"record":5,"id":"c"})"), "unknown record type 5"},
      // Lines are judged in file order, whichever thread read them.
      {"an unknown kind before a broken line", with_lines({{1, R"({"record":"cluster","id":"c"})"}, {2, "{broken"}}),
       "unknown record type 'cluster'"},
      {"a broken line before an unknown kind", with_lines({{1, "{broken"}, {2, R"({"record":"cluster","id":"c"})"}}),
       "corrupt record line: "},
      {"edited exported_at", with_line(0, _dumps(edited_time)), ""},
      {"edited engine_version", with_line(0, _dumps(edited_version)),
       "content digest mismatch: the file is corrupt or was tampered with, so nothing was imported"},
      {"upper-case digest", with_line(3, _dumps(upper_digest)),
       "content digest mismatch: the file is corrupt or was tampered with, so nothing was imported"},
      {"footer count alone", with_line(3, _dumps(footer_count)), "node count mismatch (header 1, footer 2, actual 1)"},
      {"1.0 with tombstones and no count",
       build_export(json_parse(R"({"format_version":"1.0","tombstone_count":null})"), {node, tomb}),
       "tombstone count mismatch (header 0, footer 0, actual 1)"},
      {"1.0 without the newer members",
       build_export(json_parse(R"({"format_version":"1.0","tombstone_count":null})"), {node}), ""},
      {"an id both node and tombstone", build_export(Json::object(), {node, tomb_of_node}),
       "1 id(s) appear as BOTH a node and a tombstone -- the file is contradictory, so nothing was imported"},
      {"blank lines anywhere", "\n  \r\n" + with_line(1, good_lines[1] + "\n\t\n") + "\n\n", ""},
      {"re-formatted header", with_line(0, json_dump(json_parse(good_lines[0]))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = dir / "in.jsonl";
    testing::write_file(in, c.bytes);
    std::string expected = c.error;
    // substr(2) drops "IN" and keeps the space after it, so the path takes its place exactly.
    if (auto at = expected.find("IN "); at == 0) expected = in.string() + expected.substr(2);
    try {
      _read_and_verify(in.string());
      EXPECT_EQ(expected, "") << "accepted";
    } catch (const ExportFileError& error) {
      std::string message = error.what();
      // The empty test has to come first, since back() may not be called on an empty string. For
      // messages that end with a space the rest is the JSON parser's own wording and is not
      // compared.
      if (expected.empty() || expected.back() == ' ') {
        EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
        // Catches a file that should have been accepted: comparing zero characters above always
        // succeeds, so this line makes the unexpected refusal fail.
        EXPECT_FALSE(expected.empty()) << message;
      } else {
        EXPECT_EQ(message, expected);
      }
    }
  }
}

TEST(ExportReaderTest, TheFirstBytesTellADatabaseOrTextFromAnExport) {
  TempDir dir;
  const std::string good = build_export(Json::object(), {node_record("n1", "one")});
  // The length is given because the sixteenth byte of a SQLite header is a NUL, at which a plain C
  // string would end. The 200 bytes after it only give the file a body.
  const std::string database = std::string("SQLite format 3\0", 16) + std::string(200, '\x01');
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;  // empty: nothing told
  };
  // A backup is told apart elsewhere, so this check has nothing to say about it, and neither does
  // it about an empty or blank file; the reader refuses those with messages of its own.
  const std::vector<Case> cases = {
      {"an export", good, ""},
      {"a compressed export", gzip_compress(good, 6), ""},
      {"an export after blank lines", "\n \r\n\t" + good, ""},
      {"a backup, which the read refuses itself", "VORNABAK\x02rest", ""},
      {"an empty file", "", ""},
      {"a blank file", " \n\n", ""},
      {"a database", database,
       "IN is a database, not an export: give the file 'vorna export' wrote (its name ends in .jsonl.gz). The "
       "memories of another program's database come in with 'vorna switch'."},
      {"a text", "a note to self\n{\"record\":\"header\"}\n",
       "IN is not a Vorna export (it holds text, not the records an export holds): give the file 'vorna export' "
       "wrote (its name ends in .jsonl.gz)."},
      {"binary bytes", "\x01\x02 not an export\n\n",
       "IN is not a Vorna export (it holds text, not the records an export holds): give the file 'vorna export' "
       "wrote (its name ends in .jsonl.gz)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / "in.jsonl.gz";
    testing::write_file(in, c.bytes);
    std::string expected = c.problem;
    if (expected.starts_with("IN ")) expected = in.string() + expected.substr(2);
    // value_or turns "no problem" into the empty text that the table uses for it.
    EXPECT_EQ(export_file_kind_problem(in.string()).value_or(""), expected);
  }
  // A missing file is no problem of its kind either; the reader reports it, with a hint at a
  // compressed file of the same name.
  EXPECT_EQ(export_file_kind_problem((dir / "absent.jsonl.gz").string()), std::nullopt);
}

TEST(ExportReaderTest, AMissingFileNamesItsCompressedSibling) {
  TempDir dir;
  std::string in = (dir / "mine.jsonl").string();
  try {
    _read_and_verify(in);
    FAIL();
  } catch (const ExportFileError& error) {
    EXPECT_EQ(std::string(error.what()), "import file not found: " + in);
  }
  // One byte that is not even gzip is enough, because the hint depends on the file being there and
  // not on what it holds.
  testing::write_file(in + ".gz", "x");
  try {
    _read_and_verify(in);
    FAIL();
  } catch (const ExportFileError& error) {
    EXPECT_EQ(std::string(error.what()), "import file not found: " + in +
                                             ". There is a mine.jsonl.gz next to it: an export is always "
                                             "compressed. Try --in " + in + ".gz");
  }
}

TEST(ExportReaderTest, ATruncatedGzipIsAnOrdinaryFailure) {
  TempDir dir;
  std::string packed = gzip_compress(build_export(Json::object(), {node_record("n", "x")}), 9);
  // A gzip member ends with 8 bytes of checksum and length. Cutting 9 takes those and the last
  // byte of the compressed data, so the inflater runs out of input; the failure is a GzipError and
  // not one of the reader's own refusals.
  testing::write_file(dir / "cut.gz", packed.substr(0, packed.size() - 9));
  EXPECT_THROW(_read_and_verify((dir / "cut.gz").string()), GzipError);
}

TEST(ExportReaderTest, AnOverInflatingFileIsRefusedWithoutHoldingWhatItInflatesTo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  // Sixteen members of 64 MiB of zeros each: about 1 MB that inflates to
  // 1 GiB, past the cap of a hundred times its size (about 100 MB), which
  // is more than the reader below may grow by.
  std::string member;
  {
    // Builds one member of 64 MiB by writing the same zero-filled MiB 64 times, so the test itself
    // never holds the inflated data.
    GzipWriter writer([&member](std::string_view bytes) { member.append(bytes); }, 9);
    const std::string mib(1u << 20, '\0');
    for (int i = 0; i < 64; ++i) writer.write(mib);
    writer.finish();
  }
  std::string bomb;
  // Gzip members written one after another are one valid stream, so repeating the member gives 1
  // GiB of output without compressing anything again.
  for (int i = 0; i < 16; ++i) bomb += member;
  // The cap must lie above the 64 MiB the child may grow by. Otherwise a reader that collected
  // everything up to the cap would still fit, and the test would show nothing.
  ASSERT_GT(gzip_inflate_limit(bomb.size()), std::uint64_t{64} << 20);
  TempDir dir;
  const fs::path in = dir / "bomb.jsonl.gz";
  testing::write_file(in, bomb);
  // Runs in the child process of the exit test, because a lowered address-space limit would stay
  // with the test program. The exit code tells the outcome: 0 refused as expected, 1 accepted, 2
  // out of memory, 3 the limit could not be set, 4 refused with another message.
  auto run = [&bomb, &in] {
    std::size_t pages = 0;
    // The first number in statm is the whole size of the process in pages, the same quantity that
    // RLIMIT_AS bounds.
    std::ifstream("/proc/self/statm") >> pages;
    // The present size plus 64 MiB. A fixed limit would depend on how much the test program has
    // already mapped.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
    try {
      _read_and_verify(in.string());
    } catch (const ExportFileError& error) {
      const std::string expected = in.string() + " is refused: the compressed data inflates to more than " +
                                   std::to_string(gzip_inflate_limit(bomb.size())) + " bytes";
      std::_Exit(std::string(error.what()).starts_with(expected) ? 0 : 4);
    } catch (const std::bad_alloc&) {
      std::_Exit(2);
    }
    std::_Exit(1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

class ImportTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_interrupt_for_testing(); }
  std::string write(const std::string& name, const std::string& text) {
    testing::write_file(_dir / name, text);
    return (_dir / name).string();
  }
  // Counts without a key, so it serves encrypted stores too. Opening a store that does not exist
  // creates it, so calling this on a missing target leaves a file there; tests that expect no file
  // have to check with fs::exists instead.
  static std::int64_t rows(const std::string& db, const char* table) {
    auto store = storage::SQLiteBackend::open(db);
    std::int64_t n = std::string(table) == "nodes" ? store->count_nodes() : store->count_edges();
    store->close();
    return n;
  }
  // The import into a plaintext store, opted into explicitly.
  static ImportOptions plain() {
    ImportOptions options;
    options.allow_plaintext = true;
    return options;
  }
  // Whether `text` is anywhere in the store's files.
  static bool in_store_files(const std::string& db, std::string_view text) {
    // Looks into the log and the journal as well as the main file, because text just written may
    // still lie in one of them. Files that do not exist are passed over.
    for (const auto& file : {db, db + "-wal", db + "-journal"}) {
      if (fs::exists(file) && testing::read_file(file).find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::optional<std::string> meta(const std::string& db, const char* key) {
    // Opens read-only, so unlike rows() it cannot create or change the store it asks. An absent
    // key gives nothing, which tests use to show that a store was not turned into an encrypted
    // one.
    auto conn = storage::Connection::open_read_only(db, 5.0);
    auto value = conn.query_value("SELECT value FROM metadata WHERE key = ?", storage::SqlParams{key});
    return value ? storage::sql_as_text(*value) : std::nullopt;
  }

  CleanKeyEnv _env;
  TempDir _dir;
};

TEST_F(ImportTest, ANonEmptyTargetIsRefusedAndUntouched) {
  std::string target = (_dir / "t.db").string();
  {
    auto store = storage::SQLiteBackend::open(target);
    store->save_nodes_raw_bulk({json_parse(R"({"id":"kept","content":"mine"})")});
    store->close();
  }
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "one")}));
  // The passphrase must make no difference: a store with memories is refused either way, and the
  // missing wrapped_dek shows that no key was laid into it before the refusal.
  for (bool with_passphrase : {false, true}) {
    SCOPED_TRACE(with_passphrase);
    ImportOptions options = plain();
    if (with_passphrase) options.passphrase = kPassphrase;
    try {
      import_store(target, in, options);
      FAIL();
    } catch (const ExportFileError& error) {
      EXPECT_EQ(std::string(error.what()),
                "the target store already has memories in it. Restoring needs an empty one: point --db at a new "
                "path. To bring memories in ALONGSIDE what is there, use 'vorna switch'.");
    }
    EXPECT_EQ(rows(target, "nodes"), 1);
    EXPECT_FALSE(meta(target, "wrapped_dek").has_value());
  }
}

TEST_F(ImportTest, AOnePassImportReportsARefusedFileBeforeTheTargetsRefusalAndWritesNothing) {
  // Read once as it is written, the file's own fault is still the one
  // reported, and the import otherwise ends as one that checked it first.
  std::vector<Json> body;
  // Enough records for more than one block of writing, so a fault near the end is read after
  // earlier records have already been handed on.
  for (int i = 0; i < 10000; ++i) body.push_back(node_record("n" + std::to_string(i), "memory " + std::to_string(i)));
  const std::string sound = build_export(Json::object(), body);
  std::string altered = sound;
  // The replacement has the same length and leaves valid JSON, so nothing but the digest can show
  // it. rfind takes the copy nearest the end of the file.
  altered.replace(altered.rfind("memory 9999"), 11, "memory 9990");
  Json stored_fault = node_record("n2", "two");
  // A null content passes every check of the file and fails only at the store's NOT NULL column.
  stored_fault["content"] = nullptr;
  const std::string full = (_dir / "full.db").string();
  {
    auto store = storage::SQLiteBackend::open(full);
    store->save_nodes_raw_bulk({json_parse(R"({"id":"kept","content":"mine"})")});
    store->close();
  }
  const std::string full_before = testing::read_file(full);
  struct Case {
    const char* name;
    std::string text;
    std::string target;
    std::optional<std::string> passphrase;
    std::string expected;
  };
  // The pairs fix which fault wins. An altered file is reported as altered even where the target
  // is full, the passphrase too short or a record unacceptable to the store; the same target and
  // the same record are reported themselves once the file is sound.
  const std::vector<Case> cases = {
      {"an altered file into a store with memories", altered, full, std::nullopt, "content digest mismatch"},
      {"an altered file with a passphrase too short", altered, (_dir / "short.db").string(), "short",
       "content digest mismatch"},
      {"a file of no export into a store with memories", "not an export\n", full, std::nullopt,
       "empty or truncated"},
      {"a record the store refuses in an altered file",
       [&] {
         // Changes "one" to "onf" after the file was sealed, so the digest no longer matches while
         // the unacceptable record stays in place.
         std::string text = build_export(Json::object(), {node_record("n1", "one"), stored_fault});
         return text.replace(text.find("\"one\""), 5, "\"onf\"");
       }(),
       (_dir / "t.db").string(), std::nullopt, "content digest mismatch"},
      {"a sound file into a store with memories", sound, full, std::nullopt, "already has memories in it"},
      {"a record the store refuses", build_export(Json::object(), {node_record("n1", "one"), stored_fault}),
       (_dir / "t.db").string(), std::nullopt, "NOT NULL constraint failed: nodes.content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = write("in.jsonl", c.text);
    ImportOptions options = plain();
    options.passphrase = c.passphrase;
    try {
      import_file_in_one_pass(c.target, in, options);
      ADD_FAILURE() << "imported";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
    // Checked in every case, including those that aim elsewhere: the full store may never change
    // by a byte.
    EXPECT_EQ(testing::read_file(full), full_before);
    EXPECT_FALSE(fs::exists(storage::import_staging_path(c.target)));
    // The full store exists anyway, so only the other targets can show that nothing was created.
    // The sound import after the loop uses t.db again and needs it to be absent.
    if (c.target != full) {
      EXPECT_FALSE(fs::exists(c.target));
    }
  }
  // A sound file goes in whole, as import_store puts it.
  const ImportResult result = import_file_in_one_pass((_dir / "t.db").string(), write("in.jsonl", sound), plain());
  EXPECT_EQ(result.node_count, 10000);
  EXPECT_EQ(rows((_dir / "t.db").string(), "nodes"), 10000);
}

// Here it is the target and not the output that collides with another store's files. The target
// names do not exist when they are tried, so the refusal has to come from the name and the store
// beside it.
TEST_F(ImportTest, ATargetThatIsAnotherStoresFileIsRefusedAndNotCreated) {
  const std::string store = (_dir / "s.db").string();
  storage::SQLiteBackend::open(store)->close();
  const std::string before = testing::read_file(store);
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "one")}));
  for (const std::string& target : {store + "-wal", store + "-journal", store + ".lock", store + ".cold",
                                    store + ".cold-wal", store + ".cold-journal"}) {
    SCOPED_TRACE(target);
    for (bool with_passphrase : {false, true}) {
      ImportOptions options = plain();
      if (with_passphrase) options.passphrase = kPassphrase;
      try {
        import_store(target, in, options);
        ADD_FAILURE() << "imported into " << target;
      } catch (const ImportRefused& error) {
        EXPECT_EQ(std::string(error.what()),
                  target + " is one of the files of the store " + store +
                      ": a store written there would damage that one. Restoring needs a store of its own: point "
                      "--db at a new path. Nothing was written.");
      }
      // Checked after both tries: neither the plain nor the encrypted import may leave a file
      // under a name the other store would take for its own.
      EXPECT_FALSE(fs::exists(target));
    }
  }
  EXPECT_EQ(testing::read_file(store), before);
  // A name beside the store that no store owns is an ordinary target.
  EXPECT_EQ(import_store(store + ".restored", in, plain()).node_count, 1);
}

TEST_F(ImportTest, OnlyTombstonesCountsAsEmptyAndCoverageFollowsTheFile) {
  std::string target = (_dir / "t.db").string();
  {
    auto store = storage::SQLiteBackend::open(target);
    // The target holds a forgotten id and a coverage mark but no node, which still counts as
    // empty.
    store->restore_tombstones({{"old", "2020-01-01T00:00:00+00:00"}}, std::string("2019-01-01T00:00:00+00:00"));
    store->close();
  }
  Json twice = node_record("n1", "second");
  // Both records have the id n1. The result counts records written and so says 2, while the store
  // ends with one node.
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "first"), twice}));
  ImportResult result = import_store(target, in, plain());
  EXPECT_EQ(result.node_count, 2);  // a repeated id is written again and counted
  auto store = storage::SQLiteBackend::open(target);
  EXPECT_EQ(store->count_nodes(), 1);
  // The target had a mark from 2019 and the file's header says null. The file wins, so the old
  // mark must be gone and not kept.
  EXPECT_FALSE(store->tombstone_coverage_start().has_value());  // the file gives none
  store->close();
}

TEST_F(ImportTest, EdgesToNodesTheFileDoesNotHoldAreSkippedAndCounted) {
  // A salvage export left a damaged node out and kept its edges.
  Json dangling = json_parse(R"({"record":"edge","id":"e1","source_node":"n1","target_node":"missing"})");
  Json kept = json_parse(R"({"record":"edge","id":"e2","source_node":"n1","target_node":"n2"})");
  // Of the two edges only the one to "missing" has an end the file does not hold, so one edge is
  // written and one is counted as skipped, on both kinds of store.
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "one"), node_record("n2", "two"),
                                                                   dangling, kept}));
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    std::string target = (_dir / (encrypted ? "e.db" : "p.db")).string();
    ImportOptions options = plain();
    if (encrypted) options.passphrase = kPassphrase;
    // Has to be alive before the import starts, since the warning is looked for in what it has
    // caught.
    LogCapture capture;
    ImportResult result = import_store(target, in, options);
    EXPECT_EQ(result.node_count, 2);
    EXPECT_EQ(result.edge_count, 1);
    EXPECT_EQ(result.dangling_edges_skipped, 1);
    // json_dump puts a space after the colon, unlike the compact _dumps of export lines, so the
    // text searched for has one too.
    EXPECT_EQ(json_dump(result.to_json()).find("\"dangling_edges_skipped\": 1") != std::string::npos, true);
    EXPECT_TRUE(capture.contains("skipped 1 edge(s) whose source or target is not in the import"));
    EXPECT_EQ(rows(target, "edges"), 1);
  }
}

TEST_F(ImportTest, AnEdgeBeforeItsEndsIsWrittenOnceTheyComeAndOneToNoNodeIsSkipped) {
  Json early = json_parse(R"({"record":"edge","id":"e1","source_node":"n1","target_node":"n2"})");
  Json dangling = json_parse(R"({"record":"edge","id":"e2","source_node":"n2","target_node":"missing"})");
  // Both edges come before any node. An import that writes while it reads cannot judge them yet:
  // it has to keep them until the nodes are in, then write e1 and count e2 as skipped.
  std::string in = write("in.jsonl", build_export(Json::object(), {early, dangling, node_record("n1", "one"),
                                                                   node_record("n2", "two")}));
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    std::string target = (_dir / (encrypted ? "e.db" : "p.db")).string();
    ImportOptions options = plain();
    if (encrypted) options.passphrase = kPassphrase;
    ImportResult result = import_streamed_file(target, in, options);
    EXPECT_EQ(result.node_count, 2);
    EXPECT_EQ(result.edge_count, 1);
    EXPECT_EQ(result.dangling_edges_skipped, 1);
  }
}

TEST_F(ImportTest, AReadThatWritesAsItGoesAndFindsAFaultAtTheEndLeavesNothing) {
  // Thousands of records are written before the fault is read; the store
  // they went into is never put in place.
  std::vector<Json> body;
  for (int i = 0; i < 10000; ++i) body.push_back(node_record("n" + std::to_string(i), "memory " + std::to_string(i)));
  const std::string sound = build_export(Json::object(), body);
  std::vector<Json> contradicted = body;
  // n3 is also one of the nodes in the body. The contradiction lies in the last record before the
  // footer, so it is found after the nodes have been read.
  contradicted.push_back(json_parse(R"({"record":"tombstone","id":"n3","forgotten_at":"2026-01-01T00:00:00+00:00"})"));
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // Starting at size - 2 skips the newline that ends the file, so the one found ends the last body
  // line. With "H\nB\nF\n", 6 bytes long, the search starts at F, finds index 3, and keeps
  // "H\nB\n".
  const std::string last_line_cut = sound.substr(0, sound.rfind('\n', sound.size() - 2) + 1);
  std::string altered = sound;
  altered.replace(altered.rfind("memory 9999"), 11, "memory 9990");
  const std::vector<Case> cases = {
      {"a body line altered near the end", altered, "content digest mismatch"},
      {"the footer cut off", last_line_cut, "missing or invalid footer"},
      {"counts that do not match", build_export(json_parse(R"({"node_count":10001})"), body), "node count mismatch"},
      {"a tombstone for a node it holds", build_export(Json::object(), contradicted), "BOTH a node and a tombstone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted);
      const std::string in = write("faulty.jsonl", c.text);
      const std::string target = (_dir / "t.db").string();
      ImportOptions options = plain();
      if (encrypted) options.passphrase = kPassphrase;
      bool shown = false;
      // The recovery key may be shown only for a store that exists in the end. A key shown before
      // the fault was found would belong to nothing.
      options.show_recovery_key = [&shown](const std::string&) { shown = true; };
      try {
        import_streamed_file(target, in, options);
        ADD_FAILURE() << "imported";
      } catch (const ExportFileError& error) {
        EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
      }
      EXPECT_FALSE(shown);
      EXPECT_FALSE(fs::exists(target));
      // The staged file is where the records went while the file was being read, so it has to be
      // removed and not just left without its final name.
      EXPECT_FALSE(fs::exists(storage::import_staging_path(target)));
    }
  }
}

TEST_F(ImportTest, AFailedWriteLeavesTheTargetEmptySoTheImportCanBeRetried) {
  std::string target = (_dir / "t.db").string();
  Json bad_node = node_record("n2", "two");
  // The spoiled node is the second one, so the first is already on its way into the store when the
  // failure comes.
  bad_node["content_embedding"] = "not a list";
  std::string bad = write("bad.jsonl", build_export(Json::object(), {node_record("n1", "one"), bad_node}));
  std::string good = write("good.jsonl", build_export(Json::object(), {node_record("n1", "one")}));
  EXPECT_ANY_THROW(import_store(target, bad, plain()));
  // rows() opens the target and creates it if the import left none, so this says "no nodes" and
  // not "a file was there". It is also why t.db and its lock are in the listing below.
  EXPECT_EQ(rows(target, "nodes"), 0);
  EXPECT_EQ(import_store(target, good, plain()).node_count, 1);

  // Encrypted: nothing is put in place, so the retry makes the store anew
  // and its key is the one that opens it.
  std::string sealed = (_dir / "s.db").string();
  ImportOptions options;
  options.passphrase = kPassphrase;
  EXPECT_ANY_THROW(import_store(sealed, bad, options));
  // No s.db, no lock of it and nothing staged: the failed encrypted import leaves the folder as
  // though it had not run.
  EXPECT_EQ(names_in(_dir.path()), (std::vector<std::string>{"bad.jsonl", "good.jsonl", "t.db", "t.db.lock"}));
  ImportResult retried = import_store(sealed, good, options);
  EXPECT_EQ(retried.node_count, 1);
  EXPECT_EQ(retried.target_backend, "encrypted_sqlite");
  ASSERT_TRUE(retried.recovery_key.has_value());
  storage::StorageEncryptionManager manager;
  // Unlocks with the key of the second try. Had a half-made store with a key of its own been kept
  // and filled, the key shown now would not open it.
  EXPECT_NO_THROW(manager.unlock_from_recovery(*retried.recovery_key,
                                               *storage::read_unlock_metadata(sealed).wrapped_dek_recovery));
  EXPECT_FALSE(in_store_files(sealed, "\"content\": \"one\""));
}

TEST_F(ImportTest, TheFirstRecordTheStoreRefusesIsTheOneReportedWhereverItsBlockIs) {
  // Records are written a block of several thousand at a time, the next
  // block built on other threads meanwhile; a fault is either in building
  // a row (a vector that is no list) or in writing it (a null content).
  enum class Fault { BUILD, WRITE };
  const std::string build_message = "content_embedding must be a list of numbers";
  const std::string write_message = "NOT NULL constraint failed: nodes.content";
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, Fault>> faults;
    const std::string& expected;
  };
  // The numbers are places in the body. 5000 and 9000 fall into different blocks and 4200 and 4300
  // into the same one, so the four pairs cover both orders of a build and a write fault within a
  // block and across two. In each pair the expected message is that of the lower number.
  const std::vector<Case> cases = {
      {"a write fault before a build fault of a later block", {{5000, Fault::WRITE}, {9000, Fault::BUILD}},
       write_message},
      {"a build fault before a write fault of a later block", {{5000, Fault::BUILD}, {9000, Fault::WRITE}},
       build_message},
      {"a write fault before a build fault of its block", {{4200, Fault::WRITE}, {4300, Fault::BUILD}},
       write_message},
      {"a build fault before a write fault of its block", {{4200, Fault::BUILD}, {4300, Fault::WRITE}},
       build_message},
      {"a fault in the last record", {{9999, Fault::WRITE}}, write_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> body;
    // Built anew for each case, because the faults are written into these records and would
    // otherwise carry over to the next case.
    for (int i = 0; i < 10000; ++i) body.push_back(node_record("n" + std::to_string(i), "memory " + std::to_string(i)));
    for (const auto& [at, fault] : c.faults) {
      if (fault == Fault::BUILD) body[at]["content_embedding"] = "not a list";
      if (fault == Fault::WRITE) body[at]["content"] = nullptr;
    }
    const std::string in = write("faulty.jsonl", build_export(Json::object(), body));
    const std::string target = (_dir / "t.db").string();
    try {
      import_store(target, in, plain());
      ADD_FAILURE() << "imported";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(storage::import_staging_path(target)));
  }
}

TEST_F(ImportTest, ARefusedFileLeavesAMissingTargetMissing) {
  std::string target = (_dir / "sub" / "t.db").string();
  std::string in = write("in.jsonl", "not an export\n");
  EXPECT_THROW(import_store(target, in, plain()), ExportFileError);
  // Even the parent folder is missing, so the file has to be judged before anything is made ready
  // at the target.
  EXPECT_FALSE(fs::exists(_dir / "sub"));
}

TEST_F(ImportTest, TheStoreIsEncryptedOrNothingIsWritten) {
  // Holds a non-ASCII letter so that its way through sealing and export is tested as well. The
  // search for leaked text uses the words "quiet harbour", which are plain ASCII and would look
  // the same however the JSON is escaped.
  const std::string secret_text = "the quiet harbour at 5am, caf\u00e9";
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", secret_text)}));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> passphrase;
    const char* outcome;  // "encrypted", "plaintext" or the start of the refusal
  };
  // A recovery key alone does not make an import encrypted: it can open a store but gives no
  // passphrase to seal a new one with, so that case is refused like the one with nothing set.
  // "seven77" has 7 characters, one below the limit.
  const std::vector<Case> kCases = {
      {"passphrase from the environment", {{"VORNA_STORAGE_PASSWORD", kPassphrase}}, std::nullopt, "encrypted"},
      {"passphrase given", {}, std::string(kPassphrase), "encrypted"},
      {"passphrase from a key command",
       {{"VORNA_STORAGE_KEY_SOURCE", "command"}, {"VORNA_STORAGE_KEY_COMMAND", "echo from-the-command"}},
       std::nullopt,
       "encrypted"},
      {"only a recovery key", {{"VORNA_RECOVERY_KEY", "AAAA-BBBB"}}, std::nullopt,
       "the restored store would be written UNENCRYPTED"},
      {"nothing", {}, std::nullopt, "the restored store would be written UNENCRYPTED"},
      {"too short", {}, std::string("seven77"), "the passphrase must be at least 8 characters"},
      {"too short from the environment", {{"VORNA_STORAGE_PASSWORD", "x"}}, std::nullopt,
       "the passphrase must be at least 8 characters"},
      {"plaintext opted into", {{"VORNA_ALLOW_PLAINTEXT", "1"}}, std::nullopt, "plaintext"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so the variables of one case are gone before the next one
    // sets its own.
    ScopedEnv env;
    for (const auto& [key, value] : c.env) env.set(key, value);
    // Each case gets a folder of its own, t0, t1 and so on, that does not exist yet. A refusal can
    // then be checked by the folder still being absent.
    const std::string target = (_dir / ("t" + std::to_string(n++)) / "store.db").string();
    ImportOptions options;
    options.passphrase = c.passphrase;
    std::string shown;
    options.show_recovery_key = [&](const std::string& key) {
      shown = key;
      // Shown once the store it opens is in place, and nothing is staged.
      storage::StorageEncryptionManager manager;
      EXPECT_NO_THROW(manager.unlock_from_recovery(key, *storage::read_unlock_metadata(target).wrapped_dek_recovery));
      EXPECT_FALSE(fs::exists(target + ".import-tmp"));
    };
    const std::string outcome = c.outcome;
    if (outcome != "encrypted" && outcome != "plaintext") {
      try {
        import_store(target, in, options);
        ADD_FAILURE() << "imported";
      } catch (const ImportRefused& error) {
        // Finding the text at position 0 means that the message begins with it; the rest of the
        // refusal is not compared.
        EXPECT_EQ(std::string(error.what()).rfind(outcome, 0), 0u) << error.what();
      }
      EXPECT_FALSE(fs::exists(fs::path(target).parent_path()));
      continue;
    }
    ImportResult result = import_store(target, in, options);
    EXPECT_EQ(meta(target, "written_by"), "import");
    if (outcome == "plaintext") {
      EXPECT_EQ(result.target_backend, "sqlite");
      EXPECT_EQ(meta(target, "plaintext_acknowledged"), "1");
      EXPECT_TRUE(shown.empty());
      continue;
    }
    EXPECT_EQ(result.target_backend, "encrypted_sqlite");
    ASSERT_TRUE(result.recovery_key.has_value());
    EXPECT_EQ(shown, *result.recovery_key);
    EXPECT_FALSE(in_store_files(target, "quiet harbour"));
    EXPECT_THROW(storage::enforce_plaintext_gate(target), storage::PlaintextRefused);
    // The passphrase the import used opens the store, and so does the key.
    const std::string passphrase = c.passphrase ? *c.passphrase
                                   : std::string(c.name).find("command") != std::string::npos ? "from-the-command"
                                                                                               : kPassphrase;
    {
      ScopedEnv clean;
      // The key source of the case is removed so that the password variable is what decides. For
      // the command case this shows that the store was sealed with the command's output itself.
      clean.unset("VORNA_STORAGE_KEY_SOURCE").set("VORNA_STORAGE_PASSWORD", passphrase.c_str());
      export_store(target, (_dir / "p.jsonl").string(), {.compress = false});
      EXPECT_EQ(_read_and_verify((_dir / "p.jsonl").string()).nodes.at(0)["content"], secret_text);
    }
    {
      ScopedEnv recovery;
      // Both other ways in are closed, so a successful export can only have used the recovery key.
      recovery.unset("VORNA_STORAGE_KEY_SOURCE").unset("VORNA_STORAGE_PASSWORD");
      recovery.set("VORNA_RECOVERY_KEY", result.recovery_key->c_str());
      export_store(target, (_dir / "r.jsonl").string(), {.compress = false});
      EXPECT_EQ(_read_and_verify((_dir / "r.jsonl").string()).nodes.at(0)["content"], secret_text);
    }
  }
}

// The interruption points of one import, in order: before the nodes, the
// edges and the tombstones are written, and before the store is put in place.
constexpr int kImportPoints = 4;

TEST_F(ImportTest, AnInterruptedImportLeavesTheTargetAsItWasAndShowsNoKey) {
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "the quiet harbour")}));
  std::string empty = write("empty.jsonl", build_export(Json::object(), {}));
  // An empty encrypted store with a key of its own, as a first boot leaves one.
  const fs::path kept = _dir / "kept" / "store.db";
  ImportOptions options;
  options.passphrase = kPassphrase;
  // Importing an export with no records makes an encrypted store that is empty but has its own
  // key. Its recovery key is kept to show at the end that later imports did not replace it.
  const std::string kept_key = import_store(kept.string(), empty, options).recovery_key.value();
  for (const fs::path& target : {_dir / "new" / "store.db", kept}) {
    for (int at = 1; at <= kImportPoints; ++at) {
      SCOPED_TRACE(target.string() + " interrupted at point " + std::to_string(at));
      // Taken anew for each point. For the "new" target the folder may be missing, which gives an
      // empty list, as a folder left empty afterwards would.
      const std::vector<std::string> before = names_in(target.parent_path());
      int seen = 0;
      set_interruption_hook_for_testing([&] {
        if (++seen == at) request_interrupt(SIGINT);
      });
      std::optional<std::string> shown;
      options.show_recovery_key = [&](const std::string& key) { shown = key; };
      EXPECT_THROW(import_store(target.string(), in, options), InterruptedError);
      reset_interrupt_for_testing();
      // Equality shows two things: the import really reached this point, and it went through no
      // further point after the interrupt.
      EXPECT_EQ(seen, at);
      EXPECT_FALSE(shown.has_value());
      EXPECT_EQ(names_in(target.parent_path()), before);
    }
  }
  // The empty store still opens with its own key and is filled as it is.
  options.show_recovery_key = nullptr;
  ImportResult filled = import_store(kept.string(), in, options);
  // No new key is reported, because the store already had one and was filled under it; the old
  // recovery key is tried below.
  EXPECT_FALSE(filled.recovery_key.has_value());
  EXPECT_EQ(filled.node_count, 1);
  EXPECT_EQ(names_in(kept.parent_path()), (std::vector<std::string>{"store.db", "store.db.lock"}));
  storage::StorageEncryptionManager manager;
  EXPECT_NO_THROW(
      manager.unlock_from_recovery(kept_key, *storage::read_unlock_metadata(kept.string()).wrapped_dek_recovery));
}

TEST_F(ImportTest, AnImportInterruptedAmongItsBlocksStopsEveryStageAndLeavesNothing) {
  // Thousands of records: the reading, the building and the writing are
  // under way on their threads when the interrupt comes, seen by whichever
  // of them reaches a point first.
  std::vector<Json> body;
  for (int i = 0; i < 20000; ++i) body.push_back(node_record("n" + std::to_string(i), "memory " + std::to_string(i)));
  const std::string in = write("in.jsonl", build_export(Json::object(), body));
  const fs::path target = _dir / "new" / "store.db";
  ImportOptions options;
  options.passphrase = kPassphrase;
  // Checks of an import that runs on several threads. Which stage reaches the given one differs
  // from run to run, and the outcome has to be the same for each.
  for (int at : {2, 4, 7, 11}) {
    for (bool one_pass : {false, true}) {
      SCOPED_TRACE(std::to_string(at) + (one_pass ? " one pass" : " checked first"));
      // Atomic because the hook is called from the reading, building and writing threads at once.
      // The increment still gives `at` to exactly one caller, so the interrupt is asked for once.
      std::atomic<int> seen{0};
      set_interruption_hook_for_testing([&] {
        if (++seen == at) request_interrupt(SIGINT);
      });
      bool shown = false;
      options.show_recovery_key = [&shown](const std::string&) { shown = true; };
      EXPECT_THROW(one_pass ? import_file_in_one_pass(target.string(), in, options)
                            : import_store(target.string(), in, options),
                   InterruptedError);
      reset_interrupt_for_testing();
      // Not equality as in the small import: other threads may pass a check of their own between
      // the request and the moment they stop.
      EXPECT_GE(seen.load(), at);
      EXPECT_FALSE(shown);
      EXPECT_FALSE(fs::exists(storage::import_staging_path(target)));
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// What the hand-off of a thrown-away file saw, for the hook below.
struct HandedSeen {
  int calls = 0;
  bool helper_held_it = false;
  std::int64_t size = 0;
  UniqueFd helper_end;
};
// Global because the hook is a free function that can carry no state. The test clears it before it
// sets the hook.
HandedSeen handed_seen;

void note_handed(pid_t helper, int fd) {
  ++handed_seen.calls;
  // Has to be asked here, while the helper is still running; by the time the import returns the
  // helper has ended and holds nothing.
  handed_seen.helper_held_it = testing::holds_file_of(helper, fd);
  struct stat info {};
  // Read through the descriptor and not through a path, because the file may no longer have a name
  // at this moment.
  if (::fstat(fd, &info) == 0) handed_seen.size = info.st_size;
  // Keeps something to watch the helper's end by, so that the test can ask later whether it has
  // ended without relying on a process id that may be used again.
  handed_seen.helper_end.reset(testing::watch_end_of(helper));
}

TEST_F(ImportTest, AnImportInterruptedOnceItsStoreIsLargeThrowsTheFileAwayWholeThroughAHelper) {
  // Records of about 12 KiB: the staged store's file grows past the
  // fill's write-out bound before the interrupt comes.
  std::vector<Json> body;
  // 3000 records of 12000 characters are about 36 MB of content, and the letter changes with the
  // record so the contents are not all alike.
  for (int i = 0; i < 3000; ++i) body.push_back(node_record("n" + std::to_string(i), std::string(12000, 'a' + i % 26)));
  const std::string in = write("in.jsonl", build_export(Json::object(), body));
  const fs::path target = _dir / "new" / "store.db";
  const fs::path staged = storage::import_staging_path(target);
  handed_seen = {};
  HandedRelease::set_handed_hook_for_tests(note_handed);
  // The hook runs on several threads and works with `watched` and `at_interrupt`; the lock also
  // keeps two of them from both finding the file large enough.
  std::mutex mutex;
  UniqueFd watched;  // this test's view of the staged file, whatever its names
  std::int64_t at_interrupt = 0;
  set_interruption_hook_for_testing([&] {
    std::lock_guard lock(mutex);
    std::error_code ec;
    // Once `watched` is set the hook does nothing more, so the interrupt is requested once. The
    // shift by 20 turns MiB into bytes. The error_code forms are used because the staged file can
    // come and go on other threads, and an exception must not leave the hook.
    if (watched || !fs::exists(staged, ec) || fs::file_size(staged, ec) < (storage::FILL_CACHE_WRITE_OUT_MB << 20)) {
      return;
    }
    // An open descriptor keeps the file itself reachable after its last name is removed, which is
    // what allows its size and link count to be checked at the end.
    watched.reset(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (watched && ::fstat(watched.get(), &info) == 0) at_interrupt = info.st_size;
    request_interrupt(SIGINT);
  });
  EXPECT_THROW(import_store(target.string(), in, plain()), InterruptedError);
  reset_interrupt_for_testing();
  // The hook is process-wide, so it is taken out before any assertion can end the test early.
  HandedRelease::set_handed_hook_for_tests(nullptr);
  ASSERT_TRUE(watched) << "the staged store never grew past the bound";
  struct stat info {};
  ASSERT_EQ(::fstat(watched.get(), &info), 0);
  // Not rolled back into: nothing of the file was cut off, and no name
  // reaches it; nothing is left beside the target.
  EXPECT_GE(info.st_size, at_interrupt);
  // No name is left, yet the size above is still at least what it was at the interrupt: the file
  // was unlinked whole and neither truncated nor emptied row by row.
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_FALSE(fs::exists(target));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(staged.string() + suffix)) << suffix;
  // Its last close was a helper's, which has ended.
  EXPECT_EQ(handed_seen.calls, 1);
  EXPECT_TRUE(handed_seen.helper_held_it);
  EXPECT_GE(handed_seen.size, at_interrupt);
  ASSERT_TRUE(handed_seen.helper_end);
  EXPECT_TRUE(testing::ended(handed_seen.helper_end.get()));
}

TEST_F(ImportTest, AnImportThroughALinkPutsTheStoreWhereTheLinkPoints) {
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "the quiet harbour")}));
  fs::create_directories(_dir / "real");
  fs::create_directories(_dir / "links");
  const fs::path link = _dir / "links" / "store.db";
  // An empty file stands at the end of the link, which counts as no store yet, so the import may
  // put one there.
  testing::write_file(_dir / "real" / "store.db", "");
  fs::create_symlink(_dir / "real" / "store.db", link);
  ImportOptions options;
  options.passphrase = kPassphrase;
  ImportResult result = import_store(link.string(), in, options);
  EXPECT_TRUE(fs::is_symlink(link));
  // The link must still be a link after the import, with the lock beside it, while the store's
  // data lands in the folder it points to. Renaming the finished store onto the link would have
  // replaced the link itself.
  EXPECT_EQ(names_in(_dir / "links"), (std::vector<std::string>{"store.db", "store.db.lock"}));
  EXPECT_EQ(names_in(_dir / "real"), std::vector<std::string>{"store.db"});
  storage::StorageEncryptionManager manager;
  EXPECT_NO_THROW(
      manager.unlock_from_recovery(*result.recovery_key, *storage::read_unlock_metadata(link.string()).wrapped_dek_recovery));
}

TEST_F(ImportTest, KilledAtEachStepNoStoreIsLeftAndTheNextRunSweepsTheStagedOne) {
  // A child imports and is killed by SIGKILL at one of the import's points.
  std::string in = write("in.jsonl", build_export(Json::object(), {node_record("n1", "the quiet harbour")}));
  for (bool plaintext : {false, true}) {
    for (int at = 1; at <= kImportPoints; ++at) {
      SCOPED_TRACE(std::string(plaintext ? "plaintext" : "encrypted") + " killed at point " + std::to_string(at));
      const fs::path target = _dir / ((plaintext ? "p" : "e") + std::to_string(at)) / "store.db";
      ImportOptions options;
      if (plaintext) {
        options.allow_plaintext = true;
      } else {
        options.passphrase = kPassphrase;
      }
      int seen[2];
      // The pipe carries any recovery key the child shows, the one thing besides its files that a
      // killed process could leave behind.
      ASSERT_EQ(::pipe(seen), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(seen[0]);
        int points = 0;
        set_interruption_hook_for_testing([&] {
          // SIGKILL cannot be caught and runs no destructor, so whatever was staged at this moment
          // stays on disk, unlike after an interrupt.
          if (++points == at) ::raise(SIGKILL);
        });
        options.show_recovery_key = [&](const std::string& key) { (void)!::write(seen[1], key.data(), key.size()); };
        // The child must never return into the test framework. Whatever the import does, it ends
        // with _exit, and the parent then sees a normal end and not a signal, which fails the
        // check on the status.
        try {
          import_store(target.string(), in, options);
        } catch (...) {
        }
        ::_exit(0);
      }
      ::close(seen[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      char buffer[256];
      // A read gives 0 only when each write end is closed. The parent closed its copy and the
      // child's went with it, so this neither blocks nor misses a key that was written before the
      // kill.
      EXPECT_EQ(::read(seen[0], buffer, sizeof buffer), 0);  // no key was shown
      ::close(seen[0]);
      // Only the lock's empty file is at the target; what was staged is beside it.
      EXPECT_TRUE(!fs::exists(target) || fs::file_size(target) == 0);
      // Left out for plaintext, where the words are expected in the staged file. In the encrypted
      // case not even the staged file of a killed import may hold them.
      if (!plaintext) {
        for (const auto& name : names_in(target.parent_path())) {
          SCOPED_TRACE(name);
          EXPECT_EQ(testing::read_file(target.parent_path() / name).find("quiet harbour"), std::string::npos);
        }
      }
      // The run again completes, removes what the killed one staged (and a
      // cold sidecar an older store left), and the key it shows opens the
      // store it reports.
      testing::write_file(target.string() + ".cold", "stale sidecar of an older store");
      std::optional<std::string> shown;
      options.show_recovery_key = [&](const std::string& key) { shown = key; };
      ImportResult result = import_store(target.string(), in, options);
      EXPECT_EQ(result.node_count, 1);
      EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"store.db", "store.db.lock"}));
      EXPECT_EQ(shown.has_value(), !plaintext);
      if (!plaintext) {
        ASSERT_EQ(result.recovery_key, shown);
        storage::StorageEncryptionManager manager;
        EXPECT_NO_THROW(
            manager.unlock_from_recovery(*shown, *storage::read_unlock_metadata(target.string()).wrapped_dek_recovery));
        EXPECT_FALSE(in_store_files(target.string(), "quiet harbour"));
      }
    }
  }
}

// An encrypted store (first boot bound to this machine) with 13 sealed nodes.
// Stores whose export runs over many of the compressor's pieces, with and
// without their vectors, and one of three records.
TEST(CompressedExportTest, IsTheLevel9MemberOfItsTextWhateverItsSize) {
  CleanKeyEnv env;
  TempDir dir;
  struct Case {
    const char* name;
    int nodes;
    bool vectors;
  };
  // 4000 nodes with 500 to 1499 characters of content each give about 4 MB of text, enough for
  // many of the compressor's pieces; the case of three records stays within one.
  const Case cases[] = {{"three records", 3, false}, {"many pieces without vectors", 4000, false},
                        {"many pieces with vectors", 4000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store_path = dir.path() / c.name / "store.db";
    {
      auto store = storage::SQLiteBackend::open(store_path.string());
      std::vector<Json> nodes;
      for (int i = 0; i < c.nodes; ++i) {
        Json node = Json::object();
        // Padded to five digits, so the order of the ids as text is also the order of the numbers.
        node["id"] = fmt::format("node-{:05d}", i);
        node["content"] = fmt::format("note {} on the {} garden bed, {}", i * 7919 % 1013, i % 17,
                                      std::string(static_cast<std::size_t>(500 + i % 1000), "abcdefgh"[i % 8]));
        Json vector = Json::array();
        for (int d = 0; d < 64; ++d) vector.push_back(static_cast<double>((i * 31 + d * 17) % 1000) / 997.0);
        node["content_embedding"] = std::move(vector);
        nodes.push_back(std::move(node));
      }
      store->save_nodes_raw_bulk(nodes);
      std::vector<Json> edges;
      // Links 0-1, 2-3 and so on, which gives half as many edges as nodes, rounded down: three
      // nodes have one edge and 4000 have 2000, as expected below.
      for (int i = 0; i + 1 < c.nodes; i += 2) {
        edges.push_back(json_parse(fmt::format(R"({{"id":"edge-{:05d}","source_node":"node-{:05d}","target_node":"node-{:05d}"}})", i, i, i + 1)));
      }
      store->save_edges_raw_bulk(edges);
      store->close();
    }
    const std::string out = (dir.path() / c.name / "out.jsonl.gz").string();
    // Taken just before the export, as the lower bound for the time in its header.
    const std::string before = _now_iso();
    ExportResult result = export_store(store_path.string(), out, {.include_embeddings = c.vectors});
    EXPECT_EQ(result.node_count, c.nodes);
    EXPECT_EQ(result.edge_count, c.nodes / 2);
    expect_the_level_9_member_of_its_text(out, before);
    // Makes sure that the large cases really run over more than three pieces. Otherwise the
    // comparison would say nothing about how pieces are joined.
    if (c.nodes > 1000) {
      EXPECT_GT(gzip_decompress(testing::read_file(out)).size(), 3 * GZIP_PIECE_SIZE);
    }
    // Laid out in memory, as a backup seals it, and compressed beside.
    std::string buffer;
    // Level 6 on three workers, so another level than the export file above is covered as well.
    const InPlaceCompression compression{6, 3};
    const InMemoryExport in_place =
        _export_still_store_in_place(store_path.string(), buffer, c.vectors, {}, nullptr, compression);
    // Stops the test here if nothing was compressed, because the next call dereferences the value.
    ASSERT_TRUE(in_place.compressed.has_value());
    expect_compressed_as_whole(in_place, compression);
  }
}

class EncryptedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string uuid = "8f14e45f-ceea-467f-a0a6-1f7e3b1c2d3e";
    std::string salt = "0123456789abcdef";
    auto manager = std::make_shared<storage::StorageEncryptionManager>();
    // Binds the key to this machine and to the instance UUID. The fixture's stores can therefore
    // be unlocked with the passphrase only where the test runs, and only if the same UUID is in
    // the metadata.
    storage::FirstBootResult boot = manager->first_boot_setup(crypto::PasswordInput::text(kPassphrase), salt,
                                                              crypto::collect_and_hash(uuid), "off");
    _recovery_key = boot.recovery_key_display;
    auto store = storage::EncryptedSQLiteBackend::open(store_path(), manager);
    // The wrapped keys exist only in the boot result until they are written here. The export
    // unlocks from the metadata alone, so without these entries, the salt and the UUID it could
    // not open the store.
    for (const auto& [key, value] : boot.metadata_entries()) store->set_meta_value(key, value);
    // Stored as hex although the key was derived from the raw bytes; the unlock decodes it and
    // refuses a salt that is not hex.
    store->set_meta_value("encryption_salt", hex_encode(salt));
    store->set_meta_value("instance_uuid", uuid);
    for (int i = 0; i < 13; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      node->content = "sealed café note " + std::to_string(i);
      store->save_node(node);
    }
    // Its target is node-01, the first node that break_rows spoils, so spoiling any row at all
    // also costs the export this edge.
    auto edge = std::make_shared<core::MemoryEdge>("node-00", "node-01");
    edge->id = "edge-1";
    store->save_edge(edge);
    store->restore_tombstones({{"gone", "2026-02-02T00:00:00+00:00"}}, std::string("2026-01-01T00:00:00+00:00"));
    store->close();
  }

  // Moves the sealed data of node-00 onto `count` other nodes, which then do not open.
  void break_rows(int count) {
    // Writes through a plain connection, past the encryption. A sealed value is tied to its table
    // and record id, so one that is intact but lies under another id does not open. Calling it
    // again with a larger count adds to the rows already broken.
    auto con = storage::Connection::open(store_path(), 5.0);
    for (int i = 1; i <= count; ++i) {
      std::string id = "node-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      con.run("UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'node-00') WHERE id = ?",
              storage::sql_params(id));
    }
  }

  std::string store_path() const { return (_dir / "enc.db").string(); }
  std::string out_path() const { return (_dir / "out" / "x.jsonl.gz").string(); }

  CleanKeyEnv _env;
  TempDir _dir;
  std::string _recovery_key;
};

// Decay of paged-out memories and accesses reach the store through the
// counter write-back, which writes the counter columns only. The export
// takes them over the stored bodies, on a plaintext and on a sealed store,
// so the file and a store imported from it hold the counters the graph
// held; a memory the write-back never touched is exported byte for byte as
// before it.
TEST(CounterExportTest, TheExportCarriesTheCountersTheWriteBackWrote) {
  // The same steps for both kinds of store, since a sealed body cannot be patched without being
  // opened and the counters reach the file on another path there.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plaintext");
    CleanKeyEnv env;
    TempDir dir;
    const std::string path = (dir / "store.db").string();
    std::shared_ptr<storage::SQLiteBackend> store;
    if (encrypted) {
      const std::string salt = "0123456789abcdef";
      const std::string uuid = "8f14e45f-ceea-467f-a0a6-1f7e3b1c2d3e";
      auto manager = std::make_shared<storage::StorageEncryptionManager>();
      storage::FirstBootResult boot = manager->first_boot_setup(crypto::PasswordInput::text(kPassphrase), salt,
                                                                crypto::collect_and_hash(uuid), "off");
      std::shared_ptr<storage::EncryptedSQLiteBackend> sealed = storage::EncryptedSQLiteBackend::open(path, manager);
      for (const auto& [key, value] : boot.metadata_entries()) sealed->set_meta_value(key, value);
      sealed->set_meta_value("encryption_salt", hex_encode(salt));
      sealed->set_meta_value("instance_uuid", uuid);
      // Kept as the base type, so the rest of the test uses one interface for both; the virtual
      // calls still seal and open the rows of the encrypted store.
      store = sealed;
    } else {
      store = storage::SQLiteBackend::open(path);
    }
    std::vector<std::shared_ptr<core::MemoryNode>> nodes;
    for (int i = 0; i < 120; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = fmt::format("m{:03}", i);
      node->content = "a remembered thing " + std::to_string(i);
      node->temporal.access_count = i % 3;
      node->accessibility = 0.9;
      nodes.push_back(node);
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), 120);
    // Optional, so that it is set for the sealed store alone and can be taken away before the end
    // of the scope.
    std::optional<ScopedEnv> password;
    if (encrypted) password.emplace("VORNA_STORAGE_PASSWORD", kPassphrase);
    const std::string before = (dir / "before.jsonl").string();
    // Exported before the graph is loaded: this is the reference for the memories that the
    // write-back does not touch.
    export_store(path, before, {.compress = false});

    storage::DemandPagedOptions options;
    // Keeps the nodes thin, that is without their bodies, which is the state this test is about;
    // the assertion inside the loop makes sure of it.
    options.extended_warmup = false;
    std::unique_ptr<core::MemoryGraph> graph = store->load_graph_demand_paged(options);
    std::map<std::string, std::tuple<double, std::int64_t, Timestamp>> held;
    std::set<std::string> untouched;
    {
      // Held over the changes, the reading of the values and the flush, so nothing else can change
      // a counter between what is noted and what is written.
      std::lock_guard guard(graph->access_mutex());
      for (int i = 0; i < 120; ++i) {
        const std::string id = fmt::format("m{:03}", i);
        // Of 120 memories 30 are accessed and 40 get a new accessibility, 10 of them both. That
        // makes 60 touched and 60 untouched, and the flush has to report the 60.
        if (i % 4 == 0) graph->record_node_access(id);
        if (i % 3 == 0) graph->update_node_accessibility(id, 0.5 - 0.001 * i);
        if (i % 4 != 0 && i % 3 != 0) untouched.insert(id);
        const auto node = graph->get_node_thin(id);
        ASSERT_FALSE(node->is_materialized());
        // Noted from the graph after the change and before the flush, so it is what the store, the
        // file and the imported store are all measured against.
        held[id] = {node->accessibility, node->temporal.access_count, node->temporal.last_accessed};
      }
      ASSERT_EQ(graph->flush_access_counters(), 120 - static_cast<std::int64_t>(untouched.size()));
    }
    const std::string after = (dir / "after.jsonl.gz").string();
    ExportResult exported = export_store(path, after);
    ASSERT_EQ(exported.node_count, 120);

    const auto compare = [&](const std::string& id, double accessibility, std::int64_t count, Timestamp last) {
      SCOPED_TRACE(id);
      const auto& [want_accessibility, want_count, want_last] = held.at(id);
      EXPECT_DOUBLE_EQ(accessibility, want_accessibility);
      EXPECT_EQ(count, want_count);
      EXPECT_EQ(last, want_last);
    };
    const VerifiedExport read = _read_and_verify(after);
    ASSERT_EQ(read.nodes.size(), 120u);
    for (const Json& node : read.nodes) {
      compare(node["id"].get<std::string>(), node["accessibility"].get<double>(),
              node["temporal"]["access_count"].get<std::int64_t>(),
              *parse_iso(node["temporal"]["last_accessed"].get<std::string>()));
      // The one form every time of a node map is written in, also where
      // the write-back changed it.
      const std::string last = node["temporal"]["last_accessed"].get<std::string>();
      // Parsing and formatting again must give the same text. A time written by the write-back in
      // another ISO form would be equal as a time but would differ here.
      EXPECT_EQ(last, format_iso_blank(*parse_iso(last))) << node["id"];
    }
    // Untouched memories: the same line as before the write-back.
    std::map<std::string, std::string> before_lines;
    for (const std::string& line : lines_of(text_of(before))) {
      for (const std::string& id : untouched) {
        // Searches for the id with its key and quotes, in the compact form of export lines, so the
        // content of another memory cannot match.
        if (line.find("\"id\":\"" + id + "\"") != std::string::npos) before_lines[id] = line;
      }
    }
    ASSERT_EQ(before_lines.size(), untouched.size());
    std::size_t same = 0;
    for (const std::string& line : lines_of(text_of(after))) {
      // Counts the lines of the new export that equal an old line of an untouched memory byte for
      // byte. The total has to reach their number, so each one is still there unchanged.
      for (const auto& [id, old_line] : before_lines) same += line == old_line ? 1 : 0;
    }
    EXPECT_EQ(same, untouched.size());

    const std::string target = (dir / "imported.db").string();
    ImportOptions plain;
    plain.allow_plaintext = true;
    // The import below is meant to be plaintext, but a passphrase in the environment would make it
    // an encrypted one. It has to go first.
    password.reset();
    ASSERT_EQ(import_store(target, after, plain).node_count, 120);
    auto imported = storage::SQLiteBackend::open(target);
    for (const auto& [id, values] : held) {
      const auto node = imported->load_node(id);
      ASSERT_TRUE(node) << id;
      compare(id, node->accessibility, node->temporal.access_count, node->temporal.last_accessed);
    }
    // The graph was loaded from the store and pages from it, so it goes before the store is
    // closed.
    graph.reset();
    store->close();
  }
}

TEST_F(EncryptedStoreTest, ExportsWithThePassphraseOrTheRecoveryKey) {
  {
    ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
    ExportResult result = export_store(store_path(), out_path());
    EXPECT_EQ(result.source_backend, "encrypted_sqlite");
    EXPECT_EQ(result.node_count, 13);
    EXPECT_EQ(result.edge_count, 1);
    EXPECT_EQ(result.tombstone_count, 1);
  }
  VerifiedExport read = _read_and_verify(out_path());
  EXPECT_EQ(read.header["source_backend"], "encrypted_sqlite");
  // Nodes come in id order, so the first is node-00 and its content must be the opened text.
  EXPECT_EQ(read.nodes[0]["content"], "sealed café note 0");
  EXPECT_EQ(text_of(out_path()).find("[ENCRYPTED]"), std::string::npos);
  {
    // The second name of the recovery variable, used here because the first is not set. The
    // password's scope has ended, so the key alone has to open the store.
    ScopedEnv recovery("KELO_RECOVERY_KEY", _recovery_key.c_str());
    EXPECT_EQ(export_store(store_path(), out_path()).node_count, 13);
  }
  {
    ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
    // A recovery key that does not fit stands beside a passphrase that does. The key is tried
    // first and its failure is final: there is no quiet fallback to the passphrase.
    ScopedEnv recovery("VORNA_RECOVERY_KEY", "AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAA");
    EXPECT_THROW(export_store(store_path(), out_path()), storage::StorageEncryptionError);
  }
}

TEST_F(EncryptedStoreTest, WithoutASecretTheUnlockFailsAndNothingIsLeft) {
  EXPECT_THROW(export_store(store_path(), out_path()), storage::StorageEncryptionError);
  EXPECT_FALSE(fs::exists(out_path()));
  // The iterator throws on a missing folder, so the folder exists although the unlock failed; it
  // just has to be empty.
  for (const auto& entry : fs::directory_iterator(_dir / "out")) ADD_FAILURE() << entry.path();
}

// Rows left out change the header from what the store's counts promised:
// by a digit, or by a count of the same length. The compressed export is
// still its own text compressed whole, and it verifies.
TEST_F(EncryptedStoreTest, ACompressedExportIsItsTextCompressedWholeWhateverRowsAreLeftOut) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  // The broken rows add up over the loop, always from node-01 on, so the counts left are 13, 12
  // and 1: unchanged, another number of the same length, and one digit fewer. Each changes the
  // header differently after the counts were first taken.
  for (int broken : {0, 1, 12}) {
    SCOPED_TRACE(std::to_string(broken) + " rows that do not open");
    if (broken > 0) break_rows(broken);
    const std::string before = _now_iso();
    ExportResult result = export_store(store_path(), out_path());
    EXPECT_EQ(result.node_count, 13 - broken);
    expect_the_level_9_member_of_its_text(out_path(), before);
    EXPECT_EQ(_read_and_verify(out_path()).header["node_count"], 13 - broken);
  }
}

TEST_F(EncryptedStoreTest, RowsThatDoNotOpenAreLeftOutAndListed) {
  // Leaves node-00 as the one readable node. The edge to node-01 goes as well, which makes 13
  // skipped records: 12 nodes and 1 edge.
  break_rows(12);
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  std::ostringstream out, err;
  cli::Console console{out, err};
  cli::CommandArgs args;
  args.command = "export";
  args.db = store_path();
  args.out = (_dir / "out" / "x").string();
  EXPECT_EQ(cli::_export_command(args, console), 2);
  // The command writes the name it really used back into its arguments: ".gz" is added because the
  // output is compressed.
  EXPECT_EQ(args.out, (_dir / "out" / "x.gz").string());
  std::vector<std::string> lines = lines_of(err.str());
  // One heading and ten records. The heading gives the full number, 13, but the list stops after
  // the tenth, node-10.
  ASSERT_EQ(lines.size(), 11u) << err.str();
  // The link node-00 -> node-01 is left out with its node, and listed after the nodes.
  EXPECT_EQ(lines[0], "[warning] 13 record(s) could not be decrypted and were skipped (export is INCOMPLETE):");
  EXPECT_EQ(lines[1].rfind("    node-01: Decryption failed (wrong key or corrupted data): ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[10].rfind("    node-10: ", 0), 0u);
  EXPECT_EQ(lines_of(out.str())[0], "[ok] exported 1 node and 0 edges and 1 forget tombstone(s) to " + *args.out);
  VerifiedExport read = _read_and_verify(*args.out);
  ASSERT_EQ(read.nodes.size(), 1u);
  EXPECT_EQ(read.nodes[0]["id"], "node-00");
  EXPECT_TRUE(read.edges.empty());
  ExportResult again = export_store(store_path(), (_dir / "out" / "y.jsonl").string(), {.compress = false});
  // The result itself holds the whole list, which the console cuts short; the edge comes last
  // because node rows are listed first.
  ASSERT_EQ(again.skipped.size(), 13u);
  EXPECT_EQ(again.skipped.back(), std::make_pair(std::string("edge-1"),
                                                 std::string("links to node node-01, which was left out")));
  // The salvage export imports whole: nothing in it dangles.
  ImportOptions options;
  options.passphrase = kPassphrase;
  ImportResult imported = import_store((_dir / "salvaged.db").string(), *args.out, options);
  EXPECT_EQ(imported.node_count, 1);
  EXPECT_EQ(imported.edge_count, 0);
  EXPECT_EQ(imported.dangling_edges_skipped, 0);
}

// ---- Records laid out in batches on several threads ------------------------------------------------

// The export body as the cursors give it one record at a time, and what they list as skipped.
std::pair<std::string, SkippedRecords> body_one_record_at_a_time(const std::string& db_path) {
  storage::Connection con = _open_readonly(db_path);
  std::unique_ptr<storage::StorageEncryptionManager> enc;
  // Stays null for a plain store, which tells the cursors to parse the data column directly. It
  // has to outlive the cursors, which keep the bare pointer.
  if (_is_encrypted_source(con)) enc = _unlock_source(con);
  SkippedRecords skipped;
  std::string body;
  auto nodes = _iter_node_records(con, enc.get(), /*include_embeddings=*/true, skipped);
  while (auto record = nodes->next()) body += _dumps(*record) + "\n";
  // The order matters: the edge cursor leaves out edges to nodes that are in `skipped` when its
  // first edge is asked for, so the nodes have to be read to the end before that.
  auto edges = _iter_edge_records(con, enc.get(), skipped);
  while (auto record = edges->next()) body += _dumps(*record) + "\n";
  auto tombstones = _iter_tombstone_records(con);
  while (auto record = tombstones->next()) body += _dumps(*record) + "\n";
  return {std::move(body), std::move(skipped)};
}

// Exports `db_path` in memory under several batchings and expects the same
// text (but for the export time), the same skipped list, and a body equal to
// the records read one at a time; answers the skipped list.
SkippedRecords expect_batching_changes_nothing(const std::string& db_path, std::size_t rows) {
  // The reference takes the plainest way, one record at a time on one connection. Whatever the
  // batched, threaded and streamed ways give is measured against it.
  const auto [reference_body, reference_skipped] = body_one_record_at_a_time(db_path);
  struct Case {
    const char* name;
    LineBatching batching;
    std::optional<InPlaceCompression> compression;  // of the export laid out in place
  };
  // From one batch larger than the table to batches of a single row, and from one thread to every
  // processor. Some cases compress and some do not, so both states of the optional result are
  // covered.
  const Case cases[] = {
      {"one thread, one batch", {.batch = rows + 1, .workers = 1}, std::nullopt},
      {"one thread, batches of 5", {.batch = 5, .workers = 1}, InPlaceCompression{6, 1}},
      {"8 threads, batches of 7", {.batch = 7, .workers = 8}, InPlaceCompression{9, 4}},
      {"3 threads, batches of 1", {.batch = 1, .workers = 3}, std::nullopt},
      {"every core, batches of 64", {.batch = 64, .workers = 0}, InPlaceCompression{1, 2}},
  };
  std::optional<std::string> first_text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    ExportResult result = _export_still_store_to_memory(db_path, text, /*include_embeddings=*/true, c.batching);
    EXPECT_EQ(result.skipped, reference_skipped);
    const std::size_t header_end = text.find('\n') + 1;
    // The search starts before the final newline, so it finds the one that ends the last body
    // line; the footer begins right after it. The header and the footer are cut off because the
    // reference has neither.
    const std::size_t footer_start = text.rfind('\n', text.size() - 2) + 1;
    EXPECT_EQ(text.substr(header_end, footer_start - header_end), reference_body);
    Json header = json_parse(text.substr(0, header_end));
    // Each record of the reference ends with one newline, and newlines inside a text are escaped,
    // so counting them counts the records.
    EXPECT_EQ(result.node_count + result.edge_count + result.tombstone_count,
              static_cast<std::int64_t>(std::count(reference_body.begin(), reference_body.end(), '\n')));
    // The time of the export is the one member that differs from run to run. With it blanked,
    // whole exports can be compared, footer included, since the digest does not cover it either.
    header["exported_at"] = "";
    std::string comparable = _dumps(header) + "\n" + text.substr(header_end);
    // Laid out in place, the same export, and the digest of what it is.
    std::string buffer = "earlier contents";
    const InMemoryExport in_place =
        _export_still_store_in_place(db_path, buffer, /*include_embeddings=*/true, c.batching, nullptr, c.compression);
    EXPECT_EQ(in_place.result.skipped, reference_skipped);
    // The digest of the whole text, header and footer included, and so a different value from the
    // one in the footer, which covers the header's digest text and the body.
    EXPECT_EQ(in_place.sha256, sha256_hex(in_place.text));
    EXPECT_EQ(in_place.compressed.has_value(), c.compression.has_value());
    if (c.compression && in_place.compressed) expect_compressed_as_whole(in_place, *c.compression);
    const std::string placed(in_place.text);
    Json placed_header = json_parse(placed.substr(0, placed.find('\n') + 1));
    placed_header["exported_at"] = "";
    EXPECT_EQ(_dumps(placed_header) + "\n" + placed.substr(placed.find('\n') + 1), comparable);
    // Streamed, header first: the same export where every row was read,
    // and one that says it does not hold together where rows were left out.
    std::string streamed_text;
    std::size_t parts = 0;
    Json told;
    // The header goes out before the rows are read, with the counts the store promises. If rows
    // are then left out it can no longer be corrected, so the export reports that it does not hold
    // together, while its body is still the same.
    const StreamedExport streamed = _export_still_store_streamed(
        db_path, /*include_embeddings=*/true,
        [&](std::string_view part) {
          streamed_text.append(part);
          ++parts;
        },
        c.batching, nullptr, {}, [&](const Json& header) { told = header; });
    EXPECT_EQ(streamed.result.skipped, reference_skipped);
    EXPECT_EQ(streamed.holds_together, reference_skipped.empty());
    // The callback is handed the very header that was sent, including its time, so here nothing is
    // blanked.
    EXPECT_EQ(_dumps(told) + "\n", streamed_text.substr(0, streamed_text.find('\n') + 1));
    const std::size_t streamed_body = streamed_text.find('\n') + 1;
    const std::size_t streamed_footer = streamed_text.rfind('\n', streamed_text.size() - 2) + 1;
    EXPECT_EQ(streamed_text.substr(streamed_body, streamed_footer - streamed_body), reference_body);
    EXPECT_GE(parts, 2U);
    // With skipped rows the counts in the header, and with them the digest, differ from the other
    // ways, so only the body was compared above.
    if (reference_skipped.empty()) {
      Json streamed_header = json_parse(streamed_text.substr(0, streamed_body));
      streamed_header["exported_at"] = "";
      EXPECT_EQ(_dumps(streamed_header) + "\n" + streamed_text.substr(streamed_body), comparable);
    }
    if (!first_text) {
      first_text = comparable;
    } else {
      // Each case is compared with the first one, which makes the text the same over all batch
      // sizes and thread counts.
      EXPECT_EQ(comparable, *first_text);
    }
  }
  return reference_skipped;
}

// An encrypted store with embeddings whose rows fail in each way a row can:
// sealed data that does not open, that opens to text that is not JSON or
// not a map, a vector that does not open, an edge that does not open and
// edges to nodes left out.
class BatchedLayoutTest : public ::testing::Test {
 protected:
  static constexpr int NODES = 40;

  void SetUp() override {
    const std::string uuid = "3c6e0b8a-9c0a-4b1e-8f2d-5a7b9c1d2e3f";
    const std::string salt = "fedcba9876543210";
    auto manager = std::make_shared<storage::StorageEncryptionManager>();
    storage::FirstBootResult boot = manager->first_boot_setup(crypto::PasswordInput::text(kPassphrase), salt,
                                                              crypto::collect_and_hash(uuid), "off");
    auto store = storage::EncryptedSQLiteBackend::open(store_path(), manager);
    for (const auto& [key, value] : boot.metadata_entries()) store->set_meta_value(key, value);
    store->set_meta_value("encryption_salt", hex_encode(salt));
    store->set_meta_value("instance_uuid", uuid);
    for (int i = 0; i < NODES; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = id_of(i);
      // The text grows by 7 characters per node, from 0 to 273, so the lines in a batch have
      // different lengths and a wrong offset between threads would show.
      node->content = fmt::format("sealed note {} über {}", i, std::string(static_cast<std::size_t>(i * 7), 'x'));
      node->content_embedding = std::vector<float>{0.1f * static_cast<float>(i), -1.5f, 1e-8f, 3.25f};
      store->save_node(node);
    }
    // Edges 0-1, 3-4, 6-7 and so on to 36-37, 13 in all. A node whose number leaves a remainder of
    // 2 when divided by 3 has no edge, which the skipped list below depends on.
    for (int i = 0; i + 1 < NODES; i += 3) {
      auto edge = std::make_shared<core::MemoryEdge>(id_of(i), id_of(i + 1));
      edge->id = fmt::format("edge-{:02d}", i);
      store->save_edge(edge);
    }
    store->restore_tombstones({{"gone-a", "2026-02-02T00:00:00+00:00"}, {"gone-b", "2026-02-03T00:00:00+00:00"}},
                              std::string("2026-01-01T00:00:00+00:00"));
    // Sealed under the store's key, so they open, to text that is no record.
    const std::string not_json = manager->encrypt_record("{not json", "nodes", id_of(9));
    const std::string not_a_map = manager->encrypt_record("[1, 2]", "nodes", id_of(21));
    store->close();

    auto con = storage::Connection::open(store_path(), 5.0);
    auto set_data = [&](const std::string& table, const std::string& id, const std::string& data) {
      con.run("UPDATE " + table + " SET data = ? WHERE id = ?", storage::sql_params(data, id));
    };
    auto copy_column = [&](const char* column, const std::string& from, const std::string& to) {
      // A column name cannot be bound as a parameter, so it is formatted into the statement, twice
      // through {0}; the ids are bound.
      con.run(fmt::format("UPDATE nodes SET {0} = (SELECT {0} FROM nodes WHERE id = ?) WHERE id = ?", column),
              storage::sql_params(from, to));
    };
    copy_column("data", id_of(0), id_of(3));  // does not open; edge-03 links it
    copy_column("data", id_of(0), id_of(17));  // does not open
    set_data("nodes", id_of(9), not_json);  // edge-09 links it
    set_data("nodes", id_of(21), not_a_map);  // edge-21 links it
    // Not sealed at all: in an encrypted store such a value has to be skipped and not taken as it
    // stands.
    set_data("nodes", id_of(38), "plain text where a sealed record belongs");
    copy_column("embedding", id_of(4), id_of(5));  // exported without its vector
    // The edge's two nodes are sound, so it is skipped for its own data and not for a link.
    con.run("UPDATE edges SET data = (SELECT data FROM edges WHERE id = 'edge-00') WHERE id = 'edge-12'");
  }

  static std::string id_of(int i) { return fmt::format("node-{:02d}", i); }
  std::string store_path() const { return (_dir / "enc.db").string(); }

  CleanKeyEnv _env;
  TempDir _dir;
};

TEST_F(BatchedLayoutTest, AnEncryptedStoreLaysOutAlikeOnOneThreadAndOnMany) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  SkippedRecords skipped = expect_batching_changes_nothing(store_path(), NODES);
  std::vector<std::string> ids;
  for (const auto& [id, reason] : skipped) ids.push_back(id);
  // Nodes 17 and 38 have no edge, so they cost the export nothing more. Nodes 3, 9 and 21 each
  // begin one, which is left out with them, and edge-12 fails by itself. Node-05, which lost only
  // its vector, is not listed.
  EXPECT_THAT(ids, ::testing::ElementsAre("node-03", "node-09", "node-17", "node-21", "node-38", "edge-03",
                                          "edge-09", "edge-12", "edge-21"));
  EXPECT_THAT(skipped[5].second, ::testing::HasSubstr("links to node node-03"));
}

// Node lines are laid out straight from the row's vector; they are the bytes
// `_dumps` gives for the record, whatever the numbers and keys around the
// vector's place.
TEST(NodeLineTest, ANodeLaidOutFromItsRowIsItsRecordDumped) {
  CleanKeyEnv env;
  TempDir dir;
  // A hundred nested arrays around one word, put in for the two markers below; writing them out in
  // the table would make it unreadable.
  const std::string nested(100, '[');
  const std::string closing(100, ']');
  const char* nodes[] = {
      R"({"id":"n-01","content":"numbers","content_embedding":[NaN,Infinity,-Infinity,-0.0,0.0,1e-08,3.4e+38,1e-45,0.1,-1.5,16777216.0,1e+16]})",
      R"({"id":"n-02","content":"no numbers","content_embedding":[]})",
      R"({"id":"n-03","content":"no vector","content_embedding":null})",
      R"({"id":"n-04","content_embedding":[0.25],"content_embeddinga":1,"contenu":"x","Content_embedding":2,"content":"keys"})",
      R"({"id":"n-05","content_embedding":[0.5],"\u00e9":"after z","z":"before","\u0001":"control","record":"other"})",
      R"({"id":"n-06","content_embedding":[0.75],"metadata":{"content_embedding":[1.0,2.0],"b":{"content_embedding":null}}})",
      R"({"id":"n-07","content_embedding":[1.25],"deep":)"
      "__NESTED__"
      R"("bottom")"
      "__CLOSING__"
      R"(,"content":"Grüße \"q\" \n"})",
  };
  std::vector<Json> maps;
  for (const char* node : nodes) {
    std::string text = node;
    // 10 and 11 are the lengths of the two markers. Most of the texts hold neither and stay as
    // they are.
    if (auto at = text.find("__NESTED__"); at != std::string::npos) text.replace(at, 10, nested);
    if (auto at = text.find("__CLOSING__"); at != std::string::npos) text.replace(at, 11, closing);
    maps.push_back(json_parse(text));
  }
  const std::string store_path = (dir.path() / "store.db").string();
  auto store = storage::SQLiteBackend::open(store_path);
  store->save_nodes_raw_bulk(maps);
  store->close();
  // The reference dumps whole records, while the batched ways lay the lines out from the rows.
  // Keys that sort just before and after "content_embedding", and the same key inside a nested
  // map, would show a vector put in the wrong place.
  expect_batching_changes_nothing(store_path, maps.size());
  // And the numbers are those the record holds.
  std::string text;
  _export_still_store_to_memory(store_path, text, /*include_embeddings=*/true, {.batch = 64, .workers = 2});
  // The numbers have gone through float32: 1e-08 comes back as 9.99999993922529e-09, 1e+16 as
  // 1.0000000272564224e+16, and 1e-45 as the smallest value a float32 can hold.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("content_embedding":[NaN,Infinity,-Infinity,-0.0,0.0,)"
                                         R"(9.99999993922529e-09,3.3999999521443642e+38,1.401298464324817e-45,)"
                                         R"(0.10000000149011612,-1.5,16777216.0,1.0000000272564224e+16])"));
}

// The lines of records with awkward values are the bytes exports have always
// had: the order of keys at every depth, escapes and raw text, numbers at the
// edges of their forms, empty and absent fields, and vectors from the
// embedding column; laid out on one thread and on several alike.
TEST(ExportBytesTest, AwkwardRecordsAreWrittenToTheirKnownBytes) {
  CleanKeyEnv env;
  TempDir dir;
  // The stored map, the content column and the embedding column are given separately, because the
  // export merges the three and the rules for which one wins are part of what is tested.
  struct NodeCase {
    const char* data;                  // the stored map
    std::string content;               // the content column (the map's "content" comes first)
    std::vector<float> vector;         // the embedding column, empty for none
    const char* line;                  // the export line
  };
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float huge = std::numeric_limits<float>::max();
  // What the cases fix: keys are sorted by their bytes at each depth, the empty key first. A
  // content in the map wins over the column, which fills in when the map has none. The embedding
  // column wins over a vector in the map, which is used when the column is empty. "record" is
  // always overwritten. Bytes that are not UTF-8 become U+FFFD, with one for a sequence cut short.
  const NodeCase nodes[] = {
      {R"({"id":"n-01","z":1,"a":{"y":[3,{"b":2,"a":1}],"x":{}},"":"empty key","content":"first"})", "column",
       {0.1f, -0.0f, 0.0f, tiny, -huge, 1.0f, 16777216.0f, 1e-5f, 1e-4f, 0.3f},
       "{\"\":\"empty key\",\"a\":{\"x\":{},\"y\":[3,{\"a\":1,\"b\":2}]},\"content\":\"first\","
       "\"content_embedding\":[0.10000000149011612,-0.0,0.0,1.401298464324817e-45,"
       "-3.4028234663852886e+38,1.0,16777216.0,9.999999747378752e-06,9.999999747378752e-05,"
       "0.30000001192092896],\"id\":\"n-01\",\"record\":\"node\",\"z\":1}"},
      {R"({"id":"n-02","content":"q\"b\\s/\u0001\u001f\u007f\t\n\r\b\f é 日本 😀 \u2028"})", "", {},
       "{\"content\":\"q\\\"b\\\\s/\\u0001\\u001f\x7F\\t\\n\\r\\b\\f \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\","
       "\"content_embedding\":null,\"id\":\"n-02\",\"record\":\"node\"}"},
      {R"({"id":"n-03","f":[1e16,1e15,1e-5,0.0001,5e-324,-0.0,1e22,123456789012345678,1.5e300,0.30000000000000004,2.5,100.0,-1e-7]})",
       "", {2.5f},
       "{\"content\":\"\",\"content_embedding\":[2.5],\"f\":[1e+16,1000000000000000.0,"
       "1e-05,0.0001,5e-324,-0.0,1e+22,123456789012345678,1.5e+300,0.30000000000000004,"
       "2.5,100.0,-1e-07],\"id\":\"n-03\",\"record\":\"node\"}"},
      {R"({"id":"n-04","big":123456789012345678901234567890,"neg":-9223372036854775808,"u":18446744073709551615,"t":true,"f":false,"n":null,"s":"","l":[],"m":{}})",
       "", {},
       "{\"big\":123456789012345678901234567890,\"content\":\"\",\"content_embedding\":null,"
       "\"f\":false,\"id\":\"n-04\",\"l\":[],\"m\":{},\"n\":null,\"neg\":-9223372036854775808,"
       "\"record\":\"node\",\"s\":\"\",\"t\":true,\"u\":18446744073709551615}"},
      {R"({"id":"n-05","content_embedding":[0.5,NaN,-Infinity],"record":"not a node"})", "", {},
       "{\"content\":\"\",\"content_embedding\":[0.5,NaN,-Infinity],\"id\":\"n-05\","
       "\"record\":\"node\"}"},
      {R"({"id":"n-06","content_embedding":[9.5]})", std::string("bad \xff\xfe utf-8 \xe2\x82"),
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -3.0e-39f},
       "{\"content\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD\",\"content_embedding\":[NaN,"
       "Infinity,-3.000000645916e-39],\"id\":\"n-06\",\"record\":\"node\"}"},
      {R"({"id":"n-07"})", "", {},
       "{\"content\":\"\",\"content_embedding\":null,\"id\":\"n-07\",\"record\":\"node\"}"},
  };
  struct EdgeCase {
    const char* data;
    const char* line;
  };
  const EdgeCase edges[] = {
      {R"({"id":"e-01","source_node":"n-01","target_node":"n-02","weight":0.1,"metadata":{"ü":"ß","a\"b":[1.0,-0.0]}})",
       "{\"id\":\"e-01\",\"metadata\":{\"a\\\"b\":[1.0,-0.0],\"\xC3\xBC\":\"\xC3\x9F\"},"
       "\"record\":\"edge\",\"source_node\":\"n-01\",\"target_node\":\"n-02\",\"weight\":0.1}"},
      {R"({"id":"e-02","source_node":"n-02","target_node":"n-01","weight":1e-300,"relationship_type":""})",
       "{\"id\":\"e-02\",\"record\":\"edge\",\"relationship_type\":\"\",\"source_node\":\"n-02\","
       "\"target_node\":\"n-01\",\"weight\":1e-300}"},
  };
  const std::string store_path = (dir.path() / "store.db").string();
  // Makes the tables; the rows are then written past the backend, so that what it would tidy up on
  // saving reaches the export just as it is given here.
  storage::SQLiteBackend::open(store_path)->close();
  {
    auto con = storage::Connection::open(store_path, 5.0);
    for (const NodeCase& node : nodes) {
      const std::string id = json_parse(node.data)["id"].get<std::string>();
      std::optional<std::string> blob;
      // An empty vector leaves the column NULL, which is not the same as storing a vector of
      // length zero.
      if (!node.vector.empty()) blob = storage::pack_embedding(std::span<const float>(node.vector));
      con.run("INSERT INTO nodes (id, content, data) VALUES (?, ?, ?)",
              storage::sql_params(id, node.content, std::string(node.data)));
      if (blob) {
        con.run("UPDATE nodes SET embedding = ? WHERE id = ?", storage::sql_params(storage::SqlBlob{*blob}, id));
      }
    }
    for (const EdgeCase& edge : edges) {
      const Json map = json_parse(edge.data);
      con.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, ?, ?, ?)",
              storage::sql_params(map["id"].get<std::string>(), map["source_node"].get<std::string>(),
                                  map["target_node"].get<std::string>(), std::string(edge.data)));
    }
    con.run("INSERT INTO tombstones (node_id, forgotten_at) VALUES ('gone \"1\"', ''), ('gone-é', 'x\ty')");
  }
  // The order of an export: nodes, edges, tombstones, each by id. The tables above are written in
  // that order already, so they can be joined as they are.
  std::vector<std::string> expected;
  for (const NodeCase& node : nodes) expected.emplace_back(node.line);
  for (const EdgeCase& edge : edges) expected.emplace_back(edge.line);
  expected.emplace_back(R"({"forgotten_at":"","id":"gone \"1\"","record":"tombstone"})");
  expected.emplace_back(R"({"forgotten_at":"x\ty","id":"gone-é","record":"tombstone"})");
  for (const LineBatching batching : {LineBatching{.batch = 64, .workers = 1}, LineBatching{.batch = 2, .workers = 3}}) {
    SCOPED_TRACE(batching.workers);
    std::string text;
    _export_still_store_to_memory(store_path, text, /*include_embeddings=*/true, batching);
    std::vector<std::string> lines;
    // Every line, the last included, ends with a newline, so find always succeeds and the loop
    // stops exactly at the end of the text.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // Two more than the records, for the header and the footer; the header is also why line at + 1
    // belongs to record `at` below.
    ASSERT_EQ(lines.size(), expected.size() + 2);
    for (std::size_t at = 0; at < expected.size(); ++at) EXPECT_EQ(lines[at + 1], expected[at]) << "line " << at + 1;
  }
  expect_batching_changes_nothing(store_path, std::size(nodes) + std::size(edges) + 2);
}

// The tables are read in parts bounded by ids; the parts meet where one
// reader's rows meet, whatever the ids: ids that are prefixes of each other,
// the empty id, bytes past ASCII, and ids that only differ in their last
// byte. A store with an id that is not text is read by one reader, alike.
TEST(PartedReadTest, IdsThatShareTheirStartsLayOutAsOneReaderGivesThem) {
  CleanKeyEnv env;
  struct Case {
    const char* name;
    bool blob_id;
  };
  for (const Case& c : {Case{"text ids", false}, Case{"a blob id among them", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store_path = (dir.path() / "store.db").string();
    storage::SQLiteBackend::open(store_path)->close();
    std::vector<std::string> ids = {"", "a", "a-1", "a-10", "a-100", "a-2", "a\x7f", "ab", "b", "\xc3\xa9",
                                    "\xe6\x97\xa5\xe6\x9c\xac", "z z", "z", "zz"};
    // "node-", "node-1", "node-11" and so on up to eleven ones: each id is the start of the next,
    // so a bound between two readers has to compare whole ids and not just their beginnings.
    for (int i = 0; i < 12; ++i) ids.push_back("node-" + std::string(static_cast<std::size_t>(i), '1'));
    auto con = storage::Connection::open(store_path, 5.0);
    for (const std::string& id : ids) {
      Json data = {{"id", id}, {"content", "note " + id}, {"content_embedding", {0.5, -1.25}}};
      con.run("INSERT INTO nodes (id, content, data) VALUES (?, ?, ?)",
              storage::sql_params(id, "note " + id, json_dump(data)));
    }
    // Each edge links two neighbours in the list, and its id is "e" before the first one's id, so
    // the edge table gets the same awkward ids.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      const std::string id = "e" + ids[i];
      Json data = {{"id", id}, {"source_node", ids[i]}, {"target_node", ids[i + 1]}};
      con.run("INSERT INTO edges (id, source_node, target_node, data) VALUES (?, ?, ?, ?)",
              storage::sql_params(id, ids[i], ids[i + 1], json_dump(data)));
    }
    if (c.blob_id) {
      // SQLite sorts a blob after any text, whatever its bytes, so this id lies outside any range
      // bounded by text ids.
      con.run("INSERT INTO nodes (id, content, data) VALUES (X'6e6f64652d31', 'blob', ?)",
              storage::sql_params(json_dump(Json{{"id", "blob"}, {"content", "blob"}})));
    }
    // The export expects a file that nothing writes to, so the connection is closed before it
    // starts.
    con.close();
    expect_batching_changes_nothing(store_path, ids.size() + 1);
  }
}

// ---- A store read in place, held still -------------------------------------------------------------

// The records an export's text holds, after its header line (which carries
// the time it was made).
std::string_view after_header(std::string_view text) { return text.substr(text.find('\n') + 1); }

// An export through the URI of a held store, read on several connections in
// parts, reads the state committed when the hold began, whatever writers
// commit to the store meanwhile, on every connection.
TEST(HeldStoreExportTest, EveryConnectionReadsTheStateCommittedWhenTheHoldBegan) {
  CleanKeyEnv env;
  TempDir dir;
  const fs::path store_path = dir.path() / "store.db";
  {
    auto store = storage::SQLiteBackend::open(store_path.string());
    std::vector<Json> nodes;
    // Several hundred rows for four workers, enough that the table can be read in parts on several
    // connections.
    for (int i = 0; i < 600; ++i) {
      nodes.push_back(Json{{"id", fmt::format("node-{:04d}", i)},
                           {"content", fmt::format("note {}", i)},
                           {"content_embedding", {0.25 * i, -0.5}}});
    }
    store->save_nodes_raw_bulk(nodes);
    std::vector<Json> edges;
    for (int i = 0; i + 1 < 600; i += 3) {
      edges.push_back(Json{{"id", fmt::format("edge-{:04d}", i)},
                           {"source_node", fmt::format("node-{:04d}", i)},
                           {"target_node", fmt::format("node-{:04d}", i + 1)}});
    }
    store->save_edges_raw_bulk(edges);
    store->close();
  }
  const LineBatching batching{.batch = 2048, .workers = 4};
  std::string before;
  {
    // As a command reads it: the log and index the read makes go again.
    const storage::ReaderSideFiles side_files(store_path);
    _export_still_store_to_memory(store_path.string(), before, /*include_embeddings=*/true, batching);
  }

  // Gives null when the file cannot be held, and then the rest of the test would have nothing to
  // read through.
  std::unique_ptr<storage::HeldMainFile> held = storage::HeldMainFile::hold(store_path);
  ASSERT_NE(held, nullptr);
  {
    // A time-out of 0 makes the checkpoint below fail at once when the hold is in its way, and not
    // wait for it.
    auto writer = storage::Connection::open(store_path.string(), 0.0);
    // Removes the 60 nodes whose number ends in 5 and some edges, and changes the text of the
    // rest, so a reader that saw the new state on even one connection would give other lines.
    writer.exec("DELETE FROM nodes WHERE id LIKE '%5'; DELETE FROM edges WHERE id LIKE '%3';"
                "UPDATE nodes SET data = json_set(data, '$.content', 'changed')");
    try {
      // Tries to move the log into the main file, the very change that the hold must keep from its
      // readers.
      writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const storage::SqliteError&) {
      // Busy while the hold lasts.
    }
  }
  std::string buffer;
  // The readers open the URI of the hold and not the path. By the path they would see what the
  // writer has committed.
  const InMemoryExport in_place = _export_still_store_in_place(store_path.string(), buffer, /*include_embeddings=*/true,
                                                               batching, nullptr, std::nullopt, held->uri());
  // The counts from before the deletion, while the store itself already has 540 nodes.
  EXPECT_EQ(in_place.result.node_count, 600);
  EXPECT_EQ(in_place.result.edge_count, 200);
  EXPECT_TRUE(after_header(in_place.text) == after_header(before)) << "the held store exported otherwise";
  // After the release the same path gives the new state: 600 less the 60 deleted nodes.
  held.reset();
  std::string after;
  EXPECT_EQ(_export_still_store_to_memory(store_path.string(), after, /*include_embeddings=*/true, batching).node_count,
            540);
  EXPECT_NE(after.find("\"changed\""), std::string::npos);
}

// ---- A store file damaged on disk ------------------------------------------------------------------

class DamagedStoreExportTest : public ::testing::Test {
 protected:
  static constexpr int NODES = 200;
  CleanKeyEnv _env;
  TempDir _dir;
  fs::path store() const { return _dir / "src" / "store.db"; }

  void SetUp() override {
    auto backend = storage::SQLiteBackend::open(store());
    std::vector<std::shared_ptr<core::MemoryNode>> nodes;
    for (int i = 0; i < NODES; ++i) {
      auto n = std::make_shared<core::MemoryNode>();
      n->id = fmt::format("node-{:04d}", i);
      // 300 extra characters per memory spread the rows over many pages, so one damaged page costs
      // some of them and leaves rows readable on both sides.
      n->content = fmt::format("memory number {} {}", i, std::string(300, 'm'));
      n->state = core::NodeState::ACTIVE;
      nodes.push_back(n);
    }
    ASSERT_EQ(backend->save_nodes_bulk(nodes), NODES);
    backend->close();
    // Done after the close, when the rows lie in the main file and no connection holds the page in
    // memory. The text with its number picks out the page, so node-0120 is certain to be among the
    // lost.
    testing::overwrite_page_holding(store(), "memory number 120 ");
  }
};

TEST_F(DamagedStoreExportTest, EveryReadableRowIsExportedAndTheLostOnesAreListed) {
  for (const auto& [snapshot_first, compress] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::string(snapshot_first ? "from a snapshot" : "from the store") + (compress ? ", compressed" : ""));
    const fs::path out = _dir / "exports" / (std::string(snapshot_first ? "s" : "d") + (compress ? ".jsonl.gz" : ".jsonl"));
    const std::string before = _now_iso();
    ExportResult result =
        export_store(store().string(), out.string(), {.compress = compress, .snapshot_first = snapshot_first});
    if (compress) expect_the_level_9_member_of_its_text(out.string(), before);
    ASSERT_FALSE(result.skipped.empty());
    std::set<std::string> listed;
    for (const auto& [id, reason] : result.skipped) {
      EXPECT_THAT(reason, ::testing::HasSubstr("the store file is damaged")) << id;
      listed.insert(id);
    }
    EXPECT_TRUE(listed.contains("node-0120"));
    // The store has no edges and no tombstones, so each of the 200 nodes is either counted or
    // listed, and none is both or neither.
    EXPECT_EQ(result.node_count + static_cast<std::int64_t>(result.skipped.size()), NODES);
    // The file holds exactly the rows read, before and after the damage.
    std::set<std::string> exported;
    for (const std::string& line : lines_of(text_of(out))) {
      Json record = json_parse(line);
      if (record.value("record", "") == "node") exported.insert(record["id"].get<std::string>());
    }
    // The set drops repeated ids, so equal numbers mean that no row was exported twice when the
    // reading went on past the damage.
    EXPECT_EQ(static_cast<std::int64_t>(exported.size()), result.node_count);
    EXPECT_TRUE(exported.contains("node-0000"));
    // The last row lies behind the damage. Its presence shows that the export went on with what
    // the id index lists and did not stop at the first bad page.
    EXPECT_TRUE(exported.contains(fmt::format("node-{:04d}", NODES - 1)));
    for (const auto& id : listed) EXPECT_FALSE(exported.contains(id)) << id;
  }
  // A backup must be whole: it says how many records it could not read and writes nothing.
  const fs::path backup = _dir / "backups" / "b.vornabak";
  // An export may be incomplete as long as it says so; a backup of the same store is refused as a
  // whole and leaves no file.
  try {
    write_backup(store(), backup, kPassphrase);
    ADD_FAILURE() << "a backup of a damaged store was written";
  } catch (const BackupError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("record(s) could not be read, so this backup would be incomplete"));
  }
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(DamagedStoreExportTest, BatchesLayOutTheRowsBeforeTheDamageAndTheRecoveredOnesAlike) {
  SkippedRecords skipped = expect_batching_changes_nothing(store().string(), NODES);
  // Guards the comparison above: with nothing skipped it would have run over an undamaged store
  // and shown nothing about recovery.
  EXPECT_FALSE(skipped.empty());
}

}  // namespace
}  // namespace vorna
