#include "vorna/storage/edge_body.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/json.h"

namespace vorna::storage {
namespace {

// The values validated reading gives for `body`, as an edge map.
Json validated(const std::string& body) {
  return core::MemoryEdge::from_dict(json_parse(body), core::ReadOptions{true})->to_dict();
}

Json map_of(const core::EdgeValues& v) {
  core::MemoryEdge edge(v.id, v.source_node, v.target_node, v.relationship, v.weight, v.dynamics);
  edge.cross_cluster = v.cross_cluster;
  edge.source_cluster_id = v.source_cluster_id;
  edge.target_cluster_id = v.target_cluster_id;
  return edge.to_dict();
}

core::MemoryEdge written_edge() {
  core::RelationshipMetadata relationship;
  relationship.type = core::RelationshipType::IS_VARIANT_OF;
  relationship.subtype = "co_access \"quoted\" \u00e9";
  relationship.bidirectional = false;
  core::DynamicsMetadata dynamics{Timestamp::from_micros(1700000000123456), Timestamp::from_micros(1700000100000001),
                                  42, 0.25, 0.001, 1.0};
  core::MemoryEdge edge("edge-\u6771", "a", "b", relationship, core::WeightMetadata{0.0, 1.0, 0.75, 0.5, -0.5},
                        dynamics);
  edge.cross_cluster = true;
  edge.source_cluster_id = "c1";
  return edge;
}

// What the store writes reads back with the same values as validated
// reading, with no record on the way.
TEST(EdgeBodyTest, AWrittenBodyReadsAsValidatedReadingReadsIt) {
  core::MemoryEdge plain("s", "t");
  plain.id = "e";
  for (const Json& map : {written_edge().to_dict(), plain.to_dict()}) {
    const std::string body = json_dump(map);
    SCOPED_TRACE(body);
    auto values = read_edge_body(body);
    ASSERT_TRUE(values);
    EXPECT_EQ(map_of(*values), validated(body));
    EXPECT_EQ(map_of(*values), map);
  }
}

// Plain bodies, read by the quick lexer, and the same bodies spaced and
// spelled otherwise give what validated reading gives.
TEST(EdgeBodyTest, SpacingAndNumberSpellingsReadAlike) {
  core::MemoryEdge plain("s", "t");
  plain.id = "e";
  plain.weight.current = 0.5;
  const std::string compact = json_dump(plain.to_dict());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = compact;
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
    return out;
  };
  const std::vector<std::string> bodies = {
      compact,
      replaced(", ", ","),
      replaced(": ", " :\n\t"),
      "  " + compact + "\r\n",
      replaced("\"current\": 0.5", "\"current\": 5e-1"),
      replaced("\"current\": 0.5", "\"current\": 0.50E0"),
      replaced("\"id\": \"e\"", "\"id\": \"\\u0065\""),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto values = read_edge_body(body);
    ASSERT_TRUE(values);
    EXPECT_EQ(map_of(*values), validated(body));
  }
}

// Read in place, a body gives what validated reading gives, also one the
// quick lexer has read most of before standing aside (an escape late in
// it), and a body declined after most of it was read is declined.
TEST(EdgeBodyTest, ReadingInPlaceGivesWhatValidatedReadingGives) {
  core::MemoryEdge plain("s", "t");
  plain.id = "e";
  plain.target_cluster_id = "late";
  const std::string compact = json_dump(plain.to_dict());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = compact;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    bool read;
  };
  const std::vector<Case> cases = {
      {"written form", compact, true},
      {"escaped subtype", json_dump(written_edge().to_dict()), true},
      {"escape in the last member", replaced("\"late\"", "\"l\\u0061te\""), true},
      {"declined at the last member", replaced("\"late\"", "7"), false},
      {"bad time after the weights", replaced("\"last_activated\": \"", "\"last_activated\": \"x"), false},
      {"cut short", compact.substr(0, compact.size() - 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::EdgeValues into;
    ASSERT_EQ(read_edge_body(c.body, into), c.read) << c.body;
    if (c.read) {
      EXPECT_EQ(map_of(into), validated(c.body));
    }
  }
}

// Every body outside the written form is declined, so that validated
// reading repairs or refuses it; none is read differently.
TEST(EdgeBodyTest, AnyOtherFormIsLeftToValidatedReading) {
  const Json written = written_edge().to_dict();
  auto with = [&](const std::string& path, Json value) {
    Json map = written;
    const auto dot = path.find('.');
    if (dot == std::string::npos) {
      map[path] = std::move(value);
    } else {
      map[path.substr(0, dot)][path.substr(dot + 1)] = std::move(value);
    }
    return json_dump(map);
  };
  auto without = [&](const std::string& path) {
    Json map = written;
    const auto dot = path.find('.');
    if (dot == std::string::npos) {
      map.erase(path);
    } else {
      map[path.substr(0, dot)].erase(path.substr(dot + 1));
    }
    return json_dump(map);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"weight out of range (clamped)", with("weight.current", 1.5)},
      {"meta out of range", with("weight.meta", -0.75)},
      {"negative zero", with("weight.peak", -0.0)},
      {"weight as an integer", with("weight.initial", 1)},
      {"weight as text", with("weight.initial", "0.5")},
      {"structural missing (seeded)", without("weight.structural")},
      {"times missing (shared instant)", without("dynamics.created_at")},
      {"adaptive rate below its floor", with("dynamics.adaptive_decay_rate", 0.0)},
      {"count as a float", with("dynamics.activation_count", 3.0)},
      {"negative count", with("dynamics.activation_count", -1)},
      {"unknown kind", with("relationship.type", "SEMANTIC")},
      {"bad time", with("dynamics.last_activated", "yesterday")},
      {"flag as a number", with("cross_cluster", 1)},
      {"unknown member", with("colour", "red")},
      {"id missing", without("id")},
      {"target missing", without("target_node")},
      {"list for a map", with("weight", Json::array())},
      {"not a map", "[1, 2]"},
      {"NaN token", "{\"id\": \"e\", \"weight\": {\"current\": NaN}}"},
      {"a map given twice", json_dump(written).insert(1, "\"weight\": {\"current\": 0.9}, ")},
      {"trailing text", json_dump(written) + " x"},
      {"not JSON", "{\"id\": "},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_edge_body(body)) << body;
  }
}

}  // namespace
}  // namespace vorna::storage
