#pragma once

// What recall and the decay agent read of a homeostasis engine: its time
// scales and the corrections it calls for. The engine itself is one of the
// background agents; recall sees it only through this interface.

#include <array>
#include <map>
#include <string_view>
#include <utility>

#include "vorna/base/enum_map.h"
#include "vorna/base/json.h"

namespace vorna::retrieval {

// The time scales of the engine; corrections and report entries are keyed
// by them. The engine keeps states for FAST, MEDIUM and SLOW only.
enum class HomeostasisScale { ULTRAFAST, FAST, MEDIUM, SLOW };

}  // namespace vorna::retrieval

namespace vorna {
template <>
struct EnumTraits<retrieval::HomeostasisScale> {
  using E = retrieval::HomeostasisScale;
  static constexpr std::string_view type_name = "HomeostasisScale";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {
      {{E::ULTRAFAST, "ultrafast"}, {E::FAST, "fast"}, {E::MEDIUM, "medium"}, {E::SLOW, "slow"}}};
};
}  // namespace vorna

namespace vorna::retrieval {

// A correction record per scale: {"type", "magnitude", "details"}. A scale
// that calls for no action has no entry.
using HomeostasisCorrections = std::map<HomeostasisScale, Json>;

// What the retriever and the decay agent need of a homeostasis engine.
// Implementations hand out copies and may be called from any thread.
class HomeostasisEngineProtocol {
 public:
  virtual ~HomeostasisEngineProtocol() = default;
  // The current corrections by scale; a FAST or MEDIUM entry holds
  // "magnitude", a SLOW entry "details".
  virtual HomeostasisCorrections get_corrections() const = 0;
  // The fast scale's details ("raw_gini" once the scale has data).
  virtual Json fast_state_details() const = 0;
};

}  // namespace vorna::retrieval
