#pragma once

// What a program killed just after it first wrote a store leaves beside it:
// a write-ahead log of its header alone and the log's index ("-shm") as the
// program last wrote it, which no program holds any more and which names
// another log than the one beside it. A reader that trusted that index
// would wait for a writer to rebuild it.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "torn_checkpoint.h"

namespace vorna::testing {

// How the index left beside the log disagrees with it.
enum class StaleIndex {
  OTHER_SALTS,  // its header names a log of other salts
  MORE_FRAMES,  // its header names this log, with frames the log does not hold
};

inline const char* to_string(StaleIndex kind) {
  return kind == StaleIndex::OTHER_SALTS ? "an index of another log" : "an index of more frames than the log holds";
}

namespace stale_detail {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  EXPECT_TRUE(out.good()) << "could not write " << path;
}

inline void store_big(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

}  // namespace stale_detail

// Leaves beside the store at `db` (in WAL mode, with no program having it
// open and no log or index beside it) a log of its header alone (32 bytes)
// and a 32 KB index whose header disagrees with it as `kind` says. The
// store itself is not changed: the index is that of a copy of it, taken
// while a connection to the copy had written to it. Adds a test failure
// when it cannot.
inline void leave_stale_log_index(const std::filesystem::path& db, StaleIndex kind) {
  namespace fs = std::filesystem;
  const fs::path copy = db.string() + ".stale-copy";
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
  std::string index, log_header;
  sqlite3* con = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &con), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(con,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                         "CREATE TABLE stale_probe (x); INSERT INTO stale_probe VALUES (1); "
                         "INSERT INTO stale_probe VALUES (2);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(con);
  // The index is mapped from its file: what the connection wrote is there.
  index = stale_detail::read_all(copy.string() + "-shm");
  log_header = stale_detail::read_all(copy.string() + "-wal").substr(0, 32);
  sqlite3_close(con);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
  ASSERT_EQ(index.size(), 32768u);
  ASSERT_EQ(log_header.size(), 32u);
  if (kind == StaleIndex::OTHER_SALTS) {
    // New salts, and the header's checksum made anew over them, as the
    // writer's next log would have them.
    auto* bytes = reinterpret_cast<unsigned char*>(log_header.data());
    for (int i = 16; i < 24; ++i) bytes[i] = static_cast<unsigned char>(bytes[i] ^ 0x5a);
    const bool big_endian = (torn_detail::load_big(bytes) & 1) != 0;
    std::uint32_t s1 = 0, s2 = 0;
    torn_detail::add_checksum(big_endian, bytes, 24, s1, s2);
    stale_detail::store_big(bytes + 24, s1);
    stale_detail::store_big(bytes + 28, s2);
  }
  stale_detail::write_all(db.string() + "-wal", log_header);
  stale_detail::write_all(db.string() + "-shm", index);
}

}  // namespace vorna::testing
