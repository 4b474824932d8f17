// Writing containers from real stores and the backup, verify and restore
// commands over them.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "key_env.h"
#include "small_fs.h"
#include "handed_files.h"
#include "temp_dir.h"
#include "vorna/backup/backup.h"
#include "vorna/backup/backup_internal.h"
#include "vorna/base/encoding.h"
#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/store_lock.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/server/setup.h"
#include "vorna/storage/unlock.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::CleanKeyEnv;
using ::testing::HasSubstr;
using testing::TempDir;

// Seals nearly all the containers below and is also the password make_encrypted_store sets up. The
// two uses are separate: write_backup takes its passphrase as an argument, while an encrypted
// source store is unlocked from VORNA_STORAGE_PASSWORD. A test that backs up an encrypted store
// therefore has to set the variable as well.
const char* const kPassphrase = "correct horse battery";



// A folder that does not exist reads as an empty one, so a check that nothing was left holds
// whether or not the folder was ever made. The names are sorted because directory iteration has no
// defined order and callers compare whole lists. Subfolders are listed by name but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the header's length as four big-endian bytes at offsets 9 to 12, so the header itself
// starts at offset 13. Bytes 0, 0, 1, 44 give 256 + 44 = 300. The image must hold at least 13
// bytes; nothing here checks that.
std::uint32_t header_length(const std::string& image) {
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise widen to a value with all its high bits set and spoil the OR.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(image[i])); };
  return (b(9) << 24) | (b(10) << 16) | (b(11) << 8) | b(12);
}

// A plain store: three nodes, two edges, one tombstone.
void make_plain_store(const fs::path& path) {
  // The counts made here are fixed points for many tests: 3 nodes, 2 edges and 1 tombstone, 6
  // records in all. The nodes differ in their embedding (present, null, absent), and one has text
  // outside ASCII, so the export meets each of these forms.
  auto store = storage::SQLiteBackend::open(path.string());
  std::vector<Json> nodes;
  nodes.push_back(json_parse(R"({"id":"n-a","content":"Grüße from a","content_embedding":[0.1,0.2]})"));
  nodes.push_back(json_parse(R"({"id":"n-b","content":"plain b","content_embedding":null})"));
  nodes.push_back(json_parse(R"({"id":"n-c","content":"plain c"})"));
  store->save_nodes_raw_bulk(nodes);
  store->save_edges_raw_bulk({json_parse(R"({"id":"e-1","source_node":"n-a","target_node":"n-b"})"),
                              json_parse(R"({"id":"e-2","source_node":"n-b","target_node":"n-c"})")});
  store->restore_tombstones({{"gone-1", "2026-01-01T00:00:00+00:00"}}, std::string("2025-12-31T00:00:00+00:00"));
  // Closing the last connection lets SQLite fold the log into the main file. The tests that expect
  // a store to be read in place start from that state.
  store->close();
}

// An encrypted store of 4 nodes and 1 edge bound to this machine; returns its
// recovery key's display text.
std::string make_encrypted_store(const fs::path& path) {
  std::string uuid = "8f14e45f-ceea-467f-a0a6-1f7e3b1c2d3e";
  std::string salt = "0123456789abcdef";
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  // First boot creates the key envelope from the passphrase, the salt and the fingerprint hashed
  // with the uuid. The store can be unlocked later only if that same envelope, salt and uuid end
  // up in its metadata, which the writes after open take care of.
  storage::FirstBootResult boot = manager->first_boot_setup(crypto::PasswordInput::text(kPassphrase), salt,
                                                            crypto::collect_and_hash(uuid), "off");
  // The backend shares the manager that first boot has just set up, so the nodes and the edge
  // saved below are sealed under the key whose envelope is stored with them.
  auto store = storage::EncryptedSQLiteBackend::open(path.string(), manager);
  for (const auto& [key, value] : boot.metadata_entries()) store->set_meta_value(key, value);
  store->set_meta_value("encryption_salt", hex_encode(salt));
  store->set_meta_value("instance_uuid", uuid);
  for (int i = 0; i < 4; ++i) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = "node-" + std::to_string(i);
    node->content = "sealed note " + std::to_string(i);
    store->save_node(node);
  }
  auto edge = std::make_shared<core::MemoryEdge>("node-0", "node-1");
  edge->id = "edge-1";
  store->save_edge(edge);
  store->close();
  return boot.recovery_key_display;
}

// Gives nothing for a key that has no row, which keeps an absent entry distinct from an empty
// value. The read-only connection means that looking does not change the store under test.
std::optional<std::string> meta_of(const fs::path& store, const std::string& key) {
  auto con = storage::Connection::open_read_only(store.string(), 5.0);
  auto value = con.query_value("SELECT value FROM metadata WHERE key = ?", storage::sql_params(key));
  if (!value) return std::nullopt;
  return storage::sql_as_text(*value);
}

// Keeps a frame in the store's write-ahead log while it lives (the main
// file stays as it was), so that the store cannot be read in place and a
// backup of it goes through a snapshot.
class FrameInTheLog {
 public:
  explicit FrameInTheLog(const fs::path& db) : _con(storage::Connection::open(db.string(), 5.0)) {
    // Automatic checkpoints go off first, then the user_version write commits one page to the log.
    // In the other order the page could already be on its way into the main file.
    _con.exec("PRAGMA wal_autocheckpoint=0; PRAGMA user_version = 7");
  }

 private:
  // Held open for the object's whole life: closing the last connection would checkpoint the log
  // and remove the frame, and the store could be read in place again.
  storage::Connection _con;
};

class BackupWriteTest : public ::testing::Test {
 protected:
  CleanKeyEnv _env;
  TempDir _dir;
  fs::path store() const { return _dir / "data" / "db" / "vorna_memory.db"; }
  fs::path out() const { return _dir / "backups" / "b.vornabak"; }
  // Only the store's folder is made here. The folder for the output is left to write_backup, so
  // tests that write a file there beforehand have to create it themselves.
  void SetUp() override {
    fs::create_directories(store().parent_path());
    make_plain_store(store());
  }
};

