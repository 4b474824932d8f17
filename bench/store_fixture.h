#pragma once

// The stores the storage benchmarks share: plaintext stores of N nodes of
// about 1 KB of JSON, a 384-d vector each and 5 edges per node, built once
// per size, and the same stores sealed, both copied for every run.

#include <filesystem>
#include <map>
#include <string>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::bench {

namespace fs = std::filesystem;
using vorna::storage::Connection;
using vorna::storage::sql_params;
using vorna::storage::SqlBlob;

inline const std::string kUuid = "5b1f0a56-1d7e-4c43-9a39-0d3c5a8f2e11";

inline vorna::crypto::PasswordInput password() { return vorna::crypto::PasswordInput::text("bench passphrase 1"); }

inline const std::string& fingerprint() {
  static const std::string fp = vorna::crypto::collect_and_hash(kUuid);
  return fp;
}

// Plaintext stores built once per size, copied for every run.
class Stores {
 public:
  static const fs::path& plain(std::int64_t nodes) {
    Stores& s = instance();
    auto it = s._plain.find(nodes);
    if (it == s._plain.end()) it = s._plain.emplace(nodes, s.build(nodes)).first;
    return it->second;
  }
  static const fs::path& sealed(std::int64_t nodes) {
    Stores& s = instance();
    auto it = s._sealed.find(nodes);
    if (it == s._sealed.end()) {
      fs::path path = s._dir / ("sealed-" + std::to_string(nodes) + ".db");
      fs::copy_file(plain(nodes), path, fs::copy_options::overwrite_existing);
      vorna::storage::encrypt_database(path.string(), password(), fingerprint(), kUuid, false);
      it = s._sealed.emplace(nodes, path).first;
    }
    return it->second;
  }
  static fs::path scratch() {
    static vorna::testing::TempDir dir;
    return dir / "run.db";
  }

 private:
  fs::path build(std::int64_t nodes) {
    fs::path path = _dir / ("plain-" + std::to_string(nodes) + ".db");
    vorna::storage::SQLiteBackend::open(path)->close();
    Connection conn = Connection::open(path.string(), 30.0);
    conn.exec("BEGIN");
    const std::string content(900, 'c');
    std::vector<float> vector(384);
    for (std::int64_t i = 0; i < nodes; ++i) {
      const std::string id = "node-" + std::to_string(i);
      vorna::Json data = vorna::Json::object();
      data["id"] = id;
      data["memory_kind"] = "semantic";
      data["salience"] = {{"score", 0.5}};
      data["context"] = {{"domain", {"bench"}}};
      data["filler"] = std::string(60, 'f');
      for (std::size_t k = 0; k < vector.size(); ++k) vector[k] = static_cast<float>((i + 1) * (k + 1) % 97) / 97.0f;
      conn.run("INSERT INTO nodes (id, content, data, embedding) VALUES (?, ?, ?, ?)",
               sql_params(id, content, vorna::json_dump(data),
                          SqlBlob{vorna::storage::pack_embedding(std::span<const float>(vector))}));
    }
    for (std::int64_t i = 0; i < nodes; ++i) {
      for (std::int64_t k = 1; k <= 5; ++k) {
        const std::string id = "edge-" + std::to_string(i) + "-" + std::to_string(k);
        const std::string source = "node-" + std::to_string(i);
        const std::string target = "node-" + std::to_string((i + k) % nodes);
        vorna::Json data = {{"id", id}, {"source_node", source}, {"target_node", target},
                            {"relationship", {{"type", "related_to"}}}, {"weight", {{"current", 0.5}}}};
        conn.run("INSERT INTO edges (id, source_node, target_node, relationship_type, weight, data) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 sql_params(id, source, target, "related_to", 0.5, vorna::json_dump(data)));
      }
    }
    conn.exec("COMMIT");
    return path;
  }

  static Stores& instance() {
    static Stores s;
    return s;
  }

  vorna::testing::TempDir _dir;
  std::map<std::int64_t, fs::path> _plain;
  std::map<std::int64_t, fs::path> _sealed;
};

}  // namespace vorna::bench
