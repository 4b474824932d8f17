#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// The process environment behind one mutex: glibc's getenv races with
// setenv/unsetenv, so every read and write in the system goes through here.

std::optional<std::string> env_get(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);
// Every variable, sorted by name.
std::map<std::string, std::string> env_snapshot();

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
