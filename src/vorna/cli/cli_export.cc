// The export and import commands: the operation, the outcome's lines and
// the exit status.

#include <filesystem>
#include <iostream>
#include <ostream>
#include <system_error>

#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/interchange/export_format.h"
#include "vorna/interchange/export_source.h"
#include "vorna/launcher/launcher.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/base/interrupt.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/store_files.h"

namespace vorna::cli {

namespace {

// Limits the lines listed, not the number reported: with 25 skipped records the warning says 25
// and lists 10.
constexpr std::size_t SKIPPED_LINES_SHOWN = 10;

std::string tombstone_note(std::int64_t tombstones) {
  return tombstones != 0 ? " and " + std::to_string(tombstones) + " forget tombstone(s)" : std::string();
}

bool ends_with(const std::string& text, std::string_view suffix) {
  // The size test must come first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace {

struct ProgressTiming {
  double quiet_for = ProgressLine::QUIET_SECONDS;
  double every = ProgressLine::EVERY_SECONDS;
  ProgressRateSample sample;
};

// One instance for the process, created at first use with the default timing; the setter below
// changes it for the commands that follow.
ProgressTiming& progress_timing() {
  static ProgressTiming timing;
  return timing;
}

}  // namespace

void set_progress_timing_for_testing(double quiet_for, double every, ProgressRateSample sample) {
  progress_timing() = {quiet_for, every, sample};
}

ProgressLine command_progress(Console& console, const std::string& command, std::vector<std::string> stages) {
  const ProgressTiming& timing = progress_timing();
  // The address is compared first, so a console with a stream of its own is not treated as a
  // terminal even when the process's standard error is one.
  return ProgressLine(console.err, "[" + command + "]", &console.err == &std::cerr && stderr_is_terminal(),
                      system_clock(), timing.quiet_for, timing.every, timing.sample, std::move(stages));
}

std::string _plural(std::int64_t count, std::string_view one, std::string_view many) {
  // Zero takes the plural: "0 nodes", "1 node", "2 nodes".
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Someone who chose the store by `--data-dir` is told to change that option rather than `--db`. A
// message without the advice passes through unchanged.
std::string _target_refusal(std::string_view message, const CommandArgs& args) {
  std::string text(message);
  constexpr std::string_view db_advice = "point --db at a new path";
  if (args.data_dir && !args.data_dir->empty()) {
    if (const auto at = text.find(db_advice); at != std::string::npos) {
      text.replace(at, db_advice.size(), "point --data-dir at a new directory");
    }
  }
  return text;
}

// Nothing returned means the target may be used. A refusal gives 2 and a problem with the target
// gives 1, the same statuses _import_command uses for these errors. `nothing_done` is a past
// participle that completes "Nothing was ...".
std::optional<int> _refuse_target(const CommandArgs& args, Console& console, std::string_view nothing_done) {
  try {
    check_import_target(args.db.value_or(""));
    return std::nullopt;
  } catch (const ImportRefused& error) {
    console.err << "[error] " << error.what() << std::endl;
    return 2;
  } catch (const ExportFileError& error) {
    console.err << "[error] " << _target_refusal(error.what(), args) << std::endl;
  } catch (const storage::StoreFileError& error) {
    console.err << "[error] " << error.what() << " Nothing was " << nothing_done << "." << std::endl;
  }
  return 1;
}

bool _names_a_folder(const std::string& out) {
  // The empty test guards `back()`. A trailing slash names a folder even when none exists there
  // yet, so the text is judged before the disk is asked.
  if (out.empty() || out.back() == '/') return true;
  const std::string name = std::filesystem::path(out).filename().string();
  if (name == "." || name == "..") return true;
  std::error_code ec;
  return std::filesystem::is_directory(out, ec);
}

std::optional<std::string> _input_file_problem(std::string_view option, const std::string& path,
                                               std::string_view what, std::string_view nothing_done) {
  std::error_code ec;
  // Follows symbolic links: a link to a folder is reported as a folder, and one that leads nowhere
  // as a missing file.
  const std::filesystem::file_status found = std::filesystem::status(path, ec);
  std::string text = std::string(option) + " " + path;
  if (std::filesystem::is_directory(found)) {
    text += " is a folder: give the path of " + std::string(what) + " in it.";
  } else if (!std::filesystem::exists(found)) {
    text += ": there is no such file. Give the path of " + std::string(what) + ".";
  } else {
    return std::nullopt;
  }
  return text + " Nothing was " + std::string(nothing_done) + ".";
}

std::string _unfinished_store_refusal(const CommandArgs& args, std::string_view nothing_done) {
  std::optional<std::string> data_dir = args.data_dir;
  const std::filesystem::path db(args.db.value_or(""));
  // Recovers the data directory from the usual layout, so the suggested command starts the daemon
  // on this same store: `/d/db/vorna_memory.db` gives `/d`. For another layout it stays unset, and
  // a directory given explicitly is kept.
  if ((!data_dir || data_dir->empty()) && db.filename() == "vorna_memory.db" && db.parent_path().filename() == "db") {
    data_dir = db.parent_path().parent_path().string();
  }
  return "[error] " + db.string() + ": " + UnfinishedStoreError().what() + "; nothing was " +
         std::string(nothing_done) + ". Starting Vorna on it completes it: " + launcher::command_for("start", data_dir);
}

// Returns 0 for a complete export, 1 for a failure, 2 for an unusable `--out` or an export that
// had to skip records, and INTERRUPTED_STATUS after an interrupt. A caller must not read 2 as "no
// file was written".
int _export_command(CommandArgs& args, Console& console) {
  install_interrupt_handlers();
  std::string out = args.out.value_or("");
  // Both spellings are tested because the suffix is added below: `--out memories` would otherwise
  // run into a folder called `memories.gz` only once the export writes. An empty `--out` is caught
  // here too.
  for (const std::string& path : {out, out + ".gz"}) {
    if (!_names_a_folder(path)) continue;
    console.err << "[error] --out " << path << " is a folder: give the name of the export file to write (for "
                << "example " << (std::filesystem::path(out) / "memories.jsonl.gz").string()
                << "). Nothing was written." << std::endl;
    return 2;
  }
  if (!ends_with(out, ".gz")) {
    out += ".gz";
    // Written back so that the caller's arguments name the file really written.
    args.out = out;
  }
  // What a killed import into the store left beside it goes before this
  // process opens the store.
  storage::sweep_dead_import_staging(args.db.value_or(""), /*lock_held=*/false);
  ExportResult result;
  try {
    // Lives inside the try block, so it is destroyed before a handler or the success lines below
    // write to the console.
    ProgressLine progress = command_progress(console, "export", {"reading the store's records"});
    result = export_store(args.db.value_or(""), out,
                          ExportOptions{.include_embeddings = false, .progress = &progress});
  } catch (const InterruptedError&) {
    // The export's guards have removed what it staged by now.
    console.err << "[error] export interrupted; nothing was exported to " << out
                << " and its temporary files were removed." << std::endl;
    return INTERRUPTED_STATUS;
  } catch (const FileNotFoundError& error) {
    console.err << "[error] " << error.what() << std::endl;
    return 1;
  } catch (const UnfinishedStoreError&) {
    console.err << _unfinished_store_refusal(args, "exported") << std::endl;
    return 1;
  } catch (const storage::StorageEncryptionError& error) {
    console.err << "[error] could not unlock the source store: " << storage::unlock_refusal_words(error) << std::endl;
    return 1;
  } catch (const storage::StoreFileError& error) {
    console.err << "[error] " << error.what() << " Nothing was exported." << std::endl;
    return 1;
  } catch (const std::exception& error) {
    // Tested here rather than in a handler of its own because the choice depends on the error's
    // kind; other SQLite errors fall through to the general line.
    const auto* sqlite = dynamic_cast<const storage::SqliteError*>(&error);
    if (sqlite != nullptr && std::string_view(sqlite->kind()) == "OperationalError") {
      console.err << "[error] could not read the source store: " << error.what()
                  << ". If a host is running, stop it before exporting." << std::endl;
      return 1;
    }
    console.err << "[error] export failed: " << error_words(error) << std::endl;
    return 1;
  }
  console.out << "[ok] exported " << _plural(result.node_count, "node", "nodes") << " and "
              << _plural(result.edge_count, "edge", "edges")
              << tombstone_note(result.tombstone_count) << " to " << out << "\n"
              << "[note] this file is READABLE by anyone who has it, and it does not carry the vectors, so it is "
                 "for moving your memories to another tool. Use 'vorna backup' to protect them."
              << std::endl;
  // The file is kept and the [ok] line stands, but the status becomes 2 so that a script can tell
  // a partial export from a full one.
  if (!result.skipped.empty()) {
    console.err << "[warning] " << result.skipped.size()
                << " record(s) could not be decrypted and were skipped (export is INCOMPLETE):\n";
    for (std::size_t i = 0; i < result.skipped.size() && i < SKIPPED_LINES_SHOWN; ++i) {
      console.err << "    " << result.skipped[i].first << ": " << result.skipped[i].second << "\n";
    }
    console.err.flush();
    return 2;
  }
  return 0;
}

// Checks the input, settles the new store's passphrase, writes the store and then reports. Returns
// 0 when imported, 1 for a failure, 2 for a refused target or passphrase, and INTERRUPTED_STATUS
// after an interrupt.
int _import_command(CommandArgs& args, Console& console) {
  install_interrupt_handlers();
  std::string db = args.db.value_or("");
  if (auto problem = _input_file_problem("--in", args.in_path.value_or(""), "an export file",
                                         "imported")) {
    console.err << "[error] " << *problem << std::endl;
    return 1;
  }
  if (auto problem = export_file_kind_problem(args.in_path.value_or(""))) {
    console.err << "[error] --in " << *problem << " Nothing was imported." << std::endl;
    return 1;
  }
  ImportResult result;
  // Built before anything can create the folders, as it has to record which are missing now. It
  // stands outside the try block, so it outlives the handlers and cleans up on each return that
  // comes before dismiss().
  MadeFolders made_folders(db);
  try {
    auto [passphrase, recovery_key] = _secrets_from_env();
    WipeSecrets wipe_read{passphrase, recovery_key};  // also when the file is refused
    // The file is checked before anyone is asked for a passphrase; when
    // none is to be asked for, it is checked as it is written.
    const bool asks = passphrase.empty() && !storage::_truthy(env_get(storage::ENV_ALLOW_PLAINTEXT));
    // When a passphrase must be typed, the file is read twice, once to check it and once to write
    // it, hence two stages. With a configured passphrase or plaintext allowed, one pass does both.
    ProgressLine progress =
        asks ? command_progress(console, "import", {"reading the records", "writing the new store"})
             : command_progress(console, "import", {"writing the new store"});
    // Nothing of it is kept: it is read again as it is written.
    if (asks) _stream_export_file(args.in_path.value_or(""), {}, &progress);
    // The target is refused, when it must be, before a passphrase is asked for.
    if (asks) check_import_target(db);
    std::optional<NewStoreSecret> secret;
    {
      // Wipes the secrets from the environment as soon as the choice is made, also when the prompt
      // throws, so they do not stay in memory through a long write. From here on `passphrase`
      // holds zero bytes: use `secret->passphrase`.
      WipeSecrets wipe{passphrase, recovery_key};
      secret = _new_store_passphrase(passphrase, console);
    }
    WipeOnExit wipe_new{secret->passphrase};
    // The reason is already on the console. Returning here still runs the wipes and removes
    // folders left empty.
    if (secret->status) return *secret->status;
    ImportOptions options;
    options.passphrase = secret->passphrase;  // a copy: a moved short text stays behind unwiped
    // Declared after `options`, so it is destroyed first and wipes the copy while the text still
    // exists.
    WipeOnExit wipe_options{options.passphrase};
    options.progress = &progress;
    // Holds the console by reference, so `options` must not outlive this call. The line is flushed
    // at once, because the key must reach the user even if a later step fails.
    options.show_recovery_key = [&console](const std::string& key) {
      console.out << "[important] the imported store is encrypted. Save this recovery key somewhere safe. It is "
                     "the only way back in if the hardware changes:\n"
                  << "    " << key << std::endl;
    };
    // A failed write is this command's own [error] line below.
    QuietLogger quiet(std::string(BULK_WRITE_LOGGER), spdlog::level::critical);
    // Must follow the same `asks` as the check above: the one-pass import is for a file that has
    // not been read through yet.
    result = asks ? import_streamed_file(db, args.in_path.value_or(""), options)
                  : import_file_in_one_pass(db, args.in_path.value_or(""), options);
  } catch (const InterruptedError&) {
    // The new store was never put in place: the target is as it was.
    console.out.flush();
    console.err << "[error] import interrupted; nothing was imported into " << db << "." << std::endl;
    return INTERRUPTED_STATUS;
  } catch (const ImportRefused& error) {
    console.err << "[error] " << error.what() << std::endl;
    return 2;
  } catch (const ExportFileError& error) {
    console.err << "[error] " << _target_refusal(error.what(), args) << std::endl;
    return 1;
  } catch (const storage::StorageEncryptionError& error) {
    console.err << "[error] could not encrypt the restored store: " << error.what() << std::endl;
    return 1;
  } catch (const storage::StoreFileError& error) {
    console.err << "[error] " << error.what() << " Nothing was imported." << std::endl;
    return 1;
  } catch (const std::exception& error) {
    // Reached only by errors that none of the handlers above took, so a full disk reported as one
    // of their types keeps that handler's wording.
    if (storage::is_disk_full(error)) {
      // The staged store is thrown away by its guard: nothing is left half-written.
      console.err << "[error] import failed: the disk is full; nothing was imported into " << db
                  << ". Free some space there and run it again." << std::endl;
    } else {
      console.err << "[error] import failed: " << error_words(error) << std::endl;
    }
    return 1;
  }
  // The store is in place from here on, so its folders must stay. Called any earlier, a failed
  // import could leave empty folders behind.
  made_folders.dismiss();
  console.out << "[ok] imported " << _plural(result.node_count, "node", "nodes") << " and "
              << _plural(result.edge_count, "edge", "edges") << tombstone_note(result.tombstone_count) << " into "
              << db << (result.target_backend == "encrypted_sqlite" ? " (encrypted)" : " (NOT encrypted, as asked)")
              << std::endl;
  // A warning only: the links are left out, the memories are in, and the status stays 0.
  if (result.dangling_edges_skipped > 0) {
    console.err << "[warning] " << result.dangling_edges_skipped
                << " link(s) to memories the file does not hold were left out" << std::endl;
  }
  // With no memories imported there is nothing to embed, so the note would mislead.
  if (result.node_count > 0) {
    // The export carries no vectors: recall finds these memories once the
    // daemon has embedded them.
    console.out << "[note] the export carries no vectors: the daemon embeds the imported memories in the "
                   "background at its next start ("
                << launcher::status_hint_for(db)
                << " shows how many still wait), and recall finds each one once it is embedded." << std::endl;
  }
  return 0;
}

}  // namespace vorna::cli
