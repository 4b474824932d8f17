#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorna::embeddings {

// One tensor as the file's header describes it. `data` points into the
// mapping of the file that handed it out and lives as long as that file.
struct TensorInfo {
  std::string dtype;                 // "F32", "F16", "BF16", "I64", ...
  std::vector<std::int64_t> shape;   // empty for a scalar
  std::size_t begin = 0;             // byte offsets into the data section
  std::size_t end = 0;
  std::size_t file_offset = 0;       // where the data starts in the file
  const std::byte* data = nullptr;

  std::int64_t element_count() const;
};

// A memory-mapped file in the safetensors format: an 8-byte little-endian
// header length, a JSON header naming each tensor's dtype, shape and byte
// range, then the raw data. Opening validates the whole header against the
// file's size, so every tensor handed out lies inside the mapping. Only the
// tensor data format is read: no pickled weights, nothing executable.
// Thread-safety: immutable after open; any thread may read it.
class SafetensorsFile {
 public:
  // Maps `path` and checks its header. Throws ModelLoadError naming the
  // file and the fault when it is missing, unreadable or inconsistent.
  explicit SafetensorsFile(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  bool contains(const std::string& name) const;
  // Throws ModelLoadError when the file holds no tensor of that name.
  const TensorInfo& info(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const { return _tensors; }

  // The tensor's values as float32 (F16 and BF16 widened, F64 narrowed).
  // Throws ModelLoadError when the name is absent, the dtype is not a
  // floating-point one, or `expected_shape` (when given) does not match.
  std::vector<float> read_floats(const std::string& name,
                                 const std::vector<std::int64_t>& expected_shape = {}) const;

  const std::filesystem::path& path() const { return _path; }
  // A descriptor of its own (close-on-exec) on the file that was mapped,
  // for reading tensors later with pread: it reaches the same bytes even
  // when the path is renamed over meanwhile. Throws ModelLoadError.
  int duplicate_descriptor() const;

 private:
  std::filesystem::path _path;
  int _fd = -1;
  void* _map = nullptr;
  std::size_t _size = 0;
  std::map<std::string, TensorInfo> _tensors;
};

}  // namespace vorna::embeddings
