/*
 * Checks the wrapper's matching, groups, replacing, splitting, errors and limits against fixed
 * expectations, many of them Python's results for the same pattern. Most tests compile a pattern,
 * run it on a short subject and compare the text or offsets. The last two cover a pattern that
 * backtracks without end in practice and one object used by several threads at once.
 */
#include "vorna/base/regex.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Copies each match's text into a string of its own, so the result no longer depends on the
// subject.
std::vector<std::string> texts(const std::vector<RegexMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.emplace_back(m.text());
  return out;
}

TEST(RegexTest, FindAllFollowsPythonFinditer) {
  struct Case {
    std::string_view pattern;
    unsigned flags;
    std::string_view subject;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {R"(\w+)", REGEX_NONE, "héllo wörld_1 ДОМ", {"héllo", "wörld_1", "ДОМ"}},  // \w is Unicode-aware
      {R"(\w*)", REGEX_NONE, "ab cd", {"ab", "", "cd", ""}},                     // empty matches as Python gives them
      {R"(\d+)", REGEX_NONE, "a1b٢٣c", {"1", "٢٣"}},
      {R"(straße)", REGEX_IGNORECASE, "STRASSE Straße", {"Straße"}},              // no full case folding, as in Python
      {R"(é)", REGEX_IGNORECASE, "É é", {"É", "é"}},
      {R"(^\w)", REGEX_MULTILINE, "ab\ncd", {"a", "c"}},
      {R"(a.c)", REGEX_DOTALL, "a\nc", {"a\nc"}},
      {R"(a.c)", REGEX_NONE, "a\nc", {}},
      {R"((?<=@)\w+)", REGEX_NONE, "to @ann and @bo", {"ann", "bo"}},
      {R"(<.+?>)", REGEX_NONE, "<a><b>", {"<a>", "<b>"}},
      {R"( a  b  # letters
         )", REGEX_VERBOSE, "ab a b", {"ab"}},
      {"", REGEX_NONE, "éa", {"", "", ""}},  // an empty pattern moves a code point at a time
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.subject));
    EXPECT_EQ(texts(Regex(c.pattern, c.flags).find_all(c.subject)), c.expected);
  }
}

TEST(RegexTest, MatchFormsAnchorAsPythonDoes) {
  const Regex digits(R"(\d+)");
  EXPECT_TRUE(digits.search("ab12").has_value());
  EXPECT_FALSE(digits.match("ab12").has_value());
  // Byte 2 is where the digits start, so the anchored form succeeds there though it fails from
  // byte 0.
  EXPECT_TRUE(digits.match("ab12", 2).has_value());
  EXPECT_FALSE(digits.full_match("12ab").has_value());
  EXPECT_EQ(digits.full_match("12")->text(), "12");
  // A pattern with alternatives must match the whole subject, not only a prefix.
  EXPECT_EQ(Regex("a|ab").full_match("ab")->text(), "ab");
}

TEST(RegexTest, GroupsAreReadByNumberAndName) {
  // The named group is numbered with the others: the year is 1, the month 2 and the optional last
  // part 3, which makes the group count 3 even when that part is missing.
  const Regex date(R"((?P<year>\d{4})-(\d\d)(?:-(\d\d))?)");
  const auto m = date.search("on 2026-03!");
  ASSERT_TRUE(m.has_value());
  // Offsets count from the start of the subject: three bytes of "on " come first, and the seven of
  // "2026-03" end at 10.
  EXPECT_EQ(m->begin(), 3u);
  EXPECT_EQ(m->end(), 10u);
  EXPECT_EQ(m->group_count(), 3u);
  EXPECT_EQ(m->group("year"), "2026");
  EXPECT_EQ(m->group(2), "03");
  EXPECT_FALSE(m->group(3).has_value());  // took no part
  EXPECT_FALSE(m->group(9).has_value());
  EXPECT_THROW((void)m->group("month"), MissingKeyError);
}

TEST(RegexTest, ReplaceAndSplitWorkOnEveryMatch) {
  const Regex space(R"(\s+)");
  // Each run of white space is one match, so the three runs become three single blanks, the first
  // and last included.
  EXPECT_EQ(space.replace_all("  a \t b\n", " "), " a b ");
  EXPECT_EQ(space.split("a b  c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(space.split(""), (std::vector<std::string>{""}));
  const Regex word(R"(\w+)");
  EXPECT_EQ(word.replace_all("ab cd", [](const RegexMatch& m) { return "<" + std::string(m.text()) + ">"; }),
            "<ab> <cd>");
}

TEST(RegexTest, ACompileErrorIsAnInvalidValueWithPcre2sText) {
  struct Case {
    std::string_view pattern;
    std::string_view message;
  };
  // An unclosed group is reported at the end of the pattern, here offset 2. The last case is a
  // pattern that is not UTF-8, which fails as a compile error of the same type.
  constexpr Case kCases[] = {
      {"(a", "missing closing parenthesis at offset 2"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
      {"\xff", "UTF-8 error: illegal byte (0xfe or 0xff) at offset 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    try {
      Regex bad(c.pattern);
      ADD_FAILURE() << "compiled";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(RegexTest, ASubjectThatIsNotUtf8IsRefused) {
  // "a" would match at byte 0, before the bad byte, but PCRE2 checks the subject before it
  // matches. In the next line the subject ends inside a two-byte sequence.
  EXPECT_THROW((void)Regex("a").search("a\xff"), InvalidValueError);
  EXPECT_THROW((void)Regex("a").find_all("\xc3"), InvalidValueError);
}

TEST(RegexTest, CatastrophicBacktrackingStopsAtTheLimit) {
  // The nested repeats can split a run of 40 letters in 2^39 ways, and the "!" keeps $ from
  // matching after any of them. The lowered match limit ends the search early with an exception,
  // not with "no match".
  const Regex evil(R"((a+)+$)", REGEX_NONE, RegexLimits{.match_limit = 100'000});
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_THROW((void)evil.search(subject), RegexLimitError);
  // The same pattern within the limits still answers.
  EXPECT_TRUE(evil.search("aaa").has_value());
}

TEST(RegexTest, OneCompiledPatternServesManyThreads) {
  const Regex word(R"(\w+)");
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // The index is captured by value because the loop changes it. Each thread adds to its own
    // element of a vector sized beforehand, so the counts need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) counts[t] += word.find_all("one two three").size();
    });
  }
  for (auto& thread : threads) thread.join();
  // Three words in each of 200 rounds make 600.
  for (std::size_t count : counts) EXPECT_EQ(count, 600u);
}

}  // namespace
}  // namespace vorna
