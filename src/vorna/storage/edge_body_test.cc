/*
 * Holds the fast reader of edge bodies to the results of validated reading. A body is made by
 * dumping an edge or by editing known text, then goes to `read_edge_body`; an accepted body is
 * turned back into an edge map and compared, usually with the map validated reading makes of the
 * same text. Bodies come both in plain text, which the direct reader handles, and with escapes or
 * bytes outside ASCII, which pass on to the SAX reader. A declined body need not be invalid: some
 * rows are valid JSON that validated reading would repair.
 */
#include "vorna/storage/edge_body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/json.h"

namespace vorna::storage {
namespace {

// The values validated reading gives for `body`, as an edge map.
Json validated(const std::string& body) {
  // The slow route: a JSON tree, then a record, then the record's map. For text it refuses this
  // can throw, so a test that passes possibly unreadable text has to catch that, as the
  // byte-by-byte string test does.
  return core::MemoryEdge::from_dict(json_parse(body), core::ReadOptions{true})->to_dict();
}

// Both readings are compared as maps built by `to_dict`, so every field of the values has to be
// carried into this edge. A field left out here would show the edge's own default, and a correct
// reading would then look wrong.
Json map_of(const core::EdgeValues& v) {
  core::MemoryEdge edge(v.id, v.source_node, v.target_node, v.relationship, v.weight, v.dynamics);
  // These three are not among the constructor arguments used above. Without the copies, a body
  // with "c1" as its source cluster would compare as unequal.
  edge.cross_cluster = v.cross_cluster;
  edge.source_cluster_id = v.source_cluster_id;
  edge.target_cluster_id = v.target_cluster_id;
  return edge.to_dict();
}

// An edge whose numbers sit on the limits the reader checks: 0.0 and 1.0 end the range of the
// weights, -0.5 is the lowest meta and 0.001 the lowest adaptive rate. The ranges are closed, so
// all of them must be accepted.
core::MemoryEdge written_edge() {
  core::RelationshipMetadata relationship;
  relationship.type = core::RelationshipType::IS_VARIANT_OF;
  // The quotes inside the text must be written as escapes in JSON. The direct reader stops at the
  // backslash and answers UNKNOWN, so a body made from this edge is decided by the SAX reader.
  relationship.subtype = "co_access \"quoted\" \u00e9";
  relationship.bidirectional = false;
  // The two times differ, so a reader that swapped them would be caught. The second ends one
  // microsecond past a whole second, which shows up any loss of precision or of the leading zeros
  // in a fraction.
  core::DynamicsMetadata dynamics{Timestamp::from_micros(1700000000123456), Timestamp::from_micros(1700000100000001),
                                  42, 0.25, 0.001, 1.0};
  core::MemoryEdge edge("edge-\u6771", "a", "b", relationship, core::WeightMetadata{0.0, 1.0, 0.75, 0.5, -0.5},
                        dynamics);
  // True here, while `kWritten` holds false, so both spellings of the flag are read. The target
  // cluster stays unset and has to be written as null: the reader accepts a body only when every
  // member is present.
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
    // The first check is agreement between the two readings. The second goes back to the map that
    // was written, so a mistake made alike by both readings would still fail.
    EXPECT_EQ(map_of(*values), validated(body));
    EXPECT_EQ(map_of(*values), map);
  }
}

// Plain bodies, read by the quick lexer, and the same bodies spaced and
// spelled otherwise give what validated reading gives.
TEST(EdgeBodyTest, SpacingAndNumberSpellingsReadAlike) {
  core::MemoryEdge plain("s", "t");
  // The replacements below look for this id and for the weight 0.5 as literal text, so changing
  // either value means changing the patterns too.
  plain.id = "e";
  plain.weight.current = 0.5;
  const std::string compact = json_dump(plain.to_dict());
  // Replaces every occurrence and resumes the search behind the inserted text, so a replacement
  // that contains its own pattern cannot loop forever. A pattern that is not found leaves the body
  // as it was, and its case would then quietly repeat the compact one; the patterns depend on
  // `json_dump` writing ", " and ": " as separators.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = compact;
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
    return out;
  };
  // Both respelled numbers come to 0.5 in `read_double`: 5e-1 gives the integer 5 with exponent
  // -1, so 5 / 10, and 0.50E0 gives 50 with exponent -2, so 50 / 100. The id spelled as an escape
  // sends the last body to the SAX reader.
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
  // Filling the last member lets a case leave the plain form after the direct reader has already
  // stored the other fields. `read_edge_body` then resets `out` to default values before the SAX
  // reader starts, and the escape case depends on that path.
  plain.target_cluster_id = "late";
  const std::string compact = json_dump(plain.to_dict());
  // Changes the first occurrence only. A pattern that is missing makes `std::string::replace`
  // throw on the position `npos`, so a stale pattern fails the test and cannot pass unnoticed.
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
  // The declined rows end in different ways. A 7 where a string belongs and a time starting with x
  // are refused by the direct reader at once. Cutting three bytes removes the final e, the quote
  // and the brace, which leaves an unterminated string: the direct reader answers UNKNOWN and the
  // SAX reader then fails on it.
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
    // Made anew for each case, because `out` must arrive holding default values. After a false
    // result its content means nothing, as fields may already be overwritten, so only accepted
    // cases look at it.
    core::EdgeValues into;
    ASSERT_EQ(read_edge_body(c.body, into), c.read) << c.body;
    if (c.read) {
      EXPECT_EQ(map_of(into), validated(c.body));
    }
  }
}

