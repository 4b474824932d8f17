#include "vorna/core/id_set.h"

#include <algorithm>
#include <bit>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "vorna/base/error.h"
#include "vorna/base/slices.h"

namespace vorna::core {

// ---- IdInterner -------------------------------------------------------------------------

IdInterner::IdInterner() : _chunks(std::make_unique<std::unique_ptr<Name[]>[]>(MAX_CHUNKS)) {}

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::size_t UUID_SIZE = 36;

bool is_dash_at(std::size_t at) noexcept { return at == 8 || at == 13 || at == 18 || at == 23; }

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: it would not be rebuilt as it came
}

// The 16 bytes of a UUID's lower-case text (8-4-4-4-12 hex digits), or
// false for any other text.
bool pack_uuid(std::string_view text, char* bytes) noexcept {
  if (text.size() != UUID_SIZE) return false;
  std::size_t out = 0;
  for (std::size_t at = 0; at < UUID_SIZE;) {
    if (is_dash_at(at)) {
      if (text[at] != '-') return false;
      ++at;
      continue;
    }
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes[out++] = static_cast<char>((high << 4) | low);
    at += 2;
  }
  return true;
}

}  // namespace

IdInterner::Key IdInterner::Name::key_of(std::string_view text) noexcept {
  Key key{};
  if (text.size() <= INLINE) {
    key.tag = static_cast<std::uint8_t>(text.size());
    std::memcpy(key.bytes, text.data(), text.size());
  } else if (pack_uuid(text, key.bytes)) {
    key.tag = PACKED;
  } else {
    key.tag = LONG;
    key.text = text;
  }
  return key;
}

IdText IdInterner::Name::unpacked() const noexcept {
  IdText out;
  char* text = out.rebuilt(UUID_SIZE);
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (is_dash_at(at)) text[at++] = '-';
    const auto byte = static_cast<unsigned char>(_bytes[i]);
    text[at++] = HEX[byte >> 4];
    text[at++] = HEX[byte & 0x0F];
  }
  return out;
}

void IdInterner::Name::assign(std::string_view text) {
  clear();
  if (text.size() <= INLINE) {
    std::memcpy(_bytes, text.data(), text.size());
    _tag = static_cast<std::uint8_t>(text.size());
    return;
  }
  if (pack_uuid(text, _bytes)) {
    _tag = PACKED;
    return;
  }
  auto owned = std::make_unique<char[]>(text.size());
  std::memcpy(owned.get(), text.data(), text.size());
  const char* held = owned.release();
  const std::size_t size = text.size();
  std::memcpy(_bytes, &held, sizeof held);
  std::memcpy(_bytes + sizeof held, &size, sizeof size);
  _tag = LONG;
}

void IdInterner::Name::clear() noexcept {
  if (_tag == LONG) {
    char* held = nullptr;
    std::memcpy(&held, _bytes, sizeof held);
    std::unique_ptr<char[]> owned(held);
  }
  _tag = 0;
}

IdInterner::~IdInterner() = default;

