#pragma once

// Release package files: "<dist>-<version>-<build>-<os>-<arch>.vpkg", a
// gzip'd ustar archive that holds "VPKG-INFO.json" (the package's name,
// version and platform, and every file with its mode and SHA-256) and the
// file tree relative to the installation prefix. The reader is strict: only
// regular files and directories with relative names, no "..", no links, no
// devices, no set-id or sticky bits, nothing under lib/vorna/dist (where the
// installer keeps each distribution's record) or named as the installer's
// staging, every file listed with its digest and nothing unlisted, and the
// whole archive bounded in size (a stream past the bound is refused while
// it is counted, before it is held).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/error.h"

namespace vorna::pkg {

inline constexpr std::string_view PKG_EXTENSION = ".vpkg";
inline constexpr std::string_view INFO_NAME = "VPKG-INFO.json";
// Largest archive a package may unpack to.
inline constexpr std::size_t MAX_UNPACKED_BYTES = std::size_t{1} << 30;
// Largest package file a download takes when the index declares no size
// for it, unless the setting "max_download_bytes" says otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_BYTES = std::uint64_t{1} << 30;

// A package file, a package index or a command line that cannot be used.
class PkgError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// One member of an archive.
struct TarMember {
  std::string path;  // relative, "/"-separated, no trailing "/"
  bool directory = false;
  std::uint32_t mode = 0644;  // permission bits only
  std::string bytes;          // files only
};

// One file as the package's list names it.
struct PackageFile {
  std::string path;
  std::uint32_t mode = 0644;
  std::string sha256;
};

struct PackageInfo {
  std::string name;      // normalised: "_" as "-", lower case
  std::string version;
  std::string platform;  // "<os>-<arch>"
  std::vector<PackageFile> files;
};

struct Package {
  PackageInfo info;
  std::vector<TarMember> members;  // the tree, without the info file
};

// The fields of a package file name: at least five "-"-separated fields
// before ".vpkg"; the platform is the last two. Throws PkgError.
struct PackageName {
  std::string name;  // normalised
  std::string version;
  std::string platform;
};
PackageName parse_package_name(std::string_view file_name);

// One file of a distribution's package index, with the size and SHA-256
// (lower-case hex) the index declares for it, when it does.
struct IndexEntry {
  std::string file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

// The files of a package index, `{"files": [...]}`, in order: each entry
// is a file name, or an object with "name" and optionally "size" (a whole
// number of bytes) and "sha256". An entry of another form, one whose name
// is not a plain file name (empty, leading ".", a "/" or a NUL), or one
// whose size or digest is not of its form is skipped. Throws PkgError
// ("<shown> is not JSON: ...", "<shown> has no list \"files\"").
std::vector<IndexEntry> parse_index(std::string_view text, const std::string& shown);

// "_" as "-", then ASCII lower case.
std::string normalise_name(std::string_view name);

// This machine's platform: the os-release ID and VERSION_ID's major part,
// then "-" and the machine name ("debian12-x86_64").
std::string this_platform();

// The members of a ustar archive in order. Throws PkgError for anything the
// strict form does not allow.
std::vector<TarMember> read_ustar(std::string_view archive);
// A ustar archive of `members` (for the tests and the package writer).
std::string write_ustar(const std::vector<TarMember>& members);

// Reads a package file's bytes: unpacks at most `max_unpacked` bytes, reads
// the archive strictly and checks every member against the info file.
// Throws PkgError.
Package read_package(std::string_view file_bytes, std::size_t max_unpacked = MAX_UNPACKED_BYTES);

// A package file of `members` under `name`, `version` and `platform`, the
// info file computed from them.
std::string write_package(const std::string& name, const std::string& version, const std::string& platform,
                          const std::vector<TarMember>& members);

// Writes the package's tree into the empty directory `dir`, each file
// created exclusively with its mode less the group and world write bits.
// Throws PkgError or the file system's error.
void extract_package(const Package& package, const std::filesystem::path& dir);

// Installs package files into `prefix`: holding an exclusive lock on the
// prefix directory (runs take turns), it removes the staging directories a
// killed run left, reads and checks every file first, then extracts each
// package's tree into a staging directory inside the prefix, moves it over
// the old files by rename (a running program keeps its old inode), and
// writes "<prefix>/lib/vorna/dist/<name>.json" last. Throws PkgError or the
// file system's error; a package that fails its checks installs nothing.
void install_packages(const std::vector<std::filesystem::path>& files, const std::filesystem::path& prefix);

// The installed version of `name` from its dist record under `dist_dir`
// ("<dist_dir>/<name>.json"), or nothing when there is none or it cannot be
// read. Never throws.
std::optional<std::string> installed_version(const std::filesystem::path& dist_dir, const std::string& name);

// The installation prefix of the running program: the parent of the
// directory that holds /proc/self/exe.
std::filesystem::path running_prefix();

// The `vorna-pkg` command: "download SPEC... --no-deps -d DIR" and
// "install PATH...". Messages begin "vorna-pkg". Returns the exit status.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorna::pkg
