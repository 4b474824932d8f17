#pragma once

// The process-wide source-trust tracker: one verification record per
// normalised source id, from which the trust score of an externally sourced
// memory takes its adjustment. Nothing in the system feeds it; a host does,
// through record_verification.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {

enum class VerificationOutcome { VERIFIED_ACCURATE, VERIFIED_INACCURATE, PARTIALLY_ACCURATE, UNABLE_TO_VERIFY, CONTRADICTED };

template <>
struct EnumTraits<VerificationOutcome> {
  using E = VerificationOutcome;
  static constexpr std::string_view type_name = "VerificationOutcome";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values = {{
      {E::VERIFIED_ACCURATE, "verified_accurate"},
      {E::VERIFIED_INACCURATE, "verified_inaccurate"},
      {E::PARTIALLY_ACCURATE, "partially_accurate"},
      {E::UNABLE_TO_VERIFY, "unable_to_verify"},
      {E::CONTRADICTED, "contradicted"},
  }};
};

// The verification tally of one source.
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

  void record_verification(VerificationOutcome outcome);
  // 0.5 without attempts; else (successes + partials / 2) / attempts.
  double get_success_rate() const;
  // 0.0 without attempts; else the rate's step weighted by the number of
  // attempts, halved when stale, less the recent-failure penalty, clamped to
  // [MAX_PENALTY, MAX_BOOST].
  double calculate_trust_adjustment() const;
};

// Thread-safety: every method takes the tracker's own lock.
class SourceTrustTracker {
 public:
  // "unknown_<type>" for an empty id; otherwise the lower-cased, stripped id
  // prefixed by its kind ("url:<host>", "api:<endpoint>", "doc:", "llm:", or
  // "<type value>:").
  static std::string normalize_source_id(const std::optional<std::string>& origin_id, OriginType origin_type);

  // Records an outcome for the source, creating its record when needed;
  // returns a copy of the record after the update.
  SourceTrustRecord record_verification(const std::optional<std::string>& origin_id, OriginType origin_type,
                                        VerificationOutcome outcome);
  // The source's adjustment in [-0.3, +0.2]; 0.0 for an unknown source.
  // Creates nothing.
  double get_trust_adjustment(const std::optional<std::string>& origin_id, OriginType origin_type) const;
  std::optional<SourceTrustRecord> get_record(const std::optional<std::string>& origin_id,
                                              OriginType origin_type) const;
  std::size_t size() const;

 private:
  mutable std::mutex _mutex;
  std::map<std::string, SourceTrustRecord> records;
};

// The process-wide tracker, created empty on first use.
std::shared_ptr<SourceTrustTracker> get_trust_tracker();
// Replaces the process-wide tracker (nullptr: a fresh empty one on next use).
void set_trust_tracker(std::shared_ptr<SourceTrustTracker> tracker);

}  // namespace vorna::core
