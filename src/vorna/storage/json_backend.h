#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/ordered_map.h"
#include "vorna/storage/protocol.h"

namespace vorna::storage {

// The lightest store: every node and edge in two insertion-ordered maps in
// memory, with one JSON file as the durable copy. The file is read once at
// construction and rewritten whole after every change; reads never touch it.
// The maps hold the very objects that were saved (shared with the caller),
// so a change a caller makes to a held node reaches the file at the next
// write. The file holds records in plain text; it is written private (0600)
// through a temporary sibling that is moved into place, so a crash mid-write
// leaves the previous file whole.
//
// Thread-safety: none. One backend serves one thread at a time, and one store
// file belongs to one backend at a time.
class JSONBackend : public StorageBackend {
 public:
  // Version of the store file format; written, never compared on reading.
  static constexpr const char* SCHEMA_VERSION = "1.0.0";
  static constexpr const char* DEFAULT_PATH = "kelo_memory.json";

  // Reads the store at `path`; a path where nothing exists starts an empty
  // store (created at now) and writes nothing. Throws the read or parse
  // error (std::filesystem::filesystem_error, JsonError, ParseError) for a
  // file that cannot be taken whole, and the file is left as it was. A
  // single node or edge record that cannot be rebuilt is unreadable: it is
  // left out of the maps, counted and logged by id, and written back to the
  // file unchanged, so that one bad record neither refuses the store nor is
  // lost at the next write.
  explicit JSONBackend(std::filesystem::path path = DEFAULT_PATH, const Clock* clock = nullptr);

  bool save_node(const NodePtr& node) override;
  NodePtr load_node(const std::string& node_id) override;
  bool delete_node(const std::string& node_id) override;
  bool node_exists(const std::string& node_id) override;
  std::vector<NodePtr> load_all_nodes() override;
  std::int64_t count_nodes() override;

  bool save_edge(const EdgePtr& edge) override;
  EdgePtr load_edge(const std::string& edge_id) override;
  bool delete_edge(const std::string& edge_id) override;
  bool edge_exists(const std::string& edge_id) override;
  std::vector<EdgePtr> load_all_edges() override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;
  std::int64_t count_edges() override;

  // Store every record in list order with one file write; the length of
  // the list, repeated ids counted.
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) override;
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) override;
  // Empties both maps and writes; the creation time stays.
  bool clear_all() override;

  StorageMetadata get_metadata() override;
  // Writes the file when a change is still unwritten; the backend stays usable.
  void close() override;
  // Writes the file whether or not anything changed.
  void flush();

  const std::filesystem::path& path() const { return _path; }
  // Node and edge records of the file that could not be rebuilt.
  std::int64_t unreadable_count() const {
    return static_cast<std::int64_t>(_unreadable_nodes.size() + _unreadable_edges.size());
  }

 private:
  void _load_from_file();
  // Rewrites the file from the maps. Every change ends here; a failure
  // propagates and leaves `_dirty` set, so the next write stores everything.
  void _save_to_file();
  void _mark_dirty() { _dirty = true; }

  std::filesystem::path _path;
  const Clock* _clock;
  core::OrderedMap<std::string, NodePtr> _nodes;
  core::OrderedMap<std::string, EdgePtr> _edges;
  // Records of the file that could not be rebuilt, as they were read; written
  // back after the readable ones until a record of the same id replaces them
  // or clear_all() empties the store.
  std::vector<Json> _unreadable_nodes;
  std::vector<Json> _unreadable_edges;
  std::optional<Timestamp> _created_at;
  // A creation time read without a zone offset is written back without one.
  bool _created_at_naive = false;
  std::optional<Timestamp> _last_modified;
  bool _dirty = false;
};

}  // namespace vorna::storage
