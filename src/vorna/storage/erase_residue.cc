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
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"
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

// A file opened for reading, closed on destruction; a missing file is
// no error. Or a descriptor its caller keeps open, which is left open.
class ReadFile {
 public:
  explicit ReadFile(const std::filesystem::path& path) : _owned(true) {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) {
      if (errno == ENOENT) return;
      throw Error("cannot read " + path.string() + ": " + std::generic_category().message(errno));
    }
    struct stat info {};
    if (::fstat(_fd, &info) != 0) throw Error("cannot read " + path.string());
    _size = static_cast<std::size_t>(info.st_size);
  }
  explicit ReadFile(int kept) : _fd(kept), _owned(false) {
    struct stat info {};
    if (_fd < 0 || ::fstat(_fd, &info) != 0) throw Error("cannot read the store's file through its descriptor");
    _size = static_cast<std::size_t>(info.st_size);
  }
  ~ReadFile() {
    if (_owned && _fd >= 0) ::close(_fd);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool exists() const noexcept { return _fd >= 0; }
  int fd() const noexcept { return _fd; }
  std::size_t size() const noexcept { return _size; }
  // Whether this may open the file anew beside the descriptor: not for a
  // caller's, whose file this process's SQLite connections may hold locks
  // on, and a descriptor of it opened and closed here would end them all
  // (such locks belong to the process, and go with any of its descriptors
  // of the file).
  bool may_reopen() const noexcept { return _owned; }

 private:
  int _fd = -1;
  std::size_t _size = 0;
  bool _owned;
};

// A file mapped for reading, unmapped (and closed, when it opened the file
// itself) on destruction; a missing or empty file maps to nothing.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) : _file(path) { _map(); }
  explicit MappedFile(int kept) : _file(kept) { _map(); }
  ~MappedFile() {
    if (_data != nullptr) ::munmap(const_cast<unsigned char*>(_data), _file.size());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const noexcept { return _data; }
  std::size_t size() const noexcept { return _data != nullptr ? _file.size() : 0; }

 private:
  void _map() {
    if (!_file.exists() || _file.size() == 0) return;
    void* at = ::mmap(nullptr, _file.size(), PROT_READ, MAP_PRIVATE, _file.fd(), 0);
    if (at == MAP_FAILED) throw Error("cannot map a searched file: " + std::generic_category().message(errno));
    _data = static_cast<const unsigned char*>(at);
    ::madvise(at, _file.size(), MADV_SEQUENTIAL);
  }

  ReadFile _file;
  const unsigned char* _data = nullptr;
};

// The first byte at or after `from` that is not zero, or `to`.
const unsigned char* first_nonzero(const unsigned char* from, const unsigned char* to) noexcept {
  while (from < to && (reinterpret_cast<std::uintptr_t>(from) & 7) != 0) {
    if (*from != 0) return from;
    ++from;
  }
  for (; from + 8 <= to; from += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from, 8);
    if (word != 0) break;
  }
  while (from < to && *from == 0) ++from;
  return from;
}

// Whether a kept window starts at a position in [from, stop) and lies in
// the bytes before `to`. A kept window has at least eight distinct bytes in
// at most WINDOW, so one starts only fewer than WINDOW bytes before a byte
// that is not zero: the positions before a longer run of zeros are passed
// over with the run read a word at a time.
bool search_positions(const WindowTable& table, const unsigned char* from, const unsigned char* stop,
                      const unsigned char* to) {
  // stop <= to: no window of a position before `stop` reaches past this.
  const unsigned char* reach = to - stop > static_cast<std::ptrdiff_t>(WINDOW - 1) ? stop + (WINDOW - 1) : to;
  const unsigned char* at = from;
  while (at < stop && to - at >= static_cast<std::ptrdiff_t>(KEY)) {
    const unsigned char* next = first_nonzero(at, reach);
    if (next == reach) return false;
    if (next - at >= static_cast<std::ptrdiff_t>(WINDOW)) at = next - (WINDOW - 1);
    for (; at <= next && at < stop && to - at >= static_cast<std::ptrdiff_t>(KEY); ++at) {
      if (table.match_at(at, to)) return true;
    }
  }
  return false;
}

bool search_region(const WindowTable& table, const unsigned char* from, const unsigned char* to) {
  return from < to && search_positions(table, from, to, to);
}

