/*
 * Creates, writes and reads files and directories meant for their owner alone. A write goes to a
 * temporary file beside the target, is flushed and closed, and only then renamed over it, so a
 * reader finds either the old content or the whole new one. The temporary's name carries the
 * writer's process id, which is_dead_writers_temporary later uses to tell leftovers from files
 * still being written. Most failures are thrown as filesystem_error; the two noexcept helpers
 * report by result or not at all.
 */
#include "vorna/base/private_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "vorna/base/fd.h"

namespace vorna {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Removes the temporary file unless released.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : _path(std::move(path)) {}
  ~TempFileGuard() {
    if (!_released) {
      // The error_code form does not throw for a failed removal, which matters because this runs
      // while another exception may be unwinding.
      std::error_code ignored;
      fs::remove(_path, ignored);
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { _released = true; }

 private:
  fs::path _path;
  bool _released = false;
};

std::string random_suffix() {
  std::random_device rd;
  // Padded to eight lower-case hex digits, the exact form is_dead_writers_temporary demands;
  // change both together.
  return fmt::format("{:08x}", rd());
}

// Flushes the directory entry of a rename; a file system that cannot sync a
// directory is not an error.
void sync_directory(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // Parents come first, ending at an existing directory or an empty path. The root is its own
  // parent, so it is turned into an empty path to stop the recursion.
  create_private_directories(dir.parent_path() == dir ? fs::path() : dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("create_directory", dir, errno);
  // EEXIST may mean another process made the directory meanwhile, or that a plain file has the
  // name; only the second is an error.
  if (!fs::is_directory(dir, ec)) {
    throw fs::filesystem_error("create_directory", dir, std::make_error_code(std::errc::not_a_directory));
  }
}

bool tighten_private_directory(const fs::path& dir, const std::function<bool(std::string_view name)>& ours) noexcept {
  try {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory is left alone.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) == 0) return false;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat entry {};
      if (::lstat(it->path().c_str(), &entry) != 0) return false;
      if (!(S_ISREG(entry.st_mode) || S_ISDIR(entry.st_mode)) || entry.st_uid != ::geteuid()) return false;
      // One entry that is a link or special file, belongs to another user, or is not recognised by
      // `ours` leaves the mode unchanged, since the directory may be shared.
      if (!ours(it->path().filename().string())) return false;
    }
    if (ec) return false;
    // Keeps the owner's bits and drops the rest: 0755 becomes 0700 and 0550 becomes 0500. True
    // therefore means that the mode was really changed.
    return ::chmod(dir.c_str(), st.st_mode & 0700) == 0;
  } catch (...) {
    // Also catches what `ours` throws, which would otherwise end the process because the function
    // is noexcept.
    return false;
  }
}

void create_private_file(const fs::path& path) noexcept {
  // Every failure (EEXIST included) is left to the open that follows.
  UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

bool is_dead_writers_temporary(std::string_view name) {
  // For "a.json.tmp-4242-00c0ffee" the part after the mark is "4242-00c0ffee": the dash is at 4
  // and 13 - 4 - 1 leaves the eight suffix digits. Searching from the right lets the base name
  // contain the mark too.
  const std::size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view rest = name.substr(mark + 5);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || rest.size() - dash - 1 != 8) return false;
  long pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 1'000'000'000L) return false;
    pid = pid * 10 + (c - '0');
  }
  for (const char c : rest.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Process id 0 would make kill address the caller's own process group. Signal 0 below sends
  // nothing and only tests whether the process exists.
  if (pid <= 0) return false;
  // Alive, or not ours to ask about: left alone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void write_private_file_atomically(const fs::path& path, std::string_view bytes, bool create_parents) {
  const fs::path parent = path.parent_path();
  if (create_parents) create_private_directories(parent);
  fs::path temp = path;
  // Appended to the full path so that the temporary lies in the target's directory; rename cannot
  // move a file across file systems.
  temp += fmt::format(".tmp-{}-{}", static_cast<long>(::getpid()), random_suffix());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw_errno("open", temp, errno);
  // Set up only after the exclusive open succeeded, so a file that already had this name is never
  // removed.
  TempFileGuard guard(temp);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", temp, errno);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the final name pointing at missing or
  // partial data.
  if (::fsync(fd.get()) != 0) throw_errno("fsync", temp, errno);
  if (const int err = fd.close_checked(); err != 0) throw_errno("close", temp, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("rename", path, errno);
  guard.release();
  sync_directory(parent);
}

std::string read_whole_file(const fs::path& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed and fail only on reading, so it is refused up
  // front with a clear error.
  if (fs::is_directory(path, ec)) {
    throw fs::filesystem_error("read", path, std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_errno("open", path, errno ? errno : ENOENT);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw_errno("read", path, EIO);
  return buffer.str();
}

std::optional<std::string> read_file_at_most(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) throw_errno("read", path, EISDIR);
  // Refuses a large regular file before reading any of it.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string out;
  // A regular file's size is only a hint (it may grow while read); a pipe
  // or device has none. The loop stops one byte past the bound either way.
  std::array<char, 65536> chunk;
  while (out.size() <= max_bytes) {
    // Asks for at most one byte beyond the bound. With a bound of 10, a 10-byte file is followed
    // by a read that returns 0 and is accepted, while an eleventh byte ends the loop and gives
    // nothing.
    const std::size_t want = std::min(chunk.size(), max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read", path, errno);
    }
    if (n == 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace vorna
