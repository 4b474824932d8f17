#pragma once

// The memory graph's edge store: every edge as a compact row indexed by its
// edge slot (end node slots, the kind as a byte, weights and times as
// numbers, the optional texts beside it only when present), with the
// `MemoryEdge` record built when something asks for one. Also the per-node
// lists of edge slots that the graph's edge index keeps.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorna/core/edge.h"
#include "vorna/core/graph_slot_map.h"
#include "vorna/core/id_set.h"
#include "vorna/core/slot_list.h"

namespace vorna::core {

// The edges of one graph, in admission order, keyed by the slot of their id
// in the graph's edge interner.
//
// A row's ends and kind are always those the graph indexes it under. Its
// other values are the edge's while no record exists; once a record is
// built or admitted, the record is the edge (a handed-out EdgePtr is the
// live edge, changed in place and committed by the graph) and the row's
// values wait. `compact_records` folds records nobody else holds back into
// their rows; the graph calls it where it clears its pending sets, and
// admission and look-ups call it once the records have doubled since the
// last fold (a bulk admission or a run of reads then keeps few records
// alive).
//
// Each row also keeps the edge's committed weight: the live weight as of
// its last admission or commit, against which the next commit judges a
// change.
//
// Every present row holds a reference to its edge slot and to both end
// node slots, so none of these ids is released while the edge is held.
// Owned by the graph. Thread-safety: none; the graph's owner serialises
// every call.
class EdgeTable {
 public:
  EdgeTable(IdInternerPtr node_names, IdInternerPtr edge_names);
  ~EdgeTable();
  EdgeTable(const EdgeTable&) = delete;
  EdgeTable& operator=(const EdgeTable&) = delete;

  std::size_t size() const noexcept { return _live; }
  bool empty() const noexcept { return _live == 0; }
  // The slot of a held edge, or nothing.
  std::optional<std::uint32_t> slot_of(std::string_view edge_id) const;
  bool contains(std::string_view edge_id) const { return slot_of(edge_id).has_value(); }
  bool contains_slot(std::uint32_t slot) const noexcept {
    const Row* row = _rows.find(slot);
    return row && row->present;
  }

  // Adds an edge the table does not hold, keeping `edge` as its record; the
  // slot. The caller has checked the id is new.
  std::uint32_t insert(const EdgePtr& edge);
  // The same under its interned edge slot and its ends' interned node
  // slots (the caller has them from its checks already).
  void insert(const EdgePtr& edge, std::uint32_t edge_slot, std::uint32_t source_slot, std::uint32_t target_slot);
  // Adds an edge the table does not hold from its values, without a
  // record, under its interned edge slot and with its ends' interned node
  // slots.
  void insert(EdgeValues&& values, std::uint32_t edge_slot, std::uint32_t source_slot, std::uint32_t target_slot);
  // An edge for insert_rows: its values, its interned edge slot and its
  // ends' interned node slots.
  struct NewRow {
    EdgeValues* values;
    std::uint32_t slot;
    std::uint32_t source;
    std::uint32_t target;
  };
  // Adds the edges of `rows`, none of which the table holds and no two with
  // one slot, last in admission order in the order given, as
  // insert(std::move(*row.values), row.slot, row.source, row.target) of
  // each in turn would, and sets each one's committed weight to its live
  // weight. The rows are filled on up to `workers` threads. Each edge
  // slot's reference is taken, but not the ends': the caller adds them (one
  // for each end of each row, both on the node of a self-loop) before
  // anything else uses the table or the node interner.
  void insert_rows(std::span<const NewRow> rows, std::size_t workers);
  // Makes `edge` the record of the held slot (the kind follows it; the
  // ends stay those indexed).
  void replace_record(std::uint32_t slot, const EdgePtr& edge);
  // Removes the held slot; the edge's record (built when none existed).
  EdgePtr erase(std::uint32_t slot);
  // Removes the held slot without building a record.
  void drop(std::uint32_t slot);

  // The record of a held slot, built from the row when none exists. The
  // table keeps it while anyone else holds it, and may fold it back into
  // the row (see compact_records) on any later call that adds a record.
  EdgePtr get(std::uint32_t slot);
  EdgePtr get(std::string_view edge_id);
  // The record when one exists, else null (never builds).
  const EdgePtr* record(std::uint32_t slot) const;
  // The record when one exists, else one built from the row that the
  // table does not keep: it changes nothing, so several threads may peek
  // at once while nothing else calls the table.
  EdgePtr peek(std::uint32_t slot) const;

