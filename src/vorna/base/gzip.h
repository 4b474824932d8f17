#pragma once

// gzip streams (RFC 1952) through zlib: a writer that compresses piece by
// piece into a sink, and whole-buffer compression and decompression.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorna/base/error.h"

namespace vorna {

// A gzip stream that is damaged, truncated or not gzip at all.
class GzipError : public ParseError {
 public:
  using ParseError::ParseError;
};

// Whether `bytes` begins with the gzip magic 0x1F 0x8B.
bool is_gzip(std::string_view bytes) noexcept;

// Compresses bytes written in pieces into one gzip member and hands the
// compressed bytes to `sink` as they come. `finish` writes the trailer; a
// writer destroyed unfinished just drops its state. Errors of the sink
// propagate. Owned by one caller; not thread-safe.
class GzipWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  // `level` 0 (store) to 9 (smallest). Throws InvalidValueError for another level.
  GzipWriter(Sink sink, int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view bytes);
  void finish();

 private:
  struct State;
  void pump(int flush);

  Sink _sink;
  std::unique_ptr<State> _state;
  bool _finished = false;
};

// One gzip member holding `bytes`, compressed at `level`.
std::string gzip_compress(std::string_view bytes, int level);

// The bytes of every member of a gzip stream, concatenated. Throws
// GzipError for a damaged or truncated stream, and for one that would
// decompress to more than `max_bytes` (nothing more is inflated then).
std::string gzip_decompress(std::string_view bytes, std::size_t max_bytes = SIZE_MAX);

}  // namespace vorna
