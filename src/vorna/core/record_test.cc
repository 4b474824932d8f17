/*
 * Checks the enumeration texts, the validated and unchecked ways of building records, the sharing
 * of fields-sets and the content fingerprint. Most range checks run from a table that feeds
 * one-key maps to validate and looks for the field's name in the error. Tests that depend on
 * creation times use a fixture that installs a ticking clock for the record defaults and removes
 * it afterwards. The fingerprint tests compare digests of texts that differ in a single respect.
 */
#include "vorna/core/record.h"

#include <gtest/gtest.h>

#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {
namespace {

// Moves one microsecond forward on every reading, so two readings differ.
class TickingClock : public Clock {
 public:
  // The reading is taken before the increment, so the first call returns the starting value. The
  // counter is mutable because now() is const.
  Timestamp now() const override { return Timestamp::from_micros(_micros++); }
  double monotonic() const override { return 0.0; }

 private:
  // The start must lie after the 2020 instants used below, or the later-than comparisons on
  // default times would fail.
  mutable std::int64_t _micros = 1'767'225'600'000'000;
};

class TickingClockTest : public ::testing::Test {
 protected:
  // The clock is a member of the fixture and is passed by address, so TearDown has to unset it
  // before the fixture is destroyed.
  void SetUp() override { set_record_clock(&_clock); }
  void TearDown() override { set_record_clock(nullptr); }
  TickingClock _clock;
};

TEST(EnumTest, ValueTextsAndExactParsing) {
  EXPECT_EQ(to_string(OriginType::SENSOR_OBSERVED), "sensor_observed");
  EXPECT_EQ(to_string(OverflowPolicy::CONSOLIDATE_LOWEST_SALIENCE), "consolidate_lowest_salience");
  EXPECT_EQ(to_string(DerivationMethod::NONE), "none");
  EXPECT_TRUE(NodeState::HISTORICAL == "historical");
  // The operator is declared with the enumeration on the left; C++20 also tries it with the
  // operands swapped, which makes this order compile.
  EXPECT_TRUE("retracted" == NodeState::RETRACTED);
  EXPECT_FALSE(NodeState::ACTIVE == "Active");
  EXPECT_EQ(parse<NodeState>("pending"), NodeState::PENDING);
  // "pending" is a value in two enumerations, so the template argument decides which member comes
  // back.
  EXPECT_EQ(parse<EpistemicClassification>("pending"), EpistemicClassification::PENDING);
  EXPECT_FALSE(parse<NodeState>("Active"));
  // On an unknown text parse gives an empty result, while enum_from_value throws. Matching is
  // case-sensitive in both.
  EXPECT_THROW(enum_from_value<NodeState>("Active"), InvalidEnumValue);
  EXPECT_EQ(enum_name(OriginType::LLM_GENERATED), "LLM_GENERATED");
  const auto origins = enum_members<OriginType>();
  // The count and both end members are pinned, so adding or reordering origins can require a
  // change here.
  ASSERT_EQ(origins.size(), 12u);
  EXPECT_EQ(origins.front(), OriginType::USER);
  EXPECT_EQ(origins.back(), OriginType::UNKNOWN);
  EXPECT_FALSE(is_dead_node_state(NodeState::DECAYED) || is_dead_node_state(NodeState::CONTESTED));
  EXPECT_TRUE(is_dead_node_state(NodeState::HISTORICAL) && is_dead_node_state(NodeState::RETRACTED));
  for (auto m : {DerivationMethod::INFERENCE, DerivationMethod::ABSTRACTION, DerivationMethod::NONE}) {
    EXPECT_FALSE(is_content_carrying_method(m));
  }
}

TEST(EnumTest, EveryValueTextIsTheLowerCaseName) {
  // A generic lambda, because each enumeration yields a member list of a different type.
  auto check = [](auto members) {
    for (auto m : members) EXPECT_EQ(ascii_lower(enum_name(m)), to_string(m));
  };
  check(enum_members<EpistemicClassification>());
  check(enum_members<NodeState>());
  check(enum_members<SourceType>());
  check(enum_members<OriginType>());
  check(enum_members<DerivationMethod>());
  check(enum_members<VerificationMethod>());
}

TEST(OriginTypeForTest, FoldsCaseBlanksAndAliases) {
  struct Case {
    Json origin;
    OriginType expected;
  };
  // Outer blanks, including the Unicode ones, are stripped and case is folded before the lookup: "
  // Assistant\n" becomes "assistant", an alias of LLM_GENERATED. Inner blanks and hyphens are not
  // normalised, so "llm generated" and "external-url" end up as UNKNOWN, as do values that are not
  // strings.
  const Case kCases[] = {
      {" Assistant\n", OriginType::LLM_GENERATED},
      {"LLM", OriginType::LLM_GENERATED},
      {"agent", OriginType::LLM_GENERATED},
      {"System", OriginType::SYSTEM_DERIVED},
      {"EXTERNAL", OriginType::EXTERNAL_URL},
      {"External_API", OriginType::EXTERNAL_API},
      {"knowledge_package", OriginType::KNOWLEDGE_PACKAGE},
      {"unknown", OriginType::UNKNOWN},
      {"\u00a0user\u3000", OriginType::USER},
      {nullptr, OriginType::UNKNOWN},
      {"", OriginType::UNKNOWN},
      {"   ", OriginType::UNKNOWN},
      {"ai", OriginType::UNKNOWN},
      {"llm generated", OriginType::UNKNOWN},
      {"external-url", OriginType::UNKNOWN},
      {5, OriginType::UNKNOWN},
      {true, OriginType::UNKNOWN},
      {Json::array({"user"}), OriginType::UNKNOWN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin.dump());
    EXPECT_EQ(origin_type_for(c.origin), c.expected);
  }
}

TEST_F(TickingClockTest, ValidatedTemporalRecordSharesOneCreationInstant) {
  auto fresh = validate<TemporalMetadata>(Json::object());
  // The clock moves on at every reading, so equality here proves that a single reading was used
  // for both fields.
  EXPECT_EQ(fresh.created_at, fresh.last_accessed);
  EXPECT_EQ(fresh.access_count, 1);
  EXPECT_EQ(fresh.expiration_policy, ExpirationPolicy::MARK_DECAYED);

  auto given = validate<TemporalMetadata>({{"created_at", "2020-01-01T00:00:00Z"}});
  EXPECT_EQ(format_iso(given.created_at), "2020-01-01T00:00:00+00:00");
  EXPECT_GT(given.last_accessed, given.created_at);  // its own reading, not T

  // Sharing does not work backwards: a given last_accessed is not copied to created_at, which
  // still takes the current time.
  auto only_last = validate<TemporalMetadata>({{"last_accessed", "2020-01-01T00:00:00Z"}});
  EXPECT_GT(only_last.created_at, only_last.last_accessed);

  // An explicit null counts as a given value of the wrong type, not as a missing key that falls
  // back to the default.
  EXPECT_THROW(validate<TemporalMetadata>({{"created_at", nullptr}}), ValidationError);

  // Without validation the two defaults are separate readings.
  auto raw = construct_metadata<TemporalMetadata>();
  // construct_metadata does not run before_validation, the step that can make the two instants
  // equal.
  EXPECT_NE(raw.created_at, raw.last_accessed);
}

TEST(RecordTest, RangesOfTheMetadataRecords) {
  struct Case {
    std::string name;
    std::function<void(const Json&)> build;
    // The key put in the map and expected in the error; name is just a label for the trace, as in
    // "intensity" against "emotional_intensity".
    std::string field;
    std::vector<Json> accepted;
    std::vector<Json> refused;
  };
  // The last entry is an integer, which a floating-point field accepts.
  const std::vector<Json> unit_ok = {0.0, 1.0, 0};
  // The first two break the range, the last two the type: numeric text is not converted, and null
  // is refused where the field is not optional.
  const std::vector<Json> unit_bad = {-0.01, 1.01, "0.5", nullptr};
  // The streaming rate is optional and so accepts null. For verification_count, -1 is out of
  // range, 0.5 has a fraction and true is not a number.
  const std::vector<Case> cases = {
      {"confidence", [](const Json& v) { validate<EpistemicMetadata>(v); }, "confidence", unit_ok, unit_bad},
      {"intensity", [](const Json& v) { validate<AssociationMetadata>(v); }, "emotional_intensity", unit_ok,
       unit_bad},
      {"score", [](const Json& v) { validate<SalienceMetadata>(v); }, "score", unit_ok, unit_bad},
      {"recency", [](const Json& v) { validate<SalienceFactors>(v); }, "recency", unit_ok, unit_bad},
      {"streaming", [](const Json& v) { validate<TemporalMetadata>(v); }, "streaming_decay_rate",
       {0.0, 1.0, nullptr}, {-0.01, 1.2}},
      {"verification_count", [](const Json& v) { validate<EpistemicMetadata>(v); }, "verification_count", {0, 7},
       {-1, 0.5, true}},
      {"access_count", [](const Json& v) { validate<TemporalMetadata>(v); }, "access_count", {0}, {-1}},
      {"version", [](const Json& v) { validate<OwnershipMetadata>(v); }, "version", {1}, {0}},
  };
  for (const auto& c : cases) {
    for (const auto& v : c.accepted) {
      SCOPED_TRACE(c.name + " accepts " + v.dump());
      // The inner braces form a name and value pair, so the argument becomes an object with one
      // key; the other fields keep their defaults.
      EXPECT_NO_THROW(c.build({{c.field, v}}));
    }
    for (const auto& v : c.refused) {
      SCOPED_TRACE(c.name + " refuses " + v.dump());
      try {
        c.build({{c.field, v}});
        // Reached only when the build did not throw, which means a bad value was accepted.
        ADD_FAILURE();
      } catch (const ValidationError& e) {
        EXPECT_TRUE(e.names(c.field));
      }
    }
  }
  // Positional initialisation ties this check to the declaration order of the members as well as
  // to their default values.
  EXPECT_EQ(SalienceFactors{}, (SalienceFactors{0.5, 0.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(SalienceMetadata{}.score, 0.5);
}

TEST(RecordTest, ConstructMetadataStoresTrustedValuesUnchecked) {
  // validate would refuse this map for its out-of-range confidence; here 1.5 is stored as it is
  // and the unknown key is ignored.
  auto e = construct_metadata<EpistemicMetadata>({{"confidence", 1.5}, {"verified", "text"}, {"unknown", 1},
                                                  {"evidence_node_ids", {"a"}}});
  EXPECT_EQ(e.confidence, 1.5);
  EXPECT_FALSE(e.verified);  // text cannot be held: the default stays
  EXPECT_EQ(e.evidence_node_ids, std::vector<std::string>{"a"});
  auto a = construct_metadata<ProvenanceChain>();
  auto b = construct_metadata<ProvenanceChain>();
  // Changing one record must not show in the other, which proves that each call makes its own
  // list.
  a.derived_from.push_back("x");
  EXPECT_TRUE(b.derived_from.empty());
  EXPECT_EQ(b, ProvenanceChain{});
}

TEST(RecordTest, RecordsCompareFieldByField) {
  OwnershipMetadata a;
  OwnershipMetadata b;
  EXPECT_EQ(a, b);
  b.version = 2;
  EXPECT_NE(a, b);
  EXPECT_TRUE(set_field(b, "version", 1));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(set_field(b, "not_a_field", 1));
}

TEST(FieldsSetTest, SharingUsesTheOneSetObject) {
  auto first = validate<EpisodicContext>({{"location", "x"}});
  auto second = validate<NodeSpec>({{"kind", "k"}});
  // Just the given name is recorded, although the other fields hold defaults.
  EXPECT_EQ(first.fields_set(), (FieldsSet{"location"}));
  auto& same = share_fields_set(first);
  EXPECT_EQ(&same, &first);
  share_fields_set(second);
  // Comparing shared pointers compares identity, so another empty set would not pass.
  EXPECT_EQ(first.fields_set_object(), SHARED_FIELDS_SET);
  EXPECT_EQ(second.fields_set_object(), SHARED_FIELDS_SET);
  share_fields_set(first);
  EXPECT_EQ(first.fields_set_object(), SHARED_FIELDS_SET);
  EpisodicContext copy = first;
  // The copy constructor allocates a new set even when the source holds the shared one, so a copy
  // has to be shared again if that is wanted.
  EXPECT_NE(copy.fields_set_object(), SHARED_FIELDS_SET);

  MemoryNode node;
  node.episodic_context = validate<EpisodicContext>({{"location", "y"}});
  share_node_fields_set(node);
  EXPECT_EQ(node.fields_set_object(), SHARED_FIELDS_SET);
  // Sharing on the node does not reach into its nested context, which keeps the set made by
  // validate.
  EXPECT_NE(node.episodic_context->fields_set_object(), SHARED_FIELDS_SET);
}

TEST(ContentFingerprintTest, StripsExactlyTheWhiteSpaceSet) {
  const std::string base = content_fingerprint("hello world");
  const char32_t stripped[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
                               0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                               0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  ASSERT_EQ(std::size(stripped), 29u);
  for (char32_t cp : stripped) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    const std::string ws = utf8_encode(std::u32string(1, cp));
    EXPECT_EQ(content_fingerprint(ws + "hello world" + ws), base);
  }
  // U+200B has no width but is not in the stripped set, so it stays in the text and changes the
  // digest at either end.
  const std::string zwsp = utf8_encode(U"\u200b");
  EXPECT_NE(content_fingerprint(zwsp + "hello world"), base);
  EXPECT_NE(content_fingerprint("hello world" + zwsp), base);
}

TEST(ContentFingerprintTest, EverythingElseChangesTheDigest) {
  EXPECT_EQ(content_fingerprint(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Text made up of white space alone is stripped to nothing and gets the MD5 digest of zero
  // bytes.
  EXPECT_EQ(content_fingerprint(" \n\t\u3000"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(content_fingerprint("  hello\n"), "5d41402abc4b2a76b9719d911017c592");  // md5("hello")
  // Case, inner white space and Unicode composition are all kept. The two forms of the accented
  // letter look alike but are two bytes against three in UTF-8.
  const std::pair<std::string, std::string> differ[] = {
      {"Hello", "hello"},
      {"a b", "a  b"},
      {"\u00e9", "e\u0301"},  // precomposed vs decomposed
  };
  for (const auto& [a, b] : differ) {
    SCOPED_TRACE(a);
    EXPECT_NE(content_fingerprint(a), content_fingerprint(b));
  }
  const std::string fp = content_fingerprint("any text at all");
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The byte 0xFF cannot occur in valid UTF-8, so the check before hashing throws.
  EXPECT_THROW(content_fingerprint("bad \xff byte"), ParseError);
}

}  // namespace
}  // namespace vorna::core
