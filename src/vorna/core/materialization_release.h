#pragma once

// Gives memory back: turns materialized node records whose state is safely
// in storage back into stubs, so that the graph pages them in again on
// their next use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/core/invariants.h"

namespace vorna::core {

class MemoryGraph;
class MemoryNode;

inline constexpr std::int64_t DEFAULT_RELEASE_BUDGET = 2000;
inline constexpr std::int64_t DEFAULT_SCAN_LIMIT = 20000;
// Holders of a record that nobody but the node map, the policy's working
// reference and the probe holds.
inline constexpr std::int64_t RELEASE_REFCOUNT_BASELINE = 3;
inline constexpr double MAX_REENTRY_PCT = 25.0;

// release_reentry_pct (bound MAX_REENTRY_PCT, "last") and
// released_unpersisted_nodes (bound 0, "sum"), in this order.
std::vector<Invariant> RELEASE_INVARIANTS();

// What one run did. Every examined id ends in `scanned` and, unless it had
// no materialized entry or its stub could not be built, in exactly one of
// `released` and the skip counters.
struct ReleaseReport {
  std::int64_t scanned = 0;
  std::int64_t released = 0;
  std::int64_t bytes_released = 0;
  std::int64_t skipped_hot = 0;
  std::int64_t skipped_unpersisted = 0;
  std::int64_t skipped_spec = 0;
  std::int64_t skipped_referenced = 0;
  std::int64_t skipped_encrypted = 0;
  std::int64_t reentered = 0;
  std::int64_t tracked = 0;
  double reentry_pct = 0.0;
  std::vector<std::string> breached;
};

struct ReleaseOptions {
  std::int64_t budget = DEFAULT_RELEASE_BUDGET;
  std::int64_t scan_limit = DEFAULT_SCAN_LIMIT;
  bool enabled = false;
  bool measure_bytes = true;
};

// The release policy over one graph. A host constructs it and calls run()
// when it wants memory back; each run examines at most `scan_limit` ids
// from where the last one stopped and releases at most `budget` nodes.
// Owns its invariant contract ("release").
// Thread-safety: none of its own. run() reads and rewrites the graph, so
// the host calls it holding the graph's access_mutex(), like every other
// change of the graph; `enabled` may be flipped between runs.
class MaterializationReleasePolicy {
 public:
  // Throws InvalidValueError "budget must be >= 1, got N", then
  // "scan_limit must be >= 1, got N". The graph outlives the policy.
  explicit MaterializationReleasePolicy(MemoryGraph& graph, const ReleaseOptions& options = {});

  // One pass; an empty report while disabled or without a storage backend.
  // Errors of the graph pass through, leaving the cursor and the released
  // ids as they were.
  ReleaseReport run();

  InvariantContract& contract() noexcept { return _contract; }
  // release_reentry_pct and released_unpersisted_nodes as the contract reads them.
  Json gauges() const { return _contract.gauges(); }

  // Read at the start of every run.
  bool enabled;

  // The stub map of a node: the 19 summary fields from_stub reads.
  static Json _project_stub(const MemoryNode& node);

 private:
  void _consider(const std::string& node_id, ReleaseReport& report, std::unordered_set<std::string>& released_now);
  bool _is_resident(const std::string& nid) const;
  bool _is_unpersisted(const std::string& node_id) const;
  bool _is_store_encrypted(const MemoryNode& node) const;
  // The freed-byte estimate, or nothing when the node was left alone.
  std::optional<std::int64_t> _release(const std::string& node_id, const std::shared_ptr<MemoryNode>& node);

  MemoryGraph& _graph;
  const std::int64_t _budget;
  const std::int64_t _scan_limit;
  const bool _measure_bytes;
  InvariantContract _contract;
  std::int64_t _cursor = 0;
  std::unordered_set<std::string> _released_ids;
};

// An estimate of the heap a node record holds: the record itself, the
// capacity of its strings, lists and maps, 4 bytes per embedding value.
std::int64_t _deep_size(const MemoryNode& node);

}  // namespace vorna::core
