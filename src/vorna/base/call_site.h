#pragma once

#include <cstdint>

namespace vorna {

// Where a call was made: a default argument `CallSite where = CallSite::current()`
// is filled in at each call site. It offers what std::source_location offers,
// which the standard library under some compilers we build with lacks.
class CallSite {
 public:
  constexpr CallSite() noexcept = default;

  static constexpr CallSite current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                    std::uint_least32_t line = __builtin_LINE()) noexcept {
    CallSite site;
    site._file = file;
    site._function = function;
    site._line = line;
    return site;
  }

  constexpr const char* file_name() const noexcept { return _file; }
  constexpr const char* function_name() const noexcept { return _function; }
  constexpr std::uint_least32_t line() const noexcept { return _line; }

 private:
  const char* _file = "";
  const char* _function = "";
  std::uint_least32_t _line = 0;
};

}  // namespace vorna
