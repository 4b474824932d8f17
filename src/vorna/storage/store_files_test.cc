// The files a store owns, and the sweep of what a killed import left
// staged beside it.

#include "vorna/storage/store_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"
#include "vorna/base/store_lock.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;

constexpr const char* kStagingSuffixes[] = {".import-tmp", ".import-tmp-wal", ".import-tmp-shm",
                                            ".import-tmp-journal", ".import-tmp.cold"};

fs::path with(const fs::path& path, const std::string& suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

class StoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(db().parent_path());
    SQLiteBackend::open(db())->close();
  }
  fs::path db() const { return _dir / "db" / "vorna_memory.db"; }
  void stage_all() const {
    for (const char* suffix : kStagingSuffixes) vorna::testing::write_file(with(db(), suffix), "sealed rows");
  }
  int staged_left() const {
    int left = 0;
    for (const char* suffix : kStagingSuffixes) left += fs::exists(with(db(), suffix)) ? 1 : 0;
    return left;
  }

  TempDir _dir;
};

TEST_F(StoreFilesTest, AnImportsStagedStoreIsOneOfTheStoresFiles) {
  stage_all();
  for (const char* suffix : kStagingSuffixes) {
    SCOPED_TRACE(suffix);
    EXPECT_TRUE(names_store_file(with(db(), suffix), db()));
    EXPECT_EQ(store_owning_side_file(with(db(), suffix)), db());
  }
  // The sidecar a data-key rotation re-sealed and its log are the store's too.
  for (const char* suffix : {".cold-rekeyed", ".cold-rekeyed-journal"}) {
    SCOPED_TRACE(suffix);
    vorna::testing::write_file(with(db(), suffix), "sealed rows");
    EXPECT_TRUE(names_store_file(with(db(), suffix), db()));
    EXPECT_EQ(store_owning_side_file(with(db(), suffix)), db());
  }
  EXPECT_FALSE(names_store_file(with(db(), ".import-tmp2"), db()));
  EXPECT_EQ(store_owning_side_file(with(db(), ".import-tmp2")), std::nullopt);
  EXPECT_EQ(import_staging_path(db()), with(db(), ".import-tmp"));
}

TEST_F(StoreFilesTest, ADeadImportsStagingIsSweptUnderTheLockAndALiveOnesIsKept) {
  const std::string store_before = vorna::testing::read_file(db());
  stage_all();
  {
    // A running import (or a daemon) holds the store's lock: its staging stays.
    StoreLock live = StoreLock::acquire(db());
    EXPECT_FALSE(sweep_dead_import_staging(db(), /*lock_held=*/false));
    EXPECT_EQ(staged_left(), 5);
  }
  EXPECT_TRUE(sweep_dead_import_staging(db(), /*lock_held=*/false));
  EXPECT_EQ(staged_left(), 0);
  EXPECT_FALSE(sweep_dead_import_staging(db(), /*lock_held=*/false));  // nothing left to sweep
  // A caller that holds the lock itself sweeps under it.
  stage_all();
  {
    StoreLock mine = StoreLock::acquire(db());
    EXPECT_TRUE(sweep_dead_import_staging(db(), /*lock_held=*/true));
  }
  EXPECT_EQ(staged_left(), 0);
  EXPECT_EQ(vorna::testing::read_file(db()), store_before);
  EXPECT_FALSE(StoreLock::is_held(db()));
}

}  // namespace
}  // namespace vorna::storage
