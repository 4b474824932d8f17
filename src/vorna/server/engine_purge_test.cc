// A forget whose purge the store cannot do at once: beside a reader that
// holds the store's log, and on a disk with no room left. The answer says
// so, the store keeps a record of it, and a later try finishes it.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/snapshot.h"

namespace vorna::server {
namespace {

using testing::EngineTest;
namespace fs = std::filesystem;

constexpr std::size_t RESIDUE_PIECE = 24;

// The pieces of `value` of RESIDUE_PIECE bytes at every multiple of RESIDUE_PIECE, and its
// last RESIDUE_PIECE bytes: any copy of a run of 2 * RESIDUE_PIECE bytes of it holds one.
void add_pieces(std::string_view value, std::unordered_set<std::string>& pieces) {
  if (value.size() < RESIDUE_PIECE) return;
  for (std::size_t at = 0; at + RESIDUE_PIECE <= value.size(); at += RESIDUE_PIECE) pieces.emplace(value.substr(at, RESIDUE_PIECE));
  pieces.emplace(value.substr(value.size() - RESIDUE_PIECE));
}

// How many of `pieces` lie in the files of `dir` (the store, its log, its
// shared memory and its sidecars).
std::size_t pieces_in_files(const fs::path& dir, const std::unordered_set<std::string>& pieces) {
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "filler") continue;
    const std::string bytes = vorna::testing::read_file(entry.path());
    for (std::size_t at = 0; at + RESIDUE_PIECE <= bytes.size(); ++at) {
      if (pieces.contains(bytes.substr(at, RESIDUE_PIECE))) ++found;
    }
  }
  return found;
}

std::string filler_words(std::mt19937& random, std::size_t n) {
  std::string out;
  while (out.size() < n) out += "q" + std::to_string(random() % 1000000) + " ";
  return out;
}

// A file system of its own (tmpfs) that the test fills until a chosen room
// is left, so the store's writes meet a full disk. Null where this process
// may not mount one.
class SmallDisk {
 public:
  static std::unique_ptr<SmallDisk> mount(const fs::path& at, std::size_t bytes) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<SmallDisk>(new SmallDisk(at));
  }
  ~SmallDisk() { ::umount2(_at.c_str(), MNT_DETACH); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::int64_t free_bytes() const {
    struct statvfs stats {};
    ::statvfs(_at.c_str(), &stats);
    return static_cast<std::int64_t>(stats.f_bavail) * static_cast<std::int64_t>(stats.f_frsize);
  }
  // Writes a filler file until at most `left` bytes (and at least `left`
  // less one page) are free.
  void fill_until(std::int64_t left) {
    std::ofstream out(_at / "filler", std::ios::binary | std::ios::app);
    const std::string chunk(64 * 1024, 'f');
    for (std::int64_t room = free_bytes(); room > left; room = free_bytes()) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(room - left, chunk.size()));
      out.write(chunk.data(), static_cast<std::streamsize>(std::max<std::size_t>(n, 1)));
      out.flush();
      if (!out) break;
    }
  }
  void empty_filler() { fs::remove(_at / "filler"); }

 private:
  explicit SmallDisk(fs::path at) : _at(std::move(at)) {}
  fs::path _at;
};

class PurgeTest : public EngineTest {
 protected:
  // An engine over a plain or an encrypted store at `path`.
  std::unique_ptr<VornaEngine> engine_at(const fs::path& path, bool encrypted) {
    std::shared_ptr<StorageBoot> boot;
    if (encrypted) {
      boot = testing::encrypted_boot(path.string());
    } else {
      boot = std::make_shared<StorageBoot>();
      boot->backend = storage::SQLiteBackend::open(path.string());
    }
    return std::make_unique<VornaEngine>(path.string(), "mock", boot, collaborators());
  }

  // What the store holds of `node` that a reader of its files could find:
  // a plain row's text and vector, a sealed row's sealed record and vector
  // (a plain row's record repeats fields every row shares, so it is left
  // out: its text is in it).
  static std::unordered_set<std::string> stored_pieces(VornaEngine& engine, const NodePtr& node) {
    std::unordered_set<std::string> pieces;
    auto* store = dynamic_cast<storage::SQLiteBackend*>(engine.storage().get());
    for (const auto& row : store->execute_raw("SELECT content, data, embedding FROM nodes WHERE id = ?",
                                              storage::sql_params(node->id))) {
      const auto bytes = [&](std::size_t i) -> std::string {
        if (const auto* text = std::get_if<std::string>(&row.at(i))) return *text;
        if (const auto* blob = std::get_if<storage::SqlBlob>(&row.at(i))) return blob->bytes;
        return {};
      };
      const bool sealed = bytes(0) != node->content;
      if (sealed) add_pieces(bytes(1), pieces);
      add_pieces(bytes(2), pieces);
    }
    add_pieces(node->content, pieces);
    return pieces;
  }
};

