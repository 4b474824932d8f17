/*
 * Turns verification outcomes into a trust adjustment per source. A tracker call reduces the
 * origin id and type to a key, finds or creates the shared record under the map lock, and then
 * lets the record update or score itself under its own mutex. Rates, labels and adjustments are
 * computed from the counters and the clock on demand and are not stored. Where both locks are
 * held, the map's comes first, so record code must not call back into a tracker. A guarded slot
 * holds the process-wide tracker.
 */
#include "vorna/core/trust.h"

#include <algorithm>
#include <limits>

#include "vorna/base/text.h"

namespace vorna::core {

namespace {

// 24 * 3600 * 1,000,000; the value does not fit in 32 bits.
constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000LL;

// Whole days from `t` to now, rounded down.
std::int64_t days_since(Timestamp t) {
  const std::int64_t diff = record_now().micros() - t.micros();
  std::int64_t days = diff / MICROS_PER_DAY;
  // Integer division truncates towards zero, so a time in the future needs this step to round
  // down: a difference of -1 microsecond gives -1 day, not 0.
  if (diff % MICROS_PER_DAY != 0 && diff < 0) days -= 1;
  return days;
}

// Drops everything up to and including the first "://"; a string without one comes back whole.
std::string after_scheme(const std::string& s) {
  const auto pos = s.find("://");
  return pos == std::string::npos ? s : s.substr(pos + 3);
}

std::mutex& tracker_slot_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the slot itself, so the caller must hold `tracker_slot_mutex()` for as
// long as it uses it. Both are function-local statics, built on first use, so they also work
// during the start-up of other statics.
std::shared_ptr<SourceTrustTracker>& tracker_slot() {
  static std::shared_ptr<SourceTrustTracker> slot;
  return slot;
}

}  // namespace

// The members take their defaults first, which reads the clock for `first_seen`, and the
// assignment then overwrites them. The list of fields to copy is thus kept in one place.
SourceTrustRecord::SourceTrustRecord(const SourceTrustRecord& other) { *this = other; }

// Written by hand because a mutex cannot be copied. Only the source is locked, so the caller must
// make sure that no other thread is using the target. A new field has to be added to this list, or
// copies silently keep its default.
SourceTrustRecord& SourceTrustRecord::operator=(const SourceTrustRecord& other) {
  if (this == &other) return *this;
  std::lock_guard lock(other._lock);
  source_id = other.source_id;
  origin_type = other.origin_type;
  verification_count = other.verification_count;
  success_count = other.success_count;
  failure_count = other.failure_count;
  partial_count = other.partial_count;
  first_seen = other.first_seen;
  last_verified = other.last_verified;
  last_failure = other.last_failure;
  MAX_BOOST = other.MAX_BOOST;
  MAX_PENALTY = other.MAX_PENALTY;
  STALENESS_DAYS = other.STALENESS_DAYS;
  STALENESS_DECAY = other.STALENESS_DECAY;
  RECENT_FAILURE_DAYS = other.RECENT_FAILURE_DAYS;
  RECENT_FAILURE_PENALTY = other.RECENT_FAILURE_PENALTY;
  return *this;
}

const RecordSchema<SourceTrustRecord>& SourceTrustRecord::schema() {
  using R = SourceTrustRecord;
  // Built once, on first use, and never destroyed, so code that runs during static destruction can
  // still use the reference.
  static const auto& s = *new auto(metadata_model<R>(
      "SourceTrustRecord",
      {
          required_field("source_id", &R::source_id),
          required_field("origin_type", &R::origin_type),
          field("verification_count", &R::verification_count, Range::at_least(0)),
          field("success_count", &R::success_count, Range::at_least(0)),
          field("failure_count", &R::failure_count, Range::at_least(0)),
          field("partial_count", &R::partial_count, Range::at_least(0)),
          field("first_seen", &R::first_seen),
          field("last_verified", &R::last_verified),
          field("last_failure", &R::last_failure),
          field("MAX_BOOST", &R::MAX_BOOST),
          field("MAX_PENALTY", &R::MAX_PENALTY),
          field("STALENESS_DAYS", &R::STALENESS_DAYS),
          field("STALENESS_DECAY", &R::STALENESS_DECAY),
          field("RECENT_FAILURE_DAYS", &R::RECENT_FAILURE_DAYS),
          field("RECENT_FAILURE_PENALTY", &R::RECENT_FAILURE_PENALTY),
      }));
  return s;
}

void SourceTrustRecord::record_verification(VerificationOutcome outcome) {
  const Timestamp now = record_now();
  std::lock_guard lock(_lock);
  // Every outcome counts in the divisor of the success rate, so an attempt that could not be
  // verified lowers it: one success and one UNABLE_TO_VERIFY give 1 / 2 = 0.5.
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
    default:  // UNABLE_TO_VERIFY and any other value: an attempt only
      break;
  }
}

