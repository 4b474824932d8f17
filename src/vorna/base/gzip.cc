#include "vorna/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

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

std::uint64_t gzip_inflate_limit(std::uint64_t compressed_size) noexcept {
  if (compressed_size >= GZIP_MAX_INFLATED / GZIP_MAX_RATIO) return GZIP_MAX_INFLATED;
  return std::min(GZIP_MAX_INFLATED, compressed_size * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE);
}

std::string gzip_decompress(std::string_view bytes) { return gzip_decompress(bytes, gzip_inflate_limit(bytes.size())); }

std::string gzip_decompress(std::string_view bytes, std::uint64_t max_out) {
  std::string out;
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
      if (out.size() + produced > max_out) {
        inflateEnd(&zs);
        throw GzipTooLarge("the compressed data inflates to more than " + std::to_string(max_out) +
                           " bytes, which is more than a file of its size can honestly hold; refusing it");
      }
      out.append(reinterpret_cast<const char*>(buffer.data()), produced);
      if (rc == Z_STREAM_END) ended = true;
    }
    offset += fed - zs.avail_in;
    inflateEnd(&zs);
  } while (offset < bytes.size() && is_gzip(bytes.substr(offset)));
  // Bytes after the last member that do not start another one are ignored,
  // as gzip itself treats trailing garbage.
  return out;
}

}  // namespace vorna
