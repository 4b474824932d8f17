// The export file reader: any bytes, gzip or plain, either read as a
// verified export or give a vorna::Error (an export refusal, a damaged gzip
// stream, text that is not UTF-8, a line that is not an object); nothing
// else escapes. A verified export holds only objects. The look at the first
// bytes answers nothing or one sentence naming the file.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/interchange/export_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vorna::fuzz::scratch_dir() / "memories.jsonl";
  vorna::fuzz::write_file(path, vorna::fuzz::as_text(data, size));
  // What the first bytes tell is one sentence naming the file.
  if (const auto problem = vorna::export_file_kind_problem(path.string())) {
    if (!problem->starts_with(path.string() + " is ") || !problem->ends_with(".")) std::abort();
  }
  try {
    const vorna::VerifiedExport read = vorna::_read_and_verify(path.string());
    if (!read.header.is_object()) std::abort();
    for (const auto* part : {&read.nodes, &read.edges, &read.tombstones}) {
      for (const auto& record : *part) {
        if (!record.is_object()) std::abort();
      }
    }
  } catch (const vorna::Error&) {
  }
  return 0;
}
