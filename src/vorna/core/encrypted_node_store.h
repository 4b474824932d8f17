#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/string_hash.h"
#include "vorna/core/sealing.h"

namespace vorna::core {

class MemoryNode;

// Reading, deleting or popping (without a default) an id the map does not hold.
class NodeKeyError : public MissingKeyError {
 public:
  using MissingKeyError::MissingKeyError;
};

// Storing a node whose content is its own "[ENCRYPTED:<id>]" placeholder
// where the sealing service would seal it or already holds its content:
// sealing the placeholder would replace the real plaintext.
class SealedPlaceholderError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The memory graph's node map when the graph is given the in-memory sealing
// service: an insertion-ordered map from node id to node that keeps the
// content of sensitive nodes sealed in the service instead of in the clear.
// A sealed node is held as a copy whose content is its placeholder; every
// read that hands a node out opens a fresh copy with the plaintext put back.
// Opening failures are logged (never the content) and answered with the
// sealed copy. Owned by the graph; the service outlives it.
// Thread-safety: none; the graph serialises every call.
class EncryptedNodeStore {
 public:
  using NodePtr = std::shared_ptr<MemoryNode>;

 private:
  using Entry = std::pair<std::string, NodePtr>;
  using EntryList = std::list<Entry>;

 public:
  explicit EncryptedNodeStore(InMemoryEncryptionManager& encryption_manager);

  // Stores `node` under `node_id` (replacing an entry in place). Sealed when
  // the service says so for its sensitivity, else held as given (and any
  // sealed entry of the id is dropped). Sealing errors pass through and
  // leave the previous entry. Throws SealedPlaceholderError for a node
  // whose content is its own placeholder where that would lose content.
  void set(std::string_view node_id, NodePtr node);

  // The node, opened. Throws NodeKeyError when absent.
  NodePtr at(std::string_view node_id) const;
  // The node, opened, or `fallback` (as given) when absent.
  NodePtr get(std::string_view node_id, NodePtr fallback = nullptr) const;
  // Removes the entry, then the service's entry. Throws NodeKeyError when absent.
  void erase(std::string_view node_id);
  // Removes the entry and returns it opened (before the service's entry is
  // dropped). Throws NodeKeyError when absent.
  NodePtr pop(std::string_view node_id);
  // As pop, but an absent id gives `fallback` and touches nothing.
  NodePtr pop(std::string_view node_id, NodePtr fallback);

  bool contains(std::string_view node_id) const { return _index.contains(node_id); }
  std::size_t size() const noexcept { return _store.size(); }

  // Drops the service's entry of every held id, then empties the map.
  void clear();

  // "[ENCRYPTED]" for a sealed node (never opened), "" for an absent id or
  // empty content, else the first `max_len` characters of the content.
  std::string get_content_preview(std::string_view node_id, std::int64_t max_len = 100) const;

  // The entry exactly as held (a sealed copy keeps its placeholder), or null.
  NodePtr get_raw_node(std::string_view node_id) const;
  // A number that orders the held ids as the walks below meet them (one
  // look-up, nothing opened), or nothing for an absent id.
  std::optional<std::uint64_t> place_of(std::string_view node_id) const;

  // ---- Walks in insertion order. Changing the map during a walk is not supported. ----

  // The held ids; a live view.
  class KeyView {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string*;
      using reference = const std::string&;
      iterator() = default;
      explicit iterator(EntryList::const_iterator it) : _it(it) {}
      reference operator*() const { return _it->first; }
      pointer operator->() const { return &_it->first; }
      iterator& operator++() {
        ++_it;
        return *this;
      }
      iterator operator++(int) {
        auto copy = *this;
        ++_it;
        return copy;
      }
      bool operator==(const iterator& other) const { return _it == other._it; }

     private:
      EntryList::const_iterator _it;
    };
    explicit KeyView(const EncryptedNodeStore& store) : _store(&store) {}
    iterator begin() const { return iterator(_store->_store.begin()); }
    iterator end() const { return iterator(_store->_store.end()); }
    std::size_t size() const { return _store->size(); }
    bool contains(std::string_view id) const { return _store->contains(id); }

   private:
    const EncryptedNodeStore* _store;
  };
  KeyView keys() const { return KeyView(*this); }
  KeyView::iterator begin() const { return keys().begin(); }
  KeyView::iterator end() const { return keys().end(); }

  // (id, node) pairs or nodes, each opened when the walk reaches it; a walk
  // that stops early opens nothing further.
  class ItemWalk {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = std::pair<std::string, NodePtr>;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = value_type;
      iterator() = default;
      iterator(const EncryptedNodeStore* store, EntryList::const_iterator it)
          : _store(store), _it(it) {}
      // Opens the node at this step (once per dereference).
      value_type operator*() const {
        return {_it->first, _store->_decrypt_if_needed(_it->first, _it->second)};
      }
      iterator& operator++() {
        ++_it;
        return *this;
      }
      bool operator==(const iterator& other) const { return _it == other._it; }

     private:
      const EncryptedNodeStore* _store = nullptr;
      EntryList::const_iterator _it;
    };
    explicit ItemWalk(const EncryptedNodeStore& store) : _store(&store) {}
    iterator begin() const { return iterator(_store, _store->_store.begin()); }
    iterator end() const { return iterator(_store, _store->_store.end()); }

   private:
    const EncryptedNodeStore* _store;
  };
  ItemWalk items() const { return ItemWalk(*this); }

  class ValueWalk {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = NodePtr;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = NodePtr;
      iterator() = default;
      explicit iterator(ItemWalk::iterator it) : _it(it) {}
      NodePtr operator*() const { return (*_it).second; }
      iterator& operator++() {
        ++_it;
        return *this;
      }
      bool operator==(const iterator& other) const { return _it == other._it; }

     private:
      ItemWalk::iterator _it;
    };
    explicit ValueWalk(const EncryptedNodeStore& store) : _items(store) {}
    iterator begin() const { return iterator(_items.begin()); }
    iterator end() const { return iterator(_items.end()); }

   private:
    ItemWalk _items;
  };
  ValueWalk values() const { return ValueWalk(*this); }

 private:

  // `node` itself when its content is no placeholder; a fresh opened copy
  // when the service can open it; else `node` unchanged, with an error line.
  NodePtr _decrypt_if_needed(std::string_view node_id, const NodePtr& node) const;
  EntryList::iterator find_entry(std::string_view node_id) const;

  // An entry's place in the list and its insertion number, which grows
  // along the list (an entry replaced in place keeps its number).
  struct Indexed {
    EntryList::iterator entry;
    std::uint64_t place;
  };

  InMemoryEncryptionManager& _manager;
  EntryList _store;  // insertion order
  std::unordered_map<std::string, Indexed, TransparentStringHash, std::equal_to<>> _index;
  std::uint64_t _next_place = 0;
};

}  // namespace vorna::core
