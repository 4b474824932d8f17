#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::embeddings {

// The node ids of an embedding matrix's rows: the id of each row, kept by
// row number, and an index from id to row. The index is one flat table of
// 8 bytes a slot (a part of the id's hash and the row), filled to at most
// three quarters, probed linearly and closed up on removal (no
// tombstones), so an id costs its text in the row table and about 12
// bytes more, where a node-based hash map spends some 70.
//
// A row may hold an id the index no longer files (`unlink`): the row keeps
// naming its node until `release`, while readers still read the row.
//
// Thread-safety: none of its own; the matrix's locks order the calls.
// Writing one row's id (insert, release) while other threads read other
// rows (id_at, holds) is safe; so is the index read on several threads at
// once while nothing changes it.
class MatrixRowIds {
 public:
  MatrixRowIds() = default;
  MatrixRowIds(MatrixRowIds&& other) noexcept;
  MatrixRowIds& operator=(MatrixRowIds&& other) noexcept;
  MatrixRowIds(const MatrixRowIds&) = delete;
  MatrixRowIds& operator=(const MatrixRowIds&) = delete;

  // The row table's length: rows 0 .. rows()-1 may hold ids.
  std::size_t rows() const noexcept { return _ids.size(); }
  // Makes the row table `rows` long; the ids of the rows kept stay. Rows
  // past the new length must hold none.
  void resize_rows(std::size_t rows);
  // Makes room in the index for `ids` ids, so that filing that many takes
  // no allocation of the index.
  void reserve(std::size_t ids);

  // The ids the index files.
  std::size_t size() const noexcept { return _filed; }
  // The row the index files `id` at.
  std::optional<std::size_t> find(std::string_view id) const noexcept;
  // Files `id` at `row` (below rows(), holding no id). False, and nothing
  // changes, when the id is filed already; a failure to allocate changes
  // nothing either.
  bool insert(std::string_view id, std::size_t row);
  // The same, taking the text of `id` (left as it was when it is not filed).
  bool insert_owned(std::string&& id, std::size_t row);
  // Takes `id` out of the index; its row still holds it (until release).
  // The row, or nothing when the id was not filed.
  std::optional<std::size_t> unlink(std::string_view id) noexcept;
  // The row holds no id any more (its id must not be filed).
  void release(std::size_t row) noexcept;

  // Whether the row holds an id (filed or unlinked).
  bool holds(std::size_t row) const noexcept {
    return !_ids[row].empty() || _holds_empty[row] != 0;
  }
  // The id the row holds, or null for a row that holds none (or past
  // rows()). Stays in place until the row is released or the table resized.
  const std::string* id_at(std::size_t row) const noexcept {
    return row < _ids.size() && holds(row) ? &_ids[row] : nullptr;
  }

  // Calls fn(id, row) for every filed id, in no set order.
  template <class Fn>
  void for_each_filed(Fn&& fn) const {
    for (const std::uint64_t slot : _index) {
      if (slot != 0) fn(std::string_view(_ids[row_of(slot)]), row_of(slot));
    }
  }

  // Forgets every id and gives the room back.
  void clear() noexcept;

 private:
  // A slot: the hash's high 32 bits above row + 1; 0 is an empty slot.
  static std::size_t row_of(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot) - 1; }
  static std::uint32_t tag_of(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot >> 32); }
  static std::uint32_t tag_of(std::string_view id) noexcept;
  // The slot a tag probes first, in a table of `slots` slots.
  static std::size_t home(std::uint32_t tag, std::size_t slots) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(tag) * slots) >> 32);
  }
  // The slot filing `id` (tagged `tag`), or the empty slot that ends its probe.
  std::size_t probe(std::string_view id, std::uint32_t tag) const noexcept;
  // An index of at least `slots` slots with every filed id in it.
  void rehash(std::size_t slots);
  // Slots an index for `ids` ids takes.
  static std::size_t slots_for(std::size_t ids);

  std::vector<std::string> _ids;      // by row; empty for a row that holds none
  // By row: whether an empty text is the empty id (one byte a row, so that
  // rows are written and read apart).
  std::vector<std::uint8_t> _holds_empty;
  std::vector<std::uint64_t> _index;  // empty before the first id
  std::size_t _filed = 0;
};

}  // namespace vorna::embeddings
