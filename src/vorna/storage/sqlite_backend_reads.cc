// Node and edge reads, lookups, boot-time streams and counts of SQLiteBackend.
//
// Every read holds _db_lock only while its statement runs and its rows are
// fetched; JSON decoding and record building run after the lock is released.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/slices.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/listed_fields.h"
#include "vorna/storage/boot_stubs.h"
#include "vorna/storage/counter_columns.h"
#include "vorna/storage/edge_body.h"
#include "vorna/storage/index_body.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_range_scan.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_reads_logger() { return get_logger("vorna.storage.sqlite_backend"); }

// Ids bound per IN (...) statement, well under SQLite's parameter limit.
constexpr std::size_t BATCH_LOAD_CHUNK = 500;

// Whether every text value of the row is valid UTF-8. SQLite stores any
// bytes as TEXT; a row holding others is unreadable, never admitted.
bool row_text_valid(const SqlRow& row) {
  for (const SqlValue& value : row) {
    if (const auto* text = std::get_if<std::string>(&value); text && !utf8_valid(*text)) return false;
  }
  return true;
}

// The id column of a row as log lines show it.
std::string row_id(const SqlValue& value) { return utf8_sanitize(sql_as_text(value).value_or("")); }

// A keyset page of `table` after the id the walk reached.
RowScan keyset_page(std::string table, std::string columns, const std::string& last_id, std::int64_t batch) {
  RowScan scan;
  scan.table = std::move(table);
  scan.columns = std::move(columns);
  scan.filter = " WHERE id > ? ORDER BY id LIMIT ?";
  scan.params = sql_params(last_id, batch);
  return scan;
}

// A `data` value with nothing in it (NULL or the empty text).
bool empty_data(const SqlValue& data) {
  if (sql_is_null(data)) return true;
  auto text = sql_as_text(data);
  return !text || text->empty();
}

// Decodes a `data` value; throws JsonError for text that is not JSON.
Json decode_data(const SqlValue& data) { return json_parse(sql_as_text(data).value_or("")); }

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A pull cursor over keyset pages of rows ordered by id. `fetch(last_id)`
// reads the page after `last_id` under the store's lock; the walk ends at a
// page with nothing read or listed, and after a page that does not move past
// `last_id` (a damaged id index can answer so: the walk must still end). `convert` turns one row into an item
// (nothing skips the row); `on_end` runs once after the last page. Nothing
// is held between items. With `parallel`, each
// page is converted as a whole on several threads as soon as it is read
// (`convert` must then be safe to call from several threads at once); items
// come out in row order either way.
template <class T>
class KeysetCursor final : public RowCursor<T> {
 public:
  using Fetch = std::function<ScannedRows(const std::string& last_id)>;
  using Convert = std::function<std::optional<T>(const SqlRow& row)>;

  KeysetCursor(Fetch fetch, Convert convert, std::function<void()> on_end = nullptr, bool parallel = false)
      : _fetch(std::move(fetch)), _convert(std::move(convert)), _on_end(std::move(on_end)), _parallel(parallel) {}

  std::optional<T> next() override {
    while (true) {
      if (_pos < _page.size()) {
        const std::size_t at = _pos++;
        auto item = _parallel ? std::move(_converted[at]) : _convert(_page[at]);
        if (item) return item;
        continue;
      }
      if (_done) return std::nullopt;
      if (_stalled) {
        _done = true;
        if (_on_end) _on_end();
        return std::nullopt;
      }
      ScannedRows page = _fetch(_last_id);
      const bool any = page.any();
      _stalled = page.last_id <= _last_id;
      _page = std::move(page.rows);
      _pos = 0;
      if (!any) {
        _done = true;
        if (_on_end) _on_end();
        return std::nullopt;
      }
      _last_id = std::move(page.last_id);
      if (_parallel) {
        _converted.assign(_page.size(), std::nullopt);
        run_in_slices(_page.size(), default_slice_workers(), 256, "vorna-rows", [this](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) _converted[i] = _convert(_page[i]);
        });
      }
    }
  }

 private:
  Fetch _fetch;
  Convert _convert;
  std::function<void()> _on_end;
  bool _parallel;
  std::string _last_id;
  std::vector<SqlRow> _page;
  std::vector<std::optional<T>> _converted;
  std::size_t _pos = 0;
  bool _stalled = false;  // the last page read did not move past the id before it
  bool _done = false;
};

// The closing warning of an index-field walk that met unreadable bodies.
void log_unreadable_bodies(std::int64_t count) {
  sqlite_backend_reads_logger()->warn(
      "[IBA-24] {} node rows were unreadable during blob-index harvest; their domain/project entries stay absent",
      count);
}

