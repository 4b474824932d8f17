#pragma once

// The lenient base64 reader's one-pass decoder of clean texts, in the form
// base64_decode_lenient uses and as the plain table loop alone, so that the
// encoding tests, the benchmark and the fuzz target can hold one against the
// other. Not for other modules.

#include <optional>
#include <string>
#include <string_view>

namespace vorna::encoding_detail {

// The lenient decoding of a text made only of standard-alphabet characters
// followed by its '=' padding, the form every sealed value has. Nothing when
// the text holds any other byte, or has a data length of one more than a
// multiple of 4 (the filtering decoder then takes it and names the fault);
// throws EncodingError ("Incorrect padding") when the padding is short.
// Runs the vector kernel where the processor has one (see
// vector_b64_decoder), the table loop elsewhere and for the text's tail.
std::optional<std::string> decode_clean_b64(std::string_view text);

// decode_clean_b64 with the table loop alone, on any processor.
std::optional<std::string> decode_clean_b64_scalar(std::string_view text);

// The name of the vector kernel decode_clean_b64 runs on this processor
// ("avx2"), or nothing when it runs the table loop alone.
std::optional<std::string_view> vector_b64_decoder();

}  // namespace vorna::encoding_detail
