#pragma once

// An insertion-ordered hash map: iteration follows the order in which keys
// were first stored, storing under a present key keeps its place, and
// lookup, insertion and erasure by key are O(1) on average.

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/string_hash.h"

namespace vorna::core {

using vorna::TransparentStringHash;

// The map. Entries live in a list (stable addresses); the index maps a
// pointer to each entry's key to its list position, so each key is stored
// once. Iterators stay valid until their own entry is erased.
// Thread-safety: none; the owner serialises every call.
template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<const K, V>;
  using List = std::list<value_type>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) {
    for (const auto& entry : other._list) insert_or_assign(entry.first, entry.second);
  }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      clear();
      for (const auto& entry : other._list) insert_or_assign(entry.first, entry.second);
    }
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  iterator begin() noexcept { return _list.begin(); }
  iterator end() noexcept { return _list.end(); }
  const_iterator begin() const noexcept { return _list.begin(); }
  const_iterator end() const noexcept { return _list.end(); }
  std::size_t size() const noexcept { return _list.size(); }
  bool empty() const noexcept { return _list.empty(); }

  template <class Q>
  iterator find(const Q& key) {
    auto it = _index.find(KeyRef::probe(key));
    return it == _index.end() ? _list.end() : it->second;
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    auto it = _index.find(KeyRef::probe(key));
    return it == _index.end() ? _list.end() : const_iterator(it->second);
  }
  template <class Q>
  bool contains(const Q& key) const {
    return _index.find(KeyRef::probe(key)) != _index.end();
  }
  // The value under `key`, or null.
  template <class Q>
  V* get(const Q& key) {
    auto it = find(key);
    return it == _list.end() ? nullptr : &it->second;
  }
  template <class Q>
  const V* get(const Q& key) const {
    auto it = find(key);
    return it == _list.end() ? nullptr : &it->second;
  }

  // Stores `value` under `key`: a present key keeps its place.
  template <class KK, class VV>
  iterator insert_or_assign(KK&& key, VV&& value) {
    auto it = find(key);
    if (it != _list.end()) {
      it->second = std::forward<VV>(value);
      return it;
    }
    _list.emplace_back(K(std::forward<KK>(key)), std::forward<VV>(value));
    auto entry = std::prev(_list.end());
    _index.emplace(KeyRef{&entry->first}, entry);
    return entry;
  }
  // The value under `key`, inserted default-constructed at the end when absent.
  template <class KK>
  V& operator[](KK&& key) {
    auto it = find(key);
    if (it != _list.end()) return it->second;
    _list.emplace_back(K(std::forward<KK>(key)), V{});
    auto entry = std::prev(_list.end());
    _index.emplace(KeyRef{&entry->first}, entry);
    return entry->second;
  }
  // Stores `value` under `key` unless present; (entry, inserted).
  template <class KK, class VV>
  std::pair<iterator, bool> try_emplace(KK&& key, VV&& value) {
    auto it = find(key);
    if (it != _list.end()) return {it, false};
    _list.emplace_back(K(std::forward<KK>(key)), std::forward<VV>(value));
    auto entry = std::prev(_list.end());
    _index.emplace(KeyRef{&entry->first}, entry);
    return {entry, true};
  }

  // Removes the entry of `key`; false when absent.
  template <class Q>
  bool erase(const Q& key) {
    auto it = _index.find(KeyRef::probe(key));
    if (it == _index.end()) return false;
    auto entry = it->second;
    _index.erase(it);
    _list.erase(entry);
    return true;
  }
  iterator erase(iterator entry) {
    _index.erase(KeyRef{&entry->first});
    return _list.erase(entry);
  }
  // Removes and returns the value of `key`, or nothing when absent.
  template <class Q>
  std::optional<V> pop(const Q& key) {
    auto it = _index.find(KeyRef::probe(key));
    if (it == _index.end()) return std::nullopt;
    auto entry = it->second;
    std::optional<V> value(std::move(entry->second));
    _index.erase(it);
    _list.erase(entry);
    return value;
  }
  // Room for `count` entries without the index growing; never shrinks it.
  void reserve(std::size_t count) {
    if (static_cast<double>(count) > static_cast<double>(_index.bucket_count()) * _index.max_load_factor()) {
      _index.reserve(count);
    }
  }
  void clear() noexcept {
    _index.clear();
    _list.clear();
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(_list.size());
    for (const auto& entry : _list) out.push_back(entry.first);
    return out;
  }
  std::vector<V> values() const {
    std::vector<V> out;
    out.reserve(_list.size());
    for (const auto& entry : _list) out.push_back(entry.second);
    return out;
  }

 private:
  // A reference to a stored key, or (while probing) to a caller's key.
  struct KeyRef {
    const K* stored = nullptr;
    template <class Q>
    static auto probe(const Q& key) {
      if constexpr (std::is_same_v<K, std::string>) {
        return std::string_view(key);
      } else {
        return ProbeRef<Q>{&key};
      }
    }
  };
  template <class Q>
  struct ProbeRef {
    const Q* key;
  };
  struct RefHash {
    using is_transparent = void;
    std::size_t operator()(const KeyRef& ref) const { return hash_of(*ref.stored); }
    std::size_t operator()(std::string_view text) const
      requires std::is_same_v<K, std::string>
    {
      return std::hash<std::string_view>{}(text);
    }
    template <class Q>
    std::size_t operator()(const ProbeRef<Q>& ref) const {
      return hash_of(*ref.key);
    }
    static std::size_t hash_of(const K& key) {
      if constexpr (std::is_same_v<K, std::string>) {
        return std::hash<std::string_view>{}(key);
      } else {
        return Hash{}(key);
      }
    }
  };
  struct RefEq {
    using is_transparent = void;
    bool operator()(const KeyRef& a, const KeyRef& b) const { return *a.stored == *b.stored; }
    bool operator()(const KeyRef& a, std::string_view b) const
      requires std::is_same_v<K, std::string>
    {
      return std::string_view(*a.stored) == b;
    }
    bool operator()(std::string_view a, const KeyRef& b) const
      requires std::is_same_v<K, std::string>
    {
      return a == std::string_view(*b.stored);
    }
    template <class Q>
    bool operator()(const KeyRef& a, const ProbeRef<Q>& b) const {
      return *a.stored == *b.key;
    }
    template <class Q>
    bool operator()(const ProbeRef<Q>& a, const KeyRef& b) const {
      return *a.key == *b.stored;
    }
  };

  List _list;
  std::unordered_map<KeyRef, iterator, RefHash, RefEq> _index;
};

// Hash of a pair of strings (the cluster boundary key).
struct StringPairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.first);
    const std::size_t b = std::hash<std::string>{}(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace vorna::core
