#include "vorna/base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vorna/base/encoding_internal.h"

namespace vorna {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet_text(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::URL_SAFE ? kUrlSafe : kStandard;
}

// Value of every byte in the alphabet, -1 for the others.
constexpr std::array<int, 256> decode_table(std::string_view alphabet) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

// Built at compile time: the sealed records' decoding looks up every
// character, so the look-up is a plain array read.
constexpr std::array<int, 256> kStandardValues = decode_table(kStandard);
constexpr std::array<int, 256> kUrlSafeValues = decode_table(kUrlSafe);

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Value of each byte in the standard base64 alphabet; -1 outside it.
inline int lenient_b64_value(char c) { return kStandardValues[static_cast<unsigned char>(c)]; }

// The value of a standard-alphabet character at each of the four places of
// a group, already shifted to its place in the group's 24 bits; a byte
// outside the alphabet ('=' among them) reads as all ones, so one OR over a
// text's groups shows whether any was such a byte.
struct GroupTables {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
};

constexpr GroupTables group_tables() {
  GroupTables tables;
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      const int v = kStandardValues[c];
      tables.at[place][c] = v < 0 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(v) << (18 - 6 * place);
    }
  }
  return tables;
}

constexpr GroupTables kGroupTables = group_tables();
constexpr std::uint32_t kOutsideAlphabet = 0x80000000U;

#if defined(__x86_64__)
#define VORNA_B64_VECTOR 1

// Decodes `blocks` blocks of 32 standard-alphabet characters from `in` into
// 24 bytes each at `out`, the way the group tables do; each block's store
// writes 32 bytes, so `out` must have room for 8 bytes past the last block's
// 24. False when any of the characters is outside the alphabet ('=', NUL and
// bytes from 0x80 among them); what was written is then of no use.
//
// Each character's value is its code plus an offset picked by its high
// nibble ('/' apart, which shares its nibble with '+'); whether it belongs
// to the alphabet at all is one AND of two 16-entry tables, one by the high
// nibble and one by the low, which share a bit only for bytes outside it.
__attribute__((target("avx2"))) bool decode_b64_blocks_avx2(const unsigned char* in, std::size_t blocks,
                                                            unsigned char* out) {
  // The alphabet's high nibbles fall into classes: 2 ('+' and '/', bit
  // 0x01), 3 (the digits, 0x02), 4 and 6 ('A'-'O' and 'a'-'o', 0x04), 5 and
  // 7 ('P'-'Z' and 'p'-'z', 0x08) and every other (0x10). by_high gives the
  // class of a high nibble; by_low, the classes in which a low nibble is no
  // character.
  const __m256i by_low = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                          0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i by_high = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its value, by high nibble; entry 1 is
  // '/' (high nibble 2, less one where the byte is '/').
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Pairs of 6-bit values into 12 bits, then pairs of those into 24.
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_halves = _mm256_set1_epi32(0x00011000);
  // The three bytes of every 32-bit group, most significant first, packed
  // to the low 12 bytes of each lane; then the two lanes' 12 bytes together.
  const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                              10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i refused = _mm256_setzero_si256();
  for (std::size_t b = 0; b < blocks; ++b, in += 32, out += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i low = _mm256_and_si256(chars, nibble);
    refused = _mm256_or_si256(
        refused, _mm256_and_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high)));
    const __m256i at = _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), high);
    const __m256i values = _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, at));
    const __m256i groups = _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge_pairs), merge_halves);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack_bytes), pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return _mm256_testz_si256(refused, refused) != 0;
}

// The value of every byte below 0x80 in the standard alphabet, 0x80 for
// the others: the two 64-byte halves of a 128-entry byte permutation.
constexpr std::array<unsigned char, 128> vbmi_values() {
  std::array<unsigned char, 128> values{};
  for (std::size_t c = 0; c < values.size(); ++c) {
    values[c] = kStandardValues[c] < 0 ? 0x80 : static_cast<unsigned char>(kStandardValues[c]);
  }
  return values;
}

// Where each of 48 output bytes comes from in the 16 32-bit groups: the
// group's three bytes, most significant first.
constexpr std::array<unsigned char, 64> vbmi_pack() {
  std::array<unsigned char, 64> order{};
  for (std::size_t g = 0; g < 16; ++g) {
    for (std::size_t k = 0; k < 3; ++k) order[3 * g + k] = static_cast<unsigned char>(4 * g + 2 - k);
  }
  return order;
}

alignas(64) constexpr std::array<unsigned char, 128> kVbmiValues = vbmi_values();
alignas(64) constexpr std::array<unsigned char, 64> kVbmiPack = vbmi_pack();

