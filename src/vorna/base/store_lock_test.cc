#include "vorna/base/store_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorna {
namespace {

using testing::TempDir;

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

}  // namespace
}  // namespace vorna
