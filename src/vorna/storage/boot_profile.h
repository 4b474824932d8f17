#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>

// Process-wide running sums of how long the store's large loads spend in
// each stage, kept per phase name. On from process start. Every function
// may be called from any thread.
namespace vorna::storage::boot_profile {

// The sums of one phase.
struct PhaseBuckets {
  double sql_ms = 0.0;
  double decrypt_ms = 0.0;
  double json_ms = 0.0;
  double from_dict_ms = 0.0;
  double total_ms = 0.0;
  std::int64_t rows = 0;
  std::int64_t purged = 0;
  bool operator==(const PhaseBuckets&) const = default;
};

// One load's measurements; every field not set counts as zero.
using Measurements = PhaseBuckets;

// Adds `m` to the sums of `phase` (created at its first report). Does
// nothing while disabled.
void record(const std::string& phase, const Measurements& m);

struct FlushOptions {
  spdlog::level::level_enum log_level = spdlog::level::info;
  bool reset = true;
};

// Logs one "[BOOT-PROFILE i-0029]" line per phase, in phase-name order,
// skipping phases with no rows and no total; then clears the sums when
// `options.reset`.
void flush(const FlushOptions& options = {});

// A copy of the sums, phases in the order they were first reported.
std::vector<std::pair<std::string, PhaseBuckets>> snapshot();

void reset();
void set_enabled(bool enabled);

}  // namespace vorna::storage::boot_profile
