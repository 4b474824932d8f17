#include "vorna/cli/passphrase.h"

#include <unistd.h>

#include <iostream>

#include "vorna/base/interrupt.h"
#include "vorna/base/store_lock.h"
#include "vorna/base/text.h"
#include "vorna/launcher/launcher.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/server/setup.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/rotation_scheduler.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage_key_source.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/unlock.h"
#include "vorna/storage/store_files.h"

namespace vorna::passphrase {

namespace {

// The passphrase from the key sources as UTF-8 text, or nothing: a missing
// or empty one, a failing key command and bytes that are not UTF-8 alike.
std::optional<SecureBytes> passphrase_from_sources() {
  try {
    auto secret = storage::resolve_storage_password(std::nullopt, /*required=*/false);
    if (!secret || secret->empty() || !utf8_valid(secret->view().str())) return std::nullopt;
    return secret;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// How long a read of the metadata waits for a writer that holds the store.
constexpr double READ_ONLY_BUSY_TIMEOUT_S = 10.0;

// The metadata rows of the store at `db_path`, read read-only; none when
// there is no store there (nothing, an empty file, a store without its
// metadata table). Throws StoreFileError when the path names something
// that is no store of ours or a store whose file is damaged, and the
// database library's error when the rows cannot be read for another
// reason (a lock held past the wait).
std::map<std::string, std::string> _store_meta(const std::filesystem::path& db_path) {
  storage::check_store_file(db_path);
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec) || (std::filesystem::is_regular_file(db_path, ec) && std::filesystem::file_size(db_path, ec) == 0)) return {};
  std::map<std::string, std::string> rows;
  try {
    auto conn = storage::open_store_read_only(db_path, READ_ONLY_BUSY_TIMEOUT_S);
    if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) {
      for (const auto& row : conn.execute("SELECT key, value FROM metadata")) {
        const auto key = storage::sql_as_text(row.at(0));
        if (key) rows[*key] = storage::sql_as_text(row.at(1)).value_or("");
      }
    }
  } catch (const storage::SqliteError&) {
    // The list of tables read, but a page behind it did not: a store cut
    // short or overwritten past its first pages.
    storage::rethrow_store_failure(db_path);
  }
  return rows;
}

std::optional<std::map<std::string, std::string>> _store_meta_or_say(const std::filesystem::path& db_path,
                                                                     std::ostream& err) {
  const std::string path_text = db_path.string();
  try {
    return _store_meta(db_path);
  } catch (const storage::StoreFileError& refusal) {
    err << "[error] " << refusal.what() << " Nothing was changed." << std::endl;
  } catch (const storage::SqliteError& error) {
    if (error.is_busy()) {
      err << "[error] another program holds the store at " << path_text
          << " locked, so it could not be read; nothing was changed. Try again once it lets go." << std::endl;
    } else {
      err << "[error] could not read the store at " << path_text << " (" << error.what()
          << "); nothing was changed." << std::endl;
    }
  }
  return std::nullopt;
}

std::optional<SecureBytes> _prompt_new(bool confirm_prompt) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return std::nullopt;
  auto first = server::read_hidden("New passphrase (hidden, at least " + std::to_string(MIN_LENGTH) + " characters): ");
  if (!first || first->empty()) return std::nullopt;
  if (confirm_prompt) {
    auto second = server::read_hidden("Type it again: ");
    if (!second) return std::nullopt;
    if (!(*first == *second)) throw PassphraseError("The two entries do not match.");
  }
  return first;
}

