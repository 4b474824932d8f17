#include "vorna/base/encoding.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/encoding_internal.h"

namespace vorna {
namespace {

TEST(EncodingTest, Base64RoundTripsTheRfcVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view standard;
  };
  constexpr Case kCases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_decode(c.standard), std::string(c.bytes));
  }
}

TEST(EncodingTest, Base64AlphabetsDifferOnlyInTheirTwoLastCharacters) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::URL_SAFE), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::URL_SAFE), bytes);
  EXPECT_FALSE(base64_decode("-_-_").has_value());
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::URL_SAFE).has_value());
}

TEST(EncodingTest, Base64RefusesWhatIsNotCanonical) {
  for (std::string_view bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "=Zm9", "Zm=v", "Zm9v\n", " Zm9v", "Zm9v====",
                               "Zm!v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

TEST(EncodingTest, HexDecodesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_decode("0001abFF"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hex_decode(""), std::string());
  for (std::string_view bad : {"0", "abc", "0g", "0x00", " 00", "00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).has_value());
  }
}

TEST(EncodingTest, IsHexChecksDigitsAndLength) {
  struct Case {
    std::string_view text;
    std::size_t length;
    bool expected;
  };
  constexpr Case kCases[] = {
      {"00ff", 4, true}, {"00FF", 4, true}, {"00ff", 0, true}, {"00ff", 3, false},
      {"", 0, false},    {"00fg", 4, false}, {"00ff0", 4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.length));
    EXPECT_EQ(is_hex(c.text, c.length), c.expected);
  }
}

TEST(EncodingTest, LenientBase64RoundTripsAndSkipsWhatIsNotBase64) {
  for (std::size_t n = 0; n < 20; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 5));
    SCOPED_TRACE(n);
    EXPECT_EQ(base64_decode_lenient(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("abcd"), "YWJjZA==");
  EXPECT_EQ(base64_decode_lenient("YW Jj\nZA=="), "abcd");
  for (const char* bad : {"YWJjZA=", "YWJjZA", "YWJjZ", "YW=JjZA=="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base64_decode_lenient(bad), EncodingError);
  }
}

// One buffer decoded into again and again, from long texts to short ones and
// back (the vector kernels' lengths among them), clean and not, holds what
// the decoding into a fresh text gives, and throws where that throws.
TEST(EncodingTest, LenientBase64IntoAReusedBufferAnswersAsIntoAFreshOne) {
  std::vector<std::string> texts;
  for (std::size_t n : {200, 3, 0, 97, 48, 1, 150, 24, 2}) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 53 + n));
    const std::string clean = base64_encode(bytes);
    texts.push_back(clean);
    texts.push_back(clean.substr(0, clean.size() / 2) + "\n" + clean.substr(clean.size() / 2));
  }
  for (const char* bad : {"YWJjZA=", "YWJjZ", "YW=JjZA=="}) texts.emplace_back(bad);
  std::string into = "left over from before";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<std::string> fresh;
    try {
      fresh = base64_decode_lenient(text);
    } catch (const EncodingError&) {
    }
    if (fresh) {
      base64_decode_lenient_into(text, into);
      EXPECT_EQ(into, *fresh);
    } else {
      EXPECT_THROW(base64_decode_lenient_into(text, into), EncodingError);
    }
  }
}

TEST(EncodingTest, LenientBase64SkipsExactlyTheBytesOutsideTheAlphabetAndThePadding) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const std::string text = std::string("QU") + c + "JD";  // "QUJD" is "ABC"
    if (alphabet.find(c) == std::string::npos) {
      EXPECT_EQ(base64_decode_lenient(text), "ABC");
    } else {
      EXPECT_THROW(base64_decode_lenient(text), EncodingError);  // five data characters, or data after '='
    }
  }
}

TEST(EncodingTest, LenientBase64ReadsEveryCharacterAtEveryPlaceAndFiltersAStrayByteAnywhere) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t v = 0; v < alphabet.size(); ++v) {
      std::string text = "AAAA";
      text[place] = alphabet[v];
      const std::uint32_t bits = static_cast<std::uint32_t>(v) << (18 - 6 * place);
      const std::string expected{static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF),
                                 static_cast<char>(bits & 0xFF)};
      SCOPED_TRACE(text);
      EXPECT_EQ(base64_decode_lenient(text), expected);
    }
  }
  // A stray byte at any place, the tail and the padding included, is
  // skipped; a '=' inside the data is data after the padding.
  const std::string bytes = "sealed record bytes!";  // 20 bytes: a tail of three characters and one '='
  const std::string clean = base64_encode(bytes);
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(base64_decode_lenient(clean.substr(0, at) + "\n" + clean.substr(at)), bytes);
    EXPECT_EQ(base64_decode_lenient(clean.substr(0, at) + "\xC3" + clean.substr(at)), bytes);
    if (at < clean.size() - 1) {
      EXPECT_THROW(base64_decode_lenient(clean.substr(0, at) + "=" + clean.substr(at)), EncodingError);
    }
  }
}

