/*
 * Reads, writes and installs release packages: gzip-compressed ustar archives that carry a JSON
 * description of their files. read_package unpacks the bytes, has read_ustar split them into
 * members, and compares each file with the description. install_packages does this for all given
 * files first, then extracts each package into a staging directory inside the prefix and renames
 * its files into place, with an exclusive lock on the prefix held throughout. The strict checks on
 * names and types happen while reading, so the extracting and renaming steps rely on them and do
 * not repeat them. write_package and write_ustar produce the same format.
 */
#include "vorna/pkg/vpkg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "vorna/base/encoding.h"
#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/private_file.h"
#include "vorna/base/sha256.h"
#include "vorna/base/text.h"

namespace vorna::pkg {

namespace fs = std::filesystem;

namespace {

// The unit of a tar archive: a header fills one block and content is padded to a multiple of it.
constexpr std::size_t BLOCK = 512;

std::string repr_of(std::string_view text) { return python_repr(Json(std::string(text))); }

// A text field ends at its first NUL, or at its full width when the text fills it, as a 100-byte
// name does.
std::string field_text(std::string_view block, std::size_t at, std::size_t size) {
  std::string_view f = block.substr(at, size);
  const auto nul = f.find('\0');
  return std::string(nul == std::string_view::npos ? f : f.substr(0, nul));
}

// An octal number field: optional leading blanks, octal digits, then only
// NULs or blanks.
std::uint64_t octal_field(std::string_view block, std::size_t at, std::size_t size, const char* what) {
  std::string_view f = block.substr(at, size);
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    // Tested before the multiplication. The largest value let through is 2^61 - 1, and times 8
    // plus a digit of 7 that is exactly 2^64 - 1, so neither step can wrap.
    if (value > (UINT64_MAX >> 3)) throw PkgError(fmt::format("archive header: {} is too large", what));
    value = value * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  for (; i < f.size(); ++i) {
    if (f[i] != '\0' && f[i] != ' ') throw PkgError(fmt::format("archive header: {} is not an octal number", what));
  }
  // A field of blanks or NULs alone is an error and not zero.
  if (digits == 0) throw PkgError(fmt::format("archive header: {} is missing", what));
  return value;
}

// Fills the field with size - 1 zero-padded digits and a closing NUL: 0644 in 8 bytes becomes
// "0000644" and NUL.
void put_octal(std::string& block, std::size_t at, std::size_t size, std::uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, size - 1);
  // The format width pads but does not cut, so a value that is too large shows up as a longer
  // string. The 12-byte size field has 11 digits, enough for sizes just under 8 GiB.
  if (digits.size() > size - 1) throw PkgError("archive member too large for ustar");
  block.replace(at, digits.size(), digits);
  block[at + size - 1] = '\0';
}

// A member name that stays inside the directory it is extracted into.
void check_member_path(const std::string& path) {
  if (path.empty()) throw PkgError("archive member with an empty name");
  if (path.front() == '/') throw PkgError(fmt::format("archive member {} has an absolute name", repr_of(path)));
  std::size_t start = 0;
  // `<=` gives the text after a trailing slash a turn of its own: for "a/" the second round starts
  // at 2, finds an empty part and refuses the name. "a//b" fails in the same way.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") {
      throw PkgError(fmt::format("archive member {} has an unsafe name (empty, \".\" or \"..\" part)", repr_of(path)));
    }
    start = end + 1;
  }
}

// Where the installer keeps each distribution's record. A package writes
// only its own, and only the installer writes it; a member there, or a
// file where one of the directories above it belongs, could replace or
// block another distribution's.
constexpr std::string_view DIST_DIR = "lib/vorna/dist";
// Names at the top of the prefix that the installer keeps for its own
// staging; a leftover one is removed by the next run.
constexpr std::string_view STAGING_PREFIX = ".vorna-pkg-staging-";

