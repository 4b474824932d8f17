// The real machine behind the probes and the library lookup.
#include <chrono>
#include <sstream>

#include "vorna/security/crypto/child_run.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/platform.h"
#include "vorna/security/crypto/pq_system_lookup.h"

namespace vorna::crypto {

namespace {

ProbeRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildRunResult r = run_child_process(argv, ChildRunOptions{.timeout = timeout, .kill_grace = timeout});
  switch (r.kind) {
    case ChildRunResult::Kind::EXITED:
      return ProbeRun{ProbeRun::Kind::EXITED, r.status, std::move(r.out), ""};
    case ChildRunResult::Kind::TIMED_OUT: {
      std::ostringstream why;
      why << "timed out after " << timeout.count() / 1000.0 << " seconds";
      return ProbeRun{ProbeRun::Kind::TIMED_OUT, 0, "", why.str()};
    }
    case ChildRunResult::Kind::START_FAILED:
      break;
  }
  return ProbeRun{ProbeRun::Kind::START_FAILED, 0, "", r.failure};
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
