// The agent checkpoint reader: any JSON text either restores an agent's
// counters or is refused with WrongTypeError, changing nothing; what was
// restored survives save_state and restore_state unchanged.
#include <cstdlib>
#include <memory>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/events/agents.h"
#include "vorna/events/bus.h"

namespace {

const std::shared_ptr<vorna::events::EventBus>& bus() {
  static const auto instance = std::make_shared<vorna::events::EventBus>(1);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorna::Json state;
  try {
    state = vorna::json_parse(vorna::fuzz::as_text(data, size));
  } catch (const vorna::JsonError&) {
    return 0;
  }
  auto agent = std::make_shared<vorna::events::SimpleAgent>([] {}, "fuzz", bus());
  const std::string before = vorna::json_dump(agent->save_state());
  try {
    agent->restore_state(state);
  } catch (const vorna::WrongTypeError&) {
    if (vorna::json_dump(agent->save_state()) != before) std::abort();
    return 0;
  }
  const vorna::Json saved = agent->save_state();
  auto copy = std::make_shared<vorna::events::SimpleAgent>([] {}, "copy", bus());
  copy->restore_state(saved);
  // Compared as text: a restored NaN is not equal to itself.
  if (vorna::json_dump(copy->save_state()["stats"]) != vorna::json_dump(saved["stats"])) std::abort();
  return 0;
}