void check_member_place(const TarMember& member) {
  const std::string& path = member.path;
  // The slash is required so that only names below the directory match: "lib/vorna/dist/x.json"
  // does, "lib/vorna/distro" does not.
  const bool in_dist = path.size() > DIST_DIR.size() && path.starts_with(DIST_DIR) && path[DIST_DIR.size()] == '/';
  // The directories themselves may be members, since creating one that exists changes nothing; a
  // file of that name may not.
  const bool dist_path = path == "lib" || path == "lib/vorna" || path == DIST_DIR;
  if (in_dist || (dist_path && !member.directory)) {
    throw PkgError(fmt::format("archive member {} would write where the installer keeps the distributions' records "
                               "({}/); a package may not",
                               repr_of(path), DIST_DIR));
  }
  // Applies to the start of the whole path only, because staging directories live at the top of
  // the prefix.
  if (path.starts_with(STAGING_PREFIX)) {
    throw PkgError(fmt::format("archive member {} has a name the installer keeps for itself", repr_of(path)));
  }
}

const char* type_name(char type) {
  switch (type) {
    case '1':
      return "a hard link";
    case '2':
      return "a symbolic link";
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a named pipe";
    default:
      return "of an unsupported kind";
  }
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Absent, not a string and empty are treated alike. `contains` must come first, since indexing a
// const object with a missing key is not allowed.
std::string json_text(const Json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string() || object[key].get_ref<const std::string&>().empty()) {
    throw PkgError(fmt::format("{} has no text \"{}\"", INFO_NAME, key));
  }
  return object[key].get<std::string>();
}

// Turns the description into a PackageInfo or throws at the first entry it cannot accept. It looks
// at the text alone; read_package compares the result with the archive's members.
PackageInfo parse_info(const std::string& text) {
  Json doc;
  try {
    doc = json_parse(text);
  } catch (const JsonError& e) {
    throw PkgError(fmt::format("{} is not JSON: {}", INFO_NAME, e.what()));
  }
  if (!doc.is_object()) throw PkgError(fmt::format("{} is not a JSON object", INFO_NAME));
  PackageInfo info;
  info.name = normalise_name(json_text(doc, "name"));
  // The name is also the file name of the package's record.
  const bool plain_name = std::all_of(info.name.begin(), info.name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // json_text has refused an empty name, so front() is valid here. With no slash possible either,
  // the record's path stays directly inside the dist directory.
  if (!plain_name || info.name.front() == '.' || info.name.front() == '-') {
    throw PkgError(fmt::format("{}: {} is not a distribution name", INFO_NAME, repr_of(info.name)));
  }
  info.version = json_text(doc, "version");
  info.platform = json_text(doc, "platform");
  if (!doc.contains("files") || !doc["files"].is_array()) {
    throw PkgError(fmt::format("{} has no list \"files\"", INFO_NAME));
  }
  for (const Json& entry : doc["files"]) {
    if (!entry.is_object()) throw PkgError(fmt::format("{}: a file entry is not an object", INFO_NAME));
    PackageFile file;
    file.path = json_text(entry, "path");
    file.sha256 = json_text(entry, "sha256");
    // Digests are compared as text later on, and hex_digest gives lower case, so an upper-case one
    // could not match.
    if (!is_hex(file.sha256, 64) || ascii_lower(file.sha256) != file.sha256) {
      throw PkgError(fmt::format("{}: {} has no lower-case SHA-256", INFO_NAME, repr_of(file.path)));
    }
    // The unsigned test rejects negative numbers and fractions. JSON has no octal, so 0644 is
    // listed as 420 and the limit is 511.
    if (!entry.contains("mode") || !entry["mode"].is_number_unsigned() || entry["mode"].get<std::uint64_t>() > 0777) {
      throw PkgError(fmt::format("{}: {} has no permission mode (0 to 0777)", INFO_NAME, repr_of(file.path)));
    }
    file.mode = static_cast<std::uint32_t>(entry["mode"].get<std::uint64_t>());
    check_member_path(file.path);
    info.files.push_back(std::move(file));
  }
  return info;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
    }
    done += static_cast<std::size_t>(w);
  }
}

