#pragma once

// What the daemon knows of the process that holds its store's lock when it
// refuses to start: that process's command line, read from /proc, and the
// advice the refusal gives about it.

#include <string>
#include <string_view>
#include <vector>

namespace vorna::server {

// What the daemon says after "REFUSING TO START: <lock refusal>." about the
// holder of the store's lock, told apart by `holder_argv`, the holder's
// command line (empty when its pid or command line could not be read).
std::string _store_holder_advice(const std::vector<std::string>& holder_argv);

// The arguments of a command line as /proc/<pid>/cmdline records it: each
// ends with a NUL byte, the last one perhaps not (a process may have
// written over its arguments). Empty bytes give no argument.
std::vector<std::string> split_command_line(std::string_view recorded);

}  // namespace vorna::server
