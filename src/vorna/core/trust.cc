#include "vorna/core/trust.h"

#include <algorithm>

#include "vorna/base/text.h"

namespace vorna::core {

namespace {

constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000LL;

// Whole days from `t` to now, rounded down.
std::int64_t days_since(Timestamp t) {
  const std::int64_t diff = record_now().micros() - t.micros();
  std::int64_t days = diff / MICROS_PER_DAY;
  if (diff % MICROS_PER_DAY != 0 && diff < 0) days -= 1;
  return days;
}

std::string after_scheme(const std::string& s) {
  const auto pos = s.find("://");
  return pos == std::string::npos ? s : s.substr(pos + 3);
}

std::mutex& tracker_slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<SourceTrustTracker>& tracker_slot() {
  static std::shared_ptr<SourceTrustTracker> slot;
  return slot;
}

}  // namespace

void SourceTrustRecord::record_verification(VerificationOutcome outcome) {
  const Timestamp now = record_now();
  verification_count += 1;
  last_verified = now;
  switch (outcome) {
    case VerificationOutcome::VERIFIED_ACCURATE:
      success_count += 1;
      break;
    case VerificationOutcome::VERIFIED_INACCURATE:
    case VerificationOutcome::CONTRADICTED:
      failure_count += 1;
      last_failure = now;
      break;
    case VerificationOutcome::PARTIALLY_ACCURATE:
      partial_count += 1;
      break;
    case VerificationOutcome::UNABLE_TO_VERIFY:
      break;
  }
}

double SourceTrustRecord::get_success_rate() const {
  if (verification_count == 0) return 0.5;
  return (static_cast<double>(success_count) + 0.5 * static_cast<double>(partial_count)) /
         static_cast<double>(verification_count);
}

double SourceTrustRecord::calculate_trust_adjustment() const {
  if (verification_count == 0) return 0.0;
  const double rate = get_success_rate();
  double base;
  if (rate >= 0.9) {
    base = 0.2;
  } else if (rate >= 0.8) {
    base = 0.15;
  } else if (rate >= 0.7) {
    base = 0.1;
  } else if (rate >= 0.6) {
    base = 0.05;
  } else if (rate >= 0.5) {
    base = 0.0;
  } else if (rate >= 0.3) {
    base = -0.1;
  } else {
    base = -0.2;
  }
  const double weight = std::min(1.0, 0.2 + static_cast<double>(verification_count - 1) * 0.1);
  double adjustment = base * weight;
  if (last_verified && days_since(*last_verified) > STALENESS_DAYS) adjustment *= STALENESS_DECAY;
  if (last_failure && days_since(*last_failure) <= RECENT_FAILURE_DAYS) adjustment -= RECENT_FAILURE_PENALTY;
  return std::max(MAX_PENALTY, std::min(MAX_BOOST, adjustment));
}

std::string SourceTrustTracker::normalize_source_id(const std::optional<std::string>& origin_id,
                                                    OriginType origin_type) {
  if (!origin_id || origin_id->empty()) return "unknown_" + std::string(to_string(origin_type));
  const std::string id = py_strip(unicode_lower(*origin_id));
  switch (origin_type) {
    case OriginType::EXTERNAL_URL: {
      std::string host = after_scheme(id);
      host = host.substr(0, host.find('/'));
      host = host.substr(0, host.find(':'));
      return "url:" + host;
    }
    case OriginType::EXTERNAL_API: {
      std::string endpoint = after_scheme(id);
      return "api:" + endpoint.substr(0, endpoint.find('/'));
    }
    case OriginType::EXTERNAL_DOCUMENT:
      return "doc:" + id;
    case OriginType::LLM_GENERATED:
      return "llm:" + id;
    default:
      return std::string(to_string(origin_type)) + ":" + id;
  }
}

SourceTrustRecord SourceTrustTracker::record_verification(const std::optional<std::string>& origin_id,
                                                          OriginType origin_type, VerificationOutcome outcome) {
  const std::string key = normalize_source_id(origin_id, origin_type);
  std::lock_guard lock(_mutex);
  auto it = records.find(key);
  if (it == records.end()) {
    SourceTrustRecord record;
    record.source_id = key;
    record.origin_type = origin_type;
    it = records.emplace(key, std::move(record)).first;
  }
  it->second.record_verification(outcome);
  return it->second;
}

double SourceTrustTracker::get_trust_adjustment(const std::optional<std::string>& origin_id,
                                                OriginType origin_type) const {
  const std::string key = normalize_source_id(origin_id, origin_type);
  std::lock_guard lock(_mutex);
  auto it = records.find(key);
  return it == records.end() ? 0.0 : it->second.calculate_trust_adjustment();
}

std::optional<SourceTrustRecord> SourceTrustTracker::get_record(const std::optional<std::string>& origin_id,
                                                                OriginType origin_type) const {
  const std::string key = normalize_source_id(origin_id, origin_type);
  std::lock_guard lock(_mutex);
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

std::size_t SourceTrustTracker::size() const {
  std::lock_guard lock(_mutex);
  return records.size();
}

std::shared_ptr<SourceTrustTracker> get_trust_tracker() {
  std::lock_guard lock(tracker_slot_mutex());
  auto& slot = tracker_slot();
  if (!slot) slot = std::make_shared<SourceTrustTracker>();
  return slot;
}

void set_trust_tracker(std::shared_ptr<SourceTrustTracker> tracker) {
  std::lock_guard lock(tracker_slot_mutex());
  tracker_slot() = std::move(tracker);
}

}  // namespace vorna::core
