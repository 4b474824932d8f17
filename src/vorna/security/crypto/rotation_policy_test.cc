/*
 * Checks rotation policy records, the enforcer that judges keys against them, and the gate in
 * front of package signing, mostly on a fake clock so that day boundaries are hit to the
 * microsecond. In an evaluation the enforcer resolves a policy for the key, adds the interval to
 * the key's date, picks a stage from the whole days left and, unless told not to record, stores a
 * violation and sends an event. Tests on the shared fixture read those events back from a list
 * filled by a callback. The later groups cover resolving and querying the history, reports, which
 * leave the history alone, and the JSON state document, which must survive a round trip unchanged.
 */
#include "vorna/security/crypto/rotation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/base/log.h"

namespace vorna::crypto {

// Reaches the enforcer's recording step directly.
class PolicyEnforcerTestPeer {
 public:
  // The recording step is not reachable through the public calls with a violation of the caller's
  // choosing, so tests that need an unusual one, such as MISSING_POLICY, hand it over here.
  static void record(PolicyEnforcer& e, PolicyViolation v) { e._record_violation(std::move(v)); }
};

namespace {

// Offsets in these tests are signed microseconds, the unit Timestamp works in.
constexpr std::int64_t kMicro = 1;
// The product is 3,600,000,000, which does not fit in 32 bits, so the first factor is made 64-bit
// before multiplying.
constexpr std::int64_t kHour = std::int64_t{3600} * 1000000;
constexpr std::int64_t kDay = 24 * kHour;

// A negative offset gives an earlier instant. The base is taken by value and not changed.
Timestamp at(Timestamp base, std::int64_t micros) { return Timestamp::from_micros(base.micros() + micros); }

struct Event {
  std::string name;
  Json data;
};

// An enforcer on a fake clock that keeps every event it sends.
class EnforcerTest : public ::testing::Test {
 protected:
  // Declared before the enforcer because members are built in declaration order and the enforcer
  // takes this clock in its initializer. The enforcer reads it anew for later stamps, so advancing
  // it in a test moves the enforcer's time too.
  FakeClock _clock;
  PolicyEnforcer _enforcer{_clock};
  // Filled in sending order. Tests clear it when earlier setup events would blur the counts that
  // follow.
  std::vector<Event> _events;

  void SetUp() override {
    // Installed before the test body runs, so the events of the first add_policy call are captured
    // as well.
    _enforcer.set_event_callback([this](const std::string& name, const Json& data) { _events.push_back({name, data}); });
  }

  // Hands back the same record the enforcer holds, not a copy, so a test can see stamps the
  // enforcer writes on it later.
  std::shared_ptr<RotationPolicy> add(RotationPolicy::Args args) {
    auto p = std::make_shared<RotationPolicy>(std::move(args));
    _enforcer.add_policy(p);
    return p;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : _events) out.push_back(e.name);
    return out;
  }
  // Returns the keys in the order the map iterates them. Comparing the result with a list
  // therefore checks the field order of a payload as well as its set of fields.
  static std::vector<std::string> keys_of(const Json& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map.items()) out.push_back(k);
    return out;
  }
  // A key whose deadline under a 90-day policy is `to_deadline` from now.
  Timestamp key_date(std::int64_t to_deadline) const { return at(_clock.now(), to_deadline - 90 * kDay); }
};

// Leaves both thresholds at their defaults of 14 and 7 days, so an interval of 14 or less makes
// the RotationPolicy constructor throw unless the caller also lowers the warning threshold.
RotationPolicy::Args policy_args(std::string id, KeyType type = KeyType::SIGNING, std::int64_t interval = 90) {
  return RotationPolicy::Args{.policy_id = std::move(id), .name = "Policy", .key_type = type, .rotation_interval_days = interval};
}

// ---- Records ----------------------------------------------------------------------

