#include "vorna/storage/sqlite_util.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <mutex>
#include <utility>

#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"

namespace vorna::storage {

namespace {

// How many of the library's steps a statement runs between two looks at
// the interrupt request: a fraction of a millisecond of work, and more
// than a short statement (a commit, a one-row write) ever runs.
constexpr int kStepsBetweenInterruptChecks = 4096;

// The progress handler of every connection: a nonzero answer ends the
// running statement with SQLITE_INTERRUPT.
extern "C" int end_statement_if_interrupted(void*) { return interrupting_steps() ? 1 : 0; }

// Whether a failed call with primary code `rc` on `db` failed for want of
// room: an I/O error whose system error says the disk or the quota is full
// (the log's index that could not be grown or mapped), which the library
// itself reports as SQLITE_FULL only for its plain writes.
bool failed_for_room(sqlite3* db, int rc) {
  if (db == nullptr || (rc & 0xff) != SQLITE_IOERR) return false;
  const int system_error = sqlite3_system_errno(db);
  return system_error == ENOSPC || system_error == EDQUOT;
}

// The error of a failed call on `db`: InterruptedError for a statement the
// progress handler ended at an interrupt request, or a lock wait that the
// interrupt cut short (see interruptible_vfs), SQLITE_FULL's for one that
// failed for want of room, else SqliteError.
[[noreturn]] void throw_failure(sqlite3* db, int rc, int extended, const std::string& message) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (const int signal_number = interrupt_requested()) throw InterruptedError(signal_number);
  }
  if ((rc & 0xff) == SQLITE_BUSY && interrupting_steps()) throw InterruptedError(interrupt_requested());
  if (failed_for_room(db, rc)) throw SqliteError(SQLITE_FULL, SQLITE_FULL, sqlite3_errstr(SQLITE_FULL));
  throw SqliteError(rc & 0xff, extended, message);
}

// The library's own file layer with one change: its sleep, the pause
// between two tries of a lock another connection holds, returns at once
// while interrupting_steps(). A lock wait counts its pauses rather than
// the clock, so it then runs out of tries within microseconds and ends
// with SQLITE_BUSY, which throw_failure turns into InterruptedError: a ^C
// during a start that waits for another process's write lock is answered
// within one pause (at most a tenth of a second) instead of at the end of
// the busy time-out. Every Connection opens through it; nothing else in
// the process does.
// The CloseWithoutCheckpointAfterInterrupt scopes alive now.
std::atomic<int> closes_without_checkpoint{0};

sqlite3_vfs* base_vfs() {
  static sqlite3_vfs* const instance = sqlite3_vfs_find(nullptr);
  return instance;
}

extern "C" int sleep_unless_interrupted(sqlite3_vfs*, int microseconds) {
  if (interrupting_steps()) return 0;
  sqlite3_vfs* base = base_vfs();
  return base->xSleep(base, microseconds);
}

const char* interruptible_vfs() {
  static const char* const name = [] () -> const char* {
    sqlite3_vfs* base = base_vfs();
    if (base == nullptr) return nullptr;
    static sqlite3_vfs shim = *base;
    shim.pNext = nullptr;
    shim.zName = "vorna-interruptible";
    shim.xSleep = &sleep_unless_interrupted;
    return sqlite3_vfs_register(&shim, /*makeDflt=*/0) == SQLITE_OK ? shim.zName : nullptr;
  }();
  return name;
}

// Statements prepared once and kept by text; more distinct texts than this
// are run uncached so that generated SQL cannot grow the cache without bound.
constexpr std::size_t kMaxCachedStatements = 128;

std::string describe(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (text == nullptr || *text == '\0') text = sqlite3_errstr(rc);
  return text;
}


}  // namespace

bool sql_is_null(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

std::optional<std::int64_t> sql_as_int(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  const std::string* text = nullptr;
  if (const auto* s = std::get_if<std::string>(&v)) text = s;
  if (const auto* b = std::get_if<SqlBlob>(&v)) text = &b->bytes;
  if (text == nullptr) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return out;
}

std::optional<std::string> sql_as_text(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<SqlBlob>(&v)) return b->bytes;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return std::nullopt;
}

// ---- SqliteError ----------------------------------------------------------

SqliteError::SqliteError(int code, int extended_code, const std::string& message)
    : Error(message), _code(code), _extended_code(extended_code) {}

const char* SqliteError::kind() const {
  switch (_code) {
    case SQLITE_CONSTRAINT:
      return "IntegrityError";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return "DatabaseError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return "InterfaceError";
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return "DataError";
    default:
      return "OperationalError";
  }
}

