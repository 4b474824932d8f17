// The lenient base64 reader of stored values: any text gives bytes or an
// EncodingError; a canonical text gives what the strict reader gives; and a
// text reads as the same text with every byte outside the alphabet and the
// padding taken out, so the one-pass reader of clean texts and the filtering
// reader agree. Every kernel of the one-pass reader this processor runs
// gives the table loop's answer, and decoding into a buffer that held other
// bytes gives the same answer as decoding into a fresh one.
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/encoding.h"
#include "vorna/base/encoding_internal.h"

namespace {

std::optional<std::string> lenient(std::string_view text) {
  try {
    return vorna::base64_decode_lenient(text);
  } catch (const vorna::EncodingError&) {
    return std::nullopt;
  }
}

// The one-pass reader's answer: its bytes, "none" when it leaves the text
// to the filtering reader, or the error it throws.
std::string clean(vorna::encoding_detail::CleanB64Kernel kernel, std::string_view text) {
  try {
    const std::optional<std::string> bytes = vorna::encoding_detail::decode_clean_b64_using(text, kernel);
    return bytes ? "bytes " + *bytes : "none";
  } catch (const vorna::EncodingError& e) {
    return std::string("error ") + e.what();
  }
}

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorna::fuzz::as_text(data, size);
  const auto read = lenient(text);
  if (const auto strict = vorna::base64_decode(text); strict && read != strict) std::abort();
  const std::string table_loop = clean(vorna::encoding_detail::CleanB64Kernel::TABLE_LOOP, text);
  for (const auto kernel : vorna::encoding_detail::clean_b64_kernels()) {
    if (clean(kernel, text) != table_loop) std::abort();
  }
  std::string kept;
  for (char c : text) {
    if (in_alphabet(c)) kept.push_back(c);
  }
  if (lenient(kept) != read) std::abort();
  std::string into(size % 97, 'x');
  try {
    vorna::base64_decode_lenient_into(text, into);
    if (!read || into != *read) std::abort();
  } catch (const vorna::EncodingError&) {
    if (read) std::abort();
  }
  return 0;
}
