/*
 * Builds nodes from maps, stores them as JSON text, loads them again and checks what survives,
 * what is refused and what is filled in. create() and from_dict() validate their input, while
 * node_from_stub() replaces most gaps and bad values by fallbacks. The class they build is one
 * global setting, so the tests that change it use a fixture that puts MemoryNode back. GoalNode
 * plays a class declared by a host and takes the same path through map, text and stub as the base
 * class.
 */
#include "vorna/core/engine_node.h"

#include <gtest/gtest.h>

#include <set>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"

namespace vorna::core {
namespace {

Timestamp at(std::string_view iso) { return parse_iso(iso).value(); }

// A host's node class with two fields of its own, one of which carries spec
// data. This is how a derived node class is declared.
class GoalNode : public MemoryNode {
 public:
  std::optional<std::string> goal_text;
  // The lower bound in the schema is applied when the field is read from a map, so create()
  // refuses -1.
  std::int64_t priority = 3;

  static const NodeClass& cls();
  // Lists only the fields this class adds; the overrides below leave the rest to MemoryNode. A new
  // field missing here would be neither written to maps nor read from them.
  static const RecordSchema<GoalNode>& schema() {
    static const auto s = metadata_model<GoalNode>("GoalNode", {
                                                                   field("goal_text", &GoalNode::goal_text),
                                                                   field("priority", &GoalNode::priority, Range::at_least(0)),
                                                               });
    return s;
  }
  const NodeClass& node_class() const override { return cls(); }
  // Copies the whole derived object. A clone made for the base would carry only the MemoryNode
  // part and lose goal_text and priority.
  NodePtr clone() const override { return std::make_shared<GoalNode>(*this); }
  std::optional<Json> get_field(std::string_view name) const override {
    // The namespace is needed, since get_field alone would mean the member function here. An empty
    // result means the name is not an own field, and the base is asked next.
    if (auto own = core::get_field(*this, name)) return own;
    return MemoryNode::get_field(name);
  }
  Json to_dict() const override {
    Json out = MemoryNode::to_dict();
    const Json own = dump(*this);
    // Own keys are added after those of the base, and one with the same name would overwrite the
    // base's value.
    for (const auto& item : own.items()) out[item.key()] = item.value();
    return out;
  }
  void read_fields_from(const Json& values, FieldReader& reader) override {
    // Both halves use the same reader, so faults in base fields and own fields can end up in one
    // error.
    MemoryNode::read_fields_from(values, reader);
    read_fields(*this, values, reader);
  }
};

// The local static gives the class a single address, by which the tests recognise the installed
// class. The parent pointer is what lets set_node_class() accept it. The listed goal_text is the
// field that makes node_carries_spec() true even when spec is unset.
const NodeClass& GoalNode::cls() {
  static const NodeClass c{"GoalNode", &memory_node_class(), {"goal_text"},
                           [] { return std::make_shared<GoalNode>(); }, nullptr, nullptr};
  return c;
}

// Restores MemoryNode as the installed class after each test.
class NodeClassTest : public ::testing::Test {
 protected:
  // The setting is global, so a GoalNode class left behind would change what create() builds in
  // later tests, full_node() included.
  void TearDown() override { set_node_class(&memory_node_class()); }
};

// A node with every field away from its default, non-ASCII text, and
// timestamps with and without microseconds.
NodePtr full_node() {
  // These values pass the strict read, so each must lie within its bounds, as decay_resistance 2.5
  // does above its minimum of 1.0. The time texts use a blank or a T and fractions of different
  // length.
  Json values = {
      {"id", "node-1"},
      {"content", "Grüße aus Köln — 東京 ✓"},
      {"content_embedding", {0.25, -1.5, 3.0}},
      {"memory_kind", "episodic"},
      {"epistemic",
       {{"classification", "fact"},
        {"confidence", 0.9},
        {"source", "llm_generated"},
        {"verified", true},
        {"verifiable", false},
        {"verification_method", "multiple_sources"},
        {"last_verified", "2026-01-02 03:04:05.250000+00:00"},
        {"verification_count", 4},
        {"evidence_node_ids", {"e1", "e2"}},
        {"contradiction_count", 1},
        {"last_contradiction", "2026-01-03T00:00:00+00:00"}}},
      {"temporal",
       {{"created_at", "2025-12-31 23:59:59+00:00"},
        {"last_accessed", "2026-01-01 00:00:00.000001+00:00"},
        {"access_count", 7},
        {"consolidated_at", "2026-01-01 12:00:00+00:00"},
        {"observed_at", "2025-06-01 08:00:00+00:00"},
        {"valid_from", "2025-06-01 00:00:00+00:00"},
        {"valid_to", "2025-07-01 00:00:00+00:00"},
        {"expires_at", "2027-01-01 00:00:00+00:00"},
        {"expiration_policy", "hard_delete"},
        {"streaming_decay_rate", 0.3}}},
      {"salience",
       {{"score", 0.75},
        {"factors",
         {{"user_emphasis", 0.1},
          {"connection_density", 0.2},
          {"recency", 0.3},
          {"access_frequency", 0.4},
          {"emotional_valence", 0.5}}}}},
      {"state", "contested"},
      {"context", {{"session_id", "s-9"}, {"domain", {"work", "café"}}, {"entities", {"Ana"}}, {"sequence", 12}}},
      {"associations",
       {{"emotional_valence", "mild_positive"}, {"emotional_intensity", 0.4}, {"importance_markers", {"!"}}}},
      {"episodic_context",
       {{"session_id", "s-9"},
        {"timestamp_start", "2026-01-01 10:00:00+00:00"},
        {"timestamp_end", "2026-01-01 11:30:00.5+00:00"},
        {"participants", {"Ana", "Bo"}},
        {"location", "Zürich"},
        {"conversation_id", "c-1"}}},
      {"spec", {{"kind", "goal"}, {"data", {{"deadline", "soon"}, {"steps", {1, 2.5, nullptr, true}}}}}},
      {"provenance",
       {{"origin_type", "external_url"},
        {"origin_id", "https://example.org/a"},
        {"origin_timestamp", "2026-01-01 09:00:00+00:00"},
        {"derived_from", {"p1"}},
        {"derivation_method", "extraction"},
        {"external_author", "A. Writer"},
        {"external_publication", "Journal"},
        {"external_date", "2020-05-05 00:00:00+00:00"},
        {"provenance_chain", {"p1", "p0"}},
        {"ingestion_stamp", {{"fetcher", "mcp"}, {"risk_score", "0.5"}}},
        {"source_project", "proj"}}},
      {"ownership", {{"owner", "me"}, {"version", 3}, {"visibility", "shared"}}},
      {"validation",
       {{"validated", true},
        {"sanitized", true},
        {"original_length", 120},
        {"flags", {"pii"}},
        {"max_severity", "warning"},
        {"summary", "one finding"}}},
      {"accessibility", 0.42},
      {"decay_resistance", 2.5},
      {"significant", true},
      {"significant_reason", "birthday"},
      {"superseded_by", "n2"},
      {"supersedes", "n0"},
      {"cluster_id", "c7"},
      {"is_gateway", true},
      {"sensitivity", "sensitive"},
      {"data_type_tags", {"crime_evidence"}},
  };
  return get_node_class().create(values);
}

TEST(MemoryNodeTest, DefaultsOfANodeBuiltFromContentAlone) {
  auto n = get_node_class().create({{"content", "hello"}});
  // A generated id is a UUID in text form: 32 hex digits and 4 hyphens make 36 characters.
  // Position 14, after 8 + 1 + 4 + 1, holds the version digit.
  EXPECT_EQ(n->id.size(), 36u);
  EXPECT_EQ(n->id[14], '4');
  EXPECT_FALSE(n->content_embedding);
  EXPECT_EQ(n->memory_kind, MemoryKind::SEMANTIC);
  EXPECT_EQ(n->state, NodeState::PENDING);
  EXPECT_EQ(n->accessibility, 1.0);
  EXPECT_EQ(n->decay_resistance, 1.0);
  EXPECT_FALSE(n->significant || n->is_gateway);
  EXPECT_FALSE(n->episodic_context || n->spec || n->cluster_id || n->sensitivity || n->superseded_by);
  EXPECT_TRUE(n->data_type_tags.empty());
  EXPECT_EQ(n->temporal.created_at, n->temporal.last_accessed);  // one shared reading
  EXPECT_TRUE(n->is_materialized());
  // Holds the names the caller gave, not those filled by defaults.
  EXPECT_EQ(n->fields_set(), (FieldsSet{"content"}));
  EXPECT_FALSE(n->is_retrievable());
}

// Lists and nested records are changed on the first node and must stay untouched on the second. A
// default kept in one common object would leak the tags or sources of one memory into another.
TEST(MemoryNodeTest, FreshDefaultsAreNeverShared) {
  auto a = get_node_class().create({{"content", "a"}});
  auto b = get_node_class().create({{"content", "b"}});
  EXPECT_NE(a->id, b->id);
  a->data_type_tags.push_back("x");
  a->provenance.derived_from.push_back("p");
  a->context.domain.push_back("d");
  a->epistemic.evidence_node_ids.push_back("e");
  a->salience.factors.recency = 0.0;
  EXPECT_TRUE(b->data_type_tags.empty());
  EXPECT_TRUE(b->provenance.derived_from.empty());
  EXPECT_TRUE(b->context.domain.empty());
  EXPECT_TRUE(b->epistemic.evidence_node_ids.empty());
  EXPECT_EQ(b->salience.factors.recency, 1.0);
  auto s1 = validate<NodeSpec>({{"kind", "goal"}});
  auto s2 = validate<NodeSpec>({{"kind", "goal"}});
  s1.data["k"] = 1;
  EXPECT_TRUE(s2.data.empty());
}

TEST(MemoryNodeTest, RoundTripThroughTheStoredJsonForm) {
  auto original = full_node();
  // Goes through text and not just the map, because that is where precision or non-ASCII
  // characters could get lost.
  const std::string text = json_dump(original->to_dict());
  auto back = get_node_class().from_dict(json_parse(text));
  EXPECT_EQ(back->to_dict(), original->to_dict());
  EXPECT_EQ(back->content, original->content);
  EXPECT_EQ(*back->content_embedding, *original->content_embedding);
  EXPECT_EQ(back->epistemic, original->epistemic);
  EXPECT_EQ(back->temporal, original->temporal);
  // One microsecond is the last digit of the stored form, so any rounding on the way would lose
  // it.
  EXPECT_EQ(back->temporal.last_accessed.microsecond(), 1);
  EXPECT_EQ(back->provenance, original->provenance);
  EXPECT_EQ(*back->spec, *original->spec);
  EXPECT_EQ(*back->episodic_context, *original->episodic_context);
  EXPECT_TRUE(back->is_materialized());
  // Loading leaves the node on the common set, whereas create() records the names it was given.
  EXPECT_EQ(back->fields_set_object(), SHARED_FIELDS_SET);
  // Timestamps in the map use a blank, and microseconds only when not zero.
  const Json map = original->to_dict();
  EXPECT_EQ(map["temporal"]["created_at"], "2025-12-31 23:59:59+00:00");
  EXPECT_EQ(map["temporal"]["last_accessed"], "2026-01-01 00:00:00.000001+00:00");
  EXPECT_EQ(map["state"], "contested");
}

TEST(MemoryNodeTest, NodeMapHasEveryFieldInDeclarationOrder) {
  auto n = get_node_class().create({{"content", "x"}});
  std::vector<std::string> keys;
  // Kept in a variable because items() refers into the map; a temporary could be gone while the
  // loop still runs.
  const Json map = n->to_dict();
  for (const auto& item : map.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {
      "id", "content", "content_embedding", "memory_kind", "epistemic", "temporal", "salience", "state",
      "context", "associations", "episodic_context", "spec", "provenance", "ownership", "validation",
      "accessibility", "decay_resistance", "significant", "significant_reason", "superseded_by", "supersedes",
      "cluster_id", "is_gateway", "sensitivity", "data_type_tags"};
  EXPECT_EQ(keys, expected);
  // An unset part is written as null and not left out, so the set of keys does not depend on the
  // node's content.
  EXPECT_TRUE(n->to_dict()["episodic_context"].is_null());
}

// Each form is turned into UTC and written back in one form: 05:04:05 at +02:00 becomes 03:04:05.
// A text without a zone is not taken as local time, so the result does not depend on the machine.
TEST(MemoryNodeTest, FromDictReadsEveryStoredTimestampForm) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  constexpr Case kCases[] = {
      {"2026-01-02 03:04:05+00:00", "2026-01-02 03:04:05+00:00"},
      {"2026-01-02T03:04:05.250000+00:00", "2026-01-02 03:04:05.250000+00:00"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02 03:04:05+00:00"},
      {"2026-01-02 03:04:05Z", "2026-01-02 03:04:05+00:00"},
      {"2026-01-02 03:04:05", "2026-01-02 03:04:05+00:00"},  // no zone: UTC
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto n = get_node_class().from_dict({{"content", "x"}, {"temporal", {{"created_at", c.text}}}});
    EXPECT_EQ(n->to_dict()["temporal"]["created_at"], c.expected);
  }
}

// Reading goes on after a fault and gathers the rest, so a caller sees all bad fields at once.
// Paths join nested names with dots and count list items from 0, which makes the 5 in domain
// context.domain.1. Required names that are absent are reported as well, here content and
// spec.kind.
TEST(MemoryNodeTest, OneValidationErrorNamesEveryBadField) {
  const Json bad = {
      {"accessibility", 1.5},
      {"decay_resistance", 0.99},
      {"memory_kind", "Episodic"},
      {"epistemic", {{"confidence", -0.01}, {"verification_count", -1}}},
      {"temporal", {{"created_at", nullptr}, {"streaming_decay_rate", 1.2}}},
      {"context", {{"domain", {"ok", 5}}}},
      {"ownership", {{"version", 0}}},
      {"spec", {{"data", {}}}},
      {"significant", "yes"},
  };
  try {
    get_node_class().create(bad);
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    for (const char* path : {"content", "accessibility", "decay_resistance", "memory_kind", "epistemic.confidence",
                             "epistemic.verification_count", "temporal.created_at",
                             "temporal.streaming_decay_rate", "context.domain.1", "ownership.version", "spec.kind",
                             "significant"}) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(e.names(path));
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    }
    EXPECT_EQ(e.model(), "MemoryNode");
  }
}

// The ends of a range belong to it: 0.0 and 1.0 pass for accessibility and 1.0 for
// decay_resistance. An empty content is accepted too, as the passing rows show.
TEST(MemoryNodeTest, BoundsAtConstruction) {
  struct Case {
    const char* field;
    double value;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {"accessibility", 0.0, true},     {"accessibility", 1.0, true},       {"accessibility", -0.01, false},
      {"accessibility", 1.01, false},   {"decay_resistance", 1.0, true},    {"decay_resistance", 1000.0, true},
      {"decay_resistance", 0.99, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.field) + "=" + python_float_repr(c.value));
    const Json values = {{"content", ""}, {c.field, c.value}};
    if (c.accepted) {
      EXPECT_NO_THROW(get_node_class().create(values));
    } else {
      EXPECT_THROW(get_node_class().create(values), ValidationError);
    }
  }
  // NaN is out of every range.
  EXPECT_THROW(get_node_class().create({{"content", ""}, {"accessibility", std::nan("")}}), ValidationError);
  // Assignment is never checked.
  auto n = get_node_class().create({{"content", ""}});
  n->accessibility = 1.5;
  EXPECT_EQ(n->accessibility, 1.5);
}

TEST(MemoryNodeTest, LenientLoadClampsWhatTheSystemItselfWrote) {
  // Operations and assignment can leave values that strict reading refuses;
  // the store's own maps must still load.
  auto n = get_node_class().create({{"id", "n-7"}, {"content", "x"}});
  n->accessibility = 1.5;
  // The weight 2.0 on recency 1.0 and the fallback weight 0.2 on emphasis 0.5 make 2.1. A normal
  // operation has thus put the score above the bound that strict reading enforces.
  n->salience.recalculate(std::map<std::string, double>{{"recency", 2.0}});
  n->epistemic.confidence = std::nan("");
  // The NaN must survive the text form as well, so json_dump() and json_parse() have to agree on
  // how it is written.
  const Json stored = json_parse(json_dump(n->to_dict()));
  EXPECT_THROW(get_node_class().from_dict(stored), ValidationError);

  LogCapture logs;
  // Lenient reading moves 1.5 and 2.1 to the bound 1.0. It logs the node's id and the field, so
  // the change leaves a trace.
  auto back = get_node_class().from_dict(stored, ReadOptions{.lenient = true});
  EXPECT_EQ(back->accessibility, 1.0);
  EXPECT_EQ(back->salience.score, 1.0);
  EXPECT_EQ(back->epistemic.confidence, 1.0);  // NaN goes to the upper bound
  EXPECT_TRUE(logs.contains("n-7"));
  EXPECT_TRUE(logs.contains("accessibility"));
  // Type faults stay faults.
  Json broken = stored;
  // A number where a state name belongs has no nearest legal value, so clamping cannot help and
  // the load fails.
  broken["state"] = 5;
  EXPECT_THROW(get_node_class().from_dict(broken, ReadOptions{.lenient = true}), ValidationError);
}

// Unknown names are dropped without an error, at the top level and inside nested parts, so a map
// with extra keys still loads. A given id may be any text; the UUID form applies to generated ids.
TEST(MemoryNodeTest, ConstructionIgnoresUnknownNamesAndKeepsGivenIds) {
  auto n = get_node_class().from_dict({{"content", "x"}, {"id", "not-a-uuid"}, {"bogus", 1},
                                       {"temporal", {{"nope", 2}}}, {"memory_kind", "procedural"}});
  EXPECT_EQ(n->id, "not-a-uuid");
  EXPECT_TRUE(n->is_procedural() && n->is_skill());
  EXPECT_FALSE(n->is_episodic() || n->is_semantic());
  EXPECT_FALSE(n->to_dict().contains("bogus"));
}

// Without a spec the kind is absent and the list of kinds empty. A spec given by its kind alone
// gets an empty object as data, so keys can be looked up in it.
TEST(MemoryNodeTest, SpecKindIsResolvedFromTheSpecOrItsTag) {
  auto plain = get_node_class().create({{"content", "x"}});
  EXPECT_FALSE(plain->resolved_spec_kind());
  EXPECT_TRUE(plain->resolved_spec_kinds().empty());
  EXPECT_FALSE(plain->resolved_spec());
  EXPECT_FALSE(node_carries_spec(*plain));
  auto tagged = get_node_class().create({{"content", "x"}, {"spec", {{"kind", "goal"}}}});
  EXPECT_EQ(tagged->resolved_spec_kind(), "goal");
  EXPECT_EQ(tagged->resolved_spec_kinds(), std::vector<std::string>{"goal"});
  EXPECT_EQ(tagged->resolved_spec()->kind, "goal");
  EXPECT_TRUE(tagged->resolved_spec()->data.is_object());
  EXPECT_TRUE(node_carries_spec(*tagged));
}

TEST_F(NodeClassTest, SetNodeClassRefusesWhatIsNotANodeClass) {
  // The factory does build a MemoryNode, but the class names no parent. The refusal rests on that
  // declared link and not on what the factory returns.
  static const NodeClass stranger{"Stranger", nullptr, {}, [] { return std::make_shared<MemoryNode>(); },
                                  nullptr, nullptr};
  // Installed first, so that the refused calls can be seen to leave it in place. The check must
  // come before the setting is changed.
  set_node_class(&GoalNode::cls());
  struct Case {
    const NodeClass* cls;
    std::string message;
  };
  const Case kCases[] = {
      {nullptr, "node class must be a MemoryNode subclass, got None"},
      {&stranger, "node class must be a MemoryNode subclass, got <class 'Stranger'>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    try {
      set_node_class(c.cls);
      FAIL();
    } catch (const NodeClassTypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(&get_node_class(), &GoalNode::cls());
  }
  set_node_class(&memory_node_class());
  EXPECT_EQ(&get_node_class(), &memory_node_class());
}

TEST_F(NodeClassTest, DerivedClassFieldsSurviveTheMapAndTheStub) {
  set_node_class(&GoalNode::cls());
  auto built = get_node_class().create({{"content", "ship it"}, {"goal_text", ""}, {"priority", 5}});
  ASSERT_NE(dynamic_cast<GoalNode*>(built.get()), nullptr);
  EXPECT_TRUE(node_carries_spec(*built));  // an empty text counts as present
  const Json map = built->to_dict();
  EXPECT_EQ(map["goal_text"], "");
  EXPECT_EQ(map["priority"], 5);

  // The map does not name its class, so the installed one decides what is built. Loaded under
  // another class, the same map would not come back as a GoalNode.
  auto back = node_from_dict(json_parse(json_dump(map)));
  auto* goal = dynamic_cast<GoalNode*>(back.get());
  ASSERT_NE(goal, nullptr);
  EXPECT_EQ(goal->goal_text, "");
  EXPECT_EQ(goal->priority, 5);
  EXPECT_EQ(back->get_field("goal_text"), Json(""));
  EXPECT_EQ(back->get_field("content"), Json("ship it"));
  EXPECT_FALSE(back->get_field("nothing"));
  // Called through the base pointer, so the override is what keeps the type. The copy gets a set
  // of its own although its source was loaded from a map.
  auto copy = back->clone();
  EXPECT_NE(dynamic_cast<GoalNode*>(copy.get()), nullptr);
  EXPECT_NE(copy->fields_set_object(), SHARED_FIELDS_SET);

  // The stub only says that a spec exists. The node keeps this as a flag and stays unmaterialized.
  auto stub = node_from_stub({{"id", "g1"}, {"has_spec", 1}});
  ASSERT_NE(dynamic_cast<GoalNode*>(stub.get()), nullptr);
  EXPECT_TRUE(stub->_has_spec);
  EXPECT_FALSE(stub->is_materialized());

  auto without = get_node_class().create({{"content", "x"}});
  EXPECT_FALSE(node_carries_spec(*without));  // goal_text none, spec unset
  EXPECT_THROW(get_node_class().create({{"content", "x"}, {"priority", -1}}), ValidationError);
}

// Stub fallbacks differ from the defaults of create(). The classification is ASSUMPTION and not
// PENDING, and the salience factors are all 0 while the score is 0.5, so the score is not the sum
// of its factors. The missing last_accessed follows created_at, which comes from the record clock.
TEST(FromStubTest, EmptyStubTakesEveryFallback) {
  FakeClock clock(at("2026-03-04T05:06:07+00:00"));
  set_record_clock(&clock);
  auto n = node_from_stub(Json::object());
  // Done before the first assertion, because ASSERT_NE leaves the test on failure and the hook
  // would then point to a clock that is gone.
  set_record_clock(nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->id.size(), 36u);
  EXPECT_EQ(n->content, "");
  EXPECT_EQ(n->memory_kind, MemoryKind::SEMANTIC);
  EXPECT_EQ(n->state, NodeState::PENDING);
  EXPECT_EQ(n->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(n->temporal.created_at, at("2026-03-04T05:06:07+00:00"));
  EXPECT_EQ(n->temporal.last_accessed, n->temporal.created_at);
  EXPECT_FALSE(n->temporal.consolidated_at);
  EXPECT_EQ(n->temporal.access_count, 1);
  EXPECT_EQ(n->salience.score, 0.5);
  EXPECT_EQ(n->salience.factors, (SalienceFactors{0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(n->accessibility, 1.0);
  EXPECT_EQ(n->decay_resistance, 1.0);
  EXPECT_FALSE(n->is_gateway || n->significant || n->_has_spec || n->_materialized);
  EXPECT_TRUE(n->fields_set().empty());
  EXPECT_EQ(n->fields_set_object(), SHARED_FIELDS_SET);
  // The two markers describe the object in memory and not the memory's data, so the stored form
  // must not carry them.
  EXPECT_FALSE(n->to_dict().contains("_materialized"));
  EXPECT_FALSE(n->to_dict().contains("_has_spec"));
}

// A bad value costs only its own key and not the node: created_at falls back to now, last_accessed
// to created_at, consolidated_at to none and the kind to SEMANTIC. An unusable id is the
// exception, shown in the next test.
TEST(FromStubTest, ReadsEachKeyByItsRule) {
  FakeClock clock(at("2026-03-04T05:06:07+00:00"));
  set_record_clock(&clock);
  struct Case {
    const char* name;
    Json stub;
    std::function<bool(const MemoryNode&)> check;
  };
  const Timestamp now = at("2026-03-04T05:06:07+00:00");
  // A kind is accepted as its stored value or in capitals, but not in mixed case. A number given
  // as a time is not read as seconds; it counts as missing. Flags go by truthiness, so the
  // non-empty text "0" is true while the number 0 is false.
  const std::vector<Case> cases = {
      {"created_at without zone is UTC", {{"created_at", "2026-01-02 03:04:05"}},
       [](const MemoryNode& n) { return n.temporal.created_at == at("2026-01-02T03:04:05Z"); }},
      {"created_at with offset keeps the instant", {{"created_at", "2026-01-02T05:04:05+02:00"}},
       [](const MemoryNode& n) { return n.temporal.created_at == at("2026-01-02T03:04:05Z"); }},
      {"unparsable created_at is now", {{"created_at", "yesterday"}},
       [now](const MemoryNode& n) { return n.temporal.created_at == now; }},
      {"numeric created_at is missing", {{"created_at", 1700000000}},
       [now](const MemoryNode& n) { return n.temporal.created_at == now; }},
      {"unparsable last_accessed is created_at", {{"created_at", "2026-01-02"}, {"last_accessed", "x"}},
       [](const MemoryNode& n) { return n.temporal.last_accessed == at("2026-01-02T00:00:00Z"); }},
      {"unparsable consolidated_at is null", {{"consolidated_at", "x"}},
       [](const MemoryNode& n) { return !n.temporal.consolidated_at; }},
      {"kind by value", {{"memory_kind", "episodic"}},
       [](const MemoryNode& n) { return n.memory_kind == MemoryKind::EPISODIC; }},
      {"kind by name", {{"memory_kind", "EPISODIC"}},
       [](const MemoryNode& n) { return n.memory_kind == MemoryKind::EPISODIC; }},
      {"kind with a capital", {{"memory_kind", "Episodic"}},
       [](const MemoryNode& n) { return n.memory_kind == MemoryKind::SEMANTIC; }},
      {"empty kind", {{"memory_kind", ""}},
       [](const MemoryNode& n) { return n.memory_kind == MemoryKind::SEMANTIC; }},
      {"state and class", {{"state", "active"}, {"epistemic_classification", "fact"}},
       [](const MemoryNode& n) {
         return n.state == NodeState::ACTIVE && n.epistemic.classification == EpistemicClassification::FACT;
       }},
      {"gateway 1", {{"is_gateway", 1}}, [](const MemoryNode& n) { return n.is_gateway; }},
      {"gateway 0", {{"is_gateway", 0}}, [](const MemoryNode& n) { return !n.is_gateway; }},
      {"gateway text '0' is true", {{"is_gateway", "0"}}, [](const MemoryNode& n) { return n.is_gateway; }},
      {"null numbers take the fallback",
       {{"access_count", nullptr}, {"accessibility", nullptr}, {"salience_score", nullptr},
        {"decay_resistance", nullptr}, {"content", nullptr}},
       [](const MemoryNode& n) {
         // Null takes the same fallback as an absent key. A real 0 does not, as access_count in
         // the next row shows.
         return n.temporal.access_count == 1 && n.accessibility == 1.0 && n.salience.score == 0.5 &&
                n.decay_resistance == 1.0 && n.content.empty();
       }},
      {"values are stored unchecked",
       {{"access_count", 0}, {"accessibility", 1.7}, {"salience_score", 0.1}, {"decay_resistance", 0.2},
        {"cluster_id", "c1"}, {"superseded_by", "s"}, {"supersedes", "t"}, {"sensitivity", "critical"},
        {"significant", 1}, {"content", "body"}, {"id", "abc"}},
       [](const MemoryNode& n) {
         // 1.7 and 0.2 lie outside the bounds that create() enforces and are kept as they are, so
         // code that works on stubs cannot rely on those ranges.
         return n.temporal.access_count == 0 && n.accessibility == 1.7 && n.salience.score == 0.1 &&
                n.decay_resistance == 0.2 && n.cluster_id == "c1" && n.superseded_by == "s" &&
                n.supersedes == "t" && n.sensitivity == "critical" && n.significant && n.content == "body" &&
                n.id == "abc";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json with_extra = c.stub;
    // Added to each row, so every rule is also checked with an unknown key present.
    with_extra["data"] = "ignored";
    auto n = node_from_stub(with_extra);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(c.check(*n));
  }
  set_record_clock(nullptr);
}

// A missing id is generated, but one that is null or not a text gives nullptr and a log entry
// naming the key, so callers must check the result. A made-up id would cut the node off from its
// stored record.
TEST(FromStubTest, RefusesWhatItCannotBuild) {
  LogCapture logs;
  EXPECT_EQ(node_from_stub({{"id", nullptr}, {"content", "x"}}), nullptr);
  EXPECT_EQ(node_from_stub({{"id", 12}}), nullptr);
  EXPECT_TRUE(logs.contains("id"));
  // An array is the wrong kind of input rather than a stub with a bad value, and this throws
  // instead of returning null.
  EXPECT_THROW(node_from_stub(Json::array()), InvalidValueError);
}

}  // namespace
}  // namespace vorna::core
