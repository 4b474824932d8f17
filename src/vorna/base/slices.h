#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorna/base/thread.h"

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

// Items [0, n) sorted into `runs` groups: each run's items in item order,
// runs one after another. An item goes into each run that runs_of(item,
// add) names by calling add(run), at most once for each run. The items are
// counted and then placed in chunks that up to `workers` threads take as
// they come free (named `name` and a number); runs_of must be safe to call
// from several threads at once. Item numbers must fit 32 bits.
struct RunSort {
  std::vector<std::size_t> begin;          // runs + 1 entries: where each run's items start
  std::unique_ptr<std::uint32_t[]> items;  // begin[runs] items
};

template <class RunsOf>
RunSort sort_into_runs(std::size_t n, std::size_t runs, std::size_t workers, std::string_view name,
                       RunsOf&& runs_of) {
  // Each chunk counts its items per run, then places them from where the
  // chunks before it end in each run.
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  const std::size_t chunks = (n + CHUNK - 1) / CHUNK;
  auto chunk_end = [n](std::size_t c) { return std::min(n, (c + 1) * CHUNK); };
  std::vector<std::size_t> placed(chunks * runs, 0);  // per chunk and run: a count, then a start
  run_in_chunks(chunks, workers, 1, name, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t* counts = placed.data() + c * runs;
      for (std::size_t at = c * CHUNK; at < chunk_end(c); ++at) {
        runs_of(at, [counts](std::size_t run) { ++counts[run]; });
      }
    }
  });
  RunSort out;
  out.begin.assign(runs + 1, 0);
  for (std::size_t run = 0, next = 0; run < runs; ++run) {
    out.begin[run] = next;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t count = placed[c * runs + run];
      placed[c * runs + run] = next;
      next += count;
    }
    out.begin[run + 1] = next;
  }
  out.items = std::make_unique_for_overwrite<std::uint32_t[]>(out.begin[runs]);
  std::uint32_t* items = out.items.get();
  run_in_chunks(chunks, workers, 1, name, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t* place = placed.data() + c * runs;
      for (std::size_t at = c * CHUNK; at < chunk_end(c); ++at) {
        runs_of(at, [place, items, at](std::size_t run) { items[place[run]++] = static_cast<std::uint32_t>(at); });
      }
    }
  });
  return out;
}

// Runs `work` on a thread of its own named `name`, or here when no thread
// can be had. The answer's destruction waits for the thread; get() rethrows
// what `work` let out. `work` must outlive the answer.
template <class Work>
std::future<void> run_beside(const char* name, Work& work) {
  try {
    return std::async(std::launch::async, [name, &work] {
      set_thread_name(name);
      work();
    });
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

// The threads a read-heavy step splits its rows over: the processors this
// process may run on, at most 8.
std::size_t default_slice_workers();

// The threads for a read that runs last of several and has the cores to
// itself once the others end: every processor this process may run on.
std::size_t all_core_slice_workers();

}  // namespace vorna