int change(const std::optional<std::string>& data_dir) {
  const launcher::Paths paths = launcher::resolve_paths(data_dir);
  const std::string db_path = paths.db_path.string();
  // From the start an interrupt is a request, answered at the next step:
  // up to the commit it ends the change with nothing changed and says so;
  // after the commit it changes nothing, and the command ends with its own
  // status. Only a signal before this line ends the program by itself.
  install_interrupt_handlers();
  const auto interrupted_before_start = [] {
    std::cerr << "[error] change-passphrase interrupted before it began: nothing was changed. Your passphrase and "
                 "recovery key still work."
              << std::endl;
    return INTERRUPTED_STATUS;
  };
  if (launcher::probe(paths)) {
    std::cerr << "[error] Vorna is running. Stop it first, then change your passphrase:\n    "
              << launcher::command_for("stop", data_dir) << std::endl;
    return 2;
  }
  const std::optional<std::map<std::string, std::string>> read = _store_meta_or_say(paths.db_path, std::cerr);
  if (!read) return 1;
  const std::map<std::string, std::string>& meta = *read;
  if (meta.empty()) {
    std::cerr << "[error] no memory store at " << db_path << "." << std::endl;
    return 1;
  }
  const auto wrapped = meta.find("wrapped_dek");
  if (wrapped == meta.end() || wrapped->second.empty()) {
    std::cerr << "[error] this memory is not encrypted, so there is no passphrase to change." << std::endl;
    return 1;
  }
  // Held to the end, declared before every connection of this run (so it
  // is released after all of them are closed): no daemon may start on the
  // store while its key envelope is being replaced.
  std::optional<StoreLock> store_lock;
  try {
    store_lock.emplace(StoreLock::acquire(paths.db_path));
  } catch (const StoreLockedError& refusal) {
    std::cerr << "[error] " << refusal.what() << ". Stop it first, then change your passphrase; nothing was changed."
              << std::endl;
    return 2;
  }
  storage::sweep_dead_import_staging(paths.db_path, /*lock_held=*/true);
  std::optional<SecureBytes> current = passphrase_from_sources();
  if (!current) current = server::tty_passphrase_prompt(/*is_first_boot=*/false);
  if (interrupt_requested() != 0) return interrupted_before_start();
  if (!current || current->empty()) {
    std::cerr << "[error] your current passphrase is needed to change it. Set VORNA_STORAGE_PASSWORD, or run this "
                 "where you can type."
              << std::endl;
    return 1;
  }
  std::shared_ptr<storage::StorageEncryptionManager> manager;
  try {
    manager = storage::unlock_from_db_metadata(db_path, crypto::PasswordInput::text(current->view().str()));
  } catch (const InterruptedError&) {
    // The key derivation ends at the interrupt itself.
    return interrupted_before_start();
  } catch (const storage::StorageEncryptionError& error) {
    std::cerr << "[error] that passphrase does not open this memory: " << storage::unlock_refusal_words(error)
              << std::endl;
    return 1;
  }
  // The manager is locked, and its key wiped, on every way out from here.
  struct LockOnExit {
    storage::StorageEncryptionManager& m;
    ~LockOnExit() { m.lock(); }
  } lock_on_exit{*manager};
  // An interrupt that came just after the key derivation is answered here.
  if (interrupt_requested() != 0) return interrupted_before_start();

  std::optional<SecureBytes> fresh;
  try {
    fresh = _prompt_new();
  } catch (const PassphraseError& error) {
    std::cerr << "[error] " << error.what() << std::endl;
    return 1;
  }
  if (interrupt_requested() != 0) return interrupted_before_start();
  if (!fresh || fresh->empty()) {
    std::cerr << "[error] no new passphrase given; nothing was changed." << std::endl;
    return 1;
  }
  // Measured and compared as the rotation does (white space around it
  // aside), so that what it refuses is said here in the user's terms.
  {
    const std::string_view kept = py_strip_view(fresh->view().str());
    if (utf8_length(kept) < static_cast<std::size_t>(MIN_LENGTH)) {
      std::cerr << "[error] the new passphrase is too short: it needs at least " << MIN_LENGTH
                << " characters (white space around it does not count). Nothing was changed." << std::endl;
      return 1;
    }
    if (kept == py_strip_view(current->view().str())) {
      std::cerr << "[error] that is the passphrase this memory already has: choose a different one. Nothing was "
                   "changed."
                << std::endl;
      return 1;
    }
  }
  const auto uuid_row = meta.find("instance_uuid");
  const std::string instance_uuid = uuid_row == meta.end() ? std::string() : uuid_row->second;
  const SecureBytes& held = *current;
  storage::RotationScheduler scheduler(
      db_path, manager, [&held] { return held.clone(); },
      [instance_uuid] { return crypto::collect_and_hash(instance_uuid); });
  bool key_shown = false;
  scheduler.set_recovery_key_notice([&key_shown](const std::string& key) {
    interruption_point();
    server::print_pending_recovery_banner(key, "PASSPHRASE CHANGE -- YOUR NEW RECOVERY KEY:", std::cout);
    if (!std::cout) throw Error("the new recovery key could not be shown on standard output");
    key_shown = true;
    interruption_point();
  });
  storage::StorageRotationRecord record;
  try {
    record = scheduler.rotate_kek_with_new_password(crypto::PasswordInput::text(fresh->view().str()), "user",
                                                    MIN_LENGTH);
  } catch (const InterruptedError&) {
    std::cerr << "[error] interrupted before the commit: nothing was changed. Your old passphrase and OLD recovery "
                 "key still work"
              << (key_shown ? ", and the recovery key shown above never took over." : ".") << std::endl;
    return INTERRUPTED_STATUS;
  } catch (const storage::StorageEncryptionError& error) {
    std::cerr << "[error] the change failed and was rolled back: " << error.what()
              << ". Your old passphrase and recovery key still work."
              << (key_shown ? " The recovery key shown above never took over: keep your old one." : "") << std::endl;
    return 1;
  } catch (const InvalidValueError& error) {
    std::cerr << "[error] " << error.what() << std::endl;
    return 1;
  }
  std::cout << "[ok] your passphrase has been changed.\n"
            << "[ok] the recovery key shown above is now the one that opens your memory; the old one no longer does."
            << std::endl;
  std::cout << "[important] backups you already made still open with your OLD passphrase and OLD recovery key, and "
               "always will. Make a fresh backup now so a new one opens with what you just chose:\n"
            << "    " << launcher::store_command_for("backup", paths.db_path) << " --out <file>\n"
            << "[note] wherever you keep your passphrase for Vorna to read (VORNA_STORAGE_PASSWORD), update it before "
               "you back up or start again: both read it from there first.\n"
            << "[note] where none is set, the backup asks for your passphrase where you can type: give the new one."
            << std::endl;
  // An interrupt that came after the commit changed nothing: the change is
  // done, and the status says so.
  return 0;
}

}  // namespace vorna::passphrase
