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

// The most `compressed_size` bytes may inflate to under the ratio alone:
// for a reader that hands on what it inflates and holds none of it (a
// backup of a million memories inflates past GZIP_MAX_INFLATED honestly).
std::uint64_t gzip_inflate_ratio_limit(std::uint64_t compressed_size) noexcept;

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

// How one member of a stream ended: the inflater's output count at its end
// and, for a gzip member whose check was left to the caller (`checked`
// false), its trailer's CRC-32 and length (modulo 2^32) of the member's
// inflated bytes.
struct GzipMemberEnd {
  std::uint64_t end = 0;
  bool checked = true;
  std::uint32_t crc = 0;
  std::uint32_t length = 0;
};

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
  using MemberSink = std::function<void(const GzipMemberEnd&)>;

  GzipInflater(std::uint64_t max_out, GzipWriter::Sink sink);
  // Throws InvalidValueError for a `piece_size` of 0.
  GzipInflater(std::uint64_t max_out, std::size_t piece_size, PieceSink sink);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Leaves the CRC-32 and length checks of the gzip members that carry no
  // header check to the caller, so that they may run on another thread
  // (see GzipDataCheck): `ends` hears of every member's end, from feed, on
  // the feeding thread, and the member's last inflated bytes are handed on
  // right after (in a piece that may be short). A zlib member or one with a
  // header check is still checked here. Call it before the first feed.
  void leave_data_check_to(MemberSink ends);

  void feed(std::string_view bytes);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The checks a GzipInflater left to its caller, run over its output on a
// thread of the caller's choosing. `expect` is called from the inflating
// thread (as the inflater's MemberSink), `take` and `finish` from the
// checking one; the two may run at once.
class GzipDataCheck {
 public:
  GzipDataCheck();
  ~GzipDataCheck();
  GzipDataCheck(const GzipDataCheck&) = delete;
  GzipDataCheck& operator=(const GzipDataCheck&) = delete;

  void expect(const GzipMemberEnd& end);
  // The next inflated bytes, in order; only bytes the inflater handed on
  // after it reported the members that end in or before them.
  void take(std::string_view bytes);
  // Once every byte was taken: throws GzipError ("gzip stream is damaged:
  // incorrect data check", or "... incorrect length check") for the first
  // member whose bytes do not match its trailer.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace vorna
