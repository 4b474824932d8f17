/*
 * Runs the update check against a local release host and pins its exit codes, its JSON and text
 * output, and the error line of every arranged failure. The fixture points the base URL at the
 * host, records an installed engine and publishes a manifest; a test then alters the host or the
 * seams and calls check(). The output streams keep their text between calls, so a test that checks
 * twice clears them in between. The last suite needs no host and feeds text straight to
 * changelog_slice.
 */
#include <gtest/gtest.h>

#include "update_test_support.h"
#include "vorna/base/text.h"

namespace vorna::update {
namespace {

using testing_support::ReleaseHost;
using testing_support::TestSeams;

const std::string A = std::string(64, 'a');
const std::string B = std::string(64, 'b');
const std::string PLAT = "-1-debian12-x86_64.vpkg";

std::string manifest_of(const std::vector<std::string>& names) {
  std::string text = "# release manifest\n";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i % 2 ? B : A) + "  " + names[i] + "\n";
  return text;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // FailuresEndInOneErrorLine calls this again before each case, so it has to put back whatever a
  // case changes in the manifest, its signature or the engine record.
  void SetUp() override {
    _env.set(ENV_BASE_URL, host.base_url());
    t.installed("vorna", "1.1.0");
    host.publish(manifest_of({"vorna-1.3.0" + PLAT, "vorna_quill-1.4.0" + PLAT}));
  }
  int check(bool json) {
    UpdateArgs args;
    args.check = true;
    args.json = json;
    return run_check(args, t.seams);
  }

  // t is built from dir and host, so both must be declared above it; _env comes first and is
  // therefore destroyed last.
  ScopedEnv _env;
  testing::TempDir dir;
  ReleaseHost host;
  TestSeams t{dir, host};
};

TEST_F(UpdateCheckTest, BaseUrlForms) {
  // Unset and empty both give the default. Otherwise a slash is added only where the value lacks
  // one, and blanks are not trimmed: in the last case the slash lands after the trailing blank.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(DEFAULT_BASE_URL)},
      {"", std::string(DEFAULT_BASE_URL)},
      {"http://127.0.0.1:9/rel", "http://127.0.0.1:9/rel/"},
      {"http://127.0.0.1:9/rel/", "http://127.0.0.1:9/rel/"},
      {" http://x ", " http://x /"},
  };
  EXPECT_TRUE(ends_with(DEFAULT_BASE_URL, "/"));
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env(ENV_BASE_URL, value);
    EXPECT_EQ(_base_url(), expected);
  }
}

TEST_F(UpdateCheckTest, JsonReportIsSortedAndFetchesNoChangelog) {
  host.publish_changelog("## 1.3.0\n- new\n");
  EXPECT_EQ(check(true), EXIT_UPDATE_AVAILABLE);
  // The whole text is compared, so key order and indentation count. A sibling that is not
  // installed shows as null, and vorna_quill in the file name is reported as vorna-quill.
  EXPECT_EQ(t.out.str(),
            "{\n"
            "  \"checked_url\": \"" + host.base_url() + "CHECKSUMS.txt\",\n"
            "  \"installed\": {\n"
            "    \"vorna\": \"1.1.0\",\n"
            "    \"vorna-quill\": null\n"
            "  },\n"
            "  \"latest\": {\n"
            "    \"vorna\": \"1.3.0\",\n"
            "    \"vorna-quill\": \"1.4.0\"\n"
            "  },\n"
            "  \"packages\": {\n"
            "    \"vorna-1.3.0" + PLAT + "\": \"" + A + "\",\n"
            "    \"vorna_quill-1.4.0" + PLAT + "\": \"" + B + "\"\n"
            "  },\n"
            "  \"update_available\": true\n"
            "}\n");
  EXPECT_EQ(t.err.str(), "");
  // The changelog was published, so its absence here shows that the JSON form does not ask for it.
  // This stands before the second check, which sends requests of its own.
  EXPECT_EQ(host.stub.paths(), (std::vector<std::string>{"/rel/CHECKSUMS.txt", "/rel/CHECKSUMS.txt.sig"}));
  for (const auto& request : host.stub.requests()) EXPECT_EQ(request.headers.at("user-agent"), "vorna-update");

  t.out.str("");
  // Only the engine moves up; the sibling is still absent while the manifest offers 1.4.0. The
  // false below shows that a package that is not installed does not count as an update.
  t.installed("vorna", "1.3.0");
  EXPECT_EQ(check(true), EXIT_OK);
  EXPECT_NE(t.out.str().find("\"update_available\": false"), std::string::npos);
}

