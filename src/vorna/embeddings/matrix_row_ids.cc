#include "vorna/embeddings/matrix_row_ids.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vorna::embeddings {

namespace {

// Rows and slots are numbered in 32 bits.
constexpr std::size_t MOST_ROWS = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr std::size_t FEWEST_SLOTS = 8;

}  // namespace

MatrixRowIds::MatrixRowIds(MatrixRowIds&& other) noexcept
    : _ids(std::move(other._ids)),
      _holds_empty(std::move(other._holds_empty)),
      _index(std::move(other._index)),
      _filed(std::exchange(other._filed, 0)) {
  other._ids.clear();
  other._holds_empty.clear();
  other._index.clear();
}

MatrixRowIds& MatrixRowIds::operator=(MatrixRowIds&& other) noexcept {
  if (this == &other) return *this;
  _ids = std::move(other._ids);
  _holds_empty = std::move(other._holds_empty);
  _index = std::move(other._index);
  _filed = std::exchange(other._filed, 0);
  other._ids.clear();
  other._holds_empty.clear();
  other._index.clear();
  return *this;
}

std::uint32_t MatrixRowIds::tag_of(std::string_view id) noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::hash<std::string_view>{}(id)) >> 32);
}

std::size_t MatrixRowIds::slots_for(std::size_t ids) {
  // At most three quarters full.
  const std::size_t slots = std::max(FEWEST_SLOTS, ids + ids / 3 + 1);
  if (slots > MOST_ROWS) throw std::length_error("too many ids for the matrix's row index");
  return slots;
}

void MatrixRowIds::resize_rows(std::size_t rows) {
  if (rows > MOST_ROWS) throw std::length_error("too many rows for the matrix's row index");
  // The strings move (their texts stay where a short one keeps it inline,
  // but the table moves), so no id_at pointer outlives a resize.
  _ids.resize(rows);
  _holds_empty.resize(rows, 0);
}

void MatrixRowIds::reserve(std::size_t ids) {
  if (slots_for(ids) > _index.size()) rehash(slots_for(ids));
}

std::size_t MatrixRowIds::probe(std::string_view id, std::uint32_t tag) const noexcept {
  const std::size_t slots = _index.size();
  std::size_t at = home(tag, slots);
  for (;;) {
    const std::uint64_t slot = _index[at];
    if (slot == 0) return at;
    if (tag_of(slot) == tag && _ids[row_of(slot)] == id) return at;
    if (++at == slots) at = 0;
  }
}

std::optional<std::size_t> MatrixRowIds::find(std::string_view id) const noexcept {
  if (_filed == 0) return std::nullopt;
  const std::uint64_t slot = _index[probe(id, tag_of(id))];
  if (slot == 0) return std::nullopt;
  return row_of(slot);
}

void MatrixRowIds::rehash(std::size_t slots) {
  std::vector<std::uint64_t> index(slots, 0);
  for (const std::uint64_t slot : _index) {
    if (slot == 0) continue;
    std::size_t at = home(tag_of(slot), slots);
    while (index[at] != 0) {
      if (++at == slots) at = 0;
    }
    index[at] = slot;
  }
  _index = std::move(index);
}

bool MatrixRowIds::insert(std::string_view id, std::size_t row) { return insert_owned(std::string(id), row); }

bool MatrixRowIds::insert_owned(std::string&& id, std::size_t row) {
  if (row >= _ids.size()) throw std::out_of_range("the matrix's row index has no such row");
  const std::uint32_t tag = tag_of(id);
  if (_filed > 0 && _index[probe(id, tag)] != 0) return false;
  // What may fail (the index's room) comes first.
  if (slots_for(_filed + 1) > _index.size()) rehash(std::max(slots_for(_filed + 1), _index.size() * 2));
  _index[probe(id, tag)] = (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint64_t>(row + 1);
  ++_filed;
  if (id.empty()) _holds_empty[row] = 1;
  _ids[row] = std::move(id);
  return true;
}

std::optional<std::size_t> MatrixRowIds::unlink(std::string_view id) noexcept {
  if (_filed == 0) return std::nullopt;
  const std::size_t slots = _index.size();
  std::size_t hole = probe(id, tag_of(id));
  if (_index[hole] == 0) return std::nullopt;
  const std::size_t row = row_of(_index[hole]);
  // Closes the hole: a later entry of the run moves into it unless it
  // would then sit before its home slot.
  std::size_t at = hole;
  for (;;) {
    if (++at == slots) at = 0;
    const std::uint64_t slot = _index[at];
    if (slot == 0) break;
    const std::size_t want = home(tag_of(slot), slots);
    // Whether `want` lies cyclically in (hole, at]: then the entry stays.
    const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
    if (stays) continue;
    _index[hole] = slot;
    hole = at;
  }
  _index[hole] = 0;
  --_filed;
  return row;
}

void MatrixRowIds::release(std::size_t row) noexcept {
  if (row >= _ids.size()) return;
  _holds_empty[row] = 0;
  // The room of a long id goes with it.
  std::string().swap(_ids[row]);
}

void MatrixRowIds::clear() noexcept {
  std::vector<std::string>().swap(_ids);
  std::vector<std::uint8_t>().swap(_holds_empty);
  std::vector<std::uint64_t>().swap(_index);
  _filed = 0;
}

}  // namespace vorna::embeddings
