// The deep check of a backup's export (every link against the memories the
// export holds) on any bytes: fed whole, or a piece at a time cut where the
// input says, it gives the same report, and nothing escapes it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "vorna/backup/backup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorna::fuzz::as_text(data, size);
  const std::size_t sample = size == 0 ? 5 : data[0] % 8;
  const vorna::DanglingEdgeReport whole = vorna::_dangling_edges(text, sample);
  vorna::DanglingEdgeCheck check(size == 0 ? 0 : data[size - 1], sample);
  const std::size_t step = size < 2 ? 1 : 1 + data[1] % 64;
  for (std::size_t at = 0; at < size; at += step) check.feed(text.substr(at, step));
  const vorna::DanglingEdgeReport pieces = check.finish();
  if (whole.edges != pieces.edges || whole.dangling != pieces.dangling || whole.sample != pieces.sample) std::abort();
  if (whole.dangling > whole.edges || whole.sample.size() > sample ||
      static_cast<std::int64_t>(whole.sample.size()) > whole.dangling) {
    std::abort();
  }
  return 0;
}
