#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorna/base/enum_map.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/ordered_map.h"

// Key rotation policies: for each key the system keeps, whether it is due,
// overdue or past the grace period of its rotation, and what follows from
// that (warn, block the operation, ask for automatic rotation; nothing here
// rotates a key). The enforcer holds the policies, assigns them to keys,
// judges key ages, keeps a bounded violation history, builds compliance
// reports and saves its whole state as one JSON document. Logs through
// "vorna.security.crypto.rotation_policy" (a failing event callback only).
namespace vorna::crypto {

struct PolicyConfigFile;

// ---- Vocabulary ---------------------------------------------------------------

enum class PolicyAction { WARN, BLOCK, AUTO_ROTATE };
enum class KeyType { SIGNING, KEM, BIOS, DEK, KEK, ALL };
enum class ViolationType { OVERDUE, EXPIRED, APPROACHING, MISSING_POLICY };
enum class ComplianceStatus { COMPLIANT, WARNING, OVERDUE, CRITICAL, UNKNOWN };

// The hosts' second name for the key types of this engine.
using PolicyKeyType = KeyType;

}  // namespace vorna::crypto

namespace vorna {

template <>
struct EnumTraits<crypto::PolicyAction> {
  using E = crypto::PolicyAction;
  static constexpr std::string_view type_name = "PolicyAction";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {
      {{E::WARN, "warn"}, {E::BLOCK, "block"}, {E::AUTO_ROTATE, "auto_rotate"}}};
};

template <>
struct EnumTraits<crypto::KeyType> {
  using E = crypto::KeyType;
  static constexpr std::string_view type_name = "KeyType";
  static constexpr std::array<std::pair<E, std::string_view>, 6> values = {{{E::SIGNING, "signing"},
                                                                           {E::KEM, "kem"},
                                                                           {E::BIOS, "bios"},
                                                                           {E::DEK, "dek"},
                                                                           {E::KEK, "kek"},
                                                                           {E::ALL, "all"}}};
};

template <>
struct EnumTraits<crypto::ViolationType> {
  using E = crypto::ViolationType;
  static constexpr std::string_view type_name = "ViolationType";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{{E::OVERDUE, "overdue"},
                                                                           {E::EXPIRED, "expired"},
                                                                           {E::APPROACHING, "approaching"},
                                                                           {E::MISSING_POLICY, "missing_policy"}}};
};

template <>
struct EnumTraits<crypto::ComplianceStatus> {
  using E = crypto::ComplianceStatus;
  static constexpr std::string_view type_name = "ComplianceStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values = {{{E::COMPLIANT, "compliant"},
                                                                           {E::WARNING, "warning"},
                                                                           {E::OVERDUE, "overdue"},
                                                                           {E::CRITICAL, "critical"},
                                                                           {E::UNKNOWN, "unknown"}}};
};

}  // namespace vorna

namespace vorna::crypto {

// ---- Constants (days, or counts of records) -------------------------------------

inline constexpr std::int64_t INTERVAL_MONTHLY = 30;
inline constexpr std::int64_t INTERVAL_QUARTERLY = 90;
inline constexpr std::int64_t INTERVAL_SEMI_ANNUAL = 180;
inline constexpr std::int64_t INTERVAL_ANNUAL = 365;
inline constexpr std::int64_t DEFAULT_GRACE_PERIOD = 7;
inline constexpr std::size_t MAX_VIOLATION_HISTORY = 1000;
inline constexpr std::int64_t DEFAULT_DEK_ROTATION_DAYS = 90;
inline constexpr std::int64_t DEFAULT_KEK_ROTATION_DAYS = 365;
inline constexpr std::size_t MAX_ROTATION_HISTORY = 100;

// ---- Records --------------------------------------------------------------------

// The fields of a new RotationPolicy, for designated initialisers:
//   RotationPolicy({.policy_id = "p", .name = "P", .key_type = KeyType::KEM,
//                   .rotation_interval_days = 90});
struct RotationPolicyArgs {
  std::string policy_id{};
  std::string name{};
  KeyType key_type = KeyType::SIGNING;
  std::int64_t rotation_interval_days = 0;
  std::string description{};
  std::int64_t warning_threshold_days = 14;
  std::int64_t grace_period_days = DEFAULT_GRACE_PERIOD;
  PolicyAction action_on_overdue = PolicyAction::WARN;
  PolicyAction action_on_expired = PolicyAction::BLOCK;
  bool enabled = true;
  std::optional<ZonedTime> created_at{};  // absent: the current UTC time
  std::optional<ZonedTime> updated_at{};
  Json metadata = Json::object();
};

// How one key type is rotated: the days between rotations, how early an
// approaching deadline is reported, how long an overdue key stays merely
// overdue, and the actions for overdue and expired keys. A plain value; the
// enforcer shares the very record it was given (std::shared_ptr), so a
// holder sees the enforcer's `updated_at` stamp. Not thread-safe.
struct RotationPolicy {
  using Args = RotationPolicyArgs;

