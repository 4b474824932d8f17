/*
 * Names the running system through uname, unless a test has set an override, which a mutex guards.
 */
#include "vorna/security/crypto/platform.h"

#include <sys/utsname.h>

#include <mutex>

#include "vorna/base/text.h"

namespace vorna::crypto {

namespace {

std::mutex& platform_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& platform_override() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::string platform_name() {
  {
    std::lock_guard lock(platform_mutex());
    if (platform_override()) return *platform_override();
  }
  struct utsname info {};
  // A failed uname gives an empty name, not an exception, so callers must expect a name that
  // matches no system.
  if (uname(&info) != 0) return "";
  return ascii_lower(info.sysname);
}

void set_platform_for_tests(std::optional<std::string> name) {
  std::lock_guard lock(platform_mutex());
  platform_override() = std::move(name);
}

}  // namespace vorna::crypto
