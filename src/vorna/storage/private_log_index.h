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

namespace vorna::storage {

// The name of the VFS, to give as the "vfs" parameter of a URI opened
// read-only. Registered (not as the default) on the first call; throws
// StateError when SQLite refuses the registration.
const char* private_log_index_vfs();

}  // namespace vorna::storage
