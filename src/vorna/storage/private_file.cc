/*
 * Creates directories and files private to their owner, reads files whole, and replaces a file so
 * that its path leads to either the old content or the complete new one. A replacement is written
 * to a temporary file beside the target, flushed, closed and renamed over it, in that order. A
 * guard removes the temporary file if a step fails before the rename.
 */
#include "vorna/storage/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace vorna::storage {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Closes the descriptor and, unless released, removes the temporary file.
class TempFileGuard {
 public:
  TempFileGuard(int fd, fs::path path) : _fd(fd), _path(std::move(path)) {}
  ~TempFileGuard() {
    if (_fd >= 0) ::close(_fd);
    if (!_released) {
      std::error_code ignored;
      // The non-throwing form is needed, as this may run while another exception unwinds.
      fs::remove(_path, ignored);
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  int fd() const { return _fd; }
  // Closes the descriptor, reporting a failed close (the last chance to see
  // a write error on some file systems).
  void close_checked() {
    int fd = _fd;
    // Given up before the close, so the destructor cannot close the number again after it has been
    // reused.
    _fd = -1;
    if (::close(fd) != 0) throw_errno("close", _path, errno);
  }
  void release() { _released = true; }

 private:
  int _fd;
  fs::path _path;
  bool _released = false;
};

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// Flushes the directory entry of a rename; a file system that cannot sync a
// directory is not an error.
void sync_directory(const fs::path& dir) {
  // A bare file name has an empty parent path, which means the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // The root is its own parent, so an empty path is passed there to end the recursion. For a/b/c
  // the order is a, a/b, a/b/c; directories already there keep their mode.
  create_private_directories(dir.parent_path() == dir ? fs::path() : dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("create_directory", dir, errno);
  // EEXIST is accepted because another process may have made the directory first, but it also
  // comes up for a plain file of that name.
  if (!fs::is_directory(dir, ec)) {
    throw fs::filesystem_error("create_directory", dir, std::make_error_code(std::errc::not_a_directory));
  }
}

void create_private_file(const fs::path& path) noexcept {
  // O_EXCL leaves an existing file untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void write_private_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  create_private_directories(parent);
  fs::path temp = path;
  // The same directory keeps the rename within one file system, where it is atomic; process id and
  // random suffix keep concurrent writers apart.
  temp += fmt::format(".tmp-{}-{}", static_cast<long>(::getpid()), random_suffix());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open", temp, errno);
  TempFileGuard guard(fd, temp);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(guard.fd(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", temp, errno);
    }
    // A write may be short: if 4 of 10 bytes went out, the next round starts at byte 4 with 6
    // left.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(guard.fd()) != 0) throw_errno("fsync", temp, errno);
  guard.close_checked();
  if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("rename", path, errno);
  // The temporary name is gone once renamed, so the guard has nothing left to remove.
  guard.release();
  sync_directory(parent);
}

std::string read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw fs::filesystem_error("read", path, std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_errno("open", path, errno ? errno : ENOENT);
  std::ostringstream buffer;
  // An empty file sets the fail bit on buffer, not on in, so it reads as an empty string.
  buffer << in.rdbuf();
  if (in.bad()) throw_errno("read", path, EIO);
  return buffer.str();
}

}  // namespace vorna::storage