TEST(RotationPolicyTest, ChecksDayCountsInOrderOnEveryPath) {
  // Each row is fed to the constructor and to from_dict, which must agree on the outcome and on
  // the exact message.
  struct Case {
    std::int64_t interval, warning, grace;
    const char* error;  // null: valid
  };
  // Rows with several faults pin which check reports first. 0/-1/-1 names the interval, 30/-1/-1
  // names the warning threshold, and 30/0/-1 reaches the grace period. The pairs 14 and 15 over
  // 14, and 30 over 30 and 29, show that the warning threshold must be strictly below the
  // interval.
  const Case cases[] = {
      {90, 14, 7, nullptr},
      {14, 14, 7, "warning_threshold_days must be less than rotation_interval_days"},
      {15, 14, 7, nullptr},
      {0, -1, -1, "rotation_interval_days must be at least 1"},
      {30, -1, -1, "warning_threshold_days cannot be negative"},
      {30, 0, -1, "grace_period_days cannot be negative"},
      {1, 0, 0, nullptr},
      {30, 30, 7, "warning_threshold_days must be less than rotation_interval_days"},
      {30, 29, 7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval << "/" << c.warning << "/" << c.grace);
    auto args = policy_args("p", KeyType::KEM, c.interval);
    args.warning_threshold_days = c.warning;
    args.grace_period_days = c.grace;
    Json map = Json::object({{"policy_id", "p"},
                             {"name", "P"},
                             {"key_type", "kem"},
                             {"rotation_interval_days", c.interval},
                             {"warning_threshold_days", c.warning},
                             {"grace_period_days", c.grace}});
    if (c.error == nullptr) {
      // The arguments are passed as an lvalue and so are copied, which leaves them usable for
      // another construction.
      EXPECT_NO_THROW(RotationPolicy{args});
      EXPECT_EQ(RotationPolicy::from_dict(map).rotation_interval_days, c.interval);
    } else {
      try {
        // The braces matter here. With parentheses the statement would be parsed as the
        // declaration of a new variable named args, and the values under test would not reach the
        // constructor.
        RotationPolicy{args};
        ADD_FAILURE() << "constructor accepted it";
      } catch (const InvalidValueError& e) {
        // Both sides are C strings, so a plain equality check would compare addresses rather than
        // text.
        EXPECT_STREQ(e.what(), c.error);
      }
      try {
        RotationPolicy::from_dict(map);
        ADD_FAILURE() << "from_dict accepted it";
      } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(RotationPolicyTest, DefaultsAndLaterAssignments) {
  // Read before the policies are built. No clock is passed to them, so their creation time comes
  // from the real one and can only be bounded from below.
  const Timestamp before = Timestamp::now();
  RotationPolicy a(policy_args("a"));
  RotationPolicy b(policy_args("b"));
  EXPECT_EQ(a.description, "");
  EXPECT_EQ(a.warning_threshold_days, 14);
  EXPECT_EQ(a.grace_period_days, 7);
  EXPECT_EQ(a.action_on_overdue, PolicyAction::WARN);
  EXPECT_EQ(a.action_on_expired, PolicyAction::BLOCK);
  EXPECT_TRUE(a.enabled);
  EXPECT_GE(a.created_at.instant, before);
  EXPECT_EQ(a.created_at.offset_minutes, 0);
  EXPECT_FALSE(a.updated_at.has_value());
  // Each policy must own its metadata map. A default shared between instances would make this
  // write show up in the other policy.
  a.metadata["x"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  EXPECT_EQ(a.rotation_interval(), std::chrono::days(90));
  // The duration is computed from the field on each call, so it follows the assignment from 90 to
  // 10 days.
  a.rotation_interval_days = 10;
  a.warning_threshold_days = 50;  // not checked again
  EXPECT_EQ(a.rotation_interval(), std::chrono::days(10));
}

TEST(RotationPolicyTest, EnumerationsReadOnlyTheirExactValueText) {
  // The lookup goes by value text and is case-sensitive. The member name KEK is not accepted in
  // place of its value.
  EXPECT_EQ(enum_from_value<KeyType>("kek"), KeyType::KEK);
  EXPECT_THROW(enum_from_value<KeyType>("KEK"), InvalidValueError);
  // Two different enumerations share the text "overdue", so the text alone does not tell a status
  // from a violation type.
  EXPECT_EQ(to_string(ComplianceStatus::OVERDUE), to_string(ViolationType::OVERDUE));
}

// Pins the built-in policies field by field, then finds the shortest interval some of them accept.
// The factories keep their own warning threshold when given another interval, so the constructor's
// check decides what is too short.
TEST(PolicyFactoriesTest, BuildTheirRowsAndRefuseShortIntervals) {
  struct Row {
    RotationPolicy policy;
    const char* id;
    KeyType type;
    std::int64_t interval, warning, grace;
    PolicyAction expired;
  };
  const Row rows[] = {
      {create_default_signing_policy(), "default-signing", KeyType::SIGNING, 90, 14, 7, PolicyAction::BLOCK},
      {create_default_kem_policy(), "default-kem", KeyType::KEM, 90, 14, 7, PolicyAction::BLOCK},
      {create_default_bios_policy(), "default-bios", KeyType::BIOS, 365, 30, 14, PolicyAction::WARN},
      {create_default_dek_policy(), "default-dek", KeyType::DEK, 90, 14, 7, PolicyAction::AUTO_ROTATE},
      {create_default_kek_policy(), "default-kek", KeyType::KEK, 365, 30, 14, PolicyAction::AUTO_ROTATE},
  };
  for (const auto& r : rows) {
    // Names the failing row in the test output, since the checks below are the same for each one.
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.policy.policy_id, r.id);
    EXPECT_EQ(r.policy.key_type, r.type);
    EXPECT_EQ(r.policy.rotation_interval_days, r.interval);
    EXPECT_EQ(r.policy.warning_threshold_days, r.warning);
    EXPECT_EQ(r.policy.grace_period_days, r.grace);
    EXPECT_EQ(r.policy.action_on_overdue, PolicyAction::WARN);
    EXPECT_EQ(r.policy.action_on_expired, r.expired);
  }
  EXPECT_EQ(create_default_dek_policy().name, "Default DEK Rotation");
  auto short_signing = create_default_signing_policy(30);
  // The description is fixed text. It still says quarterly although this policy was made with 30
  // days.
  EXPECT_EQ(short_signing.description, "Standard quarterly rotation for hybrid signing keys (Ed25519 + ML-DSA-65)");

  struct Refusal {
    // Construction is deferred into a callable so that the exception is thrown inside the try
    // block below and not while the table is being built.
    std::function<RotationPolicy()> make;
    const char* message;
  };
  const char* threshold = "warning_threshold_days must be less than rotation_interval_days";
  // The signing default of 14 is not below 14, and the BIOS and KEK default of 30 is not below 30.
  // A KEK interval of 0 breaks the minimum and the comparison at once, and the message shows that
  // the minimum is checked first.
  const Refusal refusals[] = {
      {[] { return create_default_signing_policy(14); }, threshold},
      {[] { return create_default_bios_policy(30); }, threshold},
      {[] { return create_default_kek_policy(30); }, threshold},
      {[] { return create_default_kek_policy(0); }, "rotation_interval_days must be at least 1"},
      {[] { return create_strict_policy("s", "S", KeyType::KEM, 7); }, threshold},
  };
  for (const auto& r : refusals) {
    try {
      r.make();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  // One day more than the 30-day warning threshold is enough, so 31 is the shortest BIOS interval
  // accepted.
  EXPECT_NO_THROW(create_default_bios_policy(31));
  auto strict = create_strict_policy("s", "S", KeyType::KEM);
  // Unlike the signing policy's text, this one is built from the interval, as the 8-day policy
  // below confirms. With 7 days refused above and 8 accepted here, the strict warning threshold
  // has to be 7.
  EXPECT_EQ(strict.description, "Strict 30-day rotation with auto-rotate on overdue");
  EXPECT_EQ(strict.action_on_overdue, PolicyAction::AUTO_ROTATE);
  EXPECT_EQ(create_strict_policy("s", "S", KeyType::KEM, 8).description,
            "Strict 8-day rotation with auto-rotate on overdue");
}

// ---- Evaluation ---------------------------------------------------------------------

TEST_F(EnforcerTest, StagesChangeAtWholeDayBoundaries) {
  // The stage depends on d, the whole days left to the deadline, rounded down. Above the warning
  // threshold the key is compliant, from 1 up to the threshold it is a warning, and from 0 down it
  // is overdue until the days past reach the grace period, when it turns critical.
  struct Case {
    const char* label;
    // Positive before the deadline, negative after it.
    std::int64_t to_deadline;  // microseconds from now to the deadline
    std::int64_t warning = 14, grace = 7;
    ComplianceStatus status;
    // This is minus d, so it is negative while the deadline lies ahead, for example -14 with 14
    // days left.
    std::int64_t days_overdue = 0;
    const char* notes = "";
    PolicyAction action = PolicyAction::WARN;
  };
  // Rounding down makes 23 hours left count as d = 0, already overdue by 0 days. One microsecond
  // past gives d = -1, overdue by 1. Six days and one microsecond past gives d = -7, which meets
  // the 7-day grace period and is critical. With a grace period of 0 the overdue stage vanishes,
  // so d = 0 is critical at once.
  const Case cases[] = {
      {"d = 15", 15 * kDay, 14, 7, ComplianceStatus::COMPLIANT},
      {"d = 14", 14 * kDay, 14, 7, ComplianceStatus::WARNING, -14, "Key approaches rotation deadline in 14 days"},
      {"23 h left", 23 * kHour, 14, 7, ComplianceStatus::OVERDUE, 0,
       "Key overdue for rotation by 0 days (grace period: 7 days)"},
      {"at the deadline", 0, 14, 7, ComplianceStatus::OVERDUE, 0,
       "Key overdue for rotation by 0 days (grace period: 7 days)"},
      {"1 us past", -kMicro, 14, 7, ComplianceStatus::OVERDUE, 1,
       "Key overdue for rotation by 1 days (grace period: 7 days)"},
      {"6 days past", -6 * kDay, 14, 7, ComplianceStatus::OVERDUE, 6,
       "Key overdue for rotation by 6 days (grace period: 7 days)"},
      {"6 days + 1 us past", -6 * kDay - kMicro, 14, 7, ComplianceStatus::CRITICAL, 7,
       "Key critically overdue for rotation by 7 days (past 7-day grace period)", PolicyAction::BLOCK},
      {"7 days past", -7 * kDay, 14, 7, ComplianceStatus::CRITICAL, 7,
       "Key critically overdue for rotation by 7 days (past 7-day grace period)", PolicyAction::BLOCK},
      {"7 days + 1 us past", -7 * kDay - kMicro, 14, 7, ComplianceStatus::CRITICAL, 8,
       "Key critically overdue for rotation by 8 days (past 7-day grace period)", PolicyAction::BLOCK},
      {"W = 0, one day left", kDay, 0, 7, ComplianceStatus::COMPLIANT},
      {"W = 0, 23 h left", 23 * kHour, 0, 7, ComplianceStatus::OVERDUE, 0,
       "Key overdue for rotation by 0 days (grace period: 7 days)"},
      {"G = 0, 23 h left", 23 * kHour, 14, 0, ComplianceStatus::CRITICAL, 0,
       "Key critically overdue for rotation by 0 days (past 0-day grace period)", PolicyAction::BLOCK},
      {"a future date", 100 * kDay, 14, 7, ComplianceStatus::COMPLIANT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = policy_args("p");
    args.warning_threshold_days = c.warning;
    args.grace_period_days = c.grace;
    // The id is the same for each row, so this replaces the previous row's policy and the one
    // enforcer serves the whole table.
    _enforcer.add_policy(RotationPolicy(args));
    const Timestamp date = key_date(c.to_deadline);
    // The fourth argument is the last rotation, absent here, and the final false turns recording
    // off. The violation is still returned to the caller.
    auto [status, violation] = _enforcer.check_key_compliance("k", KeyType::SIGNING, date, std::nullopt, false);
    EXPECT_EQ(status, c.status);
    if (c.status == ComplianceStatus::COMPLIANT) {
      // A compliant key yields no violation object, so the checks below have nothing to look at.
      EXPECT_FALSE(violation.has_value());
      continue;
    }
    ASSERT_TRUE(violation.has_value());
    EXPECT_EQ(violation->days_overdue, c.days_overdue);
    EXPECT_EQ(violation->notes, c.notes);
    EXPECT_EQ(violation->action_taken, c.action);
    // The age is rounded down while the days overdue are rounded up. One microsecond past a 90-day
    // deadline gives an age of 90 and 1 day overdue.
    EXPECT_EQ(violation->key_age_days, (_clock.now().micros() - date.micros()) / kDay);
    EXPECT_EQ(violation->detected_at, ZonedTime(_clock.now()));
    EXPECT_EQ(violation->violation_id.size(), 32u);
  }
  // With recording off, none of the evaluations above may leave a trace in the history.
  EXPECT_TRUE(_enforcer.get_violations().empty());
}

TEST_F(EnforcerTest, KeyDatesAndAges) {
  add(policy_args("p"));
  const Timestamp now = _clock.now();
  // A zone-less date is the same clock reading in UTC.
  const Timestamp date = at(now, -80 * kDay - 5 * kHour);
  // The date is 80 days and 5 hours old, so 9 days and 19 hours remain. That is d = 9, inside the
  // 14-day warning window.
  auto zoned = _enforcer.check_key_compliance("k", KeyType::SIGNING, ZonedTime(date), std::nullopt, false);
  auto bare = _enforcer.check_key_compliance("k", KeyType::SIGNING, ZonedTime(date, std::nullopt), std::nullopt, false);
  EXPECT_EQ(zoned.first, ComplianceStatus::WARNING);
  EXPECT_EQ(bare.first, zoned.first);
  EXPECT_EQ(bare.second->days_overdue, zoned.second->days_overdue);
  EXPECT_EQ(bare.second->key_age_days, 80);

  // The last rotation wins, even when it is older than the creation.
  auto rotated = _enforcer.check_key_compliance("k", KeyType::SIGNING, now, at(now, -100 * kDay), false);
  // The creation date is now, which alone would be compliant. Counting from the rotation 100 days
  // ago puts the key 10 days past its deadline, beyond the 7-day grace period.
  EXPECT_EQ(rotated.first, ComplianceStatus::CRITICAL);
  EXPECT_EQ(rotated.second->key_age_days, 100);

  // A date in the future: compliant, and its age counts as negative days.
  auto future = _enforcer.check_key_compliance("k", KeyType::SIGNING, at(now, kHour), std::nullopt, false);
  EXPECT_EQ(future.first, ComplianceStatus::COMPLIANT);
  // The result keeps the offset of the date it was computed from, here 120 minutes, so the caller
  // reads it in its own zone.
  auto next = _enforcer.get_next_rotation_date("k", KeyType::SIGNING, ZonedTime(at(now, kHour), 120));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->instant, at(now, kHour + 90 * kDay));
  EXPECT_EQ(next->offset_minutes, 120);
  // A zone-less date gets UTC attached before the interval is added.
  auto next_bare = _enforcer.get_next_rotation_date("k", KeyType::SIGNING, ZonedTime(date, std::nullopt));
  ASSERT_TRUE(next_bare.has_value());
  // 80 days and 5 hours ago plus 90 days is 10 days less 5 hours from now.
  EXPECT_EQ(next_bare->instant, at(now, 10 * kDay - 5 * kHour));
  EXPECT_EQ(next_bare->offset_minutes, 0);
  EXPECT_TRUE(format_iso(*next_bare).ends_with("+00:00")) << format_iso(*next_bare);
  // No policy covers KEM keys at this point, so there is no date to give.
  EXPECT_FALSE(_enforcer.get_next_rotation_date("k", KeyType::KEM, now).has_value());

  // A deadline past the calendar is refused rather than wrapped.
  auto huge = policy_args("huge", KeyType::KEM, std::int64_t{1} << 50);
  // Adding the policy succeeds because the constructor sets no upper limit on the interval. 2^50
  // days is far beyond what 64-bit microseconds can hold, so the failure appears only when the
  // deadline is computed.
  add(huge);
  EXPECT_THROW(_enforcer.check_key_compliance("k", KeyType::KEM, now), InvalidValueError);
  // The exception comes before anything is recorded, although recording was on for that call.
  EXPECT_TRUE(_enforcer.get_violations().empty());
}

TEST_F(EnforcerTest, ViolationsUnderAnAllPolicyKeepTheKeysOwnType) {
  // The policy's own type is ALL, which would be useless in a violation or an event. Both must
  // carry the type passed for the key.
  add(policy_args("all", KeyType::ALL));
  auto [status, violation] = _enforcer.check_key_compliance("k", KeyType::KEM, key_date(-kDay));
  EXPECT_EQ(status, ComplianceStatus::OVERDUE);
  EXPECT_EQ(violation->key_type, KeyType::KEM);
  ASSERT_EQ(_events.back().name, "POLICY_VIOLATION_OVERDUE");
  const Json& data = _events.back().data;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"violation_id", "policy_id", "key_id", "key_type", "violation_type",
                                                     "key_age_days", "days_overdue", "action_taken", "notes"}));
  EXPECT_EQ(data["key_type"], "kem");
  EXPECT_EQ(data["violation_type"], "overdue");
  EXPECT_EQ(data["days_overdue"], 1);
  EXPECT_EQ(data["violation_id"], violation->violation_id);
  // Two evaluations in one instant give two ids.
  auto again = _enforcer.check_key_compliance("k", KeyType::KEM, key_date(-kDay));
  // The inputs and the clock reading are identical, so an id derived from them would repeat.
  // Callers resolve violations by id and need them distinct.
  EXPECT_NE(again.second->violation_id, violation->violation_id);
}

// ---- Registry and events ---------------------------------------------------------------

TEST_F(EnforcerTest, AddReplaceAndRemoveEmitEventsAndKeepOrder) {
  auto first = add(policy_args("a"));
  add(policy_args("b", KeyType::KEM));
  auto replacement = std::make_shared<RotationPolicy>(policy_args("a", KeyType::BIOS, 365));
  // Moves time on so that the replacement's stamp cannot be mistaken for the moment the first
  // policy was added.
  _clock.advance(60);
  _enforcer.add_policy(replacement);

  ASSERT_EQ(_events.size(), 3u);
  EXPECT_EQ(keys_of(_events[0].data),
            (std::vector<std::string>{"policy_id", "policy_name", "key_type", "rotation_interval_days", "is_update"}));
  EXPECT_EQ(_events[0].data["is_update"], false);
  EXPECT_EQ(_events[2].data["is_update"], true);
  EXPECT_EQ(_events[2].data["key_type"], "bios");
  EXPECT_EQ(_events[2].data["rotation_interval_days"], 365);
  // The replaced record is left as it was. Only the incoming one is stamped.
  EXPECT_FALSE(first->updated_at.has_value());
  EXPECT_EQ(replacement->updated_at, ZonedTime(_clock.now()));  // stamped on the caller's record
  auto listed = _enforcer.list_policies();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], replacement);  // kept the first place
  EXPECT_EQ(listed[1]->policy_id, "b");

  // Two assignments to the policy about to be removed and one to another show that removal drops
  // just the matching ones.
  _enforcer.assign_policy_to_key("k1", "a");
  _enforcer.assign_policy_to_key("k2", "b");
  _enforcer.assign_policy_to_key("k3", "a");
  _events.clear();
  EXPECT_TRUE(_enforcer.remove_policy("a"));
  // Removing an unknown id returns false and sends nothing, so the single event counted below
  // belongs to the first call.
  EXPECT_FALSE(_enforcer.remove_policy("a"));
  ASSERT_EQ(_events.size(), 1u);
  EXPECT_EQ(_events[0].name, "POLICY_REMOVED");
  EXPECT_EQ(_events[0].data, Json::parse(R"({"policy_id": "a", "policy_name": "Policy"})"));
  // The assignments of k1 and k3 went away with their policy. Otherwise they would bind again if a
  // policy with the same id were added later.
  EXPECT_EQ(_enforcer.to_dict()["key_policy_map"], Json::parse(R"({"k2": "b"})"));
  // k1 now resolves by its type.
  EXPECT_EQ(_enforcer.get_policy_for_key("k1", KeyType::KEM)->policy_id, "b");
  // No assignment is left for k1 and no registered policy covers BIOS keys, so the lookup returns
  // null instead of throwing.
  EXPECT_EQ(_enforcer.get_policy_for_key("k1", KeyType::BIOS), nullptr);

  // Removed and added again: it goes to the end.
  add(policy_args("a"));
  EXPECT_EQ(_enforcer.list_policies().back()->policy_id, "a");
}

