#pragma once

// Stores as the daemon writes and serves them: booted through the daemon's
// own storage boot with a passphrase (so a new store is sealed at its first
// boot), filled through the engine's batch remember verb, closed, and booted
// again by a fresh engine that pages the stored memories in on demand, with
// the stored vectors filled in the background as vorna-server does.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <cmath>
#include <random>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "temp_dir.h"
#include "vorna/base/log.h"

#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine.h"
#include "vorna/server/setup.h"

namespace vorna::bench {

// The passphrase of every store the daemon benchmarks write.
inline const std::string& daemon_store_passphrase() {
  static const std::string passphrase = "daemon bench passphrase 1";
  return passphrase;
}

// Boots the store at `db` as vorna-server does and hands it to a new engine
// on `provider`, initialised with the stored vectors filled in the
// background (the first verb that needs them waits). Throws what the boot or
// the initialisation throws, and StateError when the store is not encrypted.
inline std::shared_ptr<server::VornaEngine> boot_daemon_engine(const std::filesystem::path& db,
                                                               const std::string& provider,
                                                               server::EngineCollaborators collaborators = {}) {
  std::filesystem::create_directories(db.parent_path());
  ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", daemon_store_passphrase());
  auto boot = server::open_server_storage(db.string(), nullptr, [](std::string_view, bool) {});
  if (!boot->encrypted) throw StateError("the daemon's boot left the bench store unencrypted");
  auto engine = std::make_shared<server::VornaEngine>(db.string(), provider, boot, std::move(collaborators));
  engine->initialize(server::VectorFill::BACKGROUND);
  return engine;
}

// Writes `memories` memories (the text of memory i from `text_of`) into the
// store at `db` through the engine's batch remember verb, as many at a time
// as one request may carry, on an engine booted as above, and closes it.
// Returns an empty text, or what went wrong.
inline std::string write_daemon_store(const std::filesystem::path& db, std::int64_t memories,
                                      const std::string& provider, server::EngineCollaborators collaborators,
                                      const std::function<std::string(std::int64_t)>& text_of) {
  // Nothing is recalled while the store is written: the cross-encoder is
  // not loaded for it.
  ScopedEnv env;
  env.set("VORNA_RERANK", "0");
  auto engine = boot_daemon_engine(db, provider, std::move(collaborators));
  std::string failure;
  for (std::int64_t at = 0; at < memories && failure.empty(); at += server::MAX_BATCH_ITEMS) {
    Json items = Json::array();
    for (std::int64_t i = at; i < std::min(memories, at + server::MAX_BATCH_ITEMS); ++i) items.push_back(text_of(i));
    const Json reply = engine->remember_batch(items);
    if (reply.contains("error")) {
      failure = json_dump(reply);
    } else if (reply.value("failed", 0) != 0) {
      failure = std::to_string(reply.value("failed", 0)) + " of a batch's memories were not stored";
    }
  }
  engine->close();
  return failure;
}

// Vectors as a model's look to a compressor: each text's is a random unit
// vector (normal values, normalised) drawn from a seed its text gives, so
// equal texts give equal vectors and no two texts share a pattern. The
// mock provider's vectors repeat a 32-value pattern and deflate about ten
// times better than real ones. Immutable; any thread may call it.
class RandomUnitProvider {
 public:
  explicit RandomUnitProvider(int dimension = 384) : _dimension(dimension) {}
  int dimension() const { return _dimension; }
  std::string model_name() const { return "random-unit-" + std::to_string(_dimension) + "d"; }
  std::vector<double> embed(const std::string& text) const {
    std::mt19937_64 rng(std::hash<std::string>{}(text));
    std::normal_distribution<double> normal;
    std::vector<double> values(static_cast<std::size_t>(_dimension));
    double sum = 0;
    for (double& v : values) {
      v = normal(rng);
      sum += v * v;
    }
    const double norm = std::sqrt(sum);
    for (double& v : values) v /= norm;
    return values;
  }
  std::vector<std::vector<double>> embed_batch(const std::vector<std::string>& texts) const {
    std::vector<std::vector<double>> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) out.push_back(embed(text));
    return out;
  }

 private:
  int _dimension;
};

// What the daemon-written stores below hold, for a benchmark's label.
inline const char* random_unit_store_label() {
  return "daemon-written encrypted store, random unit 384-d vectors";
}

// Writes `memories` garden notes into the store at `db` as write_daemon_store
// does, their vectors from RandomUnitProvider. Returns what went wrong, or
// an empty text.
inline std::string write_random_unit_daemon_store(const std::filesystem::path& db, std::int64_t memories) {
  server::EngineCollaborators collaborators;
  collaborators.provider = [] { return embeddings::EmbeddingProvider(std::make_shared<RandomUnitProvider>()); };
  collaborators.prewarm_reranker = false;
  return write_daemon_store(db, memories, "mock", std::move(collaborators), [](std::int64_t i) {
    return "memory " + std::to_string(i) + " about the garden, the weather and the plans for week " +
           std::to_string(i % 52) + " of year " + std::to_string(2000 + i / 52);
  });
}

// A store of `memories` garden notes as the daemon writes it (vectors from
// RandomUnitProvider), written once per size for the whole run and removed
// at its end: the store the backup and export benchmarks share. Aborts when
// it cannot be written.
inline const std::filesystem::path& garden_daemon_store(std::int64_t memories) {
  struct Written {
    testing::TempDir dir;
    std::filesystem::path path;
  };
  static std::map<std::int64_t, std::unique_ptr<Written>> stores;
  auto& slot = stores[memories];
  if (!slot) {
    configure_logging("WARNING");
    auto made = std::make_unique<Written>();
    made->path = made->dir.path() / "db" / "vorna_memory.db";
    const std::string failure = write_random_unit_daemon_store(made->path, memories);
    if (!failure.empty()) {
      std::fprintf(stderr, "writing the daemon store failed: %s\n", failure.c_str());
      std::abort();
    }
    slot = std::move(made);
  }
  return slot->path;
}

}  // namespace vorna::bench
