#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vorna {

// Runs body(begin, end) over [0, n) cut into contiguous slices, one thread
// per slice (named `name` and the slice number), and returns when all are
// joined. At most `workers` slices, each of at least `min_per_slice` items;
// with a single slice the body runs on the calling thread. The first error
// of a slice (or of starting a thread) is rethrown once every thread is
// joined. The body must keep its slices independent of each other.
void run_in_slices(std::size_t n, std::size_t workers, std::size_t min_per_slice, std::string_view name,
                   const std::function<void(std::size_t begin, std::size_t end)>& body);

// Runs body(begin, end) over [0, n) cut into contiguous chunks of `chunk`
// items (the last may be shorter), which up to `workers` threads (the
// calling one among them, the others named `name` and a number) take in
// order as each comes free, and returns when all are joined. For steps
// whose items cost unevenly or whose threads run at uneven speeds: no
// thread waits on a slice cut too large for it. A thread that cannot be
// started leaves its chunks to the others. After a chunk's error no
// further chunk is begun; the first error is rethrown once every thread is
// joined. The body must keep its chunks independent of each other.
void run_in_chunks(std::size_t n, std::size_t workers, std::size_t chunk, std::string_view name,
                   const std::function<void(std::size_t begin, std::size_t end)>& body);

// The threads a read-heavy step splits its rows over: the processors, at most 8.
std::size_t default_slice_workers();

// The threads for a read that runs last of several and has the cores to
// itself once the others end: every processor this process may run on.
std::size_t all_core_slice_workers();

}  // namespace vorna