  // Validates the day counts, first failure wins: "rotation_interval_days
  // must be at least 1", "warning_threshold_days cannot be negative",
  // "grace_period_days cannot be negative", "warning_threshold_days must be
  // less than rotation_interval_days" (InvalidValueError). Later assignments
  // to the fields are not checked.
  explicit RotationPolicy(Args args);

  std::string policy_id;
  std::string name;
  KeyType key_type;
  std::int64_t rotation_interval_days;
  std::string description;
  std::int64_t warning_threshold_days;
  std::int64_t grace_period_days;
  PolicyAction action_on_overdue;
  PolicyAction action_on_expired;
  bool enabled;
  ZonedTime created_at;
  std::optional<ZonedTime> updated_at;
  Json metadata;  // a JSON object

  // Durations of the day counts as they are now.
  std::chrono::days rotation_interval() const { return std::chrono::days(rotation_interval_days); }
  std::chrono::days warning_threshold() const { return std::chrono::days(warning_threshold_days); }
  std::chrono::days grace_period() const { return std::chrono::days(grace_period_days); }

  // The thirteen-key policy map. Throws WrongTypeError when `metadata` is
  // not a JSON object.
  Json to_dict() const;
  // Reads a policy map; the first failing key ends the read: MissingKeyError
  // for an absent required key, InvalidValueError for an unknown enumeration
  // text or a time that is not ISO-8601, WrongTypeError for a value of the
  // wrong JSON type (a null day count included), then the constructor's
  // checks. `clock` gives the creation time of a map without one.
  static RotationPolicy from_dict(const Json& data, const Clock& clock = system_clock());

  bool operator==(const RotationPolicy&) const = default;
};

// One finding against one key. Built without checks.
struct PolicyViolation {
  std::string violation_id{};
  std::string policy_id{};
  std::string key_id{};
  KeyType key_type = KeyType::SIGNING;
  ViolationType violation_type = ViolationType::OVERDUE;
  ZonedTime detected_at{};
  std::int64_t key_age_days = 0;
  std::int64_t days_overdue = 0;
  PolicyAction action_taken = PolicyAction::WARN;
  bool resolved = false;
  std::optional<ZonedTime> resolved_at{};
  std::string notes{};

  // The twelve-key violation map.
  Json to_dict() const;
  // Reads a violation map with the rules of RotationPolicy::from_dict.
  static PolicyViolation from_dict(const Json& data);

  bool operator==(const PolicyViolation&) const = default;
};

// The state of a set of keys at one moment. Built once, never updated.
struct ComplianceReport {
  Timestamp generated_at;
  ComplianceStatus overall_status = ComplianceStatus::COMPLIANT;
  std::int64_t total_keys = 0;
  std::int64_t compliant_keys = 0;
  std::int64_t warning_keys = 0;
  std::int64_t overdue_keys = 0;
  std::int64_t critical_keys = 0;
  std::vector<PolicyViolation> active_violations{};
  std::vector<std::string> recommendations{};

  // The nine-key report map, violations in their map form.
  Json to_dict() const;

  bool operator==(const ComplianceReport&) const = default;
};

// An operation refused because a key's rotation policy blocks it.
class PolicyBlockedError : public Error {
 public:
  PolicyBlockedError(const std::string& message, std::string policy_id, std::string key_id,
                     std::optional<PolicyViolation> violation = std::nullopt);

