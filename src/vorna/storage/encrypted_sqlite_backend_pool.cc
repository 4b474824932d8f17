// The decryption pool of the encrypted store: worker count, slicing and the per-call threads.

#include <exception>
#include <thread>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/numbers.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/base/env_compat.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {

namespace {

// Decrypts a batch of sealed rows, on the calling thread or on several short-lived threads, and
// returns one outcome per row in input order. _parallel_decrypt_rows settles the worker count,
// from its argument or else from the environment and the processors, and turns an encryption
// failure into that row's outcome. _run_decrypt_slices then cuts the rows into contiguous ranges
// and joins its threads before it returns or throws, so the references they hold stay valid.
const std::shared_ptr<spdlog::logger>& encrypted_sqlite_backend_pool_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
}

// An optionally signed run of ASCII digits, nothing else.
bool is_plain_integer(std::string_view text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

// A valid environment value wins and skips the cap, so 12 on 2 processors gives 12, while -5
// becomes 0, which means a serial run. Blank text is ignored silently, other non-integers with a
// warning. A processor count of 0 is taken as 4.
std::int64_t _decrypt_worker_count_for(unsigned processors) {
  const std::string raw = py_strip(read_env("VORNA_DECRYPT_WORKERS", std::string()).value_or(std::string()));
  if (!raw.empty()) {
    std::optional<std::int64_t> value = is_plain_integer(raw) ? parse_py_int(raw) : std::nullopt;
    if (value) return std::max<std::int64_t>(0, *value);
    encrypted_sqlite_backend_pool_logger()->warn("VORNA_DECRYPT_WORKERS={} is not an integer; falling back",
                                                 python_repr(Json(raw)));
  }
  const std::int64_t count = processors == 0 ? 4 : static_cast<std::int64_t>(processors);
  return std::min(count, detail::DEFAULT_DECRYPT_WORKERS_CAP);
}

std::int64_t _decrypt_worker_count() { return _decrypt_worker_count_for(static_cast<unsigned>(usable_cores())); }

std::vector<std::size_t> _decrypt_slice_sizes(std::size_t n, std::int64_t workers) {
  std::vector<std::size_t> sizes;
  if (n == 0 || workers < 1) return sizes;
  const auto w = static_cast<std::size_t>(workers);
  // Rounds up so that no more than w slices result: 65 rows for 8 workers give (65 + 7) / 8 = 9,
  // hence seven slices of 9 and one of 2. There can be fewer slices than workers: 9 rows for 8
  // give 2, 2, 2, 2, 1.
  const std::size_t size = (n + w - 1) / w;
  for (std::size_t start = 0; start < n; start += size) sizes.push_back(std::min(size, n - start));
  return sizes;
}

std::vector<DecryptOutcome> _run_decrypt_slices(const std::vector<SealedRow>& rows,
                                                const std::function<DecryptOutcome(const SealedRow&)>& one,
                                                std::int64_t workers, std::size_t threshold) {
  std::vector<DecryptOutcome> out;
  if (rows.empty()) return out;
  if (workers <= 1 || rows.size() < threshold) {
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(one(row));
    return out;
  }
  // Each slice fills its own range of a pre-sized vector, so the outcomes
  // keep row order without sorting and the threads share nothing else.
  out.resize(rows.size());
  const std::vector<std::size_t> sizes = _decrypt_slice_sizes(rows.size(), workers);
  std::vector<std::exception_ptr> errors(sizes.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(sizes.size());
    std::size_t start = 0;
    for (std::size_t slice = 0; slice < sizes.size(); ++slice) {
      const std::size_t begin = start;
      const std::size_t end = start + sizes[slice];
      start = end;
      try {
        // The loop's locals are captured by value because they end with each pass; the rest is
        // captured by reference and outlives the join.
        threads.emplace_back([&, slice, begin, end] {
          set_thread_name("vorna-decrypt" + std::to_string(slice));
          try {
            for (std::size_t i = begin; i < end; ++i) out[i] = one(rows[i]);
          } catch (...) {
            // An exception that left the thread function would end the process, so it is parked in
            // the slice's own slot, which needs no lock. The rest of this slice is skipped; the
            // other slices go on.
            errors[slice] = std::current_exception();
          }
        });
      } catch (...) {
        // A thread that cannot start fails the call once the others are done.
        errors[slice] = std::current_exception();
      }
    }
  }  // every thread is joined here
  // Slice order, not time, decides which error the caller gets; the others are dropped.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return out;
}

std::vector<DecryptOutcome> _parallel_decrypt_rows(const StorageEncryptionManager& enc,
                                                   const std::vector<SealedRow>& rows, std::string_view record_type,
                                                   std::optional<std::int64_t> workers, std::size_t threshold) {
  if (rows.empty()) return {};
  const std::int64_t count = workers ? *workers : _decrypt_worker_count();
  const std::string type(record_type);
  return _run_decrypt_slices(
      rows,
      [&enc, &type](const SealedRow& row) {
        DecryptOutcome outcome{row.first, std::nullopt, std::nullopt};
        try {
          outcome.opened.emplace(enc.decrypt_record(row.second, type, row.first));
        } catch (const StorageEncryptionError& error) {
          // Only this error type stays with its row; anything else reaches the pool and fails the
          // whole call.
          outcome.error.emplace(error);
        }
        return outcome;
      },
      count, threshold);
}

}  // namespace vorna::storage