// `mode` without the group and world write bits, whatever the package says.
void write_new_file(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  // 0664 becomes 0644, and 0777 becomes 0755.
  mode &= ~std::uint32_t{022};
  // O_EXCL makes an existing name an error, so the caller needs a fresh directory or has to remove
  // the old file. The file stays private to its owner until its contents are complete.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot create", path, std::error_code(errno, std::generic_category()));
  try {
    write_all(fd, bytes, path);
    // fchmod sets the exact mode, which the mode given to open would not, as the umask applies
    // there.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
      throw fs::filesystem_error("cannot finish", path, std::error_code(errno, std::generic_category()));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// An exclusive lock on the prefix directory itself, held while a run
// installs: runs into one prefix take turns, and a staging directory that
// exists while the lock is held belongs to no live run.
UniqueFd lock_prefix(const fs::path& prefix) {
  UniqueFd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw fs::filesystem_error("cannot open the installation prefix", prefix,
                               std::error_code(errno, std::generic_category()));
  }
  // Waits until another holder lets go; a signal during the wait only restarts it. The lock lasts
  // as long as the returned descriptor stays open, so the caller must keep it.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw fs::filesystem_error("cannot lock the installation prefix", prefix,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  return fd;
}

// Removes what a run that was killed while it installed left in the
// staging directories. Requires the prefix lock. A link of that name is
// removed itself, never followed.
void remove_dead_staging(const fs::path& prefix) {
  for (const fs::directory_entry& entry : fs::directory_iterator(prefix)) {
    if (!entry.path().filename().string().starts_with(STAGING_PREFIX)) continue;
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
    if (ec) throw fs::filesystem_error("cannot remove a dead run's staging directory", entry.path(), ec);
  }
}

}  // namespace

