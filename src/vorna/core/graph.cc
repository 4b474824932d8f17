/*
 * Sets up, empties and closes down the graph, and gives its other operations their small helpers
 * for events, previews and cascade decisions. The constructor makes one interner for node ids and
 * one for edge ids and passes them to the indexes and change sets, so sets of the same kind agree
 * on what a slot number means. clear() empties those members before it asks the interners to
 * reclaim ids. The destructor makes a last attempt to write pending access counters.
 */
#include "vorna/core/graph.h"

#include <algorithm>
#include <atomic>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/events/bus.h"

namespace vorna::core {

// Keep the order of the entries: check_supersession_invariant reports breached names in the order
// declared here.
std::vector<Invariant> SUPERSESSION_INVARIANTS() {
  return {
      Invariant("dangling_supersessions", 0,
                "a belief retired behind a successor the graph does not hold leaves recall with neither the "
                "old belief nor its replacement",
                "graph_test: UpdateAuditTest counts a retirement whose successor is absent",
                "measured where every retirement is committed (update_node), so no writer escapes it"),
      Invariant("illegal_supersessions_written", 0,
                "a belief retired behind a successor that was derived from it without carrying its content "
                "loses that content from recall",
                "graph_test: UpdateAuditTest counts a retirement behind an inference successor",
                "measured at update_node, the one funnel every writer goes through, including those that "
                "bypass supersede"),
      Invariant("illegal_supersessions_refused", 0,
                "supersede was asked to retire a belief behind a successor that does not carry its content",
                "graph semantics tests: supersede refuses an inference successor",
                "measured where supersede refuses, before anything is written"),
      Invariant("unretired_supersessions", 0,
                "a correction held beside the belief it replaced, both active, lets recall answer with the "
                "retired belief as well as its replacement",
                "auto_persist_test: a flush killed at every write call leaves no correction beside an "
                "unretired belief",
                "measured where a store's memories are loaded (a torn write), since every graph writer goes "
                "through supersede, which retires the belief in the same call"),
  };
}


// The result refers into `sets`, so the PendingChanges must stay alive and unchanged while it is
// used; an unknown key gives the shared empty set instead.
const std::unordered_set<std::string>& PendingChanges::at(std::string_view key) const {
  static const auto& empty = *new std::unordered_set<std::string>;  // never destroyed, as the schemas
  for (const auto& [name, ids] : sets) {
    if (name == key) return ids;
  }
  return empty;
}

const std::shared_ptr<spdlog::logger>& MemoryGraph::_logger() {
  // The pointer is deliberately never destroyed, so a graph that is torn down during process exit
  // can still log from its destructor.
  static const auto& logger = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.core.graph"));
  return logger;
}

// Members are initialised in the order the class declares them. The interners come first because
// nearly everything after them takes one, and `_encryption_manager` comes before `_nodes` and
// `_hot_cache`, which read the pointer from the member since the parameter has been moved from by
// then.
MemoryGraph::MemoryGraph(std::shared_ptr<events::EventBus> event_bus,
                         std::shared_ptr<InMemoryEncryptionManager> encryption_manager)
    : _node_names(std::make_shared<IdInterner>()),
      _edge_names(std::make_shared<IdInterner>()),
      _graph(_node_names, _edge_names),
      _encryption_manager(std::move(encryption_manager)),
      _nodes(_encryption_manager.get(), _node_names),
      _edges(_node_names, _edge_names),
      _supersession_contract("supersession", SUPERSESSION_INVARIANTS(), _logger()),
      _dirty_nodes(_node_names),
      _added_nodes(_node_names),
      _dirty_edges(_edge_names),
      _added_edges(_edge_names),
      _blob_changed_edges(_edge_names),
      _classification_changed_nodes(_node_names),
      _state_changed_nodes(_node_names),
      _blob_changed_nodes(_node_names),
      _deleted_nodes(_node_names),
      _deleted_edges(_edge_names),
      _retrievable_node_ids(_node_names),
      _nodes_with_embeddings(_node_names),
      _gateway_node_ids(_node_names),
      _unconsolidated_node_ids(_node_names),
      _domains_by_node(_node_names),
      _primary_domain_by_node(_node_names),
      _source_project_by_node(_node_names),
      _node_state_snapshot(_node_names),
      _node_classification_snapshot(_node_names),
      _event_bus(std::move(event_bus)),
      _materialized_ids(_node_names),
      // Given the sealing service, the cache never keeps the opened copy of
      // a sealed node, so sealed plaintext lives only in the sealed store.
      _hot_cache(HOT_CACHE_DEFAULT_SIZE, HOT_CACHE_MAX_MEMORY_MB, _encryption_manager.get()),
      _content_fingerprints(_node_names),
      _fingerprint_by_node(_node_names),
      _dirty_access_counters(_node_names),
      _stub_admission_dirty(_node_names) {
  // The enum-keyed buckets start as default sets, so each is replaced by one tied to the right
  // interner. Node and edge slots are numbered separately: slot 3 names one id among nodes and
  // another among edges.
  for (auto& bucket : _nodes_by_state) bucket = IdSet(_node_names);
  for (auto& bucket : _nodes_by_classification) bucket = IdSet(_node_names);
  for (auto& bucket : _nodes_by_kind) bucket = IdSet(_node_names);
  for (auto& bucket : _edges_by_type) bucket = IdSet(_edge_names);
}

MemoryGraph::~MemoryGraph() {
  // Nobody else holds the graph any more: no lock is needed, and no error
  // may leave a destructor. A closed store refuses the write; close() first.
  try {
    // Members are destroyed after this body, so the storage view and the nodes are still whole
    // here. With no marks or no storage there is nothing to write.
    if (!_dirty_access_counters.empty() && _graph_storage) flush_access_counters();
  } catch (const std::exception& error) {
    _logger()->debug("Pending access counters not written at close: {}", error.what());
  } catch (...) {
    _logger()->debug("Pending access counters not written at close");
  }
}

std::uint64_t MemoryGraph::next_instance_id() noexcept {
  // The first graph gets 1 and the next 2, so 0 is never given out before the counter wraps; the
  // atomic increment keeps numbers distinct when graphs are built on several threads.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

void MemoryGraph::attach_storage_backend(std::shared_ptr<storage::StorageBackend> backend,
                                          std::shared_ptr<GraphStorage> view) {
  _graph_storage = std::move(view);
  _storage_backend = std::move(backend);
}

void MemoryGraph::set_graph_storage(std::shared_ptr<GraphStorage> storage) {
  _graph_storage = std::move(storage);
  // Dropping the backend keeps storage_backend() from answering with a store the graph no longer
  // reads through.
  _storage_backend.reset();
}

void MemoryGraph::set_client_project(const std::optional<std::string>& project) {
  if (project && !project->empty()) {
    _client_project = project;
  } else {
    _client_project.reset();
  }
}

std::string to_string(const MemoryGraph& graph) {
  return "MemoryGraph(nodes=" + std::to_string(graph.node_count()) + ", edges=" + std::to_string(graph.edge_count()) +
         ")";
}

void MemoryGraph::reset_projection_read_models() {
  if (_projection_layer) _projection_layer->reset_read_models();
}

void MemoryGraph::clear() {
  _graph.clear();
  _nodes.clear();
  _edges.clear();
  _clear_indexes();
  _dirty_nodes.clear();
  _added_nodes.clear();
  _blob_changed_nodes.clear();
  _dirty_edges.clear();
  _added_edges.clear();
  _blob_changed_edges.clear();
  // Deletions still pending are dropped too, so a flush after clear() does not send them to the
  // store.
  _deleted_nodes.clear();
  _deleted_edges.clear();
  _removals_logged.clear();
  _content_fingerprints.clear();
  _fingerprint_by_node.clear();
  _node_state_snapshot.clear();
  _node_classification_snapshot.clear();
  // get_node answers from this cache first, so an entry left here would hand out a node the map no
  // longer holds.
  _hot_cache.clear();
  // No node is held any more, so none is known to be full.
  _materialized_ids.clear();
  _stub_admission_dirty.clear();
  reset_projection_read_models();
  // This comes last because an id is released once nothing holds it; run earlier, it would find
  // ids still held by sets not yet emptied.
  _release_unused_ids();
}

void MemoryGraph::_release_unused_ids() {
  _node_names->reclaim();
  _edge_names->reclaim();
}

void MemoryGraph::_emit_event(std::string_view event_type, Json data) noexcept {
  if (!_event_bus) return;
  // An exception that left a noexcept function would end the process, so parsing the name sits
  // inside the try as well. An unknown name is dropped without an event.
  try {
    auto kind = events::parse_event_type(event_type);
    if (!kind) return;
    _emit_event(*kind, std::move(data));
  } catch (...) {
    // Publishing never fails the operation that emits.
  }
}

void MemoryGraph::_emit_event(events::EventType event_type, Json data) noexcept {
  if (!_event_bus) return;
  try {
    _event_bus->emit(events::create_event(event_type, std::move(data), "memory_graph"));
  } catch (...) {
    // A closed bus or a failing handler submission is not the graph's failure.
  }
}

std::string MemoryGraph::_get_content_preview(std::string_view node_id, const MemoryNode& node) const {
  // With a sealed map the preview is taken by id, not from `node`, whose content may be the opened
  // text and would otherwise travel in the event.
  if (_encryption_manager && _nodes.encrypted()) return _nodes.content_preview(node_id, 100);
  if (node.content.empty()) return "";
  return utf8_cut(node.content, 100);
}

// The answer is true unless the child itself rules the parent out. A child that names A as its
// source by a method that does not carry content gives false for A, yet true for B, which it does
// not name. A child the map does not hold, or one whose method is NONE, also gives true.
bool MemoryGraph::_cascades_from(std::string_view child_id, std::string_view parent_id) const {
  // The raw entry is enough, and reading it pages nothing in. The local pointer keeps the record
  // alive while its provenance is read by reference.
  NodePtr child = _nodes.get_raw(child_id);
  if (!child) return true;
  const ProvenanceChain& provenance = child->provenance;
  const auto& sources = provenance.derived_from;
  if (std::find(sources.begin(), sources.end(), parent_id) == sources.end()) return true;
  if (provenance.derivation_method == DerivationMethod::NONE) return true;
  return is_content_carrying_method(provenance.derivation_method);
}

}  // namespace vorna::core
