// The search of a store's files for what erased rows left behind.

#include "vorna/storage/erase_residue.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "vorna/base/error.h"
#include "vorna/base/thread.h"

namespace vorna::storage {

namespace {

// Windows of WINDOW bytes taken every STRIDE bytes of a value: any run of
// WINDOW + STRIDE - 1 bytes of it holds one whole window.
constexpr std::size_t WINDOW = 32;
constexpr std::size_t STRIDE = 16;
constexpr std::size_t KEY = 16;  // the bytes a window is first looked up by
constexpr int FILTER_BITS = 22;
static_assert(WINDOW + STRIDE - 1 <= ErasedBytes::MIN_FOUND_RUN);

std::uint64_t key_of(const unsigned char* at) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, at, 8);
  std::memcpy(&b, at + 8, 8);
  return (a * 0x9E3779B97F4A7C15ULL) ^ ((b ^ (b >> 29)) * 0xC2B2AE3D27D4EB4FULL);
}

std::size_t filter_slot(std::uint64_t key) noexcept { return static_cast<std::size_t>(key >> (64 - FILTER_BITS)); }

bool varied(std::string_view window) {
  std::bitset<256> seen;
  for (const char c : window) seen.set(static_cast<unsigned char>(c));
  return seen.count() >= 8;
}

struct Window {
  std::string_view bytes;
};

// The windows of the kept values, looked up first through a bit filter and
// then by their 16-byte key.
struct WindowTable {
  std::vector<std::uint64_t> filter = std::vector<std::uint64_t>((std::size_t{1} << FILTER_BITS) / 64, 0);
  // A first, small filter on a window's first four bytes, which stays in
  // the processor's nearest cache while most positions are turned away.
  std::vector<std::uint64_t> head = std::vector<std::uint64_t>((std::size_t{1} << 16) / 64, 0);
  std::unordered_multimap<std::uint64_t, Window> windows;

  static std::size_t head_slot(const unsigned char* at) noexcept {
    std::uint32_t word = 0;
    std::memcpy(&word, at, 4);
    return static_cast<std::size_t>((word * 0x9E3779B1U) >> 16);
  }

  void add(std::string_view window) {
    const std::size_t first = head_slot(reinterpret_cast<const unsigned char*>(window.data()));
    head[first / 64] |= std::uint64_t{1} << (first % 64);
    const std::uint64_t key = key_of(reinterpret_cast<const unsigned char*>(window.data()));
    const std::size_t slot = filter_slot(key);
    filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
    windows.emplace(key, Window{window});
  }

