/*
 * Runs the CLI unless the module form yields a status, even 0.
 */
#include "vorna/backup/backup_schedule.h"
#include "vorna/cli/cli.h"

int main(int argc, char** argv) {
  if (const auto status = vorna::run_as_module(argc, argv)) return *status;
  return vorna::cli::run(argc, argv);
}