std::uint32_t IdInterner::hash_of(std::string_view id) noexcept {
  // Folds the library's 64-bit string hash so that both halves reach the
  // low bits the table indexes by.
  std::uint64_t h = std::hash<std::string_view>{}(id);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

std::size_t IdInterner::buckets_for(std::size_t ids) noexcept {
  // A bucket in each cache line's worth beside the count, at most.
  constexpr std::size_t LINE = 64 / sizeof(Bucket);
  const std::size_t buckets = std::max(MIN_BUCKETS, (ids * 10 + 6) / 7);
  return (buckets + LINE - 1) / LINE * LINE;
}

void IdInterner::insert_locked(std::uint32_t hash, std::uint32_t slot) {
  // At most four fifths full: a miss then walks a few buckets of one or
  // two cache lines.
  if (over_full(static_cast<std::size_t>(_ids) + 1, _buckets)) {
    rehash_locked(std::max(buckets_for(static_cast<std::size_t>(_ids) + 1), _buckets + _buckets / 2));
  }
  std::size_t i = home_of(hash, _buckets);
  while (_table[i].word != EMPTY) i = next_of(i, _buckets);
  _table[i] = bucket_of(hash, slot);
  ++_ids;
}

void IdInterner::erase_locked(std::uint32_t hash, std::uint32_t slot) noexcept {
  const std::size_t buckets = _buckets;
  std::size_t hole = home_of(hash, buckets);
  while (slot_in(_table[hole]) != slot) hole = next_of(hole, buckets);
  // Buckets from `from` on to `to`, round the end of the table.
  auto distance = [buckets](std::size_t from, std::size_t to) { return to >= from ? to - from : to + buckets - from; };
  // Backward shift: each later pair of the run that may sit in the hole
  // (its home bucket is not between the hole and itself) moves into it, so
  // every remaining pair stays reachable from its home without a gap.
  for (std::size_t next = next_of(hole, buckets); _table[next].word != EMPTY; next = next_of(next, buckets)) {
    const std::size_t home = home_of(hash_at(slot_in(_table[next])), buckets);
    if (distance(home, next) >= distance(hole, next)) {
      _table[hole] = _table[next];
      hole = next;
    }
  }
  _table[hole] = NO_BUCKET;
  --_ids;
}

void IdInterner::rehash_locked(std::size_t buckets) {
  // A table of millions of buckets is emptied on several threads: the
  // first touch of its pages takes long on one. Without threads to be had,
  // on this one.
  auto table = std::make_unique_for_overwrite<Bucket[]>(buckets);
  auto empty = [&table](std::size_t begin, std::size_t end) {
    std::fill(table.get() + begin, table.get() + end, NO_BUCKET);
  };
  try {
    run_in_slices(buckets, default_slice_workers(), std::size_t{1} << 18, "vorna-id-table", empty);
  } catch (const std::system_error&) {
    empty(0, buckets);
  }
  for (std::size_t j = 0; j < _buckets; ++j) {
    const Bucket b = _table[j];
    if (b.word == EMPTY) continue;
    std::size_t i = home_of(hash_at(slot_in(b)), buckets);
    while (table[i].word != EMPTY) i = next_of(i, buckets);
    table[i] = b;
  }
  _table = std::move(table);
  _buckets = buckets;
}

void IdInterner::reserve(std::size_t count) {
  std::unique_lock lock(_mutex);
  const std::size_t wanted = static_cast<std::size_t>(_ids) + count;
  // A table that would grow before `count` more ids are in is made for
  // them instead.
  if (_buckets == 0 || over_full(wanted, _buckets)) rehash_locked(std::max(buckets_for(wanted), _buckets));
  // Every chunk a new slot may land in (slots past the last ever handed
  // out; reused ones are in chunks made already).
  const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(_count) + count, std::size_t{MAX_SLOTS});
  const auto chunks = static_cast<std::uint32_t>((last + CHUNK_SIZE - 1) >> CHUNK_BITS);
  if (chunks > _chunk_count) {
    run_in_slices(chunks - _chunk_count, default_slice_workers(), 4, "vorna-id-chunks",
                  [this, from = _chunk_count](std::size_t begin, std::size_t end) {
                    for (std::size_t c = from + begin; c < from + end; ++c) {
                      if (!_chunks[c]) _chunks[c] = std::make_unique<Name[]>(CHUNK_SIZE);
                    }
                  });
    _chunk_count = chunks;
  }
  _slot_words.reserve(_slot_words.size() + count);
}

std::vector<std::uint32_t> IdInterner::intern_fresh(std::span<const std::string_view> ids,
                                                    std::span<const std::uint32_t> hashes, std::size_t workers) {
  if (ids.size() != hashes.size()) throw std::logic_error("intern_fresh: one hash per id");
  std::unique_lock lock(_mutex);
  if (_count != 0) throw std::logic_error("intern_fresh: the interner has handed out slots");
  const std::size_t n = ids.size();
  std::vector<std::uint32_t> slots(n);
  if (n == 0) return slots;
  if (n > MAX_SLOTS) throw Error("id interner is full");
  try {
    fill_fresh_locked(ids, hashes, workers, slots);
  } catch (...) {
    // Nothing was handed out yet: the interner goes back to empty.
    release_all_locked();
    throw;
  }
  return slots;
}

