#pragma once

// Compact sets of node or edge ids. Each id text is interned once into a
// small integer slot; a set holds slots, sparse (a sorted vector) while it
// is small against the slot range and dense (a bitset) once that is
// smaller. A graph of a million nodes thus keeps its many index buckets and
// the snapshot of its retrievable set in a few bytes per member.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorna/base/string_hash.h"

namespace vorna::core {

// Gives every id text a slot, the first free integer, and keeps it for the
// life of the interner: slots are never reused, so a stale membership can
// never come to name another id.
// Thread-safety: `intern` is called by one writer at a time (the graph's
// serialisation); `find` and `name` may run on any thread at the same time
// as the writer (a set copied out of the graph is read after the engine's
// lock is released). `name` of a slot is safe once that slot was handed out
// to the reader through a synchronising operation.
class IdInterner {
 public:
  static constexpr std::uint32_t CHUNK_BITS = 14;
  static constexpr std::uint32_t CHUNK_SIZE = 1U << CHUNK_BITS;
  static constexpr std::uint32_t MAX_CHUNKS = 1U << 14;

  IdInterner();
  ~IdInterner();
  IdInterner(const IdInterner&) = delete;
  IdInterner& operator=(const IdInterner&) = delete;

  // The slot of `id`, made when new. Throws vorna::Error past 2^28 ids.
  std::uint32_t intern(std::string_view id);
  // The slot of `id`, or nothing when it was never interned.
  std::optional<std::uint32_t> find(std::string_view id) const;
  // The id text of a slot that this interner handed out.
  const std::string& name(std::uint32_t slot) const {
    return _chunks[slot >> CHUNK_BITS][slot & (CHUNK_SIZE - 1)];
  }
  // Slots handed out so far.
  std::uint32_t size() const;

 private:
  mutable std::shared_mutex _mutex;  // guards _slots and _count
  std::unordered_map<std::string_view, std::uint32_t, TransparentStringHash, std::equal_to<>> _slots;
  std::uint32_t _count = 0;
  // Fixed directory of name chunks: a chunk never moves once made, so
  // readers of existing names never race with the writer.
  std::unique_ptr<std::unique_ptr<std::string[]>[]> _chunks;
};

using IdInternerPtr = std::shared_ptr<IdInterner>;

// A set of ids over one interner. Iteration yields the id texts (in slot
// order, which is the order in which ids were first interned); copies share
// the interner, which lives as long as any set over it.
// Thread-safety: none for the set itself; a copy handed to another thread
// may be read there while the graph goes on changing its own sets.
class IdSet {
 public:
  IdSet() = default;
  explicit IdSet(IdInternerPtr names) : _names(std::move(names)) {}

  // ---- by id text ----
  // True when the id was added (it was not a member).
  bool insert(std::string_view id);
  // True when the id was a member.
  bool erase(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }

  // ---- by slot (the graph's own fast path) ----
  bool insert_slot(std::uint32_t slot);
  bool erase_slot(std::uint32_t slot);
  bool contains_slot(std::uint32_t slot) const;

  std::size_t size() const noexcept { return _count; }
  bool empty() const noexcept { return _count == 0; }
  // Empties the set (back to the sparse form).
  void clear() noexcept;
  const IdInternerPtr& interner() const noexcept { return _names; }

  // Members as texts, in iteration order.
  std::vector<std::string> to_vector() const;
  std::unordered_set<std::string> to_unordered_set() const;
  // Calls fn(slot) for each member in slot order.
  template <class F>
  void for_each_slot(F&& fn) const {
    if (!_dense) {
      for (std::uint32_t slot : _data) fn(slot);
      return;
    }
    for (std::size_t w = 0; w < _data.size(); ++w) {
      std::uint32_t word = _data[w];
      while (word != 0) {
        const int bit = __builtin_ctz(word);
        fn(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(bit)));
        word &= word - 1;
      }
    }
  }

  // Same members (compared by slot; both sets must share one interner).
  bool operator==(const IdSet& other) const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    iterator() = default;
    iterator(const IdSet* set, std::size_t pos) : _set(set), _pos(pos) { settle(); }
    reference operator*() const { return _set->_names->name(slot()); }
    pointer operator->() const { return &**this; }
    std::uint32_t slot() const {
      return _set->_dense ? static_cast<std::uint32_t>(_pos) : _set->_data[_pos];
    }
    iterator& operator++() {
      ++_pos;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return _pos == other._pos; }

   private:
    void settle();  // moves a dense position onto the next member
    const IdSet* _set = nullptr;
    std::size_t _pos = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, end_pos()); }

 private:
  friend class iterator;
  std::size_t end_pos() const noexcept { return _dense ? _data.size() * 32 : _data.size(); }
  void maybe_densify(std::uint32_t slot);

  IdInternerPtr _names;
  // Sparse: the member slots, ascending. Dense: bit i of word i/32 is slot i.
  std::vector<std::uint32_t> _data;
  std::uint32_t _count = 0;
  bool _dense = false;
};

}  // namespace vorna::core
