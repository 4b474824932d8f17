// The node map of MemoryGraph: plain or sealed storage of the node records.

#include "vorna/core/graph_node_map.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {

namespace {
// Whether this thread's look-ups only peek (NodeMap::PeekScope).
thread_local bool peeking_now = false;
// Candidates that may wait before a fold runs outside the pending-set clear.
constexpr std::size_t FOLD_SLACK = 64;
// Candidates from which a fold checks them, and stores their rows, on
// several threads.
constexpr std::size_t MANY_CANDIDATES = 16384;
}  // namespace

NodeMap::NodeMap(InMemoryEncryptionManager* manager, IdInternerPtr names)
    : _names(names ? std::move(names) : std::make_shared<IdInterner>()) {
  if (manager != nullptr) _sealed = std::make_unique<EncryptedNodeStore>(*manager);
}

NodeMap::~NodeMap() {
  if (_names) clear();
}

const NodeMap::Entry* NodeMap::entry_of(std::string_view node_id, std::uint32_t& slot) const {
  return entry_of(node_id, IdInterner::hash(node_id), slot);
}

const NodeMap::Entry* NodeMap::entry_of(std::string_view node_id, std::uint32_t hash, std::uint32_t& slot,
                                        bool row_next) const {
  // The entry (and the row, when it is read next) are read by slot: they
  // start loading as soon as the slot is known, while the id text is being
  // compared. A presence check leaves the row alone: at millions of look-ups
  // its loads only take memory bandwidth from the others. The map's calls
  // are serialised with every intern of its interner (the graph's or its
  // own), so the look-up needs no lock.
  // Inlined always: GCC drops a call that only prefetches.
  auto found = _names->writer_find(node_id, hash, [this, row_next](std::uint32_t candidate) __attribute__((always_inline)) {
    if (candidate < _entries.size()) __builtin_prefetch(&_entries[candidate]);
    if (row_next) _stubs.prefetch(candidate);
  });
  if (!found || *found >= _entries.size() || !_entries[*found].present) return nullptr;
  slot = *found;
  return &_entries[slot];
}

NodeMap::NodePtr NodeMap::record_of(std::uint32_t slot) const {
  Entry& entry = _entries[slot];
  if (entry.record || !entry.row) return entry.record;
  const IdText id = _names->name(slot);
  entry.record = _stubs.build(slot, id);
  ++_records;
  NodePtr out = entry.record;
  note_candidate(slot);
  return out;
}

void NodeMap::note_candidate(std::uint32_t slot) const {
  _fold_candidates.push_back(slot);
  if (_fold_candidates.size() >= 2 * _fold_floor + FOLD_SLACK) fold();
}

void NodeMap::fold_when_due() {
  if (!_sealed && _fold_candidates.size() >= 2 * _fold_floor + FOLD_SLACK) fold();
}

NodeMap::PeekScope::PeekScope() noexcept : _outer(peeking_now) { peeking_now = true; }

NodeMap::PeekScope::~PeekScope() { peeking_now = _outer; }

bool NodeMap::peeking() noexcept { return peeking_now; }

NodeMap::NodePtr NodeMap::get(std::string_view node_id) const {
  if (_sealed) return _sealed->get(node_id);
  if (peeking_now) return peek(node_id);
  std::uint32_t slot = 0;
  return entry_of(node_id, slot) ? record_of(slot) : nullptr;
}

NodeMap::NodePtr NodeMap::peek(std::string_view node_id) const {
  if (_sealed) return _sealed->get(node_id);
  // The interner's locked look-up: unlike the writer's, it stays sound
  // should anything intern meanwhile.
  const std::optional<std::uint32_t> slot = _names->find(node_id);
  if (!slot || *slot >= _entries.size() || !_entries[*slot].present) return nullptr;
  const Entry& entry = _entries[*slot];
  if (entry.record || !entry.row) return entry.record;
  const IdText name = _names->name(*slot);
  return _stubs.build(*slot, name, /*reuse_kept=*/false);
}

NodeMap::NodePtr NodeMap::get_raw(std::string_view node_id) const { return _sealed ? _sealed->get_raw_node(node_id) : get(node_id); }

bool NodeMap::contains(std::string_view node_id) const {
  if (_sealed) return _sealed->contains(node_id);
  std::uint32_t slot = 0;
  return entry_of(node_id, IdInterner::hash(node_id), slot, /*row_next=*/false) != nullptr;
}

std::optional<std::uint32_t> NodeMap::present_slot(std::string_view node_id) const {
  return present_slot(node_id, IdInterner::hash(node_id));
}

