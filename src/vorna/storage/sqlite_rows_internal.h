#pragma once

// Helpers shared by the row operations of SQLiteBackend (not part of the
// store's interface).

#include <cstdint>
#include <string>

#include "vorna/base/json.h"

namespace vorna::storage::rows_internal {

// Python's truth value of a JSON value: null, false, 0, 0.0, "", [] and {}
// are false; everything else is true.
inline bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace vorna::storage::rows_internal
