#pragma once

// The real programs as a user runs them: `vorna start` in a temporary
// working directory, offline, with the fixture models in a temporary model
// cache, then a wire client to the daemon it started. For end-to-end tests
// of the launcher and of every command that talks to a running daemon.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "wire_client.h"

namespace vorna::testing {

// The passphrase the helper's daemons are set up with.
inline constexpr const char* DAEMON_PASSPHRASE = "correct horse battery";

// A model-hub cache (an HF_HOME) holding the two models the daemon loads by
// default, as random-weight fixtures: the embedding model
// sentence-transformers/all-MiniLM-L6-v2 at its real size and a small
// cross-encoder named cross-encoder/ms-marco-MiniLM-L-6-v2. Built once per
// test process on first use, in a temporary directory removed at exit.
// Throws vorna::Error when the fixture script fails.
const std::filesystem::path& fixture_hf_home();

// The same for benchmarks: both models at the default models' real shapes
// (the cross-encoder too: 6 layers, 384 wide, 1536 inner), so that what a
// benchmark measures carries the models' true cost. Built once per process
// on first use. Throws vorna::Error when the fixture script fails.
const std::filesystem::path& default_shape_hf_home();

// What one run of a program gave.
struct ProgramRun {
  int status = 0;  // the exit code, or minus the signal that ended it
  std::string out;
  std::string err;
};

// One working directory in which the real `vorna` runs, with the daemon it
// starts. The environment of every run is this process's, without any
// VORNA_, KELO_ or HF_ variable, plus HF_HOME (the fixture cache),
// HF_HUB_OFFLINE=1, VORNA_BACKUP_DISABLED=1 and VORNA_STORAGE_PASSWORD.
// The destructor stops a daemon that still runs (`vorna stop`, then SIGKILL
// to the recorded process if it is still there). One thread at a time.
class VornaDaemon {
 public:
  // `vorna_program`: the `vorna` executable; `vorna-server` lies beside it.
  explicit VornaDaemon(std::filesystem::path vorna_program);
  ~VornaDaemon();
  VornaDaemon(const VornaDaemon&) = delete;
  VornaDaemon& operator=(const VornaDaemon&) = delete;

  // Runs `vorna args...` in the working directory, standard input from
  // /dev/null, and waits for it (at most `timeout_s`; then it is killed).
  // `env_changes` adds "NAME=value" entries, or removes NAME for "NAME".
  ProgramRun vorna(const std::vector<std::string>& args, const std::vector<std::string>& env_changes = {},
                   double timeout_s = 240.0) const;

  // `vorna start`; adds a test failure unless it exits 0. The discovery
  // record afterwards (an empty object when there is none).
  Json start();
  // `vorna stop`.
  ProgramRun stop() const { return vorna({"stop"}); }

  // The environment of a run after `env_changes`, as "NAME=value" entries.
  std::vector<std::string> env(const std::vector<std::string>& env_changes = {}) const;

  const std::filesystem::path& cwd() const { return _dir.path(); }
  std::filesystem::path data_dir() const { return _dir / "data" / "vorna"; }
  std::filesystem::path discovery_path() const { return data_dir() / "runtime" / ".vorna_daemon.json"; }
  std::filesystem::path log_path() const { return data_dir() / "runtime" / "vorna-server.log"; }
  const std::filesystem::path& program() const { return _program; }

  // The discovery record, or nothing.
  std::optional<Json> record() const;
  // A client connected to the daemon of the record.
  RawWireClient client() const;
  // One request with the record's token; the whole answer.
  Json call(const std::string& method, const Json& params = Json::object()) const;

 private:
  std::filesystem::path _program;
  TempDir _dir;
};

}  // namespace vorna::testing