// A cursor over rows already read; `on_end` runs once when the walk
// reaches its end (not when it is given up before).
template <class T>
class ListCursor final : public RowCursor<T> {
 public:
  ListCursor(std::vector<T> rows, std::function<void()> on_end)
      : _rows(std::move(rows)), _on_end(std::move(on_end)) {}
  std::optional<T> next() override {
    if (_pos < _rows.size()) return std::move(_rows[_pos++]);
    if (_on_end) std::exchange(_on_end, nullptr)();
    return std::nullopt;
  }

 private:
  std::vector<T> _rows;
  std::function<void()> _on_end;
  std::size_t _pos = 0;
};

// The index fields of one decoded node body, or nothing for a body that is
// not a map (such a row counts as unreadable).
std::optional<IndexFieldRow> harvest_row(const std::string& id, const Json& body) {
  if (!body.is_object()) return std::nullopt;
  HarvestedIndexFields fields = harvest_index_fields(body);
  return IndexFieldRow{id, std::move(fields.domains), std::move(fields.source_project),
                       std::move(fields.content_fingerprint), std::move(fields.expires_at),
                       std::move(fields.expiration_policy), fields.streaming_decay_rate,
                       std::move(fields.derived_from)};
}

}  // namespace

// ---- building records from rows ---------------------------------------------------

NodePtr SQLiteBackend::_node_from_row(const SqlValue& data, const SqlValue& embedding,
                                      const SqlValue& content) const {
  Json map = decode_data(data);
  if (!sql_is_null(content) && map.is_object()) {
    std::string text = sql_as_text(content).value_or("");
    if (!utf8_valid(text)) throw InvalidValueError("content is not valid UTF-8");
    map["content"] = std::move(text);
  }
  core::ReadOptions options;
  options.lenient = true;  // rows this system wrote are never lost to a clamped range
  NodePtr node = core::get_node_class().from_dict(map, options);
  return _reattach_embedding(std::move(node), embedding);
}

NodePtr SQLiteBackend::_reattach_embedding(NodePtr node, const SqlValue& blob) const {
  if (!node) return node;
  std::optional<std::string> bytes;
  if (!sql_is_null(blob)) bytes = sql_as_text(blob);
  if (auto vector = _unpack_embedding(bytes, node->id)) node->content_embedding = std::move(*vector);
  return node;
}

// ---- node reads ------------------------------------------------------------------

NodePtr SQLiteBackend::load_node(const std::string& node_id) {
  // A page-in, under the graph mutex: read beside the writes, so that it
  // does not wait for a write's transaction with every graph user behind it.
  const std::string sql = "SELECT data, embedding, content, " + std::string(COUNTER_COLUMNS) + " FROM nodes WHERE id = ?";
  const std::optional<SqlRow> row = _row_beside_writes(sql, sql_params(node_id), [&] {
    LockScope lock(*_db_lock);
    try {
      return _conn.query_one(sql, sql_params(node_id));
    } catch (const SqliteError& error) {
      if (is_damage_error(error)) _report_damaged_row("nodes", node_id, error);
      throw;
    }
  });
  if (!row) return nullptr;
  NodePtr node = _node_from_row(row->at(0), row->at(1), row->at(2));
  if (node) take_counter_columns(*node, row->at(3), row->at(4), row->at(5));
  return node;
}