// decode_b64_blocks_avx2 for blocks of 64 characters into 48 bytes, each
// written with a masked store, so `out` needs room for the 48 bytes alone.
// One byte permutation over the 128-entry table reads every character's
// value; a byte with its top bit set, or one the table marks, is refused.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool decode_b64_blocks_vbmi(const unsigned char* in,
                                                                                   std::size_t blocks,
                                                                                   unsigned char* out) {
  const __m512i values_low = _mm512_loadu_si512(kVbmiValues.data());
  const __m512i values_high = _mm512_loadu_si512(kVbmiValues.data() + 64);
  const __m512i merge_pairs = _mm512_set1_epi32(0x01400140);
  const __m512i merge_halves = _mm512_set1_epi32(0x00011000);
  const __m512i pack = _mm512_loadu_si512(kVbmiPack.data());
  constexpr __mmask64 kOutBytes = (__mmask64{1} << 48) - 1;
  __m512i refused = _mm512_setzero_si512();
  for (std::size_t b = 0; b < blocks; ++b, in += 64, out += 48) {
    const __m512i chars = _mm512_loadu_si512(in);
    const __m512i values = _mm512_permutex2var_epi8(values_low, chars, values_high);
    refused = _mm512_ternarylogic_epi32(refused, chars, values, 0xFE);  // a | b | c
    const __m512i groups = _mm512_madd_epi16(_mm512_maddubs_epi16(values, merge_pairs), merge_halves);
    // The zero-masking form: the plain one trips GCC 12's uninitialised-value
    // warning inside its own header.
    _mm512_mask_storeu_epi8(out, kOutBytes, _mm512_maskz_permutexvar_epi8(kOutBytes, pack, groups));
  }
  return _mm512_movepi8_mask(refused) == 0;
}

#endif

// The lenient decoding of a clean text (see decode_clean_b64 in
// encoding_internal.h) into `out`, false where that gives nothing: the
// kernel takes the blocks it can, each smaller one the blocks left, the
// group tables the rest.
bool decode_clean_b64_into(std::string_view text, [[maybe_unused]] encoding_detail::CleanB64Kernel kernel,
                           std::string& out) {
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad = text.size() - data_len;
  std::size_t full = data_len / 4;
  const std::size_t rest = data_len % 4;
  // A length no base64 text has: the filtering decoder names the fault.
  if (rest == 1) return false;
  out.resize(full * 3 + (rest ? rest - 1 : 0));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* d = reinterpret_cast<const unsigned char*>(text.data());
#ifdef VORNA_B64_VECTOR
  using encoding_detail::CleanB64Kernel;
  if (kernel == CleanB64Kernel::AVX512_VBMI) {
    const std::size_t blocks = full / 16;
    if (!decode_b64_blocks_vbmi(d, blocks, o)) return false;
    d += blocks * 64;
    o += blocks * 48;
    full -= blocks * 16;
  }
  if (kernel == CleanB64Kernel::AVX2 || kernel == CleanB64Kernel::AVX512_VBMI) {
    // Only whole groups, and only as many blocks as leave room for the
    // last one's wide store.
    const auto room = static_cast<std::size_t>(out.data() + out.size() - reinterpret_cast<char*>(o));
    const std::size_t blocks = std::min(full / 8, room >= 8 ? (room - 8) / 24 : 0);
    if (!decode_b64_blocks_avx2(d, blocks, o)) return false;
    d += blocks * 32;
    o += blocks * 24;
    full -= blocks * 8;
  }
#endif
  const auto& t = kGroupTables.at;
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < full; ++i, d += 4, o += 3) {
    const std::uint32_t v = t[0][d[0]] | t[1][d[1]] | t[2][d[2]] | t[3][d[3]];
    seen |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (rest >= 2) {
    std::uint32_t v = t[0][d[0]] | t[1][d[1]];
    if (rest == 3) v |= t[2][d[2]];
    seen |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (rest == 3) o[1] = static_cast<unsigned char>(v >> 8);
  }
  if ((seen & kOutsideAlphabet) != 0) return false;
  if (pad < (4 - rest) % 4) throw EncodingError("Incorrect padding");
  return true;
}

// The kernel the clean-text decoding uses. Resolved once: the sealed
// records' decoding runs for every value.
encoding_detail::CleanB64Kernel fastest_clean_b64_kernel() {
  static const encoding_detail::CleanB64Kernel kernel = encoding_detail::clean_b64_kernels().back();
  return kernel;
}

std::optional<std::string> decode_clean_b64_with(std::string_view text, encoding_detail::CleanB64Kernel kernel) {
  std::string out;
  if (!decode_clean_b64_into(text, kernel, out)) return std::nullopt;
  return out;
}

}  // namespace

namespace encoding_detail {

const std::vector<CleanB64Kernel>& clean_b64_kernels() {
  static const std::vector<CleanB64Kernel> kernels = [] {
    std::vector<CleanB64Kernel> found{CleanB64Kernel::TABLE_LOOP};
#ifdef VORNA_B64_VECTOR
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") == 0) return found;
    found.push_back(CleanB64Kernel::AVX2);
    if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
        __builtin_cpu_supports("avx512vbmi") != 0) {
      found.push_back(CleanB64Kernel::AVX512_VBMI);
    }
#endif
    return found;
  }();
  return kernels;
}

