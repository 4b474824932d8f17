#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vorna/base/json.h"

namespace vorna::embeddings {

// The embedding worker program (vorna-embed-worker MODEL DEVICE): loads the
// sentence-embedding model, warms it up, writes the ready frame and answers
// request lines until "shutdown" or the end of its input. Returns the exit
// status: 0 after the loop; non-zero, with the error on standard error, at
// the first failure (the model cannot be loaded, a request is unreadable).
int run_embed_worker(int argc, char** argv);

// Encodes texts into one float32 row each, unit length when asked, on at
// most `threads` threads (0: as many as the model runtime uses).
using EncodeFn = std::function<std::vector<std::vector<float>>(const std::vector<std::string>& texts, bool normalize,
                                                               int threads)>;

// Writes one frame: the header line and `payload_bytes` raw bytes, through
// the one stream buffer and flushed once, after the payload.
void write_frame(std::FILE* out, const Json& header, const void* payload, std::size_t payload_bytes);

// The worker's request loop over `in`: "embed" and "embed_batch" are
// answered with a frame on `out`; blank lines and unknown commands get no
// reply; "shutdown" or the end of input return. A request's "threads", a
// positive integer, is the most threads its encode runs on (the cores its
// sender gives it while other workers encode beside it); absent or of any
// other value, the runtime's own count. Throws on a line that is not
// UTF-8 or not a JSON object, on a missing "text"/"texts" and on any error
// of `encode`, having written nothing for that line.
void serve_embed_requests(std::FILE* in, std::FILE* out, const EncodeFn& encode);

}  // namespace vorna::embeddings
