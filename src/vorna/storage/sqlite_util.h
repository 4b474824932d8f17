#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorna::storage {

// Bytes stored in a BLOB column (kept apart from text so that binding and
// reading keep the column type).
struct SqlBlob {
  std::string bytes;
  bool operator==(const SqlBlob&) const = default;
};

// One column value as the database gives it: NULL, integer, real, text or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;
using SqlParams = std::vector<SqlValue>;

// Conversions for building parameter lists: sql_params("id", 3, 0.5, nullptr).
inline SqlValue to_sql_value(std::nullptr_t) { return std::monostate{}; }
inline SqlValue to_sql_value(std::monostate) { return std::monostate{}; }
inline SqlValue to_sql_value(bool v) { return std::int64_t{v ? 1 : 0}; }
inline SqlValue to_sql_value(int v) { return std::int64_t{v}; }
inline SqlValue to_sql_value(long v) { return static_cast<std::int64_t>(v); }
inline SqlValue to_sql_value(long long v) { return static_cast<std::int64_t>(v); }
inline SqlValue to_sql_value(double v) { return v; }
inline SqlValue to_sql_value(const char* v) { return std::string(v); }
inline SqlValue to_sql_value(std::string_view v) { return std::string(v); }
inline SqlValue to_sql_value(const std::string& v) { return v; }
inline SqlValue to_sql_value(std::string&& v) { return std::move(v); }
inline SqlValue to_sql_value(SqlBlob v) { return v; }
inline SqlValue to_sql_value(const SqlValue& v) { return v; }
inline SqlValue to_sql_value(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}

template <class... Args>
SqlParams sql_params(Args&&... args) {
  SqlParams out;
  out.reserve(sizeof...(Args));
  (out.push_back(to_sql_value(std::forward<Args>(args))), ...);
  return out;
}

// Accessors that tolerate the value kinds SQLite may hand back for a column.
bool sql_is_null(const SqlValue& v);
// Integer value (a real is truncated, text parsed); nothing for NULL or unparsable.
std::optional<std::int64_t> sql_as_int(const SqlValue& v);
// The text of a text value (BLOB bytes as they are, numbers in decimal);
// nothing for NULL.
std::optional<std::string> sql_as_text(const SqlValue& v);

// An error reported by SQLite. `kind()` names the class of failure the way
// cause texts name it ("OperationalError", "IntegrityError", ...).
class SqliteError : public Error {
 public:
  SqliteError(int code, int extended_code, const std::string& message);
  int code() const { return _code; }  // primary result code (SQLITE_BUSY, ...)
  int extended_code() const { return _extended_code; }
  const char* kind() const;
  bool is_busy() const;  // SQLITE_BUSY or SQLITE_LOCKED

 private:
  int _code;
  int _extended_code;
};

// Whether `error` says the database file itself is damaged
// (SQLITE_CORRUPT, SQLITE_NOTADB): reading on finds no more rows there.
bool is_damage_error(const SqliteError& error);

// Throws SqliteError for `rc` with the connection's current message
// (InterruptedError for a statement an interrupt ended, see below).
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);

// Whether `error` is a write refused for want of room on the disk
// (SQLITE_FULL, or a file operation that met ENOSPC).
bool is_disk_full(const std::exception& error);

// The bytes the folder of the file at `path` may still take, or nothing
// when that cannot be told.
std::optional<std::int64_t> free_bytes_beside(const std::string& path);

// A store call that answers a refused write without raising (save_node's
// false) notes its cause here, on the calling thread; the caller that must
// tell a full disk from other refusals takes the note once after the call.
struct RefusedWrite {
  bool for_room = false;  // the disk (or the quota) had no room for it
  std::string cause;      // as cause_text gives it
};
void note_refused_write(const std::exception& cause) noexcept;
// The last refusal noted on this thread since the last take, if any;
// clears the note.
std::optional<RefusedWrite> take_refused_write() noexcept;

// Every connection opened by Connection ends a statement that runs while
// interrupting_steps() (vorna/base/interrupt.h) within a few thousand of
// the library's steps, and the call that ran it throws InterruptedError
// instead of SqliteError: a long statement (an index built over a whole
// table, a read of every row) inside an InterruptibleSteps answers a ^C at
// once instead of at its end. A statement of a few steps (a commit, a
// rollback, a one-row write) always runs to its end.

// "IntegrityError: FOREIGN KEY constraint failed": the kind name of an error
// and its message, the form in which bulk writes report a failed record.
std::string cause_text(const std::exception& error);

