#pragma once

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::testing {

// The text every memory of a canary store carries: found in a file, it shows
// that plaintext of the store reached it.
inline constexpr const char* STORE_CANARY = "CANARY-the-heron-nests-by-the-mill";

// The content of canary memory `i`: STORE_CANARY, its number and some forty numbers.
inline std::string canary_content(int i) {
  std::string content = std::string(STORE_CANARY) + " #" + std::to_string(i) + ":";
  for (int j = 0; j < 40; ++j) content += " " + std::to_string((i * 7919 + j * 104729) % 1000003);
  return content;
}

// Writes a plaintext store of `count` memories ("node-<i>") at `path`, each
// of canary_content(i), so that the store spans many pages.
// With `vector_dim`, each also has a vector of that many values, random and
// of unit length, as the daemon stores an embedder's.
inline void make_canary_store(const std::filesystem::path& path, int count, int vector_dim = 0) {
  std::filesystem::create_directories(path.parent_path());
  auto store = storage::SQLiteBackend::open(path.string());
  std::mt19937 rng(static_cast<unsigned>(count));
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<Json> nodes;
  for (int i = 0; i < count; ++i) {
    Json node = Json::object();
    node["id"] = "node-" + std::to_string(i);
    node["content"] = canary_content(i);
    if (vector_dim > 0) {
      std::vector<double> values(static_cast<std::size_t>(vector_dim));
      double norm = 0.0;
      for (double& value : values) {
        value = gauss(rng);
        norm += value * value;
      }
      norm = std::sqrt(norm);
      Json vector = Json::array();
      for (const double value : values) vector.push_back(value / norm);
      node["content_embedding"] = std::move(vector);
    }
    nodes.push_back(std::move(node));
    if (nodes.size() == 5000) {
      store->save_nodes_raw_bulk(nodes);
      nodes.clear();
    }
  }
  store->save_nodes_raw_bulk(nodes);
  store->close();
}

}  // namespace vorna::testing
