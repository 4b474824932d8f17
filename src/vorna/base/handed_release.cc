#include "vorna/base/handed_release.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorna {

namespace {

std::atomic<HandedRelease::HandedHook> handed_hook{nullptr};

// The calls the helper makes, looked up in this process before the fork:
// a call the helper made first through the lazily bound table would have
// the dynamic linker look it up there, in memory the helper may not have.
struct HelperCalls {
  decltype(&::_Fork) fork_now = &::_Fork;
  decltype(&::_exit) exit_now = &::_exit;
  decltype(&::close_range) close_range = &::close_range;
  decltype(&::close) close = &::close;
  decltype(&::read) read = &::read;
  decltype(&::write) write = &::write;
  decltype(&::getpid) getpid = &::getpid;
  decltype(&::getrlimit) getrlimit = &::getrlimit;
  decltype(&::setrlimit) setrlimit = &::setrlimit;
  decltype(&::sigprocmask) sigprocmask = &::sigprocmask;
  int* error = &errno;
  sigset_t every_signal{};
};

// What the go-between and the helper do first: no signal of the terminal's
// (a second ^C) runs this process's handlers in them, and a fault in them
// dumps no copy of this process's memory (by the limit, which a dump to a
// program honours too; not by leaving them undumpable, which would hide
// their descriptors from their own user).
void shut_in(const HelperCalls& calls) {
  const struct rlimit no_core {0, 0};
  calls.setrlimit(RLIMIT_CORE, &no_core);
  calls.sigprocmask(SIG_SETMASK, &calls.every_signal, nullptr);
}

// Closes every descriptor from `from` to `to` (both included). Only calls
// that are safe in the child of a process with threads.
void close_between(const HelperCalls& calls, unsigned from, unsigned to) {
  if (from > to) return;
  if (calls.close_range(from, to, 0) == 0) return;
  struct rlimit limit {};
  unsigned last = 65535;
  if (calls.getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)) - 1;
  }
  for (unsigned fd = from; fd <= std::min(to, last); ++fd) calls.close(static_cast<int>(fd));
}

// The helper's life, in the grandchild: keep `file`, `hold` and `ready`
// only, say who it is, wait for the end of `hold`, close the file and go.
[[noreturn]] void run_helper(const HelperCalls& calls, int file, int hold, int ready) {
  shut_in(calls);
  int keep[3] = {file, hold, ready};
  std::sort(keep, keep + 3);
  unsigned next = 0;
  for (int fd : keep) {
    if (fd > 0) close_between(calls, next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_between(calls, next, ~0u);
  const pid_t self = calls.getpid();
  while (calls.write(ready, &self, sizeof self) < 0 && *calls.error == EINTR) {
  }
  calls.close(ready);
  char byte = 0;
  for (;;) {
    const ssize_t n = calls.read(hold, &byte, 1);
    if (n == 0 || (n < 0 && *calls.error != EINTR)) break;
  }
  calls.close(file);
  calls.exit_now(0);
  __builtin_unreachable();
}

// A sanitizer's runtime keeps its own state in anonymous memory, which the
// helper's instrumented code reads: under one the helper keeps all of it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The private writable memory of this process that the helper has no use
// for: every such anonymous mapping but the ones holding this thread's
// stack and its thread block. Left out of the helper's copy, they cost the
// fork no page tables, and this process's writes to them after the fork
// (freeing a store's page cache, say) no copy of each page the helper
// still shares. Empty where the map cannot be read.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> memory_the_helper_leaves_out() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return ranges;
  int on_stack = 0;
  const auto stack = reinterpret_cast<std::uintptr_t>(&on_stack);
  const auto thread = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
  std::uintptr_t after_a_file = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 1;
    int name_at = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu %n", &from, &to, perms, &offset, &major,
                    &minor, &inode, &name_at) < 7) {
      continue;
    }
    const char* name = line + name_at;
    const bool anonymous = inode == 0 && (*name == '\n' || *name == '\0' || std::strncmp(name, "[heap]", 6) == 0);
    // An anonymous mapping right behind a file's is that file's zeroed
    // data (a library's): the calls the helper makes read it.
    const bool data_of_a_file = from == after_a_file;
    after_a_file = inode != 0 ? to : 0;
    if (!anonymous || data_of_a_file || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    if ((stack >= from && stack < to) || (thread >= from && thread < to)) continue;
    ranges.emplace_back(from, to);
  }
  std::fclose(maps);
  return ranges;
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
  // Without the parent's fork handlers: the child calls nothing but the
  // system, and must not touch the memory left out of it.
  const auto left_out = kSanitized ? decltype(memory_the_helper_leaves_out()){} : memory_the_helper_leaves_out();
  for (const auto& [from, to] : left_out) {
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTFORK);
  }
  HelperCalls calls;
  sigfillset(&calls.every_signal);
  // The compiler may not turn the calls through the table back into direct
  // ones, bound lazily.
  asm volatile("" : : "r"(&calls) : "memory");
  const int file = _fd.get();
  const pid_t child = kSanitized ? ::fork() : calls.fork_now();
  if (child != 0) {
    for (const auto& [from, to] : left_out) {
      (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DOFORK);
    }
  }
  if (child == 0) {
    // The go-between: starts the helper and ends at once, so the helper is
    // nobody's child here and leaves no zombie behind.
    shut_in(calls);
    const pid_t helper = calls.fork_now();
    if (helper == 0) run_helper(calls, file, hold[0], ready[1]);
    calls.exit_now(helper < 0 ? 1 : 0);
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
  // It closes its end of the pipe once it has said who it is: the end of
  // the pipe says that it holds nothing else any more.
  char rest = 0;
  while ((n = ::read(ready_end.get(), &rest, 1)) != 0 && (n > 0 || errno == EINTR)) {
  }
  _helper = helper;
  _hold = std::move(hold_end);
  if (HandedHook hook = handed_hook.load()) hook(_helper, _fd.get());
}

HandedRelease::~HandedRelease() {
  _fd.reset();
  _hold.reset();
}

}  // namespace vorna
