#pragma once

// gzip streams (RFC 1952) through zlib: a writer that compresses piece by
// piece into a sink, and whole-buffer compression and decompression.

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

// A gzip stream that inflates beyond the size its reader allows.
class GzipTooLarge : public GzipError {
 public:
  using GzipError::GzipError;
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

// How far inflating may go: the compressed size times this ratio plus a
// small allowance, and never beyond the ceiling. Exports and backups of real
// stores inflate well under 20 times; a crafted stream reaches about 1000.
inline constexpr std::uint64_t GZIP_MAX_RATIO = 100;
inline constexpr std::uint64_t GZIP_RATIO_ALLOWANCE = 65536;
inline constexpr std::uint64_t GZIP_MAX_INFLATED = 8ULL << 30;  // 8 GiB

// The most `compressed_size` bytes may inflate to under the bounds above.
std::uint64_t gzip_inflate_limit(std::uint64_t compressed_size) noexcept;

// The input length of each piece gzip_compress_pieces compresses on its own.
inline constexpr std::size_t GZIP_PIECE_SIZE = 1 << 20;

// One gzip member holding `bytes`, compressed at `level` in pieces of
// GZIP_PIECE_SIZE on up to `workers` threads (the calling thread alone for
// 0 or 1), each piece primed with the 32 KiB of input before it. The member
// goes to `sink` in order, piece by piece, on the calling thread as each is
// done, so the sink's own work overlaps the compression of the pieces after.
// The bytes depend on `bytes` and `level` only, never on `workers`; any gzip
// reader reads them as one member. An error of the sink or of a worker
// reaches the caller once every worker has stopped. Throws
// InvalidValueError for a level outside 0..9.
void gzip_compress_pieces(std::string_view bytes, int level, std::size_t workers, const GzipWriter::Sink& sink);

// gzip_compress_pieces for bytes written a part at a time: the same member,
// byte for byte, as gzip_compress_pieces writes for their concatenation,
// compressed piece by piece on up to `workers` threads (the writing thread
// alone for 0 or 1) while the caller writes on. The compressed bytes go to
// `sink` in order on the writing thread, from write and finish. At most
// about four pieces per worker are held at once, so a write may wait for
// the workers. An error of the sink or of a worker reaches the caller at its
// next write or finish. Destroying an unfinished writer stops and joins its
// workers and drops what they held. Owned by one caller; not thread-safe.
//
// A writer made with a `head_size` above 0 takes the first `head_size`
// bytes written as stand-ins for a head that is known only at the end, as
// a header that counts what follows it. The pieces that the head reaches,
// by their input or by the window before it, are held uncompressed; the
// pieces after them are compressed and go to `sink` as they come, without
// the member's header. finish_with_head then gives the head and returns the
// member's start (its header and the held pieces, compressed): that start
// followed by everything `sink` received is, byte for byte, the member
// gzip_compress_pieces writes for the input with the real head in place.
class GzipPiecesWriter {
 public:
  // Throws InvalidValueError for a level outside 0..9.
  GzipPiecesWriter(GzipWriter::Sink sink, int level, std::size_t workers, std::size_t head_size = 0);
  ~GzipPiecesWriter();
  GzipPiecesWriter(const GzipPiecesWriter&) = delete;
  GzipPiecesWriter& operator=(const GzipPiecesWriter&) = delete;

  void write(std::string_view bytes);
  // Compresses what is left, writes the member's trailer and joins the
  // workers. Throws StateError for a writer with a head.
  void finish();
  // finish for a writer with a head: `head` replaces the stand-ins and the
  // member's start is returned; the trailer goes to `sink`. Throws
  // InvalidValueError when `head` is not `head_size` bytes long or fewer
  // bytes than that were written, StateError for a writer without a head.
  std::string finish_with_head(std::string_view head);

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The bytes of every member of a gzip stream, concatenated. Throws
// GzipError for a damaged or truncated stream, and GzipTooLarge for a
// stream that inflates beyond `max_out`, by default gzip_inflate_limit of
// the input's size. The stream is inflated twice: first in chunks that are
// only counted, so a refused stream costs one chunk of memory, never what
// it inflates to; then into a buffer of the counted size.
std::string gzip_decompress(std::string_view bytes);
std::string gzip_decompress(std::string_view bytes, std::uint64_t max_out);

// gzip_decompress for a stream given a part at a time: the inflated bytes
// of every member go to `sink` in order as they come, from feed and finish,
// with the same refusals as gzip_decompress with `max_out` (GzipTooLarge as
// soon as the total would pass it, GzipError for a damaged stream, and from
// finish for a truncated one). Bytes after the last member that do not start
// another one are ignored. Owned by one caller; not thread-safe.
//
// Made with a PieceSink, it inflates straight into the caller's buffers
// instead, with no copy between: each buffer goes to the sink once it holds
// `piece_size` inflated bytes (the last one, from finish, may hold fewer,
// and is sized to them), and the sink gives back the buffer to fill next. A
// buffer given back is grown to `piece_size` when it is shorter and then
// written over, so one that comes back full-sized costs no clearing.
class GzipInflater {
 public:
  using PieceSink = std::function<std::string(std::string piece)>;

  GzipInflater(std::uint64_t max_out, GzipWriter::Sink sink);
  // Throws InvalidValueError for a `piece_size` of 0.
  GzipInflater(std::uint64_t max_out, std::size_t piece_size, PieceSink sink);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  void feed(std::string_view bytes);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace vorna
