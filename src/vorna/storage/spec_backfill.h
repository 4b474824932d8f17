#pragma once

// The one-time, resumable spec backfill a host may run at start-up: every
// stored node flagged as carrying a spec is saved again through the current
// row writer and its stored record read back to verify the spec kind. A
// complete run records a marker in the store, after which runs return at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// What one run did. The counters add up per node: every id of the run ends
// in exactly one of saved+verified, saved+verify_failed, load_failed or
// save_failed ("column_corrected" ids are also "verified").
struct SpecBackfillReport {
  bool skipped = false;
  bool complete = false;
  std::optional<std::string> marker;  // the stored marker text of a skipped run
  std::int64_t total = 0;
  std::int64_t saved = 0;
  std::int64_t verified = 0;
  std::int64_t column_corrected = 0;
  std::int64_t load_failed = 0;
  std::int64_t save_failed = 0;
  std::int64_t verify_failed = 0;
  std::int64_t multi_spec_count = 0;
  std::vector<Json> multi_spec;          // {"id", "fields"}, at most 200
  std::vector<std::string> failed_ids;  // at most 200
  std::string started_at;
  std::optional<std::string> finished_at;

  std::int64_t failures() const { return load_failed + save_failed + verify_failed; }
  // The report map described at run_spec_backfill.
  Json to_json() const;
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
// Throws InvalidValueError for a chunk size below 1. Runs on the calling
// thread; a graph passed in must not be changed meanwhile.
Json run_spec_backfill(SQLiteBackend& storage, core::MemoryGraph* graph, const SpecBackfillOptions& options = {});

}  // namespace vorna::storage
