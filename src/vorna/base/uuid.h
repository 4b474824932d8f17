#pragma once

#include <string>

namespace vorna {

// A random (version 4) UUID in its 36-character lower-case text form, from
// OpenSSL's random source.
std::string uuid4();

// Random bytes from OpenSSL's random source. Throws vorna::Error when the
// source fails.
std::string random_bytes(std::size_t count);

}  // namespace vorna