std::optional<Json> SQLiteBackend::load_node_raw_dict(const std::string& node_id) {
  std::optional<SqlValue> data;
  {
    LockScope lock(*_db_lock);
    data = _conn.query_value("SELECT data FROM nodes WHERE id = ?", sql_params(node_id));
  }
  if (!data || empty_data(*data)) return std::nullopt;
  try {
    return decode_data(*data);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::vector<NodePtr> SQLiteBackend::load_all_nodes() {
  auto damage = _damage_report(sqlite_backend_reads_logger());
  RowScan scan;
  scan.table = "nodes";
  scan.columns = "data, embedding, content, id, " + std::string(COUNTER_COLUMNS);
  scan.id_column = 3;
  const std::vector<SqlRow> rows = _scan(scan, *damage).rows;
  std::vector<NodePtr> out;
  out.reserve(rows.size());
  std::int64_t unreadable = 0;
  for (const auto& row : rows) {
    // One bad row must not fail an export or a full load: it is skipped and
    // logged by id.
    try {
      NodePtr node = _node_from_row(row.at(0), row.at(1), row.at(2));
      if (node) take_counter_columns(*node, row.at(4), row.at(5), row.at(6));
      out.push_back(std::move(node));
    } catch (const std::exception& error) {
      ++unreadable;
      sqlite_backend_reads_logger()->warn("Skipping unreadable node {}: {}", row_id(row.at(3)), error.what());
    }
  }
  if (unreadable > 0) {
    _count_unreadable_rows(unreadable);
    sqlite_backend_reads_logger()->warn("{}: {} unreadable node row(s) skipped", _path, unreadable);
  }
  return out;
}

std::vector<NodePtr> SQLiteBackend::search_nodes_by_content(const std::string& query, std::int64_t limit) {
  // The query is a literal substring: "%" and "_" match only themselves.
  const std::string pattern = "%" + like_escape(query) + "%";
  std::vector<SqlRow> rows;
  {
    LockScope lock(*_db_lock);
    rows = _conn.execute(
        "SELECT data, embedding, content FROM nodes\nWHERE content LIKE ? ESCAPE '\\'\nLIMIT ?",
        sql_params(pattern, limit));
  }
  std::vector<NodePtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(_node_from_row(row.at(0), row.at(1), row.at(2)));
  return out;
}

std::vector<std::string> SQLiteBackend::find_supersession_predecessors(const std::string& node_id) {
  if (node_id.empty()) return {};
  LockScope lock(*_db_lock);
  std::vector<std::string> out;
  for (const auto& row : _conn.execute("SELECT id FROM nodes WHERE superseded_by = ?", sql_params(node_id))) {
    if (auto id = sql_as_text(row.at(0))) out.push_back(*id);
  }
  return out;
}

std::vector<SqlRow> SQLiteBackend::_node_rows_of_ids(const std::vector<std::string>& node_ids,
                                                   const std::string& columns, std::size_t chunk,
                                                   DamageReport& damage) {
  std::vector<std::string> kept;
  kept.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    if (!id.empty()) kept.push_back(id);
  }
  std::vector<SqlRow> out;
  for (std::size_t start = 0; start < kept.size(); start += chunk) {
    const std::size_t end = std::min(kept.size(), start + chunk);
    std::string sql = " WHERE id IN (";
    SqlParams params;
    params.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(kept[i]);
    }
    sql += ")";
    RowScan scan;
    scan.table = "nodes";
    scan.columns = columns;
    scan.filter = std::move(sql);
    scan.params = std::move(params);
    scan.cached = false;
    // A page-in does not wait for a write's transaction (load_node).
    std::vector<SqlRow> rows = _scan_beside_writes(scan, damage).rows;
    if (out.empty()) {
      out = std::move(rows);
    } else {
      out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  }
  return out;
}

std::vector<core::ListedFields> SQLiteBackend::load_listed_fields(const std::vector<std::string>& node_ids) {
  auto damage = _damage_report(sqlite_backend_reads_logger());
  std::unordered_map<std::string, core::ListedFields> found;
  for (const auto& row : _node_rows_of_ids(node_ids, "id, content, data", BATCH_LOAD_CHUNK, *damage)) {
    const std::optional<std::string> id = sql_as_text(row.at(0));
    const std::optional<std::string> content = sql_as_text(row.at(1));
    const std::optional<std::string> data = sql_as_text(row.at(2));
    if (!id || !content || !data || !utf8_valid(*content)) continue;
    std::optional<core::ListedFields> fields = core::read_listed_fields(*data, true);
    if (!fields) continue;
    fields->node_id = *id;
    fields->content = *content;
    found.insert_or_assign(*id, std::move(*fields));
  }
  return core::listed_in_asked_order(node_ids, found);
}

NodeBatch SQLiteBackend::load_nodes_batch(const std::vector<std::string>& node_ids) {
  std::vector<std::string> kept;
  kept.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    if (!id.empty()) kept.push_back(id);
  }
  if (kept.empty()) return {};

  std::unordered_map<std::string, NodePtr> found;
  std::size_t unreadable = 0;
  auto damage = _damage_report(sqlite_backend_reads_logger());
  {
    const std::vector<SqlRow> rows = _node_rows_of_ids(
        kept, "id, data, embedding, content, " + std::string(COUNTER_COLUMNS), BATCH_LOAD_CHUNK, *damage);
    for (const auto& row : rows) {
      std::string id = sql_as_text(row.at(0)).value_or("");
      if (empty_data(row.at(1))) {
        sqlite_backend_reads_logger()->warn("Skipping node {}: empty JSON data", row_id(row.at(0)));
        ++unreadable;
        continue;
      }
      // A row that does not decode or validate is left out so that the rest
      // of the batch (and a boot that relies on it) goes on.
      try {
        NodePtr node = _node_from_row(row.at(1), row.at(2), row.at(3));
        if (node) take_counter_columns(*node, row.at(4), row.at(5), row.at(6));
        found[id] = std::move(node);
      } catch (const std::exception& error) {
        sqlite_backend_reads_logger()->warn("Skipping unreadable node {}: {}", row_id(row.at(0)), error.what());
        ++unreadable;
      }
    }
  }
  if (unreadable > 0) {
    _count_unreadable_rows(static_cast<std::int64_t>(unreadable));
    sqlite_backend_reads_logger()->warn("{} of {} requested node row(s) were unreadable and skipped", unreadable,
                                        kept.size());
  }

  NodeBatch out;
  out.reserve(found.size());
  for (const auto& id : kept) {
    auto it = found.find(id);
    if (it == found.end() || !it->second) continue;
    out.emplace_back(id, std::move(it->second));
    it->second = nullptr;  // an id asked twice appears once
  }
  return out;
}

