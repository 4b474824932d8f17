#pragma once

// The boot's stub records built straight from a node row's typed columns,
// without the stub map that node classes with their own stub builder read.

#include <optional>

#include "vorna/base/json.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_util.h"

struct sqlite3_stmt;

namespace vorna::core {
struct NodeClass;
}

namespace vorna::storage {

// The stub record of the node row `stmt` stands on, its columns selected in
// the order of SQLiteBackend::_STUB_COLUMNS, with exactly the values
// `node_class.from_stub` gives for the row's stub map (a node class without
// its own stub builder). Nothing when a column holds a kind of value the
// store does not write there (a number in a text column, text in a number
// column, an id that is not text): the caller then builds the stub map and
// asks from_stub. The caller has checked that the row's text is valid UTF-8.
// Throws what the node class's factory throws.
std::optional<BootStub> typed_boot_stub(sqlite3_stmt* stmt, const core::NodeClass& node_class);

// The stub map of a node row read as the store's stub columns, in the order
// of SQLiteBackend::_STUB_COLUMNS: each value exactly as stored (NULL as
// null, a BLOB as its bytes as text).
Json stub_map_from_row(const SqlRow& row);

// The boot's view of a stub map: its record from `node_class.from_stub`
// (null when from_stub refuses the map), whether it carries no last access
// and whether it says it holds a spec.
BootStub boot_stub_from_map(const Json& stub, const core::NodeClass& node_class);

}  // namespace vorna::storage