// Separates two kinds of bad input: a listing of the wrong overall shape throws, while a single
// bad entry is skipped so that the others stay usable. `shown` serves only to name the listing in
// messages.
std::vector<IndexEntry> parse_index(std::string_view text, const std::string& shown) {
  Json listing;
  try {
    listing = json_parse(utf8_sanitize(std::string(text)));
  } catch (const JsonError& e) {
    throw PkgError(fmt::format("{} is not JSON: {}", shown, e.what()));
  }
  if (!listing.is_object() || !listing.contains("files") || !listing["files"].is_array()) {
    throw PkgError(fmt::format("{} has no list \"files\"", shown));
  }
  std::vector<IndexEntry> entries;
  for (const Json& item : listing["files"]) {
    IndexEntry entry;
    // An entry may be a bare file name; size and digest then stay unset, and the caller has
    // nothing declared to check against.
    if (item.is_string()) {
      entry.file_name = item.get<std::string>();
    } else if (item.is_object() && item.contains("name") && item["name"].is_string()) {
      entry.file_name = item["name"].get<std::string>();
      if (item.contains("size")) {
        // A size that is present but malformed drops the entry. Treating it as undeclared would
        // quietly lose the check; the digest below follows the same rule.
        if (!item["size"].is_number_unsigned()) continue;
        entry.size = item["size"].get<std::uint64_t>();
      }
      if (item.contains("sha256")) {
        if (!item["sha256"].is_string()) continue;
        const std::string digest = item["sha256"].get<std::string>();
        if (!is_hex(digest, 64) || ascii_lower(digest) != digest) continue;
        entry.sha256 = digest;
      }
    } else {
      continue;
    }
    const std::string& name = entry.file_name;
    // The name becomes part of a URL and of a local path, so it must be a single visible path
    // component.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// "My_Tool" and "my-tool" both give "my-tool". Names have to pass through here before they are
// compared.
std::string normalise_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return ascii_lower(out);
}

// Splits the stem at each dash and takes the first field as name, the second as version and the
// last two as platform. "my_tool-1.2-x-ubuntu22-x86_64" plus the extension gives "my-tool", "1.2"
// and "ubuntu22-x86_64"; fields between are ignored. A dash in the name would shift the fields, so
// file names spell it with an underscore.
PackageName parse_package_name(std::string_view file_name) {
  if (!ends_with(file_name, PKG_EXTENSION)) {
    throw PkgError(fmt::format("{} is not a release package file name", repr_of(file_name)));
  }
  std::string_view stem = file_name.substr(0, file_name.size() - PKG_EXTENSION.size());
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = stem.find('-', start);
    fields.emplace_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (fields.size() < 5) throw PkgError(fmt::format("malformed release package file name {}", repr_of(file_name)));
  return {normalise_name(fields[0]), fields[1], fields[fields.size() - 2] + "-" + fields.back()};
}

// ID=ubuntu and VERSION_ID="22.04" on an x86_64 machine give "ubuntu22-x86_64". Without a readable
// os-release the result is "linux-x86_64".
std::string this_platform() {
  std::string id, version;
  std::ifstream release("/etc/os-release");
  std::string line;
  auto value_of = [](std::string v) {
    v = py_strip(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  };
  while (std::getline(release, line)) {
    // Matched at the start of the line, so "VERSION_ID=" is not taken for "ID=".
    if (starts_with(line, "ID=")) id = value_of(line.substr(3));
    if (starts_with(line, "VERSION_ID=")) version = value_of(line.substr(11));
  }
  if (id.empty()) id = "linux";
  // Keeps the major version; without a dot, find returns npos and the whole text stays.
  version = version.substr(0, version.find('.'));
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  // The machine name is added after normalising, which would turn x86_64 into x86-64.
  return normalise_name(id + version) + "-" + machine;
}

// Walks the archive header by header and accepts only plain ustar with files and directories. Each
// member that gets through has a relative name without "." or ".." parts, a mode within 0777, and
// a name no other member has.
std::vector<TarMember> read_ustar(std::string_view archive) {
  std::vector<TarMember> members;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (true) {
    // `at` never passes the end, as the check at the bottom of the loop ensures, so the
    // subtraction cannot wrap.
    if (archive.size() - at < BLOCK) throw PkgError("archive is truncated (no end marker)");
    std::string_view block = archive.substr(at, BLOCK);
    if (all_zero(block)) {
      // The first zero block ends the archive; what follows may only be more zeros.
      if (!all_zero(archive.substr(at))) throw PkgError("archive has data after its end marker");
      break;
    }
    // The magic with its NUL and the version "00" are both required, which turns away GNU tar's
    // older form with blanks in their place.
    if (block.substr(257, 6) != std::string_view("ustar\0", 6) || block.substr(263, 2) != "00") {
      throw PkgError("archive member is not in ustar form");
    }
    const std::uint64_t stored_sum = octal_field(block, 148, 8, "checksum");
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
      // The checksum is defined with its own eight bytes counted as blanks, and over unsigned
      // bytes, so a name with bytes above 127 sums correctly.
      sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
    }
    if (sum != stored_sum) throw PkgError("archive header checksum does not match");
    std::string path = field_text(block, 0, 100);
    const std::string prefix = field_text(block, 345, 155);
    // A long path is stored in two fields, with the slash between them left out.
    if (!prefix.empty()) path = prefix + "/" + path;
    const char type = block[156];
    const std::uint64_t mode = octal_field(block, 100, 8, "mode");
    const std::uint64_t size = octal_field(block, 124, 12, "size");
    at += BLOCK;
    TarMember member;
    if (type == '5') {
      // The usual trailing slash of a directory has to go before check_member_path, which would
      // refuse the empty part after it.
      member.directory = true;
      while (!path.empty() && path.back() == '/') path.pop_back();
    } else if (type != '0' && type != '\0') {
      throw PkgError(fmt::format("archive member {} is {}; only regular files and directories are installed",
                                 repr_of(path), type_name(type)));
    }
    check_member_path(path);
    // Bits beyond the permissions are refused and not masked away: 04755 is an error.
    if (mode & ~std::uint64_t{0777}) {
      throw PkgError(fmt::format("archive member {} has set-id or sticky bits (mode {:o})", repr_of(path), mode));
    }
    if (member.directory && size != 0) throw PkgError(fmt::format("archive directory {} has content", repr_of(path)));
    // Compared with what is left, since adding a huge size to `at` could wrap.
    if (size > archive.size() - at) throw PkgError(fmt::format("archive member {} is truncated", repr_of(path)));
    // Checked after the slash is removed, so a directory "a/" and a file "a" count as the same
    // name.
    if (!seen.insert(path).second) throw PkgError(fmt::format("archive member {} occurs twice", repr_of(path)));
    member.path = std::move(path);
    member.mode = static_cast<std::uint32_t>(mode);
    member.bytes = std::string(archive.substr(at, size));
    // Rounds up to whole blocks: 1000 bytes advance by 1511 / 512 * 512 = 1024, and an empty file
    // by 0.
    at += (size + BLOCK - 1) / BLOCK * BLOCK;
    // The content may fit while its padding is cut off.
    if (at > archive.size()) throw PkgError(fmt::format("archive member {} is truncated", repr_of(member.path)));
    members.push_back(std::move(member));
  }
  return members;
}

std::string write_ustar(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) {
    std::string block(BLOCK, '\0');
    std::string name = m.path + (m.directory ? "/" : "");
    std::string prefix;
    if (name.size() > 100) {
      // Starts before the last character, so the closing slash of a directory is not chosen as the
      // split.
      const auto slash = name.rfind('/', name.size() - 2);
      // The only split tried is at the last slash, with at most 155 bytes before it and 100 after.
      // A 90-byte folder and a 30-byte file name give a prefix of 90 and a name of 30.
      if (slash == std::string::npos || slash > 155 || name.size() - slash - 1 > 100) {
        throw PkgError(fmt::format("archive member name too long: {}", repr_of(m.path)));
      }
      prefix = name.substr(0, slash);
      name = name.substr(slash + 1);
    }
    block.replace(0, name.size(), name);
    put_octal(block, 100, 8, m.mode);
    // Owner, group and, further down, the modification time are written as zero, so the archive
    // does not depend on who packs it or when.
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    put_octal(block, 124, 12, m.directory ? 0 : m.bytes.size());
    put_octal(block, 136, 12, 0);
    block[156] = m.directory ? '5' : '0';
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    block.replace(345, prefix.size(), prefix);
    // The sum is taken with blanks in this field, as read_ustar takes it, so they must be in place
    // before the loop below.
    block.replace(148, 8, "        ");
    std::uint64_t sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    // Six digits always suffice: 512 bytes of 255 add up to 130560, which is 377000 in octal.
    block.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    out += block;
    if (!m.directory) {
      out += m.bytes;
      // The outer remainder turns a full block of padding into none: 1000 bytes get 24, 512 bytes
      // get 0.
      out.append((BLOCK - m.bytes.size() % BLOCK) % BLOCK, '\0');
    }
  }
  out.append(2 * BLOCK, '\0');
  return out;
}