std::vector<std::string> SQLiteBackend::list_spec_node_ids() {
  LockScope lock(*_db_lock);
  std::vector<std::string> out;
  for (const auto& row : _conn.execute("SELECT id FROM nodes WHERE has_spec = 1")) {
    if (auto id = sql_as_text(row.at(0))) out.push_back(*id);
  }
  return out;
}

std::vector<Json> SQLiteBackend::load_node_stubs() {
  auto damage = _damage_report(sqlite_backend_reads_logger());
  RowScan scan;
  scan.table = "nodes";
  scan.columns = stub_select_list();
  const std::vector<SqlRow> rows = _scan(scan, *damage).rows;
  std::vector<Json> out;
  out.reserve(rows.size());
  std::int64_t unreadable = 0;
  for (const auto& row : rows) {
    if (!row_text_valid(row)) {
      ++unreadable;
      sqlite_backend_reads_logger()->warn("Skipping unreadable node {}: text is not valid UTF-8", row_id(row.at(0)));
      continue;
    }
    out.push_back(stub_map_from_row(row));
  }
  if (unreadable > 0) _count_unreadable_rows(unreadable);
  return out;
}

RowCursorPtr<Json> SQLiteBackend::iter_node_stubs(const WalkOptions& options) {
  const std::string columns = stub_select_list();
  const std::int64_t batch = options.batch_size;
  auto failures = std::make_shared<std::atomic<std::int64_t>>(0);
  auto damage = _damage_report(sqlite_backend_reads_logger());
  return std::make_unique<KeysetCursor<Json>>(
      [this, columns, batch, damage](const std::string& last_id) {
        return _scan(keyset_page("nodes", columns, last_id, batch), *damage);
      },
      [this, failures](const SqlRow& row) -> std::optional<Json> {
        // A stub the graph could not index is left out, and with it the
        // node's edges: one bad row never stops a boot.
        if (!row_text_valid(row)) {
          failures->fetch_add(1, std::memory_order_relaxed);
          _count_unreadable_rows(1);
          sqlite_backend_reads_logger()->warn("Skipping unreadable node {}: text is not valid UTF-8",
                                              row_id(row.at(0)));
          return std::nullopt;
        }
        return stub_map_from_row(row);
      },
      [this, failures, damage] {
        damage->report();
        if (const std::int64_t failed = failures->load(); failed > 0) {
          sqlite_backend_reads_logger()->warn("{}: {} unreadable node row(s) skipped at boot", _path, failed);
        }
      },
      /*parallel=*/true);
}

std::optional<std::vector<BootStub>> SQLiteBackend::load_boot_stubs(const core::NodeClass& node_class) {
  std::optional<BootStubRead> read = read_boot_stubs(
      node_class,
      [this](RangeScan scan, const RangeRowSink& on_row) { return _scan_ranges(std::move(scan), on_row); },
      default_slice_workers());
  if (!read) return std::nullopt;
  return _boot_stubs_of(std::move(*read));
}

std::vector<BootStub> SQLiteBackend::_boot_stubs_of(BootStubRead read) {
  for (const std::string& id : read.unreadable) {
    sqlite_backend_reads_logger()->warn("Skipping unreadable node {}: text is not valid UTF-8", id);
  }
  if (!read.unreadable.empty()) {
    _count_unreadable_rows(static_cast<std::int64_t>(read.unreadable.size()));
    sqlite_backend_reads_logger()->warn("{}: {} unreadable node row(s) skipped at boot", _path,
                                        read.unreadable.size());
  }
  return std::move(read.stubs);
}

