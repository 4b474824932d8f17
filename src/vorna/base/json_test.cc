/*
 * Pins the exact text, value or exception that the JSON reader, writer, Python-style repr and
 * number conversions give. Many tests are tables: a loop runs each row and SCOPED_TRACE names the
 * row in a failure. Values usually come from json_parse, so a fault in the reader can also show up
 * in writer tests; binary values and invalid UTF-8 are built directly as Json instead. Float text
 * is checked first against literal rows and then, over several hundred thousand doubles, against a
 * second layout routine built on std::to_chars. The tests share no state and can run in any order.
 */
#include "vorna/base/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Both views point at string literals, which live for the whole program, so rows can be copied or
// kept freely. A row built from a temporary std::string would dangle.
struct RoundTrip {
  std::string_view text;      // input to json_parse
  std::string_view expected;  // json_dump of the result, default format
};

// One row exercises reader and writer together, and the two texts differ where several spellings
// share one written form. "-0" is an integer, which has no negative zero, so it comes back as "0";
// "-0.0" is a float and keeps its sign.
TEST(JsonTest, ReadsAndWritesThePythonForms) {
  constexpr RoundTrip kCases[] = {
      {"null", "null"},
      {"true", "true"},
      {"[false]", "[false]"},
      {"0", "0"},
      {"-0", "0"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},  // largest unsigned 64-bit
      {"-9223372036854775808", "-9223372036854775808"},  // smallest signed 64-bit
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"1e-9", "1e-09"},
      {"1E16", "1e+16"},
      {"1e15", "1000000000000000.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.5e20", "1.5e+20"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"1e400", "Infinity"},  // beyond the double range, as float() reads it
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"[-Infinity, NaN]", "[-Infinity, NaN]"},
      {"{\"a\":1,\"b\":[1.5,\"x\"]}", "{\"a\": 1, \"b\": [1.5, \"x\"]}"},
      {" \t\r\n[ ]\n", "[]"},
      {"{}", "{}"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"\\u00e9\\ud83d\\ude00\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\\u00e9\\ud83d\\ude00\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u0001\\u001f\\u007f\"", "\"\\u0001\\u001f\\u007f\""},
      {"\"\\u2028\\u200b\"", "\"\\u2028\\u200b\""},
      {"\"\\ud800x\"", "\"\\ufffdx\""},  // a lone surrogate has no UTF-8 form
      // Member order is kept; a repeated key keeps its first place and its last value.
      {"{\"b\": 1, \"a\": 2, \"b\": 3}", "{\"b\": 3, \"a\": 2}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_dump(json_parse(c.text)), c.expected);
  }
}

// The second and third numbers lie just outside the range: one below the smallest signed and one
// above the largest unsigned 64-bit integer. The last ends in a 1 that any detour through a double
// would lose.
TEST(JsonTest, KeepsIntegersBeyondSixtyFourBitsDigitForDigit) {
  for (std::string_view digits :
       {"12345678901234567890123", "-9223372036854775809", "18446744073709551616",
        "100000000000000000000000000000000000000000000000000000000000000000001"}) {
    SCOPED_TRACE(digits);
    Json value = json_parse(digits);
    EXPECT_EQ(json_big_integer(value), digits);
    EXPECT_EQ(json_dump(value), digits);
    EXPECT_EQ(python_repr(value), digits);
    // A big integer must also survive as an object member, where the writer reaches it by
    // recursion or iteration rather than as the top-level value.
    Json inside = json_parse("{\"id\": " + std::string(digits) + "}");
    EXPECT_EQ(json_dump(inside), "{\"id\": " + std::string(digits) + "}");
  }
  EXPECT_EQ(json_big_integer(json_parse("12")), "");
  // A JSON string made only of digits stays a string. Without this rule text such as a long
  // identifier would lose its quotes when written back.
  EXPECT_EQ(json_big_integer(json_parse("\"12345678901234567890123\"")), "");
}