// A byte that ends the plain form of a string, at every place of a string
// longer than the reader's sixteen-byte steps, is read or declined as
// validated reading reads or refuses it.
TEST(EdgeBodyTest, WhereverAStringLeavesThePlainFormItReadsAsValidatedReading) {
  core::MemoryEdge plain("s", "t");
  // With SSE2 the reader covers these 40 bytes in steps starting at 0, 16 and 32, and the third
  // step also holds the closing quote. Moving the odd byte through all places tries every lane of
  // the first two steps and the first eight of the third; place 37, for example, is lane 5 of the
  // third.
  const std::string id(40, 'e');
  plain.id = id;
  const std::string body = json_dump(plain.to_dict());
  const std::string quoted = "\"" + id + "\"";
  // Needed for the edit below: if the id were not found, `npos` + 1 would wrap to 0 and the
  // fragments would land at the start of the body, testing something else without notice.
  ASSERT_NE(body.find(quoted), std::string::npos);
  // What takes the place of one byte of the id, as JSON text.
  const std::vector<std::string> fragments = {"\\\"", "\\u00e9", "\xc3\xa9", "\x7f", "\x01", "\"", "\\"};
  for (std::size_t at = 0; at < id.size(); ++at) {
    for (const std::string& fragment : fragments) {
      std::string changed = body;
      // The place is looked up in the unchanged body, and the 1 skips the opening quote. A
      // fragment may be longer than the byte it replaces.
      changed.replace(body.find(quoted) + 1 + at, 1, fragment);
      SCOPED_TRACE(changed);
      // Worked out for each body, since the outcome depends on the place as well as the fragment.
      // A lone backslash makes an invalid escape before another e, but in the last place it
      // escapes the closing quote and the string runs on into the next member. Empty means that
      // validated reading threw.
      std::optional<Json> expected;
      try {
        expected = validated(changed);
      } catch (const std::exception&) {
      }
      const std::optional<core::EdgeValues> read = read_edge_body(changed);
      // Stricter than the tables of the other tests: here the reader may decline only what
      // validated reading refuses, because changing a byte of the id leaves nothing to repair.
      ASSERT_EQ(read.has_value(), expected.has_value());
      if (read) {
        EXPECT_EQ(map_of(*read), *expected);
      }
    }
  }
}

