/*
 * Checks how the storage passphrase is found, through real environment variables and real shell
 * commands rather than mocks. The fixture clears the three key-source variables before a test and
 * puts them back afterwards, so tests set what they need in the process environment and the code
 * under test reads it from there. Commands run under shortened limits whose pause is recorded
 * instead of slept. Later tests carry the result on into a storage manager: a first boot wraps a
 * data key, and a second manager must recover the same key from the passphrase.
 */
#include "vorna/storage/storage_key_source.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/storage/encryption.h"

namespace vorna::storage {
namespace {

// Sets (or unsets) the three key-source variables for one test.
class KeySourceTest : public ::testing::Test {
 protected:
  // The old value is read before the variable is unset; the other order would lose what TearDown
  // has to restore.
  void SetUp() override {
    for (const char* name : kNames) {
      _saved.emplace_back(name, env_get(name));
      env_unset(name);
    }
  }
  void TearDown() override {
    // A variable that was absent is unset again, not set to empty: an empty
    // VORNA_STORAGE_KEY_SOURCE still overrides the configuration.
    for (const auto& [name, value] : _saved) value ? env_set(name, *value) : env_unset(name);
  }
  // One second per run gives the "timed out after 1s" texts below; attempts and delay keep their
  // defaults of 3 and 2.0 s. The pause captures the fixture, so the limits must not outlive the
  // test.
  KeyCommandLimits quick() {
    KeyCommandLimits l;
    l.timeout = std::chrono::milliseconds(1000);
    l.pause = [this](double s) { pauses.push_back(s); };
    return l;
  }
  static constexpr const char* kNames[] = {"VORNA_STORAGE_KEY_SOURCE", "VORNA_STORAGE_KEY_COMMAND",
                                           "VORNA_STORAGE_PASSWORD"};
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
  std::vector<double> pauses;
  vorna::testing::TempDir _dir;
};

template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so a missing error shows up as a readable mismatch with the
  // expected message.
  return "<no error>";
}

TEST_F(KeySourceTest, ThePasswordComesFromTheEnvironmentAsGiven) {
  EXPECT_EQ(resolve_source(), (std::pair<std::string, std::string>{"env", ""}));
  EXPECT_FALSE(storage_encryption_requested());
  env_set("VORNA_STORAGE_PASSWORD", "");
  EXPECT_FALSE(storage_encryption_requested());
  env_set("VORNA_STORAGE_PASSWORD", "  spaced pass  ");
  EXPECT_TRUE(storage_encryption_requested());
  EXPECT_EQ(resolve_storage_password()->copy_to_string(), "  spaced pass  ");

  EncryptionConfig cfg{"command", "echo hi"};
  EXPECT_EQ(resolve_source(cfg).first, "command");
  // Set but empty counts as set: it overrides the configured "command" and yields "env".
  env_set("VORNA_STORAGE_KEY_SOURCE", "");
  EXPECT_EQ(resolve_source(cfg).first, "env");
  env_set("VORNA_STORAGE_KEY_SOURCE", "  COMMAND ");
  EXPECT_EQ(resolve_source().first, "command");
  // The passphrase set above is still in the environment, but a command source ignores it, and
  // without a command nothing is requested.
  EXPECT_FALSE(storage_encryption_requested());
  EXPECT_EQ(message_of([&] { resolve_storage_password(); }),
            "key_source='command' but VORNA_STORAGE_KEY_COMMAND / key_command is empty");
  env_set("VORNA_STORAGE_KEY_COMMAND", "exit 1");
  EXPECT_TRUE(storage_encryption_requested());  // nothing runs
  env_set("VORNA_STORAGE_KEY_SOURCE", "   ");
  EXPECT_EQ(resolve_source().first, "");

  env_unset("VORNA_STORAGE_KEY_SOURCE");
  env_unset("VORNA_STORAGE_PASSWORD");
  EXPECT_FALSE(resolve_storage_password().has_value());
  EXPECT_EQ(message_of([&] { resolve_storage_password(std::nullopt, true); }),
            "Storage encryption enabled but VORNA_STORAGE_PASSWORD not set");
}

TEST_F(KeySourceTest, OneRunOfTheKeyCommand) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> password;
    std::string error_prefix;
  };
  // printf reuses its format for each of the 1000 arguments, and %.0s prints none of the argument,
  // so exactly 1000 bytes of 0xFF, which is not valid UTF-8, reach stderr.
  const std::string bad_stderr = "printf '\\377%.0s' $(seq 1000) >&2";
  // Output wins over the exit code: the first case exits 1 and still yields a passphrase, its
  // inner space kept. In the last, the background sleep inherits stdout and holds it open after
  // the shell ends, so the run times out and "secret" is dropped.
  const std::vector<Case> cases = {
      {"exit 1 with output", "printf '  pass word \\n'; exit 1", "pass word", ""},
      {"white space only", "printf ' \\n\\t'", std::nullopt, "returned empty output (exit code 0)"},
      {"not found", "no-such-key-program-xyz", std::nullopt, "returned empty output (exit code 127; "},
      {"killed", "kill -9 $$", std::nullopt, "returned empty output (exit code -9)"},
      {"background holder", "echo secret; sleep 30 &", std::nullopt, "timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [password, error] = _run_key_command_once(c.command, quick());
    EXPECT_EQ(password.has_value(), c.password.has_value());
    if (password && c.password) {
      EXPECT_EQ(password->copy_to_string(), *c.password);
    }
    // A prefix match, since the stderr byte count for an unknown program depends on the shell's
    // wording. An empty prefix matches any error.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
  auto [none, error] = _run_key_command_once(bad_stderr, quick());
  EXPECT_EQ(error, "returned empty output (exit code 0; 1000 byte(s) on stderr, not shown)");
}

TEST_F(KeySourceTest, TheKeyCommandIsGivenNoneOfTheSecrets) {
  ScopedEnv secrets;
  for (std::string_view name : SECRET_ENV_NAMES) secrets.set(name, "leaked");
  std::string all;
  // "${NAME-}" expands to nothing when NAME is unset, so a single inherited variable would turn
  // "clean" into "cleanleaked".
  for (std::string_view name : SECRET_ENV_NAMES) all += "${" + std::string(name) + "-}";
  auto [password, error] = _run_key_command_once("printf 'clean%s' \"" + all + "\"", quick());
  ASSERT_TRUE(password) << error;
  EXPECT_EQ(password->copy_to_string(), "clean");

  // The manager's own run: a command that fell back on an inherited
  // passphrase would hand over the wrong one.
  StorageEncryptionManager boot;
  const std::string salt(16, 's'), fp(32, 'f');
  FirstBootResult fb = boot.first_boot_setup(crypto::PasswordInput::text("key source pass"), salt, fp, "off");
  StorageEncryptionManager m;
  m.unlock_from_command("printf '%s' \"${VORNA_STORAGE_PASSWORD:-key source pass}\"", salt, fp,
                        base64_decode_lenient(fb.wrapped_dek));
  EXPECT_EQ(m.get_dek_bytes(), boot.get_dek_bytes());
}

TEST_F(KeySourceTest, ABackgroundChildsGroupIsKilled) {
  std::string pid_file = (_dir.path() / "pid").string();
  // The wait keeps the shell alive until the deadline, while $! records the sleep's pid for the
  // check below.
  auto [none, error] = _run_key_command_once("sleep 30 & echo $! > " + pid_file + "; wait", quick());
  EXPECT_EQ(error, "timed out after 1s");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // SIGKILL is delivered asynchronously: give the kernel a moment to end
  // the process (bounded; it never takes this long once killed).
  auto state_of = [&] {
    std::string state;
    std::ifstream stat("/proc/" + pid + "/stat");
    if (stat) {
      std::string skip;
      stat >> skip >> skip >> state;  // "pid (comm) S ..."
    }
    return state;
  };
  std::string state = state_of();
  // At most 500 waits of 10 ms, about 5 s: well short of the sleep's own 30 s, so its natural end
  // cannot pass for a kill.
  for (int i = 0; i < 500 && !(state.empty() || state == "Z"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = state_of();
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST_F(KeySourceTest, RetriesThenSucceedsOrGivesUp) {
  std::string counter = (_dir.path() / "count").string();
  env_set("VORNA_STORAGE_KEY_SOURCE", "command");
  // The file carries state between runs: the first creates it and prints nothing, which counts as
  // a failure despite exit code 0, and the second finds it and prints.
  env_set("VORNA_STORAGE_KEY_COMMAND",
          "if [ -f " + counter + " ]; then echo second-time-lucky; else touch " + counter + "; fi");
  LogCapture logs;
  EXPECT_EQ(resolve_storage_password(std::nullopt, false, quick())->copy_to_string(), "second-time-lucky");
  EXPECT_EQ(pauses, std::vector<double>{2.0});
  auto lines = logs.messages("vorna.security.storage_key_source");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "key_command attempt 1/3 returned empty output (exit code 0); retrying in 2s");

  env_set("VORNA_STORAGE_KEY_COMMAND", "true");
  EXPECT_EQ(message_of([&] { resolve_storage_password(std::nullopt, false, quick()); }),
            "key_command failed after 3 attempts: returned empty output (exit code 0)");
}

TEST_F(KeySourceTest, ManagerUnlocksFromEnvAndCommand) {
  StorageEncryptionManager boot;
  const std::string salt(16, 's'), fp(32, 'f');
  FirstBootResult fb = boot.first_boot_setup(crypto::PasswordInput::text("key source pass"), salt, fp, "off");
  const std::string wrapped = base64_decode_lenient(fb.wrapped_dek);
  StorageEncryptionManager m;
  EXPECT_EQ(message_of([&] { m.unlock_from_env(salt, fp, ByteView()); }),
            "VORNA_STORAGE_PASSWORD environment variable not set. Storage encryption requires a password.");
  EXPECT_EQ(message_of([&] { m.unlock_from_command("", salt, fp, ByteView()); }), "key_command is empty");
  // Stricter than _run_key_command_once: here a non-zero exit is refused even though a passphrase
  // was printed. The 5 bytes are "oops" and its newline.
  EXPECT_EQ(message_of([&] { m.unlock_from_command("echo 'key source pass'; echo oops >&2; exit 1", salt, fp, ByteView()); }),
            "Key command exited with code 1 (5 byte(s) on stderr, not shown)");
  EXPECT_EQ(message_of([&] { m.unlock_from_command("echo '   '", salt, fp, ByteView()); }),
            "Key command returned empty password");
  EXPECT_FALSE(m.is_unlocked());

  env_set("VORNA_STORAGE_PASSWORD", "key source pass");
  m.unlock_from_env(salt, fp, wrapped);
  EXPECT_EQ(m.get_dek_bytes(), boot.get_dek_bytes());
  StorageEncryptionManager by_command;
  // Trimming the command's output leaves "key source pass", the first-boot passphrase; without it
  // the key would not unwrap.
  by_command.unlock_from_command("printf '  key source pass\\n'", salt, fp, wrapped);
  EXPECT_EQ(by_command.get_dek_bytes(), boot.get_dek_bytes());
}

}  // namespace
}  // namespace vorna::storage