// The spelling decides the kind, not the value: "3" is an integer, while "3.0" and "3e0" are
// floats although all three are equal.
TEST(JsonTest, ReadsNumbersWithTheirKind) {
  EXPECT_TRUE(json_parse("3").is_number_integer());
  EXPECT_EQ(json_parse("3").get<int>(), 3);
  EXPECT_EQ(json_parse("-3").get<std::int64_t>(), -3);
  EXPECT_TRUE(json_parse("3.0").is_number_float());
  EXPECT_TRUE(json_parse("3e0").is_number_float());
  // NaN compares unequal to itself and -0.0 compares equal to 0.0, so these two need isnan and
  // signbit; EXPECT_EQ would fail on the first and miss a lost sign on the second.
  EXPECT_TRUE(std::isnan(json_parse("NaN").get<double>()));
  EXPECT_TRUE(std::signbit(json_parse("-0.0").get<double>()));
  EXPECT_EQ(json_parse("0.1").get<double>(), 0.1);
  // This is the smallest normal double. The comparison is exact, so a reader that is off by one
  // unit in the last place fails here.
  EXPECT_EQ(json_parse("2.2250738585072014e-308").get<double>(), 2.2250738585072014e-308);
}

TEST(JsonTest, WritesIndentedAsPythonDoes) {
  // The empty containers matter here: they stay "{}" and "[]" on one line at any depth, while a
  // filled one puts each member on its own line.
  Json value = json_parse(
      "{\"a\": [1, 2.0, {}], \"b\": {}, \"c\": [], \"d\": {\"x\": null, \"\xC3\xA9\": \"\xC3\xA9\"}}");
  EXPECT_EQ(json_dump_pretty(value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": null,\n"
            "    \"\\u00e9\": \"\\u00e9\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json_dump_pretty(Json::array()), "[]");
  EXPECT_EQ(json_dump_pretty(Json(1.0)), "1.0");

  // Zero is a real indent, not "off": every element still gets its own line, only with no leading
  // spaces. Only a negative indent gives the one-line form.
  JsonFormat zero;
  zero.indent = 0;
  EXPECT_EQ(json_dump(json_parse("[1, [2]]"), zero), "[\n1,\n[\n2\n]\n]");
}

TEST(JsonTest, EachWriterModeProducesItsOwnText) {
  // The text mixes a two-byte character, one past the BMP, a raw DEL byte and an escaped U+0001.
  // U+0001 is escaped in every mode because JSON strings may not hold it raw; DEL is escaped only
  // with ensure_ascii. The keys are deliberately out of order, so sorting is visible.
  Json value = json_parse("{\"b\": [1, \"\xC3\xA9\xF0\x9F\x98\x80\x7F\\u0001\"], \"a\": 2, \"\xC3\xA9\": 3, \"B\": 4}");
  struct Case {
    const char* name;
    // Filled by position in the table: indent, python_separators, ensure_ascii, sort_keys,
    // allow_nan. The last four are all bool, so reordering the fields of JsonFormat would still
    // compile here and change what each row means.
    JsonFormat format;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"default", {}, "{\"b\": [1, \"\\u00e9\\ud83d\\ude00\\u007f\\u0001\"], \"a\": 2, \"\\u00e9\": 3, \"B\": 4}"},
      {"tight", {-1, false, true, false, true},
       "{\"b\":[1,\"\\u00e9\\ud83d\\ude00\\u007f\\u0001\"],\"a\":2,\"\\u00e9\":3,\"B\":4}"},
      // Sorted by code point: upper case before lower case, non-ASCII last.
      {"sorted raw UTF-8", {-1, false, false, true, true},
       "{\"B\":4,\"a\":2,\"b\":[1,\"\xC3\xA9\xF0\x9F\x98\x80\x7F\\u0001\"],\"\xC3\xA9\":3}"},
      {"indented tight", {1, false, true, true, true},
       "{\n \"B\":4,\n \"a\":2,\n \"b\":[\n  1,\n  \"\\u00e9\\ud83d\\ude00\\u007f\\u0001\"\n ],\n \"\\u00e9\":3\n}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_dump(value, c.format), c.expected);
  }
}

TEST(JsonTest, WritesInvalidUtf8AsReplacementCharacters) {
  // 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that the end of the text cuts
  // off; each becomes one U+FFFD. The literal is split because "b" is a hex digit and would
  // otherwise join the \xFF escape. json_parse refuses such bytes, so the value is made from a
  // std::string.
  Json value = std::string("a\xFF" "b\xC3");
  EXPECT_EQ(json_dump(value), "\"a\\ufffdb\\ufffd\"");
  JsonFormat raw;
  raw.ensure_ascii = false;
  // EF BF BD is U+FFFD in UTF-8, so the repair of bad bytes happens in raw mode too, not only when
  // escaping.
  EXPECT_EQ(json_dump(value, raw), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonTest, RefusesNonFiniteNumbersWhenAsked) {
  JsonFormat strict;
  strict.allow_nan = false;
  EXPECT_EQ(json_dump(Json(1.5), strict), "1.5");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // The bad number sits inside an array, which shows that the setting also holds for nested
    // values.
    EXPECT_THROW(json_dump(Json::array({1, bad}), strict), JsonError);
  }
}

TEST(JsonTest, RefusesValuesWithoutJsonText) {
  Json bytes = Json::binary({1, 2, 3});
  EXPECT_THROW(json_dump(bytes), JsonError);
  // The payload is a digit, yet json_big_integer answers with empty text: digits inside a binary
  // value do not by themselves make it a big integer.
  Json bytes_with_subtype = Json::binary({'1'}, 7);
  EXPECT_THROW(json_dump(bytes_with_subtype), JsonError);
  EXPECT_EQ(json_big_integer(bytes_with_subtype), "");
}

TEST(JsonTest, MalformedTextIsRefusedWithThePosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Lines and columns count from 1, char from 0. For "tru" on the second line, the t is char 9 and
  // the line starts at char 2, so the column is 9 - 2 + 1 = 8. An unterminated string is reported
  // at its opening quote, a bad escape at its backslash and a control character at itself. In the
  // row with two accented letters the x is char 6 but byte 8. "01" and "1." read one valid digit
  // first, so what follows counts as extra data.
  const Case kCases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\n  \"a\": tru\n}", "Expecting value: line 2 column 8 (char 9)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"+1", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[\"a\\", "Unterminated string starting at: line 1 column 2 (char 1)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: 'x': line 1 column 2 (char 1)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      // Positions count characters, not bytes.
      {"[\"\xC3\xA9\xC3\xA9\" x]", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"\"a\xFF\"", "Invalid UTF-8 sequence: line 1 column 3 (char 2)"},
      {"\"\xED\xA0\x80\"", "Invalid UTF-8 sequence: line 1 column 2 (char 1)"},  // encoded surrogate
      {"\"\xC0\xAF\"", "Invalid UTF-8 sequence: line 1 column 2 (char 1)"},      // overlong
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM: line 1 column 1 (char 0)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      json_parse(c.text);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without leaving the
      // test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const JsonError& e) {
      // The whole message is compared, so a changed wording or a shifted position both fail.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(JsonTest, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
  // Exactly 512 levels must pass through both the reader and the writer; 513 is the first depth
  // refused.
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(json_dump(json_parse(ok)), ok);
  // The two long inputs are never closed, so the depth error has to come before the end of the
  // text is reached, otherwise the message would be a different one. Objects count toward the
  // limit just as arrays do.
  for (std::string deep : {std::string(513, '[') + std::string(513, ']'),
                           std::string(100000, '['), [] {
                             std::string s;
                             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                             return s;
                           }()}) {
    // Traces the size rather than the text, which is up to 500000 characters long.
    SCOPED_TRACE(deep.size());
    try {
      json_parse(deep);
      ADD_FAILURE() << "no error";
    } catch (const JsonError& e) {
      EXPECT_NE(std::string(e.what()).find("Maximum nesting depth exceeded"), std::string::npos);
    }
  }
}

TEST(JsonTest, LargeObjectsKeepOrderAndLastDuplicate) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The repeated values differ from the first ones, so an update that got lost shows. k0 is given
  // -1 because -0 would read as 0, the value it already has.
  text += "\"k3\": -3, \"k70\": -70, \"k0\": -1}";
  Json value = json_parse(text);
  // Stops the test on a wrong count. The lookups below use operator[] on a non-const value, which
  // would add a missing key as null.
  ASSERT_EQ(value.size(), 100u);
  EXPECT_EQ(value.begin().key(), "k0");
  EXPECT_EQ(value["k0"], -1);
  EXPECT_EQ(value["k3"], -3);
  EXPECT_EQ(value["k70"], -70);
  EXPECT_EQ(value["k99"], 99);
}

// Objects of every size around the point where repeats stop being looked
// for as the members come, with keys given once, twice and three times:
// each key stays where it first came and takes its last value.
TEST(JsonTest, RepeatedKeysKeepTheirFirstPlaceAndLastValueAtEverySize) {
  struct Case {
    const char* name;
    int members;
    std::vector<int> repeats;  // the key numbers given again, in that order, after all the others
  };
  const Case kCases[] = {
      {"no repeat, small", 5, {}},
      {"no repeat, large", 40, {}},
      {"small, one repeat", 5, {2}},
      {"sixteen, the first again", 16, {0}},
      {"seventeen, the first again", 17, {0}},
      {"large, repeats early and late", 40, {0, 39, 15, 16, 0}},
      {"large, one key three times more", 33, {7, 7, 7}},
      {"fifteen, repeats found as they come", 15, {14, 3, 14}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = "{";
    std::vector<std::string> expected_keys;
    std::vector<int> expected_values;
    int value = 0;
    for (int i = 0; i < c.members; ++i) {
      // Keys out of order, so that sorting them would show.
      const std::string key = "k" + std::to_string((i * 7) % c.members) + "-" + std::to_string(i);
      text += (i > 0 ? ", \"" : "\"") + key + "\": " + std::to_string(value);
      expected_keys.push_back(key);
      expected_values.push_back(value++);
    }
    for (int again : c.repeats) {
      const std::string& key = expected_keys[static_cast<std::size_t>(again)];
      text += ", \"" + key + "\": {\"v\": " + std::to_string(value) + "}";
      // A negative entry means that the key's last value is an object {"v": n}, stored here as -n.
      // With 33 members and key 7 repeated three times, the repeats carry 33, 34 and 35 and the
      // entry ends as -35. This works because value is at least the member count by now, so n is
      // never 0.
      expected_values[static_cast<std::size_t>(again)] = -value++;
    }
    text += "}";
    const Json parsed = json_parse(text);
    // Must stop the test on a mismatch, because the loop below indexes the expected vectors by the
    // position in the parsed object.
    ASSERT_EQ(parsed.size(), expected_keys.size());
    std::size_t at = 0;
    for (const auto& [key, got] : parsed.items()) {
      EXPECT_EQ(key, expected_keys[at]);
      const int want = expected_values[at];
      if (want < 0) {
        EXPECT_EQ(got, Json({{"v", -want}})) << key;
      } else {
        EXPECT_EQ(got, want) << key;
      }
      ++at;
    }
  }
}

// Here non-finite values use repr's spelling, "nan" and "inf", not the JSON tokens NaN and
// Infinity. 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself is already
// ...992 when the function sees it; with exponent 15 it is still written positionally.
TEST(PythonFloatReprTest, FloatTextIsTheShortestRoundTripAsReprWritesIt) {
  struct Case {
    double value;
    std::string_view expected;
  };
  const Case kCases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1e-9, "1e-09"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {0.00012, "0.00012"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1.5e20, "1.5e+20"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {9007199254740993.0, "9007199254740992.0"},
      {123456789.123, "123456789.123"},
      {-1.25e-7, "-1.25e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(python_float_repr(c.value), c.expected);
  }
}

// Python's repr of a finite double from the standard library's shortest
// scientific text, laid out positionally for exponents -4 to 15.
std::string repr_from_scientific(double value) {
  // Takes finite values only: the text for NaN or infinity has no "e", which the digit loop below
  // needs to stop. to_chars writes no terminating null, so the end pointer marks where the
  // exponent stops.
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  std::string out;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The significant digits without sign or point: 1.5e+20 gives "15" with exponent 20.
  std::string digits;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  const int exponent = std::stoi(std::string(p + 1, end));
  // 1e15 is still positional and 1e16 is not; 0.0001 is positional and 0.00001 is not.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    // The exponent gets at least two digits: 9 becomes "09", while 100 stays as it is.
    const int a = std::abs(exponent);
    out += std::string(exponent < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
  } else if (exponent < 0) {
    // For 0.00012 the exponent is -4 and the digits are "12", so three zeros go between the point
    // and the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // How many digits stand before the point. 123456789.123 has exponent 8, so nine digits come
    // first and "123" follows. 1e15 has one digit and needs sixteen, so fifteen zeros and ".0" are
    // added.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

TEST(PythonFloatReprTest, WritesWhatTheShortestScientificTextGivesOnManyValues) {
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::epsilon()};
  // Powers of two (a narrower interval below), powers of ten and their
  // neighbours, and the edges where the layout changes.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  // 1e-323 is the smallest power of ten that does not round to zero as a double, and 1e308 the
  // largest that is finite.
  for (int e = -323; e <= 308; ++e) {
    const double ten = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    values.insert(values.end(), {ten, std::nextafter(ten, 0.0), std::nextafter(ten, INFINITY), -ten});
  }
  // Walks 64 adjacent doubles to each side of every edge, so an off-by-one in choosing the layout
  // cannot hide between samples.
  for (double edge : {1e-5, 1e-4, 1e15, 1e16, 1e17, 9007199254740992.0}) {
    double below = edge;
    double above = edge;
    for (int step = 0; step < 64; ++step) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, INFINITY);
      values.insert(values.end(), {below, above});
    }
  }
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261229);
  // The shift spreads the integers over all magnitudes: a shift of 0 keeps all 64 bits and may
  // give a negative number, a shift of 63 leaves only 0 or 1.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(static_cast<std::int64_t>(random() >> (i % 64))));
  // Single-precision values widened, as the stored vectors are written,
  // and doubles of every bit pattern.
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < 200000; ++i) values.push_back(static_cast<double>(unit(random)));
  for (int i = 0; i < 100000; ++i) {
    const auto bits = static_cast<std::uint32_t>(random());
    values.push_back(static_cast<double>(std::bit_cast<float>(bits)));
  }
  for (int i = 0; i < 300000; ++i) values.push_back(std::bit_cast<double>(static_cast<std::uint64_t>(random())));

  std::size_t checked = 0;
  for (double value : values) {
    // Random bit patterns include NaN and infinities, which neither write_finite_float_repr nor
    // repr_from_scientific takes.
    if (!std::isfinite(value)) continue;
    // Exactly the promised room and no more. The string is built from the start and the returned
    // end, so no terminating null is needed.
    char text[FLOAT_REPR_MAX];
    const std::string written(text, write_finite_float_repr(text, value));
    const std::string expected = repr_from_scientific(value);
    ++checked;
    // Ends the test at the first difference, since one fault could otherwise print many thousands
    // of failures.
    ASSERT_EQ(written, expected);
    double back = 0;
    std::from_chars(written.data(), written.data() + written.size(), back);
    // Compares the bytes because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << written;
  }
  // Guards against a loop that skips nearly everything and passes. Only about 1 in 256 of the
  // float patterns and 1 in 2048 of the double patterns are non-finite, so the count normally
  // stays well above this.
  EXPECT_GT(checked, 500000u);
}

