#include "vorna/storage/boot_stubs.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vorna/base/enum_map.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph_stub_table.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

// Where each stub column sits in the select list (SQLiteBackend::_STUB_COLUMNS).
enum Column : int {
  ID,
  CONTENT,
  MEMORY_KIND,
  EPISTEMIC_CLASSIFICATION,
  STATE,
  CREATED_AT,
  ACCESSIBILITY,
  SALIENCE_SCORE,
  CLUSTER_ID,
  IS_GATEWAY,
  LAST_ACCESSED,
  ACCESS_COUNT,
  SUPERSEDED_BY,
  SUPERSEDES,
  SIGNIFICANT,
  DECAY_RESISTANCE,
  HAS_SPEC,
  SENSITIVITY,
  CONSOLIDATED_AT,
  COLUMN_COUNT,
};

static_assert(COLUMN_COUNT == std::tuple_size_v<std::remove_cv_t<decltype(SQLiteBackend::_STUB_COLUMNS)>>);

// The value kinds the fast path reads per column; any other sends the row
// to the stub map.
enum class Kind { ID, TEXT, NUMBER, INTEGER, FLAG };

constexpr std::array<Kind, COLUMN_COUNT> KINDS = {
    Kind::ID,     Kind::TEXT,    Kind::TEXT,    Kind::TEXT,    Kind::TEXT,    Kind::TEXT,   Kind::NUMBER,
    Kind::NUMBER, Kind::TEXT,    Kind::FLAG,    Kind::TEXT,    Kind::INTEGER, Kind::TEXT,   Kind::TEXT,
    Kind::FLAG,   Kind::NUMBER,  Kind::FLAG,    Kind::TEXT,    Kind::TEXT,
};

bool kind_fits(Kind kind, int type) {
  switch (kind) {
    case Kind::ID:
      return type == SQLITE_TEXT;
    case Kind::TEXT:
      return type == SQLITE_TEXT || type == SQLITE_NULL;
    case Kind::INTEGER:
      return type == SQLITE_INTEGER || type == SQLITE_NULL;
    case Kind::NUMBER:
    case Kind::FLAG:
      return type == SQLITE_INTEGER || type == SQLITE_FLOAT || type == SQLITE_NULL;
  }
  return false;
}

// A row's typed columns; text views live until the statement steps on.
class Row {
 public:
  Row(sqlite3_stmt* stmt, const std::array<int, COLUMN_COUNT>& types) : _stmt(stmt), _types(types) {}

  bool null(Column c) const { return _types[c] == SQLITE_NULL; }
  std::string_view text(Column c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, c));
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, c)));
  }
  std::optional<std::string> optional_text(Column c) const {
    if (null(c)) return std::nullopt;
    return std::string(text(c));
  }
  // A number column as read_double reads the number, or `fallback` for NULL.
  double number(Column c, double fallback) const {
    if (_types[c] == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(_stmt, c));
    if (_types[c] == SQLITE_FLOAT) return sqlite3_column_double(_stmt, c);
    return fallback;
  }
  // Python's truth value of the column's number; NULL is false.
  bool flag(Column c) const { return number(c, 0.0) != 0.0; }
  // An ISO time column; nothing for NULL or text that is not a time.
  std::optional<Timestamp> time(Column c) const {
    if (null(c)) return std::nullopt;
    return vorna::parse_iso(text(c));
  }
  // A value text or member name of E; `fallback` for NULL, the empty text
  // and any other text.
  template <class E>
  E member(Column c, E fallback) const {
    if (null(c)) return fallback;
    const std::string_view value = text(c);
    if (value.empty()) return fallback;
    if (auto m = vorna::parse<E>(value)) return *m;
    if (auto m = vorna::parse_name<E>(value)) return *m;
    return fallback;
  }

 private:
  sqlite3_stmt* _stmt;
  const std::array<int, COLUMN_COUNT>& _types;
};

