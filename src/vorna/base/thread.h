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

}  // namespace vorna
