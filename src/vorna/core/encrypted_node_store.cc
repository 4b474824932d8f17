#include "vorna/core/encrypted_node_store.h"

#include <string.h>

#include <algorithm>
#include <exception>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {

namespace {

std::shared_ptr<spdlog::logger> encrypted_node_store_logger() { return get_logger("vorna.core.encrypted_node_store"); }

// A copy of `node` (same node class) with `content` in place of its own,
// sharing the one common fields-set. The copied plaintext is overwritten
// before it is replaced, so a sealed copy leaves no stray plaintext buffer.
std::shared_ptr<MemoryNode> copy_with_content(const MemoryNode& node, std::string content) {
  std::shared_ptr<MemoryNode> copy = node.clone();
  if (!copy->content.empty()) explicit_bzero(copy->content.data(), copy->content.size());
  copy->content = std::move(content);
  share_node_fields_set(*copy);
  return copy;
}

}  // namespace

EncryptedNodeStore::EncryptedNodeStore(InMemoryEncryptionManager& encryption_manager)
    : _manager(encryption_manager) {}

EncryptedNodeStore::EntryList::iterator EncryptedNodeStore::find_entry(
    std::string_view node_id) const {
  auto it = _index.find(node_id);
  if (it == _index.end()) throw NodeKeyError("no node with id " + std::string(node_id));
  return it->second.entry;
}

void EncryptedNodeStore::set(std::string_view node_id, NodePtr node) {
  if (!node) throw Error("cannot store a null node under " + std::string(node_id));
  const bool seal = _manager.should_encrypt(node->sensitivity);
  // A node whose content is its own placeholder carries no plaintext: sealing
  // it would overwrite the real sealed content, and holding it in the clear
  // would drop that content with the service's entry.
  if (is_sentinel(node->content) && node->content == make_sentinel(node_id) &&
      (seal || _manager.has_entry(node_id))) {
    throw SealedPlaceholderError("refusing to store node " + std::string(node_id) +
                                 ": its content is its own sealed placeholder");
  }
  NodePtr held;
  if (seal) {
    _manager.encrypt_content(node_id, node->content);
    held = copy_with_content(*node, make_sentinel(node_id));
  } else {
    if (_manager.has_entry(node_id)) _manager.remove_entry(node_id);
    held = std::move(node);
  }
  // The map is written last, so a sealing failure leaves the previous entry.
  auto it = _index.find(node_id);
  if (it != _index.end()) {
    it->second.entry->second = std::move(held);
    return;
  }
  _store.emplace_back(std::string(node_id), std::move(held));
  _index.emplace(std::string(node_id), Indexed{std::prev(_store.end()), _next_place++});
}

EncryptedNodeStore::NodePtr EncryptedNodeStore::_decrypt_if_needed(std::string_view node_id,
                                                                   const NodePtr& node) const {
  if (!is_sentinel(node->content)) return node;
  if (!_manager.has_entry(node_id)) {
    encrypted_node_store_logger()->error("[F18] Node {} has sentinel but no encrypted entry", node_id);
    return node;
  }
  try {
    std::string plaintext;
    {
      SecureContent secure = _manager.decrypt_content(node_id, "node_store_access", true);
      plaintext = secure.get_str();
    }  // the holder is wiped here
    return copy_with_content(*node, std::move(plaintext));
  } catch (const std::exception& e) {
    encrypted_node_store_logger()->error("[F18] Failed to decrypt node {}: {}", node_id, e.what());
    return node;
  }
}

EncryptedNodeStore::NodePtr EncryptedNodeStore::at(std::string_view node_id) const {
  auto it = find_entry(node_id);
  return _decrypt_if_needed(it->first, it->second);
}

EncryptedNodeStore::NodePtr EncryptedNodeStore::get(std::string_view node_id,
                                                    NodePtr fallback) const {
  auto it = _index.find(node_id);
  if (it == _index.end()) return fallback;
  return _decrypt_if_needed(it->second.entry->first, it->second.entry->second);
}

void EncryptedNodeStore::erase(std::string_view node_id) {
  auto it = find_entry(node_id);
  std::string id = it->first;
  _index.erase(id);
  _store.erase(it);
  _manager.remove_entry(id);
}

EncryptedNodeStore::NodePtr EncryptedNodeStore::pop(std::string_view node_id) {
  find_entry(node_id);  // throws when absent
  return pop(node_id, nullptr);
}

EncryptedNodeStore::NodePtr EncryptedNodeStore::pop(std::string_view node_id, NodePtr fallback) {
  auto found = _index.find(node_id);
  if (found == _index.end()) return fallback;
  auto it = found->second.entry;
  std::string id = it->first;
  NodePtr held = std::move(it->second);
  _index.erase(found);
  _store.erase(it);
  // The plaintext is taken out before the service's entry goes.
  NodePtr opened = _decrypt_if_needed(id, held);
  _manager.remove_entry(id);
  return opened;
}

void EncryptedNodeStore::clear() {
  for (const auto& [id, node] : _store) _manager.remove_entry(id);
  _index.clear();
  _store.clear();
}

std::string EncryptedNodeStore::get_content_preview(std::string_view node_id,
                                                    std::int64_t max_len) const {
  auto it = _index.find(node_id);
  if (it == _index.end()) return {};
  const std::string& content = it->second.entry->second->content;
  if (is_sentinel(content)) return std::string(ENCRYPTED_CONTENT_SENTINEL);
  if (content.empty()) return {};
  if (max_len < 0) {
    // A negative length counts from the end, as a slice does.
    const auto length = static_cast<std::int64_t>(utf8_length(content));
    max_len = std::max<std::int64_t>(0, length + max_len);
  }
  return utf8_cut(content, static_cast<std::size_t>(max_len));
}

EncryptedNodeStore::NodePtr EncryptedNodeStore::get_raw_node(std::string_view node_id) const {
  auto it = _index.find(node_id);
  return it == _index.end() ? nullptr : it->second.entry->second;
}

std::optional<std::uint64_t> EncryptedNodeStore::place_of(std::string_view node_id) const {
  auto it = _index.find(node_id);
  if (it == _index.end()) return std::nullopt;
  return it->second.place;
}

}  // namespace vorna::core
