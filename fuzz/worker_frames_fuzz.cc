// The embedding worker's request lines: any bytes on its input give frames,
// no reply, or a vorna::Error for the line that cannot be read; nothing
// else escapes and no frame is written for a refused line.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/embeddings/embed_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  std::FILE* out = std::tmpfile();
  if (in == nullptr || out == nullptr) std::abort();
  const auto encode = [](const std::vector<std::string>& texts, bool normalize, int /*threads*/) {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, normalize ? 0.5f : 1.0f));
  };
  try {
    vorna::embeddings::serve_embed_requests(in, out, encode);
  } catch (const vorna::Error&) {
  }
  std::fclose(in);
  std::fclose(out);
  return 0;
}
