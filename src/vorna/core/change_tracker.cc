/*
 * Fans each node notification out to per-subscriber sets of ids and hands those sets over when the
 * subscriber drains, all under one mutex. Subscribers live in a list that keeps registration
 * order, and a hash index maps each id to its place there, so lookups avoid a walk while
 * notifications visit the whole list. Public methods take the lock themselves and then use `find`
 * or the index; calling one public method from another would lock the non-recursive mutex twice.
 */
#include "vorna/core/change_tracker.h"

#include "vorna/base/json.h"

namespace vorna::core {

const ChangeTracker::Subscriber* ChangeTracker::find(std::string_view subscriber_id) const {
  auto it = _index.find(subscriber_id);
  return it == _index.end() ? nullptr : &*it->second;
}

ChangeTracker::Subscriber* ChangeTracker::find(std::string_view subscriber_id) {
  auto it = _index.find(subscriber_id);
  return it == _index.end() ? nullptr : &*it->second;
}

void ChangeTracker::register_subscriber(std::string_view subscriber_id) {
  std::lock_guard guard(_lock);
  if (_index.contains(subscriber_id)) return;
  _subscribers.push_back(Subscriber{std::string(subscriber_id), {}, {}, 0});
  // List iterators stay valid while other subscribers come and go, which is what lets the index
  // store them.
  _index.emplace(std::string(subscriber_id), std::prev(_subscribers.end()));
}

void ChangeTracker::unregister(std::string_view subscriber_id) {
  std::lock_guard guard(_lock);
  auto it = _index.find(subscriber_id);
  if (it == _index.end()) return;
  // The list entry goes first, while the index entry still holds the iterator to it.
  _subscribers.erase(it->second);
  _index.erase(it);
}

bool ChangeTracker::is_registered(std::string_view subscriber_id) const {
  std::lock_guard guard(_lock);
  return find(subscriber_id) != nullptr;
}

void ChangeTracker::notify_created(std::string_view node_id) {
  std::lock_guard guard(_lock);
  for (auto& sub : _subscribers) sub.dirty.emplace(node_id);
}

void ChangeTracker::notify_updated(std::string_view node_id) {
  std::lock_guard guard(_lock);
  for (auto& sub : _subscribers) sub.dirty.emplace(node_id);
}

void ChangeTracker::notify_removed(std::string_view node_id) {
  std::lock_guard guard(_lock);
  const std::string id(node_id);
  for (auto& sub : _subscribers) {
    // A later create does not undo this: remove then create leaves the id in both sets.
    sub.dirty.erase(id);
    sub.removed.insert(id);
  }
}

std::pair<ChangeTracker::IdSet, ChangeTracker::IdSet> ChangeTracker::drain(
    std::string_view subscriber_id) {
  std::lock_guard guard(_lock);
  Subscriber* sub = find(subscriber_id);
  if (sub == nullptr) return {};
  // Handing the sets over and leaving fresh empty ones is the same as copy
  // and replace, without the copy.
  std::pair<IdSet, IdSet> out{std::move(sub->dirty), std::move(sub->removed)};
  // A moved-from set has unspecified content, so only assigning a new one guarantees an empty
  // start.
  sub->dirty = IdSet();
  sub->removed = IdSet();
  sub->cycle_count += 1;
  return out;
}

bool ChangeTracker::should_full_scan(std::string_view subscriber_id) const {
  std::lock_guard guard(_lock);
  const Subscriber* sub = find(subscriber_id);
  // An unregistered id counts as 0 drains, and 0 % 10 is 0, so it is told to scan fully.
  const std::int64_t count = sub == nullptr ? 0 : sub->cycle_count;
  return count % FULL_SCAN_FALLBACK_INTERVAL == 0;
}

std::size_t ChangeTracker::get_dirty_count(std::string_view subscriber_id) const {
  std::lock_guard guard(_lock);
  const Subscriber* sub = find(subscriber_id);
  return sub == nullptr ? 0 : sub->dirty.size();
}

std::int64_t ChangeTracker::get_cycle_count(std::string_view subscriber_id) const {
  std::lock_guard guard(_lock);
  const Subscriber* sub = find(subscriber_id);
  return sub == nullptr ? 0 : sub->cycle_count;
}

std::size_t ChangeTracker::subscriber_count() const {
  std::lock_guard guard(_lock);
  return _subscribers.size();
}

std::string ChangeTracker::to_string() const {
  std::lock_guard guard(_lock);
  std::string out = "ChangeTracker(subscribers={";
  bool first = true;
  for (const auto& sub : _subscribers) {
    if (!first) out += ", ";
    first = false;
    out += python_repr(Json(sub.id));
    out += ": ";
    out += std::to_string(sub.dirty.size());
  }
  out += "})";
  return out;
}

}  // namespace vorna::core
