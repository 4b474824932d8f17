/*
 * Checks the release package code at two levels: in-process calls to the functions that write,
 * read and name packages and to the command's entry point, and runs of the built program inside a
 * temporary prefix. Most fixtures start from one small sample tree that is packed in memory; tests
 * of damaged input unpack it, alter the tar bytes and compress it again, so the fault reaches the
 * archive reader rather than the gzip layer. The program tests write packages beside the prefix,
 * or serve them from a local HTTP stub, and then look at the exit status, the messages and what is
 * left on disk.
 */
#include "vorna/pkg/vpkg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "build_tree.h"
#include "http_stub.h"
#include "vorna/base/cli_options.h"
#include "temp_dir.h"
#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"

namespace vorna::pkg {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PkgCommandTest, HelpWorksOnTheProgramAndEveryVerb) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The fourth row puts "-h" between a spec and "-d", so help must win over an otherwise
  // incomplete command. The version row drops the first two characters of the line made for the
  // name "x" and puts "vorna-pkg " in their place, which keeps the row independent of the current
  // version.
  const Case kCases[] = {
      {{"--help"}, "Fetches Vorna's release packages and installs them into this installation."},
      {{"-h"}, "Fetches Vorna's release packages and installs them into this installation."},
      {{"download", "--help"}, "usage: vorna-pkg download NAME==VERSION... --no-deps -d DIR"},
      {{"download", "x==1", "-h", "-d", "d"}, "usage: vorna-pkg download NAME==VERSION... --no-deps -d DIR"},
      {{"install", "--help"}, "usage: vorna-pkg install PACKAGE_FILE..."},
      {{"--version"}, "vorna-pkg " + version_line("x").substr(2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::ostringstream out, err;
    EXPECT_EQ(main(c.args, out, err), 0);
    EXPECT_EQ(err.str(), "");
    // Compares the first line only. If the output has no newline, find gives npos and substr
    // yields the whole text.
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
  }
  // A word that is no verb is refused by name.
  std::ostringstream out, err;
  // Status 2 marks a command line that cannot be used; a well-formed command that fails gives 1 in
  // the tests below.
  EXPECT_EQ(main({"frobnicate"}, out, err), 2);
  // rfind with position 0 can match only at the start, so this is a prefix test and further usage
  // text may follow.
  EXPECT_EQ(err.str().rfind("vorna-pkg: error: 'frobnicate' is not a vorna-pkg verb; the verbs are download and "
                            "install\n",
                            0),
            0u)
      << err.str();
}

// Tests depend on this order and count: member 0 is a directory, 1 a program and 2 a data file.
// "share/vorna" has no directory member of its own, so installing this tree also requires making
// missing parents.
std::vector<TarMember> sample_tree() {
  return {
      TarMember{"bin", true, 0755, ""},
      TarMember{"bin/vorna-quill", false, 0755, "#!/bin/sh\necho quill 1.4.0\n"},
      TarMember{"share/vorna/quill.txt", false, 0644, std::string(1000, 'q')},
  };
}

// A package archive whose bytes were changed after it was built: `edit`
// gets the tar with the info file first.
std::string edited_package(const std::function<void(std::string& tar)>& edit) {
  // The info file's digests are computed before `edit` runs, so a content change made there no
  // longer agrees with the list.
  std::string tar = gzip_decompress(write_package("vorna-quill", "1.4.0", "debian12-x86_64", sample_tree()));
  edit(tar);
  return gzip_compress(tar, 6);
}

// Rewrites the header of the member that starts at `offset` and fixes its checksum.
void patch_header(std::string& tar, std::size_t offset, const std::function<void(std::string& block)>& change) {
  std::string block = tar.substr(offset, 512);
  change(block);
  // The ustar checksum is taken with its own eight-byte field read as spaces, so the field is
  // blanked before summing.
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise lower the sum.
  for (char c : block) sum += static_cast<unsigned char>(c);
  char field[8];
  // Six digits always suffice: 512 bytes of 255 add up to 130560, which is 377000 in octal. With
  // the NUL that makes seven characters, within the eight of `field`.
  std::snprintf(field, sizeof field, "%06o", sum);
  block.replace(148, 6, field);
  block[154] = '\0';
  block[155] = ' ';
  tar.replace(offset, 512, block);
}

// Finds the offset of a member's header; its content starts 512 bytes later. The NUL is part of
// the comparison, so "bin" does not match "bin/vorna-quill", and the second form finds a directory
// stored with a trailing "/". The walk goes block by block without reading sizes, so content
// blocks are compared too.
std::size_t member_offset(const std::string& tar, const std::string& name) {
  for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
    if (tar.compare(at, name.size() + 1, name + std::string(1, '\0')) == 0 ||
        tar.compare(at, name.size() + 2, name + "/" + std::string(1, '\0')) == 0) {
      return at;
    }
  }
  // Not a PkgError, so the refusal test, which catches only that type, cannot mistake a broken
  // fixture for a refused package.
  throw std::runtime_error("no member " + name);
}