void IdInterner::fill_fresh_locked(std::span<const std::string_view> ids, std::span<const std::uint32_t> hashes,
                                   std::size_t workers, std::vector<std::uint32_t>& slots) {
  const std::size_t n = ids.size();
  if (_buckets == 0 || over_full(n, _buckets)) rehash_locked(std::max(buckets_for(n), _buckets));
  const std::size_t buckets = _buckets;

  // Until step 4 a bucket holds the place in `ids` of the id it files.
  // `first_of` notes a repeat's first listing.
  constexpr std::uint32_t FIRST = EMPTY;
  auto first_of = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  run_in_chunks(n, workers, std::size_t{1} << 16, "vorna-id-fill", [&](std::size_t begin, std::size_t end) {
    std::fill(first_of.get() + begin, first_of.get() + end, FIRST);
  });
  // Files ids[at] at the first empty bucket from its home, or notes the
  // listing it repeats; answers false, filing nothing, when the probe
  // reaches `until` first (never when `until` is _buckets and `wrap`).
  auto file = [&](std::uint32_t at, std::size_t until, bool wrap) {
    const std::uint32_t hash = hashes[at];
    std::size_t i = home_of(hash, buckets);
    for (;;) {
      Bucket& b = _table[i];
      if (b.word == EMPTY) {
        b = bucket_of(hash, at);
        return true;
      }
      if (files_hash(b, hash) && ids[slot_in(b)] == ids[at]) {
        first_of[at] = slot_in(b);
        return true;
      }
      if (++i == until && !wrap) return false;
      if (i == buckets) i = 0;
    }
  };

  // Step 1: the buckets are cut into runs, several for each thread, and the
  // ids sorted into the runs their home buckets lie in, each run's in list
  // order. The threads take the runs as they come free, each filling its
  // run's buckets with its run's ids in list order: a thread the machine
  // slows holds up one run, not a thread's share. An id whose probe would
  // run on into the next run is left for step 2. A repeat shares its first
  // listing's home and probe, so it meets that listing on the way, or is
  // left for step 2 after it.
  constexpr std::size_t RUNS_PER_THREAD = 4;
  std::size_t runs = 1;
  while (runs < workers * RUNS_PER_THREAD && runs * 2 * MIN_BUCKETS <= buckets) runs *= 2;
  // Run r holds the buckets from run_end(r - 1) to run_end(r): those whose
  // place times `runs` over `buckets` rounds down to r.
  auto run_end = [&](std::size_t run) { return ((run + 1) * buckets + runs - 1) / runs; };
  const RunSort by_run = sort_into_runs(n, runs, workers, "vorna-id-fill", [&](std::size_t at, auto&& add) {
    add(home_of(hashes[at], buckets) * runs / buckets);
  });
  std::vector<std::vector<std::uint32_t>> left(runs);
  run_in_chunks(runs, workers, 1, "vorna-id-fill", [&](std::size_t first, std::size_t last) {
    for (std::size_t run = first; run < last; ++run) {
      const std::size_t high = run_end(run);
      for (std::size_t i = by_run.begin[run]; i < by_run.begin[run + 1]; ++i) {
        const std::uint32_t at = by_run.items[i];
        if (!file(at, high, false)) left[run].push_back(at);
      }
    }
  });
  // Step 2: the ids left over, in list order, probing on past the runs
  // (the table is at most four fifths full, so each finds a bucket).
  std::vector<std::uint32_t> rest;
  for (const auto& run : left) rest.insert(rest.end(), run.begin(), run.end());
  std::sort(rest.begin(), rest.end());
  for (std::uint32_t at : rest) file(at, _buckets, true);

  // Step 3: the first listings take the slots in list order. Each slice of
  // the list counts its first listings, then numbers them on from where the
  // slices before it end; then each repeat takes its first listing's slot.
  // The slices are many more than the threads, which take them as they come
  // free.
  const std::size_t slices = std::max<std::size_t>(1, std::min(workers * 8, n >> 16));
  auto slice_begin = [&](std::size_t slice) { return n * slice / slices; };
  std::vector<std::size_t> numbered(slices + 1, 0);  // first listings before each slice
  run_in_chunks(slices, workers, 1, "vorna-id-fill", [&](std::size_t first, std::size_t last) {
    for (std::size_t slice = first; slice < last; ++slice) {
      std::size_t firsts = 0;
      for (std::size_t at = slice_begin(slice); at < slice_begin(slice + 1); ++at) firsts += first_of[at] == FIRST;
      numbered[slice + 1] = firsts;
    }
  });
  for (std::size_t slice = 0; slice < slices; ++slice) numbered[slice + 1] += numbered[slice];
  const auto count = static_cast<std::uint32_t>(numbered[slices]);
  // Each slot is queued at once, in slot order, as intern leaves them. For
  // a large list on several threads, the slots' words and the queue are
  // filled on threads of their own beside the rest of steps 3 and 4,
  // which touch none of them: faulting in their fresh pages takes as long
  // as one of the steps. On a way out the answers' destruction waits for
  // the threads.
  constexpr std::uint32_t FILLED_BESIDE_FROM = std::uint32_t{1} << 16;
  auto beside = [&](const char* name, auto& work) {
    if (workers > 1 && count >= FILLED_BESIDE_FROM) return run_beside(name, work);
    work();
    return std::future<void>{};
  };
  auto fill_words = [this, count] { _slot_words.assign(count, slot_word(SlotState::QUEUED)); };
  auto fill_queue = [this, count] {
    const std::size_t queued = _queued.size();
    _queued.resize(queued + count);
    std::iota(_queued.begin() + static_cast<std::ptrdiff_t>(queued), _queued.end(), std::uint32_t{0});
  };
  std::future<void> words_filled = beside("vorna-id-words", fill_words);
  std::future<void> queue_filled = beside("vorna-id-queue", fill_queue);
  auto listing = std::make_unique_for_overwrite<std::uint32_t[]>(count);  // by slot: the place of its id in `ids`
  run_in_chunks(slices, workers, 1, "vorna-id-fill", [&](std::size_t first, std::size_t last) {
    for (std::size_t slice = first; slice < last; ++slice) {
      auto slot = static_cast<std::uint32_t>(numbered[slice]);
      for (std::size_t at = slice_begin(slice); at < slice_begin(slice + 1); ++at) {
        if (first_of[at] != FIRST) continue;
        slots[at] = slot;
        listing[slot++] = static_cast<std::uint32_t>(at);
      }
    }
  });
  run_in_chunks(n, workers, std::size_t{1} << 16, "vorna-id-fill", [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) {
      if (first_of[at] != FIRST) slots[at] = slots[first_of[at]];
    }
  });
  // Step 4: the buckets get their slots, and the slots their names. A
  // chunk of names is made by the thread that fills it, while its pages are
  // still at hand (each chunk by one thread, so none is made twice); a
  // failure to make one leaves the chunks made so far to the release.
  run_in_chunks(_buckets, workers, std::size_t{1} << 16, "vorna-id-fill", [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Bucket b = _table[i];
      if (b.word != EMPTY) _table[i].word = (b.word & ~SLOT_MASK) | slots[slot_in(b)];
    }
  });
  const auto chunks = static_cast<std::uint32_t>((std::size_t{count} + CHUNK_SIZE - 1) >> CHUNK_BITS);
  _chunk_count = std::max(_chunk_count, chunks);
  run_in_chunks(chunks, workers, 1, "vorna-id-fill", [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      if (!_chunks[c]) _chunks[c] = std::make_unique<Name[]>(CHUNK_SIZE);
      Name* names = _chunks[c].get();
      const std::size_t end = std::min<std::size_t>(count, (c + 1) * CHUNK_SIZE);
      for (std::size_t slot = c * CHUNK_SIZE; slot < end; ++slot) {
        names[slot & (CHUNK_SIZE - 1)].assign(ids[listing[slot]]);
      }
    }
  });
  for (std::future<void>* filled : {&words_filled, &queue_filled}) {
    if (filled->valid()) filled->get();
  }
  _ids = count;
  _count = count;
}

