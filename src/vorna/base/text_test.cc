#include "vorna/base/text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Utf8Test, IllFormedSequencesAreReplacedAsPythonDecodesThem) {
  struct Case {
    std::string_view bytes;
    std::size_t length;        // code points, each bad unit counting one
    std::string_view sanitized;
  };
  const Case kCases[] = {
      {"", 0, ""},
      {"plain", 5, "plain"},
      {"a\xC3\xA9\xF0\x9F\x98\x80z", 4, "a\xC3\xA9\xF0\x9F\x98\x80z"},
      {"\xEF\xBF\xBD", 1, "\xEF\xBF\xBD"},                 // a real U+FFFD is valid
      {"a\xFF" "b", 3, "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", 1, "\xEF\xBF\xBD"},                     // truncated: one unit
      {"\xE2\x82\xACx", 2, "\xE2\x82\xACx"},
      {"\xF0\x9F\x98", 1, "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", 4,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // past U+10FFFF
      {"\xC0\xAF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
      {"\xE0\x80\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
      {"\x80\x80", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // stray continuations
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    bool valid = c.bytes == c.sanitized;
    EXPECT_EQ(utf8_valid(c.bytes), valid);
    EXPECT_EQ(utf8_sanitize(c.bytes), c.sanitized);
    EXPECT_EQ(utf8_length(c.bytes), c.length);
    EXPECT_EQ(utf8_decode(c.bytes).size(), c.length);
    EXPECT_EQ(utf8_encode(utf8_decode(c.bytes)), c.sanitized);
    EXPECT_TRUE(utf8_valid(utf8_sanitize(c.bytes)));
  }
}

// The validity check and the length pass ASCII several bytes at a time: a
// sequence placed at every offset of texts of every length around those
// steps must be judged and counted as the code-point walks of utf8_sanitize
// and utf8_decode judge and count it.
TEST(Utf8Test, ValidityHoldsWhereverASequenceSitsInAnAsciiRun) {
  const std::string_view kSequences[] = {
      "\xC3\xA9", "\xF0\x9F\x98\x80",  // valid
      "\xFF", "\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF",  // invalid
  };
  for (std::string_view sequence : kSequences) {
    const bool valid = utf8_sanitize(sequence) == sequence;
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, sequence);
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(utf8_valid(text), valid);
        EXPECT_EQ(utf8_length(text), utf8_decode(text).size());
      }
    }
  }
  // A non-ASCII byte in either half of a sixteen-byte step, or in its last
  // byte, is found; a text of only ASCII passes at every length.
  for (std::size_t length = 0; length <= 40; ++length) {
    EXPECT_TRUE(utf8_valid(std::string(length, '\x7F')));
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'z');
      text[at] = '\x80';
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_FALSE(utf8_valid(text));
    }
  }
}

