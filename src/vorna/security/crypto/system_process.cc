// The real machine behind the probes and the library lookup.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "vorna/base/env.h"
#include "vorna/base/process.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/platform.h"
#include "vorna/security/crypto/pq_system_lookup.h"

namespace vorna::crypto {

namespace {

// A probe runs in our process group with our standard input, its standard
// error discarded and none of the store's secrets in its environment; the
// deadline kills the probe alone.
ProbeRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunOptions options;
  options.group = ProcessGroup::INHERIT;
  options.stdin_fd = STDIN_FILENO;
  options.capture_stderr = false;
  options.timeout = timeout;
  options.env = child_env_without_secrets();
  ProcessResult r;
  try {
    r = run_process(argv, options);
  } catch (const ProcessError& e) {
    return ProbeRun{ProbeRun::Kind::START_FAILED, 0, "", std::strerror(e.code())};
  }
  if (r.timed_out) {
    std::ostringstream why;
    why << "timed out after " << timeout.count() / 1000.0 << " seconds";
    return ProbeRun{ProbeRun::Kind::TIMED_OUT, 0, "", why.str()};
  }
  return ProbeRun{ProbeRun::Kind::EXITED, r.status, std::move(r.out), ""};
}

}  // namespace

ProbeEnv ProbeEnv::system() {
  ProbeEnv env;
  env.run = &run_child;
  env.platform = [] { return platform_name(); };
  return env;
}

std::vector<std::filesystem::path> ldconfig_lookup(const std::vector<std::string>& file_names) {
  std::vector<std::filesystem::path> found;
  for (const char* program : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
    ProbeRun r = run_child({program, "-p"}, std::chrono::milliseconds(10000));
    if (r.kind != ProbeRun::Kind::EXITED || r.status != 0) continue;
    // Lines read "\tliboqs.so (libc6,x86-64) => /usr/lib/liboqs.so".
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::size_t arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      std::string name = line.substr(0, line.find(' ', line.find_first_not_of(" \t")));
      name.erase(0, name.find_first_not_of(" \t"));
      for (const auto& wanted : file_names) {
        if (name == wanted) found.emplace_back(line.substr(arrow + 4));
      }
    }
    break;
  }
  return found;
}

}  // namespace vorna::crypto
