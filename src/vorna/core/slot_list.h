#pragma once

// A short list of small plain values in 16 bytes, for the graph's per-node
// lists: a node holds one of these for every structure that lists its
// edges, so the list's own size counts once per node.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

namespace vorna::core {

// The heap blocks of every SlotList. A block of up to POOLED_BYTES is carved
// from slabs, in size classes GRAIN bytes apart, with no header of its own:
// the list knows its block's size and says it when it gives the block back.
// A block given back waits in its class for the next block of that class;
// slabs, cut from memory mapped for them alone, are kept for the life of
// the process. Larger blocks are malloc's.
// Thread-safety: any thread may take and give blocks at once.
namespace slot_blocks {
inline constexpr std::size_t GRAIN = 8;
inline constexpr std::size_t POOLED_BYTES = 256;
// A block of at least `bytes` bytes (more than 0), aligned for a pointer;
// throws std::bad_alloc.
void* take(std::size_t bytes);
// Gives back a block that take(bytes) answered.
void give(void* block, std::size_t bytes) noexcept;
// Bytes of the slabs carved so far (those of blocks in use and those
// waiting in their classes).
std::size_t slab_bytes() noexcept;
}  // namespace slot_blocks

// Up to INLINE values are kept in place; more in one heap block of the
// capacity reserved (or half as much again as it held, when a push finds it
// full), which slot_blocks hands out. Emptying the list frees its block. The top bit of the capacity word
// is a flag the owner may keep with the list (`flag`, `set_flag`), so that a
// slot table of lists needs no byte of its own beside each.
// Thread-safety: none.
template <class T>
class SlotList {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*) &&
                alignof(T) <= alignof(void*));

 public:
  static constexpr std::uint32_t INLINE = sizeof(void*) / sizeof(T);

  SlotList() noexcept = default;
  ~SlotList() { free_block(); }
  SlotList(const SlotList&) = delete;
  SlotList& operator=(const SlotList&) = delete;

  std::uint32_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  std::uint32_t capacity() const noexcept { return _cap & CAP_MASK; }
  T* data() noexcept { return capacity() <= INLINE ? _in.values : _in.block; }
  const T* data() const noexcept { return capacity() <= INLINE ? _in.values : _in.block; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + _size; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + _size; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& back() noexcept { return data()[_size - 1]; }
  const T& back() const noexcept { return data()[_size - 1]; }
  std::span<const T> view() const noexcept { return {data(), _size}; }

  void push_back(const T& value) {
    if (_size == capacity()) grow_to(next_capacity());
    data()[_size++] = value;
  }
  // Puts `value` before `pos` (a position of this list, or end()).
  void insert(const T* pos, const T& value) {
    const auto at = static_cast<std::size_t>(pos - data());
    if (_size == capacity()) grow_to(next_capacity());
    T* values = data();
    std::memmove(values + at + 1, values + at, (_size - at) * sizeof(T));
    values[at] = value;
    ++_size;
  }
  // Removes the value at `pos`; the last one gone frees the block.
  void erase(const T* pos) noexcept {
    const auto at = static_cast<std::size_t>(pos - data());
    T* values = data();
    std::memmove(values + at, values + at + 1, (_size - at - 1) * sizeof(T));
    if (--_size == 0) clear();
  }
  // Room for `count` values in all.
  void reserve(std::size_t count) {
    if (count > capacity()) grow_to(count);
  }
  // Empties the list and frees its block; the flag stays.
  void clear() noexcept {
    free_block();
    _size = 0;
    _cap = (_cap & FLAG) | INLINE;
  }

  bool flag() const noexcept { return (_cap & FLAG) != 0; }
  void set_flag(bool on) noexcept { _cap = on ? (_cap | FLAG) : (_cap & ~FLAG); }

 private:
  static constexpr std::uint32_t FLAG = 0x80000000U;
  static constexpr std::uint32_t CAP_MASK = ~FLAG;

  std::size_t next_capacity() const noexcept {
    const std::size_t cap = capacity();
    return std::max<std::size_t>(cap + cap / 2, cap + 2);
  }
  void grow_to(std::size_t count) {
    if (count > CAP_MASK) throw std::bad_alloc();
    auto* block = static_cast<T*>(slot_blocks::take(count * sizeof(T)));
    std::memcpy(block, data(), _size * sizeof(T));
    free_block();
    _in.block = block;
    _cap = (_cap & FLAG) | static_cast<std::uint32_t>(count);
  }
  void free_block() noexcept {
    if (capacity() > INLINE) slot_blocks::give(_in.block, capacity() * sizeof(T));
  }

  union In {
    T values[INLINE];
    T* block;
  } _in{};
  std::uint32_t _size = 0;
  std::uint32_t _cap = INLINE;  // capacity (INLINE: in place), the flag in the top bit
};

}  // namespace vorna::core