TEST(PythonReprTest, ValuesAreWrittenAsReprWritesThem) {
  struct Case {
    std::string_view json;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"null", "None"},
      {"[true, false]", "[True, False]"},
      {"[1, 2.0, NaN, -Infinity]", "[1, 2.0, nan, -inf]"},
      {"{\"a\": {\"b\": []}, \"c\": {}}", "{'a': {'b': []}, 'c': {}}"},
      {"\"it's\"", "\"it's\""},
      {"\"a\\\"b'c\"", "'a\"b\\'c'"},
      {"\"back\\\\slash\\ttab\\nline\"", "'back\\\\slash\\ttab\\nline'"},
      // Printable characters stay; the rest are escaped by their size.
      {"\"\\u0000\\u007f\\u00a0\\u200b\\ud83d\\ude00\\udb40\\udc01 \\u00e9\\u0378\"",
       "'\\x00\\x7f\\xa0\\u200b\xF0\x9F\x98\x80\\U000e0001 \xC3\xA9\\u0378'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(python_repr(json_parse(c.json)), c.expected);
  }
  // Binary data, which json_dump refuses, has a repr as a bytes literal. It follows the same
  // quoting rule: the payload holds a single quote, so double quotes surround it.
  EXPECT_EQ(python_repr(Json::binary({'a', 0, '\''})), "b\"a\\x00'\"");
}


