/*
 * Finds, files and erases (digest, holder) pairs by walking from a digest's home place to the
 * first empty one. The text overloads parse the hex once and hand over to the binary ones. Each
 * walk needs a table that is allocated and has an empty place, which insert ensures by growing
 * early and the readers by returning at size 0. A new entry takes a reference on its holder's slot
 * unless the caller defers it, and removing the entry gives one back.
 */
#include "vorna/core/fingerprint_map.h"

#include <algorithm>
#include <cstring>

namespace vorna::core {

namespace {

// Must be a power of two: capacities grow from it by doubling, and the index masks rely on that.
constexpr std::size_t LEAST_CAPACITY = 16;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether a table of `capacity` places may hold `count` entries: at most
// seven in eight places are taken.
bool fits(std::size_t count, std::size_t capacity) noexcept { return count <= capacity - capacity / 8; }

}  // namespace

std::optional<Fingerprint> Fingerprint::parse(std::string_view hex) noexcept {
  Fingerprint out;
  // Checked first, since the loop indexes all 32 characters.
  if (hex.size() != 2 * out.bytes.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "a3" the digits are 10 and 3, giving 10 * 16 + 3 = 163.
    out.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string Fingerprint::hex() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xF];
  }
  return out;
}

FingerprintMap::FingerprintMap(IdInternerPtr names) : _names(std::move(names)) {}

FingerprintMap::~FingerprintMap() { release_refs(); }

// Takes the low bits of the first eight bytes, four of them at capacity 16. An empty table would
// make the mask all ones, so callers rule that out.
std::size_t FingerprintMap::home(const Fingerprint& fingerprint) const noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, fingerprint.bytes.data(), sizeof word);
  return static_cast<std::size_t>(word) & (_entries.size() - 1);
}

// Ends only at a match or an empty place; a full table without the pair would loop forever.
std::size_t FingerprintMap::probe(const Fingerprint& fingerprint, std::uint32_t holder_slot) const noexcept {
  const std::size_t mask = _entries.size() - 1;
  std::size_t at = home(fingerprint);
  while (_entries[at].slot != EMPTY &&
         (_entries[at].slot != holder_slot || _entries[at].fingerprint != fingerprint)) {
    at = (at + 1) & mask;
  }
  return at;
}

std::pair<std::optional<Fingerprint>, bool> FingerprintMap::insert(std::string_view fingerprint,
                                                                   std::uint32_t holder_slot, bool take_ref) {
  const auto parsed = Fingerprint::parse(fingerprint);
  if (!parsed) return {std::nullopt, false};
  return insert(*parsed, holder_slot, take_ref);
}

std::pair<std::optional<Fingerprint>, bool> FingerprintMap::insert(const Fingerprint& fingerprint,
                                                                   std::uint32_t holder_slot, bool take_ref) {
  // At capacity 16 the limit is 16 - 2 = 14, so a fifteenth entry moves the table to 32.
  if (_entries.empty() || !fits(_size + 1, _entries.size())) {
    // A pair already filed returns before the growth, so repeats never enlarge the table.
    if (!_entries.empty() && _entries[probe(fingerprint, holder_slot)].slot != EMPTY) return {fingerprint, false};
    rehash(std::max(LEAST_CAPACITY, _entries.size() * 2));
  }
  Entry& entry = _entries[probe(fingerprint, holder_slot)];
  if (entry.slot != EMPTY) return {fingerprint, false};
  // Reached only for a new pair; a repeat must not take a second reference, as erase drops just
  // one.
  if (take_ref) _names->add_ref(holder_slot);
  entry.fingerprint = fingerprint;
  entry.slot = holder_slot;
  ++_size;
  return {fingerprint, true};
}

