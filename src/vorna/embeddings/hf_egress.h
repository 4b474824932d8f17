#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorna::embeddings {

// Decides, before any model is loaded, whether a process may keep the model
// hub offline because every model it needs is already in the local cache.
// Reads only the process environment and the file system, keeps no state and
// never logs. No lock is taken; apply_offline_decision changes the process
// environment and is meant for start-up, before other threads exist.

// Environment variables to set: empty, or exactly HF_HUB_OFFLINE = "1".
using OfflineEnv = std::map<std::string, std::string>;

// The model-hub cache root, from the process environment at each call:
// HUGGINGFACE_HUB_CACHE as given, else HF_HOME/hub, else
// ~/.cache/huggingface/hub. A variable set to "" counts as unset. Throws
// vorna::Error when the home directory is needed and cannot be determined.
std::filesystem::path hf_cache_root();

// True when every name has a complete snapshot in the cache, one holding
// every file the model cannot load without (an empty list is true; an empty
// name is false). A folder that cannot be listed counts as holding no
// snapshot; an entry of snapshots/ that cannot be examined is skipped.
bool models_are_cached(const std::vector<std::string>& model_names);

// {HF_HUB_OFFLINE: "1"} when the source environment does not hold
// HF_HUB_OFFLINE (with any value) and every model is cached; else empty.
// The source is `env` when given (an empty map counts), else the process
// environment; `env` decides only that test, the cache root always comes
// from the process environment. Each call returns a new map.
OfflineEnv offline_env_if_cached(const std::vector<std::string>& model_names,
                                 const std::optional<OfflineEnv>& env = std::nullopt);

// Computes offline_env_if_cached over the process environment, sets its
// pairs in the process environment (for this process and every child started
// later) and returns the map.
OfflineEnv apply_offline_decision(const std::vector<std::string>& model_names);

}  // namespace vorna::embeddings