TEST(JsonTruthyTest, FollowsPythonsTruthTest) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Containers and text are judged by being empty, not by their contents, so [0] and a lone space
  // are true. NaN is true because it is not equal to zero.
  constexpr Case kCases[] = {
      {"null", false}, {"false", false}, {"0", false},    {"0.0", false},  {"\"\"", false},
      {"[]", false},   {"{}", false},    {"true", true},  {"-1", true},    {"NaN", true},
      {"\" \"", true}, {"[0]", true},    {"{\"a\": null}", true}, {"123456789012345678901234567890", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vorna::json_truthy(vorna::json_parse(c.text)), c.expected);
  }
}

TEST(JsonToIntTest, ConvertsAsPythonsIntDoes) {
  EXPECT_EQ(json_to_int(Json(7)), 7);
  EXPECT_EQ(json_to_int(Json(7.9)), 7);
  // Cut toward zero; rounding down would give -8.
  EXPECT_EQ(json_to_int(Json(-7.9)), -7);
  EXPECT_EQ(json_to_int(Json(true)), 1);
  EXPECT_EQ(json_to_int(Json(" 3 ")), 3);
  try {
    json_to_int(Json("seven"));
    // FAIL leaves the test when no exception came, so a missing error cannot pass unnoticed.
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'seven'");
  }
  // The exception type tells the two failures apart: WrongTypeError for a kind that has no integer
  // reading, InvalidValueError for an accepted kind with an unusable value, such as infinity.
  EXPECT_THROW(json_to_int(Json(nullptr)), WrongTypeError);
  EXPECT_THROW(json_to_int(Json::array()), WrongTypeError);
  EXPECT_THROW(json_to_int(Json(std::numeric_limits<double>::infinity())), InvalidValueError);
}

