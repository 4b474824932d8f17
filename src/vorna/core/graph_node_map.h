#pragma once

// The memory graph's node map: an insertion-ordered map from node id to
// node, either plain or, when the graph seals sensitive contents in memory,
// the encrypted node store. Both forms answer through the same operations.
// The plain form keys its entries by the node slot of the graph's node
// interner and holds stubs as compact rows (StubTable).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorna/base/time.h"
#include "vorna/core/encrypted_node_store.h"
#include "vorna/core/graph_stub_table.h"
#include "vorna/core/id_set.h"

namespace vorna::core {

class MemoryNode;

// Lookups and walks hand out nodes as readers see them: a node whose
// content is sealed comes out as an opened copy; every other node is the
// held object itself.
//
// The plain form holds a record for every materialized node and for every
// stub that cannot be rebuilt exactly from a row (StubTable::foldable). A
// foldable stub is kept as the record it was stored as until
// `compact_records` finds nobody else holding it, then as a row; a lookup
// of a row builds its record and keeps it the same way, so a holder always
// sees the one live record of the id. Folding runs where the graph clears
// its pending sets, and also once the records waiting for it have doubled
// since the last fold (admission and lookups then stay in bounded memory).
// A folded record is kept and becomes a later lookup's record, of any id:
// hold records by shared pointer, as a weak pointer to one may outlive
// the fold and then see that next use. A fold of many records checks them
// and stores their rows on several threads (joined before it returns) and
// lets the records it does not keep go on a thread of its own, which the
// next fold waits for: until then a weak pointer to one of those may still
// lock it.
// Every present entry holds a reference to its node slot. The sealed form
// keeps its records as they are.
// Owned by the graph. Thread-safety: none; the graph's owner serialises
// every call.
class NodeMap {
 public:
  using NodePtr = std::shared_ptr<MemoryNode>;

  // Plain when `manager` is null; otherwise an encrypted node store over it
  // (the manager outlives the map). `names` is the graph's node interner; a
  // map made without one has an interner of its own.
  explicit NodeMap(InMemoryEncryptionManager* manager = nullptr, IdInternerPtr names = nullptr);
  ~NodeMap();
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;
  // Takes over the entries and their slot references; the source is left
  // fit only for destruction.
  NodeMap(NodeMap&&) noexcept = default;
  NodeMap& operator=(NodeMap&&) = delete;

  bool encrypted() const noexcept { return static_cast<bool>(_sealed); }
  EncryptedNodeStore* encrypted_store() const noexcept { return _sealed.get(); }

  // While one lives on a thread, that thread's get and get_raw of every
  // plain node map answer as peek does: a stub kept as a row comes out as a
  // record of the caller's own and nothing the map holds changes. So code
  // that looks nodes up through a map (a search resolving its hits, a
  // cluster look-up) may run beside other readers under a shared hold of
  // the graph mutex. Scopes nest.
  class PeekScope {
   public:
    PeekScope() noexcept;
    ~PeekScope();
    PeekScope(const PeekScope&) = delete;
    PeekScope& operator=(const PeekScope&) = delete;

   private:
    bool _outer;
  };
  // True while a PeekScope lives on the calling thread.
  static bool peeking() noexcept;

