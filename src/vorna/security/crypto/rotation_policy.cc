/*
 * Judges keys by age against rotation policies, records the violations found and reads or writes
 * the whole state as JSON. A check picks a policy for the key, turns the days left before the
 * deadline into a status and an action, and may store the result and send an event. Queries,
 * reports and the auto-rotate test run the same evaluation without storing anything. The enforcer
 * keeps a pointer to its clock, so the clock must outlive it. Policies and violations are shared
 * records: a change made through a returned pointer is seen by later calls.
 */
#include "vorna/security/crypto/rotation_policy.h"

#include <limits>

#include <fmt/format.h>

#include "vorna/base/encoding.h"
#include "vorna/base/log.h"
#include "vorna/base/uuid.h"

namespace vorna::crypto {
namespace {

// 86,400,000,000 microseconds, too large for a 32-bit int; the braces on the first factor make the
// product 64-bit.
constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1000000;
// The calendar's range: 0001-01-01T00:00:00 to 9999-12-31T23:59:59.999999.
constexpr std::int64_t kMinMicros = std::int64_t{-62135596800} * 1000000;
// 253402300800 is the first second of the year 10000, so one microsecond less is the last moment
// the calendar holds.
constexpr std::int64_t kMaxMicros = std::int64_t{253402300800} * 1000000 - 1;

const std::shared_ptr<spdlog::logger>& rotation_policy_logger() {
  // The logger is allocated once and not deleted, so it can still be used while other static
  // objects are being destroyed at exit.
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.rotation_policy"));
  return log;
}

// Whole days of a duration, toward minus infinity.
std::int64_t whole_days(std::int64_t micros) {
  // Division in C++ cuts toward zero, so a negative remainder needs one more step down. One
  // microsecond past a deadline gives -1 / 86,400,000,000 = 0 with a remainder, and the result
  // becomes -1. Exactly minus one day has no remainder and stays -1.
  std::int64_t q = micros / kMicrosPerDay;
  if (micros % kMicrosPerDay != 0 && micros < 0) --q;
  return q;
}

// `t` moved by `days`, keeping its offset. Throws InvalidValueError when the
// result, at its own offset or in UTC, leaves the calendar.
ZonedTime plus_days(const ZonedTime& t, std::int64_t days) {
  std::int64_t delta = 0;
  std::int64_t result = 0;
  // The interval can come from a state document with any 64-bit value, and signed overflow is
  // undefined, so both steps are checked. More than 106,751,991 days already overflows the
  // product.
  if (__builtin_mul_overflow(days, kMicrosPerDay, &delta) ||
      __builtin_add_overflow(t.instant.micros(), delta, &result)) {
    throw InvalidValueError("date value out of range");
  }
  // The wall-clock reading at the offset has to fit too, or the result could not be written as a
  // date. 9999-12-31T23:30 UTC at +60 minutes is inside the range as an instant, yet reads as the
  // year 10000 locally and is refused.
  const std::int64_t local = result + std::int64_t{t.offset_minutes.value_or(0)} * 60 * 1000000;
  if (result < kMinMicros || result > kMaxMicros || local < kMinMicros || local > kMaxMicros) {
    throw InvalidValueError("date value out of range");
  }
  return ZonedTime(Timestamp::from_micros(result), t.offset_minutes);
}

// The first failing day-count check, or nothing.
std::optional<std::string> day_count_fault(std::int64_t interval, std::int64_t warning, std::int64_t grace) {
  // Shared by the constructor and by PolicyEnforcer::to_dict, so what is written obeys the same
  // rules as what is built. The order decides which message a policy with several wrong counts
  // gets. An interval of 1 leaves 0 as the only warning value; the grace period has no upper
  // limit.
  if (interval < 1) return "rotation_interval_days must be at least 1";
  if (warning < 0) return "warning_threshold_days cannot be negative";
  if (grace < 0) return "grace_period_days cannot be negative";
  if (warning >= interval) return "warning_threshold_days must be less than rotation_interval_days";
  return std::nullopt;
}

Json time_to_json(const std::optional<ZonedTime>& t) {
  // A missing time is written as null instead of being left out, so the document has the same keys
  // for every record; optional_time_of reads the null back as nothing.
  if (!t) return nullptr;
  return format_iso(*t);
}

// ---- Map readers: a typed reading of maps that other code wrote -------------------

const Json& require(const Json& data, const char* key) {
  // Only absence is reported here; a key that holds null passes and then fails the type check of
  // the reader that follows. The reference points into `data` and is valid only as long as `data`
  // is.
  auto it = data.find(key);
  if (it == data.end()) throw MissingKeyError(fmt::format("missing key '{}'", key));
  return *it;
}

const Json* optional_member(const Json& data, const char* key) {
  auto it = data.find(key);
  // A null pointer means that the key is absent. A key that holds null gives a pointer to that
  // null, so "enabled": null is a type error and not the default.
  return it == data.end() ? nullptr : &*it;
}

std::string text_of(const Json& value, const char* key) {
  if (!value.is_string()) throw WrongTypeError(fmt::format("'{}' must be a string", key));
  return value.get<std::string>();
}

bool bool_of(const Json& value, const char* key) {
  if (!value.is_boolean()) throw WrongTypeError(fmt::format("'{}' must be a boolean", key));
  return value.get<bool>();
}

std::int64_t int_of(const Json& value, const char* key) {
  // is_number_integer is true for unsigned values as well, so those are excluded here and go
  // through the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // The largest accepted value is 9223372036854775807; one more would turn negative in the cast,
    // so it is refused as a value error. A fraction such as 90.0 is not an integer and gets the
    // type error.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    throw InvalidValueError(fmt::format("'{}' is out of range", key));
  }
  throw WrongTypeError(fmt::format("'{}' must be an integer", key));
}

template <class E>
E enum_of(const Json& value, const char* key) {
  // A value that is not text is a type error here; whether the text names a member of E is decided
  // by enum_from_value.
  if (!value.is_string()) throw WrongTypeError(fmt::format("'{}' must be a string", key));
  return enum_from_value<E>(value.get_ref<const std::string&>());
}

ZonedTime parse_time(const std::string& text) {
  // The parser reports failure by an empty result; it becomes an exception here that quotes the
  // text.
  auto t = parse_iso_zoned(text);
  if (!t) throw InvalidValueError(fmt::format("Invalid isoformat string: '{}'", text));
  return *t;
}

// Absent, null or "" give nothing; other text is parsed.
std::optional<ZonedTime> optional_time_of(const Json* value, const char* key) {
  // The null pointer comes from optional_member for an absent key. Any other value that is not
  // text, such as a number, still fails in text_of.
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::string text = text_of(*value, key);
  if (text.empty()) return std::nullopt;
  return parse_time(text);
}

const Json& object_of(const Json& value, const char* what) {
  // Returns its argument so that a caller can check and iterate in one expression; `what` goes
  // into the message as given, quotes included.
  if (!value.is_object()) throw WrongTypeError(fmt::format("{} must be a map", what));
  return value;
}

// The event form of a violation. Unlike PolicyViolation::to_dict it leaves out the detection time
// and both resolution fields, since it is sent at the moment the record is made.
Json violation_event(const PolicyViolation& v) {
  Json data = Json::object();
  data["violation_id"] = v.violation_id;
  data["policy_id"] = v.policy_id;
  data["key_id"] = v.key_id;
  data["key_type"] = std::string(to_string(v.key_type));
  data["violation_type"] = std::string(to_string(v.violation_type));
  data["key_age_days"] = v.key_age_days;
  data["days_overdue"] = v.days_overdue;
  data["action_taken"] = std::string(to_string(v.action_taken));
  data["notes"] = v.notes;
  return data;
}

void append_resolution_notes(PolicyViolation& v, std::string_view notes) {
  // Empty notes leave the text as it was. Otherwise the original finding is kept in front, as in
  // "... | Resolution: rotated", and a second resolution adds a further part.
  if (notes.empty()) return;
  v.notes += " | Resolution: ";
  v.notes += notes;
}

}  // namespace

