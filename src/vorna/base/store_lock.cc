#include "vorna/base/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vorna/base/private_file.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

std::optional<long> read_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(buffer, &end, 10);
  if (end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

fs::path StoreLock::lock_path(const fs::path& store_path) {
  fs::path path = store_path;
  path += ".lock";
  return path;
}

StoreLock StoreLock::acquire(const fs::path& store_path) {
  const fs::path path = lock_path(store_path);
  if (path.has_parent_path()) create_private_directories(path.parent_path());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw Error("could not open the store lock " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    if (saved != EWOULDBLOCK) {
      throw Error("could not lock the store " + store_path.string() + ": " + std::strerror(saved));
    }
    const std::optional<long> holder = read_pid(fd.get());
    throw StoreLockedError(store_path.string() + " is in use by " +
                               (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
                               " (a running vorna-server, or a restore or import into it)",
                           holder);
  }
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    if (::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
      // The lock holds without the pid; a refusal then names no process.
    }
  }
  return StoreLock(std::move(fd));
}

}  // namespace vorna
