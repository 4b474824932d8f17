#pragma once

#include <optional>
#include <string>

namespace vorna::crypto {

// The running operating system's name, lower-cased ("linux", "darwin"):
// uname's system name. Decides the page-lock binding and the hardware
// probe set. Thread-safe.
std::string platform_name();

// Tests only: report `name` instead (nothing: the real name again).
void set_platform_for_tests(std::optional<std::string> name);

}  // namespace vorna::crypto