// An enabled assigned policy wins. Failing that, the first enabled policy in registry order that
// covers the type is taken. An exact type match has no priority over ALL.
TEST_F(EnforcerTest, ResolutionFollowsAssignmentThenRegistryOrder) {
  add(policy_args("all", KeyType::ALL));
  add(policy_args("signing", KeyType::SIGNING));
  // The ALL policy was added first and hides the more specific one. The reversed enforcer below
  // gives the opposite answer for the same key.
  EXPECT_EQ(_enforcer.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "all");
  PolicyEnforcer reversed(_clock);
  reversed.add_policy(RotationPolicy(policy_args("signing", KeyType::SIGNING)));
  reversed.add_policy(RotationPolicy(policy_args("all", KeyType::ALL)));
  EXPECT_EQ(reversed.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "signing");

  auto off = policy_args("off", KeyType::KEM);
  off.enabled = false;
  add(off);
  _enforcer.assign_policy_to_key("k-off", "off");  // disabled but registered: accepted
  _enforcer.assign_policy_to_key("k-sign", "signing");
  // The assigned policy is disabled, so the search falls back to the registry instead of reporting
  // that the key has no policy.
  EXPECT_EQ(_enforcer.get_policy_for_key("k-off", KeyType::KEM)->policy_id, "all");
  // An assignment is followed without comparing types, so a signing policy governs this BIOS key.
  EXPECT_EQ(_enforcer.get_policy_for_key("k-sign", KeyType::BIOS)->policy_id, "signing");
  // The flag leaves out disabled policies. Here that is one of the three.
  EXPECT_EQ(_enforcer.list_policies(true).size(), 2u);
  EXPECT_EQ(_enforcer.list_policies().size(), 3u);

  try {
    _enforcer.assign_policy_to_key("k-sign", "nope");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Policy 'nope' not found");
  }
  // The failed call must leave the earlier assignment in place, which means the id is checked
  // before the map is changed.
  EXPECT_EQ(_enforcer.get_policy_for_key("k-sign", KeyType::BIOS)->policy_id, "signing");
}

