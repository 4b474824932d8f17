/*
 * Pins the write grading with tables of texts and their expected verdicts, then with random
 * arithmetic claims that a Python script grades as well. Most checks compare a whole
 * ClassifiedWrite, so a change to a confidence, flag or method fails here even when the basis
 * stays right. The last test feeds verdicts into fresh nodes and follows their records through
 * corroborations.
 */
#include "vorna/core/epistemic_classifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"
#include "vorna/base/json.h"

namespace vorna::core {
namespace {

using C = EpistemicClassification;
using M = VerificationMethod;

// Where a text fits two rules, its row fixes which one wins: "Maybe, according to the report, it
// rains" is hedged, not attributed, and "2 + 2 = 4?" is hedged although the claim without its
// question mark computes as true.
TEST(ClassifyWriteTest, EachRuleGivesItsVerdict) {
  struct Case {
    const char* content;
    const char* basis;
  };
  // Several rows are near misses. "maybes" is not the word "maybe", the double space in "i  think
  // so" breaks the phrase, "said" without "that" attributes nothing, and "claims that it works"
  // names no one before the verb.
  const Case kCases[] = {
      {"Is the meeting at noon?", "hedged"},
      {"  Really?  ", "hedged"},
      {"Maybe the deploy broke it", "hedged"},
      {"MAYBE", "hedged"},
      {"I think so", "hedged"},
      {"He's unsure", "hedged"},
      {"this might have failed", "hedged"},
      {"Sort the maybes later", "declarative"},
      {"i  think so", "declarative"},
      {"According to the manual, the limit is 5", "attributed"},
      {"The vendor said that the build passed", "attributed"},
      {"Reportedly, yes", "attributed"},
      {"The caf\u00e9 says that it opens at nine", "attributed"},
      {"The vendor said the build passed", "declarative"},
      {"claims that it works", "declarative"},
      {"Maybe, according to the report, it rains", "hedged"},
      {"What is 2+2?", "hedged"},
      {"2 + 2 = 4", "arithmetic_true"},
      {"2 + 2 = 4?", "hedged"},
      {"", "declarative"},
      {"The sky is blue", "declarative"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(classify_write(c.content).basis, c.basis);
  }
  // Absent content must give the very verdict of empty text, field by field.
  EXPECT_EQ(classify_write(std::nullopt), (ClassifiedWrite{C::ASSUMPTION, 0.65, false, M::UNVERIFIED, "declarative"}));
  EXPECT_EQ(classify_write("Is it?"), (ClassifiedWrite{C::SPECULATION, 0.35, false, M::UNVERIFIED, "hedged"}));
  EXPECT_EQ(classify_write("Reportedly, yes"), (ClassifiedWrite{C::ASSUMPTION, 0.6, false, M::UNVERIFIED, "attributed"}));
}

TEST(ClassifyWriteTest, ADeclarationWinsAndReadsItsConfidence) {
  struct Case {
    const char* name;
    Json confidence;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers are clamped to 0..1, so 2 gives 1.0 and -3 gives 0.0, and NaN counts as 0.0. What
  // cannot be read as a number keeps the 0.9 of "fact". The integer 10^400 also falls back to 0.9,
  // since no double holds it, whereas a real infinity clamps to 1.0.
  const std::vector<Case> cases = {
      {"above one", Json(2), 1.0},
      {"below zero", Json(-3), 0.0},
      {"numeric text", Json("0.8"), 0.8},
      {"padded text", Json(" 0.25 "), 0.25},
      {"word", Json("high"), 0.9},
      {"list", Json::array({1}), 0.9},
      {"nan", Json(std::numeric_limits<double>::quiet_NaN()), 0.0},
      {"nan text", Json("NaN"), 0.0},
      {"infinity", Json(inf), 1.0},
      {"minus infinity", Json(-inf), 0.0},
      {"infinity text", Json("-Infinity"), 0.0},
      {"true", Json(true), 1.0},
      {"false", Json(false), 0.0},
      {"huge integer", json_parse("1" + std::string(400, '0')), 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padded upper-case " FACT " also checks that the declared class is trimmed and matched
    // without regard to case.
    EXPECT_EQ(classify_write("x", " FACT ", c.confidence),
              (ClassifiedWrite{C::FACT, c.expected, true, M::USER_CONFIRMED, "declared_fact"}));
  }
  // The declaration is taken before the sum is computed, so a false claim still grades as a
  // declared assumption. Of the three classes only "fact" comes out verified.
  EXPECT_EQ(classify_write("2 + 2 = 5", "assumption"),
            (ClassifiedWrite{C::ASSUMPTION, 0.65, false, M::UNVERIFIED, "declared_assumption"}));
  EXPECT_EQ(classify_write("maybe", "Speculation", Json(0.5)),
            (ClassifiedWrite{C::SPECULATION, 0.5, false, M::UNVERIFIED, "declared_speculation"}));
  // An unknown class is ignored together with its confidence: the 0.99 must not reach the verdict.
  EXPECT_EQ(classify_write("The sky is blue", "pending", Json(0.99)),
            (ClassifiedWrite{C::ASSUMPTION, 0.65, false, M::UNVERIFIED, "declarative"}));
  EXPECT_EQ(classify_write("x", "fa ct").basis, "declarative");

  EXPECT_TRUE(is_declaration(classify_write("x", "fact")));
  EXPECT_TRUE(is_declaration(classify_write("x", "speculation")));
  EXPECT_FALSE(is_declaration(classify_write("x")));
  EXPECT_FALSE(is_declaration(classify_write("2 + 2 = 4")));
}

TEST(ArithmeticClaimTest, GradesTrueFalseAndNoVerdict) {
  // 10^400 lies beyond the largest double, about 1.8e308. Written as an integer it must compare
  // exactly; written with ".0" it becomes infinity. 2^53 + 1 is the first positive integer that a
  // double cannot hold.
  const std::string big = "1" + std::string(400, '0');
  const std::string two53 = "9007199254740992";
  const std::string two53p1 = "9007199254740993";
  // "6 / 4 * 2 = 3" and "8 - 3 - 2 = 3" hold only when operators group from the left; from the
  // right they would give 0.75 and 7. Infinity minus infinity is NaN, which differs from 0, so
  // that "!=" claim holds.
  const std::vector<std::string> holding = {
      "2 + 2 = 4", "2 + 2 == 4", "4 = 2+2", "10 / 4 = 2.5", "7 / 2 >= 3.5!", "1 < 2.", "3 <= 3", "1 = 1.0",
      "00 = 0", "1. = 1", ".5 = 0.5", "(((2))) = 2", "2 * (3 + 4) = 14", "-3 * -3 = 9", "--1 = 1", "+5 = 5",
      "5 - - 5 = 10", "6 / 4 * 2 = 3", "8 - 3 - 2 = 3", "8 / 4 / 2 = 1", "2+2=4!", "1\t+\t1\t=\t2",
      "1/3 = 0.3333333333333333", "2 + 2 = 4.", big + " = " + big, big + ".0 = " + big + ".0",
      big + ".0 - " + big + ".0 != 0", "-2 * 3 = -6", "0.0 = -0.0",
  };
  // 0.1 + 0.2 is 0.30000000000000004 in doubles, so it is not 0.3. The claim 2^53 + 1 = 2^53 with
  // ".0" must fail too: turning the integer into a double first would round it to 2^53 and make
  // the sides equal.
  const std::vector<std::string> failing = {
      "2+2=5", "3 != 3", "3 < 2", "4 >= 5", "0.1 + 0.2 = 0.3", two53p1 + " = " + two53,
      two53p1 + " = " + two53 + ".0", big + ".0 - " + big + ".0 = 0",
  };
  // These must yield nothing rather than "false". 10^400 times 1.0 or divided by 3 overflows a
  // double, a zero divisor has no value, and "007" is refused although "00" is a valid zero. A
  // final point may belong to a number, as in "2.", but "3.5." has one too many.
  const std::vector<std::string> no_verdict = {
      big + " * 1.0 = 1", big + " / 3 = 1", "1/0 = 0", "0.0/0.0 = 1", "2 ** 3 = 8", "7 // 2 = 3", "2 * * 3 = 6",
      "() = 0", "(1)(2) = 2", "2 (3) = 6", "... = 3", "007 = 7", "1.2.3 = 1", "1 000 = 1000", "( 1 = 1",
      "7 / 2 >= 3.5.", "2 = (1 + 1).", "2 + 2 = 4 .", "2 + 2 = 4?", "x = 5", "1e3 = 1000", "= 4",
      "2 + 2 => 4", "1 = 1 = 1", "1..2 = 1", "   = 1", "1 / (1 - 1) = 0",
  };
  for (const auto& text : holding) {
    SCOPED_TRACE(text);
    EXPECT_EQ(try_arithmetic(text),
              (ClassifiedWrite{C::FACT, 0.95, true, M::LOGICAL_DERIVATION, "arithmetic_true"}));
  }
  for (const auto& text : failing) {
    SCOPED_TRACE(text);
    EXPECT_EQ(try_arithmetic(text),
              (ClassifiedWrite{C::SPECULATION, 0.1, false, M::LOGICAL_DERIVATION, "arithmetic_false"}));
  }
  for (const auto& text : no_verdict) {
    SCOPED_TRACE(text);
    EXPECT_EQ(try_arithmetic(text), std::nullopt);
  }
}

TEST(ArithmeticClaimTest, DeepOrLongSidesNeitherCrashNorHang) {
  // Both texts nest 100,000 levels, far past ARITH_MAX_NESTING (256), once with parentheses and
  // once with unary signs, so each kind must count towards the limit.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')') + " = 1";
  EXPECT_EQ(try_arithmetic(deep), std::nullopt);
  const std::string signs = std::string(100000, '-') + "1 = 1";
  EXPECT_EQ(try_arithmetic(signs), std::nullopt);
  // A long but flat side is evaluated: 20,000 terms of "1 + ".
  std::string sum;
  for (int i = 0; i < 20000; ++i) sum += "1 + ";
  sum += "0 = 20000";
  EXPECT_EQ(try_arithmetic(sum).value().basis, "arithmetic_true");
}

// Random expressions of the closed grammar, graded here and by Python's own
// integers and floats: the verdicts must agree.
TEST(ArithmeticClaimTest, AgreesWithPythonOnRandomClaims) {
  const char* python = std::getenv("VORNA_PYTHON");
  std::string interpreter = python ? python : "/usr/bin/python3";
  // A trivial script is run first, so a machine without a working interpreter skips the test
  // instead of failing it.
  if (std::system((interpreter + " -c 0 >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no python3";
  const char* source_dir = std::getenv("VORNA_SOURCE_DIR");
  const std::string oracle = (source_dir ? std::filesystem::path(source_dir) : vorna::testing::source_tree()).string() +
                             "/src/vorna/core/testdata/arith_oracle.py";

  // The fixed seed lets a failing claim come up again when the same build is rerun.
  std::mt19937_64 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // The mix leans on awkward spellings: a bare leading or trailing point, and 2^53 + 1, where
  // integer and double arithmetic part ways.
  auto number = [&]() -> std::string {
    switch (pick(6)) {
      case 0: return std::to_string(pick(10));
      case 1: return std::to_string(rng() % 100000000000ULL);
      case 2: return std::to_string(pick(1000)) + "." + std::to_string(pick(1000));
      case 3: return "." + std::to_string(pick(100));
      case 4: return "9007199254740993";
      default: return std::to_string(pick(20)) + ".";
    }
  };
  // From depth 4 on only a number is produced, which ends the recursion and keeps nesting well
  // below the parser's limit. The type is std::function because the lambda calls itself by name.
  std::function<std::string(int)> expr = [&](int depth) -> std::string {
    const int k = depth > 3 ? 0 : pick(5);
    if (k == 0) return number();
    if (k == 1) return "-" + expr(depth + 1);
    if (k == 2) return "(" + expr(depth + 1) + ")";
    static const char* kOps[] = {" + ", " - ", " * ", " / "};
    return expr(depth + 1) + kOps[pick(4)] + expr(depth + 1);
  };
  static const char* kComparisons[] = {"=", "==", "!=", "<=", ">=", "<", ">"};

  struct Claim {
    std::string left, op, right;
  };
  std::vector<Claim> claims;
  // Nothing keeps zero divisors out, so some claims may have no value; for those the two graders
  // must agree on "none".
  for (int i = 0; i < 400; ++i) claims.push_back({expr(0), kComparisons[pick(7)], expr(0)});

  const std::string in_path = ::testing::TempDir() + "/arith_claims.txt";
  const std::string out_path = ::testing::TempDir() + "/arith_verdicts.txt";
  {
    // The enclosing block closes the stream, which flushes it before the script reads the file.
    // Tabs part the fields because the expressions contain spaces themselves.
    std::ofstream in(in_path);
    for (const auto& c : claims) in << c.left << '\t' << c.op << '\t' << c.right << '\n';
  }
  const std::string command = interpreter + " " + oracle + " < " + in_path + " > " + out_path;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(out_path);
  for (const auto& c : claims) {
    std::string expected;
    // Verdicts are matched to claims by line order, so output that ends early stops the test here.
    ASSERT_TRUE(std::getline(out, expected));
    const std::string text = c.left + " " + c.op + " " + c.right;
    SCOPED_TRACE(text);
    const auto verdict = try_arithmetic(text);
    const std::string got = !verdict ? "none" : (verdict->basis == "arithmetic_true" ? "true" : "false");
    EXPECT_EQ(got, expected);
  }
}

TEST(WriteVerdictTest, ApplyAndCorroborateMoveTheEpistemicRecord) {
  MemoryNode declared_fact;
  apply_classified_write(declared_fact, classify_write("x", "fact"));
  EXPECT_EQ(declared_fact.epistemic.classification, C::FACT);
  EXPECT_EQ(declared_fact.epistemic.confidence, 0.9);
  EXPECT_TRUE(declared_fact.epistemic.verified);
  EXPECT_EQ(declared_fact.epistemic.verification_method, M::USER_CONFIRMED);
  EXPECT_EQ(declared_fact.epistemic.verification_count, 1);
  EXPECT_FALSE(declared_fact.epistemic.last_verified.has_value());
  // One corroboration takes 0.9 to the cap of 1.0 and the count from 1 to 2.
  record_corroboration(declared_fact);
  EXPECT_EQ(declared_fact.epistemic.classification, C::FACT);
  EXPECT_DOUBLE_EQ(declared_fact.epistemic.confidence, 1.0);
  EXPECT_EQ(declared_fact.epistemic.verification_count, 2);

  struct Step {
    double confidence;
    C classification;
  };
  struct Case {
    const char* content;
    std::vector<Step> steps;
  };
  // Each corroboration adds 0.1. From 0.65 the class turns to fact only at the third step, 0.95;
  // from 0.35 a speculation is still one at 0.45 and becomes an assumption at 0.55.
  const Case kCases[] = {
      {"The sky is blue", {{0.75, C::ASSUMPTION}, {0.85, C::ASSUMPTION}, {0.95, C::FACT}}},
      {"maybe it rains", {{0.45, C::SPECULATION}, {0.55, C::ASSUMPTION}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    MemoryNode node;
    apply_classified_write(node, classify_write(c.content));
    // An unverified verdict leaves the count at 0, so the final count equals the number of steps.
    EXPECT_EQ(node.epistemic.verification_count, 0);
    for (const auto& step : c.steps) {
      record_corroboration(node);
      // Repeated addition of 0.1 gathers rounding error, hence the tolerance.
      EXPECT_NEAR(node.epistemic.confidence, step.confidence, 1e-9);
      EXPECT_EQ(node.epistemic.classification, step.classification);
    }
    EXPECT_EQ(node.epistemic.verification_method, M::MULTIPLE_SOURCES);
    EXPECT_EQ(node.epistemic.verification_count, static_cast<std::int64_t>(c.steps.size()));
  }

  // One recorded contradiction keeps the record from becoming a fact: eight corroborations bring
  // the confidence to 1.0, yet the class stays an assumption.
  MemoryNode contradicted;
  apply_classified_write(contradicted, classify_write("The sky is blue"));
  contradicted.epistemic.record_contradiction();
  for (int i = 0; i < 8; ++i) record_corroboration(contradicted);
  EXPECT_DOUBLE_EQ(contradicted.epistemic.confidence, 1.0);
  EXPECT_EQ(contradicted.epistemic.classification, C::ASSUMPTION);
}

}  // namespace
}  // namespace vorna::core
