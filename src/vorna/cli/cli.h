#pragma once

// The `vorna` command line: one command word and that command's options,
// the store-option rules, and the dispatch to the routine of the command.
// Every routine prints its own output and returns the exit status, which
// the program returns unchanged. Everything runs on the calling thread.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/progress_line.h"
#include "vorna/interchange/switch.h"

namespace CLI {
class App;
}  // namespace CLI

namespace vorna::cli {

// The parsed command line: the command word and one field per option. A
// field the chosen command does not define stays absent (a flag false).
struct CommandArgs {
  std::string command;

  std::optional<std::string> data_dir;
  std::optional<std::string> db;
  std::optional<std::int64_t> port;  // start: 0 when not given
  std::optional<std::string> log_level;  // start: the daemon's --log-level

  // backup
  std::optional<std::string> out;
  bool status = false;
  std::optional<std::string> backup_dir;
  bool scheduled_run = false;
  std::optional<std::int64_t> keep;
  std::optional<std::string> label;  // backup: "scheduled" when not given
  bool json = false;                 // backup (hidden) and update

  // restore, verify, import
  std::optional<std::string> in_path;
  bool deep = false;

  // switch
  std::optional<std::string> source_system;
  std::optional<std::string> path;
  bool wire = false;
  bool dry_run = false;
  bool include_deleted = false;
  std::optional<std::int64_t> max_records;
  std::optional<std::string> discovery_dir;

  // update
  bool check = false;
  std::optional<std::string> backup_out;
  bool no_backup = false;
};

// Help texts shared by several commands.
inline constexpr std::string_view _DATA_DIR_HELP =
    "Where your memory lives -- the same directory 'vorna start' takes. Default layout puts the store at "
    "<data-dir>/db/vorna_memory.db.";
inline constexpr std::string_view _DB_HELP =
    "Exact path to the store file (use --data-dir instead unless the store is somewhere non-standard).";

// The switch source table: --from key -> (parser name, what --path names),
// in this order.
struct SwitchSource {
  std::string_view key;
  std::string_view parser;
  std::string_view description;
};
inline constexpr SwitchSource _SWITCH_SOURCES[] = {
    {"mem0", "parse_mem0_store", "the mem0 sqlite history file"},
    {"letta", "parse_letta_store", "the Letta data directory or sqlite file"},
    {"tencentdb", "parse_tencentdb_store", "the TencentDB agent-memory data directory"},
    {"supermemory", "parse_supermemory_export", "a supermemory export JSON file"},
};

// Where a command writes: "[ok]", "[note]", "[important]" lines and reports
// to `out`; "[error]", "[warning]" lines, failure lists and progress to `err`.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// The progress printer of a long command, tagged "[<command>]": on only when
// the console's error stream is the process's standard error and that is a
// terminal, so that scripts and captured streams see none of its lines.
// `stages` names the stretches the command runs, in their order, so that
// each is shown as "stage k of n".
ProgressLine command_progress(Console& console, const std::string& command, std::vector<std::string> stages);

// The quiet time, the spacing of command_progress's lines and the least
// sample a rate is given from, for tests that run the commands on small
// stores; restored with no arguments.
void set_progress_timing_for_testing(double quiet_for = ProgressLine::QUIET_SECONDS,
                                     double every = ProgressLine::EVERY_SECONDS,
                                     ProgressRateSample sample = {});

// The `vorna` parser. Built afresh for every run; owns the CLI11 parser and
// the record its values land in. Not thread-safe.
class CommandParser {
 public:
  CommandParser();
  ~CommandParser();
  CommandParser(const CommandParser&) = delete;
  CommandParser& operator=(const CommandParser&) = delete;

  // Parses `argv` (without the program name). Returns the record, or the
  // exit status when the program must end here: 0 after a help screen
  // (written to `console.out`), 2 after a parse error (usage and message on
  // `console.err`).
  std::optional<CommandArgs> parse(const std::vector<std::string>& argv, Console& console, int& status);

