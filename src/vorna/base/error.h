#pragma once

#include <stdexcept>
#include <string>

namespace vorna {

// Root of every exception the system throws on purpose. Each error class
// named by a component derives from it and is declared where it is thrown.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that could not be read as the value it should hold (JSON, a time,
// an enumeration value, a number).
class ParseError : public Error {
 public:
  using Error::Error;
};

}  // namespace vorna