bool SqliteError::is_busy() const { return _code == SQLITE_BUSY || _code == SQLITE_LOCKED; }

bool is_damage_error(const SqliteError& error) {
  return error.code() == SQLITE_CORRUPT || error.code() == SQLITE_NOTADB;
}

void throw_sqlite_error(sqlite3* db, int rc) {
  // Some calls (sqlite3_db_cacheflush among them) answer a failure without
  // leaving it on the connection, whose message then is of an earlier call
  // ("not an error" when that one succeeded): the code's own text says it.
  if (db == nullptr || (sqlite3_errcode(db) & 0xff) != (rc & 0xff)) throw_failure(db, rc, rc, sqlite3_errstr(rc));
  throw_failure(db, rc, sqlite3_extended_errcode(db), describe(db, rc));
}

namespace {
thread_local std::optional<RefusedWrite> last_refused_write;
}  // namespace

void note_refused_write(const std::exception& cause) noexcept {
  try {
    last_refused_write = RefusedWrite{is_disk_full(cause), cause_text(cause)};
  } catch (...) {
    last_refused_write = RefusedWrite{is_disk_full(cause), {}};
  }
}

std::optional<RefusedWrite> take_refused_write() noexcept { return std::exchange(last_refused_write, std::nullopt); }

std::optional<std::int64_t> free_bytes_beside(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path();
  if (ec) return std::nullopt;
  struct statvfs stats {};
  if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
  return static_cast<std::int64_t>(stats.f_bavail) * static_cast<std::int64_t>(stats.f_frsize);
}

bool is_disk_full(const std::exception& error) {
  if (const auto* sql = dynamic_cast<const SqliteError*>(&error)) return sql->code() == SQLITE_FULL;
  if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return file->code() == std::errc::no_space_on_device;
  }
  return false;
}

std::string cause_text(const std::exception& error) {
  if (const auto* sql = dynamic_cast<const SqliteError*>(&error)) {
    return std::string(sql->kind()) + ": " + sql->what();
  }
  std::string kind = "Error";
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
    kind = "ValueError";
  } else if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    kind = "KeyError";
  } else if (dynamic_cast<const std::runtime_error*>(&error) != nullptr) {
    kind = "RuntimeError";
  }
  return kind + ": " + error.what();
}

std::string read_only_uri(const std::filesystem::path& path, bool immutable) {
  const std::string text = path.string();
  std::string uri = "file:";
  // An absolute path goes behind an empty authority, so that a path that
  // begins with "//" is not read as a host name.
  if (!text.empty() && text.front() == '/') uri += "//";
  for (char c : text) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  uri += "?mode=ro";
  if (immutable) uri += "&immutable=1";
  return uri;
}

bool header_says_wal(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 20> header{};
  if (!in.read(header.data(), header.size())) return false;
  return header[18] == 2 && header[19] == 2;
}

namespace {

using MapCall = void* (*)(void*, std::size_t, int, int, int, off_t);

// The library's own mmap, taken when the one below replaces it.
MapCall library_mmap = nullptr;

// The mmap that the library's unix file system maps a log's index
// ("-shm") with. SQLite grows the index by writing one byte at the end of
// each 4 KB page and then maps it shared and writable; on a file system
// with smaller blocks the rest of each page stays a hole, and when a write
// through the mapping meets a hole on a full disk the kernel raises SIGBUS
// and the process dies. Here the blocks under every shared writable
// mapping are allocated first (the index's, the only such mapping the
// library makes); with no room for them the map fails with ENOSPC, the
// library reports an I/O error of the index, and the statement that needed
// it fails instead of the process. A file system that cannot allocate
// ahead is mapped as before.
void* map_with_blocks(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if ((protection & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0 && fd >= 0) {
    int rc = 0;
    do {
      rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == ENOSPC || errno == EDQUOT)) return MAP_FAILED;
  }
  return library_mmap(address, length, protection, flags, fd, offset);
}

void allocate_index_blocks_when_mapped() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xGetSystemCall == nullptr) return;
  auto* original = reinterpret_cast<MapCall>(unix_vfs->xGetSystemCall(unix_vfs, "mmap"));
  if (original == nullptr) return;
  library_mmap = original;
  if (unix_vfs->xSetSystemCall(unix_vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(&map_with_blocks)) !=
      SQLITE_OK) {
    library_mmap = nullptr;
  }
}

}  // namespace