TEST_F(EnforcerTest, AThrowingCallbackIsLoggedAndTheChangeStands) {
  LogCapture logs;
  auto logger = get_logger("vorna.security.crypto.rotation_policy");
  // The level belongs to a logger that other tests may share, so it is saved here and put back
  // before the checks.
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  _enforcer.set_event_callback([](const std::string&, const Json&) { throw Error("host down"); });
  add(policy_args("a"));
  EXPECT_TRUE(_enforcer.remove_policy("a"));
  logger->set_level(level);
  // One line for the addition and one for the removal. The callback's exception stops in the
  // enforcer and does not reach the caller.
  EXPECT_EQ(logs.messages("vorna.security.crypto.rotation_policy"),
            (std::vector<std::string>{"Rotation policy event callback failed: host down",
                                      "Rotation policy event callback failed: host down"}));
  EXPECT_TRUE(_enforcer.list_policies().empty());

  // A null callback is allowed and turns event sending off.
  _enforcer.set_event_callback(nullptr);
  add(policy_args("b"));
  EXPECT_EQ(_enforcer.list_policies().size(), 1u);
}

// A block takes two events, the violation first and the refusal second, tied together by the
// violation id. A check that does not block still records its violation.
TEST_F(EnforcerTest, ABlockedCheckRecordsThenAnnouncesTheBlock) {
  add(policy_args("p"));
  auto [block, reason] = _enforcer.should_block_operation("k", KeyType::SIGNING, key_date(-8 * kDay));
  EXPECT_TRUE(block);
  // The reason is the text of the violation's notes, so the caller sees the same wording as the
  // history.
  EXPECT_EQ(reason, "Key critically overdue for rotation by 8 days (past 7-day grace period)");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"POLICY_ADDED", "POLICY_VIOLATION_CRITICAL", "POLICY_KEY_BLOCKED"}));
  const Json& blocked = _events.back().data;
  EXPECT_EQ(keys_of(blocked), (std::vector<std::string>{"key_id", "key_type", "violation_id", "policy_id", "reason"}));
  auto history = _enforcer.get_violations();
  ASSERT_EQ(history.size(), 1u);
  // The announced id is the recorded one, so a host can look the violation up or resolve it.
  EXPECT_EQ(blocked["violation_id"], history[0]->violation_id);

  // Overdue under WARN does not block but still records.
  auto [warn_block, warn_reason] = _enforcer.should_block_operation("k2", KeyType::SIGNING, key_date(-kDay));
  EXPECT_FALSE(warn_block);
  EXPECT_FALSE(warn_reason.has_value());
  EXPECT_EQ(_enforcer.get_violations().size(), 2u);

  auto strict = policy_args("strict", KeyType::KEM);
  // The two actions are swapped against the usual severity to show that the decision follows the
  // configured action for the stage and not the stage itself.
  strict.action_on_overdue = PolicyAction::BLOCK;
  strict.action_on_expired = PolicyAction::AUTO_ROTATE;
  add(strict);
  EXPECT_TRUE(_enforcer.should_block_operation("k3", KeyType::KEM, key_date(-kDay)).first);
  // Taken after the blocking checks, which do record, as the baseline for the two calls below,
  // which must not.
  const auto recorded = _enforcer.get_violations().size();
  EXPECT_TRUE(_enforcer.should_auto_rotate("k3", KeyType::KEM, key_date(-8 * kDay)));
  // One day past is the overdue stage, whose action is BLOCK here, so the answer is no. Eight days
  // past is critical and maps to AUTO_ROTATE.
  EXPECT_FALSE(_enforcer.should_auto_rotate("k3", KeyType::KEM, key_date(-kDay)));
  EXPECT_EQ(_enforcer.get_violations().size(), recorded);
}

