/*
 * Checks the cluster record, the boundary between two clusters and the registry of cluster classes
 * against exact values, exact JSON text and exact error messages. The cluster tests run in a
 * fixture whose record clock moves just when a test advances it, so a changed or unchanged
 * last_updated shows whether a call touched the record. Many tests walk a table of cases under
 * SCOPED_TRACE, which puts the case's name into a failure message. The last part derives a cluster
 * class with one added field and takes it through install, build, map and read back.
 */
#include "vorna/core/engine_cluster.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::core {
namespace {

Timestamp at(std::string_view iso) { return parse_iso(iso).value(); }

// Holds the records' clock still and restores the system clock and the
// installed cluster class afterwards.
class ClusterTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every cluster test starts at the same
  // instant, whatever an earlier one advanced.
  void SetUp() override { set_record_clock(&_clock); }
  void TearDown() override {
    // The record clock holds a pointer to the _clock member, so it must be let go here, before the
    // fixture and its clock are destroyed.
    set_record_clock(nullptr);
    // The installed class outlives a test. Restoring it here also covers a test that a failed
    // ASSERT leaves early, which would otherwise pass its derived class on to the next one.
    set_cluster_class(&cluster_record_class());
  }
  FakeClock _clock{at("2026-03-04T05:06:07.123456Z")};
};

// A cluster whose every field differs from its default.
Cluster full_cluster() {
  // Fields are assigned directly, which is unchecked, so the values here must themselves lie
  // within the ranges from_dict accepts or the round trip tests would throw.
  Cluster c;
  c.id = "c1";
  c.name = "Trips";
  c.description = "caf\u00e9 visits";
  c.level = ClusterLevel::DOMAIN;
  c.parent_cluster_id = "p";
  c.child_ids = {"k1", "k2"};
  c.state = ClusterState::CONSOLIDATING;
  c.gateway_ids = {"g"};
  c.connected_cluster_ids = {"c2"};
  c.accessibility = 0.25;
  c.domain_tags = {"travel"};
  c.node_count = 12;
  c.edge_count = 30;
  c.centroid_node_id = "k1";
  c.depth = 2;
  c.coherence_score = 0.75;
  // The three times differ in their fractions on purpose: none, half a second and one microsecond.
  // Together they cover the whole-second form and the six-digit form of the written text.
  c.created_at = at("2026-01-02T03:04:05Z");
  c.last_accessed = at("2026-01-02T03:04:06.5Z");
  c.last_updated = at("2026-01-02T03:04:07.000001Z");
  c.auto_detected = false;
  c.detection_algorithm = "louvain";
  NodeSpec spec;
  spec.kind = "goal";
  spec.data = {{"n", 1}, {"list", {1.5, "x"}}};
  c.spec = spec;
  return c;
}

// ---- The cluster map -------------------------------------------------------------------

TEST_F(ClusterTest, ClusterMapOfADefaultCluster) {
  Cluster c;
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters. The fresh id
  // differs on each run, so it is replaced before the exact text comparison below.
  EXPECT_EQ(c.id.size(), 36u);
  c.id = "c1";
  const Json map = c.to_dict();
  // One entry for each field of Cluster. A field added to the record changes this count, both
  // expected texts and the 23 expected of the derived class further down.
  EXPECT_EQ(map.size(), 22u);
  // Comparing text rather than values also fixes the key order, the spacing and the number forms,
  // such as 1.0 for a real and 1 for the level. Both creation times agree because the clock stands
  // still between the two readings.
  EXPECT_EQ(json_dump(map),
            R"({"id": "c1", "name": "", "description": null, "level": 1, "parent_cluster_id": null, )"
            R"("child_ids": [], "state": "active", "gateway_ids": [], "connected_cluster_ids": [], )"
            R"("accessibility": 1.0, "domain_tags": [], "node_count": 0, "edge_count": 0, )"
            R"("centroid_node_id": null, "depth": 0, "coherence_score": 0.0, )"
            R"("created_at": "2026-03-04T05:06:07.123456Z", "last_accessed": null, )"
            R"("last_updated": "2026-03-04T05:06:07.123456Z", "auto_detected": true, )"
            R"("detection_algorithm": null, "spec": null})");
}

