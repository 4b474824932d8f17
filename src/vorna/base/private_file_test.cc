/*
 * Exercises the private-file functions and UniqueFd on a real file system, each test inside its
 * own TempDir. The tests mostly create their files with write_private_file_atomically itself and
 * then look at what is on disk: content, permission bits and the number of directory entries,
 * which is where a forgotten temporary would show. Failure cases check both the exception and that
 * nothing else changed.
 */
#include "vorna/base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/fd.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps just the nine permission bits, so the result compares directly with values such as 0600.
// stat follows links, so a link reports the mode of its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Counts direct children only, without descending; hidden names count too.
std::size_t entries_in(const fs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

TEST(PrivateFileTest, WritesPrivateFilesInPrivateNewDirectories) {
  TempDir dir;
  // Two missing levels, so that creating an ancestor is covered as well as creating the parent.
  const fs::path path = dir / "a" / "b" / "store.json";
  write_private_file_atomically(path, "first");
  EXPECT_EQ(read_whole_file(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);

  // Replacing keeps nothing of the old file, temporary files included.
  write_private_file_atomically(path, "second, longer");
  EXPECT_EQ(read_whole_file(path), "second, longer");
  EXPECT_EQ(entries_in(path.parent_path()), 1u);
}

TEST(PrivateFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "store.json";
  write_private_file_atomically(path, "kept");
  // A directory in the way of the rename makes the last step fail.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_THROW(write_private_file_atomically(blocked, "lost"), fs::filesystem_error);
  EXPECT_EQ(read_whole_file(path), "kept");
  // The temporary would be a sibling of `blocked`, so a leftover would raise this count to 3.
  EXPECT_EQ(entries_in(dir.path()), 2u);  // store.json and blocked, no temporary
}

TEST(PrivateFileTest, MissingParentsAreAnErrorWhenNotToBeCreated) {
  TempDir dir;
  EXPECT_THROW(write_private_file_atomically(dir / "missing" / "f", "x", /*create_parents=*/false),
               fs::filesystem_error);
  // The refused write must not have created the directory as a side effect.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PrivateFileTest, ReadingADirectoryOrAMissingFileIsAnError) {
  TempDir dir;
  EXPECT_THROW(read_whole_file(dir.path()), fs::filesystem_error);
  EXPECT_THROW(read_whole_file(dir / "missing"), fs::filesystem_error);
}

TEST(PrivateFileTest, ABoundedReadStopsOneBytePastItsBound) {
  TempDir dir;
  write_private_file_atomically(dir / "f", std::string(70000, 'x'));
  struct Case {
    fs::path path;
    std::size_t bound;
    std::optional<std::size_t> size;  // nothing: refused as too large
  };
  // The file holds 70000 bytes: a bound of 70000 accepts it and 69999 does not, so the limit is
  // inclusive. A bound of 0 still accepts an empty source.
  const Case cases[] = {
      {dir / "f", 70000, 70000},
      {dir / "f", 69999, std::nullopt},
      {dir / "f", 0, std::nullopt},
      {"/dev/null", 0, 0},
      {"/dev/zero", 100000, std::nullopt},  // endless, and no size to go by
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " at most " + std::to_string(c.bound));
    const std::optional<std::string> text = read_file_at_most(c.path, c.bound);
    // A refused read becomes nullopt and an empty one becomes 0, so the two cannot be confused.
    EXPECT_EQ(text ? std::optional<std::size_t>(text->size()) : std::nullopt, c.size);
  }
  EXPECT_THROW(read_file_at_most(dir.path(), 10), fs::filesystem_error);
  EXPECT_THROW(read_file_at_most(dir / "missing", 10), fs::filesystem_error);
}

TEST(UniqueFdTest, ClosesWhatItOwnsOnceAndHandsOverOnMove) {
  TempDir dir;
  write_private_file_atomically(dir / "f", "x");
  UniqueFd first(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.valid());
  // Kept as a plain number, to ask the kernel about the descriptor after its owner has let go.
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  EXPECT_EQ(second.close_checked(), 0);
  EXPECT_FALSE(second.valid());
  // Nothing in this test opens a descriptor after the close, which could take over the same number
  // and make this succeed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
  EXPECT_EQ(second.close_checked(), 0);  // nothing left to close
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(TightenDirectoryTest, NarrowsOnlyADirectoryThatHoldsOnlyOurFiles) {
  vorna::testing::TempDir dir;
  const auto ours = [](std::string_view name) { return name.starts_with("vorna_memory"); };
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool narrowed;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"the store's files", {"vorna_memory.db", "vorna_memory.db-wal"}, true},
      {"something else beside them", {"vorna_memory.db", "notes.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sub = dir / c.name;
    std::filesystem::create_directory(sub);
    // Set explicitly because the mode create_directory gives depends on the umask, and the test
    // needs bits that can be removed.
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    // The directory already exists, so these writes leave its 0755 alone; a change seen below
    // comes from the tightening.
    for (const auto& file : c.files) write_private_file_atomically(sub / file, "x");
    EXPECT_EQ(tighten_private_directory(sub, ours), c.narrowed);
    EXPECT_EQ(mode_of(sub), c.narrowed ? 0700u : 0755u);
  }
  // A link to a directory is never followed.
  const auto target = dir / "shared";
  std::filesystem::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(target, dir / "link");
  // The target is empty, and the table shows an empty directory is narrowed when named directly,
  // so the refusal here is due to the link.
  EXPECT_FALSE(tighten_private_directory(dir / "link", ours));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_FALSE(tighten_private_directory(dir / "missing", ours));
}

}  // namespace
}  // namespace vorna