RowCursorPtr<IndexFieldRow> SQLiteBackend::iter_node_index_fields(const WalkOptions& options) {
  std::int64_t unreadable = 0;
  if (auto ranged = _index_fields_by_range(unreadable, options.stop)) {
    return std::make_unique<ListCursor<IndexFieldRow>>(std::move(*ranged), [unreadable] {
      if (unreadable > 0) log_unreadable_bodies(unreadable);
    });
  }
  // A read given up at its caller's asking is not made again another way.
  if (options.stop.stop_requested()) return std::make_unique<ListCursor<IndexFieldRow>>(std::vector<IndexFieldRow>(), nullptr);
  const std::int64_t batch = options.batch_size;
  auto failures = std::make_shared<std::atomic<std::int64_t>>(0);
  auto damage = _damage_report(sqlite_backend_reads_logger());
  return std::make_unique<KeysetCursor<IndexFieldRow>>(
      [this, batch, damage](const std::string& last_id) {
        return _scan(keyset_page("nodes", "id, data", last_id, batch), *damage);
      },
      [failures](const SqlRow& row) -> std::optional<IndexFieldRow> {
        std::string id = sql_as_text(row.at(0)).value_or("");
        IndexFieldRow unreadable{id, std::nullopt, std::nullopt, std::nullopt};
        if (empty_data(row.at(1))) {
          failures->fetch_add(1, std::memory_order_relaxed);
          return unreadable;
        }
        try {
          // A body that is JSON but not a map is as unreadable as one that
          // is not JSON: the walk goes on without its fields.
          if (auto harvested = harvest_row(id, decode_data(row.at(1)))) return harvested;
        } catch (const std::exception& error) {
          sqlite_backend_reads_logger()->warn("Unreadable node body {}: {}", utf8_sanitize(id), error.what());
        }
        failures->fetch_add(1, std::memory_order_relaxed);
        return unreadable;
      },
      [failures, damage] {
        damage->report();
        if (const std::int64_t failed = failures->load(); failed > 0) log_unreadable_bodies(failed);
      },
      /*parallel=*/true);
}

std::optional<std::vector<IndexFieldRow>> SQLiteBackend::_index_fields_by_range(std::int64_t& unreadable,
                                                                                 const std::stop_token& stop) {
  struct Part {
    std::vector<IndexFieldRow> rows;
    std::vector<std::pair<std::string, std::string>> warnings;  // (id, error), in row order
    std::int64_t failures = 0;
  };
  RangeScan scan{"nodes", "id, data"};
  // In many parts a thread: each unmaps the file's pages it read once its
  // part ends, so the read holds a few parts' pages at once, not the file.
  read_balanced(scan, default_slice_workers());
  std::vector<PartState<Part>> parts(scan.parts);
  scan.on_part = [&](std::size_t at, std::int64_t rowids) { reserve_for_part(parts[at]->rows, rowids); };
  const bool read = _scan_ranges(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
    if (stop.stop_requested()) return false;
    Part& part = *parts[at];
    // A row without an id is a damaged page: the checked read takes over.
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return false;
    std::string id = sql_as_text(column_value(stmt, 0)).value_or("");
    if (sqlite3_column_type(stmt, 1) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
      if (auto fields = read_index_fields(std::string_view(text, size))) {
        part.rows.push_back(IndexFieldRow{std::move(id), std::move(fields->domains), std::move(fields->source_project),
                                          std::move(fields->content_fingerprint), std::move(fields->expires_at),
                                          std::move(fields->expiration_policy), fields->streaming_decay_rate,
                                          std::move(fields->derived_from)});
        return true;
      }
    }
    // Any other body is parsed and read as the keyset walk reads it.
    const SqlValue data = column_value(stmt, 1);
    if (!empty_data(data)) {
      try {
        if (auto harvested = harvest_row(id, decode_data(data))) {
          part.rows.push_back(std::move(*harvested));
          return true;
        }
      } catch (const std::exception& error) {
        part.warnings.emplace_back(id, error.what());
      }
    }
    ++part.failures;
    part.rows.push_back(IndexFieldRow{std::move(id), std::nullopt, std::nullopt, std::nullopt});
    return true;
  });
  if (!read) return std::nullopt;

  std::size_t total = 0;
  std::int64_t failures = 0;
  for (const PartState<Part>& part : parts) total += part->rows.size();
  std::vector<IndexFieldRow> out;
  out.reserve(total);
  for (PartState<Part>& state : parts) {
    Part& part = *state;
    std::move(part.rows.begin(), part.rows.end(), std::back_inserter(out));
    for (const auto& [id, error] : part.warnings) {
      sqlite_backend_reads_logger()->warn("Unreadable node body {}: {}", utf8_sanitize(id), error);
    }
    failures += part.failures;
  }
  unreadable = failures;
  // In id order, as the keyset walk gives them: the first holder of a
  // content fingerprint keeps it.
  auto by_id = [](const IndexFieldRow& a, const IndexFieldRow& b) { return a.node_id < b.node_id; };
  if (!std::is_sorted(out.begin(), out.end(), by_id)) std::stable_sort(out.begin(), out.end(), by_id);
  return out;
}

std::unordered_set<std::string> SQLiteBackend::get_recent_node_ids(std::int64_t limit) {
  LockScope lock(*_db_lock);
  std::unordered_set<std::string> out;
  for (const auto& row : _conn.execute(RECENT_IDS_SQL, sql_params(limit))) {
    if (auto id = sql_as_text(row.at(0))) out.insert(*id);
  }
  return out;
}

