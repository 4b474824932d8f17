#include "vorna/base/store_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Whether a forked child is refused the lock of `store`.
bool refused_in_another_process(const fs::path& store) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      StoreLock::acquire(store);
      ::_exit(1);
    } catch (const StoreLockedError&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StoreLockTest, OneHolderAtATimeAndTheRefusalNamesIt) {
  TempDir dir;
  const auto store = dir / "db" / "vorna_memory.db";
  {
    StoreLock held = StoreLock::acquire(store);
    try {
      StoreLock::acquire(store);
      FAIL() << "locked twice";
    } catch (const StoreLockedError& error) {
      EXPECT_EQ(error.holder_pid(), static_cast<long>(::getpid()));
      EXPECT_EQ(std::string(error.what()).rfind(store.string() + " is in use by process ", 0), 0u);
    }
    // Another process is refused as well, and a child never inherits it.
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        StoreLock::acquire(store);
        ::_exit(1);
      } catch (const StoreLockedError&) {
        ::_exit(0);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_NO_THROW(StoreLock::acquire(store));  // released with its holder
}

TEST(StoreLockTest, DeletingThePidFileDoesNotOpenTheStore) {
  TempDir dir;
  const auto store = dir / "vorna_memory.db";
  testing::write_file(store, "not empty");
  StoreLock held = StoreLock::acquire(store);
  ASSERT_TRUE(fs::remove(StoreLock::lock_path(store)));
  EXPECT_TRUE(StoreLock::is_held(store));
  EXPECT_TRUE(refused_in_another_process(store));
  try {
    StoreLock::acquire(store);
    FAIL() << "locked twice";
  } catch (const StoreLockedError& error) {
    EXPECT_FALSE(error.holder_pid().has_value());
    EXPECT_EQ(std::string(error.what()).rfind(store.string() + " is in use by another process", 0), 0u);
  }
}

TEST(StoreLockTest, ReleaseRemovesOnlyAnEmptyStoreItMade) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the store file's content before the lock, or none
    bool written_while_held;
    bool kept;
  };
  const Case cases[] = {
      {"made by the lock, left empty", std::nullopt, false, false},
      {"made by the lock, then written", std::nullopt, true, true},
      {"an empty file that was there", std::string(), false, true},
      {"a store that was there", std::string("rows"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto store = dir / "vorna_memory.db";
    if (c.before) testing::write_file(store, *c.before);
    {
      StoreLock held = StoreLock::acquire(store);
      EXPECT_TRUE(fs::exists(store));
      if (c.written_while_held) testing::write_file(store, "rows");
    }
    EXPECT_EQ(fs::exists(store), c.kept);
    EXPECT_FALSE(StoreLock::is_held(store));
    if (c.kept) {
      EXPECT_EQ(testing::read_file(store), c.written_while_held ? "rows" : c.before.value_or("rows"));
    }
  }
}

// The folders a lock made for a store it leaves empty go with it, innermost
// first; a folder that was there, or that something else was put in while
// the lock was held, stays (and so do those around it).
TEST(StoreLockTest, ReleaseRemovesTheFoldersItMadeForAnEmptyStore) {
  struct Case {
    const char* name;
    std::vector<std::string> there_before;  // folders under the test's, made first
    std::string put_while_held;             // a file made while held ("" for none)
    bool store_written;
    std::vector<std::string> left;  // folders under the test's afterwards
  };
  const Case cases[] = {
      {"all made, store left empty", {}, "", false, {}},
      {"the data folder was there", {"data"}, "", false, {"data"}},
      {"all made, the store written", {}, "", true, {"data", "data/db"}},
      {"a file put beside the store", {}, "data/db/other", false, {"data", "data/db"}},
      {"a file put in the data folder", {}, "data/runtime.log", false, {"data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& folder : c.there_before) fs::create_directories(dir / folder);
    const fs::path store = dir / "data" / "db" / "vorna_memory.db";
    {
      StoreLock held = StoreLock::acquire(store);
      ASSERT_TRUE(fs::exists(store));
      if (!c.put_while_held.empty()) testing::write_file(dir / c.put_while_held, "x");
      if (c.store_written) testing::write_file(store, "rows");
    }
    std::vector<std::string> left;
    for (const char* folder : {"data", "data/db"}) {
      if (fs::exists(dir / folder)) left.emplace_back(folder);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(fs::exists(store), c.store_written);
  }
}

}  // namespace
}  // namespace vorna
