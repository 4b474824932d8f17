// Node admission of MemoryGraph: add_node and the duplicate-content refusal.

#include "vorna/core/graph.h"

#include <algorithm>
#include <set>

#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"

namespace vorna::core {

namespace {

std::set<std::string> domain_set(const MemoryNode& node) {
  return {node.context.domain.begin(), node.context.domain.end()};
}

bool dedup_eligible(const std::string& stripped) {
  return !is_unreadable(stripped) && utf8_length(stripped) >= MemoryGraph::MIN_FINGERPRINT_CHARS;
}

}  // namespace

MemoryGraph::NodePtr MemoryGraph::duplicate_holder(const MemoryNode& node, const std::string& stripped) {
  const std::string fingerprint = _content_fingerprint(stripped);
  const auto key = Fingerprint::parse(fingerprint);
  if (!key) return nullptr;
  // Every node filed under the content, not only the first: copies of one
  // content under other domain sets are held beside each other, and each
  // would otherwise be written again and again. Their ids are copied
  // first, since paging a stub in files it anew.
  std::vector<std::string> ids;
  for (const std::uint32_t slot : _content_fingerprints.holder_slots(*key)) {
    ids.push_back(_node_names->name(slot).str());
  }
  const std::set<std::string> domains = domain_set(node);
  for (const std::string& id : ids) {
    const auto slot = _nodes.present_slot(id);
    if (!slot || !_nodes.active_at(*slot)) continue;
    NodePtr holder = _ensure_materialized(id);
    if (!holder || holder->state != NodeState::ACTIVE) continue;
    // A stub whose record the store no longer gives cannot show its domain
    // set, and goes as a vanished stub.
    if (is_stub(*holder) && _graph_storage) continue;
    // The content is checked too: a filing from the stored rows names what
    // the store held, which a write may have changed since.
    if (index_fingerprint(*holder) != fingerprint) continue;
    if (domain_set(*holder) == domains) return holder;
  }
  return nullptr;
}

bool MemoryGraph::add_node(const NodePtr& node, bool skip_dedup, bool emit_created) {
  return admit_node(node, skip_dedup, emit_created, /*stamp_project=*/true);
}

bool MemoryGraph::admit_node(const NodePtr& node, bool skip_dedup, bool emit_created, bool stamp_project) {
  if (!node) throw InvalidValueError("node must not be null");
  _require_valid_text(*node);
  const std::string& nid = node->id;
  if (_nodes.contains(nid)) throw InvalidValueError("Node with ID " + nid + " already exists");

  if (!skip_dedup && node->state == NodeState::ACTIVE) {
    const std::string stripped = py_strip(node->content);
    if (dedup_eligible(stripped)) {
      if (NodePtr holder = duplicate_holder(*node, stripped)) {
        // Ids only: the log is plain text beside an encrypted store, and
        // even a digest of the content would let a reader confirm a guess
        // at it.
        _logger()->info("S866-DEDUP: Rejected duplicate content (new={}, existing={})", short_id(nid),
                        short_id(holder->id));
        return false;
      }
    }
  }

  if (stamp_project && _client_project && !is_stub(*node)) node->provenance.source_project = _client_project;
  // One interning serves every slot-keyed structure below.
  const std::uint32_t slot = _node_names->intern(nid);
  _nodes.set(nid, node);
  enter_admitted(node, slot, index_fingerprint(*node));
  if (emit_created && _event_bus) {
    Json data = Json::object();
    data["node_id"] = nid;
    data["content"] = _get_content_preview(nid, *node);
    data["classification"] = std::string(core::to_string(node->epistemic.classification));
    data["memory_kind"] = std::string(core::to_string(node->memory_kind));
    _emit_event(events::EventType::NODE_CREATED, std::move(data));
  }
  return true;
}

void MemoryGraph::enter_admitted(const NodePtr& node, std::uint32_t slot, std::optional<std::string> fingerprint) {
  const bool materialized = !is_stub(*node);
  _graph.add_vertex_slot(slot);
  if (materialized) _hot_cache.put(node);
  _node_state_snapshot.insert_or_assign_slot(slot, node->state);
  _node_classification_snapshot.insert_or_assign_slot(slot, node->epistemic.classification);
  _index_node_add(node, slot, std::move(fingerprint));
  _dirty_nodes.insert_slot(slot);
  if (materialized) {
    _added_nodes.insert_slot(slot);
    _stub_admission_dirty.erase_slot(slot);
  } else {
    _stub_admission_dirty.insert_slot(slot);
  }
  _deleted_nodes.erase_slot(slot);
  if (_change_tracker) _change_tracker->notify_created(node->id);
}

namespace {

// Items a stored batch's admission goes through between two looks at a
// start's stop request (step_interruption_point): a batch cut off leaves a
// graph that its boot throws away.
constexpr std::size_t kItemsBetweenInterruptChecks = 4096;

}  // namespace

std::size_t MemoryGraph::admit_stored_nodes(const std::vector<NodePtr>& nodes) {
  // What each node's admission needs that only reads the node itself.
  struct Checked {
    bool text_valid = false;
    bool foldable = false;
    std::uint32_t id_hash = 0;  // where the interner files the id
    std::optional<std::string> fingerprint;
  };
  std::vector<Checked> checked(nodes.size());
  run_in_slices(nodes.size(), all_core_slice_workers(), 2048, "vorna-stub-chk",
                [&](std::size_t begin, std::size_t end) {
                  for (std::size_t i = begin; i < end; ++i) {
                    if ((i - begin) % kItemsBetweenInterruptChecks == 0) step_interruption_point();
                    const MemoryNode* node = nodes[i].get();
                    if (node == nullptr || !utf8_valid(node->id) || !utf8_valid(node->content)) continue;
                    checked[i].text_valid = true;
                    checked[i].foldable = StubTable::foldable(*node);
                    checked[i].id_hash = IdInterner::hash(node->id);
                    checked[i].fingerprint = index_fingerprint(*node);
                  }
                });
  // Records that wait for a fold can only be older ones: the caller holds
  // these. A graph that held none before has none waiting.
  const bool fold_after = !_nodes.empty();
  // Room made ahead only for a batch that at least doubles the graph, so
  // that batch after batch the room still grows geometrically.
  if (nodes.size() >= _nodes.size()) {
    _node_names->reserve(nodes.size());
    _nodes.reserve(nodes.size());
  }
  // Each node's record, its id's text and the interner's table at the id's
  // place lie at scattered places: each starts loading some nodes ahead, the
  // record's id first, then its text, then the table (found by the hash the
  // checks worked out).
  constexpr std::size_t AHEAD = 8;
  const std::size_t count = nodes.size();
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kItemsBetweenInterruptChecks == 0) step_interruption_point();
    if (i + 3 * AHEAD < count && nodes[i + 3 * AHEAD]) __builtin_prefetch(&nodes[i + 3 * AHEAD]->id);
    if (i + 2 * AHEAD < count && checked[i + 2 * AHEAD].text_valid) __builtin_prefetch(nodes[i + 2 * AHEAD]->id.data());
    if (i + AHEAD < count && checked[i + AHEAD].text_valid) _node_names->prefetch_hash(checked[i + AHEAD].id_hash);
    const NodePtr& node = nodes[i];
    if (!node) continue;
    // Text that is not valid UTF-8 gets add_node's refusal, with its error.
    // A full record may take the client's project: add_node decides that.
    if (!checked[i].text_valid || !is_stub(*node)) {
      if (admit_node(node, /*skip_dedup=*/true, /*emit_created=*/false, /*stamp_project=*/true)) ++admitted;
      continue;
    }
    // An id the map holds was interned before, so interning it first makes
    // no slot that the refusal would leave behind.
    const std::uint32_t slot = _node_names->intern(node->id);
    if (!_nodes.set_new(slot, node, checked[i].foldable)) {
      throw InvalidValueError("Node with ID " + node->id + " already exists");
    }
    enter_admitted(node, slot, std::move(checked[i].fingerprint));
    ++admitted;
  }
  if (fold_after) _nodes.fold_when_due();
  return admitted;
}