TEST(Utf8Test, DecodeAndEncodeCodePoints) {
  EXPECT_EQ(utf8_decode("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(utf8_encode(std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  // Code points without a UTF-8 form come out as U+FFFD.
  EXPECT_EQ(utf8_encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, CutAndSubstrCountCodePoints) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  struct Case {
    std::size_t start, count;
    std::string_view expected;
  };
  const Case kCases[] = {
      {0, 0, ""},
      {0, 1, "a"},
      {0, 2, "a\xC3\xA9"},
      {0, 3, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {0, 99, text},
      {2, 1, "\xF0\x9F\x98\x80"},
      {1, std::string::npos, "\xC3\xA9\xF0\x9F\x98\x80z"},
      {3, 5, "z"},
      {4, 1, ""},
      {9, 1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.count);
    EXPECT_EQ(utf8_substr(text, c.start, c.count), c.expected);
    if (c.start == 0) {
      EXPECT_EQ(utf8_cut(text, c.count), c.expected);
    }
  }
  // A bad byte counts as one code point and is kept as it is.
  EXPECT_EQ(utf8_cut("\xFF\xC3\xA9x", 2), "\xFF\xC3\xA9");
}

TEST(WhitespaceTest, IsExactlyPythonsSet) {
  std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                    0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                    0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                    0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  ASSERT_EQ(expected.size(), 29u);
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_py_whitespace(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(is_py_whitespace(0x200B));  // zero-width space is not white space
  EXPECT_FALSE(is_py_whitespace(0xFEFF));
}

TEST(WhitespaceTest, StripSplitAndRemove) {
  struct Case {
    std::string_view text;
    std::string_view strip, lstrip, rstrip, removed;
    std::vector<std::string> split;
  };
  const Case kCases[] = {
      {"", "", "", "", "", {}},
      {" \t\n", "", "", "", "", {}},
      {"word", "word", "word", "word", "word", {"word"}},
      {"  a  b  ", "a  b", "a  b  ", "  a  b", "ab", {"a", "b"}},
      // No-break space, ideographic space and line separator are white space;
      // the zero-width space (E2 80 8B) is not, so strip stops at it.
      {"\xC2\xA0 x y\xE3\x80\x80\xE2\x80\x8B ", "x y\xE3\x80\x80\xE2\x80\x8B",
       "x y\xE3\x80\x80\xE2\x80\x8B ", "\xC2\xA0 x y\xE3\x80\x80\xE2\x80\x8B",
       "xy\xE2\x80\x8B", {"x", "y", "\xE2\x80\x8B"}},
      {"\x1C a\xE2\x80\xA8" "b\xC2\x85" "c  ", "a\xE2\x80\xA8" "b\xC2\x85" "c",
       "a\xE2\x80\xA8" "b\xC2\x85" "c  ", "\x1C a\xE2\x80\xA8" "b\xC2\x85" "c", "abc",
       {"a", "b", "c"}},
      // A bad byte is not white space and survives.
      {" \xFF ", "\xFF", "\xFF ", " \xFF", "\xFF", {"\xFF"}},
      // An ASCII tail of white space behind non-ASCII white space, behind a
      // truncated sequence, and behind a sequence that only ends the text.
      {"x\xE3\x80\x80\xC2\xA0 \t\n", "x", "x\xE3\x80\x80\xC2\xA0 \t\n", "x", "x", {"x"}},
      {"a\xE2\x82  ", "a\xE2\x82", "a\xE2\x82  ", "a\xE2\x82", "a\xE2\x82", {"a\xE2\x82"}},
      {"\t\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B", "\t\xE2\x80\x8B", "\xE2\x80\x8B", {"\xE2\x80\x8B"}},
      {"\xC2\xA0\x1F", "", "", "", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(py_strip(c.text), c.strip);
    EXPECT_EQ(py_strip_view(c.text), c.strip);
    EXPECT_EQ(py_lstrip(c.text), c.lstrip);
    EXPECT_EQ(py_rstrip(c.text), c.rstrip);
    EXPECT_EQ(remove_whitespace(c.text), c.removed);
    EXPECT_EQ(py_split(c.text), c.split);
  }
}

TEST(UnicodeTest, CaseMappingMatchesPython) {
  struct Case {
    std::string_view text, lower, upper, casefold;
  };
  const Case kCases[] = {
      {"ABC def", "abc def", "ABC DEF", "abc def"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9", "\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // ÀÉ
      // İ lower-cases to i + combining dot above, without Turkish rules.
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0", "i\xCC\x87"},
      // ß upper-cases and folds to two letters; ẞ lower-cases to ß.
      {"\xC3\x9F", "\xC3\x9F", "SS", "ss"},
      {"\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E", "ss"},
      // Final sigma at the end of a word: ΣΑΣ. -> σας.
      {"\xCE\xA3\xCE\x91\xCE\xA3.", "\xCF\x83\xCE\xB1\xCF\x82.", "\xCE\xA3\xCE\x91\xCE\xA3.",
       "\xCF\x83\xCE\xB1\xCF\x83."},
      // A lone sigma, and one inside a word, stay σ.
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3", "\xCF\x83"},
      {"A\xCE\xA3" "b", "a\xCF\x83" "b", "A\xCE\xA3" "B", "a\xCF\x83" "b"},
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI", "fi"},  // the ﬁ ligature
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(unicode_lower(c.text), c.lower);
    EXPECT_EQ(unicode_upper(c.text), c.upper);
    EXPECT_EQ(unicode_casefold(c.text), c.casefold);
  }
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(UnicodeTest, NormalFormsComposeAndDecompose) {
  EXPECT_EQ(unicode_nfd("\xC3\xA9"), "e\xCC\x81");
  EXPECT_EQ(unicode_nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(unicode_nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");
  EXPECT_EQ(unicode_nfkc("\xEF\xAC\x81\xC2\xB2"), "fi2");
  EXPECT_EQ(unicode_nfc(""), "");
}

TEST(DigestTest, DigestsMatchPublishedValues) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("h\xC3\xA9llo"), "be50e8478cf24ff3595bc7307fb91b50");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(RoundHalfEvenTest, MatchesPythonsRound) {
  struct Case {
    double value;
    int digits;
    double expected;
  };
  const Case kCases[] = {
      {2.675, 2, 2.67},  // 2.675 is really 2.67499999...
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-2.5, 0, -2.0},
      {0.125, 2, 0.12},  // exact tie: to even
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {0.285, 2, 0.28},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {1250.5, -2, 1300.0},  // the fraction breaks the tie upwards
      {-1250.0, -2, -1200.0},
      {123.456, -5, 0.0},
      {99999.0, -1, 100000.0},
      {5e-324, 400, 5e-324},
      {1e300, -299, 1e300},
      {0.1234567, 4, 0.1235},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.value << " " << c.digits);
    EXPECT_EQ(round_half_even(c.value, c.digits), c.expected);
  }
  // Signs of zero as Python gives them.
  EXPECT_TRUE(std::signbit(round_half_even(-0.5)));
  EXPECT_TRUE(std::signbit(round_half_even(-0.4)));
  EXPECT_TRUE(std::signbit(round_half_even(-123.0, -5)));
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(-std::numeric_limits<double>::infinity(), 2),
            -std::numeric_limits<double>::infinity());
}

TEST(ExactSumTest, SumIsExactlyRoundedAsFsumRoundsIt) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> values;
    double expected;
  };
  const Case kCases[] = {
      {"empty", {}, 0.0},
      {"tenths", std::vector<double>(10, 0.1), 1.0},
      {"cancellation", {1e100, 1.0, -1e100, 1e-100, 1e50, -1.0, -1e50}, 1e-100},
      {"lost ones", {1.0, 1e100, 1.0, -1e100}, 2.0},
      {"half-way correction", {1.0, 1e-16, 1e-16}, 1.0000000000000002},
      {"infinity", {1.0, inf, 2.0}, inf},
      {"overflow", {1.7976931348623157e308, 1.7976931348623157e308}, inf},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exact_sum(c.values), c.expected);
  }
  EXPECT_TRUE(std::isnan(exact_sum({inf, -inf})));
  EXPECT_TRUE(std::isnan(exact_sum({1.0, std::nan("")})));
}

TEST(ClampTest, NanGoesToTheUpperBound) {
  EXPECT_EQ(clamp(std::nan(""), 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp(-0.5, 0.0, 1.0), 0.0);
  EXPECT_EQ(clamp(1.5, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp(0.25, 0.0, 1.0), 0.25);
  EXPECT_EQ(clamp(-std::numeric_limits<double>::infinity(), 0.0, 1.0), 0.0);
}

TEST(IsPyAlphaTest, CountsLettersOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'\u00e9', U'\u01c5', U'\u02b0', U'\u65e5', U'\u05d0'}) EXPECT_TRUE(is_py_alpha(c));
  for (char32_t c : {U'1', U'_', U'-', U' ', U'\u0301', U'\u00b2', U'\u2160'}) EXPECT_FALSE(is_py_alpha(c));
}

TEST(QueryLogFormTest, NamesTextByAKeyedDigestThatNoGuessCanBeTestedAgainst) {
  const std::string form = query_log_form("my bank PIN is 4711");
  // One run: the same text always gets the same form, another text another.
  EXPECT_EQ(query_log_form("my bank PIN is 4711"), form);
  EXPECT_NE(query_log_form("my bank PIN is 4712"), form);
  ASSERT_EQ(form.size(), 9u);
  EXPECT_EQ(form[0], '#');
  // Neither the plain digest of the text nor its length.
  EXPECT_NE(form, "#" + sha256_hex("my bank PIN is 4711").substr(0, 8));
  EXPECT_EQ(form.find('/'), std::string::npos);
  // Text that is not UTF-8 never stops a log line.
  EXPECT_EQ(query_log_form("caf\xe9").size(), 9u);
  // Another key (another process) gives another form.
  reset_query_log_key_for_tests();
  EXPECT_NE(query_log_form("my bank PIN is 4711"), form);
}

TEST(SplitLinesTest, BreaksWherePythonDoes) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"a\r\r\n", {"a", ""}},
      {"\xC2\xA0x\tz", {"\xC2\xA0x\tz"}},  // other white space is no break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(py_splitlines(c.text), c.lines);
  }
}

TEST(PathNormalTextTest, DropsDoubledSeparatorsDotsAndTheTrailingOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},           {"./a", "a"},   {"a//b/./c/", "a/b/c"}, {"/x/../y", "/x/../y"},
      {"//srv/a", "//srv/a"}, {"///a", "/a"}, {"/", "/"},    {"a?b#c%", "a?b#c%"},
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_normal_text(path), shown);
  }
}

TEST(MiscTextTest, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("AbC \xC3\x80"), "abc \xC3\x80");
  EXPECT_TRUE(starts_with("vorna.core", "vorna."));
  EXPECT_FALSE(starts_with("vo", "vorna"));
  EXPECT_TRUE(ends_with("file.json", ".json"));
  EXPECT_FALSE(ends_with("json", "file.json"));
}

TEST(ShellWordTest, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  const std::pair<std::string, std::string> cases[] = {
      {"data/vorna", "data/vorna"},
      {"/home/a-b/c_d.e", "/home/a-b/c_d.e"},
      {"my memories", "'my memories'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"~/x", "'~/x'"},
      {"", "''"},
  };
  for (const auto& [word, shown] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(shell_word(word), shown);
  }
}

}  // namespace
}  // namespace vorna
