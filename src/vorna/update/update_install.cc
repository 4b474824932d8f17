// The full update: backup gate, download, verification and installation
// through the package installer.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"
#include "vorna/pkg/vpkg.h"
#include "vorna/update/update.h"
#include "vorna/update/update_internal.h"

namespace vorna::update {

namespace fs = std::filesystem;

namespace {

// `vorna-pkg` beside the running program, so that it installs into the
// installation that runs this command.
std::vector<std::string> installer_command(const std::vector<std::string>& installer_cmd) {
  if (!installer_cmd.empty()) return installer_cmd;
  std::error_code ec;
  // The link gives the program's real location whatever the working directory or PATH: a program
  // in /opt/x/bin yields the installer in /opt/x/bin.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return {(exe.parent_path() / std::string(INSTALLER_NAME)).string()};
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
  return out;
}

std::vector<fs::path> downloaded_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && ends_with(entry.path().filename().string(), pkg::PKG_EXTENSION)) {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified, so sorting fixes the order in which the installer gets the
  // files. '-' sorts before '_', which puts vorna-2.1.0 ahead of vorna_quill-1.4.0.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return files;
}

fs::path make_download_dir() {
  std::string pattern = (fs::temp_directory_path() / "vorna-update-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and pattern then holds
  // the real path. The directory gets mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot create the download directory", pattern,
                               std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

}  // namespace

int run_from_args(const UpdateArgs& args, const UpdateSeams& seams) {
  // Asking for JSON implies a check even when check is not set. The empty vectors below mean the
  // default installer and no extra arguments.
  if (args.check || args.json) return run_check(args, seams);
  return run_update(args, {}, {}, seams);
}

// Each step runs only if the one before it let the update go on. No path removes the download
// directory, so the files can still be examined after a failure.
int run_update(const UpdateArgs& args, const std::vector<std::string>& installer_cmd,
               const std::vector<std::string>& installer_args, const UpdateSeams& seams) {
  std::ostream& out = out_of(seams);
  std::ostream& err = err_of(seams);
  Status status;
  try {
    status = _collect_status(seams);
  } catch (const UpdateError& e) {
    err << "[error] update check failed: " << e.what() << std::endl;
    return EXIT_ERROR;
  }
  const auto needed = _updates_needed(status);
  // The double dereference relies on _collect_status having thrown if the engine has no installed
  // version, and the next line on its having thrown if the manifest lists no engine.
  const std::string installed = **status.installed_version("vorna");
  const std::string latest = *status.latest.find("vorna");
  if (needed.empty()) {
    out << "[ok] vorna " << installed << " is up to date (latest release: " << latest << ")" << std::endl;
    return EXIT_OK;
  }
  for (const auto& [dist, version] : needed) {
    out << "[note] update available: " << dist << " " << status.installed_version(dist)->value_or("") << " -> "
        << version << "\n";
  }
  out.flush();
  // A value is the exit code to stop with. The gate stands before the download directory is made,
  // so stopping here leaves none behind; the flush above shows the notes before any question.
  if (std::optional<int> stop = _backup_gate(args, seams)) return *stop;

  const fs::path dir = make_download_dir();
  std::vector<std::string> specs;
  // Exact versions such as vorna==2.0.0 tie the download to the releases the manifest lists.
  for (const auto& [dist, version] : needed) specs.push_back(dist + "==" + version);
  std::vector<fs::path> files;
  try {
    out << "[note] downloading: " << join(specs, ", ") << std::endl;
    _download_packages(specs, dir.string(), installer_cmd, installer_args, seams);
    files = downloaded_files(dir);
    // The installer can exit with 0 and yet leave no package, for instance only a source archive.
    // An empty list must not go on to be verified and installed.
    if (files.empty()) {
      throw UpdateError(fmt::format("the installer's download produced no release package files ({}) in {}",
                                    pkg::PKG_EXTENSION, dir.string()));
    }
    // The same list goes to the install step, so this must come first: a mismatch or an unlisted
    // file throws while nothing has been installed.
    verify_packages(files, status.packages);
  } catch (const UpdateError& e) {
    err << "[error] " << e.what() << "\n[error] nothing was installed." << std::endl;
    return EXIT_ERROR;
  }
  out << "[ok] verified " << files.size() << " file(s) against the release manifest" << std::endl;
  try {
    _install_packages(files, installer_cmd, installer_args, seams);
  } catch (const UpdateError& e) {
    err << "[error] install failed: " << e.what() << std::endl;
    return EXIT_ERROR;
  }
  // Fetched only after the install, so the changelog cannot hold up the update. With no value or
  // an empty slice the heading is left out and the result is still EXIT_OK.
  const std::optional<std::string> slice = _fetch_changelog_slice(status, seams);
  if (slice && !slice->empty()) out << "Changes between " << installed << " and " << latest << ":\n" << *slice << "\n";
  out << "[note] store migrations run automatically at the engine's next start; your export is the safety net.\n";
  std::vector<std::string> items;
  for (const auto& [dist, version] : needed) items.push_back(dist + " -> " + version);
  out << "[ok] updated: " << join(items, ", ") << std::endl;
  return EXIT_OK;
}

void _download_packages(const std::vector<std::string>& specs, const std::string& dest,
                        const std::vector<std::string>& installer_cmd, const std::vector<std::string>& installer_args,
                        const UpdateSeams& seams) {
  std::vector<std::string> cmd = installer_command(installer_cmd);
  cmd.emplace_back("download");
  cmd.insert(cmd.end(), specs.begin(), specs.end());
  // Dependencies are left out because verification rejects a file that the manifest does not list.
  // The caller's arguments go last.
  cmd.insert(cmd.end(), {"--no-deps", "-d", dest});
  cmd.insert(cmd.end(), installer_args.begin(), installer_args.end());
  _run_installer(cmd, "download", seams.installer_timeout);
}

void _install_packages(const std::vector<fs::path>& paths, const std::vector<std::string>& installer_cmd,
                       const std::vector<std::string>& installer_args, const UpdateSeams& seams) {
  std::vector<std::string> cmd = installer_command(installer_cmd);
  cmd.emplace_back("install");
  for (const fs::path& p : paths) cmd.push_back(p.string());
  cmd.insert(cmd.end(), installer_args.begin(), installer_args.end());
  _run_installer(cmd, "install", seams.installer_timeout);
}

void _run_installer(const std::vector<std::string>& cmd, std::string_view verb, std::chrono::milliseconds timeout) {
  RunOptions options;
  options.group = ProcessGroup::NEW_GROUP;
  options.stdin_fd = STDIN_FILENO;
  options.timeout = timeout;
  // The installer never opens the store: the secrets stay with us.
  options.env = child_env_without_secrets();
  ProcessResult result;
  try {
    result = run_process(cmd, options);
  } catch (const ProcessError& e) {
    throw UpdateError(fmt::format("could not run {} for {}: {}", INSTALLER_NAME, verb, std::strerror(e.code())));
  }
  // Tested before the status, so that a run cut short is reported as a time-out. The cast drops
  // fractions: 1500 ms reads as 1 seconds.
  if (result.timed_out) {
    throw UpdateError(fmt::format("{} {} timed out after {} seconds", INSTALLER_NAME, verb,
                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  if (result.status == 0) return;
  // Standard error wins if it holds even one byte. If that is only blanks, the strip empties it
  // and the message ends after the colon.
  const std::string& chosen = !result.err.empty() ? result.err : result.out;
  std::vector<std::string> lines = split_lines(py_strip(chosen));
  // Keeps the end of the output: of 20 lines, 13 to 20 remain.
  if (lines.size() > 8) lines.erase(lines.begin(), lines.end() - 8);
  throw UpdateError(fmt::format("{} {} failed (exit {}): {}", INSTALLER_NAME, verb, result.status, join(lines, " | ")));
}

}  // namespace vorna::update