std::optional<std::uint32_t> NodeMap::present_slot(std::string_view node_id, std::uint32_t hash) const {
  // Every node the graph holds is interned, the sealed form's too.
  if (_sealed) return _sealed->contains(node_id) ? _names->find(node_id) : std::nullopt;
  std::uint32_t slot = 0;
  if (!entry_of(node_id, hash, slot, /*row_next=*/false)) return std::nullopt;
  return slot;
}

std::optional<std::uint64_t> NodeMap::place_at(std::uint32_t slot) const {
  if (_sealed) {
    const IdText id = _names->name(slot);
    return _sealed->place_of(id);
  }
  if (!present_at(slot)) return std::nullopt;
  return _entries[slot].order_pos;
}

bool NodeMap::active_at(std::uint32_t slot) const {
  if (_sealed) {
    const IdText id = _names->name(slot);
    NodePtr node = _sealed->get_raw_node(id);
    return node && node->state == NodeState::ACTIVE;
  }
  const Entry& entry = _entries[slot];
  if (entry.record) return entry.record->state == NodeState::ACTIVE;
  return entry.row && static_cast<NodeState>(_stubs.state(slot)) == NodeState::ACTIVE;
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> NodeMap::supersession_at(
    std::uint32_t slot) const {
  if (_sealed) {
    // The pointers are never sealed: the held copy answers, unopened.
    const IdText id = _names->name(slot);
    NodePtr node = _sealed->get_raw_node(id);
    if (!node) return std::nullopt;
    return std::pair{node->superseded_by, node->supersedes};
  }
  if (slot >= _entries.size() || !_entries[slot].present) return std::nullopt;
  const Entry& entry = _entries[slot];
  if (entry.record) return std::pair{entry.record->superseded_by, entry.record->supersedes};
  if (!entry.row) return std::nullopt;
  const auto [superseded_by, supersedes] = _stubs.supersession(slot);
  return std::pair{superseded_by, supersedes};
}

std::optional<Timestamp> NodeMap::last_accessed_at(std::uint32_t slot) const {
  if (_sealed) {
    const IdText id = _names->name(slot);
    NodePtr node = _sealed->get_raw_node(id);
    if (!node) return std::nullopt;
    return node->temporal.last_accessed;
  }
  const Entry& entry = _entries[slot];
  if (entry.record) return entry.record->temporal.last_accessed;
  if (!entry.row) return std::nullopt;
  return Timestamp::from_micros(_stubs.last_accessed(slot));
}

std::size_t NodeMap::size() const noexcept { return _sealed ? _sealed->size() : _live; }

std::size_t NodeMap::record_count() const noexcept { return _sealed ? _sealed->size() : _records; }

void NodeMap::set(std::string_view node_id, NodePtr node) {
  if (_sealed) {
    _sealed->set(node_id, std::move(node));
    return;
  }
  const std::uint32_t slot = _names->intern(node_id);
  bool added = false;
  Entry& entry = enter(slot, added);
  if (entry.row) {
    _stubs.erase(slot);
    entry.row = false;
  }
  if (entry.record) --_records;
  entry.record = std::move(node);
  if (!entry.record) return;
  ++_records;
  if (StubTable::foldable(*entry.record)) note_candidate(slot);
}

bool NodeMap::set_new(std::uint32_t slot, const NodePtr& node, bool foldable) {
  if (_sealed) {
    if (_sealed->contains(node->id)) return false;
    _sealed->set(node->id, node);
    return true;
  }
  bool added = false;
  Entry& entry = enter(slot, added);
  if (!added) return false;
  entry.record = node;
  ++_records;
  if (foldable) _fold_candidates.push_back(slot);
  return true;
}

bool NodeMap::set_new_row(std::uint32_t slot, StoredStub& stub) {
  if (_sealed) {
    if (_sealed->contains(stub.id)) return false;
    _sealed->set(stub.id, StubTable::record_of(stub));
    return true;
  }
  bool added = false;
  Entry& entry = enter(slot, added);
  if (!added) return false;
  _stubs.put(slot, stub);
  entry.row = true;
  return true;
}

void NodeMap::make_rows_below(std::size_t slots, std::size_t workers) {
  if (!_sealed) _stubs.make_rows_below(slots, workers);
}

NodeMap::Entry& NodeMap::enter(std::uint32_t slot, bool& added) {
  if (slot >= _entries.size()) {
    // Half as many again as held, within the room made: a vector resized
    // past its room would make room for twice what it held.
    const std::size_t wanted = std::max<std::size_t>(slot + 1, _entries.size() + _entries.size() / 2);
    if (slot >= _entries.capacity()) _entries.reserve(std::max(wanted, _entries.capacity() + _entries.capacity() / 2));
    _entries.resize(std::min(wanted, _entries.capacity()));
  }
  Entry& entry = _entries[slot];
  added = !entry.present;
  if (added) {
    entry.present = true;
    entry.order_pos = static_cast<std::uint32_t>(_order.size());
    _order.push_back(slot);
    _names->add_ref(slot);
    ++_live;
  }
  return entry;
}

void NodeMap::reserve(std::size_t count) {
  if (_sealed) return;
  _order.reserve(_order.size() + count);
  _entries.reserve(_entries.size() + count);
  _fold_candidates.reserve(_fold_candidates.size() + count);
}

void NodeMap::release(std::uint32_t slot) noexcept {
  Entry& entry = _entries[slot];
  _order[entry.order_pos] = NO_SLOT;
  if (entry.record) --_records;
  if (entry.row) _stubs.erase(slot);
  entry = Entry{};
  --_live;
  _names->drop_ref(slot);
}

NodeMap::NodePtr NodeMap::pop(std::string_view node_id) {
  if (_sealed) return _sealed->pop(node_id, nullptr);
  std::uint32_t slot = 0;
  if (!entry_of(node_id, slot)) return nullptr;
  NodePtr node = record_of(slot);
  release(slot);
  // Insertion order keeps a hole per removed entry until holes are half of it.
  if (_order.size() >= 64 && _live < _order.size() / 2) compact_order();
  return node;
}

void NodeMap::compact_order() {
  std::vector<std::uint32_t> kept;
  kept.reserve(_live);
  for (std::uint32_t slot : _order) {
    if (slot == NO_SLOT) continue;
    _entries[slot].order_pos = static_cast<std::uint32_t>(kept.size());
    kept.push_back(slot);
  }
  _order = std::move(kept);
}

void NodeMap::clear() {
  if (_sealed) {
    _sealed->clear();
    return;
  }
  for (std::uint32_t slot : _order) {
    if (slot != NO_SLOT) _names->drop_ref(slot);
  }
  std::vector<Entry>().swap(_entries);
  std::vector<std::uint32_t>().swap(_order);
  std::vector<std::uint32_t>().swap(_fold_candidates);
  _stubs.clear();
  _live = 0;
  _records = 0;
  _fold_floor = 0;
}

bool NodeMap::may_fold(std::uint32_t slot, Verdict& verdict) const {
  if (slot >= _entries.size()) return false;
  const Entry& entry = _entries[slot];
  if (!entry.present || !entry.record) return false;
  // Another holder may still read or even change the record; it stays
  // the live one until it is let go.
  if (entry.record.use_count() > 1) {
    verdict = Verdict::HELD;
    return false;
  }
  // The last other holder may have let go on another thread just before,
  // after changing the record: taking and dropping a reference (an
  // acquiring change of the count) orders its accesses before ours, and
  // before a later build's reuse of the record.
  { NodePtr acquire = entry.record; }
  if (!StubTable::foldable(*entry.record) || entry.record->id != _names->name(slot)) return false;
  verdict = Verdict::FOLD;
  return true;
}

std::size_t NodeMap::fold() const {
  // With nothing to fold nothing is let go, and nothing waits for the
  // records the last large fold let go (the boot's compaction right after
  // its admission would otherwise wait for all of them).
  if (_fold_candidates.empty()) {
    trim_candidate_room();
    return 0;
  }
  // The records the last large fold let go are gone before any more are.
  _stubs.wait_released();
  if (_fold_candidates.size() >= MANY_CANDIDATES) return fold_many();
  std::size_t folded = 0;
  // Candidates still held elsewhere move to the front, in place: the list
  // keeps its room for the next round of lookups.
  std::size_t kept = 0;
  for (std::uint32_t slot : _fold_candidates) {
    Verdict verdict = Verdict::NONE;
    if (!may_fold(slot, verdict)) {
      if (verdict == Verdict::HELD) _fold_candidates[kept++] = slot;
      continue;
    }
    Entry& entry = _entries[slot];
    _stubs.fold(slot, entry.record);
    entry.row = true;
    --_records;
    ++folded;
  }
  keep_candidates(kept);
  return folded;
}

std::size_t NodeMap::fold_many() const {
  // Each slot's first listing is checked, and its row's own values stored
  // when it folds, on one of several threads: they only read the map and
  // its records and each writes its own rows. A slot listed again is
  // checked here in its turn, after its first listing was dealt with, as
  // one fold after another would.
  const std::size_t count = _fold_candidates.size();
  std::vector<Verdict> verdicts(count, Verdict::NONE);
  {
    std::vector<bool> listed(_entries.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t slot = _fold_candidates[i];
      if (slot >= _entries.size()) continue;
      if (listed[slot]) verdicts[i] = Verdict::AGAIN;
      listed[slot] = true;
    }
  }
  const std::size_t workers = default_slice_workers();
  _stubs.make_rows(_fold_candidates, workers);
  // A folding record that needs no more than its own row is noted FOLD,
  // one whose shared values are stored after as SHARED.
  auto check = [&](std::size_t i) {
    Verdict& verdict = verdicts[i];
    if (verdict == Verdict::AGAIN) return;
    verdict = Verdict::NONE;
    const std::uint32_t slot = _fold_candidates[i];
    if (may_fold(slot, verdict) && _stubs.store_own(slot, *_entries[slot].record)) verdict = Verdict::SHARED;
  };
  try {
    run_in_slices(count, workers, 4096, "vorna-fold", [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) check(i);
    });
  } catch (const std::system_error&) {
    // A part whose thread did not start is checked here; a record already
    // noted to fold keeps its verdict.
    for (std::size_t i = 0; i < count; ++i) {
      if (verdicts[i] != Verdict::FOLD && verdicts[i] != Verdict::SHARED) check(i);
    }
  }
  std::size_t folded = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t slot = _fold_candidates[i];
    Verdict verdict = verdicts[i];
    if (verdict == Verdict::AGAIN) {
      // The slot's record is gone when its first listing folded it.
      verdict = Verdict::NONE;
      if (may_fold(slot, verdict)) {
        _stubs.fold(slot, _entries[slot].record);
        verdict = Verdict::FOLDED;
      }
    }
    if (verdict == Verdict::HELD) _fold_candidates[kept++] = slot;
    if (verdict == Verdict::NONE || verdict == Verdict::HELD) continue;
    Entry& entry = _entries[slot];
    if (verdict != Verdict::FOLDED) _stubs.finish_fold(slot, entry.record, verdict == Verdict::SHARED);
    entry.row = true;
    --_records;
    ++folded;
  }
  _stubs.release_folded();
  keep_candidates(kept);
  return folded;
}