TEST_F(BackupWriteTest, APlainStoreGetsOnlyThePassphraseDoorAndAFreshBaseKeyEachTime) {
  BackupWriteResult first = write_backup(store(), out(), kPassphrase, {.engine_version = "1.2.3", .snapshot_first = true});
  std::string image = testing::read_file(out());
  EXPECT_EQ(json_dump(first.to_json()),
            fmt::format(R"({{"node_count": 3, "edge_count": 2, "tombstone_count": 1, "bytes": {}, "raw_bytes": {}, )"
                        R"("doors": ["passphrase"]}})",
                        image.size(), first.raw_bytes));
  BackupContents opened = read_backup(out(), kPassphrase);
  EXPECT_EQ(static_cast<std::int64_t>(opened.raw.size()), first.raw_bytes);
  // The two halves split the file at 13 + header length + 28 and add up to its full size, so this
  // holds the reported bytes to the length of the file. With a 300-byte header the split falls at
  // 341, giving 341 + (size - 341).
  EXPECT_EQ(first.bytes, static_cast<std::int64_t>(13 + header_length(image) + 28) +
                             static_cast<std::int64_t>(image.size() - 13 - header_length(image) - 28));
  // A plain store has no recovery key, so there is nothing to carry over and the header says null
  // for that door.
  EXPECT_TRUE(opened.header["wrapped_key_recovery"].is_null());
  EXPECT_EQ(opened.header["engine_version"], "1.2.3");
  EXPECT_THAT(opened.raw, HasSubstr("Grüße from a"));
  EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{"b.vornabak"});
  for (const auto& name : names_in(store().parent_path())) {
    // The store's name has 15 characters, and a suffix of -wal or -shm makes 19. A longer leftover
    // such as a -journal (23) or a .cold sidecar (20) fails the length test, and an unrelated name
    // fails the prefix test.
    EXPECT_TRUE(name.rfind("vorna_memory.db", 0) == 0 && name.size() <= 19) << name;  // the store, -wal, -shm
  }
  struct stat st {};
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  // Only the owner may read or write the finished file, whatever the umask of the process.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path second = _dir / "backups" / "c.vornabak";
  write_backup(store(), second, kPassphrase);
  // Compares 200 bytes from where the header begins, past the fixed prefix that two containers may
  // well share. The store and passphrase are the same both times, so a difference has to come from
  // values made fresh for each backup.
  EXPECT_NE(testing::read_file(second).substr(13, 200), image.substr(13, 200));
  EXPECT_EQ(read_backup(second, kPassphrase).header["sha256"].is_string(), true);
}

// The export of a store of many pieces is compressed as it is laid out;
// the sealed payload is still the one member compressing the whole export
// gives.
TEST_F(BackupWriteTest, ALargeStoresPayloadIsItsExportCompressedWhole) {
  const fs::path big = _dir / "big" / "vorna_memory.db";
  {
    auto backend = storage::SQLiteBackend::open(big.string());
    std::vector<Json> nodes;
    // The filler runs from 600 to 1299 characters a node, about 2.8 million characters over 3000
    // nodes, which has to exceed two gzip pieces; the assertion on the raw size further down
    // guards this if either number changes.
    for (int i = 0; i < 3000; ++i) {
      Json node = Json::object();
      node["id"] = fmt::format("node-{:05d}", i);
      // For i = 1 this is "note 828 " followed by 601 times the letter y: 7919 % 1013 is 828, 600
      // + 1 is 601, and index 1 of "xyzw" is y. The changing numbers, lengths and letters keep
      // neighbouring pieces from being identical.
      node["content"] = fmt::format("note {} {}", i * 7919 % 1013, std::string(600 + i % 700, "xyzw"[i % 4]));
      nodes.push_back(std::move(node));
    }
    backend->save_nodes_raw_bulk(nodes);
    backend->close();
  }
  write_backup(big, out(), kPassphrase);
  const std::string image = testing::read_file(out());
  // The container is opened by hand here, step by step, because read_backup hands back the export
  // already decompressed and the comparison needs the compressed bytes. The base key comes from
  // the passphrase door, and the payload key from the base key and the salt in the header.
  const ContainerFrame frame = _read_container_frame(image, out().string());
  const SecureBytes base_key = _recover_base_key(frame.header, kPassphrase, std::nullopt);
  const SecureBytes key = _payload_key(base_key, _unb64(frame.header["payload_salt"].get<std::string>()));
  // The header's exact bytes go into the decryption along with the key, so the header has to be
  // the one the payload was sealed with; a header parsed and written out again might not match.
  const std::string compressed = crypto::decrypt_aes_gcm(frame.payload, key, ByteView(frame.header_bytes)).copy_to_string();
  const std::string raw = read_backup(out(), kPassphrase).raw;
  // With less than two pieces of text, compressing in pieces and compressing whole would be nearly
  // the same work, and the comparison would show little.
  ASSERT_GT(raw.size(), 2 * GZIP_PIECE_SIZE);
  std::string whole;
  // Bytes can only match if this call compresses as the writer does. A change to the writer's
  // compression settings needs the same change here.
  gzip_compress_pieces(raw, 6, 1, [&whole](std::string_view piece) { whole.append(piece); });
  EXPECT_EQ(compressed.size(), whole.size());
  // Compared as a plain truth value after the sizes, so that a mismatch does not print two large
  // binary strings.
  EXPECT_TRUE(compressed == whole);
}

TEST_F(BackupWriteTest, RefusalsLeaveNoFileBehind) {
  struct Case {
    const char* name;
    fs::path db;
    std::string passphrase;
    std::string message;
  };
  const std::vector<Case> kCases = {
      {"empty passphrase", store(), "",
       "a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD"},
      {"missing store", _dir / "nowhere.db", kPassphrase, "store not found: " + (_dir / "nowhere.db").string()},
  };
  // Each case must fail with exactly its message, and only vorna's own Error is caught; an
  // exception of another type fails the test. The output folder may be missing or empty
  // afterwards, since names_in treats both alike.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      write_backup(c.db, out(), c.passphrase);
      ADD_FAILURE() << "written";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
  }
}

TEST_F(BackupWriteTest, WithoutSnapshotFirstTheStoreIsReadDirectly) {
  // A directory where the snapshot would go makes any snapshot attempt fail.
  fs::create_directories(_dir / "backups" / "b.vornabak.snapshot-tmp.db" / "blocker");
  // The frame rules out reading in place, so the default options have to try a snapshot and run
  // into the directory that blocks its path. Without the frame the first call would succeed and
  // prove nothing about the second.
  FrameInTheLog snapshot_needed(store());
  EXPECT_ANY_THROW(write_backup(store(), out(), kPassphrase));
  EXPECT_FALSE(fs::exists(out()));
  // The frame is still in the log, yet this call succeeds because it is told not to take a
  // snapshot. It also has to leave the blocking directory alone, which is checked after it.
  BackupWriteResult result = write_backup(store(), out(), kPassphrase, {.engine_version = "", .snapshot_first = false});
  EXPECT_EQ(result.node_count, 3);
  EXPECT_TRUE(fs::exists(_dir / "backups" / "b.vornabak.snapshot-tmp.db" / "blocker"));
  EXPECT_FALSE(fs::exists(_dir / "backups" / "b.vornabak.export-tmp"));
}

// Runs `step` at the first record the export reports read, on the
// backup's own thread, and notes what the output's folder then holds.
class FirstRecordsRead : public vorna::ProgressSink {
 public:
  FirstRecordsRead(fs::path folder, std::function<void()> step) : _folder(std::move(folder)), _step(std::move(step)) {}
  void begin(std::string_view /*what*/, std::int64_t /*total*/) override {}
  void advance(std::int64_t /*done*/) override {
    if (_ran) return;
    // Marked before the step runs, so later reports return at once and the step happens a single
    // time, however many records are read.
    _ran = true;
    // The folder is listed before the step, so nothing the step itself creates or renames can show
    // up in the listing.
    _folder_then = names_in(_folder);
    _step();
  }
  bool ran() const { return _ran; }
  const std::vector<std::string>& folder_then() const { return _folder_then; }

 private:
  fs::path _folder;
  std::function<void()> _step;
  bool _ran = false;
  std::vector<std::string> _folder_then;
};

