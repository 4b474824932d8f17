#pragma once

// Compact storage of stub nodes: the values a stub record carries (the
// index fields the demand-paged boot reads) as a row by node slot, with the
// `MemoryNode` record rebuilt from the row when something asks for one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/core/graph_slot_map.h"

namespace vorna::core {

class MemoryNode;
struct StoredStub;

// Stub rows by node slot. A row holds exactly what a stub made by the
// default node class's from_stub holds (enumerations as bytes, times as
// microseconds, content as text, the rarely present texts in a side map),
// plus the stub's domain list (the index of one of the distinct lists the
// table shares between rows); `build` gives back a record equal to the one
// stored, field for field.
// Owned by the node map. Thread-safety: none; the graph's owner serialises
// every call.
class StubTable {
 public:
  // A row: the small fields last, the flags as bits, 96 bytes.
  struct Row {
    std::string content;
    std::int64_t created_at = 0;
    std::int64_t last_accessed = 0;
    std::int64_t consolidated_at = 0;
    std::int64_t access_count = 1;
    double salience_score = 0.5;
    double accessibility = 1.0;
    double decay_resistance = 1.0;
    std::uint32_t domain = 0;  // index into _domain_lists; 0 is the empty list
    std::uint8_t memory_kind = 0;
    std::uint8_t state = 0;
    std::uint8_t classification = 0;
    bool consolidated : 1 = false;
    bool significant : 1 = false;
    bool is_gateway : 1 = false;
    bool has_spec : 1 = false;
    bool has_extras : 1 = false;  // _extras holds the slot
  };
  static_assert(sizeof(std::string) != 32 || sizeof(Row) == 96, "a stub row grew");
  // The texts a stub rarely carries.
  struct Extras {
    std::optional<std::string> superseded_by;
    std::optional<std::string> supersedes;
    std::optional<std::string> cluster_id;
    std::optional<std::string> sensitivity;
  };

  // True when `node` can be stored as a row and rebuilt exactly: a stub
  // (not materialized) of dynamic type exactly MemoryNode, with the shared
  // fields-set, and with every field a row does not hold at the value the
  // default node class's from_stub gives it.
  static bool foldable(const MemoryNode& node);

  // Stores the values of `node` (which must be foldable) as the slot's row.
  void store(std::uint32_t slot, const MemoryNode& node);
  // Stores the values of `record` (foldable, and held by `record` alone) as
  // the slot's row and lets it go; the record is kept for a later build.
  void fold(std::uint32_t slot, std::shared_ptr<MemoryNode>& record);
  // A fold of many records, in three steps. `make_rows` makes the rows of
  // the slots listed (on up to `workers` threads). Then `store_own` of
  // each record stores the row values that are the row's alone, its
  // content too (copied: the record stays whole until it is let go, so a
  // fold that fails part way loses nothing): for a foldable record held by
  // the caller alone and about to be folded, on any thread while nothing
  // else calls the table, each slot on one thread. It answers whether `finish_fold` must store
  // the values rows share as well. `finish_fold` of each, in the fold's
  // order on one thread, completes the row, and keeps the record or lets it
  // go as fold does, the records let go waiting for `release_folded`, which
  // destroys them on a thread of its own (one at a time; `wait_released`,
  // the table's destruction and its clear wait for it).
  void make_rows(const std::vector<std::uint32_t>& slots, std::size_t workers);
  bool store_own(std::uint32_t slot, const MemoryNode& record);
  void finish_fold(std::uint32_t slot, std::shared_ptr<MemoryNode>& record, bool shared);
  void release_folded();
  void wait_released();
  // Makes the rows of every slot below `slots` now, on up to `workers`
  // threads (their memory made and touched ahead of a batch of puts).
  void make_rows_below(std::size_t slots, std::size_t workers) { _rows.make_chunks(slots, workers); }
  // Stores `stub`'s values as the slot's row, taking its content and texts
  // (its id stays). The slot holds no row. The stub's row lists no domain.
  void put(std::uint32_t slot, StoredStub& stub);
  // The record `stub` stands for: what a table holding its values as a row
  // builds (a stub of the default node class's from_stub).
  static std::shared_ptr<MemoryNode> record_of(const StoredStub& stub);
  // A new record of the slot's row under `id`. The slot must hold a row.
  // With `reuse_kept` false no kept record is taken, so the call only
  // reads the table: several threads may build at once while nothing
  // changes it.
  std::shared_ptr<MemoryNode> build(std::uint32_t slot, std::string_view id, bool reuse_kept = true) const;
  // Starts loading the slot's row, which a build is about to read (inlined
  // always: GCC drops a call that only prefetches).
  [[gnu::always_inline]] void prefetch(std::uint32_t slot) const noexcept {
    const Row* held = _rows.find(slot);
    if (held == nullptr) return;
    const char* row = reinterpret_cast<const char*>(held);
    __builtin_prefetch(row);
    __builtin_prefetch(row + sizeof(Row) - 1);
  }
  // The row's node state, as its enumerator's value.
  std::uint8_t state(std::uint32_t slot) const { return _rows[slot].state; }
  // The row's content.
  const std::string& content(std::uint32_t slot) const { return _rows[slot].content; }
  // The row's last access, in microseconds.
  std::int64_t last_accessed(std::uint32_t slot) const { return _rows[slot].last_accessed; }
  // The row's supersession pointers, as a build gives them: the node that
  // superseded it, then the one it supersedes.
  std::pair<const std::optional<std::string>&, const std::optional<std::string>&> supersession(
      std::uint32_t slot) const {
    static const std::optional<std::string> none;
    if (!_rows[slot].has_extras) return {none, none};
    const Extras& extras = _extras.at(slot);
    return {extras.superseded_by, extras.supersedes};
  }
  // Forgets the slot's row (its texts are freed).
  void erase(std::uint32_t slot) noexcept;
  void clear() noexcept;

