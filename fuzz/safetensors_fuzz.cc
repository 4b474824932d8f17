// The safetensors weights file: any bytes open or give ModelLoadError, and
// every floating-point tensor of a file that opened reads.
#include "fuzz_support.h"
#include "vorna/embeddings/safetensors.h"
#include "vorna/embeddings/sentence_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vorna::fuzz::scratch_dir() / "model.safetensors";
  vorna::fuzz::write_file(path, vorna::fuzz::as_text(data, size));
  try {
    const vorna::embeddings::SafetensorsFile file(path);
    for (const auto& [name, info] : file.tensors()) {
      if (info.dtype == "F32" || info.dtype == "F16" || info.dtype == "BF16" || info.dtype == "F64") {
        file.read_floats(name);
      }
    }
  } catch (const vorna::embeddings::ModelLoadError&) {
  }
  return 0;
}