// The records of each kind in an export's text.
std::map<std::string, int> records_in(std::string_view raw) {
  std::map<std::string, int> kinds;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\n', at);
    // A last line without a newline still counts: its end becomes the end of the text. For "A\nB"
    // the first pass covers 0 to 1 and moves to 2, the second covers 2 to 3 and moves to 4, past
    // the end, and the loop stops.
    if (end == std::string_view::npos) end = raw.size();
    const Json record = json_parse(raw.substr(at, end - at));
    ++kinds[record["record"].get<std::string>()];
    at = end + 1;
  }
  return kinds;
}

// A store whose log is empty is read in place, held still: no snapshot file
// is made, what writers commit (and try to fold into the main file) while
// the backup reads is not in it, and a store replaced meanwhile is refused.
TEST_F(BackupWriteTest, AStoreWithAnEmptyLogIsReadInPlaceAsItStoodWhenTheBackupBegan) {
  struct Case {
    const char* name;
    std::function<void(storage::Connection&)> meanwhile;
    // Nothing here means that the backup has to succeed; a text means that it has to be refused
    // with exactly that message.
    std::optional<std::string> refusal;
  };
  const fs::path other = _dir / "other.db";
  const std::vector<Case> kCases = {
      {"commits and a checkpoint",
       [](storage::Connection& writer) {
         // Removes something of each kind, 2 edges, 1 node and the tombstone, so a backup that
         // picked up any of it would show a wrong count for that kind.
         writer.exec("DELETE FROM edges; DELETE FROM nodes WHERE id = 'n-c'; DELETE FROM tombstones");
         try {
           (void)writer.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
         } catch (const storage::SqliteError&) {
           // Busy: the read held keeps it off the main file.
         }
       },
       std::nullopt},
      {"another file renamed over the store",
       [&](storage::Connection&) { fs::rename(other, store()); },
       "the store " + store().string() +
           " was replaced by another file while the backup read it; nothing was written. Take the backup again."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share their paths, and the second one leaves a different file at the store's
    // place, so each case starts from fresh stores and an absent output folder.
    fs::remove_all(_dir / "data");
    fs::remove_all(out().parent_path());
    fs::create_directories(store().parent_path());
    make_plain_store(store());
    make_plain_store(other);
    // Opened with no busy timeout. The step runs on the backup's own thread, so a checkpoint that
    // waited for the read to end would be waiting for itself.
    storage::Connection writer = storage::Connection::open(store().string(), 0.0);
    FirstRecordsRead sink(out().parent_path(), [&] { c.meanwhile(writer); });
    std::optional<std::string> failure;
    try {
      write_backup(store(), out(), kPassphrase, {.engine_version = "", .progress = &sink});
    } catch (const BackupError& error) {
      failure = error.what();
    }
    ASSERT_TRUE(sink.ran());
    // When the first records are read the folder shows no name at all: neither a snapshot nor a
    // partial output is visible beside the target.
    EXPECT_EQ(sink.folder_then(), std::vector<std::string>{});
    // Compares two optionals, so one line covers both outcomes: success against nothing, and a
    // refusal against its full text.
    EXPECT_EQ(failure, c.refusal);
    if (c.refusal) {
      EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{"b.vornabak"});
    const std::map<std::string, int> expected = {{"edge", 2}, {"footer", 1}, {"header", 1}, {"node", 3}, {"tombstone", 1}};
    EXPECT_EQ(records_in(read_backup(out(), kPassphrase).raw), expected);
    // The writer sees 2 nodes where the backup holds 3. This shows that the deletes really were
    // committed and that the backup's higher count comes from its held view.
    EXPECT_EQ(std::get<std::int64_t>(*writer.query_value("SELECT COUNT(*) FROM nodes")), 2);
  }
}

// A memory forgotten while the backup reads is still in it (the read began
// before the forget), and the backup says how many such forgets it saw,
// whether it reads the store in place or through a snapshot; a backup
// beside none says none.
TEST_F(BackupWriteTest, ABackupSaysHowManyMemoriesWereForgottenWhileItRead) {
  const struct Case {
    const char* name;
    bool through_snapshot;  // a frame in the log keeps the store from being read in place
    bool forget;
  } cases[] = {
      {"in place, a forget beside it", false, true},
      {"through a snapshot, a forget beside it", true, true},
      {"in place, no forget", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_dir / "data");
    fs::remove_all(out().parent_path());
    fs::create_directories(store().parent_path());
    make_plain_store(store());
    std::optional<FrameInTheLog> frame;
    // Placed after the store is filled and dropped at the end of each round, so the connection is
    // gone before the next round removes the data folder.
    if (c.through_snapshot) frame.emplace(store());
    FirstRecordsRead sink(out().parent_path(), [&] {
      // The sink runs in each case, even with nothing to forget, so the check that it ran still
      // proves that the read reached its first record.
      if (!c.forget) return;
      // The forget goes through a backend of its own, as another process would do it, and is
      // committed and closed before the backup's read goes on.
      auto writer = storage::SQLiteBackend::open(store().string());
      ASSERT_EQ(writer->erase_nodes({"n-c"}, {}, storage::forget_tombstone_entries({"n-c"})), 1);
      writer->close();
    });
    const BackupWriteResult result = write_backup(store(), out(), kPassphrase, {.engine_version = "", .progress = &sink});
    ASSERT_TRUE(sink.ran());
    EXPECT_EQ(result.node_count, 3);
    // The forget adds a tombstone for n-c, but the backup still counts only the one the store
    // began with. The deletion shows up in forgotten_while_read and not among the records, so the
    // backup holds one consistent moment.
    EXPECT_EQ(result.tombstone_count, 1);
    EXPECT_EQ(result.forgotten_while_read, c.forget ? 1 : 0);
    EXPECT_EQ(records_in(read_backup(out(), kPassphrase).raw)["node"], 3);
    EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{"b.vornabak"});
  }
}

// The counts a backup's reader reports reach the progress line only once
// the parts it handed over before each report have been compressed: at the
// last record's count the container has nothing of the read left to do.
TEST(ProgressBehindPartsTest, ACountIsToldOnceThePartsBeforeItHavePassed) {
  struct Heard final : ProgressSink {
    std::vector<std::int64_t> counts;
    // Starts at a value that no real total has, so a begin that is not passed on shows up as -1.
    std::int64_t total = -1;
    void begin(std::string_view, std::int64_t all) override { total = all; }
    void advance(std::int64_t done) override { counts.push_back(done); }
  };
  // Steps: 'h' a part handed, 'a' the reader's count (the next in 1, 2, ...),
  // 'p' the earliest part waiting passes; then the counts heard by then.
  struct Case {
    const char* name;
    std::string steps;
    std::vector<std::int64_t> heard;
  };
  const Case cases[] = {
      {"nothing in flight: at once", "hpa", {1}},
      {"held until its part passes", "ha", {}},
      {"told when its part passes", "hap", {1}},
      {"a later part keeps the later count", "hahap", {1}},
      {"both parts passed: the last count only", "hahapp", {1, 2}},
      {"counts after one part: the latest", "haap", {2}},
      {"three parts ahead, passing one by one", "hahahappp", {1, 2, 3}},
  };
  // Traced for "hahap": part 1 is handed, count 1 waits on it, part 2 is handed, count 2 waits on
  // that; one part passes, so count 1 is told and count 2 stays back. In "haap" both counts wait
  // on the same part, so only the later one, 2, is told when it passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    _ProgressBehindParts behind(&heard);
    behind.begin("reading the store's records", 10);
    EXPECT_EQ(heard.total, 10);  // a stretch's begin is told at once
    std::int64_t count = 0;
    for (const char step : c.steps) {
      if (step == 'h') behind.handed();
      // The count grows only on this step, so the numbers heard tell which report got through and
      // not how many parts were handed.
      if (step == 'a') behind.advance(++count);
      if (step == 'p') behind.passed();
    }
    EXPECT_EQ(heard.counts, c.heard);
  }
  // With no sink behind it the object must still accept all three calls, so that a writer need not
  // ask whether anyone is listening.
  _ProgressBehindParts nowhere(nullptr);  // no sink: nothing to tell
  nowhere.handed();
  nowhere.advance(1);
  nowhere.passed();
}

