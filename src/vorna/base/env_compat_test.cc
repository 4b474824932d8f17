/*
 * Checks where read_env looks for a value and in which order: a caller's map or the process
 * environment, then the resolver, then the default. The fixture counts resolver calls, so a test
 * can also show that the resolver was not asked.
 */
#include "vorna/base/env_compat.h"

#include <gtest/gtest.h>

#include "vorna/base/env.h"

namespace vorna {
namespace {

class ReadEnvTest : public ::testing::Test {
 protected:
  // The resolver slot is process-wide and the installed lambda holds `this`, so the slot is
  // emptied before the fixture is destroyed.
  void TearDown() override { set_legacy_resolver(nullptr); }
  ScopedEnv _env;
  int _resolver_calls = 0;
  void install_resolver(std::optional<std::string> answer) {
    // `answer` is captured by value because the parameter is gone by the time the resolver runs.
    set_legacy_resolver([this, answer](const std::string&) {
      ++_resolver_calls;
      return answer;
    });
  }
};

TEST_F(ReadEnvTest, PresentValuesAreReturnedUnchanged) {
  _env.set("VORNA_T_EMPTY", "").set("VORNA_T_SET", "  v ").unset("VORNA_T_MISSING");
  install_resolver("from-resolver");
  EXPECT_EQ(read_env("VORNA_T_EMPTY", std::string("dflt")), "");
  EXPECT_EQ(read_env("VORNA_T_SET", std::string("dflt")), "  v ");
  EXPECT_EQ(_resolver_calls, 0);  // present values never reach it
  EXPECT_EQ(read_env("vorna_t_set"), "from-resolver");  // names are exact
}

TEST_F(ReadEnvTest, MissingVariablesAskTheResolverThenTakeTheDefault) {
  _env.unset("VORNA_T_MISSING");
  struct Case {
    const char* name;
    bool install;
    std::optional<std::string> answer;
    std::optional<std::string> default_value;
    std::optional<std::string> expected;
  };
  // The rows separate empty from absent: a resolver that answers "" wins over the default "d",
  // while one that answers nothing lets "d" through.
  const Case kCases[] = {
      {"no resolver, default", false, std::nullopt, "d", "d"},
      {"no resolver, no default", false, std::nullopt, std::nullopt, std::nullopt},
      {"resolver text", true, "r", "d", "r"},
      {"resolver empty text", true, "", "d", ""},
      {"resolver nothing", true, std::nullopt, "d", "d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.install) {
      install_resolver(c.answer);
    } else {
      set_legacy_resolver(nullptr);
    }
    EXPECT_EQ(read_env("VORNA_T_MISSING", c.default_value), c.expected);
  }
}

TEST_F(ReadEnvTest, ACallersMapHidesTheEnvironmentAndTheResolver) {
  _env.set("VORNA_T_SET", "env");
  install_resolver("from-resolver");
  const std::map<std::string, std::string> source = {{"VORNA_T_OTHER", "x"}, {"VORNA_T_BLANK", ""}};
  // The process has "env" under this name, yet the map lacks it, so the result is the default and
  // not "env".
  EXPECT_EQ(read_env("VORNA_T_SET", {.default_value = "d", .source = &source}), "d");
  EXPECT_EQ(read_env("VORNA_T_SET", {.default_value = std::nullopt, .source = &source}), std::nullopt);
  EXPECT_EQ(read_env("VORNA_T_BLANK", {.default_value = "d", .source = &source}), "");
  EXPECT_EQ(_resolver_calls, 0);
}

TEST_F(ReadEnvTest, SeesChangesMadeAfterStart) {
  _env.unset("VORNA_T_LATE");
  // If read_env kept its first result, this absent answer would hide the "1" set next.
  EXPECT_EQ(read_env("VORNA_T_LATE"), std::nullopt);
  _env.set("VORNA_T_LATE", "1");
  EXPECT_EQ(read_env("VORNA_T_LATE"), "1");
}

}  // namespace
}  // namespace vorna
