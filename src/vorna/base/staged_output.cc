/*
 * Stages a file's new contents beside its destination and swaps them in with a rename. The
 * constructor opens the staging file, the caller writes through the descriptor, and put_in_place()
 * then flushes, names if needed, closes and renames it. The temporary path is the shared state:
 * while it is set, a name exists on disk that the destructor must remove; while empty, there is
 * none to clean up.
 */
#include "vorna/base/staged_output.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "vorna/base/encoding.h"
#include "vorna/base/error.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/uuid.h"

namespace vorna {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_io(const std::string& what, const std::string& path, int error_number) {
  throw Error("could not " + what + " " + path + ": " + std::strerror(error_number));
}

}  // namespace

StagedOutput::StagedOutput(const fs::path& out) : _out(out) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(_out, ec))) {
    const fs::path target = fs::read_symlink(_out, ec);
    // A relative link target counts from the link's folder: /a/link naming b/f gives /a/b/f.
    // Staging then happens in the target's folder.
    if (!ec) _out = target.is_absolute() ? target : _out.parent_path() / target;
  }
  const fs::path dir = _out.parent_path().empty() ? fs::path(".") : _out.parent_path();
  _fd.reset(::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (_fd) return;
  // These three errors are taken to mean that unnamed files are not supported here, and lead to
  // the named fallback; others are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_io("create a staging file in", dir.string(), errno);
  for (int attempt = 0; attempt < 16 && !_fd; ++attempt) {
    fs::path temp = temporary_name();
    _fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!_fd && errno != EEXIST) throw_io("create", temp.string(), errno);
    // The name is recorded only once O_EXCL has proved the file new, so the destructor cannot
    // remove a file someone else made.
    if (_fd) _temp = std::move(temp);
  }
  if (!_fd) throw Error("could not create a staging file beside " + _out.string());
}

StagedOutput::~StagedOutput() {
  if (!_temp.empty()) {
    std::error_code ignored;
    fs::remove(_temp, ignored);
  }
  // A write cut short leaves a file of up to the whole output that no name
  // reaches: its last close, which frees it, is a helper's.
  if (_fd) HandedRelease release(std::move(_fd));
}

void StagedOutput::put_in_place() {
  // The contents must reach the disk before the rename, or a crash could leave the output's name
  // on incomplete data. EINVAL is let pass, as it means the file does not support syncing.
  if (::fsync(_fd.get()) != 0 && errno != EINVAL) throw_io("flush", _out.string(), errno);
  if (_temp.empty()) {
    // The unnamed file gets its name: through its /proc entry, or by its
    // descriptor where /proc is missing and the process may do that.
    const std::string self = "/proc/self/fd/" + std::to_string(_fd.get());
    for (int attempt = 0; attempt < 16 && _temp.empty(); ++attempt) {
      fs::path temp = temporary_name();
      int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
      if (rc != 0 && errno == ENOENT) rc = ::linkat(_fd.get(), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
      if (rc != 0 && errno != EEXIST) throw_io("name the staged output", temp.string(), errno);
      // From here a failed close or rename leaves the name for the destructor to remove.
      if (rc == 0) _temp = std::move(temp);
    }
    if (_temp.empty()) throw Error("could not name the staged output beside " + _out.string());
  }
  if (_fd.close_checked() != 0) throw_io("write", _temp.string(), errno);
  if (::rename(_temp.c_str(), _out.c_str()) != 0) throw_io("put in place", _out.string(), errno);
  // The rename used up the temporary name, so the destructor has nothing left to remove.
  _temp.clear();
  const fs::path dir = _out.parent_path().empty() ? fs::path(".") : _out.parent_path();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) (void)::fsync(dir_fd.get());
}

fs::path StagedOutput::temporary_name() const {
  // The suffix is appended to the full path, which keeps the temporary in the output's folder and
  // so lets rename work within one file system.
  fs::path temp = _out;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + hex_encode(random_bytes(4));
  return temp;
}

}  // namespace vorna