// Through a whole backup, every count comes, in order, the last one being
// every record of the store.
TEST_F(BackupWriteTest, TheProgressHearsEveryRecordOnceTheContainerHasTakenIt) {
  struct Heard final : ProgressSink {
    std::mutex mutex;
    std::vector<std::int64_t> counts;
    std::int64_t total = -1;
    void begin(std::string_view, std::int64_t all) override { total = all; }
    void advance(std::int64_t done) override {
      // The lock lets counts arrive from whichever thread sees a part through. The checks below
      // read the list without it, which is fine because write_backup has returned by then.
      std::lock_guard lock(mutex);
      counts.push_back(done);
    }
  };
  // Writes the same records over those SetUp already saved. The ids are equal, so the store still
  // holds 3 + 2 + 1 = 6 records, the total expected below.
  make_plain_store(store());
  Heard heard;
  write_backup(store(), out(), kPassphrase, {.engine_version = "", .progress = &heard});
  ASSERT_EQ(heard.total, 6);
  ASSERT_FALSE(heard.counts.empty());
  // Sorted order allows a count to repeat and allows gaps, since counts waiting on the same part
  // are merged into the latest one. Only the last is held to an exact value.
  EXPECT_TRUE(std::is_sorted(heard.counts.begin(), heard.counts.end()));
  EXPECT_EQ(heard.counts.back(), 6);
}

struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the command inside this process with string streams in place of the terminal, so its exit
// status, output and error text can be compared exactly. The arguments are taken by value, which
// lets a test run the same ones twice, as the restore test does.
CommandRun run_command(cli::CommandArgs args) {
  std::ostringstream out, err;
  cli::Console console{out, err};
  CommandRun run;
  run.status = cli::_run_backup_command(args, console);
  run.out = out.str();
  run.err = err.str();
  return run;
}

cli::CommandArgs args_for(const std::string& command) {
  cli::CommandArgs args;
  args.command = command;
  return args;
}

TEST_F(BackupWriteTest, AnOutputOnTheStoreOrItsFilesIsRefusedBeforeAnythingIsWritten) {
  // A store named so that an output beside it stages its snapshot onto it.
  const fs::path odd_store = _dir / "odd" / "s.snapshot-tmp.db";
  fs::create_directories(odd_store.parent_path());
  make_plain_store(odd_store);
  fs::create_directories(_dir / "links");
  fs::create_symlink(store(), _dir / "links" / "symlinked.db");
  // A hard link has a path of its own that resolving does not lead back to the store; only the
  // file's identity shows that both names are one file. The symbolic link above can be found by
  // resolving the path.
  fs::create_hard_link(store(), _dir / "links" / "hardlinked.db");
  struct Case {
    const char* name;
    fs::path db;
    fs::path out;
  };
  const Case kCases[] = {
      {"the store", store(), store()},
      {"its -wal", store(), fs::path(store().string() + "-wal")},
      {"its -shm", store(), fs::path(store().string() + "-shm")},
      {"its lock file", store(), StoreLock::lock_path(store())},
      {"its cold sidecar", store(), fs::path(store().string() + ".cold")},
      {"the cold sidecar's -wal", store(), fs::path(store().string() + ".cold-wal")},
      {"a path through ..", store(), store().parent_path() / ".." / "db" / "vorna_memory.db"},
      {"a link to the store", store(), _dir / "links" / "symlinked.db"},
      {"a hard link to the store", store(), _dir / "links" / "hardlinked.db"},
      {"the store given through a link", _dir / "links" / "symlinked.db", store()},
      {"an output whose snapshot is the store", odd_store, _dir / "odd" / "s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing::read_file(c.db);
    // The folder is taken from the resolved path because one case names the store through a link,
    // and the files that matter lie beside the real store, not beside the link.
    const auto store_dir = names_in(fs::canonical(c.db).parent_path());
    const auto links_dir = names_in(_dir / "links");
    try {
      write_backup(c.db, c.out, kPassphrase);
      ADD_FAILURE() << "written";
    } catch (const BackupError& error) {
      // The message repeats the store's path as the caller gave it, a link included, and not the
      // resolved one.
      EXPECT_THAT(error.what(), HasSubstr("is the store " + c.db.string() + " itself"));
      EXPECT_THAT(error.what(), ::testing::EndsWith("Choose another --out path; nothing was written."));
    }
    EXPECT_EQ(testing::read_file(c.db), before);
    EXPECT_EQ(names_in(fs::canonical(c.db).parent_path()), store_dir);
    EXPECT_EQ(names_in(_dir / "links"), links_dir);
  }
  // A name beside the store is an ordinary output.
  EXPECT_EQ(write_backup(store(), store().parent_path() / "vorna_memory.db.vornabak", kPassphrase).node_count, 3);
}

TEST_F(BackupWriteTest, AnInterruptAtAnyStepEndsTheCommandWithNothingLeftBehind) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  const fs::path made = _dir / "backups" / "made.vornabak";
  // Made before any interrupt is set up: a whole container that verify and restore read in every
  // round.
  ASSERT_EQ(write_backup(store(), made, kPassphrase).node_count, 3);
  testing::write_file(out(), "an older backup that must stay as it was");

  struct Case {
    const char* command;
    std::string message;
  };
  const Case kCases[] = {
      {"backup", "[error] backup interrupted; nothing was written to " + out().string() +
                     " and its temporary files were removed.\n"},
      {"verify", "[error] verify interrupted; " + made.string() + " was not checked to the end.\n"},
      {"restore", "[error] restore interrupted; nothing was restored into " +
                      (_dir / "restored" / "vorna_memory.db").string() + ".\n"},
  };
  for (const Case& c : kCases) {
    // Interrupt at the first check, then the second, and so on, until the
    // command gets through: every step of it is tried once.
    int interrupted_runs = 0;
    // Read anew for each command. The backup rounds end with a run that succeeds and replaces the
    // older file, so the later commands have to be compared against the new content.
    const std::string out_before = testing::read_file(out());
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(c.command) + " interrupted at check " + std::to_string(at));
      int checks = 0;
      set_interruption_hook_for_testing([&] {
        // The counter starts at 0 in each round and the request comes only when it reaches the
        // round's number. In round 3, checks 1 and 2 pass and the third raises SIGINT.
        if (++checks == at) request_interrupt(SIGINT);
      });
      cli::CommandArgs args = args_for(c.command);
      // Verify and restore get the path of a store that is yet to be made; for backup the next
      // line points it at the real one.
      args.db = (_dir / "restored" / "vorna_memory.db").string();
      if (std::string(c.command) == "backup") args.db = store().string();
      args.out = out().string();
      args.in_path = made.string();
      args.deep = true;
      CommandRun run = run_command(args);
      // Has to come before the next round, which must start with no interrupt pending.
      reset_interrupt_for_testing();
      const std::vector<std::string> left = names_in(_dir / "backups");
      if (run.status == 0) {
        // A command that got through in its first round had no point at which it could be
        // interrupted, and that counts as a failure.
        EXPECT_GT(interrupted_runs, 0);
        break;
      }
      ++interrupted_runs;
      EXPECT_EQ(run.status, INTERRUPTED_STATUS);
      EXPECT_EQ(run.err, c.message);
      EXPECT_EQ(left, (std::vector<std::string>{"b.vornabak", "made.vornabak"}));
      EXPECT_EQ(testing::read_file(out()), out_before);
      // An interrupted restore may leave a store file behind, perhaps without its tables. The
      // table is looked up before it is counted, and if it exists it has to hold no nodes.
      if (std::string(c.command) == "restore" && fs::exists(*args.db)) {
        auto con = storage::Connection::open_read_only(*args.db, 5.0);
        auto tables = con.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'nodes'");
        if (tables && std::get<std::int64_t>(*tables) == 1) {
          EXPECT_EQ(std::get<std::int64_t>(*con.query_value("SELECT COUNT(*) FROM nodes")), 0);
        }
      }
      for (const auto& name : names_in(_dir / "restored")) {
        EXPECT_EQ(name.find("restore-tmp"), std::string::npos) << name;
      }
      // Bounds the loop: a command that keeps being interrupted in round after round would
      // otherwise run for ever.
      ASSERT_LT(at, 100) << "the command never got through";
    }
    fs::remove_all(_dir / "restored");
  }
  // The round that succeeded really replaced the older file, so the unchanged content seen in the
  // interrupted rounds was not simply a command that does not write.
  EXPECT_NE(testing::read_file(out()), "an older backup that must stay as it was");
}