// Returns a package whose files and description agree in both directions, or throws PkgError.
// `max_unpacked` is passed to the decompression as its limit, since a small file can unpack to a
// very large one.
Package read_package(std::string_view file_bytes, std::size_t max_unpacked) {
  std::string archive;
  try {
    archive = gzip_decompress(file_bytes, max_unpacked);
  } catch (const GzipError& e) {
    throw PkgError(fmt::format("not a readable package: {}", e.what()));
  }
  std::vector<TarMember> members = read_ustar(archive);
  Package package;
  bool have_info = false;
  for (TarMember& m : members) {
    // The description may stand anywhere in the archive. It is kept out of `members`, so it is not
    // installed as a file.
    if (m.path == INFO_NAME && !m.directory) {
      package.info = parse_info(m.bytes);
      have_info = true;
    } else {
      package.members.push_back(std::move(m));
    }
  }
  if (!have_info) throw PkgError(fmt::format("the package holds no {}", INFO_NAME));
  std::set<std::string> listed;
  for (const PackageFile& f : package.info.files) {
    // The count comparison at the end relies on listed paths being unique.
    if (!listed.insert(f.path).second) throw PkgError(fmt::format("{} lists {} twice", INFO_NAME, repr_of(f.path)));
  }
  std::size_t files = 0;
  for (const TarMember& m : package.members) {
    // Runs for directories too, ahead of the skip below, because they can carry a reserved name as
    // well.
    check_member_place(m);
    if (m.directory) continue;
    ++files;
    auto it = std::find_if(package.info.files.begin(), package.info.files.end(),
                           [&](const PackageFile& f) { return f.path == m.path; });
    if (it == package.info.files.end()) {
      throw PkgError(fmt::format("the package holds {}, which {} does not list", repr_of(m.path), INFO_NAME));
    }
    Sha256Hasher hasher;
    hasher.update(m.bytes);
    const std::string digest = hasher.hex_digest();
    if (digest != it->sha256) {
      throw PkgError(fmt::format("{}: digest {} does not match the listed {}", repr_of(m.path), digest, it->sha256));
    }
    if (m.mode != it->mode) {
      throw PkgError(fmt::format("{}: mode {:o} does not match the listed {:o}", repr_of(m.path), m.mode, it->mode));
    }
  }
  // Each held file was found in the list, and neither side has duplicates, so equal counts mean
  // that both hold the same paths. A listed file without a member makes the list longer.
  if (files != package.info.files.size()) {
    throw PkgError(fmt::format("{} lists files that the package does not hold", INFO_NAME));
  }
  return package;
}

