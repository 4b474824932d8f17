// The export reader on bytes in memory, gzip included: any bytes give a
// verified export or a vorna::Error, and inflating never holds more than
// the limit a file of that size allows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/base/gzip.h"
#include "vorna/interchange/export_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(vorna::fuzz::as_text(data, size));
  try {
    const std::string inflated = vorna::gzip_decompress(bytes);
    if (inflated.size() > vorna::gzip_inflate_limit(bytes.size())) std::abort();
  } catch (const vorna::Error&) {
  }
  try {
    (void)vorna::_verify_export_bytes(bytes, "fuzz.jsonl");
  } catch (const vorna::Error&) {
  }
  return 0;
}
