/*
 * Runs the manifest functions against literal inputs and small files in a temporary directory.
 * Refusals are compared by their full UpdateError text through error_of, so a reworded message in
 * the implementation needs the same change here. Table cases run in a loop under SCOPED_TRACE,
 * which names the failing row. The tests for version selection and file checks fill their
 * OrderedMap by hand, so they do not depend on parse_checksums.
 */
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/text.h"
#include "vorna/update/update.h"

namespace vorna::update {
namespace {

namespace fs = std::filesystem;

const std::string D1 = std::string(64, 'a');
// Differs from D1 yet is still 64 hex digits, so a test can tell which digest was kept.
const std::string D2 = std::string(63, 'b') + "c";

// Only UpdateError is caught; another exception escapes and fails the test. "(no error)" makes a
// missing refusal show up as a text mismatch.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ParseChecksumsTest, ReadsLinesCommentsAndRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> items;  // when it parses
    std::string error;                                       // when it does not
  };
  const std::string F = "vorna-1.2.0-1-debian12-x86_64.vpkg";
  // The trailing remark is refused because digest, name, "#" and "latest" make four fields where
  // two are required. The 63 and 65 character rows sit on either side of the required length; the
  // row ending in "g" has the right length but a non-hex character.
  const Case cases[] = {
      {"empty", "", {}, "checksum manifest is empty"},
      {"only blanks and comments", "\n  \n# one\n   # two\n", {}, "checksum manifest is empty"},
      {"two entries, CRLF", D1 + "  " + F + "\r\n" + D2 + "\tb.vpkg\r\n", {{F, D1}, {"b.vpkg", D2}}, ""},
      {"indented comment", "   # note\n" + D1 + " " + F + "\n", {{F, D1}}, ""},
      {"trailing remark", D1 + " " + F + " # latest\n", {},
       "malformed checksum line 1: '" + D1 + " " + F + " # latest'"},
      {"line 5 after four comments", "#a\n#b\n#c\n#d\n" + D1 + "\n", {}, "malformed checksum line 5: '" + D1 + "'"},
      {"upper-case digest", std::string(64, 'A') + " " + F, {{F, D1}}, ""},
      {"63 characters", std::string(63, 'a') + " " + F, {}, "malformed sha256 on line 1: '" + std::string(63, 'a') + " " + F + "'"},
      {"65 characters", std::string(65, 'a') + " " + F, {}, "malformed sha256 on line 1: '" + std::string(65, 'a') + " " + F + "'"},
      {"a g", std::string(63, 'a') + "g " + F, {}, "malformed sha256 on line 1: '" + std::string(63, 'a') + "g " + F + "'"},
      {"duplicate name: last digest, first place", D1 + " " + F + "\n" + D2 + " x.vpkg\n" + D2 + " " + F,
       {{F, D2}, {"x.vpkg", D2}}, ""},
      {"U+2028 breaks a line", D1 + " " + F + "\u2028" + D2 + " x.vpkg", {{F, D1}, {"x.vpkg", D2}}, ""},
      {"tab in the quoted line", "\t" + D1 + "\n", {}, "malformed checksum line 1: '\\t" + D1 + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty error selects the refusal check, so a row fills either items or error.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { parse_checksums(c.text); }), c.error);
      continue;
    }
    EXPECT_EQ(parse_checksums(c.text).items(), c.items);
  }
}

TEST(ParsePackageFilenameTest, FiveFieldsAndTheExactExtension) {
  EXPECT_EQ(parse_package_filename("Vorna_Quill-1.4.0-1-debian12-x86_64.vpkg"),
            (std::pair<std::string, std::string>{"vorna-quill", "1.4.0"}));
  // The sixth field is accepted; the dot in the name and the "rc1" in the version come back
  // unchanged.
  EXPECT_EQ(parse_package_filename("a.b-2.0rc1-1-x-y-z.vpkg"), (std::pair<std::string, std::string>{"a.b", "2.0rc1"}));
  EXPECT_EQ(error_of([] { parse_package_filename("Vorna_Quill-1.4.0-1-debian12.vpkg"); }),
            "malformed release package file name (fewer than five fields): 'Vorna_Quill-1.4.0-1-debian12.vpkg'");
  EXPECT_EQ(error_of([] { parse_package_filename("Vorna_Quill-1.4.0-1-debian12-x86_64.VPKG"); }),
            "not a release package file name (.vpkg package expected): 'Vorna_Quill-1.4.0-1-debian12-x86_64.VPKG'");
  // This name has too few fields as well, but the extension is checked first, so that message
  // wins.
  EXPECT_EQ(error_of([] { parse_package_filename("vorna-1.4.0.tar.gz"); }),
            "not a release package file name (.vpkg package expected): 'vorna-1.4.0.tar.gz'");
}