// ---- Records --------------------------------------------------------------------

RotationPolicy::RotationPolicy(Args args)
    : policy_id(std::move(args.policy_id)),
      name(std::move(args.name)),
      key_type(args.key_type),
      rotation_interval_days(args.rotation_interval_days),
      description(std::move(args.description)),
      warning_threshold_days(args.warning_threshold_days),
      grace_period_days(args.grace_period_days),
      action_on_overdue(args.action_on_overdue),
      action_on_expired(args.action_on_expired),
      enabled(args.enabled),
      created_at(args.created_at ? *args.created_at : ZonedTime(system_clock().now())),
      updated_at(args.updated_at),
      metadata(std::move(args.metadata)) {
  // Runs on the finished members, so a policy whose counts break the rules cannot be constructed.
  // The members can still be changed afterwards, which is why PolicyEnforcer::to_dict checks
  // again.
  if (auto fault = day_count_fault(rotation_interval_days, warning_threshold_days, grace_period_days)) {
    throw InvalidValueError(*fault);
  }
}

Json RotationPolicy::to_dict() const {
  // The constructor takes metadata as it comes, but from_dict accepts only a map, so anything else
  // is refused before it gets into a document.
  if (!metadata.is_object()) throw WrongTypeError("metadata must be a map");
  Json out = Json::object();
  out["policy_id"] = policy_id;
  out["name"] = name;
  out["description"] = description;
  out["key_type"] = std::string(to_string(key_type));
  out["rotation_interval_days"] = rotation_interval_days;
  out["warning_threshold_days"] = warning_threshold_days;
  out["grace_period_days"] = grace_period_days;
  out["action_on_overdue"] = std::string(to_string(action_on_overdue));
  out["action_on_expired"] = std::string(to_string(action_on_expired));
  out["enabled"] = enabled;
  out["created_at"] = format_iso(created_at);
  out["updated_at"] = time_to_json(updated_at);
  out["metadata"] = metadata;
  return out;
}