std::uint32_t IdInterner::intern(std::string_view id) {
  const std::uint32_t hash = hash_of(id);
  // One probe under the exclusive lock: most ids the writer interns are
  // new, and a probe under a shared lock first would only be repeated.
  std::unique_lock lock(_mutex);
  return intern_locked(id, hash);
}

std::uint32_t IdInterner::intern_locked(std::string_view id, std::uint32_t hash) {
  if (const std::uint32_t found = find_locked(id, hash); found != EMPTY) return found;
  if (_free.empty()) promote_released_locked();
  std::uint32_t slot;
  if (!_free.empty()) {
    slot = _free.back();
    _free.pop_back();
  } else {
    slot = _count;
    if (slot >= MAX_SLOTS) throw Error("id interner is full");
    const std::uint32_t chunk = slot >> CHUNK_BITS;
    if (!_chunks[chunk]) {
      _chunks[chunk] = std::make_unique<Name[]>(CHUNK_SIZE);
      _chunk_count = std::max(_chunk_count, chunk + 1);
    }
    _slot_words.push_back(slot_word(SlotState::FREE));
    ++_count;
  }
  _chunks[slot >> CHUNK_BITS][slot & (CHUNK_SIZE - 1)].assign(id);
  insert_locked(hash, slot);
  // Queued at once: an id interned but never made a member of a counted
  // set is released by the next reclaim.
  _slot_words[slot] = slot_word(SlotState::QUEUED);
  enqueue(slot);
  return slot;
}