  // The node as readers see it, or null.
  NodePtr get(std::string_view node_id) const;
  // The held object (a sealed copy keeps its placeholder), or null.
  NodePtr get_raw(std::string_view node_id) const;
  // The node as get hands it out, changing nothing the map holds: a stub
  // kept as a row comes out as a record of the caller's own, not kept. So
  // several threads may peek at once while nothing else calls the map.
  NodePtr peek(std::string_view node_id) const;
  bool contains(std::string_view node_id) const;
  // The node slot of an id the map holds, or nothing: one look-up serves
  // both the presence check and the slot-keyed structures.
  std::optional<std::uint32_t> present_slot(std::string_view node_id) const;
  // As present_slot, for an id whose IdInterner::hash is `hash`.
  std::optional<std::uint32_t> present_slot(std::string_view node_id, std::uint32_t hash) const;
  // Starts loading where present_slot of an id of hash `hash` begins.
  [[gnu::always_inline]] void prefetch(std::uint32_t hash) const noexcept { _names->prefetch_hash(hash); }
  // Whether the node at a present slot is ACTIVE, read from its record or
  // its row without building a record. Like present_slot it only reads, so
  // several threads may ask at once while nothing changes the map.
  bool active_at(std::uint32_t slot) const;
  // The last access of the node at a present slot, read as active_at reads
  // the state; nothing when the entry holds no node.
  std::optional<Timestamp> last_accessed_at(std::uint32_t slot) const;
  // The id of a present slot (valid while the entry is).
  IdText id_at(std::uint32_t slot) const { return _names->name(slot); }
  // The supersession pointers (superseded_by, then supersedes) of the node
  // at `slot` as for_each_supersession gives them, building no record of a
  // stub held as a row and opening no sealed content; nothing when the slot
  // holds no entry.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> supersession_at(
      std::uint32_t slot) const;
  // Whether the plain form holds an entry at `slot`; false for the sealed form.
  bool present_at(std::uint32_t slot) const noexcept {
    return !_sealed && slot < _entries.size() && _entries[slot].present;
  }
  // The place of a present slot's entry in map order. The plain form only.
  std::uint32_t order_place(std::uint32_t slot) const { return _entries[slot].order_pos; }
  // A number that orders the entries as map order has them, for a slot of
  // either form (the sealed form looks the slot's id up), or nothing when
  // the slot holds no entry. Valid until the map changes.
  std::optional<std::uint64_t> place_at(std::uint32_t slot) const;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Stores the node under the id; a present id keeps its place.
  void set(std::string_view node_id, NodePtr node);
  // Stores `node` under its id, which the caller interned as `slot`, when
  // the map does not hold that id; false (nothing changed) when it does.
  // `foldable` is StubTable::foldable of the node: such a record waits for
  // the next fold, which this call does not start (a caller admitting many
  // records holds them meanwhile, so a fold could not take them); such a
  // caller calls fold_when_due once done.
  bool set_new(std::uint32_t slot, const NodePtr& node, bool foldable);
  // Stores `stub` under its id, which the caller interned as `slot`, as a
  // row of the plain form when the map does not hold that id (taking the
  // stub's content and texts); false (nothing changed) when it does.
  bool set_new_row(std::uint32_t slot, StoredStub& stub);
  // Makes the rows of every slot below `slots` now, on up to `workers`
  // threads, for a batch of set_new_row calls.
  void make_rows_below(std::size_t slots, std::size_t workers);
  // Folds when enough records wait for it, as a lookup would.
  void fold_when_due();
  // Room for `count` more entries.
  void reserve(std::size_t count);
  // Removes the id's entry and returns the node as readers see it, or null.
  NodePtr pop(std::string_view node_id);
  void clear();
  // Folds each foldable stub record that only the map holds into its row;
  // the number folded. A no-op for the sealed form.
  std::size_t compact_records();
  // Records the plain form holds now (materialized nodes and unfolded stubs).
  std::size_t record_count() const noexcept;
  // The first `max_len` characters of the held content without opening a
  // sealed one ("[ENCRYPTED]" then); "" for an absent id.
  std::string content_preview(std::string_view node_id, std::int64_t max_len = 100) const;

  // Ids in map order.
  std::vector<std::string> keys() const;
  // Nodes in map order, as readers see them.
  std::vector<NodePtr> values() const;
  // Calls fn(slot) for each entry in map order, building no record. The
  // map must not change during the walk.
  template <class F>
  void for_each_slot(F&& fn) const {
    if (_sealed) {
      for (const auto& id : _sealed->keys()) {
        if (std::optional<std::uint32_t> slot = _names->find(id)) fn(*slot);
      }
      return;
    }
    for (std::size_t i = 0; i < _order.size(); ++i) {
      if (_order[i] != NO_SLOT) fn(_order[i]);
    }
  }
  // The places of the plain form's map order (entries and the gaps that
  // removals left), for walks that cut it into runs; 0 for the sealed form.
  std::size_t order_places() const noexcept { return _sealed ? 0 : _order.size(); }
  // Calls fn(place, slot) for each entry of the plain form at the map-order
  // places [begin, end), in that order, building no record. Several threads
  // may walk at once; the map must not change meanwhile.
  template <class F>
  void for_each_slot_at(std::size_t begin, std::size_t end, F&& fn) const {
    if (_sealed) return;
    for (std::size_t i = begin; i < std::min(end, _order.size()); ++i) {
      if (_order[i] != NO_SLOT) fn(i, _order[i]);
    }
  }
  // Calls fn(id, node) for each entry in map order, nodes as readers see
  // them. The id is a std::string_view when fn takes one, else a
  // std::string (one buffer for the walk, valid for the call). The map
  // must not change during the walk.
  template <class F>
  void for_each(F&& fn) const {
    if (_sealed) {
      for (auto [id, node] : _sealed->items()) fn(id, node);
    } else if constexpr (std::is_invocable_v<F&, std::string_view, NodePtr>) {
      for (std::size_t i = 0; i < _order.size(); ++i) {
        const std::uint32_t slot = _order[i];
        if (slot == NO_SLOT) continue;
        const IdText id = _names->name(slot);
        fn(id.view(), record_of(slot));
      }
    } else {
      std::string id;
      for (std::size_t i = 0; i < _order.size(); ++i) {
        const std::uint32_t slot = _order[i];
        if (slot == NO_SLOT) continue;
        id.assign(_names->name(slot));
        fn(id, record_of(slot));
      }
    }
  }
  // Calls fn(id, superseded_by, supersedes) for each entry in map order,
  // with the supersession pointers of its node as readers see it, building
  // no record of a stub held as a row. The map must not change during the
  // walk.
  template <class F>
  void for_each_supersession(F&& fn) const {
    _walk_supersessions(false, fn);
  }
  // for_each_supersession over the entries whose node has a supersession
  // pointer only: the others are passed over without reading their id.
  template <class F>
  void for_each_supersession_link(F&& fn) const {
    _walk_supersessions(true, fn);
  }