// Reads the fields in a fixed order, which decides the error reported when several are wrong.
// Unknown keys are ignored, and absent optional keys keep the defaults of Args.
RotationPolicy RotationPolicy::from_dict(const Json& data, const Clock& clock) {
  object_of(data, "a policy");
  Args args;
  args.policy_id = text_of(require(data, "policy_id"), "policy_id");
  args.name = text_of(require(data, "name"), "name");
  if (const Json* v = optional_member(data, "description")) args.description = text_of(*v, "description");
  args.key_type = enum_of<KeyType>(require(data, "key_type"), "key_type");
  // The day counts are taken as given here and checked, type first, in the
  // order of the record's own checks below, so a type fault and a value
  // fault are reported in the order the record would meet them.
  const Json& interval = require(data, "rotation_interval_days");
  const Json* warning = optional_member(data, "warning_threshold_days");
  const Json* grace = optional_member(data, "grace_period_days");
  if (const Json* v = optional_member(data, "action_on_overdue")) {
    args.action_on_overdue = enum_of<PolicyAction>(*v, "action_on_overdue");
  }
  if (const Json* v = optional_member(data, "action_on_expired")) {
    args.action_on_expired = enum_of<PolicyAction>(*v, "action_on_expired");
  }
  if (const Json* v = optional_member(data, "enabled")) args.enabled = bool_of(*v, "enabled");
  args.created_at = optional_time_of(optional_member(data, "created_at"), "created_at");
  // Filled from the given clock, because the constructor would otherwise take the system clock and
  // ignore the one passed in.
  if (!args.created_at) args.created_at = ZonedTime(clock.now());
  args.updated_at = optional_time_of(optional_member(data, "updated_at"), "updated_at");
  if (const Json* v = optional_member(data, "metadata")) {
    object_of(*v, "metadata");
    args.metadata = *v;
  }

  // Each count is converted and checked before the next is converted. With an interval of 0 and a
  // warning of "x" the interval is reported, not the type of the warning.
  args.rotation_interval_days = int_of(interval, "rotation_interval_days");
  if (args.rotation_interval_days < 1) throw InvalidValueError("rotation_interval_days must be at least 1");
  if (warning != nullptr) args.warning_threshold_days = int_of(*warning, "warning_threshold_days");
  if (args.warning_threshold_days < 0) throw InvalidValueError("warning_threshold_days cannot be negative");
  if (grace != nullptr) args.grace_period_days = int_of(*grace, "grace_period_days");
  // The constructor does the remaining checks: a negative grace period and a warning not below the
  // interval. An absent warning keeps its default, which must still be below the interval given.
  return RotationPolicy(std::move(args));
}

Json PolicyViolation::to_dict() const {
  Json out = Json::object();
  out["violation_id"] = violation_id;
  out["policy_id"] = policy_id;
  out["key_id"] = key_id;
  out["key_type"] = std::string(to_string(key_type));
  out["violation_type"] = std::string(to_string(violation_type));
  out["detected_at"] = format_iso(detected_at);
  out["key_age_days"] = key_age_days;
  out["days_overdue"] = days_overdue;
  out["action_taken"] = std::string(to_string(action_taken));
  out["resolved"] = resolved;
  out["resolved_at"] = time_to_json(resolved_at);
  out["notes"] = notes;
  return out;
}

// Reads a violation back as it was stored, without comparing it with any policy, so history
// survives the removal of the policy it names.
PolicyViolation PolicyViolation::from_dict(const Json& data) {
  object_of(data, "a violation");
  PolicyViolation v;
  v.violation_id = text_of(require(data, "violation_id"), "violation_id");
  v.policy_id = text_of(require(data, "policy_id"), "policy_id");
  v.key_id = text_of(require(data, "key_id"), "key_id");
  v.key_type = enum_of<KeyType>(require(data, "key_type"), "key_type");
  v.violation_type = enum_of<ViolationType>(require(data, "violation_type"), "violation_type");
  v.detected_at = parse_time(text_of(require(data, "detected_at"), "detected_at"));
  v.key_age_days = int_of(require(data, "key_age_days"), "key_age_days");
  // Negative values are valid: evaluate stores -10 for a key that still has 10 days left.
  v.days_overdue = int_of(require(data, "days_overdue"), "days_overdue");
  v.action_taken = enum_of<PolicyAction>(require(data, "action_taken"), "action_taken");
  if (const Json* r = optional_member(data, "resolved")) v.resolved = bool_of(*r, "resolved");
  v.resolved_at = optional_time_of(optional_member(data, "resolved_at"), "resolved_at");
  if (const Json* n = optional_member(data, "notes")) v.notes = text_of(*n, "notes");
  return v;
}

Json ComplianceReport::to_dict() const {
  Json out = Json::object();
  out["generated_at"] = format_iso(generated_at);
  out["overall_status"] = std::string(to_string(overall_status));
  out["total_keys"] = total_keys;
  out["compliant_keys"] = compliant_keys;
  out["warning_keys"] = warning_keys;
  out["overdue_keys"] = overdue_keys;
  out["critical_keys"] = critical_keys;
  // Both lists start as explicit arrays, so an empty one is written as [] and not as null.
  Json violations = Json::array();
  for (const auto& v : active_violations) violations.push_back(v.to_dict());
  out["active_violations"] = std::move(violations);
  Json texts = Json::array();
  for (const auto& r : recommendations) texts.push_back(r);
  out["recommendations"] = std::move(texts);
  return out;
}

// Carries the ids and the violation beside the message, so a handler need not take them out of the
// text.
PolicyBlockedError::PolicyBlockedError(const std::string& message, std::string policy_id_, std::string key_id_,
                                       std::optional<PolicyViolation> violation_)
    : Error(message), policy_id(std::move(policy_id_)), key_id(std::move(key_id_)), violation(std::move(violation_)) {}

// ---- Enforcer: registry and events --------------------------------------------------

PolicyEnforcer::PolicyEnforcer(const Clock& clock) : _clock(&clock) {}

// Replaces any earlier callback; an empty one turns events off.
void PolicyEnforcer::set_event_callback(PolicyEventCallback callback) { _event_callback = std::move(callback); }

