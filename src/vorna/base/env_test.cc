/*
 * Exercises the environment functions on the real process environment, including what a spawned
 * child receives, and checks that ScopedEnv puts values back. Variables outlive a test, so a test
 * that sets one directly also unsets it. The inner blocks end a ScopedEnv's life before the
 * restored values are read.
 */
#include "vorna/base/env.h"

#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/base/process.h"

namespace vorna {
namespace {

constexpr const char* kSet = "VORNA_TEST_ENV_SET";
constexpr const char* kUnset = "VORNA_TEST_ENV_UNSET";

TEST(EnvTest, SetGetUnsetAndSnapshot) {
  env_set(kSet, "one two");
  EXPECT_EQ(env_get(kSet), "one two");
  EXPECT_EQ(env_snapshot().at(kSet), "one two");
  env_set(kSet, "");
  EXPECT_EQ(env_get(kSet), "");  // set but empty is not absent
  env_unset(kSet);
  EXPECT_EQ(env_get(kSet), std::nullopt);
  EXPECT_EQ(env_snapshot().count(kSet), 0u);
}

TEST(EnvTest, RefusesNamesAndValuesTheEnvironmentCannotHold) {
  // The explicit length 3 keeps the bytes from the NUL on; built from the bare literal, the view
  // would stop at "A", a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("A=B"),
                               std::string_view("A\0B", 3)}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_THROW(env_set(bad, "x"), Error);
    EXPECT_THROW(env_unset(bad), Error);
    EXPECT_EQ(env_get(bad), std::nullopt);
  }
  EXPECT_THROW(env_set(kSet, std::string_view("a\0b", 3)), Error);
  EXPECT_EQ(env_get(kSet), std::nullopt);
}

TEST(EnvTest, AChildWithoutSecretsGetsEverythingElse) {
  ScopedEnv scoped;
  // All the names share one dummy value, so a single search of the output finds a leak under any
  // name.
  for (std::string_view secret : SECRET_ENV_NAMES) scoped.set(secret, "hunter2");
  // Names that only look like the secrets, and an empty value, stay.
  scoped.set("VORNA_STORAGE_PASSWORD_HINT", "kept").set("XVORNA_RECOVERY_KEY", "kept").set(kSet, "");
  // The program prints its own environment one entry per line, so the output shows what the child
  // really received.
  const ProcessResult r = run_process({"/usr/bin/env"}, RunOptions{.env = child_env_without_secrets()});
  ASSERT_TRUE(r.ok()) << r.err;
  // The added newline lets the first entry match like the rest. Anchored this way,
  // "\nVORNA_RECOVERY_KEY=" does not match inside "XVORNA_RECOVERY_KEY=kept".
  const std::string lines = "\n" + r.out;
  for (std::string_view secret : SECRET_ENV_NAMES) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(lines.find("\n" + std::string(secret) + "="), std::string::npos) << r.out;
    EXPECT_FALSE(env_snapshot_without_secrets().contains(std::string(secret)));
  }
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  for (const char* kept : {"VORNA_STORAGE_PASSWORD_HINT=kept", "XVORNA_RECOVERY_KEY=kept", "VORNA_TEST_ENV_SET="}) {
    SCOPED_TRACE(kept);
    EXPECT_NE(lines.find("\n" + std::string(kept) + "\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), "hunter2");  // ours is left as it was
}

TEST(ScopedEnvTest, PutsThePreviousValuesBack) {
  // One variable exists beforehand and one does not, which covers both ways of restoring: setting
  // the old value and removing the variable.
  env_set(kSet, "before");
  env_unset(kUnset);
  {
    ScopedEnv scoped;
    scoped.set(kSet, "during").set(kUnset, "new");
    scoped.set(kSet, "again");  // the first saved value is the one restored
    EXPECT_EQ(env_get(kSet), "again");
    EXPECT_EQ(env_get(kUnset), "new");
    scoped.unset(kSet);
    EXPECT_EQ(env_get(kSet), std::nullopt);
  }
  EXPECT_EQ(env_get(kSet), "before");
  EXPECT_EQ(env_get(kUnset), std::nullopt);
  env_unset(kSet);
}

TEST(ScopedEnvTest, OneVariableFormSetsOrUnsetsAndRestores) {
  env_set(kSet, "before");
  {
    ScopedEnv unset(kSet, nullptr);
    EXPECT_EQ(env_get(kSet), std::nullopt);
    // Locals are destroyed in reverse order: `set` first returns the variable to absent, the state
    // it found, then `unset` brings back "before".
    ScopedEnv set(kSet, std::optional<std::string>("inner"));
    EXPECT_EQ(env_get(kSet), "inner");
  }
  EXPECT_EQ(env_get(kSet), "before");
  env_unset(kSet);
}

}  // namespace
}  // namespace vorna
