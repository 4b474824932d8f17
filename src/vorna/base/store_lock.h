#pragma once

// The exclusive lock of one store: an advisory lock (flock) on the file
// "<store path>.lock", held by the daemon for its whole life and by the
// offline tools that write the store, so two writers never share it. The
// holder's pid is written into the lock file for the refusal message.

#include <filesystem>
#include <optional>
#include <string>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"

namespace vorna {

// The store is locked by another process (or another holder in this one).
class StoreLockedError : public StateError {
 public:
  StoreLockedError(const std::string& message, std::optional<long> holder_pid)
      : StateError(message), _holder_pid(holder_pid) {}
  // The pid the holder wrote, when it could be read.
  std::optional<long> holder_pid() const noexcept { return _holder_pid; }

 private:
  std::optional<long> _holder_pid;
};

// Holds the lock until it is destroyed (or its process ends, however it
// ends). Move-only; its descriptor is closed on exec, so children never
// hold it. Not thread-safe: one owner.
class StoreLock {
 public:
  // Takes the lock of the store at `store_path` without waiting, creating
  // the lock file (0600) and its directory (0700) when needed. Throws
  // StoreLockedError ("<what> is in use by process <pid>") when another
  // holder has it, and Error when the lock file cannot be opened.
  static StoreLock acquire(const std::filesystem::path& store_path);

  // "<store path>.lock".
  static std::filesystem::path lock_path(const std::filesystem::path& store_path);

  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  explicit StoreLock(UniqueFd fd) : _fd(std::move(fd)) {}
  UniqueFd _fd;
};

}  // namespace vorna