// What the hand-offs of thrown-away outputs saw, for the hook below.
struct HandedOutputs {
  int calls = 0;
  int held_by_helper = 0;
  int without_a_name = 0;
  std::vector<UniqueFd> helper_ends;
};
// Lives outside the test because the hook is a plain function that receives only the helper's pid
// and a descriptor, and so has nowhere else to put what it sees.
HandedOutputs handed_outputs;

void note_handed_output(pid_t helper, int fd) {
  ++handed_outputs.calls;
  if (testing::holds_file_of(helper, fd)) ++handed_outputs.held_by_helper;
  struct stat info {};
  // A link count of 0 means that no directory entry is left: the file lasts only as long as some
  // descriptor holds it, and its space is released at the last close.
  if (::fstat(fd, &info) == 0 && info.st_nlink == 0) ++handed_outputs.without_a_name;
  // Kept so that the helper's end can be checked after the backup has returned, when its pid alone
  // might no longer identify it.
  handed_outputs.helper_ends.emplace_back(testing::watch_end_of(helper));
}

TEST_F(BackupWriteTest, AnInterruptedBackupLeavesTheLastCloseOfItsOutputToAHelper) {
  fs::create_directories(out().parent_path());
  testing::write_file(out(), "an older backup that must stay as it was");
  int interrupted_with_output = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("interrupted at check " + std::to_string(at));
    // Starting from an empty value also closes the watch descriptors kept from the round before.
    handed_outputs = {};
    HandedRelease::set_handed_hook_for_tests(note_handed_output);
    int checks = 0;
    set_interruption_hook_for_testing([&] {
      if (++checks == at) request_interrupt(SIGINT);
    });
    bool done = false;
    try {
      write_backup(store(), out(), kPassphrase);
      done = true;
    } catch (const InterruptedError&) {
    }
    reset_interrupt_for_testing();
    HandedRelease::set_handed_hook_for_tests(nullptr);
    // Leaves before the checks, which apply only to an interrupted run; in the round that succeeds
    // the output has been renamed into place and replaces the older file.
    if (done) break;
    // One output at most, and once made it is handed over: a helper holds
    // it, no name reaches it, and the helper has ended since.
    EXPECT_LE(handed_outputs.calls, 1);
    // In an early round no output exists yet and these compare 0 with 0. Once one does, calls is 1
    // and the helper has to hold a nameless file.
    EXPECT_EQ(handed_outputs.held_by_helper, handed_outputs.calls);
    EXPECT_EQ(handed_outputs.without_a_name, handed_outputs.calls);
    for (const UniqueFd& end : handed_outputs.helper_ends) {
      ASSERT_TRUE(end);
      EXPECT_TRUE(testing::ended(end.get()));
    }
    interrupted_with_output += handed_outputs.calls;
    EXPECT_EQ(testing::read_file(out()), "an older backup that must stay as it was");
    ASSERT_LT(at, 100) << "the backup never got through";
  }
  // Without this, a backup interrupted only before it made its output would pass each round
  // without testing a single hand-over.
  EXPECT_GT(interrupted_with_output, 0);
}