void PolicyEnforcer::_emit_event(const std::string& event_type, const Json& data) {
  if (!_event_callback) return;
  // A copy: the callback may replace itself through set_event_callback.
  PolicyEventCallback callback = _event_callback;
  // Events are a side channel: an exception derived from std::exception is logged at debug level
  // and dropped, so a failing listener cannot undo or interrupt the change already made.
  try {
    callback(event_type, data);
  } catch (const std::exception& e) {
    rotation_policy_logger()->debug("Rotation policy event callback failed: {}", e.what());
  }
}

// Stores the pointer itself, so the caller and the enforcer share one record and later edits by
// the caller take effect at the next evaluation.
void PolicyEnforcer::add_policy(std::shared_ptr<RotationPolicy> policy) {
  if (!policy) throw InvalidValueError("policy must not be null");
  // Must be asked before the insert, after which the id would always be present. On a replacement
  // the incoming record is stamped as updated; on a first insert its updated_at is left alone.
  const bool is_update = _policies.contains(policy->policy_id);
  if (is_update) policy->updated_at = ZonedTime(_clock->now());
  _policies.insert_or_assign(policy->policy_id, policy);
  Json data = Json::object();
  data["policy_id"] = policy->policy_id;
  data["policy_name"] = policy->name;
  data["key_type"] = std::string(to_string(policy->key_type));
  data["rotation_interval_days"] = policy->rotation_interval_days;
  data["is_update"] = is_update;
  _emit_event("POLICY_ADDED", data);
}

void PolicyEnforcer::add_policy(RotationPolicy policy) {
  add_policy(std::make_shared<RotationPolicy>(std::move(policy)));
}

bool PolicyEnforcer::remove_policy(std::string_view policy_id) {
  auto removed = _policies.pop(policy_id);
  if (!removed) return false;
  // Assignments to the removed policy go with it; if they stayed, a policy added later under the
  // same id would take over those keys. The others are copied to a new map, which avoids erasing
  // while iterating.
  core::OrderedMap<std::string, std::string> kept;
  for (const auto& [key_id, assigned] : _key_policy_map) {
    if (assigned != policy_id) kept.insert_or_assign(key_id, assigned);
  }
  _key_policy_map = std::move(kept);
  Json data = Json::object();
  data["policy_id"] = std::string(policy_id);
  // The popped pointer keeps the record alive, so the name can still be read for the event.
  data["policy_name"] = (*removed)->name;
  _emit_event("POLICY_REMOVED", data);
  return true;
}

std::shared_ptr<RotationPolicy> PolicyEnforcer::get_policy(std::string_view policy_id) const {
  // An unknown id gives a null pointer and not an exception. A found record is the live one, and
  // disabled policies are returned too.
  const auto* found = _policies.get(policy_id);
  return found == nullptr ? nullptr : *found;
}

std::vector<std::shared_ptr<RotationPolicy>> PolicyEnforcer::list_policies(bool enabled_only) const {
  std::vector<std::shared_ptr<RotationPolicy>> out;
  for (const auto& [id, policy] : _policies) {
    if (!enabled_only || policy->enabled) out.push_back(policy);
  }
  return out;
}

// The key needs no earlier registration, and a second assignment replaces the first. The policy's
// key type is not compared with the key: an explicit assignment applies whatever types are
// involved.
void PolicyEnforcer::assign_policy_to_key(std::string_view key_id, std::string_view policy_id) {
  if (!_policies.contains(policy_id)) {
    throw InvalidValueError(fmt::format("Policy '{}' not found", policy_id));
  }
  _key_policy_map.insert_or_assign(std::string(key_id), std::string(policy_id));
}

std::shared_ptr<RotationPolicy> PolicyEnforcer::get_policy_for_key(std::string_view key_id, KeyType key_type) const {
  // An explicit assignment wins, but only while its policy exists and is enabled; otherwise the
  // key falls through to the search by type. The null test is needed because from_dict loads
  // assignments without looking up their policies.
  if (const auto* assigned = _key_policy_map.get(key_id)) {
    if (const auto* policy = _policies.get(*assigned); policy != nullptr && (*policy)->enabled) return *policy;
  }
  // The first enabled match in map order wins, and ALL counts as much as an exact type. An ALL
  // policy that stands before a SIGNING policy therefore governs signing keys.
  for (const auto& [id, policy] : _policies) {
    if (!policy->enabled) continue;
    if (policy->key_type == key_type || policy->key_type == KeyType::ALL) return policy;
  }
  return nullptr;
}

// ---- Enforcer: evaluation -------------------------------------------------------------