void MemoryGraph::enter_admitted_stub(std::string_view id, const StubTable::Row& values, std::uint32_t slot,
                                      std::optional<std::string> fingerprint) {
  // enter_admitted and _index_node_add of the stub's record, which holds
  // no vector, spec, source project or domain and is not materialized.
  const auto state = static_cast<NodeState>(values.state);
  const auto classification = static_cast<EpistemicClassification>(values.classification);
  _graph.add_vertex_slot(slot);
  _node_state_snapshot.insert_or_assign_slot(slot, state);
  _node_classification_snapshot.insert_or_assign_slot(slot, classification);
  _nodes_by_state[state].insert_slot(slot);
  _nodes_by_classification[classification].insert_slot(slot);
  _nodes_by_kind[static_cast<MemoryKind>(values.memory_kind)].insert_slot(slot);
  if (const auto links = _nodes.supersession_at(slot)) _supersession_links.set(slot, links->first, links->second);
  if (state_is_retrievable(state)) {
    _retrievable_node_ids.insert_slot(slot);
    ++_retrievable_version;
  }
  if (values.is_gateway) _gateway_node_ids.insert_slot(slot);
  if (!values.consolidated) _unconsolidated_node_ids.insert_slot(slot);
  _primary_domain_by_node.erase_slot(slot);
  _source_project_by_node.erase_slot(slot);
  _domains_by_node.erase_slot(slot);
  if (fingerprint) _file_fingerprint(slot, *fingerprint);
  _dirty_nodes.insert_slot(slot);
  _stub_admission_dirty.insert_slot(slot);
  _deleted_nodes.erase_slot(slot);
  if (_change_tracker) _change_tracker->notify_created(std::string(id));
}