// The SQLite URI that opens `path` read-only: "file:" and the path with
// "%", "?" and "#" percent-encoded (an absolute path behind an empty
// authority), then "?mode=ro", and "&immutable=1" when `immutable`.
std::string read_only_uri(const std::filesystem::path& path, bool immutable);

// Whether the SQLite file at `path` says in its header that it is in WAL
// mode (write and read versions 2); false when it cannot be read.
bool header_says_wal(const std::filesystem::path& path);

// Settles the process-wide settings of the database library that only hold
// when made before its first use; every way of opening a database here
// calls it first. Any thread; only the first call does anything.
void configure_sqlite_once();

// The value of column `index` of the row `stmt` stands on, as the database
// typed it; all its columns.
SqlValue column_value(sqlite3_stmt* stmt, int index);
SqlRow row_values(sqlite3_stmt* stmt);

// Owner of one prepared statement. Move-only; finalizes on destruction.
class Statement {
 public:
  // Prepares the first statement of `sql`. Throws SqliteError.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `params` to placeholders 1..n. Throws SqliteError when the count
  // does not match the statement's placeholders.
  void bind_all(const SqlParams& params);
  // The same without copying texts and blobs: SQLite reads them where they
  // are, so `params` must stay unchanged until the next reset.
  void bind_all_borrowed(const SqlParams& params);
  // Advances; true when a row is ready, false when the statement is done.
  // Throws SqliteError (and resets the statement) on failure.
  bool step();
  // Back to the start with no bindings; never fails.
  void reset() noexcept;

  int column_count() const;
  SqlValue column(int index) const;
  SqlRow row() const;
  sqlite3_stmt* get() const { return _stmt; }

 private:
  void bind_params(const SqlParams& params, bool copy);

  sqlite3* _db = nullptr;
  sqlite3_stmt* _stmt = nullptr;
};

// Owner of one SQLite connection in autocommit mode, with a cache of prepared
// statements keyed by SQL text. Not thread-safe by itself: the store that
// owns it serialises every use under its lock.
class Connection {
 public:
  Connection() = default;
  // Opens `path` (":memory:" for a private in-memory database) with
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX and a
  // busy timeout of `busy_timeout_s` seconds. Throws SqliteError.
  static Connection open(const std::string& path, double busy_timeout_s);
  // Opens the existing database at `path` read-only (SQLITE_OPEN_READONLY,
  // the plain path, never a URI: no character of the path changes the open)
  // with a busy timeout of `busy_timeout_s` seconds. A missing file is an
  // error and is not created. A hot journal that a writer killed mid-way
  // left beside it is rolled back first, on a read-write connection of its
  // own, since a read-only one may not. Throws SqliteError.
  static Connection open_read_only(const std::string& path, double busy_timeout_s);
  // As open_read_only, for a connection that only the calling thread uses
  // for its whole life (SQLITE_OPEN_NOMUTEX): SQLite then takes no mutex of
  // the connection on each call, which a read of many rows and columns pays
  // for on every value. Using it from a second thread is undefined.
  static Connection open_read_only_one_thread(const std::string& path, double busy_timeout_s);
  // Opens the SQLite URI `uri` ("file:...", with its query parameters)
  // with SQLITE_OPEN_READONLY | SQLITE_OPEN_URI: the caller has encoded
  // the path so that no character of it reaches the query. Throws SqliteError.
  static Connection open_uri_read_only(const std::string& uri, double busy_timeout_s);
  // As open_uri_read_only, for a connection that only the calling thread
  // uses for its whole life (as open_read_only_one_thread).
  static Connection open_uri_read_only_one_thread(const std::string& uri, double busy_timeout_s);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return _db != nullptr; }
  sqlite3* get() const { return _db; }
  // Finalizes cached statements and closes; idempotent.
  void close() noexcept;

  // Whether an explicit transaction is open (the connection is out of autocommit).
  bool in_transaction() const;

  // Asks the statement running on this connection, from any thread, to
  // stop (sqlite3_interrupt): a commit not yet begun is not made, and the
  // checkpoint after a commit stops where it is, the commit made. The call
  // then throws InterruptedError when an interrupt was requested. Nothing
  // when no statement runs. The connection must stay open until this
  // returns.
  void interrupt_running() const noexcept;

  // Writes the pages the open transaction has changed so far to the log
  // (or journal), committing nothing, so that its commit has only the rest
  // to write: a long transaction calls it between its steps, where an
  // interrupt can still end it. Failures are left to the commit.
  void flush_cache() noexcept;

  // Runs one statement (prepared once and cached by its text) and answers
  // every result row. Throws SqliteError; a closed connection throws too.
  std::vector<SqlRow> execute(std::string_view sql, const SqlParams& params = {});
  // As execute, without caching the statement (for one-off or caller-supplied SQL).
  std::vector<SqlRow> execute_uncached(std::string_view sql, const SqlParams& params = {});
  // Receives each result row as the statement steps to it.
  using RowSink = std::function<void(SqlRow&&)>;
  // As execute, handing each row to `on_row` as soon as it is stepped to
  // instead of gathering them: when a later step fails, the rows handed
  // over before it stay with the caller. `on_row` must not use this
  // statement text again. Throws SqliteError (and what `on_row` throws).
  void execute_each(std::string_view sql, const SqlParams& params, const RowSink& on_row);
  void execute_each_uncached(std::string_view sql, const SqlParams& params, const RowSink& on_row);
  // Runs one statement and answers the number of rows it changed.
  std::int64_t run(std::string_view sql, const SqlParams& params = {});
  // The first row of a statement's result, or nothing.
  std::optional<SqlRow> query_one(std::string_view sql, const SqlParams& params = {});
  // The first column of the first row, or nothing when there is no row.
  std::optional<SqlValue> query_value(std::string_view sql, const SqlParams& params = {});
  // Runs one or more statements without parameters, ignoring their rows.
  void exec(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t total_changes() const;

 private:
  struct CacheEntry {
    Statement statement;
    bool in_use = false;
  };
  static Connection open_with_flags(const std::string& path, int flags, double busy_timeout_s);
  static void run_statement(Statement& stmt, const SqlParams& params, const RowSink& on_row);
  void require_open() const;

  sqlite3* _db = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CacheEntry>> _cache;
};