std::pair<ComplianceStatus, std::optional<PolicyViolation>> PolicyEnforcer::evaluate(
    std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
    const std::optional<ZonedTime>& last_rotated_at) const {
  auto policy = get_policy_for_key(key_id, key_type);
  // A key that no enabled policy covers counts as compliant and has no violation.
  if (!policy) return {ComplianceStatus::COMPLIANT, std::nullopt};
  const Timestamp now = _clock->now();
  // The age counts from the last rotation when there is one, and from creation otherwise. The
  // reference is to a parameter, so nothing is copied.
  const ZonedTime& key_date = last_rotated_at ? *last_rotated_at : created_at;
  const std::int64_t key_age_days = whole_days(now.micros() - key_date.instant.micros());
  const ZonedTime deadline = plus_days(key_date, policy->rotation_interval_days);
  // Days left, rounded down: positive before the deadline day, then 0, then negative. With 23
  // hours left d is 0, and one hour past the deadline it is -1.
  const std::int64_t d = whole_days(deadline.instant.micros() - now.micros());
  const std::int64_t w = policy->warning_threshold_days;
  const std::int64_t g = policy->grace_period_days;

  ComplianceStatus status;
  ViolationType type;
  PolicyAction action;
  std::string notes;
  // The bands are tested from most to least time left, so each test may rely on the ones before
  // it. With a warning of 14, d = 15 is compliant and d = 14 is a warning.
  if (d > w) return {ComplianceStatus::COMPLIANT, std::nullopt};
  if (d > 0) {
    // This stage uses WARN whatever the policy's configured actions are, so a key before its
    // deadline day is neither blocked nor rotated automatically.
    status = ComplianceStatus::WARNING;
    type = ViolationType::APPROACHING;
    action = PolicyAction::WARN;
    notes = fmt::format("Key approaches rotation deadline in {} days", d);
  } else if (d > -g) {
    // Covers d from 0 down to -g + 1. With a grace period of 7, d = -6 is still OVERDUE and d = -7
    // is CRITICAL; with a grace period of 0 this band is empty and d = 0 is already CRITICAL.
    status = ComplianceStatus::OVERDUE;
    type = ViolationType::OVERDUE;
    action = policy->action_on_overdue;
    notes = fmt::format("Key overdue for rotation by {} days (grace period: {} days)", -d, g);
  } else {
    status = ComplianceStatus::CRITICAL;
    type = ViolationType::EXPIRED;
    action = policy->action_on_expired;
    notes = fmt::format("Key critically overdue for rotation by {} days (past {}-day grace period)", -d, g);
  }
  // Each evaluation builds a new violation with a random id of 32 hex digits, even for a key seen
  // before. key_type is the key's own type, not the policy's, which may be ALL. days_overdue is
  // -d, so it is negative during the warning stage.
  PolicyViolation violation{
      .violation_id = hex_encode(random_bytes(16)),
      .policy_id = policy->policy_id,
      .key_id = std::string(key_id),
      .key_type = key_type,
      .violation_type = type,
      .detected_at = ZonedTime(now),
      .key_age_days = key_age_days,
      .days_overdue = -d,
      .action_taken = action,
      .resolved = false,
      .resolved_at = std::nullopt,
      .notes = std::move(notes),
  };
  return {status, std::move(violation)};
}

std::pair<ComplianceStatus, std::optional<PolicyViolation>> PolicyEnforcer::check_key_compliance(
    std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
    const std::optional<ZonedTime>& last_rotated_at, bool record_violation) {
  auto result = evaluate(key_id, key_type, created_at, last_rotated_at);
  // The history gets its own copy. Resolving the stored violation later does not change the one
  // returned here. Each recording call appends an entry, also when the key already has an open
  // one.
  if (record_violation && result.second) _record_violation(*result.second);
  return result;
}

std::pair<bool, std::optional<std::string>> PolicyEnforcer::should_block_operation(
    std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
    const std::optional<ZonedTime>& last_rotated_at) {
  // Asking has side effects: any violation found is stored and announced, whether it blocks or
  // not, and its event comes before POLICY_KEY_BLOCKED.
  auto [status, violation] = check_key_compliance(key_id, key_type, created_at, last_rotated_at, true);
  // The action decides, not the status: a policy with BLOCK as action_on_overdue blocks within the
  // grace period, while a CRITICAL key whose action is WARN passes.
  if (violation && violation->action_taken == PolicyAction::BLOCK) {
    Json data = Json::object();
    data["key_id"] = std::string(key_id);
    data["key_type"] = std::string(to_string(key_type));
    data["violation_id"] = violation->violation_id;
    data["policy_id"] = violation->policy_id;
    data["reason"] = violation->notes;
    _emit_event("POLICY_KEY_BLOCKED", data);
    return {true, violation->notes};
  }
  return {false, std::nullopt};
}

bool PolicyEnforcer::should_auto_rotate(std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
                                        const std::optional<ZonedTime>& last_rotated_at) const {
  // Uses evaluate directly, so polling this adds no history and sends no events. Under
  // create_strict_policy the answer is true for d = 0, -1 and -2; from d = -3 the action is BLOCK
  // and the answer is false again.
  auto [status, violation] = evaluate(key_id, key_type, created_at, last_rotated_at);
  return violation && violation->action_taken == PolicyAction::AUTO_ROTATE;
}

std::optional<ZonedTime> PolicyEnforcer::get_next_rotation_date(std::string_view key_id, KeyType key_type,
                                                                const ZonedTime& created_at,
                                                                const std::optional<ZonedTime>& last_rotated_at) const {
  auto policy = get_policy_for_key(key_id, key_type);
  if (!policy) return std::nullopt;
  // A copy, unlike in evaluate, because the offset may be filled in below. The resulting date may
  // lie in the past for an overdue key.
  ZonedTime key_date = last_rotated_at ? *last_rotated_at : created_at;
  // A date written without a zone is a UTC reading, and the deadline says so.
  if (!key_date.offset_minutes) key_date.offset_minutes = 0;
  return plus_days(key_date, policy->rotation_interval_days);
}

