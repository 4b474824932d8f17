// A forget killed at each step it takes in the store's files, in a process
// of its own: the memory is whole with no tombstone, or gone with its
// tombstone, its edges and the repair of the belief it retired, and its
// purge owed or done.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizers.h"
#include "self_spawn.h"
#include "watched_vfs.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* FORGET_KILL_STORE = "VORNA_TEST_FORGET_KILL_STORE";
constexpr const char* FORGET_KILL_AT = "VORNA_TEST_FORGET_KILL_AT";
constexpr const char* FORGET_KILL_ENCRYPTED = "VORNA_TEST_FORGET_KILL_ENCRYPTED";

constexpr const char* FORGOTTEN_TEXT = "the office moved to floor five of the north building";
constexpr const char* RETIRED_TEXT = "the office is on floor two of the north building";

// The ids of the fixture's memories, kept beside the store as "<store>.ids".
struct ForgetFixture {
  std::string forgotten;  // the memory the host forgets
  std::string retired;    // the belief it superseded, restored by the forget
  std::string neighbour;  // linked to the forgotten one by an edge
};

ForgetFixture read_fixture(const fs::path& store) {
  ForgetFixture ids;
  std::ifstream(store.string() + ".ids") >> ids.forgotten >> ids.retired >> ids.neighbour;
  return ids;
}

std::shared_ptr<StorageBoot> boot_for(const fs::path& store, bool encrypted) {
  if (encrypted) return testing::encrypted_boot(store.string());
  auto boot = std::make_shared<StorageBoot>();
  boot->backend = storage::SQLiteBackend::open(store);
  return boot;
}

class ForgetKillTest : public testing::EngineTest {};

// The host of the test below, in a process of its own: boots an engine on
// the store the environment names and forgets its memory, counting every
// write, cut and sync the store's files are asked for from the forget on;
// the one numbered VORNA_TEST_FORGET_KILL_AT (from 1) ends the process by
// SIGKILL before it is made. A forget that ends first writes its count to
// "<store>.steps". Skipped when run on its own.
TEST_F(ForgetKillTest, HostKilledAtAStepOfAForget) {
  const char* path = std::getenv(FORGET_KILL_STORE);
  if (path == nullptr) GTEST_SKIP() << "the host of ForgetKillTest.AForgetKilledAtEveryStepIsWholeOrRecorded";
  const bool encrypted = std::string(std::getenv(FORGET_KILL_ENCRYPTED)) == "1";
  const int kill_at = std::atoi(std::getenv(FORGET_KILL_AT));
  std::atomic<bool> armed{false};
  std::atomic<int> steps{0};
  vorna::testing::WatchedVfs watch([&](const vorna::testing::WatchedVfs::FileOp&) {
    if (!armed.load()) return;
    if (steps.fetch_add(1) + 1 == kill_at) ::raise(SIGKILL);
  });
  ASSERT_TRUE(watch.registered());
  const ForgetFixture ids = read_fixture(path);
  auto engine = std::make_unique<VornaEngine>(path, "mock", boot_for(path, encrypted), collaborators());
  engine->initialize();
  armed = true;
  const Json reply = engine->forget(ids.forgotten);
  armed = false;
  ASSERT_EQ(reply.value("erased_node_ids", Json::array()), Json::array({ids.forgotten})) << json_dump(reply);
  std::ofstream(std::string(path) + ".steps") << steps.load() << "\n";
  std::_Exit(0);
}