// Python's truth value of a map value.
bool truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A column value as a stub map holds it: exactly as stored.
Json sql_to_json(const SqlValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, SqlBlob>) {
          return v.bytes;
        } else {
          return v;
        }
      },
      value);
}

}  // namespace

Json stub_map_from_row(const SqlRow& row) {
  Json stub = Json::object();
  for (std::size_t i = 0; i < SQLiteBackend::_STUB_COLUMNS.size() && i < row.size(); ++i) {
    stub[SQLiteBackend::_STUB_COLUMNS[i]] = sql_to_json(row[i]);
  }
  return stub;
}

bool boot_stubs_as_values(const core::NodeClass& node_class) {
  if (node_class.custom_from_stub) return false;
  try {
    NodePtr blank = make_blank_stub(node_class);
    blank->_materialized = false;
    core::share_node_fields_set(*blank);
    return core::StubTable::foldable(*blank);
  } catch (const std::exception&) {
    // The factory's failure is met again, and raised, at the first row.
    return false;
  }
}

std::optional<BootStub> typed_boot_stub(sqlite3_stmt* stmt, const core::NodeClass& node_class, bool as_values) {
  std::array<int, COLUMN_COUNT> types{};
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    types[c] = sqlite3_column_type(stmt, c);
    if (!kind_fits(KINDS[c], types[c])) return std::nullopt;
  }
  const Row row(stmt, types);
  using namespace core;

  // The same steps, in the same order, as from_stub takes (the clock is
  // read as often, so a stepping test clock sees the same readings).
  const Timestamp created_at = row.time(CREATED_AT).value_or(record_now());
  const Timestamp last_accessed = row.time(LAST_ACCESSED).value_or(created_at);
  const std::optional<Timestamp> consolidated_at = row.time(CONSOLIDATED_AT);

  BootStub out;
  out.never_accessed = row.null(LAST_ACCESSED);
  out.has_spec = row.flag(HAS_SPEC);
  if (as_values) {
    // The values a row of the stub table holds for the record built below.
    StoredStub& stub = out.values;
    StubTable::Row& values = stub.row;
    stub.id = std::string(row.text(ID));
    if (!row.null(CONTENT)) values.content = std::string(row.text(CONTENT));
    values.memory_kind = static_cast<std::uint8_t>(row.member(MEMORY_KIND, MemoryKind::SEMANTIC));
    values.state = static_cast<std::uint8_t>(row.member(STATE, NodeState::PENDING));
    values.classification =
        static_cast<std::uint8_t>(row.member(EPISTEMIC_CLASSIFICATION, EpistemicClassification::ASSUMPTION));
    values.created_at = created_at.micros();
    values.last_accessed = last_accessed.micros();
    values.consolidated = consolidated_at.has_value();
    values.consolidated_at = consolidated_at ? consolidated_at->micros() : 0;
    values.access_count = row.null(ACCESS_COUNT) ? 1 : sqlite3_column_int64(stmt, ACCESS_COUNT);
    values.salience_score = row.number(SALIENCE_SCORE, 0.5);
    values.accessibility = row.number(ACCESSIBILITY, 1.0);
    values.decay_resistance = row.number(DECAY_RESISTANCE, 1.0);
    values.significant = row.flag(SIGNIFICANT);
    values.is_gateway = row.flag(IS_GATEWAY);
    values.has_spec = out.has_spec;
    if (!row.null(SUPERSEDED_BY) || !row.null(SUPERSEDES) || !row.null(CLUSTER_ID) || !row.null(SENSITIVITY)) {
      stub.extras = std::make_unique<StubTable::Extras>(StubTable::Extras{
          row.optional_text(SUPERSEDED_BY), row.optional_text(SUPERSEDES), row.optional_text(CLUSTER_ID),
          row.optional_text(SENSITIVITY)});
    }
    out.compact = true;
    return out;
  }

  NodePtr node = make_blank_stub(node_class);
  MemoryNode& n = *node;
  n.id = std::string(row.text(ID));
  n.content = row.null(CONTENT) ? std::string() : std::string(row.text(CONTENT));
  n.memory_kind = row.member(MEMORY_KIND, MemoryKind::SEMANTIC);
  n.state = row.member(STATE, NodeState::PENDING);
  n.epistemic.classification = row.member(EPISTEMIC_CLASSIFICATION, EpistemicClassification::ASSUMPTION);

  n.temporal.created_at = created_at;
  n.temporal.last_accessed = last_accessed;
  n.temporal.consolidated_at = consolidated_at;
  n.temporal.access_count = row.null(ACCESS_COUNT) ? 1 : sqlite3_column_int64(stmt, ACCESS_COUNT);
  n.salience.score = row.number(SALIENCE_SCORE, 0.5);

  n.accessibility = row.number(ACCESSIBILITY, 1.0);
  n.decay_resistance = row.number(DECAY_RESISTANCE, 1.0);
  n.significant = row.flag(SIGNIFICANT);
  n.superseded_by = row.optional_text(SUPERSEDED_BY);
  n.supersedes = row.optional_text(SUPERSEDES);
  n.cluster_id = row.optional_text(CLUSTER_ID);
  n.is_gateway = row.flag(IS_GATEWAY);
  n.sensitivity = row.optional_text(SENSITIVITY);

  n._materialized = false;
  n._has_spec = out.has_spec;
  share_node_fields_set(n);
  out.node = std::move(node);
  return out;
}

