// The write-ahead log a purge reads the page numbers of: any bytes either
// are refused or give pages within the frames the bytes hold, each once and
// in order, read only within the bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vorna/storage/wal_pages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto log = vorna::storage::wal_pages(size, [&](std::uint64_t offset, unsigned char* into, std::size_t count) {
    if (offset > size || count > size - offset) std::abort();
    std::memcpy(into, data + offset, count);
    return true;
  });
  if (!log) return 0;
  if (size == 0 ? log->has_header : !log->has_header) std::abort();
  if (!std::is_sorted(log->pages.begin(), log->pages.end()) ||
      std::adjacent_find(log->pages.begin(), log->pages.end()) != log->pages.end()) {
    std::abort();
  }
  if (log->has_header && log->pages.size() > (size - 32) / (24 + log->page_size)) std::abort();
  return 0;
}
