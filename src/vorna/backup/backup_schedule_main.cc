// The backup module as a program: one backup run of a store, or the health
// verdict of a backup directory, reported through the exit status and a
// JSON line.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vorna/backup/backup_schedule.h"
#include "vorna/base/cli_options.h"
#include "vorna/base/json.h"
#include "vorna/embeddings/blas_threads.h"
#include "vorna/base/thread.h"
#include "vorna/interchange/export_writer.h"

namespace vorna {

namespace {

// One JSON line in the ledger's form: keys sorted, ", " and ": ", ASCII.
void print_record(const Json& record, std::ostream& out) {
  JsonFormat format;
  format.sort_keys = true;
  out << json_dump(record, format) << "\n";
  out.flush();
}

std::string engine_version_or_empty() {
  try {
    return _engine_version();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  std::string db;
  std::string dest;
  std::int64_t keep = DEFAULT_KEEP;
  std::string label = "manual";
  bool json = false;
  bool status_only = false;
  auto app = make_command_line(std::string(BACKUP_MODULE), "Take one hot, verified backup of a Vorna memory store.");
  app->add_option("--db", db, "Path to the live store.")->required();
  app->add_option("--dest", dest, "Destination directory.")->required();
  app->add_option("--keep", keep)->transform(decimal_integer());
  app->add_option("--label", label);
  app->add_flag("--json", json, "Print the run record as JSON on the last line of stdout.");
  app->add_flag("--status-only", status_only, "Do not back up; print the stall verdict and exit.");
  if (const auto status = parse_command_line(*app, argv, out, err)) return *status;

  configure_backup_child_logging();
  if (status_only) {
    Json status = backup_status(dest);
    print_record(status, out);
    auto stalled = status.find("stalled");
    return stalled != status.end() && stalled->is_boolean() && !stalled->get<bool>() ? 0 : 1;
  }
  RunBackupOptions options;
  options.keep = keep;
  options.engine_version = engine_version_or_empty();
  options.label = label;
  // Before the backup starts its threads, which take this priority.
  lower_thread_priority(BACKUP_THREAD_NICE);
  Json record = run_backup_inline(db, dest, options);
  if (json) print_record(record, out);
  return record["ok"] == true ? 0 : 1;
}

std::optional<int> run_as_module(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "-m" || std::string_view(argv[2]) != BACKUP_MODULE) {
    return std::nullopt;
  }
  // A backup runs no matrix product: the BLAS workers would only spin
  // beside the export's and the verification's threads.
  embeddings::park_blas_threads();
  int status;
  try {
    status = main(std::vector<std::string>(argv + 3, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "[error] " << error.what() << "\n";
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace vorna
