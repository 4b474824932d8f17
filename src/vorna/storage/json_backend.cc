/*
 * Serves lookups from two in-memory maps and mirrors those maps to one JSON document. Construction
 * sweeps stale temporaries, then either stamps a creation time or loads the file. A change runs
 * one path: update the map, drop an unreadable record of the same id, set the dirty flag, and
 * rewrite the whole document, which clears the flag once the write has returned. Records that fail
 * to parse travel in two side vectors from load to save, so lookups do not see them although the
 * file still holds them.
 */
#include "vorna/storage/json_backend.h"


#include <cstdlib>
#include <system_error>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"

namespace vorna::storage {
namespace fs = std::filesystem;

namespace {

// The store's own records: a drifted ranged value is clamped with a
// warning instead of refusing the store.
constexpr core::ReadOptions kStoredRecords{.lenient = true};

// Python's truth test of a metadata value.
bool is_empty_value(const Json& value) {
  // Null, false, 0, 0.0, "", [] and {} count as empty, and the loader then treats the time as
  // absent. A value such as 5 is not empty, so it goes on to read_metadata_time and refuses the
  // file.
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// A metadata time: (time, whether it carried no zone). Throws ParseError.
std::pair<Timestamp, bool> read_metadata_time(const Json& value, const char* key) {
  if (!value.is_string()) throw ParseError(std::string("store metadata \"") + key + "\" is not ISO-8601 text");
  const std::string& text = value.get_ref<const std::string&>();
  std::optional<Timestamp> t = parse_iso(text);
  if (!t) throw ParseError(std::string("store metadata \"") + key + "\" is not ISO-8601 text: " + python_repr(value));
  // The search starts at index 10 to step over the hyphens of the date itself.
  // "2025-06-01T10:00:00Z" has its Z at index 19 and is zoned; "2025-06-01T10:00:00" finds nothing
  // and is naive; a bare "2025-06-01" is naive by its length alone.
  const bool naive = text.size() <= 10 || text.find_first_of("Z+-", 10) == std::string::npos;
  return {*t, naive};
}

std::shared_ptr<spdlog::logger> json_backend_logger() { return get_logger("vorna.storage.json_backend"); }

// The id a record names, for log lines; never any of its content.
std::string record_id(const Json& data) {
  // Runs inside the loader's catch blocks on data already known to be malformed, so the shape is
  // checked before each access.
  if (data.is_object()) {
    auto it = data.find("id");
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  return "(no id)";
}

// Drops the unreadable records that name `id`, which a record saved or
// deleted under that id replaces; whether there were any.
bool drop_unreadable(std::vector<Json>& unreadable, const std::string& id) {
  return std::erase_if(unreadable, [&](const Json& data) { return record_id(data) == id; }) > 0;
}

// A missing member reads as an empty array, so the loader's loop simply does not run; a member of
// the wrong type refuses the file. The result is a reference, either into `document` or to the
// static, so `document` must outlive it.
const Json& array_member(const Json& document, const char* key) {
  static const Json empty = Json::array();
  auto it = document.find(key);
  if (it == document.end()) return empty;
  if (!it->is_array()) throw ParseError(std::string("store member \"") + key + "\" is not a JSON array");
  return *it;
}

// Removes the atomic writer's temporaries of `store` ("<name>.tmp-<pid>-<hex>")
// left by a writer that died mid-write: they hold a partial copy of the
// memories, which a forget must not leave behind. A temporary of a live
// process is left alone.
void remove_stale_temporaries(const fs::path& store) {
  // A bare file name such as the default path has no parent, and its siblings are then found in
  // the working directory.
  const fs::path dir = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  const std::string prefix = store.filename().string() + ".tmp-";
  std::error_code ec;
  // The directory may not exist yet, since a new store creates nothing until its first write;
  // there is then nothing to sweep.
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_dead_writers_temporary(name)) continue;
    std::error_code removed;
    if (fs::remove(entry.path(), removed)) {
      get_logger("vorna.storage.json_backend")->warn("Removed a stale temporary file of an interrupted write: {}",
                                                     entry.path().string());
    }
  }
}

}  // namespace

JSONBackend::JSONBackend(fs::path path, const Clock* clock)
    : _path(std::move(path)), _clock(clock != nullptr ? clock : &system_clock()) {
  remove_stale_temporaries(_path);
  std::error_code ec;
  // The link itself is tested, not its target: a dangling symlink counts as existing and goes to
  // the loader, where the read fails, instead of passing for a new, empty store.
  if (!fs::exists(fs::symlink_status(_path, ec))) {
    _created_at = _clock->now();
    return;
  }
  _load_from_file();
}

void JSONBackend::_load_from_file() {
  const Json document = json_parse(read_whole_file(_path));
  if (!document.is_object()) throw ParseError("store file must hold a JSON object at its top level");

  // Static because `metadata` below is a reference. A file without the member then takes the same
  // path as one with an empty object, leaving both times unset.
  static const Json no_metadata = Json::object();
  auto meta_it = document.find("metadata");
  const Json& metadata = meta_it == document.end() ? no_metadata : *meta_it;
  if (!metadata.is_object()) throw ParseError("store member \"metadata\" is not a JSON object");

  // Everything is read into locals first, so a refused file leaves no
  // half-filled state behind.
  std::optional<Timestamp> created_at;
  bool created_naive = false;
  std::optional<Timestamp> last_modified;
  if (auto it = metadata.find("created_at"); it != metadata.end() && !is_empty_value(*it)) {
    std::tie(created_at, created_naive) = read_metadata_time(*it, "created_at");
  }
  if (auto it = metadata.find("last_modified"); it != metadata.end() && !is_empty_value(*it)) {
    last_modified = read_metadata_time(*it, "last_modified").first;
  }
  // One record that cannot be rebuilt (a bad field, a time outside the
  // calendar) must not refuse the whole store: it is skipped, logged by id
  // and kept as read, to be written back unchanged.
  std::vector<Json> unreadable_nodes;
  std::vector<Json> unreadable_edges;
  core::OrderedMap<std::string, NodePtr> nodes;
  for (const Json& data : array_member(document, "nodes")) {
    try {
      NodePtr node = core::get_node_class().from_dict(data, kStoredRecords);
      // A repeated id keeps the place of its first record and the value of its last: d, x, d loads
      // as d, x with the second d.
      nodes.insert_or_assign(node->id, node);
    } catch (const Error& error) {
      // Only an Error condemns a single record; an exception of another type leaves the loader and
      // refuses the whole store.
      json_backend_logger()->warn("Skipping unreadable node {}: {}", record_id(data), error.what());
      unreadable_nodes.push_back(data);
    }
  }
  core::OrderedMap<std::string, EdgePtr> edges;
  for (const Json& data : array_member(document, "edges")) {
    try {
      EdgePtr edge = core::MemoryEdge::from_dict(data, kStoredRecords);
      edges.insert_or_assign(edge->id, edge);
    } catch (const Error& error) {
      json_backend_logger()->warn("Skipping unreadable edge {}: {}", record_id(data), error.what());
      unreadable_edges.push_back(data);
    }
  }
  if (!unreadable_nodes.empty() || !unreadable_edges.empty()) {
    json_backend_logger()->warn(
        "{}: {} unreadable node record(s) and {} unreadable edge record(s) skipped; they stay in the file",
        _path.string(), unreadable_nodes.size(), unreadable_edges.size());
  }
  // No member is touched before this point, and from here on the locals are only moved or assigned
  // in.
  _created_at = created_at;
  _created_at_naive = created_naive;
  _last_modified = last_modified;
  _nodes = std::move(nodes);
  _edges = std::move(edges);
  _unreadable_nodes = std::move(unreadable_nodes);
  _unreadable_edges = std::move(unreadable_edges);
}

void JSONBackend::_save_to_file() {
  // Set before the write because the document carries it; it therefore stays advanced in memory
  // even when the write throws.
  _last_modified = _clock->now();

  Json document = Json::object();
  Json metadata = Json::object();
  if (_created_at) {
    std::string text = format_iso(*_created_at);
    // The suffix is six characters long, so "2026-01-01T00:00:00+00:00" shrinks from 25 to 19.
    if (_created_at_naive) text.resize(text.size() - 6);  // drop "+00:00"
    metadata["created_at"] = std::move(text);
  } else {
    metadata["created_at"] = nullptr;
  }
  metadata["last_modified"] = format_iso(*_last_modified);
  metadata["schema_version"] = SCHEMA_VERSION;
  // Counts what the file will hold, unreadable records included: two readable and two unreadable
  // nodes give 4, while count_nodes() answers 2.
  metadata["node_count"] = _nodes.size() + _unreadable_nodes.size();
  metadata["edge_count"] = _edges.size() + _unreadable_edges.size();
  document["metadata"] = std::move(metadata);
  Json nodes = Json::array();
  for (const auto& [id, node] : _nodes) nodes.push_back(node->to_dict());
  for (const Json& data : _unreadable_nodes) nodes.push_back(data);
  document["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& [id, edge] : _edges) edges.push_back(edge->to_dict());
  for (const Json& data : _unreadable_edges) edges.push_back(data);
  document["edges"] = std::move(edges);

  write_private_file_atomically(_path, json_dump_pretty(document));
  // Reached only when the write did not throw, which is what lets close() retry after a failure.
  _dirty = false;
}

bool JSONBackend::save_node(const NodePtr& node) {
  // Checked before the map changes, so a node rejected here by an exception leaves both memory and
  // file as they were.
  require_storable_text(*node);
  _nodes.insert_or_assign(node->id, node);
  drop_unreadable(_unreadable_nodes, node->id);
  _mark_dirty();
  _save_to_file();
  return true;
}

NodePtr JSONBackend::load_node(const std::string& node_id) {
  const NodePtr* found = _nodes.get(node_id);
  // An id known only from an unreadable record gives null too, as only the map is asked.
  return found != nullptr ? *found : nullptr;
}

bool JSONBackend::delete_node(const std::string& node_id) {
  // The test below calls drop_unreadable first on purpose: with `!held` in front, short-circuiting
  // would skip it for a held node and leave an unreadable record of the same id in the file.
  const bool held = _nodes.erase(node_id);
  // Deleting an id also deletes an unreadable record of it: a forgotten
  // memory must not stay in the file.
  if (!drop_unreadable(_unreadable_nodes, node_id) && !held) return false;
  for (auto it = _edges.begin(); it != _edges.end();) {
    const core::MemoryEdge& edge = *it->second;
    if (edge.source_node == node_id || edge.target_node == node_id) {
      // erase returns the next position, so only the other branch advances; stepping in both would
      // skip the edge after each removed one.
      it = _edges.erase(it);
    } else {
      ++it;
    }
  }
  _mark_dirty();
  _save_to_file();
  return true;
}

bool JSONBackend::node_exists(const std::string& node_id) { return _nodes.contains(node_id); }

std::vector<NodePtr> JSONBackend::load_all_nodes() { return _nodes.values(); }

std::int64_t JSONBackend::count_nodes() { return static_cast<std::int64_t>(_nodes.size()); }

bool JSONBackend::save_edge(const EdgePtr& edge) {
  _edges.insert_or_assign(edge->id, edge);
  drop_unreadable(_unreadable_edges, edge->id);
  _mark_dirty();
  _save_to_file();
  return true;
}

EdgePtr JSONBackend::load_edge(const std::string& edge_id) {
  const EdgePtr* found = _edges.get(edge_id);
  return found != nullptr ? *found : nullptr;
}

bool JSONBackend::delete_edge(const std::string& edge_id) {
  const bool held = _edges.erase(edge_id);
  // The drop comes before `!held` so that it runs even when the map held the edge. False means
  // neither place knew the id, and nothing is written.
  if (!drop_unreadable(_unreadable_edges, edge_id) && !held) return false;
  _mark_dirty();
  _save_to_file();
  return true;
}

bool JSONBackend::edge_exists(const std::string& edge_id) { return _edges.contains(edge_id); }

std::vector<EdgePtr> JSONBackend::load_all_edges() { return _edges.values(); }

std::vector<EdgePtr> JSONBackend::load_edges_for_node(const std::string& node_id) {
  std::vector<EdgePtr> out;
  for (const auto& [id, edge] : _edges) {
    // One test with an "or" adds an edge from a node to itself once, not twice.
    if (edge->source_node == node_id || edge->target_node == node_id) out.push_back(edge);
  }
  return out;
}

std::int64_t JSONBackend::count_edges() { return static_cast<std::int64_t>(_edges.size()); }

std::int64_t JSONBackend::save_nodes_bulk(const std::vector<NodePtr>& nodes) {
  // A separate pass over the whole list, so a rejected third node does not leave the first two
  // already in the map.
  for (const NodePtr& node : nodes) require_storable_text(*node);
  for (const NodePtr& node : nodes) {
    _nodes.insert_or_assign(node->id, node);
    drop_unreadable(_unreadable_nodes, node->id);
  }
  _mark_dirty();
  _save_to_file();
  return static_cast<std::int64_t>(nodes.size());
}

std::int64_t JSONBackend::save_edges_bulk(const std::vector<EdgePtr>& edges) {
  for (const EdgePtr& edge : edges) {
    _edges.insert_or_assign(edge->id, edge);
    drop_unreadable(_unreadable_edges, edge->id);
  }
  _mark_dirty();
  _save_to_file();
  return static_cast<std::int64_t>(edges.size());
}

bool JSONBackend::clear_all() {
  _nodes.clear();
  _edges.clear();
  _unreadable_nodes.clear();
  _unreadable_edges.clear();
  _mark_dirty();
  _save_to_file();
  return true;
}

StorageMetadata JSONBackend::get_metadata() {
  StorageMetadata meta;
  meta.backend_type = "json";
  meta.path = _path.string();
  // Only readable records are counted here, so this can be lower than the node_count written in
  // the file.
  meta.node_count = static_cast<std::int64_t>(_nodes.size());
  meta.edge_count = static_cast<std::int64_t>(_edges.size());
  meta.created_at = _created_at;
  meta.last_modified = _last_modified;
  meta.version = SCHEMA_VERSION;
  return meta;
}

void JSONBackend::close() {
  // Normally does nothing, since each change has already written; the flag is still set only after
  // a change whose write threw.
  if (_dirty) _save_to_file();
}

void JSONBackend::flush() { _save_to_file(); }

}  // namespace vorna::storage
