#pragma once

#include <filesystem>

#include "vorna/base/fd.h"

namespace vorna {

// A file's new contents while they are written: a file without a name in
// the output's folder (O_TMPFILE), linked under a fresh temporary name and
// renamed over the output only once it is whole. A write cut short, even
// killed, leaves no partial output under the output's name and no copy of
// what was written under any other, and an older output stays as it was.
// Where the file system has no O_TMPFILE, the file is written under the
// temporary name from the start ("<out>.tmp-<pid>-<8 hex digits>", an
// atomic write's temporary, which a staging folder's sweep removes once a
// killed run is gone) and removed however the write fails. Written through
// a link, the file the link names is replaced. Created with mode 0600. A
// write cut short leaves the file's last close, which frees it, to a
// helper process (HandedRelease).
// Owned by one writer; not thread-safe.
class StagedOutput {
 public:
  // Throws Error when no staging file can be made beside `out`.
  explicit StagedOutput(const std::filesystem::path& out);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // The descriptor to write through (opened for writing only); it stays
  // owned here.
  int fd() const { return _fd.get(); }

  // Flushes the whole file and renames it over the output, then flushes
  // the folder so the rename survives a crash. Throws Error.
  void put_in_place();

 private:
  std::filesystem::path temporary_name() const;

  std::filesystem::path _out;
  std::filesystem::path _temp;  // the staged file's name, once it has one
  UniqueFd _fd;
};

}  // namespace vorna