void configure_sqlite_once() {
  // SQLite keeps allocation statistics by default, under one mutex for the
  // whole process that every allocation of every connection takes; the
  // boot's readers on several threads then queue on it. Nothing here reads
  // those statistics. The setting only holds when it comes before SQLite's
  // first use in the process; later it is refused and changes nothing.
  // The map call is swapped before any connection of the process can map
  // an index, as the library asks.
  static std::once_flag settled;
  std::call_once(settled, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    allocate_index_blocks_when_mapped();
  });
}

// ---- Statement ------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : _db(db) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, &tail);
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc);
  if (_stmt == nullptr) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "empty SQL statement");
}

Statement::~Statement() {
  if (_stmt != nullptr) sqlite3_finalize(_stmt);
}

Statement::Statement(Statement&& other) noexcept : _db(other._db), _stmt(other._stmt) {
  other._stmt = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (_stmt != nullptr) sqlite3_finalize(_stmt);
    _db = other._db;
    _stmt = other._stmt;
    other._stmt = nullptr;
  }
  return *this;
}

void Statement::bind_all(const SqlParams& params) { bind_params(params, /*copy=*/true); }

void Statement::bind_all_borrowed(const SqlParams& params) { bind_params(params, /*copy=*/false); }

void Statement::bind_params(const SqlParams& params, bool copy) {
  const sqlite3_destructor_type keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int expected = sqlite3_bind_parameter_count(_stmt);
  if (expected != static_cast<int>(params.size())) {
    throw SqliteError(SQLITE_RANGE, SQLITE_RANGE,
                      "Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(expected) + ", and there are " +
                          std::to_string(params.size()) + " supplied.");
  }
  for (int i = 0; i < expected; ++i) {
    const SqlValue& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(_stmt, i + 1);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(_stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(_stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(_stmt, i + 1, s->data(), s->size(), keep, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<SqlBlob>(&v)) {
      rc = sqlite3_bind_blob64(_stmt, i + 1, b->bytes.data(), b->bytes.size(), keep);
    }
    if (rc != SQLITE_OK) throw_sqlite_error(_db, rc);
  }
}

bool Statement::step() {
  int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset reports the same error; keep the message of the failed step.
  int extended = sqlite3_extended_errcode(_db);
  std::string message = describe(_db, rc);
  sqlite3_reset(_stmt);
  throw_failure(_db, rc, extended, message);
}

void Statement::reset() noexcept {
  sqlite3_reset(_stmt);
  sqlite3_clear_bindings(_stmt);
}

int Statement::column_count() const { return sqlite3_column_count(_stmt); }

SqlValue Statement::column(int index) const { return column_value(_stmt, index); }

SqlValue column_value(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, index);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      int size = sqlite3_column_bytes(stmt, index);
      return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      int size = sqlite3_column_bytes(stmt, index);
      return SqlBlob{std::string(data != nullptr ? data : "", static_cast<std::size_t>(size))};
    }
    default:
      return std::monostate{};
  }
}

SqlRow row_values(sqlite3_stmt* stmt) {
  SqlRow out;
  const int n = sqlite3_column_count(stmt);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(column_value(stmt, i));
  return out;
}

SqlRow Statement::row() const {
  SqlRow out;
  int n = column_count();
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(column(i));
  return out;
}

// ---- Connection -----------------------------------------------------------

Connection Connection::open(const std::string& path, double busy_timeout_s) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                         busy_timeout_s);
}

namespace {

// A writer killed inside a transaction of a store in rollback-journal mode
// (a first boot cut off while it lays the store out) leaves a hot journal
// beside it, which SQLite rolls back at the next read, and which a
// read-only connection may not roll back: every read-only open would then
// fail for good. The roll-back brings back the store as last committed, so
// it is done here on a read-write connection of its own before such an
// open. Failing that (a read-only file system, a store held by a writer),
// the read-only open goes on and reports what it meets. The roll-back is
// all that connection changes: beside a write-ahead log (a stray journal
// next to a store in WAL mode), the last connection's close would fold the
// whole log into the main file and remove it, so this one closes without.
void recover_hot_journal(const std::string& path, double busy_timeout_s) noexcept {
  std::error_code ec;
  const auto journal_size = std::filesystem::file_size(path + "-journal", ec);
  if (ec || journal_size == 0) return;
  const bool beside_log = std::filesystem::exists(path + "-wal", ec);
  configure_sqlite_once();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    if (beside_log) (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout_s * 1000));
    (void)sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

}  // namespace

Connection Connection::open_read_only(const std::string& path, double busy_timeout_s) {
  recover_hot_journal(path, busy_timeout_s);
  return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, busy_timeout_s);
}

