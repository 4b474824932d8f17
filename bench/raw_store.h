#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::bench {

// Fills the plain store at `path` with `n` memories ("node-1000000000" on)
// whose vectors hold `dim` random values drawn from `seed`, written as raw
// rows in blocks of 5000; `context`, when given, goes on every memory.
inline void fill_raw_store(const std::string& path, std::int64_t n, int dim, unsigned seed,
                           const Json& context = Json()) {
  auto store = storage::SQLiteBackend::open(path);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Json> batch;
  for (std::int64_t i = 0; i < n; ++i) {
    Json node = Json::object();
    node["id"] = "node-" + std::to_string(1000000000 + i);
    node["content"] = "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
    if (!context.is_null()) node["context"] = context;
    Json vector = Json::array();
    for (int d = 0; d < dim; ++d) vector.push_back(dist(rng));
    node["content_embedding"] = std::move(vector);
    batch.push_back(std::move(node));
    if (batch.size() == 5000) {
      store->save_nodes_raw_bulk(batch);
      batch.clear();
    }
  }
  store->save_nodes_raw_bulk(batch);
  store->close();
}

}  // namespace vorna::bench