TEST_F(EnforcerTest, HistoryKeepsTheNewestThousand) {
  add(policy_args("p"));
  std::string second_id;
  // One more recording than the history holds, so exactly the oldest entry has to go.
  for (int i = 0; i < 1001; ++i) {
    auto [status, v] = _enforcer.check_key_compliance("k", KeyType::SIGNING, key_date(-kDay));
    // Index 1 is the second violation, which becomes the front once the first is dropped.
    if (i == 1) second_id = v->violation_id;
  }
  auto history = _enforcer.get_violations();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front()->violation_id, second_id);

  // A loaded history longer than the cap stays until the next recording.
  Json doc = _enforcer.to_dict();
  // A separate copy, so the entries being appended are not read out of the array that is growing
  // in the loop.
  Json extra = doc["violations"];
  for (int i = 0; i < 500; ++i) doc["violations"].push_back(extra[static_cast<std::size_t>(i)]);
  auto loaded = PolicyEnforcer::from_dict(doc, _clock);
  // Loading does not trim, and it also accepts the 500 repeated ids.
  EXPECT_EQ(loaded.get_violations().size(), 1500u);
  loaded.check_key_compliance("k", KeyType::SIGNING, key_date(-kDay));
  // The next recording cuts the list back to the cap at once. From 1501 entries the oldest 501 are
  // dropped, not just one.
  EXPECT_EQ(loaded.get_violations().size(), 1000u);

  // A violation of a type without an event is recorded silently.
  _events.clear();
  // Fields not named here take their defaults, which is enough because recording does not evaluate
  // the key.
  PolicyViolation missing{.violation_id = "m", .policy_id = "p", .key_id = "k", .violation_type = ViolationType::MISSING_POLICY};
  PolicyEnforcerTestPeer::record(_enforcer, missing);
  EXPECT_TRUE(_events.empty());
  EXPECT_EQ(_enforcer.get_violations().back()->violation_id, "m");
}

// ---- Resolution and queries ---------------------------------------------------------------

TEST_F(EnforcerTest, ResolvingMarksRecordsAndAnnouncesOnce) {
  add(policy_args("p"));
  for (int i = 0; i < 3; ++i) _enforcer.check_key_compliance("k", KeyType::SIGNING, key_date(-kDay));
  _enforcer.check_key_compliance("other", KeyType::SIGNING, key_date(-kDay));
  // The list shares its records with the enforcer, so the changes made below can be read through
  // it without asking again.
  auto history = _enforcer.get_violations();
  _events.clear();

  EXPECT_FALSE(_enforcer.resolve_violation("nope"));
  EXPECT_TRUE(_events.empty());
  EXPECT_TRUE(_enforcer.resolve_violation(history[3]->violation_id));
  EXPECT_EQ(history[3]->notes, "Key overdue for rotation by 1 days (grace period: 7 days)");  // empty notes: unchanged
  EXPECT_EQ(_events.back().data["resolution_notes"], "");
  _clock.advance(5);
  EXPECT_TRUE(_enforcer.resolve_violation(history[3]->violation_id, "again"));
  // The second call replaced the earlier resolution time with the current one.
  EXPECT_EQ(history[3]->resolved_at, ZonedTime(_clock.now()));
  EXPECT_EQ(keys_of(_events.back().data),
            (std::vector<std::string>{"violation_id", "policy_id", "key_id", "key_type", "resolution_notes"}));

  _events.clear();
  // The three open violations of k are resolved. The one for the other key does not count.
  EXPECT_EQ(_enforcer.resolve_violations_for_key("k", "rotated"), 3);
  ASSERT_EQ(_events.size(), 1u);
  const Json& data = _events[0].data;
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"key_id", "violations_resolved", "violation_ids", "resolution_notes"}));
  EXPECT_EQ(data["violations_resolved"], 3);
  // The ids are listed in history order, oldest first.
  EXPECT_EQ(data["violation_ids"], Json::array({history[0]->violation_id, history[1]->violation_id, history[2]->violation_id}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(history[i]->resolved);
    EXPECT_EQ(history[i]->resolved_at, ZonedTime(_clock.now()));
    // The resolution is appended to the original notes, so the reason for the violation stays
    // readable.
    EXPECT_EQ(history[i]->notes, "Key overdue for rotation by 1 days (grace period: 7 days) | Resolution: rotated");
  }
  _events.clear();
  // Nothing is open any more, so the count is 0, no event is sent and the note is not added.
  EXPECT_EQ(_enforcer.resolve_violations_for_key("k", "twice"), 0);
  EXPECT_TRUE(_events.empty());

  // Notes on an empty record start with the separator.
  PolicyEnforcerTestPeer::record(_enforcer, PolicyViolation{.violation_id = "e", .violation_type = ViolationType::MISSING_POLICY});
  _enforcer.resolve_violation("e", "n");
  EXPECT_EQ(_enforcer.get_violations().back()->notes, " | Resolution: n");
}