TEST_F(BackupWriteTest, WhatAKilledRunLeftIsRemovedByTheNextRunIntoTheFolder) {
  // A child dies (SIGXFSZ, as abruptly as a kill -9) while it writes the
  // snapshot beside its output: its snapshot and SQLite's journal stay.
  const fs::path killed_out = _dir / "backups" / "killed.vornabak";
  fs::create_directories(killed_out.parent_path());
  // Forces the child through a snapshot, the file it has to leave behind. It is optional so that
  // it can be dropped before the later backups.
  std::optional<FrameInTheLog> snapshot_needed(store());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit on each path that survives the write: returning into the
  // test would run the parent's destructors and delete the temporary folder they share. A normal
  // exit also shows in the parent, where the WIFSIGNALED check fails.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // The first write that would take a file past 4096 bytes raises SIGXFSZ. Its default action,
    // restored just above, ends the process on the spot, so no destructor or catch block gets to
    // tidy up.
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_backup(store(), killed_out, kPassphrase);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped mid-write";
  ASSERT_THAT(names_in(killed_out.parent_path()), ::testing::Contains("killed.vornabak.snapshot-tmp.db"));
  snapshot_needed.reset();
  // A container killed before its rename leaves the atomic writer's
  // temporary (a dead writer's pid), which goes too; one of a process that
  // still runs, and a name that only looks alike, stay.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // Once it has been waited for, the pid belongs to no process. Before that the child would linger
  // as a zombie, and a test for whether the pid is alive could still say yes.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const fs::path folder = killed_out.parent_path();
  // The name is built as output name, ".tmp-", the writer's pid, and a tail. Only the pid tells
  // this file from the one below, which carries the pid of this running test and so has to stay.
  const std::string dead = "killed.vornabak.tmp-" + std::to_string(gone) + "-0badf00d";
  const std::string live = "other.vornabak.tmp-" + std::to_string(::getpid()) + "-0badf00d";
  for (const std::string& name : {dead, live, std::string("notes.tmp-1-x")}) {
    testing::write_file(folder / name, "partial");
  }
  // The next backup into the folder, under another name, finds them and
  // takes them away.
  write_backup(store(), out(), kPassphrase);
  // The killed run's snapshot and its journal are gone together with the dead writer's temporary,
  // though this backup was written under another name: the cleaning covers the folder, not just
  // the files of one output.
  EXPECT_THAT(names_in(out().parent_path()),
              ::testing::UnorderedElementsAre("b.vornabak", live, std::string("notes.tmp-1-x")));
  fs::remove(folder / live);
  fs::remove(folder / "notes.tmp-1-x");

  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> left;
  };
  const fs::path export_out = _dir / "backups" / "e.jsonl.gz";
  const Case kCases[] = {
      {"a backup", [&] { write_backup(store(), out(), kPassphrase); }, {"b.vornabak"}},
      {"an export", [&] { export_store(store().string(), export_out.string()); }, {"e.jsonl.gz"}},
  };
  // Both commands clean up the leftovers of either: the list holds snapshot files as well as the
  // body file of an export, and each command has to remove them all.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names_in(out().parent_path())) fs::remove(out().parent_path() / name);
    {
      // While another command holds the folder (its files are these), nobody
      // sweeps it.
      storage::StagingFolder running(out().parent_path(), {});
      for (const char* leftover : {"killed.vornabak.snapshot-tmp.db", "killed.vornabak.snapshot-tmp.db-wal",
                                   "killed.vornabak.snapshot-tmp.db-shm", "killed.vornabak.snapshot-tmp.db-journal",
                                   "old.jsonl.gz.body-tmp"}) {
        testing::write_file(out().parent_path() / leftover, std::string(512, 'j'));
      }
      testing::write_file(out().parent_path() / "notes.txt", "the user's own file");
      // A second holder beside the first reports that it removed nothing, since the files might
      // belong to the command still running.
      EXPECT_EQ(storage::StagingFolder(out().parent_path(), {}).removed(), std::vector<std::string>{});
      // Five leftovers and notes.txt make 6. The count also shows that holding a folder adds no
      // file of its own to it.
      EXPECT_EQ(names_in(out().parent_path()).size(), 6u);
    }
    c.run();
    std::vector<std::string> left = c.left;
    // The user's file has to outlive the cleaning in each case, and the list is sorted again
    // because names_in returns sorted names.
    left.emplace_back("notes.txt");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(out().parent_path()), left);
  }
}

TEST_F(BackupWriteTest, AFullDestinationIsReportedAsTheDestinations) {
  testing::SmallFs small(64 * 1024);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  small.fill();
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  const std::string before = testing::read_file(store());
  // Sends both commands through a snapshot, so the first thing that fails for lack of room is the
  // snapshot at the destination and the messages can name it.
  FrameInTheLog snapshot_needed(store());

  cli::CommandArgs backup = args_for("backup");
  backup.db = store().string();
  backup.out = (small.path() / "b.vornabak").string();
  CommandRun backed = run_command(backup);
  EXPECT_EQ(backed.status, 1);
  EXPECT_EQ(backed.err, "[error] backup failed: no room to write the snapshot " + *backup.out +
                            ".snapshot-tmp.db (database or disk is full): free space in " + small.path().string() +
                            " or choose another output\n");

  cli::CommandArgs exported = args_for("export");
  exported.db = store().string();
  exported.out = (small.path() / "e.jsonl.gz").string();
  std::ostringstream out, err;
  cli::Console console{out, err};
  EXPECT_EQ(cli::_export_command(exported, console), 1);
  EXPECT_THAT(err.str(), HasSubstr("no room to write the snapshot " + *exported.out + ".snapshot-tmp.db"));
  // The snapshot is written while the source is being read, so a full destination could easily be
  // blamed on the source; the message must not send the user to the wrong disk.
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("could not read the source store")));

  // Only the file that fills the small file system is left, so the failed attempts use up none of
  // the space the user is told to free.
  EXPECT_EQ(names_in(small.path()), std::vector<std::string>{"filler"});
  EXPECT_EQ(testing::read_file(store()), before);
}

// A first start killed once it had committed the store's key envelope,
// before it laid out the tables: the metadata table alone, in rollback
// mode, or (killed earlier still) an empty file.
TEST_F(BackupWriteTest, AStoreWhoseFirstStartDidNotFinishIsRefusedInOneLine) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  struct Case {
    const char* name;
    bool envelope;
    bool by_data_dir;
  };
  const Case kCases[] = {
      {"envelope only, by --data-dir", true, true},
      {"envelope only, by --db", true, false},
      {"empty file, by --data-dir", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "my data";
    const fs::path db = data / "db" / "vorna_memory.db";
    fs::create_directories(db.parent_path());
    if (c.envelope) {
      storage::Connection con = storage::Connection::open(db.string(), 5.0);
      con.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
      // Enough of an envelope to mark the store as encrypted, without a nodes table. The
      // connection closes at the end of this branch, before the file's bytes are read for
      // comparison.
      con.run("INSERT INTO metadata (key, value) VALUES ('encrypted', 'true'), ('wrapped_dek', 'AAAA')");
    } else {
      testing::write_file(db, "");
    }
    const std::string before = testing::read_file(db);
    // The folder's name has a space in it, so the suggested command has to quote it to work when
    // pasted into a shell. The same text is expected when only --db is given, so the data folder
    // then has to be worked out from the database's path.
    const std::string expected_start = "vorna start --data-dir '" + data.string() + "'";
    for (const char* command : {"backup", "export"}) {
      SCOPED_TRACE(command);
      cli::CommandArgs args = args_for(command);
      if (c.by_data_dir) args.data_dir = data.string();
      args.db = db.string();
      args.out = (dir / (std::string(command) + ".out")).string();
      std::ostringstream out, err;
      cli::Console console{out, err};
      const int status = std::string(command) == "backup" ? cli::_run_backup_command(args, console)
                                                          : cli::_export_command(args, console);
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "[error] " + db.string() +
                               ": the store's first start did not finish, so it holds no memories yet; nothing "
                               "was " +
                               (std::string(command) == "backup" ? "written" : "exported") +
                               ". Starting Vorna on it completes it: " + expected_start + "\n");
      // Nothing appears beside the data folder: the refusal comes before any output or temporary
      // file is left there.
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"my data"}));
    }
    // Opening a half-made store to look at it must not finish, convert or otherwise touch it;
    // completing it is left to the start command.
    EXPECT_EQ(testing::read_file(db), before);
  }
}

class EncryptedBackupTest : public ::testing::Test {
 protected:
  CleanKeyEnv _env;
  TempDir _dir;
  std::string _recovery_key;
  fs::path store() const { return _dir / "enc.db"; }
  fs::path out() const { return _dir / "out" / "e.vornabak"; }
  void SetUp() override { _recovery_key = make_encrypted_store(store()); }
};

