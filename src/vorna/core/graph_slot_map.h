#pragma once

// Slot-indexed storage of the memory graph: values by slot in fixed chunks,
// and the per-node value map keyed by node slot built on them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/slices.h"
#include "vorna/core/id_set.h"

namespace vorna::core {

// Values by slot in chunks of CHUNK values, each made (its values
// value-initialised) when a slot in it is first needed. Growing never moves
// a value, so the slot range grows without copying what is held or touching
// its memory twice, and a reference to a value stays valid until `clear`.
// Chunks below the highest one that no slot needed cost one pointer.
// Thread-safety: none.
template <class T, std::size_t CHUNK_BITS = 10>
class SlotChunks {
 public:
  static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS;

  // One past the highest slot whose chunk may exist.
  std::size_t size() const noexcept { return _chunks.size() * CHUNK; }
  // The value of `slot`, its chunk made first when missing.
  T& ensure(std::size_t slot) {
    const std::size_t chunk = slot >> CHUNK_BITS;
    if (chunk >= _chunks.size()) _chunks.resize(std::max(chunk + 1, _chunks.size() * 2));
    auto& held = _chunks[chunk];
    if (!held) held = std::make_unique<T[]>(CHUNK);
    return held[slot & (CHUNK - 1)];
  }
  // Makes every missing chunk below slot `slots` now, on up to `workers`
  // threads: a batch about to fill that many slots one after another then
  // finds their memory made (and its pages touched) already, instead of
  // faulting it in page by page on one thread.
  void make_chunks(std::size_t slots, std::size_t workers) {
    const std::size_t chunks = (slots + CHUNK - 1) / CHUNK;
    if (chunks > _chunks.size()) _chunks.resize(chunks);
    run_in_chunks(chunks, workers, 1, "vorna-slot-chunks", [this](std::size_t begin, std::size_t end) {
      for (std::size_t chunk = begin; chunk < end; ++chunk) {
        if (!_chunks[chunk]) _chunks[chunk] = std::make_unique<T[]>(CHUNK);
      }
    });
  }
  // As make_chunks, for the chunks of the slots listed.
  void make_chunks_of(const std::vector<std::uint32_t>& slots, std::size_t workers) {
    std::vector<std::size_t> wanted;
    for (std::uint32_t slot : slots) {
      const std::size_t chunk = slot >> CHUNK_BITS;
      if (chunk < _chunks.size() && _chunks[chunk]) continue;
      if (wanted.empty() || wanted.back() != chunk) wanted.push_back(chunk);
    }
    if (wanted.empty()) return;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.back() >= _chunks.size()) _chunks.resize(std::max(wanted.back() + 1, _chunks.size() * 2));
    run_in_chunks(wanted.size(), workers, 1, "vorna-slot-chunks", [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (!_chunks[wanted[i]]) _chunks[wanted[i]] = std::make_unique<T[]>(CHUNK);
      }
    });
  }
  // The value of `slot`, or null when its chunk was never made.
  T* find(std::size_t slot) noexcept {
    const std::size_t chunk = slot >> CHUNK_BITS;
    if (chunk >= _chunks.size() || !_chunks[chunk]) return nullptr;
    return &_chunks[chunk][slot & (CHUNK - 1)];
  }
  const T* find(std::size_t slot) const noexcept { return const_cast<SlotChunks*>(this)->find(slot); }
  // The value of a slot whose chunk exists.
  T& operator[](std::size_t slot) noexcept { return _chunks[slot >> CHUNK_BITS][slot & (CHUNK - 1)]; }
  const T& operator[](std::size_t slot) const noexcept { return _chunks[slot >> CHUNK_BITS][slot & (CHUNK - 1)]; }
  // Calls fn(slot, value) for every value of every made chunk, in slot order.
  template <class F>
  void for_each(F&& fn) const {
    for (std::size_t chunk = 0; chunk < _chunks.size(); ++chunk) {
      if (!_chunks[chunk]) continue;
      for (std::size_t i = 0; i < CHUNK; ++i) fn(static_cast<std::uint32_t>(chunk * CHUNK + i), _chunks[chunk][i]);
    }
  }
  // Frees every chunk.
  void clear() noexcept { std::vector<std::unique_ptr<T[]>>().swap(_chunks); }

 private:
  std::vector<std::unique_ptr<T[]>> _chunks;
};

// The by-id calls of a slot map `Map`: each resolves the id through the
// map's interner and goes on to Map's slot call of the same name.
template <class Map, class V>
class SlotMapById {
 public:
  void insert_or_assign(std::string_view node_id, V value) {
    map().insert_or_assign_slot(_names->intern(node_id), std::move(value));
  }
  const V* find(std::string_view node_id) const {
    auto slot = _names->find(node_id);
    return slot ? map().find_slot(*slot) : nullptr;
  }
  bool contains(std::string_view node_id) const { return find(node_id) != nullptr; }
  // The value of the id; throws MissingKeyError when none is held.
  const V& at(std::string_view node_id) const {
    if (const V* value = find(node_id)) return *value;
    throw MissingKeyError(std::string(node_id));
  }
  bool erase(std::string_view node_id) noexcept {
    auto slot = _names->find(node_id);
    return slot && map().erase_slot(*slot);
  }

 protected:
  explicit SlotMapById(IdInternerPtr names) : _names(std::move(names)) {}
  ~SlotMapById() = default;
  IdInternerPtr _names;

 private:
  Map& map() { return static_cast<Map&>(*this); }
  const Map& map() const { return static_cast<const Map&>(*this); }
};