  std::string policy_id;  // the blocking policy, or "unknown"
  std::string key_id;
  std::optional<PolicyViolation> violation;
};

// One key of a compliance report.
struct ComplianceKeyEntry {
  std::string key_id{};
  KeyType key_type = KeyType::SIGNING;
  ZonedTime created_at{};
  std::optional<ZonedTime> last_rotated_at{};
};

// The host's event hook: the event name ("POLICY_ADDED", ...) and its data
// map, whose keys stand in a fixed order.
using PolicyEventCallback = std::function<void(const std::string& event_type, const Json& data)>;

// ---- Enforcer -------------------------------------------------------------------

// Holds rotation policies in first-registration order, explicit key-to-policy
// assignments, the violation history (at most MAX_VIOLATION_HISTORY, newest
// kept) and the host's event callback. Owned by whoever made it (the key
// store keeps one); nothing here is global. Events are sent synchronously
// on the calling thread after the state change; the callback may call the
// enforcer again. Thread-safety: none; the owner serialises every call. The
// clock must outlive the enforcer.
class PolicyEnforcer {
 public:
  explicit PolicyEnforcer(const Clock& clock = system_clock());
  PolicyEnforcer(PolicyEnforcer&&) noexcept = default;
  PolicyEnforcer& operator=(PolicyEnforcer&&) noexcept = default;
  PolicyEnforcer(const PolicyEnforcer&) = delete;
  PolicyEnforcer& operator=(const PolicyEnforcer&) = delete;

  // Replaces the callback; an empty one switches events off.
  void set_event_callback(PolicyEventCallback callback);

  // Registers `policy` under its policy_id, or replaces the one there (which
  // keeps its place; only a replacement stamps `updated_at` on `policy`).
  // Emits "POLICY_ADDED".
  void add_policy(std::shared_ptr<RotationPolicy> policy);
  // As above for a record the caller does not keep.
  void add_policy(RotationPolicy policy);
  // Removes the policy and every key assignment to it; emits
  // "POLICY_REMOVED". False (and nothing emitted) when none is registered.
  bool remove_policy(std::string_view policy_id);
  // The registered record, enabled or not; null when none.
  std::shared_ptr<RotationPolicy> get_policy(std::string_view policy_id) const;
  // The registered records in registry order.
  std::vector<std::shared_ptr<RotationPolicy>> list_policies(bool enabled_only = false) const;
  // Throws InvalidValueError "Policy '<id>' not found" when `policy_id` is
  // not registered; the assignments are then unchanged.
  void assign_policy_to_key(std::string_view key_id, std::string_view policy_id);
  // The enabled policy assigned to the key, else the first enabled policy in
  // registry order whose key type is `key_type` or ALL; null when none.
  std::shared_ptr<RotationPolicy> get_policy_for_key(std::string_view key_id, KeyType key_type) const;

  // Judges the key against its policy; (COMPLIANT, none) without one. The
  // violation is present exactly when the status is not COMPLIANT and is
  // recorded (with its event) when `record_violation` is true. Throws
  // InvalidValueError when the deadline falls outside the calendar.
  std::pair<ComplianceStatus, std::optional<PolicyViolation>> check_key_compliance(
      std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
      const std::optional<ZonedTime>& last_rotated_at = std::nullopt, bool record_violation = true);
  // Evaluates and records; (true, the violation's notes) when its action is
  // BLOCK, after emitting "POLICY_KEY_BLOCKED"; else (false, none).
  std::pair<bool, std::optional<std::string>> should_block_operation(
      std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
      const std::optional<ZonedTime>& last_rotated_at = std::nullopt);
  // True when the key's violation asks for AUTO_ROTATE. Records nothing.
  bool should_auto_rotate(std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
                          const std::optional<ZonedTime>& last_rotated_at = std::nullopt) const;
  // The key's date plus its policy's interval, at the key date's offset;
  // none without a policy.
  std::optional<ZonedTime> get_next_rotation_date(std::string_view key_id, KeyType key_type,
                                                  const ZonedTime& created_at,
                                                  const std::optional<ZonedTime>& last_rotated_at =
                                                      std::nullopt) const;