  std::uint32_t source_slot(std::uint32_t slot) const { return _rows[slot].source; }
  std::uint32_t target_slot(std::uint32_t slot) const { return _rows[slot].target; }
  IdText source_id(std::uint32_t slot) const { return _node_names->name(_rows[slot].source); }
  IdText target_id(std::uint32_t slot) const { return _node_names->name(_rows[slot].target); }
  IdText id(std::uint32_t slot) const { return _edge_names->name(slot); }
  RelationshipType type(std::uint32_t slot) const { return static_cast<RelationshipType>(_rows[slot].type); }
  // The kind the slot is indexed under from now on.
  void set_type(std::uint32_t slot, RelationshipType type) { _rows[slot].type = static_cast<std::uint8_t>(type); }
  // The edge's live weight: the record's when one exists.
  double current_weight(std::uint32_t slot) const;
  // Sets the live weight, on the record when one exists.
  void set_current_weight(std::uint32_t slot, double weight);
  // The weight as last committed (0 until set after admission).
  double committed_weight(std::uint32_t slot) const;
  void set_committed_weight(std::uint32_t slot, double weight);

  // Calls fn(slot) for every held edge in admission order. The table must
  // not gain or lose edges during the walk.
  template <class F>
  void for_each_slot(F&& fn) const {
    for (std::uint32_t pos = 0; pos < _leading; ++pos) {
      const Row& row = _rows[pos];
      if (row.present && row.order_pos == pos) fn(pos);
    }
    for (std::uint32_t slot : _order) {
      if (slot != NO_SLOT) fn(slot);
    }
  }
  // Held slots in admission order.
  std::vector<std::uint32_t> slots() const;
  // Ids and records (built as needed) in admission order.
  std::vector<std::string> keys() const;
  std::vector<EdgePtr> values();

  // Folds each record that only the table holds back into its row, unless
  // its id, ends or kind moved from what the row is indexed under (then
  // the record stays). The number of records folded.
  std::size_t compact_records();
  // Records held now.
  std::size_t record_count() const noexcept { return _record_count; }

  // Drops every edge.
  void clear() noexcept;
  // Room for `count` more edges in admission order.
  void reserve(std::size_t count) { _order.reserve(_order.size() + count); }

 private:
  static constexpr std::uint32_t NO_SLOT = 0xFFFFFFFFU;
  // The numbers an edge rarely moves from their defaults; a row whose
  // numbers are all at them keeps none.
  struct Tuning {
    double meta = 0.0;
    double decay_rate = 0.01;
    double adaptive_decay_rate = 0.01;
    double access_consistency = 0.5;
  };
  static constexpr std::uint32_t NO_PLACE = 0xFFFFFFFFU;
  // The committed weight of a row: 0 (never set), the bits of the row's
  // weight_current, or the value in _committed.
  static constexpr std::uint8_t COMMITTED_ZERO = 0;
  static constexpr std::uint8_t COMMITTED_CURRENT = 1;
  static constexpr std::uint8_t COMMITTED_APART = 2;
  // While a row has a record, the record holds every value but the ends,
  // the kind and the committed weight (of which weight_current is a part):
  // the row's other numbers wait unread until the record is folded back,
  // which stores them all again. So `place` names the record then, and the
  // tuning otherwise, and a row with a record keeps no tuning and no
  // activation count apart.
  struct Row {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::uint32_t order_pos = 0;
    // With a record: its position in _held. Without: the tuning's position
    // in _tunings, or NO_PLACE (all at their defaults).
    std::uint32_t place = NO_PLACE;
    // The activation count when it lies in 0 .. 2^32 - 1; any other is in
    // _counts (count_apart).
    std::uint32_t activation_count = 1;
    std::uint8_t type = 0;
    bool present : 1 = false;
    bool bidirectional : 1 = true;
    bool cross_cluster : 1 = false;
    bool has_extras : 1 = false;  // _extras holds texts of the slot
    // Where the committed weight is: most rows' equals their own live
    // weight, which the row then keeps once.
    std::uint8_t committed : 2 = COMMITTED_ZERO;
    bool has_record : 1 = false;
    bool count_apart : 1 = false;
    // WeightMetadata but its `meta`, which is in the tuning.
    double weight_current = 0.5;
    double weight_initial = 0.5;
    double weight_peak = 0.5;
    double weight_structural = 0.5;
    std::int64_t created_at = 0;
    std::int64_t last_activated = 0;
  };
  static_assert(sizeof(Row) == 72);
  // The texts an edge rarely carries.
  struct Extras {
    std::optional<std::string> subtype;
    std::optional<std::string> source_cluster_id;
    std::optional<std::string> target_cluster_id;
  };
  // A record and the slot it is the edge of (a null edge: a place left by
  // a record that was let go, reused by nothing until the next fold).
  struct Held {
    EdgePtr edge;
    std::uint32_t slot = 0;
  };