TEST(CompareVersionsTest, NumericPieceByPiece) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Only a lower-case v is skipped, so "V1" has no leading digits, becomes "" and ranks below "1".
  // The 30-digit rows would overflow a 64-bit integer.
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.2", "1.2.0", 0},
      {"v1.2", "1.2", 0},
      {"vv1.2", "1.2", 0},
      {"1.02", "1.2", 0},
      {"2.0rc1", "2.0", 0},
      {"1.2.post3", "1.2", 0},
      {"", "0", 0},
      {"V1", "1", -1},
      {" 1.3 ", "1.2", 1},
      {"1..2", "1.0.2", 0},
      {"123456789012345678901234567890", "123456789012345678901234567889", 1},
      {"1.123456789012345678901234567890", "1.99999999999999999999", 1},
      {"000000000000000000000000000001", "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.result);
    // Swapping the arguments must negate the result, and equal versions must stay 0 both ways.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.result);
  }
  // Zero is the empty digit text.
  EXPECT_EQ(_version_key("2.0rc1"), (std::vector<std::string>{"2", ""}));
  EXPECT_EQ(_version_key(""), (std::vector<std::string>{""}));
  EXPECT_EQ(_version_key("v01..x3"), (std::vector<std::string>{"1", "", ""}));
}

TEST(LatestVersionsTest, KeepsTheEarlierOfEqualVersionsAndFailsOnTheFirstStranger) {
  // Only the names and their order matter here, so the entries share one digest.
  auto manifest = [](std::vector<std::string> names) {
    OrderedMap m;
    for (const auto& n : names) m.set(n, D1);
    return m;
  };
  const std::string p = "-1-debian12-x86_64.vpkg";
  EXPECT_EQ(latest_versions(manifest({"vorna-1.2" + p, "vorna-1.2.0" + p})).items(),
            (std::vector<OrderedMap::Item>{{"vorna", "1.2"}}));
  // "vorna" moves from 1.2.0 to 1.3 to 1.10, and 1.9 is then too small. It stays ahead of
  // "vorna-quill" because updating a key does not move it.
  EXPECT_EQ(latest_versions(manifest({"vorna-1.2.0" + p, "vorna_quill-1.0" + p, "vorna-1.3" + p, "vorna-1.10" + p,
                                      "vorna-1.9" + p}))
                .items(),
            (std::vector<OrderedMap::Item>{{"vorna", "1.10"}, {"vorna-quill", "1.0"}}));
  EXPECT_EQ(error_of([&] { latest_versions(manifest({"vorna-1.2" + p, "vorna-1.2.tar.gz", "x.zip"})); }),
            "not a release package file name (.vpkg package expected): 'vorna-1.2.tar.gz'");
}

TEST(VerifyPackagesTest, ChecksByFinalNameInOrderAndStopsAtTheFirstFailure) {
  testing::TempDir dir;
  const std::string good_name = "vorna-2.0.0-1-debian12-x86_64.vpkg";
  testing::write_file(dir / good_name, "good bytes");
  testing::write_file(dir / "bad.vpkg", "bad bytes");
  testing::write_file(dir / "unlisted.vpkg", "x");
  OrderedMap manifest;
  manifest.set(good_name, sha256_hex("good bytes"));
  manifest.set("bad.vpkg", D1);
  // The lookup uses the file name without its directory, so this key does not match and
  // unlisted.vpkg is refused although its digest is right.
  manifest.set("sub/unlisted.vpkg", sha256_hex("x"));
  EXPECT_NO_THROW(verify_packages({dir / good_name}, manifest));
  EXPECT_NO_THROW(verify_packages({}, manifest));
  // The good file passes, bad.vpkg throws, and the unlisted one is not reached; the next check
  // swaps the two failing files to show that list order decides the message.
  EXPECT_EQ(error_of([&] { verify_packages({dir / good_name, dir / "bad.vpkg", dir / "unlisted.vpkg"}, manifest); }),
            "checksum mismatch for bad.vpkg: the release manifest says " + D1 + " but the downloaded file is " +
                sha256_hex("bad bytes"));
  EXPECT_EQ(error_of([&] { verify_packages({dir / "unlisted.vpkg", dir / "bad.vpkg"}, manifest); }),
            "unlisted.vpkg is not in the release manifest; refusing to install it");
  // The file does not exist either, yet the message is about the manifest, because the lookup
  // comes before the file is opened.
  EXPECT_EQ(error_of([&] { verify_packages({dir / "missing.vpkg"}, OrderedMap(manifest)); }),
            "missing.vpkg is not in the release manifest; refusing to install it");
}

}  // namespace
}  // namespace vorna::update