  bool match_at(const unsigned char* at, const unsigned char* end) const {
    const std::size_t quick = head_slot(at);
    if ((head[quick / 64] & (std::uint64_t{1} << (quick % 64))) == 0) return false;
    const std::uint64_t key = key_of(at);
    const std::size_t slot = filter_slot(key);
    if ((filter[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0) return false;
    const auto [first, last] = windows.equal_range(key);
    for (auto it = first; it != last; ++it) {
      const std::string_view w = it->second.bytes;
      if (static_cast<std::size_t>(end - at) >= w.size() && std::memcmp(at, w.data(), w.size()) == 0) return true;
    }
    return false;
  }
};

// A file mapped for reading, unmapped and closed on destruction.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) {
      if (errno == ENOENT) return;
      throw Error("cannot read " + path.string() + ": " + std::generic_category().message(errno));
    }
    struct stat info {};
    if (::fstat(_fd, &info) != 0) throw Error("cannot read " + path.string());
    _size = static_cast<std::size_t>(info.st_size);
    if (_size == 0) return;
    void* at = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, _fd, 0);
    if (at == MAP_FAILED) throw Error("cannot map " + path.string() + ": " + std::generic_category().message(errno));
    _data = static_cast<const unsigned char*>(at);
    ::madvise(at, _size, MADV_SEQUENTIAL);
  }
  ~MappedFile() {
    if (_data != nullptr) ::munmap(const_cast<unsigned char*>(_data), _size);
    if (_fd >= 0) ::close(_fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const noexcept { return _data; }
  std::size_t size() const noexcept { return _data != nullptr ? _size : 0; }

 private:
  int _fd = -1;
  std::size_t _size = 0;
  const unsigned char* _data = nullptr;
};

bool scan(const WindowTable& table, const unsigned char* data, std::size_t size) {
  if (size < KEY) return false;
  const std::size_t positions = size - KEY + 1;
  const std::size_t threads = std::min<std::size_t>(usable_cores(), std::max<std::size_t>(1, positions >> 22));
  std::atomic<bool> found{false};
  const auto run = [&](std::size_t from, std::size_t to) {
    const unsigned char* end = data + size;
    for (std::size_t at = from; at < to; ++at) {
      if (table.match_at(data + at, end)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
      if ((at & 0xFFFF) == 0 && found.load(std::memory_order_relaxed)) return;
    }
  };
  if (threads <= 1) {
    run(0, positions);
    return found.load();
  }
  std::vector<std::jthread> workers;
  const std::size_t part = (positions + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t from = t * part;
    workers.emplace_back(run, from, std::min(positions, from + part));
  }
  run(0, std::min(positions, part));
  workers.clear();
  return found.load();
}

std::size_t be16(const unsigned char* at) noexcept { return (std::size_t{at[0]} << 8) | at[1]; }

// Searches only where a database file can hold bytes of a deleted row: the
// pages of its free list, and the unused middle of each b-tree page (between
// its cell pointers and its cells) with its free blocks. Cells hold live
// rows, and overflow pages are never copied elsewhere: secure_delete zeroes
// those a deletion frees. A file that is not a database, or whose header
// makes no sense, is searched whole.
bool scan_pages(const WindowTable& table, const unsigned char* data, std::size_t size) {
  constexpr unsigned char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  if (size < 100 || std::memcmp(data, MAGIC, sizeof MAGIC) != 0) return scan(table, data, size);
  std::size_t page_size = be16(data + 16);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0 || data[20] >= page_size / 2) {
    return scan(table, data, size);
  }
  const std::size_t usable = page_size - data[20];
  const std::size_t pages = size / page_size;
  // The free list's pages are searched whole: a connection that once had
  // secure_delete off left them as they were.
  std::vector<bool> free_page(pages, false);
  const auto be32 = [](const unsigned char* at) {
    return (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
  };
  for (std::size_t trunk = be32(data + 32), seen = 0; trunk != 0 && trunk <= pages && seen < pages; ++seen) {
    const unsigned char* at = data + (trunk - 1) * page_size;
    free_page[trunk - 1] = true;
    const std::size_t leaves = std::min(be32(at + 4), (usable - 8) / 4);
    for (std::size_t i = 0; i < leaves; ++i) {
      const std::size_t leaf = be32(at + 8 + 4 * i);
      if (leaf != 0 && leaf <= pages) free_page[leaf - 1] = true;
    }
    trunk = be32(at);
  }
  std::atomic<bool> found{false};
  const auto region = [&](const unsigned char* from, const unsigned char* to) {
    for (const unsigned char* at = from; at + KEY <= to; ++at) {
      if (table.match_at(at, to)) return true;
    }
    return false;
  };
  const auto run = [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      if ((p & 0xFF) == 0 && found.load(std::memory_order_relaxed)) return;
      const unsigned char* page = data + p * page_size;
      if (free_page[p]) {
        if (region(page, page + page_size)) {
          found.store(true, std::memory_order_relaxed);
          return;
        }
        continue;
      }
      const std::size_t hdr = p == 0 ? 100 : 0;
      const unsigned char type = page[hdr];
      if (type != 2 && type != 5 && type != 10 && type != 13) continue;
      const std::size_t header = hdr + (type == 2 || type == 5 ? 12 : 8);
      const std::size_t cells_from = header + 2 * be16(page + hdr + 3);
      std::size_t content = be16(page + hdr + 5);
      if (content == 0) content = 65536;
      if (cells_from < std::min(content, usable) && region(page + cells_from, page + std::min(content, usable))) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
      // Free blocks come in ascending order; their first four bytes hold the chain.
      std::size_t block = be16(page + hdr + 1);
      std::size_t previous = 0;
      while (block > previous && block + 4 <= usable) {
        const std::size_t end = std::min(block + be16(page + block + 2), usable);
        if (region(page + block + 4, page + end)) {
          found.store(true, std::memory_order_relaxed);
          return;
        }
        previous = block;
        block = be16(page + block);
      }
    }
  };
  const std::size_t threads = std::min<std::size_t>(usable_cores(), std::max<std::size_t>(1, pages >> 12));
  if (threads <= 1) {
    run(0, pages);
    return found.load();
  }
  std::vector<std::jthread> workers;
  const std::size_t part = (pages + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(run, t * part, std::min(pages, (t + 1) * part));
  run(0, std::min(pages, part));
  workers.clear();
  return found.load();
}

WindowTable windows_of(const std::vector<std::string>& values) {
  WindowTable table;
  for (const std::string& value : values) {
    const std::string_view all(value);
    if (all.size() < WINDOW) {
      if (varied(all)) table.add(all);
      continue;
    }
    for (std::size_t at = 0;; at += STRIDE) {
      const std::size_t start = std::min(at, all.size() - WINDOW);
      const std::string_view window = all.substr(start, WINDOW);
      if (varied(window)) table.add(window);
      if (start == all.size() - WINDOW) break;
    }
  }
  return table;
}

}  // namespace

void ErasedBytes::add(std::string_view value) {
  if (value.size() >= KEY) _values.emplace_back(value);
}

void ErasedBytes::clear() noexcept {
  _values.clear();
  _values.shrink_to_fit();
}

bool ErasedBytes::found_in(const std::vector<std::filesystem::path>& files) const {
  const WindowTable table = windows_of(_values);
  if (table.windows.empty()) return false;
  for (const auto& file : files) {
    const MappedFile mapped(file);
    if (scan(table, mapped.data(), mapped.size())) return true;
  }
  return false;
}

bool ErasedBytes::found_in_database(const std::filesystem::path& file) const {
  const WindowTable table = windows_of(_values);
  if (table.windows.empty()) return false;
  const MappedFile mapped(file);
  return scan_pages(table, mapped.data(), mapped.size());
}

}  // namespace vorna::storage