// At most one value per node, held in slot chunks by the node's slot in the
// graph's node interner. Every held value holds a reference to its slot,
// released when the value is erased or the map cleared or destroyed.
// Owned by the graph. Thread-safety: none; the graph's owner serialises
// every call.
template <class V>
class NodeSlotMap : public SlotMapById<NodeSlotMap<V>, V> {
  using ById = SlotMapById<NodeSlotMap<V>, V>;

 public:
  explicit NodeSlotMap(IdInternerPtr names) : ById(std::move(names)) {}
  ~NodeSlotMap() { clear(); }
  NodeSlotMap(const NodeSlotMap&) = delete;
  NodeSlotMap& operator=(const NodeSlotMap&) = delete;

  std::size_t size() const noexcept { return _count; }
  bool empty() const noexcept { return _count == 0; }

  // ---- by slot ----
  void insert_or_assign_slot(std::uint32_t slot, V value) {
    auto& held = _values.ensure(slot);
    if (!held) {
      _names->add_ref(slot);
      ++_count;
    }
    held = std::move(value);
  }
  const V* find_slot(std::uint32_t slot) const {
    const auto* held = _values.find(slot);
    return held && *held ? &**held : nullptr;
  }
  // True when the slot held a value.
  bool erase_slot(std::uint32_t slot) noexcept {
    auto* held = _values.find(slot);
    if (!held || !*held) return false;
    held->reset();
    --_count;
    _names->drop_ref(slot);
    return true;
  }

  // ---- by node id: see SlotMapById ----

  // (id, value) of every held value, in slot order.
  std::vector<std::pair<std::string, V>> items() const {
    std::vector<std::pair<std::string, V>> out;
    out.reserve(_count);
    _values.for_each([&](std::uint32_t slot, const std::optional<V>& held) {
      if (held) out.emplace_back(_names->name(slot), *held);
    });
    return out;
  }

  void clear() noexcept {
    if (_count != 0) {
      _values.for_each([&](std::uint32_t slot, const std::optional<V>& held) {
        if (held) _names->drop_ref(slot);
      });
    }
    _values.clear();
    _count = 0;
  }

 private:
  using ById::_names;
  SlotChunks<std::optional<V>> _values;
  std::size_t _count = 0;
};

// The hash of a list of texts, for maps keyed by such lists.
struct TextListHash {
  std::size_t operator()(const std::vector<std::string>& texts) const noexcept {
    std::size_t h = texts.size();
    for (const std::string& text : texts) h = h * 1000003U ^ std::hash<std::string>{}(text);
    return h;
  }
};

// As NodeSlotMap, for values that many nodes hold alike (domain lists, a
// primary domain, a project): each distinct value is held once, counted by
// the nodes that hold it and let go with the last of them, and a node's
// entry is a pointer to it. A value found stays valid until its node's
// entry is replaced or erased. Owned by the graph. Thread-safety: none;
// the graph's owner serialises every call.
template <class V, class Hash = std::hash<V>>
class SharedNodeSlotMap : public SlotMapById<SharedNodeSlotMap<V, Hash>, V> {
  using ById = SlotMapById<SharedNodeSlotMap<V, Hash>, V>;

 public:
  explicit SharedNodeSlotMap(IdInternerPtr names) : ById(std::move(names)) {}
  ~SharedNodeSlotMap() { clear(); }
  SharedNodeSlotMap(const SharedNodeSlotMap&) = delete;
  SharedNodeSlotMap& operator=(const SharedNodeSlotMap&) = delete;

  std::size_t size() const noexcept { return _count; }
  bool empty() const noexcept { return _count == 0; }
  // Distinct values held.
  std::size_t distinct() const noexcept { return _values.size(); }

  // ---- by slot ----
  void insert_or_assign_slot(std::uint32_t slot, V value) {
    Entry*& held = _slots.ensure(slot);
    auto [entry, added] = _values.try_emplace(std::move(value), 0);
    ++entry->second;
    if (held != nullptr) {
      drop(held);
    } else {
      _names->add_ref(slot);
      ++_count;
    }
    held = &*entry;
  }
  const V* find_slot(std::uint32_t slot) const {
    Entry* const* held = _slots.find(slot);
    return held && *held ? &(*held)->first : nullptr;
  }
  // True when the slot held a value.
  bool erase_slot(std::uint32_t slot) noexcept {
    Entry** held = _slots.find(slot);
    if (!held || !*held) return false;
    drop(*held);
    *held = nullptr;
    --_count;
    _names->drop_ref(slot);
    return true;
  }

  // ---- by node id: see SlotMapById ----

  // (id, value) of every held value, in slot order.
  std::vector<std::pair<std::string, V>> items() const {
    std::vector<std::pair<std::string, V>> out;
    out.reserve(_count);
    _slots.for_each([&](std::uint32_t slot, Entry* held) {
      if (held) out.emplace_back(_names->name(slot), held->first);
    });
    return out;
  }

  void clear() noexcept {
    if (_count != 0) {
      _slots.for_each([&](std::uint32_t slot, Entry* held) {
        if (held) _names->drop_ref(slot);
      });
    }
    _slots.clear();
    _values.clear();
    _count = 0;
  }

 private:
  // Each distinct value and the count of nodes holding it; the map's nodes
  // never move, so a node's pointer to its entry stays good.
  using Values = std::unordered_map<V, std::size_t, Hash>;
  using Entry = typename Values::value_type;
  void drop(Entry* entry) noexcept {
    if (--entry->second == 0) _values.erase(_values.find(entry->first));
  }

  using ById::_names;
  Values _values;
  SlotChunks<Entry*> _slots;
  std::size_t _count = 0;
};

}  // namespace vorna::core
