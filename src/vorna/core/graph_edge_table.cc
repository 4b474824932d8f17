#include "vorna/core/graph_edge_table.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

namespace vorna::core {

namespace {
// Records that may wait before admission folds them.
constexpr std::size_t FOLD_SLACK = 1024;
}  // namespace

// ---- EdgeTable ------------------------------------------------------------------------

EdgeTable::EdgeTable(IdInternerPtr node_names, IdInternerPtr edge_names)
    : _node_names(std::move(node_names)), _edge_names(std::move(edge_names)) {}

EdgeTable::~EdgeTable() { clear(); }

std::optional<std::uint32_t> EdgeTable::slot_of(std::string_view edge_id) const {
  auto slot = _edge_names->find(edge_id);
  if (!slot || !contains_slot(*slot)) return std::nullopt;
  return slot;
}

EdgeTable::Row& EdgeTable::claim(std::uint32_t slot, std::uint32_t source, std::uint32_t target) {
  _rows.ensure(slot);
  Row& row = _rows[slot];
  row = Row{};
  row.present = true;
  row.source = source;
  row.target = target;
  row.order_pos = static_cast<std::uint32_t>(_order.size());
  _order.push_back(slot);
  _edge_names->add_ref(slot);
  _node_names->add_ref(source);
  _node_names->add_ref(target);
  ++_live;
  return row;
}

void EdgeTable::store_numbers(Row& row, const RelationshipMetadata& relationship, const WeightMetadata& weight,
                              const DynamicsMetadata& dynamics, bool cross_cluster) noexcept {
  row.type = static_cast<std::uint8_t>(relationship.type);
  row.bidirectional = relationship.bidirectional;
  row.cross_cluster = cross_cluster;
  row.weight = weight;
  row.created_at = dynamics.created_at.micros();
  row.last_activated = dynamics.last_activated.micros();
  row.activation_count = dynamics.activation_count;
  row.decay_rate = dynamics.decay_rate;
  row.adaptive_decay_rate = dynamics.adaptive_decay_rate;
  row.access_consistency = dynamics.access_consistency;
}

void EdgeTable::store_values(std::uint32_t slot, const RelationshipMetadata& relationship,
                             const WeightMetadata& weight, const DynamicsMetadata& dynamics, bool cross_cluster,
                             const std::optional<std::string>& source_cluster_id,
                             const std::optional<std::string>& target_cluster_id) {
  store_numbers(_rows[slot], relationship, weight, dynamics, cross_cluster);
  if (relationship.subtype || source_cluster_id || target_cluster_id) {
    _extras[slot] = Extras{relationship.subtype, source_cluster_id, target_cluster_id};
  } else {
    _extras.erase(slot);
  }
}

void EdgeTable::store_values(std::uint32_t slot, EdgeValues&& values) {
  store_numbers(_rows[slot], values.relationship, values.weight, values.dynamics, values.cross_cluster);
  if (values.relationship.subtype || values.source_cluster_id || values.target_cluster_id) {
    _extras[slot] = Extras{std::move(values.relationship.subtype), std::move(values.source_cluster_id),
                           std::move(values.target_cluster_id)};
  } else {
    _extras.erase(slot);
  }
}

std::uint32_t EdgeTable::insert(const EdgePtr& edge) {
  const std::uint32_t slot = _edge_names->intern(edge->id);
  insert(edge, slot, _node_names->intern(edge->source_node), _node_names->intern(edge->target_node));
  return slot;
}

void EdgeTable::insert(const EdgePtr& edge, std::uint32_t edge_slot, std::uint32_t source_slot,
                       std::uint32_t target_slot) {
  claim(edge_slot, source_slot, target_slot);
  _rows[edge_slot].type = static_cast<std::uint8_t>(edge->relationship.type);
  _records[edge_slot] = edge;
  if (_records.size() >= 2 * _record_floor + FOLD_SLACK) compact_records();
}

void EdgeTable::insert(EdgeValues&& values, std::uint32_t edge_slot, std::uint32_t source_slot,
                       std::uint32_t target_slot) {
  claim(edge_slot, source_slot, target_slot);
  store_values(edge_slot, std::move(values));
}

void EdgeTable::replace_record(std::uint32_t slot, const EdgePtr& edge) {
  _records[slot] = edge;
  _rows[slot].type = static_cast<std::uint8_t>(edge->relationship.type);
}

void EdgeTable::release_row(std::uint32_t slot) noexcept {
  Row& row = _rows[slot];
  _order[row.order_pos] = NO_SLOT;
  row.present = false;
  --_live;
  _extras.erase(slot);
  _records.erase(slot);
  _node_names->drop_ref(row.source);
  _node_names->drop_ref(row.target);
  _edge_names->drop_ref(slot);
}

EdgePtr EdgeTable::erase(std::uint32_t slot) {
  EdgePtr edge = get(slot);
  drop(slot);
  return edge;
}

void EdgeTable::drop(std::uint32_t slot) {
  release_row(slot);
  // Admission order keeps a hole per removed edge until holes are half of it.
  if (_order.size() >= 64 && _live < _order.size() / 2) compact_order();
}

void EdgeTable::compact_order() {
  std::vector<std::uint32_t> kept;
  kept.reserve(_live);
  for (std::uint32_t slot : _order) {
    if (slot == NO_SLOT) continue;
    _rows[slot].order_pos = static_cast<std::uint32_t>(kept.size());
    kept.push_back(slot);
  }
  _order = std::move(kept);
}

EdgePtr EdgeTable::build(std::uint32_t slot) const {
  const Row& row = _rows[slot];
  RelationshipMetadata relationship;
  relationship.type = static_cast<RelationshipType>(row.type);
  relationship.bidirectional = row.bidirectional;
  DynamicsMetadata dynamics{Timestamp::from_micros(row.created_at), Timestamp::from_micros(row.last_activated),
                            row.activation_count, row.decay_rate, row.adaptive_decay_rate, row.access_consistency};
  const Extras* extras = nullptr;
  if (auto it = _extras.find(slot); it != _extras.end()) extras = &it->second;
  if (extras) relationship.subtype = extras->subtype;
  auto edge = std::make_shared<MemoryEdge>(std::string(_edge_names->name(slot)), std::string(_node_names->name(row.source)),
                                           std::string(_node_names->name(row.target)), std::move(relationship), row.weight,
                                           dynamics);
  edge->cross_cluster = row.cross_cluster;
  if (extras) {
    edge->source_cluster_id = extras->source_cluster_id;
    edge->target_cluster_id = extras->target_cluster_id;
  }
  share_edge_fields_set(*edge);
  return edge;
}

EdgePtr EdgeTable::get(std::uint32_t slot) {
  if (auto it = _records.find(slot); it != _records.end()) return it->second;
  EdgePtr edge = build(slot);
  _records.emplace(slot, edge);
  return edge;
}

EdgePtr EdgeTable::get(std::string_view edge_id) {
  auto slot = slot_of(edge_id);
  return slot ? get(*slot) : nullptr;
}

const EdgePtr* EdgeTable::record(std::uint32_t slot) const {
  auto it = _records.find(slot);
  return it == _records.end() ? nullptr : &it->second;
}

double EdgeTable::current_weight(std::uint32_t slot) const {
  if (const EdgePtr* edge = record(slot)) return (*edge)->weight.current;
  return _rows[slot].weight.current;
}

void EdgeTable::set_current_weight(std::uint32_t slot, double weight) {
  if (auto it = _records.find(slot); it != _records.end()) {
    it->second->weight.current = weight;
  } else {
    _rows[slot].weight.current = weight;
  }
}

std::vector<std::uint32_t> EdgeTable::slots() const {
  std::vector<std::uint32_t> out;
  out.reserve(_live);
  for_each_slot([&](std::uint32_t slot) { out.push_back(slot); });
  return out;
}

std::vector<std::string> EdgeTable::keys() const {
  std::vector<std::string> out;
  out.reserve(_live);
  for_each_slot([&](std::uint32_t slot) { out.emplace_back(_edge_names->name(slot)); });
  return out;
}

std::vector<EdgePtr> EdgeTable::values() {
  std::vector<EdgePtr> out;
  out.reserve(_live);
  for (std::uint32_t slot : _order) {
    if (slot != NO_SLOT) out.push_back(get(slot));
  }
  return out;
}

std::size_t EdgeTable::compact_records() {
  std::size_t folded = 0;
  for (auto it = _records.begin(); it != _records.end();) {
    const std::uint32_t slot = it->first;
    const MemoryEdge& edge = *it->second;
    const Row& row = _rows[slot];
    const bool foldable = it->second.use_count() == 1 && typeid(edge) == typeid(MemoryEdge) &&
                          static_cast<std::uint8_t>(edge.relationship.type) == row.type &&
                          edge.id == _edge_names->name(slot) && edge.source_node == _node_names->name(row.source) &&
                          edge.target_node == _node_names->name(row.target);
    if (!foldable) {
      ++it;
      continue;
    }
    store_values(slot, edge.relationship, edge.weight, edge.dynamics, edge.cross_cluster, edge.source_cluster_id,
                 edge.target_cluster_id);
    it = _records.erase(it);
    ++folded;
  }
  _record_floor = _records.size();
  return folded;
}

void EdgeTable::clear() noexcept {
  for (std::uint32_t slot : _order) {
    if (slot == NO_SLOT) continue;
    const Row& row = _rows[slot];
    _node_names->drop_ref(row.source);
    _node_names->drop_ref(row.target);
    _edge_names->drop_ref(slot);
  }
  _records.clear();
  _record_floor = 0;
  _extras.clear();
  _rows.clear();
  std::vector<std::uint32_t>().swap(_order);
  _live = 0;
}

// ---- EdgesByNode ------------------------------------------------------------------------

void EdgesByNode::add(std::uint32_t node_slot, std::uint32_t edge_slot) {
  if (node_slot >= _lists.size()) _lists.resize(std::max<std::size_t>(node_slot + 1, _lists.size() * 3 / 2));
  auto& list = _lists[node_slot];
  if (list.empty() || list.back() < edge_slot) {
    list.push_back(edge_slot);
    return;
  }
  auto it = std::lower_bound(list.begin(), list.end(), edge_slot);
  if (it != list.end() && *it == edge_slot) return;
  list.insert(it, edge_slot);
}

void EdgesByNode::remove(std::uint32_t node_slot, std::uint32_t edge_slot) {
  if (node_slot >= _lists.size()) return;
  auto& list = _lists[node_slot];
  auto it = std::lower_bound(list.begin(), list.end(), edge_slot);
  if (it == list.end() || *it != edge_slot) return;
  list.erase(it);
  if (list.empty()) std::vector<std::uint32_t>().swap(list);
}

const std::vector<std::uint32_t>& EdgesByNode::at(std::uint32_t node_slot) const {
  static const std::vector<std::uint32_t> none;
  return node_slot < _lists.size() ? _lists[node_slot] : none;
}

void EdgesByNode::drop(std::uint32_t node_slot) {
  if (node_slot < _lists.size()) std::vector<std::uint32_t>().swap(_lists[node_slot]);
}

void EdgesByNode::clear() noexcept {
  std::vector<std::vector<std::uint32_t>>().swap(_lists);
}

}  // namespace vorna::core
