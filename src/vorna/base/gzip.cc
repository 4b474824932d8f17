#include "vorna/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vorna/base/thread.h"

namespace vorna {

namespace {

constexpr int GZIP_WINDOW_BITS = 31;       // 15-bit window with the gzip wrapper
constexpr int AUTO_HEADER_WINDOW_BITS = 47;  // 15 + 32: gzip or zlib header, detected
constexpr std::size_t CHUNK = 65536;

std::string zlib_message(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

bool is_gzip(std::string_view bytes) noexcept {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

struct GzipWriter::State {
  z_stream zs{};
  bool ready = false;
  ~State() {
    if (ready) deflateEnd(&zs);
  }
};

GzipWriter::GzipWriter(Sink sink, int level) : _sink(std::move(sink)), _state(std::make_unique<State>()) {
  if (level < 0 || level > 9) throw InvalidValueError("gzip level must be 0 to 9, got " + std::to_string(level));
  int rc = deflateInit2(&_state->zs, level, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Error("could not start gzip compression: " + zlib_message(_state->zs, rc));
  _state->ready = true;
}

GzipWriter::~GzipWriter() = default;

void GzipWriter::pump(int flush) {
  std::array<unsigned char, CHUNK> out;
  z_stream& zs = _state->zs;
  while (true) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip compression failed: " + zlib_message(zs, rc));
    std::size_t produced = out.size() - zs.avail_out;
    if (produced > 0) _sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return;
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return;
    }
  }
}

void GzipWriter::write(std::string_view bytes) {
  if (_finished) throw StateError("gzip stream already finished");
  z_stream& zs = _state->zs;
  while (!bytes.empty()) {
    std::size_t take = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(take);
    pump(Z_NO_FLUSH);
    bytes.remove_prefix(take);
  }
}

void GzipWriter::finish() {
  if (_finished) return;
  _state->zs.next_in = nullptr;
  _state->zs.avail_in = 0;
  pump(Z_FINISH);
  _finished = true;
}

std::string gzip_compress(std::string_view bytes, int level) {
  std::string out;
  GzipWriter writer([&out](std::string_view piece) { out.append(piece); }, level);
  writer.write(bytes);
  writer.finish();
  return out;
}

namespace {

constexpr int RAW_WINDOW_BITS = -15;   // raw deflate: the member's header and trailer are written here
constexpr std::size_t DICTIONARY_SIZE = 32768;  // deflate's whole window
constexpr std::size_t PIECES_AHEAD_PER_WORKER = 4;  // how far the workers may run ahead of the sink

// One piece of gzip_compress_pieces: its raw deflate bytes (ending on a byte
// boundary with a sync flush, or with the final block for the last piece)
// and the CRC-32 of its input.
struct CompressedPiece {
  std::string deflated;
  uLong crc = 0;
  bool done = false;
};

void compress_piece(std::string_view all, std::size_t index, std::size_t count, int level, CompressedPiece& piece) {
  const std::size_t begin = index * GZIP_PIECE_SIZE;
  const std::string_view input = all.substr(begin, GZIP_PIECE_SIZE);
  const bool last = index + 1 == count;
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, RAW_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Error("could not start gzip compression: " + zlib_message(zs, rc));
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};
  if (begin > 0) {
    // The window the piece would have had inside one stream, so matches may
    // reach back across the cut.
    const std::size_t from = begin - std::min(begin, DICTIONARY_SIZE);
    rc = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(all.data() + from),
                              static_cast<uInt>(begin - from));
    if (rc != Z_OK) throw Error("gzip compression failed: " + zlib_message(zs, rc));
  }
  std::string& out = piece.deflated;
  out.resize(deflateBound(&zs, static_cast<uLong>(input.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip compression failed: " + zlib_message(zs, rc));
    produced = out.size() - zs.avail_out;
    if (last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  out.resize(produced);
  piece.crc = crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size());
}

void append_u32_le(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

void gzip_compress_pieces(std::string_view bytes, int level, std::size_t workers, const GzipWriter::Sink& sink) {
  if (level < 0 || level > 9) throw InvalidValueError("gzip level must be 0 to 9, got " + std::to_string(level));
  const std::size_t count = bytes.empty() ? 1 : (bytes.size() + GZIP_PIECE_SIZE - 1) / GZIP_PIECE_SIZE;
  workers = std::min(workers, count);

  // The member header as zlib writes it: no name, no time, the
  // extra-flags byte of the level, Unix as the system.
  const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, static_cast<char>(level == 9 ? 2 : (level < 2 ? 4 : 0)),
                           3};

  uLong crc = crc32_z(0, nullptr, 0);
  auto emit = [&](std::size_t index, CompressedPiece& piece) {
    sink(piece.deflated);
    const std::size_t length = std::min(GZIP_PIECE_SIZE, bytes.size() - index * GZIP_PIECE_SIZE);
    crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(length));
    piece = CompressedPiece{};
  };

  std::vector<CompressedPiece> pieces(count);
  if (workers <= 1) {
    sink(std::string_view(header, sizeof header));
    for (std::size_t i = 0; i < count; ++i) {
      compress_piece(bytes, i, count, level, pieces[i]);
      emit(i, pieces[i]);
    }
  } else {
    // Workers take the next piece in order and may run at most a window of
    // pieces ahead of the one the sink waits for, so the compressed bytes
    // held at once stay bounded. Everything below is guarded by `mutex`
    // except the pieces' contents, each written by one worker before it sets
    // `done` under the mutex and read by the calling thread after it sees it.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t emitted = 0;
    bool stop = false;
    std::exception_ptr failure;
    const std::size_t window = workers * PIECES_AHEAD_PER_WORKER;
    auto work = [&] {
      set_thread_name("gzip-piece");
      for (;;) {
        std::size_t index = 0;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || next >= count || next < emitted + window; });
          if (stop || next >= count) return;
          index = next++;
        }
        try {
          compress_piece(bytes, index, count, level, pieces[index]);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!failure) failure = std::current_exception();
          stop = true;
          changed.notify_all();
          return;
        }
        std::lock_guard lock(mutex);
        pieces[index].done = true;
        changed.notify_all();
      }
    };
    std::vector<std::jthread> threads;
    // Stops and joins the workers however this scope ends (they hold
    // references to everything above).
    struct Join {
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& stop;
      std::vector<std::jthread>& threads;
      ~Join() {
        {
          std::lock_guard lock(mutex);
          stop = true;
        }
        changed.notify_all();
        threads.clear();
      }
    } join{mutex, changed, stop, threads};
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    // Only now, so whatever the sink does first overlaps the first pieces.
    sink(std::string_view(header, sizeof header));
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pieces[i].done || failure != nullptr; });
        if (!pieces[i].done) std::rethrow_exception(failure);
      }
      emit(i, pieces[i]);
      {
        std::lock_guard lock(mutex);
        emitted = i + 1;
      }
      changed.notify_all();
    }
  }

  std::string trailer;
  append_u32_le(trailer, static_cast<std::uint32_t>(crc));
  append_u32_le(trailer, static_cast<std::uint32_t>(bytes.size() & 0xffffffffu));
  sink(trailer);
}

