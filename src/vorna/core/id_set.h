#pragma once

// Compact sets of node or edge ids. Each id text is interned once into a
// small integer slot; a set holds slots, sparse (a sorted vector) while it
// is small against the slot range and dense (a bitset) once that is
// smaller. A graph of a million nodes thus keeps its many index buckets and
// the snapshot of its retrievable set in a few bytes per member.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorna/base/string_hash.h"

namespace vorna::core {

// The text of an interned id, as IdInterner::name answers it: a view of
// the interner's own bytes, or, for an id the interner keeps packed (the
// lower-case text of a UUID), the text rebuilt inside the value. A view of
// it is taken from a named value only (the conversions of a temporary are
// deleted), so that no view outlives the text it reads.
class IdText {
 public:
  static constexpr std::size_t PACKED_SIZE = 36;
  IdText() = default;
  // A view of bytes that outlive the value.
  explicit IdText(std::string_view held) noexcept : _data(held.data()), _size(held.size()) {}
  std::string_view view() const& noexcept { return {_data != nullptr ? _data : _text, _size}; }
  std::string_view view() const&& = delete;
  operator std::string_view() const& noexcept { return view(); }
  operator std::string_view() const&& = delete;
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  friend bool operator==(const IdText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const IdText& a, const IdText& b) noexcept { return a.view() == b.view(); }
  friend auto operator<=>(const IdText& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  friend class IdInterner;
  // The value's own room for a text of `size` bytes (at most PACKED_SIZE),
  // which the caller fills.
  char* rebuilt(std::size_t size) noexcept {
    _data = nullptr;
    _size = size;
    return _text;
  }

  const char* _data = nullptr;  // null: the text is in _text
  std::size_t _size = 0;
  char _text[PACKED_SIZE];
};

// Gives every id text a slot, a small integer, so that sets of ids can be
// kept as sorted slot vectors or bitsets.
//
// Slots are released and reused, so the slot range (and with it the
// adjacency table and every dense set) stays as large as the ids held at
// once, not as every id ever seen. Two mechanisms make reuse safe:
// - Counted sets (the graph's own, made with IdSet(interner)) and the
//   adjacency keep a reference per member in `add_ref`/`drop_ref`. An id
//   whose count fell to zero is released by the next `reclaim`, which the
//   owner calls at points where no operation is half done.
// - Copies of a set (snapshots read on other threads after the graph's lock
//   is released) pin the interner: a slot released while a pin taken before
//   the release is alive keeps its name and is not handed out again, so a
//   stale member can never come to name another id. Its id is no longer
//   found by `find`, so such a copy answers `contains` false for it.
// When nothing is held and nothing pinned, `reclaim` frees every slot and
// name.
// Thread-safety: `intern`, `add_ref`, `drop_ref`, `reclaim` and
// `writer_find` are called by one writer at a time (the graph's
// serialisation); `find`, `name`, `pin` and `unpin` may run on any thread at
// the same time as the writer. `name` of a slot is safe once that slot was
// handed out to the reader through a synchronising operation and while the
// reader holds it (in a counted set or under a pin). The one exception: the
// writer may let several threads call `add_ref` at once, each for slots no
// other of them touches, while it waits for them and calls nothing itself.
class IdInterner {
 public:
  static constexpr std::uint32_t CHUNK_BITS = 14;
  static constexpr std::uint32_t CHUNK_SIZE = 1U << CHUNK_BITS;
  static constexpr std::uint32_t MAX_CHUNKS = 1U << 14;

  IdInterner();
  ~IdInterner();
  IdInterner(const IdInterner&) = delete;
  IdInterner& operator=(const IdInterner&) = delete;

  // The slot of `id`, made when new (a released slot is reused first).
  // Throws vorna::Error past 2^28 - 1 ids held at once.
  std::uint32_t intern(std::string_view id);
  // The hash the table files `id` under. It reads nothing of the interner,
  // so a writer about to intern many ids may hash them on several threads
  // first and hand each hash to a Batch.
  static std::uint32_t hash(std::string_view id) noexcept { return hash_of(id); }
  // A run of interns by the writer with the ids' hashes worked out before:
  // it holds the table's lock for a block of ids at a time instead of
  // taking it for each. The writer calls nothing else of the interner while
  // the batch lives.
  class Batch {
   public:
    explicit Batch(IdInterner& names) : _names(names), _lock(names._mutex) {}
    // intern(id), for an id whose hash(id) is `hash`.
    std::uint32_t intern(std::string_view id, std::uint32_t hash) {
      if (++_run == RUN) {
        // Readers waiting for the lock get it between blocks.
        _lock.unlock();
        _lock.lock();
        _run = 0;
      }
      return _names.intern_locked(id, hash);
    }
    // Starts loading the table bucket where the look-up of an id of hash
    // `hash` begins.
    [[gnu::always_inline]] void prefetch(std::uint32_t hash) const noexcept { _names.prefetch_hash(hash); }

