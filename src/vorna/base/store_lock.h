#pragma once

// The exclusive lock of one store, held by the daemon for its whole life
// and by every command that writes the store (import, restore, switch,
// rotate-key, change-passphrase), so two writers never share it.
//
// The lock sits on the store file itself: an open-file-description lock
// (F_OFD_SETLK) on one byte far beyond anything SQLite locks, so it never
// meets SQLite's own locks, holds on network file systems as well, and
// cannot be bypassed by deleting a file beside the store. The holder's pid
// goes into the side file "<store path>.lock" for the refusal message only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
//
// Closing any descriptor of a file drops the POSIX locks its process holds
// on that file, SQLite's among them: take the lock before this process
// opens the store with SQLite, and let it go only after every connection
// of this process to the store is closed.
class StoreLock {
 public:
  // Takes the lock of the store at `store_path` without waiting, creating
  // the store file (0600, empty) and its directories (0700) when missing.
  // Throws StoreLockedError ("<path> is in use by process <pid> (...)") when
  // another holder has it, and Error when the store file cannot be opened
  // or locked.
  static StoreLock acquire(const std::filesystem::path& store_path);

  // Whether some holder, in any process, has the lock of the store at
  // `store_path` now. Creates nothing; a missing store is not held. Opens
  // and closes a descriptor of the store (see the class comment).
  static bool is_held(const std::filesystem::path& store_path);

  // The same test with its doubt kept: FREE when there is no store file or
  // nothing holds its lock, HELD when a holder has it, UNKNOWN when the file
  // cannot be opened or the lock not asked about. Never throws.
  enum class State { FREE, HELD, UNKNOWN };
  static State state(const std::filesystem::path& store_path) noexcept;

  // "<store path>.lock", where the holder's pid is written.
  static std::filesystem::path lock_path(const std::filesystem::path& store_path);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // Releases the lock. A store file that the acquire created and that is
  // still empty is removed first (with the pid file), and then each
  // directory the acquire created for it that is empty by then, so a
  // command that was refused later leaves no empty store or folder behind.
  ~StoreLock();

 private:
  StoreLock(UniqueFd fd, std::filesystem::path store_path, bool created,
            std::vector<std::filesystem::path> made_dirs) noexcept
      : _fd(std::move(fd)), _store_path(std::move(store_path)), _created(created), _made_dirs(std::move(made_dirs)) {}
  void release() noexcept;

  UniqueFd _fd;
  std::filesystem::path _store_path;
  bool _created = false;  // the acquire made the store file
  std::vector<std::filesystem::path> _made_dirs;  // the directories the acquire made, outermost first
};

}  // namespace vorna
