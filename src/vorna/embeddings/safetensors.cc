/*
 * Maps a safetensors file read-only, parses its JSON header and checks each tensor entry against
 * the file's size before recording it. The constructor does all the validation and fills the
 * tensor map; info() then looks names up in it, and read_floats() converts the mapped bytes
 * through the pointer an entry carries, with no bounds checks of its own. The mapping and the
 * descriptor both stay open until destruction, since entries point into the one and
 * duplicate_descriptor() clones the other.
 */
#include "vorna/embeddings/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorna/base/json.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

namespace {

// A header larger than this is not a real model's; refusing it bounds what a
// corrupt length field can make us allocate.
constexpr std::uint64_t MAX_HEADER_BYTES = 100'000'000;

// Returns 0 for an unknown dtype; the constructor must refuse that before it divides by the size.
std::size_t dtype_size(const std::string& dtype) {
  static const std::pair<const char*, std::size_t> kSizes[] = {
      {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"U64", 8},
      {"I32", 4}, {"U32", 4}, {"I16", 2}, {"U16", 2}, {"I8", 1},   {"U8", 1},
      {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1},
  };
  for (const auto& [name, size] : kSizes) {
    if (dtype == name) return size;
  }
  return 0;
}

// Builds the float32 bit pattern by moving the sign, rebiasing the exponent from 15 to 127 and
// shifting the 10-bit mantissa up to 23 bits. The result is exact: 0x3C00 has exponent 15, which
// becomes 127, giving 0x3F800000, or 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // The loop ends because the mantissa is not zero here. For h = 0x0001, ten shifts reach
      // 0x400 and the exponent falls from 113 to 103, which is 2^-24.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3FFu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1F) {
    // A zero mantissa stays an infinity and a nonzero one stays a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

}  // namespace

// An empty shape gives 1, the single value of a scalar; a zero dimension gives 0.
std::int64_t TensorInfo::element_count() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : _path(path) {
  // Builds the exception without throwing it, so the early exits can close the descriptor first.
  auto fail = [&](const std::string& why) -> ModelLoadError {
    return ModelLoadError(fmt::format("{}: not a usable safetensors file: {}", _path.string(), why));
  };

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ModelLoadError(fmt::format("{}: cannot open: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so the file type has to be tested separately.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw fail("not a regular file");
  }
  _size = static_cast<std::size_t>(st.st_size);
  // Also keeps `_size - 8` below from wrapping and spares mmap a zero length, which it rejects.
  if (_size < 8) {
    ::close(fd);
    throw fail(fmt::format("the file holds {} bytes, fewer than the 8 of its header length", _size));
  }
  void* map = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw fail(fmt::format("mmap failed: {}", std::strerror(error)));
  }
  _map = map;
  _fd = fd;

  // A constructor that throws never gets its destructor run, so the handler at the end must
  // release the mapping and descriptor itself.
  try {
    const auto* bytes = static_cast<const unsigned char*>(_map);
    std::uint64_t header_len = 0;
    // Takes the highest byte first, so the result does not depend on the host's byte order: bytes
    // 10 01 00 ... (hex) give 0x0110, or 272.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
    if (header_len > MAX_HEADER_BYTES) throw fail(fmt::format("header length {} is implausible", header_len));
    if (header_len > _size - 8) {
      throw fail(fmt::format("header length {} runs past the end of the file ({} bytes)", header_len, _size));
    }
    // Header offsets count from here. A 1000-byte file with a 200-byte header has its data at 208
    // and 792 bytes of it.
    const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
    const std::size_t data_size = _size - data_start;

    Json header;
    try {
      header = json_parse(std::string_view(reinterpret_cast<const char*>(bytes + 8), header_len));
    } catch (const Error& e) {
      throw fail(fmt::format("header is not JSON: {}", e.what()));
    }
    if (!header.is_object()) throw fail("header is not a JSON object");

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (auto it = header.begin(); it != header.end(); ++it) {
      const std::string& name = it.key();
      // The format reserves this key for free-form text; it describes no tensor.
      if (name == "__metadata__") continue;
      const Json& entry = it.value();
      if (!entry.is_object()) throw fail(fmt::format("entry '{}' is not an object", name));
      auto dtype_it = entry.find("dtype");
      auto shape_it = entry.find("shape");
      auto offsets_it = entry.find("data_offsets");
      if (dtype_it == entry.end() || !dtype_it->is_string() || shape_it == entry.end() ||
          !shape_it->is_array() || offsets_it == entry.end() || !offsets_it->is_array() ||
          offsets_it->size() != 2) {
        throw fail(fmt::format("entry '{}' lacks a dtype, shape or data_offsets", name));
      }
      TensorInfo info;
      info.dtype = dtype_it->get<std::string>();
      const std::size_t element_size = dtype_size(info.dtype);
      if (element_size == 0) throw fail(fmt::format("tensor '{}' has unknown dtype '{}'", name, info.dtype));

      std::uint64_t elements = 1;
      for (const auto& dim : *shape_it) {
        if (!dim.is_number_integer() || dim.get<std::int64_t>() < 0) {
          throw fail(fmt::format("tensor '{}' has a bad shape", name));
        }
        const auto d = static_cast<std::uint64_t>(dim.get<std::int64_t>());
        // Tests by division before multiplying, since the product could wrap: 2^40 elements times
        // 2^24 is refused because the limit divided by 2^24 is 2^40 - 1.
        if (d != 0 && elements > std::numeric_limits<std::uint64_t>::max() / d) {
          throw fail(fmt::format("tensor '{}' has a shape too large to address", name));
        }
        elements *= d;
        info.shape.push_back(static_cast<std::int64_t>(d));
      }
      const auto& b = (*offsets_it)[0];
      const auto& e = (*offsets_it)[1];
      // Requiring end >= begin keeps the later subtraction from wrapping; equal offsets are
      // allowed for an empty tensor.
      if (!b.is_number_integer() || !e.is_number_integer() || b.get<std::int64_t>() < 0 ||
          e.get<std::int64_t>() < b.get<std::int64_t>()) {
        throw fail(fmt::format("tensor '{}' has bad data_offsets", name));
      }
      info.begin = static_cast<std::size_t>(b.get<std::int64_t>());
      info.end = static_cast<std::size_t>(e.get<std::int64_t>());
      if (info.end > data_size) {
        throw fail(fmt::format("tensor '{}' ends at byte {} of a {}-byte data section", name, info.end, data_size));
      }
      // The division rules out overflow in the product, and the product then demands an exact fit.
      // For F32 with shape [2, 3], 26 bytes pass the first test (26 / 4 = 6) but fail the second,
      // which needs 24.
      if (elements > (info.end - info.begin) / element_size ||
          elements * element_size != info.end - info.begin) {
        throw fail(fmt::format("tensor '{}' has {} bytes where its dtype and shape need {}", name,
                               info.end - info.begin, elements * element_size));
      }
      info.file_offset = data_start + info.begin;
      info.data = reinterpret_cast<const std::byte*>(bytes + info.file_offset);
      ranges.emplace_back(info.begin, info.end);
      _tensors.emplace(name, std::move(info));
    }
    // Once sorted by start, comparing neighbours is enough. Ranges 0-24 and 24-40 may touch, while
    // 0-24 and 20-40 are refused; gaps are accepted.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].first < ranges[i - 1].second) throw fail("two tensors share bytes");
    }
  } catch (...) {
    ::munmap(_map, _size);
    _map = nullptr;
    ::close(_fd);
    _fd = -1;
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() {
  if (_map != nullptr) ::munmap(_map, _size);
  if (_fd >= 0) ::close(_fd);
}

int SafetensorsFile::duplicate_descriptor() const {
  // Sets close-on-exec in the same call, leaving no moment when another thread's exec could
  // inherit it. The caller must close the result. Both descriptors share one file position, which
  // pread neither uses nor moves.
  const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    throw ModelLoadError(fmt::format("{}: cannot keep the file open: {}", _path.string(), std::strerror(errno)));
  }
  return fd;
}