Connection Connection::open_read_only_one_thread(const std::string& path, double busy_timeout_s) {
  recover_hot_journal(path, busy_timeout_s);
  return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout_s);
}

Connection Connection::open_uri_read_only(const std::string& uri, double busy_timeout_s) {
  return open_with_flags(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, busy_timeout_s);
}

Connection Connection::open_uri_read_only_one_thread(const std::string& uri, double busy_timeout_s) {
  return open_with_flags(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, busy_timeout_s);
}

Connection Connection::open_with_flags(const std::string& path, int flags, double busy_timeout_s) {
  configure_sqlite_once();
  Connection conn;
  int rc = sqlite3_open_v2(path.c_str(), &conn._db, flags, interruptible_vfs());
  if (rc != SQLITE_OK) {
    std::string message = describe(conn._db, rc);
    int extended = conn._db != nullptr ? sqlite3_extended_errcode(conn._db) : rc;
    conn.close();
    throw SqliteError(rc & 0xff, extended, message);
  }
  sqlite3_extended_result_codes(conn._db, 1);
  // Every connection zeroes what it deletes and the pages it frees, whatever
  // the library's built-in default: a forget relies on it, and so does any
  // other write that replaces a row.
  sqlite3_exec(conn._db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
  double ms = busy_timeout_s * 1000.0;
  sqlite3_busy_timeout(conn._db, ms > 0 ? static_cast<int>(ms) : 0);
  sqlite3_progress_handler(conn._db, kStepsBetweenInterruptChecks, &end_statement_if_interrupted, nullptr);
  return conn;
}

Connection::~Connection() { close(); }

void Connection::interrupt_running() const noexcept {
  if (_db != nullptr) sqlite3_interrupt(_db);
}

Connection::Connection(Connection&& other) noexcept
    : _db(other._db), _cache(std::move(other._cache)) {
  other._db = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    _db = other._db;
    _cache = std::move(other._cache);
    other._db = nullptr;
  }
  return *this;
}

void Connection::close() noexcept {
  _cache.clear();  // finalizes every cached statement before the close
  if (_db != nullptr) {
    // The last connection's close folds the write-ahead log into the main
    // file: seconds after a large write, which a start cut off need not
    // wait for. The log keeps every commit; the next open reads it.
    if (closes_without_checkpoint.load() > 0 && interrupt_requested() != 0) {
      (void)sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(_db);
    _db = nullptr;
  }
}

void Connection::flush_cache() noexcept {
  // A failure (a full disk) comes back at the commit, which reports it.
  if (_db != nullptr) (void)sqlite3_db_cacheflush(_db);
}

CloseWithoutCheckpointAfterInterrupt::CloseWithoutCheckpointAfterInterrupt() noexcept {
  closes_without_checkpoint.fetch_add(1);
}

CloseWithoutCheckpointAfterInterrupt::~CloseWithoutCheckpointAfterInterrupt() {
  closes_without_checkpoint.fetch_sub(1);
}

void Connection::require_open() const {
  if (_db == nullptr) {
    throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "Cannot operate on a closed database.");
  }
}

bool Connection::in_transaction() const { return _db != nullptr && sqlite3_get_autocommit(_db) == 0; }

void Connection::run_statement(Statement& stmt, const SqlParams& params, const RowSink& on_row) {
  try {
    stmt.bind_all(params);
    while (stmt.step()) on_row(stmt.row());
  } catch (...) {
    stmt.reset();
    throw;
  }
  stmt.reset();
}

void Connection::execute_each(std::string_view sql, const SqlParams& params, const RowSink& on_row) {
  require_open();
  std::string key(sql);
  auto it = _cache.find(key);
  if (it == _cache.end()) {
    if (_cache.size() >= kMaxCachedStatements) return execute_each_uncached(sql, params, on_row);
    auto entry = std::make_unique<CacheEntry>(CacheEntry{Statement(_db, sql), false});
    it = _cache.emplace(std::move(key), std::move(entry)).first;
  }
  CacheEntry& entry = *it->second;
  // A statement already stepping higher up the stack (a nested use of the
  // same text) cannot be shared: run a fresh one.
  if (entry.in_use) return execute_each_uncached(sql, params, on_row);
  entry.in_use = true;
  struct Release {
    CacheEntry& e;
    ~Release() { e.in_use = false; }
  } release{entry};
  run_statement(entry.statement, params, on_row);
}

void Connection::execute_each_uncached(std::string_view sql, const SqlParams& params, const RowSink& on_row) {
  require_open();
  Statement stmt(_db, sql);
  run_statement(stmt, params, on_row);
}

