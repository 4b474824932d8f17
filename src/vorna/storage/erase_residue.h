#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::storage {

// What a search of a database file for erased rows learnt of its pages: for
// each b-tree and free-list page, the pages it names and the bytes of its
// unused space that are not all zeros. A later search of the same file
// takes the pages no one wrote since from here, unread. Not thread-safe.
class PageMemo {
 public:
  PageMemo();
  ~PageMemo();
  PageMemo(PageMemo&&) noexcept;
  PageMemo& operator=(PageMemo&&) noexcept;

  void clear() noexcept;
  bool empty() const noexcept;
  // The pages it holds, and the bytes of unused space it keeps of them.
  std::size_t pages() const noexcept;
  std::size_t kept_bytes() const noexcept;

  struct Impl;

 private:
  friend class ErasedBytes;
  std::unique_ptr<Impl> _impl;
};

// The stored bytes of erased rows, kept from their deletion until the files
// have been searched for what the deletion may have left of them.
//
// SQLite with secure_delete zeroes a deleted row and every page it frees,
// but a page rebuilt when its cells are spread over siblings keeps the old
// copies of the cells that moved out in its unused middle. A row deleted
// later leaves those copies behind. They can be found only by their bytes.
// Not thread-safe: the owning store guards it with its own lock.
class ErasedBytes {
 public:
  // The shortest run of an erased value that a search is sure to find.
  static constexpr std::size_t MIN_FOUND_RUN = 48;

  // Keeps `value` for the search. Values shorter than a window, and windows
  // of fewer than eight distinct bytes (padding, zeroed space), are left out:
  // they would be found where nothing of the row lies.
  void add(std::string_view value);
  bool empty() const noexcept { return _values.empty(); }
  const std::vector<std::string>& values() const noexcept { return _values; }
  void clear() noexcept;

  // Whether a run of at least MIN_FOUND_RUN bytes (or a whole shorter kept
  // value of at least one window) of a kept value lies in one of `files`.
  // Missing files are skipped. Reads each file whole, on every usable core.
  // Throws Error when a file that exists cannot be read.
  bool found_in(const std::vector<std::filesystem::path>& files) const;
  // found_in for one SQLite database file, searching only the unused space
  // of its b-tree pages and their free blocks: what a row deleted with
  // secure_delete on can have left, once the file's log is checkpointed into
  // it. A file that is no database is searched whole. Missing: false.
  // Reads only the pages that can hold such bytes: the b-tree pages, found
  // from the schema's roots, and the free list's pages, leaving the overflow
  // pages unread; when the file is not as its header counts it (damaged, or
  // written meanwhile by another process), it reads every page as its first
  // bytes show it.
  bool found_in_database(const std::filesystem::path& file) const;
  // found_in_database by the b-trees and the free list alone; nothing when
  // they and the overflow pages of the cells do not make up the file, or
  // the file is no database.
  std::optional<bool> found_in_database_trees(const std::filesystem::path& file) const;
  // found_in_database, taking each page `memo` holds from it unread but for
  // those in `written` (ascending page numbers), and leaving in `memo` what
  // this search learnt of the file. The caller must know that no page
  // outside `written` was written since `memo` learnt of it; an empty memo
  // makes it a whole search. A find, or a file not as its header counts
  // it, leaves the memo empty.
  bool found_in_database(const std::filesystem::path& file, PageMemo& memo,
                         const std::vector<std::uint32_t>& written) const;
  // The two searches above through `fd`, a descriptor of the database file
  // that the caller keeps open, and that is never opened anew here. A
  // store's own search of its file must go this way: SQLite's locks on a
  // file belong to the process, and closing any descriptor of the file the
  // process opened ends them all, so a search that opened the file and
  // closed it would leave the store's connections holding no lock on it
  // (another process would then take the store for unused and remove its
  // log and shared-memory index from under it). Throws Error when `fd`
  // cannot be read.
  bool found_in_database(int fd) const;
  bool found_in_database(int fd, PageMemo& memo, const std::vector<std::uint32_t>& written) const;

 private:
  std::vector<std::string> _values;
};

}  // namespace vorna::storage