// Builds the description from the members, so digests and modes match by construction. The members
// must not include one named INFO_NAME: the archive would then hold that name twice, and
// read_ustar refuses it.
std::string write_package(const std::string& name, const std::string& version, const std::string& platform,
                          const std::vector<TarMember>& members) {
  Json files = Json::array();
  for (const TarMember& m : members) {
    if (m.directory) continue;
    Sha256Hasher hasher;
    hasher.update(m.bytes);
    files.push_back(Json{{"path", m.path}, {"mode", m.mode}, {"sha256", hasher.hex_digest()}});
  }
  Json info{{"name", name}, {"version", version}, {"platform", platform}, {"files", files}};
  std::vector<TarMember> all;
  all.push_back(TarMember{std::string(INFO_NAME), false, 0644, json_dump(info, {.indent = 2})});
  all.insert(all.end(), members.begin(), members.end());
  return gzip_compress(write_ustar(all), 6);
}

void extract_package(const Package& package, const fs::path& dir) {
  for (const TarMember& m : package.members) {
    const fs::path target = dir / m.path;
    // An archive need not list the directories above a file, so they are made as needed. The modes
    // of directory members are not applied.
    fs::create_directories(target.parent_path());
    if (m.directory) {
      fs::create_directories(target);
      continue;
    }
    write_new_file(target, m.bytes, m.mode);
  }
}

