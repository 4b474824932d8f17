// The project JSON reader: any bytes give a value or JsonError, and a value
// read once survives dump, parse, dump unchanged.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorna::Json value;
  try {
    value = vorna::json_parse(vorna::fuzz::as_text(data, size));
  } catch (const vorna::JsonError&) {
    return 0;
  }
  const vorna::JsonFormat formats[] = {
      {}, {.indent = 2}, {.python_separators = false, .ensure_ascii = false}};
  for (const vorna::JsonFormat& format : formats) {
    const std::string first = vorna::json_dump(value, format);
    const std::string second = vorna::json_dump(vorna::json_parse(first), format);
    if (first != second) std::abort();
  }
  return 0;
}
