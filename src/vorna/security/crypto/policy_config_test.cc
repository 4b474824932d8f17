/*
 * These tests pin down how a policy file becomes policies in an enforcer, and how it is written
 * back. Parsed JSON or YAML is validated into entries, each entry is converted to a
 * RotationPolicy, and the policies are then merged into the enforcer or replace what it holds. The
 * first groups check entry validation and the YAML reader and writer on their own. The
 * fixture-based tests run the whole path through real files in a temporary directory, with a fake
 * clock and a record of the enforcer's events. Expected error texts are compared word for word in
 * many places, so rewording a message in the library breaks tests here.
 */
#include "vorna/security/crypto/policy_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/security/crypto/rotation_policy.h"

namespace vorna::crypto {
namespace {

using vorna::testing::read_file;
using vorna::testing::TempDir;
using vorna::testing::write_file;

// Gives the text of the exception `f` throws. The sentinel for a normal return makes a missing
// throw show up as a text mismatch, so callers need no separate check.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

PolicyConfigEntry entry(const Json& values) { return core::validate<PolicyConfigEntry>(values); }

// Holds just the four fields an entry cannot do without, so a test can override one key and know
// that any error comes from it. The default of 90 days lies above the default warning threshold of
// 14, so the entry also converts to a policy.
Json entry_map(std::string id, std::int64_t interval = 90) {
  return Json::object({{"policy_id", std::move(id)}, {"name", "N"}, {"key_type", "kem"}, {"rotation_interval_days", interval}});
}

// ---- Records ----------------------------------------------------------------------

TEST(PolicyConfigEntryTest, DefaultsCaseAndIgnoredKeys) {
  Json values = entry_map("p");
  values["key_type"] = "SIGNING";
  values["action_on_expired"] = "Auto_Rotate";
  values["grace_period_dayz"] = 1;  // misspelt: ignored
  const PolicyConfigEntry e = entry(values);
  EXPECT_EQ(e.key_type, "signing");
  // This field was not set above, so it shows the default, while action_on_expired shows the
  // lower-casing of a given value.
  EXPECT_EQ(e.action_on_overdue, "warn");
  EXPECT_EQ(e.action_on_expired, "auto_rotate");
  EXPECT_EQ(e.description, "");
  EXPECT_EQ(e.warning_threshold_days, 14);
  EXPECT_EQ(e.grace_period_days, 7);
  EXPECT_TRUE(e.enabled);
  EXPECT_EQ(e.metadata, Json::object());
  // `values` is reused, so each pass overwrites only key_type and the earlier overrides stay in
  // place.
  for (const char* type : {"dek", "kek", "all"}) {
    values["key_type"] = type;
    EXPECT_EQ(entry(values).key_type, type);
  }

  // A short interval is a valid entry but not a valid policy.
  const PolicyConfigEntry short_entry = entry(entry_map("s", 14));
  // The threshold keeps its default of 14, and 14 is not less than 14. Validation of the entry
  // alone does not compare the two fields; the conversion does.
  EXPECT_EQ(message_of([&] { short_entry.to_rotation_policy(); }),
            "warning_threshold_days must be less than rotation_interval_days");
  // 15 is the smallest interval that works with the default threshold, since 14 < 15.
  const RotationPolicy policy = entry(entry_map("s", 15)).to_rotation_policy();
  EXPECT_EQ(policy.key_type, KeyType::KEM);
  // A freshly converted policy has no update time; the merge test below shows it set once a policy
  // replaces another in the enforcer.
  EXPECT_FALSE(policy.updated_at.has_value());
}

TEST(PolicyConfigEntryTest, RefusesFieldsWithTheirReasons) {
  struct Case {
    const char* key;
    Json value;
    const char* path;
    // Left empty when only the path of the error matters; the loop then skips the comparison of
    // the message.
    std::string reason;
  };
  // The leading blank in " kem" shows that values are lower-cased but not trimmed: it turns up in
  // the message as a second blank after the colon.
  const Case cases[] = {
      {"key_type", " kem", "key_type",
       "Invalid key_type:  kem. Must be one of: {'signing', 'kem', 'bios', 'dek', 'kek', 'all'}"},
      {"action_on_overdue", "later", "action_on_overdue",
       "Invalid action: later. Must be one of: {'warn', 'block', 'auto_rotate'}"},
      {"rotation_interval_days", 0, "rotation_interval_days", ""},
      {"warning_threshold_days", -1, "warning_threshold_days", ""},
      {"grace_period_days", -1, "grace_period_days", ""},
      {"policy_id", 42, "policy_id", "Input should be a valid string"},
      {"name", nullptr, "name", "Input should be a valid string"},
      {"metadata", Json::array(), "metadata", "Input should be a valid dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json values = entry_map("p");
    values[c.key] = c.value;
    try {
      entry(values);
      // Reached only when validation let the bad value through, as a throw would have left the
      // block on the line before.
      ADD_FAILURE() << "accepted";
    } catch (const core::ValidationError& e) {
      // One bad field must give exactly one error. The check is an ASSERT because the next lines
      // index element 0, which would not exist in an empty list.
      ASSERT_EQ(e.errors().size(), 1u) << e.what();
      EXPECT_EQ(e.errors()[0].path, c.path);
      if (!c.reason.empty()) {
        EXPECT_EQ(e.errors()[0].message, c.reason);
      }
    }
  }
  // Zero is the lower limit for the threshold and the grace period, while the table above shows it
  // refused for the interval. An empty id is a string and passes too.
  Json zero = entry_map("p");
  zero["warning_threshold_days"] = 0;
  zero["grace_period_days"] = 0;
  zero["policy_id"] = "";
  EXPECT_NO_THROW(entry(zero));
}

TEST(PolicyConfigFileTest, ListsEveryFailingFieldWithItsPosition) {
  // The first entry is valid, so the expected positions 1 and 2 prove that the index counts from
  // zero over all entries, not only over the failing ones.
  Json doc = Json::object({{"policies", Json::array({entry_map("ok"), entry_map("a"), entry_map("b")})}});
  doc["policies"][1]["key_type"] = "bogus";
  doc["policies"][2]["rotation_interval_days"] = "x";
  doc["policies"][2]["action_on_expired"] = "never";
  try {
    core::validate<PolicyConfigFile>(doc);
    ADD_FAILURE() << "accepted";
  } catch (const core::ValidationError& e) {
    std::vector<std::string> paths;
    for (const auto& f : e.errors()) paths.push_back(f.path);
    // Both bad fields of the last entry are reported, so validation goes on after the first error.
    // The comparison covers the order as well: by entry first, then the interval before the
    // action.
    EXPECT_EQ(paths, (std::vector<std::string>{"policies.1.key_type", "policies.2.rotation_interval_days",
                                               "policies.2.action_on_expired"}));
  }
  // A missing "policies" key gives the default, an empty list, but an explicit null is not a list
  // and is refused.
  EXPECT_EQ(core::validate<PolicyConfigFile>(Json::object()), PolicyConfigFile{});
  EXPECT_THROW(core::validate<PolicyConfigFile>(Json::parse(R"({"policies": null})")), core::ValidationError);
  // The same id twice is accepted.
  EXPECT_EQ(core::validate<PolicyConfigFile>(
                Json::object({{"policies", Json::array({entry_map("a"), entry_map("a")})}}))
                .policies.size(),
            2u);
}

// ---- YAML --------------------------------------------------------------------------

TEST(PolicyYamlTest, PlainScalarsAreTypedAsYaml11QuotedOnesAreText) {
  struct Case {
    const char* text;
    Json value;
  };
  // Some values worked out: 012 is octal, 1*8 + 2 = 10; 1:30 is base 60, 1*60 + 30 = 90; -0x1F is
  // -(16 + 15) = -31. "1e5" stays text because the float form needs a dot and a signed exponent.
  // Dates stay text, and a tag such as !!int applies even to a quoted scalar.
  const Case cases[] = {
      {"yes", true},         {"Off", false},        {"'yes'", "yes"},      {"\"12\"", "12"},
      {"12", 12},            {"-0x1F", -31},        {"012", 10},           {"0b101", 5},
      {"1_000", 1000},       {"1:30", 90},          {"1.5", 1.5},          {"-1.", -1.0},
      {"1e5", "1e5"},        {".5", 0.5},           {"~", nullptr},        {"", nullptr},
      {"Null", nullptr},     {"2026-01-02", "2026-01-02"},               {"2026-01-02 03:04:05", "2026-01-02 03:04:05"},
      {"!!str 5", "5"},      {"!!int '7'", 7},      {"SIGNING", "SIGNING"}, {"text, with comma", "text, with comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json doc = yaml_parse(std::string("a: ") + c.text);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["a"], c.value);
  }
  // NaN is unequal to itself, so these two are checked with predicates and not in the table above.
  EXPECT_TRUE(std::isinf(yaml_parse("a: -.inf")["a"].get<double>()));
  EXPECT_TRUE(std::isnan(yaml_parse("a: .NaN")["a"].get<double>()));
  // A stream without any document reads as null and not as an error, which is what lets an empty
  // policy file load as an empty configuration.
  EXPECT_TRUE(yaml_parse("").is_null());
  EXPECT_TRUE(yaml_parse("# only a comment\n").is_null());
  EXPECT_EQ(yaml_parse("base: &b {x: 1}\ncopy: *b\n"), Json::parse(R"({"base": {"x": 1}, "copy": {"x": 1}})"));
}

TEST(PolicyYamlTest, RefusesWhatASafeLoadRefuses) {
  // Each list names the one before it ten times, so the last would hold 10^10 scalars. The list
  // `a` costs 11 nodes, b 111, c 1,111 and d 11,111, so the bound of 100,000 nodes is crossed
  // while the aliases of `e` are being expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // The cases cover tags without a JSON counterpart, broken syntax, an undefined alias, 600 nested
  // lists against a depth bound of 512, two documents in one stream, an integer beyond 64 bits,
  // and a list used as a map key.
  const std::string cases[] = {
      "a: !!python/object:os.system ls",
      "a: !custom 1",
      "a: !!binary aGk=",
      "a: !!set {x: null}",
      "a: [1, 2",
      "a: *missing",
      std::string(600, '[') + std::string(600, ']'),
      bomb,
      // One long anchored text copied by a few aliases: few nodes, many bytes.
      "t: &t " + std::string(1u << 20, 'x') + "\nl: [" + [] {
        // Twenty aliases of 1 MiB each, in about 25 nodes. With the anchored text itself counted
        // once, the fifteenth alias already passes the bound of 16 MiB, so it is the byte count
        // that refuses this one.
        std::string aliases = "*t";
        for (int i = 0; i < 19; ++i) aliases += ", *t";
        return aliases;
      }() + "]\n",
      "a: 1\n---\nb: 2\n",
      "a: 99999999999999999999",
      "[1]: x",
  };
  for (const auto& text : cases) {
    // Some of these texts are very long, one of them over 1 MiB, so only the start goes into the
    // trace.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_THROW(yaml_parse(text), YamlError);
  }
}

TEST(PolicyYamlTest, WritesBlockStyleThatReadsBack) {
  // The strings "yes", "12" and "" would come back as a boolean, a number and null if they were
  // written without quotes, and "a: b" would look like a map.
  const Json doc = Json::parse(R"({"policies": [{"policy_id": "yes", "n": "", "i": 3, "f": 1.0, "t": "12",
      "u": "Gr\u00fc\u00dfe", "list": [], "map": {}, "nested": {"k": [true, null, "a: b"]}}],
      "replace_defaults": false})");
  const std::string text = yaml_dump(doc);
  // rfind with position 0 tests for a prefix. The list items stand at the same column as their
  // key, without further indentation.
  EXPECT_EQ(text.rfind("policies:\n- policy_id: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nreplace_defaults: false\n"), std::string::npos) << text;
  EXPECT_EQ(yaml_parse(text), doc);
}

// ---- Files -----------------------------------------------------------------------------

class PolicyFileTest : public ::testing::Test {
 protected:
  TempDir _dir;
  // The enforcer takes the clock in its constructor and members are built in the order they are
  // declared, so `_clock` must stay above `_enforcer`.
  FakeClock _clock;
  PolicyEnforcer _enforcer{_clock};
  // Each event as its name and its data, in the order the enforcer raised them. Tests clear the
  // list just before the step they look at.
  std::vector<std::pair<std::string, Json>> _events;