namespace {

// Takes no lock: the caller must hold the record's. The public methods share this helper because
// calling one another would lock the same non-recursive mutex twice. Three successes, two partials
// and one failure give (3 + 1) / 6, about 0.67.
double success_rate_of(const SourceTrustRecord& r) {
  if (r.verification_count == 0) return 0.5;
  return (static_cast<double>(r.success_count) + 0.5 * static_cast<double>(r.partial_count)) /
         static_cast<double>(r.verification_count);
}

// The caller holds the record's lock. Only whole days count and the comparison is strict: with
// `days` at 30, a check made 30 days and 23 hours ago is not stale yet, and one made 31 days ago
// is.
bool stale_for(const SourceTrustRecord& r, std::int64_t days) {
  return !r.last_verified || days_since(*r.last_verified) > days;
}

}  // namespace

double SourceTrustRecord::get_success_rate() const {
  std::lock_guard lock(_lock);
  return success_rate_of(*this);
}

double SourceTrustRecord::calculate_trust_adjustment() const {
  std::lock_guard lock(_lock);
  if (verification_count == 0) return 0.0;
  const double rate = success_rate_of(*this);
  struct Step {
    double rate;
    double base;
  };
  // Must stay sorted from the highest rate down, since the first step reached wins: 0.82 misses
  // 0.9, reaches 0.8 and gets 0.15. A rate below 0.3 matches nothing and keeps the -0.2 set below.
  static constexpr Step kSteps[] = {{0.9, 0.2}, {0.8, 0.15}, {0.7, 0.1}, {0.6, 0.05}, {0.5, 0.0}, {0.3, -0.1}};
  double base = -0.2;
  for (const auto& step : kSteps) {
    if (rate >= step.rate) {
      base = step.base;
      break;
    }
  }
  // Few attempts carry little weight: one gives 0.2, five give 0.6, and nine or more give the full
  // 1.0. Four successes and one partial make a rate of 0.9, so the result is 0.2 * 0.6 = 0.12.
  const double weight = std::min(1.0, 0.2 + static_cast<double>(verification_count - 1) * 0.1);
  double adjustment = base * weight;
  // The decay comes before the penalty, so a recent failure costs its full amount even on a stale
  // record. A single fresh failure gives -0.2 * 0.2 - 0.05 = -0.09.
  if (last_verified && days_since(*last_verified) > STALENESS_DAYS) adjustment *= STALENESS_DECAY;
  if (last_failure && days_since(*last_failure) <= RECENT_FAILURE_DAYS) adjustment -= RECENT_FAILURE_PENALTY;
  // The clamp comes last so that the bounds hold after the decay and the penalty.
  return std::max(MAX_PENALTY, std::min(MAX_BOOST, adjustment));
}

bool SourceTrustRecord::is_stale(std::optional<std::int64_t> days) const {
  std::lock_guard lock(_lock);
  return stale_for(*this, days.value_or(STALENESS_DAYS));
}

// Looks at the rate alone, not at age, recent failures or the number of attempts. A single success
// is already "Highly Reliable", though its adjustment is only 0.2 * 0.2 = 0.04.
std::string SourceTrustRecord::get_reliability_label() const {
  std::lock_guard lock(_lock);
  if (verification_count == 0) return "Unknown";
  const double rate = success_rate_of(*this);
  if (rate >= 0.9) return "Highly Reliable";
  if (rate >= 0.7) return "Reliable";
  if (rate >= 0.5) return "Neutral";
  if (rate >= 0.3) return "Unreliable";
  return "Highly Unreliable";
}

