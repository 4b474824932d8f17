#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/owned_mutex.h"
#include "vorna/base/string_hash.h"

namespace vorna::core {

// Named, per-resource mutual exclusion with a bounded wait and a record of
// who holds each resource: transitions of one resource run one at a time,
// those of different resources in parallel. Each resource has a re-entrant
// mutex owned per thread; only the thread granted a resource can release it.
// Entries are created by the first `acquire` of a name and live as long as
// the instance. Logs to "vorna.core.transition_lock".
// Thread-safety: one instance is shared by every thread that transitions
// the same resources; every operation may be called from any thread. The
// table and the holder map are each guarded by a short-held mutex that is
// never held while waiting for a resource.
class TransitionLock {
 public:
  TransitionLock() = default;
  TransitionLock(const TransitionLock&) = delete;
  TransitionLock& operator=(const TransitionLock&) = delete;

  // Waits up to `timeout` seconds for `resource` (0 tries once; a negative
  // value waits without limit). On a grant records `holder`, or the calling
  // thread's name when it is empty, and returns true; on a time-out logs a
  // warning and returns false.
  bool acquire(std::string_view resource, double timeout = 30.0, std::string_view holder = {});

  // Releases one hold of `resource` by the calling thread. A release of an
  // unknown name does nothing; one by a thread that does not hold the
  // resource is refused with a debug line and changes nothing.
  void release(std::string_view resource);

  // True when another thread holds `resource`; false when it is free, held
  // by the calling thread itself, or unknown. Never waits.
  bool is_locked(std::string_view resource);

  // Every name ever acquired, in order of first acquire, mapped to its holder
  // when another thread holds it, else to nothing.
  std::vector<std::pair<std::string, std::optional<std::string>>> get_status();

 private:
  using LockTable =
      std::unordered_map<std::string, std::unique_ptr<OwnedRecursiveMutex>, TransparentStringHash,
                         std::equal_to<>>;

  // The resource's mutex, or null for an unknown name. The mutex lives as
  // long as this instance, so the pointer stays valid after the table lock.
  OwnedRecursiveMutex* find_lock(std::string_view resource) const;
  std::optional<std::string> holder_of(std::string_view resource) const;

  mutable std::mutex _meta_lock;      // guards _locks and _order
  LockTable _locks;
  std::vector<std::string> _order;    // names in order of creation
  mutable std::mutex _holders_lock;   // guards _holders
  std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>> _holders;
};

}  // namespace vorna::core
