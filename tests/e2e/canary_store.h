#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::testing {

// The text every memory of a canary store carries: found in a file, it shows
// that plaintext of the store reached it.
inline constexpr const char* STORE_CANARY = "CANARY-the-heron-nests-by-the-mill";

// Writes a plaintext store of `count` memories at `path`, each carrying
// STORE_CANARY and some forty numbers, so that the store spans many pages.
inline void make_canary_store(const std::filesystem::path& path, int count) {
  std::filesystem::create_directories(path.parent_path());
  auto store = storage::SQLiteBackend::open(path.string());
  std::vector<Json> nodes;
  for (int i = 0; i < count; ++i) {
    Json node = Json::object();
    node["id"] = "node-" + std::to_string(i);
    std::string content = std::string(STORE_CANARY) + " #" + std::to_string(i) + ":";
    for (int j = 0; j < 40; ++j) content += " " + std::to_string((i * 7919 + j * 104729) % 1000003);
    node["content"] = content;
    nodes.push_back(std::move(node));
  }
  store->save_nodes_raw_bulk(nodes);
  store->close();
}

}  // namespace vorna::testing
