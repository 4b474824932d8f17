// The command table of `vorna`: commands, options, help texts, hidden
// options and the switch target group.

#include <CLI/CLI.hpp>

#include <map>
#include <ostream>

#include "vorna/base/cli_options.h"
#include "vorna/base/log.h"
#include "vorna/cli/cli.h"

namespace vorna::cli {

namespace {

// Text of the top-level help screen. It is not in COMMANDS, because VornaFormatter looks up only
// apps that have a parent and leaves the program's own description to CLI11.
constexpr const char* PROGRAM_DESCRIPTION =
    "Run Vorna, and look after your memories. Start and stop the engine, back your memories up, or take them "
    "somewhere else. A BACKUP is encrypted and only Vorna opens it; an EXPORT is readable, so another tool can. "
    "Your data is yours either way.";

// One row of the command table. `name` does two jobs: it registers the subcommand, and it is the
// key by which VornaFormatter finds `description` again, so the two texts cannot drift apart.
// `help` is handed to CLI11 as the subcommand's own description.
struct CommandText {
  const char* name;
  const char* help;
  const char* description;
};

// The constructor registers exactly these rows and then fetches each command by a literal name,
// such as sub["backup"]. A name changed here must be changed there as well: operator[] on the map
// gives a null App pointer for an unknown name, and the option helpers dereference it.
constexpr CommandText COMMANDS[] = {
    {"start", "Start Vorna in the background.",
     "Start the Vorna memory engine and leave it running in the background, so nothing has to keep a terminal "
     "open. If your memory is encrypted you are asked for your passphrase here, because the background engine has "
     "no way to ask. On a first start it also sets your memory up and shows your recovery key, once."},
    {"stop", "Stop Vorna.",
     "Ask the running engine to stop and wait until it has. It closes your memory properly on the way out. "
     "Stopping something that is not running is not an error."},
    {"status", "Say whether Vorna is running, and what it holds.",
     "Report whether the engine is running, where to reach it and how many memories it holds. The answer comes "
     "from asking the engine itself, not from a file it left behind. Exit code 0 means running, 1 means not."},
    {"change-passphrase", "Change the passphrase that opens your memory.",
     "Change the passphrase that opens Vorna's memory and get a new recovery key to go with it. Use it when you "
     "believe someone learned your passphrase. It replaces the lock around your data key and leaves every record "
     "as it was, so it takes about a second whatever the size of your memory; both of your old secrets stop "
     "working. Stop Vorna first. Backups you already made keep opening with your OLD secrets, so take a fresh one "
     "afterwards."},
    {"rotate-key", "Re-encrypt your memory under a new data key.",
     "Rotate the data key: every memory is decrypted and written back under a brand-new key, and a new recovery "
     "key is issued. Use it when you believe a COPY of your memory file got out. Changing the passphrase leaves "
     "every record as it was, so such a copy keeps opening with the old recovery key. After this, everything you "
     "store from now on is under a key that copy never had. Your passphrase stays the same. It rewrites "
     "everything, so it takes minutes on a large memory, and it is all-or-nothing: interrupted, your memory stays "
     "on its old key. Stop Vorna first. Backups you already made keep opening with your OLD secrets, so take a "
     "fresh one afterwards."},
    {"backup", "Make an encrypted backup of your memories.",
     "Write an encrypted, compressed backup of a memory store to one file. It is protected by the same two "
     "secrets as the store itself: your passphrase, or your recovery key, and either one opens it on any machine. "
     "Taking a backup leaves your memories as they are. The one change it may make comes first: a write that a "
     "crash left unfinished beside the store (its -journal file) is rolled back, as the engine's next start would "
     "roll it back."},
    {"restore", "Restore a backup into a new store.",
     "Restore a backup file into a fresh (empty) store. Open it with your passphrase (VORNA_STORAGE_PASSWORD) or "
     "your recovery key (VORNA_RECOVERY_KEY); either works, on any machine. The whole file is checked before a "
     "single record is written, so a damaged backup leaves the target untouched."},
    {"verify", "Check that a backup is sound and say what is in it.",
     "Open a backup, read it end to end, and report what it holds. A pass means the contents were decrypted and "
     "re-checksummed, not that the file is merely the right size. This is the supported answer to 'is my backup "
     "any good'."},
    {"export", "Export your memories to an open file another tool can read.",
     "Export a whole memory store to an open JSONL file, for taking your memories somewhere else. The file is "
     "READABLE by anyone who has it, which is the point of it. The store is read through a read-only connection "
     "and your memories stay as they are; the one change it may make comes first: a write that a crash left "
     "unfinished beside the store (its -journal file) is rolled back, as the engine's next start would roll it "
     "back. It is one compressed file; expand it and any tool can read it. "
     "To protect your memories rather than move them, use 'backup'."},
    {"import", "Restore an export file into a fresh, empty store.",
     "Restore an export file into a FRESH (empty) store, preserving every record exactly. The file is fully "
     "integrity-checked before anything is written, so a corrupt file leaves the target untouched. If storage "
     "encryption is configured in the environment, the restored store is encrypted and a recovery key is "
     "printed, so save it."},
    {"switch", "Bring memories in from another memory system.",
     "Read a memory store written by another system and bring its memories in here, through the same public "
     "verbs any client uses. Revisions come with them: where the source recorded that one memory replaced "
     "another, that link is rebuilt rather than flattened, so what you used to believe survives the move. "
     "Memories the source marks DELETED are NOT brought across -- you told that system to forget them and that "
     "instruction is honoured here. Unlike 'import', this MERGES into a store that already has memories in it, "
     "which is the point: you do not have to leave before you can arrive."},
    {"update", "Check for a newer release and install it, with checksum verification.",
     "Check the release host for a newer engine and install it. The check fetches the published checksum "
     "manifest and changelog, compares versions, and shows what changed. The full update offers to back your "
     "memory up first, downloads the new packages, verifies each one against the published SHA-256 checksums "
     "BEFORE anything is installed, and installs only what passed. Network access happens only while this command "
     "runs; there is no background check and no auto-update. Exit codes: 0 up to date (or update installed), 10 "
     "update available (--check), 1 error."},
};

// Used by the five commands that start, stop, query or re-key the engine; the commands that work
// on a store file take the longer _DATA_DIR_HELP.
constexpr const char* SHORT_DATA_DIR_HELP = "Where your memory lives. Default: data/vorna";
constexpr const char* IN_BACKUP_HELP = "Path to the backup file.";

// Shows a command's long description on its own help screen; the program's
// listing of commands keeps their one-line help.
class VornaFormatter : public CLI::Formatter {
 public:
  // CLI11 calls this for the app whose help is being printed. The listing of commands is built
  // from the text given to add_subcommand instead, which is why the long description does not
  // appear there.
  std::string make_description(const CLI::App* app) const override {
    if (app->get_parent() != nullptr) {
      for (const auto& command : COMMANDS) {
        if (app->get_name() == command.name) return std::string(command.description) + "\n";
      }
    }
    // Reached for the program itself, which has no parent, and for a subcommand with no row in
    // COMMANDS.
    return CLI::Formatter::make_description(app);
  }
};

}  // namespace

// Ties each CLI11 option to the CommandArgs member it fills. Several commands have an option of
// the same name, such as --db; each is a separate CLI::Option but may point at the same member.
// This works because parse() reads back only the selected command's entry. The option pointers are
// borrowed: the App owns the options, so these records are of use only while _app lives.
struct CommandParser::Bindings {
  struct Text {
    CLI::Option* opt;
    // A pointer to an optional member, so an option that was not given stays distinct from one
    // given with some value.
    std::optional<std::string> CommandArgs::*field;
  };
  struct Integer {
    CLI::Option* opt;
    std::optional<std::int64_t> CommandArgs::*field;
  };
  struct Flag {
    CLI::Option* opt;
    // A plain bool: for a flag, absent and false are the same thing.
    bool CommandArgs::*field;
  };
  struct Command {
    std::vector<Text> texts;
    std::vector<Integer> integers;
    std::vector<Flag> flags;
  };
  // Keyed by subcommand name, the same string parse() gets from get_name().
  std::map<std::string, Command> commands;
  CLI::App* current = nullptr;

