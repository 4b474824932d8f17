/*
 * Hashes an id's text to a 16-byte print and keeps prints in one table of a power-of-two size,
 * searched slot by slot from the place the low half picks. Inserting grows the table before it
 * searches, so an empty slot is left to end every search. Nothing is ever taken out, which is why
 * a search may stop at the first empty slot.
 */
#include "vorna/base/id_print_set.h"

#include <cstring>

#include <openssl/evp.h>

#include "vorna/base/error.h"

namespace vorna {

namespace {

// All zero marks an empty slot: a print of that value is moved aside.
constexpr IdPrint kEmpty{};

// Puts `print` in `slots` unless it is there; whether it was new.
bool place(std::vector<IdPrint>& slots, const IdPrint& print) {
  // Stands for a modulo only while the size is a power of two: with 1024 slots, a low half of 1025
  // starts at slot 1.
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = print.low & mask;; at = (at + 1) & mask) {
    if (slots[at] == print) return false;
    if (slots[at] == kEmpty) {
      slots[at] = print;
      return true;
    }
  }
}

}  // namespace

IdPrint id_print(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16) {
    throw Error("could not hash an id");
  }
  IdPrint print;
  std::memcpy(&print.high, digest, 8);
  std::memcpy(&print.low, digest + 8, 8);
  if (print == kEmpty) print.low = 1;
  return print;
}

IdPrintSet::IdPrintSet(std::uint64_t expected) {
  constexpr std::size_t kMostPresized = std::size_t{1} << 22;
  std::size_t slots = 1024;
  while (slots < 2 * expected && slots < kMostPresized) slots *= 2;
  _slots.assign(slots, kEmpty);
}

bool IdPrintSet::insert(const IdPrint& print) {
  // Tested before the print is known to be new, so a repeat can grow the table too.
  if (2 * (_size + 1) > _slots.size()) grow();
  const bool added = place(_slots, print);
  if (added) ++_size;
  return added;
}

bool IdPrintSet::contains(const IdPrint& print) const {
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t at = print.low & mask;; at = (at + 1) & mask) {
    if (_slots[at] == print) return true;
    if (_slots[at] == kEmpty) return false;
  }
}

void IdPrintSet::grow() {
  std::vector<IdPrint> bigger(_slots.size() * 2, kEmpty);
  for (const IdPrint& print : _slots) {
    if (!(print == kEmpty)) place(bigger, print);
  }
  _slots = std::move(bigger);
}

}  // namespace vorna