std::vector<std::uint32_t> FingerprintMap::holder_slots(const Fingerprint& fingerprint) const {
  std::vector<std::uint32_t> out;
  // Also covers the table without places, where the first access would be out of range.
  if (_size == 0) return out;
  const std::size_t mask = _entries.size() - 1;
  // Entries of other digests can lie in the same run, so a mismatch must not end the walk.
  for (std::size_t at = home(fingerprint); _entries[at].slot != EMPTY; at = (at + 1) & mask) {
    if (_entries[at].fingerprint == fingerprint) out.push_back(_entries[at].slot);
  }
  // The order within a run depends on filing and on earlier erasures.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> FingerprintMap::holders(std::string_view fingerprint) const {
  std::vector<std::string> out;
  const auto parsed = Fingerprint::parse(fingerprint);
  if (!parsed) return out;
  for (const std::uint32_t slot : holder_slots(*parsed)) out.push_back(_names->name(slot).str());
  return out;
}

bool FingerprintMap::contains(std::string_view fingerprint) const {
  const auto parsed = Fingerprint::parse(fingerprint);
  return parsed && contains(*parsed);
}

bool FingerprintMap::contains(const Fingerprint& fingerprint) const {
  if (_size == 0) return false;
  const std::size_t mask = _entries.size() - 1;
  for (std::size_t at = home(fingerprint); _entries[at].slot != EMPTY; at = (at + 1) & mask) {
    if (_entries[at].fingerprint == fingerprint) return true;
  }
  return false;
}

bool FingerprintMap::erase(std::string_view fingerprint, std::uint32_t holder_slot) {
  const auto parsed = Fingerprint::parse(fingerprint);
  return parsed && erase(*parsed, holder_slot);
}

bool FingerprintMap::erase(const Fingerprint& fingerprint, std::uint32_t holder_slot) {
  if (_size == 0) return false;
  const std::size_t mask = _entries.size() - 1;
  std::size_t hole = probe(fingerprint, holder_slot);
  if (_entries[hole].slot == EMPTY) return false;
  _entries[hole].slot = EMPTY;
  --_size;
  // Every entry after the hole in its run moves into it unless its home
  // lies between the hole and itself (it would then no longer be found).
  for (std::size_t at = (hole + 1) & mask; _entries[at].slot != EMPTY; at = (at + 1) & mask) {
    const std::size_t wanted = home(_entries[at].fingerprint);
    // Distances are taken modulo the capacity, so runs may wrap round the end. With the hole at 5
    // and an entry at 7, home 6 gives 1 < 2 and it stays; home 4 gives 3, so it moves to 5 and 7
    // becomes the hole.
    if (((at - wanted) & mask) < ((at - hole) & mask)) continue;
    _entries[hole] = _entries[at];
    _entries[at].slot = EMPTY;
    hole = at;
  }
  _names->drop_ref(holder_slot);
  return true;
}

std::vector<std::pair<std::string, std::string>> FingerprintMap::items() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(_size);
  for_each([&](const Fingerprint& fingerprint, std::uint32_t, std::string_view holder) {
    out.emplace_back(fingerprint.hex(), std::string(holder));
  });
  std::sort(out.begin(), out.end());
  return out;
}

void FingerprintMap::reserve(std::size_t count) {
  if (!_entries.empty() && fits(count, _entries.size())) return;
  // The table never shrinks here. For 100 entries 64 places allow only 56, so it doubles to 128,
  // which allows 112.
  std::size_t capacity = std::max(LEAST_CAPACITY, _entries.size());
  while (!fits(count, capacity)) capacity *= 2;
  rehash(capacity);
}

void FingerprintMap::rehash(std::size_t capacity) {
  // Allocated before the swap, so a failed allocation leaves the table as it was. References stay
  // untouched because the entries merely move.
  std::vector<Entry> old(capacity);
  old.swap(_entries);
  for (const Entry& entry : old) {
    if (entry.slot != EMPTY) _entries[probe(entry.fingerprint, entry.slot)] = entry;
  }
}

// Leaves the entries in place, so the caller must discard them afterwards or the references would
// be dropped twice.
void FingerprintMap::release_refs() noexcept {
  for (const Entry& entry : _entries) {
    if (entry.slot != EMPTY) _names->drop_ref(entry.slot);
  }
}

void FingerprintMap::clear() noexcept {
  release_refs();
  // Swapping with a fresh vector frees the memory, which the vector's own clear would keep.
  std::vector<Entry>().swap(_entries);
  _size = 0;
}

}  // namespace vorna::core