void PolicyEnforcer::_record_violation(PolicyViolation violation) {
  auto record = std::make_shared<PolicyViolation>(std::move(violation));
  // New records go to the end, so the front is always the oldest; the trimming below relies on
  // that.
  _violations.push_back(record);
  if (_violations.size() > MAX_VIOLATION_HISTORY) {
    // Drops everything but the last MAX_VIOLATION_HISTORY entries in one step. More than one can
    // be in excess, since from_dict loads a list of any length.
    _violations.erase(_violations.begin(),
                      _violations.end() - static_cast<std::ptrdiff_t>(MAX_VIOLATION_HISTORY));
  }
  const char* event = nullptr;
  switch (record->violation_type) {
    case ViolationType::APPROACHING: event = "POLICY_VIOLATION_WARNING"; break;
    case ViolationType::OVERDUE: event = "POLICY_VIOLATION_OVERDUE"; break;
    case ViolationType::EXPIRED: event = "POLICY_VIOLATION_CRITICAL"; break;
    // Has no event of its own, so the pointer stays null and nothing is sent; evaluate does not
    // produce this type.
    case ViolationType::MISSING_POLICY: break;
  }
  // Sent last, so a callback that queries the enforcer finds the record stored and the history
  // trimmed.
  if (event != nullptr) _emit_event(event, violation_event(*record));
}

// ---- Enforcer: resolution, queries, report ----------------------------------------------

bool PolicyEnforcer::resolve_violation(std::string_view violation_id, std::string_view notes) {
  for (const auto& v : _violations) {
    if (v->violation_id != violation_id) continue;
    // A violation already resolved is accepted too: its time is set anew and the notes are
    // appended again. resolve_violations_for_key skips such records instead.
    v->resolved = true;
    v->resolved_at = ZonedTime(_clock->now());
    append_resolution_notes(*v, notes);
    Json data = Json::object();
    data["violation_id"] = v->violation_id;
    data["policy_id"] = v->policy_id;
    data["key_id"] = v->key_id;
    data["key_type"] = std::string(to_string(v->key_type));
    data["resolution_notes"] = std::string(notes);
    // The event data is complete before the callback runs, and the method returns right after it,
    // so the loop does not go on over a history the callback may have changed.
    _emit_event("POLICY_VIOLATION_RESOLVED", data);
    return true;
  }
  return false;
}

std::int64_t PolicyEnforcer::resolve_violations_for_key(std::string_view key_id, std::string_view notes) {
  // Read once, so all violations resolved by this call carry the same time.
  const ZonedTime now(_clock->now());
  Json ids = Json::array();
  for (const auto& v : _violations) {
    if (v->key_id != key_id || v->resolved) continue;
    v->resolved = true;
    v->resolved_at = now;
    append_resolution_notes(*v, notes);
    ids.push_back(v->violation_id);
  }
  // Taken before the id list is moved into the event data. When nothing was open the result is 0
  // and no event is sent.
  const auto count = static_cast<std::int64_t>(ids.size());
  if (count > 0) {
    Json data = Json::object();
    data["key_id"] = std::string(key_id);
    data["violations_resolved"] = count;
    data["violation_ids"] = std::move(ids);
    data["resolution_notes"] = std::string(notes);
    _emit_event("POLICY_VIOLATION_RESOLVED", data);
  }
  return count;
}

std::vector<std::shared_ptr<PolicyViolation>> PolicyEnforcer::get_violations(std::optional<std::string_view> key_id,
                                                                             std::optional<std::string_view> policy_id,
                                                                             bool unresolved_only,
                                                                             const std::optional<ZonedTime>& since) {
  std::vector<std::shared_ptr<PolicyViolation>> out;
  for (const auto& v : _violations) {
    // Filters are combined, and an empty id filters nothing, just as an absent one does.
    if (key_id && !key_id->empty() && v->key_id != *key_id) continue;
    if (policy_id && !policy_id->empty() && v->policy_id != *policy_id) continue;
    if (unresolved_only && v->resolved) continue;
    // The bound is inclusive: a violation detected exactly at `since` is kept. Instants are
    // compared, so the offset of either time does not matter.
    if (since && v->detected_at.instant < since->instant) continue;
    // Hands out the stored record and not a copy, so a change made by the caller reaches the
    // history and the saved state.
    out.push_back(v);
  }
  return out;
}

