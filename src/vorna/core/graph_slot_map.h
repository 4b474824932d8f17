#pragma once

// A per-node value map of the memory graph keyed by node slot.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/core/id_set.h"

namespace vorna::core {

// At most one value per node, held in a vector by the node's slot in the
// graph's node interner. Every held value holds a reference to its slot,
// released when the value is erased or the map cleared or destroyed.
// Owned by the graph. Thread-safety: none; the graph's owner serialises
// every call.
template <class V>
class NodeSlotMap {
 public:
  explicit NodeSlotMap(IdInternerPtr names) : _names(std::move(names)) {}
  ~NodeSlotMap() { clear(); }
  NodeSlotMap(const NodeSlotMap&) = delete;
  NodeSlotMap& operator=(const NodeSlotMap&) = delete;

  std::size_t size() const noexcept { return _count; }
  bool empty() const noexcept { return _count == 0; }

  // ---- by slot ----
  void insert_or_assign_slot(std::uint32_t slot, V value) {
    if (slot >= _values.size()) _values.resize(std::max<std::size_t>(slot + 1, _values.size() + _values.size() / 2));
    auto& held = _values[slot];
    if (!held) {
      _names->add_ref(slot);
      ++_count;
    }
    held = std::move(value);
  }
  const V* find_slot(std::uint32_t slot) const {
    return slot < _values.size() && _values[slot] ? &*_values[slot] : nullptr;
  }
  // True when the slot held a value.
  bool erase_slot(std::uint32_t slot) noexcept {
    if (slot >= _values.size() || !_values[slot]) return false;
    _values[slot].reset();
    --_count;
    _names->drop_ref(slot);
    return true;
  }

  // ---- by node id ----
  void insert_or_assign(std::string_view node_id, V value) { insert_or_assign_slot(_names->intern(node_id), std::move(value)); }
  const V* find(std::string_view node_id) const {
    auto slot = _names->find(node_id);
    return slot ? find_slot(*slot) : nullptr;
  }
  bool contains(std::string_view node_id) const { return find(node_id) != nullptr; }
  // The value of the id; throws MissingKeyError when none is held.
  const V& at(std::string_view node_id) const {
    if (const V* value = find(node_id)) return *value;
    throw MissingKeyError(std::string(node_id));
  }
  bool erase(std::string_view node_id) noexcept {
    auto slot = _names->find(node_id);
    return slot && erase_slot(*slot);
  }

  // (id, value) of every held value, in slot order.
  std::vector<std::pair<std::string, V>> items() const {
    std::vector<std::pair<std::string, V>> out;
    out.reserve(_count);
    for (std::size_t slot = 0; slot < _values.size(); ++slot) {
      if (_values[slot]) out.emplace_back(_names->name(static_cast<std::uint32_t>(slot)), *_values[slot]);
    }
    return out;
  }

  void clear() noexcept {
    for (std::size_t slot = 0; slot < _values.size(); ++slot) {
      if (_values[slot]) _names->drop_ref(static_cast<std::uint32_t>(slot));
    }
    std::vector<std::optional<V>>().swap(_values);
    _count = 0;
  }

 private:
  IdInternerPtr _names;
  std::vector<std::optional<V>> _values;
  std::size_t _count = 0;
};

}  // namespace vorna::core