TEST_F(EncryptedBackupTest, CarriesTheStoresRecoveryDoorVerbatim) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  // Two secrets are at work: the one in the environment unlocks the store, and the one passed in
  // seals the container. Keeping them different shows that neither is used in the other's place.
  BackupWriteResult result = write_backup(store(), out(), "a different backup passphrase");
  EXPECT_EQ(result.doors, (std::vector<std::string>{"passphrase", "recovery key"}));
  EXPECT_EQ(result.node_count, 4);
  BackupContents opened = read_backup(out(), std::nullopt, _recovery_key);
  // The header carries the very value the store keeps, so the store's existing recovery key opens
  // the backup and no second key has to be saved. The call above opened it with that key and no
  // passphrase.
  EXPECT_EQ(opened.header["wrapped_key_recovery"], *meta_of(store(), "wrapped_dek_recovery"));
  EXPECT_THAT(opened.raw, HasSubstr("sealed note 3"));
  // Both doors have to lead to the same export, whichever secret the owner still has.
  EXPECT_EQ(read_backup(out(), "a different backup passphrase").raw, opened.raw);
}

TEST_F(EncryptedBackupTest, AStoreThatCannotBeUnlockedLeavesNoTemporaryFiles) {
  // The environment holds no password here, and the right passphrase passed as an argument does
  // not help, since it is meant for the container and not for the store.
  EXPECT_THROW(write_backup(store(), out(), kPassphrase), storage::StorageEncryptionError);
  EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
}

TEST_F(EncryptedBackupTest, AnUnreadableSealedRecordIsRefused) {
  {
    auto con = storage::Connection::open(store().string(), 5.0);
    // Node-2 now holds intact sealed bytes that were made for node-0. They cannot be read as
    // node-2's record, so a swapped record counts as unreadable just as a damaged one would, and
    // one such record is enough to refuse the whole backup.
    con.run("UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'node-0') WHERE id = 'node-2'");
  }
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  try {
    write_backup(store(), out(), kPassphrase);
    ADD_FAILURE() << "written";
  } catch (const BackupError& error) {
    EXPECT_EQ(std::string(error.what()),
              "1 record(s) could not be read, so this backup would be incomplete; nothing was written");
  }
  EXPECT_EQ(names_in(out().parent_path()), std::vector<std::string>{});
}

// ---- the commands -------------------------------------------------------------

TEST(BackupSizeTextTest, RoundsTheWayTheReportReads) {
  struct Case {
    std::int64_t bytes, raw;
    const char* text;
  };
  // The first row worked through: 57600 / 1024 is 56.25, shown as 56 KB, and 1 - 57600 / 204800 is
  // 71.875%, shown as 72%. In the fourth, 9949 / 1024 is 9.7, shown as 10 KB. A percentage that
  // rounds to zero, a negative saving or a raw size of 0 leaves the second half out.
  const Case kCases[] = {
      {57600, 204800, "56 KB, 72% smaller than uncompressed"},
      {57600, 0, "56 KB"},
      {996, 1000, "1 KB"},               // 0.4% saved: no percentage
      {9949, 10000, "10 KB, 1% smaller than uncompressed"},  // 0.51%
      {2048, 1024, "2 KB"},              // larger than the export
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::_backup_size_text(c.bytes, c.raw), c.text);
  }
}

TEST(SecretsFromEnvTest, TakesThePassphraseAndTheFirstNonEmptyRecoveryKey) {
  CleanKeyEnv env;
  EXPECT_EQ(cli::_secrets_from_env(), std::make_pair(std::string(), std::string()));
  ScopedEnv password("VORNA_STORAGE_PASSWORD", "pass");
  // A variable that is set but empty counts as not set, so the search goes on to the next name and
  // does not stop with an empty key.
  ScopedEnv empty("VORNA_RECOVERY_KEY", "");
  ScopedEnv legacy("KELO_RECOVERY_KEY", "ABCD-EFGH");
  EXPECT_EQ(cli::_secrets_from_env(), std::make_pair(std::string("pass"), std::string("ABCD-EFGH")));
  ScopedEnv source("VORNA_STORAGE_KEY_SOURCE", "command");  // no command: the source fails quietly
  EXPECT_EQ(cli::_secrets_from_env().first, "");
}

TEST_F(BackupWriteTest, BackupVerifyAndRestoreCommandsPrintTheirLines) {
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  cli::CommandArgs backup = args_for("backup");
  backup.db = store().string();
  backup.out = out().string();
  CommandRun made = run_command(backup);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, ::testing::StartsWith("[ok] backed up 3 nodes and 2 edges to " + out().string() + " ("));
  EXPECT_THAT(made.out, HasSubstr(" KB"));
  EXPECT_THAT(made.out, HasSubstr(")\n[note] opens with your passphrase.\n"));
  EXPECT_EQ(made.err, "");

  cli::CommandArgs verify = args_for("verify");
  verify.in_path = out().string();
  verify.deep = true;
  CommandRun verified = run_command(verify);
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, "[ok] " + out().string() +
                              " is sound: 3 nodes, 2 edges, 1 deletion record(s), written by engine " +
                              _engine_version() + "\n[note] opens with your passphrase.\n");

  cli::CommandArgs restore = args_for("restore");
  restore.in_path = out().string();
  restore.db = (_dir / "new" / "deeper" / "vorna_memory.db").string();
  {
    // A null value takes the variable out of the environment for this scope, and the passphrase is
    // back for the real restore after it.
    ScopedEnv no_password("VORNA_STORAGE_PASSWORD", nullptr);
    // Answers as if there were no terminal. Without it the command might stop and wait for someone
    // to type when the tests are run by hand.
    cli::set_new_passphrase_prompt_for_testing([] { return std::optional<SecureBytes>(); });
    CommandRun no_secret = run_command(restore);
    cli::set_new_passphrase_prompt_for_testing(nullptr);
    EXPECT_EQ(no_secret.status, 2);
    EXPECT_EQ(no_secret.err, "[error] " + std::string(NEEDS_PASSPHRASE_MESSAGE) + "\n");
    // Being refused for want of a secret comes before the target's folders are made, so a mistake
    // leaves no empty directories behind.
    EXPECT_FALSE(fs::exists(_dir / "new"));
  }
  std::string restored_db = *restore.db;
  // The passphrase in the environment also opens the restored store: it is
  // sealed, and its new recovery key is shown once, before the [ok] line.
  CommandRun restored = run_command(restore);
  ASSERT_EQ(restored.status, 0) << restored.err;
  const std::string important =
      "[IMPORTANT] this store has a NEW recovery key. Save it offline now; it is shown once and we cannot reissue it.\n    ";
  ASSERT_THAT(restored.out, ::testing::StartsWith(important));
  const std::string ok_line = "[ok] restored 3 nodes and 2 edges into " + restored_db + " (encrypted)\n";
  EXPECT_THAT(restored.out, ::testing::EndsWith("\n" + ok_line));
  // The output is the notice, the key, a newline and the [ok] line. Taking off the lengths of the
  // two known texts and 1 for the newline leaves just the key.
  std::string key = restored.out.substr(important.size(), restored.out.size() - important.size() - ok_line.size() - 1);
  storage::StorageEncryptionManager manager;
  // The key that was printed has to open the envelope kept in the restored store. Since it is
  // shown a single time, a wrong one would be found out only when it was needed.
  EXPECT_NO_THROW(manager.unlock_from_recovery(key, _unb64(*meta_of(restored_db, "wrapped_dek_recovery"))));
  for (const auto& name : names_in(fs::path(restored_db).parent_path())) {
    EXPECT_EQ(name.find(".restore-tmp.jsonl"), std::string::npos) << name;
  }

  // Into a store that now holds memories: refused, and nothing staged is left.
  CommandRun again = run_command(restore);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "[error] the target store already has memories in it. Restoring needs an empty one: point --db at a new "
            "path. To bring memories in ALONGSIDE what is there, use 'vorna switch'.\n");
  EXPECT_FALSE(fs::exists(_dir / "new" / "deeper" / "vorna_memory.restore-tmp.jsonl"));
}

