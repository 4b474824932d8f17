#pragma once

// The counter columns of a node row. A node's save writes them together
// with its body; the counter write-back (batch_update_counters) writes only
// them, so that a decay or an access recorded on a memory costs a few
// column values instead of its whole body. Every reader that builds a
// node from its body takes these columns over the body's copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

// The columns, in the order take_counter_columns reads them, for a SELECT list.
inline constexpr std::string_view COUNTER_COLUMNS = "accessibility, access_count, last_accessed";

// Sets the node's accessibility, access count and last access from the
// row's counter columns. A NULL or unreadable column (a row written before
// the columns were filled) leaves the body's value.
inline void take_counter_columns(core::MemoryNode& node, const SqlValue& accessibility, const SqlValue& access_count,
                                 const SqlValue& last_accessed) {
  if (const double* value = std::get_if<double>(&accessibility)) {
    node.accessibility = *value;
  } else if (const std::int64_t* whole = std::get_if<std::int64_t>(&accessibility)) {
    node.accessibility = static_cast<double>(*whole);
  }
  if (const std::int64_t* count = std::get_if<std::int64_t>(&access_count)) node.temporal.access_count = *count;
  if (const std::string* text = std::get_if<std::string>(&last_accessed)) {
    if (std::optional<Timestamp> at = parse_iso(*text)) node.temporal.last_accessed = *at;
  }
}

}  // namespace vorna::storage
