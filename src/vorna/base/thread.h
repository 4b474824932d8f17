#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna {

// Names the calling thread for the OS (cut to at most 15 bytes, the kernel's
// limit, without splitting a UTF-8 character) and keeps the full name for logs.
void set_thread_name(std::string_view name);

// The full name given with set_thread_name, or "" for an unnamed thread.
std::string current_thread_name();

// The processors this process may run on (its affinity mask, which a
// container's CPU set or `taskset` narrows), at least 1. Thread pools size
// themselves by it: hardware_concurrency counts processors the process may
// be barred from.
std::size_t usable_cores();

// Raises the calling thread's nice value by `by` (to at most 19): its
// scheduling priority drops that much below the one it had, so it takes
// the cores the others leave. A nice value is set whole, so `by` is added
// to the one the thread has (a daemon started under nice keeps its own
// below it). Threads the caller starts afterwards inherit it. Raising it
// needs no privilege; where the system forbids it the thread keeps the
// priority it has. Nothing for `by` <= 0.
void lower_thread_priority(int by);

// Puts the calling thread in the idle scheduling class: it runs only on a
// core that no thread of another class wants, and a thread of the normal
// class that wakes takes its core at once. Threads the caller starts
// afterwards inherit it. A thread may enter the class without privilege
// but not leave it. False, with the thread as it was, where the system
// refuses it.
bool enter_idle_scheduling();

// Cores lent to background work that runs in the idle class: while a loan
// lives, the foreground's parallel stretches (a recall's scan, its
// reranking) size themselves by foreground_cores(), so that the background
// work keeps cores of its own beside a client that never pauses, without
// ever making a foreground thread wait for a core. Loans add up.
class CoresLent {
 public:
  explicit CoresLent(std::size_t cores) noexcept;
  ~CoresLent();
  CoresLent(const CoresLent&) = delete;
  CoresLent& operator=(const CoresLent&) = delete;

 private:
  std::size_t _cores;
};

// The usable cores less those lent now, at least 1.
std::size_t foreground_cores();

}  // namespace vorna