TEST_F(BackupWriteTest, CommandFailuresGoToStandardErrorWithExitOne) {
  cli::CommandArgs backup = args_for("backup");
  backup.db = store().string();
  backup.out = out().string();
  // A recovery key on its own does not let a backup be made. It can open a container, but the
  // passphrase door needs a passphrase to be built from.
  ScopedEnv recovery("VORNA_RECOVERY_KEY", "AAAA");
  CommandRun no_passphrase = run_command(backup);
  EXPECT_EQ(no_passphrase.status, 1);
  EXPECT_EQ(no_passphrase.out, "");
  EXPECT_EQ(no_passphrase.err,
            "[error] a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD\n");

  cli::CommandArgs verify = args_for("verify");
  verify.in_path = (_dir / "absent.vornabak").string();
  CommandRun missing = run_command(verify);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "[error] --in " + (_dir / "absent.vornabak").string() +
                            ": there is no such file. Give the path of a backup file. Nothing was checked.\n");
}

TEST_F(BackupWriteTest, AnEmptyEngineVersionVerifiesAsUnknown) {
  // The smallest export that still verifies: a header line and a footer line with no records
  // between them, hence the three zero counts in the report.
  std::string raw = "{\"record\": \"header\"}\n{\"record\": \"footer\"}\n";
  SecureBytes key = SecureBytes::random(32);
  ContainerInput input;
  // The engine version is left unset on purpose; verify has to print "unknown" for it and not
  // leave a gap in the sentence.
  input.raw_export = raw;
  input.passphrase = kPassphrase;
  input.base_key = key;
  fs::create_directories(out().parent_path());
  testing::write_file(out(), _lay_out_container(input));
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  cli::CommandArgs verify = args_for("verify");
  verify.in_path = out().string();
  CommandRun run = run_command(verify);
  EXPECT_EQ(run.out, "[ok] " + out().string() +
                         " is sound: 0 nodes, 0 edges, 0 deletion record(s), written by engine unknown\n"
                         "[note] opens with your passphrase.\n");
}

TEST_F(EncryptedBackupTest, ARecoveryKeyInTheEnvironmentOpensOnlyTheRecoveryDoor) {
  {
    // Set only while the backup is made. When verify runs, the passphrase is gone and the recovery
    // key is the one secret left, so its door has to be the one that opens.
    ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
    write_backup(store(), out(), kPassphrase);
  }
  ScopedEnv recovery("VORNA_RECOVERY_KEY", _recovery_key.c_str());
  cli::CommandArgs verify = args_for("verify");
  verify.in_path = out().string();
  CommandRun run = run_command(verify);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\n[note] opens with your passphrase or your recovery key.\n"));
}

TEST_F(EncryptedBackupTest, RestoreWritesAnEncryptedStoreOrNothing) {
  {
    ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
    write_backup(store(), out(), kPassphrase);
  }
  struct Case {
    const char* name;
    const char* passphrase_env;                 // VORNA_STORAGE_PASSWORD, or none
    std::optional<std::string> typed;           // what the prompt answers (nothing: no terminal)
    bool mismatch;                              // the two typed entries differ
    int status;
  };
  const Case kCases[] = {
      {"passphrase set", kPassphrase, std::nullopt, false, 0},
      {"only the recovery key, a passphrase typed", nullptr, std::string("typed at the prompt"), false, 0},
      {"only the recovery key, no terminal", nullptr, std::nullopt, false, 2},
      {"only the recovery key, too short", nullptr, std::string("short"), false, 2},
      {"only the recovery key, entries differ", nullptr, std::string("typed at the prompt"), true, 2},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VORNA_STORAGE_PASSWORD", c.passphrase_env);
    // The recovery key is set only when no passphrase is, so each case has one way in. With both
    // set, the cases meant to reach the prompt would not get there.
    ScopedEnv recovery("VORNA_RECOVERY_KEY", c.passphrase_env ? nullptr : _recovery_key.c_str());
    // Stands in for the terminal in three ways: entries that differ end the command with status 2,
    // no terminal gives nothing, and otherwise the typed text comes back. It returns a short text
    // as it is, so refusing the length is left to the command.
    cli::set_new_passphrase_prompt_for_testing([&c]() -> std::optional<SecureBytes> {
      if (c.mismatch) throw server::ExitRequest{2};
      if (!c.typed) return std::nullopt;
      // A copy, because take works on a string it may change and the case table is constant.
      std::string text = *c.typed;
      return SecureBytes::take(text);
    });
    cli::CommandArgs restore = args_for("restore");
    restore.in_path = out().string();
    // A new folder for each case, so a failed restore can be checked by the folder not existing,
    // with no trace from the case before.
    const fs::path target = _dir / ("r" + std::to_string(n++)) / "vorna_memory.db";
    restore.db = target.string();
    CommandRun run = run_command(restore);
    cli::set_new_passphrase_prompt_for_testing(nullptr);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(target.parent_path()));
      continue;
    }
    EXPECT_THAT(run.out, HasSubstr(" (encrypted)\n"));
    // The note's text must not be found in the restored file; a store whose message says encrypted
    // while its rows are plain would fail here.
    EXPECT_EQ(testing::read_file(target).find("sealed note"), std::string::npos);
    const std::string passphrase = c.passphrase_env ? c.passphrase_env : *c.typed;
    // Whichever passphrase was used, from the environment or typed, has to unlock the new store
    // from its own metadata. The backup was opened with another secret in the typed case, so this
    // shows that the new store is bound to what was typed.
    EXPECT_NO_THROW(storage::unlock_from_db_metadata(target.string(), crypto::PasswordInput::text(passphrase)));
  }
}

TEST_F(EncryptedBackupTest, ABackupKilledMidWriteLeavesNoPlaintextBehind) {
  // The child dies at its first write past 4 KiB (SIGXFSZ, as abrupt as a
  // kill -9); the store is read in place, so that write is the backup's own.
  ScopedEnv password("VORNA_STORAGE_PASSWORD", kPassphrase);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // With no snapshot to write first, the write that hits the limit is the container's or one
      // of its temporary files', the place where unlocked text could reach the disk.
      write_backup(store(), out(), kPassphrase, {.engine_version = "", .snapshot_first = false});
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped mid-write";
  // A partial file may well be left, since a killed process cannot clean up. What is checked is
  // that none of them contains the text of a note; an empty or missing folder passes too.
  for (const auto& name : names_in(out().parent_path())) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::read_file(out().parent_path() / name).find("sealed note"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorna
