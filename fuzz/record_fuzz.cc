// Records rebuilt from outside maps: a node or edge map gives a record or
// a vorna::Error, strict or lenient, and a record that was built reads back
// from its own map to the same map. The listed fields read from a map's
// text are the ones its record holds, wherever both read.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/listed_fields.h"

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

// The fields read from the text without building the record: the same
// as the record's, and read too when the content is kept beside the map.
void check_listed_fields(std::string_view text, const vorna::Json& map) {
  const auto listed = vorna::core::read_listed_fields(text);
  const auto beside = vorna::core::read_listed_fields(text, true);
  if (listed && (!beside || beside->domain != listed->domain || beside->confidence != listed->confidence)) std::abort();
  if (!listed) return;
  std::shared_ptr<vorna::core::MemoryNode> record;
  try {
    record = vorna::core::get_node_class().from_dict(map, vorna::core::ReadOptions{.lenient = true});
  } catch (const vorna::Error&) {
    return;
  }
  if (listed->content != record->content || listed->confidence != record->epistemic.confidence ||
      listed->domain != record->context.domain) {
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorna::fuzz::as_text(data, size);
  vorna::Json map;
  try {
    map = vorna::json_parse(text);
  } catch (const vorna::JsonError&) {
    // Nothing to hold it to; it must still not crash.
    (void)vorna::core::read_listed_fields(text);
    return 0;
  }
  check_listed_fields(text, map);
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