// Every body outside the written form is declined, so that validated
// reading repairs or refuses it; none is read differently. Each case is
// made from a body with escapes (read by the SAX reader) and from a plain
// one (read directly).
TEST(EdgeBodyTest, AnyOtherFormIsLeftToValidatedReading) {
  core::MemoryEdge plain("s", "t");
  plain.id = "e";
  plain.relationship.subtype = "co";
  plain.source_cluster_id = "c1";
  for (const Json& written : {written_edge().to_dict(), plain.to_dict()}) {
    // Sets one member, at the top or one map down: "weight.current" is split at its dot into the
    // map and its member. A name that does not exist is added, which is how the unknown member
    // gets in. The type passed decides the token written, so 1 becomes an integer and is refused
    // for a weight, while 3.0 becomes a float and is refused for a count.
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
    // Every remaining member is still readable, so the refusal comes only at the end, when the bit
    // of the removed member is missing from the set of those seen.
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
    // For the map given twice, position 1 is just behind the opening brace, so the short weight
    // map comes first and is read. The full one that follows is refused because the bit for weight
    // is already set.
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
}

// A body as the store writes it, every member given, in the plain form
// read without the SAX reader.
constexpr std::string_view kWritten =
    R"({"id": "e", "source_node": "s", "target_node": "t", )"
    R"("relationship": {"type": "semantic", "subtype": "co", "bidirectional": true}, )"
    R"("weight": {"current": 0.5, "initial": 0.5, "peak": 0.5, "structural": 0.5, "meta": 0.0}, )"
    R"("dynamics": {"created_at": "2026-12-20 08:38:55.667985+00:00", )"
    R"("last_activated": "2026-12-20 08:38:55.667985+00:00", "activation_count": 1, "decay_rate": 0.01, )"
    R"("adaptive_decay_rate": 0.01, "access_consistency": 0.5}, )"
    R"("cross_cluster": false, "source_cluster_id": "c1", "target_cluster_id": null})";

// kWritten with its first `from` replaced by `to`.
std::string written_with(std::string_view from, std::string_view to) {
  // Works on a copy and changes the first match only. A pattern found in both times, such as the
  // clock part, therefore alters `created_at` and leaves `last_activated` valid.
  std::string out(kWritten);
  const auto at = out.find(from);
  // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
  // returns a string. The test goes on, so the check below keeps `replace` from throwing on
  // `npos`.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// What a hand lexer can get wrong: each body is either read to exactly the
// values validated reading gives, or declined; never read otherwise.
TEST(EdgeBodyTest, LexingReadsWhatValidatedReadingReads) {
  struct Case {
    const char* name;
    std::string body;
    // States only whether the body is accepted. The values of an accepted one are not listed, as
    // they are taken from validated reading of the same text.
    bool read;
  };
  // Several numbers straddle the quick path of `read_double`. 1234e-22 is one division by an exact
  // power, while 1234e-23 goes to `from_chars`; 0.9007199254740992 has the integer 2^53, still
  // allowed, and the next one up does not. 1e-400 is out of range for `from_chars`, so the SAX
  // reader decides and takes it as 0. For counts, 9223372036854775807 is the largest signed 64-bit
  // value and one more is refused, while -0 reads as the integer 0. The time 0001-01-01
  // 00:00:00+01:00 falls an hour before the first instant.
  const std::vector<Case> cases = {
      {"written form", std::string(kWritten), true},
      // Strings.
      {"escapes in a string", written_with(R"("co")", R"("a\"b\\c\/d\n\t\r\b\f")"), true},
      {"unicode escape", written_with(R"("id": "e")", R"("id": "\u00e9\u6771")"), true},
      {"surrogate pair", written_with(R"("source_node": "s")", R"("source_node": "\ud83d\ude00")"), true},
      {"raw UTF-8", written_with(R"("c1")", "\"caf\xc3\xa9\""), true},
      {"escaped member name", written_with(R"("peak")", R"("pe\u0061k")"), true},
      {"escaped kind", written_with(R"("semantic")", R"("s\u0065mantic")"), true},
      {"lone surrogate", written_with(R"("co")", R"("\ud83d")"), false},
      {"bad escape", written_with(R"("co")", R"("\q")"), false},
      {"raw control byte", written_with(R"("co")", "\"a\x01\""), false},
      {"invalid UTF-8", written_with(R"("co")", "\"\xc3\x28\""), false},
      {"unterminated string", written_with(R"("co", )", R"("co, )"), false},
      // Whitespace between every token, and none.
      {"spaced", written_with(R"({"id": "e", )", " \r\n{\t\"id\"\n:\r\"e\" \t,\n"), true},
      {"no spaces", written_with(R"(, "weight": {"current": 0.5, )", R"(,"weight":{"current":0.5,)"), true},
      {"a form feed is not a space", written_with(R"("id": "e")", "\"id\":\f\"e\""), false},
      // Members repeated, in another order, missing, unknown.
      {"scalar given twice", written_with(R"("current": 0.5)", R"("current": 0.9, "current": 0.25)"), true},
      {"id given twice", written_with(R"("id": "e")", R"("id": "first", "id": "second")"), true},
      {"cluster then null",
       written_with(R"("target_cluster_id": null)", R"("target_cluster_id": "c2", "target_cluster_id": null)"),
       true},
      {"null subtype", written_with(R"("co")", "null"), true},
      {"members in another order",
       written_with(R"({"id": "e", "source_node": "s", "target_node": "t", )",
                    R"({"target_node": "t", "source_node": "s", "id": "e", )"),
       true},
      {"nested members in another order",
       written_with(R"({"type": "semantic", "subtype": "co", "bidirectional": true})",
                    R"({"bidirectional": true, "subtype": "co", "type": "semantic"})"),
       true},
      {"relationship given twice", written_with(R"("weight": {)", R"("relationship": {}, "weight": {)"), false},
      {"dynamics given twice", written_with(R"("cross_cluster")", R"("dynamics": {}, "cross_cluster")"), false},
      {"a map for a scalar", written_with(R"("id": "e")", R"("id": {})"), false},
      {"a scalar for a map", written_with(R"("cross_cluster")", R"("weight": 0.5, "cross_cluster")"), false},
      {"a weight member among the dynamics", written_with(R"("decay_rate")", R"("current": 0.5, "decay_rate")"),
       false},
      {"a name one byte off", written_with(R"("peak")", R"("peek")"), false},
      {"a name cut short", written_with(R"("structural")", R"("structura")"), false},
      {"null id", written_with(R"("id": "e")", R"("id": null)"), false},
      {"null flag", written_with(R"("cross_cluster": false)", R"("cross_cluster": null)"), false},
      {"flag misspelt", written_with(R"("cross_cluster": false)", R"("cross_cluster": fals)"), false},
      {"flag run on", written_with(R"("cross_cluster": false)", R"("cross_cluster": falsey)"), false},
      // Numbers.
      {"exponent forms", written_with(R"("current": 0.5, "initial": 0.5, "peak": 0.5)",
                                      R"("current": 5E-1, "initial": 0.05e+1, "peak": 25e-2)"),
       true},
      {"exponent without a fraction", written_with(R"("peak": 0.5)", R"("peak": 1e0)"), true},
      {"many digits", written_with(R"("current": 0.5)", R"("current": 0.12345678901234567890123456789)"), true},
      {"seventeen digits", written_with(R"("current": 0.5)", R"("current": 0.30000000000000004)"), true},
      {"two to the 53 and one past",
       written_with(R"("initial": 0.5, "peak": 0.5)", R"("initial": 0.9007199254740992, "peak": 0.9007199254740993)"),
       true},
      {"a halfway mantissa", written_with(R"("peak": 0.5)", R"("peak": 9007199254740993e-16)"), true},
      {"ten to the 22 and 23", written_with(R"("current": 0.5, "initial": 0.5)",
                                            R"("current": 1234e-22, "initial": 1234e-23)"),
       true},
      {"long leading zeros", written_with(R"("current": 0.5)", R"("current": 0.000000000000000000000000001)"), true},
      {"an exponent of many digits", written_with(R"("current": 0.5)", R"("current": 5000000000e-0000000010)"), true},
      {"underflow to zero", written_with(R"("current": 0.5)", R"("current": 1e-400)"), true},
      {"smallest subnormal", written_with(R"("current": 0.5)", R"("current": 5e-324)"), true},
      {"zero in exponent form", written_with(R"("meta": 0.0)", R"("meta": 0e5)"), true},
      {"negative meta", written_with(R"("meta": 0.0)", R"("meta": -0.25)"), true},
      {"negative zero", written_with(R"("meta": 0.0)", R"("meta": -0.0)"), false},
      {"negative zero in exponent form", written_with(R"("meta": 0.0)", R"("meta": -0e0)"), false},
      {"overflow", written_with(R"("current": 0.5)", R"("current": 1e400)"), false},
      {"integer for a float", written_with(R"("current": 0.5)", R"("current": 1)"), false},
      {"huge integer for a float", written_with(R"("current": 0.5)", R"("current": 100000000000000000000000)"),
       false},
      {"float for a count", written_with(R"("activation_count": 1)", R"("activation_count": 1.0)"), false},
      {"count in exponent form", written_with(R"("activation_count": 1)", R"("activation_count": 1e2)"), false},
      {"count of minus zero", written_with(R"("activation_count": 1)", R"("activation_count": -0)"), true},
      {"largest count", written_with(R"("activation_count": 1)", R"("activation_count": 9223372036854775807)"), true},
      {"count past 63 bits", written_with(R"("activation_count": 1)", R"("activation_count": 9223372036854775808)"),
       false},
      {"count past 64 bits", written_with(R"("activation_count": 1)", R"("activation_count": 18446744073709551616)"),
       false},
      {"leading zero", written_with(R"("activation_count": 1)", R"("activation_count": 01)"), false},
      {"a bare point", written_with(R"("current": 0.5)", R"("current": .5)"), false},
      {"a trailing point", written_with(R"("current": 0.5)", R"("current": 1.)"), false},
      {"an empty exponent", written_with(R"("current": 0.5)", R"("current": 5e)"), false},
      {"a plus sign", written_with(R"("current": 0.5)", R"("current": +0.5)"), false},
      // Times.
      {"T form", written_with(R"("created_at": "2026-12-20 08:38:55.667985+00:00")",
                              R"("created_at": "2026-12-20T08:38:55.667985+00:00")"),
       true},
      {"no fraction", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55+00:00")"), true},
      {"short fraction", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55.5+00:00")"), true},
      {"long fraction", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55.6679859999+00:00")"), true},
      {"an offset", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55.667985+02:30")"), true},
      {"a negative offset", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55.667985-05:00")"), true},
      {"Z", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55.667985Z")"), true},
      {"no zone", written_with(R"(08:38:55.667985+00:00")", R"(08:38:55.667985")"), true},
      {"a date alone", written_with(R"("2026-12-20 08:38:55.667985+00:00")", R"("2026-12-20")"), true},
      {"a leap day", written_with(R"(2026-12-20 08:38:55.667985)", R"(2024-02-29 23:59:59.999999)"), true},
      {"a leap day of a 400th year", written_with(R"(2026-12-20 08:38:55)", R"(2000-02-29 00:00:00)"), true},
      {"the first instant", written_with(R"(2026-12-20 08:38:55.667985)", R"(0001-01-01 00:00:00.000000)"), true},
      {"the last instant", written_with(R"(2026-12-20 08:38:55.667985)", R"(9999-12-31 23:59:59.999999)"), true},
      {"before the first instant", written_with(R"(2026-12-20 08:38:55.667985+00:00)", R"(0001-01-01 00:00:00+01:00)"),
       false},
      {"year zero", written_with(R"(2026-12-20 08:38:55)", R"(0000-12-20 08:38:55)"), false},
      {"no leap day", written_with(R"(2026-12-20 08:38:55)", R"(2023-02-29 08:38:55)"), false},
      {"no leap day in a century", written_with(R"(2026-12-20 08:38:55)", R"(1900-02-29 08:38:55)"), false},
      {"day 31 of a short month", written_with(R"(2026-12-20 08:38:55)", R"(2026-04-31 08:38:55)"), false},
      {"month 13", written_with(R"(2026-12-20 08:38:55)", R"(2026-13-20 08:38:55)"), false},
      {"month 0", written_with(R"(2026-12-20 08:38:55)", R"(2026-00-20 08:38:55)"), false},
      {"hour 24", written_with(R"(2026-12-20 08:38:55)", R"(2026-12-20 24:38:55)"), false},
      {"second 60", written_with(R"(2026-12-20 08:38:55)", R"(2026-12-20 08:38:60)"), false},
      {"a letter among the digits", written_with(R"(2026-12-20 08:38:55.667985)", R"(2026-12-20 08:38:55.66798x)"),
       false},
      {"a sign among the digits", written_with(R"(2026-12-20 08:38:55)", R"(2026-12-20 08:-8:55)"), false},
      {"another separator", written_with(R"(2026-12-20 08:38:55)", R"(2026-12-20_08:38:55)"), false},
      {"a space in the fraction's place", written_with(R"(08:38:55.667985+00:00)", R"(08:38:55 667985+00:00)"),
       false},
      // The text around the map.
      {"trailing text", std::string(kWritten) + " x", false},
      {"a second map", std::string(kWritten) + "{}", false},
      {"a closing brace too many", std::string(kWritten) + "}", false},
      {"a comma too many", written_with(R"("c1", )", R"("c1",, )"), false},
      {"a trailing comma", written_with(R"("target_cluster_id": null})", R"("target_cluster_id": null,})"), false},
      {"a missing colon", written_with(R"("id": "e")", R"("id" "e")"), false},
      {"empty", "", false},
      {"blank", " \n", false},
      {"an empty map", "{}", false},
      {"a list", "[" + std::string(kWritten) + "]", false},
      {"a string", "\"e\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::EdgeValues into;
    ASSERT_EQ(read_edge_body(c.body, into), c.read) << c.body;
    if (c.read) {
      // Compared as text and not as JSON values, which is stricter: JSON equality treats 0.0 and
      // -0.0, or 1 and 1.0, as equal, but their dumps differ.
      EXPECT_EQ(json_dump(map_of(into)), json_dump(validated(c.body))) << c.body;
    }
  }
}

