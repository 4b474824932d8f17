/*
 * Turns bytes into base64, base32 and back, and hex text into bytes, for storage encryption. The
 * encoders accept whatever bytes they get; the decoders report malformed text by throwing
 * CodecError. Base64 decoding uses a reverse table built at compile time, skips foreign characters
 * and then checks the padding, while base32 decoding rejects foreign characters. The functions
 * share constant tables and no mutable state, so calls do not depend on one another.
 */
#include "vorna/storage/encryption_codec.h"

#include <array>
#include <cstdint>

#include "vorna/base/encoding.h"

namespace vorna::storage {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Value of each byte in the base64 alphabet; -1 outside it.
constexpr std::array<signed char, 256> kB64Values = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kB64.size(); ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
  return t;
}();

// The cast keeps bytes from 128 up inside the table; a plain char may be signed and would index
// below zero.
int b64_value(char c) { return kB64Values[static_cast<unsigned char>(c)]; }

}  // namespace

std::string b64encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out += "=";
  }
  return out;
}

std::string b64decode(std::string_view text) {
  // Keep the alphabet and the padding; skip everything else. Stored values
  // are normally clean, so the copy is made only when something is skipped.
  std::string kept;
  // A view into either text or kept, so kept has to live as long as clean is read.
  std::string_view clean = text;
  for (char c : text) {
    if (b64_value(c) < 0 && c != '=') {
      kept.reserve(text.size());
      for (char k : text) {
        if (b64_value(k) >= 0 || k == '=') kept.push_back(k);
      }
      clean = kept;
      break;
    }
  }
  std::size_t data_len = clean.find('=');
  if (data_len == std::string_view::npos) data_len = clean.size();
  for (std::size_t k = data_len; k < clean.size(); ++k) {
    if (clean[k] != '=') throw CodecError("Incorrect padding: data after the padding");
  }
  std::string_view data = clean.substr(0, data_len);
  std::size_t pad = clean.size() - data_len;
  // A single leftover character carries 6 bits, which is less than one byte.
  if (data.size() % 4 == 1) {
    throw CodecError("Invalid base64-encoded string: number of data characters cannot be 1 more than a multiple of 4");
  }
  // A lower bound on the padding: 6 data characters need at least 2 signs, 8 need none.
  if (pad < (4 - data.size() % 4) % 4) throw CodecError("Incorrect padding");
  std::size_t full = data.size() / 4;
  std::size_t rest = data.size() % 4;
  // Sized once, then filled through raw pointers: 6 data characters make one full group and rest
  // 2, so 3 + 1 = 4 bytes.
  std::string out(full * 3 + (rest ? rest - 1 : 0), '\0');
  char* o = out.data();
  const char* d = data.data();
  for (std::size_t i = 0; i < full; ++i, d += 4, o += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(b64_value(d[0])) << 18 |
                      static_cast<std::uint32_t>(b64_value(d[1])) << 12 |
                      static_cast<std::uint32_t>(b64_value(d[2])) << 6 | static_cast<std::uint32_t>(b64_value(d[3]));
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest >= 2) {
    std::uint32_t v = static_cast<std::uint32_t>(b64_value(d[0])) << 18 |
                      static_cast<std::uint32_t>(b64_value(d[1])) << 12;
    if (rest == 3) v |= static_cast<std::uint32_t>(b64_value(d[2])) << 6;
    o[0] = static_cast<char>(v >> 16);
    if (rest == 3) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::string decode_hex_text(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) throw CodecError("non-hexadecimal number found in fromhex() arg");
  return std::move(*bytes);
}

std::string b32encode(std::string_view bytes) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits run off the top of the unsigned accumulator, which is harmless because at most the
    // low 12 are read.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

std::string b32decode(std::string_view text) {
  if (text.size() % 8 != 0) throw CodecError("Incorrect padding");
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  std::size_t pad = text.size() - data_len;
  // Groups of 1, 2, 3, 4 or 5 bytes leave 6, 4, 3, 1 or 0 signs; 2, 5 and 7 cannot arise.
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) throw CodecError("Incorrect padding");
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < data_len; ++k) {
    std::size_t v = kB32.find(text[k]);
    if (v == std::string_view::npos) throw CodecError("Non-base32 digit found");
    acc = (acc << 5) | v;
    bits += 5;
    // At most 7 bits wait before 5 are added, so one byte per character is enough; bits left at
    // the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace vorna::storage
