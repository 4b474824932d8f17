// Node and edge indexes of MemoryGraph: filing, unfiling, clearing and rebuilding them.

#include "vorna/core/graph.h"

#include "vorna/base/text.h"

namespace vorna::core {

namespace {

// The node's source project when it is a non-empty text.
const std::string* project_of(const MemoryNode& node) {
  const auto& project = node.provenance.source_project;
  return project && !project->empty() ? &*project : nullptr;
}

// Files the slot in the bucket of `key`, made (counted over `names`) when
// absent; an existing bucket costs no new set.
void insert_into_bucket(OrderedMap<std::string, IdSet>& map, const std::string& key, const IdInternerPtr& names,
                        std::uint32_t slot) {
  if (IdSet* bucket = map.get(key)) {
    bucket->insert_slot(slot);
    return;
  }
  map.try_emplace(key, IdSet(names)).first->second.insert_slot(slot);
}

void erase_from_bucket(OrderedMap<std::string, IdSet>& map, std::string_view key, std::uint32_t slot) {
  if (IdSet* bucket = map.get(key)) bucket->erase_slot(slot);
}

}  // namespace

std::optional<std::string> MemoryGraph::index_fingerprint(const MemoryNode& node) {
  return index_fingerprint(node.state, node.content);
}

std::optional<std::string> MemoryGraph::index_fingerprint(NodeState state, std::string_view content) {
  // Never throws, so index maintenance never stops half-way.
  if (state != NodeState::ACTIVE || !utf8_valid(content)) return std::nullopt;
  const std::string_view stripped = py_strip_view(content);
  if (is_unreadable(stripped) || utf8_length(stripped) < MemoryGraph::MIN_FINGERPRINT_CHARS) return std::nullopt;
  return content_fingerprint(stripped);
}

std::optional<std::string> MemoryGraph::_primary_domain(const MemoryNode& node) {
  const auto& domains = node.context.domain;
  if (domains.empty()) return std::nullopt;
  return domains.front();
}

std::vector<std::string> MemoryGraph::_all_domains(const MemoryNode& node) {
  std::vector<std::string> out;
  for (const std::string& domain : node.context.domain) {
    if (!domain.empty()) out.push_back(domain);
  }
  return out;
}

std::string MemoryGraph::_content_fingerprint(std::string_view content) { return content_fingerprint(content); }

void MemoryGraph::_require_valid_text(const MemoryNode& node) {
  if (!utf8_valid(node.id)) throw InvalidValueError("Node id is not valid UTF-8");
  if (!utf8_valid(node.content)) throw InvalidValueError("Node " + node.id + ": content is not valid UTF-8");
}

void MemoryGraph::_index_node_add(const NodePtr& node) { _index_node_add(node, _node_names->intern(node->id)); }

void MemoryGraph::_index_node_add(const NodePtr& node, std::uint32_t slot) {
  // Computed before the first change: nothing below throws on bad text.
  _index_node_add(node, slot, index_fingerprint(*node));
}

void MemoryGraph::_index_node_add(const NodePtr& node, std::uint32_t slot, std::optional<std::string> fingerprint) {
  _supersession_links.set(slot, node->superseded_by, node->supersedes);
  // A stub declares no sources: it keeps the filing of the record it
  // stands for (a record paged out is still found by its sources).
  if (!is_stub(*node) || !node->provenance.derived_from.empty()) {
    _derivation_links.set(slot, node->provenance.derived_from);
  }
  _nodes_by_state[node->state].insert_slot(slot);
  _nodes_by_classification[node->epistemic.classification].insert_slot(slot);
  _nodes_by_kind[node->memory_kind].insert_slot(slot);
  if (node->is_retrievable()) {
    _retrievable_node_ids.insert_slot(slot);
    ++_retrievable_version;
  }
  if (node->content_embedding) _nodes_with_embeddings.insert_slot(slot);
  if (node->is_gateway) _gateway_node_ids.insert_slot(slot);
  for (const std::string& kind : node->resolved_spec_kinds()) {
    insert_into_bucket(_nodes_by_spec_kind, kind, _node_names, slot);
  }
  const std::string* project = project_of(*node);
  if (project) insert_into_bucket(_nodes_by_source_project, *project, _node_names, slot);
  if (!node->temporal.consolidated_at) _unconsolidated_node_ids.insert_slot(slot);

  if (auto primary = _primary_domain(*node)) {
    insert_into_bucket(_nodes_by_primary_domain, *primary, _node_names, slot);
    _primary_domain_by_node.insert_or_assign_slot(slot, std::move(*primary));
  } else {
    _primary_domain_by_node.erase_slot(slot);
  }
  if (project) {
    _source_project_by_node.insert_or_assign_slot(slot, *project);
  } else {
    _source_project_by_node.erase_slot(slot);
  }
  auto domains = _all_domains(*node);
  if (!domains.empty()) {
    for (const std::string& domain : domains) {
      insert_into_bucket(_nodes_by_any_domain, domain, _node_names, slot);
    }
    _domains_by_node.insert_or_assign_slot(slot, std::move(domains));
  } else {
    _domains_by_node.erase_slot(slot);
  }

  if (fingerprint) _file_fingerprint(slot, *fingerprint);
  if (_projection_layer) _projection_layer->on_node_added(node);
}

bool MemoryGraph::_file_fingerprint(std::uint32_t slot, std::string_view fingerprint) {
  const auto [key, filed] = _content_fingerprints.insert(fingerprint, slot);
  if (!key) return false;
  // A node is filed under one fingerprint, its content's: one it was filed
  // under before goes.
  if (const Fingerprint* before = _fingerprint_by_node.find_slot(slot); before && *before != *key) {
    _content_fingerprints.erase(*before, slot);
  }
  _fingerprint_by_node.insert_or_assign_slot(slot, *key);
  return filed;
}

void MemoryGraph::_unfile_fingerprint(std::uint32_t slot) {
  if (const Fingerprint* fingerprint = _fingerprint_by_node.find_slot(slot)) {
    _content_fingerprints.erase(*fingerprint, slot);
    _fingerprint_by_node.erase_slot(slot);
  }
}

void MemoryGraph::_index_node_remove(const NodePtr& node) {
  const std::string& nid = node->id;
  auto found = _node_names->find(nid);
  if (found) {
    const std::uint32_t slot = *found;
    _supersession_links.erase(slot);
    _derivation_links.erase(slot);
    _nodes_by_state[node->state].erase_slot(slot);
    _nodes_by_classification[node->epistemic.classification].erase_slot(slot);
    _nodes_by_kind[node->memory_kind].erase_slot(slot);
    _retrievable_node_ids.erase_slot(slot);
    _nodes_with_embeddings.erase_slot(slot);
    _gateway_node_ids.erase_slot(slot);
    for (auto& [kind, bucket] : _nodes_by_spec_kind) bucket.erase_slot(slot);
    if (const std::string* project = project_of(*node)) erase_from_bucket(_nodes_by_source_project, *project, slot);
    _unconsolidated_node_ids.erase_slot(slot);
    if (auto primary = _primary_domain(*node)) erase_from_bucket(_nodes_by_primary_domain, *primary, slot);
    if (const auto* domains = _domains_by_node.find_slot(slot)) {
      for (const std::string& domain : *domains) erase_from_bucket(_nodes_by_any_domain, domain, slot);
    }
    _primary_domain_by_node.erase_slot(slot);
    _source_project_by_node.erase_slot(slot);
    _domains_by_node.erase_slot(slot);
  }
  ++_retrievable_version;

  if (found) {
    _unfile_fingerprint(*found);
    // Content changed in place behind the graph's back is unfiled as well.
    if (utf8_valid(node->content)) _content_fingerprints.erase(_content_fingerprint(node->content), *found);
  }
  if (_projection_layer) _projection_layer->on_node_removed(nid, node);
}

void MemoryGraph::_index_node_full_remove(std::string_view node_id) {
  const std::string nid(node_id);
  auto found = _node_names->find(nid);
  if (found) {
    const std::uint32_t slot = *found;
    _supersession_links.erase(slot);
    // The derivation filing stays: _index_node_add of the record that takes
    // the entry's place files it again, or keeps it for a stub.
    for (auto& bucket : _nodes_by_state) bucket.erase_slot(slot);
    for (auto& bucket : _nodes_by_classification) bucket.erase_slot(slot);
    for (auto& bucket : _nodes_by_kind) bucket.erase_slot(slot);
    _retrievable_node_ids.erase_slot(slot);
    _nodes_with_embeddings.erase_slot(slot);
    _gateway_node_ids.erase_slot(slot);
    for (auto& [kind, bucket] : _nodes_by_spec_kind) bucket.erase_slot(slot);
    if (const std::string* project = _source_project_by_node.find_slot(slot)) {
      erase_from_bucket(_nodes_by_source_project, *project, slot);
    }
    _unconsolidated_node_ids.erase_slot(slot);
    if (const std::string* primary = _primary_domain_by_node.find_slot(slot)) {
      erase_from_bucket(_nodes_by_primary_domain, *primary, slot);
    }
    if (const auto* domains = _domains_by_node.find_slot(slot)) {
      for (const std::string& domain : *domains) erase_from_bucket(_nodes_by_any_domain, domain, slot);
    }
    _source_project_by_node.erase_slot(slot);
    _primary_domain_by_node.erase_slot(slot);
    _domains_by_node.erase_slot(slot);
    _unfile_fingerprint(slot);
  }
  ++_retrievable_version;
  if (_projection_layer) _projection_layer->on_node_full_remove(nid);
}

void MemoryGraph::_clear_indexes() {
  _supersession_links.clear();
  _derivation_links.clear();
  for (auto& bucket : _nodes_by_state) bucket.clear();
  for (auto& bucket : _nodes_by_classification) bucket.clear();
  for (auto& bucket : _nodes_by_kind) bucket.clear();
  for (auto& bucket : _edges_by_type) bucket.clear();
  _edges_by_node.clear();
  _retrievable_node_ids.clear();
  ++_retrievable_version;
  _nodes_with_embeddings.clear();
  _gateway_node_ids.clear();
  _nodes_by_spec_kind.clear();
  _nodes_by_source_project.clear();
  _unconsolidated_node_ids.clear();
  _nodes_by_primary_domain.clear();
  _nodes_by_any_domain.clear();
  _domains_by_node.clear();
  _primary_domain_by_node.clear();
  _source_project_by_node.clear();
}

void MemoryGraph::_rebuild_indexes() {
  _clear_indexes();
  reset_projection_read_models();
  // Raw records: the indexes file what the map holds, sealed or not (a
  // sealed placeholder is unreadable and gets no fingerprint here, as a
  // sealed node's fingerprint is kept from its first entry).
  for (const std::string& id : _nodes.keys()) _index_node_add(_nodes.get_raw(id));
  _fingerprint_by_node.clear();
  _content_fingerprints.for_each([&](const Fingerprint& fingerprint, std::uint32_t holder, std::string_view) {
    _fingerprint_by_node.insert_or_assign_slot(holder, fingerprint);
  });
  // A record's kind is the one its edge is filed under.
  _edges.for_each_slot([&](std::uint32_t slot) {
    if (const EdgePtr* edge = _edges.record(slot)) _edges.set_type(slot, (*edge)->relationship.type);
    _index_edge_add(slot);
  });
}

}  // namespace vorna::core
