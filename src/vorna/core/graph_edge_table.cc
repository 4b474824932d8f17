/*
 * Stores graph edges as compact rows indexed by the slot of the interned edge id, and makes a full
 * MemoryEdge record when get is called. While a row has a record, the record carries the live
 * values and the row keeps whatever numbers it had before. compact_records writes unshared records
 * back into their rows and lets them go. Values that are rare or do not fit a row sit in side
 * stores, which the row's flags point to, so flag and store must change together. EdgesByNode
 * separately keeps a sorted list of edge slots per node.
 */
#include "vorna/core/graph_edge_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "vorna/base/slices.h"

namespace vorna::core {

namespace {
// Records that may wait before admission folds them.
constexpr std::size_t FOLD_SLACK = 1024;
}  // namespace

// ---- EdgeTable ------------------------------------------------------------------------

EdgeTable::EdgeTable(IdInternerPtr node_names, IdInternerPtr edge_names)
    : _node_names(std::move(node_names)), _edge_names(std::move(edge_names)) {}

// The interners come from outside the table, so the references its rows took on their names have
// to be handed back.
EdgeTable::~EdgeTable() { clear(); }

// A name can be interned without an edge in this table, so finding its slot is not enough: the row
// must be present too.
std::optional<std::uint32_t> EdgeTable::slot_of(std::string_view edge_id) const {
  auto slot = _edge_names->find(edge_id);
  if (!slot || !contains_slot(*slot)) return std::nullopt;
  return slot;
}

// Takes one reference on the edge name and one per endpoint, two on the same node for a self-loop;
// release_row and clear drop the same. The position is read before the push, so it is the one the
// slot then gets.
EdgeTable::Row& EdgeTable::claim(std::uint32_t slot, std::uint32_t source, std::uint32_t target) {
  Row& row = _rows.ensure(slot);
  row = Row{};
  row.present = true;
  row.source = source;
  row.target = target;
  row.order_pos = static_cast<std::uint32_t>(positions());
  _order.push_back(slot);
  _edge_names->add_ref(slot);
  _node_names->add_ref(source);
  _node_names->add_ref(target);
  ++_live;
  return row;
}

// Leaves the count, tuning, texts and committed weight to the caller. It overwrites
// weight_current, so keep_committed has to run first on a row whose committed weight may be that
// value.
void EdgeTable::store_numbers(Row& row, const RelationshipMetadata& relationship, const WeightMetadata& weight,
                              const DynamicsMetadata& dynamics, bool cross_cluster) noexcept {
  row.type = static_cast<std::uint8_t>(relationship.type);
  row.bidirectional = relationship.bidirectional;
  row.cross_cluster = cross_cluster;
  row.weight_current = weight.current;
  row.weight_initial = weight.initial;
  row.weight_peak = weight.peak;
  row.weight_structural = weight.structural;
  row.created_at = dynamics.created_at.micros();
  row.last_activated = dynamics.last_activated.micros();
}

// A count of 5,000,000,000 is beyond 32 bits: it goes to _counts and the row holds 0 with
// count_apart set. Once a later count fits, the map entry is erased and the row answers alone.
void EdgeTable::set_count(std::uint32_t slot, Row& row, std::int64_t count) {
  if (count_fits(count)) {
    if (row.count_apart) _counts.erase(slot);
    row.count_apart = false;
    row.activation_count = static_cast<std::uint32_t>(count);
    return;
  }
  _counts.insert_or_assign(slot, count);
  row.count_apart = true;
  row.activation_count = 0;
}

// Right only for a row without a record, since hold discards the count kept apart.
std::int64_t EdgeTable::count(std::uint32_t slot, const Row& row) const {
  return row.count_apart ? _counts.at(slot) : row.activation_count;
}

// Without a record, place indexes _tunings; with one, it indexes _held. Calling this while a
// record is held would put a record's place on the free list of tunings.
void EdgeTable::drop_tuning(Row& row) noexcept {
  if (row.place == NO_PLACE) return;
  _free_tunings.push_back(row.place);
  row.place = NO_PLACE;
}

void EdgeTable::drop_numbers_apart(std::uint32_t slot, Row& row) noexcept {
  drop_tuning(row);
  if (row.count_apart) {
    _counts.erase(slot);
    row.count_apart = false;
  }
}

// A tuning equal to the defaults takes no place. Any other reuses the row's own place, then a
// freed one, and only then makes _tunings grow.
void EdgeTable::set_tuning(Row& row, const Tuning& tuning) {
  static const Tuning defaults;
  if (std::memcmp(&tuning, &defaults, sizeof tuning) == 0) {
    drop_tuning(row);
    return;
  }
  if (row.place == NO_PLACE) {
    if (_free_tunings.empty()) {
      row.place = static_cast<std::uint32_t>(_tunings.size());
      _tunings.emplace_back();
    } else {
      row.place = _free_tunings.back();
      _free_tunings.pop_back();
    }
  }
  _tunings[row.place] = tuning;
}

const EdgeTable::Tuning& EdgeTable::tuning(const Row& row) const noexcept {
  static const Tuning defaults;
  return row.place == NO_PLACE ? defaults : _tunings[row.place];
}

// Replaces the three texts together: one that is absent now is not kept from before. A text that
// is present but empty still counts as present.
void EdgeTable::store_extras(std::uint32_t slot, std::optional<std::string> subtype,
                             std::optional<std::string> source_cluster_id,
                             std::optional<std::string> target_cluster_id) {
  Row& row = _rows[slot];
  if (subtype || source_cluster_id || target_cluster_id) {
    _extras[slot] = Extras{std::move(subtype), std::move(source_cluster_id), std::move(target_cluster_id)};
    row.has_extras = true;
  } else if (row.has_extras) {
    _extras.erase(slot);
    row.has_extras = false;
  }
}

namespace {

// Compares bits, not values: 0.0 and -0.0 differ, and a NaN equals itself when its bits match, so
// a stored weight comes back exactly.
bool same_bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

void EdgeTable::keep_committed(std::uint32_t slot, Row& row, double next) {
  if (row.committed != COMMITTED_CURRENT || same_bits(row.weight_current, next)) return;
  _committed.insert_or_assign(slot, row.weight_current);
  row.committed = COMMITTED_APART;
}

double EdgeTable::committed_weight(std::uint32_t slot) const {
  const Row& row = _rows[slot];
  switch (row.committed) {
    case COMMITTED_CURRENT:
      return row.weight_current;
    case COMMITTED_APART:
      return _committed.at(slot);
    default:
      return 0.0;
  }
}

// Compares with the row's weight, not the record's. If the row has 0.5 and its record 0.7,
// committing 0.7 stores 0.7 apart; the fold later brings the row to 0.7 and the committed weight
// still reads 0.7.
void EdgeTable::set_committed_weight(std::uint32_t slot, double weight) {
  Row& row = _rows[slot];
  std::uint8_t kind = COMMITTED_APART;
  if (same_bits(weight, row.weight_current)) {
    kind = COMMITTED_CURRENT;
  } else if (same_bits(weight, 0.0)) {
    kind = COMMITTED_ZERO;
  }
  if (kind == COMMITTED_APART) {
    // Only weights that are neither the row's own nor zero cost a map entry; the branch below
    // removes an entry that the new kind no longer needs.
    _committed.insert_or_assign(slot, weight);
  } else if (row.committed == COMMITTED_APART) {
    _committed.erase(slot);
  }
  row.committed = kind;
}

// The row must have no record, as set_tuning reads place as a tuning's. keep_committed comes first
// because it needs the old weight.
void EdgeTable::store_values(std::uint32_t slot, const RelationshipMetadata& relationship,
                             const WeightMetadata& weight, const DynamicsMetadata& dynamics, bool cross_cluster,
                             const std::optional<std::string>& source_cluster_id,
                             const std::optional<std::string>& target_cluster_id) {
  Row& row = _rows[slot];
  keep_committed(slot, row, weight.current);
  store_numbers(row, relationship, weight, dynamics, cross_cluster);
  set_count(slot, row, dynamics.activation_count);
  set_tuning(row, tuning_of(weight, dynamics));
  store_extras(slot, relationship.subtype, source_cluster_id, target_cluster_id);
}

void EdgeTable::store_values(std::uint32_t slot, EdgeValues&& values) {
  Row& row = _rows[slot];
  keep_committed(slot, row, values.weight.current);
  store_numbers(row, values.relationship, values.weight, values.dynamics, values.cross_cluster);
  set_count(slot, row, values.dynamics.activation_count);
  set_tuning(row, tuning_of(values.weight, values.dynamics));
  store_extras(slot, std::move(values.relationship.subtype), std::move(values.source_cluster_id),
               std::move(values.target_cluster_id));
}

// The caller must have built the record already: the tuning and count kept apart are dropped here.
// That drop comes before place is reassigned, or the new record's index would be freed as a
// tuning. Texts in _extras stay until the fold rewrites them.
void EdgeTable::hold(std::uint32_t slot, EdgePtr edge) {
  Row& row = _rows[slot];
  _held.push_back(Held{std::move(edge), slot});
  drop_numbers_apart(slot, row);
  row.place = static_cast<std::uint32_t>(_held.size() - 1);
  row.has_record = true;
  ++_record_count;
}

// Leaves an empty entry in _held, since removing it would shift the places of the records behind
// it. compact_records squeezes such entries out.
void EdgeTable::let_go(Row& row) noexcept {
  if (!row.has_record) return;
  _held[row.place].edge.reset();
  row.place = NO_PLACE;
  row.has_record = false;
  --_record_count;
}

std::uint32_t EdgeTable::insert(const EdgePtr& edge) {
  const std::uint32_t slot = _edge_names->intern(edge->id);
  insert(edge, slot, _node_names->intern(edge->source_node), _node_names->intern(edge->target_node));
  return slot;
}

void EdgeTable::insert(const EdgePtr& edge, std::uint32_t edge_slot, std::uint32_t source_slot,
                       std::uint32_t target_slot) {
  Row& row = claim(edge_slot, source_slot, target_slot);
  // The row needs the type even while the record holds the values: compact_records folds a record
  // only if the two types agree.
  row.type = static_cast<std::uint8_t>(edge->relationship.type);
  hold(edge_slot, edge);
  fold_when_doubled();
}

// The limit follows what the last fold could not let go, so records that stay shared do not cause
// a full pass at each insert. With a floor of 3000 the next fold comes at 7024 entries, with a
// floor of 0 at 1024.
void EdgeTable::fold_when_doubled() {
  // Places of records let go count too, so that the list is compacted.
  if (_held.size() >= 2 * _record_floor + FOLD_SLACK) compact_records();
}

void EdgeTable::insert(EdgeValues&& values, std::uint32_t edge_slot, std::uint32_t source_slot,
                       std::uint32_t target_slot) {
  claim(edge_slot, source_slot, target_slot);
  store_values(edge_slot, std::move(values));
}

// Admits many edges at once, in the order of the span. The slots must be distinct, since threads
// write the rows without a lock. Texts are moved out of the values the rows point to, so the
// caller cannot read them afterwards.
void EdgeTable::insert_rows(std::span<const NewRow> rows, std::size_t workers) {
  if (rows.empty()) return;
  std::uint32_t highest = 0;
  for (const NewRow& row : rows) highest = std::max(highest, row.slot);
  // The rows' memory is made (and its pages touched) on the threads first.
  _rows.make_chunks(std::size_t{highest} + 1, workers);
  const std::size_t base = positions();
  bool leading = base == 0;
  // In an empty table, rows with slots 0, 1, 2 and so on have position equal to slot, so no order
  // list is stored for them. After three such rows _leading is 3, and an edge inserted next has
  // position 3 and lies in _order[0].
  for (std::size_t k = 0; leading && k < rows.size(); ++k) leading = rows[k].slot == k;
  if (leading) {
    _leading = static_cast<std::uint32_t>(rows.size());
  } else {
    _order.resize(_order.size() + rows.size(), NO_SLOT);
  }
  // The rare texts go to the side map, and the tunings and the counts that
  // do not fit a row to theirs, on this thread afterwards, in order.
  std::mutex texts_mutex;
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> texts;
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> tuned;
  run_in_chunks(rows.size(), workers, std::size_t{1} << 14, "vorna-edge-rows", [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> mine;
    std::vector<std::size_t> mine_tuned;
    static const Tuning defaults;
    for (std::size_t k = begin; k < end; ++k) {
      const NewRow& added = rows[k];
      EdgeValues& values = *added.values;
      Row& row = _rows[added.slot];
      row = Row{};
      row.present = true;
      row.source = added.source;
      row.target = added.target;
      row.order_pos = static_cast<std::uint32_t>(base + k);
      if (!leading) _order[base + k - _leading] = added.slot;
      // Distinct slots: each reference count is this thread's alone.
      _edge_names->add_ref(added.slot);
      store_numbers(row, values.relationship, values.weight, values.dynamics, values.cross_cluster);
      // A count that does not fit is kept apart afterwards.
      row.count_apart = !count_fits(values.dynamics.activation_count);
      // Until the ordered pass below calls set_count, a row with count_apart set has no entry in
      // _counts.
      if (!row.count_apart) row.activation_count = static_cast<std::uint32_t>(values.dynamics.activation_count);
      row.committed = COMMITTED_CURRENT;  // the live weight, just stored
      if (values.relationship.subtype || values.source_cluster_id || values.target_cluster_id) mine.push_back(k);
      const Tuning tuning = tuning_of(values.weight, values.dynamics);
      if (std::memcmp(&tuning, &defaults, sizeof tuning) != 0 || row.count_apart) mine_tuned.push_back(k);
    }
    if (mine.empty() && mine_tuned.empty()) return;
    // Taken at most once per chunk, and not at all by a chunk whose rows need nothing apart.
    const std::lock_guard lock(texts_mutex);
    if (!mine.empty()) texts.emplace_back(begin, std::move(mine));
    if (!mine_tuned.empty()) tuned.emplace_back(begin, std::move(mine_tuned));
  });
  // Chunks finish in any order. Sorting by their first index restores the order of the rows, so
  // places in _tunings do not depend on thread timing.
  std::sort(tuned.begin(), tuned.end());
  for (auto& [begin, ks] : tuned) {
    for (std::size_t k : ks) {
      const EdgeValues& values = *rows[k].values;
      Row& row = _rows[rows[k].slot];
      set_tuning(row, tuning_of(values.weight, values.dynamics));
      if (row.count_apart) set_count(rows[k].slot, row, values.dynamics.activation_count);
    }
  }
  std::sort(texts.begin(), texts.end());
  for (auto& [begin, ks] : texts) {
    for (std::size_t k : ks) {
      EdgeValues& values = *rows[k].values;
      store_extras(rows[k].slot, std::move(values.relationship.subtype), std::move(values.source_cluster_id),
                   std::move(values.target_cluster_id));
    }
  }
  _live += rows.size();
}

// An existing record is replaced at its place, so _held does not grow. The old object lives on
// with whoever still holds it, but changes to it no longer reach the table.
void EdgeTable::replace_record(std::uint32_t slot, const EdgePtr& edge) {
  Row& row = _rows[slot];
  if (!row.has_record) {
    hold(slot, edge);
  } else {
    _held[row.place].edge = edge;
  }
  row.type = static_cast<std::uint8_t>(edge->relationship.type);
}

void EdgeTable::release_row(std::uint32_t slot) noexcept {
  Row& row = _rows[slot];
  // Positions below _leading have no entry to blank; for those, clearing present is the only mark
  // of removal.
  if (row.order_pos >= _leading) _order[row.order_pos - _leading] = NO_SLOT;
  row.present = false;
  --_live;
  if (row.has_extras) {
    _extras.erase(slot);
    row.has_extras = false;
  }
  // place means a record or a tuning depending on has_record, so exactly one of the two clean-ups
  // applies.
  if (row.has_record) {
    let_go(row);
  } else {
    drop_numbers_apart(slot, row);
  }
  if (row.committed == COMMITTED_APART) _committed.erase(slot);
  row.committed = COMMITTED_ZERO;
  _node_names->drop_ref(row.source);
  _node_names->drop_ref(row.target);
  _edge_names->drop_ref(slot);
}

// The record is fetched first because building one reads the row and its names, which drop
// releases. Use drop when the edge itself is not needed, as it builds nothing.
EdgePtr EdgeTable::erase(std::uint32_t slot) {
  EdgePtr edge = get(slot);
  drop(slot);
  return edge;
}

void EdgeTable::drop(std::uint32_t slot) {
  release_row(slot);
  // Admission order keeps a hole per removed edge until holes are half of it.
  if (positions() >= 64 && _live < positions() / 2) compact_order();
}

// Ends the leading run, as positions no longer equal slots: if slots 0 to 3 lead and 1 is gone,
// slot 2 moves to position 1. The live slots are gathered before _leading is reset, while the old
// order can still be walked.
void EdgeTable::compact_order() {
  std::vector<std::uint32_t> kept;
  kept.reserve(_live);
  for_each_slot([&](std::uint32_t slot) { kept.push_back(slot); });
  for (std::size_t pos = 0; pos < kept.size(); ++pos) _rows[kept[pos]].order_pos = static_cast<std::uint32_t>(pos);
  _leading = 0;
  _order = std::move(kept);
}

// Makes a record from a row that has none; for a row with one, place would select a wrong tuning.
// The row is left as it was.
EdgePtr EdgeTable::build(std::uint32_t slot) const {
  const Row& row = _rows[slot];
  RelationshipMetadata relationship;
  relationship.type = static_cast<RelationshipType>(row.type);
  relationship.bidirectional = row.bidirectional;
  const Tuning& tuned = tuning(row);
  DynamicsMetadata dynamics{Timestamp::from_micros(row.created_at), Timestamp::from_micros(row.last_activated),
                            count(slot, row), tuned.decay_rate, tuned.adaptive_decay_rate, tuned.access_consistency};
  WeightMetadata weight;
  weight.current = row.weight_current;
  weight.initial = row.weight_initial;
  weight.peak = row.weight_peak;
  weight.structural = row.weight_structural;
  weight.meta = tuned.meta;
  const Extras* extras = nullptr;
  // The find is not checked, so has_extras must be set exactly when _extras has an entry for the
  // slot.
  if (row.has_extras) extras = &_extras.find(slot)->second;
  if (extras) relationship.subtype = extras->subtype;
  auto edge = std::make_shared<MemoryEdge>(std::string(_edge_names->name(slot)),
                                           std::string(_node_names->name(row.source)),
                                           std::string(_node_names->name(row.target)), std::move(relationship),
                                           weight, dynamics);
  edge->cross_cluster = row.cross_cluster;
  if (extras) {
    edge->source_cluster_id = extras->source_cluster_id;
    edge->target_cluster_id = extras->target_cluster_id;
  }
  share_edge_fields_set(*edge);
  return edge;
}

// The slot must be present. The record is kept, so further calls return the same object and
// changes made to it count as the edge's values.
EdgePtr EdgeTable::get(std::uint32_t slot) {
  const Row& row = _rows[slot];
  if (row.has_record) return _held[row.place].edge;
  EdgePtr edge = build(slot);
  // The record just held survives a fold started below: the local pointer and the one in _held
  // make its use count 2.
  hold(slot, edge);
  // Reads build records too (a recall builds those of the edges it walks):
  // without a fold they would stay until the next change is committed.
  fold_when_doubled();
  return edge;
}

EdgePtr EdgeTable::get(std::string_view edge_id) {
  auto slot = slot_of(edge_id);
  return slot ? get(*slot) : nullptr;
}

// Unlike get, keeps nothing: without a held record the caller receives a copy of its own, and
// changes to it are lost.
EdgePtr EdgeTable::peek(std::uint32_t slot) const {
  if (const EdgePtr* held = record(slot)) return *held;
  return build(slot);
}

// The pointer leads into _held and goes stale once that vector grows or is compacted. Copy the
// EdgePtr to keep it longer.
const EdgePtr* EdgeTable::record(std::uint32_t slot) const {
  const Row& row = _rows[slot];
  return row.has_record ? &_held[row.place].edge : nullptr;
}

double EdgeTable::current_weight(std::uint32_t slot) const {
  if (const EdgePtr* edge = record(slot)) return (*edge)->weight.current;
  return _rows[slot].weight_current;
}

// With a record, the row's weight is left alone, so a committed weight that lives there is
// preserved; the fold saves it apart if the two differ.
void EdgeTable::set_current_weight(std::uint32_t slot, double weight) {
  Row& row = _rows[slot];
  if (row.has_record) {
    _held[row.place].edge->weight.current = weight;
  } else {
    keep_committed(slot, row, weight);
    row.weight_current = weight;
  }
}

// A snapshot in admission order, so edges can be removed while walking it.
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

// Builds and holds a record for every live edge. A fold during the walk rearranges _held but not
// the order being walked, and the records already in out are shared and so stay.
std::vector<EdgePtr> EdgeTable::values() {
  std::vector<EdgePtr> out;
  out.reserve(_live);
  for_each_slot([&](std::uint32_t slot) { out.push_back(get(slot)); });
  return out;
}

// Packs _held in place. With A shared, B unshared, an empty entry and C shared, B folds into its
// row, C moves from place 3 to 1, and the result is 1 with a new floor of 2.
std::size_t EdgeTable::compact_records() {
  std::size_t folded = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < _held.size(); ++i) {
    if (!_held[i].edge) continue;  // let go since the last fold
    const std::uint32_t slot = _held[i].slot;
    Row& row = _rows[slot];
    const MemoryEdge& edge = *_held[i].edge;
    // A record held elsewhere must stay, or later changes through that pointer would be lost. So
    // must a subclass, whose extra fields a row cannot hold, and a record whose id, endpoints or
    // type no longer match the row.
    const bool foldable = _held[i].edge.use_count() == 1 && typeid(edge) == typeid(MemoryEdge) &&
                          static_cast<std::uint8_t>(edge.relationship.type) == row.type &&
                          edge.id == _edge_names->name(slot) && edge.source_node == _node_names->name(row.source) &&
                          edge.target_node == _node_names->name(row.target);
    if (foldable) {
      // The row's numbers come back whole from the record, which is let go
      // after.
      row.has_record = false;
      // Must precede store_values, where set_tuning would otherwise take the record's index for a
      // tuning's and overwrite or free another edge's.
      row.place = NO_PLACE;
      store_values(slot, edge.relationship, edge.weight, edge.dynamics, edge.cross_cluster, edge.source_cluster_id,
                   edge.target_cluster_id);
      _held[i].edge.reset();
      ++folded;
      continue;
    }
    row.place = static_cast<std::uint32_t>(kept);
    if (kept != i) _held[kept] = std::move(_held[i]);
    ++kept;
  }
  _held.resize(kept);
  _record_count = kept;
  _record_floor = kept;
  return folded;
}

// References are dropped while the rows and their order can still be walked. Swapping with an
// empty container also gives back its memory, which clear on a vector would keep.
void EdgeTable::clear() noexcept {
  for_each_slot([&](std::uint32_t slot) {
    const Row& row = _rows[slot];
    _node_names->drop_ref(row.source);
    _node_names->drop_ref(row.target);
    _edge_names->drop_ref(slot);
  });
  std::vector<Held>().swap(_held);
  _record_count = 0;
  _record_floor = 0;
  _extras.clear();
  _committed.clear();
  _counts.clear();
  std::deque<Tuning>().swap(_tunings);
  std::vector<std::uint32_t>().swap(_free_tunings);
  _rows.clear();
  std::vector<std::uint32_t>().swap(_order);
  _leading = 0;
  _live = 0;
}

// ---- EdgesByNode ------------------------------------------------------------------------

void EdgesByNode::add(std::uint32_t node_slot, std::uint32_t edge_slot) {
  auto& list = _lists.ensure(node_slot);
  // Rising slots are simply appended. Others keep the list sorted and free of duplicates: with 2,
  // 5, 9, adding 7 gives 2, 5, 7, 9 and adding 5 changes nothing.
  if (list.empty() || list.back() < edge_slot) {
    list.push_back(edge_slot);
    return;
  }
  const std::uint32_t* it = std::lower_bound(list.begin(), list.end(), edge_slot);
  if (it != list.end() && *it == edge_slot) return;
  list.insert(it, edge_slot);
}

// The count is for edges still to come, on top of those already listed.
void EdgesByNode::reserve(std::uint32_t node_slot, std::size_t count) {
  auto& list = _lists.ensure(node_slot);
  list.reserve(list.size() + count);
}

// The binary search relies on the order add keeps. An unknown node or an unlisted edge is ignored.
void EdgesByNode::remove(std::uint32_t node_slot, std::uint32_t edge_slot) {
  auto* found = _lists.find(node_slot);
  if (!found) return;
  auto& list = *found;
  const std::uint32_t* it = std::lower_bound(list.begin(), list.end(), edge_slot);
  if (it == list.end() || *it != edge_slot) return;
  list.erase(it);
}

// The span looks into the list itself: gather what is needed before adding or removing edges of
// this node.
std::span<const std::uint32_t> EdgesByNode::at(std::uint32_t node_slot) const {
  const auto* list = _lists.find(node_slot);
  if (!list) return {};
  return list->view();
}

void EdgesByNode::drop(std::uint32_t node_slot) {
  if (auto* list = _lists.find(node_slot)) list->clear();
}

void EdgesByNode::clear() noexcept { _lists.clear(); }

}  // namespace vorna::core
