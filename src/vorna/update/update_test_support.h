#pragma once

// A release host for the updater's tests: a loopback stand-in server that
// publishes a manifest signed with a key made for the test, the changelog
// and a package index; and the seams that point the updater at it.

#include <sstream>
#include <string>
#include <vector>

#include "http_stub.h"
#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/security/crypto/signatures.h"
#include "vorna/update/update.h"

namespace vorna::update::testing_support {

class ReleaseHost {
 public:
  ReleaseHost() : _key(crypto::generate_ed25519_keypair()) {}

  std::string base_url() const { return stub.url() + "/rel/"; }
  std::string index_url() const { return stub.url() + "/idx/"; }
  std::string public_key() const { return base64_encode(_key.public_key); }

  // Publishes `manifest` with its signature by the test's release key.
  void publish(const std::string& manifest) {
    stub.set("/rel/CHECKSUMS.txt", manifest);
    stub.set("/rel/CHECKSUMS.txt.sig", base64_encode(crypto::sign_ed25519(manifest, _key.secret_key)) + "\n");
  }
  void publish_changelog(const std::string& text) { stub.set("/rel/CHANGELOG.md", text); }
  // Puts `bytes` in the package index as `file_name` of `dist`.
  void add_package(const std::string& dist, const std::string& file_name, const std::string& bytes) {
    _index[dist].push_back(file_name);
    stub.set("/idx/" + dist + "/" + file_name, bytes);
    stub.set("/idx/" + dist + "/index.json", json_dump(Json{{"files", _index[dist]}}));
  }

  testing::HttpStub stub;

 private:
  crypto::Ed25519Keypair _key;
  std::map<std::string, std::vector<std::string>> _index;
};

// Seams over a temporary directory: dist records under <dir>/dist, the
// release host's key, captured output, no terminal.
struct TestSeams {
  TestSeams(const testing::TempDir& dir, const ReleaseHost& host) {
    seams.release_keys = std::vector<std::string>{host.public_key()};
    seams.dist_dir = dir / "dist";
    seams.out = &out;
    seams.err = &err;
    seams.in = &in;
    seams.interactive = false;
    seams.fetch_timeout = std::chrono::seconds(20);
  }
  void installed(const std::string& dist, const std::string& version) {
    std::filesystem::create_directories(*seams.dist_dir);
    testing::write_file(*seams.dist_dir / (dist + ".json"), json_dump(Json{{"name", dist}, {"version", version}}));
  }
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  UpdateSeams seams;
};


}  // namespace vorna::update::testing_support