ComplianceReport PolicyEnforcer::generate_compliance_report(const std::vector<ComplianceKeyEntry>& keys) const {
  ComplianceReport report;
  report.generated_at = _clock->now();
  report.total_keys = static_cast<std::int64_t>(keys.size());
  for (const auto& key : keys) {
    // Evaluates without recording, so a report can be made at any time without adding to the
    // history. The violations in it have ids that resolve_violation does not know.
    auto [status, violation] = evaluate(key.key_id, key.key_type, key.created_at, key.last_rotated_at);
    switch (status) {
      case ComplianceStatus::COMPLIANT:
        ++report.compliant_keys;
        break;
      case ComplianceStatus::WARNING:
        ++report.warning_keys;
        if (violation) report.active_violations.push_back(std::move(*violation));
        break;
      case ComplianceStatus::OVERDUE:
        ++report.overdue_keys;
        if (violation) {
          // Built before the violation is moved into the report, since the text reads days_overdue
          // from it.
          report.recommendations.push_back(
              fmt::format("Rotate key '{}' - overdue by {} days", key.key_id, violation->days_overdue));
          report.active_violations.push_back(std::move(*violation));
        }
        break;
      case ComplianceStatus::CRITICAL:
        ++report.critical_keys;
        if (violation) {
          report.recommendations.push_back(fmt::format("URGENT: Rotate key '{}' immediately - {} days past deadline",
                                                       key.key_id, violation->days_overdue));
          report.active_violations.push_back(std::move(*violation));
        }
        break;
      // evaluate does not return this status; such a key would count in total_keys only.
      case ComplianceStatus::UNKNOWN:
        break;
    }
  }
  // The worst status found among the keys becomes that of the whole report, so a single critical
  // key is enough; an empty key list gives COMPLIANT.
  if (report.critical_keys > 0) {
    report.overall_status = ComplianceStatus::CRITICAL;
  } else if (report.overdue_keys > 0) {
    report.overall_status = ComplianceStatus::OVERDUE;
  } else if (report.warning_keys > 0) {
    report.overall_status = ComplianceStatus::WARNING;
  } else {
    report.overall_status = ComplianceStatus::COMPLIANT;
  }
  // Without policies every key evaluates as COMPLIANT, so this text is what tells the reader that
  // nothing was actually measured.
  if (_policies.empty()) {
    report.recommendations.emplace_back(
        "No rotation policies defined. Consider adding policies for security compliance.");
  } else if (report.recommendations.empty() && !keys.empty()) {
    report.recommendations.emplace_back("All keys comply with rotation policies.");
  }
  return report;
}

// ---- Enforcer: state document ------------------------------------------------------------

Json PolicyEnforcer::to_dict() const {
  Json policies = Json::object();
  for (const auto& [id, policy] : _policies) {
    // A day count changed after the record was made would write a document
    // that can never be read back, and the whole enforcer would be lost at
    // the next load: refuse to write it.
    if (auto fault = day_count_fault(policy->rotation_interval_days, policy->warning_threshold_days,
                                     policy->grace_period_days)) {
      throw InvalidValueError(*fault);
    }
    policies[id] = policy->to_dict();
  }
  Json violations = Json::array();
  // Written from oldest to newest, the order that _record_violation needs after a reload.
  for (const auto& v : _violations) violations.push_back(v->to_dict());
  Json assignments = Json::object();
  for (const auto& [key_id, policy_id] : _key_policy_map) assignments[key_id] = policy_id;
  Json out = Json::object();
  out["policies"] = std::move(policies);
  out["violations"] = std::move(violations);
  out["key_policy_map"] = std::move(assignments);
  return out;
}

PolicyEnforcer PolicyEnforcer::from_dict(const Json& data, const Clock& clock) {
  object_of(data, "the enforcer state");
  // Starts without a callback, so whoever loads a state has to call set_event_callback again to
  // receive events.
  PolicyEnforcer enforcer(clock);
  if (const Json* policies = optional_member(data, "policies")) {
    for (const auto& [id, value] : object_of(*policies, "'policies'").items()) {
      // Inserted directly and not through add_policy, so loading sends no events and does not
      // touch updated_at. The key of the map is the id used for lookups.
      enforcer._policies.insert_or_assign(id, std::make_shared<RotationPolicy>(RotationPolicy::from_dict(value, clock)));
    }
  }
  if (const Json* violations = optional_member(data, "violations")) {
    if (!violations->is_array()) throw WrongTypeError("'violations' must be a list");
    enforcer._violations.reserve(violations->size());
    for (const auto& value : *violations) {
      enforcer._violations.push_back(std::make_shared<PolicyViolation>(PolicyViolation::from_dict(value)));
    }
  }
  if (const Json* assignments = optional_member(data, "key_policy_map")) {
    for (const auto& [key_id, policy_id] : object_of(*assignments, "'key_policy_map'").items()) {
      // Only the type is checked. An id without a policy is kept, and get_policy_for_key then
      // falls back to the search by type.
      enforcer._key_policy_map.insert_or_assign(key_id, text_of(policy_id, "key_policy_map"));
    }
  }
  return enforcer;
}

std::string PolicyEnforcer::to_json() const { return json_dump_pretty(to_dict()); }

// Errors in the text come from json_parse, errors in its content from from_dict. The clock is kept
// by address, so a temporary must not be passed.
PolicyEnforcer PolicyEnforcer::from_json(std::string_view json_str, const Clock& clock) {
  return from_dict(json_parse(json_str), clock);
}

// ---- Ready-made policies ----------------------------------------------------------------

RotationPolicy create_default_signing_policy(std::int64_t rotation_days, PolicyAction action_on_expired) {
  // rotation_days must be at least 15, because the constructor wants the warning of 14 below it.
  // With 90, a key is compliant up to an age of 75 days, then in warning, overdue past 89 days and
  // critical past 96.
  return RotationPolicy({
      .policy_id = "default-signing",
      .name = "Default Signing Key Rotation",
      .key_type = KeyType::SIGNING,
      .rotation_interval_days = rotation_days,
      .description = "Standard quarterly rotation for hybrid signing keys (Ed25519 + ML-DSA-65)",
      .warning_threshold_days = 14,
      .grace_period_days = 7,
      .action_on_overdue = PolicyAction::WARN,
      .action_on_expired = action_on_expired,
  });
}