// What a clean-text decoder made of `text`: its bytes in hex, "none" when
// it left the text to the filtering decoder, or the error it threw.
std::string clean_outcome(const std::function<std::optional<std::string>(std::string_view)>& decode,
                          std::string_view text) {
  try {
    const std::optional<std::string> bytes = decode(text);
    return bytes ? "bytes " + hex_encode(*bytes) : "none";
  } catch (const EncodingError& e) {
    return std::string("error ") + e.what();
  }
}

constexpr std::string_view kB64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The vector kernels this processor runs, each as decode_clean_b64 would
// run it, and the dispatch itself.
std::vector<std::pair<std::string, std::function<std::optional<std::string>(std::string_view)>>> vector_decoders() {
  std::vector<std::pair<std::string, std::function<std::optional<std::string>(std::string_view)>>> decoders;
  for (const encoding_detail::CleanB64Kernel kernel : encoding_detail::clean_b64_kernels()) {
    if (kernel == encoding_detail::CleanB64Kernel::TABLE_LOOP) continue;
    decoders.emplace_back(encoding_detail::kernel_name(kernel), [kernel](std::string_view text) {
      return encoding_detail::decode_clean_b64_using(text, kernel);
    });
  }
  decoders.emplace_back("dispatch", encoding_detail::decode_clean_b64);
  return decoders;
}

// The vector decoders of clean texts against the table loop: every data
// length up to beyond several blocks of each kernel and a tail, each amount
// of padding (short, right and too much), canonical texts and ones whose
// last character has bits the padding drops.
TEST(EncodingTest, CleanBase64DecoderGivesTheTableLoopsAnswerForEveryLengthAndPadding) {
  std::mt19937 rng(53);
  std::uniform_int_distribution<std::size_t> pick(0, kB64Alphabet.size() - 1);
  const auto decoders = vector_decoders();
  for (std::size_t len = 0; len <= 200; ++len) {
    std::string data;
    for (std::size_t i = 0; i < len; ++i) data.push_back(kB64Alphabet[pick(rng)]);
    for (std::size_t pad = 0; pad <= 3; ++pad) {
      const std::string text = data + std::string(pad, '=');
      SCOPED_TRACE(text);
      const std::string expected = clean_outcome(encoding_detail::decode_clean_b64_scalar, text);
      for (const auto& [name, decode] : decoders) EXPECT_EQ(clean_outcome(decode, text), expected) << name;
      EXPECT_EQ(expected == "none", len % 4 == 1);
      EXPECT_EQ(expected.starts_with("error Incorrect padding"), len % 4 != 1 && pad < (4 - len % 4) % 4);
    }
  }
  for (std::size_t n = 0; n <= 150; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng()));
    SCOPED_TRACE(n);
    for (const auto& [name, decode] : decoders) EXPECT_EQ(decode(base64_encode(bytes)), bytes) << name;
  }
}

// Every byte value at every place of a text that each kernel reads in part
// (a 64-character block, 32-character ones) and the table loop in part: a
// byte outside the alphabet, NUL, '=' and the bytes from 0x80 among them,
// leaves the text to the filtering decoder wherever it stands (but for a
// '=' that ends the text), and every alphabet character is read as its
// value.
TEST(EncodingTest, CleanBase64DecoderRefusesEveryByteOutsideTheAlphabetAtEveryPlace) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, kB64Alphabet.size() - 1);
  std::string clean;
  for (std::size_t i = 0; i < 112; ++i) clean.push_back(kB64Alphabet[pick(rng)]);
  const auto decoders = vector_decoders();
  for (std::size_t at = 0; at < clean.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string text = clean;
      text[at] = static_cast<char>(b);
      // A '=' in the last place is the padding of 111 data characters.
      const bool read = kB64Alphabet.find(static_cast<char>(b)) != std::string_view::npos ||
                        (b == '=' && at == clean.size() - 1);
      const std::string expected = clean_outcome(encoding_detail::decode_clean_b64_scalar, text);
      if ((expected == "none") == read) ADD_FAILURE() << "byte " << b << " at " << at << ", table loop: " << expected;
      for (const auto& [name, decode] : decoders) {
        const std::string got = clean_outcome(decode, text);
        if (got != expected) ADD_FAILURE() << name << ", byte " << b << " at " << at << ": " << got;
      }
    }
  }
  // What the filtering decoder then makes of it is unchanged.
  EXPECT_EQ(base64_decode_lenient(clean.substr(0, 40) + "\n" + clean.substr(40)), base64_decode_lenient(clean));
  EXPECT_THROW(base64_decode_lenient(clean.substr(0, 40) + "=" + clean.substr(40)), EncodingError);
}

TEST(EncodingTest, Base32IsStrict) {
  EXPECT_EQ(base32_encode("abcde"), "MFRGGZDF");
  EXPECT_EQ(base32_encode("a"), "ME======");
  EXPECT_EQ(base32_decode("ME======"), "a");
  for (const char* bad : {"ME=====", "ME=======", "M1======", "me======", "MFRGGZD="}) {
    SCOPED_TRACE(bad);
    if (std::string_view(bad) == "MFRGGZD=") {
      EXPECT_NO_THROW(base32_decode(bad));  // one pad character is a valid amount
      continue;
    }
    EXPECT_THROW(base32_decode(bad), EncodingError);
  }
}

}  // namespace
}  // namespace vorna