TEST_F(PurgeTest, AForgetBesideAHeldReaderAnswersPendingAndIsPurgedOnceTheReaderGoes) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted store" : "plaintext store");
    vorna::testing::TempDir dir;
    const fs::path path = dir / "vorna.db";
    std::mt19937 random(11);
    std::unordered_set<std::string> pieces;
    std::string victim_id;
    {
      auto engine = engine_at(path, encrypted);
      for (int i = 0; i < 200; ++i) add_memory(*engine, "memory " + std::to_string(i) + ": " + filler_words(random, 200));
      const NodePtr victim = add_memory(*engine, "the victim: " + filler_words(random, 600));
      victim_id = victim->id;
      pieces = stored_pieces(*engine, victim);
      ASSERT_GT(pieces.size(), 10u);
      auto* store = dynamic_cast<storage::SQLiteBackend*>(engine->storage().get());
      store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");

      // As a backup or an export reads the store in place.
      auto held = storage::HeldMainFile::hold(path);
      ASSERT_NE(held, nullptr);
      const Json forgotten = engine->forget(victim_id);
      EXPECT_EQ(forgotten["erased_node_ids"], Json::array({victim_id}));
      EXPECT_EQ(forgotten.value("purge_pending", false), true) << forgotten.dump();
      EXPECT_EQ(engine->show(victim_id).value("error_type", ""), "not_found");
      // Writes go on beside the reader, and the purge stays owed.
      EXPECT_FALSE(engine->remember("written beside the reader").contains("error"));
      EXPECT_EQ(engine->status()["pending_purges"], 1);
      EXPECT_FALSE(engine->retry_pending_purge());
      // The reader still reads the store as it was when it began.
      {
        auto reader = storage::Connection::open_uri_read_only(held->uri(), 5.0);
        EXPECT_EQ(storage::sql_as_int(*reader.query_value("SELECT COUNT(*) FROM nodes WHERE id = '" + victim_id +
                                                          "'")),
                  1);
      }

      held.reset();
      EXPECT_TRUE(engine->retry_pending_purge());
      EXPECT_EQ(engine->status()["pending_purges"], 0);
      EXPECT_EQ(pieces_in_files(dir.path(), pieces), 0u) << "of " << pieces.size() << " pieces";
      engine->close();
    }
  }
}

// A forget's purge searches the store's file for what the erasure left,
// which at a million memories reads gigabytes: the writes and the status
// beside it must not wait for that read. The search is held where it
// begins; a remember and a status still answer, and once the search goes
// on the forget is answered purged, with nothing of the memory left.
TEST_F(PurgeTest, ARememberAndAStatusAnswerWhileAForgetsPurgeReadsTheFile) {
  vorna::testing::TempDir dir;
  const fs::path path = dir / "vorna.db";
  std::mt19937 random(17);
  auto engine = engine_at(path, true);
  for (int i = 0; i < 100; ++i) add_memory(*engine, "memory " + std::to_string(i) + ": " + filler_words(random, 300));
  const NodePtr victim = add_memory(*engine, "the victim: " + filler_words(random, 600));
  const std::unordered_set<std::string> pieces = stored_pieces(*engine, victim);
  ASSERT_GT(pieces.size(), 10u);
  auto* store = dynamic_cast<storage::EncryptedSQLiteBackend*>(engine->storage().get());
  ASSERT_NE(store, nullptr);
  testing::Gate search(true);
  storage::EncryptedSQLiteBackendTestPeer(*store).set_before_erased_search([&] { search.pass(); });

  // Generous bounds: on the old path the verbs below wait for the search,
  // which never goes on until the gate opens.
  constexpr auto BOUND = std::chrono::seconds(60);
  auto forgotten = std::async(std::launch::async, [&] { return engine->forget(victim->id); });
  if (!search.wait_entered_for(BOUND)) {
    search.open();
    FAIL() << "the forget's purge never began its search: " << forgotten.get().dump();
  }
  auto remembered = std::async(std::launch::async, [&] { return engine->remember("written while the purge reads"); });
  const bool remember_answered = remembered.wait_for(BOUND) == std::future_status::ready;
  auto status = std::async(std::launch::async, [&] { return engine->status(); });
  const bool status_answered = status.wait_for(BOUND) == std::future_status::ready;
  search.open();
  EXPECT_TRUE(remember_answered) << "the remember waited for the purge's search";
  EXPECT_TRUE(status_answered) << "the status waited for the purge's search";

  const Json written = remembered.get();
  ASSERT_FALSE(written.contains("error")) << written.dump();
  EXPECT_EQ(status.get()["pending_purges"], 1);
  const Json reply = forgotten.get();
  EXPECT_EQ(reply["erased_node_ids"], Json::array({victim->id}));
  EXPECT_FALSE(reply.value("purge_pending", false)) << reply.dump();
  EXPECT_EQ(engine->status()["pending_purges"], 0);
  EXPECT_EQ(engine->show(written["node_id"].get<std::string>())["content"], "written while the purge reads");
  EXPECT_EQ(pieces_in_files(dir.path(), pieces), 0u) << "of " << pieces.size() << " pieces";
  engine->close();
}

