#pragma once

#include <utility>

namespace vorna {

// Owns one open file descriptor and closes it when it goes out of scope.
// Move-only; -1 means "no descriptor". Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : _fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return _fd; }
  bool valid() const noexcept { return _fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(_fd, -1); }

  // Closes the held descriptor (if any) and takes `fd`. A failed close is
  // ignored here; use close_checked() where it must be seen.
  void reset(int fd = -1) noexcept;

  // Closes the held descriptor and returns close()'s errno, 0 on success or
  // when none was held. A failed close of a written file is the last chance
  // to see a write error on some file systems.
  int close_checked() noexcept;

 private:
  int _fd = -1;
};

}  // namespace vorna
