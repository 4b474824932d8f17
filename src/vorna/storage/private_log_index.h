#pragma once

// Reading a database in WAL mode whose write-ahead log lies beside it
// without the log's index (its "-shm" file), without making that file.
// SQLite's own readers make the index when it is missing, even on a
// read-only connection; through this VFS the index is kept in the
// connection's own memory instead, built from the log when the connection
// first reads, and nothing is created, written or locked beside the
// database (the main file takes SQLite's usual shared read lock).
//
// Only for read-only connections, and only while no other connection uses
// the log: the index is this connection's alone, so another process that
// writes the database meanwhile is not seen (a program writing it has its
// "-shm" beside it, and is read through that instead). Free function; the
// VFS is registered once per process, on the first call, from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

// The name of the VFS, to give as the "vfs" parameter of a URI opened
// read-only. Registered (not as the default) on the first call; throws
// StateError when SQLite refuses the registration.
const char* private_log_index_vfs();

// Whether a program (this one among them) has the store at `db_path` open:
// every connection of SQLite's that uses the log's index holds a lock on
// its "-shm" while it is open, and a program that was killed holds none,
// so an index nobody locks is one a killed or refused program left (its
// header may name another log than the one beside it). Asks the system's
// table of locks, so no descriptor of the index is opened (closing one
// would drop this process's own SQLite locks on it). False when there is
// no "-shm"; true when the table of locks cannot be read, so that the
// index is then read as the store's writers share it. Never throws.
bool log_index_in_use(const std::filesystem::path& db_path) noexcept;

// The URI of a read-only connection that reads the store at `db_path` as
// SQLite reads it, with its log, and makes, writes and locks nothing beside
// it, for a store that no program has open: its main file alone (immutable)
// when no log with anything in it lies beside it, else through an index of
// the log kept in this connection's memory, whether the log's index is
// missing, left by a killed program or cannot be written (a read-only
// folder). Nothing when the store is not in WAL mode or a program has it
// open (its shared index, or its journal, is the way then).
std::optional<std::string> stopped_store_read_uri(const std::filesystem::path& db_path);

// A read-only connection to the store at `db_path`: through
// stopped_store_read_uri where no program has it open (it then folds
// nothing into the main file as it closes), else on its plain path, as the
// program that has it open shares it. For a command that reads a few rows
// of a store and must leave a stopped one as it found it. Throws
// SqliteError as Connection::open_read_only does.
Connection open_store_read_only(const std::filesystem::path& db_path, double busy_timeout_s);

}  // namespace vorna::storage
