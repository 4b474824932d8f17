// JSON export and import written once on the storage contract.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/protocol.h"

namespace vorna::storage {

namespace {

// Records read back from the system's own documents: a ranged value that
// drifted out of range is clamped with a warning rather than losing the record.
constexpr core::ReadOptions kStoredRecords{.lenient = true};

const Json& records_member(const Json& document, const char* key) {
  static const Json empty = Json::array();
  auto it = document.find(key);
  if (it == document.end()) return empty;
  if (!it->is_array()) throw ParseError(std::string("import file member \"") + key + "\" must be a JSON array");
  return *it;
}

}  // namespace

std::filesystem::path StorageBackend::export_json(const std::filesystem::path& file_path) {
  create_private_directories(file_path.parent_path());

  Json document = Json::object();
  Json metadata = Json::object();
  metadata["exported_at"] = format_iso(system_clock().now());
  const StorageMetadata meta = get_metadata();
  metadata["backend_type"] = meta.backend_type;
  metadata["version"] = meta.version;
  metadata["node_count"] = count_nodes();
  metadata["edge_count"] = count_edges();
  document["metadata"] = std::move(metadata);
  // Rows the store cannot read are skipped (each logged by its reader) so
  // that every readable row still reaches the export; the count is reported.
  const std::int64_t skipped_before = unreadable_rows_skipped();
  Json nodes = Json::array();
  for (const NodePtr& node : load_all_nodes()) nodes.push_back(node->to_dict());
  document["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (const EdgePtr& edge : load_all_edges()) edges.push_back(edge->to_dict());
  document["edges"] = std::move(edges);
  if (const std::int64_t skipped = unreadable_rows_skipped() - skipped_before; skipped > 0) {
    get_logger("vorna.storage.protocol")
        ->warn("Export skipped {} unreadable stored row(s); every readable row was exported", skipped);
  }

  // The document is complete before the file is touched, and the file is
  // replaced whole: an error or a crash leaves an earlier export intact.
  write_private_file_atomically(file_path, json_dump_pretty(document));
  return file_path;
}

std::pair<std::int64_t, std::int64_t> StorageBackend::import_json(const std::filesystem::path& file_path,
                                                                  bool clear_existing) {
  const Json document = json_parse(read_whole_file(file_path));
  if (!document.is_object()) throw ParseError("import file must hold a JSON object at its top level");

  // Every record is rebuilt before the store changes at all, so a file that
  // cannot be imported leaves the store as it was (cleared or not).
  std::vector<NodePtr> nodes;
  for (const Json& data : records_member(document, "nodes")) {
    nodes.push_back(core::get_node_class().from_dict(data, kStoredRecords));
  }
  std::vector<EdgePtr> edges;
  for (const Json& data : records_member(document, "edges")) {
    edges.push_back(core::MemoryEdge::from_dict(data, kStoredRecords));
  }

  if (clear_existing && !clear_all()) {
    throw Error("import aborted: the store could not be cleared, nothing was imported");
  }
  const std::int64_t nodes_imported = save_nodes_bulk(nodes);
  const std::int64_t edges_imported = save_edges_bulk(edges);
  return {nodes_imported, edges_imported};
}

}  // namespace vorna::storage
