#pragma once

// The counter columns of a node row. A node's save writes them together
// with its body; the counter write-back (batch_update_counters) writes only
// them, so that a decay or an access recorded on a memory costs a few
// column values instead of its whole body. Every reader of a node's body
// (a loader that builds the node, or the export that writes its map) takes
// these columns over the body's copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorna/base/json.h"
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

// As above, on a node's body as its map (to_dict's form): "accessibility",
// and "access_count" and "last_accessed" of its "temporal" map, where the
// body has them. A column that says what the body says leaves the body's
// text as it is, so a row the write-back never touched reads exactly as it
// was written.
inline void take_counter_columns(Json& body, const SqlValue& accessibility, const SqlValue& access_count,
                                 const SqlValue& last_accessed) {
  if (!body.is_object()) return;
  std::optional<double> column_accessibility;
  if (const double* value = std::get_if<double>(&accessibility)) {
    column_accessibility = *value;
  } else if (const std::int64_t* whole = std::get_if<std::int64_t>(&accessibility)) {
    column_accessibility = static_cast<double>(*whole);
  }
  if (column_accessibility) {
    auto held = body.find("accessibility");
    if (held != body.end() && held->is_number() && held->get<double>() != *column_accessibility) {
      *held = *column_accessibility;
    }
  }
  auto temporal = body.find("temporal");
  if (temporal == body.end() || !temporal->is_object()) return;
  if (const std::int64_t* count = std::get_if<std::int64_t>(&access_count)) {
    auto held = temporal->find("access_count");
    const bool same = held != temporal->end() && held->is_number_integer() && held->get<std::int64_t>() == *count;
    if (held != temporal->end() && held->is_number() && !same) {
      *held = *count;
    }
  }
  if (const std::string* text = std::get_if<std::string>(&last_accessed)) {
    if (std::optional<Timestamp> at = parse_iso(*text)) {
      auto held = temporal->find("last_accessed");
      if (held != temporal->end() && held->is_string() && parse_iso(held->get<std::string>()) != at) {
        // The blank form every time of a node map is written in.
        *held = format_iso_blank(*at);
      }
    }
  }
}

}  // namespace vorna::storage
