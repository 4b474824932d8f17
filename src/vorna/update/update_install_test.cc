/*
 * Drives run_update from the status check to the finished install and compares its output, the
 * installer's command lines and what is left on disk. One fixture installs with the real vorna-pkg
 * into a temporary prefix; a second, derived from it, swaps in a shell script that logs its
 * arguments, so order and failures can be arranged freely. Both send the download directories to a
 * private TMPDIR, where the tests find them again by name. The last suite calls _run_installer
 * directly with small shell commands to pin its messages and the environment it passes on.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "build_tree.h"
#include "update_test_support.h"
#include "vorna/base/text.h"
#include "vorna/pkg/vpkg.h"

namespace vorna::update {
namespace {

namespace fs = std::filesystem;
using testing_support::ReleaseHost;
using testing_support::TestSeams;

// Only UpdateError is turned into text; any other exception escapes and fails the test. The fixed
// reply for no error lets success be compared like a message.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "(no error)";
}

fs::path write_script(const fs::path& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
  return path;
}

// The random part of the name is unknown to a test, so directories are found by the prefix that
// make_download_dir uses. The order is unspecified.
std::vector<fs::path> update_dirs(const fs::path& tmp) {
  std::vector<fs::path> dirs;
  if (!fs::exists(tmp)) return dirs;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (starts_with(e.path().filename().string(), "vorna-update-")) dirs.push_back(e.path());
  }
  return dirs;
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  // tmp must exist before an update runs, since mkdtemp does not create parents. dist_dir is set
  // before installed(), so that the arranged record and the one vorna-pkg writes later share the
  // same place inside the prefix.
  void SetUp() override {
    fs::create_directories(tmp);
    _env.set(ENV_BASE_URL, host.base_url()).set("TMPDIR", tmp.string()).set("VORNA_PKG_INDEX_URL", host.index_url());
    t.seams.dist_dir = prefix / "lib" / "vorna" / "dist";
    t.installed("vorna", "1.2.0");
    host.publish_changelog("## 2.0.0\n- big\n## 1.2.0\n- old\n");
  }
  // The real vorna-pkg in bin/ of the temporary prefix.
  std::vector<std::string> real_installer() {
    fs::create_directories(prefix / "bin");
    // The program is copied into the prefix because it installs relative to where it lies.
    // Overwriting is needed when a test calls this once per case, as copy_file would otherwise
    // fail on the second call.
    fs::copy_file(testing::built(VORNA_PKG_PROGRAM), prefix / "bin" / "vorna-pkg",
                  fs::copy_options::overwrite_existing);
    return {(prefix / "bin" / "vorna-pkg").string()};
  }
  // Default arguments would bring up the backup question, which stops a run that is not
  // interactive.
  UpdateArgs no_backup() {
    UpdateArgs args;
    args.no_backup = true;
    return args;
  }

  ScopedEnv _env;
  // The initialisers below use dir, and t uses host as well, so this order must be kept.
  testing::TempDir dir;
  fs::path tmp = dir / "tmp";
  fs::path prefix = dir / "prefix";
  ReleaseHost host;
  TestSeams t{dir, host};
  std::string platform = pkg::this_platform();
};

TEST_F(UpdateInstallTest, AnUpdateInstallsThroughVornaPkgAfterTheManifestCheck) {
  const std::string file = "vorna-2.0.0-1-" + platform + ".vpkg";
  const std::string bytes =
      pkg::write_package("vorna", "2.0.0", platform, {pkg::TarMember{"share/vorna/NEW", false, 0644, "2.0.0\n"}});
  host.add_package("vorna", file, bytes);
  // The second entry, for another platform, is never downloaded and its digest matches no file.
  // The update still succeeds, because only the downloaded files are compared with the manifest.
  host.publish(sha256_hex(bytes) + "  " + file + "\n" + std::string(64, 'e') + "  vorna-2.0.0-1-otheros1-sparc.vpkg\n");
  ASSERT_EQ(run_update(no_backup(), real_installer(), {}, t.seams), EXIT_OK) << t.err.str();
  EXPECT_EQ(t.out.str(),
            "[note] update available: vorna 1.2.0 -> 2.0.0\n" + std::string(SKIP_BACKUP_WARNING) +
                "\n[note] downloading: vorna==2.0.0\n"
                "[ok] verified 1 file(s) against the release manifest\n"
                "Changes between 1.2.0 and 2.0.0:\n## 2.0.0\n- big\n"
                "[note] store migrations run automatically at the engine's next start; your export is the safety net.\n"
                "[ok] updated: vorna -> 2.0.0\n");
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(_dist_version("vorna", t.seams), "2.0.0");
  EXPECT_EQ(testing::read_file(prefix / "share" / "vorna" / "NEW"), "2.0.0\n");
  // The download directory outlives a successful update, open to its owner alone.
  const auto dirs = update_dirs(tmp);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs[0] / file));
  EXPECT_EQ(fs::status(dirs[0]).permissions(), fs::perms::owner_all);
}

TEST_F(UpdateInstallTest, ATamperedOrUnlistedPackageInstallsNothing) {
  const std::string file = "vorna-2.0.0-1-" + platform + ".vpkg";
  const std::string bytes =
      pkg::write_package("vorna", "2.0.0", platform, {pkg::TarMember{"share/vorna/NEW", false, 0644, "2.0.0\n"}});
  // A well-formed package with the same name, version and platform, so only its digest can give it
  // away.
  const std::string evil =
      pkg::write_package("vorna", "2.0.0", platform, {pkg::TarMember{"share/vorna/NEW", false, 0644, "evil\n"}});
  host.add_package("vorna", file, evil);
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  // The first manifest has the right name with the digest of the other content. The second has the
  // digest of the very file that is downloaded, but under another name: entries are looked up by
  // file name, so a matching digest alone is not enough.
  const Case cases[] = {
      {"tampered", sha256_hex(bytes) + "  " + file + "\n",
       "checksum mismatch for " + file + ": the release manifest says " + sha256_hex(bytes) +
           " but the downloaded file is " + sha256_hex(evil)},
      {"not in the manifest", sha256_hex(evil) + "  vorna-2.0.0-1-otheros1-sparc.vpkg\n",
       file + " is not in the release manifest; refusing to install it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.publish(c.manifest);
    t.err.str("");
    EXPECT_EQ(run_update(no_backup(), real_installer(), {}, t.seams), EXIT_ERROR);
    EXPECT_EQ(t.err.str(), "[error] " + c.error + "\n[error] nothing was installed.\n");
    EXPECT_EQ(_dist_version("vorna", t.seams), "1.2.0");
    EXPECT_FALSE(fs::exists(prefix / "share"));
  }
  // Each run left its download directory with what was downloaded.
  const auto dirs = update_dirs(tmp);
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& d : dirs) EXPECT_EQ(testing::read_file(d / file), evil);
}

// A stand-in installer that logs its command line and, for "download",
// writes the given files into the directory after "-d".
class FakeInstallerTest : public UpdateInstallTest {
 protected:
  // The base version runs first because it sets dist_dir and the environment. The engine record is
  // then raised from 1.2.0 to 2.0.0 and an installed sibling is added.
  void SetUp() override {
    UpdateInstallTest::SetUp();
    t.installed("vorna", "2.0.0");
    t.installed("vorna-quill", "1.3");
  }
  // The script logs its arguments before it shifts them away. Shifting until $1 is -d leaves the
  // directory in $2, whatever the number of specs. Any other verb prints boom and exits with
  // install_exit; with 0 that text goes unseen. Contents are put between single quotes, so they
  // must not hold one themselves.
  std::vector<std::string> fake(const std::vector<std::pair<std::string, std::string>>& files, int install_exit = 0) {
    std::string body = "echo \"$*\" >> '" + log.string() + "'\n"
                       "if [ \"$1\" = download ]; then\n"
                       "  while [ \"$1\" != -d ]; do shift; done\n";
    for (const auto& [name, content] : files) body += "  printf '%s' '" + content + "' > \"$2/" + name + "\"\n";
    body += "  exit 0\nfi\necho boom >&2\nexit " + std::to_string(install_exit) + "\n";
    return {write_script(dir / "fake-installer", body).string()};
  }
  // No log file means that the installer was never started, which reads as empty text.
  std::string log_text() { return fs::exists(log) ? testing::read_file(log) : ""; }
  fs::path log = dir / "installer.log";
};

TEST_F(FakeInstallerTest, CommandLinesAndFileOrder) {
  const std::string engine = "vorna-2.1.0-1-debian12-x86_64.vpkg";
  const std::string quill = "vorna_quill-1.4.0-1-debian12-x86_64.vpkg";
  host.publish(sha256_hex("E") + " " + engine + "\n" + sha256_hex("Q") + " " + quill + "\n");
  // Written sibling first, and a source archive the updater ignores.
  const auto cmd = fake({{quill, "Q"}, {engine, "E"}, {"vorna-2.1.0.tar.gz", "S"}});
  EXPECT_EQ(run_update(no_backup(), cmd, {"--extra"}, t.seams), EXIT_OK) << t.err.str();
  const auto dirs = update_dirs(tmp);
  ASSERT_EQ(dirs.size(), 1u);
  const std::string d = dirs[0].string();
  // Extra arguments close both command lines. The install line names the engine first although the
  // script wrote the sibling first, which shows the sorting at work.
  EXPECT_EQ(log_text(), "download vorna==2.1.0 vorna-quill==1.4.0 --no-deps -d " + d + " --extra\n" + "install " + d +
                            "/" + engine + " " + d + "/" + quill + " --extra\n");
  // No "Changes between" block is expected: the published changelog holds 2.0.0 and 1.2.0, neither
  // newer than the installed 2.0.0.
  EXPECT_TRUE(ends_with(t.out.str(), "[ok] verified 2 file(s) against the release manifest\n"
                                     "[note] store migrations run automatically at the engine's next start; your "
                                     "export is the safety net.\n"
                                     "[ok] updated: vorna -> 2.1.0, vorna-quill -> 1.4.0\n"))
      << t.out.str();
}

TEST_F(FakeInstallerTest, FailuresOfTheSteps) {
  // The sibling is installed but not listed here, so it is not updated and the download asks for
  // the engine alone.
  host.publish(sha256_hex("E") + " vorna-2.1.0-1-debian12-x86_64.vpkg\n");
  {
    SCOPED_TRACE("only a source archive downloaded");
    const auto cmd = fake({{"vorna-2.1.0.tar.gz", "S"}});
    EXPECT_EQ(run_update(no_backup(), cmd, {}, t.seams), EXIT_ERROR);
    const auto dirs = update_dirs(tmp);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(t.err.str(), "[error] the installer's download produced no release package files (.vpkg) in " +
                               dirs[0].string() + "\n[error] nothing was installed.\n");
    EXPECT_EQ(log_text(), "download vorna==2.1.0 --no-deps -d " + dirs[0].string() + "\n");
  }
  {
    SCOPED_TRACE("the install step fails");
    fs::remove(log);
    t.err.str("");
    const auto cmd = fake({{"vorna-2.1.0-1-debian12-x86_64.vpkg", "E"}}, 3);
    EXPECT_EQ(run_update(no_backup(), cmd, {}, t.seams), EXIT_ERROR);
    // Unlike a failed download, this message does not say that nothing was installed, since the
    // installer had already been started.
    EXPECT_EQ(t.err.str(), "[error] install failed: vorna-pkg install failed (exit 3): boom\n");
  }
}

TEST_F(FakeInstallerTest, NothingNeededOrTheGateStoppingTouchesNothing) {
  host.publish(sha256_hex("E") + " vorna-2.1.0-1-debian12-x86_64.vpkg\n");
  // Were this installer started, it would leave a log and run_update a download directory; the two
  // checks at the end rule out both.
  const auto cmd = fake({{"vorna-2.1.0-1-debian12-x86_64.vpkg", "E"}});
  {
    SCOPED_TRACE("the gate cannot ask");
    EXPECT_EQ(run_update(UpdateArgs{}, cmd, {}, t.seams), EXIT_ERROR);
    EXPECT_NE(t.err.str().find("[error] cannot ask about the pre-update backup"), std::string::npos);
  }
  {
    SCOPED_TRACE("up to date");
    // The installed version now equals the latest, so run_update returns before it reaches the
    // gate.
    t.installed("vorna", "2.1.0");
    t.seams.interactive = true;  // a question would find no answer and fail
    t.out.str("");
    EXPECT_EQ(run_update(UpdateArgs{}, cmd, {}, t.seams), EXIT_OK);
    EXPECT_EQ(t.out.str(), "[ok] vorna 2.1.0 is up to date (latest release: 2.1.0)\n");
  }
  EXPECT_TRUE(update_dirs(tmp).empty());
  EXPECT_EQ(log_text(), "");
}

TEST(RunInstallerTest, FailureMessages) {
  testing::TempDir dir;
  std::string twenty_lines;
  for (int i = 1; i <= 20; ++i) twenty_lines += "echo ' line " + std::to_string(i) + " ' >&2; ";
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
    std::string error;
  };
  // Standard output is used only when standard error has no bytes at all, so two blank lines there
  // still hide it. A shell that kills itself with signal 9 is reported as exit -9. The missing
  // program fails before it has any status and takes its text from the error code.
  const Case cases[] = {
      {"exit 2 after 20 lines", {"/bin/sh", "-c", twenty_lines + "exit 2"},
       // Each kept line keeps its blanks; only the whole text was trimmed.
       "vorna-pkg download failed (exit 2):  line 13  |  line 14  |  line 15  |  line 16  |  line 17  |  line 18  | "
       " line 19  |  line 20"},
      {"standard output when standard error is empty", {"/bin/sh", "-c", "echo out-a; echo out-b; exit 1"},
       "vorna-pkg download failed (exit 1): out-a | out-b"},
      {"both empty", {"/bin/sh", "-c", "exit 4"}, "vorna-pkg download failed (exit 4): "},
      {"blank standard error wins over output", {"/bin/sh", "-c", "echo out; printf '  \\n \\n' >&2; exit 1"},
       "vorna-pkg download failed (exit 1): "},
      {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, "vorna-pkg download failed (exit -9): "},
      {"missing program", {(dir / "no-such-installer").string()},
       "could not run vorna-pkg for download: No such file or directory"},
      {"time-out", {"/bin/sh", "-c", "sleep 30"}, "vorna-pkg download timed out after 1 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of one second applies to all the cases, so every command but the sleeping one has
    // to finish within it.
    EXPECT_EQ(error_of([&] { _run_installer(c.cmd, "download", std::chrono::seconds(1)); }), c.error);
  }
  // Output on standard error is no failure by itself; exit status 0 decides.
  EXPECT_NO_THROW(_run_installer({"/bin/sh", "-c", "echo fine; echo noise >&2"}, "install", std::chrono::seconds(10)));
}

TEST(RunInstallerTest, TheInstallerIsGivenNoneOfTheSecrets) {
  ScopedEnv env;
  for (std::string_view name : SECRET_ENV_NAMES) env.set(name, "secret");
  // An ordinary variable must still get through, so an environment emptied altogether would fail
  // as well.
  env.set("VORNA_PKG_INDEX_URL", "https://index.example/");
  // Fails, naming what it saw, when any secret reached it or the rest did not.
  const std::string script =
      "env | grep -E '^(VORNA|KELO)_(STORAGE_PASSWORD|RECOVERY_KEY|STORAGE_KEY_COMMAND)=' >&2 && exit 3; "
      "test \"$VORNA_PKG_INDEX_URL\" = https://index.example/ || { echo no index >&2; exit 4; }";
  EXPECT_EQ(error_of([&] { _run_installer({"/bin/sh", "-c", script}, "install", std::chrono::seconds(10)); }), "(no error)");
}

}  // namespace
}  // namespace vorna::update