// Runs the host above on `store`, killed at step `kill_at` (0: never); its
// wait status.
int run_forget_host(const fs::path& store, bool encrypted, int kill_at, const fs::path& log) {
  const std::vector<std::string> variables = {std::string(FORGET_KILL_STORE) + "=" + store.string(),
                                              std::string(FORGET_KILL_AT) + "=" + std::to_string(kill_at),
                                              std::string(FORGET_KILL_ENCRYPTED) + "=" + (encrypted ? "1" : "0")};
  const pid_t host = vorna::testing::spawn_this_test("ForgetKillTest.HostKilledAtAStepOfAForget", variables, log);
  if (host < 0) return -1;
  int status = 0;
  if (::waitpid(host, &status, 0) != host) return -1;
  return status;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the store at `path` must hold after the host died or ended: the
// forgotten memory's row and its tombstone never both and never neither;
// with the row, its edge and the retired belief behind it as they were;
// without, no edge of it, the belief active again, and its purge owed or
// done (a purge then finds nothing of it in the files).
void expect_whole_or_recorded(const fs::path& path, bool encrypted, const ForgetFixture& ids, int& gone_count) {
  std::shared_ptr<storage::SQLiteBackend> store =
      encrypted ? storage::EncryptedSQLiteBackend::open(path, testing::unlocked_manager())
                : storage::SQLiteBackend::open(path);
  ASSERT_TRUE(store);
  const bool held = store->node_exists(ids.forgotten);
  const auto tombstones = store->load_tombstones();
  const bool recorded = std::any_of(tombstones.begin(), tombstones.end(),
                                    [&](const storage::Tombstone& t) { return t.id == ids.forgotten; });
  EXPECT_NE(held, recorded) << (held ? "the memory is held and recorded as forgotten"
                                     : "the memory is gone and no forget is recorded");
  EXPECT_TRUE(store->node_exists(ids.neighbour));
  const NodePtr retired = store->load_node(ids.retired);
  ASSERT_TRUE(retired);
  const bool linked = !store->load_edges_for_node(ids.forgotten).empty();
  if (held) {
    EXPECT_TRUE(linked) << "the edge of a memory still held is gone";
    EXPECT_EQ(retired->state, core::NodeState::HISTORICAL);
    EXPECT_EQ(retired->superseded_by.value_or(""), ids.forgotten);
    EXPECT_EQ(store->load_node(ids.forgotten)->supersedes.value_or(""), ids.retired);
  } else {
    ++gone_count;
    EXPECT_FALSE(linked) << "an edge names the forgotten memory";
    EXPECT_EQ(retired->state, core::NodeState::ACTIVE) << "the belief stays retired behind a memory that is gone";
    EXPECT_FALSE(retired->superseded_by.has_value());
    if (store->pending_purge_count() == 0 || store->purge_erased()) {
      EXPECT_EQ(store->pending_purge_count(), 0);
      // Sealed rows hide the text anyway; a plain store's files must not hold it.
      if (!encrypted) {
        for (const char* suffix : {"", "-wal"}) {
          EXPECT_EQ(file_text(path.string() + suffix).find(FORGOTTEN_TEXT), std::string::npos)
              << "the forgotten text is left in the store's file" << suffix;
        }
      }
    } else {
      ADD_FAILURE() << "the owed purge of the forgotten memory could not be done";
    }
  }
  store->close();
}

// A forget of a memory that superseded a belief and has an edge, killed at
// each write, cut and sync of the store's files it makes (the erasure's
// commit and the purge after it), plaintext and encrypted: every store it
// leaves holds the memory whole with no tombstone, or has it gone with its
// tombstone, its edge and the belief's repair, and the purge it owes done
// by the next purge.
TEST_F(ForgetKillTest, AForgetKilledAtEveryStepIsWholeOrRecorded) {
  if (std::getenv(FORGET_KILL_STORE) != nullptr) GTEST_SKIP();
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    const fs::path original = _dir / (encrypted ? "encrypted" : "plain") / "vorna.db";
    fs::create_directories(original.parent_path());
    ForgetFixture ids;
    {
      auto engine = std::make_unique<VornaEngine>(original.string(), "mock", boot_for(original, encrypted),
                                                  collaborators());
      const NodePtr retired = add_memory(*engine, RETIRED_TEXT);
      const NodePtr forgotten = add_memory(*engine, FORGOTTEN_TEXT);
      const NodePtr neighbour = add_memory(*engine, "the canteen is on the ground floor");
      for (int i = 0; i < 20; ++i) add_memory(*engine, "another memory of the building, number " + std::to_string(i));
      add_edge(*engine, forgotten->id, neighbour->id);
      {
        std::lock_guard guard(engine->graph().access_mutex());
        ASSERT_TRUE(engine->graph().supersede(retired->id, forgotten->id));
        ASSERT_TRUE(engine->storage()->save_node(retired));
        ASSERT_TRUE(engine->storage()->save_node(forgotten));
      }
      ids = {forgotten->id, retired->id, neighbour->id};
      engine->close();
    }
    std::ofstream(original.string() + ".ids") << ids.forgotten << " " << ids.retired << " " << ids.neighbour << "\n";
    const auto copy_of_original = [&](const fs::path& to) {
      fs::create_directories(to.parent_path());
      for (const auto& entry : fs::directory_iterator(original.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("vorna.db")) {
          fs::copy_file(entry.path(), to.parent_path() / (to.filename().string() + name.substr(8)));
        }
      }
    };

    // A forget that runs to its end tells how many steps it takes.
    const fs::path whole = _dir / "whole" / "vorna.db";
    copy_of_original(whole);
    const int status = run_forget_host(whole, encrypted, 0, _dir / "whole.log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(_dir / "whole.log");
    int steps = 0;
    std::ifstream(whole.string() + ".steps") >> steps;
    ASSERT_GE(steps, 4) << "the forget must take steps to be killed at";
    int gone = 0;
    expect_whole_or_recorded(whole, encrypted, ids, gone);
    ASSERT_EQ(gone, 1);
    fs::remove_all(whole.parent_path());

    gone = 0;
    for (int kill_at = 1; kill_at <= steps; ++kill_at) {
      SCOPED_TRACE("killed at step " + std::to_string(kill_at) + " of " + std::to_string(steps));
      const fs::path path = _dir / ("killed-" + std::to_string(kill_at)) / "vorna.db";
      const fs::path log = _dir / ("killed-" + std::to_string(kill_at) + ".log");
      copy_of_original(path);
      const int killed = run_forget_host(path, encrypted, kill_at, log);
      // A step the forget took in one run may be left out in another (a
      // background write of the engine's): a host that ended is whole too.
      ASSERT_TRUE((WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) || (WIFEXITED(killed) && WEXITSTATUS(killed) == 0))
          << file_text(log);
      expect_whole_or_recorded(path, encrypted, ids, gone);
      fs::remove_all(path.parent_path());
      fs::remove(log);
      if (::testing::Test::HasFailure()) return;
    }
    // Killed before its commit, the memory was kept; after it, it was gone.
    EXPECT_GT(gone, 0);
    EXPECT_LT(gone, steps);
  }
}

}  // namespace
}  // namespace vorna::server