void IdInterner::enqueue(std::uint32_t slot) noexcept {
  try {
    _queued.push_back(slot);
  } catch (const std::bad_alloc&) {
    _queue_lost = true;
  }
}

std::optional<std::uint32_t> IdInterner::find(std::string_view id) const {
  return find(id, [](std::uint32_t) {});
}

std::uint32_t IdInterner::size() const {
  std::shared_lock lock(_mutex);
  return _count;
}

std::uint32_t IdInterner::live() const {
  std::shared_lock lock(_mutex);
  return _ids;
}

void IdInterner::add_ref(std::uint32_t slot) { ++_slot_words[slot]; }

void IdInterner::add_refs_in(std::span<const std::uint32_t> slots, std::uint32_t lo, std::uint32_t hi) {
  for (std::uint32_t slot : slots) {
    if (slot >= lo && slot < hi) ++_slot_words[slot];
  }
}

void IdInterner::drop_ref(std::uint32_t slot) {
  if (--_slot_words[slot] != slot_word(SlotState::LIVE)) return;  // still held, or not live
  _slot_words[slot] = slot_word(SlotState::QUEUED);
  enqueue(slot);
}

std::size_t IdInterner::reclaim() {
  if (_queued.empty() && _released.empty() && !_queue_lost) return 0;
  std::unique_lock lock(_mutex);
  std::size_t released = 0;
  auto settle = [&](std::uint32_t slot) {
    const std::uint32_t word = _slot_words[slot];
    if (state_of(word) != SlotState::QUEUED) return;  // queued twice, already settled
    if (word != slot_word(SlotState::QUEUED)) {  // held again
      _slot_words[slot] = (word & REFS_MASK) | slot_word(SlotState::LIVE);
      return;
    }
    const IdText text = name(slot);
    erase_locked(hash_of(text), slot);
    _slot_words[slot] = slot_word(SlotState::FREE);
    _released.push_back({slot, _epoch});
    ++released;
  };
  for (std::uint32_t slot : _queued) settle(slot);
  if (_queue_lost) {
    for (std::uint32_t slot = 0; slot < _count; ++slot) settle(slot);
    _queue_lost = false;
  }
  _queued.clear();
  // A boot queues every slot it interns at once; that room is not kept.
  if (_queued.capacity() > QUEUE_ROOM_KEPT) std::vector<std::uint32_t>().swap(_queued);
  if (released != 0) ++_epoch;
  if (_ids == 0 && _pins.empty()) {
    release_all_locked();
  } else {
    promote_released_locked();
  }
  return released;
}