// ---- edge reads ------------------------------------------------------------------

EdgePtr SQLiteBackend::load_edge(const std::string& edge_id) {
  std::optional<SqlValue> data;
  {
    LockScope lock(*_db_lock);
    try {
      data = _conn.query_value("SELECT data FROM edges WHERE id = ?", sql_params(edge_id));
    } catch (const SqliteError& error) {
      if (is_damage_error(error)) _report_damaged_row("edges", edge_id, error);
      throw;
    }
  }
  if (!data) return nullptr;
  return core::MemoryEdge::from_dict(decode_data(*data), core::ReadOptions{true});
}

std::vector<EdgePtr> SQLiteBackend::load_edges_for_node(const std::string& node_id) {
  auto damage = _damage_report(sqlite_backend_reads_logger());
  RowScan scan;
  scan.table = "edges";
  scan.columns = "data, id";
  scan.id_column = 1;
  scan.filter = " WHERE source_node = ? OR target_node = ?";
  scan.params = sql_params(node_id, node_id);
  const std::vector<SqlRow> rows = _scan(scan, *damage).rows;
  std::vector<EdgePtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    try {
      out.push_back(core::MemoryEdge::from_dict(decode_data(row.at(0)), core::ReadOptions{true}));
    } catch (const std::exception& error) {
      _count_unreadable_rows(1);
      sqlite_backend_reads_logger()->warn("Skipping unreadable edge {}: {}", row_id(row.at(1)), error.what());
    }
  }
  return out;
}

std::vector<SqlRow> SQLiteBackend::_scan_edge_rows() {
  auto damage = _damage_report(sqlite_backend_reads_logger());
  RowScan scan;
  scan.table = "edges";
  scan.columns = "id, data";
  return _scan(scan, *damage).rows;
}

template <class T, class Decode>
std::vector<T> SQLiteBackend::_decode_edge_rows(const std::vector<SqlRow>& rows, Decode decode) {
  // Decoding and validating the bodies is most of the work: it runs on
  // several threads, each over its own range of rows, keeping row order.
  std::vector<std::optional<T>> decoded(rows.size());
  std::atomic<std::size_t> unreadable{0};
  run_in_slices(rows.size(), default_slice_workers(), 4096, "vorna-edges", [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const SqlRow& row = rows[i];
      // One bad row must not fail the boot that loads every edge: it is
      // skipped and logged by id.
      if (empty_data(row.at(1))) {
        unreadable.fetch_add(1, std::memory_order_relaxed);
        sqlite_backend_reads_logger()->warn("Skipping unreadable edge {}: empty JSON data", row_id(row.at(0)));
        continue;
      }
      try {
        decoded[i] = decode(row.at(1));
      } catch (const std::exception& error) {
        unreadable.fetch_add(1, std::memory_order_relaxed);
        sqlite_backend_reads_logger()->warn("Skipping unreadable edge {}: {}", row_id(row.at(0)), error.what());
      }
    }
  });
  std::vector<T> out;
  out.reserve(rows.size());
  for (auto& edge : decoded) {
    if (edge) out.push_back(std::move(*edge));
  }
  if (const std::size_t skipped = unreadable.load(); skipped > 0) {
    _count_unreadable_rows(static_cast<std::int64_t>(skipped));
    sqlite_backend_reads_logger()->warn("{}: {} unreadable edge row(s) skipped", _path, skipped);
  }
  return out;
}

std::vector<EdgePtr> SQLiteBackend::load_all_edges() {
  return _decode_edge_rows<EdgePtr>(_scan_edge_rows(), [](const SqlValue& data) {
    return core::MemoryEdge::from_dict(decode_data(data), core::ReadOptions{true});
  });
}

std::vector<std::vector<core::EdgeValues>> SQLiteBackend::load_edge_value_parts() {
  if (auto ranged = _edge_values_by_range()) return std::move(*ranged);
  std::vector<std::vector<core::EdgeValues>> out;
  out.push_back(_edge_values_by_scan());
  return out;
}

std::vector<core::EdgeValues> SQLiteBackend::_edge_values_by_scan() {
  return _decode_edge_rows<core::EdgeValues>(_scan_edge_rows(), [](const SqlValue& data) {
    // The body as written reads straight into values; any other form goes
    // through validated reading, which repairs or refuses it.
    if (const auto* text = std::get_if<std::string>(&data)) {
      if (auto values = read_edge_body(*text)) return std::move(*values);
    }
    return core::EdgeValues::of(*core::MemoryEdge::from_dict(decode_data(data), core::ReadOptions{true}));
  });
}

bool SQLiteBackend::_can_scan_ranges() {
  if (is_memory() || !_ranged_reads) return false;
  // A transaction open on this thread holds rows the parts' connections
  // cannot see; one open on another thread ends before the lock is ours.
  LockScope lock(*_db_lock);
  return _conn.is_open() && !_conn.in_transaction();
}