  void SetUp() override {
    _enforcer.set_event_callback([this](const std::string& n, const Json& d) { _events.emplace_back(n, d); });
  }
  // The provider is set through a free function and so outlives the fixture. One test installs a
  // lambda that refers to its own locals, which must not be called after that test ends. Without a
  // provider the default path throws StateError, and the first checks of that test depend on this.
  void TearDown() override { set_home_directory_provider(nullptr); }

  // Writes `body` as it stands, whatever the suffix, so the tests use it for JSON files too.
  std::filesystem::path yaml_file(const std::string& name, const std::string& body) {
    write_file(_dir / name, body);
    return _dir / name;
  }
  // The name equals the id here, while policies_yaml writes "File " before it; that is how a test
  // tells a loaded policy from one added directly.
  void add(const std::string& id, KeyType type = KeyType::KEM) {
    _enforcer.add_policy(RotationPolicy({.policy_id = id, .name = id, .key_type = type, .rotation_interval_days = 90}));
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : _enforcer.list_policies()) out.push_back(p->policy_id);
    return out;
  }
  // The ids are written without quotes, so they must be words that YAML reads as text: an id such
  // as "5" or "yes" would be typed and then refused. KEM in capitals relies on the lower-casing
  // done by validation.
  static std::string policies_yaml(const std::vector<std::string>& ids, bool replace = false) {
    std::string out = "policies:\n";
    for (const auto& id : ids) {
      out += "  - policy_id: " + id + "\n    name: File " + id + "\n    key_type: KEM\n    rotation_interval_days: 60\n";
    }
    out += std::string("replace_defaults: ") + (replace ? "true" : "false") + "\n";
    return out;
  }
};

