/*
 * Reads, changes and copies the process environment under one mutex, and ScopedEnv builds on the
 * same functions to undo its changes. Names and values are copied into strings before the lock is
 * taken, because the C calls need a terminating NUL that a string_view does not promise. The mutex
 * is not recursive, so code that holds it must not call another function here that locks.
 */
#include "vorna/base/env.h"

#include <cstdlib>
#include <mutex>

#include "vorna/base/error.h"

extern char** environ;

namespace vorna {
namespace {

// A function-local static is built on first use, so static initialisers elsewhere can already take
// the lock.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// setenv refuses these names with EINVAL; a NUL inside would silently cut
// the name or value short, so it is refused as well.
void check_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw Error("invalid environment variable name");
  }
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  // A name that cannot exist reads as absent here, where env_set and env_unset throw. Without the
  // NUL test, "A\0B" would look up "A".
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied while the lock is held, since a later setenv or unsetenv may invalidate the pointer.
  return std::string(value);
}

void env_set(std::string_view name, std::string_view value) {
  check_name(name);
  if (value.find('\0') != std::string_view::npos) {
    throw Error("environment variable values cannot contain NUL characters");
  }
  std::string key(name);
  std::string text(value);
  std::lock_guard lock(env_mutex());
  if (::setenv(key.c_str(), text.c_str(), 1) != 0) {
    throw Error("could not set environment variable " + key);
  }
}

void env_unset(std::string_view name) {
  check_name(name);
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::map<std::string, std::string> env_snapshot() {
  std::map<std::string, std::string> result;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    // The first '=' ends the name, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    result.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return result;
}

bool is_secret_env_name(std::string_view name) noexcept {
  for (std::string_view secret : SECRET_ENV_NAMES) {
    if (name == secret) return true;
  }
  return false;
}

std::map<std::string, std::string> env_snapshot_without_secrets() {
  std::map<std::string, std::string> result;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    auto eq = line.find('=');
    // The name is tested as a view into the entry before any string is built; filtering a finished
    // env_snapshot would already have copied the secrets.
    if (eq == std::string_view::npos || is_secret_env_name(line.substr(0, eq))) continue;
    result.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return result;
}

std::vector<std::string> child_env_without_secrets() {
  std::vector<std::string> entries;
  for (auto& [name, value] : env_snapshot_without_secrets()) entries.push_back(name + "=" + value);
  return entries;
}

ScopedEnv::ScopedEnv(std::string_view name, const char* value) {
  if (value != nullptr) {
    set(name, value);
  } else {
    unset(name);
  }
}

ScopedEnv::ScopedEnv(std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // An empty `previous` means the variable was absent, so it is removed and not set to "". The
  // exception must be caught inside, because one that leaves a destructor ends the process.
  for (const auto& [name, previous] : _saved) {
    try {
      if (previous) {
        env_set(name, *previous);
      } else {
        env_unset(name);
      }
    } catch (const std::exception&) {
      // Only names that were set successfully are saved, so restoring them
      // cannot fail short of memory exhaustion; nothing useful is left to do.
    }
  }
}

ScopedEnv& ScopedEnv::set(std::string_view name, std::string_view value) {
  // The check precedes save so that a refused name leaves no entry behind, and save precedes
  // env_set so that it records the old value and not the new one.
  check_name(name);
  save(name);
  env_set(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::unset(std::string_view name) {
  check_name(name);
  save(name);
  env_unset(name);
  return *this;
}

void ScopedEnv::save(std::string_view name) {
  std::string key(name);
  // The first value seen is the one to restore, however often the name
  // changes in between.
  if (_saved.find(key) == _saved.end()) _saved.emplace(key, env_get(name));
}

}  // namespace vorna