// Each filter is tried alone against three violations, two of which share a key and two a policy.
TEST_F(EnforcerTest, QueriesFilterInHistoryOrder) {
  add(policy_args("p"));
  add(policy_args("q", KeyType::KEM));
  _enforcer.check_key_compliance("a", KeyType::SIGNING, key_date(-kDay));
  _clock.advance(10);
  const Timestamp second_time = _clock.now();
  _enforcer.check_key_compliance("b", KeyType::KEM, key_date(-kDay));
  _enforcer.check_key_compliance("a", KeyType::KEM, key_date(-kDay));
  _enforcer.resolve_violations_for_key("b");

  // Reduces a result to key and policy pairs in order. "ap bq " means key a under p, then key b
  // under q.
  auto ids = [](const std::vector<std::shared_ptr<PolicyViolation>>& vs) {
    std::string out;
    for (const auto& v : vs) out += v->key_id + v->policy_id + " ";
    return out;
  };
  EXPECT_EQ(ids(_enforcer.get_violations()), "ap bq aq ");
  EXPECT_EQ(ids(_enforcer.get_violations("")), "ap bq aq ");
  EXPECT_EQ(ids(_enforcer.get_violations("a")), "ap aq ");
  EXPECT_EQ(ids(_enforcer.get_violations(std::nullopt, "q")), "bq aq ");
  // The third argument asks for open violations only, which leaves out the resolved one of key b.
  EXPECT_EQ(ids(_enforcer.get_violations(std::nullopt, std::nullopt, true)), "ap aq ");
  // The bound is inclusive. The second and third violations were detected exactly at this instant
  // and are both returned.
  EXPECT_EQ(ids(_enforcer.get_violations(std::nullopt, std::nullopt, false, second_time)), "bq aq ");
  // A zone-less `since` is the same reading in UTC; another offset compares as its instant.
  EXPECT_EQ(ids(_enforcer.get_violations(std::nullopt, std::nullopt, false, ZonedTime(second_time, std::nullopt))),
            "bq aq ");
  // One microsecond later nothing qualifies. The 120-minute offset only changes how the time is
  // displayed, not which instant it is.
  EXPECT_EQ(ids(_enforcer.get_violations(std::nullopt, std::nullopt, false, ZonedTime(at(second_time, kMicro), 120))),
            "");
}

// ---- Compliance report ------------------------------------------------------------------------

