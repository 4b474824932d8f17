#pragma once

// The state in which a checkpoint cut off (by a kill, or a disk that filled
// while it wrote) leaves a database in WAL mode: part of what the log holds
// copied into the main file, the log itself as it was. Read with its log,
// the database is whole; its main file alone is torn.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorna::testing {

namespace torn_detail {

inline std::uint32_t load_big(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

inline std::uint32_t load_little(const unsigned char* at) {
  return (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) | at[0];
}

// The log's running checksum over `size` bytes (a multiple of 8), its words
// in the byte order the log's magic number names.
inline void add_checksum(bool big_endian, const unsigned char* data, std::size_t size, std::uint32_t& s1,
                         std::uint32_t& s2) {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint32_t x0 = big_endian ? load_big(data + i) : load_little(data + i);
    const std::uint32_t x1 = big_endian ? load_big(data + i + 4) : load_little(data + i + 4);
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
}

}  // namespace torn_detail

// Where each page the log of `db` holds lies in it, at its newest committed
// version: the page number with the offset of that version's bytes. The
// log is read as SQLite reads it in a recovery: a 32-byte header (magic,
// version, page size, checkpoint sequence, two salts, a checksum of the
// first 24 bytes), then frames of a 24-byte header (page number, the size
// of the database after a commit or 0, the salts, a running checksum) and
// one page each; a frame whose salts or checksum do not follow ends the log,
// and frames after the last commit are not part of it. `page_size` is set
// to the log's page size. Empty when there is no log or no commit in it.
inline std::map<std::uint32_t, std::uint64_t> committed_log_pages(const std::filesystem::path& db,
                                                                  std::uint32_t& page_size) {
  using torn_detail::load_big;
  std::map<std::uint32_t, std::uint64_t> committed;
  page_size = 0;
  std::string log;
  {
    std::ifstream in(db.string() + "-wal", std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (log.size() < 32) return committed;
  const auto* bytes = reinterpret_cast<const unsigned char*>(log.data());
  const std::uint32_t magic = load_big(bytes);
  if (magic != 0x377f0682 && magic != 0x377f0683) return committed;
  const bool big_endian = (magic & 1) != 0;
  page_size = load_big(bytes + 8);
  if (page_size == 1) page_size = 65536;
  std::uint32_t s1 = 0, s2 = 0;
  torn_detail::add_checksum(big_endian, bytes, 24, s1, s2);
  if (s1 != load_big(bytes + 24) || s2 != load_big(bytes + 28)) return committed;
  std::map<std::uint32_t, std::uint64_t> pending;
  const std::size_t frame_size = 24 + std::size_t{page_size};
  for (std::size_t at = 32; at + frame_size <= log.size(); at += frame_size) {
    const unsigned char* frame = bytes + at;
    if (std::string_view(log.data() + at + 8, 8) != std::string_view(log.data() + 16, 8)) break;  // the salts
    torn_detail::add_checksum(big_endian, frame, 8, s1, s2);
    torn_detail::add_checksum(big_endian, frame + 24, page_size, s1, s2);
    if (s1 != load_big(frame + 16) || s2 != load_big(frame + 20)) break;
    pending[load_big(frame)] = at + 24;
    if (load_big(frame + 4) != 0) {
      for (const auto& [page, offset] : pending) committed[page] = offset;
      pending.clear();
    }
  }
  return committed;
}

// Copies the newest committed version of the lower half (by page number,
// the order in which a checkpoint writes them; rounded up) of the pages the
// log of `db` holds into its main file, as a checkpoint cut off half way
// leaves it, and leaves the log and its index as they are. Returns the
// number of pages copied; adds a test failure when the log holds no commit.
inline std::size_t cut_checkpoint_short(const std::filesystem::path& db) {
  std::uint32_t page_size = 0;
  const std::map<std::uint32_t, std::uint64_t> pages = committed_log_pages(db, page_size);
  EXPECT_FALSE(pages.empty()) << "the log of " << db << " holds no commit";
  if (pages.empty()) return 0;
  std::string log;
  {
    std::ifstream in(db.string() + "-wal", std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::fstream main(db, std::ios::binary | std::ios::in | std::ios::out);
  const std::size_t half = (pages.size() + 1) / 2;
  std::size_t copied = 0;
  for (auto it = pages.begin(); copied < half; ++it, ++copied) {
    main.seekp(static_cast<std::streamoff>(std::uint64_t{it->first - 1} * page_size));
    main.write(log.data() + it->second, page_size);
  }
  main.flush();
  EXPECT_TRUE(main.good()) << "could not write " << db;
  return copied;
}

}  // namespace vorna::testing
