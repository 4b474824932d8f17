#include "vorna/base/handed_release.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorna {

namespace {

std::atomic<HandedRelease::HandedHook> handed_hook{nullptr};

// Closes every descriptor from `from` to `to` (both included). Only calls
// that are safe in the child of a process with threads.
void close_between(unsigned from, unsigned to) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  struct rlimit limit {};
  unsigned last = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)) - 1;
  }
  for (unsigned fd = from; fd <= std::min(to, last); ++fd) ::close(static_cast<int>(fd));
}

// The helper's life, in the grandchild: keep `file`, `hold` and `ready`
// only, say who it is, wait for the end of `hold`, close the file and go.
[[noreturn]] void run_helper(int file, int hold, int ready) {
  int keep[3] = {file, hold, ready};
  std::sort(keep, keep + 3);
  unsigned next = 0;
  for (int fd : keep) {
    if (fd > 0) close_between(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_between(next, ~0u);
  const pid_t self = ::getpid();
  while (::write(ready, &self, sizeof self) < 0 && errno == EINTR) {
  }
  ::close(ready);
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(hold, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(file);
  ::_exit(0);
}

}  // namespace

void HandedRelease::set_handed_hook_for_tests(HandedHook hook) noexcept { handed_hook.store(hook); }

HandedRelease::HandedRelease(UniqueFd fd) noexcept : _fd(std::move(fd)) {
  if (!_fd) return;
  int hold[2];
  int ready[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return;
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(hold[0]);
    ::close(hold[1]);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The go-between: starts the helper and ends at once, so the helper is
    // nobody's child here and leaves no zombie behind.
    const pid_t helper = ::_Fork();
    if (helper == 0) run_helper(_fd.get(), hold[0], ready[1]);
    ::_exit(helper < 0 ? 1 : 0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  UniqueFd hold_end(hold[1]);
  UniqueFd ready_end(ready[0]);
  if (child < 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The helper writes its id once it holds nothing else; no id means it
  // did not start (or died), and the file is then closed here.
  pid_t helper = -1;
  ssize_t n = 0;
  while ((n = ::read(ready_end.get(), &helper, sizeof helper)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof helper)) return;
  _helper = helper;
  _hold = std::move(hold_end);
  if (HandedHook hook = handed_hook.load()) hook(_helper, _fd.get());
}

HandedRelease::~HandedRelease() {
  _fd.reset();
  _hold.reset();
}

}  // namespace vorna