  // The parser's error path for a problem found after parsing: the usage
  // of the chosen command and "vorna <command>: error: <message>" on
  // `console.err`. Returns 2.
  int error(std::string_view message, Console& console);

  CLI::App& app() { return *_app; }

 private:
  struct Bindings;
  std::unique_ptr<CLI::App> _app;
  std::unique_ptr<Bindings> _bindings;
};

// The parser of the whole command table.
std::unique_ptr<CommandParser> _build_parser();

// The store rules: "--data-dir" or "--db" (a non-empty text counts as
// given) becomes `args.db`. Returns the problem, or nothing.
std::optional<std::string> _normalize_store_args(CommandArgs& args);

// The store path of a data directory: <data_dir>/db/vorna_memory.db.
std::string store_path_of(const std::string& data_dir);

// The routines `main` hands the commands to. Tests replace some of them.
struct Routines {
  std::function<int(const std::optional<std::string>& data_dir)> change;
  std::function<int(const std::optional<std::string>& data_dir)> rotate;
  std::function<int(const std::optional<std::string>& data_dir, std::int64_t port,
                    const std::optional<std::string>& log_level)>
      start;
  std::function<int(const std::optional<std::string>& data_dir)> stop;
  std::function<int(const std::optional<std::string>& data_dir)> status;
  std::function<std::string(const CommandArgs& args)> backup_dest_dir;
  std::function<int(const std::string& dest_dir)> print_backup_status;
  std::function<int(CommandArgs& args)> run_scheduled_backup;
  std::function<int(CommandArgs& args)> run_backup_command;
  std::function<int(CommandArgs& args)> run_update;
  std::function<int(CommandArgs& args, Console& console)> export_command;
  std::function<int(CommandArgs& args, Console& console)> import_command;
  std::function<int(CommandArgs& args, Console& console)> run_switch;