TEST_F(UpdateCheckTest, TextReportWithTheChangelogBetweenTheVersions) {
  // With 1.1.0 installed and 1.3.0 the latest, only the 1.3.0 and 1.2.0 sections may appear: 1.4.0
  // lies above the range, 1.1.0 is its excluded lower end, and [Unreleased] has no version.
  host.publish_changelog(
      "# Changelog\n\n## [Unreleased]\n- soon\n\n## [1.4.0] - 2026-03-01\n- ahead of the release\n\n"
      "## [1.3.0] - 2026-02-01\n### Added\n- three\n\n## [1.2.0]\n- two\n  indented\n\n## [1.1.0]\n- one\n");
  EXPECT_EQ(check(false), EXIT_UPDATE_AVAILABLE);
  EXPECT_EQ(t.out.str(),
            "[note] update available: vorna 1.1.0 -> 1.3.0\n"
            "Changes between 1.1.0 and 1.3.0:\n"
            "## [1.3.0] - 2026-02-01\n### Added\n- three\n\n## [1.2.0]\n- two\n  indented\n"
            "Run \"vorna update\" to install.\n");

  SCOPED_TRACE("no changelog on the host");
  host.stub.remove("/rel/CHANGELOG.md");
  t.out.str("");
  EXPECT_EQ(check(false), EXIT_UPDATE_AVAILABLE);
  EXPECT_EQ(t.out.str(),
            "[note] update available: vorna 1.1.0 -> 1.3.0\n"
            "[note] changelog not available from the release host.\n"
            "Run \"vorna update\" to install.\n");
}

TEST_F(UpdateCheckTest, OnlyTheSiblingOlderAndUpToDate) {
  host.publish_changelog("## 1.3.0\n- engine\n");
  t.installed("vorna", "1.3.0");
  t.installed("vorna-quill", "1.3.9");
  // The engine is current, so only the sibling is reported. Neither a changelog slice nor the note
  // about a missing changelog is printed.
  EXPECT_EQ(check(false), EXIT_UPDATE_AVAILABLE);
  EXPECT_EQ(t.out.str(),
            "[note] update available: vorna-quill 1.3.9 -> 1.4.0\n"
            "Run \"vorna update\" to install.\n");

  t.out.str("");
  t.installed("vorna-quill", "1.4.0");
  EXPECT_EQ(check(false), EXIT_OK);
  EXPECT_EQ(t.out.str(), "[ok] vorna 1.3.0 is up to date (latest release: 1.3.0)\n");
  t.out.str("");
  t.installed("vorna", "2.0rc1");
  EXPECT_EQ(check(false), EXIT_OK);
  EXPECT_EQ(t.out.str(), "[ok] vorna 2.0rc1 is up to date (latest release: 1.3.0)\n");
}

TEST_F(UpdateCheckTest, FailuresEndInOneErrorLine) {
  const std::string manifest_url = host.base_url() + "CHECKSUMS.txt";
  struct Case {
    const char* name;
    // A callable, because the change must be made after SetUp() has reset the fixture, not while
    // the table is being built.
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no engine record", [&] { std::filesystem::remove(*t.seams.dist_dir / "vorna.json"); },
       "cannot determine the installed engine version (no 'vorna' distribution metadata found)"},
      {"manifest missing", [&] { host.stub.remove("/rel/CHECKSUMS.txt"); },
       "could not fetch " + manifest_url + ": HTTP Error 404: Not Found"},
      {"server error", [&] { host.stub.set("/rel/CHECKSUMS.txt", testing::HttpStub::Reply{503, "", {}, {}}); },
       "could not fetch " + manifest_url + ": HTTP Error 503: Service Unavailable"},
      {"a slow host", [&] {
         t.seams.fetch_timeout = std::chrono::seconds(1);
         host.stub.set("/rel/CHECKSUMS.txt", testing::HttpStub::Reply{200, "late", {}, std::chrono::seconds(5)});
       }, "could not fetch " + manifest_url + ": Timeout was reached"},
      {"no signature", [&] { host.stub.remove("/rel/CHECKSUMS.txt.sig"); },
       "could not fetch " + host.base_url() + "CHECKSUMS.txt.sig: HTTP Error 404: Not Found"},
      {"manifest changed after signing", [&] {
         // This replaces the manifest alone; the signature published by SetUp() still belongs to
         // the old text.
         host.stub.set("/rel/CHECKSUMS.txt", manifest_of({"vorna-9.9.9" + PLAT}));
       }, "release manifest at " + manifest_url +
              " is not signed by a release key this build trusts (CHECKSUMS.txt.sig does not verify); refusing it"},
      {"signed by another key", [&] { t.seams.release_keys = {ReleaseHost().public_key()}; },
       "release manifest at " + manifest_url +
           " is not signed by a release key this build trusts (CHECKSUMS.txt.sig does not verify); refusing it"},
      {"signature not base64", [&] { host.stub.set("/rel/CHECKSUMS.txt.sig", "!!!"); },
       "release manifest at " + manifest_url +
           " is not signed by a release key this build trusts (CHECKSUMS.txt.sig does not verify); refusing it"},
      {"no release key in this build", [&] { t.seams.release_keys = std::vector<std::string>{}; },
       "this build has no release signing key, so it cannot verify a release; install new releases by hand"},
      {"no engine in the manifest", [&] { host.publish(manifest_of({"vorna_quill-1.4.0" + PLAT})); },
       "release manifest at " + manifest_url + " lists no release package file of the engine ('vorna')"},
      {"a source archive listed", [&] { host.publish(manifest_of({"vorna-1.3.0" + PLAT, "vorna-1.3.0.tar.gz"})); },
       "not a release package file name (.vpkg package expected): 'vorna-1.3.0.tar.gz'"},
      {"malformed manifest", [&] { host.publish("# x\n" + A + "\n"); }, "malformed checksum line 2: '" + A + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // SetUp() leaves the keys and the time limit alone, so they are reset here. Otherwise the
    // one-second limit or the empty key list of one case would carry over into the next.
    t.seams.release_keys = std::vector<std::string>{host.public_key()};
    t.seams.fetch_timeout = std::chrono::seconds(20);
    c.arrange();
    for (bool json : {true, false}) {
      t.out.str("");
      t.err.str("");
      EXPECT_EQ(check(json), EXIT_ERROR);
      EXPECT_EQ(t.out.str(), "");
      EXPECT_EQ(t.err.str(), "[error] update check failed: " + c.error + "\n");
    }
  }
}

