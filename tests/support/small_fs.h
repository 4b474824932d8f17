#pragma once

// A small file system of its own (a tmpfs of a few pages), mounted for one
// test, so that a write there meets a full disk as a user's would. Mounting
// needs the right to mount: where the test runs without it, the fixture says
// so and the test skips.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace vorna::testing {

class SmallFs {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages by the kernel) on a
  // fresh directory. When it cannot be mounted, path() is empty and
  // unavailable() says why.
  explicit SmallFs(std::size_t bytes);
  // Unmounts (lazily, so a file still open does not keep it).
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  const std::filesystem::path& path() const { return _path; }
  const std::optional<std::string>& unavailable() const { return _unavailable; }

  // Writes a filler file until the file system refuses a byte more.
  void fill() const;

 private:
  TempDir _dir;
  std::filesystem::path _path;
  std::optional<std::string> _unavailable;
};

}  // namespace vorna::testing
