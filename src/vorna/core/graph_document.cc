// The graph JSON document of MemoryGraph: to_dict, from_dict and the file forms.

#include "vorna/base/private_file.h"
#include "vorna/base/time.h"
#include "vorna/base/uuid.h"
#include "vorna/core/graph.h"

namespace vorna::core {

namespace {

// Members of a document that must be arrays of objects when present.
const Json& array_member(const Json& data, const char* key) {
  static const Json empty = Json::array();
  auto it = data.find(key);
  if (it == data.end()) return empty;
  if (!it->is_array()) throw InvalidValueError(std::string("graph document member \"") + key + "\" must be an array");
  for (const Json& entry : *it) {
    if (!entry.is_object()) {
      throw InvalidValueError(std::string("graph document member \"") + key + "\" must hold objects");
    }
  }
  return *it;
}

}  // namespace

Json MemoryGraph::to_dict() {
  // A stub carries only its index fields: write it only once its stored
  // record is in memory, so the document loses nothing.
  for (const std::string& id : _nodes.keys()) {
    NodePtr node = _nodes.get_raw(id);
    if (node && is_stub(*node)) {
      NodePtr paged = _ensure_materialized(id);
      if (!paged || is_stub(*paged)) {
        throw InvalidValueError("Node " + id + " is not in memory and cannot be paged in; not exported");
      }
    }
  }
  Json nodes = Json::array();
  for (const NodePtr& node : _nodes.values()) nodes.push_back(node->to_dict());
  Json edges = Json::array();
  for (const EdgePtr& edge : _edges.values()) edges.push_back(edge->to_dict());
  Json clusters = Json::array();
  for (const ClusterPtr& cluster : _clusters.values()) clusters.push_back(cluster->to_dict());
  Json boundaries = Json::array();
  for (const auto& [key, boundary] : _cluster_boundaries) {
    Json entry = Json::object();
    entry["key"] = key.first + "|" + key.second;
    const Json fields = dump(*boundary);
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    boundaries.push_back(std::move(entry));
  }
  Json metadata = Json::object();
  metadata["node_count"] = _nodes.size();
  metadata["edge_count"] = _edges.size();
  metadata["cluster_count"] = _clusters.size();
  metadata["exported_at"] = format_iso(Timestamp::now());

  Json document = Json::object();
  document["nodes"] = std::move(nodes);
  document["edges"] = std::move(edges);
  document["clusters"] = std::move(clusters);
  document["cluster_boundaries"] = std::move(boundaries);
  document["metadata"] = std::move(metadata);
  return document;
}

std::unique_ptr<MemoryGraph> MemoryGraph::from_dict(const Json& data, const ReadOptions& options) {
  if (!data.is_object()) throw InvalidValueError("graph document must be an object");
  auto graph = std::make_unique<MemoryGraph>();
  for (const Json& entry : array_member(data, "clusters")) {
    ClusterPtr cluster = get_cluster_class().from_dict(entry, options);
    graph->_clusters.insert_or_assign(cluster->id, cluster);
  }
  for (const Json& entry : array_member(data, "nodes")) {
    NodePtr node = get_node_class().from_dict(entry, options);
    // The document is a copy of one graph, whose nodes already passed
    // admission: refusing one as a duplicate here would lose it.
    if (graph->add_node(node, /*skip_dedup=*/true) && node->cluster_id && !node->cluster_id->empty()) {
      graph->_node_to_cluster.insert_or_assign(node->id, *node->cluster_id);
    }
  }
  for (const Json& entry : array_member(data, "edges")) {
    EdgePtr edge = MemoryEdge::from_dict(entry, options);
    if (graph->has_node(edge->source_node) && graph->has_node(edge->target_node)) graph->add_edge(edge);
  }
  for (const Json& entry : array_member(data, "cluster_boundaries")) {
    Json values = entry;
    values.erase("key");
    auto boundary = std::make_shared<ClusterBoundary>(ClusterBoundary::create(values));
    graph->_cluster_boundaries.insert_or_assign(boundary->get_boundary_key(), boundary);
  }
  graph->_rebuild_indexes();
  return graph;
}

std::filesystem::path MemoryGraph::save_to_file(const std::filesystem::path& file_path, int indent,
                                                bool ensure_dir) {
  JsonFormat format;
  format.indent = indent;
  // Written beside the target and renamed over it: a reader never sees a
  // half-written document, and a failed write leaves the old one intact.
  write_private_file_atomically(file_path, json_dump(to_dict(), format), /*create_parents=*/ensure_dir);
  return file_path;
}

std::unique_ptr<MemoryGraph> MemoryGraph::load_from_file(const std::filesystem::path& file_path) {
  // The document is this system's own copy of a graph: a ranged value that
  // was let drift is clamped and warned about, never a refusal of the whole.
  return from_dict(json_parse(read_whole_file(file_path)), ReadOptions{.lenient = true});
}

}  // namespace vorna::core
