// The node map of MemoryGraph: plain or sealed storage of the node records.

#include "vorna/core/graph_node_map.h"

#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {

NodeMap::NodeMap(InMemoryEncryptionManager* manager) {
  if (manager != nullptr) _sealed = std::make_unique<EncryptedNodeStore>(*manager);
}

NodeMap::NodePtr NodeMap::get(std::string_view node_id) const {
  if (_sealed) return _sealed->get(node_id);
  const NodePtr* node = _plain.get(node_id);
  return node ? *node : nullptr;
}

NodeMap::NodePtr NodeMap::get_raw(std::string_view node_id) const {
  if (_sealed) return _sealed->get_raw_node(node_id);
  const NodePtr* node = _plain.get(node_id);
  return node ? *node : nullptr;
}

bool NodeMap::contains(std::string_view node_id) const {
  return _sealed ? _sealed->contains(node_id) : _plain.contains(node_id);
}

std::size_t NodeMap::size() const noexcept { return _sealed ? _sealed->size() : _plain.size(); }

void NodeMap::set(std::string_view node_id, NodePtr node) {
  if (_sealed) {
    _sealed->set(node_id, std::move(node));
  } else {
    _plain.insert_or_assign(std::string(node_id), std::move(node));
  }
}

NodeMap::NodePtr NodeMap::pop(std::string_view node_id) {
  if (_sealed) return _sealed->pop(node_id, nullptr);
  auto node = _plain.pop(node_id);
  return node ? *node : nullptr;
}

void NodeMap::clear() {
  if (_sealed) {
    _sealed->clear();
  } else {
    _plain.clear();
  }
}

std::string NodeMap::content_preview(std::string_view node_id, std::int64_t max_len) const {
  if (_sealed) return _sealed->get_content_preview(node_id, max_len);
  const NodePtr* node = _plain.get(node_id);
  if (!node || !*node) return "";
  return utf8_cut((*node)->content, static_cast<std::size_t>(max_len));
}

std::vector<std::string> NodeMap::keys() const {
  if (!_sealed) return _plain.keys();
  std::vector<std::string> out;
  out.reserve(_sealed->size());
  for (const std::string& id : _sealed->keys()) out.push_back(id);
  return out;
}

std::vector<NodeMap::NodePtr> NodeMap::values() const {
  if (!_sealed) return _plain.values();
  std::vector<NodePtr> out;
  out.reserve(_sealed->size());
  for (NodePtr node : _sealed->values()) out.push_back(std::move(node));
  return out;
}

}  // namespace vorna::core
