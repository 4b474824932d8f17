// The parent's reader of the embedding worker's reply headers: any line,
// for any request size and known dimension, is a checked header or an
// EmbeddingProtocolError; a header that is accepted with a payload always
// claims exactly rows x dim x 4 bytes for the rows asked for, so nothing
// is reserved on a worker's word alone.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/providers_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the request's rows, the second the known dimension
  // (0xff: not known yet).
  const std::size_t expected_rows = data[0] % 9;
  const int known_dim = data[1] == 0xff ? -1 : static_cast<int>(data[1]);
  const std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    const auto read = vorna::embeddings::read_reply_header(line, expected_rows, known_dim);
    if (read.bytes != 0) {
      if (read.rows != static_cast<std::int64_t>(expected_rows)) std::abort();
      if (read.dim <= 0 || (known_dim >= 0 && read.dim != known_dim)) std::abort();
      if (read.bytes != read.rows * read.dim * 4) std::abort();
    } else if (expected_rows != 0) {
      std::abort();
    }
  } catch (const vorna::embeddings::EmbeddingProtocolError&) {
  }
  return 0;
}
