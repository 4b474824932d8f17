#pragma once

// The boot's stub records built straight from a node row's typed columns,
// without the stub map that node classes with their own stub builder read.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_range_scan.h"
#include "vorna/storage/sqlite_util.h"

struct sqlite3_stmt;

namespace vorna::core {
struct NodeClass;
}

namespace vorna::storage {

// Whether the boot's stubs of `node_class` (a class without its own stub
// builder) may be held as their values (BootStub::compact): its blank stub
// is one a stub table row rebuilds exactly (StubTable::foldable).
bool boot_stubs_as_values(const core::NodeClass& node_class);

// The stub of the node row `stmt` stands on, its columns selected in the
// order of SQLiteBackend::_STUB_COLUMNS, with exactly the values
// `node_class.from_stub` gives for the row's stub map (a node class without
// its own stub builder): as those values (compact) with `as_values`, which
// the caller sets only where boot_stubs_as_values(node_class) holds, else
// as the record. Nothing when a column holds a kind of value the store does
// not write there (a number in a text column, text in a number column, an
// id that is not text): the caller then builds the stub map and asks
// from_stub. The caller has checked that the row's text is valid UTF-8.
// Throws what the node class's factory throws.
std::optional<BootStub> typed_boot_stub(sqlite3_stmt* stmt, const core::NodeClass& node_class, bool as_values);

// The stub map of a node row read as the store's stub columns, in the order
// of SQLiteBackend::_STUB_COLUMNS: each value exactly as stored (NULL as
// null, a BLOB as its bytes as text).
Json stub_map_from_row(const SqlRow& row);

// The boot's view of a stub map: its record from `node_class.from_stub`
// (null when from_stub refuses the map), whether it carries no last access
// and whether it says it holds a spec.
BootStub boot_stub_from_map(const Json& stub, const core::NodeClass& node_class);

// SQLiteBackend::_STUB_COLUMNS as a select list; `id` is the first.
std::string stub_select_list();

// What the boot's read of the node rows' stub columns found: a stub for each
// row, in id order, and the ids (as log lines show them) of the rows left
// out because their text is not valid UTF-8, in row order.
struct BootStubRead {
  std::vector<BootStub> stubs;
  std::vector<std::string> unreadable;
};

// A whole-table read over rowid ranges (scan_rowid_ranges, or a store's own
// form of it), answering whether it stands for one read of the table.
using RangedRead = std::function<bool(RangeScan scan, const RangeRowSink& on_row)>;

// Every node row's boot stub through `read` on `threads` threads, in parts
// as read_balanced cuts them for `threads`, or for `parts_for` threads when
// more may join the read (RangeScan::extra); built as `node_class` builds
// them (a class without its own stub builder).
// Nothing when `read` gave up or a row has no id (a damaged page): the
// caller reads another way. Throws what the node class's factory throws.
std::optional<BootStubRead> read_boot_stubs(const core::NodeClass& node_class, const RangedRead& read,
                                            std::size_t threads, std::size_t parts_for = 0);

}  // namespace vorna::storage