std::size_t MemoryGraph::admit_stored_stubs(const std::vector<StoredStub*>& stubs) {
  // A sealed map keeps records, and a projection layer is told of each
  // node's record: their stubs are admitted as records, a batch at a time.
  if (_nodes.encrypted() || _projection_layer) {
    constexpr std::size_t BATCH = 8192;
    std::size_t admitted = 0;
    std::vector<NodePtr> records;
    for (std::size_t begin = 0; begin < stubs.size(); begin += BATCH) {
      const std::size_t end = std::min(stubs.size(), begin + BATCH);
      records.clear();
      for (std::size_t i = begin; i < end; ++i) {
        records.push_back(stubs[i] != nullptr ? StubTable::record_of(*stubs[i]) : nullptr);
      }
      admitted += admit_stored_nodes(records);
    }
    records.clear();
    _nodes.fold_when_due();
    return admitted;
  }
  // What each stub's admission needs that only reads the stub itself.
  struct Checked {
    bool text_valid = false;
    std::uint32_t id_hash = 0;  // where the interner files the id
    std::optional<std::string> fingerprint;
  };
  const std::size_t count = stubs.size();
  std::vector<Checked> checked(count);
  run_in_slices(count, all_core_slice_workers(), 2048, "vorna-stub-chk", [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kItemsBetweenInterruptChecks == 0) step_interruption_point();
      const StoredStub* stub = stubs[i];
      if (stub == nullptr || !utf8_valid(stub->id) || !utf8_valid(stub->row.content)) continue;
      checked[i].text_valid = true;
      checked[i].id_hash = IdInterner::hash(stub->id);
      checked[i].fingerprint = index_fingerprint(static_cast<NodeState>(stub->row.state), stub->row.content);
    }
  });
  // Room made ahead only for a batch that at least doubles the graph, as
  // admit_stored_nodes makes it; the rows' memory for the slots the batch
  // is about to take, on several threads.
  if (count >= _nodes.size()) {
    _node_names->reserve(count);
    _nodes.reserve(count);
    _nodes.make_rows_below(_node_names->size() + count, all_core_slice_workers());
  }
  // Each stub's id text and the interner's table at the id's place lie at
  // scattered places: each starts loading some stubs ahead.
  constexpr std::size_t AHEAD = 8;
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kItemsBetweenInterruptChecks == 0) step_interruption_point();
    if (i + 2 * AHEAD < count && checked[i + 2 * AHEAD].text_valid) __builtin_prefetch(stubs[i + 2 * AHEAD]->id.data());
    if (i + AHEAD < count && checked[i + AHEAD].text_valid) _node_names->prefetch_hash(checked[i + AHEAD].id_hash);
    StoredStub* stub = stubs[i];
    if (stub == nullptr) continue;
    // Text that is not valid UTF-8 gets add_node's refusal, with its error.
    if (!checked[i].text_valid) {
      if (admit_node(StubTable::record_of(*stub), /*skip_dedup=*/true, /*emit_created=*/false, /*stamp_project=*/true)) {
        ++admitted;
      }
      continue;
    }
    // An id the map holds was interned before, so interning it first makes
    // no slot that the refusal would leave behind.
    const std::uint32_t slot = _node_names->intern(stub->id);
    // The row's own values, which the map takes with its content.
    const StubTable::Row values = [&] {
      StubTable::Row copy;
      copy.memory_kind = stub->row.memory_kind;
      copy.state = stub->row.state;
      copy.classification = stub->row.classification;
      copy.consolidated = stub->row.consolidated;
      copy.is_gateway = stub->row.is_gateway;
      return copy;
    }();
    if (!_nodes.set_new_row(slot, *stub)) throw InvalidValueError("Node with ID " + stub->id + " already exists");
    enter_admitted_stub(stub->id, values, slot, std::move(checked[i].fingerprint));
    ++admitted;
  }
  return admitted;
}

MemoryGraph::NodePtr MemoryGraph::find_active_duplicate(const MemoryNode& node) {
  if (!utf8_valid(node.content)) return nullptr;
  const std::string stripped = py_strip(node.content);
  if (!dedup_eligible(stripped)) return nullptr;
  return duplicate_holder(node, stripped);
}

}  // namespace vorna::core
