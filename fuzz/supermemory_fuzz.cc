// The supermemory export (one JSON document or JSON lines). Any bytes give
// the records or a vorna::Error; deep nesting is refused, not recursed into.
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/interchange/foreign.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = vorna::fuzz::scratch_dir() / "export.json";
  vorna::fuzz::write_file(input, vorna::fuzz::as_text(data, size));
  try {
    for (const auto& record : vorna::interchange::parse_supermemory_export(input)) {
      if (record.source_system != "supermemory") std::abort();
    }
  } catch (const vorna::Error&) {
  }
  return 0;
}