std::string_view kernel_name(CleanB64Kernel kernel) {
  switch (kernel) {
    case CleanB64Kernel::TABLE_LOOP:
      return "table loop";
    case CleanB64Kernel::AVX2:
      return "avx2";
    case CleanB64Kernel::AVX512_VBMI:
      return "avx512vbmi";
  }
  return "table loop";
}

std::optional<std::string> decode_clean_b64(std::string_view text) {
  return decode_clean_b64_with(text, fastest_clean_b64_kernel());
}

std::optional<std::string> decode_clean_b64_using(std::string_view text, CleanB64Kernel kernel) {
  return decode_clean_b64_with(text, kernel);
}

std::optional<std::string> decode_clean_b64_scalar(std::string_view text) {
  return decode_clean_b64_with(text, CleanB64Kernel::TABLE_LOOP);
}

}  // namespace encoding_detail

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

bool is_hex(std::string_view text, std::size_t length) {
  if (length == 0 ? text.empty() : text.size() != length) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view chars = alphabet_text(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    out.push_back(chars[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(rest == 2 ? chars[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  const auto& table = alphabet == Base64Alphabet::URL_SAFE ? kUrlSafeValues : kStandardValues;
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<std::size_t>(pad)) {
        n <<= 6;
        continue;
      }
      const int v = table[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;  // outside the alphabet, or '=' where data belongs
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // The bits the padding leaves over must be zero, or two texts would
    // decode to the same bytes.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string hex_decode_checked(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) throw EncodingError("non-hexadecimal number found in fromhex() arg");
  return std::move(*bytes);
}

namespace {

// The lenient decoding of a text the clean-text decoding left: the
// alphabet and the padding are kept, everything else skipped. Stored values
// are normally clean, so the copy is made only when something is skipped.
std::string decode_filtered_b64(std::string_view text) {
  std::string kept;
  std::string_view clean = text;
  for (char c : text) {
    if (lenient_b64_value(c) < 0 && c != '=') {
      kept.reserve(text.size());
      for (char k : text) {
        if (lenient_b64_value(k) >= 0 || k == '=') kept.push_back(k);
      }
      clean = kept;
      break;
    }
  }
  std::size_t data_len = clean.find('=');
  if (data_len == std::string_view::npos) data_len = clean.size();
  for (std::size_t k = data_len; k < clean.size(); ++k) {
    if (clean[k] != '=') throw EncodingError("Incorrect padding: data after the padding");
  }
  std::string_view data = clean.substr(0, data_len);
  std::size_t pad = clean.size() - data_len;
  if (data.size() % 4 == 1) {
    throw EncodingError("Invalid base64-encoded string: number of data characters cannot be 1 more than a multiple of 4");
  }
  if (pad < (4 - data.size() % 4) % 4) throw EncodingError("Incorrect padding");
  std::size_t full = data.size() / 4;
  std::size_t rest = data.size() % 4;
  std::string out(full * 3 + (rest ? rest - 1 : 0), '\0');
  char* o = out.data();
  const char* d = data.data();
  for (std::size_t i = 0; i < full; ++i, d += 4, o += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(lenient_b64_value(d[0])) << 18 |
                      static_cast<std::uint32_t>(lenient_b64_value(d[1])) << 12 |
                      static_cast<std::uint32_t>(lenient_b64_value(d[2])) << 6 | static_cast<std::uint32_t>(lenient_b64_value(d[3]));
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest >= 2) {
    std::uint32_t v = static_cast<std::uint32_t>(lenient_b64_value(d[0])) << 18 |
                      static_cast<std::uint32_t>(lenient_b64_value(d[1])) << 12;
    if (rest == 3) v |= static_cast<std::uint32_t>(lenient_b64_value(d[2])) << 6;
    o[0] = static_cast<char>(v >> 16);
    if (rest == 3) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace

void base64_decode_lenient_into(std::string_view text, std::string& out) {
  if (!decode_clean_b64_into(text, fastest_clean_b64_kernel(), out)) out = decode_filtered_b64(text);
}

std::string base64_decode_lenient(std::string_view text) {
  std::string out;
  base64_decode_lenient_into(text, out);
  return out;
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

std::string base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) throw EncodingError("Incorrect padding");
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  std::size_t pad = text.size() - data_len;
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) throw EncodingError("Incorrect padding");
  // Sized once: decoded key bytes are never left behind in a buffer that
  // growth gave up.
  std::string out;
  out.reserve(data_len * 5 / 8 + 1);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < data_len; ++k) {
    std::size_t v = kBase32.find(text[k]);
    if (v == std::string_view::npos) throw EncodingError("Non-base32 digit found");
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace vorna

#undef VORNA_B64_VECTOR