// While one lives (on any thread) and an interrupt was requested, every
// Connection closes without folding the write-ahead log into the main file,
// which the last connection's close otherwise does: a start cut off ends
// without that wait, and the next open reads the log, which holds every
// commit. Scopes may nest and overlap.
class CloseWithoutCheckpointAfterInterrupt {
 public:
  CloseWithoutCheckpointAfterInterrupt() noexcept;
  ~CloseWithoutCheckpointAfterInterrupt();
  CloseWithoutCheckpointAfterInterrupt(const CloseWithoutCheckpointAfterInterrupt&) = delete;
  CloseWithoutCheckpointAfterInterrupt& operator=(const CloseWithoutCheckpointAfterInterrupt&) = delete;
};

// While it lives, the waits of the calling thread's NoticedLockWait scopes
// for a lock another connection holds give up once `stop` is requested, at
// the next turn of their busy handler (within a few tens of milliseconds):
// a thread its owner must join (a flush thread) waits this way. Scopes
// nest; the innermost one counts. Not shared between threads.
class LockWaitStop {
 public:
  explicit LockWaitStop(std::stop_token stop);
  ~LockWaitStop();
  LockWaitStop(const LockWaitStop&) = delete;
  LockWaitStop& operator=(const LockWaitStop&) = delete;
  // Whether the calling thread's innermost scope was asked to stop.
  static bool requested() noexcept;

 private:
  std::stop_token _stop;
  LockWaitStop* _outer;
};

// While it lives, `conn`'s waits for a lock another connection (another
// process) holds are made by a busy handler of its own: as long as the
// connection's busy time-out as it stood, in steps of at most 50 ms; a wait
// that lasts `notice_s` is logged once as a warning on `logger`, naming
// `what` ("a flush's writes"); and a wait ends at once (SQLITE_BUSY) when
// the calling thread's LockWaitStop is requested. The connection's own
// busy time-out is set back when it ends. Requires the connection to be
// used by the calling thread alone while it lives (under its store's
// lock). Counts the waits it logged on the calling thread
// (noticed_lock_waits).
class NoticedLockWait {
 public:
  NoticedLockWait(Connection& conn, double notice_s, std::string logger, std::string what);
  ~NoticedLockWait();
  NoticedLockWait(const NoticedLockWait&) = delete;
  NoticedLockWait& operator=(const NoticedLockWait&) = delete;

  // The lock waits logged on the calling thread so far.
  static std::uint64_t noticed_lock_waits() noexcept;

 private:
  static int on_busy(void* self, int count);

  sqlite3* _db;
  int _timeout_ms;
  double _notice_s;
  std::string _logger;
  std::string _what;
  double _began = 0.0;  // steady seconds, of the wait under way
  bool _noticed = false;
};

// The integer a PRAGMA (or any one-value query) answers on `conn`. Throws
// SqliteError when it answers no row or no integer.
std::int64_t pragma_int(Connection& conn, std::string_view sql);

}  // namespace vorna::storage