std::vector<SqlRow> Connection::execute(std::string_view sql, const SqlParams& params) {
  std::vector<SqlRow> rows;
  execute_each(sql, params, [&rows](SqlRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::vector<SqlRow> Connection::execute_uncached(std::string_view sql, const SqlParams& params) {
  std::vector<SqlRow> rows;
  execute_each_uncached(sql, params, [&rows](SqlRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::int64_t Connection::run(std::string_view sql, const SqlParams& params) {
  execute(sql, params);
  return changes();
}

std::optional<SqlRow> Connection::query_one(std::string_view sql, const SqlParams& params) {
  auto rows = execute(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<SqlValue> Connection::query_value(std::string_view sql, const SqlParams& params) {
  auto row = query_one(sql, params);
  if (!row || row->empty()) return std::nullopt;
  return std::move(row->front());
}

void Connection::exec(std::string_view sql) {
  require_open();
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(_db, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw_failure(_db, rc, sqlite3_extended_errcode(_db), message);
  }
}

std::int64_t Connection::changes() const {
  require_open();
  return sqlite3_changes64(_db);
}

std::int64_t Connection::total_changes() const {
  require_open();
  return sqlite3_total_changes64(_db);
}

std::int64_t pragma_int(Connection& conn, std::string_view sql) {
  auto value = conn.query_value(sql);
  if (!value) throw SqliteError(1, 1, std::string(sql) + " answered no row");
  auto number = sql_as_int(*value);
  if (!number) throw SqliteError(1, 1, std::string(sql) + " answered no integer");
  return *number;
}

// ---- waits for another connection's lock ----------------------------------------------

namespace {

thread_local LockWaitStop* innermost_lock_wait_stop = nullptr;
thread_local std::uint64_t lock_waits_noticed = 0;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

LockWaitStop::LockWaitStop(std::stop_token stop) : _stop(std::move(stop)), _outer(innermost_lock_wait_stop) {
  innermost_lock_wait_stop = this;
}

LockWaitStop::~LockWaitStop() { innermost_lock_wait_stop = _outer; }

bool LockWaitStop::requested() noexcept {
  return innermost_lock_wait_stop != nullptr && innermost_lock_wait_stop->_stop.stop_requested();
}

NoticedLockWait::NoticedLockWait(Connection& conn, double notice_s, std::string logger, std::string what)
    : _db(conn.get()), _timeout_ms(0), _notice_s(notice_s), _logger(std::move(logger)), _what(std::move(what)) {
  if (_db == nullptr) return;  // a closed connection: its statements raise as they did
  // The time-out as it stands (a host may have set its own), read through
  // the connection's cached statement.
  const std::optional<SqlValue> timeout = conn.query_value("PRAGMA busy_timeout");
  if (timeout && std::holds_alternative<std::int64_t>(*timeout)) {
    _timeout_ms = static_cast<int>(std::get<std::int64_t>(*timeout));
  }
  sqlite3_busy_handler(_db, &NoticedLockWait::on_busy, this);
}

NoticedLockWait::~NoticedLockWait() {
  if (_db != nullptr) sqlite3_busy_timeout(_db, _timeout_ms);
}

std::uint64_t NoticedLockWait::noticed_lock_waits() noexcept { return lock_waits_noticed; }

int NoticedLockWait::on_busy(void* self, int count) {
  auto* wait = static_cast<NoticedLockWait*>(self);
  const double now = steady_seconds();
  if (count == 0) {
    wait->_began = now;
    wait->_noticed = false;
  }
  const double waited = now - wait->_began;
  const double timeout = wait->_timeout_ms / 1000.0;
  if (LockWaitStop::requested() || interrupting_steps() || waited >= timeout) return 0;
  if (!wait->_noticed && waited >= wait->_notice_s) {
    wait->_noticed = true;
    ++lock_waits_noticed;
    try {
      get_logger(wait->_logger)
          ->warn("{} waited {:.1f} s so far for the store's write lock, which another connection holds (another "
                 "process writing to the same store?); the wait goes on for up to {:.0f} s in all",
                 wait->_what, waited, timeout);
    } catch (...) {
      // The wait goes on unlogged rather than end for a log line.
    }
  }
  // Short steps at first (most waits are a commit's length), then 50 ms.
  static constexpr int STEPS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
  const int step = count < static_cast<int>(std::size(STEPS_MS)) ? STEPS_MS[count] : 50;
  const int left_ms = static_cast<int>((timeout - waited) * 1000.0) + 1;
  sqlite3_sleep(std::min(step, left_ms));
  return 1;
}

}  // namespace vorna::storage
