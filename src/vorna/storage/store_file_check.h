#pragma once

// What a command is told when the path it was given as a store, or as a
// data directory, names something else: a folder, a file that is no
// database, a database of another program, or a store whose file is
// damaged. Every command and program that opens a store by path says it in
// these words, one sentence that names the path and what to do, instead of
// the database library's own ("file is not a database", "no such table").
// Free functions; they keep nothing and may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "vorna/base/error.h"

namespace vorna::storage {

// A path given as a store that names no store of ours, or a store whose
// file is damaged. The message is the whole sentence ("<path> is not a
// Vorna store (...): give ..."); it ends with a full stop, so a command may
// add what it did not do.
class StoreFileError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Throws StoreFileError when something exists at `db_path` that is not a
// store of ours: a folder, a file that is not a database, or a database
// without the store's nodes table that holds tables the store never makes
// (a store whose first start did not finish holds its metadata table alone,
// or nothing, and passes). Reads the file's first bytes and, for a
// database, its list of tables on a read-only connection that makes no
// file: of the main file alone when no write-ahead log with anything in it
// lies beside it (no journal is rolled back either), else as SQLite reads
// the store, with its log (through the log's index when a program has the
// store open, one consistent state even while it writes and checkpoints
// the store, else through an index kept in memory, also where a killed
// program left its index beside the log). Writes nothing, not even
// to the log's index, but for the mark a reader takes there when this
// process has the store open itself.
// Nothing at `db_path`, and an empty file, pass. A list of tables that
// cannot be read because the store is damaged throws the damaged-store
// StoreFileError; one that cannot be read for a lock or an index that
// cannot be opened throws the database library's error.
void check_store_file(const std::filesystem::path& db_path);

// Called inside a catch block of a command that opened and read the store
// at `db_path`: throws StoreFileError naming `db_path` when the error being
// handled is the database library saying that the file is damaged or not a
// database, or failing to read it from the disk; rethrows the error being
// handled otherwise.
[[noreturn]] void rethrow_store_failure(const std::filesystem::path& db_path);

// Whether the file at `path` begins with the database library's magic
// text, as every store file does: a file that does and cannot be read is
// damaged, rather than some other kind of file. False when it cannot be read.
bool starts_as_database_file(const std::filesystem::path& path);

// What is wrong with `data_dir` as the folder a store lives in (it, its
// "db" or its "runtime" folder exists and is not a folder), in one sentence
// naming the path; nothing when it can be used (also when it does not exist
// yet: the start makes it). Reads only.
std::optional<std::string> data_dir_problem(const std::filesystem::path& data_dir);

}  // namespace vorna::storage
