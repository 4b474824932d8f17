#pragma once

// The one-time, resumable spec backfill a host may run at start-up: every
// stored node flagged as carrying a spec is saved again through the current
// row writer and its stored record read back to verify the spec kind. A
// complete run records a marker in the store, after which runs return at once.

#include <cstdint>
#include <functional>
#include <string>

#include "vorna/base/json.h"

namespace vorna::core {
class MemoryGraph;
}  // namespace vorna::core

namespace vorna::storage {

class SQLiteBackend;

inline constexpr const char* MARKER_KEY = "spec_backfill_v1";

struct SpecBackfillOptions {
  std::int64_t chunk_size = 50;  // ids per chunk, at least 1
  bool force = false;            // run even when the marker is present
  // Polled before each chunk; true stops the run (incomplete, no marker).
  std::function<bool()> should_stop;
  // Called after each chunk with (done, total).
  std::function<void(std::int64_t, std::int64_t)> on_chunk;
};

// Runs the backfill and returns its report (a map: "skipped", "complete",
// "total", "saved", "verified", "column_corrected", "load_failed",
// "save_failed", "verify_failed", "multi_spec_count", "multi_spec",
// "failed_ids", "started_at", "finished_at"), or the short report
// {"skipped": true, "complete": true, "marker": <stored text>} when the
// marker is present and `force` is off. With a graph the nodes are taken
// from it (stubs paged in per chunk), else loaded from the store. A node
// that cannot be obtained as a full record counts as a load failure. The
// marker is written only by a run that was neither stopped nor failed
// anywhere. Errors of the store, the graph and the callbacks propagate.
// Throws std::invalid_argument for a chunk size below 1. Runs on the calling
// thread; a graph passed in must not be changed meanwhile.
Json run_spec_backfill(SQLiteBackend& storage, core::MemoryGraph* graph, const SpecBackfillOptions& options = {});

}  // namespace vorna::storage
