#pragma once

// The lenient base64 reader's one-pass decoder of clean texts, in the form
// base64_decode_lenient uses and with each of its kernels alone, so that the
// encoding tests, the benchmark and the fuzz target can hold one against the
// other. Not for other modules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::encoding_detail {

// The ways to decode the blocks of a clean text. A vector kernel leaves what
// is shorter than its block to the next smaller one, the table loop last.
enum class CleanB64Kernel {
  TABLE_LOOP,   // four table look-ups per group of four characters
  AVX2,         // 32 characters a step
  AVX512_VBMI,  // 64 characters a step, then AVX2
};

// The kernels this processor runs, the table loop first and the one
// decode_clean_b64 uses last. Resolved once.
const std::vector<CleanB64Kernel>& clean_b64_kernels();

// "table loop", "avx2" or "avx512vbmi".
std::string_view kernel_name(CleanB64Kernel kernel);

// The lenient decoding of a text made only of standard-alphabet characters
// followed by its '=' padding, the form every sealed value has. Nothing when
// the text holds any other byte, or has a data length of one more than a
// multiple of 4 (the filtering decoder then takes it and names the fault);
// throws EncodingError ("Incorrect padding") when the padding is short.
// Uses the last of clean_b64_kernels().
std::optional<std::string> decode_clean_b64(std::string_view text);

// decode_clean_b64 with the given kernel, which must be one of
// clean_b64_kernels(); the same answer with every kernel.
std::optional<std::string> decode_clean_b64_using(std::string_view text, CleanB64Kernel kernel);

// decode_clean_b64 with the table loop alone, on any processor.
std::optional<std::string> decode_clean_b64_scalar(std::string_view text);

}  // namespace vorna::encoding_detail