TEST(VpkgTest, APackageReadsBackWithItsInfo) {
  const std::string file = write_package("Vorna_Quill", "1.4.0", "debian12-x86_64", sample_tree());
  Package package = read_package(file);
  EXPECT_EQ(package.info.name, "vorna-quill");
  EXPECT_EQ(package.info.version, "1.4.0");
  EXPECT_EQ(package.info.platform, "debian12-x86_64");
  // The info file is taken out of the members, which leaves the three of the sample tree.
  ASSERT_EQ(package.members.size(), 3u);
  EXPECT_TRUE(package.members[0].directory);
  EXPECT_EQ(package.members[1].mode, 0755u);
  EXPECT_EQ(package.members[2].bytes, std::string(1000, 'q'));
  // Directories are not listed, only files, so files[0] describes members[1].
  ASSERT_EQ(package.info.files.size(), 2u);
  EXPECT_EQ(package.info.files[0].sha256, sha256_hex(package.members[1].bytes));
}

TEST(VpkgTest, RefusesEverythingButPlainFilesAndDirectoriesInside) {
  // `bytes` is called inside the loop's try block, so a PkgError raised while building the package
  // counts as well as one raised while reading it. `message_part` ties each case to its own check:
  // a refusal for some other reason fails the test.
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* message_part;
  };
  // The returned closure outlives this call, so it holds `path` by value. Going through
  // write_package gets the extra file listed with its right digest, which leaves its name as the
  // only thing to refuse.
  auto member_named = [](const std::string& path) {
    return [path] {
      std::vector<TarMember> tree = sample_tree();
      tree.push_back(TarMember{path, false, 0644, "x"});
      return write_package("vorna-quill", "1.4.0", "debian12-x86_64", tree);
    };
  };
  auto directory_named = [](const std::string& path) {
    return [path] {
      std::vector<TarMember> tree = sample_tree();
      tree.push_back(TarMember{path, true, 0755, ""});
      return write_package("vorna-quill", "1.4.0", "debian12-x86_64", tree);
    };
  };
  // Byte 156 of a ustar header is the type flag. patch_header makes the checksum fit again, so the
  // refusal must come from the type.
  auto typed = [](char type) {
    return [type] {
      return edited_package([type](std::string& tar) {
        patch_header(tar, member_offset(tar, "bin/vorna-quill"), [type](std::string& b) { b[156] = type; });
      });
    };
  };
  const Case cases[] = {
      {"parent step", member_named("../x"), "unsafe name"},
      {"inner parent step", member_named("bin/../../x"), "unsafe name"},
      {"absolute", member_named("/etc/x"), "absolute name"},
      {"another distribution's record", member_named("lib/vorna/dist/vorna.json"), "distributions' records"},
      {"its own record", member_named("lib/vorna/dist/vorna-quill.json"), "distributions' records"},
      {"a directory at a record's name", directory_named("lib/vorna/dist/vorna.json"), "distributions' records"},
      {"a file where the records go", member_named("lib/vorna/dist"), "distributions' records"},
      {"a file above where the records go", member_named("lib/vorna"), "distributions' records"},
      {"the installer's staging name", member_named(".vorna-pkg-staging-abc/x"), "keeps for itself"},
      {"a name that is no file name", [] { return write_package("../etc/x", "1.4.0", "p", sample_tree()); },
       "is not a distribution name"},
      {"symbolic link", typed('2'), "symbolic link"},
      {"hard link", typed('1'), "hard link"},
      {"character device", typed('3'), "character device"},
      {"block device", typed('4'), "block device"},
      {"named pipe", typed('6'), "named pipe"},
      {"setuid", [] {
         // The mode field is eight bytes at offset 100, and 04755 is 0755 with the set-user-id
         // bit. The explicit length 8 keeps the trailing NUL; a string cut at the NUL would be
         // seven bytes and shift the rest of the header.
         return edited_package([](std::string& tar) {
           patch_header(tar, member_offset(tar, "bin/vorna-quill"),
                        [](std::string& b) { b.replace(100, 8, std::string("0004755\0", 8)); });
         });
       }, "set-id"},
      {"content changed after the digest", [] {
         // Flips the lowest bit of the first content byte, turning "#" into a double quote. Size
         // and header stay valid, since the header checksum does not cover content, so only the
         // SHA-256 can tell.
         return edited_package([](std::string& tar) {
           tar[member_offset(tar, "bin/vorna-quill") + 512] ^= 1;
         });
       }, "does not match the listed"},
      {"header checksum", [] {
         // Changes the "q" of "quill" in the stored name and leaves the checksum as it was.
         return edited_package([](std::string& tar) { tar[member_offset(tar, "bin/vorna-quill") + 10] = 'Z'; });
       }, "checksum"},
      {"cut short", [] {
         // Takes off 1024 bytes for the two zero blocks that end the archive, then 600 more. The
         // last member declares 1000 bytes, padded to 1024, and keeps only 424. The cut tar is
         // compressed afresh, so the gzip stream itself is whole.
         return edited_package([](std::string& tar) { tar.resize(tar.size() - 1024 - 600); });
       }, "truncated"},
      {"unlisted file", [] {
         // Built with write_ustar because write_package computes the list from the members and
         // could not leave "bin/extra" out.
         std::vector<TarMember> all{{std::string(INFO_NAME), false, 0644,
                                     R"({"name":"vorna-quill","version":"1.4.0","platform":"p","files":[]})"},
                                    {"bin/extra", false, 0755, "x"}};
         return gzip_compress(write_ustar(all), 6);
       }, "does not list"},
      {"no info file", [] { return gzip_compress(write_ustar(sample_tree()), 6); }, "holds no VPKG-INFO.json"},
      {"not gzip", [] { return std::string("plain text, not a package"); }, "not a readable package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_package(c.bytes());
      // Records the failure without ending the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const PkgError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(VpkgTest, UnpackingIsBounded) {
  std::vector<TarMember> tree = sample_tree();
  // Eight million zero bytes compress to less than 50,000, so the size of the package file says
  // little about what it unpacks to.
  tree.push_back(TarMember{"share/zeros", false, 0644, std::string(8'000'000, '\0')});
  const std::string bomb = write_package("vorna-quill", "1.4.0", "debian12-x86_64", tree);
  ASSERT_LT(bomb.size(), 50'000u);
  // The same bytes pass under a bound of 9,000,000, which has room for the content and the
  // headers, so the refusal below is due to the bound alone.
  EXPECT_NO_THROW(read_package(bomb, 9'000'000));
  try {
    read_package(bomb, 4'000'000);
    ADD_FAILURE() << "accepted";
  } catch (const PkgError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4000000 bytes"), std::string::npos) << e.what();
  }
}

TEST(VpkgTest, PackageFileNames) {
  const PackageName named = parse_package_name("Vorna_Quill-1.4.0-1-debian12-x86_64.vpkg");
  EXPECT_EQ(named.name, "vorna-quill");
  EXPECT_EQ(named.version, "1.4.0");
  EXPECT_EQ(named.platform, "debian12-x86_64");
  // The first name has four fields before the extension, as the build is absent; the second has
  // all five but an upper-case extension; the third has neither the fields nor the extension.
  for (const char* bad : {"vorna_quill-1.4.0-debian12-x86_64.vpkg", "vorna-1.4.0-1-debian12-x86_64.VPKG",
                          "vorna-1.4.0.tar.gz"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_package_name(bad), PkgError);
  }
  // The value depends on the machine that runs the test, so only the separator is checked.
  EXPECT_NE(this_platform().find('-'), std::string::npos);
}

// The real vorna-pkg, copied into bin/ of a temporary prefix so that it
// installs there.
class VornaPkgProgramTest : public ::testing::Test {
 protected:
  // A copy is needed, not a symbolic link: the program finds its prefix through /proc/self/exe,
  // which gives the resolved path, and a link would lead it back to the build tree.
  void SetUp() override {
    fs::create_directories(prefix / "bin");
    fs::copy_file(testing::built(VORNA_PKG_PROGRAM), program);
  }
  // Puts the program's path in front as argv[0]. With an empty `env`, options.env is left unset
  // instead of being set to an empty list.
  ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), program.string());
    RunOptions options;
    if (!env.empty()) options.env = env;
    options.timeout = std::chrono::seconds(60);
    return run_process(args, options);
  }
  // The file name and the contents are given separately so that a test can make them disagree.
  fs::path write_pkg(const std::string& file_name, const std::string& bytes) {
    const fs::path path = work / file_name;
    testing::write_file(path, bytes);
    return path;
  }

  // Members are initialised in the order of declaration, so `root` must stay before the paths
  // built from it, and `prefix` before `program`. `work` is the root itself, which keeps the
  // package files out of listings of the prefix.
  TempDir root;
  fs::path prefix = root / "prefix";
  fs::path work = root.path();
  fs::path program = prefix / "bin" / "vorna-pkg";
};