// Ids that give the same key share one record, so a change here splits or merges the tallies of
// sources.
std::string SourceTrustTracker::normalize_source_id(const std::optional<std::string>& origin_id,
                                                    OriginType origin_type) {
  if (!origin_id || origin_id->empty()) return "unknown_" + std::string(to_string(origin_type));
  // Lower-casing and stripping come first, so the cuts below work on the cleaned id and spelling
  // variants meet in one key.
  const std::string id = py_strip(unicode_lower(*origin_id));
  switch (origin_type) {
    case OriginType::EXTERNAL_URL: {
      std::string host = after_scheme(id);
      // The path is cut before the port, so a colon inside the path plays no part. "Host:8080/a"
      // becomes "host:8080", then "host". When the character is absent, `find` gives `npos` and
      // `substr` keeps the whole string.
      host = host.substr(0, host.find('/'));
      host = host.substr(0, host.find(':'));
      return "url:" + host;
    }
    case OriginType::EXTERNAL_API: {
      std::string endpoint = after_scheme(id);
      // The port is kept here, so two ports of one host are two sources: "Host:8080/a" gives
      // "api:host:8080".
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

SourceTrustTracker::RecordPtr SourceTrustTracker::get_or_create_record(const std::optional<std::string>& origin_id,
                                                                       OriginType origin_type) {
  std::string key = normalize_source_id(origin_id, origin_type);
  {
    std::shared_lock lock(_mutex);
    // The common case, a source already known, needs just the shared lock and builds no record. An
    // existing record keeps the origin type it was created with.
    if (const auto* found = _records.get(key)) return *found;
  }
  // Two first recordings of one source must share one record: the test and
  // the store happen under one exclusive lock.
  auto record = std::make_shared<SourceTrustRecord>();
  record->source_id = key;
  record->origin_type = origin_type;
  std::unique_lock lock(_mutex);
  // If another thread stored the key after the first lookup, its record is returned and the one
  // built here is dropped.
  return _records.try_emplace(std::move(key), std::move(record)).first->second;
}

SourceTrustTracker::RecordPtr SourceTrustTracker::record_verification(const std::optional<std::string>& origin_id,
                                                                      OriginType origin_type,
                                                                      VerificationOutcome outcome) {
  auto record = get_or_create_record(origin_id, origin_type);
  // The map lock is already released, so a slow update of one record does not hold up lookups of
  // others.
  record->record_verification(outcome);
  return record;
}

double SourceTrustTracker::get_trust_adjustment(const std::optional<std::string>& origin_id,
                                                OriginType origin_type) const {
  const auto record = get_record(origin_id, origin_type);
  // The shared pointer keeps the record alive here even if it is pruned from the map in the
  // meantime.
  return record ? record->calculate_trust_adjustment() : 0.0;
}

SourceTrustTracker::RecordPtr SourceTrustTracker::get_record(const std::optional<std::string>& origin_id,
                                                             OriginType origin_type) const {
  const std::string key = normalize_source_id(origin_id, origin_type);
  std::shared_lock lock(_mutex);
  const auto* found = _records.get(key);
  return found ? *found : nullptr;
}

std::vector<SourceTrustTracker::RecordPtr> SourceTrustTracker::snapshot() const {
  std::shared_lock lock(_mutex);
  // Copies pointers, not records: the caller sees live counters, while later changes to the map do
  // not disturb its loop.
  return _records.values();
}

std::vector<SourceTrustTracker::RecordPtr> SourceTrustTracker::get_unreliable_sources(double threshold) const {
  std::vector<RecordPtr> out;
  for (auto& r : snapshot()) {
    // The threshold itself counts as unreliable. Moving the pointer out is fine because the
    // snapshot is a temporary of this loop.
    if (r->calculate_trust_adjustment() <= threshold) out.push_back(std::move(r));
  }
  return out;
}

std::vector<SourceTrustTracker::RecordPtr> SourceTrustTracker::get_reliable_sources(double threshold) const {
  std::vector<RecordPtr> out;
  for (auto& r : snapshot()) {
    // With the defaults, a flawless source needs some history to qualify: three successes give 0.2
    // * 0.4 = 0.08, which is too little, and five give 0.12.
    if (r->calculate_trust_adjustment() >= threshold) out.push_back(std::move(r));
  }
  return out;
}

std::vector<SourceTrustTracker::RecordPtr> SourceTrustTracker::get_stale_sources(std::int64_t days) const {
  std::vector<RecordPtr> out;
  for (auto& r : snapshot()) {
    if (r->is_stale(days)) out.push_back(std::move(r));
  }
  return out;
}

std::int64_t SourceTrustTracker::prune_old_records(std::int64_t days) {
  // The cutoff saturates at the ends of the time range instead of overflowing.
  const std::int64_t now = record_now().micros();
  std::int64_t span = 0;
  const bool span_overflows = __builtin_mul_overflow(days, MICROS_PER_DAY, &span);
  std::int64_t cutoff = 0;
  if (span_overflows || __builtin_sub_overflow(now, span, &cutoff)) {
    // A huge positive `days` puts the cutoff at the earliest time, so nothing is older and nothing
    // is removed. A huge negative one puts it at the latest time, which leaves the decision to the
    // staleness test.
    cutoff = (days > 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // The exclusive lock spans both the selection and the removal, so no record can join or leave
  // the map in between.
  std::unique_lock lock(_mutex);
  std::vector<std::string> doomed;
  for (const auto& [key, record] : _records) {
    // Both conditions must hold. With 90 days, a source first seen 200 days ago but verified 10
    // days ago stays, and so does one never verified but first seen yesterday, although it counts
    // as stale.
    if (record->first_seen.micros() < cutoff && record->is_stale(days)) doomed.push_back(key);
  }
  // Keys are gathered first and erased afterwards, so the map is not changed while the loop above
  // walks it.
  for (const auto& key : doomed) _records.erase(key);
  return static_cast<std::int64_t>(doomed.size());
}

Json SourceTrustTracker::get_statistics() const {
  const auto all = snapshot();
  std::int64_t verified = 0;
  std::int64_t total_verifications = 0;
  double rate_sum = 0.0;
  for (const auto& r : all) {
    // Reading the count and the rate from the live record would take two steps, and an outcome
    // recorded in between could make them disagree.
    const SourceTrustRecord copy = *r;  // one consistent view of the counters
    total_verifications += copy.verification_count;
    if (copy.verification_count > 0) {
      ++verified;
      rate_sum += copy.get_success_rate();
    }
  }
  Json out = Json::object();
  out["total_sources"] = static_cast<std::int64_t>(all.size());
  out["verified_sources"] = verified;
  out["reliable_sources"] = static_cast<std::int64_t>(all.empty() ? 0 : get_reliable_sources().size());
  out["unreliable_sources"] = static_cast<std::int64_t>(all.empty() ? 0 : get_unreliable_sources().size());
  out["stale_sources"] = static_cast<std::int64_t>(all.empty() ? 0 : get_stale_sources().size());
  out["total_verifications"] = total_verifications;
  // The mean of the sources' rates, not weighted by attempts: one source at 1 of 1 and another at
  // 0 of 9 average 0.5, not 0.1. Sources without attempts are left out, and with none verified the
  // division is skipped.
  out["avg_success_rate"] = verified == 0 ? 0.0 : round_half_even(rate_sum / static_cast<double>(verified), 3);
  return out;
}

std::size_t SourceTrustTracker::size() const {
  std::shared_lock lock(_mutex);
  return _records.size();
}

std::shared_ptr<SourceTrustTracker> get_trust_tracker() {
  std::lock_guard lock(tracker_slot_mutex());
  auto& slot = tracker_slot();
  // The test and the creation share one hold of the mutex, so concurrent first callers cannot
  // build two trackers.
  if (!slot) slot = std::make_shared<SourceTrustTracker>();
  return slot;
}

// Callers that already hold the previous tracker keep it alive and go on using it; its records are
// not carried over to the new one.
void set_trust_tracker(std::shared_ptr<SourceTrustTracker> tracker) {
  std::lock_guard lock(tracker_slot_mutex());
  tracker_slot() = std::move(tracker);
}

}  // namespace vorna::core
