// The daemon's reading of the command line of its store lock's holder, as
// /proc/<pid>/cmdline gives it: any bytes split into arguments that, put
// back with their NUL bytes, are the bytes again, and the refusal's advice
// about that holder is always some text.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vorna/server/lock_holder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view recorded = vorna::fuzz::as_text(data, size);
  const std::vector<std::string> argv = vorna::server::split_command_line(recorded);
  std::string joined;
  for (const std::string& arg : argv) joined.append(arg).push_back('\0');
  if (!recorded.empty() && recorded.back() != '\0') joined.pop_back();
  if (joined != recorded) std::abort();
  if (vorna::server::_store_holder_advice(argv).empty()) std::abort();
  return 0;
}
