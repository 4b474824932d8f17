#pragma once

// The memory graph's node map: an insertion-ordered map from node id to
// node, either plain or, when the graph seals sensitive contents in memory,
// the encrypted node store. Both forms answer through the same operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/core/encrypted_node_store.h"
#include "vorna/core/ordered_map.h"

namespace vorna::core {

class MemoryNode;

// Lookups and walks hand out nodes as readers see them: a node whose
// content is sealed comes out as an opened copy; every other node is the
// held object itself. Owned by the graph.
// Thread-safety: none; the graph's owner serialises every call.
class NodeMap {
 public:
  using NodePtr = std::shared_ptr<MemoryNode>;

  // Plain when `manager` is null; otherwise an encrypted node store over it
  // (the manager outlives the map).
  explicit NodeMap(InMemoryEncryptionManager* manager = nullptr);

  bool encrypted() const noexcept { return static_cast<bool>(_sealed); }
  EncryptedNodeStore* encrypted_store() const noexcept { return _sealed.get(); }

  // The node as readers see it, or null.
  NodePtr get(std::string_view node_id) const;
  // The held object (a sealed copy keeps its placeholder), or null.
  NodePtr get_raw(std::string_view node_id) const;
  bool contains(std::string_view node_id) const;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Stores the node under the id; a present id keeps its place.
  void set(std::string_view node_id, NodePtr node);
  // Removes the id's entry and returns the node as readers see it, or null.
  NodePtr pop(std::string_view node_id);
  void clear();
  // The first `max_len` characters of the held content without opening a
  // sealed one ("[ENCRYPTED]" then); "" for an absent id.
  std::string content_preview(std::string_view node_id, std::int64_t max_len = 100) const;

  // Ids in map order.
  std::vector<std::string> keys() const;
  // Nodes in map order, as readers see them.
  std::vector<NodePtr> values() const;
  // Calls fn(id, node) for each entry in map order, nodes as readers see
  // them. The map must not change during the walk.
  template <class F>
  void for_each(F&& fn) const {
    if (_sealed) {
      for (auto [id, node] : _sealed->items()) fn(id, node);
    } else {
      for (const auto& [id, node] : _plain) fn(id, node);
    }
  }

 private:
  OrderedMap<std::string, NodePtr> _plain;
  std::unique_ptr<EncryptedNodeStore> _sealed;
};

}  // namespace vorna::core