// Works in two passes. The first reads and checks every file, and a failure there leaves the
// installed files as they were. The second installs the packages in the order given; if one fails,
// those before it stay installed.
void install_packages(const std::vector<fs::path>& files, const fs::path& prefix) {
  // Must come before the staging cleanup, which could otherwise delete the directory of a run
  // still at work. It is held until the function returns.
  const UniqueFd prefix_lock = lock_prefix(prefix);
  remove_dead_staging(prefix);
  std::vector<Package> packages;
  for (const fs::path& file : files) {
    std::error_code ec;
    const fs::file_status found = fs::status(file, ec);
    if (!fs::exists(found)) {
      throw PkgError(fmt::format("{}: no such file; give the path of a .vpkg package file. Nothing was installed",
                                 file.string()));
    }
    if (fs::is_directory(found)) {
      throw PkgError(fmt::format("{} is a folder: give the path of a .vpkg package file in it. Nothing was installed",
                                 file.string()));
    }
    if (!fs::is_regular_file(found)) throw PkgError(fmt::format("{}: not a package file", file.string()));
    Package package;
    try {
      package = read_package(read_whole_file(file));
      const PackageName named = parse_package_name(file.filename().string());
      // The file name can be changed by anyone who copies the file, so it has to agree with the
      // description inside.
      if (named.name != package.info.name || named.version != package.info.version) {
        throw PkgError(fmt::format("its name says {} {} but it holds {} {}", named.name, named.version,
                                   package.info.name, package.info.version));
      }
    } catch (const PkgError& e) {
      throw PkgError(fmt::format("{}: {}; nothing was installed", file.filename().string(), e.what()));
    }
    packages.push_back(std::move(package));
  }
  const fs::path dist_dir = prefix / "lib" / "vorna" / "dist";
  for (const Package& package : packages) {
    // mkdtemp replaces the X's in this very string. The directory lies inside the prefix so that
    // the renames normally stay within one file system.
    std::string pattern = (prefix / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("cannot create a staging directory", prefix,
                                 std::error_code(errno, std::generic_category()));
    }
    const fs::path staging = pattern;
    try {
      // Everything is written out before the first rename, so a full disk shows up while the
      // installed files are still untouched.
      extract_package(package, staging);
      for (const TarMember& m : package.members) {
        const fs::path target = prefix / m.path;
        if (m.directory) {
          fs::create_directories(target);
          continue;
        }
        fs::create_directories(target.parent_path());
        // rename replaces the name only: a running program keeps its inode.
        fs::rename(staging / m.path, target);
      }
      // Written after the files are in place, so a record does not announce a version whose files
      // have not arrived.
      Json record{{"name", package.info.name}, {"version", package.info.version},
                  {"platform", package.info.platform}, {"files", Json::array()}};
      for (const PackageFile& f : package.info.files) record["files"].push_back(f.path);
      fs::create_directories(dist_dir);
      const fs::path record_path = dist_dir / (package.info.name + ".json");
      const fs::path tmp = dist_dir / ("." + package.info.name + ".json.tmp");
      // A temporary file left by a killed run would make the exclusive create in write_new_file
      // fail.
      fs::remove(tmp);
      write_new_file(tmp, json_dump(record, {.indent = 2}) + "\n", 0644);
      // Replaces the record of an earlier version in one step; a reader sees the old or the new
      // one, not a partial file.
      fs::rename(tmp, record_path);
    } catch (...) {
      std::error_code ec;
      fs::remove_all(staging, ec);
      throw;
    }
    std::error_code ec;
    // Only directories are left in it by now. A failure is ignored, as the next run removes
    // leftovers.
    fs::remove_all(staging, ec);
  }
}

// `name` is used as the file name unchanged, so it has to be in the normalised form under which
// install_packages stores records.
std::optional<std::string> installed_version(const fs::path& dist_dir, const std::string& name) {
  try {
    Json record = json_parse(read_whole_file(dist_dir / (name + ".json")));
    if (record.is_object() && record.contains("version") && record["version"].is_string()) {
      return record["version"].get<std::string>();
    }
  } catch (const std::exception&) {
    // A missing or unreadable record means "not installed".
  }
  return std::nullopt;
}

// Goes up two levels from the executable: /opt/vorna/bin/vorna-pkg gives /opt/vorna. The result is
// empty when the link cannot be read.
fs::path running_prefix() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

}  // namespace vorna::pkg
