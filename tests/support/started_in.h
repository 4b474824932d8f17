#pragma once

// A program started as the end-to-end tests start the commands they cut
// off: in a process group of its own, its standard streams in files.

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vorna/base/fd.h"
#include "vorna/base/process.h"

namespace vorna::testing {

// Starts `argv` in `cwd` in a process group of its own, its standard
// streams written to run.out and run.err there. Throws as ChildProcess
// does when it cannot be started.
inline ChildProcess started_in(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  UniqueFd out(::open((cwd / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd err(::open((cwd / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.cwd = cwd;
  options.stdout_fd = out.get();
  options.stderr_fd = err.get();
  options.group = ProcessGroup::NEW_GROUP;
  return ChildProcess(options);
}

}  // namespace vorna::testing