   private:
    static constexpr std::size_t RUN = 4096;
    IdInterner& _names;
    std::unique_lock<std::shared_mutex> _lock;
    std::size_t _run = 0;
  };
  // For the writer of an interner that has handed out no slot yet (size()
  // is 0): interns ids[i], whose hash(ids[i]) is hashes[i], for each i in
  // order, and answers each one's slot, as intern would one id after
  // another: an id's first listing takes the next slot, a repeat answers the
  // same one. The table is filled on up to `workers` threads. Readers wait
  // for the whole run. Throws vorna::Error, and interns nothing, when the ids
  // would not fit; throws std::logic_error when a slot was handed out.
  std::vector<std::uint32_t> intern_fresh(std::span<const std::string_view> ids, std::span<const std::uint32_t> hashes,
                                          std::size_t workers);
  // Room for `count` more ids without growing the table (writer only); the
  // names' storage for them is made at once, on several threads when it is
  // large.
  void reserve(std::size_t count);
  // The slot of `id`, or nothing when it is not interned (never, or
  // released since).
  std::optional<std::uint32_t> find(std::string_view id) const;
  // As find, calling candidate(slot) for each slot whose hash matches,
  // before its text is compared: a caller about to read its own tables by
  // the slot can start loading them while the text is still on its way.
  // `candidate` must not call back into the interner.
  template <class F>
  std::optional<std::uint32_t> find(std::string_view id, F&& candidate) const {
    const std::uint32_t hash = hash_of(id);  // outside the lock
    std::shared_lock lock(_mutex);
    return slot_or_none(find_locked(id, hash, candidate));
  }
  // As find with a candidate callback, for the writer only (where `intern`
  // may be called): nothing else changes the table meanwhile, so no lock is
  // taken.
  template <class F>
  std::optional<std::uint32_t> writer_find(std::string_view id, F&& candidate) const {
    return slot_or_none(find_locked(id, hash_of(id), candidate));
  }
  // As writer_find, for an id whose hash(id) is `hash`.
  template <class F>
  std::optional<std::uint32_t> writer_find(std::string_view id, std::uint32_t hash, F&& candidate) const {
    return slot_or_none(find_locked(id, hash, candidate));
  }
  // As prefetch, for an id whose hash(id) is `hash`. Inlined always, here
  // and in the prefetches built on it: GCC judges a call that only
  // prefetches to have no effect and drops it.
  [[gnu::always_inline]] void prefetch_hash(std::uint32_t hash) const noexcept {
    if (_buckets != 0) __builtin_prefetch(&_table[home_of(hash, _buckets)]);
  }
  // Starts loading the table bucket where a look-up of `id` begins, for a
  // writer about to intern it (writer only, as writer_find).
  [[gnu::always_inline]] void prefetch(std::string_view id) const noexcept { prefetch_hash(hash_of(id)); }
  // The id text of a slot that this interner handed out; a view it holds
  // stays valid while the slot is held or pinned (see the class comment).
  IdText name(std::uint32_t slot) const { return _chunks[slot >> CHUNK_BITS][slot & (CHUNK_SIZE - 1)].text(); }
  // The slot range: one past the highest slot in use or waiting for reuse.
  std::uint32_t size() const;
  // Ids interned and not released.
  std::uint32_t live() const;

  // One more / one fewer member of a counted set holds `slot` (writer only).
  void add_ref(std::uint32_t slot);
  void drop_ref(std::uint32_t slot);
  // add_ref of each of `slots` that lies in [lo, hi), the others skipped
  // (writer only). Calls for ranges that do not overlap may run on several
  // threads at once while nothing else uses the interner.
  void add_refs_in(std::span<const std::uint32_t> slots, std::uint32_t lo, std::uint32_t hi);
  // Releases every id that no counted holder references any more; answers
  // how many. With nothing held and nothing pinned it frees all storage.
  std::size_t reclaim();

  // A pin keeps every slot released after it from reuse until `unpin`.
  // `pin` answers the pin's epoch; `pin_at` adds a pin at an earlier epoch
  // (a copy of a pinned copy keeps its source's protection).
  std::uint64_t pin();
  void pin_at(std::uint64_t epoch);
  void unpin(std::uint64_t epoch);

