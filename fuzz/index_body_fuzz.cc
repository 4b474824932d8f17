// The boot's fast reader of a stored node body's index fields against the
// full reading: whatever body the fast reader accepts, with or without a
// content member, must parse as JSON and give the same index fields as
// harvest_index_fields of the parsed map.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/storage/index_body.h"
#include "vorna/storage/protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vorna::fuzz::as_text(data, size);
  for (const auto content : {vorna::storage::ContentMember::REFUSED, vorna::storage::ContentMember::READ}) {
    const auto fast = vorna::storage::read_index_fields(body, content);
    if (!fast) continue;
    vorna::storage::HarvestedIndexFields full;
    try {
      full = vorna::storage::harvest_index_fields(vorna::json_parse(body));
    } catch (const vorna::Error&) {
      std::abort();
    }
    if (!(*fast == full)) std::abort();
  }
  return 0;
}