TEST_F(ClusterTest, ClusterMapOfAFullCluster) {
  EXPECT_EQ(json_dump(full_cluster().to_dict()),
            R"({"id": "c1", "name": "Trips", "description": "caf\u00e9 visits", "level": 2, )"
            R"("parent_cluster_id": "p", "child_ids": ["k1", "k2"], "state": "consolidating", )"
            R"("gateway_ids": ["g"], "connected_cluster_ids": ["c2"], "accessibility": 0.25, )"
            R"("domain_tags": ["travel"], "node_count": 12, "edge_count": 30, "centroid_node_id": "k1", )"
            R"("depth": 2, "coherence_score": 0.75, "created_at": "2026-01-02T03:04:05Z", )"
            R"("last_accessed": "2026-01-02T03:04:06.500000Z", "last_updated": "2026-01-02T03:04:07.000001Z", )"
            R"("auto_detected": false, "detection_algorithm": "louvain", )"
            R"("spec": {"kind": "goal", "data": {"n": 1, "list": [1.5, "x"]}}})");
}

TEST_F(ClusterTest, ClusterMapRoundTrips) {
  const Cluster original = full_cluster();
  // Equality ignores the fields-set. That matters here, because the rebuilt cluster was given all
  // its names while the original was filled by assignment.
  EXPECT_EQ(*Cluster::from_dict(original.to_dict()), original);
  EXPECT_EQ(*Cluster::from_dict(json_parse(json_dump(original.to_dict()))), original);
  // The default cluster covers the nulls: an optional field written as null must read back as
  // having no value.
  const Cluster plain;
  EXPECT_EQ(*Cluster::from_dict(plain.to_dict()), plain);
}