bool SQLiteBackend::_scan_ranges(RangeScan scan, const RangeRowSink& on_row) {
  if (!_can_scan_ranges()) return false;
  scan.busy_timeout_s = _timeout;
  scan.min_rowids_per_part = _range_min_rowids_per_part;
  // The parts run without the store's lock: a commit while they run, this
  // process's own included, makes the read give up, so what it answers is
  // one state of the file.
  return scan_rowid_ranges(_path, scan, on_row);
}

std::optional<std::vector<std::vector<core::EdgeValues>>> SQLiteBackend::_edge_values_by_range() {
  struct Part {
    std::vector<core::EdgeValues> edges;
    std::vector<std::pair<std::string, std::string>> unreadable;  // (id, cause), in row order
  };
  RangeScan scan{"edges", "id, data"};
  scan.parts = default_slice_workers();
  std::vector<PartState<Part>> parts(scan.parts);
  scan.on_part = [&](std::size_t at, std::int64_t rowids) { reserve_for_part(parts[at]->edges, rowids); };
  const bool read = _scan_ranges(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
    Part& part = *parts[at];
    // A row without an id is a damaged page: the checked read takes over.
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return false;
    if (sqlite3_column_type(stmt, 1) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
      if (size > 0) {
        // Read in place: an edge's values are large, and moving each one
        // into the list costs as much as reading it.
        core::EdgeValues& values = part.edges.emplace_back();
        if (read_edge_body(std::string_view(text, size), values)) return true;
        part.edges.pop_back();
      }
    }
    // Every other form is read as the checked read reads it, and one bad row
    // is skipped and logged by id.
    const SqlValue data = column_value(stmt, 1);
    if (empty_data(data)) {
      part.unreadable.emplace_back(row_id(column_value(stmt, 0)), "empty JSON data");
      return true;
    }
    try {
      part.edges.push_back(
          core::EdgeValues::of(*core::MemoryEdge::from_dict(decode_data(data), core::ReadOptions{true})));
    } catch (const std::exception& error) {
      part.unreadable.emplace_back(row_id(column_value(stmt, 0)), error.what());
    }
    return true;
  });
  if (!read) return std::nullopt;
  std::size_t skipped = 0;
  std::vector<std::vector<core::EdgeValues>> out;
  out.reserve(parts.size());
  for (PartState<Part>& state : parts) {
    Part& part = *state;
    if (!part.edges.empty()) out.push_back(std::move(part.edges));
    for (const auto& [id, cause] : part.unreadable)
      sqlite_backend_reads_logger()->warn("Skipping unreadable edge {}: {}", id, cause);
    skipped += part.unreadable.size();
  }
  if (skipped > 0) {
    _count_unreadable_rows(static_cast<std::int64_t>(skipped));
    sqlite_backend_reads_logger()->warn("{}: {} unreadable edge row(s) skipped", _path, skipped);
  }
  return out;
}

// ---- reads of a damaged file ----------------------------------------------------------

std::shared_ptr<DamageReport> SQLiteBackend::_damage_report(std::shared_ptr<spdlog::logger> logger) {
  return std::make_shared<DamageReport>(std::move(logger), _path,
                                        [this](std::int64_t lost) { _count_unreadable_rows(lost); });
}

ScannedRows SQLiteBackend::_scan(const RowScan& scan, DamageReport& damage) {
  ScannedRows scanned;
  {
    LockScope lock(*_db_lock);
    scanned = scan_rows(_conn, scan);
  }
  damage.add(scan.table, scanned);
  return scanned;
}

bool SQLiteBackend::_may_read_beside_writes() {
  if (!_reads_beside_writes || is_memory()) return false;
  // Every transaction on the store's connection is opened and ended by a
  // thread that holds the store's lock throughout, so only this thread's
  // own can be open here without the lock being another's. That one holds
  // rows no other connection sees: the read goes through the store's
  // connection (the lock is this thread's already, so nothing is awaited).
  // A transaction another thread has open is not waited for: the read sees
  // the store as that transaction's commit leaves it or as it was before,
  // as a read made a moment later or earlier would.
  if (!_db_lock->held_by_current_thread()) return true;
  LockScope lock(*_db_lock);
  return _conn.is_open() && !_conn.in_transaction();
}

ScannedRows SQLiteBackend::_scan_beside_writes(const RowScan& scan, DamageReport& damage) {
  if (!_may_read_beside_writes()) return _scan(scan, damage);
  std::optional<Connection> reader = _take_reader();
  if (!reader) return _scan(scan, damage);
  ScannedRows scanned;
  try {
    scanned = scan_rows(*reader, scan);
  } catch (const SqliteError&) {
    // Busy past the timeout, or the file gone from under it: the store's
    // own connection reads it, and answers as it would.
    reader->close();
    _give_back_reader(std::move(*reader));
    return _scan(scan, damage);
  }
  _give_back_reader(std::move(*reader));
  // Damage is read and told as the store's own read meets it.
  if (scanned.damaged()) return _scan(scan, damage);
  damage.add(scan.table, scanned);
  return scanned;
}

