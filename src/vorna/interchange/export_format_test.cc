/*
 * Pins the exact bytes that _dumps and digest_header_text produce. ExportStreamReader hashes the
 * header through digest_header_text before the body lines, so a change in key order, spacing or
 * escaping there would make the digest stated in an existing export stop matching.
 */
#include "vorna/interchange/export_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(DumpsTest, CanonicalTextTable) {
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  Json nested = json_parse(R"({"b": {"z": 1, "a": [2, {"y": null, "x": true}]}, "a": false})");
  // Keys compare by code point, so "B" (0x42) precedes "a" (0x61), "a" precedes its extension
  // "aa", and "é" comes last. Floats switch to exponent form between 0.0001 and 0.00001, and the
  // exponent keeps at least two digits.
  const Case cases[] = {
      {"nested keys sorted at every depth", nested, R"({"a":false,"b":{"a":[2,{"x":true,"y":null}],"z":1}})"},
      {"keys by code point", json_parse(R"({"b":1,"a":2,"B":3,"é":4,"aa":5})"), R"({"B":3,"a":2,"aa":5,"b":1,"é":4})"},
      {"named escapes", Json("\b\f\n\r\t\"\\"), R"("\b\f\n\r\t\"\\")"},
      {"other controls lower-case hex", Json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {"DEL, U+2028 and non-ASCII raw", Json("\x7f\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80"),
       "\"\x7f\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80\""},
      {"1.0", Json(1.0), "1.0"},
      {"0.25", Json(0.25), "0.25"},
      {"0.0001", Json(0.0001), "0.0001"},
      {"1e-05", Json(0.00001), "1e-05"},
      {"1e+16", Json(1e16), "1e+16"},
      {"-0.0", Json(-0.0), "-0.0"},
      {"NaN", Json(std::nan("")), "NaN"},
      {"Infinity", Json(std::numeric_limits<double>::infinity()), "Infinity"},
      {"-Infinity", Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {"stored 0.1f widened", Json(static_cast<double>(0.1f)), "0.10000000149011612"},
      {"25-digit integer", json_parse("1234567890123456789012345"), "1234567890123456789012345"},
      {"array without blanks", json_parse("[1, 2.5, \"x\", []]"), R"([1,2.5,"x",[]])"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dumps(c.value), c.expected);
  }
}

TEST(DumpsTest, DigestHeaderBlanksExportedAtInItsSortedPlace) {
  Json header = json_parse(R"({"record":"header","exported_at":"2026-01-02T03:04:05+00:00","node_count":1})");
  EXPECT_EQ(digest_header_text(header), "{\"exported_at\":\"\",\"node_count\":1,\"record\":\"header\"}\n");
  // A header without the member gets an empty one, so both forms hash alike.
  Json without = json_parse(R"({"record":"header"})");
  EXPECT_EQ(digest_header_text(without), "{\"exported_at\":\"\",\"record\":\"header\"}\n");
  // The blanking must work on a copy: the caller's header keeps its real time.
  EXPECT_EQ(header["exported_at"], "2026-01-02T03:04:05+00:00");
}

}  // namespace
}  // namespace vorna
