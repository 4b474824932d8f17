#pragma once

// A backup run in a child process: its command line, a detached start whose
// outcome reaches only the ledger, and a waited start that returns the
// child's run record. The child is this build's `vorna backup
// --scheduled-run`, or the program's backup module entry
// ([own executable, "-m", "vorna.backup_schedule", "--db", ...]).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorna/backup/backup_ledger.h"
#include "vorna/base/json.h"

namespace vorna {

inline constexpr std::string_view BACKUP_MODULE = "vorna.backup_schedule";

// The child's 12 arguments: the installed-program form when `module` is
// BACKUP_MODULE and a `vorna` program is found (beside the running
// executable, else on PATH); otherwise, after an error line when the program
// is missing, the module-entry form with `executable` (default: this
// process's executable).
std::vector<std::string> child_command(const std::filesystem::path& db_path, const std::filesystem::path& dest_dir,
                                       std::int64_t keep, const std::string& label,
                                       std::string_view module = BACKUP_MODULE,
                                       const std::optional<std::string>& executable = std::nullopt);

// The installed `vorna` program: "vorna.exe" or "vorna" beside this
// process's executable, else an executable "vorna" on PATH; nothing when
// neither exists.
std::optional<std::string> _console_script();

// Every build of this program is compiled and installed as a whole.
bool _is_compiled_build();

// Starts the child and returns at once: {"started", "pid", "error"}. Its
// streams are on /dev/null, descriptors above 2 are closed, it inherits this
// environment and process group; a small detached thread collects it when it
// ends. A start that fails is logged and reported, never thrown. `command`,
// when given and non-empty, replaces the built command line.
Json run_backup_detached(const std::filesystem::path& db_path, const std::filesystem::path& dest_dir,
                         std::int64_t keep, const std::string& label = "on-demand",
                         const std::optional<std::vector<std::string>>& command = std::nullopt);

// Runs the child to its end, at most `timeout_s` seconds (then SIGKILL and
// collect), and returns the last standard-output line that begins with "{"
// and parses, unchanged; otherwise appends a child-failure row to the ledger
// of `dest_dir` and returns it.
Json run_backup_subprocess(const std::filesystem::path& db_path, const std::filesystem::path& dest_dir,
                           std::int64_t keep, double timeout_s = SUBPROCESS_TIMEOUT_S, const std::string& label = "",
                           const std::optional<std::vector<std::string>>& command = std::nullopt);

}  // namespace vorna
