#pragma once

// Bodies of the memory graph's members that hand work to a collaborator of
// a later layer: a thought connector (connect-on-add), a cluster detector
// (auto_cluster) and a spreading-activation retriever (the retrieve
// entries). Include this header to call them; the collaborator's type is a
// template argument, so the core does not depend on the layers that
// implement them.

#include <type_traits>
#include <utility>

#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"

namespace vorna::core {

template <class Detector, class Config>
std::int64_t MemoryGraph::auto_cluster(const Config* config, bool clear_existing) {
  // A new detector per call: its working state starts empty, so clusters
  // registered by earlier runs stay whatever `clear_existing` says.
  if constexpr (std::is_void_v<Config>) {
    Detector detector(*this, nullptr);
    return static_cast<std::int64_t>(detector.detect(clear_existing));
  } else {
    static_assert(ClusterDetectorFor<Detector, Config>, "Detector must be built from (MemoryGraph&, const Config*)");
    Detector detector(*this, config);
    return static_cast<std::int64_t>(detector.detect(clear_existing));
  }
}

template <class Connector, class Context>
ConnectionResult MemoryGraph::connect_node(std::string_view node_id, Connector& connector, const Context* context) {
  ConnectionInputs inputs = connection_inputs(node_id);
  auto outcome = [&] {
    if constexpr (std::is_void_v<Context>) {
      return connector.connect(inputs.node, inputs.candidates, inputs.existing_edges, nullptr);
    } else {
      static_assert(ThoughtConnectorFor<Connector, Context>, "Connector lacks connect(node, candidates, edges, context)");
      return connector.connect(inputs.node, inputs.candidates, inputs.existing_edges, context);
    }
  }();
  add_connection_edges(outcome.second);
  return ConnectionResult(std::move(outcome.first));
}

template <class Connector, class Context>
std::pair<MemoryGraph::NodePtr, ConnectionResult> MemoryGraph::add_and_connect_node(const NodePtr& node,
                                                                                   Connector& connector,
                                                                                   const Context* context) {
  if (!add_node(node)) {
    // Refused as a duplicate: the active holder stands for the content.
    NodePtr existing = find_active_duplicate(*node);
    NodePtr target = existing ? existing : node;
    ConnectionResult empty;
    empty.source_node_id = target->id;
    return {target, std::move(empty)};
  }
  if (node_count() == 1) {
    ConnectionResult empty;
    empty.source_node_id = node->id;
    return {node, std::move(empty)};
  }
  return {node, connect_node<Connector, Context>(node->id, connector, context)};
}

template <class Retriever, class Context>
auto MemoryGraph::retrieve(const std::string& query, Retriever& retriever, const Context* context) {
  if constexpr (std::is_void_v<Context>) {
    return retriever.retrieve(query, *this, nullptr);
  } else {
    return retriever.retrieve(query, *this, context);
  }
}

template <class Retriever, class Context>
auto MemoryGraph::retrieve_related(const std::string& node_id, Retriever& retriever, const Context* context) {
  require_node_held(node_id);
  if constexpr (std::is_void_v<Context>) {
    return retriever.retrieve_from_node(node_id, *this, nullptr);
  } else {
    return retriever.retrieve_from_node(node_id, *this, context);
  }
}

}  // namespace vorna::core