// A body cut anywhere is declined, whichever token the cut falls in.
TEST(EdgeBodyTest, EveryCutOfABodyIsDeclined) {
  // The second body has an escape, so cuts behind it are decided by the SAX reader. It lacks most
  // members, but that does not matter because it is never read whole: the sizes stop one short of
  // the full length, and each prefix lacks at least the outer closing brace.
  for (const std::string_view body : {kWritten, std::string_view(R"({"id": "e\u0065", "weight": {"current": 0.5}})")}) {
    for (std::size_t size = 0; size < body.size(); ++size) {
      // The prefix is a view into the longer text, so the byte behind its end is the body's next
      // character and not a terminator. A reader that ran past the end could complete the token,
      // or the whole of `kWritten`, and accept it.
      EXPECT_FALSE(read_edge_body(body.substr(0, size))) << body.substr(0, size);
    }
  }
}

// Times the store writes, across the calendar, read to the instants they
// were written from.
TEST(EdgeBodyTest, WrittenTimesReadToTheirInstants) {
  // Each instant sits where calendar arithmetic tends to slip: the ends of the years 1 to 9999,
  // the leap day of 2000, and the last microsecond of February 2100, which has no leap day. The
  // value -1 is 1969-12-31 23:59:59.999999, so splitting it into seconds and fraction has to round
  // down and not towards zero.
  const std::vector<std::int64_t> micros = {
      0,                   // the epoch
      -62135596800000000,  // 0001-01-01
      253402300799999999,  // 9999-12-31T23:59:59.999999
      951782400000000,     // 2000-02-29
      4107542399999999,    // 2100-02-28T23:59:59.999999
      1709251199000000,    // 2024-02-29T23:59:59
      -1,                  // a microsecond before the epoch
      1765000000000001,
  };
  for (const std::int64_t at : micros) {
    core::MemoryEdge edge("s", "t");
    edge.id = "e";
    // Both fields get the same instant, so this test checks each conversion but cannot notice the
    // two being swapped; the differing times in `written_edge` cover that.
    edge.dynamics.created_at = Timestamp::from_micros(at);
    edge.dynamics.last_activated = Timestamp::from_micros(at);
    const std::string body = json_dump(edge.to_dict());
    SCOPED_TRACE(body);
    auto values = read_edge_body(body);
    ASSERT_TRUE(values);
    // Checked against the number the time was written from and not against validated reading, so
    // an error common to both readings would still be seen.
    EXPECT_EQ(values->dynamics.created_at.micros(), at);
    EXPECT_EQ(values->dynamics.last_activated.micros(), at);
  }
}

}  // namespace
}  // namespace vorna::storage
