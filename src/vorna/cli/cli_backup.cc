// The backup, verify and restore commands of the `vorna` command line.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vorna/backup/backup.h"
#include "vorna/backup/backup_run.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/env_compat.h"
#include "vorna/interchange/export_format.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/base/interrupt.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna::cli {

namespace fs = std::filesystem;

namespace {

// "<stem>.restore-tmp.jsonl" beside the target store.
fs::path restore_staging_path(const fs::path& db_path) {
  fs::path staged = db_path;
  staged.replace_extension(".restore-tmp.jsonl");
  return staged;
}

// Removes the staging file (the container's export in the clear) however
// the restore ends, an interrupt included.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : _path(std::move(path)) {}
  ~StagingGuard() { remove(); }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void remove() noexcept {
    std::error_code ec;
    fs::remove(_path, ec);
  }

 private:
  fs::path _path;
};

// Writes `bytes` into a new 0600 file at `path`, replacing a file there.
void write_staging_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::remove(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw fs::filesystem_error("cannot create the restore staging file", path,
                               std::error_code(errno, std::generic_category()));
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot write the restore staging file", path,
                                 std::error_code(saved, std::generic_category()));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    throw fs::filesystem_error("cannot write the restore staging file", path,
                               std::error_code(errno, std::generic_category()));
  }
}

std::string doors_text(const Json& doors) {
  std::string out;
  for (const auto& door : doors) {
    if (!out.empty()) out += " or your ";
    out += door.get<std::string>();
  }
  return out;
}

std::optional<std::string_view> secret(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

}  // namespace

std::pair<std::string, std::string> _secrets_from_env() {
  std::string passphrase;
  try {
    std::optional<SecureBytes> resolved = storage::resolve_storage_password(std::nullopt, false);
    if (resolved && !resolved->empty()) {
      std::string text = resolved->copy_to_string();
      if (utf8_valid(text)) passphrase = std::move(text);
    }
  } catch (const std::exception&) {
    // A failing key source means no passphrase here; the command that needs
    // one says so in its own words.
  }
  std::string recovery = read_env("VORNA_RECOVERY_KEY", std::string()).value_or("");
  if (recovery.empty()) recovery = read_env("KELO_RECOVERY_KEY", std::string()).value_or("");
  return {std::move(passphrase), std::move(recovery)};
}

std::string _backup_size_text(std::int64_t bytes, std::int64_t raw_bytes) {
  double saved = raw_bytes != 0 ? 1.0 - static_cast<double>(bytes) / static_cast<double>(raw_bytes) : 0.0;
  std::string text = fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
  if (saved > 0.005) text += fmt::format(", {:.0f}% smaller than the raw export", saved * 100.0);
  return text;
}

int _run_backup_command(CommandArgs& args, Console& console) {
  auto [passphrase, recovery_key] = _secrets_from_env();
  const std::string& command = args.command;
  try {
    if (command == "backup") {
      WriteBackupOptions options;
      options.engine_version = _engine_version();
      BackupWriteResult result = write_backup(args.db.value_or(""), args.out.value_or(""), passphrase, options);
      console.out << "[ok] backed up " << _plural(result.node_count, "node", "nodes") << " and "
                  << _plural(result.edge_count, "edge", "edges") << " to "
                  << args.out.value_or("") << " (" << _backup_size_text(result.bytes, result.raw_bytes) << ")\n";
      console.out << "[note] opens with your " << doors_text(Json(result.doors)) << ".\n";
      return 0;
    }
    if (command == "verify") {
      Json report = verify_backup(args.in_path.value_or(""), secret(passphrase), secret(recovery_key), args.deep);
      std::string version = report["engine_version"].get<std::string>();
      console.out << "[ok] " << args.in_path.value_or("") << " is sound: "
                  << _plural(report["node_count"].get<std::int64_t>(), "node", "nodes") << ", "
                  << _plural(report["edge_count"].get<std::int64_t>(), "edge", "edges") << ", "
                  << report["tombstone_count"].dump() << " deletion record(s), written by engine "
                  << (version.empty() ? "unknown" : version) << "\n";
      console.out << "[note] opens with your " << doors_text(report["doors"]) << ".\n";
      return 0;
    }
    BackupContents contents = read_backup(args.in_path.value_or(""), secret(passphrase), secret(recovery_key));
    const fs::path db_path = args.db.value_or("");
    const fs::path staged = restore_staging_path(db_path);
    ImportResult imported;
    {
      StagingGuard guard(staged);
      if (!staged.parent_path().empty()) create_private_directories(staged.parent_path());
      write_staging_file(staged, contents.raw);
      contents.raw.clear();
      contents.raw.shrink_to_fit();
      imported = import_store(db_path.string(), staged.string());
    }
    console.out << "[ok] restored " << _plural(imported.node_count, "node", "nodes") << " and "
                << _plural(imported.edge_count, "edge", "edges") << " into " << db_path.string() << "\n";
    if (imported.recovery_key && !imported.recovery_key->empty()) {
      console.out << "[IMPORTANT] this store has a NEW recovery key. Save it offline now; it is shown once and we "
                     "cannot reissue it.\n";
      console.out << "    " << *imported.recovery_key << "\n";
    }
    return 0;
  } catch (const InterruptedError&) {
    throw;
  } catch (const BackupError& error) {
    console.err << "[error] " << error.what() << "\n";
  } catch (const FileNotFoundError& error) {
    console.err << "[error] " << error.what() << "\n";
  } catch (const ExportFileError& error) {
    console.err << "[error] " << _target_refusal(error.what(), args) << "\n";
  } catch (const std::exception& error) {
    console.err << "[error] " << command << " failed: " << error.what() << "\n";
  }
  console.out.flush();
  return 1;
}

int _run_scheduled_backup(CommandArgs& args, std::ostream& out) {
  configure_backup_child_logging();
  RunBackupOptions options;
  options.keep = args.keep.value_or(DEFAULT_KEEP);
  options.engine_version = _engine_version();
  options.label = args.label.value_or("scheduled");
  Json record = run_backup_inline(args.db.value_or(""), _backup_dest_dir(args), options);
  if (args.json) {
    JsonFormat format;
    format.sort_keys = true;
    out << json_dump(record, format) << "\n";
    out.flush();
  }
  return record["ok"] == true ? 0 : 1;
}

int _run_scheduled_backup(CommandArgs& args) { return _run_scheduled_backup(args, std::cout); }

int _run_backup_command(CommandArgs& args) {
  Console console{std::cout, std::cerr};
  int status = _run_backup_command(args, console);
  std::cout.flush();
  return status;
}

}  // namespace vorna::cli
