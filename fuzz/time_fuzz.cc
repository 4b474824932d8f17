// The ISO-8601 time reader: any text gives a time or nothing, and every
// time it gives is written by each formatter as text it reads back to the
// same instant.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = vorna::parse_iso(vorna::fuzz::as_text(data, size));
  if (!t) return 0;
  for (const std::string& text : {vorna::format_iso(*t), vorna::format_iso_blank(*t), vorna::format_iso_z(*t)}) {
    if (vorna::parse_iso(text) != t) std::abort();
  }
  return 0;
}