  StubTable() = default;
  ~StubTable();
  StubTable(const StubTable&) = delete;
  StubTable& operator=(const StubTable&) = delete;
  StubTable(StubTable&&) noexcept = default;
  StubTable& operator=(StubTable&&) = delete;

 private:
  // A distinct domain list, shared by the rows that carry it.
  struct DomainList {
    std::vector<std::string> texts;
    std::string key;  // its key in _domain_index
    std::uint32_t rows = 0;  // rows holding it (the empty list 0 is never counted)
  };
  // Stores the values of `node` that are the row's own (all but the
  // content and the parts shared with the table: domain list and texts).
  static void store_values(Row& row, const MemoryNode& node) noexcept;
  // Sets the values of `row` on `node`, a copy of the blank stub or a
  // record built from one, with `domain` as its domain list and `extras`
  // as its rarely present texts (null: none).
  static void set_values(MemoryNode& node, const Row& row, const std::vector<std::string>& domain,
                         const Extras* extras);
  // Stores the domain list and the rarely present texts of `node` in the
  // slot's row, whose chunk exists.
  void store_shared(std::uint32_t slot, Row& row, const MemoryNode& node);
  // The list index of `domain`, counted once more.
  std::uint32_t hold_domain(const std::vector<std::string>& domain);
  void drop_domain(std::uint32_t list) noexcept;

  static constexpr std::size_t MAX_KEPT = 128;

  SlotChunks<Row> _rows;  // by node slot; meaningful where the owner says a row is held
  // Folded records kept for reuse, up to MAX_KEPT: a build then mostly
  // allocates nothing (the record, its control block and the room of its
  // texts are reused). Each was held by nobody else and had every value a
  // row does not carry at its blank value, so a build sets only the row's
  // values. Nothing outside the table holds them, so no lock guards them.
  mutable std::vector<std::shared_ptr<MemoryNode>> _kept;
  std::unordered_map<std::uint32_t, Extras> _extras;
  // Domain lists by index (0, the empty list, always present), the index of
  // each list by its key (the texts, each after its length), and indexes
  // of lists no row holds any more, ready for reuse.
  std::vector<DomainList> _domain_lists = std::vector<DomainList>(1);
  std::unordered_map<std::string, std::uint32_t> _domain_index;
  std::vector<std::uint32_t> _free_domains;
  // Records finish_fold let go, and the thread destroying the ones handed
  // over before: nothing else holds them, so the thread needs no lock.
  std::vector<std::shared_ptr<MemoryNode>> _folded;
  std::thread _releasing;
};

// A stub as the values a table row holds, made outside any table (a boot's
// read builds them straight from the stored rows, so that no record is
// made for a stub that is only admitted): its id, its row's values (listing
// no domain) and the texts it rarely carries (null when it carries none).
// StubTable::record_of gives its record; the values are exactly those of
// the stub from_stub makes of the same stored row.
struct StoredStub {
  std::string id;
  StubTable::Row row;
  std::unique_ptr<StubTable::Extras> extras;
};

}  // namespace vorna::core
