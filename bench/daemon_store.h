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
#include <memory>
#include <string>
#include <utility>

#include "temp_dir.h"
#include "vorna/base/log.h"

#include "vorna/base/env.h"
#include "vorna/base/json.h"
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

// A store of `memories` garden notes as the daemon writes it (mock
// provider), written once per size for the whole run and removed at its end:
// the store the backup and export benchmarks share. Aborts when it cannot
// be written.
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
    const std::string failure = write_daemon_store(made->path, memories, "mock", {}, [](std::int64_t i) {
      return "memory " + std::to_string(i) + " about the garden, the weather and the plans for week " +
             std::to_string(i % 52) + " of year " + std::to_string(2000 + i / 52);
    });
    if (!failure.empty()) {
      std::fprintf(stderr, "writing the daemon store failed: %s\n", failure.c_str());
      std::abort();
    }
    slot = std::move(made);
  }
  return slot->path;
}

}  // namespace vorna::bench