TEST(JsonToFloatTest, ConvertsAsPythonsFloatDoes) {
  EXPECT_EQ(json_to_float(Json(0.62)), 0.62);
  EXPECT_EQ(json_to_float(Json(2)), 2.0);
  EXPECT_EQ(json_to_float(Json(false)), 0.0);
  EXPECT_EQ(json_to_float(Json(" 0.8 ")), 0.8);
  // The integer has 30 digits and is converted to the nearest double, so the digits past the
  // seventeenth are rounded away.
  EXPECT_EQ(json_to_float(json_parse("123456789012345678901234567890")), 1.2345678901234568e29);
  try {
    json_to_float(Json("high"));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'high'");
  }
  EXPECT_THROW(json_to_float(Json(nullptr)), WrongTypeError);
  EXPECT_THROW(json_to_float(Json::object()), WrongTypeError);
}

TEST(PySliceStopTest, CountsNegativeStopsFromTheEnd) {
  EXPECT_EQ(py_slice_stop(3, 5), 3u);
  EXPECT_EQ(py_slice_stop(9, 5), 5u);
  EXPECT_EQ(py_slice_stop(0, 5), 0u);
  // All but the last two of five items leaves three. A stop of -5 or lower leaves none instead of
  // wrapping around in the unsigned result.
  EXPECT_EQ(py_slice_stop(-2, 5), 3u);
  EXPECT_EQ(py_slice_stop(-5, 5), 0u);
  EXPECT_EQ(py_slice_stop(-10, 5), 0u);
  // The magnitude of INT64_MIN does not fit in int64_t, so a plain negation of the stop would
  // overflow; this row keeps that case covered.
  EXPECT_EQ(py_slice_stop(INT64_MIN, 5), 0u);
}

}  // namespace
}  // namespace vorna
