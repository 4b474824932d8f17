#include "vorna/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vorna {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(_fd, fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

int UniqueFd::close_checked() noexcept {
  const int old = release();
  if (old < 0) return 0;
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace vorna
