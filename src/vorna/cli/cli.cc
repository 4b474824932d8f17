#include "vorna/cli/cli.h"

#include <cctype>
#include <filesystem>
#include <iostream>

#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/cli/passphrase.h"
#include "vorna/cli/rotate_key.h"
#include "vorna/embeddings/blas_threads.h"
#include "vorna/server/setup.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/launcher/launcher.h"

namespace vorna::cli {

namespace {

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// "<path>: not a directory": the path a file-system call failed on and why.
std::string filesystem_error_line(const std::filesystem::filesystem_error& error) {
  std::string why = error.code().message();
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::string where = error.path1().string();
  if (!error.path2().empty()) where += " (and " + error.path2().string() + ")";
  return (where.empty() ? std::string("a file could not be used") : where) + ": " + why + ".";
}

}  // namespace

std::string store_path_of(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "db" / "vorna_memory.db").string();
}

std::optional<std::string> _normalize_store_args(CommandArgs& args) {
  bool data_dir = given(args.data_dir);
  bool db = given(args.db);
  if (data_dir && db) return "give either --data-dir or --db, not both";
  if (data_dir) {
    args.db = store_path_of(*args.data_dir);
    return std::nullopt;
  }
  if (db) return std::nullopt;
  if (args.command == "switch" && args.wire) return std::nullopt;
  if (args.command == "update") return std::nullopt;
  if (args.command == "backup" && args.status && given(args.backup_dir)) return std::nullopt;
  return "a store is required: give --data-dir (or --db)";
}

Routines Routines::defaults() {
  Routines r;
  r.change = [](const std::optional<std::string>& data_dir) { return passphrase::change(data_dir); };
  r.rotate = [](const std::optional<std::string>& data_dir) { return rotate_key::rotate(data_dir); };
  r.start = [](const std::optional<std::string>& data_dir, std::int64_t port,
                const std::optional<std::string>& log_level) { return cli::start(data_dir, port, log_level); };
  r.stop = &cli::stop;
  r.status = &cli::status;
  r.backup_dest_dir = &cli::_backup_dest_dir;
  r.print_backup_status = &cli::_print_backup_status;
  r.run_scheduled_backup = &cli::_run_scheduled_backup;
  r.run_backup_command = &cli::_run_backup_command;
  r.run_update = &cli::run_from_args;
  r.export_command = &cli::_export_command;
  r.import_command = &cli::_import_command;
  r.run_switch = [](CommandArgs& args, Console& console) {
    return _run_switch(args, console, default_switch_services());
  };
  return r;
}

int main(const std::vector<std::string>& argv, Console& console, const Routines& routines) {
  auto parser = _build_parser();
  int parse_status = 0;
  auto parsed = parser->parse(argv, console, parse_status);
  if (!parsed) return parse_status;
  CommandArgs& args = *parsed;
  const std::string& command = args.command;
  // Only the switch may run the embedding model. For every other command the
  // BLAS workers, started when the library loaded, would only spin beside
  // the command's own threads for a while.
  if (command != "switch") embeddings::park_blas_threads();

  if (command == "change-passphrase") return routines.change(args.data_dir);
  if (command == "rotate-key") return routines.rotate(args.data_dir);
  if (command == "start") return routines.start(args.data_dir, args.port.value_or(0), args.log_level);
  if (command == "stop") return routines.stop(args.data_dir);
  if (command == "status") return routines.status(args.data_dir);

  if (command != "verify") {
    if (auto problem = _normalize_store_args(args)) return parser->error(*problem, console);
  }
  // A data directory that cannot hold a store is said before any work:
  // the commands that make one would otherwise fail making its folders.
  if ((command == "import" || command == "restore" || command == "switch") && given(args.data_dir)) {
    if (const auto problem = storage::data_dir_problem(*args.data_dir)) {
      console.err << "[error] " << *problem << (command == "restore" ? " Nothing was restored." : " Nothing was imported.")
                  << std::endl;
      return command == "switch" ? 2 : 1;
    }
  }
  if (command == "backup") {
    if (args.status) {
      // Backups of a store are reported beside it: where there is no store,
      // there is nothing to report on.
      std::error_code ec;
      if (!given(args.backup_dir) && args.db && !std::filesystem::exists(*args.db, ec)) {
        console.err << "[error] there is no store at " << *args.db
                    << ", so there are no backups of it to report. Give the --data-dir (or --db) of your store, or "
                       "--backup-dir for a folder of backups."
                    << std::endl;
        return 1;
      }
      return routines.print_backup_status(routines.backup_dest_dir(args));
    }
    if (args.scheduled_run) return routines.run_scheduled_backup(args);
    if (!given(args.out)) return parser->error("vorna backup needs --out (or --status to just report)", console);
  }
  if (command == "backup" || command == "restore" || command == "verify") return routines.run_backup_command(args);
  if (command == "export") return routines.export_command(args, console);
  if (command == "switch") return routines.run_switch(args, console);
  if (command == "update") return routines.run_update(args);
  return routines.import_command(args, console);
}

int run(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  Console console{std::cout, std::cerr};
  // A command's output is its own lines; what the services log shows only
  // from warnings up. The scheduled backup run sets up its own logging.
  configure_command_logging();
  try {
    int code = main(words, console);
    std::cout.flush();
    return code;
  } catch (const server::ExitRequest& request) {
    std::cout.flush();
    std::cerr.flush();
    return request.status;
  } catch (const InterruptedError&) {
    // Each long command words its own interruption; one that did not still
    // ends as they do, with one line and the interrupted status.
    std::cout.flush();
    std::cerr << "[error] interrupted before the command finished." << std::endl;
    return INTERRUPTED_STATUS;
  } catch (const std::filesystem::filesystem_error& error) {
    // The library's text carries its own prefix and the operation's name.
    std::cout.flush();
    std::cerr << "[error] " << filesystem_error_line(error) << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "[error] " << error.what() << std::endl;
    return 1;
  }
}

// ---- commands of other modules ---------------------------------------------------

int start(const std::optional<std::string>& data_dir, std::int64_t port,
          const std::optional<std::string>& log_level) {
  return launcher::start(data_dir, port == 0 ? std::nullopt : std::optional<std::int64_t>(port),
                         launcher::Launcher::process(), log_level);
}
int stop(const std::optional<std::string>& data_dir) { return launcher::stop(data_dir); }
int status(const std::optional<std::string>& data_dir) { return launcher::status(data_dir); }

}  // namespace vorna::cli
