/*
 * Makes the mounts that tests use to meet a full disk or a read-only folder. Each constructor
 * mounts on a directory inside _dir and sets _path only after its last step has succeeded;
 * otherwise it records the reason in _unavailable and returns. The shared destructor goes by
 * _path, so it unmounts only what was fully set up.
 */
#include "small_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vorna::testing {

namespace {

// A write that returns 0 or less ends a loop, while a page that fits only in part counts as
// progress and the next write meets the limit.
void fill_file_system(const std::filesystem::path& root) {
  const std::filesystem::path filler = root / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  // Whole pages first, then single bytes into the last partial page.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::fsync(fd);
  ::close(fd);
}

// Runs `command` through the shell, its output discarded; whether it ended well.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

SmallFs::SmallFs(std::size_t bytes) {
  const std::filesystem::path target = _dir / "small";
  std::filesystem::create_directory(target);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    _unavailable = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    return;
  }
  _path = target;
}

TestMount::~TestMount() {
  // Runs before _dir is destroyed, so the file system is detached before its directory goes.
  if (!_path.empty()) ::umount2(_path.c_str(), MNT_DETACH);
}

void SmallFs::fill() const { fill_file_system(_path); }

SmallBlockFs::SmallBlockFs(std::size_t bytes) {
  const std::filesystem::path image = _dir / "image";
  const std::filesystem::path target = _dir / "small";
  std::filesystem::create_directory(target);
  if (!run_quietly("command -v mkfs.ext4")) {
    _unavailable = "no mkfs.ext4 here to make a 1 KB-block file system";
    return;
  }
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(image, std::ios::binary).close();
  std::filesystem::resize_file(image, bytes);
  // -F is needed because the target is a plain file and not a block device.
  if (!run_quietly("mkfs.ext4 -q -F -b 1024 -m 0 '" + image.string() + "'")) {
    _unavailable = "mkfs.ext4 could not make a 1 KB-block file system in " + image.string();
    return;
  }
  if (!run_quietly("mount -o loop '" + image.string() + "' '" + target.string() + "'")) {
    _unavailable = "cannot loop-mount a 1 KB-block ext4 here (needs root and a loop device)";
    return;
  }
  _path = target;
}

void SmallBlockFs::fill() const { fill_file_system(_path); }


ReadOnlyView::ReadOnlyView(const std::filesystem::path& folder) {
  const std::filesystem::path target = _dir / "read-only";
  std::filesystem::create_directory(target);
  if (::mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    _unavailable = std::string("cannot bind-mount a folder here: ") + std::strerror(errno);
    return;
  }
  // Takes a second call because the kernel ignores the read-only flag while it makes a bind mount.
  if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // _path is still empty here, so the destructor would leave the writable bind mounted; it has
    // to be undone on the spot.
    _unavailable = std::string("cannot make a bind mount read-only here: ") + std::strerror(errno);
    ::umount2(target.c_str(), MNT_DETACH);
    return;
  }
  _path = target;
}

}  // namespace vorna::testing