std::uint64_t gzip_inflate_limit(std::uint64_t compressed_size) noexcept {
  if (compressed_size >= GZIP_MAX_INFLATED / GZIP_MAX_RATIO) return GZIP_MAX_INFLATED;
  return std::min(GZIP_MAX_INFLATED, compressed_size * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE);
}

std::string gzip_decompress(std::string_view bytes) { return gzip_decompress(bytes, gzip_inflate_limit(bytes.size())); }

namespace {

// Inflates every member of `bytes` in chunks, handing each chunk to `sink`
// as it comes, and returns the total. Throws GzipError for a damaged or
// truncated stream and GzipTooLarge as soon as the total would pass
// `max_out`; nothing beyond one chunk is held here.
template <typename Sink>
std::uint64_t inflate_members(std::string_view bytes, std::uint64_t max_out, Sink&& sink) {
  std::uint64_t total = 0;
  std::array<unsigned char, CHUNK> buffer;
  std::size_t offset = 0;
  // One inflate per member; a stream may hold several members back to back.
  do {
    z_stream zs{};
    int rc = inflateInit2(&zs, AUTO_HEADER_WINDOW_BITS);
    if (rc != Z_OK) throw GzipError("could not start gzip decompression: " + zlib_message(zs, rc));
    std::string_view rest = bytes.substr(offset);
    std::size_t fed = 0;
    bool ended = false;
    while (!ended) {
      if (zs.avail_in == 0) {
        std::size_t take = std::min<std::size_t>(rest.size() - fed, std::numeric_limits<uInt>::max());
        if (take == 0) {
          inflateEnd(&zs);
          throw GzipError("gzip stream is truncated");
        }
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data() + fed));
        zs.avail_in = static_cast<uInt>(take);
        fed += take;
      }
      zs.next_out = buffer.data();
      zs.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        std::string message = zlib_message(zs, rc);
        inflateEnd(&zs);
        throw GzipError("gzip stream is damaged: " + message);
      }
      const std::size_t produced = buffer.size() - zs.avail_out;
      if (produced > max_out - total) {
        inflateEnd(&zs);
        throw GzipTooLarge("the compressed data inflates to more than " + std::to_string(max_out) +
                           " bytes, which is more than a file of its size can honestly hold; refusing it");
      }
      total += produced;
      sink(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced));
      if (rc == Z_STREAM_END) ended = true;
    }
    offset += fed - zs.avail_in;
    inflateEnd(&zs);
  } while (offset < bytes.size() && is_gzip(bytes.substr(offset)));
  // Bytes after the last member that do not start another one are ignored,
  // as gzip itself treats trailing garbage.
  return total;
}

}  // namespace

std::string gzip_decompress(std::string_view bytes, std::uint64_t max_out) {
  // The first pass only counts, so a stream past the cap is refused without
  // ever holding what it inflates to; the second fills a buffer of the exact
  // size, which also spares the copies of a growing one.
  const std::uint64_t size = inflate_members(bytes, max_out, [](std::string_view) {});
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  inflate_members(bytes, size, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
}

}  // namespace vorna