void IdInterner::promote_released_locked() {
  const std::uint64_t oldest_pin = _pins.empty() ? UINT64_MAX : _pins.begin()->first;
  auto keep = std::partition(_released.begin(), _released.end(),
                             [&](const Released& r) { return r.epoch >= oldest_pin; });
  for (auto it = keep; it != _released.end(); ++it) {
    // No holder can read this name any more.
    _chunks[it->slot >> CHUNK_BITS][it->slot & (CHUNK_SIZE - 1)].clear();
    _free.push_back(it->slot);
  }
  _released.erase(keep, _released.end());
}

void IdInterner::release_all_locked() {
  _table.reset();
  _buckets = 0;
  _ids = 0;
  for (std::uint32_t chunk = 0; chunk < _chunk_count; ++chunk) _chunks[chunk].reset();
  _chunk_count = 0;
  _count = 0;
  _slot_words = {};
  _queued = {};
  _queue_lost = false;
  _released = {};
  _free = {};
}

std::uint64_t IdInterner::pin() {
  std::unique_lock lock(_mutex);
  ++_pins[_epoch];
  return _epoch;
}

void IdInterner::pin_at(std::uint64_t epoch) {
  std::unique_lock lock(_mutex);
  ++_pins[epoch];
}

void IdInterner::unpin(std::uint64_t epoch) {
  std::unique_lock lock(_mutex);
  auto it = _pins.find(epoch);
  if (it == _pins.end()) return;
  if (--it->second == 0) _pins.erase(it);
}

// ---- IdSet -------------------------------------------------------------------------------

IdSet::IdSet(const IdSet& other) { take_copy_of(other); }

IdSet& IdSet::operator=(const IdSet& other) {
  if (this != &other) *this = IdSet(other);
  return *this;
}

IdSet::IdSet(IdSet&& other) noexcept
    : _names(other._names),
      _data(std::move(other._data)),
      _count(other._count),
      _dense(other._dense),
      _counted(other._counted),
      _pin(other._pin) {
  other._data.clear();
  other._count = 0;
  other._dense = false;
  other._pin = 0;
}

IdSet& IdSet::operator=(IdSet&& other) noexcept {
  if (this == &other) return *this;
  let_go();
  _names = other._names;
  _data = std::move(other._data);
  _count = other._count;
  _dense = other._dense;
  _counted = other._counted;
  _pin = other._pin;
  other._data.clear();
  other._count = 0;
  other._dense = false;
  other._pin = 0;
  return *this;
}

IdSet::~IdSet() { let_go(); }

void IdSet::let_go() noexcept {
  if (_counted && _names && _count != 0) for_each_slot([&](std::uint32_t slot) { _names->drop_ref(slot); });
  if (_pin != 0) {
    _names->unpin(_pin);
    _pin = 0;
  }
}

void IdSet::take_copy_of(const IdSet& other) {
  _names = other._names;
  _data = other._data;
  _count = other._count;
  _dense = other._dense;
  _counted = false;
  if (!_names) return;
  if (other._pin != 0) {
    _names->pin_at(other._pin);
    _pin = other._pin;
  } else {
    _pin = _names->pin();
  }
}

bool IdSet::insert(std::string_view id) { return insert_slot(_names->intern(id)); }

bool IdSet::erase(std::string_view id) {
  if (_count == 0) return false;
  auto slot = _names->find(id);
  return slot && erase_slot(*slot);
}