bool scan(const WindowTable& table, const unsigned char* data, std::size_t size) {
  if (size < KEY) return false;
  const std::size_t positions = size - KEY + 1;
  const std::size_t threads = std::min<std::size_t>(usable_cores(), std::max<std::size_t>(1, positions >> 22));
  std::atomic<bool> found{false};
  const auto run = [&](std::size_t from, std::size_t to) {
    // A window that starts in this part may end in the next one.
    const unsigned char* end = data + size;
    constexpr std::size_t PIECE = std::size_t{1} << 16;
    for (std::size_t at = from; at < to; at += PIECE) {
      if (found.load(std::memory_order_relaxed)) return;
      const std::size_t last = std::min(to, at + PIECE);
      // Positions up to `last`; the bytes after them only as a window's tail.
      if (search_positions(table, data + at, data + last, end)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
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

std::size_t be32(const unsigned char* at) noexcept {
  return (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
}

// Whether the first 100 bytes of a file are a database's header with a page
// size that makes sense.
bool is_database_header(const unsigned char* header) noexcept {
  constexpr unsigned char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0) return false;
  std::size_t page_size = be16(header + 16);
  if (page_size == 1) page_size = 65536;
  return page_size >= 512 && (page_size & (page_size - 1)) == 0 && header[20] < page_size / 2;
}

// Whether the unused middle of the b-tree page `page` (between its cell
// pointers and its cells) or one of its free blocks holds a kept window.
// `hdr` is where the page's header starts (100 on the first page).
bool search_page_space(const WindowTable& table, const unsigned char* page, std::size_t hdr, std::size_t usable) {
  const unsigned char type = page[hdr];
  const std::size_t header = hdr + (type == 2 || type == 5 ? 12 : 8);
  const std::size_t cells_from = header + 2 * be16(page + hdr + 3);
  std::size_t content = be16(page + hdr + 5);
  if (content == 0) content = 65536;
  const std::size_t cells_start = std::min(content, usable);
  if (cells_from < cells_start && search_region(table, page + cells_from, page + cells_start)) return true;
  // Free blocks come in ascending order; their first four bytes hold the chain.
  std::size_t block = be16(page + hdr + 1);
  std::size_t previous = 0;
  while (block > previous && block + 4 <= usable) {
    const std::size_t end = std::min(block + be16(page + block + 2), usable);
    if (search_region(table, page + block + 4, page + end)) return true;
    previous = block;
    block = be16(page + block);
  }
  return false;
}

// Searches only where a database file can hold bytes of a deleted row: the
// pages of its free list, and the unused middle of each b-tree page (between
// its cell pointers and its cells) with its free blocks. Cells hold live
// rows, and overflow pages are never copied elsewhere: secure_delete zeroes
// those a deletion frees. A file that is not a database, or whose header
// makes no sense, is searched whole.
bool scan_pages(const WindowTable& table, const unsigned char* data, std::size_t size) {
  if (size < 100 || !is_database_header(data)) return scan(table, data, size);
  std::size_t page_size = be16(data + 16);
  if (page_size == 1) page_size = 65536;
  const std::size_t usable = page_size - data[20];
  const std::size_t pages = size / page_size;
  // The free list's pages are searched whole: a connection that once had
  // secure_delete off left them as they were.
  std::vector<bool> free_page(pages, false);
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
  const auto run = [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      if ((p & 0xFF) == 0 && found.load(std::memory_order_relaxed)) return;
      const unsigned char* page = data + p * page_size;
      if (free_page[p]) {
        if (search_region(table, page, page + page_size)) {
          found.store(true, std::memory_order_relaxed);
          return;
        }
        continue;
      }
      const std::size_t hdr = p == 0 ? 100 : 0;
      const unsigned char type = page[hdr];
      if (type != 2 && type != 5 && type != 10 && type != 13) continue;
      if (search_page_space(table, page, hdr, usable)) {
        found.store(true, std::memory_order_relaxed);
        return;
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

// What a walk of a database file's b-trees made of it.
enum class Walk { CLEAN, FOUND, UNSURE };

// The unused space of a page from `from` to `to` as a search needs it: the
// part from WINDOW - 1 bytes before its first byte that is not zero to
// WINDOW bytes after its last. A kept window has eight distinct bytes, so
// every one the whole space holds lies in that part. Nothing when the space
// is all zeros.
void keep_space(const unsigned char* from, const unsigned char* to, std::vector<std::string>& regions) {
  const unsigned char* first = first_nonzero(from, to);
  if (first == to) return;
  const unsigned char* last = to - 1;
  while (*last == 0) --last;
  const unsigned char* start = first - from > static_cast<std::ptrdiff_t>(WINDOW - 1) ? first - (WINDOW - 1) : from;
  const unsigned char* end = to - last > static_cast<std::ptrdiff_t>(WINDOW) ? last + WINDOW : to;
  regions.emplace_back(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
}

// The anchors of kept space: of each run of ANCHOR_SPAN consecutive GRAM-
// byte grams, the key of the rightmost least one. Two byte strings that
// share a run of KEY bytes pick the same gram of it, so the space kept of a
// page is filed under its anchors, and a window of an erased value (at
// least KEY bytes) is looked up by its first anchor instead of searching
// all the space kept.
constexpr std::size_t GRAM = 8;
constexpr std::size_t ANCHOR_SPAN = KEY - GRAM + 1;

std::uint32_t gram_key(const unsigned char* at) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, at, GRAM);
  word ^= word >> 31;
  return static_cast<std::uint32_t>((word * 0x9E3779B97F4A7C15ULL) >> 32);
}

// Appends the anchors of the `size` bytes at `from` (none when shorter than
// KEY), each once per run of picks.
void anchors_of(const unsigned char* from, std::size_t size, std::vector<std::uint32_t>& out) {
  if (size < KEY) return;
  const std::size_t grams = size - GRAM + 1;
  // Positions of a sliding least key: keys rise from front to back, and of
  // equal keys only the rightmost stays.
  std::vector<std::size_t> rising;
  std::size_t front = 0;
  std::size_t last_pick = grams;
  std::vector<std::uint32_t> keys(grams);
  for (std::size_t i = 0; i < grams; ++i) keys[i] = gram_key(from + i);
  for (std::size_t i = 0; i < grams; ++i) {
    while (rising.size() > front && keys[rising.back()] >= keys[i]) rising.pop_back();
    rising.push_back(i);
    if (i + 1 < ANCHOR_SPAN) continue;
    const std::size_t start = i + 1 - ANCHOR_SPAN;
    while (rising[front] < start) ++front;
    if (rising[front] != last_pick) {
      last_pick = rising[front];
      out.push_back(keys[last_pick]);
    }
  }
}

}  // namespace

// What a page's bytes alone tell a walk: its role, what it names, and the
// unused space a search must look through. What also depends on the file's
// size (whether the pages named lie in it) is checked where it is used.
struct PageFacts {
  enum Role : std::uint8_t { NONE, SCHEMA, BTREE, WHOLE, TRUNK };
  // Rarer parts, kept apart so a page with none costs no more than this.
  struct Links {
    std::vector<std::uint32_t> pages;  // children, or a trunk's leaves
    std::vector<std::int64_t> roots;   // the roots a schema page's rows name; a trunk's next trunk
  };
  std::uint64_t max_payload = 0;
  std::uint32_t overflow = 0;
  Role role = NONE;
  bool unsure = false;  // the bytes make no sense as a page of this role
  std::unique_ptr<Links> links;
  std::unique_ptr<std::vector<std::string>> regions;  // unused space with bytes not zero

  Links& linked() {
    if (!links) links = std::make_unique<Links>();
    return *links;
  }
};

struct PageMemo::Impl {
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t page_size = 0;
  std::size_t usable = 0;
  std::vector<std::uint32_t> slot;  // by page number: 1 + the index of its facts, or 0
  std::vector<PageFacts> facts;

  // The file's trees and free list as the last walk sure of the whole file
  // found them, kept up to date by the searches since (`shape_known`): a
  // search whose written pages leave every tree's pages as they were needs
  // no walk of the trees. While it is known, the pages' kept space is filed
  // by its anchors: (anchor << 32 | page) in order, and those of the pages
  // kept since in `anchors_since`. A page kept anew or forgotten may still
  // be listed under what it held: a look-up answers pages to search, never
  // less than those holding the anchor.
  bool shape_known = false;
  std::vector<unsigned char> kind;  // by page number: 1 a b-tree's, 2 the free list's
  std::vector<std::uint32_t> free_pages;
  std::uint64_t btree_pages = 0;
  std::uint64_t overflow_pages = 0;
  std::vector<std::uint64_t> anchors;
  std::unordered_multimap<std::uint32_t, std::uint32_t> anchors_since;

  const PageFacts* find(std::size_t page, PageFacts::Role role) const {
    const PageFacts* f = held(page);
    if (f == nullptr) return nullptr;
    const bool fits = f->role == role || (role == PageFacts::WHOLE && f->role == PageFacts::TRUNK);
    return fits ? f : nullptr;
  }
  const PageFacts* held(std::size_t page) const {
    if (page >= slot.size() || slot[page] == 0) return nullptr;
    return &facts[slot[page] - 1];
  }
  void forget(std::size_t page) {
    if (page < slot.size() && slot[page] != 0) facts[slot[page] - 1] = PageFacts{};
  }
  void keep(std::size_t page, PageFacts&& learnt) {
    if (page >= slot.size()) slot.resize(page + 1, 0);
    if (slot[page] == 0) {
      facts.push_back(std::move(learnt));
      slot[page] = static_cast<std::uint32_t>(facts.size());
    } else {
      facts[slot[page] - 1] = std::move(learnt);
    }
    if (!shape_known) return;
    for (const std::uint32_t key : anchors_at(page)) anchors_since.emplace(key, static_cast<std::uint32_t>(page));
    // Filed again in order once those kept since are a good share of all:
    // each page's anchors are worked out a bounded number of times over.
    if (anchors_since.size() > std::max<std::size_t>(8192, anchors.size() / 4)) file_anchors();
  }
  // Files every kept page by its anchors anew.
  void file_anchors() {
    anchors_since.clear();
    anchors.clear();
    for (std::size_t page = 0; page < slot.size(); ++page) {
      if (slot[page] == 0) continue;
      for (const std::uint32_t key : anchors_at(page)) anchors.push_back((std::uint64_t{key} << 32) | page);
    }
    std::sort(anchors.begin(), anchors.end());
    anchors.shrink_to_fit();
  }
  void drop_shape() {
    shape_known = false;
    kind = {};
    free_pages = {};
    anchors = {};
    anchors_since = {};
  }
  // Appends the pages filed under `key`.
  void pages_under(std::uint32_t key, std::vector<std::uint32_t>& out) const {
    const std::uint64_t first = std::uint64_t{key} << 32;
    for (auto it = std::lower_bound(anchors.begin(), anchors.end(), first);
         it != anchors.end() && (*it >> 32) == key; ++it) {
      out.push_back(static_cast<std::uint32_t>(*it & 0xFFFFFFFFU));
    }
    auto [it, end] = anchors_since.equal_range(key);
    for (; it != end; ++it) out.push_back(it->second);
  }

 private:
  // The distinct anchors of the page's kept space.
  std::vector<std::uint32_t> anchors_at(std::size_t page) const {
    std::vector<std::uint32_t> keys;
    const PageFacts& f = facts[slot[page] - 1];
    if (!f.regions) return keys;
    for (const std::string& region : *f.regions) {
      anchors_of(reinterpret_cast<const unsigned char*>(region.data()), region.size(), keys);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }
};

PageMemo::PageMemo() = default;
PageMemo::~PageMemo() = default;
PageMemo::PageMemo(PageMemo&&) noexcept = default;
PageMemo& PageMemo::operator=(PageMemo&&) noexcept = default;

void PageMemo::clear() noexcept { _impl.reset(); }

bool PageMemo::empty() const noexcept { return !_impl; }

std::size_t PageMemo::pages() const noexcept {
  if (!_impl) return 0;
  return static_cast<std::size_t>(
      std::count_if(_impl->facts.begin(), _impl->facts.end(), [](const PageFacts& f) { return f.role != PageFacts::NONE; }));
}

std::size_t PageMemo::kept_bytes() const noexcept {
  std::size_t bytes = 0;
  if (!_impl) return bytes;
  for (const PageFacts& f : _impl->facts) {
    if (!f.regions) continue;
    for (const std::string& region : *f.regions) bytes += region.size();
  }
  return bytes;
}

namespace {

// The walk over a database file read page by page, which reads only the
// pages that can hold what a deletion left: its b-tree pages and the pages
// of its free list. It leaves the overflow pages unread, which are most of a
// store's file, and is sure of itself only when the b-tree cells' overflow
// chains, the b-tree pages, the free list and the pointer-map pages make up
// the whole file as its header counts it; anything else (a file that is
// damaged, or being written by another process) makes it UNSURE. With a
// memo it takes what the memo holds of a page in place of reading it, and
// keeps there what it learns of the pages it reads.
class DatabaseWalk {
 public:
  DatabaseWalk(const WindowTable& table, int fd, const unsigned char* header, std::size_t file_size,
               PageMemo::Impl* memo = nullptr, bool may_reopen = true)
      : _table(table), _fd(fd), _memo(memo), _may_reopen(may_reopen) {
    _page_size = be16(header + 16);
    if (_page_size == 1) _page_size = 65536;
    _usable = _page_size - header[20];
    const std::size_t in_file = file_size / _page_size;
    // The header's count is the database's size only when the same writer
    // last set it and the change counter.
    _pages = be32(header + 24) == be32(header + 92) && be32(header + 28) != 0 ? be32(header + 28) : in_file;
    _consistent = file_size % _page_size == 0 && _pages <= in_file && _pages < (std::size_t{1} << 31);
    _beyond = in_file - std::min(in_file, _pages);
    _first_trunk = be32(header + 32);
    _free_count = be32(header + 36);
    _auto_vacuum = be32(header + 52) != 0;
  }

  std::size_t page_size() const noexcept { return _page_size; }
  std::size_t usable() const noexcept { return _usable; }

  Walk run() {
    if (!_consistent) return Walk::UNSURE;
    _kind.assign(_pages + _beyond + 1, 0);
    std::vector<std::uint32_t> whole;
    if (!_free_list(whole)) return Walk::UNSURE;
    // Pages past the database's end are none of its own: they are searched whole.
    for (std::size_t p = _pages + 1; p <= _pages + _beyond; ++p) whole.push_back(static_cast<std::uint32_t>(p));
    std::vector<std::uint32_t> roots;
    std::uint64_t btree_pages = 0;
    std::uint64_t overflow_pages = 0;
    // The schema's own b-tree first, from its root on the first page; its
    // rows name the roots of every other.
    for (const bool schema : {true, false}) {
      std::vector<std::uint32_t> level = schema ? std::vector<std::uint32_t>{1} : std::move(roots);
      roots.clear();
      while (!level.empty()) {
        for (const std::uint32_t p : level) {
          if (_kind[p] != 0) return Walk::UNSURE;  // a page in two places
          _kind[p] = 1;
        }
        btree_pages += level.size();
        Pass pass = _over(level, schema ? PageFacts::SCHEMA : PageFacts::BTREE);
        if (pass.found) return Walk::FOUND;
        if (pass.unsure) return Walk::UNSURE;
        overflow_pages += pass.overflow;
        roots.insert(roots.end(), pass.roots.begin(), pass.roots.end());
        level = std::move(pass.children);
      }
    }
    const Pass pass = _over(whole, PageFacts::WHOLE);
    if (pass.found) return Walk::FOUND;
    if (pass.unsure) return Walk::UNSURE;
    const std::uint64_t counted = btree_pages + _free_count + overflow_pages + _unused_pages();
    if (counted != _pages) return Walk::UNSURE;
    if (_memo != nullptr && _beyond == 0) {
      _memo->shape_known = true;
      _memo->kind = _kind;
      _memo->free_pages = std::move(whole);
      _memo->btree_pages = btree_pages;
      _memo->overflow_pages = overflow_pages;
      _memo->file_anchors();
    }
    return Walk::CLEAN;
  }

  // The search of a file whose trees the memo knows, told the pages written
  // since (ascending): the written pages of the trees and the free list are
  // read again, and the pages not written are searched only where an
  // anchor of a window of the erased values lies in what the memo kept of
  // them. Nothing when the memo cannot answer so (a tree gained or lost a
  // page, the free list or the count of pages does not add up): the memo
  // forgets the shape and the caller walks the trees. The memo takes what
  // was read only when the answer is CLEAN.
  std::optional<Walk> run_known(const std::vector<std::uint32_t>& written) {
    PageMemo::Impl& memo = *_memo;
    const auto give_up = [&memo]() -> std::optional<Walk> {
      memo.drop_shape();
      return std::nullopt;
    };
    if (!memo.shape_known) return std::nullopt;
    if (!_consistent || _beyond != 0 || memo.kind.size() > _pages + 1) return give_up();
    const auto rewritten = [&written](std::size_t number) {
      return std::binary_search(written.begin(), written.end(), static_cast<std::uint32_t>(number));
    };
    const auto holds_window = [this](const PageFacts& facts) {
      if (!facts.regions) return false;
      for (const std::string& region : *facts.regions) {
        const auto* at = reinterpret_cast<const unsigned char*>(region.data());
        if (search_region(_table, at, at + region.size())) return true;
      }
      return false;
    };
    memo.kind.resize(_pages + 1, 0);
    std::vector<unsigned char> page(_page_size);
    std::vector<std::pair<std::uint32_t, PageFacts>> learnt;
    std::uint64_t overflow = memo.overflow_pages;
    // The written pages of the trees, each in its role, naming what it named.
    for (const std::uint32_t number : written) {
      if (number > _pages || memo.kind[number] != 1) continue;
      const PageFacts* before = memo.held(number);
      if (before == nullptr || (before->role != PageFacts::SCHEMA && before->role != PageFacts::BTREE)) {
        return give_up();
      }
      if (!_read(number, page.data())) return give_up();
      PageFacts now = _learn(number, page.data(), before->role);
      if (now.unsure || now.max_payload > std::uint64_t{_pages} * _page_size || !same_links(*before, now)) {
        return give_up();
      }
      overflow = overflow - before->overflow + now.overflow;
      if (holds_window(now)) return Walk::FOUND;
      learnt.emplace_back(number, std::move(now));
    }
    // The free list as the header has it now; its written pages are read
    // again and searched whole.
    for (const std::uint32_t number : memo.free_pages) {
      if (number < memo.kind.size() && memo.kind[number] == 2) memo.kind[number] = 0;
    }
    std::vector<std::uint32_t> free_now;
    std::vector<std::uint32_t> leaves;
    for (std::size_t trunk = _first_trunk; trunk != 0;) {
      if (trunk > _pages || memo.kind[trunk] != 0 || free_now.size() >= _free_count) return give_up();
      const PageFacts* known = rewritten(trunk) ? nullptr : memo.find(trunk, PageFacts::TRUNK);
      PageFacts fresh;
      if (known == nullptr) {
        if (!_read(trunk, page.data())) return give_up();
        fresh = _learn_trunk(page.data());
        known = &fresh;
      }
      if (known->unsure) return give_up();
      memo.kind[trunk] = 2;
      free_now.push_back(static_cast<std::uint32_t>(trunk));
      for (const std::uint32_t leaf : known->links->pages) {
        if (leaf == 0 || leaf > _pages || memo.kind[leaf] != 0) return give_up();
        memo.kind[leaf] = 2;
        free_now.push_back(leaf);
        leaves.push_back(leaf);
      }
      const std::size_t next = static_cast<std::size_t>(known->links->roots.front());
      if (known == &fresh) {
        if (holds_window(fresh)) return Walk::FOUND;
        learnt.emplace_back(static_cast<std::uint32_t>(trunk), std::move(fresh));
      }
      trunk = next;
    }
    if (free_now.size() != _free_count) return give_up();
    for (const std::uint32_t leaf : leaves) {
      if (!rewritten(leaf) && memo.find(leaf, PageFacts::WHOLE) != nullptr) continue;
      if (!_read(leaf, page.data())) return give_up();
      PageFacts whole;
      whole.role = PageFacts::WHOLE;
      _keep_whole(page.data(), whole);
      if (holds_window(whole)) return Walk::FOUND;
      learnt.emplace_back(leaf, std::move(whole));
    }
    if (memo.btree_pages + _free_count + overflow + _unused_pages() != _pages) return give_up();
    // The pages not written: only those whose kept space holds an anchor of
    // a window can hold the window.
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> anchor;
    for (const auto& [key, window] : _table.windows) {
      anchor.clear();
      anchors_of(reinterpret_cast<const unsigned char*>(window.bytes.data()), window.bytes.size(), anchor);
      if (!anchor.empty()) memo.pages_under(anchor.front(), candidates);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::uint32_t number : candidates) {
      if (number > _pages || memo.kind[number] == 0 || rewritten(number)) continue;
      const PageFacts* kept = memo.held(number);
      if (kept != nullptr && holds_window(*kept)) return Walk::FOUND;
    }
    for (const std::uint32_t number : written) memo.forget(number);
    for (auto& [number, facts] : learnt) memo.keep(number, std::move(facts));
    memo.free_pages = std::move(free_now);
    memo.overflow_pages = overflow;
    return Walk::CLEAN;
  }

 private:
  // What one pass over a list of pages learnt, per worker.
  struct Pass {
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> roots;
    std::uint64_t overflow = 0;
    bool found = false;
    bool unsure = false;
    std::vector<std::pair<std::uint32_t, PageFacts>> learnt;  // for the memo
  };

  bool _read(std::size_t number, unsigned char* into) const { return _read(_fd, number, into); }

  bool _read(int fd, std::size_t number, unsigned char* into) const {
    const auto offset = static_cast<off_t>((number - 1) * _page_size);
    std::size_t done = 0;
    while (done < _page_size) {
      const ssize_t n = ::pread(fd, into + done, _page_size - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The facts of a free list's trunk page: its leaves, the next trunk, and
  // the page's bytes for the whole search every free page gets.
  PageFacts _learn_trunk(const unsigned char* page) const {
    PageFacts facts;
    facts.role = PageFacts::TRUNK;
    const std::size_t leaves = be32(page + 4);
    if (leaves > (_usable - 8) / 4) {
      facts.unsure = true;
      return facts;
    }
    PageFacts::Links& links = facts.linked();
    links.roots.push_back(static_cast<std::int64_t>(be32(page)));
    for (std::size_t i = 0; i < leaves; ++i) links.pages.push_back(static_cast<std::uint32_t>(be32(page + 8 + 4 * i)));
    _keep_whole(page, facts);
    return facts;
  }

  void _keep_whole(const unsigned char* page, PageFacts& facts) const {
    std::vector<std::string> regions;
    keep_space(page, page + _page_size, regions);
    if (!regions.empty()) facts.regions = std::make_unique<std::vector<std::string>>(std::move(regions));
  }

  // Marks the free list's trunk and leaf pages, and lists them to be
  // searched whole: a connection that once had secure_delete off left them
  // as they were. False when the list is not as the header counts it.
  bool _free_list(std::vector<std::uint32_t>& whole) {
    std::vector<unsigned char> page(_page_size);
    for (std::size_t trunk = _first_trunk; trunk != 0;) {
      if (trunk > _pages || _kind[trunk] != 0 || whole.size() >= _free_count) return false;
      const PageFacts* known = _memo != nullptr ? _memo->find(trunk, PageFacts::TRUNK) : nullptr;
      PageFacts learnt;
      if (known == nullptr) {
        if (!_read(trunk, page.data())) return false;
        learnt = _learn_trunk(page.data());
        known = &learnt;
      }
      if (known->unsure) return false;
      _kind[trunk] = 2;
      whole.push_back(static_cast<std::uint32_t>(trunk));
      for (const std::uint32_t leaf : known->links->pages) {
        if (leaf == 0 || leaf > _pages || _kind[leaf] != 0) return false;
        _kind[leaf] = 2;
        whole.push_back(leaf);
      }
      const std::size_t next = static_cast<std::size_t>(known->links->roots.front());
      if (known == &learnt && _memo != nullptr) _memo->keep(trunk, std::move(learnt));
      trunk = next;
    }
    return whole.size() == _free_count;
  }

  // The pages no b-tree or free list holds by design: the pointer-map pages
  // of a file that vacuums itself, and the page of the locking byte.
  std::uint64_t _unused_pages() const {
    const std::size_t locking = 0x40000000 / _page_size + 1;
    std::uint64_t count = _pages >= locking ? 1 : 0;
    if (_auto_vacuum) {
      const std::size_t per_map = _usable / 5 + 1;
      for (std::size_t map = 2; map <= _pages; map += per_map) {
        if ((map == locking ? map + 1 : map) <= _pages) ++count;
      }
    }
    return count;
  }

  // Searches `numbers` in the role `role` on as many workers as they keep
  // busy and merges what the workers learnt.
  Pass _over(const std::vector<std::uint32_t>& numbers, PageFacts::Role role) {
    constexpr std::size_t PAGES_PER_WORKER = 256;
    constexpr std::size_t BATCH = 16;
    const std::size_t workers =
        std::min<std::size_t>(usable_cores(), std::max<std::size_t>(1, numbers.size() / PAGES_PER_WORKER));
    std::vector<Pass> passes(workers);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    while (_worker_fds.size() + 1 < workers) _worker_fds.push_back(_reopened());
    const auto work = [&](Pass& pass, int fd) {
      std::vector<unsigned char> page(_page_size);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t first = next.fetch_add(BATCH, std::memory_order_relaxed);
        if (first >= numbers.size()) return;
        for (std::size_t i = first; i < std::min(numbers.size(), first + BATCH); ++i) {
          const std::uint32_t number = numbers[i];
          if (const PageFacts* known = _memo != nullptr ? _memo->find(number, role) : nullptr) {
            _apply(*known, pass);
          } else if (!_read(fd, number, page.data())) {
            pass.unsure = true;
          } else {
            PageFacts learnt = role == PageFacts::WHOLE ? PageFacts{} : _learn(number, page.data(), role);
            if (role == PageFacts::WHOLE) {
              learnt.role = PageFacts::WHOLE;
              _keep_whole(page.data(), learnt);
            }
            _apply(learnt, pass);
            if (_memo != nullptr) pass.learnt.emplace_back(number, std::move(learnt));
          }
          if (pass.found || pass.unsure) {
            stop.store(true, std::memory_order_relaxed);
            return;
          }
        }
      }
    };
    {
      std::vector<std::jthread> threads;
      for (std::size_t t = 1; t < workers; ++t) {
        const int fd = _worker_fds[t - 1].get() >= 0 ? _worker_fds[t - 1].get() : _fd;
        threads.emplace_back(work, std::ref(passes[t]), fd);
      }
      work(passes[0], _fd);
    }
    Pass merged = std::move(passes[0]);
    for (std::size_t t = 1; t < workers; ++t) {
      merged.children.insert(merged.children.end(), passes[t].children.begin(), passes[t].children.end());
      merged.roots.insert(merged.roots.end(), passes[t].roots.begin(), passes[t].roots.end());
      merged.overflow += passes[t].overflow;
      merged.found = merged.found || passes[t].found;
      merged.unsure = merged.unsure || passes[t].unsure;
      for (auto& learnt : passes[t].learnt) merged.learnt.push_back(std::move(learnt));
    }
    if (_memo != nullptr) {
      for (auto& [number, facts] : merged.learnt) _memo->keep(number, std::move(facts));
      merged.learnt.clear();
    }
    return merged;
  }

  // Searches a page's unused space as its facts keep it, and notes the
  // pages it names; what the facts name outside the file makes the walk
  // unsure.
  void _apply(const PageFacts& facts, Pass& pass) const {
    if (facts.unsure || facts.max_payload > std::uint64_t{_pages} * _page_size) {
      pass.unsure = true;
      return;
    }
    if (facts.regions) {
      for (const std::string& region : *facts.regions) {
        const auto* at = reinterpret_cast<const unsigned char*>(region.data());
        if (search_region(_table, at, at + region.size())) {
          pass.found = true;
          return;
        }
      }
    }
    if (facts.role == PageFacts::WHOLE || facts.role == PageFacts::TRUNK) return;
    pass.overflow += facts.overflow;
    if (!facts.links) return;
    for (const std::uint32_t p : facts.links->pages) {
      if (p < 2 || p > _pages) {
        pass.unsure = true;
        return;
      }
      pass.children.push_back(p);
    }
    for (const std::int64_t root : facts.links->roots) {
      if (root < 2 || static_cast<std::uint64_t>(root) > _pages) {
        pass.unsure = true;
        return;
      }
      pass.roots.push_back(static_cast<std::uint32_t>(root));
    }
  }

  // Whether two facts of one page name the same pages (children, roots).
  static bool same_links(const PageFacts& a, const PageFacts& b) {
    static const PageFacts::Links none;
    const PageFacts::Links& x = a.links ? *a.links : none;
    const PageFacts::Links& y = b.links ? *b.links : none;
    return x.pages == y.pages && x.roots == y.roots;
  }

  // Reads the varint at `at`, which must end before `end`; advances `at`.
  static bool varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
      if (at >= end) return false;
      const unsigned char byte = *at++;
      if (i == 8) {
        value = (value << 8) | byte;
        return true;
      }
      value = (value << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) return true;
    }
    return true;
  }

  // What the b-tree page `number`'s bytes tell: its unused space, its
  // children, the overflow pages of its cells and, on a page of the
  // schema's b-tree, the roots its rows name.
  PageFacts _learn(std::size_t number, const unsigned char* page, PageFacts::Role role) const {
    PageFacts facts;
    facts.role = role;
    const bool schema = role == PageFacts::SCHEMA;
    const std::size_t hdr = number == 1 ? 100 : 0;
    const unsigned char type = page[hdr];
    const bool interior = type == 2 || type == 5;
    const bool index = type == 2 || type == 10;
    if ((type != 2 && type != 5 && type != 10 && type != 13) || (schema && index)) {
      facts.unsure = true;
      return facts;
    }
    {
      // The unused middle (between the cell pointers and the cells) and the
      // free blocks, which come in ascending order with their chain in
      // their first four bytes.
      std::vector<std::string> regions;
      const std::size_t header = hdr + (interior ? 12 : 8);
      const std::size_t cells_from = header + 2 * be16(page + hdr + 3);
      std::size_t content = be16(page + hdr + 5);
      if (content == 0) content = 65536;
      const std::size_t cells_start = std::min(content, _usable);
      if (cells_from < cells_start) keep_space(page + cells_from, page + cells_start, regions);
      std::size_t block = be16(page + hdr + 1);
      std::size_t previous = 0;
      while (block > previous && block + 4 <= _usable) {
        const std::size_t end = std::min(block + be16(page + block + 2), _usable);
        if (block + 4 < end) keep_space(page + block + 4, page + end, regions);
        previous = block;
        block = be16(page + block);
      }
      if (!regions.empty()) facts.regions = std::make_unique<std::vector<std::string>>(std::move(regions));
    }
    const std::size_t header = hdr + (interior ? 12 : 8);
    const std::size_t cells = be16(page + hdr + 3);
    if (header + 2 * cells > _usable) {
      facts.unsure = true;
      return facts;
    }
    const unsigned char* end = page + _usable;
    if (interior) facts.linked().pages.push_back(static_cast<std::uint32_t>(be32(page + hdr + 8)));
    // The most of a payload a cell holds on its page, and the least it
    // holds there when the rest overflows.
    const std::uint64_t most = index ? (_usable - 12) * 64 / 255 - 23 : _usable - 35;
    const std::uint64_t least = (_usable - 12) * 32 / 255 - 23;
    for (std::size_t i = 0; i < cells; ++i) {
      const std::size_t offset = be16(page + header + 2 * i);
      if (offset < header + 2 * cells || offset + 4 > _usable) {
        facts.unsure = true;
        return facts;
      }
      const unsigned char* at = page + offset;
      if (interior) {
        facts.linked().pages.push_back(static_cast<std::uint32_t>(be32(at)));
        at += 4;
      }
      std::uint64_t payload = 0;
      std::uint64_t rowid = 0;
      if (type == 5) {
        if (!varint(at, end, rowid)) {
          facts.unsure = true;
          return facts;
        }
        continue;
      }
      if (!varint(at, end, payload) || (type == 13 && !varint(at, end, rowid))) {
        facts.unsure = true;
        return facts;
      }
      facts.max_payload = std::max(facts.max_payload, payload);
      std::uint64_t local = payload;
      if (payload > most) {
        const std::uint64_t fill = least + (payload - least) % (_usable - 4);
        local = fill <= most ? fill : least;
        facts.overflow += static_cast<std::uint32_t>((payload - local + (_usable - 5)) / (_usable - 4));
      }
      if (static_cast<std::uint64_t>(end - at) < local + (payload > local ? 4 : 0)) {
        facts.unsure = true;
        return facts;
      }
      if (schema && !_schema_root(at, at + local, facts)) {
        facts.unsure = true;
        return facts;
      }
    }
    return facts;
  }

  // Notes the root page a row of the schema names (its fourth column; none
  // for a view or a trigger). False when the record makes no sense.
  static bool _schema_root(const unsigned char* record, const unsigned char* end, PageFacts& facts) {
    const unsigned char* at = record;
    std::uint64_t header_size = 0;
    if (!varint(at, end, header_size) || header_size > static_cast<std::uint64_t>(end - record)) return false;
    const unsigned char* types_end = record + header_size;
    std::uint64_t offset = 0;
    for (int column = 0; column < 4; ++column) {
      std::uint64_t type = 0;
      if (!varint(at, types_end, type) || type == 10 || type == 11) return false;
      static constexpr std::uint64_t SIZES[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
      const std::uint64_t size = type < 10 ? SIZES[type] : (type - 12 - (type & 1)) / 2;
      if (column < 3) {
        offset += size;
        continue;
      }
      if (type == 7 || type >= 10) return false;
      const auto body = static_cast<std::uint64_t>(end - types_end);
      if (size > body || offset > body - size) return false;
      const unsigned char* value = types_end + offset;
      std::uint64_t bits = type == 9 ? 1 : 0;
      if (size > 0) {
        bits = (value[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
        for (std::uint64_t b = 0; b < size; ++b) bits = (bits << 8) | value[b];
      }
      const auto root = static_cast<std::int64_t>(bits);
      if (root != 0) facts.linked().roots.push_back(root);
      return true;
    }
    return false;
  }

  // The same file as the shared descriptor's (by the descriptor, not the
  // name, which may meanwhile name another file), opened anew: a worker's
  // own, closed with the walk, since reads through one descriptor shared by
  // many threads spend much of their time counting references on it. Not
  // valid when it could not be opened; the worker reads through the shared
  // one then.
  UniqueFd _reopened() const {
    if (!_may_reopen) return UniqueFd();
    const std::string self = "/proc/self/fd/" + std::to_string(_fd);
    return UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  }

  const WindowTable& _table;
  int _fd;
  PageMemo::Impl* _memo;
  bool _may_reopen;
  std::vector<UniqueFd> _worker_fds;  // opened for the first pass that needs them
  std::size_t _page_size = 0;
  std::size_t _usable = 0;
  std::size_t _pages = 0;
  std::size_t _beyond = 0;
  std::size_t _first_trunk = 0;
  std::size_t _free_count = 0;
  bool _auto_vacuum = false;
  bool _consistent = false;
  std::vector<unsigned char> _kind;  // by page number: 1 a b-tree's, 2 the free list's
};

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

namespace {

std::optional<bool> found_by_the_trees(const WindowTable& table, const ReadFile& read) {
  if (!read.exists()) return false;
  unsigned char header[100];
  if (read.size() < sizeof header || ::pread(read.fd(), header, sizeof header, 0) != sizeof header ||
      !is_database_header(header)) {
    return std::nullopt;
  }
  const Walk walk = DatabaseWalk(table, read.fd(), header, read.size(), nullptr, read.may_reopen()).run();
  if (walk == Walk::UNSURE) return std::nullopt;
  return walk == Walk::FOUND;
}

// The search with a memo through `read` (see found_in_database): false
// when the memo's walk is sure the file is clean, true when it found a
// copy; nothing when it was not sure, which leaves the memo empty and the
// whole search to the caller.
std::optional<bool> found_with_memo(const WindowTable& table, const ReadFile& read,
                                    std::unique_ptr<PageMemo::Impl>& impl, PageMemo& memo,
                                    const std::vector<std::uint32_t>& written) {
  unsigned char header[100];
  struct stat info {};
  if (read.size() >= sizeof header && ::pread(read.fd(), header, sizeof header, 0) == sizeof header &&
      is_database_header(header) && ::fstat(read.fd(), &info) == 0) {
    if (!impl) impl = std::make_unique<PageMemo::Impl>();
    PageMemo::Impl& kept = *impl;
    DatabaseWalk walk(table, read.fd(), header, read.size(), &kept, read.may_reopen());
    // What was learnt of another file, or of pages of another size, tells
    // nothing of this one.
    if (kept.device != info.st_dev || kept.inode != info.st_ino || kept.page_size != walk.page_size() ||
        kept.usable != walk.usable()) {
      kept = PageMemo::Impl{};
      kept.device = info.st_dev;
      kept.inode = info.st_ino;
      kept.page_size = walk.page_size();
      kept.usable = walk.usable();
    } else if (const std::optional<Walk> known = walk.run_known(written)) {
      if (*known == Walk::CLEAN) return false;
      memo.clear();
      return true;
    }
    for (const std::uint32_t page : written) kept.forget(page);
    const Walk result = walk.run();
    if (result == Walk::CLEAN) return false;
    memo.clear();
    if (result == Walk::FOUND) return true;
  }
  memo.clear();
  return std::nullopt;
}

}  // namespace

std::optional<bool> ErasedBytes::found_in_database_trees(const std::filesystem::path& file) const {
  const WindowTable table = windows_of(_values);
  if (table.windows.empty()) return false;
  const ReadFile read(file);
  return found_by_the_trees(table, read);
}

bool ErasedBytes::found_in_database(const std::filesystem::path& file, PageMemo& memo,
                                    const std::vector<std::uint32_t>& written) const {
  const ReadFile owner(file);
  if (!owner.exists()) {
    memo.clear();
    return false;
  }
  return found_in_database(owner.fd(), memo, written);
}

bool ErasedBytes::found_in_database(int fd, PageMemo& memo, const std::vector<std::uint32_t>& written) const {
  const WindowTable table = windows_of(_values);
  if (table.windows.empty()) {
    if (memo._impl) {
      for (const std::uint32_t page : written) memo._impl->forget(page);
      memo._impl->drop_shape();
    }
    return false;
  }
  const ReadFile read(fd);
  if (const std::optional<bool> found = found_with_memo(table, read, memo._impl, memo, written)) return *found;
  return found_in_database(fd);
}

bool ErasedBytes::found_in_database(const std::filesystem::path& file) const {
  if (windows_of(_values).windows.empty()) return false;
  const ReadFile owner(file);
  return owner.exists() && found_in_database(owner.fd());
}

bool ErasedBytes::found_in_database(int fd) const {
  const WindowTable table = windows_of(_values);
  if (table.windows.empty()) return false;
  const ReadFile read(fd);
  if (const std::optional<bool> found = found_by_the_trees(table, read)) return *found;
  const MappedFile mapped(fd);
  return scan_pages(table, mapped.data(), mapped.size());
}

}  // namespace vorna::storage