  // Adds the option without binding a variable: CLI11 keeps the text, and parse() copies it out
  // later through `field`. The option is returned so that the caller can chain required(),
  // check(), group() or type_name().
  CLI::Option* text(CLI::App* sub, const std::string& name, std::optional<std::string> CommandArgs::*field,
                    const std::string& help) {
    CLI::Option* opt = sub->add_option(name, help);
    commands[sub->get_name()].texts.push_back({opt, field});
    return opt;
  }
  CLI::Option* integer(CLI::App* sub, const std::string& name, std::optional<std::int64_t> CommandArgs::*field,
                       const std::string& help) {
    // The transform runs while CLI11 parses, so a value it refuses ends the run before parse()
    // reads anything back, and the later as<std::int64_t>() converts the transformed text. Ranges
    // are not checked here; they depend on the command.
    CLI::Option* opt = sub->add_option(name, help)->transform(decimal_integer())->type_name("INT");
    commands[sub->get_name()].integers.push_back({opt, field});
    return opt;
  }
  CLI::Option* flag(CLI::App* sub, const std::string& name, bool CommandArgs::*field, const std::string& help) {
    CLI::Option* opt = sub->add_flag(name, help);
    commands[sub->get_name()].flags.push_back({opt, field});
    return opt;
  }
};

// Builds the whole table once. The order counts: formatter first, then the subcommands, then their
// options, since each option helper needs an existing subcommand.
CommandParser::CommandParser()
    : _app(make_command_line("vorna", PROGRAM_DESCRIPTION)), _bindings(std::make_unique<Bindings>()) {
  // Must come before add_subcommand: a CLI11 subcommand copies its parent's formatter when it is
  // created. Set afterwards, the commands' own help screens would show the one-line help.
  _app->formatter(std::make_shared<VornaFormatter>());
  // Exactly one command, no fewer and no more. parse() relies on this when it takes the front of
  // the selected subcommands.
  _app->require_subcommand(1);
  std::map<std::string, CLI::App*> sub;
  // The App pointers in `sub` are borrowed from _app, which owns the subcommands; the map itself
  // is needed only while the options are added.
  for (const auto& command : COMMANDS) sub[command.name] = _app->add_subcommand(command.name, command.help);
  Bindings& b = *_bindings;
  // Held as std::string so that the texts below can be extended with +, as in db_help + " Must be
  // empty.".
  const std::string data_dir_help(_DATA_DIR_HELP);
  const std::string db_help(_DB_HELP);

  for (const char* name : {"start", "stop", "status", "change-passphrase", "rotate-key"}) {
    b.text(sub[name], "--data-dir", &CommandArgs::data_dir, SHORT_DATA_DIR_HELP);
  }
  // Only the integer form is checked at this point. parse() applies the range 0-65535 and fills in
  // 0 when the option is absent.
  b.integer(sub["start"], "--port", &CommandArgs::port,
            "Port to listen on, always on your own machine only. Default: chosen for you.");
  b.text(sub["start"], "--log-level", &CommandArgs::log_level,
         "How much the engine's log says: DEBUG, INFO (default), WARNING, ERROR or CRITICAL.")
      ->type_name("LEVEL")
      ->check(one_of_words(is_log_level_name, "a log level", std::string(LOG_LEVEL_CHOICES)));

  CLI::App* backup = sub["backup"];
  b.text(backup, "--data-dir", &CommandArgs::data_dir, data_dir_help);
  b.text(backup, "--db", &CommandArgs::db, db_help);
  // Not required, unlike export's --out, since --status reports without writing a file. A
  // successful parse can therefore leave args.out unset.
  b.text(backup, "--out", &CommandArgs::out, "Path to write the backup file.");
  b.flag(backup, "--status", &CommandArgs::status,
         "Do not take a backup: say when the last good one was made, how many are kept, and whether backups have "
         "quietly stopped.");
  b.text(backup, "--backup-dir", &CommandArgs::backup_dir,
         "Where automatic backups are kept. Default: a 'backups' folder next to your memory.");
  // The options of the run the daemon's backup scheduler starts as a child.
  b.flag(backup, "--scheduled-run", &CommandArgs::scheduled_run, "")->group("");
  b.integer(backup, "--keep", &CommandArgs::keep, "")->group("");
  b.text(backup, "--label", &CommandArgs::label, "")->group("");
  // Fills the same member as update's --json. The two cannot collide, as one run selects one
  // command.
  b.flag(backup, "--json", &CommandArgs::json, "")->group("");

  CLI::App* restore = sub["restore"];
  b.text(restore, "--data-dir", &CommandArgs::data_dir, data_dir_help);
  b.text(restore, "--db", &CommandArgs::db, db_help + " Must be empty.");
  // restore, verify and import all fill in_path, and all mark it required, so after a successful
  // parse of any of the three it holds a value.
  b.text(restore, "--in", &CommandArgs::in_path, IN_BACKUP_HELP)->required();

  CLI::App* verify = sub["verify"];
  b.text(verify, "--in", &CommandArgs::in_path, IN_BACKUP_HELP)->required();
  b.flag(verify, "--deep", &CommandArgs::deep,
         "Also check referential closure: every edge must point at a node or a deletion record the file holds. "
         "This is the check that catches a copy mixed from two moments (S1583, parity 8b); it parses the whole "
         "body.");

  // The trailing underscore is there because `export`, like `switch` below, is a C++ keyword.
  CLI::App* export_ = sub["export"];
  b.text(export_, "--data-dir", &CommandArgs::data_dir, data_dir_help);
  b.text(export_, "--db", &CommandArgs::db, db_help);
  b.text(export_, "--out", &CommandArgs::out, "Path to write the export file (compressed; .gz is added if absent).")
      ->required();

  CLI::App* import_ = sub["import"];
  b.text(import_, "--data-dir", &CommandArgs::data_dir, data_dir_help);
  b.text(import_, "--db", &CommandArgs::db, db_help + " Must be empty.");
  b.text(import_, "--in", &CommandArgs::in_path, "Path to the export file.")->required();

  CLI::App* switch_ = sub["switch"];
  // A sorted copy of the source keys, used for both the help text and the membership check.
  // _SWITCH_SOURCES keeps its own order, which the --path help follows.
  std::vector<std::string> choices;
  for (const auto& source : _SWITCH_SOURCES) choices.emplace_back(source.key);
  std::sort(choices.begin(), choices.end());
  std::string from_help = "Which system the store was written by: ";
  // The separator goes before each key but the first, so keys a and b give "a, b" and no trailing
  // comma.
  for (std::size_t i = 0; i < choices.size(); ++i) from_help += (i ? ", " : "") + choices[i];
  from_help += ".";
  // The match is exact, letter case included, because IsMember is given no filter. A successful
  // parse therefore leaves source_system holding one of the table's keys, which _run_switch looks
  // up again to find the parser.
  b.text(switch_, "--from", &CommandArgs::source_system, from_help)
      ->required()
      ->type_name("SYSTEM")
      ->check(CLI::IsMember(choices).description(""));
  std::string path_help = "Path to the source store: ";
  for (std::size_t i = 0; i < std::size(_SWITCH_SOURCES); ++i) {
    // Each source adds "key, description", with "; " between sources: k1, d1; k2, d2. The closing
    // full stop is added where the option is registered.
    path_help += std::string(i ? "; " : "") + std::string(_SWITCH_SOURCES[i].key) + ", " +
                 std::string(_SWITCH_SOURCES[i].description);
  }
  b.text(switch_, "--path", &CommandArgs::path, path_help + ".")->required();
  // The group "target" is only a heading on the help screen. That exactly one of --data-dir, --db
  // and --wire is given is enforced in parse().
  b.text(switch_, "--data-dir", &CommandArgs::data_dir,
         "Write straight into the store under this directory (no host running). " + data_dir_help)
      ->group("target");
  b.text(switch_, "--db", &CommandArgs::db, "Write straight into this store on disk (no host running).")
      ->group("target");
  b.flag(switch_, "--wire", &CommandArgs::wire,
         "Write through a RUNNING engine over its public wire, merging into the memories already there (the ones "
         "it already holds are not stored twice).")
      ->group("target");
  // A dry run still has to name a target, since parse() checks that without looking at this flag.
  // _run_switch returns from a dry run before it opens a writer, so the target is not touched.
  b.flag(switch_, "--dry-run", &CommandArgs::dry_run, "Read the source and report what WOULD move. Writes nothing.");
  b.flag(switch_, "--include-deleted", &CommandArgs::include_deleted,
         "Also bring across memories the source marks deleted, stored retracted (kept as history, never current). "
         "Off by default: a deletion is an instruction, not a gap.");
  // The range is checked in _run_switch: a negative cap is refused with status 2, and so is 0
  // unless --dry-run is given. When absent, the cap is interchange::DEFAULT_MAX_RECORDS.
  b.integer(switch_, "--max-records", &CommandArgs::max_records,
            "Cap one run (default 10000). A run that binds the cap says so and is INCOMPLETE.");
  // The parser accepts this beside any target, but _run_switch passes it on only when it connects
  // over the wire.
  b.text(switch_, "--discovery-dir", &CommandArgs::discovery_dir,
         "Where the running engine's discovery file lives (--wire only).")
      ->type_name("DIR");

  CLI::App* update = sub["update"];
  b.flag(update, "--check", &CommandArgs::check, "Only check and report; never download or install anything.");
  // parse() records each flag on its own: giving --json does not set args.check, so code that
  // reads CommandArgs has to look at both.
  b.flag(update, "--json", &CommandArgs::json,
         "Print one machine-readable JSON object instead of text (implies --check). For agents polling for "
         "updates.");
  b.text(update, "--data-dir", &CommandArgs::data_dir,
         "Where the memory to back up before updating lives. " + data_dir_help);
  b.text(update, "--db", &CommandArgs::db, "Path to the store to back up before updating (used with --backup-out).");
  b.text(update, "--backup-out", &CommandArgs::backup_out,
         "Write the pre-update backup to this path (skips the backup prompt; requires --db).");
  b.flag(update, "--no-backup", &CommandArgs::no_backup, "Skip the pre-update backup entirely (not recommended).");
}

// Defaulted here rather than in the class, because destroying the unique_ptr to Bindings needs the
// complete type, which only this file defines.
CommandParser::~CommandParser() = default;

// Returns the filled arguments with `status` 0, or nothing with `status` set to the exit code.
// CLI11 checks the syntax, required options and single values first; the rules that depend on the
// command follow, on the copied values.
std::optional<CommandArgs> CommandParser::parse(const std::vector<std::string>& argv, Console& console,
                                                int& status) {
  // A value here means the command line has already been dealt with, output included, and the run
  // ends with that status.
  if (auto ended = parse_command_line(*_app, argv, console.out, console.err)) {
    status = *ended;
    return std::nullopt;
  }
  auto selected = _app->get_subcommands();
  CommandArgs args;
  args.command = selected.front()->get_name();
  // Only the selected command's options are read. Every command registers at least one option, so
  // operator[] finds an existing entry rather than adding one.
  const Bindings::Command& bound = _bindings->commands[args.command];
  for (const auto& text : bound.texts) {
    // count() is 0 for an option that was not given, and its member then stays empty. For `status
    // --data-dir d`, data_dir becomes "d".
    if (text.opt->count() > 0) args.*(text.field) = text.opt->as<std::string>();
  }
  for (const auto& integer : bound.integers) {
    if (integer.opt->count() > 0) args.*(integer.field) = integer.opt->as<std::int64_t>();
  }
  // Assigned whether given or not, and a flag that is repeated still counts as true.
  for (const auto& flag : bound.flags) args.*(flag.field) = flag.opt->count() > 0;
  // 0, as when no port is given, leaves the choice to the system.
  if (args.command == "start" && args.port && (*args.port < 0 || *args.port > 65535)) {
    // For --port 70000 this prints "argument --port: 70000 is not a port (0-65535)". The limits
    // themselves pass, so an explicit 0 is accepted.
    status = error("argument --port: " + std::to_string(*args.port) + " is not a port (0-65535)", console);
    return std::nullopt;
  }
  // From here on `start` always carries a port, so its code need not tell "absent" from 0.
  if (args.command == "start" && !args.port) args.port = 0;
  // Applies to every backup command line without --label, whether or not --scheduled-run was
  // given.
  if (args.command == "backup" && !args.label) args.label = "scheduled";

  if (args.command == "switch") {
    // Exactly one target; CLI11 has no group that says "exactly one of".
    std::vector<std::string> given;
    // Presence is what counts, not content. The order is fixed by these three lines, not by the
    // command line, and the message below depends on it.
    if (args.data_dir) given.push_back("--data-dir");
    if (args.db) given.push_back("--db");
    if (args.wire) given.push_back("--wire");
    if (given.empty()) {
      status = error("one of the arguments --data-dir --db --wire is required", console);
      return std::nullopt;
    }
    if (given.size() > 1) {
      // Names the first two in the fixed order, even when all three were given. `--wire --db x`
      // yields "argument --wire: not allowed with argument --db".
      status = error("argument " + given[1] + ": not allowed with argument " + given[0], console);
      return std::nullopt;
    }
  }
  status = 0;
  return args;
}

// Prints the message to the console's error stream and returns the exit status. It does not end
// parsing by itself: the caller must store the status and return std::nullopt.
int CommandParser::error(std::string_view message, Console& console) {
  return report_command_line_error(*_app, message, console.err);
}

// Each call builds a complete new table, which the caller owns.
std::unique_ptr<CommandParser> _build_parser() { return std::make_unique<CommandParser>(); }

}  // namespace vorna::cli
