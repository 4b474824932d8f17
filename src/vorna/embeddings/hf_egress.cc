#include "vorna/embeddings/hf_egress.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/embeddings/hub_download.h"

namespace vorna::embeddings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOfflineVar = "HF_HUB_OFFLINE";

std::optional<std::string> non_empty_env(const char* name) {
  auto value = env_get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

fs::path home_dir() {
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  // No HOME: fall back to the password database, as the user's shell would.
  struct passwd pwd {};
  struct passwd* result = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return fs::path(result->pw_dir);
  }
  throw vorna::Error("Could not determine home directory.");
}

// The cache folders to try for one model name, in order.
std::vector<std::string> cache_folders(const std::string& name) {
  std::string flat;
  for (char c : name) {
    if (c == '/') {
      flat += "--";
    } else {
      flat += c;
    }
  }
  std::vector<std::string> folders{"models--" + flat};
  if (name.find('/') == std::string::npos) folders.push_back("models--sentence-transformers--" + name);
  return folders;
}

// True when root/folder/snapshots holds a revision directory with every
// file a model needs (snapshot_is_complete). An entry that cannot be
// examined, such as a dangling link, is skipped; a listing error ends the
// test with false.
bool snapshot_present(const fs::path& root, const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(root / folder / "snapshots", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code entry_ec;
    const bool is_dir = it->is_directory(entry_ec);  // follows a link to a directory
    if (entry_ec || !is_dir) continue;
    if (snapshot_is_complete(it->path())) return true;
  }
  return false;
}

}  // namespace

fs::path hf_cache_root() {
  if (auto cache = non_empty_env("HUGGINGFACE_HUB_CACHE")) return fs::path(*cache);
  if (auto hf_home = non_empty_env("HF_HOME")) return fs::path(*hf_home) / "hub";
  return home_dir() / ".cache" / "huggingface" / "hub";
}

bool models_are_cached(const std::vector<std::string>& model_names) {
  const fs::path root = hf_cache_root();
  for (const auto& name : model_names) {
    if (name.empty()) return false;
    bool found = false;
    for (const auto& folder : cache_folders(name)) {
      if (snapshot_present(root, folder)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

OfflineEnv offline_env_if_cached(const std::vector<std::string>& model_names, const std::optional<OfflineEnv>& env) {
  const bool already_decided = env ? env->contains(kOfflineVar) : env_get(kOfflineVar).has_value();
  if (already_decided) return {};
  if (models_are_cached(model_names)) return {{kOfflineVar, "1"}};
  return {};
}

OfflineEnv apply_offline_decision(const std::vector<std::string>& model_names) {
  OfflineEnv decision = offline_env_if_cached(model_names);
  for (const auto& [name, value] : decision) env_set(name, value);
  return decision;
}

}  // namespace vorna::embeddings
