#pragma once

// Test-only helpers of the encoder's tests: where the fixture scripts are,
// and running them. Included by *_test.cc files only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_tree.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "temp_dir.h"

extern char** environ;

namespace vorna::embeddings::testing {

inline std::filesystem::path source_dir() {
  if (auto dir = vorna::env_get("VORNA_SOURCE_DIR"); dir && !dir->empty()) return *dir;
  return vorna::testing::source_tree();
}

inline std::filesystem::path testdata_dir() { return source_dir() / "src/vorna/embeddings/testdata"; }

// Runs /usr/bin/python3 with `args`, stdout to `stdout_path` (or discarded);
// throws when it cannot start or exits non-zero.
inline void run_python(const std::vector<std::string>& args, const std::filesystem::path& stdout_path = {}) {
  std::vector<std::string> all{"/usr/bin/python3"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = stdout_path.empty() ? std::string("/dev/null") : stdout_path.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start /usr/bin/python3");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("fixture script failed: " + all[1]);
  }
}

// A fixture model built by make_fixture.py into a fresh temporary directory:
// `hub` is a cache root holding it, `snapshot` its snapshot directory and
// `reference` the reference outputs for the given inputs.
struct Fixture {
  vorna::testing::TempDir dir;
  std::filesystem::path hub;
  std::filesystem::path snapshot;
  vorna::Json reference;

  Fixture(const std::string& kind, const vorna::Json& inputs, const std::string& repo = {}) {
    const auto texts = dir / "inputs.json";
    vorna::testing::write_file(texts, vorna::json_dump(inputs));
    std::vector<std::string> args{(testdata_dir() / "make_fixture.py").string(), "--out", dir.path().string(),
                                  "--kind", kind, "--texts", texts.string()};
    if (!repo.empty()) {
      args.push_back("--repo");
      args.push_back(repo);
    }
    run_python(args);
    hub = dir / "hub";
    reference = vorna::json_parse(vorna::testing::read_file(dir / "reference.json"));
    snapshot = reference["snapshot"].get<std::string>();
  }
};

// The stand-in hub (testdata/hub_server.py) on a loopback port, serving one
// repository from a snapshot directory at 127.0.0.1. Stops when this object goes away.
class HubServer {
 public:
  HubServer(const std::filesystem::path& snapshot, const std::filesystem::path& log, const std::string& repo,
            const std::string& revision, std::vector<std::string> extra_args = {}) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{"/usr/bin/python3", (testdata_dir() / "hub_server.py").string(),
                                  "--snapshot", snapshot.string(), "--repo", repo, "--revision", revision,
                                  "--log", log.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    _stdin = in_pipe[1];
    if (rc != 0) {
      close(out_pipe[0]);
      throw std::runtime_error("cannot start the hub server");
    }
    FILE* out = fdopen(out_pipe[0], "r");
    char line[64] = {};
    const bool got = fgets(line, sizeof line, out) != nullptr;
    fclose(out);
    if (!got) throw std::runtime_error("the hub server did not start");
    _endpoint = "http://127.0.0.1:" + vorna::py_strip(line);
    write_file_empty(log);
  }
  ~HubServer() {
    close(_stdin);  // the server exits when its input closes
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  const std::string& endpoint() const { return _endpoint; }

 private:
  static void write_file_empty(const std::filesystem::path& log) {
    if (!std::filesystem::exists(log)) vorna::testing::write_file(log, "");
  }
  pid_t _pid = 0;
  int _stdin = -1;
  std::string _endpoint;
};

}  // namespace vorna::embeddings::testing