  Row& claim(std::uint32_t slot, std::uint32_t source, std::uint32_t target);
  void store_values(std::uint32_t slot, const RelationshipMetadata& relationship, const WeightMetadata& weight,
                    const DynamicsMetadata& dynamics, bool cross_cluster,
                    const std::optional<std::string>& source_cluster_id,
                    const std::optional<std::string>& target_cluster_id);
  // Stores the row's numbers and moves the texts of `values` beside it.
  void store_values(std::uint32_t slot, EdgeValues&& values);
  // Stores the row's own numbers but the activation count, which the caller
  // keeps with set_count; the rest are the tuning the caller keeps with
  // set_tuning (store_numbers may run on several threads at once, for
  // different rows; set_tuning and set_count may not). The row has no
  // record.
  static void store_numbers(Row& row, const RelationshipMetadata& relationship, const WeightMetadata& weight,
                            const DynamicsMetadata& dynamics, bool cross_cluster) noexcept;
  static bool count_fits(std::int64_t count) noexcept { return count >= 0 && count <= 0xFFFFFFFFLL; }
  // Keeps the activation count of the slot's row, in the row when it fits
  // (the row has no record).
  void set_count(std::uint32_t slot, Row& row, std::int64_t count);
  std::int64_t count(std::uint32_t slot, const Row& row) const;
  // Gives up the tuning of a row without a record, if it has one.
  void drop_tuning(Row& row) noexcept;
  // Gives up the tuning and the count kept apart of a row without a record.
  void drop_numbers_apart(std::uint32_t slot, Row& row) noexcept;
  static Tuning tuning_of(const WeightMetadata& weight, const DynamicsMetadata& dynamics) noexcept {
    return Tuning{weight.meta, dynamics.decay_rate, dynamics.adaptive_decay_rate, dynamics.access_consistency};
  }
  // Keeps `tuning` for the row, or none when every number is at its default
  // (bit for bit, so that what is built back is what was stored). The row
  // has no record.
  void set_tuning(Row& row, const Tuning& tuning);
  const Tuning& tuning(const Row& row) const noexcept;
  // Keeps the rare texts beside the slot's row, or none when all are absent.
  void store_extras(std::uint32_t slot, std::optional<std::string> subtype,
                    std::optional<std::string> source_cluster_id, std::optional<std::string> target_cluster_id);
  // Makes `edge` the record of the slot, which has none; the row's
  // numbers kept apart are given up (the record holds them).
  void hold(std::uint32_t slot, EdgePtr edge);
  // Lets the slot's record go, if it has one.
  void let_go(Row& row) noexcept;
  EdgePtr build(std::uint32_t slot) const;
  void release_row(std::uint32_t slot) noexcept;
  // Keeps the committed weight of the slot's row apart before the row's
  // weight_current becomes `next` when the two were one.
  void keep_committed(std::uint32_t slot, Row& row, double next);
  // compact_records once the records (with the places of those let go)
  // have doubled since the last fold, past a slack.
  void fold_when_doubled();
  void compact_order();

  IdInternerPtr _node_names;
  IdInternerPtr _edge_names;
  SlotChunks<Row> _rows;  // by edge slot
  // Records in the order they were made, with the places of those let go
  // since the last fold; each row with a record names its place.
  std::vector<Held> _held;
  std::size_t _record_count = 0;
  std::unordered_map<std::uint32_t, Extras> _extras;
  // The committed weights that differ from their row's weight_current.
  std::unordered_map<std::uint32_t, double> _committed;
  // Activation counts that do not fit a row.
  std::unordered_map<std::uint32_t, std::int64_t> _counts;
  // Tunings of the rows that have one, with the places of those let go (a
  // deque: it grows without copying or doubling what it holds).
  std::deque<Tuning> _tunings;
  std::vector<std::uint32_t> _free_tunings;
  // Admission order. A first batch admitted into an empty table takes the
  // slots 0, 1, 2, ... in order (as a boot interns its edges' ids afresh):
  // its positions are then held by the slots of the same number, each for
  // as long as that slot's row is present with that position, and not
  // listed; the positions from _leading on are listed in _order, NO_SLOT
  // where removed.
  std::uint32_t _leading = 0;
  std::vector<std::uint32_t> _order;
  std::size_t positions() const noexcept { return _leading + _order.size(); }
  std::size_t _live = 0;
  std::size_t _record_floor = 0;  // records kept by the last fold
};

// For each node slot, the slots of the edges at it (either end), ascending.
// A self-loop is listed once. Its members are slots the graph's EdgeTable
// holds references to: a list only ever names edges the table holds.
// Owned by the graph. Thread-safety: none, but for one case: `add` and
// `reserve` on different node slots may run on several threads at once
// when each of those slots' lists was made before (by `make` or `reserve`).
class EdgesByNode {
 public:
  void add(std::uint32_t node_slot, std::uint32_t edge_slot);
  void remove(std::uint32_t node_slot, std::uint32_t edge_slot);
  // Room for `count` more edges in the node slot's list.
  void reserve(std::uint32_t node_slot, std::size_t count);
  // Makes the node slot's list when it has none.
  void make(std::uint32_t node_slot) { _lists.ensure(node_slot); }
  // The list of the node slot (empty when it has none); valid until the
  // list next changes.
  std::span<const std::uint32_t> at(std::uint32_t node_slot) const;
  std::size_t count(std::uint32_t node_slot) const { return at(node_slot).size(); }
  // Forgets the node slot's list.
  void drop(std::uint32_t node_slot);
  void clear() noexcept;

 private:
  SlotChunks<SlotList<std::uint32_t>> _lists;  // by node slot
};

}  // namespace vorna::core