TEST_F(UpdateCheckTest, InvalidUtf8IsReadWithReplacementCharacters) {
  // 0xC3 opens a two-byte sequence that the newline does not complete. That byte becomes U+FFFD,
  // encoded as EF BF BD, and the newline survives.
  host.publish_changelog("## 1.3.0\n- caf\xC3\n");
  EXPECT_EQ(check(false), EXIT_UPDATE_AVAILABLE);
  EXPECT_NE(t.out.str().find("- caf\xEF\xBF\xBD\n"), std::string::npos) << t.out.str();
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  host.stub.set("/x", "a\xFF" "b");
  EXPECT_EQ(fetch_text(host.stub.url() + "/x"), "a\xEF\xBF\xBD" "b");
}

TEST(ChangelogSliceTest, SectionsStrictlyNewerUpToTheLatest) {
  struct Case {
    const char* name;
    std::string text;
    const char* installed;
    const char* latest;
    std::string slice;
  };
  // A section is kept when installed < version <= latest, and kept sections are joined by one
  // blank line with no newline at the end. From 1.9 to 2.0, the 1.9.0 section is dropped because
  // it is not newer than 1.9. In the row with mixed breaks, CRLF, form feed and a lone CR each end
  // a line and come out as a plain newline.
  const Case cases[] = {
      {"the usual headings", "## [Unreleased]\nu\n## [1.3.0]\nc\n## [1.2.0]\nb\n## [1.1.0]\na\n", "1.1.0", "1.3.0",
       "## [1.3.0]\nc\n\n## [1.2.0]\nb"},
      {"2.0rc1 equals 2.0, 1.9.0 equals 1.9", "## 2.0\nx\n## 2.0rc1\ny\n## 1.9.0\nz\n", "1.9", "2.0",
       "## 2.0\nx\n\n## 2.0rc1\ny"},
      {"v prefix and a date in parentheses", "## v1.4.0\nA\n## 1.3.5 (2026-01-01)\nB\n", "1.3", "1.4", "## v1.4.0\nA\n\n## 1.3.5 (2026-01-01)\nB"},
      {"a word-less heading and a non-version heading join the section", "## 1.2\n## [ ]\n## Notes\nn\n", "1.1", "1.2",
       "## 1.2\n## [ ]\n## Notes\nn"},
      {"an indented heading is an ordinary line", "## 1.2\nx\n ## 1.1.5\ny\n", "1.1", "1.2", "## 1.2\nx\n ## 1.1.5\ny"},
      {"trailing blanks go, inner blanks stay", "## 1.2\n\nx\n\n   \n\n## 1.1\n", "1.1", "1.2", "## 1.2\n\nx"},
      {"CRLF and other breaks", "## 1.2\r\nx\x0cy\r## 1.1\n", "1.0", "1.2", "## 1.2\nx\ny\n\n## 1.1"},
      {"no version headings", "# Changelog\n## Unreleased\n", "1.0", "2.0", ""},
      {"empty", "", "1.0", "2.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changelog_slice(c.text, c.installed, c.latest), c.slice);
  }
}

}  // namespace
}  // namespace vorna::update
