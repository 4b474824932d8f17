#include "vorna/core/graph_stub_table.h"

#include <typeinfo>
#include <utility>

#include "vorna/core/engine_node.h"

namespace vorna::core {

namespace {

// A stub as the default node class's from_stub makes it, every value at
// its default: the blank each rebuilt record is copied from (a copy draws
// no id and reads no clock).
const MemoryNode& blank_stub() {
  static const NodePtr blank = memory_node_class().from_stub(Json::object({{"id", ""}}));
  return *blank;
}

// Gives a record back to its pool when its last holder lets it go.
struct ReturnToPool {
  std::shared_ptr<StubRecordPool> pool;
  void operator()(MemoryNode* node) const noexcept { pool->give(node); }
};

bool temporal_fits(const TemporalMetadata& t) {
  return !t.observed_at && !t.valid_from && !t.valid_to && !t.expires_at &&
         t.expiration_policy == ExpirationPolicy::MARK_DECAYED && !t.streaming_decay_rate;
}

bool epistemic_fits(const EpistemicMetadata& e) {
  EpistemicMetadata expected;
  expected.classification = e.classification;
  return e == expected;
}

}  // namespace

StubRecordPool::StubRecordPool() { _kept.reserve(MAX_KEPT); }

StubRecordPool::~StubRecordPool() {
  for (MemoryNode* node : _kept) std::unique_ptr<MemoryNode> owned(node);
}

MemoryNode* StubRecordPool::take() noexcept {
  std::lock_guard lock(_mutex);
  if (_kept.empty()) return nullptr;
  MemoryNode* node = _kept.back();
  _kept.pop_back();
  return node;
}

void StubRecordPool::give(MemoryNode* node) noexcept {
  std::unique_ptr<MemoryNode> owned(node);
  std::lock_guard lock(_mutex);
  // The room was reserved up front, so keeping never allocates.
  if (_kept.size() < MAX_KEPT) _kept.push_back(owned.release());
}

bool StubTable::foldable(const MemoryNode& node) {
  if (node._materialized || typeid(node) != typeid(MemoryNode)) return false;
  if (node.fields_set_object() != SHARED_FIELDS_SET) return false;
  const MemoryNode& blank = blank_stub();
  return !node.content_embedding && epistemic_fits(node.epistemic) && temporal_fits(node.temporal) &&
         node.salience.factors == blank.salience.factors && !node.context.session_id &&
         node.context.entities.empty() && node.context.sequence == 0 && node.associations == blank.associations &&
         !node.episodic_context && !node.spec && node.provenance == blank.provenance &&
         node.ownership == blank.ownership && node.validation == blank.validation && !node.significant_reason &&
         node.data_type_tags.empty();
}

void StubTable::store(std::uint32_t slot, const MemoryNode& node) {
  _rows.ensure(slot);
  Row& row = _rows[slot];
  row.content = node.content;
  row.domain = node.context.domain;
  row.created_at = node.temporal.created_at.micros();
  row.last_accessed = node.temporal.last_accessed.micros();
  row.consolidated = node.temporal.consolidated_at.has_value();
  row.consolidated_at = row.consolidated ? node.temporal.consolidated_at->micros() : 0;
  row.access_count = node.temporal.access_count;
  row.salience_score = node.salience.score;
  row.accessibility = node.accessibility;
  row.decay_resistance = node.decay_resistance;
  row.memory_kind = static_cast<std::uint8_t>(node.memory_kind);
  row.state = static_cast<std::uint8_t>(node.state);
  row.classification = static_cast<std::uint8_t>(node.epistemic.classification);
  row.significant = node.significant;
  row.is_gateway = node.is_gateway;
  row.has_spec = node._has_spec;
  if (node.superseded_by || node.supersedes || node.cluster_id || node.sensitivity) {
    _extras[slot] = Extras{node.superseded_by, node.supersedes, node.cluster_id, node.sensitivity};
  } else {
    _extras.erase(slot);
  }
}

std::shared_ptr<MemoryNode> StubTable::build(std::uint32_t slot, const std::string& id) const {
  const Row& row = _rows[slot];
  // A reused record is reset to the blank by assignment, which keeps the
  // room its texts had.
  std::unique_ptr<MemoryNode, ReturnToPool> held(_pool->take(), ReturnToPool{_pool});
  if (held) {
    *held = blank_stub();
  } else {
    held.reset(std::make_unique<MemoryNode>(blank_stub()).release());
  }
  std::shared_ptr<MemoryNode> node(std::move(held));
  MemoryNode& n = *node;
  n.id = id;
  n.content = row.content;
  n.context.domain = row.domain;
  n.temporal.created_at = Timestamp::from_micros(row.created_at);
  n.temporal.last_accessed = Timestamp::from_micros(row.last_accessed);
  if (row.consolidated) n.temporal.consolidated_at = Timestamp::from_micros(row.consolidated_at);
  n.temporal.access_count = row.access_count;
  n.salience.score = row.salience_score;
  n.accessibility = row.accessibility;
  n.decay_resistance = row.decay_resistance;
  n.memory_kind = static_cast<MemoryKind>(row.memory_kind);
  n.state = static_cast<NodeState>(row.state);
  n.epistemic.classification = static_cast<EpistemicClassification>(row.classification);
  n.significant = row.significant;
  n.is_gateway = row.is_gateway;
  n._has_spec = row.has_spec;
  if (auto it = _extras.find(slot); it != _extras.end()) {
    n.superseded_by = it->second.superseded_by;
    n.supersedes = it->second.supersedes;
    n.cluster_id = it->second.cluster_id;
    n.sensitivity = it->second.sensitivity;
  }
  share_node_fields_set(n);
  return node;
}

void StubTable::erase(std::uint32_t slot) noexcept {
  if (slot < _rows.size()) _rows[slot] = Row{};
  _extras.erase(slot);
}

void StubTable::clear() noexcept {
  _rows.clear();
  _extras.clear();
}

}  // namespace vorna::core