void NodeMap::keep_candidates(std::size_t kept) const {
  _fold_candidates.resize(kept);
  // Candidates are mostly listed in slot order already.
  if (!std::is_sorted(_fold_candidates.begin(), _fold_candidates.end())) {
    std::sort(_fold_candidates.begin(), _fold_candidates.end());
  }
  _fold_candidates.erase(std::unique(_fold_candidates.begin(), _fold_candidates.end()), _fold_candidates.end());
  _fold_floor = _fold_candidates.size();
  trim_candidate_room();
}

void NodeMap::trim_candidate_room() const noexcept {
  // The room of the next rounds of lookups is kept, not that of a large
  // batch (a boot's) that was folded.
  constexpr std::size_t ROOM_KEPT = 4096;
  if (_fold_candidates.capacity() > std::max(ROOM_KEPT, 4 * _fold_candidates.size())) {
    try {
      std::vector<std::uint32_t> room;
      room.reserve(std::max(ROOM_KEPT, 2 * _fold_candidates.size()));
      room.assign(_fold_candidates.begin(), _fold_candidates.end());
      _fold_candidates.swap(room);
    } catch (const std::bad_alloc&) {
      // The list keeps the room it has.
    }
  }
}

std::size_t NodeMap::compact_records() { return _sealed ? 0 : fold(); }

std::string NodeMap::content_preview(std::string_view node_id, std::int64_t max_len) const {
  if (_sealed) return _sealed->get_content_preview(node_id, max_len);
  std::uint32_t slot = 0;
  const Entry* entry = entry_of(node_id, slot);
  if (!entry) return "";
  if (entry->record) return utf8_cut(entry->record->content, static_cast<std::size_t>(max_len));
  if (!entry->row) return "";
  return utf8_cut(_stubs.content(slot), static_cast<std::size_t>(max_len));
}

std::vector<std::string> NodeMap::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  if (_sealed) {
    for (const std::string& id : _sealed->keys()) out.push_back(id);
    return out;
  }
  for (std::uint32_t slot : _order) {
    if (slot != NO_SLOT) out.emplace_back(_names->name(slot));
  }
  return out;
}

std::vector<NodeMap::NodePtr> NodeMap::values() const {
  std::vector<NodePtr> out;
  out.reserve(size());
  if (_sealed) {
    for (NodePtr node : _sealed->values()) out.push_back(std::move(node));
    return out;
  }
  for (std::size_t i = 0; i < _order.size(); ++i) {
    if (_order[i] != NO_SLOT) out.push_back(record_of(_order[i]));
  }
  return out;
}

}  // namespace vorna::core