  // Marks the first violation with this id resolved (again, if it was) and
  // emits "POLICY_VIOLATION_RESOLVED". False when there is none.
  bool resolve_violation(std::string_view violation_id, std::string_view notes = "");
  // Marks every unresolved violation of the key resolved with one time and
  // one event; the count (0: nothing emitted).
  std::int64_t resolve_violations_for_key(std::string_view key_id, std::string_view notes = "");
  // The history's own records (later resolutions show in them), oldest
  // first, filtered; an empty id filters nothing.
  std::vector<std::shared_ptr<PolicyViolation>> get_violations(std::optional<std::string_view> key_id = std::nullopt,
                                               std::optional<std::string_view> policy_id = std::nullopt,
                                               bool unresolved_only = false,
                                               const std::optional<ZonedTime>& since = std::nullopt);
  // Evaluates every entry without recording; changes nothing.
  ComplianceReport generate_compliance_report(const std::vector<ComplianceKeyEntry>& keys) const;

  // The state document: "policies", "violations", "key_policy_map".
  // Throws InvalidValueError when a policy's day counts no longer pass the
  // record's checks (the document could not be read back), WrongTypeError
  // for metadata that is not a JSON object.
  Json to_dict() const;
  // A new enforcer from a state document, taken as stored: no events, no
  // stamps, no history cap. Throws as the record readers do, WrongTypeError
  // for members of the wrong JSON type.
  static PolicyEnforcer from_dict(const Json& data, const Clock& clock = system_clock());
  // to_dict written with two-space indentation, ASCII only.
  std::string to_json() const;
  // Throws JsonError (before anything else) for text that is not JSON, then
  // as from_dict.
  static PolicyEnforcer from_json(std::string_view json_str, const Clock& clock = system_clock());

 private:
  friend class PolicyEnforcerTestPeer;
  friend std::pair<std::int64_t, std::int64_t> apply_config_to_enforcer(PolicyEnforcer& enforcer,
                                                                        const PolicyConfigFile& config);

  std::pair<ComplianceStatus, std::optional<PolicyViolation>> evaluate(
      std::string_view key_id, KeyType key_type, const ZonedTime& created_at,
      const std::optional<ZonedTime>& last_rotated_at) const;
  void _emit_event(const std::string& event_type, const Json& data);
  void _record_violation(PolicyViolation violation);

  const Clock* _clock;
  core::OrderedMap<std::string, std::shared_ptr<RotationPolicy>> _policies;
  std::vector<std::shared_ptr<PolicyViolation>> _violations;  // oldest first
  core::OrderedMap<std::string, std::string> _key_policy_map;
  PolicyEventCallback _event_callback;
};

// ---- Ready-made policies ----------------------------------------------------------

RotationPolicy create_default_signing_policy(std::int64_t rotation_days = INTERVAL_QUARTERLY,
                                             PolicyAction action_on_expired = PolicyAction::BLOCK);
RotationPolicy create_default_kem_policy(std::int64_t rotation_days = INTERVAL_QUARTERLY,
                                         PolicyAction action_on_expired = PolicyAction::BLOCK);
RotationPolicy create_default_bios_policy(std::int64_t rotation_days = INTERVAL_ANNUAL,
                                          PolicyAction action_on_expired = PolicyAction::WARN);
RotationPolicy create_default_dek_policy(std::int64_t rotation_days = DEFAULT_DEK_ROTATION_DAYS,
                                         PolicyAction action_on_expired = PolicyAction::AUTO_ROTATE);
RotationPolicy create_default_kek_policy(std::int64_t rotation_days = DEFAULT_KEK_ROTATION_DAYS,
                                         PolicyAction action_on_expired = PolicyAction::AUTO_ROTATE);
RotationPolicy create_strict_policy(std::string policy_id, std::string name, KeyType key_type,
                                    std::int64_t rotation_days = INTERVAL_MONTHLY);

// ---- Package-signing gate ---------------------------------------------------------

// Asks `enforcer` whether the signing key blocks (recording the violation),
// then judges it again without recording: (status, that second violation,
// whether signing may go on). Throws PolicyBlockedError ("Package signing
// blocked by policy: " + reason) when blocked and `raise_on_block`.
std::tuple<ComplianceStatus, std::optional<PolicyViolation>, bool> check_signing_key_before_package(
    PolicyEnforcer& enforcer, std::string_view key_id, const ZonedTime& key_created_at,
    const std::optional<ZonedTime>& key_last_rotated_at = std::nullopt, bool raise_on_block = true);

}  // namespace vorna::crypto
