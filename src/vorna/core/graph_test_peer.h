/*
 * Hands out references to the graph's own members, so a test reads and changes live state and not
 * a copy. One macro produces a pair of accessors for each listed member, chosen by whether the
 * graph is const. A write through them skips the bookkeeping that update_node() and remove_node()
 * do: putting a node straight into _nodes, for example, leaves _node_state_snapshot and
 * _dirty_nodes as they were.
 */
#pragma once

// White-box access to MemoryGraph's private state for the graph's tests:
// MemoryGraphTestPeer::_dirty_nodes(graph) is graph._dirty_nodes. Tests
// only; production collaborators use the ways the graph's class comment
// lists.

#include "vorna/core/graph.h"

namespace vorna::core {

struct MemoryGraphTestPeer {
// The argument serves both as the accessor's name and as the member it returns, so the two cannot
// drift apart. Const reaches only the member itself: where that is a pointer, such as _event_bus,
// the object behind it can still be changed through a const graph.
#define VORNA_GRAPH_PEER_MEMBER(name)                                       \
  static auto& name(MemoryGraph& graph) { return graph.name; }             \
  static const auto& name(const MemoryGraph& graph) { return graph.name; }
  // These are ordinary inline functions, not templates, so their bodies are compiled wherever the
  // header is included. Renaming or removing a listed member of MemoryGraph therefore stops the
  // including tests from building until its line here follows.
  VORNA_GRAPH_PEER_MEMBER(_node_names)
  VORNA_GRAPH_PEER_MEMBER(_edge_names)
  VORNA_GRAPH_PEER_MEMBER(_graph)
  VORNA_GRAPH_PEER_MEMBER(_encryption_manager)
  VORNA_GRAPH_PEER_MEMBER(_nodes)
  VORNA_GRAPH_PEER_MEMBER(_edges)
  VORNA_GRAPH_PEER_MEMBER(_clusters)
  VORNA_GRAPH_PEER_MEMBER(_cluster_boundaries)
  VORNA_GRAPH_PEER_MEMBER(_node_to_cluster)
  VORNA_GRAPH_PEER_MEMBER(_supersession_contract)
  VORNA_GRAPH_PEER_MEMBER(_dirty_nodes)
  VORNA_GRAPH_PEER_MEMBER(_added_nodes)
  VORNA_GRAPH_PEER_MEMBER(_dirty_edges)
  VORNA_GRAPH_PEER_MEMBER(_added_edges)
  VORNA_GRAPH_PEER_MEMBER(_blob_changed_edges)
  VORNA_GRAPH_PEER_MEMBER(_dirty_clusters)
  VORNA_GRAPH_PEER_MEMBER(_classification_changed_nodes)
  VORNA_GRAPH_PEER_MEMBER(_state_changed_nodes)
  VORNA_GRAPH_PEER_MEMBER(_blob_changed_nodes)
  VORNA_GRAPH_PEER_MEMBER(_deleted_nodes)
  VORNA_GRAPH_PEER_MEMBER(_deleted_edges)
  VORNA_GRAPH_PEER_MEMBER(_deleted_clusters)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_state)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_classification)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_kind)
  VORNA_GRAPH_PEER_MEMBER(_edges_by_type)
  VORNA_GRAPH_PEER_MEMBER(_edges_by_node)
  VORNA_GRAPH_PEER_MEMBER(_retrievable_node_ids)
  VORNA_GRAPH_PEER_MEMBER(_retrievable_version)
  VORNA_GRAPH_PEER_MEMBER(_nodes_with_embeddings)
  VORNA_GRAPH_PEER_MEMBER(_gateway_node_ids)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_spec_kind)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_source_project)
  VORNA_GRAPH_PEER_MEMBER(_unconsolidated_node_ids)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_primary_domain)
  VORNA_GRAPH_PEER_MEMBER(_nodes_by_any_domain)
  VORNA_GRAPH_PEER_MEMBER(_domains_by_node)
  VORNA_GRAPH_PEER_MEMBER(_primary_domain_by_node)
  VORNA_GRAPH_PEER_MEMBER(_source_project_by_node)
  VORNA_GRAPH_PEER_MEMBER(_node_state_snapshot)
  VORNA_GRAPH_PEER_MEMBER(_node_classification_snapshot)
  VORNA_GRAPH_PEER_MEMBER(_change_tracker)
  VORNA_GRAPH_PEER_MEMBER(_client_project)
  VORNA_GRAPH_PEER_MEMBER(_event_bus)
  VORNA_GRAPH_PEER_MEMBER(_graph_storage)
  VORNA_GRAPH_PEER_MEMBER(_materialized_ids)
  VORNA_GRAPH_PEER_MEMBER(_hot_cache)
  VORNA_GRAPH_PEER_MEMBER(_projection_layer)
  VORNA_GRAPH_PEER_MEMBER(_content_fingerprints)
  VORNA_GRAPH_PEER_MEMBER(_fingerprint_by_node)
  VORNA_GRAPH_PEER_MEMBER(_dirty_access_counters)
  VORNA_GRAPH_PEER_MEMBER(_retrievable_cache)
  VORNA_GRAPH_PEER_MEMBER(_cluster_additions)
  VORNA_GRAPH_PEER_MEMBER(_storage_backend)
  VORNA_GRAPH_PEER_MEMBER(_retrievable_ids_snapshot_cache)
  VORNA_GRAPH_PEER_MEMBER(_sync_disk_count)
  VORNA_GRAPH_PEER_MEMBER(_stub_admission_dirty)
#undef VORNA_GRAPH_PEER_MEMBER
};

}  // namespace vorna::core