 private:
  enum class SlotState : std::uint8_t { FREE, LIVE, QUEUED };
  // An id text as the table compares it: the tag and bytes a Name of it
  // holds, or the text itself for a long one.
  struct Key {
    std::uint8_t tag;
    char bytes[16];
    std::string_view text;
  };
  // One id text in 17 bytes: up to INLINE bytes are held inline; the
  // lower-case text of a UUID (36 bytes, as the id generator makes it) is
  // held as its 16 bytes and rebuilt when read; any other text is held out
  // of line (its pointer and size in the inline room).
  class Name {
   public:
    static constexpr std::size_t INLINE = 16;
    static constexpr std::uint8_t PACKED = 0xFE;
    static constexpr std::uint8_t LONG = 0xFF;
    Name() = default;
    ~Name() { clear(); }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    IdText text() const noexcept {
      if (_tag <= INLINE) return IdText(std::string_view(_bytes, _tag));
      if (_tag == PACKED) return unpacked();
      const char* text = nullptr;
      std::size_t size = 0;
      std::memcpy(&text, _bytes, sizeof text);
      std::memcpy(&size, _bytes + sizeof text, sizeof size);
      return IdText(std::string_view(text, size));
    }
    // True when the name holds the text of `key`.
    bool holds(const Key& key) const noexcept {
      if (_tag != key.tag) return false;
      if (_tag == LONG) {
        const IdText held = text();
        return held.view() == key.text;
      }
      return std::memcmp(_bytes, key.bytes, _tag == PACKED ? 16 : _tag) == 0;
    }
    // The key of `text`.
    static Key key_of(std::string_view text) noexcept;
    // Replaces the text (throws std::bad_alloc for a long one, leaving it
    // empty).
    void assign(std::string_view text);
    // Frees the text; the name is empty.
    void clear() noexcept;

   private:
    IdText unpacked() const noexcept;
    std::uint8_t _tag = 0;  // the inline size, PACKED or LONG
    char _bytes[INLINE];
  };
  static_assert(sizeof(Name) == 17);
  static_assert(CHUNK_BITS * 2 <= 28, "a bucket keeps at least four bits of the hash");
  struct Released {
    std::uint32_t slot;
    std::uint64_t epoch;
  };
  // intern(id) with the exclusive lock held and `hash` = hash_of(id).
  std::uint32_t intern_locked(std::string_view id, std::uint32_t hash);
  // Puts a slot whose state became QUEUED on the queue; never fails.
  void enqueue(std::uint32_t slot) noexcept;
  // Moves released slots no live pin can hold onto the free list (lock held).
  void promote_released_locked();
  void release_all_locked();
  // intern_fresh's work, with the exclusive lock held and room checked.
  void fill_fresh_locked(std::span<const std::string_view> ids, std::span<const std::uint32_t> hashes,
                         std::size_t workers, std::vector<std::uint32_t>& slots);

  mutable std::shared_mutex _mutex;  // guards every member but the chunks' names

