#include "vorna/base/handed_release.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "handed_files.h"
#include "temp_dir.h"
#include "vorna/base/fd.h"

namespace vorna {
namespace {

using testing::ended;
using testing::files_held_by;
using testing::holds_file_of;
using testing::TempDir;
using testing::watch_end_of;

// A file without a name with `bytes` written into it.
UniqueFd unnamed_file(const TempDir& dir, std::size_t bytes) {
  UniqueFd fd(::open(dir.path().c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd) {
    const std::string name = (dir / "f").string();
    fd.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ::unlink(name.c_str());
  }
  const std::string text(bytes, 'x');
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return fd;
}

TEST(HandedReleaseTest, TheHelperHoldsTheFileAloneUntilTheReleaseIsGoneAndThenEnds) {
  TempDir dir;
  UniqueFd file = unnamed_file(dir, 1 << 20);
  // Others of this process's descriptors, which the helper must not keep:
  // a lock's, a pipe another process reads to its end.
  UniqueFd other(::open((dir / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  const int file_fd = file.get();
  UniqueFd watch;
  {
    HandedRelease release(std::move(file));
    ASSERT_GT(release.helper(), 0);
    watch.reset(watch_end_of(release.helper()));
    ASSERT_TRUE(watch);
    EXPECT_TRUE(holds_file_of(release.helper(), file_fd));
    EXPECT_FALSE(holds_file_of(release.helper(), other.get()));
    EXPECT_FALSE(holds_file_of(release.helper(), write_end.get()));
    // The file and the pipe it waits on, nothing else.
    EXPECT_EQ(files_held_by(release.helper()).size(), 2u);
    // Still there while the release lives.
    EXPECT_FALSE(ended(watch.get(), 0));
  }
  EXPECT_TRUE(ended(watch.get()));
  // The pipe's only writer is this process: its reader sees the end.
  write_end.reset();
  char byte;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
}

TEST(HandedReleaseTest, TheHelperEndsWhenTheProcessThatHandedTheFileIsKilled) {
  enum class Killed { THE_OWNER, THE_HELPER };
  for (Killed killed : {Killed::THE_OWNER, Killed::THE_HELPER}) {
    SCOPED_TRACE(killed == Killed::THE_OWNER ? "owner killed" : "helper killed");
    TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      ::close(report[0]);
      HandedRelease release(unnamed_file(dir, 1 << 16));
      const pid_t helper = release.helper();
      (void)!::write(report[1], &helper, sizeof helper);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t helper = -1;
    ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
    ::close(report[0]);
    ASSERT_GT(helper, 0);
    UniqueFd watch(watch_end_of(helper));
    ASSERT_TRUE(watch);
    ::kill(killed == Killed::THE_OWNER ? owner : helper, SIGKILL);
    if (killed == Killed::THE_HELPER) {
      EXPECT_TRUE(ended(watch.get()));
      ::kill(owner, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(ended(watch.get()));
    // The file had no name: nothing is left in the folder either way.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace vorna
