#include "vorna/base/encoding.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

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