TEST_F(ClusterTest, FromDictFillsDefaultsAndReadsBothTimeForms) {
  // The one key given names no field, so it is skipped and what follows sees defaults throughout.
  const ClusterPtr c = Cluster::from_dict({{"key", "ignored"}});
  EXPECT_EQ(c->id.size(), 36u);
  EXPECT_EQ(c->level, ClusterLevel::TOPIC);
  EXPECT_EQ(c->state, ClusterState::ACTIVE);
  EXPECT_EQ(c->created_at, _clock.now());
  EXPECT_FALSE(c->last_accessed.has_value());
  EXPECT_FALSE(c->spec.has_value());

  // The same instant in three spellings: a short fraction with Z, six digits with a numeric
  // offset, and a space in place of the T.
  for (const char* text : {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.500000+00:00",
                           "2026-01-02 03:04:05.500000+00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Cluster::from_dict({{"created_at", text}})->created_at, at("2026-01-02T03:04:05.5Z"));
  }
  EXPECT_EQ(Cluster::from_dict({{"accessibility", 0}})->accessibility, 0.0);  // an integer for a real
  // Reading keeps a repeated entry, unlike add_child, which would store "a" once.
  EXPECT_EQ(Cluster::from_dict({{"child_ids", {"a", "a"}}})->child_ids, (std::vector<std::string>{"a", "a"}));
}

TEST_F(ClusterTest, FromDictRefusesAndNamesEveryOffendingField) {
  struct Case {
    const char* name;
    Json map;
    // The exact set of names the error must carry. A fault inside a nested record is named by its
    // dotted path, as in spec.kind.
    std::vector<std::string> fields;
  };
  // Reading is strict about kind: the text "1" is no level, and a state must be its value text
  // "active", not the enumerator's name. Null is refused for name although description takes it,
  // since name is not optional.
  const std::vector<Case> cases = {
      {"state as member name", {{"state", "ACTIVE"}}, {"state"}},
      {"level out of range", {{"level", 7}}, {"level"}},
      {"level as text", {{"level", "1"}}, {"level"}},
      {"accessibility above 1", {{"accessibility", 1.5}}, {"accessibility"}},
      {"coherence below 0", {{"coherence_score", -0.1}}, {"coherence_score"}},
      {"spec without kind", {{"spec", {{"data", Json::object()}}}}, {"spec.kind"}},
      {"text where a list belongs", {{"child_ids", "a"}}, {"child_ids"}},
      {"null for a required text", {{"name", nullptr}}, {"name"}},
      {"bad time", {{"last_updated", "soon"}}, {"last_updated"}},
      {"several at once", {{"level", -1}, {"state", "asleep"}, {"auto_detected", "yes"}},
       {"level", "state", "auto_detected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Cluster::from_dict(c.map);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // The count and the names work together: the names show that nothing expected is missing,
      // the count that no further field was reported.
      EXPECT_EQ(e.errors().size(), c.fields.size()) << e.what();
      for (const auto& f : c.fields) EXPECT_TRUE(e.names(f)) << f << ": " << e.what();
    }
  }
  // A value that is no map at all has no fields to name, so it raises ClusterTypeError instead of
  // ValidationError.
  EXPECT_THROW(Cluster::from_dict(Json::array({1})), ClusterTypeError);
  EXPECT_THROW(Cluster::from_dict("text"), ClusterTypeError);
}

// ---- Membership --------------------------------------------------------------------------

TEST_F(ClusterTest, MembershipListsNeverRepeatAndTouchOnlyOnChange) {
  // One row for each id or tag list, so that all four families are held to the same rules. The
  // pointer to member lets the test read and assign the list itself, past the add and remove
  // operations.
  struct Family {
    const char* name;
    std::vector<std::string> Cluster::*list;
    std::function<void(Cluster&, const std::string&)> add;
    std::function<void(Cluster&, const std::string&)> remove;
    std::function<bool(const Cluster&, const std::string&)> has;
  };
  const std::vector<Family> families = {
      {"children", &Cluster::child_ids, &Cluster::add_child,
       [](Cluster& c, const std::string& v) { c.remove_child(v); },
       [](const Cluster& c, const std::string& v) { return c.has_child(v); }},
      {"gateways", &Cluster::gateway_ids, &Cluster::add_gateway,
       [](Cluster& c, const std::string& v) { c.remove_gateway(v); },
       [](const Cluster& c, const std::string& v) { return c.is_gateway(v); }},
      {"connections", &Cluster::connected_cluster_ids, &Cluster::connect_to,
       [](Cluster& c, const std::string& v) { c.disconnect_from(v); },
       [](const Cluster& c, const std::string& v) { return c.is_connected_to(v); }},
      {"tags", &Cluster::domain_tags, &Cluster::add_tag, [](Cluster& c, const std::string& v) { c.remove_tag(v); },
       [](const Cluster& c, const std::string& v) { return c.has_tag(v); }},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    Cluster c;
    const Timestamp born = c.last_updated;

    // Without this step a touch would store the time already there and could not be told from no
    // touch.
    _clock.advance(1);
    f.add(c, "x");
    f.add(c, "y");
    const Timestamp added = _clock.now();
    EXPECT_EQ(c.last_updated, added);

    // The clock moves on again, so last_updated still being equal to `added` proves that the
    // duplicate add and the removal of an absent entry did not touch.
    _clock.advance(1);
    f.add(c, "x");  // already there
    f.remove(c, "absent");
    EXPECT_EQ(c.*f.list, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(c.last_updated, added);
    EXPECT_TRUE(f.has(c, "x"));
    EXPECT_FALSE(f.has(c, "X"));  // exact text

    f.remove(c, "x");
    EXPECT_EQ(c.*f.list, (std::vector<std::string>{"y"}));
    EXPECT_EQ(c.last_updated, _clock.now());
    EXPECT_GT(c.last_updated, born);

    // A list read with a repeat loses one occurrence per removal.
    c.*f.list = {"d", "e", "d"};
    f.remove(c, "d");
    EXPECT_EQ(c.*f.list, (std::vector<std::string>{"e", "d"}));
    // Membership changes count as updates, not as access; last_accessed stays unset through all of
    // them.
    EXPECT_FALSE(c.last_accessed.has_value());
  }
}

// ---- Activation, decay, statistics --------------------------------------------------------

TEST_F(ClusterTest, DecayPutsAClusterToSleepOnTheNinetiethStep) {
  Cluster c;
  // 0.95 to the 89th power is about 0.01041, still above the 0.01 limit, and one more step gives
  // about 0.00989. The clock is not advanced, as decay depends on the number of calls and not on
  // elapsed time.
  for (int step = 1; step <= 89; ++step) c.decay();
  EXPECT_EQ(c.state, ClusterState::ACTIVE);
  EXPECT_GT(c.accessibility, 0.01);
  c.decay();
  EXPECT_EQ(c.state, ClusterState::DORMANT);
  EXPECT_LT(c.accessibility, 0.01);
  EXPECT_TRUE(c.is_dormant());
}

TEST_F(ClusterTest, DecayStepCases) {
  struct Case {
    const char* name;
    ClusterState before;
    double accessibility;
    double factor;
    ClusterState after;
    double accessibility_after;
  };
  // The limit is strict, so 0.01 * 1.0 stays ACTIVE. Products outside the range are clamped: 0.9 *
  // 2.0 = 1.8 becomes 1.0, and 0.9 * -1.0 = -0.9 becomes 0.0, which lies below 0.01 and so also
  // ends DORMANT.
  const std::vector<Case> cases = {
      {"exactly 0.01 stays", ClusterState::ACTIVE, 0.01, 1.0, ClusterState::ACTIVE, 0.01},
      {"archived below 0.01 turns dormant", ClusterState::ARCHIVED, 0.015, 0.5, ClusterState::DORMANT, 0.0075},
      {"consolidating below 0.01 turns dormant", ClusterState::CONSOLIDATING, 0.02, 0.25, ClusterState::DORMANT,
       0.005},
      {"decay never wakes a cluster", ClusterState::DORMANT, 0.5, 1.0, ClusterState::DORMANT, 0.5},
      {"a factor above 1 stays within range", ClusterState::ACTIVE, 0.9, 2.0, ClusterState::ACTIVE, 1.0},
      {"a negative factor stays within range", ClusterState::ACTIVE, 0.9, -1.0, ClusterState::DORMANT, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cl;
    cl.state = c.before;
    cl.accessibility = c.accessibility;
    // Two of the rows change neither state nor accessibility; the advanced clock shows that decay
    // touches the cluster even then.
    _clock.advance(1);
    cl.decay(c.factor);
    EXPECT_EQ(cl.state, c.after);
    EXPECT_DOUBLE_EQ(cl.accessibility, c.accessibility_after);
    EXPECT_EQ(cl.last_updated, _clock.now());
    EXPECT_FALSE(cl.last_accessed.has_value());
    // Whatever decay stored reads back from the map.
    EXPECT_NO_THROW(Cluster::from_dict(cl.to_dict()));
  }
}

TEST_F(ClusterTest, ActivateWakesAnyState) {
  Cluster c;
  c.state = ClusterState::DORMANT;
  // Accessibility has to be reset along with the state: left at 0.005, the cluster would fall
  // DORMANT again on the next decay, whereas from 1.0 that step gives 0.95.
  c.accessibility = 0.005;
  _clock.advance(30);
  c.activate();
  EXPECT_EQ(c.accessibility, 1.0);
  EXPECT_EQ(c.state, ClusterState::ACTIVE);
  EXPECT_EQ(c.last_accessed, _clock.now());
  EXPECT_EQ(c.last_updated, _clock.now());
}

TEST_F(ClusterTest, EachStateAnswersActiveAndDormant) {
  struct Case {
    ClusterState state;
    bool active;
    bool dormant;
  };
  // CONSOLIDATING answers false to both questions, so is_dormant must not be used as the negation
  // of is_active.
  constexpr Case kCases[] = {
      {ClusterState::ACTIVE, true, false},
      {ClusterState::DORMANT, false, true},
      {ClusterState::CONSOLIDATING, false, false},
      {ClusterState::ARCHIVED, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(to_string(c.state));
    Cluster cl;
    cl.state = c.state;
    EXPECT_EQ(cl.is_active(), c.active);
    EXPECT_EQ(cl.is_dormant(), c.dormant);
  }
  // A state compares directly with its value text, while levels compare by their integers. 5 is
  // the first integer past META and yields no level.
  EXPECT_EQ(ClusterState::DORMANT, "dormant");
  EXPECT_LT(ClusterLevel::TOPIC, ClusterLevel::META);
  EXPECT_EQ(to_int(ClusterLevel::TOPIC), 1);
  EXPECT_EQ(to_int(ClusterLevel::META), 4);
  EXPECT_EQ(cluster_level_from_int(5), std::nullopt);
}

TEST_F(ClusterTest, UpdateStatisticsReplacesOnlyWhatIsGiven) {
  Cluster c = full_cluster();
  const Cluster before = c;
  _clock.advance(1);
  c.update_statistics();
  EXPECT_EQ(c.last_updated, _clock.now());
  // The call without arguments still touched the cluster. Putting the old time back lets one
  // whole-record comparison show that no other field moved.
  c.last_updated = before.last_updated;
  EXPECT_EQ(c, before);

  // Arguments go by position: node count, edge count, centroid, depth, coherence. As nullopt means
  // "leave as it is", this call cannot clear a centroid; the field has to be assigned for that.
  c.update_statistics(0, std::nullopt, std::nullopt, 5, 0.5);
  EXPECT_EQ(c.node_count, 0);  // zero is a given value
  EXPECT_EQ(c.edge_count, 30);
  EXPECT_EQ(c.centroid_node_id, "k1");
  EXPECT_EQ(c.depth, 5);
  EXPECT_EQ(c.coherence_score, 0.5);

  // 1.7 is clamped to 1.0 rather than stored, so the resulting map stays within the range that
  // from_dict accepts.
  c.update_statistics(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.7);
  EXPECT_EQ(c.coherence_score, 1.0);
  EXPECT_NO_THROW(Cluster::from_dict(c.to_dict()));
}

TEST_F(ClusterTest, SpecKindIsResolvedFromTheClusterSpec) {
  Cluster c;
  EXPECT_EQ(c.resolved_spec_kind(), std::nullopt);
  EXPECT_FALSE(c.resolved_spec().has_value());
  // resolved_spec returns a reference into the cluster, so the cluster is kept in a named variable
  // for as long as its spec is read.
  const Cluster full = full_cluster();
  EXPECT_EQ(full.resolved_spec_kind(), "goal");
  EXPECT_EQ(full.resolved_spec()->data["n"], 1);
}

// ---- Boundaries --------------------------------------------------------------------------

TEST(ClusterBoundaryTest, KeyIsTheCodePointOrderedPair) {
  struct Case {
    const char* a;
    const char* b;
    const char* first;
  };
  // Comparing UTF-8 as unsigned bytes gives code-point order. U+00E9 starts with byte C3, above 7A
  // for 'z'; U+FF5E starts with EF, below F0 for U+1F600. In UTF-16 the latter would start with
  // D83D and wrongly sort before FF5E.
  const std::vector<Case> cases = {
      {"c2", "c1", "c1"},
      {"c1", "c2", "c1"},
      {"apple", "Banana", "Banana"},                       // upper case before lower case
      {"z", "\u00e9", "z"},                                // U+00E9 after 'z' (a signed byte order puts it first)
      {"\U0001F600", "\uFF5E", "\uFF5E"},                  // U+FF5E before U+1F600 (UTF-16 order puts it last)
      {"same", "same", "same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const auto key = ClusterBoundary(c.a, c.b).get_boundary_key();
    // Both construction orders must yield one key, so that a holder finds the same boundary
    // whichever cluster it starts from.
    EXPECT_EQ(key, ClusterBoundary(c.b, c.a).get_boundary_key());
    EXPECT_EQ(key.first, c.first);
    // Whichever id is not first must come second. The std::string makes these comparisons of text,
    // not of pointers.
    EXPECT_EQ(key.second, std::string(c.first) == c.a ? c.b : c.a);
  }
}

TEST(ClusterBoundaryTest, OtherClusterAndGateways) {
  ClusterBoundary b("left", "right");
  EXPECT_EQ(b.get_other_cluster("left"), "right");
  EXPECT_EQ(b.get_other_cluster("right"), "left");
  try {
    b.get_other_cluster("middle");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Cluster middle is not part of this boundary");
  }
  // With the same id on both sides, the other side is that id again and nothing is thrown.
  EXPECT_EQ(ClusterBoundary("same", "same").get_other_cluster("same"), "same");

  b.add_gateway("g1");
  b.add_gateway("g1");
  b.add_gateway("g2");
  b.remove_gateway("absent");
  EXPECT_EQ(b.gateway_node_ids, (std::vector<std::string>{"g1", "g2"}));
  b.remove_gateway("g1");
  EXPECT_EQ(b.gateway_node_ids, (std::vector<std::string>{"g2"}));
}

TEST(ClusterBoundaryTest, ValidatedConstructionAndTheBoundaryMap) {
  const ClusterBoundary b = ClusterBoundary::create({{"cluster_a_id", "a"}, {"cluster_b_id", "b"}, {"key", "x"}});
  EXPECT_TRUE(b.gateway_node_ids.empty());
  EXPECT_EQ(b.crossing_edge_count, 0);
  EXPECT_EQ(b.permeability, 0.5);
  EXPECT_EQ(b.affinity_score, 0.0);
  EXPECT_EQ(json_dump(dump(b)),
            R"({"cluster_a_id": "a", "cluster_b_id": "b", "gateway_node_ids": [], "crossing_edge_count": 0, )"
            R"("permeability": 0.5, "affinity_score": 0.0})");
  ClusterBoundary full("a", "b");
  full.gateway_node_ids = {"g"};
  full.crossing_edge_count = 4;
  full.permeability = 1.0;
  full.affinity_score = 0.3;
  // The dumped map holds what create needs, so a boundary survives the trip without a from_dict of
  // its own.
  EXPECT_EQ(ClusterBoundary::create(dump(full)), full);

  struct Case {
    const char* name;
    Json map;
    std::vector<std::string> fields;
  };
  // Apart from the first row, each map supplies both required ids, so the field under test is the
  // sole error. The first row shows that two missing ids are reported in one exception.
  const std::vector<Case> cases = {
      {"no ids", Json::object(), {"cluster_a_id", "cluster_b_id"}},
      {"permeability above 1", {{"cluster_a_id", "a"}, {"cluster_b_id", "b"}, {"permeability", 1.5}}, {"permeability"}},
      {"affinity below 0", {{"cluster_a_id", "a"}, {"cluster_b_id", "b"}, {"affinity_score", -0.5}}, {"affinity_score"}},
      {"count as text", {{"cluster_a_id", "a"}, {"cluster_b_id", "b"}, {"crossing_edge_count", "3"}},
       {"crossing_edge_count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ClusterBoundary::create(c.map);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.errors().size(), c.fields.size()) << e.what();
      for (const auto& f : c.fields) EXPECT_TRUE(e.names(f)) << f << ": " << e.what();
    }
  }
}

// ---- The cluster class registry -----------------------------------------------------------

// A host's cluster class with one field of its own. This is how a derived
// cluster class is declared.
class ProjectCluster : public Cluster {
 public:
  std::optional<std::string> owner;

  static const ClusterClass& cls();
  // Hides Cluster's schema and lists the added field alone. dump and read_fields on a
  // ProjectCluster therefore handle just `owner`, and Cluster's own fields have to come from the
  // calls to the base class.
  static const RecordSchema<ProjectCluster>& schema() {
    static const auto s = metadata_model<ProjectCluster>("ProjectCluster", {field("owner", &ProjectCluster::owner)});
    return s;
  }
  const ClusterClass& cluster_class() const override { return cls(); }
  // Copying as ProjectCluster keeps `owner` and the dynamic type in the clone.
  ClusterPtr clone() const override { return std::make_shared<ProjectCluster>(*this); }
  Json to_dict() const override {
    // The base map comes first because keys keep their insertion order; the added field then lands
    // after Cluster's 22.
    Json out = Cluster::to_dict();
    const Json own = dump(*this);
    for (const auto& item : own.items()) out[item.key()] = item.value();
    return out;
  }
  void read_fields_from(const Json& values, FieldReader& reader) override {
    // Both reads take their own fields from the same values and share one reader. Without the base
    // call, the fields of Cluster would stay at their defaults.
    Cluster::read_fields_from(values, reader);
    read_fields(*this, values, reader);
  }
};

const ClusterClass& ProjectCluster::cls() {
  // The registry is handed a pointer, so the descriptor must live on after the call; a
  // function-local static does, and it is built on first use. The base pointer is what makes the
  // class count as derived from Cluster's.
  static const ClusterClass c{"ProjectCluster", &cluster_record_class(),
                              [] { return std::make_shared<ProjectCluster>(); }};
  return c;
}

TEST_F(ClusterTest, InstalledClassBuildsEveryCluster) {
  EXPECT_EQ(&get_cluster_class(), &cluster_record_class());

  set_cluster_class(&ProjectCluster::cls());
  EXPECT_EQ(&get_cluster_class(), &ProjectCluster::cls());
  const ClusterPtr built = get_cluster_class().create({{"name", "n"}, {"owner", "ann"}});
  // The factory's result is held as a ClusterPtr, so the cast is needed both to prove the real
  // type and to reach `owner`.
  const auto* project = dynamic_cast<const ProjectCluster*>(built.get());
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->owner, "ann");
  // Just the names given are recorded; the generated id and the other defaults are not.
  EXPECT_EQ(built->fields_set(), (FieldsSet{"name", "owner"}));

  const Json map = built->to_dict();
  EXPECT_EQ(map.size(), 23u);
  EXPECT_EQ(map.back(), "ann");  // the derived field follows Cluster's
  const ClusterPtr back = get_cluster_class().from_dict(map);
  ASSERT_NE(dynamic_cast<const ProjectCluster*>(back.get()), nullptr);
  // Maps are compared because Cluster's equality covers Cluster's fields alone and would miss a
  // lost `owner`.
  EXPECT_EQ(back->to_dict(), map);

  // Cluster's own descriptor is accepted as well, since derives_from holds for the class itself.
  EXPECT_NO_THROW(set_cluster_class(&cluster_record_class()));
  EXPECT_EQ(&get_cluster_class(), &cluster_record_class());
}

TEST_F(ClusterTest, SetClusterClassRefusesWhatIsNotAClusterClass) {
  // The factory does make a Cluster, yet the class is refused: its base chain ends at once without
  // reaching Cluster's descriptor, and that chain decides.
  static const ClusterClass stranger{"Stranger", nullptr, [] { return std::make_shared<Cluster>(); }};
  // Here the chain is right but the factory is empty, so the class could build nothing; it is
  // refused with the same wording.
  static const ClusterClass no_factory{"Hollow", &cluster_record_class(), nullptr};
  struct Case {
    const ClusterClass* cls;
    const char* message;
  };
  const std::vector<Case> cases = {
      {nullptr, "cluster class must be a Cluster subclass, got None"},
      {&stranger, "cluster class must be a Cluster subclass, got <class 'Stranger'>"},
      {&no_factory, "cluster class must be a Cluster subclass, got <class 'Hollow'>"},
  };
  // A class other than the default is installed first, so that a refusal which fell back to
  // Cluster's own class would be noticed in the check after each case.
  set_cluster_class(&ProjectCluster::cls());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      set_cluster_class(c.cls);
      ADD_FAILURE() << "accepted";
    } catch (const ClusterTypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(&get_cluster_class(), &ProjectCluster::cls());
  }
}

}  // namespace
}  // namespace vorna::core
