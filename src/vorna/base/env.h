#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The process environment behind one mutex: glibc's getenv races with
// setenv/unsetenv, so every read and write in the system goes through here.

std::optional<std::string> env_get(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);
// Every variable, sorted by name.
std::map<std::string, std::string> env_snapshot();

// The variables that carry the store's secrets, which no child process
// gets unless it opens the store itself: the passphrase and the recovery
// key under their current and their older names, and the key command that
// yields the passphrase.
inline constexpr std::string_view SECRET_ENV_NAMES[] = {
    "VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY", "VORNA_STORAGE_KEY_COMMAND",
    "KELO_STORAGE_PASSWORD",  "KELO_RECOVERY_KEY",  "KELO_STORAGE_KEY_COMMAND"};

bool is_secret_env_name(std::string_view name) noexcept;

// Every variable but SECRET_ENV_NAMES, sorted by name; a secret's value is
// never copied.
std::map<std::string, std::string> env_snapshot_without_secrets();

// The environment of a child that needs none of the store's secrets:
// every variable but SECRET_ENV_NAMES as "NAME=value" entries, in name
// order, for SpawnOptions::env and RunOptions::env.
std::vector<std::string> child_env_without_secrets();

// Sets or unsets variables for its lifetime and puts the previous values back
// when destroyed. For tests and for code that must run with a changed environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value` for the scope; a null `value` unsets it.
  ScopedEnv(std::string_view name, const char* value);
  // Sets `name` to `value` for the scope; no value unsets it.
  ScopedEnv(std::string_view name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(std::string_view name, std::string_view value);
  ScopedEnv& unset(std::string_view name);

 private:
  std::map<std::string, std::optional<std::string>> _saved;
  void save(std::string_view name);
};

}  // namespace vorna
