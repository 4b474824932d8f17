// The pre-update backup gate.

#include <unistd.h>

#include <ctime>
#include <iostream>

#include "vorna/backup/backup.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/text.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/update/update.h"
#include "vorna/update/update_internal.h"

namespace vorna::update {

namespace {

// A value set in the seams wins. Otherwise the process's own descriptor 0 is tested, not the
// stream in `seams.in`, so replacing that stream alone does not change the result.
bool interactive(const UpdateSeams& seams) {
  if (seams.interactive) return *seams.interactive;
  return ::isatty(STDIN_FILENO) == 1;
}

// "vorna-backup-YYYYMMDD-HHMMSS.vornabak" in local time.
std::string default_backup_name(const UpdateSeams& seams) {
  const std::time_t now = seams.now ? seams.now() : std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp is 15 characters plus the end mark, so 32 bytes hold it; 14:07:09 on 2 January 2026
  // gives "20260102-140709".
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("vorna-backup-") + stamp + ".vornabak";
}

// One answer line, or nothing at the end of input.
std::optional<std::string> ask(const UpdateSeams& seams, std::string_view prompt) {
  // The prompt has no line end, so it must be flushed to be seen before the read blocks.
  out_of(seams) << prompt << std::flush;
  std::string line;
  // Only an end of input with nothing before it counts as no answer. An empty line gives "", and a
  // last line without a line end is still returned.
  if (!std::getline(in_of(seams), line)) {
    out_of(seams) << std::endl;
    return std::nullopt;
  }
  return line;
}

void wipe(std::string& text) noexcept {
  // The bytes are overwritten before clear(), which only resets the length and would leave them in
  // the buffer.
  secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<int> _backup_gate(const UpdateArgs& args, const UpdateSeams& seams) {
  std::ostream& out = out_of(seams);
  std::ostream& err = err_of(seams);
  // Tested first, so --no-backup wins even when --backup-out and --db are given.
  if (args.no_backup) {
    out << SKIP_BACKUP_WARNING << std::endl;
    return std::nullopt;
  }
  const bool tty = interactive(seams);
  std::optional<std::string> db = args.db;
  std::optional<std::string> backup_out = args.backup_out;
  if (!backup_out) {
    if (!tty) {
      err << "[error] cannot ask about the pre-update backup (no interactive terminal). Rerun with --db <store> "
             "--backup-out <file> to back up first, or --no-backup to skip. Nothing was changed."
          << std::endl;
      return EXIT_ERROR;
    }
    const std::optional<std::string> answer = ask(seams, "Back up your store first? [Y/n] ");
    if (!answer) {
      err << "[error] no answer to the backup question (end of input). Nothing was changed." << std::endl;
      return EXIT_ERROR;
    }
    // Only the first letter after trimming and lower-casing counts: " No" skips, while "", "y" and
    // "x" all mean yes.
    if (starts_with(unicode_lower(py_strip(*answer)), "n")) {
      out << SKIP_BACKUP_WARNING << std::endl;
      return std::nullopt;
    }
    // A bare file name, so the backup lands in the current working directory.
    backup_out = default_backup_name(seams);
  }
  if (!db) {
    // Without a terminal this point is reached only when --backup-out was given; the message
    // relies on that.
    if (!tty) {
      err << "[error] --backup-out needs the store path too: add --db <store>. Nothing was changed." << std::endl;
      return EXIT_ERROR;
    }
    const std::optional<std::string> answer = ask(seams, "Path to the store to back up (--db): ");
    if (!answer) {
      err << "[error] no answer to the store-path question (end of input). Nothing was changed." << std::endl;
      return EXIT_ERROR;
    }
    // A typed path is trimmed, whereas one from --db is used exactly as given.
    const std::string path = py_strip(*answer);
    if (path.empty()) {
      err << "[error] no store path given. Nothing was changed." << std::endl;
      return EXIT_ERROR;
    }
    db = path;
  }
  return _do_backup(*db, *backup_out, seams);
}

std::optional<int> _do_backup(const std::string& db, const std::string& out_path, const UpdateSeams& seams) {
  std::pair<std::string, std::string> secrets;
  if (seams.secrets) secrets = seams.secrets();
  // The passphrase lives on in a wipeable holder only.
  const SecureBytes passphrase{ByteView(secrets.first)};
  wipe(secrets.first);
  // The recovery key is not passed to the backup writer; it is wiped unused.
  wipe(secrets.second);
  BackupWriteResult stats;
  try {
    WriteBackupOptions options;
    options.engine_version = _engine_version();
    stats = write_backup(db, out_path, passphrase.view().str(), options);
  } catch (const std::exception& e) {
    err_of(seams) << "[error] backup failed: " << e.what() << ". The update was NOT started." << std::endl;
    return EXIT_ERROR;
  }
  std::string doors;
  // The message already supplies the first "your", so two doors read "your passphrase or your
  // recovery key".
  for (std::size_t i = 0; i < stats.doors.size(); ++i) doors += (i ? " or your " : "") + stats.doors[i];
  out_of(seams) << "[ok] backup written: " << stats.node_count << " nodes and " << stats.edge_count << " edges to "
                << out_path << "\n[note] it opens with your " << doors << "." << std::endl;
  return std::nullopt;
}

}  // namespace vorna::update
