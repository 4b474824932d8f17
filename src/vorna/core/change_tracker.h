#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vorna/base/string_hash.h"

namespace vorna::core {

// A subscriber's cycles whose number of earlier drains is a multiple of this
// (the first included) are full scans.
inline constexpr std::int64_t FULL_SCAN_FALLBACK_INTERVAL = 10;

// Turns the graph's node mutations into one change feed per subscriber: for
// each registered subscriber it keeps the ids created or updated and the ids
// removed since that subscriber last drained, and counts its drains. A host
// attaches one to the graph; the graph notifies, agents drain.
// Thread-safety: every operation takes one internal mutex, so any thread may
// call any operation; a drain is atomic with respect to the notifications.
class ChangeTracker {
 public:
  using IdSet = std::unordered_set<std::string>;

  ChangeTracker() = default;
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  // `register` (a reserved word here): adds the subscriber with empty sets
  // and a cycle count of 0; a registered one keeps its pending ids and count.
  void register_subscriber(std::string_view subscriber_id);
  // Forgets the subscriber, its pending ids and its count. Unknown ids are ignored.
  void unregister(std::string_view subscriber_id);
  bool is_registered(std::string_view subscriber_id) const;

  // Adds `node_id` to every subscriber's changed set.
  void notify_created(std::string_view node_id);
  void notify_updated(std::string_view node_id);
  // Takes `node_id` out of every changed set and adds it to every removed set.
  void notify_removed(std::string_view node_id);

  // (changed, removed) since the subscriber's last drain, handed over to the
  // caller; its sets start empty again and its cycle count grows by 1. An
  // unregistered subscriber gets two empty sets and stays unregistered.
  std::pair<IdSet, IdSet> drain(std::string_view subscriber_id);

  // True for a subscriber's first cycle and whenever its drain count is a
  // multiple of FULL_SCAN_FALLBACK_INTERVAL; true for an unregistered one.
  bool should_full_scan(std::string_view subscriber_id) const;

  // Ids in the subscriber's changed set (removed ids not counted); 0 when unregistered.
  std::size_t get_dirty_count(std::string_view subscriber_id) const;
  // Drains since registration; 0 when unregistered.
  std::int64_t get_cycle_count(std::string_view subscriber_id) const;
  std::size_t subscriber_count() const;

  // "ChangeTracker(subscribers={'a': 2, 'b': 0})": changed-set sizes in
  // registration order.
  std::string to_string() const;

 private:
  struct Subscriber {
    std::string id;
    IdSet dirty;
    IdSet removed;
    std::int64_t cycle_count = 0;
  };
  using SubscriberList = std::list<Subscriber>;

  const Subscriber* find(std::string_view subscriber_id) const;  // requires _lock
  Subscriber* find(std::string_view subscriber_id);              // requires _lock

  mutable std::mutex _lock;
  SubscriberList _subscribers;  // registration order
  std::unordered_map<std::string, SubscriberList::iterator, TransparentStringHash, std::equal_to<>> _index;
};

}  // namespace vorna::core
