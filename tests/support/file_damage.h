#pragma once

// Damage done to a file on disk on purpose, for tests of what survives it.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vorna::testing {

// Cuts the last `bytes` bytes off `path`.
inline void cut_file_short(const std::filesystem::path& path, std::uintmax_t bytes) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - bytes);
}

// Overwrites with random bytes (fixed seed) page `page_number` (counted from
// 1, as SQLite counts) of `page_size` bytes in `path`.
inline void overwrite_page(const std::filesystem::path& path, std::size_t page_number, std::size_t page_size = 4096) {
  ASSERT_GT(page_number, 1u) << "the first page holds the file header";
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t start = (page_number - 1) * page_size;
  ASSERT_LT(start, bytes.size());
  std::mt19937 random(7);
  for (std::size_t i = start; i < start + page_size && i < bytes.size(); ++i) bytes[i] = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites the page of `path` that holds the first copy of `marker`: in a
// store file, a page of the table holding it.
inline void overwrite_page_holding(const std::filesystem::path& path, const std::string& marker,
                                   std::size_t page_size = 4096) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  overwrite_page(path, at / page_size + 1, page_size);
}

}  // namespace vorna::testing
