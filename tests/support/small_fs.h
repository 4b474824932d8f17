#pragma once

// A small file system of its own (a tmpfs of a few pages, or an ext4 of
// 1 KB blocks in a file), mounted for one test, so that a write there meets
// a full disk as a user's would. Mounting needs the right to mount (and for
// the ext4, mkfs.ext4 and a loop device): where the test runs without them,
// the fixture says so and the test skips.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace vorna::testing {

// A fresh directory with a file system mounted on it for one test, unmounted
// (lazily, so a file still open does not keep it) when it goes. Where the
// mount could not be made, path() is empty and unavailable() says why.
class TestMount {
 public:
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  const std::filesystem::path& path() const { return _path; }
  const std::optional<std::string>& unavailable() const { return _unavailable; }

 protected:
  TestMount() = default;
  ~TestMount();

  TempDir _dir;
  std::filesystem::path _path;
  std::optional<std::string> _unavailable;
};

class SmallFs : public TestMount {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages by the kernel).
  explicit SmallFs(std::size_t bytes);

  // Writes a filler file until the file system refuses a byte more.
  void fill() const;
};

// An ext4 of `bytes` with blocks of 1 KB (what mkfs.ext4 makes on a small
// volume), none of them reserved, built in a file and loop-mounted (the
// loop device goes with the last user). Smaller blocks than the memory's
// pages: a file grown by one byte per page keeps holes that a full disk
// cannot fill.
class SmallBlockFs : public TestMount {
 public:
  explicit SmallBlockFs(std::size_t bytes);

  // Writes a filler file until the file system refuses a byte more.
  void fill() const;
};

// A read-only view of a folder: the folder bind-mounted read-only, so that
// nothing can be made, written or locked for writing there, whoever the
// test runs as (mode bits do not stop root).
class ReadOnlyView : public TestMount {
 public:
  explicit ReadOnlyView(const std::filesystem::path& folder);
};

}  // namespace vorna::testing