bool IdSet::contains(std::string_view id) const {
  if (_count == 0 || !_names) return false;
  auto slot = _names->find(id);
  return slot && contains_slot(*slot);
}

bool IdSet::insert_slot(std::uint32_t slot) {
  if (_dense) {
    const std::size_t word = slot / 32;
    if (word >= _data.size()) _data.resize(std::max(word + 1, _data.size() + _data.size() / 2), 0);
    const std::uint32_t bit = 1U << (slot % 32);
    if (_data[word] & bit) return false;
    _data[word] |= bit;
    ++_count;
    if (_counted) _names->add_ref(slot);
    return true;
  }
  auto pos = std::lower_bound(_data.begin(), _data.end(), slot);
  if (pos != _data.end() && *pos == slot) return false;
  _data.insert(pos, slot);
  ++_count;
  if (_counted) _names->add_ref(slot);
  maybe_densify(slot);
  return true;
}

bool IdSet::erase_slot(std::uint32_t slot) {
  if (_dense) {
    const std::size_t word = slot / 32;
    if (word >= _data.size()) return false;
    const std::uint32_t bit = 1U << (slot % 32);
    if (!(_data[word] & bit)) return false;
    _data[word] &= ~bit;
    --_count;
    if (_counted) _names->drop_ref(slot);
    return true;
  }
  auto pos = std::lower_bound(_data.begin(), _data.end(), slot);
  if (pos == _data.end() || *pos != slot) return false;
  _data.erase(pos);
  --_count;
  if (_counted) _names->drop_ref(slot);
  return true;
}

bool IdSet::contains_slot(std::uint32_t slot) const {
  if (_dense) {
    const std::size_t word = slot / 32;
    return word < _data.size() && (_data[word] & (1U << (slot % 32))) != 0;
  }
  return std::binary_search(_data.begin(), _data.end(), slot);
}

void IdSet::clear() noexcept {
  if (_counted && _names && _count != 0) for_each_slot([&](std::uint32_t slot) { _names->drop_ref(slot); });
  _data.clear();
  _data.shrink_to_fit();
  _count = 0;
  _dense = false;
}

// A sorted vector costs 32 bits per member and a bitset one bit per slot up
// to the highest member: switch once the bitset is the smaller of the two.
// Small sets stay sparse (a bucket of a few ids high in the slot range must
// not cost a bitset of the whole range).
void IdSet::maybe_densify(std::uint32_t slot) {
  if (_count < 64) return;
  const std::size_t highest = std::max<std::size_t>(slot, _data.back());
  if (static_cast<std::size_t>(_count) * 32 < highest + 1) return;
  std::vector<std::uint32_t> bits(highest / 32 + 1, 0);
  for (std::uint32_t member : _data) bits[member / 32] |= 1U << (member % 32);
  _data = std::move(bits);
  _dense = true;
}

std::vector<std::string> IdSet::to_vector() const {
  std::vector<std::string> out;
  out.reserve(_count);
  for_each_slot([&](std::uint32_t slot) { out.emplace_back(_names->name(slot)); });
  return out;
}

std::unordered_set<std::string> IdSet::to_unordered_set() const {
  std::unordered_set<std::string> out;
  out.reserve(_count);
  for_each_slot([&](std::uint32_t slot) { out.emplace(_names->name(slot)); });
  return out;
}

bool IdSet::operator==(const IdSet& other) const {
  if (_count != other._count) return false;
  bool same = true;
  for_each_slot([&](std::uint32_t slot) {
    if (same && !other.contains_slot(slot)) same = false;
  });
  return same;
}

void IdSet::iterator::settle() {
  if (!_set->_dense) return;
  const auto& data = _set->_data;
  const std::size_t end = data.size() * 32;
  while (_pos < end) {
    const std::uint32_t word = data[_pos / 32] >> (_pos % 32);
    if (word != 0) {
      _pos += static_cast<std::size_t>(__builtin_ctz(word));
      return;
    }
    _pos = (_pos / 32 + 1) * 32;
  }
  _pos = end;
}

}  // namespace vorna::core
