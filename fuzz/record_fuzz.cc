// Records rebuilt from outside maps: a node or edge map gives a record or
// a vorna::Error, strict or lenient, and a record that was built reads back
// from its own map to the same map.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"

namespace {

template <class Read>
void round_trip(const vorna::Json& data, bool lenient, Read read) {
  decltype(read(data, vorna::core::ReadOptions{})) record;
  try {
    record = read(data, vorna::core::ReadOptions{.lenient = lenient});
  } catch (const vorna::Error&) {
    return;
  }
  // What a record writes, the store reads back (leniently, as it does).
  const vorna::Json map = record->to_dict();
  const auto again = read(map, vorna::core::ReadOptions{.lenient = true});
  if (vorna::json_dump(again->to_dict()) != vorna::json_dump(map)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorna::Json map;
  try {
    map = vorna::json_parse(vorna::fuzz::as_text(data, size));
  } catch (const vorna::JsonError&) {
    return 0;
  }
  for (bool lenient : {false, true}) {
    round_trip(map, lenient, [](const vorna::Json& m, const vorna::core::ReadOptions& o) {
      return vorna::core::get_node_class().from_dict(m, o);
    });
    round_trip(map, lenient, [](const vorna::Json& m, const vorna::core::ReadOptions& o) {
      return vorna::core::MemoryEdge::from_dict(m, o);
    });
  }
  return 0;
}
