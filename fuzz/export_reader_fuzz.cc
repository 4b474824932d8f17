// The export reader on bytes in memory, gzip included: any bytes give a
// verified export or a vorna::Error, and inflating never holds more than
// the limit a file of that size allows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
  // The inflater that takes a stream in pieces (a backup's payload as it is
  // opened) gives what the whole-stream inflation gives, or refuses alike.
  std::string whole;
  std::string whole_refusal;
  try {
    whole = vorna::gzip_decompress(bytes);
    if (whole.size() > vorna::gzip_inflate_limit(bytes.size())) std::abort();
  } catch (const vorna::Error& error) {
    whole_refusal = error.what();
  }
  std::string pieces;
  std::string pieces_refusal;
  try {
    vorna::GzipInflater inflater(vorna::gzip_inflate_limit(bytes.size()),
                                 [&pieces](std::string_view piece) { pieces.append(piece); });
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    inflater.feed(std::string_view(bytes).substr(0, cut));
    inflater.feed(std::string_view(bytes).substr(cut));
    inflater.finish();
  } catch (const vorna::Error& error) {
    pieces_refusal = error.what();
  }
  if (pieces_refusal != whole_refusal || (whole_refusal.empty() && pieces != whole)) std::abort();
  try {
    (void)vorna::_verify_export_bytes(bytes, "fuzz.jsonl");
  } catch (const vorna::Error&) {
  }
  return 0;
}
