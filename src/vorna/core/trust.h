#pragma once

// Source trust: one verification record per normalised outside source, and
// the process-wide tracker from which the trust score of an externally
// sourced memory takes its adjustment. Nothing in the system feeds it; a
// host does, through record_verification.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/ordered_map.h"
#include "vorna/core/record.h"

namespace vorna::core {

enum class VerificationOutcome { VERIFIED_ACCURATE, VERIFIED_INACCURATE, PARTIALLY_ACCURATE, UNABLE_TO_VERIFY, CONTRADICTED };

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::VerificationOutcome> {
  using E = core::VerificationOutcome;
  static constexpr std::string_view type_name = "VerificationOutcome";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values = {{
      {E::VERIFIED_ACCURATE, "verified_accurate"},
      {E::VERIFIED_INACCURATE, "verified_inaccurate"},
      {E::PARTIALLY_ACCURATE, "partially_accurate"},
      {E::UNABLE_TO_VERIFY, "unable_to_verify"},
      {E::CONTRADICTED, "contradicted"},
  }};
};
}  // namespace vorna

namespace vorna::core {

// The verification tally of one outside source, and what it derives:
// success rate, reliability label, staleness and a bounded trust adjustment.
// A mutable validated record: fields are public and assigning one is never
// checked; `validate<SourceTrustRecord>(map)` builds one with checks (the
// tuning values are fields too). Times come from the records' clock
// (record_now, replaced in tests with set_record_clock).
//
// Thread-safety: the operations take the record's own small lock, so a host
// may record outcomes while a recall computes the adjustment. Direct field
// access is the caller's to serialise.
struct SourceTrustRecord {
  std::string source_id;
  OriginType origin_type = OriginType::UNKNOWN;
  std::int64_t verification_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::int64_t partial_count = 0;
  Timestamp first_seen = record_now();
  std::optional<Timestamp> last_verified;
  std::optional<Timestamp> last_failure;

  double MAX_BOOST = 0.2;
  double MAX_PENALTY = -0.3;
  std::int64_t STALENESS_DAYS = 30;
  double STALENESS_DECAY = 0.5;
  std::int64_t RECENT_FAILURE_DAYS = 7;
  double RECENT_FAILURE_PENALTY = 0.05;

  SourceTrustRecord() = default;
  // Copies take the source's lock; the copy has a lock of its own.
  SourceTrustRecord(const SourceTrustRecord& other);
  SourceTrustRecord& operator=(const SourceTrustRecord& other);

  static const RecordSchema<SourceTrustRecord>& schema();

  // Counts one attempt, stamps `last_verified`, and counts a success, a
  // failure (stamping `last_failure` with the same instant) or a partial
  // success; UNABLE_TO_VERIFY is an attempt only.
  void record_verification(VerificationOutcome outcome);
  // 0.5 without attempts; else (successes + partials / 2) / attempts.
  double get_success_rate() const;
  // 0.0 without attempts; else the rate's step weighted by the number of
  // attempts, halved when stale, less the recent-failure penalty, clamped to
  // [MAX_PENALTY, MAX_BOOST].
  double calculate_trust_adjustment() const;
  // True when never verified, or when more whole days than `days` (default
  // STALENESS_DAYS) have passed since the last verification.
  bool is_stale(std::optional<std::int64_t> days = std::nullopt) const;
  // "Unknown" without attempts, else "Highly Reliable", "Reliable",
  // "Neutral", "Unreliable" or "Highly Unreliable" by the success rate.
  std::string get_reliability_label() const;

 private:
  mutable std::mutex _lock;
};

// The per-source records, in the order in which sources first got one.
// The queries hand out the tracker's own records (shared), not copies.
//
// Thread-safety: a shared lock over the map (recall threads read, hosts
// write); each record guards its own counters. Sits among the component
// locks of docs/locking.md and calls nothing while holding its lock.
class SourceTrustTracker {
 public:
  using RecordPtr = std::shared_ptr<SourceTrustRecord>;

  SourceTrustTracker() = default;
  explicit SourceTrustTracker(OrderedMap<std::string, RecordPtr> records) : _records(std::move(records)) {}

  // "unknown_<type>" for an empty id; otherwise the lower-cased, stripped id
  // prefixed by its kind ("url:<host>", "api:<host:port>", "doc:", "llm:", or
  // "<type value>:"). Never fails.
  static std::string normalize_source_id(const std::optional<std::string>& origin_id, OriginType origin_type);

  // The source's record, created (with this origin type) when it has none.
  RecordPtr get_or_create_record(const std::optional<std::string>& origin_id, OriginType origin_type);
  // Records an outcome for the source, creating its record when needed;
  // returns the record itself, the one get_record then returns.
  RecordPtr record_verification(const std::optional<std::string>& origin_id, OriginType origin_type,
                                VerificationOutcome outcome);
  // The source's adjustment in [MAX_PENALTY, MAX_BOOST]; 0.0 for a source
  // without a record. Creates nothing.
  double get_trust_adjustment(const std::optional<std::string>& origin_id, OriginType origin_type) const;
  // The source's record, or null. Creates nothing.
  RecordPtr get_record(const std::optional<std::string>& origin_id, OriginType origin_type) const;

  // Records whose adjustment is at most `threshold`.
  std::vector<RecordPtr> get_unreliable_sources(double threshold = -0.1) const;
  // Records whose adjustment is at least `threshold`.
  std::vector<RecordPtr> get_reliable_sources(double threshold = 0.1) const;
  // Records that are stale for `days` (never-verified records included).
  std::vector<RecordPtr> get_stale_sources(std::int64_t days = 30) const;
  // Removes the records first seen more than `days` days ago that are also
  // stale for `days`; returns how many were removed.
  std::int64_t prune_old_records(std::int64_t days = 90);
  // "total_sources", "verified_sources", "reliable_sources",
  // "unreliable_sources", "stale_sources", "total_verifications",
  // "avg_success_rate" (rounded half-even to 3 places), in that order.
  Json get_statistics() const;

  std::size_t size() const;

 private:
  // The records in map order, copied out under the shared lock so that no
  // record operation runs under the map's lock.
  std::vector<RecordPtr> snapshot() const;

  mutable std::shared_mutex _mutex;
  OrderedMap<std::string, RecordPtr> _records;
};

// The process-wide tracker, created empty on first use; concurrent first
// calls all receive the same one.
std::shared_ptr<SourceTrustTracker> get_trust_tracker();
// Replaces the process-wide tracker (nullptr: a fresh empty one on next use).
void set_trust_tracker(std::shared_ptr<SourceTrustTracker> tracker);

}  // namespace vorna::core