BootStub boot_stub_from_map(const Json& stub, const core::NodeClass& node_class) {
  BootStub out;
  out.node = node_class.from_stub(stub);
  auto last = stub.find("last_accessed");
  out.never_accessed = last == stub.end() || last->is_null();
  // Only a number or true says so: the text "1" does not.
  auto has_spec = stub.find("has_spec");
  out.has_spec = has_spec != stub.end() && (has_spec->is_number() || has_spec->is_boolean()) && truth(*has_spec);
  return out;
}

std::string stub_select_list() {
  std::string sql;
  for (std::size_t i = 0; i < SQLiteBackend::_STUB_COLUMNS.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += SQLiteBackend::_STUB_COLUMNS[i];
  }
  return sql;
}

namespace {

// The first eight bytes of `id` as one number whose order is the ids'
// order (bytes compared unsigned, a shorter id padded with zeros, which
// sorts it first among those it begins).
std::uint64_t id_prefix(const std::string& id) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
  }
  return key;
}

// Puts `stubs` in id order, stubs of equal ids (and the refused ones, which
// go first) in the order they came: a stable sort by id. The ids are
// compared through their first bytes, kept beside each stub's place in one
// small array, and whole only where those are equal: a sort that compared
// the stubs' own ids would fetch two of them from scattered memory at
// every comparison. The stubs are then moved to their places in place, so
// that no second list of them is made.
void sort_stubs_by_id(std::vector<BootStub>& stubs) {
  struct Key {
    bool admitted;  // refused stubs (no record) first
    std::uint64_t prefix;
    std::size_t at;
  };
  std::vector<Key> keys(stubs.size());
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    const std::string* id = stubs[i].id();
    keys[i] = Key{id != nullptr, id != nullptr ? id_prefix(*id) : 0, i};
  }
  std::sort(keys.begin(), keys.end(), [&stubs](const Key& a, const Key& b) {
    if (a.admitted != b.admitted) return !a.admitted;
    if (a.admitted) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int order = stubs[a.at].id()->compare(*stubs[b.at].id());
      if (order != 0) return order < 0;
    }
    return a.at < b.at;
  });
  // Place i takes the stub at keys[i].at: each cycle of the permutation is
  // walked once, its first stub held aside.
  constexpr std::size_t PLACED = static_cast<std::size_t>(-1);
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].at == PLACED || keys[start].at == start) continue;
    BootStub held = std::move(stubs[start]);
    std::size_t place = start;
    for (;;) {
      const std::size_t from = keys[place].at;
      keys[place].at = PLACED;
      if (from == start) {
        stubs[place] = std::move(held);
        break;
      }
      stubs[place] = std::move(stubs[from]);
      place = from;
    }
  }
}

}  // namespace