TEST_F(VornaPkgProgramTest, InstallReplacesFilesByRenameAndWritesTheDistRecordLast) {
  const std::string platform = this_platform();
  testing::write_file(prefix / "bin" / "vorna-quill", "old program\n");
  // `st` starts zeroed, so a path that cannot be examined gives inode 0.
  auto inode_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const ino_t old_inode = inode_of(prefix / "bin" / "vorna-quill");
  const fs::path file =
      write_pkg("vorna_quill-1.4.0-1-" + platform + ".vpkg", write_package("vorna-quill", "1.4.0", platform, sample_tree()));
  ProcessResult result = run({"install", file.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testing::read_file(prefix / "bin" / "vorna-quill"), "#!/bin/sh\necho quill 1.4.0\n");
  // Writing into the old file would keep its inode. The new file is staged while the old one still
  // exists, so the two cannot share a number.
  EXPECT_NE(inode_of(prefix / "bin" / "vorna-quill"), old_inode);
  EXPECT_EQ(fs::status(prefix / "bin" / "vorna-quill").permissions(), fs::perms(0755));
  EXPECT_EQ(installed_version(prefix / "lib" / "vorna" / "dist", "vorna-quill"), "1.4.0");
  for (const auto& entry : fs::directory_iterator(prefix)) {
    EXPECT_FALSE(starts_with(entry.path().filename().string(), ".vorna-pkg-staging")) << entry.path();
  }
}

TEST_F(VornaPkgProgramTest, InstalledFilesAreNeverGroupOrWorldWritable) {
  const std::string platform = this_platform();
  struct Case {
    const char* path;
    std::uint32_t carried;
    std::uint32_t installed;
  };
  // `installed` is `carried` without the bits 022: 0622 becomes 0600 and 0775 becomes 0755, while
  // 0700 and 0644 have nothing to lose.
  const Case cases[] = {
      {"bin/open", 0777, 0755}, {"share/open.txt", 0666, 0644}, {"bin/group", 0775, 0755},
      {"share/odd", 0622, 0600}, {"bin/own", 0700, 0700},       {"share/plain", 0644, 0644},
  };
  std::vector<TarMember> tree;
  for (const Case& c : cases) tree.push_back(TarMember{c.path, false, c.carried, "x\n"});
  const fs::path file = write_pkg("vorna-2.0.0-1-" + platform + ".vpkg", write_package("vorna", "2.0.0", platform, tree));
  const ProcessResult result = run({"install", file.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::status(prefix / c.path).permissions(), fs::perms(c.installed));
  }
}

TEST_F(VornaPkgProgramTest, ARunRemovesTheStagingAKilledRunLeftAndNothingThroughALink) {
  const std::string platform = this_platform();
  // Four kinds of leftover: a directory with content, a plain file, a link to a directory outside
  // the prefix, and a name that departs from the staging name after ".vorna-pkg-stag". The first
  // three must go; the last must stay.
  fs::create_directories(prefix / ".vorna-pkg-staging-dead01" / "bin");
  fs::create_directories(root / "elsewhere");
  testing::write_file(prefix / ".vorna-pkg-staging-dead01" / "bin" / "vorna-quill", "half\n");
  testing::write_file(prefix / ".vorna-pkg-staging-dead02", "");
  testing::write_file(root / "elsewhere" / "keep.txt", "keep\n");
  fs::create_directory_symlink(root / "elsewhere", prefix / ".vorna-pkg-staging-link01");
  testing::write_file(prefix / ".vorna-pkg-stage-not-ours", "kept\n");
  const fs::path file =
      write_pkg("vorna_quill-1.4.0-1-" + platform + ".vpkg", write_package("vorna-quill", "1.4.0", platform, sample_tree()));
  const ProcessResult result = run({"install", file.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(prefix)) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. Sorting puts the dot name first, as "." comes before
  // the letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".vorna-pkg-stage-not-ours", "bin", "lib", "share"}));
  // The link was removed as a link; had the cleanup followed it, this file would be gone.
  EXPECT_EQ(testing::read_file(root / "elsewhere" / "keep.txt"), "keep\n");
}

TEST_F(VornaPkgProgramTest, RunsIntoOnePrefixTakeTurns) {
  const std::string platform = this_platform();
  const fs::path file =
      write_pkg("vorna_quill-1.4.0-1-" + platform + ".vpkg", write_package("vorna-quill", "1.4.0", platform, sample_tree()));
  // Another run's lock: while it is held, an install neither starts nor
  // touches what looks like a staging directory (it may be that run's).
  UniqueFd held(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // flock belongs to the open file description, so the child's own open of the prefix conflicts
  // with this one. O_CLOEXEC keeps this descriptor from passing through exec to the child, where a
  // duplicate would hold the lock even after `held` is closed. The lock must be taken before the
  // child is spawned.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  fs::create_directories(prefix / ".vorna-pkg-staging-live01");
  testing::write_file(prefix / ".vorna-pkg-staging-live01" / "x", "in use\n");
  SpawnOptions spawn;
  spawn.argv = {program.string(), "install", file.string()};
  ChildProcess child(spawn);
  // False means the child is still running after half a second, which is the expected wait. The
  // next two checks show that it has neither cleaned up nor installed in the meantime.
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(500)));
  EXPECT_TRUE(fs::exists(prefix / ".vorna-pkg-staging-live01" / "x"));
  EXPECT_FALSE(fs::exists(prefix / "bin" / "vorna-quill"));
  // Closing the descriptor gives up the lock, and the waiting child can go on.
  held.reset();
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(testing::read_file(prefix / "bin" / "vorna-quill"), "#!/bin/sh\necho quill 1.4.0\n");
}

TEST_F(VornaPkgProgramTest, ABadPackageAmongGoodOnesInstallsNothing) {
  const std::string platform = this_platform();
  const fs::path good =
      write_pkg("vorna-2.0.0-1-" + platform + ".vpkg",
                write_package("vorna", "2.0.0", platform, {TarMember{"bin/vorna-new", false, 0755, "new\n"}}));
  const fs::path tampered = write_pkg("vorna_quill-1.4.0-1-" + platform + ".vpkg", edited_package([](std::string& tar) {
                                        tar[member_offset(tar, "bin/vorna-quill") + 512] ^= 1;
                                      }));
  // The file name says 9.9.9 while the info file inside says 1.4.0.
  const fs::path misnamed =
      write_pkg("vorna_quill-9.9.9-1-" + platform + ".vpkg", write_package("vorna-quill", "1.4.0", platform, sample_tree()));
  for (const fs::path& bad : {tampered, misnamed}) {
    SCOPED_TRACE(bad.filename().string());
    // The good package comes first, so an installer that checked and installed one file at a time
    // would leave "bin/vorna-new" behind.
    ProcessResult result = run({"install", good.string(), bad.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(starts_with(result.err, "vorna-pkg: error: " + bad.filename().string())) << result.err;
    EXPECT_NE(result.err.find("nothing was installed"), std::string::npos);
    EXPECT_FALSE(fs::exists(prefix / "bin" / "vorna-new"));
    // The prefix starts with only "bin", so a "lib" here would mean that a dist record had been
    // written. Both rounds share the prefix, and the second relies on the first having left
    // nothing.
    EXPECT_FALSE(fs::exists(prefix / "lib"));
  }
}

TEST_F(VornaPkgProgramTest, DownloadPicksThisPlatformsFileFromTheIndex) {
  const std::string platform = this_platform();
  const std::string mine = "vorna_quill-1.4.0-1-" + platform + ".vpkg";
  const std::string other = "vorna_quill-1.4.0-1-otheros1-sparc.vpkg";
  const std::string body = write_package("vorna-quill", "1.4.0", platform, sample_tree());
  testing::HttpStub stub;
  // The wanted file is last, after a name with a path in it, another platform's file and an older
  // version, so taking the first entry or matching on one field alone would pick wrongly.
  stub.set("/idx/vorna-quill/index.json",
           json_dump(Json{{"files", {"../escape.vpkg", other, "vorna_quill-1.3.0-1-" + platform + ".vpkg", mine}}}));
  stub.set("/idx/vorna-quill/" + mine, body);
  const fs::path dest = root / "dl";
  fs::create_directories(dest);
  const std::vector<std::string> env = {"VORNA_PKG_INDEX_URL=" + stub.url() + "/idx", "PATH=/usr/bin:/bin"};
  ProcessResult ok = run({"download", "vorna-quill==1.4.0", "--no-deps", "-d", dest.string()}, env);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(testing::read_file(dest / mine), body);
  // Exactly one entry: no partial download and no other file from the index.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
  EXPECT_EQ(stub.requests().back().headers.at("user-agent"), "vorna-pkg");

  ProcessResult missing = run({"download", "vorna-quill==1.5.0", "--no-deps", "-d", dest.string()}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no vorna-quill==1.5.0 package for " + platform), std::string::npos) << missing.err;
  // Without "--no-deps" and "-d" the command line itself is refused, hence 2 and not 1.
  ProcessResult usage = run({"download", "vorna-quill==1.4.0"}, env);
  EXPECT_EQ(usage.status, 2);
}

TEST_F(VornaPkgProgramTest, ADownloadIsBoundedAndCheckedAsItArrives) {
  const std::string platform = this_platform();
  const std::string mine = "vorna_quill-1.4.0-1-" + platform + ".vpkg";
  const std::string body = write_package("vorna-quill", "1.4.0", platform, sample_tree());
  const std::string digest = sha256_hex(body);
  // `fetched` separates refusals made from the index or the setting alone, before the package is
  // requested, from those that need the body.
  struct Case {
    const char* name;
    Json entry;                     // the index's entry for the file
    std::vector<std::string> env;   // beside the index and PATH
    std::string error;              // empty: saved
    bool fetched = true;            // whether the file was asked for
  };
  const std::string size = std::to_string(body.size());
  // The bounds are inclusive: a setting equal to the body's size lets it through, while a declared
  // size one byte lower makes it too large and one byte higher makes it short. An entry that is
  // just the name declares nothing, so only the setting applies.
  const std::vector<Case> cases = {
      {"size and digest declared", Json{{"name", mine}, {"size", body.size()}, {"sha256", digest}}, {}, ""},
      {"nothing declared, under the setting", Json(mine), {"VORNA_PKG_MAX_DOWNLOAD_BYTES=" + size}, ""},
      {"another digest", Json{{"name", mine}, {"sha256", std::string(64, 'a')}}, {},
       "its SHA-256 " + digest + " differs from the " + std::string(64, 'a')},
      {"a longer body than declared", Json{{"name", mine}, {"size", body.size() - 1}}, {},
       "it is larger than " + std::to_string(body.size() - 1) + " bytes"},
      {"a shorter body than declared", Json{{"name", mine}, {"size", body.size() + 1}}, {},
       "received " + size + " bytes where"},
      {"nothing declared, past the setting", Json(mine), {"VORNA_PKG_MAX_DOWNLOAD_BYTES=100"},
       "it is larger than 100 bytes"},
      {"declared past the setting", Json{{"name", mine}, {"size", body.size()}}, {"VORNA_PKG_MAX_DOWNLOAD_BYTES=100"},
       "declares " + size + " bytes for " + mine + ", more than the 100 bytes a package download may take", false},
      {"a setting that is no size", Json(mine), {"VORNA_PKG_MAX_DOWNLOAD_BYTES=1G"},
       "max_download_bytes must be a whole number of bytes above 0, not 1G", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpStub stub;
    // Json::array makes the list explicit, so a single entry, string or object, is still a list of
    // one.
    stub.set("/idx/vorna-quill/index.json", json_dump(Json{{"files", Json::array({c.entry})}}));
    stub.set("/idx/vorna-quill/" + mine, body);
    const fs::path dest = root / "dl";
    // All cases share `root`, so a file saved by an earlier case has to go before the check for an
    // empty directory.
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::vector<std::string> env = {"VORNA_PKG_INDEX_URL=" + stub.url() + "/idx", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProcessResult r = run({"download", "vorna-quill==1.4.0", "--no-deps", "-d", dest.string()}, env);
    const std::vector<std::string> paths = stub.paths();
    // The stub is new for each case, so its recorded paths belong to this run only.
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "/idx/vorna-quill/" + mine) != paths.end(), c.fetched);
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testing::read_file(dest / mine), body);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // Neither the file nor its partial download is left.
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

}  // namespace
}  // namespace vorna::pkg
