/*
 * Picks a command line for one backup child and starts it in one of two ways. Both runners take
 * their argv from chosen_command, which uses the caller's command or falls to child_command, and
 * that asks _console_script for an installed program before it settles for the module form. The
 * detached runner leaves the child to a background thread and reports just the start. The waited
 * runner searches the child's output for a JSON record and, when it gets none, writes a failure
 * row to the ledger itself.
 */
#include "vorna/backup/backup_children.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/log.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> backup_children_logger() { return get_logger("vorna.backup_schedule"); }

// Reads the target of the /proc link. A failed read gives an empty string, which _console_script
// takes as a sign to go straight to PATH.
std::string own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// An empty command counts as none given, so the argv handed on has at least a program name in it.
std::vector<std::string> chosen_command(const fs::path& db_path, const fs::path& dest_dir, std::int64_t keep,
                                        const std::string& label,
                                        const std::optional<std::vector<std::string>>& command) {
  if (command && !command->empty()) return *command;
  return child_command(db_path, dest_dir, keep, label);
}

}  // namespace

// Being constant, this leaves child_command's module form to two cases: another module was asked
// for, or no program was found.
bool _is_compiled_build() { return true; }

std::optional<std::string> _console_script() {
  std::string exe = own_executable();
  if (!exe.empty()) {
    fs::path dir = fs::path(exe).parent_path();
    // The directory of the running executable goes first, so the child comes from the same install
    // even if PATH holds another one. With the error_code overload a path that cannot be examined
    // counts as absent instead of throwing.
    for (const char* name : {"vorna.exe", "vorna"}) {
      std::error_code ec;
      if (fs::exists(dir / name, ec)) return (dir / name).string();
    }
  }
  const char* path = std::getenv("PATH");
  // An unset PATH ends the search, while a set but empty one goes on as a single empty entry,
  // which stands for the current directory.
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  // Walks the entries between colons. "/a::/b" gives "/a/vorna", then "./vorna" for the empty
  // entry, then "/b/vorna".
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / "vorna";
    std::error_code ec;
    // The regular-file test is needed beside access, because X_OK also succeeds on a directory
    // that may be searched.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // Checked after the candidate is tried, so the last entry, which has no colon behind it, is
    // not lost.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The two forms name the destination differently, --backup-dir for the program and --dest for the
// module entry, so a new option has to be added to both lists. The executable argument has no
// effect on the program form.
std::vector<std::string> child_command(const fs::path& db_path, const fs::path& dest_dir, std::int64_t keep,
                                       const std::string& label, std::string_view module,
                                       const std::optional<std::string>& executable) {
  if (module == BACKUP_MODULE && _is_compiled_build()) {
    if (std::optional<std::string> program = _console_script()) {
      return {*program, "backup", "--scheduled-run", "--db", db_path.string(), "--backup-dir", dest_dir.string(),
              "--keep", std::to_string(keep), "--label", label, "--json"};
    }
    backup_children_logger()->error(
        "[BACKUP] this is a compiled install and the 'vorna' program could not be found next to {} or on PATH, so "
        "the scheduled backup has no way to launch. Reinstall with: apt-get install --reinstall vorna",
        own_executable());
  }
  return {executable.value_or(own_executable()), "-m", std::string(module), "--db", db_path.string(), "--dest",
          dest_dir.string(), "--keep", std::to_string(keep), "--label", label, "--json"};
}

Json run_backup_detached(const fs::path& db_path, const fs::path& dest_dir, std::int64_t keep,
                         const std::string& label, const std::optional<std::vector<std::string>>& command) {
  std::vector<std::string> argv = chosen_command(db_path, dest_dir, keep, label, command);
  Json result = Json::object();
  try {
    SpawnOptions spawn;
    spawn.argv = argv;
    spawn.group = ProcessGroup::INHERIT;
    // Shared ownership lets the thread's closure keep the child object alive after this function
    // has returned.
    auto child = std::make_shared<ChildProcess>(spawn);
    // Read before the thread starts, since from then on the thread is the one working with the
    // child.
    pid_t pid = child->pid();
    // Nobody waits for a detached run; this thread only collects its exit so
    // that a finished child does not linger in the process table.
    std::thread([child]() mutable { child->wait(); }).detach();
    backup_children_logger()->info("[BACKUP] detached run started (pid={})", pid);
    result["started"] = true;
    result["pid"] = pid;
    result["error"] = nullptr;
  } catch (const std::exception& error) {
    backup_children_logger()->error("[BACKUP] could not start a detached backup: {}", error.what());
    result["started"] = false;
    result["pid"] = nullptr;
    result["error"] = error.what();
  }
  return result;
}

Json run_backup_subprocess(const fs::path& db_path, const fs::path& dest_dir, std::int64_t keep, double timeout_s,
                           const std::string& label, const std::optional<std::vector<std::string>>& command) {
  std::vector<std::string> argv = chosen_command(db_path, dest_dir, keep, label, command);
  const Timestamp started = _utc_now();
  std::string error;
  try {
    RunOptions options;
    // Fractions of a second count down to the millisecond: 2.5 becomes 2500 ms.
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000.0));
    ProcessResult result = run_process(argv, options);
    // A run that timed out fails even if it had already printed a record, because its output is
    // not searched.
    if (result.timed_out) {
      error = fmt::format("backup subprocess exceeded {:.0f}s and was killed", timeout_s);
    } else {
      std::vector<std::string> lines;
      std::size_t start = 0;
      // The <= lets the text after the last line feed count as a line too: "a\n" gives "a" and "",
      // and empty output gives one empty line.
      while (start <= result.out.size()) {
        std::size_t end = result.out.find('\n', start);
        if (end == std::string::npos) end = result.out.size();
        lines.push_back(result.out.substr(start, end - start));
        start = end + 1;
      }
      // Going backwards finds the newest record first. A line that starts with "{" but is cut
      // short is passed over, and the search goes on to earlier lines. The exit status plays no
      // part here: a child that exits 1 after printing a record still has that record returned.
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = py_strip(*it);
        if (!starts_with(line, "{")) continue;
        try {
          return json_parse(line);
        } catch (const JsonError&) {
          continue;
        }
      }
      std::string tail = py_strip(result.err);
      std::size_t length = utf8_length(tail);
      // Counted in characters, not bytes, so no multi-byte character is split. Of 1000 characters,
      // those from 600 on are kept.
      if (length > 400) tail = utf8_substr(tail, length - 400, 400);
      error = fmt::format("backup subprocess exited {} with no result record: {}", result.status, tail);
    }
  } catch (const ProcessError& failure) {
    error = std::string("could not spawn the backup subprocess: ") + failure.what();
  }
  Json row = Json::object();
  row["ok"] = false;
  row["started_at"] = format_iso(started);
  row["finished_at"] = format_iso(_utc_now());
  row["label"] = label;
  row["error"] = error;
  backup_children_logger()->error("[BACKUP] {}", error);
  // append_ledger does not throw, so the caller gets the row even when it could not be written.
  append_ledger(dest_dir, row);
  return row;
}

}  // namespace vorna
