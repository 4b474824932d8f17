#pragma once

// The memory graph's content fingerprints: which nodes hold each content
// digest, in a flat table of 20 bytes an entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/core/id_set.h"

namespace vorna::core {

// A content fingerprint (an MD5 digest) in its 16 bytes; its text is the
// digest's 32 lowercase hex digits.
struct Fingerprint {
  std::array<std::uint8_t, 16> bytes{};

  // The fingerprint whose text is `hex`; nothing for any other text (not
  // 32 hex digits, or an upper-case one: a fingerprint's text is the
  // lower-case form alone).
  static std::optional<Fingerprint> parse(std::string_view hex) noexcept;
  std::string hex() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Content fingerprint -> the nodes that hold it, by each node's slot in the
// graph's node interner: one entry per (fingerprint, holder) pair, so that
// every node holding a content is found by it, whichever node was filed
// first. Every entry holds a reference to its holder's slot (see
// IdInterner), so the holder's id stays what it was while the entry lives,
// whether or not the node is still in the graph; the reference goes with
// the entry (erase, clear, destruction).
//
// An open-addressed table of digest and slot, probed linearly, with room
// for an eighth more than it holds at most; the entries of one fingerprint
// share its home place, so they lie in one run after it. An erase moves
// the entries after it back, so no tombstones build up. Fingerprints are
// digests, so their first bytes place them.
// Owned by the graph. Thread-safety: none; the graph's owner serialises
// every call.
class FingerprintMap {
 public:
  explicit FingerprintMap(IdInternerPtr names);
  ~FingerprintMap();
  FingerprintMap(const FingerprintMap&) = delete;
  FingerprintMap& operator=(const FingerprintMap&) = delete;

  // The number of (fingerprint, holder) entries.
  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }

  // Files the node of `holder_slot` as a holder of `fingerprint` unless it
  // is filed as one already; the fingerprint, and whether the entry is new.
  // A text that is no fingerprint (see Fingerprint::parse) is never filed.
  // With `take_ref` false the caller takes the entry's reference later with
  // take_ref(holder_slot), before anything else uses the map or the
  // interner (for a writer that files while another thread adds references
  // to the same slots).
  std::pair<std::optional<Fingerprint>, bool> insert(std::string_view fingerprint, std::uint32_t holder_slot,
                                                     bool take_ref = true);
  std::pair<std::optional<Fingerprint>, bool> insert(const Fingerprint& fingerprint, std::uint32_t holder_slot,
                                                     bool take_ref = true);
  // The reference of an entry filed with take_ref false.
  void take_ref(std::uint32_t holder_slot) { _names->add_ref(holder_slot); }

  // The slots of the nodes filed as holding the fingerprint, ascending;
  // empty when none is.
  std::vector<std::uint32_t> holder_slots(const Fingerprint& fingerprint) const;
  // Their ids, in the same order.
  std::vector<std::string> holders(std::string_view fingerprint) const;
  bool contains(std::string_view fingerprint) const;
  bool contains(const Fingerprint& fingerprint) const;
  // Erases the entry of the node of `holder_slot` under the fingerprint;
  // whether there was one. The fingerprint's other holders stay.
  bool erase(std::string_view fingerprint, std::uint32_t holder_slot);
  bool erase(const Fingerprint& fingerprint, std::uint32_t holder_slot);

  // Room for `count` entries in all without growing.
  void reserve(std::size_t count);
  void clear() noexcept;

  // Every entry's fingerprint text and holder id, sorted.
  std::vector<std::pair<std::string, std::string>> items() const;
  // Calls fn(fingerprint, holder_slot, holder_id) for every entry, in no
  // set order. The map must not change during the walk.
  template <class F>
  void for_each(F&& fn) const {
    for (const Entry& entry : _entries) {
      if (entry.slot == EMPTY) continue;
      const IdText holder = _names->name(entry.slot);
      fn(entry.fingerprint, entry.slot, holder.view());
    }
  }

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFU;
  struct Entry {
    Fingerprint fingerprint;
    std::uint32_t slot = EMPTY;
  };
  static_assert(sizeof(Entry) == 20);

  std::size_t home(const Fingerprint& fingerprint) const noexcept;
  // The index of the entry of (fingerprint, holder_slot), or of the empty
  // place that ends the fingerprint's run (where such an entry would go).
  std::size_t probe(const Fingerprint& fingerprint, std::uint32_t holder_slot) const noexcept;
  void rehash(std::size_t capacity);
  void release_refs() noexcept;

  IdInternerPtr _names;
  std::vector<Entry> _entries;  // a power of two in size, or empty
  std::size_t _size = 0;
};

}  // namespace vorna::core
