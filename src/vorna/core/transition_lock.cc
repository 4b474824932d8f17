/*
 * Grants named locks per resource with a bounded wait and remembers a label for the holder. An
 * acquire finds or creates the resource's mutex under `_meta_lock`, waits on it with that lock
 * dropped, then stores the label under `_holders_lock`. Release goes the other way: it unlocks
 * first and then drops the label. The two bookkeeping locks are never held together, so they need
 * no order between them. Status is worked out by probing the mutexes, with labels added only for
 * names found locked.
 */
#include "vorna/core/transition_lock.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"

namespace vorna::core {

namespace {

std::shared_ptr<spdlog::logger> transition_lock_logger() { return get_logger("vorna.core.transition_lock"); }

// The default holder label: the thread's name, or its id for an unnamed thread.
std::string calling_thread_label() {
  std::string name = current_thread_name();
  if (!name.empty()) return name;
  std::ostringstream out;
  out << "thread-" << std::this_thread::get_id();
  return out.str();
}

}  // namespace

OwnedRecursiveMutex* TransitionLock::find_lock(std::string_view resource) const {
  std::lock_guard guard(_meta_lock);
  auto it = _locks.find(resource);
  return it == _locks.end() ? nullptr : it->second.get();
}

std::optional<std::string> TransitionLock::holder_of(std::string_view resource) const {
  std::lock_guard guard(_holders_lock);
  auto it = _holders.find(resource);
  if (it == _holders.end()) return std::nullopt;
  return it->second;
}

bool TransitionLock::acquire(std::string_view resource, double timeout, std::string_view holder) {
  OwnedRecursiveMutex* mutex = nullptr;
  {
    std::lock_guard guard(_meta_lock);
    auto it = _locks.find(resource);
    // The table entry and the `_order` entry are made under one hold of `_meta_lock`, so a name is
    // listed once. It stays listed even if the wait below times out.
    if (it == _locks.end()) {
      it = _locks.emplace(std::string(resource), std::make_unique<OwnedRecursiveMutex>()).first;
      _order.emplace_back(resource);
    }
    mutex = it->second.get();
  }
  // The wait happens with no table or holder lock held.
  const bool granted = mutex->try_lock_for(std::chrono::duration<double>(timeout));
  if (granted) {
    std::string recorded = holder.empty() ? calling_thread_label() : std::string(holder);
    {
      std::lock_guard guard(_holders_lock);
      auto it = _holders.find(resource);
      if (it == _holders.end()) {
        _holders.emplace(std::string(resource), recorded);
      } else {
        // A re-entrant acquire lands here and replaces the label: "first" followed by "second"
        // leaves "second".
        it->second = recorded;
      }
    }
    transition_lock_logger()->debug("TransitionLock acquired: {} (holder: {})", resource, recorded);
  } else {
    transition_lock_logger()->warn("TransitionLock timeout: {} (held by: {}, waited {:.1f}s)", resource,
                                   holder_of(resource).value_or("unknown"), timeout);
  }
  return granted;
}

void TransitionLock::release(std::string_view resource) {
  OwnedRecursiveMutex* mutex = find_lock(resource);
  if (mutex == nullptr) return;
  try {
    // The unlock comes first because it is also the ownership test. If it throws, the real
    // holder's label must stay as it is.
    mutex->unlock();
  } catch (const LockOwnershipError&) {
    transition_lock_logger()->debug("TransitionLock release (not held): {}", resource);
    return;
  }
  {
    std::lock_guard guard(_holders_lock);
    auto it = _holders.find(resource);
    if (it != _holders.end()) _holders.erase(it);
  }
  transition_lock_logger()->debug("TransitionLock released: {}", resource);
}

bool TransitionLock::is_locked(std::string_view resource) {
  OwnedRecursiveMutex* mutex = find_lock(resource);
  if (mutex == nullptr) return false;
  // A re-entrant mutex also grants its own owner, which is why the caller's own hold reads as
  // free. The extra hold must be given back at once to restore the count.
  if (mutex->try_lock()) {
    mutex->unlock();
    return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::optional<std::string>>> TransitionLock::get_status() {
  std::vector<std::string> names;
  {
    std::lock_guard guard(_meta_lock);
    // Working on a copy lets the loop call `is_locked`, which takes the non-recursive `_meta_lock`
    // itself and would deadlock if it were still held here.
    names = _order;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> status;
  status.reserve(names.size());
  for (auto& name : names) {
    std::optional<std::string> holder;
    if (is_locked(name)) holder = holder_of(name);
    // `name` is moved only after both lookups above have used it.
    status.emplace_back(std::move(name), std::move(holder));
  }
  return status;
}

}  // namespace vorna::core