  // The id table: open addressing with linear probing over an array of
  // 32-bit buckets, each a slot (the low SLOT_BITS) under the top bits of
  // its id's hash. An id's home bucket scales the low SLOT_BITS of its hash
  // to the bucket count, which need not be a power of two: a table made for
  // a known number of ids is made for that number, not for the next power
  // of two above it. A probe compares the top bits first and reads the id
  // text (in the name chunks) only when they match; the full hash of a
  // filed id, which moving it needs, is worked out again from its name.
  // Released ids leave by backward shift, so no tombstones pile up under
  // churn and a miss stops at the first empty bucket.
  // A plain word, so that a large table is laid out on several threads
  // (rehash_locked) rather than on construction: an empty bucket is
  // NO_BUCKET.
  struct Bucket {
    std::uint32_t word;
  };
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFU;
  static constexpr std::uint32_t SLOT_BITS = CHUNK_BITS * 2;
  static constexpr std::uint32_t SLOT_MASK = (1U << SLOT_BITS) - 1;
  // Slots run below SLOT_MASK: the highest one under the hash bits of all
  // ones would read as an empty bucket.
  static constexpr std::uint32_t MAX_SLOTS = SLOT_MASK;
  static constexpr Bucket NO_BUCKET{EMPTY};
  static constexpr Bucket bucket_of(std::uint32_t hash, std::uint32_t slot) noexcept {
    return Bucket{(hash & ~SLOT_MASK) | slot};
  }
  static constexpr std::uint32_t slot_in(Bucket b) noexcept { return b.word & SLOT_MASK; }
  static constexpr bool files_hash(Bucket b, std::uint32_t hash) noexcept { return ((b.word ^ hash) & ~SLOT_MASK) == 0; }
  // The hash of the id held in `slot` (lock held).
  std::uint32_t hash_at(std::uint32_t slot) const noexcept {
    const IdText id = name(slot);
    return hash_of(id);
  }
  static constexpr std::size_t MIN_BUCKETS = 64;
  // The home bucket of a hash in a table of `buckets` buckets.
  static std::size_t home_of(std::uint32_t hash, std::size_t buckets) noexcept {
    return static_cast<std::size_t>((std::uint64_t{hash & SLOT_MASK} * buckets) >> SLOT_BITS);
  }
  // The bucket after `i` in a table of `buckets` buckets.
  static std::size_t next_of(std::size_t i, std::size_t buckets) noexcept { return i + 1 == buckets ? 0 : i + 1; }
  // A table grows once an insert would take it past four fifths full, by
  // half again; a table made for a known number of ids is made seven
  // tenths full, so that some ids more fit before it grows.
  static bool over_full(std::size_t ids, std::size_t buckets) noexcept { return ids * 5 > buckets * 4; }
  static std::size_t buckets_for(std::size_t ids) noexcept;
  static std::uint32_t hash_of(std::string_view id) noexcept;
  // The slot of `id` (of hash `hash`), or EMPTY (lock held, shared or not);
  // candidate(slot) is called for each slot of a matching hash.
  template <class F>
  std::uint32_t find_locked(std::string_view id, std::uint32_t hash, F&& candidate) const noexcept {
    if (_buckets == 0) return EMPTY;
    const Key key = Name::key_of(id);
    for (std::size_t i = home_of(hash, _buckets);; i = next_of(i, _buckets)) {
      const Bucket b = _table[i];
      if (b.word == EMPTY) return EMPTY;
      if (!files_hash(b, hash)) continue;
      const std::uint32_t slot = slot_in(b);
      candidate(slot);
      if (held(slot).holds(key)) return slot;
    }
  }
  std::uint32_t find_locked(std::string_view id, std::uint32_t hash) const noexcept {
    return find_locked(id, hash, [](std::uint32_t) {});
  }
  const Name& held(std::uint32_t slot) const noexcept { return _chunks[slot >> CHUNK_BITS][slot & (CHUNK_SIZE - 1)]; }
  static std::optional<std::uint32_t> slot_or_none(std::uint32_t slot) {
    if (slot == EMPTY) return std::nullopt;
    return slot;
  }
  // Adds a pair the table does not hold, growing it first when full enough.
  void insert_locked(std::uint32_t hash, std::uint32_t slot);
  // Removes the pair of `slot`, whose id hashes to `hash`.
  void erase_locked(std::uint32_t hash, std::uint32_t slot) noexcept;
  void rehash_locked(std::size_t buckets);
  std::unique_ptr<Bucket[]> _table;
  std::size_t _buckets = 0;    // 0 before the first id
  std::uint32_t _ids = 0;      // pairs in the table: ids interned and not released
  std::uint32_t _count = 0;  // slot range
  // Fixed directory of name chunks: a chunk never moves once made, so
  // readers of existing names never race with the writer.
  std::unique_ptr<std::unique_ptr<Name[]>[]> _chunks;
  std::uint32_t _chunk_count = 0;
  // Writer-only bookkeeping, by slot.
  // Each slot's word: the count of its counted holders in the low
  // REFS_BITS, its SlotState above them. The count stays far below 2^30:
  // an id is held by each edge at it (twice by a self-loop), each
  // adjacency link end towards it and the graph's few dozen sets, and an
  // interner holds under 2^28 ids.
  std::vector<std::uint32_t> _slot_words;
  static constexpr std::uint32_t REFS_BITS = 30;
  static constexpr std::uint32_t REFS_MASK = (1U << REFS_BITS) - 1;
  static constexpr std::uint32_t slot_word(SlotState state) noexcept {
    return static_cast<std::uint32_t>(state) << REFS_BITS;
  }
  static constexpr SlotState state_of(std::uint32_t word) noexcept {
    return static_cast<SlotState>(word >> REFS_BITS);
  }
  // Slots whose count fell to zero (or interned and not yet held), for the
  // next reclaim. The queue grows with the slots queued between two
  // reclaims, and its room is given back after a large one. A slot whose
  // place in it could not be had keeps its QUEUED state alone: the next
  // reclaim then looks over every slot's state (_queue_lost).
  std::vector<std::uint32_t> _queued;
  static constexpr std::size_t QUEUE_ROOM_KEPT = 4096;
  bool _queue_lost = false;
  std::vector<Released> _released;     // released, maybe still pinned
  std::vector<std::uint32_t> _free;    // ready for reuse
  std::uint64_t _epoch = 1;
  std::map<std::uint64_t, std::uint32_t> _pins;  // epoch -> live pins