TEST_F(EnforcerTest, ReportCountsStatesAndRecommends) {
  // The overall status is the worst stage found among the keys, while the counts keep the stages
  // apart.
  struct Case {
    const char* label;
    bool with_policy;
    std::vector<std::int64_t> deadlines;  // microseconds to each key's deadline
    ComplianceStatus overall;
    std::vector<std::int64_t> counts;  // compliant, warning, overdue, critical
    std::vector<std::string> recommendations;
  };
  // This advice depends on the registry being empty and not on the keys, so it appears with no
  // keys as well.
  const std::string none = "No rotation policies defined. Consider adding policies for security compliance.";
  const std::string all_ok = "All keys comply with rotation policies.";
  // Keys without a policy count as compliant, even one 9 days past what would be its deadline. A
  // warning lowers the overall status but brings no rotation advice, so the list still says that
  // all keys comply. With a policy and no keys there is no advice at all.
  const Case cases[] = {
      {"no keys, a policy", true, {}, ComplianceStatus::COMPLIANT, {0, 0, 0, 0}, {}},
      {"no keys, no policy", false, {}, ComplianceStatus::COMPLIANT, {0, 0, 0, 0}, {none}},
      {"keys, no policy", false, {-9 * kDay, 0}, ComplianceStatus::COMPLIANT, {2, 0, 0, 0}, {none}},
      {"warning only", true, {30 * kDay, 3 * kDay}, ComplianceStatus::WARNING, {1, 1, 0, 0}, {all_ok}},
      {"overdue then critical", true, {-2 * kDay, -9 * kDay}, ComplianceStatus::CRITICAL, {0, 0, 1, 1},
       {"Rotate key 'k0' - overdue by 2 days", "URGENT: Rotate key 'k1' immediately - 9 days past deadline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh enforcer for each row keeps the row without a policy from seeing one left over from
    // another.
    PolicyEnforcer enforcer(_clock);
    if (c.with_policy) enforcer.add_policy(RotationPolicy(policy_args("p")));
    std::vector<ComplianceKeyEntry> keys;
    for (std::size_t i = 0; i < c.deadlines.size(); ++i) {
      keys.push_back({"k" + std::to_string(i), KeyType::SIGNING, key_date(c.deadlines[i]), std::nullopt});
    }
    const ComplianceReport report = enforcer.generate_compliance_report(keys);
    EXPECT_EQ(report.overall_status, c.overall);
    EXPECT_EQ(report.total_keys, static_cast<std::int64_t>(keys.size()));
    EXPECT_EQ((std::vector<std::int64_t>{report.compliant_keys, report.warning_keys, report.overdue_keys,
                                         report.critical_keys}),
              c.counts);
    EXPECT_EQ(report.recommendations, c.recommendations);
    // Each key that is not compliant contributes one violation to the report.
    EXPECT_EQ(report.active_violations.size(), static_cast<std::size_t>(c.counts[1] + c.counts[2] + c.counts[3]));
    // The violations live in the report only. Producing one must not fill the history.
    EXPECT_TRUE(enforcer.get_violations().empty());
  }
}

TEST_F(EnforcerTest, AReportLeavesTheHistoryAndCountsAKeyTwice) {
  add(policy_args("p"));
  _enforcer.check_key_compliance("k", KeyType::SIGNING, key_date(-kDay));
  _events.clear();
  const ComplianceKeyEntry key{"k", KeyType::SIGNING, key_date(-kDay), std::nullopt};
  // The same entry is passed twice and evaluated twice, because the report does not merge keys by
  // id.
  const ComplianceReport report = _enforcer.generate_compliance_report({key, key});
  EXPECT_EQ(report.total_keys, 2);
  EXPECT_EQ(report.overdue_keys, 2);
  EXPECT_EQ(_enforcer.get_violations().size(), 1u);
  EXPECT_TRUE(_events.empty());
  // The report's violations carry ids of their own that the history does not know, so they cannot
  // be resolved through the enforcer.
  EXPECT_FALSE(_enforcer.resolve_violation(report.active_violations[0].violation_id));

  const Json dict = report.to_dict();
  EXPECT_EQ(keys_of(dict), (std::vector<std::string>{"generated_at", "overall_status", "total_keys", "compliant_keys",
                                                     "warning_keys", "overdue_keys", "critical_keys",
                                                     "active_violations", "recommendations"}));
  // This is also the fake clock's starting time, since nothing in this test advances it.
  EXPECT_EQ(dict["generated_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(dict["overall_status"], "overdue");
  EXPECT_EQ(dict["active_violations"][1], report.active_violations[1].to_dict());
}

// ---- State document ------------------------------------------------------------------------------

TEST(EnforcerStateTest, WritesTheGoldenDocument) {
  FakeClock clock;
  PolicyEnforcer empty(clock);
  // The three sections are written even when they are empty.
  EXPECT_EQ(empty.to_json(), "{\n  \"policies\": {},\n  \"violations\": [],\n  \"key_policy_map\": {}\n}");
  // Reading is more lenient than writing. Sections that are absent are taken as empty.
  EXPECT_TRUE(PolicyEnforcer::from_json("{}").list_policies().empty());

  PolicyEnforcer enforcer(clock);
  auto args = policy_args("p1");
  // Written as UTF-8 bytes so the test does not depend on the source encoding. The writer has to
  // escape both characters, the second as a surrogate pair because it lies above U+FFFF.
  args.name = "R\xc3\xb6tation \xf0\x9f\x94\x91";  // ö and a key emoji
  // A fixed time with an offset and microseconds. It must come back with both, not converted to
  // UTC.
  args.created_at = parse_iso_zoned("2026-03-04T05:06:07.000008+02:00");
  args.metadata = Json::object({{"team", "ops"}, {"tags", Json::array({1, "x"})}});
  enforcer.add_policy(RotationPolicy(args));
  enforcer.assign_policy_to_key("key-1", "p1");
  const std::string expected = R"({
  "policies": {
    "p1": {
      "policy_id": "p1",
      "name": "R\u00f6tation \ud83d\udd11",
      "description": "",
      "key_type": "signing",
      "rotation_interval_days": 90,
      "warning_threshold_days": 14,
      "grace_period_days": 7,
      "action_on_overdue": "warn",
      "action_on_expired": "block",
      "enabled": true,
      "created_at": "2026-03-04T05:06:07.000008+02:00",
      "updated_at": null,
      "metadata": {
        "team": "ops",
        "tags": [
          1,
          "x"
        ]
      }
    }
  },
  "violations": [],
  "key_policy_map": {
    "key-1": "p1"
  }
})";
  EXPECT_EQ(enforcer.to_json(), expected);
  auto back = PolicyEnforcer::from_json(expected, clock);
  EXPECT_EQ(*back.get_policy("p1"), *enforcer.get_policy("p1"));
  // Reading and writing again must give the same bytes, so that saving an unchanged state causes
  // no difference.
  EXPECT_EQ(back.to_json(), expected);
}

// Fills the state with a disabled policy, a replaced one, assignments and one resolved and one
// open violation, so that optional fields occur both set and unset.
TEST(EnforcerStateTest, APopulatedEnforcerRoundTrips) {
  FakeClock clock;
  PolicyEnforcer enforcer(clock);
  enforcer.add_policy(create_default_signing_policy());
  enforcer.add_policy(create_default_kem_policy());
  auto off = create_strict_policy("strict", "Strict", KeyType::ALL);
  off.enabled = false;
  enforcer.add_policy(off);
  enforcer.add_policy(create_default_kem_policy());  // stamps updated_at
  enforcer.assign_policy_to_key("z", "strict");
  enforcer.assign_policy_to_key("a", "default-kem");
  // 200 days is past the 90-day interval and the grace period of both policies, so each check
  // yields a violation.
  const Timestamp old = Timestamp::from_micros(clock.now().micros() - 200 * kDay);
  enforcer.check_key_compliance("a", KeyType::KEM, old);
  enforcer.check_key_compliance("b", KeyType::SIGNING, old);
  enforcer.resolve_violation(enforcer.get_violations()[0]->violation_id, "done");
  // A callback cannot be written to the document. Having one installed must not affect the text.
  enforcer.set_event_callback([](const std::string&, const Json&) {});

  auto back = PolicyEnforcer::from_json(enforcer.to_json(), clock);
  auto ours = enforcer.list_policies();
  auto theirs = back.list_policies();
  ASSERT_EQ(theirs.size(), ours.size());
  // Dereferenced on both sides, since comparing the pointers would only show that they are
  // different objects.
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(*theirs[i], *ours[i]);
  // Index 1 is the KEM policy. Its second addition stamped it without moving it, and the stamp has
  // to survive the reload.
  ASSERT_TRUE(theirs[1]->updated_at.has_value());
  auto vs = enforcer.get_violations();
  auto bs = back.get_violations();
  ASSERT_EQ(bs.size(), vs.size());
  for (std::size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(*bs[i], *vs[i]);
  EXPECT_EQ(back.to_dict()["key_policy_map"], enforcer.to_dict()["key_policy_map"]);
  EXPECT_EQ(back.to_json(), enforcer.to_json());
}

TEST(EnforcerStateTest, ReadsMapsByTheirRules) {
  FakeClock clock;
  // Only the required keys: every default, the reading time as creation time.
  auto minimal = RotationPolicy::from_dict(
      Json::parse(R"({"policy_id": "p", "name": "P", "key_type": "dek", "rotation_interval_days": 90,
                      "created_at": "", "updated_at": ""})"),
      clock);
  // Building the expected value through the constructor ties the defaults of the reader to those
  // of the arguments.
  EXPECT_EQ(minimal, RotationPolicy(RotationPolicy::Args{.policy_id = "p",
                                                         .name = "P",
                                                         .key_type = KeyType::DEK,
                                                         .rotation_interval_days = 90,
                                                         .created_at = ZonedTime(clock.now())}));
  // "Z" reads as UTC and is written back as "+00:00"; the registry key wins over policy_id.
  auto loaded = PolicyEnforcer::from_json(R"({"policies": {"a": {"policy_id": "b", "name": "B", "key_type": "kem",
      "rotation_interval_days": 30, "created_at": "2026-01-02T03:04:05Z"}},
      "key_policy_map": {"k": "missing"}})",
                                          clock);
  EXPECT_EQ(loaded.get_policy("a")->policy_id, "b");
  EXPECT_EQ(loaded.to_dict()["policies"]["a"]["created_at"], "2026-01-02T03:04:05+00:00");
  // Loading keeps an assignment to a policy that does not exist, although assign_policy_to_key
  // would throw for it.
  EXPECT_EQ(loaded.to_dict()["key_policy_map"], Json::parse(R"({"k": "missing"})"));
  // The dangling assignment does not block the lookup, which falls back to the first policy
  // covering the type.
  EXPECT_EQ(loaded.get_policy_for_key("k", KeyType::KEM)->policy_id, "b");

  // The document has no "resolved" or "notes" entry, and both are optional. A negative count of
  // days overdue is legal, as warnings produce one.
  auto violation = PolicyViolation::from_dict(Json::parse(R"({"violation_id": "v", "policy_id": "p", "key_id": "k",
      "key_type": "kem", "violation_type": "missing_policy", "detected_at": "2026-01-02T03:04:05-05:30",
      "key_age_days": 3, "days_overdue": -2, "action_taken": "warn", "resolved_at": ""})"));
  EXPECT_FALSE(violation.resolved);
  EXPECT_FALSE(violation.resolved_at.has_value());
  EXPECT_EQ(violation.notes, "");
  // The offset of -05:30 is kept, hours and minutes, rather than normalized to UTC.
  EXPECT_EQ(violation.to_dict()["detected_at"], "2026-01-02T03:04:05-05:30");
}

