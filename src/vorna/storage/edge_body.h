#pragma once

// The fast reader of a stored edge body: the edge map this system writes,
// read in one pass straight into an edge's values, with no JSON tree and
// no record.

#include <optional>
#include <string_view>

#include "vorna/core/edge.h"

namespace vorna::storage {

// The values of `body` when it is an edge map in the form this system
// writes: every member present once or more (the last one counts), each of
// its own type (numbers as JSON numbers, the kind as its value text, times
// as ISO text), every number inside its field's range so that validated
// reading would repair nothing, and no member the edge does not have.
// Nothing for any other text: the caller then reads it through
// `MemoryEdge::from_dict`, which accepts, repairs or refuses it. Whatever
// this reader accepts, that reading gives the same values. Never throws.
std::optional<core::EdgeValues> read_edge_body(std::string_view body) noexcept;

// The same reading into `out`, which must hold a default EdgeValues: true
// with `out` holding the body's values, false (and `out` holding anything)
// where the other answers nothing. Never throws.
bool read_edge_body(std::string_view body, core::EdgeValues& out) noexcept;

}  // namespace vorna::storage