 private:
  template <class F>
  void _walk_supersessions(bool links_only, F& fn) const {
    const auto wanted = [links_only](const auto& superseded_by, const auto& supersedes) {
      return !links_only || superseded_by || supersedes;
    };
    if (_sealed) {
      for (auto [id, node] : _sealed->items()) {
        if (wanted(node->superseded_by, node->supersedes)) {
          fn(std::string_view(id), node->superseded_by, node->supersedes);
        }
      }
      return;
    }
    for (std::size_t i = 0; i < _order.size(); ++i) {
      const std::uint32_t slot = _order[i];
      if (slot == NO_SLOT) continue;
      const Entry& entry = _entries[slot];
      if (entry.record) {
        if (!wanted(entry.record->superseded_by, entry.record->supersedes)) continue;
        const IdText id = _names->name(slot);
        fn(id.view(), entry.record->superseded_by, entry.record->supersedes);
      } else if (entry.row) {
        const auto [superseded_by, supersedes] = _stubs.supersession(slot);
        if (!wanted(superseded_by, supersedes)) continue;
        const IdText id = _names->name(slot);
        fn(id.view(), superseded_by, supersedes);
      }
    }
  }

  static constexpr std::uint32_t NO_SLOT = 0xFFFFFFFFU;
  struct Entry {
    NodePtr record;  // null while the stub is held only as a row
    std::uint32_t order_pos = 0;
    bool present = false;
    bool row = false;  // the stub table holds a row of the slot
  };

  // The present entry of `node_id`, or null.
  const Entry* entry_of(std::string_view node_id, std::uint32_t& slot) const;
  // The same for an id of IdInterner::hash `hash`. `row_next` when the
  // caller may read the slot's stub row next: its load starts early then.
  const Entry* entry_of(std::string_view node_id, std::uint32_t hash, std::uint32_t& slot, bool row_next = true) const;
  // The record of a present slot, built from its row when none is held.
  NodePtr record_of(std::uint32_t slot) const;
  // The slot's entry, made present (in order, holding a reference on the
  // id) when it was not; `added` tells which.
  Entry& enter(std::uint32_t slot, bool& added);
  // Notes a foldable stub record of the slot; folds once enough wait.
  void note_candidate(std::uint32_t slot) const;
  // What a fold does with a candidate: nothing, keep it listed (another
  // holder has its record), fold it (SHARED: with values rows share; FOLDED:
  // done); or check it in its turn (listed again).
  enum class Verdict : std::uint8_t { NONE, HELD, FOLD, SHARED, FOLDED, AGAIN };
  // Whether the slot's record folds now (`verdict` FOLD); `verdict` is
  // HELD when another holder keeps it and left as it was otherwise. Only
  // reads the map.
  bool may_fold(std::uint32_t slot, Verdict& verdict) const;
  std::size_t fold() const;
  // fold of many candidates, checked and their rows stored on several
  // threads, the records let go on a thread of their own.
  std::size_t fold_many() const;
  // Keeps the first `kept` candidates, each once, in slot order.
  void keep_candidates(std::size_t kept) const;
  // Gives back the candidates' room when it is far more than they fill.
  void trim_candidate_room() const noexcept;
  friend class NodeMapTestPeer;
  void release(std::uint32_t slot) noexcept;
  void compact_order();

  IdInternerPtr _names;
  // Plain form, by node slot; records are built on lookups, hence mutable.
  mutable std::vector<Entry> _entries;
  mutable StubTable _stubs;
  std::vector<std::uint32_t> _order;  // insertion order, NO_SLOT where removed
  std::size_t _live = 0;
  mutable std::size_t _records = 0;
  // Slots whose stub record may fold (stale and repeated entries allowed).
  mutable std::vector<std::uint32_t> _fold_candidates;
  mutable std::size_t _fold_floor = 0;  // candidates kept by the last fold
  std::unique_ptr<EncryptedNodeStore> _sealed;
};

}  // namespace vorna::core