TEST_F(PolicyFileTest, TheSuffixChoosesTheReader) {
  // "y" stays text: the reader takes "yes" and its case variants for a boolean, but not the single
  // letter.
  const std::string yaml = policies_yaml({"y"});
  const std::string json = R"({"policies": [{"policy_id": "j", "name": "J", "key_type": "kem", "rotation_interval_days": 30}]})";
  struct Case {
    const char* name;
    const std::string* body;
    const char* outcome;  // the first id, or the error
  };
  // The suffix is compared without regard to case and printed in lower case. In the last three
  // cases it counts as empty: a name that only starts with a dot has no extension, and a lone dot
  // at the end is treated the same. The dot after "format: " there is the end of the sentence.
  const Case cases[] = {
      {"policies.YAML", &yaml, "y"},
      {"policies.yml", &yaml, "y"},
      {"policies.Json", &json, "j"},
      {"policies.TXT", &yaml, "Unsupported file format: .txt. Use .yaml, .yml, or .json"},
      {"policies", &yaml, "Unsupported file format: . Use .yaml, .yml, or .json"},
      {".yaml", &yaml, "Unsupported file format: . Use .yaml, .yml, or .json"},
      {"policies.", &yaml, "Unsupported file format: . Use .yaml, .yml, or .json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(_dir / c.name, *c.body);
    std::string outcome;
    try {
      outcome = load_policies_from_file(_dir / c.name).policies.at(0).policy_id;
    } catch (const InvalidValueError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  EXPECT_EQ(message_of([&] { load_policies_from_file(_dir / "absent.json"); }),
            "Policy configuration file not found: " + (_dir / "absent.json").string());
  // The YAML loader reports a missing file itself and does not depend on a check in
  // load_policies_from_file.
  EXPECT_THROW(load_policies_from_yaml(_dir / "absent.yaml"), FileNotFoundError);
}

TEST_F(PolicyFileTest, AFileLargerThanThePolicyBoundIsRefusedUnread) {
  // Comment lines (and blanks for JSON) fill a file to an exact size.
  auto filled = [](std::size_t size, bool json) {
    std::string body = json ? "{}" : "";
    while (body.size() < size) body += json ? std::string(1, ' ') : std::string("#\n");
    // The YAML filler grows by two bytes at a time, so for an odd size it overshoots by one.
    // Cutting it back leaves a last line of just "#", which is still a comment.
    body.resize(size, json ? ' ' : '\n');
    return body;
  };
  for (const char* name : {"big.yaml", "big.json"}) {
    SCOPED_TRACE(name);
    const bool json = std::string_view(name).ends_with(".json");
    // The bound itself is still accepted and one byte more is refused. Both bodies hold no
    // policies, so size is the only thing that differs between the two calls.
    write_file(_dir / name, filled(MAX_POLICY_FILE_BYTES, json));
    EXPECT_TRUE(load_policies_from_file(_dir / name).policies.empty());
    write_file(_dir / name, filled(MAX_POLICY_FILE_BYTES + 1, json));
    EXPECT_EQ(message_of([&] { load_policies_from_file(_dir / name); }),
              "Policy configuration file " + (_dir / name).string() + " is larger than " +
                  std::to_string(MAX_POLICY_FILE_BYTES) + " bytes; refusing to read it");
  }
}

TEST_F(PolicyFileTest, EmptyYamlIsAnEmptyFileEmptyJsonIsASyntaxError) {
  const auto empty_yaml = yaml_file("empty.yaml", "");
  EXPECT_EQ(load_policies_from_yaml(empty_yaml), PolicyConfigFile{});
  add("a");
  // The tuple holds the number of policies added, the number updated, and a message. An empty file
  // is a success with zero counts, and since replace_defaults is false by default, "a" stays.
  EXPECT_EQ(load_and_apply_policies(_enforcer, empty_yaml),
            std::make_tuple(std::int64_t{0}, std::int64_t{0}, "Loaded 0 policies from " + empty_yaml.string()));
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});

  const auto empty_json = yaml_file("empty.json", "");
  EXPECT_THROW(load_policies_from_json(empty_json), JsonError);
  // A lone null is valid JSON, so it gets past the parser and fails in validation. Only the YAML
  // loader takes null for an empty file.
  const auto null_json = yaml_file("null.json", "null");
  EXPECT_EQ(message_of([&] { load_policies_from_json(null_json); }).rfind("Invalid policy configuration: ", 0), 0u);

  // Unquoted, 5 is read as an integer, and validation does not turn it into a string. The quoted
  // '5' further down is accepted.
  const auto numeric_id = yaml_file("n.yaml", "policies:\n- {policy_id: 5, name: N, key_type: kem, rotation_interval_days: 30}\n");
  const std::string msg = message_of([&] { load_policies_from_yaml(numeric_id); });
  EXPECT_EQ(msg.rfind("Invalid policy configuration: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("policies.0.policy_id"), std::string::npos) << msg;
  const auto quoted = yaml_file("q.yaml", "policies:\n- {policy_id: '5', name: N, key_type: \"SIGNING\", rotation_interval_days: 30}\n");
  EXPECT_EQ(load_policies_from_yaml(quoted).policies.at(0).key_type, "signing");
}

TEST_F(PolicyFileTest, MergesIntoTheEnforcer) {
  add("A");
  add("B");
  // Tied to B so that the test can show two outcomes: the assignment survives an update of B, but
  // is gone once B has been removed.
  _enforcer.assign_policy_to_key("kb", "B");
  // Moves the time away from the moment A and B were added, so that updated_at can only match if
  // it was set by the merge.
  _clock.advance(100);
  const auto merge = yaml_file("m.yaml", policies_yaml({"B", "C"}));
  _events.clear();
  // C is new and B exists already, hence one added and one updated. B also keeps its place in the
  // list that follows.
  EXPECT_EQ(load_and_apply_policies(_enforcer, merge),
            std::make_tuple(std::int64_t{1}, std::int64_t{1}, "Loaded 2 policies from " + merge.string()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(_enforcer.get_policy("B")->name, "File B");
  EXPECT_EQ(_enforcer.get_policy("B")->updated_at, ZonedTime(_clock.now()));
  EXPECT_EQ(_enforcer.get_policy_for_key("kb", KeyType::KEM)->policy_id, "B");

  const auto replace = yaml_file("r.yaml", policies_yaml({"B", "C"}, true));
  _events.clear();
  // With replace_defaults set, the existing policies go first. B and C therefore count as added,
  // although both were there before, and nothing counts as updated.
  EXPECT_EQ(apply_config_to_enforcer(_enforcer, load_policies_from_file(replace)),
            std::make_pair(std::int64_t{2}, std::int64_t{0}));
  std::vector<std::string> names;
  for (const auto& [n, d] : _events) names.push_back(n + ":" + d["policy_id"].get<std::string>());
  // All removals come before the first addition, in the order of the list. Index 3 is thus the
  // addition of B, checked next for is_update.
  EXPECT_EQ(names, (std::vector<std::string>{"POLICY_REMOVED:A", "POLICY_REMOVED:B", "POLICY_REMOVED:C",
                                             "POLICY_ADDED:B", "POLICY_ADDED:C"}));
  EXPECT_EQ(_events[3].second["is_update"], false);
  EXPECT_EQ(ids(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(_enforcer.to_dict()["key_policy_map"], Json::object());

  const auto twice = yaml_file("t.yaml", policies_yaml({"D", "D"}));
  // The file holds D twice: the first entry adds it and the second updates it, which leaves a
  // single D in the list.
  EXPECT_EQ(apply_config_to_enforcer(_enforcer, load_policies_from_file(twice)),
            std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"B", "C", "D"}));
}

TEST_F(PolicyFileTest, ARefusedEntryChangesNothing) {
  add("A");
  // The refused entry comes second, after a removal and a good entry would have happened.
  const auto bad = yaml_file("bad.yaml",
                             "policies:\n"
                             "  - {policy_id: C, name: C, key_type: kem, rotation_interval_days: 60}\n"
                             "  - {policy_id: S, name: S, key_type: kem, rotation_interval_days: 7}\n"
                             "replace_defaults: true\n");
  _events.clear();
  // Seven days is a valid entry but lies below the default threshold of 14, so the conversion to a
  // policy throws. The apply function passes the error on, while load_and_apply_policies turns the
  // same text into a message with zero counts.
  EXPECT_EQ(message_of([&] { apply_config_to_enforcer(_enforcer, load_policies_from_file(bad)); }),
            "warning_threshold_days must be less than rotation_interval_days");
  EXPECT_EQ(load_and_apply_policies(_enforcer, bad),
            std::make_tuple(std::int64_t{0}, std::int64_t{0},
                            std::string("Error loading policies: warning_threshold_days must be less than "
                                        "rotation_interval_days")));
  EXPECT_EQ(ids(), std::vector<std::string>{"A"});
  // No events at all means that neither the removal of A nor the addition of C took place, so
  // every entry has to be converted before the enforcer is touched.
  EXPECT_TRUE(_events.empty());

  const auto broken = yaml_file("broken.yaml", "policies: [");
  EXPECT_EQ(std::get<2>(load_and_apply_policies(_enforcer, broken)).rfind("Error loading policies: ", 0), 0u);
}

TEST_F(PolicyFileTest, SavedFilesReadBack) {
  add("A");
  // The id, the description and the metadata values "123", "" and "on" are strings that YAML would
  // read as other types without quotes. The name is split before its last letter because "e" is a
  // hex digit and would otherwise become part of the \x9f escape.
  RotationPolicy off({.policy_id = "off",
                      .name = "Gr\xc3\xbc\xc3\x9f" "e",
                      .key_type = KeyType::DEK,
                      .rotation_interval_days = 30,
                      .description = "yes",
                      .action_on_expired = PolicyAction::AUTO_ROTATE,
                      .enabled = false,
                      .metadata = Json::object({{"owner", "123"}, {"empty", ""}, {"deep", Json::array({1, "on"})}})});
  _enforcer.add_policy(off);
  // The directories "out/nested" do not exist yet, so saving has to create them.
  for (const char* name : {"out/nested/p.yaml", "out/nested/p.json"}) {
    SCOPED_TRACE(name);
    const auto path = _dir / name;
    if (path.extension() == ".yaml") {
      save_policies_to_yaml(_enforcer, path);
    } else {
      // The last argument is written as replace_defaults. The YAML call leaves it out, and the
      // check below expects false for that file.
      save_policies_to_json(_enforcer, path, true);
    }
    const PolicyConfigFile file = load_policies_from_file(path);
    EXPECT_EQ(file.replace_defaults, path.extension() == ".json");
    ASSERT_EQ(file.policies.size(), 2u);
    // Policies are saved in the order they were added, so "off" comes after "A".
    const PolicyConfigEntry& e = file.policies[1];
    EXPECT_EQ(e.policy_id, "off");
    EXPECT_EQ(e.name, off.name);
    EXPECT_EQ(e.key_type, "dek");
    EXPECT_EQ(e.description, "yes");
    EXPECT_EQ(e.action_on_expired, "auto_rotate");
    EXPECT_FALSE(e.enabled);
    EXPECT_EQ(e.metadata, off.metadata);
  }
  const std::string json = read_file(_dir / "out/nested/p.json");
  // The exact layout is checked: two blanks per level, policy_id as the first key, characters
  // outside ASCII escaped, and no newline at the end.
  EXPECT_EQ(json.rfind("{\n  \"policies\": [\n    {\n      \"policy_id\": \"A\",\n", 0), 0u) << json;
  EXPECT_NE(json.find("\"Gr\\u00fc\\u00dfe\""), std::string::npos);
  EXPECT_TRUE(json.ends_with("\n  \"replace_defaults\": true\n}")) << json;

  // Loaded back into the same enforcer, every entry is an update.
  _clock.advance(10);
  const auto path = _dir / "out/nested/p.yaml";
  EXPECT_EQ(load_and_apply_policies(_enforcer, path),
            std::make_tuple(std::int64_t{0}, std::int64_t{2}, "Loaded 2 policies from " + path.string()));

  PolicyEnforcer none;
  save_policies_to_yaml(none, _dir / "none.yaml");
  // An enforcer without policies still gives a complete file, with an explicit empty list.
  EXPECT_EQ(read_file(_dir / "none.yaml"), "policies: []\nreplace_defaults: false\n");
}

TEST_F(PolicyFileTest, WhatTheLoaderWouldRefuseIsNotSaved) {
  Json deep = Json::array();
  // Each pass wraps the list from the pass before, which ends well past the 512 levels the YAML
  // reader allows.
  for (int i = 0; i < 600; ++i) deep = Json::array({deep});
  Json wide = Json::array();
  for (int i = 0; i < 120'000; ++i) wide.push_back(i);
  struct Case {
    const char* name;
    std::string description;
    Json metadata;
  };
  // The description fills the whole size bound by itself, so the file around it must exceed it.
  // The wide list has 120,000 values against the YAML reader's bound of 100,000 nodes.
  const Case kCases[] = {
      {"a description past the size bound", std::string(MAX_POLICY_FILE_BYTES, 'x'), Json::object()},
      {"metadata nested too deeply", "", Json::object({{"deep", deep}})},
      {"metadata with too many values", "", Json::object({{"wide", wide}})},
  };
  for (const Case& c : kCases) {
    PolicyEnforcer enforcer;
    enforcer.add_policy(RotationPolicy({.policy_id = "big",
                                        .name = "big",
                                        .key_type = KeyType::KEM,
                                        .rotation_interval_days = 90,
                                        .description = c.description,
                                        .metadata = c.metadata}));
    for (const char* name : {"p.yaml", "p.json"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + name);
      const auto path = _dir / name;
      // Known content from before the save, so that a refused save can be shown to have left the
      // file alone. For p.json it only serves for that comparison and is never parsed.
      write_file(path, "policies: []\n");
      // Two outcomes pass: the file is saved and loads again, or the save throws and the old
      // content is still there. EXPECT_NO_THROW deals with anything the loader throws, so the
      // handler below sees only errors from saving.
      try {
        if (path.extension() == ".yaml") {
          save_policies_to_yaml(enforcer, path);
        } else {
          save_policies_to_json(enforcer, path);
        }
        // What was saved must load.
        EXPECT_NO_THROW(load_policies_from_file(path));
      } catch (const Error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("nothing was written to " + path.string()));
        EXPECT_EQ(read_file(path), "policies: []\n");
      }
    }
  }
}

TEST_F(PolicyFileTest, TheDefaultPathAsksTheProviderEachTime) {
  EXPECT_THROW(DEFAULT_POLICY_CONFIG_PATH(), StateError);
  // A missing provider is thrown to the caller, unlike errors in a policy file, which
  // load_and_apply_policies returns as a message.
  EXPECT_THROW(load_and_apply_policies(_enforcer), StateError);
  int calls = 0;
  set_home_directory_provider([&] {
    ++calls;
    return _dir.path() / "home";
  });
  EXPECT_EQ(DEFAULT_POLICY_CONFIG_PATH(), _dir.path() / "home" / "policies.yaml");
  EXPECT_EQ(DEFAULT_POLICY_CONFIG_PATH().filename(), "policies.yaml");
  // Two uses of the path made two calls, so the path is not cached and a later change of the
  // provider takes effect.
  EXPECT_EQ(calls, 2);
  add("A");
  // A missing default file is not reported as an error: the counts are zero, the message says so,
  // and the policies stay as they are.
  EXPECT_EQ(load_and_apply_policies(_enforcer),
            std::make_tuple(std::int64_t{0}, std::int64_t{0},
                            "No configuration file found at " + (_dir.path() / "home" / "policies.yaml").string()));
  std::filesystem::create_directories(_dir.path() / "home");
  write_file(_dir.path() / "home" / "policies.yaml", policies_yaml({"Z"}));
  EXPECT_EQ(std::get<0>(load_and_apply_policies(_enforcer)), 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"A", "Z"}));
}

}  // namespace
}  // namespace vorna::crypto
