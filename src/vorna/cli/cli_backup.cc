// The backup, verify and restore commands of the `vorna` command line.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vorna/backup/backup.h"
#include "vorna/backup/backup_run.h"
#include "vorna/base/thread.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/cli/passphrase.h"
#include "vorna/base/env_compat.h"
#include "vorna/interchange/export_format.h"
#include "vorna/interchange/export_source.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/base/interrupt.h"
#include "vorna/server/setup.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/storage_key_source.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/base/env.h"
#include "vorna/storage/store_files.h"

namespace vorna::cli {

namespace fs = std::filesystem;

namespace {

// "<stem>.restore-tmp.jsonl" beside the target store: where earlier
// versions staged a restore in the clear. A run of theirs that was killed
// left it; a restore into the same place removes it.
fs::path old_restore_staging_path(const fs::path& db_path) {
  fs::path staged = db_path;
  staged.replace_extension(".restore-tmp.jsonl");
  return staged;
}

// Wipes the secrets the command read, however it ends.
std::string doors_text(const Json& doors) {
  std::string out;
  for (const auto& door : doors) {
    if (!out.empty()) out += " or your ";
    out += door.get<std::string>();
  }
  return out;
}

NewPassphrasePrompt& new_passphrase_prompt() {
  static NewPassphrasePrompt prompt;
  return prompt;
}

std::optional<std::string_view> secret(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

}  // namespace

MadeFolders::MadeFolders(const std::string& store_path) {
  if (store_path.empty()) return;
  std::error_code ec;
  for (fs::path dir = fs::absolute(fs::path(store_path), ec).parent_path(); !dir.empty() && !ec;
       dir = dir.parent_path()) {
    if (fs::exists(dir, ec) || dir == dir.parent_path()) break;
    _missing.push_back(dir.string());
  }
}

MadeFolders::~MadeFolders() {
  for (const std::string& dir : _missing) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec) || ec) return;
    fs::remove(dir, ec);
  }
}

QuietLogger::QuietLogger(std::string name, int floor)
    : _name(std::move(name)), _before(static_cast<int>(log_floor(_name))) {
  set_log_floor(_name, static_cast<spdlog::level::level_enum>(floor));
}

QuietLogger::~QuietLogger() { set_log_floor(_name, static_cast<spdlog::level::level_enum>(_before)); }

std::pair<std::string, std::string> _secrets_from_env() {
  // Built in place and returned as is: a moved short string would leave
  // its characters behind in the local it came from.
  std::pair<std::string, std::string> secrets;
  try {
    // Copied once, straight from the wiping holder: no other copy is left.
    std::optional<SecureBytes> resolved = storage::resolve_storage_password(std::nullopt, false);
    if (resolved && !resolved->empty() && utf8_valid(resolved->view().str())) {
      secrets.first.assign(resolved->view().str());
    }
  } catch (const std::exception&) {
    // A failing key source means no passphrase here; the command that needs
    // one says so in its own words.
  }
  for (const char* name : {"VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY"}) {
    std::optional<std::string> value = read_env(name, std::string());
    if (!value) continue;
    secrets.second.assign(*value);
    secure_zero(value->data(), value->size());
    if (!secrets.second.empty()) break;
  }
  return secrets;
}

void set_new_passphrase_prompt_for_testing(NewPassphrasePrompt prompt) { new_passphrase_prompt() = std::move(prompt); }

NewStoreSecret _new_store_passphrase(const std::string& configured, Console& console) {
  NewStoreSecret secret;
  if (!configured.empty()) {
    secret.passphrase = configured;
    return secret;
  }
  if (storage::_truthy(env_get(storage::ENV_ALLOW_PLAINTEXT))) return secret;
  std::optional<SecureBytes> typed;
  try {
    const auto& prompt = new_passphrase_prompt();
    typed = prompt ? prompt() : server::tty_passphrase_prompt(/*is_first_boot=*/true);
  } catch (const server::ExitRequest& request) {
    secret.status = request.status;
    return secret;
  }
  // A Ctrl-C at the prompt is the command's interrupt, not a missing
  // passphrase: nothing has been written yet.
  if (const int signal_number = interrupt_requested()) throw InterruptedError(signal_number);
  if (!typed || typed->empty()) {
    console.err << "[error] " << NEEDS_PASSPHRASE_MESSAGE << "\n";
    secret.status = 2;
    return secret;
  }
  if (!utf8_valid(typed->view().str()) ||
      utf8_length(typed->view().str()) < storage::STORAGE_MIN_PASSWORD_LENGTH) {
    console.err << "[error] the passphrase must be at least " << storage::STORAGE_MIN_PASSWORD_LENGTH
                << " characters (UTF-8). Nothing was written.\n";
    secret.status = 2;
    return secret;
  }
  secret.passphrase.emplace(typed->view().str());
  return secret;
}