RotationPolicy create_default_kem_policy(std::int64_t rotation_days, PolicyAction action_on_expired) {
  // Has the same windows as the signing policy, so the same lower limit of 15 days applies. The
  // fixed id means that adding it twice to an enforcer replaces the first copy.
  return RotationPolicy({
      .policy_id = "default-kem",
      .name = "Default KEM Key Rotation",
      .key_type = KeyType::KEM,
      .rotation_interval_days = rotation_days,
      .description = "Standard quarterly rotation for hybrid KEM keys (X25519 + Kyber-1024)",
      .warning_threshold_days = 14,
      .grace_period_days = 7,
      .action_on_overdue = PolicyAction::WARN,
      .action_on_expired = action_on_expired,
  });
}

RotationPolicy create_default_bios_policy(std::int64_t rotation_days, PolicyAction action_on_expired) {
  // The wider warning needs a rotation of at least 31 days. With 365, the warning begins past an
  // age of 334 days, overdue past 364 and critical past 378.
  return RotationPolicy({
      .policy_id = "default-bios",
      .name = "Default BIOS Key Rotation",
      .key_type = KeyType::BIOS,
      .rotation_interval_days = rotation_days,
      .description = "Annual rotation for BIOS hybrid integrity keys",
      .warning_threshold_days = 30,
      .grace_period_days = 14,
      .action_on_overdue = PolicyAction::WARN,
      .action_on_expired = action_on_expired,
  });
}

RotationPolicy create_default_dek_policy(std::int64_t rotation_days, PolicyAction action_on_expired) {
  // The description is only text: the work it mentions is not started here, and the policy merely
  // says when the key is due. The lower limit is 15 days, as for signing keys.
  return RotationPolicy({
      .policy_id = "default-dek",
      .name = "Default DEK Rotation",
      .key_type = KeyType::DEK,
      .rotation_interval_days = rotation_days,
      .description = "Quarterly rotation for storage Data Encryption Key. Heavy operation: re-encrypts all "
                     "records. SEC-14 (Veroviv'a Vevo: 90-day default, NIST SP 800-57).",
      .warning_threshold_days = 14,
      .grace_period_days = 7,
      .action_on_overdue = PolicyAction::WARN,
      .action_on_expired = action_on_expired,
  });
}

RotationPolicy create_default_kek_policy(std::int64_t rotation_days, PolicyAction action_on_expired) {
  // Uses the windows of the BIOS policy, 30 days of warning and 14 of grace, so shorter rotations
  // than 31 days are refused by the constructor.
  return RotationPolicy({
      .policy_id = "default-kek",
      .name = "Default KEK Rotation",
      .key_type = KeyType::KEK,
      .rotation_interval_days = rotation_days,
      .description = "Annual rotation for storage Key Encryption Key. Lightweight: re-wraps DEK only, no record "
                     "re-encryption. New recovery key issued. SEC-14 (Veroviv'a Vevo: 365-day default).",
      .warning_threshold_days = 30,
      .grace_period_days = 14,
      .action_on_overdue = PolicyAction::WARN,
      .action_on_expired = action_on_expired,
  });
}

RotationPolicy create_strict_policy(std::string policy_id, std::string name, KeyType key_type,
                                    std::int64_t rotation_days) {
  // The rotation must be at least 8 days. With 30, the warning begins past an age of 22 days,
  // automatic rotation is asked for past 29, and past 32 the key is blocked. The caller picks the
  // id, and an id already in the enforcer replaces that policy.
  return RotationPolicy({
      .policy_id = std::move(policy_id),
      .name = std::move(name),
      .key_type = key_type,
      .rotation_interval_days = rotation_days,
      .description = fmt::format("Strict {}-day rotation with auto-rotate on overdue", rotation_days),
      .warning_threshold_days = 7,
      .grace_period_days = 3,
      .action_on_overdue = PolicyAction::AUTO_ROTATE,
      .action_on_expired = PolicyAction::BLOCK,
  });
}

// ---- Package-signing gate -------------------------------------------------------------------

std::tuple<ComplianceStatus, std::optional<PolicyViolation>, bool> check_signing_key_before_package(
    PolicyEnforcer& enforcer, std::string_view key_id, const ZonedTime& key_created_at,
    const std::optional<ZonedTime>& key_last_rotated_at, bool raise_on_block) {
  // This first call stores the violation and sends the events, and it alone decides whether
  // signing may go on.
  auto [should_block, reason] =
      enforcer.should_block_operation(key_id, KeyType::SIGNING, key_created_at, key_last_rotated_at);
  // Fetches the status and the violation, which the first call does not return. Recording is off,
  // so that one gate check leaves one history entry and not two.
  auto [status, violation] =
      enforcer.check_key_compliance(key_id, KeyType::SIGNING, key_created_at, key_last_rotated_at, false);
  // The last value tells whether signing may proceed. It can be true with an OVERDUE or CRITICAL
  // status, when the policy's action for that stage is not BLOCK, so callers that want to warn
  // must look at the status too.
  if (!should_block) return {status, std::move(violation), true};
  if (!raise_on_block) return {status, std::move(violation), false};
  auto policy = enforcer.get_policy_for_key(key_id, KeyType::SIGNING);
  // The events sent above can run a callback that removes or disables the policy, so the lookup
  // may find nothing and needs a substitute id.
  std::string policy_id = policy ? policy->policy_id : "unknown";
  throw PolicyBlockedError("Package signing blocked by policy: " + reason.value_or(""), std::move(policy_id),
                           std::string(key_id), std::move(violation));
}

}  // namespace vorna::crypto