std::optional<SqlRow> SQLiteBackend::_row_beside_writes(const std::string& sql, const SqlParams& params,
                                                        const std::function<std::optional<SqlRow>()>& on_store) {
  if (!_may_read_beside_writes()) return on_store();
  std::optional<Connection> reader = _take_reader();
  if (!reader) return on_store();
  std::optional<SqlRow> row;
  try {
    row = reader->query_one(sql, params);
  } catch (const SqliteError&) {
    // Busy, gone or damaged: the store's own read answers, and reports
    // damage, as it would.
    reader->close();
    _give_back_reader(std::move(*reader));
    return on_store();
  }
  _give_back_reader(std::move(*reader));
  return row;
}

std::optional<Connection> SQLiteBackend::_take_reader() {
  {
    std::lock_guard lock(_readers_mutex);
    if (_readers_closed) return std::nullopt;
    ++_readers_out;
    if (!_idle_readers.empty()) {
      Connection reader = std::move(_idle_readers.back());
      _idle_readers.pop_back();
      return reader;
    }
  }
  try {
    return Connection::open_read_only(_path, _timeout);
  } catch (const std::exception&) {
    std::lock_guard lock(_readers_mutex);
    --_readers_out;
    _readers_back.notify_all();
    return std::nullopt;
  }
}

void SQLiteBackend::_give_back_reader(Connection reader) noexcept {
  // As many are kept as were ever lent at once, at most this many.
  constexpr std::size_t KEPT_READERS = 8;
  std::lock_guard lock(_readers_mutex);
  --_readers_out;
  if (!_readers_closed && reader.is_open() && _idle_readers.size() < KEPT_READERS) {
    _idle_readers.push_back(std::move(reader));
  } else {
    reader.close();
  }
  _readers_back.notify_all();
}

void SQLiteBackend::_close_readers() noexcept {
  std::unique_lock lock(_readers_mutex);
  _readers_closed = true;
  // A read lent a reader ends without taking a lock, so this wait ends.
  _readers_back.wait(lock, [&] { return _readers_out == 0; });
  for (Connection& reader : _idle_readers) reader.close();
  _idle_readers.clear();
}

void SQLiteBackend::_report_damaged_row(std::string_view table, const std::string& id, const SqliteError& error) {
  ScannedRows lost;
  lost.damage = error.what();
  lost.lost_ids.push_back(id);
  auto damage = _damage_report(sqlite_backend_reads_logger());
  damage->add(table, lost);
}

// ---- counts and existence -----------------------------------------------------------

std::int64_t SQLiteBackend::count_nodes() {
  LockScope lock(*_db_lock);
  return sql_as_int(_conn.query_value("SELECT COUNT(*) FROM nodes").value_or(SqlValue{})).value_or(0);
}

std::int64_t SQLiteBackend::read_cache_bytes() {
  LockScope lock(*_db_lock);
  if (!_conn.is_open()) return 0;
  int used = 0;
  int highwater = 0;
  if (sqlite3_db_status(_conn.get(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) != SQLITE_OK) return 0;
  return used;
}

std::int64_t SQLiteBackend::release_read_cache() {
  LockScope lock(*_db_lock);
  if (!_conn.is_open()) return 0;
  const std::int64_t before = read_cache_bytes();
  // Only pages no statement holds go; the cache fills again as reads need.
  sqlite3_db_release_memory(_conn.get());
  return std::max<std::int64_t>(0, before - read_cache_bytes());
}

std::int64_t SQLiteBackend::count_edges() {
  LockScope lock(*_db_lock);
  return sql_as_int(_conn.query_value("SELECT COUNT(*) FROM edges").value_or(SqlValue{})).value_or(0);
}

bool SQLiteBackend::has_any_node() {
  LockScope lock(*_db_lock);
  return _conn.query_one("SELECT 1 FROM nodes LIMIT 1").has_value();
}

bool SQLiteBackend::node_exists(const std::string& node_id) {
  LockScope lock(*_db_lock);
  return _conn.query_one("SELECT 1 FROM nodes WHERE id = ?", sql_params(node_id)).has_value();
}

bool SQLiteBackend::edge_exists(const std::string& edge_id) {
  LockScope lock(*_db_lock);
  return _conn.query_one("SELECT 1 FROM edges WHERE id = ?", sql_params(edge_id)).has_value();
}

}  // namespace vorna::storage
