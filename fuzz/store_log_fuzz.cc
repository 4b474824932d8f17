// A store in WAL mode as a killed program leaves it: its main file, its
// write-ahead log and the log's index ("-shm"), any bytes in each, with no
// program holding them. The check every command makes of a store reads the
// log through an index of its own, never the one beside it; it passes or
// refuses with its StoreFileError (or the database library's error); a
// read of every table through the same index, and a snapshot of what
// passed the check, end without crashing. Nothing beside the store is made
// or changed by any of them.
//
// The input is three files one after the other: a 4-byte little-endian
// length of the main file, a 4-byte length of the log, the main file, the
// log and the index (the rest). Lengths beyond the input are cut to it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_file_check.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

namespace {

std::uint32_t length_at(std::string_view input, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && at + i < input.size(); ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(input[at + i])} << (8 * i);
  }
  return value;
}

std::string_view take(std::string_view& input, std::size_t length) {
  const std::string_view part = input.substr(0, std::min(length, input.size()));
  input.remove_prefix(part.size());
  return part;
}

std::string contents(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "(none)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vorna::fuzz::as_text(data, size);
  const std::uint32_t main_length = length_at(input, 0);
  const std::uint32_t log_length = length_at(input, 4);
  input.remove_prefix(std::min<std::size_t>(8, input.size()));
  const std::string_view main_file = take(input, main_length);
  const std::string_view log = take(input, log_length);
  const std::string_view index = input;

  const fs::path dir = vorna::fuzz::scratch_dir() / "store";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path db = dir / "store.db";
  vorna::fuzz::write_file(db, main_file);
  vorna::fuzz::write_file(db.string() + "-wal", log);
  if (!index.empty()) vorna::fuzz::write_file(db.string() + "-shm", index);
  const std::string before = contents(db) + contents(db.string() + "-wal") + contents(db.string() + "-shm");

  bool passed = false;
  try {
    vorna::storage::check_store_file(db);
    passed = true;
  } catch (const vorna::Error&) {
  }
  try {
    if (const auto uri = vorna::storage::stopped_store_read_uri(db)) {
      auto con = vorna::storage::Connection::open_uri_read_only(*uri, 0.0);
      for (const auto& row : con.execute_uncached(
               "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
        const auto name = vorna::storage::sql_as_text(row.at(0));
        if (!name) continue;
        std::string quoted = "\"";
        for (char c : *name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        (void)con.query_value("SELECT COUNT(*) FROM " + quoted + "\"");
      }
      (void)con.query_value("PRAGMA quick_check(5)");
    }
  } catch (const vorna::Error&) {
  }
  // A snapshot is taken, as the commands take it, of what passed the check.
  const fs::path snapshot = vorna::fuzz::scratch_dir() / "snapshot" / "copy.db";
  if (passed) {
    try {
      (void)vorna::storage::snapshot_store(db, snapshot);
    } catch (const vorna::Error&) {
    } catch (const fs::filesystem_error&) {
    }
    vorna::storage::discard_snapshot(snapshot);
  }
  // A read of a store no program holds leaves its files as they were.
  if (contents(db) + contents(db.string() + "-wal") + contents(db.string() + "-shm") != before) std::abort();
  return 0;
}