bool SafetensorsFile::contains(const std::string& name) const { return _tensors.count(name) != 0; }

const TensorInfo& SafetensorsFile::info(const std::string& name) const {
  auto it = _tensors.find(name);
  if (it == _tensors.end()) {
    throw ModelLoadError(fmt::format("{}: the model has no tensor '{}'", _path.string(), name));
  }
  return it->second;
}

std::vector<float> SafetensorsFile::read_floats(const std::string& name,
                                                const std::vector<std::int64_t>& expected_shape) const {
  const TensorInfo& t = info(name);
  // An empty expected shape means no check, so a caller cannot use it to insist on a scalar.
  if (!expected_shape.empty() && t.shape != expected_shape) {
    throw ModelLoadError(fmt::format("{}: tensor '{}' has shape [{}] where the model's configuration needs [{}]",
                                     _path.string(), name, fmt::join(t.shape, ", "),
                                     fmt::join(expected_shape, ", ")));
  }
  const auto n = static_cast<std::size_t>(t.element_count());
  std::vector<float> out(n);
  if (t.dtype == "F32") {
    // memcpy with the null data() of an empty vector is undefined even for
    // a length of zero, and a tensor may have no elements.
    if (n != 0) std::memcpy(out.data(), t.data, n * sizeof(float));
  } else if (t.dtype == "F16" || t.dtype == "BF16") {
    const bool bf16 = t.dtype == "BF16";
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t h;
      // Copied rather than dereferenced, because nothing guarantees that a tensor starts at an
      // aligned address.
      std::memcpy(&h, t.data + 2 * i, 2);
      if (bf16) {
        // BF16 is the upper half of a float32, so the shift is exact: 0x3F80 becomes 0x3F800000,
        // or 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        std::memcpy(&out[i], &bits, sizeof(float));
      } else {
        out[i] = half_to_float(h);
      }
    }
  } else if (t.dtype == "F64") {
    for (std::size_t i = 0; i < n; ++i) {
      double v;
      std::memcpy(&v, t.data + 8 * i, 8);
      out[i] = static_cast<float>(v);
    }
  } else {
    // Integer, BOOL and F8 tensors pass the constructor and can be found with info(), but are not
    // converted here.
    throw ModelLoadError(fmt::format("{}: tensor '{}' has dtype {}, not a floating-point one", _path.string(),
                                     name, t.dtype));
  }
  return out;
}

}  // namespace vorna::embeddings