TEST_F(PurgeTest, APendingPurgeOutlivesARestartAndIsDoneByTheNextStart) {
  vorna::testing::TempDir dir;
  const fs::path path = dir / "vorna.db";
  std::mt19937 random(5);
  std::unordered_set<std::string> pieces;
  std::string victim_id;
  {
    auto engine = engine_at(path, true);
    for (int i = 0; i < 100; ++i) add_memory(*engine, "memory " + std::to_string(i) + ": " + filler_words(random, 300));
    const NodePtr victim = add_memory(*engine, "the victim: " + filler_words(random, 600));
    victim_id = victim->id;
    pieces = stored_pieces(*engine, victim);
    dynamic_cast<storage::SQLiteBackend*>(engine->storage().get())->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
    auto held = storage::HeldMainFile::hold(path);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(engine->forget(victim_id).value("purge_pending", false), true);
    engine->close();  // a daemon stopped while the reader still holds on
  }
  auto engine = engine_at(path, true);
  EXPECT_EQ(engine->show(victim_id).value("error_type", ""), "not_found");
  // The start found the record and retries on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine->status()["pending_purges"] != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(engine->status()["pending_purges"], 0);
  EXPECT_EQ(pieces_in_files(dir.path(), pieces), 0u) << "of " << pieces.size() << " pieces";
}

TEST_F(PurgeTest, AForgetOnAFullDiskNeverAnswersAPurgeItDidNotDo) {
  struct Case {
    bool encrypted;
    std::int64_t left;  // bytes left free on the disk when the forget comes
  };
  constexpr std::int64_t KiB = 1024;
  const Case cases[] = {{false, 128 * KiB}, {false, 1024 * KiB}, {false, 4096 * KiB},
                        {true, 128 * KiB},  {true, 1024 * KiB},  {true, 4096 * KiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plaintext") + " store, " + std::to_string(c.left / KiB) +
                 " KiB left");
    vorna::testing::TempDir dir;
    // Room for the store's log, which keeps every commit of the memories
    // below, its indexes' pages included, beside the filler.
    auto disk = SmallDisk::mount(dir / "disk", 48 << 20);
    if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
    const fs::path path = dir / "disk" / "vorna.db";
    std::mt19937 random(3);
    auto engine = engine_at(path, c.encrypted);
    for (int i = 0; i < 600; ++i) add_memory(*engine, "memory " + std::to_string(i) + ": " + filler_words(random, 300));
    std::vector<NodePtr> victims;
    std::vector<std::unordered_set<std::string>> pieces;
    for (int i = 0; i < 3; ++i) {
      victims.push_back(add_memory(*engine, "distinctive memory " + std::to_string(i) + ": " + filler_words(random, 600)));
      pieces.push_back(stored_pieces(*engine, victims.back()));
    }
    disk->fill_until(c.left);

    bool owed = false;
    for (std::size_t i = 0; i < victims.size(); ++i) {
      SCOPED_TRACE("forget " + std::to_string(i));
      const Json forgotten = engine->forget(victims[i]->id);
      if (forgotten.contains("error")) {
        // A refusal keeps the memory whole.
        EXPECT_EQ(engine->show(victims[i]->id)["id"], victims[i]->id);
        continue;
      }
      ASSERT_EQ(forgotten["erased_node_ids"], Json::array({victims[i]->id}));
      if (forgotten.value("purge_pending", false)) {
        owed = true;
      } else {
        EXPECT_EQ(pieces_in_files(path.parent_path(), pieces[i]), 0u) << "answered as purged";
      }
    }
    EXPECT_EQ(engine->status()["pending_purges"].get<std::int64_t>() > 0, owed);

    // Room comes back: the purge is done, and nothing of any victim that
    // went is left.
    disk->empty_filler();
    EXPECT_TRUE(engine->retry_pending_purge());
    EXPECT_EQ(engine->status()["pending_purges"], 0);
    for (std::size_t i = 0; i < victims.size(); ++i) {
      if (engine->show(victims[i]->id).value("error_type", "") != "not_found") continue;
      EXPECT_EQ(pieces_in_files(path.parent_path(), pieces[i]), 0u) << "victim " << i;
    }
    engine->close();
  }
}

}  // namespace
}  // namespace vorna::server