std::string _backup_size_text(std::int64_t bytes, std::int64_t raw_bytes) {
  double saved = raw_bytes != 0 ? 1.0 - static_cast<double>(bytes) / static_cast<double>(raw_bytes) : 0.0;
  std::string text = fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
  if (saved > 0.005) text += fmt::format(", {:.0f}% smaller than uncompressed", saved * 100.0);
  return text;
}

namespace {

// What a backup asked for at a terminal: a status to end with, or whether
// the passphrase it left in `passphrase` is the store's (and so unlocks it).
struct AskedPassphrase {
  std::optional<int> status;
  bool of_the_store = false;
};

// Asks for the passphrase of a backup where no key source gives one and
// standard input and error are a terminal: the store's passphrase for an
// encrypted store (one entry; the unlock tells a wrong one), a new one for
// the backup of a store that is not encrypted (two entries that must
// match). Nothing is asked where the store cannot be read here: the backup
// says why in its own words. `passphrase` receives the entry; the typed
// buffers wipe themselves.
AskedPassphrase _ask_backup_passphrase(const CommandArgs& args, Console& console, std::string& passphrase) {
  AskedPassphrase asked;
  bool encrypted = false;
  try {
    const std::map<std::string, std::string> meta = passphrase::_store_meta(args.db.value_or(""));
    if (meta.empty()) return asked;
    const auto wrapped = meta.find("wrapped_dek");
    encrypted = wrapped != meta.end() && !wrapped->second.empty();
  } catch (const std::exception&) {
    return asked;
  }
  const std::string out = args.out.value_or("");
  std::optional<SecureBytes> typed;
  if (encrypted) {
    typed = server::tty_passphrase_prompt(/*is_first_boot=*/false);
  } else {
    console.out << "[note] this memory is not encrypted; choose the passphrase that will open the backup.\n";
    console.out.flush();
    typed = server::read_hidden("Passphrase for the backup (hidden): ");
    if (typed && !typed->empty() && interrupt_requested() == 0) {
      const std::optional<SecureBytes> again = server::read_hidden("Type it again: ");
      if (interrupt_requested() == 0 && !(again && *again == *typed)) {
        console.err << "[error] the two entries differ; nothing was written to " << out << ".\n";
        asked.status = 1;
        return asked;
      }
    }
  }
  if (interrupt_requested() != 0) {
    console.err << "[error] backup interrupted; nothing was written to " << out << ".\n";
    asked.status = INTERRUPTED_STATUS;
    return asked;
  }
  if (!typed || typed->empty()) {
    console.err << "[error] no passphrase given; nothing was written to " << out
                << ". A backup is encrypted, so it needs your passphrase: type it here, or set "
                   "VORNA_STORAGE_PASSWORD.\n";
    asked.status = 1;
    return asked;
  }
  passphrase.assign(typed->view().str());
  asked.of_the_store = encrypted;
  return asked;
}

}  // namespace

