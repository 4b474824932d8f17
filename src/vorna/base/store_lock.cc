#include "vorna/base/store_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vorna/base/private_file.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

// The locked byte: SQLite locks bytes near 1 GiB only, so a lock at 2^62
// never conflicts with a reader's or writer's own SQLite locks.
constexpr off_t kLockedByte = off_t{1} << 62;

// How often an acquire retries when the file it locked was removed (by a
// holder releasing an empty store) before the lock was taken.
constexpr int kAttempts = 50;

struct flock locked_byte(short type) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = kLockedByte;
  request.l_len = 1;
  request.l_pid = 0;
  return request;
}

std::optional<long> read_pid(const fs::path& pid_path) {
  UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buffer[32] = {};
  const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(buffer, &end, 10);
  if (end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

void write_pid(const fs::path& pid_path) noexcept {
  UniqueFd fd(::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;  // the lock holds without it; a refusal then names no process
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // As above: only the message loses the pid.
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates `dir` and its missing ancestors (private), adding those it found
// missing to `made`, outermost first. Throws std::filesystem::filesystem_error.
void make_directories(const fs::path& dir, std::vector<fs::path>& made) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = dir; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  create_private_directories(dir);
  made.insert(made.end(), missing.rbegin(), missing.rend());
}

}  // namespace

fs::path StoreLock::lock_path(const fs::path& store_path) {
  fs::path path = store_path;
  path += ".lock";
  return path;
}

StoreLock StoreLock::acquire(const fs::path& store_path) {
  std::vector<fs::path> made_dirs;
  if (store_path.has_parent_path()) make_directories(store_path.parent_path(), made_dirs);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool created = true;
    UniqueFd fd(::open(store_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno == ENOENT && store_path.has_parent_path()) {
      // A holder releasing an empty store removed the directories it had
      // made for it: make them again.
      make_directories(store_path.parent_path(), made_dirs);
      continue;
    }
    if (!fd && errno == EEXIST) {
      created = false;
      fd.reset(::open(store_path.c_str(), O_RDWR | O_CLOEXEC));
      if (!fd && errno == ENOENT) continue;  // removed in between: make it again
    }
    if (!fd) {
      throw Error("could not open the store " + store_path.string() + " to lock it: " + std::strerror(errno));
    }
    struct stat by_fd {};
    if (::fstat(fd.get(), &by_fd) != 0 || !S_ISREG(by_fd.st_mode)) {
      throw Error("could not lock the store " + store_path.string() + ": it is not a regular file");
    }
    struct flock request = locked_byte(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &request) != 0) {
      const int saved = errno;
      if (saved != EAGAIN && saved != EACCES) {
        throw Error("could not lock the store " + store_path.string() + ": " + std::strerror(saved));
      }
      const std::optional<long> holder = read_pid(lock_path(store_path));
      throw StoreLockedError(store_path.string() + " is in use by " +
                                 (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
                                 " (a running vorna-server, or a command that writes it: import, restore, switch, "
                                 "rotate-key or change-passphrase)",
                             holder);
    }
    // A holder that released an empty store removed its file: the lock then
    // sits on a file no path names any more, and the store is not locked.
    struct stat by_path {};
    if (::stat(store_path.c_str(), &by_path) != 0 || !same_file(by_fd, by_path)) continue;
    write_pid(lock_path(store_path));
    return StoreLock(std::move(fd), store_path, created, std::move(made_dirs));
  }
  throw Error("could not lock the store " + store_path.string() + ": its file keeps being replaced");
}

bool StoreLock::is_held(const fs::path& store_path) { return state(store_path) == State::HELD; }

StoreLock::State StoreLock::state(const fs::path& store_path) noexcept {
  UniqueFd fd(::open(store_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? State::FREE : State::UNKNOWN;
  struct flock request = locked_byte(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &request) != 0) return State::UNKNOWN;
  return request.l_type != F_UNLCK ? State::HELD : State::FREE;
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : _fd(std::move(other._fd)),
      _store_path(std::move(other._store_path)),
      _created(other._created),
      _made_dirs(std::move(other._made_dirs)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    _fd = std::move(other._fd);
    _store_path = std::move(other._store_path);
    _created = other._created;
    _made_dirs = std::move(other._made_dirs);
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() noexcept {
  if (!_fd) return;
  if (_created) {
    // Still holding the lock: nobody else can be writing the file now, and
    // one who opened it meanwhile finds it gone once it gets the lock.
    struct stat by_fd {};
    struct stat by_path {};
    if (::fstat(_fd.get(), &by_fd) == 0 && by_fd.st_size == 0 && ::stat(_store_path.c_str(), &by_path) == 0 &&
        same_file(by_fd, by_path)) {
      ::unlink(_store_path.c_str());
      ::unlink(lock_path(_store_path).c_str());
      // Innermost first; a directory something else was put in meanwhile
      // stays, and so do those around it.
      for (auto dir = _made_dirs.rbegin(); dir != _made_dirs.rend(); ++dir) {
        if (::rmdir(dir->c_str()) != 0) break;
      }
    }
  }
  _fd.reset();
}

}  // namespace vorna