std::optional<BootStubRead> read_boot_stubs(const core::NodeClass& node_class, const RangedRead& read,
                                            std::size_t threads, std::size_t parts_for) {
  // The stubs come in rowid order; the boot admits them in id order, as the
  // keyset walk gives them.
  auto by_id = [](const BootStub& a, const BootStub& b) {
    // A stub its class refused (an id that is not text) is never admitted.
    const std::string* a_id = a.id();
    const std::string* b_id = b.id();
    if (a_id == nullptr || b_id == nullptr) return a_id == nullptr && b_id != nullptr;
    return *a_id < *b_id;
  };
  struct Part {
    std::vector<BootStub> stubs;
    std::vector<std::string> unreadable;  // ids of rows whose text is not UTF-8, in row order
    bool sorted = true;                   // the stubs are in id order
  };
  // The stubs a stub table holds as rows are read as their values: the
  // boot admits them without making a record for each.
  const bool as_values = boot_stubs_as_values(node_class);
  RangeScan scan{"nodes", stub_select_list()};
  read_balanced(scan, std::max(threads, parts_for));
  scan.threads = std::max<std::size_t>(1, threads);
  std::vector<PartState<Part>> read_parts(scan.parts);
  scan.on_part = [&](std::size_t at, std::int64_t rowids) { reserve_for_part(read_parts[at]->stubs, rowids); };
  const bool whole = read(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
    Part& part = *read_parts[at];
    // A row without an id is a damaged page: the checked read takes over.
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return false;
    // A stub the graph could not index is left out, and with it the node's
    // edges: one bad row never stops a boot.
    for (int c = 0; c < static_cast<int>(SQLiteBackend::_STUB_COLUMNS.size()); ++c) {
      if (sqlite3_column_type(stmt, c) != SQLITE_TEXT) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      if (!utf8_valid(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))))) {
        part.unreadable.push_back(utf8_sanitize(sql_as_text(column_value(stmt, 0)).value_or("")));
        return true;
      }
    }
    if (auto stub = typed_boot_stub(stmt, node_class, as_values)) {
      part.stubs.push_back(std::move(*stub));
    } else {
      part.stubs.push_back(boot_stub_from_map(stub_map_from_row(row_values(stmt)), node_class));
    }
    const std::size_t size = part.stubs.size();
    if (part.sorted && size >= 2) part.sorted = !by_id(part.stubs[size - 1], part.stubs[size - 2]);
    return true;
  });
  if (!whole) return std::nullopt;

  std::size_t total = 0;
  for (const PartState<Part>& part : read_parts) total += part->stubs.size();
  BootStubRead out;
  out.stubs.reserve(total);
  // In id order when each part is and each part starts where the one
  // before it ended.
  bool sorted = true;
  for (PartState<Part>& state : read_parts) {
    Part& part = *state;
    if (!part.sorted || (!out.stubs.empty() && !part.stubs.empty() && by_id(part.stubs.front(), out.stubs.back()))) {
      sorted = false;
    }
    std::move(part.stubs.begin(), part.stubs.end(), std::back_inserter(out.stubs));
    std::move(part.unreadable.begin(), part.unreadable.end(), std::back_inserter(out.unreadable));
    // Each part's room goes once its stubs have moved on, so the stubs are
    // held in one list at a time.
    std::vector<BootStub>().swap(part.stubs);
  }
  // Rows written in id order need no sorting.
  if (!sorted) sort_stubs_by_id(out.stubs);
  return out;
}

}  // namespace vorna::storage
