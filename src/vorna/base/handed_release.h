#pragma once

#include <sys/types.h>

#include "vorna/base/fd.h"

namespace vorna {

// Hands the last reference to a thrown-away file to a short-lived helper
// process, so that the kernel's freeing of the file's blocks (a second and
// more for a few GB on some disks) is not paid by the process that throws
// it away. Made for a file no name reaches any more (an unnamed staging
// file, or one whose names were removed): it is freed once the last
// descriptor of it is closed, and this moves that close elsewhere.
//
// The constructor starts the helper (a grandchild, so that no zombie is
// left) and waits until it has closed every descriptor it inherited but
// the handed one and its own pipe, so that it keeps no other file, lock
// or name of this process alive. The helper then waits until this object
// is gone (or this process is), closes the handed file and exits; it
// writes nothing, and holds nothing but what the fork copies. The caller
// keeps this object until it has closed every other descriptor of the
// file it holds (a database connection's, say): the destructor closes
// this process's copy and lets the helper go. Where no helper can be
// started, the descriptor is closed by the destructor, as without one.
// Owned by one thread; not thread-safe.
class HandedRelease {
 public:
  explicit HandedRelease(UniqueFd fd) noexcept;
  ~HandedRelease();
  HandedRelease(const HandedRelease&) = delete;
  HandedRelease& operator=(const HandedRelease&) = delete;

  // The helper's process id; -1 when none could be started.
  pid_t helper() const noexcept { return _helper; }

  // For tests: called in this process once a helper holds `fd` (its pid
  // and this process's copy), before anything else of the file is closed.
  using HandedHook = void (*)(pid_t helper, int fd);
  static void set_handed_hook_for_tests(HandedHook hook) noexcept;

 private:
  UniqueFd _fd;
  UniqueFd _hold;  // the helper leaves once this pipe's end is closed
  pid_t _helper = -1;
};

}  // namespace vorna