// Callers can tell text that is not JSON, a value outside the rules, an absent key and a value of
// the wrong kind apart by exception type.
TEST(EnforcerStateTest, RefusesBadDocumentsByKind) {
  // A fragment without braces and without the key type, so that each row can append its own
  // fields.
  const std::string good_policy = R"("policy_id": "p", "name": "P", "rotation_interval_days": 90)";
  struct Case {
    const char* label;
    std::string text;
    enum Kind { SYNTAX, INVALID, MISSING, WRONG_TYPE } kind;
  };
  // An explicit null is not the same as an absent key. A null threshold is a wrong type, while an
  // absent one takes the default of 14, which then fails against an interval of 10 as an invalid
  // value.
  const Case cases[] = {
      {"syntax error", R"({"policies": )", Case::SYNTAX},
      {"empty text", "", Case::SYNTAX},
      {"member name of an enumeration", R"({"policies": {"p": {)" + good_policy + R"(, "key_type": "SIGNING"}}})",
       Case::INVALID},
      {"null threshold", R"({"policies": {"p": {)" + good_policy + R"(, "key_type": "kem",
          "warning_threshold_days": null}}})",
       Case::WRONG_TYPE},
      {"default threshold over a short interval",
       R"({"policies": {"p": {"policy_id": "p", "name": "P", "key_type": "kem", "rotation_interval_days": 10}}})",
       Case::INVALID},
      {"missing key", R"({"policies": {"p": {"policy_id": "p", "name": "P", "rotation_interval_days": 90}}})",
       Case::MISSING},
      {"bad time", R"({"policies": {"p": {)" + good_policy + R"(, "key_type": "kem", "created_at": "soon"}}})",
       Case::INVALID},
      {"top level list", "[]", Case::WRONG_TYPE},
      {"null policies", R"({"policies": null})", Case::WRONG_TYPE},
      {"violation not a map", R"({"violations": [1]})", Case::WRONG_TYPE},
      {"null detected_at", R"({"violations": [{"violation_id": "v", "policy_id": "p", "key_id": "k",
          "key_type": "kem", "violation_type": "overdue", "detected_at": null, "key_age_days": 1,
          "days_overdue": 1, "action_taken": "warn"}]})",
       Case::WRONG_TYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      PolicyEnforcer::from_json(c.text);
      // Reached only if nothing was thrown. An exception of a type not caught below fails the test
      // as well.
      ADD_FAILURE() << "accepted";
    } catch (const JsonError&) {
      EXPECT_EQ(c.kind, Case::SYNTAX);
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(c.kind, Case::INVALID) << e.what();
    } catch (const MissingKeyError& e) {
      EXPECT_EQ(c.kind, Case::MISSING) << e.what();
    } catch (const WrongTypeError& e) {
      EXPECT_EQ(c.kind, Case::WRONG_TYPE) << e.what();
    }
  }
}

TEST(EnforcerStateTest, RefusesToWriteADocumentThatCannotBeReadBack) {
  PolicyEnforcer enforcer;
  auto policy = std::make_shared<RotationPolicy>(create_default_kem_policy());
  enforcer.add_policy(policy);
  // The enforcer holds this same record, so the assignment changes its state without passing the
  // constructor's checks. A threshold of 200 is not below the interval of 90.
  policy->warning_threshold_days = 200;
  try {
    // Writing applies the day-count rules again, so the error surfaces now and not when the
    // document is next loaded.
    enforcer.to_json();
    ADD_FAILURE() << "written";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "warning_threshold_days must be less than rotation_interval_days");
  }
}

// ---- Package-signing gate ---------------------------------------------------------------------

TEST_F(EnforcerTest, TheSigningGateBlocksOnlyWhenThePolicySaysSo) {
  // The gate returns the status, the violation if there is one, and whether signing may go ahead.
  _enforcer.add_policy(create_default_signing_policy());
  auto [ok_status, ok_violation, ok_go] = check_signing_key_before_package(_enforcer, "s", key_date(30 * kDay));
  EXPECT_EQ(ok_status, ComplianceStatus::COMPLIANT);
  EXPECT_TRUE(ok_go);

  auto [w_status, w_violation, w_go] = check_signing_key_before_package(_enforcer, "s", key_date(3 * kDay));
  EXPECT_EQ(w_status, ComplianceStatus::WARNING);
  // A warning is recorded and returned but does not stop the signing.
  EXPECT_TRUE(w_go);
  ASSERT_EQ(_enforcer.get_violations().size(), 1u);
  // The gate evaluates the key a second time for its return value without recording, so the
  // returned violation has an id that is not in the history.
  EXPECT_NE(_enforcer.get_violations()[0]->violation_id, w_violation->violation_id);

  auto [c_status, c_violation, c_go] =
      check_signing_key_before_package(_enforcer, "s", key_date(-8 * kDay), std::nullopt, false);
  // With the last argument false the refusal comes back as a return value instead of an exception.
  EXPECT_EQ(c_status, ComplianceStatus::CRITICAL);
  EXPECT_FALSE(c_go);
  // The critical stage has the violation type EXPIRED, while its event is named
  // POLICY_VIOLATION_CRITICAL.
  EXPECT_EQ(c_violation->violation_type, ViolationType::EXPIRED);

  _events.clear();
  try {
    check_signing_key_before_package(_enforcer, "s", key_date(-8 * kDay));
    ADD_FAILURE() << "not blocked";
  } catch (const PolicyBlockedError& e) {
    EXPECT_STREQ(e.what(),
                 "Package signing blocked by policy: Key critically overdue for rotation by 8 days (past 7-day grace "
                 "period)");
    // The error carries the policy and key ids separately, so a caller need not parse them out of
    // the message.
    EXPECT_EQ(e.policy_id, "default-signing");
    EXPECT_EQ(e.key_id, "s");
    ASSERT_TRUE(e.violation.has_value());
    // As with the return value, the attached violation comes from the second evaluation and does
    // not match the recorded one.
    EXPECT_NE(e.violation->violation_id, _enforcer.get_violations().back()->violation_id);
  }
  // Although the key is evaluated twice, the violation is announced once, because only the first
  // pass records.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"POLICY_VIOLATION_CRITICAL", "POLICY_KEY_BLOCKED"}));

  // A host that removes the policy on the block announcement: "unknown", no violation.
  _enforcer.set_event_callback([this](const std::string& name, const Json&) {
    // The enforcer must tolerate being changed from inside its own callback. The name check also
    // ignores the removal event that this call sends in turn.
    if (name == "POLICY_KEY_BLOCKED") _enforcer.remove_policy("default-signing");
  });
  try {
    check_signing_key_before_package(_enforcer, "s", key_date(-8 * kDay));
    ADD_FAILURE() << "not blocked";
  } catch (const PolicyBlockedError& e) {
    // The decision to block was already made when the policy disappeared. The second evaluation
    // then finds no policy, so the error is still thrown but has nothing to name.
    EXPECT_EQ(e.policy_id, "unknown");
    EXPECT_FALSE(e.violation.has_value());
  }
}

}  // namespace
}  // namespace vorna::crypto
