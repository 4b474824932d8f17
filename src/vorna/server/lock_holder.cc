#include "vorna/server/lock_holder.h"

#include <filesystem>

namespace vorna::server {

namespace fs = std::filesystem;

std::vector<std::string> split_command_line(std::string_view recorded) {
  std::vector<std::string> argv;
  while (!recorded.empty()) {
    const std::size_t end = recorded.find('\0');
    argv.emplace_back(recorded.substr(0, end));
    if (end == std::string_view::npos) break;
    recorded.remove_prefix(end + 1);
  }
  return argv;
}

std::string _store_holder_advice(const std::vector<std::string>& holder_argv) {
  std::string program;
  if (!holder_argv.empty()) program = fs::path(holder_argv.front()).filename().string();
  if (program == "vorna-server") {
    return "Another vorna-server serves this data directory, and two daemons on one data directory would serve "
           "diverging memories: stop the other one first.";
  }
  if (program == "vorna" && holder_argv.size() > 1 && !holder_argv[1].starts_with("-")) {
    return "It is 'vorna " + holder_argv[1] + "', which writes the store: start again once it has finished.";
  }
  if (!program.empty()) {
    return "It is '" + program + "', a program that has the store open for writing: start again once it has let "
           "the store go.";
  }
  return "Start again once its holder has let the store go: a vorna-server to stop, or a command that writes the "
         "store (import, restore, switch, rotate-key or change-passphrase) to let finish.";
}

}  // namespace vorna::server