  // The routines of this build.
  static Routines defaults();
};

// Parses `argv` and runs the chosen command; returns the exit status. An
// error escaping a routine propagates (run() reports it).
int main(const std::vector<std::string>& argv, Console& console, const Routines& routines = Routines::defaults());

// The program entry: runs main on the process's streams, reports an
// escaping error as "[error] " and its message on standard error with
// status 1, ends with the status of an ExitRequest (a mismatched
// first-boot entry of `start`), and ends a run interrupted inside a command
// that checks for interrupts and did not word it itself with one "[error]"
// line and INTERRUPTED_STATUS, after that command removed its staged files.
int run(int argc, char** argv);

// ---- command routines of this module -----------------------------------------

// Commands that check for interrupts between records route SIGINT and
// SIGTERM to the interrupt flag first (interrupt.h).

// The export command: ".gz" appended to `args.out` when missing, the store
// exported without vectors, the outcome printed. 0, 1 (failed), 2 (written
// but records were left out) or INTERRUPTED_STATUS after one "[error]" line.
int _export_command(CommandArgs& args, Console& console);

// The import command: 0 or 1.
int _import_command(CommandArgs& args, Console& console);

// Whether `path` names a folder rather than a file to write: an existing
// directory, or a path that ends in a separator, "." or "..".
bool _names_a_folder(const std::string& path);

// What is wrong with `path` as the file a command reads through `option`
// ("--in"): no such file, or a folder; nothing when it is there to open.
// `what` names the file the command wants ("a backup file"), and the text
// ends with what was (not) done: "Nothing was <nothing_done>."
std::optional<std::string> _input_file_problem(std::string_view option, const std::string& path,
                                               std::string_view what, std::string_view nothing_done);

// The one line that refuses a store whose first start did not finish:
// "nothing was <nothing_done>", and last the start that completes it (of
// the data directory the store was named by, or lies in).
std::string _unfinished_store_refusal(const CommandArgs& args, std::string_view nothing_done);

// "1 node", "2 nodes": the count with the word in its number.
std::string _plural(std::int64_t count, std::string_view one, std::string_view many);

// A refusal of the import or restore target in the terms the user gave it:
// "--data-dir" and a new directory when the store was named by its data
// directory.
std::string _target_refusal(std::string_view message, const CommandArgs& args);

// Makes the refusals of the import or restore target that need no key
// (check_import_target), before anything is asked for: prints the refusal
// ("Nothing was <nothing_done>." after a path that names no store of ours)
// and answers the exit status, 2 for an ImportRefused and 1 otherwise;
// nothing when the target can take the records.
std::optional<int> _refuse_target(const CommandArgs& args, Console& console, std::string_view nothing_done);

// What the switch command of this build runs through: the outside-store
// parsers, the engine and wire writers (installing the wire client), the
// run itself.
interchange::SwitchServices default_switch_services();

// What each part of a switch costs: a record of the link pass that names
// a predecessor (its link made) and the store's closing write per record,
// each relative to a record handled (stored, or found held), and each at
// most the seconds given, since neither costs more when a record does (an
// embedding model, a daemon over the wire). Measured on switches of 20,000
// mem0 records into a new encrypted store without a model (6,010 links,
// 3,368 retractions) at load 10 on 15 cores: 0.27-0.31 ms a record,
// 0.36-0.41 ms a link, 0.06-0.09 s for the close; over the wire into a
// daemon at load 30, 0.75 ms a record and 0.9 ms a link. The ceiling of a
// link keeps a model's remembers (several milliseconds each) from
// foretelling links they do not slow down.
struct SwitchWeights {
  double link;
  double close;
  double link_at_most_s;
  double close_at_most_s;
};
inline constexpr SwitchWeights SWITCH_WEIGHTS{1.2, 0.02, 0.0006, 0.00002};
// Over the wire the daemon keeps the store: the switch's close writes nothing.
inline constexpr SwitchWeights SWITCH_WIRE_WEIGHTS{1.2, 0.0, 0.0006, 0.0};

// The time a switch still takes, from its steps: the records left at the
// pace of those handled, then the link pass and the store's closing write
// by the weights. Once the link pass has run for a second (or 100 of its
// records), it is timed at its own pace. Times are monotonic seconds given
// by the caller. One per run, on its thread.
class SwitchTimeLeft {
 public:
  explicit SwitchTimeLeft(const SwitchWeights& weights = SWITCH_WEIGHTS) : _weights(weights) {}
  // The run's step, come at `now`.
  void report(const interchange::SwitchStep& step, double now);
  // The seconds the run still takes at `now`; nothing before a record was
  // handled after the first report.
  std::optional<double> seconds_left(double now) const;

 private:
  SwitchWeights _weights;
  interchange::SwitchStep _step;
  std::int64_t _first_records = 0;        // the records handled at the first report
  std::optional<double> _started;         // the first report
  std::optional<double> _links_started;   // the report of the last record
};

// The switch command over `services`: 0, 1 or 2 (also for a negative
// --max-records, refused before anything is read).
int _run_switch(const CommandArgs& args, Console& console, const interchange::SwitchServices& services);

// ---- routines of commands served by other modules ----------------------------

// The launcher's start (port 0: the system chooses; the daemon's log level
// when one is given), stop and status.
int start(const std::optional<std::string>& data_dir, std::int64_t port,
          const std::optional<std::string>& log_level = std::nullopt);
int stop(const std::optional<std::string>& data_dir);
int status(const std::optional<std::string>& data_dir);

// The update command: the release updater with the backup's secrets from
// the key sources. Returns its exit status.
int run_from_args(CommandArgs& args);
int _run_backup_command(CommandArgs& args);
int _run_scheduled_backup(CommandArgs& args);
std::string _backup_dest_dir(const CommandArgs& args);
int _print_backup_status(const std::string& dest_dir);

}  // namespace vorna::cli