int _run_backup_command(CommandArgs& args, Console& console) {
  install_interrupt_handlers();
  auto [passphrase, recovery_key] = _secrets_from_env();
  WipeSecrets wipe{passphrase, recovery_key};
  const std::string& command = args.command;
  std::optional<MadeFolders> made_folders;
  // A path that names no file to read, or a folder where the backup file
  // goes, is said in those words before any work.
  if (command == "backup" && _names_a_folder(args.out.value_or(""))) {
    const std::string out = args.out.value_or("");
    console.err << "[error] --out " << out << " is a folder: give the name of the backup file to write (for example "
                << (fs::path(out) / "memories.vbak").string() << "). Nothing was written.\n";
    return 2;
  }
  if (command == "verify" || command == "restore") {
    if (auto problem = _input_file_problem("--in", args.in_path.value_or(""),
                                           "a backup file",
                                           command == "verify" ? "checked" : "restored")) {
      console.err << "[error] " << *problem << "\n";
      return 1;
    }
    if (!recovery_key.empty()) {
      if (auto problem = storage::recovery_key_problem("VORNA_RECOVERY_KEY", recovery_key)) {
        console.err << "[error] " << *problem << " Nothing was " << (command == "verify" ? "checked" : "restored")
                    << ".\n";
        return 1;
      }
    }
    // The target is refused, when it must be, before any passphrase is asked for.
    if (command == "restore") {
      if (const auto refused = _refuse_target(args, console, "restored")) return *refused;
    }
    // Neither secret set: asked for at a terminal, as the start asks for
    // the store's. A restore encrypts the new store with it too, as it does
    // with VORNA_STORAGE_PASSWORD.
    if (passphrase.empty() && recovery_key.empty() && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
      std::optional<SecureBytes> typed = server::read_hidden("Passphrase of the backup (hidden): ");
      if (interrupt_requested() != 0) {
        console.err << "[error] " << command << " interrupted; nothing was "
                    << (command == "verify" ? "checked" : "restored") << ".\n";
        return INTERRUPTED_STATUS;
      }
      if (typed && !typed->empty()) {
        passphrase.assign(typed->view().str());
        if (command == "restore") {
          console.out << "[note] the restored store will be encrypted with this passphrase too.\n";
          console.out.flush();
        }
      }
    }
  }
  // Neither secret set: the backup asks at a terminal, as the start does.
  bool typed_store_passphrase = false;
  if (command == "backup" && passphrase.empty() && recovery_key.empty() && ::isatty(STDIN_FILENO) &&
      ::isatty(STDERR_FILENO)) {
    const AskedPassphrase asked = _ask_backup_passphrase(args, console, passphrase);
    if (asked.status) return *asked.status;
    typed_store_passphrase = asked.of_the_store;
  }
  // The typed passphrase opens the store wherever the backup unlocks it.
  std::optional<TypedSourcePassphrase> typed_unlock;
  if (typed_store_passphrase) typed_unlock.emplace(passphrase);
  try {
    if (command == "backup") {
      WriteBackupOptions options;
      options.engine_version = _engine_version();
      // What a killed import into the store left beside it goes before this
      // process opens the store.
      storage::sweep_dead_import_staging(args.db.value_or(""), /*lock_held=*/false);
      ProgressLine progress = command_progress(console, "backup", {"reading the store's records"});
      options.progress = &progress;
      // Before the backup starts its threads, which take this priority.
      lower_thread_priority(BACKUP_THREAD_NICE);
      BackupWriteResult result = write_backup(args.db.value_or(""), args.out.value_or(""), passphrase, options);
      console.out << "[ok] backed up " << _plural(result.node_count, "node", "nodes") << " and "
                  << _plural(result.edge_count, "edge", "edges") << " to "
                  << args.out.value_or("") << " (" << _backup_size_text(result.bytes, result.raw_bytes) << ")\n";
      console.out << "[note] opens with your " << doors_text(Json(result.doors)) << ".\n";
      if (result.forgotten_while_read > 0) {
        const bool one = result.forgotten_while_read == 1;
        console.out << "[note] " << _plural(result.forgotten_while_read, "memory was", "memories were")
                    << " forgotten while the backup read the store: the backup may still hold "
                    << (one ? "it" : "them") << ". Take the backup again to leave " << (one ? "it" : "them")
                    << " out.\n";
      }
      return 0;
    }
    if (command == "verify") {
      ProgressLine progress = command_progress(console, "verify", {"opening the records"});
      Json report =
          verify_backup(args.in_path.value_or(""), secret(passphrase), secret(recovery_key), args.deep, &progress);
      std::string version = report["engine_version"].get<std::string>();
      console.out << "[ok] " << args.in_path.value_or("") << " is sound: "
                  << _plural(report["node_count"].get<std::int64_t>(), "node", "nodes") << ", "
                  << _plural(report["edge_count"].get<std::int64_t>(), "edge", "edges") << ", "
                  << report["tombstone_count"].dump() << " deletion record(s), written by engine "
                  << (version.empty() ? "unknown" : version) << "\n";
      console.out << "[note] opens with your " << doors_text(report["doors"]) << ".\n";
      return 0;
    }
    // The restored store's passphrase is settled before the container is
    // opened: without one (and without the plaintext opt-out) nothing is
    // read or written.
    const fs::path db_path = args.db.value_or("");
    made_folders.emplace(db_path.string());
    NewStoreSecret store_secret = _new_store_passphrase(passphrase, console);
    WipeOnExit wipe_new{store_secret.passphrase};
    if (store_secret.status) return *store_secret.status;
    // The backup is opened and its records written in one pass: one stage.
    ProgressLine progress = command_progress(console, "restore", {"writing the new store"});
    ImportOptions options;
    options.passphrase = store_secret.passphrase;  // a copy: a moved short text stays behind unwiped
    WipeOnExit wipe_options{options.passphrase};
    options.progress = &progress;
    options.show_recovery_key = [&console](const std::string& key) {
      console.out << "[IMPORTANT] this store has a NEW recovery key. Save it offline now; it is shown once and we "
                     "cannot reissue it.\n";
      console.out << "    " << key << "\n";
      console.out.flush();
    };
    ImportResult imported;
    {
      // A failed write is this command's own [error] line below.
      QuietLogger quiet(std::string(BULK_WRITE_LOGGER), spdlog::level::critical);
      // The records are written as the backup is opened; the new store is
      // put in place only once the whole of it has been checked.
      stream_backup(args.in_path.value_or(""), secret(passphrase), secret(recovery_key),
                    [&](const BackupRecordsFeed& feed) {
                      std::error_code ec;
                      fs::remove(old_restore_staging_path(db_path), ec);
                      imported = import_streamed(db_path.string(), feed, options);
                    });
    }
    made_folders->dismiss();
    console.out << "[ok] restored " << _plural(imported.node_count, "node", "nodes") << " and "
                << _plural(imported.edge_count, "edge", "edges") << " into " << db_path.string()
                << (imported.target_backend == "encrypted_sqlite" ? " (encrypted)" : " (NOT encrypted, as asked)")
                << "\n";
    if (imported.dangling_edges_skipped > 0) {
      console.err << "[warning] " << imported.dangling_edges_skipped
                  << " link(s) to memories the backup does not hold were left out\n";
    }
    return 0;
  } catch (const ImportRefused& error) {
    console.err << "[error] " << error.what() << "\n";
    return 2;
  } catch (const InterruptedError&) {
    // The guards of every step have removed what it staged by now.
    console.out.flush();
    if (command == "backup") {
      console.err << "[error] backup interrupted; nothing was written to " << args.out.value_or("")
                  << " and its temporary files were removed.\n";
    } else if (command == "verify") {
      console.err << "[error] verify interrupted; " << args.in_path.value_or("") << " was not checked to the end.\n";
    } else {
      console.err << "[error] restore interrupted; nothing was restored into " << args.db.value_or("") << ".\n";
    }
    console.err.flush();
    return INTERRUPTED_STATUS;
  } catch (const BackupDamagedError&) {
    const std::string in = args.in_path.value_or("");
    if (command == "restore") {
      console.err << "[error] --in " << in << " is damaged (cut short, or changed after it was written), so it "
                  << "cannot be restored. Nothing was restored: restore another backup ('vorna verify --in "
                  << "<file>' checks one).\n";
    } else {
      console.err << "[error] --in " << in << " is damaged (cut short, or changed after it was written): it "
                  << "cannot be restored. Keep another backup, or take a new one: vorna backup --data-dir "
                  << "<folder> --out <file>.\n";
    }
  } catch (const BackupError& error) {
    console.err << "[error] " << error.what() << "\n";
  } catch (const storage::StoreFileError& error) {
    console.err << "[error] " << error.what() << (command == "backup" ? " Nothing was written." : " Nothing was restored.")
                << "\n";
  } catch (const UnfinishedStoreError&) {
    console.err << _unfinished_store_refusal(args, "written") << "\n";
  } catch (const FileNotFoundError& error) {
    console.err << "[error] " << error.what() << "\n";
  } catch (const ExportFileError& error) {
    console.err << "[error] " << _target_refusal(error.what(), args) << "\n";
  } catch (const std::exception& error) {
    if (command == "restore" && storage::is_disk_full(error)) {
      // The staged store is thrown away by its guard: nothing is left half-written.
      console.err << "[error] restore failed: the disk is full; nothing was restored into " << args.db.value_or("")
                  << ". Free some space there and run it again.\n";
    } else {
      console.err << "[error] " << command << " failed: " << storage::unlock_refusal_words(error) << "\n";
    }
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
