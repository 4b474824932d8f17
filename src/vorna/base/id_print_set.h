#pragma once

// A set of ids kept as 16-byte prints (the first half of the SHA-256 of
// each id's text), for the commands that must tell whether an id of a
// large export was met without holding every id as text: at a million
// ids a table of 32 MiB instead of some hundred. Two ids share a print
// with a chance of about n^2 / 2^129 over n ids.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorna {

struct IdPrint {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const IdPrint&) const = default;
};

// The print of `text`. Throws Error when the hash cannot be taken.
IdPrint id_print(std::string_view text);

// The prints in an open-addressed table kept at most half full. Owned by
// one caller; const members may be called from several threads at once.
class IdPrintSet {
 public:
  // Sized for `expected` ids up front (up to a table of 64 MiB), so that a
  // table of a million is not copied as it fills; it grows past that as
  // needed.
  explicit IdPrintSet(std::uint64_t expected = 0);

  // Whether `print` was new.
  bool insert(const IdPrint& print);
  bool contains(const IdPrint& print) const;
  std::size_t size() const noexcept { return _size; }

 private:
  void grow();

  std::vector<IdPrint> _slots;
  std::size_t _size = 0;
};

}  // namespace vorna
