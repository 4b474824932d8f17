/*
 * Checks the coverage verdict and the parsing of its gate by setting the environment variable,
 * calling the code and comparing whole JSON dumps or captured log lines. Each test sets or unsets
 * the variable itself before the first call, so a value from the surrounding shell cannot change
 * the outcome.
 */
#include "vorna/core/coverage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/env.h"
#include "vorna/base/log.h"

namespace vorna::core {
namespace {

// Builds one row per strength. A discarded Json value stands for "leave the key out", since null
// has to remain usable as a strength that is present but null.
std::vector<Json> rows_with(const std::vector<Json>& strengths) {
  std::vector<Json> rows;
  for (const Json& s : strengths) {
    Json row = {{"node_id", "n"}};
    if (!s.is_discarded()) row["match_strength"] = s;
    rows.push_back(row);
  }
  return rows;
}

TEST(CoverageBlockTest, VerdictFollowsTheBestStrengthAndTheGate) {
  ScopedEnv env;
  env.unset(MATCH_GATE_THRESHOLD_ENV);
  EXPECT_EQ(json_dump(coverage_block({})), R"({"verdict": "none", "best_match_strength": null})");
  // One row has a null strength and the other lacks the key; both count as no strength, which
  // differs from having no rows at all.
  EXPECT_EQ(json_dump(coverage_block(rows_with({nullptr, Json(Json::value_t::discarded)}))),
            R"({"verdict": "unknown", "best_match_strength": null})");
  EXPECT_EQ(json_dump(coverage_block(rows_with({0.5, nullptr, 0.6}))),
            R"({"verdict": "none", "best_match_strength": 0.6})");
  // Equal to the default gate, so this fails if the comparison ever becomes strict.
  EXPECT_EQ(coverage_block(rows_with({0.6438}))["verdict"], "covered");
  // A strength of 0.0 is a strength, not a missing one.
  EXPECT_EQ(json_dump(coverage_block(rows_with({0.0}))), R"({"verdict": "none", "best_match_strength": 0.0})");
  env.set(MATCH_GATE_THRESHOLD_ENV, "0.6");
  EXPECT_EQ(coverage_block(rows_with({0.5, nullptr, 0.6}))["verdict"], "covered");  // equality covers
  env.set(MATCH_GATE_THRESHOLD_ENV, "1");
  EXPECT_EQ(coverage_block(rows_with({0.99}))["verdict"], "none");
  // An integer strength is passed through unchanged.
  EXPECT_EQ(json_dump(coverage_block(rows_with({1}))["best_match_strength"]), "1");
}

// Memories without a vector were not compared: a recall that found
// nothing on the question cannot say the store holds nothing.
TEST(CoverageBlockTest, NothingFoundWhileVectorsWaitIsUnknown) {
  ScopedEnv env;
  env.unset(MATCH_GATE_THRESHOLD_ENV);
  // "none" is not expected in this table: with vectors waiting only "covered" survives, and the
  // best strength is still reported when the verdict is softened to "unknown".
  struct Case {
    const char* name;
    std::vector<Json> rows;
    const char* expected;
  };
  const Case cases[] = {
      {"no rows", {}, R"({"verdict": "unknown", "best_match_strength": null})"},
      {"below the gate", rows_with({0.2}), R"({"verdict": "unknown", "best_match_strength": 0.2})"},
      {"no strengths", rows_with({nullptr}), R"({"verdict": "unknown", "best_match_strength": null})"},
      // A row that reaches the gate is found whatever still waits.
      {"covered", rows_with({0.9}), R"({"verdict": "covered", "best_match_strength": 0.9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_dump(coverage_block(c.rows, /*vectors_waiting=*/true)), c.expected);
  }
}

TEST(CoverageBlockTest, EmptyReplyDoesNotReadTheGate) {
  ScopedEnv env;
  // An unparsable value makes every read of the gate log a warning, so an empty log proves that
  // neither call below read it.
  env.set(MATCH_GATE_THRESHOLD_ENV, "abc");
  LogCapture capture;
  coverage_block({});
  coverage_block(rows_with({nullptr}));
  EXPECT_TRUE(capture.messages("vorna.core.coverage").empty());
}

TEST(MatchGateThresholdTest, ReadsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* raw;
    double expected;
    const char* warning;  // empty: none
  };
  // The expected warnings show the raw text in quotes. "nan" and "inf" parse as numbers, so they
  // must fail the range check and not the number check.
  const Case cases[] = {
      {"", 0.6438, ""},
      {"   ", 0.6438, ""},
      {" 0.25 ", 0.25, ""},
      {"0", 0.0, ""},
      {"1", 1.0, ""},
      {"abc", 0.6438, "VORNA_MATCH_GATE_THRESHOLD='abc' is not a number; using default 0.6438"},
      {"1.5", 0.6438, "VORNA_MATCH_GATE_THRESHOLD='1.5' is outside [0.0, 1.0]; using default 0.6438"},
      {"-0.1", 0.6438, "VORNA_MATCH_GATE_THRESHOLD='-0.1' is outside [0.0, 1.0]; using default 0.6438"},
      {"nan", 0.6438, "VORNA_MATCH_GATE_THRESHOLD='nan' is outside [0.0, 1.0]; using default 0.6438"},
      {"inf", 0.6438, "VORNA_MATCH_GATE_THRESHOLD='inf' is outside [0.0, 1.0]; using default 0.6438"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ScopedEnv env;
    env.set(MATCH_GATE_THRESHOLD_ENV, c.raw);
    LogCapture capture;
    EXPECT_EQ(match_gate_threshold(), c.expected);
    const auto lines = capture.messages("vorna.core.coverage");
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // ASSERT leaves the test here when nothing was logged, which keeps `lines[0]` from indexing
      // an empty list.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.warning);
    }
  }
  // The table covers a variable that is set but empty; an absent one is a separate path with the
  // same default.
  ScopedEnv env;
  env.unset(MATCH_GATE_THRESHOLD_ENV);
  EXPECT_EQ(match_gate_threshold(), DEFAULT_MATCH_GATE_THRESHOLD);
}

}  // namespace
}  // namespace vorna::core