  friend class IdInternerTestPeer;
};

using IdInternerPtr = std::shared_ptr<IdInterner>;

// A set of ids over one interner. Iteration yields the id texts in slot
// order (views valid while the set lives). A set made with an interner is
// counted: it holds a reference to each member's slot, so an id it holds
// is never released. A copy is a snapshot: it pins the interner (its
// members keep their names until it is gone) and holds no references.
// Copies share the interner, which lives as long as any set over it.
// Thread-safety: none for the set itself; a copy handed to another thread
// may be read and dropped there while the graph goes on changing its own
// sets.
class IdSet {
 public:
  IdSet() = default;
  explicit IdSet(IdInternerPtr names) : _names(std::move(names)), _counted(true) {}
  IdSet(const IdSet& other);
  IdSet& operator=(const IdSet& other);
  IdSet(IdSet&& other) noexcept;
  IdSet& operator=(IdSet&& other) noexcept;
  ~IdSet();

  // ---- by id text ----
  // True when the id was added (it was not a member).
  bool insert(std::string_view id);
  // True when the id was a member.
  bool erase(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }

  // ---- by slot (the graph's own fast path) ----
  bool insert_slot(std::uint32_t slot);
  bool erase_slot(std::uint32_t slot);
  bool contains_slot(std::uint32_t slot) const;

  std::size_t size() const noexcept { return _count; }
  bool empty() const noexcept { return _count == 0; }
  // Empties the set (back to the sparse form).
  void clear() noexcept;
  // True for a set made with an interner (it holds its members' slots).
  bool counted() const noexcept { return _counted; }
  const IdInternerPtr& interner() const noexcept { return _names; }

  // Members as texts, in iteration order.
  std::vector<std::string> to_vector() const;
  std::unordered_set<std::string> to_unordered_set() const;
  // Calls fn(slot) for each member in slot order.
  template <class F>
  void for_each_slot(F&& fn) const {
    if (!_dense) {
      for (std::uint32_t slot : _data) fn(slot);
      return;
    }
    for (std::size_t w = 0; w < _data.size(); ++w) {
      std::uint32_t word = _data[w];
      while (word != 0) {
        const int bit = __builtin_ctz(word);
        fn(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(bit)));
        word &= word - 1;
      }
    }
  }

  // Calls fn(slot) for each member whose slot is `first` or above, in slot
  // order, until fn returns false: a walk that resumes where an earlier one
  // stopped without passing the members before it.
  template <class F>
  void for_each_slot_from(std::uint32_t first, F&& fn) const {
    if (!_dense) {
      for (auto it = std::lower_bound(_data.begin(), _data.end(), first); it != _data.end(); ++it) {
        if (!fn(*it)) return;
      }
      return;
    }
    for (std::size_t w = first / 32; w < _data.size(); ++w) {
      std::uint32_t word = _data[w];
      if (w == first / 32) word &= ~std::uint32_t{0} << (first % 32);
      while (word != 0) {
        const int bit = __builtin_ctz(word);
        if (!fn(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(bit)))) return;
        word &= word - 1;
      }
    }
  }

  // Same members (compared by slot; both sets must share one interner).
  bool operator==(const IdSet& other) const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IdText;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = IdText;
    iterator() = default;
    iterator(const IdSet* set, std::size_t pos) : _set(set), _pos(pos) { settle(); }
    reference operator*() const { return _set->_names->name(slot()); }
    std::uint32_t slot() const {
      return _set->_dense ? static_cast<std::uint32_t>(_pos) : _set->_data[_pos];
    }
    iterator& operator++() {
      ++_pos;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return _pos == other._pos; }

   private:
    void settle();  // moves a dense position onto the next member
    const IdSet* _set = nullptr;
    std::size_t _pos = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, end_pos()); }

 private:
  friend class iterator;
  std::size_t end_pos() const noexcept { return _dense ? _data.size() * 32 : _data.size(); }
  void maybe_densify(std::uint32_t slot);
  // Gives up what the set holds: references or its pin.
  void let_go() noexcept;
  void take_copy_of(const IdSet& other);

  IdInternerPtr _names;
  // Sparse: the member slots, ascending. Dense: bit i of word i/32 is slot i.
  std::vector<std::uint32_t> _data;
  std::uint32_t _count = 0;
  bool _dense = false;
  bool _counted = false;
  std::uint64_t _pin = 0;  // epoch of this copy's pin, 0 for none
};

}  // namespace vorna::core
