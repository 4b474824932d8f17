#include "vorna/core/id_set.h"

#include <algorithm>
#include <mutex>

#include "vorna/base/error.h"

namespace vorna::core {

// ---- IdInterner -------------------------------------------------------------------------

IdInterner::IdInterner() : _chunks(std::make_unique<std::unique_ptr<std::string[]>[]>(MAX_CHUNKS)) {}

IdInterner::~IdInterner() = default;

std::uint32_t IdInterner::intern(std::string_view id) {
  {
    std::shared_lock lock(_mutex);
    auto it = _slots.find(id);
    if (it != _slots.end()) return it->second;
  }
  std::unique_lock lock(_mutex);
  auto it = _slots.find(id);
  if (it != _slots.end()) return it->second;
  const std::uint32_t slot = _count;
  const std::uint32_t chunk = slot >> CHUNK_BITS;
  if (chunk >= MAX_CHUNKS) throw Error("id interner is full");
  if (!_chunks[chunk]) _chunks[chunk] = std::make_unique<std::string[]>(CHUNK_SIZE);
  std::string& stored = _chunks[chunk][slot & (CHUNK_SIZE - 1)];
  stored.assign(id);
  _slots.emplace(std::string_view(stored), slot);
  ++_count;
  return slot;
}

std::optional<std::uint32_t> IdInterner::find(std::string_view id) const {
  std::shared_lock lock(_mutex);
  auto it = _slots.find(id);
  if (it == _slots.end()) return std::nullopt;
  return it->second;
}

std::uint32_t IdInterner::size() const {
  std::shared_lock lock(_mutex);
  return _count;
}

// ---- IdSet -------------------------------------------------------------------------------

bool IdSet::insert(std::string_view id) { return insert_slot(_names->intern(id)); }

bool IdSet::erase(std::string_view id) {
  if (_count == 0) return false;
  auto slot = _names->find(id);
  return slot && erase_slot(*slot);
}

bool IdSet::contains(std::string_view id) const {
  if (_count == 0 || !_names) return false;
  auto slot = _names->find(id);
  return slot && contains_slot(*slot);
}

bool IdSet::insert_slot(std::uint32_t slot) {
  if (_dense) {
    const std::size_t word = slot / 32;
    if (word >= _data.size()) _data.resize(std::max(word + 1, _data.size() + _data.size() / 2), 0);
    const std::uint32_t bit = 1U << (slot % 32);
    if (_data[word] & bit) return false;
    _data[word] |= bit;
    ++_count;
    return true;
  }
  auto pos = std::lower_bound(_data.begin(), _data.end(), slot);
  if (pos != _data.end() && *pos == slot) return false;
  _data.insert(pos, slot);
  ++_count;
  maybe_densify(slot);
  return true;
}

bool IdSet::erase_slot(std::uint32_t slot) {
  if (_dense) {
    const std::size_t word = slot / 32;
    if (word >= _data.size()) return false;
    const std::uint32_t bit = 1U << (slot % 32);
    if (!(_data[word] & bit)) return false;
    _data[word] &= ~bit;
    --_count;
    return true;
  }
  auto pos = std::lower_bound(_data.begin(), _data.end(), slot);
  if (pos == _data.end() || *pos != slot) return false;
  _data.erase(pos);
  --_count;
  return true;
}

bool IdSet::contains_slot(std::uint32_t slot) const {
  if (_dense) {
    const std::size_t word = slot / 32;
    return word < _data.size() && (_data[word] & (1U << (slot % 32))) != 0;
  }
  return std::binary_search(_data.begin(), _data.end(), slot);
}

void IdSet::clear() noexcept {
  _data.clear();
  _data.shrink_to_fit();
  _count = 0;
  _dense = false;
}

// A sorted vector costs 32 bits per member and a bitset one bit per slot up
// to the highest member: switch once the bitset is the smaller of the two.
// Small sets stay sparse (a bucket of a few ids high in the slot range must
// not cost a bitset of the whole range).
void IdSet::maybe_densify(std::uint32_t slot) {
  if (_count < 64) return;
  const std::size_t highest = std::max<std::size_t>(slot, _data.back());
  if (static_cast<std::size_t>(_count) * 32 < highest + 1) return;
  std::vector<std::uint32_t> bits(highest / 32 + 1, 0);
  for (std::uint32_t member : _data) bits[member / 32] |= 1U << (member % 32);
  _data = std::move(bits);
  _dense = true;
}

std::vector<std::string> IdSet::to_vector() const {
  std::vector<std::string> out;
  out.reserve(_count);
  for_each_slot([&](std::uint32_t slot) { out.push_back(_names->name(slot)); });
  return out;
}

std::unordered_set<std::string> IdSet::to_unordered_set() const {
  std::unordered_set<std::string> out;
  out.reserve(_count);
  for_each_slot([&](std::uint32_t slot) { out.insert(_names->name(slot)); });
  return out;
}

bool IdSet::operator==(const IdSet& other) const {
  if (_count != other._count) return false;
  bool same = true;
  for_each_slot([&](std::uint32_t slot) {
    if (same && !other.contains_slot(slot)) same = false;
  });
  return same;
}

void IdSet::iterator::settle() {
  if (!_set->_dense) return;
  const auto& data = _set->_data;
  const std::size_t end = data.size() * 32;
  while (_pos < end) {
    const std::uint32_t word = data[_pos / 32] >> (_pos % 32);
    if (word != 0) {
      _pos += static_cast<std::size_t>(__builtin_ctz(word));
      return;
    }
    _pos = (_pos / 32 + 1) * 32;
  }
  _pos = end;
}

}  // namespace vorna::core
