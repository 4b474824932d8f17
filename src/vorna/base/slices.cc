/*
 * Splits the range [0, n) into contiguous pieces and runs a callback over them on several threads,
 * returning once these are joined. One way fixes a piece per thread up front; the other lets
 * threads claim small chunks from a shared atomic counter until none are left. In both, exceptions
 * are caught inside the threads and rethrown on the calling thread after the joins, since one
 * escaping a thread would end the process.
 */
#include "vorna/base/slices.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vorna/base/thread.h"

namespace vorna {

void run_in_slices(std::size_t n, std::size_t workers, std::size_t min_per_slice, std::string_view name,
                   const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (n == 0) return;
  std::size_t slices = std::max<std::size_t>(1, std::min(workers, n / std::max<std::size_t>(1, min_per_slice)));
  if (slices <= 1) {
    body(0, n);
    return;
  }
  const std::size_t size = (n + slices - 1) / slices;
  // Rounding the size up can leave fewer slices than planned, so they are counted again. With n =
  // 5 and 4 workers the size is 2 and 3 slices remain; a fourth would begin at 6, past the end.
  slices = (n + size - 1) / size;
  // Each thread writes only its own entry, so no lock is needed; the joins make the entries
  // visible to the loop below, which rethrows the lowest-numbered slice's error, not the earliest.
  std::vector<std::exception_ptr> errors(slices);
  {
    std::vector<std::jthread> threads;
    threads.reserve(slices);
    for (std::size_t slice = 0; slice < slices; ++slice) {
      const std::size_t begin = slice * size;
      const std::size_t end = std::min(n, begin + size);
      try {
        threads.emplace_back([&, slice, begin, end] {
          set_thread_name(std::string(name) + std::to_string(slice));
          try {
            body(begin, end);
          } catch (...) {
            errors[slice] = std::current_exception();
          }
        });
      } catch (...) {
        errors[slice] = std::current_exception();
      }
    }
  }  // every thread is joined here
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void run_in_chunks(std::size_t n, std::size_t workers, std::size_t chunk, std::string_view name,
                   const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(1, chunk);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const std::size_t threads = std::max<std::size_t>(1, std::min(workers, chunks));
  if (threads <= 1) {
    for (std::size_t at = 0; at < chunks; ++at) body(at * chunk, std::min(n, (at + 1) * chunk));
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  auto drain = [&] {
    try {
      // fetch_add hands each chunk number to one thread. The flag is read after claiming, so a
      // chunk claimed after a failure is dropped, while those already running finish.
      for (std::size_t at = next.fetch_add(1); at < chunks && !failed.load(std::memory_order_relaxed);
           at = next.fetch_add(1)) {
        body(at * chunk, std::min(n, (at + 1) * chunk));
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      const std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    // Counting starts at 1 because the calling thread drains too, which completes the work even if
    // no helper starts.
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([&, t] {
          set_thread_name(std::string(name) + std::to_string(t));
          drain();
        });
      } catch (const std::system_error&) {
        break;  // the threads already going, this one among them, take the rest
      }
    }
    drain();
  }  // every helper is joined here
  if (error) std::rethrow_exception(error);
}

std::size_t default_slice_workers() { return std::clamp<std::size_t>(usable_cores(), 1, 8); }

std::size_t all_core_slice_workers() { return usable_cores(); }

}  // namespace vorna
