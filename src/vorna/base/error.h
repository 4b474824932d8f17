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

// A value of an acceptable type whose content is unacceptable: an unknown
// enumeration word, a number out of range, malformed text. Every unit throws
// this kind (or a named subclass) for an invalid value or argument, so a
// caller can catch every such refusal once.
class InvalidValueError : public Error {
 public:
  using Error::Error;
};

// Text that could not be read as the value it should hold (JSON, a time,
// an enumeration value, a number).
class ParseError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// A value of the wrong type: a list where a map belongs, text for a number.
class WrongTypeError : public Error {
 public:
  using Error::Error;
};

// A key or id looked up that is not there.
class MissingKeyError : public Error {
 public:
  using Error::Error;
};

// A file or directory that an operation needs does not exist (a store to
// snapshot or export, a container to read).
class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

// An operation refused in the object's present state (a closed bus, a
// stopped service, a session already open).
class StateError : public Error {
 public:
  using Error::Error;
};

// An operation that this build or this object does not offer (a signer
// without the library it needs, a provider without tool-calling).
class NotImplementedError : public StateError {
 public:
  using StateError::StateError;
};

}  // namespace vorna
